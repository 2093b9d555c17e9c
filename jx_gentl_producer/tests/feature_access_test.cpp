// Feature access by name over a fixture node map on a memory port: the status of every check, the
// conversions between texts and values, the increment rounding, node information and enumeration records,
// category walks, URL splitting, and numbers in texts under a decimal-comma locale.
#include "feature_access.h"
#include "status_text.h"

#include <GenApi/GenApi.h>
#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

using namespace cxp::producer;

namespace {

// Register memory of the fixture; the GenTL port calls of the register operations reach the same bytes.
class MemoryPort : public GenApi::IPort {
public:
    // The 0x4000 bytes cover the whole fixture: its highest register, Blob, starts at 0x1000 and
    // ends before 0x1800. The zero fill means a register that no test has written reads as 0.
    std::vector<uint8_t> memory = std::vector<uint8_t>(0x4000, 0);
    int reads = 0;

    // The node map reads registers through this method. A bad range throws instead of returning a
    // status, because the GenApi port interface has no return value to report it with.
    void Read(void* buffer, int64_t address, int64_t length) override {
        check(address, length);
        ++reads;
        std::memcpy(buffer, memory.data() + address, static_cast<size_t>(length));
    }
    void Write(const void* buffer, int64_t address, int64_t length) override {
        check(address, length);
        std::memcpy(memory.data() + address, buffer, static_cast<size_t>(length));
    }
    // The port itself grants both directions, so a node that is read-only or write-only in a test
    // gets that from its AccessMode in the XML.
    GenApi::EAccessMode GetAccessMode() const override { return GenApi::RW; }

    // This path serves the register operations without going through the node map. It answers a
    // range past the end with a GenTL status where Read throws, and that lets a test check that
    // the port's status reaches the caller unchanged.
    int32_t gentl_read(uint64_t address, void* buffer, size_t* size) {
        if (address + *size > memory.size()) return GC_ERR_INVALID_ADDRESS;
        std::memcpy(buffer, memory.data() + address, *size);
        return 0;
    }
    int32_t gentl_write(uint64_t address, const void* buffer, size_t* size) {
        if (address + *size > memory.size()) return GC_ERR_INVALID_ADDRESS;
        std::memcpy(memory.data() + address, buffer, *size);
        return 0;
    }
    // Copies eight raw bytes in host byte order, with no node or cache involved. Callers that look
    // at a 4-byte register must mask the upper half, which belongs to the next addresses.
    int64_t u64(size_t address) const {
        int64_t value = 0;
        std::memcpy(&value, memory.data() + address, sizeof value);
        return value;
    }

private:
    // The negative tests come before the cast to size_t, since a negative sum would turn into a
    // huge unsigned number there. The range is checked before either memcpy touches the buffer.
    void check(int64_t address, int64_t length) const {
        if (address < 0 || length < 0 || static_cast<size_t>(address + length) > memory.size())
            throw std::invalid_argument("address out of range");
    }
};

// Most value nodes come as a pair: a register that fixes address, length and access, and a feature
// on top of it that adds limits, increment or representation. The tests use the feature names,
// while direct memory checks use the register addresses. Moving a register therefore means
// changing the hexadecimal offsets in the tests as well. The node Never is a constant 0 that makes
// Mode_Hidden unavailable.
constexpr const char* kFixture = R"(<?xml version="1.0" encoding="utf-8"?>
<RegisterDescription ModelName="Fixture" VendorName="Test" StandardNameSpace="None" SchemaMajorVersion="1"
  SchemaMinorVersion="1" SchemaSubMinorVersion="0" MajorVersion="1" MinorVersion="0" SubMinorVersion="0"
  ProductGuid="00000000-0000-0000-0000-000000000001" VersionGuid="00000000-0000-0000-0000-000000000002"
  xmlns="http://www.genicam.org/GenApi/Version_1_1">
  <Category Name="Root"><pFeature>Values</pFeature><pFeature>Texts</pFeature><pFeature>Hidden</pFeature></Category>
  <Category Name="Values">
    <pFeature>Step4</pFeature><pFeature>Plain</pFeature><pFeature>Flag</pFeature><pFeature>Gain</pFeature>
    <pFeature>Mode</pFeature><pFeature>Start</pFeature><pFeature>Nested</pFeature><pFeature>SecretInt</pFeature>
  </Category>
  <Category Name="Nested"><pFeature>Exposure</pFeature><pFeature>ReadOnly</pFeature></Category>
  <Category Name="Hidden"><Visibility>Invisible</Visibility><pFeature>WriteOnly</pFeature><pFeature>Huge</pFeature></Category>
  <Category Name="Texts"><pFeature>Hex</pFeature><pFeature>Address</pFeature><pFeature>Mac</pFeature>
    <pFeature>Name</pFeature><pFeature>Blob</pFeature></Category>
  <Port Name="Device"/>

