// The library's log lines and their sink.
#include <cxp_board/board_log.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <string>

namespace {

const char* level_prefix(int level)
{
    switch (level) {
    case BOARD_LOG_DEBUG: return "[DEBUG] ";
    case BOARD_LOG_WARN: return "[WARN]  ";
    case BOARD_LOG_ERROR: return "[ERROR] ";
    default: return "[INFO]  ";
    }
}

void stdout_sink(int level, int language, const char* text)
{
    if (language == BOARD_LANG_CN)
        return;
    std::fputs(level_prefix(level), stdout);
    std::fputs(text, stdout);
}

std::atomic<board_log_sink> g_sink{stdout_sink};

} // namespace

board_log_sink set_board_log_sink(board_log_sink sink)
{
    board_log_sink previous = g_sink.exchange(sink ? sink : stdout_sink);
    return previous == stdout_sink ? nullptr : previous;
}

void board_log(int level, int language, const char* format, ...)
{
    std::string text;
    bool built = false;
    va_list args;
    va_start(args, format);
    va_list copy;
    va_copy(copy, args);
    const int length = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (length >= 0) {
        try {
            text.resize(static_cast<std::size_t>(length) + 1);
            std::vsnprintf(text.data(), text.size(), format, args);
            text.resize(static_cast<std::size_t>(length));
            built = true;
        } catch (...) {
            // A message that cannot be built is dropped; logging never fails its caller.
        }
    }
    va_end(args);
    if (built)
        g_sink.load()(level, language, text.c_str());
}
