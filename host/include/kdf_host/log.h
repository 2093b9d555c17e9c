// The host log: one line on standard error with a time stamp. Tests and the fuzz target may silence it.
#pragma once

namespace kdf_host {

void log(const char* format, ...) __attribute__((format(printf, 1, 2)));
void set_log_quiet(bool quiet);

} // namespace kdf_host
