/*
 * Tests events with automatic and manual reset, alone, in groups through wait_any() and between
 * processes. Waits with a timeout of 0 probe the current state, and on an automatic event a
 * successful probe also takes the signal, so the order of the checks matters. The last test sends
 * event descriptors over a Unix socket to a forked child, which waits on one event and signals the
 * other.
 */
#include "cxp_os/event.h"

#include "test_support.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include <sys/socket.h>
#include <unistd.h>

namespace cxp::os {
namespace {

using namespace std::chrono_literals;
using test::kLongWait;

// The second of the two waits tells the modes apart: an automatic event is used up by the first
// wait, a manual one stays set.
TEST(Event, SetResetAndWaitFollowTheResetMode) {
    struct Case {
        ResetMode mode;
        bool initially_set;
        int sets;                 // set() calls before the waits
        WaitResult first, second; // two waits with timeout 0
    };
    const WaitResult sig = WaitResult::signalled;
    const WaitResult tmo = WaitResult::timeout;
    const Case cases[] = {
        {ResetMode::automatic, false, 0, tmo, tmo},
        {ResetMode::automatic, true, 0, sig, tmo},
        {ResetMode::automatic, false, 1, sig, tmo},
        {ResetMode::automatic, false, 3, sig, tmo},  // several sets count as one
        {ResetMode::manual, false, 0, tmo, tmo},
        {ResetMode::manual, true, 0, sig, sig},
        {ResetMode::manual, false, 2, sig, sig},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "manual=" << (c.mode == ResetMode::manual) << " initially="
                                        << c.initially_set << " sets=" << c.sets);
        Event e(c.mode, c.initially_set);
        for (int i = 0; i < c.sets; ++i) {
            ASSERT_TRUE(e.set());
        }
        EXPECT_EQ(e.wait(0ms), c.first);
        EXPECT_EQ(e.wait(0ms), c.second);
        // Set again first, so that reset() has something to clear even where the waits left the
        // event unset.
        ASSERT_TRUE(e.set());
        ASSERT_TRUE(e.reset());
        EXPECT_EQ(e.wait(0ms), tmo) << "reset clears the event";
    }
}

TEST(Event, TimedWaitRunsOutAndInfiniteWaitEndsOnSet) {
    Event e(ResetMode::automatic);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(e.wait(50ms), WaitResult::timeout);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 50ms);

    std::atomic<bool> released{false};
    std::thread waiter([&] {
        EXPECT_EQ(e.wait(kWaitForever), WaitResult::signalled);
        released = true;
    });
    // The order of set() and the wait does not matter, because the event stays set until a wait
    // takes the signal.
    ASSERT_TRUE(e.set());
    waiter.join();
    EXPECT_TRUE(released);
    EXPECT_EQ(e.wait(0ms), WaitResult::timeout) << "the waiter consumed the signal";
}

TEST(Event, OneSetReleasesOneWaiterOfAnAutoEventAndAllOfAManualOne) {
    struct Case {
        ResetMode mode;
        int released;
    };
    for (Case c : {Case{ResetMode::automatic, 1}, Case{ResetMode::manual, 3}}) {
        Event e(c.mode);
        std::atomic<int> released{0};
        std::vector<std::thread> waiters;
        for (int i = 0; i < 3; ++i) {
            // Waiters that miss the signal give up after a short while.
            waiters.emplace_back([&] {
                // In automatic mode two of the three threads have to run into the timeout, so it
                // is short. In manual mode each thread should be released, and the long limit is
                // used up only on failure.
                if (e.wait(c.mode == ResetMode::manual ? kLongWait : 500ms) == WaitResult::signalled) {
                    ++released;
                }
            });
        }
        // Threads that begin to wait after this still find the event set, so the count does not
        // depend on how fast they start.
        ASSERT_TRUE(e.set());
        for (auto& t : waiters) {
            t.join();
        }
        EXPECT_EQ(released.load(), c.released);
    }
}

TEST(Event, WaitAnyReportsTheLowestSetEventAndConsumesOnlyIt) {
    Event a(ResetMode::automatic);
    Event b(ResetMode::automatic);
    Event c(ResetMode::manual);
    std::array<Event*, 3> all{&a, &b, &c};

    EXPECT_EQ(wait_any(all, 0ms).result, WaitResult::timeout);

    // Both b and c are set; b has the lower index, so the result must be 1.
    b.set();
    c.set();
    WaitAnyResult r = wait_any(all, 0ms);
    ASSERT_EQ(r.result, WaitResult::signalled);
    EXPECT_EQ(r.index, 1u);
    EXPECT_EQ(b.wait(0ms), WaitResult::timeout) << "b was consumed";
    EXPECT_EQ(c.wait(0ms), WaitResult::signalled) << "c was left alone";

    // b was consumed above and is still unset, so only a can end this wait, whether it is set
    // before or during it.
    std::thread setter([&] { a.set(); });
    r = wait_any(std::array<Event*, 2>{&a, &b}, kLongWait);
    setter.join();
    EXPECT_EQ(r.result, WaitResult::signalled);
    EXPECT_EQ(r.index, 0u);
}

