/*
 * Builds a form by hand and keeps its choices in shot_, a working copy of the settings block held
 * by CJXAppConfig. Each control's slot writes its own field of shot_ as the user edits, and load
 * goes the other way, from the stored block through shot_ to the controls. Save checks the folder
 * and stores shot_; Save and Cancel both end with load and hide. The frame and time modes share
 * one check box and one area of the form, so cont_mode decides which fields those controls stand
 * for. Language and screen scale are looked up again while the window lives.
 */
#include "shot_config_widget.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include <QCheckBox>
#include <QComboBox>
#include <QEvent>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QResizeEvent>
#include <QSpinBox>

#include "app_icons.h"
#include "form_text.h"
#include "vtvw_log.h"

namespace {

const uint32_t s_log = log_register_module("vtvw_uis");

// Both limits are one less than the array sizes in shot_config_t, leaving room for the terminator.
// They must change together with those arrays, or copy_into would do the cutting itself, without
// regard to surrogate pairs.
constexpr int kPrefixMax = 255;     // characters of prefix[256] before the terminator
constexpr int kSavePathMax = 511;   // characters of save_path[512] before the terminator

const char* const kComboStyle =
    "QComboBox{background-color:rgb(255,255,255);border:1px solid gray;color:rgb(0,0,0);"
    "selection-background-color:rgb(125,125,125);}"
    "QComboBox:hover{background-color:rgb(204,228,252);}"
    "QComboBox QAbstractItemView::item:selected{background-color:rgb(204,228,252);}";
const char* const kEditStyle = "border:1px solid gray;";
const char* const kButtonStyle = "border:1px solid gray;background-color:rgb(235,235,235);";

// The first `max` UTF-16 units of a text, never ending in the first half of a surrogate pair.
QString cut_units(const QString& text, int max) {
    if (text.size() <= max) {
        return text;
    }
    // With max 255 and a high surrogate at index 254, keep becomes 254 and the whole pair is
    // dropped, so the stored text stays valid UTF-16.
    int keep = max;
    if (keep > 0 && text.at(keep - 1).isHighSurrogate()) {
        --keep;
    }
    return text.left(keep);
}

template <std::size_t N>
void copy_into(char16_t (&field)[N], const QString& text) {
    // At most N - 1 units are copied, so the terminator below has a place even for an overlong
    // text. An empty text copies nothing and leaves just the terminator at index 0. Units behind
    // the terminator keep their old content, which text_from does not read.
    const std::size_t units = std::min<std::size_t>(static_cast<std::size_t>(text.size()), N - 1);
    std::memcpy(field, text.utf16(), units * sizeof(char16_t));
    field[units] = u'\0';
}

template <std::size_t N>
QString text_from(const char16_t (&field)[N]) {
    std::size_t units = 0;
    // The bound on N comes first, so a field filled to its last unit without a terminator is read
    // as N units and not beyond its end.
    while (units < N && field[units] != u'\0') {
        ++units;
    }
    return QString::fromUtf16(field, static_cast<int>(units));
}

QString choose_folder_with_dialog(QWidget* parent, const QString& start) {
    QFileDialog dialog(parent, "shot path", start);
    dialog.setFileMode(QFileDialog::Directory);
    // Cancel and an empty selection both give an empty text, which the Browse slot takes as "keep
    // the present folder".
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) {
        return QString();
    }
    return dialog.selectedFiles().first();
}

// One pointer serves every instance of the window; null means the Qt dialog above.
CJXShotConfigWidget::folder_chooser_fn s_folder_chooser = nullptr;

}  // namespace

struct CJXShotConfigWidget::ui_t {
    QLabel* lab_save_path;
    QLineEdit* lne_save_path;
    QPushButton* but_browse;
    QLabel* lab_picture_type;
    QComboBox* com_picture_type;
    QLabel* lab_name;
    QLineEdit* lne_name;
    QLabel* lab_add;
    QComboBox* com_name;
    QLabel* lab_example;
    QLabel* lab_cont_shot;
    QRadioButton* rad_num;
    QRadioButton* rad_time;
    QLabel* lab_every;
    QSpinBox* spn_every_num;
    QSpinBox* spn_every_time;
    QComboBox* com_every_time_units;
    QLabel* lab_fso;
    QCheckBox* che_shot;
    QSpinBox* spn_total_num;
    QSpinBox* spn_total_time;
    QComboBox* com_total_time_units;
    QLabel* lab_fts;
    QPushButton* but_save;
    QPushButton* but_cancel;

