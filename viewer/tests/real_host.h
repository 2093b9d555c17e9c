// The driver host serving the default simulated boards in a runtime folder of its own, and the environment
// that makes the viewer's consumer load the real producer from build/bin.  For tests through the real suite.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include <cxp_os/process.h>

#include "test_support.h"

class RealHost {
public:
    // Starts the host and waits until it offers every board (fails the test when it does not).
    void start() {
        std::vector<std::string> profiles;
        for (const auto& entry :
             std::filesystem::directory_iterator(std::string(CXP_SOURCE_DIR) + "/sim/profiles/default")) {
            profiles.push_back(entry.path().string());
        }
        std::sort(profiles.begin(), profiles.end());
        board_count_ = static_cast<int>(profiles.size());
        std::error_code error;
        host_ = cxp::os::ChildProcess::start(std::string(CXP_BIN_DIR) + "/corvane_cxp_host", profiles, error);
        ASSERT_TRUE(host_.valid()) << error.message();
        const std::filesystem::path last = devdir_.path() / ("board" + std::to_string(board_count_ - 1));
        ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(last); }, std::chrono::seconds(30)))
            << "the driver host did not offer its boards";
    }
    void stop() {
        if (host_.valid()) {
            host_.send_signal(SIGTERM);
            host_.wait(std::chrono::seconds(30));
        }
    }
    int board_count() const { return board_count_; }

private:
    TempFolder devdir_;
    ScopedEnv devdir_env_{"CORVANE_CXP_DEVDIR", devdir_.path().string()};
    ScopedEnv producer_env_{"GENICAM_GENTL64_PATH_BRENLY", std::string(CXP_BIN_DIR) + "/"};
    ScopedEnv gentl_env_{"GENICAM_GENTL64_PATH", std::string(CXP_BIN_DIR) + "/"};
    cxp::os::ChildProcess host_;
    int board_count_ = 0;
};
