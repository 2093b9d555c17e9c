// The steps of shared requests, for both ends (the file's layout and why the steps go in this order are in wire.h):
// the client posts a request and waits for its answer; the host takes the request, answers it, and sleeps between
// requests. request_file is a view of the mapped memory file and owns nothing; client_channel is the client's end
// of one connection (the file, its mapping and the wake eventfd), as kdf_host::request_channel is the host's.
#pragma once

#include <cxp_devif/spin.h>
#include <cxp_devif/wire.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

namespace cxp::devif {

class request_file {
public:
    explicit request_file(uint8_t* base = nullptr) : base_(base) {}
    uint8_t* base() const { return base_; }

    // A 32-bit word of the file that both sides read and write atomically (the offsets of wire::channel_layout).
    std::atomic_ref<uint32_t> word(uint64_t offset) const
    {
        return std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(base_ + offset));
    }

    // --- The client's steps.
    // Writes the request (its slot, then the bytes of input and of output one after the other at the start of the
    // request data) and stores its sequence number. True when the host sleeps: the caller then wakes it (wake_host).
    bool post(uint32_t sequence, const wire::channel_request& slot, std::span<const uint8_t> input,
              std::span<const uint8_t> output = {}) const;
    bool answered(uint32_t sequence) const
    {
        return word(wire::channel_layout::answer_sequence).load(std::memory_order_acquire) == sequence;
    }
    // Waits for the answer of the request with the sequence number: looks for it for up to spin, then sleeps on the
    // answer's word until the host wakes it, at most nap at a time, asking go_on() after each sleep whether to wait
    // more. True when the answer came.
    template <class GoOn>
    bool wait(uint32_t sequence, std::chrono::nanoseconds spin, std::chrono::nanoseconds nap, GoOn&& go_on) const
    {
        if (spin_until([&] { return answered(sequence); }, spin))
            return true;
        for (;;) {
            sleep_for_answer(sequence, nap);
            if (answered(sequence))
                return true;
            if (!go_on())
                return answered(sequence);
        }
    }
    // The answer slot, and the output after the request (answer().output_length bytes).
    wire::channel_answer answer() const;
    const uint8_t* answer_data() const { return base_ + wire::channel_layout::answer_data; }
    // Whether the host is awake between requests (it takes the next one without a wake).
    bool host_awake() const
    {
        return word(wire::channel_layout::host_asleep).load(std::memory_order_relaxed) == 0;
    }

    // --- The host's steps.
    // The sequence number of the request posted last.
    uint32_t posted() const
    {
        return word(wire::channel_layout::request_sequence).load(std::memory_order_acquire);
    }
    // The request's slot, each field read once (the client may change the file at any moment: only the copy counts).
    wire::channel_request take_slot() const;
    const uint8_t* request_data() const { return base_ + wire::channel_layout::request_data; }
    // Before the host sleeps: its asleep word set, then one more look. False (asleep word cleared again) when a request
    // other than the one taken last was posted meanwhile.
    bool host_may_sleep(uint32_t taken) const;
    // After the sleep: the asleep word cleared.
    void host_woke() const { word(wire::channel_layout::host_asleep).store(0, std::memory_order_relaxed); }
    // Writes the answer of the request with the sequence number (at most channel_data_bytes of output) and wakes the
    // client when it sleeps; never blocks.
    void answer(uint32_t sequence, uint32_t status, uint64_t information, std::span<const uint8_t> output) const;

private:
    // The client's sleep: its asleep word set, then on the answer's word while no answer came, for at most nap.
    void sleep_for_answer(uint32_t sequence, std::chrono::nanoseconds nap) const;
    uint8_t* base_;
};

// Wakes a host that sleeps on the wake eventfd; never blocks (a full counter has a wake pending already).
void wake_host(int wake);

// The client's end of one connection's shared requests. One request at a time (the connection's lock).
class client_channel {
public:
    // A memory file of the layout (sealed against growing and shrinking), mapped here but not into forked children,
    // and a wake eventfd; nullptr when either cannot be had.
    static std::unique_ptr<client_channel> create();
    ~client_channel();
    client_channel(const client_channel&) = delete;
    client_channel& operator=(const client_channel&) = delete;

    // The descriptors the host takes (kind_channel): the memory file and the wake eventfd. The file is not needed
    // once the host answered: release_file() closes it.
    int file() const { return file_; }
    int wake() const { return wake_; }
    void release_file();

    // Whether a request goes through the channel: no descriptor with it, input and output within its data.
    static bool carries(uint32_t kind, size_t input, size_t output, bool with_descriptors)
    {
        return !with_descriptors && (kind == wire::kind_control || kind == wire::kind_write) &&
               input + output <= wire::channel_data_bytes;
    }
    bool host_awake() const { return file_view_.host_awake(); }
    // How long a client looks for the answer before it sleeps until the host wakes it (most requests are answered
    // well within it); also how long a thread looks for the connection that another thread's request holds.
    static constexpr std::chrono::microseconds spin{10};

    struct answer {
        uint32_t status;
        uint64_t information;
    };
    // One request (carries() true): posts it, wakes the host when it sleeps, waits for the answer and copies the
    // output back. stream is the connection's socket, looked at between sleeps: nullopt when the host went away
    // (the stream ended) or answered with an output length it may not.
    std::optional<answer> ask(uint32_t kind, uint32_t code, std::span<const uint8_t> input, std::span<uint8_t> output,
                              int stream);

    // In a forked child: closes the child's copies of the descriptors and forgets the mapping, which the child has
    // not (its own memory may lie there now).
    void drop_inherited_copy();

private:
    client_channel(uint8_t* base, int file, int wake) : file_view_(base), file_(file), wake_(wake) {}
    request_file file_view_;
    int file_;
    int wake_;
    uint32_t sequence_ = 0;   // of the request posted last
};

} // namespace cxp::devif
