// The request gate: the table of control requests and the one dispatcher that checks a request against its row.
#include "request_gate.h"

#include "board_health.h"
#include "board_services.h"
#include "device_context.h"
#include "dma.h"
#include "register_access.h"

namespace cxp_driver {

using namespace kdf;

namespace {

template <bool InformationWindow>
request_result flash_read(const request_call& call, const PCIE_FLASH_RW& rw, record_writer<no_record> out)
{
    return pcie_flash_read(call, rw, out, InformationWindow);
}

template <bool InformationWindow>
request_result flash_write(const request_call& call, const PCIE_FLASH_RW& rw, record_writer<no_record> out)
{
    return pcie_flash_write(call, rw, out, InformationWindow);
}

constexpr request_row rows[] = {
    // Register access.
    gate_row<pcie_pio_write>(IOCTL_PCIE_PIO_WRITE, "pcie_pio"),
    gate_row<pcie_pio_read>(IOCTL_PCIE_PIO_READ, "pcie_pio", PIO_READ_TRACES),
    gate_row<pcie_pio_block>(IOCTL_PCIE_PIO_BLOCK, "pcie_pio"),
    // DMA channels.
    gate_row<pcie_dma_set_param, channel_rule::not_foreign>(IOCTL_PCIE_DMA_SET_PARAM),
    gate_row<pcie_dma_start, channel_rule::claim>(IOCTL_PCIE_DMA_START),
    gate_row<pcie_dma_stop, channel_rule::give_up>(IOCTL_PCIE_DMA_STOP),
    gate_row<pcie_dma_wait, channel_rule::owner>(IOCTL_PCIE_DMA_WAIT, "pcie_dma", DMA_WAIT_TRACES),
    gate_row<pcie_add_buf, channel_rule::owner>(IOCTL_PCIE_DMA_ADD_BUF, "pcie_add_buf", DMA_BUFFER_TRACES),
    gate_row<pcie_get_buf, channel_rule::owner>(IOCTL_PCIE_DMA_GET_BUF, "pcie_get_buf", DMA_BUFFER_TRACES),
    // Board information and health.
    gate_row<pcie_get_fpga_status>(IOCTL_PCIE_GET_FPGA_STATUS),
    gate_row<pcie_get_board_info>(IOCTL_PCIE_GET_BOARD_INFO),
    gate_row<pcie_fan_set_duty>(IOCTL_PCIE_FAN_SET_DUTY),
    gate_row<pcie_fan_set_auto>(IOCTL_PCIE_FAN_AUTO),
    gate_row<pcie_thermal_get_status>(IOCTL_PCIE_GET_HEALTH),
    // Services the clients of a board share.
    gate_row<pcie_user_event_register>(IOCTL_PCIE_EVENT_REGISTER),
    gate_row<pcie_user_event_unregister>(IOCTL_PCIE_EVENT_UNREGISTER),
    gate_row<pcie_port_claim>(IOCTL_PCIE_PORT_CLAIM),
    gate_row<pcie_port_release>(IOCTL_PCIE_PORT_RELEASE),
    gate_row<flash_write<true>>(IOCTL_PCIE_FLASH_INFO_WRITE),
    gate_row<flash_read<true>>(IOCTL_PCIE_FLASH_INFO_READ),
    gate_row<flash_write<false>>(IOCTL_PCIE_FLASH_WRITE),
    gate_row<flash_read<false>>(IOCTL_PCIE_FLASH_READ),
};

const request_row* find_row(uint32_t code)
{
    for (const request_row& row : rows)
        if (row.code == code)
            return &row;
    return nullptr;
}

// Completes a refused request; the trace says why.
template <class... Args>
void refuse(request* req, NTSTATUS status, const char* format, Args... args)
{
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
    debug_print(DEBUG_ERROR, format, args...);
#pragma GCC diagnostic pop
    request_complete(req, status);
}

using retrieve_buffer = NTSTATUS (*)(request*, size_t, void**, size_t*);

// One of a request's buffers against the row's record.
struct buffer_check {
    const request_row& row;
    const char* board;
    request* req;
    size_t length;   // what the caller sent
    size_t record_size;
    const char* record;
    const buffer_texts& texts;

    // True when the row needs a record and the buffer holds no bytes; the request is refused.
    bool refused_as_missing(size_t size) const
    {
        if (record_size == 0 || size > 0)
            return false;
        refuse(req, STATUS_INVALID_PARAMETER, texts.missing, row.trace_prefix, board);
        return true;
    }

    // The buffer, retrieved when the caller sent one; false when the request was refused.
    bool retrieve(retrieve_buffer from, std::span<uint8_t>* out) const
    {
        *out = {};
        if (length > 0) {
            void* buffer = nullptr;
            size_t size = 0;
            const NTSTATUS status = from(req, 0, &buffer, &size);
            if (!nt_success(status)) {
                refuse(req, status, texts.not_retrieved, row.trace_prefix, board);
                return false;
            }
            *out = {static_cast<uint8_t*>(buffer), size};
        }
        return !refused_as_missing(out->size());
    }

