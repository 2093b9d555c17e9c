// The camera's device model: its address space, its XML through a GenICam node map, frame gating and
// the replacement of its XML by a profile's file.
#include "camera_device_test_support.h"

#include <cxp_testing/temp_folder.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <map>
#include <thread>
#include <unistd.h>

namespace cxp_sim {
namespace {

using namespace camera_device_test;

TEST(CameraDeviceAddressSpace, BootstrapRegisters)
{
    camera_profile p = test_profile();
    p.revision = 0x00010001;
    camera_device dev(p);
    struct row {
        uint32_t address;
        uint32_t value;
    };
    const row rows[] = {
        {0x0000, 0xC0A79AE5}, {0x0004, 0x00010001}, {0x0008, 1}, {0x000C, 0}, {0x0010, 0x00010000},
        {0x0014, 0x00010100}, {0x0018, 0x7000}, {0x001C, 0},
        {0x3000, 0x6110}, {0x3004, 0x6114}, {0x3008, 0x6200}, {0x300C, 0x6204}, {0x3010, 0x6208},
        {0x3014, 0x6120}, {0x3018, 0x6000}, {0x301C, 0x6004}, {0x3020, 0},
    };
    for (const row& r : rows)
        EXPECT_EQ(read32(dev, r.address), r.value) << std::hex << r.address;

    // The acquisition address registers lead to the camera's own registers and their values.
    EXPECT_EQ(read32(dev, read32(dev, 0x3000)), 2048u);       // Width = WidthMax
    EXPECT_EQ(read32(dev, read32(dev, 0x3004)), 1536u);       // Height
    EXPECT_EQ(read32(dev, read32(dev, 0x3008)), 0u);          // Continuous
    EXPECT_EQ(read32(dev, read32(dev, 0x3014)), 0x01080001u); // Mono8
    EXPECT_EQ(read32(dev, read32(dev, 0x3018)), 0u);          // Geometry_1X_1Y
    EXPECT_EQ(read32(dev, read32(dev, 0x301C)), 0u);          // stream id
    uint8_t buf[4];
    EXPECT_EQ(dev.read(read32(dev, 0x300C), buf, 4), 0x44);   // AcquisitionStart is a command
    EXPECT_EQ(dev.read(read32(dev, 0x3010), buf, 4), 0x44);
    EXPECT_EQ(write32(dev, read32(dev, 0x300C), 1), 0x01);
    EXPECT_TRUE(dev.acquisition().acquiring);
    EXPECT_EQ(write32(dev, read32(dev, 0x3010), 1), 0x01);
    EXPECT_FALSE(dev.acquisition().acquiring);
}

TEST(CameraDeviceAddressSpace, IdentityTextsAreNulPadded)
{
    camera_profile p = test_profile();
    p.vendor = "Corvane Sim";
    p.model = std::string(40, 'M');   // longer than its field: cut, still terminated
    p.manufacturer_info = "Simulated CoaXPress camera";
    p.version = "1.0.0";
    p.serial = "SIM00000042";
    p.user_id = "left";
    camera_device dev(p);
    struct row {
        uint32_t address, size;
        std::string text;
    };
    const row rows[] = {
        {0x2000, 32, "Corvane Sim"}, {0x2020, 32, std::string(31, 'M')}, {0x2040, 48, "Simulated CoaXPress camera"},
        {0x2070, 32, "1.0.0"}, {0x20B0, 16, "SIM00000042"}, {0x20C0, 16, "left"},
    };
    for (const row& r : rows) {
        std::vector<uint8_t> field(r.size, 0xEE);
        ASSERT_EQ(dev.read(r.address, field.data(), r.size), 0x00) << std::hex << r.address;
        std::vector<uint8_t> expected(r.size, 0);
        std::copy(r.text.begin(), r.text.end(), expected.begin());
        EXPECT_EQ(field, expected) << std::hex << r.address;
        EXPECT_EQ(write_bytes(dev, r.address, {'x'}), r.address == 0x20C0 ? 0x01 : 0x43) << std::hex << r.address;
    }

    // The user id takes writes of any length within its field and stays terminated.
    EXPECT_EQ(write_bytes(dev, 0x20C0, std::vector<uint8_t>(16, 'u')), 0x01);
    EXPECT_EQ(read_text(dev, 0x20C0, 16), std::string(15, 'u'));
    EXPECT_EQ(write_bytes(dev, 0x20C2, {'-', 0}), 0x01);
    EXPECT_EQ(read_text(dev, 0x20C0, 16), "uu-");
    EXPECT_EQ(write_bytes(dev, 0x20CE, {'a', 'b', 'c'}), 0x40); // runs past the texts
}

TEST(CameraDeviceAddressSpace, UrlPointsAtTheXmlFile)
{
    camera_device dev(test_profile());
    const std::string url = read_text(dev, read32(dev, 0x18), 128); // read as a host reads it
    EXPECT_EQ(url, dev.xml_url());
    const url_parts u = parse_url(url);
    EXPECT_EQ(u.location, "Local:CorvaneSim_CXPSim.zip");
    EXPECT_EQ(u.address, 0x8000u);
    ASSERT_EQ(u.size, dev.xml_file().size());
    ASSERT_GE(u.size, 4u);
    EXPECT_EQ(std::string(dev.xml_file().begin(), dev.xml_file().begin() + 4), std::string("PK\x03\x04", 4));

    // Pieces of any size and alignment read back the whole file.
    std::vector<uint8_t> back;
    const uint32_t pieces[] = {1, 3, 4, 7, 100, 1021, 13, 1024, 2};
    for (size_t k = 0; back.size() < u.size; ++k) {
        const uint32_t n = std::min<uint32_t>(pieces[k % std::size(pieces)], u.size - back.size());
        std::vector<uint8_t> piece(n);
        ASSERT_EQ(dev.read(u.address + static_cast<uint32_t>(back.size()), piece.data(), n), 0x00);
        back.insert(back.end(), piece.begin(), piece.end());
    }
    EXPECT_EQ(back, dev.xml_file());

    uint8_t buf[8];
    EXPECT_EQ(dev.read(u.address + u.size - 4, buf, 4), 0x00);
    EXPECT_EQ(dev.read(u.address + u.size - 4, buf, 8), 0x40); // runs past the file
    EXPECT_EQ(dev.read(u.address + u.size, buf, 1), 0x40);
    EXPECT_EQ(dev.read(0x70FC, buf, 4), 0x00);                  // URL space is NUL-padded
    EXPECT_EQ(dev.read(0x70FC, buf, 8), 0x40);
}

TEST(CameraDeviceAddressSpace, RefusedAccessesAnswerTheirCodes)
{
    camera_profile p = test_profile();
    p.pixel_formats = {"Mono8", "Mono12"};
    camera_device dev(p);
    const camera_acquisition before = dev.acquisition();
    struct row {
        const char* what;
        bool write;
        uint32_t address;
        std::vector<uint8_t> data; // write data, or as many bytes to read
        uint8_t code;
    };
    const row rows[] = {
        {"read of nothing", false, 0x1000, bytes4(0), 0x40},
        {"read of a connection register", false, 0x4014, bytes4(0), 0x40},
        {"read running into a gap", false, 0x001C, std::vector<uint8_t>(8), 0x40},
        {"read beyond 4 GiB", false, 0xFFFFFFFE, std::vector<uint8_t>(4), 0x40},
        {"read of AcquisitionStop", false, 0x6208, bytes4(0), 0x44},
        {"read across TriggerSoftware", false, 0x6404, std::vector<uint8_t>(8), 0x44},
        {"write of Standard", true, 0x0000, bytes4(1), 0x43},
        {"write of an address register", true, 0x3000, bytes4(0x6110), 0x43},
        {"write of SensorWidth", true, 0x6100, bytes4(1024), 0x43},
        {"write of the URL", true, 0x7000, {'x'}, 0x43},
        {"write of the XML", true, 0x8000, bytes4(0), 0x43},
        {"write of nothing", true, 0x5000, bytes4(0), 0x40},
        {"write of half a register", true, 0x6110, {0x00, 0x00}, 0x41},
        {"unaligned write", true, 0x6112, bytes4(64), 0x41},
        {"XmlManifestSelector 1", true, 0x000C, bytes4(1), 0x41},
        {"Width not a multiple of 8", true, 0x6110, bytes4(1020), 0x41},
        {"Width below 8", true, 0x6110, bytes4(0), 0x41},
        {"Width beyond WidthMax", true, 0x6110, bytes4(2056), 0x41},
        {"OffsetX with the full Width", true, 0x6118, bytes4(8), 0x41},
        {"Height 0", true, 0x6114, bytes4(0), 0x41},
        {"unknown PixelFormat", true, 0x6120, bytes4(0x12345678), 0x41},
        {"PixelFormat outside the profile's list", true, 0x6120, bytes4(0x02180014), 0x41},
        {"TestPattern 4", true, 0x6124, bytes4(4), 0x41},
        {"AcquisitionFrameRate NaN", true, 0x620C, bytes4(0x7FC00000), 0x41},
        {"AcquisitionFrameRate 200000", true, 0x620C, bytes4(0x48435000), 0x41},
        {"Gain beyond 24 dB", true, 0x6304, bytes4(2401), 0x41},
        {"TriggerSource 3", true, 0x6404, bytes4(0x0301), 0x41},
        {"TriggerMode with a stray bit", true, 0x6404, bytes4(0x10001), 0x41},
        {"AcquisitionStart with 0", true, 0x6204, bytes4(0), 0x41},
        // Width and Height valid, OffsetX not: none of it takes effect.
        {"group with one bad register", true, 0x6110, concat({bytes4(1024), bytes4(512), bytes4(3)}), 0x41},
        {"group running into a read-only register", true, 0x6120, concat({bytes4(0x01100005), bytes4(1), bytes4(0)}),
         0x43},
    };
    for (const row& r : rows) {
        std::vector<uint8_t> buf = r.data;
        const uint32_t size = static_cast<uint32_t>(buf.size());
        const uint8_t code = r.write ? dev.write(r.address, buf.data(), size) : dev.read(r.address, buf.data(), size);
        EXPECT_EQ(code, r.code) << r.what;
    }
    const camera_acquisition after = dev.acquisition();
    EXPECT_EQ(after.width, before.width);
    EXPECT_EQ(after.height, before.height);
    EXPECT_EQ(after.offset_x, before.offset_x);
    EXPECT_EQ(after.pixel_format, before.pixel_format);
    EXPECT_EQ(after.frame_rate, before.frame_rate);
    EXPECT_EQ(after.test_pattern, before.test_pattern);
}

TEST(CameraDeviceAddressSpace, RegisterGroupsAndPartialReads)
{
    camera_device dev(test_profile());
    // Width, Height, OffsetX, OffsetY in one write: each checked against the ones before it.
    ASSERT_EQ(write_bytes(dev, 0x6110, concat({bytes4(1024), bytes4(512), bytes4(1024), bytes4(1024)})), 0x01);
    const camera_acquisition a = dev.acquisition();
    EXPECT_EQ(a.width, 1024u);
    EXPECT_EQ(a.height, 512u);
    EXPECT_EQ(a.offset_x, 1024u);
    EXPECT_EQ(a.offset_y, 1024u);
    // Any bytes of readable registers, in address order.
    uint8_t buf[6];
    ASSERT_EQ(dev.read(0x6112, buf, 6), 0x00);
    EXPECT_EQ(std::vector<uint8_t>(buf, buf + 6), (std::vector<uint8_t>{0x04, 0x00, 0x00, 0x00, 0x02, 0x00}));
}

TEST(CameraDeviceAddressSpace, FrameRateIsAFloat32Register)
{
    camera_profile p = test_profile();
    p.frame_rate = 29.97;
    camera_device dev(p);
    EXPECT_EQ(dev.acquisition().frame_rate, 29.97); // the profile's value, not its float32 image
    const float f = 29.97f;
    uint32_t bits;
    std::memcpy(&bits, &f, 4);
    EXPECT_EQ(read32(dev, 0x620C), bits);
    ASSERT_EQ(write32(dev, 0x620C, 0x41C80000), 0x01); // 25.0
    EXPECT_EQ(dev.acquisition().frame_rate, 25.0);
}

// The camera's XML loaded the way a host loads it: URL, then the file through the camera's reads.
class CameraNodeMap : public ::testing::Test {
protected:
    void load(const camera_profile& p)
    {
        dev = std::make_unique<camera_device>(p);
        port = std::make_unique<device_port>(*dev);
        const url_parts u = parse_url(read_text(*dev, read32(*dev, 0x18), 128));
        std::vector<uint8_t> file(u.size);
        port->Read(file.data(), u.address, u.size);
        map._LoadXMLFromZIPData(file.data(), file.size());
        ASSERT_TRUE(map._Connect(port.get(), "Device"));
    }
    GenApi::INode* node(const char* name)
    {
        GenApi::INode* n = map._GetNode(name);
        EXPECT_NE(n, nullptr) << name;
        return n;
    }

