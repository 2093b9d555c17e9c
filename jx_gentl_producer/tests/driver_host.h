// The driver host program as the producer's consumer tests start it: on board profiles, in the runtime folder that
// CORVANE_CXP_DEVDIR names, its output in a log file.
#pragma once

#include <cxp_testing/child.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace gentl_consumer {

// A text file's content ("" when it cannot be read).
inline std::string read_log(const std::filesystem::path& path) {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Starts the host on the profiles with standard output and error in `log`. True once it says it is serving (it
// logs that after every board socket listens; a socket file appears at bind, a moment before); false when it
// could not start, ended first, or did not serve within 30 s. *pid is the running host, 0 when there is none.
inline bool start_driver_host(const std::vector<std::string>& profiles, const std::filesystem::path& log, pid_t* pid) {
    *pid = 0;
    std::vector<std::string> args = {std::string(CXP_BIN_DIR) + "/corvane_cxp_host"};
    args.insert(args.end(), profiles.begin(), profiles.end());
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    const int spawned = posix_spawn(pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        *pid = 0;
        return false;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
        if (read_log(log).find("serving ") != std::string::npos) return true;
        if (cxp::test::child_ended(*pid)) {
            *pid = 0;
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// Ends a host that start_driver_host started (SIGTERM, then waits for it, bounded); *pid becomes 0.
inline void stop_driver_host(pid_t* pid) {
    if (*pid <= 0) return;
    cxp::test::stop_child(*pid, SIGTERM);
    *pid = 0;
}

}  // namespace gentl_consumer
