// The generator's trees and flash files, parsed back; and the program's command line.
#include <cxp_testing/temp_folder.h>
#include <gtest/gtest.h>

#include <cjson/cJSON.h>

#include <cstdlib>
#include <set>

#include "cxp_sim/firmware_gen.h"
#include "cxp_sim/spi_flash.h"

using namespace cxp_sim;
namespace fs = std::filesystem;

// Checks generated firmware files by reading them back: image trees through parse_image(), flash
// files through flash_image and the boot and identity block parsers, and last the same kinds of
// output made by the command-line program. Expected values come from the spec handed to the
// generator, so a changed path, header field or block layout shows up as a mismatch. Tests that
// write files use their own temporary folder, so none depends on another having run first.
TEST(firmware_tree, FoldersFilesAndImages)
{
    cxp::test::temp_folder dir{"cxp_simdev"};
    tree_spec spec;
    spec.sysroot = dir.path();
    spec.port_versions = {2};
    spec.variants = {*parse_variant_spec("1d1s"), *parse_variant_spec("4d4s:4:0x404")};
    // Drops only the partial image of 1d1s; its folder and firmware_info.dat must still be
    // written.
    spec.omit_partial = {"1d1s"};
    // The spec names no device, and the checks below read images for both 0x80 and 0x81, so the
    // default has to cover both boards.
    write_firmware_tree(spec);

    const fs::path v2 = dir.path() / "VirarUrororuZozi" / "cxp_quad_cxp12" / "v2";
    EXPECT_EQ(stage2_image_path(dir.path(), 0x81, 2), v2 / "_static" / "cxp12_tp2.bin");
    EXPECT_EQ(clearing_image_path(dir.path(), 0x81, 2), v2 / "_static" / "cxp12_c0.bin");
    EXPECT_EQ(partial_image_path(dir.path(), 0x81, 2, "4d4s"), v2 / "4d4s" / "cxp12_p1.bin");
    EXPECT_EQ(boot_image_path(dir.path(), 0x80, 2),
              dir.path() / "VirarUrororuZozi" / "cxp_quad_cxp6" / "v2" / "_static" / "cxp6_tp1.bin");
    // Device 0x80 maps to the cxp6 names and 0x81 to the cxp12 names; an id with no board folder
    // throws instead of giving a path.
    EXPECT_THROW(board_kind_folder(dir.path(), 0x84), std::invalid_argument);

    // The stage-2 list of the version folder: every folder except _static.
    std::set<std::string> folders;
    for (const auto& e : fs::directory_iterator(v2))
        folders.insert(e.path().filename().string());
    // The iterator returns every entry of v2, so _static is in the set, and a stray file there
    // would fail the comparison too.
    EXPECT_EQ(folders, (std::set<std::string>{"_static", "1d1s", "4d4s"}));
    EXPECT_FALSE(fs::exists(partial_image_path(dir.path(), 0x81, 2, "1d1s"))) << "omitted partial";
    EXPECT_TRUE(fs::exists(v2 / "1d1s" / "firmware_info.dat"));

    // Only the partial image carries a variant name, id and topology; the stage-2, clearing and
    // full images must hold 0 and an empty name.
    struct expect {
        fs::path path;
        image_kind kind;
        uint16_t device;
        uint32_t stage2_id, topology;
        const char* variant;
    };
    for (const auto& e : std::vector<expect>{
             {stage2_image_path(dir.path(), 0x80, 2), image_kind::stage2, 0x80, 0, 0, ""},
             {clearing_image_path(dir.path(), 0x81, 2), image_kind::clearing, 0x81, 0, 0, ""},
             {boot_image_path(dir.path(), 0x81, 2), image_kind::full, 0x81, 0, 0, ""},
             {partial_image_path(dir.path(), 0x80, 2, "4d4s"), image_kind::partial, 0x80, 0x404, 4, "4d4s"}}) {
        SCOPED_TRACE(e.path.string());
        std::string err;
        const auto p = parse_image(read_file_bytes(e.path), &err);
        ASSERT_TRUE(p) << err;
        EXPECT_EQ(p->header.kind, e.kind);
        EXPECT_EQ(p->header.device_id, e.device);
        EXPECT_EQ(p->header.fpga_version, spec.fpga_version);
        EXPECT_EQ(p->header.stage2_id, e.stage2_id);
        EXPECT_EQ(p->header.topology, e.topology);
        EXPECT_EQ(p->header.variant, e.variant);
        EXPECT_EQ(p->payload_words, spec.payload_words);
    }

    // The description file: a JSON object with number and string members.
    const auto text = read_file_bytes(v2 / "4d4s" / "firmware_info.dat");
    // The file bytes carry no terminating NUL, so the parser is given their length.
    cJSON* o = cJSON_ParseWithLength(reinterpret_cast<const char*>(text.data()), text.size());
    ASSERT_TRUE(cJSON_IsObject(o));
    EXPECT_TRUE(cJSON_IsNumber(cJSON_GetObjectItem(o, "version")));
    EXPECT_STREQ(cJSON_GetStringValue(cJSON_GetObjectItem(o, "design")), "4d4s");
    // The strings read above point into this object, so it is freed only after the last check.
    cJSON_Delete(o);
}