  <IntReg Name="Step4Reg"><Address>0x000</Address><Length>8</Length><AccessMode>RW</AccessMode><pPort>Device</pPort><Sign>Signed</Sign></IntReg>
  <Integer Name="Step4"><pValue>Step4Reg</pValue><Min>-100</Min><Max>100</Max><Inc>4</Inc></Integer>
  <IntReg Name="PlainReg"><Address>0x008</Address><Length>8</Length><AccessMode>RW</AccessMode><pPort>Device</pPort><Sign>Signed</Sign></IntReg>
  <Integer Name="Plain"><pValue>PlainReg</pValue><Min>-9223372036854775808</Min><Max>9223372036854775807</Max></Integer>
  <IntReg Name="HugeReg"><Address>0x010</Address><Length>8</Length><AccessMode>RW</AccessMode><pPort>Device</pPort><Sign>Signed</Sign></IntReg>
  <Integer Name="Huge"><pValue>HugeReg</pValue><Min>0</Min><Max>9223372036854775807</Max><Inc>3</Inc></Integer>
  <IntReg Name="SecretInt"><Visibility>Invisible</Visibility><Address>0x018</Address><Length>4</Length><AccessMode>RW</AccessMode><pPort>Device</pPort></IntReg>
  <IntReg Name="FlagReg"><Address>0x020</Address><Length>4</Length><AccessMode>RW</AccessMode><pPort>Device</pPort></IntReg>
  <Boolean Name="Flag"><pValue>FlagReg</pValue><OnValue>1</OnValue><OffValue>0</OffValue></Boolean>
  <FloatReg Name="Gain"><Address>0x028</Address><Length>8</Length><AccessMode>RW</AccessMode><pPort>Device</pPort><Endianess>LittleEndian</Endianess></FloatReg>
  <FloatReg Name="ExposureReg"><Address>0x030</Address><Length>8</Length><AccessMode>RW</AccessMode><pPort>Device</pPort><Endianess>LittleEndian</Endianess></FloatReg>
  <Float Name="Exposure"><pValue>ExposureReg</pValue><Min>0</Min><Max>1000</Max><Inc>0.5</Inc></Float>
  <IntReg Name="ModeReg"><Address>0x038</Address><Length>4</Length><AccessMode>RW</AccessMode><pPort>Device</pPort></IntReg>
  <Integer Name="Never"><Value>0</Value></Integer>
  <Enumeration Name="Mode"><pValue>ModeReg</pValue>
    <EnumEntry Name="Mode_Off"><Value>0</Value></EnumEntry>
    <EnumEntry Name="Mode_Continuous"><Value>3</Value></EnumEntry>
    <EnumEntry Name="Mode_Hidden"><pIsAvailable>Never</pIsAvailable><Value>5</Value></EnumEntry>
    <EnumEntry Name="Mode_TriggeredByLine"><Value>7</Value></EnumEntry>
  </Enumeration>
  <IntReg Name="StartReg"><Address>0x040</Address><Length>4</Length><AccessMode>RW</AccessMode><pPort>Device</pPort></IntReg>
  <Command Name="Start"><pValue>StartReg</pValue><CommandValue>1</CommandValue></Command>
  <IntReg Name="ReadOnly"><Address>0x048</Address><Length>4</Length><AccessMode>RO</AccessMode><pPort>Device</pPort></IntReg>
  <IntReg Name="WriteOnly"><Address>0x050</Address><Length>4</Length><AccessMode>WO</AccessMode><pPort>Device</pPort></IntReg>
  <IntReg Name="HexReg"><Address>0x058</Address><Length>8</Length><AccessMode>RW</AccessMode><pPort>Device</pPort><Sign>Signed</Sign></IntReg>
  <Integer Name="Hex"><pValue>HexReg</pValue><Min>-9223372036854775808</Min><Max>9223372036854775807</Max><Representation>HexNumber</Representation></Integer>
  <IntReg Name="AddressReg"><Address>0x060</Address><Length>8</Length><AccessMode>RW</AccessMode><pPort>Device</pPort><Sign>Signed</Sign></IntReg>
  <Integer Name="Address"><pValue>AddressReg</pValue><Min>0</Min><Max>4294967295</Max><Representation>IPV4Address</Representation></Integer>
  <IntReg Name="MacReg"><Address>0x068</Address><Length>8</Length><AccessMode>RW</AccessMode><pPort>Device</pPort><Sign>Signed</Sign></IntReg>
  <Integer Name="Mac"><pValue>MacReg</pValue><Min>0</Min><Max>281474976710655</Max><Representation>MACAddress</Representation></Integer>
  <StringReg Name="Name"><Address>0x100</Address><Length>32</Length><AccessMode>RW</AccessMode><pPort>Device</pPort></StringReg>
  <Register Name="Blob"><Address>0x1000</Address><Length>2048</Length><AccessMode>RW</AccessMode><pPort>Device</pPort></Register>
</RegisterDescription>
)";

// Googletest builds a new fixture object for each test, so every test starts with zeroed memory
// and a freshly loaded map, and no value or cached read carries over from another test.
class FeatureAccess : public ::testing::Test {
protected:
    // The XML has to be loaded before the port can be connected, because the name "Device" is
    // looked up among the loaded nodes. The fatal assertion keeps a test body from running on a
    // map without a port.
    void SetUp() override {
        map_._LoadXMLFromString(kFixture);
        ASSERT_TRUE(map_._Connect(&port_, "Device"));
    }
    // The three read helpers use a non-fatal check, so after a failed read they return the zero or
    // empty start value and the test goes on. The feature name in the message tells which read
    // failed.
    int64_t integer(const char* name) {
        int64_t value = 0;
        EXPECT_EQ(get_integer_feature(map_, name, &value), 0) << name;
        return value;
    }
    double real(const char* name) {
        double value = 0;
        EXPECT_EQ(get_float_feature(map_, name, &value), 0) << name;
        return value;
    }
    std::string text(const char* name) {
        std::string value;
        EXPECT_EQ(get_string_feature(map_, name, &value), 0) << name;
        return value;
    }
    // The lambda captures the fixture by pointer, so the returned callable may be used only while
    // the fixture lives. It reaches the same bytes as the node map, which lets a test write on one
    // path and look on the other.
    PortReadCall reader() {
        return [this](uint64_t a, void* b, size_t* s) { return port_.gentl_read(a, b, s); };
    }
    PortWriteCall writer() {
        return [this](uint64_t a, const void* b, size_t* s) { return port_.gentl_write(a, b, s); };
    }

