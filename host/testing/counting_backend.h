// Test and bench support: a device-interface backend that counts the driver requests (control and write) of
// every connection it opens, and passes everything on to the backend it wraps.
#pragma once

#include <cxp_devif/devif.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace host_testing {

class counting_backend final : public cxp::devif::backend {
public:
    explicit counting_backend(std::shared_ptr<cxp::devif::backend> inner) : inner_(std::move(inner)) {}
    bool list(std::vector<std::string>& paths, uint32_t& error) override { return inner_->list(paths, error); }
    std::unique_ptr<cxp::devif::connection> open(const std::string& path, uint32_t& error) override
    {
        auto c = inner_->open(path, error);
        if (!c)
            return c;
        return std::make_unique<counting_connection>(std::move(c), requests);
    }

    // Requests sent through every connection opened so far; readable from any thread.
    std::atomic<uint64_t> requests{0};

private:
    class counting_connection final : public cxp::devif::connection {
    public:
        counting_connection(std::unique_ptr<cxp::devif::connection> inner, std::atomic<uint64_t>& count)
            : inner_(std::move(inner)), count_(count)
        {
        }
        cxp::devif::result control(uint32_t code, std::span<const uint8_t> input, std::span<uint8_t> output,
                                   int event_fd, uint64_t event_handle) override
        {
            ++count_;
            return inner_->control(code, input, output, event_fd, event_handle);
        }
        cxp::devif::result write(std::span<const uint8_t> data) override
        {
            ++count_;
            return inner_->write(data);
        }

    private:
        std::unique_ptr<cxp::devif::connection> inner_;
        std::atomic<uint64_t>& count_;
    };
    std::shared_ptr<cxp::devif::backend> inner_;
};

} // namespace host_testing