TEST(firmware_tree, VariantSpecs)
{
    struct vcase {
        const char* text;
        bool ok;
        uint32_t topology;
        uint32_t id;  // 0: derived, checked non-zero
    };
    // The form is name, then optional topology and id. Without a topology it follows from the
    // name: 8d8s gives 8 and mono gives 1. The name becomes a folder, so an empty one, a slash or
    // ".." is refused, as are an empty id and a fourth field.
    for (const auto& c : std::vector<vcase>{{"1d1s", true, 1, 0},
                                            {"8d8s", true, 8, 0},
                                            {"mono", true, 1, 0},
                                            {"2d2s:2:0x0202", true, 2, 0x202},
                                            {"x:3", true, 3, 0},
                                            {"", false, 0, 0},
                                            {"a/b", false, 0, 0},
                                            {"..", false, 0, 0},
                                            {"x:three", false, 0, 0},
                                            {"x:1:", false, 0, 0},
                                            {"x:1:0x1:2", false, 0, 0}}) {
        SCOPED_TRACE(c.text);
        std::string err;
        const auto v = parse_variant_spec(c.text, &err);
        ASSERT_EQ(v.has_value(), c.ok) << err;
        if (!v)
            continue;
        EXPECT_EQ(v->topology, c.topology);
        if (c.id)
            EXPECT_EQ(v->stage2_id, c.id);
        else
            EXPECT_NE(v->stage2_id, 0u);
    }
    // Ids derived from different names must differ, or a loaded variant could not be told from
    // another by its id.
    EXPECT_NE(parse_variant_spec("1d1s")->stage2_id, parse_variant_spec("2d2s")->stage2_id);
}

TEST(flash_files, ContentsParseBack)
{
    cxp::test::temp_folder dir{"cxp_simdev"};
    struct fcase {
        flash_content content;
        bool valid;
        std::string name;  // as stored in the 64-byte field
    };
    // Sixteen times 4d4s is 64 characters, which fills the field and leaves no room for a NUL; the
    // parser has to stop at the end of the field.
    const std::string long_name = "4d4s4d4s4d4s4d4s4d4s4d4s4d4s4d4s4d4s4d4s4d4s4d4s4d4s4d4s4d4s4d4s";
    // The name is compared for invalid blocks too: an erased flash gives 64 bytes of 0xFF, and a
    // bad end mark leaves the name readable.
    for (const auto& c : std::vector<fcase>{{flash_content::blank, false, std::string(64, '\xFF')},
                                            {flash_content::boot_info, true, "4d4s"},
                                            {flash_content::bad_end_mark, false, "4d4s"},
                                            {flash_content::long_name, true, long_name}}) {
        SCOPED_TRACE(flash_content_name(c.content));
        // Every round writes the same path, so write_flash_file() must fully replace the content
        // of the round before.
        const fs::path file = dir.path() / "flash.bin";
        flash_spec spec;
        spec.content = c.content;
        spec.name = "4d4s";
        spec.prefix = "cxp6_";
        write_flash_file(file, spec);
        EXPECT_EQ(fs::file_size(file), flash_image::size);
        auto img = flash_image::open(file);
        boot_info_block b{};
        img->read(boot_info_address, b.data(), b.size());
        const auto f = parse_boot_info(b.data());
        EXPECT_EQ(f.valid, c.valid);
        EXPECT_EQ(f.name, c.name);
        if (c.content == flash_content::boot_info) {
            // Bytes 4-8 the name and a NUL, 68-73 the prefix and a NUL, the reserved bytes zero.
            EXPECT_EQ(std::string(reinterpret_cast<char*>(&b[4]), 5), std::string("4d4s\0", 5));
            EXPECT_EQ(std::string(reinterpret_cast<char*>(&b[68]), 6), std::string("cxp6_\0", 6));
            // The reserved bytes run from 132 to 507, and 508 - 132 = 376, so each one must be
            // zero.
            EXPECT_EQ(std::count(b.begin() + 132, b.begin() + 508, 0), 376);
            EXPECT_EQ((std::vector<uint8_t>(b.begin(), b.begin() + 4)), (std::vector<uint8_t>{0x27, 0x95, 0xCF, 0x1A}));
            EXPECT_EQ((std::vector<uint8_t>(b.end() - 4, b.end())), (std::vector<uint8_t>{0x55, 0x55, 0xAA, 0xAA}));
        }
        identity_record r{};
        img->read(info_window_address, r.data(), r.size());
        EXPECT_FALSE(identity_record_valid(r.data())) << "no identity record unless asked for";
    }
}

