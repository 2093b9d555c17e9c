// The driver-interface wrappers: the records they send, what they make of failures, the open path's messages,
// and the register and DMA requests through a real driver host and through the in-process boards.
#include <cxp_board/pcie_client.h>

#include <host_process.h>
#include <kdf_host/inprocess.h>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

using namespace cxp_driver;
namespace devif = cxp::devif;

namespace {

// A driver that records every request and answers with a chosen status and output.
class recording_backend final : public devif::backend {
public:
    struct call {
        uint32_t code;
        std::vector<uint8_t> input;
        size_t output_length;
        int event_fd;
        uint64_t event_handle;
    };
    std::vector<call> calls;
    uint32_t status = 0;
    std::vector<uint8_t> reply;   // written at the start of the output buffer

    bool list(std::vector<std::string>& paths, uint32_t&) override
    {
        paths = {"fake0"};
        return true;
    }
    std::unique_ptr<devif::connection> open(const std::string&, uint32_t&) override
    {
        return std::make_unique<conn>(*this);
    }

private:
    struct conn final : devif::connection {
        explicit conn(recording_backend& b) : b(b) {}
        devif::result control(uint32_t code, std::span<const uint8_t> in, std::span<uint8_t> out, int fd,
                              uint64_t handle) override
        {
            b.calls.push_back({code, {in.begin(), in.end()}, out.size(), fd, handle});
            if (const size_t n = std::min(out.size(), b.reply.size()))
                std::memcpy(out.data(), b.reply.data(), n);
            return {b.status, std::min(out.size(), b.reply.size())};
        }
        devif::result write(std::span<const uint8_t>) override { return {b.status, 0}; }
        recording_backend& b;
    };
};

std::vector<uint32_t> words(const std::vector<uint8_t>& bytes)
{
    std::vector<uint32_t> w(bytes.size() / 4);
    if (!w.empty())
        std::memcpy(w.data(), bytes.data(), w.size() * 4);
    return w;
}

class WithRecordingDriver : public ::testing::Test {
protected:
    void SetUp() override
    {
        previous_ = devif::set_backend(driver_);
        ASSERT_TRUE(pcie_open(&card_, 0));
        card_.port_index = 3;
        card_.dma_channel = 3;
        driver_->calls.clear();
    }
    void TearDown() override
    {
        pcie_close(&card_);
        devif::set_backend(previous_);
    }
    std::shared_ptr<recording_backend> driver_ = std::make_shared<recording_backend>();
    std::shared_ptr<devif::backend> previous_;
    card_handle card_;
};

std::string captured(const std::function<void()>& run)
{
    std::fflush(stdout);
    ::testing::internal::CaptureStdout();
    run();
    std::fflush(stdout);
    return ::testing::internal::GetCapturedStdout();
}

} // namespace

TEST_F(WithRecordingDriver, EachWrapperSendsItsRecord)
{
    const uint32_t block[3] = {7, 8, 9};
    const uint64_t addresses[2] = {0x10000, 0x20000};
    const uint32_t ev = static_cast<uint32_t>(card_.frame_event.fd());
    uint8_t flash[16];
    uint32_t index, count;
    PCIE_FPGA_STATUS status;
    struct {
        const char* name;
        std::function<void()> call;
        uint32_t code;
        std::vector<uint32_t> input;
        size_t output_length;
    } cases[] = {
        {"write register", [&] { ioctl_write_reg(&card_, 0x123, 0xCAFE); }, IOCTL_PCIE_PIO_WRITE, {0x123, 0xCAFE}, 0},
        {"read register", [&] { ioctl_read_reg(&card_, 0x124); }, IOCTL_PCIE_PIO_READ, {0x124, 0}, 4},
        {"block write", [&] { ioctl_write_block(&card_, 0x40, block, 3, 1); }, IOCTL_PCIE_PIO_BLOCK,
         {1, 1, 0x40, 3, 7, 8, 9}, 0},
        {"DMA start", [&] { ioctl_dma_start(&card_, addresses, 2, 4096, 0); }, IOCTL_PCIE_DMA_START,
         {3, 4096, 2, 0, ev, 0, 0x10000, 0, 0x20000, 0}, 0},
        {"DMA stop", [&] { ioctl_dma_stop(&card_); }, IOCTL_PCIE_DMA_STOP, {3}, 0},
        {"re-arm", [&] { ioctl_dma_add_buf(&card_, 1); }, IOCTL_PCIE_DMA_ADD_BUF, {3, 1}, 12},
        {"channel status", [&] { ioctl_dma_get_buf(&card_, &index, &count); }, IOCTL_PCIE_DMA_GET_BUF, {3}, 12},
        {"DMA parameters", [&] { ioctl_dma_set_param(&card_, 640, 480, 1280, 2048, 65); }, IOCTL_PCIE_DMA_SET_PARAM,
         {3, 640, 480, 1280, 2048, 65}, 0},
        {"boot status", [&] { ioctl_get_fpga_status(&card_, &status); }, IOCTL_PCIE_GET_FPGA_STATUS, {}, 32},
        {"claim links", [&] { ioctl_claim_links(&card_, 0xC); }, IOCTL_PCIE_PORT_CLAIM, {3, 0xC}, 0},
        {"release links", [&] { ioctl_release_links(&card_); }, IOCTL_PCIE_PORT_RELEASE, {}, 0},
        {"flash read", [&] { ioctl_flash_read(&card_, 0x800, sizeof flash, flash); }, IOCTL_PCIE_FLASH_INFO_READ,
         {0x800, 16}, 16},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        driver_->calls.clear();
        c.call();
        ASSERT_EQ(driver_->calls.size(), 1u);
        EXPECT_EQ(driver_->calls[0].code, c.code);
        EXPECT_EQ(words(driver_->calls[0].input), c.input);
        EXPECT_EQ(driver_->calls[0].output_length, c.output_length);
    }
}

