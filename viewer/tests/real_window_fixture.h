// The main window through the real producer and the driver host on the default simulated boards, under the test
// display: the viewer's settings in a program folder of the test's own, English, Auto polling, the real stream
// window; the camera's values as the producer reads them.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include <QApplication>
#include <QDir>
#include <QPushButton>

#include <vantio_stream/render_widget.h>

#include "cti_functions.h"
#include "main_window_fixture.h"
#include "real_host.h"

class RealWindowGui : public ::testing::Test {
protected:
    void SetUp() override {
        application();
        start_viewer_settings(program_.path().string());
        log_set_print_level(0, VTVW_LOG_INF);
        CJXButMenu::set_view_factory(nullptr);  // the real stream window
        CJXButMenu::set_popup_enabled(false);
        host_.start();
    }
    void TearDown() override {
        close_window();
        host_.stop();
        CJXButMenu::set_popup_enabled(true);
        vtvw_config::set_dpi_source(nullptr);
        vtvw_config::set_program_folder_for_tests("");
    }

    // A shown window after the start-up connection and a press of Connect, which lists the cameras.
    TestWindow& open_connected_window() {
        window_ = new TestWindow();
        window_->show();
        settle();
        window_->connect_process(0);
        window_->form().but_connect->click();
        settle();
        return *window_;
    }
    void close_window() {
        delete window_;
        window_ = nullptr;
        settle();
    }

    // The shown stream window, or null.
    static CJXRenderWidget* stream_window() {
        for (QWidget* w : QApplication::topLevelWidgets()) {
            if (auto* render = qobject_cast<CJXRenderWidget*>(w); render != nullptr && render->isVisible()) {
                return render;
            }
        }
        return nullptr;
    }
    // A screenshot into build/screenshots.
    static void save(QWidget& widget, const QString& name) {
        QCoreApplication::processEvents();
        QDir().mkpath(VTVW_SCREENSHOT_DIR);
        EXPECT_TRUE(widget.grab().save(QString(VTVW_SCREENSHOT_DIR) + "/" + name)) << name.toStdString();
    }
    // Runs the events until the condition holds; false when the bound passes first.
    static bool pump_until(const std::function<bool()>& condition) {
        return wait_until([&] {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
            return condition();
        });
    }

    static int64_t camera_integer(PORT_HANDLE port, const char* name) {
        int64_t value = -1;
        EXPECT_EQ(cti_function_table.m_jx_genapi_get_integer(port, name, &value), GC_ERR_SUCCESS) << name;
        return value;
    }
    static std::string camera_text(PORT_HANDLE port, const char* name) {
        char text[256] = {};
        size_t size = sizeof(text) - 1;
        EXPECT_EQ(cti_function_table.m_jx_genapi_get_string(port, name, text, &size), GC_ERR_SUCCESS) << name;
        return text;
    }

    TempFolder program_;
    RealHost host_;
    TestWindow* window_ = nullptr;
};
