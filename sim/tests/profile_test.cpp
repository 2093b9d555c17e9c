/*
 * Checks how board profiles are read from JSON: the accepted forms of each value, the defaults for
 * absent fields, and the messages for refused input. Most tests hand text straight to the parser
 * under the made-up origin "p.json", while the first and last go through the board loader to cover
 * real files. Failures are expected as std::runtime_error whose text starts with the origin, so
 * the tests compare message fragments rather than error codes.
 */
#include "cxp_sim/board.h"
#include "cxp_sim/profile.h"

#include <cxp_testing/temp_folder.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

using cxp_sim::parse_profile;

namespace {

// Turns the outcome of a parse into text so that one table can check many inputs. Only
// std::runtime_error is caught; an exception of another type escapes and fails the calling test.
std::string error_of(std::string_view text)
{
    try {
        parse_profile(text, "p.json");
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    // This text lacks the "p.json: " prefix, so an input that is wrongly accepted fails the prefix
    // check in BadInputNamesTheField and shows up clearly in its output.
    return "(accepted)";
}

// The required fields without the surrounding braces, so that a test can append more fields before
// closing the object. Appending a field already listed here makes a duplicate, which the parser
// refuses.
const std::string base = R"("device_id": "0x80", "vendor_id": 7, "links": 4, "topology": 4, "port_version": 1)";

} // namespace

TEST(Profile, DefaultProfilesLoad)
{
    // Counted because an empty folder would run no checks in the loop and the test would pass
    // without loading anything.
    int count = 0;
    // The path is joined by literal concatenation, so CXP_SIM_PROFILES must expand to a string
    // literal. Every entry in the folder is loaded, so anything placed there has to be a valid
    // profile.
    for (const auto& entry : std::filesystem::directory_iterator(CXP_SIM_PROFILES "/default")) {
        // Adds the file name to failures inside the loop, which otherwise would not tell which
        // profile was at fault.
        SCOPED_TRACE(entry.path().string());
        auto b = cxp_sim::board::load_profile(entry.path());
        EXPECT_GE(b->identity().device_id, 0x80);
        EXPECT_LE(b->identity().device_id, 0x85);
        EXPECT_NE(b->identity().hardware_id.find("DEV_"), std::string::npos);
        ++count;
    }
    EXPECT_GE(count, 1);
}

TEST(Profile, FieldsAndDefaults)
{
    // Mixes the accepted number forms: plain numbers, decimal text and hexadecimal text in either
    // case. Several values sit on a limit: 133 is 0x85, the highest device, and 0xFFFF is the
    // largest vendor and port version.
    auto p = parse_profile(R"({"device_id": 133, "vendor_id": "0xFFFF", "links": "8", "topology": 0,
        "port_version": "0xffff", "firmware": {"stage2_id": "0x12345678"}, "frame_rate": 0.5,
        "bar0_length": "0x20000", "hardware_id": "no device part here", "name": "x"})");
    EXPECT_EQ(p.device_id, 0x85);
    EXPECT_EQ(p.vendor_id, 0xFFFF);
    EXPECT_EQ(p.links, 8u);
    EXPECT_EQ(p.topology, 0u);
    EXPECT_EQ(p.port_version, 0xFFFF);
    // The firmware object is given with stage2_id alone, so this shows that its other members are
    // optional one by one.
    EXPECT_EQ(p.config_state, 0u);
    EXPECT_EQ(p.stage2_id, 0x12345678u);
    // Exact comparison works here because 0.5 has an exact binary representation.
    EXPECT_EQ(p.frame_rate, 0.5);
    EXPECT_EQ(p.bar0_length, 0x20000u);
    // A given hardware_id is kept as written, even without the DEV_ part that the default profiles
    // must have.
    EXPECT_EQ(p.hardware_id, "no device part here");

    auto d = parse_profile("{" + base + "}");
    // With no hardware_id the text is built from the numbers, padded to four hexadecimal digits:
    // vendor 7 gives VEN_0007 and device 0x80 gives DEV_0080.
    EXPECT_EQ(d.hardware_id, "PCI\\VEN_0007&DEV_0080&SUBSYS_00000000&REV_01");
    EXPECT_EQ(d.bar0_length, 0x10000u);
    EXPECT_EQ(d.frame_rate, 30.0);
    EXPECT_EQ(d.bus, 0);
}

