// The stream window: one top-level window per started data stream. It shows the newest frame of the stream's
// capture through one of two renderers (OpenGL or software, switched when the zoom makes the picture too large
// for OpenGL), limits the render rate, zooms and pans, reads out the pixel under the cursor and saves snapshots.
//
// Threads:
//   - GUI thread: construction, every slot, set_view, the events, the readout (a 40 ms timer), the renderers'
//     painting, and the release of frames that have been painted over.
//   - display thread (play_thread): polls the capture's ready list for the newest frame, paces by the render-rate
//     limit, hands the frame to the renderer and posts the status line to the GUI thread. It touches no widget.
//   - shot thread (shot_thread): serves single, file and continuous snapshots; touches no widget and never reads
//     the configuration record (the slots copy the settings for it).
//
// Frames: a frame handed to a renderer stays held (get_frame without set_frame_used) until a newer frame has
// been handed over and the GUI thread has run past every paint that could still read it; only then is it
// given back. So the capture never re-queues a buffer a paint or the readout is reading.
//
// Locks (order: shot lock -> the capture's stream lock; renderer lock and held lock are leaves):
//   - renderer_lock_: the renderer pointers and kind, and every call into a renderer from another thread;
//   - shot_lock_: the snapshot requests and the continuous-run state;
//   - held_lock_: the list of frames handed to a renderer and not yet given back.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <QPoint>
#include <QRect>
#include <QSize>
#include <QString>
#include <QWidget>

#include <vantio_common/cap_critical.h>

#include "app_config.h"
#include "vantio_api.h"
#include "vantio_stream/snapshot_writer.h"
#include "vantio_stream/stream_math.h"

class CJXGdiRender;
class CJXVideoDisplayer;
class QAction;
class QCheckBox;
class QComboBox;
class QGridLayout;
class QLabel;
class QMenu;
class QPushButton;
class QScrollArea;
class QTimer;

// Where a stream window opens (its outer rectangle, window-manager frame included) on a screen's free area:
// beside `anchor` (the main window's outer rectangle), right of it, below it, left of it or above it, on the
// first side with room for `size`; where no side has that room, on the side with room for the largest window of
// at least `minimum` (shrunk to that room). Where no side has room even for `minimum`, it takes the screen's
// bottom right corner at `size` (bounded by the screen), shortened where the minimum allows to stay below
// `keep_clear` (the main window's menus, buttons and tree).
QRect stream_window_place(const QRect& screen, const QRect& anchor, const QRect& keep_clear, QSize size,
                          QSize minimum);

// The remote device's region of interest and sensor size.
struct remote_geometry {
    int64_t width = 0, height = 0;
    int64_t max_width = 0, max_height = 0;
    int64_t offset_x = 0, offset_y = 0;
};
// Reads the geometry of the capture's camera; false when a value cannot be read.
using remote_geometry_fn = std::function<bool(capture_ctx_t* capture, remote_geometry& out)>;
// The default: the capture owner's get_rmt_device_res / _max_res / _offset.
bool read_remote_geometry(capture_ctx_t* capture, remote_geometry& out);

class CJXRenderWidget : public QWidget {
    Q_OBJECT
public:
    explicit CJXRenderWidget(const QString& title, QWidget* parent = nullptr);
    ~CJXRenderWidget() override;

    // Starts showing a running capture: false when the remote sizes cannot be read, the capture reports no
    // payload size within about two seconds, or the display thread cannot be created (no thread is left then).
    bool start_display(capture_ctx_t* capture, bool allow_opengl);
    // Joins both threads, gives every held frame back, deletes the renderer. Safe to call twice.
    void stop_display();
    // Shows the window beside `anchor`'s window (stream_window_place), below `keep_clear_bottom` (a global y)
    // where it must overlap it, and not exactly over another stream window. Plain show() without an anchor.
    void show_beside(QWidget* anchor, int keep_clear_bottom);

    // Test and tool seams.
    void set_remote_geometry_source(remote_geometry_fn source) { geometry_source_ = std::move(source); }
    // The millisecond clock of the pacing, the rates and the shot schedule (a monotonic clock by default).
    void set_clock(std::function<int64_t()> clock) { clock_ = std::move(clock); }
    // What the save dialog does when accepted: a shot of the frame on screen into that file.
    void request_file_shot(const QString& path, int picture_type);
    // The readout text for a renderer position (as the readout timer computes it); empty outside the frame.
    QString readout_at(QPoint renderer_position, bool mouse_inside);

