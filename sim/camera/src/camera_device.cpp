// The camera's device model: bootstrap registers, identity texts, XML URL and XML file, the feature
// registers its GenICam XML describes, and the acquisition they control.
//
// Address map (registers 4 bytes, big-endian):
//   0x0000 ... 0x001C  bootstrap: Standard, Revision, XmlManifestSize (1), XmlManifestSelector (RW, 0 only),
//                      XmlVersion, XmlSchemaVersion, XmlUrlAddress (0x7000), Iidc2Address (0)
//   0x2000 ... 0x20CF  identity texts, NUL-padded: vendor 0x2000 (32), model 0x2020 (32), manufacturer info
//                      0x2040 (48), version 0x2070 (32), serial 0x20B0 (16), user id 0x20C0 (16, writable)
//   0x3000 ... 0x3020  acquisition address registers: Width, Height, AcquisitionMode, AcquisitionStart,
//                      AcquisitionStop, PixelFormat, DeviceTapGeometry, Image1StreamID, Image2StreamID (0)
//   0x4000 ... 0x4FFF  connection registers: the link layer's (answered 0x40 here)
//   0x6000 ... 0x6408  feature registers (see kRegisters); 0x600C ConnectionConfigAvailable (bit k: entry k of the
//                      XML's ConnectionConfig list, CXP-1 ... CXP-12 at X1, then at X2, X3, X4, runs on this
//                      camera); 0x6214 AcquisitionFrameRateMax (float32, what the camera can send now)
//   0x7000 ... 0x70FF  the XML URL text, NUL-padded
//   0x8000 ...         the XML file
//   0x30010010, 0x3001001C, 0x30010030  a compact acquisition block (the layout the board tester's third camera
//   0x30020000 ... 0x3002002C           table addresses): Width and Height (a write beyond the sensor is cut to
//                      what fits, so the size read back is the frame the camera sends), PixelFormat; TriggerMode
//                      (0 off, 1 on), AcquisitionStart (write 1), AcquisitionStop (write 1), and a set-up word at
//                      0x3002002C that only stores its value. The XML does not describe them.
// Feature registers are written whole (aligned, 4 bytes each); a write of several registers is checked
// as a whole before any of it takes effect. Reads may take any bytes of readable registers and blocks.
#include "cxp_sim/camera.h"

#include "camera_xml_data.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <stdexcept>

