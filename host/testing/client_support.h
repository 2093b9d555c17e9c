// Test support for client programs: starting one and reading its first line, killing it when a test leaves early,
// whether a client buffer holds a whole frame of the simulated board, frames into a client's buffers, a client with
// a DMA channel of its own, and board 0's DMA set up for a test.
#pragma once

#include <frame_check.h>
#include <host_process.h>

#include <cxp_board/pcie_client.h>
#include <cxp_sim/board.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <unistd.h>

namespace host_testing {

// Sets board 0's DMA parameters (1024 x 4 lines of 1024 bytes) through a handle of its own, closed again, so that
// a DMA start asked afterwards on another connection is served.
inline bool set_dma_parameters_for_tests()
{
    card_handle card;
    if (!pcie_open(&card, 0))
        return false;
    const bool set = ioctl_dma_set_param(&card, 1024, 4, 1024, 1024, 0);
    pcie_close(&card);
    return set;
}

// Four frames into the client's buffers 0 and 1 in turn, each announced by the completion event and checked
// byte by byte.
inline void expect_frames_in_turn(card_handle& card, const std::vector<uint8_t*>& buffers, uint32_t lines,
                                  uint32_t line_bytes)
{
    for (uint32_t k = 0; k < 4; ++k) {
        const uint32_t which = k % 2;
        std::memset(buffers[which], 0xEE, static_cast<size_t>(lines) * line_bytes);
        ASSERT_TRUE(ioctl_dma_add_buf(&card, which));
        ASSERT_EQ(card.frame_event.wait(std::chrono::seconds(30)), cxp::os::WaitResult::signalled) << k;
        uint32_t index = 0, count = 0;
        ASSERT_TRUE(ioctl_dma_get_buf(&card, &index, &count));
        EXPECT_EQ(index, which);
        std::string why;
        EXPECT_TRUE(holds_frame(buffers[which], lines, line_bytes, why)) << "frame " << k << ": " << why;
    }
}

// A client of board 0 with one DMA channel (its own port) and two buffers of lines x line_bytes for it: its own
// heap, or the addresses given.
struct dma_client {
    card_handle card;
    std::vector<uint8_t*> buffers;
    std::vector<uint64_t> addresses;
    uint32_t lines, line_bytes;
    bool owns_buffers;

    dma_client(uint32_t channel, uint32_t frame_lines, uint32_t bytes_per_line, std::vector<uint64_t> at = {})
        : addresses(std::move(at)), lines(frame_lines), line_bytes(bytes_per_line), owns_buffers(addresses.empty())
    {
        card.port_index = channel;
        card.dma_channel = channel;
        for (int i = 0; owns_buffers && i < 2; ++i)
            addresses.push_back(reinterpret_cast<uint64_t>(std::malloc(frame_bytes())));
        for (uint64_t a : addresses)
            buffers.push_back(reinterpret_cast<uint8_t*>(a));
    }
    ~dma_client()
    {
        if (card_is_open(&card))
            pcie_close(&card);
        for (auto* b : buffers)
            if (owns_buffers)
                std::free(b);
    }
    dma_client(const dma_client&) = delete;
    dma_client& operator=(const dma_client&) = delete;
    uint32_t frame_bytes() const { return lines * line_bytes; }
    bool open_and_set()
    {
        if (!pcie_open(&card, 0))
            return false;
        ioctl_write_reg(&card, 0x2015 + 0x100 * card.dma_channel, lines);
        return ioctl_dma_set_param(&card, line_bytes, lines, line_bytes, line_bytes, 0);
    }
    // ring: the buffers follow each other without re-arming.
    bool start(bool ring = false)
    {
        return ioctl_dma_start(&card, addresses.data(), static_cast<uint32_t>(addresses.size()), frame_bytes(), ring);
    }
};

// Starts the test program (from the binary folder) on the runtime folder devdir and returns its pid and the first
// line it printed (bounded wait); -1 when it cannot start.
inline pid_t start_client(const std::string& name, const std::filesystem::path& devdir, std::string& line)
{
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0)
        return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    const std::string program = std::string(CXP_BIN_DIR) + "/" + name;
    char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
    pid_t pid = -1;
    child_environment env(devdir);
    if (::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, env.data()) != 0)
        pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    line.clear();
    char c;
    while (pid > 0 && line.size() < 4096) {
        pollfd pfd{out[0], POLLIN, 0};
        if (::poll(&pfd, 1, 30000) != 1 || ::read(out[0], &c, 1) != 1 || c == '\n')
            break;
        line += c;
    }
    ::close(out[0]);
    return pid;
}

// A test program (from the binary folder) on the runtime folder devdir, its standard output read line by line;
// killed and reaped at the end of the scope.
class line_program {
public:
    line_program(const std::string& name, const std::vector<std::string>& args, const std::filesystem::path& devdir)
    {
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0)
            return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        std::vector<std::string> text{std::string(CXP_BIN_DIR) + "/" + name};
        text.insert(text.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& s : text)
            argv.push_back(s.data());
        argv.push_back(nullptr);
        pid_t pid = -1;
        child_environment env(devdir);
        if (::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), env.data()) == 0)
            pid_ = pid;
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        out_ = out[0];
    }
    ~line_program()
    {
        end();
        if (out_ >= 0)
            ::close(out_);
    }
    line_program(const line_program&) = delete;
    line_program& operator=(const line_program&) = delete;

    // The next line it printed; empty when none came within the bound.
    std::string line(std::chrono::milliseconds bound = std::chrono::seconds(30))
    {
        const auto end = std::chrono::steady_clock::now() + bound;
        std::string text;
        char c;
        while (pid_ > 0) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            pollfd p{out_, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) != 1 || ::read(out_, &c, 1) != 1)
                return {};
            if (c == '\n')
                return text;
            text += c;
        }
        return {};
    }
    // True when it printed something not read yet (or its output closed).
    bool has_output() const
    {
        pollfd p{out_, POLLIN, 0};
        return out_ >= 0 && ::poll(&p, 1, 0) == 1;
    }
    pid_t pid() const { return pid_.load(); }
    // Killed (SIGKILL) and reaped; nothing when it has been already.
    void end()
    {
        if (const pid_t pid = pid_.exchange(-1); pid > 0)
            cxp::test::stop_child(pid, SIGKILL);
    }

private:
    std::atomic<pid_t> pid_{-1};
    int out_ = -1;
};

} // namespace host_testing
