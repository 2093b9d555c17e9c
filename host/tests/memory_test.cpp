// Where the host's DMA may land: only in the address space of the process that opened the handle, as it was when
// it opened it, and only where that process may write itself at the time of the write.
#include <client_support.h>
#include <host_process.h>
#include <wire_client.h>

#include <cxp_board/pcie_client.h>
#include <cxp_driver/pcie_requests.h>

#include <kdf_host/client_memory.h>
#include <kdf_host/log.h>
#include <kdf_host/process_maps.h>

#include <gtest/gtest.h>

#include <functional>
#include <map>

#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/uio.h>

using namespace host_testing;

namespace {

// Starts the memory client in the given mode on the host of devdir; its standard output comes through *out.
pid_t start_memory_client(const std::string& mode, const std::filesystem::path& devdir, int* out)
{
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0)
        return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
    const std::string program = std::string(CXP_BIN_DIR) + "/host_test_memory_client";
    char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>(mode.c_str()), nullptr};
    pid_t pid = -1;
    child_environment env(devdir);
    if (::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, env.data()) != 0)
        pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[1]);
    *out = pipe_fds[0];
    return pid;
}

// What the client printed, up to its last line (bounded).
std::string read_report(int fd)
{
    std::string text;
    char chunk[256];
    while (text.find("done\n") == std::string::npos) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 60000) != 1)
            break;
        ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n <= 0)
            break;
        text.append(chunk, static_cast<size_t>(n));
    }
    return text;
}

// "key=value" pairs of the client's report.
std::map<std::string, std::string> fields_of(const std::string& text)
{
    std::map<std::string, std::string> fields;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find_first_of(" \n", at);
        if (end == std::string::npos)
            end = text.size();
        const std::string word = text.substr(at, end - at);
        if (const size_t eq = word.find('='); eq != std::string::npos)
            fields[word.substr(0, eq)] = word.substr(eq + 1);
        at = end + 1;
    }
    return fields;
}

template <class T>
std::vector<uint8_t> dma_start_record(const T& start, uint64_t address)
{
    auto record = bytes_of(start);
    const auto a = bytes_of(address);
    record.insert(record.end(), a.begin(), a.end());
    return record;
}

size_t occurrences(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size()))
        ++n;
    return n;
}

} // namespace

// A read-only private file of the given size, every byte file_byte.
constexpr uint8_t file_byte = 0x5C;
int read_only_file(size_t bytes)
{
    char path[] = "/tmp/host_test_read_only_XXXXXX";
    const int file = ::mkostemp(path, O_CLOEXEC);
    if (file < 0)
        return -1;
    ::unlink(path);
    const std::vector<uint8_t> content(bytes, file_byte);
    if (::write(file, content.data(), content.size()) != static_cast<ssize_t>(content.size())) {
        ::close(file);
        return -1;
    }
    return file;
}

