// Bench and test support: which way the requests of the connections opened in a scope go. The device-interface
// client sets up shared requests for a connection it opens unless CORVANE_CXP_SHARED_REQUESTS is 0; then every
// request of that connection goes on its stream.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

namespace host_testing {

enum class request_path { shared, stream };

inline const char* name_of(request_path p) { return p == request_path::shared ? "shared requests" : "socket only"; }

// Connections opened while it lives take the given path; the variable is as it was afterwards.
class scoped_request_path {
public:
    explicit scoped_request_path(request_path p)
    {
        if (const char* v = std::getenv(name))
            before_ = v;
        ::setenv(name, p == request_path::shared ? "1" : "0", 1);
    }
    ~scoped_request_path()
    {
        if (before_)
            ::setenv(name, before_->c_str(), 1);
        else
            ::unsetenv(name);
    }
    scoped_request_path(const scoped_request_path&) = delete;
    scoped_request_path& operator=(const scoped_request_path&) = delete;

private:
    static constexpr const char* name = "CORVANE_CXP_SHARED_REQUESTS";
    std::optional<std::string> before_;
};

} // namespace host_testing
