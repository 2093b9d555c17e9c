// Entry point of the board's driver for the framework host.
#pragma once

#include <kdf/kdf.h>

namespace cxp_driver {

kdf::NTSTATUS DriverEntry(kdf::driver* driver);

} // namespace cxp_driver
