// Request frames of one connection.
#include <kdf_host/session.h>
#include <kdf_host/client_log.h>
#include <kdf_host/client_event.h>
#include <kdf_host/client_memory.h>
#include <kdf_host/log.h>

#include <cxp_devif/wire.h>
#include <cxp_driver/pcie_requests.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>

namespace kdf_host {

namespace wire = cxp::devif::wire;

// ---------------------------------------------------------------------------------------------------------------
// The shared budget of large frames.
namespace {
std::atomic<uint64_t> g_budget_used{0};

bool take_budget(uint64_t bytes)
{
    uint64_t used = g_budget_used.load();
    do {
        if (bytes > frame_budget_bytes - used)
            return false;
    } while (!g_budget_used.compare_exchange_weak(used, used + bytes));
    return true;
}

// A DMA start lists at most as many buffers as the DMA engine tells apart: its completion status counts buffers in
// 16-bit fields. Checked before the driver sees the request, which costs the host memory for every address listed.
constexpr uint64_t max_dma_start_input = sizeof(cxp_driver::PCIE_DMA_START) + 8ull * max_dma_start_buffers;

constexpr size_t page_bytes = 4096;
constexpr size_t min_store_bytes = 64u << 10;

size_t round_up(size_t n, size_t to) { return (n + to - 1) / to * to; }

// Requests whose input the host bounds below the frame caps: the driver holds memory for every byte of it.
struct input_bound {
    uint32_t kind;
    uint32_t code;
    uint64_t most;
    const char* refusal;
};
constexpr input_bound input_bounds[] = {
    {wire::kind_control, cxp_driver::IOCTL_PCIE_DMA_START, max_dma_start_input,
     "a DMA start lists more buffers than the DMA engine counts"},
};
} // namespace

// One row per kind of request: what a request of the kind carries, whether the request channel carries it too, and
// its handler. A request of a kind not listed is answered as unknown.
struct session::request_kind {
    uint32_t kind;
    uint32_t input;             // input bytes it carries (any_input: any number)
    bool output;                // it may carry an output
    uint32_t flags;             // the flags it may carry
    unsigned descriptors;       // the descriptors it carries (one more with flag_event)
    bool output_on_refusal;     // a malformed one gets its output back
    bool channel;               // the request channel carries it too
    reply (session::*serve)(request& r);

    static constexpr uint32_t any_input = UINT32_MAX;
    // The most descriptors a frame of the kind carries.
    unsigned most_descriptors() const { return descriptors + ((flags & wire::flag_event) ? 1 : 0); }
    // Why a request does not carry what the row says (nullptr: it does).
    const char* refusal(const request& r) const
    {
        const unsigned carried = descriptors + ((r.flags & wire::flag_event) ? 1 : 0);
        if ((input != any_input && r.input.size() != input) || (!output && !r.output.empty()) ||
            (r.flags & ~flags) != 0 || r.fds.size() != carried)
            return "malformed request frame";
        for (const input_bound& b : input_bounds)
            if (r.kind == b.kind && r.code == b.code && r.input.size() > b.most)
                return b.refusal;
        return nullptr;
    }
};

const session::request_kind* session::find_kind(uint32_t kind)
{
    constexpr uint32_t any = request_kind::any_input, share = sizeof(wire::share_record);
    static constexpr request_kind kinds[] = {
        // kind              input  output  flags             fds  output refused  channel  handler
        {wire::kind_control, any,   true,   wire::flag_event, 0,   true,           true,    &session::serve_driver},
        {wire::kind_write,   any,   false,  0,                0,   true,           true,    &session::serve_driver},
        {wire::kind_attach,  0,     false,  0,                2,   true,           false,   &session::serve_attach},
        {wire::kind_share,   share, false,  0,                1,   false,          false,   &session::serve_share},
        {wire::kind_unshare, share, false,  0,                0,   false,          false,   &session::serve_share},
        {wire::kind_channel, 0,     false,  0,                2,   false,          false,   &session::serve_channel_setup},
    };
    for (const request_kind& row : kinds)
        if (row.kind == kind)
            return &row;
    return nullptr;
}

uint64_t frame_budget_in_use() { return g_budget_used.load(); }

// ---------------------------------------------------------------------------------------------------------------
// Received bytes.
byte_store::~byte_store()
{
    if (data_)
        ::munmap(data_, capacity_);
}

bool byte_store::resize_to(size_t capacity)
{
    if (capacity == capacity_)
        return true;
    if (capacity == 0) {
        ::munmap(data_, capacity_);
        data_ = nullptr;
        capacity_ = 0;
        return true;
    }
    void* p = data_ ? ::mremap(data_, capacity_, capacity, MREMAP_MAYMOVE)
                    : ::mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED)
        return false;
    data_ = static_cast<uint8_t*>(p);
    capacity_ = capacity;
    return true;
}

