// Register access requests: one register, or a block of registers with or without auto-increment. Indices
// outside the register window read 0 and drop their writes.
#pragma once

#include "request_gate.h"

namespace cxp_driver {

request_result pcie_pio_read(const request_call& call, const PCIE_PIO_MCB_IN& mcb, record_writer<PCIE_PIO_MCB_OUT> out);
request_result pcie_pio_write(const request_call& call, const PCIE_PIO_MCB_IN& mcb, record_writer<no_record> out);
// Words to write follow the record in the input; words read go to the output buffer, which a read needs.
request_result pcie_pio_block(const request_call& call, const PCIE_PIO_BLOCK& block, record_writer<no_record> out);

} // namespace cxp_driver
