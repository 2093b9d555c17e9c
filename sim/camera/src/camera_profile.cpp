// The "cameras" array of a board profile.
#include "cxp_sim/camera.h"

#include <cjson/cJSON.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <set>
#include <stdexcept>
#include <system_error>

namespace cxp_sim {
namespace {

// Counted in bytes. The error text in parse_camera_profiles spells this limit out as 1 MiB, so the
// two have to change together.
constexpr std::size_t max_cameras_text = 1u << 20;
constexpr uint32_t max_packet_size = 16384;      // ControlPacketSizeMax a camera may report
constexpr uint32_t max_delay_ms = 600000;        // bound of the delay knobs
constexpr std::size_t max_pixel_formats = 64;
constexpr std::size_t max_xml_path = 4095;

// CoaXPress speed codes, slowest first.
constexpr uint32_t speed_codes[] = {0x28, 0x30, 0x38, 0x40, 0x48, 0x50, 0x58};

// Takes 64 bits so that a wider value is compared whole and not cut down to something that happens
// to match a code.
bool is_speed_code(uint64_t v)
{
    return std::find(std::begin(speed_codes), std::end(speed_codes), v) != std::end(speed_codes);
}

std::string hex(uint64_t v)
{
    // The longest result is "0x" plus 16 digits plus the terminating zero, 19 bytes, so snprintf
    // never has to cut it.
    char buf[24];
    std::snprintf(buf, sizeof buf, "0x%llX", static_cast<unsigned long long>(v));
    return buf;
}

// Reads the fields of one camera object; every error names "<origin>[<index>].<field>".
class field_reader {
public:
    // Copies the origin into the prefix, so the reader does not depend on the caller's view
    // afterwards. Origin "cameras" with index 2 gives "cameras[2]".
    field_reader(std::string_view origin, std::size_t index)
        : prefix_(std::string(origin) + "[" + std::to_string(index) + "]")
    {
    }

    // Throws std::runtime_error and never returns. The callers rely on that: they carry on after a
    // failed check without a return of their own. An empty field names the camera object itself,
    // without the dot.
    [[noreturn]] void fail(std::string_view field, const std::string& what) const
    {
        std::string msg = prefix_;
        if (!field.empty()) {
            msg += '.';
            msg += field;
        }
        throw std::runtime_error(msg + ": " + what);
    }

    // A JSON number, or a string holding a decimal or 0x-hexadecimal number, within [lo, hi].
    uint64_t integer(const cJSON* item, std::string_view field, uint64_t lo, uint64_t hi) const
    {
        uint64_t v = 0;
        if (cJSON_IsNumber(item)) {
            const double d = item->valuedouble;
            // These tests come before the cast because converting a NaN, a negative or a too large
            // double to uint64_t is undefined. The last bound is 2^64 exactly; UINT64_MAX itself
            // has no double and would round up to it. A JSON number above 2^53 may already have
            // been rounded by the parser, so large values that must be exact are given as strings.
            if (!std::isfinite(d) || d < 0 || d != std::floor(d) || d >= 18446744073709551616.0)
                fail(field, "must be a whole number from " + hex(lo) + " to " + hex(hi));
            v = static_cast<uint64_t>(d);
        } else if (cJSON_IsString(item)) {
            v = parse_digits(item->valuestring, field);
        } else {
            fail(field, "must be a number or a numeric string");
        }
        // Both notations meet here, so 40 and "0x28" pass the same range test. Both ends of the
        // range are allowed.
        if (v < lo || v > hi)
            fail(field, hex(v) + " is outside " + hex(lo) + " ... " + hex(hi));
        return v;
    }

    uint32_t u32(const cJSON* item, std::string_view field, uint32_t lo = 0, uint32_t hi = UINT32_MAX) const
    {
        // The cast loses nothing, since integer() has refused whatever lies above hi, and hi is
        // itself 32 bits wide.
        return static_cast<uint32_t>(integer(item, field, lo, hi));
    }

    bool flag(const cJSON* item, std::string_view field) const
    {
        if (!cJSON_IsBool(item))
            fail(field, "must be true or false");
        return cJSON_IsTrue(item);
    }

