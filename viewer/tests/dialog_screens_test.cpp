// Screenshots of the settings windows, the gallery and the picture viewer in both languages, under the
// test display (build/screenshots/viewer_<window>_<en|zh>.png).
#include <filesystem>

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>

#include "gallery_fixture.h"
#include "other_config_widget.h"
#include "preview_image.h"
#include "preview_widget.h"
#include "render_config_widget.h"
#include "shot_config_widget.h"

namespace fs = std::filesystem;

namespace {

class DialogScreensTest : public GalleryTest, public ::testing::WithParamInterface<int> {
protected:
    QString suffix() const { return GetParam() == 0 ? "_en.png" : "_zh.png"; }
    void show_and_save(QWidget& window, const char* name) {
        window.show();
        ASSERT_TRUE(settle([&] { return window.isVisible(); }));
        save_screenshot(window, QString("viewer_") + name + suffix());
    }
};

TEST_P(DialogScreensTest, SettingsWindows) {
    CJXAppConfig::set_language(GetParam());
    {
        CJXShotConfigWidget shot;
        shot.findChild<QLineEdit*>("lne_name")->setText("cam0_");
        show_and_save(shot, "shot_config");
        EXPECT_EQ(shot.language(), GetParam());
    }
    {
        CJXShotConfigWidget shot;
        shot.findChild<QRadioButton*>("rad_time")->click();
        show_and_save(shot, "shot_config_time");
    }
    {
        render_config_widget render;
        show_and_save(render, "render_config");
    }
    {
        OtherConfigWidget other;
        show_and_save(other, "other_config");
    }
}

TEST_P(DialogScreensTest, GalleryAndPictureViewer) {
    CJXAppConfig::set_language(GetParam());
    // Names as the snapshot writer makes them: prefix, time stamp, type, in one folder per stream window.
    const fs::path folder = root_.path() / "Corvane Quad CXP12(CVQ4C12E2600042)_stream0";
    fs::create_directories(folder);
    fs::create_directories(root_.path() / "Corvane Quad CXP6(CVQ4C06A2600017)_stream0");
    for (int n = 0; n < 14; ++n) {
        char name[64];
        std::snprintf(name, sizeof name, "prefix_2026_1217_08_45_%02d_%03d.jpg", n / 3, 100 + n * 37);
        write_picture((folder / name).string(), n, 640, 480);
    }
    use_root(root_.path().string());
    CJXPreviewWidget gallery;
    gallery.findChild<QComboBox*>("comboBoxStreams")->setCurrentIndex(
        gallery.folders().indexOf(QString::fromStdString(folder.filename().string())));
    ASSERT_TRUE(settle([&] { return gallery.thumbnail_caption(11)->isVisibleTo(&gallery); }));
    show_and_save(gallery, "gallery");
    gallery.thumbnail_button(5)->click();
    ASSERT_NE(gallery.viewer(), nullptr);
    show_and_save(*gallery.viewer(), "picture_viewer");
    gallery.viewer()->findChild<QComboBox*>("comboScale")->setCurrentIndex(6);  // 500 %
    show_and_save(*gallery.viewer(), "picture_viewer_500");
}

INSTANTIATE_TEST_SUITE_P(BothLanguages, DialogScreensTest, ::testing::Values(0, 1),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return info.param == 0 ? std::string("English") : std::string("Chinese");
                         });

}  // namespace
