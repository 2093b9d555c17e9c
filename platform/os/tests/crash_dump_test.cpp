/*
 * Checks the name and the content of crash dumps. One test formats a fixed time; the other forks a
 * child for each fatal signal, lets it install the dump writer and crash in a folder of its own,
 * then reads the dump it left. The pages to fault on are mapped before the fork, so the parent
 * knows the address that the dump must show.
 */
#include "cxp_os/crash_dump.h"

#include "test_support.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sstream>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

namespace cxp::os {
namespace {

using test::kLongWait;

TEST(CrashDump, FileNameCarriesTheLocalTime) {
    std::tm t{};
    // tm counts years from 1900 and months from 0, so month 2 is March and shows as 03.
    t.tm_year = 2024 - 1900;
    t.tm_mon = 2;
    t.tm_mday = 5;
    t.tm_hour = 7;
    t.tm_min = 8;
    t.tm_sec = 9;
    EXPECT_EQ(crash_dump_file_name(t), "Test_(2024-03-05 07_08_09).dmp");
}

std::string hex_address(std::uintptr_t a) {
    std::ostringstream s;
    s << "0x" << std::hex;
    // The width holds for the next output only, so it is set after the prefix: 0x1000 becomes
    // 0x0000000000001000.
    s.width(16);
    s.fill('0');
    s << a;
    return s.str();
}

// Prepared in the parent so that the child only has to touch it.
struct Trap {
    const char* name;
    int signal;
    void* fault_address;  // null when the signal has none worth checking
    void (*fire)(void* address);
};

// PROT_NONE makes a write raise SIGSEGV at a known address. Failure shows as MAP_FAILED, not null.
void* protected_page() {
    return ::mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
}

// A shared mapping of two pages over a one-page file: the second page has no file behind it.
void* page_beyond_end_of_file(const std::filesystem::path& file) {
    int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || ::ftruncate(fd, 4096) != 0) {
        return nullptr;
    }
    void* p = ::mmap(nullptr, 8192, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ::close(fd);
    // The mapping outlives the closed descriptor. A write to the second page raises SIGBUS.
    return p == MAP_FAILED ? nullptr : static_cast<char*>(p) + 4096;
}

// volatile keeps the compiler from dropping a store that nothing reads.
void write_to(void* address) { *static_cast<volatile int*>(address) = 1; }

TEST(CrashDump, ChildThatDiesOfAFatalSignalLeavesADump) {
    cxp::test::temp_folder dir;
    void* segv_page = protected_page();
    ASSERT_NE(segv_page, MAP_FAILED);
    void* bus_page = page_beyond_end_of_file(dir.path() / "short.bin");
    ASSERT_NE(bus_page, nullptr);

    const Trap traps[] = {
        {"SIGSEGV", SIGSEGV, segv_page, write_to},
        {"SIGBUS", SIGBUS, bus_page, write_to},
        {"SIGILL", SIGILL, nullptr, [](void*) { __builtin_trap(); }},
        {"SIGABRT", SIGABRT, nullptr, [](void*) { std::abort(); }},
        {"SIGFPE", SIGFPE, nullptr, [](void*) { ::raise(SIGFPE); }},
    };

    for (const Trap& trap : traps) {
        SCOPED_TRACE(trap.name);
        // A folder for each signal, so that the file count below sees the output of one child.
        auto work = dir.path() / trap.name;
        std::filesystem::create_directory(work);

        std::time_t before = std::time(nullptr);
        pid_t child = cxp::test::fork_child([&] {
            // A core file in the work folder would upset the count of one dump.
            rlimit no_core{0, 0};
            ::setrlimit(RLIMIT_CORE, &no_core);
            if (::chdir(work.c_str()) != 0 || !install_crash_dump_writer()) {
                return 1;
            }
            trap.fire(trap.fault_address);
            // Reached only if the signal did not end the child; the parent's signal check then
            // fails.
            return 2;
        });
        ASSERT_GT(child, 0);
        auto end = cxp::test::wait_child(child, kLongWait);
        std::time_t after = std::time(nullptr);
        ASSERT_TRUE(end.ended());
        EXPECT_EQ(end.signal, trap.signal) << "the default action still ends the process";

        std::vector<std::filesystem::path> dumps;
        for (const auto& e : std::filesystem::directory_iterator(work)) {
            dumps.push_back(e.path());
        }
        ASSERT_EQ(dumps.size(), 1u);
        std::string name = dumps[0].filename().string();
        std::tm when{};
        int used = 0;
        // %n stores the number of characters read and does not add to the 6. It is reached only
        // when ".dmp" matched too, so used stays 0 for a wrong ending.
        ASSERT_EQ(std::sscanf(name.c_str(), "Test_(%4d-%2d-%2d %2d_%2d_%2d).dmp%n", &when.tm_year, &when.tm_mon,
                              &when.tm_mday, &when.tm_hour, &when.tm_min, &when.tm_sec, &used),
                  6)
            << name;
        EXPECT_EQ(static_cast<std::size_t>(used), name.size()) << name;
        EXPECT_EQ(name.size(), std::string("Test_(2024-03-05 07_08_09).dmp").size()) << "fixed-width fields";
        when.tm_year -= 1900;
        when.tm_mon -= 1;
        // Lets mktime find out whether summer time applied.
        when.tm_isdst = -1;
        std::time_t stamped = std::mktime(&when);
        // In a zone other than UTC, a name stamped in UTC would miss this window by the zone's
        // offset.
        EXPECT_GE(stamped, before - 1) << name << " is local time";
        EXPECT_LE(stamped, after + 1) << name << " is local time";

        std::string dump = test::read_file(dumps[0]);
        EXPECT_NE(dump.find("Signal: " + std::to_string(trap.signal) + " (" + trap.name + ")"), std::string::npos)
            << dump.substr(0, 400);
        EXPECT_NE(dump.find("Process: " + std::to_string(child)), std::string::npos);
        if (trap.fault_address != nullptr) {
            EXPECT_NE(dump.find("Fault address: " + hex_address(reinterpret_cast<std::uintptr_t>(trap.fault_address))),
                      std::string::npos)
                << dump.substr(0, 400);
        }
#if defined(__x86_64__)
        EXPECT_NE(dump.find("  rip = 0x"), std::string::npos);
        EXPECT_NE(dump.find("  rsp = 0x"), std::string::npos);
#endif
        auto backtrace_at = dump.find("\nBacktrace:\n");
        auto map_at = dump.find("\nMemory map:\n");
        ASSERT_NE(backtrace_at, std::string::npos);
        ASSERT_NE(map_at, std::string::npos);
        // The heading alone takes 12 characters, so more than 40 leaves at least 29 for frames.
        EXPECT_GT(map_at - backtrace_at, 40u) << "the backtrace has frames";
        // Searching from map_at keeps a mention in the backtrace from passing this check.
        EXPECT_NE(dump.find("cxp_os_tests", map_at), std::string::npos) << "the map names the program";
        EXPECT_NE(dump.find("\nEnd of dump\n"), std::string::npos);
    }
}

}  // namespace
}  // namespace cxp::os
