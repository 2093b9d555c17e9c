// The exported zcap_ functions.  Each capture-handle export passes through one front door,
// with_cap(), which finds the live object in the registry and keeps it alive for the call; a handle that
// was closed or never made is refused there.  Capture handles are registry keys (numbers that are never
// reused), not addresses.
#include <algorithm>
#include <cinttypes>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <cxp_os/debug_output.h>

#include "gentl_cap.h"
#include "zcap_internal.h"

// Binds a GenTL producer into the table in g_zcap and offers it as flat functions for library
// start-up, cards, captures and camera features. Start-up loads the producer, initialises its
// library and opens the system; cards are then opened into numbered slots, captures are opened on
// a card, and shutdown closes these in the reverse order. Feature calls first turn a handle and a
// level into one producer handle and then make one producer call on it. The table, system handle,
// card slots and modes are shared through g_zcap, while capture objects live in a registry with
// its own mutex.
zcap_state_t g_zcap;

namespace {

#define ZCAP_CTI_ROW(name, type, required) cti_bind(#name, &g_zcap.cti.m_##name, required),
// One row per name in ZCAP_CTI_FUNCTIONS ties the exported symbol to its pointer in g_zcap.cti, so
// a function added to that list gets its table field and its loader row together.
const cti_binding_t s_rows[] = {ZCAP_CTI_FUNCTIONS(ZCAP_CTI_ROW)};
#undef ZCAP_CTI_ROW
static_assert(std::size(s_rows) == kZcapCtiFunctionCount);
// Holds only while the table is nothing but pointers; a field of another kind, or padding, would
// break the build here.
static_assert(sizeof(zcap_cti_table_t) == kZcapCtiFunctionCount * sizeof(void*));

constexpr int32_t kNoLevel = GC_ERR_ERROR;  // status of an invalid feature level

// ---- Registry of live capture objects ----------------------------------------------------------------

class cap_registry_t {
public:
    // The key is drawn and the object stored under one lock, so two threads cannot get the same
    // handle. The first object gets 0x7a00000001, the next 0x7a00000002, and so on.
    void* add(std::unique_ptr<CGentlCap> cap) {
        std::lock_guard lock(mutex_);
        const uintptr_t key = next_++;
        objects_.emplace(key, std::shared_ptr<CGentlCap>(std::move(cap)));
        return reinterpret_cast<void*>(key);
    }
    // Returns a counted reference rather than a plain pointer: once the mutex is released another
    // thread may remove the entry, and the caller's copy must still keep the object alive. Null
    // looks up key 0, which is never handed out, so it finds nothing.
    std::shared_ptr<CGentlCap> find(void* handle) const {
        std::lock_guard lock(mutex_);
        const auto it = objects_.find(reinterpret_cast<uintptr_t>(handle));
        return it == objects_.end() ? nullptr : it->second;
    }
    // Hands the registry's own reference to the caller, so the slow closing work happens after the
    // mutex is released. Of two threads closing the same handle, one gets the object and the other
    // gets null.
    std::shared_ptr<CGentlCap> remove(void* handle) {
        std::lock_guard lock(mutex_);
        const auto it = objects_.find(reinterpret_cast<uintptr_t>(handle));
        if (it == objects_.end()) {
            return nullptr;
        }
        std::shared_ptr<CGentlCap> cap = std::move(it->second);
        objects_.erase(it);
        return cap;
    }
    // Empties the registry in one locked step and leaves the closing to the caller. The key
    // counter is not reset, so handles from before a shutdown stay invalid after the next
    // start-up.
    std::vector<std::shared_ptr<CGentlCap>> remove_all() {
        std::lock_guard lock(mutex_);
        std::vector<std::shared_ptr<CGentlCap>> all;
        for (auto& [key, cap] : objects_) {
            all.push_back(std::move(cap));
        }
        objects_.clear();
        return all;
    }

private:
    mutable std::mutex mutex_;
    std::map<uintptr_t, std::shared_ptr<CGentlCap>> objects_;
    uintptr_t next_ = 0x7a00000001;  // not an address a caller could hold by accident
};

cap_registry_t& registry() {
    // Built on first use, which C++ makes thread-safe, so it does not depend on the order in which
    // globals are initialised.
    static cap_registry_t instance;
    return instance;
}

// The front door of every capture-handle export: fail when the handle is not a live capture object.
template <typename Result, typename Body>
Result with_cap(void* handle, Result failed, Body body) {
    std::shared_ptr<CGentlCap> cap = registry().find(handle);
    if (cap == nullptr) {
        return failed;
    }
    // The body runs with a reference held but without the registry mutex, so a call that waits a
    // long time does not block exports on other captures. If the handle is closed meanwhile, the
    // object is destroyed only after the last such reference goes.
    return body(*cap);
}

// The GenTL handle a feature export addresses, or null for an invalid level or handle.
void* level_handle(void* handle, int32_t level) {
    // Level 0 means the card, and it accepts two kinds of handle. A card handle found in the table
    // is used as it is; otherwise the handle is taken as a capture, and its card number picks the
    // slot. A capture on card 2 thus gives card_table[2], or null once that slot has been closed.
    if (level == 0) {
        const int slot = find_card_slot(reinterpret_cast<uint64_t>(handle));
        if (slot >= 0) {
            return handle;
        }
        return with_cap<void*>(handle, nullptr, [](CGentlCap& cap) -> void* {
            const int32_t card = cap.card_number();
            return card >= 0 && card < kZcapCardSlots ? reinterpret_cast<void*>(g_zcap.card_table[card]) : nullptr;
        });
    }
    if (level < 1 || level > 3) {
        return nullptr;
    }
    // Levels 1 to 3 exist only on a capture object, so a card handle passed with one of them is
    // not found in the registry and yields null.
    return with_cap<void*>(handle, nullptr, [level](CGentlCap& cap) { return cap.level_handle(level); });
}

// A feature call: producer bound, handle and level resolved; status of the producer or kNoLevel.
template <typename Call>
int32_t feature_call(void* handle, int32_t level, Call call) {
    // These early statuses are nonzero, so an export that compares the result with 0 reports them
    // as failure just like a producer error. Nothing here goes through zcap_throw_if, so feature
    // exports report by return value even in throw mode.
    if (!g_zcap.initialised || handle == nullptr) {
        return GC_ERR_NOT_INITIALIZED;
    }
    void* target = level_handle(handle, level);
    if (target == nullptr) {
        return kNoLevel;
    }
    return call(target);
}

// Formats once into a fixed buffer because a va_list can be walked only once, while the text may
// go to two outputs. Text beyond 4095 characters is cut; the flush makes each message visible at
// once even when stdout is buffered.
void vprint(bool to_debugger, const char* format, va_list args) {
    char text[4096] = {};
    std::vsnprintf(text, sizeof(text), format, args);
    if (to_debugger) {
        cxp::os::debug_output(text);
    }
    std::fputs(text, stdout);
    std::fflush(stdout);
}

// Must stay below s_rows: globals in one source file are initialised from top to bottom, and the
// loader is built from those rows.
CStdLoadCti s_loader(s_rows);

}  // namespace

