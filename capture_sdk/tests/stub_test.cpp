// The capture SDK against the stub producer: cards, capture objects and their registry, features on the
// four levels, the capture engine's call order, callback, keep and polling modes, failures and throw mode.
#include <dlfcn.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <zcap/zcap_sdk.h>

#include "stub_producer/stub_control.h"

using testing::HasSubstr;
using testing::Not;

namespace {

// Upper limit for one wait_for call. A passing test goes on as soon as its condition holds, so
// only a failing one spends the whole 20 seconds.
constexpr auto kBound = std::chrono::seconds(20);

// Function pointers into the stub library, found by name at run time. They are valid only while
// `module` stays open, and they act on the same state the SDK's producer calls do, which is how a
// test can provoke a failure and read the call log.
struct stub_t {
    void* module = nullptr;
    stub_reset_fn reset = nullptr;
    stub_fail_fn fail = nullptr;
    stub_set_fn set = nullptr;
    stub_set_string_fn set_string = nullptr;
    stub_erase_integer_fn erase_integer = nullptr;
    stub_log_fn log = nullptr;
    stub_log_clear_fn log_clear = nullptr;
    stub_deliver_fn deliver = nullptr;
    stub_count_fn queued = nullptr;
    stub_count_fn announced = nullptr;
    stub_language_fn language = nullptr;

    // F is deduced from the slot, so the cast yields exactly the pointer type the slot was
    // declared with. The return type has to stay void because ASSERT_NE returns from the function
    // on failure.
    template <typename F>
    void bind(F& slot, const char* name) {
        slot = reinterpret_cast<F>(dlsym(module, name));
        ASSERT_NE(slot, nullptr) << name;
    }
};

// The producer calls of the log whose names are in `names`, in order (details kept).
std::vector<std::string> calls(const char* log, const std::vector<std::string>& names) {
    std::vector<std::string> out;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);) {
        // Cuts the arguments off, so "IFClose(0x2001)" is compared as "IFClose". A line without a
        // bracket, such as "TLClose", is taken whole because find answers npos.
        const std::string name = line.substr(0, line.find('('));
        for (const std::string& wanted : names) {
            // One copy is appended per match, so `names` should hold each name once.
            if (name == wanted) {
                out.push_back(line);
            }
        }
    }
    return out;
}

