// The stream window on the offscreen platform, fed by a fake capture.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>
#include <vector>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QCursor>
#include <QDir>
#include <QFontMetrics>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QWheelEvent>

#include <vantio_render/gdi_render.h>

#include "app_config.h"
#include "app_icons.h"
#include "fake_capture.h"
#include "stream_window_testing.h"
#include "test_support.h"
#include "vantio_stream/render_widget.h"

namespace fs = std::filesystem;

namespace {

// Creates the one QApplication of this process on first use and hands out the same one afterwards.
// It is never deleted, so no widget or static object can outlive it.
QApplication& application()
{
    // QApplication keeps references to argc and argv, so they are static and live as long as it
    // does.
    static int argc = 1;
    static char name[] = "viewer_stream_window_tests";
    static char* argv[] = {name, nullptr};
    // The platform is read when the QApplication is constructed, so the variable must be set
    // before that; the initialiser runs once.
    static QApplication* app = [] {
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
        auto* created = new QApplication(argc, argv);
        // The working directory is put back after the icons are loaded, so relative paths used
        // later do not depend on this detour.
        const QString here = QDir::currentPath();
        QDir::setCurrent(VTVW_BIN_DIR);   // the icons load from res/ under the program folder
        load_app_icons();
        QDir::setCurrent(here);
        return created;
    }();
    return *app;
}

void screenshot(QWidget& w, const char* name)
{
    // Pending layout and state changes are handled first, so the picture shows the window as the
    // checks saw it.
    QApplication::processEvents();
    QDir().mkpath(VTVW_SCREENSHOT_DIR);
    w.grab().save(QString(VTVW_SCREENSHOT_DIR) + "/" + name);
}

// Gives each test its own temporary folder, which serves both as the program folder and as the
// place where shots are saved, and a known configuration record. The tests drive a window through
// its slots and a FakeCapture through publish or its timer, then look at labels, counters and
// written files.
class StreamWindowTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The application must exist before a test constructs a widget.
        application();
        app_config_t record = vtvw_config::default_record();
        const std::u16string path = vtvw_config::utf8_to_utf16(folder_.path().string());
        // The whole array is zeroed first, so nothing of the default path remains behind a shorter
        // one and the copied path ends in a zero. The path has to be shorter than the array, as
        // the copy does not check.
        std::fill(std::begin(record.shot.save_path), std::end(record.shot.save_path), u'\0');
        std::copy(path.begin(), path.end(), record.shot.save_path);
        // Without a prefix the files are named by their number alone, which the tests rely on when
        // they look for 0.png or 4.qrd.
        std::fill(std::begin(record.shot.prefix), std::end(record.shot.prefix), u'\0');
        record.shot.picture_type = SHOT_PNG;
        record.shot.name_type = 1;
        // In fps_for_index, index 0 is the fraction for which the pacer draws without waiting, so
        // tests can expect every single published frame to be drawn.
        record.render_fps_index = 0;
        record.language = 0;
        vtvw_config::replace_record_for_tests(record);
        vtvw_config::set_program_folder_for_tests(folder_.path().string());
        // The expected status texts are the English ones, so the language is set back here even if
        // an earlier test changed it.
        CJXAppConfig::set_language(0);
    }
    // Runs before folder_ is destroyed, so the program folder setting is dropped while the folder
    // still exists.
    void TearDown() override { vtvw_config::set_program_folder_for_tests(""); }
    // Changes shot settings in the middle of a test. The current record is read, altered and put
    // back as a whole, so the settings made in SetUp and by earlier calls stay in force.
    void set_shot(const std::function<void(shot_config_t&)>& change)
    {
        app_config_t record{};
        CJXAppConfig::get_all_config(&record);
        change(record.shot);
        vtvw_config::replace_record_for_tests(record);
    }
    // Continuous raw shots of every `every`th frame, stopped after `total`.
    void set_cont_by_frames(int every, int total)
    {
        // cont_mode 0 counts frames, while the test by time uses 1. Only these five fields change;
        // a save path set before stays.
        set_shot([&](shot_config_t& s) {
            s.picture_type = SHOT_RAW;
            s.cont_mode = 0;
            s.every_num = every;
            s.stop_by_num = 1;
            s.total_num = total;
        });
    }
    std::vector<fs::path> files_in(const std::string& folder)
    {
        std::vector<fs::path> files;
        // A folder that does not exist yet counts as empty, so a test can poll for the first file
        // before the window has made its folder.
        if (fs::is_directory(folder)) {
            for (const auto& e : fs::directory_iterator(folder)) {
                files.push_back(e.path());
            }
        }
        // The order is by name, not by number: 10.qrd comes before 2.qrd. Tests that care about
        // the sequence build the names or sort by content.
        std::sort(files.begin(), files.end());
        return files;
    }

    TempFolder folder_;
};

}  // namespace

