// corvane_cxp_host: runs the board's driver for each simulated board and publishes one device socket per board
// (board0, board1, ... in the runtime folder). Usage: corvane_cxp_host PROFILE_OR_FOLDER...
#include <kdf_host/client_log.h>
#include <kdf_host/server.h>
#include <kdf_host/log.h>
#include <kdf_host/share_ledger.h>

#include <cxp_driver/pcie_requests.h>
#include <cxp_os/named_mutex.h>
#include <cxp_os/runtime_dir.h>
#include <cxp_sim/board.h>
#include <cxp_sim/board_factory.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <poll.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

constexpr const char* program = "corvane_cxp_host";

void usage(FILE* to)
{
    std::fprintf(to,
                 "Usage: %s PROFILE_OR_FOLDER...\n"
                 "       %s --version\n"
                 "Serves one simulated board per profile file (JSON); a folder stands for its *.json files in name\n"
                 "order. The device sockets board0, board1, ... are made in CORVANE_CXP_DEVDIR (default\n"
                 "$XDG_RUNTIME_DIR/corvane_cxp, else /tmp/corvane_cxp-<uid>). SIGTERM or SIGINT stops the host.\n",
                 program, program);
}

bool collect_profiles(const std::vector<std::string>& args, std::vector<fs::path>& out)
{
    for (const std::string& a : args) {
        std::error_code ec;
        if (fs::is_directory(a, ec)) {
            std::vector<fs::path> found;
            for (const auto& e : fs::directory_iterator(a, ec))
                if (e.path().extension() == ".json" && e.is_regular_file(ec))
                    found.push_back(e.path());
            if (ec) {
                std::fprintf(stderr, "%s: cannot read the folder %s: %s\n", program, a.c_str(), ec.message().c_str());
                return false;
            }
            std::sort(found.begin(), found.end());
            if (found.empty())
                std::fprintf(stderr, "%s: no *.json profile in %s\n", program, a.c_str());
            out.insert(out.end(), found.begin(), found.end());
        } else if (fs::exists(a, ec)) {
            out.emplace_back(a);
        } else {
            std::fprintf(stderr, "%s: no such profile file or folder: %s\n", program, a.c_str());
            return false;
        }
    }
    return true;
}

// The runtime folder must be owned by the host's user and writable by nobody else (as the rules for
// XDG_RUNTIME_DIR have it): anyone else who could write there could plant links where the host makes its files.
bool private_folder(const fs::path& dir, std::string& why)
{
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) {
        why = std::string("cannot be examined: ") + std::strerror(errno);
        return false;
    }
    if (st.st_uid != ::geteuid()) {
        why = "belongs to user " + std::to_string(st.st_uid) + ", not to this user (" + std::to_string(::geteuid()) + ")";
        return false;
    }
    if (st.st_mode & (S_IWGRP | S_IWOTH)) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        why = std::string("is writable by others (mode ") + mode + ")";
        return false;
    }
    return true;
}

// Board sockets a previous host left behind (the caller holds the host lock, so they are nobody's).
void remove_stale_sockets(const fs::path& dir)
{
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) {
        const std::string name = e.path().filename().string();
        if (name.size() > 5 && name.compare(0, 5, "board") == 0 &&
            name.find_first_not_of("0123456789", 5) == std::string::npos && e.is_socket(ec))
            fs::remove(e.path(), ec);
    }
}

// The socket is made and set listening under a hidden name and then renamed into place, so a client that sees
// the board's name can connect at once (a bound socket that does not listen yet refuses connections).
int listen_on(const fs::path& path)
{
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string p = path.string();
    const std::string hidden = (path.parent_path() / ("." + path.filename().string() + ".new")).string();
    if (hidden.size() >= sizeof addr.sun_path) {
        std::fprintf(stderr, "%s: socket path too long: %s\n", program, p.c_str());
        return -1;
    }
    std::memcpy(addr.sun_path, hidden.c_str(), hidden.size() + 1);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    ::unlink(hidden.c_str());
    mode_t old = ::umask(0117);   // the socket is made with mode 0660
    int rc = ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    ::umask(old);
    if (rc != 0 || ::chmod(hidden.c_str(), 0660) != 0 || ::listen(fd, 64) != 0 ||
        ::rename(hidden.c_str(), p.c_str()) != 0) {
        std::fprintf(stderr, "%s: cannot make the device socket %s: %s\n", program, p.c_str(), std::strerror(errno));
        ::unlink(hidden.c_str());
        ::close(fd);
        return -1;
    }
    return fd;
}

} // namespace

