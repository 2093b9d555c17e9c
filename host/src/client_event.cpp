// Client events as the driver host signals them.
#include <kdf_host/client_event.h>
#include <kdf_host/client_memory.h>
#include <kdf_host/log.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <pthread.h>
#include <sys/uio.h>
#include <unistd.h>

namespace kdf_host {

// The host's descriptor and the client's share one open file, and with it the blocking flag, which the
// client may clear again at any moment: the flag the host sets says nothing at the time of an access. An eventfd read
// waits only while the counter is empty and a write only while it is full (2^64 - 2, which signals never reach: only
// a client that fills it itself), each only while the file blocks. A read asks not to wait (RWF_NOWAIT, whatever the
// file's flag). A write cannot ask so (the system refuses the flag for eventfd writes, and an eventfd cannot be opened
// anew): it runs under a timer of the writing thread that sends that thread a signal every 10 ms while armed, whose
// handler does nothing and lets the call end with EINTR, so that a write that waits ends within 10 ms. A client's
// events are signalled on its connection's work queue (whose thread also writes its memory), so that a write that
// waits holds up that client alone, and only once per event. Arming and disarming cost two system calls per signal (about 3 us on
// a virtual machine; a period of 1 ms costs twice that, as its timer is often the processor's next one).
namespace {

constexpr long interrupt_period_ns = 10'000'000;

int interrupt_signal()
{
    static const int number = [] {
        const int n = SIGRTMIN + 4;
        struct sigaction action {};
        action.sa_handler = [](int) {};
        sigemptyset(&action.sa_mask);
        ::sigaction(n, &action, nullptr);   // no SA_RESTART: the interrupted call ends with EINTR
        return n;
    }();
    return number;
}

// The calling thread's interrupt timer, made when the thread first reaches a client's event.
class call_interrupter {
public:
    call_interrupter()
    {
        const int signal = interrupt_signal();
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, signal);
        ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
        sigevent e{};
        e.sigev_notify = SIGEV_THREAD_ID;
        e.sigev_signo = signal;
        e._sigev_un._tid = ::gettid();
        made_ = ::timer_create(CLOCK_MONOTONIC, &e, &timer_) == 0;
    }
    ~call_interrupter()
    {
        if (made_)
            ::timer_delete(timer_);
    }
    call_interrupter(const call_interrupter&) = delete;
    call_interrupter& operator=(const call_interrupter&) = delete;
    bool arm() { return set(interrupt_period_ns); }
    // Once this returns, a signal the timer sent has been handled (it is taken on the way out of the call).
    void disarm() { set(0); }

private:
    bool set(long ns)
    {
        const itimerspec t{{0, ns}, {0, ns}};
        return made_ && ::timer_settime(timer_, 0, &t, nullptr) == 0;
    }
    timer_t timer_{};
    bool made_ = false;
};

std::atomic<bool> g_no_interrupter_logged{false};

// Runs the call (a read or write of the descriptor) so that it never waits long: under the thread's interrupt timer,
// or, where the system gives the thread no timer, with the file switched back to non-blocking just before it (which a
// client that clears the flag in that moment still defeats). The call's result; errno as the call left it.
template <class Call>
ssize_t without_waiting(int fd, Call call)
{
    thread_local call_interrupter interrupter;
    if (!interrupter.arm()) {
        if (!g_no_interrupter_logged.exchange(true))
            log("no interrupt timer for a thread that signals client events (%s)", std::strerror(errno));
        if (const int flags = ::fcntl(fd, F_GETFL); flags >= 0 && !(flags & O_NONBLOCK))
            ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
        return call();
    }
    const ssize_t n = call();
    const int error = errno;
    interrupter.disarm();
    errno = error;
    return n;
}

} // namespace

eventfd_event::eventfd_event(int fd, std::string owner, std::shared_ptr<client_memory> client)
    : fd_(fd), owner_(std::move(owner)), client_(std::move(client))
{
    int fl = ::fcntl(fd_, F_GETFL);
    if (fl >= 0)
        ::fcntl(fd_, F_SETFL, fl | O_NONBLOCK);
}

eventfd_event::~eventfd_event() { ::close(fd_); }

// A reset never waits (see reset_now) and is done at once, so that the event is reset when the request that asked
// for it is answered; this event's signals handed over before it and not yet done are void (the reset would have
// undone them). A signal of an earlier event on the same file (a stop's, when the client passes one descriptor to
// start after start) may still come after it while the connection's queue is behind: one early wake of the client.
void eventfd_event::signal()
{
    if (dropped_.load(std::memory_order_relaxed))
        return;
    if (!client_)
        return signal_now();
    auto signal = [self = shared_from_this(), generation = generation_.load()] {
        if (generation == self->generation_.load())
            self->signal_now();
    };
    if (!client_->work()->post(std::move(signal)) && client_->first_time(client_memory::note::lost_signals))
        log("%s: the client's work queue is full: signals of its events are lost", owner_.c_str());
}

void eventfd_event::reset()
{
    ++generation_;
    reset_now();
}

void eventfd_event::signal_now()
{
    if (dropped_.load(std::memory_order_relaxed))
        return;
    const uint64_t one = 1;
    const ssize_t n = without_waiting(fd_, [&] { return ::write(fd_, &one, sizeof one); });
    // EAGAIN: the counter is full, the event is set already. EINTR: the write waited, so the counter is full and the
    // client made its file block: the signal is lost, and so are the event's later ones.
    if (n < 0 && errno == EINTR && !dropped_.exchange(true) &&
        (!client_ || client_->first_time(client_memory::note::dropped_signals)))
        log("%s: an event's counter is full and its descriptor blocks: its signals are dropped", owner_.c_str());
}

void eventfd_event::reset_now()
{
    uint64_t value = 0;
    iovec into{&value, sizeof value};
    const ssize_t n = ::preadv2(fd_, &into, 1, -1, RWF_NOWAIT);
    // EAGAIN: nothing to reset. A system that cannot read an eventfd so reads it under the interrupt timer (EINTR: the
    // read waited, the counter was empty).
    if (n < 0 && (errno == EOPNOTSUPP || errno == EINVAL))
        (void)without_waiting(fd_, [&] { return ::read(fd_, &value, sizeof value); });
}

bool is_eventfd(int fd)
{
    char link[64] = {};
    std::string path = "/proc/self/fd/" + std::to_string(fd);
    ssize_t n = ::readlink(path.c_str(), link, sizeof link - 1);
    return n > 0 && std::strcmp(link, "anon_inode:[eventfd]") == 0;
}

} // namespace kdf_host
