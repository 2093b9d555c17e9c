// The FPGA configuration access port of the simulated board: a vendor-specific extended capability in PCI
// configuration space at 0x340, eleven 32-bit registers (0x340 + 4 n):
//
//   n 0   extended capability header (vendor-specific, version 1, last in the list)   read only
//   n 1   vendor-specific header (id 1, revision 0, length 0x2C)                        read only
//   n 2   FPGA device code                                                             read only
//   n 3   version word; bits 0-15 = port version                                       read only
//   n 4   status: bit 0 error, bit 1 end of startup, bit 4 read complete, bits 5-7 read count, bit 8 write
//         FIFO overflow, bit 24 busy                                                   read only
//   n 5   control: bit 0 enable, bit 1 read enable, bit 4 reset, bit 5 module reset, bit 8 access request,
//         bit 12 design switch, bit 16 write                                           read / write
//   n 6   write data: one configuration word per write (accepted only while control has enable, access
//         request and write set and neither reset bit)                                 write
//   n 7-10 read data (valid while enable and read enable are set): the configuration state, FPGA version,
//         stage-2 id and topology of the running design                                read
//
// Words reaching the data register feed a parser of the image format in bitstream.h. A complete image with a
// good CRC for this board's device id changes the running design, which the port reports to the board through
// the register writer (0x420 configuration state, 0x444 FPGA version, 0x448 stage-2 id, 0x458 topology) and
// sets end of startup. Anything else sets the error bit, and further words are ignored until a reset (control
// bit 4 or 5). Preconditions: a clearing image needs a loaded stage-2 (or full) design; a partial image needs a
// clearing image to have emptied its region since the design last changed.
//
// Threading: every method may be called from any thread; the register writer is called without the port's
// lock held.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "cxp_sim/bitstream.h"

namespace cxp_sim {

struct design_state {
    uint32_t config_state = 0;  // board register 0x420
    uint32_t fpga_version = 0;  // 0x444
    uint32_t stage2_id = 0;     // 0x448
    uint32_t topology = 0;      // 0x458
    std::string variant;        // name carried by the last partial (or stage-2 / full) image
};

struct config_port_settings {
    uint16_t device_id = 0x80;
    uint32_t version_word = 1;  // register 3
    design_state initial;       // the design running when the board powers up
};

class fpga_config_port {
public:
    static constexpr uint32_t base = 0x340;
    static constexpr uint32_t register_count = 11;

    static constexpr uint32_t st_error = 1u << 0;
    static constexpr uint32_t st_end_of_startup = 1u << 1;
    static constexpr uint32_t st_read_complete = 1u << 4;
    static constexpr uint32_t st_overflow = 1u << 8;
    static constexpr uint32_t st_busy = 1u << 24;

    static constexpr uint32_t ctl_enable = 1u << 0;
    static constexpr uint32_t ctl_read_enable = 1u << 1;
    static constexpr uint32_t ctl_reset = 1u << 4;
    static constexpr uint32_t ctl_module_reset = 1u << 5;
    static constexpr uint32_t ctl_access_request = 1u << 8;
    static constexpr uint32_t ctl_design_switch = 1u << 12;
    static constexpr uint32_t ctl_write = 1u << 16;

    static constexpr uint32_t forever = 0xFFFFFFFFu;

    using board_register_writer = std::function<void(uint32_t bar_offset, uint32_t value)>;

    explicit fpga_config_port(const config_port_settings& settings, board_register_writer writer = {});

    // Sends the initial design state through the register writer (for attaching to a board).
    void publish_design();

    // Configuration-space access; offsets outside the port read 0 and ignore writes.
    static bool handles(uint32_t config_offset) { return config_offset >= base && config_offset < base + 4 * register_count; }
    uint32_t read(uint32_t config_offset);
    void write(uint32_t config_offset, uint32_t value);

    // Fault knobs.
    void inject_busy(uint32_t status_reads);            // busy for the next n status reads (forever = stuck)
    void inject_error_at_word(uint64_t word_number);    // the n-th data word from now (1 = the next) sets error
    void inject_overflow_at_word(uint64_t word_number); // likewise for the write FIFO overflow
    void set_stuck_error(bool on);                      // error bit set, and a reset does not clear it
    void set_startup_delay(uint32_t status_reads);      // end of startup shows only after n further status reads

    // Observation for tests.
    design_state design() const;
    uint32_t control() const;
    std::deque<uint32_t> control_writes() const;  // the last 1024 values written to the control register
    struct statistics {
        uint64_t words_received = 0;  // data words accepted by the parser
        uint64_t words_dropped = 0;   // data words written while the port was not enabled
        uint32_t images_loaded = 0;
        uint32_t images_refused = 0;
        uint32_t resets = 0;
        std::string last_refusal;     // why the last image was refused
    };
    statistics stats() const;

private:
    enum class parse_state { idle, header, payload, crc, failed };

    void data_word(uint32_t word, std::vector<std::pair<uint32_t, uint32_t>>& updates);
    void refuse(const std::string& why, bool error_bit = true);
    void image_complete(std::vector<std::pair<uint32_t, uint32_t>>& updates);
    uint32_t status_locked();
    void flush(const std::vector<std::pair<uint32_t, uint32_t>>& updates);

    mutable std::mutex mutex_;
    const config_port_settings settings_;
    board_register_writer writer_;
    design_state design_;
    uint32_t control_ = 0;
    bool error_ = false;
    bool overflow_ = false;
    bool end_of_startup_ = true;
    bool stuck_error_ = false;
    uint32_t busy_reads_ = 0;
    uint64_t error_at_ = 0, overflow_at_ = 0;  // countdowns in data words, 0 = off
    uint32_t startup_delay_ = 0;
    uint32_t eos_countdown_ = 0;
    bool eos_pending_ = false;

    parse_state state_ = parse_state::idle;
    uint32_t index_ = 0;           // word index inside the current image
    uint32_t crc_ = 0;
    uint32_t header_[bitstream_header_words] = {};
    uint32_t payload_left_ = 0;
    bool cleared_ = false;         // the partial region is empty (a clearing image ran since the last load)

    std::deque<uint32_t> control_log_;
    statistics stats_;
};

} // namespace cxp_sim
