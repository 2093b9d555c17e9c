// The stream window's snapshots: the shot slots (GUI thread) and the shot thread.
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include <QFileDialog>
#include <QLabel>
#include <QPushButton>

#include "vantio_stream/render_widget.h"
#include "text_table.h"
#include "vtvw_log.h"

using namespace vtvw_stream;

namespace {

const uint32_t s_log = log_register_module("vtvw_uis");

// Every wait on the shot thread goes through this short sleep, so polling for a request or a frame
// does not spin a core.
void pause_1ms() { std::this_thread::sleep_for(std::chrono::milliseconds(1)); }

// How long the status line shows where the last snapshot went before the rates come back.
constexpr int64_t kShotNoteMs = 5000;

// The language is asked for on each call, so a note built after a language change uses the new
// one.
QString text(const char* key) { return QString::fromUtf16(lookup_text(key, CJXAppConfig::get_language())); }

// The settings record is packed: its fields are read by value (never bound to a reference).
int32_t non_negative(int32_t value) { return value < 0 ? 0 : value; }

}  // namespace

std::string CJXRenderWidget::shot_folder_for(const char16_t* save_path) const
{
    return vtvw_stream::shot_folder(save_path, title_utf8_);
}

// Size, format and dimensions come from the capture, not from the frame. The view borrows
// frame->base, so it must not be used after the frame goes back through set_frame_used.
vtvw_stream::frame_view CJXRenderWidget::view_of(const frame_info_t* frame) const
{
    return {frame->base, static_cast<uint64_t>(capture_->payload_size.load()), capture_->pixel_format,
            capture_->width.load(), capture_->height.load()};
}

// Called on the shot thread, so the text is built here and the label is set by a queued call on
// the GUI thread; the lambda holds its own copy of the note. A negative result selects the failure
// text, a count above 0 the continuous one, and otherwise the single-shot one.
void CJXRenderWidget::report_shot(int result, const std::string& path, uint64_t count)
{
    const QString where = QString::fromStdString(path);
    QString note;
    if (result < 0) {
        note = text("CJXRenderWidgetshot_failed").arg(where);
    } else if (count > 0) {
        // The count is filled in before the path: a path that itself contains a marker such as %1
        // would otherwise have the count put into it.
        note = text("CJXRenderWidgetcont_shot_saved").arg(count).arg(where);
    } else {
        note = text("CJXRenderWidgetshot_saved").arg(where);
    }
    QMetaObject::invokeMethod(this, [this, note] { show_shot_note(note); }, Qt::QueuedConnection);
}

void CJXRenderWidget::show_shot_note(const QString& note)
{
    // Each new note restarts the five seconds, so a continuous run that saves more often than that
    // keeps its latest path in view.
    note_until_ms_ = now_ms() + kShotNoteMs;
    // A long path loses its middle rather than its file name; the whole note is the tooltip.
    lab_status->setText(' ' + lab_status->fontMetrics().elidedText(note, Qt::ElideMiddle, lab_status->width() - 8));
    lab_status->setToolTip(note);
}

// ---- slots ----

void CJXRenderWidget::slot_act_shot_one_clicked()
{
    // Changing mode swaps buttons but does not end a continuous run. With this flag off, the end
    // of that run leaves the buttons alone.
    cont_selected_ = false;
    but_shot_one->show();
    but_cont_shot->hide();
    but_cont_shot_click->hide();
    but_shot_file->hide();
}

void CJXRenderWidget::slot_act_cont_shot_clicked()
{
    cont_selected_ = true;
    but_shot_one->hide();
    but_shot_file->hide();
    // A run started earlier may still be going after a detour through another mode, so the button
    // to offer is chosen from the run's state.
    if (cont_running_) {
        but_cont_shot->hide();
        but_cont_shot_click->show();
    } else {
        but_cont_shot->show();
    }
}

void CJXRenderWidget::slot_act_shot_file_clicked()
{
    cont_selected_ = false;
    but_shot_one->hide();
    but_cont_shot->hide();
    but_cont_shot_click->hide();
    but_shot_file->show();
}

void CJXRenderWidget::slot_but_shot_one_clicked()
{
    VTVW_LOG(s_log, VTVW_LOG_INF, "CJXRenderWidget::slot_but_shot_one_clicked", "shot one");
    // The sequence, time and settings are written together under the lock, because the shot thread
    // copies them as one set.
    CCapAutoLock hold(&shot_lock_);
    if (single_request_) {
        VTVW_LOG(s_log, VTVW_LOG_INF, "CJXRenderWidget::slot_but_shot_one_clicked", "shoting");
        return;
    }
    // The shot is of the frame after the one last shown: with 41 on screen, 42 is requested. The
    // time and settings are those of the click, even if the frame arrives later.
    single_sequence_ = last_sequence_.load() + 1;
    single_time_ = local_time_now();
    CJXAppConfig::get_shot_config(&single_settings_);
    // The request is raised last, after its data is complete, and not at all without a running
    // shot thread, since nothing would ever clear it.
    if (shot_running_) {
        single_request_ = 1;
    }
}

