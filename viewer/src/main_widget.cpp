/*
 * Runs the viewer's main window: it connects to the producer, shows the tree of systems,
 * interfaces, devices and streams, and starts streams for the selected node. connect_process drops
 * the old selection, refreshes the consumer's tree and selects afresh, while the start command
 * reads records again by index. A capture status only sets atomic flags and posts a wake event;
 * the editors are then reset in event, on the window's thread, where a due link change is also
 * finished. Language changes go through the configuration, which set_language reads back. Closing,
 * exiting and destruction share cleanup, which can run more than once.
 */
#include "main_widget.h"

#include <cstdio>

#include <QAction>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QGridLayout>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPainter>
#include <QProcess>
#include <QPushButton>
#include <QScrollArea>
#include <QSignalMapper>
#include <QStatusBar>
#include <QStyleOption>
#include <QTableWidgetItem>

#include "app_config.h"
#include "app_icons.h"
#include "but_menu.h"
#include "cti_functions.h"
#include "form_text.h"
#include "other_config_widget.h"
#include "preview_widget.h"
#include "render_config_widget.h"
#include "shot_config_widget.h"
#include "vtvw_log.h"

namespace {

// Short name for the shared table of producer functions; being a reference, it sees entries filled
// in later.
cti_function_table_t& cti = cti_function_table;
const uint32_t s_log = log_register_module("vtvw_uim");

// The separate device-status program of the Tool menu's Info entry.
constexpr const char* kDeviceStatusProgram = "vantio_device_status";

// The event that wakes the window after a capture thread set a flag.
const QEvent::Type kWakeEvent = static_cast<QEvent::Type>(QEvent::User + 26);

// Builds the text table's key from the class name and the widget's name, so "men_file" is looked
// up as "CJXVantioViewerWidgetmen_file". The temporary string lives until text_of returns.
QString window_text(const char* name, int language) {
    return text_of((std::string("CJXVantioViewerWidget") + name).c_str(), language);
}

// Blocks its caller in a nested event loop until the box is closed, so other events of the window
// are handled meanwhile.
void modal_info_box(QWidget* parent, const QString& title, const QString& text) {
    QMessageBox::information(parent, title, text, QMessageBox::Ok);
}

// Leaves the event loop with the code: the program then returns from main with it, tearing down in order.
void exit_process(int code) { QCoreApplication::exit(code); }

constexpr const char* kVersion = "1.4.7";
constexpr const char* kBuildId = "3d4b61a9";
constexpr const char* kBuildDate = "2024/05/07";

}  // namespace

// Both are static function pointers with a default, so the box and the way out of the program can
// be replaced for the class as a whole.
CJXVantioViewerWidget::info_box_fn CJXVantioViewerWidget::info_box_ = modal_info_box;
CJXVantioViewerWidget::exit_fn CJXVantioViewerWidget::exit_ = exit_process;

// A null pointer restores the default, so exit_ can be called without a check.
void CJXVantioViewerWidget::set_exit(exit_fn exit) { exit_ = exit != nullptr ? exit : exit_process; }

// setupUi has to come before init_ui, which connects and styles the widgets it creates. about_ is
// a child of the window, yet cleanup deletes it explicitly.
CJXVantioViewerWidget::CJXVantioViewerWidget(QWidget* parent) : QMainWindow(parent) {
    about_ = new QMessageBox(this);
    ui.setupUi(this);
    init_ui();
    if (app_icons[ICON_MAIN_WIDGET] != nullptr) {
        setWindowIcon(*app_icons[ICON_MAIN_WIDGET]);
    }
}

// The gallery has no parent and cleanup leaves it alone, so it is deleted here. After closeEvent
// the pointers are already null and the deletes do nothing.
CJXVantioViewerWidget::~CJXVantioViewerWidget() {
    delete gallery_;
    gallery_ = nullptr;
    cleanup();
}

