/*
 * Finds the firmware folders on disk and lists them for the panel. refresh resolves the root, then
 * scan appends the subfolders of root, kind folder and sub_path to entries. One object without a
 * sub_path lists boot versions; another, with the boot version as sub_path, lists its designs.
 */
#include "fw_flash/boot_info.h"

#include <cxp_os/system_root.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <strings.h>
#include <system_error>

namespace fs = std::filesystem;

namespace {

// Name of the system folder inside the root; the root is what remains when it is cut off.
constexpr const char* SYSTEM_FOLDER_NAME = "System32";
// Must stay the length of SYSTEM_FOLDER_NAME, because resolve_root cuts this many characters off
// the end.
constexpr std::size_t SYSTEM_FOLDER_NAME_LENGTH = 8;

std::string with_slashes(std::string path)
{
    std::replace(path.begin(), path.end(), '\\', '/');
    return path;
}

} // namespace

firmware_dir::firmware_dir(uint32_t kind_, bool generic_) : generic(generic_), kind(kind_)
{
    // The first index is generic, the second kind: false and 1 pick "jx_vantio_cxp12_".
    static const char* const prefixes[2][2] = {{"jx_vantio_cxp6_", "jx_vantio_cxp12_"}, {"cxp6_", "cxp12_"}};
    if (kind < 2)
        prefix = prefixes[generic ? 1 : 0][kind];
}

// The result ends with a slash for direct joining. A kind above 1 gives an empty text, which makes
// scan list nothing.
std::string firmware_dir::kind_folder() const
{
    static const char* const folders[2][2] = {
        {"Quorvale Vantio/vantio_cxp_quad_cxp6/", "Quorvale Vantio/vantio_cxp_quad_cxp12/"},
        {"VirarUrororuZozi/cxp_quad_cxp6/", "VirarUrororuZozi/cxp_quad_cxp12/"}};
    return kind < 2 ? folders[generic ? 1 : 0][kind] : std::string();
}

// A system root of "/x/" gives "/x/System32" and so the root "/x/"; the return value is nonzero on
// success.
std::size_t firmware_dir::resolve_root(std::string& out_root) const
{
    const std::string system_folder = cxp::os::system_root() + SYSTEM_FOLDER_NAME;
    std::printf("%s\n", system_folder.c_str());
    if (system_folder.size() < SYSTEM_FOLDER_NAME_LENGTH)
        return 0;
    out_root = system_folder.substr(0, system_folder.size() - SYSTEM_FOLDER_NAME_LENGTH);
    std::printf("%s\n", out_root.c_str());
    std::fflush(stdout);
    return system_folder.size();
}

uint32_t firmware_dir::scan(std::vector<entry>& out) const
{
    const std::string kind_dir = kind_folder();
    if (root.empty() || kind_dir.empty())
        return 0;
    const std::string folder = root + kind_dir + with_slashes(sub_path);
    std::printf("%s\n", folder.c_str());

    std::vector<std::string> names;
    std::error_code ec;
    // With the error code a missing folder gives an empty list instead of an exception.
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        // Kept apart from ec, so an entry whose type cannot be read is skipped without ending the
        // loop.
        std::error_code type_ec;
        if (!it->is_directory(type_ec))
            continue;
        std::string name = it->path().filename().string();
        // This folder holds the boot image, not a design.
        if (name == "_static")
            continue;
        names.push_back(std::move(name));
    }
    // Listed by name with letter case ignored, the order the folder listing gives on the target system.
    std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
        const int c = strcasecmp(a.c_str(), b.c_str());
        // Names that differ only in case, such as "V1" and "v1", get a fixed order from the byte
        // comparison.
        return c != 0 ? c < 0 : a < b;
    });
    for (std::string& name : names) {
        std::printf("%s\n", name.c_str());
        out.push_back({folder, std::move(name)});
    }
    std::fflush(stdout);
    return static_cast<uint32_t>(names.size());
}

// When the root cannot be resolved, the old root, entries and count all stay. Otherwise count
// equals entries.size(), which the panel's row clamping relies on.
void firmware_dir::refresh()
{
    std::string resolved;
    if (resolve_root(resolved) == 0)
        return;
    root = resolved;
    entries.clear();
    count = scan(entries);
}
