// The main window through the real producer and the driver host on the default simulated boards, under the
// test display: connect, expand both boards, stream the four-link camera through its stream menu into a
// stream window, stop, switch the language; the camera's feature panel changing Width and PixelFormat with the
// stream stopped and while it runs, and a camera profile saved and loaded back; screenshots of the main window
// in English and Chinese at 100 % and 150 %, of the streaming window before and after the changes and of the
// panel while the stream runs.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <QAction>
#include <QLabel>
#include <QApplication>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMenu>
#include <QDir>
#include <QGuiApplication>
#include <QImage>
#include <QScreen>
#include <QRegularExpression>
#include <QScrollArea>

#include <cxp_sim/board.h>
#include <vantio_stream/render_widget.h>

#include "feature_cells.h"
#include "feature_panel.h"
#include "panel_testing.h"
#include "real_window_fixture.h"
#include "text_table.h"

namespace {

class MainWindowGui : public RealWindowGui {
protected:
    static int shown_buttons(QWidget* column) {
        int shown = 0;
        for (QPushButton* b : column->findChildren<QPushButton*>("pushButton")) {
            shown += b->isVisible() ? 1 : 0;
        }
        return shown;
    }
    // What a user's edit of the shown panel's cells does.
    void set_width(int64_t value) {
        ui_node_t* width = panel_entry(window_->panel(), "Width");
        ASSERT_NE(width, nullptr);
        ASSERT_NE(slider_of(*width), nullptr);
        slider_of(*width)->setValue(double(value));
        slider_of(*width)->spin_set_value();
        settle();
    }
    void set_pixel_format(const char* name) {
        ui_node_t* format = panel_entry(window_->panel(), "PixelFormat");
        ASSERT_NE(format, nullptr);
        CJXComboBox* combo = combo_of(*format);
        ASSERT_NE(combo, nullptr);
        const int index = combo->findText(name);
        ASSERT_GE(index, 0) << name;
        combo->setCurrentIndex(index);
        combo->select(index);
        settle();
    }
    double shown_width() { return slider_of(*panel_entry(window_->panel(), "Width"))->value(); }
    QString shown_pixel_format() { return combo_of(*panel_entry(window_->panel(), "PixelFormat"))->currentText(); }

    struct frame_sample {
        int checked = 0;
        int wrong = 0;
        std::string first_wrong;
    };
    // Samples the newest frames of the running capture for a while and checks each against the size its stream
    // window draws it at: the capture's width, height and payload are the camera's (a line is width x bytes per
    // pixel long), and the simulated camera's pattern holds on lines read at that length.
    static frame_sample check_frames(capture_ctx_t& capture, int64_t width, int64_t height, int bytes_per_pixel,
                                     std::chrono::milliseconds span) {
        frame_sample sample;
        const uint64_t stride = uint64_t(width) * uint64_t(bytes_per_pixel);
        int64_t last = -1;
        const auto end = std::chrono::steady_clock::now() + span;
        while (std::chrono::steady_clock::now() < end) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
            frame_info_t* frame = nullptr;
            if (!get_frame(&capture, &frame, -1, last, 0)) {
                continue;
            }
            last = frame->sequence;
            std::string fault;
            if (capture.width.load() != width || capture.height.load() != height ||
                uint64_t(capture.payload_size.load()) != stride * uint64_t(height)) {
                fault = "capture " + std::to_string(capture.width.load()) + "x" +
                        std::to_string(capture.height.load()) + ", " + std::to_string(capture.payload_size.load()) +
                        " bytes";
            } else {
                const auto* base = static_cast<const uint8_t*>(frame->base);
                const uint32_t pattern_frame = (base[0] * 223u) & 0xFF;  // 31 x 223 = 1 modulo 256
                for (uint64_t row : {uint64_t(0), uint64_t(1), uint64_t(height / 2), uint64_t(height - 1)}) {
                    for (uint64_t column : {uint64_t(0), uint64_t(1), stride / 2, stride - 1}) {
                        if (fault.empty() &&
                            base[row * stride + column] != cxp_sim::pattern_byte(pattern_frame, uint32_t(row),
                                                                                 uint32_t(column))) {
                            fault = "pattern differs at line " + std::to_string(row) + ", byte " +
                                    std::to_string(column);
                        }
                    }
                }
            }
            set_frame_used(&capture, frame);
            ++sample.checked;
            if (!fault.empty()) {
                ++sample.wrong;
                if (sample.first_wrong.empty()) sample.first_wrong = "frame " + std::to_string(last) + ": " + fault;
            }
        }
        return sample;
    }
    static QString status_line(CJXRenderWidget* render) { return render->findChild<QLabel*>("lab_status")->text(); }