// The client maps a read-only private file over a buffer it has queued: no frame may land there, whatever its size.
// Before, frames below the size written by pid went through the client's memory descriptor, which forces its way
// past page protection, and changed the read-only mapping.
TEST(HostMemory, NoFrameLandsInMemoryTheClientMappedReadOnlyOverAQueuedBuffer)
{
    host_process host({profile_json(0x80, 500)});
    ASSERT_TRUE(host.ready()) << host.log();
    const int file = read_only_file(3u << 20);
    ASSERT_GE(file, 0);
    struct {
        const char* name;
        uint32_t lines;
        uint32_t line_bytes;
    } cases[] = {
        {"64 KiB frames", 64, 1024},
        {"3 MiB frames", 1536, 2048},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t size = size_t{c.lines} * c.line_bytes;
        card_handle card;
        ASSERT_TRUE(pcie_open(&card, 0));
        ioctl_write_reg(&card, 0x2015, c.lines);
        ASSERT_TRUE(ioctl_dma_set_param(&card, c.line_bytes, c.lines, c.line_bytes, c.line_bytes, 0));
        auto* buffer = static_cast<uint8_t*>(
            ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        ASSERT_NE(buffer, MAP_FAILED);
        uint64_t address = reinterpret_cast<uint64_t>(buffer);
        ASSERT_TRUE(ioctl_dma_start(&card, &address, 1, static_cast<uint32_t>(size), 0)) << host.log();
        // While the buffer is writable, frames land in it.
        ASSERT_TRUE(ioctl_dma_add_buf(&card, 0));
        ASSERT_EQ(card.frame_event.wait(std::chrono::seconds(30)), cxp::os::WaitResult::signalled) << host.log();
        std::string why;
        EXPECT_TRUE(holds_frame(buffer, c.lines, c.line_bytes, why)) << why;

        // Read-only over the queued buffer: the next frame's write fails and is counted.
        ASSERT_EQ(::mmap(buffer, size, PROT_READ, MAP_PRIVATE | MAP_FIXED, file, 0), static_cast<void*>(buffer));
        const size_t failures = occurrences(host.log(), "DMA write of");
        ASSERT_TRUE(ioctl_dma_add_buf(&card, 0));
        EXPECT_TRUE(wait_until([&] { return occurrences(host.log(), "DMA write of") > failures; })) << host.log();
        EXPECT_EQ(std::count(buffer, buffer + size, file_byte), static_cast<std::ptrdiff_t>(size))
            << "the read-only mapping was written";
        EXPECT_TRUE(ioctl_dma_stop(&card));
        pcie_close(&card);
        ::munmap(buffer, size);
    }
    ::close(file);
}

// Both ways the host writes a client's memory, on this process's own: by pid, and through the memory descriptor
// (the way when the host may not trace the client). Each writes what the client may write at the time of the
// write and nothing else, whatever the client's map was when the range was probed.
TEST(HostMemory, WritesLandOnlyWhereTheClientMayWriteAtTheTimeOfTheWrite)
{
    kdf_host::set_log_quiet(true);
    const size_t size = 64 * 1024, page = 4096;
    const int file = read_only_file(size);
    ASSERT_GE(file, 0);
    const std::vector<uint8_t> frame(size, 0xA7);
    for (const bool by_pid : {true, false}) {
        SCOPED_TRACE(by_pid ? "by pid" : "through the memory descriptor");
        kdf_host::client_memory memory("test", ::getpid());
        std::string why;
        ASSERT_EQ(memory.attach(::open("/proc/self/mem", O_RDWR | O_CLOEXEC),
                                ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC), why),
                  kdf::STATUS_SUCCESS)
            << why;
        if (by_pid)
            memory.set_process(static_cast<int>(::syscall(SYS_pidfd_open, ::getpid(), 0)), ::getpid());
        auto* buffer = static_cast<uint8_t*>(
            ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        ASSERT_NE(buffer, MAP_FAILED);
        const auto address = reinterpret_cast<uint64_t>(buffer);
        ASSERT_EQ(memory.probe(address, size, true), kdf::STATUS_SUCCESS);
        EXPECT_TRUE(memory.write(address, frame.data(), size));
        EXPECT_EQ(std::count(buffer, buffer + size, 0xA7), static_cast<std::ptrdiff_t>(size));
        // Each case: how the client maps the buffer anew, and from which byte on it may not write there.
        struct {
            const char* name;
            std::function<void()> remap;
            size_t protected_from;
        } cases[] = {
            {"a read-only private file", [&] { ::mmap(buffer, size, PROT_READ, MAP_PRIVATE | MAP_FIXED, file, 0); }, 0},
            {"the last page read-only",
             [&] {
                 ::mmap(buffer, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_FIXED, file, 0);
                 ::mprotect(buffer + size - page, page, PROT_READ);
             },
             size - page},
            {"no access", [&] { ::mmap(buffer, size, PROT_NONE, MAP_PRIVATE | MAP_FIXED, file, 0); }, 0},
            {"unmapped", [&] { ::munmap(buffer, size); }, size},
        };
        uint64_t failed = 0;
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            c.remap();
            EXPECT_FALSE(memory.write(address, frame.data(), size));
            EXPECT_EQ(memory.failed_writes(), ++failed);
            if (c.protected_from < size) {
                ::mprotect(buffer, size, PROT_READ);
                EXPECT_EQ(std::count(buffer + c.protected_from, buffer + size, file_byte),
                          static_cast<std::ptrdiff_t>(size - c.protected_from))
                    << "written where the client may not write";
            }
        }
    }
    ::close(file);
}

