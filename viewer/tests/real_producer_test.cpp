// The consumer through the real producer and the driver host serving the default simulated boards.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include <cxp_sim/board.h>

#include "cti_functions.h"
#include "real_host.h"
#include "test_support.h"
#include "vantio_api.h"

namespace {

class RealProducer : public ::testing::Test {
protected:
    void SetUp() override {
        host_.start();
        board_count_ = host_.board_count();
    }
    void TearDown() override {
        api_.reset();
        host_.stop();
    }

    static QWidget* create_cb(void* user, int type, int, int i, int j, int k, const char* caption) {
        auto* self = static_cast<RealProducer*>(user);
        self->nodes_.push_back({type, i, j, k, caption});
        return reinterpret_cast<QWidget*>(self->nodes_.size());
    }
    static void destroy_cb(void* user, QWidget* button, CJXButMenu*) {
        auto* self = static_cast<RealProducer*>(user);
        const auto index = reinterpret_cast<uintptr_t>(button);
        if (index >= 1 && index <= self->nodes_.size()) self->nodes_[index - 1].removed = true;
    }

    struct node_t {
        int type, i, j, k;
        std::string caption;
        bool removed = false;
    };

    // Checks the tree's records (cameras per board as given, one stream each, every module open) and that the
    // buttons not yet destroyed are exactly theirs, in creation order. The remote devices' models go to models_.
    void check_tree(const std::vector<int>& cameras) {
        system_info_t* system = api_->system();
        ASSERT_NE(system, nullptr);
        ASSERT_EQ(system->if_count, static_cast<int>(cameras.size()));
        std::vector<node_t> expected = {{NODE_SYSTEM, 0, 0, 0, system->display_name}};
        models_.clear();
        for (int i = 0; i < system->if_count; ++i) {
            SCOPED_TRACE(i);
            const if_info_t* interface = system->interfaces[i];
            ASSERT_NE(interface, nullptr);
            expected.push_back({NODE_INTERFACE, i, 0, 0, interface->display_name});
            ASSERT_EQ(interface->device_count, cameras[i]);
            for (int j = 0; j < interface->device_count; ++j) {
                const device_info_t* device = interface->devices[j];
                ASSERT_NE(device, nullptr);
                ASSERT_NE(device->handle, nullptr);
                ASSERT_NE(device->rmt.port, nullptr);
                expected.push_back({NODE_DEVICE, i, j, 0, device->device_id});
                expected.push_back({NODE_RMT_DEVICE, i, j, 0, device->rmt.model});
                models_.push_back(device->rmt.model);
                ASSERT_EQ(device->rmt.stream_count, 1);
                const ds_info_t* stream = device->rmt.streams[0];
                ASSERT_NE(stream, nullptr);
                ASSERT_NE(stream->handle, nullptr);
                EXPECT_STREQ(stream->stream_id, "stream0");
                expected.push_back({NODE_STREAM, i, j, 0, stream->stream_id});
            }
        }
        std::vector<node_t> live;
        for (const node_t& node : nodes_)
            if (!node.removed) live.push_back(node);
        // Buttons are made top down per refresh; compare as sets of (type, position, caption).
        auto key = [](const node_t& n) { return std::make_tuple(n.type, n.i, n.j, n.k, n.caption); };
        std::vector<std::tuple<int, int, int, int, std::string>> want, have;
        for (const node_t& n : expected) want.push_back(key(n));
        for (const node_t& n : live) have.push_back(key(n));
        std::sort(want.begin(), want.end());
        std::sort(have.begin(), have.end());
        EXPECT_EQ(have, want);
        for (const node_t& n : live) EXPECT_FALSE(n.caption.empty());
    }

