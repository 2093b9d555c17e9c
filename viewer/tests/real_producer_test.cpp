// The consumer through the real producer and the driver host serving the default simulated boards.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <cxp_os/process.h>

#include "test_support.h"
#include "vantio_api.h"

namespace {

namespace fs = std::filesystem;

class RealProducer : public ::testing::Test {
protected:
    void SetUp() override {
        std::vector<std::string> profiles;
        for (const auto& entry : fs::directory_iterator(std::string(CXP_SOURCE_DIR) + "/sim/profiles/default")) {
            profiles.push_back(entry.path().string());
        }
        std::sort(profiles.begin(), profiles.end());
        board_count_ = static_cast<int>(profiles.size());
        std::error_code error;
        host_ = cxp::os::ChildProcess::start(std::string(CXP_BIN_DIR) + "/corvane_cxp_host", profiles, error);
        ASSERT_TRUE(host_.valid()) << error.message();
        const fs::path last = devdir_.path() / ("board" + std::to_string(board_count_ - 1));
        ASSERT_TRUE(wait_until([&] { return fs::exists(last); }, std::chrono::seconds(30)))
            << "the driver host did not offer its boards";
    }
    void TearDown() override {
        api_.reset();
        if (host_.valid()) {
            host_.send_signal(SIGTERM);
            host_.wait(std::chrono::seconds(30));
        }
    }

    static QWidget* create_cb(void* user, int type, int, int i, int j, int k, const char* caption) {
        auto* self = static_cast<RealProducer*>(user);
        self->nodes_.push_back({type, i, j, k, caption});
        return reinterpret_cast<QWidget*>(self->nodes_.size());
    }
    static void destroy_cb(void*, QWidget*, CJXButMenu*) {}

    struct node_t {
        int type, i, j, k;
        std::string caption;
    };

    TempFolder devdir_;
    ScopedEnv devdir_env_{"CORVANE_CXP_DEVDIR", devdir_.path().string()};
    ScopedEnv producer_env_{"GENICAM_GENTL64_PATH_BRENLY", std::string(CXP_BIN_DIR) + "/"};
    ScopedEnv gentl_env_{"GENICAM_GENTL64_PATH", std::string(CXP_BIN_DIR) + "/"};
    cxp::os::ChildProcess host_;
    int board_count_ = 0;
    std::unique_ptr<CJXVantioAPI> api_;
    std::vector<node_t> nodes_;
};

// The start-up connection opens the system and one interface per board, each with its button.
TEST_F(RealProducer, TheStartUpRefreshListsEveryDefaultBoard) {
    api_ = std::make_unique<CJXVantioAPI>(0);
    ASSERT_TRUE(api_->initialised());
    api_->set_device_button_callback(this, create_cb, destroy_cb);
    api_->set_update_list(false);
    ASSERT_GE(api_->updata(), 0);
    ASSERT_EQ(static_cast<int>(nodes_.size()), 1 + board_count_);
    EXPECT_EQ(nodes_[0].type, NODE_SYSTEM);
    EXPECT_FALSE(nodes_[0].caption.empty());
    for (int i = 0; i < board_count_; ++i) {
        const node_t& node = nodes_[1 + i];
        EXPECT_EQ(node.type, NODE_INTERFACE);
        EXPECT_EQ(node.i, i);
        EXPECT_FALSE(node.caption.empty());
    }
    EXPECT_EQ(api_->updata(), 0);  // nothing changed
    EXPECT_EQ(static_cast<int>(nodes_.size()), 1 + board_count_);
}

}  // namespace

// Sanitizer builds: the producer keeps one object from GCInitLib and one from TLOpen past GCCloseLib and its
// unloading (its stack frames are gone by then, so only the consumer's frame that called it can be named).
// The consumer's own records are leak-checked by the tests over the fake producer.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:CJXVantioAPI::init_sdk\nleak:CJXVantioAPI::open_system\n";
}
