// DMA channels: parameters, start with descriptor chains over the locked user buffers, re-arm, completed-buffer
// collection, waits, stop; channel ownership; the interrupt service routine and DPC.
//
// Set-up: pcie_dma_add when the device is added (channel records, wait and stop timers, interrupt, DMA enablers:
// objects of the device, freed with it); pcie_dma_prepare / pcie_dma_release around the mapped register window.
#pragma once

#include "device_context.h"
#include "request_gate.h"

namespace cxp_driver {

kdf::NTSTATUS pcie_dma_add(DEVICE_EXTENSION* ext);
void pcie_dma_prepare(DEVICE_EXTENSION* ext);   // each channel's register block in the mapped window
void pcie_dma_release(DEVICE_EXTENSION* ext);   // safe without a prepare

// Requests (the gate resolved the channel by the row's rule).
request_result pcie_dma_set_param(const request_call& call, const PCIE_DMA_PARAM& param, record_writer<no_record> out);
request_result pcie_dma_start(const request_call& call, const PCIE_DMA_START& start, record_writer<no_record> out);
request_result pcie_dma_stop(const request_call& call, const uint32_t& channel, record_writer<no_record> out);
request_result pcie_dma_wait(const request_call& call, const PCIE_DMA_WAIT_IN& wait,
                             record_writer<PCIE_DMA_FPGA_INFO> out);
request_result pcie_add_buf(const request_call& call, const PCIE_DMA_ADD_BUF& add,
                            record_writer<PCIE_DMA_ADD_BUF_RESULT> out);
request_result pcie_get_buf(const request_call& call, const PCIE_DMA_GET_BUF& get,
                            record_writer<PCIE_DMA_GET_BUF_RESULT> out);

// Channel ownership: a free channel is claimed by one handle; its owner holds it as closing to stop it; a stopped
// or refused channel is freed. Claim and hold are atomic against a handle closing on another thread.
bool pcie_channel_claim(DMA_CHANNEL* channel, kdf::file_object* file);
bool pcie_channel_hold_for_stop(DMA_CHANNEL* channel, kdf::file_object* file);
void pcie_channel_free(DMA_CHANNEL* channel);
// The channel owner while a stop or a close tears the channel down: no other handle can claim it meanwhile.
kdf::file_object* pcie_channel_closing();

// Stops the channel (bounded wait for idle, here), gives its buffers back, signals its event once and cancels its
// held waits and a start held while its buffers are locked. STATUS_UNSUCCESSFUL when the channel stayed busy (it
// is released anyway).
kdf::NTSTATUS pcie_dma_channel_stop(DEVICE_EXTENSION* ext, DMA_CHANNEL* channel);
// Stops every channel the closing handle runs and finishes the stops it asked for that are still held (the first
// step of the file close).
void pcie_dma_close_channels(DEVICE_EXTENSION* ext, kdf::file_object* file);

// Buffers and descriptor chains.
kdf::NTSTATUS pcie_dma_map_buffer(DMA_CHANNEL* channel, DMA_BUFFER* buffer, uint64_t user_address, uint64_t length,
                                  kdf::client_process& process);
void pcie_dma_unmap_buffer(DMA_BUFFER* buffer);   // safe on a partly mapped buffer and twice
kdf::NTSTATUS pcie_dma_build_chain(DMA_CHANNEL* channel, DMA_BUFFER* buffer, uint32_t buffer_index);
void pcie_dma_link_chain(DMA_BUFFER* buffer, uint32_t flags);

} // namespace cxp_driver