// ---- Internal services ----------------------------------------------------------------------------------

CStdLoadCti& zcap_loader() { return s_loader; }

void debug_print(const char* format, ...) {
    va_list args;
    va_start(args, format);
    vprint(true, format, args);
    va_end(args);
}

void std_print(const char* format, ...) {
    va_list args;
    va_start(args, format);
    vprint(false, format, args);
    va_end(args);
}

// The context is appended directly after the number, so any separator has to be part of the
// context. Status -1001 with "[ZCAP]get_if_num error" reads "GenTL error -1001[ZCAP]get_if_num
// error".
zcap_gentl_error::zcap_gentl_error(int32_t status, const std::string& context)
    : std::runtime_error("GenTL error " + std::to_string(status) + context), status_(status) {}

zcap_gentl_error::~zcap_gentl_error() = default;

namespace {
// One flag per thread, so marking a capture thread leaves error handling on the application's own
// threads unchanged.
thread_local bool t_capture_thread = false;
}  // namespace

void zcap_mark_capture_thread() { t_capture_thread = true; }

// Throws only for a nonzero status, in throw mode, off the capture thread; an exception that left
// a std::thread's function would end the process. Otherwise it simply returns, so callers must
// still turn the status into their own failure result.
void zcap_throw_if(int32_t status, const char* context) {
    if (status != 0 && g_zcap.throw_mode && !t_capture_thread) {
        throw zcap_gentl_error(status, context);
    }
}

// Zero marks a free slot, so it is refused before the search; otherwise a null handle would match
// the first empty slot.
int find_card_slot(uint64_t handle) {
    if (handle == 0) {
        return -1;
    }
    for (int i = 0; i < kZcapCardSlots; ++i) {
        if (g_zcap.card_table[i] == handle) {
            return i;
        }
    }
    return -1;
}