void CJXRenderWidget::slot_but_cont_shot_clicked()
{
    VTVW_LOG(s_log, VTVW_LOG_INF, "CJXRenderWidget::slot_but_cont_shot_clicked", "start cont shot");
    but_cont_shot->hide();
    but_cont_shot_click->show();
    // The shot thread holds this lock for a whole continuous step, so the click may wait for a
    // save to finish.
    CCapAutoLock hold(&shot_lock_);
    if (cont_running_) {
        return;
    }
    // These starting values are provisional: the first frame obtained replaces the sequence,
    // timestamp, tick and file time, so the schedule counts from a real frame.
    start_sequence_ = last_sequence_.load() + 1;
    cont_time_ = local_time_now();
    start_tick_ = now_ms();
    start_timestamp_ = last_timestamp_.load();
    CJXAppConfig::get_shot_config(&cont_settings_);
    shots_taken_ = 0;
    // Sequences can start at 0, so -1 stands for nothing saved yet.
    last_saved_sequence_ = -1;
    make_shot_dir(cont_settings_.save_path, title_utf8_);
    // Set after the rest of the run's state, which the shot thread starts using as soon as it sees
    // this flag.
    cont_running_ = true;
}

void CJXRenderWidget::slot_but_cont_shot_click_clicked()
{
    VTVW_LOG(s_log, VTVW_LOG_INF, "CJXRenderWidget::slot_but_cont_shot_click_clicked", "stop cont shot");
    but_cont_shot->show();
    but_cont_shot_click->hide();
    // Taking the lock waits out a step in progress. The shot thread tests cont_running_ again
    // under the same lock, so no further shot of this run starts once this slot has returned.
    CCapAutoLock hold(&shot_lock_);
    cont_running_ = false;
}

void CJXRenderWidget::slot_but_shot_file_clicked()
{
    VTVW_LOG(s_log, VTVW_LOG_INF, "CJXRenderWidget::slot_but_shot_file_clicked", "shot to file");
    // An early check that spares the user the dialog; request_file_shot repeats it under the lock,
    // as things may change while the dialog is open.
    if (file_shot_request_) {
        VTVW_LOG(s_log, VTVW_LOG_INF, "CJXRenderWidget::slot_but_shot_file_clicked", "shoting");
        return;
    }
    const int64_t wanted = last_sequence_.load();
    QStringList filters;
    // The filters are added in picture type order, so the index found again below is the type
    // itself.
    for (int t = 0; t < 5; ++t) {
        filters << shot_name_filter(t);
    }
    QFileDialog dialog(this, "shot file");
    dialog.setNameFilters(filters);
    dialog.setFileMode(QFileDialog::AnyFile);
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) {
        return;
    }
    // Type 0 stays in force if the chosen filter matches none of the five.
    int type = 0;
    const QString selected = dialog.selectedNameFilter();
    for (int t = 0; t < 5; ++t) {
        if (selected.contains(shot_name_filter(t))) {
            type = t;
            break;
        }
    }
    {
        CCapAutoLock hold(&shot_lock_);
        file_shot_sequence_ = wanted;
    }
    request_file_shot(dialog.selectedFiles().first(), type);
}

void CJXRenderWidget::request_file_shot(const QString& path, int picture_type)
{
    // The accepted range is that of shot_extension, whose null result for other types
    // custom_shot_picture does not check for.
    if (picture_type < 0 || picture_type > 4) {
        return;
    }
    CCapAutoLock hold(&shot_lock_);
    if (file_shot_request_ || !shot_running_) {
        return;
    }
    file_shot_sequence_ = last_sequence_.load();
    file_shot_path_ = path.toStdString();
    // Stored as type plus one so that 0 can mean no request: type 3 is kept as 4 and turned back
    // by custom_shot_picture. It is written after the path because the shot thread polls it
    // without the lock.
    file_shot_request_ = picture_type + 1;
}

// ---- the shot thread ----

