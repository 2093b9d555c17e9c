// The boards of the driver host served inside the calling process, behind the device-interface client: a test
// installs it with cxp::devif::set_backend and the client's requests take the same path as with the host
// program (the same frames over a socket pair, the same sessions, the same driver).
#pragma once

#include <kdf_host/server.h>

#include <cxp_devif/devif.h>

#include <memory>
#include <vector>

namespace kdf_host {

class inprocess_boards final : public cxp::devif::backend {
public:
    // Starts the driver for each board; a board whose driver does not start is not listed.
    explicit inprocess_boards(std::vector<std::unique_ptr<cxp_sim::board>> boards, kdf::host_options options = {});
    ~inprocess_boards() override;

    size_t size() const { return servers_.size(); }
    board_server& server(size_t index) { return *servers_.at(index); }

    bool list(std::vector<std::string>& paths, uint32_t& error) override;
    std::unique_ptr<cxp::devif::connection> open(const std::string& path, uint32_t& error) override;

private:
    std::vector<std::unique_ptr<board_server>> servers_;
};

} // namespace kdf_host
