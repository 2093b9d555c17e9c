// The device module in process: the exported functions over simulated boards served inside the test
// (the same driver and requests as through the driver host), so that a test can turn the camera's fault
// knobs while a device is open and look at the board's registers.
#include "device.h"
#include "inprocess_fixture.h"
#include "library.h"
#include "module_port.h"
#include "xml_url.h"

#include <corvane_cxp/jx_extensions.h>
#include <cxp_devif/devif.h>
#include <cxp_gentl/gentl.h>
#include <cxp_sim/board.h>
#include <cxp_sim/board_core.h>
#include <cxp_sim/board_factory.h>
#include <cxp_sim/camera.h>
#include <kdf_host/inprocess.h>

#include <cxp_testing/temp_folder.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <vector>

namespace cxp::producer::test {
namespace {

constexpr uint64_t kScanMode = 0x3e0000fffd0010;
constexpr uint64_t kFramesPerBuffer = 0x3e0000fffd0011;
constexpr uint64_t kMultiFrameHeight = 0x3e0000fffd0012;
constexpr uint64_t kLineHeight = 0x3e0000fffd0020;
constexpr uint64_t kStreamCount = 0x3e0007ffff0001;
constexpr uint64_t kUserSetSelector = 0x3d0000fffe0000;
constexpr uint64_t kUserSetSave = 0x3d0000fffe0008;
constexpr uint64_t kUserSetStartup = 0x3d0000fffe000c;
constexpr uint64_t kUserSetEnabled = 0x3d0000fffeffff;

// The producer's log lines while a test captures them.
std::vector<std::string>& logged() {
    static std::vector<std::string> lines;
    return lines;
}
void keep_line(int, const char* text) { logged().push_back(text); }

}  // namespace

TEST_F(DeviceInProcess, DevicePortRegisterTable) {
    open();
    // Settings with their bounds: a table of (register, written, read back).
    struct Case {
        const char* name;
        uint64_t address;
        uint32_t written;
        uint32_t expected;
    };
    uint32_t value = 0;
    EXPECT_EQ(read(device_, kLineHeight, &value), GC_ERR_SUCCESS);
    EXPECT_EQ(value, 1000u);  // a fresh device
    EXPECT_EQ(read(device_, 0x20000010, &value), GC_ERR_SUCCESS);
    EXPECT_EQ(value, 1u);
    const Case cases[] = {
        {"line height below the minimum", kLineHeight, 1, 2},
        {"line height above the maximum", kLineHeight, 3000000000u, 2000000000u},
        {"line height in use below the minimum", 0x20000005, 0, 2},
        {"ISP count 0", 0x20000010, 0, 1},
        {"ISP count above the maximum", 0x20000010, 4000000000u, 2000000000u},
        {"frames per buffer", kFramesPerBuffer, 4, 4},
        {"remote packet size", 0x3e0000fffd0040, 64, 64},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(write(device_, c.address, c.written), GC_ERR_SUCCESS);
        EXPECT_EQ(read(device_, c.address, &value), GC_ERR_SUCCESS);
        EXPECT_EQ(value, c.expected);
    }

    // Line scan switches the board's line mode and the line-mode register with it.
    EXPECT_EQ(write(device_, kScanMode, 2u), GC_ERR_SUCCESS);
    EXPECT_EQ(board_register(0x2016), 1u);
    EXPECT_EQ(read(device_, 0x20000004, &value), GC_ERR_SUCCESS);
    EXPECT_EQ(value, 1u);
    EXPECT_EQ(write(device_, kScanMode, 1u), GC_ERR_SUCCESS);
    EXPECT_EQ(board_register(0x2016), 0u);
    EXPECT_EQ(read(device_, 0x20000004, &value), GC_ERR_SUCCESS);
    EXPECT_EQ(value, 0u);

    // Widths: the stream count is two bytes wide.
    uint16_t streams = 0;
    size_t size = 1;
    EXPECT_EQ(GCReadPort(device_, kStreamCount, &streams, &size), GC_ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(size, 2u);
    EXPECT_EQ(read(device_, kStreamCount, &streams), GC_ERR_SUCCESS);
    EXPECT_EQ(streams, 1u);
    // A write shorter than its register is refused, not padded with whatever follows the caller's bytes.
    const uint16_t two = 2;
    size = sizeof two;
    EXPECT_EQ(GCWritePort(device_, kScanMode, &two, &size), GC_ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(size, 4u);
    EXPECT_EQ(read(device_, kScanMode, &value), GC_ERR_SUCCESS);
    EXPECT_EQ(value, 1u);
    EXPECT_EQ(write(device_, 0x3e0000fffd0099, 1u), GC_ERR_INVALID_ADDRESS);
    EXPECT_EQ(read(device_, 0x3e0000fffd0099, &value), GC_ERR_INVALID_ADDRESS);
    // A read-only register refuses a write of any length.
    EXPECT_EQ(write(device_, 0x3e0000fffd0030, 1u), GC_ERR_INVALID_ADDRESS);
    size = sizeof two;
    EXPECT_EQ(GCWritePort(device_, 0x3e0000fffd0030, &two, &size), GC_ERR_INVALID_ADDRESS);

    // The multi-frame height needs the camera's height: -1019 until the remote device is connected.
    EXPECT_EQ(read(device_, kMultiFrameHeight, &value), GC_ERR_INVALID_VALUE);
    connect_remote();
    EXPECT_EQ(read(device_, kMultiFrameHeight, &value), GC_ERR_SUCCESS);
    EXPECT_EQ(value, device().record().camera_height * 4);
    EXPECT_GT(value, 0u);

    // Trigger registers of the standard boards in microseconds over 8 ns ticks, and the encoder code.
    EXPECT_EQ(write(device_, 0x2802, 2.5f), GC_ERR_SUCCESS);
    EXPECT_EQ(board_register(0x2802), 312u);
    EXPECT_EQ(write(device_, 0x2803, 1000.0f), GC_ERR_SUCCESS);
    EXPECT_EQ(board_register(0x2803), 125000u);
    float micro = 0;
    EXPECT_EQ(read(device_, 0x2803, &micro), GC_ERR_SUCCESS);
    EXPECT_FLOAT_EQ(micro, 1000.0f);
    struct Code {
        uint32_t written, raw, read;
    };
    for (const Code c : {Code{3, 8, 3}, Code{255, 0, 255}, Code{0x12345, 0x12345, 0x12345}}) {
        SCOPED_TRACE(c.written);
        EXPECT_EQ(write(device_, 0x2810, c.written), GC_ERR_SUCCESS);
        EXPECT_EQ(board_register(0x2810), c.raw);
        EXPECT_EQ(read(device_, 0x2810, &value), GC_ERR_SUCCESS);
        EXPECT_EQ(value, c.read);
    }

    // The camera's pixel format is flagged to the board when the remote device connects (Mono8: 1).
    EXPECT_EQ(board_register(0x2012), 1u);

    // User sets: one available, so selector 2 is refused and the old selector kept; disabled here.
    EXPECT_EQ(write(device_, kUserSetSelector, 1u), GC_ERR_SUCCESS);
    EXPECT_EQ(write(device_, kUserSetSelector, 2u), GC_ERR_INVALID_PARAMETER);
    EXPECT_EQ(read(device_, kUserSetSelector, &value), GC_ERR_SUCCESS);
    EXPECT_EQ(value, 1u);
    EXPECT_EQ(read(device_, kUserSetEnabled, &value), GC_ERR_SUCCESS);
    EXPECT_EQ(value, 0u);
    EXPECT_EQ(write(device_, kUserSetSave, 1u), GC_ERR_SUCCESS);
    EXPECT_FALSE(fs::exists(folder_ / "userset"));

    // The stream port is read-only.
    EXPECT_EQ(DevClose(device_), GC_ERR_SUCCESS);
}

// A stream that cannot open is an ID that cannot be connected to a resource (-1007); a missing device archive is
// named in the log and the device does not open.
// Reading the device port changes nothing: every register answers the same whatever was read before it.
TEST_F(DeviceInProcess, ReadsInAnyOrderAnswerTheSame) {
    open();
    connect_remote();
    const uint64_t addresses[] = {
        0x3e0001ffff0001, 0x3e0001ffff0081, 0x3e0002ffff0001, 0x3e0002ffff0081, 0x3e0003ffff0001,
        0x3e0003ffff0081, 0x3e0004ffff0001, 0x3e0004ffff0081, 0x3e0007ffff0001, 0x3e0008ffff0001,
        0x3e0008ffff0081, 0x3e0009ffff0001, kScanMode,        kFramesPerBuffer, kMultiFrameHeight,
        kLineHeight,      0x3e0000fffd0030, 0x3e0000fffd0040, 0x3e0000fffd0100, 0x3e0000fffc0000,
        0x3e0000fffc0010, kUserSetSelector, kUserSetStartup,  0x3d0000fffe0010, 0x3d0000fffe0020,
        kUserSetEnabled,  0x20000001,       0x20000004,       0x20000005,       0x20000010,
        0x20000011,       0x20000012,
    };
    struct Answer {
        int32_t status;
        std::vector<uint8_t> bytes;
        bool operator==(const Answer&) const = default;
    };
    auto read_all = [&](bool backwards) {
        std::map<uint64_t, Answer> answers;
        for (size_t i = 0; i < std::size(addresses); ++i) {
            const uint64_t address = addresses[backwards ? std::size(addresses) - 1 - i : i];
            std::vector<uint8_t> bytes(64, 0);
            size_t size = bytes.size();
            const int32_t status = GCReadPort(device_, address, bytes.data(), &size);
            bytes.resize(std::min(size, bytes.size()));
            answers[address] = Answer{status, bytes};
        }
        return answers;
    };
    const std::map<uint64_t, Answer> backwards = read_all(true);
    const std::map<uint64_t, Answer> forwards = read_all(false);
    for (const uint64_t address : addresses) {
        SCOPED_TRACE(testing::Message() << std::hex << address);
        EXPECT_EQ(forwards.at(address).status, backwards.at(address).status);
        EXPECT_EQ(forwards.at(address).bytes, backwards.at(address).bytes);
    }
    // The ISP window's lines count the ISP count of a fresh device (1), read or not.
    uint32_t lines = 0;
    ASSERT_EQ(read(device_, 0x20000012, &lines), GC_ERR_SUCCESS);
    EXPECT_EQ(lines, device().record().camera_height);
}

TEST_F(DeviceInProcess, StreamAndArchiveFailuresAnswerTheirCodes) {
    open();
    if (HasFatalFailure()) return;
    card_handle* card = device().card();
    const auto saved = card->dev_handle;
    card->dev_handle = 0;  // the stream's open needs an open board
    DS_HANDLE stream = nullptr;
    EXPECT_EQ(DevOpenDataStream(device_, "stream0", &stream), GC_ERR_INVALID_ID);
    card->dev_handle = saved;
    ASSERT_EQ(DevClose(device_), GC_ERR_SUCCESS);
    device_ = nullptr;

    // The device archive goes missing from the producer's XML folder.
    fs::remove(folder_ / "xml");
    fs::create_directories(folder_ / "xml" / "cxp");
    for (const auto& entry : fs::directory_iterator(fs::path(CXP_BIN_DIR) / "xml" / "cxp"))
        if (entry.path().filename() != "Cxplink_TLDevice_1_1_0.zip")
            fs::copy_file(entry.path(), folder_ / "xml" / "cxp" / entry.path().filename());
    logged().clear();
    const LogBackend previous = set_log_backend(&keep_line);
    EXPECT_EQ(IFOpenDevice(iface_, "device0", DEVICE_ACCESS_CONTROL, &device_), GC_ERR_INVALID_ID);
    set_log_backend(previous);
    const std::string expected = "[ERROR] Device Load " + (folder_ / "xml/cxp/Cxplink_TLDevice_1_1_0.zip").string() + " Error\n";
    EXPECT_NE(std::find(logged().begin(), logged().end(), expected), logged().end()) << expected;
    device_ = nullptr;
}

TEST_F(DeviceInProcess, CrcFailuresAreRetriedWithSmallerPieces) {
    open();
    connect_remote();
    const std::string url = device().camera_url();
    const uint64_t address = std::stoull(url.substr(url.find(';') + 1), nullptr, 16);
    std::vector<char> clean(4096), bytes(4096);
    size_t size = clean.size();
    ASSERT_EQ(GCReadPort(remote_, address, clean.data(), &size), GC_ERR_SUCCESS);

    // A transaction that fails its CRC check three times fails the piece; 3 x n corrupted acknowledges lose
    // the first piece at the sizes 100, 64 and 16 in turn. Reads of 100 bytes or less are not retried: the
    // failed transaction is the read's result.
    struct Case {
        uint32_t corrupt;
        size_t length;
        int32_t status;
    };
    for (const Case c : {Case{3, 4096, GC_ERR_SUCCESS}, Case{6, 4096, GC_ERR_SUCCESS}, Case{9, 4096, kCameraCrcError},
                         Case{3, 100, -1}, Case{3, 101, GC_ERR_SUCCESS}}) {
        SCOPED_TRACE(std::to_string(c.corrupt) + " corrupted, " + std::to_string(c.length) + " bytes");
        cxp_sim::camera_faults faults;
        faults.corrupt_acks = c.corrupt;
        camera_->set_faults(faults);
        std::fill(bytes.begin(), bytes.end(), 0);
        size = c.length;
        testing::internal::CaptureStdout();
        EXPECT_EQ(GCReadPort(remote_, address, bytes.data(), &size), c.status);
        const std::string log = testing::internal::GetCapturedStdout();
        if (c.status == GC_ERR_SUCCESS) {
            EXPECT_EQ(size, c.length);
            EXPECT_EQ(std::memcmp(bytes.data(), clean.data(), c.length), 0);
            EXPECT_EQ(log.find("Crc"), std::string::npos) << log;
        } else if (c.status == kCameraCrcError) {
            // The message in the log's language (Chinese by default, English otherwise).
            EXPECT_TRUE(log.find("Camera Xml Crc Error!") != std::string::npos || log.find("CRC") != std::string::npos)
                << log;
        }
        camera_->set_faults({});
    }

    // Wait acknowledges only delay the answer.
    cxp_sim::camera_faults waits;
    waits.wait_acks = 3;
    waits.wait_ms = 5;
    camera_->set_faults(waits);
    size = bytes.size();
    EXPECT_EQ(GCReadPort(remote_, address, bytes.data(), &size), GC_ERR_SUCCESS);
    EXPECT_EQ(bytes, clean);
    camera_->set_faults({});
}

TEST_F(DeviceInProcess, ConnectionConfigWriteReconnectsTheLinks) {
    open();
    connect_remote();
    const uint32_t reached = device().link_configuration();
    const uint32_t cxp3_x1 = 0x10038;
    ASSERT_NE(reached, cxp3_x1);
    // The node map writes the big-endian register image.
    EXPECT_EQ(write(remote_, 0x4014, __builtin_bswap32(cxp3_x1)), GC_ERR_SUCCESS);
    EXPECT_EQ(device().link_configuration(), cxp3_x1);
    uint32_t image = 0;
    EXPECT_EQ(read(remote_, 0x4014, &image), GC_ERR_SUCCESS);
    EXPECT_EQ(__builtin_bswap32(image), cxp3_x1);
    // The same code again touches nothing.
    EXPECT_EQ(write(remote_, 0x4014, __builtin_bswap32(cxp3_x1)), GC_ERR_SUCCESS);

    // While the stream acquires, the links stay as they are.
    struct AcquiringStream : CGentlDataStream {
        bool acquiring() const override { return true; }
    } stream;
    device().streams.at(0).object = &stream;
    EXPECT_EQ(write(remote_, 0x4014, __builtin_bswap32(reached)), GC_ERR_BUSY);
    device().streams.at(0).object = nullptr;
    EXPECT_EQ(device().link_configuration(), cxp3_x1);

    EXPECT_EQ(write(remote_, 0x4014, __builtin_bswap32(reached)), GC_ERR_SUCCESS);
    EXPECT_EQ(device().link_configuration(), reached);
    EXPECT_EQ(read(remote_, 0x4014, &image), GC_ERR_SUCCESS);
    EXPECT_EQ(__builtin_bswap32(image), reached);
}

// The camera's ConnectionConfig feature by name: a configuration that takes answers 0 and reads back; one that
// does not answers a failure, says why in the log and leaves the camera answering at the configuration it had.
// device0's port pairs links 0 and 1 (the default grouping), each with a one-link CXP-6 camera: the second
// camera answers at CXP-3, its own discovery speed, so device0 cannot run CXP-3.
TEST_F(DeviceInProcess, ConnectionConfigFeatureAnswersWhetherTheLinksTook) {
    open(R"({"device_id": "0x80", "vendor_id": "0x1DED", "links": 4, "topology": 4, "port_version": 1,
"firmware": {"config_state": "0x1ACF9527", "fpga_version": "0x00020007", "stage2_id": 1},
"cameras": [{"links": [0], "serial": "SIMDEV0001"}, {"links": [1], "serial": "SIMDEV0002"}]})");
    connect_remote();
    auto current = [&] {
        char text[64] = {};
        size_t size = sizeof text - 1;
        EXPECT_EQ(jx_genapi_get_string(remote_, "ConnectionConfig", text, &size), 0);
        return std::string(text);
    };
    ASSERT_EQ(current(), "CXP6_X1");
    // A configuration the camera does not run (a CXP-6 camera, one link) is not among its entries: the node map
    // refuses it before anything reaches the links.
    testing::internal::CaptureStdout();
    EXPECT_NE(jx_genapi_set_string(remote_, "ConnectionConfig", "CXP12_X1"), 0);
    EXPECT_NE(jx_genapi_set_string(remote_, "ConnectionConfig", "CXP6_X2"), 0);
    const std::string unavailable = testing::internal::GetCapturedStdout();
    EXPECT_EQ(unavailable.find("refused: res("), std::string::npos) << unavailable;
    ASSERT_EQ(current(), "CXP6_X1");
    struct Step {
        const char* value;
        const char* refusal;  // the reason logged; none: the configuration takes
    };
    const Step steps[] = {
        {"CXP3_X1", "refused: res(-8), another camera answers on the port's links; the camera stays at CXP6_X1"},
        {"CXP5_X1", nullptr},
        {"CXP1_X1", nullptr},
        {"CXP6_X1", nullptr},
    };
    std::string before = current();
    for (const Step& step : steps) {
        SCOPED_TRACE(step.value);
        testing::internal::CaptureStdout();
        const int32_t status = jx_genapi_set_string(remote_, "ConnectionConfig", step.value);
        const std::string log = testing::internal::GetCapturedStdout();
        if (step.refusal) {
            EXPECT_NE(status, 0);
            EXPECT_NE(log.find(std::string("(") + step.value + ") " + step.refusal), std::string::npos) << log;
            EXPECT_EQ(current(), before);
        } else {
            EXPECT_EQ(status, 0) << log;
            EXPECT_EQ(current(), step.value);
            before = step.value;
        }
        int64_t width = 0;
        EXPECT_EQ(jx_genapi_get_integer(remote_, "Width", &width), 0) << "the camera answers";
        EXPECT_GT(width, 0);
    }
}

TEST_F(DeviceInProcess, UserSetSwitchIsWrittenAndChosenAtTheNextOpen) {
    write_settings("[SystemInfo]\nOpenUserSet=1\n");
    open();
    uint32_t value = 9;
    EXPECT_EQ(read(device_, kUserSetEnabled, &value), GC_ERR_SUCCESS);
    EXPECT_EQ(value, 1u);
    EXPECT_EQ(read(device_, kUserSetStartup, &value), GC_ERR_SUCCESS);
    EXPECT_EQ(value, 0u);
    EXPECT_EQ(write(device_, kUserSetStartup, 1u), GC_ERR_SUCCESS);
    EXPECT_NE(settings().find("open_userset_dev_0=1"), std::string::npos) << settings();
    EXPECT_EQ(DevClose(device_), GC_ERR_SUCCESS);

    // The next open of the slot reads the switch and loads the slot's own user-set file.
    testing::internal::CaptureStdout();
    ASSERT_EQ(IFOpenDevice(iface_, "device0", DEVICE_ACCESS_CONTROL, &device_), GC_ERR_SUCCESS);
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find("UserSet load userset_dev_0("), std::string::npos) << log;
    EXPECT_EQ(read(device_, kUserSetStartup, &value), GC_ERR_SUCCESS);
    EXPECT_EQ(value, 1u);
    EXPECT_EQ(write(device_, kUserSetStartup, 0u), GC_ERR_SUCCESS);
    EXPECT_NE(settings().find("open_userset_dev_0=0"), std::string::npos) << settings();
    testing::internal::CaptureStdout();
    EXPECT_EQ(DevClose(device_), GC_ERR_SUCCESS);
    ASSERT_EQ(IFOpenDevice(iface_, "device0", DEVICE_ACCESS_CONTROL, &device_), GC_ERR_SUCCESS);
    const std::string second = testing::internal::GetCapturedStdout();
    EXPECT_NE(second.find("UserSet load default_dev("), std::string::npos) << second;
}

// ---------------------------------------------------------------- node maps from outside URLs

namespace {

// A module port that answers one URL and serves bytes at address 0.
class UrlPort : public ModulePort {
public:
    explicit UrlPort(std::string url, std::string bytes = {}) : url_(std::move(url)), bytes_(std::move(bytes)) {}
    int32_t port_num_urls(int, uint32_t* count) override {
        *count = 1;
        return GC_ERR_SUCCESS;
    }
    int32_t port_url_info(int, uint32_t, int32_t, INFO_DATATYPE* type, void* buffer, size_t* size) override {
        if (url_failure) return url_failure;
        return copy_info_string(url_.c_str(), type, buffer, size);
    }
    int32_t port_read(int, uint64_t address, void* buffer, size_t* size) override {
        ++reads;
        if (address + *size > bytes_.size()) return GC_ERR_INVALID_ADDRESS;
        std::memcpy(buffer, bytes_.data() + address, *size);
        return GC_ERR_SUCCESS;
    }
    int32_t port_info(int, int32_t, INFO_DATATYPE* type, void* buffer, size_t* size) override {
        if (name_failure) return name_failure;
        return copy_info_string(port_name.c_str(), type, buffer, size);
    }
    int32_t url_failure = 0;
    int32_t name_failure = 0;
    std::string port_name = "Device";
    void set_xml_file_name(int, const std::string& name) override { file = name; }
    int reads = 0;
    std::string file;

private:
    std::string url_, bytes_;
};

class NullPort : public GenApi::IPort {
public:
    void Read(void*, int64_t, int64_t) override {}
    void Write(const void*, int64_t, int64_t) override {}
    GenApi::EAccessMode GetAccessMode() const override { return GenApi::RW; }
};

const char* const kTinyXml =
    R"(<?xml version="1.0" encoding="utf-8"?>
<RegisterDescription ModelName="Tiny" VendorName="Test" StandardNameSpace="None" SchemaMajorVersion="1"
 SchemaMinorVersion="1" SchemaSubMinorVersion="0" MajorVersion="1" MinorVersion="0" SubMinorVersion="0"
 ProductGuid="0" VersionGuid="0" xmlns="http://www.genicam.org/GenApi/Version_1_1">
  <Category Name="Root"><pFeature>Value</pFeature></Category>
  <Integer Name="Value"><Value>7</Value></Integer>
  <Port Name="Device"/>
</RegisterDescription>
)";

}  // namespace

