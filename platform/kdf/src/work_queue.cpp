// Work queues: work that may wait on one client, run in order on a thread of the queue's own.
#include "internal.h"

#include <algorithm>
#include <system_error>

namespace kdf {

// What the queue and its thread share: the thread holds it too, so that a thread the queue leaves behind (held up
// in a client's memory when the queue goes) finds it whole whenever it goes on.
namespace {
constexpr auto look_bound = std::chrono::microseconds(20);
} // namespace

struct work_queue::state {
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<std::function<void()>> items;
    bool started = false;    // the thread was made
    bool stop = false;       // the queue is going: the thread ends once the items queued have run
    bool ended = false;      // the thread has ended
    bool waiting = false;    // the thread sleeps for work
    std::atomic<size_t> queued{0};   // items.size(), read without the lock by the thread's look
    std::atomic<uint64_t> refused{0};
    std::atomic<std::chrono::steady_clock::rep> running_since{0};   // of the work that runs now; 0: none

    void run()
    {
        std::unique_lock lock(mutex);
        for (;;) {
            if (items.empty()) {
                if (stop)
                    break;
                // Work comes in streams (a frame's writes, then its end, then the next frame's): a short look for
                // the next before sleeping spares whoever hands it over the wake-up of a sleeping thread.
                lock.unlock();
                const auto end = std::chrono::steady_clock::now() + look_bound;
                while (queued.load(std::memory_order_acquire) == 0 && std::chrono::steady_clock::now() < end)
                    for (int i = 0; i < 32 && queued.load(std::memory_order_relaxed) == 0; ++i)
                        __builtin_ia32_pause();
                lock.lock();
                if (!items.empty() || stop)
                    continue;
                waiting = true;
                cv.wait(lock, [&] { return !items.empty() || stop; });
                waiting = false;
                continue;
            }
            std::function<void()> next = std::move(items.front());
            items.pop_front();
            queued.store(items.size(), std::memory_order_relaxed);
            lock.unlock();
            running_since.store(std::max<std::chrono::steady_clock::rep>(
                                    std::chrono::steady_clock::now().time_since_epoch().count(), 1),
                                std::memory_order_relaxed);
            next();
            running_since.store(0, std::memory_order_relaxed);
            next = nullptr;   // what the work holds goes before the lock is taken again
            lock.lock();
        }
        ended = true;
        cv.notify_all();
    }
};

work_queue::work_queue(size_t bound) : bound_(bound), state_(std::make_shared<state>()) {}

work_queue::~work_queue()
{
    std::unique_lock lock(state_->mutex);
    state_->stop = true;
    state_->cv.notify_all();
    if (!thread_.joinable())
        return;
    // The last holder of the queue may be a work item on the queue's own thread; elsewhere the work still queued
    // (which holds nothing of a client's memory, or the queue would not be going) runs within the bound.
    if (thread_.get_id() != std::this_thread::get_id() &&
        state_->cv.wait_for(lock, ending_bound, [&] { return state_->ended; })) {
        lock.unlock();
        thread_.join();
        return;
    }
    thread_.detach();
}

bool work_queue::post(std::function<void()> work) { return add(std::move(work), false); }

bool work_queue::post_always(std::function<void()> work) { return add(std::move(work), true); }

bool work_queue::add(std::function<void()>&& work, bool past_bound)
{
    state& s = *state_;
    std::unique_lock lock(s.mutex);
    if (!past_bound && s.items.size() >= bound_) {
        ++s.refused;
        return false;
    }
    if (!s.started) {
        try {
            thread_ = std::thread([keep = state_] { keep->run(); });
        } catch (const std::system_error&) {
            ++s.refused;
            return false;
        }
        s.started = true;
    }
    s.items.push_back(std::move(work));
    s.queued.store(s.items.size(), std::memory_order_release);
    if (s.waiting)
        s.cv.notify_one();
    return true;
}

uint64_t work_queue::refused() const { return state_->refused.load(); }

std::chrono::steady_clock::duration work_queue::running_for() const
{
    const auto since = state_->running_since.load(std::memory_order_relaxed);
    if (since == 0)
        return {};
    return std::chrono::steady_clock::now() - std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(since));
}

} // namespace kdf
