// The system module: interface list, interface information, the system port and its node map.
#include "frame_fixture.h"

#include <cxp_testing/temp_folder.h>
#include "jx_iport.h"
#include "module_port.h"
#include "system.h"

#include <GenApi/GenApi.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

using namespace cxp::producer;
using namespace cxp::producer::test;

namespace {

constexpr uint64_t kArchive = 0x1e0000ffff0001;
constexpr uint64_t kSelector = 0x1e0007ffff0001;
constexpr uint64_t kInterfaceId = 0x1e0006ffff0001;
constexpr uint64_t kUpdateList = 0x1e0004ffff0001;

std::vector<char> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<char>(std::istreambuf_iterator<char>(in), {});
}

std::string interface_info(TL_HANDLE system, const char* id, INTERFACE_INFO_CMD cmd) {
    char text[256] = {};
    size_t size = sizeof text;
    INFO_DATATYPE type = 0;
    EXPECT_EQ(TLGetInterfaceInfo(system, id, cmd, &type, text, &size), GC_ERR_SUCCESS);
    EXPECT_EQ(type, INFO_DATATYPE_STRING);
    EXPECT_EQ(size, std::strlen(text) + 1);
    return text;
}

std::string interface_id(TL_HANDLE system, uint32_t index) {
    char text[256] = {};
    size_t size = sizeof text;
    EXPECT_EQ(TLGetInterfaceID(system, index, text, &size), GC_ERR_SUCCESS);
    return text;
}

}  // namespace

TEST_F(ProducerFrame, InterfaceListFillsOnTheFirstUpdate) {
    TL_HANDLE system = open_system();
    uint32_t count = 99;
    EXPECT_EQ(TLGetNumInterfaces(system, &count), GC_ERR_SUCCESS);
    EXPECT_EQ(count, 0u);
    INFO_DATATYPE type = 0;
    size_t size = 0;
    EXPECT_EQ(TLGetInterfaceInfo(system, "Quad CXP-6(P100)", INTERFACE_INFO_ID, &type, nullptr, &size),
              GC_ERR_NOT_INITIALIZED);  // no update is triggered

    bool8_t changed = 1;
    EXPECT_EQ(TLUpdateInterfaceList(system, &changed, 0), GC_ERR_SUCCESS);
    EXPECT_EQ(changed, 0);
    EXPECT_EQ(TLGetNumInterfaces(system, &count), GC_ERR_SUCCESS);
    EXPECT_EQ(count, 0u);

    EXPECT_EQ(TLUpdateInterfaceList(system, &changed, 100), GC_ERR_SUCCESS);
    EXPECT_EQ(changed, 1);
    EXPECT_EQ(TLGetNumInterfaces(system, &count), GC_ERR_SUCCESS);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(TLUpdateInterfaceList(system, &changed, 100), GC_ERR_SUCCESS);
    EXPECT_EQ(changed, 0);
    EXPECT_EQ(TLUpdateInterfaceList(system, nullptr, 100), GC_ERR_SUCCESS);
    EXPECT_EQ(TLGetNumInterfaces(system, nullptr), GC_ERR_INVALID_PARAMETER);
}

