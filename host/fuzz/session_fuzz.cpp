// Fuzz target: the driver host's decoding of a client's byte stream, served by the real driver on a simulated
// board. Byte 0 chooses the piece size the stream arrives in and the descriptors that come with it.
#include "fuzz_environment.h"

#include <kdf_host/session.h>

#include <cxp_devif/wire.h>
#include <cxp_driver/driver.h>
#include <cxp_sim/board.h>

#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

using host_fuzz::environment;
using host_fuzz::scratch_memory;

namespace {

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