void CJXRenderWidget::shot_thread()
{
    // One request is handled per pass, a file shot before a single shot before a continuous step,
    // so a click is served between two steps of a run.
    while (shot_running_) {
        if (file_shot_request_) {
            custom_shot_picture();
        } else if (single_request_) {
            auto_shot_one_picture();
        } else if (cont_running_) {
            CCapAutoLock hold(&shot_lock_);
            // Tested again under the lock: the stop slot may have ended the run since the unlocked
            // test above.
            if (cont_running_) {
                cont_shot_picture();
            }
        } else {
            pause_1ms();
        }
    }
    // The one-off requests are raised under this lock and only while shot_running_ is set, so none
    // is left pending after this clean-up to block later clicks.
    CCapAutoLock hold(&shot_lock_);
    file_shot_request_ = 0;
    single_request_ = 0;
    if (cont_running_) {
        show_cont_buttons_idle();
    }
    cont_running_ = false;
}

void CJXRenderWidget::show_cont_buttons_idle()
{
    // The mode is tested when the queued call runs, not when the run ends, so a user who has
    // switched mode meanwhile does not get a second button.
    QMetaObject::invokeMethod(this, [this] {
        if (cont_selected_) {
            but_cont_shot->show();
            but_cont_shot_click->hide();
        }
    }, Qt::QueuedConnection);
}

void CJXRenderWidget::custom_shot_picture()
{
    int64_t wanted = 0;
    int type = 0;
    std::string path;
    {
        // The request is copied out and the lock dropped, so the GUI thread is not held up while
        // the picture is encoded and written.
        CCapAutoLock hold(&shot_lock_);
        wanted = file_shot_sequence_;
        type = file_shot_request_ - 1;
        path = file_shot_path_;
    }
    frame_info_t* frame = nullptr;
    // A negative sequence is raised to 0. A frame that cannot be had ends the request at once,
    // unlike a single shot, which waits for a frame still to come.
    if (!get_frame(capture_, &frame, std::max<int64_t>(wanted, 0), -1, 0)) {
        VTVW_LOG(s_log, VTVW_LOG_ERR, "CJXRenderWidget::custom_shot_picture", "get_frame %lld fail",
                 static_cast<long long>(wanted));
        file_shot_request_ = 0;
        return;
    }
    // The user chose this file: it is replaced when it exists.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        VTVW_LOG(s_log, VTVW_LOG_ERR, "CJXRenderWidget::custom_shot_picture", "open file fail\n");
        report_shot(-1, path, 0);
    } else {
        const std::string ext = std::string(".") + shot_extension(type);
        // The calls nest in the order needed: write the picture, close the file and delete it on
        // failure, then report the final result.
        report_shot(finish_shot_file(fd, path, save_picture(fd, ext.c_str(), view_of(frame), shot_scratch_)), path, 0);
    }
    file_shot_request_ = 0;
    VTVW_LOG(s_log, VTVW_LOG_DBG, "CJXRenderWidget::custom_shot_picture", "shot frame_index[%lld] total_frames[%lld] ts[%lld]",
             static_cast<long long>(frame->sequence), static_cast<long long>(frame->counter),
             static_cast<long long>(frame->timestamp));
    // The frame goes back last, because the log line above still reads its fields.
    set_frame_used(capture_, frame);
}

void CJXRenderWidget::auto_shot_one_picture()
{
    int64_t wanted = 0;
    shot_config_t settings{};
    local_time when{};
    {
        CCapAutoLock hold(&shot_lock_);
        wanted = single_sequence_;
        settings = single_settings_;
        when = single_time_;
    }
    frame_info_t* frame = nullptr;
    if (!get_frame(capture_, &frame, wanted, -1, 0)) {
        // With 42 wanted, the request waits while the display is at 41 or 42 and is dropped at 43.
        // Without this test a missed frame would keep the request open and block later single
        // shots.
        if (wanted < last_sequence_.load()) {
            single_request_ = 0;   // the display has passed the wanted frame and it is gone
        } else {
            pause_1ms();
        }
        return;
    }
    make_shot_dir(settings.save_path, title_utf8_);
    const std::string folder = shot_folder_for(settings.save_path);
    std::string saved;
    const int result =
        save_picture_by_config(view_of(frame), &when, settings, folder, index_counter_, shot_scratch_, &saved);
    if (result != 0) {
        // A success names the file; a failure names the folder, as there may be no file name to
        // show.
        report_shot(result, result > 0 ? saved : folder, 0);
    }
    VTVW_LOG(s_log, VTVW_LOG_DBG, "CJXRenderWidget::auto_shot_one_picture", "shot frame_index[%lld] total_frames[%lld] ts[%lld]",
             static_cast<long long>(frame->sequence), static_cast<long long>(frame->counter),
             static_cast<long long>(frame->timestamp));
    set_frame_used(capture_, frame);
    // A result of 0 means no free index name was found. The request then stays open and the next
    // pass goes on from the advanced index_counter_.
    if (result != 0) {
        single_request_ = 0;
    }
}

