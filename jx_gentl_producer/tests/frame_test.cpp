// The exported frame in process: initialisation, the instance mutex, handle checks, the last error and
// the stubs.
#include "frame_fixture.h"
#include "gentl_base.h"
#include "status_text.h"
#include "system.h"

#include <cxp_os/named_mutex.h>

#include <cstring>
#include <string>
#include <vector>

using namespace cxp::producer;
using namespace cxp::producer::test;

namespace {
// The lines sit in a function-local static because capture is passed as a plain function and has
// no object to write to. They outlive a test, so a test that reads them clears them first.
std::vector<std::string>& log_lines() {
    static std::vector<std::string> lines;
    return lines;
}
// Copies the text into a std::string, so a captured line stays readable whatever the logger does
// with its buffer afterwards.
void capture(int, const char* text) { log_lines().push_back(text); }
}  // namespace

// The refused second GCInitLib must leave the first one in force, hence the check of the flag in
// between. The test ends initialised and leaves the closing to TearDown.
TEST_F(ProducerFrame, InitialiseTwiceThenCloseAndAgain) {
    EXPECT_EQ(GCCloseLib(), GC_ERR_SUCCESS);  // without GCInitLib
    EXPECT_EQ(GCInitLib(), GC_ERR_SUCCESS);
    EXPECT_EQ(GCInitLib(), GC_ERR_RESOURCE_IN_USE);
    EXPECT_TRUE(library().initialised);
    EXPECT_EQ(GCCloseLib(), GC_ERR_SUCCESS);
    EXPECT_FALSE(library().initialised);
    EXPECT_EQ(GCInitLib(), GC_ERR_SUCCESS);
}

// A failed GCInitLib still has to be paired with GCCloseLib: with an empty board list the first
// call fails with GC_ERR_ERROR, and a retry is refused until GCCloseLib has given the mutex back.
TEST_F(ProducerFrame, NoBoardLeavesTheLibraryUninitialisedWithTheMutexOwned) {
    fake_boards().clear();
    EXPECT_EQ(GCInitLib(), GC_ERR_ERROR);
    GC_ERROR code = 0;
    size_t size = 0;
    // Called directly rather than through last_error(), which expects success and would fail here.
    EXPECT_EQ(GCGetLastError(&code, nullptr, &size), GC_ERR_NOT_INITIALIZED);
    TL_HANDLE system = nullptr;
    EXPECT_EQ(TLOpen(&system), GC_ERR_NOT_INITIALIZED);
    INFO_DATATYPE type = 0;
    EXPECT_EQ(GCGetInfo(TL_INFO_ID, &type, nullptr, &size), GC_ERR_NOT_INITIALIZED);
    EXPECT_EQ(GCInitLib(), GC_ERR_RESOURCE_IN_USE);  // the instance mutex is still owned
    EXPECT_EQ(GCCloseLib(), GC_ERR_SUCCESS);
    fake_boards() = {{"Quad CXP-6(P100)", 1}};
    EXPECT_EQ(GCInitLib(), GC_ERR_SUCCESS);
}

TEST_F(ProducerFrame, InstanceMutexHeldByAnotherOwnerIsRefused) {
    cxp::os::NamedMutex other;
    // Holding the mutex through a separate NamedMutex stands in for a second program. Without it
    // the refusal below would prove nothing, so a failure ends the test.
    ASSERT_EQ(other.acquire(kInstanceMutexName), cxp::os::NamedMutex::Result::acquired);
    const LogBackend previous = set_log_backend(&capture);
    log_lines().clear();
    EXPECT_EQ(GCInitLib(), GC_ERR_RESOURCE_IN_USE);
    // The backend is put back before the first ASSERT that follows, because a failing ASSERT
    // returns at once and would leave capture installed for later tests.
    set_log_backend(previous);
    EXPECT_FALSE(library().initialised);
    // Guards the back() call, which is undefined on an empty vector.
    ASSERT_FALSE(log_lines().empty());
    EXPECT_EQ(log_lines().back(), "[ERROR] The program is already running, program exiting!\n");
    other.release();
    EXPECT_EQ(GCInitLib(), GC_ERR_SUCCESS);
}