    RealHost host_;
    int board_count_ = 0;
    std::unique_ptr<CJXVantioAPI> api_;
    std::vector<node_t> nodes_;
    std::vector<std::string> models_;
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

// With device lists on, the tree holds every default board with its cameras, each camera with its remote device
// and its stream, in the order of the producer's lists; the live buttons match the records. The first board
// starts grouped two links per camera; switched to one camera per link, a refresh lists its four cameras.
TEST_F(RealProducer, TheTreeListsBothDefaultBoardsWithTheirCamerasAndStreams) {
    api_ = std::make_unique<CJXVantioAPI>(0);
    ASSERT_TRUE(api_->initialised());
    api_->set_device_button_callback(this, create_cb, destroy_cb);
    api_->set_update_list(true);
    ASSERT_GE(api_->updata(), 0);
    check_tree({2, 1});
    if (HasFatalFailure()) return;
    EXPECT_EQ(api_->updata(), 0) << "nothing changed";

    ASSERT_EQ(cti_function_table.m_jx_genapi_set_integer(api_->system()->interfaces[0]->handle, "CxpMode", 3),
              GC_ERR_SUCCESS);
    EXPECT_EQ(api_->updata(), 1);
    check_tree({4, 1});
    if (HasFatalFailure()) return;
    EXPECT_EQ(models_.back(), "CXP-Sim-12M");
}

// A capture on the four-link camera publishes frames to get_frame in delivery order, every byte of each one the
// simulated camera's pattern, with rising frame ids.
TEST_F(RealProducer, ACaptureOnTheFourLinkCameraDeliversPatternCorrectFrames) {
    api_ = std::make_unique<CJXVantioAPI>(0);
    ASSERT_TRUE(api_->initialised());
    api_->set_device_button_callback(this, create_cb, destroy_cb);
    api_->set_update_list(true);
    ASSERT_GE(api_->updata(), 0);
    ds_info_t* stream = api_->stream_record(1, 0, 0);
    ASSERT_NE(stream, nullptr);
    capture_ctx_t* capture = &stream->capture;
    ASSERT_EQ(start_capture(capture, 8), 0);
    ASSERT_EQ(capture->width.load(), 4096);
    ASSERT_EQ(capture->height.load(), 3072);
    EXPECT_STREQ(capture->pixel_format, "Mono8");
    const uint64_t payload = static_cast<uint64_t>(capture->payload_size.load());
    const uint64_t height = static_cast<uint64_t>(capture->height.load());
    ASSERT_EQ(payload % height, 0u);
    const uint64_t stride = payload / height;
    ASSERT_GE(stride, 4096u);

    constexpr int kFrames = 30;
    int64_t last = -1;
    uint64_t last_id = 0;
    for (int n = 0; n < kFrames; ++n) {
        SCOPED_TRACE(n);
        frame_info_t* frame = nullptr;
        ASSERT_TRUE(wait_until([&] { return get_frame(capture, &frame, 0, last, 0); }, std::chrono::seconds(60)))
            << "no frame after sequence " << last;
        EXPECT_GT(frame->sequence, last);
        if (n > 0) {
            EXPECT_GT(frame->frame_id, last_id);
        }
        const auto* base = static_cast<const uint8_t*>(frame->base);
        ASSERT_NE(base, nullptr);
        const uint32_t pattern_frame = (base[0] * 223u) & 0xFF;  // 31 x 223 = 1 modulo 256
        int64_t mismatch = -1;
        for (uint64_t offset = 0; offset < payload && mismatch < 0; ++offset) {
            const auto row = static_cast<uint32_t>(offset / stride), column = static_cast<uint32_t>(offset % stride);
            if (base[offset] != cxp_sim::pattern_byte(pattern_frame, row, column)) mismatch = static_cast<int64_t>(offset);
        }
        EXPECT_EQ(mismatch, -1) << "frame id " << frame->frame_id;
        last = frame->sequence;
        last_id = frame->frame_id;
        ASSERT_TRUE(set_frame_used(capture, frame));
    }
    EXPECT_TRUE(stop_capture(capture));
    EXPECT_EQ(capture->capture_flag.load(), CAPTURE_IDLE);
}

}  // namespace
