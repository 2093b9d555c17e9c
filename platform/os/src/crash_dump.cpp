/*
 * Catches five fatal signals and writes a text dump of the process before the signal ends it.
 * Installation gathers beforehand what is hard to obtain inside a signal handler: the UTC offset,
 * the program's path, a loaded unwinder and an alternate stack. On a fault the handler claims
 * g_dump_state; the thread that wins names the file from the clock and sends its text through a
 * small buffer to write(), while another crashing thread waits for it. The default action is then
 * restored and the signal raised again, so the process still dies of the original signal.
 */
#include "cxp_os/crash_dump.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>

#include <execinfo.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

namespace cxp::os {

namespace {

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};

// Stored ahead of time because localtime_r is not async-signal-safe; the handler just adds this
// number to the UTC time.
std::atomic<long> g_utc_offset{0};   // seconds east of UTC, taken at install
// Goes from 0 to 1 to 2 and is not set back, so a process writes one dump at most, even after a
// second install.
std::atomic<int> g_dump_state{0};    // 0 nobody, 1 a thread is writing, 2 written
char g_program[512];                 // the executable's path, taken at install
// Gives the handler a stack to run on when the fault is an overflow of the normal one; being
// static, it needs no allocation.
alignas(16) char g_alt_stack[64 * 1024];
std::mutex g_install_mutex;

// Writes a non-negative number with at least `width` digits (leading zeros) into out (room for 11);
// returns the count of characters written.
std::size_t format_decimal(char* out, int value, int width) {
    // Digits are produced lowest first and then copied out in reverse: value 7 with width 2 stores
    // '7', '0' and yields "07". The do loop runs at least once, so 0 still gives a digit.
    char reversed[12];
    int k = 0;
    unsigned u = static_cast<unsigned>(value);
    do {
        reversed[k++] = static_cast<char>('0' + u % 10);
        u /= 10;
    } while (u != 0 || k < width);
    std::size_t n = 0;
    while (k > 0) {
        out[n++] = reversed[--k];
    }
    return n;
}

// Text output into a small buffer, flushed to the file with write(): no allocation, no stdio.
class DumpWriter {
public:
    explicit DumpWriter(int fd) : fd_(fd) {}
    ~DumpWriter() { flush(); }

    DumpWriter& text(const char* s) {
        while (*s != '\0') {
            put(*s++);
        }
        return *this;
    }
    DumpWriter& dec(long long v) {
        char digits[24];
        int n = 0;
        // Negating in unsigned arithmetic gives the right magnitude even for the smallest long
        // long, whose negation does not fit the signed type.
        unsigned long long u = v < 0 ? 0ull - static_cast<unsigned long long>(v) : static_cast<unsigned long long>(v);
        do {
            digits[n++] = static_cast<char>('0' + u % 10);
            u /= 10;
        } while (u != 0);
        if (v < 0) {
            put('-');
        }
        while (n > 0) {
            put(digits[--n]);
        }
        return *this;
    }
    DumpWriter& dec2(int v, int width) {
        char digits[12];
        std::size_t n = format_decimal(digits, v, width);
        for (std::size_t i = 0; i < n; ++i) {
            put(digits[i]);
        }
        return *this;
    }
    DumpWriter& hex(std::uint64_t v) {
        static const char digits[] = "0123456789abcdef";
        text("0x");
        // Starts at the top four bits and does not skip zeros, so the width is fixed at 16 digits
        // and the columns line up.
        for (int shift = 60; shift >= 0; shift -= 4) {
            put(digits[(v >> shift) & 15]);
        }
        return *this;
    }
    void flush() {
        std::size_t done = 0;
        while (done < used_) {
            ssize_t n = ::write(fd_, buf_ + done, used_ - done);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            // On a failed write the rest of the buffer is dropped; used_ still returns to 0 below,
            // so put() has room again and the dump goes on.
            if (n <= 0) {
                break;
            }
            done += static_cast<std::size_t>(n);
        }
        used_ = 0;
    }

private:
    void put(char c) {
        if (used_ == sizeof buf_) {
            flush();
        }
        buf_[used_++] = c;
    }

