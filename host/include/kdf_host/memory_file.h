// The memory files clients pass to the host (memfd_create): the regions they share for DMA and their request
// channels. The host maps them and reads and writes the mapping as it likes, so a file is taken only when the client
// cannot make those accesses fault: a memory file, open for reading and writing, sealed against shrinking and at
// least as long as the host maps.
#pragma once

#include <cstdint>

namespace kdf_host {

// How the refusals of one use of a memory file read in the host log.
struct memory_file_texts {
    const char* not_memory_file;
    const char* not_read_write;
    const char* not_sealed;
    const char* too_short;
};
// Why the file cannot be mapped for its first bytes (nullptr: it can), in the use's texts.
const char* memory_file_refusal(int fd, uint64_t bytes, const memory_file_texts& texts);

} // namespace kdf_host
