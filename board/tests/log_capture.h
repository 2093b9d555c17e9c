// Test helper: collects the library's English and language-neutral log lines while it lives.
#pragma once

#include <cxp_board/board_log.h>

#include <string>
#include <vector>

class log_capture {
public:
    log_capture() { previous_ = set_board_log_sink(&log_capture::sink); lines().clear(); }
    ~log_capture() { set_board_log_sink(previous_); }
    log_capture(const log_capture&) = delete;
    log_capture& operator=(const log_capture&) = delete;

    void clear() { lines().clear(); }
    bool has(const std::string& text) const
    {
        for (const auto& l : lines())
            if (l.find(text) != std::string::npos)
                return true;
        return false;
    }

private:
    static std::vector<std::string>& lines()
    {
        static std::vector<std::string> collected;
        return collected;
    }
    static void sink(int, int language, const char* text)
    {
        if (language != BOARD_LANG_CN)
            lines().push_back(text);
    }
    board_log_sink previous_ = nullptr;
};
