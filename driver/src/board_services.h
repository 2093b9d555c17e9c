// Services that the clients of one board share: port claims, user-event slots and the configuration-flash
// windows. Ownership is keyed by the file object of the calling handle and released when the handle closes.
//
// Set-up: pcie_port_reset and pcie_user_event_reset at each power-up (no port claimed, every user-event slot
// empty and its interrupt masked); pcie_port_release_all, pcie_user_event_release_all and pcie_flash_release when a
// handle closes.
#pragma once

#include "device_context.h"
#include "request_gate.h"

namespace cxp_driver {

void pcie_port_reset(DEVICE_EXTENSION* ext);
void pcie_user_event_reset(DEVICE_EXTENSION* ext);
void pcie_port_release_all(DEVICE_EXTENSION* ext, kdf::file_object* file);
void pcie_user_event_release_all(DEVICE_EXTENSION* ext, kdf::file_object* file);
// Gives back the board's flash when the handle's flash request ended unfinished.
void pcie_flash_release(DEVICE_EXTENSION* ext, kdf::file_object* file);

// Claims a free port and links that no other port holds for the handle; the refusal is traced.
kdf::NTSTATUS pcie_port_claim_slot(DEVICE_EXTENSION* ext, kdf::file_object* file, uint32_t port, uint32_t link_mask);

// Requests.
request_result pcie_port_claim(const request_call& call, const PCIE_PORT_CLAIM& claim, record_writer<no_record> out);
request_result pcie_port_release(const request_call& call, const no_record& in, record_writer<no_record> out);
request_result pcie_user_event_register(const request_call& call, const PCIE_USER_EVENT& event,
                                        record_writer<no_record> out);
request_result pcie_user_event_unregister(const request_call& call, const uint32_t& slot, record_writer<no_record> out);
// The data of a write follow the record in the input; a read needs an output buffer, also for no bytes. Both run in
// pieces over turns of the board's queue, one flash request of the board at a time: another waits its turn.
request_result pcie_flash_read(const request_call& call, const PCIE_FLASH_RW& rw, record_writer<no_record> out,
                               bool information_window);
request_result pcie_flash_write(const request_call& call, const PCIE_FLASH_RW& rw, record_writer<no_record> out,
                                bool information_window);

} // namespace cxp_driver
