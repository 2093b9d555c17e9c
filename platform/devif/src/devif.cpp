// Device-interface client: handle table, Win32 errors, the runtime folder's sockets.
#include <cxp_devif/devif.h>
#include <cxp_devif/shared_requests.h>
#include <cxp_devif/spin.h>
#include <cxp_devif/wire.h>

#include <cxp_os/runtime_dir.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>

#include <atomic>
#include <cstdlib>

#include <fcntl.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

namespace cxp::devif {

namespace {
thread_local uint32_t t_last_error = error_success;
} // namespace

uint32_t last_error() { return t_last_error; }
void set_last_error(uint32_t error) { t_last_error = error; }

uint32_t win32_error_from_status(uint32_t status)
{
    switch (status) {
    case 0x00000000: return error_success;
    case 0x00000102: return error_timeout;                  // STATUS_TIMEOUT
    case 0x80000011: return error_busy;                     // STATUS_DEVICE_BUSY
    case 0xC0000001: return error_gen_failure;              // STATUS_UNSUCCESSFUL
    case 0xC0000005: return error_noaccess;                 // STATUS_ACCESS_VIOLATION
    case 0xC0000008: return error_invalid_handle;           // STATUS_INVALID_HANDLE
    case 0xC000000D: return error_invalid_parameter;        // STATUS_INVALID_PARAMETER
    case 0xC000000E: return error_file_not_found;           // STATUS_NO_SUCH_DEVICE
    case 0xC000000F: return error_file_not_found;           // STATUS_NO_SUCH_FILE
    case 0xC0000010: return error_invalid_function;         // STATUS_INVALID_DEVICE_REQUEST
    case 0xC0000017: return error_not_enough_memory;        // STATUS_NO_MEMORY
    case 0xC0000022: return error_access_denied;            // STATUS_ACCESS_DENIED
    case 0xC0000024: return error_invalid_handle;           // STATUS_OBJECT_TYPE_MISMATCH
    case 0xC000009A: return error_no_system_resources;      // STATUS_INSUFFICIENT_RESOURCES
    case 0xC000011F: return error_too_many_open_files;      // STATUS_TOO_MANY_OPENED_FILES
    case 0xC0000120: return error_operation_aborted;        // STATUS_CANCELLED
    case 0xC000014B: return error_broken_pipe;              // STATUS_PIPE_BROKEN
    case 0xC0000184: return error_bad_command;              // STATUS_INVALID_DEVICE_STATE
    case 0xC0000225: return error_not_found;                // STATUS_NOT_FOUND
    default: return error_mr_mid_not_found;
    }
}

namespace {

// This process's id, renewed in a forked child before fork returns there: a request asks it, and getpid is a system
// call. (A child made without fork's handlers, by a bare clone, would keep its parent's; nothing here makes one.)
std::atomic<pid_t> self_pid{0};
const bool self_pid_renewed_at_fork = [] {
    ::pthread_atfork(nullptr, nullptr, [] { self_pid.store(::getpid(), std::memory_order_relaxed); });
    self_pid.store(::getpid(), std::memory_order_relaxed);
    return true;
}();

pid_t this_process()
{
    const pid_t pid = self_pid.load(std::memory_order_relaxed);
    return pid != 0 ? pid : ::getpid();   // before this file's initialisation ran
}

} // namespace

connection::connection() : opener_(this_process()) {}

bool connection::inherited() const { return this_process() != opener_; }

const open_options& environment_options()
{
    static const open_options options = [] {
        open_options o;
        const char* v = std::getenv("CORVANE_CXP_SHARED_REQUESTS");
        o.shared_requests = !(v && std::strcmp(v, "0") == 0);
        return o;
    }();
    return options;
}

namespace {

// ---------------------------------------------------------------------------------------------------------------
// The socket transport.
// Sends the iovecs; the descriptors travel with the first byte.
bool send_all(int fd, iovec* iov, int count, std::span<const int> fds)
{
    bool first = true;
    while (count > 0) {
        msghdr msg{};
        msg.msg_iov = iov;
        msg.msg_iovlen = static_cast<size_t>(count);
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * wire::max_frame_descriptors)];
        if (first && !fds.empty() && fds.size() <= wire::max_frame_descriptors) {
            std::memset(control, 0, sizeof control);
            msg.msg_control = control;
            msg.msg_controllen = CMSG_SPACE(sizeof(int) * fds.size());
            cmsghdr* c = CMSG_FIRSTHDR(&msg);
            c->cmsg_level = SOL_SOCKET;
            c->cmsg_type = SCM_RIGHTS;
            c->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
            std::memcpy(CMSG_DATA(c), fds.data(), sizeof(int) * fds.size());
        }
        ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        first = false;
        auto left = static_cast<size_t>(n);
        while (count > 0 && left >= iov->iov_len) {
            left -= iov->iov_len;
            ++iov;
            --count;
        }
        if (count > 0) {
            iov->iov_base = static_cast<char*>(iov->iov_base) + left;
            iov->iov_len -= left;
        }
    }
    return true;
}