    // The port is declared before the map so that it is destroyed after it; the map keeps the
    // pointer given to it when connecting.
    MemoryPort port_;
    NodeMapHolder map_;
};

}  // namespace

// The calls sit inside the table's initializer, and a braced list is evaluated from left to right.
// All of them have therefore run, in row order, before the loop compares anything.
TEST_F(FeatureAccess, EveryOperationAnswersTheStatusOfItsFirstFailedCheck) {
    int64_t i = 0;
    double d = 0;
    bool b = false;
    std::string s;
    std::vector<std::string> symbolics;
    EnumEntryList entries;
    uint8_t bytes[8] = {};
    // The register rows share this length of 4. Only the last row changes it, by assigning 0x4000
    // inside the argument; starting from 0x1000, that many bytes run past the end of the memory. A
    // row added after it would see the new length unless it sets its own.
    size_t length = 4;
    struct Case {
        const char* what;
        int32_t status;
        int32_t expected;
    } cases[] = {
        // A missing node.
        {"command missing", execute_command(map_, "Nope"), FEATURE_ERR_NOT_FOUND},
        {"set integer missing", set_integer_feature(map_, "Nope", 1), FEATURE_ERR_NOT_FOUND},
        {"set float missing", set_float_feature(map_, "Nope", 1), FEATURE_ERR_NOT_FOUND},
        {"set string missing", set_string_feature(map_, "Nope", "1"), FEATURE_ERR_NOT_FOUND},
        {"get boolean missing", get_boolean_feature(map_, "Nope", &b), FEATURE_ERR_NOT_FOUND},
        {"get integer missing", get_integer_feature(map_, "Nope", &i), FEATURE_ERR_NOT_FOUND},
        {"get float missing", get_float_feature(map_, "Nope", &d), FEATURE_ERR_NOT_FOUND},
        {"get string missing", get_string_feature(map_, "Nope", &s), FEATURE_ERR_NOT_FOUND},
        {"enum info missing", get_enum_info(map_, "Nope", &s, &i, symbolics), FEATURE_ERR_NOT_FOUND},
        {"enum entries missing", get_enum_entries(map_, "Nope", &s, &i, entries), FEATURE_ERR_NOT_FOUND},
        {"get register missing", get_register_feature(reader(), map_, "Nope", bytes, &length), FEATURE_ERR_NOT_FOUND},
        {"set register missing", set_register_feature(writer(), map_, "Nope", bytes, &length), FEATURE_ERR_NOT_FOUND},
        {"access missing", get_node_access(map_, "Nope", reinterpret_cast<int32_t*>(&i)), GC_ERR_ERROR},
        {"type missing", get_node_type(map_, "Nope", reinterpret_cast<int32_t*>(&i)), GC_ERR_ERROR},
        {"visibility missing", get_node_visibility(map_, "Nope", reinterpret_cast<int32_t*>(&i)), GC_ERR_ERROR},
        // Access.
        {"set read-only", set_integer_feature(map_, "ReadOnly", 1), FEATURE_ERR_NOT_WRITABLE},
        {"get write-only", get_integer_feature(map_, "WriteOnly", &i), FEATURE_ERR_NOT_READABLE},
        {"string of write-only", get_string_feature(map_, "WriteOnly", &s), FEATURE_ERR_NOT_READABLE},
        {"register of write-only", get_register_feature(reader(), map_, "WriteOnly", bytes, &length),
         FEATURE_ERR_NOT_READABLE},
        // Casts.
        {"command on an integer", execute_command(map_, "Plain"), FEATURE_ERR_NOT_COMMAND},
        {"integer on a float", set_integer_feature(map_, "Gain", 1), FEATURE_ERR_NOT_INTEGER},
        {"get integer on a float", get_integer_feature(map_, "Gain", &i), FEATURE_ERR_NOT_INTEGER},
        {"boolean on an integer", get_boolean_feature(map_, "Plain", &b), FEATURE_ERR_NOT_BOOLEAN},
        {"enum info on an integer", get_enum_info(map_, "Plain", &s, &i, symbolics), FEATURE_ERR_NOT_ENUM},
        {"float on an integer", set_float_feature(map_, "Plain", 1), FEATURE_ERR_NOT_FLOAT},
        {"get float on an integer", get_float_feature(map_, "Plain", &d), FEATURE_ERR_NOT_FLOAT},
        {"text on a command", set_string_feature(map_, "Start", "1"), FEATURE_ERR_GENAPI_NOT_FOUND},
        {"text of a category", get_string_feature(map_, "Values", &s), FEATURE_ERR_GENAPI_NOT_FOUND},
        {"unknown enum entry", set_string_feature(map_, "Mode", "Mode_Sometimes"), FEATURE_ERR_GENAPI_NOT_FOUND},
        {"register bytes of an integer", set_register_feature(writer(), map_, "Plain", bytes, &length),
         FEATURE_ERR_GENAPI_NOT_FOUND},
        // Exceptions of nodes and conversions.
        {"value out of range", set_integer_feature(map_, "Step4", 1000), FEATURE_ERR_EXCEPTION},
        {"no current entry", set_integer_feature(map_, "Mode", 4), FEATURE_ERR_EXCEPTION},
        {"text without digits", set_string_feature(map_, "Plain", "abc"), FEATURE_ERR_EXCEPTION},
        {"boolean text yes", set_string_feature(map_, "Flag", "yes"), FEATURE_ERR_EXCEPTION},
        {"three IPv4 parts", set_string_feature(map_, "Address", "10.0.1"), FEATURE_ERR_EXCEPTION},
        {"decimal out of range", set_string_feature(map_, "Plain", "99999999999999999999"), FEATURE_ERR_EXCEPTION},
        {"float out of single range", set_string_feature(map_, "Gain", "1e60"), FEATURE_ERR_EXCEPTION},
        {"text too long for the string", set_string_feature(map_, "Name", std::string(40, 'x').c_str()),
         FEATURE_ERR_EXCEPTION},
        // The port's own status passes through.
        {"register beyond the port", get_register_feature(reader(), map_, "Blob", bytes, &(length = 0x4000)),
         GC_ERR_INVALID_ADDRESS},
    };
    // Non-fatal checks report every wrong row in one run, each with its label and the readable
    // text of the status that came back.
    for (const Case& c : cases) EXPECT_EQ(c.status, c.expected) << c.what << ": " << status_text(c.status);
}