    std::unique_ptr<camera_device> dev;
    std::unique_ptr<device_port> port;
    GenApi::CNodeMapRef map;
};

TEST_F(CameraNodeMap, FeatureWritesReachTheCamera)
{
    camera_profile p = test_profile();
    p.vendor = "Corvane Sim";
    p.serial = "SIM00000007";
    p.frame_rate = 30.0;
    load(p);

    GenApi::CStringPtr vendor = node("DeviceVendorName");
    EXPECT_EQ(vendor->GetValue().str(), "Corvane Sim");
    EXPECT_EQ(GenApi::CStringPtr(node("DeviceSerialNumber"))->GetValue().str(), "SIM00000007");
    GenApi::CStringPtr user = node("DeviceUserID");
    user->SetValue("cam-left");
    EXPECT_EQ(read_text(*dev, 0x20C0, 16), "cam-left");

    GenApi::CIntegerPtr width = node("Width"), height = node("Height"), offset_x = node("OffsetX");
    EXPECT_EQ(GenApi::CIntegerPtr(node("SensorWidth"))->GetValue(), 2048);
    EXPECT_EQ(GenApi::CIntegerPtr(node("HeightMax"))->GetValue(), 1536);
    EXPECT_EQ(width->GetValue(), 2048);
    EXPECT_EQ(width->GetInc(), 8);
    width->SetValue(1280);
    height->SetValue(720);
    offset_x->SetValue(256);
    EXPECT_EQ(width->GetMax(), 2048 - 256);
    EXPECT_EQ(offset_x->GetMax(), 2048 - 1280);
    EXPECT_THROW(width->SetValue(1800), GenICam::GenericException); // beyond WidthMax - OffsetX

    GenApi::CEnumerationPtr format = node("PixelFormat");
    format->FromString("BayerRG12p");
    EXPECT_EQ(GenApi::CEnumerationPtr(node("PixelSize"))->ToString().str(), "Bpp12");
    EXPECT_EQ(GenApi::CIntegerPtr(node("PayloadSize"))->GetValue(), 1280 * 720 * 12 / 8);

    GenApi::CFloatPtr rate = node("AcquisitionFrameRate");
    EXPECT_DOUBLE_EQ(rate->GetValue(), 30.0);
    rate->SetValue(25.5);
    GenApi::CEnumerationPtr(node("TestPattern"))->FromString("GreyVerticalRamp");
    GenApi::CEnumerationPtr(node("TriggerMode"))->FromString("On");
    GenApi::CEnumerationPtr(node("TriggerSource"))->FromString("Software");
    EXPECT_EQ(GenApi::CEnumerationPtr(node("TriggerMode"))->ToString().str(), "On"); // same register, kept

    camera_acquisition a = dev->acquisition();
    EXPECT_EQ(a.width, 1280u);
    EXPECT_EQ(a.height, 720u);
    EXPECT_EQ(a.offset_x, 256u);
    EXPECT_EQ(a.pixel_format, 0x010C0059u);
    EXPECT_DOUBLE_EQ(a.frame_rate, 25.5);
    EXPECT_EQ(a.test_pattern, 2u);
    EXPECT_TRUE(a.trigger_mode);
    EXPECT_FALSE(a.acquiring);

    // An exposure longer than the frame period lowers the rate the camera sends at.
    GenApi::CFloatPtr exposure = node("ExposureTime");
    EXPECT_DOUBLE_EQ(exposure->GetMax(), 1e6);
    EXPECT_THROW(exposure->SetValue(1e6 + 1), GenICam::GenericException);
    exposure->SetValue(50000.0);
    EXPECT_DOUBLE_EQ(rate->GetValue(), 20.0);
    EXPECT_DOUBLE_EQ(rate->GetMax(), 20.0);
    EXPECT_THROW(rate->SetValue(25.5), GenICam::GenericException) << "above what the exposure allows";
    EXPECT_DOUBLE_EQ(dev->acquisition().frame_rate, 25.5) << "the rate asked is kept";
    exposure->SetValue(1234.5);
    EXPECT_DOUBLE_EQ(rate->GetValue(), 25.5) << "and sent again once it fits";
    EXPECT_EQ(read32(*dev, 0x6210), 12345u);
    EXPECT_DOUBLE_EQ(exposure->GetValue(false, true), 1234.5);

    // Gain per selector: each selector value has its own register.
    GenApi::CEnumerationPtr gain_selector = node("GainSelector");
    GenApi::CFloatPtr gain = node("Gain");
    gain_selector->FromString("DigitalAll");
    gain->SetValue(6.5);
    gain_selector->FromString("AnalogAll");
    gain->SetValue(12.25);
    EXPECT_EQ(read32(*dev, 0x6304), 1225u);
    EXPECT_EQ(read32(*dev, 0x6308), 650u);
    gain_selector->FromString("DigitalAll");
    EXPECT_DOUBLE_EQ(gain->GetValue(), 6.5);

    GenApi::CCommandPtr(node("AcquisitionStart"))->Execute();
    EXPECT_TRUE(dev->acquisition().acquiring);
    EXPECT_FALSE(dev->next_frame(true));
    GenApi::CCommandPtr(node("TriggerSoftware"))->Execute();
    EXPECT_TRUE(dev->next_frame(false));
    GenApi::CCommandPtr(node("AcquisitionStop"))->Execute();
    EXPECT_FALSE(dev->acquisition().acquiring);

    // The host locks the image format while it acquires.
    GenApi::CIntegerPtr(node("TLParamsLocked"))->SetValue(1);
    EXPECT_FALSE(GenApi::IsWritable(width));
    GenApi::CIntegerPtr(node("TLParamsLocked"))->SetValue(0);
    EXPECT_TRUE(GenApi::IsWritable(width));

    // Changes made by the camera's registers directly read back through the map.
    ASSERT_EQ(write32(*dev, 0x6114, 480), 0x01);
    EXPECT_EQ(height->GetValue(false, true), 480);
}

TEST_F(CameraNodeMap, PixelFormatsFollowTheProfile)
{
    camera_profile p = test_profile();
    p.pixel_formats = {"Mono12", "RGB8", "Mono10p"};
    load(p);
    GenApi::CEnumerationPtr format = node("PixelFormat");
    EXPECT_EQ(format->ToString().str(), "Mono12"); // the first of the list out of reset
    GenApi::StringList_t available;
    format->GetSymbolics(available);
    std::vector<std::string> names;
    for (const auto& s : available)
        names.push_back(s.str());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"Mono10p", "Mono12", "RGB8"}));
    EXPECT_THROW(format->FromString("Mono8"), GenICam::GenericException);
    format->FromString("RGB8");
    EXPECT_EQ(dev->acquisition().pixel_format, 0x02180014u);
    EXPECT_EQ(GenApi::CIntegerPtr(node("PayloadSize"))->GetValue(), 2048 * 1536 * 3);
}