// The one reading of module and camera URLs: what creation takes from a camera is what the loader loads.
TEST(XmlUrlParse, GoodFormsAreSplitOthersRefused) {
    using Scheme = XmlUrl::Scheme;
    struct Good {
        const char* url;
        Scheme scheme;
        const char* location;
        bool has_place;
        uint64_t address, length;
    } goods[] = {
        {"Local:camera.zip;8000;1a00", Scheme::local, "camera.zip", true, 0x8000, 0x1a00},
        {"local:///camera.xml;C0000000;4000000", Scheme::local, "camera.xml", true, 0xC0000000, 0x4000000},
        {"local:Cxplink_TLSystem_1_0_1.zip;1e0000ffff0001;3f8", Scheme::local, "Cxplink_TLSystem_1_0_1.zip", true,
         0x1e0000ffff0001, 0x3f8},
        {"local:camera.zip;8000;1A2B?SchemaVersion=1.1.0", Scheme::local, "camera.zip", true, 0x8000, 0x1A2B},
        {"file:///tmp/camera.xml;0;0", Scheme::file, "/tmp/camera.xml", true, 0, 0},  // a file's size is its own
        {"FILE:/tmp/camera.zip", Scheme::file, "/tmp/camera.zip", false, 0, 0},
        {"file:///tmp/camera.xml?SchemaVersion=1.0.0", Scheme::file, "/tmp/camera.xml", false, 0, 0},
    };
    for (const Good& c : goods) {
        SCOPED_TRACE(c.url);
        const std::optional<XmlUrl> url = parse_xml_url(c.url);
        ASSERT_TRUE(url.has_value());
        EXPECT_EQ(url->scheme, c.scheme);
        EXPECT_EQ(url->location, c.location);
        EXPECT_EQ(url->has_place, c.has_place);
        EXPECT_EQ(url->address, c.address);
        EXPECT_EQ(url->length, c.length);
    }
    const char* const bads[] = {
        "",
        "local:camera.zip",
        "local:camera.zip;8000",
        "local:camera.zip;8000;",
        "local:x.zip;;",
        "local:;8000;100",                         // no name
        "local:camera.zip;zz;100",
        "local:x.zip;80zz;100",                    // half a number is no number
        "local:x.zip;10zz;20 trailing",
        "local:x.zip;8000;100 ",
        "local:x.zip; 8000;100",
        "local:x.zip;0x8000;100",
        "local:x.zip;-1;100",
        "local:x.zip;8000;100;5",
        "local:x.zip;8000;100?Other=1",
        "local:x.zip;8000;100?SchemaVersion=1.1",
        "local:camera.zip;8000;0",
        "local:camera.zip;8000;4000001",           // above the 64 MiB bound
        "local:camera.zip;10000000000000000;100",  // 17 digits
        " local:camera.zip;8000;100",
        "file:",
        "file:///tmp/camera.xml;8000",
        "file:///tmp/camera.xml;zz;0",
        "http:camera.zip;8000;100",
        "http://example.com/camera.xml;0;10",
    };
    for (const char* url : bads) EXPECT_FALSE(parse_xml_url(url).has_value()) << url;
}

