// A client that takes DMA channel 2, event slot 5 and port 1 of board 0 through the board library, reports on
// standard output what it got, and then waits to be killed.
#include <cxp_board/pcie_client.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include <unistd.h>

int main()
{
    card_handle card;
    if (!pcie_open(&card, 0)) {
        std::printf("open=0\n");
        return 1;
    }
    card.port_index = 1;
    card.dma_channel = 2;
    const uint32_t lines = 16, line_bytes = 1024;
    std::vector<uint64_t> buffers;
    for (int i = 0; i < 2; ++i)
        buffers.push_back(reinterpret_cast<uint64_t>(std::malloc(lines * line_bytes)));
    ioctl_write_reg(&card, 0x2015 + 0x100 * card.dma_channel, lines);
    bool dma = ioctl_dma_set_param(&card, line_bytes, lines, line_bytes, line_bytes, 0) &&
               ioctl_dma_start(&card, buffers.data(), 2, lines * line_bytes, 0) && ioctl_dma_add_buf(&card, 0);
    cxp::os::Event user_event;
    bool event = ioctl_register_event(&card, 5, &user_event);
    uint32_t event_error = event ? 0 : cxp::devif::last_error();
    bool port = ioctl_claim_links(&card, 0x2);
    uint32_t port_error = port ? 0 : cxp::devif::last_error();
    std::printf("dma=%d event=%d/%u port=%d/%u\n", dma, event, event_error, port, port_error);
    std::fflush(stdout);
    for (;;)
        ::pause();
}