TEST_F(ProducerFrame, InformationBeforeTLOpen) {
    ASSERT_EQ(GCInitLib(), GC_ERR_SUCCESS);
    // library() is shared by the tests of one process, so an earlier TLOpen may have left a folder
    // here. With it empty, the path answer below is the bare file name.
    library().producer_folder.clear();  // as in a process that never opened the system
    INFO_DATATYPE type = 0;
    uint32_t major = 0;
    size_t size = sizeof major;
    EXPECT_EQ(GCGetInfo(TL_INFO_GENTL_VER_MAJOR, &type, &major, &size), GC_ERR_SUCCESS);
    EXPECT_EQ(major, 1u);
    EXPECT_EQ(size, 4u);
    EXPECT_EQ(type, INFO_DATATYPE_UINT32);
    char path[64];
    // The previous call set size to 4, so it must again state the full room in path.
    size = sizeof path;
    EXPECT_EQ(GCGetInfo(TL_INFO_PATHNAME, &type, path, &size), GC_ERR_SUCCESS);
    EXPECT_STREQ(path, "corvane_cxp.cti");
    EXPECT_EQ(GCGetInfo(11, &type, path, &size), GC_ERR_NOT_AVAILABLE);
    EXPECT_EQ(GCGetInfo(TL_INFO_ID, nullptr, path, &size), GC_ERR_INVALID_PARAMETER);
    // A refused GCGetInfo is stored as the last error, unlike the TLOpen refusals in the next
    // test.
    EXPECT_EQ(last_error(), GC_ERR_INVALID_PARAMETER);
}

// GC_ERR_IO is planted as a marker: if either refused TLOpen stored its own status, last_error()
// would no longer return it. The handle value 0x1234 does the same for the output argument, which
// a refusal must leave untouched.
TEST_F(ProducerFrame, TLOpenRefusalsAreNotStored) {
    TL_HANDLE system = open_system();
    set_last_error(GC_ERR_IO);
    TL_HANDLE second = reinterpret_cast<TL_HANDLE>(0x1234);
    EXPECT_EQ(TLOpen(&second), GC_ERR_RESOURCE_IN_USE);
    EXPECT_EQ(second, reinterpret_cast<TL_HANDLE>(0x1234));
    EXPECT_EQ(TLOpen(nullptr), GC_ERR_INVALID_PARAMETER);
    EXPECT_EQ(last_error(), GC_ERR_IO);
    EXPECT_EQ(TLClose(system), GC_ERR_SUCCESS);
    EXPECT_EQ(TLClose(system), GC_ERR_INVALID_HANDLE);  // used after close
}

TEST_F(ProducerFrame, TLOpenWithoutProducerFolderIsDenied) {
    ASSERT_EQ(GCInitLib(), GC_ERR_SUCCESS);
    // Changed only after GCInitLib has succeeded, which shows that the folder matters to TLOpen
    // and not to initialisation. SetUp writes the variable afresh for the next test.
    setenv("GENICAM_GENTL64_PATH", "/nonexistent/a;/nonexistent/b", 1);
    TL_HANDLE system = nullptr;
    EXPECT_EQ(TLOpen(&system), GC_ERR_ACCESS_DENIED);
    EXPECT_EQ(system, nullptr);
    EXPECT_EQ(library().system, nullptr);
    EXPECT_EQ(last_error(), GC_ERR_ACCESS_DENIED);
}