    int fd_;
    char buf_[1024];
    std::size_t used_ = 0;
};

struct CivilTime {
    int year, month, day, hour, minute, second;
};

// Calendar date from a count of days since 1970-01-01 (proleptic Gregorian calendar).
CivilTime civil_from_seconds(long long t) {
    long long days = t / 86400;
    long long rem = t % 86400;
    // Division truncates towards zero, so times before 1970 need the remainder moved into
    // 0..86399. For t = -1, day 0 and remainder -1 become day -1 and 86399, which is 1969-12-31
    // 23:59:59.
    if (rem < 0) {
        rem += 86400;
        --days;
    }
    // Counts days from 1 March of year 0, which puts the leap day at the end of the counted year;
    // 146097 days make a 400-year era. Day 0 gives z 719468, era 4, doe 135080, yoe 369, doy 306
    // and mp 10, hence day 1, month 1 and year 369 + 1600 + 1 = 1970.
    long long z = days + 719468;
    long long era = (z >= 0 ? z : z - 146096) / 146097;
    long long doe = z - era * 146097;
    long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    long long mp = (5 * doy + 2) / 153;
    int d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    // mp counts months from March, so 10 and 11 are January and February, which belong to the
    // following calendar year; the next line adds that year.
    int m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    int y = static_cast<int>(yoe + era * 400 + (m <= 2 ? 1 : 0));
    return {y, m, d, static_cast<int>(rem / 3600), static_cast<int>(rem / 60 % 60), static_cast<int>(rem % 60)};
}

const char* signal_name(int sig) {
    switch (sig) {
        case SIGSEGV: return "SIGSEGV";
        case SIGBUS: return "SIGBUS";
        case SIGFPE: return "SIGFPE";
        case SIGILL: return "SIGILL";
        case SIGABRT: return "SIGABRT";
        default: return "signal";
    }
}

void write_registers(DumpWriter& w, const void* context) {
    if (context == nullptr) {
        w.text("  (no context)\n");
        return;
    }
    const auto* uc = static_cast<const ucontext_t*>(context);
#if defined(__x86_64__)
    struct Reg {
        const char* name;
        int index;
    };
    static const Reg regs[] = {
        {"rip", REG_RIP}, {"rsp", REG_RSP}, {"rbp", REG_RBP}, {"rax", REG_RAX}, {"rbx", REG_RBX},
        {"rcx", REG_RCX}, {"rdx", REG_RDX}, {"rsi", REG_RSI}, {"rdi", REG_RDI}, {"r8", REG_R8},
        {"r9", REG_R9},   {"r10", REG_R10}, {"r11", REG_R11}, {"r12", REG_R12}, {"r13", REG_R13},
        {"r14", REG_R14}, {"r15", REG_R15}, {"eflags", REG_EFL}, {"err", REG_ERR}, {"trapno", REG_TRAPNO},
        {"cr2", REG_CR2},
    };
    for (const Reg& r : regs) {
        w.text("  ").text(r.name).text(" = ").hex(static_cast<std::uint64_t>(uc->uc_mcontext.gregs[r.index])).text("\n");
    }
#elif defined(__aarch64__)
    for (int i = 0; i < 31; ++i) {
        w.text("  x").dec(i).text(" = ").hex(uc->uc_mcontext.regs[i]).text("\n");
    }
    w.text("  sp = ").hex(uc->uc_mcontext.sp).text("\n");
    w.text("  pc = ").hex(uc->uc_mcontext.pc).text("\n");
    w.text("  pstate = ").hex(uc->uc_mcontext.pstate).text("\n");
#else
    (void)uc;
    w.text("  (registers not decoded on this architecture)\n");
#endif
}

void copy_file_into(DumpWriter& w, int out_fd, const char* path) {
    // The copy below writes straight to the descriptor, so text still in the writer's buffer must
    // go out first or it would land after the copied file.
    w.flush();
    int in = ::open(path, O_RDONLY | O_CLOEXEC);
    if (in < 0) {
        w.text("  (cannot read ").text(path).text(")\n");
        return;
    }
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(in, buf, sizeof buf);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        // write() may accept fewer bytes than offered, so the remainder is sent again from done.
        ssize_t done = 0;
        while (done < n) {
            ssize_t m = ::write(out_fd, buf + done, static_cast<std::size_t>(n - done));
            if (m < 0 && errno == EINTR) {
                continue;
            }
            if (m <= 0) {
                ::close(in);
                return;
            }
            done += m;
        }
    }
    ::close(in);
}

// Builds "Test_(%04d-%02d-%02d %02d_%02d_%02d).dmp" without stdio.
struct NameBuilder {
    // The caller supplies a buffer large enough for the whole name and adds the terminating zero
    // itself.
    char* p;
    std::size_t n = 0;
    NameBuilder& str(const char* s) {
        while (*s != '\0') {
            p[n++] = *s++;
        }
        return *this;
    }
    NameBuilder& num(int v, int width) {
        n += format_decimal(p + n, v, width);
        return *this;
    }
};