// Connects the form's actions and buttons to the window's slots, sets the colours and ends with
// the texts. It runs once, from the constructor; a second run would connect each signal twice.
void CJXVantioViewerWidget::init_ui() {
    ui.menubar->setStyleSheet(
        "QMenuBar{background-color: rgb(255, 255, 255);}QMenuBar:hover{background-color: rgb(255,255,255);}");
    connect(ui.act_exit, &QAction::triggered, this, &CJXVantioViewerWidget::file_exit);
    connect(ui.act_preview, &QAction::triggered, this, &CJXVantioViewerWidget::slot_preview_clicked);
    connect(ui.act_shot, &QAction::triggered, this, &CJXVantioViewerWidget::setting_shot);
    connect(ui.act_render, &QAction::triggered, this, &CJXVantioViewerWidget::setting_render);
    connect(ui.act_other, &QAction::triggered, this, &CJXVantioViewerWidget::setting_other);
    connect(ui.act_info, &QAction::triggered, this, &CJXVantioViewerWidget::tool_info);
    connect(ui.act_about, &QAction::triggered, this, &CJXVantioViewerWidget::help_about);
    connect(ui.act_english, &QAction::triggered, this, &CJXVantioViewerWidget::set_lang_english);
    connect(ui.act_chinese, &QAction::triggered, this, &CJXVantioViewerWidget::set_lang_chinese);
    // A checkable action toggles at each click and passes its new state to the language slots as
    // their checked argument.
    ui.act_english->setCheckable(true);
    ui.act_chinese->setCheckable(true);
    // Language 1 is Chinese; any other value ticks English.
    const bool chinese = CJXAppConfig::get_language() == 1;
    ui.act_chinese->setChecked(chinese);
    ui.act_english->setChecked(!chinese);
    // The device-status program is not part of the suite: the Tool menu shows no entry.
    ui.act_info->setVisible(false);
    ui.men_tool->hide();

    connect(ui.but_connect, &QPushButton::clicked, this, &CJXVantioViewerWidget::slot_but_connect_clicked);
    connect(ui.but_save, &QPushButton::clicked, this, &CJXVantioViewerWidget::slot_but_save_clicked);
    connect(ui.but_load, &QPushButton::clicked, this, &CJXVantioViewerWidget::slot_but_load_clicked);
    connect(ui.but_preview, &QPushButton::clicked, this, &CJXVantioViewerWidget::slot_preview_clicked);
    connect(ui.but_start_stream, &QPushButton::clicked, this, &CJXVantioViewerWidget::slot_start_stream_clicked);
    connect(ui.but_xml_refresh, &QPushButton::clicked, this, &CJXVantioViewerWidget::slot_xml_refresh_clicked);

    // The areas get a black background and their contents a white one, so a content smaller than
    // its area stands out against black.
    for (QScrollArea* area : {ui.scr_system, ui.scr_interface, ui.scr_device, ui.scr_rmt_device, ui.scr_ds}) {
        area->setStyleSheet("background-color:rgb(0,0,0);border-radius:0px;");
    }
    for (QWidget* content : {ui.scrwc_system, ui.scrwc_interface, ui.scrwc_device, ui.scrwc_rmt_device, ui.scrwc_ds}) {
        content->setStyleSheet("color:rgb(0,0,0);background-color:rgb(255,255,255);border-radius:0px;");
    }
    ui.statusbar->setStyleSheet("background-color:rgb(255,255,255);color:rgb(255,0,0);");

    // With the default connection type, an emission from another thread is queued and the slot
    // runs on the window's thread.
    connect(this, &CJXVantioViewerWidget::node_changed_signal, this, &CJXVantioViewerWidget::node_changed_process);
    // The mapper turns the clicks of many buttons into one slot call with an integer that tells
    // the buttons apart.
    button_mapper_ = new QSignalMapper(this);
    connect(button_mapper_, &QSignalMapper::mappedInt, this, &CJXVantioViewerWidget::slot_but_device);

    // setLayout gives the layout to the content widget. The window keeps its own pointer, and
    // cleanup deletes the layout through it.
    xml_layout_ = new QGridLayout();
    ui.scrwc_xml->setLayout(xml_layout_);
    ui.scr_xml->setFrameShape(QFrame::NoFrame);
    set_language();
}

