// Frame geometry of a data stream: width, height, pixel formats, stride, buffer height and payload size from
// the camera's and the device's features, and the card registers that follow them.
#include "data_stream.h"
#include "pixel_format.h"

#include "device.h"

#include <cxp_board/card_handle.h>
#include <cxp_board/card_regs.h>

#include <cinttypes>

namespace cxp::producer {

namespace {

constexpr uint32_t kBoardPixelFlagRegister = 0x2012;
constexpr uint32_t kBoardRegister2013 = 0x2013;
constexpr uint32_t kBoardScanModeRegister = 0x2016;
constexpr uint32_t kBoardBufferHeightRegister = 0x2060;

// The IspSwitch value that makes the ISP output size replace the camera's size in the payload
// calculation.
constexpr uint32_t kIspInUse = 2;

int32_t write_register(card_handle* card, uint32_t index, uint32_t value) {
    return set_card_reg(card, index, &value, sizeof value);
}

}  // namespace

uint32_t pfnc_bits_per_pixel(uint64_t pfnc) { return PfncBitsPerPixel(pfnc); }

// Works in dependent steps: camera features first, then the card's alignment flag, then
// CalcBufferHeight, then CalcPayloadSize, which uses what the earlier steps stored. Members are
// written along the way, so after a false return they may mix new and old values and should not be
// used as a geometry.
bool CGentlDataStream::CalcGeometry() {
    if (!card_ || !device_) return false;
    int64_t width = 0, height = 0, code = 0, value = 0;
    int32_t status = get_integer(kRemoteMap, "Width", &width);
    GENTL_LOGN(LOG_INFO, "Get Width(%" PRId64 "): %d\n", width, status);
    if (status == GC_ERR_SUCCESS) {
        status = get_integer(kRemoteMap, "Height", &height);
        GENTL_LOGN(LOG_INFO, "Get Height(%" PRId64 "): %d\n", height, status);
    }
    bool isp_on = false;
    std::string text, pixel_name;
    if (status == GC_ERR_SUCCESS) {
        // Offsets are optional: a failed read counts as 0 and does not touch status, whereas
        // width, height and pixel format must all be readable.
        offset_x_ = get_integer(kRemoteMap, "OffsetX", &value) == GC_ERR_SUCCESS ? static_cast<uint64_t>(value) : 0;
        offset_y_ = get_integer(kRemoteMap, "OffsetY", &value) == GC_ERR_SUCCESS ? static_cast<uint64_t>(value) : 0;
        status = get_integer(kRemoteMap, "PixelFormat", &code);
        // The name goes to CheckPfnc together with the numeric code; its own read result does not
        // decide success.
        get_text(kRemoteMap, "PixelFormat", &pixel_name);
        if (status == GC_ERR_SUCCESS)
            isp_on = get_integer(kDeviceMap, "IspSwitch", &value) == GC_ERR_SUCCESS && value == kIspInUse;
    }
    if (status != GC_ERR_SUCCESS) {
        gentl_log(LOG_ERROR, LANG_CHINESE, nullptr, 0, "clac Geometry error\n");
        return false;
    }
    const int32_t tap_status = get_text(kRemoteMap, "DeviceTapGeometry", &text);
    if (tap_status == GC_ERR_SUCCESS && text == "Geometry_1X_1Y") {
        tap_code_ = kTap1X1Y;
    } else if (tap_status == GC_ERR_SUCCESS && text == "Geometry_1X_1Y2") {
        tap_code_ = kTap1X1Y2;
        // Both two-tap layouts are refused while the ISP is in use; only 1X_1Y can be combined
        // with it.
        if (isp_on) return false;
    } else if (tap_status == GC_ERR_SUCCESS && text == "Geometry_1X_2YE") {
        tap_code_ = kTap1X2YE;
        if (isp_on) return false;
    } else {
        // Reached by a failed read and also by a readable but unknown name, in which case the
        // logged status is the success code.
        gentl_log(LOG_WARN, LANG_CHINESE, nullptr, 0,
                  "Read DeviceTapGeometry Error(%d), set default E_TapFormat_1X_1Y\n", tap_status);
        tap_code_ = kTap1X1Y;
    }
    int64_t isp = 0;
    isp_mode_ = get_integer(kDeviceMap, "IspSwitch", &isp) == GC_ERR_SUCCESS ? static_cast<uint32_t>(isp) : 0;
    if (isp_mode_ == kIspInUse) {
        int64_t out_width = 0, out_height = 0;
        // The two output sizes are stored as a pair, only when both reads succeed.
        if (get_integer(kDeviceMap, "IspOutWidth", &out_width) == GC_ERR_SUCCESS &&
            get_integer(kDeviceMap, "IspOutHeight", &out_height) == GC_ERR_SUCCESS) {
            isp_out_width_ = static_cast<uint32_t>(out_width);
            isp_out_height_ = static_cast<uint32_t>(out_height);
        }
    }
    width_ = static_cast<uint64_t>(width);
    height_ = static_cast<uint64_t>(height);
    camera_pixel_format_ = CheckPfnc(CxpToPfnc(static_cast<uint64_t>(code)), pixel_name.c_str());

    status = device_->write_pixel_format_flag(camera_pixel_format_);
    uint32_t flag = 0;
    // byte_align_ follows what the register holds after the device's call, not the pixel format
    // itself. A value other than 0 or 1 leaves it unchanged, and a failed read makes the whole
    // calculation fail.
    if (get_card_reg(card_, kBoardPixelFlagRegister, &flag, sizeof flag) != 0) {
        status = GC_ERR_ERROR;
    } else if (flag == 1) {
        byte_align_ = 1;
    } else if (flag == 0) {
        byte_align_ = 0;
    }
    if (status == GC_ERR_SUCCESS) status = write_register(card_, kBoardRegister2013, reg_2013_);
    if (status == GC_ERR_SUCCESS) {
        // Must run before CalcPayloadSize, which multiplies the stride by buffer_height_ and looks
        // at line_mode_.
        CalcBufferHeight();
        payload_size_ = CalcPayloadSize(camera_pixel_format_);
        if (payload_size_ == 0) status = GC_ERR_ERROR;
    }
    return status == GC_ERR_SUCCESS;
}

// Chooses the lines per buffer from the device record: line mode takes line_height, fewer than two
// frames per buffer takes the frame height, and otherwise the AreaScanBufferHeight feature
// decides. The card registers are written only after the choice, so they get the final values.
void CGentlDataStream::CalcBufferHeight() {
    line_mode_ = 0;
    buffer_height_ = dma_lines_ = static_cast<uint32_t>(height_);
    if (device_) {
        device_slot_record& record = device_->record_;
        line_mode_ = record.line_mode;
        if (line_mode_ == 1) {
            GENTL_LOGN(LOG_INFO, "LineMode: height=%d\n", static_cast<int>(record.line_height));
            buffer_height_ = record.line_height;
        } else if (record.frames_per_buffer < 2) {
            GENTL_LOGN(LOG_INFO, "AreaMode: height=%d\n", static_cast<int>(height_));
            buffer_height_ = static_cast<uint32_t>(height_);
        } else {
            int64_t lines = static_cast<int64_t>(height_);
            // A buffer holds at least one full frame: with a height of 1024, a feature value of
            // 4096 is kept, while 500 is raised to 1024.
            if (get_integer(kDeviceMap, "AreaScanBufferHeight", &lines) == GC_ERR_SUCCESS &&
                lines < static_cast<int64_t>(height_)) {
                GENTL_LOGN(LOG_WARN, "AreaScanBufferHeight(%" PRId64 ") is smaller than height(%" PRId64 ")\n", lines,
                           static_cast<int64_t>(height_));
                lines = static_cast<int64_t>(height_);
            }
            record.multi_frame_height = static_cast<uint32_t>(lines);
            buffer_height_ = static_cast<uint32_t>(lines);
            GENTL_LOGN(LOG_INFO, "MultiFrameMode: height=%d\n", static_cast<int>(buffer_height_));
        }
    }
    if (card_) write_register(card_, kBoardScanModeRegister, line_mode_);
    // Counts lines per transfer unit, not per buffer: 1 in line mode, otherwise one frame's height
    // even when the buffer holds several frames.
    dma_lines_ = line_mode_ == 1 ? 1 : static_cast<uint32_t>(height_);
    if (card_) write_register(card_, kBoardBufferHeightRegister, buffer_height_);
}

// Multiplies the aligned line size by the number of output lines and sets stride_ and line_bytes_,
// plus pixel_format_ where the Bayer setting decides it. A result of 0 makes CalcGeometry fail.
uint64_t CGentlDataStream::CalcPayloadSize(uint64_t camera_pfnc) {
    uint32_t bits = pfnc_bits_per_pixel(camera_pfnc);
    // With byte alignment on, each pixel takes whole bytes: 10 bits become 16, while 8 or 24 stay
    // as they are.
    if (byte_align_ == 1 && bits % 8 != 0) bits = (bits + 7) / 8 * 8;
    const uint64_t pixels = isp_mode_ == kIspInUse ? isp_out_width_ : width_;
    const uint64_t alignment_bits = 8ull * line_alignment_;
    // Rounds the line up to a multiple of line_alignment_ bytes, which must not be 0. With an
    // alignment of 4, 1001 pixels of 8 bits are 8008 bits, rounded up to 8032, a stride of 1004
    // bytes.
    const uint64_t line_bits = (bits * pixels + alignment_bits - 1) / alignment_bits * alignment_bits;
    uint64_t stride = line_bits / 8;
    int64_t bayer = 0;
    const bool bayer_read = get_integer(kDeviceMap, "IspBayerEnable", &bayer) == GC_ERR_SUCCESS;
    if (bayer_read) {
        if (bayer == 1) {
            if (bits == 8)
                pixel_format_ = kPfncBgr8;
            else if (bits >= 9 && bits <= 16)
                pixel_format_ = kPfncBgr16;
            // Colour output has three components per pixel. The tripling follows the rounding, so
            // 1004 bytes become 3012.
            stride *= 3;
        } else {
            pixel_format_ = camera_pfnc;
        }
    } else {
        bayer = 0;
    }
    // The members keep 32 bits, but the range test below uses the uncut 64-bit stride.
    stride_ = line_bytes_ = static_cast<uint32_t>(stride);
    uint64_t lines = buffer_height_;
    // In line mode buffer_height_ stands even with the ISP in use; otherwise the ISP's output
    // height replaces it.
    if (line_mode_ != 1 && isp_mode_ == kIspInUse) lines = isp_out_height_;
    // A stride that does not fit the board's 32-bit line pitch gives no payload.
    const uint64_t payload = stride > UINT32_MAX ? 0 : stride * lines;
    GENTL_LOGN(LOG_INFO,
               "PayloadSize=%" PRId64 ", IspBayerEnable=%" PRId64 ", isp_mode=%d, StrideByte=%d, output_height=%" PRId64
               ", m_width=%" PRId64 ", m_height=%" PRId64 "\n",
               static_cast<int64_t>(payload), bayer, static_cast<int>(isp_mode_), static_cast<int>(stride_),
               static_cast<int64_t>(lines), static_cast<int64_t>(width_), static_cast<int64_t>(height_));
    return payload;
}

}  // namespace cxp::producer
