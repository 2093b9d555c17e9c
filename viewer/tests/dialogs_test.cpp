// The snapshot settings, render and other settings windows on the offscreen platform.
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include <QCheckBox>
#include <QComboBox>
#include <QEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QWindow>

#include "dialog_fixture.h"
#include "other_config_widget.h"
#include "render_config_widget.h"
#include "shot_config_widget.h"
#include "text_table.h"

namespace {

// Drives the snapshot, render and other settings windows through their named controls and checks
// working copy, display and stored file against each other. Each window edits a private copy: Save
// writes it out, Cancel loads the stored values back. Snapshot and render settings go to a binary
// configuration file in the producer folder, language and polling to a text file in the program
// folder. Values set from code do not send Qt's user-only signals, so many tests set a control and
// then call its slot. Scale and start language are set before a window is built.
template <typename W>
W* child(QWidget& window, const char* name) {
    W* widget = window.findChild<W*>(name);
    // The expectation names the widget that was not found but does not end the test, so callers
    // must pass names and types the window really has.
    EXPECT_NE(widget, nullptr) << name;
    return widget;
}

// Both helpers read up to the terminating zero, so the fields must hold one. That is why 256 units
// store a prefix of 255 at most, and 512 units a path of 511.
QString prefix_of(const shot_config_t& shot) { return QString::fromUtf16(shot.prefix); }
QString save_path_of(const shot_config_t& shot) { return QString::fromUtf16(shot.save_path); }

// A file that does not exist gives an empty vector, so callers check the size before they read at
// an offset.
std::vector<uint8_t> file_bytes(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(file), {});
}

// Copies the bytes out because the offset need not be aligned for an int32_t. The value is taken
// in the machine's own byte order, and offset + 4 must lie within the vector.
int32_t int_at(const std::vector<uint8_t>& bytes, std::size_t offset) {
    int32_t value = 0;
    std::memcpy(&value, bytes.data() + offset, sizeof value);
    return value;
}

// Joins two bytes per unit with the low byte first, so 0x63 0x00 becomes "c". Reading ends at a
// zero unit or after max_units, which keeps an unterminated field from running into the next one.
QString utf16_at(const std::vector<uint8_t>& bytes, std::size_t offset, std::size_t max_units) {
    std::u16string text;
    for (std::size_t n = 0; n < max_units; ++n) {
        const char16_t unit = static_cast<char16_t>(bytes[offset + 2 * n] | (bytes[offset + 2 * n + 1] << 8));
        if (unit == 0) {
            break;
        }
        text.push_back(unit);
    }
    return QString::fromStdU16String(text);
}

using ShotConfigTest = DialogTest;

TEST_F(ShotConfigTest, ThePrefixIsCutToItsFieldAndCarriesNoPathSeparator) {
    struct prefix_case {
        const char* name;
        QString typed;
        QString stored;
        const char* warning;  // null: none
    };
    const QString smile = QString::fromUtf16(u"\U0001F600");  // two UTF-16 units
    // The limit counts UTF-16 units. In the third case 254 letters and a two-unit character make
    // 256; a cut at 255 would leave half of the pair, so the whole character goes and 254 remain.
    const prefix_case cases[] = {
        {"300 characters", QString(300, 'a'), QString(255, 'a'), "prefix max 255"},
        {"255 characters", QString(255, 'b'), QString(255, 'b'), nullptr},
        {"pair across the end", QString(254, 'c') + smile, QString(254, 'c'), "prefix max 255"},
        {"separators", "../up/and\\over_", "..upandover_", "prefix takes no path separator"},
        {"Chinese", QString::fromUtf16(u"相机_"), QString::fromUtf16(u"相机_"), nullptr},
    };
    CJXShotConfigWidget dialog;
    auto* line = child<QLineEdit>(dialog, "lne_name");
    for (const prefix_case& c : cases) {
        SCOPED_TRACE(c.name);
        // Drops the lines of the case before, so that a warning found below belongs to this input.
        log_.clear();
        // Setting the text is enough here: the prefix is processed on each change of the line,
        // without a slot call.
        line->setText(c.typed);
        EXPECT_EQ(prefix_of(dialog.working_copy()), c.stored);
        // The corrected prefix is written back into the line, so the user sees what will be
        // stored.
        EXPECT_EQ(line->text(), c.stored);
        EXPECT_TRUE(log_.has("set shot prefix"));
        if (c.warning != nullptr) {
            EXPECT_TRUE(log_.has(c.warning));
        } else {
            EXPECT_FALSE(log_.has("prefix max 255"));
        }
    }
}

