// Shared DMA buffers: memory files a client shares with the driver host, which frames fill with a plain copy.
// What the host takes (only sealed memory files open for writing, aligned and clear of each other), that frames
// land in the file whatever the client maps there, that the board library's allocator gives buffers back, and
// that a killed client's shared buffers are let go and never written again.
#include <client_support.h>
#include <host_process.h>
#include <wire_client.h>

#include <cxp_board/pcie_client.h>
#include <cxp_devif/devif.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/mman.h>

using namespace host_testing;

namespace {

constexpr uint32_t page = 4096;

struct memory_file {
    explicit memory_file(uint64_t bytes, unsigned seals = F_SEAL_SHRINK, unsigned flags = MFD_ALLOW_SEALING)
        : length(bytes)
    {
        fd = ::memfd_create("host_test_shared", MFD_CLOEXEC | flags);
        if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(bytes)) != 0 || (seals && ::fcntl(fd, F_ADD_SEALS, seals) != 0))
            return;
        void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        data = p == MAP_FAILED ? nullptr : static_cast<uint8_t*>(p);
    }
    ~memory_file()
    {
        if (data)
            ::munmap(data, length);
        if (fd >= 0)
            ::close(fd);
    }
    memory_file(const memory_file&) = delete;
    memory_file& operator=(const memory_file&) = delete;
    uint64_t length;
    int fd = -1;
    uint8_t* data = nullptr;
};

bool all_equal(const uint8_t* data, size_t n, uint8_t value)
{
    for (size_t i = 0; i < n; ++i)
        if (data[i] != value)
            return false;
    return true;
}

// Arms the buffer, waits for its frame and checks it came into that buffer.
void expect_frame_in(card_handle& card, uint32_t which, const uint8_t* view, uint32_t lines, uint32_t line_bytes)
{
    ASSERT_TRUE(ioctl_dma_add_buf(&card, which));
    ASSERT_EQ(card.frame_event.wait(std::chrono::seconds(30)), cxp::os::WaitResult::signalled);
    uint32_t index = 0, count = 0;
    ASSERT_TRUE(ioctl_dma_get_buf(&card, &index, &count));
    EXPECT_EQ(index, which);
    std::string why;
    EXPECT_TRUE(holds_frame(view, lines, line_bytes, why)) << why;
}

bool host_maps_file(pid_t host, const std::string& name)
{
    return read_text("/proc/" + std::to_string(host) + "/maps").find(name) != std::string::npos;
}

} // namespace

