// Host-side fakes for the board tests: bus memory made of mapped regions, and an interrupt sink that records
// the line.
#pragma once

#include "cxp_sim/board.h"

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

namespace cxp_sim_test {

// Bus memory: regions mapped at bus addresses. Accesses must lie inside one region.
class fake_memory : public cxp_sim::dma_target {
public:
    // Maps `size` bytes at `bus`, filled with `fill`.
    void map(uint64_t bus, std::size_t size, uint8_t fill = 0xEE);
    void unmap(uint64_t bus);
    uint8_t* at(uint64_t bus, std::size_t len = 1); // nullptr when not mapped
    void put32(uint64_t bus, uint32_t value);

    bool dma_write(uint64_t bus_address, const void* data, std::size_t len) override;
    bool dma_read(uint64_t bus_address, void* data, std::size_t len) override;

    // Called (outside the fake's own lock) before every DMA write; for tests that look at the board mid-transfer.
    std::function<void(uint64_t bus, std::size_t len)> on_write;

    std::size_t writes = 0;

private:
    std::mutex mutex_;
    std::map<uint64_t, std::vector<uint8_t>> regions_;
};

class fake_sink : public cxp_sim::interrupt_sink {
public:
    void interrupt_line(bool asserted) override;

    // Called from inside interrupt_line(true), e.g. to run an interrupt service routine.
    std::function<void()> on_assert;

    bool level();
    std::vector<bool> history();
    // Waits (bounded) until the number of assertions reaches n.
    bool wait_assertions(std::size_t n, int timeout_ms = 10000);
    std::size_t assertions();

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool level_ = false;
    std::size_t assertions_ = 0;
    std::vector<bool> history_;
};

// A descriptor as the board reads it: four little-endian words.
struct descriptor {
    uint32_t w[4];
};

// Writes a descriptor table at `bus` into fake memory.
void write_table(fake_memory& mem, uint64_t bus, const std::vector<descriptor>& table);

// Data descriptor, last data descriptor of a buffer (end of frame + interrupt, carrying the buffer index), and
// ring link.
descriptor data_desc(uint64_t bus, uint32_t len);
descriptor last_desc(uint64_t bus, uint32_t len, uint32_t buffer_index);
descriptor link_desc(uint64_t next_table, uint32_t next_count, bool continuous);

// A board from profile text with device 0x80 defaults.
std::unique_ptr<cxp_sim::board> make_board(std::string_view extra_fields = "");

} // namespace cxp_sim_test
