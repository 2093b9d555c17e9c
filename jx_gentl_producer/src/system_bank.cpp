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
// One selector step moves a selected register by 0x1000.
constexpr uint64_t kSelectorShift = 12;
// In milliseconds. A register write carries no timeout of its own, so the update command passes
// this one.
constexpr uint64_t kUpdateTimeoutMs = 2000;

}  // namespace

// ReadPort and WritePort look addresses up here. A row pairs an address with a reader and a
// writer, and nullptr as the writer marks a register without a write handler.
BankTable<CTLSystem> CTLSystem::system_bank() {
    using S = CTLSystem;
    using Buffer = void*;
    using Input = const void*;
    // The handlers capture nothing and get the system as an argument, so one static table, built
    // on first use, serves any instance.
    static const BankRow<S> rows[] = {
        {sys(0), 0, [](S&, Buffer b, size_t* s) { return read_module_zip(library().producer_folder, kSystemArchive, b, s); },
         nullptr},
        {sys(1), 0,
         [](S&, Buffer b, size_t* s) { return answer_number<uint16_t>(static_cast<uint16_t>(library().tl_info.gentl_major), b, s); },
         nullptr},
        {sys(2), 0,
         [](S&, Buffer b, size_t* s) { return answer_number<uint16_t>(static_cast<uint16_t>(library().tl_info.gentl_minor), b, s); },
         nullptr},
        text_row<S>(sys(3), sys(3, kSubSize), [](S&, std::string* t) { return text_bytes(library().tl_info.path_name, t); }),
        // The interface-list update: a command, nothing to read.
        {sys(4), 0, [](S&, Buffer, size_t*) -> int32_t { return GC_ERR_NOT_AVAILABLE; },
         [](S& system, Input, size_t*) { return system.UpdateInterfaceList(nullptr, kUpdateTimeoutMs); }},
        {sys(5), 0,
         [](S& system, Buffer b, size_t* s) {
             const uint32_t n = system.interface_count_;
             // A count up to 1024 is reported as it is; a larger one reads as 1, so 1025 gives 1.
             return answer_number<uint16_t>(n <= 1024 ? static_cast<uint16_t>(n) : 1, b, s);
         },
         nullptr},
        text_row<S>(sys(6), sys(6, kSubSize), [](S& system, std::string* t) { return system.interface_id_text(t); }, true),
        {sys(7), 4, [](S& system, Buffer b, size_t* s) { return answer_number<uint32_t>(system.interface_selector_, b, s); },
         [](S& system, Input b, size_t* s) -> int32_t {
             const uint32_t value = read_u32(b);
             // With three interfaces 0 to 2 are accepted; with none even 0 is refused. A refused
             // write leaves the old selector in place.
             if (value >= system.interface_count_) return GC_ERR_INVALID_PARAMETER;
             system.interface_selector_ = value;
             *s = sizeof value;
             return GC_ERR_SUCCESS;
         }},
        text_row<S>(sys(8), sys(8, kSubSize), [](S&, std::string* t) { return text_bytes(kProducerVersion, t); }),
        text_row<S>(sys(9), sys(9, kSubSize), [](S&, std::string* t) { return text_bytes(library().tl_info.vendor, t); }),
        text_row<S>(sys(10), sys(10, kSubSize), [](S&, std::string* t) { return text_bytes(library().tl_info.model, t); }),
        text_row<S>(sys(11), sys(11, kSubSize), [](S&, std::string* t) { return text_bytes(library().tl_info.id, t); }),
    };
    return rows;
}

// The ID of the selected interface.
int32_t CTLSystem::interface_id_text(std::string* text) {
    char id[128] = {};
    size_t id_size = sizeof id;
    const int32_t status = GetInterfaceID(interface_selector_, id, &id_size);
    if (status != GC_ERR_SUCCESS) return status;
    // Guarantees an end for text_bytes even if the ID fills the array, so at most 127 characters
    // are passed on.
    id[sizeof id - 1] = '\0';
    return text_bytes(id, text);
}

int32_t CTLSystem::ReadPort(int /*kind*/, uint64_t address, void* buffer, size_t* size) {
    if (!interface_ids_) return GC_ERR_NOT_INITIALIZED;
    if (!buffer || !size) return GC_ERR_INVALID_PARAMETER;
    // Widened before the shift so that no high bits are lost: selector 2 gives 0x2000.
    const uint64_t shift = uint64_t{interface_selector_} << kSelectorShift;
    // An empty result means that no row took the address. A status from a row, error or not, goes
    // back to the caller unchanged.
    if (auto s = read_bank({system_bank()}, *this, address, buffer, size, shift)) return *s;
    return GC_ERR_INVALID_ADDRESS;
}

// The buffer and size must be given even for the update command, whose handler looks at neither.
int32_t CTLSystem::WritePort(int /*kind*/, uint64_t address, const void* buffer, size_t* size) {
    if (!interface_ids_) return GC_ERR_NOT_INITIALIZED;
    if (!buffer || !size) return GC_ERR_INVALID_PARAMETER;
    // Taken before the write, so a write that changes the selector is itself still matched with
    // the old shift; the new one applies from the next access.
    const uint64_t shift = uint64_t{interface_selector_} << kSelectorShift;
    if (auto s = write_bank({system_bank()}, *this, address, buffer, size, shift)) return *s;
    return GC_ERR_INVALID_ADDRESS;
}

}  // namespace cxp::producer
