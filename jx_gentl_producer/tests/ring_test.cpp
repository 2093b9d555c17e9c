// The bounded ID list.
#include "ring_auto_mem.h"

#include <cxp_gentl/gentl.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace cxp::producer;

namespace {

// The size pushed counts the terminating NUL, so "a" goes in as 2 bytes, and texts_of can read the
// entry back as a C string. The status of Push is dropped here: texts beyond the ring's capacity
// disappear without a failure, so check the contents afterwards.
void push_texts(CRingAutoMem& ring, const std::vector<std::string>& texts) {
    for (const std::string& t : texts) ring.Push(RingBlock{t.c_str(), t.size() + 1});
}

std::vector<std::string> texts_of(CRingAutoMem& ring) {
    std::vector<std::string> out;
    // Get is called with the full 64 bytes each time, because it overwrites size with the entry's
    // length. Texts of up to 63 characters fit.
    for (int32_t i = 0; i < ring.Count(); ++i) {
        char buffer[64] = {};
        size_t size = sizeof buffer;
        EXPECT_EQ(ring.Get(static_cast<uint32_t>(i), buffer, &size), GC_ERR_SUCCESS);
        out.emplace_back(buffer);
    }
    return out;
}

}  // namespace

TEST(RingAutoMem, CapacityAndBadPushes) {
    CRingAutoMem ring(4);
    push_texts(ring, {"a", "b", "c", "d"});
    EXPECT_EQ(ring.Push(RingBlock{"e", 2}), GC_ERR_BUSY);
    EXPECT_EQ(texts_of(ring), (std::vector<std::string>{"a", "b", "c", "d"}));
    // The ring is still full at this point, so GC_ERR_NO_DATA instead of GC_ERR_BUSY shows that a
    // null pointer or a zero size is detected before the capacity is checked.
    EXPECT_EQ(ring.Push(RingBlock{nullptr, 3}), GC_ERR_NO_DATA);
    EXPECT_EQ(ring.Push(RingBlock{"x", 0}), GC_ERR_NO_DATA);
}

TEST(RingAutoMem, GetSizesAndErrors) {
    CRingAutoMem ring(8);
    ASSERT_EQ(ring.Push(RingBlock{"device0", 8}), GC_ERR_SUCCESS);
    EXPECT_EQ(ring.block_size(), 4104);
    ASSERT_EQ(ring.Push(RingBlock{"d1", 3}), GC_ERR_SUCCESS);
    EXPECT_EQ(ring.block_size(), 4104);  // never lowered

    // A null buffer asks for the length only: 7 characters plus the NUL give 8.
    size_t size = 0;
    EXPECT_EQ(ring.Get(0, nullptr, &size), GC_ERR_SUCCESS);
    EXPECT_EQ(size, 8u);

    // Prefilled with 'x' so that the zeros in bytes 8 to 19 can only come from Get, which clears
    // the rest of the size the caller gave.
    char buffer[20];
    std::fill(std::begin(buffer), std::end(buffer), 'x');
    size = 20;
    EXPECT_EQ(ring.Get(0, buffer, &size), GC_ERR_SUCCESS);
    EXPECT_EQ(size, 8u);
    EXPECT_STREQ(buffer, "device0");
    for (int i = 8; i < 20; ++i) EXPECT_EQ(buffer[i], 0) << i;

    // One byte short of the 8 needed. Get then leaves both the buffer and the size alone, so a
    // caller learns the needed length from the null-buffer call, not from this error.
    size = 7;
    std::fill(std::begin(buffer), std::end(buffer), 'x');
    EXPECT_EQ(ring.Get(0, buffer, &size), GC_ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(size, 7u);
    EXPECT_EQ(buffer[0], 'x');

    EXPECT_EQ(ring.Get(2, buffer, &size), GC_ERR_INVALID_INDEX);
    EXPECT_EQ(ring.Get(0, buffer, nullptr), GC_ERR_INVALID_PARAMETER);
}

TEST(RingAutoMem, DiffersReplacesOnlyWhenContentsDiffer) {
    struct Case {
        std::vector<std::string> destination, source;
        bool differs;
    } cases[] = {
        {{"a", "b"}, {"a", "b"}, false},
        {{"a", "b"}, {"b", "a"}, true},
        {{"a", "b"}, {"a", "b", "c"}, true},
        {{"a", "b"}, {"a", "x"}, true},
        {{"a", "b"}, {}, true},
        {{}, {"a"}, true},
        {{}, {}, false},
    };
    for (const Case& c : cases) {
        CRingAutoMem destination(8), source(8);
        push_texts(destination, c.destination);
        push_texts(source, c.source);
        EXPECT_EQ(destination.Differs(source), c.differs);
        // Holds for both results: after a difference the destination has taken over the source's
        // entries, order included, and an empty source empties it.
        EXPECT_EQ(texts_of(destination), c.source);
    }
}

// With room for two, "c" is dropped and the result is still true.
TEST(RingAutoMem, DiffersIntoASmallerListKeepsTheFirstEntries) {
    CRingAutoMem destination(2), source(4);
    push_texts(source, {"a", "b", "c"});
    EXPECT_TRUE(destination.Differs(source));
    EXPECT_EQ(texts_of(destination), (std::vector<std::string>{"a", "b"}));
}