TEST_F(ShotConfigTest, TheExampleJoinsHeadPrefixSampleAndType) {
    struct example_case {
        int language;
        int name_type;
        int picture_type;
        QString expected;
    };
    // Naming type 1 shows a running number as the sample and type 0 a time stamp. The type also
    // gives the ending, for example ".qrd" for SHOT_RAW. The last row takes its head from the text
    // table and so follows the language.
    const example_case cases[] = {
        {0, 1, SHOT_PNG, "Example:prefix_123.png"},
        {0, 0, SHOT_JPEG, "Example:prefix_2022_0803_16_50_25_987.jpg"},
        {0, 1, SHOT_RAW, "Example:prefix_123.qrd"},
        {1, 1, SHOT_TIFF, QString::fromUtf16(lookup_text("CJXShotConfigWidgetlab_example", 1)) + "prefix_123.tiff"},
    };
    for (const example_case& c : cases) {
        SCOPED_TRACE(c.expected.toStdString());
        CJXAppConfig::set_language(c.language);
        CJXShotConfigWidget dialog;
        child<QLineEdit>(dialog, "lne_name")->setText("prefix_");
        // The SHOT_ values double as positions in the list, so one number serves for the index,
        // the slot and the stored field.
        child<QComboBox>(dialog, "com_picture_type")->setCurrentIndex(c.picture_type);
        // QComboBox does not emit activated for an index set from code, so the slot is called
        // directly. The same holds for the naming list below.
        dialog.slot_com_picture_type_select(c.picture_type);
        child<QComboBox>(dialog, "com_name")->setCurrentIndex(c.name_type);
        dialog.slot_com_name_select(c.name_type);
        EXPECT_EQ(child<QLabel>(dialog, "lab_example")->text(), c.expected);
        EXPECT_EQ(dialog.working_copy().picture_type, c.picture_type);
        EXPECT_EQ(dialog.working_copy().name_type, c.name_type);
    }
}

TEST_F(ShotConfigTest, ARefusedSavePathRevertsAndANewFolderOnAnExistingDriveIsAccepted) {
    TempFolder shots;
    const QString existing = QString::fromStdString(shots.path().string());
    const QString not_yet = existing + "/later/stream";
    // 600 letters after the folder exceed the field whatever the length of the temporary path.
    // Such a path is cut to 511 units and accepted, not refused.
    const QString long_path = existing + "/" + QString(600, 'x');
    struct path_case {
        const char* name;
        QString typed;
        bool accepted;
        QString stored;        // when accepted
        const char* warning;   // null: none
    };
    const path_case cases[] = {
        {"existing folder", existing, true, existing, nullptr},
        {"empty", "", false, {}, "the path is invalid"},
        {"full stop first", "./here", false, {}, "the path is invalid"},
        {"relative", "shots/here", false, {}, "the path is invalid"},
        {"longer than the field", long_path, true, long_path.left(511), "path max is 512"},
        {"folder not there yet", not_yet, true, not_yet, nullptr},
    };
    CJXShotConfigWidget dialog;
    auto* line = child<QLineEdit>(dialog, "lne_save_path");
    for (const path_case& c : cases) {
        SCOPED_TRACE(c.name);
        // Taken anew for each case, because a refused path falls back to the last accepted one and
        // not to the path the dialog opened with.
        const QString before = save_path_of(dialog.working_copy());
        log_.clear();
        line->setText(c.typed);
        // QLineEdit emits editingFinished on Return or loss of focus, not on setText, so the check
        // is started by hand.
        dialog.slot_lne_save_path_editing_finished();
        const QString expected = c.accepted ? c.stored : before;
        EXPECT_EQ(save_path_of(dialog.working_copy()), expected);
        EXPECT_EQ(line->text(), expected);
        if (c.warning != nullptr) {
            EXPECT_TRUE(log_.has(c.warning));
        }
        // Holds in both directions: a refused path logs this line, and an accepted one does not,
        // not even when it was cut.
        EXPECT_EQ(log_.has("the path is invalid"), !c.accepted);
    }
    // Accepting a path does not touch the disk. The last case left this folder in the working
    // copy, so the click on Save is what creates it.
    EXPECT_FALSE(QDir(not_yet).exists());
    child<QPushButton>(dialog, "but_save")->click();
    EXPECT_TRUE(QDir(not_yet).exists());  // Save creates it
    EXPECT_EQ(line->text(), not_yet);
}