TEST_F(WithRecordingDriver, EventsTravelWithTheirRecords)
{
    const uint64_t address = 0x10000;
    ASSERT_TRUE(ioctl_dma_start(&card_, &address, 1, 4096, 0));
    EXPECT_EQ(driver_->calls.back().event_fd, card_.frame_event.fd());
    EXPECT_EQ(driver_->calls.back().event_handle, static_cast<uint64_t>(card_.frame_event.fd()));

    cxp::os::Event event;
    ASSERT_TRUE(ioctl_register_event(&card_, 31, &event));
    ASSERT_TRUE(event.valid());
    EXPECT_EQ(words(driver_->calls.back().input), (std::vector<uint32_t>{31, 0, static_cast<uint32_t>(event.fd()), 0}));
    EXPECT_EQ(driver_->calls.back().event_fd, event.fd());

    ASSERT_TRUE(ioctl_unregister_event(&card_, 31, &event));
    EXPECT_FALSE(event.valid()) << "the event is closed before the slot is freed";
    EXPECT_EQ(words(driver_->calls.back().input), std::vector<uint32_t>{31});
}

TEST_F(WithRecordingDriver, RefusedRequestsLeaveZeroesAndTheirMessages)
{
    driver_->status = 0xC000000D;   // STATUS_INVALID_PARAMETER
    driver_->reply.clear();
    EXPECT_EQ(ioctl_read_reg(&card_, 1), 0u);

    PCIE_FPGA_STATUS status;
    std::memset(&status, 0xFF, sizeof status);
    EXPECT_FALSE(ioctl_get_fpga_status(&card_, &status));
    EXPECT_EQ(std::vector<uint8_t>(reinterpret_cast<uint8_t*>(&status), reinterpret_cast<uint8_t*>(&status + 1)),
              std::vector<uint8_t>(sizeof status, 0));
    PCIE_BOARD_INFO info;
    std::memset(&info, 0xFF, sizeof info);
    EXPECT_FALSE(ioctl_get_board_info(&card_, &info));
    EXPECT_EQ(std::vector<uint8_t>(reinterpret_cast<uint8_t*>(&info), reinterpret_cast<uint8_t*>(&info + 1)),
              std::vector<uint8_t>(sizeof info, 0));

    const uint64_t address = 0x10000;
    EXPECT_EQ(captured([&] { EXPECT_FALSE(ioctl_dma_start(&card_, &address, 1, 4096, 0)); }),
              "PCIe DMA start failed, Error: 87\n");

    cxp::os::Event event(cxp::os::ResetMode::automatic);
    EXPECT_FALSE(ioctl_register_event(&card_, 2, &event));
    EXPECT_FALSE(event.valid()) << "the event made for a refused registration is closed";

    // A channel status read before the first completed buffer: the driver's answer stays visible.
    driver_->status = 0xC0000001;   // STATUS_UNSUCCESSFUL
    driver_->reply.assign(12, 0);
    std::memset(driver_->reply.data(), 0xFF, 4);
    uint32_t index = 0, count = 99;
    EXPECT_FALSE(ioctl_dma_get_buf(&card_, &index, &count));
    EXPECT_EQ(index, 0xFFFFFFFFu);
    EXPECT_EQ(count, 0u);
}

TEST_F(WithRecordingDriver, BadSlotsAndClosedHandlesSendNothing)
{
    cxp::os::Event event(cxp::os::ResetMode::automatic);
    EXPECT_FALSE(ioctl_register_event(&card_, 32, &event));
    EXPECT_FALSE(event.valid());
    EXPECT_FALSE(ioctl_unregister_event(&card_, 32, &event));
    EXPECT_TRUE(driver_->calls.empty());

    pcie_close(&card_);
    EXPECT_EQ(card_.dev_handle, 0);
    EXPECT_FALSE(card_.frame_event.valid());
    EXPECT_FALSE(ioctl_register_event(&card_, 0, &event));
    EXPECT_EQ(ioctl_read_reg(&card_, 1), 0u);
    EXPECT_EQ(devif::last_error(), devif::error_invalid_handle);
    EXPECT_TRUE(driver_->calls.empty());
    pcie_close(&card_);   // closing twice is harmless
}

