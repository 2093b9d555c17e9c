// The memory files clients pass to the host (memfd_create).
#pragma once

namespace kdf_host {

// True when the descriptor is a memory file (memfd_create).
bool is_memory_file(int fd);

} // namespace kdf_host
