// A client of board 0 whose DMA buffers are memory that does not answer, for the isolation tests. Usage:
//   host_test_stuck_client userfault <channel>
//       anonymous buffers whose first page is present (a read of a buffer's first byte succeeds) and whose other
//       pages are missing and registered with a userfault descriptor that nobody serves: a write into them waits
//       until this process ends.
//   host_test_stuck_client fuse <channel> <empty folder>
//       buffers that are a private mapping of a file of a FUSE file system this process serves itself, in a mount
//       namespace of its own, which never answers a read: the first touch of a page waits until this process ends.
//   host_test_stuck_client churn <channel> <MiB>
//       ordinary buffers, collected and re-armed as they fill, while two threads change the protection of that much
//       of the process's memory without pause (each change holds the address space's lock for writing).
// It prints one line: "ready", "skip: <why>" where the system refuses what the mode needs, or "failed: <what>".
// Once ready it keeps asking the board about its channel every 100 ms and prints "lost=<frames lost>" each time
// (the stuck modes arm a buffer to ask; the churn mode re-arms what completed), until it is killed.
// With "cycle" as the last argument (stuck modes) it stops and starts its channel again instead, without end: it
// waits (bounded) until a frame write into its memory keeps the channel busy ("not busy" when none did), prints
// "stop sent", stops, prints "stop answered ok" or "stop answered failed", starts again on the same buffers, arms
// them and prints "started"; when that fails (the host has gone) it prints "failed: DMA start again" and waits,
// its memory as it was, until it is killed.
#include <cxp_board/pcie_client.h>
#include <cxp_devif/devif.h>
#include <cxp_driver/pcie_requests.h>

#include "memory_churn.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <linux/fuse.h>
#include <linux/userfaultfd.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

constexpr uint32_t lines = 16, line_bytes = 1024, frame_bytes = lines * line_bytes, buffer_count = 2;

int say(const std::string& line, int code)
{
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
    return code;
}

std::string error_text(const char* what) { return std::string(what) + " (" + std::strerror(errno) + ")"; }

size_t page_size() { return static_cast<size_t>(::sysconf(_SC_PAGESIZE)); }

// Anonymous buffers whose pages past the first of each buffer are missing and left to a userfault descriptor that is
// never read. nullptr with why set when the system refuses.
uint8_t* userfault_buffers(std::string& why, bool& refused)
{
    const size_t size = buffer_count * frame_bytes, page = page_size();
    void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) {
        why = error_text("mmap");
        return nullptr;
    }
    auto* bytes = static_cast<uint8_t*>(p);
    std::memset(bytes, 0, size);
    const int uffd = static_cast<int>(::syscall(SYS_userfaultfd, O_CLOEXEC | O_NONBLOCK));
    uffdio_api api{};
    api.api = UFFD_API;
    if (uffd < 0 || ::ioctl(uffd, UFFDIO_API, &api) != 0) {
        why = error_text("userfaultfd refused");
        refused = true;
        return nullptr;
    }
    uffdio_register reg{};
    reg.range = {reinterpret_cast<uint64_t>(bytes), size};
    reg.mode = UFFDIO_REGISTER_MODE_MISSING;
    if (::ioctl(uffd, UFFDIO_REGISTER, &reg) != 0) {
        why = error_text("userfault registration refused");
        refused = true;
        return nullptr;
    }
    for (uint32_t b = 0; b < buffer_count; ++b)
        if (::madvise(bytes + b * frame_bytes + page, frame_bytes - page, MADV_DONTNEED) != 0) {
            why = error_text("madvise");
            return nullptr;
        }
    return bytes;   // the descriptor stays open (and unread) until the process ends
}

// The FUSE file system: a root folder holding one file, "frames", whose reads are never answered.
constexpr uint64_t frames_node = 2;
constexpr uint64_t frames_size = 1 << 20;

fuse_attr attributes_of(uint64_t node)
{
    fuse_attr a{};
    a.ino = node;
    a.nlink = 1;
    a.blksize = 4096;
    if (node == FUSE_ROOT_ID) {
        a.mode = S_IFDIR | 0755;
        a.nlink = 2;
    } else {
        a.mode = S_IFREG | 0644;
        a.size = frames_size;
        a.blocks = frames_size / 512;
    }
    return a;
}

