// The module classes below the interface: the data stream (its operations answer GC_ERR_NOT_IMPLEMENTED
// until the module is built out) and, in device.h, the device.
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

class CGentlDataStream {
public:
    CGentlDataStream() = default;
    virtual ~CGentlDataStream() = default;

    // The stream operations that the DS* functions call (exported under their member names).
    CXP_EXPORTED int DSAllocAndAnnounceBuffer(size_t size, void* user, void** buffer);
    CXP_EXPORTED int DSAnnounceBuffer(void* memory, size_t size, void* user, void** buffer);
    CXP_EXPORTED int DSFlushQueue(int operation);
    CXP_EXPORTED int DSGetBufferInfo(void* buffer, int cmd, int* type, void* value, size_t* size);
    CXP_EXPORTED int DSGetInfo(int cmd, int* type, void* value, size_t* size);
    CXP_EXPORTED int DSGetParentDev(void** device);
    CXP_EXPORTED int DSQueueBuffer(void* buffer);
    CXP_EXPORTED int DSRevokeBuffer(void* buffer, void** memory, void** user, bool from_close);
    CXP_EXPORTED int DSStartAcquisition(int flags, uint64_t count);
    CXP_EXPORTED int DSStopAcquisition(int flags);

    virtual int32_t DSClose() { return GC_ERR_NOT_IMPLEMENTED; }
    // True while the stream's DMA runs.
    virtual bool acquiring() const { return false; }
};

// The interface module is in interface.h.
class CGentlInterface;

}  // namespace cxp::producer

// The device module.
#include "device.h"
