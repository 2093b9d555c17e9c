// cxp_sim_fwgen: writes test firmware for the simulated board.
//
//   cxp_sim_fwgen tree SYSROOT [options]     firmware folder tree under SYSROOT
//   cxp_sim_fwgen flash FILE [options]       64 MiB configuration-flash file
//   cxp_sim_fwgen image FILE [options]       one configuration image
//   cxp_sim_fwgen inspect FILE               prints what an image or a flash file holds
//
// Run without arguments for the options.
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "cxp_sim/bitstream.h"
#include "cxp_sim/firmware_gen.h"
#include "cxp_sim/spi_flash.h"

namespace fs = std::filesystem;
using namespace cxp_sim;

namespace {

// Printed by bad() after each message. The defaults and limits in this text are not derived from
// the code, so they must be kept in step with the option parsing below.
const char usage[] =
    "usage:\n"
    "  cxp_sim_fwgen tree SYSROOT [--device 0x80|0x81]... [--port-version N]... [--variant NAME[:TOPOLOGY[:ID]]]...\n"
    "                [--fpga-version V] [--payload-words N] [--no-stage2] [--no-clearing] [--no-boot-image]\n"
    "                [--no-firmware-info] [--omit-partial NAME]...\n"
    "      Writes VirarUrororuZozi/cxp_quad_cxp6|cxp_quad_cxp12/vN/{_static,VARIANT}/ under SYSROOT.\n"
    "      Defaults: both devices, port versions 1 and 2, variants 1d1s 2d2s 4d4s.\n"
    "  cxp_sim_fwgen flash FILE [--content blank|boot-info|bad-end-mark|long-name] [--name NAME] [--prefix P]\n"
    "                [--identity VENDOR:MODEL] [--bad-identity-checksum]\n"
    "      Writes a 64 MiB flash file (erased regions are holes). Default content: blank.\n"
    "  cxp_sim_fwgen image FILE --kind stage2|clearing|partial|full [--device ID] [--fpga-version V]\n"
    "                [--stage2-id ID] [--topology T] [--variant NAME] [--payload-words N] [--corrupt-crc]\n"
    "  cxp_sim_fwgen inspect FILE\n";

// Returns the exit code 2 so that a command can report and leave in one statement. Exceptions
// caught in main() and files that inspect cannot parse give 1 instead.
int bad(const std::string& why)
{
    std::fprintf(stderr, "cxp_sim_fwgen: %s\n%s", why.c_str(), usage);
    return 2;
}

// Base 0 lets the prefix choose the base: "0x80" gives 128, "010" gives 8 and "10" gives 10. The
// whole text must be used, so "12x" is refused. Text without digits makes stoul throw, which ends
// here as false, and out is left alone on failure.
bool number(const std::string& s, uint32_t& out)
{
    try {
        size_t used = 0;
        const unsigned long v = std::stoul(s, &used, 0);
        // unsigned long has 64 bits on many platforms, so a value above 32 bits would otherwise be
        // cut off silently by the cast.
        if (used != s.size() || v > 0xFFFFFFFFul)
            return false;
        out = static_cast<uint32_t>(v);
        return true;
    } catch (...) {
        return false;
    }
}

// A cursor over the command line, shared by main() and the command it picks. next() does not check
// the end, so more() must be true before it is called; value() does this check itself. An option's
// value is the next word as it stands, even if that word starts with two dashes.
struct args {
    std::vector<std::string> v;
    size_t i = 0;
    bool more() const { return i < v.size(); }
    const std::string& next() { return v[i++]; }
    bool value(std::string& out)
    {
        if (!more())
            return false;
        out = next();
        return true;
    }
};

// Collects the options into a tree_spec and leaves the writing to write_firmware_tree(), so a
// wrong option is reported before any file is written.
int cmd_tree(args& a)
{
    if (!a.more())
        return bad("tree: no SYSROOT");
    tree_spec spec;
    spec.sysroot = a.next();
    // Devices and versions are gathered apart from spec, because the first one given must replace
    // the defaults and not add to them.
    std::vector<uint16_t> devices;
    std::vector<uint32_t> versions;
    while (a.more()) {
        const std::string opt = a.next();
        std::string val;
        uint32_t n = 0;
        if (opt == "--device") {
            // The order of the tests matters: the value must exist before it is parsed, and n is
            // compared only once the parse has succeeded.
            if (!a.value(val) || !number(val, n) || (n != 0x80 && n != 0x81))
                return bad("--device takes 0x80 or 0x81");
            devices.push_back(static_cast<uint16_t>(n));
        } else if (opt == "--port-version") {
            // The limit of 65535 is checked here although the list holds 32-bit numbers.
            if (!a.value(val) || !number(val, n) || n > 0xFFFF)
                return bad("--port-version takes 0 to 65535");
            versions.push_back(n);
        } else if (opt == "--variant") {
            std::string err;
            if (!a.value(val))
                return bad("--variant needs a value");
            // The parser returns an empty result for a bad specification and puts the reason in
            // err.
            auto v = parse_variant_spec(val, &err);
            if (!v)
                return bad("--variant: " + err);
            spec.variants.push_back(*v);
        } else if (opt == "--fpga-version") {
            if (!a.value(val) || !number(val, spec.fpga_version))
                return bad("--fpga-version takes a number");
        } else if (opt == "--payload-words") {
            // number() writes straight into spec. A value that parses but is too large is
            // therefore already stored, which does no harm because the command ends here.
            if (!a.value(val) || !number(val, spec.payload_words) || spec.payload_words > bitstream_max_payload_words)
                return bad("--payload-words takes 0 to " + std::to_string(bitstream_max_payload_words));
        } else if (opt == "--no-stage2") {
            spec.stage2 = false;
        } else if (opt == "--no-clearing") {
            spec.clearing = false;
        } else if (opt == "--no-boot-image") {
            spec.boot_image = false;
        } else if (opt == "--no-firmware-info") {
            spec.firmware_info = false;
        } else if (opt == "--omit-partial") {
            if (!a.value(val))
                return bad("--omit-partial needs a variant name");
            spec.omit_partial.push_back(val);
        } else {
            return bad("tree: unknown option " + opt);
        }
    }
    // With --device 0x81 alone the tree is made for that device only; without the option the
    // defaults of tree_spec remain.
    if (!devices.empty())
        spec.device_ids = devices;
    if (!versions.empty())
        spec.port_versions = versions;
    // Failures arrive as exceptions and are reported by main(), so the list is printed only when
    // the call returned normally.
    const auto files = write_firmware_tree(spec);
    for (const auto& f : files)
        std::printf("%s\n", f.string().c_str());
    return 0;
}

// Parses all options before write_flash_file() touches the file, so a wrong option leaves an
// existing file as it was.
int cmd_flash(args& a)
{
    if (!a.more())
        return bad("flash: no FILE");
    const fs::path file = a.next();
    flash_spec spec;
    while (a.more()) {
        const std::string opt = a.next();
        std::string val;
        if (opt == "--content") {
            if (!a.value(val))
                return bad("--content needs a value");
            auto c = flash_content_from_name(val);
            if (!c)
                return bad("unknown content " + val);
            spec.content = *c;
        } else if (opt == "--name") {
            if (!a.value(spec.name) || spec.name.size() > 64)
                return bad("--name takes at most 64 characters");
        } else if (opt == "--prefix") {
            if (!a.value(spec.prefix) || spec.prefix.size() > 64)
                return bad("--prefix takes at most 64 characters");
        } else if (opt == "--identity") {
            if (!a.value(val))
                return bad("--identity needs VENDOR:MODEL");
            const size_t c = val.find(':');
            // Splits at the first colon, so any further colon belongs to the model. In "ab:cde"
            // the colon is at 2, which gives a vendor of 2 characters and a model of 6 - 2 - 1 =
            // 3. Either part may be empty.
            if (c == std::string::npos || c > 63 || val.size() - c - 1 > 63)
                return bad("--identity needs VENDOR:MODEL, each at most 63 characters");
            spec.identity = true;
            spec.vendor = val.substr(0, c);
            spec.model = val.substr(c + 1);
        } else if (opt == "--bad-identity-checksum") {
            spec.bad_identity_checksum = true;
        } else {
            return bad("flash: unknown option " + opt);
        }
    }
    // A bad checksum needs a record to sit in, so this option alone also turns the identity record
    // on, with the vendor and model that flash_spec starts with. Testing after the loop makes the
    // order of the options irrelevant.
    if (spec.bad_identity_checksum && !spec.identity)
        spec.identity = true;
    write_flash_file(file, spec);
    std::printf("%s\n", file.string().c_str());
    return 0;
}

// Builds one image in memory and writes it in a single step. Header fields that no option sets
// keep the defaults of image_header, except the kind, which must be given.
int cmd_image(args& a)
{
    if (!a.more())
        return bad("image: no FILE");
    const fs::path file = a.next();
    image_header h;
    bool have_kind = false, corrupt = false;
    uint32_t payload = 64, n = 0;
    while (a.more()) {
        const std::string opt = a.next();
        std::string val;
        if (opt == "--kind") {
            // A missing value and an unknown name both end as an empty result, so one message
            // covers them.
            auto k = a.value(val) ? image_kind_from_name(val) : std::nullopt;
            if (!k)
                return bad("--kind takes stage2, clearing, partial or full");
            h.kind = *k;
            have_kind = true;
        } else if (opt == "--device") {
            if (!a.value(val) || !number(val, n) || n > 0xFFFF)
                return bad("--device takes a 16-bit id");
            h.device_id = static_cast<uint16_t>(n);
        } else if (opt == "--fpga-version") {
            if (!a.value(val) || !number(val, h.fpga_version))
                return bad("--fpga-version takes a number");
        } else if (opt == "--stage2-id") {
            if (!a.value(val) || !number(val, h.stage2_id))
                return bad("--stage2-id takes a number");
        } else if (opt == "--topology") {
            if (!a.value(val) || !number(val, h.topology))
                return bad("--topology takes a number");
        } else if (opt == "--variant") {
            if (!a.value(h.variant) || h.variant.size() > 64)
                return bad("--variant takes at most 64 characters");
        } else if (opt == "--payload-words") {
            // Zero is allowed and gives an image without payload, which the configuration port
            // accepts as well.
            if (!a.value(val) || !number(val, payload) || payload > bitstream_max_payload_words)
                return bad("--payload-words takes 0 to " + std::to_string(bitstream_max_payload_words));
        } else if (opt == "--corrupt-crc") {
            corrupt = true;
        } else {
            return bad("image: unknown option " + opt);
        }
    }
    if (!have_kind)
        return bad("image: --kind is required");
    auto bytes = build_image(h, payload);
    // Flips the lowest bit of the last byte, so 0x5A becomes 0x5B; the length of the image does
    // not change.
    if (corrupt)
        bytes.back() ^= 0x01;
    write_file_bytes(file, bytes);
    std::printf("%s\n", file.string().c_str());
    return 0;
}

// Tells the two kinds of file apart by size alone: exactly the flash size means a flash file, and
// anything else is parsed as an image.
int cmd_inspect(args& a)
{
    if (!a.more())
        return bad("inspect: no FILE");
    const fs::path file = a.next();
    std::error_code ec;
    // The error_code form does not throw, so an unreadable file is reported by bad() with the
    // usage text and exit code 2.
    const auto size = fs::file_size(file, ec);
    if (ec)
        return bad("cannot read " + file.string());
    if (size == flash_image::size) {
        // Opens the file for reading and writing, so inspecting needs write permission too, and a
        // link is refused. As the size is already full, opening adds no bytes.
        auto img = flash_image::open(file);
        boot_info_block b{};
        img->read(boot_info_address, b.data(), b.size());
        const auto f = parse_boot_info(b.data());
        std::printf("boot-information block: %s, name \"%s\", prefix \"%s\"\n", f.valid ? "valid" : "not valid",
                    f.name.c_str(), f.prefix.c_str());
        identity_record r{};
        img->read(info_window_address, r.data(), r.size());
        std::string vendor, model;
        if (identity_record_valid(r.data(), &vendor, &model))
            std::printf("identity record: vendor \"%s\", model \"%s\"\n", vendor.c_str(), model.c_str());
        else
            std::printf("identity record: none\n");
        // The result is 0 even when neither block is valid, because reporting that is a successful
        // inspection.
        return 0;
    }
    std::string err;
    const auto p = parse_image(read_file_bytes(file), &err);
    // The reason goes to standard output as the result of the inspection, but the exit code 1 lets
    // scripts tell it from a parsed image.
    if (!p) {
        std::printf("not an image: %s\n", err.c_str());
        return 1;
    }
    std::printf("%s image for device 0x%X: FPGA version 0x%08X, stage-2 id 0x%08X, topology %u, variant \"%s\", "
                "%u payload words\n",
                image_kind_name(p->header.kind), p->header.device_id, p->header.fpga_version, p->header.stage2_id,
                p->header.topology, p->header.variant.c_str(), p->payload_words);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    args a;
    // Skips the program name. The list is complete before parsing starts, so the references that
    // next() returns stay valid.
    for (int i = 1; i < argc; ++i)
        a.v.emplace_back(argv[i]);
    if (!a.more())
        return bad("no command");
    const std::string cmd = a.next();
    // Turns failures while reading or writing files into one line on standard error and exit code
    // 1, without the usage text.
    try {
        if (cmd == "tree")
            return cmd_tree(a);
        if (cmd == "flash")
            return cmd_flash(a);
        if (cmd == "image")
            return cmd_image(a);
        if (cmd == "inspect")
            return cmd_inspect(a);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "cxp_sim_fwgen: %s\n", e.what());
        return 1;
    }
    return bad("unknown command " + cmd);
}