    // Every control with its form rectangle at screen scale 100, for placing at another scale.
    struct placed_t {
        QWidget* widget;
        QRect rect;
    };
    // Filled by make in creation order. The rectangles stay at scale 100, so resizeEvent computes
    // each placement from the original numbers and rounding does not build up over several scale
    // changes. The destructor also walks this list to silence the controls.
    std::vector<placed_t> placed;

    template <typename W>
    W* make(QWidget* window, const char* name, QRect rect) {
        // The window is the Qt parent and owns the control; placed keeps a plain pointer. A
        // control created without make would be neither moved at another scale nor silenced in the
        // destructor.
        W* widget = new W(window);
        widget->setObjectName(name);
        widget->setGeometry(rect);
        placed.push_back({widget, rect});
        return widget;
    }
};

namespace {

// The captions in the forms' font at 10 points (the window's own font is the same at 9).
QLabel* font10(QLabel* label, const char* text, int screen_scale) {
    set_form_font(label, 10, screen_scale);
    label->setText(text);
    return label;
}

}  // namespace

CJXShotConfigWidget::CJXShotConfigWidget(QWidget* parent) : QWidget(parent), ui_(new ui_t{}) {
    setObjectName("CJXShotConfigWidget");
    resize(500, 360);
    setMinimumSize(500, 360);
    setMaximumSize(500, 360);
    // The fonts are made for the screen scale once; the resize places the controls again at a new scale.
    const int scale = CJXAppConfig::get_screen_scale();
    set_form_font(this, 9, scale);
    setStyleSheet("background-color:rgb(255,255,255);");

    ui_t& u = *ui_;
    u.lab_save_path = font10(u.make<QLabel>(this, "lab_save_path", {8, 30, 136, 20}), "Save Path:", scale);
    u.lne_save_path = u.make<QLineEdit>(this, "lne_save_path", {150, 30, 271, 20});
    u.lne_save_path->setStyleSheet(kEditStyle);
    u.but_browse = u.make<QPushButton>(this, "but_browse", {424, 30, 61, 20});
    u.but_browse->setText("Browse...");
    u.but_browse->setStyleSheet(kButtonStyle);
    u.lab_picture_type = font10(u.make<QLabel>(this, "lab_picture_type", {8, 80, 136, 20}), "Picture Type:", scale);
    u.com_picture_type = u.make<QComboBox>(this, "com_picture_type", {150, 80, 336, 22});
    u.com_picture_type->addItems({".qrd", ".jpg", ".bmp", ".png", ".tiff"});
    u.com_picture_type->setStyleSheet(kComboStyle);
    u.lab_name = font10(u.make<QLabel>(this, "lab_name", {8, 130, 136, 20}), "Naming Scheme:", scale);
    u.lne_name = u.make<QLineEdit>(this, "lne_name", {150, 130, 231, 20});
    // No signal is connected yet, so this text does not reach shot_; load replaces it with the
    // stored prefix.
    u.lne_name->setText("prefix_");
    u.lne_name->setStyleSheet(kEditStyle);
    u.lab_add = font10(u.make<QLabel>(this, "lab_add", {386, 130, 16, 20}), "+", scale);
    u.com_name = u.make<QComboBox>(this, "com_name", {400, 129, 85, 22});
    u.com_name->addItems({"time", "index"});
    u.com_name->setStyleSheet(kComboStyle);
    u.lab_example = font10(u.make<QLabel>(this, "lab_example", {8, 160, 471, 20}), "example:", scale);
    u.lab_cont_shot = font10(u.make<QLabel>(this, "lab_cont_shot", {8, 200, 136, 20}), "Continuous Snapshot:", scale);
    // The two radio buttons exclude each other because they have the same parent, which is Qt's
    // default for radio buttons.
    u.rad_num = u.make<QRadioButton>(this, "rad_num", {180, 200, 89, 16});
    u.rad_num->setText("by frame");
    u.rad_time = u.make<QRadioButton>(this, "rad_time", {330, 200, 89, 16});
    u.rad_time->setText("by time");
    u.lab_every = font10(u.make<QLabel>(this, "lab_every", {150, 230, 41, 20}), "every", scale);
    u.spn_every_num = u.make<QSpinBox>(this, "spn_every_num", {210, 230, 211, 22});
    u.spn_every_num->setRange(0, 99);
    u.spn_every_num->setStyleSheet(kEditStyle);
    // The time controls cover the same area as the frame spin box: 101 pixels for the number and
    // 101 for the unit in place of 211 for the number alone. The radio slots must therefore show
    // one set and hide the other.
    u.spn_every_time = u.make<QSpinBox>(this, "spn_every_time", {210, 230, 101, 22});
    u.spn_every_time->setRange(0, 99);
    u.spn_every_time->setStyleSheet(kEditStyle);
    u.com_every_time_units = u.make<QComboBox>(this, "com_every_time_units", {320, 230, 101, 22});
    u.com_every_time_units->addItems({"ms", "s", "min"});
    u.com_every_time_units->setStyleSheet(kComboStyle);
    u.lab_fso = font10(u.make<QLabel>(this, "lab_fso", {430, 230, 55, 20}), "shot one,", scale);
    u.che_shot = u.make<QCheckBox>(this, "che_shot", {150, 260, 51, 16});
    u.che_shot->setText("shot");
    set_form_font(u.che_shot, 10, scale);
    u.spn_total_num = u.make<QSpinBox>(this, "spn_total_num", {210, 260, 211, 22});
    u.spn_total_num->setRange(0, 100000);
    u.spn_total_num->setStyleSheet(kEditStyle);
    u.spn_total_time = u.make<QSpinBox>(this, "spn_total_time", {210, 260, 101, 22});
    u.spn_total_time->setRange(0, 99);
    u.spn_total_time->setStyleSheet(kEditStyle);
    u.com_total_time_units = u.make<QComboBox>(this, "com_total_time_units", {320, 260, 101, 22});
    u.com_total_time_units->addItems({"ms", "s", "min", "hour"});
    u.com_total_time_units->setStyleSheet(kComboStyle);
    u.lab_fts = font10(u.make<QLabel>(this, "lab_fts", {430, 260, 55, 20}), "to stop", scale);
    u.but_save = u.make<QPushButton>(this, "but_save", {330, 330, 61, 21});
    u.but_save->setText("Save");
    u.but_save->setStyleSheet(kButtonStyle);
    u.but_cancel = u.make<QPushButton>(this, "but_cancel", {400, 330, 61, 21});
    u.but_cancel->setText("Cancel");
    u.but_cancel->setStyleSheet(kButtonStyle);

    setWindowTitle("Shot config");
    if (app_icons[ICON_CONFIG_WIDGET] != nullptr) {
        setWindowIcon(*app_icons[ICON_CONFIG_WIDGET]);
    }

    connect(u.but_browse, &QPushButton::clicked, this, [this] { slot_but_browse_clicked(); });
    connect(u.but_save, &QPushButton::clicked, this, [this] { slot_but_save_clicked(); });
    connect(u.but_cancel, &QPushButton::clicked, this, [this] { slot_but_cancel_clicked(); });
    // clicked comes from the user and not from setChecked, so load has to call the matching radio
    // slot itself after checking a button.
    connect(u.rad_num, &QRadioButton::clicked, this, [this] { slot_rad_num_clicked(); });
    connect(u.rad_time, &QRadioButton::clicked, this, [this] { slot_rad_time_clicked(); });
    // As activated is raised only by the user, the setCurrentIndex calls that fill the form do not
    // write to shot_. The four combo boxes depend on this.
    connect(u.com_picture_type, QOverload<int>::of(&QComboBox::activated), this,
            [this](int value) { slot_com_picture_type_select(value); });
    connect(u.com_name, QOverload<int>::of(&QComboBox::activated), this,
            [this](int value) { slot_com_name_select(value); });
    connect(u.com_every_time_units, QOverload<int>::of(&QComboBox::activated), this,
            [this](int value) { slot_com_every_time_units_select(value); });
    connect(u.com_total_time_units, QOverload<int>::of(&QComboBox::activated), this,
            [this](int value) { slot_com_total_time_units_select(value); });
    // editingFinished comes with Enter or the loss of focus, not with setValue. A number being
    // typed is thus not in shot_ yet, and filling the form does not write it back.
    connect(u.spn_every_num, &QSpinBox::editingFinished, this, [this] { slot_spn_every_num_value(); });
    connect(u.spn_total_num, &QSpinBox::editingFinished, this, [this] { slot_spn_total_num_value(); });
    connect(u.spn_every_time, &QSpinBox::editingFinished, this, [this] { slot_spn_every_time_value(); });
    connect(u.spn_total_time, &QSpinBox::editingFinished, this, [this] { slot_spn_total_time_value(); });
    // textChanged, unlike editingFinished, also follows setText, so the prefix slot runs for
    // changes made by load and by itself.
    connect(u.lne_name, &QLineEdit::textChanged, this,
            [this](const QString& text) { slot_lne_name_text_changed(text); });
    connect(u.lne_save_path, &QLineEdit::editingFinished, this, [this] { slot_lne_save_path_editing_finished(); });
    connect(u.che_shot, &QCheckBox::stateChanged, this, [this](int state) { slot_che_shot_state_changed(state); });

    // Runs last because it needs all controls in place and relies on the prefix and check box
    // slots being connected.
    load();
}

