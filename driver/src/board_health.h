// Board health (temperature, fan), the 1-Wire serial, and the board-information and FPGA-status records.
//
// Set-up: pcie_thermal_init when the device is added (the health state and timer, an object of the device);
// pcie_health_prepare / pcie_health_release around the register window (the 1-Wire master, kept across power
// cycles); pcie_thermal_timer_start / pcie_thermal_timer_stop (the timer runs only while the board is powered).
#pragma once

#include "device_context.h"
#include "request_gate.h"

namespace cxp_driver {

kdf::NTSTATUS pcie_thermal_init(DEVICE_EXTENSION* ext);
void pcie_health_prepare(DEVICE_EXTENSION* ext);   // a board without memory for the master reads an empty serial
void pcie_health_release(DEVICE_EXTENSION* ext);   // safe without a prepare and after a failed power-up
// Starts the health ticks, the first one due in `ms` milliseconds; then one a second.
void pcie_thermal_timer_start(DEVICE_EXTENSION* ext, uint32_t ms);
// Stops the timer and waits out a running tick; no tick touches the registers after it returns.
void pcie_thermal_timer_stop(DEVICE_EXTENSION* ext);

// The sensor code in degrees Celsius, and the automatic fan duty (percent) for a temperature.
float pcie_temperature_celsius(uint32_t code);
uint32_t pcie_fan_curve(float temperature);

// The 1-Wire memory of the board: its serial (15 characters of A-Z and 0-9, others as blanks).
void pcie_owire_read_memory(ONE_WIRE_MASTER* master, uint8_t* buffer, uint32_t address, uint32_t length);
void pcie_owire_read_serial(ONE_WIRE_MASTER* master, char (&serial)[16]);

// Requests.
request_result pcie_get_fpga_status(const request_call& call, const no_record& in, record_writer<PCIE_FPGA_STATUS> out);
request_result pcie_get_board_info(const request_call& call, const no_record& in, record_writer<PCIE_BOARD_INFO> out);
request_result pcie_fan_set_duty(const request_call& call, const uint32_t& duty, record_writer<no_record> out);
request_result pcie_fan_set_auto(const request_call& call, const no_record& in, record_writer<no_record> out);
request_result pcie_thermal_get_status(const request_call& call, const no_record& in, record_writer<THERMAL_STATE> out);

} // namespace cxp_driver