TEST_F(FeatureAccess, EmptyMapsAndNullArguments) {
    // This holder is initialised but never given a description, so each lookup in it meets an
    // empty map. The fixture's own map serves the cases where only an argument is wrong.
    NodeMapHolder empty;
    node_map_holder_init(empty);
    FeatureList list;
    jx_node_info info{};
    // The sevens are a marker that no call below is expected to write, so they show whether the
    // output array was touched.
    uint8_t state[2] = {7, 7};
    int64_t i = 0;
    EXPECT_EQ(get_root_features(empty, list), GC_ERR_INVALID_PARAMETER);
    // A null category name is an invalid parameter, while a name that is given but cannot be found
    // in an empty map gives a lookup status, as the next check shows.
    EXPECT_EQ(walk_category(map_, nullptr, list, true), GC_ERR_INVALID_PARAMETER);
    EXPECT_EQ(get_integer_feature(empty, "Plain", &i), FEATURE_ERR_NOT_FOUND);
    EXPECT_EQ(get_node_info(map_, "Plain", nullptr), GC_ERR_INVALID_PARAMETER);
    EXPECT_EQ(get_node_info(map_, nullptr, &info), GC_ERR_INVALID_PARAMETER);
    EXPECT_EQ(get_node_info(empty, "Plain", &info), GC_ERR_ERROR);
    EXPECT_EQ(get_node_state(empty, "Plain", state), GC_ERR_ERROR);
    EXPECT_EQ(state[0], 7);  // untouched for an empty map
    EXPECT_EQ(get_node_state(map_, "Nope", state), GC_ERR_ERROR);
    // Both bytes are unsigned, so a sum of zero means each of them was cleared. A missing node in
    // a loaded map thus differs from an empty map, which leaves the array alone.
    EXPECT_EQ(state[0] + state[1], 0);
    EXPECT_EQ(get_node_state(map_, "Plain", state), 0);
    // The previous call left zeros here, so the 1 was written by this successful call.
    EXPECT_EQ(state[1], 1);
}

// The expected values match dividing with truncation and then adding one step when there is a
// remainder. For 5 the division gives 1, so 4 plus 4 is 8. For -5 it gives -1, so -4 plus 4 is 0,
// and not the nearer -4. Multiples such as 8 and -8 stay as they are, and Plain, which declares no
// increment, stores its input unchanged.
TEST_F(FeatureAccess, IntegersRoundUpOntoTheirIncrementRelativeToZero) {
    struct Case {
        const char* name;
        int64_t written;
        int64_t stored;
    } cases[] = {
        {"Step4", 5, 8},     {"Step4", 8, 8},      {"Step4", -5, 0},  {"Step4", -8, -8},
        {"Step4", 0, 0},     {"Plain", 5, 5},      {"Plain", -7, -7},
        // The step up from the largest value would leave int64: the grid point below is kept.
        {"Huge", std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::max() - 1},
        {"Huge", 10, 12},
    };
    // A refused write would leave the value of the row before in the register, so the write is a
    // fatal check and the comparison only runs on a value that was really stored.
    for (const Case& c : cases) {
        ASSERT_EQ(set_integer_feature(map_, c.name, c.written), 0) << c.name << " " << c.written;
        EXPECT_EQ(integer(c.name), c.stored) << c.name << " " << c.written;
    }
    // Texts in decimal are rounded the same way.
    ASSERT_EQ(set_string_feature(map_, "Step4", "  +5 apples"), 0);
    // Leading blanks and the plus sign are accepted and the text after the digits is ignored,
    // which leaves 5, and that goes up to 8 as in the table.
    EXPECT_EQ(integer("Step4"), 8);
}

