// The short look for the other side's next step that both ends of shared requests take before they sleep.
#pragma once

#include <algorithm>
#include <chrono>

#include <sched.h>

namespace cxp::devif {

// Looks for done() for up to bound: quick looks for the first few microseconds (the other side runs on a processor
// of its own and answers within a microsecond or two), then looks that give the processor away in between, so that
// the other side gets it when both were placed on one processor or the machine is busy. True when done() held.
template <class Done>
bool spin_until(Done&& done, std::chrono::nanoseconds bound)
{
    const auto start = std::chrono::steady_clock::now();
    const auto quick = start + std::min<std::chrono::nanoseconds>(bound, std::chrono::microseconds(5));
    const auto end = start + bound;
    for (auto now = start; now < quick; now = std::chrono::steady_clock::now()) {
        for (int i = 0; i < 32; ++i)
            if (done())
                return true;
    }
    while (std::chrono::steady_clock::now() < end) {
        if (done())
            return true;
        ::sched_yield();
    }
    return done();
}

} // namespace cxp::devif