namespace cxp_sim {

namespace {

constexpr uint8_t kAckRead = 0x00, kAckWrite = 0x01, kBadAddress = 0x40, kBadData = 0x41, kReadOnly = 0x43,
                  kWriteOnly = 0x44;

constexpr uint32_t kStandardMagic = 0xC0A79AE5;
constexpr uint32_t kXmlVersion = 0x00010000;        // 1.0.0 (major << 16 | minor << 8 | subminor)
constexpr uint32_t kXmlSchemaVersion = 0x00010100;  // GenApi schema 1.1.0
constexpr uint32_t kUrlAddress = 0x7000, kUrlSpace = 0x100;
constexpr uint32_t kXmlAddress = 0x8000;
constexpr size_t kXmlFileMax = 16u << 20;
constexpr uint32_t kTextAddress = 0x2000, kTextSpace = 0xD0, kUserIdAddress = 0x20C0, kUserIdSize = 16;

// Feature registers.
enum : uint32_t {
    kTapGeometry = 0x6000,
    kStreamId = 0x6004,
    kParamsLocked = 0x6008,
    kConnectionConfigAvailable = 0x600C,
    kSensorWidth = 0x6100,
    kSensorHeight = 0x6104,
    kWidthMax = 0x6108,
    kHeightMax = 0x610C,
    kWidth = 0x6110,
    kHeight = 0x6114,
    kOffsetX = 0x6118,
    kOffsetY = 0x611C,
    kPixelFormat = 0x6120,
    kImageControl = 0x6124,      // bits 0-3 TestPattern
    kFormatsAvailable0 = 0x6128, // bit 31 - k: format k of kFormats is available (k < 32)
    kFormatsAvailable1 = 0x612C, // the same for k - 32
    kAcquisitionMode = 0x6200,
    kAcquisitionStart = 0x6204,
    kAcquisitionStop = 0x6208,
    kFrameRate = 0x620C,         // IEEE float32
    kExposure = 0x6210,          // 0.1 us
    kFrameRateMax = 0x6214,      // IEEE float32, read only
    kGainSelector = 0x6300,
    kGainAnalog = 0x6304,        // 0.01 dB, one register per gain selector value
    kGainDigital = 0x6308,
    kTriggerSelector = 0x6400,
    kTriggerControl = 0x6404,    // bit 0 TriggerMode, bits 8-15 TriggerSource
    kTriggerSoftware = 0x6408,
    // The compact acquisition block.
    kBlockWidth = 0x30010010,
    kBlockHeight = 0x3001001C,
    kBlockPixelFormat = 0x30010030,
    kBlockTriggerMode = 0x30020000,
    kBlockStart = 0x30020004,
    kBlockStop = 0x30020008,
    kBlockSetup = 0x3002002C,
};

enum class access { ro, rw, wo };

struct register_info {
    uint32_t address;
    access mode;
};

constexpr register_info kRegisters[] = {
    {0x0000, access::ro}, {0x0004, access::ro}, {0x0008, access::ro}, {0x000C, access::rw},
    {0x0010, access::ro}, {0x0014, access::ro}, {0x0018, access::ro}, {0x001C, access::ro},
    {0x3000, access::ro}, {0x3004, access::ro}, {0x3008, access::ro}, {0x300C, access::ro},
    {0x3010, access::ro}, {0x3014, access::ro}, {0x3018, access::ro}, {0x301C, access::ro},
    {0x3020, access::ro},
    {kTapGeometry, access::ro}, {kStreamId, access::ro}, {kParamsLocked, access::rw},
    {kConnectionConfigAvailable, access::ro}, {kFrameRateMax, access::ro},
    {kSensorWidth, access::ro}, {kSensorHeight, access::ro}, {kWidthMax, access::ro}, {kHeightMax, access::ro},
    {kWidth, access::rw}, {kHeight, access::rw}, {kOffsetX, access::rw}, {kOffsetY, access::rw},
    {kPixelFormat, access::rw}, {kImageControl, access::rw}, {kFormatsAvailable0, access::ro},
    {kFormatsAvailable1, access::ro},
    {kAcquisitionMode, access::rw}, {kAcquisitionStart, access::wo}, {kAcquisitionStop, access::wo},
    {kFrameRate, access::rw}, {kExposure, access::rw},
    {kGainSelector, access::rw}, {kGainAnalog, access::rw}, {kGainDigital, access::rw},
    {kTriggerSelector, access::rw}, {kTriggerControl, access::rw}, {kTriggerSoftware, access::wo},
    {kBlockWidth, access::rw}, {kBlockHeight, access::rw}, {kBlockPixelFormat, access::rw},
    {kBlockTriggerMode, access::rw}, {kBlockStart, access::wo}, {kBlockStop, access::wo}, {kBlockSetup, access::rw},
};

const register_info* find_register(uint32_t address)
{
    for (const auto& r : kRegisters)
        if (r.address == address)
            return &r;
    return nullptr;
}

// The pixel formats the camera knows, in the order of the availability bits of its XML.
struct pixel_format_info {
    const char* name;
    uint32_t pfnc;
};

constexpr pixel_format_info kFormats[] = {
    {"Mono8", 0x01080001}, {"Mono10", 0x01100003}, {"Mono12", 0x01100005}, {"Mono14", 0x01100025},
    {"Mono16", 0x01100007}, {"Mono10p", 0x010A0046}, {"Mono12p", 0x010C0047}, {"Mono14p", 0x010E0104},
    {"Mono10Packed", 0x010C0004}, {"Mono12Packed", 0x010C0006},
    {"BayerGR8", 0x01080008}, {"BayerRG8", 0x01080009}, {"BayerGB8", 0x0108000A}, {"BayerBG8", 0x0108000B},
    {"BayerGR10", 0x0110000C}, {"BayerRG10", 0x0110000D}, {"BayerGB10", 0x0110000E}, {"BayerBG10", 0x0110000F},
    {"BayerGR12", 0x01100010}, {"BayerRG12", 0x01100011}, {"BayerGB12", 0x01100012}, {"BayerBG12", 0x01100013},
    {"BayerGR10p", 0x010A0056}, {"BayerRG10p", 0x010A0058}, {"BayerGB10p", 0x010A0054},
    {"BayerBG10p", 0x010A0052}, {"BayerGR12p", 0x010C0057}, {"BayerRG12p", 0x010C0059},
    {"BayerGB12p", 0x010C0055}, {"BayerBG12p", 0x010C0053},
    {"BayerGR10Packed", 0x010C0026}, {"BayerRG10Packed", 0x010C0027}, {"BayerGB10Packed", 0x010C0028},
    {"BayerBG10Packed", 0x010C0029}, {"BayerGR12Packed", 0x010C002A}, {"BayerRG12Packed", 0x010C002B},
    {"BayerGB12Packed", 0x010C002C}, {"BayerBG12Packed", 0x010C002D},
    {"RGB8", 0x02180014}, {"BGR8", 0x02180015},
};
static_assert(std::size(kFormats) <= 64);

constexpr uint32_t kWidthInc = 8, kWidthMin = 8, kHeightMin = 1;
constexpr uint32_t kSensorMax = 1u << 16;
constexpr double kFrameRateMin = 1.0, kFrameRateLimit = 100000.0;
constexpr uint32_t kExposureMin = 10, kExposureMax = 10000000, kExposureDefault = 100000; // 0.1 us
constexpr double kExposureUnit = 1e-7;                                                     // s
// The speed codes of the XML's ConnectionConfig entries, in the order of their availability bits (per link count).
constexpr uint32_t kConnectionSpeeds[] = {0x28, 0x30, 0x38, 0x40, 0x48, 0x50, 0x58};
constexpr uint32_t kConnectionCountsListed = 4;
constexpr uint32_t kGainMax = 2400;                                                        // 0.01 dB
constexpr uint32_t kTestPatterns = 4;
enum : uint32_t { kSourceLinkTrigger0 = 0, kSourceCxpIn = 1, kSourceSoftware = 2 };

uint32_t float_bits(float f)
{
    uint32_t u;
    std::memcpy(&u, &f, 4);
    return u;
}

float bits_float(uint32_t u)
{
    float f;
    std::memcpy(&f, &u, 4);
    return f;
}

void put_be32(uint8_t* p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

uint32_t get_be32(const uint8_t* p)
{
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

void put_text(std::vector<uint8_t>& block, uint32_t address, uint32_t size, const std::string& text)
{
    const size_t n = std::min<size_t>(text.size(), size - 1); // always NUL-terminated
    std::memcpy(block.data() + (address - kTextAddress), text.data(), n);
}

std::string lower(std::string s)
{
    for (char& c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

std::vector<uint8_t> read_xml_file(const std::filesystem::path& path)
{
    const std::string name = path.string();
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec))
        throw std::runtime_error("camera xml_file " + name + ": no such file");
    const auto size = std::filesystem::file_size(path, ec);
    if (ec)
        throw std::runtime_error("camera xml_file " + name + ": " + ec.message());
    if (size == 0 || size > kXmlFileMax)
        throw std::runtime_error("camera xml_file " + name + ": size " + std::to_string(size) +
                                 " is not within 1 byte ... 16 MiB");
    std::ifstream in(path, std::ios::binary);
    std::vector<uint8_t> bytes(size);
    if (!in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(size)))
        throw std::runtime_error("camera xml_file " + name + ": cannot be read");
    return bytes;
}

} // namespace

struct camera_device::impl {
    // Everything a write can change; a write works on a copy that replaces this when all of it is valid.
    struct state {
        uint32_t manifest_selector = 0;
        uint32_t params_locked = 0;
        uint32_t width = 0, height = 0, offset_x = 0, offset_y = 0;
        uint32_t pixel_format = 0;
        uint32_t image_control = 0;
        uint32_t acquisition_mode = 0;   // 0 Continuous, 1 SingleFrame
        bool acquiring = false;
        double frame_rate = 0;           // register: float32
        uint32_t exposure = kExposureDefault;
        uint32_t gain_selector = 0;
        std::array<uint32_t, 2> gain{};
        uint32_t trigger_selector = 0;
        uint32_t trigger_control = 0;
        uint64_t software_triggers = 0;  // pending
        std::array<uint8_t, kUserIdSize> user_id{};
        uint32_t block_setup = 0;         // the compact block's set-up word
    };

