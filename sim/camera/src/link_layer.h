// The link layer of the simulated cameras of one board: the board's link transmitters and receive FIFOs, its
// fibre PHYs, and each camera's connections (control commands, acknowledges, connection registers, faults).
//
// Locking: one mutex per board (board_links::mutex) guards everything here: the board-side link state and
// every camera's connection state. Order: the board's own lock before this one (register handlers, the link
// listener and the frame gate run under the board's lock and take this one); the delivery worker takes this
// one alone and never calls the board while holding it.
#pragma once

#include "cxp_sim/board_core.h"
#include "cxp_sim/camera.h"
#include "cxp_wire.h"

#include <array>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace cxp_sim::link {

using clock = std::chrono::steady_clock;

constexpr std::size_t fifo_capacity_words = 16384; // per link receive FIFO
constexpr std::size_t max_tx_words = 1024;         // per transmit buffer
constexpr std::size_t max_pending = 4096;          // queued acknowledge deliveries per connection

class camera_link;

// A packet in a receive FIFO. Coax: read word by word (next); it counts as waiting until its end word is read.
// Fibre: read whole once complete.
struct rx_packet {
    uint64_t id = 0;
    std::vector<uint32_t> words;
    std::size_t next = 0;
    bool complete = false;
    bool crc_bad = false;
};

struct rx_fifo {
    std::deque<rx_packet> packets;
    std::size_t stored_words = 0; // words not yet read (coax) / held (fibre)
    bool held = false;            // coax: 0x12 = 1 holds the FIFO empty
    uint64_t dropped = 0;         // packets dropped because the FIFO was full
};

struct transmitter {
    uint32_t type = 0, tag = 0;
    std::vector<uint32_t> words;
    bool overflow = false;
};

struct link_port {
    rx_fifo fifo;
    std::array<transmitter, 2> tx; // [0] the link's own bank, [1] its upconnection bank (link + 8)
    uint32_t running_speed = 0;    // coax: speed code applied by the last link reset
    uint32_t rate_reg = 0;         // fibre: 0xA90 + link
    uint32_t port_mask = 0;        // fibre: 0xA80 + link
    bool phy_step1 = false;        // fibre: the link's bit went through 0x10C
    std::optional<uint32_t> phy_rate; // fibre: rate the PHY locked to at its last reset
    camera_link* rx_camera = nullptr; // connection whose commands arrive on this link
    unsigned rx_connection = 0;
    camera_link* tx_camera = nullptr; // connection that transmits (acknowledges) on this link
    unsigned tx_connection = 0;
    // Test packets the board received on this link (bank registers 0x05, 0x3C, 0x3D).
    bool test_counting = false;    // 0x05
    uint64_t test_seen = 0;        // the sending connection's total when last looked at
    uint64_t test_counted = 0;     // packets counted since the board started (the errors follow from it)
    uint64_t test_received = 0, test_errors = 0; // since the last read of 0x3C / 0x3D
    // What the link's receiver saw (bank registers 0x30 ... 0x33, 32-bit counters, a write clears one): packets
    // it took (acknowledges, the frames' stream packets, test packets), acknowledges whose CRC was wrong, packets
    // cut short or too long to store, and errors in the idle words between packets (no simulated fault spoils
    // those; a receiver at another speed than the connection takes nothing, as during discovery, which is no
    // error).
    uint64_t packets = 0, crc_errors = 0, size_errors = 0, idle_errors = 0;
};

// The board's CXP event FIFO (register words 0x400 ... 0x404): what the cameras and the trigger generators did,
// with time stamps in 10 ns steps of the board's frame clock.
struct board_event {
    uint64_t time = 0;
    uint32_t kind = 0;   // 0 trigger rising, 1 trigger falling, 2 / 3 trigger acknowledge rising / falling,
                         // 4 frame start, 5 frame end, 6 / 7 strobe rising / falling
};
constexpr std::size_t event_fifo_depth = 1024;

struct board_links {
    std::mutex mutex;
    std::condition_variable wake; // the delivery worker waits here
    bool stopping = false;
    board_core* core = nullptr;   // for raise_user_interrupt; only while the board lives
    bool fibre = false;
    unsigned links = 0;
    std::array<link_port, board_core::max_links> port{};
    uint32_t board_rate = 0;      // fibre: 0xA40
    uint64_t next_packet_id = 1;
    std::vector<camera_link*> cameras;
    uint64_t lost_commands = 0;   // packets sent to a link with no camera connection listening
    std::deque<board_event> events; // at most event_fifo_depth; later events are dropped while it is full
    uint64_t events_dropped = 0;
    void push_event(uint64_t time, uint32_t kind);

    // Stores an acknowledge (or one part of it) in the link's FIFO. Returns false when the receiver dropped
    // it (FIFO held, a second part whose first part is gone).
    bool store(unsigned link, const wire::received_ack& ack, uint64_t id, int part);
};

// One acknowledge on its way from a connection to its receive link.
struct delivery {
    enum class after_send { none, connection_reset, connection_config };
    clock::time_point due;
    std::vector<uint8_t> packet;  // wire bytes; empty: lost on the way
    uint64_t id = 0;
    int part = 0;                 // 0 whole, 1 first half, 2 second half
    uint32_t repeat_ms = 0;       // endless wait acknowledges: sent again after this long
    after_send action = after_send::none; // what the camera does once this acknowledge is out
    uint32_t action_value = 0;
};

