// The service tools' log line sink, as seen by code without a user interface.
//
// log_printf formats like printf and hands the text to the installed sink. The firmware manager installs its log
// console's append there; until something is installed (and in programs without a console) the text goes to
// standard output.
#pragma once

#include <cstddef>

using log_sink_fn = void (*)(const char* text, std::size_t length);

// Installs the sink (nullptr restores standard output) and returns the previous one. Thread-safe.
log_sink_fn log_set_sink(log_sink_fn sink);

// Formats and hands the result to the sink. May be called from any thread.
void log_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