TEST_F(FeatureAccess, EnumerationsAndBooleansFromIntegers) {
    // An enumeration takes the number of an entry, not its position: 3 is the value of the second
    // entry. A number without an entry, such as 4, is refused in the status table.
    ASSERT_EQ(set_integer_feature(map_, "Mode", 3), 0);
    EXPECT_EQ(text("Mode"), "Mode_Continuous");
    // The nines are no valid answer for this node, so an output that the getter forgot to fill
    // would show up in the comparison.
    int64_t value = 0, min = 9, max = 9, inc = 9;
    ASSERT_EQ(get_integer_feature(map_, "Mode", &value, &min, &max, &inc), 0);
    // An enumeration has no range of its own. Its minimum and maximum repeat the current value and
    // the increment is 0.
    EXPECT_EQ(std::vector<int64_t>({value, min, max, inc}), std::vector<int64_t>({3, 3, 3, 0}));

    ASSERT_EQ(set_integer_feature(map_, "Flag", 2), 0);
    // The 2 was stored as the node's OnValue, 1, so any nonzero integer need not reach the
    // register as given. The mask keeps the four bytes of FlagReg and drops the four after them.
    EXPECT_EQ(port_.u64(0x20) & 0xffffffff, 1);
    ASSERT_EQ(get_integer_feature(map_, "Flag", &value, &min, &max, &inc), 0);
    // Minimum and maximum still held 3 from the enumeration above, so the zeros come from this
    // call. A boolean reports no range, not even 0 to 1.
    EXPECT_EQ(std::vector<int64_t>({value, min, max, inc}), std::vector<int64_t>({1, 0, 0, 0}));
    ASSERT_EQ(set_integer_feature(map_, "Flag", 0), 0);
    EXPECT_EQ(text("Flag"), "0");
}

TEST_F(FeatureAccess, TextsToValuesByRepresentationAndType) {
    struct Case {
        const char* name;
        const char* text;
        int64_t stored;
    } cases[] = {
        {"Hex", "1F", 31},
        {"Hex", "0x1f", 31},
        {"Hex", " ffffffffffffffff", -1},
        {"Address", "192.168.1.2", 0xC0A80102},
        {"Address", "10.0.0.1.5", 0x0A000001},      // the first four parts
        {"Address", "300.1.2.3", 0x2C010203},       // each part's low byte
        {"Mac", "00:11:22:33:44:55", 0x001122334455},
        {"Mac", "0A:0b:0C:0d:0E:0f", 0x0A0B0C0D0E0F},
        {"Plain", "-42", -42},
        {"Plain", "-9223372036854775808", std::numeric_limits<int64_t>::min()},
        {"Flag", "TRUE", 1},
        {"Flag", "false", 0},
        {"Flag", "2", 1},
        {"Flag", "0", 0},
        {"Mode", "Mode_TriggeredByLine", 7},
    };
    // Reading back as an integer lets booleans and enumerations share the table with plain
    // numbers. Sixteen f digits set all 64 bits, which is -1 in a signed value. In the address
    // that starts with 300, the number is 0x12C, and its low byte 0x2C is what remains.
    for (const Case& c : cases) {
        ASSERT_EQ(set_string_feature(map_, c.name, c.text), 0) << c.name << " " << c.text;
        EXPECT_EQ(integer(c.name), c.stored) << c.name << " " << c.text;
    }

    // Floats go through single precision.
    ASSERT_EQ(set_string_feature(map_, "Gain", "0.1"), 0);
    // The register holds eight bytes, so the loss of precision comes from the text conversion and
    // not from the storage. The nearest single to 0.1 widens to about 0.1000000015, which is why
    // the next check expects a difference.
    EXPECT_EQ(real("Gain"), static_cast<double>(0.1f));
    EXPECT_NE(real("Gain"), 0.1);
    ASSERT_EQ(set_string_feature(map_, "Gain", "123456789"), 0);
    // Between 2^26 and 2^27 neighbouring single values are 8 apart. The candidates around
    // 123456789 are 123456784 and 123456792, and the upper one is closer.
    EXPECT_EQ(real("Gain"), 123456792.0);

    // Strings, and registers with the text's terminator.
    ASSERT_EQ(set_string_feature(map_, "Name", "camera-7"), 0);
    EXPECT_EQ(text("Name"), "camera-7");
    ASSERT_EQ(set_string_feature(map_, "Blob", "abc"), 0);
    // The length 4 is passed to both strings because construction from a plain pointer would stop
    // at the zero byte and leave the terminator out of the comparison.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(port_.memory.data() + 0x1000), 4), std::string("abc\0", 4));
}

