/*
 * Implements the context menu of a tree button, in one form for a stream and another for a remote
 * device, and saves the device's XML description. For a stream, start runs the capture first and
 * then opens a window to display it; stopping, closing the window and disposing of the menu end
 * the display before the capture. started_, displaying_ and view_ record how far this has gone and
 * decide which calls act. restart_stop followed by restart_start renews capture and display in the
 * same window. For a device, save_xml prepares a folder and save_xml_file reads the description
 * through the producer's port functions.
 */
#include "but_menu.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <QAction>
#include <QCoreApplication>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>

#include <cxp_os/debug_output.h>
#include <vantio_stream/render_widget.h>
#include <vantio_stream/snapshot_writer.h>

#include "app_config.h"
#include "cti_functions.h"
#include "main_widget.h"
#include "text_table.h"
#include "vtvw_log.h"

namespace {

cti_function_table_t& cti = cti_function_table;
const uint32_t s_log = log_register_module("vtvw_gui");

// A description file larger than this is not read from the camera (the port read is one allocation).
constexpr uint64_t kMaxXmlFileBytes = 64ull << 20;

// The language is asked for on each call, so texts fetched after a change of language come in the
// new one.
QString text_of(const char* key) {
    return QString::fromUtf16(lookup_text(key, CJXAppConfig::get_language()));
}

// The stream window as the menu's view.
class render_view final : public CJXStreamView {
public:
    // Opens beside the main window of the tree column `column` (none: where the platform puts it), keeping clear
    // of the main window's menus, buttons and tree (down to the column's bottom).
    render_view(const QString& title, QWidget* column) : window_(new CJXRenderWidget(title, nullptr)), column_(column) {}
    ~render_view() override { delete window_; }
    bool start_display(capture_ctx_t* capture, bool allow_opengl) override {
        return window_->start_display(capture, allow_opengl);
    }
    void stop_display() override { window_->stop_display(); }
    void show() override {
        // The column is the scroll area's content: its viewport ends where the tree does.
        QWidget* column = column_.data();
        // Falls back to the column itself when it has no parent; a column that was never given or
        // has been deleted leads to the plain show below.
        QWidget* area = column != nullptr && column->parentWidget() != nullptr ? column->parentWidget() : column;
        if (area == nullptr) {
            window_->show();
            return;
        }
        window_->show_beside(area, area->mapToGlobal(QPoint(0, area->height())).y());
    }
    void on_closed(std::function<void()> closed) override {
        // The window is also the context object, so the connection ends with it and closed is not
        // called for a deleted window.
        QObject::connect(window_, &CJXRenderWidget::sig_closed, window_, std::move(closed));
    }

private:
    CJXRenderWidget* window_;
    QPointer<QWidget> column_;
};

stream_view_factory s_view_factory;
bool s_popup_enabled = true;

void debug_line(const char* format, const void* a, const void* b = nullptr, const void* c = nullptr,
                const void* d = nullptr) {
    char line[256];
    std::snprintf(line, sizeof line, format, a, b, c, d);
    cxp::os::debug_output(line);
}

}  // namespace

void CJXButMenu::set_view_factory(stream_view_factory factory) { s_view_factory = std::move(factory); }
void CJXButMenu::set_popup_enabled(bool enabled) { s_popup_enabled = enabled; }

void CJXButMenu::init_common(QPushButton* button, QWidget* column) {
    button_ = button;
    column_ = column;
    if (button != nullptr) {
        // With this policy a right click emits customContextMenuRequested, and show_menu receives
        // the point in the button's coordinates. Without a button nothing triggers the menu.
        button->setContextMenuPolicy(Qt::CustomContextMenu);
        connect(button, &QWidget::customContextMenuRequested, this, &CJXButMenu::show_menu);
    }
}