TEST_F(ShotConfigTest, APathThatCannotBeCreatedAtSaveComesBackAsTheProducerFolder) {
    CJXShotConfigWidget dialog;
    auto* line = child<QLineEdit>(dialog, "lne_save_path");
    line->setText("/proc/no_such_folder/shots");  // an existing root where nothing can be created
    dialog.slot_lne_save_path_editing_finished();
    // Editing accepts the path because its root exists. That nothing can be made below it shows
    // only at Save.
    ASSERT_EQ(line->text(), "/proc/no_such_folder/shots");
    child<QPushButton>(dialog, "but_save")->click();
    // Save replaces the path in the line as well as in the stored block, so display and file agree
    // on the folder in use.
    EXPECT_EQ(line->text(), QString::fromStdString(producer_slash()));
    shot_config_t stored{};
    CJXAppConfig::get_shot_config(&stored);
    EXPECT_EQ(save_path_of(stored), QString::fromStdString(producer_slash()));
}

TEST_F(ShotConfigTest, TheTimeModeSwitchShowsTheTimeControlsAndTheCheckBoxEditsItsOwnField) {
    CJXShotConfigWidget dialog;
    // isVisible is true only when the parents are shown too, so without this the checks for
    // visible controls would fail.
    dialog.show();
    auto visible = [&](const char* name) { return child<QWidget>(dialog, name)->isVisible(); };
    ASSERT_EQ(dialog.working_copy().cont_mode, 0);
    EXPECT_TRUE(visible("spn_every_num"));
    EXPECT_TRUE(visible("spn_total_num"));
    EXPECT_FALSE(visible("spn_every_time"));
    EXPECT_FALSE(visible("com_total_time_units"));
    // One check box serves both modes and edits the field of the active one. This value is kept to
    // show that the other field stays as it was.
    const uint8_t stop_by_num = dialog.working_copy().stop_by_num;

    child<QRadioButton>(dialog, "rad_time")->click();
    EXPECT_EQ(dialog.working_copy().cont_mode, 1);
    EXPECT_TRUE(log_.has("set cont shot mode TIME"));
    for (const char* name : {"spn_every_time", "com_every_time_units", "spn_total_time", "com_total_time_units"}) {
        EXPECT_TRUE(visible(name)) << name;
    }
    EXPECT_FALSE(visible("spn_every_num"));
    EXPECT_FALSE(visible("spn_total_num"));
    auto* check = child<QCheckBox>(dialog, "che_shot");
    // Inverted rather than set to a fixed state: setting the state it already has would send no
    // signal, and the handler would not run.
    check->setChecked(!check->isChecked());
    EXPECT_EQ(dialog.working_copy().stop_by_time, check->isChecked() ? 1 : 0);
    EXPECT_EQ(dialog.working_copy().stop_by_num, stop_by_num);
    EXPECT_TRUE(log_.has("TIME set always"));

    EXPECT_EQ(child<QComboBox>(dialog, "com_every_time_units")->count(), 3);  // ms, s, min
    EXPECT_EQ(child<QComboBox>(dialog, "com_total_time_units")->count(), 4);  // and hour
    EXPECT_EQ(child<QSpinBox>(dialog, "spn_every_num")->maximum(), 99);
    EXPECT_EQ(child<QSpinBox>(dialog, "spn_total_num")->maximum(), 100000);
    EXPECT_EQ(child<QSpinBox>(dialog, "spn_total_time")->maximum(), 99);

    child<QRadioButton>(dialog, "rad_num")->click();
    EXPECT_EQ(dialog.working_copy().cont_mode, 0);
    EXPECT_TRUE(visible("spn_every_num"));
    EXPECT_FALSE(visible("spn_every_time"));
    // Going back to the number mode loads the box from stop_by_num again, whatever was ticked in
    // the time mode.
    EXPECT_EQ(check->isChecked(), stop_by_num != 0);
}