TEST_F(CameraNodeMap, EveryPixelFormatOfTheCameraIsAnEntry)
{
    load(test_profile());
    GenApi::CEnumerationPtr format = node("PixelFormat");
    GenApi::NodeList_t entries;
    format->GetEntries(entries);
    std::map<std::string, int64_t> xml_entries;
    for (GenApi::INode* n : entries) {
        GenApi::CEnumEntryPtr e = n;
        xml_entries[e->GetSymbolic().str()] = e->GetValue();
        EXPECT_TRUE(GenApi::IsAvailable(e)) << e->GetSymbolic();
    }
    // Every format the camera takes is in its XML with its PFNC value, and the other way round.
    size_t known = 0;
    for (const auto& [name, value] : xml_entries) {
        camera_profile p = test_profile();
        p.pixel_formats = {name};
        camera_device one(p);
        EXPECT_EQ(one.acquisition().pixel_format, static_cast<uint32_t>(value)) << name;
        // PixelSize in bits: the PFNC size field.
        format->FromString(name.c_str());
        EXPECT_EQ(GenApi::CEnumerationPtr(node("PixelSize"))->GetIntValue(), (value >> 16) & 0xFF) << name;
        ++known;
    }
    for (const char* name : {"Mono8", "Mono10", "Mono12", "Mono14", "Mono16", "BayerGR8", "BayerRG8", "BayerGB8",
                             "BayerBG8", "BayerGR10", "BayerBG12", "RGB8", "BGR8", "Mono10p", "Mono12Packed",
                             "BayerRG10p", "BayerGB12Packed"})
        EXPECT_EQ(xml_entries.count(name), 1u) << name;
    EXPECT_EQ(known, xml_entries.size());
}

