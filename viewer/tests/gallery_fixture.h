// Pictures written with OpenCV (an outside encoder) into a snapshot folder tree, for the gallery and
// picture-viewer tests.
#pragma once

#include <cstring>
#include <string>

#include <QApplication>
#include <QString>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "dialog_fixture.h"

// A picture whose colour and label come from its number, so that pages can be told apart on screen.
inline void write_picture(const std::string& path, int number, int width = 160, int height = 120) {
    cv::Mat image(height, width, CV_8UC3,
                  cv::Scalar((number * 53) % 256, (number * 97) % 256, 90 + (number * 31) % 160));
    cv::rectangle(image, cv::Point(4, 4), cv::Point(width - 5, height - 5), cv::Scalar(255, 255, 255), 2);
    cv::putText(image, std::to_string(number), cv::Point(width / 4, height * 2 / 3), cv::FONT_HERSHEY_SIMPLEX,
                height / 60.0, cv::Scalar(255, 255, 255), 2);
    ASSERT_TRUE(cv::imwrite(path, image)) << path;
}

class GalleryTest : public DialogTest {
protected:
    // Makes the stored save path the test's own root folder.
    void use_root(const std::string& root) {
        shot_config_t shot{};
        CJXAppConfig::get_shot_config(&shot);
        const std::u16string wide = QString::fromStdString(root).toStdU16String();
        std::memset(shot.save_path, 0, sizeof shot.save_path);
        std::memcpy(shot.save_path, wide.data(), wide.size() * sizeof(char16_t));
        CJXAppConfig::set_shot_config(&shot);
    }

    // Processes events until the condition holds (bounded).
    static bool settle(const std::function<bool()>& condition) {
        return wait_until([&] {
            QApplication::processEvents();
            return condition();
        });
    }

    TempFolder root_;
};
