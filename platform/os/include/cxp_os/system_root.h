// The system root: the folder below which the system's own paths ("\SystemRoot\...") lie, which holds the
// firmware tree that the driver loads its images from and that the firmware manager lists.
//
// CORVANE_CXP_SYSROOT when set and not empty (backslashes become '/'), else the folder "sysroot" beside the running
// program (beside the current folder when the program's path cannot be read). The root always ends with '/'.
//
// The process reads the variable once (the environment of a running program is not changed under its threads). A
// test names another root for its own process with scoped_system_root while it lives, and gives the programs it
// starts the variable in their own environment.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace cxp::os {

// The root for a value of the variable (empty: unset) and the running program's folder.
std::string system_root_path(std::string_view named, const std::filesystem::path& program_folder);

// This process's root: the one the newest living scoped_system_root names, else the variable's as read once.
std::string system_root();

// While it lives, system_root() answers the root that the variable's value `named` would give. Made and ended on
// one thread, innermost first; other threads may ask for the root meanwhile.
class scoped_system_root {
public:
    explicit scoped_system_root(std::string_view named);
    ~scoped_system_root();
    scoped_system_root(const scoped_system_root&) = delete;
    scoped_system_root& operator=(const scoped_system_root&) = delete;

private:
    std::string previous_;
    bool had_previous_ = false;
};

}  // namespace cxp::os