TEST_F(ShotConfigTest, SaveWritesTheBlockAtItsOffsetsInTheConfigurationFile) {
    TempFolder shots;
    const QString folder = QString::fromStdString(shots.path().string()) + "/snaps";
    CJXShotConfigWidget dialog;
    dialog.show();
    child<QLineEdit>(dialog, "lne_save_path")->setText(folder);
    dialog.slot_lne_save_path_editing_finished();
    child<QLineEdit>(dialog, "lne_name")->setText("cam_");
    child<QComboBox>(dialog, "com_picture_type")->setCurrentIndex(SHOT_PNG);
    dialog.slot_com_picture_type_select(SHOT_PNG);
    child<QComboBox>(dialog, "com_name")->setCurrentIndex(1);
    dialog.slot_com_name_select(1);
    child<QSpinBox>(dialog, "spn_every_num")->setValue(5);
    dialog.slot_spn_every_num_value();
    child<QSpinBox>(dialog, "spn_total_num")->setValue(4321);
    dialog.slot_spn_total_num_value();
    // The mode changes before the box is cleared, so the click below reaches stop_by_time and
    // leaves stop_by_num at 1.
    child<QRadioButton>(dialog, "rad_time")->click();
    child<QCheckBox>(dialog, "che_shot")->setChecked(false);
    child<QSpinBox>(dialog, "spn_every_time")->setValue(7);
    dialog.slot_spn_every_time_value();
    // The units are stored as list positions: 2 is minutes here, and 3 is hours in the list for
    // the total time.
    dialog.slot_com_every_time_units_select(2);
    child<QSpinBox>(dialog, "spn_total_time")->setValue(9);
    dialog.slot_spn_total_time_value();
    dialog.slot_com_total_time_units_select(3);
    child<QPushButton>(dialog, "but_save")->click();
    EXPECT_FALSE(dialog.isVisible());
    EXPECT_TRUE(QDir(folder).exists());

    const std::vector<uint8_t> bytes = file_bytes(config_file());
    // Stops the test on a short or absent file, since the reads below do not check their bounds.
    ASSERT_EQ(bytes.size(), sizeof(app_config_t));
    constexpr std::size_t shot = offsetof(app_config_t, shot);
    EXPECT_EQ(utf16_at(bytes, shot + offsetof(shot_config_t, save_path), 512), folder);
    EXPECT_EQ(utf16_at(bytes, shot + offsetof(shot_config_t, prefix), 256), "cam_");
    struct field_case {
        const char* name;
        std::size_t offset;
        int32_t value;
    };
    // The offsets are written as numbers so that a reordered or resized field shows up as a
    // changed file format. They follow from the layout: 512 units of path take 1024 bytes and 256
    // units of prefix another 512, which puts picture_type at 1536.
    const field_case fields[] = {
        {"picture_type", 1536, SHOT_PNG}, {"name_type", 1540, 1}, {"cont_mode", 1544, 1},
        {"every_num", 1552, 5},           {"total_num", 1556, 4321}, {"every_time", 1560, 7},
        {"every_time_unit", 1564, 2},     {"total_time", 1568, 9},   {"total_time_unit", 1572, 3},
    };
    for (const field_case& f : fields) {
        EXPECT_EQ(int_at(bytes, shot + f.offset), f.value) << f.name;
    }
    // The two flags are single bytes right after cont_mode, at 1544 + 4 = 1548 and 1549. Two bytes
    // of padding then bring every_num to 1552.
    EXPECT_EQ(bytes[shot + 1548], 1);  // stop_by_num kept
    EXPECT_EQ(bytes[shot + 1549], 0);  // stop_by_time cleared
    EXPECT_EQ(utf16_at(bytes, shot + 1024, 256), "cam_");
}

