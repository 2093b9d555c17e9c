// What the main-window tests share: one QApplication on the offscreen platform, the fake producer reached
// through a producer folder of the test's own (a link to the fake's file, so "consumer.config" is written
// there), a program folder of its own, English texts, Auto polling, a stub stream window and recorded boxes.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <QApplication>
#include <QCoreApplication>
#include <QDir>
#include <QEvent>
#include <QPushButton>

#include "app_config.h"
#include "app_icons.h"
#include "but_menu.h"
#include "fake_producer_client.h"
#include "main_widget.h"
#include "test_support.h"
#include "vtvw_log.h"
#include "widget_test_app.h"

// Runs posted events and the deferred deletions they leave.
inline void settle() {
    for (int n = 0; n < 3; ++n) {
        QCoreApplication::processEvents();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
}

// Every step of the stream menus' windows, in order.
inline std::vector<std::string>& view_events() {
    static std::vector<std::string> events;
    return events;
}

// A stream window that records what the menu does with it.
class StubView final : public CJXStreamView {
public:
    static inline bool fail_display = false;
    static inline StubView* last = nullptr;

    explicit StubView(const QString& title) : title(title) {
        view_events().push_back("create");
        last = this;
    }
    ~StubView() override {
        // The capture must still run here when the window goes first.
        const bool running = capture != nullptr && capture->capture_flag.load() == CAPTURE_RUNNING;
        view_events().push_back(running ? "delete (capture running)" : "delete (capture stopped)");
        if (last == this) {
            last = nullptr;
        }
    }
    bool start_display(capture_ctx_t* c, bool allow_opengl) override {
        capture = c;
        view_events().push_back(allow_opengl ? "start_display opengl" : "start_display");
        return !fail_display;
    }
    void stop_display() override {
        const bool running = capture != nullptr && capture->capture_flag.load() == CAPTURE_RUNNING;
        view_events().push_back(running ? "stop_display (capture running)" : "stop_display (capture stopped)");
    }
    void show() override { view_events().push_back("show"); }
    void on_closed(std::function<void()> closed) override { closed_ = std::move(closed); }
    // What the window's close button does: report the closing from inside the close handling.
    void close_by_user() {
        closed_();
        view_events().push_back("close handled");
    }

    QString title;
    capture_ctx_t* capture = nullptr;

private:
    std::function<void()> closed_;
};

// The window with its protected parts reachable.
class TestWindow : public CJXVantioViewerWidget {
public:
    using CJXVantioViewerWidget::set_panel_port;
    int32_t editors_dirty() const { return editors_dirty_.load(); }
    system_info_t* selected_system() const { return sel_system_; }
    if_info_t* selected_if() const { return sel_if_; }
    device_info_t* selected_device() const { return sel_device_; }
    ui_xml_info_t* panel() const { return xml_info_; }
};

struct info_box_record {
    QString title;
    QString text;
};
inline std::vector<info_box_record>& info_boxes() {
    static std::vector<info_box_record> boxes;
    return boxes;
}
inline void record_info_box(QWidget*, const QString& title, const QString& text) {
    info_boxes().push_back({title, text});
}

// The icons from the program folder, a program folder of the test's own ("global.ini"), screen scale 100,
// English, Auto polling.
inline void start_viewer_settings(const std::string& program_folder) {
    QDir::setCurrent(VTVW_BIN_DIR);
    load_app_icons();
    vtvw_config::set_program_folder_for_tests(program_folder);
    dpi_value() = 96;
    vtvw_config::set_dpi_source(dpi_answer);
    CJXAppConfig::load_file();
    CJXAppConfig::set_language(0);
    CJXAppConfig::set_polling_config(0);
}

class MainWindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        application();
        std::filesystem::create_symlink(FakeProducer::file(), producer_.path() / "corvane_cxp.cti");
        start_viewer_settings(program_.path().string());
        log_set_print_level(0, VTVW_LOG_DBG);
        fake().fake_cti_reset();
        view_events().clear();
        info_boxes().clear();
        StubView::fail_display = false;
        CJXButMenu::set_popup_enabled(false);
        CJXButMenu::set_view_factory([](const QString& title) { return new StubView(title); });
        CJXVantioViewerWidget::set_info_box(record_info_box);
    }
    void TearDown() override {
        delete window_;
        window_ = nullptr;
        settle();
        CJXButMenu::set_view_factory(nullptr);
        CJXButMenu::set_popup_enabled(true);
        vtvw_config::set_dpi_source(nullptr);
        vtvw_config::set_program_folder_for_tests("");
        log_set_print_level(0, 0);
    }

    static FakeProducer& fake() { return FakeProducer::get(); }

    // The fake's shape with a frame timer on every stream, so that stopping captures never waits for the
    // capture thread's event timeout.
    static void shape_with_frames(int interfaces, int devices, int streams) {
        fake().fake_cti_set_shape(interfaces, devices, streams);
        for (int i = 0; i < interfaces; ++i)
            for (int j = 0; j < devices; ++j)
                for (int k = 0; k < streams; ++k) fake().fake_cti_set_frame_period_us(i, j, k, 2000);
    }

    // A shown window (the first resize reads the scale) after the start-up connection.
    TestWindow& open_window(int update_list = 1) {
        window_ = new TestWindow();
        window_->show();
        settle();
        window_->connect_process(update_list);
        settle();
        return *window_;
    }

    QWidget* stream_button(int i, int j, int k) const {
        ds_info_t* s = window_->api()->stream_record(i, j, k);
        return s != nullptr ? s->button : nullptr;
    }
    QWidget* device_button(int i, int j) const {
        device_info_t* d = window_->api()->device_record(i, j);
        return d != nullptr ? d->button : nullptr;
    }
    QWidget* if_button(int i) const { return window_->api()->system()->interfaces[i]->button; }
    static void click(QWidget* button) { static_cast<QPushButton*>(button)->click(); }

    TempFolder producer_;
    ScopedEnv producer_env_{"GENICAM_GENTL64_PATH_BRENLY", producer_.slash()};
    TempFolder program_;
    LogCapture log_;
    TestWindow* window_ = nullptr;
};
