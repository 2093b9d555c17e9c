#include "library.h"

#include "system.h"

#include <cxp_devif/devif.h>

#include <atomic>
#include <memory>

#include <pthread.h>

namespace cxp::producer {

namespace {

// Set in a forked child by the fork itself, for the child's first look at the library state.
std::atomic<bool> g_forked{false};

// The state a forked child inherits is its parent's: modules over the parent's driver handles, the parent's
// buffers, events its play threads wait on, threads that run only in the parent, and locks that a thread of the
// parent may have held at the fork. The child lets go of it without a request, a signal, a wait or a lock of the
// parent's: its copies of the driver handles and of the instance lock's descriptor are closed (the parent keeps
// both, so its acquisition and its instance lock stay), the module objects stay as the untouched copy of the
// parent's memory they are (their closes would stop the parent's DMA, signal its events and wait for its
// threads), and the locks start afresh. The library is then as before GCInitLib.
void let_go_of_parent(LibraryState& lib) {
    std::construct_at(&lib.library_lock);
    std::construct_at(&lib.api_lock);
    std::construct_at(&lib.event_lock);
    std::construct_at(&lib.device_lock);
    std::construct_at(&lib.event_registry);  // its entries name the parent's modules
    lib.system = nullptr;
    lib.initialised = false;
    lib.instance_mutex.release();
    cxp::devif::close_inherited();
}

}  // namespace

LibraryState& library() {
    // Never destroyed: exported functions may still run while the process exits.
    static LibraryState* const state = [] {
        auto* made = new LibraryState;
        ::pthread_atfork(nullptr, nullptr, [] { g_forked.store(true, std::memory_order_relaxed); });
        return made;
    }();
    if (g_forked.load(std::memory_order_relaxed) && g_forked.exchange(false)) let_go_of_parent(*state);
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
