/*
 * Writes and reads the flash block that names the stage-2 design, and loads a design's description
 * text. A boot_info_pair carries the state: fill_boot_info puts the names into write_block,
 * write_boot_info burns that block and verifies it through read_block, and read_boot_info fills
 * read_block alone. The pair needs init first, since fill_boot_info sets the two text fields but
 * not the marks. The file helpers further down turn firmware_info.dat into text and then into
 * display lines.
 */
#include "fw_flash/boot_info.h"

#include "fw_flash/flash_log.h"
#include "fw_flash/spi_flash.h"

#include <cjson/cJSON.h>

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr uint8_t FLASH_STATUS_AFTER_JOB = 0x40;
constexpr uint8_t FLASH_CONFIG_AFTER_JOB = 0x07;

// Zeroing first leaves both text fields empty; the two marks then make the block pass
// boot_info_valid.
void stamp(boot_info_block& block)
{
    std::memset(&block, 0, sizeof block);
    block.magic = BOOT_INFO_MAGIC;
    block.end_mark = BOOT_INFO_END_MARK;
}

bool is_name_char(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// Prints the flash's identification, configuration and status registers to standard output.
void print_flash_registers()
{
    flash_read_id(SPI_FLASH_MASTER);
    std::printf("Flash ID: 0x%x\r\n", flash_read_id(SPI_FLASH_MASTER));
    std::printf("Flash Config: 0x%x\r\n", flash_read_config(SPI_FLASH_MASTER));
    std::printf("Flash Status: 0x%x\r\n", flash_read_status(SPI_FLASH_MASTER));
    std::fflush(stdout);
}

} // namespace

bool boot_info_valid(const boot_info_block& block)
{
    return block.magic == BOOT_INFO_MAGIC && block.end_mark == BOOT_INFO_END_MARK;
}

// A block without both marks, an empty name or a name with a character outside is_name_char gives
// the default variant. For example "quad_a-1" is returned as it stands, while "a.b" or "a/b" is
// replaced as a whole, not trimmed.
std::string boot_info_variant_name(const boot_info_block& block)
{
    if (!boot_info_valid(block))
        return BOOT_INFO_DEFAULT_VARIANT;
    // The name may come from flash without a terminator, so its length is bounded.
    const std::string name(block.stage2_name, strnlen(block.stage2_name, BOOT_INFO_TEXT_MAX));
    if (name.empty())
        return BOOT_INFO_DEFAULT_VARIANT;
    for (char c : name)
        if (!is_name_char(c))
            return BOOT_INFO_DEFAULT_VARIANT;
    return name;
}

// Works on the board last given to set_flash_board, so the caller selects it first. The bytes are
// not checked here; boot_info_valid does that afterwards.
void flash_read_boot_info(boot_info_block& block)
{
    spi_init(SPI_FLASH_MASTER);
    flash_read_id(SPI_FLASH_MASTER);
    flash_set_4byte_mode(SPI_FLASH_MASTER, true);
    flash_read(SPI_FLASH_MASTER, BOOT_INFO_FLASH_ADDRESS, reinterpret_cast<uint8_t*>(&block), sizeof block);
    flash_set_4byte_mode(SPI_FLASH_MASTER, false);
}

// The cleared magic keeps this block from passing boot_info_valid until a read has filled it.
boot_info_block boot_info_read_template()
{
    boot_info_block block;
    stamp(block);
    block.magic = 0;
    return block;
}

void boot_info_pair::init()
{
    stamp(write_block);
    read_block = boot_info_read_template();
    firmware_info.reset();
}

// Both texts are set or neither: the fields are cleared first, and a null or too long text on
// either side leaves both empty. The zeroed rest of each field terminates a shorter text.
void fill_boot_info(boot_info_pair& pair, const char* name, const char* prefix)
{
    std::memset(pair.write_block.stage2_name, 0, sizeof pair.write_block.stage2_name);
    std::memset(pair.write_block.file_prefix, 0, sizeof pair.write_block.file_prefix);
    if (!name || !prefix)
        return;
    // Counting to one past the limit tells a text of exactly BOOT_INFO_TEXT_MAX characters, which
    // fits, from a longer one.
    const std::size_t name_length = strnlen(name, BOOT_INFO_TEXT_MAX + 1);
    const std::size_t prefix_length = strnlen(prefix, BOOT_INFO_TEXT_MAX + 1);
    if (name_length > BOOT_INFO_TEXT_MAX || prefix_length > BOOT_INFO_TEXT_MAX)
        return;
    std::memcpy(pair.write_block.stage2_name, name, name_length);
    std::memcpy(pair.write_block.file_prefix, prefix, prefix_length);
}

