// Loading the producer: the folder variable, the required names and the optional ones.
// One program per producer variant: the producer is loaded once per process.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include <zcap/zcap_sdk.h>

namespace {

// The one test compiled in depends on the producer variant. It points the folder variable
// somewhere, calls zcap_init and judges the outcome by the returned bool and by the text printed
// meanwhile, which this helper captures and hands back. The flag arrives through the reference, so
// a single call yields both.
[[maybe_unused]] std::string init_output(bool& result) {
    testing::internal::CaptureStdout();
    result = zcap_init();
    return testing::internal::GetCapturedStdout();
}

#if defined(ZCAP_VARIANT_FULL)

TEST(ProducerLoading, AFolderWithoutItsTrailingSeparatorNamesNoFile) {
    std::string folder = ZCAP_STUB_DIR;
    // ZCAP_STUB_DIR ends with a separator and the SDK joins folder and file name as they are:
    // "/a/stub" without its slash gives "/a/stubcorvane_cxp.cti", which does not exist.
    folder.pop_back();
    setenv("GENICAM_GENTL64_PATH_BRENLY", folder.c_str(), 1);
    bool ok = true;
    const std::string out = init_output(ok);
    EXPECT_FALSE(ok);
    EXPECT_NE(out.find("[ZCAP]load \"" + folder + "corvane_cxp.cti\" error\n"), std::string::npos) << out;

    unsetenv("GENICAM_GENTL64_PATH_BRENLY");
    const std::string missing = init_output(ok);
    EXPECT_FALSE(ok);
    EXPECT_NE(missing.find(" no GENICAM_GENTL64_PATH_BRENLY\n"), std::string::npos) << missing;

    setenv("GENICAM_GENTL64_PATH_BRENLY", std::string(2000, 'x').c_str(), 1);
    EXPECT_FALSE(init_output(ok).empty());
    EXPECT_FALSE(ok) << "a folder longer than the path buffer fails like a failed load";

    // With the separator the same folder loads.
    setenv("GENICAM_GENTL64_PATH_BRENLY", ZCAP_STUB_DIR, 1);
    EXPECT_NE(init_output(ok).find("[ZCAP]load cti ok\n"), std::string::npos);
    EXPECT_TRUE(ok);
    zcap_done();
}

#elif defined(ZCAP_VARIANT_NO_REQUIRED)

TEST(ProducerLoading, AMissingRequiredNameFailsNowAndLater) {
    setenv("GENICAM_GENTL64_PATH_BRENLY", ZCAP_STUB_DIR, 1);
    bool ok = true;
    EXPECT_NE(init_output(ok).find("[ZCAP]load \""), std::string::npos);
    EXPECT_FALSE(ok);
    EXPECT_FALSE(zcap_init());
    EXPECT_EQ(zcap_create_by_card(0), nullptr);
    EXPECT_EQ(zcap_get_card_num(), 0u);
    // No producer function is reached: the table was cleared.
    EXPECT_EQ(zcap_get_last_error(reinterpret_cast<void*>(1)), -1001);
}

#elif defined(ZCAP_VARIANT_NO_OPTIONAL)

TEST(ProducerLoading, TheOptionalNamesMayBeAbsent) {
    setenv("GENICAM_GENTL64_PATH_BRENLY", ZCAP_STUB_DIR, 1);
    ASSERT_TRUE(zcap_init());
    EXPECT_TRUE(zcap_init_log("/tmp/zcap.log", 1)) << "no jx_init_log: nothing to do";
    zcap_uninit_log();
    zcap_set_language(1);
    void* cap = zcap_create_by_card(0);
    ASSERT_NE(cap, nullptr);
    char buffer[64] = {};
    // On input this is the capacity of buffer, and the calls below share it.
    size_t size = sizeof(buffer);
    EXPECT_FALSE(zcap_get_register(cap, 2, "Reg", buffer, &size));
    EXPECT_FALSE(zcap_set_register(cap, 2, "Reg", buffer, &size));
    EXPECT_FALSE(zcap_get_xml(cap, 2, buffer, &size));
    zcap_node_info node{};
    EXPECT_FALSE(zcap_get_node_info(cap, 2, "Width", &node));

    // From here a failing call throws zcap_gentl_error instead of returning false. The same
    // zcap_get_xml call, which returned false above, must now leave through the catch block, so
    // reaching the next statement counts as a failure.
    zcap_enable_seh_exception(true);
    try {
        zcap_get_xml(cap, 2, buffer, &size);
        ADD_FAILURE() << "no exception";
    } catch (const zcap_gentl_error& error) {
        EXPECT_STREQ(error.what(), "GenTL error -1003[ZCAP]jx_get_xml not implement, need upgrade to SDK1.1.3.20");
        EXPECT_EQ(error.status(), -1003);
    }
    // Back to plain return values before the handle is closed, so that EXPECT_TRUE below judges a
    // result.
    zcap_enable_seh_exception(false);
    EXPECT_TRUE(zcap_close_by_card(cap));
    zcap_done();
}

#endif

}  // namespace
