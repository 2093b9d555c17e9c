// Module lists (the system's interfaces, an interface's devices): entries {ID, position, module object}
// kept in the order of the module's ID list.
#pragma once

#include "modules.h"
#include "ring_auto_mem.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace cxp::producer {

// The list rebuilt after the ID list changed: for each listed ID in order, the old entry of that ID moved
// over (with its object) or a new entry {ID, position, no object}, for which new_entry(position) runs
// first; then the old entries no longer listed, in their old order, so that an open module stays
// reachable. Entries are moved, never copied; no object is deleted. A position whose ID cannot be read is
// skipped, or, with stop_on_failed_read, ends the rebuild with that status (*status) and no list.
std::unique_ptr<std::vector<HandleEntry>> rebuild_handle_list(CRingAutoMem& ids, std::vector<HandleEntry>& old,
                                                             const std::function<void(uint32_t)>& new_entry,
                                                             bool stop_on_failed_read, int32_t* status);

}  // namespace cxp::producer
