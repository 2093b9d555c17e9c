#include "vantio_common/std_load_cti.h"

CStdLoadCti::CStdLoadCti(std::span<const cti_binding_t> rows, cti_report_fn report) noexcept
    : rows_(rows), report_(report) {}

CStdLoadCti::~CStdLoadCti() { unload(); }

void CStdLoadCti::clear_table() noexcept {
    for (const cti_binding_t& row : rows_) {
        void* none = nullptr;
        std::memcpy(row.slot, &none, sizeof none);
    }
}

void CStdLoadCti::unload() noexcept {
    // The table goes first: nobody may call into a module that is about to leave the process.
    clear_table();
    module_.unload();
}

bool CStdLoadCti::load_sdk(const char* path) {
    if (module_.loaded()) {
        return true;
    }
    missing_.clear();
    // The producer's own folder is found for its dependent libraries through the RUNPATH it was linked
    // with, which is what searching the file's folder first does for it.
    if (path == nullptr || !module_.load(path)) {
        if (report_ != nullptr) {
            report_(cti_load_event::open_failed, path != nullptr ? path : "",
                    path != nullptr ? module_.error().c_str() : "no path");
        }
        clear_table();
        return false;
    }
    bool complete = true;
    for (const cti_binding_t& row : rows_) {
        void* address = module_.symbol(row.name);
        std::memcpy(row.slot, &address, sizeof address);
        if (address == nullptr && row.required) {
            complete = false;
            if (!missing_.empty()) {
                missing_ += ' ';
            }
            missing_ += row.name;
        }
    }
    if (!complete) {
        if (report_ != nullptr) {
            report_(cti_load_event::missing_required, path, missing_.c_str());
        }
        unload();
        return false;
    }
    if (report_ != nullptr) {
        report_(cti_load_event::loaded, path, "");
    }
    return true;
}
