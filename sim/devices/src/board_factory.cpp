/*
 * Builds a complete board from a profile: chooses the state folder, parses the device settings,
 * makes the folders for the flash file, attaches the devices and then adds the cameras. The
 * folders must exist before the devices are attached, because attaching opens the flash image. The
 * two entry points that read a profile from a file or a text both go through make_board and put
 * the source's name in front of its runtime errors.
 */
#include "cxp_sim/board_factory.h"

#include "cxp_sim/board_core.h"
#include "cxp_sim/camera.h"

#include <cxp_os/runtime_dir.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <system_error>

namespace cxp_sim {

namespace {

// Creates the folder (and its parents) when missing; a folder made here is private to the user.
void ensure_folder(const std::filesystem::path& dir)
{
    if (dir.empty())
        return;
    std::error_code ec;
    if (std::filesystem::is_directory(dir, ec))
        return;
    // The recursion ends at an empty path, which is the parent of a plain relative name, or at the
    // root, which is its own parent.
    ensure_folder(dir.parent_path() == dir ? std::filesystem::path{} : dir.parent_path());
    // EEXIST is no error: another process may have made the folder since the test above.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        throw std::runtime_error("board state folder " + dir.string() + ": cannot be created: " + std::strerror(errno));
}

// Makes the folders between the state folder and the flash file. None of them may be a link: the flash file
// is opened without following links, and so is every folder on its way inside the state folder.
void ensure_flash_folders(const std::filesystem::path& state, const std::filesystem::path& flash_file)
{
    ensure_folder(state);
    const std::filesystem::path relative = flash_file.lexically_relative(state);
    std::filesystem::path at = state;
    // Stops before the last part, which is the file itself: for /s and /s/a/b.bin it makes /s/a.
    for (auto it = relative.begin(); it != relative.end() && std::next(it) != relative.end(); ++it) {
        at /= *it;
        struct stat st {};
        // lstat reports on a link itself; stat would report on its target and hide it.
        if (::lstat(at.c_str(), &st) == 0) {
            if (S_ISLNK(st.st_mode))
                throw std::runtime_error("board state folder " + at.string() + ": is a link; links are not followed");
            continue;
        }
        if (::mkdir(at.c_str(), 0700) != 0)
            throw std::runtime_error("board state folder " + at.string() + ": cannot be created: " +
                                     std::strerror(errno));
    }
}

} // namespace

std::filesystem::path default_state_dir()
{
    return cxp::os::runtime_dir_path();
}

std::unique_ptr<board> make_board(const board_profile& profile, const board_options& options)
{
    const std::filesystem::path state = options.state_dir.empty() ? default_state_dir() : options.state_dir;
    devices_settings settings;
    // Without a settings text the defaults of devices_settings apply.
    if (!profile.devices_json.empty())
        settings = parse_devices_settings(profile.devices_json, "devices", state);
    if (settings.flash_fitted && !settings.flash_file.empty())
        ensure_flash_folders(state, settings.flash_file);
    auto b = attach_devices(board::from_profile(profile), profile, settings);
    // The core can be dereferenced here because attach_devices throws for a board without one.
    if (!profile.cameras_json.empty())
        install_cameras(*core_of(*b), profile);
    return b;
}

std::unique_ptr<board> load_board(const std::filesystem::path& profile_file, const board_options& options)
{
    board_profile p = read_profile(profile_file);
    // Profile reading stays outside the try, so its errors pass unchanged. Errors that are not
    // runtime_error, such as invalid_argument, also pass without the file name.
    try {
        return make_board(p, options);
    } catch (const std::runtime_error& e) {
        throw std::runtime_error(profile_file.string() + ": " + e.what());
    }
}

std::unique_ptr<board> board_from_profile_text(std::string_view json, std::string_view origin,
                                               const board_options& options)
{
    board_profile p = parse_profile(json, origin);
    try {
        return make_board(p, options);
    } catch (const std::runtime_error& e) {
        throw std::runtime_error(std::string(origin) + ": " + e.what());
    }
}

} // namespace cxp_sim
