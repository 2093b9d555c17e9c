// The module classes below the interface: the data stream (data_stream.h) and the device (device.h).
#pragma once

#include <cxp_gentl/gentl.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace cxp::producer {

// One entry of a module list: the ID, its position, and the module object while it is open.
struct HandleEntry {
    std::string id;
    uint32_t index = 0;
    void* object = nullptr;
};

#define CXP_EXPORTED __attribute__((visibility("default")))

class CGentlDataStream;
// The interface module is in interface.h.
class CGentlInterface;

}  // namespace cxp::producer

// The device module.
#include "device.h"

#include "data_stream.h"
