// The byte stream between a device-interface client and the driver host, over one Unix stream socket per open
// handle. All fields are little-endian.
//
//   request: request_header, then input_length input bytes, then output_length bytes of the caller's output
//            buffer as it stands (the driver writes the output in place, so bytes it leaves alone come back
//            unchanged). When has_event is set, exactly one event descriptor travels with the header
//            (SCM_RIGHTS); event_handle is the value the request records know that event by.
//   answer:  answer_header, then output_length bytes: the output buffer after the request, also on failure.
//
// The first frame of a connection attaches the client's memory: kind_attach with no input and no output and
// exactly two descriptors, the client's own /proc/self/mem (open for reading and writing) and /proc/self/maps.
// The host writes DMA data only through them, so it reaches the address space the client had when it opened
// them and only the ranges the client can write itself. They must be the memory of the process that connected
// (a forked child attaching on its parent's connection is refused with status_access_denied).
//
// Shared DMA memory: kind_share passes a memory file of the client (memfd, open for reading and writing, sealed
// against shrinking) with a share_record: the host maps the file's first length bytes and DMA into the client
// range [address, address + length) lands there with a plain copy, whatever the client maps at that range (the
// file is the client's own memory). Address and length are page-aligned; regions of one connection do not
// overlap. kind_unshare (the same record, no descriptor) gives a region back; a range the driver holds locked
// stays reachable until it is unlocked. Every region goes when the connection ends. The host bounds what it maps
// (regions and bytes, per connection and for all connections together): a share past a bound is refused with
// status_insufficient_resources, and the memory is then reached the ordinary way.
//
// Shared requests: kind_channel (no input, no output) passes a memory file of the client (memfd, open for reading
// and writing, sealed against shrinking, at least channel_bytes long) and a wake eventfd of the client. Once it is answered with success, the client may post a control request without an
// event, or a write request, whose input and output fit channel_data_bytes together, in the file instead of the
// stream: the layout is channel_layout below. The client writes the request (slot and data), then stores the next
// request sequence number (release); the host, seeing the number change, copies the request out of the file
// before it checks any of it, serves it, writes the answer slot and the answer data (the output after the
// request, also on failure) and then stores that number as the answer sequence number (release). Whoever goes
// to sleep while waiting sets its asleep word first and looks once more; whoever finds the other's asleep word set
// after storing a sequence number wakes it: the client adds 1 to the wake eventfd (never blocking: a full counter
// has a wake pending already), on whose every such write the host wakes (it never reads the counter); the host
// wakes the client with a futex wake on the answer sequence number's word, where the client sleeps (bounded, so
// that it also sees the stream end while it waits). The stream stays what it was for everything else (descriptors, the connection's life, the end
// of either side), and a client whose channel is refused goes on with the stream alone. The host writes only the
// answer part of the file and never waits on the client: a request the client changes while the host copies it
// fails or runs as copied, and only the client's own answer suffers.
//
// A frame carries at most the descriptors its kind allows (attach: two, channel: two, control: one, share: one, others: none); a
// connection that sends more gets an error answer and is closed. The host holds the bytes of a large frame only
// within its memory budget: past it, the frame is answered with status_no_memory (no output) and its bytes are
// read and dropped, so the connection goes on.
//
// One request at a time per connection: the client sends the next request only after the answer came.
#pragma once

#include <cstdint>

namespace cxp::devif::wire {

inline constexpr uint32_t request_magic = 0x31515843;   // "CXQ1"
inline constexpr uint32_t answer_magic = 0x31415843;    // "CXA1"

enum : uint32_t {
    kind_control = 1,   // device-control request
    kind_write = 2,     // write request: the input is the data, no output
    kind_attach = 3,    // the client's memory descriptors (see above)
    kind_share = 4,     // a memory file shared for DMA: one descriptor, input share_record, no output
    kind_unshare = 5,   // gives a shared region back: input share_record, no descriptor, no output
    kind_channel = 6,   // shared requests: the memory file and the wake eventfd, no input, no output
};

// The memory file of shared requests. Sequence numbers and asleep words are 32-bit words each side reads and
// writes atomically; the rest is plain bytes.
inline constexpr uint32_t channel_data_bytes = 64u << 10;   // input + output of one shared request at most
struct channel_layout {
    static constexpr uint64_t request_sequence = 0;    // written by the client
    static constexpr uint64_t client_asleep = 4;       // written by the client
    static constexpr uint64_t answer_sequence = 64;    // written by the host
    static constexpr uint64_t host_asleep = 68;        // written by the host
    static constexpr uint64_t request_slot = 128;      // channel_request, written by the client
    static constexpr uint64_t answer_slot = 192;       // channel_answer, written by the host
    static constexpr uint64_t request_data = 4096;     // input, then the output as it stands
    static constexpr uint64_t answer_data = request_data + channel_data_bytes;   // the output after the request
};
inline constexpr uint64_t channel_bytes = channel_layout::answer_data + channel_data_bytes;

struct channel_request {
    uint32_t kind;   // kind_control or kind_write
    uint32_t code;
    uint32_t input_length;
    uint32_t output_length;
};

struct channel_answer {
    uint32_t status;
    uint32_t output_length;   // bytes of answer data (the request's output length; 0 when it was not read)
    uint64_t information;
};
static_assert(sizeof(channel_request) == 16 && sizeof(channel_answer) == 16);

struct share_record {
    uint64_t address;   // where the client maps the file's first byte
    uint64_t length;    // bytes of the file shared from its start
};
static_assert(sizeof(share_record) == 16);

// Most descriptors one frame may carry.
inline constexpr unsigned max_frame_descriptors = 2;

enum : uint32_t {
    flag_event = 1,   // an event descriptor travels with this request
};

// Largest input and output a request may carry: the longest flash window with room for its record.
inline constexpr uint32_t max_input = 64u << 20;
inline constexpr uint32_t max_output = 64u << 20;

struct request_header {
    uint32_t magic;
    uint32_t kind;
    uint32_t code;
    uint32_t input_length;
    uint32_t output_length;
    uint32_t flags;
    uint64_t event_handle;
};

struct answer_header {
    uint32_t magic;
    uint32_t status;        // NT status of the request
    uint64_t information;   // bytes returned (or written)
    uint32_t output_length;
    uint32_t reserved;
};

static_assert(sizeof(request_header) == 32 && sizeof(answer_header) == 24);

// Statuses the transport itself answers with.
inline constexpr uint32_t status_success = 0x00000000;
inline constexpr uint32_t status_invalid_handle = 0xC0000008;
inline constexpr uint32_t status_invalid_parameter = 0xC000000D;
inline constexpr uint32_t status_invalid_device_request = 0xC0000010;
inline constexpr uint32_t status_no_memory = 0xC0000017;
inline constexpr uint32_t status_access_denied = 0xC0000022;
inline constexpr uint32_t status_insufficient_resources = 0xC000009A;
inline constexpr uint32_t status_pipe_broken = 0xC000014B;   // the host went away
// The connecting process holds as many connections as the host gives one process: the host answers the connection's first
// request with it and closes the connection.
inline constexpr uint32_t status_too_many_opened_files = 0xC000011F;

} // namespace cxp::devif::wire
