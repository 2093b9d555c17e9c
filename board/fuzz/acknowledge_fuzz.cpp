// Fuzz target: the coax and fibre acknowledge parsers on whatever words a link's receive FIFO holds.
//
// Input: byte 0 = flags (bit 0 fibre FIFO, bit 1 swap, bit 2 the fibre packet fails its CRC check), byte 1 = where
// the coax words are cut in two deliveries (in words), then the FIFO words, little-endian.
#include "control_channel_fake_camera.h"
#include "fake_pcie.h"

#include <cxp_board/cxp_control.h>
#include <cxp_board/pcie_client.h>

#include <cstdlib>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2)
        return 0;
    const bool fibre = data[0] & 1;
    fake_pcie::reset();
    fake_pcie::get().boards.push_back(fake_pcie::make_board(0x84, "FUZZ"));
    card_handle card;
    if (!pcie_open(&card, 0))
        std::abort();
    {
        fake_camera camera(0, fibre);
        std::vector<uint32_t> words((size - 2) / 4);
        if (!words.empty())
            std::memcpy(words.data(), data + 2, words.size() * 4);
        cxp_packet rx;
        rx.card = &card;
        rx.link = 3;
        rx.swap = (data[0] >> 1) & 1;
        rx.receive_mode = fibre ? cxp_fibre_receive_mode : 0;

        const size_t cut = std::min<size_t>(data[1], words.size());
        const std::vector<std::vector<uint32_t>> deliveries{
            std::vector<uint32_t>(words.begin(), words.begin() + static_cast<long>(cut)),
            std::vector<uint32_t>(words.begin() + static_cast<long>(cut), words.end())};
        size_t reads_allowed = words.size() + 8;
        for (const auto& part : deliveries) {
            if (fibre && part.empty())
                continue;
            camera.push(3, part, (data[0] >> 2) & 1);
            // Each call either completes an acknowledge or uses up the words waiting: never more calls than words.
            for (size_t calls = 0; calls < reads_allowed; ++calls)
                if (!(fibre ? recv_packet_fifo(&rx) : recv_packet(&rx)))
                    break;
            if (rx.card != &card || rx.link != 3)
                std::abort();   // the parser wrote outside the data words
        }
        if (!fibre && camera.words_waiting(3) != 0)
            std::abort();   // every waiting word was read
        clear_link_read_buffer(&rx);
    }
    pcie_close(&card);
    return 0;
}
