// Services that the clients of one board share: port claims, user-event slots and the configuration-flash
// windows. Ownership is keyed by the file object of the calling handle and released when the handle closes.
//
// Set-up: pcie_services_power_up at each power-up (no port claimed, every user-event slot empty and its
// interrupt masked); pcie_services_file_close when a handle closes.
#pragma once

#include "device_context.h"
#include "request_gate.h"

namespace cxp_driver {

void pcie_services_power_up(DEVICE_EXTENSION* ext);
void pcie_services_file_close(DEVICE_EXTENSION* ext, kdf::file_object* file);

// Requests.
request_result pcie_port_claim(const request_call& call, const PCIE_PORT_CLAIM& claim, record_writer<no_record> out);
request_result pcie_port_release(const request_call& call, const no_record& in, record_writer<no_record> out);
request_result pcie_user_event_register(const request_call& call, const PCIE_USER_EVENT& event,
                                        record_writer<no_record> out);
request_result pcie_user_event_unregister(const request_call& call, const uint32_t& slot, record_writer<no_record> out);
// The data of a write follow the record in the input; a read needs an output buffer, also for no bytes.
request_result pcie_flash_read(const request_call& call, const PCIE_FLASH_RW& rw, record_writer<no_record> out,
                               bool information_window);
request_result pcie_flash_write(const request_call& call, const PCIE_FLASH_RW& rw, record_writer<no_record> out,
                                bool information_window);

} // namespace cxp_driver
