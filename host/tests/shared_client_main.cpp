// A client that streams frames into shared DMA buffers on channel 2 of board 0 until it is killed. It makes a
// memory file of two buffers and shares it on its handle, keeps the file's descriptor open (so that its parent can
// open the file too and watch the buffers after this process has gone), prints "file=N streaming=1" once the first
// frame has landed, and then keeps collecting and re-arming.
#include <cxp_board/pcie_client.h>
#include <cxp_devif/devif.h>

#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace {

constexpr uint32_t lines = 16, line_bytes = 1024, size = lines * line_bytes;

int fail(const char* what)
{
    std::printf("%s=0\n", what);
    std::fflush(stdout);
    return 1;
}

} // namespace

int main()
{
    card_handle card;
    if (!pcie_open(&card, 0))
        return fail("open");
    card.port_index = 1;
    card.dma_channel = 2;
    const int fd = ::memfd_create("host_test_shared_client", MFD_ALLOW_SEALING);
    if (fd < 0 || ::ftruncate(fd, 2 * size) != 0 || ::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW) != 0)
        return fail("memory");
    void* p = ::mmap(nullptr, 2 * size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED || !cxp::devif::share_memory(card.dev_handle, fd, p, 2 * size))
        return fail("share");
    const uint64_t addresses[2] = {reinterpret_cast<uint64_t>(p), reinterpret_cast<uint64_t>(p) + size};
    ioctl_write_reg(&card, 0x2015 + 0x100 * card.dma_channel, lines);
    if (!ioctl_dma_set_param(&card, line_bytes, lines, line_bytes, line_bytes, 0) ||
        !ioctl_dma_start(&card, addresses, 2, size, 0) || !ioctl_dma_add_buf(&card, 0) || !ioctl_dma_add_buf(&card, 1))
        return fail("dma");
    bool reported = false;
    for (;;) {
        if (card.frame_event.wait(std::chrono::seconds(30)) != cxp::os::WaitResult::signalled)
            continue;
        uint32_t index = 0, count = 0;
        while (ioctl_dma_get_buf(&card, &index, &count)) {
            if (!reported) {
                std::printf("file=%d streaming=1\n", fd);
                std::fflush(stdout);
                reported = true;
            }
            ioctl_dma_add_buf(&card, index);
        }
    }
}
