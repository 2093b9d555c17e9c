// The driver host runtime: runs one driver instance for one board (add device, prepare hardware, D0 entry and
// exit, release), connects the board's interrupt line and DMA to the framework, and serves clients through a
// transport-neutral interface: open a handle (= the driver's file object), send control or write requests
// {code, input, output} and get {status, information} with the output written in place, close the handle.
//
// A socket server puts its own transport on the same interface: it creates a client_process per connected
// process (its user_memory reaching that process, its handle table holding the passed events), opens one handle
// per connection, submits each decoded request with an output buffer of its own and sends the answer from the
// completion callback.
#pragma once

#include <kdf/bus_device.h>
#include <kdf/kdf.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <span>

namespace kdf {

// How the DMA adapter splits a locked user range into bus-address elements.
enum class fragmentation {
    contiguous,      // one element for the whole range
    page_split,      // one element per page, pages not adjacent on the bus
    shuffled_pages,  // one element per page, bus pages in a shuffled order
};

struct host_options {
    fragmentation dma_fragmentation = fragmentation::contiguous;
    uint32_t shuffle_seed = 1;
    clock_source* time_source = nullptr;   // nullptr: the system clock
    // Bound for the waits of the host itself (requests draining before a close or power-down).
    std::chrono::milliseconds drain_timeout{10000};
};

struct control_result {
    NTSTATUS status = STATUS_PENDING;
    uint64_t information = 0;
};

class device_host;

// One open handle. Requests on one handle may overlap; the driver's queue serialises them.
class open_handle {
public:
    ~open_handle();
    // A completion may run on any of the driver's threads (a queue's, the interrupt's, a timer's) with the
    // driver's locks held: hand the answer off and return; never call back into the host from it.
    using completion = std::function<void(control_result)>;
    // Output is the caller's memory (direct output) and must stay valid until the completion has run.
    void submit_control(uint32_t code, std::span<const uint8_t> input, std::span<uint8_t> output, completion done);
    void submit_write(std::span<const uint8_t> data, completion done);
    // Synchronous forms: wait for the completion (a request parked by the driver waits until the driver
    // completes it, as the driver's own rules bound it).
    control_result control(uint32_t code, std::span<const uint8_t> input, std::span<uint8_t> output);
    control_result write(std::span<const uint8_t> data);
    // Runs the driver's file-close cleanup (after the handle's queued requests ran); idempotent.
    void close();
    file_object* file() const;
    client_process& process() const;

    struct state;   // framework internal

private:
    friend class device_host;
    explicit open_handle(std::shared_ptr<state> s);
    std::shared_ptr<state> state_;
};

class device_host {
public:
    using entry_point = NTSTATUS (*)(driver*);
    device_host(bus_device& board, entry_point driver_entry, host_options options = {});
    ~device_host();   // removes the device when still started
    device_host(const device_host&) = delete;
    device_host& operator=(const device_host&) = delete;

    // Driver entry, device add, prepare hardware, D0 entry. The first failing step's status.
    NTSTATUS start();
    NTSTATUS power_down();   // D0 exit: queues held, interrupt disconnected
    NTSTATUS power_up();     // D0 entry again
    // D0 exit (when in D0), release hardware, device removal. Open handles are closed first.
    void remove();

    bool started() const;
    bool failed() const;   // the driver marked the device failed
    std::shared_ptr<open_handle> open(std::shared_ptr<client_process> process = nullptr);

    device* kdf_device() const;
    bus_device& board() const;
    // The board's view of host memory (also the adapter's translation table).
    dma_target& dma() const;
    // Names of the device interfaces the driver created (class text).
    std::vector<std::string> interfaces() const;

    struct impl;

private:
    std::unique_ptr<impl> impl_;
};

} // namespace kdf
