/*
 * Builds the host side of a board test: bus memory for the board to transfer to and from, a
 * recorder for its interrupt line, and helpers that lay out descriptor tables and create the
 * board. Every memory access goes through one address lookup, so a transfer outside the mapped
 * regions is refused rather than performed. The test thread and the board may run on different
 * threads, so each fake guards its records with its own mutex and calls test callbacks with that
 * mutex released.
 */
#include "fake_host.h"

#include <chrono>
#include <cstring>
#include <string>

namespace cxp_sim_test {

void fake_memory::map(uint64_t bus, std::size_t size, uint8_t fill)
{
    std::lock_guard lk(mutex_);
    // Mapping again at the same start address replaces the old bytes, so pointers that at()
    // returned for them are no longer valid.
    regions_[bus] = std::vector<uint8_t>(size, fill);
}

void fake_memory::unmap(uint64_t bus)
{
    std::lock_guard lk(mutex_);
    regions_.erase(bus);
}

uint8_t* fake_memory::at(uint64_t bus, std::size_t len)
{
    std::lock_guard lk(mutex_);
    // upper_bound finds the first region starting after bus, so the one before it is the only
    // candidate. With 0x100 bytes at 0x1000, address 0x10F0 gives offset 0xF0.
    auto it = regions_.upper_bound(bus);
    if (it == regions_.begin())
        return nullptr;
    --it;
    const uint64_t off = bus - it->first;
    // Testing the offset first keeps the subtraction from wrapping, and comparing len with the
    // bytes left avoids overflow in off + len. At offset 0xF0 of 0x100, 0x10 bytes fit and 0x11 do
    // not.
    if (off > it->second.size() || len > it->second.size() - off)
        return nullptr;
    return it->second.data() + off;
}

void fake_memory::put32(uint64_t bus, uint32_t value)
{
    std::memcpy(at(bus, 4), &value, 4);
}

bool fake_memory::dma_write(uint64_t bus_address, const void* data, std::size_t len)
{
    // Runs before the lookup, so the callback sees the old bytes, may map or unmap the target, and
    // is also called for writes that then fail. The writes counter covers successful ones only.
    if (on_write)
        on_write(bus_address, len);
    uint8_t* p = at(bus_address, len);
    if (!p)
        return false;
    std::memcpy(p, data, len);
    ++writes;
    return true;
}

bool fake_memory::dma_read(uint64_t bus_address, void* data, std::size_t len)
{
    uint8_t* p = at(bus_address, len);
    if (!p)
        return false;
    std::memcpy(data, p, len);
    return true;
}

void fake_sink::interrupt_line(bool asserted)
{
    {
        std::lock_guard lk(mutex_);
        level_ = asserted;
        history_.push_back(asserted);
        // Counts calls with true, not rising edges: true, true, false adds two.
        if (asserted)
            ++assertions_;
        cv_.notify_all();
    }
    // Called after the lock is released because the mutex is not recursive: a handler that calls
    // level() or lowers the line through interrupt_line(false) would otherwise deadlock.
    if (asserted && on_assert)
        on_assert();
}

bool fake_sink::level()
{
    std::lock_guard lk(mutex_);
    return level_;
}

std::vector<bool> fake_sink::history()
{
    std::lock_guard lk(mutex_);
    return history_;
}

std::size_t fake_sink::assertions()
{
    std::lock_guard lk(mutex_);
    return assertions_;
}

bool fake_sink::wait_assertions(std::size_t n, int timeout_ms)
{
    std::unique_lock lk(mutex_);
    // The count is cumulative, so an n already reached returns true at once; false means the
    // timeout passed first.
    return cv_.wait_for(lk, std::chrono::milliseconds(timeout_ms), [&] { return assertions_ >= n; });
}

void write_table(fake_memory& mem, uint64_t bus, const std::vector<descriptor>& table)
{
    // Each descriptor takes 16 bytes, so word 3 of entry 2 lands at bus + 44. The whole table must
    // be mapped beforehand.
    for (std::size_t i = 0; i < table.size(); ++i)
        for (int k = 0; k < 4; ++k)
            mem.put32(bus + i * 16 + k * 4, table[i].w[k]);
}

descriptor data_desc(uint64_t bus, uint32_t len)
{
    // The address is split low word first: 0x123456000 becomes 0x23456000, then 1. The third word
    // is all ones where last_desc puts a buffer index.
    return {{static_cast<uint32_t>(bus), static_cast<uint32_t>(bus >> 32), 0xFFFFFFFFu, len}};
}

descriptor last_desc(uint64_t bus, uint32_t len, uint32_t buffer_index)
{
    // The flags share the word with the length, so len must leave the top four bits clear: 0x1000
    // becomes 0x50001000.
    return {{static_cast<uint32_t>(bus), static_cast<uint32_t>(bus >> 32), buffer_index, len | 0x50000000u}};
}

descriptor link_desc(uint64_t next_table, uint32_t next_count, bool continuous)
{
    return {{static_cast<uint32_t>(next_table), static_cast<uint32_t>(next_table >> 32), 0,
             next_count | (continuous ? 0xA0000000u : 0x80000000u)}};
}

std::unique_ptr<cxp_sim::board> make_board(std::string_view extra_fields)
{
    std::string text = R"({"device_id": "0x80", "vendor_id": "0x1DED", "links": 4, "topology": 4,
                          "port_version": 2, "firmware": {"config_state": "0x1ACF9527", "fpga_version": "0x00030007",
                          "stage2_id": 5})";
    // The text goes straight after a complete field, so extra_fields must start with a comma when
    // it is not empty.
    text += extra_fields;
    text += "}";
    return cxp_sim::board::from_profile_text(text, "test profile");
}

} // namespace cxp_sim_test