TEST(flash_files, IdentityRecord)
{
    const auto r = make_identity_record("Corvane", "Quad CXP-12");
    std::string vendor, model;
    ASSERT_TRUE(identity_record_valid(r.data(), &vendor, &model));
    EXPECT_EQ(vendor, "Corvane");
    EXPECT_EQ(model, "Quad CXP-12");
    // Magic, length bounds, and the checksum over every byte before 208 (the reserved ones too).
    struct damage {
        size_t at;
        uint8_t value;
    };
    // Each entry changes one byte of a good record: 0 is in the magic, 8 is the length, 100 and
    // 150 are covered by the checksum, and 208 is in the checksum itself. The value must differ
    // from the byte already there, or the record stays valid; keep that in mind when changing the
    // vendor or model text.
    for (const auto& d : std::vector<damage>{{0, 0x66}, {8, 0}, {8, 4}, {8, 220}, {100, 'x'}, {150, 1}, {208, 0}}) {
        SCOPED_TRACE(d.at);
        auto bad = r;
        bad[d.at] = d.value;
        EXPECT_FALSE(identity_record_valid(bad.data()));
    }
    cxp::test::temp_folder dir{"cxp_simdev"};
    flash_spec spec;
    spec.identity = true;
    spec.vendor = "V";
    spec.model = "M";
    write_flash_file(dir.path() / "a.bin", spec);
    // The same spec is used again, so the two files differ only in the checksum.
    spec.bad_identity_checksum = true;
    write_flash_file(dir.path() / "b.bin", spec);
    for (const char* name : {"a.bin", "b.bin"}) {
        auto img = flash_image::open(dir.path() / name);
        identity_record rec{};
        img->read(info_window_address, rec.data(), rec.size());
        EXPECT_EQ(identity_record_valid(rec.data()), std::string(name) == "a.bin");
    }
}

TEST(fwgen_program, CommandLine)
{
    cxp::test::temp_folder dir{"cxp_simdev"};
    const std::string prog = std::string(CXP_BIN_DIR) + "/cxp_sim_fwgen";
    // Runs the program through the shell and returns its exit code, or -1 if it did not exit
    // normally, which no check accepts. Paths are not quoted, so the temporary folder's path must
    // not contain spaces.
    auto run = [&](const std::string& args) {
        const std::string cmd = prog + " " + args + " >" + (dir.path() / "out.txt").string() + " 2>&1";
        const int rc = std::system(cmd.c_str());
        return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    };
    const std::string root = dir.path().string();
    // The omitted name x matches no variant in the tree; that is not an error, and the 4d4s
    // partial is still written.
    EXPECT_EQ(run("tree " + root + " --device 0x80 --port-version 1 --variant 4d4s:4:0x404 --omit-partial x"), 0);
    EXPECT_TRUE(fs::exists(partial_image_path(dir.path(), 0x80, 1, "4d4s")));
    EXPECT_FALSE(fs::exists(board_kind_folder(dir.path(), 0x81)));
    EXPECT_EQ(run("flash " + root + "/f.bin --content long-name --name abc --identity Corvane:Quad"), 0);
    {
        auto img = flash_image::open(dir.path() / "f.bin");
        boot_info_block b{};
        img->read(boot_info_address, b.data(), b.size());
        // The long-name content stretches the three letters of abc to the full 64 bytes.
        EXPECT_EQ(parse_boot_info(b.data()).name.size(), 64u);
    }
    EXPECT_EQ(run("image " + root + "/c.bin --kind partial --device 0x81 --variant 2d2s --corrupt-crc"), 0);
    EXPECT_FALSE(parse_image(read_file_bytes(dir.path() / "c.bin")));
    EXPECT_EQ(run("inspect " + partial_image_path(dir.path(), 0x80, 1, "4d4s").string()), 0);
    // An image that fails its CRC gives 1, kept apart from the 2 of a wrong command line.
    EXPECT_EQ(run("inspect " + root + "/c.bin"), 1);
    EXPECT_EQ(run("inspect " + root + "/f.bin"), 0);
    // The empty string runs the program with no arguments at all.
    for (const char* bad : {"", "bogus", "tree", "tree /x --device 0x82", "flash", "flash /x --content odd",
                            "image /x", "image /x --kind odd", "tree /x --variant a/b"})
        EXPECT_EQ(run(bad), 2) << bad;
}