// Refreshes the tree and chooses the node shown at first: the interface the system's
// InterfaceSelector names, or the system itself when that interface has no record. The columns are
// drawn from left to right, and the feature panel comes last.
void CJXVantioViewerWidget::connect_process(int update_list) {
    const int polling = CJXAppConfig::get_polling_config();
    (void)polling;
    // The consumer is created at the first connect and kept for later ones. The nothrow form
    // returns null on failed allocation, which is logged and ends the attempt.
    if (api_ == nullptr) {
        api_ = new (std::nothrow) CJXVantioAPI(language_ != 0 ? 1 : 0);
        if (api_ == nullptr) {
            VTVW_LOG(s_log, VTVW_LOG_ERR, "CJXVantioViewerWidget::connect_process", "new sdk fail");
            return;
        }
    }
    // Registered before updata, so callbacks raised during the refresh already find this window.
    api_->set_device_button_callback(this, cb_create_device_button, cb_destroy_device_button);
    api_->set_capture_status_callback(this, cb_capture_status);
    api_->set_update_list(update_list != 0);
    // The previous selection's buttons are hidden while its records still exist; the refresh may free them.
    reset_tree_style();
    // The indices stay as they are for now, but the pointers must not outlive the records that
    // updata may free.
    forget_selection_records();
    api_->updata();
    sel_system_ = api_->system();
    // Without a system the method stops here: the selection pointers are null, while the indices
    // and the level keep their earlier values.
    if (sel_system_ == nullptr) {
        VTVW_LOG(s_log, VTVW_LOG_WRN, "CJXVantioViewerWidget::connect_process", "not connect to device");
        return;
    }
    // -1 stands for no selection; the range checks of the start command reject it.
    select_system_ = 0;
    select_if_ = -1;
    select_device_ = -1;
    select_ds_ = -1;
    draw_system();
    int64_t interface_index = 0;
    // A missing handle or a failed read both leave index 0, the first interface.
    if (sel_system_->handle != nullptr &&
        cti.m_jx_genapi_get_integer(sel_system_->handle, "InterfaceSelector", &interface_index) != GC_ERR_SUCCESS) {
        interface_index = 0;
    }
    draw_if(sel_system_, static_cast<int>(interface_index));
    // The index counts as a selection only when the system lists at least one interface.
    if (sel_system_->if_count > 0) {
        select_if_ = static_cast<int>(interface_index);
    }
    // Level, node and marked button start at the system and move together to the interface below,
    // so the red button, the panel and the reach of the start command agree.
    select_level_ = NODE_SYSTEM;
    void* node = sel_system_->handle;
    QWidget* marked = sel_system_->button;
    // The selector's value comes from the producer, so its range is checked before it indexes the
    // array.
    if (interface_index >= 0 && interface_index < kMaxInterfaces && sel_system_->interfaces[interface_index] != nullptr) {
        sel_if_ = sel_system_->interfaces[interface_index];
        int64_t device_index = 0;
        // The null test comes first, so the producer is not asked with a null handle.
        if (sel_if_->handle == nullptr ||
            cti.m_jx_genapi_get_integer(sel_if_->handle, "DeviceSelector", &device_index) != GC_ERR_SUCCESS) {
            device_index = 0;
        }
        draw_device(sel_if_, static_cast<int>(device_index));
        if (sel_if_->device_count > 0) {
            select_device_ = static_cast<int>(device_index);
        }
        select_level_ = NODE_INTERFACE;
        node = sel_if_->handle;
        marked = sel_if_->button;
        // The first remote device is shown in its column, but the level stays at the interface.
        // With interface 1 and device 0 found, the start command still covers all devices of
        // interface 1.
        if (device_index >= 0 && device_index < kMaxDevices && sel_if_->devices[device_index] != nullptr) {
            sel_device_ = sel_if_->devices[device_index];
            draw_rmt_device(sel_device_);
        }
    }
    if (select_level_ == NODE_SYSTEM) {
        select_device_ = -1;
    }
    // A node without a button is simply not marked.
    if (marked != nullptr) {
        marked->setStyleSheet(kTreeRed);
    }
    draw_xml(node, 0);
}

