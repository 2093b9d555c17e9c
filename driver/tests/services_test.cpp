// Port claims, user-event slots and the configuration-flash windows.
#include "board_devices_fixture.h"

#include <cxp_testing/bytes.h>

#include <fw_flash/boot_info.h>
#include <fw_flash/spi_flash.h>

#include <algorithm>
#include <future>
#include <string>
#include <thread>

namespace driver_test {
namespace {
using namespace kdf;
using cxp::test::byte_pattern;
using cxp::test::first_difference;

struct services_board {
    explicit services_board(cxp_sim::devices_settings settings = {}) : b(profile(), settings)
    {
        EXPECT_EQ(b.start(), STATUS_SUCCESS);
    }
    static cxp_sim::board_profile profile()
    {
        auto p = quad_profile();
        p.config_state = CONFIGURED_STATE;
        return p;
    }
    scratch_folder folder;
    device_board b;
};

NTSTATUS claim(open_handle& h, uint32_t port, uint32_t mask)
{
    return send(h, IOCTL_PCIE_PORT_CLAIM, bytes_of(PCIE_PORT_CLAIM{port, mask}), 0).status;
}

TEST(PortClaims, ClaimSequences)
{
    services_board board;   // four links
    auto a = board.b.host->open();
    auto b = board.b.host->open();
    struct step {
        const char* name;
        open_handle* who;
        uint32_t port, mask;
        NTSTATUS status;
    };
    const step steps[] = {
        {"port past the link count", a.get(), 4, 0x1, STATUS_INVALID_PARAMETER},
        {"link past the link count", a.get(), 0, 0x10, STATUS_INVALID_PARAMETER},
        {"first claim", a.get(), 0, 0x3, STATUS_SUCCESS},
        {"overlapping links of another port", b.get(), 1, 0x6, STATUS_INVALID_PARAMETER},
        {"disjoint links", b.get(), 1, 0x4, STATUS_SUCCESS},
        {"same port again, its own links", a.get(), 0, 0x3, STATUS_INVALID_PARAMETER},
        {"same port again, free links", a.get(), 0, 0x8, STATUS_INVALID_DEVICE_STATE},
        {"taken port by another handle", b.get(), 0, 0x8, STATUS_INVALID_DEVICE_STATE},
        {"slot without links", a.get(), 2, 0x0, STATUS_SUCCESS},
        {"last free link", b.get(), 3, 0x8, STATUS_SUCCESS},
    };
    for (const auto& s : steps)
        EXPECT_EQ(claim(*s.who, s.port, s.mask), s.status) << s.name;
    EXPECT_EQ(board.b.ext()->port_claims.claimed_link_mask, 0xFu);
    EXPECT_EQ(send(*a, IOCTL_PCIE_PORT_CLAIM, {0, 0, 0, 0}, 0).status, STATUS_INVALID_PARAMETER);

    // Closing a frees its ports and links only.
    a->close();
    EXPECT_EQ(board.b.ext()->port_claims.claimed_link_mask, 0xCu);
    EXPECT_EQ(claim(*b, 0, 0x3), STATUS_SUCCESS);
    EXPECT_EQ(claim(*b, 2, 0x0), STATUS_SUCCESS);
    // The release request frees everything of the caller.
    EXPECT_EQ(send(*b, IOCTL_PCIE_PORT_RELEASE, {}, 0).status, STATUS_SUCCESS);
    EXPECT_EQ(board.b.ext()->port_claims.claimed_link_mask, 0u);
    auto c = board.b.host->open();
    EXPECT_EQ(claim(*c, 1, 0xF), STATUS_SUCCESS);
}

TEST(PortClaims, PowerUpClearsClaimsAndCapsThePortCount)
{
    auto p = services_board::profile();
    p.links = 12;
    device_board b(p, {});
    ASSERT_EQ(b.start(), STATUS_SUCCESS);
    auto h = b.host->open();
    EXPECT_EQ(b.ext()->port_claims.port_count, 8u);
    EXPECT_EQ(claim(*h, 7, 0x80), STATUS_SUCCESS);
    EXPECT_EQ(claim(*h, 8, 0), STATUS_INVALID_PARAMETER);
    ASSERT_EQ(b.host->power_down(), STATUS_SUCCESS);
    ASSERT_EQ(b.host->power_up(), STATUS_SUCCESS);
    EXPECT_EQ(b.ext()->port_claims.claimed_link_mask, 0u);
    EXPECT_EQ(claim(*h, 7, 0x80), STATUS_SUCCESS);
}

// A handle's close runs on its own thread while the control queue serves the other handles. Per port, one handle
// claims and releases one link in a loop while handles opened one after another claim another link of the same
// port and close: a claim landing between the steps of a close's release had its link mask overwritten, and
// links stayed claimed by nobody (every later claim of them refused until the board powered up again).
TEST(PortClaims, ClosesRacingAnotherHandlesClaimsLeaveNoLinkClaimedByNobody)
{
    auto p = services_board::profile();
    p.links = 8;
    device_board b(p, {});
    ASSERT_EQ(b.start(), STATUS_SUCCESS);
    kdf::debug_capture refusals;   // the refused claims, kept off the output
    constexpr uint32_t pairs = 4;
    constexpr int rounds = 20000;
    std::vector<std::thread> threads;
    for (uint32_t pair = 0; pair < pairs; ++pair) {
        const uint32_t port = pair * 2, closing_link = 1u << port, claiming_link = 2u << port;
        threads.emplace_back([&b, port, closing_link] {
            for (int i = 0; i < rounds; ++i) {
                auto h = b.host->open();
                claim(*h, port, closing_link);
                h->close();
            }
        });
        threads.emplace_back([&b, port, claiming_link] {
            auto h = b.host->open();
            for (int i = 0; i < rounds; ++i) {
                claim(*h, port, claiming_link);
                send(*h, IOCTL_PCIE_PORT_RELEASE, {}, 0);
            }
        });
    }
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(b.ext()->port_claims.claimed_link_mask, 0u);
    auto fresh = b.host->open();
    for (uint32_t pair = 0; pair < pairs; ++pair)
        EXPECT_EQ(claim(*fresh, pair * 2, 3u << (pair * 2)), STATUS_SUCCESS) << "port " << pair * 2;
}

NTSTATUS register_event(open_handle& h, uint32_t slot, uint64_t event, size_t length = sizeof(PCIE_USER_EVENT))
{
    auto in = bytes_of(PCIE_USER_EVENT{slot, 0, event});
    in.resize(length);
    return send(h, IOCTL_PCIE_EVENT_REGISTER, in, 0).status;
}

NTSTATUS unregister_event(open_handle& h, uint32_t slot)
{
    return send(h, IOCTL_PCIE_EVENT_UNREGISTER, bytes_of(slot), 0).status;
}

TEST(UserEvents, SlotsZeroAndThirtyOneWriteTheirBits)
{
    services_board board;
    auto h = board.b.host->open();
    for (uint32_t slot : {0u, 31u}) {
        SCOPED_TRACE(slot);
        const uint32_t bit = 1u << slot;
        auto event = std::make_shared<counting_event>();
        uint64_t handle = h->process().insert_handle(event);
        board.b.rec->clear();
        ASSERT_EQ(register_event(*h, slot, handle), STATUS_SUCCESS);
        EXPECT_EQ(board.b.rec->bar_values(0x1C04), std::vector<uint32_t>{1});
        EXPECT_EQ(board.b.rec->bar_values(0x1C10), std::vector<uint32_t>{bit});
        EXPECT_EQ(board.b.ext()->user_events.enabled_mask & bit, bit);

        board.b.board->raise_user_interrupt(bit);
        EXPECT_TRUE(event->wait_for_signals(1, std::chrono::seconds(10)));

        ASSERT_EQ(unregister_event(*h, slot), STATUS_SUCCESS);
        EXPECT_EQ(board.b.rec->bar_values(0x1C14), std::vector<uint32_t>{bit});
        EXPECT_EQ(board.b.ext()->user_events.enabled_mask & bit, 0u);
    }
    EXPECT_EQ(outstanding_resources().event_references, 0);
}

TEST(UserEvents, OwnershipAndBadInput)
{
    services_board board;
    auto a = board.b.host->open();
    auto b = board.b.host->open();
    auto first = std::make_shared<counting_event>();
    auto second = std::make_shared<counting_event>();
    uint64_t ha = a->process().insert_handle(first);
    uint64_t hb = b->process().insert_handle(second);
    uint64_t read_only = b->process().insert_handle(second, 0x1);

    EXPECT_EQ(register_event(*a, 32, ha), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(register_event(*a, 5, ha, 15), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(register_event(*a, 5, 0xBAD0), STATUS_INVALID_HANDLE);
    EXPECT_EQ(register_event(*b, 5, read_only), STATUS_ACCESS_DENIED);
    // A failed registration leaves the slot free.
    ASSERT_EQ(register_event(*a, 5, ha), STATUS_SUCCESS);
    EXPECT_EQ(register_event(*b, 5, hb), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(register_event(*a, 5, ha), STATUS_INVALID_PARAMETER);

    board.b.rec->clear();
    EXPECT_EQ(unregister_event(*b, 5), STATUS_SUCCESS);   // not the owner: nothing changes
    EXPECT_TRUE(board.b.rec->bar_values(0x1C14).empty());
    EXPECT_EQ(send(*b, IOCTL_PCIE_EVENT_UNREGISTER, {5, 0}, 0).status, STATUS_INVALID_PARAMETER);
    EXPECT_EQ(unregister_event(*b, 32), STATUS_INVALID_PARAMETER);

    board.b.board->raise_user_interrupt(1u << 5);
    EXPECT_TRUE(first->wait_for_signals(1, std::chrono::seconds(10)));
    EXPECT_EQ(second->signals(), 0u);

    // Close frees the slot for the other handle.
    a->close();
    EXPECT_EQ(outstanding_resources().event_references, 0);
    EXPECT_EQ(register_event(*b, 5, hb), STATUS_SUCCESS);
}

TEST(UserEvents, PowerUpResetsTheSlotsAndRegisters)
{
    services_board board;
    auto h = board.b.host->open();
    auto event = std::make_shared<counting_event>();
    ASSERT_EQ(register_event(*h, 3, h->process().insert_handle(event)), STATUS_SUCCESS);
    ASSERT_EQ(board.b.host->power_down(), STATUS_SUCCESS);
    board.b.rec->clear();
    ASSERT_EQ(board.b.host->power_up(), STATUS_SUCCESS);
    EXPECT_EQ(board.b.rec->bar_values(0x1C04), std::vector<uint32_t>{0});
    EXPECT_EQ(board.b.rec->bar_values(0x1C08), std::vector<uint32_t>{0xFFFFFFFF});
    EXPECT_EQ(board.b.rec->bar_values(0x1C0C), std::vector<uint32_t>{0});
    EXPECT_EQ(board.b.ext()->user_events.enabled_mask, 0u);
    EXPECT_EQ(outstanding_resources().event_references, 0);
    EXPECT_EQ(register_event(*h, 3, h->process().insert_handle(event)), STATUS_SUCCESS);
}

// ---- flash windows ----

reply flash_read_request(open_handle& h, uint32_t code, uint32_t offset, uint32_t length, size_t output)
{
    return send(h, code, bytes_of(PCIE_FLASH_RW{offset, length}), output);
}

NTSTATUS flash_write_request(open_handle& h, uint32_t code, uint32_t offset, const std::vector<uint8_t>& data,
                             uint32_t length_field)
{
    auto in = bytes_of(PCIE_FLASH_RW{offset, length_field});
    in.insert(in.end(), data.begin(), data.end());
    return send(h, code, in, 0).status;
}

TEST(FlashWindows, RangesOutsideTheWindowAreRefused)
{
    services_board board;
    auto h = board.b.host->open();
    struct row {
        const char* name;
        uint32_t code, offset, length;
        size_t output;
        NTSTATUS status;
    };
    const row rows[] = {
        {"offset wraps past 4 GiB", IOCTL_PCIE_FLASH_INFO_READ, 0xFFFFFF00, 0x200, 0x200, STATUS_INVALID_PARAMETER},
        {"one byte past the information window", IOCTL_PCIE_FLASH_INFO_READ, 0xFFF00, 0x101, 0x101,
         STATUS_INVALID_PARAMETER},
        {"last bytes of the information window", IOCTL_PCIE_FLASH_INFO_READ, 0xFFF00, 0x100, 0x100, STATUS_SUCCESS},
        {"one byte past the main window", IOCTL_PCIE_FLASH_READ, 0x3BFFFFC, 8, 8, STATUS_INVALID_PARAMETER},
        {"last bytes of the main window", IOCTL_PCIE_FLASH_READ, 0x3BFFFF8, 8, 8, STATUS_SUCCESS},
        {"output shorter than the length", IOCTL_PCIE_FLASH_READ, 0, 16, 15, STATUS_INVALID_PARAMETER},
    };
    for (const auto& r : rows)
        EXPECT_EQ(flash_read_request(*h, r.code, r.offset, r.length, r.output).status, r.status) << r.name;
    EXPECT_EQ(send(*h, IOCTL_PCIE_FLASH_READ, {0, 0, 0, 0}, 16).status, STATUS_INVALID_PARAMETER);

    const std::vector<uint8_t> data(16, 0x5A);
    EXPECT_EQ(flash_write_request(*h, IOCTL_PCIE_FLASH_INFO_WRITE, 0xFFFFFFF8, data, 16), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(flash_write_request(*h, IOCTL_PCIE_FLASH_WRITE, 0x3BFFFF8, data, 16), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(flash_write_request(*h, IOCTL_PCIE_FLASH_INFO_WRITE, 0, data, 17), STATUS_INVALID_PARAMETER);
    // Nothing of the refused writes reached the flash.
    auto back = flash_read_request(*h, IOCTL_PCIE_FLASH_INFO_READ, 0, 16, 16);
    EXPECT_EQ(back.output, std::vector<uint8_t>(16, 0xFF));
}

TEST(FlashWindows, IdentityRecordReadsFromTheInformationWindow)
{
    scratch_folder folder;
    cxp_sim::flash_spec spec;
    spec.identity = true;
    services_board board(settings_with_flash(folder.path / "flash.bin", spec));
    auto h = board.b.host->open();
    auto r = flash_read_request(*h, IOCTL_PCIE_FLASH_INFO_READ, 0, 216, 216);
    ASSERT_EQ(r.status, STATUS_SUCCESS);
    std::string vendor, model;
    EXPECT_TRUE(cxp_sim::identity_record_valid(r.output.data(), &vendor, &model));
    EXPECT_EQ(vendor, "Corvane");
}

TEST(FlashWindows, WriteKeepsTheBytesAroundTheRange)
{
    scratch_folder folder;
    cxp_sim::flash_spec spec;
    spec.identity = true;
    services_board board(settings_with_flash(folder.path / "flash.bin", spec));
    auto h = board.b.host->open();
    auto before = flash_read_request(*h, IOCTL_PCIE_FLASH_INFO_READ, 0, 0x2000, 0x2000).output;

    // A range that starts inside the first 4 KiB sector and ends inside the second.
    std::vector<uint8_t> data(0x1000);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<uint8_t>(i * 7 + 1);
    ASSERT_EQ(flash_write_request(*h, IOCTL_PCIE_FLASH_INFO_WRITE, 300, data, 0x1000), STATUS_SUCCESS);
    auto after = flash_read_request(*h, IOCTL_PCIE_FLASH_INFO_READ, 0, 0x2000, 0x2000).output;
    std::vector<uint8_t> expected = before;
    std::copy(data.begin(), data.end(), expected.begin() + 300);
    EXPECT_EQ(after, expected);
    EXPECT_TRUE(cxp_sim::identity_record_valid(after.data()));
}

// The flash array itself, past the driver and the SPI master (main-window offsets are flash addresses).
std::vector<uint8_t> flash_array(device_board& b, uint32_t address, size_t n)
{
    std::vector<uint8_t> v(n);
    b.devices().spi.with_flash([&](cxp_sim::nor_flash& f) { f.image().read(address, v.data(), n); });
    return v;
}

void store_in_flash(device_board& b, uint32_t address, const std::vector<uint8_t>& bytes)
{
    b.devices().spi.with_flash([&](cxp_sim::nor_flash& f) { f.image().store(address, bytes.data(), bytes.size()); });
}

// A write ends with its bytes in its range and every other byte as it was, wherever the range starts and ends among
// the flash's pages and sectors and however many turns of the board's queue it takes.
TEST(FlashWindows, AWriteLeavesItsBytesInItsRangeAndEveryOtherByteAsItWas)
{
    services_board board;
    auto h = board.b.host->open();
    struct row {
        const char* name;
        uint32_t offset, length;
    };
    const row rows[] = {
        {"inside one 4 KiB sector", 0x10003, 5},
        {"mid-sector to mid-sector over 4 KiB sectors", 0x1F00, 0x2345},
        {"over whole 64 KiB sectors, both ends mid-sector", 0x2F123, 0x22000},
        {"whole 64 KiB sectors", 0x60000, 0x20000},
        {"many turns long, from a page's start to mid-page", 0x80100, 3 * FLASH_BYTES_PER_TURN + 0x77},
        {"over a megabyte from an odd address", 0x100333, 0x123457},
        {"no bytes", 0x90005, 0},
        {"to the window's end", 0x3C00000 - 0x1235, 0x1235},
    };
    uint32_t salt = 1;
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        // The range's sectors and one more on each side hold a pattern before the write.
        const uint32_t lo = (r.offset & ~0xFFFu) - 0x1000;
        const uint32_t hi = ((r.offset + r.length + 0xFFF) & ~0xFFFu) + 0x1000;
        store_in_flash(board.b, lo, byte_pattern(lo, hi - lo, 13, salt));
        auto expected = flash_array(board.b, lo, hi - lo);
        const auto data = byte_pattern(0, r.length, 7, salt + 100);
        ASSERT_EQ(flash_write_request(*h, IOCTL_PCIE_FLASH_WRITE, r.offset, data, r.length), STATUS_SUCCESS);
        std::copy(data.begin(), data.end(), expected.begin() + (r.offset - lo));
        EXPECT_EQ(first_difference(flash_array(board.b, lo, hi - lo), expected), "");
        ++salt;
    }
    // The write leaves the flash in 3-byte addressing, with the status and configuration it writes at its end.
    board.b.devices().spi.with_flash([](cxp_sim::nor_flash& f) {
        EXPECT_FALSE(f.four_byte_mode());
        EXPECT_EQ(f.status() & 0xFC, 0x40);
        EXPECT_EQ(f.config(), 0x07);
    });
}

// One flash request of a board at a time: a request sent while a long write runs waits for the whole of it, so that
// it neither reads a range half written nor has its own bytes written over by the rest of the long write.
TEST(FlashWindows, AFlashRequestSentDuringALongWriteRunsAfterIt)
{
    services_board board;
    auto first = board.b.host->open();
    auto second = board.b.host->open();
    constexpr uint32_t length = 4u << 20;
    struct row {
        const char* name;
        uint32_t code;
        uint32_t offset, length;
    };
    const row rows[] = {
        {"a read of the range's end", IOCTL_PCIE_FLASH_READ, length - 0x1000, 0x1000},
        {"a write inside the range", IOCTL_PCIE_FLASH_WRITE, length / 2 + 0x123, 0x10000},
    };
    uint32_t salt = 1;
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        board.b.rec->clear();   // the recorder keeps every register write: a megabyte of the flash is 4 MB of them
        const auto data = byte_pattern(0, length, 7, salt);
        auto input = bytes_of(PCIE_FLASH_RW{0, length});
        input.insert(input.end(), data.begin(), data.end());
        const bool write = r.code == IOCTL_PCIE_FLASH_WRITE;
        const auto second_data = byte_pattern(0, r.length, 13, salt + 100);
        auto second_input = bytes_of(PCIE_FLASH_RW{r.offset, r.length});
        if (write)
            second_input.insert(second_input.end(), second_data.begin(), second_data.end());
        std::vector<uint8_t> output(write ? 0 : r.length);
        std::promise<NTSTATUS> first_done, second_done;
        auto first_status = first_done.get_future();
        auto second_status = second_done.get_future();

        // Submitted on a thread of its own: the thread that submits a request to an idle queue serves its first turn.
        std::thread first_thread([&] {
            first->submit_control(IOCTL_PCIE_FLASH_WRITE, input, {},
                                  [&](kdf::control_result result) { first_done.set_value(result.status); });
        });
        struct joining {
            std::thread& t;
            ~joining() { t.join(); }
        } join_first{first_thread};
        // Once its first page is in the flash, the write has begun.
        const std::vector<uint8_t> first_page(data.begin(), data.begin() + 256);
        const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (flash_array(board.b, 0, 256) != first_page && std::chrono::steady_clock::now() < bound)
            std::this_thread::yield();
        ASSERT_EQ(first_difference(flash_array(board.b, 0, 256), first_page), "");
        second->submit_control(r.code, second_input, output,
                               [&](kdf::control_result result) { second_done.set_value(result.status); });
        // The case holds only while the first write still runs (it takes a quarter of a second or more here).
        ASSERT_EQ(first_status.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

        ASSERT_EQ(first_status.wait_for(std::chrono::minutes(2)), std::future_status::ready);
        ASSERT_EQ(second_status.wait_for(std::chrono::minutes(2)), std::future_status::ready);
        EXPECT_EQ(first_status.get(), STATUS_SUCCESS);
        EXPECT_EQ(second_status.get(), STATUS_SUCCESS);
        auto expected = data;
        if (write)
            std::copy(second_data.begin(), second_data.end(), expected.begin() + r.offset);
        else
            EXPECT_EQ(first_difference(output, {data.begin() + r.offset, data.end()}), "");
        EXPECT_EQ(first_difference(flash_array(board.b, 0, length), expected), "");
        ++salt;
    }
}

TEST(FlashWindows, BoardWithoutOrWithAStuckFlashFailsAndTheQueueGoesOn)
{
    {
        cxp_sim::devices_settings settings;
        settings.flash_fitted = false;
        services_board board(settings);
        auto h = board.b.host->open();
        EXPECT_STREQ(board.b.ext()->variant_name, "");   // stage-2 running with a variant: nothing read
        EXPECT_EQ(flash_read_request(*h, IOCTL_PCIE_FLASH_READ, 0, 16, 16).status, STATUS_NO_SUCH_DEVICE);
        EXPECT_EQ(flash_write_request(*h, IOCTL_PCIE_FLASH_WRITE, 0, {1, 2}, 2), STATUS_NO_SUCH_DEVICE);
        EXPECT_EQ(pio_read(*h, REG_FPGA_VERSION / 4), board.b.board->read32(REG_FPGA_VERSION));
    }
    {
        cxp_sim::devices_settings settings;
        settings.flash.stuck_busy = true;
        services_board board(settings);
        auto h = board.b.host->open();
        const flash_poll_limits saved = flash_get_poll_limits();
        flash_set_poll_limits({50, 50});
        EXPECT_EQ(flash_write_request(*h, IOCTL_PCIE_FLASH_WRITE, 0, {1, 2}, 2), STATUS_UNSUCCESSFUL);
        flash_set_poll_limits(saved);
        EXPECT_EQ(pio_read(*h, REG_FPGA_VERSION / 4), board.b.board->read32(REG_FPGA_VERSION));
    }
}

// ---- the boot-information block written by a client and used at the next power-up ----

int client_write(void* context, uint32_t reg, uint32_t value)
{
    pio_write(*static_cast<open_handle*>(context), reg, value);
    return 0;
}
int client_read(void* context, uint32_t reg, uint32_t* value)
{
    *value = pio_read(*static_cast<open_handle*>(context), reg);
    return 0;
}

TEST(BootInformation, WrittenByAClientAndUsedAtTheNextPowerUp)
{
    scratch_folder folder;
    cxp_sim::tree_spec tree;
    tree.sysroot = folder.sysroot;
    cxp_sim::write_firmware_tree(tree);
    const auto flash_file = folder.path / "flash.bin";
    cxp_sim::devices_settings settings = settings_with_flash(flash_file, boot_flash("1d1s"));
    {
        device_board b(unconfigured_quad_profile(), settings);
        ASSERT_EQ(b.start(), STATUS_SUCCESS);
        EXPECT_STREQ(b.ext()->variant_name, "1d1s");
        auto h = b.host->open();
        spi_set_reg_hooks(client_write, client_read);
        boot_info_pair pair;
        fill_boot_info(pair, "2d2s", "cxp6_");
        EXPECT_EQ(write_boot_info(pair, h.get()), 0);
        // The write leaves the flash busy with its status write; it refuses commands until that ends.
        for (int i = 0; i < 1000 && (flash_read_status(SPI_FLASH_MASTER) & 1); ++i)
            ;
        boot_info_pair again;
        EXPECT_EQ(read_boot_info(again, h.get()), 0);
        spi_set_reg_hooks(nullptr, nullptr);
        set_flash_board(nullptr);
        EXPECT_EQ(std::memcmp(&again.read_block, &pair.write_block, sizeof(boot_info_block)), 0);
    }
    device_board b(unconfigured_quad_profile(), settings);
    ASSERT_EQ(b.start(), STATUS_SUCCESS);
    EXPECT_STREQ(b.ext()->variant_name, "2d2s");
    EXPECT_EQ(b.devices().config_port.design().variant, "2d2s");
    EXPECT_EQ(b.board->read32(REG_TOPOLOGY), 2u);
}

} // namespace
} // namespace driver_test
