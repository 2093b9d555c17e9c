// Complete boards from profiles: the "devices" object, the flash content a profile asks for, and the state
// folder of relative flash files.
#include <cxp_testing/temp_folder.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <set>

#include "cxp_sim/board_factory.h"
#include "cxp_sim/firmware_gen.h"
#include "spi_host.h"

using namespace cxp_sim;

namespace {

// The profile fields without the outer braces, so that each test can append its own "devices"
// object before closing the text.
const std::string base = R"("device_id": "0x80", "vendor_id": "0x1DED", "links": 4, "topology": 4, "port_version": 1,
    "firmware": {"config_state": "0x1ACF9527", "fpga_version": "0x00010005", "stage2_id": 1})";

// Writes board.json into dir, replacing the one from an earlier call, so a test that loops must
// load each profile before it writes the next. An empty devices string leaves the object out
// altogether. The temporary stream closes at the end of the statement, so the file is complete
// when the path is returned.
std::filesystem::path write_profile(const std::filesystem::path& dir, const std::string& devices)
{
    const auto path = dir / "board.json";
    std::ofstream(path) << "{" << base << (devices.empty() ? "" : ", \"devices\": " + devices) << "}";
    return path;
}

// Reads the serial over the 1-Wire registers: bus reset, skip ROM, read memory, address 0, then
// one byte per read. It stops at the zero byte after the serial or after 16 characters, so a
// silent bus gives sixteen 0xFF characters and not an endless loop.
std::string serial_of(board& b)
{
    b.write32(0x2444, 0);
    for (uint32_t v : {0xCCu, 0xF0u, 0u, 0u})
        b.write32(0x2448, v);
    std::string s;
    for (int i = 0; i < 16; ++i) {
        const char c = static_cast<char>(b.read32(0x2448));
        if (c == '\0')
            break;
        s += c;
    }
    return s;
}

// The flash as software reads it through the SPI master: 4-byte addressing for the upper windows.
std::vector<uint8_t> flash_read(board& b, uint32_t address, uint32_t n)
{
    // The host works through references to b, so it must not outlive the board. Address bit 31 is
    // set on top of the flash offset, which is why 4-byte addressing has to be on during the read;
    // it is turned off again so the next reader starts from the same mode.
    test::spi_host host{[&](uint32_t off) { return b.read32(off); }, [&](uint32_t off, uint32_t v) { b.write32(off, v); }};
    host.init();
    host.set_4byte(true);
    auto data = host.read(0x80000000u | address, n);
    host.set_4byte(false);
    return data;
}

// Returns the message of a std::runtime_error, or "(accepted)" when f returns normally, so a
// missing error shows up as a readable mismatch. Other exception types pass through and fail the
// test.
std::string error_of(const std::function<void()>& f)
{
    try {
        f();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "(accepted)";
}

} // namespace

TEST(board_factory, ProfileFileGivesTheBoardWithItsDevices)
{
    const cxp::test::temp_folder dir("cxp_simdev");
    // Neither of these two folders exists yet. Loading the board has to create them, together with
    // the b0 folder for the flash file.
    const auto state = dir.path() / "run" / "boards";
    const auto profile = write_profile(dir.path(), R"({"flash": {"file": "b0/flash.bin", "content": "boot-info",
        "name": "2d2s", "identity": "good", "vendor": "Acme", "model": "Quad X"},
        "serial": "CVQ4C06A2600017", "temperature_code": 46000})");
    auto b = load_board(profile, {state});
    ASSERT_NE(devices_of(*b), nullptr);
    ASSERT_NE(core_of(*b), nullptr);

    EXPECT_TRUE(std::filesystem::is_regular_file(state / "b0" / "flash.bin")) << "made in the state folder";
    // Only the owner may enter the state folder, whatever the umask of the process.
    EXPECT_EQ((std::filesystem::status(state).permissions() & std::filesystem::perms::all),
              std::filesystem::perms::owner_all);
    EXPECT_EQ(serial_of(*b), "CVQ4C06A2600017");
    EXPECT_EQ(b->read32(0x1800), 46000u);
    EXPECT_EQ(b->read32(0x420), 0x1ACF9527u);
    EXPECT_EQ(b->read32(0x444), 0x00010005u);
    EXPECT_EQ(b->config_read32(0x340 + 12) & 0xFFFF, 1u) << "boot version from the profile's port version";

    // The profile asked for both a boot block and an identity record. They lie in separate windows
    // of the same flash, so each is read and checked on its own.
    const auto block = flash_read(*b, boot_info_address, boot_info_size);
    EXPECT_TRUE(parse_boot_info(block.data()).valid);
    EXPECT_EQ(parse_boot_info(block.data()).name, "2d2s");
    const auto record = flash_read(*b, info_window_address, identity_size);
    std::string vendor, model;
    EXPECT_TRUE(identity_record_valid(record.data(), &vendor, &model));
    EXPECT_EQ(vendor, "Acme");
    EXPECT_EQ(model, "Quad X");
}