// Clears only the pointers into the consumer's tree. Call it before the records can be freed or
// right after the consumer is deleted; the indices and the level are not touched.
void CJXVantioViewerWidget::forget_selection_records() {
    sel_system_ = nullptr;
    sel_if_ = nullptr;
    sel_device_ = nullptr;
}

bool CJXVantioViewerWidget::event(QEvent* e) {
    if (e->type() == kWakeEvent) {
        // Cleared before editors_dirty_ is read. A status arriving after this line posts a new
        // wake; if the flag were cleared last, a status set in between would find it still true
        // and post none.
        wake_posted_.store(false);
    }
    // A link change's reconnect (its cameras were closed while the cell's write ran).
    link_.finish(api_, language_);
    // exchange reads and clears the flag in one step, so a status from another thread is not lost.
    // The test runs for any event, so an earlier event may do the work of a pending wake.
    if (editors_dirty_.exchange(0) != 0) {
        reset_all_editors();
    }
    // The wake event has no meaning for Qt's own handler and ends here.
    if (e->type() == kWakeEvent) {
        return true;
    }
    return QMainWindow::event(e);
}

// Since the default painting is replaced, the style has to be asked to draw the window's own
// background; this primitive makes the style sheet's colour and border appear.
void CJXVantioViewerWidget::paintEvent(QPaintEvent*) {
    QStyleOption option;
    option.initFrom(this);
    QPainter painter(this);
    style()->drawPrimitive(QStyle::PE_Widget, &option, &painter, this);
}

void CJXVantioViewerWidget::resizeEvent(QResizeEvent* e) {
    const int scale = CJXAppConfig::get_screen_scale();
    const bool changed = scale != scale_;
    // Stored before apply_scale, because that call resizes the window and leads back here; the
    // nested call must find the scale unchanged, or it would apply it again.
    scale_ = scale;
    QMainWindow::resizeEvent(e);
    if (scale == 100 || !changed) {
        // Applying the same scale again would only repeat the same geometry (and this resize event).
        return;
    }
    VTVW_LOG(s_log, VTVW_LOG_INF, "CJXVantioViewerWidget::resizeEvent", "resize(%d%%) main widget", scale);
    ui.apply_scale(this, scale);
}

void CJXVantioViewerWidget::closeEvent(QCloseEvent* e) {
    VTVW_LOG(s_log, VTVW_LOG_INF, "CJXVantioViewerWidget::closeEvent", "destory the widget");
    // The gallery is a window of its own: left open it would keep the program running without its main window.
    delete gallery_;
    gallery_ = nullptr;
    // The setting dialogs are windows without a parent too, and cleanup deletes them, so they do
    // not outlast the main window.
    cleanup();
    e->accept();
}

