// A camera's links changed from the feature panels, through the real producer and the driver host on the default
// simulated boards, under the test display: board 0 carries four one-link CXP-6 cameras and starts with its links
// paired (the first camera on links a and b, where the second camera sits on link b). The first camera's
// ConnectionConfig cell, and the board's CxpLinkConfiguration and CxpMode cells, are set to other values and back,
// with the stream stopped and while it runs. After each change the camera is listed again and streams, at the new
// setting or, when the camera does not connect at it, at the setting it had (the reason logged and shown); a
// setting the interface refuses is shown to the user and changes nothing.
#include <cstdlib>
#include <string>

#include <QAbstractItemView>
#include <QDir>
#include <QGuiApplication>
#include <QImage>
#include <QScreen>
#include <QScrollArea>
#include <QStatusBar>

#include "feature_cells.h"
#include "feature_panel.h"
#include "panel_testing.h"
#include "real_window_fixture.h"

namespace {

class LinkChangeGui : public RealWindowGui {
protected:
    void SetUp() override {
        RealWindowGui::SetUp();
        if (!HasFatalFailure()) open_connected_window();
    }

    // Board 0's panel drawn (its records are new after every reconnect).
    if_info_t* show_board() {
        CJXVantioAPI* api = window_->api();
        if (api == nullptr || api->system() == nullptr || api->system()->interfaces[0] == nullptr) return nullptr;
        if_info_t* board = api->system()->interfaces[0];
        static_cast<QPushButton*>(board->button)->click();
        settle();
        return window_->panel() != nullptr && window_->panel()->port == board->handle ? board : nullptr;
    }
    // Board 0's first camera, its panel drawn.
    device_info_t* show_camera() {
        if (show_board() == nullptr) return nullptr;
        device_info_t* camera = window_->api()->device_record(0, 0);
        if (camera == nullptr || camera->handle == nullptr || camera->rmt.button == nullptr) return nullptr;
        static_cast<QPushButton*>(camera->rmt.button)->click();  // Auto polling draws the camera's panel
        settle();
        return window_->panel() != nullptr && window_->panel()->port == camera->rmt.port ? camera : nullptr;
    }
    QString shown(const char* cell_name) {
        ui_node_t* cell = panel_entry(window_->panel(), cell_name);
        if (cell == nullptr) return "(no cell)";
        if (combo_of(*cell) != nullptr) return combo_of(*cell)->currentText();
        return slider_of(*cell) != nullptr ? QString::number(slider_of(*cell)->value()) : "(no editor)";
    }
    // What a user's choice in a cell of the shown panel does, and the events after it (the reconnect).
    void choose(const char* cell_name, const char* value) {
        ui_node_t* cell = panel_entry(window_->panel(), cell_name);
        ASSERT_NE(cell, nullptr) << cell_name;
        if (CJXComboBox* combo = combo_of(*cell)) {
            const int index = combo->findText(value);
            ASSERT_GE(index, 0) << value;
            combo->setCurrentIndex(index);
            combo->select(index);
        } else {
            CJXSlider* slider = slider_of(*cell);
            ASSERT_NE(slider, nullptr) << cell_name;
            slider->setValue(std::atof(value));
            slider->spin_set_value();
        }
        settle();
    }
    static bool draws_frames(CJXRenderWidget* render) {
        return render != nullptr && pump_until([&] { return render->frames_drawn() >= 3; });
    }

