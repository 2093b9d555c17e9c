// The host's side of shared requests.
#include <kdf_host/channel.h>
#include <kdf_host/client_event.h>
#include <kdf_host/memory_file.h>

#include <cxp_devif/spin.h>

#include <atomic>
#include <cerrno>

#include <sys/epoll.h>
#include <sys/mman.h>
#include <unistd.h>

namespace kdf_host {

namespace wire = cxp::devif::wire;

namespace {
// Each wake the client writes is an edge of the eventfd's readiness: the host waits for edges and never reads the
// counter, whose state and flags the client shares.
int wait_set(int wake, int stream)
{
    const int waits = ::epoll_create1(EPOLL_CLOEXEC);
    if (waits < 0)
        return -1;
    epoll_event on_wake{};
    on_wake.events = EPOLLIN | EPOLLET;
    on_wake.data.fd = wake;
    epoll_event on_stream{};
    // The stream is added without EPOLLET, so it stays ready for as long as it has unread data or
    // its peer has closed, and each later sleep() then returns at once.
    on_stream.events = EPOLLIN | EPOLLRDHUP;
    on_stream.data.fd = stream;
    if (::epoll_ctl(waits, EPOLL_CTL_ADD, wake, &on_wake) != 0 || ::epoll_ctl(waits, EPOLL_CTL_ADD, stream, &on_stream) != 0) {
        ::close(waits);
        return -1;
    }
    return waits;
}
} // namespace

// Takes over memory_file and wake: every failure path closes both, and on success the channel owns
// wake, while the mapping outlives the closed memory_file. The stream stays the caller's and is
// never closed here.
std::unique_ptr<request_channel> request_channel::open(int memory_file, int wake, int stream, std::string& why)
{
    auto refuse = [&](const char* reason) -> std::unique_ptr<request_channel> {
        ::close(memory_file);
        ::close(wake);
        why = reason;
        return nullptr;
    };
    static constexpr memory_file_texts texts{"the request channel is not a memory file",
                                             "the request channel is not open for reading and writing",
                                             "the request channel is not sealed against shrinking",
                                             "the request channel is shorter than its layout"};
    // This has to come before the mapping, since touching mapped pages beyond the end of a file
    // raises SIGBUS in the host.
    if (const char* reason = memory_file_refusal(memory_file, wire::channel_bytes, texts))
        return refuse(reason);
    if (!is_eventfd(wake))
        return refuse("the wake descriptor is not an eventfd");
    const int waits = wait_set(wake, stream);
    if (waits < 0)
        return refuse("the host cannot wait on the request channel's wake");
    void* base = ::mmap(nullptr, wire::channel_bytes, PROT_READ | PROT_WRITE, MAP_SHARED, memory_file, 0);
    if (base == MAP_FAILED) {
        ::close(waits);
        return refuse("the host cannot map the request channel");
    }
    ::close(memory_file);
    std::unique_ptr<request_channel> c;
    try {
        c.reset(new request_channel(static_cast<uint8_t*>(base), wake, waits));
    } catch (const std::bad_alloc&) {
        ::munmap(base, wire::channel_bytes);
        ::close(waits);
        ::close(wake);
        // Not refuse(): memory_file is closed already, and a second close could hit a descriptor
        // another thread has just been given.
        why = "the host has no memory for the request channel";
        return nullptr;
    }
    return c;
}

// Whatever sequence the file holds at this point counts as seen, so only a later change is a
// request. As seen_ is read through file_, file_ must be declared before it in the class.
request_channel::request_channel(uint8_t* base, int wake, int waits)
    : file_(base), wake_(wake), waits_(waits), seen_(file_.posted())
{
}

request_channel::~request_channel()
{
    ::munmap(file_.base(), wire::channel_bytes);
    ::close(waits_);
    ::close(wake_);
}

bool request_channel::posted() const
{
    // Compared for difference and not for order, so a 32-bit sequence that wraps from 4294967295
    // to 0 still shows as posted.
    return file_.posted() != seen_;
}

bool request_channel::spin_until_posted(std::chrono::nanoseconds bound) const
{
    return cxp::devif::spin_until([this] { return posted(); }, bound);
}

bool request_channel::prepare_sleep()
{
    return file_.host_may_sleep(seen_);
}

// Returns 0 after a wake or an interrupting signal, 1 when the stream is ready and -1 on failure.
// A 0 does not promise a request. When both descriptors are ready the result is 1 although the
// wake's edge is used up, so a request posted by then shows only through posted() or take().
int request_channel::sleep()
{
    epoll_event ready[2];
    const int n = ::epoll_wait(waits_, ready, 2, -1);
    if (n < 0)
        return errno == EINTR ? 0 : -1;
    for (int i = 0; i < n; ++i)
        if (ready[i].data.fd != wake_)
            return 1;
    return 0;
}

void request_channel::woke()
{
    file_.host_woke();
}

request_channel::taken request_channel::take(request& r, const char*& why)
{
    const uint32_t sequence = file_.posted();
    if (sequence == seen_)
        return taken::none;
    // Moved on before the lengths are checked, so a malformed request is not taken twice and
    // answer() can still reply to it.
    seen_ = sequence;
    // Each field is read once, into the host's memory; only the copies are looked at from here on.
    const wire::channel_request slot = file_.take_slot();
    r.kind = slot.kind;
    r.code = slot.code;
    // The output is held against what the input leaves, as a sum of two client-chosen lengths
    // could wrap. Were the area 4096 bytes, an input of 4000 would leave 96, and an output of 97
    // would be malformed.
    if (slot.input_length > wire::channel_data_bytes ||
        slot.output_length > wire::channel_data_bytes - slot.input_length) {
        r.input.clear();
        r.output.clear();
        why = "a shared request larger than the channel holds";
        return taken::malformed;
    }
    const uint8_t* data = file_.request_data();
    // The output bytes follow the input directly: lengths 16 and 8 take bytes 0 to 15 and 16 to
    // 23.
    r.input.assign(data, data + slot.input_length);
    r.output.assign(data + slot.input_length, data + slot.input_length + slot.output_length);
    // The copies are the request: nothing may read the file again in their place.
    std::atomic_signal_fence(std::memory_order_seq_cst);
    return taken::request;
}

// Replies under the sequence last taken, so it must run before the next take() moves seen_ on.
void request_channel::answer(uint32_t status, uint64_t information, std::span<const uint8_t> output)
{
    file_.answer(seen_, status, information, output);
}

} // namespace kdf_host
