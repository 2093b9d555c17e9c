// Test support: a driver host program on a private runtime folder of its own (or its test program's, see
// program_folder.h), so that tests run in parallel.
#pragma once

#include <cxp_testing/child.h>
#include <cxp_testing/temp_folder.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <cxp_devif/devif.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

extern char** environ;

namespace host_testing {

// Children and temporary folders of the tests: one way each, for every test (cxp_testing).
using cxp::test::child_reaper;
using cxp::test::fork_child;
using cxp::test::stop_child;
using cxp::test::temp_folder;
using cxp::test::wait_child;

// A board profile with the given device id and frame rate.
inline std::string profile_json(unsigned device_id = 0x80, double frame_rate = 200, unsigned links = 4)
{
    char text[512];
    std::snprintf(text, sizeof text,
                  R"({"device_id": "0x%X", "vendor_id": "0x1DED", "links": %u, "topology": 4, "port_version": 1,
"firmware": {"config_state": "0x1ACF9527", "fpga_version": "0x00010005", "stage2_id": 1}, "frame_rate": %g})",
                  device_id, links, frame_rate);
    return text;
}

// A four-link board with one Mono8 camera of the given sensor size (a frame is width x height bytes) acquiring at
// the given rate, as far as its four CXP-3 links carry it (the board's own frame periods run at that rate too).
inline std::string single_camera_profile_json(unsigned width, unsigned height, double frame_rate)
{
    char text[1024];
    std::snprintf(text, sizeof text,
                  R"({"device_id": "0x83", "vendor_id": "0x1DED", "links": 4, "topology": 4, "port_version": 2,
"firmware": {"config_state": "0x1ACF9527", "fpga_version": "0x00020001", "stage2_id": 2}, "frame_rate": %g,
"cameras": [{"links": [0, 1, 2, 3], "max_speed": "0x58", "sensor_width": %u, "sensor_height": %u,
"frame_rate": %g, "pixel_formats": ["Mono8"]}]})",
                  frame_rate, width, height, frame_rate);
    return text;
}

struct run_result {
    int exit_code = -1;   // -1: ended by a signal or not started; -2: outlived its bound (killed then)
    std::string output;   // standard output and standard error
};

// Limits a program runs under (0: the test's own), set by prlimit, which runs the program in its place.
struct program_limits {
    uint64_t address_space_bytes = 0;
    uint64_t descriptors = 0;
};

// Variables a program the test starts is given in its own environment (name, value).
using environment_entries = std::vector<std::pair<std::string, std::string>>;

// This process's environment with some variables set to values of their own, for a program it starts (the test
// process's own environment stays as it is). With a folder, CORVANE_CXP_DEVDIR names it: the runtime folder.
class child_environment {
public:
    explicit child_environment(const std::filesystem::path& devdir, const environment_entries& more = {})
        : child_environment(with_devdir(devdir, more))
    {
    }
    child_environment(std::string_view name, const std::string& value)
        : child_environment(environment_entries{{std::string(name), value}})
    {
    }
    explicit child_environment(const environment_entries& entries)
    {
        for (char** e = environ; *e; ++e) {
            const std::string_view entry(*e);
            const auto named = [&](const auto& set) {
                return entry.size() > set.first.size() && entry.starts_with(set.first) && entry[set.first.size()] == '=';
            };
            if (std::none_of(entries.begin(), entries.end(), named))
                text_.emplace_back(entry);
        }
        for (const auto& [name, value] : entries)
            text_.push_back(name + "=" + value);
        for (auto& s : text_)
            pointers_.push_back(s.data());
        pointers_.push_back(nullptr);
    }
    child_environment(const child_environment&) = delete;
    child_environment& operator=(const child_environment&) = delete;
    char* const* data() { return pointers_.data(); }

private:
    static environment_entries with_devdir(const std::filesystem::path& devdir, environment_entries more)
    {
        more.insert(more.begin(), {"CORVANE_CXP_DEVDIR", devdir.string()});
        return more;
    }
    std::vector<std::string> text_;
    std::vector<char*> pointers_;
};

// Starts a program with CORVANE_CXP_DEVDIR set to devdir (and the further variables given), its standard output
// and error into log; with address_space_bytes, under that limit of its address space.
inline pid_t spawn(const std::filesystem::path& program, const std::vector<std::string>& args,
                   const std::filesystem::path& devdir, const std::filesystem::path& log,
                   uint64_t address_space_bytes = 0, uint64_t descriptors = 0,
                   const environment_entries& environment = {})
{
    child_environment env(devdir, environment);
    std::vector<std::string> argv_text{program.string()};
    if (address_space_bytes || descriptors) {
        argv_text = {"/usr/bin/prlimit"};
        if (address_space_bytes)
            argv_text.push_back("--as=" + std::to_string(address_space_bytes));
        if (descriptors)
            argv_text.push_back("--nofile=" + std::to_string(descriptors));
        argv_text.insert(argv_text.end(), {"--", program.string()});
    }
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& s : argv_text)
        argv.push_back(s.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = -1;
    if (::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), env.data()) != 0)
        pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

inline std::string read_text(const std::filesystem::path& path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Open descriptors of a process (-1 when it cannot be read).
inline int descriptor_count(pid_t pid)
{
    std::error_code ec;
    int n = 0;
    for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end;
         it.increment(ec))
        ++n;
    return ec ? -1 : n;
}

// Resident memory of a process in KiB (-1 when it cannot be read).
inline long resident_kib(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::strtol(line.c_str() + 6, nullptr, 10);
    return -1;
}

