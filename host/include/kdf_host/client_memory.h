// What the driver host reaches of a client process's memory: through the descriptors it passes when it attaches,
// and the memory files it shares.
#pragma once

#include <kdf/kdf.h>
#include <kdf_host/process_maps.h>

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
    // Locking a range asks the client's map and may collapse its pages or make them present, which can take long or
    // wait on the client (its own threads holding its address space's lock): a queue of the connection's own, apart
    // from its writes, so that a write stuck in the client's memory holds up no lock and no lock holds up the board.
    // Made at the connection's first DMA start (most connections never start one, and each queue costs memory);
    // when the host has no memory for it, a queue that takes no work: the start is refused for want of resources.
    kdf::work_queue* lock_queue() override;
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
    std::mutex lock_work_mutex_;   // guards the making of lock_work_
    std::unique_ptr<kdf::work_queue> lock_work_;
    std::atomic<unsigned> noted_{0};
};

} // namespace kdf_host