// Takes the language from the configuration and not from an argument, so callers must store a new
// choice first. It also passes the change on to the dialogs, the gallery and the consumer.
void CJXVantioViewerWidget::set_language() {
    language_ = CJXAppConfig::get_language();
    const int l = language_;
    ui.men_file->setTitle(window_text("men_file", l));
    ui.men_setting->setTitle(window_text("men_setting", l));
    ui.men_tool->setTitle(window_text("men_tool", l));
    ui.men_help->setTitle(window_text("men_help", l));
    ui.men_language->setTitle(window_text("men_language", l));
    ui.act_exit->setText(window_text("act_exit", l));
    ui.act_preview->setText(window_text("act_preview", l));
    ui.act_shot->setText(window_text("act_shot", l));
    ui.act_info->setText(window_text("act_info", l));
    ui.act_about->setText(window_text("act_about", l));
    ui.act_english->setText(window_text("act_english", l));
    ui.act_chinese->setText(window_text("act_chinese", l));
    ui.act_render->setText(window_text("act_render", l));
    ui.act_other->setText(window_text("act_other", l));
    ui.but_connect->setText(window_text("but_connect", l));
    ui.but_save->setText(window_text("but_save", l));
    ui.but_load->setText(window_text("but_load", l));
    ui.but_preview->setText(window_text("but_preview", l));
    ui.but_start_stream->setText(window_text("but_start_stream", l));
    ui.but_xml_refresh->setText(window_text("but_xml_refresh", l));
    ui.lab_systems->setText(window_text("lab_systems", l));
    ui.lab_interface->setText(window_text("lab_interface", l));
    ui.lab_device->setText(window_text("lab_device", l));
    ui.lab_rmt_device->setText(window_text("lab_rmt_device", l));
    ui.lab_date_stream->setText(window_text("lab_date_stream", l));
    // The dialogs and the gallery are created on demand and may still be null; one created later
    // is not reached by this call.
    if (shot_dialog_ != nullptr) {
        shot_dialog_->set_language();
    }
    if (render_dialog_ != nullptr) {
        render_dialog_->set_language();
    }
    if (other_dialog_ != nullptr) {
        other_dialog_->set_language();
    }
    if (gallery_ != nullptr) {
        gallery_->set_language();
    }
    if (api_ != nullptr) {
        // The consumer is given 0 or 1 only, as in its constructor call.
        api_->set_language(l != 0 ? 1 : 0);
    }
    // A change of language does not move the current item, so its handler is called directly to
    // run once more for the same item.
    if (xml_info_ != nullptr && current_item_ != nullptr) {
        current_table_item_changed(current_item_, nullptr);
    }
}

// Clicking the entry that is already ticked unticks it and arrives with checked false: nothing is
// stored, and the tick is put back below.
void CJXVantioViewerWidget::set_lang_english(bool checked) {
    if (checked) {
        VTVW_LOG(s_log, VTVW_LOG_INF, "CJXVantioViewerWidget::set_lang_english", "set english");
        CJXAppConfig::set_language(0);
    }
    // setChecked does not emit triggered, so neither language slot is called again from here.
    ui.act_english->setChecked(true);
    ui.act_chinese->setChecked(false);
    set_language();
}

// The counterpart of set_lang_english, storing 1.
void CJXVantioViewerWidget::set_lang_chinese(bool checked) {
    if (checked) {
        VTVW_LOG(s_log, VTVW_LOG_INF, "CJXVantioViewerWidget::set_lang_chinese", "set chinese");
        CJXAppConfig::set_language(1);
    }
    ui.act_chinese->setChecked(true);
    ui.act_english->setChecked(false);
    set_language();
}

void CJXVantioViewerWidget::help_about() {
    // The box is null once cleanup has run.
    if (about_ == nullptr) {
        VTVW_LOG(s_log, VTVW_LOG_ERR, "CJXVantioViewerWidget::help_about", "invalid param");
        return;
    }
    if (language_ == 0) {
        char text[256];
        std::snprintf(text, sizeof text, "   Version:        %s.%s\n   Build Time:     %s\n", kVersion, kBuildId,
                      kBuildDate);
        about_->setText(QString::fromUtf8(text));
        about_->setWindowTitle("about");
        about_->setStandardButtons(QMessageBox::Ok);
        // The button is created by setStandardButtons, so its label can only be set after that
        // call.
        about_->button(QMessageBox::Ok)->setText("OK");
    } else {
        // The arg call with three values replaces all markers in one pass.
        about_->setText(QString::fromUtf16(u"   版本号:        %1.%2\n   构建时间:      %3\n")
                            .arg(kVersion, kBuildId, kBuildDate));
        about_->setWindowTitle(QString::fromUtf16(u"关于"));
        about_->setStandardButtons(QMessageBox::Ok);
        about_->button(QMessageBox::Ok)->setText(QString::fromUtf16(u"确定"));
    }
    // Not modal: show returns at once and the main window stays usable. The same box is filled
    // again at the next call.
    about_->setModal(false);
    about_->show();
}

