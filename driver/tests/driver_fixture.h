// A simulated board served by the driver in the in-process framework host, and small request helpers.
#pragma once

#include "board_health.h"
#include "device_context.h"
#include "dma.h"
#include "fpga_config.h"

#include <cxp_driver/driver.h>
#include <cxp_driver/pcie_requests.h>
#include <cxp_sim/board.h>
#include <kdf/host.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace driver_test {

using namespace cxp_driver;
using kdf::NTSTATUS;

// Runs the driver against a simulated board in an in-process host and gives the tests short
// request helpers. A board_fixture builds the board from a profile such as this one, then the host
// on that board with DriverEntry; start() is a separate step, so a test can check its status. The
// DMA and register helpers pack their arguments into a request record with bytes_of and pass it to
// send, which returns a reply with status, information and output. The file also holds aligned
// client memory, register index helpers and a check of received rows against the board's pattern.
inline cxp_sim::board_profile quad_profile()
{
    cxp_sim::board_profile p;
    p.vendor_id = 0x1DED;
    p.device_id = 0x80;
    p.hardware_id = "PCI\\VEN_1DED&DEV_0080&SUBSYS_00000000&REV_01";
    p.bus = 1;
    p.links = 4;
    p.topology = 4;
    p.port_version = 1;
    p.config_state = 0x1ACF9527;
    p.fpga_version = 0x00010005;
    p.stage2_id = 1;
    return p;
}

template <class T>
std::vector<uint8_t> bytes_of(const T& record)
{
    // Copies the object's raw bytes, padding included, so T has to be trivially copyable.
    std::vector<uint8_t> v(sizeof record);
    std::memcpy(v.data(), &record, sizeof record);
    return v;
}

// Inverse of bytes_of. There is no bounds check: the caller must pass at least offset + sizeof(T)
// bytes.
template <class T>
T record_from(const std::vector<uint8_t>& bytes, size_t offset = 0)
{
    T r{};
    std::memcpy(&r, bytes.data() + offset, sizeof r);
    return r;
}

// Result of one control request; output keeps its full requested length whatever the driver
// reports in information.
struct reply {
    NTSTATUS status;
    uint64_t information;
    std::vector<uint8_t> output;
};

// Fills the output with a known byte before the request, so a test can tell which bytes the driver
// left alone. With the default, untouched bytes read back as 0xCD.
inline reply send(kdf::open_handle& h, uint32_t code, const std::vector<uint8_t>& input, size_t output_length,
                  uint8_t fill = 0xCD)
{
    reply r;
    r.output.assign(output_length, fill);
    auto result = h.control(code, input, r.output);
    r.status = result.status;
    r.information = result.information;
    return r;
}

// Page-aligned client memory.
struct user_buffer {
    explicit user_buffer(size_t n, size_t align = 4096) : size(n)
    {
        // aligned_alloc wants a size that is a multiple of the alignment, so n is rounded up: 5000
        // bytes at 4096 become 8192. The member size keeps the requested 5000.
        data = static_cast<uint8_t*>(std::aligned_alloc(align, (n + align - 1) / align * align));
        std::memset(data, 0xEE, n);
    }
    ~user_buffer() { std::free(data); }
    // The destructor frees data, so a copy would free the same block twice.
    user_buffer(const user_buffer&) = delete;
    user_buffer& operator=(const user_buffer&) = delete;
    uint64_t address() const { return reinterpret_cast<uint64_t>(data); }
    uint8_t* data;
    size_t size;
};

class board_fixture {
public:
    // Builds board and host but does not start the device. The host takes a reference to *board,
    // which is why board is declared before host below.
    explicit board_fixture(const cxp_sim::board_profile& profile = quad_profile(), kdf::host_options options = {})
        : board(cxp_sim::board::from_profile(profile)),
          host(std::make_unique<kdf::device_host>(*board, DriverEntry, options))
    {
    }
    // The host goes first, while the board it was built on still exists.
    ~board_fixture() { host.reset(); }
    NTSTATUS start() { return host->start(); }
    // The driver's own state for the device, for tests that check or change it directly.
    DEVICE_EXTENSION* ext() const { return pcie_get_extension(host->kdf_device()); }
    std::shared_ptr<kdf::open_handle> open() { return host->open(); }

    std::unique_ptr<cxp_sim::board> board;
    std::unique_ptr<kdf::device_host> host;
};

