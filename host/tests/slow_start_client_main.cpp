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
#include <cxp_sim/board.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/mman.h>

namespace {

constexpr uint32_t channel = 0, lines = 16, line_bytes = 1024;

int say(const std::string& line, int code)
{
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
    return code;
}

void churn(size_t mib)
{
    const size_t size = mib << 20;
    void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
    if (p == MAP_FAILED)
        return;
    for (int t = 0; t < 2; ++t)
        std::thread([p, size] {
            for (;;) {
                ::mprotect(p, size, PROT_READ);
                ::mprotect(p, size, PROT_READ | PROT_WRITE);
            }
        }).detach();
}

uint64_t anonymous_huge_kib()
{
    std::ifstream rollup("/proc/self/smaps_rollup");
    for (std::string line; std::getline(rollup, line);)
        if (line.rfind("AnonHugePages:", 0) == 0)
            return std::strtoull(line.c_str() + 14, nullptr, 10);
    return 0;
}

// The frame's lines, each at the start of its sixteenth of the buffer.
bool holds_frame(const uint8_t* buffer, uint64_t pitch, std::string& why)
{
    constexpr uint32_t inverse_of_31 = 223;
    const uint32_t f = (buffer[0] * inverse_of_31) & 0xFF;
    for (uint32_t r = 0; r < lines; ++r)
        for (uint32_t c = 0; c < line_bytes; ++c)
            if (buffer[r * pitch + c] != cxp_sim::pattern_byte(f, r, c)) {
                why = "row " + std::to_string(r) + " column " + std::to_string(c);
                return false;
            }
    return true;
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
    if (memory == "churn")
        churn(static_cast<size_t>(std::atol(argv[4])));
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
        std::string why = "no frame within 60 s";
        bool ok = false;
        if (ioctl_dma_add_buf(&card, 0) &&
            card.frame_event.wait(std::chrono::seconds(60)) == cxp::os::WaitResult::signalled) {
            uint32_t index = 0, completed = 0;
            ok = ioctl_dma_get_buf(&card, &index, &completed) && index == 0 && holds_frame(first, pitch, why);
        }
        say(ok ? "frame ok" : "frame bad: " + why, 0);
        ioctl_dma_stop(&card);
        say("stopped", 0);
    }
    std::this_thread::sleep_for(std::chrono::minutes(10));
    return 0;
}
