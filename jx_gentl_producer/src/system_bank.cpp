// The system port's registers: the system XML archive, the GenTL version, the producer's identity and the
// interface list with its selector.
#include "system.h"

#include "library.h"

#include <cstring>

namespace cxp::producer {
namespace {

// System port registers 0x1eRRRRffffSSSS; the size of a text is at sub-address 0x0201.
constexpr uint64_t sys(uint64_t r, uint64_t sub = kSubValue) { return port_address(kModuleSystem, r, kGroupPlain, sub); }
constexpr uint64_t kSubSize = kSubSystemSize;
constexpr uint64_t kSelectorShift = 12;
constexpr uint64_t kUpdateTimeoutMs = 2000;

}  // namespace

BankTable<CTLSystem> CTLSystem::system_bank() {
    using S = CTLSystem;
    using Buffer = void*;
    using Input = const void*;
    static const BankRow<S> rows[] = {
        {sys(0), 0, [](S&, Buffer b, size_t* s) { return read_module_zip(library().producer_folder, kSystemArchive, b, s); },
         nullptr},
        {sys(1), 0,
         [](S&, Buffer b, size_t* s) { return answer_number<uint16_t>(static_cast<uint16_t>(library().tl_info.gentl_major), b, s); },
         nullptr},
        {sys(2), 0,
         [](S&, Buffer b, size_t* s) { return answer_number<uint16_t>(static_cast<uint16_t>(library().tl_info.gentl_minor), b, s); },
         nullptr},
        {sys(3), 0, [](S&, Buffer b, size_t* s) { return answer_text_or_size(library().tl_info.path_name, false, b, s); },
         nullptr},
        {sys(3, kSubSize), 0,
         [](S&, Buffer b, size_t* s) { return answer_text_or_size(library().tl_info.path_name, true, b, s); }, nullptr},
        // The interface-list update: a command, nothing to read.
        {sys(4), 0, [](S&, Buffer, size_t*) -> int32_t { return GC_ERR_NOT_AVAILABLE; },
         [](S& system, Input, size_t*) { return system.UpdateInterfaceList(nullptr, kUpdateTimeoutMs); }},
        {sys(5), 0,
         [](S& system, Buffer b, size_t* s) {
             const uint32_t n = system.interface_count_;
             return answer_number<uint16_t>(n <= 1024 ? static_cast<uint16_t>(n) : 1, b, s);
         },
         nullptr},
        {sys(6), 0, [](S& system, Buffer b, size_t* s) { return system.answer_interface_id(false, b, s); }, nullptr, true},
        {sys(6, kSubSize), 0, [](S& system, Buffer b, size_t* s) { return system.answer_interface_id(true, b, s); },
         nullptr, true},
        {sys(7), 4, [](S& system, Buffer b, size_t* s) { return answer_number<uint32_t>(system.interface_selector_, b, s); },
         [](S& system, Input b, size_t* s) -> int32_t {
             const uint32_t value = read_u32(b);
             if (value >= system.interface_count_) return GC_ERR_INVALID_PARAMETER;
             system.interface_selector_ = value;
             *s = sizeof value;
             return GC_ERR_SUCCESS;
         }},
        {sys(8), 0, [](S&, Buffer b, size_t* s) { return answer_text_or_size(kProducerVersion, false, b, s); }, nullptr},
        {sys(8, kSubSize), 0, [](S&, Buffer b, size_t* s) { return answer_text_or_size(kProducerVersion, true, b, s); },
         nullptr},
        {sys(9), 0, [](S&, Buffer b, size_t* s) { return answer_text_or_size(library().tl_info.vendor, false, b, s); },
         nullptr},
        {sys(9, kSubSize), 0, [](S&, Buffer b, size_t* s) { return answer_text_or_size(library().tl_info.vendor, true, b, s); },
         nullptr},
        {sys(10), 0, [](S&, Buffer b, size_t* s) { return answer_text_or_size(library().tl_info.model, false, b, s); },
         nullptr},
        {sys(10, kSubSize), 0, [](S&, Buffer b, size_t* s) { return answer_text_or_size(library().tl_info.model, true, b, s); },
         nullptr},
        {sys(11), 0, [](S&, Buffer b, size_t* s) { return answer_text_or_size(library().tl_info.id, false, b, s); }, nullptr},
        {sys(11, kSubSize), 0, [](S&, Buffer b, size_t* s) { return answer_text_or_size(library().tl_info.id, true, b, s); },
         nullptr},
    };
    return rows;
}

// The ID of the selected interface or its size.
int32_t CTLSystem::answer_interface_id(bool size_only, void* buffer, size_t* size) {
    char id[128] = {};
    size_t id_size = sizeof id;
    const int32_t status = GetInterfaceID(interface_selector_, id, &id_size);
    if (status != GC_ERR_SUCCESS) return status;
    id[sizeof id - 1] = '\0';
    return answer_text_or_size(id, size_only, buffer, size);
}

int32_t CTLSystem::ReadPort(int /*kind*/, uint64_t address, void* buffer, size_t* size) {
    if (!interface_ids_) return GC_ERR_NOT_INITIALIZED;
    if (!buffer || !size) return GC_ERR_INVALID_PARAMETER;
    const uint64_t shift = uint64_t{interface_selector_} << kSelectorShift;
    if (auto s = read_bank(system_bank(), *this, address, buffer, size, shift)) return *s;
    return GC_ERR_INVALID_ADDRESS;
}

int32_t CTLSystem::WritePort(int /*kind*/, uint64_t address, const void* buffer, size_t* size) {
    if (!interface_ids_) return GC_ERR_NOT_INITIALIZED;
    if (!buffer || !size) return GC_ERR_INVALID_PARAMETER;
    const uint64_t shift = uint64_t{interface_selector_} << kSelectorShift;
    if (auto s = write_bank(system_bank(), *this, address, buffer, size, shift)) return *s;
    return GC_ERR_INVALID_ADDRESS;
}

}  // namespace cxp::producer