// The devices object is kept whole for the devices library; identity words have their defaults.
TEST(Profile, DevicesObjectIsKeptAsTextAndBoardInfoWords)
{
    auto p = parse_profile("{" + base + R"(, "devices": {"serial": "CVQ1", "flash": {"file": "f.bin", "fitted": true},
        "temperature_code": 46000}, "board_info": {"hardware": "0x12", "revision": 3, "index": 15, "sub_index": 1},
        "pcie_link_status": 9})");
    // The object comes back in compact form: the blanks between tokens are gone, while member
    // order and nesting are unchanged. A change in how it is written out would break this
    // comparison.
    EXPECT_EQ(p.devices_json, R"({"serial":"CVQ1","flash":{"file":"f.bin","fitted":true},"temperature_code":46000})");
    EXPECT_EQ(p.info_hardware, 0x12);
    EXPECT_EQ(p.info_revision, 3);
    // 15 is the highest index accepted; the bad-input table has 16 refused.
    EXPECT_EQ(p.board_index, 15);
    EXPECT_EQ(p.board_sub_index, 1);
    EXPECT_EQ(p.pcie_link_status, 9u);
    // The profile came from text, not from a file, so there is no folder to record.
    EXPECT_TRUE(p.source_dir.empty());

    auto d = parse_profile("{" + base + "}");
    EXPECT_TRUE(d.devices_json.empty());
    EXPECT_EQ(d.pcie_link_status, 0xA2u);
    EXPECT_EQ(d.board_index, 0);
    // An empty object stays distinguishable from an absent one: "{}" here, against the empty
    // string just above.
    EXPECT_EQ(parse_profile("{" + base + R"(, "devices": {}})").devices_json, "{}");
}

