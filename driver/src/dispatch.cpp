// Device-control dispatch and register access.
#include "device_context.h"

#include <cstring>

namespace cxp_driver {

using namespace kdf;

void pcie_dma_io_device_control(queue* q, request* req, size_t output_length, size_t input_length, uint32_t code)
{
    DEVICE_EXTENSION* ext = pcie_get_extension(queue_get_device(q));
    switch (code) {
    case IOCTL_PCIE_DMA_START: pcie_dma_start(ext, req, input_length); return;
    case IOCTL_PCIE_DMA_STOP: pcie_dma_stop(ext, req, input_length); return;
    case IOCTL_PCIE_DMA_WAIT: pcie_dma_wait(ext, req, output_length, input_length); return;
    case IOCTL_PCIE_PIO_WRITE: pcie_pio(ext, req, false, output_length, input_length); return;
    case IOCTL_PCIE_PIO_READ: pcie_pio(ext, req, true, output_length, input_length); return;
    case IOCTL_PCIE_DMA_ADD_BUF: pcie_add_buf(ext, req, output_length, input_length); return;
    case IOCTL_PCIE_DMA_GET_BUF: pcie_get_buf(ext, req, output_length, input_length); return;
    case IOCTL_PCIE_DMA_SET_PARAM: pcie_dma_set_param(ext, req, input_length); return;
    case IOCTL_PCIE_PIO_BLOCK: pcie_pio_block(ext, req, output_length, input_length); return;
    case IOCTL_PCIE_GET_FPGA_STATUS: pcie_get_fpga_status(ext, req); return;
    case IOCTL_PCIE_GET_BOARD_INFO: pcie_get_board_info(ext, req); return;
    case IOCTL_PCIE_FAN_SET_DUTY: pcie_fan_set_duty(ext, req); return;
    case IOCTL_PCIE_FAN_AUTO: pcie_fan_set_auto(ext, req); return;
    case IOCTL_PCIE_GET_HEALTH: pcie_thermal_get_status(ext, req); return;
    case IOCTL_PCIE_EVENT_REGISTER: pcie_user_event_register(ext, req); return;
    case IOCTL_PCIE_EVENT_UNREGISTER: pcie_user_event_unregister(ext, req); return;
    case IOCTL_PCIE_PORT_CLAIM: pcie_port_claim(ext, req); return;
    case IOCTL_PCIE_PORT_RELEASE: pcie_port_release(ext, req); return;
    case IOCTL_PCIE_FLASH_INFO_WRITE: pcie_flash_write(ext, req, true); return;
    case IOCTL_PCIE_FLASH_INFO_READ: pcie_flash_read(ext, req, true); return;
    case IOCTL_PCIE_FLASH_WRITE: pcie_flash_write(ext, req, false); return;
    case IOCTL_PCIE_FLASH_READ: pcie_flash_read(ext, req, false); return;
    default:
        debug_print(DEBUG_ERROR, "pcie_dma: fpga:%s, invalid ioctl request type\n", ext->fpga_name);
        request_complete(req, STATUS_INVALID_DEVICE_REQUEST);
        return;
    }
}

bool pcie_retrieve_input_record(DEVICE_EXTENSION* ext, request* req, size_t input_length, const char* prefix,
                                const char* verb, const char* record, size_t size, void** in, size_t* in_length)
{
    if (input_length == 0) {
        debug_print(DEBUG_ERROR, "%s: fpga:%s, ioctl %s zero length input buffer\n", prefix, ext->fpga_name, verb);
        request_complete(req, STATUS_INVALID_PARAMETER);
        return false;
    }
    size_t length = 0;
    const NTSTATUS status = request_retrieve_input_buffer(req, 0, in, &length);
    if (!nt_success(status)) {
        debug_print(DEBUG_ERROR, "%s: fpga:%s, ioctl %s WdfRequestRetrieveInputBuffer failed\n", prefix, ext->fpga_name,
                    verb);
        request_complete(req, status);
        return false;
    }
    if (length < size) {
        debug_print(DEBUG_ERROR, "%s: fpga:%s, ioctl %s input buffer too small to contain %s\n", prefix, ext->fpga_name,
                    verb, record);
        request_complete(req, STATUS_INVALID_PARAMETER);
        return false;
    }
    if (in_length)
        *in_length = length;
    return true;
}

void pcie_pio(DEVICE_EXTENSION* ext, request* req, bool read, size_t, size_t input_length)
{
    void* in = nullptr;
    if (!pcie_retrieve_input_record(ext, req, input_length, "pcie_pio", "send", "PCIE_PIO_MCB_IN",
                                    sizeof(PCIE_PIO_MCB_IN), &in))
        return;
    NTSTATUS status = STATUS_SUCCESS;
    PCIE_PIO_MCB_IN mcb;
    std::memcpy(&mcb, in, sizeof mcb);

    void* out = nullptr;
    size_t out_length = 0;
    if (read) {
        status = request_retrieve_output_buffer(req, 0, &out, &out_length);
        if (!nt_success(status)) {
            debug_print(DEBUG_ERROR, "pcie_pio: fpga:%s, ioctl list WdfRequestRetrieveOutputBuffer failed\n",
                        ext->fpga_name);
            request_complete(req, status);
            return;
        }
        if (out_length < sizeof(PCIE_PIO_MCB_OUT)) {
            debug_print(DEBUG_ERROR,
                        "pcie_pio: fpga:%s, ioctl list input buffer too small to contain PCIE_PIO_MCB_OUT\n",
                        ext->fpga_name);
            request_complete(req, STATUS_INVALID_PARAMETER);
            return;
        }
    }

    const bool inside = mcb.index < ext->register_length / 4;
    if (read) {
        PCIE_PIO_MCB_OUT result{inside ? kdf::read_register(ext->registers + mcb.index) : 0u};
        std::memcpy(out, &result, sizeof result);
    } else if (inside) {
        kdf::write_register(ext->registers + mcb.index, mcb.value);
        memory_barrier();
    }
    request_complete(req, STATUS_SUCCESS);
}

void pcie_pio_block(DEVICE_EXTENSION* ext, request* req, size_t, size_t)
{
    void* in = nullptr;
    size_t in_length = 0;
    NTSTATUS status = request_retrieve_input_buffer(req, 0, &in, &in_length);
    if (!nt_success(status)) {
        request_complete(req, status);
        return;
    }
    if (in_length < sizeof(PCIE_PIO_BLOCK)) {
        request_complete(req, STATUS_INVALID_PARAMETER);
        return;
    }
    PCIE_PIO_BLOCK block;
    std::memcpy(&block, in, sizeof block);
    const uint32_t window_words = ext->register_length / 4;
    const uint64_t data_bytes = 4ull * block.count;
    uint64_t index = block.start;   // 64-bit: an auto-incremented walk never wraps back to register 0

    if (block.direction == 1) {
        if (sizeof(PCIE_PIO_BLOCK) + data_bytes > in_length) {
            request_complete(req, STATUS_INVALID_PARAMETER);
            return;
        }
        const auto* words = static_cast<const uint8_t*>(in) + sizeof(PCIE_PIO_BLOCK);
        for (uint32_t j = 0; j < block.count; ++j) {
            uint32_t value;
            std::memcpy(&value, words + 4ull * j, 4);
            if (index < window_words) {
                kdf::write_register(ext->registers + index, value);
                memory_barrier();
            }
            if (block.auto_increment == 1)
                ++index;
        }
    } else {
        void* out = nullptr;
        size_t out_length = 0;
        status = request_retrieve_output_buffer(req, 0, &out, &out_length);
        if (!nt_success(status)) {
            request_complete(req, status);
            return;
        }
        if (out_length < data_bytes) {
            request_complete(req, STATUS_INVALID_PARAMETER);
            return;
        }
        auto* words = static_cast<uint8_t*>(out);
        for (uint32_t j = 0; j < block.count; ++j) {
            uint32_t value = index < window_words ? kdf::read_register(ext->registers + index) : 0u;
            std::memcpy(words + 4ull * j, &value, 4);
            if (block.auto_increment == 1)
                ++index;
        }
    }
    request_complete(req, STATUS_SUCCESS);
}

} // namespace cxp_driver