// Frame gating: which frame periods bring a frame.
TEST(CameraDeviceFrames, NextFrameGating)
{
    struct row {
        const char* what;
        std::vector<std::pair<uint32_t, uint32_t>> writes; // register, value
        std::vector<bool> triggered;                        // one frame period each
        std::vector<bool> frames;
    };
    const uint32_t start = 0x6204, stop = 0x6208, trig = 0x6404, soft = 0x6408, mode = 0x6200;
    const row rows[] = {
        {"not acquiring", {}, {false, true}, {false, false}},
        {"free run", {{start, 1}}, {false, true, false}, {true, true, true}},
        {"trigger on LinkTrigger0", {{trig, 0x0001}, {start, 1}}, {false, true, false, true}, {false, true, false, true}},
        {"trigger on CXPin", {{trig, 0x0101}, {start, 1}}, {true, false}, {true, false}},
        {"software trigger ignores the board's", {{trig, 0x0201}, {start, 1}, {soft, 1}, {soft, 1}},
         {true, false, true, true}, {true, true, false, false}},
        {"software trigger before the start is dropped", {{trig, 0x0201}, {soft, 1}, {start, 1}}, {false}, {false}},
        {"software trigger in free run is dropped", {{start, 1}, {soft, 1}, {trig, 0x0201}}, {false}, {false}},
        {"stop drops pending triggers", {{trig, 0x0201}, {start, 1}, {soft, 1}, {stop, 1}, {start, 1}}, {false},
         {false}},
        {"stopped", {{start, 1}, {stop, 1}}, {false, true}, {false, false}},
        {"single frame", {{mode, 1}, {start, 1}}, {false, false}, {true, false}},
        {"single frame on trigger", {{mode, 1}, {trig, 0x0001}, {start, 1}}, {false, true, true}, {false, true, false}},
    };
    for (const row& r : rows) {
        camera_device dev(test_profile());
        for (const auto& [reg, value] : r.writes)
            ASSERT_EQ(write32(dev, reg, value), 0x01) << r.what;
        std::vector<bool> frames;
        for (bool t : r.triggered)
            frames.push_back(dev.next_frame(t));
        EXPECT_EQ(frames, r.frames) << r.what;
        EXPECT_EQ(dev.acquisition().frames_sent,
                  static_cast<uint64_t>(std::count(r.frames.begin(), r.frames.end(), true))) << r.what;
    }
}

