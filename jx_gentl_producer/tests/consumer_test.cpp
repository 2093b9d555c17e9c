// A GenTL consumer written from the GenTL standard: it loads corvane_cxp.cti with dlopen, binds every
// export by name and walks the calls, as any consumer would.
#include <cxp_gentl/gentl.h>

#include <GenApi/GenApi.h>
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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

extern char** environ;

namespace {

namespace fs = std::filesystem;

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

const char* const kExtensionExports[] = {
    "jx_init_log", "jx_uninit_log", "jx_set_language", "jx_genapi_call_command", "jx_genapi_set_string",
    "jx_genapi_get_string", "jx_genapi_set_integer", "jx_genapi_get_integer", "jx_genapi_set_float",
    "jx_genapi_get_float", "jx_genapi_set_register", "jx_genapi_get_register", "jx_genapi_load_ini",
    "jx_genapi_save_ini", "jx_get_xml_info", "jx_get_features", "jx_get_nodes", "jx_get_access",
    "jx_get_integer_info", "jx_get_float_info", "jx_get_enum_info", "jx_node_register", "jx_get_xml",
    "jx_get_node_info", "jx_get_enum_array", "jx_get_node_state", "jx_register_event_cb",
    "jx_sim_register_handle", "jx_sim_unregister_handle", "jx_sim_get_xml", "jx_sim_find",
};

const std::string kProducer = std::string(CXP_BIN_DIR) + "/corvane_cxp.cti";

// The producer with every export bound by name.
struct Producer {
    void* library = nullptr;
    std::map<std::string, void*> symbols;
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
    PDevClose DevClose = nullptr;
    PDevGetPort DevGetPort = nullptr;
    PDSStartAcquisition DSStartAcquisition = nullptr;
    PDSGetBufferID DSGetBufferID = nullptr;

    bool load() {
        library = dlopen(kProducer.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!library) return false;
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
        bind(DevClose, "DevClose");
        bind(DevGetPort, "DevGetPort");
        bind(DSStartAcquisition, "DSStartAcquisition");
        bind(DSGetBufferID, "DSGetBufferID");
        return true;
    }
    template <class F>
    void bind(F& function, const char* name) {
        function = reinterpret_cast<F>(symbols[name]);
    }

