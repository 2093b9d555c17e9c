// Card handle open/close, connection failures, DMA calls and interrupt registration, against the in-memory
// wrappers.
#include "fake_pcie.h"

#include <cxp_board/board_log.h>
#include <cxp_board/card_manager.h>
#include <cxp_board/card_regs.h>
#include <cxp_board/cxp_device.h>
#include <cxp_board/dma_control.h>
#include <cxp_board/pcie_client.h>

#include <gtest/gtest.h>

namespace {

void quiet(int, int, const char*) {}

class CardHandle : public ::testing::Test {
protected:
    void SetUp() override
    {
        previous_ = set_board_log_sink(quiet);
        fake_pcie::reset();
        fake_pcie::get().boards.push_back(fake_pcie::make_board(0x81, "SN1"));
        card_table = card_table_t{};
        card_table.count = 1;
        card_table.cards[0].fpga_status.link_count = 4;
    }
    void TearDown() override
    {
        close_card(&card);
        set_board_log_sink(previous_);
    }
    uint32_t& reg(uint32_t index) { return fake_pcie::get().boards[0].regs[index]; }
    void open(uint32_t port = 0)
    {
        ASSERT_TRUE(pcie_open(&card, 0));
        card.port_index = card.dma_channel = port;
    }

    board_log_sink previous_ = nullptr;
    card_handle card;
};

TEST_F(CardHandle, ConnectRefusals)
{
    link_assignment assign;
    link_request request;
    EXPECT_EQ(connect_card(&card, 8, &assign, &request, true), -1);
    EXPECT_TRUE(fake_pcie::get().open_handles.empty()) << "nothing opened for a bad card index";
    EXPECT_EQ(connect_card(&card, 3, &assign, &request, true), -1);   // no such board
    EXPECT_FALSE(card_is_open(&card));

    fake_pcie::get().fail_claim = true;
    assign.port_index = 1;
    assign.link_mask = 0b0010;
    EXPECT_EQ(connect_card(&card, 0, &assign, &request, true), ERROR_RT_DEV_CONFLICT);
    EXPECT_FALSE(card_is_open(&card));
    EXPECT_TRUE(fake_pcie::get().open_handles.empty());
}

TEST_F(CardHandle, FailedConnectClosesEverything)
{
    card_table.cards[0].fpga_status.link_count = 12;   // more than 8 reads as 4
    link_assignment assign{2, 0, 0b0100, 0, 0, 0};
    link_request request{0x48, 2, 0};
    // Without a camera behind the port the connection fails and the handle is closed again.
    const int32_t result = connect_card(&card, 0, &assign, &request, false);
    EXPECT_LT(result, 0);
    EXPECT_EQ(assign.link_count, 4u);
    EXPECT_FALSE(card_is_open(&card));
    EXPECT_EQ(card.camera, nullptr);
    EXPECT_TRUE(fake_pcie::get().open_handles.empty());
    const auto claims = fake_pcie::requests("claim");
    ASSERT_EQ(claims.size(), 1u);
    EXPECT_EQ(claims[0].a, 2u);
    EXPECT_EQ(claims[0].b, 0b0100u);
    EXPECT_EQ(fake_pcie::requests("release").size(), 1u);
    EXPECT_TRUE(fake_pcie::requests("dma_stop").empty()) << "no stream ran, so there is nothing to stop";
    EXPECT_EQ(request.result, 0u);
}

TEST_F(CardHandle, ReopeningAnOpenHandleClosesTheOldOneFirst)
{
    link_assignment assign{1, 0, 0b0010, 0, 0, 0};
    link_request request;
    open(1);
    cxp_device* camera = nullptr;
    ASSERT_EQ(open_cxp_device(&camera, &card, 4, 0b0010), 0);
    card.camera = camera;
    const auto old = card.dev_handle;
    const uint64_t buffers[1] = {0x1000};
    ASSERT_EQ(dma_start(&card, buffers, 1, 4096), 0);
    fake_pcie::get().log.clear();
    connect_card(&card, 0, &assign, &request, true);
    EXPECT_EQ(fake_pcie::get().open_handles.count(old), 0u);
    // The old handle's channel was stopped and its claim released before the board was opened again.
    ASSERT_GE(fake_pcie::get().log.size(), 2u);
    EXPECT_EQ(fake_pcie::get().log[0].what, "dma_stop");
    EXPECT_EQ(fake_pcie::get().log[1].what, "release");
}

TEST_F(CardHandle, CloseTwice)
{
    open(2);
    card.trigger_fps = 30;
    EXPECT_EQ(close_card(&card), 0);
    EXPECT_FALSE(card_is_open(&card));
    EXPECT_FALSE(card.frame_event.valid());
    EXPECT_EQ(card.trigger_fps, 0u);
    EXPECT_EQ(close_card(&card), -1);
    EXPECT_EQ(close_card(nullptr), -1);
}

TEST_F(CardHandle, CloseStopsOnlyAStreamTheHandleStarted)
{
    // A stop of a channel the handle does not run is refused by the driver and logged by its host: a close sends
    // the stop only while a stream started on the handle is not stopped yet.
    struct Case {
        const char* what;
        bool start, start_refused, stop;
        size_t stops_at_close;
    } cases[] = {
        {"never started", false, false, false, 0},
        {"started", true, false, false, 1},
        {"started and stopped", true, false, true, 0},
        {"start refused", true, true, false, 0},
    };
    const uint64_t buffers[1] = {0x1000};
    for (const auto& c : cases) {
        fake_pcie::reset();
        fake_pcie::get().boards.push_back(fake_pcie::make_board(0x81, "SN1"));
        fake_pcie::get().fail_dma_start = c.start_refused;
        open(1);
        if (c.start)
            dma_start(&card, buffers, 1, 4096);
        if (c.stop) {
            EXPECT_EQ(dma_stop(&card), 0) << c.what;
        }
        const size_t before = fake_pcie::requests("dma_stop").size();
        EXPECT_EQ(close_card(&card), 0) << c.what;
        EXPECT_EQ(fake_pcie::requests("dma_stop").size() - before, c.stops_at_close) << c.what;
        EXPECT_FALSE(card.dma_started) << c.what;
    }
}

TEST_F(CardHandle, NoCameraConnection)
{
    open();
    EXPECT_EQ(try_connect(&card, true), -1);
    EXPECT_EQ(reconnect_link(&card, 0x10038), -1);
    EXPECT_FALSE(is_camera_online(&card));
    EXPECT_EQ(get_cxp_revision(&card), 0u);
}

TEST_F(CardHandle, DmaParametersWriteTheChannelWindow)
{
    open(2);
    ds_param p;
    p.ds_stream0_id = 3;
    p.ds_stream1_id = 1;
    p.xsize = 640;
    p.ysize = 480;
    p.ddr_line_size = 1024;
    p.dma_line_size = 640;
    p.dma_stride_size = 768;
    p.tap_format = 0;
    EXPECT_EQ(dma_set_param(&card, &p), 0);
    EXPECT_EQ(reg(0x2208), 2u);
    EXPECT_EQ(reg(0x2250), 1024u * 480u);
    EXPECT_EQ(reg(0x2215), 480u);
    EXPECT_EQ(reg(0x2210), 3u);
    EXPECT_EQ(reg(0x2214), 255u) << "one stream outside the two-pass layout";
    auto sent = fake_pcie::requests("set_param");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].a, 2u);
    EXPECT_EQ(sent[0].args, (std::vector<uint32_t>{640, 480, 640, 768, 0}));

    p.tap_format = 65;
    EXPECT_EQ(dma_set_param(&card, &p), 0);
    EXPECT_EQ(reg(0x2214), 1u);

    fake_pcie::get().fail_set_param = true;
    EXPECT_EQ(dma_set_param(&card, &p), -1) << "the driver's refusal reaches the caller";

    card_handle closed;
    EXPECT_EQ(dma_set_param(&closed, &p), -1);
    EXPECT_EQ(dma_set_param(nullptr, &p), -1);
}

