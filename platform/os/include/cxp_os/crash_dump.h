// Crash dumps: when the process dies of a fatal signal (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT), a text
// dump is written to "Test_(YYYY-MM-DD hh_mm_ss).dmp" (local time) in the current working folder, with the
// signal, the faulting address, the registers, a backtrace and the process's memory map; then the signal's
// default action runs, so the process ends as it would have without the writer.
//
// The handler runs on an alternate signal stack for the installing thread (so that a stack overflow of
// that thread is still dumped) and uses only async-signal-safe calls; the local-time offset is taken when
// the writer is installed.
#pragma once

#include <ctime>
#include <string>

namespace cxp::os {

// Installs the writer for the fatal signals.  Calling it again refreshes the local-time offset and keeps
// one installation.  False when the system refused a handler.
bool install_crash_dump_writer() noexcept;

// The dump file name for a local time.
std::string crash_dump_file_name(const std::tm& local_time);

}  // namespace cxp::os
