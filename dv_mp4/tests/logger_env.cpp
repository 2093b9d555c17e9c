// Installs the library's logger before the first test, so that every test can read the log lines.
#include "Mp4Log.h"

#include <gtest/gtest.h>

namespace {
// Every test reads the library's log lines, so the library's logger is installed before the first test.
class LoggerEnvironment : public ::testing::Environment {
public:
    void SetUp() override { mp4log::EnsureLogger(); }
};
[[maybe_unused]] ::testing::Environment* const g_logger_env =
    ::testing::AddGlobalTestEnvironment(new LoggerEnvironment);
}  // namespace
