// The short look for the other side's next step that both ends of shared requests take before they sleep, and the
// sleep and wake on a word of the memory they share.
#pragma once

#include <chrono>
#include <cstdint>

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

namespace cxp::devif {

// Looks for done() for up to bound, without giving the processor away: the other side answers within a microsecond
// or two when it runs on a processor of its own. A look that gave the processor away could leave it without one for
// a whole time slice of another program while the other side, seeing it awake, does not wake it; a short bound
// keeps what a look costs, when the other side does not run, near what its sleep and wake-up cost anyway.
template <class Done>
bool spin_until(Done&& done, std::chrono::nanoseconds bound)
{
    const auto end = std::chrono::steady_clock::now() + bound;
    for (;;) {
        for (int i = 0; i < 32; ++i)
            if (done())
                return true;
        if (std::chrono::steady_clock::now() >= end)
            return done();
    }
}

// Sleeps while the 32-bit word (in memory shared with another process) still holds seen, until woken or for at most
// bound. The kernel checks the word as the sleep begins, so a change made after the caller read it, and the wake
// that came with it, cannot be missed.
inline void sleep_while_word_is(uint32_t* word, uint32_t seen, std::chrono::nanoseconds bound)
{
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(bound);
    timespec left{static_cast<time_t>(seconds.count()), static_cast<long>((bound - seconds).count())};
    ::syscall(SYS_futex, word, FUTEX_WAIT, seen, &left, nullptr, 0);
}

// Wakes one sleeper on the word; never blocks.
inline void wake_word(uint32_t* word)
{
    ::syscall(SYS_futex, word, FUTEX_WAKE, 1, nullptr, nullptr, 0);
}

} // namespace cxp::devif
