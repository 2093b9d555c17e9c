// What the driver host reaches of a client process: its memory (through the descriptors it passes when it
// attaches) and the events it passes as eventfd descriptors.
#pragma once

#include <kdf/kdf.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <sys/types.h>

namespace kdf_host {

// Host log: one line on standard error with a time stamp. Tests and the fuzz target may silence it.
void log(const char* format, ...) __attribute__((format(printf, 1, 2)));
void set_log_quiet(bool quiet);

// What the host maps of the memory files its clients share (kind_share): each region is one mapping of the host
// process and its bytes count against the host's address space, so both are bounded, per connection and for every
// connection of the process together. A share past a bound is refused (the client reaches that memory the ordinary
// way, through probe and write).
struct share_limits {
    size_t regions_per_connection;
    uint64_t bytes_per_connection;
    size_t regions_per_host;
    uint64_t bytes_per_host;
};
// The bounds for a machine: the host's regions stay within half of max_map_count (the other half is the host's own:
// libraries, two areas per connection thread, receive stores, the driver's buffers), a connection's within 4096
// (the most one consumer's buffers need); the bytes of all regions within the machine's physical memory (they
// are the clients' own DMA buffers, which must fit in memory to be of use), a connection's within half of it.
share_limits share_limits_for(uint64_t max_map_count, uint64_t physical_bytes);
// The bounds of this machine (vm.max_map_count, physical memory).
share_limits machine_share_limits();
// The bounds in force for the process (the machine's until set); set before connections share, or between tests.
share_limits current_share_limits();
void set_share_limits(const share_limits& limits);
// Regions and bytes that every connection of the process shares at the moment.
size_t shared_regions_in_host();
uint64_t shared_bytes_in_host();

// An area of a process's memory map.
struct map_area {
    uint64_t start;
    uint64_t end;
    bool readable;
    bool writable;
};

// Whether every byte of [address, address + length) is mapped readable (and writable when write is set) in the
// address space of a memory-map descriptor (/proc/<pid>/maps), as the map says now: STATUS_SUCCESS or
// STATUS_ACCESS_VIOLATION. The map is asked area by area (the PROCMAP_QUERY request) where the system answers it,
// else its text is read; use_query false always reads the text (for tests).
kdf::NTSTATUS check_mapped_now(int maps_fd, uint64_t address, uint64_t length, bool write, bool use_query = true);

// The memory of a client process, reached through descriptors the client opened itself and passed when it
// attached: its /proc/self/mem (opened for reading and writing) and its /proc/self/maps. Both stay bound to the
// address space the client had when it opened them, and they must be the memory of the process that connected
// (its pid from the connection's peer credentials): a child that attaches on its parent's connection is refused.
//
// Writes never land where the client could not write itself at the time of the write. They go by the client's pid
// with process_vm_writev (which honours page protection, and takes one copy where the memory descriptor takes
// two) while the host may trace the client, the process named at connection (set_process) has not ended and the
// attached address space is still there; a check and the write are two calls, so an exec that lands between them
// could see one write in the new program (the memory descriptor alone never writes it). Without that right they go
// through the memory descriptor, which writes past page protection: each such write is checked against the
// client's map just before it (a client that changes the protection of its own buffer in the moment between the
// check and the write is the one exception). A failed transfer is counted and reported, never fatal.
//
// A range is probed against the client's writable mappings before it is locked, area by area where the system
// answers so (a probe then costs in proportion to the areas of its range, whatever the size of the map); else
// all probes of one request share one reading of the map (forget_map ends it). Until the client attached, probes
// and transfers fail.
//
// Writes other than into shared regions may wait on the client (its memory may be a file whose reads never end, a
// range it serves itself, or locked by its own threads): the device posts them to the connection's own work queue
// (write_queue), whose thread also signals the connection's events, so that only this client waits for its memory.
// A write that has waited longer than stall_bound is logged once.
class client_memory final : public kdf::user_memory {
public:
    // peer: the pid of the process that connected (0: unknown, no check at attach).
    explicit client_memory(std::string owner, pid_t peer = 0);
    ~client_memory() override;
    client_memory(const client_memory&) = delete;
    client_memory& operator=(const client_memory&) = delete;

    // Takes both descriptors (also on failure). STATUS_SUCCESS; STATUS_INVALID_PARAMETER, with the reason, when
    // they are not a process's memory and memory map opened as required or the client attached already;
    // STATUS_ACCESS_DENIED when they are another process's than the peer's.
    kdf::NTSTATUS attach(int mem_fd, int maps_fd, std::string& why);
    // The client's process descriptor (pidfd, taken) and the pid it refers to, for hints on its memory (see
    // probe) and writes by pid (see write_by_pid). Optional.
    void set_process(int pidfd, pid_t pid);
    bool attached() const { return mem_fd_.load() >= 0; }
    // Drops the reading of the client's map that the probes of a request share (see probe); the session calls it
    // when a request has been served (and a write that has waited long in the client's memory is logged then).
    void forget_map();