class socket_transport final : public connection {
public:
    explicit socket_transport(int fd) : fd_(fd) {}
    // In a forked child this closes the child's copies of the descriptors only: the host keeps the parent's
    // connection, and the child has no mapping of the channel (MADV_DONTFORK), so its own memory may lie there now.
    ~socket_transport() override
    {
        if (inherited())
            close_inherited_copy();
        if (fd_ >= 0)
            ::close(fd_);
    }
    void close_inherited_copy() override
    {
        if (channel_)
            channel_->drop_inherited_copy();
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;   // a child's copy sends nothing on it (exchange answers first)
    }

    result control(uint32_t code, std::span<const uint8_t> input, std::span<uint8_t> output, int event_fd,
                   uint64_t event_handle) override
    {
        return exchange(wire::kind_control, code, input, output, event_fd, event_handle);
    }
    result write(std::span<const uint8_t> data) override { return exchange(wire::kind_write, 0, data, {}, -1, 0); }
    result share(int memfd, uint64_t address, uint64_t length) override
    {
        const wire::share_record r{address, length};
        const int fds[1] = {memfd};
        return exchange(wire::kind_share, 0, {reinterpret_cast<const uint8_t*>(&r), sizeof r}, {}, fds, 0);
    }
    result unshare(uint64_t address, uint64_t length) override
    {
        const wire::share_record r{address, length};
        return exchange(wire::kind_unshare, 0, {reinterpret_cast<const uint8_t*>(&r), sizeof r}, {}, -1, 0);
    }

    // Lets the host write this process's memory: passes our own /proc/self/mem and /proc/self/maps. They
    // stay bound to this address space: after an exec or in a forked child the host cannot reach the new one.
    result attach()
    {
        const int mem = ::open("/proc/self/mem", O_RDWR | O_CLOEXEC);
        const int maps = ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
        result r{wire::status_invalid_handle, 0};
        if (mem >= 0 && maps >= 0) {
            const int fds[2] = {mem, maps};
            r = exchange(wire::kind_attach, 0, {}, {}, fds, 0);
        }
        if (mem >= 0)
            ::close(mem);
        if (maps >= 0)
            ::close(maps);
        return r;
    }

    // Sets up shared requests (wire.h): a memory file and a wake eventfd handed to the host. Where that cannot be
    // done (no memory file, a host that refuses it), every request goes on the stream.
    void open_channel()
    {
        auto c = client_channel::create();
        if (!c)
            return;
        const int fds[2] = {c->file(), c->wake()};
        const bool taken = nt_ok(exchange(wire::kind_channel, 0, {}, {}, fds, 0).status);
        c->release_file();
        if (taken)
            channel_ = std::move(c);
    }

private:
    result exchange(uint32_t kind, uint32_t code, std::span<const uint8_t> input, std::span<uint8_t> output,
                    int event_fd, uint64_t event_handle)
    {
        const int fds[1] = {event_fd};
        return exchange(kind, code, input, output, event_fd >= 0 ? std::span<const int>(fds) : std::span<const int>(),
                        event_handle);
    }

