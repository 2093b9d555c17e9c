// Captures against the fake producer: stream information, the capture thread's invariants, the give-back
// with few and many buffers, frame hand-out orders, and failures at every preparation step.
#include "consumer_fixture.h"

#include <atomic>
#include <thread>

namespace {

// Drives one capture in lock step with the fake producer. open_stream() lists the devices and
// gives the capture, start() notes the event-wait count, step() hands over one frame at a time
// using that count, and stop_and_check() ends the capture and checks what the producer got back.
// step() relies on start() having been used, because event_base_ is set there.
class CaptureTest : public ConsumerFixture {
protected:
    // The shape must be set before updata() lists the devices. The capture is a member of the
    // stream record, so tests that reset the API in a loop fetch a new pointer each round. Null
    // means that the stream was not listed.
    capture_ctx_t* open_stream(int streams = 1) {
        fake().fake_cti_set_shape(1, 1, streams);
        CJXVantioAPI& consumer = make_api();
        consumer.set_update_list(true);
        EXPECT_EQ(consumer.updata(), 1);
        ds_info_t* stream = consumer.stream_record(0, 0, 0);
        return stream != nullptr ? &stream->capture : nullptr;
    }
    device_info_t* device() const { return api->device_record(0, 0); }

    std::size_t ready_size(capture_ctx_t* capture) {
        // The capture thread changes the list while frames arrive, so its size is read under the
        // capture's lock. An idle capture has no list and counts as 0.
        CCapAutoLock hold(capture->lock);
        return capture->ready_list != nullptr ? capture->ready_list->size() : 0;
    }

    // Starts a capture and notes where the producer's event-wait count stood.
    int start(capture_ctx_t* capture, int frames) {
        // Read before the start: the thread may enter its first wait before start_capture()
        // returns. Counted too late, that wait would be missing and step() would wait for one too
        // many.
        event_base_ = fake().fake_cti_calls("EventGetData");
        return start_capture(capture, frames);
    }

    // Delivers frames one at a time, each once the capture thread waits for it; false when the producer
    // had no queued buffer to fill (the capture stalled) or the capture did not publish the frame.
    bool step(capture_ctx_t* capture, int frames, const std::function<void()>& after_each = {}) {
        for (int n = 0; n < frames; ++n) {
            const int64_t published = capture->delivered.load();
            // Each published frame used up one wait, so frame number n needs n + 1 waits since the
            // start. With a base of 7 and two frames published, the count must reach 10.
            if (!wait_until([&] { return fake().fake_cti_calls("EventGetData") >= event_base_ + published + 1; })) {
                ADD_FAILURE() << "capture thread not waiting for frame " << published;
                return false;
            }
            // The thread may still be giving frames back when a slow machine let an event wait time out
            // in between; a capture that stalled never gets a buffer queued again.
            if (!wait_until([&] { return fake().fake_cti_deliver(0, 0, 0, 1) == 1; })) {
                ADD_FAILURE() << "no buffer queued for frame " << published;
                return false;
            }
            // Exactly one more frame, so the next round starts from a known count.
            if (!wait_until([&] { return capture->delivered.load() == published + 1; })) {
                ADD_FAILURE() << "frame " << published << " not published";
                return false;
            }
            // The frame is counted by now, but the thread may still be giving older ones back, so
            // the callback can see the ready list before or after that.
            if (after_each) {
                after_each();
            }
        }
        // Let the thread finish its give-back for the last frame.
        const int64_t published = capture->delivered.load();
        // The thread enters another wait only when it is done with the last frame, so one more
        // wait shows that the give-back has ended.
        return wait_until([&] { return fake().fake_cti_calls("EventGetData") >= event_base_ + published + 1; });
    }
    int64_t event_base_ = 0;