TEST_F(ShotConfigTest, CancelRestoresTheStoredBlockAndClosingKeepsTheEdits) {
    CJXShotConfigWidget dialog;
    dialog.show();
    shot_config_t stored{};
    CJXAppConfig::get_shot_config(&stored);
    child<QLineEdit>(dialog, "lne_name")->setText("edited_");
    child<QRadioButton>(dialog, "rad_time")->click();
    child<QPushButton>(dialog, "but_cancel")->click();
    EXPECT_FALSE(dialog.isVisible());
    // Compares the whole block with its padding bytes, so Cancel has to bring back the fields this
    // test did not edit as well.
    EXPECT_EQ(std::memcmp(&dialog.working_copy(), &stored, sizeof stored), 0);
    EXPECT_EQ(child<QLineEdit>(dialog, "lne_name")->text(), prefix_of(stored));
    EXPECT_TRUE(child<QRadioButton>(dialog, "rad_num")->isChecked());

    dialog.show();
    child<QLineEdit>(dialog, "lne_name")->setText("kept_");
    dialog.close();  // the title-bar button only hides
    dialog.show();
    // Hiding does not reload the stored values, so the edit survives in the working copy and the
    // following Save writes it.
    EXPECT_EQ(child<QLineEdit>(dialog, "lne_name")->text(), "kept_");
    child<QPushButton>(dialog, "but_save")->click();
    CJXAppConfig::get_shot_config(&stored);
    EXPECT_EQ(prefix_of(stored), "kept_");
}

TEST_F(ShotConfigTest, AtScale150And125TheFormIsScaled) {
    struct scale_case {
        int dpi;
        QSize window;
        QRect save;
        QRect example;
    };
    // Positions and sizes are multiplied by dpi / 96 and cut to whole pixels: at 120 dpi the Save
    // button's x is 330 x 1.25 = 412.5, stored as 412, and its width 61 x 1.25 = 76.25, stored as
    // 76. The example label differs: at 96 dpi it starts at 8 with width 471, while the scaled
    // rectangles come from 150 and 321, as in 150 x 1.5 = 225.
    const scale_case cases[] = {
        {144, {750, 540}, {495, 495, 91, 31}, {225, 240, 481, 30}},
        {120, {625, 450}, {412, 412, 76, 26}, {187, 200, 401, 25}},
        {96, {500, 360}, {330, 330, 61, 21}, {8, 160, 471, 20}},
    };
    for (const scale_case& c : cases) {
        SCOPED_TRACE(c.dpi);
        set_scale_dpi(c.dpi);
        CJXShotConfigWidget dialog;
        dialog.show();
        QApplication::processEvents();
        EXPECT_EQ(dialog.size(), c.window);
        // Equal minimum and maximum sizes fix the window, so the user cannot resize it away from
        // the scaled form.
        EXPECT_EQ(dialog.minimumSize(), c.window);
        EXPECT_EQ(dialog.maximumSize(), c.window);
        EXPECT_EQ(child<QPushButton>(dialog, "but_save")->geometry(), c.save);
        EXPECT_EQ(child<QLabel>(dialog, "lab_example")->geometry(), c.example);
    }
}

