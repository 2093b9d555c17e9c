// The module classes below the interface: device and data stream. This build gives them the shape that
// the exported functions and the handle walk rely on; their operations answer GC_ERR_NOT_IMPLEMENTED until
// the modules are built out.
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
};

class CGentlDevice {
public:
    virtual ~CGentlDevice() = default;
    virtual int32_t Close() { return GC_ERR_NOT_IMPLEMENTED; }
    virtual int32_t GetPort(PORT_HANDLE*) { return GC_ERR_NOT_IMPLEMENTED; }
    virtual int32_t GetNumDataStreams(uint32_t*) { return GC_ERR_NOT_IMPLEMENTED; }
    virtual int32_t GetDataStreamID(uint32_t, char*, size_t*) { return GC_ERR_NOT_IMPLEMENTED; }
    virtual int32_t GetInfo(int32_t, INFO_DATATYPE*, void*, size_t*) { return GC_ERR_NOT_IMPLEMENTED; }
    virtual int32_t OpenDataStream(const char*, DS_HANDLE*) { return GC_ERR_NOT_IMPLEMENTED; }
    virtual int32_t GetParentIF(IF_HANDLE*) { return GC_ERR_NOT_IMPLEMENTED; }
    // Ports of the device (kind 2), its remote device (3) and its stream (4).
    virtual int32_t ReadPort(int, uint64_t, void*, size_t*) { return GC_ERR_NOT_IMPLEMENTED; }
    virtual int32_t WritePort(int, uint64_t, const void*, size_t*) { return GC_ERR_NOT_IMPLEMENTED; }
    virtual int32_t GetNumPortURLs(int, uint32_t*) { return GC_ERR_NOT_IMPLEMENTED; }
    virtual int32_t GetPortURLInfo(int, uint32_t, int32_t, INFO_DATATYPE*, void*, size_t*) { return GC_ERR_NOT_IMPLEMENTED; }
    virtual int32_t GetPortInfo(int, int32_t, INFO_DATATYPE*, void*, size_t*) { return GC_ERR_NOT_IMPLEMENTED; }

    // The remote-device port number (0 while the remote device is not connected) and the stream list.
    uintptr_t remote_port = 0;
    std::vector<HandleEntry> streams;
};

// The interface module is in interface.h.
class CGentlInterface;

}  // namespace cxp::producer
