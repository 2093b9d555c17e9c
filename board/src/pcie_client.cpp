// Driver-interface wrappers.
#include <cxp_board/pcie_client.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

using namespace cxp_driver;
namespace devif = cxp::devif;

namespace {

bool handle_valid(devif::handle h) { return h != 0 && h != devif::invalid_handle; }

bool send(card_handle* card, uint32_t code, const void* input, uint32_t input_length, void* output = nullptr,
          uint32_t output_length = 0)
{
    uint32_t returned = 0;
    return devif::control(card->dev_handle, code, input, input_length, output, output_length, &returned);
}

// A request whose record names an event of this process (the DMA start and the event registration): the
// event's descriptor travels with it.
bool send_with_event(card_handle* card, uint32_t code, const void* input, uint32_t input_length, int event_fd)
{
    uint32_t returned = 0;
    return devif::control(card->dev_handle, code, input, input_length, nullptr, 0, &returned, event_fd);
}

} // namespace

devif::handle pcie_open_device(uint32_t board)
{
    std::vector<std::string> interfaces;
    if (!devif::list_interfaces(interfaces)) {
        std::printf("SetupDiGetClassDevs failed, Error: %d\n", static_cast<int>(devif::last_error()));
        return devif::invalid_handle;
    }
    if (board >= interfaces.size()) {
        if (board == 0)
            std::printf("SetupDiEnumDeviceInterfaces failed, Error: %d\n", static_cast<int>(devif::error_no_more_items));
        return devif::invalid_handle;
    }
    std::string path;
    try {
        path = interfaces[board];
    } catch (const std::bad_alloc&) {
        std::printf("Insufficient memory.\n");
        return devif::invalid_handle;
    }
    devif::handle h = devif::open_interface(path);
    if (h == devif::invalid_handle)
        std::printf("CreateFile failed.  Error:%d\n", static_cast<int>(devif::last_error()));
    return h;
}

bool pcie_open(card_handle* card, uint32_t board)
{
    devif::handle h = pcie_open_device(board);
    if (h == devif::invalid_handle)
        return false;
    try {
        card->frame_event = cxp::os::Event(cxp::os::ResetMode::automatic, false);
    } catch (const std::exception&) {
        devif::close(h);
        return false;
    }
    card->dev_handle = h;
    return true;
}

namespace {
constexpr size_t dma_page = 4096;
size_t dma_buffer_bytes(size_t size) { return (size + dma_page - 1) / dma_page * dma_page; }
} // namespace

void* pcie_alloc_dma_buffer(card_handle* card, size_t size)
{
    if (size == 0 || size > SIZE_MAX - dma_page)
        return nullptr;
    const size_t bytes = dma_buffer_bytes(size);
    const int fd = ::memfd_create("corvane_cxp_dma", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0) {
        std::printf("PCIe DMA buffer memory failed, Error: %d\n", errno);
        return nullptr;
    }
    // Sealed at its size: the driver host can never write past the end of what the file holds.
    void* p = MAP_FAILED;
    if (::ftruncate(fd, static_cast<off_t>(bytes)) == 0 &&
        ::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) == 0)
        p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, fd, 0);
    if (p == MAP_FAILED) {
        std::printf("PCIe DMA buffer memory of %zu bytes failed, Error: %d\n", bytes, errno);
        ::close(fd);
        return nullptr;
    }
    // Refused (a transport without shared memory, the driver's limit): DMA reaches it the ordinary way.
    if (card && handle_valid(card->dev_handle))
        devif::share_memory(card->dev_handle, fd, p, bytes);
    ::close(fd);   // the mapping and the driver host's copy keep the file
    return p;
}

void pcie_free_dma_buffer(card_handle* card, void* buffer, size_t size)
{
    if (!buffer || size == 0)
        return;
    const size_t bytes = dma_buffer_bytes(size);
    if (card && handle_valid(card->dev_handle))
        devif::unshare_memory(card->dev_handle, buffer, bytes);   // refused when the handle is a later one
    ::munmap(buffer, bytes);
}

void pcie_close(card_handle* card)
{
    if (handle_valid(card->dev_handle))
        devif::close(card->dev_handle);
    card->dev_handle = 0;
    card->frame_event = cxp::os::Event();
}

void ioctl_write_reg(card_handle* card, uint32_t index, uint32_t value)
{
    PCIE_PIO_MCB_IN in{index, value};
    send(card, IOCTL_PCIE_PIO_WRITE, &in, sizeof in);
}

uint32_t ioctl_read_reg(card_handle* card, uint32_t index)
{
    PCIE_PIO_MCB_IN in{index, 0};
    PCIE_PIO_MCB_OUT out{0};
    if (!send(card, IOCTL_PCIE_PIO_READ, &in, sizeof in, &out, sizeof out))
        return 0;
    return out.value;
}

bool ioctl_write_block(card_handle* card, uint32_t start, const uint32_t* words, uint32_t count,
                       uint32_t auto_increment)
{
    const size_t bytes = sizeof(PCIE_PIO_BLOCK) + 4ull * count;
    if (bytes > UINT32_MAX)
        return false;
    auto* block = static_cast<uint8_t*>(std::malloc(bytes));
    if (!block)
        return false;
    PCIE_PIO_BLOCK header{1, auto_increment, start, count};
    std::memcpy(block, &header, sizeof header);
    if (count)
        std::memcpy(block + sizeof header, words, 4ull * count);
    bool ok = send(card, IOCTL_PCIE_PIO_BLOCK, block, static_cast<uint32_t>(bytes));
    std::free(block);
    return ok;
}