void CJXVantioViewerWidget::slot_preview_clicked() {
    // At most one gallery exists: each call replaces the previous one, and deleting null on the
    // first call does nothing.
    delete gallery_;
    gallery_ = new CJXPreviewWidget(nullptr);
    gallery_->setWindowTitle(window_text("title_preview", language_));
    // Set before show, because changing the window flags hides a widget that is already visible.
    gallery_->setWindowFlags((gallery_->windowFlags() | Qt::Dialog) & ~Qt::WindowContextHelpButtonHint);
    if (app_icons[ICON_PREVIEW_WINDOW] != nullptr) {
        gallery_->setWindowIcon(*app_icons[ICON_PREVIEW_WINDOW]);
    }
    gallery_->show();
}

void CJXVantioViewerWidget::setting_shot() {
    // Created at first use and kept, so later calls show the same dialog again. It has no parent;
    // cleanup deletes it. The render and other settings work the same way.
    if (shot_dialog_ == nullptr) {
        shot_dialog_ = new CJXShotConfigWidget(nullptr);
    }
    shot_dialog_->show();
}

void CJXVantioViewerWidget::setting_render() {
    if (render_dialog_ == nullptr) {
        render_dialog_ = new render_config_widget(nullptr);
    }
    render_dialog_->show();
}

void CJXVantioViewerWidget::setting_other() {
    if (other_dialog_ == nullptr) {
        other_dialog_ = new OtherConfigWidget(nullptr);
    }
    other_dialog_->show();
}

// The device-status program lies outside the suite: it is started detached by its bare name, found on the
// program search path, and goes on when the viewer ends.  A program that cannot be started is logged; the
// user is not told (the action is invisible anyway).
void CJXVantioViewerWidget::tool_info() {
    if (!QProcess::startDetached(QString::fromLatin1(kDeviceStatusProgram), {})) {
        VTVW_LOG(s_log, VTVW_LOG_WRN, "CJXVantioViewerWidget::tool_info", "start %s fail", kDeviceStatusProgram);
        return;
    }
    VTVW_LOG(s_log, VTVW_LOG_INF, "CJXVantioViewerWidget::tool_info", "started %s", kDeviceStatusProgram);
}

void CJXVantioViewerWidget::file_exit() {
    VTVW_LOG(s_log, VTVW_LOG_INF, "CJXVantioViewerWidget::file_exit", "exit");
    // The consumer is deleted before the event loop is asked to end. The gallery is left to the
    // destructor.
    cleanup();
    exit_(0);
}

void CJXVantioViewerWidget::slot_but_connect_clicked() { connect_process(1); }

// Starts one stream through its menu. A null record or one without a button is ignored, which lets
// callers pass empty array slots.
void CJXVantioViewerWidget::start_stream_record(ds_info_t* stream) {
    if (stream == nullptr || stream->button == nullptr) {
        return;
    }
    if (stream->menu == nullptr) {
        // The menu is made at the first start and kept in the record, where link_change looks up
        // whether the stream runs. The cast requires that the record's button really is a
        // QPushButton.
        stream->menu = new CJXButMenu(static_cast<QPushButton*>(stream->button), stream, ui.scrwc_ds);
    }
    stream->menu->start();
}

