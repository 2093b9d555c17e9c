// A GenTL consumer written from the GenTL standard: it loads corvane_cxp.cti with dlopen, binds every
// export by name and walks the calls, as any consumer would.
#include <cxp_gentl/gentl.h>

#include "consumer_port.h"
#include "driver_host.h"

#include <program_folder.h>

#include <GenApi/GenApi.h>
#include <cxp_testing/temp_folder.h>
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <strings.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

// POSIX leaves it to the program to declare this variable. run() hands it to posix_spawn, so a
// child inherits what SetUp put in the environment, GENICAM_GENTL64_PATH included.
extern char** environ;

namespace {

namespace fs = std::filesystem;

// load() looks up each of these names and keeps the result even when it is null, so that
// EveryExportIsBoundByName can name what is missing. bind() and bound() read the resulting map
// instead of calling dlsym, so a function used through them has to be listed here or in the next
// table.
const char* const kGenTLExports[] = {
    "GCGetInfo", "GCGetLastError", "GCInitLib", "GCCloseLib", "GCReadPort", "GCWritePort", "GCGetPortURL",
    "GCGetPortInfo", "GCGetNumPortURLs", "GCGetPortURLInfo", "GCReadPortStacked", "GCWritePortStacked",
    "GCRegisterEvent", "GCUnregisterEvent", "EventGetData", "EventGetDataInfo", "EventGetInfo", "EventFlush",
    "EventKill", "TLOpen", "TLClose", "TLGetInfo", "TLGetNumInterfaces", "TLGetInterfaceID", "TLGetInterfaceInfo",
    "TLOpenInterface", "TLUpdateInterfaceList", "IFClose", "IFGetInfo", "IFGetNumDevices", "IFGetDeviceID",
    "IFUpdateDeviceList", "IFGetDeviceInfo", "IFOpenDevice", "IFGetParentTL", "DevGetPort", "DevGetNumDataStreams",
    "DevGetDataStreamID", "DevOpenDataStream", "DevGetInfo", "DevClose", "DevGetParentIF", "DSAnnounceBuffer",
    "DSAllocAndAnnounceBuffer", "DSFlushQueue", "DSStartAcquisition", "DSStopAcquisition", "DSGetInfo",
    "DSGetBufferID", "DSClose", "DSRevokeBuffer", "DSQueueBuffer", "DSGetBufferInfo", "DSGetBufferChunkData",
    "DSGetParentDev", "DSGetNumBufferParts", "DSGetBufferPartInfo", "DSAnnounceCompositeBuffer",
    "DSGetBufferInfoStacked", "DSGetBufferPartInfoStacked", "DSGetNumFlows", "DSGetFlowInfo",
    "DSGetNumBufferSegments", "DSGetBufferSegmentInfo",
};

// These names get no typed pointer in Producer. They go through the same lookup as the table
// above, and the tests here check nothing more than that they resolve.
const char* const kExtensionExports[] = {
    "jx_init_log", "jx_uninit_log", "jx_set_language", "jx_genapi_call_command", "jx_genapi_set_string",
    "jx_genapi_get_string", "jx_genapi_set_integer", "jx_genapi_get_integer", "jx_genapi_set_float",
    "jx_genapi_get_float", "jx_genapi_set_register", "jx_genapi_get_register", "jx_genapi_load_ini",
    "jx_genapi_save_ini", "jx_get_xml_info", "jx_get_features", "jx_get_nodes", "jx_get_access",
    "jx_get_integer_info", "jx_get_float_info", "jx_get_enum_info", "jx_node_register", "jx_get_xml",
    "jx_get_node_info", "jx_get_enum_array", "jx_get_node_state", "jx_register_event_cb",
    "jx_sim_register_handle", "jx_sim_unregister_handle", "jx_sim_get_xml", "jx_sim_find",
};

// The path is more than a load location. WalkWithTwoBoards compares it character for character
// with the TL_INFO_PATHNAME answer, the second-process test passes it to the probe, and
// ConsumerInterfaces links to it from its own folder.
const std::string kProducer = std::string(CXP_BIN_DIR) + "/corvane_cxp.cti";

// The producer with every export bound by name.
struct Producer {
    // Nothing in this struct closes the handle. A later dlopen of the same path in the same
    // process gives the library that is already loaded, with its state, which is why TearDown
    // calls GCCloseLib between tests.
    void* library = nullptr;
    // Export name to address, with null for a name that did not resolve. It outlives load()
    // because bound() casts further entries from it later.
    std::map<std::string, void*> symbols;
    // The members carry the exact export names because ConsumerPort and PortNodeMap are templates
    // that call producer.GCReadPort, GCWritePort, GCGetPortURL and GCGetPortInfo on this type.
    // Renaming one of those four stops the templates from compiling.
    PGCInitLib GCInitLib = nullptr;
    PGCCloseLib GCCloseLib = nullptr;
    PGCGetInfo GCGetInfo = nullptr;
    PGCGetLastError GCGetLastError = nullptr;
    PGCReadPort GCReadPort = nullptr;
    PGCWritePort GCWritePort = nullptr;
    PGCGetPortURL GCGetPortURL = nullptr;
    PGCGetPortURLInfo GCGetPortURLInfo = nullptr;
    PGCGetNumPortURLs GCGetNumPortURLs = nullptr;
    PGCGetPortInfo GCGetPortInfo = nullptr;
    PGCRegisterEvent GCRegisterEvent = nullptr;
    PTLOpen TLOpen = nullptr;
    PTLClose TLClose = nullptr;
    PTLGetInfo TLGetInfo = nullptr;
    PTLGetNumInterfaces TLGetNumInterfaces = nullptr;
    PTLGetInterfaceID TLGetInterfaceID = nullptr;
    PTLGetInterfaceInfo TLGetInterfaceInfo = nullptr;
    PTLUpdateInterfaceList TLUpdateInterfaceList = nullptr;
    PTLOpenInterface TLOpenInterface = nullptr;
    PIFGetInfo IFGetInfo = nullptr;
    PIFClose IFClose = nullptr;
    PIFGetNumDevices IFGetNumDevices = nullptr;
    PIFGetDeviceID IFGetDeviceID = nullptr;
    PIFUpdateDeviceList IFUpdateDeviceList = nullptr;
    PIFGetDeviceInfo IFGetDeviceInfo = nullptr;
    PIFOpenDevice IFOpenDevice = nullptr;
    PIFGetParentTL IFGetParentTL = nullptr;
    PDevClose DevClose = nullptr;
    PDevGetPort DevGetPort = nullptr;
    PDSStartAcquisition DSStartAcquisition = nullptr;
    PDSGetBufferID DSGetBufferID = nullptr;

    // False means that dlopen itself failed, and dlerror() then has the reason. A missing export
    // still returns true and shows up as a null entry in symbols. RTLD_NOW resolves undefined
    // functions at once, so an absent dependency fails here and not in the middle of a test, and
    // RTLD_LOCAL keeps the producer's symbols out of the lookup for other libraries.
    bool load() {
        library = dlopen(kProducer.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!library) return false;
        // Both tables have to be looked up before the bind calls below, which copy addresses out
        // of the map.
        for (const char* name : kGenTLExports) symbols[name] = dlsym(library, name);
        for (const char* name : kExtensionExports) symbols[name] = dlsym(library, name);
        bind(GCInitLib, "GCInitLib");
        bind(GCCloseLib, "GCCloseLib");
        bind(GCGetInfo, "GCGetInfo");
        bind(GCGetLastError, "GCGetLastError");
        bind(GCReadPort, "GCReadPort");
        bind(GCWritePort, "GCWritePort");
        bind(GCGetPortURL, "GCGetPortURL");
        bind(GCGetPortURLInfo, "GCGetPortURLInfo");
        bind(GCGetNumPortURLs, "GCGetNumPortURLs");
        bind(GCGetPortInfo, "GCGetPortInfo");
        bind(GCRegisterEvent, "GCRegisterEvent");
        bind(TLOpen, "TLOpen");
        bind(TLClose, "TLClose");
        bind(TLGetInfo, "TLGetInfo");
        bind(TLGetNumInterfaces, "TLGetNumInterfaces");
        bind(TLGetInterfaceID, "TLGetInterfaceID");
        bind(TLGetInterfaceInfo, "TLGetInterfaceInfo");
        bind(TLUpdateInterfaceList, "TLUpdateInterfaceList");
        bind(TLOpenInterface, "TLOpenInterface");
        bind(IFGetInfo, "IFGetInfo");
        bind(IFClose, "IFClose");
        bind(IFGetNumDevices, "IFGetNumDevices");
        bind(IFGetDeviceID, "IFGetDeviceID");
        bind(IFUpdateDeviceList, "IFUpdateDeviceList");
        bind(IFGetDeviceInfo, "IFGetDeviceInfo");
        bind(IFOpenDevice, "IFOpenDevice");
        bind(IFGetParentTL, "IFGetParentTL");
        bind(DevClose, "DevClose");
        bind(DevGetPort, "DevGetPort");
        bind(DSStartAcquisition, "DSStartAcquisition");
        bind(DSGetBufferID, "DSGetBufferID");
        return true;
    }
    // F is deduced from the member passed in, so the address is cast to that member's own function
    // type. A name that is in neither table is inserted by operator[] with a null address, which
    // the export test then reports by name.
    template <class F>
    void bind(F& function, const char* name) {
        function = reinterpret_cast<F>(symbols[name]);
    }