CJXButMenu::CJXButMenu(QPushButton* button, ds_info_t* stream, QWidget* column) : QMenu(nullptr), stream_(stream) {
    // Must agree with the entry checked below, since start uses this number and not the check
    // marks.
    frame_count_ = 8;
    start_action_ = new QAction("start", this);
    stop_action_ = new QAction("stop", this);
    addAction(start_action_);
    addAction(stop_action_);
    connect(start_action_, &QAction::triggered, this, &CJXButMenu::start);
    connect(stop_action_, &QAction::triggered, this, &CJXButMenu::stop);
    init_common(button, column);
    frame_menu_ = new QMenu("frames", this);
    for (int n = 0; n < 5; ++n) {
        frame_actions_[n] = new QAction(QString::number(kFrameChoices[n]), frame_menu_);
        frame_actions_[n]->setCheckable(true);
        frame_actions_[n]->setChecked(kFrameChoices[n] == 8);
        frame_menu_->addAction(frame_actions_[n]);
    }
    connect(frame_menu_, &QMenu::triggered, this, &CJXButMenu::set_frame);
    addMenu(frame_menu_);
    debug_line("New ds menu %p m_start_action = %p, m_stop_action = %p, m_save_xml_action = %p\n", this,
               start_action_, stop_action_, save_xml_action_);
}

CJXButMenu::CJXButMenu(QPushButton* button, rmt_device_info_t* rmt, QWidget* column) : QMenu(nullptr), rmt_(rmt) {
    frame_count_ = 32;
    save_xml_action_ = new QAction("save xml", this);
    addAction(save_xml_action_);
    connect(save_xml_action_, &QAction::triggered, this, &CJXButMenu::save_xml);
    init_common(button, column);
    debug_line("New rmt_device menu %p m_start_action = %p, m_stop_action = %p, m_save_xml_action = %p\n", this,
               start_action_, stop_action_, save_xml_action_);
}

CJXButMenu::~CJXButMenu() {
    // After dispose there is no view and no stream left here, so the freed records are not
    // touched.
    close_view_and_capture();
    // The box is a child of the button, not of this menu, and would otherwise outlive it.
    delete message_box_;
    message_box_ = nullptr;
    debug_line("delete menu %p\n", this);
}

// Ends the menu's use of the stream and device records. The flag is set before the rest so that a
// second call, even one made while the window is being closed, returns at once. The caller must
// not use the menu afterwards, as it may already be deleted.
void CJXButMenu::dispose() {
    if (disposed_) {
        return;
    }
    disposed_ = true;
    // Has to run while stream_ is still set, or the capture would not be stopped.
    close_view_and_capture();
    // The records are freed by the consumer right after this call.
    stream_ = nullptr;
    rmt_ = nullptr;
    if (button_ != nullptr) {
        QObject::disconnect(button_, nullptr, this, nullptr);
    }
    // A non-zero busy_ leaves the deletion to the event loop, because deleting now would take the
    // object away from a member function that is still running.
    if (busy_ > 0) {
        deleteLater();
    } else {
        delete this;
    }
}

// The box is a child of the button (a dialog window that stays with the main window) and opens centred over
// the button, so the error shows where the user asked for the stream.
void CJXButMenu::show_error(const QString& text) {
    if (message_box_ == nullptr) {
        message_box_ = new QMessageBox(button_);
    }
    message_box_->setText(text);
    message_box_->setWindowTitle(text_of("CJXButMenum_p_error_messagetitle"));
    // Not modal: show returns at once, and the caller goes on with its clean-up while the box is
    // open.
    message_box_->setModal(false);
    if (button_ != nullptr) {
        // The size must fit the new text before it is used for centring. A 100 by 30 button at
        // (500, 300) has its centre at (549, 314), and a 300 by 120 box then moves to (400, 255).
        message_box_->adjustSize();
        const QPoint centre = button_->mapToGlobal(button_->rect().center());
        message_box_->move(centre - message_box_->rect().center());
    }
    message_box_->show();
}