    int scale() const { return scale_; }
    bool opengl_in_use() const { return use_opengl_; }
    QWidget* renderer() const;
    uint64_t frames_drawn() const { return frames_drawn_.load(); }
    bool display_running() const { return display_running_.load(); }
    bool cont_running() const { return cont_running_.load(); }
    int held_frames();
    // CPU seconds the display thread has used since it started (0 when it does not run).
    double display_thread_cpu_seconds();
    std::string shot_folder_for(const char16_t* save_path) const;

signals:
    void sig_closed();

public slots:
    void fps_select(int value);
    void scale_select(int value);
    void slot_but_add_clicked();
    void slot_but_sub_clicked();
    void slot_act_shot_one_clicked();
    void slot_act_cont_shot_clicked();
    void slot_act_shot_file_clicked();
    void slot_but_shot_file_clicked();
    void slot_but_shot_one_clicked();
    void slot_but_cont_shot_clicked();
    void slot_but_cont_shot_click_clicked();
    void slot_but_shot_select_clicked();
    void slot_checkbox_focus_show_clicked(bool checked);
    void slot_start_stream_clicked();
    void slot_stop_stream_clicked();

protected:
    bool event(QEvent* e) override;
    bool eventFilter(QObject* watched, QEvent* e) override;
    void mousePressEvent(QMouseEvent* e) override;
    void mouseReleaseEvent(QMouseEvent* e) override;
    void mouseMoveEvent(QMouseEvent* e) override;
    void resizeEvent(QResizeEvent* e) override;
    void closeEvent(QCloseEvent* e) override;

private:
    void init_shot_menu();
    void set_language();
    void auto_scale();
    void set_view();
    void create_renderer(bool opengl);
    void destroy_renderer();
    bool renderer_mouse_inside();
    void update_readout();
    void place_status_line();
    void play_thread();
    void shot_thread();
    void custom_shot_picture();
    void auto_shot_one_picture();
    void cont_shot_picture();
    void stop_cont_run();
    void release_superseded_frames();
    void release_all_held_frames();
    void show_cont_buttons_idle();
    // From the shot thread: tells, in the status line, where a snapshot went (result > 0, `count` pictures saved
    // by the running continuous shot or 0 for a single one) or that it could not be saved (result < 0).
    void report_shot(int result, const std::string& path, uint64_t count);
    void show_shot_note(const QString& note);
    void run_acquisition_command(const char* feature, const char* error_key);
    int64_t now_ms() const { return clock_ ? clock_() : vtvw_stream::monotonic_ms(); }
    vtvw_stream::frame_view view_of(const frame_info_t* frame) const;

    int screen_scale_ = 100;
    // Controls.
    QComboBox* com_fps = nullptr;
    QLabel* lab_fps = nullptr;
    QPushButton* but_shot_file = nullptr;
    QScrollArea* scr_render = nullptr;
    QWidget* scrwc_render = nullptr;
    QLabel* lab_scale = nullptr;
    QPushButton* but_add = nullptr;
    QPushButton* but_sub = nullptr;
    QLabel* lab_status = nullptr;
    QLabel* lab_pos = nullptr;
    QComboBox* com_scale = nullptr;
    QPushButton* but_shot_one = nullptr;
    QPushButton* but_shot_select = nullptr;
    QPushButton* but_cont_shot = nullptr;
    QPushButton* but_cont_shot_click = nullptr;
    QCheckBox* checkBox_focus_show = nullptr;
    QPushButton* button_start_stream = nullptr;
    QPushButton* button_stop_stream = nullptr;

    QString title_;
    std::string title_utf8_;
    CJXVideoDisplayer* gl_render_ = nullptr;
    CJXGdiRender* gdi_render_ = nullptr;
    QGridLayout* layout_ = nullptr;
    std::thread display_thread_, shot_thread_;
    QMenu* shot_menu_ = nullptr;
    QAction* act_shot_one_ = nullptr;
    QAction* act_cont_shot_ = nullptr;
    QAction* act_shot_file_ = nullptr;
    QTimer* readout_timer_ = nullptr;
    CCapCritical shot_lock_;
    capture_ctx_t* capture_ = nullptr;
    std::atomic<bool> use_opengl_{false};
    bool allow_opengl_ = true;
    std::atomic<bool> display_running_{false}, shot_running_{false};
    int language_ = -1;
    std::atomic<uint64_t> frames_drawn_{0};
    vtvw_stream::rate_counter rates_;
    std::atomic<int> fps_num_{1}, fps_den_{60};
    int scale_ = -1;
    std::atomic<int64_t> last_sequence_{-1};
    std::atomic<uint64_t> last_timestamp_{0};
    int scaled_height_ = 0, scaled_width_ = 0;
    int offset_x_ = 0, offset_y_ = 0;
    int cursor_x_ = 0, cursor_y_ = 0;
    int previous_scale_ = -1;
    int auto_scale_last_ = -1;  // the zoom the last automatic fit gave (followed on resizes while unchanged)
    QPoint drag_start_;
    int drag_scroll_x_ = 0, drag_scroll_y_ = 0;
    bool dragging_ = false;
    remote_geometry remote_;
    std::mutex renderer_lock_;

    // Frames handed to a renderer and not yet given back (oldest first); see the header comment.
    std::mutex held_lock_;
    std::deque<frame_info_t*> held_;

    // Snapshots (shared with the shot thread under shot_lock_ unless atomic).
    std::vector<uint8_t> shot_scratch_;
    std::atomic<int> file_shot_request_{0};
    int64_t file_shot_sequence_ = 0;
    std::string file_shot_path_;
    int index_counter_ = 0;
    shot_config_t single_settings_{};
    std::atomic<int> single_request_{0};
    int64_t single_sequence_ = 0;
    vtvw_stream::local_time single_time_{};
    bool cont_selected_ = false;
    std::atomic<bool> cont_running_{false};
    shot_config_t cont_settings_{};
    uint64_t shots_taken_ = 0;
    vtvw_stream::local_time cont_time_{};
    int64_t start_sequence_ = 0;
    int64_t last_saved_sequence_ = -1;
    int64_t start_tick_ = 0;
    uint64_t start_timestamp_ = 0;

    remote_geometry_fn geometry_source_ = read_remote_geometry;
    std::function<int64_t()> clock_;
    QString last_status_, last_readout_;
    int64_t note_until_ms_ = 0;  // the status line shows a snapshot's note instead of the rates until then
};
