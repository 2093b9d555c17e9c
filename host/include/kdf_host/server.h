// One board served by the driver host: the simulated board, its driver instance and the client connections.
// Each connection runs on its own thread with one open handle of the driver; the connection ending (the client
// closed it or died) closes that handle, which runs the driver's file-close cleanup.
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
        std::thread thread;
        std::atomic<bool> finished{false};
    };
    void run(connection& c);
    void serve_connection(int fd);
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

} // namespace kdf_host
