// The producer loader: variants of producer files, the bound table, and a second table of other rows
// (as the capture SDK binds it).
#include <gtest/gtest.h>

#include <fstream>

#include "cti_functions.h"
#include "fake_producer_client.h"
#include "test_support.h"

namespace {

std::string variant(const char* folder) { return std::string(folder) + "/corvane_cxp.cti"; }

int bound_count() {
    int n = 0;
    for (const cti_binding_t& row : cti_function_rows()) {
        void* value = nullptr;
        std::memcpy(&value, row.slot, sizeof value);
        n += value != nullptr ? 1 : 0;
    }
    return n;
}

TEST(LoaderTest, TheTableHasSixtySevenRowsAndFourOptional) {
    const auto rows = cti_function_rows();
    ASSERT_EQ(rows.size(), kCtiFunctionCount);
    int required = 0;
    for (const cti_binding_t& row : rows) {
        required += row.required ? 1 : 0;
    }
    EXPECT_EQ(required, static_cast<int>(kCtiRequiredCount));
    EXPECT_STREQ(rows[0].name, "GCGetInfo");
    EXPECT_STREQ(rows[48].name, "GCGetPortURLInfo");
    EXPECT_STREQ(rows[66].name, "jx_set_language");
    EXPECT_FALSE(rows[63].required);
}

struct variant_case {
    const char* name;
    std::string path;
    bool loads;
    int bound;          // rows bound after the call
    const char* log;    // a log line that must appear
};

TEST(LoaderTest, ProducerFileVariants) {
    LogCapture log;
    TempFolder folder;
    std::ofstream(folder.path() / "not_a_library.cti") << "plain text, not a shared library\n";
    const variant_case cases[] = {
        {"the full producer loads", FakeProducer::file(), true, 67, "load sdk success"},
        {"a producer without jx_set_language loads", variant(FAKE_CTI_NO_LANGUAGE_DIR), true, 66, "load sdk success"},
        {"a producer without DSGetBufferID fails and keeps nothing", variant(FAKE_CTI_NO_BUFFER_ID_DIR), false, 0,
         "load sdk fail"},
        {"a missing file fails", (folder.path() / "missing.cti").string(), false, 0, "fail"},
        {"a file that is no library fails", (folder.path() / "not_a_library.cti").string(), false, 0, "open dll"},
    };
    for (const variant_case& c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        CStdLoadCti loader(cti_function_rows(), cti_report_load);
        EXPECT_EQ(loader.load_sdk(c.path.c_str()), c.loads);
        EXPECT_EQ(loader.loaded(), c.loads);
        EXPECT_EQ(bound_count(), c.bound);
        EXPECT_TRUE(log.has(c.log));
        if (!c.loads) {
            // A later call fails the same way.
            EXPECT_FALSE(loader.load_sdk(c.path.c_str()));
        }
    }
    EXPECT_EQ(bound_count(), 0);  // every loader released its module and cleared the table
}

TEST(LoaderTest, AFailedLoadAfterAPartialBindLeavesNoStalePointers) {
    CStdLoadCti good(cti_function_rows(), nullptr);
    ASSERT_TRUE(good.load_sdk(FakeProducer::file().c_str()));
    good.unload();
    EXPECT_EQ(bound_count(), 0);
    CStdLoadCti bad(cti_function_rows(), nullptr);
    EXPECT_FALSE(bad.load_sdk(variant(FAKE_CTI_NO_BUFFER_ID_DIR).c_str()));
    EXPECT_EQ(cti_function_table.m_GCInitLib, nullptr);
    EXPECT_EQ(cti_function_table.m_DSGetBufferID, nullptr);
    EXPECT_EQ(bad.missing(), "DSGetBufferID");
}

TEST(LoaderTest, ASecondLoadReturnsAtOnceWithoutLoadingAgain) {
    CStdLoadCti loader(cti_function_rows(), nullptr);
    ASSERT_TRUE(loader.load_sdk(FakeProducer::file().c_str()));
    const PGCInitLib first = cti_function_table.m_GCInitLib;
    // Even another file's path does not load again while a module is loaded.
    EXPECT_TRUE(loader.load_sdk(variant(FAKE_CTI_NO_LANGUAGE_DIR).c_str()));
    EXPECT_EQ(cti_function_table.m_GCInitLib, first);
    EXPECT_NE(cti_function_table.m_jx_set_language, nullptr);
    loader.unload();
    loader.unload();  // twice is harmless
    EXPECT_EQ(bound_count(), 0);
}

// Another program's rows (its own table, other required names) through the same class.
struct other_table_t {
    PGCInitLib init;
    PGCCloseLib close;
    void* jx_genapi_set_register;
    void* jx_init_log;
};

TEST(LoaderTest, AnotherTableWithItsOwnRowsBindsThroughTheSameClass) {
    other_table_t table{};
    const cti_binding_t rows[] = {
        cti_bind("GCInitLib", &table.init),
        cti_bind("GCCloseLib", &table.close),
        {"jx_genapi_set_register", &table.jx_genapi_set_register, false},
        {"jx_init_log", &table.jx_init_log, false},
    };
    {
        CStdLoadCti loader(rows, nullptr);
        ASSERT_TRUE(loader.load_sdk(FakeProducer::file().c_str()));
        EXPECT_NE(table.init, nullptr);
        EXPECT_EQ(table.jx_init_log, nullptr);  // optional and not exported by the fake
        EXPECT_EQ(bound_count(), 0);            // the viewer's table is untouched
    }
    EXPECT_EQ(table.init, nullptr);  // the destructor cleared this table too
}

}  // namespace