bool ioctl_dma_start(card_handle* card, const uint64_t* addresses, uint32_t count, uint32_t buffer_size,
                     uint32_t flags)
{
    const size_t bytes = sizeof(PCIE_DMA_START) + 8ull * count;
    auto* record = bytes <= UINT32_MAX ? static_cast<uint8_t*>(std::malloc(bytes)) : nullptr;
    if (!record) {
        std::printf("PCIe DMA start IRP buffer malloc failed!\n");
        return false;
    }
    PCIE_DMA_START header{card->dma_channel, buffer_size, count, flags,
                          static_cast<uint64_t>(static_cast<int64_t>(card->frame_event.fd()))};
    std::memcpy(record, &header, sizeof header);
    if (count)
        std::memcpy(record + sizeof header, addresses, 8ull * count);
    bool ok = send_with_event(card, IOCTL_PCIE_DMA_START, record, static_cast<uint32_t>(bytes), card->frame_event.fd());
    std::free(record);
    if (!ok)
        std::printf("PCIe DMA start failed, Error: %d\n", static_cast<int>(devif::last_error()));
    return ok;
}

bool ioctl_dma_stop(card_handle* card)
{
    uint32_t channel = card->dma_channel;
    return send(card, IOCTL_PCIE_DMA_STOP, &channel, sizeof channel);
}

bool ioctl_dma_add_buf(card_handle* card, uint32_t buffer_index)
{
    PCIE_DMA_ADD_BUF in{card->dma_channel, buffer_index};
    PCIE_DMA_ADD_BUF_RESULT out{};
    return send(card, IOCTL_PCIE_DMA_ADD_BUF, &in, sizeof in, &out, sizeof out);
}

bool ioctl_dma_get_buf(card_handle* card, uint32_t* index, uint32_t* count)
{
    PCIE_DMA_GET_BUF in{card->dma_channel};
    PCIE_DMA_GET_BUF_RESULT out{};
    bool ok = send(card, IOCTL_PCIE_DMA_GET_BUF, &in, sizeof in, &out, sizeof out);
    *index = out.index;
    *count = out.progress_high;
    return ok;
}

bool ioctl_dma_set_param(card_handle* card, uint32_t line_width, uint32_t line_count, uint32_t line_bytes,
                         uint32_t line_pitch, uint32_t tap_format)
{
    PCIE_DMA_PARAM in{card->dma_channel, line_width, line_count, line_bytes, line_pitch, tap_format};
    return send(card, IOCTL_PCIE_DMA_SET_PARAM, &in, sizeof in);
}

bool ioctl_register_event(card_handle* card, uint32_t slot, cxp::os::Event* event)
{
    *event = cxp::os::Event();
    if (!handle_valid(card->dev_handle) || slot >= 32)
        return false;
    try {
        *event = cxp::os::Event(cxp::os::ResetMode::automatic, false);
    } catch (const std::exception&) {
        return false;
    }
    PCIE_USER_EVENT in{slot, 0, static_cast<uint64_t>(event->fd())};
    if (!send_with_event(card, IOCTL_PCIE_EVENT_REGISTER, &in, sizeof in, event->fd())) {
        *event = cxp::os::Event();
        return false;
    }
    return true;
}

bool ioctl_unregister_event(card_handle* card, uint32_t slot, cxp::os::Event* event)
{
    if (!handle_valid(card->dev_handle) || slot >= 32)
        return false;
    *event = cxp::os::Event();
    return send(card, IOCTL_PCIE_EVENT_UNREGISTER, &slot, sizeof slot);
}

bool ioctl_get_fpga_status(card_handle* card, PCIE_FPGA_STATUS* status)
{
    uint8_t buffer[sizeof(PCIE_FPGA_STATUS)] = {};
    bool ok = send(card, IOCTL_PCIE_GET_FPGA_STATUS, nullptr, 0, buffer, sizeof buffer);
    std::memcpy(status, buffer, sizeof buffer);
    return ok;
}

bool ioctl_get_board_info(card_handle* card, PCIE_BOARD_INFO* info)
{
    uint8_t buffer[sizeof(PCIE_BOARD_INFO)] = {};
    bool ok = send(card, IOCTL_PCIE_GET_BOARD_INFO, nullptr, 0, buffer, sizeof buffer);
    std::memcpy(info, buffer, sizeof buffer);
    return ok;
}

bool ioctl_claim_links(card_handle* card, uint32_t link_mask)
{
    PCIE_PORT_CLAIM in{card->port_index, link_mask};
    return send(card, IOCTL_PCIE_PORT_CLAIM, &in, sizeof in);
}

void ioctl_release_links(card_handle* card) { send(card, IOCTL_PCIE_PORT_RELEASE, nullptr, 0); }

bool ioctl_flash_read(card_handle* card, uint32_t offset, uint32_t length, void* out)
{
    PCIE_FLASH_RW in{offset, length};
    return send(card, IOCTL_PCIE_FLASH_INFO_READ, &in, sizeof in, out, length);
}

uint32_t dma_version() { return PCIE_DMA_CLIENT_VERSION; }
