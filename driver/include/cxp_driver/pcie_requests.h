// The board's driver interface: device-interface class, control-request codes and request records, shared by
// the driver and its clients. All records are little-endian with the field order and sizes below.
#pragma once

#include <cstddef>
#include <cstdint>

namespace cxp_driver {

// Device-interface class of the board: one instance per board, enumerated in board order.
inline constexpr const char* PCIE_DEVICE_INTERFACE_CLASS = "{4B72CE3A-254E-43FF-ADFA-C19ABE07DFC7}";

// Control codes: device type << 16 | access << 14 | function << 2 | method.
inline constexpr uint32_t METHOD_OUT_DIRECT = 2;
// The access value lands in bits 14 and 15 of a control code, so read access adds 0x4000.
inline constexpr uint32_t FILE_ANY_ACCESS = 0;
inline constexpr uint32_t FILE_READ_ACCESS = 1;
// For example device type 0x22, function 0x900, any access and method 2 give 0x220000 | 0 | 0x2400
// | 2 = 0x222402. Nothing is masked: a function above 0xFFF would spill into the access bits, and
// a method above 3 into the function.
constexpr uint32_t pcie_ctl_code(uint32_t device_type, uint32_t function, uint32_t access, uint32_t method)
{
    return (device_type << 16) | (access << 14) | (function << 2) | method;
}

inline constexpr uint32_t PCIE_DEVICE_TYPE = 0x22;
// Shifted by 16 this sets the top bit of the code, which is why codes are built and compared as
// unsigned 32-bit values.
inline constexpr uint32_t PCIE_FLASH_DEVICE_TYPE = 0x8022;

inline constexpr uint32_t IOCTL_PCIE_GET_FPGA_STATUS = pcie_ctl_code(0x22, 0x800, FILE_ANY_ACCESS, METHOD_OUT_DIRECT);
inline constexpr uint32_t IOCTL_PCIE_GET_BOARD_INFO = pcie_ctl_code(0x22, 0x801, FILE_ANY_ACCESS, METHOD_OUT_DIRECT);
inline constexpr uint32_t IOCTL_PCIE_DMA_START = pcie_ctl_code(0x22, 0x900, FILE_ANY_ACCESS, METHOD_OUT_DIRECT);
inline constexpr uint32_t IOCTL_PCIE_DMA_STOP = pcie_ctl_code(0x22, 0x901, FILE_ANY_ACCESS, METHOD_OUT_DIRECT);
inline constexpr uint32_t IOCTL_PCIE_DMA_WAIT = pcie_ctl_code(0x22, 0x902, FILE_ANY_ACCESS, METHOD_OUT_DIRECT);
inline constexpr uint32_t IOCTL_PCIE_PIO_WRITE = pcie_ctl_code(0x22, 0x903, FILE_ANY_ACCESS, METHOD_OUT_DIRECT);
inline constexpr uint32_t IOCTL_PCIE_PIO_READ = pcie_ctl_code(0x22, 0x904, FILE_ANY_ACCESS, METHOD_OUT_DIRECT);
inline constexpr uint32_t IOCTL_PCIE_DMA_ADD_BUF = pcie_ctl_code(0x22, 0x905, FILE_ANY_ACCESS, METHOD_OUT_DIRECT);
inline constexpr uint32_t IOCTL_PCIE_DMA_GET_BUF = pcie_ctl_code(0x22, 0x906, FILE_ANY_ACCESS, METHOD_OUT_DIRECT);
inline constexpr uint32_t IOCTL_PCIE_DMA_SET_PARAM = pcie_ctl_code(0x22, 0x907, FILE_ANY_ACCESS, METHOD_OUT_DIRECT);
inline constexpr uint32_t IOCTL_PCIE_PIO_BLOCK = pcie_ctl_code(0x22, 0x910, FILE_ANY_ACCESS, METHOD_OUT_DIRECT);
// From here to the port requests the codes carry read access: function 0 gives 0x220000 | 0x4000 |
// 2 = 0x224002.
inline constexpr uint32_t IOCTL_PCIE_FAN_SET_DUTY = pcie_ctl_code(0x22, 0x000, FILE_READ_ACCESS, METHOD_OUT_DIRECT);
inline constexpr uint32_t IOCTL_PCIE_FAN_AUTO = pcie_ctl_code(0x22, 0x001, FILE_READ_ACCESS, METHOD_OUT_DIRECT);
inline constexpr uint32_t IOCTL_PCIE_GET_HEALTH = pcie_ctl_code(0x22, 0x002, FILE_READ_ACCESS, METHOD_OUT_DIRECT);
inline constexpr uint32_t IOCTL_PCIE_EVENT_REGISTER = pcie_ctl_code(0x22, 0x100, FILE_READ_ACCESS, METHOD_OUT_DIRECT);
inline constexpr uint32_t IOCTL_PCIE_EVENT_UNREGISTER = pcie_ctl_code(0x22, 0x101, FILE_READ_ACCESS, METHOD_OUT_DIRECT);
inline constexpr uint32_t IOCTL_PCIE_PORT_CLAIM = pcie_ctl_code(0x22, 0x200, FILE_READ_ACCESS, METHOD_OUT_DIRECT);
inline constexpr uint32_t IOCTL_PCIE_PORT_RELEASE = pcie_ctl_code(0x22, 0x201, FILE_READ_ACCESS, METHOD_OUT_DIRECT);
// The flash codes use the second device type, so their small function numbers do not collide with
// those above. The final 2 is METHOD_OUT_DIRECT.
inline constexpr uint32_t IOCTL_PCIE_FLASH_INFO_WRITE = pcie_ctl_code(0x8022, 0, FILE_ANY_ACCESS, 2);
inline constexpr uint32_t IOCTL_PCIE_FLASH_INFO_READ = pcie_ctl_code(0x8022, 1, FILE_ANY_ACCESS, 2);
inline constexpr uint32_t IOCTL_PCIE_FLASH_WRITE = pcie_ctl_code(0x8022, 2, FILE_ANY_ACCESS, 2);
inline constexpr uint32_t IOCTL_PCIE_FLASH_READ = pcie_ctl_code(0x8022, 3, FILE_ANY_ACCESS, 2);

// Driver and clients agree only through these numbers. The checks stop the build when a change to
// a function, an access value or the formula would alter a code.
static_assert(IOCTL_PCIE_GET_FPGA_STATUS == 0x222002 && IOCTL_PCIE_GET_BOARD_INFO == 0x222006);
static_assert(IOCTL_PCIE_DMA_START == 0x222402 && IOCTL_PCIE_DMA_STOP == 0x222406 && IOCTL_PCIE_DMA_WAIT == 0x22240A);
static_assert(IOCTL_PCIE_PIO_WRITE == 0x22240E && IOCTL_PCIE_PIO_READ == 0x222412);
static_assert(IOCTL_PCIE_DMA_ADD_BUF == 0x222416 && IOCTL_PCIE_DMA_GET_BUF == 0x22241A);
static_assert(IOCTL_PCIE_DMA_SET_PARAM == 0x22241E && IOCTL_PCIE_PIO_BLOCK == 0x222442);
static_assert(IOCTL_PCIE_FAN_SET_DUTY == 0x224002 && IOCTL_PCIE_FAN_AUTO == 0x224006 && IOCTL_PCIE_GET_HEALTH == 0x22400A);
static_assert(IOCTL_PCIE_EVENT_REGISTER == 0x224402 && IOCTL_PCIE_EVENT_UNREGISTER == 0x224406);
static_assert(IOCTL_PCIE_PORT_CLAIM == 0x224802 && IOCTL_PCIE_PORT_RELEASE == 0x224806);
static_assert(IOCTL_PCIE_FLASH_INFO_WRITE == 0x80220002 && IOCTL_PCIE_FLASH_INFO_READ == 0x80220006);
static_assert(IOCTL_PCIE_FLASH_WRITE == 0x8022000A && IOCTL_PCIE_FLASH_READ == 0x8022000E);

inline constexpr uint32_t PCIE_DMA_CHANNELS = 8;
// The value of PCIE_DMA_PARAM::tap_format that selects the two-sided line order.
inline constexpr uint32_t PCIE_TAP_FORMAT_TWO_SIDED = 65;
// Reported to clients in the driver_version field of PCIE_BOARD_INFO.
inline constexpr uint32_t PCIE_DRIVER_VERSION = 0x01020001;

struct PCIE_PIO_MCB_IN {
    // The byte offset is four times the index: index 0x2015 is the register at byte 0x8054.
    uint32_t index;   // 32-bit word index into the register window
    uint32_t value;   // 0 for a read
};

struct PCIE_PIO_MCB_OUT {
    uint32_t value;
};

// Followed by count words for a write.
struct PCIE_PIO_BLOCK {
    uint32_t direction;        // 1 write, any other value read
    uint32_t auto_increment;   // 1: the index advances after each word
    // With auto_increment 1, start 0x10 and count 3 cover words 0x10, 0x11 and 0x12; without it
    // the index stays at 0x10 for all three.
    uint32_t start;
    // A write request is 16 + 4 * count bytes long, so count 3 makes 28 bytes.
    uint32_t count;
};

// Followed by buffer_count u64 user addresses.
struct PCIE_DMA_START {
    uint32_t channel;
    uint32_t buffer_size;
    // Also fixes the length of the request: 24 + 8 * buffer_count bytes. The position of an
    // address in that list is the index by which the buffer is armed and collected later.
    uint32_t buffer_count;
    uint32_t flags;   // non-zero: buffer 0 armed at once, ring links continuous
    // The four 32-bit fields before it put the handle at offset 16, on its natural boundary, so
    // the record has no hidden padding.
    uint64_t event;   // completion event handle of the calling process
};

// Gives one buffer back to the channel for another frame. A client sends it for each buffer after
// a start with flags 0, and again once it has finished with a collected buffer.
struct PCIE_DMA_ADD_BUF {
    uint32_t channel;
    uint32_t index;
};

struct PCIE_DMA_ADD_BUF_RESULT {
    uint32_t index;
    uint32_t status_bits_8_19;
    uint32_t status_bits_20_31;
};

struct PCIE_DMA_GET_BUF {
    uint32_t channel;
};

// The client passes index back in a PCIE_DMA_ADD_BUF to reuse the buffer, after checking that a
// buffer was returned at all.
struct PCIE_DMA_GET_BUF_RESULT {
    uint32_t index;           // last completed buffer, 0xFFFFFFFF when none
    uint32_t progress_low;    // low 16 bits of the progress word
    uint32_t progress_high;   // completed buffers waiting
};

struct PCIE_DMA_WAIT_IN {
    uint32_t channel;
    uint32_t timeout_ms;   // 0xFFFFFFFF: no timeout
};

struct PCIE_DMA_FPGA_INFO {
    uint32_t last_index;
};

struct PCIE_DMA_PARAM {
    uint32_t channel;
    uint32_t xsize;             // line width in pixels, kept but not used
    uint32_t ysize;             // line count
    uint32_t dma_line_size;     // line bytes
    uint32_t dma_stride_size;   // line pitch
    uint32_t tap_format;        // 65: two-sided line order
};

struct PCIE_USER_EVENT {
    uint32_t slot;
    // Spelled out so that event sits at offset 8 whatever alignment the compiler gives 64-bit
    // integers; otherwise a 32-bit and a 64-bit build could lay the record out differently.
    uint32_t reserved;
    uint64_t event;
};

struct PCIE_PORT_CLAIM {
    uint32_t port;
    uint32_t link_mask;
};

struct PCIE_FLASH_RW {
    uint32_t offset;
    uint32_t length;
};

// The driver fills the first 24 bytes and leaves the reserved 8 untouched, so a client must read
// no meaning into them.
struct PCIE_FPGA_STATUS {
    uint32_t boot_version;
    uint32_t device_id;
    uint32_t link_count;
    uint32_t topology;
    uint32_t max_speed;
    uint32_t stage2_id;
    uint8_t reserved[8];
};

// The reserved fields stand where a compiler would pad or where the record must end on a 4-byte
// boundary. The offsets run 8 for fpga_version, 16 for family, 80 for model, 144 for
// firmware_variant, 208 for product_id and 224 for board_index, 228 bytes in all.
struct PCIE_BOARD_INFO {
    uint16_t reserved0;
    // The device id plus 0x100, cut to 16 bits: device 0x80 reports 0x180.
    uint16_t board_type;
    uint8_t hardware_byte;
    uint8_t hardware_bits;
    uint8_t reserved1[2];
    uint32_t fpga_version;
    uint32_t driver_version;
    char family[64];
    char model[64];
    char firmware_variant[64];
    // At most 15 characters and a terminating 0. Characters other than capital letters and digits
    // arrive as spaces.
    char product_id[16];
    // This and the next field are two halves of one register: 0x35 gives board_index 3 and
    // board_low_bits 5.
    uint8_t board_index;
    uint8_t board_low_bits;
    uint8_t reserved2[2];
};

// Besides being the reply record, this is the driver's live state, which the health timer and the
// fan requests update field by field with atomic accesses. Its fields must stay naturally aligned
// for that.
struct THERMAL_STATE {
    uint32_t mode;   // 1 automatic, 0 manual
    // In percent, like current_duty. It keeps its last value while the mode is automatic.
    uint32_t manual_duty;
    uint32_t current_duty;
    // Derived from the tachometer period; 0 for a standing fan.
    float fan_speed;
    float temperature;
    uint8_t reserved[12];
};

// The records cross the driver boundary as raw bytes. A failed size check means that a client
// built with the earlier layout would no longer understand the driver.
static_assert(sizeof(PCIE_PIO_MCB_IN) == 8 && sizeof(PCIE_PIO_MCB_OUT) == 4 && sizeof(PCIE_PIO_BLOCK) == 16);
static_assert(sizeof(PCIE_DMA_START) == 24 && sizeof(PCIE_DMA_ADD_BUF) == 8 && sizeof(PCIE_DMA_ADD_BUF_RESULT) == 12);
static_assert(sizeof(PCIE_DMA_GET_BUF) == 4 && sizeof(PCIE_DMA_GET_BUF_RESULT) == 12);
static_assert(sizeof(PCIE_DMA_WAIT_IN) == 8 && sizeof(PCIE_DMA_FPGA_INFO) == 4 && sizeof(PCIE_DMA_PARAM) == 24);
static_assert(sizeof(PCIE_USER_EVENT) == 16 && sizeof(PCIE_PORT_CLAIM) == 8 && sizeof(PCIE_FLASH_RW) == 8);
static_assert(sizeof(PCIE_FPGA_STATUS) == 32 && sizeof(PCIE_BOARD_INFO) == 228 && sizeof(THERMAL_STATE) == 32);
static_assert(offsetof(PCIE_BOARD_INFO, fpga_version) == 8 && offsetof(PCIE_BOARD_INFO, family) == 16);
static_assert(offsetof(PCIE_BOARD_INFO, product_id) == 208 && offsetof(PCIE_BOARD_INFO, board_index) == 224);
static_assert(offsetof(PCIE_DMA_START, event) == 16);

} // namespace cxp_driver