    LogCapture log_;
};

TEST_F(LinkChangeGui, TheFirstCamerasLinksChangeThereAndBackFromEachCellStoppedAndWhileStreaming) {
    ASSERT_NE(show_camera(), nullptr);
    ASSERT_EQ(camera_text(window_->api()->device_record(0, 0)->rmt.port, "ConnectionConfig"), "CXP6_X1");
    struct step_t {
        const char* cell;     // ConnectionConfig in the camera's panel, the others in the board's
        const char* asked;
        const char* reached;  // the camera's ConnectionConfig afterwards
        const char* setting;  // the cell's value afterwards, the one before when the camera did not connect
        int cameras;          // the cameras board 0 lists afterwards
    };
    // At CXP-3 the camera on links a and b meets the camera on link b, which runs CXP-3 as well, and does not
    // connect: the setting before is restored. On link a alone (one device per link) it runs CXP-3, and then the
    // pairing of the links is the setting that does not connect. With all four links one device, the board lists
    // one camera.
    const step_t steps[] = {
        {"ConnectionConfig", "CXP3_X1", "CXP6_X1", "CXP6_X1", 2},
        {"ConnectionConfig", "CXP1_X1", "CXP1_X1", "CXP1_X1", 2},
        {"ConnectionConfig", "CXP6_X1", "CXP6_X1", "CXP6_X1", 2},
        {"CxpLinkConfiguration", "CXP3_X1", "CXP6_X1", "CXP6_X1", 2},
        {"CxpLinkConfiguration", "CXP1_X1", "CXP1_X1", "CXP1_X1", 2},
        {"CxpLinkConfiguration", "CXP6_X1", "CXP6_X1", "CXP6_X1", 2},
        {"CxpMode", "3", "CXP6_X1", "3", 4},
        {"CxpLinkConfiguration", "CXP3_X1", "CXP3_X1", "CXP3_X1", 4},
        {"CxpMode", "1", "CXP3_X1", "3", 4},
        {"CxpLinkConfiguration", "CXP6_X1", "CXP6_X1", "CXP6_X1", 4},
        {"CxpMode", "0", "CXP6_X1", "0", 1},
        {"CxpMode", "1", "CXP6_X1", "1", 2},
    };
    for (bool streaming : {false, true}) {
        for (const step_t& step : steps) {
            SCOPED_TRACE(std::string(step.cell) + " " + step.asked + (streaming ? ", streaming" : ", stopped"));
            const bool camera_cell = std::string(step.cell) == "ConnectionConfig";
            ASSERT_NE(camera_cell ? static_cast<void*>(show_camera()) : static_cast<void*>(show_board()), nullptr);
            log_.clear();
            if (streaming) {
                ds_info_t* stream = window_->api()->stream_record(0, 0, 0);
                ASSERT_TRUE(stream != nullptr && stream->menu != nullptr);
                if (!stream->menu->started()) stream->menu->start_action()->trigger();
                ASSERT_TRUE(draws_frames(stream_window()));
            }
            choose(step.cell, step.asked);
            if_info_t* board = window_->api()->system()->interfaces[0];
            ASSERT_NE(board, nullptr);
            EXPECT_EQ(board->device_count, step.cameras);
            device_info_t* camera = window_->api()->device_record(0, 0);
            ASSERT_TRUE(camera != nullptr && camera->handle != nullptr) << "the camera is listed again";
            ASSERT_NE(camera->rmt.port, nullptr);
            EXPECT_EQ(camera_text(camera->rmt.port, "ConnectionConfig"), step.reached);
            const std::string asked = std::string(step.cell) == "CxpMode" ? std::string("CxpMode ") + step.asked
                                                                           : std::string(step.asked);
            if (std::string(step.asked) != step.setting) {
                EXPECT_TRUE(log_.has("no connection at " + asked + ", back to ")) << asked;
                EXPECT_TRUE(window_->form().statusbar->currentMessage().contains(QString::fromStdString(asked)));
                if (!streaming && std::string(step.cell) != "CxpLinkConfiguration") {
                    save(*window_, QString("viewer_link_change_%1_restored.png").arg(step.cell));
                }
            } else {
                EXPECT_TRUE(log_.has("open at ")) << asked;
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
            ASSERT_NE(camera_cell ? static_cast<void*>(show_camera()) : static_cast<void*>(show_board()), nullptr);
            EXPECT_EQ(shown(step.cell), step.setting);
        }
    }
    window_->api()->stream_record(0, 0, 0)->menu->stop_action()->trigger();
}

// A new grouping gives the camera on link c another device slot: its stream starts again there, on the same
// camera, and again in its first slot when the pairs come back.
TEST_F(LinkChangeGui, AStreamStartsAgainOnItsCameraInTheSlotOfTheNewGrouping) {
    CJXVantioAPI* api = window_->api();
    auto serial = [&](int slot) {
        device_info_t* camera = api->device_record(0, slot);
        return camera != nullptr && camera->rmt.port != nullptr ? camera_text(camera->rmt.port, "DeviceSerialNumber")
                                                                : std::string("(not open)");
    };
    auto started = [&](int slot) {
        ds_info_t* stream = api->stream_record(0, slot, 0);
        return stream != nullptr && stream->menu != nullptr && stream->menu->started();
    };
    ASSERT_NE(show_board(), nullptr);
    ASSERT_EQ(serial(1), "SIM00000003");
    static_cast<QPushButton*>(api->device_record(0, 1)->rmt.button)->click();  // its stream listed
    settle();
    ds_info_t* stream = api->stream_record(0, 1, 0);
    ASSERT_TRUE(stream != nullptr && stream->menu != nullptr);
    stream->menu->start_action()->trigger();
    ASSERT_TRUE(draws_frames(stream_window()));
    struct step_t {
        const char* mode;
        int slot;  // the camera's device slot at that grouping
        int cameras;
    };
    for (const step_t& step : {step_t{"3", 2, 4}, step_t{"1", 1, 2}}) {
        SCOPED_TRACE(step.mode);
        ASSERT_NE(show_board(), nullptr);
        choose("CxpMode", step.mode);
        ASSERT_EQ(api->system()->interfaces[0]->device_count, step.cameras);
        EXPECT_EQ(serial(step.slot), "SIM00000003");
        for (int slot = 0; slot < step.cameras; ++slot) {
            EXPECT_EQ(started(slot), slot == step.slot) << slot;
        }
        EXPECT_TRUE(draws_frames(stream_window())) << "no frame after the change";
    }
    api->stream_record(0, 1, 0)->menu->stop_action()->trigger();
}

// CXP5_X1 is a setting the camera offers but the interface cannot make: the user sees the interface's answer,
// and the camera stays open and as it was.
TEST_F(LinkChangeGui, ASettingTheInterfaceRefusesIsShownAndChangesNothing) {
    device_info_t* camera = show_camera();
    ASSERT_NE(camera, nullptr);
    const PORT_HANDLE port = camera->rmt.port;
    struct answer_t {
        int language;
        const char16_t* title;
        const char16_t* text;
    };
    for (const answer_t& in : {answer_t{0, u"Error!", u"ConnectionConfig CXP5_X1 refused: "},
                               answer_t{1, u"错误！", u"ConnectionConfig CXP5_X1 被拒绝："}}) {
        SCOPED_TRACE(in.language);
        (in.language == 0 ? window_->form().act_english : window_->form().act_chinese)->trigger();
        log_.clear();
        ModalAnswers answers;
        choose("ConnectionConfig", "CXP5_X1");
        ASSERT_EQ(answers.boxes.size(), 1u);
        EXPECT_EQ(answers.boxes[0].title, QString::fromUtf16(in.title));
        EXPECT_TRUE(answers.boxes[0].text.startsWith(QString::fromUtf16(in.text))) << answers.boxes[0].text.toStdString();
        EXPECT_TRUE(log_.has("CxpLinkConfiguration CXP5_X1 refused"));
        EXPECT_EQ(camera->rmt.port, port) << "not closed";
        EXPECT_EQ(camera_text(port, "ConnectionConfig"), "CXP6_X1");
        EXPECT_EQ(shown("ConnectionConfig"), "CXP6_X1");
    }
}

// In the Chinese interface the line that tells of a setting the camera did not connect at is Chinese; the log
// line stays English.
TEST_F(LinkChangeGui, TheFallBackLineFollowsTheLanguage) {
    window_->form().act_chinese->trigger();
    ASSERT_NE(show_camera(), nullptr);
    choose("ConnectionConfig", "CXP3_X1");
    EXPECT_TRUE(log_.has("device0: no connection at CXP3_X1, back to Default"));
    EXPECT_EQ(window_->form().statusbar->currentMessage(), QString::fromUtf16(u"device0：以 CXP3_X1 无法连接，已恢复为 Default"));
    save(*window_, "viewer_link_change_fallback_zh.png");
    ASSERT_NE(show_camera(), nullptr);
    EXPECT_EQ(shown("ConnectionConfig"), "CXP6_X1");
}

// The camera's ConnectionConfig cell shows its entry, and the list it opens shows the current entry's text in its
// row as the screen shows it (the row was an empty white one).
TEST_F(LinkChangeGui, TheConnectionConfigCellAndItsListShowTheCurrentEntry) {
    ASSERT_NE(show_camera(), nullptr);
    ui_node_t* cell = panel_entry(window_->panel(), "ConnectionConfig");
    ASSERT_NE(cell, nullptr);
    CJXComboBox* combo = combo_of(*cell);
    ASSERT_NE(combo, nullptr);
    EXPECT_EQ(combo->currentText(), "CXP6_X1");
    window_->findChild<QScrollArea*>("scr_xml")->ensureWidgetVisible(combo);
    settle();
    combo->showPopup();
    QAbstractItemView* list = combo->view();
    ASSERT_TRUE(pump_until([&] { return list->isVisible(); }));
    pump_until([] { return false; });  // the list is drawn (a short fixed pause, no condition to wait for)
    const QRect row =
        list->visualRect(list->model()->index(combo->currentIndex(), 0)) & list->viewport()->rect();
    // Inside the frame the list draws around its current row.
    const QRect on_screen = QRect(list->viewport()->mapToGlobal(row.topLeft()), row.size()).adjusted(3, 3, -3, -3);
    const QImage screen = QGuiApplication::primaryScreen()->grabWindow(0).toImage();
    QDir().mkpath(VTVW_SCREENSHOT_DIR);
    screen.save(QString(VTVW_SCREENSHOT_DIR) + "/viewer_link_change_connection_config_list.png");
    combo->hidePopup();
    // The entry's text: dark pixels in the row, which is lighter around them (an empty row has none).
    int dark = 0;
    for (int y = on_screen.top(); y <= on_screen.bottom(); ++y) {
        for (int x = on_screen.left(); x <= on_screen.right(); ++x) {
            dark += qGray(screen.pixel(x, y)) < 100 ? 1 : 0;
        }
    }
    EXPECT_GT(dark, 20) << "the current entry's row shows no text";
    EXPECT_LT(dark, on_screen.width() * on_screen.height() / 4);
}

}  // namespace