TEST_F(CardHandle, DmaStartTriggerGenerator)
{
    struct Case {
        const char* what;
        uint32_t mode, period, width, count, fps;
        uint32_t want_period, want_width;
        bool started;
    } cases[] = {
        {"free running", 0, 0, 0, 0, 0, 0, 0, false},
        {"generator, all defaults", 1, 0, 0, 0, 0, 16666, 125000, true},
        {"generator, 25 fps", 1, 0, 0, 0, 25, 40000, 125000, true},
        {"generator, counted", 1, 0, 0, 5, 0, 16666, 125000, false},
        {"generator, set up already", 1, 1234, 99, 0, 0, 1234, 99, true},
    };
    const uint64_t buffers[2] = {0x1000, 0x2000};
    for (const auto& c : cases) {
        fake_pcie::reset();
        fake_pcie::get().boards.push_back(fake_pcie::make_board(0x81, "SN1"));
        open(3);
        card.trigger_fps = c.fps;
        reg(0x2B00) = c.mode;
        reg(0x2B03) = c.period;
        reg(0x2B02) = c.width;
        reg(0x2B04) = c.count;
        EXPECT_EQ(dma_start(&card, buffers, 2, 4096), 0) << c.what;
        const auto starts = fake_pcie::requests("dma_start");
        ASSERT_EQ(starts.size(), 1u) << c.what;
        EXPECT_EQ(starts[0].a, 3u);
        EXPECT_EQ(starts[0].b, 2u);
        EXPECT_EQ(starts[0].args[1], 0u) << "no buffer armed by the start";
        EXPECT_EQ(card.trigger_fps, c.fps ? c.fps : 60u) << c.what;
        EXPECT_EQ(reg(0x2B03), c.want_period) << c.what;
        EXPECT_EQ(reg(0x2B02), c.want_width) << c.what;
        EXPECT_EQ(reg(0x2B05), c.started ? 1u : 0u) << c.what;
        EXPECT_EQ(dma_stop(&card), 0);
        EXPECT_EQ(card.trigger_fps, 0u);
        close_card(&card);
    }
}

