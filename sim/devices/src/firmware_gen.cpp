/*
 * Generates test data in two forms: the information blocks inside a flash image, and a folder tree
 * of firmware images under a sysroot. For the flash, the make functions lay out fixed
 * little-endian blocks, write_flash_content stores them at their addresses, and the parse and
 * valid functions read the same layout back. For the tree, write_firmware_tree walks device ids,
 * port versions and variants, joining a path function with a header function for each image.
 * Deliberately broken content is made by damaging a correct block afterwards.
 */
#include "cxp_sim/firmware_gen.h"

#include <cjson/cJSON.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include "cxp_sim/spi_flash.h"

namespace cxp_sim {

namespace fs = std::filesystem;

namespace {

// Works byte by byte, so the result depends neither on the host's byte order nor on alignment.
void put_le32(uint8_t* p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}

uint32_t get_le32(const uint8_t* p)
{
    // Each byte is widened before the shift; as a plain int, a top byte of 0x80 or more would not
    // fit after shifting by 24.
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

// A text as long as the field leaves no terminator, which is why get_text limits its search to the
// field size.
void put_text(uint8_t* field, size_t field_size, std::string_view text)
{
    std::memset(field, 0, field_size);
    std::memcpy(field, text.data(), std::min(text.size(), field_size));
}

std::string get_text(const uint8_t* field, size_t field_size)
{
    const char* p = reinterpret_cast<const char*>(field);
    return std::string(p, strnlen(p, field_size));
}

// The whole text must be a number: "0x10" gives 16, while "", "12a", "-1" and values above 32 bits
// give nullopt.
std::optional<uint32_t> parse_number(std::string_view s)
{
    int base = 10;
    if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        s.remove_prefix(2);
        base = 16;
    }
    uint32_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
    if (ec != std::errc() || p != s.data() + s.size() || s.empty())
        return std::nullopt;
    return v;
}

} // namespace

// ---- flash contents ----

boot_info_block make_boot_info(std::string_view name, std::string_view prefix)
{
    // Layout: magic at 0, name at 4 to 67, prefix at 68 to 131, end mark at 508 to 511. Bytes in
    // between stay zero.
    boot_info_block b{};
    put_le32(&b[0], boot_info_magic);
    put_text(&b[4], 64, name);
    put_text(&b[68], 64, prefix);
    put_le32(&b[508], boot_info_end_mark);
    return b;
}

// Needs 512 readable bytes. Name and prefix are filled in even when the marks are wrong, so
// callers must look at valid before using them.
boot_info_fields parse_boot_info(const uint8_t* block)
{
    boot_info_fields f;
    f.valid = get_le32(block) == boot_info_magic && get_le32(block + 508) == boot_info_end_mark;
    f.name = get_text(block + 4, 64);
    f.prefix = get_text(block + 68, 64);
    return f;
}

identity_record make_identity_record(std::string_view vendor, std::string_view model, uint32_t data_offset)
{
    identity_record r{};
    put_le32(&r[0], identity_magic);
    put_le32(&r[4], data_offset);
    put_le32(&r[8], identity_size);
    put_text(&r[12], 63, vendor);  // keep a terminator inside each 64-byte text field
    put_text(&r[76], 63, model);
    uint64_t sum = 0;
    // Adds up the 32-bit words of the record except the last two, in 64 bits so that carries are
    // kept. It must run after all fields are set, since a later change would make the sum wrong.
    for (uint32_t i = 0; i < identity_size / 4 - 2; ++i)
        sum += get_le32(&r[4 * i]);
    for (int i = 0; i < 8; ++i)
        r[208 + i] = static_cast<uint8_t>(sum >> (8 * i));
    return r;
}

// vendor and model may be null, and are written just when the record is accepted.
bool identity_record_valid(const uint8_t* r, std::string* vendor, std::string* model)
{
    const uint32_t offset = get_le32(r + 4), length = get_le32(r + 8);
    // The lower limit of 8 protects the loop below: with length 4, length / 4 - 2 would wrap to
    // 4294967295 words. The offset is widened to 64 bits so that a huge value cannot wrap round
    // and pass the window test.
    if (get_le32(r) != identity_magic || length < 8 || length > identity_size ||
        uint64_t{offset} + length + 1 > info_window_size)
        return false;
    uint64_t sum = 0, stored = 0;
    for (uint32_t i = 0; i < length / 4 - 2; ++i)
        sum += get_le32(r + 4 * i);
    for (int i = 0; i < 8; ++i)
        stored |= uint64_t{r[208 + i]} << (8 * i);
    if (sum != stored)
        return false;
    if (vendor)
        *vendor = get_text(r + 12, 64);
    if (model)
        *model = get_text(r + 76, 64);
    return true;
}

// These names are also the values accepted for flash.content in the settings.
// flash_content_from_name compares against them, so both directions agree.
const char* flash_content_name(flash_content c)
{
    switch (c) {
    case flash_content::blank: return "blank";
    case flash_content::boot_info: return "boot-info";
    case flash_content::bad_end_mark: return "bad-end-mark";
    case flash_content::long_name: return "long-name";
    }
    return "unknown";
}

std::optional<flash_content> flash_content_from_name(std::string_view name)
{
    // A new kind of content must be added to this list too, or its name will not be recognised.
    for (auto c : {flash_content::blank, flash_content::boot_info, flash_content::bad_end_mark, flash_content::long_name})
        if (name == flash_content_name(c))
            return c;
    return std::nullopt;
}

void write_flash_file(const fs::path& path, const flash_spec& spec)
{
    // Starts from a blank image, so whatever the spec leaves out stays blank.
    auto image = flash_image::create_blank(path);
    write_flash_content(*image, spec);
}

// Stores just the blocks the spec asks for. Blank content without an identity stores nothing and
// merely syncs the image.
void write_flash_content(flash_image& flash, const flash_spec& spec)
{
    flash_image* image = &flash;
    if (spec.content != flash_content::blank) {
        std::string name = spec.name;
        if (spec.content == flash_content::long_name) {
            // An empty name would never grow, and the loop below would not end.
            if (name.empty())
                name = "x";
            std::string longer;
            while (longer.size() < 64)
                longer += name;
            // Fills the name field to its last byte, leaving no terminator: "abc" is repeated to
            // 66 characters and cut to 64, ending in "a".
            name = longer.substr(0, 64);
        }
        boot_info_block b = make_boot_info(name, spec.prefix);
        // Replaces the end mark alone; magic, name and prefix stay as in a good block.
        if (spec.content == flash_content::bad_end_mark)
            put_le32(&b[508], 0x5555AAAAu);
        image->store(boot_info_address, b.data(), b.size());
    }
    if (spec.identity) {
        identity_record r = make_identity_record(spec.vendor, spec.model);
        // Flips one bit in the stored sum after it was computed, so it no longer matches the
        // words.
        if (spec.bad_identity_checksum)
            r[208] ^= 0x01;
        image->store(info_window_address, r.data(), r.size());
    }
    image->sync();
}

// ---- firmware tree ----

std::optional<variant_spec> parse_variant_spec(std::string_view text, std::string* error)
{
    auto fail = [&](const std::string& why) -> std::optional<variant_spec> {
        if (error)
            *error = why;
        return std::nullopt;
    };
    variant_spec v;
    const size_t c1 = text.find(':');
    v.name = std::string(text.substr(0, c1));
    if (v.name.empty() || v.name.size() > 63)
        return fail("variant name must be 1 to 63 characters");
    // The name becomes a folder in partial_image_path, so it must not lead anywhere else.
    if (v.name.find_first_of("/\\") != std::string::npos || v.name == "." || v.name == "..")
        return fail("variant name must not be a path");
    // Default topology from a name like "4d4s".
    v.topology = 1;
    // "2d2s" gives 2; a name without this pattern, such as "base", keeps 1.
    if (v.name.size() >= 4 && v.name[0] >= '1' && v.name[0] <= '9' && v.name[1] == 'd' && v.name.back() == 's')
        v.topology = static_cast<uint32_t>(v.name[0] - '0');
    // The low 24 bits of the name's CRC with bit 24 set: the same name gives the same id on every
    // run, and the id lies between 0x01000000 and 0x01FFFFFF, so it is not zero.
    v.stage2_id = (static_cast<uint32_t>(::crc32(0, reinterpret_cast<const Bytef*>(v.name.data()),
                                                  static_cast<uInt>(v.name.size()))) & 0x00FFFFFFu) | 0x01000000u;
    if (c1 != std::string_view::npos) {
        std::string_view rest = text.substr(c1 + 1);
        const size_t c2 = rest.find(':');
        auto t = parse_number(rest.substr(0, c2));
        if (!t)
            return fail("bad topology in \"" + std::string(text) + "\"");
        v.topology = *t;
        if (c2 != std::string_view::npos) {
            auto id = parse_number(rest.substr(c2 + 1));
            if (!id)
                return fail("bad stage-2 id in \"" + std::string(text) + "\"");
            v.stage2_id = *id;
        }
    }
    return v;
}

// Throws for an unknown id, so no image lands in a wrong folder. A new device id needs an entry
// here and in file_prefix.
fs::path board_kind_folder(const fs::path& sysroot, uint16_t device_id)
{
    if (device_id == 0x80)
        return sysroot / "VirarUrororuZozi" / "cxp_quad_cxp6";
    if (device_id == 0x81)
        return sysroot / "VirarUrororuZozi" / "cxp_quad_cxp12";
    throw std::invalid_argument("no firmware folder for device id " + std::to_string(device_id));
}

std::string file_prefix(uint16_t device_id)
{
    if (device_id == 0x80)
        return "cxp6_";
    if (device_id == 0x81)
        return "cxp12_";
    throw std::invalid_argument("no file prefix for device id " + std::to_string(device_id));
}

static fs::path version_folder(const fs::path& sysroot, uint16_t device_id, uint32_t port_version)
{
    // The port version is written in decimal: 16 gives the folder "v16".
    return board_kind_folder(sysroot, device_id) / ("v" + std::to_string(port_version));
}

fs::path stage2_image_path(const fs::path& sysroot, uint16_t device_id, uint32_t port_version)
{
    return version_folder(sysroot, device_id, port_version) / "_static" / (file_prefix(device_id) + "tp2.bin");
}

fs::path clearing_image_path(const fs::path& sysroot, uint16_t device_id, uint32_t port_version)
{
    return version_folder(sysroot, device_id, port_version) / "_static" / (file_prefix(device_id) + "c0.bin");
}

fs::path boot_image_path(const fs::path& sysroot, uint16_t device_id, uint32_t port_version)
{
    return version_folder(sysroot, device_id, port_version) / "_static" / (file_prefix(device_id) + "tp1.bin");
}

// Unlike the other images, this one lies in a folder named after the variant: device 0x80, port
// version 3 and "4d4s" end in v3/4d4s/cxp6_p1.bin.
fs::path partial_image_path(const fs::path& sysroot, uint16_t device_id, uint32_t port_version, std::string_view variant)
{
    return version_folder(sysroot, device_id, port_version) / std::string(variant) / (file_prefix(device_id) + "p1.bin");
}

// The other headers start as a copy of this one, so a field set here reaches every image of the
// tree.
image_header stage2_header(const tree_spec& spec, uint16_t device_id)
{
    image_header h;
    h.kind = image_kind::stage2;
    h.device_id = device_id;
    h.fpga_version = spec.fpga_version;
    return h;
}

image_header clearing_header(const tree_spec& spec, uint16_t device_id)
{
    image_header h = stage2_header(spec, device_id);
    h.kind = image_kind::clearing;
    return h;
}

image_header partial_header(const tree_spec& spec, uint16_t device_id, const variant_spec& variant)
{
    image_header h = stage2_header(spec, device_id);
    h.kind = image_kind::partial;
    h.stage2_id = variant.stage2_id;
    h.topology = variant.topology;
    h.variant = variant.name;
    return h;
}

// An empty file gives an empty vector; a file that cannot be opened throws.
std::vector<uint8_t> read_file_bytes(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot open " + path.string());
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file_bytes(const fs::path& path, const std::vector<uint8_t>& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // Closing flushes the buffer, so a late write error, such as a full disk, shows up in the test
    // below.
    out.close();
    if (!out)
        throw std::runtime_error("cannot write " + path.string());
}

static void write_firmware_info(const fs::path& path, const variant_spec& v, uint32_t fpga_version)
{
    cJSON* o = cJSON_CreateObject();
    // The high half is the version, the low half the revision: 0x00010002 gives 1 and 2.
    cJSON_AddNumberToObject(o, "version", fpga_version >> 16);
    cJSON_AddNumberToObject(o, "revision", fpga_version & 0xFFFF);
    cJSON_AddStringToObject(o, "design", v.name.c_str());
    cJSON_AddNumberToObject(o, "topology", v.topology);
    cJSON_AddStringToObject(o, "date", "2026-12-01");
    char* text = cJSON_Print(o);
    // cJSON_Print returns null when it runs out of memory. The text is copied before it is freed.
    std::string s = text ? text : "{}";
    cJSON_free(text);
    cJSON_Delete(o);
    s += '\n';
    write_file_bytes(path, std::vector<uint8_t>(s.begin(), s.end()));
}

// Returns the written files in the order of writing. The first failure throws and leaves the files
// written so far in place.
std::vector<fs::path> write_firmware_tree(const tree_spec& spec)
{
    std::vector<variant_spec> variants = spec.variants;
    if (variants.empty())
        for (const char* n : {"1d1s", "2d2s", "4d4s"})
            variants.push_back(*parse_variant_spec(n));
    std::vector<fs::path> written;
    auto emit = [&](const fs::path& path, const image_header& h) {
        fs::create_directories(path.parent_path());
        write_file_bytes(path, build_image(h, spec.payload_words));
        written.push_back(path);
    };
    for (uint16_t id : spec.device_ids) {
        for (uint32_t pv : spec.port_versions) {
            const fs::path root = spec.sysroot;
            fs::create_directories(version_folder(root, id, pv) / "_static");
            if (spec.stage2)
                emit(stage2_image_path(root, id, pv), stage2_header(spec, id));
            if (spec.clearing)
                emit(clearing_image_path(root, id, pv), clearing_header(spec, id));
            if (spec.boot_image) {
                image_header h = stage2_header(spec, id);
                // A full image differs from the stage-2 image in its kind alone.
                h.kind = image_kind::full;
                emit(boot_image_path(root, id, pv), h);
            }
            for (const auto& v : variants) {
                const fs::path part = partial_image_path(root, id, pv, v.name);
                // Made even when the partial image is left out, because the info file goes into
                // the same folder.
                fs::create_directories(part.parent_path());
                if (std::find(spec.omit_partial.begin(), spec.omit_partial.end(), v.name) == spec.omit_partial.end())
                    emit(part, partial_header(spec, id, v));
                if (spec.firmware_info) {
                    const fs::path info = part.parent_path() / "firmware_info.dat";
                    write_firmware_info(info, v, spec.fpga_version);
                    written.push_back(info);
                }
            }
        }
    }
    return written;
}

} // namespace cxp_sim
