// Test firmware for the simulated board: firmware folder trees (the images the driver loads at power-up and the
// folders the firmware manager lists) and configuration-flash images (boot-information block, card identity
// record).
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cxp_sim/bitstream.h"

namespace cxp_sim {

// ---- flash layout ----

constexpr uint32_t boot_info_address = 0x03E00000u;
constexpr uint32_t boot_info_size = 512;
constexpr uint32_t boot_info_magic = 0x1ACF9527u;
constexpr uint32_t boot_info_end_mark = 0xAAAA5555u;
constexpr uint32_t info_window_address = 0x03D00000u;
constexpr uint32_t info_window_size = 0x100000u;
constexpr uint32_t identity_magic = 0xFF000165u;
constexpr uint32_t identity_size = 216;

using boot_info_block = std::array<uint8_t, boot_info_size>;
using identity_record = std::array<uint8_t, identity_size>;

// A block with magic and end mark, the stage-2 name at 4 and the file prefix at 68. Each text fills its
// 64-byte field: up to 63 characters get a terminator, 64 characters fill the field without one; longer texts
// are cut to 64.
boot_info_block make_boot_info(std::string_view name, std::string_view prefix);

struct boot_info_fields {
    bool valid = false;  // magic and end mark present
    std::string name;    // up to the terminator or the end of the field (64 bytes)
    std::string prefix;
};
boot_info_fields parse_boot_info(const uint8_t* block);

// The card identity record with its checksum (sum of the first 52 little-endian words).
identity_record make_identity_record(std::string_view vendor, std::string_view model, uint32_t data_offset = 0);
bool identity_record_valid(const uint8_t* record, std::string* vendor = nullptr, std::string* model = nullptr);

enum class flash_content { blank, boot_info, bad_end_mark, long_name };
const char* flash_content_name(flash_content c);
std::optional<flash_content> flash_content_from_name(std::string_view name);

struct flash_spec {
    flash_content content = flash_content::blank;
    std::string name = "1d1s";    // stage-2 name of the boot-information block (long_name: repeated to 64 chars)
    std::string prefix = "cxp6_";
    bool identity = false;        // write the card identity record at the start of the information window
    std::string vendor = "Corvane";
    std::string model = "Quad CXP-6";
    bool bad_identity_checksum = false;
};

// Writes a complete flash file (64 MiB, sparse) as `spec` describes it, replacing any file at the path.
void write_flash_file(const std::filesystem::path& path, const flash_spec& spec);
// Stores the boot-information block and identity record that `spec` describes in an open flash (blank
// content stores nothing there; the rest of the flash is left as it is).
class flash_image;
void write_flash_content(flash_image& image, const flash_spec& spec);

// ---- firmware folder tree ----

struct variant_spec {
    std::string name;
    uint32_t topology = 1;
    uint32_t stage2_id = 0;
};

// "NAME[:TOPOLOGY[:STAGE2_ID]]"; numbers in decimal or 0x hexadecimal. Without a topology, a name of the form
// "<n>d<m>s" gives n, anything else 1; without an id, a non-zero id derived from the name.
std::optional<variant_spec> parse_variant_spec(std::string_view text, std::string* error = nullptr);

struct tree_spec {
    std::filesystem::path sysroot;
    std::vector<uint16_t> device_ids = {0x80, 0x81};
    std::vector<uint32_t> port_versions = {1, 2};
    std::vector<variant_spec> variants;  // empty: 1d1s, 2d2s and 4d4s
    uint32_t fpga_version = 0x00020007u;
    uint32_t payload_words = 64;
    bool stage2 = true;
    bool clearing = true;
    bool boot_image = true;              // the boot image (a full image) the firmware manager writes to flash
    bool firmware_info = true;           // "firmware_info.dat" in every variant folder
    std::vector<std::string> omit_partial;  // variants whose folder is made without a partial image
};

// Folder and file names of the tree (device ids 0x80 and 0x81 only; others throw std::invalid_argument).
std::filesystem::path board_kind_folder(const std::filesystem::path& sysroot, uint16_t device_id);
std::string file_prefix(uint16_t device_id);
std::filesystem::path stage2_image_path(const std::filesystem::path& sysroot, uint16_t device_id, uint32_t port_version);
std::filesystem::path clearing_image_path(const std::filesystem::path& sysroot, uint16_t device_id, uint32_t port_version);
std::filesystem::path partial_image_path(const std::filesystem::path& sysroot, uint16_t device_id, uint32_t port_version,
                                         std::string_view variant);
std::filesystem::path boot_image_path(const std::filesystem::path& sysroot, uint16_t device_id, uint32_t port_version);

// Writes the tree; returns the files written. Throws std::runtime_error on a file-system failure.
std::vector<std::filesystem::path> write_firmware_tree(const tree_spec& spec);

// The images the tree holds, for tests that build single images the same way.
image_header stage2_header(const tree_spec& spec, uint16_t device_id);
image_header clearing_header(const tree_spec& spec, uint16_t device_id);
image_header partial_header(const tree_spec& spec, uint16_t device_id, const variant_spec& variant);

std::vector<uint8_t> read_file_bytes(const std::filesystem::path& path);
void write_file_bytes(const std::filesystem::path& path, const std::vector<uint8_t>& bytes);

} // namespace cxp_sim
