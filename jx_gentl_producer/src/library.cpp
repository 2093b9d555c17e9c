#include "library.h"

#include "modules.h"
#include "system.h"

namespace cxp::producer {

LibraryState& library() {
    // Never destroyed: exported functions may still run while the process exits.
    static LibraryState* const state = new LibraryState;
    return *state;
}

int32_t set_last_error(int32_t status) {
    if (status != 0) library().last_error.store(status);
    return status;
}

int resolve_handle(void* handle, void** object) {
    if (object) *object = nullptr;
    LibraryState& lib = library();
    if (!lib.initialised.load() || !lib.system) return KIND_UNKNOWN;
    auto found = [&](int kind, void* value) {
        if (object) *object = value;
        return kind;
    };
    if (handle == lib.system) return found(KIND_SYSTEM, lib.system);
    const std::vector<HandleEntry>* interfaces = lib.system->interface_list();
    if (!interfaces) return KIND_UNKNOWN;
    for (const HandleEntry& if_entry : *interfaces) {
        if (!if_entry.object) continue;
        if (handle == if_entry.object) return found(KIND_INTERFACE, if_entry.object);
        const auto* iface = static_cast<const CGentlInterface*>(if_entry.object);
        for (const HandleEntry& dev_entry : iface->devices) {
            if (handle == dev_entry.object) return found(KIND_DEVICE, dev_entry.object);
            if (!dev_entry.object) continue;
            const auto* device = static_cast<const CGentlDevice*>(dev_entry.object);
            if (device->remote_port != 0 && reinterpret_cast<uintptr_t>(handle) == device->remote_port)
                return found(KIND_REMOTE_DEVICE, dev_entry.object);
            for (const HandleEntry& ds_entry : device->streams)
                if (ds_entry.object && handle == ds_entry.object) return found(KIND_DATA_STREAM, dev_entry.object);
        }
    }
    return KIND_UNKNOWN;
}

}  // namespace cxp::producer
