/*
 * Builds a small fixed-size settings window in code and keeps a working copy of one choice, the
 * polling mode, between the settings and two radio buttons. A click on a radio button changes only
 * the working copy; Save writes it to the settings. Save and Cancel both then run the same reload,
 * so a hidden window holds the stored values again when it is next shown. That reload also picks
 * up a changed screen scale or language.
 */
#include "other_config_widget.h"

#include <QLabel>
#include <QPushButton>
#include <QRadioButton>

#include "app_config.h"
#include "app_icons.h"
#include "form_text.h"

OtherConfigWidget::OtherConfigWidget(QWidget* parent) : QWidget(parent), ui_(new ui_t{}) {
    setObjectName("OtherConfigWidget");
    resize(400, 300);
    setWindowTitle("Other config");
    ui_->button_save = new QPushButton("Save", this);
    ui_->button_save->setObjectName("button_save");
    ui_->button_save->setGeometry(70, 250, 90, 30);
    ui_->button_cancel = new QPushButton("Cancel", this);
    ui_->button_cancel->setObjectName("button_cancel");
    ui_->button_cancel->setGeometry(230, 250, 90, 30);
    ui_->label = new QLabel("Xml refresh setting:", this);
    ui_->label->setObjectName("label");
    ui_->label->setGeometry(26, 20, 151, 31);
    set_font10(ui_->label);
    ui_->radio_button_auto_polling = new QRadioButton("Auto Polling", this);
    ui_->radio_button_auto_polling->setObjectName("radio_button_auto_polling");
    ui_->radio_button_auto_polling->setGeometry(190, 30, 121, 16);
    set_font10(ui_->radio_button_auto_polling);
    ui_->radio_button_button_polling = new QRadioButton("Button Polling", this);
    ui_->radio_button_button_polling->setObjectName("radio_button_button_polling");
    ui_->radio_button_button_polling->setGeometry(190, 60, 131, 21);
    set_font10(ui_->radio_button_button_polling);

    connect(ui_->radio_button_auto_polling, &QRadioButton::clicked, this,
            [this] { on_radio_button_auto_polling_clicked(); });
    connect(ui_->radio_button_button_polling, &QRadioButton::clicked, this,
            [this] { on_radio_button_button_polling_clicked(); });
    connect(ui_->button_save, &QPushButton::clicked, this, [this] { on_button_save_clicked(); });
    connect(ui_->button_cancel, &QPushButton::clicked, this, [this] { on_button_cancel_clicked(); });

    if (app_icons[ICON_CONFIG_WIDGET] != nullptr) {
        setWindowIcon(*app_icons[ICON_CONFIG_WIDGET]);
    }
    // Must come last, since it sets texts and checks a button on the widgets created above.
    load();
}

// Frees only the struct of pointers; the widgets are children of this window, and the QWidget
// destructor deletes them afterwards.
OtherConfigWidget::~OtherConfigWidget() { delete ui_; }

void OtherConfigWidget::load() {
    screen_scale_ = CJXAppConfig::get_screen_scale();
    // The scale is a percentage, multiplied before the integer division to keep the fraction: 125
    // gives 500 x 375.
    const QSize size(400 * screen_scale_ / 100, 300 * screen_scale_ / 100);
    resize(size);
    // Equal minimum and maximum sizes stop the user from resizing the window.
    setMinimumSize(size);
    setMaximumSize(size);
    set_language();
    polling_ = CJXAppConfig::get_polling_config();
    // Any non-zero value selects the second button. Both buttons share a parent, so checking one
    // unchecks the other.
    if (polling_ == 0) {
        ui_->radio_button_auto_polling->setChecked(true);
    } else {
        ui_->radio_button_button_polling->setChecked(true);
    }
}

void OtherConfigWidget::set_language() {
    const int language = CJXAppConfig::get_language();
    // The field starts at 0, so with language 0 the first call returns here and the constructor's
    // English texts stay.
    if (language == language_) {
        return;
    }
    language_ = language;
    setWindowTitle(text_of("other_config_widgettitle", language));
    ui_->label->setText(text_of("other_config_widgetlab_xml_refresh", language));
    ui_->radio_button_auto_polling->setText(text_of("other_config_widgetauto_polling", language));
    ui_->radio_button_button_polling->setText(text_of("other_config_widgetbutton_polling", language));
    ui_->button_save->setText(text_of("other_config_widgetbutton_save", language));
    ui_->button_cancel->setText(text_of("other_config_widgetbutton_cancel", language));
}

void OtherConfigWidget::on_radio_button_auto_polling_clicked() {
    polling_ = 0;
    // Emits no clicked signal, so the handler does not call itself.
    ui_->radio_button_auto_polling->setChecked(true);
}

void OtherConfigWidget::on_radio_button_button_polling_clicked() {
    polling_ = 1;
    ui_->radio_button_button_polling->setChecked(true);
}

void OtherConfigWidget::on_button_save_clicked() {
    CJXAppConfig::set_polling_config(polling_);
    load();
    hide();
}

void OtherConfigWidget::on_button_cancel_clicked() {
    // Overwrites an unsaved choice: with 0 stored and 1 clicked, the working copy returns to 0.
    load();
    hide();
}