TEST_F(FeatureAccess, ValuesToTexts) {
    struct Case {
        const char* name;
        int64_t value;
        const char* text;
    } cases[] = {
        {"Hex", 0x1f, "1f"},
        {"Hex", -1, "ffffffffffffffff"},
        {"Address", 0xC0A80102, "192.168.1.2"},
        {"Mac", 0x0A0B0C0D0E0F, "0a:0b:0c:0d:0e:0f"},
        {"Plain", -17, "-17"},
        {"Flag", 1, "1"},
        {"Mode", 7, "Mode_TriggeredByLine"},
    };
    // The values go in as integers and come out as texts, the opposite direction to the table of
    // the previous test. Hexadecimal texts come out in lower case and without a prefix, although
    // both cases and the 0x prefix are accepted as input.
    for (const Case& c : cases) {
        ASSERT_EQ(set_integer_feature(map_, c.name, c.value), 0) << c.name;
        EXPECT_EQ(text(c.name), c.text) << c.name;
    }
    ASSERT_EQ(set_float_feature(map_, "Gain", 1234567.0), 0);
    // The text has six significant digits, so 1234567 becomes 1.23457e+06 and would not read back
    // to the same number. Short values such as 0.25 survive the trip.
    EXPECT_EQ(text("Gain"), "1.23457e+06");
    ASSERT_EQ(set_float_feature(map_, "Gain", 0.25), 0);
    EXPECT_EQ(text("Gain"), "0.25");

    // A register longer than the text limit: at most 1024 bytes, up to the first zero byte.
    std::memset(port_.memory.data() + 0x1000, 'r', 2048);
    // The block is twice as long as the limit and holds no zero byte, so only the limit can end
    // the text here. This first read also puts the register into the node cache.
    EXPECT_EQ(text("Blob"), std::string(1024, 'r'));
    port_.memory[0x1000 + 10] = 0;
    map_._InvalidateNodes();  // register texts are read through the cache
    EXPECT_EQ(text("Blob"), std::string(10, 'r'));
}

TEST_F(FeatureAccess, GettersBypassTheCacheAndFillRanges) {
    int64_t value = 0, min = 0, max = 0, inc = 0;
    // A single byte is enough: the register is little-endian, so its first byte is the lowest one
    // and the other seven are still zero.
    port_.memory[0x000] = 12;
    ASSERT_EQ(get_integer_feature(map_, "Step4", &value, &min, &max, &inc), 0);
    EXPECT_EQ(std::vector<int64_t>({value, min, max, inc}), std::vector<int64_t>({12, -100, 100, 4}));
    port_.memory[0x000] = 16;  // changed behind the node map's back
    // The map was not invalidated between the two reads, so 16 can only come from a fresh read of
    // the port; a cached read would still give 12.
    EXPECT_EQ(integer("Step4"), 16);

    // Only the value with null range pointers.
    EXPECT_EQ(get_integer_feature(map_, "Step4", &value), 0);

    double d = 0, dmin = 1, dmax = 1, dinc = 1;
    ASSERT_EQ(set_float_feature(map_, "Exposure", 12.5), 0);
    ASSERT_EQ(get_float_feature(map_, "Exposure", &d, &dmin, &dmax, &dinc), 0);
    // The range outputs started at 1, a number that is none of the expected limits, so each of
    // them was filled from the node.
    EXPECT_EQ(std::vector<double>({d, dmin, dmax, dinc}), std::vector<double>({12.5, 0, 1000, 0.5}));
    ASSERT_EQ(get_float_feature(map_, "Gain", &d, &dmin, &dmax, &dinc), 0);
    // Gain is a bare float register with no increment declared, and the getter reports 0.01 in
    // that case instead of failing or giving zero. Callers cannot tell this from a declared
    // increment of 0.01.
    EXPECT_EQ(dinc, 0.01);  // no increment
    // A failed getter has zeroed the range outputs.
    dmin = dmax = dinc = 5;
    // The fives are cleared even though the node has the wrong type, so a caller that ignores the
    // status sees zeros and not limits from an earlier call.
    EXPECT_EQ(get_float_feature(map_, "Plain", &d, &dmin, &dmax, &dinc), FEATURE_ERR_NOT_FLOAT);
    EXPECT_EQ(dmin + dmax + dinc, 0);

    // Register bytes go through the port at the node's address.
    const uint8_t bytes[4] = {1, 2, 3, 4};
    size_t length = sizeof bytes;
    // Only four of the 2048 bytes of Blob are transferred: the length passed in decides the size,
    // not the length of the register. The same variable then serves the read.
    ASSERT_EQ(set_register_feature(writer(), map_, "Blob", bytes, &length), 0);
    uint8_t back[4] = {};
    ASSERT_EQ(get_register_feature(reader(), map_, "Blob", back, &length), 0);
    EXPECT_EQ(std::memcmp(bytes, back, 4), 0);
    // The fourth byte at 0x1003 shows that the transfer began exactly at the node's address and
    // kept the byte order, which the round trip alone would not prove.
    EXPECT_EQ(port_.memory[0x1003], 4);
}

TEST_F(FeatureAccess, CommandsExecuteWithTheirValue) {
    ASSERT_EQ(execute_command(map_, "Start"), 0);
    // The register was zero before, so the 1 is the CommandValue of the node, written when the
    // command ran.
    EXPECT_EQ(port_.memory[0x40], 1);
}