TEST(HostSharedMemory, FramesLandInTheSharedFileWhateverTheClientMapsThere)
{
    host_process host({profile_json(0x80, 500)});
    ASSERT_TRUE(host.ready()) << host.log();
    card_handle card;
    ASSERT_TRUE(pcie_open(&card, 0));
    const uint32_t lines = 16, line_bytes = 1024, size = lines * line_bytes;
    memory_file file(2 * size);
    ASSERT_NE(file.data, nullptr);
    std::memset(file.data, 0xEE, 2 * size);
    ASSERT_TRUE(cxp::devif::share_memory(card.dev_handle, file.fd, file.data, 2 * size)) << host.log();
    ASSERT_TRUE(host_maps_file(host.pid(), "host_test_shared")) << "the host maps the file";

    const uint64_t addresses[2] = {reinterpret_cast<uint64_t>(file.data), reinterpret_cast<uint64_t>(file.data) + size};
    ioctl_write_reg(&card, 0x2015, lines);
    ASSERT_TRUE(ioctl_dma_set_param(&card, line_bytes, lines, line_bytes, line_bytes, 0));
    ASSERT_TRUE(ioctl_dma_start(&card, addresses, 2, size, 0));
    for (uint32_t k = 0; k < 4; ++k) {
        SCOPED_TRACE(k);
        expect_frame_in(card, k % 2, file.data + (k % 2) * size, lines, line_bytes);
    }

    // The client puts private memory over its first buffer: frames still go into the file (seen here through a
    // second view of it), and the private memory stays untouched.
    uint8_t* view = static_cast<uint8_t*>(::mmap(nullptr, 2 * size, PROT_READ | PROT_WRITE, MAP_SHARED, file.fd, 0));
    ASSERT_NE(view, MAP_FAILED);
    void* cover = ::mmap(file.data, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
    ASSERT_EQ(cover, static_cast<void*>(file.data));
    std::memset(file.data, 0x11, size);
    std::memset(view, 0xEE, size);
    expect_frame_in(card, 0, view, lines, line_bytes);
    EXPECT_TRUE(all_equal(file.data, size, 0x11)) << "the private memory over the buffer was written";

    EXPECT_TRUE(ioctl_dma_stop(&card));
    pcie_close(&card);
    // The handle's regions go with it.
    EXPECT_TRUE(wait_until([&] { return !host_maps_file(host.pid(), "host_test_shared"); }));
    ::munmap(view, 2 * size);
}

TEST(HostSharedMemory, OnlySealedMemoryFilesOpenForWritingAreShared)
{
    host_process host({profile_json()});
    ASSERT_TRUE(host.ready()) << host.log();
    const idle_state idle = settle(host);
    card_handle card;
    ASSERT_TRUE(pcie_open(&card, 0));
    memory_file good(4 * page), unsealed(4 * page, 0), short_file(2 * page);
    ASSERT_NE(good.data, nullptr);
    ASSERT_NE(unsealed.data, nullptr);
    ASSERT_NE(short_file.data, nullptr);
    const std::string good_path = "/proc/self/fd/" + std::to_string(good.fd);
    const int read_only = ::open(good_path.c_str(), O_RDONLY | O_CLOEXEC);
    char regular_name[] = "/tmp/host_test_shared_XXXXXX";
    const int regular = ::mkostemp(regular_name, O_CLOEXEC);
    ASSERT_GE(regular, 0);
    ::unlink(regular_name);
    ASSERT_EQ(::ftruncate(regular, 4 * page), 0);
    int pipe_fds[2];
    ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
    uint8_t* at = good.data;
    struct {
        const char* name;
        int fd;
        uint8_t* address;
        uint64_t length;
    } refused[] = {
        {"a pipe", pipe_fds[1], at, 4 * page},
        {"a regular file", regular, at, 4 * page},
        {"a memory file open for reading only", read_only, at, 4 * page},
        {"a memory file that may shrink", unsealed.fd, unsealed.data, 4 * page},
        {"a range longer than the file", short_file.fd, short_file.data, 4 * page},
        {"an address inside a page", good.fd, at + 64, 2 * page},
        {"a length of part of a page", good.fd, at, page + 1},
        {"no bytes", good.fd, at, 0},
    };
    for (const auto& r : refused) {
        SCOPED_TRACE(r.name);
        EXPECT_FALSE(cxp::devif::share_memory(card.dev_handle, r.fd, r.address, r.length));
        EXPECT_EQ(cxp::devif::last_error(), cxp::devif::error_invalid_parameter);
    }
    // Regions of one handle do not overlap; another handle has its own.
    ASSERT_TRUE(cxp::devif::share_memory(card.dev_handle, good.fd, at, 2 * page));
    EXPECT_FALSE(cxp::devif::share_memory(card.dev_handle, good.fd, at + page, 2 * page));
    EXPECT_FALSE(cxp::devif::share_memory(card.dev_handle, good.fd, at, 2 * page));
    EXPECT_TRUE(cxp::devif::share_memory(card.dev_handle, good.fd, at + 2 * page, 2 * page));
    card_handle other;
    ASSERT_TRUE(pcie_open(&other, 0));
    EXPECT_TRUE(cxp::devif::share_memory(other.dev_handle, good.fd, at, 2 * page));
    // Giving back: only a region shared exactly so.
    EXPECT_FALSE(cxp::devif::unshare_memory(card.dev_handle, at, page));
    EXPECT_TRUE(cxp::devif::unshare_memory(card.dev_handle, at, 2 * page));
    EXPECT_FALSE(cxp::devif::unshare_memory(card.dev_handle, at, 2 * page));
    EXPECT_TRUE(cxp::devif::share_memory(card.dev_handle, good.fd, at, page));

    // On the wire: a share without its descriptor is refused and the stream goes on.
    int sock = connect_board(host.dir() / "board0");
    ASSERT_GE(sock, 0);
    const auto record = bytes_of(cxp::devif::wire::share_record{reinterpret_cast<uint64_t>(at), page});
    ASSERT_TRUE(send_with_fd(sock, frame(cxp::devif::wire::kind_share, 0, record, 0), -1));
    auto a = read_answer(sock);
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->header.status, cxp::devif::wire::status_invalid_parameter);
    ASSERT_TRUE(send_with_fd(sock, frame(cxp::devif::wire::kind_share, 0, record, 0), good.fd));
    a = read_answer(sock);
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->header.status, cxp::devif::wire::status_success);
    ::close(sock);

    pcie_close(&card);
    pcie_close(&other);
    ::close(read_only);
    ::close(regular);
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    EXPECT_TRUE(wait_until([&] { return !host_maps_file(host.pid(), "host_test_shared"); }))
        << "regions stay after their handles closed";
    expect_back_to_idle(host, idle);   // refused descriptors were closed
}