    // Printable ASCII text of at most max_len bytes.
    std::string text(const cJSON* item, std::string_view field, std::size_t max_len) const
    {
        if (!cJSON_IsString(item))
            fail(field, "must be a text");
        std::string s = item->valuestring;
        if (s.size() > max_len)
            fail(field, "longer than " + std::to_string(max_len) + " bytes");
        // Read as unsigned char so that bytes from 0x80 up, such as those of UTF-8 text, count as
        // above 0x7E. An empty text passes; callers that need content test for it themselves.
        for (unsigned char ch : s)
            if (ch < 0x20 || ch > 0x7E)
                fail(field, "holds a character that is not printable ASCII");
        return s;
    }

    // Refuses unknown and repeated keys. Without it a misspelt key would silently leave the
    // default in place, and of two equal keys the lookup would use only the first. The prefix
    // serves the error text alone; the comparison uses the bare key. Every key that a parser looks
    // up must also stand in its allowed list.
    void only_keys(const cJSON* obj, std::string_view prefix, std::initializer_list<std::string_view> allowed) const
    {
        // The views point into the strings of the cJSON tree, which outlives this call.
        std::set<std::string_view> seen;
        for (const cJSON* it = obj->child; it; it = it->next) {
            const std::string_view key = it->string ? it->string : "";
            const std::string field = std::string(prefix) + std::string(key);
            if (std::find(allowed.begin(), allowed.end(), key) == allowed.end())
                fail(field, "unknown field");
            if (!seen.insert(key).second)
                fail(field, "appears more than once");
        }
    }

private:
    // Accepts digits only: no sign, no blanks, no suffix. "0x1F" runs as 1, then 1 * 16 + 15 = 31.
    // A leading zero does not mean octal, so "010" is 10.
    uint64_t parse_digits(std::string_view s, std::string_view field) const
    {
        // Taken before the 0x is removed, so the message shows the text as it was written, cut to
        // 40 characters.
        const std::string shown = "\"" + std::string(s.substr(0, 40)) + "\"";
        unsigned base = 10;
        // A bare "0x" is too short to match, stays decimal and then fails on the x.
        if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
            base = 16;
            s.remove_prefix(2);
        }
        if (s.empty())
            fail(field, shown + " is not a number");
        uint64_t v = 0;
        for (char c : s) {
            unsigned d;
            if (c >= '0' && c <= '9')
                d = static_cast<unsigned>(c - '0');
            else if (base == 16 && c >= 'a' && c <= 'f')
                d = static_cast<unsigned>(c - 'a' + 10);
            else if (base == 16 && c >= 'A' && c <= 'F')
                d = static_cast<unsigned>(c - 'A' + 10);
            else
                fail(field, shown + " is not a number");
            // Tests before multiplying, because unsigned overflow would wrap silently. It is v *
            // base + d <= UINT64_MAX solved for v. With v = 1844674407370955161 in base 10, a next
            // digit of 5 just fits and gives UINT64_MAX, while a 6 lowers the bound by one and is
            // refused.
            if (v > (UINT64_MAX - d) / base)
                fail(field, shown + " is too large");
            v = v * base + d;
        }
        return v;
    }

