/*
 * Gives the system root as text that ends in '/'. system_root() returns the override if one is
 * set, else a value worked out once from the environment or the program's folder.
 * scoped_system_root sets the override and later puts the former one back, so nested scopes must
 * end in reverse order.
 */
#include "cxp_os/system_root.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <system_error>

namespace cxp::os {

namespace {

namespace fs = std::filesystem;

std::filesystem::path program_folder()
{
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (!ec)
        return exe.parent_path();
    // Without a readable /proc link the current folder stands in, or an empty path if that fails
    // too.
    const fs::path here = fs::current_path(ec);
    return ec ? fs::path() : here;
}

// What the variable names, read from the environment the first time it is asked for.
const std::string& process_system_root()
{
    static const std::string root = [] {
        const char* named = std::getenv("CORVANE_CXP_SYSROOT");
        return system_root_path(named ? named : "", program_folder());
    }();
    return root;
}

struct override_state {
    std::mutex mutex;
    std::optional<std::string> root;
};

override_state& overridden()
{
    static override_state state;
    return state;
}

}  // namespace

std::string system_root_path(std::string_view named, const std::filesystem::path& program_folder)
{
    std::string root;
    if (!named.empty()) {
        root = named;
        std::replace(root.begin(), root.end(), '\\', '/');
    } else {
        root = (program_folder / "sysroot").string();
    }
    // back() needs a non-empty string, which holds here because an empty name takes the sysroot
    // branch.
    if (root.back() != '/')
        root += '/';
    return root;
}

std::string system_root()
{
    override_state& state = overridden();
    {
        // The copy is made under the lock, since another thread may replace the override right
        // afterwards.
        std::lock_guard lock(state.mutex);
        if (state.root)
            return *state.root;
    }
    return process_system_root();
}

scoped_system_root::scoped_system_root(std::string_view named)
{
    std::string root = system_root_path(named, program_folder());
    override_state& state = overridden();
    std::lock_guard lock(state.mutex);
    had_previous_ = state.root.has_value();
    if (had_previous_)
        previous_ = *state.root;
    state.root = std::move(root);
}

scoped_system_root::~scoped_system_root()
{
    override_state& state = overridden();
    std::lock_guard lock(state.mutex);
    if (had_previous_)
        state.root = previous_;
    else
        state.root.reset();
}

}  // namespace cxp::os
