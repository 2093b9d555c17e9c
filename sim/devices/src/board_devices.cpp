/*
 * Turns a JSON settings text into device settings and builds the simulated devices of one board
 * from them. The parser checks the text strictly and throws on the first problem it meets.
 * attach_devices then builds one devices_block from the settings and the board profile, stores it
 * in the board core under a fixed key, and routes register offsets to its members. From then on
 * register accesses reach the devices through handlers that hold the block's address, so the block
 * must live as long as the core can call them. devices_of finds the same block again by that key.
 */
#include "cxp_sim/board_devices.h"

#include <algorithm>
#include <cjson/cJSON.h>

#include <charconv>
#include <cmath>
#include <stdexcept>

namespace cxp_sim {

namespace {

constexpr uint32_t reg_config_state = 0x420, reg_fpga_version = 0x444, reg_stage2_id = 0x448, reg_topology = 0x458;
// Checked before the JSON parser sees the text: 65536 bytes still pass, 65537 are refused.
constexpr size_t max_settings_text = 64 * 1024;

// Type, range and length checks for cJSON items. Each one returns a plain value or throws, so the
// parser below has no error paths of its own. Messages carry the origin and the dotted field name,
// as in: devices: "flash.file": empty.
struct json_reader {
    std::string origin;

    // Callers count on this not returning: they use the checked value right after the test, for
    // example by dereferencing an optional that the test found empty.
    [[noreturn]] void fail(const std::string& field, const std::string& why) const
    {
        throw std::runtime_error(origin + ": \"" + field + "\": " + why);
    }

    // Refuses a misspelled key instead of ignoring it. A new setting therefore has to be added to
    // the key list of its section as well as read, or texts that use it are rejected. Names are
    // compared with their case.
    void only_keys(const cJSON* obj, const std::string& where, std::initializer_list<const char*> keys) const
    {
        for (const cJSON* c = obj->child; c; c = c->next) {
            bool known = false;
            // The null test comes first because a string_view must not be made from a null
            // pointer.
            for (const char* k : keys)
                known |= c->string && std::string_view(c->string) == k;
            if (!known)
                fail(where + (where.empty() ? "" : ".") + (c->string ? c->string : "?"), "unknown field");
        }
    }

    // Takes a JSON number or a text, since JSON itself has no hexadecimal form: 31, "31" and
    // "0x1F" all give 31. A minus sign in a text fails, as from_chars accepts none for an unsigned
    // type, and a text too big for 64 bits fails through its error code.
    uint64_t number(const cJSON* item, const std::string& field, uint64_t max) const
    {
        uint64_t v = 0;
        if (cJSON_IsNumber(item)) {
            const double d = item->valuedouble;
            // The range is tested before the cast because converting a double outside the target's
            // range is undefined. 1e3 passes as 1000, while 1.5 fails because its floor is 1.
            if (d < 0 || d != std::floor(d) || d > static_cast<double>(max))
                fail(field, "not an integer from 0 to " + std::to_string(max));
            v = static_cast<uint64_t>(d);
        } else if (cJSON_IsString(item)) {
            std::string_view s = item->valuestring;
            int base = 10;
            // A bare "0x" is too short for this branch. It is read as decimal, stops at the x and
            // is refused below for its leftover character.
            if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
                s.remove_prefix(2);
                base = 16;
            }
            auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
            if (s.empty() || ec != std::errc() || p != s.data() + s.size())
                fail(field, "not a number");
        } else {
            fail(field, "not a number");
        }
        // Needed for the text form, which has not been compared with max so far.
        if (v > max)
            fail(field, "larger than " + std::to_string(max));
        return v;
    }

    bool boolean(const cJSON* item, const std::string& field) const
    {
        if (!cJSON_IsBool(item))
            fail(field, "not true or false");
        return cJSON_IsTrue(item);
    }

    // The limit counts bytes, not characters, so a two-byte UTF-8 character uses two. A text of
    // exactly max bytes passes.
    std::string text(const cJSON* item, const std::string& field, size_t max) const
    {
        if (!cJSON_IsString(item))
            fail(field, "not a text");
        std::string s = item->valuestring;
        if (s.size() > max)
            fail(field, "longer than " + std::to_string(max) + " bytes");
        return s;
    }

