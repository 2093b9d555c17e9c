// The driver host serving the default simulated boards in the test program's runtime folder, and the environment
// that makes the viewer's consumer load the real producer from build/bin.  For tests through the real suite.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <host_process.h>
#include <program_folder.h>

#include "test_support.h"

class RealHost {
public:
    // Starts the host and waits until it serves every board (fails the test when it does not).
    void start() {
        const std::vector<std::string> profiles = host_testing::default_profile_texts();
        board_count_ = static_cast<int>(profiles.size());
        host_ = std::make_unique<host_testing::host_process>(profiles);
        ASSERT_TRUE(host_->ready()) << "the driver host did not offer its boards:\n" << host_->log();
    }
    void stop() { host_.reset(); }
    int board_count() const { return board_count_; }

private:
    ScopedEnv producer_env_{"GENICAM_GENTL64_PATH_BRENLY", std::string(CXP_BIN_DIR) + "/"};
    ScopedEnv gentl_env_{"GENICAM_GENTL64_PATH", std::string(CXP_BIN_DIR) + "/"};
    std::unique_ptr<host_testing::host_process> host_;
    int board_count_ = 0;
};