    camera_profile profile;
    uint32_t width_max = 0, height_max = 0;
    uint64_t formats_available = 0;       // bit k: kFormats[k]
    std::vector<uint8_t> texts;           // 0x2000 ... 0x20CF without the user id
    std::vector<uint8_t> xml;
    std::string url;
    std::vector<uint8_t> url_block;
    uint32_t exposure_reset = kExposureDefault; // the exposure out of reset: the test pattern's brightness 1
    uint32_t connection_available = 0;           // register kConnectionConfigAvailable

    mutable std::mutex mutex;
    state st;
    uint64_t frames_sent = 0;
    double link_capacity = 0;                    // payload bits a second the links carry; 0: no bound

    // The image's bits: width x height x the pixel format's size (PFNC bits 16-23).
    static double frame_bits(const state& s)
    {
        return double(s.width) * s.height * ((s.pixel_format >> 16) & 0xFF);
    }

    // The highest frame rate the camera can send: a frame takes at least its exposure, and its data must fit
    // through the links in a frame period.
    double rate_max(const state& s) const
    {
        double m = std::min(kFrameRateLimit, 1.0 / (s.exposure * kExposureUnit));
        const double bits = frame_bits(s);
        if (link_capacity > 0 && bits > 0)
            m = std::min(m, link_capacity / bits);
        return m;
    }

