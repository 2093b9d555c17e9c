// The board's driver interface as the library calls it: thin synchronous wrappers, one driver request each.
// Request codes and records are the driver's (cxp_driver/pcie_requests.h). Failures of the driver client are
// printed to standard output.
#pragma once

#include <cxp_board/card_handle.h>
#include <cxp_driver/pcie_requests.h>

#include <cstddef>
#include <cstdint>

inline constexpr uint32_t PCIE_DMA_CLIENT_VERSION = 0x01010003;

// Opens board N (in enumeration order). The handle, or cxp::devif::invalid_handle.
cxp::devif::handle pcie_open_device(uint32_t board);
// Opens board N into the card's device handle and creates the card's completion event.
bool pcie_open(card_handle* card, uint32_t board);
// Closes the device handle and the completion event (when open) and clears both.
void pcie_close(card_handle* card);

void ioctl_write_reg(card_handle* card, uint32_t index, uint32_t value);
// The register's value; 0 when the request fails.
uint32_t ioctl_read_reg(card_handle* card, uint32_t index);
bool ioctl_write_block(card_handle* card, uint32_t start, const uint32_t* words, uint32_t count,
                       uint32_t auto_increment);

// DMA buffers shared with the driver: memory of a memory file that the driver host maps too, so that a frame
// lands in it with a plain copy instead of a write into this process. A buffer is shared with the card's driver
// handle when the card is open and the driver takes it (it is then reachable that way for DMA started on that
// handle, and goes back to the driver when it is freed or the handle closes); otherwise it is still memory that
// DMA reaches the ordinary way. size is rounded up to whole pages; the pages are made at once. Null (with the
// reason printed) when the memory cannot be made.
void* pcie_alloc_dma_buffer(card_handle* card, size_t size);
// Frees a buffer of pcie_alloc_dma_buffer (size as given there). A channel still running on it keeps the
// driver's side of it until the channel stops; this process's side is gone at once. Null is ignored.
void pcie_free_dma_buffer(card_handle* card, void* buffer, size_t size);

bool ioctl_dma_start(card_handle* card, const uint64_t* addresses, uint32_t count, uint32_t buffer_size,
                     uint32_t flags);
bool ioctl_dma_stop(card_handle* card);
bool ioctl_dma_add_buf(card_handle* card, uint32_t buffer_index);
// index: the last completed buffer; count: buffers completed and not yet taken. Not to be used after a failure.
bool ioctl_dma_get_buf(card_handle* card, uint32_t* index, uint32_t* count);
bool ioctl_dma_set_param(card_handle* card, uint32_t line_width, uint32_t line_count, uint32_t line_bytes,
                         uint32_t line_pitch, uint32_t tap_format);

// Creates an auto-reset event and registers it for the user-interrupt slot; event is left empty on failure.
bool ioctl_register_event(card_handle* card, uint32_t slot, cxp::os::Event* event);
// Closes the event, then frees the slot.
bool ioctl_unregister_event(card_handle* card, uint32_t slot, cxp::os::Event* event);

// Both zero the record first, so a failed request leaves an all-zero record.
bool ioctl_get_fpga_status(card_handle* card, cxp_driver::PCIE_FPGA_STATUS* status);
bool ioctl_get_board_info(card_handle* card, cxp_driver::PCIE_BOARD_INFO* info);

bool ioctl_claim_links(card_handle* card, uint32_t link_mask);
void ioctl_release_links(card_handle* card);
// Reads length bytes of the flash information window into out.
bool ioctl_flash_read(card_handle* card, uint32_t offset, uint32_t length, void* out);

uint32_t dma_version();
