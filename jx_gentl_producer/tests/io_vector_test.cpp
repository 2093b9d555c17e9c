// The stream's buffer queues on their own: order, refusals, waits and the wake-up at a stop.
#include "io_vector.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <vector>

using namespace cxp::producer;

namespace {

class IoVector : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(queues_.Open());
        records_.resize(4);
    }
    BufferRecord* rec(size_t i) { return &records_.at(i); }
    std::vector<BufferRecord*> input() {
        std::vector<BufferRecord*> out;
        for (uint32_t i = 0; BufferRecord* r = queues_.InputAt(i); ++i) out.push_back(r);
        return out;
    }

    CIoVector queues_;
    std::vector<BufferRecord> records_;
};

}  // namespace

TEST_F(IoVector, InputNeverHoldsARecordTwiceAndFilledOnesLeaveFromWhereTheyStand) {
    EXPECT_EQ(queues_.QueueInput(rec(0)), GC_ERR_SUCCESS);
    EXPECT_EQ(queues_.QueueInput(rec(1)), GC_ERR_SUCCESS);
    EXPECT_EQ(queues_.QueueInput(rec(2)), GC_ERR_SUCCESS);
    EXPECT_EQ(queues_.QueueInput(rec(0)), GC_ERR_RESOURCE_IN_USE);
    EXPECT_EQ(queues_.InputCount(), 3u);
    EXPECT_EQ(queues_.InputAt(3), nullptr);

    // The third completes first: it moves, the other two keep their order.
    EXPECT_EQ(queues_.MoveToOutput(rec(2), 0), GC_ERR_SUCCESS);
    EXPECT_EQ(input(), (std::vector<BufferRecord*>{rec(0), rec(1)}));
    EXPECT_TRUE(queues_.IsInOutput(rec(2)));
    EXPECT_EQ(queues_.IsQueued(rec(2)), GC_ERR_RESOURCE_IN_USE);
    EXPECT_EQ(queues_.IsQueued(rec(3)), GC_ERR_SUCCESS);
    EXPECT_TRUE(queues_.queued(rec(0)));
    EXPECT_FALSE(queues_.queued(rec(3)));

    // A record that is not queued: -1008 and nothing moves.
    EXPECT_EQ(queues_.MoveToOutput(rec(3), 0), GC_ERR_NO_DATA);
    EXPECT_EQ(queues_.InputCount(), 2u);
    EXPECT_EQ(queues_.OutputCount(), 1u);
    EXPECT_EQ(queues_.Count(), 3u);
    EXPECT_EQ(queues_.MoveToOutput(nullptr, 0), GC_ERR_INVALID_PARAMETER);

    // The undo of a queue after a failed re-arm takes the last one only.
    EXPECT_EQ(queues_.QueueInput(rec(3)), GC_ERR_SUCCESS);
    EXPECT_EQ(queues_.DropLastInput(), GC_ERR_SUCCESS);
    EXPECT_EQ(input(), (std::vector<BufferRecord*>{rec(0), rec(1)}));

    // Clear with mode 0 empties both.
    queues_.Clear(0);
    EXPECT_EQ(queues_.Count(), 0u);
    EXPECT_TRUE(queues_.IsOutputEmpty());
}

TEST_F(IoVector, TakingFromTheOutputWaitsOnlyWhenItIsEmpty) {
    BufferRecord* got = nullptr;
    const auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(queues_.de_ring(&got, 0), GC_ERR_NO_DATA);
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(5));

    ASSERT_EQ(queues_.QueueInput(rec(0)), GC_ERR_SUCCESS);
    ASSERT_EQ(queues_.QueueInput(rec(1)), GC_ERR_SUCCESS);
    ASSERT_EQ(queues_.MoveToOutput(rec(1), 0), GC_ERR_SUCCESS);
    ASSERT_EQ(queues_.MoveToOutput(rec(0), 0), GC_ERR_SUCCESS);
    // In the order they were filled.
    EXPECT_EQ(queues_.de_ring(&got, 0), GC_ERR_SUCCESS);
    EXPECT_EQ(got, rec(1));
    EXPECT_EQ(queues_.de_ring(&got, kWaitInfinite), GC_ERR_SUCCESS);
    EXPECT_EQ(got, rec(0));
    EXPECT_TRUE(queues_.IsOutputEmpty());

    // A waiter is released by a record that another thread fills.
    auto waiter = std::async(std::launch::async, [&] {
        BufferRecord* r = nullptr;
        const int32_t status = queues_.de_ring(&r, 30000);
        return std::make_pair(status, r);
    });
    ASSERT_EQ(queues_.QueueInput(rec(2)), GC_ERR_SUCCESS);
    ASSERT_EQ(queues_.MoveToOutput(rec(2), 0), GC_ERR_SUCCESS);
    ASSERT_EQ(waiter.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(waiter.get(), std::make_pair(static_cast<int32_t>(GC_ERR_SUCCESS), rec(2)));
}

TEST_F(IoVector, StopWakesAFillerWaitingOnAnEmptyInputAndKeepsTheRecords) {
    ASSERT_EQ(queues_.QueueInput(rec(0)), GC_ERR_SUCCESS);
    ASSERT_EQ(queues_.MoveToOutput(rec(0), 0), GC_ERR_SUCCESS);  // one waits for delivery
    auto filler = std::async(std::launch::async, [&] { return queues_.MoveToOutput(rec(1), kWaitInfinite); });
    // The wake-up is repeated until the filler is out: it may not have started waiting at the first one.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    do {
        queues_.Clear(255);
    } while (filler.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready &&
             std::chrono::steady_clock::now() < limit);
    ASSERT_EQ(filler.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    EXPECT_EQ(filler.get(), GC_ERR_RESOURCE_IN_USE);
    EXPECT_EQ(queues_.OutputCount(), 1u);
    EXPECT_TRUE(queues_.IsInOutput(rec(0)));
}

TEST(IoVectorClosed, RefusesTheWaitsUntilOpen) {
    CIoVector queues;
    BufferRecord record{};
    BufferRecord* got = nullptr;
    EXPECT_EQ(queues.MoveToOutput(&record, 0), GC_ERR_NOT_INITIALIZED);
    EXPECT_EQ(queues.de_ring(&got, 0), GC_ERR_NOT_INITIALIZED);
    EXPECT_TRUE(queues.Open());
    EXPECT_TRUE(queues.Open());
}