    // Opens the connected window with the four-link camera's panel shown (Auto polling draws it on the click of
    // its remote device); the camera's record, or null.
    device_info_t* open_four_link_camera_panel() {
        TestWindow& w = open_connected_window();
        CJXVantioAPI* api = w.api();
        if (api->system() == nullptr || api->system()->interfaces[1] == nullptr) return nullptr;
        static_cast<QPushButton*>(api->system()->interfaces[1]->button)->click();
        device_info_t* camera = api->device_record(1, 0);
        if (camera == nullptr) return nullptr;
        static_cast<QPushButton*>(camera->rmt.button)->click();
        settle();
        return camera;
    }

    TempFolder files_;
};

TEST_F(MainWindowGui, ConnectExpandBothBoardsStreamTheFourLinkCameraAndSwitchTheLanguage) {
    TestWindow& w = open_connected_window();
    Ui_CJXVantioViewerWidget& ui = w.form();
    CJXVantioAPI* api = w.api();
    ASSERT_NE(api->system(), nullptr);
    ASSERT_NE(api->system()->interfaces[0], nullptr);
    ASSERT_NE(api->system()->interfaces[1], nullptr);
    EXPECT_EQ(shown_buttons(ui.scrwc_interface), 2);
    // Board 0: the one-link cameras its link mode lists; board 1: one four-link camera.
    static_cast<QPushButton*>(api->system()->interfaces[0]->button)->click();
    EXPECT_EQ(w.select_if(), 0);
    EXPECT_GE(api->system()->interfaces[0]->device_count, 1);
    EXPECT_EQ(shown_buttons(ui.scrwc_device), api->system()->interfaces[0]->device_count);
    static_cast<QPushButton*>(api->system()->interfaces[1]->button)->click();
    EXPECT_EQ(w.select_if(), 1);
    EXPECT_EQ(shown_buttons(ui.scrwc_device), 1);
    device_info_t* camera = api->device_record(1, 0);
    ASSERT_NE(camera, nullptr);
    ASSERT_NE(camera->rmt.button, nullptr);
    static_cast<QPushButton*>(camera->rmt.button)->click();
    EXPECT_EQ(w.select_level(), NODE_RMT_DEVICE);

    // Its stream through the stream menu: a stream window that draws frames.
    ds_info_t* stream = api->stream_record(1, 0, 0);
    ASSERT_NE(stream, nullptr);
    ASSERT_NE(stream->menu, nullptr);
    stream->menu->start_action()->trigger();
    ASSERT_TRUE(stream->menu->started());
    CJXRenderWidget* render = stream_window();
    ASSERT_NE(render, nullptr);
    EXPECT_TRUE(render->windowTitle().contains(QString(camera->device_id)));
    EXPECT_TRUE(wait_until([&] {
        QCoreApplication::processEvents();
        return render->frames_drawn() >= 3;
    }));
    // Let the status line and the view follow the frames before the screenshot.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
    while (std::chrono::steady_clock::now() < until) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    }
    // The automatic zoom fits the 4096 x 3072 frame into the shown view (not the view's size before showing).
    EXPECT_GT(render->scale(), 5);
    EXPECT_LE(4096 * render->scale() / 100, render->width());
    save(*render, "viewer_main_gui_stream_window.png");
    stream->menu->stop_action()->trigger();
    EXPECT_FALSE(stream->menu->started());
    EXPECT_EQ(stream->capture.capture_flag.load(), CAPTURE_IDLE);
    EXPECT_EQ(stream_window(), nullptr);

    ui.act_chinese->trigger();
    EXPECT_EQ(ui.but_connect->text(), QString::fromUtf16(lookup_text("CJXVantioViewerWidgetbut_connect", 1)));
    EXPECT_EQ(ui.lab_date_stream->text(), QString::fromUtf16(u"数据流"));
}

TEST_F(MainWindowGui, ScreenshotsOfTheConnectedWindowInBothLanguagesAt100And150Percent) {
    for (int dpi : {96, 144}) {
        for (int language : {0, 1}) {
            dpi_value() = dpi;
            CJXAppConfig::set_language(language);
            TestWindow& w = open_connected_window();
            ASSERT_NE(w.api()->device_record(1, 0), nullptr);
            static_cast<QPushButton*>(w.api()->device_record(1, 0)->rmt.button)->click();
            save(w, QString("viewer_main_gui_%1_%2.png").arg(language == 0 ? "en" : "zh").arg(dpi == 96 ? 100 : 150));
            close_window();
        }
    }
}

