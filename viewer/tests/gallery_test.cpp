// The snapshot gallery and the picture viewer on the offscreen platform.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <QComboBox>
#include <QLabel>
#include <QPushButton>

#include "gallery_fixture.h"
#include "picture_reader.h"
#include "preview_image.h"
#include "preview_widget.h"

namespace fs = std::filesystem;

namespace {

// The label is found by its object name, so renaming it in the widget makes findChild return null
// and this dereference crash. The text reads as current page over page count, such as "2/3".
QString page_text(CJXPreviewWidget& gallery) {
    return gallery.findChild<QLabel*>("labelPageInfo")->text();
}

// Counts with isVisibleTo, which tells whether a button would show if the gallery did. The tests
// do not show the gallery window itself, and isVisible is false for children of a window that is
// not shown.
int shown_thumbnails(CJXPreviewWidget& gallery) {
    int shown = 0;
    for (int slot = 0; slot < CJXPreviewWidget::kSlots; ++slot) {
        shown += gallery.thumbnail_button(slot)->isVisibleTo(&gallery) ? 1 : 0;
    }
    return shown;
}

// The zero padding makes name order equal number order: shot_002.png sorts before shot_010.png,
// where unpadded names would put 10 before 2. The tests rely on this to know which file lands in
// which slot.
std::string numbered(int n, const char* extension) {
    char name[32];
    std::snprintf(name, sizeof name, "shot_%03d%s", n, extension);
    return name;
}

// A BMP header that claims 30000 x 30000 pixels of 24 bits and carries no pixel data.
void write_huge_bmp_header(const std::string& path) {
    // Bytes not set below stay zero, which in this format also means no compression.
    unsigned char header[54] = {'B', 'M'};
    // Stores the value lowest byte first, as BMP requires, whatever the byte order of the machine.
    auto put32 = [&](int offset, uint32_t value) {
        for (int n = 0; n < 4; ++n) {
            header[offset + n] = static_cast<unsigned char>(value >> (8 * n));
        }
    };
    // The u suffixes matter: the product is 2,700,000,000, which overflows a signed 32-bit int but
    // fits in uint32_t. A row takes 90,000 bytes, already a multiple of 4, so no row padding has
    // to be added.
    put32(2, 54 + 30000u * 30000u * 3u);
    put32(10, 54);
    put32(14, 40);
    put32(18, 30000);
    put32(22, 30000);
    header[26] = 1;
    header[28] = 24;
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(header), sizeof header);
}

// Blocks the loader of the first page fill at one slot until its run flag is cleared.
struct BlockingHook {
    // Set by the test before the gallery is built; -1 matches no slot, so an unconfigured hook
    // only counts calls.
    std::atomic<int> block_slot{-1};
    std::atomic<bool> reached{false};
    // True only if the wait ended because the run flag was cleared, not because the time limit
    // passed.
    std::atomic<bool> saw_stop{false};
    std::atomic<bool> released{false};
    std::atomic<int> calls_while_blocking{0};

    // Runs on the loader's thread while the test thread polls the fields, hence the atomics. The
    // gallery passes the slot and the run flag of the loader making the call.
    void operator()(int slot, const std::atomic<bool>& run) {
        // After the one block has ended, later calls pass straight through uncounted. A second
        // loader can therefore fill its page without blocking, and calls_while_blocking keeps
        // describing the first loader alone.
        if (released.load()) {
            return;
        }
        calls_while_blocking.fetch_add(1);
        if (slot != block_slot.load()) {
            return;
        }
        reached.store(true);
        // The limit keeps a gallery that never clears the flag from hanging the test run; saw_stop
        // then stays false and the test fails instead.
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (run.load() && std::chrono::steady_clock::now() < end) {
            std::this_thread::yield();
        }
        // saw_stop is written before released, so whoever sees released set can also rely on
        // saw_stop.
        saw_stop.store(!run.load());
        released.store(true);
    }
};

// The picture lies directly in the root, so it must not be listed: only sub-folders count as
// streams. The second root does not exist at all and must behave the same, with the page text at
// "1/1" rather than "1/0".
TEST_F(GalleryTest, ARootWithoutSubFoldersShowsNothingOnOnePage) {
    write_picture(root_.slash() + "loose.png", 1);
    for (const std::string& root : {root_.path().string(), root_.slash() + "missing"}) {
        SCOPED_TRACE(root);
        use_root(root);
        CJXPreviewWidget gallery;
        EXPECT_EQ(gallery.findChild<QComboBox*>("comboBoxStreams")->count(), 0);
        EXPECT_EQ(page_text(gallery), "1/1");
        EXPECT_FALSE(gallery.loader_started());
        // The slots are called directly, so paging is tried even if the buttons are disabled.
        gallery.on_buttonNextPage_clicked();
        gallery.on_buttonPrevPage_clicked();
        EXPECT_EQ(page_text(gallery), "1/1");
        EXPECT_EQ(shown_thumbnails(gallery), 0);
    }
}