// Polls every 2 ms and tests the condition before the clock, so it is evaluated at least once. It
// may run many times; a condition with side effects, such as delivering a frame, repeats them
// until it answers true.
bool wait_for(const std::function<bool()>& done) {
    const auto end = std::chrono::steady_clock::now() + kBound;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// Each test gets a freshly initialised SDK with an empty producer log, so it can compare the log
// with the exact calls its own steps should cause. Tests drive the SDK through its public
// functions and steer the producer through `stub_`: they force statuses, change values and deliver
// frames. SetUp and TearDown frame this with zcap_init and zcap_done, and keep the stub library
// loaded for longer than the SDK needs it.
class ZcapStub : public testing::Test {
protected:
    void SetUp() override {
        // Has to be in the environment before zcap_init. The last argument makes it replace a
        // value the calling shell may already have set.
        setenv("GENICAM_GENTL64_PATH_BRENLY", ZCAP_STUB_DIR, 1);
        // The two literals are joined without a separator, so ZCAP_STUB_DIR has to end in a slash.
        // RTLD_LOCAL keeps the stub's symbols out of global lookup, which is why bind asks this
        // module handle for them.
        stub_.module = dlopen(ZCAP_STUB_DIR "corvane_cxp.cti", RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(stub_.module, nullptr) << dlerror();
        stub_.bind(stub_.reset, "stub_reset");
        stub_.bind(stub_.fail, "stub_fail");
        stub_.bind(stub_.set, "stub_set");
        stub_.bind(stub_.set_string, "stub_set_string");
        stub_.bind(stub_.erase_integer, "stub_erase_integer");
        stub_.bind(stub_.log, "stub_log");
        stub_.bind(stub_.log_clear, "stub_log_clear");
        stub_.bind(stub_.deliver, "stub_deliver");
        stub_.bind(stub_.queued, "stub_queued");
        stub_.bind(stub_.announced, "stub_announced");
        stub_.bind(stub_.language, "stub_language");
        // Some tests end with a forced failure or a payload of 0 still in place, so the stub is
        // reset before init can run into them. The log is cleared only after init, so that its
        // calls do not show up in a test's expectations.
        stub_.reset();
        zcap_enable_seh_exception(false);
        ASSERT_TRUE(zcap_init());
        stub_.log_clear();
    }
    void TearDown() override {
        // A fatal assertion can leave a test with throw mode on. It is switched off first so that
        // zcap_done and the next test work with return values again.
        zcap_enable_seh_exception(false);
        zcap_done();
        // The library is released after zcap_done, which still calls into the producer. The
        // pointer is null when dlopen failed in SetUp.
        if (stub_.module != nullptr) {
            dlclose(stub_.module);
        }
    }

    stub_t stub_;
};

// ---- Initialisation, cards ----------------------------------------------------------------------------------

TEST_F(ZcapStub, InitRunsTheProducerUpAndTheLanguageChosenBeforeItDoesNotLast) {
    // SetUp has already initialised the SDK, so it is closed here to get a complete init into the
    // log.
    zcap_done();
    stub_.log_clear();
    zcap_set_language(1);
    ASSERT_TRUE(zcap_init());
    // The language 1 reaches the producer first, then init sets 0 twice. Init also opens and
    // closes the library once before the GCInitLib that stays in force for TLOpen.
    EXPECT_EQ(calls(stub_.log(), {"jx_set_language", "GCInitLib", "GCCloseLib", "TLOpen"}),
              (std::vector<std::string>{"jx_set_language(1)", "jx_set_language(0)", "jx_set_language(0)", "GCInitLib", "GCCloseLib",
                                        "GCInitLib", "TLOpen"}));
    EXPECT_EQ(stub_.language(), 0);
    zcap_set_language(1);
    EXPECT_EQ(stub_.language(), 1) << "a language chosen after init reaches the producer at once";

    zcap_cti_info info{};
    ASSERT_TRUE(zcap_get_cti_info(&info));
    EXPECT_STREQ(info.path, "/stub/corvane_cxp.cti");
    EXPECT_STREQ(info.type, "CXP");
    // Three characters of "CXP" plus the terminating null.
    EXPECT_EQ(info.type_size, 4u);
    EXPECT_FALSE(zcap_get_cti_info(nullptr));
    // The result depends on the argument: null gives -1001, while this valid pointer gives -1010.
    EXPECT_EQ(zcap_get_last_error(nullptr), -1001);
    EXPECT_EQ(zcap_get_last_error(&info), -1010);
}

TEST_F(ZcapStub, TheCardTableKeepsTheFirstOpenAndRefusesCardEight) {
    EXPECT_EQ(zcap_create_card(8), 0u);
    EXPECT_EQ(zcap_create_by_card(8), nullptr);
    EXPECT_STREQ(stub_.log(), "") << "card 8 never reaches the producer";

    const uint64_t card = zcap_create_card(1);
    // Stub handles carry the module in the first hex digit and the card index in the last. For
    // card 1 the interface is 0x2001, the device 0x3001, the remote port 0x4001 and the data
    // stream 0x5001.
    EXPECT_EQ(card, 0x2001u);
    EXPECT_EQ(zcap_create_card(1), 0u) << "the producer answers -1004 for an open interface";
    EXPECT_EQ(get_device_count(card), 1u);
    // The count is found by the card index in the second argument; the first is just a non-null
    // address here. Card 1 is open and answers 1, card 0 has not been opened and answers 0.
    EXPECT_EQ(zcap_get_device_num(&stub_, 1), 1u);
    EXPECT_EQ(zcap_get_device_num(&stub_, 0), 0u) << "empty slot";
    // Counts the interfaces the producer offers, not the open ones: only card 1 is open at this
    // point.
    EXPECT_EQ(zcap_get_card_num(), 2u);

    // Level 0 with the card handle addresses that card.
    int64_t value = 0;
    stub_.log_clear();
    EXPECT_TRUE(zcap_get_integer(reinterpret_cast<void*>(card), 0, "Width", &value));
    EXPECT_THAT(stub_.log(), HasSubstr("jx_genapi_get_integer(0x2001,Width)"));

    // A camera on that card; closing the camera keeps the card.
    void* cap = zcap_create_by_camera(card, 0);
    ASSERT_NE(cap, nullptr);
    // A card handle that was never given out is refused, rather than passed on as an interface.
    EXPECT_EQ(zcap_create_by_camera(0x9999, 0), nullptr);
    EXPECT_TRUE(zcap_close_by_camera(cap));
    EXPECT_EQ(get_device_count(card), 1u);
    EXPECT_TRUE(zcap_close_card(card));
    // The first close removed the handle, so a second one fails. 0, which zcap_create_card returns
    // on failure, is refused as well.
    EXPECT_FALSE(zcap_close_card(card));
    EXPECT_FALSE(zcap_close_card(0));
}

TEST_F(ZcapStub, OpeningAndClosingByCardRunInOrder) {
    void* cap = zcap_create_by_card(1);
    ASSERT_NE(cap, nullptr);
    // Each step needs what the one before it produced: lists are updated before they are counted,
    // an ID is read before it is opened, and the stream is opened from the device.
    const std::vector<std::string> open_steps{"TLUpdateInterfaceList", "TLGetNumInterfaces", "TLGetInterfaceID",
                                              "TLOpenInterface",       "IFUpdateDeviceList", "IFGetNumDevices",
                                              "IFGetDeviceID",         "IFOpenDevice",       "DevGetPort",
                                              "DevGetNumDataStreams",  "DevGetDataStreamID", "DevOpenDataStream"};
    EXPECT_EQ(calls(stub_.log(), open_steps),
              (std::vector<std::string>{"TLUpdateInterfaceList", "TLGetNumInterfaces", "TLGetInterfaceID(1)",
                                        "TLOpenInterface(IF1)", "IFUpdateDeviceList", "IFGetNumDevices",
                                        "IFGetDeviceID(0)", "IFOpenDevice(DEV1)", "DevGetPort",
                                        "DevGetNumDataStreams", "DevGetDataStreamID", "DevOpenDataStream"}));
    uint64_t port = 0;
    // The four levels are interface, device, the remote port from DevGetPort, and data stream.
    // Features are addressed through the same numbers.
    const std::vector<std::pair<int, uint64_t>> ports{{0, 0x2001}, {1, 0x3001}, {2, 0x4001}, {3, 0x5001}};
    for (const auto& [level, expected] : ports) {
        EXPECT_TRUE(zcap_get_port(cap, level, &port));
        EXPECT_EQ(port, expected) << "level " << level;
    }
    EXPECT_FALSE(zcap_get_port(cap, 4, &port));

    stub_.log_clear();
    // The SDK reports on standard output. The capture starts just before the call under test and
    // has to be ended before another may begin.
    testing::internal::CaptureStdout();
    EXPECT_TRUE(zcap_close_by_card(cap));
    const std::string out = testing::internal::GetCapturedStdout();
    // Closing runs from the stream up to the interface. TLClose is in the filter but not in the
    // expectation, which shows that the producer's system module stays open for other cards.
    EXPECT_EQ(calls(stub_.log(), {"DSClose", "DevClose", "IFClose", "TLClose"}),
              (std::vector<std::string>{"DSClose(0x5001)", "DevClose(0x3001)", "IFClose(0x2001)"}));
    EXPECT_THAT(out, HasSubstr("close ds\nclose dev\nclose if\n"));
    EXPECT_EQ(zcap_create_card(1), 0x2001u) << "the card slot was emptied and can be opened again";
}

TEST_F(ZcapStub, AFailedOpenKeepsTheCardAndLogsTheLinksUnlessTheDeviceIsInUse) {
    void* first = zcap_create_by_card(0);
    ASSERT_NE(first, nullptr);
    testing::internal::CaptureStdout();
    // A device in use is an ordinary conflict and says nothing about the cabling, so the link
    // configuration must not appear in the output.
    EXPECT_EQ(zcap_create_by_card(0), nullptr) << "the device is already open";
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_THAT(out, Not(HasSubstr("CxpLinkConfiguration is")));
    // Closing by camera frees the device but leaves the interface open, so the opens below meet a
    // card that is already in the table.
    EXPECT_TRUE(zcap_close_by_camera(first));

    // The forced status holds for every later IFOpenDevice call until it is set back to 0 further
    // down.
    stub_.fail("IFOpenDevice", -1010);
    testing::internal::CaptureStdout();
    EXPECT_EQ(zcap_create_by_card(0), nullptr);
    out = testing::internal::GetCapturedStdout();
    EXPECT_THAT(out, HasSubstr("[ZCAP Error] Open device failed ,CxpLinkConfiguration is \"CXP6_X4\""));
    EXPECT_THAT(out, HasSubstr("[ZCAP Error] DevGetPort:-1010\n"));
    stub_.fail("IFOpenDevice", 0);
    void* again = zcap_create_by_card(0);
    EXPECT_NE(again, nullptr) << "the card slot stayed open; -1004 for it counts as success";
    EXPECT_TRUE(zcap_close_by_card(again));
}

// ---- Registry -----------------------------------------------------------------------------------------------

TEST_F(ZcapStub, StaleAndForeignCaptureHandlesAreRefused) {
    void* cap = zcap_create_by_card(0);
    ASSERT_NE(cap, nullptr);
    ASSERT_TRUE(zcap_close_by_card(cap));
    int local = 0;
    // Three ways a handle can be wrong: a closed object, the address of something else, and a low
    // address that would crash if read. The SDK therefore has to look the value up before it
    // dereferences it.
    for (void* handle : {cap, static_cast<void*>(&local), reinterpret_cast<void*>(0x10)}) {
        SCOPED_TRACE(handle);
        // Cleared per handle, so the check for an empty log at the end of the loop speaks for this
        // handle alone.
        stub_.log_clear();
        void* buffer = nullptr;
        void* base = nullptr;
        uint64_t size = 0;
        uint64_t port = 0;
        int64_t value = 0;
        int64_t timeout = 10;
        zcap_camera_info camera{};
        zcap_stream_info stream{};
        zcap_buffer_info info{};
        _cap_start_stream_param_ param{};
        char text[64];
        size_t text_size = sizeof(text);
        EXPECT_FALSE(zcap_start(handle, 4));
        EXPECT_FALSE(zcap_start_capture(handle, nullptr, nullptr, 4, 10, false));
        EXPECT_FALSE(zcap_stop(handle));
        EXPECT_FALSE(zcap_stop_capture(handle));
        EXPECT_FALSE(zcap_get_buf(handle, 10, &buffer, &base, &size));
        EXPECT_FALSE(zcap_back_buffer(handle, &local));
        EXPECT_FALSE(zcap_get_port(handle, 1, &port));
        EXPECT_FALSE(zcap_get_integer(handle, 2, "Width", &value));
        // Level 0 also accepts card handles, so it takes a different way to the refusal than level
        // 2 and is tried separately.
        EXPECT_FALSE(zcap_get_integer(handle, 0, "Width", &value));
        EXPECT_FALSE(zcap_get_string(handle, 1, "DeviceVendorName", text, &text_size));
        EXPECT_FALSE(zcap_get_camera_info(handle, &camera, false));
        EXPECT_FALSE(zcap_get_data_stream_info(handle, &stream, false));
        EXPECT_FALSE(zcap_get_buf_info(handle, &local, &info, false));
        EXPECT_FALSE(zcap_set_callback_param(handle, &timeout));
        EXPECT_FALSE(zcap_set_start_param(handle, &param));
        EXPECT_FALSE(zcap_get_xml(handle, 2, text, &text_size));
        EXPECT_FALSE(zcap_close_by_camera(handle));
        EXPECT_FALSE(zcap_close_by_card(handle));
        EXPECT_STREQ(stub_.log(), "") << "nothing reaches the producer";
    }
}

// ---- Features -----------------------------------------------------------------------------------------------

TEST_F(ZcapStub, FeatureLevelsAddressTheirModules) {
    void* cap = zcap_create_by_card(1);
    ASSERT_NE(cap, nullptr);
    struct level_case_t {
        int level;
        const char* handle;  // as the stub logs it; null: refused
    };
    // Card 1 makes the handles end in 1. The values 4 and -1 lie just outside the valid range 0 to
    // 3 on either side.
    const level_case_t cases[] = {{0, "0x2001"}, {1, "0x3001"}, {2, "0x4001"}, {3, "0x5001"}, {4, nullptr},
                                  {-1, nullptr}};
    for (const level_case_t& c : cases) {
        SCOPED_TRACE(c.level);
        stub_.log_clear();
        int64_t value = 0;
        double real = 0;
        // The first call's result becomes the expected result of the other five, so a level is
        // either accepted by all six functions or refused by all six.
        const bool ok = zcap_get_integer(cap, c.level, "Width", &value);
        EXPECT_EQ(zcap_set_integer(cap, c.level, "Width", 16), ok);
        EXPECT_EQ(zcap_get_float(cap, c.level, "Gain", &real), ok);
        EXPECT_EQ(zcap_set_float(cap, c.level, "Gain", 2.0), ok);
        EXPECT_EQ(zcap_set_command(cap, c.level, "Trigger"), ok);
        EXPECT_EQ(zcap_set_string(cap, c.level, "Name", "x"), ok);
        if (c.handle == nullptr) {
            EXPECT_FALSE(ok);
            EXPECT_STREQ(stub_.log(), "");
        } else {
            EXPECT_TRUE(ok);
            EXPECT_THAT(stub_.log(), HasSubstr(std::string("jx_genapi_get_integer(") + c.handle + ",Width)"));
            EXPECT_THAT(stub_.log(), HasSubstr(std::string("jx_genapi_call_command(") + c.handle + ",Trigger)"));
        }
    }
    char xml[64] = {};
    size_t size = sizeof(xml);
    EXPECT_FALSE(zcap_get_xml(cap, 0, xml, &size)) << "no XML for level 0";
    EXPECT_TRUE(zcap_get_xml(cap, 2, xml, &size));
    EXPECT_STREQ(xml, "<RegisterDescription/>");

    testing::internal::CaptureStdout();
    // Setting CxpLinkConfiguration prints a line, setting any other name, as in the next call,
    // does not print that line.
    EXPECT_TRUE(zcap_set_string(cap, 1, "CxpLinkConfiguration", "CXP12_X4"));
    EXPECT_TRUE(zcap_set_string(cap, 1, "Other", "CXP12_X4"));
    char text[8];
    size_t text_size = sizeof(text);
    EXPECT_FALSE(zcap_get_string(cap, 2, "Missing", text, &text_size));
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_THAT(out, HasSubstr("[ZCAP]set CxpLinkConfiguration(CXP12_X4)\n"));
    // The first and the last occurrence being at the same offset means that the text was printed
    // exactly once.
    EXPECT_EQ(out.find("set CxpLinkConfiguration"), out.rfind("set CxpLinkConfiguration"));
    EXPECT_THAT(out, HasSubstr("[ZCAP ERROR]get Missing error(-1014)\n"));
    EXPECT_TRUE(zcap_close_by_card(cap));
}

TEST_F(ZcapStub, CameraInfoKeepsFieldsTheCameraLacksAndParameterFilesReportFailedEntries) {
    void* cap = zcap_create_by_card(0);
    ASSERT_NE(cap, nullptr);
    stub_.erase_integer("OffsetX");
    zcap_camera_info camera{};
    // A marker value. The camera no longer has OffsetX, so 77 must survive while the call still
    // succeeds and fills the other fields.
    camera.offset_x = 77;
    EXPECT_TRUE(zcap_get_camera_info(cap, &camera, false));
    EXPECT_STREQ(camera.vendor, "Stub Vendor");
    EXPECT_STREQ(camera.model, "Stub Model");
    EXPECT_STREQ(camera.serial, "SN0001");
    EXPECT_STREQ(camera.pixel_format_name, "Mono8");
    EXPECT_EQ(camera.width, 8);
    EXPECT_EQ(camera.pixel_format, 0x01080001);
    EXPECT_EQ(camera.offset_x, 77);

    testing::internal::CaptureStdout();
    // The result is true even though the entry Gamma is rejected. Single failed entries show up
    // only in the printed lines checked below.
    EXPECT_TRUE(zcap_set_param_by_file(cap, 2, "/tmp/camera.json"));
    EXPECT_FALSE(zcap_set_param_by_file(cap, 4, "/tmp/camera.json"));
    EXPECT_FALSE(zcap_set_param_by_file(cap, 2, std::string(5000, 'a').c_str())) << "longer than 4095 characters";
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_THAT(stub_.log(), HasSubstr("jx_genapi_load_ini(0x4000,/tmp/camera.json)"));
    EXPECT_THAT(out, HasSubstr("set error: Gamma, type(5)\n"));
    EXPECT_THAT(out, Not(HasSubstr("set error: Width")));
    EXPECT_TRUE(zcap_close_by_card(cap));
}

// ---- Capture ------------------------------------------------------------------------------------------------

const std::vector<std::string> kCaptureCalls{
    "GCRegisterEvent", "DSGetInfo",         "DSAllocAndAnnounceBuffer", "DSQueueBuffer",
    "DSStartAcquisition", "jx_genapi_call_command", "DSStopAcquisition", "GCUnregisterEvent",
    "DSFlushQueue",    "DSRevokeBuffer"};

TEST_F(ZcapStub, StartAndReleaseRunInOrderWithAndWithoutManualAcquisition) {
    struct order_case_t {
        uint32_t manual;
        std::vector<std::string> start;
        std::vector<std::string> stop;
    };
    // Two buffers give two announce, two queue and two revoke entries. The stream starts before
    // the camera's AcquisitionStart, so the host is ready when data arrives. With manual set to 1
    // the start still sends AcquisitionStop, but AcquisitionStart and the stop's command are left
    // to the caller. Flushing comes before revoking, so no buffer is withdrawn while it sits in a
    // queue.
    const order_case_t cases[] = {
        {0,
         {"GCRegisterEvent", "DSGetInfo(7)", "DSAllocAndAnnounceBuffer", "DSAllocAndAnnounceBuffer", "DSQueueBuffer",
          "DSQueueBuffer", "DSStartAcquisition", "jx_genapi_call_command(0x4000,AcquisitionStop)",
          "jx_genapi_call_command(0x4000,AcquisitionStart)"},
         {"DSStopAcquisition", "jx_genapi_call_command(0x4000,AcquisitionStop)", "GCUnregisterEvent", "DSFlushQueue",
          "DSRevokeBuffer", "DSRevokeBuffer"}},
        {1,
         {"GCRegisterEvent", "DSGetInfo(7)", "DSAllocAndAnnounceBuffer", "DSAllocAndAnnounceBuffer", "DSQueueBuffer",
          "DSQueueBuffer", "DSStartAcquisition", "jx_genapi_call_command(0x4000,AcquisitionStop)"},
         {"DSStopAcquisition", "GCUnregisterEvent", "DSFlushQueue", "DSRevokeBuffer", "DSRevokeBuffer"}},
    };
    for (const order_case_t& c : cases) {
        SCOPED_TRACE(c.manual);
        void* cap = zcap_create_by_card(0);
        ASSERT_NE(cap, nullptr);
        _cap_start_stream_param_ param{c.manual, 0};
        ASSERT_TRUE(zcap_set_start_param(cap, &param));
        // Callback and polling mode must produce the same calls. Both run on one handle, so the
        // second pass also shows that an object can be started again after a stop.
        for (bool callback_mode : {true, false}) {
            SCOPED_TRACE(callback_mode);
            stub_.log_clear();
            ASSERT_TRUE(callback_mode ? zcap_start_capture(cap, nullptr, nullptr, 2, 100, false) : zcap_start(cap, 2));
            EXPECT_EQ(calls(stub_.log(), kCaptureCalls), c.start);
            // Separates the two halves, so the stop is compared without the calls of the start.
            stub_.log_clear();
            ASSERT_TRUE(callback_mode ? zcap_stop_capture(cap) : zcap_stop(cap));
            EXPECT_EQ(calls(stub_.log(), kCaptureCalls), c.stop);
            EXPECT_EQ(stub_.announced(), 0u);
        }
        EXPECT_TRUE(zcap_stop(cap)) << "stopping what is not running succeeds";
        EXPECT_TRUE(zcap_close_by_card(cap));
    }
}

TEST_F(ZcapStub, BufferAndCaptureCountsAreCheckedBeforeAnythingIsAllocated) {
    void* cap = zcap_create_by_card(0);
    ASSERT_NE(cap, nullptr);
    struct count_case_t {
        uint32_t buffers;
        uint64_t frames;
        bool ok;
    };
    // The buffer count may be 1 to 512 and the frame count must be at least 1. Both ends are tried
    // from each side: 0 and 513 fail, 1 and 512 pass.
    for (const count_case_t& c : {count_case_t{0, 10, false}, count_case_t{513, 10, false},
                                  count_case_t{4, 0, false}, count_case_t{512, 10, true}, count_case_t{1, 1, true}}) {
        SCOPED_TRACE(testing::Message() << c.buffers << " buffers, " << c.frames << " frames");
        stub_.log_clear();
        EXPECT_EQ(zcap_start_capture(cap, nullptr, nullptr, c.buffers, c.frames, false), c.ok);
        if (c.ok) {
            EXPECT_EQ(stub_.announced(), c.buffers);
            EXPECT_EQ(stub_.queued(), c.buffers);
            // The second start asks for 3 buffers, but the announced count stays at the value of
            // the first one.
            EXPECT_TRUE(zcap_start_capture(cap, nullptr, nullptr, 3, 10, false)) << "running: true, no effect";
            EXPECT_EQ(stub_.announced(), c.buffers);
            EXPECT_TRUE(zcap_stop_capture(cap));
        } else {
            // Even GCRegisterEvent is absent, so the counts are checked ahead of the first capture
            // step and there is nothing to undo.
            EXPECT_TRUE(calls(stub_.log(), kCaptureCalls).empty());
        }
    }
    EXPECT_TRUE(zcap_close_by_card(cap));
}

// Shared between the capture thread, which runs on_frame, and the test thread. The mutex guards
// the lists and `bytes_ok`. `count` is atomic so a test can poll it without the lock. `cap` has to
// be set before the capture starts, because the callback reads it.
struct frames_seen_t {
    std::mutex mutex;
    std::vector<uint64_t> ids;
    std::vector<void*> buffers;
    bool bytes_ok = true;
    std::atomic<int> count{0};
    void* cap = nullptr;
};

// Runs on the capture thread. It asks the SDK for the frame number of the buffer, checks the
// contents against it and records both. It does not give the buffer back, so whether the buffer is
// queued again depends on the mode the capture was started in.
void on_frame(void* context, void* buffer, void* base, uint64_t size) {
    auto* seen = static_cast<frames_seen_t*>(context);
    zcap_buffer_info info{};
    zcap_get_buf_info(seen->cap, buffer, &info, false);
    const auto* bytes = static_cast<const unsigned char*>(base);
    std::lock_guard lock(seen->mutex);
    for (uint64_t i = 0; i < size; ++i) {
        // The stub fills byte i with frame number plus i, modulo 256: in frame 3, byte 0 is 3 and
        // byte 5 is 8. A buffer handed out with another frame's contents or number is noticed this
        // way.
        if (bytes[i] != static_cast<unsigned char>(info.frame_id + i)) {
            seen->bytes_ok = false;
        }
    }
    seen->ids.push_back(info.frame_id);
    seen->buffers.push_back(buffer);
    // Incremented last, so a test that sees count reach n also finds n entries in the lists.
    ++seen->count;
}

TEST_F(ZcapStub, CallbackModeHandsOutEveryFrameAndQueuesItAgain) {
    frames_seen_t seen;
    seen.cap = zcap_create_by_card(0);
    ASSERT_NE(seen.cap, nullptr);
    ASSERT_TRUE(zcap_start_capture(seen.cap, on_frame, &seen, 4, 1000, false));
    // Forty frames pass through four buffers, which works only if each buffer is queued again
    // after its callback. deliver answers 0 while no buffer is queued, hence the wait around it.
    for (int frame = 0; frame < 40; ++frame) {
        ASSERT_TRUE(wait_for([&] { return stub_.deliver(1) == 1; }));
    }
    ASSERT_TRUE(wait_for([&] { return seen.count == 40; }));
    ASSERT_TRUE(zcap_stop_capture(seen.cap));
    EXPECT_TRUE(seen.bytes_ok);
    // Read without the mutex, which is fine only because the capture has been stopped. Numbers 1
    // to 40 in sequence mean that no frame was lost, doubled or reordered.
    for (size_t i = 0; i < seen.ids.size(); ++i) {
        EXPECT_EQ(seen.ids[i], i + 1);
    }
    EXPECT_TRUE(zcap_close_by_card(seen.cap));
}

TEST_F(ZcapStub, KeepModeStallsAfterTheBuffersAndTheNextStartReallyStarts) {
    frames_seen_t seen;
    seen.cap = zcap_create_by_card(0);
    ASSERT_NE(seen.cap, nullptr);
    // Set before the start, so that the capture thread gives up after 100 ms without data and the
    // test need not wait longer.
    int64_t timeout = 100;
    ASSERT_TRUE(zcap_set_callback_param(seen.cap, &timeout));
    testing::internal::CaptureStdout();
    ASSERT_TRUE(zcap_start_capture(seen.cap, on_frame, &seen, 3, 1000, true));
    EXPECT_EQ(stub_.deliver(10), 3u) << "three buffers, none given back";
    ASSERT_TRUE(wait_for([&] { return seen.count == 3; }));
    EXPECT_EQ(stub_.queued(), 0u);
    // The wait of 100 ms ends the capture thread by itself; until then a start is one without effect,
    // afterwards it starts again.
    stub_.log_clear();
    // The start returns true whether or not it did anything, so its result cannot tell when the
    // old thread has ended. DSStartAcquisition in the log can: it appears only once a start has
    // really run.
    ASSERT_TRUE(wait_for([&] {
        EXPECT_TRUE(zcap_start_capture(seen.cap, on_frame, &seen, 2, 1000, false));
        return std::string(stub_.log()).find("DSStartAcquisition") != std::string::npos;
    }));
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_THAT(out, HasSubstr("[ZCAP]card 0: get no data(-1011), break get data thread\n"));
    // Two is the count of the new start. The three buffers of the first capture have been revoked,
    // although the callback never gave them back.
    EXPECT_EQ(stub_.announced(), 2u);
    EXPECT_EQ(stub_.deliver(1), 1u);
    ASSERT_TRUE(wait_for([&] { return seen.count == 4; }));
    EXPECT_TRUE(zcap_stop_capture(seen.cap));
    EXPECT_TRUE(seen.bytes_ok);
    EXPECT_TRUE(zcap_close_by_card(seen.cap));
}

TEST_F(ZcapStub, KeepModeBuffersComeBackThroughBackBuffer) {
    frames_seen_t seen;
    seen.cap = zcap_create_by_card(0);
    ASSERT_NE(seen.cap, nullptr);
    ASSERT_TRUE(zcap_start_capture(seen.cap, on_frame, &seen, 2, 1000, true));
    EXPECT_EQ(stub_.deliver(2), 2u);
    ASSERT_TRUE(wait_for([&] { return seen.count == 2; }));
    // Both buffers are with the callback's owner, so the producer has nothing to fill and delivers
    // no frame.
    EXPECT_EQ(stub_.deliver(1), 0u);
    {
        std::lock_guard lock(seen.mutex);
        EXPECT_TRUE(zcap_back_buffer(seen.cap, seen.buffers[0]));
    }
    // Exactly one buffer came back, so exactly one more frame fits.
    EXPECT_EQ(stub_.deliver(1), 1u);
    ASSERT_TRUE(wait_for([&] { return seen.count == 3; }));
    EXPECT_TRUE(zcap_close_by_card(seen.cap)) << "closing stops the capture";
}

// Counters written by the callback on the capture thread and polled by the test. They are
// independent numbers, so atomics do and no lock is needed.
struct returns_seen_t {
    void* cap = nullptr;
    std::atomic<int> frames{0};
    std::atomic<int> accepted{0};
    std::atomic<int> refused{0};
};

void give_back_twice(void* context, void* buffer, void*, uint64_t) {
    auto* seen = static_cast<returns_seen_t*>(context);
    // The conditional selects the counter that is incremented. The first return of a buffer is
    // accepted, the second is refused because the buffer is already back in the queue.
    for (int i = 0; i < 2; ++i) ++(zcap_back_buffer(seen->cap, buffer) ? seen->accepted : seen->refused);
    ++seen->frames;
}

// In throw mode a frame callback that gives its buffer back twice learns of the refusal from the return value,
// and the capture goes on: no exception leaves the capture thread (one would end the process). The caller's own
// thread still gets the exception.
TEST_F(ZcapStub, ThrowModeNeverThrowsOnTheCaptureThread) {
    returns_seen_t seen;
    seen.cap = zcap_create_by_card(0);
    ASSERT_NE(seen.cap, nullptr);
    zcap_enable_seh_exception(true);
    // Keep mode is needed here: the callback itself must be the one that returns the buffer, or
    // even its first return would compete with the SDK's.
    ASSERT_TRUE(zcap_start_capture(seen.cap, give_back_twice, &seen, 2, 1000, true));
    for (int frame = 0; frame < 5; ++frame) ASSERT_TRUE(wait_for([&] { return stub_.deliver(1) == 1; }));
    ASSERT_TRUE(wait_for([&] { return seen.frames == 5; }));
    // Five frames with two tries each make ten calls, split evenly between accepted and refused.
    EXPECT_EQ(seen.accepted, 5);
    EXPECT_EQ(seen.refused, 5);
    int bogus = 0;
    // The handle is valid and only the buffer is unknown, so the exception comes from the buffer
    // check, on the calling thread.
    EXPECT_THROW(zcap_back_buffer(seen.cap, &bogus), zcap_gentl_error);
    zcap_enable_seh_exception(false);
    EXPECT_TRUE(zcap_close_by_card(seen.cap));
}

TEST_F(ZcapStub, AFailedBufferQueryQueuesTheBufferAgain) {
    frames_seen_t seen;
    seen.cap = zcap_create_by_card(0);
    ASSERT_NE(seen.cap, nullptr);
    // In keep mode the SDK does not normally queue a buffer again. When both return to the queue
    // below, the failure path alone has put them there, since no callback ever got them.
    ASSERT_TRUE(zcap_start_capture(seen.cap, on_frame, &seen, 2, 1000, true));
    stub_.fail("DSGetBufferInfo", -1006);
    EXPECT_EQ(stub_.deliver(2), 2u);
    ASSERT_TRUE(wait_for([&] { return stub_.queued() == 2; })) << "both buffers are back in the input queue";
    EXPECT_EQ(seen.count, 0);
    // The thread has survived the failed queries: once they succeed again, the same capture hands
    // out frames without a new start.
    stub_.fail("DSGetBufferInfo", 0);
    EXPECT_EQ(stub_.deliver(2), 2u);
    ASSERT_TRUE(wait_for([&] { return seen.count == 2; }));
    EXPECT_TRUE(zcap_stop_capture(seen.cap));
    EXPECT_TRUE(zcap_close_by_card(seen.cap));
}

TEST_F(ZcapStub, PollingHandsOutBuffersAndTimesOut) {
    void* cap = zcap_create_by_card(0);
    ASSERT_NE(cap, nullptr);
    void* buffer = nullptr;
    void* base = nullptr;
    uint64_t size = 0;
    EXPECT_FALSE(zcap_get_buf(cap, 10, &buffer, &base, &size)) << "not started";
    ASSERT_TRUE(zcap_start(cap, 3));

    stub_.log_clear();
    testing::internal::CaptureStdout();
    // The long timeout makes a mistake obvious: if the null pointer were checked only after the
    // wait, the call would block for about a quarter of an hour.
    EXPECT_FALSE(zcap_get_buf(cap, 1000000, nullptr, &base, &size));
    EXPECT_FALSE(zcap_get_buf(cap, 30, &buffer, &base, &size));
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(calls(stub_.log(), {"EventGetData"}).size(), 1u) << "a null out pointer fails without waiting";
    EXPECT_THAT(out, HasSubstr("[zcap_get_buf] card 0: get no data, i_timeout=30, res=-1011\n"));

    // Six frames over three buffers, so every buffer has to be given back by the caller. Polling
    // mode does not return them by itself.
    for (int frame = 1; frame <= 6; ++frame) {
        ASSERT_EQ(stub_.deliver(1), 1u);
        ASSERT_TRUE(zcap_get_buf(cap, 10000, &buffer, &base, &size));
        ASSERT_EQ(size, 64u);
        zcap_buffer_info info{};
        ASSERT_TRUE(zcap_get_buf_info(cap, buffer, &info, false));
        EXPECT_EQ(info.frame_id, static_cast<uint64_t>(frame));
        EXPECT_EQ(info.base, base);
        EXPECT_EQ(info.size, 64u);
        EXPECT_STREQ(info.tl_type, "CXP");
        EXPECT_EQ(static_cast<unsigned char*>(base)[5], static_cast<unsigned char>(frame + 5));
        ASSERT_TRUE(zcap_back_buffer(cap, buffer));
    }
    zcap_stream_info stream{};
    EXPECT_TRUE(zcap_get_data_stream_info(cap, &stream, false));
    EXPECT_EQ(stream.announced, 3u);
    // All three are in the input queue again, because the last pass of the loop returned its
    // buffer too.
    EXPECT_EQ(stream.queued, 3u);
    EXPECT_EQ(stream.payload_size, 64u);
    EXPECT_EQ(stream.grabbing, 1u);
    EXPECT_TRUE(zcap_stop(cap));
    EXPECT_TRUE(zcap_close_by_card(cap));
}

TEST_F(ZcapStub, AStopWakesAPollingWaitOnAnotherThread) {
    void* cap = zcap_create_by_card(0);
    ASSERT_NE(cap, nullptr);
    ASSERT_TRUE(zcap_start(cap, 2));
    // -1 means that the polling thread has not finished; it stores 1 for a frame and 0 for a
    // refusal.
    std::atomic<int> result{-1};
    std::thread poller([&] {
        void* buffer = nullptr;
        void* base = nullptr;
        uint64_t size = 0;
        result = zcap_get_buf(cap, UINT64_MAX, &buffer, &base, &size) ? 1 : 0;
    });
    // The close must come while the other thread is in its wait, and the logged EventGetData call
    // shows that it got there. With the largest possible timeout only the close can end that wait.
    ASSERT_TRUE(wait_for([&] { return calls(stub_.log(), {"EventGetData"}).size() == 1; }));
    EXPECT_TRUE(zcap_close_by_card(cap));
    // Joined before `result` is judged, so the value is final and the thread no longer uses the
    // locals it captured by reference.
    poller.join();
    EXPECT_EQ(result, 0);
}

TEST_F(ZcapStub, APayloadOfZeroFailsTheStartAndLeavesNothingBehind) {
    void* cap = zcap_create_by_card(0);
    ASSERT_NE(cap, nullptr);
    // The stub reports a buffer size of 0, which the start cannot allocate and turns into status
    // -1019.
    stub_.set("payload", 0);
    testing::internal::CaptureStdout();
    EXPECT_FALSE(zcap_start_capture(cap, nullptr, nullptr, 4, 10, false));
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_THAT(out, HasSubstr("[ZCAP Error]  DSGetInfo(-1019)\n"));
    EXPECT_THAT(out, HasSubstr("[ZCAP]start_gentl_capture(-1019)\n"));
    EXPECT_EQ(stub_.announced(), 0u);
    // The payload is checked after the event is registered but before the first buffer, so the
    // event is all that has to be undone.
    EXPECT_EQ(calls(stub_.log(), {"DSAllocAndAnnounceBuffer", "DSStartAcquisition"}).size(), 0u);
    EXPECT_EQ(calls(stub_.log(), {"GCUnregisterEvent"}).size(), 1u) << "the event is unregistered again";
    stub_.set("payload", 64);
    EXPECT_TRUE(zcap_start(cap, 2)) << "the object is back in its opened state";
    EXPECT_TRUE(zcap_close_by_card(cap));
}

TEST_F(ZcapStub, ThrowModeCarriesTheStatusAndTheOperation) {
    void* cap = zcap_create_by_card(0);
    ASSERT_NE(cap, nullptr);
    // The first field takes 0 or 1, as the start order test uses them; 2 is refused with -1019.
    _cap_start_stream_param_ bad{2, 0};
    testing::internal::CaptureStdout();
    EXPECT_FALSE(zcap_set_start_param(cap, &bad));
    EXPECT_THAT(testing::internal::GetCapturedStdout(), HasSubstr("[ZCAP ERROR]set_start_param error: -1019\n"));

    zcap_enable_seh_exception(true);
    struct throw_case_t {
        std::function<void()> call;
        const char* what;
        int32_t status;
    };
    stub_.set("payload", 0);
    // One case for each kind of failure: a refused parameter, a start that fails on the payload of
    // 0, and an open that meets the device already held by `cap`. The text is the status followed
    // by the operation.
    const throw_case_t cases[] = {
        {[&] { zcap_set_start_param(cap, &bad); }, "GenTL error -1019[ZCAP]set_start_param error", -1019},
        {[&] { zcap_start(cap, 4); }, "GenTL error -1019[ZCAP]start_gentl_capture error", -1019},
        {[&] { zcap_create_by_card(0); }, "GenTL error -1004[ZCAP]:connect_gentl error", -1004},
    };
    for (const throw_case_t& c : cases) {
        try {
            c.call();
            ADD_FAILURE() << "no exception for " << c.what;
        } catch (const zcap_gentl_error& error) {
            EXPECT_STREQ(error.what(), c.what);
            EXPECT_EQ(error.status(), c.status);
            // Callers that know only std::runtime_error can catch the exception too and get the
            // same text.
            const std::runtime_error& base = error;
            EXPECT_STREQ(base.what(), c.what);
        }
    }
    zcap_enable_seh_exception(false);
    EXPECT_TRUE(zcap_close_by_card(cap));
}

TEST_F(ZcapStub, AcquisitionCommandFailuresAreLogged) {
    void* cap = zcap_create_by_card(0);
    ASSERT_NE(cap, nullptr);
    // Applies to every camera command, so AcquisitionStart and AcquisitionStop both fail while the
    // stream calls keep working.
    stub_.fail("jx_genapi_call_command", -1010);
    testing::internal::CaptureStdout();
    EXPECT_TRUE(zcap_start(cap, 2)) << "the camera commands' results do not fail the start";
    EXPECT_TRUE(zcap_stop(cap));
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_THAT(out, HasSubstr("[ZCAP Error] Zcap set command: AcquisitionStart(-1010)\n"));
    EXPECT_THAT(out, HasSubstr("[ZCAP Error] Zcap set command: AcquisitionStop(-1010)\n"));
    EXPECT_TRUE(zcap_close_by_card(cap));
}

TEST_F(ZcapStub, DoneClosesOpenCaptureObjectsAndCardsBeforeClosingTheProducer) {
    frames_seen_t seen;
    seen.cap = zcap_create_by_card(0);
    ASSERT_NE(seen.cap, nullptr);
    // A card opened without a camera, next to a capture running on card 0, so that zcap_done has
    // both kinds of open object to close.
    const uint64_t card = zcap_create_card(1);
    ASSERT_NE(card, 0u);
    ASSERT_TRUE(zcap_start_capture(seen.cap, on_frame, &seen, 2, 1000, false));
    stub_.log_clear();
    zcap_done();
    // The running capture ends first, then its stream and device close, then both cards, and the
    // producer last. Any other order would close a module while something opened from it is still
    // in use.
    EXPECT_EQ(calls(stub_.log(), {"GCUnregisterEvent", "DSClose", "DevClose", "IFClose", "TLClose", "GCCloseLib"}),
              (std::vector<std::string>{"GCUnregisterEvent", "DSClose(0x5000)", "DevClose(0x3000)",
                                        "IFClose(0x2000)", "IFClose(0x2001)", "TLClose", "GCCloseLib"}));
    EXPECT_FALSE(zcap_stop_capture(seen.cap)) << "the handle is gone";
    // A new init must start from an empty card table; a leftover entry for card 1 would make the
    // next open fail.
    ASSERT_TRUE(zcap_init());
    EXPECT_EQ(zcap_create_card(1), 0x2001u);
}

TEST_F(ZcapStub, CallsBeforeInitFailWithoutReachingTheProducer) {
    // TearDown calls zcap_done once more, so a call with nothing initialised has to be accepted.
    zcap_done();
    stub_.log_clear();
    int64_t value = 0;
    // 0x2000 is the handle card 0 has while it is open, so the refusal comes from the missing init
    // and not from an odd value.
    EXPECT_FALSE(zcap_get_integer(reinterpret_cast<void*>(0x2000), 0, "Width", &value));
    EXPECT_EQ(zcap_create_card(0), 0u);
    EXPECT_EQ(zcap_create_by_card(0), nullptr);
    EXPECT_EQ(zcap_get_card_num(), 0u);
    EXPECT_STREQ(stub_.log(), "");
}

// Uses no fixture: the memory functions work without zcap_init and without a producer.
TEST(ZcapMemory, BuffersAndTheUserHooks) {
    void* block = nullptr;
    EXPECT_FALSE(zcap_create_buffer(16, nullptr));
    ASSERT_TRUE(zcap_create_buffer(16, &block));
    std::memset(block, 1, 16);
    EXPECT_TRUE(zcap_destroy_buffer(block));
    // Destroying null counts as success, as it does for free.
    EXPECT_TRUE(zcap_destroy_buffer(nullptr));
#if !defined(__SANITIZE_ADDRESS__)  // the sanitizer's allocator stops the program instead of answering null
    EXPECT_FALSE(zcap_create_buffer(UINT64_MAX, &block)) << "no exception, no block";
    // `block` still held the address freed above, so null here shows that a failed call overwrites
    // the out pointer.
    EXPECT_EQ(block, nullptr);
#endif
    EXPECT_TRUE(zcap_user_malloc(nullptr, nullptr, 0));
    // Has no result to check; the test passes if the call returns.
    zcap_user_free(nullptr);
}

}  // namespace