    std::string prefix_;
};

// Lets unique_ptr release the tree, also when a failed check throws halfway through the cameras.
struct cjson_free {
    void operator()(cJSON* p) const { cJSON_Delete(p); }
};

// Returns the links in the order given, which is kept as written and not sorted. The result holds
// 1 to 8 different numbers, each below board_links; later code uses them as indexes and counts
// without testing again.
std::vector<uint32_t> link_list(const field_reader& r, const cJSON* item, std::string_view field, uint32_t board_links)
{
    if (!cJSON_IsArray(item))
        r.fail(field, "must be an array of link numbers");
    const int n = cJSON_GetArraySize(item);
    if (n < 1 || n > 8)
        r.fail(field, "must hold 1 to 8 links");
    std::vector<uint32_t> out;
    for (const cJSON* it = item->child; it; it = it->next) {
        // Each pass either appends one link or throws, so the size of out is also the index of the
        // current element.
        const std::string f = std::string(field) + "[" + std::to_string(out.size()) + "]";
        const uint32_t l = r.u32(it, f, 0, 7);
        if (l >= board_links)
            r.fail(f, "link " + std::to_string(l) + " is not on the board (" + std::to_string(board_links) +
                          " links)");
        if (std::find(out.begin(), out.end(), l) != out.end())
            r.fail(f, "link " + std::to_string(l) + " is given twice");
        out.push_back(l);
    }
    return out;
}

// Overwrites only the faults that are present; an absent key keeps the value f already had.
void parse_faults(const field_reader& r, const cJSON* obj, camera_faults& f)
{
    if (!cJSON_IsObject(obj))
        r.fail("faults", "must be an object");
    r.only_keys(obj, "faults.",
                {"lose_acks", "late_ack_ms", "partial_acks", "corrupt_acks", "foreign_tag_acks", "short_read_acks",
                 "error_acks", "error_code", "wait_acks", "wait_ms", "wait_gap_ms", "endless_wait",
                 "dead_connections", "foreign_master_host_id", "phy_never_ready", "test_error_ppm"});
    // Ties a key to its 32-bit target and its inclusive range. A new fault of this kind needs a
    // row here and its key in the only_keys list above, or it is refused as unknown.
    struct counter {
        const char* key;
        uint32_t* value;
        uint32_t lo, hi;
    };
    const counter counters[] = {
        {"lose_acks", &f.lose_acks, 0, UINT32_MAX},
        {"late_ack_ms", &f.late_ack_ms, 0, max_delay_ms},
        {"partial_acks", &f.partial_acks, 0, UINT32_MAX},
        {"corrupt_acks", &f.corrupt_acks, 0, UINT32_MAX},
        {"foreign_tag_acks", &f.foreign_tag_acks, 0, UINT32_MAX},
        {"short_read_acks", &f.short_read_acks, 0, UINT32_MAX},
        {"error_acks", &f.error_acks, 0, UINT32_MAX},
        {"wait_acks", &f.wait_acks, 0, 1000},
        {"wait_ms", &f.wait_ms, 0, UINT32_MAX},
        {"wait_gap_ms", &f.wait_gap_ms, 1, max_delay_ms},
        {"dead_connections", &f.dead_connections, 0, 0xFF},
        {"test_error_ppm", &f.test_error_ppm, 0, 1000000},
    };
    for (const counter& c : counters)
        if (const cJSON* it = cJSON_GetObjectItemCaseSensitive(obj, c.key))
            *c.value = r.u32(it, std::string("faults.") + c.key, c.lo, c.hi);
    // Read apart from the table, whose targets are uint32_t. The bound of 0xFF makes the narrowing
    // cast lossless.
    if (const cJSON* it = cJSON_GetObjectItemCaseSensitive(obj, "error_code"))
        f.error_code = static_cast<uint8_t>(r.u32(it, "faults.error_code", 0, 0xFF));
    if (const cJSON* it = cJSON_GetObjectItemCaseSensitive(obj, "endless_wait"))
        f.endless_wait = r.flag(it, "faults.endless_wait");
    if (const cJSON* it = cJSON_GetObjectItemCaseSensitive(obj, "phy_never_ready"))
        f.phy_never_ready = r.flag(it, "faults.phy_never_ready");
    if (const cJSON* it = cJSON_GetObjectItemCaseSensitive(obj, "foreign_master_host_id"))
        f.foreign_master_host_id = r.u32(it, "faults.foreign_master_host_id");
}

// Builds one profile and throws at the first bad field, so no half-filled profile gets out. The
// order matters: the links come before ack_links, and the links and speeds both come before
// connection_default, which is derived from them.
camera_profile parse_camera(const field_reader& r, const cJSON* obj, uint32_t board_links,
                            const std::filesystem::path& profile_dir)
{
    if (!cJSON_IsObject(obj))
        r.fail("", "must be an object");
    r.only_keys(obj, "",
                {"links", "ack_links", "vendor", "model", "manufacturer_info", "version", "serial", "user_id",
                 "revision", "versions_supported", "discovery_speed", "speeds", "max_speed", "connection_default",
                 "control_packet_size_max", "hs_up", "sensor_width", "sensor_height", "pixel_formats", "frame_rate",
                 "xml_file", "faults"});
    auto get = [&](const char* key) { return cJSON_GetObjectItemCaseSensitive(obj, key); };

    camera_profile p;
    const cJSON* links = get("links");
    if (!links)
        r.fail("links", "is missing");
    p.links = link_list(r, links, "links", board_links);
    if (const cJSON* it = get("ack_links")) {
        // link_list has already ruled out repeats, so equal length plus membership makes ack_links
        // a reordering of links. For links [0, 1, 2, 3], [1, 0, 3, 2] passes; [0, 1] fails on
        // length and [0, 1, 2, 4] on membership.
        p.ack_links = link_list(r, it, "ack_links", board_links);
        if (p.ack_links.size() != p.links.size())
            r.fail("ack_links", "must have as many entries as \"links\" (" + std::to_string(p.links.size()) + ")");
        for (std::size_t i = 0; i < p.ack_links.size(); ++i)
            if (std::find(p.links.begin(), p.links.end(), p.ack_links[i]) == p.links.end())
                r.fail("ack_links[" + std::to_string(i) + "]",
                       "link " + std::to_string(p.ack_links[i]) + " is not one of the camera's links");
    } else {
        p.ack_links = p.links;
    }

    // Identity texts, bounded by their bootstrap fields (one byte kept for the terminating zero).
    struct text_field {
        const char* key;
        std::string* value;
        std::size_t max_len;
    };
    const text_field texts[] = {
        {"vendor", &p.vendor, 31},   {"model", &p.model, 31},   {"manufacturer_info", &p.manufacturer_info, 47},
        {"version", &p.version, 31}, {"serial", &p.serial, 15}, {"user_id", &p.user_id, 15},
    };
    // An absent key keeps the profile's default, whereas an empty text replaces it.
    for (const text_field& t : texts)
        if (const cJSON* it = get(t.key))
            *t.value = r.text(it, t.key, t.max_len);

    if (const cJSON* it = get("revision"))
        p.revision = r.u32(it, "revision", 0x00010000, 0x0002FFFF);
    if (const cJSON* it = get("versions_supported"))
        p.versions_supported = r.u32(it, "versions_supported", 0, 0xF);

    // Speeds: an explicit list, or every code up to max_speed.
    const cJSON* max_speed = get("max_speed");
    // If the key is absent, p.max_speed still holds the profile's default here, and the steps
    // below either replace it or build the speed list from it.
    if (max_speed) {
        p.max_speed = r.u32(max_speed, "max_speed");
        if (!is_speed_code(p.max_speed))
            r.fail("max_speed", hex(p.max_speed) + " is not a CoaXPress speed code (0x28, 0x30, 0x38, 0x40, 0x48, "
                                                   "0x50, 0x58)");
    }
    if (const cJSON* it = get("speeds")) {
        if (!cJSON_IsArray(it) || cJSON_GetArraySize(it) < 1)
            r.fail("speeds", "must be a non-empty array of speed codes");
        for (const cJSON* s = it->child; s; s = s->next) {
            const std::string f = "speeds[" + std::to_string(p.speeds.size()) + "]";
            const uint32_t code = r.u32(s, f);
            if (!is_speed_code(code))
                r.fail(f, hex(code) + " is not a CoaXPress speed code");
            if (std::find(p.speeds.begin(), p.speeds.end(), code) != p.speeds.end())
                r.fail(f, hex(code) + " is given twice");
            p.speeds.push_back(code);
        }
        // The codes grow with the speed, so the numeric maximum is the fastest one.
        const uint32_t top = *std::max_element(p.speeds.begin(), p.speeds.end());
        // Without max_speed the list decides. With both given they must agree: for speeds [0x28,
        // 0x38], a max_speed of 0x30 is not in the list and 0x28 is below the top, so only 0x38
        // passes.
        if (!max_speed)
            p.max_speed = top;
        else if (std::find(p.speeds.begin(), p.speeds.end(), p.max_speed) == p.speeds.end() || top > p.max_speed)
            r.fail("max_speed", hex(p.max_speed) + " must be the highest of \"speeds\"");
    } else {
        // A max_speed of 0x40 gives 0x28, 0x30, 0x38 and 0x40.
        for (uint32_t code : speed_codes)
            if (code <= p.max_speed)
                p.speeds.push_back(code);
    }
    // Looks at p.speeds when called, so it is of use only once the list above is complete.
    auto runs = [&](uint32_t code) { return std::find(p.speeds.begin(), p.speeds.end(), code) != p.speeds.end(); };
    if (const cJSON* it = get("discovery_speed")) {
        p.discovery_speed = r.u32(it, "discovery_speed");
        // A speed named in the profile must be one the camera runs, but a default that does not
        // fit is replaced without an error. For speeds [0x48, 0x50] and a default outside them,
        // discovery uses 0x48.
        if (!runs(p.discovery_speed))
            r.fail("discovery_speed", hex(p.discovery_speed) + " is not among the camera's speeds");
    } else if (!runs(p.discovery_speed)) {
        // Dereferences the minimum, so p.speeds must not be empty. An explicit list has at least
        // one entry and a given max_speed yields at least 0x28; the profile's default max_speed
        // must be 0x28 or more for the same reason.
        p.discovery_speed = *std::min_element(p.speeds.begin(), p.speeds.end());
    }
    if (const cJSON* it = get("connection_default")) {
        // Any 32-bit value: a camera may report a default that no host can use (a test of hosts).
        p.connection_default = r.u32(it, "connection_default");
    } else {
        // Link count in the upper 16 bits, speed code in the lower; the shift binds tighter than
        // the or. Four links at 0x40 give 0x00040040.
        p.connection_default = static_cast<uint32_t>(p.links.size()) << 16 | p.max_speed;
    }
    if (const cJSON* it = get("control_packet_size_max"))
        p.control_packet_size_max = r.u32(it, "control_packet_size_max", 0, max_packet_size);
    if (const cJSON* it = get("hs_up"))
        p.hs_up = r.flag(it, "hs_up");

    if (const cJSON* it = get("sensor_width"))
        p.sensor_width = r.u32(it, "sensor_width", 1, 65535);
    if (const cJSON* it = get("sensor_height"))
        p.sensor_height = r.u32(it, "sensor_height", 1, 65535);
    if (const cJSON* it = get("pixel_formats")) {
        // The test for less than 1 comes first, so the int count is positive when it is cast to an
        // unsigned type.
        if (!cJSON_IsArray(it) || cJSON_GetArraySize(it) < 1 ||
            static_cast<std::size_t>(cJSON_GetArraySize(it)) > max_pixel_formats)
            r.fail("pixel_formats", "must be an array of 1 to " + std::to_string(max_pixel_formats) + " names");
        for (const cJSON* s = it->child; s; s = s->next) {
            const std::string f = "pixel_formats[" + std::to_string(p.pixel_formats.size()) + "]";
            std::string name = r.text(s, f, 63);
            // text() lets an empty name and any printable character through, so the narrower set
            // of ASCII letters, digits and underscore is enforced here. Names are compared by
            // case, so two that differ only in case both pass.
            if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) {
                    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
                }))
                r.fail(f, "\"" + name + "\" is not a pixel format name");
            if (std::find(p.pixel_formats.begin(), p.pixel_formats.end(), name) != p.pixel_formats.end())
                r.fail(f, "\"" + name + "\" is given twice");
            p.pixel_formats.push_back(std::move(name));
        }
    }
    if (const cJSON* it = get("frame_rate")) {
        // Fractions such as 29.97 are allowed; zero is not. Only a JSON number will do here, not
        // the numeric strings that integer() takes.
        if (!cJSON_IsNumber(it) || !std::isfinite(it->valuedouble) || !(it->valuedouble > 0) ||
            it->valuedouble > 100000)
            r.fail("frame_rate", "must be a number above 0 and at most 100000");
        p.frame_rate = it->valuedouble;
    }
    if (const cJSON* it = get("xml_file")) {
        const std::string name = r.text(it, "xml_file", max_xml_path);
        // The ".." test that follows works on whole path parts and before any disk access.
        // "a..b.xml" passes, while "sub/../cam.xml" is refused although it would end up inside the
        // folder.
        std::filesystem::path file(name);
        if (name.empty())
            r.fail("xml_file", "is empty");
        // The camera's file lies in the profile's folder: a name or a link that leaves it is refused.
        if (!file.is_relative() || std::any_of(file.begin(), file.end(), [](const auto& part) { return part == ".."; }))
            r.fail("xml_file", "\"" + name + "\" leaves the profile's folder");
        // With an empty profile_dir the name stays relative to the working directory, which is why
        // the link check below uses "." as the folder in that case.
        if (!profile_dir.empty())
            file = profile_dir / file;
        // Only an existing path can be resolved through its links; a missing one falls through to
        // the regular file test further down.
        if (std::error_code ec; std::filesystem::exists(file, ec)) {
            const auto folder = std::filesystem::weakly_canonical(profile_dir.empty() ? "." : profile_dir, ec);
            // Both sides are resolved first, so links in the folder's own path do not matter. For
            // folder /p, a target /p/a/cam.xml becomes a/cam.xml and passes, while /q/cam.xml
            // becomes ../q/cam.xml and is refused. An empty result means the two paths could not
            // be related, and is refused too.
            const auto target = std::filesystem::weakly_canonical(file, ec).lexically_relative(folder);
            if (ec || target.empty() || *target.begin() == "..")
                r.fail("xml_file", file.string() + ": a link that leaves the profile's folder");
        }
        // Lower-cased so that CAM.XML is accepted; the stored path keeps its spelling.
        std::string ext = file.extension().string();
        std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
        if (ext != ".xml" && ext != ".zip")
            r.fail("xml_file", file.string() + ": must be a .xml or .zip file");
        // The error_code form turns a failed file query into the field's own message instead of a
        // filesystem_error without the camera index. Folders are refused here as well, since they
        // are not regular files.
        std::error_code ec;
        if (!std::filesystem::is_regular_file(file, ec))
            r.fail("xml_file", file.string() + ": no such file");
        p.xml_file = file;
    }
    if (const cJSON* it = get("faults"))
        parse_faults(r, it, p.faults);
    return p;
}

} // namespace

