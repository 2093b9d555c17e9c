// Firmware files below the system root.
#include <kdf/kdf.h>

#include <cxp_os/system_root.h>
#include <cxp_testing/temp_folder.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>

namespace {
using namespace kdf;

class system_root_test : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::filesystem::create_directories(root / "Folder");
        // The temporary stream closes at the end of this statement, so the bytes are in the file
        // before a test opens it. Each digit equals its own offset, which makes a read from a
        // wrong position visible.
        std::ofstream(root / "Folder" / "image.bin", std::ios::binary) << "0123456789";
    }
    // Members initialise in declaration order: root reads folder and named_root reads root, so
    // keep this order. Destruction runs in reverse, ending the named root before its folder.
    cxp::test::temp_folder folder{"kdf_files"};
    const std::filesystem::path root = folder.path();
    const cxp::os::scoped_system_root named_root{root.string()};
};

TEST_F(system_root_test, PathsMapBelowTheRootOnly)
{
    EXPECT_EQ(system_file_local_path("\\SystemRoot\\Folder\\image.bin"), (root / "Folder" / "image.bin").string());
    // The root prefix matches in any letter case.
    EXPECT_EQ(system_file_local_path("\\systemroot\\Folder\\image.bin"), (root / "Folder" / "image.bin").string());
    // Refusal is an empty string. The cases cover a wrong or absent prefix, parent steps, a
    // doubled separator, a forward slash (a separator to the host), nothing after the root, and a
    // single-dot component.
    for (const char* bad : {"\\Windows\\Folder\\image.bin", "Folder\\image.bin", "\\SystemRoot\\..\\etc\\passwd",
                            "\\SystemRoot\\Folder\\..\\..\\x", "\\SystemRoot\\Folder\\\\image.bin",
                            "\\SystemRoot\\Folder/../../x", "\\SystemRoot\\", "\\SystemRoot\\.\\image.bin"})
        EXPECT_EQ(system_file_local_path(bad), "") << bad;
}

TEST_F(system_root_test, OpenStatusesAndReads)
{
    struct row {
        const char* path;
        NTSTATUS status;
    };
    // A missing last component and a missing folder on the way to it give different statuses.
    const row rows[] = {
        {"\\SystemRoot\\Folder\\image.bin", STATUS_SUCCESS},
        {"\\SystemRoot\\Folder\\missing.bin", STATUS_OBJECT_NAME_NOT_FOUND},
        {"\\SystemRoot\\Missing\\image.bin", STATUS_OBJECT_PATH_NOT_FOUND},
        {"\\SystemRoot\\Folder", STATUS_FILE_IS_A_DIRECTORY},
        {"\\SystemRoot\\..\\image.bin", STATUS_OBJECT_NAME_INVALID},
    };
    for (const auto& r : rows) {
        system_file* file = nullptr;
        uint64_t size = 0;
        EXPECT_EQ(system_file_open(r.path, &file, &size), r.status) << r.path;
        EXPECT_EQ(file != nullptr, r.status == STATUS_SUCCESS) << r.path;
        system_file_close(file);
    }

    system_file* file = nullptr;
    uint64_t size = 0;
    ASSERT_EQ(system_file_open("\\SystemRoot\\Folder\\image.bin", &file, &size), STATUS_SUCCESS);
    EXPECT_EQ(size, 10u);
    char buffer[16] = {};
    size_t read = 0;
    // Starting at offset 6 of 10 leaves 4 bytes for a 16-byte request; the short read still
    // succeeds.
    EXPECT_EQ(system_file_read(file, 6, buffer, sizeof buffer, &read), STATUS_SUCCESS);
    EXPECT_EQ(read, 4u);   // what the file held, not what was asked for
    EXPECT_EQ(std::string(buffer, read), "6789");
    system_file_close(file);
}

TEST_F(system_root_test, OversizedFilesAreRefused)
{
    // One byte over the limit is the smallest size that must be refused.
    std::filesystem::resize_file(std::filesystem::path(root / "Folder" / "image.bin"), SYSTEM_FILE_MAX_BYTES + 1);
    system_file* file = nullptr;
    uint64_t size = 0;
    EXPECT_EQ(system_file_open("\\SystemRoot\\Folder\\image.bin", &file, &size), STATUS_FILE_TOO_LARGE);
    EXPECT_EQ(file, nullptr);
}

TEST_F(system_root_test, AFifoInTheTreeIsRefusedWithoutWaitingOnIt)
{
    const auto fifo = root / "Folder" / "fifo.bin";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // A plain open of a FIFO for reading blocks until a writer appears, so it runs on another
    // thread and the test can time it.
    auto opening = std::async(std::launch::async, [] {
        system_file* file = nullptr;
        uint64_t size = 0;
        NTSTATUS status = system_file_open("\\SystemRoot\\Folder\\fifo.bin", &file, &size);
        system_file_close(file);
        return status;
    });
    if (opening.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
        // The open waits for a writer: be that writer so that the test ends, and fail.
        int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        // The writer stays open until the blocked call returns. A future from std::async also
        // waits in its destructor, so returning with the open still blocked would hang the test.
        opening.wait();
        ::close(writer);
        FAIL() << "opening a FIFO of the firmware tree blocked";
    }
    EXPECT_EQ(opening.get(), STATUS_OBJECT_TYPE_MISMATCH);
}

TEST_F(system_root_test, LinksMayNotLeaveTheSystemRoot)
{
    const cxp::test::temp_folder outside_folder("kdf_files_outside");
    const std::filesystem::path& outside = outside_folder.path();
    std::ofstream(outside / "secret.bin") << "outside";
    std::filesystem::create_symlink("image.bin", root / "Folder" / "alias.bin");
    // An absolute target is accepted when it lies below the root.
    std::filesystem::create_symlink(root / "Folder" / "image.bin", root / "absolute_alias.bin");
    std::filesystem::create_symlink(outside / "secret.bin", root / "Folder" / "escape.bin");
    // Link targets resolve from the link's own folder: the first step up reaches the root, the
    // second its parent, where the outside folder is found if both temporary folders share that
    // parent.
    std::filesystem::create_symlink("../../" + outside.filename().string() + "/secret.bin",
                                    root / "Folder" / "relative_escape.bin");
    // Here the link is a folder in the middle of the path, and the last component is an ordinary
    // file.
    std::filesystem::create_symlink(outside, root / "Elsewhere");
    struct row {
        const char* path;
        NTSTATUS status;
    };
    const row rows[] = {
        {"\\SystemRoot\\Folder\\alias.bin", STATUS_SUCCESS},
        {"\\SystemRoot\\absolute_alias.bin", STATUS_SUCCESS},
        {"\\SystemRoot\\Folder\\escape.bin", STATUS_ACCESS_DENIED},
        {"\\SystemRoot\\Folder\\relative_escape.bin", STATUS_ACCESS_DENIED},
        {"\\SystemRoot\\Elsewhere\\secret.bin", STATUS_ACCESS_DENIED},
    };
    for (const auto& r : rows) {
        system_file* file = nullptr;
        uint64_t size = 0;
        EXPECT_EQ(system_file_open(r.path, &file, &size), r.status) << r.path;
        EXPECT_EQ(file != nullptr, r.status == STATUS_SUCCESS) << r.path;
        system_file_close(file);
    }
}

} // namespace