    // The rate the camera sends at: AcquisitionFrameRate as asked, or what fits when that is more.
    double rate(const state& s) const { return std::min(s.frame_rate, rate_max(s)); }

    bool format_allowed(uint32_t pfnc) const
    {
        for (size_t k = 0; k < std::size(kFormats); ++k)
            if (kFormats[k].pfnc == pfnc)
                return (formats_available >> k) & 1;
        return false;
    }

    uint32_t register_value(const state& s, uint32_t address) const
    {
        switch (address) {
        case 0x0000: return kStandardMagic;
        case 0x0004: return profile.revision;
        case 0x0008: return 1;
        case 0x000C: return s.manifest_selector;
        case 0x0010: return kXmlVersion;
        case 0x0014: return kXmlSchemaVersion;
        case 0x0018: return kUrlAddress;
        case 0x001C: return 0;
        case 0x3000: return kWidth;
        case 0x3004: return kHeight;
        case 0x3008: return kAcquisitionMode;
        case 0x300C: return kAcquisitionStart;
        case 0x3010: return kAcquisitionStop;
        case 0x3014: return kPixelFormat;
        case 0x3018: return kTapGeometry;
        case 0x301C: return kStreamId;
        case 0x3020: return 0;
        case kTapGeometry: return 0;  // Geometry_1X_1Y
        case kStreamId: return 0;
        case kParamsLocked: return s.params_locked;
        case kConnectionConfigAvailable: return connection_available;
        case kSensorWidth: return profile.sensor_width;
        case kSensorHeight: return profile.sensor_height;
        case kWidthMax: return width_max;
        case kHeightMax: return height_max;
        case kWidth: return s.width;
        case kHeight: return s.height;
        case kOffsetX: return s.offset_x;
        case kOffsetY: return s.offset_y;
        case kPixelFormat: return s.pixel_format;
        case kImageControl: return s.image_control;
        case kFormatsAvailable0: return static_cast<uint32_t>(formats_available);
        case kFormatsAvailable1: return static_cast<uint32_t>(formats_available >> 32);
        case kAcquisitionMode: return s.acquisition_mode;
        case kFrameRate: return float_bits(static_cast<float>(rate(s)));
        case kFrameRateMax: return float_bits(static_cast<float>(rate_max(s)));
        case kExposure: return s.exposure;
        case kGainSelector: return s.gain_selector;
        case kGainAnalog: return s.gain[0];
        case kGainDigital: return s.gain[1];
        case kTriggerSelector: return s.trigger_selector;
        case kTriggerControl: return s.trigger_control;
        case kBlockWidth: return s.width;
        case kBlockHeight: return s.height;
        case kBlockPixelFormat: return s.pixel_format;
        case kBlockTriggerMode: return s.trigger_control & 1;
        case kBlockSetup: return s.block_setup;
        default: return 0;
        }
    }

