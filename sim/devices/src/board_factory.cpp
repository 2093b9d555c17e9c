#include "cxp_sim/board_factory.h"

#include "cxp_sim/board_core.h"
#include "cxp_sim/camera.h"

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
    ensure_folder(dir.parent_path() == dir ? std::filesystem::path{} : dir.parent_path());
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        throw std::runtime_error("board state folder " + dir.string() + ": cannot be created: " + std::strerror(errno));
}

} // namespace

std::filesystem::path default_state_dir()
{
    if (const char* d = std::getenv("CORVANE_CXP_DEVDIR"); d && *d)
        return d;
    if (const char* r = std::getenv("XDG_RUNTIME_DIR"); r && *r)
        return std::filesystem::path(r) / "corvane_cxp";
    return "/tmp/corvane_cxp-" + std::to_string(::getuid());
}

std::unique_ptr<board> make_board(const board_profile& profile, const board_options& options)
{
    const std::filesystem::path state = options.state_dir.empty() ? default_state_dir() : options.state_dir;
    devices_settings settings;
    if (!profile.devices_json.empty())
        settings = parse_devices_settings(profile.devices_json, "devices", state);
    if (settings.flash_fitted && !settings.flash_file.empty())
        ensure_folder(settings.flash_file.parent_path());
    auto b = attach_devices(board::from_profile(profile), profile, settings);
    if (!profile.cameras_json.empty())
        install_cameras(*core_of(*b), profile);
    return b;
}

std::unique_ptr<board> load_board(const std::filesystem::path& profile_file, const board_options& options)
{
    board_profile p = read_profile(profile_file);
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
