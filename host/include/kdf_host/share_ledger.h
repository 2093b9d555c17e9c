// The bounds of what the host maps of its clients' memory files, and what every connection of the process shares.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kdf_host {

// Shared regions start and end on pages of this size.
inline constexpr uint64_t share_page = 4096;

// What the host maps of the memory files its clients share (kind_share): each region is one mapping of the host
// process and its bytes count against the host's address space, so both are bounded, per connection and for every
// connection of the process together. A share past a bound is refused (the client reaches that memory the ordinary
// way, through probe and write).
struct share_limits {
    size_t regions_per_connection;
    uint64_t bytes_per_connection;
    size_t regions_per_host;
    uint64_t bytes_per_host;
};
// The bounds for a machine: the host's regions stay within half of max_map_count (the other half is the host's own:
// libraries, two areas per connection thread, receive stores, the driver's buffers), a connection's within 4096
// (the most one consumer's buffers need); the bytes of all regions within the machine's physical memory (they
// are the clients' own DMA buffers, which must fit in memory to be of use), a connection's within half of it.
share_limits share_limits_for(uint64_t max_map_count, uint64_t physical_bytes);
// The bounds of this machine (vm.max_map_count, physical memory).
share_limits machine_share_limits();
// The bounds in force for the process (the machine's until set); set before connections share, or between tests.
share_limits current_share_limits();
void set_share_limits(const share_limits& limits);
// Regions and bytes that every connection of the process shares at the moment.
size_t shared_regions_in_host();
uint64_t shared_bytes_in_host();

// Takes one region of the given bytes for a connection that holds regions and bytes already; the reason when a
// limit refuses it.
const char* take_share(size_t regions, uint64_t bytes, uint64_t length);
// Gives back what take_share took for one region.
void give_back_share(uint64_t length);

} // namespace kdf_host
