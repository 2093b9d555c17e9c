// FPGA configuration: the configuration access port in PCI configuration space, the image files loaded at
// power-up, the variant name from the flash boot-information block, and image downloads by write requests.
//
// Set-up: pcie_fpga_boot_init when the device is added (the image queue and the port locks: objects of the
// device, freed with it); pcie_fpga_prepare / pcie_fpga_release_hardware around the bus interface of the
// configuration port; pcie_fpga_power_up at each power-up.
#pragma once

#include "device_context.h"

#include <fw_flash/spi_flash.h>

namespace cxp_driver {

kdf::NTSTATUS pcie_fpga_boot_init(DEVICE_EXTENSION* ext);
kdf::NTSTATUS pcie_fpga_prepare(DEVICE_EXTENSION* ext);
void pcie_fpga_release_hardware(DEVICE_EXTENSION* ext);   // safe without a prepare
// Reads the port version and brings the board's images and variant name up as its model asks.
kdf::NTSTATUS pcie_fpga_power_up(DEVICE_EXTENSION* ext);

// The configuration port (word n at the capability offset + 4n).
uint16_t pcie_fpga_read_port_version(DEVICE_EXTENSION* ext);
uint32_t pcie_cfg_read(DEVICE_EXTENSION* ext, uint32_t n);
void pcie_cfg_write(DEVICE_EXTENSION* ext, uint32_t n, uint32_t value);
uint32_t pcie_cfg_read_data(DEVICE_EXTENSION* ext, uint32_t n);
kdf::NTSTATUS pcie_cfg_reset(DEVICE_EXTENSION* ext);

// Image downloads through the port.
kdf::NTSTATUS pcie_fpga_wait_ready(DEVICE_EXTENSION* ext);
kdf::NTSTATUS pcie_fpga_load_full(DEVICE_EXTENSION* ext, const uint8_t* data, size_t length);
kdf::NTSTATUS pcie_fpga_load_partial(DEVICE_EXTENSION* ext, const uint8_t* data, size_t length, bool last);
void pcie_fpga_release(DEVICE_EXTENSION* ext);   // hands the port back: the design switch after a download
kdf::NTSTATUS pcie_fpga_load_file(DEVICE_EXTENSION* ext, const char* path, bool last);
kdf::NTSTATUS pcie_fpga_load_stage2_file(DEVICE_EXTENSION* ext);
kdf::NTSTATUS pcie_fpga_load_partial_files(DEVICE_EXTENSION* ext);
void pcie_read_flash_header(DEVICE_EXTENSION* ext);

// Register hooks of the flash protocol over the register window (word indices; outside the window reads give
// 0 and writes are dropped).
uint32_t pcie_bar_read(DEVICE_EXTENSION* ext, uint32_t index);
void pcie_bar_write(DEVICE_EXTENSION* ext, uint32_t index, uint32_t value);
spi_reg_hooks pcie_flash_hooks(DEVICE_EXTENSION* ext);

} // namespace cxp_driver