void CJXButMenu::start() {
    busy_scope busy(this);
    if (stream_ == nullptr) {
        return;
    }
    // An open window blocks a new start too. That is the state when restart_start could not start
    // the capture; stop clears it.
    if (started_ || view_ != nullptr) {
        VTVW_LOG(s_log, VTVW_LOG_INF, "CJXButMenu::start", "have started");
        return;
    }
    capture_ctx_t* capture = &stream_->capture;
    const int result = start_capture(capture, frame_count_);
    if (result < 0) {
        VTVW_LOG(s_log, VTVW_LOG_ERR, "CJXButMenu::start", "start fail ret %d", result);
        show_error(text_of(result == -4 ? "CJXButMenum_p_error_messagemem" : "CJXButMenum_p_error_messageother"));
        return;
    }
    started_ = true;
    char serial[256] = {};
    char device_id[64] = {};
    const bool found = capture->owner != nullptr &&
                       capture->owner->get_vantio_path(stream_->handle, serial, device_id, nullptr);
    serial[sizeof serial - 1] = '\0';
    device_id[sizeof device_id - 1] = '\0';
    std::string title;
    if (found) {
        title = serial;
        if (title.size() < 64) {
            title += "_";
        }
    }
    // Serial A123, id dev0 and a button labelled S0 give "A123_dev0_S0"; when the lookup fails,
    // the serial part is left out.
    title += device_id;
    title += "_";
    if (button_ != nullptr) {
        title += button_->text().toUtf8().toStdString();
    }
    if (title.size() > 255) {
        title.resize(255);
    }
    const QString window_title = QString::fromUtf8(title.c_str());
    view_ = s_view_factory ? s_view_factory(window_title) : new (std::nothrow) render_view(window_title, column_);
    if (view_ == nullptr) {
        VTVW_LOG(s_log, VTVW_LOG_ERR, "CJXButMenu::start", "new CJXRenderWidget fail");
        show_error(text_of("CJXButMenum_p_error_messageother"));
        stop_capture(capture);
        started_ = false;
        return;
    }
    // Registered before the window is shown, so that a close by the user always reaches the menu
    // and ends the capture.
    view_->on_closed([this] { stop_from_window_close(); });
    if (view_->start_display(capture, true)) {
        VTVW_LOG(s_log, VTVW_LOG_INF, "CJXButMenu::start", "open windows %s", title.c_str());
        displaying_ = true;
        view_->show();
        return;
    }
    show_error(text_of("CJXButMenum_p_error_messageother"));
    // The window goes before the capture.
    delete view_;
    view_ = nullptr;
    stop_capture(capture);
    started_ = false;
}

// The window goes before the capture.
void CJXButMenu::close_view_and_capture() {
    // Each part is guarded by its own state, so a call when nothing runs, or a second call,
    // changes nothing. The view holds a display started on this capture and therefore goes first.
    if (view_ != nullptr) {
        delete view_;
        view_ = nullptr;
        displaying_ = false;
    }
    if (started_ && stream_ != nullptr) {
        stop_capture(&stream_->capture);
    }
    started_ = false;
}

void CJXButMenu::stop() {
    busy_scope busy(this);
    close_view_and_capture();
    VTVW_LOG(s_log, VTVW_LOG_INF, "CJXButMenu::stop", "close windows");
}

// The window reports its own closing from inside its close handling: its display stops now (before the
// capture), and the window object is deleted once that handling has returned.
void CJXButMenu::stop_from_window_close() {
    busy_scope busy(this);
    CJXStreamView* view = view_;
    // Cleared first, so that stop or dispose cannot delete the view while its window is still
    // handling the close.
    view_ = nullptr;
    if (view != nullptr) {
        view->stop_display();
        displaying_ = false;
    }
    if (started_ && stream_ != nullptr) {
        stop_capture(&stream_->capture);
    }
    VTVW_LOG(s_log, VTVW_LOG_INF, "CJXButMenu::stop", "close windows");
    started_ = false;
    if (view != nullptr) {
        // Queued on the application object and not on this menu, which may be gone when the event
        // loop gets there; for the same reason the lambda holds only the view.
        QMetaObject::invokeMethod(
            QCoreApplication::instance(), [view] { delete view; }, Qt::QueuedConnection);
    }
}

void CJXButMenu::restart_stop() {
    // Acts only on a stream that is both captured and displayed. The window is kept: view_ set
    // with both flags false is the state restart_start looks for.
    if (!started_ || !displaying_ || view_ == nullptr || stream_ == nullptr) {
        return;
    }
    VTVW_LOG(s_log, VTVW_LOG_INF, "CJXButMenu::restart_stop", "restart stop prev");
    view_->stop_display();
    displaying_ = false;
    stop_capture(&stream_->capture);
    started_ = false;
}

void CJXButMenu::restart_start() {
    if (started_ || view_ == nullptr || displaying_ || stream_ == nullptr) {
        return;
    }
    const int result = start_capture(&stream_->capture, frame_count_);
    if (result < 0) {
        VTVW_LOG(s_log, VTVW_LOG_ERR, "CJXButMenu::restart_start", "restart fail ret %d", result);
        show_error(text_of(result == -4 ? "CJXButMenum_p_error_messagemem" : "CJXButMenum_p_error_messageother"));
        return;
    }
    started_ = true;
    if (view_->start_display(&stream_->capture, true)) {
        VTVW_LOG(s_log, VTVW_LOG_INF, "CJXButMenu::restart_start", "restart");
        displaying_ = true;
    } else {
        show_error(text_of("CJXButMenum_p_error_messageother"));
    }
}