// With 12 slots a page, files 0 to 11 fill page 1, 12 to 23 page 2, and file 24 is alone on page
// 3.
TEST_F(GalleryTest, TwentyFiveFilesMakeThreePagesWithOneOnTheLast) {
    fs::create_directories(root_.path() / "stream0");
    for (int n = 0; n < 25; ++n) {
        write_picture(root_.slash() + "stream0/" + numbered(n, ".png"), n, 32, 24);
    }
    use_root(root_.path().string());
    CJXPreviewWidget gallery;
    ASSERT_EQ(gallery.folders(), QStringList{"stream0"});
    EXPECT_EQ(page_text(gallery), "1/3");
    // Thumbnails arrive through the event loop after loading, so they need settle, while the page
    // text is already right when the constructor returns.
    ASSERT_TRUE(settle([&] { return shown_thumbnails(gallery) == 12; }));
    EXPECT_EQ(gallery.thumbnail_caption(11)->text(), QString::fromStdString(numbered(11, ".png")));
    EXPECT_FALSE(gallery.thumbnail_button(0)->icon().isNull());

    gallery.findChild<QPushButton*>("buttonNextPage")->click();
    EXPECT_EQ(page_text(gallery), "2/3");
    gallery.findChild<QPushButton*>("buttonNextPage")->click();
    EXPECT_EQ(page_text(gallery), "3/3");
    // Waiting for the caption of file 24, not for a count, ensures that the fill seen is that of
    // page 3 and not a leftover of an earlier page.
    ASSERT_TRUE(settle([&] { return gallery.thumbnail_caption(0)->text() == QString::fromStdString(numbered(24, ".png")); }));
    gallery.findChild<QPushButton*>("buttonNextPage")->click();  // nothing past the last page
    EXPECT_EQ(page_text(gallery), "3/3");
    ASSERT_TRUE(settle([&] { return gallery.thumbnail_caption(0)->isVisibleTo(&gallery); }));
    EXPECT_EQ(shown_thumbnails(gallery), 1);
    EXPECT_EQ(gallery.thumbnail_caption(0)->text(), QString::fromStdString(numbered(24, ".png")));
    // Slots 1 to 11 were in use on the full pages, so this shows that a short page hides what they
    // held.
    for (int slot = 1; slot < CJXPreviewWidget::kSlots; ++slot) {
        EXPECT_FALSE(gallery.thumbnail_caption(slot)->isVisibleTo(&gallery)) << slot;
    }
    gallery.findChild<QPushButton*>("buttonPrevPage")->click();
    EXPECT_EQ(page_text(gallery), "2/3");
}

TEST_F(GalleryTest, OnlyReadablePicturesOfTheFourTypesAreListedWhateverTheLetterCase) {
    const fs::path folder = root_.path() / "cam";
    // A directory with a picture's extension, which the listing must leave out.
    fs::create_directories(folder / "folder.png");
    for (const char* name : {"a.JPG", "b.jpg", "c.png", "d.bmp", "e.tiff", "f.tif", "h.jpeg"}) {
        write_picture((folder / name).string(), 1, 16, 12);
    }
    std::ofstream(folder / "g.qrd") << "raw";
    // Both links point to nothing: one would otherwise appear as a picture, the other as a stream
    // folder.
    fs::create_symlink(folder / "nowhere.png", folder / "dead.png");
    fs::create_symlink(root_.path() / "gone", root_.path() / "dead_folder");
    // The same tree is read with and without a trailing slash on the stored path, and both must
    // give the same lists.
    for (const std::string& root : {root_.path().string(), root_.slash()}) {
        SCOPED_TRACE(root);
        use_root(root);
        CJXPreviewWidget gallery;
        EXPECT_EQ(gallery.folders(), QStringList{"cam"});
        // The extensions .tif and .jpeg are not accepted, although .tiff and .jpg are, so f.tif
        // and h.jpeg are missing here.
        EXPECT_EQ(gallery.files(), (QStringList{"a.JPG", "b.jpg", "c.png", "d.bmp", "e.tiff"}));
        ASSERT_TRUE(settle([&] { return shown_thumbnails(gallery) == 5; }));
    }
}

