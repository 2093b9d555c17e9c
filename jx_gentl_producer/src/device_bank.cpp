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
constexpr uint64_t kSubSize = 0x0081;
// The acquisition bank and the device-held bank of the device XML; the user-set bank is 0x3d.
constexpr uint64_t acq(uint64_t sub) { return port_address(kModuleDevice, 0, 0xfffd, sub); }
constexpr uint64_t held(uint64_t sub) { return port_address(kModuleDevice, 0, 0xfffc, sub); }
constexpr uint64_t kModuleDeviceUserSet = 0x3d;

enum AcquisitionRegister : uint64_t {
    kAcqScanMode = 0x0010,
    kAcqFramesPerBuffer = 0x0011,
    kAcqMultiFrameHeight = 0x0012,
    kAcqLineHeight = 0x0020,
    kAcqCameraOnline = 0x0030,
    kAcqRemotePacketSize = 0x0040,
    kAcqDmaDelayUnit = 0x0100,
};
enum HeldRegister : uint64_t {
    kHeldIspSwitch = 0x0000,
    kHeldIspZkMode = 0x0004,
    kHeldIspBayerEnable = 0x0008,
    kHeldIspOutputFormat = 0x000c,
    kHeldParamsLocked = 0x0010,
};
// Registers below 0xFFFFFFFF that the device keeps itself.
enum IspRegister : uint32_t {
    kIspCxpRevision = 0x20000001,
    kIspLineMode = 0x20000004,
    kIspLineHeight = 0x20000005,
    kIspCount = 0x20000010,
    kIspWidth = 0x20000011,
    kIspLines = 0x20000012,
};
constexpr uint32_t kBoardScanMode = 0x2016;

constexpr uint32_t kLineHeightMin = 2;
constexpr uint32_t kLineHeightMax = 2000000000u;
constexpr uint32_t kLineHeightFallback = 128;

uint32_t clamp_line_height(uint32_t v) { return std::clamp(v, kLineHeightMin, kLineHeightMax); }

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
template <uint32_t CGentlDevice::*Field>
int32_t write_held(CGentlDevice& device, const void* buffer, size_t*) {
    device.*Field = read_u32(buffer);
    return GC_ERR_SUCCESS;
}

}  // namespace

