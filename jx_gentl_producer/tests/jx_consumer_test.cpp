// The jx_* extension functions as a consumer meets them: corvane_cxp.cti loaded with dlopen, every extension
// bound by name with the pointer types of the consumer's header, over the driver host with the simulated
// quad CXP-12 board and its four-link camera.
#include <corvane_cxp/jx_extensions.h>
#include <cxp_gentl/gentl.h>

#include <GenApi/GenApi.h>
#include <cxp_testing/temp_folder.h>
#include <gtest/gtest.h>

#include "driver_host.h"

#include <program_folder.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <map>
#include <string>
#include <thread>
#include <vector>


namespace {

namespace fs = std::filesystem;

// Every extension, bound by name.
struct Extensions {
// One list drives both the member declarations and the binding, so the two cannot drift apart. A
// name added here needs a matching name_fn pointer type in the extension header, or the struct
// does not compile.
#define JX_FUNCTIONS(X)                                                                                        \
    X(jx_init_log) X(jx_uninit_log) X(jx_set_language) X(jx_genapi_call_command) X(jx_genapi_set_string)       \
    X(jx_genapi_get_string) X(jx_genapi_set_integer) X(jx_genapi_get_integer) X(jx_genapi_set_float)          \
    X(jx_genapi_get_float) X(jx_genapi_set_register) X(jx_genapi_get_register) X(jx_genapi_load_ini)          \
    X(jx_genapi_save_ini) X(jx_get_xml_info) X(jx_get_features) X(jx_get_nodes) X(jx_get_access)              \
    X(jx_get_integer_info) X(jx_get_float_info) X(jx_get_enum_info) X(jx_node_register) X(jx_get_xml)         \
    X(jx_get_node_info) X(jx_get_enum_array) X(jx_get_node_state) X(jx_register_event_cb)                     \
    X(jx_sim_register_handle) X(jx_sim_unregister_handle) X(jx_sim_get_xml) X(jx_sim_find)
// Each member carries the exported function's own name and starts as null, so a symbol that was
// not bound stays recognisable.
#define JX_MEMBER(name) name##_fn name = nullptr;
    JX_FUNCTIONS(JX_MEMBER)
#undef JX_MEMBER
    std::vector<std::string> missing;