TEST_F(GalleryTest, AHugeOrBrokenPictureGivesAnEmptyThumbnailWithItsName) {
    const fs::path folder = root_.path() / "cam";
    fs::create_directories(folder);
    write_huge_bmp_header((folder / "a_huge.bmp").string());
    std::ofstream(folder / "b_broken.jpg") << "not a picture";
    write_picture((folder / "c_good.png").string(), 3, 400, 300);
    // The reader must refuse the claimed size with a null image. Decoded at 24 bits, it would need
    // about 2.7 GB.
    EXPECT_TRUE(read_picture_checked(QString::fromStdString((folder / "a_huge.bmp").string())).isNull());
    // 400x300 and 176x132 are both 4:3, so scaling by 0.44 fills the requested size exactly.
    const QImage thumb =
        read_picture_checked(QString::fromStdString((folder / "c_good.png").string()), QSize(176, 132));
    EXPECT_EQ(thumb.size(), QSize(176, 132));

    use_root(root_.path().string());
    CJXPreviewWidget gallery;
    // All three slots count as shown: a picture that fails to load keeps its button and caption
    // and lacks only the icon.
    ASSERT_TRUE(settle([&] { return shown_thumbnails(gallery) == 3; }));
    EXPECT_EQ(gallery.thumbnail_caption(0)->text(), "a_huge.bmp");
    EXPECT_TRUE(gallery.thumbnail_button(0)->icon().isNull());
    EXPECT_EQ(gallery.thumbnail_caption(1)->text(), "b_broken.jpg");
    EXPECT_TRUE(gallery.thumbnail_button(1)->icon().isNull());
    EXPECT_FALSE(gallery.thumbnail_button(2)->icon().isNull());
    gallery.on_buttonImageItem_clicked(0, 0);  // the viewer opens the huge file as an empty picture
    ASSERT_NE(gallery.viewer(), nullptr);
    EXPECT_EQ(gallery.viewer()->percent(), 100);
    EXPECT_EQ(gallery.viewer()->image_rect().size(), QSize(0, 0));
}

TEST_F(GalleryTest, AFolderSwitchDuringALoadStopsItAndShowsTheNewFolderFromPageOne) {
    for (int n = 0; n < 12; ++n) {
        fs::create_directories(root_.path() / "a_first");
        write_picture(root_.slash() + "a_first/" + numbered(n, ".png"), n, 32, 24);
    }
    fs::create_directories(root_.path() / "b_second");
    write_picture(root_.slash() + "b_second/only.png", 99, 32, 24);
    use_root(root_.path().string());

    auto hook = std::make_shared<BlockingHook>();
    hook->block_slot = 1;
    // Must be installed before the gallery is built, since its constructor starts the first
    // loader. The lambda shares ownership of the hook, so the test can still read the fields
    // afterwards.
    CJXPreviewWidget::set_loader_hook([hook](int slot, const std::atomic<bool>& run) { (*hook)(slot, run); });
    {
        CJXPreviewWidget gallery;
        ASSERT_EQ(gallery.folders(), (QStringList{"a_first", "b_second"}));
        // Switching folders before this point could stop the loader before it reached slot 1, and
        // nothing would be tested.
        ASSERT_TRUE(wait_until([&] { return hook->reached.load(); }));
        gallery.findChild<QComboBox*>("comboBoxStreams")->setCurrentIndex(1);  // stops the first loader
        // Read without waiting, so the folder switch must not return before the old loader has
        // left the hook.
        EXPECT_TRUE(hook->saw_stop.load());
        // The two calls are slot 0, which passed through, and slot 1, which blocked. A third would
        // mean the loader went on after its flag was cleared.
        EXPECT_EQ(hook->calls_while_blocking.load(), 2);  // it ended after the slot it was in
        ASSERT_TRUE(settle([&] { return gallery.thumbnail_caption(0)->text() == "only.png"; }));
        // One more round of events gives a late result of the stopped loader its chance to arrive
        // before the checks below.
        QApplication::processEvents();
        EXPECT_EQ(page_text(gallery), "1/1");
        EXPECT_EQ(shown_thumbnails(gallery), 1);
        EXPECT_TRUE(gallery.thumbnail_caption(1)->text().isEmpty());  // the stopped fill's slot 1 was dropped
    }
    CJXPreviewWidget::set_loader_hook(nullptr);
}

