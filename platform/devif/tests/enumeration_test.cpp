// Enumeration lists the board sockets of the runtime folder in index order, and nothing else.
#include <cxp_devif/devif.h>

#include <cxp_testing/temp_folder.h>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

void make_socket(const std::filesystem::path& path)
{
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, path.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << path;
    ::close(fd);
}

} // namespace

TEST(DevifEnumeration, BoardSocketsInIndexOrder)
{
    const cxp::test::temp_folder folder("cxp_devif_test");
    const std::filesystem::path& dir = folder.path();
    cxp::devif::open_options in_dir;
    in_dir.folder = dir.string();
    const auto previous = cxp::devif::set_backend(cxp::devif::folder_backend(in_dir));
    for (const char* s : {"board10", "board2", "board0", "board01", "boardx", "other"})
        make_socket(dir / s);
    std::ofstream(dir / "board1") << "not a socket";
    std::filesystem::create_directory(dir / "board3");

    std::vector<std::string> paths;
    ASSERT_TRUE(cxp::devif::list_interfaces(paths));
    EXPECT_EQ(paths, (std::vector<std::string>{dir / "board0", dir / "board2", dir / "board10"}));

    // An absent folder is no board at all, not an error; opening a socket with nobody behind it fails.
    EXPECT_EQ(cxp::devif::open_interface(dir / "board0"), cxp::devif::invalid_handle);
    EXPECT_EQ(cxp::devif::last_error(), cxp::devif::error_file_not_found);
    std::filesystem::remove_all(dir);
    EXPECT_TRUE(cxp::devif::list_interfaces(paths));
    EXPECT_TRUE(paths.empty());
    cxp::devif::set_backend(previous);
}
