// Shared helpers of the producer: the two-language log, events, recursive locks with their scoped
// holder, a scoped timing label, a file-exists test and the card-code mapping.
#pragma once

#include <cxp_os/critical_section.h>
#include <cxp_os/event.h>

#include <atomic>
#include <cstdint>
#include <string_view>

namespace cxp::producer {

// Log levels and languages.
enum LogLevel : int32_t { LOG_DEBUG = 1, LOG_INFO = 2, LOG_WARN = 3, LOG_ERROR = 4, LOG_ALL = 99 };
enum LogLanguage : int32_t { LANG_ENGLISH = 0, LANG_CHINESE = 1, LANG_NEUTRAL = 4096 };
enum LogOutputMode : int32_t { LOG_MODE_FILE = 0, LOG_MODE_DEBUGGER = 1 };

// Library-wide log state. Atomics, so that the log extensions and the log function may run on any
// threads at once.
struct LogState {
    std::atomic<int32_t> language{LANG_CHINESE};
    std::atomic<int32_t> level{LOG_INFO};
    std::atomic<int32_t> output_mode{LOG_MODE_FILE};
};
LogState& log_state();

// Writes a message that passes the language and level filters to the standard output, the outside
// logging library and, in debugger-output mode, the debugger. Never fails its caller.
void gentl_log(int level, int language, const char* file, int line, const char* format, ...)
    __attribute__((format(printf, 5, 6)));

// A message for the user: the Chinese text (language 1) and the English text (language 0), with the same
// format arguments. The filter lets one of them through.
#define GENTL_LOG2(level, chinese, english, ...)                                                          \
    do {                                                                                                 \
        ::cxp::producer::gentl_log((level), ::cxp::producer::LANG_CHINESE, nullptr, 0, chinese __VA_OPT__(, ) __VA_ARGS__); \
        ::cxp::producer::gentl_log((level), ::cxp::producer::LANG_ENGLISH, nullptr, 0, english __VA_OPT__(, ) __VA_ARGS__); \
    } while (0)
// A message of development interest, language-neutral.
#define GENTL_LOGN(level, ...) ::cxp::producer::gentl_log((level), ::cxp::producer::LANG_NEUTRAL, nullptr, 0, __VA_ARGS__)

// Log extensions' effects.
int32_t log_start(const char* path, int32_t level);
void log_stop();
void log_set_language(int32_t language);

// Where a message that passed the filters goes besides the standard output; tests replace it to capture
// the text. The default calls the outside logging library (and the debugger output in debugger mode).
using LogBackend = void (*)(int level, const char* text);
LogBackend set_log_backend(LogBackend backend);

class CSyncBase {
public:
    virtual ~CSyncBase() = default;
    virtual bool Wait(uint32_t milliseconds) = 0;
    virtual bool WaitNoError(uint32_t milliseconds) = 0;
};

// An event that other threads (or the driver host) signal.
class CGentlEvent : public CSyncBase {
public:
    CGentlEvent() = default;
    ~CGentlEvent() override = default;
    CGentlEvent(const CGentlEvent&) = delete;
    CGentlEvent& operator=(const CGentlEvent&) = delete;

    // Creates the event once; a second call keeps the existing one. The name is not used on this platform.
    bool Create(bool manual_reset, bool initially_set, const char* name = nullptr);
    // True only when signalled within the time.
    bool Wait(uint32_t milliseconds) override;
    // True when signalled or when the time ran out; false without an event or on a failed wait.
    bool WaitNoError(uint32_t milliseconds) override;
    bool Set();
    bool Reset();
    bool Valid() const { return event_.valid(); }
    int Fd() const { return event_.fd(); }

private:
    cxp::os::Event event_;
};

// A recursive lock.
class CGentlCritical {
public:
    CGentlCritical() = default;
    virtual ~CGentlCritical() = default;
    CGentlCritical(const CGentlCritical&) = delete;
    CGentlCritical& operator=(const CGentlCritical&) = delete;
    void Lock() { section_.lock(); }
    void Unlock() { section_.unlock(); }

private:
    cxp::os::CriticalSection section_;
};

// Holds a lock for its scope.
class CGenTLAutoLock {
public:
    explicit CGenTLAutoLock(CGentlCritical* lock) : lock_(lock) { lock_->Lock(); }
    virtual ~CGenTLAutoLock() { lock_->Unlock(); }
    CGenTLAutoLock(const CGenTLAutoLock&) = delete;
    CGenTLAutoLock& operator=(const CGenTLAutoLock&) = delete;

private:
    CGentlCritical* lock_;
};

// A label around slow operations; it measures and prints nothing.
class CAutoPrintTime {
public:
    explicit CAutoPrintTime(const char* /*label*/) {}
    virtual ~CAutoPrintTime() = default;
};

bool file_exists(const char* path);
int32_t map_card_version(uint32_t code);

}  // namespace cxp::producer
