#include "vtvw_log.h"

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string_view>

#include <sys/syscall.h>
#include <unistd.h>

#include <cxp_os/debug_output.h>

namespace {

struct log_module_t {
    char name[kLogModuleNameMax + 1];
    std::atomic<int> print_level;
};

// Constant-initialised, so that registrations from other files' static initialisers find it ready.
constinit log_module_t s_modules[kLogModuleMax] = {};
constinit std::atomic<unsigned> s_count{0};
constinit std::atomic<bool> s_show_prefix{false};

constexpr const char* kTags[] = {"", "[ERR]", "[WRN]", "[INF]", "[DBG]"};
constexpr std::size_t kTagLength = 5;

const char* tag_of(int level) { return level >= 1 && level <= 4 ? kTags[level] : "[???]"; }

void write_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        ssize_t written = ::write(fd, data, size);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        data += written;
        size -= static_cast<std::size_t>(written);
    }
}

}  // namespace

uint32_t log_register_module(const char* name) {
    if (name == nullptr) {
        return 0;
    }
    char cut[kLogModuleNameMax + 1] = {};
    std::strncpy(cut, name, kLogModuleNameMax);
    unsigned count = s_count.load(std::memory_order_acquire);
    for (unsigned i = 0; i < count; ++i) {
        if (std::strcmp(s_modules[i].name, cut) == 0) {
            return i + 1;
        }
    }
    if (count >= kLogModuleMax) {
        return 0;
    }
    std::memcpy(s_modules[count].name, cut, sizeof cut);
    s_modules[count].print_level.store(0, std::memory_order_relaxed);
    s_count.store(count + 1, std::memory_order_release);
    return count + 1;
}

bool log_set_print_level(unsigned id, int level) {
    if (id == 0) {
        for (log_module_t& module : s_modules) {
            module.print_level.store(level, std::memory_order_relaxed);
        }
        return true;
    }
    if (id > s_count.load(std::memory_order_acquire)) {
        return false;
    }
    s_modules[id - 1].print_level.store(level, std::memory_order_relaxed);
    return true;
}

int log_show_prefix(int on) {
    s_show_prefix.store(on != 0, std::memory_order_relaxed);
    return 1;
}

void log_reset_for_tests() {
    for (log_module_t& module : s_modules) {
        std::memset(module.name, 0, sizeof module.name);
        module.print_level.store(0, std::memory_order_relaxed);
    }
    s_count.store(0, std::memory_order_release);
    s_show_prefix.store(false, std::memory_order_relaxed);
}

// Rules of one line:
//  1. An id of 0 or above the count, or a level below 1: false, nothing written.
//  2. A level above the module's print level: true, nothing written.
//  3. With the prefix shown, the prefix is formatted with (thread id, line); fewer than 1 or 512 or more
//     characters: false.  " | " follows it.
//  4. The message is formatted into what is left of kLogLineMax bytes (its terminator included); an
//     error, an empty message or one that does not fit: false.  Long lines are dropped, not cut.
//  5. Unless the message's last byte is 10 or 14, a line feed is appended.
//  6. The tag and the rest go to standard output in one write, and to the debugger output.
bool log_print(unsigned id, int level, const char* prefix_format, int line, const char* format, ...) {
    if (id == 0 || id > s_count.load(std::memory_order_acquire) || level < 1) {
        return false;
    }
    if (level > s_modules[id - 1].print_level.load(std::memory_order_relaxed)) {
        return true;
    }
    if (format == nullptr) {
        return false;
    }
    // tag + the kLogLineMax bytes of prefix, separator and message + an added line feed + terminator
    char text[kTagLength + kLogLineMax + 2];
    std::memcpy(text, tag_of(level), kTagLength);
    char* body = text + kTagLength;
    std::size_t used = 0;
    if (s_show_prefix.load(std::memory_order_relaxed)) {
        if (prefix_format == nullptr) {
            return false;
        }
        const int thread_id = static_cast<int>(::syscall(SYS_gettid));
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
        int n = std::snprintf(body, kLogLineMax, prefix_format, thread_id, line);
#pragma GCC diagnostic pop
        if (n < 1 || n >= 512) {
            return false;
        }
        used = static_cast<std::size_t>(n);
        std::memcpy(body + used, " | ", 3);
        used += 3;
    }
    const std::size_t room = kLogLineMax - used;  // terminator included
    va_list args;
    va_start(args, format);
    int n = std::vsnprintf(body + used, room, format, args);
    va_end(args);
    if (n <= 0 || static_cast<std::size_t>(n) >= room) {
        return false;
    }
    used += static_cast<std::size_t>(n);
    const unsigned char last = static_cast<unsigned char>(body[used - 1]);
    if (last != 10 && last != 14) {
        body[used++] = '\n';
    }
    body[used] = '\0';
    const std::size_t length = kTagLength + used;
    write_all(STDOUT_FILENO, text, length);
    cxp::os::debug_output(std::string_view(text, length));
    return true;
}