CJXShotConfigWidget::~CJXShotConfigWidget() {
    // Closing a shown window moves the focus out of a line edit, whose editing-finished signal would
    // otherwise reach the slots after the control set is gone.
    for (const ui_t::placed_t& item : ui_->placed) {
        item.widget->blockSignals(true);
    }
    delete ui_;  // the controls are children of the window and go with it
}

void CJXShotConfigWidget::set_folder_chooser(folder_chooser_fn chooser) { s_folder_chooser = chooser; }

void CJXShotConfigWidget::load() {
    // Overwrites the whole working copy, which is how Cancel drops the edits and how Save shows
    // what was really stored.
    CJXAppConfig::get_shot_config(&shot_);
    ui_->lne_save_path->setText(text_from(shot_.save_path));
    ui_->com_picture_type->setCurrentIndex(shot_.picture_type);
    // Setting the prefix's text runs the prefix slot, which stores the same text back.
    const QString prefix = text_from(shot_.prefix);
    ui_->lne_name->setText(prefix);
    ui_->com_name->setCurrentIndex(shot_.name_type);
    // The prefix slot may not have run, since setText with an unchanged text raises no signal, and
    // it would have run before the naming choice was set. The example is therefore built again
    // here.
    refresh_example();
    // Any non-zero mode counts as time. The slot called in either branch writes cont_mode again,
    // as 1 or 0, and fills the controls of that mode.
    if (shot_.cont_mode != 0) {
        ui_->rad_time->setChecked(true);
        slot_rad_time_clicked();
    } else {
        ui_->rad_num->setChecked(true);
        slot_rad_num_clicked();
    }
    set_language();
}

