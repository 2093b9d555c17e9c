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

// Why a control or write request may not go to the driver (nullptr: it may go), given the descriptors it carries.
const char* driver_request_refusal(const wire::request_header& h, size_t descriptors)
{
    const bool wants_event = (h.flags & wire::flag_event) != 0;
    if ((h.flags & ~uint32_t{wire::flag_event}) != 0 || descriptors != (wants_event ? 1u : 0u) ||
        (h.kind == wire::kind_write && (h.output_length != 0 || wants_event)))
        return "malformed request frame";
    if (h.kind == wire::kind_control && h.code == cxp_driver::IOCTL_PCIE_DMA_START && h.input_length > max_dma_start_input)
        return "a DMA start lists more buffers than the DMA engine counts";
    return nullptr;
}

// Why a frame the host serves itself is malformed (nullptr: it is not): it carries this much input, no output and no
// flags, and this many descriptors unless any_descriptors.
constexpr int any_descriptors = -1;
template <uint32_t Input, int Descriptors>
const char* host_request_refusal(const wire::request_header& h, size_t descriptors)
{
    const bool descriptors_fit = Descriptors == any_descriptors || descriptors == static_cast<size_t>(Descriptors);
    if (h.input_length != Input || h.output_length != 0 || h.flags != 0 || !descriptors_fit)
        return "malformed request frame";
    return nullptr;
}
} // namespace

// One row per kind of request frame; a frame of a kind not listed is answered as unknown.
struct session::request_kind {
    uint32_t kind;
    size_t descriptors;   // most descriptors a frame of the kind carries
    const char* (*refusal)(const wire::request_header&, size_t descriptors);   // its length rules
    bool refusal_returns_output;   // a malformed frame gets its output bytes back
    bool channel;                  // the request channel carries it too
    bool (session::*serve)(std::vector<uint8_t>& answers, const request_frame& frame);
};