    // The last error as the consumer sees it: code and text.
    std::pair<GC_ERROR, std::string> last_error() const {
        // The usual two calls: a null text pointer asks for the size, and the second call fills a
        // buffer of that size. The code 1 marks a failure of the query itself and cannot be
        // mistaken for an answer, because GenTL statuses are zero or negative.
        GC_ERROR code = 0;
        size_t size = 0;
        if (GCGetLastError(&code, nullptr, &size) != GC_ERR_SUCCESS) return {1, ""};
        std::vector<char> text(size);
        if (GCGetLastError(&code, text.data(), &size) != GC_ERR_SUCCESS) return {1, ""};
        return {code, text.data()};
    }
};

// Runs a program with the current environment; its standard output and exit status.
std::pair<int, std::string> run(const std::vector<std::string>& args) {
    // The child writes into pipe_fds[1] and this process reads from pipe_fds[0]. If no pipe can be
    // made, nothing is spawned and the result is -1 with an empty text.
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) return {-1, ""};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child performs these actions in order before the program starts: descriptor 1, its
    // standard output, becomes the pipe's write end, then its copy of the read end is closed.
    // Standard error is not redirected and so is not part of the returned text.
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
    std::vector<char*> argv;
    // The pointers borrow the strings in args, which stay alive for the whole call. posix_spawn
    // takes non-const pointers, hence the cast, and expects a null pointer at the end of the list.
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    // posix_spawn returns an error number, with 0 for success, and does not search PATH, so
    // args[0] has to be a path to the program.
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent's copy of the write end has to go before the read loop. As long as it were open,
    // read() would wait for more data after the child had ended and the loop would not finish.
    close(pipe_fds[1]);
    std::string out;
    if (spawned == 0) {
        char buffer[4096];
        // The output is drained to its end before the child is waited for. In the other order, a
        // child that fills the pipe would block in its write while this process waited for it to
        // exit.
        for (ssize_t n; (n = read(pipe_fds[0], buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<size_t>(n));
    }
    close(pipe_fds[0]);
    // The 60 seconds start when the output has ended, not when the program was started. With a
    // failed spawn there is no child to wait for, so the exit status is -1.
    return {spawned == 0 ? cxp::test::wait_child(pid, std::chrono::seconds(60)).code() : -1, out};
}

// Gives a test a loaded but not yet initialised producer, an emptied runtime folder and a
// temporary folder. The test itself calls start_host() when it needs boards and then GCInitLib;
// TearDown undoes both, however far the test got.
class Consumer : public ::testing::Test {
protected:
    void SetUp() override {
        // The library's runtime folder is the test program's (program_folder.h): what an earlier test's host or
        // boards left there goes.
        host_testing::empty_folder(host_testing::program_runtime_folder());
        // Both separators between the folders.
        setenv("GENICAM_GENTL64_PATH", ("/nonexistent/a;/nonexistent/b:" + std::string(CXP_BIN_DIR)).c_str(), 1);
        // A fatal failure in SetUp makes googletest skip the test body, but TearDown still runs.
        ASSERT_TRUE(producer_.load()) << dlerror();
    }
    void TearDown() override {
        // The pointer is null when the library did not load. A test that has already closed the
        // library is no problem: a second GCCloseLib is expected to succeed, as
        // WithoutBoardsTheStartFails checks. The producer is closed before the driver host stops,
        // so it still has its boards while it shuts down.
        if (producer_.GCCloseLib) producer_.GCCloseLib();
        stop_host();
    }

    // The default simulated boards' profiles, in board order.
    static std::vector<std::string> default_profiles() {
        // Static, so that it can serve as the default argument of start_host(), where no object is
        // at hand to call it on.
        std::vector<std::string> profiles;
        for (const auto& entry : fs::directory_iterator(std::string(CXP_SOURCE_DIR) + "/sim/profiles/default"))
            profiles.push_back(entry.path().string());
        // A directory iterator gives its entries in no particular order. Sorting fixes the board
        // numbers, and the tests rely on that: front() has to be the quad CXP-6 board, and the
        // fibre profile they append has to become board 2.
        std::sort(profiles.begin(), profiles.end());
        return profiles;
    }

    // Starts the driver host with the given boards (the two default boards unless told); false when it does
    // not offer them.
    bool start_host(std::vector<std::string> profiles = default_profiles()) {
        // The path is stored before the start, so that the failure message below can already read
        // the log. The failure is recorded as non-fatal, so callers wrap the call in ASSERT_TRUE
        // to stop the test.
        host_log_ = devdir_ / "host.log";
        if (gentl_consumer::start_driver_host(profiles, host_log_, &host_pid_)) return true;
        ADD_FAILURE() << "the driver host did not offer " << profiles.size() << " boards:\n" << host_log();
        return false;
    }
    // TearDown also comes here for tests that started no host, with host_pid_ still 0.
    void stop_host() { gentl_consumer::stop_driver_host(&host_pid_); }

    // The driver host's log so far, for failure messages.
    std::string host_log() const { return gentl_consumer::read_log(host_log_); }

    Producer producer_;
    cxp::test::temp_folder folder_{"cxp_consumer_test"};
    // This is initialised from folder_ and so has to be declared after it, since members are
    // initialised in the order of their declaration.
    const fs::path devdir_ = folder_.path();
    fs::path host_log_;
    pid_t host_pid_ = 0;
};

}  // namespace

// Walks the whole map, so one run names every missing export instead of stopping at the first.
TEST_F(Consumer, EveryExportIsBoundByName) {
    for (const auto& [name, address] : producer_.symbols) EXPECT_NE(address, nullptr) << name;
    // Internal functions stay hidden.
    EXPECT_EQ(dlsym(producer_.library, "status_text"), nullptr);
    // The C++ mangled form of cxp::producer::status_text(int). The plain name above would miss a
    // function exported with C++ linkage, so both spellings are tried.
    EXPECT_EQ(dlsym(producer_.library, "_ZN3cxp8producer11status_textEi"), nullptr);
    EXPECT_EQ(dlsym(producer_.library, "log_init"), nullptr);
}

// With no driver host there are no boards, so GCInitLib fails and the calls after it show what a
// consumer gets from a library that did not start. Most answer that it is not initialised; the
// exceptions are checked next to them.
TEST_F(Consumer, WithoutBoardsTheStartFails) {
    Producer& p = producer_;
    EXPECT_EQ(p.GCInitLib(), GC_ERR_ERROR);
    GC_ERROR code = 0;
    size_t size = 0;
    EXPECT_EQ(p.GCGetLastError(&code, nullptr, &size), GC_ERR_NOT_INITIALIZED);
    TL_HANDLE system = nullptr;
    EXPECT_EQ(p.TLOpen(&system), GC_ERR_NOT_INITIALIZED);
    // The state of the library is tested before the parameters: a null pointer still gives the
    // not-initialised status here, while the same call on a started library gives
    // GC_ERR_INVALID_PARAMETER in WalkWithTwoBoards.
    EXPECT_EQ(p.TLOpen(nullptr), GC_ERR_NOT_INITIALIZED);
    INFO_DATATYPE type = 0;
    EXPECT_EQ(p.GCGetInfo(TL_INFO_ID, &type, nullptr, &size), GC_ERR_NOT_INITIALIZED);
    char buffer[8];
    size = sizeof buffer;
    EXPECT_EQ(p.GCReadPort(nullptr, 0, buffer, &size), GC_ERR_NOT_INITIALIZED);
    uint32_t count = 0;
    EXPECT_EQ(p.TLGetNumInterfaces(nullptr, &count), GC_ERR_NOT_INITIALIZED);
    EXPECT_EQ(p.IFClose(nullptr), GC_ERR_NOT_INITIALIZED);
    EXPECT_EQ(p.DSStartAcquisition(nullptr, 0, 0), GC_ERR_NOT_INITIALIZED);
    // These two do not follow the pattern: DSGetBufferID answers that it is not implemented, and
    // GCRegisterEvent rejects the null handle, both without regard to the failed start.
    EXPECT_EQ(p.DSGetBufferID(nullptr, 0, nullptr), GC_ERR_NOT_IMPLEMENTED);
    EXPECT_EQ(p.GCRegisterEvent(nullptr, EVENT_NEW_BUFFER, nullptr), GC_ERR_INVALID_HANDLE);

    EXPECT_EQ(p.GCInitLib(), GC_ERR_RESOURCE_IN_USE);  // the instance is still held
    EXPECT_EQ(p.GCCloseLib(), GC_ERR_SUCCESS);
    // A close with nothing left to close still succeeds, which is what lets TearDown close
    // unconditionally after a test that has done so itself.
    EXPECT_EQ(p.GCCloseLib(), GC_ERR_SUCCESS);
    // Getting the no-boards status again, and not the in-use status seen before the close, shows
    // that the close gave the instance back.
    EXPECT_EQ(p.GCInitLib(), GC_ERR_ERROR);  // tries again
}

TEST_F(Consumer, ASecondProcessFindsTheProducerInUse) {
    Producer& p = producer_;
    p.GCInitLib();  // holds the instance whether or not boards are found
    const std::string probe = std::string(CXP_BIN_DIR) + "/producer_consumer_probe";
    // The probe's exit code 0 means that it loaded the library and found both functions, not that
    // GCInitLib succeeded. The status of the start is in its output, where -1004 is
    // GC_ERR_RESOURCE_IN_USE.
    auto [exit_code, out] = run({probe, kProducer});
    EXPECT_EQ(exit_code, 0) << out;
    EXPECT_NE(out.find("status=-1004"), std::string::npos) << out;
    EXPECT_NE(out.find("The program is already running, program exiting!\n"), std::string::npos) << out;

    p.GCCloseLib();
    // With the instance released, the second probe may get any other status. There are no boards,
    // so its start still need not succeed, and only the absence of -1004 is checked.
    std::tie(exit_code, out) = run({probe, kProducer});
    EXPECT_EQ(out.find("status=-1004"), std::string::npos) << out;
}

#ifndef CXP_PRODUCER_HAS_BOARDS
// A build that does not define the macro makes WalkWithTwoBoards fail at its first assertion, with
// a message that says why. It is not skipped, so the gap stays visible.
#define CXP_PRODUCER_HAS_BOARDS 0
#endif

using ConsumerPort = gentl_consumer::ConsumerPort<Producer>;

// Follows a consumer from the start to the close on one system handle. The order matters in one
// place: the node map reads InterfaceID before the interface list is updated, and that read has
// already filled the list.
TEST_F(Consumer, WalkWithTwoBoards) {
    ASSERT_TRUE(CXP_PRODUCER_HAS_BOARDS) << "the producer is built without the board library's enumeration";
    ASSERT_TRUE(start_host());
    Producer& p = producer_;
    ASSERT_EQ(p.GCInitLib(), GC_ERR_SUCCESS) << host_log();
    TL_HANDLE system = nullptr;
    ASSERT_EQ(p.TLOpen(&system), GC_ERR_SUCCESS);

    // Every TL information command.
    for (TL_INFO_CMD cmd = TL_INFO_ID; cmd <= TL_INFO_GENTL_VER_MINOR; ++cmd) {
        // A null buffer with size 0 asks for the length, and the vector is then made exactly that
        // long, so the second call also proves that the reported length is enough.
        size_t size = 0;
        INFO_DATATYPE type = 0;
        ASSERT_EQ(p.TLGetInfo(system, cmd, &type, nullptr, &size), GC_ERR_SUCCESS) << cmd;
        std::vector<char> value(size);
        ASSERT_EQ(p.TLGetInfo(system, cmd, &type, value.data(), &size), GC_ERR_SUCCESS) << cmd;
        // The commands up to the display name answer text. strlen plus one equal to size proves
        // that the size counts the terminating zero and that the text has no zero inside it: "CXP"
        // has to report 4.
        if (cmd <= TL_INFO_DISPLAYNAME) {
            EXPECT_EQ(type, INFO_DATATYPE_STRING) << cmd;
            EXPECT_EQ(std::strlen(value.data()) + 1, size) << cmd;
        }
    }
    char path[4096];
    size_t size = sizeof path;
    INFO_DATATYPE type = 0;
    ASSERT_EQ(p.TLGetInfo(system, TL_INFO_PATHNAME, &type, path, &size), GC_ERR_SUCCESS);
    EXPECT_EQ(std::string(path), kProducer);

    // The system port: URL, description file, node map and every feature.
    uint32_t urls = 0;
    ASSERT_EQ(p.GCGetNumPortURLs(system, &urls), GC_ERR_SUCCESS);
    // The code below parses URL 0 alone, so a second URL would go untested; the assertion makes
    // that visible.
    ASSERT_EQ(urls, 1u);
    char url[512];
    size = sizeof url;
    ASSERT_EQ(p.GCGetPortURLInfo(system, 0, URL_INFO_URL, &type, url, &size), GC_ERR_SUCCESS);
    const std::string text = url;
    ASSERT_EQ(text.rfind("local:", 0), 0u) << text;
    // The URL has the form local:name;address;length with both numbers in hexadecimal. For
    // "local:a.zip;1000;1f4", first is 11 and second is 16, so the address is 0x1000 = 4096 and
    // the length is 0x1f4 = 500. A missing separator makes the conversion throw, which googletest
    // reports as a failure.
    const size_t first = text.find(';'), second = text.find(';', first + 1);
    const uint64_t address = std::stoull(text.substr(first + 1, second - first - 1), nullptr, 16);
    const size_t length = std::stoul(text.substr(second + 1), nullptr, 16);
    std::vector<char> xml(length);
    // size is input and output of GCReadPort: it has to hold the room available before the call,
    // so it is set again after the earlier calls have changed it.
    size = length;
    ASSERT_EQ(p.GCReadPort(system, address, xml.data(), &size), GC_ERR_SUCCESS);
    char port_name[64];
    size = sizeof port_name;
    ASSERT_EQ(p.GCGetPortInfo(system, PORT_INFO_PORTNAME, &type, port_name, &size), GC_ERR_SUCCESS);

    GenApi::CNodeMapRef map;
    map._LoadXMLFromZIPData(xml.data(), xml.size());
    ConsumerPort port(p, system);
    // The connection ties the port node named by the producer to the consumer's port. Before it
    // the nodes exist but have no way to reach registers, so the reads below depend on it.
    ASSERT_TRUE(map._Connect(&port, port_name));
    for (const char* name : {"TLID", "TLVendorName", "TLModelName", "TLVersion", "TLPath", "TLType",
                             "GenTLVersionMajor", "GenTLVersionMinor", "InterfaceSelector", "InterfaceID"}) {
        // The cast gives null both for a node that does not exist and for one without a value, so
        // the check on the next line covers both cases.
        auto* value = dynamic_cast<GenApi::IValue*>(map._GetNode(name));
        ASSERT_NE(value, nullptr) << name;
        EXPECT_NO_THROW(value->ToString()) << name;
    }

    // Interfaces. Reading InterfaceID above already filled the list, so this update finds nothing new.
    bool8_t changed = 1;
    // changed starts at 1, so the 0 expected below has to be written by the call and cannot be a
    // leftover.
    ASSERT_EQ(p.TLUpdateInterfaceList(system, &changed, 1000), GC_ERR_SUCCESS);
    EXPECT_EQ(changed, 0);
    uint32_t count = 0;
    ASSERT_EQ(p.TLGetNumInterfaces(system, &count), GC_ERR_SUCCESS);
    EXPECT_EQ(count, 2u);
    for (uint32_t i = 0; i < count; ++i) {
        char id[256];
        size = sizeof id;
        ASSERT_EQ(p.TLGetInterfaceID(system, i, id, &size), GC_ERR_SUCCESS);
        char name[300];
        size = sizeof name;
        EXPECT_EQ(p.TLGetInterfaceInfo(system, id, INTERFACE_INFO_DISPLAYNAME, &type, name, &size), GC_ERR_SUCCESS);
        // rfind with position 0 tests for a prefix: the display name has to begin with the ID and
        // may go on after it.
        EXPECT_EQ(std::string(name).rfind(id, 0), 0u);
    }

    // Bad handles and null pointers, with the texts the consumer shows.
    int local = 0;
    // The address of a local variable is a non-null handle that belongs to no module. It tells a
    // failed lookup apart from a null check.
    EXPECT_EQ(p.TLGetNumInterfaces(&local, &count), GC_ERR_INVALID_HANDLE);
    // last_error() has to come directly after the call it describes, since another failing call in
    // between would put its own code and text there.
    EXPECT_EQ(p.last_error(), std::make_pair(GC_ERROR{GC_ERR_INVALID_HANDLE}, std::string("Given handle does not support the operation")));
    // A live handle of the wrong kind is refused like an unknown one: the system handle is neither
    // an interface nor a device.
    EXPECT_EQ(p.IFGetInfo(system, INTERFACE_INFO_ID, &type, url, &size), GC_ERR_INVALID_HANDLE);
    EXPECT_EQ(p.DevClose(system), GC_ERR_INVALID_HANDLE);
    // The port function answers an unknown handle with GC_ERR_NOT_AVAILABLE, where the module
    // functions above answer GC_ERR_INVALID_HANDLE. The two statuses must not be unified without
    // changing this expectation.
    EXPECT_EQ(p.GCReadPort(&local, 0, url, &size), GC_ERR_NOT_AVAILABLE);
    EXPECT_EQ(p.TLGetNumInterfaces(system, nullptr), GC_ERR_INVALID_PARAMETER);
    EXPECT_EQ(p.last_error().second, "One of the parameter given was not valid or out of range");
    EXPECT_EQ(p.TLOpen(nullptr), GC_ERR_INVALID_PARAMETER);
    EXPECT_EQ(p.GCGetInfo(TL_INFO_ID, nullptr, url, &size), GC_ERR_INVALID_PARAMETER);
    EXPECT_EQ(p.GCGetPortURL(system, url, nullptr), GC_ERR_INVALID_PARAMETER);
    EXPECT_EQ(p.GCReadPort(system, 0x1e0040ffff0001, url, &size), GC_ERR_INVALID_ADDRESS);
    EXPECT_EQ(p.last_error().second, "A given address is out of range or invalid for internal reasons");

    EXPECT_EQ(p.TLClose(system), GC_ERR_SUCCESS);
    // The value in system is unchanged, but the module is gone. The producer has to notice this by
    // looking the handle up, so closing twice is an error for a system although it is not one for
    // the library.
    EXPECT_EQ(p.TLClose(system), GC_ERR_INVALID_HANDLE);
    EXPECT_EQ(p.GCCloseLib(), GC_ERR_SUCCESS);
}

// ---------------------------------------------------------------- interfaces

namespace {

// A text answer of an info call.
template <class Call>
std::string info_text(Call&& call) {
    // Runs an info call twice, first for the size and then for the text. Failures come back as
    // texts in angle brackets, so an EXPECT_EQ on the result prints what went wrong instead of an
    // empty string.
    size_t size = 0;
    INFO_DATATYPE type = INFO_DATATYPE_STRING;  // calls without a type leave it so
    if (call(&type, nullptr, &size) != GC_ERR_SUCCESS || size == 0) return "<size query failed>";
    std::vector<char> text(size);
    if (call(&type, text.data(), &size) != GC_ERR_SUCCESS) return "<read failed>";
    if (type != INFO_DATATYPE_STRING) return "<not a string>";
    // strnlen keeps the read inside the buffer if the answer comes without a terminating zero.
    return std::string(text.data(), strnlen(text.data(), size));
}

// A module's node map loaded from its port URL, with the consumer's port connected.
using ModuleMap = gentl_consumer::PortNodeMap<Producer>;

// Loads the node map of a module port; ADD_FAILUREs and an unconnected map on any failure.
ModuleMap load_module_map(Producer& p, PORT_HANDLE handle) {
    // The map holds a plain pointer to the consumer's port. That port is a separate heap object
    // owned by m.port, so its address stays the same when m is returned by value. The port in turn
    // keeps a reference to the producer and the handle, so both must stay valid while the map is
    // in use.
    ModuleMap m;
    const std::string failure = m.load(p, handle);
    if (!failure.empty()) ADD_FAILURE() << failure;
    return m;
}

// Reads every readable value node of a map as text; the names of those that failed.
std::vector<std::string> read_every_feature(GenApi::CNodeMapRef& map, size_t* read = nullptr) {
    // Takes the nodes from the map itself, so a feature added to a description file is covered
    // without a change here. The list of failures is returned whole, and comparing it with an
    // empty list prints the node and its error text.
    std::vector<std::string> failed;
    GenApi::NodeList_t nodes;
    map._GetNodes(nodes);
    size_t count = 0;
    for (GenApi::INode* node : nodes) {
        const auto type = node->GetPrincipalInterfaceType();
        // Categories, commands, ports and enumeration entries carry no feature value of their own
        // to be read as text.
        if (type == GenApi::intfICategory || type == GenApi::intfICommand || type == GenApi::intfIPort ||
            type == GenApi::intfIEnumEntry)
            continue;
        auto* value = dynamic_cast<GenApi::IValue*>(node);
        if (!value || !GenApi::IsReadable(node)) continue;
        try {
            // The second argument tells GenApi to ignore its cache, so the value comes through
            // GCReadPort again and not from an earlier read.
            value->ToString(false, true);
            ++count;
        } catch (const std::exception& e) {
            failed.push_back(node->GetName().str() + ": " + e.what());
        }
    }
    // Counts the nodes that were read without an error. Callers require a minimum, because an
    // empty map, or one with nothing readable, would otherwise return no failures and pass.
    if (read) *read = count;
    return failed;
}

// Writes every readable and writable value node of a map with the value it reads, reads it back, and
// executes every command; the names of those that failed.
std::vector<std::string> write_every_feature(GenApi::CNodeMapRef& map) {
    std::vector<std::string> failed;
    GenApi::NodeList_t nodes;
    map._GetNodes(nodes);
    for (GenApi::INode* node : nodes) {
        // Access is asked when the node's turn comes, not in advance, since an earlier write or
        // command in this loop can change what is writable.
        if (!GenApi::IsWritable(node)) continue;
        const std::string name = node->GetName().str();
        try {
            if (auto* command = dynamic_cast<GenApi::ICommand*>(node)) {
                // This runs the module's real commands, so callers must expect side effects such
                // as a device-list update, not just unchanged register contents.
                command->Execute();
                continue;
            }
            auto* value = dynamic_cast<GenApi::IValue*>(node);
            // Write-only registers are the commands' own; their commands ran above.
            if (!value || !GenApi::IsReadable(node) || node->GetPrincipalInterfaceType() == GenApi::intfIPort)
                continue;
            // The value is written back as it was read, so the pass exercises the write path
            // without choosing new settings. The comparison is made on the text of a fresh,
            // uncached read.
            const GenApi::gcstring before = value->ToString(false, true);
            value->FromString(before);
            if (value->ToString(false, true) != before) failed.push_back(name + ": reads back differently");
        } catch (const std::exception& e) {
            failed.push_back(name + ": " + e.what());
        }
    }
    return failed;
}

// Does not throw: a missing node or a failed read turns into a text in angle brackets, which an
// EXPECT_EQ on the result then shows beside the expected value.
std::string feature(GenApi::CNodeMapRef& map, const char* name) {
    auto* value = dynamic_cast<GenApi::IValue*>(map._GetNode(name));
    if (!value) return "<missing>";
    try {
        return value->ToString(false, true).str();
    } catch (const std::exception& e) {
        return std::string("<") + e.what() + ">";
    }
}

void set_feature(GenApi::CNodeMapRef& map, const char* name, const char* text) {
    auto* value = dynamic_cast<GenApi::IValue*>(map._GetNode(name));
    // ASSERT returns from this helper alone. The test that called it goes on, with the failure
    // recorded, so a later check may fail as a consequence of this one.
    ASSERT_NE(value, nullptr) << name;
    EXPECT_NO_THROW(value->FromString(text)) << name << " = " << text;
}

void execute(GenApi::CNodeMapRef& map, const char* name) {
    auto* command = dynamic_cast<GenApi::ICommand*>(map._GetNode(name));
    // As in set_feature(), a missing node ends the helper and not the test.
    ASSERT_NE(command, nullptr) << name;
    EXPECT_NO_THROW(command->Execute()) << name;
}

// A producer folder of the test's own (the producer and its archives linked in), so that the per-board
// settings file beside the producer is the test's.
class ConsumerInterfaces : public Consumer {
protected:
    void SetUp() override {
        // The base class has to go first: it sets GENICAM_GENTL64_PATH to the build folder, and
        // the setenv at the end of this method replaces that with the test's own folder.
        Consumer::SetUp();
        folder_ = devdir_ / "producer";
        fs::create_directories(folder_);
        fs::create_symlink(kProducer, folder_ / "corvane_cxp.cti");
        fs::create_directory_symlink(fs::path(CXP_BIN_DIR) / "xml", folder_ / "xml");
        setenv("GENICAM_GENTL64_PATH", folder_.c_str(), 1);
    }
    void write_settings(const std::string& text) {
        // Opening the stream replaces the former contents, and the file is complete when the
        // function returns because the stream closes there. The tests call this before
        // open_system(), so the producer finds the text when it starts.
        std::ofstream out(folder_ / "corvane_cxp_ini.dll");
        out << text;
    }
    std::string settings() const {
        // A file that does not exist reads as an empty text. The extra parentheses below keep the
        // compiler from taking the expression for a function declaration.
        std::ifstream in(folder_ / "corvane_cxp_ini.dll");
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }

    // GCInitLib, TLOpen and the interface IDs.
    TL_HANDLE open_system(std::vector<std::string>* ids) {
        // The checks are non-fatal because the method returns a value, so after a failure the
        // handle may be null and ids short. Callers therefore assert the number of IDs before they
        // use either.
        Producer& p = producer_;
        EXPECT_EQ(p.GCInitLib(), GC_ERR_SUCCESS) << host_log();
        TL_HANDLE system = nullptr;
        EXPECT_EQ(p.TLOpen(&system), GC_ERR_SUCCESS);
        // The count below comes from the list this call fills, so the update has to come first.
        // The null pointer says that the caller does not want to know whether the list changed.
        EXPECT_EQ(p.TLUpdateInterfaceList(system, nullptr, 1000), GC_ERR_SUCCESS);
        uint32_t count = 0;
        EXPECT_EQ(p.TLGetNumInterfaces(system, &count), GC_ERR_SUCCESS);
        for (uint32_t i = 0; i < count; ++i)
            ids->push_back(info_text([&](INFO_DATATYPE*, void* b, size_t* s) { return p.TLGetInterfaceID(system, i, static_cast<char*>(b), s); }));
        return system;
    }

    // The driver host with the quad CXP-6 board alone, the system, and that board's interface.
    bool open_quad_interface(TL_HANDLE* system, IF_HANDLE* iface, std::vector<std::string>* ids) {
        // front() is the quad board because default_profiles() sorts. The method returns bool and
        // cannot use ASSERT, so the caller has to wrap it in ASSERT_TRUE.
        if (!start_host({default_profiles().front()})) return false;
        *system = open_system(ids);
        // Has to be checked before (*ids)[0] is used below. It also catches a board that is left
        // over from elsewhere.
        if (ids->size() != 1) {
            ADD_FAILURE() << ids->size() << " interfaces";
            return false;
        }
        const GC_ERROR opened = producer_.TLOpenInterface(*system, (*ids)[0].c_str(), iface);
        EXPECT_EQ(opened, GC_ERR_SUCCESS);
        return opened == GC_ERR_SUCCESS;
    }

