/*
 * Keeps copies of byte blocks in the order they arrive, up to a fixed capacity, and hands them
 * back by index. Push, Get, Count and ReleaseBlocks each take lock_, while Differs compares
 * without it and relies on its caller's lock before it rebuilds the list through ReleaseBlocks and
 * Push. block_size_ carries over from one push to the next and sets how much memory a new entry
 * gets.
 */
#include "ring_auto_mem.h"

#include "gentl_base.h"

#include <cxp_gentl/gentl.h>

#include <cstdio>
#include <cstring>
#include <new>

namespace cxp::producer {

CRingAutoMem::CRingAutoMem(int32_t capacity) : capacity_(capacity) {}

CRingAutoMem::~CRingAutoMem() { Clear(); }

int32_t CRingAutoMem::Push(RingBlock block) {
    if (!block.data || block.length == 0) return GC_ERR_NO_DATA;
    CGenTLAutoLock hold(&lock_);
    // The allocation size only grows: a first block of 10 bytes sets it to 4106, a following one
    // of 20 still gets 4106, and one of 5000 raises it to 9096. The copy below needs it to be at
    // least the block's length.
    if (block.length > static_cast<uint64_t>(static_cast<int64_t>(block_size_)))
        block_size_ = static_cast<int32_t>(block.length + 4096);
    if (static_cast<int64_t>(entries_.size()) >= capacity_) return GC_ERR_BUSY;
    const uint32_t allocated = static_cast<uint32_t>(block_size_);
    std::unique_ptr<uint8_t[]> bytes(new (std::nothrow) uint8_t[allocated]);
    if (!bytes) return GC_ERR_RESOURCE_IN_USE;
    std::memcpy(bytes.get(), block.data, block.length);
    try {
        entries_.push_back(Entry{std::move(bytes), block.length, allocated});
    } catch (const std::bad_alloc&) {
        return GC_ERR_RESOURCE_IN_USE;
    }
    return GC_ERR_SUCCESS;
}

int32_t CRingAutoMem::Get(uint32_t index, void* buffer, size_t* size) {
    CGenTLAutoLock hold(&lock_);
    if (!size) return GC_ERR_INVALID_PARAMETER;
    if (index >= entries_.size()) return GC_ERR_INVALID_INDEX;
    const Entry& entry = entries_[index];
    if (!buffer) {
        *size = entry.length;
        return GC_ERR_SUCCESS;
    }
    if (*size < entry.length) return GC_ERR_BUFFER_TOO_SMALL;
    // A larger buffer is zeroed over its whole size first, so the bytes behind the entry do not
    // keep old contents.
    if (*size > entry.length) std::memset(buffer, 0, *size);
    std::memcpy(buffer, entry.bytes.get(), entry.length);
    *size = entry.length;
    return GC_ERR_SUCCESS;
}

int32_t CRingAutoMem::Count() {
    CGenTLAutoLock hold(&lock_);
    return static_cast<int32_t>(entries_.size());
}

bool CRingAutoMem::Differs(CRingAutoMem& source) {
    if (&source == this) return false;
    if (entries_.size() == source.entries_.size()) {
        bool differ = false;
        for (size_t i = 0; i < entries_.size() && !differ; ++i) {
            const Entry& a = entries_[i];
            const Entry& b = source.entries_[i];
            // Compared as NUL-terminated texts, bounded by the bytes stored.
            const size_t na = strnlen(reinterpret_cast<const char*>(a.bytes.get()), a.length);
            const size_t nb = strnlen(reinterpret_cast<const char*>(b.bytes.get()), b.length);
            differ = a.length != b.length || na != nb || std::memcmp(a.bytes.get(), b.bytes.get(), na) != 0;
        }
        if (!differ) return false;
    }
    ReleaseBlocks();
    for (const Entry& entry : source.entries_) {
        if (Push(RingBlock{entry.bytes.get(), entry.length}) == GC_ERR_BUSY) GENTL_LOGN(LOG_WARN, "ring is busy...\n");
    }
    return true;
}

bool CRingAutoMem::Clear() {
    ReleaseBlocks();
    return true;
}

void CRingAutoMem::ReleaseBlocks() {
    CGenTLAutoLock hold(&lock_);
    entries_.clear();
}

}  // namespace cxp::producer
