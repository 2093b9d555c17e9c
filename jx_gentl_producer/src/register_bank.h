// A module port's pseudo-registers as one table: a row per register with its address, the width a write must
// carry, and what a read and a write do. A register without a write is read only (-1015); a write shorter
// than the width gets -1016 with the width and changes nothing. A row marked `selected` moves with the
// module's selector: it answers at its address plus the selector's shift, and not at all without one.
// A text row answers its text (with the NUL) at its address and the text's size as a uint32 at its size
// address. Reads answer the module's state and never change it.
#pragma once

#include <cxp_gentl/gentl.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <string>

namespace cxp::producer {

// Answers of pseudo-registers: the value's bytes into the caller's buffer, the width into *size; a size
// below the width gets -1016 with the width and nothing written.
inline int32_t answer_value(const void* value, size_t width, void* buffer, size_t* size) {
    if (*size < width) {
        *size = width;
        return GC_ERR_BUFFER_TOO_SMALL;
    }
    std::memcpy(buffer, value, width);
    *size = width;
    return GC_ERR_SUCCESS;
}
template <class T>
int32_t answer_number(T value, void* buffer, size_t* size) {
    return answer_value(&value, sizeof value, buffer, size);
}
// A text with its terminating NUL.
inline int32_t answer_text(const char* text, void* buffer, size_t* size) {
    return answer_value(text, std::strlen(text) + 1, buffer, size);
}
// The 32-bit value a port write carries (the caller has checked that the buffer holds 4 bytes).
inline uint32_t read_u32(const void* buffer) {
    uint32_t value = 0;
    std::memcpy(&value, buffer, sizeof value);
    return value;
}

// The bytes a text row answers: the text with its NUL.
inline int32_t text_bytes(const char* text, std::string* bytes) {
    bytes->assign(text, std::strlen(text) + 1);
    return GC_ERR_SUCCESS;
}

template <class Module>
struct BankRow {
    using Read = int32_t (*)(Module& module, void* buffer, size_t* size);
    using Write = int32_t (*)(Module& module, const void* buffer, size_t* size);
    // The answer of a text row: its bytes (a text with its NUL, or an information value as the module's
    // information call answers it); a failure status is answered at both addresses; no bytes and 0: 0
    // answered and nothing written.
    using Text = int32_t (*)(Module& module, std::string* bytes);

    uint64_t address;
    size_t width;
    Read read;
    Write write;
    bool selected = false;
    Text text = nullptr;
    uint64_t size_address = 0;  // a text row's size; 0: none
};

// A read-only text register and (unless 0) the register of its size.
template <class Module>
constexpr BankRow<Module> text_row(uint64_t address, uint64_t size_address, typename BankRow<Module>::Text text,
                                   bool selected = false) {
    return BankRow<Module>{address, 0, nullptr, nullptr, selected, text, size_address};
}

// A module's table: its rows, defined where the module's registers are.
template <class Module>
struct BankTable {
    const BankRow<Module>* rows;
    size_t count;
    template <size_t N>
    constexpr BankTable(const BankRow<Module> (&table)[N]) : rows(table), count(N) {}
};

template <class Module>
struct BankHit {
    const BankRow<Module>* row = nullptr;
    bool size = false;  // the size address of a text row
};

template <class Module>
BankHit<Module> find_bank_row(std::initializer_list<BankTable<Module>> banks, uint64_t address,
                              std::optional<uint64_t> shift) {
    for (const BankTable<Module>& bank : banks) {
        for (size_t i = 0; i < bank.count; ++i) {
            const BankRow<Module>& row = bank.rows[i];
            if (row.selected && !shift) continue;
            const uint64_t offset = row.selected ? *shift : 0;
            if (address == row.address + offset) return {&row, false};
            if (row.text && row.size_address != 0 && address == row.size_address + offset) return {&row, true};
        }
    }
    return {};
}

// The status of a read of the banks; nullopt for an address outside them.
template <class Module>
std::optional<int32_t> read_bank(std::initializer_list<BankTable<Module>> banks, Module& module, uint64_t address,
                                 void* buffer, size_t* size, std::optional<uint64_t> shift = std::nullopt) {
    const BankHit<Module> hit = find_bank_row(banks, address, shift);
    if (!hit.row) return std::nullopt;
    if (hit.row->text) {
        std::string bytes;
        const int32_t status = hit.row->text(module, &bytes);
        if (status != GC_ERR_SUCCESS || bytes.empty()) return status;
        if (hit.size) return answer_number<uint32_t>(static_cast<uint32_t>(bytes.size()), buffer, size);
        return answer_value(bytes.data(), bytes.size(), buffer, size);
    }
    if (!hit.row->read) return GC_ERR_INVALID_ADDRESS;
    return hit.row->read(module, buffer, size);
}

// The status of a write to the banks; nullopt for an address outside them.
template <class Module>
std::optional<int32_t> write_bank(std::initializer_list<BankTable<Module>> banks, Module& module, uint64_t address,
                                  const void* buffer, size_t* size, std::optional<uint64_t> shift = std::nullopt) {
    const BankHit<Module> hit = find_bank_row(banks, address, shift);
    if (!hit.row) return std::nullopt;
    if (!hit.row->write) return GC_ERR_INVALID_ADDRESS;
    if (*size < hit.row->width) {
        *size = hit.row->width;
        return GC_ERR_BUFFER_TOO_SMALL;
    }
    return hit.row->write(module, buffer, size);
}

}  // namespace cxp::producer