TEST(Event, EmptyEventsFail) {
    Event empty;
    EXPECT_FALSE(empty.set());
    EXPECT_FALSE(empty.reset());
    EXPECT_EQ(empty.wait(0ms), WaitResult::failed);
    EXPECT_FALSE(Event::adopt(-1, ResetMode::manual).valid());
    Event good(ResetMode::manual, true);
    // One empty event fails the whole call, although good is set and comes first.
    EXPECT_EQ(wait_any(std::array<Event*, 2>{&good, &empty}, 0ms).result, WaitResult::failed);
    EXPECT_EQ(wait_any(std::span<Event* const>(), 0ms).result, WaitResult::failed);

    Event moved(std::move(good));
    // Moving leaves the source empty, and the signal goes along to the new owner.
    EXPECT_FALSE(good.valid());
    EXPECT_EQ(moved.wait(0ms), WaitResult::signalled);
}

// Sends the descriptors as SCM_RIGHTS control data, from which the kernel makes new descriptors
// for the receiver. count must not exceed 4, the room in control.
void send_fds(int sock, const int* fds, int count) {
    // On a stream socket, control data needs at least one byte of ordinary data to travel with.
    char byte = 'x';
    iovec iov{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 4)] = {};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    // CMSG_SPACE includes the padding after the data and sizes the buffer; CMSG_LEN leaves it out
    // and goes into the header.
    msg.msg_controllen = CMSG_SPACE(sizeof(int) * count);
    cmsghdr* cm = CMSG_FIRSTHDR(&msg);
    cm->cmsg_level = SOL_SOCKET;
    cm->cmsg_type = SCM_RIGHTS;
    cm->cmsg_len = CMSG_LEN(sizeof(int) * count);
    std::memcpy(CMSG_DATA(cm), fds, sizeof(int) * count);
    ASSERT_EQ(::sendmsg(sock, &msg, 0), 1);
}

// Succeeds only if the byte arrives with exactly count descriptors; fds is left untouched
// otherwise.
bool receive_fds(int sock, int* fds, int count) {
    char byte = 0;
    iovec iov{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 4)] = {};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    // The flag makes the new descriptors close-on-exec as they arrive, with no gap in which
    // another thread's exec could inherit them.
    if (::recvmsg(sock, &msg, MSG_CMSG_CLOEXEC) != 1) {
        return false;
    }
    cmsghdr* cm = CMSG_FIRSTHDR(&msg);
    if (cm == nullptr || cm->cmsg_type != SCM_RIGHTS || cm->cmsg_len != CMSG_LEN(sizeof(int) * count)) {
        return false;
    }
    std::memcpy(fds, CMSG_DATA(cm), sizeof(int) * count);
    return true;
}

// The way the driver host gets a client's event: the descriptor travels over a Unix socket made before
// the events exist, and the other process signals through it.
TEST(Event, AnotherProcessSignalsThroughAPassedDescriptor) {
    // sv[0] is the parent's end and sv[1] the child's. Each side closes the end it does not use,
    // so that the loss of the peer shows as end of stream and not as a hang.
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    pid_t child = cxp::test::fork_child([&] {
        ::close(sv[0]);
        int fds[2];
        // Each step has its own exit code, so a failed run tells where the child stopped: 10 for
        // receiving, 11 for waiting, 12 for signalling.
        if (!receive_fds(sv[1], fds, 2)) {
            return 10;
        }
        // fds[0]: the parent waits on it; fds[1]: the parent sets it for us.
        Event from_parent = Event::adopt(fds[1], ResetMode::manual);
        if (from_parent.wait(kLongWait) != WaitResult::signalled) {
            return 11;
        }
        return signal_event_fd(fds[0]) ? 0 : 12;
    });
    ASSERT_GT(child, 0);
    ::close(sv[1]);

    Event to_parent(ResetMode::automatic);
    Event to_child(ResetMode::manual);
    int fds[2] = {to_parent.fd(), to_child.fd()};
    send_fds(sv[0], fds, 2);
    ::close(sv[0]);

    // The child signals only after to_child is set, so nothing can have arrived yet.
    EXPECT_EQ(to_parent.wait(0ms), WaitResult::timeout);
    ASSERT_TRUE(to_child.set());
    EXPECT_EQ(to_parent.wait(kLongWait), WaitResult::signalled);
    auto end = cxp::test::wait_child(child, kLongWait);
    ASSERT_TRUE(end.ended());
    EXPECT_EQ(end.exit_code, 0);
    EXPECT_EQ(to_parent.wait(0ms), WaitResult::timeout) << "one signal from the child, consumed";
}

}  // namespace
}  // namespace cxp::os
