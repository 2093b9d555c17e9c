// Cameras on a board's links.
#include "cxp_sim/camera.h"

#include "cxp_sim/board_core.h"
#include "cxp_sim/profile.h"

#include <stdexcept>

namespace cxp_sim {

std::vector<camera_profile> parse_camera_profiles(std::string_view json, uint32_t, const std::filesystem::path&,
                                                  std::string_view origin)
{
    if (!json.empty() && json != "[]")
        throw std::runtime_error(std::string(origin) + ": cameras are not supported yet");
    return {};
}

void install_cameras(board_core&, const board_profile& profile)
{
    parse_camera_profiles(profile.cameras_json, profile.links, profile.source_dir);
}

std::vector<std::shared_ptr<sim_camera>> cameras_of(board_core&)
{
    return {};
}

} // namespace cxp_sim
