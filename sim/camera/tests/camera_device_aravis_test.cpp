// Aravis as the outside check of the camera's XML: its zip unpacks to the XML source, aravis loads it, finds
// the standard features with their kinds, and reads the same values through the camera as our node map.
#include "camera_device_test_support.h"

#include "aravis_oracle.h"

#include <arv.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>

namespace cxp_sim {
namespace {

using namespace camera_device_test;

std::string source_xml()
{
    std::ifstream in(std::string(CXP_SOURCE_DIR) + "/sim/camera/xml/CorvaneSim_CXPSim.xml", std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

TEST(CameraXmlAravis, ZipHoldsTheXmlSource)
{
    camera_device dev(test_profile());
    const std::vector<uint8_t>& file = dev.xml_file();
    ArvZip* zip = arv_zip_new(file.data(), file.size());
    ASSERT_NE(zip, nullptr);
    const GSList* files = arv_zip_get_file_list(zip);
    ASSERT_NE(files, nullptr);
    EXPECT_EQ(g_slist_length(const_cast<GSList*>(files)), 1u);
    const char* name = arv_zip_file_get_name(static_cast<ArvZipFile*>(files->data));
    EXPECT_STREQ(name, "CorvaneSim_CXPSim.xml");
    size_t size = 0;
    void* xml = arv_zip_get_file(zip, name, &size);
    ASSERT_NE(xml, nullptr);
    const std::string source = source_xml();
    ASSERT_FALSE(source.empty());
    EXPECT_EQ(std::string(static_cast<const char*>(xml), size), source);
    g_free(xml);
    arv_zip_free(zip);
}

enum class kind { integer, floating, enumeration, command, string, category };

struct feature {
    const char* name;
    kind k;
};

const feature kFeatures[] = {
    {"Root", kind::category}, {"DeviceControl", kind::category}, {"ImageFormatControl", kind::category},
    {"AcquisitionControl", kind::category}, {"AnalogControl", kind::category},
    {"TransportLayerControl", kind::category}, {"CoaXPress", kind::category},
    {"DeviceVendorName", kind::string}, {"DeviceModelName", kind::string}, {"DeviceManufacturerInfo", kind::string},
    {"DeviceVersion", kind::string}, {"DeviceSerialNumber", kind::string}, {"DeviceUserID", kind::string},
    {"DeviceTapGeometry", kind::enumeration},
    {"SensorWidth", kind::integer}, {"SensorHeight", kind::integer}, {"WidthMax", kind::integer},
    {"HeightMax", kind::integer}, {"Width", kind::integer}, {"Height", kind::integer}, {"OffsetX", kind::integer},
    {"OffsetY", kind::integer}, {"PixelFormat", kind::enumeration}, {"PixelSize", kind::enumeration},
    {"TestPattern", kind::enumeration},
    {"AcquisitionMode", kind::enumeration}, {"AcquisitionStart", kind::command}, {"AcquisitionStop", kind::command},
    {"AcquisitionFrameRate", kind::floating}, {"AcquisitionFrameRateMax", kind::floating},
    {"ExposureTime", kind::floating}, {"ExposureTimeMax", kind::floating},
    {"TriggerSelector", kind::enumeration}, {"TriggerMode", kind::enumeration}, {"TriggerSource", kind::enumeration},
    {"TriggerSoftware", kind::command},
    {"GainSelector", kind::enumeration}, {"Gain", kind::floating},
    {"PayloadSize", kind::integer}, {"TLParamsLocked", kind::integer},
    {"Standard", kind::integer}, {"Revision", kind::integer}, {"XmlManifestSize", kind::integer},
    {"XmlManifestSelector", kind::integer}, {"XmlVersion", kind::integer}, {"XmlSchemaVersion", kind::integer},
    {"XmlUrlAddress", kind::integer}, {"Image1StreamID", kind::integer}, {"ConnectionConfig", kind::enumeration},
    {"ConnectionConfigDefault", kind::integer}, {"ControlPacketSizeMax", kind::integer},
    {"StreamPacketSizeMax", kind::integer}, {"DeviceConnectionID", kind::integer},
    {"MasterHostConnectionID", kind::integer},
};

bool aravis_kind(ArvGcNode* n, kind k)
{
    switch (k) {
    case kind::integer: return ARV_IS_GC_INTEGER(n) && !ARV_IS_GC_ENUMERATION(n);
    case kind::floating: return ARV_IS_GC_FLOAT(n);
    case kind::enumeration: return ARV_IS_GC_ENUMERATION(n);
    case kind::command: return ARV_IS_GC_COMMAND(n);
    case kind::string: return ARV_IS_GC_STRING(n);
    case kind::category: return ARV_IS_GC_CATEGORY(n);
    }
    return false;
}

GenApi::EInterfaceType genapi_kind(kind k)
{
    switch (k) {
    case kind::integer: return GenApi::intfIInteger;
    case kind::floating: return GenApi::intfIFloat;
    case kind::enumeration: return GenApi::intfIEnumeration;
    case kind::command: return GenApi::intfICommand;
    case kind::string: return GenApi::intfIString;
    case kind::category: return GenApi::intfICategory;
    }
    return GenApi::intfIValue;
}

std::string text_of(double d)
{
    char b[64];
    std::snprintf(b, sizeof b, "%.9g", d);
    return b;
}

class CameraXmlAgainstAravis : public ::testing::Test {
protected:
    void SetUp() override
    {
        camera_profile p = test_profile();
        p.serial = "SIM00000099";
        p.pixel_formats = {"Mono8", "Mono12", "BayerGB10p", "RGB8"};
        dev = std::make_unique<camera_device>(p);
        port = std::make_unique<device_port>(*dev);
        xml = source_xml();
        ours._LoadXMLFromZIPData(dev->xml_file().data(), dev->xml_file().size());
        ASSERT_TRUE(ours._Connect(port.get(), "Device"));
        theirs = oracle_load(xml.data(), xml.size(), port.get(), device_port::read_fn, device_port::write_fn);
        ASSERT_NE(theirs, nullptr) << "aravis refused the camera's XML";
    }
    void TearDown() override { oracle_free(theirs); }

    std::string our_value(const feature& f)
    {
        GenApi::INode* n = ours._GetNode(f.name);
        try {
            switch (f.k) {
            case kind::integer: return std::to_string(GenApi::CIntegerPtr(n)->GetValue(false, true));
            case kind::floating: return text_of(GenApi::CFloatPtr(n)->GetValue(false, true));
            case kind::enumeration: {
                GenApi::IEnumEntry* e = GenApi::CEnumerationPtr(n)->GetCurrentEntry(false, true);
                return e ? e->GetSymbolic().str() : "ERR";
            }
            case kind::string: return GenApi::CStringPtr(n)->GetValue(false, true).str();
            default: return "";
            }
        } catch (const GenICam::GenericException& e) {
            return std::string("ERR ") + e.what();
        }
    }

    std::string their_value(const feature& f)
    {
        char text[256];
        switch (f.k) {
        case kind::integer: {
            int64_t v;
            return oracle_get_int(theirs, f.name, &v) == 0 ? std::to_string(v) : "ERR";
        }
        case kind::floating: {
            double v;
            return oracle_get_float(theirs, f.name, &v) == 0 ? text_of(v) : "ERR";
        }
        case kind::enumeration: return oracle_get_enum(theirs, f.name, text, sizeof text) == 0 ? text : "ERR";
        case kind::string: return oracle_get_string(theirs, f.name, text, sizeof text) == 0 ? text : "ERR";
        default: return "";
        }
    }

    void compare_all(const char* step)
    {
        SCOPED_TRACE(step);
        for (const feature& f : kFeatures) {
            if (f.k == kind::command || f.k == kind::category)
                continue;
            const std::string mine = our_value(f);
            EXPECT_EQ(mine.rfind("ERR", 0), std::string::npos) << f.name << ": " << mine;
            EXPECT_EQ(mine, their_value(f)) << f.name << " (aravis: " << oracle_last_error() << ")";
        }
    }

    std::unique_ptr<camera_device> dev;
    std::unique_ptr<device_port> port;
    std::string xml;
    GenApi::CNodeMapRef ours;
    OracleMap* theirs = nullptr;
};

TEST_F(CameraXmlAgainstAravis, EveryFeatureHasItsKind)
{
    ArvGc* gc = arv_gc_new(nullptr, xml.data(), xml.size());
    ASSERT_NE(gc, nullptr);
    for (const feature& f : kFeatures) {
        ArvGcNode* n = arv_gc_get_node(gc, f.name);
        ASSERT_NE(n, nullptr) << f.name << " missing for aravis";
        EXPECT_TRUE(aravis_kind(n, f.k)) << f.name << " is a " << G_OBJECT_TYPE_NAME(n) << " for aravis";
        GenApi::INode* mine = ours._GetNode(f.name);
        ASSERT_NE(mine, nullptr) << f.name;
        EXPECT_EQ(mine->GetPrincipalInterfaceType(), genapi_kind(f.k)) << f.name;
    }
    g_object_unref(gc);
}

TEST_F(CameraXmlAgainstAravis, SameValuesBeforeAndAfterWrites)
{
    compare_all("out of reset");

    // Writes through aravis reach the camera and read back the same through both.
    ASSERT_EQ(oracle_set_int(theirs, "Width", 1600), 0) << oracle_last_error();
    ASSERT_EQ(oracle_set_int(theirs, "OffsetX", 64), 0) << oracle_last_error();
    ASSERT_EQ(oracle_set_int(theirs, "Height", 1000), 0) << oracle_last_error();
    ASSERT_EQ(oracle_set_int(theirs, "OffsetY", 3), 0) << oracle_last_error();
    ASSERT_EQ(oracle_set_enum(theirs, "PixelFormat", "BayerGB10p"), 0) << oracle_last_error();
    ASSERT_EQ(oracle_set_float(theirs, "AcquisitionFrameRate", 12.5), 0) << oracle_last_error();
    ASSERT_EQ(oracle_set_enum(theirs, "TriggerMode", "On"), 0) << oracle_last_error();
    ASSERT_EQ(oracle_set_enum(theirs, "TriggerSource", "CXPin"), 0) << oracle_last_error();
    ASSERT_EQ(oracle_set_enum(theirs, "TestPattern", "GreyDiagonalRampMoving"), 0) << oracle_last_error();
    ASSERT_EQ(oracle_set_float(theirs, "ExposureTime", 500.0), 0) << oracle_last_error();
    ASSERT_EQ(oracle_set_enum(theirs, "GainSelector", "DigitalAll"), 0) << oracle_last_error();
    ASSERT_EQ(oracle_set_float(theirs, "Gain", 3.0), 0) << oracle_last_error();
    ASSERT_EQ(oracle_set_string(theirs, "DeviceUserID", "rig-3"), 0) << oracle_last_error();
    const camera_acquisition a = dev->acquisition();
    EXPECT_EQ(a.width, 1600u);
    EXPECT_EQ(a.offset_x, 64u);
    EXPECT_EQ(a.height, 1000u);
    EXPECT_EQ(a.offset_y, 3u);
    EXPECT_EQ(a.pixel_format, 0x010A0054u);
    EXPECT_DOUBLE_EQ(a.frame_rate, 12.5);
    EXPECT_TRUE(a.trigger_mode);
    EXPECT_EQ(a.test_pattern, 3u);
    compare_all("after writes through aravis");

    // A format outside the profile's list is refused by both.
    EXPECT_NE(oracle_set_enum(theirs, "PixelFormat", "Mono16"), 0);
    EXPECT_THROW(GenApi::CEnumerationPtr(ours._GetNode("PixelFormat"))->FromString("Mono16"),
                 GenICam::GenericException);

    ASSERT_EQ(oracle_execute(theirs, "AcquisitionStart"), 0) << oracle_last_error();
    EXPECT_TRUE(dev->acquisition().acquiring);
    EXPECT_TRUE(dev->next_frame(true));
    ASSERT_EQ(oracle_execute(theirs, "AcquisitionStop"), 0) << oracle_last_error();
    EXPECT_FALSE(dev->acquisition().acquiring);
}

// The ConnectionConfig list offers what the camera runs: its speeds, at most its connection count of links.
TEST(CameraXmlConnectionConfig, OnlyTheEntriesTheCameraRunsAreAvailable)
{
    struct row {
        const char* name;
        std::vector<uint32_t> links, speeds;
        uint32_t max_speed;
        const char* available;
    };
    const row rows[] = {
        {"one link up to CXP-6", {0}, {}, 0x48, "CXP1_X1,CXP2_X1,CXP3_X1,CXP5_X1,CXP6_X1"},
        {"four links, CXP-3 and CXP-12", {0, 1, 2, 3}, {0x38, 0x58}, 0x58,
         "CXP3_X1,CXP12_X1,CXP3_X2,CXP12_X2,CXP3_X3,CXP12_X3,CXP3_X4,CXP12_X4"},
        {"two links, CXP-10 only", {4, 6}, {0x50}, 0x50, "CXP10_X1,CXP10_X2"},
        {"eight links (the list goes to X4)", {0, 1, 2, 3, 4, 5, 6, 7}, {0x58}, 0x58,
         "CXP12_X1,CXP12_X2,CXP12_X3,CXP12_X4"},
    };
    const std::string xml = source_xml();
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        camera_profile p = test_profile();
        p.links = r.links;
        p.speeds = r.speeds;
        p.max_speed = r.max_speed;
        camera_device dev(p);
        device_port port(dev);

        GenApi::CNodeMapRef ours;
        ours._LoadXMLFromZIPData(dev.xml_file().data(), dev.xml_file().size());
        ASSERT_TRUE(ours._Connect(&port, "Device"));
        GenApi::StringList_t symbolics;
        GenApi::CEnumerationPtr(ours._GetNode("ConnectionConfig"))->GetSymbolics(symbolics);
        std::string mine;
        for (const auto& sym : symbolics)
            mine += (mine.empty() ? "" : ",") + std::string(sym.c_str());
        EXPECT_EQ(mine, r.available);

        OracleMap* theirs = oracle_load(xml.data(), xml.size(), &port, device_port::read_fn, device_port::write_fn);
        ASSERT_NE(theirs, nullptr);
        char list[1024];
        ASSERT_EQ(oracle_enum_available(theirs, "ConnectionConfig", list, sizeof list), 0) << oracle_last_error();
        EXPECT_STREQ(list, r.available);
        oracle_free(theirs);
    }
}

} // namespace
} // namespace cxp_sim
