// A camera's link configuration changed from its feature panel, through the real producer and the driver host
// on the default simulated boards, under the test display: the first camera of board 0 (a one-link CXP-6
// camera on link a of a port that pairs links a and b, where a second one-link camera sits on link b) is set
// to another ConnectionConfig and back, with its stream stopped and while it runs. After each change the
// camera is listed again and streams, at the new setting or, when the camera does not connect at it, at the
// setting it had (the reason logged); a setting the interface refuses is shown to the user and changes nothing.
#include <string>

#include <QApplication>
#include <QPushButton>
#include <QStatusBar>

#include <vantio_stream/render_widget.h>

#include "cti_functions.h"
#include "feature_cells.h"
#include "feature_panel.h"
#include "main_window_fixture.h"
#include "panel_testing.h"
#include "real_host.h"

namespace {

class LinkChangeGui : public ::testing::Test {
protected:
    void SetUp() override {
        application();
        start_viewer_settings(program_.path().string());
        log_set_print_level(0, VTVW_LOG_INF);
        CJXButMenu::set_view_factory(nullptr);  // the real stream window
        CJXButMenu::set_popup_enabled(false);
        host_.start();
        window_ = new TestWindow();
        window_->show();
        settle();
        window_->connect_process(0);
        window_->form().but_connect->click();
        settle();
    }
    void TearDown() override {
        delete window_;
        window_ = nullptr;
        settle();
        host_.stop();
        CJXButMenu::set_popup_enabled(true);
        vtvw_config::set_dpi_source(nullptr);
        vtvw_config::set_program_folder_for_tests("");
    }

    // Board 0's first camera, its panel drawn (the records are new after every reconnect).
    device_info_t* show_camera() {
        CJXVantioAPI* api = window_->api();
        if (api == nullptr || api->system() == nullptr || api->system()->interfaces[0] == nullptr) return nullptr;
        static_cast<QPushButton*>(api->system()->interfaces[0]->button)->click();
        device_info_t* camera = api->device_record(0, 0);
        if (camera == nullptr || camera->handle == nullptr || camera->rmt.button == nullptr) return nullptr;
        static_cast<QPushButton*>(camera->rmt.button)->click();  // Auto polling draws the camera's panel
        settle();
        return window_->panel() != nullptr && window_->panel()->port == camera->rmt.port ? camera : nullptr;
    }
    static std::string connection_config(PORT_HANDLE port) {
        char text[64] = {};
        size_t size = sizeof(text) - 1;
        EXPECT_EQ(cti_function_table.m_jx_genapi_get_string(port, "ConnectionConfig", text, &size), GC_ERR_SUCCESS);
        return text;
    }
    // What a user's choice in the panel's ConnectionConfig cell does, and the events after it (the reconnect).
    void choose(const char* value) {
        ui_node_t* cell = panel_entry(window_->panel(), "ConnectionConfig");
        ASSERT_NE(cell, nullptr);
        CJXComboBox* combo = combo_of(*cell);
        ASSERT_NE(combo, nullptr);
        const int index = combo->findText(value);
        ASSERT_GE(index, 0) << value;
        combo->setCurrentIndex(index);
        combo->select(index);
        settle();
    }
    static CJXRenderWidget* stream_window() {
        for (QWidget* w : QApplication::topLevelWidgets()) {
            if (auto* render = qobject_cast<CJXRenderWidget*>(w); render != nullptr && render->isVisible()) {
                return render;
            }
        }
        return nullptr;
    }
    static bool draws_frames(CJXRenderWidget* render) {
        return render != nullptr && wait_until([&] {
                   QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
                   return render->frames_drawn() >= 3;
               });
    }

    TempFolder program_;
    RealHost host_;
    TestWindow* window_ = nullptr;
    LogCapture log_;
};

TEST_F(LinkChangeGui, TheFirstCameraChangesItsLinksThereAndBackStoppedAndWhileStreaming) {
    device_info_t* camera = show_camera();
    ASSERT_NE(camera, nullptr);
    ASSERT_EQ(connection_config(camera->rmt.port), "CXP6_X1");
    struct step_t {
        const char* asked;
        const char* reached;  // the camera at CXP-3 meets the camera on link b, which runs CXP-3 as well
    };
    const step_t steps[] = {{"CXP3_X1", "CXP6_X1"}, {"CXP1_X1", "CXP1_X1"}, {"CXP6_X1", "CXP6_X1"}};
    for (bool streaming : {false, true}) {
        for (const step_t& step : steps) {
            SCOPED_TRACE(std::string(step.asked) + (streaming ? ", streaming" : ", stopped"));
            log_.clear();
            if (streaming) {
                ds_info_t* stream = window_->api()->stream_record(0, 0, 0);
                ASSERT_TRUE(stream != nullptr && stream->menu != nullptr);
                if (!stream->menu->started()) stream->menu->start_action()->trigger();
                ASSERT_TRUE(draws_frames(stream_window()));
            }
            choose(step.asked);
            EXPECT_EQ(window_->api()->device_record(0, 0), camera) << "the same record, open again";
            ASSERT_NE(camera->handle, nullptr) << "the camera is listed again";
            ASSERT_NE(camera->rmt.port, nullptr);
            EXPECT_EQ(connection_config(camera->rmt.port), step.reached);
            if (std::string(step.asked) != step.reached) {
                EXPECT_TRUE(log_.has(std::string("no connection at ") + step.asked + ", back to "));
                EXPECT_TRUE(window_->form().statusbar->currentMessage().contains(step.asked));
            } else {
                EXPECT_TRUE(log_.has(std::string("open at link configuration ") + step.asked));
            }
            ds_info_t* stream = window_->api()->stream_record(0, 0, 0);
            ASSERT_TRUE(stream != nullptr);
            if (streaming) {
                ASSERT_NE(stream->menu, nullptr);
                EXPECT_TRUE(stream->menu->started()) << "the stream runs again";
            } else {
                ASSERT_EQ(stream_window(), nullptr);
                ASSERT_NE(stream->menu, nullptr);
                stream->menu->start_action()->trigger();
            }
            EXPECT_TRUE(draws_frames(stream_window())) << "no frame after the change";
            if (!streaming) stream->menu->stop_action()->trigger();
            settle();
            ASSERT_EQ(show_camera(), camera);
        }
    }
    window_->api()->stream_record(0, 0, 0)->menu->stop_action()->trigger();
}

// CXP5_X1 is a setting the camera offers but the interface cannot make: the user sees the interface's answer,
// and the camera stays open and as it was.
TEST_F(LinkChangeGui, ASettingTheInterfaceRefusesIsShownAndChangesNothing) {
    device_info_t* camera = show_camera();
    ASSERT_NE(camera, nullptr);
    const PORT_HANDLE port = camera->rmt.port;
    ModalAnswers answers;
    choose("CXP5_X1");
    ASSERT_EQ(answers.boxes.size(), 1u);
    EXPECT_EQ(answers.boxes[0].title, "Error!");
    EXPECT_TRUE(answers.boxes[0].text.startsWith("ConnectionConfig CXP5_X1: ")) << answers.boxes[0].text.toStdString();
    EXPECT_TRUE(log_.has("CxpLinkConfiguration CXP5_X1 refused"));
    EXPECT_EQ(camera->rmt.port, port) << "not closed";
    EXPECT_EQ(connection_config(port), "CXP6_X1");
    EXPECT_EQ(combo_of(*panel_entry(window_->panel(), "ConnectionConfig"))->currentText(), "CXP6_X1");
}

}  // namespace