template <class Body>
void reply(int dev, uint64_t unique, int error, const Body* body)
{
    std::vector<uint8_t> out(sizeof(fuse_out_header) + (body ? sizeof(Body) : 0));
    fuse_out_header h{static_cast<uint32_t>(out.size()), error, unique};
    std::memcpy(out.data(), &h, sizeof h);
    if (body)
        std::memcpy(out.data() + sizeof h, body, sizeof(Body));
    (void)!::write(dev, out.data(), out.size());
}

void reply_error(int dev, uint64_t unique, int error) { reply<int>(dev, unique, -error, nullptr); }

void serve_fuse(int dev)
{
    std::vector<uint8_t> in(FUSE_MIN_READ_BUFFER + (1 << 20));
    for (;;) {
        const ssize_t n = ::read(dev, in.data(), in.size());
        if (n < 0 && (errno == EINTR || errno == ENOENT))
            continue;
        if (n < static_cast<ssize_t>(sizeof(fuse_in_header)))
            return;   // unmounted, or the connection ended
        fuse_in_header h;
        std::memcpy(&h, in.data(), sizeof h);
        const uint8_t* arg = in.data() + sizeof h;
        switch (h.opcode) {
        case FUSE_INIT: {
            fuse_init_in init;
            std::memcpy(&init, arg, sizeof init);
            fuse_init_out out{};
            out.major = FUSE_KERNEL_VERSION;
            out.minor = std::min<uint32_t>(init.minor, FUSE_KERNEL_MINOR_VERSION);
            out.max_readahead = init.max_readahead;
            out.max_write = 4096;
            reply(dev, h.unique, 0, &out);
            break;
        }
        case FUSE_LOOKUP: {
            if (h.nodeid != FUSE_ROOT_ID || std::strcmp(reinterpret_cast<const char*>(arg), "frames") != 0) {
                reply_error(dev, h.unique, ENOENT);
                break;
            }
            fuse_entry_out out{};
            out.nodeid = frames_node;
            out.entry_valid = out.attr_valid = 3600;
            out.attr = attributes_of(frames_node);
            reply(dev, h.unique, 0, &out);
            break;
        }
        case FUSE_GETATTR: {
            fuse_attr_out out{};
            out.attr_valid = 3600;
            out.attr = attributes_of(h.nodeid);
            reply(dev, h.unique, 0, &out);
            break;
        }
        case FUSE_OPEN: {
            fuse_open_out out{};
            out.fh = 1;
            out.open_flags = FOPEN_NOFLUSH;
            reply(dev, h.unique, 0, &out);
            break;
        }
        case FUSE_READ:   // never answered
        case FUSE_FORGET:
        case FUSE_BATCH_FORGET:
        case FUSE_INTERRUPT:   // no reply
            break;
        case FUSE_FLUSH:
        case FUSE_RELEASE:
            reply_error(dev, h.unique, 0);
            break;
        default:
            reply_error(dev, h.unique, ENOSYS);
            break;
        }
    }
}

// Buffers in a private mapping of a file whose reads never end, served by this process in a mount namespace of its
// own (so that no other process can reach the mount, and it goes with this process).
uint8_t* fuse_buffers(const char* folder, std::string& why, bool& refused)
{
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        why = error_text("no mount namespace of its own");
        refused = true;
        return nullptr;
    }
    const int dev = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (dev < 0) {
        why = error_text("/dev/fuse");
        refused = true;
        return nullptr;
    }
    const std::string options = "fd=" + std::to_string(dev) + ",rootmode=40000,user_id=" +
                                std::to_string(::getuid()) + ",group_id=" + std::to_string(::getgid());
    if (::mount("host_test_stuck", folder, "fuse", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
        why = error_text("FUSE mount refused");
        refused = true;
        return nullptr;
    }
    std::thread(serve_fuse, dev).detach();
    const int fd = ::open((std::string(folder) + "/frames").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        why = error_text("open of the FUSE file");
        return nullptr;
    }
    void* p = ::mmap(nullptr, buffer_count * frame_bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE, fd, 0);
    if (p == MAP_FAILED) {
        why = error_text("mmap of the FUSE file");
        return nullptr;
    }
    // Closed while the file system answers: a close as the process ends would wait for an answer from a file system
    // that has gone with it (the mapping ends with a release, which waits for nothing).
    ::close(fd);
    return static_cast<uint8_t*>(p);
}