void CJXShotConfigWidget::refresh_example() {
    QString example = text_of("CJXShotConfigWidgetlab_example", language_);
    example += text_from(shot_.prefix);
    // Without a selection the index is -1 and no sample name is added. With prefix "cam_", index
    // naming and ".png" the example ends in "cam_123.png".
    const int name = ui_->com_name->currentIndex();
    if (name == 0) {
        example += "2022_0803_16_50_25_987";
    } else if (name == 1) {
        example += "123";
    }
    example += ui_->com_picture_type->currentText();
    ui_->lab_example->setText(example);
}

void CJXShotConfigWidget::set_language() {
    const int language = CJXAppConfig::get_language();
    // This early return makes the call cheap enough for every paint event. It also ends the chain
    // in which new captions ask for a repaint and the repaint calls this method again.
    if (language == language_) {
        return;
    }
    // Must be set before refresh_example below, which takes its caption from language_ and not
    // from the local variable.
    language_ = language;
    ui_t& u = *ui_;
    setWindowTitle(text_of("CJXShotConfigWidgetsetWindowTitle", language));
    u.lab_save_path->setText(text_of("CJXShotConfigWidgetlab_save_path", language));
    u.but_browse->setText(text_of("CJXShotConfigWidgetbut_browse", language));
    u.lab_picture_type->setText(text_of("CJXShotConfigWidgetlab_picture_type", language));
    u.lab_name->setText(text_of("CJXShotConfigWidgetlab_name", language));
    // Clearing drops the selection, so it is restored from shot_.name_type. The order of the two
    // entries, time then index, has to match the values 0 and 1 that refresh_example tests.
    u.com_name->clear();
    u.com_name->addItem(text_of("CJXShotConfigWidgetcom_name time", language));
    u.com_name->addItem(text_of("CJXShotConfigWidgetcom_name index", language));
    u.com_name->setCurrentIndex(shot_.name_type);
    refresh_example();
    u.lab_cont_shot->setText(text_of("CJXShotConfigWidgetlab_cont_shot", language));
    u.rad_num->setText(text_of("CJXShotConfigWidgetrad_num", language));
    u.rad_time->setText(text_of("CJXShotConfigWidgetrad_time", language));
    u.lab_every->setText(text_of("CJXShotConfigWidgetlab_every", language));
    u.lab_fso->setText(text_of("CJXShotConfigWidgetlab_fso", language));
    u.che_shot->setText(text_of("CJXShotConfigWidgetche_shot", language));
    u.lab_fts->setText(text_of("CJXShotConfigWidgetlab_fts", language));
    u.but_save->setText(text_of("CJXShotConfigWidgetbut_save", language));
    u.but_cancel->setText(text_of("CJXShotConfigWidgetbut_cancel", language));
    // Comes after the new texts, because the width needed depends on them.
    fit_right_captions();
}

