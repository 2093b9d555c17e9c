/*
 * Loads a list of named registers from JSON and draws a row for each, with a value field and Write
 * and Read buttons. load() fills the list that draw() walks, and draw() passes button presses to
 * write() and read(). card_reg_access directs these to the card's registers, camera_reg_access to
 * the camera's memory.
 */
#include "cxp_probe/reg_access.h"

#include <cxp_board/camera_memory.h>
#include <cxp_board/card_handle.h>
#include <cxp_board/card_regs.h>
#include <ezgui/item_probe.h>

#include <cjson/cJSON.h>
#include <imgui.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

// Takes a whole number from 0 to 0xFFFFFFFF, or a string in C notation: "0x10" is 16 and "010" is
// octal 8. Trailing characters make a string invalid.
bool parse_address(const cJSON* item, uint32_t* out)
{
    if (cJSON_IsNumber(item)) {
        const double v = item->valuedouble;
        if (v < 0 || v > 4294967295.0 || v != static_cast<double>(static_cast<uint64_t>(v)))
            return false;
        *out = static_cast<uint32_t>(v);
        return true;
    }
    if (cJSON_IsString(item) && item->valuestring) {
        errno = 0;
        char* end = nullptr;
        const unsigned long long v = std::strtoull(item->valuestring, &end, 0);
        // strtoull would accept a minus sign and wrap the value, so it is refused explicitly.
        if (errno || end == item->valuestring || *end || v > 0xFFFFFFFFull || item->valuestring[0] == '-')
            return false;
        *out = static_cast<uint32_t>(v);
        return true;
    }
    return false;
}

} // namespace

reg_access::~reg_access()
{
    cJSON_Delete(document);
}

// All or nothing: one bad entry, too many entries or null text returns false and leaves the
// previous list in place. An empty array is accepted and draws nothing.
bool reg_access::load(const char* json_text)
{
    cJSON* doc = json_text ? cJSON_Parse(json_text) : nullptr;
    std::vector<entry> list;
    bool ok = doc && cJSON_IsArray(doc) && static_cast<std::size_t>(cJSON_GetArraySize(doc)) <= MAX_REGISTERS;
    for (const cJSON* item = ok ? doc->child : nullptr; ok && item; item = item->next) {
        const cJSON* name = cJSON_GetObjectItemCaseSensitive(item, "name");
        uint32_t address = 0;
        ok = cJSON_IsString(name) && name->valuestring && std::strlen(name->valuestring) <= MAX_NAME &&
             parse_address(cJSON_GetObjectItemCaseSensitive(item, "address"), &address);
        if (ok)
            list.push_back({name->valuestring, address});
    }
    if (!ok) {
        cJSON_Delete(doc);
        return false;
    }
    cJSON_Delete(document);
    document = doc;
    registers = std::move(list);
    // values and read_failed run parallel to registers by index, so all three are replaced
    // together.
    values.assign(registers.size(), 0);
    read_failed.assign(registers.size(), 0);
    return true;
}

void reg_access::draw()
{
    if (!document || registers.empty())
        return;
    std::size_t width = 0;
    for (const entry& e : registers)
        width = std::max(width, e.name.size());
    for (std::size_t j = 0; j < registers.size(); ++j) {
        std::string padded = registers[j].name;
        padded.resize(width, ' ');
        ImGui::Text("%s : 0x%08x\n", padded.c_str(), registers[j].address);
        ImGui::SameLine();
        ImGui::SetNextItemWidth(16 * ImGui::GetFontSize());
        const std::string suffix = padded + window_name;
        ImGui::InputInt(("##" + suffix).c_str(), &values[j], 1, 100);
        ImGui::SameLine();
        // The cast keeps the bit pattern, so -1 in the field writes 0xFFFFFFFF.
        if (ImGui::Button(("Write##" + suffix).c_str()))
            write(registers[j].address, static_cast<uint32_t>(values[j]));
        ezgui_probe_item(("Write " + registers[j].name + " " + window_name).c_str());
        ImGui::SameLine();
        if (ImGui::Button(("Read##" + suffix).c_str())) {
            uint32_t value = 0;
            // A failed read leaves the shown value alone and marks the row until a later read
            // succeeds.
            read_failed[j] = !read(registers[j].address, &value);
            if (!read_failed[j])
                values[j] = static_cast<int32_t>(value);
        }
        ezgui_probe_item(("Read " + registers[j].name + " " + window_name).c_str());
        if (read_failed[j]) {
            ImGui::SameLine();
            ImGui::TextUnformatted("Read failed");
        }
    }
}

void card_reg_access::write(uint32_t address, uint32_t value)
{
    write_card_reg(card, address, value);
}

bool card_reg_access::read(uint32_t address, uint32_t* value)
{
    if (!card_is_open(card))
        return false;
    *value = read_card_reg(card, address);
    return true;
}

void camera_reg_access::write(uint32_t address, uint32_t value)
{
    remote_device_write(card, address, &value, 4, false);
}

bool camera_reg_access::read(uint32_t address, uint32_t* value)
{
    // Reads into a local, so the caller's value stays unchanged on failure.
    uint32_t v = 0;
    int64_t size = 4;
    if (remote_device_read(card, address, &v, &size, false, false, 0) != 0)
        return false;
    *value = v;
    return true;
}