void CJXVantioViewerWidget::slot_start_stream_clicked() {
    const QString title = window_text("but_start_stream", language_);
    // Two cases get their own message: no consumer yet, meaning nothing was connected, and a
    // consumer that has no system.
    if (api_ == nullptr) {
        info_box_(this, title, window_text("error_connect_device", language_));
        return;
    }
    system_info_t* system = api_->system();
    if (system == nullptr) {
        info_box_(this, title, window_text("error_no_interfae", language_));
        return;
    }
    // The records below are read afresh from the consumer, so nothing stale of the selection is used.
    auto start_device = [this](device_info_t* device) {
        if (device == nullptr) {
            return;
        }
        // Walks the whole fixed array; empty slots are null and are skipped by
        // start_stream_record.
        for (ds_info_t* stream : device->rmt.streams) {
            start_stream_record(stream);
        }
    };
    auto start_interface = [&](if_info_t* interface) {
        if (interface == nullptr) {
            return;
        }
        for (device_info_t* device : interface->devices) {
            start_device(device);
        }
    };
    // Rejects -1, the mark for no selection, and indices beyond the fixed arrays.
    auto valid = [](int index, int limit) { return index >= 0 && index < limit; };
    // The selected level sets the reach: a system starts the streams of all its interfaces, an
    // interface those of its devices, a device its own, and a stream just itself.
    switch (select_level_) {
        case NODE_SYSTEM:
            for (if_info_t* interface : system->interfaces) {
                start_interface(interface);
            }
            break;
        case NODE_INTERFACE:
            if (valid(select_if_, kMaxInterfaces)) {
                start_interface(system->interfaces[select_if_]);
            }
            break;
        case NODE_DEVICE:
        // The streams hang under a device's remote part, so both levels start the same set.
        case NODE_RMT_DEVICE:
            if (valid(select_if_, kMaxInterfaces) && valid(select_device_, kMaxDevices)) {
                start_device(api_->device_record(select_if_, select_device_));
            }
            break;
        case NODE_STREAM:
            // A stream is addressed by three indices, and each must be in range before the record
            // is asked for.
            if (valid(select_if_, kMaxInterfaces) && valid(select_device_, kMaxDevices) &&
                valid(select_ds_, kMaxStreams)) {
                start_stream_record(api_->stream_record(select_if_, select_device_, select_ds_));
            }
            break;
        default:
            break;
    }
}

void CJXVantioViewerWidget::slot_xml_refresh_clicked() {
    // Needs a selected remote device. Right after a connect the level is system or interface, so
    // the message box appears instead.
    if (select_level_ == NODE_RMT_DEVICE && sel_device_ != nullptr) {
        // The old panel is released before the new one is drawn into the same area.
        free_xml();
        draw_xml(sel_device_->rmt.port, 0);
        return;
    }
    info_box_(this, window_text("but_xml_refresh", language_), window_text("error_select_remote_device", language_));
}

// Can run on a capture thread, so it leaves the widgets alone: it reads the shown port, sets flags
// and posts an event.
void CJXVantioViewerWidget::capture_status(PORT_HANDLE remote_port, int status) {
    if (status != CAPTURE_STATUS_STARTED && status != CAPTURE_STATUS_STOPPED) {
        VTVW_LOG(s_log, VTVW_LOG_ERR, "CJXVantioViewerWidget::capture_status", "status is not start\n");
        return;
    }
    // Loaded once, so both tests below see the same value even if the panel changes meanwhile. A
    // status for a port that is not shown needs no refresh.
    void* shown = panel_port_.load();
    if (shown == nullptr || shown != remote_port) {
        return;
    }
    // Set before the wake is posted; in the other order the event could be handled while the flag
    // is still 0.
    editors_dirty_.store(1);
    // Wake the main thread (postEvent may be called from any thread); one pending wake is enough.
    if (!wake_posted_.exchange(true)) {
        // The event queue takes ownership of the event. Ten statuses before the loop runs lead to
        // one posted event, because exchange returns true from the second on.
        QCoreApplication::postEvent(this, new QEvent(kWakeEvent));
    }
}

// Releases what the window owns apart from the gallery and the form. Each pointer is set to null
// after its delete, so closeEvent, file_exit and the destructor can all call it in turn.
void CJXVantioViewerWidget::cleanup() {
    // The panel goes first, while its layout and the consumer still exist.
    free_xml();
    delete xml_layout_;
    xml_layout_ = nullptr;
    delete api_;
    api_ = nullptr;
    // The selection pointers refer to records of the consumer just deleted.
    forget_selection_records();
    delete button_mapper_;
    button_mapper_ = nullptr;
    delete shot_dialog_;
    shot_dialog_ = nullptr;
    delete render_dialog_;
    render_dialog_ = nullptr;
    delete other_dialog_;
    other_dialog_ = nullptr;
    // Deleting a child takes it off its parent's list, so the window's destructor does not delete
    // the box again.
    delete about_;
    about_ = nullptr;
}
