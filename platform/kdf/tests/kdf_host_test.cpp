// The host runtime with a minimal driver over a minimal board: queue dispatch and pending requests, handle
// close, the interrupt line, the register window.
#include <kdf/bus_device.h>
#include <kdf/host.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <future>
#include <thread>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

using namespace kdf;
using namespace std::chrono_literals;

namespace {

// A board with plain registers and an interrupt line the test drives.
class line_board final : public bus_device {
public:
    line_board() { id_.bar0_length = 0x10000; id_.hardware_id = "PCI\\VEN_1DED&DEV_0085"; }
    const bus_identity& identity() const override { return id_; }
    uint32_t read32(uint32_t offset) override { std::lock_guard l(m_); return regs_[offset / 4 % regs_.size()]; }
    void write32(uint32_t offset, uint32_t value) override
    {
        interrupt_sink* sink;
        {
            std::lock_guard l(m_);
            regs_[offset / 4 % regs_.size()] = value;
            sink = sink_;
        }
        if (offset == 0 && value == 0 && sink)
            sink->interrupt_line(false);   // writing 0 to register 0 releases the line
    }
    uint32_t config_read32(uint32_t) override { return 0; }
    void config_write32(uint32_t, uint32_t) override {}
    void attach(dma_target*, interrupt_sink* irq) override { std::lock_guard l(m_); sink_ = irq; }
    void line(bool asserted)
    {
        interrupt_sink* sink;
        {
            std::lock_guard l(m_);
            sink = sink_;
        }
        if (sink)
            sink->interrupt_line(asserted);
    }

private:
    bus_identity id_;
    std::mutex m_;
    std::vector<uint32_t> regs_ = std::vector<uint32_t>(0x4000);
    interrupt_sink* sink_ = nullptr;
};

// The test driver: code 1 echoes, code 2 is held until code 3 completes it, code 4 notes its calling process
// (client_process::turns) in `served` and completes, code 5 does the same in three pieces, one a turn, code 6 is held
// for the test to resume (request_resume) and then completes with its progress as information; its ISR claims
// when register 0 is not 0 and clears it; its DPC counts.
struct test_context {
    std::vector<uint64_t> served;   // by the queue's one dispatching thread at a time
    volatile uint32_t* registers = nullptr;
    uint32_t length = 0;
    interrupt* irq = nullptr;
    std::mutex m;
    request* held = nullptr;
    std::atomic<request*> resumable{nullptr};
    std::atomic<int> isr_calls{0}, dpc_calls{0}, closes{0};
};

test_context* ctx(device* d) { return device_context<test_context>(d); }

void control(queue* q, request* req, size_t, size_t, uint32_t code)
{
    test_context* c = ctx(queue_get_device(q));
    if (code == 1) {
        void *in = nullptr, *out = nullptr;
        size_t n = 0, m = 0;
        if (!nt_success(request_retrieve_input_buffer(req, 1, &in, &n)) ||
            !nt_success(request_retrieve_output_buffer(req, n, &out, &m)))
            return request_complete(req, STATUS_INVALID_PARAMETER);
        std::memcpy(out, in, n);
        return request_complete_with_information(req, STATUS_SUCCESS, n);
    }
    if (code == 2) {
        std::lock_guard l(c->m);
        c->held = req;
        request_keep_pending(req);
        return;
    }
    if (code == 3) {
        request* held;
        {
            std::lock_guard l(c->m);
            held = std::exchange(c->held, nullptr);
        }
        if (held)
            request_complete(held, STATUS_SUCCESS);
        return request_complete(req, held ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL);
    }
    if (code == 6) {
        if (request_get_progress(req) > 0)
            return request_complete_with_information(req, STATUS_SUCCESS, request_get_progress(req));
        request_keep_pending(req);
        c->resumable = req;
        return;
    }
    if (code == 7) {   // out of memory: at once, or (input 1) in its second piece, on the queue's own thread
        void* in = nullptr;
        size_t n = 0;
        if (request_get_progress(req) == 0 && nt_success(request_retrieve_input_buffer(req, 1, &in, &n)) &&
            *static_cast<uint8_t*>(in) == 1)
            return request_continue_later(req, 1);
        throw std::bad_alloc();
    }
    if (code == 4 || code == 5) {
        c->served.push_back(request_get_process(req)->turns());
        if (code == 5 && request_get_progress(req) < 2)
            return request_continue_later(req, request_get_progress(req) + 1);
        return request_complete(req, STATUS_SUCCESS);
    }
    request_complete(req, STATUS_INVALID_DEVICE_REQUEST);
}

bool isr(interrupt* irq, uint32_t)
{
    test_context* c = ctx(interrupt_get_device(irq));
    ++c->isr_calls;
    if (read_register(c->registers) == 0)
        return false;
    write_register(c->registers, 0);
    interrupt_queue_dpc(irq);
    return true;
}

void dpc(interrupt* irq, device*) { ++ctx(interrupt_get_device(irq))->dpc_calls; }

NTSTATUS add(driver*, device_init* init)
{
    init->pnp.prepare_hardware = [](device* d, const resource_list& r) {
        test_context* c = ctx(d);
        c->length = r.memory.at(0).length;
        c->registers = map_io_space(d, r.memory[0].start, c->length);
        return c->registers ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
    };
    init->pnp.release_hardware = [](device* d) {
        unmap_io_space(ctx(d)->registers, ctx(d)->length);
        return STATUS_SUCCESS;
    };
    init->file_close = [](file_object* f) {
        test_context* c = ctx(file_object_get_device(f));
        ++c->closes;
        request* held;
        {
            std::lock_guard l(c->m);
            held = std::exchange(c->held, nullptr);
        }
        if (held)
            request_complete(held, STATUS_CANCELLED);
    };
    device* d = nullptr;
    NTSTATUS s = device_create<test_context>(init, &d);
    if (!nt_success(s))
        return s;
    queue_config qc;
    qc.io_device_control = control;
    queue* q = nullptr;
    if (!nt_success(s = queue_create(d, qc, &q)) ||
        !nt_success(s = device_configure_request_dispatching(d, q, request_type::device_control)))
        return s;
    interrupt_config ic;
    ic.isr = isr;
    ic.dpc = dpc;
    return interrupt_create(d, ic, &ctx(d)->irq);
}

NTSTATUS entry(driver* drv)
{
    driver_config c;
    c.device_add = add;
    return driver_create(drv, c);
}

template <class Pred>
bool eventually(Pred p)
{
    auto until = std::chrono::steady_clock::now() + 10s;
    while (!p()) {
        if (std::chrono::steady_clock::now() > until)
            return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

} // namespace

TEST(KdfHost, HeldRequestLetsTheQueueGoOn)
{
    line_board board;
    device_host host(board, entry);
    ASSERT_EQ(host.start(), STATUS_SUCCESS);
    auto h = host.open();
    std::promise<control_result> held;
    h->submit_control(2, {}, {}, [&](control_result r) { held.set_value(r); });
    std::vector<uint8_t> out(3);
    auto r = h->control(1, std::vector<uint8_t>{7, 8, 9}, out);
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(r.information, 3u);
    EXPECT_EQ(out, (std::vector<uint8_t>{7, 8, 9}));
    EXPECT_EQ(h->control(3, {}, {}).status, STATUS_SUCCESS);
    EXPECT_EQ(held.get_future().get().status, STATUS_SUCCESS);
    EXPECT_EQ(h->control(99, {}, {}).status, STATUS_INVALID_DEVICE_REQUEST);
}

TEST(KdfHost, CloseRunsTheCleanupOnceAndRefusesLaterRequests)
{
    line_board board;
    device_host host(board, entry);
    ASSERT_EQ(host.start(), STATUS_SUCCESS);
    auto h = host.open();
    std::promise<control_result> held;
    h->submit_control(2, {}, {}, [&](control_result r) { held.set_value(r); });
    h->close();
    h->close();
    EXPECT_EQ(ctx(host.kdf_device())->closes.load(), 1);
    EXPECT_EQ(held.get_future().get().status, STATUS_CANCELLED);
    EXPECT_EQ(h->control(1, std::vector<uint8_t>{1}, {}).status, STATUS_INVALID_HANDLE);
}

// Requests that wait for the queue are served one of each process in turn, however many handles a process uses, and a
// request done in pieces takes one turn per piece.
TEST(KdfHost, AQueueServesProcessesInTurnsAndLongRequestsAPieceATurn)
{
    struct waiting {
        uint64_t process;
        uint32_t code;
    };
    struct {
        const char* name;
        std::vector<waiting> submitted;   // in this order, while the queue is held
        std::vector<uint64_t> served;     // the process of each dispatch
    } cases[] = {
        {"three handles of one process, one of another", {{1, 4}, {1, 4}, {1, 4}, {2, 4}}, {1, 2, 1, 1}},
        {"three processes", {{1, 4}, {1, 4}, {2, 4}, {3, 4}, {3, 4}}, {1, 2, 3, 1, 3}},
        {"a request in three pieces beside another process's", {{1, 5}, {2, 4}, {2, 4}}, {1, 2, 1, 2, 1}},
        {"handles of no process told apart are served in order", {{0, 4}, {0, 5}, {0, 4}}, {0, 0, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        line_board board;
        device_host host(board, entry);
        ASSERT_EQ(host.start(), STATUS_SUCCESS);
        ASSERT_EQ(host.power_down(), STATUS_SUCCESS);   // held: everything below waits in the queue
        std::vector<std::shared_ptr<open_handle>> handles;
        std::vector<std::future<control_result>> results;
        for (const waiting& w : c.submitted) {
            handles.push_back(host.open(std::make_shared<client_process>(local_user_memory(), w.process)));
            auto done = std::make_shared<std::promise<control_result>>();
            results.push_back(done->get_future());
            handles.back()->submit_control(w.code, {}, {}, [done](control_result r) { done->set_value(r); });
        }
        ASSERT_EQ(host.power_up(), STATUS_SUCCESS);
        for (auto& r : results)
            EXPECT_EQ(r.get().status, STATUS_SUCCESS);
        EXPECT_EQ(ctx(host.kdf_device())->served, c.served);
    }
}

// A held request given back from another thread is dispatched again in its turn, with its progress; given back after
// its handle closed, it is cancelled there (and the close, which waits for it, ends).
TEST(KdfHost, AResumedRequestRunsAgainUnlessItsHandleClosed)
{
    line_board board;
    device_host host(board, entry);
    ASSERT_EQ(host.start(), STATUS_SUCCESS);
    test_context* c = ctx(host.kdf_device());
    for (const bool closed : {false, true}) {
        SCOPED_TRACE(closed ? "handle closed first" : "handle open");
        auto h = host.open();
        std::promise<control_result> answer;
        h->submit_control(6, {}, {}, [&](control_result r) { answer.set_value(r); });
        ASSERT_TRUE(eventually([&] { return c->resumable.load() != nullptr; }));
        std::vector<uint8_t> out(1);
        EXPECT_EQ(h->control(1, std::vector<uint8_t>{5}, out).status, STATUS_SUCCESS);   // the queue goes on
        std::future<void> closing;
        if (closed) {
            const int closes = c->closes;
            closing = std::async(std::launch::async, [&] { h->close(); });
            ASSERT_TRUE(eventually([&] { return c->closes > closes; }));
        }
        std::thread([req = c->resumable.exchange(nullptr)] { request_resume(req, 7); }).join();
        const control_result r = answer.get_future().get();
        EXPECT_EQ(r.status, closed ? STATUS_CANCELLED : STATUS_SUCCESS);
        EXPECT_EQ(r.information, closed ? 0u : 7u);
        if (closed) {
            EXPECT_EQ(closing.wait_for(10s), std::future_status::ready);
        }
    }
}

// A driver that runs out of memory in dispatch (it throws): the request is answered for want of resources, the queue
// serves the next one, and the handle closes without waiting for the failed request (the close waits an hour here).
TEST(KdfHost, ARequestWhoseDispatchThrowsIsAnsweredAndTheQueueGoesOn)
{
    line_board board;
    host_options options;
    options.drain_timeout = std::chrono::hours(1);
    device_host host(board, entry, options);
    ASSERT_EQ(host.start(), STATUS_SUCCESS);
    for (const uint8_t second_piece : {0, 1}) {
        SCOPED_TRACE(second_piece ? "in its second piece, on the queue's thread" : "at once, on the caller's thread");
        auto h = host.open();
        EXPECT_EQ(h->control(7, std::vector<uint8_t>{second_piece}, {}).status, STATUS_INSUFFICIENT_RESOURCES);
        std::vector<uint8_t> out(1);
        EXPECT_EQ(h->control(1, std::vector<uint8_t>{5}, out).status, STATUS_SUCCESS);
        auto closing = std::async(std::launch::async, [&] { h->close(); });
        EXPECT_EQ(closing.wait_for(60s), std::future_status::ready);
    }
}

TEST(KdfHost, RemoveClosesOpenHandles)
{
    line_board board;
    auto host = std::make_unique<device_host>(board, entry);
    ASSERT_EQ(host->start(), STATUS_SUCCESS);
    auto h = host->open();
    std::promise<control_result> held;
    h->submit_control(2, {}, {}, [&](control_result r) { held.set_value(r); });
    host->remove();
    EXPECT_EQ(held.get_future().get().status, STATUS_CANCELLED);
    EXPECT_FALSE(host->started());
    EXPECT_EQ(host->open(), nullptr);
}

TEST(KdfHost, LevelLineRunsIsrAndDpcAndAnUnclaimedLevelDoesNotStorm)
{
    line_board board;
    device_host host(board, entry);
    ASSERT_EQ(host.start(), STATUS_SUCCESS);
    test_context* c = ctx(host.kdf_device());

    board.write32(0, 1);
    board.line(true);
    ASSERT_TRUE(eventually([&] { return c->dpc_calls.load() == 1; }));
    EXPECT_EQ(c->isr_calls.load(), 1);

    // Asserted with nothing pending (another device on the line): one unclaimed call, then quiet.
    board.line(true);
    ASSERT_TRUE(eventually([&] { return c->isr_calls.load() == 2; }));
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(c->isr_calls.load(), 2);
    EXPECT_EQ(c->dpc_calls.load(), 1);
    board.line(false);

    // No interrupts outside D0.
    ASSERT_EQ(host.power_down(), STATUS_SUCCESS);
    board.write32(0, 1);
    board.line(true);
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(c->isr_calls.load(), 2);
    ASSERT_EQ(host.power_up(), STATUS_SUCCESS);
    ASSERT_TRUE(eventually([&] { return c->dpc_calls.load() == 2; }));
}

TEST(KdfHost, RegisterAccessorsReachTheBoard)
{
    line_board board;
    device_host host(board, entry);
    ASSERT_EQ(host.start(), STATUS_SUCCESS);
    test_context* c = ctx(host.kdf_device());
    write_register(c->registers + 5, 0xABCD);
    EXPECT_EQ(board.read32(20), 0xABCDu);
    EXPECT_EQ(read_register(c->registers + 5), 0xABCDu);
}

TEST(KdfHostDeathTest, DirectRegisterAccessFaults)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            line_board board;
            device_host host(board, entry);
            if (host.start() == STATUS_SUCCESS)
                (void)ctx(host.kdf_device())->registers[5];
        },
        "");
}