    // Checks one register write against the staged state and applies it there.
    uint8_t write_register(state& s, uint32_t address, uint32_t v) const
    {
        switch (address) {
        case 0x000C:
            if (v != 0)
                return kBadData;
            s.manifest_selector = v;
            return kAckWrite;
        case kParamsLocked:
            if (v > 1)
                return kBadData;
            s.params_locked = v;
            return kAckWrite;
        case kWidth:
            if (v < kWidthMin || v % kWidthInc != 0 || uint64_t(v) + s.offset_x > width_max)
                return kBadData;
            s.width = v;
            return kAckWrite;
        case kHeight:
            if (v < kHeightMin || uint64_t(v) + s.offset_y > height_max)
                return kBadData;
            s.height = v;
            return kAckWrite;
        case kOffsetX:
            if (v % kWidthInc != 0 || uint64_t(v) + s.width > width_max)
                return kBadData;
            s.offset_x = v;
            return kAckWrite;
        case kOffsetY:
            if (uint64_t(v) + s.height > height_max)
                return kBadData;
            s.offset_y = v;
            return kAckWrite;
        case kPixelFormat:
            if (!format_allowed(v))
                return kBadData;
            s.pixel_format = v;
            return kAckWrite;
        case kImageControl:
            if ((v & ~0xFu) != 0 || v >= kTestPatterns)
                return kBadData;
            s.image_control = v;
            return kAckWrite;
        case kAcquisitionMode:
            if (v > 1)
                return kBadData;
            s.acquisition_mode = v;
            return kAckWrite;
        case kAcquisitionStart:
            if (v != 1)
                return kBadData;
            s.acquiring = true;
            return kAckWrite;
        case kAcquisitionStop:
            if (v != 1)
                return kBadData;
            s.acquiring = false;
            s.software_triggers = 0;
            return kAckWrite;
        case kFrameRate: {
            const double rate = bits_float(v);
            if (!std::isfinite(rate) || rate < kFrameRateMin || rate > kFrameRateLimit)
                return kBadData;
            s.frame_rate = rate;
            return kAckWrite;
        }
        case kExposure:
            if (v < kExposureMin || v > kExposureMax)
                return kBadData;
            s.exposure = v;
            return kAckWrite;
        case kGainSelector:
            if (v >= s.gain.size())
                return kBadData;
            s.gain_selector = v;
            return kAckWrite;
        case kGainAnalog:
        case kGainDigital:
            if (v > kGainMax)
                return kBadData;
            s.gain[(address - kGainAnalog) / 4] = v;
            return kAckWrite;
        case kTriggerSelector:
            if (v != 0)
                return kBadData;
            s.trigger_selector = v;
            return kAckWrite;
        case kTriggerControl:
            if ((v & ~0xFF01u) != 0 || ((v >> 8) & 0xFF) > kSourceSoftware)
                return kBadData;
            s.trigger_control = v;
            return kAckWrite;
        case kTriggerSoftware:
            if (v != 1)
                return kBadData;
            // A software trigger counts only where it can start a frame: acquiring, trigger mode on, source
            // Software. Elsewhere it is acknowledged and dropped, as the trigger never reaches the sensor.
            if (s.acquiring && (s.trigger_control & 1) && ((s.trigger_control >> 8) & 0xFF) == kSourceSoftware)
                ++s.software_triggers;
            return kAckWrite;
        case kBlockWidth: {
            const uint32_t room = width_max - std::min(width_max, s.offset_x);
            const uint32_t w = std::min(v, room) / kWidthInc * kWidthInc;
            return w < kWidthMin ? kBadData : write_register(s, kWidth, w);
        }
        case kBlockHeight: {
            const uint32_t room = height_max - std::min(height_max, s.offset_y);
            return write_register(s, kHeight, std::min(v, room));
        }
        case kBlockPixelFormat: return write_register(s, kPixelFormat, v);
        case kBlockTriggerMode:
            if (v > 1)
                return kBadData;
            s.trigger_control = (s.trigger_control & ~1u) | v;
            return kAckWrite;
        case kBlockStart: return write_register(s, kAcquisitionStart, v);
        case kBlockStop: return write_register(s, kAcquisitionStop, v);
        case kBlockSetup:
            s.block_setup = v;
            return kAckWrite;
        default:
            return kReadOnly;
        }
    }

