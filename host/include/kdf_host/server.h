// One board served by the driver host: the simulated board, its driver instance and the client connections.
// Each connection runs on its own thread with one open handle of the driver; the connection ending (the client
// closed it or died) closes that handle, which runs the driver's file-close cleanup.
//
// Client processes: the connections of one process (its pid, from the connection's peer credentials) are counted over
// every board of the host; a process holds at most max_connections_per_process of them (each costs the host a thread
// and several descriptors). A connection past that is answered with status_too_many_opened_files and closed, and the
// process's first refusal is logged. The handles of one process take one turn together in the board's queue, and the
// host log lines its requests cause are limited per process (client_log).
#pragma once

#include <cxp_sim/board.h>
#include <kdf/host.h>

#include <atomic>
#include <chrono>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace kdf_host {

struct host_client;   // a client process's connections over every board

class board_server {
public:
    board_server(std::string name, std::unique_ptr<cxp_sim::board> board, kdf::host_options options = {});
    ~board_server();   // stop()
    board_server(const board_server&) = delete;
    board_server& operator=(const board_server&) = delete;

    // Starts the driver for the board; the first failing step's status.
    kdf::NTSTATUS start();
    const std::string& name() const { return name_; }
    cxp_sim::board& board() { return *board_; }
    kdf::device_host& host() { return *host_; }

    // Serves a connected stream socket on a thread of its own; takes the descriptor. When the system has no thread
    // or memory for it, that connection is closed and logged, and the others go on.
    void serve(int fd);
    // Ends every connection (their handles close) and removes the device. Idempotent.
    void stop();
    size_t connections();

private:
    struct connection {
        int fd = -1;   // closed by its thread when it ends (under mutex_)
        std::shared_ptr<host_client> owner;   // counts this connection while it lives
        std::thread thread;
        std::atomic<bool> finished{false};
    };
    void run(connection& c);
    void serve_connection(int fd, const std::shared_ptr<host_client>& owner);
    void finish(connection& c);
    void reap_finished_locked();

    const std::string name_;
    std::unique_ptr<cxp_sim::board> board_;
    std::unique_ptr<kdf::device_host> host_;
    std::mutex mutex_;   // guards connections_, stopping_ and each connection's fd
    std::list<std::unique_ptr<connection>> connections_;
    bool stopping_ = false;
    uint64_t refused_connections_ = 0;                     // no thread or memory for them (under mutex_)
    std::chrono::steady_clock::time_point refusal_logged_{};
};

// Largest number of descriptors a single receive takes; more are closed by the system (MSG_CTRUNC).
inline constexpr int max_fds_per_receive = 8;
// Most connections one client process holds with the host, over all boards (a consumer needs a handful per board).
inline constexpr size_t max_connections_per_process = 128;
// Logs what the client processes' logs folded in windows that have passed (see client_log::flush_due).
void summarise_client_logs();
// Sends the driver's errors and warnings to the host log: those printed while a client's request is dispatched go
// through that client's log (limited per client, see client_log), the others as they come.
void limit_driver_messages();

} // namespace kdf_host