    result exchange(uint32_t kind, uint32_t code, std::span<const uint8_t> input, std::span<uint8_t> output,
                    std::span<const int> fds, uint64_t event_handle)
    {
        // A forked child's copy of the connection is no handle of the child's: the host would run its requests on
        // the parent's handle. Answered before the lock, which a thread of the parent may have held at the fork.
        if (inherited())
            return {wire::status_invalid_handle, 0};
        if (input.size() > wire::max_input || output.size() > wire::max_output)
            return {wire::status_invalid_parameter, 0};
        // While the host is awake on the channel, the thread that holds the connection is done within
        // microseconds: another thread looks for the lock about as long as it looks for an answer before it sleeps
        // on it (and is woken). While the host sleeps, the holder waits for the host's wake-up itself, and a look
        // would only take a processor from the threads that must run.
        const bool shared = channel_ != nullptr;
        std::unique_lock lock(mutex_, std::defer_lock);
        if (!(shared && channel_->host_awake() &&
              spin_until([&] { return lock.try_lock(); }, client_channel::spin)))
            lock.lock();
        if (broken_)
            return {wire::status_pipe_broken, 0};
        if (shared && client_channel::carries(kind, input.size(), output.size(), !fds.empty())) {
            const auto a = channel_->ask(kind, code, input, output, fd_);
            if (!a) {
                broken_ = true;
                return {wire::status_pipe_broken, 0};
            }
            return {a->status, a->information};
        }
        wire::request_header h{wire::request_magic, kind, code, static_cast<uint32_t>(input.size()),
                               static_cast<uint32_t>(output.size()),
                               kind == wire::kind_control && !fds.empty() ? wire::flag_event : 0u, event_handle};
        iovec out[3] = {{&h, sizeof h},
                        {const_cast<uint8_t*>(input.data()), input.size()},
                        {output.data(), output.size()}};
        if (!send_all(fd_, out, 3, fds)) {
            // A host that refused the connection answered and closed it before the request went out: its answer says why.
            broken_ = true;
            wire::answer_header a{};
            if (receive_answer(a, output) && !nt_ok(a.status))
                return {a.status, a.information};
            return {wire::status_pipe_broken, 0};
        }
        wire::answer_header a{};
        if (!receive_answer(a, output)) {
            broken_ = true;
            return {wire::status_pipe_broken, 0};
        }
        return {a.status, a.information};
    }
    static bool nt_ok(uint32_t status) { return static_cast<int32_t>(status) >= 0; }

    // Reads an answer: header and output land with one readv when the host sent them together (it does), so a
    // request costs one receive call. The host answers a request it refused to read with no output; any other
    // length, or bytes after such an answer, break the stream.
    bool receive_answer(wire::answer_header& a, std::span<uint8_t> output)
    {
        iovec in[2] = {{&a, sizeof a}, {output.data(), output.size()}};
        iovec* next = in;
        int count = output.empty() ? 1 : 2;
        size_t got = 0;
        size_t want = sizeof a + output.size();   // until the header says otherwise
        bool header_checked = false;
        while (got < want) {
            const ssize_t n = ::readv(fd_, next, count);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return false;
            got += static_cast<size_t>(n);
            auto left = static_cast<size_t>(n);
            while (count > 0 && left >= next->iov_len) {
                left -= next->iov_len;
                ++next;
                --count;
            }
            if (count > 0) {
                next->iov_base = static_cast<char*>(next->iov_base) + left;
                next->iov_len -= left;
            }
            if (!header_checked && got >= sizeof a) {
                header_checked = true;
                if (a.magic != wire::answer_magic)
                    return false;
                if (a.output_length != output.size()) {
                    if (a.output_length != 0 || nt_ok(a.status))
                        return false;
                    want = sizeof a;
                    if (got > want)
                        return false;
                }
            }
        }
        return true;
    }

    int fd_;
    std::mutex mutex_;
    bool broken_ = false;
    // Shared requests, when the host took them (set up before the connection is handed out; used under mutex_).
    std::unique_ptr<client_channel> channel_;
};

bool parse_board_index(const std::string& name, unsigned& index)
{
    if (name.size() <= 5 || name.compare(0, 5, "board") != 0)
        return false;
    const char* first = name.data() + 5;
    const char* last = name.data() + name.size();
    auto [p, ec] = std::from_chars(first, last, index);
    return ec == std::errc() && p == last && (name.size() == 6 || name[5] != '0');
}

