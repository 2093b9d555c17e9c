// Helpers shared by the viewer's tests: captured log lines, bounded waits, environment and folders.
#pragma once

#include <cxp_testing/temp_folder.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

// Collects every log line (through the debugger-output sink, which receives each line as written).
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    std::vector<std::string> lines() const;
    // Lines that contain the text.
    int count(const std::string& text) const;
    bool has(const std::string& text) const { return count(text) > 0; }
    void clear();

private:
    mutable std::mutex lock_;
    std::vector<std::string> lines_;
};

// Waits until the condition holds, checking it often; false when the bound passes first.
bool wait_until(const std::function<bool()>& condition,
                std::chrono::milliseconds bound = std::chrono::milliseconds(20000));

// Sets (or with nullopt unsets) an environment variable for the scope.
class ScopedEnv {
public:
    ScopedEnv(const char* name, std::optional<std::string> value);
    ~ScopedEnv();

private:
    std::string name_;
    std::optional<std::string> old_;
};

// A temporary folder that also gives its path with the trailing slash the viewer's settings keep on folders.
class TempFolder : public cxp::test::temp_folder {
public:
    TempFolder() : temp_folder("vtvw_test") {}
    std::string slash() const { return path().string() + "/"; }
};