    // Shared DMA memory (wire.h): maps the client's memory file, which the client maps at [address, address +
    // length). Takes the descriptor (also on failure). STATUS_SUCCESS; STATUS_INVALID_PARAMETER, with the reason,
    // unless it is a memfd open for reading and writing, sealed against shrinking (so that the host's writes can
    // never fault) and at least length bytes long, and the range is page-aligned, not empty and clear of every
    // region shared before; STATUS_INSUFFICIENT_RESOURCES past the share limits or when the host cannot map it.
    kdf::NTSTATUS share(int fd, uint64_t address, uint64_t length, std::string& why);
    // Gives back the region shared exactly so; a locked range in it keeps the mapping until it is unlocked.
    bool unshare(uint64_t address, uint64_t length, std::string& why);
    size_t shared_regions() const;

    // A range inside a shared region passes the probe (the DMA lands in the client's own file whatever the
    // client maps there) and is reached directly; any other range by pid or through the client's memory
    // descriptor. A writable range of other memory that spans whole huge pages is asked to be collapsed into them
    // (a hint the kernel may decline, e.g. without the right to give it): writes into it then reach far fewer
    // pages.
    kdf::NTSTATUS probe(uint64_t address, uint64_t length, bool write) override;
    void* direct(uint64_t address, uint64_t length) override;
    void* direct_held(uint64_t address, uint64_t length, std::shared_ptr<void>& keep) override;
    bool write(uint64_t address, const void* data, size_t length) override;
    bool read(uint64_t address, void* data, size_t length) override;
    kdf::work_queue* write_queue() override;
    uint64_t failed_writes() const { return failed_writes_; }

    static constexpr std::chrono::seconds stall_bound{1};
    // The connection's work queue (the events of the connection signal through it too).
    const std::shared_ptr<kdf::work_queue>& work() const { return work_; }
    // Things logged once per connection: true the first time for each.
    enum class note : unsigned { stalled_write = 1, dropped_signals = 2, lost_signals = 4 };
    bool first_time(note what) { return !(noted_.fetch_or(static_cast<unsigned>(what)) & static_cast<unsigned>(what)); }
    const std::string& owner() const { return owner_; }

private:
    enum class write_outcome { written, failed, not_tried };
    void note_stall();
    write_outcome write_by_pid(uint64_t address, const void* data, size_t length);
    struct shared_region;
    // The region that holds all of [address, address + length), with the host pointer to address.
    std::shared_ptr<shared_region> find_shared(uint64_t address, uint64_t length, uint8_t*& host) const;
    bool writable_now(uint64_t address, uint64_t length, int& error);
    void count_failure(const char* what, uint64_t address, size_t length, int error);
    void collapse_into_huge_pages(uint64_t address, uint64_t length);
    const std::string owner_;
    const pid_t peer_;
    std::atomic<int> pidfd_{-1};
    std::atomic<pid_t> pid_{0};              // the process pidfd_ refers to
    std::atomic<bool> by_pid_refused_{false};
    std::atomic<bool> collapse_refused_{false};
    mutable std::mutex shared_mutex_;   // guards shared_ and shared_bytes_; taken alone (no other lock inside it)
    std::map<uint64_t, std::shared_ptr<shared_region>> shared_;   // by client address
    uint64_t shared_bytes_ = 0;
    std::atomic<size_t> shared_count_{0};
    std::mutex attach_mutex_;    // guards maps_fd_ reads (one file position), the snapshot and the attach itself
    std::atomic<int> mem_fd_{-1};
    int maps_fd_ = -1;
    bool query_works_ = true;                // the system answers the map area by area
    bool snapshot_taken_ = false;            // snapshot_ holds the map of this request
    std::vector<map_area> snapshot_;
    std::atomic<uint64_t> failed_writes_{0};
    std::atomic<uint64_t> failed_reads_{0};
    const std::shared_ptr<kdf::work_queue> work_ = std::make_shared<kdf::work_queue>();
    std::atomic<unsigned> noted_{0};
};

// A client's event: signalled by adding one to its eventfd counter, reset by reading the counter. Owns the host's
// copy of the descriptor, whose open file (and so whether it blocks) the client shares and may change at any time: the
// host never waits on it. A write that finds the counter full and the file blocking (no signals ever fill it: the
// client did) is given up within 10 ms; that signal and every later one of the event are dropped, logged once under
// the owner's name (once per connection for a client's events). With the client's connection given, signals run in
// order on the connection's work queue, after the writes into its memory posted before them: whoever signals (the
// board's interrupt path, its request queue) never waits on the client, not even those 10 ms. A signal its queue
// cannot take (full: the client's memory or events hold it up) is lost, logged once.
class eventfd_event final : public kdf::event_object, public std::enable_shared_from_this<eventfd_event> {
public:
    explicit eventfd_event(int fd, std::string owner = {}, std::shared_ptr<client_memory> client = nullptr);
    ~eventfd_event() override;
    eventfd_event(const eventfd_event&) = delete;
    eventfd_event& operator=(const eventfd_event&) = delete;
    void signal() override;
    void reset() override;

private:
    void signal_now();
    void reset_now();
    int fd_;
    const std::string owner_;
    const std::shared_ptr<client_memory> client_;
    std::atomic<bool> dropped_{false};
    std::atomic<uint64_t> generation_{0};   // resets so far
};

// True when the descriptor is an eventfd.
bool is_eventfd(int fd);
// True when the descriptor is a memory file (memfd_create).
bool is_memory_file(int fd);

} // namespace kdf_host
