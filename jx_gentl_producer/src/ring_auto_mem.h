// A bounded list of byte blocks, used for the ID lists of the modules (texts stored with their NUL).
#pragma once

#include "gentl_base.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace cxp::producer {

struct RingBlock {
    const void* data;
    size_t length;
};

class CRingAutoMem {
public:
    explicit CRingAutoMem(int32_t capacity);
    virtual ~CRingAutoMem();
    CRingAutoMem(const CRingAutoMem&) = delete;
    CRingAutoMem& operator=(const CRingAutoMem&) = delete;

    // Stores a copy of the bytes. -1008 for no data, -1022 when full, -1004 when no memory is left.
    int32_t Push(RingBlock block);
    // Copies entry index. A null buffer asks for the size; a short buffer gets -1016 with the size unchanged.
    int32_t Get(uint32_t index, void* buffer, size_t* size);
    int32_t Count();
    // Replaces this list's contents by copies of the source's when they differ; true when they differed.
    // The caller holds the lock that guards this list's owner.
    bool Differs(CRingAutoMem& source);
    bool Clear();
    void ReleaseBlocks();

    int32_t capacity() const { return capacity_; }
    int32_t block_size() const { return block_size_; }

private:
    struct Entry {
        std::unique_ptr<uint8_t[]> bytes;
        uint64_t length;
        uint32_t allocated;
    };

    int32_t capacity_;
    int32_t block_size_ = 0;
    CGentlCritical lock_;
    std::vector<Entry> entries_;
};

}  // namespace cxp::producer