TEST(CameraXmlUrl, OnlyRegularFilesAndBoundedSizesAreLoaded) {
    NullPort port;
    const cxp::test::temp_folder temp("cxp_url_test");
    const fs::path& folder = temp.path();
    std::ofstream(folder / "camera.xml") << kTinyXml;
    char hex_size[16];
    std::snprintf(hex_size, sizeof hex_size, "%zx", std::strlen(kTinyXml));
    struct Case {
        std::string url;
        bool loads;
    };
    const Case cases[] = {
        {"file:///" + (folder / "camera.xml").string().substr(1), true},
        {"FILE:" + (folder / "camera.xml").string(), true},
        {"file://" + (folder / "camera.xml").string() + ";0;0", true},  // a camera's file URL with its two fields
        {"file:///dev/zero", false},                      // not a regular file: never read
        {"file://" + folder.string(), false},              // a folder
        {std::string("local:camera.xml;0;") + hex_size, true},
        {"Local:camera.xml;0;80000000", false},            // larger than any camera description: no read
        {"local:camera.xml;0", false},
        {"http://example.com/camera.xml;0;10", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        UrlPort module(c.url, kTinyXml);
        GenApi::CNodeMapRef map = load_node_map_from_url(module, 3, &port);
        EXPECT_EQ(map._IsValid(), c.loads);
        if (c.url.find(";80000000") != std::string::npos) {
            EXPECT_EQ(module.reads, 0);
        }
    }
}

// The device's loader names the step that failed in the error log, and prints a GenICam exception's own text.
TEST(DeviceLoader, EachFailedStepIsNamed) {
    NullPort port;
    char hex_size[16];
    std::snprintf(hex_size, sizeof hex_size, "%zx", std::strlen(kTinyXml));
    const std::string good = std::string("local:camera.xml;0;") + hex_size;
    struct Case {
        const char* what;
        std::string url;
        std::function<void(UrlPort&)> fault;
        const char* logged;   // the error line, or null
        const char* printed;  // a part of a GenICam exception's text in the log, or null
    };
    const Case cases[] = {
        {"URL not readable", good, [](UrlPort& m) { m.url_failure = GC_ERR_NOT_AVAILABLE; }, "[ERROR] Get url info error\n", nullptr},
        {"other scheme", "http://example.com/camera.xml;0;10", {}, "[ERROR] Bad url\n", nullptr},
        {"local URL without a size", "local:camera.xml;0", {}, "[ERROR] Bad url\n", nullptr},
        {"XML not readable", "local:camera.xml;100000;10", {}, "[ERROR] Read xml error:-1015\n", nullptr},
        {"port name not readable", good, [](UrlPort& m) { m.name_failure = GC_ERR_NOT_AVAILABLE; },
         "[ERROR] Get PortName Error\n", nullptr},
        {"no port of that name", good, [](UrlPort& m) { m.port_name = "Elsewhere"; }, "[ERROR] Connect Port Error\n", nullptr},
        {"broken XML", "local:camera.xml;0;8", {}, nullptr, "XML"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        UrlPort module(c.url, c.printed ? std::string("<broken>") : std::string(kTinyXml));
        if (c.fault) c.fault(module);
        logged().clear();
        const LogBackend previous = set_log_backend(&keep_line);
        testing::internal::CaptureStdout();
        GenApi::CNodeMapRef map = load_node_map_from_url(module, 3, &port, LoaderMessages::device);
        const std::string out = testing::internal::GetCapturedStdout();
        set_log_backend(previous);
        EXPECT_FALSE(map._IsValid());
        if (c.logged) {
            EXPECT_NE(std::find(logged().begin(), logged().end(), c.logged), logged().end()) << c.logged;
        }
        if (c.printed) {
            auto has = [&](const char* part) {
                return std::any_of(logged().begin(), logged().end(),
                                   [&](const std::string& line) { return line.find(part) != std::string::npos; });
            };
            EXPECT_TRUE(has(c.printed)) << c.printed;
            EXPECT_FALSE(has("Exception:alloc node map error"));
        }
        // Everything the loader says goes through the log (which copies its lines to the standard output), and
        // nothing past it.
        std::string lines;
        for (const std::string& line : logged()) lines += line;
        EXPECT_EQ(out, lines);
    }
}

TEST(DeviceInformation, FieldsFilledToTheirWidthDoNotRunIntoTheNextField) {
    // A record laid out as the camera fills it: vendor and model without a terminator in their fields.
    struct {
        char vendor[32];
        char model[32];
        char id[16];
    } record;
    std::memset(record.vendor, 'V', sizeof record.vendor);
    std::memset(record.model, 'M', sizeof record.model);
    std::memset(record.id, 0, sizeof record.id);
    std::strcpy(record.id, "device0");
    INFO_DATATYPE type = 0;
    char text[256];
    size_t size = sizeof text;
    ASSERT_EQ(query_device_info(record.id, record.vendor, record.model, "", "", "", 1, DEVICE_INFO_DISPLAYNAME,
                                &type, text, &size),
              GC_ERR_SUCCESS);
    EXPECT_EQ(std::string(text), std::string(31, 'V') + " " + std::string(31, 'M') + "(device0)");
    EXPECT_EQ(size, std::strlen(text) + 1);
    // Fixed-width answers keep their width.
    size = sizeof text;
    ASSERT_EQ(query_device_info(record.id, record.vendor, record.model, "", "", "", 1, DEVICE_INFO_VENDOR, &type,
                                text, &size),
              GC_ERR_SUCCESS);
    EXPECT_EQ(size, 32u);
}

TEST(DeviceArchives, ChosenByBoardVersion) {
    struct Case {
        uint32_t version;
        const char* archive;
    };
    for (const Case c : {Case{0x301, "Cxplink_TLDevice_1_1_0.zip"}, Case{0x302, "Cxplink_TLDevice_2_1_0.zip"},
                         Case{0x204, "Cxplink_TLDevice_2_1_0.zip"}, Case{0x310, "CL_TLDevice_1_0_0.zip"},
                         Case{0x10, "CL_TLDevice_1_0_0.zip"}, Case{0x305, "Cxplink_TLDevice_1_1_0.zip"},
                         Case{0x110, "Cxplink_TLDevice_1_1_0.zip"}})
        EXPECT_STREQ(device_archive_for(c.version), c.archive) << std::hex << c.version;
}

TEST(PixelFormatFlag, CameraCodesAndPfncValues) {
    EXPECT_EQ(CxpToPfnc(0x0101), 0x01080001u);  // Mono8
    EXPECT_EQ(CxpToPfnc(0x0345), 0x01100031u);  // BayerBG16
    EXPECT_EQ(CxpToPfnc(0x0823), 0x02200097u);
    EXPECT_EQ(CxpToPfnc(0x01080001), 0x01080001u);  // already PFNC
    EXPECT_EQ(is_flagged_pixel_format(0x01080001), 1);  // Mono8
    EXPECT_EQ(is_flagged_pixel_format(0x01080009), 1);  // BayerRG8
    EXPECT_EQ(is_flagged_pixel_format(0x0108000B), 0);  // BayerBG8
    EXPECT_EQ(is_flagged_pixel_format(0x0101), 0);      // a code passed through unchanged
    // Every value the camera-code map produces is flagged, BayerBG8 alone excepted.
    for (uint64_t code = 0; code < 0x1000; ++code) {
        const uint64_t pfnc = CxpToPfnc(code);
        if (pfnc == code) continue;
        EXPECT_EQ(is_flagged_pixel_format(pfnc), pfnc == 0x0108000B ? 0 : 1) << std::hex << code;
    }
}

}  // namespace cxp::producer::test