TEST_F(StreamWindowTest, AWindowWhoseCaptureNeverReportsAPayloadFailsAfterTheWait)
{
    // start() is not called, so the payload size stays unreported and start_display has nothing to
    // go on.
    FakeCapture capture("Mono8", 64, 48, 1);
    // Must exist before start_display runs, since the message is looked up in what it has
    // collected.
    LogCapture log;
    CJXRenderWidget window("CVQ_Device0_Stream0");
    window.set_remote_geometry_source(fixed_geometry);
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_FALSE(window.start_display(&capture.ctx, false));
    // The lower bound proves that the window really waited for a late capture instead of giving up
    // at the first look.
    EXPECT_GE(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(2000));
    EXPECT_TRUE(log.has("capture not start or fail"));
    EXPECT_FALSE(window.display_running());
    EXPECT_EQ(window.renderer(), nullptr);

    // Unreadable remote sizes fail at once.
    capture.start();
    // The payload size is known by now, so this failure can only come from the geometry source.
    window.set_remote_geometry_source([](capture_ctx_t*, remote_geometry&) { return false; });
    EXPECT_FALSE(window.start_display(&capture.ctx, false));
    EXPECT_EQ(window.renderer(), nullptr);
}

TEST_F(StreamWindowTest, TheStatusLineShowsRatesAndTheFrameIsDrawn)
{
    FakeCapture capture("Mono8", 64, 48, 1);
    capture.start();
    // One frame every 5 ms, with timestamps 5000 us apart to match.
    capture.start_timer(std::chrono::milliseconds(5), 5000);
    CJXRenderWidget window("CVQ_Device0_Stream0");
    window.set_remote_geometry_source(fixed_geometry);
    window.show();
    ASSERT_TRUE(window.start_display(&capture.ctx, false));
    // The false passed to start_display asks for the software renderer, whose name in the status
    // line is GDI.
    EXPECT_FALSE(window.opengl_in_use());
    auto* status = window.findChild<QLabel*>("lab_status");
    // The rates are worked out over at least a second, so the text has to be waited for while
    // events are processed.
    ASSERT_TRUE(pump_until([&] { return status->text().contains("render fps"); }));
    const QString text = status->text();
    EXPECT_TRUE(text.startsWith(" GDI 64x48, Mono8, capture fps:")) << text.toStdString();
    EXPECT_TRUE(text.contains(", render fps:")) << text.toStdString();
    EXPECT_TRUE(text.contains(", capture frames:")) << text.toStdString();
    // 64x48 would fit the view many times over, but auto_scale stops at 100, so the picture is
    // shown at its own size.
    EXPECT_GT(window.frames_drawn(), 0u);
    // The fit scale: 64x48 in the view is shown at 100 %.
    EXPECT_EQ(window.scale(), 100);
    EXPECT_EQ(window.findChild<QLabel*>("lab_scale")->text(), "100%");
    screenshot(window, "stream_window_status.png");
    window.stop_display();
    // The display stops first and the publisher after it, so frames still arrive while the window
    // gives back what it holds. Only then is the held count final.
    capture.stop_timer();
    EXPECT_EQ(capture.held(), 0) << "every frame is given back at the stop";
    // publish sets this flag when it reuses a record that still has a user, that is, when a held
    // frame had left the ready list.
    EXPECT_FALSE(capture.overwritten_held);
}

TEST_F(StreamWindowTest, RenderRateZeroFreezesThePictureWhileTheStatusGoesOn)
{
    FakeCapture capture("Mono8", 64, 48, 1);
    capture.start();
    capture.start_timer(std::chrono::milliseconds(5), 5000);
    CJXRenderWidget window("w");
    window.set_remote_geometry_source(fixed_geometry);
    window.show();
    ASSERT_TRUE(window.start_display(&capture.ctx, false));
    // Drawing must be seen to run first; otherwise a count that stays put later would prove
    // nothing.
    ASSERT_TRUE(pump_until([&] { return window.frames_drawn() > 3; }));
    auto* status = window.findChild<QLabel*>("lab_status");
    // Index 5 is the negative fraction, for which pacer::decide returns paused on every call.
    window.fps_select(5);
    // The display thread picks the change up on its next pass. A status line without drawing is written by a pass
    // after the last drawing one (one thread, one pass after the other): from then on the count stays.
    ASSERT_TRUE(pump_until([&] { return status->text().contains("render fps:0.00"); }));
    // Taken only after a line with rate zero, because a frame drawn between fps_select and that
    // line would still raise the count.
    const uint64_t frozen = window.frames_drawn();
    int updates = 0;
    QString last = status->text();
    // Two further changes of the text show that the display thread is alive and only the drawing
    // has stopped. The text changes because the captured frame count keeps growing.
    ASSERT_TRUE(pump_until([&] {
        if (status->text() != last) {
            last = status->text();
            ++updates;
        }
        return updates >= 2;
    }));
    EXPECT_EQ(window.frames_drawn(), frozen);
    EXPECT_TRUE(last.contains("render fps:0.00")) << last.toStdString();
    // 10 fps again: drawing goes on.
    window.fps_select(3);
    // A changed fraction resets the pacer, so drawing resumes without making up for the time spent
    // paused.
    ASSERT_TRUE(pump_until([&] { return window.frames_drawn() > frozen; }));
    window.stop_display();
}

