// Request frames of one connection.
#include <kdf_host/session.h>
#include <kdf_host/transport.h>

#include <cxp_devif/wire.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include <poll.h>
#include <unistd.h>

namespace kdf_host {

namespace wire = cxp::devif::wire;

// The two header fields that run_request needs. The class header just declares this type and so
// does not depend on the wire format.
struct request_frame {
    uint32_t kind;
    uint32_t code;
};

session::session(std::shared_ptr<kdf::open_handle> handle, std::string name, int peer_fd)
    : handle_(std::move(handle)), name_(std::move(name)), peer_fd_(peer_fd)
{
}

bool session::peer_gone() const
{
    // Without a socket to watch, the client counts as present and a held request is waited for
    // without limit.
    if (peer_fd_ < 0)
        return false;
    // The zero timeout makes this a snapshot that does not block. POLLRDHUP also reports a client
    // that has shut down just its sending side, which is treated as gone.
    pollfd p{peer_fd_, POLLRDHUP, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

// Runs one request. The output lives with the request until the driver completes it, so a request still held
// when the client has gone can be left behind safely. False when the client went away meanwhile.
bool session::run_request(const request_frame& frame, std::span<const uint8_t> input, std::vector<uint8_t>& output,
                          kdf::control_result& result)
{
    // Shared by the waiting thread and the completion callback. The callback's copy of the pointer
    // keeps the output buffer alive if this function returns first.
    struct pending {
        std::mutex mutex;
        std::condition_variable cv;
        bool done = false;
        kdf::control_result result;
        std::vector<uint8_t> output;
    };
    auto p = std::make_shared<pending>();
    // Moved before the submit, because the driver writes into this buffer until it completes the
    // request.
    p->output = std::move(output);
    auto done = [p](kdf::control_result r) {
        std::lock_guard lock(p->mutex);
        p->result = r;
        p->done = true;
        p->cv.notify_all();
    };
    if (frame.kind == cxp::devif::wire::kind_control)
        handle_->submit_control(frame.code, input, p->output, done);
    else
        handle_->submit_write(input, done);

    std::unique_lock lock(p->mutex);
    // Wakes every 100 ms to look at the socket. A request that has completed leaves the loop
    // before that check, so its result is used even if the client has just left.
    while (!p->cv.wait_for(lock, std::chrono::milliseconds(100), [&] { return p->done; })) {
        if (!peer_gone())
            continue;
        // The close may run the completion, which takes this same mutex; holding it here would
        // deadlock.
        lock.unlock();
        log("%s: client gone while request 0x%08X was held; closing its handle", name_.c_str(), frame.code);
        handle_->close();   // stops what the handle owns, which ends the held request
        lock.lock();
        // Gives the completion up to 30 seconds after the close. The result is false either way,
        // since nobody is left to answer.
        if (!p->cv.wait_for(lock, std::chrono::seconds(30), [&] { return p->done; }))
            log("%s: request 0x%08X still held after the handle closed", name_.c_str(), frame.code);
        return false;
    }
    result = p->result;
    output = std::move(p->output);
    return true;
}

session::~session()
{
    for (auto& p : fds_)
        ::close(p.fd);
}

void session::answer(std::vector<uint8_t>& answers, uint32_t code, uint32_t status, uint64_t information,
                     std::span<const uint8_t> output, const char* why)
{
    // Counts failures reported by the driver as well as frames refused here, so one request can
    // raise both served_ and refused_.
    if (!kdf::nt_success(status)) {
        ++refused_;
        if (why)
            log("%s: request 0x%08X refused: %s (status 0x%08X)", name_.c_str(), code, why, status);
        else
            log("%s: request 0x%08X refused with status 0x%08X", name_.c_str(), code, status);
    }
    wire::answer_header a{wire::answer_magic, status, information, static_cast<uint32_t>(output.size()), 0};
    // Appends behind answers already in the vector, because one feed can serve several frames.
    const size_t at = answers.size();
    answers.resize(at + sizeof a + output.size());
    std::memcpy(answers.data() + at, &a, sizeof a);
    if (!output.empty())
        std::memcpy(answers.data() + at + sizeof a, output.data(), output.size());
}

bool session::feed(std::span<const uint8_t> bytes, std::span<const int> fds, std::vector<uint8_t>& answers)
{
    // Stream position of the first new byte, taken before the bytes are appended. With
    // buffer_start_ at 100 and 20 bytes left over, descriptors arriving now are tagged 120.
    const uint64_t offset = buffer_start_ + buffer_.size();
    for (int fd : fds)
        fds_.push_back({offset, fd});
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
    bool progress = true;
    // One call may deliver several frames. The loop ends when serve_one returns true without
    // progress, meaning the rest is an incomplete frame.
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
    return true;
}

bool session::serve_one(std::vector<uint8_t>& answers, bool& progress)
{
    wire::request_header h;
    // True with progress still false asks for more bytes; nothing has been consumed.
    if (buffer_.size() < sizeof h)
        return true;
    // Copied out because the byte buffer need not be aligned for the header type.
    std::memcpy(&h, buffer_.data(), sizeof h);
    // Without a valid header the frame's length is unknown, so the start of the next frame cannot
    // be found. The code field is equally doubtful and 0 is passed in its place.
    if (h.magic != wire::request_magic) {
        answer(answers, 0, wire::status_invalid_parameter, 0, {}, "not a request frame");
        return false;
    }
    // Checked before waiting for the body, so an oversized frame is refused from its header and
    // not buffered first.
    if (h.input_length > wire::max_input || h.output_length > wire::max_output) {
        answer(answers, h.code, wire::status_invalid_parameter, 0, {}, "frame larger than the host accepts");
        return false;
    }
    // Summed in 64 bits so the lengths cannot wrap. The output area travels in the request too and
    // counts towards the frame.
    const uint64_t frame = sizeof h + uint64_t{h.input_length} + h.output_length;
    if (buffer_.size() < frame)
        return true;

    // The descriptors that came with this frame.
    std::vector<int> mine;
    // With buffer_start_ at 100 and a frame of 40 bytes, a descriptor tagged 120 belongs to this
    // frame, one tagged 140 stays queued for the next, and one below 100 is closed.
    while (!fds_.empty() && fds_.front().offset < buffer_start_ + frame) {
        if (fds_.front().offset >= buffer_start_)
            mine.push_back(fds_.front().fd);
        else
            ::close(fds_.front().fd);
        fds_.pop_front();
    }
    // Once popped from fds_, these descriptors are out of the destructor's reach, so each path
    // below must close them or hand them on.
    auto close_mine = [&] {
        for (int fd : mine)
            ::close(fd);
        mine.clear();
    };

    std::span<const uint8_t> input(buffer_.data() + sizeof h, h.input_length);
    // Starts with the bytes the client sent for it, so the driver sees their content, and a
    // refused frame gets them back unchanged.
    std::vector<uint8_t> output(buffer_.begin() + static_cast<std::ptrdiff_t>(sizeof h + h.input_length),
                                buffer_.begin() + static_cast<std::ptrdiff_t>(frame));
    const bool wants_event = (h.flags & wire::flag_event) != 0;
    if (h.kind != wire::kind_control && h.kind != wire::kind_write) {
        close_mine();
        answer(answers, h.code, wire::status_invalid_device_request, 0, output, "unknown request kind");
    } else if ((h.flags & ~uint32_t{wire::flag_event}) != 0 || mine.size() != (wants_event ? 1u : 0u) ||
               (h.kind == wire::kind_write && (h.output_length != 0 || wants_event))) {
        close_mine();
        answer(answers, h.code, wire::status_invalid_parameter, 0, output, "malformed request frame");
    } else {
        kdf::client_process& process = handle_->process();
        if (wants_event) {
            // A real eventfd passes to the event object, which closes it on destruction. Clearing
            // the list afterwards prevents a second close.
            if (is_eventfd(mine[0]))
                process.insert_handle_at(h.event_handle, std::make_shared<eventfd_event>(mine[0]));
            else
                ::close(mine[0]);   // not an event: the driver finds no such handle and refuses it
            mine.clear();
        }
        kdf::control_result r;
        const bool client_there = run_request({h.kind, h.code}, input, output, r);
        if (wants_event)
            process.close_handle(h.event_handle);   // the driver holds its own reference when it kept the event
        // No answer is written and the frame stays in the buffer; false makes feed end the stream.
        if (!client_there)
            return false;
        ++served_;
        answer(answers, h.code, r.status, r.information, output);
    }
    // Erased after the request has run, because input is a view into this buffer.
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(frame));
    // Moves together with the erase so that descriptor offsets still match the stream.
    buffer_start_ += frame;
    progress = true;
    return true;
}

} // namespace kdf_host
