// The library's log lines. A message meant for the user is logged twice, in English (language 0) and as its
// Chinese twin (language 1); the sink keeps the one of its current language. Messages of development interest
// are language-neutral (4096). The producer installs its own log function as the sink; without one, lines of
// language 0 and 4096 go to the standard output with their level prefix.
#pragma once

#include <cstdint>

enum board_log_level : int { BOARD_LOG_DEBUG = 1, BOARD_LOG_INFO = 2, BOARD_LOG_WARN = 3, BOARD_LOG_ERROR = 4 };
enum board_log_language : int { BOARD_LANG_EN = 0, BOARD_LANG_CN = 1, BOARD_LANG_NEUTRAL = 4096 };

// Receives every formatted message; must not throw.
using board_log_sink = void (*)(int level, int language, const char* text);

// Installs a sink (nullptr: the standard output again) and returns the previous one.
board_log_sink set_board_log_sink(board_log_sink sink);

void board_log(int level, int language, const char* format, ...) __attribute__((format(printf, 3, 4)));