TEST(board_factory, IdentityRecordGoodBadOrAbsent)
{
    const struct {
        const char* identity;
        bool magic;
        bool valid;
    } cases[] = {{"good", true, true}, {"bad_checksum", true, false}, {"absent", false, false}};
    // A bad checksum keeps the magic bytes but fails validation, while an absent record has
    // neither. Erased flash also has 0xFF in byte 3, so it is byte 0 that tells a record from an
    // empty window.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.identity);
        // Built from text with no flash file named, so each case starts with new flash content.
        auto b = board_from_profile_text("{" + base + R"(, "devices": {"flash": {"identity": ")" + c.identity + "\"}}}");
        const auto record = flash_read(*b, info_window_address, identity_size);
        EXPECT_EQ(record[0] == 0x65 && record[3] == 0xFF, c.magic);
        EXPECT_EQ(identity_record_valid(record.data()), c.valid);
        if (!c.magic) {
            EXPECT_EQ(record, std::vector<uint8_t>(identity_size, 0xFF)) << "erased flash";
        }
        const auto block = flash_read(*b, boot_info_address, 4);
        EXPECT_EQ(block, std::vector<uint8_t>(4, 0xFF)) << "no boot block unless asked for";
    }
}

TEST(board_factory, ExistingFlashFileKeepsItsContentUnlessRewritten)
{
    const cxp::test::temp_folder dir("cxp_simdev");
    flash_spec written;
    written.content = flash_content::boot_info;
    written.name = "4d4s";
    write_flash_file(dir.path() / "flash.bin", written);

    // The order matters. The first pass must find the 4d4s written above and keep it although the
    // profile says 2d2s; the second pass replaces it. With true first, the false pass would find
    // 2d2s.
    for (bool rewrite : {false, true}) {
        SCOPED_TRACE(rewrite);
        const auto profile = write_profile(dir.path(), std::string(R"({"flash": {"file": "flash.bin", "content": "boot-info",
            "name": "2d2s", "rewrite": )") + (rewrite ? "true" : "false") + "}}");
        auto b = load_board(profile, {dir.path()});
        const auto block = flash_read(*b, boot_info_address, boot_info_size);
        EXPECT_EQ(parse_boot_info(block.data()).name, rewrite ? "2d2s" : "4d4s");
    }
}

// A profile with no "devices" object still gets a fitted flash and a placeholder serial. This
// differs from attach_devices with settings that name no serial, where the 1-Wire bus stays
// silent.
TEST(board_factory, ProfileWithoutDevicesGetsDefaultDevices)
{
    const cxp::test::temp_folder dir("cxp_simdev");
    auto b = load_board(write_profile(dir.path(), ""), {dir.path()});
    ASSERT_NE(devices_of(*b), nullptr);
    EXPECT_TRUE(devices_of(*b)->spi.has_flash());
    EXPECT_EQ(serial_of(*b), "CVQ000000000000");
    // The one entry is board.json itself, as the profile and the state folder share this
    // directory.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1) << "no flash file: a private one";
}

TEST(board_factory, BadDevicesSettingsNameTheProfileAndTheField)
{
    const cxp::test::temp_folder dir("cxp_simdev");
    // The devices object to try, and a part of the message that must name the field at fault.
    const struct {
        std::string devices;
        std::string expected;
    } cases[] = {
        {R"({"flash": {"content": "boot"}})", "\"flash.content\": \"boot\" is not blank"},
        {R"({"flash": {"identity": "yes"}})", "\"flash.identity\""},
        {R"({"flash": {"vendor": ")" + std::string(64, 'v') + "\"}}", "\"flash.vendor\": longer than 63"},
        {R"({"flash": {"rewrite": 1}})", "\"flash.rewrite\""},
        {R"({"fans": {}})", "\"fans\": unknown field"},
        {R"({"flash": {"file": "../escape.bin"}})", "\"flash.file\": \"../escape.bin\" leaves the board state folder"},
        {R"({"flash": {"file": "sub/../../escape.bin"}})", "\"flash.file\": \"sub/../../escape.bin\" leaves"},
        {R"({"flash": {"file": "/tmp/escape.bin"}})", "\"flash.file\": \"/tmp/escape.bin\" leaves"},
    };
    // Each case goes through both ways of making a board. The file route must start its message
    // with the profile's path and the text route with the name passed in. Searching backwards from
    // position 0 can match only at the start, so rfind works as a starts-with test. For the path
    // cases, sub/../../escape.bin steps into sub, back out, and then one level above the state
    // folder, so looking for a leading ".." would not be enough.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.devices);
        const auto profile = write_profile(dir.path(), c.devices);
        const std::string msg = error_of([&] { load_board(profile, {dir.path()}); });
        EXPECT_EQ(msg.rfind(profile.string() + ": devices: ", 0), 0u) << msg;
        EXPECT_NE(msg.find(c.expected), std::string::npos) << msg;
        const std::string text_msg = error_of([&] { board_from_profile_text("{" + base + ", \"devices\": " + c.devices + "}", "p.json"); });
        EXPECT_EQ(text_msg.rfind("p.json: devices: ", 0), 0u) << text_msg;
    }
    // A flash file that cannot be made names the file.
    const auto blocker = dir.path() / "plain_file";
    // A regular file stands where a folder is needed, so creating plain_file/sub fails for root as
    // well. The path itself stays inside the state folder and passes the earlier check.
    std::ofstream(blocker) << "x";
    const std::string msg = error_of([&] { load_board(write_profile(dir.path(), R"({"flash": {"file": "plain_file/sub/f.bin"}})"), {dir.path()}); });
    EXPECT_NE(msg.find("plain_file"), std::string::npos) << msg;
}