TEST_F(StreamWindowTest, ZoomStepsPresetsAndTheWheel)
{
    // No frame is published in this test: the zoom depends on the frame size reported at the
    // start, not on a picture being there.
    FakeCapture capture("Mono8", 640, 480, 1);
    capture.start();
    CJXRenderWidget window("w");
    window.set_remote_geometry_source(fixed_geometry);
    window.show();
    ASSERT_TRUE(window.start_display(&capture.ctx, false));
    auto* lab_scale = window.findChild<QLabel*>("lab_scale");
    window.scale_select(4);
    EXPECT_EQ(window.scale(), 100);
    window.slot_but_add_clicked();
    EXPECT_EQ(window.scale(), 101);
    EXPECT_EQ(lab_scale->text(), "101%");
    window.scale_select(5);
    window.slot_but_add_clicked();
    // From 200 the step is 1 plus (201 - 100) / 10 = 10, which gives 211.
    EXPECT_EQ(window.scale(), 211);
    window.slot_but_sub_clicked();
    // Stepping back takes 1 and then (210 - 100) / 10 = 11, so the result is 199 and not the 200
    // it came from.
    EXPECT_EQ(window.scale(), 199);
    // The widget has the scaled size rounded down: 1273 x 955 at 199 %.
    EXPECT_EQ(window.renderer()->size(), QSize(640 * 199 / 100, 480 * 199 / 100));
    // The wheel on the view zooms and is consumed.
    QWidget* viewport = window.findChild<QScrollArea*>("scr_render")->viewport();
    // An angle delta of 120 is one notch of a common wheel; negative turns zoom out. 199 becomes
    // 198 - 9 = 189, and the notch back gives 190 + 9 = 199.
    QWheelEvent down(QPointF(10, 10), QPointF(10, 10), QPoint(), QPoint(0, -120), Qt::NoButton, Qt::NoModifier,
                     Qt::NoScrollPhase, false);
    // Sent to the viewport because that is the widget under the mouse; the scroll area would
    // otherwise scroll on the same event.
    QApplication::sendEvent(viewport, &down);
    EXPECT_EQ(window.scale(), 189);
    QWheelEvent up(QPointF(10, 10), QPointF(10, 10), QPoint(), QPoint(0, 120), Qt::NoButton, Qt::NoModifier,
                   Qt::NoScrollPhase, false);
    QApplication::sendEvent(viewport, &up);
    EXPECT_EQ(window.scale(), 199);
    // The fit scale for a picture larger than the view: 640 x 360 view, 480 rows -> 75 %.
    window.resize(640, 404);
    // The layout must have settled before the fit is chosen, or it would be worked out for the old
    // view size.
    QApplication::processEvents();
    window.scale_select(0);
    const QSize view = viewport->size();
    // The expected value repeats the auto_scale formula on the real viewport, whose exact size
    // depends on the layout; the check after it makes sure that the cap of 100 is not what was
    // hit.
    EXPECT_EQ(window.scale(), std::min(100, std::min((view.width() * 100 + 99) / 640, (view.height() * 100 + 99) / 480)));
    EXPECT_LT(window.scale(), 100);
    screenshot(window, "stream_window_fit.png");
    // The widest scale text fits its label; the usual ones keep the tool row's font.
    window.scale_select(7);
    EXPECT_EQ(lab_scale->text(), "1000%");
    // Measured with the label's own font, since the label may use a smaller one for a long text.
    EXPECT_LE(QFontMetrics(lab_scale->font()).horizontalAdvance(lab_scale->text()), lab_scale->width());
    window.scale_select(5);
    // At 200 % the text is short again, so the font must have returned to the size of its
    // neighbour and not stayed reduced.
    EXPECT_EQ(lab_scale->font().pixelSize(), window.findChild<QLabel*>("lab_fps")->font().pixelSize());
    window.stop_display();
}

