// Board profile parsing.
#include "cxp_sim/profile.h"

#include <cjson/cJSON.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <memory>
#include <set>
#include <stdexcept>

namespace cxp_sim {
namespace {

constexpr std::size_t max_profile_bytes = 1u << 20;
constexpr std::size_t max_hardware_id = 1023;

[[noreturn]] void fail(std::string_view origin, std::string_view field, std::string_view what)
{
    std::string msg(origin);
    msg += ": ";
    if (!field.empty()) {
        msg += "field \"";
        msg += field;
        msg += "\": ";
    }
    msg += what;
    throw std::runtime_error(msg);
}

std::string hex(uint64_t v)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "0x%llX", static_cast<unsigned long long>(v));
    return buf;
}

struct json_deleter {
    void operator()(cJSON* p) const { cJSON_Delete(p); }
};

// Reads an integer written as a JSON number or as a decimal / 0x-hex string, within [lo, hi].
uint64_t get_uint(const cJSON* item, std::string_view origin, const std::string& field, uint64_t lo, uint64_t hi)
{
    uint64_t v = 0;
    if (cJSON_IsNumber(item)) {
        double d = item->valuedouble;
        if (!std::isfinite(d) || d < 0 || d != std::floor(d) || d > 18446744073709549568.0)
            fail(origin, field, "must be a whole number from " + hex(lo) + " to " + hex(hi));
        v = static_cast<uint64_t>(d);
    } else if (cJSON_IsString(item)) {
        std::string_view s = item->valuestring;
        int base = 10;
        if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
            base = 16;
            s.remove_prefix(2);
        }
        if (s.empty() || s.size() > 20)
            fail(origin, field, "\"" + std::string(item->valuestring) + "\" is not a number");
        for (char c : s) {
            int digit;
            if (c >= '0' && c <= '9')
                digit = c - '0';
            else if (base == 16 && c >= 'a' && c <= 'f')
                digit = c - 'a' + 10;
            else if (base == 16 && c >= 'A' && c <= 'F')
                digit = c - 'A' + 10;
            else
                fail(origin, field, "\"" + std::string(item->valuestring) + "\" is not a number");
            if (v > (UINT64_MAX - digit) / base)
                fail(origin, field, "\"" + std::string(item->valuestring) + "\" is too large");
            v = v * base + digit;
        }
    } else {
        fail(origin, field, "must be a number or a numeric string");
    }
    if (v < lo || v > hi)
        fail(origin, field, hex(v) + " is outside " + hex(lo) + " ... " + hex(hi));
    return v;
}

// Checks that an object has only the given keys, each once.
void check_keys(const cJSON* obj, std::string_view origin, const std::string& prefix,
                std::initializer_list<std::string_view> allowed)
{
    std::set<std::string_view> seen;
    for (const cJSON* it = obj->child; it; it = it->next) {
        std::string_view key = it->string ? it->string : "";
        bool known = false;
        for (auto a : allowed)
            known = known || a == key;
        if (!known)
            fail(origin, prefix + std::string(key), "unknown field");
        if (!seen.insert(key).second)
            fail(origin, prefix + std::string(key), "appears more than once");
    }
}

const cJSON* member(const cJSON* obj, const char* key) { return cJSON_GetObjectItemCaseSensitive(obj, key); }

const cJSON* required(const cJSON* obj, const char* key, std::string_view origin, const std::string& field)
{
    const cJSON* it = member(obj, key);
    if (!it)
        fail(origin, field, "is missing");
    return it;
}

} // namespace

