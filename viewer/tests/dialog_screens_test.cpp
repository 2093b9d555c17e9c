// Screenshots of the settings windows, the gallery and the picture viewer in both languages, under the
// test display (build/screenshots/viewer_<window>_<en|zh>_<scale>.png), and the check that every caption of
// those windows shows its whole text. The tests run at the display's scale (100 %) and again with
// QT_SCALE_FACTOR=1.5 (150 %).
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <optional>
#include <vector>

#include <QAbstractButton>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QStyle>
#include <QStyleOptionButton>

#include "gallery_fixture.h"
#include "other_config_widget.h"
#include "preview_image.h"
#include "preview_widget.h"
#include "render_config_widget.h"
#include "shot_config_widget.h"
#include <vantio_stream/snapshot_writer.h>

namespace fs = std::filesystem;

namespace {

// The width a caption's text needs against the room it has (widget coordinates).
struct text_room {
    int needed_width;
    QRect has;
};

// Labels by their size hint; check boxes and radio buttons too (indicator, spacing and text); push buttons by
// their text and icon inside the button's frame (their size hint adds a minimum width that is no text).
std::optional<text_room> room_of(QWidget* w) {
    if (auto* label = qobject_cast<QLabel*>(w)) {
        if (label->text().isEmpty() || label->wordWrap() || !label->pixmap(Qt::ReturnByValue).isNull())
            return std::nullopt;
        return text_room{label->sizeHint().width(), label->geometry()};
    }
    if (qobject_cast<QCheckBox*>(w) || qobject_cast<QRadioButton*>(w)) {
        auto* button = static_cast<QAbstractButton*>(w);
        if (button->text().isEmpty())
            return std::nullopt;
        return text_room{button->sizeHint().width(), button->geometry()};
    }
    if (auto* button = qobject_cast<QPushButton*>(w)) {
        if (button->text().isEmpty())
            return std::nullopt;
        QStyleOptionButton option;
        option.initFrom(button);
        const QRect inside = button->style()->subElementRect(QStyle::SE_PushButtonContents, &option, button);
        int width = button->fontMetrics().horizontalAdvance(button->text());
        if (!button->icon().isNull())
            width += button->iconSize().width() + 4;
        return text_room{width + (button->width() - inside.width()), button->geometry()};
    }
    return std::nullopt;
}

// Every visible caption of the window shows its whole text, and lies inside the window.
void expect_captions_fit(QWidget& window, const char* name) {
    int checked = 0;
    for (QWidget* w : window.findChildren<QWidget*>()) {
        if (!w->isVisibleTo(&window))
            continue;
        const std::optional<text_room> room = room_of(w);
        if (!room)
            continue;
        ++checked;
        const QString what = QString("%1 %2 \"%3\"").arg(name, w->objectName(),
            qobject_cast<QLabel*>(w) ? static_cast<QLabel*>(w)->text() : static_cast<QAbstractButton*>(w)->text());
        EXPECT_LE(room->needed_width, room->has.width()) << what.toStdString();
        const QRect in_window(w->mapTo(&window, QPoint(0, 0)), w->size());
        EXPECT_TRUE(window.rect().contains(in_window)) << what.toStdString();
    }
    EXPECT_GT(checked, 0) << name;
}

// The display's scale in percent (QT_SCALE_FACTOR shows as the window's device pixel ratio).
int display_scale(QWidget& window) { return int(std::lround(window.devicePixelRatioF() * 100)); }

class DialogScreensTest : public GalleryTest, public ::testing::WithParamInterface<int> {
protected:
    QString suffix(QWidget& window) const {
        return QString(GetParam() == 0 ? "_en_%1.png" : "_zh_%1.png").arg(display_scale(window));
    }
    void show_and_save(QWidget& window, const char* name) {
        window.show();
        ASSERT_TRUE(settle([&] { return window.isVisible(); }));
        save_screenshot(window, QString("viewer_") + name + suffix(window));
        expect_captions_fit(window, name);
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

// The program's own scaling (a screen of 144 dpi): the form's rectangles at 150 % and its fonts at that dpi.
TEST_P(DialogScreensTest, SnapshotSettingsAtScreenScale150) {
    set_scale_dpi(144);
    CJXAppConfig::set_language(GetParam());
    for (const bool by_time : {false, true}) {
        CJXShotConfigWidget shot;
        if (by_time)
            shot.findChild<QRadioButton*>("rad_time")->click();
        show_and_save(shot, by_time ? "shot_config_time_scale150" : "shot_config_scale150");
        EXPECT_EQ(shot.size(), QSize(750, 540));
    }
}

TEST_P(DialogScreensTest, GalleryAndPictureViewer) {
    CJXAppConfig::set_language(GetParam());
    // Snapshots written by the stream window's snapshot writer with the stored settings (time names,
    // ".jpg"), into the shot folder of a stream window's title; a second window's folder stays empty.
    use_root(root_.path().string());
    shot_config_t settings{};
    CJXAppConfig::get_shot_config(&settings);
    const std::u16string prefix = u"prefix_";
    std::copy(prefix.begin(), prefix.end(), settings.prefix);
    settings.prefix[prefix.size()] = u'\0';
    settings.picture_type = SHOT_JPEG;
    settings.name_type = 0;
    CJXAppConfig::set_shot_config(&settings);
    const std::string title = "Corvane Quad CXP12(CVQ4C12E2600042)_stream0";
    ASSERT_TRUE(vtvw_stream::make_shot_dir(settings.save_path, title));
    ASSERT_TRUE(vtvw_stream::make_shot_dir(settings.save_path, "Corvane Quad CXP6(CVQ4C06A2600017)_stream0"));
    const std::string folder_name = vtvw_stream::safe_folder_name(title);
    const std::string shot_folder = vtvw_stream::shot_folder(settings.save_path, title);
    std::vector<uint8_t> scratch;
    int index = 0;
    for (int n = 0; n < 14; ++n) {
        cv::Mat frame(480, 640, CV_8UC3, cv::Scalar((n * 53) % 256, (n * 97) % 256, 90 + (n * 31) % 160));
        cv::rectangle(frame, cv::Point(4, 4), cv::Point(635, 475), cv::Scalar(255, 255, 255), 2);
        cv::putText(frame, std::to_string(n), cv::Point(160, 320), cv::FONT_HERSHEY_SIMPLEX, 8.0,
                    cv::Scalar(255, 255, 255), 2);
        vtvw_stream::frame_view view;
        view.data = frame.data;
        view.size = frame.total() * frame.elemSize();
        view.pixel_format = "BGR8";
        view.width = frame.cols;
        view.height = frame.rows;
        const vtvw_stream::local_time time{2026, 12, 17, 8, 45, n / 3, 100 + n * 37};
        ASSERT_GT(vtvw_stream::save_picture_by_config(view, &time, settings, shot_folder, index, scratch), 0) << n;
    }
    const fs::path folder = root_.path() / folder_name;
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