// The dialog follows a language written to the settings file by anyone, not only the main window's switch:
// enter, leave and paint events look at the language first (the file is read again only when it changed).
bool CJXShotConfigWidget::event(QEvent* event) {
    switch (event->type()) {
    case QEvent::Enter:
    case QEvent::Leave:
    case QEvent::Paint:
        set_language();
        break;
    default:
        break;
    }
    return QWidget::event(event);
}

void CJXShotConfigWidget::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    if (placing_) {
        return;  // the resize below comes back here
    }
    // The scale is read at each resize. Qt sends a resize event before a hidden window is first
    // shown, so the constructor needs no placing of its own.
    screen_scale_ = CJXAppConfig::get_screen_scale();
    if (screen_scale_ == 100) {
        fit_right_captions();
        return;
    }
    const int s = screen_scale_;
    // Multiplying before dividing keeps the whole-number result close: at 125 the window is 625 by
    // 450, while 125 / 100 taken first would give 1.
    const QSize size(500 * s / 100, 360 * s / 100);
    // Changing the size limits or the size can raise another resize event, so the flag must be set
    // before them and cleared only after the controls are placed.
    placing_ = true;
    VTVW_LOG(s_log, VTVW_LOG_INF, "CJXShotConfigWidget::resizeEvent", "resize scale%d", s);
    setMinimumSize(size);
    setMaximumSize(size);
    resize(size);
    for (const ui_t::placed_t& item : ui_->placed) {
        QRect rect = item.rect;
        if (item.widget == ui_->lab_example) {
            // At any scale other than 100 the example line starts at the input column, x 150,
            // instead of the form's x 8, and is 321 wide instead of 471.
            rect = QRect(150, 160, 321, 20);
        }
        item.widget->setGeometry(rect.x() * s / 100, rect.y() * s / 100, rect.width() * s / 100,
                                 rect.height() * s / 100);
    }
    fit_right_captions();
    placing_ = false;
}

