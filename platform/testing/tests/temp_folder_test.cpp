/*
 * Follows two folders through their life: creation, private mode, writing and reading back, then
 * removal at the end of the scope.
 */
#include <cxp_testing/temp_folder.h>

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

namespace cxp::test {
namespace {

namespace fs = std::filesystem;

TEST(TempFolder, IsPrivateAndGoesWithEverythingInIt) {
    fs::path kept;
    {
        temp_folder a("cxp_testing_test");
        temp_folder b("cxp_testing_test");
        kept = a.path();
        ASSERT_TRUE(fs::is_directory(a.path()));
        // Both use the same prefix, so the generated suffix alone tells them apart.
        EXPECT_NE(a.path(), b.path());
        EXPECT_EQ(a.path().filename().string().rfind("cxp_testing_test.", 0), 0u) << a.path();
        EXPECT_EQ(fs::status(a.path()).permissions() & fs::perms::all, fs::perms::owner_all);

        const fs::path file = a.write("note.txt", "text");
        EXPECT_EQ(file, a / "note.txt");
        std::ifstream in(file);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "text");
        // write makes no parent folders; the nested file also proves that removal is recursive.
        fs::create_directories(a / "deep/er");
        a.write("deep/er/more", "x");
    }
    EXPECT_FALSE(fs::exists(kept));
}

}  // namespace
}  // namespace cxp::test
