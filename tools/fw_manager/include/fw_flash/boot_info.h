// The boot-information block in the configuration flash (which stage-2 design the board runs) and the files
// the firmware manager reads beside it.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

static_assert(std::endian::native == std::endian::little, "the block is stored little-endian");

constexpr uint32_t BOOT_INFO_MAGIC = 0x1ACF9527;
constexpr uint32_t BOOT_INFO_END_MARK = 0xAAAA5555;
constexpr uint32_t BOOT_INFO_SIZE = 512;
constexpr uint32_t BOOT_INFO_FLASH_ADDRESS = 0x83E00000;   // 4-byte address word of flash address 0x03E00000
constexpr uint32_t BOOT_INFO_TEXT_MAX = 63;                // characters of the name and prefix fields
constexpr const char* BOOT_INFO_DEFAULT_VARIANT = "1d1s";  // stage-2 folder used when the block is not valid

struct boot_info_block {
    uint32_t magic;
    char stage2_name[64];
    char file_prefix[64];
    uint8_t reserved[376];
    uint32_t end_mark;
};
static_assert(sizeof(boot_info_block) == BOOT_INFO_SIZE);
static_assert(offsetof(boot_info_block, stage2_name) == 4 && offsetof(boot_info_block, file_prefix) == 68 &&
              offsetof(boot_info_block, end_mark) == 508);

// Both marks present.
bool boot_info_valid(const boot_info_block& block);

// The stage-2 folder a board uses: the block's name (at most 63 characters) when the block is valid and the name
// is a plain folder name of letters, digits, '_' and '-'; otherwise BOOT_INFO_DEFAULT_VARIANT.
std::string boot_info_variant_name(const boot_info_block& block);

// Reads the block from the flash through the register hooks in force (initialise the master, read the
// identification, 4-byte mode on, read 512 bytes, 4-byte mode off).
void flash_read_boot_info(boot_info_block& block);

// The firmware manager's pair: the block to write, the block read back, and the selected stage-2 folder's
// description text.
struct boot_info_pair {
    boot_info_block write_block;
    boot_info_block read_block;
    std::unique_ptr<char[]> firmware_info;   // NUL-terminated, or none

    boot_info_pair() { init(); }
    // Write block stamped with empty names, read-back block = the read template, no text.
    void init();
};

// The read template: no magic, zeros, end mark. Copied into the read-back block before every read, so a read
// that delivers nothing cannot pass as valid.
boot_info_block boot_info_read_template();

// Empties both names, then copies name and prefix when both are at most 63 characters.
void fill_boot_info(boot_info_pair& pair, const char* name, const char* prefix);
// write_boot_info and read_boot_info make board the process-wide flash board (set_flash_board) and reach it
// through the process-wide hooks, as the firmware manager does.
//
// Writes the write block to the flash of board (none: nothing happens, -1) and verifies it into the read-back
// block. Reports in the log. 0 on success, negative otherwise. The other bytes of the block's sector are kept.
int write_boot_info(boot_info_pair& pair, void* board);
// Reads the block into the read-back block: 0 when it is valid, -1 otherwise or without a board.
int read_boot_info(boot_info_pair& pair, void* board);
// Loads folder + name + "/firmware_info.dat" as the pair's text; the size read, 0 (and no text) when the file is
// absent or empty.
int32_t load_firmware_info(boot_info_pair& pair, const std::string& folder, const std::string& name);
// The lines a description text shows: "name : value\n" for each top-level number (as an integer) and string
// member, in file order; nothing for a text that does not parse.
std::vector<std::string> firmware_info_lines(const char* text);

// Size of a regular file, 0 when it cannot be opened or is larger than a signed 32-bit size.
int32_t get_file_size(const std::string& path);
// Reads up to size bytes from the start of the file; the count actually read, 0 without a buffer or file.
uint32_t read_file_to_buffer(const std::string& path, void* buffer, uint32_t size);

// ---- firmware folder ----

// One listed level of the firmware folder, below the system root (cxp_os/system_root.h).
class firmware_dir {
public:
    struct entry {
        std::string folder;   // the listed folder, ending with '/'
        std::string name;     // the sub-folder's name
    };

    uint32_t count = 0;
    std::string root;       // the system root with its trailing separator
    std::string sub_path;   // appended after the board-kind folder, e.g. "v1/"
    std::vector<entry> entries;
    std::string prefix;     // file prefix of the board kind
    bool generic = true;
    uint32_t kind = 0;      // 0: four CXP-6 links, 1: four CXP-12 links

    firmware_dir(uint32_t kind, bool generic);
    virtual ~firmware_dir() = default;

    // Length of the system folder path (the root followed by the system folder's name); 0 on failure with root
    // untouched.
    std::size_t resolve_root(std::string& out_root) const;
    // Appends the sub-folders of root + board-kind folder + sub path other than "_static", ordered by name.
    uint32_t scan(std::vector<entry>& out) const;
    // Resolves the root; on success clears the entries, scans and stores the count.
    void refresh();
    // The board-kind folder below the root, e.g. "VirarUrororuZozi/cxp_quad_cxp6/"; empty for an unknown kind.
    std::string kind_folder() const;
};