// The tool row at window widths from the minimum up, at screen scales 100 % and 150 %: no two visible controls
// overlap, every control stays inside the window, the stream buttons stay whole, the scale label's widest text
// ("1000%", also its text before the first display) is not cut, and a window wide enough keeps the form's places.
TEST_F(StreamWindowTest, ToolRowControlsNeverCoverEachOther)
{
    struct row_case {
        int dpi;   // 96: scale 100 %, 144: 150 %
        int width;
        bool form_places;
    };
    // Static, so the lambda needs no capture and returns the value of the current case each time
    // it is asked.
    static int s_dpi = 96;
    vtvw_config::set_dpi_source([]() -> std::optional<int> { return s_dpi; });
    // 976 and 977 lie on both sides of the width from which the form's places are kept at 100 %.
    // The narrowest case at 150 % is 960, which is 640 scaled.
    const row_case cases[] = {{96, 640, false},  {96, 700, false},  {96, 713, false},  {96, 760, false},
                              {96, 880, false},  {96, 976, false},  {96, 977, true},   {96, 1024, true},
                              {96, 1600, true},  {144, 960, false}, {144, 1200, false}, {144, 1536, true}};
    for (const row_case& c : cases) {
        // Set before the window is constructed, so the window is built for this scale from the
        // start.
        s_dpi = c.dpi;
        // Percent from dots per inch: 96 gives 100 and 144 gives 150. The expected pixel values
        // below are scaled with it and rounded down.
        const int s = c.dpi * 100 / 96;
        CJXRenderWidget window("w");
        window.resize(c.width, 620 * s / 100);
        window.show();
        QApplication::processEvents();
        // If a minimum size or the platform had changed the width, the case would measure
        // something else, so the test stops here.
        ASSERT_EQ(window.width(), c.width);
        const char* names[] = {"but_shot_one",        "but_shot_select",     "lab_fps", "com_fps",
                               "button_start_stream", "button_stop_stream",  "checkBox_focus_show",
                               "but_add",             "lab_scale",           "but_sub", "com_scale"};
        std::vector<std::pair<std::string, QRect>> placed;
        for (const char* name : names) {
            auto* w = window.findChild<QWidget*>(name);
            ASSERT_NE(w, nullptr) << name;
            // A control that is hidden or squeezed to no width covers nothing and is left out of
            // the comparison.
            if (w->isVisible() && w->width() > 0) {
                placed.emplace_back(name, w->geometry());
            }
        }
        const std::string at = "width " + std::to_string(c.width) + ", scale " + std::to_string(s);
        for (size_t i = 0; i < placed.size(); ++i) {
            EXPECT_GE(placed[i].second.left(), 0) << placed[i].first << " at " << at;
            // QRect::right() is the last column inside the rectangle, hence the - 1.
            EXPECT_LE(placed[i].second.right(), c.width - 1) << placed[i].first << " at " << at;
            // Starting at i + 1 compares each pair once and no control with itself. Controls that
            // merely touch do not intersect.
            for (size_t j = i + 1; j < placed.size(); ++j) {
                EXPECT_FALSE(placed[i].second.intersects(placed[j].second))
                    << placed[i].first << " covers " << placed[j].first << " at " << at;
            }
        }
        for (const char* name : {"button_start_stream", "button_stop_stream"}) {
            // 22 pixels at 100 % and 33 at 150 %, at narrow widths too: other controls have to
            // give way, not these two.
            EXPECT_EQ(window.findChild<QWidget*>(name)->width(), 22 * s / 100) << name << " at " << at;
        }
        auto* lab_scale = window.findChild<QLabel*>("lab_scale");
        // No display was started, so this is the text the label begins with; the width check below
        // needs it to be the widest one.
        ASSERT_EQ(lab_scale->text(), "1000%");
        EXPECT_LE(QFontMetrics(lab_scale->font()).horizontalAdvance(lab_scale->text()), lab_scale->width()) << at;
        if (c.form_places) {
            // At 150 % the start button sits at 458 * 150 / 100 = 687 with an edge of 33.
            EXPECT_EQ(window.findChild<QWidget*>("button_start_stream")->geometry(),
                      QRect(458 * s / 100, 0, 22 * s / 100, 22 * s / 100)) << at;
            EXPECT_EQ(window.findChild<QWidget*>("button_stop_stream")->geometry(),
                      QRect(485 * s / 100, 0, 22 * s / 100, 22 * s / 100)) << at;
            EXPECT_EQ(window.findChild<QWidget*>("checkBox_focus_show")->geometry(),
                      QRect(640 * s / 100, 6 * s / 100, 131 * s / 100, 16 * s / 100)) << at;
        }
        if (c.dpi == 96 && c.width == 640) {
            screenshot(window, "stream_window_narrow.png");
        }
    }
    // The source is shared by all windows of the process, so it is taken out again for the tests
    // that follow.
    vtvw_config::set_dpi_source(nullptr);
}

// The status line runs to the right edge while there is no pixel readout, and leaves the readout its place
// while there is one.
TEST_F(StreamWindowTest, TheStatusLineGivesWayToTheReadoutOnlyWhileItShows)
{
    FakeCapture capture("Mono8", 64, 48, 1);
    capture.start();
    capture.start_timer(std::chrono::milliseconds(5), 5000);
    CJXRenderWidget window("CVQ_Device0_Stream0");
    window.set_remote_geometry_source(fixed_geometry);
    window.show();
    ASSERT_TRUE(window.start_display(&capture.ctx, false));
    auto* status = window.findChild<QLabel*>("lab_status");
    auto* pos = window.findChild<QLabel*>("lab_pos");
    ASSERT_TRUE(pump_until([&] { return status->text().contains("capture frames"); }));
    // With the readout empty, the line takes the full width of the bottom 22 pixels.
    EXPECT_EQ(status->geometry(), QRect(0, window.height() - 22, window.width(), 22));
    // The size hint is the room the complete text wants, so this shows that nothing of it is lost.
    EXPECT_LE(status->sizeHint().width(), status->width()) << "the status line is cut";
    screenshot(window, "stream_window_status_full.png");

    // The mouse over the picture: the readout shows and the status line ends where it begins.
    QWidget* r = window.renderer();
    // The cursor itself is moved as well as the event sent, because an Enter event alone does not
    // change where QCursor says the mouse is.
    QCursor::setPos(r->mapToGlobal(QPoint(2, 2)));
    QEvent enter(QEvent::Enter);
    QApplication::sendEvent(r, &enter);
    // Some platforms ignore setPos, and then no readout can appear. GTEST_SKIP leaves the
    // function, so the display and the publisher are stopped before it.
    if (!pump_until([&] { return !pos->text().isEmpty(); }, std::chrono::seconds(5))) {
        window.stop_display();
        capture.stop_timer();
        GTEST_SKIP() << "the platform does not move the cursor";
    }
    // The readout takes the last 350 pixels and the status line ends exactly there, without a gap
    // or an overlap.
    EXPECT_EQ(status->geometry(), QRect(0, window.height() - 22, window.width() - 350, 22));
    EXPECT_EQ(pos->geometry(), QRect(window.width() - 350, window.height() - 22, 350, 22));
    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(r, &leave);
    // The readout is cleared through the event loop, so the width is compared only once its text
    // is gone.
    ASSERT_TRUE(pump_until([&] { return pos->text().isEmpty(); }));
    EXPECT_EQ(status->width(), window.width());
    window.stop_display();
    capture.stop_timer();
}

