// A board's driver instance and its client connections.
#include <kdf_host/server.h>
#include <kdf_host/client_log.h>
#include <kdf_host/session.h>
#include <kdf_host/client_memory.h>
#include <kdf_host/log.h>

#include <cxp_devif/wire.h>
#include <cxp_driver/driver.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <new>
#include <system_error>
#include <vector>

#include <sys/socket.h>
#include <unistd.h>

namespace kdf_host {

// ---------------------------------------------------------------------------------------------------------------
// Client processes, over every board of the host.
struct host_client {
    explicit host_client(pid_t p) : pid(p), log(std::make_shared<client_log>("pid " + std::to_string(p))) {}
    const pid_t pid;
    const std::shared_ptr<client_log> log;   // shared by its sessions, which may outlive the entry
    size_t connections = 0;                  // under the registry's mutex
    uint64_t refused = 0;                    // connections refused since it reached the bound (same)
};

namespace {
struct client_registry {
    // Lock order: this mutex, then a client log's (the last connection's end flushes it), then the host log's.
    std::mutex mutex;
    std::map<pid_t, std::shared_ptr<host_client>> clients;
};

client_registry& registry()
{
    static client_registry r;
    return r;
}

// The process's entry with one more connection counted, or nullptr when it holds as many as it may (the first
// refusal is logged; the others are counted and logged when its last connection ends).
std::shared_ptr<host_client> enter(pid_t pid, const std::string& board)
{
    client_registry& r = registry();
    std::lock_guard lock(r.mutex);
    auto& entry = r.clients[pid];
    if (!entry)
        entry = std::make_shared<host_client>(pid);
    if (entry->connections >= max_connections_per_process) {
        if (entry->refused++ == 0)
            log("%s: pid %d holds %zu connections, the most a process may hold; its further connections are refused",
                board.c_str(), static_cast<int>(pid), entry->connections);
        return nullptr;
    }
    ++entry->connections;
    return entry;
}

void leave(const std::shared_ptr<host_client>& c)
{
    client_registry& r = registry();
    std::lock_guard lock(r.mutex);
    if (--c->connections > 0)
        return;
    c->log->flush();   // what the process's requests had folded
    if (c->refused > 1)
        log("pid %d: %llu connections were refused in all", static_cast<int>(c->pid),
            static_cast<unsigned long long>(c->refused));
    if (auto it = r.clients.find(c->pid); it != r.clients.end() && it->second == c)
        r.clients.erase(it);
}

// Answers the connection's first request with the refusal, without waiting (the client reads it when its request
// finds the connection closed), and closes it.
void refuse_connection(int fd)
{
    const cxp::devif::wire::answer_header a{cxp::devif::wire::answer_magic,
                                            cxp::devif::wire::status_too_many_opened_files, 0, 0, 0};
    (void)!::send(fd, &a, sizeof a, MSG_DONTWAIT | MSG_NOSIGNAL);
    ::close(fd);
}
} // namespace

void summarise_client_logs()
{
    std::vector<std::shared_ptr<client_log>> logs;
    {
        client_registry& r = registry();
        std::lock_guard lock(r.mutex);
        for (const auto& [pid, c] : r.clients)
            logs.push_back(c->log);
    }
    for (const auto& l : logs)
        l->flush_due();
}

void limit_driver_messages()
{
    kdf::set_debug_sink([](int level, std::string_view text) {
        if (level > kdf::DEBUG_WARNING)
            return;
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
            text.remove_suffix(1);
        const int length = static_cast<int>(std::min<size_t>(text.size(), 1000));
        std::shared_ptr<client_log> to;
        pid_t pid = 0;
        if (const kdf::client_process* p = kdf::dispatching_process(); p && p->turns() != 0) {
            pid = static_cast<pid_t>(p->turns());
            client_registry& r = registry();
            std::lock_guard lock(r.mutex);
            if (auto it = r.clients.find(pid); it != r.clients.end())
                to = it->second->log;
        }
        if (to)
            to->line("driver message", "pid %d: %.*s", static_cast<int>(pid), length, text.data());
        else
            log("%.*s", length, text.data());
    });
}

// ---------------------------------------------------------------------------------------------------------------
board_server::board_server(std::string name, std::unique_ptr<cxp_sim::board> board, kdf::host_options options)
    : name_(std::move(name)), board_(std::move(board)),
      host_(std::make_unique<kdf::device_host>(*board_, cxp_driver::DriverEntry, options))
{
}

board_server::~board_server() { stop(); }

kdf::NTSTATUS board_server::start() { return host_->start(); }

void board_server::serve(int fd)
{
    ucred peer{};
    socklen_t len = sizeof peer;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0 || peer.pid <= 0) {
        log("%s: connection without peer credentials refused", name_.c_str());
        ::close(fd);
        return;
    }
    std::shared_ptr<host_client> owner = enter(peer.pid, name_);
    if (!owner)
        return refuse_connection(fd);
    std::lock_guard lock(mutex_);
    reap_finished_locked();
    if (stopping_) {
        leave(owner);
        ::close(fd);
        return;
    }
    // The system may have no thread (or no memory) for one more connection: that one is closed and the others go on.
    const char* failed = nullptr;
    try {
        connections_.push_back(std::make_unique<connection>());
        connection& ref = *connections_.back();
        ref.fd = fd;
        ref.owner = owner;
        ref.thread = std::thread([this, &ref] { run(ref); });
    } catch (const std::system_error&) {
        failed = "no thread for it";
    } catch (const std::bad_alloc&) {
        failed = "no memory for it";
    }
    if (!failed)
        return;
    if (!connections_.empty() && connections_.back()->fd == fd && !connections_.back()->thread.joinable())
        connections_.pop_back();
    leave(owner);
    ++refused_connections_;
    const auto now = std::chrono::steady_clock::now();
    if (refused_connections_ == 1 || now - refusal_logged_ >= std::chrono::seconds(10)) {
        log("%s: connection refused: %s (%llu refused so far)", name_.c_str(), failed,
            static_cast<unsigned long long>(refused_connections_));
        refusal_logged_ = now;
    }
    ::close(fd);   // after the line, so that a client that sees the end finds it logged
}