    // Asks the interface about a device by ID, which works without opening the device.
    // ConsumerDevices::dev_info asks the open device instead, and the tests compare the two views.
    std::string device_info(IF_HANDLE iface, const std::string& id, DEVICE_INFO_CMD cmd) {
        return info_text([&](INFO_DATATYPE* t, void* b, size_t* s) {
            return producer_.IFGetDeviceInfo(iface, id.c_str(), cmd, t, b, s);
        });
    }

    // Hides the temp_folder member of the same name in Consumer. Inside this class and those
    // derived from it, folder_ is the producer folder, while the temporary folder is reached
    // through devdir_.
    fs::path folder_;
};

}  // namespace

// The fibre profile is added last, so it is board 2, and the loop tells it apart by that index.
// The loop runs the same checks on every board and closes the interface at the end of each pass.
TEST_F(ConsumerInterfaces, EveryInterfaceOfTheDefaultAndFibreBoards) {
    std::vector<std::string> profiles = default_profiles();
    profiles.push_back(std::string(CXP_SOURCE_DIR) + "/sim/profiles/fibre/board_qsfp_cxp12.json");
    ASSERT_TRUE(start_host(profiles));
    // Port A of every board starts at four CXP-6 links.
    write_settings("[Interface]\nCxpLinkConfiguration_A=262216\n");
    // Taken before the producer starts, so the comparison at the end of the test covers everything
    // done from the start on, including the link configurations written through the port.
    const std::string settings_before = settings();
    Producer& p = producer_;
    std::vector<std::string> ids;
    TL_HANDLE system = open_system(&ids);
    ASSERT_EQ(ids.size(), 3u);

    // The expected URL ends with the archive's size, so it is computed from the file. "%zx" prints
    // lower-case hexadecimal with no prefix or leading zeros, which is how the producer writes it.
    size_t archive_size = fs::file_size(fs::path(CXP_BIN_DIR) / "xml/cxp/Cxplink_TLInterface_1_0_1.zip");
    char hex[32];
    std::snprintf(hex, sizeof hex, "%zx", archive_size);

    for (size_t board = 0; board < ids.size(); ++board) {
        SCOPED_TRACE(ids[board]);
        const char* id = ids[board].c_str();
        IF_HANDLE iface = nullptr;
        ASSERT_EQ(p.TLOpenInterface(system, id, &iface), GC_ERR_SUCCESS) << host_log();
        IF_HANDLE again = nullptr;
        // An interface can be open once at a time. The second open is refused and does not hand
        // out the first handle again.
        EXPECT_EQ(p.TLOpenInterface(system, id, &again), GC_ERR_RESOURCE_IN_USE);

        // Information commands.
        auto if_info = [&](INTERFACE_INFO_CMD cmd) {
            return info_text([&](INFO_DATATYPE* t, void* b, size_t* s) { return p.IFGetInfo(iface, cmd, t, b, s); });
        };
        EXPECT_EQ(if_info(INTERFACE_INFO_ID), ids[board]);
        // The suffix goes with the board's topology code: these boards report 4, and
        // GroupingCornerCases expects "[1d1s]" for a board with code 1.
        EXPECT_EQ(if_info(INTERFACE_INFO_DISPLAYNAME), ids[board] + "[4d4s]");
        EXPECT_EQ(if_info(INTERFACE_INFO_TLTYPE), "CXP");
        INFO_DATATYPE type = 0;
        // "CXP" needs three characters and a terminator, so two bytes are too few. The call has to
        // report the 4 bytes needed in size, so that a consumer can try again with the right
        // buffer.
        char small[2];
        size_t size = sizeof small;
        EXPECT_EQ(p.IFGetInfo(iface, INTERFACE_INFO_TLTYPE, &type, small, &size), GC_ERR_BUFFER_TOO_SMALL);
        EXPECT_EQ(size, 4u);
        EXPECT_EQ(p.IFGetInfo(iface, 99, &type, nullptr, &size), GC_ERR_NOT_IMPLEMENTED);
        EXPECT_EQ(p.IFGetInfo(iface, INTERFACE_INFO_ID, nullptr, nullptr, &size), GC_ERR_INVALID_PARAMETER);
        TL_HANDLE parent = nullptr;
        EXPECT_EQ(p.IFGetParentTL(iface, &parent), GC_ERR_SUCCESS);
        EXPECT_EQ(parent, system);

        // The port: identity, URL and description file.
        auto port_info = [&](PORT_INFO_CMD cmd) {
            return info_text([&](INFO_DATATYPE* t, void* b, size_t* s) { return p.GCGetPortInfo(iface, cmd, t, b, s); });
        };
        EXPECT_EQ(port_info(PORT_INFO_ID), ids[board]);
        EXPECT_EQ(port_info(PORT_INFO_MODULE), "TLInterface");
        EXPECT_EQ(port_info(PORT_INFO_PORTNAME), "InterfacePort");
        EXPECT_EQ(port_info(PORT_INFO_TLTYPE), "CXP");
        bool8_t flag = 0;
        size = sizeof flag;
        EXPECT_EQ(p.GCGetPortInfo(iface, PORT_INFO_LITTLE_ENDIAN, &type, &flag, &size), GC_ERR_SUCCESS);
        EXPECT_EQ(flag, 1);
        EXPECT_EQ(type, INFO_DATATYPE_BOOL8);
        // Unknown commands are refused rather than answered with nothing.
        EXPECT_EQ(p.GCGetPortInfo(iface, 13, &type, &flag, &size), GC_ERR_NOT_IMPLEMENTED);
        EXPECT_EQ(p.GCGetPortURLInfo(iface, 0, 6, &type, &flag, &size), GC_ERR_NOT_IMPLEMENTED);
        int32_t version = 0;
        size = sizeof version;
        // The major version expected here agrees with the first number in the archive's name,
        // 1_0_1.
        EXPECT_EQ(p.GCGetPortURLInfo(iface, 0, URL_INFO_FILE_VER_MAJOR, &type, &version, &size), GC_ERR_SUCCESS);
        EXPECT_EQ(version, 1);
        uint32_t urls = 0;
        EXPECT_EQ(p.GCGetNumPortURLs(iface, &urls), GC_ERR_SUCCESS);
        EXPECT_EQ(urls, 1u);

        ModuleMap m = load_module_map(p, iface);
        // Compares the whole URL, so the archive name, the address and the size are all fixed by
        // this line.
        EXPECT_EQ(m.url, std::string("local:Cxplink_TLInterface_1_0_1.zip;2e0000ffff0001;") + hex);
        ASSERT_TRUE(m.map._IsValid());

        // The device list fills on the first update.
        uint32_t count = 9;
        // count starts at 9, so the 0 has to come from the call. A freshly opened interface lists
        // nothing until it is asked to look.
        EXPECT_EQ(p.IFGetNumDevices(iface, &count), GC_ERR_SUCCESS);
        EXPECT_EQ(count, 0u);
        bool8_t changed = 0;
        EXPECT_EQ(p.IFUpdateDeviceList(iface, &changed, 1000), GC_ERR_SUCCESS);
        EXPECT_EQ(changed, 1);
        // A second update with nothing changed in between must say so. Consumers use this flag to
        // decide whether to read the list again.
        EXPECT_EQ(p.IFUpdateDeviceList(iface, &changed, 1000), GC_ERR_SUCCESS);
        EXPECT_EQ(changed, 0);

        // Every feature reads.
        size_t read = 0;
        EXPECT_EQ(read_every_feature(m.map, &read), std::vector<std::string>{});
        // Keeps the check above from passing on a map in which hardly anything is readable.
        EXPECT_GT(read, 20u);
        EXPECT_EQ(feature(m.map, "InterfaceID"), ids[board]);
        EXPECT_EQ(feature(m.map, "CxpTopology"), "4");
        EXPECT_EQ(feature(m.map, "CxpLinkCount"), "4");
        EXPECT_EQ(feature(m.map, "PcieWaring"), " ");
        EXPECT_EQ(feature(m.map, "CxpOverFibre"), board == 2 ? "true" : "false");
        EXPECT_EQ(feature(m.map, "DeviceID"), "device0");
        EXPECT_EQ(feature(m.map, "DeviceAccessStatus"), "ReadWrite");
        // The settings file gives 262216, which is 4 x 65536 + 72, or 0x00040048. This is the same
        // number that InterfacePortRegisterMap writes to the register directly.
        EXPECT_EQ(feature(m.map, "CxpLinkConfiguration"), "CXP6_X4");  // from the settings file
        EXPECT_EQ(feature(m.map, "UserSetEnabled"), "0");

        // Four devices, then the selector and the link configuration of one of them.
        set_feature(m.map, "CxpMode", "3");
        execute(m.map, "DeviceUpdateList");
        // The update ran as a command through the port, and IFGetNumDevices below has to agree
        // with the port's count: both paths serve the same device list.
        EXPECT_EQ(feature(m.map, "DeviceCount"), "4");
        EXPECT_EQ(p.IFGetNumDevices(iface, &count), GC_ERR_SUCCESS);
        EXPECT_EQ(count, 4u);
        set_feature(m.map, "DeviceSelector", "2");
        EXPECT_EQ(feature(m.map, "DeviceSelector"), "2");
        EXPECT_EQ(feature(m.map, "DeviceID"), "device2");
        // The link configuration belongs to the selected device. The steps below go to device 0
        // and back to show that the CXP3_X2 set for device 2 neither leaks into device 0 nor is
        // lost.
        set_feature(m.map, "CxpLinkConfiguration", "CXP3_X2");
        EXPECT_EQ(feature(m.map, "CxpLinkConfiguration"), "CXP3_X2");
        set_feature(m.map, "DeviceSelector", "0");
        EXPECT_EQ(feature(m.map, "CxpLinkConfiguration"), "CXP6_X4");
        set_feature(m.map, "DeviceSelector", "2");
        EXPECT_EQ(feature(m.map, "CxpLinkConfiguration"), "CXP3_X2");
        // The selector register is four bytes wide both ways.
        uint32_t selector = 0;
        size = sizeof selector;
        // Reads the register directly and not through the node map, to check that it answers
        // exactly four bytes and holds the 2 selected above.
        EXPECT_EQ(p.GCReadPort(iface, 0x2e000dffff0001, &selector, &size), GC_ERR_SUCCESS);
        EXPECT_EQ(size, 4u);
        EXPECT_EQ(selector, 2u);
        EXPECT_EQ(read_every_feature(m.map), std::vector<std::string>{});
        // This also executes every writable command. The expectations further down, CXP3_X2 and
        // four devices, show that rewriting the values and running the commands has left the
        // set-up as it was.
        EXPECT_EQ(write_every_feature(m.map), std::vector<std::string>{});
        set_feature(m.map, "CofHighSpeedUpconnection", "true");
        EXPECT_EQ(feature(m.map, "CofHighSpeedUpconnection"), "true");
        set_feature(m.map, "UserSetSelector", "UserSet1");
        EXPECT_EQ(feature(m.map, "UserSetSelector"), "UserSet1");
        set_feature(m.map, "PoCXPLinkSelector", "3");
        EXPECT_EQ(feature(m.map, "PoCXPLinkSelector"), "3");
        EXPECT_EQ(feature(m.map, "CxpLinkConfiguration"), "CXP3_X2");
        EXPECT_EQ(feature(m.map, "DeviceCount"), "4");

        // Statuses for unknown IDs, and for a handle once closed.
        EXPECT_EQ(p.IFGetDeviceInfo(iface, "device9", DEVICE_INFO_ID, &type, nullptr, &size), GC_ERR_INVALID_ID);
        DEV_HANDLE device = nullptr;
        EXPECT_EQ(p.IFOpenDevice(iface, "device9", DEVICE_ACCESS_CONTROL, &device), GC_ERR_INVALID_ID);
        char id_text[16];
        size = sizeof id_text;
        // Four devices have the indices 0 to 3, so 4 is the first one past the end.
        EXPECT_EQ(p.IFGetDeviceID(iface, 4, id_text, &size), GC_ERR_INVALID_INDEX);
        EXPECT_EQ(device_info(iface, "device1", DEVICE_INFO_TLTYPE), "CXP");

        EXPECT_EQ(p.IFClose(iface), GC_ERR_SUCCESS);
        EXPECT_EQ(p.IFClose(iface), GC_ERR_INVALID_HANDLE);
        EXPECT_EQ(p.IFGetInfo(iface, INTERFACE_INFO_ID, &type, nullptr, &size), GC_ERR_INVALID_HANDLE);
        EXPECT_EQ(p.IFGetNumDevices(iface, &count), GC_ERR_INVALID_HANDLE);
        // size has been changed by the calls before, so it is set again. Otherwise the read below
        // could fail for a short buffer and prove nothing about the closed handle.
        size = sizeof selector;
        EXPECT_NE(p.GCReadPort(iface, 0x2e000dffff0001, &selector, &size), GC_ERR_SUCCESS);
        // It opens again.
        ASSERT_EQ(p.TLOpenInterface(system, id, &iface), GC_ERR_SUCCESS);
        EXPECT_EQ(p.IFClose(iface), GC_ERR_SUCCESS);
    }
    IF_HANDLE iface = nullptr;
    EXPECT_EQ(p.TLOpenInterface(system, "no such board", &iface), GC_ERR_INVALID_ID);
    // The link configuration written through the port is not written into the settings file.
    EXPECT_EQ(settings(), settings_before);
    EXPECT_EQ(p.TLClose(system), GC_ERR_SUCCESS);
}

// The quad CXP-6 board has one single-link camera on each of its four links; the serial numbers of the
// listed devices show which links each CXP mode gives them.
TEST_F(ConsumerInterfaces, DevicesAndTheirLinksForEachCxpMode) {
    ASSERT_TRUE(start_host({default_profiles().front()}));
    Producer& p = producer_;
    std::vector<std::string> ids;
    TL_HANDLE system = open_system(&ids);
    ASSERT_EQ(ids.size(), 1u);
    // Indexed by the CXP mode. A device is known by the camera on its first link: in mode 1 the
    // second device has links 2-3, so it shows the camera on link 2, SIM00000003. In mode 2 the
    // third device starts at link 3 and shows SIM00000004.
    const std::vector<std::vector<std::string>> serials = {
        {"SIM00000001"},                                                // links 0-3
        {"SIM00000001", "SIM00000003"},                                 // links 0-1, 2-3
        {"SIM00000001", "SIM00000003", "SIM00000004"},                  // links 0-1, 2, 3
        {"SIM00000001", "SIM00000002", "SIM00000003", "SIM00000004"},  // one link each
    };
    for (size_t mode = 0; mode < serials.size(); ++mode) {
        SCOPED_TRACE("CXP mode " + std::to_string(mode));
        // The interface is opened and closed once per mode, so a grouping is built on a new handle
        // and not on top of the one before.
        IF_HANDLE iface = nullptr;
        ASSERT_EQ(p.TLOpenInterface(system, ids[0].c_str(), &iface), GC_ERR_SUCCESS);
        ModuleMap m = load_module_map(p, iface);
        ASSERT_TRUE(m.map._IsValid());
        set_feature(m.map, "CxpMode", std::to_string(mode).c_str());
        EXPECT_EQ(feature(m.map, "CxpMode"), std::to_string(mode));
        // The mode has to be written before this call, which lists the devices according to it.
        ASSERT_EQ(p.IFUpdateDeviceList(iface, nullptr, 1000), GC_ERR_SUCCESS);
        uint32_t count = 0;
        ASSERT_EQ(p.IFGetNumDevices(iface, &count), GC_ERR_SUCCESS);
        // Fatal, because the loop below uses i as an index into serials[mode].
        ASSERT_EQ(count, serials[mode].size());
        for (uint32_t i = 0; i < count; ++i) {
            const std::string id = info_text([&](INFO_DATATYPE*, void* b, size_t* s) {
                return p.IFGetDeviceID(iface, i, static_cast<char*>(b), s);
            });
            EXPECT_EQ(id, "device" + std::to_string(i));
            EXPECT_EQ(device_info(iface, id, DEVICE_INFO_SERIAL_NUMBER), serials[mode][i]) << id;
            set_feature(m.map, "DeviceSelector", std::to_string(i).c_str());
            // The same fact by two routes: the selected device's register through the node map,
            // and the information call with the device's ID.
            EXPECT_EQ(feature(m.map, "DeviceVendorName"), device_info(iface, id, DEVICE_INFO_VENDOR));
        }
        EXPECT_EQ(p.IFClose(iface), GC_ERR_SUCCESS);
    }
    EXPECT_EQ(p.TLClose(system), GC_ERR_SUCCESS);
}

// The interface port's register map as a consumer reaches it: GCReadPort and GCWritePort on the interface
// handle of the quad CXP-6 board.
TEST_F(ConsumerInterfaces, InterfacePortRegisterMap) {
    Producer& p = producer_;
    std::vector<std::string> ids;
    TL_HANDLE system = nullptr;
    IF_HANDLE iface = nullptr;
    ASSERT_TRUE(open_quad_interface(&system, &iface, &ids));

    // Returns the status, so a refusal can be checked as easily as a success. size is a fresh
    // local for each call because GCWritePort takes it by pointer.
    auto write32 = [&](uint64_t address, uint32_t value) {
        size_t size = sizeof value;
        return p.GCWritePort(iface, address, &value, &size);
    };
    auto read32 = [&](uint64_t address, GC_ERROR* status = nullptr) {
        // The marker makes a read that wrote nothing stand out from a register holding 0. It fits
        // four-byte registers: one that answers two bytes would leave the upper half of the marker
        // in the value.
        uint32_t value = 0xDEADBEEF;
        size_t size = sizeof value;
        const GC_ERROR s = p.GCReadPort(iface, address, &value, &size);
        if (status) *status = s;
        return value;
    };

    // One device on all links.
    ASSERT_EQ(write32(0x2e0000fffe0030, 0), GC_ERR_SUCCESS);
    ASSERT_EQ(write32(0x2e0001ffff0001, 1), GC_ERR_SUCCESS);  // device-list update
    uint32_t count = 0;
    ASSERT_EQ(p.IFGetNumDevices(iface, &count), GC_ERR_SUCCESS);
    ASSERT_EQ(count, 1u);

    // size is the room offered and answered is what the call leaves in the size variable, which
    // may be less (the device count answers 2 of 4) or more (a two-byte read of a four-byte
    // register reports the 4 it needs). An empty bytes list means that the contents are not
    // checked.
    struct ReadCase {
        const char* what;
        uint64_t address;
        size_t size;
        GC_ERROR status;
        size_t answered;
        std::vector<uint8_t> bytes;
    };
    const std::vector<ReadCase> reads = {
        {"PCIe warning text", 0x2e0008ffff0001, 8, GC_ERR_SUCCESS, 2, {' ', 0}},
        {"its length", 0x2e0008ffff0011, 4, GC_ERR_SUCCESS, 4, {2, 0, 0, 0}},
        {"link count", 0x2e0000fffe0100, 8, GC_ERR_SUCCESS, 8, {4, 0, 0, 0, 0, 0, 0, 0}},
        {"topology code", 0x2e0000fffe0020, 4, GC_ERR_SUCCESS, 4, {4, 0, 0, 0}},
        {"device count", 0x2e0002ffff0001, 4, GC_ERR_SUCCESS, 2, {1, 0}},
        {"user-set load reads 1", 0x2d0000fffe0004, 4, GC_ERR_SUCCESS, 4, {1, 0, 0, 0}},
        {"user sets off", 0x2d0000fffeffff, 4, GC_ERR_SUCCESS, 4, {0, 0, 0, 0}},
        {"not a fibre board", 0x2e0000fffd0001, 4, GC_ERR_SUCCESS, 4, {0, 0, 0, 0}},
        {"fibre link-select flag", 0x2e0000fffd0011, 4, GC_ERR_SUCCESS, 4, {1, 0, 0, 0}},
        {"short read", 0x2e0000fffe0020, 2, GC_ERR_BUFFER_TOO_SMALL, 4, {}},
        {"unknown user-set register", 0x2d0000fffe0030, 4, GC_ERR_INVALID_ADDRESS, 4, {}},
        {"unknown plain register", 0x2e0040ffff0001, 4, GC_ERR_INVALID_ADDRESS, 4, {}},
        {"second device's ID with one listed", 0x2e000affff1001, 4, GC_ERR_INVALID_ADDRESS, 4, {}},
    };
    for (const ReadCase& c : reads) {
        // The 0xAA fill makes bytes that the call did not write differ from the zeros that many of
        // these registers answer.
        std::vector<uint8_t> buffer(c.size, 0xAA);
        size_t size = c.size;
        EXPECT_EQ(p.GCReadPort(iface, c.address, buffer.data(), &size), c.status) << c.what;
        EXPECT_EQ(size, c.answered) << c.what;
        if (!c.bytes.empty()) {
            // The comparison covers the answered part. For the device count the four-byte buffer
            // is cut to two bytes and compared with {1, 0}. Longer expected contents than the
            // buffer would leave the sizes unequal and fail.
            buffer.resize(std::min(buffer.size(), c.bytes.size()));
            EXPECT_EQ(buffer, c.bytes) << c.what;
        }
    }
    // The update register reads nothing: buffer and size stay.
    uint32_t untouched = 0x12345678;
    // An odd size on purpose: it matches no register, so an unchanged 3 shows that the call did
    // not touch it.
    size_t size = 3;
    EXPECT_EQ(p.GCReadPort(iface, 0x2e0001ffff0001, &untouched, &size), GC_ERR_SUCCESS);
    EXPECT_EQ(size, 3u);
    EXPECT_EQ(untouched, 0x12345678u);
    EXPECT_EQ(p.GCReadPort(iface, 0x2e0000fffe0020, nullptr, &size), GC_ERR_INVALID_PARAMETER);

    // The selector moves the per-device registers; a device that is not listed answers -1017.
    ASSERT_EQ(write32(0x2e000dffff0001, 1), GC_ERR_SUCCESS);
    GC_ERROR status = 0;
    // The hexadecimal digit before 001 follows the selector: 1 gives ...ffff1001 and the selector
    // 5 used below gives ...ffff5001. In the table above this same address was unknown because the
    // selector stood elsewhere; now it is recognised, and the status is about the missing device.
    read32(0x2e000affff1001, &status);
    EXPECT_EQ(status, GC_ERR_INVALID_INDEX);
    // A link configuration for slot 1 is stored as it is.
    EXPECT_EQ(write32(0x2e0000fffe0010, 0x00040048), GC_ERR_SUCCESS);
    // Slot 1 has no device in the present grouping, yet its configuration can be written and read
    // back.
    EXPECT_EQ(read32(0x2e0000fffe0010), 0x00040048u);
    // A selector above 3 reads slot 0's configuration, and the read leaves the selector where it is: the
    // selected registers still answer at its place (a consumer's node map addresses them by its own selector).
    ASSERT_EQ(write32(0x2e000dffff0001, 5), GC_ERR_SUCCESS);
    // Slot 0 was given no configuration in this test and reads 0, not the value just stored for
    // slot 1.
    EXPECT_EQ(read32(0x2e0000fffe0010), 0u);
    EXPECT_EQ(read32(0x2e000dffff0001), 5u);
    read32(0x2e000affff5001, &status);
    EXPECT_EQ(status, GC_ERR_INVALID_INDEX);
    ASSERT_EQ(write32(0x2e000dffff0001, 1), GC_ERR_SUCCESS);
    // Back at selector 1, the stored value is still there, so neither the excursion to 5 nor the
    // reads made there changed slot 1.
    EXPECT_EQ(read32(0x2e0000fffe0010), 0x00040048u);

    // Writes: user-set selector limit, commands that answer 0, short and read-only writes.
    EXPECT_EQ(write32(0x2d0000fffe0000, 2), GC_ERR_INVALID_PARAMETER);
    // The refused write has not moved the selector, and the save in the next line depends on its
    // being 0.
    EXPECT_EQ(read32(0x2d0000fffe0000), 0u);
    EXPECT_EQ(write32(0x2d0000fffe0008, 1), GC_ERR_SUCCESS);  // saves nothing with selector 0
    EXPECT_EQ(write32(0x2d0000fffe0000, 1), GC_ERR_SUCCESS);
    EXPECT_EQ(write32(0x2d0000fffe0004, 1), GC_ERR_SUCCESS);  // user sets off: loads nothing
    uint8_t one_byte = 3;
    size = 1;
    // One byte is too few for this four-byte register. The refusal has to come before anything is
    // stored, and the next line checks that the mode is still 0 and not 3.
    EXPECT_EQ(p.GCWritePort(iface, 0x2e0000fffe0030, &one_byte, &size), GC_ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(read32(0x2e0000fffe0030), 0u);
    size = 1;
    EXPECT_EQ(p.GCWritePort(iface, 0x2e0000fffd0010, &one_byte, &size), GC_ERR_SUCCESS);  // one-byte flag
    // The flag takes a single byte and keeps it as given, 3, not reduced to 0 or 1. It is read
    // back as a full four-byte value.
    EXPECT_EQ(read32(0x2e0000fffd0010), 3u);
    // The topology code can be read, as the table above shows, but not written. A read-only
    // register refuses a write with the same status as an unknown address.
    EXPECT_EQ(write32(0x2e0000fffe0020, 1), GC_ERR_INVALID_ADDRESS);
    EXPECT_EQ(write32(0x2e0000ffff0001, 1), GC_ERR_INVALID_ADDRESS);

    // Board registers pass through; the Power over CoaXPress voltage of link 0 is register 0x330 x 1.25 mV.
    ASSERT_EQ(write32(0x330, 0x2580), GC_ERR_SUCCESS);
    // An address without the high module prefix goes to the board's own registers.
    EXPECT_EQ(read32(0x330), 0x2580u);
    float volts = 0;
    size = sizeof volts;
    EXPECT_EQ(p.GCReadPort(iface, 0x2e0000fffe0300, &volts, &size), GC_ERR_SUCCESS);
    // 0x2580 is 9600, and 9600 x 1.25 mV is 12000 mV, or 12 V. The float holds 12 exactly, so no
    // tolerance is needed.
    EXPECT_EQ(volts, 12.0f);

    EXPECT_EQ(p.IFClose(iface), GC_ERR_SUCCESS);
    EXPECT_EQ(p.TLClose(system), GC_ERR_SUCCESS);
}

// Grouping corner cases: a CXP mode outside 0-3 gives one device, a board whose topology code is 1 has one
// device whatever the mode, an update with timeout 0 leaves the list alone, and opening a device on a fresh
// interface fills the list first.
TEST_F(ConsumerInterfaces, GroupingCornerCases) {
    // The quad CXP-6 board, and the same board declaring a topology code of 1.
    const std::string quad = default_profiles().front();
    // The second board is made by replacing text in the first one's profile. The replacements
    // depend on the exact spelling in that file, including the space after the colon, and an
    // assertion stops the test if one is not found.
    std::ifstream in(quad);
    std::string profile((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t at = profile.find("\"topology\": 4");
    ASSERT_NE(at, std::string::npos);
    profile.replace(at, std::strlen("\"topology\": 4"), "\"topology\": 1");
    // The second board gets a flash file name of its own, so that the two boards do not share one.
    const size_t flash = profile.find("board0_flash.bin");
    ASSERT_NE(flash, std::string::npos);
    profile.replace(flash, std::strlen("board0_flash.bin"), "single_flash.bin");
    const size_t serial = profile.find("CVQ4C06A2600017");  // a board of its own
    ASSERT_NE(serial, std::string::npos);
    profile.replace(serial, std::strlen("CVQ4C06A2600017"), "CVQ4C06A2600099");
    // The stream on the next line is a temporary, so the file is written and closed at the end of
    // that statement, before the host is started with it.
    const std::string single = (devdir_ / "single.json").string();
    std::ofstream(single) << profile;
    ASSERT_TRUE(start_host({quad, single}));
    // CXP mode 3 from the settings file for boards of class 1 (both of these).
    write_settings("[Interface]\nCXP_Mode=3\n");
    Producer& p = producer_;
    std::vector<std::string> ids;
    TL_HANDLE system = open_system(&ids);
    ASSERT_EQ(ids.size(), 2u);

    IF_HANDLE quad_if = nullptr, single_if = nullptr;
    ASSERT_EQ(p.TLOpenInterface(system, ids[0].c_str(), &quad_if), GC_ERR_SUCCESS);
    ASSERT_EQ(p.TLOpenInterface(system, ids[1].c_str(), &single_if), GC_ERR_SUCCESS);

    // Opening a device of a fresh interface lists the devices first.
    DEV_HANDLE device = nullptr;
    // "device3" exists only with four devices, so success shows two things: the list was filled by
    // the call itself, and it was grouped in mode 3 from the settings file.
    EXPECT_EQ(p.IFOpenDevice(quad_if, "device3", DEVICE_ACCESS_CONTROL, &device), GC_ERR_SUCCESS) << host_log();
    uint32_t count = 0;
    ASSERT_EQ(p.IFGetNumDevices(quad_if, &count), GC_ERR_SUCCESS);
    EXPECT_EQ(count, 4u);
    EXPECT_EQ(p.DevClose(device), GC_ERR_SUCCESS);

    // A mode outside 0-3, and an update with timeout 0 that leaves the list as it is.
    ModuleMap m = load_module_map(p, quad_if);
    ASSERT_TRUE(m.map._IsValid());
    // Written to the register directly, since the aim is a number outside the range of modes.
    uint32_t mode = 7;
    size_t size = sizeof mode;
    ASSERT_EQ(p.GCWritePort(quad_if, 0x2e0000fffe0030, &mode, &size), GC_ERR_SUCCESS);
    bool8_t changed = 1;
    // The new mode is already stored, but with a timeout of 0 the call reports no change, and the
    // count stays at the four devices of mode 3.
    EXPECT_EQ(p.IFUpdateDeviceList(quad_if, &changed, 0), GC_ERR_SUCCESS);
    EXPECT_EQ(changed, 0);
    ASSERT_EQ(p.IFGetNumDevices(quad_if, &count), GC_ERR_SUCCESS);
    EXPECT_EQ(count, 4u);
    // The port's count follows the new mode, although IFGetNumDevices has just answered 4. The
    // update with a real timeout below then reports the change and brings that call to 1 too.
    EXPECT_EQ(feature(m.map, "DeviceCount"), "1");
    EXPECT_EQ(p.IFUpdateDeviceList(quad_if, &changed, 1000), GC_ERR_SUCCESS);
    EXPECT_EQ(changed, 1);
    ASSERT_EQ(p.IFGetNumDevices(quad_if, &count), GC_ERR_SUCCESS);
    EXPECT_EQ(count, 1u);

    // Topology code 1: one device on all links, the mode reads 0, and the display name says so.
    EXPECT_EQ(p.IFUpdateDeviceList(single_if, nullptr, 1000), GC_ERR_SUCCESS);
    ASSERT_EQ(p.IFGetNumDevices(single_if, &count), GC_ERR_SUCCESS);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(device_info(single_if, "device0", DEVICE_INFO_SERIAL_NUMBER), "SIM00000001");
    // Starts at 9 so that the 0 has to come from the board. The settings file asks for mode 3, and
    // a board with topology code 1 must still answer 0.
    uint32_t read_mode = 9;
    size = sizeof read_mode;
    EXPECT_EQ(p.GCReadPort(single_if, 0x2e0000fffe0030, &read_mode, &size), GC_ERR_SUCCESS);
    EXPECT_EQ(read_mode, 0u);
    EXPECT_EQ(info_text([&](INFO_DATATYPE* t, void* b, size_t* s) {
                  return p.IFGetInfo(single_if, INTERFACE_INFO_DISPLAYNAME, t, b, s);
              }),
              ids[1] + "[1d1s]");

    EXPECT_EQ(p.IFClose(quad_if), GC_ERR_SUCCESS);
    EXPECT_EQ(p.IFClose(single_if), GC_ERR_SUCCESS);
    EXPECT_EQ(p.TLClose(system), GC_ERR_SUCCESS);
}

// Port calls (library lock) and information calls (API lock) on one interface from several threads while
// the device list is rebuilt: the interface's own lock keeps them apart (the sanitizer build reports a walk
// over a replaced list).
TEST_F(ConsumerInterfaces, PortAndInformationCallsFromManyThreads) {
    Producer& p = producer_;
    std::vector<std::string> ids;
    TL_HANDLE system = nullptr;
    IF_HANDLE iface = nullptr;
    ASSERT_TRUE(open_quad_interface(&system, &iface, &ids));
    // Every slot probed once, so that the loops below only regroup.
    uint32_t mode = 3;
    size_t size = sizeof mode;
    // Mode 3 gives each of the four links a device of its own, so this one update reaches all four
    // slots.
    ASSERT_EQ(p.GCWritePort(iface, 0x2e0000fffe0030, &mode, &size), GC_ERR_SUCCESS);
    ASSERT_EQ(p.IFUpdateDeviceList(iface, nullptr, 1000), GC_ERR_SUCCESS);

    // The threads share iface and failures. Each loop has its own size variable s, because sharing
    // the outer size would make the test itself race.
    constexpr int kRounds = 300;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    threads.emplace_back([&] {  // regroups between two and four devices
        for (int i = 0; i < kRounds; ++i) {
            // Odd rounds ask for four devices and even rounds for two, so the list changes on
            // every round and is being replaced while the other threads read it.
            uint32_t m = i % 2 ? 3 : 1;
            size_t s = sizeof m;
            if (p.GCWritePort(iface, 0x2e0000fffe0030, &m, &s) != GC_ERR_SUCCESS) ++failures;
            if (p.IFUpdateDeviceList(iface, nullptr, 1000) != GC_ERR_SUCCESS) ++failures;
        }
    });
    threads.emplace_back([&] {  // port reads that re-apply the grouping and read device information
        for (int i = 0; i < kRounds; ++i) {
            // Two bytes wide, to match the device-count register. The value is not checked, since
            // it can be 2 or 4 at that moment.
            uint16_t count = 0;
            size_t s = sizeof count;
            if (p.GCReadPort(iface, 0x2e0002ffff0001, &count, &s) != GC_ERR_SUCCESS) ++failures;
            char vendor[32];
            s = sizeof vendor;
            if (p.GCReadPort(iface, 0x2e0003ffff0001, vendor, &s) != GC_ERR_SUCCESS) ++failures;
        }
    });
    for (int t = 0; t < 2; ++t) {
        threads.emplace_back([&] {  // information calls
            for (int i = 0; i < kRounds; ++i) {
                uint32_t count = 0;
                if (p.IFGetNumDevices(iface, &count) != GC_ERR_SUCCESS) ++failures;
                char text[32];
                size_t s = sizeof text;
                INFO_DATATYPE type = 0;
                // "device0" exists in both groupings, so an unknown-ID answer here would be a real
                // failure and not a matter of timing.
                if (p.IFGetDeviceInfo(iface, "device0", DEVICE_INFO_VENDOR, &type, text, &s) != GC_ERR_SUCCESS)
                    ++failures;
            }
        });
    }
    // The interface must stay open until the last thread has finished, so the join comes before
    // IFClose.
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(p.IFClose(iface), GC_ERR_SUCCESS);
    EXPECT_EQ(p.TLClose(system), GC_ERR_SUCCESS);
}

// With user sets enabled in the settings file, the interface's start-up choice is kept there under
// "open_userset_if_<card>" and read back when the interface opens again.
TEST_F(ConsumerInterfaces, UserSetStartUpChoiceLivesInTheSettingsFile) {
    // Has to be in place before the producer starts. Without it user sets are off, as
    // EveryInterfaceOfTheDefaultAndFibreBoards shows with UserSetEnabled reading 0.
    write_settings("[SystemInfo]\nOpenUserSet=1\n");
    Producer& p = producer_;
    std::vector<std::string> ids;
    TL_HANDLE system = nullptr;
    IF_HANDLE iface = nullptr;
    ASSERT_TRUE(open_quad_interface(&system, &iface, &ids));
    {
        // The braces end the node map's life before IFClose, because its port uses the interface
        // handle.
        ModuleMap m = load_module_map(p, iface);
        ASSERT_TRUE(m.map._IsValid());
        EXPECT_EQ(feature(m.map, "UserSetEnabled"), "1");
        EXPECT_EQ(feature(m.map, "UserSetDefault"), "Default");
        set_feature(m.map, "UserSetDefault", "UserSet1");
        EXPECT_EQ(feature(m.map, "UserSetDefault"), "UserSet1");
        // The file is read while the interface is still open: the choice is written when the
        // feature is set, not at the close. Card 0 is the single board of this test.
        EXPECT_NE(settings().find("open_userset_if_0=1"), std::string::npos) << settings();
        // Loading and saving answer 0 whatever the feature-set file does.
        set_feature(m.map, "UserSetSelector", "UserSet1");
        execute(m.map, "UserSetSave");
        execute(m.map, "UserSetLoad");
    }
    ASSERT_EQ(p.IFClose(iface), GC_ERR_SUCCESS);
    ASSERT_EQ(p.TLOpenInterface(system, ids[0].c_str(), &iface), GC_ERR_SUCCESS);
    {
        ModuleMap m = load_module_map(p, iface);
        ASSERT_TRUE(m.map._IsValid());
        // This is a new handle and a new node map with an empty cache, so the value comes from
        // what the producer kept.
        EXPECT_EQ(feature(m.map, "UserSetDefault"), "UserSet1");
        // Writes 0 over the stored 1, which shows that an existing entry is replaced when the
        // choice goes back.
        set_feature(m.map, "UserSetDefault", "Default");
        EXPECT_NE(settings().find("open_userset_if_0=0"), std::string::npos) << settings();
    }
    EXPECT_EQ(p.IFClose(iface), GC_ERR_SUCCESS);
    EXPECT_EQ(p.TLClose(system), GC_ERR_SUCCESS);
}

// ---------------------------------------------------------------- devices

namespace {

// For exports that have no member in Producer. The caller supplies the function type and has to
// pick the one that belongs to the name, since nothing checks the pair. A name that is not in the
// map gives a null pointer.
template <class F>
F bound(Producer& p, const char* name) {
    return reinterpret_cast<F>(p.symbols[name]);
}

// A failed read returns 0 like a register that holds 0, so pass status where the difference
// matters.
uint32_t read_u32(Producer& p, PORT_HANDLE port, uint64_t address, int32_t* status = nullptr) {
    uint32_t value = 0;
    size_t size = sizeof value;
    const int32_t s = p.GCReadPort(port, address, &value, &size);
    if (status) *status = s;
    return value;
}

// Adds what the device tests share: opening an interface with its devices already listed, and
// reading a text from an open device.
class ConsumerDevices : public ConsumerInterfaces {
protected:
    // Opens the interface and lists its devices in the CXP mode given.
    IF_HANDLE open_interface(TL_HANDLE system, const std::string& id, const char* cxp_mode, ModuleMap* map) {
        IF_HANDLE iface = nullptr;
        EXPECT_EQ(producer_.TLOpenInterface(system, id.c_str(), &iface), GC_ERR_SUCCESS) << host_log();
        *map = load_module_map(producer_, iface);
        // The mode has to be set before the update that groups the devices by it. A null cxp_mode
        // leaves the interface in the mode it has. The node map goes back to the caller, who must
        // stop using it once the interface is closed.
        if (cxp_mode) set_feature(map->map, "CxpMode", cxp_mode);
        EXPECT_EQ(producer_.IFUpdateDeviceList(iface, nullptr, 1000), GC_ERR_SUCCESS);
        return iface;
    }
    std::string dev_info(DEV_HANDLE device, DEVICE_INFO_CMD cmd) {
        // Looked up through bound(), as Producer has no DevGetInfo member. The device handle has
        // to be open, unlike for device_info().
        auto DevGetInfo = bound<PDevGetInfo>(producer_, "DevGetInfo");
        return info_text([&](INFO_DATATYPE* t, void* b, size_t* s) { return DevGetInfo(device, cmd, t, b, s); });
    }
};

}  // namespace

// Goes from the interface to the device and on to the camera behind it, for every listed device.
// The order inside the loop matters: the camera's identity and the geometry features are checked
// after DevGetPort has connected the remote device.
TEST_F(ConsumerDevices, EveryDeviceOfTheDefaultAndFibreBoards) {
    std::vector<std::string> profiles = default_profiles();
    profiles.push_back(std::string(CXP_SOURCE_DIR) + "/sim/profiles/fibre/board_qsfp_cxp12.json");
    ASSERT_TRUE(start_host(profiles));
    Producer& p = producer_;
    auto DevGetInfo = bound<PDevGetInfo>(p, "DevGetInfo");
    auto DevGetNumDataStreams = bound<PDevGetNumDataStreams>(p, "DevGetNumDataStreams");
    auto DevGetDataStreamID = bound<PDevGetDataStreamID>(p, "DevGetDataStreamID");
    auto DevOpenDataStream = bound<PDevOpenDataStream>(p, "DevOpenDataStream");
    auto DevGetParentIF = bound<PDevGetParentIF>(p, "DevGetParentIF");
    std::vector<std::string> ids;
    TL_HANDLE system = open_system(&ids);
    ASSERT_EQ(ids.size(), 3u);

    // Board 0: four single-link cameras (CXP mode 3); board 1 and the fibre board: one four-link camera.
    const std::vector<std::vector<std::string>> serials = {
        {"SIM00000001", "SIM00000002", "SIM00000003", "SIM00000004"}, {"SIM00000012"}, {}};
    size_t opened = 0;
    for (uint32_t board = 0; board < ids.size(); ++board) {
        SCOPED_TRACE(ids[board]);
        ModuleMap if_map;
        // Mode 3 splits board 0 into four devices. Mode 0 puts all links of the other boards into
        // one device, which their four-link camera needs.
        IF_HANDLE iface = open_interface(system, ids[board], board == 0 ? "3" : "0", &if_map);
        uint32_t count = 0;
        ASSERT_EQ(p.IFGetNumDevices(iface, &count), GC_ERR_SUCCESS);
        ASSERT_EQ(count, board == 0 ? 4u : 1u);
        for (uint32_t slot = 0; slot < count; ++slot) {
            const std::string id = "device" + std::to_string(slot);
            SCOPED_TRACE(id);
            int32_t access = 0;
            size_t size = sizeof access;
            INFO_DATATYPE type = 0;
            EXPECT_EQ(p.IFGetDeviceInfo(iface, id.c_str(), DEVICE_INFO_ACCESS_STATUS, &type, &access, &size), GC_ERR_SUCCESS);
            EXPECT_EQ(access, DEVICE_ACCESS_STATUS_READWRITE);
            DEV_HANDLE device = nullptr;
            ASSERT_EQ(p.IFOpenDevice(iface, id.c_str(), DEVICE_ACCESS_CONTROL, &device), GC_ERR_SUCCESS) << host_log();
            ++opened;
            DEV_HANDLE again = nullptr;
            // A device can be open once at a time, and a second open does not share the first
            // handle.
            EXPECT_EQ(p.IFOpenDevice(iface, id.c_str(), DEVICE_ACCESS_CONTROL, &again), GC_ERR_RESOURCE_IN_USE);

            // The information table: fixed sizes, the open access status, the camera's identity.
            const size_t sizes[] = {16, 32, 32, 4, 0, 4, 16, 16, 32, 8};
            // cmd indexes the sizes table directly, since the commands run from 0 to 9. The entry
            // for the display name is a filler, because that length depends on the camera's names,
            // and it is skipped below.
            for (int32_t cmd = DEVICE_INFO_ID; cmd <= DEVICE_INFO_TIMESTAMP_FREQUENCY; ++cmd) {
                size = 0;
                ASSERT_EQ(DevGetInfo(device, cmd, &type, nullptr, &size), GC_ERR_SUCCESS) << cmd;
                if (cmd != DEVICE_INFO_DISPLAYNAME) {
                    EXPECT_EQ(size, sizes[cmd]) << cmd;
                }
                // One byte less than needed is the tightest test of the length check. The call has
                // to refuse it and report the full size again.
                std::vector<char> small(size - 1);
                size_t short_size = small.size();
                EXPECT_EQ(DevGetInfo(device, cmd, &type, small.data(), &short_size), GC_ERR_BUFFER_TOO_SMALL) << cmd;
                EXPECT_EQ(short_size, size) << cmd;
            }
            EXPECT_EQ(dev_info(device, DEVICE_INFO_ID), id);
            EXPECT_EQ(dev_info(device, DEVICE_INFO_TLTYPE), "CXP");
            size = sizeof access;
            EXPECT_EQ(DevGetInfo(device, DEVICE_INFO_ACCESS_STATUS, &type, &access, &size), GC_ERR_SUCCESS);
            EXPECT_EQ(access, DEVICE_ACCESS_STATUS_OPEN_READWRITE);
            EXPECT_EQ(type, INFO_DATATYPE_INT32);
            uint64_t frequency = 0;
            size = sizeof frequency;
            EXPECT_EQ(DevGetInfo(device, DEVICE_INFO_TIMESTAMP_FREQUENCY, &type, &frequency, &size), GC_ERR_SUCCESS);
            EXPECT_EQ(frequency, 1000000u);
            // One past the last command of the loop above.
            EXPECT_EQ(DevGetInfo(device, 10, &type, &frequency, &size), GC_ERR_NOT_IMPLEMENTED);
            // An open device answers the interface's information from its own record.
            size = sizeof access;
            EXPECT_EQ(p.IFGetDeviceInfo(iface, id.c_str(), DEVICE_INFO_ACCESS_STATUS, &type, &access, &size), GC_ERR_SUCCESS);
            EXPECT_EQ(access, DEVICE_ACCESS_STATUS_OPEN_READWRITE);

            // Streams and parent.
            uint32_t streams = 0;
            EXPECT_EQ(DevGetNumDataStreams(device, &streams), GC_ERR_SUCCESS);
            EXPECT_EQ(streams, 1u);
            char stream_id[16] = {};
            size = sizeof stream_id;
            EXPECT_EQ(DevGetDataStreamID(device, 0, stream_id, &size), GC_ERR_SUCCESS);
            EXPECT_EQ(std::string(stream_id), "stream0");
            // "stream0" has seven characters, and the terminator makes eight.
            EXPECT_EQ(size, 8u);
            size = sizeof stream_id;
            EXPECT_EQ(DevGetDataStreamID(device, 1, stream_id, &size), GC_ERR_INVALID_INDEX);
            DS_HANDLE stream = nullptr;
            EXPECT_EQ(DevOpenDataStream(device, "stream1", &stream), GC_ERR_INVALID_ID);
            IF_HANDLE parent = nullptr;
            EXPECT_EQ(DevGetParentIF(device, &parent), GC_ERR_SUCCESS);
            EXPECT_EQ(parent, iface);

            // The device port: its archive by board version, the exact URL, identity.
            ModuleMap dm = load_module_map(p, device);
            ASSERT_TRUE(dm.map._IsValid());
            const std::string archive = board == 0 ? "Cxplink_TLDevice_1_1_0.zip" : "Cxplink_TLDevice_2_1_0.zip";
            char hex[32];
            // file_size returns uintmax_t, for which "%jx" is the matching format. The digits have
            // to look as they do in the URL: lower case, without a prefix.
            std::snprintf(hex, sizeof hex, "%jx",
                          static_cast<uintmax_t>(fs::file_size(fs::path(CXP_BIN_DIR) / "xml/cxp" / archive)));
            EXPECT_EQ(dm.url, "local:" + archive + ";3e0000ffff0001;" + hex);
            auto port_text = [&](PORT_HANDLE port, PORT_INFO_CMD cmd) {
                return info_text([&](INFO_DATATYPE* t, void* b, size_t* s) { return p.GCGetPortInfo(port, cmd, t, b, s); });
            };
            EXPECT_EQ(port_text(device, PORT_INFO_PORTNAME), "DevicePort");
            EXPECT_EQ(port_text(device, PORT_INFO_MODULE), "TLDevice");
            EXPECT_EQ(port_text(device, PORT_INFO_ID), id);
            bool8_t flag = 9;
            size = sizeof flag;
            EXPECT_EQ(p.GCGetPortInfo(device, PORT_INFO_BIG_ENDIAN, &type, &flag, &size), GC_ERR_SUCCESS);
            EXPECT_EQ(flag, 0);
            // The device port refuses an unknown command with GC_ERR_NOT_AVAILABLE, while the
            // interface port answers the same number with GC_ERR_NOT_IMPLEMENTED.
            EXPECT_EQ(p.GCGetPortInfo(device, 13, &type, &flag, &size), GC_ERR_NOT_AVAILABLE);

            // The remote device: port number, camera XML through the port, every camera feature.
            PORT_HANDLE remote = nullptr;
            ASSERT_EQ(p.DevGetPort(device, &remote), GC_ERR_SUCCESS) << host_log();
            // The remote handle is a number and not an address: board x 100 + 17 + slot. Slot 3 of
            // board 0 gives 20, and slot 0 of board 2 gives 217. It must not be dereferenced.
            EXPECT_EQ(reinterpret_cast<uintptr_t>(remote), board * 100u + 17u + slot);
            PORT_HANDLE remote_again = nullptr;
            // Asking again has to give the same port and not a second connection to the camera.
            EXPECT_EQ(p.DevGetPort(device, &remote_again), GC_ERR_SUCCESS);
            EXPECT_EQ(remote_again, remote);
            // The camera's identity is read when the remote device connects.
            const std::string vendor = dev_info(device, DEVICE_INFO_VENDOR), model = dev_info(device, DEVICE_INFO_MODEL);
            EXPECT_EQ(vendor, "Corvane Sim");
            EXPECT_EQ(dev_info(device, DEVICE_INFO_DISPLAYNAME), vendor + " " + model + "(" + id + ")");
            // The list for the fibre board is empty because its camera's serial number is not
            // fixed here. The test also keeps slot from indexing into an empty list.
            if (!serials[board].empty()) {
                EXPECT_EQ(dev_info(device, DEVICE_INFO_SERIAL_NUMBER), serials[board][slot]);
            }
            EXPECT_EQ(port_text(remote, PORT_INFO_MODULE), "Device");
            EXPECT_EQ(port_text(remote, PORT_INFO_VENDOR), vendor);
            EXPECT_EQ(port_text(remote, PORT_INFO_MODEL), model);
            size = sizeof flag;
            EXPECT_EQ(p.GCGetPortInfo(remote, PORT_INFO_BIG_ENDIAN, &type, &flag, &size), GC_ERR_SUCCESS);
            // The camera's registers are big-endian, whereas the device module's own port answered
            // 0 to the same question above.
            EXPECT_EQ(flag, 1);
            ModuleMap rm = load_module_map(p, remote);
            ASSERT_TRUE(rm.map._IsValid());
            size_t read = 0;
            EXPECT_EQ(read_every_feature(rm.map, &read), std::vector<std::string>{});
            EXPECT_GT(read, 30u);
            EXPECT_EQ(feature(rm.map, "DeviceSerialNumber"), dev_info(device, DEVICE_INFO_SERIAL_NUMBER));

            // Writes through the remote port, seen in the camera's registers by a second map.
            set_feature(rm.map, "Width", "640");
            set_feature(rm.map, "Height", "480");
            set_feature(rm.map, "PixelFormat", "Mono10");
            set_feature(rm.map, "ExposureTime", "2000");
            set_feature(rm.map, "TriggerMode", "On");
            // The software trigger is executed while the trigger mode is on, and the mode is
            // switched off again afterwards.
            execute(rm.map, "TriggerSoftware");
            set_feature(rm.map, "TriggerMode", "Off");
            // A newly loaded map has nothing cached, so the values below have to be read from the
            // camera. The map that wrote them could answer from its own cache.
            ModuleMap check = load_module_map(p, remote);
            EXPECT_EQ(feature(check.map, "Width"), "640");
            EXPECT_EQ(feature(check.map, "Height"), "480");
            EXPECT_EQ(feature(check.map, "PixelFormat"), "Mono10");
            // The exposure time may come back slightly rounded, so a difference of up to 1 is
            // accepted.
            EXPECT_NEAR(std::stod(feature(check.map, "ExposureTime")), 2000.0, 1.0);

            // Every device feature reads once the camera is known; the geometry follows the camera.
            EXPECT_EQ(read_every_feature(dm.map, &read), std::vector<std::string>{});
            EXPECT_GT(read, 20u);
            EXPECT_EQ(feature(dm.map, "DeviceID"), id);
            EXPECT_EQ(feature(dm.map, "DeviceVendorName"), vendor);
            EXPECT_EQ(feature(dm.map, "DeviceAccessStatus"), "OpenReadWrite");
            EXPECT_EQ(feature(dm.map, "DataStreamID"), "stream0");
            EXPECT_EQ(feature(dm.map, "StreamCount"), "1");
            EXPECT_EQ(feature(dm.map, "CameraOnline"), "1");
            EXPECT_EQ(feature(dm.map, "IspOutWidth"), "640");
            set_feature(dm.map, "AreaScanBufferUnitNum", "4");
            // The height follows from two settings: 4 units of the 480 lines written to the camera
            // above make 1920.
            EXPECT_EQ(feature(dm.map, "AreaScanBufferHeight"), "1920");

            EXPECT_EQ(p.DevClose(device), GC_ERR_SUCCESS);
            EXPECT_EQ(p.DevClose(device), GC_ERR_INVALID_HANDLE);
            size = sizeof access;
            EXPECT_EQ(p.IFGetDeviceInfo(iface, id.c_str(), DEVICE_INFO_ACCESS_STATUS, &type, &access, &size), GC_ERR_SUCCESS);
            // Closing the device brings the access status back from the open form to the one
            // reported before the open.
            EXPECT_EQ(access, DEVICE_ACCESS_STATUS_READWRITE);
        }
        // A device opens again after its close, with the settings of its slot kept.
        DEV_HANDLE device = nullptr;
        ASSERT_EQ(p.IFOpenDevice(iface, "device0", DEVICE_ACCESS_CONTROL, &device), GC_ERR_SUCCESS);
        // The 4 agrees with the buffer unit count set before the close, so a new handle finds the
        // slot's earlier setting.
        EXPECT_EQ(read_u32(p, device, 0x3e0000fffd0011), 4u);
        EXPECT_EQ(p.IFClose(iface), GC_ERR_SUCCESS);  // closes the open device with it
    }
    // Four devices on board 0 and one on each of the other two. This catches a loop that passes
    // because it had nothing to open.
    EXPECT_EQ(opened, 6u);
    EXPECT_EQ(p.TLClose(system), GC_ERR_SUCCESS);
}

// Cameras that serve real cameras' description files: each opens, and its node map loads through the
// remote-device port.
TEST_F(ConsumerDevices, RealCameraDescriptionsLoadThroughTheRemotePort) {
    const fs::path testdata = fs::path(CXP_TESTDATA_DIR) / "genicam";
    const std::vector<std::string> files = {"adimec_q12a180cxp.xml", "mikrotron_mc206x_cxp.xml",
                                            "tucsen_dhyana6060_cxp.xml", "vieworks_vnp604_cxp.xml"};
    // Runs before a host is started, so a checkout without the test data skips the test instead of
    // failing it.
    for (const std::string& file : files)
        if (!fs::exists(testdata / file)) GTEST_SKIP() << "no camera description " << (testdata / file) << " (test data absent)";
    // The camera files live beside the profile (the profile names them inside its own folder).
    const fs::path profiles = devdir_ / "profiles";
    fs::create_directories(profiles);
    std::string cameras;
    for (size_t i = 0; i < files.size(); ++i) {
        fs::copy_file(testdata / files[i], profiles / files[i]);
        // Builds one camera entry per file, with a comma before all but the first. For i = 1 this
        // gives link 1 and the serial number REAL0001, so the slot, the link and the serial number
        // agree, and the serial check below can compute what it expects.
        cameras += std::string(i ? "," : "") + R"({"links": [)" + std::to_string(i) + R"(], "serial": "REAL000)" +
                   std::to_string(i) + R"(", "xml_file": ")" + files[i] + R"("})";
    }
    std::ofstream(profiles / "board_real_cameras.json")
        << R"({"device_id": "0x80", "vendor_id": "0x1DED", "links": 4, "topology": 4, "port_version": 1,
"firmware": {"config_state": "0x1ACF9527", "fpga_version": "0x00020007", "stage2_id": 1},
"cameras": [)" << cameras << "]}";
    ASSERT_TRUE(start_host({(profiles / "board_real_cameras.json").string()}));
    Producer& p = producer_;
    std::vector<std::string> ids;
    TL_HANDLE system = open_system(&ids);
    ASSERT_EQ(ids.size(), 1u);
    ModuleMap if_map;
    // Mode 3 gives each link a device of its own, so that each of the four cameras can be opened
    // by itself.
    IF_HANDLE iface = open_interface(system, ids[0], "3", &if_map);
    for (size_t slot = 0; slot < files.size(); ++slot) {
        SCOPED_TRACE(files[slot]);
        const std::string id = "device" + std::to_string(slot);
        DEV_HANDLE device = nullptr;
        ASSERT_EQ(p.IFOpenDevice(iface, id.c_str(), DEVICE_ACCESS_CONTROL, &device), GC_ERR_SUCCESS) << host_log();
        PORT_HANDLE remote = nullptr;
        ASSERT_EQ(p.DevGetPort(device, &remote), GC_ERR_SUCCESS);
        char url[512] = {};
        size_t size = sizeof url;
        ASSERT_EQ(p.GCGetPortURL(remote, url, &size), GC_ERR_SUCCESS);
        // The name in the URL shows that this slot serves its own description file and not a
        // neighbour's.
        EXPECT_NE(std::string(url).find(files[slot]), std::string::npos) << url;
        ModuleMap rm = load_module_map(p, remote);
        ASSERT_TRUE(rm.map._IsValid());
        // Having the node is enough here. The values are not read, because the simulated camera
        // stands behind a description made for a different device.
        EXPECT_NE(rm.map._GetNode("Width"), nullptr);
        // The whole file has to come through the port. A description cut short could still be
        // noticed by its size even where the parser accepted it.
        EXPECT_EQ(rm.file.size(), fs::file_size(testdata / files[slot]));
        EXPECT_EQ(dev_info(device, DEVICE_INFO_SERIAL_NUMBER), "REAL000" + std::to_string(slot));
        EXPECT_EQ(p.DevClose(device), GC_ERR_SUCCESS);
    }
    EXPECT_EQ(p.IFClose(iface), GC_ERR_SUCCESS);
    EXPECT_EQ(p.TLClose(system), GC_ERR_SUCCESS);
}