    // Collects the names that dlsym cannot find instead of stopping at the first. The first test
    // asserts that the list is empty, which reports a lost export by name rather than as a crash
    // through a null pointer.
    void bind(void* library) {
#define JX_BIND(name)                                                         \
    name = reinterpret_cast<name##_fn>(dlsym(library, #name));                 \
    if (!name) missing.push_back(#name);
        JX_FUNCTIONS(JX_BIND)
#undef JX_BIND
    }
};

template <class F>
F gentl(void* library, const char* name) {
    // The cast is unchecked: F has to be the pointer type that belongs to the name, and an unknown
    // name yields null, which most callers here would call straight away.
    return reinterpret_cast<F>(dlsym(library, name));
}

// The handles of the open modules.
struct Modules {
    TL_HANDLE system = nullptr;
    IF_HANDLE iface = nullptr;
    DEV_HANDLE device = nullptr;
    PORT_HANDLE remote = nullptr;
};

// Each test gets its own folder and fixture object but shares one loaded library, because the
// symlinks lead to the same file and nothing calls dlclose. State inside the library therefore
// survives from test to test unless TearDown closes it.
class JxConsumer : public ::testing::Test {
protected:
    void SetUp() override {
        // The library's runtime folder is the test program's (program_folder.h): what an earlier test's host or
        // boards left there goes.
        host_testing::empty_folder(host_testing::program_runtime_folder());
        // A private producer folder: the settings file and user sets stay inside the test's folder.
        const fs::path folder = dir_ / "producer";
        fs::create_directories(folder);
        fs::create_symlink(fs::path(CXP_BIN_DIR) / "corvane_cxp.cti", folder / "corvane_cxp.cti");
        fs::create_directory_symlink(fs::path(CXP_BIN_DIR) / "xml", folder / "xml");
        // Set before the library is loaded and initialised, so that whichever step reads the
        // variable finds this test's folder and not the build folder.
        setenv("GENICAM_GENTL64_PATH", folder.c_str(), 1);
        // RTLD_NOW makes an unresolved dependency fail here, where dlerror can explain it, and not
        // at a first call. RTLD_LOCAL keeps the exports out of the global scope, so the functions
        // have to be reached through dlsym.
        library_ = dlopen((folder / "corvane_cxp.cti").c_str(), RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(library_, nullptr) << dlerror();
        jx_.bind(library_);
        // These members have the names of the GenTL functions, so a plain GCInitLib() in a test
        // body calls through the pointer bound here.
        GCInitLib = gentl<PGCInitLib>(library_, "GCInitLib");
        GCCloseLib = gentl<PGCCloseLib>(library_, "GCCloseLib");
        GCGetLastError = gentl<PGCGetLastError>(library_, "GCGetLastError");
    }
    void TearDown() override {
        // The library stays loaded between tests: close the system so that the next test opens its own.
        if (system_) gentl<PTLClose>(library_, "TLClose")(system_);
        // The pointer is null when SetUp gave up at dlopen; TearDown runs in that case too.
        if (GCCloseLib) GCCloseLib();
        // The host goes last, so that closing the system and the library can still reach the
        // simulated board.
        gentl_consumer::stop_driver_host(&host_);
    }

    // The driver host with the quad CXP-12 board (one camera on four links).
    bool start_host() {
        const std::string profile = std::string(CXP_SOURCE_DIR) + "/sim/profiles/default/board1_quad_cxp12_enhanced.json";
        return gentl_consumer::start_driver_host({profile}, dir_ / "host.log", &host_);
    }

    // Library, system, the board's interface in CXP mode 0, its device and the camera's port.
    bool open_modules(Modules* m) {
        // Stops at the first step that fails and returns false without undoing the earlier ones;
        // TearDown cleans up. The order matters: the host must serve the board before the library
        // looks for it, and each list must be updated before an entry is opened from it.
        if (!start_host()) return false;
        if (GCInitLib() != GC_ERR_SUCCESS) return false;
        auto TLOpen = gentl<PTLOpen>(library_, "TLOpen");
        auto TLUpdateInterfaceList = gentl<PTLUpdateInterfaceList>(library_, "TLUpdateInterfaceList");
        auto TLGetInterfaceID = gentl<PTLGetInterfaceID>(library_, "TLGetInterfaceID");
        auto TLOpenInterface = gentl<PTLOpenInterface>(library_, "TLOpenInterface");
        auto IFUpdateDeviceList = gentl<PIFUpdateDeviceList>(library_, "IFUpdateDeviceList");
        auto IFOpenDevice = gentl<PIFOpenDevice>(library_, "IFOpenDevice");
        auto DevGetPort = gentl<PDevGetPort>(library_, "DevGetPort");
        if (TLOpen(&m->system) != 0) return false;
        // Noted at once, so that TearDown closes the system even if one of the following steps
        // fails.
        system_ = m->system;
        if (TLUpdateInterfaceList(m->system, nullptr, 1000) != 0) return false;
        char id[256] = {};
        size_t size = sizeof id;
        if (TLGetInterfaceID(m->system, 0, id, &size) != 0 || TLOpenInterface(m->system, id, &m->iface) != 0)
            return false;
        // Mode 0 puts the four links into one device, which suits the four-link camera. It is set
        // before the device list is updated, so that "device0" is listed under this grouping.
        if (jx_.jx_genapi_set_integer(m->iface, "CxpMode", 0) != 0) return false;
        if (IFUpdateDeviceList(m->iface, nullptr, 1000) != 0) return false;
        if (IFOpenDevice(m->iface, "device0", DEVICE_ACCESS_CONTROL, &m->device) != 0) return false;
        return DevGetPort(m->device, &m->remote) == 0;
    }

    // Asks twice, first for the text's length and then with a buffer. The code returned is the one
    // from the second call, so the function relies on GCGetLastError leaving the stored error
    // alone.
    GC_ERROR last_error() {
        GC_ERROR code = 0;
        size_t size = 0;
        GCGetLastError(&code, nullptr, &size);
        std::vector<char> text(size + 1);
        GCGetLastError(&code, text.data(), &size);
        return code;
    }

    // The names of the root features and the nodes of every root category.
    std::vector<std::string> root_names(void* handle) {
        // The usual two-step query: a null array yields the count, then an array of that capacity
        // is filled. The names are copied into strings, so the result does not depend on how long
        // the producer keeps its own.
        size_t count = 0;
        EXPECT_EQ(jx_.jx_get_features(handle, nullptr, &count), 0);
        std::vector<jx_feature_record> records(count);
        jx_feature_record* array = records.data();
        EXPECT_EQ(jx_.jx_get_features(handle, &array, &count), 0);
        std::vector<std::string> names;
        for (const jx_feature_record& r : records) names.push_back(r.name);
        return names;
    }

    // Every RW value node of a module as text (through jx_get_nodes and jx_genapi_get_string).
    std::map<std::string, std::string> rw_values(void* handle) {
        // The snapshot that the feature-set tests compare before and after a load. Being a map, it
        // holds a feature listed under two categories once, and two snapshots are equal only if
        // names and values both match.
        std::map<std::string, std::string> values;
        for (const std::string& category : root_names(handle)) {
            size_t count = 0;
            jx_node_record* none = nullptr;
            // A root feature that is not a category is refused by jx_get_nodes, so it is skipped
            // here and not counted as a failure.
            if (jx_.jx_get_nodes(handle, category.c_str(), &none, &count) != 0) continue;
            std::vector<jx_node_record> nodes(count);
            jx_node_record* array = nodes.data();
            EXPECT_EQ(jx_.jx_get_nodes(handle, category.c_str(), &array, &count), 0);
            for (const jx_node_record& node : nodes) {
                // The fields are copied out first because the records are packed: at 13 bytes
                // each, the second one starts at an odd address, and gtest's macros would
                // otherwise bind references to unaligned members.
                const char* name = node.name;
                const int32_t type = node.type;
                if (type == JX_TYPE_COMMAND || type == JX_TYPE_REGISTER || type == JX_TYPE_CATEGORY) continue;
                int32_t access = 0;
                EXPECT_EQ(jx_.jx_get_access(handle, name, &access), 0) << name;
                // Read-only values may change by themselves and cannot be restored by a load, so
                // they would make snapshots differ for no reason.
                if (access != JX_ACCESS_RW) continue;
                char text[256] = {};
                size_t size = sizeof text;
                EXPECT_EQ(jx_.jx_genapi_get_string(handle, name, text, &size), 0) << name;
                values[name] = text;
            }
        }
        return values;
    }

    std::string path(const char* name) const { return (dir_ / name).string(); }
    // Widens character by character, which is correct for ASCII paths and not for multi-byte ones.
    static std::wstring wide(const std::string& text) { return std::wstring(text.begin(), text.end()); }
    static std::string read_file(const std::string& file) {
        std::ifstream in(file, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    // The temporary stream closes at the end of the statement, so the text has reached the file
    // before the caller hands the path to the producer.
    static void write_file(const std::string& file, const std::string& text) {
        std::ofstream(file, std::ios::binary) << text;
    }

    // Must stay declared above dir_, whose initialiser reads it; members are initialised in order
    // of declaration.
    cxp::test::temp_folder folder_{"cxp_jx_test"};
    const fs::path dir_ = folder_.path();
    void* library_ = nullptr;
    pid_t host_ = 0;
    TL_HANDLE system_ = nullptr;
    Extensions jx_;
    PGCInitLib GCInitLib = nullptr;
    PGCCloseLib GCCloseLib = nullptr;
    PGCGetLastError GCGetLastError = nullptr;
};

// Raw bytes of a record.
template <class T>
T at(const void* base, size_t offset) {
    // Copies instead of dereferencing because the offsets used below are often unaligned for T,
    // such as a pointer at byte 13.
    T value;
    std::memcpy(&value, static_cast<const char*>(base) + offset, sizeof value);
    return value;
}

}  // namespace

// Runs one table of calls in two states, before GCInitLib and between GCInitLib and TLOpen. In the
// second state it also checks which functions store their status as the last error.
TEST_F(JxConsumer, EveryExtensionAnswersNotInitialisedUntilTheSystemIsOpen) {
    ASSERT_TRUE(jx_.missing.empty()) << jx_.missing.front();
    int dummy = 0;
    // A non-null address that is no module. With a system open such a handle gives
    // GC_ERR_NOT_AVAILABLE, so the status expected here shows that the check for an open system
    // comes before the handle check.
    void* h = &dummy;
    size_t size = 8;
    int64_t i = 0;
    double f = 0;
    int32_t access = 0;
    uint8_t state[2] = {};
    uint64_t alias = 0;
    char text[8] = {};
    jx_node_info info{};
    jx_xml_info xml{};
    jx_text current;
    jx_text_list list;
    uint32_t count = 0;
    jx_feature_entry* results = nullptr;
    jx_feature_record* features = nullptr;
    jx_node_record* nodes = nullptr;
    jx_enum_entry* entries = nullptr;
    jx_enum_text now{};
    const wchar_t* file = L"/nonexistent";
    void* node = nullptr;
    auto callback = [](void*) {};
    // Group A stores its status as the last error; the others do not.
    struct Case {
        const char* name;
        bool stored;
        std::function<int32_t()> call;
    };
    // The calls are kept as closures, so that the same table can be run in both states. They
    // capture by reference and share outputs such as size, i and f.
    const std::vector<Case> cases = {
        {"call_command", true, [&] { return jx_.jx_genapi_call_command(h, "x"); }},
        {"set_string", true, [&] { return jx_.jx_genapi_set_string(h, "x", "1"); }},
        {"get_string", true, [&] { return jx_.jx_genapi_get_string(h, "x", text, &size); }},
        {"set_integer", true, [&] { return jx_.jx_genapi_set_integer(h, "x", 1); }},
        {"get_integer", true, [&] { return jx_.jx_genapi_get_integer(h, "x", &i); }},
        {"set_float", true, [&] { return jx_.jx_genapi_set_float(h, "x", 1); }},
        {"get_float", true, [&] { return jx_.jx_genapi_get_float(h, "x", &f); }},
        {"set_register", true, [&] { return jx_.jx_genapi_set_register(h, "x", text, &size); }},
        {"get_register", true, [&] { return jx_.jx_genapi_get_register(h, "x", text, &size); }},
        {"load_ini", true, [&] { return jx_.jx_genapi_load_ini(h, file, &results, &count); }},
        {"save_ini", true, [&] { return jx_.jx_genapi_save_ini(h, file); }},
        {"get_xml_info", false, [&] { return jx_.jx_get_xml_info(h, &xml); }},
        {"get_features", false, [&] { return jx_.jx_get_features(h, &features, &size); }},
        {"get_nodes", false, [&] { return jx_.jx_get_nodes(h, "Root", &nodes, &size); }},
        {"get_access", false, [&] { return jx_.jx_get_access(h, "x", &access); }},
        {"get_integer_info", false, [&] { return jx_.jx_get_integer_info(h, "x", &i, &i, &i, &i); }},
        {"get_float_info", false, [&] { return jx_.jx_get_float_info(h, "x", &f, &f, &f, &f); }},
        {"get_enum_info", false, [&] { return jx_.jx_get_enum_info(h, "x", &current, &list); }},
        {"node_register", false, [&] { return jx_.jx_node_register(h, "x", callback, &node); }},
        {"get_xml", false, [&] { return jx_.jx_get_xml(h, 0, text, &size); }},
        {"get_node_info", false, [&] { return jx_.jx_get_node_info(h, "x", &info); }},
        {"get_enum_array", false, [&] { return jx_.jx_get_enum_array(h, "x", &now, &entries, &count); }},
        {"get_node_state", false, [&] { return jx_.jx_get_node_state(h, "x", state); }},
        {"register_event_cb", false, [&] { return jx_.jx_register_event_cb(h, 0, nullptr, nullptr); }},
        {"sim_register_handle", false, [&] { return jx_.jx_sim_register_handle(h, &alias); }},
        {"sim_unregister_handle", false, [&] { return jx_.jx_sim_unregister_handle(1); }},
        {"sim_get_xml", false, [&] { return jx_.jx_sim_get_xml(1, 0, text, &size); }},
        {"sim_find", false, [&] { return jx_.jx_sim_find(1, "x", &alias); }},
    };
    // Before GCInitLib, then after it but before TLOpen.
    for (const Case& c : cases) EXPECT_EQ(c.call(), GC_ERR_NOT_INITIALIZED) << c.name;
    // The board is being served and the library is initialised from here on, so the refusals in
    // the next loop can come only from the system not being open.
    ASSERT_TRUE(start_host());
    ASSERT_EQ(GCInitLib(), GC_ERR_SUCCESS);
    for (const Case& c : cases) {
        jx_.jx_genapi_get_integer(nullptr, "x", &i);  // a stored -1002 ...
        EXPECT_EQ(last_error(), GC_ERR_NOT_INITIALIZED);
        // ... then a different last error, to see whether the case stores its own.
        gentl<PTLClose>(library_, "TLClose")(nullptr);
        // The marker has to differ from GC_ERR_NOT_INITIALIZED. If both were equal, a function
        // that stores its status could not be told from one that does not.
        const GC_ERROR marker = last_error();
        ASSERT_NE(marker, GC_ERR_NOT_INITIALIZED);
        EXPECT_EQ(c.call(), GC_ERR_NOT_INITIALIZED) << c.name;
        // A storing function replaces the marker with its own status; any other must leave the
        // marker standing even though it failed.
        EXPECT_EQ(last_error(), c.stored ? GC_ERR_NOT_INITIALIZED : marker) << c.name;
    }
    // The log functions need nothing.
    EXPECT_EQ(jx_.jx_set_language(JX_LANGUAGE_ENGLISH), 0);
    EXPECT_EQ(jx_.jx_uninit_log(), 0);
}

// First a table of refusals, then the positive side: which node map a handle leads to, how sizes
// are reported, and whether the camera's XML can be fetched.
TEST_F(JxConsumer, HandleKindsAndArgumentChecksAnswerTheirStatuses) {
    Modules m;
    ASSERT_TRUE(open_modules(&m));
    int not_a_module = 0;
    int64_t i = 0;
    int32_t access = 0;
    // Shared by several cases through their captures and possibly changed by the calls, so a case
    // that depends on a certain value has to set it itself, as the short buffer case does with 4.
    size_t size = 0;
    void* node = nullptr;
    char buffer[64] = {};
    jx_xml_info xml{};
    jx_text current;
    jx_text_list list;
    uint8_t state[2] = {};
    auto callback = [](void*) {};
    struct Case {
        const char* what;
        std::function<int32_t()> call;
        int32_t status;
    };
    // The statuses are pinned one by one because the same mistake is answered differently. A null
    // name gives GC_ERR_ERROR for an integer on the camera, GC_ERR_NOT_INITIALIZED for a register
    // on the device and GC_ERR_ERROR for a register on the system. Merging these checks would
    // change what consumers see.
    const std::vector<Case> cases = {
        {"null handle", [&] { return jx_.jx_genapi_get_integer(nullptr, "Width", &i); }, GC_ERR_NOT_INITIALIZED},
        {"no module", [&] { return jx_.jx_genapi_get_integer(&not_a_module, "Width", &i); }, GC_ERR_NOT_AVAILABLE},
        {"no module, list", [&] { return jx_.jx_get_features(&not_a_module, nullptr, &size); }, GC_ERR_NOT_AVAILABLE},
        {"event callback on a module", [&] { return jx_.jx_register_event_cb(m.device, 1, nullptr, nullptr); },
         GC_ERR_NOT_IMPLEMENTED},
        {"event callback on no module", [&] { return jx_.jx_register_event_cb(&not_a_module, 1, nullptr, nullptr); },
         GC_ERR_NOT_AVAILABLE},
        {"null name", [&] { return jx_.jx_genapi_get_integer(m.remote, nullptr, &i); }, GC_ERR_ERROR},
        {"null value", [&] { return jx_.jx_genapi_get_integer(m.remote, "Width", nullptr); }, GC_ERR_ERROR},
        {"null text", [&] { return jx_.jx_genapi_set_string(m.remote, "Width", nullptr); }, GC_ERR_ERROR},
        {"null size", [&] { return jx_.jx_genapi_get_string(m.system, "TLVendorName", buffer, nullptr); }, GC_ERR_ERROR},
        {"null register buffer", [&] { return jx_.jx_genapi_set_register(m.device, "x", nullptr, &size); },
         GC_ERR_INVALID_PARAMETER},
        {"device register, null name", [&] { return jx_.jx_genapi_get_register(m.device, nullptr, buffer, &size); },
         GC_ERR_NOT_INITIALIZED},
        {"system register, null name", [&] { return jx_.jx_genapi_get_register(m.system, nullptr, buffer, &size); },
         GC_ERR_ERROR},
        {"missing feature", [&] { return jx_.jx_genapi_get_integer(m.remote, "NoSuchFeature", &i); },
         FEATURE_ERR_NOT_FOUND},
        {"null xml record", [&] { return jx_.jx_get_xml_info(m.iface, nullptr); }, GC_ERR_ERROR},
        {"null count", [&] { return jx_.jx_get_features(m.iface, nullptr, nullptr); }, GC_ERR_INVALID_PARAMETER},
        {"null category", [&] { return jx_.jx_get_nodes(m.iface, nullptr, nullptr, &size); }, GC_ERR_INVALID_PARAMETER},
        {"leaf is no root category", [&] { return jx_.jx_get_nodes(m.remote, "Width", nullptr, &size); },
         FEATURE_ERR_NOT_FOUND},
        {"Root itself", [&] { return jx_.jx_get_nodes(m.system, "Root", nullptr, &size); }, FEATURE_ERR_NOT_FOUND},
        {"access, null output", [&] { return jx_.jx_get_access(m.remote, "Width", nullptr); }, GC_ERR_INVALID_PARAMETER},
        {"access, missing node", [&] { return jx_.jx_get_access(m.remote, "NoSuchFeature", &access); }, GC_ERR_ERROR},
        {"enum info, null list", [&] { return jx_.jx_get_enum_info(m.remote, "PixelFormat", &current, nullptr); },
         GC_ERR_ERROR},
        {"enum info on an integer", [&] { return jx_.jx_get_enum_info(m.remote, "Width", &current, &list); },
         FEATURE_ERR_NOT_ENUM},
        {"register, null callback", [&] { return jx_.jx_node_register(m.remote, "Width", nullptr, &node); },
         GC_ERR_INVALID_PARAMETER},
        {"register, missing node", [&] { return jx_.jx_node_register(m.remote, "NoSuchFeature", callback, &node); },
         GC_ERR_ERROR},
        {"xml, null size", [&] { return jx_.jx_get_xml(m.device, 0, buffer, nullptr); }, GC_ERR_INVALID_PARAMETER},
        {"xml, short buffer", [&] { size = 4; return jx_.jx_get_xml(m.device, 0, buffer, &size); },
         GC_ERR_BUFFER_TOO_SMALL},
        {"node state, missing node", [&] { return jx_.jx_get_node_state(m.remote, "NoSuchFeature", state); },
         GC_ERR_ERROR},
    };
    for (const Case& c : cases) EXPECT_EQ(c.call(), c.status) << c.what;

    // Each handle kind reaches its own map: Width only in the camera's, the XML information per module.
    EXPECT_EQ(jx_.jx_genapi_get_integer(m.remote, "Width", &i), 0);
    EXPECT_GT(i, 0);
    // The camera's feature must not leak into the device's map, although the camera was reached
    // through that device.
    EXPECT_EQ(jx_.jx_genapi_get_integer(m.device, "Width", &i), FEATURE_ERR_NOT_FOUND);
    EXPECT_EQ(jx_.jx_get_xml_info(m.system, &xml), 0);
    EXPECT_STREQ(xml.file_name, "");
    EXPECT_STREQ(xml.vendor, "Brenly");
    EXPECT_EQ(jx_.jx_get_xml_info(m.device, &xml), 0);
    EXPECT_NE(std::string(xml.file_name).find("TLDevice"), std::string::npos) << xml.file_name;
    EXPECT_EQ(jx_.jx_get_xml_info(m.remote, &xml), 0);
    char vendor[64] = {};
    size = sizeof vendor;
    // The vendor in the camera's XML record is compared with what the camera itself reports, so
    // the test holds for whichever camera the profile describes.
    EXPECT_EQ(jx_.jx_genapi_get_string(m.remote, "DeviceVendorName", vendor, &size), 0);
    EXPECT_STREQ(xml.vendor, vendor);

    // A text exactly as long as the buffer leaves no room for the terminator.
    size = 0;
    ASSERT_EQ(jx_.jx_genapi_get_string(m.remote, "DeviceVendorName", buffer, &size), GC_ERR_BUFFER_TOO_SMALL);
    // The size reported includes the terminator. For a text of 6 characters it is 7; a buffer of 6
    // is then refused and size is set back to 7, so a caller can retry with what it was told.
    const size_t needed = size;
    size = needed - 1;
    EXPECT_EQ(jx_.jx_genapi_get_string(m.remote, "DeviceVendorName", buffer, &size), GC_ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(size, needed);
    EXPECT_EQ(last_error(), GC_ERR_BUFFER_TOO_SMALL);

    // The module's XML through its port equals what GCGetPortURL names; the camera's loads with GenApi.
    size = 0;
    // Unlike jx_genapi_get_string with size 0, a null buffer is a plain size query here and
    // answers success.
    ASSERT_EQ(jx_.jx_get_xml(m.remote, 0, nullptr, &size), 0);
    std::vector<char> camera_xml(size);
    ASSERT_EQ(jx_.jx_get_xml(m.remote, 0, camera_xml.data(), &size), 0);
    EXPECT_EQ(size, camera_xml.size());
    // The description may come as a ZIP archive, which begins with "PK", or as plain XML with a
    // RegisterDescription element. The minimum keeps the string from reading past a result shorter
    // than two bytes.
    EXPECT_TRUE(std::string(camera_xml.data(), std::min<size_t>(size, 2)) == "PK" ||
                std::string(camera_xml.data(), size).find("RegisterDescription") != std::string::npos);
}

// Consumers are built against these record layouts, so the fields are read at fixed byte offsets
// and not through the header's structs. A changed member order or padding then fails here, even if
// header and producer changed together.
TEST_F(JxConsumer, RecordsHaveTheirLayoutsByteByByte) {
    Modules m;
    ASSERT_TRUE(open_modules(&m));
    // The system's description is ours: two root categories, eight and three features.
    size_t count = 0;
    ASSERT_EQ(jx_.jx_get_features(m.system, nullptr, &count), 0);
    ASSERT_EQ(count, 2u);
    // Two records of 16 bytes: name pointer at 0, type at 8, access at 12. The 0xee filling makes
    // untouched bytes recognisable.
    std::vector<unsigned char> bytes(16 * 2, 0xee);
    auto* features = reinterpret_cast<jx_feature_record*>(bytes.data());
    // On input count is the capacity of the array. One record is too few for two, so the call must
    // report 2 and write no part of the array.
    count = 1;
    EXPECT_EQ(jx_.jx_get_features(m.system, &features, &count), GC_ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(bytes[0], 0xee) << "nothing written to a short array";
    // count still holds the 2 that the refused call reported, which is now the right capacity.
    ASSERT_EQ(jx_.jx_get_features(m.system, &features, &count), 0);
    EXPECT_STREQ(at<const char*>(bytes.data(), 0), "SystemInformation");
    EXPECT_EQ(at<int32_t>(bytes.data(), 8), JX_TYPE_CATEGORY);
    EXPECT_EQ(at<int32_t>(bytes.data(), 12), JX_ACCESS_RO);
    EXPECT_STREQ(at<const char*>(bytes.data(), 16), "InterfaceEnumeration");
    // The names live in the producer's cache: a second call hands out the same pointers.
    const char* first = at<const char*>(bytes.data(), 0);
    ASSERT_EQ(jx_.jx_get_features(m.system, &features, &count), 0);
    EXPECT_EQ(at<const char*>(bytes.data(), 0), first);

    // Node records: 13 bytes each, packed.
    ASSERT_EQ(jx_.jx_get_nodes(m.system, "InterfaceEnumeration", nullptr, &count), 0);
    ASSERT_EQ(count, 3u);
    // Three records take 39 bytes, so byte 39 is a guard behind the last one. A producer that
    // padded its records to 16 bytes would overwrite it.
    std::vector<unsigned char> nodes(13 * 3 + 1, 0xee);
    auto* node_array = reinterpret_cast<jx_node_record*>(nodes.data());
    ASSERT_EQ(jx_.jx_get_nodes(m.system, "InterfaceEnumeration", &node_array, &count), 0);
    const char* expected[] = {"InterfaceUpdateList", "InterfaceSelector", "InterfaceID"};
    const int32_t types[] = {JX_TYPE_COMMAND, JX_TYPE_INTEGER, JX_TYPE_STRING};
    for (size_t n = 0; n < 3; ++n) {
        EXPECT_STREQ(at<const char*>(nodes.data(), 13 * n), expected[n]) << n;
        // For n = 1 the name is read at 13, the type at 21 and the last byte at 25.
        EXPECT_EQ(at<int32_t>(nodes.data(), 13 * n + 8), types[n]) << n;
        EXPECT_EQ(nodes[13 * n + 12], 0) << n;
    }
    EXPECT_EQ(nodes[39], 0xee) << "nothing past the third record";

    // Node information, 48 bytes: an integer, a float, an enumeration and a string.
    std::vector<unsigned char> info(48, 0xee);
    // The same 48 bytes are reused for an integer, a float and an enumeration, so each call has to
    // write the type at offset 0 anew.
    auto* record = reinterpret_cast<jx_node_info*>(info.data());
    ASSERT_EQ(jx_.jx_get_node_info(m.remote, "Width", record), 0);
    int64_t value = 0, min = 0, max = 0, inc = 0;
    // Supplies the reference values by another route. The order differs between the two: this call
    // gives value, min, max, inc, while the record holds min at 8, max at 16, inc at 24 and the
    // value at 32.
    ASSERT_EQ(jx_.jx_get_integer_info(m.remote, "Width", &value, &min, &max, &inc), 0);
    EXPECT_EQ(at<int32_t>(info.data(), 0), JX_TYPE_INTEGER);
    EXPECT_EQ(at<int32_t>(info.data(), 4), JX_ACCESS_RW);
    EXPECT_EQ(at<int64_t>(info.data(), 8), min);
    EXPECT_EQ(at<int64_t>(info.data(), 16), max);
    EXPECT_EQ(at<int64_t>(info.data(), 24), inc);
    EXPECT_EQ(at<int64_t>(info.data(), 32), value);
    EXPECT_EQ(min, 8);
    EXPECT_EQ(inc, 8);
    EXPECT_EQ(at<int32_t>(info.data(), 40), JX_VISIBILITY_BEGINNER);

    ASSERT_EQ(jx_.jx_get_node_info(m.remote, "ExposureTime", record), 0);
    double fvalue = 0, fmin = 0, fmax = 0, finc = 0;
    ASSERT_EQ(jx_.jx_get_float_info(m.remote, "ExposureTime", &fvalue, &fmin, &fmax, &finc), 0);
    EXPECT_EQ(at<int32_t>(info.data(), 0), JX_TYPE_FLOAT);
    // Floats use the same slots as integers: the minimum at 8, the maximum at 16 and the current
    // value at 32.
    EXPECT_EQ(at<double>(info.data(), 8), 1.0);
    EXPECT_EQ(at<double>(info.data(), 16), fmax);
    EXPECT_EQ(at<double>(info.data(), 32), fvalue);

    jx_text current;
    // The list starts with an entry that must disappear: the call has to replace the contents, not
    // append to them. The check that the first name is "Off" would catch a leftover.
    jx_text_list symbolics = {"stale"};
    ASSERT_EQ(jx_.jx_get_enum_info(m.remote, "TestPattern", &current, &symbolics), 0);
    ASSERT_EQ(jx_.jx_get_node_info(m.remote, "TestPattern", record), 0);
    EXPECT_EQ(at<int32_t>(info.data(), 0), JX_TYPE_ENUMERATION);
    size_t longest = 0;
    // For an enumeration, offset 8 holds the longest name's size with its terminator and offset 12
    // the number of entries. A caller can size its name buffers from these two before asking for
    // the entries.
    for (const std::string& s : symbolics) longest = std::max(longest, s.size() + 1);
    EXPECT_EQ(at<uint32_t>(info.data(), 8), longest);
    EXPECT_EQ(at<uint32_t>(info.data(), 12), symbolics.size());
    EXPECT_EQ(symbolics.front(), "Off");

    // Enumeration entries: 20 bytes each, names into the caller's buffers.
    uint32_t n = 0;
    jx_enum_text now{};
    // One buffer per entry and one more at the back for the current value's name. The records keep
    // raw pointers into these vectors, so they must not be resized until the results have been
    // read.
    std::vector<std::vector<char>> texts(symbolics.size() + 1, std::vector<char>(64));
    now.name = texts.back().data();
    now.name_length = 64;
    std::vector<unsigned char> entries(20 * symbolics.size());
    // Prepares each 20-byte entry as a caller would: the buffer's address at 0 and its capacity at
    // 8. The value at 12 is left for the producer to fill.
    for (size_t k = 0; k < symbolics.size(); ++k) {
        char* name = texts[k].data();
        uint32_t capacity = 64;
        std::memcpy(entries.data() + 20 * k, &name, sizeof name);
        std::memcpy(entries.data() + 20 * k + 8, &capacity, sizeof capacity);
    }
    auto* entry_array = reinterpret_cast<jx_enum_entry*>(entries.data());
    n = static_cast<uint32_t>(symbolics.size());
    ASSERT_EQ(jx_.jx_get_enum_array(m.remote, "TestPattern", &now, &entry_array, &n), 0);
    ASSERT_EQ(n, symbolics.size());
    for (size_t k = 0; k < n; ++k) {
        EXPECT_STREQ(texts[k].data(), symbolics[k].c_str());
        // The field that carried the capacity 64 comes back as the size used, terminator included,
        // so "Off" gives 4.
        EXPECT_EQ(at<uint32_t>(entries.data(), 20 * k + 8), symbolics[k].size() + 1);
    }
    EXPECT_EQ(at<int64_t>(entries.data(), 12), 0) << "Off";
    // The second entry starts at byte 20, so its value lies at 32.
    EXPECT_EQ(at<int64_t>(entries.data(), 20 + 12), 1) << "GreyHorizontalRamp";
    EXPECT_STREQ(now.name, current.c_str());

    // Node state: [0] streamable, [1] exists.
    uint8_t state[2] = {9, 9};
    ASSERT_EQ(jx_.jx_get_node_state(m.remote, "Width", state), 0);
    EXPECT_EQ(state[1], 1);
}

namespace {
// The counters belong to the process and are not reset, so the counts checked below are totals
// over the whole test. The two plain variables after them are written by the callback and read by
// the test only after the writing thread has been joined.
std::atomic<int> g_width_calls{0};
std::atomic<int> g_other_calls{0};
std::thread::id g_callback_thread;
void* g_callback_node = nullptr;
void on_width(void* node) {
    g_callback_node = node;
    g_callback_thread = std::this_thread::get_id();
    ++g_width_calls;
}
void on_width_too(void*) { ++g_other_calls; }
}  // namespace

TEST_F(JxConsumer, NodeCallbacksFireOncePerChangeOnTheWritingThread) {
    Modules m;
    ASSERT_TRUE(open_modules(&m));
    void* node = nullptr;
    void* again = nullptr;
    // The viewer registers on every redraw: the same pair keeps one registration.
    ASSERT_EQ(jx_.jx_node_register(m.remote, "Width", on_width, &node), 0);
    // Five repeats of the same node and function must give back the same node pointer and add no
    // registration; the count of 1 after the first write proves the latter.
    for (int redraw = 0; redraw < 5; ++redraw) ASSERT_EQ(jx_.jx_node_register(m.remote, "Width", on_width, &again), 0);
    EXPECT_EQ(again, node);
    // Another function on the same node is a registration of its own and is called in addition to
    // the first.
    ASSERT_EQ(jx_.jx_node_register(m.remote, "Width", on_width_too, &again), 0);

    int64_t width = 0, min = 0, max = 0, inc = 0;
    ASSERT_EQ(jx_.jx_get_integer_info(m.remote, "Width", &width, &min, &max, &inc), 0);
    // Picks a valid value that differs from the current one, so that the write is a real change.
    // One step down is taken if it stays in range: with min 8 and inc 8, a width of 64 becomes 56,
    // while a width of 8 becomes 16.
    const int64_t target = width - inc >= min ? width - inc : width + inc;
    std::thread::id writer;
    // The write runs on a thread that registered nothing, so the test can tell a callback on the
    // writing thread from one on the registering thread or on a thread of the producer.
    std::thread thread([&] {
        writer = std::this_thread::get_id();
        EXPECT_EQ(jx_.jx_genapi_set_integer(m.remote, "Width", target), 0);
    });
    // The join makes the thread ids and the node pointer readable without a lock. It also shows
    // that the callbacks had run by the time the write returned, as nothing waits for them
    // afterwards.
    thread.join();
    EXPECT_EQ(g_width_calls.load(), 1);
    EXPECT_EQ(g_other_calls.load(), 1);
    EXPECT_EQ(g_callback_thread, writer);
    EXPECT_EQ(g_callback_node, node);
    // A second change: one more call each.
    ASSERT_EQ(jx_.jx_genapi_set_integer(m.remote, "Width", width), 0);
    // Writing the original width back is a change as well, and the totals go from 1 to 2.
    EXPECT_EQ(g_width_calls.load(), 2);
    EXPECT_EQ(g_other_calls.load(), 2);
}

// Follows an alias through its life: registration, lookup by name, fetching XML, removal, and what
// remains when the device behind it is closed.
TEST_F(JxConsumer, AliasHandlesStandForADeviceAndItsModules) {
    Modules m;
    ASSERT_TRUE(open_modules(&m));
    uint64_t alias = 0, again = 0, found = 0;
    // An interface cannot have an alias, and neither can a device without a place to store it.
    // Both answer the same status.
    EXPECT_EQ(jx_.jx_sim_register_handle(m.iface, &alias), GC_ERR_INVALID_HANDLE);
    EXPECT_EQ(jx_.jx_sim_register_handle(m.device, nullptr), GC_ERR_INVALID_HANDLE);
    ASSERT_EQ(jx_.jx_sim_register_handle(m.device, &alias), 0);
    // The alias is computed from the handle by adding a fixed offset, so a device at 0x1000 would
    // get 0x1a0000ffff1000. Consumers may depend on the exact number.
    EXPECT_EQ(alias, reinterpret_cast<uint64_t>(m.device) + 0x1a0000ffff0000ull);
    // A repeated registration is refused but still hands out the existing alias, so the caller can
    // go on with it.
    EXPECT_EQ(jx_.jx_sim_register_handle(m.device, &again), GC_ERR_INVALID_ADDRESS);
    EXPECT_EQ(again, alias);

    // Each name in the first map that knows it: device before camera, then interface and system.
    struct Find {
        const char* name;
        uint64_t handle;
        int32_t status;
    };
    // The camera has a DeviceVendorName too, yet the device's handle is expected, which pins the
    // search order and not merely that the name is found.
    const Find finds[] = {
        {"DeviceVendorName", reinterpret_cast<uint64_t>(m.device), 0},
        {"Width", reinterpret_cast<uint64_t>(m.remote), 0},
        {"CxpMode", reinterpret_cast<uint64_t>(m.iface), 0},
        {"TLVendorName", reinterpret_cast<uint64_t>(m.system), 0},
        {"NoSuchFeature", 0, GC_ERR_ERROR},
    };
    for (const Find& f : finds) {
        // Reset each time, so that a handle left from the previous name cannot pass for a result.
        found = 0;
        EXPECT_EQ(jx_.jx_sim_find(alias, f.name, &found), f.status) << f.name;
        if (f.status == 0) {
            EXPECT_EQ(found, f.handle) << f.name;
        }
    }
    // An unknown alias and a null name under a known alias are told apart by their statuses.
    EXPECT_EQ(jx_.jx_sim_find(alias + 1, "Width", &found), GC_ERR_INVALID_ADDRESS);
    EXPECT_EQ(jx_.jx_sim_find(alias, nullptr, &found), GC_ERR_INVALID_HANDLE);

    // Kind 0: the producer's simulation archive, a description GenApi loads.
    size_t size = 0;
    ASSERT_EQ(jx_.jx_sim_get_xml(alias, JX_SIM_XML_ARCHIVE, nullptr, &size), 0);
    const std::string archive = read_file(std::string(CXP_BIN_DIR) + "/xml/cxp/Vantio_Cxplinkl_TLSim_1_1_0.zip");
    ASSERT_EQ(size, archive.size());
    std::vector<char> bytes(size);
    // Kept in a variable of its own because the refused call may change it, while size must still
    // hold the full length for the call that follows.
    size_t short_size = size - 1;
    EXPECT_EQ(jx_.jx_sim_get_xml(alias, JX_SIM_XML_ARCHIVE, bytes.data(), &short_size), GC_ERR_BUFFER_TOO_SMALL);
    ASSERT_EQ(jx_.jx_sim_get_xml(alias, JX_SIM_XML_ARCHIVE, bytes.data(), &size), 0);
    EXPECT_EQ(std::string(bytes.data(), size), archive);
    GenApi::CNodeMapRef sim;
    sim._LoadXMLFromZIPData(bytes.data(), static_cast<int64_t>(size));
    GenApi::CStringPtr vendor = sim._GetNode("SimVendorName");
    ASSERT_TRUE(vendor.IsValid());
    EXPECT_EQ(vendor->GetValue().str(), "Brenly");
    // Kind 1: the camera's XML, as jx_get_xml on the camera's port gives it.
    size = 0;
    ASSERT_EQ(jx_.jx_sim_get_xml(alias, JX_SIM_XML_CAMERA, nullptr, &size), 0);
    size_t camera_size = 0;
    ASSERT_EQ(jx_.jx_get_xml(m.remote, 0, nullptr, &camera_size), 0);
    EXPECT_EQ(size, camera_size);
    // A known alias with an unknown kind is reported as not implemented; with an unknown alias, as
    // in the next line, the address is what is reported.
    EXPECT_EQ(jx_.jx_sim_get_xml(alias, 2, nullptr, &size), GC_ERR_NOT_IMPLEMENTED);
    EXPECT_EQ(jx_.jx_sim_get_xml(alias + 8, JX_SIM_XML_ARCHIVE, nullptr, &size), GC_ERR_INVALID_ADDRESS);

    EXPECT_EQ(jx_.jx_sim_unregister_handle(alias), 0);
    // Removal works once. After it the alias is as unknown as 0, and lookups answer
    // GC_ERR_INVALID_ADDRESS again.
    EXPECT_EQ(jx_.jx_sim_unregister_handle(alias), GC_ERR_INVALID_HANDLE);
    EXPECT_EQ(jx_.jx_sim_unregister_handle(0), GC_ERR_INVALID_HANDLE);
    EXPECT_EQ(jx_.jx_sim_find(alias, "Width", &found), GC_ERR_INVALID_ADDRESS);

    // An alias outlives its device: once the device is closed, its handle no longer resolves.
    ASSERT_EQ(jx_.jx_sim_register_handle(m.device, &alias), 0);
    // Closing the device does not remove the alias. The lookups below therefore answer
    // GC_ERR_NOT_IMPLEMENTED and not the GC_ERR_INVALID_ADDRESS of an unregistered one.
    ASSERT_EQ(gentl<PDevClose>(library_, "DevClose")(m.device), 0);
    EXPECT_EQ(jx_.jx_sim_find(alias, "Width", &found), GC_ERR_NOT_IMPLEMENTED);
    EXPECT_EQ(jx_.jx_sim_get_xml(alias, JX_SIM_XML_CAMERA, nullptr, &size), GC_ERR_NOT_IMPLEMENTED);
}

// For each module: take a snapshot, save, change some values, load, and compare with the snapshot.
// The second part of the loop pins who owns the result array.
TEST_F(JxConsumer, FeatureSetsRoundTripEveryWritableFeature) {
    Modules m;
    ASSERT_TRUE(open_modules(&m));
    // Values moved away from the saved ones before each load.
    struct Module {
        const char* name;
        void* handle;
        std::vector<std::pair<const char*, const char*>> changes;
    };
    // The device has no values to change, so for it the load only has to succeed and leave
    // everything as it was.
    const std::vector<Module> modules = {
        {"camera", m.remote, {{"TestPattern", "GreyVerticalRamp"}, {"Gain", "6"}, {"ExposureTime", "1234.5"}}},
        {"device", m.device, {}},
        {"interface", m.iface, {{"PoCXPLinkSelector", "1"}}},
    };
    for (const Module& module : modules) {
        SCOPED_TRACE(module.name);
        const std::map<std::string, std::string> saved = rw_values(module.handle);
        // An empty snapshot would let the comparisons below pass without testing anything.
        ASSERT_FALSE(saved.empty());
        const std::string file = path((std::string(module.name) + ".json").c_str());
        ASSERT_EQ(jx_.jx_genapi_save_ini(module.handle, wide(file).c_str()), 0);
        const std::string text = read_file(file);
        // Searching backwards from position 0 can match only there, so this is a test for the
        // beginning of the text. The saver key has to come first, because the loader refuses a
        // file that starts with another key.
        ASSERT_EQ(text.rfind("{\"saver\":\"vantio_1_0\"", 0), 0u) << text;
        ASSERT_EQ(text.back(), '}');
        for (const auto& [name, value] : saved)
            EXPECT_NE(text.find("\"" + name + "\":"), std::string::npos) << name << " missing in " << text;

        for (const auto& [name, value] : module.changes)
            ASSERT_EQ(jx_.jx_genapi_set_string(module.handle, name, value), 0) << name;
        // Makes sure that the changes really took; otherwise a load that does nothing would pass.
        // The device is left out, as nothing was changed there.
        if (!module.changes.empty()) {
            ASSERT_NE(rw_values(module.handle), saved);
        }

        jx_feature_entry* results = nullptr;
        uint32_t count = 0;
        // The producer supplies the array and only its address and length are handed out, so the
        // test does not free it.
        ASSERT_EQ(jx_.jx_genapi_load_ini(module.handle, wide(file).c_str(), &results, &count), 0);
        ASSERT_NE(results, nullptr);
        // One result for each feature in the snapshot: the saver entry is not counted, and the
        // save must not have added features that cannot be written.
        EXPECT_EQ(count, saved.size());
        for (uint32_t k = 0; k < count; ++k) EXPECT_EQ(results[k].status, 0) << results[k].key;
        EXPECT_EQ(rw_values(module.handle), saved);

        // A second load on the same handle hands out the same array, with this load's entries.
        write_file(file, "{\"saver\":\"quorvale_1_0\",\"" + saved.begin()->first + "\":\"" + saved.begin()->second + "\"}");
        jx_feature_entry* second = nullptr;
        uint32_t second_count = 0;
        ASSERT_EQ(jx_.jx_genapi_load_ini(module.handle, wide(file).c_str(), &second, &second_count), 0);
        // The array is reused for each handle, so results now shows the second load too. A
        // consumer that needs the first load's entries has to copy them before loading again.
        EXPECT_EQ(second, results);
        // The file holds a saver entry and one feature, and just the feature is counted. It also
        // shows that more than one saver name is accepted.
        EXPECT_EQ(second_count, 1u);
        EXPECT_STREQ(second[0].key, saved.begin()->first.c_str());
    }
}

// A file is either accepted as a whole or leaves the camera untouched. Most cases put a valid
// Width entry in front of the flaw, so a loader that applied entries while still reading would be
// caught by the snapshot.
TEST_F(JxConsumer, MalformedFeatureSetsChangeNothing) {
    Modules m;
    ASSERT_TRUE(open_modules(&m));
    const std::map<std::string, std::string> before = rw_values(m.remote);
    int64_t width = 0;
    ASSERT_EQ(jx_.jx_genapi_get_integer(m.remote, "Width", &width), 0);
    // One step of 8 below the current width, hence a value that the camera would accept and that
    // would show in the snapshot.
    const std::string other_width = std::to_string(width - 8);
    const std::string header = "{\"saver\":\"vantio_1_0\"";
    const std::string width_entry = ",\"Width\":" + other_width;
    // 1024 entries that hold the current value, then one that would change Width.
    std::string many = header;
    // Repeated keys count as separate entries, so these fill the limit of 1024 without changing a
    // value and push Width to position 1025.
    for (int k = 0; k < 1024; ++k) many += ",\"TestPattern\":\"" + before.at("TestPattern") + "\"";
    many += width_entry + "}";
    struct Case {
        const char* what;
        std::string text;
        int32_t status;
        uint32_t count;
    };
    // The status separates a file that is no feature set from one that is merely too long. The
    // first kind yields no entries at all, while the second loads its first 1024 and reports
    // success.
    const std::vector<Case> cases = {
        {"empty file", "", FEATURE_ERR_NOT_CARD_FILE, 0},
        {"blanks only", "   \r\n", FEATURE_ERR_NOT_CARD_FILE, 0},
        {"other saver", "{\"saver\":\"someone_1_0\"" + width_entry + "}", FEATURE_ERR_NOT_CARD_FILE, 0},
        {"first key not saver", "{\"Width\":" + other_width + "}", FEATURE_ERR_NOT_CARD_FILE, 0},
        {"letter in a number", header + width_entry + ",\"Gain\":12a}", FEATURE_ERR_NOT_CARD_FILE, 0},
        {"missing colon", header + width_entry + ",\"Gain\" 12}", FEATURE_ERR_NOT_CARD_FILE, 0},
        {"key of 256 characters", header + width_entry + ",\"" + std::string(256, 'K') + "\":1}",
         FEATURE_ERR_NOT_CARD_FILE, 0},
        {"pair over the window", header + width_entry + ",\"DeviceUserID\":\"" + std::string(100, 'x') + "\"" +
                                     std::string(3000, ' ') + "}",
         FEATURE_ERR_NOT_CARD_FILE, 0},
        // Entries after the 1024th are not read: the Width entry at position 1025 stays unapplied.
        {"1025 entries", many, 0, 1024},
    };
    for (const Case& c : cases) {
        const std::string file = path("malformed.json");
        write_file(file, c.text);
        // Neither starting value is an expected result, so a refused load has to set the pointer
        // to null and the count to 0 itself.
        jx_feature_entry* results = reinterpret_cast<jx_feature_entry*>(1);
        uint32_t count = 99;
        EXPECT_EQ(jx_.jx_genapi_load_ini(m.remote, wide(file).c_str(), &results, &count), c.status) << c.what;
        EXPECT_EQ(count, c.count) << c.what;
        if (c.status != 0) {
            EXPECT_EQ(results, nullptr) << c.what;
        }
        EXPECT_EQ(rw_values(m.remote), before) << c.what;
    }
    // A null path is a wrong argument, a file that cannot be opened is an I/O error, and an
    // unsuitable text is neither. The null result pointers are allowed, since they do not change
    // the status of the missing file.
    EXPECT_EQ(jx_.jx_genapi_load_ini(m.remote, nullptr, nullptr, nullptr), GC_ERR_INVALID_PARAMETER);
    EXPECT_EQ(jx_.jx_genapi_load_ini(m.remote, wide(path("missing.json")).c_str(), nullptr, nullptr), GC_ERR_IO);
    EXPECT_EQ(last_error(), GC_ERR_IO);
    EXPECT_EQ(jx_.jx_genapi_save_ini(m.remote, wide(path("no/such/folder.json")).c_str()), GC_ERR_IO);
}

// A feature-set file must be a regular file: a FIFO without its other end, a device or a folder is refused at once
// with -1010 (a FIFO would otherwise block the call, holding the library's locks). A save that fails part-way
// (the file-size limit standing in for a full disk) leaves the previous file as it was, and nothing else behind.
TEST_F(JxConsumer, FeatureSetFilesAreRegularAndAFailedSaveKeepsThePreviousFile) {
    // The first half tries paths that are not regular files; the second lowers the file-size limit
    // to make a save fail in the middle.
    Modules m;
    ASSERT_TRUE(open_modules(&m));
    const std::string fifo = path("fifo.json");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // A call still blocked in the FIFO is released by opening its other end, so that the test ends.
    auto bounded = [&](std::function<int32_t()> call, int release_flags) {
        // The call gets a thread of its own so that this one can give up waiting. The async policy
        // is needed: a deferred call would not start until get() and could then block the test for
        // good.
        std::future<int32_t> result = std::async(std::launch::async, call);
        if (result.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
            ADD_FAILURE() << "the call blocked on the FIFO";
            // The flags open the opposite end: for writing when a load is stuck reading, for
            // reading when a save is stuck writing. O_NONBLOCK keeps this open from blocking as
            // well; if nobody holds the other end, it may fail, and the descriptor is then
            // skipped.
            const int fd = open(fifo.c_str(), release_flags | O_NONBLOCK);
            if (fd >= 0) close(fd);
        }
        return result.get();
    };
    jx_feature_entry* results = nullptr;
    uint32_t count = 0;
    EXPECT_EQ(bounded([&] { return jx_.jx_genapi_load_ini(m.remote, wide(fifo).c_str(), &results, &count); }, O_WRONLY),
              GC_ERR_IO);
    EXPECT_EQ(bounded([&] { return jx_.jx_genapi_save_ini(m.remote, wide(fifo).c_str()); }, O_RDONLY), GC_ERR_IO);
    // A character device and a folder stand for the other kinds of path that exist without being
    // regular files.
    for (const std::string& other : {std::string("/dev/null"), dir_.string()}) {
        EXPECT_EQ(jx_.jx_genapi_load_ini(m.remote, wide(other).c_str(), &results, &count), GC_ERR_IO) << other;
        EXPECT_EQ(jx_.jx_genapi_save_ini(m.remote, wide(other).c_str()), GC_ERR_IO) << other;
    }

    const std::string file = path("kept.json");
    ASSERT_EQ(jx_.jx_genapi_save_ini(m.remote, wide(file).c_str()), 0);
    const std::string good = read_file(file);
    // The good file must be longer than the limit set below, or the second save would fit and not
    // fail.
    ASSERT_GT(good.size(), 64u);
    // Counting the folder's entries before and after reveals a partly written temporary file that
    // a failed save leaves behind.
    const auto files_before = std::distance(fs::directory_iterator(dir_), fs::directory_iterator());
    // Writes beyond 64 bytes fail (EFBIG) while the limit holds.
    rlimit before{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &before), 0);
    // Exceeding the limit raises SIGXFSZ, which ends the process by default. With the signal
    // ignored, the write returns an error that the producer can handle.
    const auto old_handler = signal(SIGXFSZ, SIG_IGN);
    rlimit small = before;
    // Lowering just the soft limit lets the process raise it again without privileges. The driver
    // host is already running as its own process and keeps its limit.
    small.rlim_cur = 64;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    // The status is kept and checked only after the limit and the handler are restored, because
    // the limit holds for anything this process writes, including a log or a test report.
    const int32_t failed = jx_.jx_genapi_save_ini(m.remote, wide(file).c_str());
    setrlimit(RLIMIT_FSIZE, &before);
    signal(SIGXFSZ, old_handler);
    EXPECT_EQ(failed, GC_ERR_IO);
    // The old text must be there unchanged, not cut off at 64 bytes, and the load further down
    // shows that it is still usable.
    EXPECT_EQ(read_file(file), good);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), files_before);
    ASSERT_EQ(jx_.jx_genapi_load_ini(m.remote, wide(file).c_str(), &results, &count), 0);
    EXPECT_GT(count, 2u);
}

// One accepted file with entries of each kind. It checks how each is classified and reported, and
// that an entry which fails does not stop the ones after it.
TEST_F(JxConsumer, FeatureSetEntriesApplyAsTheFileSays) {
    Modules m;
    ASSERT_TRUE(open_modules(&m));
    int64_t width = 0;
    ASSERT_EQ(jx_.jx_genapi_get_integer(m.remote, "Width", &width), 0);
    const std::string file = path("entries.json");
    // Blanks and line breaks where the reader allows them, a negative number, a command, ConnectionConfig
    // skipped, a value that does not take, and a feature that does not exist.
    write_file(file, "{\"saver\":\"vantio_1_0\",\n  \"Width\" : " + std::to_string(width) +
                         " ,\r\n\t\"Gain\":3.5,\"TestPattern\":\"GreyHorizontalRamp\",\"AcquisitionStop\":\"vantio_command\","
                         "\"ConnectionConfig\":1,\"Gain\":-2.25,\"NoSuchFeature\":7}\n");
    jx_feature_entry* results = nullptr;
    uint32_t count = 0;
    // The call succeeds as a whole even though entries fail; their own status fields tell which
    // ones did.
    ASSERT_EQ(jx_.jx_genapi_load_ini(m.remote, wide(file).c_str(), &results, &count), 0);
    // The saver is not counted, the two Gain entries are counted separately, and the skipped
    // ConnectionConfig still gets a result with status 0.
    ASSERT_EQ(count, 7u);
    // Listed in file order, which the results must follow. The kind comes from how the value is
    // written: 7 is an integer, 3.5 and -2.25 are floats, and anything in quotes is text, the
    // command included.
    const struct {
        const char* key;
        uint32_t kind;
        int32_t status;
    } expected[] = {
        {"Width", JX_ENTRY_INTEGER, 0}, {"Gain", JX_ENTRY_FLOAT, 0}, {"TestPattern", JX_ENTRY_TEXT, 0},
        {"AcquisitionStop", JX_ENTRY_TEXT, 0}, {"ConnectionConfig", JX_ENTRY_INTEGER, 0},
        {"Gain", JX_ENTRY_FLOAT, FEATURE_ERR_NOT_WRITABLE}, {"NoSuchFeature", JX_ENTRY_INTEGER, FEATURE_ERR_NOT_FOUND},
    };
    for (uint32_t k = 0; k < count; ++k) {
        EXPECT_STREQ(results[k].key, expected[k].key) << k;
        EXPECT_EQ(results[k].kind, expected[k].kind) << k;
        if (k != 5) {
            EXPECT_EQ(results[k].status, expected[k].status) << results[k].key;
        }
    }
    // The braces make a copy, because gtest takes its arguments by reference and the record's
    // field may not be aligned for that.
    EXPECT_EQ(int64_t{results[0].value.i}, width);
    // The result keeps the number as it was read from the file, sign and fraction included.
    EXPECT_EQ(double{results[5].value.f}, -2.25);
    char pattern[64] = {};
    size_t size = sizeof pattern;
    // Read back from the camera to show that the entry was applied and not just reported with
    // status 0.
    ASSERT_EQ(jx_.jx_genapi_get_string(m.remote, "TestPattern", pattern, &size), 0);
    EXPECT_STREQ(pattern, "GreyHorizontalRamp");

    // A load without result pointers leaves the handed-out array valid.
    ASSERT_EQ(jx_.jx_genapi_load_ini(m.remote, wide(file).c_str(), nullptr, nullptr), 0);
    EXPECT_STREQ(results[0].key, "Width");
}

// First a plain save and restore of one interface feature, then the same load from one thread
// while two others make calls that take the locks by different routes.
TEST_F(JxConsumer, UserSetsSaveAndRestoreTheInterfaceWhileOtherCallsRun) {
    // User sets on: the interface saves and loads its feature set in the producer's userset folder.
    const fs::path folder = dir_ / "producer";
    // Written before open_modules, so that the setting is in place when the library is initialised
    // and the interface is opened.
    std::ofstream(folder / "corvane_cxp_ini.dll") << "[SystemInfo]\nOpenUserSet=1\n";
    fs::create_directories(folder / "userset");
    Modules m;
    ASSERT_TRUE(open_modules(&m));
    ASSERT_EQ(jx_.jx_genapi_set_string(m.iface, "UserSetSelector", "UserSet1"), 0);
    int64_t selector = -1;
    ASSERT_EQ(jx_.jx_genapi_get_integer(m.iface, "PoCXPLinkSelector", &selector), 0);
    // The user set is a file in the same key and value form as the feature sets, which is why the
    // next check can look for the quoted name and its number.
    ASSERT_EQ(jx_.jx_genapi_call_command(m.iface, "UserSetSave"), 0);
    const std::string saved = read_file((folder / "userset" / "userset_if_0").string());
    EXPECT_NE(saved.find("\"PoCXPLinkSelector\":" + std::to_string(selector)), std::string::npos) << saved;
    // Moves the selector to a value that surely differs from the saved one: 0 becomes 1, anything
    // else becomes 0. Without a change the load would prove nothing.
    ASSERT_EQ(jx_.jx_genapi_set_integer(m.iface, "PoCXPLinkSelector", selector == 0 ? 1 : 0), 0);
    ASSERT_EQ(jx_.jx_genapi_call_command(m.iface, "UserSetLoad"), 0);
    int64_t restored = -1;
    ASSERT_EQ(jx_.jx_genapi_get_integer(m.iface, "PoCXPLinkSelector", &restored), 0);
    EXPECT_EQ(restored, selector);

    // A user-set load through the port (library lock, then the interface's lock) while information calls
    // (API lock, then the interface's lock) and jx_* calls run: every thread finishes.
    auto GCWritePort = gentl<PGCWritePort>(library_, "GCWritePort");
    auto IFGetInfo = gentl<PIFGetInfo>(library_, "IFGetInfo");
    constexpr uint64_t kInterfaceUserSetLoad = 0x2d0000fffe0004ull;
    // The threads count failures and run on, so that a failing call does not shorten the overlap
    // between them. The total is checked once they have ended.
    std::atomic<int> finished{0};
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    threads.emplace_back([&] {
        for (int i = 0; i < 20; ++i) {
            const uint32_t one = 1;
            // Set anew for each call, because the port functions take the size by pointer and may
            // change it.
            size_t size = sizeof one;
            if (GCWritePort(m.iface, kInterfaceUserSetLoad, &one, &size) != 0) ++failures;
        }
        // Raised after the loop, so a count of 3 means that no thread is inside a call any more
        // and the joins below return at once.
        ++finished;
    });
    threads.emplace_back([&] {
        for (int i = 0; i < 400; ++i) {
            char id[256] = {};
            size_t size = sizeof id;
            INFO_DATATYPE type = 0;
            if (IFGetInfo(m.iface, INTERFACE_INFO_ID, &type, id, &size) != 0) ++failures;
        }
        ++finished;
    });
    threads.emplace_back([&] {
        for (int i = 0; i < 200; ++i) {
            jx_node_info info{};
            if (jx_.jx_get_node_info(m.iface, "PoCXPLinkSelector", &info) != 0) ++failures;
        }
        ++finished;
    });
    // The wait has a deadline instead of going straight to join, since joining a deadlocked thread
    // would hang the test program without any message.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (finished.load() < 3 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (finished.load() < 3) {
        ADD_FAILURE() << "the calls did not finish within 120 s (a lock-order deadlock)";
        // A normal end is not possible here: destroying a joinable std::thread terminates the
        // program, and closing the library would wait for the very locks that are stuck. _Exit
        // leaves without running destructors or exit handlers.
        std::_Exit(1);
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
}

// A stream handle works like the other modules' handles in the jx_* calls as long as the stream is
// open. The end of the test covers the handle and its alias after DSClose.
TEST_F(JxConsumer, StreamHandlesReachTheStreamMapWhileTheStreamIsOpen) {
    Modules m;
    ASSERT_TRUE(open_modules(&m));
    auto DevOpenDataStream = gentl<PDevOpenDataStream>(library_, "DevOpenDataStream");
    auto DSClose = gentl<PDSClose>(library_, "DSClose");
    DS_HANDLE stream = nullptr;
    ASSERT_EQ(DevOpenDataStream(m.device, "stream0", &stream), GC_ERR_SUCCESS);

    // The stream's own features, lists and XML information (the camera's vendor).
    char id[64] = {};
    size_t size = sizeof id;
    EXPECT_EQ(jx_.jx_genapi_get_string(stream, "StreamID", id, &size), 0);
    EXPECT_STREQ(id, "stream0");
    char type[64] = {};
    size = sizeof type;
    EXPECT_EQ(jx_.jx_genapi_get_string(stream, "StreamType", type, &size), 0);
    EXPECT_STREQ(type, "CoaXPress");
    int64_t value = -1;
    // The same feature read as a number gives the entry's value, where the text read above gives
    // its name.
    EXPECT_EQ(jx_.jx_genapi_get_integer(stream, "StreamType", &value), 0);
    EXPECT_EQ(value, 6);
    EXPECT_EQ(jx_.jx_genapi_get_integer(stream, "Width", &value), FEATURE_ERR_NOT_FOUND);
    // The buffer count is the stream's own (DSGetInfo), read through the stream's port.
    auto DSAllocAndAnnounceBuffer = gentl<PDSAllocAndAnnounceBuffer>(library_, "DSAllocAndAnnounceBuffer");
    auto DSQueueBuffer = gentl<PDSQueueBuffer>(library_, "DSQueueBuffer");
    auto DSGetInfo = gentl<PDSGetInfo>(library_, "DSGetInfo");
    BUFFER_HANDLE buffer = nullptr;
    // Passing a size and no memory lets the producer allocate the buffer. One announced buffer
    // gives the count below a value other than zero.
    ASSERT_EQ(DSAllocAndAnnounceBuffer(stream, 4096, nullptr, &buffer), GC_ERR_SUCCESS);
    ASSERT_EQ(DSQueueBuffer(stream, buffer), GC_ERR_SUCCESS);
    size_t announced = 0, info_size = sizeof announced;
    INFO_DATATYPE info_type = 0;
    ASSERT_EQ(DSGetInfo(stream, STREAM_INFO_NUM_ANNOUNCED, &info_type, &announced, &info_size), GC_ERR_SUCCESS);
    EXPECT_EQ(announced, 1u);
    EXPECT_EQ(jx_.jx_genapi_get_integer(stream, "StreamAnnouncedBufferCount", &value), 0);
    // Compared with what DSGetInfo answered, so the feature and the information call have to agree
    // on the number.
    EXPECT_EQ(value, static_cast<int64_t>(announced));
    const std::vector<std::string> roots = root_names(stream);
    EXPECT_EQ(roots, (std::vector<std::string>{"StreamInformation", "BufferHandlingControl"}));
    jx_xml_info xml{}, camera{};
    ASSERT_EQ(jx_.jx_get_xml_info(stream, &xml), 0);
    ASSERT_EQ(jx_.jx_get_xml_info(m.remote, &camera), 0);
    EXPECT_NE(std::string(xml.file_name).find("TLDataStream"), std::string::npos) << xml.file_name;
    // The record mixes two sources: the file name is that of the stream's own description, while
    // the vendor is taken from the camera.
    EXPECT_STREQ(xml.vendor, camera.vendor);
    size = 0;
    EXPECT_EQ(jx_.jx_get_xml(stream, 0, nullptr, &size), 0);
    EXPECT_GT(size, 0u);
    EXPECT_EQ(jx_.jx_register_event_cb(stream, 1, nullptr, nullptr), GC_ERR_NOT_IMPLEMENTED);

    // A stream alias finds the stream's features after the device's, camera's, interface's and system's.
    uint64_t alias = 0, found = 0;
    // A stream is accepted where the interface was refused, so aliases cover a device and its
    // streams.
    ASSERT_EQ(jx_.jx_sim_register_handle(stream, &alias), 0);
    EXPECT_EQ(jx_.jx_sim_find(alias, "StreamType", &found), 0);
    EXPECT_EQ(found, reinterpret_cast<uint64_t>(stream));
    // The search goes up from the stream to its device and the camera, so a feature that the
    // stream's own map lacks is still found, with the handle of the module that has it.
    EXPECT_EQ(jx_.jx_sim_find(alias, "Width", &found), 0);
    EXPECT_EQ(found, reinterpret_cast<uint64_t>(m.remote));

    // A closed stream's handle is no module any more.
    ASSERT_EQ(DSClose(stream), GC_ERR_SUCCESS);
    // Same status as for an address that was never a module. The alias in the next line stays
    // registered but leads nowhere, just like that of a closed device.
    EXPECT_EQ(jx_.jx_genapi_get_integer(stream, "StreamType", &value), GC_ERR_NOT_AVAILABLE);
    EXPECT_EQ(jx_.jx_sim_find(alias, "Width", &found), GC_ERR_NOT_IMPLEMENTED);
}