class camera_link final : public sim_camera {
public:
    camera_link(std::shared_ptr<board_links> board, const camera_profile& profile, unsigned index);

    const camera_profile& profile() const override { return profile_; }
    camera_device& device() override { return device_; }
    camera_faults faults() const override;
    void set_faults(const camera_faults& faults) override;
    uint32_t connection_speed(unsigned connection) const override;
    uint32_t configured_links() const override;
    uint32_t master_host_id() const override;
    bool hs_up_on() const override;
    uint64_t commands() const override;
    std::size_t acks_pending() const override;

    // ---- Called with the board's link mutex held.
    // A packet from the board's transmitter reaches connection c (through the upconnection bank when hs_up).
    // Returns the user interrupt bits of acknowledges stored at once.
    uint32_t receive_command(unsigned c, bool through_upconnection, const std::vector<uint8_t>& packet,
                             clock::time_point now);
    // Delivers every acknowledge that is due; returns the interrupt bits, and the next due time.
    uint32_t deliver_due(clock::time_point now, std::optional<clock::time_point>& next_due);
    bool transmits(unsigned c) const;   // alive: not dark, not dead
    uint32_t speed_of(unsigned c) const { return conns_[c].speed; }
    static uint32_t fibre_rate(uint32_t speed) { return speed >= 0x50 ? 2 : 0; }
    bool phy_fault() const { return faults_.phy_never_ready; }
    bool upconnection_on() const { return profile_.hs_up && (feature_control_ & 1); }
    bool frame_gate(bool triggered) { return device_.next_frame(triggered); }
    // A frame went out: its stream packets (StreamPacketSizeMax, else 8 KiB, each) are shared among the
    // connections that transmit, and counted on their links.
    void count_stream_packets();
    // Test packets: brings the counts of every connection up to now (call before reading them).
    void advance_test(clock::time_point now);
    // Packets connection c has sent, and host packets it has received, while TestMode was on (whole packets).
    uint64_t test_sent(unsigned c) const { return c < test_.size() ? static_cast<uint64_t>(test_[c].sent) : 0; }
    uint64_t test_received(unsigned c) const
    {
        return c < test_.size() ? static_cast<uint64_t>(test_[c].received) : 0;
    }
    // Errors among the first n test packets of a run at the camera's error rate.
    uint64_t test_errors_in(uint64_t n) const { return n * faults_.test_error_ppm / 1000000; }

private:
    struct connection {
        uint32_t speed = 0; // speed code it transmits at; 0 = dark
        std::deque<delivery> queue;
    };

    void power_up_state();
    void set_speed(unsigned c, uint32_t speed);
    void apply_config(uint32_t value);
    void run(const wire::command& cmd, unsigned c, uint8_t& code, std::vector<uint8_t>& data,
             delivery::after_send& action, uint32_t& action_value);
    uint8_t read_connection_register(unsigned c, uint32_t address, uint32_t& value) const;
    uint8_t check_connection_write(uint32_t address, uint32_t value) const;
    void write_connection_register(uint32_t address, uint32_t value, delivery::after_send& action,
                                   uint32_t& action_value);
    void answer(unsigned c, const wire::command& cmd, clock::time_point t0);
    void queue_delivery(unsigned c, delivery d);
    uint32_t deliver(unsigned c, delivery& d, clock::time_point now);
    uint32_t version_default() const;
    // Tells the device what its transmitting connections carry now.
    void update_capacity();

    std::shared_ptr<board_links> board_;
    camera_profile profile_;
    camera_device device_;
    camera_faults faults_;
    std::vector<connection> conns_;

    // Connection registers (camera-wide).
    uint32_t connection_config_ = 0;
    uint32_t configured_links_ = 0;
    uint32_t master_host_id_ = 0;
    uint32_t stream_packet_size_max_ = 0;
    uint32_t feature_control_ = 0;
    uint32_t version_used_ = 0;
    std::array<uint32_t, 8> test_regs_{}; // 0x401C ... 0x4038 (the counts 0x4024 ... 0x4034 come from test_)
    struct test_counts {
        double sent = 0, received = 0;    // since power-up (whole packets are counted)
        uint64_t sent_base = 0, received_base = 0, error_base = 0; // where the camera's counters were cleared
    };
    std::vector<test_counts> test_;
    std::optional<clock::time_point> test_last_; // TestMode on: counted up to here
    uint64_t commands_ = 0;
    uint64_t dropped_deliveries_ = 0; // deliveries dropped because the queue was full
};

// Owns the cameras of a board and the delivery worker; kept with the board as "camera.link".
class link_layer {
public:
    link_layer(board_core& core, std::shared_ptr<board_links> board, std::vector<std::shared_ptr<camera_link>> cams);
    ~link_layer();
    link_layer(const link_layer&) = delete;
    link_layer& operator=(const link_layer&) = delete;

private:
    void worker();

    std::shared_ptr<board_links> board_;
    std::vector<std::shared_ptr<camera_link>> cameras_;
    std::thread thread_;
};

} // namespace cxp_sim::link