// The four-link camera sends at the frame rate asked in its panel: the stream window's capture rate follows
// AcquisitionFrameRate written through the cell (never above it), before the stream starts and while it runs.
TEST_F(MainWindowGui, TheFourLinkCameraStreamsAtTheFrameRateItsPanelAsks) {
    device_info_t* camera = open_four_link_camera_panel();
    ASSERT_NE(camera, nullptr);
    TestWindow& w = *window_;
    CJXVantioAPI* api = w.api();
    const PORT_HANDLE port = camera->rmt.port;
    ASSERT_NE(w.panel(), nullptr);
    const auto set_rate = [&](double value) {
        ui_node_t* rate = panel_entry(w.panel(), "AcquisitionFrameRate");
        ASSERT_TRUE(rate != nullptr && slider_of(*rate) != nullptr);
        slider_of(*rate)->setValue(value);
        slider_of(*rate)->spin_set_value();
        settle();
    };
    const auto camera_rate = [&] {
        double value = -1;
        EXPECT_EQ(cti_function_table.m_jx_genapi_get_float(port, "AcquisitionFrameRate", &value), GC_ERR_SUCCESS);
        return value;
    };
    // The capture rate the stream window's status line shows, -1 before it shows one.
    const auto capture_rate = [&](CJXRenderWidget* render) {
        const QRegularExpressionMatch m = QRegularExpression(":([0-9]+\\.[0-9]+), ").match(status_line(render));
        return m.hasMatch() ? m.captured(1).toDouble() : -1.0;
    };
    EXPECT_DOUBLE_EQ(camera_rate(), 60.0);
    set_rate(10.0);
    EXPECT_DOUBLE_EQ(camera_rate(), 10.0);

    ds_info_t* stream = api->stream_record(1, 0, 0);
    ASSERT_TRUE(stream != nullptr && stream->menu != nullptr);
    stream->menu->start_action()->trigger();
    ASSERT_TRUE(stream->menu->started());
    CJXRenderWidget* render = stream_window();
    ASSERT_NE(render, nullptr);
    // A busy machine can make the stream slower than asked, never faster (the window counts the frames of about
    // a second, so a count may take one frame more or less).
    ASSERT_TRUE(pump_until([&] { return capture_rate(render) > 5.0; })) << status_line(render).toStdString();
    EXPECT_LE(capture_rate(render), 13.0) << status_line(render).toStdString();
    save(*render, "viewer_main_gui_stream_10fps.png");

    set_rate(30.0);
    EXPECT_DOUBLE_EQ(camera_rate(), 30.0);
    EXPECT_TRUE(pump_until([&] { return capture_rate(render) > 15.0; })) << status_line(render).toStdString();
    EXPECT_LE(capture_rate(render), 40.0) << status_line(render).toStdString() << " (the camera's 60 before)";
    save(*render, "viewer_main_gui_stream_30fps.png");
    CJXSlider* rate_cell = slider_of(*panel_entry(w.panel(), "AcquisitionFrameRate"));
    for (QScrollArea* area : w.findChildren<QScrollArea*>()) {
        if (area->isAncestorOf(rate_cell)) area->ensureWidgetVisible(rate_cell);
    }
    settle();
    save(w, "viewer_main_gui_panel_frame_rate.png");
    stream->menu->stop_action()->trigger();
    EXPECT_EQ(stream->capture.capture_flag.load(), CAPTURE_IDLE);
}