// Uses a heap object so that the moment of destruction is under the test's control. The flags are
// read straight after delete, so they hold only if the destructor clears the run flag and waits
// for the thread.
TEST_F(GalleryTest, TheDestructorStopsAndJoinsItsLoader) {
    fs::create_directories(root_.path() / "cam");
    for (int n = 0; n < 5; ++n) {
        write_picture(root_.slash() + "cam/" + numbered(n, ".jpg"), n, 32, 24);
    }
    use_root(root_.path().string());
    auto hook = std::make_shared<BlockingHook>();
    hook->block_slot = 0;
    CJXPreviewWidget::set_loader_hook([hook](int slot, const std::atomic<bool>& run) { (*hook)(slot, run); });
    auto* gallery = new CJXPreviewWidget;
    ASSERT_TRUE(wait_until([&] { return hook->reached.load(); }));
    delete gallery;  // the loader is still inside slot 0
    EXPECT_TRUE(hook->saw_stop.load());
    EXPECT_TRUE(hook->released.load());
    // Only slot 0 was entered; the other four files were not started after the stop.
    EXPECT_EQ(hook->calls_while_blocking.load(), 1);
    QApplication::processEvents();  // the result it handed over goes with the gallery
    CJXPreviewWidget::set_loader_hook(nullptr);
}

TEST_F(GalleryTest, AThumbnailClickOpensThePictureAndAnotherClickReplacesIt) {
    fs::create_directories(root_.path() / "cam");
    for (int n = 0; n < 14; ++n) {
        write_picture(root_.slash() + "cam/" + numbered(n, ".png"), n, 32, 24);
    }
    use_root(root_.path().string());
    CJXPreviewWidget gallery;
    // Page 2 holds files 12 and 13, so slot 1 is file 13. This shows that a click adds the page
    // offset to the slot.
    gallery.findChild<QPushButton*>("buttonNextPage")->click();
    ASSERT_TRUE(settle([&] { return shown_thumbnails(gallery) == 2; }));
    gallery.thumbnail_button(1)->click();
    ASSERT_NE(gallery.viewer(), nullptr);
    EXPECT_EQ(gallery.viewer()->windowTitle(), QString::fromStdString(root_.slash() + "cam/" + numbered(13, ".png")));
    EXPECT_TRUE(gallery.viewer()->isVisible());
    gallery.thumbnail_button(0)->click();
    EXPECT_EQ(gallery.viewer()->windowTitle(), QString::fromStdString(root_.slash() + "cam/" + numbered(12, ".png")));
    // Counts top-level windows, hidden ones included. No events run between the second click and
    // this loop, so an old viewer that was merely hidden or left to deleteLater would still be
    // counted.
    int viewers = 0;
    for (QWidget* window : QApplication::topLevelWidgets()) {
        viewers += window->objectName() == "CJXPreviewImage" ? 1 : 0;
    }
    EXPECT_EQ(viewers, 1);
}

using PictureViewerTest = GalleryTest;

TEST_F(PictureViewerTest, OpensFittedOrAtHundredPercentCentred) {
    struct fit_case {
        const char* name;
        int width;
        int height;
        int percent;
        QRect image;
    };
    // The expected rectangles follow from a 1022x766 picture area in the 1024x800 window. For
    // 4000x3000 the height limits: 766/3000 is 0.2553, giving 1021x766 and a percentage cut to 25.
    // For 640x480 the margins are (1022-640)/2 = 191 and (766-480)/2 = 143. The rectangle comes
    // from the exact factor, as 25 % would give only 1000x750.
    const fit_case cases[] = {
        {"4000x3000", 4000, 3000, 25, {0, 0, 1021, 766}},
        {"640x480", 640, 480, 100, {191, 143, 640, 480}},
        {"1022x766", 1022, 766, 100, {0, 0, 1022, 766}},
        {"unreadable", 0, 0, 100, {511, 383, 0, 0}},
    };
    for (const fit_case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = root_.slash() + c.name + ".png";
        // A width of 0 writes no file, so the viewer is given a path that does not exist.
        if (c.width > 0) {
            write_picture(path, 1, c.width, c.height);
        }
        CJXPreviewImage viewer(nullptr, QString::fromStdString(path));
        EXPECT_EQ(viewer.percent(), c.percent);
        EXPECT_EQ(viewer.image_rect(), c.image);
        EXPECT_EQ(viewer.findChild<QLabel*>("labelScale")->text(), QString("%1%").arg(c.percent));
        EXPECT_EQ(viewer.windowTitle(), QString::fromStdString(path));
        EXPECT_EQ(viewer.size(), QSize(1024, 800));
    }
}

