/*
 * Shows a small form of fixed size with one combo box, whose index is kept in render_ and
 * exchanged with CJXAppConfig. The constructor builds and connects the controls and then calls
 * load, which reads the stored index, sizes the window for the screen scale, fills the list and
 * applies the language. A choice in the list changes only render_ until Save stores it. Save and
 * Cancel both run load again before hiding, so the controls match the stored state at the next
 * opening.
 */
#include "render_config_widget.h"

#include <QComboBox>
#include <QLabel>
#include <QPushButton>

#include "app_config.h"
#include "app_icons.h"
#include "form_text.h"

render_config_widget::render_config_widget(QWidget* parent) : QWidget(parent), ui_(new ui_t{}) {
    setObjectName("render_config_widget");
    resize(400, 300);
    setWindowTitle("Render config");
    setStyleSheet("background-color:rgb(255,255,255);");
    ui_->combo_render_fps = new QComboBox(this);
    ui_->combo_render_fps->setObjectName("combo_render_fps");
    ui_->combo_render_fps->setGeometry(240, 20, 131, 22);
    ui_->labe_render_fps = new QLabel("Default render FPS:", this);
    ui_->labe_render_fps->setObjectName("labe_render_fps");
    ui_->labe_render_fps->setGeometry(20, 20, 141, 16);
    set_font10(ui_->labe_render_fps);
    ui_->button_save = new QPushButton("Save", this);
    ui_->button_save->setObjectName("button_save");
    ui_->button_save->setGeometry(70, 260, 90, 30);
    ui_->button_cancel = new QPushButton("Cancel", this);
    ui_->button_cancel->setObjectName("button_cancel");
    ui_->button_cancel->setGeometry(230, 260, 90, 30);

    // activated reports only a choice made by the user, so the setCurrentIndex calls in load and
    // set_language leave render_ alone.
    connect(ui_->combo_render_fps, QOverload<int>::of(&QComboBox::activated), this,
            [this](int index) { on_combo_render_fps_activated(index); });
    connect(ui_->button_save, &QPushButton::clicked, this, [this] { on_button_save_clicked(); });
    connect(ui_->button_cancel, &QPushButton::clicked, this, [this] { on_button_cancel_clicked(); });

    if (app_icons[ICON_CONFIG_WIDGET] != nullptr) {
        setWindowIcon(*app_icons[ICON_CONFIG_WIDGET]);
    }
    load();
}

render_config_widget::~render_config_widget() { delete ui_; }

void render_config_widget::fill_list(int language) {
    ui_->combo_render_fps->clear();
    // The translated entry must stay first, because a row's index is the stored value: picking
    // "30" stores 2.
    ui_->combo_render_fps->addItem(text_of("CJXRenderWidgetcom_fps", language));
    ui_->combo_render_fps->addItems({"60", "30", "10", "5", "0"});
}

void render_config_widget::load() {
    CJXAppConfig::get_render_config(&render_);
    screen_scale_ = CJXAppConfig::get_screen_scale();
    // Both sides are a percentage of the 400 by 300 form: a scale of 150 gives 600 by 450.
    const QSize size(400 * screen_scale_ / 100, 300 * screen_scale_ / 100);
    resize(size);
    setMinimumSize(size);
    setMaximumSize(size);
    fill_list(language_);
    ui_->combo_render_fps->setCurrentIndex(render_);
    set_language();
}

void render_config_widget::set_language() {
    const int language = CJXAppConfig::get_language();
    if (language == language_) {
        return;
    }
    language_ = language;
    setWindowTitle(text_of("render_config_widgettitle", language));
    ui_->labe_render_fps->setText(text_of("render_config_widgetlab_default_fps", language));
    // Refilling the list loses the selection, so the index is read first and set again afterwards.
    const int current = ui_->combo_render_fps->currentIndex();
    fill_list(language);
    ui_->combo_render_fps->setCurrentIndex(current);
    ui_->button_save->setText(text_of("render_config_widgetbutton_save", language));
    ui_->button_cancel->setText(text_of("render_config_widgetbutton_cancel", language));
}

void render_config_widget::on_combo_render_fps_activated(int index) { render_ = index; }

void render_config_widget::on_button_save_clicked() {
    CJXAppConfig::set_render_config(&render_);
    load();
    hide();
}

void render_config_widget::on_button_cancel_clicked() {
    load();
    hide();
}