TEST_F(StreamWindowTest, TheReadoutCoversTheLastColumnButNotOnePast)
{
    FakeCapture capture("Mono16", 40, 30, 2);
    capture.start();
    // Each pixel holds its own index, row * 40 + column, so a readout from the wrong place shows a
    // wrong number. The frame is published before the display starts and waits in the ready list.
    ASSERT_TRUE(capture.publish(1000, [](uint8_t* p, size_t n, int64_t) {
        auto* words = reinterpret_cast<uint16_t*>(p);
        for (size_t i = 0; i < n / 2; ++i) {
            words[i] = static_cast<uint16_t>(i);
        }
    }));
    CJXRenderWidget window("w");
    window.set_remote_geometry_source(fixed_geometry);
    window.show();
    ASSERT_TRUE(window.start_display(&capture.ctx, false));
    window.scale_select(5);   // 200 %
    // The readout needs a drawn frame to read from, and exactly one was published.
    ASSERT_TRUE(pump_until([&] { return window.frames_drawn() == 1; }));
    // The last pixel: 29 * 40 + 39 = 1199.
    EXPECT_EQ(window.readout_at(QPoint(2 * 39, 2 * 29), true), "39,29:1199");
    // At 200 % each image column covers two widget columns, so 79 still belongs to column 39.
    EXPECT_EQ(window.readout_at(QPoint(2 * 39 + 1, 0), true), "39,0:39");
    // Widget column 80 maps to image column 40, one past the last; the next check does the same
    // for row 30.
    EXPECT_EQ(window.readout_at(QPoint(2 * 40, 0), true), "");
    EXPECT_EQ(window.readout_at(QPoint(0, 2 * 30), true), "");
    // The position is inside the picture, so the empty text comes from the false alone.
    EXPECT_EQ(window.readout_at(QPoint(0, 0), false), "");
    window.stop_display();
}

TEST_F(StreamWindowTest, AFrameStaysHeldUntilANewerOneHasBeenPaintedOverIt)
{
    // Four buffers published every millisecond; the GUI thread keeps grabbing the software renderer's
    // picture. Every grab must show one whole frame (all bytes equal), never a buffer being refilled.
    FakeCapture capture("Mono8", 256, 192, 1, 4, 1);
    capture.start();
    capture.start_timer(std::chrono::microseconds(1000), 1000);
    CJXRenderWidget window("w");
    window.set_remote_geometry_source(fixed_geometry);
    window.show();
    ASSERT_TRUE(window.start_display(&capture.ctx, false));
    // The picture is read through the software renderer, so the test needs to know that it is the
    // one in use.
    auto* gdi = dynamic_cast<CJXGdiRender*>(window.renderer());
    ASSERT_NE(gdi, nullptr);
    int checked = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
    while (std::chrono::steady_clock::now() < end) {
        QApplication::processEvents(QEventLoop::AllEvents, 5);
        // The image is deliberately not copied here: if it refers to the frame's buffer, a refill
        // of that buffer shows up in the checks below.
        const QImage image = gdi->current_image();
        if (image.isNull()) {
            continue;
        }
        // A deep copy of the picture as it is now, to be compared with the same image after the
        // publisher has gone on for about three frames.
        const QImage copy = image.copy();
        std::this_thread::sleep_for(std::chrono::milliseconds(3));   // publisher runs meanwhile
        const uchar first = image.constBits()[0];
        // Every seventh row and fifth column are enough to find a partly refilled buffer and keep
        // the loop quick.
        for (int y = 0; y < image.height(); y += 7) {
            const uchar* row = image.constScanLine(y);
            for (int x = 0; x < image.width(); x += 5) {
                ASSERT_EQ(row[x], first) << "torn picture at " << x << "," << y;
            }
        }
        // The first row, 256 bytes, must be unchanged. This catches a buffer that was refilled
        // completely, whose bytes are all equal again but of another frame.
        ASSERT_EQ(std::memcmp(copy.constBits(), image.constBits(), 256), 0);
        ++checked;
        // With four buffers, holding three leaves one for the publisher; a fourth held frame would
        // starve it.
        EXPECT_LE(window.held_frames(), 3);
    }
    // Null pictures are skipped, so without a minimum the loop could pass having compared nothing.
    EXPECT_GT(checked, 10);
    window.stop_display();
    capture.stop_timer();
    EXPECT_EQ(capture.held(), 0);
    EXPECT_FALSE(capture.overwritten_held);
}

