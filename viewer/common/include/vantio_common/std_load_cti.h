// Run-time loader of the GenTL producer: loads the producer file by path and binds its exported
// functions by name into a function table that the caller owns (one process-wide table per program).
//
// Shared by the viewer and the capture SDK: each keeps its own CStdLoadCti instance and its own table;
// the table's rows (which names, which of them are required) are the caller's.
//
// Threads: load_sdk and unload run on one thread (the one that owns the consumer); the bound table may be
// read from any thread once load_sdk has returned true and until unload or the destructor runs.
#pragma once

#include <cstddef>
#include <cstring>
#include <span>
#include <string>

#include <cxp_os/module.h>

// One row of a binding table: the exported name, where the bound address goes, and whether a missing
// export fails the load.
struct cti_binding_t {
    const char* name;
    void* slot;  // address of a function-pointer variable of the caller's table
    bool required;
};

// Makes a row for a function-pointer variable of any function type.
template <typename Function>
constexpr cti_binding_t cti_bind(const char* name, Function* slot, bool required = true) {
    static_assert(sizeof(Function) == sizeof(void*), "function pointers must be address-sized");
    return cti_binding_t{name, static_cast<void*>(slot), required};
}

// Loader result kinds, for the caller's log (the loader itself writes no log lines).
enum class cti_load_event {
    open_failed,       // the file could not be loaded; text = the loader's reason
    missing_required,  // a required export is missing; text = its name
    loaded,            // every required export is bound
};
using cti_report_fn = void (*)(cti_load_event event, const char* path, const char* text);

class CStdLoadCti {
public:
    // The rows must outlive the loader.  The reporter (may be null) hears every load outcome.
    explicit CStdLoadCti(std::span<const cti_binding_t> rows, cti_report_fn report = nullptr) noexcept;
    virtual ~CStdLoadCti();  // unloads (and clears the table)
    CStdLoadCti(const CStdLoadCti&) = delete;
    CStdLoadCti& operator=(const CStdLoadCti&) = delete;

    // Loads the producer file once; a call while a module is loaded returns true without loading again.
    // Binds every row in order (null for a missing export).  False when the file cannot be loaded or a
    // required export is missing: the module is then released and every row of the table is null again.
    bool load_sdk(const char* path);

    // Releases the module and sets every row of the table to null.  Safe to call twice.
    void unload() noexcept;

    bool loaded() const noexcept { return module_.loaded(); }
    // The names of the required exports the last failed load did not find, blank-separated.
    const std::string& missing() const noexcept { return missing_; }

private:
    void clear_table() noexcept;

    std::span<const cti_binding_t> rows_;
    cti_report_fn report_;
    cxp::os::Module module_;
    std::string missing_;
};