// The stop and start cycles of the "cycle" option (see the top of the file).
int cycle_stops(card_handle& card, uint32_t channel, const uint64_t* addresses)
{
    const uint32_t status_word = 0x21 + 0x10 * channel;   // the channel's status register: bit 0 busy
    for (;;) {
        const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!(ioctl_read_reg(&card, status_word) & 1) && std::chrono::steady_clock::now() < bound)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (!(ioctl_read_reg(&card, status_word) & 1))
            say("not busy", 0);
        say("stop sent", 0);
        const bool stopped = ioctl_dma_stop(&card);
        say(stopped ? "stop answered ok" : "stop answered failed", 0);
        bool started = ioctl_dma_start(&card, addresses, buffer_count, frame_bytes, 0);
        for (uint32_t b = 0; started && b < buffer_count; ++b)
            started = ioctl_dma_add_buf(&card, b);
        if (!started)
            break;
        say("started", 0);
    }
    // Its memory stays as it is (a write into it still waits) until it is killed.
    say("failed: DMA start again", 1);
    for (;;)
        ::pause();
}

} // namespace

int main(int argc, char** argv)
{
    const std::string mode = argc > 2 ? argv[1] : "";
    if (mode != "userfault" && !(argc > 3 && (mode == "fuse" || mode == "churn")))
        return say("failed: usage: host_test_stuck_client userfault|fuse|churn <channel> [folder|MiB]", 2);
    const uint32_t channel = static_cast<uint32_t>(std::atoi(argv[2]));
    const bool cycle = mode != "churn" && std::string(argv[argc - 1]) == "cycle";

    // The memory first: the mount namespace is set up while this process has one thread.
    std::string why;
    bool refused = false;
    uint8_t* memory = nullptr;
    if (mode == "userfault") {
        memory = userfault_buffers(why, refused);
    } else if (mode == "fuse") {
        memory = fuse_buffers(argv[3], why, refused);
    } else {
        memory = static_cast<uint8_t*>(std::calloc(buffer_count, frame_bytes));
        if (!start_churn(static_cast<size_t>(std::atol(argv[3])), why))
            memory = nullptr;
    }
    if (!memory)
        return say((refused ? "skip: " : "failed: ") + why, refused ? 0 : 1);

    card_handle card;
    if (!pcie_open(&card, 0))
        return say("failed: open", 1);
    card.port_index = channel;
    card.dma_channel = channel;
    uint64_t addresses[buffer_count];
    for (uint32_t b = 0; b < buffer_count; ++b)
        addresses[b] = reinterpret_cast<uint64_t>(memory) + b * frame_bytes;
    ioctl_write_reg(&card, 0x2015 + 0x100 * channel, lines);
    if (!ioctl_dma_set_param(&card, line_bytes, lines, line_bytes, line_bytes, 0) ||
        !ioctl_dma_start(&card, addresses, buffer_count, frame_bytes, 0))
        return say("failed: DMA start", 1);
    for (uint32_t b = 0; b < buffer_count; ++b)
        if (!ioctl_dma_add_buf(&card, b))
            return say("failed: arming", 1);
    say("ready", 0);
    if (cycle)
        return cycle_stops(card, channel, addresses);

    // The channel's lost frames, as the board counts them (12 bits), from the answer to an arming.
    auto arm = [&](uint32_t index, uint32_t& lost) {
        cxp_driver::PCIE_DMA_ADD_BUF in{channel, index};
        cxp_driver::PCIE_DMA_ADD_BUF_RESULT out{};
        uint32_t returned = 0;
        const bool ok = cxp::devif::control(card.dev_handle, cxp_driver::IOCTL_PCIE_DMA_ADD_BUF, &in, sizeof in, &out,
                                            sizeof out, &returned);
        lost = out.status_bits_20_31;
        return ok;
    };
    uint32_t lost = 0;
    for (auto next = std::chrono::steady_clock::now();; next += std::chrono::milliseconds(100)) {
        bool asked = false;
        if (mode == "churn") {
            for (auto now = std::chrono::steady_clock::now(); now < next; now = std::chrono::steady_clock::now()) {
                card.frame_event.wait(std::chrono::duration_cast<std::chrono::milliseconds>(next - now));
                uint32_t index = 0, count = 0;
                while (ioctl_dma_get_buf(&card, &index, &count))
                    asked = arm(index, lost) || asked;
            }
        } else {
            std::this_thread::sleep_until(next);
            asked = arm(0, lost);
        }
        if (!asked)
            continue;
        say("lost=" + std::to_string(lost), 0);
    }
}
