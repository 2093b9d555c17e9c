// The context menu of a tree button.  A data-stream button's menu starts the capture, opens a stream window
// showing it, stops both again and chooses the number of buffers; a remote-device button's menu saves the
// camera's description file into the snapshot folder.  Main thread only.
//
// Order rule: the stream window (its display and snapshot threads) always stops before the capture, so no
// thread of the window holds a frame record when the capture thread ends.
//
// Lifetime: the main window creates the menus when it draws a device and disposes of them when the tree
// closes their node.  dispose() stops everything at once; the object itself is deleted at once, or by the
// event loop when it is in the middle of its own slot (a selection started from its pop-up refreshed the
// tree and closed its node).
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <QMenu>
#include <QMessageBox>
#include <QPoint>
#include <QPointer>

#include "vantio_api.h"

class QAction;
class QPushButton;

// What a stream menu needs of its stream window (the stream window by default; tests put a stub in).
class CJXStreamView {
public:
    virtual ~CJXStreamView() = default;
    // Starts showing the running capture; false when the display cannot start.
    virtual bool start_display(capture_ctx_t* capture, bool allow_opengl) = 0;
    // Stops the display threads and gives every held frame back; the window stays open.
    virtual void stop_display() = 0;
    virtual void show() = 0;
    // Called once when the user closes the window; the view is deleted after the call returns.
    virtual void on_closed(std::function<void()> closed) = 0;
};
using stream_view_factory = std::function<CJXStreamView*(const QString& title)>;

class CJXButMenu : public QMenu {
    Q_OBJECT
public:
    static constexpr int kFrameChoices[5] = {2, 4, 8, 16, 32};

    CJXButMenu(QPushButton* button, ds_info_t* stream, QWidget* column);
    CJXButMenu(QPushButton* button, rmt_device_info_t* rmt, QWidget* column);
    ~CJXButMenu() override;

    void restart_stop();
    void restart_start();
    void show_error(const QString& text);
    // Stops the window and the capture and detaches from the tree; deletes the menu now or, while one of its
    // slots runs, through the event loop.
    void dispose();

    bool started() const { return started_; }
    bool displaying() const { return displaying_; }
    bool has_window() const { return view_ != nullptr; }
    int frame_count() const { return frame_count_; }
    QAction* start_action() const { return start_action_; }
    QAction* stop_action() const { return stop_action_; }
    QAction* save_xml_action() const { return save_xml_action_; }
    QAction* frame_action(int n) const { return frame_actions_[n]; }
    QMessageBox* message_box() const { return message_box_; }

    // Test seams: the stream window's maker, and whether pop-ups are shown (offscreen tests record them).
    static void set_view_factory(stream_view_factory factory);
    static void set_popup_enabled(bool enabled);

public slots:
    void start();
    void stop();
    void save_xml();
    void show_menu(QPoint point);
    void set_frame(QAction* p_frame);

private:
    void init_common(QPushButton* button, QWidget* column);
    void stop_from_window_close();
    // Deletes the stream window, then stops the capture this menu started.
    void close_view_and_capture();
    void popup_at(const QPoint& where);
    // Counts the menu's own slots on the stack, so that dispose() knows whether it may delete at once.
    struct busy_scope {
        explicit busy_scope(CJXButMenu* menu) : menu_(menu) { ++menu_->busy_; }
        ~busy_scope() { --menu_->busy_; }
        CJXButMenu* menu_;
    };

    QWidget* column_ = nullptr;
    QAction* start_action_ = nullptr;
    QAction* stop_action_ = nullptr;
    QAction* save_xml_action_ = nullptr;
    ds_info_t* stream_ = nullptr;
    CJXStreamView* view_ = nullptr;
    rmt_device_info_t* rmt_ = nullptr;
    bool started_ = false;
    bool displaying_ = false;
    QPointer<QPushButton> button_;
    QPointer<QMessageBox> message_box_;  // child of the button, which may go first
    QAction* frame_actions_[5] = {};
    QMenu* frame_menu_ = nullptr;
    int frame_count_ = 8;
    QPoint popup_position_;
    int busy_ = 0;
    bool disposed_ = false;
};

// Saves the file the remote port's first URL names ("local:<file>;<hex address>;<hex length>") into the
// folder (UTF-8, ending with "/").  False when nothing was written.
bool save_xml_file(PORT_HANDLE port, const std::string& folder);
// The pieces between separators, the piece after the last one included; an empty text gives none.
std::vector<std::string> split_string(const std::string& text, char separator);
