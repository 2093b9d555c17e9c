// A client of board 0 whose DMA start on channel 0 has much memory to go through, for the isolation tests. Usage:
//   host_test_slow_start_client <memory> <buffers> <MiB> [churn MiB]
// memory: heap (ordinary memory, never touched), touched (ordinary memory, every page written first), shared
// (memory files shared with the host), churn (touched, while two threads change the protection of another churn MiB
// of the process's memory without pause). Each buffer is MiB long and receives frames of 16 lines of 1024 bytes, one
// line at the start of each sixteenth of it. Output, each on a line of its own: "start sent <kB>" (the process's
// anonymous memory on huge pages just before the start), "start answered <ok|failed> <ms>", then "frame ok" or
// "frame bad: <why>" once a frame landed in buffer 0 and was checked, then "stopped"; or "failed: <what>". It then
// waits to be killed (ten minutes at most).
#include <cxp_board/pcie_client.h>
#include <frame_check.h>

#include "memory_churn.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr uint32_t channel = 0, lines = 16, line_bytes = 1024;

int say(const std::string& line, int code)
{
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
    return code;
}

uint64_t anonymous_huge_kib()
{
    std::ifstream rollup("/proc/self/smaps_rollup");
    for (std::string line; std::getline(rollup, line);)
        if (line.rfind("AnonHugePages:", 0) == 0)
            return std::strtoull(line.c_str() + 14, nullptr, 10);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    const std::string memory = argc > 3 ? argv[1] : "";
    if (memory != "heap" && memory != "touched" && memory != "shared" && !(memory == "churn" && argc > 4))
        return say("failed: usage: host_test_slow_start_client heap|touched|shared|churn <buffers> <MiB> [churn MiB]",
                   2);
    const uint32_t count = static_cast<uint32_t>(std::atoi(argv[2]));
    const uint64_t size = static_cast<uint64_t>(std::atoll(argv[3])) << 20, pitch = size / lines;
    if (count == 0 || pitch < line_bytes || size > UINT32_MAX)
        return say("failed: buffers", 2);

    card_handle card;
    if (!pcie_open(&card, 0))
        return say("failed: open", 1);
    card.port_index = channel;
    card.dma_channel = channel;
    std::vector<uint64_t> addresses;
    for (uint32_t b = 0; b < count; ++b) {
        void* p = memory == "shared" ? pcie_alloc_dma_buffer(&card, size) : std::malloc(size);
        if (!p)
            return say("failed: memory", 1);
        if (memory == "touched" || memory == "churn")
            std::memset(p, 0x11, size);
        addresses.push_back(reinterpret_cast<uint64_t>(p));
    }
    std::string why;
    if (memory == "churn" && !start_churn(static_cast<size_t>(std::atol(argv[4])), why))
        return say("failed: " + why, 1);
    ioctl_write_reg(&card, 0x2015 + 0x100 * channel, lines);
    if (!ioctl_dma_set_param(&card, line_bytes, lines, line_bytes, static_cast<uint32_t>(pitch), 0))
        return say("failed: parameters", 1);

    say("start sent " + std::to_string(anonymous_huge_kib()), 0);
    const auto sent = std::chrono::steady_clock::now();
    const bool started = ioctl_dma_start(&card, addresses.data(), count, static_cast<uint32_t>(size), 0);
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - sent).count();
    say("start answered " + std::string(started ? "ok " : "failed ") + std::to_string(ms), 0);
    if (started) {
        auto* first = reinterpret_cast<uint8_t*>(addresses[0]);
        why = "no frame within 60 s";
        bool ok = false;
        if (ioctl_dma_add_buf(&card, 0) &&
            card.frame_event.wait(std::chrono::seconds(60)) == cxp::os::WaitResult::signalled) {
            uint32_t index = 0, completed = 0;
            ok = ioctl_dma_get_buf(&card, &index, &completed) && index == 0 &&
                 host_testing::holds_frame(first, lines, line_bytes, why, pitch);
        }
        say(ok ? "frame ok" : "frame bad: " + why, 0);
        ioctl_dma_stop(&card);
        say("stopped", 0);
    }
    std::this_thread::sleep_for(std::chrono::minutes(10));
    return 0;
}
