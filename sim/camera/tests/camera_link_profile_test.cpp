// The "cameras" array of board profiles, and the default boards' cameras.
#include "camera_link_host.h"

#include "cxp_sim/board_core.h"

#include <cxp_testing/temp_folder.h>
#include <gtest/gtest.h>

#include <fstream>
#include <unistd.h>

using namespace camlink_test;
using cxp_sim::parse_camera_profiles;

namespace {

// Three cameras leave out different fields, so each check shows what the parser derives from the
// fields that are given. Numbers may be JSON numbers or strings with a 0x prefix, and the two
// forms can be mixed in one array.
TEST(camera_profile, DefaultsFollowTheLinksAndTheTopSpeed)
{
    // The second argument is the board's link count, so links 0 to 3 exist here. The third is the
    // folder for xml_file, left empty because no camera names a file.
    auto cams = parse_camera_profiles(R"([{"links": [2, 3]}, {"links": ["0x1"], "max_speed": "0x58"},
        {"links": [0], "speeds": [40, "0x30"]}])",
                                      4, {});
    ASSERT_EQ(cams.size(), 3u);
    // Without ack_links a camera acknowledges on its own links, in the same order.
    EXPECT_EQ(cams[0].ack_links, (std::vector<uint32_t>{2, 3}));
    EXPECT_EQ(cams[0].speeds, (std::vector<uint32_t>{0x28, 0x30, 0x38, 0x40, 0x48}));
    // The default connection holds the number of links in the upper 16 bits and the top speed in
    // the lower 16: two links at 0x48 give 0x20048, and the second camera's one link at 0x58 gives
    // 0x10058.
    EXPECT_EQ(cams[0].connection_default, 0x20048u);
    // 0x38 is chosen for discovery whenever the camera's speeds include it, even though it is
    // neither the slowest nor the fastest.
    EXPECT_EQ(cams[0].discovery_speed, 0x38u);
    // A max_speed without speeds decides where the derived list ends, here beyond the 0x48 that
    // the first camera stops at.
    EXPECT_EQ(cams[1].speeds.back(), 0x58u);
    EXPECT_EQ(cams[1].connection_default, 0x10058u);
    EXPECT_EQ(cams[2].max_speed, 0x30u) << "the highest of the speeds given";
    EXPECT_EQ(cams[2].discovery_speed, 0x28u) << "CXP-3 not among them: the slowest";
    EXPECT_EQ(cams[2].connection_default, 0x10030u);
    // A default no host can use is allowed: it tests the host.
    const auto odd = parse_camera_profiles(R"([{"links": [0], "connection_default": "0x90047"}])", 1, {});
    // The value asks for nine connections at 0x47 from a camera with one link. It is kept as
    // written; what the parser does refuse is a value that does not fit 32 bits.
    EXPECT_EQ(odd[0].connection_default, 0x90047u);
}

