// The board models the driver serves.
#include "board_model.h"

namespace cxp_driver {

namespace {

constexpr uint32_t ONE_WIRE_BANK = 0x910;   // the same register bank on every model

// Link speed codes of the FPGA-status record.
constexpr uint32_t SPEED_CXP6 = 0x48;
constexpr uint32_t SPEED_CXP12 = 0x58;

// Initialisers are positional: stage2, clearing, partial. All three are plain strings, so a swap
// still compiles, yet only the partial path takes a second argument, the %s. With version 3 the
// first becomes v3\_static\cxp6_tp2.bin.
constexpr image_set CXP6_IMAGES{"\\SystemRoot\\VirarUrororuZozi\\cxp_quad_cxp6\\v%d\\_static\\cxp6_tp2.bin",
                                "\\SystemRoot\\VirarUrororuZozi\\cxp_quad_cxp6\\v%d\\_static\\cxp6_c0.bin",
                                "\\SystemRoot\\VirarUrororuZozi\\cxp_quad_cxp6\\v%d\\%s\\cxp6_p1.bin"};
constexpr image_set CXP12_IMAGES{"\\SystemRoot\\VirarUrororuZozi\\cxp_quad_cxp12\\v%d\\_static\\cxp12_tp2.bin",
                                 "\\SystemRoot\\VirarUrororuZozi\\cxp_quad_cxp12\\v%d\\_static\\cxp12_c0.bin",
                                 "\\SystemRoot\\VirarUrororuZozi\\cxp_quad_cxp12\\v%d\\%s\\cxp12_p1.bin"};

// Only rows with an image set have partial reconfiguration on; the others pair nullptr with false.
// Keep the two in step when adding a row.
constexpr board_model MODELS[] = {
    // id   name                            speed        images         partial  variant name from
    {0x80, "Corvane Quad CXP6", SPEED_CXP6, &CXP6_IMAGES, true, variant_source::boot_information, ONE_WIRE_BANK},
    {0x81, "Corvane Quad CXP12", SPEED_CXP12, &CXP12_IMAGES, true, variant_source::boot_information, ONE_WIRE_BANK},
    {0x82, "Corvane Quad CXP6 Enhanced", SPEED_CXP12, nullptr, false, variant_source::topology, ONE_WIRE_BANK},
    {0x83, "Corvane Quad CXP12 Enhanced", SPEED_CXP12, nullptr, false, variant_source::topology, ONE_WIRE_BANK},
    {0x84, "Corvane Lumalink QSFP+", SPEED_CXP12, nullptr, false, variant_source::topology, ONE_WIRE_BANK},
};
// Kept outside MODELS so the lookup reaches it only as the fallback; its device_id stays 0,
// whatever id was asked for.
constexpr board_model UNKNOWN_MODEL{0, "Corvane unknown", SPEED_CXP12, nullptr, false, variant_source::topology,
                                    ONE_WIRE_BANK};

} // namespace

const board_model& pcie_board_model(uint32_t device_id)
{
    // Iterating by reference matters: returning a by-value loop copy would leave the caller a
    // dangling reference. The first match wins, so ids must be unique.
    for (const board_model& model : MODELS)
        if (model.device_id == device_id)
            return model;
    return UNKNOWN_MODEL;
}

} // namespace cxp_driver