TEST_F(ProducerFrame, InterfaceIdUpdatesAnEmptyListFirst) {
    TL_HANDLE system = open_system();
    EXPECT_EQ(interface_id(system, 0), "Quad CXP-6(P100)");
    EXPECT_EQ(interface_id(system, 1), "Quad CXP-12(P200)");
    size_t size = 0;
    EXPECT_EQ(TLGetInterfaceID(system, 0, nullptr, &size), GC_ERR_SUCCESS);
    EXPECT_EQ(size, 17u);
    char small[4];
    size = sizeof small;
    EXPECT_EQ(TLGetInterfaceID(system, 0, small, &size), GC_ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(size, 17u);
    size = sizeof small;
    EXPECT_EQ(TLGetInterfaceID(system, 2, small, &size), GC_ERR_INVALID_INDEX);
    EXPECT_EQ(last_error(), GC_ERR_INVALID_INDEX);
}

TEST_F(ProducerFrame, InterfaceInformation) {
    TL_HANDLE system = open_system();
    ASSERT_EQ(TLUpdateInterfaceList(system, nullptr, 100), GC_ERR_SUCCESS);
    EXPECT_EQ(interface_info(system, "Quad CXP-6(P100)", INTERFACE_INFO_ID), "Quad CXP-6(P100)");
    EXPECT_EQ(interface_info(system, "Quad CXP-6(P100)", INTERFACE_INFO_DISPLAYNAME), "Quad CXP-6(P100)[4d4s]");
    EXPECT_EQ(interface_info(system, "Quad CXP-12(P200)", INTERFACE_INFO_DISPLAYNAME), "Quad CXP-12(P200)[1d1s]");
    EXPECT_EQ(interface_info(system, "Quad CXP-12(P200)", INTERFACE_INFO_TLTYPE), "CXP");

    INFO_DATATYPE type = 0;
    char text[8];
    size_t size = sizeof text;
    EXPECT_EQ(TLGetInterfaceInfo(system, "Quad CXP-6(P100)", INTERFACE_INFO_ID, &type, text, &size),
              GC_ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(size, 17u);
    EXPECT_EQ(TLGetInterfaceInfo(system, "Quad CXP-6(P100)", 3, &type, text, &size), GC_ERR_NOT_IMPLEMENTED);
    EXPECT_EQ(TLGetInterfaceInfo(system, "nope", INTERFACE_INFO_ID, &type, text, &size), GC_ERR_INVALID_ID);
    EXPECT_EQ(TLGetInterfaceInfo(system, "Quad CXP-6(P100)", INTERFACE_INFO_ID, nullptr, text, &size),
              GC_ERR_INVALID_PARAMETER);

    IF_HANDLE iface = nullptr;
    EXPECT_EQ(TLOpenInterface(system, "nope", &iface), GC_ERR_INVALID_ID);
    // A board that does not open (no driver behind the fake list) refuses its interface.
    EXPECT_EQ(TLOpenInterface(system, "Quad CXP-6(P100)", &iface), GC_ERR_INVALID_ID);
    EXPECT_EQ(iface, nullptr);
}

TEST_F(ProducerFrame, TransportLayerInformation) {
    TL_HANDLE system = open_system();
    struct Case {
        TL_INFO_CMD cmd;
        const char* text;
    } texts[] = {{TL_INFO_ID, "Brenly CXP"}, {TL_INFO_VENDOR, "Brenly"}, {TL_INFO_MODEL, "CXP"},
                 {TL_INFO_VERSION, "1.1.4.11"}, {TL_INFO_TLTYPE, "CXP"}, {TL_INFO_NAME, "corvane_cxp.cti"},
                 {TL_INFO_PATHNAME, CXP_BIN_DIR "/corvane_cxp.cti"}, {TL_INFO_DISPLAYNAME, "Brenly CXP"}};
    for (const Case& c : texts) {
        char text[4096] = {};
        size_t size = sizeof text;
        INFO_DATATYPE type = 0;
        EXPECT_EQ(TLGetInfo(system, c.cmd, &type, text, &size), GC_ERR_SUCCESS) << c.cmd;
        EXPECT_STREQ(text, c.text);
        EXPECT_EQ(size, std::strlen(c.text) + 1);
        EXPECT_EQ(type, INFO_DATATYPE_STRING);
    }
    int32_t encoding = -1;
    uint32_t minor = 0;
    size_t size = 4;
    INFO_DATATYPE type = 0;
    EXPECT_EQ(TLGetInfo(system, TL_INFO_CHAR_ENCODING, &type, &encoding, &size), GC_ERR_SUCCESS);
    EXPECT_EQ(encoding, 0);
    EXPECT_EQ(type, INFO_DATATYPE_INT32);
    EXPECT_EQ(TLGetInfo(system, TL_INFO_GENTL_VER_MINOR, &type, &minor, &size), GC_ERR_SUCCESS);
    EXPECT_EQ(minor, 5u);
    size = 3;
    EXPECT_EQ(TLGetInfo(system, TL_INFO_GENTL_VER_MINOR, &type, &minor, &size), GC_ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(size, 4u);
    EXPECT_EQ(TLGetInfo(system, TL_INFO_CUSTOM_ID, &type, &minor, &size), GC_ERR_NOT_AVAILABLE);
    EXPECT_EQ(TLGetInfo(system, TL_INFO_ID, &type, &minor, nullptr), GC_ERR_INVALID_PARAMETER);
}

TEST_F(ProducerFrame, SystemPortUrlAndArchive) {
    TL_HANDLE system = open_system();
    size_t size = 0;
    ASSERT_EQ(GCGetPortURL(system, nullptr, &size), GC_ERR_SUCCESS);
    const size_t url_size = size;
    char small[10];
    size = sizeof small;
    EXPECT_EQ(GCGetPortURL(system, small, &size), GC_ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(size, url_size);
    std::vector<char> url(url_size);
    ASSERT_EQ(GCGetPortURL(system, url.data(), &size), GC_ERR_SUCCESS);

    const std::vector<char> archive = read_file(CXP_BIN_DIR "/xml/cxp/Cxplink_TLSystem_1_0_1.zip");
    ASSERT_FALSE(archive.empty());
    char expected[128];
    std::snprintf(expected, sizeof expected, "local:Cxplink_TLSystem_1_0_1.zip;1e0000ffff0001;%zx", archive.size());
    EXPECT_STREQ(url.data(), expected);

    std::vector<char> bytes(archive.size());
    size = bytes.size();
    EXPECT_EQ(GCReadPort(system, kArchive, bytes.data(), &size), GC_ERR_SUCCESS);
    EXPECT_EQ(bytes, archive);
    size = archive.size() - 1;
    EXPECT_EQ(GCReadPort(system, kArchive, bytes.data(), &size), GC_ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(size, archive.size());

    uint32_t urls = 0;
    EXPECT_EQ(GCGetNumPortURLs(system, &urls), GC_ERR_SUCCESS);
    EXPECT_EQ(urls, 1u);
    for (int cmd = URL_INFO_SCHEMA_VER_MAJOR; cmd <= URL_INFO_FILE_VER_SUBMINOR; ++cmd) {
        int32_t value = 0;
        INFO_DATATYPE type = 0;
        size = sizeof value;
        EXPECT_EQ(GCGetPortURLInfo(system, 0, cmd, &type, &value, &size), GC_ERR_SUCCESS);
        EXPECT_EQ(value, 1);
        EXPECT_EQ(type, INFO_DATATYPE_INT32);
    }
    INFO_DATATYPE type = 0;
    EXPECT_EQ(GCGetPortURLInfo(system, 0, URL_INFO_FILE_SHA1_HASH, &type, small, &size), GC_ERR_NOT_IMPLEMENTED);
}

TEST_F(ProducerFrame, SystemRegisterMap) {
    TL_HANDLE system = open_system();
    auto read_u = [&](uint64_t address, size_t width) {
        uint64_t value = 0;
        size_t size = width;
        EXPECT_EQ(GCReadPort(system, address, &value, &size), GC_ERR_SUCCESS) << std::hex << address;
        EXPECT_EQ(size, width) << std::hex << address;
        return value;
    };
    auto read_text = [&](uint64_t address) {
        char text[4096] = {};
        size_t size = sizeof text;
        EXPECT_EQ(GCReadPort(system, address, text, &size), GC_ERR_SUCCESS) << std::hex << address;
        EXPECT_EQ(size, std::strlen(text) + 1);
        return std::string(text);
    };
    EXPECT_EQ(read_u(0x1e0001ffff0001, 2), 1u);
    EXPECT_EQ(read_u(0x1e0002ffff0001, 2), 5u);
    const std::string path = CXP_BIN_DIR "/corvane_cxp.cti";
    EXPECT_EQ(read_text(0x1e0003ffff0001), path);
    EXPECT_EQ(read_u(0x1e0003ffff0201, 4), path.size() + 1);
    EXPECT_EQ(read_u(0x1e0005ffff0001, 2), 2u);
    EXPECT_EQ(read_text(0x1e0008ffff0001), "1.1.4.11");
    EXPECT_EQ(read_u(0x1e0008ffff0201, 4), 9u);
    EXPECT_EQ(read_text(0x1e0009ffff0001), "Brenly");
    EXPECT_EQ(read_text(0x1e000affff0001), "CXP");
    EXPECT_EQ(read_text(0x1e000bffff0001), "Brenly CXP");
    EXPECT_EQ(read_u(0x1e000bffff0201, 4), 11u);
    EXPECT_EQ(read_text(kInterfaceId), "Quad CXP-6(P100)");
    EXPECT_EQ(read_u(0x1e0006ffff0201, 4), 17u);

    // Selector: bounded by the interface count, needs four bytes.
    uint32_t value = 5;
    size_t size = 4;
    EXPECT_EQ(GCWritePort(system, kSelector, &value, &size), GC_ERR_INVALID_PARAMETER);
    EXPECT_EQ(read_u(kSelector, 4), 0u);
    value = 1;
    size = 2;
    EXPECT_EQ(GCWritePort(system, kSelector, &value, &size), GC_ERR_BUFFER_TOO_SMALL);
    size = 4;
    EXPECT_EQ(GCWritePort(system, kSelector, &value, &size), GC_ERR_SUCCESS);
    EXPECT_EQ(read_text(kInterfaceId + 0x1000), "Quad CXP-12(P200)");
    EXPECT_EQ(read_u(0x1e0006ffff0201 + 0x1000, 4), 18u);

    char buffer[8];
    size = sizeof buffer;
    EXPECT_EQ(GCReadPort(system, kUpdateList, buffer, &size), GC_ERR_NOT_AVAILABLE);
    EXPECT_EQ(GCWritePort(system, kUpdateList, &value, &size), GC_ERR_SUCCESS);
    EXPECT_EQ(GCReadPort(system, 0x1e0040ffff0001, buffer, &size), GC_ERR_INVALID_ADDRESS);
    EXPECT_EQ(last_error(), GC_ERR_INVALID_ADDRESS);
    EXPECT_EQ(GCWritePort(system, 0x1e0009ffff0001, buffer, &size), GC_ERR_INVALID_ADDRESS);
    EXPECT_EQ(GCReadPort(system, 0x1e0009ffff0001, nullptr, &size), GC_ERR_INVALID_PARAMETER);
    EXPECT_EQ(GCReadPort(system, 0x1e0009ffff0001, buffer, nullptr), GC_ERR_INVALID_PARAMETER);
    size = 3;
    EXPECT_EQ(GCReadPort(system, 0x1e0009ffff0001, buffer, &size), GC_ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(size, 7u);
}

TEST_F(ProducerFrame, SystemPortInformation) {
    TL_HANDLE system = open_system();
    struct Case {
        PORT_INFO_CMD cmd;
        const char* text;
    } texts[] = {{PORT_INFO_ID, "Brenly CXP"}, {PORT_INFO_VENDOR, "Brenly"},    {PORT_INFO_MODEL, "CXP"},
                 {PORT_INFO_TLTYPE, "CXP"},    {PORT_INFO_MODULE, "TLSystem"}, {PORT_INFO_VERSION, "1.1.4.11"},
                 {PORT_INFO_PORTNAME, "TLPort"}};
    for (const Case& c : texts) {
        char text[64] = {};
        size_t size = sizeof text;
        INFO_DATATYPE type = 0;
        EXPECT_EQ(GCGetPortInfo(system, c.cmd, &type, text, &size), GC_ERR_SUCCESS);
        EXPECT_STREQ(text, c.text);
    }
    const std::pair<PORT_INFO_CMD, bool8_t> flags[] = {{PORT_INFO_LITTLE_ENDIAN, 1}, {PORT_INFO_BIG_ENDIAN, 0},
                                                       {PORT_INFO_ACCESS_READ, 1},   {PORT_INFO_ACCESS_WRITE, 1},
                                                       {PORT_INFO_ACCESS_NA, 0},     {PORT_INFO_ACCESS_NI, 0}};
    for (auto [cmd, expected] : flags) {
        bool8_t value = 9;
        size_t size = 1;
        INFO_DATATYPE type = 0;
        EXPECT_EQ(GCGetPortInfo(system, cmd, &type, &value, &size), GC_ERR_SUCCESS);
        EXPECT_EQ(value, expected) << cmd;
        EXPECT_EQ(type, INFO_DATATYPE_BOOL8);
    }
    // An unknown command is refused and writes nothing.
    uint8_t untouched[4] = {7, 7, 7, 7};
    size_t size = sizeof untouched;
    INFO_DATATYPE type = 0;
    EXPECT_EQ(GCGetPortInfo(system, 13, &type, untouched, &size), GC_ERR_NOT_IMPLEMENTED);
    EXPECT_EQ(size, sizeof untouched);
    EXPECT_EQ(untouched[0], 7);
}

TEST_F(ProducerFrame, SystemNodeMapReadsEveryFeature) {
    TL_HANDLE system = open_system();
    ASSERT_TRUE(library().system->node_map()._IsValid());
    EXPECT_EQ(library().system->xml_file_name(), "Cxplink_TLSystem_1_0_1.zip");

    // A consumer's own node map over the exported port functions.
    size_t size = 0;
    ASSERT_EQ(GCGetPortURL(system, nullptr, &size), GC_ERR_SUCCESS);
    std::vector<char> url(size);
    ASSERT_EQ(GCGetPortURL(system, url.data(), &size), GC_ERR_SUCCESS);
    const size_t archive_size = std::stoul(std::string(url.data()).substr(std::string(url.data()).rfind(';') + 1),
                                           nullptr, 16);
    std::vector<char> archive(archive_size);
    size = archive.size();
    ASSERT_EQ(GCReadPort(system, kArchive, archive.data(), &size), GC_ERR_SUCCESS);

    GenApi::CNodeMapRef map;
    map._LoadXMLFromZIPData(archive.data(), archive.size());
    CJxIport port(system, KIND_SYSTEM);
    ASSERT_TRUE(map._Connect(&port, "TLPort"));

    auto text = [&](const char* name) {
        auto* node = dynamic_cast<GenApi::IValue*>(map._GetNode(name));
        EXPECT_NE(node, nullptr) << name;
        return node ? std::string(node->ToString().c_str()) : std::string();
    };
    EXPECT_EQ(text("TLID"), "Brenly CXP");
    EXPECT_EQ(text("TLVendorName"), "Brenly");
    EXPECT_EQ(text("TLModelName"), "CXP");
    EXPECT_EQ(text("TLVersion"), "1.1.4.11");
    EXPECT_EQ(text("TLPath"), CXP_BIN_DIR "/corvane_cxp.cti");
    EXPECT_EQ(text("TLType"), "CXP");
    EXPECT_EQ(text("GenTLVersionMajor"), "1");
    EXPECT_EQ(text("GenTLVersionMinor"), "5");
    EXPECT_EQ(text("InterfaceSelector"), "0");
    EXPECT_EQ(text("InterfaceID"), "Quad CXP-6(P100)");

    auto* selector = dynamic_cast<GenApi::IInteger*>(map._GetNode("InterfaceSelector"));
    ASSERT_NE(selector, nullptr);
    EXPECT_EQ(selector->GetMax(), 1);
    selector->SetValue(1);
    EXPECT_EQ(text("InterfaceID"), "Quad CXP-12(P200)");
    EXPECT_THROW(selector->SetValue(2), GenICam::GenericException);

    auto* update = dynamic_cast<GenApi::ICommand*>(map._GetNode("InterfaceUpdateList"));
    ASSERT_NE(update, nullptr);
    update->Execute();

    // Every feature under the root categories reads.
    GenApi::NodeList_t nodes;
    map._GetNodes(nodes);
    for (GenApi::INode* node : nodes) {
        auto* value = dynamic_cast<GenApi::IValue*>(node);
        if (!value || !GenApi::IsReadable(value) || node->GetPrincipalInterfaceType() == GenApi::intfICategory ||
            node->GetPrincipalInterfaceType() == GenApi::intfICommand || node->GetPrincipalInterfaceType() == GenApi::intfIPort)
            continue;
        EXPECT_NO_THROW(value->ToString()) << node->GetName().c_str();
    }
}

TEST_F(ProducerFrame, PortAdapterFailures) {
    TL_HANDLE system = open_system();
    char buffer[8];
    CJxIport closed(nullptr, KIND_SYSTEM);
    EXPECT_EQ(closed.GetAccessMode(), GenApi::NA);
    auto message = [](auto&& call) {
        try {
            call();
        } catch (const std::invalid_argument& e) {
            return std::string(e.what());
        }
        return std::string("no exception");
    };
    EXPECT_EQ(message([&] { closed.Read(buffer, 0x1e0001ffff0001, 2); }), "Read port is closed");
    EXPECT_EQ(message([&] { closed.Write(buffer, 0x1e0007ffff0001, 4); }), "Write port is closed");

    CJxIport port(system, KIND_SYSTEM);
    EXPECT_EQ(port.GetAccessMode(), GenApi::RW);
    EXPECT_EQ(message([&] { port.Read(buffer, 0x1e0040ffff0001, 4); }), "CPort::Read() error");
    EXPECT_EQ(message([&] { port.Read(buffer, 0x1e0001ffff0001, 4); }), "Read size error");
    uint32_t value = 9;
    EXPECT_EQ(message([&] { port.Write(&value, 0x1e0007ffff0001, 4); }), "CPort::Write() error");
    EXPECT_EQ(message([&] { port.Write(&value, 0x1e0004ffff0001, 4); }), "no exception");
}

TEST_F(ProducerFrame, MissingArchiveLeavesAnEmptyNodeMap) {
    // A producer folder with the library but without its XML folder.
    const std::string folder = (runtime_dir_ / "producer").string();
    std::filesystem::create_directories(folder);
    std::ofstream(folder + "/corvane_cxp.cti") << "x";
    setenv("GENICAM_GENTL64_PATH", folder.c_str(), 1);
    TL_HANDLE system = open_system();
    ASSERT_NE(system, nullptr);
    EXPECT_FALSE(library().system->node_map()._IsValid());
    size_t size = 0;
    EXPECT_EQ(GCGetPortURL(system, nullptr, &size), GC_ERR_NOT_AVAILABLE);
    char buffer[16];
    size = sizeof buffer;
    EXPECT_EQ(GCReadPort(system, kArchive, buffer, &size), -1);
}

// ---------------------------------------------------------------- loading from a port URL

namespace {

const char* kPlainXml =
    R"(<?xml version="1.0" encoding="utf-8"?>
<RegisterDescription ModelName="M" VendorName="V" StandardNameSpace="None" SchemaMajorVersion="1"
  SchemaMinorVersion="1" SchemaSubMinorVersion="0" MajorVersion="1" MinorVersion="0" SubMinorVersion="0"
  ProductGuid="6b0d3f52-8e1a-4c59-a2f4-2b1e7c9d0201" VersionGuid="6b0d3f52-8e1a-4c59-a2f4-2b1e7c9d0202"
  xmlns="http://www.genicam.org/GenApi/Version_1_1">
  <Category Name="Root"><pFeature>Value</pFeature></Category>
  <Port Name="FakePort"/>
  <IntReg Name="Value"><Address>0x10</Address><Length>4</Length><AccessMode>RO</AccessMode><pPort>FakePort</pPort>
    <Sign>Unsigned</Sign><Endianess>LittleEndian</Endianess></IntReg>
</RegisterDescription>
)";

// A module whose port serves one URL and the XML behind it.
class FakeModule : public ModulePort {
public:
    std::string url;
    std::vector<char> memory;  // at address 0x100
    std::string port_name = "FakePort";
    std::string loaded_from;

    int32_t port_num_urls(int, uint32_t* count) override {
        *count = url.empty() ? 0 : 1;
        return GC_ERR_SUCCESS;
    }
    int32_t port_url_info(int, uint32_t, int32_t, INFO_DATATYPE* type, void* buffer, size_t* size) override {
        return copy_info_string(url.c_str(), type, buffer, size);
    }
    int32_t port_read(int, uint64_t address, void* buffer, size_t* size) override {
        if (address != 0x100 || *size > memory.size()) return GC_ERR_INVALID_ADDRESS;
        std::memcpy(buffer, memory.data(), *size);
        return GC_ERR_SUCCESS;
    }
    int32_t port_info(int, int32_t, INFO_DATATYPE* type, void* buffer, size_t* size) override {
        return copy_info_string(port_name.c_str(), type, buffer, size);
    }
    void set_xml_file_name(int, const std::string& name) override { loaded_from = name; }
};

class ValuePort : public GenApi::IPort {
public:
    void Read(void* buffer, int64_t, int64_t length) override { std::memset(buffer, 0, static_cast<size_t>(length)); static_cast<uint8_t*>(buffer)[0] = 42; }
    void Write(const void*, int64_t, int64_t) override {}
    GenApi::EAccessMode GetAccessMode() const override { return GenApi::RW; }
};

int64_t loaded_value(FakeModule& module, ValuePort& port) {
    GenApi::CNodeMapRef map = load_node_map_from_url(module, KIND_DEVICE, &port);
    if (!map._IsValid()) return -1;
    auto* value = dynamic_cast<GenApi::IInteger*>(map._GetNode("Value"));
    return value ? value->GetValue() : -2;
}

}  // namespace

TEST(NodeMapLoader, UrlForms) {
    const cxp::test::temp_folder folder("cxp_loader");
    const std::string xml_path = folder.write("loader.xml", kPlainXml).string();
    const std::string zip_path = CXP_BIN_DIR "/xml/cxp/Cxplink_TLSystem_1_0_1.zip";
    char hex[32];
    std::snprintf(hex, sizeof hex, "%zx", std::strlen(kPlainXml));
    struct Case {
        std::string url;
        int64_t expected;  // -1: no map
        std::string loaded_from;
    } cases[] = {
        {std::string("local:plain.xml;100;") + hex, 42, "plain.xml"},
        {std::string("local:///plain.xml;100;") + hex, 42, "plain.xml"},
        {std::string("local:plain.txt;100;") + hex, 42, "plain.txt"},
        {"file:" + xml_path, 42, xml_path},
        {"file://" + xml_path, 42, xml_path},  // "///" + the rest of an absolute path
        {"http://example.com/a.xml", -1, ""},
        {"local:plain.xml;100", -1, ""},
        {"local:plain.xml;zz;10", -1, ""},
        {std::string("local:plain.xml;200;") + hex, -1, ""},
        {"local:plain.xml;100;ffffffffff", -1, ""},
        {"", -1, ""},
    };
    for (const Case& c : cases) {
        FakeModule module;
        module.url = c.url;
        module.memory.assign(kPlainXml, kPlainXml + std::strlen(kPlainXml));
        ValuePort port;
        EXPECT_EQ(loaded_value(module, port), c.expected) << c.url;
        EXPECT_EQ(module.loaded_from, c.loaded_from) << c.url;
    }
    // A port name that the description does not know refuses the connection.
    FakeModule module;
    module.url = std::string("local:plain.xml;100;") + hex;
    module.memory.assign(kPlainXml, kPlainXml + std::strlen(kPlainXml));
    module.port_name = "Other";
    ValuePort port;
    EXPECT_EQ(loaded_value(module, port), -1);
    // A zipped file: the system's own archive loads (its port name differs, so only the load is checked).
    FakeModule zipped;
    zipped.url = "file:///" + zip_path.substr(1);
    zipped.port_name = "TLPort";
    GenApi::CNodeMapRef map = load_node_map_from_url(zipped, KIND_SYSTEM, &port);
    EXPECT_TRUE(map._IsValid());
    EXPECT_NE(map._GetNode("TLID"), nullptr);
}
