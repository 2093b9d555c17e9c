// The device port (kind 2): the device's pseudo-registers as one table, its user-set bank, and the window onto
// the board's registers (addresses up to 0xFFFFFFFF), where the device keeps a few registers itself and the
// standard boards show some in other units.
#include "device.h"

#include "board_units.h"
#include "interface.h"
#include "module_port.h"

#include <cxp_board/card_manager.h>
#include <cxp_board/card_regs.h>

#include <algorithm>
#include <cstring>

namespace cxp::producer {
namespace {

// Device port registers 0x3eRRRRffffSSSS.
constexpr uint64_t dev(uint64_t r, uint64_t sub = kSubValue) { return port_address(kModuleDevice, r, kGroupPlain, sub); }
// Sub-address of a text's size row. text_row takes it with the value address, so the length and
// the bytes both come from one text function.
constexpr uint64_t kSubSize = 0x0081;
// The acquisition bank and the device-held bank of the device XML; the user-set bank is 0x3d.
constexpr uint64_t acq(uint64_t sub) { return port_address(kModuleDevice, 0, 0xfffd, sub); }
constexpr uint64_t held(uint64_t sub) { return port_address(kModuleDevice, 0, 0xfffc, sub); }
// The user sets have a module number of their own, so their addresses cannot meet a row of the
// device bank and the two tables can be searched one after the other.
constexpr uint64_t kModuleDeviceUserSet = 0x3d;

// Sub-addresses inside group 0xfffd, not whole addresses: they mean something only after passing
// through acq().
enum AcquisitionRegister : uint64_t {
    kAcqScanMode = 0x0010,
    kAcqFramesPerBuffer = 0x0011,
    kAcqMultiFrameHeight = 0x0012,
    kAcqLineHeight = 0x0020,
    kAcqCameraOnline = 0x0030,
    kAcqRemotePacketSize = 0x0040,
    kAcqDmaDelayUnit = 0x0100,
};
// Sub-addresses for held(), four apart because each register is one 32-bit word. Each is backed by
// a member of the device that starts at 0, and a write changes only that member.
enum HeldRegister : uint64_t {
    kHeldIspSwitch = 0x0000,
    kHeldIspZkMode = 0x0004,
    kHeldIspBayerEnable = 0x0008,
    kHeldIspOutputFormat = 0x000c,
    kHeldParamsLocked = 0x0010,
};
// Registers below 0xFFFFFFFF that the device keeps itself.
enum IspRegister : uint32_t {
    // Unlike the two enums above, these are complete port addresses. They lie inside the range
    // that otherwise goes to the board, so they work only because the table is searched before
    // that range is tried.
    kIspCxpRevision = 0x20000001,
    kIspLineMode = 0x20000004,
    kIspLineHeight = 0x20000005,
    kIspCount = 0x20000010,
    kIspWidth = 0x20000011,
    kIspLines = 0x20000012,
};
// Board register that follows the scan mode as a flag: 1 for line scan, 0 for any other mode.
constexpr uint32_t kBoardScanMode = 0x2016;

// Out-of-range heights are moved to the nearest limit instead of being refused: 0 and 1 become 2,
// and 3000000000 becomes 2000000000.
uint32_t clamp_line_height(uint32_t v) { return std::clamp(v, kLineHeightMin, kLineHeightMax); }

// Copies the bytes because the caller's buffer need not be aligned for a float. The buffer must
// hold at least four bytes, which write_board_register checks before it calls this.
float read_f32(const void* buffer) {
    float value = 0;
    std::memcpy(&value, buffer, sizeof value);
    return value;
}

// A register the device holds for its XML and answers as it was written.
template <uint32_t CGentlDevice::*Field>
int32_t read_held(CGentlDevice& device, void* buffer, size_t* size) {
    return answer_number<uint32_t>(device.*Field, buffer, size);
}
// Takes four bytes from the buffer, which is why the rows using it carry 4. The member pointer is
// a template argument, so each register gets a plain function without captures that fits into the
// table.
template <uint32_t CGentlDevice::*Field>
int32_t write_held(CGentlDevice& device, const void* buffer, size_t*) {
    device.*Field = read_u32(buffer);
    return GC_ERR_SUCCESS;
}

}  // namespace

// A field of the ISP window as the camera's geometry makes it now.
template <uint32_t CGentlDevice::CameraGeometry::*Field>
int32_t CGentlDevice::read_isp_window(CGentlDevice& device, void* buffer, size_t* size) {
    // Starts from the stored geometry, because camera_geometry leaves it as it was when the camera
    // cannot be read. The register therefore still gives the last known window, and the status is
    // not needed.
    CameraGeometry geometry = device.current_geometry();
    device.camera_geometry(&geometry);
    return answer_number<uint32_t>(geometry.*Field, buffer, size);
}

// The rows hold no state of a device: each handler gets the device as its argument, so one table
// serves every open device. The lambdas may use private members because they are written inside a
// member function. A null write handler marks a register without a write of its own.
BankTable<CGentlDevice> CGentlDevice::device_bank() {
    using D = CGentlDevice;
    using Buffer = void*;
    using Input = const void*;
    // Static, so the rows outlive the call that returns them and are built only once.
    static const BankRow<D> rows[] = {
        {dev(0x00), 0, [](D& d, Buffer b, size_t* s) { return d.LoadProducerXml(d.device_archive_, b, s); }, nullptr},
        text_row<D>(dev(0x01), dev(0x01, kSubSize),
                    [](D& d, std::string* t) -> int32_t { return d.id_.empty() ? GC_ERR_ERROR : text_bytes(d.id_.c_str(), t); }),
        text_row<D>(dev(0x02), dev(0x02, kSubSize), [](D& d, std::string* t) { return d.device_info_bytes(DEVICE_INFO_VENDOR, t); }),
        text_row<D>(dev(0x03), dev(0x03, kSubSize), [](D& d, std::string* t) { return d.device_info_bytes(DEVICE_INFO_MODEL, t); }),
        text_row<D>(dev(0x04), dev(0x04, kSubSize),
                    [](D& d, std::string* t) { return d.device_info_bytes(DEVICE_INFO_ACCESS_STATUS, t); }),
        {dev(0x07), 0,
         [](D& d, Buffer b, size_t* s) { return answer_number<uint16_t>(static_cast<uint16_t>(d.streams.size()), b, s); },
         nullptr},
        text_row<D>(dev(0x08), dev(0x08, kSubSize), [](D& d, std::string* t) { return d.stream_id_text(t); }),
        // The PCIe link field of the board's link status: bits 3 to 6.
        {dev(0x09), 0,
         [](D& d, Buffer b, size_t* s) {
             // Example: a status word of 0x4B shifted right by 3 is 9, and the mask keeps 9; bits
             // 0 to 2 and those above 6 are dropped.
             uint32_t status_word = 0;
             get_card_reg(&d.card_, cxp_reg::pcie_link_status, &status_word, sizeof status_word);
             return answer_number<uint32_t>((status_word >> 3) & 0xF, b, s);
         },
         nullptr},

        // The acquisition settings: each write also goes to the slot, so that it survives a close.
        {acq(kAcqScanMode), 4, [](D& d, Buffer b, size_t* s) { return answer_number<uint32_t>(d.record_.scan_mode, b, s); },
         [](D& d, Input b, size_t*) -> int32_t {
             // The mode is stored as written, without a range check. Only 2 switches to line scan,
             // so 0, 1 or 7 all put the board in area mode but read back unchanged.
             const uint32_t v = read_u32(b);
             d.record_.scan_mode = v;
             const uint32_t line = v == kLineScan ? 1 : 0;
             set_card_reg(&d.card_, kBoardScanMode, &line, sizeof line);
             d.record_.line_mode = d.record_.line_mode_register = line;
             // Entering line scan puts the configured height in force, replacing whatever a write
             // to the ISP line-height register had left there. Leaving line scan does not touch
             // it.
             if (line) d.record_.line_height = d.record_.line_height_setting;
             d.copy_back_parameters();
             return GC_ERR_SUCCESS;
         }},
        // The writes of the two factors of the multi-frame height store it anew; its read computes it from the
        // camera's height as it is now.
        {acq(kAcqFramesPerBuffer), 4,
         [](D& d, Buffer b, size_t* s) { return answer_number<uint32_t>(d.record_.frames_per_buffer, b, s); },
         [](D& d, Input b, size_t*) -> int32_t {
             d.record_.frames_per_buffer = read_u32(b);
             // This copy still carries the old multi-frame height. The recomputation after it
             // corrects both the record and the slot, so the order does no harm; if the camera's
             // height cannot be read, both keep the old product.
             d.copy_back_parameters();
             d.recompute_multi_frame_height();
             return GC_ERR_SUCCESS;
         }},
        {acq(kAcqMultiFrameHeight), 0,
         [](D& d, Buffer b, size_t* s) -> int32_t {
             // Zero stands for no known height, so it is reported as an invalid value and not
             // handed out as a buffer height.
             const uint32_t height = d.multi_frame_height();
             if (height == 0) return GC_ERR_INVALID_VALUE;
             return answer_number<uint32_t>(height, b, s);
         },
         nullptr},
        {acq(kAcqLineHeight), 4,
         [](D& d, Buffer b, size_t* s) { return answer_number<uint32_t>(d.record_.line_height_setting, b, s); },
         [](D& d, Input b, size_t*) -> int32_t {
             // Sets both the configured height and the one in force, clamped alike, so a write of
             // 1 reads back as 2. Only the configured one is copied to the slot.
             d.record_.line_height_setting = d.record_.line_height = clamp_line_height(read_u32(b));
             d.copy_back_parameters();
             return GC_ERR_SUCCESS;
         }},
        {acq(kAcqCameraOnline), 0,
         [](D& d, Buffer b, size_t* s) { return answer_number<uint32_t>(is_camera_online(&d.card_) ? 1 : 0, b, s); },
         nullptr},
        {acq(kAcqRemotePacketSize), 4,
         [](D& d, Buffer b, size_t* s) { return answer_number<uint32_t>(d.record_.remote_packet_size, b, s); },
         [](D& d, Input b, size_t*) -> int32_t {
             d.record_.remote_packet_size = read_u32(b);
             d.copy_back_parameters();
             return GC_ERR_SUCCESS;
         }},
        {acq(kAcqDmaDelayUnit), 4,
         [](D& d, Buffer b, size_t* s) {
             // The field has 64 bits and the register 32. The write below stores 32-bit values
             // only, so what it stored comes back whole.
             return answer_number<uint32_t>(static_cast<uint32_t>(d.record_.dma_delay_unit), b, s);
         },
         [](D& d, Input b, size_t*) -> int32_t {
             d.record_.dma_delay_unit = read_u32(b);
             d.copy_back_parameters();
             d.recompute_multi_frame_height();
             return GC_ERR_SUCCESS;
         }},

        {held(kHeldIspSwitch), 4, read_held<&D::isp_switch_>, write_held<&D::isp_switch_>},
        {held(kHeldIspZkMode), 4, read_held<&D::isp_zk_mode_>, write_held<&D::isp_zk_mode_>},
        {held(kHeldIspBayerEnable), 4, read_held<&D::isp_bayer_enable_>, write_held<&D::isp_bayer_enable_>},
        {held(kHeldIspOutputFormat), 4, read_held<&D::isp_output_format_>, write_held<&D::isp_output_format_>},
        {held(kHeldParamsLocked), 4, read_held<&D::params_locked_>, write_held<&D::params_locked_>},

        // Registers in the board's window that the device keeps itself; a write to one it only reads goes to
        // the board's register of that number.
        {kIspCxpRevision, 0, [](D& d, Buffer b, size_t* s) { return answer_number<uint32_t>(d.record_.cxp_revision, b, s); },
         [](D& d, Input b, size_t* s) { return d.write_board_register(kIspCxpRevision, b, s); }},
        {kIspLineMode, 4, [](D& d, Buffer b, size_t* s) { return answer_number<uint32_t>(d.record_.line_mode_register, b, s); },
         [](D& d, Input b, size_t*) -> int32_t {
             // The feature is reset before the fields are stored, so the written value has the
             // last word on the line mode. The result is not checked: the mode is taken even where
             // the feature cannot be set.
             set_integer_feature(d.device_map_, "IspZKFuncMode", 0);
             d.record_.line_mode_register = d.record_.line_mode = read_u32(b);
             return GC_ERR_SUCCESS;
         }},
        {kIspLineHeight, 4, [](D& d, Buffer b, size_t* s) { return answer_number<uint32_t>(d.record_.line_height, b, s); },
         [](D& d, Input b, size_t*) -> int32_t {
             // Changes only the height in force. The configured height and the slot keep theirs,
             // so this value is gone after a close or the next switch to line scan.
             d.record_.line_height = clamp_line_height(read_u32(b));
             return GC_ERR_SUCCESS;
         }},
        {kIspCount, 4, [](D& d, Buffer b, size_t* s) { return answer_number<uint32_t>(d.record_.isp_count, b, s); },
         [](D& d, Input b, size_t*) -> int32_t {
             const uint32_t v = read_u32(b);
             // Keeps the count at 1 or more: 0 becomes 1. The upper limit is the one used for line
             // heights.
             d.record_.isp_count = v == 0 ? 1 : std::min(v, kLineHeightMax);
             return GC_ERR_SUCCESS;
         }},
        {kIspWidth, 0, read_isp_window<&CGentlDevice::CameraGeometry::isp_width>,
         [](D& d, Input b, size_t* s) { return d.write_board_register(kIspWidth, b, s); }},
        {kIspLines, 0, read_isp_window<&CGentlDevice::CameraGeometry::isp_lines>,
         [](D& d, Input b, size_t* s) { return d.write_board_register(kIspLines, b, s); }},
    };
    return rows;
}

BankTable<CGentlDevice> CGentlDevice::user_set_bank() {
    // The namespace is spelled out because the bare name would find this member function and not
    // the template. The last argument is the gate that tells whether user sets are enabled.
    return producer::user_set_bank<CGentlDevice, kModuleDeviceUserSet, &CGentlDevice::user_set_,
                                   &CGentlDevice::user_sets_enabled>();
}

// The switch is read from the interface's card handle, not from the device's own card_. Without an
// interface card the user sets count as disabled.
bool CGentlDevice::user_sets_enabled() const {
    const card_handle* card = interface_card();
    return card && card->open_user_set;
}

// A device information answer as GetInfo gives it.
int32_t CGentlDevice::device_info_bytes(int32_t cmd, std::string* bytes) {
    INFO_DATATYPE type = 0;
    char scratch[128];
    // Goes in as the capacity and comes back as the length of the answer. The bytes are copied by
    // that length and not as text, because the access status is a number that may contain zero
    // bytes.
    size_t needed = sizeof scratch;
    const int32_t status = GetInfo(cmd, &type, scratch, &needed);
    if (status != GC_ERR_SUCCESS) return status;
    bytes->assign(scratch, needed);
    return GC_ERR_SUCCESS;
}

// The ID of stream 0; when it cannot be read, 0 and nothing answered.
int32_t CGentlDevice::stream_id_text(std::string* text) {
    char scratch[128] = {};
    // One byte is held back so that the zeroed array stays terminated, since text_bytes takes a C
    // string.
    size_t id_size = sizeof scratch - 1;
    if (GetDataStreamID(0, scratch, &id_size) != GC_ERR_SUCCESS) return GC_ERR_SUCCESS;
    return text_bytes(scratch, text);
}

int32_t CGentlDevice::read_device_register(uint64_t address, void* buffer, size_t* size) {
    // The tables must come first: 0x20000005, for example, is also a valid board address and would
    // otherwise be read from the board. An empty result means that no row has the address; a row's
    // error is final and does not fall through.
    if (auto s = read_bank({device_bank(), user_set_bank()}, *this, address, buffer, size)) return *s;
    if (address <= 0xFFFFFFFFull) return read_board_register(static_cast<uint32_t>(address), buffer, size);
    return GC_ERR_INVALID_ADDRESS;
}

int32_t CGentlDevice::write_device_register(uint64_t address, const void* buffer, size_t* size) {
    // Same order as for reads. A row that passes its write on, such as the ISP width, calls
    // write_board_register directly and so does not come back to the table.
    if (auto s = write_bank({device_bank(), user_set_bank()}, *this, address, buffer, size)) return *s;
    if (address <= 0xFFFFFFFFull) return write_board_register(static_cast<uint32_t>(address), buffer, size);
    return GC_ERR_INVALID_ADDRESS;
}

int32_t CGentlDevice::read_board_register(uint32_t address, void* buffer, size_t* size) {
    // Only standard boards convert units; on all others every register is passed through raw.
    const BoardUnit unit = standard_board() ? board_unit(address) : BoardUnit::plain;
    if (unit != BoardUnit::plain) {
        // Checked before the board is read, so a short buffer costs no register access and the
        // caller learns the size needed.
        if (*size < sizeof(uint32_t)) {
            *size = sizeof(uint32_t);
            return GC_ERR_BUFFER_TOO_SMALL;
        }
        uint32_t value = 0;
        const int32_t r = get_card_reg(&card_, address, &value, sizeof value);
        if (r != 0) return r;
        // Both tick units are read alike, as a float in microseconds from the addressed register;
        // only writes tell them apart.
        if (unit != BoardUnit::bit_number) return answer_number<float>(microseconds_of_ticks(value), buffer, size);
        uint32_t number = 0;
        if (!bit_number_of(value, &number)) return GC_ERR_SUCCESS;
        return answer_number<uint32_t>(number, buffer, size);
    }
    if (standard_board() && address == cxp_reg::trig_mode) {
        uint32_t value = 0;
        const int32_t r = get_card_reg(&card_, address, &value, sizeof value);
        // The number is answered even when the board read fails, as 0, and the board's error is
        // then returned. A failure to answer, such as a short buffer, takes precedence over it.
        const int32_t a = answer_number<uint32_t>(r == 0 ? value : 0, buffer, size);
        return a != GC_ERR_SUCCESS ? a : r;
    }
    if (address == cxp_reg::ch_frame_counter) {
        uint32_t value = 0;
        const int32_t r = get_card_reg(&card_, address, &value, sizeof value);
        // The counter is shown modulo 4096: 4095 stays 4095, 4096 reads as 0 and 4100 as 4.
        // Callers that compare two readings must allow for the wrap.
        const int32_t a = answer_number<uint32_t>(value % 4096, buffer, size);
        return a != GC_ERR_SUCCESS ? a : r;
    }
    // Plain registers are copied raw with the caller's length, so a read may cover more than one
    // word.
    return get_card_reg(&card_, address, buffer, *size);
}

int32_t CGentlDevice::write_board_register(uint32_t address, const void* buffer, size_t* size) {
    // On a short buffer this also stores the required size for the caller. It guards the
    // conversions below, which take four bytes whatever the size says.
    auto needs4 = [&]() {
        if (*size >= 4) return true;
        *size = 4;
        return false;
    };
    const BoardUnit unit = standard_board() ? board_unit(address) : BoardUnit::plain;
    if (unit != BoardUnit::plain) {
        if (!needs4()) return GC_ERR_BUFFER_TOO_SMALL;
        if (unit == BoardUnit::bit_number) {
            // The inverse of the read: the caller writes a bit number and the board gets the
            // register value made from it.
            const uint32_t value = register_of_bit_number(read_u32(buffer));
            return set_card_reg(&card_, address, &value, sizeof value);
        }
        const uint32_t ticks = ticks_of_microseconds(read_f32(buffer));
        if (unit == BoardUnit::ticks) return set_card_reg(&card_, address, &ticks, sizeof ticks);
        int32_t r = 0;
        // Registers of the remaining unit share one time: a write to any of them goes to the whole
        // bank, starting at kTicksBank and not at the written address.
        for (uint32_t i = 0; i < kTicksBankSize; ++i) r = set_card_reg(&card_, kTicksBank + i, &ticks, sizeof ticks);
        return r;
    }
    // Any write to the port-ready register tells the board that this camera's port is configured.
    if (address == cxp_reg::port_ready_base) {
        // Neither the written value nor its size is used. The register is chosen by the card
        // handle's port: with port index 2 the 1 goes to the base address plus 2.
        const uint32_t one = 1;
        set_card_reg(&card_, cxp_reg::port_ready_base + card_.port_index, &one, sizeof one);
        return GC_ERR_SUCCESS;
    }
    return set_card_reg(&card_, address, buffer, *size);
}


// ---------------------------------------------------------------- acquisition settings

std::optional<uint32_t> CGentlDevice::camera_multi_frame_height() const {
    int64_t height = 0;
    // An empty result means that the height could not be read, which differs from a height of 0:
    // callers fall back to the stored product only in the first case.
    if (get_integer_feature(remote_map_, "Height", &height) != GC_ERR_SUCCESS) return std::nullopt;
    // Example: a height of 1024 with 4 frames per buffer gives 4096. The product is 32 bits wide
    // and wraps beyond that.
    return static_cast<uint32_t>(height) * record_.frames_per_buffer;
}

// Prefers the camera's present height, so a height changed on the camera shows here without a
// write to this port. It stores nothing; only recompute_multi_frame_height does.
uint32_t CGentlDevice::multi_frame_height() const {
    return camera_multi_frame_height().value_or(record_.multi_frame_height);
}

void CGentlDevice::recompute_multi_frame_height() {
    const std::optional<uint32_t> height = camera_multi_frame_height();
    // Without a camera height the last product stays in the record and the slot, so a failed read
    // does not wipe a usable value.
    if (!height) return;
    record_.multi_frame_height = *height;
    if (slot_) slot_->parameters.multi_frame_height = *height;
}

// Copies the whole set on each change, so callers need not name the field they wrote. Without a
// slot the settings live only in the record.
void CGentlDevice::copy_back_parameters() {
    if (!slot_) return;
    device_parameters& p = slot_->parameters;
    p.scan_mode = record_.scan_mode;
    // The configured height is kept, not the one in force, so a temporary value from the ISP
    // line-height register does not outlive the device.
    p.line_height = record_.line_height_setting;
    p.frames_per_buffer = record_.frames_per_buffer;
    p.multi_frame_height = record_.multi_frame_height;
    p.dma_delay_unit = record_.dma_delay_unit;
    p.remote_packet_size = record_.remote_packet_size;
}

}  // namespace cxp::producer
