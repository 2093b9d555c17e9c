// A GenTL consumer written from the GenTL standard, for the acquisition tests, the acquisition probe program
// and the delivery benchmark: it loads corvane_cxp.cti with dlopen, binds the exports by name, opens the
// cameras of the boards a driver host serves and runs acquisitions on them. It never links the producer.
#pragma once

#include <cxp_gentl/gentl.h>
#include <cxp_sim/board.h>

#include <GenApi/GenApi.h>

#include <dlfcn.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "consumer_port.h"

namespace gentl_consumer {

#define GENTL_CONSUMER_FUNCTIONS(X)                                                                              \
    X(GCInitLib) X(GCCloseLib) X(GCGetLastError) X(GCReadPort) X(GCWritePort) X(GCGetPortURL) X(GCGetPortInfo) X(GCRegisterEvent) X(GCUnregisterEvent) X(EventGetData)        \
    X(EventKill) X(EventFlush) X(TLOpen) X(TLClose) X(TLUpdateInterfaceList) X(TLGetNumInterfaces)                \
    X(TLGetInterfaceID) X(TLOpenInterface) X(IFClose) X(IFUpdateDeviceList) X(IFGetNumDevices) X(IFGetDeviceID) \
    X(IFOpenDevice) X(DevClose) X(DevGetPort) X(DevOpenDataStream) X(DSClose) X(DSAnnounceBuffer) X(DSAllocAndAnnounceBuffer) \
    X(DSRevokeBuffer) X(DSQueueBuffer) X(DSFlushQueue) X(DSStartAcquisition) X(DSStopAcquisition) X(DSGetInfo)  \
    X(DSGetBufferInfo)

inline std::string producer_path() { return std::string(CXP_BIN_DIR) + "/corvane_cxp.cti"; }

// The producer with the functions above bound by name.
struct Producer {
#define GENTL_CONSUMER_POINTER(name) P##name name = nullptr;
    GENTL_CONSUMER_FUNCTIONS(GENTL_CONSUMER_POINTER)
#undef GENTL_CONSUMER_POINTER

    // The library's handle from dlopen.
    void* library = nullptr;