// The fields are given values that differ from what would be derived, so a field the parser drops
// does not pass by matching its default. For example, ack_links reverses links, and
// discovery_speed is 0x28 although 0x38 is among the speeds.
TEST(camera_profile, EveryFieldIsRead)
{
    auto cams = parse_camera_profiles(R"([{"links": [1, 0], "ack_links": [0, 1], "vendor": "V", "model": "M",
        "manufacturer_info": "I", "version": "2.1", "serial": "S1", "user_id": "U", "revision": "0x20001",
        "versions_supported": 14, "discovery_speed": "0x28", "speeds": [40, 56, 72], "max_speed": 72,
        "connection_default": "0x20048", "control_packet_size_max": 0, "hs_up": true, "sensor_width": 640,
        "sensor_height": 480, "pixel_formats": ["Mono8", "BayerGR12"], "frame_rate": 7.5,
        "faults": {"lose_acks": 1, "late_ack_ms": 2, "partial_acks": 3, "corrupt_acks": 4, "foreign_tag_acks": 5,
                   "short_read_acks": 6, "error_acks": 7, "error_code": "0x44", "wait_acks": 8, "wait_ms": 9,
                   "wait_gap_ms": 10, "endless_wait": true, "dead_connections": 2,
                   "foreign_master_host_id": "0xD07", "phy_never_ready": true}}])",
                                      2, {});
    ASSERT_EQ(cams.size(), 1u);
    const cxp_sim::camera_profile& p = cams[0];
    // The order of links is kept, not sorted, because it carries meaning: the first entry is the
    // master connection.
    EXPECT_EQ(p.links, (std::vector<uint32_t>{1, 0}));
    EXPECT_EQ(p.ack_links, (std::vector<uint32_t>{0, 1}));
    // Joining the six strings checks them together: each has its own text, so a lost or swapped
    // one changes the result.
    EXPECT_EQ(p.vendor + p.model + p.manufacturer_info + p.version + p.serial + p.user_id, "VMI2.1S1U");
    EXPECT_EQ(p.revision, 0x20001u);
    EXPECT_EQ(p.versions_supported, 14u);
    EXPECT_EQ(p.discovery_speed, 0x28u);
    EXPECT_EQ(p.speeds, (std::vector<uint32_t>{0x28, 0x38, 0x48}));
    EXPECT_EQ(p.connection_default, 0x20048u);
    // Zero is a value of its own here and is accepted, while the table of refusals below has 16385
    // as too large.
    EXPECT_EQ(p.control_packet_size_max, 0u);
    EXPECT_TRUE(p.hs_up);
    EXPECT_EQ(p.sensor_width, 640u);
    EXPECT_EQ(p.sensor_height, 480u);
    EXPECT_EQ(p.pixel_formats, (std::vector<std::string>{"Mono8", "BayerGR12"}));
    EXPECT_EQ(p.frame_rate, 7.5);
    const cxp_sim::camera_faults& f = p.faults;
    // These ten faults were given the numbers 1 to 10, which add up to 55, so one sum covers them
    // all.
    EXPECT_EQ(f.lose_acks + f.late_ack_ms + f.partial_acks + f.corrupt_acks + f.foreign_tag_acks +
                  f.short_read_acks + f.error_acks + f.wait_acks + f.wait_ms + f.wait_gap_ms,
              55u);
    EXPECT_EQ(f.error_code, 0x44);
    EXPECT_TRUE(f.endless_wait);
    EXPECT_EQ(f.dead_connections, 2u);
    EXPECT_EQ(f.foreign_master_host_id, 0xD07u);
    EXPECT_TRUE(f.phy_never_ready);
}

TEST(camera_profile, XmlFileIsTakenFromTheProfileFolder)
{
    const cxp::test::temp_folder folder("camlink_profile");
    const std::filesystem::path& dir = folder.path();
    std::ofstream(dir / "cam.xml") << "<RegisterDescription/>";
    auto cams = parse_camera_profiles(R"([{"links": [0], "xml_file": "cam.xml"}])", 1, dir);
    EXPECT_EQ(cams[0].xml_file, dir / "cam.xml");
    // The same file name fails once the folder is another one, which shows that the name is
    // resolved against the folder argument.
    EXPECT_THROW(parse_camera_profiles(R"([{"links": [0], "xml_file": "cam.xml"}])", 1, dir / "elsewhere"),
                 std::runtime_error);
    // A link may stay inside the folder but not lead out of it.
    std::filesystem::create_directories(dir / "profiles");
    // A relative link target is resolved from the folder holding the link, so this one reaches the
    // existing cam.xml one level up. The refusal below is therefore about leaving the folder, not
    // about a missing file.
    std::filesystem::create_symlink("../cam.xml", dir / "profiles" / "escape.xml");
    // A symbolic link can be made before its target exists; inside.xml only has to be there by the
    // time the profile is parsed.
    std::filesystem::create_symlink(dir / "profiles" / "inside.xml", dir / "profiles" / "alias.xml");
    std::ofstream(dir / "profiles" / "inside.xml") << "<RegisterDescription/>";
    // The profile keeps the path of the link itself, not the file it leads to.
    EXPECT_EQ(parse_camera_profiles(R"([{"links": [0], "xml_file": "alias.xml"}])", 1, dir / "profiles")[0].xml_file,
              dir / "profiles" / "alias.xml");
    try {
        parse_camera_profiles(R"([{"links": [0], "xml_file": "escape.xml"}])", 1, dir / "profiles");
        ADD_FAILURE() << "a link out of the profile's folder was taken";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("a link that leaves the profile's folder"), std::string::npos) << e.what();
    }
}

