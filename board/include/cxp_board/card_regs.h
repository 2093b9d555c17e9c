// The board's 32-bit registers as the library names them.
//
// Register groups that exist once per DMA channel or per CXP port are named by their channel-0 / port-0 index and
// relocated with the card handle's channel or port:
//
//   0x2000..0x20FF  per DMA channel   index + channel x 0x100
//   0x2800..0x28FF  per CXP port      index + port x 0x100
//   0x20..0x2F      per DMA channel   index + channel x 0x10
//   anything else   board-wide        unchanged
//
// Register r of CXP link l is index 0x1000 + l x 0x100 + r (the per-link bank, never relocated).
#pragma once

#include <cxp_board/card_handle.h>

#include <cstddef>
#include <cstdint>

namespace cxp_reg {
// Board-wide registers.
inline constexpr uint32_t pcie_link_status = 0x10;
inline constexpr uint32_t link_reset_0 = 0x108;   // link reset steps 0..3, written with a link mask
inline constexpr uint32_t link_reset_1 = 0x109;
inline constexpr uint32_t link_reset_2 = 0x10A;
inline constexpr uint32_t link_reset_3 = 0x10B;
inline constexpr uint32_t pocxp_control = 0x300;   // 2 bits per link: 0 on with detection, 2 off, 3 forced on
inline constexpr uint32_t pocxp_all_off = 0xAA;
inline constexpr uint32_t pocxp_all_on = 0;
inline constexpr uint32_t link_led_base = 0x800;   // + link x 0x10
inline constexpr uint32_t link_speed_base = 0xA00; // + link
inline constexpr uint32_t link_port_base = 0xA10;  // + link
inline constexpr uint32_t port_links_base = 0xA20; // + port
inline constexpr uint32_t port_ready_base = 0xA30; // + port

// Per-channel window (relocated by channel).
inline constexpr uint32_t ch_port = 0x2008;
inline constexpr uint32_t ch_stream0_id = 0x2010;
inline constexpr uint32_t ch_stream1_id = 0x2014;
inline constexpr uint32_t ch_lines = 0x2015;
inline constexpr uint32_t ch_frame_counter = 0x2020;
inline constexpr uint32_t ch_frame_size = 0x2050;

// Per-port window (relocated by port).
inline constexpr uint32_t trig_mode = 0x2800;
inline constexpr uint32_t trig_width = 0x2802;
inline constexpr uint32_t trig_period = 0x2803;
inline constexpr uint32_t trig_count = 0x2804;
inline constexpr uint32_t trig_start = 0x2805;
inline constexpr uint32_t port_enable = 0x280A;

// Per-link bank.
inline constexpr uint32_t link_bank_base = 0x1000;
inline constexpr uint32_t link_bank_stride = 0x100;
inline constexpr uint32_t lk_delay_unit = 0x08;
} // namespace cxp_reg

// The index a channel-0 / port-0 register name reaches for the given channel and port.
uint32_t relocate_card_reg(uint32_t index, uint32_t channel, uint32_t port);

// Relocated single-register access; nothing / 0 when the handle is not open.
void write_card_reg(card_handle* card, uint32_t index, uint32_t value);
uint32_t read_card_reg(card_handle* card, uint32_t index);

// The per-link bank; nothing / 0 when the handle is not open.
void write_link_reg(card_handle* card, uint32_t link, uint32_t r, uint32_t value);
uint32_t read_link_reg(card_handle* card, uint32_t link, uint32_t r);

// Locked byte-buffer accessors of the GenApi register ports. set: -1 when the handle, its driver handle, the
// buffer or the size is missing, -2 for a size above 4, else writes the bytes as a little-endian value and returns
// 0. get: -1 when anything is missing; copies the low size bytes of the value (nothing for a size above 4) and
// returns 0; -1015 when the read throws.
int32_t set_card_reg(card_handle* card, uint32_t index, const void* buffer, std::size_t size);
int32_t get_card_reg(card_handle* card, uint32_t index, void* buffer, std::size_t size);

// Speed change of the links in the mask: speed code per link, the four reset steps around the serdes lock time.
void reset_links(card_handle* card, uint32_t link_mask, uint32_t speed_code, uint32_t lock_time_ms);

// Sleeps at least ms milliseconds; every delay of the library goes through it.
void sleep_ms(uint32_t ms);

// Delay unit of the connection's master link: 0 standard, 1 = 2 ns.
void set_delay_unit(cxp_device* camera, uint32_t unit);
