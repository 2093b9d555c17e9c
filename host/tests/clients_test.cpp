// Two client processes on one board: what a killed client owned passes to the other, and frames reach the other
// client's own buffers with its completion event.
#include <client_support.h>
#include <host_process.h>

#include <cxp_board/pcie_client.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include <sys/mman.h>

using namespace host_testing;

TEST(HostClients, WhatAKilledClientOwnedPassesToTheNextClient)
{
    host_process host({profile_json(0x80, 200)});
    ASSERT_TRUE(host.ready()) << host.log();

    std::string report;
    pid_t owner = start_client("host_test_killed_client", host.dir(), report);
    ASSERT_GT(owner, 0);
    child_reaper reap_owner{owner};
    ASSERT_EQ(report.rfind("dma=1 ", 0), 0u) << report;
    // The driver serves event slots and port claims only when it reports them taken here.
    const bool owner_has_event = report.find("event=1/") != std::string::npos;
    const bool owner_has_port = report.find("port=1/") != std::string::npos;

    card_handle card;
    ASSERT_TRUE(pcie_open(&card, 0));
    card.port_index = 1;
    card.dma_channel = 2;
    const uint32_t lines = 32, line_bytes = 2048, size = lines * line_bytes;
    std::vector<uint8_t*> buffers{static_cast<uint8_t*>(std::malloc(size)), static_cast<uint8_t*>(std::malloc(size))};
    std::vector<uint64_t> addresses;
    for (auto* b : buffers) {
        std::memset(b, 0xEE, size);
        addresses.push_back(reinterpret_cast<uint64_t>(b));
    }

    // While the owner lives, all three are its own.
    EXPECT_FALSE(ioctl_dma_start(&card, addresses.data(), 2, size, 0));
    EXPECT_EQ(cxp::devif::last_error(), cxp::devif::error_busy);
    cxp::os::Event user_event;
    if (owner_has_event) {
        EXPECT_FALSE(ioctl_register_event(&card, 5, &user_event));
        EXPECT_FALSE(user_event.valid());
    }
    if (owner_has_port) {
        EXPECT_FALSE(ioctl_claim_links(&card, 0x2));
    }

    ASSERT_EQ(::kill(owner, SIGKILL), 0);
    ASSERT_EQ(wait_child(owner, std::chrono::seconds(30)).code(), -1);
    owner = -1;

    // The host notices the end of the connection and runs the handle's cleanup; the channel frees within a bound.
    bool started = false;
    for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         !started && std::chrono::steady_clock::now() < end;) {
        started = ioctl_dma_set_param(&card, line_bytes, lines, line_bytes, line_bytes, 0) &&
                  ioctl_dma_start(&card, addresses.data(), 2, size, 0);
        if (!started) {
            const uint32_t error = cxp::devif::last_error();
            ASSERT_TRUE(error == cxp::devif::error_busy || error == cxp::devif::error_bad_command) << error;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    ASSERT_TRUE(started) << host.log();
    if (owner_has_event) {
        EXPECT_TRUE(ioctl_register_event(&card, 5, &user_event));
        EXPECT_TRUE(user_event.valid());
    } else {
        std::printf("note: the driver does not serve event slots yet (%s)\n", report.c_str());
    }
    if (owner_has_port) {
        EXPECT_TRUE(ioctl_claim_links(&card, 0x2));
    } else {
        std::printf("note: the driver does not serve port claims yet (%s)\n", report.c_str());
    }

    // Frames into this client's own malloc'd buffers, each announced by its completion event.
    ioctl_write_reg(&card, 0x2015 + 0x100 * card.dma_channel, lines);
    expect_frames_in_turn(card, buffers, lines, line_bytes);
    EXPECT_TRUE(ioctl_dma_stop(&card));
    pcie_close(&card);
    for (auto* b : buffers)
        std::free(b);
}

// How often the host logged a failed DMA write (the first failure of a connection is always logged).
size_t failed_write_lines(host_process& host)
{
    const std::string log = host.log();
    size_t n = 0;
    for (size_t at = log.find("DMA write of"); at != std::string::npos; at = log.find("DMA write of", at + 1))
        ++n;
    return n;
}

TEST(HostClients, ClientBuffersThatVanishAreCountedNotFatal)
{
    // A client that unmaps its buffer (or part of it) while the channel runs: the host's writes fail, are counted
    // and logged, and the host goes on serving. Small and large buffers reach the client by different ways.
    host_process host({profile_json(0x80, 500)});
    ASSERT_TRUE(host.ready()) << host.log();
    const uint32_t line_bytes = 4096;
    const struct {
        const char* name;
        uint32_t lines;
        uint32_t unmapped_from;   // lines kept mapped
    } cases[] = {
        {"small buffer gone", 4, 0},
        {"large buffer gone", 256, 0},
        {"second half of a large buffer gone", 256, 128},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t failures = failed_write_lines(host);
        card_handle card;
        ASSERT_TRUE(pcie_open(&card, 0));
        const uint32_t size = c.lines * line_bytes;
        void* mapping = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        ASSERT_NE(mapping, MAP_FAILED);
        uint64_t address = reinterpret_cast<uint64_t>(mapping);
        ioctl_write_reg(&card, 0x2015, c.lines);
        ASSERT_TRUE(ioctl_dma_set_param(&card, line_bytes, c.lines, line_bytes, line_bytes, 0));
        ASSERT_TRUE(ioctl_dma_start(&card, &address, 1, size, 0));
        const uint32_t kept = c.unmapped_from * line_bytes;
        ::munmap(static_cast<uint8_t*>(mapping) + kept, size - kept);
        ASSERT_TRUE(ioctl_dma_add_buf(&card, 0));
        EXPECT_TRUE(wait_until([&] { return failed_write_lines(host) > failures; })) << host.log();
        ioctl_write_reg(&card, 0x2015, 7);
        EXPECT_EQ(ioctl_read_reg(&card, 0x2015), 7u);
        EXPECT_TRUE(ioctl_dma_stop(&card));
        pcie_close(&card);
        if (kept)
            ::munmap(mapping, kept);
    }
}

// Frames of any size into heap buffers wherever they start in a page: every byte lands, in every frame.
TEST(HostClients, HeapBuffersOfAnySizeGetWholeFrames)
{
    host_process host({profile_json(0x80, 500)});
    ASSERT_TRUE(host.ready()) << host.log();
    const struct {
        const char* name;
        uint32_t lines, line_bytes;
        size_t offset;   // of the buffer in its first page
    } cases[] = {
        {"small, page-aligned", 16, 1024, 0},
        {"1 MiB, page-aligned", 256, 4096, 0},
        {"1 MiB starting 16 bytes into a page", 256, 4096, 16},
        {"odd size starting 100 bytes into a page", 300, 1000, 100},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        card_handle card;
        ASSERT_TRUE(pcie_open(&card, 0));
        const uint32_t size = c.lines * c.line_bytes;
        std::vector<uint8_t*> blocks, buffers;
        std::vector<uint64_t> addresses;
        const size_t block = (c.offset + size + 4095) / 4096 * 4096;   // aligned_alloc takes whole alignments
        for (int i = 0; i < 2; ++i) {
            blocks.push_back(static_cast<uint8_t*>(std::aligned_alloc(4096, block)));
            buffers.push_back(blocks.back() + c.offset);
            addresses.push_back(reinterpret_cast<uint64_t>(buffers.back()));
        }
        ioctl_write_reg(&card, 0x2015, c.lines);
        ASSERT_TRUE(ioctl_dma_set_param(&card, c.line_bytes, c.lines, c.line_bytes, c.line_bytes, 0));
        ASSERT_TRUE(ioctl_dma_start(&card, addresses.data(), 2, size, 0));
        expect_frames_in_turn(card, buffers, c.lines, c.line_bytes);
        EXPECT_TRUE(ioctl_dma_stop(&card));
        pcie_close(&card);
        for (auto* b : blocks)
            std::free(b);
    }
    EXPECT_EQ(host.log().find("DMA write of"), std::string::npos) << host.log();
}