board_profile parse_profile(std::string_view json, std::string_view origin)
{
    if (json.size() > max_profile_bytes)
        fail(origin, "", "larger than 1 MiB");
    const char* end = nullptr;
    std::unique_ptr<cJSON, json_deleter> root(cJSON_ParseWithLengthOpts(json.data(), json.size(), &end, false));
    if (!root) {
        std::size_t at = end && end >= json.data() ? static_cast<std::size_t>(end - json.data()) : 0;
        fail(origin, "", "not valid JSON (near byte " + std::to_string(at) + ")");
    }
    for (const char* q = end; q && q < json.data() + json.size(); ++q) {
        if (*q != ' ' && *q != '\t' && *q != '\r' && *q != '\n' && *q != '\0')
            fail(origin, "", "text after the JSON object (near byte " + std::to_string(q - json.data()) + ")");
    }
    const cJSON* r = root.get();
    if (!cJSON_IsObject(r))
        fail(origin, "", "must be a JSON object");
    check_keys(r, origin, "",
               {"device_id", "vendor_id", "hardware_id", "location", "links", "topology", "port_version",
                "firmware", "frame_rate", "bar0_length", "name", "comment", "pcie_link_status", "board_info",
                "devices", "cameras"});

    board_profile p;
    p.device_id = static_cast<uint16_t>(get_uint(required(r, "device_id", origin, "device_id"), origin,
                                                 "device_id", 0x80, 0x85));
    p.vendor_id = static_cast<uint16_t>(get_uint(required(r, "vendor_id", origin, "vendor_id"), origin,
                                                 "vendor_id", 0, 0xFFFF));
    p.links = static_cast<uint32_t>(get_uint(required(r, "links", origin, "links"), origin, "links", 1, 8));
    p.topology = static_cast<uint32_t>(get_uint(required(r, "topology", origin, "topology"), origin, "topology",
                                                0, 255));
    p.port_version = static_cast<uint16_t>(get_uint(required(r, "port_version", origin, "port_version"), origin,
                                                    "port_version", 0, 0xFFFF));

    for (const char* text_key : {"name", "comment"}) {
        if (const cJSON* t = member(r, text_key); t && !cJSON_IsString(t))
            fail(origin, text_key, "must be a text");
    }

    if (const cJSON* hw = member(r, "hardware_id")) {
        if (!cJSON_IsString(hw))
            fail(origin, "hardware_id", "must be a text");
        std::string_view s = hw->valuestring;
        if (s.size() > max_hardware_id)
            fail(origin, "hardware_id", "longer than 1023 bytes");
        for (char c : s) {
            if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E)
                fail(origin, "hardware_id", "holds a character outside printable ASCII");
        }
        p.hardware_id = s;
    } else {
        char buf[80];
        std::snprintf(buf, sizeof buf, "PCI\\VEN_%04X&DEV_%04X&SUBSYS_00000000&REV_01", p.vendor_id, p.device_id);
        p.hardware_id = buf;
    }

    if (const cJSON* loc = member(r, "location")) {
        if (!cJSON_IsObject(loc))
            fail(origin, "location", "must be an object with bus, device and function");
        check_keys(loc, origin, "location.", {"bus", "device", "function"});
        p.bus = static_cast<uint8_t>(get_uint(required(loc, "bus", origin, "location.bus"), origin, "location.bus",
                                              0, 255));
        p.device = static_cast<uint8_t>(get_uint(required(loc, "device", origin, "location.device"), origin,
                                                 "location.device", 0, 31));
        p.function = static_cast<uint8_t>(get_uint(required(loc, "function", origin, "location.function"), origin,
                                                   "location.function", 0, 7));
    }

    if (const cJSON* fw = member(r, "firmware")) {
        if (!cJSON_IsObject(fw))
            fail(origin, "firmware", "must be an object");
        check_keys(fw, origin, "firmware.", {"config_state", "fpga_version", "stage2_id"});
        if (const cJSON* v = member(fw, "config_state"))
            p.config_state = static_cast<uint32_t>(get_uint(v, origin, "firmware.config_state", 0, 0xFFFFFFFF));
        if (const cJSON* v = member(fw, "fpga_version"))
            p.fpga_version = static_cast<uint32_t>(get_uint(v, origin, "firmware.fpga_version", 0, 0xFFFFFFFF));
        if (const cJSON* v = member(fw, "stage2_id"))
            p.stage2_id = static_cast<uint32_t>(get_uint(v, origin, "firmware.stage2_id", 0, 0xFFFFFFFF));
    }

    if (const cJSON* fr = member(r, "frame_rate")) {
        if (!cJSON_IsNumber(fr) || !std::isfinite(fr->valuedouble) || fr->valuedouble <= 0 ||
            fr->valuedouble > 100000)
            fail(origin, "frame_rate", "must be a number above 0 and at most 100000");
        p.frame_rate = fr->valuedouble;
    }

    if (const cJSON* bl = member(r, "bar0_length")) {
        uint64_t v = get_uint(bl, origin, "bar0_length", 0x10000, 0x1000000);
        if (v & (v - 1))
            fail(origin, "bar0_length", "must be a power of two");
        p.bar0_length = static_cast<uint32_t>(v);
    }

    if (const cJSON* v = member(r, "pcie_link_status"))
        p.pcie_link_status = static_cast<uint32_t>(get_uint(v, origin, "pcie_link_status", 0, 0xFFFFFFFF));

    if (const cJSON* bi = member(r, "board_info")) {
        if (!cJSON_IsObject(bi))
            fail(origin, "board_info", "must be an object");
        check_keys(bi, origin, "board_info.", {"hardware", "revision", "index", "sub_index"});
        if (const cJSON* v = member(bi, "hardware"))
            p.info_hardware = static_cast<uint8_t>(get_uint(v, origin, "board_info.hardware", 0, 255));
        if (const cJSON* v = member(bi, "revision"))
            p.info_revision = static_cast<uint8_t>(get_uint(v, origin, "board_info.revision", 0, 255));
        if (const cJSON* v = member(bi, "index"))
            p.board_index = static_cast<uint8_t>(get_uint(v, origin, "board_info.index", 0, 15));
        if (const cJSON* v = member(bi, "sub_index"))
            p.board_sub_index = static_cast<uint8_t>(get_uint(v, origin, "board_info.sub_index", 0, 15));
    }

    if (const cJSON* dv = member(r, "devices")) {
        if (!cJSON_IsObject(dv))
            fail(origin, "devices", "must be an object");
        std::unique_ptr<char, void (*)(void*)> text(cJSON_PrintUnformatted(dv), cJSON_free);
        if (!text)
            fail(origin, "devices", "cannot be kept (out of memory)");
        p.devices_json = text.get();
    }
    if (const cJSON* cams = member(r, "cameras")) {
        if (!cJSON_IsArray(cams))
            fail(origin, "cameras", "must be an array");
        std::unique_ptr<char, void (*)(void*)> text(cJSON_PrintUnformatted(cams), cJSON_free);
        if (!text)
            fail(origin, "cameras", "cannot be kept (out of memory)");
        p.cameras_json = text.get();
    }
    return p;
}

board_profile read_profile(const std::filesystem::path& path)
{
    const std::string origin = path.string();
    std::ifstream in(path, std::ios::binary);
    if (!in)
        fail(origin, "", "cannot be opened");
    std::string text;
    char buf[65536];
    while (in.read(buf, sizeof buf) || in.gcount() > 0) {
        text.append(buf, static_cast<std::size_t>(in.gcount()));
        if (text.size() > max_profile_bytes)
            fail(origin, "", "larger than 1 MiB");
    }
    if (in.bad())
        fail(origin, "", "cannot be read");
    board_profile p = parse_profile(text, origin);
    p.source_dir = path.parent_path();
    return p;
}

} // namespace cxp_sim
