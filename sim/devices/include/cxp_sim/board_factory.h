// Complete simulated boards from profiles: the board core with its devices (configuration port, flash, 1-Wire
// serial, temperature and fan) set up from the profile's "devices" object. The driver host and the tests get
// their boards here.
#pragma once

#include <filesystem>
#include <memory>
#include <string_view>

#include "cxp_sim/board.h"
#include "cxp_sim/board_core.h"
#include "cxp_sim/board_devices.h"
#include "cxp_sim/profile.h"

namespace cxp_sim {

struct board_options {
    // Folder of the board's state files: a relative flash file of the profile lives here. Empty: the
    // runtime folder (default_state_dir). Created on demand, private to the user.
    std::filesystem::path state_dir;
};

// The runtime folder, as the platform names it (cxp::os::runtime_dir_path): $CORVANE_CXP_DEVDIR, else
// $XDG_RUNTIME_DIR/corvane_cxp, else /tmp/corvane_cxp-<effective uid>.
std::filesystem::path default_state_dir();

// Throw std::runtime_error naming the profile and the field on bad input (profile or device settings), or
// the file when the flash file cannot be opened.
std::unique_ptr<board> load_board(const std::filesystem::path& profile_file, const board_options& options = {});
std::unique_ptr<board> board_from_profile_text(std::string_view json, std::string_view origin = "profile",
                                               const board_options& options = {});
std::unique_ptr<board> make_board(const board_profile& profile, const board_options& options = {});

} // namespace cxp_sim