// The four-link camera's panel: Width and PixelFormat changed through its cells with the stream stopped, then
// while the stream runs (the panel stops the stream around each write and restarts it in the same window, which
// then draws frames of the new size and format), and a camera profile saved and loaded back, with the stream
// stopped and while it runs.
TEST_F(MainWindowGui, TheFourLinkCamerasPanelChangesSizeAndFormatAroundItsStreamAndAProfileRestoresThem) {
    device_info_t* camera = open_four_link_camera_panel();
    ASSERT_NE(camera, nullptr);
    TestWindow& w = *window_;
    CJXVantioAPI* api = w.api();
    const PORT_HANDLE port = camera->rmt.port;
    ASSERT_NE(w.panel(), nullptr);
    EXPECT_EQ(w.panel()->port, port);
    EXPECT_EQ(w.panel()->failed_editors, 0);
    ui_node_t* width = panel_entry(w.panel(), "Width");
    ui_node_t* format = panel_entry(w.panel(), "PixelFormat");
    ASSERT_TRUE(width != nullptr && slider_of(*width) != nullptr);
    ASSERT_TRUE(format != nullptr && combo_of(*format) != nullptr);
    EXPECT_NE(slider_of(*width)->notify(), 0);
    EXPECT_EQ(combo_of(*format)->notify_mode(), COMBO_NOTIFY_WRITE);
    EXPECT_EQ(camera_integer(port, "Width"), 4096);
    EXPECT_EQ(camera_text(port, "PixelFormat"), "Mono8");
    const int64_t height = camera_integer(port, "Height");
    ds_info_t* stream = api->stream_record(1, 0, 0);
    ASSERT_TRUE(stream != nullptr && stream->menu != nullptr);
    capture_ctx_t& capture = stream->capture;

    // Stream stopped: the writes go to the camera and start nothing.
    set_width(2048);
    set_pixel_format("Mono16");
    EXPECT_EQ(camera_integer(port, "Width"), 2048);
    EXPECT_EQ(camera_text(port, "PixelFormat"), "Mono16");
    EXPECT_EQ(shown_width(), 2048);
    EXPECT_EQ(shown_pixel_format(), "Mono16");
    EXPECT_FALSE(stream->menu->started());
    EXPECT_EQ(stream_window(), nullptr);

    // The stream shows the new size and format.
    stream->menu->start_action()->trigger();
    ASSERT_TRUE(stream->menu->started());
    CJXRenderWidget* render = stream_window();
    ASSERT_NE(render, nullptr);
    ASSERT_TRUE(pump_until([&] { return render->frames_drawn() >= 3; }));
    EXPECT_STREQ(capture.pixel_format, "Mono16");
    frame_sample sample = check_frames(capture, 2048, height, 2, std::chrono::milliseconds(500));
    EXPECT_GT(sample.checked, 0);
    EXPECT_EQ(sample.wrong, 0) << sample.first_wrong;
    EXPECT_TRUE(pump_until([&] { return status_line(render).startsWith(QString(" OpenGL 2048x%1, Mono16,").arg(height)) ||
                                        status_line(render).startsWith(QString(" GDI 2048x%1, Mono16,").arg(height)); }))
        << status_line(render).toStdString();

    // The camera locks its size and format while it streams: the capture's start re-read the cells, which show
    // them read-only now.
    settle();
    EXPECT_FALSE(slider_of(*panel_entry(w.panel(), "Width"))->isEnabled());
    EXPECT_FALSE(combo_of(*panel_entry(w.panel(), "PixelFormat"))->isEnabled());

    // Stream running: each write through the cell stops the stream around itself and restarts it in the same
    // window (a camera that did not lock them would let a user edit the cells now). The stream must stop before
    // the write, else the locked camera refuses it.
    struct step_t {
        const char* feature;
        int64_t width;
        const char* format;
        int bytes_per_pixel;
    };
    for (const step_t& step : {step_t{"Width", 1024, "Mono16", 2}, step_t{"PixelFormat", 1024, "Mono8", 1}}) {
        SCOPED_TRACE(step.feature);
        if (std::string(step.feature) == "Width") {
            set_width(step.width);
        } else {
            set_pixel_format(step.format);
        }
        EXPECT_EQ(camera_integer(port, "Width"), step.width);
        EXPECT_EQ(camera_text(port, "PixelFormat"), step.format);
        EXPECT_EQ(shown_width(), double(step.width));
        EXPECT_EQ(shown_pixel_format(), step.format);
        EXPECT_TRUE(stream->menu->started());
        EXPECT_TRUE(stream->menu->displaying());
        EXPECT_EQ(stream_window(), render) << "the window is kept";
        EXPECT_EQ(capture.capture_flag.load(), CAPTURE_RUNNING);
        EXPECT_STREQ(capture.pixel_format, step.format);
        EXPECT_TRUE(pump_until([&] { return render->frames_drawn() >= 3; })) << "no frame drawn after the restart";
        sample = check_frames(capture, step.width, height, step.bytes_per_pixel, std::chrono::milliseconds(500));
        EXPECT_GT(sample.checked, 0);
        EXPECT_EQ(sample.wrong, 0) << sample.first_wrong;
        const QString size = QString("%1x%2, %3,").arg(step.width).arg(height).arg(step.format);
        EXPECT_TRUE(pump_until([&] { return status_line(render).contains(size); }))
            << status_line(render).toStdString();
        // The capture's start made the panel read its cells again: they show the camera's values.
        EXPECT_EQ(shown_width(), double(step.width));
        EXPECT_EQ(shown_pixel_format(), step.format);
    }
    save(*render, "viewer_main_gui_stream_window_resized.png");
    save(w, "viewer_main_gui_panel_streaming.png");
    stream->menu->stop_action()->trigger();
    EXPECT_EQ(capture.capture_flag.load(), CAPTURE_IDLE);
    settle();

    // A camera profile: saved, a value changed, loaded back.
    ModalAnswers answers;
    const QString file = QString::fromStdString((files_.path() / "camera.ini").string());
    answers.file = file;
    w.slot_but_save_clicked();
    EXPECT_TRUE(answers.boxes.empty()) << answers.boxes.front().title.toStdString();
    ASSERT_TRUE(std::filesystem::exists(file.toStdString()));
    // Entries a camera refuses, as in a file made for another camera: one value out of range, one unknown name.
    // Entries added at the end are applied last.
    QFile saved(file);
    ASSERT_TRUE(saved.open(QIODevice::ReadOnly));
    QByteArray text = saved.readAll();
    saved.close();
    ASSERT_TRUE(QJsonDocument::fromJson(text).object().contains("Width"));
    const int kept = QJsonDocument::fromJson(text).object().size() - 1;  // the features, without "saver"
    const int end = text.lastIndexOf('}');
    ASSERT_GT(end, 0);
    text.insert(end, ",\"Height\":99999,\"NoSuchFeature\":1");
    ASSERT_TRUE(saved.open(QIODevice::WriteOnly | QIODevice::Truncate));
    saved.write(text);
    saved.close();
    set_width(512);
    EXPECT_EQ(camera_integer(port, "Width"), 512);
    w.slot_but_load_clicked();
    ASSERT_EQ(answers.boxes.size(), 1u);
    EXPECT_EQ(answers.boxes[0].title, QString("load success %1/%2").arg(kept).arg(kept + 2));
    EXPECT_EQ(answers.boxes[0].text, "Height errno -10013\r\nNoSuchFeature errno -10011\r\n");
    EXPECT_EQ(camera_integer(port, "Height"), height);
    EXPECT_EQ(camera_integer(port, "Width"), 1024);
    EXPECT_EQ(camera_text(port, "PixelFormat"), "Mono8");
    ASSERT_NE(w.panel(), nullptr);  // redrawn
    EXPECT_EQ(shown_width(), 1024);
    EXPECT_EQ(shown_pixel_format(), "Mono8");
    EXPECT_TRUE(slider_of(*panel_entry(w.panel(), "Width"))->isEnabled());

    // Loaded while the stream runs: the stream stops around the load (else the locked camera would refuse the
    // size) and runs again in the same window at the profile's size.
    stream->menu->start_action()->trigger();
    ASSERT_TRUE(stream->menu->started());
    render = stream_window();
    ASSERT_NE(render, nullptr);
    set_width(512);
    EXPECT_EQ(camera_integer(port, "Width"), 512);
    answers.boxes.clear();
    w.slot_but_load_clicked();
    ASSERT_EQ(answers.boxes.size(), 1u);
    EXPECT_EQ(answers.boxes[0].title, QString("load success %1/%2").arg(kept).arg(kept + 2));
    EXPECT_EQ(camera_integer(port, "Width"), 1024);
    EXPECT_TRUE(stream->menu->started());
    EXPECT_TRUE(stream->menu->displaying());
    EXPECT_EQ(stream_window(), render);
    EXPECT_TRUE(pump_until([&] { return render->frames_drawn() >= 3; })) << "no frame drawn after the load";
    sample = check_frames(capture, 1024, height, 1, std::chrono::milliseconds(500));
    EXPECT_GT(sample.checked, 0);
    EXPECT_EQ(sample.wrong, 0) << sample.first_wrong;
    EXPECT_EQ(shown_width(), 1024);

    // Saved while the stream runs: the size and format the camera locks meanwhile are not in the file, and the
    // user is told which and why (saved stopped, above, no box came).
    answers.boxes.clear();
    const QString while_streaming = QString::fromStdString((files_.path() / "camera_streaming.ini").string());
    answers.file = while_streaming;
    w.slot_but_save_clicked();
    ASSERT_EQ(answers.boxes.size(), 1u);
    EXPECT_EQ(answers.boxes[0].title, "save config");
    EXPECT_EQ(answers.boxes[0].text,
              QString("Saved to %1, without Width, Height, OffsetX, OffsetY, PixelFormat: the camera locks them while "
                      "its stream runs. Stop the stream and save again to keep them.")
                  .arg(while_streaming));
    QFile partial(while_streaming);
    ASSERT_TRUE(partial.open(QIODevice::ReadOnly));
    const QJsonObject saved_while = QJsonDocument::fromJson(partial.readAll()).object();
    EXPECT_TRUE(saved_while.contains("ExposureTime"));
    for (const char* name : {"Width", "Height", "OffsetX", "OffsetY", "PixelFormat"}) {
        EXPECT_FALSE(saved_while.contains(name)) << name;
    }
    stream->menu->stop_action()->trigger();
    EXPECT_EQ(capture.capture_flag.load(), CAPTURE_IDLE);
}