void write_dump(int sig, const siginfo_t* info, const void* context) {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    // Adding the offset before the split yields local time without calling the time zone code.
    CivilTime t = civil_from_seconds(static_cast<long long>(now.tv_sec) + g_utc_offset.load());

    char name[64];
    NameBuilder b{name};
    b.str("Test_(").num(t.year, 4).str("-").num(t.month, 2).str("-").num(t.day, 2).str(" ");
    b.num(t.hour, 2).str("_").num(t.minute, 2).str("_").num(t.second, 2).str(").dmp");
    name[b.n] = '\0';
    // The name has no folder, so the dump lands in the current directory; an existing file of the
    // same name is overwritten.
    int fd = ::open(name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        return;
    }
    {
        // The inner scope ends before fsync and close, so the destructor flushes the last text
        // while the descriptor is still open.
        DumpWriter w(fd);
        w.text("Crash dump\n");
        w.text("Program: ").text(g_program).text("\n");
        w.text("Process: ").dec(::getpid()).text("\n");
        w.text("Thread: ").dec(static_cast<long long>(::syscall(SYS_gettid))).text("\n");
        w.text("Time: ").dec2(t.year, 4).text("-").dec2(t.month, 2).text("-").dec2(t.day, 2).text(" ");
        w.text("").dec2(t.hour, 2).text(":").dec2(t.minute, 2).text(":").dec2(t.second, 2).text(" (local)\n");
        w.text("Signal: ").dec(sig).text(" (").text(signal_name(sig)).text("), code ");
        w.dec(info != nullptr ? info->si_code : 0).text("\n");
        w.text("Fault address: ").hex(info != nullptr ? reinterpret_cast<std::uintptr_t>(info->si_addr) : 0).text("\n");
        w.text("\nRegisters:\n");
        write_registers(w, context);
        w.text("\nBacktrace:\n");
        // backtrace_symbols_fd writes to the descriptor itself, so the heading has to be flushed
        // ahead of it. Unlike backtrace_symbols, it does not allocate its result with malloc.
        w.flush();
        void* frames[64];
        int n = ::backtrace(frames, 64);
        ::backtrace_symbols_fd(frames, n, fd);
        w.text("\nMemory map:\n");
        copy_file_into(w, fd, "/proc/self/maps");
        w.text("\nEnd of dump\n");
    }
    ::fsync(fd);
    ::close(fd);
}

void fatal_signal_handler(int sig, siginfo_t* info, void* context) {
    int saved_errno = errno;
    int expected = 0;
    // The exchange succeeds for one thread only. A thread that finds state 1 waits below; one that
    // finds 2 goes straight on to the default action.
    if (g_dump_state.compare_exchange_strong(expected, 1)) {
        write_dump(sig, info, context);
        g_dump_state.store(2);
    } else {
        // Another thread is writing the dump: give it time to finish before the process ends.
        for (int i = 0; i < 1000 && g_dump_state.load() == 1; ++i) {
            // 10 ms a turn for up to 1000 turns, so a writer that hangs delays the end of the
            // process by about 10 seconds, not forever.
            timespec nap{0, 10'000'000};
            ::nanosleep(&nap, nullptr);
        }
    }
    // Let the default action end the process.  The signal is blocked while the handler runs, so the raise
    // takes effect when the handler returns; a fault that recurs on return ends it as well.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    ::sigaction(sig, &dfl, nullptr);
    ::raise(sig);
    errno = saved_errno;
}

}  // namespace

// Gives the same pattern as the name built in write_dump, so the two must change together. std::tm
// counts years from 1900 and months from 0: 124 and 0 become 2024 and 01.
std::string crash_dump_file_name(const std::tm& t) {
    char name[64];
    std::snprintf(name, sizeof name, "Test_(%04d-%02d-%02d %02d_%02d_%02d).dmp", t.tm_year + 1900, t.tm_mon + 1,
                  t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
    return name;
}

// May be called again: the mutex serialises installers, and the stored offset, path and handlers
// are simply set anew. The handlers go in last, once the data they read is ready.
bool install_crash_dump_writer() noexcept {
    std::lock_guard<std::mutex> lock(g_install_mutex);
    std::time_t now = std::time(nullptr);
    std::tm local{};
    if (::localtime_r(&now, &local) != nullptr) {
        g_utc_offset.store(local.tm_gmtoff);
    }
    // readlink adds no terminating zero, hence the byte held back here and the explicit zero
    // below; on failure the path becomes an empty string.
    ssize_t n = ::readlink("/proc/self/exe", g_program, sizeof g_program - 1);
    g_program[n > 0 ? n : 0] = '\0';

    // backtrace() loads its unwinder on first use; do that now, outside any signal handler.
    void* warm[2];
    ::backtrace(warm, 2);

    stack_t current{};
    // An alternate stack belongs to a single thread, so this one serves the thread that installs.
    // One that the thread already has is kept.
    if (::sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) != 0) {
        stack_t alt{};
        alt.ss_sp = g_alt_stack;
        alt.ss_size = sizeof g_alt_stack;
        ::sigaltstack(&alt, nullptr);
    }

    bool ok = true;
    for (int sig : kFatalSignals) {
        struct sigaction sa {};
        sa.sa_sigaction = fatal_signal_handler;
        sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
        sigemptyset(&sa.sa_mask);
        // The call stands left of && so that it still runs after an earlier signal failed; ok then
        // reports whether all of them succeeded.
        ok = ::sigaction(sig, &sa, nullptr) == 0 && ok;
    }
    return ok;
}

}  // namespace cxp::os