void board_server::reap_finished_locked()
{
    for (auto it = connections_.begin(); it != connections_.end();) {
        if ((*it)->finished) {
            (*it)->thread.join();
            it = connections_.erase(it);
        } else {
            ++it;
        }
    }
}

size_t board_server::connections()
{
    std::lock_guard lock(mutex_);
    reap_finished_locked();
    return connections_.size();
}

void board_server::stop()
{
    std::list<std::unique_ptr<connection>> ending;
    {
        std::lock_guard lock(mutex_);
        if (stopping_)
            return;
        stopping_ = true;
        for (auto& c : connections_)
            if (c->fd >= 0)
                ::shutdown(c->fd, SHUT_RDWR);   // the connection's thread sees the end of its stream
        ending.swap(connections_);
    }
    for (auto& c : ending)
        c->thread.join();
    host_->remove();
}

void board_server::run(connection& c)
{
    // What the system cannot give this connection (memory, a thread of the driver's) ends it alone.
    try {
        serve_connection(c.fd, c.owner);
    } catch (const std::exception& e) {
        log("%s: connection closed: %s", name_.c_str(), e.what());
    }
    leave(c.owner);
    finish(c);
}

void board_server::serve_connection(int fd, const std::shared_ptr<host_client>& owner)
{
    const pid_t pid = owner->pid;
    const std::string who = name_ + ": pid " + std::to_string(pid);
    auto memory = std::make_shared<client_memory>(who, pid);
    constexpr int so_peerpidfd = 77;   // SO_PEERPIDFD: the peer's process descriptor, bound to that process
    int pidfd = -1;
    socklen_t pidfd_len = sizeof pidfd;
    if (::getsockopt(fd, SOL_SOCKET, so_peerpidfd, &pidfd, &pidfd_len) == 0 && pidfd >= 0)
        memory->set_process(pidfd, pid);   // the same peer, named at connection
    // The process's handles take one turn together in the board's queue.
    auto process = std::make_shared<kdf::client_process>(memory, static_cast<uint64_t>(pid));
    std::shared_ptr<kdf::open_handle> handle = host_->open(process);
    if (!handle) {
        log("%s: open refused, the device is not running", who.c_str());
        return;
    }
    struct close_at_end {
        kdf::open_handle& handle;
        ~close_at_end() { handle.close(); }   // the driver's file-close cleanup, however the connection ends
    } closing{*handle};
    session s(handle, who, fd, memory, owner->log);
    std::vector<uint8_t> buffer(64 * 1024);
    std::vector<uint8_t> answers;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * max_fds_per_receive)];
    bool recent = false;   // a shared request was served last: the next one may follow closely
    for (;;) {
        // Shared requests first; the connection sleeps on its stream and wake eventfd when nothing is posted.
        if (request_channel* channel = s.channel()) {
            if (channel->posted() || (recent && channel->spin_until_posted(channel_spin))) {
                if (!s.serve_channel())
                    break;
                recent = true;
                continue;
            }
            recent = false;
            if (!channel->prepare_sleep())
                continue;
            const int woken = channel->sleep();
            channel->woke();
            if (woken < 0)
                break;
            if (woken == 0)
                continue;
        }
        iovec iov{buffer.data(), buffer.size()};
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        ssize_t n = ::recvmsg(fd, &msg, MSG_CMSG_CLOEXEC);
        if (n < 0 && errno == EINTR)
            continue;
        // Descriptors that came with these bytes and that the host could not take (it has none left, or more came
        // than a receive takes): the request they came with is refused, never run without them.
        const bool descriptors_lost = n > 0 && (msg.msg_flags & MSG_CTRUNC) != 0;
        std::vector<int> fds;
        for (cmsghdr* cm = CMSG_FIRSTHDR(&msg); n >= 0 && cm; cm = CMSG_NXTHDR(&msg, cm)) {
            if (cm->cmsg_level != SOL_SOCKET || cm->cmsg_type != SCM_RIGHTS)
                continue;
            size_t count = (cm->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            for (size_t k = 0; k < count; ++k) {
                int passed;
                std::memcpy(&passed, CMSG_DATA(cm) + k * sizeof(int), sizeof passed);
                fds.push_back(passed);
            }
        }
        if (n <= 0) {
            for (int passed : fds)
                ::close(passed);
            break;
        }
        answers.clear();
        bool go_on = s.feed({buffer.data(), static_cast<size_t>(n)}, fds, answers, descriptors_lost);
        size_t sent = 0;
        while (sent < answers.size()) {
            ssize_t m = ::send(fd, answers.data() + sent, answers.size() - sent, MSG_NOSIGNAL);
            if (m < 0 && errno == EINTR)
                continue;
            if (m <= 0) {
                go_on = false;
                break;
            }
            sent += static_cast<size_t>(m);
        }
        if (!go_on)
            break;
    }
}

void board_server::finish(connection& c)
{
    // Closed under the lock, so that stop() never shuts down a descriptor number that was reused meanwhile.
    std::lock_guard lock(mutex_);
    ::close(c.fd);
    c.fd = -1;
    c.finished = true;
}

} // namespace kdf_host
