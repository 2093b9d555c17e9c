// The main window on the offscreen platform against the fake producer: form geometry and scaling, texts and
// the language switch, the device tree (ids, rows, colours, selectors, refresh on a changed camera), the
// command buttons and menus, the capture-status wake-up, and the stream and remote-device menus with a
// stub stream window.
#include <QAction>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPointer>
#include <QScrollArea>
#include <QStatusBar>
#include <QToolButton>

#include <fstream>
#include <thread>

#include <vantio_stream/render_widget.h>

#include "main_window_fixture.h"
#include "other_config_widget.h"
#include "preview_widget.h"
#include "render_config_widget.h"
#include "shot_config_widget.h"
#include "text_table.h"

namespace {

// Drives the viewer's main window end to end in GoogleTest cases: a test shapes the fake producer,
// opens a window, acts through its form, and compares widgets, log, view events and producer
// counters. The settings a window takes at opening (dpi, language, environment, producer shape)
// are set before open_window(). Where a test goes through several windows it deletes one, clears
// window_ and calls settle() before opening the next, so that deferred deletions have run. The
// stub stream window records its events with the capture state at that moment, which is how the
// tests prove the order of window and capture steps. Two pure helpers, the button id coding and
// string splitting, are checked first without a window.
QString text(const char* key, int language) { return QString::fromUtf16(lookup_text(key, language)); }

// An id packs the type above bit 24 and then four six-bit fields: system from bit 18, interface
// from bit 12, device from bit 6, stream from bit 0. The first case gives 67108864 + 4096 + 128 +
// 3 = 67113091. Encoding keeps whatever it is given, while decoding drops the fields that the type
// does not use, so the two are not inverse for low types.
TEST(ButtonIdTest, EncodeAndDecode) {
    struct id_case {
        int type, system, interface, device, stream;
        int id;
        button_id_parts decoded;
    };
    // The rows with 63 put the largest value into a six-bit field, so a carry into the
    // neighbouring field would show. The last one fills all 24 low bits: (4 << 24) + (1 << 24) -
    // 1.
    const id_case cases[] = {
        {4, 0, 1, 2, 3, 4 * (1 << 24) + 1 * (1 << 12) + 2 * (1 << 6) + 3, {4, 0, 1, 2, 3}},
        // Below type 4 the stream bits are ignored, below type 2 the device bits, for type 0 the interface bits.
        {2, 0, 1, 2, 3, 2 * (1 << 24) + 1 * (1 << 12) + 2 * (1 << 6) + 3, {2, 0, 1, 2, 0}},
        {0, 5, 1, 2, 3, 5 * (1 << 18) + 1 * (1 << 12) + 2 * (1 << 6) + 3, {0, 5, 0, 0, 0}},
        {1, 0, 7, 0, 0, (1 << 24) + 7 * (1 << 12), {1, 0, 7, 0, 0}},
        {3, 63, 63, 63, 0, 3 * (1 << 24) + 63 * (1 << 18) + 63 * (1 << 12) + 63 * (1 << 6), {3, 63, 63, 63, 0}},
        {4, 63, 63, 63, 63, (4 << 24) + (1 << 24) - 1, {4, 63, 63, 63, 63}},
    };
    for (const id_case& c : cases) {
        const int id = encode_button_id(c.type, c.system, c.interface, c.device, c.stream);
        EXPECT_EQ(id, c.id);
        const button_id_parts p = decode_button_id(id);
        EXPECT_EQ(p.type, c.decoded.type) << id;
        EXPECT_EQ(p.system, c.decoded.system) << id;
        EXPECT_EQ(p.interface, c.decoded.interface) << id;
        EXPECT_EQ(p.device, c.decoded.device) << id;
        EXPECT_EQ(p.stream, c.decoded.stream) << id;
    }
}

// Separators at the ends or side by side give empty pieces, so ";x;" makes three. Empty input is
// the exception and makes no piece at all, so a caller has to check the size before it reads the
// first piece.
TEST(SplitStringTest, Pieces) {
    EXPECT_EQ(split_string("", ';'), std::vector<std::string>{});
    EXPECT_EQ(split_string("a", ';'), std::vector<std::string>{"a"});
    EXPECT_EQ(split_string("local:cam.zip;10000;2f00", ';'),
              (std::vector<std::string>{"local:cam.zip", "10000", "2f00"}));
    EXPECT_EQ(split_string(";x;", ';'), (std::vector<std::string>{"", "x", ""}));
}

// Scaled values are cut to whole pixels, not rounded: at 150 percent the connect button's 15, 75
// and 23 become 22, 112 and 34 (from 22.5, 112.5 and 34.5), and the feature area's 177 becomes
// 265.
TEST_F(MainWindowTest, FormAt100And150PercentWithFixedWindowSize) {
    struct scale_case {
        int dpi;
        int scale;
        QSize window;
        QRect connect, feature_area, ds_content, node_line;
        int bar_height;
    };
    const scale_case cases[] = {
        {96, 100, {1024, 768}, {40, 15, 75, 23}, {30, 177, 961, 511}, {0, 0, 139, 79}, {40, 706, 961, 16}, 23},
        {144, 150, {1536, 1152}, {60, 22, 112, 34}, {45, 265, 1441, 766}, {0, 0, 208, 118}, {60, 1059, 1441, 24},
         34},
    };
    for (const scale_case& c : cases) {
        SCOPED_TRACE(c.scale);
        // The dpi must be in place before open_window(), since the window is laid out while it
        // opens. 144 dpi against 96 gives 144 * 100 / 96 = 150 percent.
        dpi_value() = c.dpi;
        // Cleared for each pass, because the count of "main widget" lines below is meant for this
        // window alone: none at 100 percent, where nothing is resized, and one at 150.
        log_.clear();
        TestWindow& w = open_window(0);
        Ui_CJXVantioViewerWidget& ui = w.form();
        EXPECT_EQ(w.scale(), c.scale);
        EXPECT_EQ(w.size(), c.window);
        EXPECT_EQ(w.minimumSize(), c.window);
        EXPECT_EQ(w.maximumSize(), c.window);
        EXPECT_EQ(ui.but_connect->geometry(), c.connect);
        EXPECT_EQ(ui.scr_xml->geometry(), c.feature_area);
        EXPECT_EQ(ui.scrwc_ds->geometry(), c.ds_content);
        EXPECT_EQ(ui.lab_node->geometry(), c.node_line);
        // The bars keep the design's room for the form: the description line is not cut by the status bar,
        // whatever font the desktop gives the bars (the offscreen platform's is larger than the design's).
        EXPECT_EQ(ui.menubar->height(), c.bar_height);
        EXPECT_EQ(ui.statusbar->height(), c.bar_height);
        // Qt makes this tool button itself and shows it when the menus do not fit the bar. It may
        // not exist at all, so both a missing and a hidden button pass.
        auto* overflow = ui.menubar->findChild<QToolButton*>("qt_menubar_ext_button");
        EXPECT_TRUE(overflow == nullptr || !overflow->isVisible()) << "menus hidden in the overflow button";
        EXPECT_TRUE(ui.centralwidget->rect().contains(ui.lab_node->geometry()))
            << "central height " << ui.centralwidget->height();
        EXPECT_EQ(log_.count("main widget"), c.scale == 100 ? 0 : 1);
        if (c.scale == 150) {
            EXPECT_TRUE(log_.has("resize(150%) main widget"));
        }
        // The window must be gone before the next pass opens one. The pointer is cleared by hand
        // because delete leaves it dangling, and settle() then lets the event loop finish
        // deletions that were put off.
        delete window_;
        window_ = nullptr;
        settle();
    }
}

TEST_F(MainWindowTest, MenusInOrderWithAnEmptyToolMenu) {
    TestWindow& w = open_window(0);
    Ui_CJXVantioViewerWidget& ui = w.form();
    QStringList titles;
    for (QAction* action : ui.menubar->actions()) {
        titles << action->text();
    }
    // The spaces around the titles are part of the text and are compared too, so trimming them in
    // the text table fails here.
    EXPECT_EQ(titles, (QStringList{"   File   ", " Setting  ", "   Tool   ", "   Help   "}));
    EXPECT_EQ(ui.men_file->actions(), (QList<QAction*>{ui.act_preview, ui.act_exit}));
    EXPECT_EQ(ui.men_setting->actions(),
              (QList<QAction*>{ui.act_shot, ui.act_render, ui.act_other, ui.men_language->menuAction()}));
    EXPECT_EQ(ui.men_language->actions(), (QList<QAction*>{ui.act_english, ui.act_chinese}));
    // The menu counts as empty when no action in it is visible. Actions may still be there and can
    // be triggered from code, as the Info test does with act_info.
    for (QAction* action : ui.men_tool->actions()) {
        EXPECT_FALSE(action->isVisible()) << action->objectName().toStdString();
    }
    EXPECT_EQ(ui.act_preview->text(), "Preview");
    EXPECT_EQ(ui.but_start_stream->text(), "Start steam");
    EXPECT_EQ(ui.lab_date_stream->text(), "Data Streams");
}

TEST_F(MainWindowTest, LanguageFromTheIniAndEveryTextSwitchesWithTheLanguageActions) {
    // Stored before the window opens, because the window takes its first language from the
    // configuration. The fake's language is checked as well: the window has to pass its choice on
    // to the producer.
    CJXAppConfig::set_language(1);
    TestWindow& w = open_window(0);
    Ui_CJXVantioViewerWidget& ui = w.form();
    EXPECT_TRUE(ui.act_chinese->isChecked());
    EXPECT_FALSE(ui.act_english->isChecked());
    EXPECT_EQ(fake().fake_cti_language(), 1);
    // Pairs a table key with a function that reads the widget when it is called. A stored string
    // would freeze the text at the time the table was built, and the same rows could not serve
    // before and after a switch.
    struct shown_text {
        const char* key;
        std::function<QString()> shown;
    };
    const shown_text texts[] = {
        {"men_file", [&] { return ui.men_file->title(); }},
        {"men_setting", [&] { return ui.men_setting->title(); }},
        {"men_tool", [&] { return ui.men_tool->title(); }},
        {"men_help", [&] { return ui.men_help->title(); }},
        {"men_language", [&] { return ui.men_language->title(); }},
        {"act_exit", [&] { return ui.act_exit->text(); }},
        {"act_preview", [&] { return ui.act_preview->text(); }},
        {"act_shot", [&] { return ui.act_shot->text(); }},
        {"act_render", [&] { return ui.act_render->text(); }},
        {"act_other", [&] { return ui.act_other->text(); }},
        {"act_about", [&] { return ui.act_about->text(); }},
        {"act_english", [&] { return ui.act_english->text(); }},
        {"act_chinese", [&] { return ui.act_chinese->text(); }},
        {"but_connect", [&] { return ui.but_connect->text(); }},
        {"but_save", [&] { return ui.but_save->text(); }},
        {"but_load", [&] { return ui.but_load->text(); }},
        {"but_preview", [&] { return ui.but_preview->text(); }},
        {"but_start_stream", [&] { return ui.but_start_stream->text(); }},
        {"but_xml_refresh", [&] { return ui.but_xml_refresh->text(); }},
        {"lab_systems", [&] { return ui.lab_systems->text(); }},
        {"lab_interface", [&] { return ui.lab_interface->text(); }},
        {"lab_device", [&] { return ui.lab_device->text(); }},
        {"lab_rmt_device", [&] { return ui.lab_rmt_device->text(); }},
        {"lab_date_stream", [&] { return ui.lab_date_stream->text(); }},
    };
    // The full key is the window's class name followed by the field name, for example
    // "CJXVantioViewerWidgetbut_save". The temporary std::string lives until text() has returned,
    // so passing its c_str() is valid here.
    auto expect_language = [&](int language) {
        for (const shown_text& t : texts) {
            EXPECT_EQ(t.shown(), text((std::string("CJXVantioViewerWidget") + t.key).c_str(), language))
                << t.key << " in language " << language;
        }
    };
    expect_language(1);
    w.setting_render();  // an open dialog follows the switch
    // One trigger has to reach four places: the widgets, the stored configuration, the producer
    // and a settings dialog that is already open.
    ui.act_english->trigger();
    expect_language(0);
    EXPECT_EQ(CJXAppConfig::get_language(), 0);
    EXPECT_EQ(fake().fake_cti_language(), 0);
    EXPECT_TRUE(log_.has("set english"));
    EXPECT_EQ(w.render_dialog()->windowTitle(), text("render_config_widgettitle", 0));
    // Choosing the checked action again keeps it checked and the language.
    ui.act_english->trigger();
    EXPECT_TRUE(ui.act_english->isChecked());
    EXPECT_FALSE(ui.act_chinese->isChecked());
    EXPECT_EQ(CJXAppConfig::get_language(), 0);
    expect_language(0);
    ui.act_chinese->trigger();
    expect_language(1);
    EXPECT_FALSE(ui.act_english->isChecked());
}

// The Info action (invisible in the menu) starts the device-status program by its bare name, found on the
// program search path, and does not wait for it; a program that is not there is logged, nothing else.
TEST_F(MainWindowTest, InfoStartsTheDeviceStatusProgramFromTheSearchPath) {
    TestWindow& w = open_window(0);
    TempFolder bin;
    const std::filesystem::path marker = bin.path() / "started";
    const std::filesystem::path program = bin.path() / "vantio_device_status";
    // The script writes the path it was started by into the marker file. The unnamed stream is
    // destroyed at the end of this statement, so the script is complete and closed before it is
    // made executable and run.
    std::ofstream(program) << "#!/bin/sh\necho \"$0\" > \"" << marker.string() << "\"\n";
    std::filesystem::permissions(program, std::filesystem::perms::owner_all);
    {
        // The temporary folder comes first in PATH, so the bare program name is found there. The
        // block ends this guard's life before the second PATH guard is made further down.
        ScopedEnv path{"PATH", bin.path().string() + ":/usr/bin:/bin"};
        w.form().act_info->trigger();
    }
    EXPECT_TRUE(log_.has("started vantio_device_status"));
    // The program runs on its own after the trigger returns, so its result is polled. A size above
    // zero is required because the shell creates the file for the redirection before echo writes
    // to it; mere existence could be seen too early.
    ASSERT_TRUE(wait_until([&] {
        std::error_code error;
        const auto size = std::filesystem::file_size(marker, error);
        return !error && size > 0;
    }));
    std::ifstream in(marker);
    std::string started;
    std::getline(in, started);
    // The script sees its full path in $0 although it was started by the bare name, which proves
    // that the search path led to the copy in the temporary folder.
    EXPECT_EQ(started, program.string());

    TempFolder empty;
    // With PATH pointing at an empty folder the start fails. The log is the only sign of it, and
    // the empty box list confirms that the user is not interrupted.
    ScopedEnv path{"PATH", empty.path().string()};
    log_.clear();
    w.tool_info();
    EXPECT_TRUE(log_.has("start vantio_device_status fail"));
    EXPECT_TRUE(info_boxes().empty());
}

TEST_F(MainWindowTest, AboutBoxIsOneBoxWithVersionAndBuildLines) {
    TestWindow& w = open_window(0);
    w.form().act_about->trigger();
    QMessageBox* box = w.about_box();
    ASSERT_NE(box, nullptr);
    EXPECT_TRUE(box->isVisible());
    EXPECT_FALSE(box->isModal());
    EXPECT_EQ(box->text(), "   Version:        1.4.7.3d4b61a9\n   Build Time:     2024/05/07\n");
    EXPECT_EQ(box->windowTitle(), "about");
    EXPECT_EQ(box->button(QMessageBox::Ok)->text(), "OK");
    // The box from the first call is still there, so the second call has to reuse it and refresh
    // its text, title and button label. The pointer comparison below would catch a second box, the
    // texts a box left in the old language.
    w.set_lang_chinese(true);
    w.help_about();
    EXPECT_EQ(w.about_box(), box);
    EXPECT_EQ(box->text(), QString::fromUtf16(u"   版本号:        1.4.7.3d4b61a9\n   构建时间:      2024/05/07\n"));
    EXPECT_EQ(box->windowTitle(), QString::fromUtf16(u"关于"));
    EXPECT_EQ(box->button(QMessageBox::Ok)->text(), QString::fromUtf16(u"确定"));
}

TEST_F(MainWindowTest, PreviewReplacesTheGalleryAndSettingsDialogsAreMadeOnce) {
    TestWindow& w = open_window(0);
    w.form().but_preview->click();
    // A QPointer becomes null when its object is destroyed, so it can prove the deletion that a
    // raw pointer could not. It is already null right after the next trigger, with no settle()
    // between, so the old gallery is deleted at once and not later from the event loop.
    QPointer<CJXPreviewWidget> first = w.gallery();
    ASSERT_FALSE(first.isNull());
    EXPECT_TRUE(first->isVisible());
    EXPECT_EQ(first->windowTitle(), "Preview");
    EXPECT_TRUE(first->windowFlags() & Qt::Dialog);
    w.form().act_preview->trigger();
    EXPECT_TRUE(first.isNull());
    ASSERT_NE(w.gallery(), nullptr);
    EXPECT_TRUE(w.gallery()->isVisible());

    EXPECT_EQ(w.shot_dialog(), nullptr);
    w.form().act_shot->trigger();
    CJXShotConfigWidget* shot = w.shot_dialog();
    ASSERT_NE(shot, nullptr);
    // Hidden first, so that the visible state below can come only from the second trigger. The
    // unchanged pointer shows that the dialog was kept and shown again, unlike the gallery, which
    // is replaced.
    shot->hide();
    w.form().act_shot->trigger();
    EXPECT_EQ(w.shot_dialog(), shot);
    EXPECT_TRUE(shot->isVisible());
    w.form().act_render->trigger();
    w.form().act_other->trigger();
    EXPECT_NE(w.render_dialog(), nullptr);
    EXPECT_NE(w.other_dialog(), nullptr);
    // Tear-down twice (close, then destruction) deletes nothing twice; the gallery does not outlive the close.
    QPointer<CJXPreviewWidget> gallery = w.gallery();
    w.close();
    EXPECT_TRUE(gallery.isNull());
    EXPECT_EQ(w.shot_dialog(), nullptr);
    EXPECT_EQ(w.api(), nullptr);
    EXPECT_TRUE(log_.has("destory the widget"));
}

// The exit hook is a plain function, so it leaves its result in a global. The start value -1 tells
// "not called" apart from the expected 0.
int g_exit_code = -1;
void record_exit(int code) { g_exit_code = code; }

TEST_F(MainWindowTest, ExitTearsDownAndEndsWithZero) {
    shape_with_frames(1, 1, 1);
    TestWindow& w = open_window(1);
    w.api()->stream_record(0, 0, 0)->menu->start();
    // Drops the events of starting the stream, so that the list checked at the end holds just what
    // exit does.
    view_events().clear();
    // The hook stands in for ending the process, which would take the test program with it. It is
    // removed right after the trigger so that it does not stay set for later tests.
    CJXVantioViewerWidget::set_exit(record_exit);
    w.form().act_exit->trigger();
    CJXVantioViewerWidget::set_exit(nullptr);
    EXPECT_EQ(g_exit_code, 0);
    EXPECT_TRUE(log_.has("exit"));
    EXPECT_EQ(w.api(), nullptr);
    EXPECT_EQ(fake().fake_cti_calls("GCCloseLib"), 1);
    // The stream window is deleted while the capture still runs and the capture stops afterwards.
    // The other order would leave a window showing a capture that has already ended.
    EXPECT_EQ(view_events(), (std::vector<std::string>{"delete (capture running)"}));
}

// Buttons of the fake's tree: 2 interfaces x 2 devices x 3 streams.
TEST_F(MainWindowTest, TreeButtonRowsAndSizesFollowTheScale) {
    fake().fake_cti_set_shape(2, 2, 3);
    for (int dpi : {96, 144}) {
        dpi_value() = dpi;
        const int scale = dpi == 96 ? 100 : 150;
        SCOPED_TRACE(scale);
        TestWindow& w = open_window(1);
        const int height = 15 * scale / 100;
        for (int k = 0; k < 3; ++k) {
            QWidget* b = stream_button(0, 0, k);
            ASSERT_NE(b, nullptr);
            EXPECT_EQ(b->parentWidget(), w.form().scrwc_ds);
            // The row is multiplied out before the division, so the cut happens once per position
            // and does not add up. At 150 percent row 2 is 2 * 15 * 150 / 100 = 45, not twice the
            // cut height of 22, and a one-pixel gap between rows is therefore expected.
            EXPECT_EQ(b->geometry(), QRect(0, k * 15 * scale / 100, w.form().scrwc_ds->width(), height));
        }
        // The same positions as plain numbers, so that a mistake in the formula shared by the test
        // and the window would still be noticed.
        EXPECT_EQ(stream_button(0, 0, 1)->y(), scale == 150 ? 22 : 15);
        EXPECT_EQ(stream_button(0, 0, 2)->y(), scale == 150 ? 45 : 30);
        EXPECT_EQ(device_button(0, 1)->geometry(), QRect(0, height, 139 * scale / 100, height));
        EXPECT_EQ(if_button(1)->geometry(), QRect(0, height, 309 * scale / 100, height));
        EXPECT_EQ(w.api()->device_record(0, 0)->rmt.button->geometry(), QRect(0, 0, 229 * scale / 100, height));
        delete window_;
        window_ = nullptr;
        settle();
    }
}

TEST_F(MainWindowTest, AClickSelectsItsPathWithColoursAndShowsOnlyThatPath) {
    fake().fake_cti_set_shape(2, 2, 3);
    TestWindow& w = open_window(1);
    click(stream_button(1, 1, 2));
    EXPECT_EQ(w.select_level(), NODE_STREAM);
    EXPECT_EQ(w.select_if(), 1);
    EXPECT_EQ(w.select_device(), 1);
    EXPECT_EQ(w.select_ds(), 2);
    EXPECT_FALSE(w.get_tree_refreshed());
    // A null style means that the style is not compared. It is used for the hidden buttons, where
    // just the visibility matters.
    struct colour_case {
        QWidget* button;
        const char* style;
        bool shown;
    };
    CJXVantioAPI* api = w.api();
    // Red marks the clicked node. Blue marks the nodes above it and the remote device of the same
    // device. Black marks the other shown nodes, such as interface 0 or stream 0.
    const colour_case cases[] = {
        {api->system()->button, kTreeBlue, true},
        {if_button(0), kTreeBlack, true},
        {if_button(1), kTreeBlue, true},
        {device_button(1, 0), kTreeBlack, true},
        {device_button(1, 1), kTreeBlue, true},
        {device_button(0, 0), nullptr, false},  // devices of the other interface share the rows, hidden
        {api->device_record(1, 1)->rmt.button, kTreeBlue, true},
        {api->device_record(1, 0)->rmt.button, nullptr, false},
        {stream_button(1, 1, 0), kTreeBlack, true},
        {stream_button(1, 1, 2), kTreeRed, true},
        {stream_button(1, 0, 2), nullptr, false},
    };
    for (size_t n = 0; n < std::size(cases); ++n) {
        const colour_case& c = cases[n];
        ASSERT_NE(c.button, nullptr) << n;
        EXPECT_EQ(c.button->isVisible(), c.shown) << n;
        if (c.style != nullptr) {
            EXPECT_EQ(c.button->styleSheet(), c.style) << n;
        }
    }
    // Drawing the device made the menus of its remote device and streams.
    EXPECT_NE(api->device_record(1, 1)->rmt.menu, nullptr);
    EXPECT_NE(api->stream_record(1, 1, 0)->menu, nullptr);
    EXPECT_EQ(api->stream_record(1, 0, 0)->menu, nullptr);  // never drawn
    // The remote device and the streams hang below the same device, so this click moves the red
    // mark sideways: the stream that was red turns black, not blue, because it is not on the new
    // path.
    click(api->device_record(1, 1)->rmt.button);
    EXPECT_EQ(w.select_level(), NODE_RMT_DEVICE);
    EXPECT_EQ(api->device_record(1, 1)->rmt.button->styleSheet(), kTreeRed);
    EXPECT_EQ(stream_button(1, 1, 2)->styleSheet(), kTreeBlack);
}

TEST_F(MainWindowTest, ClicksKeepTheProducersSelectorsInStep) {
    fake().fake_cti_set_shape(2, 2, 1);
    fake().fake_cti_set_integer(0, 0, 0, "InterfaceSelector", 0, 1, 1);
    // Each interface has a DeviceSelector of its own, so both are set up. This lets the test see
    // that a device click writes the selector of its own interface and leaves the other alone.
    fake().fake_cti_set_integer(1, 0, 0, "DeviceSelector", 0, 1, 1);
    fake().fake_cti_set_integer(1, 1, 0, "DeviceSelector", 0, 1, 1);
    TestWindow& w = open_window(1);
    EXPECT_EQ(w.select_level(), NODE_INTERFACE);  // start-up selects from the selectors
    EXPECT_EQ(w.select_if(), 0);
    EXPECT_EQ(w.select_device(), 0);
    EXPECT_EQ(if_button(0)->styleSheet(), kTreeRed);

    click(if_button(1));  // interface 1 while the selector is 0: written
    EXPECT_EQ(fake().fake_cti_get_integer(0, 0, 0, "InterfaceSelector"), 1);
    EXPECT_EQ(w.select_if(), 1);
    click(w.api()->system()->button);  // the system click takes the interface from the selector
    EXPECT_EQ(w.select_level(), NODE_SYSTEM);
    EXPECT_EQ(w.selected_if(), w.api()->system()->interfaces[1]);
    // The two accessors differ after a system click: selected_if() returns the interface whose
    // children are shown, taken from the selector, while select_if() is -1. Code that needs the
    // shown interface at this level has to use the record, not the index.
    EXPECT_EQ(w.select_if(), -1);
    EXPECT_TRUE(device_button(1, 0)->isVisible());
    EXPECT_FALSE(device_button(0, 0)->isVisible());

    click(device_button(1, 1));  // device 1 of interface 1 while its selector is 0: written there only
    EXPECT_EQ(fake().fake_cti_get_integer(1, 1, 0, "DeviceSelector"), 1);
    EXPECT_EQ(fake().fake_cti_get_integer(1, 0, 0, "DeviceSelector"), 0);
    click(if_button(1));  // the interface click takes the device from the selector
    EXPECT_EQ(w.selected_device(), w.api()->device_record(1, 1));
    EXPECT_EQ(device_button(1, 1)->styleSheet(), kTreeBlue);

    // Remote-device and stream clicks keep their own index and write nothing.
    const int64_t writes = fake().fake_cti_calls("jx_genapi_set_integer");
    click(stream_button(1, 0, 0));
    EXPECT_EQ(w.select_device(), 0);
    EXPECT_EQ(fake().fake_cti_calls("jx_genapi_set_integer"), writes);

    // A selector beyond the table selects no child.
    fake().fake_cti_set_integer(0, 0, 0, "InterfaceSelector", 9, 9, 1);
    click(w.api()->system()->button);
    EXPECT_EQ(w.selected_if(), nullptr);
    EXPECT_EQ(w.selected_device(), nullptr);
    EXPECT_FALSE(device_button(1, 0)->isVisible());
}

TEST_F(MainWindowTest, StartUpWithoutSelectorsSelectsTheFirstInterfaceAndDevice) {
    fake().fake_cti_set_shape(2, 2, 1);
    TestWindow& w = open_window(1);
    EXPECT_EQ(w.select_level(), NODE_INTERFACE);
    EXPECT_EQ(w.selected_device(), w.api()->device_record(0, 0));
    EXPECT_TRUE(stream_button(0, 0, 0)->isVisible());
    // The start-up connection lists no devices: the system and its interfaces are shown.
    delete window_;
    window_ = nullptr;
    settle();
    // The first reference names the deleted window, so the second window gets a reference of its
    // own. With no device listed, the record is null and the index is -1, although the level is
    // still the interface.
    TestWindow& w2 = open_window(0);
    EXPECT_EQ(w2.select_level(), NODE_INTERFACE);
    EXPECT_EQ(w2.selected_device(), nullptr);
    EXPECT_EQ(w2.select_device(), -1);
}

// A camera that changed since the last refresh: the click refreshes the whole tree and selects the system.
// With a changed interface list the refresh frees every interface record of the shown selection (the address
// sanitizer build sees any later use of them).
TEST_F(MainWindowTest, AClickOnAnUnpluggedCameraRefreshesTheTreeAndSelectsTheSystem) {
    for (bool interfaces_changed : {false, true}) {
        SCOPED_TRACE(interfaces_changed ? "interface list changed" : "camera unplugged");
        fake().fake_cti_set_shape(2, 1, 2);
        TestWindow& w = open_window(1);
        click(stream_button(1, 0, 1));
        ASSERT_EQ(w.select_level(), NODE_STREAM);
        // The three pointers are taken before the click, since the refresh replaces the records
        // through which the button and the menu are reached.
        QPointer<QWidget> old_button = stream_button(1, 0, 1);
        QPointer<QWidget> old_interface = if_button(1);
        QPointer<CJXButMenu> old_menu = w.api()->stream_record(1, 0, 1)->menu;
        // From here the fake reports the camera as gone. The window does not notice by itself; the
        // next click on the tree finds the change.
        fake().fake_cti_set_device_online(1, 0, 0);
        if (interfaces_changed) {
            fake().fake_cti_set_interface_list_changed();
        }
        click(old_button);  // the button's own click closes its device
        EXPECT_TRUE(w.get_tree_refreshed());
        EXPECT_EQ(w.select_level(), NODE_SYSTEM);
        EXPECT_TRUE(log_.has("device offine, find change"));
        settle();
        EXPECT_TRUE(old_button.isNull());
        EXPECT_TRUE(old_menu.isNull());
        // Devices are closed on each refresh, so their buttons and menus go in both passes.
        // Interface buttons survive unless the interface list itself changed, so the expected
        // result is the loop variable.
        EXPECT_EQ(old_interface.isNull(), interfaces_changed);
        // The refresh reopened the camera with new buttons; the old ones are gone from the column.
        ASSERT_NE(stream_button(1, 0, 1), nullptr);
        // Two interfaces with one device of two streams each give 4 buttons. A stale button left
        // in the column would raise the count even if it were hidden.
        EXPECT_EQ(w.form().scrwc_ds->findChildren<QPushButton*>("pushButton").size(), 2 * 2);
        EXPECT_TRUE(if_button(0)->isVisible());
        EXPECT_TRUE(if_button(1)->isVisible());
        // A click that finds nothing changed resets the flag, so the flag speaks of the latest
        // click and not of the whole session.
        click(w.api()->system()->button);
        EXPECT_FALSE(w.get_tree_refreshed());
        delete window_;
        window_ = nullptr;
        settle();
    }
}

TEST_F(MainWindowTest, AStreamMenuWhoseSelectionRefreshesTheTreeIsNotUsedAfterItsNodeCloses) {
    shape_with_frames(1, 1, 2);
    TestWindow& w = open_window(1);
    ds_info_t* stream = w.api()->stream_record(0, 0, 1);
    // No click is needed to get here: start-up selects the first interface and device, and drawing
    // a device makes the menus of its streams.
    ASSERT_NE(stream->menu, nullptr);
    QPointer<CJXButMenu> menu = stream->menu;
    menu->start();
    ASSERT_TRUE(menu->started());
    view_events().clear();
    fake().fake_cti_set_device_online(0, 0, 0);
    // The context-menu request: the menu selects its stream, the selection closes the device and this menu.
    emit static_cast<QPushButton*>(stream->button)->customContextMenuRequested(QPoint(3, 3));
    EXPECT_TRUE(w.get_tree_refreshed());
    EXPECT_EQ(view_events(), (std::vector<std::string>{"delete (capture running)"}));
    ASSERT_FALSE(menu.isNull());  // still inside its own slot until the event loop runs
    settle();
    EXPECT_TRUE(menu.isNull());
}

TEST_F(MainWindowTest, StreamMenuStartsCaptureThenWindowAndStopsWindowBeforeCapture) {
    shape_with_frames(1, 1, 2);
    TestWindow& w = open_window(1);
    ds_info_t* stream = w.api()->stream_record(0, 0, 0);
    CJXButMenu* menu = stream->menu;
    ASSERT_NE(menu, nullptr);
    EXPECT_EQ(menu->frame_count(), 8);
    EXPECT_TRUE(menu->frame_action(2)->isChecked());
    // "32" in the frames submenu: the other choices are unchecked and the next start asks for 32 buffers.
    menu->frame_action(4)->trigger();
    EXPECT_EQ(menu->frame_count(), 32);
    for (int n = 0; n < 4; ++n) {
        EXPECT_FALSE(menu->frame_action(n)->isChecked()) << n;
    }
    menu->start_action()->trigger();
    EXPECT_TRUE(menu->started());
    EXPECT_TRUE(menu->displaying());
    EXPECT_EQ(stream->capture.capture_flag.load(), CAPTURE_RUNNING);
    EXPECT_TRUE(wait_until([&] { return fake().stats(0, 0, 0).announced == 32; }));
    ASSERT_NE(StubView::last, nullptr);
    EXPECT_EQ(StubView::last->capture, &stream->capture);
    // The title joins three parts with underscores: the "FGSN-0000" prefix, the device id and the
    // text of the stream's button.
    EXPECT_EQ(StubView::last->title, "FGSN-0000_" + QString(stream->capture.owner->device_record(0, 0)->device_id) +
                                         "_" + static_cast<QPushButton*>(stream->button)->text());
    // A second start while running must be refused with a log line. The event list below holds a
    // single "create", which shows that no second window was made.
    menu->start();
    EXPECT_TRUE(log_.has("have started"));
    menu->stop_action()->trigger();
    EXPECT_FALSE(menu->started());
    EXPECT_FALSE(menu->has_window());
    EXPECT_EQ(stream->capture.capture_flag.load(), CAPTURE_IDLE);
    EXPECT_EQ(view_events(), (std::vector<std::string>{"create", "start_display opengl", "show",
                                                       "delete (capture running)"}));

    // Closed by its own close button: display stops, then the capture; the window goes after its close handling.
    view_events().clear();
    menu->start();
    // This path differs from the stop action: the window is still handling its own close, so it
    // cannot be deleted yet. Display stops first, then the capture, and the window is deleted from
    // the event loop in settle(), by which time the capture has stopped.
    StubView::last->close_by_user();
    EXPECT_FALSE(menu->started());
    EXPECT_EQ(stream->capture.capture_flag.load(), CAPTURE_IDLE);
    settle();
    EXPECT_EQ(view_events(), (std::vector<std::string>{"create", "start_display opengl", "show",
                                                       "stop_display (capture running)", "close handled",
                                                       "delete (capture stopped)"}));

    // Around a size change: the window stays, the capture stops and starts again.
    view_events().clear();
    menu->start();
    // The two restart calls belong together. Between them the menu counts as not started but still
    // owns its window, and the second half resumes display in that window, so no new "create" or
    // "show" appears.
    menu->restart_stop();
    EXPECT_FALSE(menu->started());
    EXPECT_TRUE(menu->has_window());
    menu->restart_start();
    EXPECT_TRUE(menu->started());
    EXPECT_TRUE(menu->displaying());
    EXPECT_EQ(view_events(), (std::vector<std::string>{"create", "start_display opengl", "show",
                                                       "stop_display (capture running)", "start_display opengl"}));

    // Closing the main window deletes each stream window before its capture stops.
    view_events().clear();
    w.close();
    EXPECT_EQ(view_events(), (std::vector<std::string>{"delete (capture running)"}));
    EXPECT_EQ(fake().stats(0, 0, 0).acquiring, 0);
}

// The stream window's default geometry source: the sizes are required, the offsets optional.
TEST_F(MainWindowTest, TheStreamWindowReadsTheCamerasSizeThroughTheConsumer) {
    fake().fake_cti_set_shape(1, 1, 1);
    TestWindow& w = open_window(1);
    capture_ctx_t* capture = &w.api()->stream_record(0, 0, 0)->capture;
    remote_geometry g;
    ASSERT_TRUE(read_remote_geometry(capture, g));
    EXPECT_EQ(g.width, 64);
    EXPECT_EQ(g.height, 48);
    // The maximum falls back to the size itself when the camera offers no limit, so the width's
    // maximum equals 64. The height takes the limit reported with its own feature.
    EXPECT_EQ(g.max_width, 64);     // neither WidthMax nor SensorWidth: Width itself
    EXPECT_EQ(g.max_height, 3072);  // the maximum the producer reports for Height
    EXPECT_EQ(g.offset_x, 0);
    // Overwrites Width so that it can no longer be read as a size. A required value is then
    // missing and the whole read returns false; just the return value is checked, so g should not
    // be relied on after a failure.
    fake().fake_cti_set_integer(3, 0, 0, "Width", 0, 0, -1);
    EXPECT_FALSE(read_remote_geometry(capture, g));
}

TEST_F(MainWindowTest, StreamMenuStartFailuresShowTheErrorBoxAndLeaveNothingRunning) {
    shape_with_frames(1, 1, 1);
    TestWindow& w = open_window(1);
    ds_info_t* stream = w.api()->stream_record(0, 0, 0);
    CJXButMenu* menu = stream->menu;
    // The capture does not start (no payload size): the box, no window.
    fake().fake_cti_set_payload(0, 0, 0, 0);
    menu->start();
    EXPECT_TRUE(log_.has("start fail ret"));
    ASSERT_NE(menu->message_box(), nullptr);
    EXPECT_EQ(menu->message_box()->text(), "  unknow error    ");
    EXPECT_EQ(menu->message_box()->windowTitle(), "stream error");
    // A non-modal box of the stream's button, shown over it.
    QWidget* button = stream_button(0, 0, 0);
    EXPECT_EQ(menu->message_box()->parentWidget(), button);
    EXPECT_TRUE(menu->message_box()->isVisible());
    EXPECT_FALSE(menu->message_box()->isModal());
    EXPECT_TRUE(menu->message_box()->frameGeometry().contains(button->mapToGlobal(button->rect().center())));
    EXPECT_FALSE(menu->started());
    // No event at all: the window is created after the capture has started, so a capture that
    // fails to start leaves no window to clean up.
    EXPECT_TRUE(view_events().empty());
    // Restores a usable payload of 64 * 48 = 3072 bytes, so that the second failure below comes
    // from the display and not from the capture again.
    fake().fake_cti_set_payload(0, 0, 0, 64 * 48);
    // The window cannot display: it goes, then the capture stops.
    StubView::fail_display = true;
    menu->start();
    EXPECT_FALSE(menu->started());
    EXPECT_FALSE(menu->has_window());
    EXPECT_EQ(stream->capture.capture_flag.load(), CAPTURE_IDLE);
    // There is no "show" in the list: display is started first, so a window that cannot display is
    // deleted without having been seen. The capture is still running at that moment and is stopped
    // afterwards.
    EXPECT_EQ(view_events(),
              (std::vector<std::string>{"create", "start_display opengl", "delete (capture running)"}));
}

TEST_F(MainWindowTest, StartStreamStartsTheStreamsBelowTheSelection) {
    shape_with_frames(2, 2, 2);
    TestWindow& w = open_window(1);
    // Counts the running captures over the whole 2 x 2 x 2 tree rather than below the selection,
    // so a stream started by mistake elsewhere would show in the number. A missing record counts
    // as not running.
    auto started = [&] {
        int n = 0;
        for (int i = 0; i < 2; ++i)
            for (int j = 0; j < 2; ++j)
                for (int k = 0; k < 2; ++k) {
                    ds_info_t* s = w.api()->stream_record(i, j, k);
                    n += s != nullptr && s->capture.capture_flag.load() == CAPTURE_RUNNING ? 1 : 0;
                }
        return n;
    };
    click(stream_button(0, 0, 1));
    w.form().but_start_stream->click();
    EXPECT_EQ(started(), 1);
    click(device_button(0, 1));
    w.form().but_start_stream->click();
    // The one stream from before plus the two of device 1 on interface 0. The device click does
    // not stop what is already running.
    EXPECT_EQ(started(), 3);
    // The system: every stream of every opened device, the missing menus made first.
    EXPECT_EQ(w.api()->stream_record(1, 1, 0)->menu, nullptr);
    click(w.api()->system()->button);
    w.form().but_start_stream->click();
    EXPECT_EQ(started(), 8);
    EXPECT_NE(w.api()->stream_record(1, 1, 0)->menu, nullptr);
    EXPECT_TRUE(info_boxes().empty());
}

TEST_F(MainWindowTest, StartStreamAndXmlRefreshExplainWhatIsMissing) {
    // Built directly and not through open_window(), so no connection is made until the test asks
    // for it.
    TestWindow w;  // never connected: no consumer
    w.slot_start_stream_clicked();
    ASSERT_EQ(info_boxes().size(), 1u);
    EXPECT_EQ(info_boxes()[0].title, "Start steam");
    EXPECT_EQ(info_boxes()[0].text, "Please connect the device!");
    w.connect_process(1);
    // After connecting, the selection is an interface, not a remote device, so the refresh has
    // nothing to work on and says so in a box.
    w.slot_xml_refresh_clicked();
    ASSERT_EQ(info_boxes().size(), 2u);
    EXPECT_EQ(info_boxes()[1].title, "XML refresh");
    EXPECT_EQ(info_boxes()[1].text, "Please select the remote device!");
}

TEST_F(MainWindowTest, StartStreamWithoutAProducerSaysTheSystemHasNoInterface) {
    // Declared before the window so that it is in place when the window connects, and kept for the
    // whole test. The consumer then exists but has no interface, which gives another message than
    // a window that was never connected.
    ScopedEnv no_producer("GENICAM_GENTL64_PATH_BRENLY", program_.slash());
    TestWindow& w = open_window(1);
    EXPECT_TRUE(log_.has("not connect to device"));
    w.form().but_start_stream->click();
    ASSERT_EQ(info_boxes().size(), 1u);
    EXPECT_EQ(info_boxes()[0].text, "System has no interface!");
}

TEST_F(MainWindowTest, CaptureStatusOnlyFlagsAndWakesTheWindowForTheShownPort) {
    shape_with_frames(1, 1, 1);
    TestWindow& w = open_window(1);
    PORT_HANDLE port = w.api()->device_record(0, 0)->rmt.port;
    w.capture_status(port, 3);
    EXPECT_TRUE(log_.has("status is not start"));
    // Nothing is flagged while no panel shows this port, even for a status that counts. The flag
    // exists to refresh editors, and there are none to refresh.
    w.capture_status(port, CAPTURE_STATUS_STARTED);  // no panel shown
    EXPECT_EQ(w.editors_dirty(), 0);
    w.set_panel_port(port);
    // From a capture thread: the flag is set and the window is woken; the main thread clears it.
    std::thread capture([&] { w.capture_status(port, CAPTURE_STATUS_STOPPED); });
    capture.join();
    EXPECT_EQ(w.editors_dirty(), 1);
    QCoreApplication::processEvents();
    EXPECT_EQ(w.editors_dirty(), 0);
    // A real capture start reports through the consumer's callback on its capture thread.
    w.api()->stream_record(0, 0, 0)->menu->start();
    EXPECT_TRUE(wait_until([&] { return w.editors_dirty() == 1; }));
    QCoreApplication::processEvents();
    EXPECT_EQ(w.editors_dirty(), 0);
    // Takes the port back before the window closes, so that the panel does not go on naming a port
    // whose device is being closed.
    w.set_panel_port(nullptr);
}

// The snapshot settings' save folder.
void use_save_folder(const std::string& folder) {
    shot_config_t shot{};
    CJXAppConfig::get_shot_config(&shot);
    const std::u16string path = vtvw_config::utf8_to_utf16(folder);
    std::copy(path.begin(), path.end(), shot.save_path);
    // std::copy moves the characters without a terminator, so the end is marked by hand; otherwise
    // the rest of a longer earlier path would stay attached.
    shot.save_path[path.size()] = 0;
    CJXAppConfig::set_shot_config(&shot);
}

TEST_F(MainWindowTest, SaveXmlWritesTheCamerasFileIntoTheSerialAndDeviceFolder) {
    TempFolder save;
    use_save_folder(save.path().string());

    fake().fake_cti_set_shape(1, 1, 1);
    std::vector<uint8_t> bytes(0x2f00);
    for (size_t n = 0; n < bytes.size(); ++n) {
        // The step of 7 is odd, so the values repeat only after 256 bytes. Blocks that are
        // swapped, shifted by a few bytes or cut short in the transfer would make the comparison
        // fail.
        bytes[n] = static_cast<uint8_t>(n * 7);
    }
    fake().fake_cti_set_remote_register(0, 0, 0x10000, bytes.data(), static_cast<uint32_t>(bytes.size()));
    // The URL holds the file name, then address and length in hexadecimal without a prefix. They
    // match the register above: 10000 is 0x10000 and 2f00 is 0x2f00, or 12032 bytes.
    fake().fake_cti_set_url(0, 0, "local:cam.zip;10000;2f00");
    TestWindow& w = open_window(1);
    CJXButMenu* menu = w.api()->device_record(0, 0)->rmt.menu;
    ASSERT_NE(menu, nullptr);
    EXPECT_EQ(menu->frame_count(), 32);
    menu->save_xml_action()->trigger();
    const std::string folder = save.slash() + "FGSN-0000_" + w.api()->device_record(0, 0)->device_id + "/";
    std::ifstream file(folder + "cam.zip", std::ios::binary);
    ASSERT_TRUE(file.good()) << folder;
    const std::vector<uint8_t> written((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    EXPECT_EQ(written, bytes);

    // URLs that name no file in the folder, or no readable range, write nothing.
    const char* refused[] = {"local:../up.zip;10000;2f00", "local:a/b.zip;10000;2f00", "local:..;10000;10",
                             "local:x.zip;10000;0", "local:x.zip;zz;10", "local:x.zip;10000",
                             "local:y.zip;20000;10", "local:x.zip;10000;4000001"};
    for (const char* url : refused) {
        fake().fake_cti_set_url(0, 0, url);
        EXPECT_FALSE(save_xml_file(w.api()->device_record(0, 0)->rmt.port, folder)) << url;
    }
    fake().fake_cti_set_url(0, 0, "");
    EXPECT_FALSE(save_xml_file(w.api()->device_record(0, 0)->rmt.port, folder));
    EXPECT_TRUE(log_.has("GetPortURLInfo error"));
    // Just cam.zip from the first part may be in the folder, so a refused URL has not left even an
    // empty or partial file behind. The next check looks one level up, where "../up.zip" would
    // have landed.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), std::filesystem::directory_iterator()), 1);
    EXPECT_FALSE(std::filesystem::exists(save.path() / "up.zip"));
}

TEST_F(MainWindowTest, SaveXmlOfACameraWithoutStreamsUsesTheUnderscoreFolder) {
    TempFolder save;
    use_save_folder(save.path().string());
    // Without streams the two parts of the folder name are empty, and the underscore that joins
    // them is all that is left. The folder is still created and the file still saved.
    fake().fake_cti_set_shape(1, 1, 0);
    const uint8_t bytes[4] = {1, 2, 3, 4};
    fake().fake_cti_set_remote_register(0, 0, 0x8000, bytes, 4);
    // The scheme is written with a capital here and in lower case in the test above, so both
    // spellings have to be accepted.
    fake().fake_cti_set_url(0, 0, "Local:cam.xml;8000;4");
    TestWindow& w = open_window(1);
    w.api()->device_record(0, 0)->rmt.menu->save_xml();
    EXPECT_EQ(std::filesystem::file_size(save.path() / "_" / "cam.xml"), 4u);
}

TEST_F(MainWindowTest, ScreenshotsInEnglishAndChineseAt100And150Percent) {
    fake().fake_cti_set_shape(2, 2, 2);
    // Two scales and two languages make four images, each from a new window, because dpi and
    // language are taken when the window opens. The images are for viewing: the test checks that
    // they were written, not what they show.
    for (int dpi : {96, 144}) {
        for (int language : {0, 1}) {
            dpi_value() = dpi;
            CJXAppConfig::set_language(language);
            TestWindow& w = open_window(1);
            click(stream_button(1, 1, 1));
            const QString name = QString("viewer_main_window_%1_%2.png")
                                     .arg(language == 0 ? "en" : "zh")
                                     .arg(dpi == 96 ? "100" : "150");
            // Lets pending layout and paint events run, so that the picture shows the selection
            // made by the click.
            QCoreApplication::processEvents();
            // QPixmap::save() does not create folders and returns false when the target folder is
            // missing, so the folder is made first. mkpath() also succeeds when it already exists.
            QDir().mkpath(VTVW_SCREENSHOT_DIR);
            EXPECT_TRUE(w.grab().save(QString(VTVW_SCREENSHOT_DIR) + "/" + name));
            delete window_;
            window_ = nullptr;
            settle();
        }
    }
}

}  // namespace
