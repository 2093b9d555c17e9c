// What the driver host's fuzz targets share: the real driver on a simulated board, client memory that exists only
// as a range of addresses, and a connection whose client has gone.
#pragma once

#include <kdf/host.h>
#include <kdf_host/log.h>

#include <cxp_driver/driver.h>
#include <cxp_sim/board.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include <sys/socket.h>
#include <unistd.h>

namespace host_fuzz {

// Client memory that exists only as a range of addresses: probes inside it succeed, transfers go nowhere.
class scratch_memory final : public kdf::user_memory {
public:
    static constexpr uint64_t base = 0x100000000000ull, size = 1ull << 30;
    kdf::NTSTATUS probe(uint64_t address, uint64_t length, bool) override
    {
        return address >= base && length <= size && address - base <= size - length ? kdf::STATUS_SUCCESS
                                                                                     : kdf::STATUS_ACCESS_VIOLATION;
    }
    void* direct(uint64_t, uint64_t) override { return nullptr; }
    bool write(uint64_t, const void*, size_t) override { return true; }
    bool read(uint64_t, void* data, size_t length) override
    {
        std::memset(data, 0, length);
        return true;
    }
};

struct environment {
    environment()
    {
        kdf_host::set_log_quiet(true);
        kdf::set_debug_sink([](int, std::string_view) {});
        board = cxp_sim::board::from_profile_text(
            R"({"device_id": "0x80", "vendor_id": "0x1DED", "links": 4, "topology": 4, "port_version": 1,
                "firmware": {"config_state": "0x1ACF9527", "fpga_version": "0x00010005", "stage2_id": 1}})");
        host = std::make_unique<kdf::device_host>(*board, cxp_driver::DriverEntry);
        if (!kdf::nt_success(host->start()))
            std::abort();
        // A peer that has gone: a request the driver holds is cut short instead of waiting for frames.
        int sv[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
            std::abort();
        ::close(sv[1]);
        gone_peer = sv[0];
    }
    std::unique_ptr<cxp_sim::board> board;
    std::unique_ptr<kdf::device_host> host;
    int gone_peer = -1;
};

} // namespace host_fuzz
