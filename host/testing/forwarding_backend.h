// Test and bench support: device-interface backends that pass every request on to the backend they wrap and
// watch it on the way. forwarding_backend calls its hooks (on the requesting thread, before the request goes
// on); counting_backend counts the driver requests (control and write) of every connection it opens.
#pragma once

#include <cxp_devif/devif.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace host_testing {

class forwarding_backend : public cxp::devif::backend {
public:
    explicit forwarding_backend(std::shared_ptr<cxp::devif::backend> inner) : inner_(std::move(inner)) {}
    bool list(std::vector<std::string>& paths, uint32_t& error) override { return inner_->list(paths, error); }
    std::unique_ptr<cxp::devif::connection> open(const std::string& path, uint32_t& error) override
    {
        auto c = inner_->open(path, error);
        if (!c)
            return c;
        return std::make_unique<forwarding_connection>(std::move(c), *this);
    }

protected:
    // A control request about to go on, and a write request about to go on. The connections call them from
    // any thread that sends; the backend must outlive its connections.
    virtual void on_control(uint32_t /*code*/, std::span<const uint8_t> /*input*/) {}
    virtual void on_write(std::span<const uint8_t> /*data*/) {}

private:
    class forwarding_connection final : public cxp::devif::connection {
    public:
        forwarding_connection(std::unique_ptr<cxp::devif::connection> inner, forwarding_backend& owner)
            : inner_(std::move(inner)), owner_(owner)
        {
        }
        cxp::devif::result control(uint32_t code, std::span<const uint8_t> input, std::span<uint8_t> output,
                                   int event_fd, uint64_t event_handle) override
        {
            owner_.on_control(code, input);
            return inner_->control(code, input, output, event_fd, event_handle);
        }
        cxp::devif::result write(std::span<const uint8_t> data) override
        {
            owner_.on_write(data);
            return inner_->write(data);
        }
        cxp::devif::result share(int fd, uint64_t address, uint64_t length) override
        {
            return inner_->share(fd, address, length);
        }
        cxp::devif::result unshare(uint64_t address, uint64_t length) override
        {
            return inner_->unshare(address, length);
        }

    private:
        std::unique_ptr<cxp::devif::connection> inner_;
        forwarding_backend& owner_;
    };
    std::shared_ptr<cxp::devif::backend> inner_;
};

class counting_backend final : public forwarding_backend {
public:
    using forwarding_backend::forwarding_backend;

    // Requests sent through every connection opened so far; readable from any thread.
    std::atomic<uint64_t> requests{0};

private:
    void on_control(uint32_t, std::span<const uint8_t>) override { ++requests; }
    void on_write(std::span<const uint8_t>) override { ++requests; }
};

} // namespace host_testing