    // Has to run before only_keys, which follows the child list: the items of an array are
    // children too, but have no names.
    const cJSON* object(const cJSON* item, const std::string& field) const
    {
        if (!cJSON_IsObject(item))
            fail(field, "not an object");
        return item;
    }
};

// The devices of one board; their handlers are installed in the board core, which keeps this object alive.
class devices_block {
public:
    // A missing serial gives the 1-Wire part an empty memory, and it then ignores commands like an
    // absent chip. A serial that is present but empty still gives a full memory image.
    devices_block(const board& b, const board_profile& profile, const devices_settings& s)
        : port_(port_settings(b, profile)),
          spi_(make_flash(s), s.spi),
          one_wire_(s.serial ? eeprom_with_serial(*s.serial) : std::vector<uint8_t>{}),
          thermal_(s.thermal),
          devices_{port_, spi_, one_wire_, thermal_}
    {
        // The faults are passed on even when the settings text has no config_port section; the
        // port then gets the defaults of config_port_faults.
        const config_port_faults& f = s.port_faults;
        port_.inject_busy(f.busy_reads);
        port_.inject_error_at_word(f.error_at_word);
        port_.inject_overflow_at_word(f.overflow_at_word);
        port_.set_stuck_error(f.stuck_error);
        port_.set_startup_delay(f.startup_delay);
    }

    board_devices& devices() { return devices_; }

    // The handlers capture this, so the block must not be moved or destroyed while the core can
    // still call them. attach_devices hands the block to the core first.
    void install(board_core& core)
    {
        // The running design's registers follow the configuration port; writes keep the core's behaviour
        // (read only, or the link reset step at 0x420).
        core.set_register_handlers(reg_config_state, 4, [this](uint32_t) { return port_.design().config_state; }, {});
        core.set_register_handlers(reg_fpga_version, 4, [this](uint32_t) { return port_.design().fpga_version; }, {});
        core.set_register_handlers(reg_stage2_id, 4, [this](uint32_t) { return port_.design().stage2_id; }, {});
        core.set_register_handlers(reg_topology, 4, [this](uint32_t) { return port_.design().topology; }, {});
        // One pair of handlers serves all offsets of a device: the offset is passed through, and
        // the device model picks the register itself.
        for (uint32_t off : spi_master::offsets)
            core.set_register_handlers(off, 4, [this](uint32_t o) { return spi_.read(o); },
                                       [this](uint32_t o, uint32_t v) { spi_.write(o, v); });
        for (uint32_t off : one_wire_eeprom::offsets)
            core.set_register_handlers(off, 4, [this](uint32_t o) { return one_wire_.read(o); },
                                       [this](uint32_t o, uint32_t v) { one_wire_.write(o, v); });
        for (uint32_t off : thermal_monitor::offsets)
            core.set_register_handlers(off, 4, [this](uint32_t o) { return thermal_.read(o); },
                                       [this](uint32_t o, uint32_t v) { thermal_.write(o, v); });
        // The configuration port is installed as a single range of register_count 32-bit words,
        // not offset by offset like the devices above.
        core.set_config_handlers(fpga_config_port::base, 4 * fpga_config_port::register_count,
                                 [this](uint32_t o) { return port_.read(o); },
                                 [this](uint32_t o, uint32_t v) { port_.write(o, v); });
    }

private:
    // The profile supplies the design that the port starts with. Reads of the four design
    // registers ask the port, not the profile, so they follow whatever design the port holds at
    // that moment. The device id comes from the board's identity.
    static config_port_settings port_settings(const board& b, const board_profile& p)
    {
        config_port_settings s;
        s.device_id = b.identity().device_id;
        s.version_word = p.port_version;
        s.initial.config_state = p.config_state;
        s.initial.fpga_version = p.fpga_version;
        s.initial.stage2_id = p.stage2_id;
        s.initial.topology = p.topology;
        return s;
    }

    // Returns null when no flash is fitted, and the SPI master is then built without a chip.
    static std::unique_ptr<nor_flash> make_flash(const devices_settings& s)
    {
        if (!s.flash_fitted)
            return nullptr;
        auto image = flash_image::open(s.flash_file);
        // Content from the settings is written when no file is named, when a rewrite is asked for,
        // or when the file was empty. Otherwise an existing file keeps its data from earlier runs,
        // and the content settings have no effect on it.
        if (s.flash_content && (s.flash_file.empty() || s.rewrite_flash || image->was_empty()))
            write_flash_content(*image, *s.flash_content);
        return std::make_unique<nor_flash>(std::move(image), s.flash);
    }

    // Members are built in the order they are declared here. devices_ is made from the other four
    // and has to stay last.
    fpga_config_port port_;
    spi_master spi_;
    one_wire_eeprom one_wire_;
    thermal_monitor thermal_;
    board_devices devices_;
};

// attach_devices and devices_of must use the same key. The cast in devices_of also relies on
// nothing but a devices_block being stored under it.
constexpr const char* devices_key = "devices";

} // namespace

