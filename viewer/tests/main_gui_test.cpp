// The main window through the real producer and the driver host on the default simulated boards, under the
// test display: connect, expand both boards, stream the four-link camera through its stream menu into a
// stream window, stop, switch the language; screenshots of the main window in English and Chinese at 100 %
// and 150 % and of the streaming window.
#include <QAction>
#include <QLabel>
#include <QApplication>
#include <QMenu>
#include <QScrollArea>

#include <vantio_stream/render_widget.h>

#include "main_window_fixture.h"
#include "real_host.h"
#include "text_table.h"

namespace {

class MainWindowGui : public ::testing::Test {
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
        delete window_;
        window_ = nullptr;
        settle();
        host_.stop();
        CJXButMenu::set_popup_enabled(true);
        vtvw_config::set_dpi_source(nullptr);
        vtvw_config::set_program_folder_for_tests("");
    }

    // A shown window, connected with its device lists, both boards expanded once (the last one stays selected).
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
    static int shown_buttons(QWidget* column) {
        int shown = 0;
        for (QPushButton* b : column->findChildren<QPushButton*>("pushButton")) {
            shown += b->isVisible() ? 1 : 0;
        }
        return shown;
    }
    static void save(QWidget& widget, const QString& name) {
        QCoreApplication::processEvents();
        QDir().mkpath(VTVW_SCREENSHOT_DIR);
        EXPECT_TRUE(widget.grab().save(QString(VTVW_SCREENSHOT_DIR) + "/" + name)) << name.toStdString();
    }
    static CJXRenderWidget* stream_window() {
        for (QWidget* w : QApplication::topLevelWidgets()) {
            if (auto* render = qobject_cast<CJXRenderWidget*>(w); render != nullptr && render->isVisible()) {
                return render;
            }
        }
        return nullptr;
    }

    TempFolder program_;
    RealHost host_;
    TestWindow* window_ = nullptr;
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

}  // namespace