// Covers a link to a file, a link in the folder part of the path, and a link whose target does not
// exist. All three must be refused before anything is written.
TEST(board_factory, PlantedLinksInTheStateFolderAreNotFollowed)
{
    const cxp::test::temp_folder state("cxp_simdev"), outside("cxp_simdev");
    const auto target = outside.path() / "target.bin";
    std::ofstream(target) << "not a flash";
    std::filesystem::create_symlink(target, state.path() / "flash.bin");
    std::filesystem::create_symlink(outside.path(), state.path() / "linked");
    // exists() follows links and reports false here, so code that creates the file when it seems
    // missing would write through the link to the outside folder.
    std::filesystem::create_symlink(outside.path() / "dangling.bin", state.path() / "dangling.bin");
    for (const char* file : {"flash.bin", "linked/flash.bin", "dangling.bin"}) {
        SCOPED_TRACE(file);
        const auto profile = write_profile(state.path(), std::string(R"({"flash": {"file": ")") + file +
                                                           R"(", "content": "boot-info"}})");
        const std::string msg = error_of([&] { load_board(profile, {state.path()}); });
        EXPECT_NE(msg.find("link"), std::string::npos) << msg;
    }
    // "not a flash" is 11 bytes long, so any other size means the file was written through the
    // link.
    EXPECT_EQ(std::filesystem::file_size(target), 11u) << "the link's target is left as it was";
    EXPECT_FALSE(std::filesystem::exists(outside.path() / "flash.bin"));
    EXPECT_FALSE(std::filesystem::exists(outside.path() / "dangling.bin"));
}

TEST(board_factory, DefaultProfilesServeWorkingDevicesFromTheRuntimeFolder)
{
    const cxp::test::temp_folder dir("cxp_simdev");
    std::set<std::string> serials;
    // The boards share one state folder, so two profiles that name the same flash file would show
    // up in the count below.
    for (const auto& entry : std::filesystem::directory_iterator(CXP_SIM_PROFILES "/default")) {
        if (entry.path().extension() != ".json")
            continue;
        SCOPED_TRACE(entry.path().string());
        auto b = load_board(entry.path(), {dir.path()});
        ASSERT_NE(devices_of(*b), nullptr);
        EXPECT_TRUE(devices_of(*b)->spi.has_flash());
        const std::string serial = serial_of(*b);
        EXPECT_EQ(serial.size(), 15u) << serial;
        // A set keeps one copy of each serial. If two boards had the same one, it would be smaller
        // than the number of flash files.
        serials.insert(serial);
        EXPECT_NE(b->read32(0x448), 0u) << "stage-2 design running";
        const auto boot_version = b->config_read32(0x340 + 12) & 0xFFFF;
        EXPECT_TRUE(boot_version == 1 || boot_version == 2);
    }
    EXPECT_GE(serials.size(), 2u) << "boards tell apart by serial";
    size_t flash_files = 0;
    for (const auto& f : std::filesystem::directory_iterator(dir.path()))
        flash_files += f.path().extension() == ".bin";
    EXPECT_EQ(flash_files, serials.size()) << "one flash file per board, in the state folder";

    // Without a state folder, the boards keep their state in the runtime folder the environment names.
    const char* devdir = std::getenv("CORVANE_CXP_DEVDIR");
    // CORVANE_CXP_DEVDIR wins and is used as it stands; XDG_RUNTIME_DIR comes next with a
    // subfolder added; the last choice is a folder in /tmp with the effective user id in its name,
    // so users do not share it. An empty variable counts as unset. One run checks only the branch
    // that its own environment selects.
    const char* xdg = std::getenv("XDG_RUNTIME_DIR");
    if (devdir && *devdir)
        EXPECT_EQ(default_state_dir(), std::filesystem::path(devdir));
    else if (xdg && *xdg)
        EXPECT_EQ(default_state_dir(), std::filesystem::path(xdg) / "corvane_cxp");
    else
        EXPECT_EQ(default_state_dir(), "/tmp/corvane_cxp-" + std::to_string(::geteuid()));
}
