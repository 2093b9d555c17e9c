// The host's boards inside the calling process.
#include <kdf_host/inprocess.h>

#include <charconv>

#include <sys/socket.h>
#include <unistd.h>

namespace kdf_host {

namespace {
constexpr std::string_view prefix = "inprocess:board";
}

// A board whose driver does not start gets no place in servers_, so those after it move down: if
// the second of three fails, inprocess:board1 opens the server named board2.
inprocess_boards::inprocess_boards(std::vector<std::unique_ptr<cxp_sim::board>> boards, kdf::host_options options)
{
    for (size_t i = 0; i < boards.size(); ++i) {
        auto s = std::make_unique<board_server>("board" + std::to_string(i), std::move(boards[i]), options);
        if (kdf::nt_success(s->start()))
            servers_.push_back(std::move(s));
    }
}

inprocess_boards::~inprocess_boards()
{
    for (auto it = servers_.rbegin(); it != servers_.rend(); ++it)
        (*it)->stop();
}

bool inprocess_boards::list(std::vector<std::string>& paths, uint32_t&)
{
    paths.clear();
    for (size_t i = 0; i < servers_.size(); ++i)
        paths.push_back(std::string(prefix) + std::to_string(i));
    return true;
}

std::unique_ptr<cxp::devif::connection> inprocess_boards::open(const std::string& path, uint32_t& error)
{
    size_t index = 0;
    const char* last = path.data() + path.size();
    // The prefix is tested first because the parse starts prefix.size() characters in, beyond the
    // end of a shorter path. The parse must reach the end, so inprocess:board1x is refused.
    if (!path.starts_with(prefix) ||
        std::from_chars(path.data() + prefix.size(), last, index).ptr != last || index >= servers_.size()) {
        error = cxp::devif::error_file_not_found;
        return nullptr;
    }
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
        error = cxp::devif::error_no_system_resources;
        return nullptr;
    }
    // The server owns sv[0] from here and closes it even when it refuses the connection. Both ends
    // belong to this process, so its connections to all boards share one per-process bound.
    servers_[index]->serve(sv[0]);
    auto c = cxp::devif::socket_connection(sv[1]);
    if (!c)
        error = cxp::devif::error_broken_pipe;
    return c;
}

} // namespace kdf_host