TEST(PcieOpen, NoBoardPrintsTheEnumerationMessageOnce)
{
    cxp::test::temp_folder empty;
    devif::open_options in_empty;
    in_empty.folder = (empty.path() / "run").string();
    const auto previous = devif::set_backend(devif::folder_backend(in_empty));
    card_handle card;
    EXPECT_EQ(captured([&] { EXPECT_FALSE(pcie_open(&card, 0)); }),
              "SetupDiEnumDeviceInterfaces failed, Error: 259\n");
    EXPECT_EQ(card.dev_handle, 0);
    EXPECT_FALSE(card.frame_event.valid()) << "no event when the board did not open";
    EXPECT_EQ(captured([&] { EXPECT_EQ(pcie_open_device(1), devif::invalid_handle); }), "");
    devif::set_backend(previous);
}

TEST(PcieOpen, BoardPastTheLastFailsSilentlyAndADeadSocketSaysCreateFile)
{
    host_testing::host_process host({host_testing::profile_json(0x80), host_testing::profile_json(0x81),
                                     host_testing::profile_json(0x83)});
    ASSERT_TRUE(host.ready()) << host.log();
    EXPECT_EQ(captured([&] { EXPECT_EQ(pcie_open_device(3), devif::invalid_handle); }), "");
    for (uint32_t n = 0; n < 3; ++n) {
        card_handle card;
        ASSERT_TRUE(pcie_open(&card, n)) << n;
        EXPECT_TRUE(card.frame_event.valid());
        pcie_close(&card);
    }
    host.kill_hard();   // its sockets stay behind, nobody listening
    EXPECT_EQ(captured([&] { EXPECT_EQ(pcie_open_device(0), devif::invalid_handle); }), "CreateFile failed.  Error:2\n");
}

namespace {
// Register and DMA requests of the wrappers, against whichever boards are current.
void registers_and_channel_status(uint32_t board)
{
    card_handle card;
    ASSERT_TRUE(pcie_open(&card, board));
    card.dma_channel = 1;
    const uint32_t lines_register = 0x2015 + 0x100 * card.dma_channel;
    ioctl_write_reg(&card, lines_register, 0x55);
    EXPECT_EQ(ioctl_read_reg(&card, lines_register), 0x55u);

    // A block write with auto-increment lands in consecutive registers; without, every word hits the start.
    const uint32_t block[2] = {0x11, 0x22};
    ASSERT_TRUE(ioctl_write_block(&card, 0x2015, block, 2, 0));
    EXPECT_EQ(ioctl_read_reg(&card, 0x2015), 0x22u);
    ASSERT_TRUE(ioctl_write_block(&card, 0x2015, block, 1, 1));
    EXPECT_EQ(ioctl_read_reg(&card, 0x2015), 0x11u);

    // The channel status before the first completed buffer.
    std::vector<uint8_t> buffer(4096);
    const uint64_t address = reinterpret_cast<uint64_t>(buffer.data());
    ASSERT_TRUE(ioctl_dma_set_param(&card, 1024, 4, 1024, 1024, 0));
    ASSERT_TRUE(ioctl_dma_start(&card, &address, 1, buffer.size(), 0));
    uint32_t index = 0, count = 99;
    EXPECT_FALSE(ioctl_dma_get_buf(&card, &index, &count));
    EXPECT_EQ(devif::last_error(), devif::error_gen_failure);
    EXPECT_EQ(index, 0xFFFFFFFFu);
    EXPECT_EQ(count, 0u);
    EXPECT_TRUE(ioctl_dma_stop(&card));
    pcie_close(&card);
}
} // namespace

TEST(PcieThroughTheHost, RegistersAndChannelStatus)
{
    host_testing::host_process host({host_testing::profile_json(0x80), host_testing::profile_json(0x83)});
    ASSERT_TRUE(host.ready()) << host.log();
    registers_and_channel_status(1);
}

TEST(PcieInProcess, RegistersAndChannelStatus)
{
    std::vector<std::unique_ptr<cxp_sim::board>> boards;
    boards.push_back(cxp_sim::board::from_profile_text(host_testing::profile_json(0x80)));
    boards.push_back(cxp_sim::board::from_profile_text(host_testing::profile_json(0x83)));
    auto inprocess = std::make_shared<kdf_host::inprocess_boards>(std::move(boards));
    ASSERT_EQ(inprocess->size(), 2u);
    auto previous = devif::set_backend(inprocess);
    registers_and_channel_status(1);
    devif::set_backend(previous);
}