bool byte_store::append(std::span<const uint8_t> bytes, size_t limit)
{
    if (bytes.empty())
        return true;
    const size_t needed = size_ + bytes.size();
    if (needed > capacity_) {
        size_t grown = std::max(needed, std::min(std::max(capacity_ * 2, min_store_bytes), std::max(limit, needed)));
        if (!resize_to(round_up(grown, page_bytes)))
            return false;
    }
    std::memcpy(data_ + size_, bytes.data(), bytes.size());
    size_ += bytes.size();
    return true;
}

void byte_store::consume(size_t n)
{
    n = std::min(n, size_);
    if (n < size_)
        std::memmove(data_, data_ + n, size_ - n);
    size_ -= n;
    // A small store stays for the next request (mapping it anew for each one would cost a page fault and a
    // TLB shoot-down per request); a large one shrinks back to that size.
    if (capacity_ > min_store_bytes && size_ < capacity_ / 4)
        resize_to(round_up(std::max(size_ * 2, min_store_bytes), page_bytes));
}

session::session(std::shared_ptr<kdf::open_handle> handle, std::string name, int peer_fd,
                 std::shared_ptr<client_memory> memory, std::shared_ptr<client_log> log)
    : handle_(std::move(handle)), name_(std::move(name)), peer_fd_(peer_fd), memory_(std::move(memory)),
      log_(log ? std::move(log) : std::make_shared<client_log>(name_))
{
}

