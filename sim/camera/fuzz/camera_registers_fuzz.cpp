// A host that does anything to the link registers of a board with cameras (coax or fibre, faults that answer
// at once): the board never crashes, its FIFO counts stay within their bounds, and every word a FIFO says it
// holds can be read.
#include "cxp_sim/board.h"
#include "cxp_sim/board_core.h"
#include "cxp_sim/camera.h"
#include "cxp_sim/profile.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

constexpr uint32_t fibre_words[] = {0x10C, 0x10D, 0xAF2, 0xA40, 0xA80, 0xA81, 0xA90, 0xA91, 0x108, 0x109, 0x10A, 0x10B,
                                    0xA00, 0xA01};
constexpr uint32_t bank_regs[] = {0x10, 0x11, 0x12, 0x15, 0x16, 0x17, 0x18, 0x18, 0x18, 0x19, 0x20, 0x21,
                                  0x34, 0x70, 0x71, 0x73, 0x7F};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    if (size < 2)
        return 0;
    const bool fibre = data[0] & 1;
    std::string faults = "{";
    if (data[0] & 2)
        faults += "\"corrupt_acks\": 3, ";
    if (data[0] & 4)
        faults += "\"foreign_tag_acks\": 2, \"short_read_acks\": 2, ";
    if (data[0] & 8)
        faults += "\"wait_acks\": 0, \"error_acks\": 1, \"error_code\": 4, ";
    faults += "\"lose_acks\": " + std::to_string(data[1] & 3) + "}";
    cxp_sim::board_profile profile = cxp_sim::parse_profile(
        std::string("{\"device_id\": ") + (fibre ? "132" : "128") +
        ", \"vendor_id\": 1, \"links\": 2, \"topology\": 2, \"port_version\": 1}");
    profile.cameras_json = "[{\"links\": [0, 1], \"ack_links\": [" + std::string(data[0] & 16 ? "1, 0" : "0, 1") +
                           "], \"hs_up\": true, \"control_packet_size_max\": " +
                           std::to_string(16 + (data[1] >> 2) * 64) + ", \"faults\": " + faults + "}]";
    auto b = cxp_sim::board::from_profile(profile);
    cxp_sim::install_cameras(*cxp_sim::core_of(*b), profile);

    // Operations of 5 bytes: selector, value (4 bytes, little-endian).
    for (std::size_t i = 2; i + 5 <= size; i += 5) {
        const uint8_t sel = data[i];
        const uint32_t value =
            data[i + 1] | data[i + 2] << 8 | data[i + 3] << 16 | static_cast<uint32_t>(data[i + 4]) << 24;
        uint32_t offset;
        if (sel & 0x80) {
            offset = 4 * fibre_words[(sel & 0x7F) % std::size(fibre_words)];
        } else {
            const unsigned bank = (sel >> 5 & 1) + 8 * (sel >> 6 & 1);
            offset = 0x4000 + 0x400 * bank + 4 * bank_regs[(sel & 0x1F) % std::size(bank_regs)];
        }
        if (value & 0x100)
            b->read32(offset);
        else
            b->write32(offset, value);
    }
    for (unsigned l = 0; l < 2; ++l) {
        const uint32_t count = b->read32(0x4000 + 0x400 * l + 4 * 0x10);
        if (count > 16384 || (b->read32(0x4000 + 0x400 * l + 4 * 0x34) & 0xFFFF) > 16384)
            std::abort();
        if (fibre && count != 0)
            std::abort(); // the coax FIFO of a fibre board stays empty
        for (uint32_t k = 0; k < count; ++k)
            b->read32(0x4000 + 0x400 * l + 4 * 0x11);
        if (b->read32(0x4000 + 0x400 * l + 4 * 0x10) != 0 && !fibre)
            std::abort();
    }
    return 0;
}
