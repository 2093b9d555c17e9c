// One client connection of the driver host: decodes the request frames of the byte stream, gives each to the
// driver through the connection's open handle, and encodes the answers (the wire format is in
// cxp_devif/wire.h).
//
// A frame with a bad magic or a length above the caps ends the stream: it gets an error answer and the
// connection closes; so does a connection that sends more descriptors than a frame of its kind may carry (the
// descriptors close at once). A frame that decodes but is wrong (an unknown kind, a descriptor where none
// belongs, a write with an output) gets an error answer and the stream goes on. Unknown request codes go to
// the driver, which refuses them itself.
//
// Shared requests: a channel frame hands over the client's memory file and wake eventfd (see channel.h); from then on
// the session also serves the requests the client posts there (serve_channel), on the same path as those of the
// stream.
//
// Memory: the bytes of a frame are held as they arrive (never from what a header claims), in memory that goes
// back to the system when the frame has been served. A frame above large_frame_bytes first takes its size from
// one budget that every session of the process shares; when the budget cannot take it, the frame is answered
// with status_no_memory and its bytes are dropped as they arrive, and the stream goes on.
#pragma once

#include <cxp_devif/wire.h>
#include <kdf/host.h>
#include <kdf_host/channel.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace kdf_host {

class client_memory;
class client_log;

// Most buffers one DMA start may list (the driver's start request): a start listing more is refused with
// status_invalid_parameter before it reaches the driver.
inline constexpr uint64_t max_dma_start_buffers = 65536;
// Frames up to this size need no share of the budget.
inline constexpr uint64_t large_frame_bytes = 1u << 20;
// What the frames held by all sessions of the process may take together.
inline constexpr uint64_t frame_budget_bytes = 256u << 20;
// Bytes the budget holds at the moment (for tests and the host log).
uint64_t frame_budget_in_use();

// Received bytes not yet served, in memory mapped for them alone: the space grows as bytes arrive and, beyond a
// small store kept for the next request, goes back to the system when the bytes have been served.
class byte_store {
public:
    byte_store() = default;
    ~byte_store();
    byte_store(const byte_store&) = delete;
    byte_store& operator=(const byte_store&) = delete;
    // Appends; room grows at most to max(size + bytes, limit). False when the system has no memory.
    bool append(std::span<const uint8_t> bytes, size_t limit);
    // Drops the first n bytes; a store much larger than what is left gives its space back.
    void consume(size_t n);
    const uint8_t* data() const { return data_; }
    size_t size() const { return size_; }
    size_t capacity() const { return capacity_; }

private:
    bool resize_to(size_t capacity);
    uint8_t* data_ = nullptr;
    size_t size_ = 0;
    size_t capacity_ = 0;
};

class session {
public:
    // peer_fd: the connection's socket, watched while a request is held by the driver; when the client goes
    // away meanwhile, the handle closes at once (its cleanup ends the held request) and the stream ends.
    // memory: what an attach frame fills in (nullptr: attach frames are refused).
    // log: where the lines of this client's requests go, limited per class (shared by the sessions of a client
    // process; nullptr: a log of the session's own).
    session(std::shared_ptr<kdf::open_handle> handle, std::string name, int peer_fd = -1,
            std::shared_ptr<client_memory> memory = nullptr, std::shared_ptr<client_log> log = nullptr);
    ~session();   // closes descriptors that no request took, gives back its share of the budget
    session(const session&) = delete;
    session& operator=(const session&) = delete;

    // Takes received bytes and the descriptors that arrived with them (the session owns the descriptors from
    // here on), serves every complete request and appends the answers. False when the stream cannot go on.
    // descriptors_lost: descriptors sent with these bytes did not arrive (the receive cut them off); the request
    // they came with is refused with status_insufficient_resources, and the stream goes on.
    bool feed(std::span<const uint8_t> bytes, std::span<const int> fds, std::vector<uint8_t>& answers,
              bool descriptors_lost = false);

