// Debugger output: text meant for whoever watches the process with a debugger.
//
// By default the text goes to standard error, but only while a debugger (any tracer) is attached to the
// process; otherwise it is dropped.  A sink installed with set_debug_output_sink receives every text
// instead (tests use it to capture the output).
#pragma once

#include <functional>
#include <string_view>

namespace cxp::os {

using DebugOutputSink = std::function<void(std::string_view text)>;

void debug_output(std::string_view text) noexcept;

// Installs a sink for every later call; an empty function restores the default.  Returns the sink that
// was installed before (empty for the default).
DebugOutputSink set_debug_output_sink(DebugOutputSink sink);

}  // namespace cxp::os
