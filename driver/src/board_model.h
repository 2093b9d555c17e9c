// The board models the driver serves, one row each: every decision the driver takes by model comes from here.
#pragma once

#include <cstdint>

namespace cxp_driver {

// Paths of a model's configuration images under the system folder (format strings: the port version, and for
// the partial image the variant name).
struct image_set {
    const char* stage2;
    const char* clearing;
    const char* partial;
};

// Where a board's variant name comes from.
enum class variant_source {
    boot_information,   // the flash boot-information block, read when the variant is loaded
    topology,           // the topology register of the loaded design
};

struct board_model {
    uint32_t device_id;
    const char* name;               // the model text of the board-information record
    uint32_t max_speed;             // the link speed code of the FPGA-status record
    const image_set* images;        // nullptr: the board loads no images at power-up
    bool partial_reconfiguration;   // power-up loads the stage-2 design when missing, then the variant's partial image
    variant_source variant;
    uint32_t one_wire_bank;         // register word index of the 1-Wire master
};

// The row of a device id; an id no row names gets the row of an unknown board.
const board_model& pcie_board_model(uint32_t device_id);

} // namespace cxp_driver