    // Stops and checks that the producer got everything back.
    void stop_and_check(capture_ctx_t* capture) {
        // The checks below do not wait: when stop_capture() returns, the capture thread must
        // already have given everything back.
        EXPECT_TRUE(stop_capture(capture));
        EXPECT_EQ(capture->capture_flag.load(), CAPTURE_IDLE);
        EXPECT_EQ(capture->ready_list, nullptr);
        EXPECT_EQ(capture->payload_size.load(), 0);
        const fake_stream_stats stats = fake().stats(0, 0, 0);
        EXPECT_EQ(stats.announced, 0);
        EXPECT_EQ(stats.acquiring, 0);
        EXPECT_EQ(stats.event_registered, 0);
        // Counts calls the producer saw out of order, so a stop that ends in the right state by a
        // wrong sequence still fails.
        EXPECT_EQ(stats.protocol_errors, 0);
    }
};

TEST_F(CaptureTest, StreamInformation) {
    // The size and format are compared only when answered is true; the zeros and empty strings of
    // the other cases are fillers.
    struct info_case {
        const char* name;
        std::function<void()> setup;
        bool answered;
        int width, height;
        const char* format;
    };
    auto remote_int = [](const char* name, int64_t value) { fake().fake_cti_set_integer(3, 0, 0, name, value, 0, 1); };
    // The last argument of -1 takes the feature away, so reading it fails; the setters pass 1.
    auto remote_drop = [](const char* name) { fake().fake_cti_set_integer(3, 0, 0, name, 0, 0, -1); };
    auto device_int = [](const char* name, int64_t value) { fake().fake_cti_set_integer(2, 0, 0, name, value, 0, 1); };
    auto remote_text = [](const char* name, const char* value) { fake().fake_cti_set_string(3, 0, 0, name, value, 1); };
    // The size sits behind a pointer: the register at pointer holds an address, and the value is
    // read from there. Both are big-endian, so 1280 = 0x500 is stored as the bytes 00 00 05 00.
    auto bootstrap = [](uint64_t pointer, uint32_t address, uint32_t value) {
        const uint8_t p[4] = {uint8_t(address >> 24), uint8_t(address >> 16), uint8_t(address >> 8), uint8_t(address)};
        const uint8_t v[4] = {uint8_t(value >> 24), uint8_t(value >> 16), uint8_t(value >> 8), uint8_t(value)};
        fake().fake_cti_set_remote_register(0, 0, pointer, p, 4);
        fake().fake_cti_set_remote_register(0, 0, address, v, 4);
    };
    // A case changes only what it names; the rest stays at the fake's 64 x 48 Mono8.
    const info_case cases[] = {
        {"features", [] {}, true, 64, 48, "Mono8"},
        {"lower-case feature names", [&] {
             remote_drop("Width");
             remote_drop("Height");
             remote_int("width", 32);
             remote_int("height", 16);
         }, true, 32, 16, "Mono8"},
        {"bootstrap registers when no size feature exists", [&] {
             remote_drop("Width");
             remote_drop("Height");
             bootstrap(0x3000, 0x8000, 1280);
             bootstrap(0x3004, 0x8004, 1024);
         }, true, 1280, 1024, "Mono8"},
        {"a bootstrap width of zero", [&] {
             // Height is still there as a feature, but a width of zero makes the whole answer
             // fail.
             remote_drop("Width");
             bootstrap(0x3000, 0x8000, 0);
         }, false, 0, 0, ""},
        {"no width at all", [&] { remote_drop("Width"); }, false, 0, 0, ""},
        {"a multi-frame buffer replaces the height", [&] {
             // Four frames of 48 lines make one buffer of 192 lines. The next case has the same
             // 192 with a single frame and keeps 48.
             device_int("AreaScanBufferUnitNum", 4);
             device_int("AreaScanBufferHeight", 192);
         }, true, 64, 192, "Mono8"},
        {"one frame per buffer keeps the height", [&] {
             device_int("AreaScanBufferUnitNum", 1);
             device_int("AreaScanBufferHeight", 192);
         }, true, 64, 48, "Mono8"},
        {"line scan takes its height", [&] {
             // With this switch value the height comes from LineScanHeight alone. The next case
             // leaves it out and gets no answer, not the camera's 48.
             device_int("IspSwitch", 1);
             device_int("LineScanHeight", 500);
         }, true, 64, 500, "Mono8"},
        {"line scan without its height", [&] { device_int("IspSwitch", 1); }, false, 0, 0, ""},
        {"ISP output size", [&] {
             device_int("IspSwitch", 2);
             device_int("IspZKFuncMode", 1);
             device_int("IspOutWidth", 40);
             device_int("IspOutHeight", 30);
         }, true, 40, 30, "Mono8"},
        {"ISP output size in an unknown mode", [&] {
             // The same output size as above, but this mode does not use it, so the camera's 64 x
             // 48 stays.
             device_int("IspSwitch", 2);
             device_int("IspZKFuncMode", 3);
             device_int("IspOutWidth", 40);
             device_int("IspOutHeight", 30);
         }, true, 64, 48, "Mono8"},
        {"Bayer to BGR8", [&] {
             remote_text("PixelFormat", "BayerRG8");
             device_int("IspBayerEnable", 1);
             device_int("IspOutputFormat", 0);
         }, true, 64, 48, "BGR8"},
        {"Bayer in any letter case to BGR12", [&] {
             // The bit depth carries over from the Bayer name (8, 12 and 16 give BGR8, BGR12 and
             // BGR16), and letter case does not matter.
             remote_text("PixelFormat", "bAYERrg12");
             device_int("IspBayerEnable", 1);
             device_int("IspOutputFormat", 0);
         }, true, 64, 48, "BGR12"},
        {"Bayer 16 to BGR16", [&] {
             remote_text("PixelFormat", "BayerGB16");
             device_int("IspBayerEnable", 1);
             device_int("IspOutputFormat", 0);
         }, true, 64, 48, "BGR16"},
        {"another format through the ISP gives BGR8", [&] {
             // Only Bayer names carry their depth over: Mono10 becomes BGR8, not BGR10.
             remote_text("PixelFormat", "Mono10");
             device_int("IspBayerEnable", 1);
             device_int("IspOutputFormat", 0);
         }, true, 64, 48, "BGR8"},
        {"output format 1 gives RGB8", [&] {
             // For this output format the depth is dropped: BayerGR10 gives RGB8.
             remote_text("PixelFormat", "BayerGR10");
             device_int("IspBayerEnable", 1);
             device_int("IspOutputFormat", 1);
         }, true, 64, 48, "RGB8"},
        {"ISP Bayer off keeps the camera format", [&] {
             remote_text("PixelFormat", "BayerRG8");
             device_int("IspBayerEnable", 0);
             device_int("IspOutputFormat", 0);
         }, true, 64, 48, "BayerRG8"},
        {"lower-case pixel format name", [&] {
             // The usual name has to be gone first, or it would be found before the lower-case
             // one.
             fake().fake_cti_set_string(3, 0, 0, "PixelFormat", "", -1);
             remote_text("pixelformat", "Mono12");
         }, true, 64, 48, "Mono12"},
        {"no pixel format", [&] { fake().fake_cti_set_string(3, 0, 0, "PixelFormat", "", -1); }, false, 0, 0, ""},
        {"no payload", [&] { fake().fake_cti_set_payload(0, 0, 0, 0); }, false, 0, 0, ""},
    };
    for (const info_case& c : cases) {
        SCOPED_TRACE(c.name);
        capture_ctx_t* capture = open_stream();
        ASSERT_NE(capture, nullptr);
        // The setup runs after the devices were listed, so get_capture_info() has to read the
        // features at the call and not rely on values from the listing.
        c.setup();
        const bool answered = get_capture_info(capture, api->stream_record(0, 0, 0)->handle, device()->rmt.port,
                                               device()->handle);
        EXPECT_EQ(answered, c.answered);
        if (c.answered) {
            EXPECT_EQ(capture->width.load(), c.width);
            EXPECT_EQ(capture->height.load(), c.height);
            EXPECT_STREQ(capture->pixel_format, c.format);
            // 3072 bytes in each answered case, even at 1280 x 1024: the payload is the producer's
            // own figure and is not worked out from size and format.
            EXPECT_EQ(capture->payload_size.load(), 64 * 48);
        }
        // The API goes first, so that it closes its handles while the fake still has the state
        // behind them. The next case then starts from the defaults.
        api.reset();
        fake().fake_cti_reset();
    }
}

TEST_F(CaptureTest, BufferCountsAndStartResults) {
    // The values match half the buffers, but at most 2.
    EXPECT_EQ(capture_keep_count(2), 1);
    EXPECT_EQ(capture_keep_count(3), 1);
    EXPECT_EQ(capture_keep_count(4), 2);
    EXPECT_EQ(capture_keep_count(32), 2);
    const uint64_t GiB = 1ull << 30;
    // One buffer fewer than would fit: 10 / 1 gives 10, less one is 9, and 64 / 5 gives 12, less
    // one is 11. The result is capped at the wanted count, and a payload of 0 gives 0 with no
    // division.
    EXPECT_EQ(get_max_buffer_num_for(10 * GiB, GiB, 32), 9);
    EXPECT_EQ(get_max_buffer_num_for(1024 * GiB, 3 * GiB, 32), 32);   // sizes beyond 32 bits
    EXPECT_EQ(get_max_buffer_num_for(64 * GiB, 5 * GiB, 32), 11);
    EXPECT_EQ(get_max_buffer_num_for(GiB, 0, 32), 0);

    capture_ctx_t* capture = open_stream();
    ASSERT_NE(capture, nullptr);
    EXPECT_EQ(start_capture(nullptr, 8), -1);
    struct count_case {
        int wanted;
        int buffers;
    };
    // The wanted count is brought into 2 to 32: 100 becomes 32, 0 becomes 2, and 5 stays.
    for (const count_case c : {count_case{100, 32}, count_case{0, 2}, count_case{5, 5}}) {
        ASSERT_EQ(start_capture(capture, c.wanted), 0);
        EXPECT_EQ(capture->buffer_count.load(), c.buffers);
        // A second start is refused and leaves the running capture as it is, which the buffer
        // count below confirms.
        EXPECT_EQ(start_capture(capture, c.wanted), -2);
        EXPECT_TRUE(log.has("not stop"));
        // start_capture() returns before the acquisition runs, so the announced buffers are
        // counted only after waiting for it.
        ASSERT_TRUE(wait_until([&] { return fake().stats(0, 0, 0).acquiring == 1; }));
        EXPECT_EQ(fake().stats(0, 0, 0).announced, c.buffers);
        stop_and_check(capture);
    }
    // 2^56 bytes per buffer is far more than memory can hold, so not even the smallest count fits.
    fake().fake_cti_set_payload(0, 0, 0, int64_t(1) << 56);
    EXPECT_EQ(start_capture(capture, 8), -4);
    EXPECT_TRUE(log.has("mem small"));
    // The huge payload is still set, yet the result is now -3: the stream information is checked
    // before the memory.
    fake().fake_cti_set_string(3, 0, 0, "PixelFormat", "", -1);
    EXPECT_EQ(start_capture(capture, 8), -3);
    EXPECT_EQ(capture->capture_flag.load(), CAPTURE_IDLE);
    // Cleared so that the message found below comes from this stop. Stopping an idle capture
    // counts as success; only a null one fails.
    log.clear();
    EXPECT_TRUE(stop_capture(capture));
    EXPECT_TRUE(log.has("0-0-0-0 not capture"));
    EXPECT_FALSE(stop_capture(nullptr));
}

// With any buffer count the capture keeps running: the give-back always leaves the producer a queued
// buffer, never gives back a held frame, and keeps the newest frames for the consumers.
TEST_F(CaptureTest, TheGiveBackKeepsTheCaptureRunningWithTwoEightAndThirtyTwoBuffers) {
    // The bounds follow from the buffer count n: at least capture_keep_count(n) ready, at most n /
    // 2 + 1 ready, and at least n / 2 queued. For 8 buffers that is 2, 5 and 4.
    struct give_back_case {
        int buffers;
        std::size_t ready_min, ready_max;  // settled ready list, unheld
        int queued_min;                    // buffers queued at every delivery
    };
    for (const give_back_case c : {give_back_case{2, 1, 2, 1}, give_back_case{8, 2, 5, 4},
                                   give_back_case{32, 2, 17, 16}}) {
        SCOPED_TRACE(c.buffers);
        capture_ctx_t* capture = open_stream();
        ASSERT_NE(capture, nullptr);
        ASSERT_EQ(start(capture, c.buffers), 0);
        std::size_t low = 1000, high = 0;
        int64_t frames = 0;
        // 16, 34 and 106 frames, so the buffers have to go round several times; a capture that
        // gave none back would stall in step().
        ASSERT_TRUE(step(capture, 3 * c.buffers + 10, [&] {
            // The first frames are left out because the list is still filling and would pull the
            // low mark down.
            if (++frames >= c.buffers) {
                const std::size_t size = ready_size(capture);
                low = std::min(low, size);
                high = std::max(high, size);
            }
        }));
        EXPECT_GE(low, c.ready_min);
        EXPECT_LE(high, c.ready_max);
        EXPECT_GE(fake().stats(0, 0, 0).min_queued, c.queued_min);
        EXPECT_EQ(capture->delivered.load(), 3 * c.buffers + 10);
        EXPECT_EQ(capture->sequence_counter.load(), 3 * c.buffers + 10);
        stop_and_check(capture);
        // One start and one stop, with no error status between them.
        EXPECT_EQ(statuses(), (std::vector<int>{CAPTURE_STATUS_STARTED, CAPTURE_STATUS_STOPPED}));
        EXPECT_EQ(fake().fake_cti_commands(0, 0, "AcquisitionStart"), 1);
        EXPECT_EQ(fake().fake_cti_commands(0, 0, "AcquisitionStop"), 1);
        api.reset();
        fake().fake_cti_reset();
        // statuses() is compared as a whole, so entries of this round must not reach the next.
        status_log.clear();
    }
}

TEST_F(CaptureTest, GetFrameOrders) {
    capture_ctx_t* capture = open_stream();
    ASSERT_NE(capture, nullptr);
    // 32 buffers keep all 15 frames in the list. With 8 the older ones would have been given back,
    // and the cases that expect sequence 0 or 3 would fail.
    ASSERT_EQ(start(capture, 32), 0);
    ASSERT_TRUE(step(capture, 15));  // sequences 0..14, timestamps 1000 + 1000 x frame id
    // first is the lowest sequence wanted, or -1 for the newest frame; last is the last sequence
    // already seen, or -1 for none; lowest is the oldest timestamp accepted.
    struct order_case {
        const char* name;
        int64_t first, last;
        uint64_t lowest;
        int64_t expected;  // -1: none
    };
    // In order, the search starts at the larger of first and last + 1: 10 and 12 give 13, 3 and 1
    // give 3. With a lowest timestamp of 5500, frame 4 (5000) is too old and frame 5 (6000) is
    // taken. The newest frame, 14, has 15000, so a limit of 16000 leaves none; an older frame is
    // never given in its place.
    const order_case cases[] = {
        {"in order from the start", 0, -1, 0, 0},
        {"in order starts after the last seen", 10, 12, 0, 13},
        {"in order starts at first when it is further", 3, 1, 0, 3},
        {"in order past the newest", 15, -1, 0, -1},
        {"in order with a lowest timestamp", 0, -1, 5500, 5},
        {"newest", -1, -1, 0, 14},
        {"newest already seen, though older ones were not", -1, 14, 0, -1},
        {"newest just after the last seen", -1, 13, 0, 14},
        {"newest too old for the lowest timestamp", -1, -1, 16000, -1},
    };
    for (const order_case& c : cases) {
        SCOPED_TRACE(c.name);
        frame_info_t* frame = nullptr;
        const bool found = get_frame(capture, &frame, c.first, c.last, c.lowest);
        ASSERT_EQ(found, c.expected >= 0);
        if (found) {
            EXPECT_EQ(frame->sequence, c.expected);
            // 1 in each case, because the frame is released before the next case asks for one.
            EXPECT_EQ(frame->use_count, 1);
            // The number of frames delivered so far, not the frame's own place: sequence 0 reads
            // 15 as well.
            EXPECT_EQ(frame->counter, 15);
            EXPECT_EQ(frame->timestamp, 1000u + 1000u * frame->frame_id);
            EXPECT_EQ(static_cast<uint8_t*>(frame->base)[7], uint8_t(frame->frame_id + 7));
            EXPECT_TRUE(set_frame_used(capture, frame));
            EXPECT_EQ(frame->use_count, 0);
            // A second release is refused, and the count stays at 0 and does not go below.
            EXPECT_FALSE(set_frame_used(capture, frame));  // released twice
            EXPECT_EQ(frame->use_count, 0);
        }
    }
    stop_and_check(capture);
}

TEST_F(CaptureTest, InvalidParametersAreLoggedOnce) {
    capture_ctx_t* capture = open_stream();
    frame_info_t* frame = nullptr;
    EXPECT_FALSE(get_frame(nullptr, &frame, 0, -1, 0));
    EXPECT_FALSE(get_frame(capture, nullptr, 0, -1, 0));
    EXPECT_FALSE(set_frame_used(nullptr, frame));
    EXPECT_FALSE(set_frame_used(capture, nullptr));
    EXPECT_EQ(log.count("invalid param"), 2);
    // The stream was opened but no capture started, so this is a normal "no frame" and has to cope
    // with the missing list.
    EXPECT_FALSE(get_frame(capture, &frame, 0, -1, 0));  // idle: no ready list
}

TEST_F(CaptureTest, HeldFramesStayWithTheirDataAndGoBackAtTheDrain) {
    capture_ctx_t* capture = open_stream();
    ASSERT_EQ(start(capture, 8), 0);
    ASSERT_TRUE(step(capture, 1));
    frame_info_t* held = nullptr;
    ASSERT_TRUE(get_frame(capture, &held, 0, -1, 0));
    ASSERT_EQ(held->sequence, 0);
    // Five times the buffer count: a held buffer that was given back would be filled again within
    // these frames.
    ASSERT_TRUE(step(capture, 40));
    {
        CCapAutoLock hold(capture->lock);
        // The held frame is the oldest and stays at the front, while younger unheld frames behind
        // it are given back. The limit of 6 is the settled maximum of 5 for 8 buffers plus this
        // one.
        EXPECT_EQ(capture->ready_list->front(), held);
        EXPECT_LE(capture->ready_list->size(), 6u);
    }
    EXPECT_EQ(held->use_count, 1);
    const uint8_t* data = static_cast<uint8_t*>(held->base);
    // Samples every 97th byte. The value wraps at 256, so byte 291 holds 35; a later frame in the
    // same buffer would shift each value by its frame id.
    for (int n = 0; n < 64 * 48; n += 97) {
        ASSERT_EQ(data[n], uint8_t(n)) << n;  // frame id 0: byte n holds n
    }
    frame_info_t* newest = nullptr;
    ASSERT_TRUE(get_frame(capture, &newest, -1, -1, 0));
    EXPECT_EQ(newest->sequence, 40);
    // A second hold on the same frame, both kept over the stop: the drain gives every frame back.
    ASSERT_TRUE(get_frame(capture, &newest, -1, 39, 0));
    EXPECT_EQ(newest->use_count, 2);
    // Three holds are still open, one on frame 0 and two on frame 40. The stop does not wait for
    // them, so held and newest must not be used after this line.
    stop_and_check(capture);
}

TEST_F(CaptureTest, AFailedStepEndsTheCaptureAndUndoesWhatWasDone) {
    // nth picks the call that fails. needs_frame marks steps that are reached only once a frame
    // arrives.
    struct failure_case {
        const char* function;
        int nth;
        bool needs_frame;
    };
    // With 4 buffers, a failure at the third announce or queue call leaves two done that have to
    // be undone. Both DSGetBufferInfo cases fail on the same single frame, so one frame takes at
    // least two such calls.
    const failure_case cases[] = {
        {"GCRegisterEvent", 1, false},
        {"DSAllocAndAnnounceBuffer", 1, false},
        {"DSAllocAndAnnounceBuffer", 3, false},
        {"DSQueueBuffer", 1, false},
        {"DSQueueBuffer", 3, false},
        {"DSStartAcquisition", 1, false},
        {"DSGetBufferInfo", 1, true},
        {"DSGetBufferInfo", 2, true},
    };
    for (const failure_case& c : cases) {
        SCOPED_TRACE(std::string(c.function) + " call " + std::to_string(c.nth));
        capture_ctx_t* capture = open_stream();
        fake().fake_cti_fail_nth(c.function, c.nth);
        // The start reports success even in these cases: the failing steps run on the capture
        // thread, and the failure shows only when the flag goes back to idle.
        ASSERT_EQ(start_capture(capture, 4), 0);
        if (c.needs_frame) {
            // By the first event wait the buffers are queued, so the delivery below finds one to
            // fill.
            ASSERT_TRUE(wait_until([&] { return fake().fake_cti_calls("EventGetData") >= 1; }));
            EXPECT_EQ(fake().fake_cti_deliver(0, 0, 0, 1), 1);
        }
        // The flag has to turn idle last, after the undoing, because the counts are read right
        // after it.
        ASSERT_TRUE(wait_until([&] { return capture->capture_flag.load() == CAPTURE_IDLE; }));
        const fake_stream_stats stats = fake().stats(0, 0, 0);
        EXPECT_EQ(stats.announced, 0);
        EXPECT_EQ(stats.acquiring, 0);
        EXPECT_EQ(stats.event_registered, 0);
        EXPECT_EQ(stats.protocol_errors, 0);
        // The capture reads as idle and starts again.
        EXPECT_EQ(start(capture, 4), 0);
        ASSERT_TRUE(step(capture, 3));
        stop_and_check(capture);
        api.reset();
        fake().fake_cti_reset();
    }
}

TEST_F(CaptureTest, EventWaitFailuresAreLoggedAndTheCaptureGoesOn) {
    capture_ctx_t* capture = open_stream();
    fake().fake_cti_fail("EventGetData", 3);
    ASSERT_EQ(start_capture(capture, 4), 0);
    ASSERT_TRUE(wait_until([&] { return log.count("EventGetData fai") >= 3; }));
    EXPECT_TRUE(log.has("EventGetData fai-1001 4 0"));
    // Three waits failed, so the fourth is the first that can receive a frame.
    ASSERT_TRUE(wait_until([&] { return fake().fake_cti_calls("EventGetData") >= 4; }));
    EXPECT_EQ(fake().fake_cti_deliver(0, 0, 0, 1), 1);
    ASSERT_TRUE(wait_until([&] { return capture->delivered.load() == 1; }));
    stop_and_check(capture);
}

// Frames from the producer's timer while two consumers take and release them on their own threads; the
// ThreadSanitizer build of this test checks that the ready list, the use counts and the capture's
// counters are shared safely.
TEST_F(CaptureTest, ConsumersOnTheirOwnThreadsWhileTheTimerDelivers) {
    capture_ctx_t* capture = open_stream();
    // A frame every 100 microseconds, so the 2000 frames awaited below take at least 0.2 s.
    fake().fake_cti_set_frame_period_us(0, 0, 0, 100);
    ASSERT_EQ(start_capture(capture, 8), 0);
    std::atomic<bool> done{false};
    std::atomic<int> bad{0};
    std::atomic<int64_t> taken{0};
    // Runs on two threads at once, each with its own last, so both may hold the same frame at the
    // same time.
    auto consumer = [&](bool newest) {
        int64_t last = -1;
        while (!done.load()) {
            frame_info_t* frame = nullptr;
            // Passing last keeps a thread from getting the same frame twice. No frame is the usual
            // answer between deliveries, so it just tries again.
            if (!get_frame(capture, &frame, newest ? -1 : 0, last, 0)) {
                std::this_thread::yield();
                continue;
            }
            const uint8_t* data = static_cast<const uint8_t*>(frame->base);
            // Two bytes show whether the buffer was refilled while held. The sums wrap: frame id
            // 200 puts 300 - 256 = 44 at byte 100.
            const bool pattern = data[0] == uint8_t(frame->frame_id) && data[100] == uint8_t(frame->frame_id + 100);
            const bool ordered = frame->sequence > last;  // the use count is read under the stream lock only
            bad += pattern && ordered ? 0 : 1;
            last = frame->sequence;
            ++taken;
            // Comes after the last read of the frame: once released, its buffer may be queued and
            // filled again.
            set_frame_used(capture, frame);
        }
    };
    std::thread newest(consumer, true);
    std::thread in_order(consumer, false);
    std::thread watcher([&] {
        while (!done.load()) {
            // Zero is accepted as well as 64, so the watcher is not tied to when the width is set.
            bad += capture->width.load() == 64 || capture->width.load() == 0 ? 0 : 1;
            (void)capture->delivered.load();
            (void)capture->last_timestamp.load();
        }
    });
    // EXPECT and not ASSERT: leaving the test here would destroy threads that were not joined,
    // which ends the program. The long bound allows for slow sanitizer builds.
    EXPECT_TRUE(wait_until([&] { return capture->delivered.load() >= 2000; }, std::chrono::seconds(120)));
    done = true;
    // The threads are joined before the stop, because they use the ready list and its frames,
    // which the stop takes away.
    newest.join();
    in_order.join();
    watcher.join();
    EXPECT_EQ(bad.load(), 0);
    // Without this, zero bad frames could also mean that no frame was taken at all.
    EXPECT_GT(taken.load(), 0);
    stop_and_check(capture);
    // The producer's own count survives the stop and cannot be lower than the number the capture
    // published.
    EXPECT_GE(fake().stats(0, 0, 0).delivered, 2000);
    EXPECT_EQ(statuses(), (std::vector<int>{CAPTURE_STATUS_STARTED, CAPTURE_STATUS_STOPPED}));
}

}  // namespace