TEST(CameraDeviceFrames, SingleFrameEndsTheAcquisition)
{
    camera_device dev(test_profile());
    ASSERT_EQ(write32(dev, 0x6200, 1), 0x01);
    ASSERT_EQ(write32(dev, 0x6204, 1), 0x01);
    EXPECT_TRUE(dev.next_frame(false));
    EXPECT_FALSE(dev.acquisition().acquiring);
    ASSERT_EQ(write32(dev, 0x6204, 1), 0x01); // a new start brings the next one
    EXPECT_TRUE(dev.next_frame(false));
    EXPECT_EQ(dev.acquisition().frames_sent, 2u);
}

// A profile's XML file in place of the camera's own.
class CameraXmlFile : public ::testing::Test {
protected:
    std::filesystem::path file(const std::string& name, const std::string& content)
    {
        return folder.write(name, content);
    }
    cxp::test::temp_folder folder{"camera_device_test"};
    const std::filesystem::path dir = folder.path();
};

TEST_F(CameraXmlFile, ServedAsItStands)
{
    const std::string xml = "<?xml version=\"1.0\"?><RegisterDescription/>\n";
    const std::string zip = std::string("PK\x03\x04", 4) + std::string(61, 'z');
    struct row {
        std::string name, content, url;
    };
    const row rows[] = {
        {"Other_Camera.xml", xml, "Local:Other_Camera.xml;8000;2C"},
        {"Other_Camera.ZIP", zip, "Local:Other_Camera.ZIP;8000;41"},
        {"semi;colon.zip", zip, "Local:semi_colon.zip;8000;41"},
    };
    for (const row& r : rows) {
        camera_profile p = test_profile();
        p.xml_file = file(r.name, r.content);
        camera_device dev(p);
        EXPECT_EQ(std::string(dev.xml_file().begin(), dev.xml_file().end()), r.content) << r.name;
        EXPECT_EQ(dev.xml_url(), r.url);
        EXPECT_EQ(read_text(dev, 0x7000, 128), r.url);
        std::vector<uint8_t> back(r.content.size());
        ASSERT_EQ(dev.read(0x8000, back.data(), static_cast<uint32_t>(back.size())), 0x00);
        EXPECT_EQ(std::string(back.begin(), back.end()), r.content);
    }
}