// Returns the cameras in array order, and an empty array gives an empty vector. Faults found in
// the text are thrown as std::runtime_error whose message starts with the origin. The text need
// not end in a zero byte, since its length is passed to the parser.
std::vector<camera_profile> parse_camera_profiles(std::string_view json, uint32_t board_links,
                                                  const std::filesystem::path& profile_dir, std::string_view origin)
{
    const std::string where(origin);
    if (json.size() > max_cameras_text)
        throw std::runtime_error(where + ": larger than 1 MiB");
    // The upper bound of 8 matches the range of link numbers in link_list and the size of the
    // owner table below.
    if (board_links < 1 || board_links > 8)
        throw std::runtime_error(where + ": the board has " + std::to_string(board_links) + " links");
    const char* end = nullptr;
    // The last argument tells cJSON not to insist on a terminating zero. It then stops after the
    // first JSON value and leaves that position in end, so the loop below has to check the rest.
    std::unique_ptr<cJSON, cjson_free> root(cJSON_ParseWithLengthOpts(json.data(), json.size(), &end, false));
    if (!root) {
        const std::size_t at = end && end >= json.data() ? static_cast<std::size_t>(end - json.data()) : 0;
        throw std::runtime_error(where + ": not valid JSON (near byte " + std::to_string(at) + ")");
    }
    // Blanks and zero bytes may follow, for example when the given length includes a terminator.
    // "[] x" is refused at the x.
    for (const char* q = end; q && q < json.data() + json.size(); ++q)
        if (*q != ' ' && *q != '\t' && *q != '\r' && *q != '\n' && *q != '\0')
            throw std::runtime_error(where + ": text after the JSON array");
    if (!cJSON_IsArray(root.get()))
        throw std::runtime_error(where + ": must be an array of camera objects");
    if (cJSON_GetArraySize(root.get()) > 8)
        throw std::runtime_error(where + ": more than 8 cameras");

    std::vector<camera_profile> out;
    // Holds -1 while a link is free. Indexing by link number stays within the 8 entries because
    // link_list lets through only numbers below board_links.
    std::vector<int> owner(8, -1); // camera that has each board link
    for (const cJSON* it = root->child; it; it = it->next) {
        // Each pass adds one camera or throws, so the size of out is the index of the camera being
        // read.
        const field_reader r(origin, out.size());
        camera_profile p = parse_camera(r, it, board_links, profile_dir);
        for (std::size_t i = 0; i < p.links.size(); ++i) {
            const uint32_t l = p.links[i];
            // A repeat within one camera was refused by link_list, so a clash is with an earlier
            // camera. With camera 0 on [0, 1] and camera 1 on [1, 2], the error names links[0] of
            // camera 1 and camera 0 as the owner. The ack_links need no such check, being a subset
            // of links.
            if (owner[l] >= 0)
                r.fail("links[" + std::to_string(i) + "]",
                       "link " + std::to_string(l) + " already belongs to camera " + std::to_string(owner[l]));
            owner[l] = static_cast<int>(out.size());
        }
        out.push_back(std::move(p));
    }
    return out;
}

} // namespace cxp_sim
