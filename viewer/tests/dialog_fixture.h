// What the dialog, gallery and picture-viewer tests share: one QApplication, a producer folder and a
// program folder of their own, English texts, screen scale 100 and every log line captured.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

#include <QApplication>
#include <QDir>
#include <QString>
#include <QWidget>

#include "app_config.h"
#include "app_icons.h"
#include "test_support.h"
#include "vtvw_log.h"
#include "widget_test_app.h"

inline void save_screenshot(QWidget& widget, const QString& name) {
    QApplication::processEvents();
    QDir().mkpath(VTVW_SCREENSHOT_DIR);
    widget.grab().save(QString(VTVW_SCREENSHOT_DIR) + "/" + name);
}

class DialogTest : public ::testing::Test {
protected:
    void SetUp() override {
        application();
        QDir::setCurrent(VTVW_BIN_DIR);  // the icons are loaded from "res/" under the program folder
        load_app_icons();
        vtvw_config::set_program_folder_for_tests(program_.path().string());
        set_scale_dpi(96);
        vtvw_config::set_dpi_source(dpi_answer);
        CJXAppConfig::load_file();  // no file yet: the defaults
        CJXAppConfig::set_language(0);
        log_set_print_level(0, VTVW_LOG_DBG);
    }
    void TearDown() override {
        vtvw_config::set_dpi_source(nullptr);
        vtvw_config::set_program_folder_for_tests("");
        log_set_print_level(0, 0);
    }

    static void set_scale_dpi(int dpi) { dpi_value() = dpi; }
    std::string producer_slash() const { return producer_.slash(); }
    std::string config_file() const { return producer_.slash() + kConfigFileName; }
    std::string ini_file() const { return program_.path().string() + "/" + kGlobalIniName; }
    void write_ini(const std::string& text) const { std::ofstream(ini_file(), std::ios::binary) << text; }

    TempFolder producer_;
    ScopedEnv producer_env_{"GENICAM_GENTL64_PATH_BRENLY", producer_.slash()};
    TempFolder program_;
    LogCapture log_;
};
