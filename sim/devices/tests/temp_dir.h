// A private folder for one test, removed at the end.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

namespace cxp_sim::test {

// Makes a uniquely named folder on construction and deletes it with its contents on destruction;
// path stays empty if creation fails.
struct temp_dir {
    std::filesystem::path path;
    temp_dir()
    {
        const char* base = std::getenv("TMPDIR");
        std::string tmpl = std::string(base && *base ? base : "/tmp") + "/cxp_simdev_XXXXXX";
        // mkdtemp replaces the XXXXXX in place, so tmpl then holds the real name.
        if (::mkdtemp(tmpl.data()))
            path = tmpl;
    }
    ~temp_dir()
    {
        std::error_code ec;
        if (!path.empty())
            std::filesystem::remove_all(path, ec);
    }
    temp_dir(const temp_dir&) = delete;
    temp_dir& operator=(const temp_dir&) = delete;
};

} // namespace cxp_sim::test