// Every bad input is refused with a message naming the origin and, where there is one, the field.
TEST(Profile, BadInputNamesTheField)
{
    // Each row pairs an input with a fragment its message must contain; rows that list just the
    // quoted field leave the wording open. Many values lie just past a limit, such as 127 and 0x86
    // around the device range 0x80 to 0x85. For bar0_length, 4096 is a power of two but too small,
    // while 69632 (0x11000) is large enough but no power of two. In the raw string, "tab\there"
    // reaches the parser as a JSON escape and becomes a real tab, which is refused.
    const struct {
        std::string text;
        std::string expected;
    } cases[] = {
        {"", "not valid JSON"},
        {"[1]", "must be a JSON object"},
        {"{" + base + "} x", "text after the JSON object"},
        {R"({"vendor_id": 7, "links": 4, "topology": 4, "port_version": 1})", "\"device_id\": is missing"},
        {R"({"device_id": "0x86", "vendor_id": 7, "links": 4, "topology": 4, "port_version": 1})",
         "\"device_id\": 0x86 is outside 0x80 ... 0x85"},
        {R"({"device_id": 127, "vendor_id": 7, "links": 4, "topology": 4, "port_version": 1})", "\"device_id\""},
        {"{" + base + R"(, "device_id": 128})", "\"device_id\": appears more than once"},
        {"{" + base + R"(, "link": 4})", "\"link\": unknown field"},
        {R"({"device_id": "0x80", "vendor_id": 65536, "links": 4, "topology": 4, "port_version": 1})", "\"vendor_id\""},
        {R"({"device_id": "0x80", "vendor_id": 1.5, "links": 4, "topology": 4, "port_version": 1})",
         "\"vendor_id\": must be a whole number"},
        {R"({"device_id": "0x80", "vendor_id": "0xZZ", "links": 4, "topology": 4, "port_version": 1})",
         "\"vendor_id\": \"0xZZ\" is not a number"},
        {R"({"device_id": "0x80", "vendor_id": 1, "links": 0, "topology": 4, "port_version": 1})", "\"links\""},
        {R"({"device_id": "0x80", "vendor_id": 1, "links": 9, "topology": 4, "port_version": 1})", "\"links\""},
        {R"({"device_id": "0x80", "vendor_id": 1, "links": 4, "topology": 256, "port_version": 1})", "\"topology\""},
        {R"({"device_id": "0x80", "vendor_id": 1, "links": 4, "topology": 4, "port_version": 65536})",
         "\"port_version\""},
        {R"({"device_id": "0x80", "vendor_id": 1, "links": 4, "topology": 4, "port_version": true})",
         "\"port_version\": must be a number"},
        {"{" + base + R"(, "firmware": {"config_state": -1}})", "\"firmware.config_state\""},
        {"{" + base + R"(, "firmware": {"fpga_version": "0x100000000"}})", "\"firmware.fpga_version\""},
        {"{" + base + R"(, "firmware": {"stage_2": 1}})", "\"firmware.stage_2\": unknown field"},
        {"{" + base + R"(, "firmware": 3})", "\"firmware\": must be an object"},
        {"{" + base + R"(, "location": {"bus": 1, "device": 32, "function": 0}})", "\"location.device\""},
        {"{" + base + R"(, "location": {"bus": 1, "device": 0}})", "\"location.function\": is missing"},
        {"{" + base + R"(, "frame_rate": 0})", "\"frame_rate\""},
        {"{" + base + R"(, "frame_rate": 100001})", "\"frame_rate\""},
        {"{" + base + R"(, "frame_rate": "30"})", "\"frame_rate\""},
        {"{" + base + R"(, "bar0_length": 4096})", "\"bar0_length\""},
        {"{" + base + R"(, "bar0_length": 69632})", "\"bar0_length\": must be a power of two"},
        {"{" + base + R"(, "hardware_id": 5})", "\"hardware_id\": must be a text"},
        {"{" + base + R"(, "hardware_id": "tab\there"})", "\"hardware_id\": holds a character"},
        {"{" + base + R"(, "hardware_id": ")" + std::string(1024, 'A') + "\"}", "\"hardware_id\": longer than"},
        {"{" + base + R"(, "vendor_id": "99999999999999999999999"})", "\"vendor_id\""},
        {"{" + base + R"(, "devices": "flash.bin"})", "\"devices\": must be an object"},
        {"{" + base + R"(, "devices": [1]})", "\"devices\": must be an object"},
        {"{" + base + R"(, "board_info": {"index": 16}})", "\"board_info.index\""},
        {"{" + base + R"(, "board_info": {"hardware": 256}})", "\"board_info.hardware\""},
        {"{" + base + R"(, "board_info": {"serial": 1}})", "\"board_info.serial\": unknown field"},
        {"{" + base + R"(, "pcie_link_status": "0x100000000"})", "\"pcie_link_status\""},
    };
    for (const auto& c : cases) {
        const std::string msg = error_of(c.text);
        // Searching backwards from position 0 can match only at the start, so this tests for a
        // prefix; the origin appearing later in the message would not count.
        EXPECT_EQ(msg.rfind("p.json: ", 0), 0u) << msg;
        // Prints the input as well, since the rows have no names and the message alone may not
        // identify the one that failed.
        EXPECT_NE(msg.find(c.expected), std::string::npos) << "input: " << c.text << "\nmessage: " << msg;
    }
}

// Here the origin is the path of the file, in place of the name passed to the parser in the other
// tests.
TEST(Profile, FileErrorsNameTheFile)
{
    const cxp::test::temp_folder folder("cxp_sim_profile");
    const std::filesystem::path& dir = folder.path();
    const auto missing = dir / "missing.json";
    try {
        cxp_sim::board::load_profile(missing);
        // Records the failure without leaving the test, so the malformed file below is still
        // checked.
        ADD_FAILURE() << "a missing file was accepted";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find(missing.string()), std::string::npos) << e.what();
    }
    const auto bad = dir / "bad.json";
    // The stream is a temporary, destroyed at the end of this statement, so the text is flushed
    // and the file closed before it is loaded.
    std::ofstream(bad) << R"({"device_id": 1})";
    try {
        cxp_sim::board::load_profile(bad);
        ADD_FAILURE() << "a bad file was accepted";
    } catch (const std::runtime_error& e) {
        // Device 1 is below 0x80 and the other required fields are absent too; the message must
        // name device_id, directly after the path.
        EXPECT_NE(std::string(e.what()).find(bad.string() + ": field \"device_id\""), std::string::npos) << e.what();
    }
}
