// The request gate: every control request of a board passes one table with a row per request code. The row
// names the smallest input and output records, what the request may do with a DMA channel, the handler, and the
// prefix and texts of the traces that tell why a request was refused. The gate resolves the calling handle, both buffers
// and the channel once; a handler receives its input record as a typed copy and writes its output record through
// a bounded writer, and returns its status: the gate completes the request.
//
// Order of the checks (the status a client sees when several things are wrong): the calling handle, the input
// buffer, the output buffer, the channel number, the channel's owner, then the handler's own checks.
#pragma once

#include <cxp_driver/pcie_requests.h>
#include <kdf/kdf.h>

#include <cstring>
#include <span>
#include <type_traits>

namespace cxp_driver {

struct DEVICE_EXTENSION;
struct DMA_CHANNEL;

// What a request may do with the DMA channel that the first word of its input record names.
enum class channel_rule {
    none,          // the request names no channel
    not_foreign,   // the channel is free or the caller's: parameters may be set before a start
    claim,         // the caller takes the free channel for a run; the gate frees it again when the handler fails
                   // (a handler that holds the request keeps the claim; resumed, it is not claimed again)
    owner,         // the channel runs for the caller
    give_up,       // the caller's channel is held as closing while the handler stops it, and is free afterwards
                   // (a handler that keeps the request frees the channel itself when it completes it)
};

// A request that passed the gate.
struct request_call {
    DEVICE_EXTENSION* ext = nullptr;
    kdf::request* request = nullptr;
    kdf::file_object* file = nullptr;          // the calling handle
    DMA_CHANNEL* channel = nullptr;             // the named channel; nullptr under channel_rule::none
    std::span<const uint8_t> input;             // the whole input buffer, at least the row's input record
    std::span<const uint8_t> input_tail;        // the input bytes after the row's input record
    std::span<uint8_t> output;                  // the whole output buffer, at least the row's output record
    uint64_t progress = 0;                      // what a handler that works in pieces did before (0 at first)
};

// What a handler did with its request.
struct request_result {
    kdf::NTSTATUS status = kdf::STATUS_SUCCESS;
    uint64_t information = 0;   // bytes reported as written
    bool taken = false;         // the handler kept the request (a DMA wait): it is completed elsewhere
    bool later = false;         // the handler did a piece of a long request: it runs again with `information` as
                                // the call's progress once the other clients waiting for the board had a turn
};
inline request_result completed(kdf::NTSTATUS status, uint64_t information = 0) { return {status, information, false}; }
inline request_result taken_over() { return {kdf::STATUS_SUCCESS, 0, true}; }
inline request_result continue_later(uint64_t progress) { return {kdf::STATUS_PENDING, progress, false, true}; }

// How much of a long request one turn of the board's queue does: about 2 ms of register or flash reading, or of flash
// programming (bytes programmed), each, so that another client's request waits a few milliseconds at most behind one
// of these.
inline constexpr uint32_t BLOCK_WORDS_PER_TURN = 16384;
inline constexpr uint32_t FLASH_BYTES_PER_TURN = 32768;

// The record of a request that carries none.
struct no_record {};

template <class Record>
inline constexpr size_t record_size = sizeof(Record);
template <>
inline constexpr size_t record_size<no_record> = 0;

// Writes an output record into the caller's buffer, which the gate checked to hold one: whole, or field by field
// (the caller's other bytes stay as they were).
template <class Record>
class record_writer {
public:
    record_writer() = default;
    explicit record_writer(std::span<uint8_t> bytes) : bytes_(bytes.first(record_size<Record>)) {}

    void put(const Record& record) const { std::memcpy(bytes_.data(), &record, sizeof record); }

    // One field at `offset` (offsetof the record's field); the field must lie inside the record.
    template <class T>
    void put_at(size_t offset, const T& value) const
    {
        if (offset + sizeof value <= bytes_.size())
            std::memcpy(bytes_.data() + offset, &value, sizeof value);
    }