TEST_F(CardHandle, DmaCallsRefuseAndReport)
{
    const uint64_t buffers[1] = {0x1000};
    card_handle closed;
    EXPECT_EQ(dma_start(nullptr, buffers, 1, 16), -1);
    EXPECT_EQ(dma_start(&closed, buffers, 1, 16), -1);
    EXPECT_EQ(dma_stop(&closed), -1);
    EXPECT_EQ(dma_add_buf(nullptr, 0), -1);
    EXPECT_EQ(dma_add_buf(&closed, 0), -2);
    uint32_t index = 0, count = 0;
    EXPECT_EQ(dma_get_buf(&closed, &index, &count), -1);

    open();
    EXPECT_EQ(dma_start(&card, nullptr, 1, 16), -1);
    EXPECT_EQ(dma_start(&card, buffers, 0, 16), -1);
    EXPECT_EQ(dma_start(&card, buffers, 1, 0), -1);
    EXPECT_TRUE(fake_pcie::requests("dma_start").empty());

    fake_pcie::get().fail_dma_start = true;
    EXPECT_EQ(dma_start(&card, buffers, 1, 16), -4);
    EXPECT_EQ(fake_pcie::requests("dma_stop").size(), 1u) << "a refused start sends the stop";

    EXPECT_EQ(dma_add_buf(&card, 1), 0);
    fake_pcie::get().fail_add_buf = true;
    EXPECT_EQ(dma_add_buf(&card, 1), -3);

    EXPECT_EQ(dma_get_buf(&card, &index, &count), -1) << "nothing completed yet";
    EXPECT_EQ(dma_get_buf(&card, nullptr, &count), -1);
    fake_pcie::get().get_buf_index = 4;
    fake_pcie::get().get_buf_count = 9;
    EXPECT_EQ(dma_get_buf(&card, &index, &count), 0);
    EXPECT_EQ(index, 4u);
    EXPECT_EQ(count, 9u);
}

TEST_F(CardHandle, DataStreamList)
{
    open();
    cxp_data_stream* s = nullptr;
    ASSERT_EQ(create_data_stream(&s, &card), 0);
    EXPECT_EQ(s->param().xsize, 4096u);
    EXPECT_EQ(s->param().ysize, 3072u);
    EXPECT_EQ(s->param().ds_stream1_id, 255u);
    EXPECT_EQ(destroy_data_stream(s), 0);
    cxp_data_stream outside(&card);
    EXPECT_EQ(destroy_data_stream(&outside), 0) << "a stream not in the list is left alone";
}

TEST_F(CardHandle, InterruptRegistration)
{
    open();
    {
        cxp_interrupt irq(&card, 4);
        EXPECT_EQ(irq.event(), nullptr);
        EXPECT_EQ(irq.open(), 0);
        cxp::os::Event* first = irq.event();
        ASSERT_NE(first, nullptr);
        EXPECT_EQ(irq.open(), -1);
        EXPECT_EQ(irq.event(), first) << "the first registration stays";
        EXPECT_EQ(fake_pcie::requests("register").size(), 1u);
        card.ack_event = irq.event();
    }
    EXPECT_EQ(card.ack_event, nullptr) << "destroying the registration clears the card's copy";
    EXPECT_EQ(fake_pcie::requests("unregister").size(), 1u);

    cxp_interrupt refused(&card, 32);
    EXPECT_EQ(refused.open(), -1);
    EXPECT_EQ(refused.close(), 0);
}

} // namespace