// How many times the text holds the piece (a host log's lines of one kind).
inline size_t count_of(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

// Waits (bounded) until the condition holds; its last value.
template <class Condition>
bool wait_until(Condition condition, std::chrono::milliseconds bound = std::chrono::seconds(30))
{
    const auto end = std::chrono::steady_clock::now() + bound;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end)
            return condition();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

inline std::filesystem::path host_program() { return std::filesystem::path(CXP_BIN_DIR) / "corvane_cxp_host"; }

// The profiles of the default simulated boards (sim/profiles/default), in board order.
inline std::vector<std::string> default_profile_texts()
{
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::path(CXP_SOURCE_DIR) /
                                                                  "sim/profiles/default"))
        if (entry.path().extension() == ".json")
            files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    std::vector<std::string> texts;
    for (const auto& file : files)
        texts.push_back(read_text(file));
    return texts;
}

// Runs a host to its end (for the cases where it refuses to start).
inline run_result run_host(const std::vector<std::string>& args, const std::filesystem::path& devdir)
{
    const auto log = devdir / ("run" + std::to_string(::getpid()) + "_" + std::to_string(std::rand()) + ".log");
    run_result r;
    std::filesystem::create_directories(devdir);
    ::chmod(devdir.c_str(), 0700);   // the host serves only from a folder nobody else may write
    pid_t pid = spawn(host_program(), args, devdir, log);
    if (pid > 0)
        r.exit_code = cxp::test::wait_child(pid, std::chrono::seconds(30)).code();
    r.output = read_text(log);
    std::filesystem::remove(log);
    return r;
}

// Removes what a runtime folder holds but its named mutexes' lock files (a lock file is never removed: its holder may
// still run), leaving the folder.
inline void empty_folder(const std::filesystem::path& dir)
{
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec))
        if (e.path().extension() != ".lock")
            std::filesystem::remove_all(e.path(), ec);
}

// The runtime folder that all hosts of this test program serve in (set up by program_folder.h); empty: each host
// serves in a folder of its own.
inline std::filesystem::path& program_runtime_folder()
{
    static std::filesystem::path dir;
    return dir;
}

// A running host. While it lives, the connections this process opens come from its folder (the host installs a
// folder backend for it and puts the previous one back at the end); programs the test starts are told the folder
// (spawn, child_environment).
class host_process {
public:
    // Places files before the host starts: those a profile names (camera XML) go in the profiles' folder, the
    // boards' state (flash files) in the runtime folder.
    using preparation = std::function<void(const std::filesystem::path& profile_dir,
                                           const std::filesystem::path& runtime_dir)>;

    // One board per profile text; waits (bounded) until every board socket exists. address_space_bytes: see spawn.
    // environment: variables the host is given beyond its runtime folder (CORVANE_CXP_SYSROOT, say).
    explicit host_process(const std::vector<std::string>& profiles, const preparation& prepare = {},
                          uint64_t address_space_bytes = 0)
        : host_process(profiles, prepare, program_limits{address_space_bytes, 0})
    {
    }
    host_process(const std::vector<std::string>& profiles, const preparation& prepare, program_limits limits,
                 const environment_entries& environment = {})
    {
        if (program_runtime_folder().empty()) {
            dir_ = folder_.path() / "run";
            std::filesystem::create_directory(dir_);
            ::chmod(dir_.c_str(), 0700);
        } else {
            // What an earlier host of the program left there (its sockets, its boards' state) goes, so that every
            // host starts as in a folder of its own.
            dir_ = program_runtime_folder();
            empty_folder(dir_);
        }
        cxp::devif::open_options options = cxp::devif::environment_options();
        options.folder = dir_.string();
        previous_backend_ = cxp::devif::set_backend(cxp::devif::folder_backend(options));
        if (prepare)
            prepare(folder_.path(), dir_);
        std::vector<std::string> args;
        for (size_t i = 0; i < profiles.size(); ++i)
            args.push_back(folder_.write("profile" + std::to_string(i) + ".json", profiles[i]).string());
        log_ = folder_.path() / "host.log";
        pid_ = spawn(host_program(), args, dir_, log_, limits.address_space_bytes, limits.descriptors, environment);
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (pid_ > 0 && std::chrono::steady_clock::now() < end) {
            size_t present = 0;
            for (size_t i = 0; i < profiles.size(); ++i)
                present += std::filesystem::exists(dir_ / ("board" + std::to_string(i)));
            if (present == profiles.size() && log().find("serving") != std::string::npos) {
                ready_ = true;
                break;
            }
            if (cxp::test::child_ended(pid_)) {
                pid_ = -1;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    ~host_process()
    {
        if (pid_ > 0)
            cxp::test::stop_child(pid_, SIGTERM);
        cxp::devif::set_backend(std::move(previous_backend_));
    }
    host_process(const host_process&) = delete;
    host_process& operator=(const host_process&) = delete;

    bool ready() const { return ready_; }
    pid_t pid() const { return pid_; }
    const std::filesystem::path& dir() const { return dir_; }
    std::string log() const { return read_text(log_); }
    // SIGKILL, as a crash ends a host.
    void kill_hard()
    {
        cxp::test::stop_child(pid_, SIGKILL);
        pid_ = -1;
    }
    // The caller has reaped the host itself.
    void forget() { pid_ = -1; }
    // SIGTERM and the exit code (-2 when it did not end within the bound: it is killed then).
    int terminate()
    {
        const int code = cxp::test::stop_child(pid_, SIGTERM).code();
        pid_ = -1;
        return code;
    }

private:
    cxp::test::temp_folder folder_{"cxp_host_test"};
    std::shared_ptr<cxp::devif::backend> previous_backend_;
    std::filesystem::path dir_;
    std::filesystem::path log_;
    pid_t pid_ = -1;
    bool ready_ = false;
};

} // namespace host_testing
