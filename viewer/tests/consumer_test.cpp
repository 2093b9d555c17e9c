// The GenTL consumer's module tree against the fake producer.
#include "consumer_fixture.h"

#include "cti_functions.h"

namespace {

// Checks how the consumer builds, repairs and closes its tree of system, interfaces, devices,
// remote devices and streams. A typical test shapes the fake producer, makes the API, switches the
// device list on and calls updata, then compares its result with the recorded buttons, the
// producer's call counts and the log. The results follow one scheme: 1 for a change among the
// devices, 0 for none, -1 for a refresh that failed in part or whole. Call counts and histories
// add up over a test, so later expectations include the earlier steps.
class ConsumerTest : public ConsumerFixture {};

// Pairs both coordinates so that one comparison covers them and a failure prints the two together.
std::pair<int64_t, int64_t> xy(int64_t x, int64_t y) { return {x, y}; }

TEST_F(ConsumerTest, TheStartUpRefreshOpensTheSystemAndItsInterfacesOnly) {
    CJXVantioAPI& consumer = make_api();
    ASSERT_TRUE(consumer.initialised());
    EXPECT_EQ(fake().fake_cti_language(), 1);  // the language reaches the producer before GCInitLib
    // With the device list off, the refresh stops at the interfaces. It returns 0 although the
    // system and two interfaces were opened, because their opening is not reported as a change.
    consumer.set_update_list(false);
    EXPECT_EQ(consumer.updata(), 0);
    EXPECT_EQ(live(NODE_SYSTEM), 1);
    EXPECT_EQ(live(NODE_INTERFACE), 2);
    EXPECT_EQ(live(NODE_DEVICE), 0);
    EXPECT_EQ(fake().fake_cti_calls("IFUpdateDeviceList"), 0);
    // Buttons are created from the top down: entry 0 is the system, entry 1 is interface 0 and
    // entry 2 is interface 1.
    EXPECT_EQ(created[0].caption, "Fake CXP System");
    EXPECT_EQ(created[2].caption, "Fake board 1");
    EXPECT_EQ(created[2].i, 1);
    // Each interface's default feature set is asked for, relative to the current folder.
    EXPECT_EQ(fake().fake_cti_calls("jx_genapi_load_ini"), 2);
}

TEST_F(ConsumerTest, ConnectOpensDevicesRemoteDevicesAndStreamsOnceAndReportsTheChange) {
    // Two interfaces with two devices each give 4 devices, and three streams on each device give
    // 12 streams.
    fake().fake_cti_set_shape(2, 2, 3);
    CJXVantioAPI& consumer = make_api();
    consumer.set_update_list(true);
    EXPECT_EQ(consumer.updata(), 1);
    EXPECT_EQ(live(NODE_DEVICE), 4);
    EXPECT_EQ(live(NODE_RMT_DEVICE), 4);
    EXPECT_EQ(live(NODE_STREAM), 12);
    const node_t& last = created.back();
    // Positions count from zero, so the last button made is stream 2 of device 1 on interface 1.
    EXPECT_EQ(std::tie(last.type, last.i, last.j, last.k), std::make_tuple(4, 1, 1, 2));
    EXPECT_EQ(last.caption, "Stream2");
    const std::size_t before = created.size();
    EXPECT_EQ(consumer.updata(), 0);  // nothing new
    EXPECT_EQ(created.size(), before);
    // Still the 4 opens of the first refresh: a device that is already open is not opened a second
    // time.
    EXPECT_EQ(fake().fake_cti_calls("IFOpenDevice"), 4);
}

TEST_F(ConsumerTest, MoreThanEightInterfacesOpenTheFirstEightAndFail) {
    fake().fake_cti_set_shape(9, 1, 1);
    CJXVantioAPI& consumer = make_api();
    consumer.set_update_list(true);
    // The ninth interface, index 8, makes the result -1, but the refresh still completes the eight
    // that fit, down to their devices.
    EXPECT_EQ(consumer.updata(), -1);
    EXPECT_EQ(live(NODE_INTERFACE), 8);
    EXPECT_EQ(live(NODE_DEVICE), 8);
    EXPECT_TRUE(log.has("if_index(8)?"));
    // Closing walks the eight records only, though the producer counted nine.
    api.reset();
    EXPECT_TRUE(buttons.empty());
    EXPECT_EQ(fake().fake_cti_calls("IFClose"), 8);
}

TEST_F(ConsumerTest, AnUnpluggedCameraIsClosedAndOpenedAgain) {
    fake().fake_cti_set_shape(1, 2, 1);
    CJXVantioAPI& consumer = make_api();
    consumer.set_update_list(true);
    ASSERT_EQ(consumer.updata(), 1);
    ds_info_t* stream = consumer.stream_record(0, 1, 0);
    ASSERT_NE(stream, nullptr);
    // A capture is running before the camera goes, so that closing the device has something to
    // stop. Acquisition does not have to be under way when start_capture returns, hence the wait.
    ASSERT_EQ(start_capture(&stream->capture, 4), 0);
    ASSERT_TRUE(wait_until([&] { return fake().stats(0, 1, 0).acquiring == 1; }));

    fake().fake_cti_set_device_online(0, 1, 0);
    EXPECT_EQ(consumer.updata(), 1);
    EXPECT_TRUE(log.has("device offine, find change"));
    // The device's buttons went (stream, remote device, device), its capture stopped, the module closed...
    EXPECT_EQ(destroyed_of(NODE_STREAM), 1);
    EXPECT_EQ(destroyed_of(NODE_RMT_DEVICE), 1);
    EXPECT_EQ(destroyed_of(NODE_DEVICE), 1);
    EXPECT_EQ(fake().fake_cti_calls("DevClose"), 1);
    EXPECT_EQ(fake().stats(0, 1, 0).acquiring, 0);
    // The fake counts calls made in a wrong order. Zero here means the stream was stopped and
    // closed in the sequence it expects while a capture was active.
    EXPECT_EQ(fake().stats(0, 1, 0).protocol_errors, 0);
    // ...and it was opened again in the same refresh (the fake still answers for it).
    EXPECT_EQ(live(NODE_DEVICE), 2);
    EXPECT_EQ(live(NODE_STREAM), 2);
    // Two opens from the first refresh plus one for the camera that came back.
    EXPECT_EQ(fake().fake_cti_calls("IFOpenDevice"), 3);
    EXPECT_EQ(destroyed_of(NODE_DEVICE), 1);  // the other camera was left alone
}

TEST_F(ConsumerTest, DevicesThatDoNotOpenAreSkipped) {
    fake().fake_cti_set_shape(1, 3, 1);
    fake().fake_cti_set_device_open_fails(0, 0, 1);
    fake().fake_cti_set_device_port_fails(0, 2, 1);
    CJXVantioAPI& consumer = make_api();
    consumer.set_update_list(true);
    // A device that fails to open or has no port does not turn the result into -1. The refresh
    // reports a change and goes on to the next device.
    EXPECT_EQ(consumer.updata(), 1);
    EXPECT_TRUE(log.has("IFOpenDevice fail"));
    EXPECT_TRUE(log.has("DevGetPort fail"));
    // Device 0: no button; device 1: complete; device 2: its own button, no remote device.
    EXPECT_EQ(live(NODE_DEVICE), 2);
    EXPECT_EQ(live(NODE_RMT_DEVICE), 1);
    EXPECT_EQ(live(NODE_STREAM), 1);
    // The record of a failed device stays in the tree with a null handle and a null button, so
    // callers must check the handle and not just the record.
    device_info_t* failed = consumer.device_record(0, 0);
    ASSERT_NE(failed, nullptr);
    EXPECT_EQ(failed->handle, nullptr);
    EXPECT_EQ(failed->button, nullptr);
    // Once the camera opens, the next refresh picks it up.
    fake().fake_cti_set_device_open_fails(0, 0, 0);
    fake().fake_cti_set_device_port_fails(0, 2, 0);
    EXPECT_EQ(consumer.updata(), 1);
    // Device 0 gains its first button while device 2 keeps the one it had, so the count goes from
    // 2 to 3. The remote devices go from 1 to 3, because both were without one.
    EXPECT_EQ(live(NODE_DEVICE), 3);
    EXPECT_EQ(live(NODE_RMT_DEVICE), 3);
}

TEST_F(ConsumerTest, ListChangesRebuildTheAffectedRecords) {
    fake().fake_cti_set_shape(2, 1, 1);
    CJXVantioAPI& consumer = make_api();
    consumer.set_update_list(true);
    ASSERT_EQ(consumer.updata(), 1);
    // A changed device list affects one interface: its device is closed and opened again, while
    // both interfaces and the other device stay.
    fake().fake_cti_set_device_list_changed(1);
    EXPECT_EQ(consumer.updata(), 1);
    EXPECT_EQ(destroyed_of(NODE_DEVICE), 1);
    EXPECT_EQ(destroyed_of(NODE_INTERFACE), 0);
    EXPECT_EQ(live(NODE_DEVICE), 2);
    // A changed interface list is the wider case. Both interfaces are closed with everything below
    // them and the tree is built again, so the live counts end where they began.
    fake().fake_cti_set_interface_list_changed();
    EXPECT_EQ(consumer.updata(), 1);
    EXPECT_EQ(destroyed_of(NODE_INTERFACE), 2);
    EXPECT_EQ(fake().fake_cti_calls("IFClose"), 2);
    EXPECT_EQ(live(NODE_INTERFACE), 2);
    EXPECT_EQ(live(NODE_DEVICE), 2);
}

TEST_F(ConsumerTest, FailuresOfTheRefreshAreReportedAndTheNextRefreshContinues) {
    struct failure_case {
        const char* function;
        int result;
    };
    // Five of the functions make the refresh fail. DevOpenDataStream is the exception with 1,
    // because a stream that does not open is skipped and the new devices still count as a change.
    for (const failure_case c : {failure_case{"TLOpen", -1}, failure_case{"TLUpdateInterfaceList", -1},
                                 failure_case{"TLOpenInterface", -1}, failure_case{"IFUpdateDeviceList", -1},
                                 failure_case{"DevGetNumDataStreams", -1}, failure_case{"DevOpenDataStream", 1}}) {
        SCOPED_TRACE(c.function);
        fake().fake_cti_reset();
        CJXVantioAPI& consumer = make_api();
        consumer.set_update_list(true);
        // Armed after make_api, so the failure hits the refresh and not the construction.
        fake().fake_cti_fail(c.function, 1);
        EXPECT_EQ(consumer.updata(), c.result);
        // The second result depends on how far the first refresh came: 1 if devices had still to
        // be opened, 0 if only streams were left. Only a negative value is wrong here.
        EXPECT_GE(consumer.updata(), 0);  // the next one completes the tree
        EXPECT_EQ(live(NODE_STREAM), 2);
        // Closes the tree before the next pass resets the fake, so that each case starts with no
        // open handles and the button map is seen to empty after a partial failure too.
        api.reset();
        EXPECT_TRUE(buttons.empty());
    }
}

TEST_F(ConsumerTest, AStreamThatDoesNotOpenLeavesItsCameraAndEveryOtherCameraListed) {
    fake().fake_cti_set_shape(2, 2, 2);
    fake().fake_cti_set_stream_open_fails(0, 0, 0, 1);
    CJXVantioAPI& consumer = make_api();
    consumer.set_update_list(true);
    EXPECT_EQ(consumer.updata(), 1);
    EXPECT_TRUE(log.has("DevOpenDataStream fail"));
    EXPECT_TRUE(log.has("ds 0-0-0-0 not open, skipped"));
    EXPECT_EQ(live(NODE_INTERFACE), 2);
    EXPECT_EQ(live(NODE_DEVICE), 4);
    EXPECT_EQ(live(NODE_RMT_DEVICE), 4);
    // Of 2 x 2 x 2 = 8 streams one is left out, and its neighbour on the same camera is still
    // listed.
    EXPECT_EQ(live(NODE_STREAM), 7);
    // Unlike a failed device, a failed stream has no record to return: the position answers null.
    EXPECT_EQ(consumer.stream_record(0, 0, 0), nullptr);  // no half-open record in the tree
    ASSERT_NE(consumer.stream_record(0, 0, 1), nullptr);
    EXPECT_NE(consumer.stream_record(0, 0, 1)->button, nullptr);
    // Re-opening that camera (a click on it) is no failure: the tree is not rebuilt for it.
    EXPECT_EQ(consumer.open_device(0, 0), 0);
    // Once the stream opens, the next refresh lists it.
    fake().fake_cti_set_stream_open_fails(0, 0, 0, 0);
    EXPECT_GE(consumer.updata(), 0);
    EXPECT_EQ(live(NODE_STREAM), 8);
    api.reset();
    EXPECT_TRUE(buttons.empty());
    // One close for each of the eight listed streams. The failed open adds none, and neither did
    // re-opening the camera.
    EXPECT_EQ(fake().fake_cti_calls("DSClose"), 8);
}

TEST_F(ConsumerTest, ACameraThatFailsIsReportedAfterTheOthersAreListed) {
    fake().fake_cti_set_shape(2, 2, 1);
    fake().fake_cti_fail_nth("DevGetNumDataStreams", 1);  // the first camera of the first board
    CJXVantioAPI& consumer = make_api();
    consumer.set_update_list(true);
    // The error is remembered while the loop goes on, so -1 comes back only after the other three
    // cameras have their streams.
    EXPECT_EQ(consumer.updata(), -1);
    EXPECT_TRUE(log.has("device 0-0-0 not complete"));
    EXPECT_TRUE(log.has("if 0-0 not complete"));
    EXPECT_EQ(live(NODE_DEVICE), 4);
    EXPECT_EQ(live(NODE_STREAM), 3);
    EXPECT_NE(consumer.stream_record(0, 1, 0), nullptr);
    EXPECT_NE(consumer.stream_record(1, 1, 0), nullptr);
    // All four devices were already open, so adding the one stream that was left out is not
    // reported as a change.
    EXPECT_EQ(consumer.updata(), 0);
    EXPECT_EQ(live(NODE_STREAM), 4);
}

TEST_F(ConsumerTest, AMissingProducerIsPickedUpByALaterRefresh) {
    {
        ScopedEnv unset("GENICAM_GENTL64_PATH_BRENLY", std::nullopt);
        CJXVantioAPI& consumer = make_api();
        EXPECT_FALSE(consumer.initialised());
        EXPECT_EQ(consumer.updata(), -1);
        EXPECT_TRUE(log.has("not init"));
        EXPECT_TRUE(log.has("not find cti path"));
    }
    // The variable is set again here. The same object now finds the producer during updata, so it
    // does not have to be made anew.
    EXPECT_EQ(api->updata(), 0);
    EXPECT_TRUE(api->initialised());
    EXPECT_EQ(live(NODE_INTERFACE), 2);
}

TEST_F(ConsumerTest, AFailedInitialisationAnswersNotInit) {
    fake().fake_cti_fail("GCInitLib", -1);
    CJXVantioAPI& consumer = make_api();
    EXPECT_FALSE(consumer.initialised());
    EXPECT_EQ(consumer.updata(), -1);
    EXPECT_TRUE(log.has("GCInitLib fail"));
    api.reset();
    // GCCloseLib pairs with a successful GCInitLib, so after a failed one it must not be called.
    EXPECT_EQ(fake().fake_cti_calls("GCCloseLib"), 0);
}

TEST_F(ConsumerTest, DestructionClosesFromTheSystemDownThenClosesTheLibraryAndUnloads) {
    fake().fake_cti_set_shape(2, 2, 2);
    CJXVantioAPI& consumer = make_api();
    consumer.set_update_list(true);
    ASSERT_EQ(consumer.updata(), 1);
    api.reset();
    EXPECT_TRUE(buttons.empty());
    ASSERT_FALSE(destroyed.empty());
    // The system's button is the first to go, before those of the modules below it.
    EXPECT_EQ(destroyed.front().type, NODE_SYSTEM);
    // The counts follow the shape: 2 x 2 x 2 streams, 2 x 2 devices, 2 interfaces, one system and
    // one library, each closed exactly once.
    EXPECT_EQ(fake().fake_cti_calls("DSClose"), 8);
    EXPECT_EQ(fake().fake_cti_calls("DevClose"), 4);
    EXPECT_EQ(fake().fake_cti_calls("IFClose"), 2);
    EXPECT_EQ(fake().fake_cti_calls("TLClose"), 1);
    EXPECT_EQ(fake().fake_cti_calls("GCCloseLib"), 1);
    // The function table is global and outlives the API object, so its pointers are cleared when
    // the library is unloaded.
    EXPECT_EQ(cti_function_table.m_GCInitLib, nullptr);
}

TEST_F(ConsumerTest, PathsOfHandles) {
    CJXVantioAPI& consumer = make_api();
    consumer.set_update_list(true);
    ASSERT_EQ(consumer.updata(), 1);
    device_info_t* device = consumer.device_record(1, 0);
    ds_info_t* stream = consumer.stream_record(1, 0, 0);
    char serial[64], device_id[64], stream_id[64];
    // Fills the three buffers with a marker, so that a part the lookup leaves alone can be told
    // from one it writes.
    auto reset = [&] {
        std::strcpy(serial, "-");
        std::strcpy(device_id, "-");
        std::strcpy(stream_id, "-");
    };
    reset();
    // The handle's level decides how much is filled in: a stream gives all three parts, a remote
    // device port the serial and device, an interface the serial only. Parts below that level keep
    // the marker.
    EXPECT_TRUE(consumer.get_vantio_path(stream->handle, serial, device_id, stream_id));
    EXPECT_STREQ(serial, "FGSN-0001");
    EXPECT_STREQ(device_id, "FakeDev1_0");
    EXPECT_STREQ(stream_id, "Stream0");
    reset();
    EXPECT_TRUE(consumer.get_vantio_path(device->rmt.port, serial, device_id, stream_id));
    EXPECT_STREQ(device_id, "FakeDev1_0");
    EXPECT_STREQ(stream_id, "-");
    reset();
    EXPECT_TRUE(consumer.get_vantio_path(consumer.system()->interfaces[1]->handle, serial, device_id, stream_id));
    EXPECT_STREQ(serial, "FGSN-0001");
    EXPECT_STREQ(device_id, "-");
    // Each output may be null, and the result still says whether the handle was found.
    EXPECT_TRUE(consumer.get_vantio_path(stream->handle, nullptr, nullptr, nullptr));
    int unknown = 0;
    EXPECT_FALSE(consumer.get_vantio_path(&unknown, serial, nullptr, nullptr));
    EXPECT_TRUE(log.has("not find"));
}

TEST_F(ConsumerTest, PortNumbersAreBigEndian) {
    fake().fake_cti_set_shape(1, 1, 1);
    CJXVantioAPI& consumer = make_api();
    consumer.set_update_list(true);
    ASSERT_EQ(consumer.updata(), 1);
    // Eight different bytes make a wrong order visible: the first two must read as 0x1234, where a
    // plain copy on a little-endian machine would give 0x3412.
    const uint8_t bytes[8] = {0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0xde, 0xf0};
    fake().fake_cti_set_remote_register(0, 0, 0x100, bytes, 8);
    PORT_HANDLE port = consumer.device_record(0, 0)->rmt.port;
    uint8_t v8 = 0;
    uint16_t v16 = 0;
    uint32_t v32 = 0;
    uint64_t v64 = 0;
    EXPECT_TRUE(CJXVantioAPI::read_port_num(port, 0x100, &v8, 1));
    EXPECT_TRUE(CJXVantioAPI::read_port_num(port, 0x100, &v16, 2));
    EXPECT_TRUE(CJXVantioAPI::read_port_num(port, 0x100, &v32, 4));
    EXPECT_TRUE(CJXVantioAPI::read_port_num(port, 0x100, &v64, 8));
    EXPECT_EQ(v8, 0x12);
    EXPECT_EQ(v16, 0x1234);
    EXPECT_EQ(v32, 0x12345678u);
    EXPECT_EQ(v64, 0x123456789abcdef0ull);
    // Sizes other than 1, 2, 4 and 8 are refused. The next read has a valid size but an address
    // where no register was set, so there the producer's failure is passed on.
    EXPECT_FALSE(CJXVantioAPI::read_port_num(port, 0x100, &v32, 3));
    EXPECT_FALSE(CJXVantioAPI::read_port_num(port, 0x200, &v32, 4));
    EXPECT_TRUE(log.has("m_GCReadPort 0x00000200 fail"));
}

TEST_F(ConsumerTest, RemoteDeviceSizeQueries) {
    fake().fake_cti_set_shape(1, 1, 1);
    CJXVantioAPI& consumer = make_api();
    consumer.set_update_list(true);
    ASSERT_EQ(consumer.updata(), 1);
    int64_t x = -1, y = -1;
    EXPECT_EQ(consumer.get_rmt_device_res(0, 0, &x, &y), 1);
    EXPECT_EQ(xy(x, y), xy(64, 48));
    // Max: WidthMax missing, SensorWidth read; HeightMax missing, the maximum of Height.
    fake().fake_cti_set_integer(3, 0, 0, "SensorWidth", 5120, 0, 1);
    EXPECT_EQ(consumer.get_rmt_device_max_res(0, 0, &x, &y), 1);
    EXPECT_EQ(xy(x, y), xy(5120, 3072));
    // SensorWidth is still present with 5120, so 6000 shows that WidthMax is preferred, and 4000
    // likewise that HeightMax comes before the maximum of Height.
    fake().fake_cti_set_integer(3, 0, 0, "WidthMax", 6000, 0, 1);
    fake().fake_cti_set_integer(3, 0, 0, "HeightMax", 4000, 0, 1);
    EXPECT_EQ(consumer.get_rmt_device_max_res(0, 0, &x, &y), 1);
    EXPECT_EQ(xy(x, y), xy(6000, 4000));
    // Offsets: one readable, one not (unchanged); always answered.
    fake().fake_cti_set_integer(3, 0, 0, "OffsetX", 16, 0, 1);
    // The value -7 marks an output that was not written: y keeps it because OffsetY cannot be
    // read, yet the call still returns 1.
    x = y = -7;
    EXPECT_EQ(consumer.get_rmt_device_offset(0, 0, &x, &y), 1);
    EXPECT_EQ(xy(x, y), xy(16, -7));
    // Unknown positions and missing features.
    EXPECT_EQ(consumer.get_rmt_device_res(8, 0, &x, &y), 0);
    EXPECT_EQ(consumer.get_rmt_device_offset(0, 5, &x, &y), 0);
    fake().fake_cti_set_integer(3, 0, 0, "Height", 0, 0, -1);
    // The current size needs both features, so an unreadable Height fails the whole query although
    // Width can be read.
    EXPECT_EQ(consumer.get_rmt_device_res(0, 0, &x, &y), 0);
    EXPECT_TRUE(log.has("get Height error"));
}

TEST_F(ConsumerTest, TheLanguageGoesToTheProducerWhenItListens) {
    CJXVantioAPI& consumer = make_api(0);
    EXPECT_EQ(fake().fake_cti_language(), 0);
    EXPECT_EQ(consumer.set_language(1), 1);
    EXPECT_EQ(fake().fake_cti_language(), 1);
    // The first producer has to be closed before the variable points to another folder. From here
    // on the reference consumer is no longer valid.
    api.reset();
    ScopedEnv other("GENICAM_GENTL64_PATH_BRENLY", std::string(FAKE_CTI_NO_LANGUAGE_DIR) + "/");
    CJXVantioAPI& deaf = make_api(0);
    // The language function is optional: a producer without it still initialises, and set_language
    // answers 0 to say that nobody took the value.
    EXPECT_TRUE(deaf.initialised());
    EXPECT_EQ(deaf.set_language(1), 0);
}

}  // namespace