TEST_F(ProducerFrame, WrongNullAndUnknownHandles) {
    TL_HANDLE system = open_system();
    int local = 0;
    // A non-null address of readable memory that belongs to no module, so it differs from both
    // null and a real handle of the wrong kind.
    void* bogus = &local;
    uint32_t count = 0;
    size_t size = 16;
    char text[16];
    INFO_DATATYPE type = 0;
    bool8_t changed = 0;
    void* out = nullptr;
    // The calls run while the array is being filled, in the order written, and the loop only
    // compares. Module functions answer null, unknown and wrong-kind handles alike with
    // GC_ERR_INVALID_HANDLE. The port functions and GCRegisterEvent keep that for null and answer
    // other unsuitable handles with GC_ERR_NOT_AVAILABLE.
    struct Case {
        const char* name;
        int32_t status;
        int32_t expected;
    } cases[] = {
        {"TLGetNumInterfaces null", TLGetNumInterfaces(nullptr, &count), GC_ERR_INVALID_HANDLE},
        {"TLGetNumInterfaces bogus", TLGetNumInterfaces(bogus, &count), GC_ERR_INVALID_HANDLE},
        {"TLUpdateInterfaceList bogus", TLUpdateInterfaceList(bogus, &changed, 100), GC_ERR_INVALID_HANDLE},
        {"TLGetInfo null", TLGetInfo(nullptr, TL_INFO_ID, &type, text, &size), GC_ERR_INVALID_HANDLE},
        {"TLClose bogus", TLClose(bogus), GC_ERR_INVALID_HANDLE},
        {"IFGetInfo system", IFGetInfo(system, INTERFACE_INFO_ID, &type, text, &size), GC_ERR_INVALID_HANDLE},
        {"IFClose null", IFClose(nullptr), GC_ERR_INVALID_HANDLE},
        {"IFOpenDevice system", IFOpenDevice(system, "x", DEVICE_ACCESS_CONTROL, &out), GC_ERR_INVALID_HANDLE},
        {"DevClose system", DevClose(system), GC_ERR_INVALID_HANDLE},
        {"DevGetPort bogus", DevGetPort(bogus, &out), GC_ERR_INVALID_HANDLE},
        {"DevGetParentIF system", DevGetParentIF(system, &out), GC_ERR_INVALID_HANDLE},
        {"DSStartAcquisition system", DSStartAcquisition(system, 0, 0), GC_ERR_INVALID_HANDLE},
        {"DSClose bogus", DSClose(bogus), GC_ERR_INVALID_HANDLE},
        {"DSGetInfo null", DSGetInfo(nullptr, STREAM_INFO_ID, &type, text, &size), GC_ERR_INVALID_HANDLE},
        {"GCReadPort null", GCReadPort(nullptr, 0, text, &size), GC_ERR_INVALID_HANDLE},
        {"GCReadPort bogus", GCReadPort(bogus, 0, text, &size), GC_ERR_NOT_AVAILABLE},
        {"GCWritePort bogus", GCWritePort(bogus, 0, text, &size), GC_ERR_NOT_AVAILABLE},
        {"GCGetPortURL bogus", GCGetPortURL(bogus, text, &size), GC_ERR_NOT_AVAILABLE},
        {"GCRegisterEvent null", GCRegisterEvent(nullptr, EVENT_NEW_BUFFER, &out), GC_ERR_INVALID_HANDLE},
        {"GCRegisterEvent system", GCRegisterEvent(system, EVENT_NEW_BUFFER, &out), GC_ERR_NOT_AVAILABLE},
    };
    for (const Case& c : cases) EXPECT_EQ(c.status, c.expected) << c.name;
    // None of the refused calls, among them DevClose given the system handle, may have closed the
    // system.
    EXPECT_EQ(library().system, system);
}

// The initialisation check has to come before the handle check: the system handle is stale by now,
// and IFClose even gets the wrong kind, yet the answer is GC_ERR_NOT_INITIALIZED and not
// GC_ERR_INVALID_HANDLE.
TEST_F(ProducerFrame, BodiesAfterCloseLibReportNotInitialised) {
    TL_HANDLE system = open_system();
    ASSERT_EQ(GCCloseLib(), GC_ERR_SUCCESS);
    uint32_t count = 0;
    size_t size = 8;
    char buffer[8];
    EXPECT_EQ(TLGetNumInterfaces(system, &count), GC_ERR_NOT_INITIALIZED);
    EXPECT_EQ(GCReadPort(system, 0, buffer, &size), GC_ERR_NOT_INITIALIZED);
    EXPECT_EQ(IFClose(system), GC_ERR_NOT_INITIALIZED);
    // GCCloseLib closed the system: a new start opens a new one.
    EXPECT_EQ(library().system, nullptr);
    ASSERT_EQ(GCInitLib(), GC_ERR_SUCCESS);
    TL_HANDLE again = nullptr;
    EXPECT_EQ(TLOpen(&again), GC_ERR_SUCCESS);
    EXPECT_EQ(TLGetNumInterfaces(again, &count), GC_ERR_SUCCESS);
}

TEST_F(ProducerFrame, UnsupportedFunctionsSayNotImplementedAndKeepTheLastError) {
    TL_HANDLE system = open_system();
    set_last_error(GC_ERR_IO);
    size_t n = 0;
    uint32_t u = 0;
    void* p = nullptr;
    INFO_DATATYPE type = 0;
    // Most of these pass null handles and null pointers, so a stub that validated its arguments
    // first would return a different status.
    const int32_t results[] = {
        GCReadPortStacked(system, nullptr, &n),
        GCWritePortStacked(system, nullptr, &n),
        DSGetBufferID(nullptr, 0, &p),
        DSGetBufferChunkData(nullptr, nullptr, nullptr, &n),
        DSGetNumBufferParts(nullptr, nullptr, &u),
        DSGetBufferPartInfo(nullptr, nullptr, 0, 0, &type, nullptr, &n),
        DSAnnounceCompositeBuffer(nullptr, 0, nullptr, nullptr, nullptr, &p),
        DSGetBufferInfoStacked(nullptr, nullptr, nullptr, 0),
        DSGetBufferPartInfoStacked(nullptr, nullptr, nullptr, 0),
        DSGetNumFlows(nullptr, &u),
        DSGetFlowInfo(nullptr, 0, 0, &type, nullptr, &n),
        DSGetNumBufferSegments(nullptr, nullptr, &u),
        DSGetBufferSegmentInfo(nullptr, nullptr, 0, 0, &type, nullptr, &n),
        EventGetDataInfo(nullptr, nullptr, 0, 0, &type, nullptr, &n),
        EventGetInfo(nullptr, 0, &type, nullptr, &n),
    };
    // The printed index identifies the failing call by its place in the list, counted from 0: 2 is
    // DSGetBufferID.
    for (size_t i = 0; i < std::size(results); ++i) EXPECT_EQ(results[i], GC_ERR_NOT_IMPLEMENTED) << i;
    EXPECT_EQ(last_error(), GC_ERR_IO);
}

