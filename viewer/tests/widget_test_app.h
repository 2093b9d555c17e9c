// What the viewer's widget tests share: one QApplication for the test program (the offscreen platform unless
// a test display is set), and a screen dpi the tests choose (the configuration's dpi source).
#pragma once

#include <cstdlib>
#include <optional>

#include <QApplication>

inline QApplication& application() {
    static int argc = 1;
    static char name[] = "viewer_widget_tests";
    static char* argv[] = {name, nullptr};
    static QApplication* app = [] {
        if (std::getenv("DISPLAY") == nullptr) {
            ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
        }
        return new QApplication(argc, argv);
    }();
    return *app;
}

inline int& dpi_value() {
    static int dpi = 96;
    return dpi;
}
inline std::optional<int> dpi_answer() { return dpi_value(); }
