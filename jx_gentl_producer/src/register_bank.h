// A module port's pseudo-registers as one table: a row per register with its address, the width a write must
// carry, and what a read and a write do. A register without a write is read only (-1015); a write shorter
// than the width gets -1016 with the width and changes nothing. A row marked `selected` moves with the
// module's selector: it answers at its address plus the selector's shift, and not at all without one.
#pragma once

#include <cxp_gentl/gentl.h>

#include <cstddef>
#include <cstdint>
#include <optional>

namespace cxp::producer {

template <class Module>
struct BankRow {
    uint64_t address;
    size_t width;
    int32_t (*read)(Module& module, void* buffer, size_t* size);
    int32_t (*write)(Module& module, const void* buffer, size_t* size);
    bool selected = false;
};

// A module's table: its rows, defined where the module's registers are.
template <class Module>
struct BankTable {
    const BankRow<Module>* rows;
    size_t count;
    template <size_t N>
    constexpr BankTable(const BankRow<Module> (&table)[N]) : rows(table), count(N) {}
};

template <class Module>
const BankRow<Module>* find_bank_row(BankTable<Module> bank, uint64_t address, std::optional<uint64_t> shift) {
    for (size_t i = 0; i < bank.count; ++i) {
        const BankRow<Module>& row = bank.rows[i];
        if (row.selected ? shift && address == row.address + *shift : address == row.address) return &row;
    }
    return nullptr;
}

// The status of a read of the bank; nullopt for an address outside it.
template <class Module>
std::optional<int32_t> read_bank(BankTable<Module> bank, Module& module, uint64_t address, void* buffer, size_t* size,
                                 std::optional<uint64_t> shift = std::nullopt) {
    const BankRow<Module>* row = find_bank_row(bank, address, shift);
    if (!row) return std::nullopt;
    if (!row->read) return GC_ERR_INVALID_ADDRESS;
    return row->read(module, buffer, size);
}

// The status of a write to the bank; nullopt for an address outside it.
template <class Module>
std::optional<int32_t> write_bank(BankTable<Module> bank, Module& module, uint64_t address, const void* buffer,
                                  size_t* size, std::optional<uint64_t> shift = std::nullopt) {
    const BankRow<Module>* row = find_bank_row(bank, address, shift);
    if (!row) return std::nullopt;
    if (!row->write) return GC_ERR_INVALID_ADDRESS;
    if (*size < row->width) {
        *size = row->width;
        return GC_ERR_BUFFER_TOO_SMALL;
    }
    return row->write(module, buffer, size);
}

}  // namespace cxp::producer