void CJXButMenu::popup_at(const QPoint& where) {
    if (s_popup_enabled) {
        popup(where);
    }
}

void CJXButMenu::show_menu(QPoint point) {
    busy_scope busy(this);
    VTVW_LOG(s_log, VTVW_LOG_INF, "CJXButMenu::show_menu", "show_menu %p\n", static_cast<void*>(this));
    if (actions().isEmpty() || disposed_) {
        return;
    }
    // Texts are set at each opening, so a change of language shows the next time the menu opens.
    if (start_action_ != nullptr) {
        start_action_->setText(text_of("CJXButMenum_start_action"));
    }
    if (stop_action_ != nullptr) {
        stop_action_->setText(text_of("CJXButMenum_stop_action"));
    }
    if (save_xml_action_ != nullptr) {
        save_xml_action_->setText(text_of("CJXButMenum_save_xml_action"));
    }
    if (frame_menu_ != nullptr) {
        frame_menu_->setTitle(text_of("CJXButMenum_p_frame_menu"));
    }
    if (stream_ != nullptr) {
        CJXVantioAPI* owner = stream_->capture.owner;
        auto* window = owner != nullptr ? static_cast<CJXVantioViewerWidget*>(owner->get_user_data()) : nullptr;
        if (window != nullptr) {
            const capture_ctx_t& c = stream_->capture;
            window->slot_but_device(encode_button_id(NODE_STREAM, window->get_select_system(), c.if_index,
                                                     c.device_index, c.stream_index));
            // The selection may have refreshed the tree and closed this node: this menu is then disposed of and
            // its records are gone.
            if (disposed_ || window->get_tree_refreshed()) {
                return;
            }
        }
    }
    // The point is in the button's coordinates.
    QWidget* origin = button_ != nullptr ? static_cast<QWidget*>(button_.data()) : column_;
    // Kept in a member so that set_frame can open the menu again at the same place.
    popup_position_ = origin != nullptr ? origin->mapToGlobal(point) : point;
    popup_at(popup_position_);
}

void CJXButMenu::set_frame(QAction* p_frame) {
    busy_scope busy(this);
    // Keeps the entries exclusive by hand. The chosen one is set again because a click on an entry
    // that was already checked has just switched it off.
    for (QAction* action : frame_actions_) {
        if (action == nullptr) {
            continue;
        }
        if (action == p_frame) {
            action->setChecked(true);
            // Read back from the entry's text, so these texts must stay plain numbers. A running
            // capture is not touched; the new count is passed at the next start_capture.
            frame_count_ = action->text().toInt();
            VTVW_LOG(s_log, VTVW_LOG_INF, "CJXButMenu::set_frame", "max buffer frames set to %d\n", frame_count_);
        } else {
            action->setChecked(false);
        }
    }
    // The choice closes the menu, so it is opened again where it was, with the new mark visible.
    popup_at(popup_position_);
}

void CJXButMenu::save_xml() {
    busy_scope busy(this);
    if (rmt_ == nullptr) {
        return;
    }
    shot_config_t shot{};
    CJXAppConfig::get_shot_config(&shot);
    char serial[256] = {};
    char device_id[64] = {};
    // The lookup needs an owner, which is reached here through a stream record; the first stream
    // that has one serves. Without one both texts stay empty and the name is just "_".
    for (ds_info_t* stream : rmt_->streams) {
        if (stream != nullptr && stream->capture.owner != nullptr) {
            stream->capture.owner->get_vantio_path(rmt_->port, serial, device_id, nullptr);
            break;
        }
    }
    serial[sizeof serial - 1] = '\0';
    device_id[sizeof device_id - 1] = '\0';
    // Serial number and device id come from the producer: the folder name is made safe by shot_folder.
    const std::string name = std::string(serial) + "_" + device_id;
    if (!vtvw_stream::make_shot_dir(shot.save_path, name)) {
        VTVW_LOG(s_log, VTVW_LOG_ERR, "CJXButMenu::save_xml", "create folder fail");
        return;
    }
    save_xml_file(rmt_->port, vtvw_stream::shot_folder(shot.save_path, name) + "/");
}