void CJXRenderWidget::stop_cont_run()
{
    // Runs with shot_lock_ already held by cont_shot_picture, so it must not take the lock itself.
    show_cont_buttons_idle();
    cont_running_ = false;
}

void CJXRenderWidget::cont_shot_picture()
{
    // Under shot_lock_.
    const shot_config_t& s = cont_settings_;
    const std::string folder = shot_folder_for(s.save_path);
    auto save = [&](frame_info_t* frame) {
        std::string saved;
        const int result =
            save_picture_by_config(view_of(frame), &cont_time_, s, folder, index_counter_, shot_scratch_, &saved);
        if (result != 0) {
            // shots_taken_ is raised only after a save has succeeded, so the shot just made is
            // number shots_taken_ + 1.
            report_shot(result, result > 0 ? saved : folder, result > 0 ? shots_taken_ + 1 : 0);
        }
        VTVW_LOG(s_log, VTVW_LOG_DBG, "CJXRenderWidget::cont_shot_picture", "shot frame_index[%lld] total_frames[%lld] ts[%lld]",
                 static_cast<long long>(frame->sequence), static_cast<long long>(frame->counter),
                 static_cast<long long>(frame->timestamp));
        return result;
    };
    // The first shot fixes the origin from which the later ones are scheduled, in both modes.
    if (shots_taken_ == 0) {
        frame_info_t* frame = nullptr;
        if (!get_frame(capture_, &frame, std::max<int64_t>(start_sequence_, 0), -1, 0)) {
            pause_1ms();
            return;
        }
        start_sequence_ = frame->sequence;
        start_timestamp_ = frame->timestamp;
        start_tick_ = now_ms();
        cont_time_ = local_time_now();
        const int result = save(frame);
        last_saved_sequence_ = frame->sequence;
        set_frame_used(capture_, frame);
        // No free name: shots_taken_ stays 0, so the next pass tries the first shot again.
        if (result == 0) {
            return;
        }
        if (result < 0) {
            stop_cont_run();
            return;
        }
        shots_taken_ = 1;
    }
    frame_info_t* frame = nullptr;
    if (s.cont_mode == 0) {
        // The first shot counts towards the total: with total_num 5 the run ends once five are
        // saved. A total of 0 or less still gives one shot, since this test comes after it.
        if (s.stop_by_num && shots_taken_ >= static_cast<uint64_t>(non_negative(s.total_num))) {
            stop_cont_run();
            return;
        }
        const int64_t wanted = wanted_sequence(start_sequence_, non_negative(s.every_num), shots_taken_);
        const int64_t latest = capture_->sequence_counter.load() - 1;
        // Waits until the due frame has been captured and something newer than the last saved
        // frame exists. A counter of 10 means the newest sequence is 9.
        if (latest < wanted || last_saved_sequence_ >= latest) {
            pause_1ms();
            return;
        }
        cont_time_ = local_time_now();
        if (!get_frame(capture_, &frame, wanted, last_saved_sequence_, 0)) {
            pause_1ms();
            return;
        }
    } else if (s.cont_mode == 1) {
        if (unit_ms(s.every_time_unit) == 0 || unit_ms(s.total_time_unit) == 0) {
            stop_cont_run();   // a unit outside the table: no schedule can be formed
            return;
        }
        // The run's length is measured on the local clock from the first shot, while the due times
        // below are compared with frame timestamps.
        if (s.stop_by_time && total_time_passed(now_ms() - start_tick_, non_negative(s.total_time), s.total_time_unit)) {
            stop_cont_run();
            return;
        }
        const uint64_t next = next_timestamp(start_timestamp_, non_negative(s.every_time), shots_taken_, s.every_time_unit);
        if (capture_->last_timestamp.load() < next) {
            pause_1ms();
            return;
        }
        cont_time_ = local_time_now();
        // Calls that do not go by time pass 0 as the last argument, so a due time of 0 is raised
        // to 1 to stay distinct from them.
        if (!get_frame(capture_, &frame, last_saved_sequence_ + 1, last_saved_sequence_, std::max<uint64_t>(next, 1))) {
            pause_1ms();
            return;
        }
    } else {
        // An unknown mode ends the run after its first shot.
        stop_cont_run();
        return;
    }
    const int result = save(frame);
    if (result > 0) {
        // The state moves on only after a success. On 0 both values stay, so the same scheduled
        // shot is tried again in the next pass; a failure ends the run.
        last_saved_sequence_ = frame->sequence;
    }
    set_frame_used(capture_, frame);
    if (result > 0) {
        ++shots_taken_;
    } else if (result < 0) {
        stop_cont_run();
    }
}