// The driver's requests, as a client sends them.
inline NTSTATUS set_param(kdf::open_handle& h, uint32_t channel, uint32_t lines, uint32_t line_bytes, uint32_t pitch,
                          uint32_t tap = 0)
{
    // Fields are given by position and must follow the order of PCIE_DMA_PARAM; the second one is
    // sent as 0.
    PCIE_DMA_PARAM p{channel, 0, lines, line_bytes, pitch, tap};
    return send(h, IOCTL_PCIE_DMA_SET_PARAM, bytes_of(p), 0).status;
}

// Lays out a start request as the fixed record followed directly by the 64-bit buffer addresses.
// Two addresses put 2 in the count field and 16 bytes after the record. It is separate from
// dma_start so that the bytes can also be had without sending them.
inline std::vector<uint8_t> start_record(uint32_t channel, uint32_t size, const std::vector<uint64_t>& addresses,
                                         uint64_t event, uint32_t flags = 0)
{
    PCIE_DMA_START s{channel, size, static_cast<uint32_t>(addresses.size()), flags, event};
    auto v = bytes_of(s);
    for (uint64_t a : addresses) {
        auto b = bytes_of(a);
        v.insert(v.end(), b.begin(), b.end());
    }
    return v;
}

inline NTSTATUS dma_start(kdf::open_handle& h, uint32_t channel, uint32_t size, const std::vector<uint64_t>& addresses,
                          uint64_t event, uint32_t flags = 0)
{
    return send(h, IOCTL_PCIE_DMA_START, start_record(channel, size, addresses, event, flags), 0).status;
}

inline NTSTATUS dma_stop(kdf::open_handle& h, uint32_t channel)
{
    return send(h, IOCTL_PCIE_DMA_STOP, bytes_of(channel), 0).status;
}

inline reply add_buf(kdf::open_handle& h, uint32_t channel, uint32_t index)
{
    return send(h, IOCTL_PCIE_DMA_ADD_BUF, bytes_of(PCIE_DMA_ADD_BUF{channel, index}), 12);
}

inline reply get_buf(kdf::open_handle& h, uint32_t channel)
{
    return send(h, IOCTL_PCIE_DMA_GET_BUF, bytes_of(PCIE_DMA_GET_BUF{channel}), 12);
}

// Drops the status. If the driver writes no output, the result is send's fill, 0xCDCDCDCD.
inline uint32_t pio_read(kdf::open_handle& h, uint32_t index)
{
    auto r = send(h, IOCTL_PCIE_PIO_READ, bytes_of(PCIE_PIO_MCB_IN{index, 0}), 4);
    return record_from<uint32_t>(r.output);
}

inline void pio_write(kdf::open_handle& h, uint32_t index, uint32_t value)
{
    send(h, IOCTL_PCIE_PIO_WRITE, bytes_of(PCIE_PIO_MCB_IN{index, value}), 0);
}

// Board registers of a channel's stream, as the board library sets them (word indices).
inline uint32_t lines_register(uint32_t channel) { return 0x2015 + 0x100 * channel; }
// Channels lie 0x100 words apart: channel 2 gives 0x2214.
inline uint32_t second_stream_register(uint32_t channel) { return 0x2014 + 0x100 * channel; }
inline uint32_t frame_counter_register(uint32_t channel) { return 0x2020 + 0x100 * channel; }

// True when every byte of the rows holds the board's pattern for the frame.
inline bool rows_hold_pattern(const uint8_t* buffer, uint32_t frame, uint32_t first_row, uint32_t rows,
                              uint32_t line_bytes, uint32_t pitch, std::string* why = nullptr)
{
    // Rows are counted from the start of the buffer, and the same number selects the pattern row.
    // With first_row 2 and rows 3, rows 2 to 4 are read at r * pitch. Bytes between line_bytes and
    // pitch are not looked at, and zero rows count as a match.
    for (uint32_t r = first_row; r < first_row + rows; ++r)
        for (uint32_t c = 0; c < line_bytes; ++c)
            if (buffer[uint64_t{r} * pitch + c] != cxp_sim::pattern_byte(frame, r, c)) {
                // Describes the first mismatch; on success the string is left as it was.
                if (why)
                    *why = "frame " + std::to_string(frame) + " row " + std::to_string(r) + " column " +
                           std::to_string(c) + ": " + std::to_string(buffer[uint64_t{r} * pitch + c]) + " != " +
                           std::to_string(cxp_sim::pattern_byte(frame, r, c));
                return false;
            }
    return true;
}

} // namespace driver_test