    struct block {
        uint32_t start;
        const uint8_t* data;
        size_t size;
        bool user_id;   // the writable text
    };

    // The byte block holding `address`, if any.
    bool find_block(uint32_t address, block& out) const
    {
        if (address >= kUserIdAddress && address < kUserIdAddress + kUserIdSize) {
            out = {kUserIdAddress, st.user_id.data(), kUserIdSize, true};
            return true;
        }
        if (address >= kTextAddress && address < kTextAddress + kTextSpace) {
            out = {kTextAddress, texts.data(), kUserIdAddress - kTextAddress, false};
            return true;
        }
        if (address >= kUrlAddress && address < kUrlAddress + kUrlSpace) {
            out = {kUrlAddress, url_block.data(), url_block.size(), false};
            return true;
        }
        if (address >= kXmlAddress && address - kXmlAddress < xml.size()) {
            out = {kXmlAddress, xml.data(), xml.size(), false};
            return true;
        }
        return false;
    }

    uint8_t read(uint32_t address, uint8_t* out, uint32_t size) const
    {
        const uint64_t end = uint64_t(address) + size;
        uint64_t p = address;
        while (p < end) {
            const auto a = static_cast<uint32_t>(p);
            if (p > 0xFFFFFFFFu)
                return kBadAddress;
            block b;
            if (find_block(a, b)) {
                const uint64_t n = std::min<uint64_t>(end, uint64_t(b.start) + b.size) - p;
                std::memcpy(out + (p - address), b.data + (a - b.start), n);
                p += n;
                continue;
            }
            const uint32_t base = a & ~3u;
            const register_info* r = find_register(base);
            if (!r)
                return kBadAddress;
            if (r->mode == access::wo)
                return kWriteOnly;
            uint8_t image[4];
            put_be32(image, register_value(st, base));
            const uint64_t n = std::min<uint64_t>(end, uint64_t(base) + 4) - p;
            std::memcpy(out + (p - address), image + (a - base), n);
            p += n;
        }
        return kAckRead;
    }