// Settings missing from the text keep the defaults of devices_settings, except the serial, which
// is cleared. An empty text is an error here, so make_board does not call this without one.
devices_settings parse_devices_settings(std::string_view json, std::string_view origin,
                                        const std::filesystem::path& base_dir)
{
    json_reader r{std::string(origin)};
    if (json.size() > max_settings_text)
        r.fail("", "settings text too long");
    // The view need not end in a zero byte, hence the parse call with a length. The unique_ptr
    // frees the tree when a check throws; the item pointers below point into that tree.
    std::unique_ptr<cJSON, void (*)(cJSON*)> root(cJSON_ParseWithLength(json.data(), json.size()), cJSON_Delete);
    if (!root)
        r.fail("", "not valid JSON");
    r.object(root.get(), "");
    r.only_keys(root.get(), "", {"flash", "serial", "temperature_code", "fan", "config_port"});
    devices_settings s;
    if (const cJSON* f = cJSON_GetObjectItemCaseSensitive(root.get(), "flash")) {
        r.object(f, "flash");
        r.only_keys(f, "flash",
                    {"fitted", "file", "jedec_id", "program_polls", "erase_4k_polls", "erase_64k_polls", "stuck_busy",
                     "content", "name", "prefix", "identity", "vendor", "model", "rewrite"});
        // Creates the flash_spec on first use, so any one of content, name, prefix, identity,
        // vendor or model is enough to ask for content. With none of them flash_content stays
        // empty and make_flash writes nothing.
        auto content = [&]() -> flash_spec& {
            if (!s.flash_content)
                s.flash_content.emplace();
            return *s.flash_content;
        };
        if (const cJSON* i = cJSON_GetObjectItemCaseSensitive(f, "content")) {
            const std::string name = r.text(i, "flash.content", 32);
            const auto c = flash_content_from_name(name);
            if (!c)
                r.fail("flash.content", "\"" + name + "\" is not blank, boot-info, bad-end-mark or long-name");
            content().content = *c;
        }
        if (const cJSON* i = cJSON_GetObjectItemCaseSensitive(f, "name"))
            content().name = r.text(i, "flash.name", 64);
        if (const cJSON* i = cJSON_GetObjectItemCaseSensitive(f, "prefix"))
            content().prefix = r.text(i, "flash.prefix", 64);
        // One word sets two flags: "good" means a record with a correct sum, "bad_checksum" a
        // record whose sum is spoiled when it is written, and "absent" no record.
        if (const cJSON* i = cJSON_GetObjectItemCaseSensitive(f, "identity")) {
            const std::string v = r.text(i, "flash.identity", 32);
            if (v == "absent") {
                content().identity = false;
            } else if (v == "good" || v == "bad_checksum") {
                content().identity = true;
                content().bad_identity_checksum = v == "bad_checksum";
            } else {
                r.fail("flash.identity", "\"" + v + "\" is not absent, good or bad_checksum");
            }
        }
        // 63 bytes leave room for a terminator in the 64-byte field. Longer texts are refused
        // here, because make_identity_record would cut them without notice.
        if (const cJSON* i = cJSON_GetObjectItemCaseSensitive(f, "vendor"))
            content().vendor = r.text(i, "flash.vendor", 63);
        if (const cJSON* i = cJSON_GetObjectItemCaseSensitive(f, "model"))
            content().model = r.text(i, "flash.model", 63);
        if (const cJSON* i = cJSON_GetObjectItemCaseSensitive(f, "rewrite"))
            s.rewrite_flash = r.boolean(i, "flash.rewrite");
        if (const cJSON* i = cJSON_GetObjectItemCaseSensitive(f, "stuck_busy"))
            s.flash.stuck_busy = r.boolean(i, "flash.stuck_busy");
        if (const cJSON* i = cJSON_GetObjectItemCaseSensitive(f, "fitted"))
            s.flash_fitted = r.boolean(i, "flash.fitted");
        if (const cJSON* i = cJSON_GetObjectItemCaseSensitive(f, "file")) {
            std::filesystem::path p = r.text(i, "flash.file", 4096);
            // An empty flash_file means "no file" further on, and an empty path counts as
            // relative, so the next test would let it through.
            if (p.empty())
                r.fail("flash.file", "empty");
            // The flash file lives in the board state folder: a name that leaves it is refused.
            if (!p.is_relative() || std::any_of(p.begin(), p.end(), [](const auto& part) { return part == ".."; }))
                r.fail("flash.file", "\"" + p.string() + "\" leaves the board state folder");
            // With no base folder the path stays relative and is resolved against the working
            // directory.
            s.flash_file = base_dir.empty() ? p : base_dir / p;
        }
        if (const cJSON* i = cJSON_GetObjectItemCaseSensitive(f, "jedec_id")) {
            const auto id = static_cast<uint32_t>(r.number(i, "flash.jedec_id", 0xFFFFFF));
            // Lowest byte first: 0x123456 is stored as 0x56, 0x34, 0x12.
            for (int k = 0; k < 3; ++k)
                s.flash.jedec_id[k] = static_cast<uint8_t>(id >> (8 * k));
        }
        // The maximum passed to number() keeps the casts to 32 bits lossless.
        const uint64_t max_polls = 1000000;
        if (const cJSON* i = cJSON_GetObjectItemCaseSensitive(f, "program_polls"))
            s.flash.program_polls = static_cast<uint32_t>(r.number(i, "flash.program_polls", max_polls));
        if (const cJSON* i = cJSON_GetObjectItemCaseSensitive(f, "erase_4k_polls"))
            s.flash.erase_4k_polls = static_cast<uint32_t>(r.number(i, "flash.erase_4k_polls", max_polls));
        if (const cJSON* i = cJSON_GetObjectItemCaseSensitive(f, "erase_64k_polls"))
            s.flash.erase_64k_polls = static_cast<uint32_t>(r.number(i, "flash.erase_64k_polls", max_polls));
    }
    if (const cJSON* f = cJSON_GetObjectItemCaseSensitive(root.get(), "config_port")) {
        r.object(f, "config_port");
        r.only_keys(f, "config_port", {"busy_reads", "error_at_word", "overflow_at_word", "stuck_error", "startup_delay"});
        config_port_faults& p = s.port_faults;
        if (const cJSON* i = cJSON_GetObjectItemCaseSensitive(f, "busy_reads"))
            p.busy_reads = static_cast<uint32_t>(r.number(i, "config_port.busy_reads", 0xFFFFFFFF));
        if (const cJSON* i = cJSON_GetObjectItemCaseSensitive(f, "error_at_word"))
            p.error_at_word = r.number(i, "config_port.error_at_word", 0xFFFFFFFF);
        if (const cJSON* i = cJSON_GetObjectItemCaseSensitive(f, "overflow_at_word"))
            p.overflow_at_word = r.number(i, "config_port.overflow_at_word", 0xFFFFFFFF);
        if (const cJSON* i = cJSON_GetObjectItemCaseSensitive(f, "stuck_error"))
            p.stuck_error = r.boolean(i, "config_port.stuck_error");
        if (const cJSON* i = cJSON_GetObjectItemCaseSensitive(f, "startup_delay"))
            p.startup_delay = static_cast<uint32_t>(r.number(i, "config_port.startup_delay", 1000000));
    }
    // A settings text without "serial" means a board without a serial memory. With no settings
    // text at all, the default of devices_settings stays in force.
    s.serial.reset();
    // 16 bytes is the space eeprom_with_serial fills; a longer serial is refused here, not
    // shortened.
    if (const cJSON* i = cJSON_GetObjectItemCaseSensitive(root.get(), "serial"))
        s.serial = r.text(i, "serial", 16);
    if (const cJSON* i = cJSON_GetObjectItemCaseSensitive(root.get(), "temperature_code"))
        s.thermal.temperature_code = static_cast<uint32_t>(r.number(i, "temperature_code", 0xFFFFFFFF));
    if (const cJSON* f = cJSON_GetObjectItemCaseSensitive(root.get(), "fan")) {
        r.object(f, "fan");
        r.only_keys(f, "fan", {"fitted", "full_speed_hz"});
        if (const cJSON* i = cJSON_GetObjectItemCaseSensitive(f, "fitted"))
            s.thermal.fan_fitted = r.boolean(i, "fan.fitted");
        // Zero is accepted, and the thermal monitor then reports a tachometer period of 0, as for
        // a stopped fan.
        if (const cJSON* i = cJSON_GetObjectItemCaseSensitive(f, "full_speed_hz"))
            s.thermal.fan_full_speed_hz = static_cast<double>(r.number(i, "fan.full_speed_hz", 100000));
    }
    return s;
}

// Takes the board over and gives the same one back. If anything throws, the board is destroyed
// with the parameter, so the caller is not left with a half-equipped one.
std::unique_ptr<board> attach_devices(std::unique_ptr<board> inner, const board_profile& profile,
                                      const devices_settings& settings)
{
    if (!inner)
        throw std::invalid_argument("attach_devices: no board");
    board_core* core = core_of(*inner);
    if (!core)
        throw std::invalid_argument("attach_devices: not a simulated board core");
    if (core->kept(devices_key))
        throw std::logic_error("attach_devices: the board has its devices already");
    // The order matters: the constructor may throw while opening the flash, before the core knows
    // of the block, and the core must hold the block before handlers that use its address are
    // installed.
    auto block = std::make_shared<devices_block>(*inner, profile, settings);
    core->keep(devices_key, block);
    block->install(*core);
    return inner;
}

// Returns null for a board without a simulated core and for one without devices. The pointer leads
// into the kept block, so it must not be used after the board is gone.
board_devices* devices_of(board& b)
{
    board_core* core = core_of(b);
    if (!core)
        return nullptr;
    auto block = std::static_pointer_cast<devices_block>(core->kept(devices_key));
    return block ? &block->devices() : nullptr;
}

} // namespace cxp_sim