// Fills a slot only when the producer really opens the interface; on any failure the slot keeps
// its earlier value. Before initialisation it returns 0 without touching the table, so a status of
// 0 means an open card only when g_zcap.initialised is set, which zcap_create_card tests first.
int32_t open_card_slot(uint32_t card) {
    if (!g_zcap.initialised) {
        return 0;
    }
    if (card >= kZcapCardSlots) {
        return GC_ERR_INVALID_INDEX;
    }
    const zcap_cti_table_t& f = g_zcap.cti;
    // GenTL answers count and ID queries from the list made by the last update, so the refresh has
    // to come first. Its own status is not used; the queries below decide.
    f.m_TLUpdateInterfaceList(g_zcap.system, nullptr, GENTL_INFINITE);
    uint32_t count = 0;
    int32_t status = f.m_TLGetNumInterfaces(g_zcap.system, &count);
    if (status == 0 && count < 1) {
        status = GC_ERR_ERROR;
    }
    char id[128] = {};
    // Each step runs only while status is still 0, so the first failure is the one returned. The
    // producer opens by ID string, hence the step from index to ID.
    if (status == 0) {
        size_t size = sizeof(id);
        status = f.m_TLGetInterfaceID(g_zcap.system, card, id, &size);
    }
    if (status == 0) {
        IF_HANDLE opened = nullptr;
        status = f.m_TLOpenInterface(g_zcap.system, id, &opened);
        if (status == 0) {
            g_zcap.card_table[card] = reinterpret_cast<uint64_t>(opened);
        }
    }
    return status;
}

// The table lookup comes before the producer call, so a handle that was never opened here, or was
// already closed, does not reach IFClose. The slot is freed whatever IFClose answers.
int32_t close_card_slot(uint64_t handle) {
    const int slot = find_card_slot(handle);
    if (slot < 0) {
        return GC_ERR_INVALID_HANDLE;
    }
    g_zcap.cti.m_IFClose(reinterpret_cast<IF_HANDLE>(handle));
    g_zcap.card_table[slot] = 0;
    return 0;
}

bool connect_system() {
    if (!g_zcap.initialised) {
        return false;
    }
    int32_t status = g_zcap.cti.m_TLOpen(&g_zcap.system);
    if (status != 0) {
        std_print("TlOpen Error, res=%d\n", status);
    }
    // A system that is already open counts as connected. The message above is printed before this,
    // so it can appear although the function returns true.
    if (status == GC_ERR_RESOURCE_IN_USE) {
        status = 0;
    }
    zcap_throw_if(status, "[ZCAP]:connect_system error");
    return status == 0;
}

bool init_sdk(const char* path) {
    if (g_zcap.initialised) {
        return true;
    }
    if (!s_loader.load_sdk(path)) {
        return false;
    }
    const zcap_cti_table_t& f = g_zcap.cti;
    // Set before the library is initialised, using the value kept in g_zcap, because
    // zcap_set_language may have run before any producer was bound. The producer may lack this
    // function, hence the null test.
    if (f.m_jx_set_language != nullptr) {
        f.m_jx_set_language(g_zcap.language);
    }
    // Only the last of the three calls decides. GCInitLib on a library that is already initialised
    // reports the resource as in use; closing in between lets the final call start from a closed
    // library.
    f.m_GCInitLib();
    f.m_GCCloseLib();
    const int32_t status = f.m_GCInitLib();
    if (status == 0) {
        g_zcap.initialised = true;
        return true;
    }
    zcap_throw_if(status, "[ZCAP]:init_sdk error");
    return false;
}

bool load_cti() {
    const char* folder = std::getenv("GENICAM_GENTL64_PATH_BRENLY");
    if (folder == nullptr) {
        std_print(" no GENICAM_GENTL64_PATH_BRENLY\n");
        return false;
    }
    char path[1024] = {};
    // The folder and the file name are joined without a separator, so the variable's value must
    // end with one: "/opt/cti/" works, "/opt/cti" does not.
    const int length = std::snprintf(path, sizeof(path), "%scorvane_cxp.cti", folder);
    // snprintf returns the length the full path needs, so a value of 1024 or more means it was
    // cut. Such a path is refused before init_sdk could try to load it.
    bool loaded = length > 0 && static_cast<size_t>(length) < sizeof(path) && init_sdk(path);
    if (loaded) {
        std_print("[ZCAP]load cti ok\n");
    } else {
        std_print("[ZCAP]load \"%s\" error\n", path);
    }
    return loaded;
}