TEST_F(PictureViewerTest, ZoomStepsPresetsAndLimits) {
    const std::string path = root_.slash() + "p.png";
    write_picture(path, 1, 640, 480);
    CJXPreviewImage viewer(nullptr, QString::fromStdString(path));
    auto* presets = viewer.findChild<QComboBox*>("comboScale");
    auto plus = [&](int times) {
        for (int n = 0; n < times; ++n) viewer.on_buttonAdd_clicked();
    };
    auto minus = [&](int times) {
        for (int n = 0; n < times; ++n) viewer.on_buttonSub_clicked();
    };
    struct step_case {
        const char* name;
        int preset;  // item of the preset list chosen first
        std::function<void()> steps;
        int percent;
    };
    // The upward step grows with the zoom: 1 at 108, 2 at 109, 11 at 200 and 91 at 1000. Presets
    // 1, 4, 5 and 7 stand for 25, 100, 200 and 1000 %. In the last row 24 single steps lead from
    // 25 to 1, and the remaining 6 presses must change nothing.
    const step_case cases[] = {
        {"100 plus", 4, [&] { plus(1); }, 101},
        {"101 minus", 4, [&] { plus(1); minus(1); }, 100},
        {"108 plus", 4, [&] { plus(9); }, 109},
        {"109 plus", 4, [&] { plus(10); }, 111},
        {"200 plus", 5, [&] { plus(1); }, 211},
        {"1000 plus", 7, [&] { plus(1); }, 1091},
        {"25 down to 1 and past", 1, [&] { minus(30); }, 1},
    };
    for (const step_case& c : cases) {
        SCOPED_TRACE(c.name);
        // A combo box signals only a change of index. Without this detour, consecutive rows with
        // preset 4 would start from the zoom the previous row left behind.
        presets->setCurrentIndex(0);
        presets->setCurrentIndex(c.preset);
        c.steps();
        EXPECT_EQ(viewer.percent(), c.percent);
        EXPECT_EQ(viewer.findChild<QLabel*>("labelScale")->text(), QString("%1%").arg(c.percent));
        // The width is cut, not rounded: at 109 % it is 697.6, so 697.
        EXPECT_EQ(viewer.image_rect().width(), static_cast<int>(640 * (c.percent / 100.0f)));
    }
    presets->setCurrentIndex(7);
    // At roughly 9 % a press, 1000 passes 10000 in fewer than 30 presses, so 60 surely run into
    // the limit.
    plus(60);
    const int top = viewer.percent();
    EXPECT_GE(top, 10000);
    EXPECT_LT(top, 10000 + 1000);  // the last step from below 10000 is under 1000
    plus(1);
    EXPECT_EQ(viewer.percent(), top);  // nothing at 10000 % or more

    // The plus button changes the zoom but leaves the preset selection at 200 %, so choosing that
    // preset again sends no signal. Going through another item first makes it take effect.
    presets->setCurrentIndex(5);
    plus(1);
    ASSERT_EQ(viewer.percent(), 211);
    presets->setCurrentIndex(5);  // already selected: nothing
    EXPECT_EQ(viewer.percent(), 211);
    presets->setCurrentIndex(4);
    presets->setCurrentIndex(5);
    EXPECT_EQ(viewer.percent(), 200);
}

TEST_F(PictureViewerTest, TheReadoutNamesThePicturePixelUnderThePointer) {
    const std::string path = root_.slash() + "p.png";
    write_picture(path, 1, 640, 480);
    CJXPreviewImage viewer(nullptr, QString::fromStdString(path));
    auto* readout = viewer.findChild<QLabel*>("labelPosition");
    struct point_case {
        int preset;
        QPoint point;
        QString text;
    };
    // The pixel is the pointer offset from the picture's corner divided by the zoom, cut to a
    // whole number: at 1000 %, 35 gives 3 and 6399 gives 639, the last column. At 100 % the
    // picture starts at 191, so 831 gives 640, one past the end. The empty rows follow a filled
    // one, which proves that old text is cleared.
    const point_case cases[] = {
        {7, {35, 10}, "x:3, y:1"},     // 1000 %: picture at the origin
        {7, {6399, 4799}, "x:639, y:479"},
        {4, {191, 143}, "x:0, y:0"},   // 100 %: centred
        {4, {100, 100}, ""},           // in the margin
        {4, {831, 300}, ""},           // just right of the picture
        {4, {-5, -5}, ""},             // outside the window
    };
    for (const point_case& c : cases) {
        viewer.findChild<QComboBox*>("comboScale")->setCurrentIndex(c.preset);
        // Called directly with a point, so no mouse events or real pointer are needed.
        viewer.update_readout(c.point);
        EXPECT_EQ(readout->text(), c.text) << c.point.x() << "," << c.point.y();
    }
}

}  // namespace