    // A text and its terminator in a field of `field` bytes; a longer text is cut.
    void put_text(size_t offset, const char* text, size_t field) const
    {
        if (field == 0 || offset + field > bytes_.size())
            return;
        const size_t n = strnlen(text, field - 1);
        std::memcpy(bytes_.data() + offset, text, n);
        bytes_[offset + n] = 0;
    }

private:
    std::span<uint8_t> bytes_;
};

// A handler: the call, its input record and the writer of its output record.
template <class In, class Out>
using request_handler = request_result (*)(const request_call&, const In&, record_writer<Out>);

// The trace texts of one buffer's checks (the texts the clients' logs have always shown): the row's prefix, the
// board's name and, for a short buffer, the record's name.
struct buffer_texts {
    const char* not_retrieved;
    const char* missing;
    const char* too_small;
};
inline constexpr buffer_texts SEND_TEXTS{"%s: fpga:%s, ioctl send WdfRequestRetrieveInputBuffer failed\n",
                                         "%s: fpga:%s, ioctl send zero length input buffer\n",
                                         "%s: fpga:%s, ioctl send input buffer too small to contain %s\n"};
inline constexpr buffer_texts LIST_TEXTS{"%s: fpga:%s, ioctl list WdfRequestRetrieveOutputBuffer failed\n",
                                         "%s: fpga:%s, ioctl list zero length output buffer\n",
                                         "%s: fpga:%s, ioctl list input buffer too small to contain %s\n"};
// The DMA wait's input reads as a list.
inline constexpr buffer_texts LIST_INPUT_TEXTS{"%s: fpga:%s, ioctl list WdfRequestRetrieveInputBuffer failed\n",
                                               "%s: fpga:%s, ioctl list zero length input buffer\n",
                                               "%s: fpga:%s, ioctl list input buffer too small to contain %s\n"};
// A register read's empty output reads as a failed retrieval.
inline constexpr buffer_texts PIO_OUTPUT_TEXTS{LIST_TEXTS.not_retrieved, LIST_TEXTS.not_retrieved, LIST_TEXTS.too_small};

// How a row's buffer refusals read, and which of two faults a request with several is refused for.
struct refusal_traces {
    const buffer_texts* input;
    const buffer_texts* output;
    // The input is checked whole first (empty, not retrieved, short), then the output; with output_first an empty
    // output comes before anything of the input, and a short output before a short input.
    bool output_first;
};
inline constexpr refusal_traces PLAIN_TRACES{&SEND_TEXTS, &LIST_TEXTS, false};
inline constexpr refusal_traces PIO_READ_TRACES{&SEND_TEXTS, &PIO_OUTPUT_TEXTS, false};
inline constexpr refusal_traces DMA_WAIT_TRACES{&LIST_INPUT_TEXTS, &LIST_TEXTS, false};
inline constexpr refusal_traces DMA_BUFFER_TRACES{&SEND_TEXTS, &LIST_TEXTS, true};   // add-buffer, get-buffer

// One row of the gate.
struct request_row {
    uint32_t code;
    const char* trace_prefix;   // "pcie_dma": the traces of refusals read "<prefix>: fpga:<board>, ..."
    const refusal_traces* traces;
    channel_rule channel;
    size_t input_size;
    const char* input_record;   // the record's name in the traces
    size_t output_size;
    const char* output_record;
    request_result (*run)(const request_call&);
};

namespace gate_detail {
template <class Handler>
struct handler_records;
template <class In, class Out>
struct handler_records<request_result (*)(const request_call&, const In&, record_writer<Out>)> {
    using input = In;
    using output = Out;
};

template <auto Handler>
request_result run(const request_call& call)
{
    using records = handler_records<decltype(Handler)>;
    typename records::input in{};
    std::memcpy(&in, call.input.data(), record_size<typename records::input>);
    return Handler(call, in, record_writer<typename records::output>(call.output));
}

// True when a request of the rule names no channel, or its record carries the channel in its first word.
template <class Record, channel_rule Channel>
constexpr bool channel_comes_first()
{
    if constexpr (Channel == channel_rule::none)
        return true;
    else if constexpr (std::is_same_v<Record, uint32_t>)
        return true;
    else
        return offsetof(Record, channel) == 0 && sizeof(Record::channel) == 4;
}
} // namespace gate_detail

// The names of the records in the traces (the add-buffer and get-buffer traces name their requests' records for
// the results as well).
template <class Record>
inline constexpr const char* record_name = "a 32-bit value";
template <> inline constexpr const char* record_name<no_record> = "nothing";
template <> inline constexpr const char* record_name<PCIE_PIO_MCB_IN> = "PCIE_PIO_MCB_IN";
template <> inline constexpr const char* record_name<PCIE_PIO_MCB_OUT> = "PCIE_PIO_MCB_OUT";
template <> inline constexpr const char* record_name<PCIE_PIO_BLOCK> = "PCIE_PIO_BLOCK";
template <> inline constexpr const char* record_name<PCIE_DMA_START> = "PCIE_DMA_START";
template <> inline constexpr const char* record_name<PCIE_DMA_ADD_BUF> = "PCIE_DMA_ADD_BUF";
template <> inline constexpr const char* record_name<PCIE_DMA_ADD_BUF_RESULT> = "PCIE_DMA_ADD_BUF";
template <> inline constexpr const char* record_name<PCIE_DMA_GET_BUF> = "PCIE_DMA_GET_BUF";
template <> inline constexpr const char* record_name<PCIE_DMA_GET_BUF_RESULT> = "PCIE_DMA_GET_BUF";
template <> inline constexpr const char* record_name<PCIE_DMA_WAIT_IN> = "fpga id";
template <> inline constexpr const char* record_name<PCIE_DMA_FPGA_INFO> = "PCIE_DMA_FPGA_INFO";
template <> inline constexpr const char* record_name<PCIE_DMA_PARAM> = "PCIE_DMA_PARAM";
template <> inline constexpr const char* record_name<PCIE_USER_EVENT> = "PCIE_USER_EVENT";
template <> inline constexpr const char* record_name<PCIE_PORT_CLAIM> = "PCIE_PORT_CLAIM";
template <> inline constexpr const char* record_name<PCIE_FLASH_RW> = "PCIE_FLASH_RW";
template <> inline constexpr const char* record_name<PCIE_FPGA_STATUS> = "PCIE_FPGA_STATUS";
template <> inline constexpr const char* record_name<PCIE_BOARD_INFO> = "PCIE_BOARD_INFO";
template <> inline constexpr const char* record_name<THERMAL_STATE> = "THERMAL_STATE";

// The row of `Handler` for `code`: record sizes and names come from the handler's parameter types.
template <auto Handler, channel_rule Channel = channel_rule::none>
constexpr request_row gate_row(uint32_t code, const char* trace_prefix = "pcie_dma",
                               const refusal_traces& traces = PLAIN_TRACES)
{
    using records = gate_detail::handler_records<decltype(Handler)>;
    using In = typename records::input;
    using Out = typename records::output;
    static_assert(gate_detail::channel_comes_first<In, Channel>(),
                  "a request that names a channel carries its number in the first word of its input");
    return {code,
            trace_prefix,
            &traces,
            Channel,
            record_size<In>,
            record_name<In>,
            record_size<Out>,
            record_name<Out>,
            &gate_detail::run<Handler>};
}

// Creates the board's control queue with the gate as its device-control callback (an object of the device,
// freed with it).
kdf::NTSTATUS pcie_gate_add(DEVICE_EXTENSION* ext);

// The gate: checks a request against its row and runs the row's handler.
void pcie_dma_io_device_control(kdf::queue* q, kdf::request* req, size_t output_length, size_t input_length,
                                uint32_t code);

// The calling handle of a request. A request without one is completed here (STATUS_INVALID_PARAMETER, traced)
// and nullptr is returned: the caller touches the request no more.
kdf::file_object* pcie_get_client(DEVICE_EXTENSION* ext, kdf::request* req);

// A sequential queue of the board that receives the requests of `type`; the failing step is traced.
struct queue_callbacks {
    void (*device_control)(kdf::queue*, kdf::request*, size_t output_length, size_t input_length, uint32_t code);
    void (*write)(kdf::queue*, kdf::request*, size_t length);
};
kdf::NTSTATUS pcie_queue_add(DEVICE_EXTENSION* ext, queue_callbacks callbacks, kdf::request_type type,
                             kdf::queue** out);

} // namespace cxp_driver