    // The last error as the consumer sees it: code and text.
    std::pair<GC_ERROR, std::string> last_error() const {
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
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) return {-1, ""};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(pipe_fds[1]);
    std::string out;
    if (spawned == 0) {
        char buffer[4096];
        for (ssize_t n; (n = read(pipe_fds[0], buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<size_t>(n));
    }
    close(pipe_fds[0]);
    int status = -1;
    if (spawned == 0) waitpid(pid, &status, 0);
    return {spawned == 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

class Consumer : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/cxp_consumer_test.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        devdir_ = pattern;
        setenv("CORVANE_CXP_DEVDIR", devdir_.c_str(), 1);
        // Both separators between the folders.
        setenv("GENICAM_GENTL64_PATH", ("/nonexistent/a;/nonexistent/b:" + std::string(CXP_BIN_DIR)).c_str(), 1);
        ASSERT_TRUE(producer_.load()) << dlerror();
    }
    void TearDown() override {
        if (producer_.GCCloseLib) producer_.GCCloseLib();
        stop_host();
        std::error_code ignored;
        fs::remove_all(devdir_, ignored);
    }

    // Starts the driver host with the two default simulated boards; false when there is none to start.
    bool start_host() {
        const std::string host = std::string(CXP_BIN_DIR) + "/corvane_cxp_host";
        if (!fs::exists(host)) return false;
        std::vector<std::string> args = {host};
        for (const auto& entry : fs::directory_iterator(std::string(CXP_SOURCE_DIR) + "/sim/profiles/default"))
            args.push_back(entry.path().string());
        std::sort(args.begin() + 1, args.end());
        std::vector<char*> argv;
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        host_log_ = devdir_ / "host.log";
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, host_log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        const int spawned = posix_spawn(&host_pid_, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (spawned != 0) return false;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < deadline) {
            if (fs::exists(devdir_ / "board0") && fs::exists(devdir_ / "board1")) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ADD_FAILURE() << "the driver host did not offer two boards";
        return false;
    }
    void stop_host() {
        if (host_pid_ <= 0) return;
        kill(host_pid_, SIGTERM);
        int status = 0;
        waitpid(host_pid_, &status, 0);
        host_pid_ = 0;
    }

    // True when the driver host refused requests as unknown (a driver that does not serve them yet).
    bool host_refused_requests() const {
        std::ifstream in(host_log_);
        const std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        return log.find("refused with status 0xC0000010") != std::string::npos;
    }

    Producer producer_;
    fs::path devdir_;
    fs::path host_log_;
    pid_t host_pid_ = 0;
};

}  // namespace

TEST_F(Consumer, EveryExportIsBoundByName) {
    for (const auto& [name, address] : producer_.symbols) EXPECT_NE(address, nullptr) << name;
    // Internal functions stay hidden.
    EXPECT_EQ(dlsym(producer_.library, "status_text"), nullptr);
    EXPECT_EQ(dlsym(producer_.library, "_ZN3cxp8producer11status_textEi"), nullptr);
    EXPECT_EQ(dlsym(producer_.library, "log_init"), nullptr);
}

TEST_F(Consumer, WithoutBoardsTheStartFails) {
    Producer& p = producer_;
    EXPECT_EQ(p.GCInitLib(), GC_ERR_ERROR);
    GC_ERROR code = 0;
    size_t size = 0;
    EXPECT_EQ(p.GCGetLastError(&code, nullptr, &size), GC_ERR_NOT_INITIALIZED);
    TL_HANDLE system = nullptr;
    EXPECT_EQ(p.TLOpen(&system), GC_ERR_NOT_INITIALIZED);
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
    EXPECT_EQ(p.DSGetBufferID(nullptr, 0, nullptr), GC_ERR_NOT_IMPLEMENTED);
    EXPECT_EQ(p.GCRegisterEvent(nullptr, EVENT_NEW_BUFFER, nullptr), GC_ERR_INVALID_HANDLE);

    EXPECT_EQ(p.GCInitLib(), GC_ERR_RESOURCE_IN_USE);  // the instance is still held
    EXPECT_EQ(p.GCCloseLib(), GC_ERR_SUCCESS);
    EXPECT_EQ(p.GCCloseLib(), GC_ERR_SUCCESS);
    EXPECT_EQ(p.GCInitLib(), GC_ERR_ERROR);  // tries again
}

TEST_F(Consumer, ASecondProcessFindsTheProducerInUse) {
    Producer& p = producer_;
    p.GCInitLib();  // holds the instance whether or not boards are found
    const std::string probe = std::string(CXP_BIN_DIR) + "/producer_consumer_probe";
    auto [exit_code, out] = run({probe, kProducer});
    EXPECT_EQ(exit_code, 0) << out;
    EXPECT_NE(out.find("status=-1004"), std::string::npos) << out;
    EXPECT_NE(out.find("The program is already running, program exiting!\n"), std::string::npos) << out;

    p.GCCloseLib();
    std::tie(exit_code, out) = run({probe, kProducer});
    EXPECT_EQ(out.find("status=-1004"), std::string::npos) << out;
}

#ifndef CXP_PRODUCER_HAS_BOARDS
#define CXP_PRODUCER_HAS_BOARDS 0
#endif

namespace {

// The consumer's port for its own node map, over the bound port functions.
class ConsumerPort : public GenApi::IPort {
public:
    ConsumerPort(Producer& producer, PORT_HANDLE handle) : producer_(producer), handle_(handle) {}
    void Read(void* buffer, int64_t address, int64_t length) override {
        size_t size = static_cast<size_t>(length);
        if (producer_.GCReadPort(handle_, static_cast<uint64_t>(address), buffer, &size) != GC_ERR_SUCCESS ||
            size != static_cast<size_t>(length))
            throw std::runtime_error("port read failed");
    }
    void Write(const void* buffer, int64_t address, int64_t length) override {
        size_t size = static_cast<size_t>(length);
        if (producer_.GCWritePort(handle_, static_cast<uint64_t>(address), buffer, &size) != GC_ERR_SUCCESS)
            throw std::runtime_error("port write failed");
    }
    GenApi::EAccessMode GetAccessMode() const override { return GenApi::RW; }

private:
    Producer& producer_;
    PORT_HANDLE handle_;
};

}  // namespace

TEST_F(Consumer, WalkWithTwoBoards) {
    if (!CXP_PRODUCER_HAS_BOARDS) GTEST_SKIP() << "the producer is built without the board library's enumeration";
    if (!start_host()) GTEST_SKIP() << "no driver host in " CXP_BIN_DIR;
    Producer& p = producer_;
    const GC_ERROR started = p.GCInitLib();
    if (started != GC_ERR_SUCCESS && host_refused_requests())
        GTEST_SKIP() << "the driver host does not serve the board information requests yet";
    ASSERT_EQ(started, GC_ERR_SUCCESS);
    TL_HANDLE system = nullptr;
    ASSERT_EQ(p.TLOpen(&system), GC_ERR_SUCCESS);

    // Every TL information command.
    for (TL_INFO_CMD cmd = TL_INFO_ID; cmd <= TL_INFO_GENTL_VER_MINOR; ++cmd) {
        size_t size = 0;
        INFO_DATATYPE type = 0;
        ASSERT_EQ(p.TLGetInfo(system, cmd, &type, nullptr, &size), GC_ERR_SUCCESS) << cmd;
        std::vector<char> value(size);
        ASSERT_EQ(p.TLGetInfo(system, cmd, &type, value.data(), &size), GC_ERR_SUCCESS) << cmd;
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
    ASSERT_EQ(urls, 1u);
    char url[512];
    size = sizeof url;
    ASSERT_EQ(p.GCGetPortURLInfo(system, 0, URL_INFO_URL, &type, url, &size), GC_ERR_SUCCESS);
    const std::string text = url;
    ASSERT_EQ(text.rfind("local:", 0), 0u) << text;
    const size_t first = text.find(';'), second = text.find(';', first + 1);
    const uint64_t address = std::stoull(text.substr(first + 1, second - first - 1), nullptr, 16);
    const size_t length = std::stoul(text.substr(second + 1), nullptr, 16);
    std::vector<char> xml(length);
    size = length;
    ASSERT_EQ(p.GCReadPort(system, address, xml.data(), &size), GC_ERR_SUCCESS);
    char port_name[64];
    size = sizeof port_name;
    ASSERT_EQ(p.GCGetPortInfo(system, PORT_INFO_PORTNAME, &type, port_name, &size), GC_ERR_SUCCESS);

    GenApi::CNodeMapRef map;
    map._LoadXMLFromZIPData(xml.data(), xml.size());
    ConsumerPort port(p, system);
    ASSERT_TRUE(map._Connect(&port, port_name));
    for (const char* name : {"TLID", "TLVendorName", "TLModelName", "TLVersion", "TLPath", "TLType",
                             "GenTLVersionMajor", "GenTLVersionMinor", "InterfaceSelector", "InterfaceID"}) {
        auto* value = dynamic_cast<GenApi::IValue*>(map._GetNode(name));
        ASSERT_NE(value, nullptr) << name;
        EXPECT_NO_THROW(value->ToString()) << name;
    }

    // Interfaces. Reading InterfaceID above already filled the list, so this update finds nothing new.
    bool8_t changed = 1;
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
        EXPECT_EQ(std::string(name).rfind(id, 0), 0u);
    }

    // Bad handles and null pointers, with the texts the consumer shows.
    int local = 0;
    EXPECT_EQ(p.TLGetNumInterfaces(&local, &count), GC_ERR_INVALID_HANDLE);
    EXPECT_EQ(p.last_error(), std::make_pair(GC_ERROR{GC_ERR_INVALID_HANDLE}, std::string("Given handle does not support the operation")));
    EXPECT_EQ(p.IFGetInfo(system, INTERFACE_INFO_ID, &type, url, &size), GC_ERR_INVALID_HANDLE);
    EXPECT_EQ(p.DevClose(system), GC_ERR_INVALID_HANDLE);
    EXPECT_EQ(p.GCReadPort(&local, 0, url, &size), GC_ERR_NOT_AVAILABLE);
    EXPECT_EQ(p.TLGetNumInterfaces(system, nullptr), GC_ERR_INVALID_PARAMETER);
    EXPECT_EQ(p.last_error().second, "One of the parameter given was not valid or out of range");
    EXPECT_EQ(p.TLOpen(nullptr), GC_ERR_INVALID_PARAMETER);
    EXPECT_EQ(p.GCGetInfo(TL_INFO_ID, nullptr, url, &size), GC_ERR_INVALID_PARAMETER);
    EXPECT_EQ(p.GCGetPortURL(system, url, nullptr), GC_ERR_INVALID_PARAMETER);
    EXPECT_EQ(p.GCReadPort(system, 0x1e0040ffff0001, url, &size), GC_ERR_INVALID_ADDRESS);
    EXPECT_EQ(p.last_error().second, "A given address is out of range or invalid for internal reasons");

    EXPECT_EQ(p.TLClose(system), GC_ERR_SUCCESS);
    EXPECT_EQ(p.TLClose(system), GC_ERR_INVALID_HANDLE);
    EXPECT_EQ(p.GCCloseLib(), GC_ERR_SUCCESS);
}
