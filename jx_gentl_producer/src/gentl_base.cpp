/*
 * Filters and formats the producer's log messages, writes them to standard output and passes them
 * to a replaceable backend. Level, language and output mode live in one shared set of atomics that
 * each log call reads afresh. The start call stores mode and level before it logs its own line,
 * and the stop call logs its line before the log library is released. The rest wraps an
 * operating-system event whose calls return false until it has been created, tests whether a file
 * can be opened, and maps card codes to version numbers.
 */
#include "gentl_base.h"

#include <cxp_os/debug_output.h>
#include <dbgtrace/dbgtrace.h>

#include <cstdarg>
#include <cstdio>
#include <string>

namespace cxp::producer {
namespace {

const char* level_prefix(int level) {
    switch (level) {
    case LOG_DEBUG: return "[DEBUG] ";
    case LOG_WARN: return "[WARN]  ";
    case LOG_ERROR: return "[ERROR] ";
    default: return "[INFO]  ";
    }
}

void default_backend(int level, const char* text) {
    switch (level) {
    case LOG_DEBUG: logDebug(text, __FILE__, __LINE__); break;
    case LOG_WARN: logWarn(text, __FILE__, __LINE__); break;
    case LOG_ERROR: logError(text, __FILE__, __LINE__); break;
    default: logInfo(text, __FILE__, __LINE__); break;
    }
    if (log_state().output_mode.load() == LOG_MODE_DEBUGGER) cxp::os::debug_output(text);
}

std::atomic<LogBackend> g_backend{&default_backend};

}  // namespace

LogState& log_state() {
    static LogState state;
    return state;
}

LogBackend set_log_backend(LogBackend backend) {
    return g_backend.exchange(backend ? backend : &default_backend);
}

void gentl_log(int level, int language, const char* file, int line, const char* format, ...) {
    LogState& state = log_state();
    // With language 1 set, the Chinese half of a GENTL_LOG2 pair passes and the English half stops
    // here. With LANG_NEUTRAL set, both halves stop and just the neutral messages pass.
    if (language != LANG_NEUTRAL && language != state.language.load()) return;
    const int current = state.level.load();
    // At level 3, a message of level 2 is dropped while 3 and 4 pass. LOG_ALL (99) skips the test,
    // so even levels of zero or below get through.
    if (current != LOG_ALL && (level <= 0 || level < current)) return;
    if (!format) return;
    try {
        va_list args;
        va_start(args, format);
        // The measuring pass uses up its argument list, so it works on a copy and leaves args
        // fresh for the real formatting.
        va_list measure;
        va_copy(measure, args);
        const int length = std::vsnprintf(nullptr, 0, format, measure);
        va_end(measure);
        if (length < 0) {
            va_end(args);
            return;
        }
        std::string text = level_prefix(level);
        const size_t prefix = text.size();
        // The extra byte takes the terminator that vsnprintf writes and is cut off again below: an
        // 8-character prefix and a 5-character message need 14 bytes, then shrink to 13.
        text.resize(prefix + static_cast<size_t>(length) + 1);
        std::vsnprintf(text.data() + prefix, static_cast<size_t>(length) + 1, format, args);
        va_end(args);
        text.resize(prefix + static_cast<size_t>(length));

        std::fwrite(text.data(), 1, text.size(), stdout);
        std::fflush(stdout);
        // Added after the write to standard output, so only the backend sees the source location.
        if (file && line != 0) text += "\t : " + std::string(file) + "(" + std::to_string(line) + ")\n";
        g_backend.load()(level, text.c_str());
    } catch (...) {
        // A message that cannot be built is dropped.
    }
}

int32_t log_start(const char* path, int32_t level) {
    LogState& state = log_state();
    int result = 0;
    if (path) {
        state.output_mode = LOG_MODE_FILE;
        result = log_init(path, level, false);
    } else {
        state.output_mode = LOG_MODE_DEBUGGER;
    }
    // Stored before the start message, which is therefore filtered by the new level: at LOG_WARN
    // it does not appear.
    state.level = level;
    GENTL_LOGN(LOG_INFO, "Start log(%s):%d\n", path ? "file mode" : "windbg mode", result);
    return 0;
}

void log_stop() {
    LogState& state = log_state();
    GENTL_LOGN(LOG_INFO, "Stop log\n");
    if (state.output_mode.load() == LOG_MODE_FILE) log_relase();
    state.output_mode = LOG_MODE_FILE;
}

void log_set_language(int32_t language) {
    log_state().language = (language == LANG_ENGLISH || language == LANG_CHINESE) ? language : LANG_NEUTRAL;
}

bool CGentlEvent::Create(bool manual_reset, bool initially_set, const char* /*name*/) {
    // The existing event stays even when the arguments of the repeated call differ.
    if (event_.valid()) return true;
    try {
        event_ = cxp::os::Event(manual_reset ? cxp::os::ResetMode::manual : cxp::os::ResetMode::automatic,
                                initially_set);
    } catch (...) {
        return false;
    }
    return event_.valid();
}

bool CGentlEvent::Wait(uint32_t milliseconds) {
    if (!event_.valid()) return false;
    return event_.wait(std::chrono::milliseconds(milliseconds)) == cxp::os::WaitResult::signalled;
}

bool CGentlEvent::WaitNoError(uint32_t milliseconds) {
    if (!event_.valid()) return false;
    return event_.wait(std::chrono::milliseconds(milliseconds)) != cxp::os::WaitResult::failed;
}

bool CGentlEvent::Set() { return event_.valid() && event_.set(); }
bool CGentlEvent::Reset() { return event_.valid() && event_.reset(); }

// Tests by opening for reading, so a file that exists but cannot be read counts as absent.
bool file_exists(const char* path) {
    if (!path) return false;
    std::FILE* f = std::fopen(path, "r");
    if (!f) return false;
    std::fclose(f);
    return true;
}

// The interface code keeps the low byte of the result as the board class: code 0x184 gives 0x303,
// hence class 3, and an unlisted code gives 0x301, hence class 1.
int32_t map_card_version(uint32_t code) {
    switch (code) {
    case 0x182:
    case 0x183: return 0x302;
    case 0x184:
    case 0x185: return 0x303;
    case 0x186: return 0x304;
    case 0x190: return 0x310;
    default: return 0x301;
    }
}

}  // namespace cxp::producer
