// The steps of shared requests: the client's post and wait, the host's take and answer, and the wakes between them.
#include <cxp_devif/shared_requests.h>

#include <algorithm>
#include <cstring>

#include <fcntl.h>
#include <linux/futex.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

namespace cxp::devif {

using layout = wire::channel_layout;

namespace {

// How often a client that sleeps for a shared answer looks whether the host is still there: the wake comes from the
// host alone, so a host that died is seen this late at most.
constexpr auto host_check = std::chrono::milliseconds(20);

// Sleeps while the word still holds seen, until woken or for at most bound. The kernel checks the word as the sleep
// begins, so a change made after the caller read it, and the wake that came with it, cannot be missed.
void sleep_while_word_is(uint32_t* word, uint32_t seen, std::chrono::nanoseconds bound)
{
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(bound);
    timespec left{static_cast<time_t>(seconds.count()), static_cast<long>((bound - seconds).count())};
    ::syscall(SYS_futex, word, FUTEX_WAIT, seen, &left, nullptr, 0);
}

// Wakes one sleeper on the word; never blocks.
void wake_word(uint32_t* word)
{
    ::syscall(SYS_futex, word, FUTEX_WAKE, 1, nullptr, nullptr, 0);
}

bool nt_ok(uint32_t status) { return static_cast<int32_t>(status) >= 0; }

} // namespace

bool request_file::post(uint32_t sequence, const wire::channel_request& slot, std::span<const uint8_t> input,
                        std::span<const uint8_t> output) const
{
    std::memcpy(base_ + layout::request_slot, &slot, sizeof slot);
    if (!input.empty())
        std::memcpy(base_ + layout::request_data, input.data(), input.size());
    if (!output.empty())
        std::memcpy(base_ + layout::request_data + input.size(), output.data(), output.size());
    word(layout::request_sequence).store(sequence, std::memory_order_seq_cst);
    return word(layout::host_asleep).load(std::memory_order_seq_cst) != 0;
}

void request_file::sleep_for_answer(uint32_t sequence, std::chrono::nanoseconds nap) const
{
    word(layout::client_asleep).store(1, std::memory_order_seq_cst);
    const uint32_t seen = word(layout::answer_sequence).load(std::memory_order_seq_cst);
    if (seen != sequence)
        sleep_while_word_is(reinterpret_cast<uint32_t*>(base_ + layout::answer_sequence), seen, nap);
    word(layout::client_asleep).store(0, std::memory_order_relaxed);
}

wire::channel_answer request_file::answer() const
{
    wire::channel_answer a;
    std::memcpy(&a, base_ + layout::answer_slot, sizeof a);
    return a;
}

wire::channel_request request_file::take_slot() const
{
    auto* fields = reinterpret_cast<uint32_t*>(base_ + layout::request_slot);
    auto field = [&](int i) { return std::atomic_ref<uint32_t>(fields[i]).load(std::memory_order_relaxed); };
    return {field(0), field(1), field(2), field(3)};
}

bool request_file::host_may_sleep(uint32_t taken) const
{
    word(layout::host_asleep).store(1, std::memory_order_seq_cst);
    if (word(layout::request_sequence).load(std::memory_order_seq_cst) == taken)
        return true;
    host_woke();
    return false;
}

void request_file::answer(uint32_t sequence, uint32_t status, uint64_t information,
                          std::span<const uint8_t> output) const
{
    const size_t length = std::min<size_t>(output.size(), wire::channel_data_bytes);
    if (length)
        std::memcpy(base_ + layout::answer_data, output.data(), length);
    const wire::channel_answer a{status, static_cast<uint32_t>(length), information};
    std::memcpy(base_ + layout::answer_slot, &a, sizeof a);
    word(layout::answer_sequence).store(sequence, std::memory_order_seq_cst);
    if (word(layout::client_asleep).load(std::memory_order_seq_cst) != 0)
        wake_word(reinterpret_cast<uint32_t*>(base_ + layout::answer_sequence));
}

void wake_host(int wake)
{
    const uint64_t one = 1;
    (void)!::write(wake, &one, sizeof one);
}

std::unique_ptr<client_channel> client_channel::create()
{
    const int file = ::memfd_create("cxp_requests", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (file < 0)
        return nullptr;
    const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    void* base = MAP_FAILED;
    if (wake >= 0 && ::ftruncate(file, static_cast<off_t>(wire::channel_bytes)) == 0 &&
        ::fcntl(file, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) == 0)
        base = ::mmap(nullptr, wire::channel_bytes, PROT_READ | PROT_WRITE, MAP_SHARED, file, 0);
    if (base == MAP_FAILED) {
        ::close(file);
        if (wake >= 0)
            ::close(wake);
        return nullptr;
    }
    ::madvise(base, wire::channel_bytes, MADV_DONTFORK);   // a forked child asks on the stream
    return std::unique_ptr<client_channel>(new client_channel(static_cast<uint8_t*>(base), file, wake));
}

client_channel::~client_channel()
{
    if (file_view_.base())
        ::munmap(file_view_.base(), wire::channel_bytes);
    release_file();
    if (wake_ >= 0)
        ::close(wake_);
}

void client_channel::release_file()
{
    if (file_ >= 0)
        ::close(file_);
    file_ = -1;
}

void client_channel::drop_inherited_copy()
{
    file_view_ = request_file();
    release_file();
    if (wake_ >= 0)
        ::close(wake_);
    wake_ = -1;
}

std::optional<client_channel::answer> client_channel::ask(uint32_t kind, uint32_t code,
                                                          std::span<const uint8_t> input, std::span<uint8_t> output,
                                                          int stream)
{
    const wire::channel_request slot{kind, code, static_cast<uint32_t>(input.size()),
                                     static_cast<uint32_t>(output.size())};
    const uint32_t sequence = ++sequence_;
    if (file_view_.post(sequence, slot, input, output))
        wake_host(wake_);
    // The host sends nothing on the stream unasked: a stream that has something to read has ended.
    auto host_there = [&] {
        pollfd end{stream, POLLIN | POLLRDHUP, 0};
        return ::poll(&end, 1, 0) <= 0;
    };
    if (!file_view_.wait(sequence, spin, host_check, host_there))
        return std::nullopt;
    const wire::channel_answer a = file_view_.answer();
    if (a.output_length != output.size()) {
        // Only a request the host refused to read comes back without its output.
        if (a.output_length != 0 || nt_ok(a.status))
            return std::nullopt;
        return answer{a.status, a.information};
    }
    if (!output.empty())
        std::memcpy(output.data(), file_view_.answer_data(), output.size());
    return answer{a.status, a.information};
}

} // namespace cxp::devif