// Walks through the calling pattern of GCGetLastError: ask for the size with a null text, fail
// with a buffer one byte short, then succeed with the exact size. The stored error must survive
// the first two calls, since the third still returns GC_ERR_TIMEOUT.
TEST_F(ProducerFrame, LastErrorTextAndSizes) {
    open_system();
    set_last_error(GC_ERR_TIMEOUT);
    set_last_error(0);  // success is not stored
    GC_ERROR code = 0;
    size_t size = 0;
    EXPECT_EQ(GCGetLastError(&code, nullptr, &size), GC_ERR_SUCCESS);
    EXPECT_EQ(size, 66u);
    EXPECT_EQ(code, 0);  // only the size is written

    // One byte less than the 66 reported, which include the terminating zero. The 'x' filling
    // reveals a partial write, and size must keep the caller's 65 instead of turning into the
    // needed 66.
    std::vector<char> text(65, 'x');
    size = text.size();
    EXPECT_EQ(GCGetLastError(&code, text.data(), &size), GC_ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(size, 65u);
    EXPECT_EQ(text[0], 'x');

    text.resize(66);
    size = text.size();
    EXPECT_EQ(GCGetLastError(&code, text.data(), &size), GC_ERR_SUCCESS);
    EXPECT_EQ(code, GC_ERR_TIMEOUT);
    EXPECT_STREQ(text.data(), status_text(GC_ERR_TIMEOUT));

    // Only the text may be null, as a size query; a null code or null size is refused.
    EXPECT_EQ(GCGetLastError(nullptr, text.data(), &size), GC_ERR_INVALID_PARAMETER);
    EXPECT_EQ(GCGetLastError(&code, text.data(), nullptr), GC_ERR_INVALID_PARAMETER);
}

// Calls find_cti_folder directly, without GCInitLib. Both ';' and ':' separate entries, entries
// without the producer are passed over, and 0 means found while -1 means not found.
TEST_F(ProducerFrame, ProducerFolderSearch) {
    const std::string bin = CXP_BIN_DIR;
    struct Case {
        const char* first;   // null: unset
        const char* second;  // null: unset
        int result;
    } cases[] = {
        {"/nonexistent;BIN", nullptr, 0},
        {"/nonexistent:BIN", nullptr, 0},
        {"BIN;", nullptr, 0},
        {nullptr, "/nonexistent:BIN", 0},
        {"/nonexistent", "BIN", -1},  // the second variable is read only when the first is unset
        {nullptr, nullptr, -1},
    };
    // Turns "/nonexistent;BIN" into "/nonexistent;" followed by CXP_BIN_DIR. Each search restarts
    // at the front of the string, so the loop ends only if CXP_BIN_DIR does not itself contain
    // "BIN".
    auto expand = [&](const char* value) {
        std::string s = value;
        for (size_t at; (at = s.find("BIN")) != std::string::npos;) s.replace(at, 3, bin);
        return s;
    };
    for (const Case& c : cases) {
        if (c.first) setenv("GENICAM_GENTL64_PATH", expand(c.first).c_str(), 1);
        else unsetenv("GENICAM_GENTL64_PATH");
        if (c.second) setenv("GENICAM_GENTL64_PATH_2ND", expand(c.second).c_str(), 1);
        else unsetenv("GENICAM_GENTL64_PATH_2ND");
        // Emptied for each case, so that a folder found by an earlier case cannot pass for a
        // result of this one.
        library().producer_folder.clear();
        EXPECT_EQ(find_cti_folder(), c.result) << (c.first ? c.first : "-") << " " << (c.second ? c.second : "-");
        if (c.result == 0) {
            // The folder is stored with a trailing slash, which the variable's entry does not need
            // to have.
            EXPECT_EQ(library().producer_folder, bin + "/");
        }
    }
    // SetUp rewrites only the first variable, so the second has to be removed here to keep it from
    // reaching later tests.
    unsetenv("GENICAM_GENTL64_PATH_2ND");
}