TEST(camera_profile, BadCamerasAreRefusedNamingTheField)
{
    struct row {
        const char* json;
        const char* message;
    };
    // Each message is a part of the expected text, starting with the path of the offending field,
    // whose indexes count from 0. Speeds and ranges are reported in hexadecimal, so 41 appears as
    // 0x29. The last row lists nine cameras, and its fifth uses link 4, which a board of four
    // links lacks; the expected message requires the number of cameras to be checked before their
    // links.
    const row rows[] = {
        {R"({"links": [0]})", "cameras: must be an array"},
        {R"([{"links": [0]}] x)", "cameras: text after"},
        {R"([{"links": [0])", "not valid JSON"},
        {R"([7])", "cameras[0]: must be an object"},
        {R"([{}])", "cameras[0].links: is missing"},
        {R"([{"links": []}])", "cameras[0].links: must hold 1 to 8 links"},
        {R"([{"links": 0}])", "cameras[0].links: must be an array"},
        {R"([{"links": [4]}])", "cameras[0].links[0]: link 4 is not on the board (4 links)"},
        {R"([{"links": [1, 1]}])", "cameras[0].links[1]: link 1 is given twice"},
        {R"([{"links": [-1]}])", "cameras[0].links[0]: must be a whole number"},
        {R"([{"links": ["two"]}])", "cameras[0].links[0]: \"two\" is not a number"},
        {R"([{"links": [0]}, {"links": [1, 0]}])", "cameras[1].links[1]: link 0 already belongs to camera 0"},
        {R"([{"links": [0], "colour": 1}])", "cameras[0].colour: unknown field"},
        {R"([{"links": [0], "links": [1]}])", "cameras[0].links: appears more than once"},
        {R"([{"links": [0, 1], "ack_links": [0]}])", "cameras[0].ack_links: must have as many entries"},
        {R"([{"links": [0, 1], "ack_links": [0, 2]}])", "cameras[0].ack_links[1]: link 2 is not one of the camera's"},
        {R"([{"links": [0], "max_speed": "0x44"}])", "cameras[0].max_speed: 0x44 is not a CoaXPress speed code"},
        {R"([{"links": [0], "speeds": [40, 41]}])", "cameras[0].speeds[1]: 0x29 is not a CoaXPress speed code"},
        {R"([{"links": [0], "speeds": []}])", "cameras[0].speeds: must be a non-empty array"},
        {R"([{"links": [0], "speeds": [40], "max_speed": 48}])", "cameras[0].max_speed: 0x30 must be the highest"},
        {R"([{"links": [0], "discovery_speed": "0x50"}])", "cameras[0].discovery_speed: 0x50 is not among"},
        {R"([{"links": [0], "connection_default": "0x100000000"}])", "cameras[0].connection_default: 0x100000000"},
        {R"([{"links": [0], "revision": "0x30000"}])", "cameras[0].revision: 0x30000 is outside"},
        {R"([{"links": [0], "versions_supported": 16}])", "cameras[0].versions_supported"},
        {R"([{"links": [0], "control_packet_size_max": 16385}])", "cameras[0].control_packet_size_max"},
        {R"([{"links": [0], "hs_up": 1}])", "cameras[0].hs_up: must be true or false"},
        {R"([{"links": [0], "vendor": "0123456789012345678901234567890123"}])", "cameras[0].vendor: longer than 31"},
        {R"([{"links": [0], "serial": "a\tb"}])", "cameras[0].serial: holds a character"},
        {R"([{"links": [0], "sensor_width": 0}])", "cameras[0].sensor_width"},
        {R"([{"links": [0], "pixel_formats": []}])", "cameras[0].pixel_formats: must be an array"},
        {R"([{"links": [0], "pixel_formats": ["Mono 8"]}])", "cameras[0].pixel_formats[0]: \"Mono 8\" is not"},
        {R"([{"links": [0], "pixel_formats": ["Mono8", "Mono8"]}])", "cameras[0].pixel_formats[1]: \"Mono8\" is given"},
        {R"([{"links": [0], "frame_rate": 0}])", "cameras[0].frame_rate: must be a number above 0"},
        {R"([{"links": [0], "xml_file": "cam.txt"}])", "cameras[0].xml_file: cam.txt: must be a .xml or .zip"},
        {R"([{"links": [0], "xml_file": "no/such/cam.zip"}])", "cameras[0].xml_file: no/such/cam.zip: no such file"},
        {R"([{"links": [0], "xml_file": "/etc/cam.xml"}])", "cameras[0].xml_file: \"/etc/cam.xml\" leaves the profile's"},
        {R"([{"links": [0], "xml_file": "x/../../cam.zip"}])", "cameras[0].xml_file: \"x/../../cam.zip\" leaves the"},
        {R"([{"links": [0], "faults": 1}])", "cameras[0].faults: must be an object"},
        {R"([{"links": [0], "faults": {"lose": 1}}])", "cameras[0].faults.lose: unknown field"},
        {R"([{"links": [0], "faults": {"error_code": 256}}])", "cameras[0].faults.error_code: 0x100 is outside"},
        {R"([{"links": [0], "faults": {"wait_gap_ms": 0}}])", "cameras[0].faults.wait_gap_ms: 0x0 is outside"},
        {R"([{"links": [0], "faults": {"late_ack_ms": 600001}}])", "cameras[0].faults.late_ack_ms"},
        {R"([{"links": [0], "faults": {"dead_connections": "0x100"}}])", "cameras[0].faults.dead_connections"},
        {R"([{"links": [0], "faults": {"endless_wait": "yes"}}])", "cameras[0].faults.endless_wait: must be true"},
        {R"([{"links": [0], "faults": {"foreign_master_host_id": "0x100000000"}}])",
         "cameras[0].faults.foreign_master_host_id"},
        {R"([{"links": [0]}, {"links": [1]}, {"links": [2]}, {"links": [3]}, {"links": [4]}, {"links": [5]},
             {"links": [6]}, {"links": [7]}, {"links": [0]}])",
         "cameras: more than 8 cameras"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.json);
        try {
            parse_camera_profiles(r.json, 4, {});
            ADD_FAILURE() << "accepted";
        } catch (const std::runtime_error& e) {
            // A search is used instead of a comparison because the rows leave out the end of most
            // messages.
            EXPECT_NE(std::string(e.what()).find(r.message), std::string::npos) << e.what();
        }
    }
}