    uint8_t write(uint32_t address, const uint8_t* data, uint32_t size)
    {
        const uint64_t end = uint64_t(address) + size;
        if (end > 0x100000000ull)
            return kBadAddress;
        // Classify first: unknown bytes, then read-only bytes, then partial registers.
        uint8_t refusal = 0;
        auto refuse = [&](uint8_t code) {
            auto rank = [](uint8_t c) { return c == kBadAddress ? 3 : c == kReadOnly ? 2 : c ? 1 : 0; };
            if (rank(code) > rank(refusal))
                refusal = code;
        };
        for (uint64_t p = address; p < end;) {
            const auto a = static_cast<uint32_t>(p);
            block b;
            if (find_block(a, b)) {
                if (!b.user_id)
                    refuse(kReadOnly);
                p = std::min<uint64_t>(end, uint64_t(b.start) + b.size);
                continue;
            }
            const uint32_t base = a & ~3u;
            const register_info* r = find_register(base);
            if (!r)
                refuse(kBadAddress);
            else if (r->mode == access::ro)
                refuse(kReadOnly);
            else if (a != base || end < uint64_t(base) + 4)
                refuse(kBadData);
            p = uint64_t(base) + 4;
        }
        if (refusal)
            return refusal;

        state staged = st;
        for (uint64_t p = address; p < end;) {
            const auto a = static_cast<uint32_t>(p);
            if (a >= kUserIdAddress && a < kUserIdAddress + kUserIdSize) {
                const uint64_t n = std::min<uint64_t>(end, kUserIdAddress + kUserIdSize) - p;
                std::memcpy(staged.user_id.data() + (a - kUserIdAddress), data + (p - address), n);
                p += n;
                continue;
            }
            const uint8_t code = write_register(staged, a, get_be32(data + (p - address)));
            if (code != kAckWrite)
                return code;
            p += 4;
        }
        // The user id keeps a terminating NUL, as every identity text does.
        staged.user_id.back() = 0;
        st = staged;
        return kAckWrite;
    }
};

camera_device::camera_device(const camera_profile& profile) : impl_(std::make_unique<impl>())
{
    impl& d = *impl_;
    d.profile = profile;
    if (profile.sensor_width < kWidthMin || profile.sensor_width > kSensorMax || profile.sensor_height < kHeightMin ||
        profile.sensor_height > kSensorMax)
        throw std::runtime_error("camera sensor size " + std::to_string(profile.sensor_width) + " x " +
                                 std::to_string(profile.sensor_height) + " is not within 8 x 1 ... 65536 x 65536");
    if (!(profile.frame_rate >= kFrameRateMin && profile.frame_rate <= kFrameRateLimit))
        throw std::runtime_error("camera frame_rate " + std::to_string(profile.frame_rate) +
                                 " is not within 1 ... 100000");
    d.width_max = profile.sensor_width / kWidthInc * kWidthInc;
    d.height_max = profile.sensor_height;

    uint32_t first_format = 0;
    if (profile.pixel_formats.empty()) {
        d.formats_available = std::size(kFormats) == 64 ? ~0ull : (1ull << std::size(kFormats)) - 1;
        first_format = kFormats[0].pfnc;
    }
    for (const std::string& name : profile.pixel_formats) {
        const auto* f = std::find_if(std::begin(kFormats), std::end(kFormats),
                                     [&](const pixel_format_info& i) { return name == i.name; });
        if (f == std::end(kFormats))
            throw std::runtime_error("camera pixel format \"" + name + "\" is not one the camera knows");
        d.formats_available |= 1ull << (f - std::begin(kFormats));
        if (!first_format)
            first_format = f->pfnc;
    }

    d.texts.assign(kUserIdAddress - kTextAddress, 0);
    put_text(d.texts, 0x2000, 32, profile.vendor);
    put_text(d.texts, 0x2020, 32, profile.model);
    put_text(d.texts, 0x2040, 48, profile.manufacturer_info);
    put_text(d.texts, 0x2070, 32, profile.version);
    put_text(d.texts, 0x20B0, 16, profile.serial);
    std::memcpy(d.st.user_id.data(), profile.user_id.data(), std::min<size_t>(profile.user_id.size(), kUserIdSize - 1));

    std::string file_name;
    if (profile.xml_file.empty()) {
        d.xml.assign(camera_xml::zip_bytes, camera_xml::zip_bytes + camera_xml::zip_size);
        file_name = camera_xml::file_name;
    } else {
        const std::string ext = lower(profile.xml_file.extension().string());
        if (ext != ".zip" && ext != ".xml")
            throw std::runtime_error("camera xml_file " + profile.xml_file.string() + ": neither .xml nor .zip");
        d.xml = read_xml_file(profile.xml_file);
        file_name = profile.xml_file.filename().string();
        // The name goes into the URL text: no separators, and short enough that the URL fits its space.
        std::replace(file_name.begin(), file_name.end(), ';', '_');
        if (file_name.size() > 64)
            file_name = "camera" + ext;
    }
    char tail[32];
    std::snprintf(tail, sizeof tail, ";%X;%zX", kXmlAddress, d.xml.size());
    d.url = "Local:" + file_name + tail;
    d.url_block.assign(kUrlSpace, 0);
    std::memcpy(d.url_block.data(), d.url.data(), d.url.size());

    d.st.width = d.width_max;
    d.st.height = d.height_max;
    d.st.pixel_format = first_format;
    d.st.frame_rate = profile.frame_rate;
    // Out of reset the exposure fits in a frame period of the profile's frame rate.
    d.exposure_reset = std::max(kExposureMin, std::min(kExposureDefault, static_cast<uint32_t>(1.0 / (kExposureUnit * profile.frame_rate))));
    d.st.exposure = d.exposure_reset;

    // The ConnectionConfig entries the camera runs: its speeds, with at most as many links as it has connections.
    const auto runs = [&](uint32_t code) {
        return profile.speeds.empty() ? code <= profile.max_speed
                                      : std::find(profile.speeds.begin(), profile.speeds.end(), code) != profile.speeds.end();
    };
    const auto counts = std::min<std::size_t>(std::max<std::size_t>(profile.links.size(), 1), kConnectionCountsListed);
    for (std::size_t n = 0; n < counts; ++n)
        for (std::size_t k = 0; k < std::size(kConnectionSpeeds); ++k)
            if (runs(kConnectionSpeeds[k]))
                d.connection_available |= 1u << (n * std::size(kConnectionSpeeds) + k);
}

camera_device::~camera_device() = default;

uint8_t camera_device::read(uint32_t address, uint8_t* out, uint32_t size)
{
    std::lock_guard lock(impl_->mutex);
    return impl_->read(address, out, size);
}

uint8_t camera_device::write(uint32_t address, const uint8_t* data, uint32_t size)
{
    std::lock_guard lock(impl_->mutex);
    return impl_->write(address, data, size);
}

// Frame gate: while acquiring, a period brings a frame (free-running, the periods come at the camera's pace, see
// timing()). In trigger mode a period brings a frame only with a trigger of the selected source: the board's
// trigger for LinkTrigger0 and CXPin, one pending TriggerSoftware for Software. SingleFrame ends the
// acquisition after its frame.
bool camera_device::next_frame(bool triggered)
{
    std::lock_guard lock(impl_->mutex);
    auto& s = impl_->st;
    if (!s.acquiring)
        return false;
    if (s.trigger_control & 1) {
        const uint32_t source = (s.trigger_control >> 8) & 0xFF;
        if (source == kSourceSoftware) {
            if (s.software_triggers == 0)
                return false;
            --s.software_triggers;
        } else if (!triggered) {
            return false;
        }
    }
    ++impl_->frames_sent;
    if (s.acquisition_mode == 1) {
        s.acquiring = false;
        s.software_triggers = 0;
    }
    return true;
}

void camera_device::set_link_capacity(double bits_per_second)
{
    std::lock_guard lock(impl_->mutex);
    impl_->link_capacity = std::isfinite(bits_per_second) && bits_per_second > 0 ? bits_per_second : 0;
}

camera_timing camera_device::timing() const
{
    std::lock_guard lock(impl_->mutex);
    const impl& d = *impl_;
    const auto& s = d.st;
    camera_timing t;
    t.paced = s.acquiring && !(s.trigger_control & 1);
    t.period = 1.0 / d.rate(s);
    t.exposure = s.exposure * kExposureUnit;
    t.readout = d.link_capacity > 0 ? impl::frame_bits(s) / d.link_capacity : 0;
    t.brightness = static_cast<uint32_t>(std::lround(256.0 * s.exposure / d.exposure_reset));
    return t;
}

camera_acquisition camera_device::acquisition() const
{
    std::lock_guard lock(impl_->mutex);
    const auto& s = impl_->st;
    camera_acquisition a;
    a.acquiring = s.acquiring;
    a.trigger_mode = s.trigger_control & 1;
    a.width = s.width;
    a.height = s.height;
    a.offset_x = s.offset_x;
    a.offset_y = s.offset_y;
    a.pixel_format = s.pixel_format;
    a.frame_rate = s.frame_rate;
    a.frame_rate_sent = impl_->rate(s);
    a.frame_rate_max = impl_->rate_max(s);
    a.exposure = s.exposure;
    a.test_pattern = s.image_control & 0xF;
    a.frames_sent = impl_->frames_sent;
    return a;
}

const std::vector<uint8_t>& camera_device::xml_file() const
{
    return impl_->xml;
}

std::string camera_device::xml_url() const
{
    return impl_->url;
}

} // namespace cxp_sim
