// Test support for a program whose clients find the driver host through the environment: a producer it loads as a
// library, or programs it starts with its own environment. The program gets one runtime folder, named in
// CORVANE_CXP_DEVDIR before main runs (so before any thread), and its hosts serve there, one at a time, each
// starting on an emptied folder. Include this in the program's source files that reach the folder.
#pragma once

#include "host_process.h"

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include <sys/stat.h>
#include <unistd.h>

namespace host_testing {

class program_folder {
public:
    program_folder()
    {
        char name[] = "/tmp/cxp_program.XXXXXX";
        if (!::mkdtemp(name))
            return;
        root_ = name;
        owner_ = ::getpid();
        const std::filesystem::path dir = root_ / "run";
        if (::mkdir(dir.c_str(), 0700) != 0)
            return;
        ::setenv("CORVANE_CXP_DEVDIR", dir.c_str(), 1);
        program_runtime_folder() = dir;
    }
    ~program_folder()
    {
        std::error_code ec;
        if (!root_.empty() && ::getpid() == owner_)   // not in a forked child that exits
            std::filesystem::remove_all(root_, ec);
    }
    program_folder(const program_folder&) = delete;
    program_folder& operator=(const program_folder&) = delete;

private:
    std::filesystem::path root_;
    pid_t owner_ = 0;
};

inline const program_folder the_program_folder;

} // namespace host_testing