TEST_F(CameraXmlFile, RefusedFilesNameTheFile)
{
    const auto big = dir / "big.zip";
    { std::ofstream(big, std::ios::binary) << "PK"; }
    std::filesystem::resize_file(big, (16u << 20) + 1);
    const std::filesystem::path files[] = {
        dir / "missing.zip",       // absent
        file("empty.xml", ""),     // nothing to serve
        file("camera.txt", "<x/>"), // neither .xml nor .zip
        big,                       // above 16 MiB
        dir,                       // a folder
    };
    for (const auto& f : files) {
        camera_profile p = test_profile();
        p.xml_file = f;
        try {
            camera_device dev(p);
            ADD_FAILURE() << f << " was taken";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(f.string()), std::string::npos) << e.what();
        }
    }
}

TEST(CameraDeviceProfile, RefusedSettings)
{
    struct row {
        const char* what;
        void (*change)(camera_profile&);
    };
    const row rows[] = {
        {"unknown pixel format", [](camera_profile& p) { p.pixel_formats = {"Mono8", "YUV422_8"}; }},
        {"sensor narrower than 8", [](camera_profile& p) { p.sensor_width = 4; }},
        {"sensor without lines", [](camera_profile& p) { p.sensor_height = 0; }},
        {"frame rate 0", [](camera_profile& p) { p.frame_rate = 0; }},
    };
    for (const row& r : rows) {
        camera_profile p = test_profile();
        r.change(p);
        EXPECT_THROW(camera_device{p}, std::runtime_error) << r.what;
    }
    // A sensor width off the width increment: WidthMax is the largest width that fits.
    camera_profile p = test_profile();
    p.sensor_width = 1001;
    camera_device dev(p);
    EXPECT_EQ(read32(dev, 0x6100), 1001u);
    EXPECT_EQ(read32(dev, 0x6108), 1000u);
    EXPECT_EQ(dev.acquisition().width, 1000u);
}

