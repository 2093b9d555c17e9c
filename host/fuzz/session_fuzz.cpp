// Fuzz target: the driver host's decoding of a client's byte stream, served by the real driver on a simulated
// board. Byte 0 chooses the piece size the stream arrives in and the descriptors that come with it.
#include <kdf_host/session.h>
#include <kdf_host/transport.h>

#include <cxp_devif/wire.h>
#include <cxp_driver/driver.h>
#include <cxp_sim/board.h>

#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Client memory that exists only as a range of addresses: probes inside it succeed, transfers go nowhere.
class scratch_memory final : public kdf::user_memory {
public:
    static constexpr uint64_t base = 0x100000000000ull, size = 1ull << 30;
    kdf::NTSTATUS probe(uint64_t address, uint64_t length, bool) override
    {
        return address >= base && length <= size && address - base <= size - length ? kdf::STATUS_SUCCESS
                                                                                     : kdf::STATUS_ACCESS_VIOLATION;
    }
    void* direct(uint64_t, uint64_t) override { return nullptr; }
    bool write(uint64_t, const void*, size_t) override { return true; }
    bool read(uint64_t, void* data, size_t length) override
    {
        std::memset(data, 0, length);
        return true;
    }
};

struct environment {
    environment()
    {
        kdf_host::set_log_quiet(true);
        kdf::set_debug_sink([](int, std::string_view) {});
        board = cxp_sim::board::from_profile_text(
            R"({"device_id": "0x80", "vendor_id": "0x1DED", "links": 4, "topology": 4, "port_version": 1,
                "firmware": {"config_state": "0x1ACF9527", "fpga_version": "0x00010005", "stage2_id": 1}})");
        host = std::make_unique<kdf::device_host>(*board, cxp_driver::DriverEntry);
        if (!kdf::nt_success(host->start()))
            std::abort();
        // A peer that has gone: a request the driver holds is cut short instead of waiting for frames.
        int sv[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
            std::abort();
        ::close(sv[1]);
        gone_peer = sv[0];
    }
    std::unique_ptr<cxp_sim::board> board;
    std::unique_ptr<kdf::device_host> host;
    int gone_peer = -1;
};

// Every answer is whole and well-formed.
void check_answers(const std::vector<uint8_t>& answers)
{
    namespace wire = cxp::devif::wire;
    size_t at = 0;
    while (at < answers.size()) {
        wire::answer_header a;
        if (answers.size() - at < sizeof a)
            std::abort();
        std::memcpy(&a, answers.data() + at, sizeof a);
        if (a.magic != wire::answer_magic || a.output_length > wire::max_output ||
            answers.size() - at - sizeof a < a.output_length)
            std::abort();
        at += sizeof a + a.output_length;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static environment env;
    if (size == 0)
        return 0;
    const uint8_t mode = data[0];
    ++data;
    --size;
    auto process = std::make_shared<kdf::client_process>(std::make_shared<scratch_memory>());
    auto handle = env.host->open(process);
    if (!handle)
        std::abort();
    {
        kdf_host::session s(handle, "fuzz", env.gone_peer);
        const size_t piece = 1 + (mode >> 2) * 7;
        std::vector<uint8_t> answers;
        for (size_t at = 0; at < size; at += piece) {
            std::vector<int> fds;
            if (at == 0 && (mode & 1))
                fds.push_back(::eventfd(0, EFD_CLOEXEC));
            if (at == 0 && (mode & 2)) {
                int p[2];
                if (::pipe2(p, O_CLOEXEC) == 0) {
                    fds.push_back(p[0]);
                    ::close(p[1]);
                }
            }
            answers.clear();
            bool go_on = s.feed({data + at, std::min(piece, size - at)}, fds, answers);
            check_answers(answers);
            if (!go_on)
                break;
        }
    }
    handle->close();
    return 0;
}