// The captions at the form's right edge end their rows' sentences; a text that needs a pixel or two more than
// its rectangle at some scale (the fonts' whole pixels do not scale in step with the rectangles) takes that
// room from the free margin on its right, never past the window.
void CJXShotConfigWidget::fit_right_captions() {
    for (QLabel* label : {ui_->lab_fso, ui_->lab_fts}) {
        // At scale 100 a caption at x 430 in the 500 wide window can have at most 70 pixels: a
        // need of 58 widens it from 55 to 58, a need of 80 to 70. Labels only grow here; a shorter
        // text does not shrink them.
        const int needed = std::min(label->sizeHint().width(), width() - label->x());
        if (needed > label->width()) {
            label->resize(needed, label->height());
        }
    }
}

void CJXShotConfigWidget::slot_but_browse_clicked() {
    const QString start = ui_->lne_save_path->text();
    const QString chosen =
        s_folder_chooser != nullptr ? s_folder_chooser(this, start) : choose_folder_with_dialog(this, start);
    if (chosen.isEmpty()) {
        return;
    }
    VTVW_LOG(s_log, VTVW_LOG_INF, "CJXShotConfigWidget::slot_but_browse_clicked", "set shot path %s",
             chosen.toUtf8().constData());
    // The folder is cut to the field and then shown from the field, so the edit displays what will
    // be stored. Its validity is checked later, when Save is clicked.
    copy_into(shot_.save_path, cut_units(chosen, kSavePathMax));
    ui_->lne_save_path->setText(text_from(shot_.save_path));
}

void CJXShotConfigWidget::slot_but_save_clicked() {
    // A negative answer means the folder cannot be used. Saving still goes on, with "." in its
    // place, so the user's other settings are not lost.
    if (CJXAppConfig::path_is_valid(shot_.save_path, true) < 0) {
        const QByteArray path = text_from(shot_.save_path).toUtf8();
        VTVW_LOG(s_log, VTVW_LOG_WRN, "CJXShotConfigWidget::slot_but_save_clicked",
                 "slot_but_save_clicked %s path_is_valid set to .", path.constData());
        std::printf("slot_but_save_clicked %s path_is_valid set to .\n", path.constData());
        std::fflush(stdout);
        copy_into(shot_.save_path, QStringLiteral("."));
    }
    // Stores shot_ as it stands without reading the controls, so every control has to have passed
    // its value through its slot before this point.
    CJXAppConfig::set_shot_config(&shot_);
    load();
    VTVW_LOG(s_log, VTVW_LOG_DBG, "CJXShotConfigWidget::slot_but_save_clicked", "save");
    hide();
}

void CJXShotConfigWidget::slot_but_cancel_clicked() {
    load();
    VTVW_LOG(s_log, VTVW_LOG_DBG, "CJXShotConfigWidget::slot_but_cancel_clicked", "cancel");
    hide();
}

void CJXShotConfigWidget::slot_rad_num_clicked() {
    VTVW_LOG(s_log, VTVW_LOG_INF, "CJXShotConfigWidget::slot_rad_num_clicked", "set cont shot mode NUM");
    // Has to come before setChecked, whose signal reaches slot_che_shot_state_changed, and that
    // slot picks its field by cont_mode. With the old mode still set, unchecking the box for
    // frames would clear stop_by_time.
    shot_.cont_mode = 0;
    ui_t& u = *ui_;
    const uint8_t stop_by_num = shot_.stop_by_num;  // the check box's slot writes the field back
    u.che_shot->setChecked(stop_by_num != 0);
    // The box's slot stores only 0 or 1. A stored value of 2 would become 1 when the box changes,
    // so the saved value is put back.
    shot_.stop_by_num = stop_by_num;
    // setValue limits the number to the spin box's range without touching shot_: an every_num of
    // 150 is shown as 99 while shot_ keeps 150 until an edit finishes.
    u.spn_every_num->setValue(shot_.every_num);
    u.spn_total_num->setValue(shot_.total_num);
    u.spn_every_num->show();
    u.spn_total_num->show();
    u.spn_every_time->hide();
    u.com_every_time_units->hide();
    u.spn_total_time->hide();
    u.com_total_time_units->hide();
}

