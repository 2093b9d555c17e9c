// The short look for the other side's next step that both ends of shared requests take before they sleep.
#pragma once

#include <chrono>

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

} // namespace cxp::devif
