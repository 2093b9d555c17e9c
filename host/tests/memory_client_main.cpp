// A client whose handle outlives the address space that opened it. It opens board 0 and forks; the child keeps
// the handle and reports on standard output what the host does with its requests while the parent
//   exec: runs `sleep 600`; the child then asks for DMA into the new program's stack;
//   exit: has started DMA into its own buffer and ends; the child then re-arms that buffer (its own copy).
// The device-interface client answers a forked child's requests on its parent's handle itself and sends nothing,
// so the child speaks the wire format on the socket it inherited, as a client that bypasses the library would.
#include <cxp_board/pcie_client.h>
#include <wire_client.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

using namespace cxp_driver;

constexpr uint32_t line_bytes = 1024;

// One line on standard output, at once.
template <class... Args>
void report(const char* format, Args... args)
{
    std::printf(format, args...);
    std::fflush(stdout);
}

// Waits (bounded) until the condition holds.
template <class Condition>
bool wait_for(Condition condition)
{
    for (int i = 0; i < 6000; ++i) {
        if (condition())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

// The [stack] mapping of a process.
bool stack_of(pid_t pid, uint64_t& low, uint64_t& high)
{
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    std::string line;
    while (std::getline(maps, line))
        if (line.find("[stack]") != std::string::npos &&
            std::sscanf(line.c_str(), "%llx-%llx", reinterpret_cast<unsigned long long*>(&low),
                        reinterpret_cast<unsigned long long*>(&high)) == 2)
            return true;
    return false;
}

std::string program_of(pid_t pid)
{
    char link[4096] = {};
    const std::string path = "/proc/" + std::to_string(pid) + "/exe";
    ssize_t n = ::readlink(path.c_str(), link, sizeof link - 1);
    return n > 0 ? std::string(link, static_cast<size_t>(n)) : std::string();
}

// The socket of this process's connection to board 0 (the host binds it as ".board0.new" and renames it); -1 when
// there is none.
int board_socket()
{
    for (int fd = 0; fd < 1024; ++fd) {
        sockaddr_un peer{};
        socklen_t length = sizeof peer;
        if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0 || peer.sun_family != AF_UNIX)
            continue;
        const std::string name = std::filesystem::path(peer.sun_path).filename().string();
        if (name == "board0" || name == ".board0.new")
            return fd;
    }
    return -1;
}

// A control request on the inherited socket: its NT status (STATUS_PIPE_BROKEN when no answer came).
uint32_t raw_control(uint32_t code, const void* input, size_t input_length, uint32_t output_length, int event_fd = -1)
{
    namespace wire = cxp::devif::wire;
    const auto* bytes = static_cast<const uint8_t*>(input);
    const auto request = host_testing::frame(wire::kind_control, code, std::vector<uint8_t>(bytes, bytes + input_length),
                                             output_length, event_fd >= 0 ? wire::flag_event : 0u,
                                             static_cast<uint64_t>(static_cast<int64_t>(event_fd)));
    const int sock = board_socket();
    const int fds[1] = {event_fd};
    if (sock < 0 || !host_testing::send_with_fds(sock, request, std::span<const int>(fds, event_fd >= 0 ? 1 : 0)))
        return wire::status_pipe_broken;
    const auto answer = host_testing::read_answer(sock);
    return answer ? answer->header.status : wire::status_pipe_broken;
}

bool raw_add_buf(const card_handle& card, uint32_t index)
{
    const PCIE_DMA_ADD_BUF in{card.dma_channel, index};
    return raw_control(IOCTL_PCIE_DMA_ADD_BUF, &in, sizeof in, sizeof(PCIE_DMA_ADD_BUF_RESULT)) == 0;
}

} // namespace

int main(int argc, char** argv)
{
    const std::string mode = argc > 1 ? argv[1] : "";
    // A frame large enough that the host writes it by the opener's pid while it may (exit), or one that fits the
    // new program's stack (exec).
    const uint32_t lines = mode == "exit" ? 512 : 16;
    card_handle card;
    if ((mode != "exec" && mode != "exit") || !pcie_open(&card, 0)) {
        std::printf("open=0\n");
        return 1;
    }
    ioctl_write_reg(&card, 0x2015, lines);
    if (!ioctl_dma_set_param(&card, line_bytes, lines, line_bytes, line_bytes, 0)) {
        std::printf("param=0\n");
        return 1;
    }
    const pid_t opener = ::getpid();
    const std::string self = program_of(opener);

    if (mode == "exec") {
        if (::fork() != 0) {
            ::execl("/bin/sleep", "sleep", "600", static_cast<char*>(nullptr));
            std::_Exit(1);
        }
        uint64_t low = 0, high = 0;
        if (!wait_for([&] { return program_of(opener) != self; }) || !stack_of(opener, low, high)) {
            std::printf("exec=0\n");
            return 1;
        }
        report("stack=%llx-%llx\n", static_cast<unsigned long long>(low), static_cast<unsigned long long>(high));
        std::vector<uint8_t> record(sizeof(PCIE_DMA_START) + sizeof low);
        const PCIE_DMA_START start{card.dma_channel, lines * line_bytes, 1, 0,
                                   static_cast<uint64_t>(static_cast<int64_t>(card.frame_event.fd()))};
        std::memcpy(record.data(), &start, sizeof start);
        std::memcpy(record.data() + sizeof start, &low, sizeof low);
        const uint32_t status = raw_control(IOCTL_PCIE_DMA_START, record.data(), record.size(), 0, card.frame_event.fd());
        const bool started = status == 0;
        report("start=%d error=%u\n", started, started ? 0u : cxp::devif::win32_error_from_status(status));
        if (started) {
            raw_add_buf(card, 0);
            const bool frame = card.frame_event.wait(std::chrono::seconds(10)) == cxp::os::WaitResult::signalled;
            report("frame=%d\n", frame);
        }
        report("%s\n", "done");
        return 0;
    }

    // exit
    std::vector<uint8_t> buffer(lines * line_bytes);
    uint64_t address = reinterpret_cast<uint64_t>(buffer.data());
    const bool started = ioctl_dma_start(&card, &address, 1, lines * line_bytes, 0);
    report("start=%d error=%u\n", started, started ? 0u : cxp::devif::last_error());
    if (::fork() != 0)
        std::_Exit(0);
    if (!wait_for([&] { return ::getppid() != opener; })) {
        std::printf("exit=0\n");
        return 1;
    }
    for (uint32_t k = 0; k < 3; ++k) {
        const bool armed = raw_add_buf(card, 0);
        const bool frame = card.frame_event.wait(std::chrono::seconds(10)) == cxp::os::WaitResult::signalled;
        report("armed=%d frame=%d\n", armed, frame);
    }
    // The buffer here is this process's own copy: nothing may have landed in it.
    const bool untouched = std::all_of(buffer.begin(), buffer.end(), [](uint8_t b) { return b == 0; });
    report("untouched=%d\n", untouched);
    report("%s\n", "done");
    return 0;
}
