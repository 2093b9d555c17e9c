// The SDK through the real producer and the driver host serving the default simulated boards: loading,
// the system, the cards and their camera counts; and a plain C program capturing through the public header.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cxp_os/process.h>
#include <host_process.h>
#include <program_folder.h>
#include <cxp_sim/camera.h>
#include <zcap/zcap_sdk.h>

namespace {

namespace fs = std::filesystem;

class ZcapRealProducer : public testing::Test {
protected:
    void SetUp() override {
        setenv("GENICAM_GENTL64_PATH_BRENLY", CXP_BIN_DIR "/", 1);
        setenv("GENICAM_GENTL64_PATH", CXP_BIN_DIR "/", 1);
        const std::vector<std::string> profiles = host_testing::default_profile_texts();
        boards_ = static_cast<uint32_t>(profiles.size());
        host_ = std::make_unique<host_testing::host_process>(profiles);
        ASSERT_TRUE(host_->ready()) << "the driver host did not offer its boards:\n" << host_->log();
        devdir_ = host_->dir();
    }
    void TearDown() override {
        zcap_done();
        host_.reset();
    }

    fs::path devdir_;
    uint32_t boards_ = 0;
    std::unique_ptr<host_testing::host_process> host_;
};

TEST_F(ZcapRealProducer, CountsTheDefaultBoardsAndTheirCamerasAndReopensAfterDone) {
    ASSERT_TRUE(zcap_init());
    EXPECT_EQ(zcap_get_card_num(), boards_);
    for (uint32_t card = 0; card < boards_; ++card) {
        SCOPED_TRACE(card);
        const uint64_t handle = zcap_create_card(card);
        ASSERT_NE(handle, 0u);
        EXPECT_EQ(zcap_create_card(card), 0u) << "the producer reports the open interface";
        EXPECT_GE(zcap_get_device_num(this, card), 1u);
        EXPECT_GE(get_device_count(handle), 1u);
        EXPECT_TRUE(zcap_close_card(handle));
        EXPECT_FALSE(zcap_close_card(handle));
    }
    EXPECT_EQ(zcap_create_card(boards_ < 8 ? boards_ : 8), 0u) << "no such board";
    zcap_done();
    EXPECT_EQ(zcap_get_card_num(), 0u);
    ASSERT_TRUE(zcap_init()) << "a second init after done";
    EXPECT_EQ(zcap_get_card_num(), boards_);
    const uint64_t handle = zcap_create_card(0);
    EXPECT_NE(handle, 0u);
    zcap_done();  // closes the card left open
    ASSERT_TRUE(zcap_init());
    EXPECT_NE(zcap_create_card(0), 0u) << "done closed the card, so it opens again";
}

// A parameter file that is a FIFO with no writer is refused at once (the producer opens only regular files), and
// the camera stays usable.
TEST_F(ZcapRealProducer, AParameterFileThatIsAFifoIsRefusedWithoutWaiting) {
    ASSERT_TRUE(zcap_init());
    void* cap = zcap_create_by_card(0);
    ASSERT_NE(cap, nullptr);
    const std::string fifo = (devdir_ / "camera.json").string();
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::future<bool> loaded = std::async(std::launch::async, [&] { return zcap_set_param_by_file(cap, 2, fifo.c_str()); });
    if (loaded.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
        ADD_FAILURE() << "zcap_set_param_by_file blocked on the FIFO";
        const int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);  // its writer releases the call
        if (fd >= 0) close(fd);
    }
    EXPECT_FALSE(loaded.get());
    int64_t width = 0;
    EXPECT_TRUE(zcap_get_integer(cap, 2, "Width", &width));
    EXPECT_GT(width, 0);
    EXPECT_TRUE(zcap_close_by_card(cap));
}

// The C program of c_capture_client.c: card 0's camera (the first of the quad CXP-6 board, a camera of the
// simulator's default kind) with its identity, callback and polling mode checked byte for byte, a parameter
// file, both cards at once, close, done and the closed handles refused.
TEST_F(ZcapRealProducer, PlainCProgramCapturesThroughThePublicHeader) {
    const cxp_sim::camera_profile defaults;
    const std::vector<std::string> args = {defaults.vendor,
                                           defaults.model,
                                           "SIM00000001",  // board0_quad_cxp6.json, first camera
                                           std::to_string(defaults.sensor_width),
                                           std::to_string(defaults.sensor_height),
                                           "Mono8",
                                           devdir_.string()};
    std::error_code error;
    cxp::os::ChildProcess client =
        cxp::os::ChildProcess::start(std::string(CXP_BIN_DIR) + "/zcap_c_capture_client", args, error);
    ASSERT_TRUE(client.valid()) << error.message();
    const auto exit = client.wait(std::chrono::minutes(8));
    if (!exit) {
        client.send_signal(SIGKILL);
        client.wait(std::chrono::seconds(30));
        FAIL() << "the C program did not end";
    }
    EXPECT_EQ(exit->exit_code, 0) << "signal " << exit->signal << "; see the C program's lines above";
}

}  // namespace

// Sanitizer builds: the producer keeps one object from GCInitLib and one from TLOpen past GCCloseLib.
extern "C" const char* __lsan_default_suppressions() { return "leak:init_sdk\nleak:connect_system\n"; }