    // False (the request refused) when the buffer cannot hold the record.
    bool holds_record(std::span<const uint8_t> buffer) const
    {
        if (buffer.size() >= record_size)
            return true;
        refuse(req, STATUS_INVALID_PARAMETER, texts.too_small, row.trace_prefix, board, record);
        return false;
    }
};

// Resolves both buffers in the order of the row's traces; false when the request was refused.
bool resolve_buffers(const request_row& row, DEVICE_EXTENSION* ext, request* req, size_t input_length,
                     size_t output_length, request_call& call)
{
    const refusal_traces& traces = *row.traces;
    const buffer_check input{row, ext->fpga_name, req, input_length, row.input_size, row.input_record, *traces.input};
    const buffer_check output{row,           ext->fpga_name,    req, output_length, row.output_size,
                              row.output_record, *traces.output};
    if (traces.output_first && output.refused_as_missing(output_length))
        return false;
    std::span<uint8_t> in_bytes, out_bytes;
    if (!input.retrieve(request_retrieve_input_buffer, &in_bytes))
        return false;
    if (!traces.output_first && !input.holds_record(in_bytes))
        return false;
    if (!output.retrieve(request_retrieve_output_buffer, &out_bytes) || !output.holds_record(out_bytes))
        return false;
    if (traces.output_first && !input.holds_record(in_bytes))
        return false;
    call.input = in_bytes;
    call.input_tail = call.input.subspan(row.input_size);
    call.output = out_bytes;
    return true;
}

// Resolves the channel the request names and applies the row's rule to it; false when the request was refused.
bool resolve_channel(const request_row& row, DEVICE_EXTENSION* ext, request* req, request_call& call)
{
    uint32_t number = 0;
    std::memcpy(&number, call.input.data(), sizeof number);
    if (number >= PCIE_DMA_CHANNELS) {
        refuse(req, STATUS_INVALID_PARAMETER, "%s: fpga:%s, no dma channel %u\n", row.trace_prefix, ext->fpga_name,
               number);
        return false;
    }
    DMA_CHANNEL* ch = &ext->channels[number];
    file_object* owner = ch->owner.load();
    switch (row.channel) {
    case channel_rule::none: break;
    case channel_rule::not_foreign:
        if (owner && owner != call.file) {
            refuse(req, STATUS_INVALID_DEVICE_STATE, "%s: fpga:%s dma:%u, used by another client\n", row.trace_prefix,
                   ext->fpga_name, number);
            return false;
        }
        break;
    case channel_rule::claim:
        // A request the handler held and resumed claimed the channel at its first dispatch (the handler finds out
        // whether it still holds it).
        if (call.progress == 0 && !pcie_channel_claim(ch, call.file)) {
            refuse(req, STATUS_DEVICE_BUSY, "%s: fpga:%s dma:%u, already running\n", row.trace_prefix, ext->fpga_name,
                   number);
            return false;
        }
        break;
    case channel_rule::owner:
        if (owner != call.file) {
            refuse(req, STATUS_INVALID_DEVICE_STATE, "%s: fpga:%s dma:%u, not used by current client\n",
                   row.trace_prefix, ext->fpga_name, number);
            return false;
        }
        break;
    case channel_rule::give_up:
        if (!pcie_channel_hold_for_stop(ch, call.file)) {
            refuse(req, STATUS_INVALID_DEVICE_STATE, "%s: fpga:%s dma:%u, not used by current client\n",
                   row.trace_prefix, ext->fpga_name, number);
            return false;
        }
        break;
    }
    call.channel = ch;
    return true;
}

} // namespace

file_object* pcie_get_client(DEVICE_EXTENSION* ext, request* req)
{
    file_object* file = request_get_file_object(req);
    if (!file)
        refuse(req, STATUS_INVALID_PARAMETER, "pcie_dma: fpga:%s, WdfRequestGetFileObject failed\n", ext->fpga_name);
    return file;
}

void pcie_dma_io_device_control(queue* q, request* req, size_t output_length, size_t input_length, uint32_t code)
{
    DEVICE_EXTENSION* ext = pcie_get_extension(queue_get_device(q));
    const request_row* row = find_row(code);
    if (!row)
        return refuse(req, STATUS_INVALID_DEVICE_REQUEST, "pcie_dma: fpga:%s, invalid ioctl request type\n",
                      ext->fpga_name);

    request_call call;
    call.ext = ext;
    call.request = req;
    call.progress = request_get_progress(req);
    call.file = pcie_get_client(ext, req);
    if (!call.file)
        return;
    if (!resolve_buffers(*row, ext, req, input_length, output_length, call))
        return;
    if (row->channel != channel_rule::none && !resolve_channel(*row, ext, req, call))
        return;

    const request_result result = row->run(call);
    if (result.later)
        return request_continue_later(req, result.information);
    // The channel's undo: a failed run gives a claimed channel back; a stop frees the channel it held, unless the
    // stop is held (whoever finishes it frees the channel).
    if (row->channel == channel_rule::claim && !nt_success(result.status) && !result.taken)
        pcie_channel_free(call.channel);
    if (row->channel == channel_rule::give_up && !result.taken)
        pcie_channel_free(call.channel);
    if (!result.taken)
        request_complete_with_information(req, result.status, result.information);
}

NTSTATUS pcie_queue_add(DEVICE_EXTENSION* ext, queue_callbacks callbacks, request_type type, queue** out)
{
    queue_config config;
    config.dispatch = dispatch_type::sequential;
    config.io_device_control = callbacks.device_control;
    config.io_write = callbacks.write;
    NTSTATUS status = queue_create(ext->device, config, out);
    if (!nt_success(status)) {
        debug_print(DEBUG_ERROR, "pcie_dma: WdfIoQueueCreate failed\n");
        return status;
    }
    status = device_configure_request_dispatching(ext->device, *out, type);
    if (!nt_success(status))
        debug_print(DEBUG_ERROR, "pcie_dma: DeviceConfigureRequestDispatching failed\n");
    return status;
}

NTSTATUS pcie_gate_add(DEVICE_EXTENSION* ext)
{
    return pcie_queue_add(ext, {pcie_dma_io_device_control, nullptr}, request_type::device_control,
                          &ext->control_queue);
}

} // namespace cxp_driver
