// Diagnostic lines of the link bring-up: printed on standard output only when diagnostics are switched on
// (the board tester's build); the producer's build prints none of them.
#pragma once

#include <cxp_board/cxp_control.h>

#include <cstdarg>
#include <cstdio>

__attribute__((format(printf, 1, 2))) inline void link_diag(const char* format, ...)
{
    if (!cxp_diagnostics())
        return;
    va_list args;
    va_start(args, format);
    std::vprintf(format, args);
    va_end(args);
}

// A banner between two lines of asterisks.
inline void link_diag_banner(const char* text)
{
    static constexpr const char* stars = "******************************************************\n";
    link_diag("%s", stars);
    link_diag("%s", text);
    link_diag("%s", stars);
}
