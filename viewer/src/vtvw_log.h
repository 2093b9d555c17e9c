// The viewer's log facility: a table of named log modules, each with its own print level, and lines of
// the form  TAG [PREFIX " | "] MESSAGE "\n"  written to standard output and to the debugger output.
//
//   levels: 1 error "[ERR]", 2 warning "[WRN]", 3 information "[INF]", 4 debug "[DBG]"
//
// Each source file registers its module name once, during static initialisation, and keeps the id in a
// file-level variable:
//
//     static const uint32_t s_log = log_register_module("vtvw_cap");
//     VTVW_LOG(s_log, VTVW_LOG_ERR, "CJXVantioAPI::open_system", "TLOpen fail");
//
// Threads: log_print may be called from any thread at once; each call composes its line in its own
// storage and writes it with one call, so lines never mix.  Registration runs before main, on one thread.
#pragma once

#include <cstdint>

inline constexpr int VTVW_LOG_ERR = 1;
inline constexpr int VTVW_LOG_WRN = 2;
inline constexpr int VTVW_LOG_INF = 3;
inline constexpr int VTVW_LOG_DBG = 4;

inline constexpr unsigned kLogModuleMax = 128;      // entries of the module table
inline constexpr unsigned kLogModuleNameMax = 15;   // characters kept of a module name
inline constexpr unsigned kLogLineMax = 1000;       // prefix, separator and message stay below this

// The id of the module of that name, registering it when new; 0 when the table is full.
uint32_t log_register_module(const char* name);
// Sets the print level of one module (id 1..count) or of all entries (id 0).  False for an unknown id.
bool log_set_print_level(unsigned id, int level);
// Turns the caller prefix of console lines on or off; returns 1.
int log_show_prefix(int on);
// One line; see the rules in vtvw_log.cpp.  False when nothing was written because the module id, the
// level or the formatting is bad or the line is too long; true when written or filtered by level.
bool log_print(unsigned id, int level, const char* prefix_format, int line, const char* format, ...)
    __attribute__((format(printf, 5, 6)));

// Test support: forgets every registered module (the table starts empty again) and turns the prefix off.
void log_reset_for_tests();

// The usual call: the prefix names the class and method, with the thread id and the source line.
#define VTVW_LOG(id, level, method, ...) \
    log_print((id), (level), " pid[%d] " method ":%d", __LINE__, __VA_ARGS__)
