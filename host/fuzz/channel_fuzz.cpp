// Fuzz target: the driver host's side of shared requests. A session with a request channel (a memory file of this
// process and a wake eventfd) serves what the input posts there, request after request, on the real driver and a
// simulated board. Each request in the input: its slot (16 bytes, as the client writes it), a length byte n and
// n x 64 bytes of request data; between the posts, the input's mode byte may also leave garbage in the answer part
// of the file. Every request is answered exactly once, with its sequence number, and no answer is longer than the
// channel's data area or than the request's output.
#include "fuzz_environment.h"

#include <kdf_host/session.h>

#include <cxp_devif/shared_requests.h>
#include <cxp_devif/wire.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <unistd.h>

namespace {

namespace wire = cxp::devif::wire;
using layout = wire::channel_layout;

// The client's side: the memory file mapped here and the wake eventfd.
struct channel_side {
    channel_side()
    {
        file = ::memfd_create("channel_fuzz", MFD_CLOEXEC | MFD_ALLOW_SEALING);
        if (file < 0 || ::ftruncate(file, static_cast<off_t>(wire::channel_bytes)) != 0 ||
            ::fcntl(file, F_ADD_SEALS, F_SEAL_SHRINK) != 0 ||
            (wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) < 0)
            std::abort();
        void* p = ::mmap(nullptr, wire::channel_bytes, PROT_READ | PROT_WRITE, MAP_SHARED, file, 0);
        if (p == MAP_FAILED)
            std::abort();
        base = static_cast<uint8_t*>(p);
    }
    std::atomic_ref<uint32_t> word(uint64_t offset) const { return cxp::devif::request_file(base).word(offset); }
    int file = -1;
    int wake = -1;
    uint8_t* base = nullptr;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static host_fuzz::environment env;
    static channel_side side;
    if (size == 0)
        return 0;
    const uint8_t mode = data[0];
    ++data;
    --size;
    auto process = std::make_shared<kdf::client_process>(std::make_shared<host_fuzz::scratch_memory>());
    auto handle = env.host->open(process);
    if (!handle)
        std::abort();
    {
        kdf_host::session s(handle, "fuzz", env.gone_peer);
        // The channel frame, with copies of the file and of the wake eventfd (the session takes them).
        const wire::request_header h{wire::request_magic, wire::kind_channel, 0, 0, 0, 0, 0};
        const int fds[2] = {::dup(side.file), ::dup(side.wake)};
        std::vector<uint8_t> answers;
        if (!s.feed({reinterpret_cast<const uint8_t*>(&h), sizeof h}, fds, answers) || !s.channel())
            std::abort();
        uint32_t sequence = side.word(layout::request_sequence).load();
        for (size_t at = 0; at + sizeof(wire::channel_request) + 1 <= size;) {
            wire::channel_request slot;
            std::memcpy(&slot, data + at, sizeof slot);
            at += sizeof slot;
            const size_t blocks = data[at++];
            const size_t n = std::min<size_t>(blocks * 64, size - at);
            std::memcpy(side.base + layout::request_slot, &slot, sizeof slot);
            std::memcpy(side.base + layout::request_data, data + at, n);
            at += n;
            if (mode & 1)
                std::memset(side.base + layout::answer_slot, mode, sizeof(wire::channel_answer));
            side.word(layout::client_asleep).store(mode & 2 ? 1 : 0);
            side.word(layout::request_sequence).store(++sequence);
            if (!s.channel()->posted())
                std::abort();
            if (!s.serve_channel())
                break;   // a request the driver held, cut short by the client's end
            if (s.channel()->posted() || side.word(layout::answer_sequence).load() != sequence)
                std::abort();
            wire::channel_answer a;
            std::memcpy(&a, side.base + layout::answer_slot, sizeof a);
            const bool fits = slot.input_length <= wire::channel_data_bytes &&
                              slot.output_length <= wire::channel_data_bytes - slot.input_length;
            if (a.output_length > wire::channel_data_bytes || (a.output_length != 0 && a.output_length != slot.output_length) ||
                (!fits && a.output_length != 0))
                std::abort();
        }
    }
    handle->close();
    return 0;
}