// ---- Initialisation, log, language, errors -----------------------------------------------------------------

extern "C" {

// Starts with a full shutdown, so calling it again closes every open capture and card and makes
// their handles invalid. The language is reset to 0 before loading, so another language has to be
// set after this call. If the system cannot be opened, the library stays initialised until
// zcap_done or the next zcap_init.
ZCAP_API bool zcap_init(void) {
    zcap_done();
    zcap_set_language(0);
    debug_print("[ZCAP]zcap init\n");
    return load_cti() && connect_system();
}

ZCAP_API void zcap_done(void) {
    debug_print("[ZCAP]zcap done\n");
    if (g_zcap.initialised) {
        // Capture objects and cards still open are closed while their producer still knows them: after
        // GCCloseLib their handles would be stale.
        for (const std::shared_ptr<CGentlCap>& cap : registry().remove_all()) {
            debug_print("[ZCAP]zcap done: closing capture of card(%d)\n", cap->card_number());
            cap->close_by_camera();
        }
        // Closes the cards still in the table after the captures that used them and before the
        // system that owns them; GenTL handles must be closed child first.
        for (uint64_t& slot : g_zcap.card_table) {
            if (slot != 0) {
                g_zcap.cti.m_IFClose(reinterpret_cast<IF_HANDLE>(slot));
                slot = 0;
            }
        }
        if (g_zcap.system != nullptr) {
            g_zcap.cti.m_TLClose(g_zcap.system);
        }
        g_zcap.system = nullptr;
        g_zcap.cti.m_GCCloseLib();
    }
    g_zcap.initialised = false;
}

ZCAP_API void zcap_set_language(int32_t language) {
    g_zcap.language = language;
    if (g_zcap.cti.m_jx_set_language != nullptr) {
        g_zcap.cti.m_jx_set_language(language);
    }
}

// A producer without logging counts as success, so callers need not treat the missing function as
// an error.
ZCAP_API bool zcap_init_log(const char* path, int32_t level) {
    if (g_zcap.cti.m_jx_init_log == nullptr) {
        return true;
    }
    return g_zcap.cti.m_jx_init_log(path, level) == 0;
}

ZCAP_API void zcap_uninit_log(void) {
    if (g_zcap.cti.m_jx_uninit_log != nullptr) {
        g_zcap.cti.m_jx_uninit_log();
    }
}

// Returns the new mode, not a success flag, so switching exceptions off gives false.
ZCAP_API bool zcap_enable_seh_exception(bool enable) {
    g_zcap.throw_mode = enable;
    return enable;
}

ZCAP_API bool zcap_get_cti_info(zcap_cti_info* info) {
    if (info == nullptr || g_zcap.system == nullptr || !g_zcap.initialised) {
        return false;
    }
    // The size fields work both ways: they are set to the field's capacity before the call and
    // then to what the producer reports. If the path cannot be read, the function leaves before
    // touching the type fields.
    info->path_size = sizeof(info->path);
    size_t size = static_cast<size_t>(info->path_size);
    int32_t status = g_zcap.cti.m_jx_genapi_get_string(g_zcap.system, "TLPath", info->path, &size);
    info->path_size = size;
    std_print("get res = %d\n", status);
    if (status != 0) {
        return false;
    }
    info->type_size = sizeof(info->type);
    size = static_cast<size_t>(info->type_size);
    status = g_zcap.cti.m_jx_genapi_get_string(g_zcap.system, "TLType", info->type, &size);
    info->type_size = size;
    return status == 0;
}

// The handle is only tested for null; the answer is the producer's last error, whichever handle is
// passed. If the query itself fails, its own status is returned instead of a stored code.
ZCAP_API int32_t zcap_get_last_error(void* handle) {
    if (handle == nullptr || g_zcap.cti.m_GCGetLastError == nullptr) {
        return GC_ERR_ERROR;
    }
    GC_ERROR code = 0;
    char text[128] = {};
    size_t size = sizeof(text);
    const int32_t status = g_zcap.cti.m_GCGetLastError(&code, text, &size);
    return status == 0 ? code : status;
}

ZCAP_API int32_t zcap_get_last_error_info(char* text, size_t* size) {
    if (g_zcap.cti.m_GCGetLastError == nullptr) {
        return GC_ERR_NOT_INITIALIZED;
    }
    GC_ERROR code = 0;
    const int32_t status = g_zcap.cti.m_GCGetLastError(&code, text, size);
    return status == 0 ? code : status;
}

// ---- Cards and cameras --------------------------------------------------------------------------------------

ZCAP_API uint32_t zcap_get_card_num(void) {
    if (!g_zcap.initialised || g_zcap.system == nullptr) {
        return 0;
    }
    g_zcap.cti.m_TLUpdateInterfaceList(g_zcap.system, nullptr, GENTL_INFINITE);
    uint32_t count = 0;
    const int32_t status = g_zcap.cti.m_TLGetNumInterfaces(g_zcap.system, &count);
    // Without throw mode a failure and a machine with no cards both give 0; in throw mode the
    // failure raises an exception instead.
    zcap_throw_if(status, "[ZCAP]get_if_num error");
    return status == 0 ? count : 0;
}

// The card is chosen by index and must already be open in its slot; the handle only has to be
// non-null. No devices is a normal answer of 0 here, unlike in get_device_count.
ZCAP_API uint32_t zcap_get_device_num(void* handle, uint32_t card) {
    if (handle == nullptr || !g_zcap.initialised || card >= kZcapCardSlots || g_zcap.system == nullptr ||
        g_zcap.card_table[card] == 0) {
        return 0;
    }
    IF_HANDLE slot = reinterpret_cast<IF_HANDLE>(g_zcap.card_table[card]);
    g_zcap.cti.m_IFUpdateDeviceList(slot, nullptr, GENTL_INFINITE);
    uint32_t count = 0;
    const int32_t status = g_zcap.cti.m_IFGetNumDevices(slot, &count);
    zcap_throw_if(status, "[ZCAP]get_dev_num error");
    return status == 0 ? count : 0;
}

ZCAP_API uint32_t get_device_count(uint64_t card_handle) {
    int32_t status = 0;
    uint32_t count = 0;
    if (!g_zcap.initialised || g_zcap.system == nullptr || find_card_slot(card_handle) < 0) {
        status = GC_ERR_NOT_INITIALIZED;
    } else {
        IF_HANDLE slot = reinterpret_cast<IF_HANDLE>(card_handle);
        g_zcap.cti.m_IFUpdateDeviceList(slot, nullptr, GENTL_INFINITE);
        status = g_zcap.cti.m_IFGetNumDevices(slot, &count);
        // An empty card is turned into an error, so in throw mode this raises where
        // zcap_get_device_num would quietly return 0. An unknown card handle or a missing
        // initialisation raises in the same way.
        if (status == 0 && count == 0) {
            status = GC_ERR_ERROR;
        }
    }
    zcap_throw_if(status, "[ZCAP]get device num error");
    return status == 0 ? count : 0;
}

ZCAP_API uint64_t zcap_create_card(uint32_t card) {
    if (card >= kZcapCardSlots || !g_zcap.initialised) {
        return 0;
    }
    const int32_t status = open_card_slot(card);
    debug_print("[ZCAP]zcap_create_card(%d,%d)\n", static_cast<int>(card),
                static_cast<int>(g_zcap.card_table[card]));
    // The status decides, not the slot: if opening is refused while the slot still holds a handle
    // from an earlier call, the result is 0 and that earlier handle remains valid.
    return status == 0 ? g_zcap.card_table[card] : 0;
}

ZCAP_API bool zcap_close_card(uint64_t card_handle) {
    debug_print("[ZCAP]zcap_close_card(%d)\n", static_cast<int>(card_handle));
    if (!g_zcap.initialised) {
        return false;
    }
    // Captures opened on this card are not closed here; from now on their level 0 no longer
    // resolves, because the slot is empty.
    return close_card_slot(card_handle) == 0;
}

ZCAP_API void* zcap_create_by_card(uint32_t card) {
    debug_print("[ZCAP]zcap open with card(%d)\n", static_cast<int>(card));
    if (card >= kZcapCardSlots) {
        return nullptr;
    }
    auto cap = std::make_unique<CGentlCap>();
    if (!cap->open_by_card(card)) {
        return nullptr;
    }
    // The object gets a handle only after it has opened fully, so no other thread can reach a
    // half-opened capture. On the failure path above, the unique_ptr destroys it.
    return registry().add(std::move(cap));
}

ZCAP_API bool zcap_close_by_card(void* cap) {
    debug_print("[ZCAP]zcap close with card(%d)\n", static_cast<int>(reinterpret_cast<uintptr_t>(cap)));
    // The handle dies before the closing starts, so it cannot be used again even if closing fails
    // and false is returned. Calls already running on the object hold their own references.
    std::shared_ptr<CGentlCap> object = registry().remove(cap);
    return object != nullptr && object->close_by_card();
}

ZCAP_API void* zcap_create_by_camera(uint64_t card_handle, uint32_t camera) {
    debug_print("[ZCAP]zcap open with camera(%d)\n", static_cast<int>(camera));
    // The card must still be open in the table; its slot index is the card number passed to the
    // capture.
    const int slot = find_card_slot(card_handle);
    if (slot < 0) {
        return nullptr;
    }
    auto cap = std::make_unique<CGentlCap>();
    if (!cap->open_by_camera(slot, camera)) {
        return nullptr;
    }
    return registry().add(std::move(cap));
}

ZCAP_API bool zcap_close_by_camera(void* cap) {
    debug_print("[ZCAP]zcap close with camera(%d)\n", static_cast<int>(reinterpret_cast<uintptr_t>(cap)));
    std::shared_ptr<CGentlCap> object = registry().remove(cap);
    return object != nullptr && object->close_by_camera();
}

ZCAP_API bool zcap_get_port(void* cap, int32_t level, uint64_t* port) {
    if (port == nullptr || !g_zcap.initialised) {
        return false;
    }
    return with_cap(cap, false, [&](CGentlCap& object) { return object.get_port(level, port); });
}

// ---- Features ---------------------------------------------------------------------------------------------------

ZCAP_API bool zcap_set_string(void* handle, int32_t level, const char* name, const char* value) {
    if (name == nullptr || value == nullptr) {
        return false;
    }
    if (std::strcmp(name, "CxpLinkConfiguration") == 0) {
        debug_print("[ZCAP]set CxpLinkConfiguration(%s)\n", value);
    }
    // False can mean a null argument, a missing initialisation, a level that does not resolve, or
    // a refusal by the producer; only the last leaves an error that zcap_get_last_error can fetch.
    return feature_call(handle, level, [&](void* target) {
               return g_zcap.cti.m_jx_genapi_set_string(target, name, value);
           }) == 0;
}

ZCAP_API bool zcap_get_string(void* handle, int32_t level, const char* name, char* buffer, size_t* size) {
    if (name == nullptr || buffer == nullptr || size == nullptr) {
        return false;
    }
    const int32_t status = feature_call(handle, level, [&](void* target) {
        return g_zcap.cti.m_jx_genapi_get_string(target, name, buffer, size);
    });
    if (status != 0) {
        debug_print("[ZCAP ERROR]get %s error(%d)\n", name, status);
    }
    return status == 0;
}

ZCAP_API bool zcap_set_integer(void* handle, int32_t level, const char* name, int64_t value) {
    return name != nullptr && feature_call(handle, level, [&](void* target) {
                                  return g_zcap.cti.m_jx_genapi_set_integer(target, name, value);
                              }) == 0;
}

ZCAP_API bool zcap_get_integer(void* handle, int32_t level, const char* name, int64_t* value) {
    return name != nullptr && value != nullptr && feature_call(handle, level, [&](void* target) {
                                                      return g_zcap.cti.m_jx_genapi_get_integer(target, name, value);
                                                  }) == 0;
}

ZCAP_API bool zcap_set_float(void* handle, int32_t level, const char* name, double value) {
    return name != nullptr && feature_call(handle, level, [&](void* target) {
                                  return g_zcap.cti.m_jx_genapi_set_float(target, name, value);
                              }) == 0;
}

ZCAP_API bool zcap_get_float(void* handle, int32_t level, const char* name, double* value) {
    return name != nullptr && value != nullptr && feature_call(handle, level, [&](void* target) {
                                                      return g_zcap.cti.m_jx_genapi_get_float(target, name, value);
                                                  }) == 0;
}

ZCAP_API bool zcap_set_command(void* handle, int32_t level, const char* name) {
    return name != nullptr && feature_call(handle, level, [&](void* target) {
                                  return g_zcap.cti.m_jx_genapi_call_command(target, name);
                              }) == 0;
}

ZCAP_API bool zcap_get_register(void* handle, int32_t level, const char* name, void* buffer, size_t* size) {
    // The register functions are tested for null before use, so a producer without them makes the
    // call fail instead of jumping through a null pointer.
    if (name == nullptr || buffer == nullptr || size == nullptr || g_zcap.cti.m_jx_genapi_get_register == nullptr) {
        return false;
    }
    return feature_call(handle, level, [&](void* target) {
               return g_zcap.cti.m_jx_genapi_get_register(target, name, buffer, size);
           }) == 0;
}

ZCAP_API bool zcap_set_register(void* handle, uint32_t level, const char* name, const void* buffer, size_t* size) {
    if (name == nullptr || buffer == nullptr || size == nullptr || g_zcap.cti.m_jx_genapi_set_register == nullptr) {
        return false;
    }
    // The level is unsigned here, so values above 3 are mapped to -1, which level_handle rejects.
    // Level 4 therefore ends as kNoLevel and still reaches the log line, which prints *size as it
    // stands after the call.
    const int32_t status = feature_call(handle, level > 3 ? -1 : static_cast<int32_t>(level), [&](void* target) {
        return g_zcap.cti.m_jx_genapi_set_register(target, name, buffer, size);
    });
    debug_print("[ZCAP]zcap_set_register level(%d), %s(size:%lld) res=%d\n", static_cast<int>(level), name,
                static_cast<long long>(*size), status);
    return status == 0;
}

ZCAP_API bool zcap_set_param_by_file(void* handle, int32_t level, const char* path) {
    if (handle == nullptr || path == nullptr || level < 0 || level > 3) {
        return false;
    }
    std::mbstate_t state{};
    const char* source = path;
    std::vector<wchar_t> wide(4096, L'\0');
    const size_t converted = std::mbsrtowcs(wide.data(), &source, wide.size() - 1, &state);
    // mbsrtowcs sets source to null only when it has converted the terminating zero, so a non-null
    // source means the path did not fit. The conversion follows the current C locale.
    if (converted == static_cast<size_t>(-1) || source != nullptr) {
        return false;  // not a valid multibyte text, or longer than 4095 characters
    }
    jx_feature_entry* results = nullptr;  // the producer's array
    uint32_t count = 0;
    const int32_t status = feature_call(handle, level, [&](void* target) {
        return g_zcap.cti.m_jx_genapi_load_ini(target, wide.data(), &results, &count);
    });
    if (status != 0) {
        std_print("load_ini res:%d\n", status);
    }
    const jx_feature_entry* entries = results;
    // Runs whatever the overall status is, so a load that returns true may still print single
    // entries that failed. Without a producer call, results stays null and the loop is skipped.
    for (uint32_t i = 0; entries != nullptr && i < count; ++i) {
        if (entries[i].status != 0) {
            char key[sizeof(entries[i].key)];
            // Works on a copy with a forced terminator, because a key that fills its whole field
            // would otherwise make the print run past it.
            std::memcpy(key, entries[i].key, sizeof(key));
            key[sizeof(key) - 1] = '\0';
            std_print("set error: %s, type(%d)\n", key, static_cast<int>(entries[i].kind));
        }
    }
    return status == 0;
}

ZCAP_API bool zcap_get_xml(void* cap, int32_t level, void* buffer, size_t* size) {
    // Level 0 is refused here, unlike in the feature exports, because a capture has device, remote
    // port and stream handles but no card handle of its own.
    if (buffer == nullptr || size == nullptr || level < 1 || level > 3) {
        return false;
    }
    return with_cap(cap, false, [&](CGentlCap& object) { return object.get_xml(level, buffer, size); });
}

ZCAP_API bool zcap_get_node_info(void* cap, int32_t level, const char* name, zcap_node_info* node) {
    if (name == nullptr || node == nullptr || level < 1 || level > 3) {
        return false;
    }
    return with_cap(cap, false, [&](CGentlCap& object) { return object.get_node_info(level, name, node); });
}

// ---- Capture ------------------------------------------------------------------------------------------------------

ZCAP_API bool zcap_set_callback_param(void* cap, int64_t* timeout_ms) {
    if (timeout_ms == nullptr) {
        return false;
    }
    return with_cap(cap, false, [&](CGentlCap& object) { return object.set_callback_param(timeout_ms); });
}

ZCAP_API bool zcap_start_capture(void* cap, zcap_frame_callback callback, void* context, uint32_t buffer_count,
                                 uint64_t capture_count, bool keep) {
    return with_cap(cap, false, [&](CGentlCap& object) {
        // The final true asks for the capture thread, which delivers frames through the callback;
        // zcap_start takes no callback and goes with zcap_get_buf and zcap_back_buffer.
        return object.start_gentl_capture(callback, context, buffer_count, capture_count, keep, true);
    });
}

ZCAP_API bool zcap_stop_capture(void* cap) {
    return with_cap(cap, false, [](CGentlCap& object) { return object.stop_gentl_capture(); });
}

ZCAP_API bool zcap_start(void* cap, uint32_t buffer_count) {
    return with_cap(cap, false, [&](CGentlCap& object) { return object.start(buffer_count); });
}

ZCAP_API bool zcap_stop(void* cap) {
    return with_cap(cap, false, [](CGentlCap& object) { return object.stop(); });
}

ZCAP_API bool zcap_get_buf(void* cap, uint64_t timeout_ms, void** buffer, void** base, uint64_t* size) {
    return with_cap(cap, false, [&](CGentlCap& object) { return object.get_buf(timeout_ms, buffer, base, size); });
}

ZCAP_API bool zcap_back_buffer(void* cap, void* buffer) {
    if (buffer == nullptr) {
        return false;
    }
    return with_cap(cap, false, [&](CGentlCap& object) { return object.back_buffer(buffer); });
}

// ---- Information and memory ------------------------------------------------------------------------------------

ZCAP_API bool zcap_get_camera_info(void* cap, zcap_camera_info* info, bool /*unused*/) {
    // Only checks that the capture is live. Each read below resolves the handle again, so a close
    // in between makes the remaining reads fail without harm to the object.
    if (info == nullptr || registry().find(cap) == nullptr) {
        return false;
    }
    struct text_t {
        const char* name;
        char* field;
    };
    const auto read_text = [&](const text_t& text) {
        // Each text field must have room for 128 bytes, since this is the capacity given to the
        // producer. Results of the single reads are ignored, so a feature the camera lacks leaves
        // its field as the caller passed it, and the export still returns true.
        size_t size = 128;
        zcap_get_string(cap, 2, text.name, text.field, &size);
    };
    read_text({"DeviceVendorName", info->vendor});
    read_text({"DeviceModelName", info->model});
    read_text({"DeviceSerialNumber", info->serial});
    zcap_get_integer(cap, 2, "Width", &info->width);
    zcap_get_integer(cap, 2, "Height", &info->height);
    zcap_get_integer(cap, 2, "PixelFormat", &info->pixel_format);
    zcap_get_integer(cap, 2, "OffsetX", &info->offset_x);
    zcap_get_integer(cap, 2, "OffsetY", &info->offset_y);
    // PixelFormat is read twice: above as its integer value, here as the name of the same
    // enumeration entry.
    read_text({"PixelFormat", info->pixel_format_name});
    return true;
}

ZCAP_API bool zcap_get_data_stream_info(void* cap, zcap_stream_info* info, bool /*unused*/) {
    if (info == nullptr || !g_zcap.initialised) {
        return false;
    }
    return with_cap(cap, false, [&](CGentlCap& object) { return object.get_data_stream_info(info); });
}

ZCAP_API bool zcap_get_buf_info(void* cap, void* buffer, zcap_buffer_info* info, bool skip_offsets) {
    if (buffer == nullptr || info == nullptr || !g_zcap.initialised) {
        return false;
    }
    return with_cap(cap, false, [&](CGentlCap& object) { return object.get_buf_info(buffer, info, skip_offsets); });
}

// A size of 0 still allocates one byte, so success always gives a non-null block; a size that does
// not fit size_t, possible in a 32-bit build, gives null and false. The block belongs to the
// caller and must go back through zcap_destroy_buffer, so that the same C runtime frees it.
ZCAP_API bool zcap_create_buffer(uint64_t size, void** block) {
    if (block == nullptr) {
        return false;
    }
    *block = size <= SIZE_MAX ? std::malloc(size == 0 ? 1 : static_cast<size_t>(size)) : nullptr;
    return *block != nullptr;
}

// Null is accepted, as free ignores it.
ZCAP_API bool zcap_destroy_buffer(void* block) {
    std::free(block);
    return true;
}

// Accepts any arguments and allocates nothing, so zcap_user_free has nothing to release.
ZCAP_API bool zcap_user_malloc(void*, void*, int32_t) { return true; }

ZCAP_API void zcap_user_free(void*) {}

}  // extern "C"

// ---- Capture, exported under its C++ name ------------------------------------------------------------------

ZCAP_API bool zcap_set_start_param(void* cap, _cap_start_stream_param_* param) {
    if (param == nullptr) {
        return false;
    }
    return with_cap(cap, false, [&](CGentlCap& object) { return object.set_start_param(param); });
}
