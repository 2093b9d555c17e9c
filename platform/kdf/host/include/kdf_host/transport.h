// What the driver host reaches of a client process: its memory (written with process_vm_writev) and the events
// it passes as eventfd descriptors.
#pragma once

#include <kdf/kdf.h>

#include <atomic>
#include <cstdint>
#include <string>

#include <sys/types.h>

namespace kdf_host {

// Host log: one line on standard error with a time stamp. Tests and the fuzz target may silence it.
void log(const char* format, ...) __attribute__((format(printf, 1, 2)));
void set_log_quiet(bool quiet);

// The memory of another process. Probing reads its memory map; writes and reads go through
// process_vm_writev / process_vm_readv. A failed transfer is counted and reported, never fatal.
class process_memory final : public kdf::user_memory {
public:
    process_memory(pid_t pid, std::string owner);
    ~process_memory() override;
    kdf::NTSTATUS probe(uint64_t address, uint64_t length, bool write) override;
    void* direct(uint64_t, uint64_t) override { return nullptr; }
    bool write(uint64_t address, const void* data, size_t length) override;
    bool read(uint64_t address, void* data, size_t length) override;
    uint64_t failed_writes() const { return failed_writes_; }
    pid_t pid() const { return pid_; }

private:
    void count_failure(const char* what, uint64_t address, size_t length, int error);
    const pid_t pid_;
    const std::string owner_;
    std::atomic<uint64_t> failed_writes_{0};
    std::atomic<uint64_t> failed_reads_{0};
};

// A client's event: signalled by adding one to its eventfd counter. Owns the host's copy of the descriptor.
class eventfd_event final : public kdf::event_object {
public:
    explicit eventfd_event(int fd);
    ~eventfd_event() override;
    eventfd_event(const eventfd_event&) = delete;
    eventfd_event& operator=(const eventfd_event&) = delete;
    void signal() override;
    void reset() override;

private:
    int fd_;
};

// True when the descriptor is an eventfd.
bool is_eventfd(int fd);

} // namespace kdf_host
