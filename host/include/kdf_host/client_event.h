// The events a client process passes to the driver host as eventfd descriptors.
#pragma once

#include <kdf/kdf.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

namespace kdf_host {

class client_memory;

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

} // namespace kdf_host