TEST_F(FeatureAccess, EnumerationInformationAndRecords) {
    ASSERT_EQ(set_integer_feature(map_, "Mode", 3), 0);
    std::vector<std::string> symbolics;
    std::string current;
    int64_t value = 0;
    // The current entry is set first so that name and value have a known answer: entry value 3
    // belongs to Mode_Continuous, while the untouched register would give Mode_Off.
    ASSERT_EQ(get_enum_info(map_, "Mode", &current, &value, symbolics), 0);
    EXPECT_EQ(symbolics, (std::vector<std::string>{"Mode_Off", "Mode_Continuous", "Mode_TriggeredByLine"}));
    EXPECT_EQ(current, "Mode_Continuous");
    EXPECT_EQ(value, 3);
    EnumEntryList entries;
    ASSERT_EQ(get_enum_entries(map_, "Mode", &current, &value, entries), 0);
    ASSERT_EQ(entries.size(), 3u);  // the entry that is not available is skipped
    EXPECT_EQ(entries[2].symbolic, "Mode_TriggeredByLine");
    EXPECT_EQ(entries[2].value, 7);
    // The length includes the terminator, so it can be used directly as a buffer size: 20
    // characters plus 1 gives 21. An empty list gives 0 and not 1, as there is no name to
    // terminate.
    EXPECT_EQ(longest_entry_name(entries), std::strlen("Mode_TriggeredByLine") + 1);
    EXPECT_EQ(longest_entry_name({}), 0u);

    jx_node_info info{};
    ASSERT_EQ(get_node_info(map_, "Mode", &info), 0);
    EXPECT_EQ(info.type, GenApi::intfIEnumeration);
    EXPECT_EQ(info.access, GenApi::RW);
    // For an enumeration the minimum field carries the sizing data, longest name and entry count,
    // instead of a number. The count leaves out the unavailable entry and so matches the list
    // above.
    EXPECT_EQ(info.min.e.longest_name, std::strlen("Mode_TriggeredByLine") + 1);
    EXPECT_EQ(info.min.e.entry_count, 3u);

    // Records: the names go into the caller's buffers, sized from the node information.
    std::vector<std::vector<char>> names(4, std::vector<char>(info.min.e.longest_name, '#'));
    jx_enum_text now{names[3].data(), info.min.e.longest_name, 0};
    std::vector<jx_enum_entry> array(3);
    // Each record points into a buffer owned by the test, and its name_length states how many
    // bytes may be written there. The buffers must outlive the records.
    for (size_t i = 0; i < 3; ++i) array[i] = jx_enum_entry{names[i].data(), info.min.e.longest_name, 0};
    jx_enum_entry* pointer = array.data();
    uint32_t count = 2;
    EXPECT_EQ(get_enum_array(map_, "Mode", &now, &pointer, &count), GC_ERR_BUFFER_TOO_SMALL);
    // The refused call still replaces the 2 by the number of records needed, so a caller can
    // enlarge its array and call again with the same variable.
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(names[0][0], '#');  // nothing copied
    // A name buffer too small for its name: refused before anything is written.
    array[2].name_length = 5;
    EXPECT_EQ(get_enum_array(map_, "Mode", &now, &pointer, &count), GC_ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(names[0][0], '#');
    // Index 5 is the first byte behind the declared length, while the real buffer is longer. A
    // copy that ignored the declared length would be seen here instead of damaging memory.
    EXPECT_EQ(names[2][5], '#');
    // The earlier refusal left count at 3 and the buffers unchanged, so restoring this one length
    // is enough for the same call to succeed.
    array[2].name_length = info.min.e.longest_name;
    ASSERT_EQ(get_enum_array(map_, "Mode", &now, &pointer, &count), 0);
    EXPECT_STREQ(now.name, "Mode_Continuous");
    // The length field works in both directions: it went in as the capacity of 21 and comes back
    // as the bytes used, 15 characters plus the terminator.
    EXPECT_EQ(now.name_length, std::strlen("Mode_Continuous") + 1);
    EXPECT_EQ(int64_t{now.value}, 3);  // a copy: the packed member is not 8-byte aligned
    EXPECT_STREQ(array[2].name, "Mode_TriggeredByLine");
    EXPECT_EQ(int64_t{array[2].value}, 7);
    EXPECT_EQ(get_enum_array(map_, "Mode", nullptr, &pointer, &count), GC_ERR_INVALID_PARAMETER);
}

TEST_F(FeatureAccess, NodeInformationByType) {
    jx_node_info info{};
    // 20 is a multiple of the increment 4, so it is stored as written and the information below
    // can be compared with it directly.
    ASSERT_EQ(set_integer_feature(map_, "Step4", 20), 0);
    ASSERT_EQ(get_node_info(map_, "Step4", &info), 0);
    EXPECT_EQ(info.type, GenApi::intfIInteger);
    EXPECT_EQ(std::vector<int64_t>({info.value.i, info.min.i, info.max.i, info.inc.i}),
              std::vector<int64_t>({20, -100, 100, 4}));
    // Step4 declares no visibility in the XML, and GenApi treats such a node as Beginner.
    EXPECT_EQ(info.visibility, GenApi::Beginner);

    ASSERT_EQ(get_node_info(map_, "Gain", &info), 0);
    EXPECT_EQ(info.type, GenApi::intfIFloat);
    EXPECT_EQ(info.inc.f, 0.01);

    // A boolean is no enumeration: type, access and visibility are filled all the same.
    info = jx_node_info{};
    EXPECT_EQ(get_node_info(map_, "Flag", &info), FEATURE_ERR_NOT_ENUM);
    EXPECT_EQ(info.type, GenApi::intfIBoolean);
    EXPECT_EQ(info.access, GenApi::RW);

    ASSERT_EQ(get_node_info(map_, "Start", &info), 0);
    EXPECT_EQ(info.type, GenApi::intfICommand);
    ASSERT_EQ(get_node_info(map_, "SecretInt", &info), 0);
    EXPECT_EQ(info.visibility, GenApi::Invisible);
    EXPECT_EQ(get_node_info(map_, "Nope", &info), GC_ERR_ERROR);
}

TEST_F(FeatureAccess, CategoryWalks) {
    FeatureList list;
    // Root lists three categories, so the two names below show both that the walk does not enter
    // them and that the invisible one is dropped.
    ASSERT_EQ(get_root_features(map_, list), 0);
    std::vector<std::string> names;
    for (const FeatureListEntry& e : list) names.push_back(e.name);
    // One level deep; the invisible category is not listed.
    EXPECT_EQ(names, (std::vector<std::string>{"Values", "Texts"}));
    EXPECT_EQ(list[0].type, static_cast<uint32_t>(GenApi::intfICategory));

    // Clearing removes the two names of the root walk; without it they would stand in front of the
    // expected ones.
    ASSERT_EQ(walk_category(map_, "Values", list, true), 0);
    names.clear();
    for (const FeatureListEntry& e : list) names.push_back(e.name);
    // Visible leaves, the nested category and, depth first, its features; the invisible register is left out.
    EXPECT_EQ(names, (std::vector<std::string>{"Step4", "Plain", "Flag", "Gain", "Mode", "Start", "Nested", "Exposure",
                                               "ReadOnly"}));
    // The list ends with the last feature of the nested category, which also shows that its entry
    // carries the access mode of the node itself and not that of the category.
    EXPECT_EQ(list.back().access, static_cast<uint32_t>(GenApi::RO));

    // An invisible category's features are listed; without clear the list grows.
    ASSERT_EQ(walk_category(map_, "Hidden", list, false), 0);
    // The nine entries of the walk before stay and the two features of Hidden are added behind
    // them. Naming an invisible category directly is therefore enough to list it; the filter
    // applies to what a category contains.
    EXPECT_EQ(list.size(), 11u);
    EXPECT_EQ(list.back().name, "Huge");

    // A node that exists but is no category and a name that does not exist give the same status,
    // so a caller cannot tell the two apart from it.
    EXPECT_EQ(walk_category(map_, "Plain", list, true), FEATURE_ERR_GENAPI_NOT_FOUND);
    EXPECT_EQ(walk_category(map_, "Nope", list, true), FEATURE_ERR_GENAPI_NOT_FOUND);
}

// A contains B and B contains A, so a walk that did not remember where it had been would not end.
// No port is connected, since X and Y hold constants.
TEST(FeatureAccessCycle, ACategoryThatContainsItselfIsWalkedOnce) {
    const std::string xml = R"(<?xml version="1.0"?>
<RegisterDescription ModelName="Loop" VendorName="Test" StandardNameSpace="None" SchemaMajorVersion="1"
  SchemaMinorVersion="1" SchemaSubMinorVersion="0" MajorVersion="1" MinorVersion="0" SubMinorVersion="0"
  ProductGuid="00000000-0000-0000-0000-000000000003" VersionGuid="00000000-0000-0000-0000-000000000004"
  xmlns="http://www.genicam.org/GenApi/Version_1_1">
  <Category Name="Root"><pFeature>A</pFeature></Category>
  <Category Name="A"><pFeature>X</pFeature><pFeature>B</pFeature></Category>
  <Category Name="B"><pFeature>Y</pFeature><pFeature>A</pFeature></Category>
  <Integer Name="X"><Value>1</Value></Integer>
  <Integer Name="Y"><Value>2</Value></Integer>
</RegisterDescription>)";
    NodeMapHolder map;
    try {
        // Loading may throw when the node map rejects the loop. There is then nothing left to
        // walk, and the test is skipped instead of failed.
        map._LoadXMLFromString(xml.c_str());
    } catch (const std::exception& e) {
        GTEST_SKIP() << "the node map refuses category cycles itself: " << e.what();
    }
    FeatureList list;
    ASSERT_EQ(walk_category(map, "A", list, true), 0);
    std::vector<std::string> names;
    for (const FeatureListEntry& e : list) names.push_back(e.name);
    // The walk starts in A, lists X and then B, goes down into B and lists Y and A. This A is
    // listed as a feature of B but not entered again, or X would follow a second time.
    EXPECT_EQ(names, (std::vector<std::string>{"X", "B", "Y", "A"}));
}

// Under a locale with a decimal comma, texts keep the decimal point both ways.
TEST_F(FeatureAccess, NumbersInTextsIgnoreADecimalCommaLocale) {
    // The C library looks in this directory for locales, so the variable has to be set before
    // setlocale asks for one.
    setenv("LOCPATH", CXP_TEST_LOCALE_DIR, 1);
    const char* set = std::setlocale(LC_ALL, "de_DE.UTF-8");
    ASSERT_NE(set, nullptr) << "the test locale was not built into " CXP_TEST_LOCALE_DIR;
    // Without a decimal comma actually in force the checks below would pass for any conversion, so
    // this precondition is fatal.
    ASSERT_STREQ(std::localeconv()->decimal_point, ",");
    // The results are only collected while the comma locale is active and are compared after the
    // switch back, because the locale applies to the whole process. 2.5 is exact in single
    // precision, so any difference comes from the decimal sign and not from rounding.
    const int32_t written = set_string_feature(map_, "Gain", "2.5");
    const double value = real("Gain");
    const std::string shown = text("Gain");
    std::setlocale(LC_ALL, "C");
    EXPECT_EQ(written, 0);
    EXPECT_EQ(value, 2.5);
    EXPECT_EQ(shown, "2.5");
}
