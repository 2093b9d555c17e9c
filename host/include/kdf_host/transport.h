// What the driver host reaches of a client process: its memory (through the descriptors it passes when it
// attaches) and the events it passes as eventfd descriptors.
#pragma once

#include <kdf/kdf.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <sys/types.h>

namespace kdf_host {

// Host log: one line on standard error with a time stamp. Tests and the fuzz target may silence it.
void log(const char* format, ...) __attribute__((format(printf, 1, 2)));
void set_log_quiet(bool quiet);

// The memory of a client process, reached through descriptors the client opened itself and passed when it
// attached: its /proc/self/mem (opened for reading and writing) and its /proc/self/maps. Both stay bound to the
// address space the client had when it opened them, so the kernel's own checks apply: they need no ptrace rights,
// and after the client exec'd or died every transfer through them fails. Large writes go by the client's pid
// (process_vm_writev, one copy instead of two) only while the host may trace the client, the process named at
// connection (set_process) has not ended and the attached address space is still there; a check and the write
// are two calls, so an exec that lands between them could see one write in the new program (the memory
// descriptor alone never writes it). A range is probed against the client's writable mappings before it is
// locked, so the host never writes where the client could not write itself. A failed transfer is counted and
// reported, never fatal. Until the client attached, probes and transfers fail.
class client_memory final : public kdf::user_memory {
public:
    explicit client_memory(std::string owner);
    ~client_memory() override;
    client_memory(const client_memory&) = delete;
    client_memory& operator=(const client_memory&) = delete;

    // Takes both descriptors (also on failure). False, with the reason, when they are not a process's memory
    // and memory map opened as required, or when the client attached already.
    bool attach(int mem_fd, int maps_fd, std::string& why);
    // The client's process descriptor (pidfd, taken) and the pid it refers to, for hints on its memory (see
    // probe) and large writes (see write_by_pid). Optional.
    void set_process(int pidfd, pid_t pid);
    bool attached() const { return mem_fd_.load() >= 0; }

    // Shared DMA memory (wire.h): maps the client's memory file, which the client maps at [address, address +
    // length). Takes the descriptor (also on failure). False, with the reason, unless it is a memfd open for
    // reading and writing, sealed against shrinking (so that the host's writes can never fault) and at least
    // length bytes long, and the range is page-aligned, not empty and clear of every region shared before.
    bool share(int fd, uint64_t address, uint64_t length, std::string& why);
    // Gives back the region shared exactly so; a locked range in it keeps the mapping until it is unlocked.
    bool unshare(uint64_t address, uint64_t length, std::string& why);
    size_t shared_regions() const;

    // A range inside a shared region passes the probe (the DMA lands in the client's own file whatever the
    // client maps there) and is reached directly; any other range through the client's memory descriptor. A
    // writable range of other memory that spans whole huge pages is asked to be collapsed into them (a hint the
    // kernel may decline, e.g. without the right to give it): writes into it then reach far fewer pages.
    kdf::NTSTATUS probe(uint64_t address, uint64_t length, bool write) override;
    void* direct(uint64_t address, uint64_t length) override;
    void* direct_held(uint64_t address, uint64_t length, std::shared_ptr<void>& keep) override;
    bool write(uint64_t address, const void* data, size_t length) override;
    bool read(uint64_t address, void* data, size_t length) override;
    uint64_t failed_writes() const { return failed_writes_; }

    // Most regions one connection may share (each is a mapping of the host).
    static constexpr size_t max_shared_regions = 4096;
    // Writes of at least this many bytes go by the client's pid when they may (see write_by_pid).
    static constexpr size_t by_pid_min_bytes = 256u << 10;

private:
    enum class write_outcome { written, failed, not_tried };
    write_outcome write_by_pid(uint64_t address, const void* data, size_t length);
    struct shared_region;
    // The region that holds all of [address, address + length), with the host pointer to address.
    std::shared_ptr<shared_region> find_shared(uint64_t address, uint64_t length, uint8_t*& host) const;
    void count_failure(const char* what, uint64_t address, size_t length, int error);
    void collapse_into_huge_pages(uint64_t address, uint64_t length);
    const std::string owner_;
    std::atomic<int> pidfd_{-1};
    std::atomic<pid_t> pid_{0};              // the process pidfd_ refers to
    std::atomic<bool> by_pid_refused_{false};
    std::atomic<bool> collapse_refused_{false};
    mutable std::mutex shared_mutex_;   // guards shared_; taken alone (no other lock inside it)
    std::map<uint64_t, std::shared_ptr<shared_region>> shared_;   // by client address
    std::atomic<size_t> shared_count_{0};
    std::mutex attach_mutex_;    // guards maps_fd_ reads (one file position) and the attach itself
    std::atomic<int> mem_fd_{-1};
    int maps_fd_ = -1;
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
