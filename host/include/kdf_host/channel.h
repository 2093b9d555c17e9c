// The host's side of a connection's shared requests (the layout and the order of steps are in cxp_devif/wire.h):
// the client's memory file mapped into the host, and the client's wake eventfd.
//
// The client may change any byte of the file at any moment. The host therefore reads each request once, copying
// its slot and its data into its own memory, and checks only the copy; it writes only the answer part of the file;
// it never waits on the client (waking it is a futex wake on the answer's word, which does not block, and its
// sleeping bounds nothing of the host's). The wake eventfd is never read: the host sleeps on its edges (each wake
// the client writes), so what the client does with its counter or its flags cannot hold the host. A client that
// writes garbage gets refusals for its own requests and nothing else.
//
// Neither wake is one the scheduler takes as a hand-over of the processor (as it does a socket's or a pipe's): the
// woken side starts where it ran before, beside the waker's look for its answer, instead of queueing behind it.
#pragma once

#include <cxp_devif/shared_requests.h>
#include <cxp_devif/wire.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace kdf_host {

// How long the host looks for the client's next request after serving one before it goes to sleep on the wake
// eventfd and the stream: requests that follow each other closely are taken without a wake, and a connection that
// asks nothing costs no processor time.
inline constexpr std::chrono::microseconds channel_spin{10};

class request_channel {
public:
    // Takes both descriptors (also on failure). nullptr, with the reason, unless memory_file is a memory file open
    // for reading and writing, sealed against shrinking and at least channel_bytes long, and wake is an eventfd.
    // stream is the connection's socket (not taken), which sleep() watches beside the wake.
    static std::unique_ptr<request_channel> open(int memory_file, int wake, int stream, std::string& why);
    ~request_channel();
    request_channel(const request_channel&) = delete;
    request_channel& operator=(const request_channel&) = delete;

    // Whether the client posted a request that was not taken yet.
    bool posted() const;
    // Looks for a posted request for up to bound; true when one is there.
    bool spin_until_posted(std::chrono::nanoseconds bound) const;
    // Before the host sleeps: its asleep word set, then one more look; false (asleep word cleared) when a request
    // was posted meanwhile.
    bool prepare_sleep();
    // Sleeps (after prepare_sleep) until the client wakes the host or the stream has something for it (a request
    // or its end): 1 when the stream has, 0 on a wake (or a signal), -1 when the host cannot wait.
    int sleep();
    // After the sleep: the asleep word cleared.
    void woke();

    // A request copied out of the file.
    struct request {
        uint32_t kind = 0;
        uint32_t code = 0;
        std::vector<uint8_t> input;
        std::vector<uint8_t> output;   // the output as the client left it
    };
    enum class taken { none, request, malformed };
    // Copies the posted request into r: none when nothing new was posted; malformed (with the reason) when its
    // lengths do not fit the data area, else request. The request is answered with answer() either way.
    taken take(request& r, const char*& why);
    // Writes the answer of the request taken last (output: the output after the request, empty when it was not
    // read) and wakes the client when it sleeps.
    void answer(uint32_t status, uint64_t information, std::span<const uint8_t> output);

private:
    request_channel(uint8_t* base, int wake, int waits);
    const cxp::devif::request_file file_;
    const int wake_;
    const int waits_;   // epoll: the wake eventfd (edges) and the stream
    uint32_t seen_ = 0;   // the request sequence number taken last
};

} // namespace kdf_host