void CJXShotConfigWidget::slot_rad_time_clicked() {
    VTVW_LOG(s_log, VTVW_LOG_INF, "CJXShotConfigWidget::slot_rad_time_clicked", "set cont shot mode TIME");
    shot_.cont_mode = 1;
    ui_t& u = *ui_;
    // Same order as in the frame mode: mode first, then the value saved around setChecked, so that
    // stop_by_num is left alone.
    const uint8_t stop_by_time = shot_.stop_by_time;
    u.che_shot->setChecked(stop_by_time != 0);
    shot_.stop_by_time = stop_by_time;
    u.spn_every_time->setValue(shot_.every_time);
    u.com_every_time_units->setCurrentIndex(shot_.every_time_unit);
    u.spn_total_time->setValue(shot_.total_time);
    u.com_total_time_units->setCurrentIndex(shot_.total_time_unit);
    u.spn_every_num->hide();
    u.spn_total_num->hide();
    u.spn_every_time->show();
    u.com_every_time_units->show();
    u.spn_total_time->show();
    u.com_total_time_units->show();
}

void CJXShotConfigWidget::slot_che_shot_state_changed(int state) {
    if (shot_.cont_mode != 0) {
        // The signal carries Qt's check state, 2 for checked and 0 for unchecked, and the field
        // takes 1 or 0. Only the current mode's field changes, so each mode remembers its own stop
        // choice.
        shot_.stop_by_time = state != 0 ? 1 : 0;
        VTVW_LOG(s_log, VTVW_LOG_INF, "CJXShotConfigWidget::slot_che_shot_state_changed", "TIME set always %d",
                 state);
    } else {
        shot_.stop_by_num = state != 0 ? 1 : 0;
        VTVW_LOG(s_log, VTVW_LOG_INF, "CJXShotConfigWidget::slot_che_shot_state_changed", "NUM set always %d",
                 state);
    }
}

void CJXShotConfigWidget::slot_com_picture_type_select(int value) {
    VTVW_LOG(s_log, VTVW_LOG_INF, "CJXShotConfigWidget::slot_com_picture_type_select", "set picture type %d", value);
    // The row of the list is the stored value, for example 3 for ".png", so reordering the entries
    // would change the meaning of saved settings.
    shot_.picture_type = value;
    refresh_example();
}

void CJXShotConfigWidget::slot_com_name_select(int value) {
    VTVW_LOG(s_log, VTVW_LOG_INF, "CJXShotConfigWidget::slot_com_name_select", "set name type %d", value);
    shot_.name_type = value;
    refresh_example();
}

void CJXShotConfigWidget::slot_com_every_time_units_select(int value) {
    VTVW_LOG(s_log, VTVW_LOG_INF, "CJXShotConfigWidget::slot_com_every_time_units_select", "set every time units %d",
             value);
    // Stored as the row in the unit list: 0 ms, 1 s, 2 min. The number beside it is not converted
    // when the unit changes.
    shot_.every_time_unit = value;
}

void CJXShotConfigWidget::slot_com_total_time_units_select(int value) {
    VTVW_LOG(s_log, VTVW_LOG_INF, "CJXShotConfigWidget::slot_com_total_time_units_select", "set total time units %d",
             value);
    // Has the same first three rows as the other unit list, with 3 for hour added.
    shot_.total_time_unit = value;
}

void CJXShotConfigWidget::slot_spn_every_num_value() {
    shot_.every_num = ui_->spn_every_num->value();
    VTVW_LOG(s_log, VTVW_LOG_INF, "CJXShotConfigWidget::slot_spn_every_num_value", "set every num %d", shot_.every_num);
}

void CJXShotConfigWidget::slot_spn_total_num_value() {
    // The spin box has already limited the value to 0 to 100000.
    shot_.total_num = ui_->spn_total_num->value();
    VTVW_LOG(s_log, VTVW_LOG_INF, "CJXShotConfigWidget::slot_spn_total_num_value", "set total num %d", shot_.total_num);
}