// The stream windows as the X screen shows them (not a window's picture of itself): each opens beside the main
// window, here (the test screen is 1280 x 1024, too small for both side by side) in the screen's corner, clear of
// the main window's menus, buttons and tree; a second one does not hide the first; the frames reach the screen.
TEST_F(MainWindowGui, StreamWindowsOpenClearOfTheMainWindowsTreeAndTheirFramesReachTheScreen) {
    TestWindow& w = open_connected_window();
    CJXVantioAPI* api = w.api();
    ASSERT_NE(api->system(), nullptr);
    // The main window's menus, buttons and tree: from its top to the bottom of the tree's columns.
    QWidget* column = w.form().scr_ds;
    const QRect tree(w.frameGeometry().topLeft(),
                     QPoint(w.frameGeometry().right(), column->mapToGlobal(QPoint(0, column->height() - 1)).y()));
    std::vector<CJXRenderWidget*> windows;
    for (int board : {1, 0}) {
        SCOPED_TRACE(board);
        ASSERT_NE(api->system()->interfaces[board], nullptr);
        static_cast<QPushButton*>(api->system()->interfaces[board]->button)->click();
        settle();
        ds_info_t* stream = api->stream_record(board, 0, 0);
        ASSERT_TRUE(stream != nullptr && stream->menu != nullptr);
        stream->menu->start_action()->trigger();
        CJXRenderWidget* render = nullptr;
        for (QWidget* top : QApplication::topLevelWidgets()) {
            auto* candidate = qobject_cast<CJXRenderWidget*>(top);
            if (candidate != nullptr && candidate->isVisible() &&
                std::find(windows.begin(), windows.end(), candidate) == windows.end()) {
                render = candidate;
            }
        }
        ASSERT_NE(render, nullptr);
        ASSERT_TRUE(pump_until([&] { return render->frames_drawn() >= 3; }));
        EXPECT_FALSE(render->frameGeometry().intersects(tree)) << "over the main window's menus or tree";
        EXPECT_TRUE(render->screen()->availableGeometry().contains(render->frameGeometry()));
        for (CJXRenderWidget* earlier : windows) {
            EXPECT_NE(render->frameGeometry().topLeft(), earlier->frameGeometry().topLeft()) << "hides the first";
        }
        windows.push_back(render);
    }
    // Frames drawn and the screen updated.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
    while (std::chrono::steady_clock::now() < until) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    }
    const QImage screen = QGuiApplication::primaryScreen()->grabWindow(0).toImage();
    QDir().mkpath(VTVW_SCREENSHOT_DIR);
    EXPECT_TRUE(screen.save(QString(VTVW_SCREENSHOT_DIR) + "/viewer_main_gui_screen_two_streams.png"));
    // The picture of the window on top, as the screen shows it: the simulated camera's stripes, light and dark.
    QWidget* picture = windows.back()->renderer();
    ASSERT_NE(picture, nullptr);
    const QRect shown = QRect(picture->mapToGlobal(QPoint(0, 0)), picture->size()) & screen.rect();
    ASSERT_FALSE(shown.isEmpty());
    int light = 0, samples = 0;
    for (int y = shown.top(); y <= shown.bottom(); y += 3) {
        for (int x = shown.left(); x <= shown.right(); x += 3) {
            light += qGray(screen.pixel(x, y)) > 128 ? 1 : 0;
            ++samples;
        }
    }
    EXPECT_GT(light, samples / 10) << "the picture is black on the screen";
    EXPECT_LT(light, samples * 9 / 10);
    for (int board : {1, 0}) api->stream_record(board, 0, 0)->menu->stop_action()->trigger();
}

}  // namespace