class folder_sockets final : public backend {
public:
    explicit folder_sockets(const open_options& options) : options_(options) {}
    bool list(std::vector<std::string>& paths, uint32_t& error) override
    {
        paths.clear();
        std::error_code ec;
        const std::filesystem::path dir =
            options_.folder.empty() ? cxp::os::runtime_dir_path() : std::filesystem::path(options_.folder);
        if (dir.empty()) {
            error = error_file_not_found;
            return false;
        }
        std::filesystem::directory_iterator it(dir, ec);
        if (ec) {
            if (ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory)
                return true;
            error = ec == std::errc::permission_denied ? error_access_denied : error_gen_failure;
            return false;
        }
        std::vector<std::pair<unsigned, std::string>> found;
        for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
            unsigned index = 0;
            if (!parse_board_index(it->path().filename().string(), index))
                continue;
            if (!it->is_socket(ec))
                continue;
            found.emplace_back(index, it->path().string());
        }
        std::sort(found.begin(), found.end());
        for (auto& f : found)
            paths.push_back(std::move(f.second));
        return true;
    }

    std::unique_ptr<connection> open(const std::string& path, uint32_t& error) override
    {
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        if (path.size() >= sizeof addr.sun_path) {
            error = error_file_not_found;
            return nullptr;
        }
        std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            error = error_no_system_resources;
            return nullptr;
        }
        int rc;
        do
            rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
        while (rc < 0 && errno == EINTR);
        if (rc < 0) {
            int e = errno;
            ::close(fd);
            error = e == EACCES || e == EPERM ? error_access_denied
                  : e == ENOENT || e == ECONNREFUSED || e == ENOTSOCK ? error_file_not_found
                                                                       : error_gen_failure;
            return nullptr;
        }
        uint32_t refusal = wire::status_pipe_broken;
        auto c = socket_connection(fd, &refusal, options_);
        if (!c)
            error = win32_error_from_status(refusal);
        return c;
    }

private:
    const open_options options_;
};

// ---------------------------------------------------------------------------------------------------------------
// Handle table.
struct table {
    std::mutex mutex;
    std::shared_ptr<backend> current;
    std::map<handle, std::shared_ptr<connection>> handles;
    handle next = 0x100;
};

table& handles()
{
    static table* const t = [] {
        auto* made = new table;
        // A fork while another thread holds the table's lock would leave it held for ever in the child, whose
        // close of its inherited handles takes it: the fork waits for the lock and both sides release it.
        ::pthread_atfork([] { handles().mutex.lock(); }, [] { handles().mutex.unlock(); },
                         [] { handles().mutex.unlock(); });
        return made;
    }();
    return *t;
}

std::shared_ptr<backend> current_backend()
{
    table& t = handles();
    std::lock_guard lock(t.mutex);
    if (!t.current)
        t.current = std::make_shared<folder_sockets>(environment_options());
    return t.current;
}

std::shared_ptr<connection> find(handle h)
{
    table& t = handles();
    std::lock_guard lock(t.mutex);
    auto it = t.handles.find(h);
    return it == t.handles.end() ? nullptr : it->second;
}

bool finish(result r, uint64_t limit, uint32_t* returned)
{
    if (returned)
        *returned = static_cast<uint32_t>(std::min<uint64_t>(r.information, limit));
    if (static_cast<int32_t>(r.status) >= 0) {
        set_last_error(error_success);
        return true;
    }
    set_last_error(win32_error_from_status(r.status));
    return false;
}

} // namespace

std::shared_ptr<backend> folder_backend(const open_options& options)
{
    return std::make_shared<folder_sockets>(options);
}

std::unique_ptr<connection> socket_connection(int fd, uint32_t* refusal, const open_options& options)
{
    auto c = std::make_unique<socket_transport>(fd);
    // A host that refuses our memory still serves the handle (requests that lock our buffers fail); a broken
    // stream, a host that refuses the connection itself or one that had no descriptors left for our memory's is no
    // handle.
    const uint32_t status = c->attach().status;
    if (status == wire::status_pipe_broken || status == wire::status_too_many_opened_files ||
        status == wire::status_insufficient_resources) {
        if (refusal)
            *refusal = status;
        return nullptr;
    }
    if (options.shared_requests)
        c->open_channel();
    return c;
}

