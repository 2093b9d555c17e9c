// FPGA configuration: the configuration access port in PCI configuration space, the image files loaded at
// power-up, the variant name from the flash boot-information block, and image downloads by write requests.
#include "fpga_config.h"

#include "board_model.h"
#include "request_gate.h"

#include <fw_flash/boot_info.h>
#include <fw_flash/spi_flash.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <iterator>

namespace cxp_driver {

using namespace kdf;

namespace {
// Byte offset of the port in configuration space. With it, word 5 (control) lies at 0x340 + 4 * 5
// = 0x354.
constexpr uint32_t CONFIG_PORT_OFFSET = 0x340;
constexpr uint16_t BUS_INTERFACE_VERSION = 1;
// Highest port version that pcie_fpga_power_up accepts. The version also becomes a number in the
// image paths, so it is checked before any path is built.
constexpr uint16_t MAX_PORT_VERSION = 15;

// Port registers (word n at capability offset + 4n) and their bits.
constexpr uint32_t PORT_VERSION = 3;
constexpr uint32_t PORT_STATUS = 4;
constexpr uint32_t PORT_CONTROL = 5;
constexpr uint32_t PORT_DATA = 6;
// pcie_cfg_read sends these words through pcie_cfg_read_data, which has to switch the port to read
// access first. All other words are read directly.
constexpr uint32_t PORT_READ_DATA_FIRST = 7;   // words 7 to 10 read back through a read access
constexpr uint32_t PORT_READ_DATA_LAST = 10;
constexpr uint32_t PORT_VERSION_MASK = 0xFFFF;

// Error and overflow fail a download both before and after its words are sent. A pending
// read-complete bit only blocks the start of one.
constexpr uint32_t ST_ERROR = 1u << 0;
constexpr uint32_t ST_END_OF_STARTUP = 1u << 1;
constexpr uint32_t ST_READ_COMPLETE = 1u << 4;
constexpr uint32_t ST_OVERFLOW = 1u << 8;
constexpr uint32_t ST_BUSY = 1u << 24;

constexpr uint32_t CTL_ENABLE = 0x1;
constexpr uint32_t CTL_READ_ENABLE = 0x2;
constexpr uint32_t CTL_ACCESS_REQUEST = 0x100;
constexpr uint32_t CTL_DOWNLOAD_CLEAR = 0x32;     // read enable and both resets
constexpr uint32_t CTL_DOWNLOAD_SET = 0x10101;    // enable, access request, write
constexpr uint32_t CTL_HELD = 0x100;              // access request only
constexpr uint32_t CTL_CONFIGURED = 0x1100;       // access request and design switch
constexpr uint32_t CTL_DESIGN_SWITCH = 0x1000;
constexpr uint32_t CTL_RESETS = 0x30;
// Marks saved_control as holding no control value: set at initialization and again once a last
// part has gone through the end-of-startup wait.
constexpr uint32_t SAVED_CONTROL_NONE = 0xDEADDEAD;

// Filler sent after a first part, 100 words or 400 bytes in all, before the port's status is
// checked.
constexpr uint32_t PAD_WORD = 0x02000000;
constexpr uint32_t PAD_WORDS_AFTER_FIRST_PART = 100;
// Reads made after the first one found the port busy, so port_busy_wait looks at the status up to
// seven times, with no delay in between.
constexpr int BUSY_EXTRA_READS = 6;
// Each unsuccessful read is followed by a 2 microsecond wait, so giving up takes at least 22
// microseconds.
constexpr int END_OF_STARTUP_READS = 11;
constexpr int READY_READS = 5;
constexpr auto POLL_WAIT = std::chrono::microseconds(2);

// Windows paths are limited to 259 characters and a terminator.
constexpr size_t MAX_IMAGE_PATH = 260;

// Image download header flags.
constexpr uint32_t IMAGE_TWO_PART = 1u << 0;
constexpr uint32_t IMAGE_BOTH_PARTS = 1u << 1;
constexpr uint32_t IMAGE_CLEARING_PART = 1u << 2;
constexpr uint32_t IMAGE_PARTIAL_PART = 1u << 3;

// Start of every image write request; the image bytes follow directly after these 12 bytes. The
// flags decide which of the two lengths count and where each part begins.
struct FPGA_IMAGE_HEADER {
    uint32_t flags;
    uint32_t first_length;
    uint32_t image_length;
};
// The header is copied byte for byte from the request, so padding or a changed field would shift
// every image that callers send.
static_assert(sizeof(FPGA_IMAGE_HEADER) == 12);

// Formats an image path; false when it does not fit a Windows path.
template <class... Args>
bool format_path(char (&out)[MAX_IMAGE_PATH], const char* format, Args... args)
{
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    // snprintf returns the length the whole text needs without its terminator, so 259 still fits
    // and 260 means the path was cut.
    int n = std::snprintf(out, sizeof out, format, args...);
#pragma GCC diagnostic pop
    return n >= 0 && static_cast<size_t>(n) < MAX_IMAGE_PATH;
}

// Raw access to word n of the port in configuration space, under the port lock; a transfer of nothing is traced
// and reads as 0.
uint32_t pcie_cfg_get_bus_data(DEVICE_EXTENSION* ext, uint32_t n)
{
    uint32_t value = 0;
    // The lock covers one transfer only. Sequences that read, change and write back a register are
    // not atomic through it; image write requests are serialized by image_lock instead.
    ext->port_lock->lock();
    uint32_t done = ext->bus_interface.get_bus_data(ext->capability_offset + 4 * n, &value, sizeof value);
    ext->port_lock->unlock();
    if (done == 0) {
        debug_print(DEBUG_TRACE, "pcie_dma: fpga:%s, configuration read of word %u transferred nothing\n",
                    ext->fpga_name, n);
        value = 0;
    }
    return value;
}

// Counterpart of the raw read. A transfer of nothing is only traced, so callers learn of a lost
// write solely through the status or control they read back later.
void pcie_cfg_set_bus_data(DEVICE_EXTENSION* ext, uint32_t n, uint32_t value)
{
    ext->port_lock->lock();
    uint32_t done = ext->bus_interface.set_bus_data(ext->capability_offset + 4 * n, &value, sizeof value);
    ext->port_lock->unlock();
    if (done == 0)
        debug_print(DEBUG_TRACE, "pcie_dma: fpga:%s, configuration write of word %u transferred nothing\n",
                    ext->fpga_name, n);
}

// Waits out a busy port; false when it stays busy.
bool port_busy_wait(DEVICE_EXTENSION* ext)
{
    if (!(pcie_cfg_read(ext, PORT_STATUS) & ST_BUSY))
        return true;
    // A busy port is asked for access before it is polled again. These bits stay set on return,
    // which is why callers read the control register again after this wait instead of using an
    // earlier value.
    pcie_cfg_write(ext, PORT_CONTROL, pcie_cfg_read(ext, PORT_CONTROL) | CTL_ENABLE | CTL_ACCESS_REQUEST);
    for (int i = 0; i < BUSY_EXTRA_READS; ++i)
        if (!(pcie_cfg_read(ext, PORT_STATUS) & ST_BUSY))
            return true;
    debug_print(DEBUG_ERROR, "pcie_dma: fpga:%s, configuration port stays busy\n", ext->fpga_name);
    return false;
}

// Steps common to every download: data present, port free, no error pending.
NTSTATUS port_download_checks(DEVICE_EXTENSION* ext, const uint8_t* data, size_t length)
{
    // An empty image is refused here, before the port is touched. This is also where a zero-length
    // file ends up after load_file has read it.
    if (!data || length == 0)
        return STATUS_UNSUCCESSFUL;
    if (!port_busy_wait(ext)) {
        // Leaves only the access request set, dropping the enable bit that the busy wait added.
        pcie_cfg_write(ext, PORT_CONTROL, CTL_HELD);
        return STATUS_UNSUCCESSFUL;
    }
    uint32_t status = pcie_cfg_read(ext, PORT_STATUS);
    // Old error bits would make port_check_written blame this download for an earlier failure, so
    // a port that still shows them is refused up front.
    if (status & (ST_ERROR | ST_OVERFLOW | ST_READ_COMPLETE)) {
        debug_print(DEBUG_ERROR, "pcie_dma: fpga:%s, configuration port not ready, status 0x%08X\n", ext->fpga_name,
                    status);
        return STATUS_UNSUCCESSFUL;
    }
    return STATUS_SUCCESS;
}

// Packs the image into 32-bit words with the first byte on top: bytes 01 02 03 04 go out as
// 0x01020304. Only whole words are sent, so for a length of 10 the loop runs at offsets 0 and 4
// and the last two bytes stay unsent.
void port_send_words(DEVICE_EXTENSION* ext, const uint8_t* data, size_t length)
{
    for (size_t i = 0; i + 4 <= length; i += 4) {
        uint32_t word = uint32_t{data[i]} << 24 | uint32_t{data[i + 1]} << 16 | uint32_t{data[i + 2]} << 8 |
                        uint32_t{data[i + 3]};
        pcie_cfg_write(ext, PORT_DATA, word);
    }
}

// After the words: a write or FIFO error fails the download and resets the port.
NTSTATUS port_check_written(DEVICE_EXTENSION* ext)
{
    (void)pcie_cfg_read(ext, PORT_CONTROL);
    // The words themselves are written without looking at the status, so this single read stands
    // for the whole transfer.
    uint32_t status = pcie_cfg_read(ext, PORT_STATUS);
    if (status & (ST_ERROR | ST_OVERFLOW)) {
        debug_print(DEBUG_ERROR, "pcie_dma: fpga:%s, configuration write failed, status 0x%08X\n", ext->fpga_name,
                    status);
        // The download bits are taken back before the reset, because pcie_cfg_reset puts back the
        // control value it finds.
        pcie_cfg_write(ext, PORT_CONTROL, CTL_HELD);
        pcie_cfg_reset(ext);
        return STATUS_UNSUCCESSFUL;
    }
    return STATUS_SUCCESS;
}

// Polls until the device reports that it started with the new image. Success leaves the control
// register at 0x1100, with the design switch on; a timeout leaves it at 0x100, access request
// only.
NTSTATUS port_end_of_startup(DEVICE_EXTENSION* ext)
{
    for (int i = 0; i < END_OF_STARTUP_READS; ++i) {
        if (pcie_cfg_read(ext, PORT_STATUS) & ST_END_OF_STARTUP) {
            pcie_cfg_write(ext, PORT_CONTROL, CTL_CONFIGURED);
            return STATUS_SUCCESS;
        }
        delay_execution(POLL_WAIT);
    }
    debug_print(DEBUG_ERROR, "pcie_dma: fpga:%s, no end of startup after the image\n", ext->fpga_name);
    pcie_cfg_write(ext, PORT_CONTROL, CTL_HELD);
    return STATUS_UNSUCCESSFUL;
}

// Selects the loader for a file: full uses pcie_fpga_load_full, the other two use
// pcie_fpga_load_partial with last false or true. A first part has to be followed by its last part
// to reach the end-of-startup wait.
enum class load_kind { full, first_part, last_part };

// On success the caller owns the file and must close it. Failure is logged as a warning only,
// since a missing partial image is a normal outcome for pcie_fpga_load_partial_files.
NTSTATUS pcie_fpga_open_image(const char* path, system_file** file, uint64_t* size)
{
    NTSTATUS status = system_file_open(path, file, size);
    if (!nt_success(status))
        debug_print(DEBUG_WARNING, "pcie_dma: cannot open image %s, status 0x%08X\n", path, status);
    return status;
}

// Reads the whole file and sends it; the file and the memory are given back in every case.
NTSTATUS load_file(DEVICE_EXTENSION* ext, const char* path, load_kind kind)
{
    system_file* file = nullptr;
    uint64_t size = 0;
    NTSTATUS status = pcie_fpga_open_image(path, &file, &size);
    if (!nt_success(status))
        return status;
    // An empty file still gets a one-byte block, so a null result can only mean that memory ran
    // out.
    auto* data = static_cast<uint8_t*>(pool_alloc(size ? size : 1));
    if (!data) {
        system_file_close(file);
        return STATUS_NO_MEMORY;
    }
    size_t read = 0;
    status = system_file_read(file, 0, data, size, &read);
    // A short read counts as a failure, so a truncated image is not sent to the device.
    if (nt_success(status) && read != size) {
        debug_print(DEBUG_ERROR, "pcie_dma: image %s: read %zu of %llu bytes\n", path, read,
                    static_cast<unsigned long long>(size));
        status = STATUS_END_OF_FILE;
    }
    if (nt_success(status)) {
        debug_print(DEBUG_TRACE, "pcie_dma: fpga:%s, loading %s (%llu bytes)\n", ext->fpga_name, path,
                    static_cast<unsigned long long>(size));
        status = kind == load_kind::full ? pcie_fpga_load_full(ext, data, read)
                                         : pcie_fpga_load_partial(ext, data, read, kind == load_kind::last_part);
    }
    pool_free(data);
    system_file_close(file);
    return status;
}

// Adapter from the flash library's register hook to pcie_bar_read. It reports 0 in every case, so
// an index outside the window shows up as a value of 0 and not as an error.
int bar_hook_read(void* context, uint32_t reg, uint32_t* value)
{
    *value = pcie_bar_read(static_cast<DEVICE_EXTENSION*>(context), reg);
    return 0;
}

int bar_hook_write(void* context, uint32_t reg, uint32_t value)
{
    pcie_bar_write(static_cast<DEVICE_EXTENSION*>(context), reg, value);
    return 0;
}
} // namespace

// The hooks carry ext as their context, so the extension must outlive any use of them.
spi_reg_hooks pcie_flash_hooks(DEVICE_EXTENSION* ext)
{
    return spi_reg_hooks{.context = ext, .spi_reg_write = bar_hook_write, .spi_reg_read = bar_hook_read};
}

uint32_t pcie_bar_read(DEVICE_EXTENSION* ext, uint32_t index)
{
    // The index counts 32-bit words while register_length counts bytes: a 0x1000-byte window
    // allows indexes 0 to 1023. An unmapped window or an index past its end reads as 0.
    if (!ext || !ext->registers || index >= ext->register_length / 4)
        return 0;
    return read_register(ext->registers + index);
}

void pcie_bar_write(DEVICE_EXTENSION* ext, uint32_t index, uint32_t value)
{
    if (!ext || !ext->registers || index >= ext->register_length / 4)
        return;
    write_register(ext->registers + index, value);
    // Keeps this register write ahead of the memory accesses that follow it.
    memory_barrier();
}

uint32_t pcie_cfg_read(DEVICE_EXTENSION* ext, uint32_t n)
{
    if (n >= PORT_READ_DATA_FIRST && n <= PORT_READ_DATA_LAST)
        return pcie_cfg_read_data(ext, n);
    return pcie_cfg_get_bus_data(ext, n);
}

void pcie_cfg_write(DEVICE_EXTENSION* ext, uint32_t n, uint32_t value)
{
    // Data words are left out of the trace, since an image would produce one line for every four
    // bytes.
    if (n != PORT_DATA)
        debug_print(DEBUG_TRACE, "pcie_dma: fpga:%s, configuration port word %u := 0x%08X\n", ext->fpga_name, n,
                    value);
    pcie_cfg_set_bus_data(ext, n, value);
}

// Reads a data word by switching the port to read access and restoring the control register
// afterwards. It returns 0 when the port stays busy or shows an error, which a caller cannot tell
// from a word that really is 0. It uses the raw read for word n because pcie_cfg_read would lead
// straight back here.
uint32_t pcie_cfg_read_data(DEVICE_EXTENSION* ext, uint32_t n)
{
    uint32_t before = pcie_cfg_get_bus_data(ext, PORT_CONTROL);
    if (!port_busy_wait(ext)) {
        pcie_cfg_write(ext, PORT_CONTROL, before);
        return 0;
    }
    // Read again because the busy wait may have set enable and access request. This later value is
    // the one put back at the end.
    uint32_t b = pcie_cfg_get_bus_data(ext, PORT_CONTROL);
    // Resets off, read access on: a control value of 0x1130 becomes 0x1103.
    pcie_cfg_write(ext, PORT_CONTROL, (b & ~CTL_RESETS) | CTL_ENABLE | CTL_READ_ENABLE | CTL_ACCESS_REQUEST);
    if (pcie_cfg_get_bus_data(ext, PORT_STATUS) & (ST_ERROR | ST_OVERFLOW)) {
        pcie_cfg_write(ext, PORT_CONTROL, b);
        return 0;
    }
    uint32_t value = pcie_cfg_get_bus_data(ext, n);
    pcie_cfg_write(ext, PORT_CONTROL, b);
    return value;
}

NTSTATUS pcie_cfg_reset(DEVICE_EXTENSION* ext)
{
    // While this is set, image_download turns new images away. Both outcomes below run on to the
    // line that clears it, so no early return may be added in between.
    ext->reset_busy.store(true);
    NTSTATUS status = STATUS_SUCCESS;
    uint32_t before = pcie_cfg_read(ext, PORT_CONTROL);
    if (!port_busy_wait(ext)) {
        pcie_cfg_write(ext, PORT_CONTROL, before);
        status = STATUS_UNSUCCESSFUL;
    } else {
        uint32_t c = pcie_cfg_read(ext, PORT_CONTROL);
        // A control value of 0x100 becomes 0x131. The read-back must show both reset bits set and
        // the status must show no error, otherwise the reset counts as failed.
        pcie_cfg_write(ext, PORT_CONTROL, c | CTL_ENABLE | CTL_RESETS | CTL_ACCESS_REQUEST);
        uint32_t f = pcie_cfg_read(ext, PORT_CONTROL);
        uint32_t s = pcie_cfg_read(ext, PORT_STATUS);
        if ((f & CTL_RESETS) != CTL_RESETS || (s & ST_ERROR)) {
            debug_print(DEBUG_ERROR, "pcie_dma: fpga:%s, configuration port reset failed (0x%08X, 0x%08X)\n",
                        ext->fpga_name, f, s);
            status = STATUS_UNSUCCESSFUL;
        }
        // Writing the earlier value back ends the reset, also after a failed one.
        pcie_cfg_write(ext, PORT_CONTROL, c);
    }
    ext->reset_busy.store(false);
    return status;
}

// Takes hold of the port ahead of a download by writing the access request alone, which clears
// enable and the design switch, then allows five status reads for it to become free. After
// success, pcie_fpga_release is the counterpart that gives the port up.
NTSTATUS pcie_fpga_wait_ready(DEVICE_EXTENSION* ext)
{
    pcie_cfg_write(ext, PORT_CONTROL, CTL_HELD);
    for (int i = 0; i < READY_READS; ++i) {
        if (!(pcie_cfg_read(ext, PORT_STATUS) & ST_BUSY))
            return STATUS_SUCCESS;
        delay_execution(POLL_WAIT);
    }
    debug_print(DEBUG_ERROR, "pcie_dma: fpga:%s, configuration port not free\n", ext->fpga_name);
    return STATUS_UNSUCCESSFUL;
}

// Drops the access request and turns the design switch on, keeping the other bits: 0x1100 becomes
// 0x1000.
void pcie_fpga_release(DEVICE_EXTENSION* ext)
{
    pcie_cfg_write(ext, PORT_CONTROL, (pcie_cfg_read(ext, PORT_CONTROL) & ~CTL_HELD) | CTL_DESIGN_SWITCH);
}

// Sends a complete image in one go: checks, download mode, words, error check, then the wait for
// end of startup. The image is in effect only when that last step succeeds.
NTSTATUS pcie_fpga_load_full(DEVICE_EXTENSION* ext, const uint8_t* data, size_t length)
{
    NTSTATUS status = port_download_checks(ext, data, length);
    if (!nt_success(status))
        return status;
    uint32_t control = pcie_cfg_read(ext, PORT_CONTROL);
    // Read enable and the resets must be off while writing. For example 0x1100 becomes 0x11101.
    pcie_cfg_write(ext, PORT_CONTROL, (control & ~CTL_DOWNLOAD_CLEAR) | CTL_DOWNLOAD_SET);
    port_send_words(ext, data, length);
    status = port_check_written(ext);
    if (!nt_success(status))
        return status;
    return port_end_of_startup(ext);
}

// Sends one part of a two-part image. The first part switches the port to download mode and leaves
// it there; the last part relies on that mode, sends its words and waits for end of startup.
// Calling it with last set and no first part before it would send words without download mode
// having been set here.
NTSTATUS pcie_fpga_load_partial(DEVICE_EXTENSION* ext, const uint8_t* data, size_t length, bool last)
{
    NTSTATUS status = port_download_checks(ext, data, length);
    if (!nt_success(status))
        return status;
    if (!last) {
        ext->saved_control = pcie_cfg_read(ext, PORT_CONTROL);
        pcie_cfg_write(ext, PORT_CONTROL, (ext->saved_control & ~CTL_DOWNLOAD_CLEAR) | CTL_DOWNLOAD_SET);
    }
    port_send_words(ext, data, length);
    if (!last)
        for (uint32_t i = 0; i < PAD_WORDS_AFTER_FIRST_PART; ++i)
            pcie_cfg_write(ext, PORT_DATA, PAD_WORD);
    status = port_check_written(ext);
    // After a first part there is no startup to wait for, since the device is still expecting the
    // last part.
    if (!nt_success(status) || !last)
        return status;
    status = port_end_of_startup(ext);
    ext->saved_control = SAVED_CONTROL_NONE;
    return status;
}

// Loads one part from a file. Callers load the first part before the last and bracket the pair
// with pcie_fpga_wait_ready and pcie_fpga_release, as pcie_fpga_load_partial_files does.
NTSTATUS pcie_fpga_load_file(DEVICE_EXTENSION* ext, const char* path, bool last)
{
    return load_file(ext, path, last ? load_kind::last_part : load_kind::first_part);
}

void pcie_read_flash_header(DEVICE_EXTENSION* ext)
{
    // Must be in place before the flash is read, because the flash code reaches the device through
    // these register hooks.
    spi_hook_scope scope(pcie_flash_hooks(ext));
    boot_info_block block{};
    flash_read_boot_info(block);
    // The name goes into a file path: only a plain folder name is taken, anything else is the default.
    std::string name = boot_info_variant_name(block);
    // The stored name is read up to 63 characters, so a missing terminator does no harm. The
    // warning appears when the block is invalid or its name was replaced; the replacement is used
    // either way.
    if (!boot_info_valid(block) || name != std::string(block.stage2_name, strnlen(block.stage2_name, 63)))
        debug_print(DEBUG_WARNING, "pcie_dma: fpga:%s, boot information not usable, variant %s\n", ext->fpga_name,
                    name.c_str());
    std::snprintf(ext->variant_name, sizeof ext->variant_name, "%s", name.c_str());
}

// Loads the board's full stage-2 image, whose path is built from the port version. A board model
// without image names gives STATUS_NO_SUCH_FILE.
NTSTATUS pcie_fpga_load_stage2_file(DEVICE_EXTENSION* ext)
{
    const image_set* names = pcie_board_model(ext->device_id).images;
    char path[MAX_IMAGE_PATH];
    if (!names || !format_path(path, names->stage2, static_cast<int>(ext->port_version)))
        return STATUS_NO_SUCH_FILE;
    NTSTATUS status = load_file(ext, path, load_kind::full);
    if (!nt_success(status))
        debug_print(DEBUG_ERROR, "pcie_dma: fpga:%s, stage-2 load of %s failed, status 0x%08X\n", ext->fpga_name,
                    path, status);
    return status;
}

// Loads the variant named in the flash as a clearing image followed by a partial image. Success
// does not always mean that something was loaded: it is also returned when a variant is already
// running or has no partial image file.
NTSTATUS pcie_fpga_load_partial_files(DEVICE_EXTENSION* ext)
{
    ext->fpga_version_copy = pcie_read_reg(ext, REG_FPGA_VERSION);
    ext->stage2_id_copy = pcie_read_reg(ext, REG_STAGE2_ID);
    if (ext->stage2_id_copy != 0)
        return STATUS_SUCCESS;   // the variant is already loaded

    pcie_read_flash_header(ext);
    const image_set* names = pcie_board_model(ext->device_id).images;
    char clearing[MAX_IMAGE_PATH], partial[MAX_IMAGE_PATH];
    const int version = static_cast<int>(ext->port_version);
    if (!names || !format_path(clearing, names->clearing, version) ||
        !format_path(partial, names->partial, version, ext->variant_name))
        return STATUS_NO_SUCH_FILE;

    system_file* file = nullptr;
    uint64_t size = 0;
    // Opened only to see whether it exists, before the clearing image is sent. Without this test a
    // missing partial image would be noticed only after the clearing image had gone to the device.
    if (!nt_success(pcie_fpga_open_image(partial, &file, &size))) {
        debug_print(DEBUG_WARNING, "pcie_dma: fpga:%s, no partial image for variant %s\n", ext->fpga_name,
                    ext->variant_name);
        return STATUS_SUCCESS;
    }
    system_file_close(file);

    NTSTATUS status = pcie_fpga_wait_ready(ext);
    if (!nt_success(status))
        return status;
    // The order is fixed: the clearing image puts the port into download mode, and the partial
    // image finishes the download. If clearing fails, the partial image is not sent.
    status = load_file(ext, clearing, load_kind::first_part);
    if (nt_success(status))
        status = load_file(ext, partial, load_kind::last_part);
    // Runs after a failed load too, so the port does not stay held by the access request.
    pcie_fpga_release(ext);
    if (!nt_success(status))
        debug_print(DEBUG_ERROR, "pcie_dma: fpga:%s, variant %s not loaded, status 0x%08X\n", ext->fpga_name,
                    ext->variant_name, status);
    return status;
}

namespace {
// The parts a download's flags select, checked against the data; false when one runs past it.
bool download_fits(const FPGA_IMAGE_HEADER& h, size_t length)
{
    // The caller has already checked that length covers the header; a smaller value would wrap
    // around to a huge size here.
    const uint64_t data = length - sizeof h;
    if (!(h.flags & IMAGE_TWO_PART))
        return h.image_length <= data;
    // Both parts lie one behind the other, so their sum must fit. With lengths 100 and 200 the
    // request needs at least 12 + 300 = 312 bytes. The sum is taken in 64 bits so that two large
    // 32-bit lengths cannot wrap to a small one.
    if (h.flags & IMAGE_BOTH_PARTS)
        return uint64_t{h.first_length} + h.image_length <= data;
    if ((h.flags & IMAGE_CLEARING_PART) && h.first_length > data)
        return false;
    if ((h.flags & IMAGE_PARTIAL_PART) && h.image_length > data)
        return false;
    return true;
}

// Handles one write request: takes the header, checks the lengths, holds the port, sends the
// selected parts and releases the port. The caller must hold image_lock, and written is set only
// on success.
NTSTATUS image_download(DEVICE_EXTENSION* ext, request* req, size_t* written)
{
    if (ext->reset_busy.load())
        return STATUS_UNSUCCESSFUL;
    void* buffer = nullptr;
    size_t length = 0;
    NTSTATUS status = request_retrieve_input_buffer(req, 0, &buffer, &length);
    if (!nt_success(status))
        return status;
    FPGA_IMAGE_HEADER h{};
    if (length < sizeof h)
        return STATUS_INVALID_PARAMETER;
    // Copied out so that the request buffer needs no particular alignment.
    std::memcpy(&h, buffer, sizeof h);
    if (!download_fits(h, length))
        return STATUS_INVALID_PARAMETER;
    const uint8_t* data = static_cast<const uint8_t*>(buffer) + sizeof h;

    status = pcie_fpga_wait_ready(ext);
    if (!nt_success(status))
        return status;
    // Without the two-part flag the data is one full image of image_length bytes, and first_length
    // is ignored.
    if (!(h.flags & IMAGE_TWO_PART)) {
        status = pcie_fpga_load_full(ext, data, h.image_length);
    } else if (h.flags & IMAGE_BOTH_PARTS) {
        if ((h.flags & (IMAGE_CLEARING_PART | IMAGE_PARTIAL_PART)) != (IMAGE_CLEARING_PART | IMAGE_PARTIAL_PART))
            return STATUS_INVALID_PARAMETER;
        // The second part starts right behind the first: with a first_length of 100 it begins at
        // byte 112 of the request.
        status = pcie_fpga_load_partial(ext, data, h.first_length, false);
        if (nt_success(status))
            status = pcie_fpga_load_partial(ext, data + h.first_length, h.image_length, true);
    } else {
        // A request may carry a single part, which then starts directly after the header. This
        // lets a caller send the clearing and partial images in separate writes.
        if (h.flags & IMAGE_CLEARING_PART)
            status = pcie_fpga_load_partial(ext, data, h.first_length, false);
        if (nt_success(status) && (h.flags & IMAGE_PARTIAL_PART))
            status = pcie_fpga_load_partial(ext, data, h.image_length, true);
    }
    if (!nt_success(status))
        return status;
    pcie_fpga_release(ext);
    *written = length;
    return STATUS_SUCCESS;
}

// The write queue's callback: one image download at a time.
void pcie_fpga_io_write(queue* q, request* req, size_t)
{
    DEVICE_EXTENSION* ext = pcie_get_extension(queue_get_device(q));
    // Held until the request is completed, so the port sequences of two downloads cannot mix.
    // Failures also run through to the completion below, so each request is completed exactly
    // once.
    ext->image_lock->acquire();
    size_t written = 0;
    NTSTATUS status = image_download(ext, req, &written);
    if (!nt_success(status))
        debug_print(DEBUG_ERROR, "pcie_dma: fpga:%s, image download failed, status 0x%08X\n", ext->fpga_name, status);
    // A successful write reports the full request length, header included; a failed one reports 0
    // bytes.
    request_complete_with_information(req, status, nt_success(status) ? written : 0);
    ext->image_lock->release();
}

// The variant name of a board without partial images: its topology.
const char* topology_name(uint32_t topology)
{
    switch (topology) {
    case 1: return "1d1s";
    case 2: return "2d2s";
    case 4: return "4d4s";
    case 8: return "8d8s";
    default: return "unknown";
    }
}
} // namespace

// Creates the write queue and the two locks, and puts the shared state at its starting values.
// Port access depends on port_lock, so this must have succeeded before any pcie_cfg function is
// used.
NTSTATUS pcie_fpga_boot_init(DEVICE_EXTENSION* ext)
{
    NTSTATUS status = pcie_queue_add(ext, {nullptr, pcie_fpga_io_write}, request_type::write, &ext->image_queue);
    if (!nt_success(status))
        return status;
    status = spin_lock_create(ext->device, &ext->port_lock);
    if (!nt_success(status)) {
        debug_print(DEBUG_ERROR, "pcie_dma: WdfSpinLockCreate failed\n");
        return status;
    }
    status = wait_lock_create(ext->device, &ext->image_lock);
    if (!nt_success(status)) {
        debug_print(DEBUG_ERROR, "pcie_dma: WdfWaitLockCreate failed\n");
        return status;
    }
    ext->reset_busy.store(false);
    ext->saved_control = SAVED_CONTROL_NONE;
    return STATUS_SUCCESS;
}

// Gets the bus interface that all port access goes through and sets the port's offset. It must run
// before pcie_fpga_power_up and is paired with pcie_fpga_release_hardware.
NTSTATUS pcie_fpga_prepare(DEVICE_EXTENSION* ext)
{
    NTSTATUS status = device_query_bus_interface(ext->device, BUS_INTERFACE_VERSION, &ext->bus_interface);
    if (!nt_success(status)) {
        debug_print(DEBUG_ERROR, "pcie_dma: query of the bus interface failed\n");
        return status;
    }
    ext->capability_present = 1;
    ext->capability_offset = CONFIG_PORT_OFFSET;
    // A snapshot of the port's words for the trace, read in one transfer directly from the bus
    // interface.
    ext->bus_interface.get_bus_data(CONFIG_PORT_OFFSET, ext->capability_copy, sizeof ext->capability_copy);
    for (uint32_t i = 0; i < std::size(ext->capability_copy); ++i)
        debug_print(DEBUG_TRACE, "pcie_dma: configuration port word %u: 0x%08X\n", i, ext->capability_copy[i]);
    return STATUS_SUCCESS;
}

// Gives back the reference taken by the interface query in pcie_fpga_prepare; the port must not be
// accessed after this.
void pcie_fpga_release_hardware(DEVICE_EXTENSION* ext) { ext->bus_interface.dereference(); }

// Brings the device to its running design: port version, then the stage-2 image if it is not
// configured yet, then the variant. Boards without partial reconfiguration skip both loads.
NTSTATUS pcie_fpga_power_up(DEVICE_EXTENSION* ext)
{
    ext->port_version = pcie_fpga_read_port_version(ext);
    if (ext->port_version > MAX_PORT_VERSION) {
        debug_print(DEBUG_ERROR, "pcie_dma: fpga:%s, configuration port version %u is not supported\n",
                    ext->fpga_name, ext->port_version);
        return STATUS_UNSUCCESSFUL;
    }
    const board_model& model = pcie_board_model(ext->device_id);
    if (model.partial_reconfiguration) {
        if (pcie_read_reg(ext, REG_CONFIGURATION_STATE) != CONFIGURED_STATE) {
            NTSTATUS status = pcie_fpga_load_stage2_file(ext);
            if (!nt_success(status))
                return status;
        }
        delay_execution(std::chrono::milliseconds(2));
        NTSTATUS status = pcie_fpga_load_partial_files(ext);
        if (!nt_success(status))
            return status;
        delay_execution(std::chrono::milliseconds(1));
        // Read again because loading a variant changes the design behind these registers; the
        // earlier copies were taken before the load.
        ext->fpga_version_copy = pcie_read_reg(ext, REG_FPGA_VERSION);
        ext->stage2_id_copy = pcie_read_reg(ext, REG_STAGE2_ID);
    }
    // These boards take their name from the topology register, for example 2 gives 2d2s. This
    // replaces any name read from the flash.
    if (model.variant == variant_source::topology)
        std::snprintf(ext->variant_name, sizeof ext->variant_name, "%s",
                      topology_name(pcie_read_reg(ext, REG_TOPOLOGY)));
    return STATUS_SUCCESS;
}

// The version is the low 16 bits of word 3, so 0x0001000F gives 15, the highest version accepted
// at power-up.
uint16_t pcie_fpga_read_port_version(DEVICE_EXTENSION* ext)
{
    return static_cast<uint16_t>(pcie_cfg_get_bus_data(ext, PORT_VERSION) & PORT_VERSION_MASK);
}

} // namespace cxp_driver
