// Bench and test support: which way the requests of the connections opened in a scope go. The device-interface
// client sets up shared requests for a connection it opens unless told otherwise (open_options); then every request
// of that connection goes on its stream.
#pragma once

#include <cxp_devif/devif.h>

#include <filesystem>
#include <memory>

namespace host_testing {

enum class request_path { shared, stream };

inline const char* name_of(request_path p) { return p == request_path::shared ? "shared requests" : "socket only"; }

// The options of connections to the boards of folder (a host's, host_process::dir) that take the given path.
inline cxp::devif::open_options options_of(request_path p, const std::filesystem::path& folder)
{
    cxp::devif::open_options o;
    o.shared_requests = p == request_path::shared;
    o.folder = folder.string();
    return o;
}

// Connections opened while it lives come from the board sockets of folder and take the given path; the backend is
// the one before afterwards.
class scoped_request_path {
public:
    scoped_request_path(request_path p, const std::filesystem::path& folder)
        : previous_(cxp::devif::set_backend(cxp::devif::folder_backend(options_of(p, folder))))
    {
    }
    ~scoped_request_path() { cxp::devif::set_backend(std::move(previous_)); }
    scoped_request_path(const scoped_request_path&) = delete;
    scoped_request_path& operator=(const scoped_request_path&) = delete;

private:
    std::shared_ptr<cxp::devif::backend> previous_;
};

} // namespace host_testing
