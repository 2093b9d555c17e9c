// Camera register and memory access of a card handle: requests split into pieces that fit the camera's control
// packets, under the card handle's camera lock, with the fall-backs for cameras that cannot deliver a large
// piece.
#pragma once

#include <cxp_board/card_handle.h>

#include <cstdint>

// Writes size bytes at the camera address in pieces of stride bytes (0 = 100). GC_ERR_INVALID_HANDLE without a
// card handle or driver handle, GC_ERR_IO without a camera connection, GC_ERR_INVALID_PARAMETER without data or
// size; else the last piece's result.
int32_t remote_device_write(card_handle* card, uint32_t address, const void* data, int64_t size, bool no_swap,
                            uint32_t stride = 100);
// Reads *size bytes at the camera address; string mode reads a NUL-terminated text (the XML URL) and sets *size
// to its length. 0, -1, -2 (string mode) or CXP_CTRL_CRC (a piece failed its CRC check: retry with a smaller
// stride).
int32_t remote_device_read(card_handle* card, uint32_t address, void* buffer, int64_t* size, bool string_mode,
                           bool no_swap, uint32_t stride);
// size / 4 single-word reads without swap; the caller holds the camera lock. 0 or -1.
int32_t remote_device_read_words(card_handle* card, uint32_t address, void* buffer, int64_t size);