bool session::peer_gone() const
{
    if (peer_fd_ < 0)
        return false;
    pollfd p{peer_fd_, POLLRDHUP, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

// Runs one request. The output lives with the request until the driver completes it, so a request still held
// when the client has gone can be left behind safely. False when the client went away meanwhile.
bool session::run_request(uint32_t kind, uint32_t code, std::span<const uint8_t> input, std::vector<uint8_t>& output,
                          kdf::control_result& result)
{
    struct pending {
        std::mutex mutex;
        std::condition_variable cv;
        bool done = false;
        kdf::control_result result;
        std::vector<uint8_t> output;
    };
    auto p = std::make_shared<pending>();
    p->output = std::move(output);
    auto done = [p](kdf::control_result r) {
        std::lock_guard lock(p->mutex);
        p->result = r;
        p->done = true;
        p->cv.notify_all();
    };
    if (kind == wire::kind_control)
        handle_->submit_control(code, input, p->output, done);
    else
        handle_->submit_write(input, done);

    std::unique_lock lock(p->mutex);
    while (!p->cv.wait_for(lock, std::chrono::milliseconds(100), [&] { return p->done; })) {
        if (!peer_gone())
            continue;
        lock.unlock();
        log("%s: client gone while request 0x%08X was held; closing its handle", name_.c_str(), code);
        handle_->close();   // stops what the handle owns, which ends the held request
        lock.lock();
        if (!p->cv.wait_for(lock, std::chrono::seconds(30), [&] { return p->done; }))
            log("%s: request 0x%08X still held after the handle closed", name_.c_str(), code);
        return false;
    }
    result = p->result;
    output = std::move(p->output);
    return true;
}

namespace {
constexpr auto repeat_window = std::chrono::seconds(10);
constexpr const char* refusal_class = "request refused";

// Failures that are the ordinary answer of a request, not a refusal: a get-buffer that finds no completed buffer
// (the answer of a poll while a frame is on its way).
struct ordinary_answer {
    uint32_t code;
    uint32_t status;
};
constexpr ordinary_answer ordinary_answers[] = {
    {cxp_driver::IOCTL_PCIE_DMA_GET_BUF, kdf::STATUS_UNSUCCESSFUL},
};

bool is_refusal(uint32_t code, uint32_t status)
{
    if (kdf::nt_success(status))
        return false;
    for (const ordinary_answer& a : ordinary_answers)
        if (a.code == code && a.status == status)
            return false;
    return true;
}
} // namespace

void session::log_refusal(uint32_t code, uint32_t status, const char* why)
{
    const auto now = std::chrono::steady_clock::now();
    const char* reason = why ? why : "";
    if (refused_ > 1 && code == last_refused_code_ && status == last_refused_status_ &&
        last_refused_why_ == reason && now - last_refusal_logged_ < repeat_window) {
        ++unlogged_repeats_;
        return;
    }
    log_repeats();
    if (why)
        log_->line(refusal_class, "%s: request 0x%08X refused: %s (status 0x%08X)", name_.c_str(), code, why, status);
    else
        log_->line(refusal_class, "%s: request 0x%08X refused with status 0x%08X", name_.c_str(), code, status);
    last_refused_code_ = code;
    last_refused_status_ = status;
    last_refused_why_ = reason;
    last_refusal_logged_ = now;
}

void session::log_repeats()
{
    if (unlogged_repeats_)
        log_->line(refusal_class, "%s: request 0x%08X refused %llu more time%s with status 0x%08X", name_.c_str(),
                   last_refused_code_,
            static_cast<unsigned long long>(unlogged_repeats_), unlogged_repeats_ == 1 ? "" : "s",
            last_refused_status_);
    unlogged_repeats_ = 0;
}

session::~session()
{
    log_repeats();
    for (auto& p : fds_)
        ::close(p.fd);
    release_budget();
}

void session::release_budget()
{
    if (reserved_)
        g_budget_used -= reserved_;
    reserved_ = 0;
}

void session::drop_bytes(size_t n)
{
    buffer_.consume(n);
    buffer_start_ += n;
}

void session::note_status(uint32_t code, uint32_t status, const char* why)
{
    if (is_refusal(code, status)) {
        ++refused_;
        log_refusal(code, status, why);
    }
}

void session::answer(std::vector<uint8_t>& answers, uint32_t code, uint32_t status, uint64_t information,
                     std::span<const uint8_t> output, const char* why)
{
    note_status(code, status, why);
    wire::answer_header a{wire::answer_magic, status, information, static_cast<uint32_t>(output.size()), 0};
    const size_t at = answers.size();
    answers.resize(at + sizeof a + output.size());
    std::memcpy(answers.data() + at, &a, sizeof a);
    if (!output.empty())
        std::memcpy(answers.data() + at + sizeof a, output.data(), output.size());
}

bool session::feed(std::span<const uint8_t> bytes, std::span<const int> fds, std::vector<uint8_t>& answers,
                   bool descriptors_lost)
{
    if (skip_ > 0) {
        // The bytes (and any descriptors with them) of a frame refused for want of memory.
        for (int fd : fds)
            ::close(fd);
        fds = {};
        descriptors_lost = false;
        const size_t n = static_cast<size_t>(std::min<uint64_t>(skip_, bytes.size()));
        skip_ -= n;
        buffer_start_ += n;
        bytes = bytes.subspan(n);
    }
    const uint64_t offset = buffer_start_ + buffer_.size();
    for (int fd : fds)
        fds_.push_back({offset, fd});
    if (descriptors_lost && !bytes.empty() && (lost_fds_.empty() || lost_fds_.back() != offset))
        lost_fds_.push_back(offset);
    if (fds_.size() > wire::max_frame_descriptors) {
        answer(answers, 0, wire::status_invalid_parameter, 0, {}, "more descriptors than a request carries");
        return false;
    }
    // Room grows as bytes arrive, to the frame's size at most (or a small store while no header is known).
    size_t limit = 0;
    if (buffer_.size() >= sizeof(wire::request_header)) {
        wire::request_header h;
        std::memcpy(&h, buffer_.data(), sizeof h);
        limit = static_cast<size_t>(sizeof h + uint64_t{h.input_length} + h.output_length);
    }
    if (!buffer_.append(bytes, limit)) {
        answer(answers, 0, wire::status_no_memory, 0, {}, "no memory for the received bytes");
        return false;
    }
    bool progress = true;
    while (progress) {
        progress = false;
        if (!serve_one(answers, progress))
            return false;
    }
    // Descriptors that arrived with bytes already served belong to no request.
    while (!fds_.empty() && fds_.front().offset < buffer_start_) {
        ::close(fds_.front().fd);
        fds_.pop_front();
    }
    while (!lost_fds_.empty() && lost_fds_.front() < buffer_start_)
        lost_fds_.pop_front();
    return true;
}

// The one path of both transports: the request is checked against its kind's row and served by the row's handler;
// descriptors the handler did not take are closed.
session::reply session::serve(request& r)
{
    const request_kind* row = find_kind(r.kind);
    reply a;
    if (!row || (r.on_channel && !row->channel)) {
        a = {wire::status_invalid_device_request, 0, true,
             row ? "not a request the channel carries" : "unknown request kind", false};
    } else if (const char* why = row->refusal(r)) {
        a = {wire::status_invalid_parameter, 0, row->output_on_refusal, why, false};
    } else {
        a = (this->*row->serve)(r);
        served_ += !a.client_gone;
    }
    for (int fd : r.fds)
        ::close(fd);
    r.fds.clear();
    return a;
}

// What a request the host serves itself is answered with: its status, and the reason when it failed.
session::reply session::host_reply(uint32_t status, std::string why)
{
    return {status, 0, false, kdf::nt_success(status) ? std::string() : std::move(why), false};
}

session::reply session::serve_attach(request& r)
{
    if (!memory_)
        return host_reply(wire::status_invalid_parameter, "this host takes no client memory");
    std::string why;
    const kdf::NTSTATUS status = memory_->attach(r.fds[0], r.fds[1], why);
    r.fds.clear();   // taken
    return host_reply(status, std::move(why));
}

session::reply session::serve_share(request& r)
{
    if (!memory_)
        return host_reply(wire::status_invalid_parameter, "this host takes no client memory");
    wire::share_record record;
    std::memcpy(&record, r.input.data(), sizeof record);
    std::string why;
    if (r.kind == wire::kind_share) {
        const kdf::NTSTATUS status = memory_->share(r.fds[0], record.address, record.length, why);
        r.fds.clear();   // taken
        return host_reply(status, std::move(why));
    }
    const bool given_back = memory_->unshare(record.address, record.length, why);
    return host_reply(given_back ? wire::status_success : wire::status_invalid_parameter, std::move(why));
}

session::reply session::serve_channel_setup(request& r)
{
    if (channel_)
        return host_reply(wire::status_invalid_parameter, "the connection has its request channel already");
    if (peer_fd_ < 0)
        return host_reply(wire::status_invalid_parameter, "the connection's client is not known");
    std::string why;
    channel_ = request_channel::open(r.fds[0], r.fds[1], peer_fd_, why);
    r.fds.clear();   // taken
    return host_reply(channel_ ? wire::status_success : wire::status_invalid_parameter, std::move(why));
}

session::reply session::serve_driver(request& r)
{
    const bool wants_event = (r.flags & wire::flag_event) != 0;
    kdf::client_process& process = handle_->process();
    if (wants_event) {
        if (is_eventfd(r.fds[0]))
            process.insert_handle_at(r.event_handle, std::make_shared<eventfd_event>(r.fds[0], name_, memory_));
        else
            ::close(r.fds[0]);   // not an event: the driver finds no such handle and refuses it
        r.fds.clear();
    }
    kdf::control_result result;
    const bool client_there = run_request(r.kind, r.code, r.input, r.output, result);
    if (memory_)
        memory_->forget_map();
    if (wants_event)
        process.close_handle(r.event_handle);   // the driver holds its own reference when it kept the event
    return {result.status, result.information, true, {}, !client_there};
}

bool session::serve_channel()
{
    if (!channel_)
        return true;
    const char* why = nullptr;
    request_channel::request& taken = shared_;
    switch (channel_->take(taken, why)) {
    case request_channel::taken::none:
        return true;
    case request_channel::taken::malformed:
        note_status(taken.code, wire::status_invalid_parameter, why);
        channel_->answer(wire::status_invalid_parameter, 0, {});
        return true;
    case request_channel::taken::request:
        break;
    }
    std::vector<int> no_descriptors;
    request r{taken.kind, taken.code, 0, 0, taken.input, taken.output, no_descriptors, true};
    const reply a = serve(r);
    if (a.client_gone)
        return false;
    note_status(r.code, a.status, a.why.empty() ? nullptr : a.why.c_str());
    channel_->answer(a.status, a.information,
                     a.with_output ? std::span<const uint8_t>(taken.output) : std::span<const uint8_t>());
    return true;
}

bool session::serve_one(std::vector<uint8_t>& answers, bool& progress)
{
    wire::request_header h;
    if (skip_ > 0 || buffer_.size() < sizeof h)
        return true;
    std::memcpy(&h, buffer_.data(), sizeof h);
    if (h.magic != wire::request_magic) {
        answer(answers, 0, wire::status_invalid_parameter, 0, {}, "not a request frame");
        return false;
    }
    if (h.input_length > wire::max_input || h.output_length > wire::max_output) {
        answer(answers, h.code, wire::status_invalid_parameter, 0, {}, "frame larger than the host accepts");
        return false;
    }
    const uint64_t frame = sizeof h + uint64_t{h.input_length} + h.output_length;
    // The descriptors of this frame so far (those parked beyond it came with a later one).
    size_t carried = 0;
    for (const auto& p : fds_)
        carried += p.offset < buffer_start_ + frame;
    const request_kind* row = find_kind(h.kind);
    if (carried > (row ? row->most_descriptors() : wire::max_frame_descriptors)) {
        answer(answers, h.code, wire::status_invalid_parameter, 0, {}, "more descriptors than the request carries");
        return false;
    }
    if (frame > large_frame_bytes && reserved_ == 0) {
        if (!take_budget(frame)) {
            answer(answers, h.code, wire::status_no_memory, 0, {}, "the host holds as much frame data as it may");
            const size_t held = static_cast<size_t>(std::min<uint64_t>(frame, buffer_.size()));
            skip_ = frame - held;
            drop_bytes(held);
            while (!fds_.empty() && fds_.front().offset < buffer_start_ + skip_) {
                ::close(fds_.front().fd);
                fds_.pop_front();
            }
            progress = skip_ == 0;
            return true;
        }
        reserved_ = frame;
    }
    if (buffer_.size() < frame)
        return true;

    // The descriptors that came with this frame.
    std::vector<int> mine;
    while (!fds_.empty() && fds_.front().offset < buffer_start_ + frame) {
        if (fds_.front().offset >= buffer_start_)
            mine.push_back(fds_.front().fd);
        else
            ::close(fds_.front().fd);
        fds_.pop_front();
    }

    // Descriptors sent with this frame that never arrived: it cannot run as sent.
    bool lost = false;
    while (!lost_fds_.empty() && lost_fds_.front() < buffer_start_ + frame) {
        lost = lost || lost_fds_.front() >= buffer_start_;
        lost_fds_.pop_front();
    }

    std::span<const uint8_t> input(buffer_.data() + sizeof h, h.input_length);
    std::vector<uint8_t> output(buffer_.data() + sizeof h + h.input_length, buffer_.data() + frame);
    if (lost) {
        for (int fd : mine)
            ::close(fd);
        answer(answers, h.code, wire::status_insufficient_resources, 0, {},
               "descriptors sent with the request did not arrive (the host has no descriptors left)");
    } else {
        request r{h.kind, h.code, h.flags, h.event_handle, input, output, mine, false};
        const reply a = serve(r);
        if (a.client_gone)
            return false;
        answer(answers, h.code, a.status, a.information,
               a.with_output ? std::span<const uint8_t>(output) : std::span<const uint8_t>(),
               a.why.empty() ? nullptr : a.why.c_str());
    }
    drop_bytes(static_cast<size_t>(frame));
    release_budget();
    progress = true;
    return true;
}

} // namespace kdf_host
