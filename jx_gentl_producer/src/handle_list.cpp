/*
 * Rebuilds a module list after its ID list changed, matching old entries by ID and marking each
 * one taken, so that an entry with its open module lands in the new list once.
 */
#include "handle_list.h"

#include <cxp_gentl/gentl.h>

namespace cxp::producer {

std::unique_ptr<std::vector<HandleEntry>> rebuild_handle_list(CRingAutoMem& ids, std::vector<HandleEntry>& old,
                                                             const std::function<void(uint32_t)>& new_entry,
                                                             bool stop_on_failed_read, int32_t* status) {
    constexpr size_t kIdBufferSize = 1024;
    if (status) *status = GC_ERR_SUCCESS;
    auto rebuilt = std::make_unique<std::vector<HandleEntry>>();
    std::vector<bool> moved(old.size(), false);
    const int32_t count = ids.Count();
    for (int32_t i = 0; i < count; ++i) {
        char id[kIdBufferSize] = {};
        // One byte less than the zeroed array, so the text stays terminated even when the ID fills
        // the space offered.
        size_t size = sizeof id - 1;
        const int32_t read = ids.Get(static_cast<uint32_t>(i), id, &size);
        if (read != GC_ERR_SUCCESS) {
            if (!stop_on_failed_read) continue;
            if (status) *status = read;
            return nullptr;
        }
        bool found = false;
        for (size_t k = 0; k < old.size() && !found; ++k) {
            // The flag is tested before the ID because a moved entry's string is no longer
            // meaningful. If an ID is listed twice, the second occurrence takes another old entry
            // or becomes a new one.
            if (moved[k] || old[k].id != id) continue;
            moved[k] = true;
            rebuilt->push_back(std::move(old[k]));
            found = true;
        }
        if (found) continue;
        if (new_entry) new_entry(static_cast<uint32_t>(i));
        rebuilt->push_back(HandleEntry{id, static_cast<uint32_t>(i), nullptr});
    }
    for (size_t k = 0; k < old.size(); ++k)
        if (!moved[k]) rebuilt->push_back(std::move(old[k]));
    return rebuilt;
}

}  // namespace cxp::producer