// The client's map asked area by area and read as text give the same answers.
TEST(HostMemory, TheMapAskedAreaByAreaAndReadAsTextAgree)
{
    const size_t page = 4096;
    auto* pages = static_cast<uint8_t*>(::mmap(nullptr, 4 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(pages, MAP_FAILED);
    ::mprotect(pages + page, page, PROT_READ);
    ::munmap(pages + 3 * page, page);
    const int maps = ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(maps, 0);
    const auto at = [&](size_t n) { return reinterpret_cast<uint64_t>(pages + n * page); };
    struct {
        const char* name;
        uint64_t address;
        uint64_t length;
        bool write;
        kdf::NTSTATUS expected;
    } cases[] = {
        {"a writable page", at(0), page, true, kdf::STATUS_SUCCESS},
        {"into a read-only page, to write", at(0), 2 * page, true, kdf::STATUS_ACCESS_VIOLATION},
        {"into a read-only page, to read", at(0), 3 * page, false, kdf::STATUS_SUCCESS},
        {"into a hole", at(2), 2 * page, false, kdf::STATUS_ACCESS_VIOLATION},
        {"a hole", at(3), 1, false, kdf::STATUS_ACCESS_VIOLATION},
        {"nothing", at(3), 0, true, kdf::STATUS_SUCCESS},
        {"address zero", 0, 16, false, kdf::STATUS_ACCESS_VIOLATION},
        {"past the end of the address space", ~0ull - 8, 16, false, kdf::STATUS_ACCESS_VIOLATION},
        {"program code, to write", reinterpret_cast<uint64_t>(&pcie_open) & ~uint64_t{4095}, 16, true,
         kdf::STATUS_ACCESS_VIOLATION},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(kdf_host::check_mapped_now(maps, c.address, c.length, c.write, true), c.expected);
        EXPECT_EQ(kdf_host::check_mapped_now(maps, c.address, c.length, c.write, false), c.expected);
    }
    ::close(maps);
    ::munmap(pages, 3 * page);
}

// A parent connects and forks, and the child attaches its own memory on the parent's connection: writes by pid
// would reach the parent, not the memory attached. The attach is refused with its own status; the parent may
// still attach its own memory, and DMA into it starts.
TEST(HostMemory, AChildAttachingOnItsParentsConnectionIsRefused)
{
    host_process host({profile_json()});
    ASSERT_TRUE(host.ready()) << host.log();
    ASSERT_TRUE(set_dma_parameters_for_tests());
    const int sock = connect_board_unattached(host.dir() / "board0");
    ASSERT_GE(sock, 0);
    const pid_t child = fork_child([&] { return attach_status(sock) == wire::status_access_denied ? 0 : 1; });
    ASSERT_GT(child, 0);
    EXPECT_EQ(wait_child(child, std::chrono::seconds(30)).code(), 0) << host.log();
    EXPECT_NE(host.log().find("not the connected process's"), std::string::npos) << host.log();

    ASSERT_TRUE(attach_memory(sock));
    std::vector<uint8_t> buffer(4096);
    const int event = ::eventfd(0, EFD_CLOEXEC);
    const auto dma_start = dma_start_record(cxp_driver::PCIE_DMA_START{0, 4096, 1, 0, static_cast<uint64_t>(event)},
                                            reinterpret_cast<uint64_t>(buffer.data()));
    ASSERT_TRUE(send_with_fd(sock, frame(wire::kind_control, cxp_driver::IOCTL_PCIE_DMA_START, dma_start, 0,
                                         wire::flag_event, static_cast<uint64_t>(event)),
                             event));
    auto started = read_answer(sock);
    ASSERT_TRUE(started.has_value());
    EXPECT_EQ(started->header.status, 0u);
    ::close(sock);
    ::close(event);
}

TEST(HostMemory, AProgramExecutedByTheOpenerIsNeverWritten)
{
    host_process host({profile_json(0x80, 500)});
    ASSERT_TRUE(host.ready()) << host.log();
    int out = -1;
    const pid_t opener = start_memory_client("exec", host.dir(), &out);
    ASSERT_GT(opener, 0);
    const std::string report = read_report(out);
    ::close(out);
    auto fields = fields_of(report);
    ASSERT_NE(report.find("done"), std::string::npos) << report;
    // The range lies in the new program's stack, which the opener never had: the host refuses it.
    EXPECT_EQ(fields["start"], "0") << report;
    EXPECT_EQ(fields["error"], std::to_string(cxp::devif::error_noaccess)) << report;
    EXPECT_EQ(fields.count("frame"), 0u) << report;
    // And nothing of a frame landed there.
    unsigned long long low = 0, high = 0;
    ASSERT_EQ(std::sscanf(fields["stack"].c_str(), "%llx-%llx", &low, &high), 2) << report;
    std::vector<uint8_t> stack(16 * 1024);
    iovec local{stack.data(), stack.size()}, remote{reinterpret_cast<void*>(low), stack.size()};
    ASSERT_EQ(::process_vm_readv(opener, &local, 1, &remote, 1, 0), static_cast<ssize_t>(stack.size()));
    EXPECT_EQ(std::count(stack.begin(), stack.end(), 0), static_cast<std::ptrdiff_t>(stack.size()))
        << "the unused end of the program's stack was written";
    stop_child(opener, SIGKILL);
}

TEST(HostMemory, WritesIntoAnOpenerThatEndedFailAndAreCounted)
{
    host_process host({profile_json(0x80, 500)});
    ASSERT_TRUE(host.ready()) << host.log();
    int out = -1;
    const pid_t opener = start_memory_client("exit", host.dir(), &out);
    ASSERT_GT(opener, 0);
    EXPECT_EQ(wait_child(opener, std::chrono::seconds(30)).code(), 0);
    const std::string report = read_report(out);   // the child's lines come until it ends
    ::close(out);
    ASSERT_NE(report.find("done"), std::string::npos) << report;
    EXPECT_NE(report.find("start=1"), std::string::npos) << report;
    EXPECT_NE(report.find("untouched=1"), std::string::npos) << "the forked child's copy of the buffer was written\n"
                                                             << report;
    // The opener's address space has gone: the host writes nothing and says so, and serves on.
    EXPECT_TRUE(wait_until([&] { return host.log().find("the address space has gone") != std::string::npos; }))
        << host.log();
    card_handle card;
    ASSERT_TRUE(pcie_open(&card, 0));
    ioctl_write_reg(&card, 0x2015, 3);
    EXPECT_EQ(ioctl_read_reg(&card, 0x2015), 3u);
    pcie_close(&card);
}

TEST(HostMemory, OnlyRangesTheClientMayWriteAreLocked)
{
    host_process host({profile_json()});
    ASSERT_TRUE(host.ready()) << host.log();
    card_handle card;
    ASSERT_TRUE(pcie_open(&card, 0));
    const uint32_t size = 16 * 1024;
    ioctl_write_reg(&card, 0x2015, 16);
    ASSERT_TRUE(ioctl_dma_set_param(&card, 1024, 16, 1024, 1024, 0));
    void* read_only = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    void* no_access = ::mmap(nullptr, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    void* half = ::mmap(nullptr, 2 * size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(read_only, MAP_FAILED);
    ASSERT_NE(no_access, MAP_FAILED);
    ASSERT_NE(half, MAP_FAILED);
    ASSERT_EQ(::mprotect(static_cast<uint8_t*>(half) + size, size, PROT_READ), 0);
    struct {
        const char* name;
        uint64_t address;
    } refused[] = {
        {"read-only mapping", reinterpret_cast<uint64_t>(read_only)},
        {"inaccessible mapping", reinterpret_cast<uint64_t>(no_access)},
        {"range running into a read-only page", reinterpret_cast<uint64_t>(half) + size / 2},
        {"program code", reinterpret_cast<uint64_t>(&pcie_open) & ~uint64_t{4095}},
    };
    for (const auto& r : refused) {
        SCOPED_TRACE(r.name);
        uint64_t address = r.address;
        EXPECT_FALSE(ioctl_dma_start(&card, &address, 1, size, 0));
        EXPECT_EQ(cxp::devif::last_error(), cxp::devif::error_noaccess);
    }
    uint64_t writable = reinterpret_cast<uint64_t>(half);
    EXPECT_TRUE(ioctl_dma_start(&card, &writable, 1, size, 0));
    EXPECT_TRUE(ioctl_dma_stop(&card));
    pcie_close(&card);
    ::munmap(read_only, size);
    ::munmap(no_access, size);
    ::munmap(half, 2 * size);
}

TEST(HostMemory, OnlyTheClientsOwnMemoryDescriptorsAttach)
{
    host_process host({profile_json()});
    ASSERT_TRUE(host.ready()) << host.log();
    const idle_state idle = settle(host);
    using namespace cxp_driver;
    ASSERT_TRUE(set_dma_parameters_for_tests());
    std::vector<uint8_t> buffer(4096);
    const int event = ::eventfd(0, EFD_CLOEXEC);
    const auto dma_start = dma_start_record(PCIE_DMA_START{0, 4096, 1, 0, static_cast<uint64_t>(event)},
                                            reinterpret_cast<uint64_t>(buffer.data()));
    auto open_fd = [](const std::string& path, int flags) { return ::open(path.c_str(), flags | O_CLOEXEC); };
    const std::string host_maps = "/proc/" + std::to_string(host.pid()) + "/maps";
    int pipe_fds[2];
    ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
    struct {
        const char* name;
        std::vector<int> fds;
    } cases[] = {
        {"pipes", {::dup(pipe_fds[0]), ::dup(pipe_fds[1])}},
        {"memory open for reading only", {open_fd("/proc/self/mem", O_RDONLY), open_fd("/proc/self/maps", O_RDONLY)}},
        {"another process's map", {open_fd("/proc/self/mem", O_RDWR), open_fd(host_maps, O_RDONLY)}},
        {"map and memory swapped", {open_fd("/proc/self/maps", O_RDONLY), open_fd("/proc/self/mem", O_RDWR)}},
        {"memory alone", {open_fd("/proc/self/mem", O_RDWR)}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        int sock = connect_board_unattached(host.dir() / "board0");
        ASSERT_GE(sock, 0);
        wire::request_header h{wire::request_magic, wire::kind_attach, 0, 0, 0, 0, 0};
        std::vector<uint8_t> f(sizeof h);
        std::memcpy(f.data(), &h, sizeof h);
        iovec iov{f.data(), f.size()};
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        alignas(cmsghdr) char control[CMSG_SPACE(2 * sizeof(int))] = {};
        msg.msg_control = control;
        msg.msg_controllen = CMSG_SPACE(c.fds.size() * sizeof(int));
        cmsghdr* cm = CMSG_FIRSTHDR(&msg);
        cm->cmsg_level = SOL_SOCKET;
        cm->cmsg_type = SCM_RIGHTS;
        cm->cmsg_len = CMSG_LEN(c.fds.size() * sizeof(int));
        std::memcpy(CMSG_DATA(cm), c.fds.data(), c.fds.size() * sizeof(int));
        ASSERT_EQ(::sendmsg(sock, &msg, MSG_NOSIGNAL), static_cast<ssize_t>(f.size())) << std::strerror(errno);
        for (int fd : c.fds)
            ::close(fd);
        auto a = read_answer(sock);
        ASSERT_TRUE(a.has_value());
        EXPECT_EQ(a->header.status, wire::status_invalid_parameter);
        // Without attached memory nothing can be locked; the stream goes on.
        ASSERT_TRUE(send_with_fd(sock, frame(wire::kind_control, IOCTL_PCIE_DMA_START, dma_start, 0, wire::flag_event,
                                             static_cast<uint64_t>(event)),
                                 event));
        auto started = read_answer(sock);
        ASSERT_TRUE(started.has_value());
        EXPECT_EQ(started->header.status, 0xC0000005u);
        ::close(sock);
    }
    // A second attach on one connection is refused; the first stays.
    int sock = connect_board(host.dir() / "board0");
    ASSERT_GE(sock, 0);
    EXPECT_FALSE(attach_memory(sock));
    ASSERT_TRUE(send_with_fd(sock, frame(wire::kind_control, IOCTL_PCIE_DMA_START, dma_start, 0, wire::flag_event,
                                         static_cast<uint64_t>(event)),
                             event));
    auto started = read_answer(sock);
    ASSERT_TRUE(started.has_value());
    EXPECT_EQ(started->header.status, 0u);
    ::close(sock);
    ::close(event);
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    expect_back_to_idle(host, idle);   // refused descriptors were closed, nothing stays behind
}