void CJXShotConfigWidget::slot_spn_every_time_value() {
    shot_.every_time = ui_->spn_every_time->value();
    VTVW_LOG(s_log, VTVW_LOG_INF, "CJXShotConfigWidget::slot_spn_every_time_value", "set every time %d",
             shot_.every_time);
}

void CJXShotConfigWidget::slot_spn_total_time_value() {
    shot_.total_time = ui_->spn_total_time->value();
    VTVW_LOG(s_log, VTVW_LOG_INF, "CJXShotConfigWidget::slot_spn_total_time_value", "set total time %d",
             shot_.total_time);
}

// The prefix becomes part of every snapshot's file name: it is cut to its field, and path separators are
// taken out so that it can never move a snapshot into another folder.
void CJXShotConfigWidget::slot_lne_name_text_changed(const QString& text) {
    VTVW_LOG(s_log, VTVW_LOG_INF, "CJXShotConfigWidget::slot_lne_name_text_changed", "set shot prefix %s",
             text.toUtf8().constData());
    std::u16string wide = text.toStdU16String();
    // Separators go before the length is checked, so a prefix that fits without them is not cut.
    if (vtvw_config::strip_prefix_separators(wide)) {
        VTVW_LOG(s_log, VTVW_LOG_WRN, "CJXShotConfigWidget::slot_lne_name_text_changed",
                 "prefix takes no path separator");
    }
    QString prefix = QString::fromStdU16String(wide);
    if (prefix.size() > kPrefixMax) {
        VTVW_LOG(s_log, VTVW_LOG_WRN, "CJXShotConfigWidget::slot_lne_name_text_changed", "prefix max 255");
        prefix = cut_units(prefix, kPrefixMax);
    }
    copy_into(shot_.prefix, prefix);
    const QString stored = text_from(shot_.prefix);
    // Compares against what the field really holds. The nested run finds the two equal and does
    // not call setText, which ends the recursion.
    if (ui_->lne_name->text() != stored) {
        // setText moves the cursor to the end, so its position is taken before and limited to the
        // length of the stored text. Without this, a correction in mid-text would make the cursor
        // jump.
        const int cursor = std::min(ui_->lne_name->cursorPosition(), static_cast<int>(stored.size()));
        ui_->lne_name->setText(stored);  // runs this slot again with the stored text, which changes nothing
        ui_->lne_name->setCursorPosition(cursor);
    }
    refresh_example();
}

void CJXShotConfigWidget::slot_lne_save_path_editing_finished() {
    const QString text = ui_->lne_save_path->text();
    VTVW_LOG(s_log, VTVW_LOG_INF, "CJXShotConfigWidget::slot_lne_save_path_editing_finished", "set shot path %s",
             text.toUtf8().constData());
    // An empty path or one with a leading dot is refused when typed. The "." that Save falls back
    // to is therefore set by code only; leaving the edit with "." in it is refused too, and the
    // stored value stays.
    bool refused = text.isEmpty() || text.startsWith('.');
    if (!refused) {
        // A named string keeps the buffer alive while path_is_valid reads it through c_str.
        const std::u16string wide = text.toStdU16String();
        refused = CJXAppConfig::path_is_valid(wide.c_str(), false) < 0;
    }
    if (refused) {
        VTVW_LOG(s_log, VTVW_LOG_WRN, "CJXShotConfigWidget::slot_lne_save_path_editing_finished",
                 "the path is invalid");
    } else {
        if (text.size() > kSavePathMax) {
            VTVW_LOG(s_log, VTVW_LOG_WRN, "CJXShotConfigWidget::slot_lne_save_path_editing_finished",
                     "path max is 512");
        }
        // The check above saw the full text, while only the first 511 units are kept: a path of
        // 600 units loses its last 89.
        copy_into(shot_.save_path, cut_units(text, kSavePathMax));
    }
    // Runs in both cases: a refused path gives way to the last accepted one, and an overlong one
    // is shown as cut. setText raises no editingFinished, so the slot does not run again.
    ui_->lne_save_path->setText(text_from(shot_.save_path));
}