// A language written to the settings file by anyone (here: the file written directly, nobody calls
// set_language) shows at the dialog's next enter, leave or paint event; the naming item stays chosen.
TEST_F(ShotConfigTest, TextsFollowALanguageWrittenToTheSettingsAndKeepTheNamingItem) {
    CJXShotConfigWidget dialog;
    dialog.show();
    ASSERT_TRUE(wait_until([&] {  // paints reach a window once it is exposed
        QApplication::processEvents();
        return dialog.windowHandle() != nullptr && dialog.windowHandle()->isExposed();
    }));
    // An item other than the first is chosen, so that refilling the list in another language would
    // show if it fell back to index 0.
    child<QComboBox>(dialog, "com_name")->setCurrentIndex(1);
    dialog.slot_com_name_select(1);
    ASSERT_EQ(dialog.windowTitle(), "Shot config");

    const struct {
        const char* name;
        QEvent::Type event;
        // The languages alternate from the English start, so each of the three events has a real
        // change to pick up.
        int language;
    } cases[] = {{"enter", QEvent::Enter, 1}, {"leave", QEvent::Leave, 0}, {"paint", QEvent::Paint, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_ini(c.language == 1 ? "[Setting]\nLanguage=Chinese\n" : "[Setting]\nLanguage=English\n");
        if (c.event == QEvent::Paint) {
            // repaint delivers a real paint event before it returns. A bare QEvent of this type
            // would not do, because QWidget treats it as a QPaintEvent.
            dialog.repaint();
        } else {
            QEvent event(c.event);
            QApplication::sendEvent(&dialog, &event);
        }
        EXPECT_EQ(dialog.language(), c.language);
        EXPECT_EQ(dialog.windowTitle(),
                  QString::fromUtf16(lookup_text("CJXShotConfigWidgetsetWindowTitle", c.language)));
        auto* name = child<QComboBox>(dialog, "com_name");
        // The item keeps its position while its text changes, so both are checked.
        EXPECT_EQ(name->currentIndex(), 1);
        EXPECT_EQ(name->currentText(),
                  QString::fromUtf16(lookup_text("CJXShotConfigWidgetcom_name index", c.language)));
        EXPECT_EQ(child<QPushButton>(dialog, "but_save")->text(),
                  QString::fromUtf16(lookup_text("CJXShotConfigWidgetbut_save", c.language)));
    }
}

using RenderConfigTest = DialogTest;

TEST_F(RenderConfigTest, TheStoredIndexIsSelectedCancelRestoresItAndSaveStoresIt) {
    // The setting is a position in the list and not a frame rate: 5 selects the last of six items,
    // whose text is "0".
    const int32_t paused = 5;
    CJXAppConfig::set_render_config(&paused);
    render_config_widget dialog;
    auto* list = child<QComboBox>(dialog, "combo_render_fps");
    ASSERT_EQ(list->count(), 6);
    EXPECT_EQ(list->currentText(), "0");
    EXPECT_EQ(list->itemText(0), "auto");

    dialog.show();
    list->setCurrentIndex(2);
    dialog.on_combo_render_fps_activated(2);
    child<QPushButton>(dialog, "button_cancel")->click();
    EXPECT_FALSE(dialog.isVisible());
    // Cancel has to undo both the list and the working copy. If only one were restored, a later
    // Save could store a value the user does not see.
    EXPECT_EQ(list->currentIndex(), 5);
    EXPECT_EQ(dialog.working_copy(), 5);

    list->setCurrentIndex(3);
    dialog.on_combo_render_fps_activated(3);
    child<QPushButton>(dialog, "button_save")->click();
    const std::vector<uint8_t> bytes = file_bytes(config_file());
    ASSERT_EQ(bytes.size(), sizeof(app_config_t));
    EXPECT_EQ(int_at(bytes, offsetof(app_config_t, render_fps_index)), 3);
    EXPECT_EQ(list->currentIndex(), 3);

    // With the file gone, its full size after the next click proves that Save writes even when the
    // index has not changed.
    std::remove(config_file().c_str());
    child<QPushButton>(dialog, "button_save")->click();  // the same item again rewrites the file
    EXPECT_EQ(file_bytes(config_file()).size(), sizeof(app_config_t));
}

TEST_F(RenderConfigTest, StartedInChineseTheListKeepsTheStoredIndex) {
    // A position other than 0 is stored, because filling or translating the list could silently
    // select the first item.
    const int32_t thirty = 2;
    CJXAppConfig::set_render_config(&thirty);
    CJXAppConfig::set_language(1);
    render_config_widget dialog;
    auto* list = child<QComboBox>(dialog, "combo_render_fps");
    EXPECT_EQ(list->itemText(0), QString::fromUtf16(lookup_text("CJXRenderWidgetcom_fps", 1)));
    EXPECT_EQ(list->currentIndex(), 2);
    EXPECT_EQ(dialog.windowTitle(), QString::fromUtf16(lookup_text("render_config_widgettitle", 1)));
    CJXAppConfig::set_language(0);
    // Changing the stored language does not alter this window by itself here, so it is told to
    // load its texts again. Item 0 is translated in place and the selection stays.
    dialog.set_language();
    EXPECT_EQ(list->itemText(0), "auto");
    EXPECT_EQ(list->currentIndex(), 2);
}

using OtherConfigTest = DialogTest;

TEST_F(OtherConfigTest, ThePollingValueOfTheIniFileSelectsTheButton) {
    struct polling_case {
        const char* ini;
        bool button;
    };
    // A value that is present but unknown, such as "foo", counts as button polling, while an
    // absent key means automatic polling. The two must not be merged into one default.
    const polling_case cases[] = {
        {"[Setting]\nLanguage=English\nPolling=Auto\n", false},
        {"[Setting]\nLanguage=English\nPolling=Button\n", true},
        {"[Setting]\nLanguage=English\nPolling=foo\n", true},
        {"[Setting]\nLanguage=English\n", false},
    };
    for (const polling_case& c : cases) {
        SCOPED_TRACE(c.ini);
        // Written before the window exists, because the constructor reads the polling value.
        write_ini(c.ini);
        OtherConfigWidget dialog;
        EXPECT_EQ(dialog.working_copy(), c.button ? 1 : 0);
        EXPECT_EQ(child<QRadioButton>(dialog, "radio_button_button_polling")->isChecked(), c.button);
        // Both buttons are checked, so that a state with none or two of them selected would fail
        // as well.
        EXPECT_EQ(child<QRadioButton>(dialog, "radio_button_auto_polling")->isChecked(), !c.button);
    }
}

TEST_F(OtherConfigTest, CancelRestoresAndSaveWritesTheIniFile) {
    write_ini("[Setting]\nLanguage=English\nPolling=Auto\n");
    OtherConfigWidget dialog;
    dialog.show();
    child<QRadioButton>(dialog, "radio_button_button_polling")->click();
    EXPECT_EQ(dialog.working_copy(), 1);
    child<QPushButton>(dialog, "button_cancel")->click();
    EXPECT_FALSE(dialog.isVisible());
    // The working copy is 0 for automatic and 1 for button polling, and Cancel takes it back to
    // the value in the file.
    EXPECT_EQ(dialog.working_copy(), 0);
    EXPECT_TRUE(child<QRadioButton>(dialog, "radio_button_auto_polling")->isChecked());

    child<QRadioButton>(dialog, "radio_button_button_polling")->click();
    child<QPushButton>(dialog, "button_save")->click();
    EXPECT_EQ(CJXAppConfig::get_polling_config(), 1);
    // Read as text from disk, so the test sees the written word and not just the value the program
    // holds in memory.
    std::ifstream ini(ini_file());
    const std::string text((std::istreambuf_iterator<char>(ini)), {});
    EXPECT_NE(text.find("Polling=Button"), std::string::npos) << text;
}

TEST_F(OtherConfigTest, AtScale125BothWindowsGrowAndTheirControlsStay) {
    set_scale_dpi(120);
    render_config_widget render;
    OtherConfigWidget other;
    // The windows grow by 120 / 96 = 1.25, and 400 x 300 becomes 500 x 375.
    EXPECT_EQ(render.size(), QSize(500, 375));
    EXPECT_EQ(render.maximumSize(), QSize(500, 375));
    EXPECT_EQ(other.size(), QSize(500, 375));
    EXPECT_EQ(other.minimumSize(), QSize(500, 375));
    // The controls keep their unscaled rectangles, unlike those of the snapshot window. Scaled by
    // 1.25, an x of 70 would be 87.
    EXPECT_EQ(child<QPushButton>(render, "button_save")->geometry(), QRect(70, 260, 90, 30));
    EXPECT_EQ(child<QPushButton>(other, "button_save")->geometry(), QRect(70, 250, 90, 30));
}

}  // namespace

