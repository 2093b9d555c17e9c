// The handle walk over a module tree: each exported body reaches the module of its own kind only.
#include "frame_fixture.h"
#include "interface.h"
#include "modules.h"
#include "system.h"

#include <string>
#include <vector>

using namespace cxp::producer;
using namespace cxp::producer::test;

namespace {

// Both recording modules append to this one log, so the order of calls across device and interface
// is kept. It lives as long as the process, so a test clears it before each sequence it compares.
std::vector<std::string>& calls() {
    static std::vector<std::string> log;
    return log;
}

// Each override logs and answers success without looking at its arguments. An entry in the log
// therefore proves that the exported function resolved the handle to this device, and a missing
// entry that it was turned away earlier.
class RecordingDevice : public CGentlDevice {
public:
    int32_t Close() override {
        calls().push_back("device close");
        return GC_ERR_SUCCESS;
    }
    int32_t GetInfo(int32_t, INFO_DATATYPE*, void*, size_t*) override {
        calls().push_back("device info");
        return GC_ERR_SUCCESS;
    }
    int32_t ReadPort(int kind, uint64_t, void*, size_t*) override {
        // The kind is logged because the device serves reads for three handles: the table below
        // expects 2 for the device itself, 3 for the remote port and 4 for the stream.
        calls().push_back("device read " + std::to_string(kind));
        return GC_ERR_SUCCESS;
    }
    int32_t WritePort(int kind, uint64_t, const void*, size_t*) override {
        calls().push_back("device write " + std::to_string(kind));
        return GC_ERR_SUCCESS;
    }
};

class RecordingInterface : public CGentlInterface {
public:
    // Builds the smallest tree the walk can descend: interface, one device, one stream. The
    // entries in the two handle lists, not the members below, are what link the levels together.
    RecordingInterface(CTLSystem* system, int index) : system_(system), index_(index) {
        device_ = new RecordingDevice;
        device_->remote_port = 0x51;
        stream_ = new CGentlDataStream;
        device_->streams.push_back(HandleEntry{"stream0", 0, stream_});
        device_entries().push_back(HandleEntry{"dev0", 0, device_});
    }
    // Deleting a null pointer does nothing, and the test relies on that: it nulls stream_ once
    // DSClose has deleted the stream.
    ~RecordingInterface() override {
        delete stream_;
        delete device_;
    }
    int32_t Close() override {
        calls().push_back("interface close");
        // The slot index given at construction must be the one the interface was attached to. No
        // member is read after this call, so it may end the object's life.
        system_->ReleaseInterface(index_);
        return GC_ERR_SUCCESS;
    }
    int32_t GetInfo(int32_t, INFO_DATATYPE*, void*, size_t*) override {
        calls().push_back("interface info");
        return GC_ERR_SUCCESS;
    }

    CTLSystem* system_;
    int index_;
    RecordingDevice* device_;
    CGentlDataStream* stream_;
};

}  // namespace

