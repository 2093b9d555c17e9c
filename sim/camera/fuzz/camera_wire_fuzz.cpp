// The camera's command decoder and the board receiver's acknowledge parser on arbitrary bytes: they either
// decode within bounds or refuse; a decoded acknowledge frames the same body for coax and fibre.
#include "cxp_wire.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

using namespace cxp_sim::wire;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    const std::vector<uint8_t> bytes(data, data + size);
    const decoded_command d = decode_command(bytes);
    if (d.status == decode_status::ok && (d.cmd.data.size() > size || d.cmd.size > 0xFFFFFF))
        std::abort();
    if (const auto ack = receive_ack(bytes)) {
        // Coax: start, type, body, [CRC status], end; fibre: type, body, [CRC word], end.
        if (ack->coax_words.size() != ack->fibre_words.size() + 1 || ack->coax_words.front() != 0xFBFBFBFBu ||
            ack->coax_words.back() != 0xFDFDFDFDu || ack->fibre_words.back() != 0xFDFDFDFDu ||
            4 * ack->fibre_words.size() + 4 != size || (!ack->has_crc && !ack->crc_ok))
            std::abort();
    }
    // What the camera builds, the receiver takes back whole.
    if (size >= 2) {
        const std::vector<uint8_t> payload(data + 2, data + size);
        const auto again = receive_ack(build_ack(data[0] & 1, data[1], data[0] >> 1, payload));
        if (!again || !again->crc_ok)
            std::abort();
    }
    return 0;
}