    // Loads and binds; the text of what failed, empty on success. The library stays loaded for the process
    // unless its user closes `library`.
    std::string load() {
        library = dlopen(producer_path().c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!library) return dlerror();
        std::string missing;
#define GENTL_CONSUMER_BIND(name)                                              \
    name = reinterpret_cast<P##name>(dlsym(library, #name));                   \
    if (!name) missing += " " #name;
        GENTL_CONSUMER_FUNCTIONS(GENTL_CONSUMER_BIND)
#undef GENTL_CONSUMER_BIND
        return missing.empty() ? std::string() : "missing:" + missing;
    }
};

// A module's node map loaded from its port's first URL ("local:" archives and texts), its port connected.
struct NodeMap : PortNodeMap<Producer> {
    // Executes a command feature; false when it is missing or fails.
    bool execute(const char* name) {
        try {
            GenApi::CCommandPtr command = map._GetNode(name);
            if (!command.IsValid()) return false;
            command->Execute();
            return true;
        } catch (const std::exception&) {
            return false;
        }
    }
};

// One opened camera: its interface (shared with the board's other cameras), device and data stream.
struct Camera {
    std::string interface_id;
    std::string device_id;
    IF_HANDLE iface = nullptr;
    DEV_HANDLE device = nullptr;
    DS_HANDLE stream = nullptr;
    std::shared_ptr<NodeMap> camera;  // the remote device's node map
};

// The interface register of the CXP mode: how a board's links group into cameras (0 one camera on all links,
// 3 one camera per link).
inline constexpr uint64_t kCxpModeRegister = 0x2e0000fffe0030;

// Opens the system, every interface (setting the CXP mode of interface i to cxp_modes[i] where given) and every
// device with its stream. The status of the first failure, with the modules opened so far kept in `cameras`
// and `interfaces` for the caller to close.
inline int32_t open_all(Producer& p, TL_HANDLE* system, std::vector<IF_HANDLE>* interfaces,
                        std::vector<Camera>* cameras, const std::vector<uint32_t>& cxp_modes = {}) {
    int32_t status = p.TLOpen(system);
    if (status == GC_ERR_SUCCESS) status = p.TLUpdateInterfaceList(*system, nullptr, 1000);
    uint32_t count = 0;
    if (status == GC_ERR_SUCCESS) status = p.TLGetNumInterfaces(*system, &count);
    for (uint32_t i = 0; status == GC_ERR_SUCCESS && i < count; ++i) {
        char id[256] = {};
        size_t size = sizeof id;
        status = p.TLGetInterfaceID(*system, i, id, &size);
        IF_HANDLE iface = nullptr;
        if (status == GC_ERR_SUCCESS) status = p.TLOpenInterface(*system, id, &iface);
        if (status != GC_ERR_SUCCESS) break;
        interfaces->push_back(iface);
        if (i < cxp_modes.size()) {
            size = sizeof cxp_modes[i];
            status = p.GCWritePort(iface, kCxpModeRegister, &cxp_modes[i], &size);
            if (status != GC_ERR_SUCCESS) break;
        }
        uint32_t devices = 0;
        status = p.IFUpdateDeviceList(iface, nullptr, 1000);
        if (status == GC_ERR_SUCCESS) status = p.IFGetNumDevices(iface, &devices);
        for (uint32_t d = 0; status == GC_ERR_SUCCESS && d < devices; ++d) {
            Camera camera;
            camera.interface_id = id;
            camera.iface = iface;
            char device_id[256] = {};
            size = sizeof device_id;
            status = p.IFGetDeviceID(iface, d, device_id, &size);
            if (status != GC_ERR_SUCCESS) break;
            camera.device_id = device_id;
            status = p.IFOpenDevice(iface, device_id, DEVICE_ACCESS_CONTROL, &camera.device);
            if (status != GC_ERR_SUCCESS) break;
            status = p.DevOpenDataStream(camera.device, "stream0", &camera.stream);
            cameras->push_back(camera);
            if (status != GC_ERR_SUCCESS) break;
            PORT_HANDLE remote = nullptr;
            status = p.DevGetPort(camera.device, &remote);
            if (status != GC_ERR_SUCCESS) break;
            cameras->back().camera = std::make_shared<NodeMap>();
            if (!cameras->back().camera->load(p, remote).empty()) status = GC_ERR_ERROR;
        }
    }
    return status;
}

// Closes what open_all opened (streams, devices, interfaces, system), ignoring failures.
inline void close_all(Producer& p, TL_HANDLE system, std::vector<IF_HANDLE>& interfaces,
                      std::vector<Camera>& cameras) {
    for (Camera& c : cameras) {
        c.camera.reset();
        if (c.stream) p.DSClose(c.stream);
        if (c.device) p.DevClose(c.device);
    }
    for (IF_HANDLE iface : interfaces) p.IFClose(iface);
    if (system) p.TLClose(system);
    cameras.clear();
    interfaces.clear();
}

// Starts a stream and its camera (DSStartAcquisition, then the camera's AcquisitionStart).
inline int32_t start_acquisition(Producer& p, const Camera& c) {
    const int32_t status = p.DSStartAcquisition(c.stream, ACQ_START_FLAGS_DEFAULT, GENTL_INFINITE);
    if (status != GC_ERR_SUCCESS) return status;
    return c.camera && c.camera->execute("AcquisitionStart") ? GC_ERR_SUCCESS : GC_ERR_ERROR;
}
// Stops the camera (AcquisitionStop), then the stream; the stream's status.
inline int32_t stop_acquisition(Producer& p, const Camera& c) {
    if (c.camera) c.camera->execute("AcquisitionStop");
    return p.DSStopAcquisition(c.stream, ACQ_STOP_FLAGS_DEFAULT);
}

// A number answer of DSGetInfo or DSGetBufferInfo (0 on failure).
inline uint64_t stream_number(Producer& p, DS_HANDLE stream, STREAM_INFO_CMD cmd) {
    uint64_t value = 0;
    size_t size = sizeof value;
    INFO_DATATYPE type = 0;
    return p.DSGetInfo(stream, cmd, &type, &value, &size) == GC_ERR_SUCCESS ? value : 0;
}
inline uint64_t buffer_number(Producer& p, DS_HANDLE stream, BUFFER_HANDLE buffer, BUFFER_INFO_CMD cmd) {
    uint64_t value = 0;
    size_t size = sizeof value;
    INFO_DATATYPE type = 0;
    return p.DSGetBufferInfo(stream, buffer, cmd, &type, &value, &size) == GC_ERR_SUCCESS ? value : 0;
}

// The first byte of a filled buffer that differs from the simulated camera's pattern for the board's frame
// counter value `frame` (lines of `stride` bytes, every byte of the payload), or -1 when every byte matches.
inline int64_t first_pattern_mismatch(const uint8_t* data, uint64_t payload, uint64_t stride, uint32_t frame) {
    if (stride == 0) return 0;
    for (uint64_t offset = 0; offset < payload; offset += stride) {
        const uint32_t row = static_cast<uint32_t>(offset / stride);
        const uint8_t* line = data + offset;
        const uint64_t length = payload - offset < stride ? payload - offset : stride;
        for (uint64_t c = 0; c < length; ++c)
            if (line[c] != cxp_sim::pattern_byte(frame, row, static_cast<uint32_t>(c)))
                return static_cast<int64_t>(offset + c);
    }
    return -1;
}

}  // namespace gentl_consumer