BankTable<CGentlDevice> CGentlDevice::device_bank() {
    using D = CGentlDevice;
    using Buffer = void*;
    using Input = const void*;
    static const BankRow<D> rows[] = {
        {dev(0x00), 0, [](D& d, Buffer b, size_t* s) { return d.LoadProducerXml(d.device_archive_, b, s); }, nullptr},
        {dev(0x01), 0,
         [](D& d, Buffer b, size_t* s) -> int32_t {
             return d.id_.empty() ? GC_ERR_ERROR : answer_text(d.id_.c_str(), b, s);
         },
         nullptr},
        {dev(0x01, kSubSize), 0,
         [](D& d, Buffer b, size_t* s) -> int32_t {
             if (d.id_.empty()) return GC_ERR_ERROR;
             return answer_number<uint32_t>(static_cast<uint32_t>(d.id_.size() + 1), b, s);
         },
         nullptr},
        {dev(0x02), 0, [](D& d, Buffer b, size_t* s) { return d.answer_device_info(DEVICE_INFO_VENDOR, false, b, s); }, nullptr},
        {dev(0x02, kSubSize), 0,
         [](D& d, Buffer b, size_t* s) { return d.answer_device_info(DEVICE_INFO_VENDOR, true, b, s); }, nullptr},
        {dev(0x03), 0, [](D& d, Buffer b, size_t* s) { return d.answer_device_info(DEVICE_INFO_MODEL, false, b, s); }, nullptr},
        {dev(0x03, kSubSize), 0,
         [](D& d, Buffer b, size_t* s) { return d.answer_device_info(DEVICE_INFO_MODEL, true, b, s); }, nullptr},
        {dev(0x04), 0,
         [](D& d, Buffer b, size_t* s) { return d.answer_device_info(DEVICE_INFO_ACCESS_STATUS, false, b, s); }, nullptr},
        {dev(0x04, kSubSize), 0,
         [](D& d, Buffer b, size_t* s) { return d.answer_device_info(DEVICE_INFO_ACCESS_STATUS, true, b, s); }, nullptr},
        {dev(0x07), 0,
         [](D& d, Buffer b, size_t* s) { return answer_number<uint16_t>(static_cast<uint16_t>(d.streams.size()), b, s); },
         nullptr},
        {dev(0x08), 0, [](D& d, Buffer b, size_t* s) { return d.answer_stream_id(false, b, s); }, nullptr},
        {dev(0x08, kSubSize), 0, [](D& d, Buffer b, size_t* s) { return d.answer_stream_id(true, b, s); }, nullptr},
        // The PCIe link field of the board's link status: bits 3 to 6.
        {dev(0x09), 0,
         [](D& d, Buffer b, size_t* s) {
             uint32_t status_word = 0;
             get_card_reg(&d.card_, cxp_reg::pcie_link_status, &status_word, sizeof status_word);
             return answer_number<uint32_t>((status_word >> 3) & 0xF, b, s);
         },
         nullptr},

        // The acquisition settings: each write also goes to the slot, so that it survives a close.
        {acq(kAcqScanMode), 4, [](D& d, Buffer b, size_t* s) { return answer_number<uint32_t>(d.record_.scan_mode, b, s); },
         [](D& d, Input b, size_t*) -> int32_t {
             const uint32_t v = read_u32(b);
             d.record_.scan_mode = v;
             const uint32_t line = v == kLineScan ? 1 : 0;
             set_card_reg(&d.card_, kBoardScanMode, &line, sizeof line);
             d.record_.line_mode = d.record_.line_mode_register = line;
             if (line) d.record_.line_height = d.record_.line_height_setting;
             d.copy_back_parameters();
             return GC_ERR_SUCCESS;
         }},
        {acq(kAcqFramesPerBuffer), 4,
         [](D& d, Buffer b, size_t* s) { return answer_number<uint32_t>(d.record_.frames_per_buffer, b, s); },
         [](D& d, Input b, size_t*) -> int32_t {
             d.record_.frames_per_buffer = read_u32(b);
             d.copy_back_parameters();
             return GC_ERR_SUCCESS;
         }},
        {acq(kAcqMultiFrameHeight), 0,
         [](D& d, Buffer b, size_t* s) -> int32_t {
             if (!d.recompute_multi_frame_height()) return GC_ERR_INVALID_VALUE;
             return answer_number<uint32_t>(d.record_.multi_frame_height, b, s);
         },
         nullptr},
        {acq(kAcqLineHeight), 4,
         [](D& d, Buffer b, size_t* s) {
             if (d.record_.line_height_setting == 0) d.record_.line_height_setting = kLineHeightFallback;
             return answer_number<uint32_t>(d.record_.line_height_setting, b, s);
         },
         [](D& d, Input b, size_t*) -> int32_t {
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
    };
    return rows;
}

int32_t CGentlDevice::answer_device_info(int32_t cmd, bool size_only, void* buffer, size_t* size) {
    INFO_DATATYPE type = 0;
    if (!size_only) return GetInfo(cmd, &type, buffer, size);
    char scratch[128];
    size_t needed = sizeof scratch;
    const int32_t status = GetInfo(cmd, &type, scratch, &needed);
    if (status != GC_ERR_SUCCESS) return status;
    return answer_number<uint32_t>(static_cast<uint32_t>(needed), buffer, size);
}

// The ID of stream 0 or its size; when it cannot be read, 0 and nothing written.
int32_t CGentlDevice::answer_stream_id(bool size_only, void* buffer, size_t* size) {
    char scratch[128] = {};
    size_t id_size = sizeof scratch - 1;
    if (GetDataStreamID(0, scratch, &id_size) != GC_ERR_SUCCESS) return GC_ERR_SUCCESS;
    if (!size_only) return answer_text(scratch, buffer, size);
    return answer_number<uint32_t>(static_cast<uint32_t>(std::strlen(scratch) + 1), buffer, size);
}

int32_t CGentlDevice::read_device_register(uint64_t address, void* buffer, size_t* size) {
    if (address <= 0xFFFFFFFFull) return read_board_register(static_cast<uint32_t>(address), buffer, size);
    if (auto s = read_bank(device_bank(), *this, address, buffer, size)) return *s;
    const card_handle* c = interface_card();
    if (auto s = read_user_set_bank(kModuleDeviceUserSet, address, user_set_, c && c->open_user_set, buffer, size))
        return *s;
    return GC_ERR_INVALID_ADDRESS;
}

int32_t CGentlDevice::write_device_register(uint64_t address, const void* buffer, size_t* size) {
    if (address <= 0xFFFFFFFFull) return write_board_register(static_cast<uint32_t>(address), buffer, size);
    if (auto s = write_bank(device_bank(), *this, address, buffer, size)) return *s;
    const UserSetActions actions{[this](bool use) { LoadUserSet(false, use); },
                                 [this](bool write_ini, bool enable, bool save) { SaveUserSet(write_ini, enable, save); }};
    if (auto s = write_user_set_bank(kModuleDeviceUserSet, address, user_set_, buffer, size, actions)) return *s;
    return GC_ERR_INVALID_ADDRESS;
}

int32_t CGentlDevice::read_board_register(uint32_t address, void* buffer, size_t* size) {
    switch (address) {
    case kIspCxpRevision: return answer_number<uint32_t>(record_.cxp_revision, buffer, size);
    case kIspLineMode: return answer_number<uint32_t>(record_.line_mode_register, buffer, size);
    case kIspLineHeight:
        if (record_.line_height == 0) record_.line_height = kLineHeightFallback;
        return answer_number<uint32_t>(record_.line_height, buffer, size);
    case kIspCount:
        if (record_.isp_count < 1) record_.isp_count = 1;
        return answer_number<uint32_t>(record_.isp_count, buffer, size);
    case kIspWidth:
        ReadCameraGeometry();
        return answer_number<uint32_t>(record_.isp_width, buffer, size);
    case kIspLines:
        ReadCameraGeometry();
        return answer_number<uint32_t>(record_.isp_lines, buffer, size);
    default: break;
    }
    const BoardUnit unit = standard_board() ? board_unit(address) : BoardUnit::plain;
    if (unit != BoardUnit::plain) {
        if (*size < sizeof(uint32_t)) {
            *size = sizeof(uint32_t);
            return GC_ERR_BUFFER_TOO_SMALL;
        }
        uint32_t value = 0;
        const int32_t r = get_card_reg(&card_, address, &value, sizeof value);
        if (r != 0) return r;
        if (unit != BoardUnit::bit_number) return answer_number<float>(microseconds_of_ticks(value), buffer, size);
        uint32_t number = 0;
        if (!bit_number_of(value, &number)) return GC_ERR_SUCCESS;
        return answer_number<uint32_t>(number, buffer, size);
    }
    if (standard_board() && address == cxp_reg::trig_mode) {
        uint32_t value = 0;
        const int32_t r = get_card_reg(&card_, address, &value, sizeof value);
        const int32_t a = answer_number<uint32_t>(r == 0 ? value : 0, buffer, size);
        return a != GC_ERR_SUCCESS ? a : r;
    }
    if (address == cxp_reg::ch_frame_counter) {
        uint32_t value = 0;
        const int32_t r = get_card_reg(&card_, address, &value, sizeof value);
        const int32_t a = answer_number<uint32_t>(value % 4096, buffer, size);
        return a != GC_ERR_SUCCESS ? a : r;
    }
    return get_card_reg(&card_, address, buffer, *size);
}

int32_t CGentlDevice::write_board_register(uint32_t address, const void* buffer, size_t* size) {
    auto needs4 = [&]() {
        if (*size >= 4) return true;
        *size = 4;
        return false;
    };
    switch (address) {
    case kIspLineMode: {
        if (!needs4()) return GC_ERR_BUFFER_TOO_SMALL;
        set_integer_feature(device_map_, "IspZKFuncMode", 0);
        record_.line_mode_register = record_.line_mode = read_u32(buffer);
        return GC_ERR_SUCCESS;
    }
    case kIspLineHeight:
        if (!needs4()) return GC_ERR_BUFFER_TOO_SMALL;
        record_.line_height = clamp_line_height(read_u32(buffer));
        return GC_ERR_SUCCESS;
    case kIspCount: {
        if (!needs4()) return GC_ERR_BUFFER_TOO_SMALL;
        const uint32_t v = read_u32(buffer);
        record_.isp_count = v == 0 ? 1 : std::min(v, kLineHeightMax);
        return GC_ERR_SUCCESS;
    }
    default: break;
    }
    const BoardUnit unit = standard_board() ? board_unit(address) : BoardUnit::plain;
    if (unit != BoardUnit::plain) {
        if (!needs4()) return GC_ERR_BUFFER_TOO_SMALL;
        if (unit == BoardUnit::bit_number) {
            const uint32_t value = register_of_bit_number(read_u32(buffer));
            return set_card_reg(&card_, address, &value, sizeof value);
        }
        const uint32_t ticks = ticks_of_microseconds(read_f32(buffer));
        if (unit == BoardUnit::ticks) return set_card_reg(&card_, address, &ticks, sizeof ticks);
        int32_t r = 0;
        for (uint32_t i = 0; i < kTicksBankSize; ++i) r = set_card_reg(&card_, kTicksBank + i, &ticks, sizeof ticks);
        return r;
    }
    // Any write to the port-ready register tells the board that this camera's port is configured.
    if (address == cxp_reg::port_ready_base) {
        const uint32_t one = 1;
        set_card_reg(&card_, cxp_reg::port_ready_base + card_.port_index, &one, sizeof one);
        return GC_ERR_SUCCESS;
    }
    return set_card_reg(&card_, address, buffer, *size);
}


// ---------------------------------------------------------------- acquisition settings

bool CGentlDevice::recompute_multi_frame_height() {
    int64_t height = 0;
    if (get_integer_feature(remote_map_, "Height", &height) == GC_ERR_SUCCESS) {
        record_.multi_frame_height = static_cast<uint32_t>(height) * record_.frames_per_buffer;
        if (slot_) slot_->parameters.multi_frame_height = record_.multi_frame_height;
    }
    return record_.multi_frame_height != 0;
}

void CGentlDevice::copy_back_parameters() {
    if (!slot_) return;
    device_parameters& p = slot_->parameters;
    p.scan_mode = record_.scan_mode;
    p.line_height = record_.line_height_setting;
    p.frames_per_buffer = record_.frames_per_buffer;
    p.multi_frame_height = record_.multi_frame_height;
    p.dma_delay_unit = record_.dma_delay_unit;
    p.remote_packet_size = record_.remote_packet_size;
}

}  // namespace cxp::producer