std::shared_ptr<backend> set_backend(std::shared_ptr<backend> b)
{
    table& t = handles();
    std::lock_guard lock(t.mutex);
    auto previous = std::move(t.current);
    t.current = std::move(b);
    return previous;
}

bool list_interfaces(std::vector<std::string>& paths)
{
    uint32_t error = error_success;
    if (!current_backend()->list(paths, error)) {
        set_last_error(error);
        return false;
    }
    set_last_error(error_success);
    return true;
}

handle open_interface(const std::string& path)
{
    uint32_t error = error_file_not_found;
    auto c = current_backend()->open(path, error);
    if (!c) {
        set_last_error(error);
        return invalid_handle;
    }
    table& t = handles();
    std::lock_guard lock(t.mutex);
    handle h = t.next++;
    t.handles.emplace(h, std::move(c));
    set_last_error(error_success);
    return h;
}

bool control(handle h, uint32_t code, const void* input, uint32_t input_length, void* output, uint32_t output_length,
             uint32_t* returned, int event_fd)
{
    if (returned)
        *returned = 0;
    auto c = find(h);
    if (!c || (input_length && !input) || (output_length && !output)) {
        set_last_error(c ? error_invalid_parameter : error_invalid_handle);
        return false;
    }
    if (event_fd >= 0 && ::fcntl(event_fd, F_GETFD) < 0)
        event_fd = -1;   // not a descriptor of this process: the driver refuses the handle the record names
    result r = c->control(code, {static_cast<const uint8_t*>(input), input_length},
                          {static_cast<uint8_t*>(output), output_length}, event_fd,
                          static_cast<uint64_t>(static_cast<int64_t>(event_fd)));
    return finish(r, output_length, returned);
}

bool write(handle h, const void* data, uint32_t length, uint32_t* written)
{
    if (written)
        *written = 0;
    auto c = find(h);
    if (!c || (length && !data)) {
        set_last_error(c ? error_invalid_parameter : error_invalid_handle);
        return false;
    }
    return finish(c->write({static_cast<const uint8_t*>(data), length}), length, written);
}

bool share_memory(handle h, int memfd, const void* address, uint64_t length)
{
    auto c = find(h);
    if (!c || memfd < 0 || !address || length == 0) {
        set_last_error(c ? error_invalid_parameter : error_invalid_handle);
        return false;
    }
    return finish(c->share(memfd, reinterpret_cast<uint64_t>(address), length), 0, nullptr);
}

bool unshare_memory(handle h, const void* address, uint64_t length)
{
    auto c = find(h);
    if (!c) {
        set_last_error(error_invalid_handle);
        return false;
    }
    return finish(c->unshare(reinterpret_cast<uint64_t>(address), length), 0, nullptr);
}

bool close(handle h)
{
    std::shared_ptr<connection> c;
    {
        table& t = handles();
        std::lock_guard lock(t.mutex);
        auto it = t.handles.find(h);
        if (it == t.handles.end()) {
            set_last_error(error_invalid_handle);
            return false;
        }
        c = std::move(it->second);
        t.handles.erase(it);
    }
    if (c->inherited())
        c->close_inherited_copy();   // a request of a thread of the parent's may keep the connection here for ever
    c.reset();   // a request still running on another thread keeps the connection until it returns
    set_last_error(error_success);
    return true;
}

void close_inherited()
{
    std::vector<std::shared_ptr<connection>> copies;
    {
        table& t = handles();
        std::lock_guard lock(t.mutex);
        for (auto it = t.handles.begin(); it != t.handles.end();) {
            if (it->second->inherited()) {
                it->second->close_inherited_copy();
                copies.push_back(std::move(it->second));
                it = t.handles.erase(it);
            } else {
                ++it;
            }
        }
    }
    copies.clear();   // outside the table's lock, as close does
}

} // namespace cxp::devif