// A size or format change restarts the capture under a kept window (stop_display, a new capture whose
// frames count from sequence 0 again, start_display): the window draws the new capture's frames at once,
// at the new size, and not only once their sequence numbers pass the last one drawn before.
TEST_F(StreamWindowTest, AWindowStartedAgainOnARestartedCaptureDrawsItsFirstFramesAtTheNewSize)
{
    FakeCapture before("Mono8", 64, 48, 1);
    before.start();
    CJXRenderWidget window("w");
    window.set_remote_geometry_source(fixed_geometry);
    window.show();
    ASSERT_TRUE(window.start_display(&before.ctx, false));
    for (int n = 0; n < 20; ++n) {
        ASSERT_TRUE(before.publish(1000 + n));
        // Waiting for each frame before publishing the next means none is skipped, and the last
        // sequence drawn is 19.
        ASSERT_TRUE(pump_until([&] { return window.frames_drawn() == static_cast<uint64_t>(n + 1); }));
    }
    window.stop_display();
    EXPECT_EQ(before.held(), 0);

    // Format, size and bytes per pixel all differ from the first capture, so anything kept from it
    // would show. The window stays the same object.
    FakeCapture after("Mono16", 32, 16, 2);
    after.start();
    ASSERT_TRUE(window.start_display(&after.ctx, false));
    auto* gdi = dynamic_cast<CJXGdiRender*>(window.renderer());
    ASSERT_NE(gdi, nullptr);
    for (int n = 0; n < 3; ++n) {
        ASSERT_TRUE(after.publish(5000 + n, [](uint8_t* p, size_t size, int64_t) { std::memset(p, 0x80, size); }));
        // The expected count begins at 1 again, so start_display has to reset it, and sequences 0
        // to 2 must be drawn although 19 was drawn before.
        ASSERT_TRUE(pump_until([&] { return window.frames_drawn() == static_cast<uint64_t>(n + 1); },
                               std::chrono::seconds(5)))
            << "frame " << n << " of the restarted capture not drawn";
    }
    // The drawn count and the renderer's picture need not change at the same moment, so the
    // picture is waited for separately.
    ASSERT_TRUE(pump_until([&] { return !gdi->current_image().isNull(); }));
    EXPECT_EQ(gdi->current_image().size(), QSize(32, 16));
    // This capture is declared after the window and so is destroyed before it; the display must
    // have let go of it by then.
    window.stop_display();
    EXPECT_EQ(after.held(), 0);
}

