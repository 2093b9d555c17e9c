// A process's memory map as the host reads it: through the descriptor of its /proc/<pid>/maps.
#pragma once

#include <kdf/kdf.h>

#include <cstdint>
#include <vector>

namespace kdf_host {

// An area of a process's memory map.
struct map_area {
    uint64_t start;
    uint64_t end;
    bool readable;
    bool writable;
};

// Whether every byte of [address, address + length) is mapped readable (and writable when write is set) in the
// address space of a memory-map descriptor (/proc/<pid>/maps), as the map says now: STATUS_SUCCESS or
// STATUS_ACCESS_VIOLATION. The map is asked area by area (the PROCMAP_QUERY request) where the system answers it,
// else its text is read; use_query false always reads the text (for tests).
kdf::NTSTATUS check_mapped_now(int maps_fd, uint64_t address, uint64_t length, bool write, bool use_query = true);

// area: the answer holds (an area, or a range covered); none: no such area or not covered; gone: the address space
// has gone (the client exec'd or died); unsupported: the system does not answer area by area.
enum class query_answer { area, none, gone, unsupported };
// Whether the areas the query gives cover the range with the access; unsupported when the system cannot answer.
query_answer query_range(int maps_fd, uint64_t address, uint64_t end, bool write);
// Reads the map's text and its areas (in address order); false when it cannot be read. An empty map: the address
// space has gone (the client exec'd or died).
bool read_map(int maps_fd, std::vector<map_area>& areas);
// Whether the areas (in address order) cover the range with the access.
bool areas_cover(const std::vector<map_area>& areas, uint64_t address, uint64_t end, bool write);
// The end of [address, address + length): false for address 0 or a range that wraps around.
bool range_end(uint64_t address, uint64_t length, uint64_t& end);

} // namespace kdf_host
