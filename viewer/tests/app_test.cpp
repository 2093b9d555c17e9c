// Texts, icons and the application object on the offscreen platform.
#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <string>

#include <QApplication>
#include <QDir>
#include <QIcon>
#include <QLabel>
#include <QPixmap>
#include <QPushButton>

#include "app_icons.h"
#include "fake_producer_client.h"
#include "main_widget.h"
#include "test_support.h"
#include "text_table.h"
#include "vantio_api.h"
#include "viewer_app.h"
#include "vtvw_log.h"

namespace {

// Widgets need one QApplication for the whole program.
QApplication& application() {
    // QApplication keeps a reference to argc and uses argv for as long as it lives, so all three
    // are static; as locals they would dangle after the first call.
    static int argc = 1;
    static char name[] = "viewer_app_tests";
    static char* argv[] = {name, nullptr};
    // The lambda runs on the first call only, and later calls return the same object. The platform
    // variable has to be set before the constructor, which is where Qt picks its platform plugin.
    // The object is never deleted, so no widget can outlive it.
    static QApplication* app = [] {
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
        return new QApplication(argc, argv);
    }();
    return *app;
}

// Runs a test with the current folder moved to a folder and back.
class CurrentFolder {
public:
    // old_ is filled before the body changes the folder, so it holds the folder to go back to.
    explicit CurrentFolder(const QString& folder) : old_(QDir::currentPath()) { QDir::setCurrent(folder); }
    // Runs on an early return from a failed ASSERT too, so the next test starts in the folder it
    // expects.
    ~CurrentFolder() { QDir::setCurrent(old_); }

private:
    QString old_;
};

void save_screenshot(QWidget& widget, const QString& name) {
    QApplication::processEvents();  // pending layout and show requests
    QDir().mkpath(VTVW_SCREENSHOT_DIR);
    widget.grab().save(QString(VTVW_SCREENSHOT_DIR) + "/" + name);
}

// Makes a std::u16string of the result, so EXPECT_EQ compares characters and not pointers. The key
// goes through unchanged, null included.
std::u16string text(const char* key, int language) { return lookup_text(key, language); }

// Tree buttons the window shows.
int shown_tree_buttons(QWidget& window) {
    int shown = 0;
    // The search covers the whole widget tree by object name. isVisible() is false while an
    // ancestor is hidden, so the count means something only after the window is shown.
    for (QPushButton* button : window.findChildren<QPushButton*>("pushButton")) {
        shown += button->isVisible() ? 1 : 0;
    }
    return shown;
}

TEST(TextTableTest, Lookups) {
    struct lookup_case {
        const char* key;
        int language;
        std::u16string expected;
    };
    const lookup_case cases[] = {
        {"CJXVantioViewerWidgetbut_connect", 0, u"Connect"},
        {"CJXVantioViewerWidgetbut_connect", 1, u"连接"},
        {"CJXButMenum_p_error_messageother", 0, u"  unknow error    "},
        {"CJXVantioViewerWidgetmen_setting", 0, u" Setting  "},
        {"CJXShotConfigWidgetcom_name time", 0, u"time"},
        {"CJXRenderWidgetlab_status capture fps", 1, u"采集帧率"},
        {"other_config_widgetbutton_cancel", 1, u"取消"},
        {"cjxvantioviewerwidgetbut_connect", 0, u"?"},  // letter case matters
        {"CJXVantioViewerWidgetbut_connect ", 0, u"?"},
        {"", 0, u"?"},
        {nullptr, 1, u"?"},
    };
    for (const lookup_case& c : cases) {
        // A null char pointer must not be streamed into the message, and one of the cases has a
        // null key.
        EXPECT_EQ(text(c.key, c.language), c.expected) << (c.key != nullptr ? c.key : "(null)");
    }
}

TEST(TextTableTest, EveryRowHasAUniqueKeyAnEnglishTextAndAChineseTranslation) {
    ASSERT_EQ(text_table_rows, 115u);  // the windows' 109 texts and the viewer's 6 own messages
    // The row after the last counted one ends the table with a null key, so the array is one
    // longer than text_table_rows.
    EXPECT_EQ(text_table[text_table_rows].key, nullptr);
    std::set<std::string> keys;
    for (std::size_t n = 0; n < text_table_rows; ++n) {
        const text_row_t& row = text_table[n];
        SCOPED_TRACE(row.key);
        EXPECT_TRUE(keys.insert(row.key).second) << "duplicate key";
        // ASSERT and not EXPECT, because both pointers are dereferenced below.
        ASSERT_NE(row.english, nullptr);
        ASSERT_NE(row.chinese, nullptr);
        EXPECT_FALSE(std::u16string(row.english).empty());
        bool has_cjk = false;
        for (const char16_t* c = row.chinese; *c != 0; ++c) {
            // One character from these ranges is enough, so Latin letters, digits and places like
            // "%1" may stand beside it. For example U+8FDE, the first character of the Chinese
            // "Connect", lies in the first range.
            has_cjk = has_cjk || (*c >= 0x3000 && *c <= 0x9fff) || (*c >= 0xff00 && *c <= 0xffef);
        }
        EXPECT_TRUE(has_cjk) << "no Chinese text";
        // A message filled in by its caller keeps every place in its translation (a lost "%2" loses a path).
        for (char16_t n = u'1'; n <= u'9'; ++n) {
            const std::u16string place{u'%', n};
            // Compares presence only: "%1" and "%2" may swap order in the translation, but one
            // found in just one of the two texts fails.
            EXPECT_EQ(std::u16string(row.english).find(place) != std::u16string::npos,
                      std::u16string(row.chinese).find(place) != std::u16string::npos)
                << "%" << char(n);
        }
    }
}

TEST(IconTest, AllSeventeenIconsLoadFromTheProgramFolder) {
    application();
    // Has to come before load_app_icons(): the icon files are looked up from the current folder,
    // as the next test shows by starting elsewhere.
    CurrentFolder folder(CXP_BIN_DIR);
    load_app_icons();
    for (int id = 0; id < ICON_COUNT; ++id) {
        ASSERT_NE(app_icons[id], nullptr);
        EXPECT_FALSE(app_icons[id]->isNull()) << app_icon_file(id);
        // Asking for a pixmap makes Qt decode the file, so an icon that is not null but has no
        // readable image fails here.
        EXPECT_FALSE(app_icons[id]->pixmap(32, 32).isNull()) << app_icon_file(id);
    }
    // Ids that share a file still own separate QIcon objects, so freeing each id deletes no object
    // twice.
    EXPECT_NE(app_icons[ICON_CONFIG_WIDGET], app_icons[ICON_OTHER_CONFIG_WIDGET]);  // three objects, one file
    QIcon* first = app_icons[ICON_MAIN_WIDGET];
    load_app_icons();  // existing icons are kept
    EXPECT_EQ(app_icons[ICON_MAIN_WIDGET], first);
    free_app_icons();
    // The second call finds null pointers, so freeing has to set each entry to null and accept
    // entries that are null already.
    free_app_icons();
    for (QIcon* icon : app_icons) {
        EXPECT_EQ(icon, nullptr);
    }
}

TEST(IconTest, StartedFromAnotherFolderEveryIconIsEmptyAndTheWindowStillOpens) {
    application();
    // Declared before the folder switch: locals are destroyed in reverse, so the program leaves
    // this folder before the TempFolder object goes.
    TempFolder elsewhere;
    CurrentFolder folder(QString::fromStdString(elsewhere.path().string()));
    ScopedEnv no_producer("GENICAM_GENTL64_PATH_BRENLY", std::nullopt);
    ScopedEnv no_second("GENICAM_GENTL64_PATH_2ND", std::nullopt);
    {
        // The inner block ends the viewer's life before the last loop. Its constructor makes the
        // icon objects, which exist before init_app(), and its destructor has to free them.
        CJXVantioViewerAPP viewer;
        for (QIcon* icon : app_icons) {
            ASSERT_NE(icon, nullptr);
            EXPECT_TRUE(icon->isNull());
        }
        viewer.init_app();
        ASSERT_NE(viewer.widget(), nullptr);
        viewer.show_viewer();
        EXPECT_TRUE(viewer.widget()->isVisible());
        EXPECT_EQ(viewer.widget()->api()->initialised(), false);
        save_screenshot(*viewer.widget(), "viewer_main_no_producer.png");
    }
    for (QIcon* icon : app_icons) {
        EXPECT_EQ(icon, nullptr);
    }
}

// 144 dpi against the usual 96 is a screen scale of 150 %.
std::optional<int> dpi_144() { return 144; }

TEST(AppTest, StartUpShowsTheTreeAndShutDownReleasesTheProducerBeforeTheIcons) {
    application();
    LogCapture log;
    FakeProducer& fake = FakeProducer::get();
    fake.fake_cti_reset();
    // Two interfaces with two devices each and one stream per device; the button counts below
    // follow from these numbers.
    fake.fake_cti_set_shape(2, 2, 1);
    ScopedEnv producer("GENICAM_GENTL64_PATH_BRENLY", FakeProducer::folder());
    TempFolder program;
    // An empty program folder has no global.ini, so the settings start from their defaults
    // whatever the machine has.
    vtvw_config::set_program_folder_for_tests(program.path().string());
    vtvw_config::set_dpi_source(dpi_144);
    CurrentFolder folder(CXP_BIN_DIR);
    {
        CJXVantioViewerAPP viewer;
        EXPECT_NE(app_icons[ICON_MAIN_WIDGET], nullptr);
        viewer.init_app();
        EXPECT_TRUE(log.has("CJXVantioViewerWidget 0x"));
        CJXVantioViewerWidget* window = viewer.widget();
        ASSERT_NE(window, nullptr);
        viewer.show_viewer();
        // 1024 x 150 / 100 = 1536 pixels, from the 144 dpi source set above.
        EXPECT_EQ(window->width(), 1024 * 150 / 100);  // geometry scaled by the screen scale
        // The first connection opens the system and its interfaces only.
        EXPECT_EQ(shown_tree_buttons(*window), 3);
        EXPECT_EQ(fake.fake_cti_calls("IFOpenDevice"), 0);
        save_screenshot(*window, "viewer_main_startup.png");
        // Connect lists the devices with their remote devices and streams.
        auto* connect = window->findChild<QPushButton*>("but_connect");
        // The lookup is by object name and gives null when the name changes; stopping here avoids
        // a null dereference below.
        ASSERT_NE(connect, nullptr);
        EXPECT_EQ(connect->text(), QString::fromUtf16(u"连接"));  // no global.ini: Chinese
        connect->click();
        // System, both interfaces, the two devices of the selected interface, the remote device and its stream.
        EXPECT_EQ(shown_tree_buttons(*window), 3 + 2 + 1 + 1);
        save_screenshot(*window, "viewer_main_connected.png");
    }
    // Read after the viewer's block has closed: the library is closed exactly once, by the
    // destructor.
    EXPECT_EQ(fake.fake_cti_calls("GCCloseLib"), 1);
    EXPECT_EQ(app_icons[ICON_MAIN_WIDGET], nullptr);
    // Both settings are global and have no scope object to undo them, unlike the environment and
    // the folder, so they are put back by hand for later tests.
    vtvw_config::set_program_folder_for_tests("");
    vtvw_config::set_dpi_source(nullptr);
}

}  // namespace