// A board profile passes its cameras through the same checks, and the error gains the profile's
// name in front.
TEST(camera_profile, BoardProfilesRefuseBadCameras)
{
    try {
        board_with(R"([{"links": [0, 4]}])");
        ADD_FAILURE() << "accepted";
    } catch (const std::runtime_error& e) {
        // The whole text is compared here, so a change to the prefix or to the wording of this
        // message breaks the test.
        EXPECT_EQ(std::string(e.what()),
                  "test profile: cameras[0].links[1]: link 4 is not on the board (4 links)");
    }
    // A profile without cameras gets none, and its links answer nothing.
    auto b = cxp_sim::board_from_profile_text(
        R"({"device_id": 128, "vendor_id": 1, "links": 4, "topology": 4, "port_version": 1})", "plain");
    EXPECT_TRUE(cxp_sim::cameras_of(*cxp_sim::core_of(*b)).empty());
    // The second argument is a mask of links, so 1 means link 0 alone.
    reset_links(*b, 1, 0x38);
    send(*b, 0, read_cmd(0x4004, 4));
    EXPECT_EQ(b->read32(bank_reg(0, 0x34)), 0u);
}

TEST(camera_profile, DefaultBoardsHaveCamerasThatAnswerDiscovery)
{
    // The profiles come from the source tree, so a default board added there is tested without a
    // change here.
    const std::string dir = std::string(CXP_SOURCE_DIR) + "/sim/profiles/default";
    const cxp::test::temp_folder state_folder("camlink_state");
    const std::filesystem::path& state = state_folder.path();
    int boards = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        if (entry.path().extension() != ".json")
            continue;
        SCOPED_TRACE(entry.path().string());
        ++boards;
        auto b = cxp_sim::load_board(entry.path(), {state});
        auto cams = cxp_sim::cameras_of(*cxp_sim::core_of(*b));
        ASSERT_FALSE(cams.empty());
        for (const auto& cam : cams) {
            const auto& p = cam->profile();
            // The first link listed is the master, and discovery goes through it: for links 2 and
            // 3 the mask below would be 1 << 2, or 4.
            const unsigned master = p.links[0];
            // The link has to run at the camera's own discovery speed, since a receiver at another
            // speed takes nothing and the read below would get no acknowledge.
            reset_links(*b, 1u << master, p.discovery_speed);
            EXPECT_NE(b->read32(bank_reg(master, 0x20)), 0u);
            send(*b, master, read_cmd(0x4004, 4));
            auto acks = parse_coax(drain_coax(*b, master));
            // This must stop the test on a wrong count, because the next line reads the first
            // acknowledge.
            ASSERT_EQ(acks.size(), 1u);
            EXPECT_EQ(acks[0].value(), 0u) << "the master connection";
        }
    }
    // The count keeps the test from passing without having checked a board, as it would if the
    // folder held no .json files.
    EXPECT_GE(boards, 2);
}

} // namespace