TEST_F(StreamWindowTest, SingleAndContinuousShotsByFramesIntoTheWindowFolder)
{
    // Sixteen buffers with up to eight unheld frames kept ready give the shots time to find the
    // frames they want.
    FakeCapture capture("Mono12", 32, 16, 2, 16, 8);
    capture.start();
    // The name contains both kinds of slash and a parent step. Each slash becomes an underscore,
    // so the name stays a single folder below the save path.
    CJXRenderWidget window("BOARD/../x\\y_dev0_ds0");
    window.set_remote_geometry_source(fixed_geometry);
    ASSERT_TRUE(window.start_display(&capture.ctx, false));
    const std::string folder = folder_.path().string() + "/BOARD_.._x_y_dev0_ds0";

    // A single shot of the next frame, index naming from 0.
    window.slot_but_shot_one_clicked();
    capture.publish(1000);
    ASSERT_TRUE(wait_until([&] { return files_in(folder).size() == 1; }));
    EXPECT_EQ(files_in(folder)[0].filename(), "0.png");

    // Continuous, every 3rd frame, stopped after 4: the numbers continue.
    set_cont_by_frames(3, 4);
    window.slot_act_cont_shot_clicked();
    window.slot_but_cont_shot_clicked();
    EXPECT_TRUE(window.cont_running());
    // Four shots at every third frame need ten frames, for example sequences 1, 4, 7 and 10. The
    // limit of 40 ends the loop if the run never stops by itself.
    for (int i = 0; i < 40 && window.cont_running(); ++i) {
        capture.publish(2000 + i);
        // The pause lets the display thread see each frame before newer ones push it out of the
        // ready list.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(wait_until([&] { return !window.cont_running(); }));
    const auto files = files_in(folder);
    // The single shot and the four of the run; a fifth from the run would mean that the count was
    // not kept.
    ASSERT_EQ(files.size(), 5u);
    for (int n = 1; n <= 4; ++n) {
        EXPECT_TRUE(fs::exists(folder + "/" + std::to_string(n) + ".qrd")) << n;
        // A raw file is the frame's bytes and nothing else: 32 * 16 pixels of 2 bytes, 1024 in
        // all.
        EXPECT_EQ(fs::file_size(folder + "/" + std::to_string(n) + ".qrd"), 32u * 16 * 2);
    }
    // The start button is back once the run stopped by its count.
    ASSERT_TRUE(pump_until([&] { return window.findChild<QPushButton*>("but_cont_shot")->isVisibleTo(&window); }));
    EXPECT_FALSE(window.findChild<QPushButton*>("but_cont_shot_click")->isVisibleTo(&window));
    window.stop_display();
    EXPECT_EQ(capture.held(), 0);
}

// A shot is told in the status line: where the picture went, or that it could not be saved, in the window's
// language; the rates come back 5 s (of the window's clock) after the last note.
TEST_F(StreamWindowTest, TheStatusLineTellsWhereAShotWentOrThatItFailedThenTheRatesComeBack)
{
    FakeCapture capture("Mono8", 16, 8, 1, 16, 4);  // a ready list short enough for the display not to back off
    capture.start();
    // Atomic because the clock function may be called from the display thread while the test moves
    // the time. It is declared before the window, so it outlives it.
    std::atomic<int64_t> clock{100000};
    CJXRenderWidget window("cam");
    window.set_remote_geometry_source(fixed_geometry);
    window.set_clock([&] { return clock.load(); });
    window.resize(1024, 620);
    ASSERT_TRUE(window.start_display(&capture.ctx, false));
    QLabel* status = window.findChild<QLabel*>("lab_status");
    ASSERT_NE(status, nullptr);
    const std::string folder = folder_.path().string() + "/cam";
    // A save folder in which a file has the window's folder name: no picture can be made there.
    const std::string blocked = folder_.path().string() + "/blocked";
    fs::create_directory(blocked);
    // The file occupies the name of the folder that the window would have to create.
    std::ofstream(blocked + "/cam") << "x";
    uint64_t ts = 1000;
    struct shot_case {
        const char* what;
        std::function<void()> take;
        int language;
        QString note;
    };
    // The cases run in this order on one window, and the file numbers continue: 0.png, 1.png, then
    // 2 to 4 as .qrd. A case moved or added in between changes the names expected after it.
    const shot_case cases[] = {
        {"single", [&] { window.slot_but_shot_one_clicked(); }, 0,
         QString::fromStdString("Picture saved: " + folder + "/0.png")},
        {"single, Chinese", [&] { window.slot_but_shot_one_clicked(); }, 1,
         QString::fromStdString("图片已保存：" + folder + "/1.png")},
        {"continuous, three frames",
         [&] {
             // Every frame, three in all; the note names the count and only the last file.
             set_cont_by_frames(1, 3);
             window.slot_act_cont_shot_clicked();
             window.slot_but_cont_shot_clicked();
         },
         0, QString::fromStdString("Pictures saved: 3, the last: " + folder + "/4.qrd")},
        {"into a folder that is a file",
         [&] {
             set_shot([&](shot_config_t& s) {
                 // Only the save path and picture type change. The window's folder name is still
                 // cam, which is a file there.
                 const std::u16string path = vtvw_config::utf8_to_utf16(blocked);
                 std::fill(std::begin(s.save_path), std::end(s.save_path), u'\0');
                 std::copy(path.begin(), path.end(), s.save_path);
                 s.picture_type = SHOT_PNG;
             });
             window.slot_act_shot_one_clicked();
             window.slot_but_shot_one_clicked();
         },
         0, QString::fromStdString("Picture not saved: " + blocked + "/cam")},
    };
    for (const shot_case& c : cases) {
        SCOPED_TRACE(c.what);
        CJXAppConfig::set_language(c.language);
        c.take();
        // A shot is taken from a frame that arrives after the request, so each poll publishes one
        // more.
        EXPECT_TRUE(pump_until([&] {
            capture.publish(ts += 1000);
            // The tooltip carries the whole note, while the line itself may have to shorten it;
            // that is why the text is only compared by its first 12 characters.
            return status->toolTip() == c.note;
        })) << status->toolTip().toStdString();
        EXPECT_TRUE(status->text().contains(c.note.left(12))) << status->text().toStdString();
        // The rates of the next seconds do not cover the note.
        clock += 1500;
        capture.publish(ts += 1000);
        // The condition is never met; the call just runs the event loop for 200 ms, so that a
        // wrong update would have time to appear.
        pump_until([] { return false; }, std::chrono::milliseconds(200));
        EXPECT_EQ(status->toolTip(), c.note);
    }
    screenshot(window, "stream_window_shot_failed.png");
    CJXAppConfig::set_language(0);
    // Together with the 1500 already added, more than 5 s have passed since the last note.
    clock += 5000;
    EXPECT_TRUE(pump_until([&] {
        clock += 20;  // time passes: the display draws again and the ready list empties
        capture.publish(ts += 1000);
        return status->text().startsWith(" GDI 16x8, Mono8,");
    })) << status->text().toStdString();
    // The tooltip belongs to the note, so it has to go along with it.
    EXPECT_TRUE(status->toolTip().isEmpty());
    window.stop_display();
}

// Needs neither a window nor the fixture: the place is worked out from rectangles alone.
TEST(StreamWindowPlaceTest, BesideTheMainWindowWhereThereIsRoomElseClearOfItsMenusAndTree)
{
    const QSize size(1024, 620), minimum(640, 404);
    struct place_case {
        const char* what;
        QRect screen, main, keep_clear, expected;
    };
    // The order of the cases is the order of preference. On the 1920 screen 896 columns remain on
    // the right, enough for the minimum of 640. On the 1280 x 1600 one only 256 remain, so the
    // window goes below, where 768 + 620 still fits. At 1280 x 1024 neither works, and the corner
    // gives 1280 - 1024 = 256 and 1024 - 620 = 404. On the smallest screen 600 - 185 leaves 415
    // rows, just above the minimum of 404.
    const place_case cases[] = {
        {"room for the whole window on the right", {0, 0, 2560, 1440}, {100, 100, 1024, 768}, {100, 100, 1024, 184},
         {1124, 100, 1024, 620}},
        {"narrower room on the right: shrunk to it", {0, 0, 1920, 1080}, {0, 0, 1024, 768}, {0, 0, 1024, 184},
         {1024, 0, 896, 620}},
        {"a panel above the screen's free area", {0, 30, 1920, 1050}, {0, 30, 1024, 768}, {0, 30, 1024, 184},
         {1024, 30, 896, 620}},
        {"main window at the right edge: left of it", {0, 0, 1920, 1080}, {896, 0, 1024, 768}, {896, 0, 1024, 184},
         {0, 0, 896, 620}},
        {"a tall screen: below it", {0, 0, 1280, 1600}, {0, 0, 1024, 768}, {0, 0, 1024, 184}, {0, 768, 1024, 620}},
        {"no room on any side: the screen's corner, below the tree", {0, 0, 1280, 1024}, {0, 0, 1024, 768},
         {0, 0, 1024, 185}, {256, 404, 1024, 620}},
        {"a screen smaller than the window: shortened to stay below the tree", {0, 0, 800, 600}, {0, 0, 1024, 768},
         {0, 0, 1024, 185}, {0, 185, 800, 415}},
    };
    for (const place_case& c : cases) {
        SCOPED_TRACE(c.what);
        const QRect place = stream_window_place(c.screen, c.main, c.keep_clear, size, minimum);
        EXPECT_EQ(place, c.expected);
        // These two hold for every case whatever place is expected, so they also catch a wrong
        // entry in the table.
        EXPECT_TRUE(c.screen.contains(place));
        EXPECT_FALSE(place.intersects(c.keep_clear));
    }
}

TEST_F(StreamWindowTest, ContinuousShotsByTimeAreSpacedAsSetOnTheFakeClock)
{
    // Up to 24 unheld frames stay ready, so saving may lag behind the publisher without a due
    // frame being lost.
    FakeCapture capture("Mono8", 16, 8, 1, 32, 24);
    capture.start();
    std::atomic<int64_t> clock{100000};
    CJXRenderWidget window("t");
    window.set_remote_geometry_source(fixed_geometry);
    window.set_clock([&] { return clock.load(); });
    ASSERT_TRUE(window.start_display(&capture.ctx, false));
    // One shot every 500 ms (unit 0), ended after 2 s (unit 1), which unit_ms turns into 2000 ms.
    set_shot([](shot_config_t& s) {
        s.picture_type = SHOT_RAW;
        s.cont_mode = 1;
        s.every_time = 500;
        s.every_time_unit = 0;
        s.stop_by_time = 1;
        s.total_time = 2;
        s.total_time_unit = 1;
    });
    window.slot_but_cont_shot_clicked();
    // Frames 120 ms apart (timestamps in microseconds); each frame's bytes hold its index.
    uint64_t ts = 1000000;
    std::vector<uint64_t> stamps;
    // The timestamps cover 29 * 120 = 3480 ms, so shots fall due at 0, 500 and so on up to 3000 ms
    // after the first frame.
    for (int i = 0; i < 30; ++i) {
        capture.publish(ts);
        stamps.push_back(ts);
        ts += 120000;
        std::this_thread::sleep_for(std::chrono::milliseconds(15));
    }
    // The spacing follows the frame timestamps and the total time follows the window's clock. The
    // timestamps have gone past 2 s, but the clock has not moved.
    EXPECT_TRUE(window.cont_running()) << "the fake clock has not passed the total time";
    // One millisecond over, because total_time_passed compares strictly and 2000 would not end the
    // run.
    clock = 100000 + 2001;
    ASSERT_TRUE(wait_until([&] { return !window.cont_running(); }));
    const auto files = files_in(folder_.path().string() + "/t");
    ASSERT_GE(files.size(), 5u);
    // The k-th file holds a frame whose timestamp is at least the first's + k x 500 ms.
    std::vector<uint64_t> saved;
    for (const auto& f : files) {
        std::ifstream in(f, std::ios::binary);
        // publish fills a frame with the low byte of its sequence. With 30 frames the first byte
        // is therefore the index into stamps.
        const int index = in.get();
        saved.push_back(stamps[static_cast<size_t>(index)]);
    }
    // The files come sorted by name, so the timestamps are put in order before they are compared
    // by position.
    std::sort(saved.begin(), saved.end());
    for (size_t k = 1; k < saved.size(); ++k) {
        EXPECT_GE(saved[k], saved[0] + k * 500000) << k;
        // Due times count from the first saved frame, not from the previous one, so delays do not
        // add up. At 500 ms the first frame is the one at 600; the next due time is 1000 and not
        // 1100, and is met at 1080.
        EXPECT_LT(saved[k], saved[0] + k * 500000 + 120000) << "the first frame at or after the due time";
    }
    window.stop_display();
}

TEST_F(StreamWindowTest, StoppingTheDisplayEndsARunAndRestoresTheStartButton)
{
    FakeCapture capture("Mono8", 16, 8, 1);
    capture.start();
    CJXRenderWidget window("s");
    window.set_remote_geometry_source(fixed_geometry);
    window.show();
    ASSERT_TRUE(window.start_display(&capture.ctx, false));
    // No frame is published, so the run cannot reach an end of its own and only stop_display can
    // finish it.
    window.slot_act_cont_shot_clicked();
    window.slot_but_cont_shot_clicked();
    EXPECT_TRUE(window.findChild<QPushButton*>("but_cont_shot_click")->isVisible());
    window.stop_display();
    EXPECT_FALSE(window.cont_running());
    // The buttons change through the event loop, so the start button is waited for, although the
    // run itself is already over when stop_display returns.
    ASSERT_TRUE(pump_until([&] { return window.findChild<QPushButton*>("but_cont_shot")->isVisible(); }));
    EXPECT_FALSE(window.findChild<QPushButton*>("but_cont_shot_click")->isVisible());
    screenshot(window, "stream_window_stopped.png");
}