    // The connection's shared requests once the client set them up, else nullptr.
    request_channel* channel() const { return channel_.get(); }
    // Serves the request posted in the channel, if any. False when the client went away while the driver held it.
    bool serve_channel();

    // Requests their handler answered (those the checks refused are not counted), and failures logged as refusals.
    uint64_t served() const { return served_; }
    uint64_t refused() const { return refused_; }

private:
    bool serve_one(std::vector<uint8_t>& answers, bool& progress);
    // A request as either transport hands it over: a frame of the stream, or a request taken from the channel (no
    // flags, no descriptors). Its descriptors are the handler's to take; those it leaves are closed after it.
    struct request {
        uint32_t kind;
        uint32_t code;
        uint32_t flags;
        uint64_t event_handle;
        std::span<const uint8_t> input;
        std::vector<uint8_t>& output;   // the output as the client left it (the driver writes it in place)
        std::vector<int>& fds;
        bool on_channel;   // taken from the request channel
    };
    // What a request is answered with.
    struct reply {
        uint32_t status = cxp::devif::wire::status_invalid_parameter;
        uint64_t information = 0;
        bool with_output = false;   // the request's output goes back with the answer
        std::string why;            // a failure's reason for the log (empty: the status tells it)
        bool client_gone = false;   // the client went away while the driver held the request: nothing is answered
    };
    // The kinds of request (each a row of what it carries, and its handler); nullptr for an unknown kind.
    struct request_kind;
    static const request_kind* find_kind(uint32_t kind);
    // The one serve path of both transports: checks the request against its kind's row and runs the row's handler.
    reply serve(request& r);
    // Handlers of well-formed requests.
    reply serve_attach(request& r);
    reply serve_share(request& r);
    reply serve_channel_setup(request& r);
    reply serve_driver(request& r);
    static reply host_reply(uint32_t status, std::string why);
    void drop_bytes(size_t n);
    void release_budget();
    void answer(std::vector<uint8_t>& answers, uint32_t code, uint32_t status, uint64_t information,
                std::span<const uint8_t> output, const char* why = nullptr);
    void note_status(uint32_t code, uint32_t status, const char* why);

    bool run_request(uint32_t kind, uint32_t code, std::span<const uint8_t> input, std::vector<uint8_t>& output,
                     kdf::control_result& result);
    bool peer_gone() const;

    std::shared_ptr<kdf::open_handle> handle_;
    std::string name_;
    int peer_fd_;
    std::shared_ptr<client_memory> memory_;
    byte_store buffer_;              // received bytes not yet served
    uint64_t buffer_start_ = 0;      // stream offset of buffer_[0]
    uint64_t skip_ = 0;              // bytes of a refused frame still to drop as they arrive
    uint64_t reserved_ = 0;          // this session's share of the budget (for the frame at the front)
    struct passed_fd {
        uint64_t offset;   // stream offset of the first byte that came with it
        int fd;
    };
    std::deque<passed_fd> fds_;
    std::deque<uint64_t> lost_fds_;   // stream offsets of the first bytes that came without their descriptors
    std::unique_ptr<request_channel> channel_;
    request_channel::request shared_;   // the shared request being served (its vectors kept for the next)
    uint64_t served_ = 0;
    uint64_t refused_ = 0;
    // A refusal that repeats the one logged last (same request code, status and reason, within ten seconds of its
    // line) is only counted; the count is logged with the next line and at the end. Every line goes through the
    // client's log, which limits the refusals of a client that varies them.
    std::shared_ptr<client_log> log_;
    void log_refusal(uint32_t code, uint32_t status, const char* why);
    void log_repeats();
    uint32_t last_refused_code_ = 0;
    uint32_t last_refused_status_ = 0;
    std::string last_refused_why_;
    std::chrono::steady_clock::time_point last_refusal_logged_{};
    uint64_t unlogged_repeats_ = 0;
};

} // namespace kdf_host
