#include "library.h"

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
    return lib.system->resolve(handle, object);
}

}  // namespace cxp::producer
