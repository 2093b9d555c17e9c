// Log lines of the renderers (module "vtvw_uir"), handed to the viewer's log facility.
//
// The renderers sit below the viewer's core, so they do not call its log functions directly: the program
// installs a sink at start-up (before any renderer exists) and the renderers' lines go there. Without a sink
// the lines are dropped.
#pragma once

namespace vantio_render {

enum class log_level { error = 1, warning = 2, info = 3, debug = 4 };

// module: "vtvw_uir"; where: "Class::method"; text: the message without a trailing newline.
using log_sink = void (*)(const char* module, log_level level, const char* where, const char* text);

// Installs the sink (null: drop). Call before renderers are created; not synchronised with running renderers.
void set_log_sink(log_sink sink);

// printf-style line through the sink.
void log_line(log_level level, const char* where, const char* format, ...) __attribute__((format(printf, 3, 4)));

}  // namespace vantio_render
