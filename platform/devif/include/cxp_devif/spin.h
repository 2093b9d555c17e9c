// The short look for the other side's next step that both ends of shared requests take before they sleep.
#pragma once

#include <chrono>

#include <immintrin.h>
#include <sched.h>

namespace cxp::devif {

// Looks for done() for up to bound: a few hundred quick looks first (the other side runs on a processor of its own
// and answers within a microsecond or two), then looks that give the processor away in between, so that the other
// side gets it when both were placed on one processor or the machine is busy. True when done() held.
template <class Done>
bool spin_until(Done&& done, std::chrono::nanoseconds bound)
{
    for (int i = 0; i < 256; ++i) {
        if (done())
            return true;
        _mm_pause();
    }
    const auto end = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < end) {
        if (done())
            return true;
        ::sched_yield();
    }
    return done();
}

} // namespace cxp::devif