std::vector<std::string> split_string(const std::string& text, char separator) {
    std::vector<std::string> pieces;
    // An empty text gives no pieces, but empty pieces inside a text are kept: "a;;b" gives "a", ""
    // and "b", and "a;" gives "a" and "".
    if (text.empty()) {
        return pieces;
    }
    size_t begin = 0;
    for (;;) {
        const size_t end = text.find(separator, begin);
        if (end == std::string::npos) {
            pieces.push_back(text.substr(begin));
            return pieces;
        }
        pieces.push_back(text.substr(begin, end - begin));
        begin = end + 1;
    }
}

namespace {

bool parse_hex(const std::string& text, uint64_t* value) {
    // Sixteen hexadecimal digits fill 64 bits exactly, so longer text is refused instead of
    // overflowing. The last test wants the number to reach the end: "1F40" gives 8000, "1F4G"
    // fails.
    if (text.empty() || text.size() > 16) {
        return false;
    }
    char* end = nullptr;
    *value = std::strtoull(text.c_str(), &end, 16);
    return end != nullptr && *end == '\0';
}

}  // namespace

// Works on a URL such as "Local:name.xml;1F40;2C00": the file name follows the colon, then come
// address 8000 and length 11264 in hexadecimal. The result is true only when the bytes read have
// been written and the file closed; a failure during the write can leave a partial file in the
// folder.
bool save_xml_file(PORT_HANDLE port, const std::string& folder) {
    std::vector<char> url(1024, '\0');
    size_t size = url.size();
    INFO_DATATYPE type = 0;
    const int32_t result = cti.m_GCGetPortURLInfo != nullptr
                               ? cti.m_GCGetPortURLInfo(port, 0, URL_INFO_URL, &type, url.data(), &size)
                               : GC_ERR_NOT_INITIALIZED;
    if (result != GC_ERR_SUCCESS) {
        VTVW_LOG(s_log, VTVW_LOG_ERR, "save_xml_file", "GetPortURLInfo error, ret%d", result);
        return false;
    }
    url.back() = '\0';
    VTVW_LOG(s_log, VTVW_LOG_ERR, "save_xml_file", "url=%s\n", url.data());
    const std::vector<std::string> pieces = split_string(url.data(), ';');
    if (pieces.size() < 3) {
        VTVW_LOG(s_log, VTVW_LOG_ERR, "save_xml_file", "url not local");
        return false;
    }
    const std::vector<std::string> location = split_string(pieces[0], ':');
    // The file name comes from the camera: it names a file in the folder and nothing else.
    const std::string file = location.size() >= 2 ? location[1] : std::string();
    if (file.empty() || file == "." || file == ".." || file.find('/') != std::string::npos ||
        file.find('\\') != std::string::npos) {
        VTVW_LOG(s_log, VTVW_LOG_ERR, "save_xml_file", "bad file name in url");
        return false;
    }
    uint64_t address = 0;
    uint64_t length = 0;
    // The length is checked before it becomes the size of the allocation below.
    if (!parse_hex(pieces[1], &address) || !parse_hex(pieces[2], &length) || length == 0 ||
        length > kMaxXmlFileBytes) {
        VTVW_LOG(s_log, VTVW_LOG_ERR, "save_xml_file", "bad address or length in url");
        return false;
    }
    std::vector<uint8_t> bytes(length);
    // Goes in as the buffer's size and comes back as the number of bytes read, which is the amount
    // written to the file.
    size_t read = length;
    if (cti.m_GCReadPort == nullptr || cti.m_GCReadPort(port, address, bytes.data(), &read) != GC_ERR_SUCCESS) {
        VTVW_LOG(s_log, VTVW_LOG_ERR, "save_xml_file", "read port fail");
        return false;
    }
    const std::string path = folder + file;
    FILE* out = std::fopen(path.c_str(), "wb");
    if (out == nullptr) {
        VTVW_LOG(s_log, VTVW_LOG_ERR, "save_xml_file", "open %s fail", path.c_str());
        return false;
    }
    const bool written = std::fwrite(bytes.data(), 1, read, out) == read;
    // fclose writes out what is still buffered and can fail too, for instance on a full disk, so
    // its result counts.
    const bool closed = std::fclose(out) == 0;
    return written && closed;
}