const session::request_kind* session::find_kind(uint32_t kind)
{
    constexpr uint32_t share_input = sizeof(wire::share_record);
    static constexpr request_kind kinds[] = {
        {wire::kind_control, 1, driver_request_refusal, true, true, &session::serve_driver},
        {wire::kind_write, 0, driver_request_refusal, true, true, &session::serve_driver},
        {wire::kind_attach, 2, host_request_refusal<0, any_descriptors>, true, false, &session::serve_attach},
        {wire::kind_share, 1, host_request_refusal<share_input, 1>, false, false, &session::serve_share},
        {wire::kind_unshare, 0, host_request_refusal<share_input, 0>, false, false, &session::serve_share},
        {wire::kind_channel, 2, host_request_refusal<0, 2>, false, false, &session::serve_channel_setup},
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

// A whole request frame; its descriptors are the handler's to take or close.
struct request_frame {
    const wire::request_header& header;
    std::span<const uint8_t> input;
    std::vector<uint8_t>& output;
    std::vector<int>& fds;
};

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
bool session::run_request(const wire::request_header& frame, std::span<const uint8_t> input,
                          std::vector<uint8_t>& output, kdf::control_result& result)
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
    if (frame.kind == wire::kind_control)
        handle_->submit_control(frame.code, input, p->output, done);
    else
        handle_->submit_write(input, done);

    std::unique_lock lock(p->mutex);
    while (!p->cv.wait_for(lock, std::chrono::milliseconds(100), [&] { return p->done; })) {
        if (!peer_gone())
            continue;
        lock.unlock();
        log("%s: client gone while request 0x%08X was held; closing its handle", name_.c_str(), frame.code);
        handle_->close();   // stops what the handle owns, which ends the held request
        lock.lock();
        if (!p->cv.wait_for(lock, std::chrono::seconds(30), [&] { return p->done; }))
            log("%s: request 0x%08X still held after the handle closed", name_.c_str(), frame.code);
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

bool session::serve_attach(std::vector<uint8_t>& answers, const request_frame& frame)
{
    std::vector<int>& fds = frame.fds;
    std::string why;
    kdf::NTSTATUS status = wire::status_invalid_parameter;
    if (memory_ && fds.size() == 2) {
        status = memory_->attach(fds[0], fds[1], why);
    } else {
        for (int fd : fds)
            ::close(fd);
        why = memory_ ? "an attach carries the memory and the memory map" : "this host takes no client memory";
    }
    fds.clear();
    if (kdf::nt_success(status))
        ++served_;
    answer(answers, frame.header.code, status, 0, {}, kdf::nt_success(status) ? nullptr : why.c_str());
    return true;
}

bool session::serve_share(std::vector<uint8_t>& answers, const request_frame& frame)
{
    std::vector<int>& fds = frame.fds;
    std::string why;
    kdf::NTSTATUS status = wire::status_invalid_parameter;
    if (!memory_) {
        why = "this host takes no client memory";
    } else {
        wire::share_record r;
        std::memcpy(&r, frame.input.data(), sizeof r);
        if (frame.header.kind == wire::kind_share) {
            status = memory_->share(fds[0], r.address, r.length, why);
            fds.clear();   // taken
        } else if (memory_->unshare(r.address, r.length, why)) {
            status = wire::status_success;
        }
    }
    for (int fd : fds)
        ::close(fd);
    fds.clear();
    if (kdf::nt_success(status))
        ++served_;
    answer(answers, frame.header.code, status, 0, {}, kdf::nt_success(status) ? nullptr : why.c_str());
    return true;
}

bool session::serve_channel_setup(std::vector<uint8_t>& answers, const request_frame& frame)
{
    std::vector<int>& fds = frame.fds;
    std::string why;
    if (channel_) {
        why = "the connection has its request channel already";
    } else if (peer_fd_ < 0) {
        why = "the connection's client is not known";
    } else {
        channel_ = request_channel::open(fds[0], fds[1], peer_fd_, why);
        fds.clear();   // taken
    }
    for (int fd : fds)
        ::close(fd);
    fds.clear();
    const uint32_t status = channel_ && why.empty() ? wire::status_success : wire::status_invalid_parameter;
    if (kdf::nt_success(status))
        ++served_;
    answer(answers, frame.header.code, status, 0, {}, kdf::nt_success(status) ? nullptr : why.c_str());
    return true;
}

bool session::serve_driver(std::vector<uint8_t>& answers, const request_frame& frame)
{
    const wire::request_header& h = frame.header;
    const bool wants_event = (h.flags & wire::flag_event) != 0;
    kdf::client_process& process = handle_->process();
    if (wants_event) {
        if (is_eventfd(frame.fds[0]))
            process.insert_handle_at(h.event_handle, std::make_shared<eventfd_event>(frame.fds[0], name_, memory_));
        else
            ::close(frame.fds[0]);   // not an event: the driver finds no such handle and refuses it
        frame.fds.clear();
    }
    kdf::control_result r;
    const bool client_there = run_request(h, frame.input, frame.output, r);
    if (memory_)
        memory_->forget_map();
    if (wants_event)
        process.close_handle(h.event_handle);   // the driver holds its own reference when it kept the event
    if (!client_there)
        return false;
    ++served_;
    answer(answers, h.code, r.status, r.information, frame.output);
    return true;
}

bool session::serve_channel()
{
    if (!channel_)
        return true;
    const char* why = nullptr;
    request_channel::request& r = shared_;
    switch (channel_->take(r, why)) {
    case request_channel::taken::none:
        return true;
    case request_channel::taken::malformed:
        note_status(r.code, wire::status_invalid_parameter, why);
        channel_->answer(wire::status_invalid_parameter, 0, {});
        return true;
    case request_channel::taken::request:
        break;
    }
    const wire::request_header h{wire::request_magic, r.kind, r.code, static_cast<uint32_t>(r.input.size()),
                                 static_cast<uint32_t>(r.output.size()), 0, 0};
    uint32_t status = wire::status_invalid_parameter;
    const request_kind* row = find_kind(h.kind);
    if (!row || !row->channel) {
        status = wire::status_invalid_device_request;
        why = "not a request the channel carries";
    } else {
        why = row->refusal(h, 0);
    }
    if (why) {
        note_status(h.code, status, why);
        channel_->answer(status, 0, r.output);
        return true;
    }
    kdf::control_result result;
    const bool client_there = run_request(h, r.input, r.output, result);
    if (memory_)
        memory_->forget_map();
    if (!client_there)
        return false;
    ++served_;
    note_status(h.code, result.status, nullptr);
    channel_->answer(result.status, result.information, r.output);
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
    if (carried > (row ? row->descriptors : wire::max_frame_descriptors)) {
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
    auto close_mine = [&] {
        for (int fd : mine)
            ::close(fd);
        mine.clear();
    };

    // Descriptors sent with this frame that never arrived: it cannot run as sent.
    bool lost = false;
    while (!lost_fds_.empty() && lost_fds_.front() < buffer_start_ + frame) {
        lost = lost || lost_fds_.front() >= buffer_start_;
        lost_fds_.pop_front();
    }

    std::span<const uint8_t> input(buffer_.data() + sizeof h, h.input_length);
    std::vector<uint8_t> output(buffer_.data() + sizeof h + h.input_length, buffer_.data() + frame);
    if (lost) {
        close_mine();
        answer(answers, h.code, wire::status_insufficient_resources, 0, {},
               "descriptors sent with the request did not arrive (the host has no descriptors left)");
    } else if (!row) {
        close_mine();
        answer(answers, h.code, wire::status_invalid_device_request, 0, output, "unknown request kind");
    } else if (const char* refusal = row->refusal(h, mine.size())) {
        close_mine();
        const std::span<const uint8_t> returned = row->refusal_returns_output ? std::span<const uint8_t>(output)
                                                                               : std::span<const uint8_t>();
        answer(answers, h.code, wire::status_invalid_parameter, 0, returned, refusal);
    } else if (!(this->*row->serve)(answers, {h, input, output, mine})) {
        return false;
    }
    drop_bytes(static_cast<size_t>(frame));
    release_budget();
    progress = true;
    return true;
}

} // namespace kdf_host