TEST_F(ProducerFrame, EachBodyReachesOnlyTheModuleOfItsKind) {
    TL_HANDLE system = open_system();
    CTLSystem* tl = library().system;
    ASSERT_EQ(TLUpdateInterfaceList(system, nullptr, 100), GC_ERR_SUCCESS);
    auto* iface = new RecordingInterface(tl, 0);
    IF_HANDLE handle = nullptr;
    ASSERT_EQ(tl->AttachInterface("Quad CXP-6(P100)", iface, &handle), GC_ERR_SUCCESS);
    EXPECT_EQ(tl->AttachInterface("Quad CXP-6(P100)", iface, &handle), GC_ERR_RESOURCE_IN_USE);
    IF_HANDLE second = nullptr;
    EXPECT_EQ(TLOpenInterface(system, "Quad CXP-6(P100)", &second), GC_ERR_RESOURCE_IN_USE);
    void* device = iface->device_;
    void* stream = iface->stream_;
    // The remote handle is just the number stored in remote_port, cast to a pointer; it has no
    // object behind it, so it can be matched by value only.
    void* remote = reinterpret_cast<void*>(iface->device_->remote_port);

    INFO_DATATYPE type = 0;
    size_t size = 8;
    char buffer[8];
    calls().clear();
    // The calls run while this table is being initialised, and braces guarantee top to bottom
    // order. The loop afterwards merely compares stored statuses.
    struct Case {
        const char* name;
        int32_t status;
        int32_t expected;
    } cases[] = {
        {"IFGetInfo interface", IFGetInfo(handle, 0, &type, buffer, &size), GC_ERR_SUCCESS},
        {"IFGetInfo stream", IFGetInfo(stream, 0, &type, buffer, &size), GC_ERR_INVALID_HANDLE},
        {"IFGetInfo device", IFGetInfo(device, 0, &type, buffer, &size), GC_ERR_INVALID_HANDLE},
        {"DevGetInfo device", DevGetInfo(device, 0, &type, buffer, &size), GC_ERR_SUCCESS},
        {"DevClose interface", DevClose(handle), GC_ERR_INVALID_HANDLE},
        {"DevGetInfo remote", DevGetInfo(remote, 0, &type, buffer, &size), GC_ERR_INVALID_HANDLE},
        {"DSStartAcquisition device", DSStartAcquisition(device, 0, 0), GC_ERR_INVALID_HANDLE},
        // A stream that was never opened has no buffers.
        {"DSStartAcquisition stream", DSStartAcquisition(stream, 0, 0), GC_ERR_BUFFER_TOO_SMALL},
        {"GCReadPort device", GCReadPort(device, 1, buffer, &size), GC_ERR_SUCCESS},
        {"GCReadPort remote", GCReadPort(remote, 1, buffer, &size), GC_ERR_SUCCESS},
        {"GCReadPort stream", GCReadPort(stream, 1, buffer, &size), GC_ERR_SUCCESS},
        {"GCWritePort remote", GCWritePort(remote, 1, buffer, &size), GC_ERR_SUCCESS},
        {"GCWritePort stream", GCWritePort(stream, 1, buffer, &size), GC_ERR_NOT_AVAILABLE},
        // A stand-in that was never created answers as a closed interface port.
        {"GCReadPort interface", GCReadPort(handle, 1, buffer, &size), GC_ERR_NOT_INITIALIZED},
    };
    for (const Case& c : cases) EXPECT_EQ(c.status, c.expected) << c.name;
    // Fourteen rows leave six entries: the refused ones must not reach a recording module, and
    // starting the stream logs nothing because the stream is a plain CGentlDataStream.
    EXPECT_EQ(calls(), (std::vector<std::string>{"interface info", "device info", "device read 2", "device read 3",
                                                 "device read 4", "device write 3"}));

    // Closing a stream drops its event registrations even when the handle fails its checks.
    library().event_registry[reinterpret_cast<void*>(0x1)] = stream;
    library().event_registry[reinterpret_cast<void*>(0x2)] = device;
    EXPECT_EQ(DSClose(stream), GC_ERR_SUCCESS);  // closed and deleted
    // The stream is gone, so both remaining pointers to it are cleared. Otherwise the next handle
    // walk or the destructor would touch freed memory.
    iface->device_->streams.at(0).object = nullptr;
    iface->stream_ = nullptr;
    EXPECT_EQ(library().event_registry.count(reinterpret_cast<void*>(0x1)), 0u);
    library().event_registry[reinterpret_cast<void*>(0x3)] = device;
    EXPECT_EQ(DSClose(device), GC_ERR_INVALID_HANDLE);
    // Registrations 0x2 and 0x3 both named the device, so the refused DSClose on that handle must
    // still have removed the two of them.
    EXPECT_EQ(library().event_registry.size(), 0u);

    // A closed interface's handle no longer resolves.
    calls().clear();
    EXPECT_EQ(IFClose(handle), GC_ERR_SUCCESS);
    EXPECT_EQ(calls(), std::vector<std::string>{"interface close"});
    EXPECT_EQ(IFGetInfo(handle, 0, &type, buffer, &size), GC_ERR_INVALID_HANDLE);
}