// Each flash step runs only when the one before it gave FLASH_OK, so rc keeps the first error. The
// caller fills write_block beforehand; it is written as it stands.
int write_boot_info(boot_info_pair& pair, void* board)
{
    if (!board)
        return -1;
    set_flash_board(board);
    spi_init(SPI_FLASH_MASTER);
    print_flash_registers();

    const auto* data = reinterpret_cast<const uint8_t*>(&pair.write_block);
    flash_set_4byte_mode(SPI_FLASH_MASTER, true);
    // Flash is erased in whole sectors, so neighbouring bytes that share a sector with the block
    // would be lost. They are saved here and put back after programming; when the save fails,
    // nothing is erased.
    flash_outside_bytes kept;
    int rc = flash_save_outside(SPI_FLASH_MASTER, BOOT_INFO_FLASH_ADDRESS, BOOT_INFO_SIZE, kept);
    if (rc == FLASH_OK)
        rc = flash_erase_logged(BOOT_INFO_FLASH_ADDRESS, BOOT_INFO_SIZE);
    if (rc == FLASH_OK)
        rc = flash_program_logged(BOOT_INFO_FLASH_ADDRESS, data, BOOT_INFO_SIZE);
    if (rc == FLASH_OK)
        rc = flash_restore_outside(SPI_FLASH_MASTER, kept);

    // Reset before the verify, so that after a failed erase, program or restore the caller finds
    // an empty name here and not one from an earlier read.
    pair.read_block = boot_info_read_template();
    if (rc == FLASH_OK)
        rc = flash_verify(BOOT_INFO_FLASH_ADDRESS, data, BOOT_INFO_SIZE, reinterpret_cast<uint8_t*>(&pair.read_block));
    char result[200];
    if (rc == FLASH_OK)
        std::snprintf(result, sizeof result, "Firmware Boot Info Config Success!\n");
    else
        std::snprintf(result, sizeof result, "Firmware Boot Info Config Failed! Error No.: %d, %s.\n", rc,
                      flash_error_text(rc));
    log_printf("%s", result);
    std::printf("%s", result);
    std::fflush(stdout);

    // This runs after a failure too, so that the flash does not stay in 4-byte mode.
    flash_set_4byte_mode(SPI_FLASH_MASTER, false);
    flash_write_status_config(SPI_FLASH_MASTER, FLASH_STATUS_AFTER_JOB, FLASH_CONFIG_AFTER_JOB);
    // The status write takes the flash's own time: the job ends when the flash is idle again, so that the
    // next job (a read-back, say) finds it ready.
    const int idle = flash_wait_not_busy(SPI_FLASH_MASTER);
    return rc == FLASH_OK ? idle : rc;
}

// The reset gives read_block a known content before the read. On -1 for missing marks it still
// holds the bytes that were read.
int read_boot_info(boot_info_pair& pair, void* board)
{
    if (!board)
        return -1;
    set_flash_board(board);
    pair.read_block = boot_info_read_template();
    flash_read_boot_info(pair.read_block);
    return boot_info_valid(pair.read_block) ? 0 : -1;
}

namespace {

// Opens a regular file for binary reading; none (after "Open file error!") otherwise. *size gets its size.
// The type is checked on the opened descriptor before anything is read, and the open itself does not wait: a
// FIFO or a device named as a firmware file is refused at once instead of blocking until a writer appears.
std::FILE* open_regular(const std::string& path, int64_t* size)
{
    std::FILE* f = nullptr;
    struct stat st {};
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd >= 0) {
        // Non-blocking mode was wanted for the open alone; it is taken off again before the stream
        // is made, with the other flags kept.
        const int flags = ::fcntl(fd, F_GETFL);
        if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && flags >= 0 &&
            ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0)
            f = ::fdopen(fd, "rb");
        // A stream made by fdopen owns the descriptor, so it is closed here only when there is no
        // stream.
        if (!f)
            ::close(fd);
    }
    if (!f) {
        std::printf("Open file error!\n");
        std::fflush(stdout);
        return nullptr;
    }
    *size = st.st_size;
    return f;
}

} // namespace

// Zero stands for a file that cannot be opened, an empty one and one above INT32_MAX bytes (a 3
// GiB file, say), so callers treat 0 as nothing to load.
int32_t get_file_size(const std::string& path)
{
    int64_t size = 0;
    std::FILE* f = open_regular(path, &size);
    if (!f)
        return 0;
    std::fclose(f);
    return size > INT32_MAX ? 0 : static_cast<int32_t>(size);
}

// The count returned may be below size when the file is shorter, so callers compare it or use it
// as the length.
uint32_t read_file_to_buffer(const std::string& path, void* buffer, uint32_t size)
{
    if (!buffer)
        return 0;
    int64_t file_size = 0;
    std::FILE* f = open_regular(path, &file_size);
    if (!f)
        return 0;
    std::printf("Read File size : %u bytes\n", size);
    std::fflush(stdout);
    const std::size_t got = std::fread(buffer, 1, size, f);
    std::fclose(f);
    return static_cast<uint32_t>(got);
}

int32_t load_firmware_info(boot_info_pair& pair, const std::string& folder, const std::string& name)
{
    const std::string path = folder + name + "/firmware_info.dat";
    const int32_t size = get_file_size(path);
    // Dropped before the first early return, so a failed load never leaves the previous design's
    // description in place.
    pair.firmware_info.reset();
    if (size <= 0)
        return 0;
    // The extra byte holds the terminator that cJSON_Parse needs; it goes at got, not size,
    // because the read may come up short.
    auto text = std::make_unique<char[]>(static_cast<std::size_t>(size) + 1);
    const uint32_t got = read_file_to_buffer(path, text.get(), static_cast<uint32_t>(size));
    if (got == 0)
        return 0;
    text[got] = '\0';
    pair.firmware_info = std::move(text);
    return static_cast<int32_t>(got);
}

std::vector<std::string> firmware_info_lines(const char* text)
{
    std::vector<std::string> lines;
    if (!text)
        return lines;
    cJSON* root = cJSON_Parse(text);
    if (!root)
        return lines;
    for (const cJSON* item = root->child; item; item = item->next) {
        // Array elements carry no key, so a top-level array yields nothing.
        if (!item->string)
            continue;
        if (cJSON_IsNumber(item))
            lines.push_back(std::string(item->string) + " : " + std::to_string(item->valueint) + "\n");
        else if (cJSON_IsString(item))
            lines.push_back(std::string(item->string) + " : " + item->valuestring + "\n");
    }
    cJSON_Delete(root);
    return lines;
}