TEST(HostSharedMemory, AllocatedBuffersCarryFramesAndGoBackWhenFreed)
{
    host_process host({profile_json(0x80, 500)});
    ASSERT_TRUE(host.ready()) << host.log();
    card_handle card;
    {
        // A closed card has no driver handle to share with: the buffer is plain memory then.
        auto* unshared = static_cast<uint8_t*>(pcie_alloc_dma_buffer(&card, 100));
        ASSERT_NE(unshared, nullptr);
        std::memset(unshared, 1, 4096);
        pcie_free_dma_buffer(&card, unshared, 100);
    }
    ASSERT_TRUE(pcie_open(&card, 0));
    const uint32_t lines = 12, line_bytes = 1000, size = lines * line_bytes;   // not a whole number of pages
    uint8_t* buffers[2];
    uint64_t addresses[2];
    for (int i = 0; i < 2; ++i) {
        buffers[i] = static_cast<uint8_t*>(pcie_alloc_dma_buffer(&card, size));
        ASSERT_NE(buffers[i], nullptr);
        ASSERT_EQ(reinterpret_cast<uintptr_t>(buffers[i]) % page, 0u);
        addresses[i] = reinterpret_cast<uint64_t>(buffers[i]);
    }
    ioctl_write_reg(&card, 0x2015, lines);
    ASSERT_TRUE(ioctl_dma_set_param(&card, line_bytes, lines, line_bytes, line_bytes, 0));
    ASSERT_TRUE(ioctl_dma_start(&card, addresses, 2, size, 0));
    for (uint32_t k = 0; k < 4; ++k) {
        SCOPED_TRACE(k);
        expect_frame_in(card, k % 2, buffers[k % 2], lines, line_bytes);
    }
    ASSERT_TRUE(ioctl_dma_stop(&card));

    // A freed buffer is no DMA target any more; one made anew is.
    pcie_free_dma_buffer(&card, buffers[0], size);
    EXPECT_FALSE(ioctl_dma_start(&card, &addresses[0], 1, size, 0));
    EXPECT_EQ(cxp::devif::last_error(), cxp::devif::error_noaccess);
    buffers[0] = static_cast<uint8_t*>(pcie_alloc_dma_buffer(&card, size));
    ASSERT_NE(buffers[0], nullptr);
    addresses[0] = reinterpret_cast<uint64_t>(buffers[0]);
    ASSERT_TRUE(ioctl_dma_start(&card, addresses, 2, size, 0));
    expect_frame_in(card, 0, buffers[0], lines, line_bytes);
    ASSERT_TRUE(ioctl_dma_stop(&card));
    for (auto* b : buffers)
        pcie_free_dma_buffer(&card, b, size);
    pcie_free_dma_buffer(&card, nullptr, size);
    pcie_close(&card);
}

// A client streaming into shared buffers is killed: the host stops its channel and lets the file go, nothing is
// written into its buffers afterwards, and the next client gets the channel and its frames.
TEST(HostSharedMemory, AKilledClientsSharedBuffersAreLetGoAndNeverWrittenAgain)
{
    host_process host({profile_json(0x80, 500)});
    ASSERT_TRUE(host.ready()) << host.log();
    std::string line;
    pid_t client = start_client("host_test_shared_client", host.dir(), line);
    ASSERT_GT(client, 0);
    child_reaper reap{client};
    // Its first line names its memory file, which this process opens too.
    int number = -1;
    ASSERT_EQ(std::sscanf(line.c_str(), "file=%d streaming=1", &number), 1) << line;
    const std::string path = "/proc/" + std::to_string(client) + "/fd/" + std::to_string(number);
    const int file = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(file, 0) << path;
    const uint32_t lines = 16, line_bytes = 1024, size = lines * line_bytes;
    auto* view = static_cast<uint8_t*>(::mmap(nullptr, 2 * size, PROT_READ | PROT_WRITE, MAP_SHARED, file, 0));
    ASSERT_NE(view, MAP_FAILED);
    std::string why;
    EXPECT_TRUE(holds_frame(view, lines, line_bytes, why) || holds_frame(view + size, lines, line_bytes, why)) << why;

    ASSERT_EQ(::kill(client, SIGKILL), 0);
    ASSERT_EQ(wait_child(client, std::chrono::seconds(30)).code(), -1);
    client = -1;
    EXPECT_TRUE(wait_until([&] { return !host_maps_file(host.pid(), "host_test_shared_client"); }))
        << "the host still maps the killed client's buffers";

    // The next client takes the channel once the host has stopped it; frames then run into its own buffers.
    card_handle card;
    ASSERT_TRUE(pcie_open(&card, 0));
    card.port_index = 1;
    card.dma_channel = 2;
    uint8_t* buffers[2];
    uint64_t addresses[2];
    for (int i = 0; i < 2; ++i) {
        buffers[i] = static_cast<uint8_t*>(pcie_alloc_dma_buffer(&card, size));
        ASSERT_NE(buffers[i], nullptr);
        addresses[i] = reinterpret_cast<uint64_t>(buffers[i]);
    }
    bool started = false;
    for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         !started && std::chrono::steady_clock::now() < end;) {
        started = ioctl_dma_set_param(&card, line_bytes, lines, line_bytes, line_bytes, 0) &&
                  ioctl_dma_start(&card, addresses, 2, size, 0);
        if (!started)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(started) << host.log();
    std::memset(view, 0, 2 * size);   // the channel is this client's now: nothing of the old run may come
    ioctl_write_reg(&card, 0x2015 + 0x100 * card.dma_channel, lines);
    for (uint32_t k = 0; k < 6; ++k) {
        SCOPED_TRACE(k);
        expect_frame_in(card, k % 2, buffers[k % 2], lines, line_bytes);
    }
    EXPECT_TRUE(ioctl_dma_stop(&card));
    EXPECT_TRUE(all_equal(view, 2 * size, 0)) << "the killed client's buffers were written after it died";
    for (auto* b : buffers)
        pcie_free_dma_buffer(&card, b, size);
    pcie_close(&card);
    ::munmap(view, 2 * size);
    ::close(file);
}