// The link layer calls the device under its own lock, tests call it from several threads at once.
TEST(CameraDeviceThreads, ConcurrentAccessKeepsEveryRegisterWhole)
{
    camera_device dev(test_profile());
    const std::vector<uint8_t> xml = dev.xml_file();
    std::atomic<bool> bad{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t)
        threads.emplace_back([&, t] {
            for (int k = 0; k < 2000; ++k) {
                // Width and OffsetX written together always leave Width + OffsetX = 2048; the group that
                // would break it (Width first, while the other thread's OffsetX stands) is refused whole.
                const uint32_t w = t ? 1024 : 512;
                (void)write_bytes(dev, 0x6110, concat({bytes4(w), bytes4(1536), bytes4(2048 - w)}));
                (void)write_bytes(dev, 0x6110, concat({bytes4(2048 - w), bytes4(1536), bytes4(w)}));
                dev.next_frame(k & 1);
            }
        });
    for (int t = 0; t < 2; ++t)
        threads.emplace_back([&] {
            for (int k = 0; k < 2000; ++k) {
                uint8_t buf[12];
                if (dev.read(0x6110, buf, 12) != 0x00)
                    bad = true;
                const uint32_t w = read_be(buf), x = read_be(buf + 8);
                if (w + x > 2048)
                    bad = true;
                std::vector<uint8_t> piece(97);
                const uint32_t at = static_cast<uint32_t>((k * 389) % (xml.size() - piece.size()));
                if (dev.read(0x8000 + at, piece.data(), 97) != 0x00 ||
                    !std::equal(piece.begin(), piece.end(), xml.begin() + at))
                    bad = true;
            }
        });
    for (auto& t : threads)
        t.join();
    EXPECT_FALSE(bad);
}

} // namespace
} // namespace cxp_sim