int main(int argc, char** argv)
{
    // The stop signals are taken only through the signal descriptor: they are blocked before any thread exists
    // (loading a profile starts the cameras' threads), so that every thread inherits the mask and none of them
    // can take a signal and end the host without its clean-up.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGHUP);
    ::pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 1 && args[0] == "--version") {
        const uint32_t v = cxp_driver::PCIE_DRIVER_VERSION;
        std::printf("%s %u.%u.%u (driver version 0x%08X)\n", program, v >> 24, (v >> 16) & 0xFF, v & 0xFFFF, v);
        return 0;
    }
    if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) {
        usage(stdout);
        return 0;
    }
    if (args.empty() || args[0].starts_with("-")) {
        usage(stderr);
        return 2;
    }

    std::vector<fs::path> profiles;
    if (!collect_profiles(args, profiles))
        return 2;
    // The boards keep their state (flash files) in the runtime folder: it must be ours alone before anything is
    // opened there.
    std::error_code ec;
    const fs::path dir = cxp::os::runtime_dir(ec);
    if (dir.empty()) {
        std::fprintf(stderr, "%s: no runtime folder (%s): %s\n", program, cxp::os::runtime_dir_path().c_str(),
                     ec.message().c_str());
        return 1;
    }
    if (std::string why; !private_folder(dir, why)) {
        std::fprintf(stderr, "%s: the runtime folder %s %s; not starting\n", program, dir.c_str(), why.c_str());
        return 1;
    }
    // Every profile is read before anything starts: a bad one stops the host with its reason.
    std::vector<std::unique_ptr<cxp_sim::board>> boards;
    for (const fs::path& p : profiles) {
        try {
            boards.push_back(cxp_sim::load_board(p));
        } catch (const std::exception& e) {
            std::fprintf(stderr, "%s: %s\n", program, e.what());
            return 2;
        }
    }

    cxp::os::NamedMutex instance;
    switch (instance.acquire(program)) {
    case cxp::os::NamedMutex::Result::acquired:
        break;
    case cxp::os::NamedMutex::Result::already_held:
        std::fprintf(stderr, "%s: another driver host is already serving %s; not starting\n", program, dir.c_str());
        return 1;
    case cxp::os::NamedMutex::Result::failed:
        std::fprintf(stderr, "%s: cannot take the host lock in %s: %s\n", program, dir.c_str(),
                     instance.error().message().c_str());
        return 1;
    }
    int sfd = ::signalfd(-1, &stop_signals, SFD_CLOEXEC);
    if (sfd < 0) {
        std::fprintf(stderr, "%s: signalfd: %s\n", program, std::strerror(errno));
        return 1;
    }

    kdf_host::log("starting, pid %d, %zu board profile(s), runtime folder %s", static_cast<int>(::getpid()),
                  profiles.size(), dir.c_str());
    kdf_host::limit_driver_messages();
    remove_stale_sockets(dir);
    const kdf_host::share_limits limits = kdf_host::current_share_limits();
    kdf_host::log("shared DMA memory: at most %zu regions and %llu MiB per connection, %zu regions and %llu MiB in all",
                  limits.regions_per_connection, static_cast<unsigned long long>(limits.bytes_per_connection >> 20),
                  limits.regions_per_host, static_cast<unsigned long long>(limits.bytes_per_host >> 20));

    struct served {
        std::unique_ptr<kdf_host::board_server> server;
        fs::path socket;
        int listener = -1;
    };
    std::vector<served> live;
    for (size_t i = 0; i < boards.size(); ++i) {
        const std::string name = "board" + std::to_string(i);
        const auto identity = boards[i]->identity();
        auto server = std::make_unique<kdf_host::board_server>(name, std::move(boards[i]));
        kdf::NTSTATUS status = server->start();
        if (!kdf::nt_success(status)) {
            kdf_host::log("%s: %s: the driver did not start (status 0x%08X); board not served", name.c_str(),
                          profiles[i].c_str(), status);
            continue;
        }
        server->board().set_free_running(true);
        served s;
        s.socket = dir / name;
        s.listener = listen_on(s.socket);
        if (s.listener < 0) {
            server->stop();
            continue;
        }
        kdf_host::log("%s: %s, device id 0x%02X, %s", name.c_str(), profiles[i].c_str(), identity.device_id,
                      s.socket.c_str());
        s.server = std::move(server);
        live.push_back(std::move(s));
    }
    kdf_host::log("serving %zu board(s)", live.size());

    kdf_host::client_log accept_log("host");   // a client that connects without end while the host is out of descriptors
    std::vector<pollfd> polls;
    polls.push_back({sfd, POLLIN, 0});
    for (auto& s : live)
        polls.push_back({s.listener, POLLIN, 0});
    for (bool running = true; running;) {
        // Wakes at least once a window to log what the clients' logs folded.
        const int n = ::poll(polls.data(), polls.size(),
                             static_cast<int>(std::chrono::milliseconds(kdf_host::client_log::log_window).count()));
        kdf_host::summarise_client_logs();
        accept_log.flush_due();
        if (n < 0) {
            if (errno == EINTR)
                continue;
            kdf_host::log("poll failed: %s", std::strerror(errno));
            break;
        }
        if (polls[0].revents) {
            signalfd_siginfo info{};
            if (::read(sfd, &info, sizeof info) == sizeof info)
                kdf_host::log("signal %u received, stopping", info.ssi_signo);
            running = false;
            break;
        }
        for (size_t k = 1; k < polls.size(); ++k) {
            if (!(polls[k].revents & POLLIN))
                continue;
            int fd = ::accept4(polls[k].fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0)
                live[k - 1].server->serve(fd);
            else if (errno == EMFILE || errno == ENFILE) {
                // Out of descriptors: the pending client waits; a short pause keeps the loop from spinning.
                accept_log.line("accept failed", "%s: accept failed: %s", live[k - 1].server->name().c_str(),
                                std::strerror(errno));
                ::poll(nullptr, 0, 100);
            } else if (errno != EINTR && errno != EAGAIN && errno != ECONNABORTED) {
                kdf_host::log("%s: accept failed: %s", live[k - 1].server->name().c_str(), std::strerror(errno));
            }
        }
    }

    // No new clients first, then every connection ends (its handle's cleanup runs), then the devices go.
    for (auto& s : live) {
        ::close(s.listener);
        std::error_code rm;
        fs::remove(s.socket, rm);
    }
    for (auto it = live.rbegin(); it != live.rend(); ++it)
        it->server->stop();
    live.clear();
    ::close(sfd);
    kdf_host::log("stopped");
    return 0;
}
