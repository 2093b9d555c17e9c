// Cameras on a board's links: the camera's side of the CoaXPress control channel (commands, acknowledges,
// connection registers, discovery and ConnectionConfig, faults) and the board's link hardware it talks to.
#include "link_layer.h"

#include "cxp_sim/profile.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

namespace cxp_sim {
namespace link {
namespace {

// Connection registers.
constexpr uint32_t reg_connection_reset = 0x4000;
constexpr uint32_t reg_device_connection_id = 0x4004;
constexpr uint32_t reg_master_host_connection_id = 0x4008;
constexpr uint32_t reg_control_packet_size_max = 0x400C;
constexpr uint32_t reg_stream_packet_size_max = 0x4010;
constexpr uint32_t reg_connection_config = 0x4014;
constexpr uint32_t reg_connection_config_default = 0x4018;
constexpr uint32_t reg_test_first = 0x401C; // TestMode ... ElectricalComplianceTest (0x4038)
constexpr uint32_t reg_test_last = 0x4038;
constexpr uint32_t reg_test_mode = 0x401C, reg_test_selector = 0x4020, reg_test_error_count = 0x4024;
constexpr uint32_t reg_test_sent_high = 0x4028, reg_test_sent_low = 0x402C;
constexpr uint32_t reg_test_received_high = 0x4030, reg_test_received_low = 0x4034;
constexpr uint32_t reg_capability = 0x403C;
constexpr uint32_t reg_feature_control = 0x4040;
constexpr uint32_t reg_versions_supported = 0x4044;
constexpr uint32_t reg_version_used = 0x4048;
// The range is half-open: 0x4000 up to but not including 0x5000. run() sends commands that touch
// it to the connection registers and the rest to the device, and refuses one that straddles either
// border.
constexpr uint32_t connection_space_first = 0x4000;
constexpr uint32_t connection_space_end = 0x5000;

// Link bank registers (word index within a bank).
constexpr uint32_t bank_base = 0x4000;
// Banks are spaced in bytes while the register numbers below are word indices, so an address is
// 0x4000 + bank * 0x400 + 4 * r. Bank 9, register 0x15 sits at 0x4000 + 0x2400 + 0x54 = 0x6454.
constexpr uint32_t bank_stride = 0x400;
constexpr uint32_t r_fifo_count = 0x10, r_fifo_pop = 0x11, r_fifo_reset = 0x12;
constexpr uint32_t r_tx_open = 0x15, r_tx_type = 0x16, r_tx_tag = 0x17, r_tx_word = 0x18, r_tx_send = 0x19;
constexpr uint32_t r_detected = 0x20, r_idle = 0x21, r_packets = 0x34;
constexpr uint32_t r_idle_errors = 0x30, r_received = 0x31, r_crc_errors = 0x32, r_size_errors = 0x33;
constexpr uint32_t r_test_counting = 0x05, r_test_received = 0x3C, r_test_errors = 0x3D;
constexpr uint32_t r_fibre_status = 0x70, r_fibre_rewind = 0x71, r_fibre_word = 0x73, r_fibre_drop = 0x7F;

// The board's event FIFO (byte offset of register word 0x400).
constexpr uint32_t event_fifo_first = 0x400 * 4;

// Fibre board registers (word indices).
constexpr uint32_t w_phy_reset1 = 0x10C, w_phy_reset2 = 0x10D, w_phy_ready = 0xAF2, w_board_rate = 0xA40;
constexpr uint32_t w_port_mask = 0xA80, w_link_rate = 0xA90;
// Every board: link status, bit l = link l's receiver is locked to a camera connection (what 0x20 of its bank reads).
constexpr uint32_t w_link_status = 0xAF0;

// Stands in while StreamPacketSizeMax is 0, its value after a reset, so that the packet count of a
// frame does not divide by zero.
constexpr uint32_t default_stream_packet = 8192;

// The top byte is widened before its shift, because a uint8_t promotes to signed int and a value
// of 0x80 or more shifted by 24 would run into the sign bit.
uint32_t be32(const uint8_t* p) { return static_cast<uint32_t>(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3]; }
void put_be32(uint8_t* p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}
std::vector<uint8_t> be32_bytes(uint32_t v)
{
    std::vector<uint8_t> out(4);
    put_be32(out.data(), v);
    return out;
}

// Payload bits a second of a connection at a speed code: its line rate with 8b/10b coding.
double payload_bits_per_second(uint32_t speed)
{
    double gbps = 0;
    switch (speed) {
    case 0x28: gbps = 1.25; break;
    case 0x30: gbps = 2.5; break;
    case 0x38: gbps = 3.125; break;
    case 0x40: gbps = 5.0; break;
    case 0x48: gbps = 6.25; break;
    case 0x50: gbps = 10.0; break;
    case 0x58: gbps = 12.5; break;
    // An unknown code, and 0 for a quiet connection, adds no bandwidth.
    default: gbps = 0; break;
    }
    return gbps * 1e9 * 0.8;
}

// Test packets a second: downlink at the connection's payload rate (4 KiB packets), uplink at the low-speed
// upconnection's 20.833 Mb/s.
double downlink_packets_per_second(uint32_t speed)
{
    // Bits to bytes, then bytes to 4 KiB packets. Speed code 0x50 carries 10e9 * 0.8 = 8e9 payload
    // bits a second, which is about 244141 packets a second.
    return payload_bits_per_second(speed) / 8 / 4096;
}
// 20.833e6 * 0.8 / 8 is about 2.08 MB/s, so roughly 509 packets a second, whatever speed the
// downlink runs at.
constexpr double uplink_packets_per_second = 20.833e6 * 0.8 / 8 / 4096;

// VersionUsed value of each VersionsSupported bit.
constexpr uint32_t version_of_bit[] = {0x00010000, 0x00010001, 0x00020000, 0x00020001};

// Readiness is worked out on each call rather than stored: phy_rate is set by the two-step PHY
// reset, and the lock counts only while the sending connection still transmits at the rate it was
// taken at. Callers hold the link mutex.
bool phy_ready(const board_links& b, unsigned l)
{
    const link_port& p = b.port[l];
    if (!p.phy_rate || !p.tx_camera || p.tx_camera->phy_fault() || !p.tx_camera->transmits(p.tx_connection))
        return false;
    return camera_link::fibre_rate(p.tx_camera->speed_of(p.tx_connection)) == *p.phy_rate;
}

// Whether the board's receiver on link l can take what the connection transmitting on it sends.
bool receiver_hears(const board_links& b, unsigned l)
{
    // Both directions of the control channel depend on this answer: deliver() drops acknowledges
    // the receiver cannot hear, and the status registers report the same result. Callers hold the
    // link mutex.
    const link_port& p = b.port[l];
    if (!p.tx_camera || !p.tx_camera->transmits(p.tx_connection))
        return false;
    if (b.fibre)
        return phy_ready(b, l);
    // On coax the board must run the link at the same speed code the camera sends with.
    // transmits() has already ruled out speed 0, so a stopped receiver cannot match a quiet
    // camera.
    return p.running_speed == p.tx_camera->speed_of(p.tx_connection);
}

// Packets and stored_words must go together, since stored_words is a running total that store()
// uses to find room. The hold flag and the drop count are left as they are.
void flush(board_links& b, unsigned l)
{
    b.port[l].fifo.packets.clear();
    b.port[l].fifo.stored_words = 0;
}

} // namespace

// ---------------------------------------------------------------------------------------------------------
// Board side: receive FIFOs

void board_links::push_event(uint64_t time, uint32_t kind)
{
    // With the FIFO full it is the new event that is lost, so what the host reads stays an
    // unbroken run of the oldest events and events_dropped tells how many are missing after it.
    if (events.size() >= event_fifo_depth) {
        ++events_dropped;
        return;
    }
    events.push_back({time, kind});
}

// Puts an acknowledge, or half of one, into link l's FIFO. Part 0 is a whole packet, 1 its first
// half and 2 the rest, tied to the first by id. The result tells whether words went in, and
// deliver() raises the link's interrupt bit on true. Only the newest packet can be incomplete, a
// rule the reading hooks and the eviction below build on.
bool board_links::store(unsigned l, const wire::received_ack& ack, uint64_t id, int part)
{
    rx_fifo& f = port[l].fifo;
    // A coax FIFO held in reset takes nothing in, until the host writes 0 to its reset register.
    if (!fibre && f.held)
        return false;
    const std::vector<uint32_t>& words = fibre ? ack.fibre_words : ack.coax_words;
    // The split point must be the same for both parts, as each call gets the full packet and takes
    // its own share. Five words split into 2 and 3; a single word goes wholly into the first part.
    const std::size_t half = std::max<std::size_t>(1, words.size() / 2);
    // A flush, or another packet stored in between, leaves no matching open packet at the back.
    // The late half is then refused, and no interrupt follows from it.
    if (part == 2) {
        // The rest of a packet whose first part is the newest in the FIFO.
        if (f.packets.empty() || f.packets.back().id != id || f.packets.back().complete)
            return false;
        rx_packet& p = f.packets.back();
        p.words.insert(p.words.end(), words.begin() + static_cast<std::ptrdiff_t>(half), words.end());
        p.complete = true;
        // No check for room is needed here, because the first part made room for the full packet.
        f.stored_words += words.size() - half;
        return true;
    }
    // A packet left without its second part is given up: coax keeps what arrived, fibre drops it.
    if (!f.packets.empty() && !f.packets.back().complete) {
        // The cut packet counts as a size error on both kinds of board, whether its words are kept
        // or not.
        rx_packet& cut = f.packets.back();
        ++port[l].size_errors;
        if (fibre) {
            // Fibre words stay counted until the packet is dropped, even after they are read, so
            // the full size of the cut packet comes off.
            f.stored_words -= cut.words.size();
            f.packets.pop_back();
        } else if (cut.next == cut.words.size()) {
            // stored_words needs no change: coax reads take their words off the total one by one,
            // and this packet has none left unread.
            f.packets.pop_back(); // read already: it ends here
        } else {
            cut.complete = true;
        }
    }
    const std::size_t n = part == 1 ? half : words.size();
    // A packet larger than the whole FIFO is refused before anything is evicted, as throwing out
    // older packets could not make it fit.
    if (n > fifo_capacity_words) {
        ++f.dropped;
        ++port[l].size_errors;
        return false;
    }
    // The oldest packets make way for the new one. A first part asks for room for the whole
    // packet, so that its second part can be appended later without evicting anything, including
    // the packet it belongs to.
    while (f.stored_words + (part == 1 ? words.size() : n) > fifo_capacity_words && !f.packets.empty()) {
        const rx_packet& old = f.packets.front();
        // The amount taken off must mirror how reads count: a coax read has already lowered the
        // total for the words before next, while a fibre read only moves a cursor.
        f.stored_words -= fibre ? old.words.size() : old.words.size() - old.next;
        f.packets.pop_front();
        ++f.dropped;
    }
    rx_packet p;
    p.id = id;
    p.words.assign(words.begin(), words.begin() + static_cast<std::ptrdiff_t>(n));
    p.complete = part == 0;
    // A packet with a bad CRC is stored all the same, with the flag set, and the fibre status word
    // shows it to the host. An acknowledge without a CRC field does not count as bad.
    p.crc_bad = ack.has_crc && !ack.crc_ok;
    // Counted with the first part or the whole packet, so a split acknowledge counts once.
    ++port[l].packets;
    if (p.crc_bad)
        ++port[l].crc_errors;
    f.packets.push_back(std::move(p));
    f.stored_words += n;
    return true;
}

// ---------------------------------------------------------------------------------------------------------
// Camera side

camera_link::camera_link(std::shared_ptr<board_links> board, const camera_profile& profile, unsigned)
    : board_(std::move(board)), profile_(profile), device_(profile), faults_(profile.faults),
      conns_(profile.links.size()), test_(profile.links.size())
{
    // A camera starts in the state a ConnectionReset brings back. This must follow the sizing of
    // conns_, which power_up_state() walks through.
    power_up_state();
}

// Picks the newest supported version that is not above the camera's revision. The table ascends,
// so the last match is the highest: support bits 0b0111 with revision 0x00010001 give 0x00010001.
// If no bit fits, the revision itself is used.
uint32_t camera_link::version_default() const
{
    uint32_t best = 0;
    for (unsigned bit = 0; bit < 4; ++bit)
        if ((profile_.versions_supported >> bit & 1) && version_of_bit[bit] <= profile_.revision)
            best = version_of_bit[bit];
    return best ? best : profile_.revision;
}

void camera_link::set_speed(unsigned c, uint32_t speed)
{
    // An unchanged speed must leave early, or writing the same ConnectionConfig again would cost a
    // fibre link its PHY lock.
    if (conns_[c].speed == speed)
        return;
    conns_[c].speed = speed;
    // The PHY receiving this connection loses its lock when the connection changes its rate or stops.
    board_->port[profile_.ack_links[c]].phy_rate.reset();
    update_capacity();
}

// The device's bandwidth is the sum over connections that transmit: four at 0x48 give 4 * 6.25e9 *
// 0.8 = 20e9 bits a second. It has to be worked out again whenever a speed or the set of dead
// connections changes.
void camera_link::update_capacity()
{
    double bits = 0;
    for (unsigned c = 0; c < conns_.size(); ++c)
        if (transmits(c))
            bits += payload_bits_per_second(conns_[c].speed);
    device_.set_link_capacity(bits);
}

// Adds one frame's stream packets to the receive counters of the links that carry them.
// Connections the board cannot hear get no share, so the others take the whole frame.
void camera_link::count_stream_packets()
{
    std::vector<unsigned> sending;
    for (unsigned c = 0; c < conns_.size(); ++c)
        if (transmits(c) && receiver_hears(*board_, profile_.ack_links[c]))
            sending.push_back(c);
    if (sending.empty())
        return;
    const camera_acquisition a = device_.acquisition();
    // Bits 16 to 23 of the pixel format are used as bits per pixel, and the sum is rounded up to
    // whole bytes. The width is widened to 64 bits first, so large images do not overflow the
    // product.
    const uint64_t bytes = (uint64_t{a.width} * a.height * ((a.pixel_format >> 16) & 0xFF) + 7) / 8;
    const uint64_t size = stream_packet_size_max_ ? stream_packet_size_max_ : default_stream_packet;
    // Rounds up, with at least one packet a frame. 1920 x 1080 at 8 bits is 2073600 bytes, which
    // makes 254 packets of 8192 bytes.
    const uint64_t total = std::max<uint64_t>(1, (bytes + size - 1) / size);
    // The first connections take the remainder, one packet each: 254 packets over four connections
    // become 64, 64, 63 and 63.
    for (std::size_t k = 0; k < sending.size(); ++k)
        board_->port[profile_.ack_links[sending[k]]].packets += total / sending.size() + (k < total % sending.size());
}

// Runs at construction, after the acknowledge of a ConnectionReset has gone out, and when a quiet
// connection hears a reset. Queued deliveries and fault settings are not touched, so acknowledges
// already queued still come due.
void camera_link::power_up_state()
{
    for (unsigned c = 0; c < conns_.size(); ++c)
        set_speed(c, profile_.discovery_speed);
    // The register reads as if discovery had been configured: four connections and a discovery
    // speed of 0x38 give 0x00040038. configured_links_ still stays 0 until the host writes a
    // configuration of its own.
    connection_config_ = static_cast<uint32_t>(conns_.size()) << 16 | profile_.discovery_speed;
    configured_links_ = 0;
    master_host_id_ = 0;
    stream_packet_size_max_ = 0;
    feature_control_ = 0;
    version_used_ = version_default();
    test_regs_ = {};
    test_last_.reset();   // TestMode off
}

// Test packets are not simulated one by one; the counts grow by rate times the time since the last
// call. It must run before counts are read or cleared or the mode changes, which is why run() and
// sample_link_test() call it first. An empty test_last_ means TestMode is off.
void camera_link::advance_test(clock::time_point now)
{
    if (!test_last_)
        return;
    const double seconds = std::chrono::duration<double>(now - *test_last_).count();
    // Several callers share this clock. A call with the same or an earlier time must not count
    // twice or move the start back.
    if (seconds <= 0)
        return;
    test_last_ = now;
    for (unsigned c = 0; c < conns_.size(); ++c) {
        if (!transmits(c))
            continue;
        // Two milliseconds at speed code 0x50 add about 244141 * 0.002 = 488 packets.
        test_[c].sent += downlink_packets_per_second(conns_[c].speed) * seconds;
        test_[c].received += uplink_packets_per_second * seconds;
    }
}

// The high half is the number of connections, the low half the speed code. 0x00020048 puts
// connections 0 and 1 at 0x48 and makes the others quiet. A speed the profile does not list makes
// them all quiet, and then the camera reacts to a ConnectionReset alone.
void camera_link::apply_config(uint32_t value)
{
    const uint32_t count = value >> 16, speed = value & 0xFFFF;
    const bool runs = std::find(profile_.speeds.begin(), profile_.speeds.end(), speed) != profile_.speeds.end();
    for (unsigned c = 0; c < conns_.size(); ++c)
        set_speed(c, runs && c < count ? speed : 0);
    // Keeps the count as the host asked for it, even when it exceeds the camera's connections or
    // the speed was not one it runs at.
    configured_links_ = count;
    connection_config_ = value;
}

bool camera_link::transmits(unsigned c) const
{
    // The index test comes first because shifting the fault mask by too large a c would be
    // undefined.
    return c < conns_.size() && conns_[c].speed != 0 && !(faults_.dead_connections >> c & 1);
}

// Reads one register as seen from connection c and returns the acknowledge code; value means
// something only when the read succeeds. run() calls it word by word and gives up the whole read
// at the first refusal.
uint8_t camera_link::read_connection_register(unsigned c, uint32_t address, uint32_t& value) const
{
    const bool v2 = profile_.revision >= 0x00020000;
    switch (address) {
    case reg_connection_reset: value = 0; return 0;
    // The answer depends on the connection the command arrived on, which lets a host tell which of
    // the camera's connections a link leads to.
    case reg_device_connection_id: value = c; return 0;
    case reg_master_host_connection_id:
        value = faults_.foreign_master_host_id ? *faults_.foreign_master_host_id : master_host_id_;
        return 0;
    case reg_control_packet_size_max: value = profile_.control_packet_size_max; return 0;
    case reg_stream_packet_size_max: value = stream_packet_size_max_; return 0;
    case reg_connection_config: value = connection_config_; return 0;
    case reg_connection_config_default: value = profile_.connection_default.value_or(0); return 0;
    default: break;
    }
    if (address >= reg_test_first && address <= reg_test_last) {
        // The counts are those of the connection TestErrorCountSelector names (0 for none).
        const uint32_t selected = test_regs_[(reg_test_selector - reg_test_first) / 4];
        // The raw totals are not reset by the host's clears. Each clear stores the current total
        // as a base, and the reads below report the distance from it.
        const uint64_t sent = test_sent(selected), received = test_received(selected);
        const test_counts none;
        const test_counts& t = selected < test_.size() ? test_[selected] : none;
        switch (address) {
        case reg_test_error_count:
            value = static_cast<uint32_t>(test_errors_in(received) - test_errors_in(t.error_base));
            return 0;
        // The base is subtracted in 64 bits before the value is split, so a borrow reaches the
        // high word. A difference of 0x100000005 reads as 1 here and 5 in the low register.
        case reg_test_sent_high: value = static_cast<uint32_t>((sent - t.sent_base) >> 32); return 0;
        case reg_test_sent_low: value = static_cast<uint32_t>(sent - t.sent_base); return 0;
        case reg_test_received_high: value = static_cast<uint32_t>((received - t.received_base) >> 32); return 0;
        case reg_test_received_low: value = static_cast<uint32_t>(received - t.received_base); return 0;
        // The remaining test registers read back what was last written, indexed by word from
        // 0x401C, so 0x4020 is entry 1.
        default: value = test_regs_[(address - reg_test_first) / 4]; return 0;
        }
    }
    // These registers exist from revision 2.0 on. An older camera answers them with an invalid
    // address, both here and in check_connection_write().
    if (v2) {
        switch (address) {
        case reg_capability: value = profile_.hs_up ? 1 : 0; return 0;
        case reg_feature_control: value = feature_control_; return 0;
        case reg_versions_supported: value = profile_.versions_supported; return 0;
        case reg_version_used: value = version_used_; return 0;
        default: break;
        }
    }
    return wire::ack_invalid_address;
}

// Judges a write without changing anything. run() passes every word of a command through here
// before it applies the first one, so a refused command leaves no register half written.
uint8_t camera_link::check_connection_write(uint32_t address, uint32_t value) const
{
    const bool v2 = profile_.revision >= 0x00020000;
    switch (address) {
    case reg_connection_reset:
    case reg_master_host_connection_id:
    case reg_stream_packet_size_max: return wire::ack_write_done;
    // Zero connections is refused outright. The speed code is not judged here; apply_config()
    // deals with one the camera cannot run.
    case reg_connection_config: return (value >> 16) == 0 ? wire::ack_invalid_data : wire::ack_write_done;
    case reg_device_connection_id:
    case reg_control_packet_size_max:
    case reg_connection_config_default: return wire::ack_read_only;
    default: break;
    }
    if (address >= reg_test_first && address <= reg_test_last)
        return wire::ack_write_done;
    if (v2) {
        switch (address) {
        case reg_capability:
        case reg_versions_supported: return wire::ack_read_only;
        case reg_feature_control: return wire::ack_write_done;
        case reg_version_used:
            // Accepts just the versions whose support bit is set: with bits 0b1100, 0x00020000 and
            // 0x00020001 pass and 0x00010001 is invalid data.
            for (unsigned bit = 0; bit < 4; ++bit)
                if ((profile_.versions_supported >> bit & 1) && version_of_bit[bit] == value)
                    return wire::ack_write_done;
            return wire::ack_invalid_data;
        default: break;
        }
    }
    return wire::ack_invalid_address;
}

// Applies one word that check_connection_write() has accepted. A reset or a new configuration is
// not carried out here but handed back as an action for after the acknowledge, because changing
// the speed now would stop the board from hearing that acknowledge.
void camera_link::write_connection_register(uint32_t address, uint32_t value, delivery::after_send& action,
                                            uint32_t& action_value)
{
    switch (address) {
    case reg_connection_reset:
        if (value & 1)
            action = delivery::after_send::connection_reset;
        return;
    case reg_master_host_connection_id:
        if (!faults_.foreign_master_host_id) // another host owns the camera: the write is ignored
            master_host_id_ = value;
        return;
    case reg_stream_packet_size_max: stream_packet_size_max_ = value; return;
    case reg_connection_config:
        action = delivery::after_send::connection_config;
        action_value = value;
        return;
    // The one bit that can be set is bit 0, and only on a camera with the high-speed upconnection;
    // on others the write succeeds and the register stays 0.
    case reg_feature_control: feature_control_ = value & (profile_.hs_up ? 1u : 0u); return;
    case reg_version_used: version_used_ = value; return;
    default: break;
    }
    if (address < reg_test_first || address > reg_test_last)
        return;
    test_regs_[(address - reg_test_first) / 4] = value;
    const uint32_t selected = test_regs_[(reg_test_selector - reg_test_first) / 4];
    switch (address) {
    case reg_test_mode:
        // Counting starts now (or stops: advance_test has brought the counts up to now already).
        if (value & 1) {
            // Writing 1 again while the test runs must not move the start time, or the time since
            // the last count would be lost.
            if (!test_last_)
                test_last_ = clock::now();
        } else {
            test_last_.reset();
        }
        break;
    case reg_test_error_count:   // a write clears the selected connection's counter
        // Errors are derived from the number of received packets, so the base is a packet count
        // and not an error count. A selector beyond the camera's connections clears nothing.
        if (selected < test_.size())
            test_[selected].error_base = test_received(selected);
        break;
    case reg_test_sent_high:
    case reg_test_sent_low:
        // Writing either half clears the whole 64-bit counter, whatever value is written.
        if (selected < test_.size())
            test_[selected].sent_base = test_sent(selected);
        break;
    case reg_test_received_high:
    case reg_test_received_low:
        if (selected < test_.size())
            test_[selected].received_base = test_received(selected);
        break;
    default: break;
    }
}

// Carries out one command and fills in the acknowledge code, the read data and the action to take
// after sending. The checks go from the packet's form to its content: header, opcode, size against
// data, size limit, address. The first that fails decides the code, and data is left empty.
void camera_link::run(const wire::command& cmd, unsigned c, uint8_t& code, std::vector<uint8_t>& data,
                      delivery::after_send& action, uint32_t& action_value)
{
    data.clear();
    if (!cmd.header_complete) {
        code = wire::ack_size_mismatch;
        return;
    }
    if (cmd.opcode > 1) {
        code = wire::ack_invalid_opcode;
        return;
    }
    const bool write = cmd.opcode == 1;
    advance_test(clock::now());   // test counts as they stand when the command arrives
    // Data travels in whole 32-bit words, so a write of 5 bytes has to bring 8. A read must bring
    // none.
    const std::size_t padded = (static_cast<std::size_t>(cmd.size) + 3) / 4 * 4;
    if (cmd.size == 0 || cmd.data.size() != (write ? padded : 0)) {
        code = wire::ack_size_mismatch;
        return;
    }
    // Payload a packet of ControlPacketSizeMax bytes leaves (a tagged packet has 4 header bytes more).
    const uint32_t packet_size = std::max<uint32_t>(128, profile_.control_packet_size_max);
    if (cmd.size > packet_size - (cmd.tagged ? 28u : 24u)) {
        code = wire::ack_size_too_large;
        return;
    }
    // 64-bit arithmetic keeps an access near the top of the address space from wrapping:
    // 0xFFFFFFFC plus 8 stays above the connection registers instead of ending at 4.
    const uint64_t first = cmd.address, end = first + cmd.size;
    // True when the access touches the register space at all. Eight bytes at 0x3FFC overlap it by
    // one word, so they come in here and are then refused rather than split between registers and
    // device.
    if (first < connection_space_end && end > connection_space_first) {
        if (first < connection_space_first || end > connection_space_end || first % 4 || cmd.size % 4) {
            code = wire::ack_invalid_address;
            return;
        }
        if (!write) {
            data.resize(cmd.size);
            for (uint32_t off = 0; off < cmd.size; off += 4) {
                uint32_t v = 0;
                code = read_connection_register(c, cmd.address + off, v);
                // One unreadable register fails the whole read. The words gathered so far are
                // thrown away, so no partial data goes out with an error code.
                if (code != wire::ack_read_done) {
                    data.clear();
                    return;
                }
                put_be32(data.data() + off, v);
            }
            code = wire::ack_read_done;
            return;
        }
        // First pass: check all the words. Nothing may be written in this loop, since a later word
        // can still refuse the command.
        for (uint32_t off = 0; off < cmd.size; off += 4) {
            code = check_connection_write(cmd.address + off, be32(cmd.data.data() + off));
            if (code != wire::ack_write_done)
                return;
        }
        for (uint32_t off = 0; off < cmd.size; off += 4)
            write_connection_register(cmd.address + off, be32(cmd.data.data() + off), action, action_value);
        code = wire::ack_write_done;
        return;
    }
    if (write) {
        code = device_.write(cmd.address, cmd.data.data(), cmd.size);
    } else {
        data.resize(cmd.size);
        code = device_.read(cmd.address, data.data(), cmd.size);
        if (code != wire::ack_read_done)
            data.clear();
    }
}

// Appends a delivery to connection c's queue and keeps the due times from going backwards.
// deliver_due() relies on that, as it stops at the first entry that is not due yet.
void camera_link::queue_delivery(unsigned c, delivery d)
{
    std::deque<delivery>& q = conns_[c].queue;
    // A connection sends one packet after the other.
    if (!q.empty() && d.due < q.back().due)
        d.due = q.back().due;
    if (q.size() >= max_pending) {
        // Bounded: the oldest one goes out unheard, but what the camera does after it still happens.
        delivery old = std::move(q.front());
        q.pop_front();
        // With its packet emptied, deliver() skips the receiver and carries out just the action,
        // so a reset or a configuration the host was promised is not lost with the acknowledge.
        old.packet.clear();
        ++dropped_deliveries_;
        deliver(c, old, d.due);
    }
    q.push_back(std::move(d));
}

// Carries out a command (unless a fault knob answers it) and queues its acknowledges, the first at t0.
void camera_link::answer(unsigned c, const wire::command& cmd, clock::time_point t0)
{
    const auto ms = [](uint64_t n) { return std::chrono::milliseconds(n); };
    uint8_t code = 0;
    std::vector<uint8_t> data;
    delivery::after_send action = delivery::after_send::none;
    uint32_t action_value = 0;
    // An injected error answers in place of the command, so nothing is read or written and no
    // action follows. A wait code also needs its time as data.
    if (faults_.error_acks) {
        --faults_.error_acks;
        code = faults_.error_code;
        if (code == wire::ack_wait)
            data = be32_bytes(faults_.wait_ms);
    } else {
        run(cmd, c, code, data, action, action_value);
    }
    if (code == wire::ack_read_done && cmd.opcode == 0 && faults_.short_read_acks) {
        --faults_.short_read_acks;
        // Cuts the last word off a successful read, so 8 bytes asked for come back as 4, or a
        // single word as nothing.
        data.resize(data.size() >= 4 ? data.size() - 4 : 0);
    }

    // The acknowledges are planned with their times first and get the transport faults afterwards.
    // final marks the one that answers the command, and the action after sending belongs to that
    // one alone.
    struct planned {
        std::vector<uint8_t> packet;
        clock::time_point due;
        bool final;
    };
    std::vector<planned> plan;
    // An extra acknowledge with the next tag goes out ahead of the real one at the same time. The
    // tag wraps from 255 to 0 through the cast.
    if (cmd.tagged && faults_.foreign_tag_acks) {
        --faults_.foreign_tag_acks;
        plan.push_back({wire::build_ack(true, static_cast<uint8_t>(cmd.tag + 1), code, data), t0, false});
    }
    for (uint32_t k = 0; k < faults_.wait_acks; ++k)
        plan.push_back({wire::build_ack(cmd.tagged, cmd.tag, wire::ack_wait, be32_bytes(faults_.wait_ms)),
                        t0 + ms(uint64_t{k} * faults_.wait_gap_ms), false});
    // The answer follows one gap after the last wait. With wait_acks 3 and a gap of 100 ms, the
    // waits are due at 0, 100 and 200 ms after t0 and the answer at 300 ms. Without waits it is
    // due at t0.
    plan.push_back({wire::build_ack(cmd.tagged, cmd.tag, code, data),
                    t0 + ms(uint64_t{faults_.wait_acks} * faults_.wait_gap_ms), true});

    // The fault counters are used up per packet and not per command: with two waits planned,
    // lose_acks = 1 loses the first wait and the answer still arrives.
    for (planned& p : plan) {
        delivery d;
        d.due = p.due;
        d.id = board_->next_packet_id++;
        // A lost acknowledge is still queued, with an empty packet, so that its action happens at
        // the time it would have been sent.
        if (faults_.lose_acks)
            --faults_.lose_acks;
        else
            d.packet = std::move(p.packet);
        // The counter goes down only when corrupt_ack() reports success, so a packet it could not
        // alter leaves the fault waiting for the next one.
        if (!d.packet.empty() && faults_.corrupt_acks && wire::corrupt_ack(d.packet))
            --faults_.corrupt_acks;
        if (!d.packet.empty() && faults_.partial_acks) {
            --faults_.partial_acks;
            // Both halves carry the same id and the full packet; store() cuts its share by part
            // number and matches the halves by id.
            delivery rest = d;
            rest.part = 2;
            // The rest follows 50 ms plus the configured lateness after the first half: with
            // late_ack_ms 20 that is 70 ms later.
            rest.due = d.due + ms(uint64_t{faults_.late_ack_ms} + 50);
            if (p.final) {
                // The action waits for the second half. Done after the first, a speed change would
                // keep the rest from being heard.
                rest.action = action;
                rest.action_value = action_value;
            }
            d.part = 1;
            queue_delivery(c, std::move(d));
            queue_delivery(c, std::move(rest));
            continue;
        }
        if (p.final) {
            d.action = action;
            d.action_value = action_value;
        }
        queue_delivery(c, std::move(d));
    }
}

// Entry point for a command framed by the board's send register; called with the link mutex held.
// It returns the interrupt bits of acknowledges delivered at once, which the caller raises after
// unlocking. A dead connection or a packet that does not decode is met with silence, as if nothing
// had arrived.
uint32_t camera_link::receive_command(unsigned c, bool, const std::vector<uint8_t>& packet, clock::time_point now)
{
    if (c >= conns_.size() || (faults_.dead_connections >> c & 1))
        return 0;
    const wire::decoded_command decoded = wire::decode_command(packet);
    if (decoded.status != wire::decode_status::ok)
        return 0;
    const wire::command& cmd = decoded.cmd;
    ++commands_;
    connection& conn = conns_[c];
    if (conn.speed == 0) {
        // A quiet connection still hears the host; it acts on a ConnectionReset only, without answering.
        if (cmd.header_complete && cmd.opcode == 1 && cmd.address == reg_connection_reset && cmd.size == 4 &&
            cmd.data.size() == 4 && (cmd.data[3] & 1))
            power_up_state();
        return 0;
    }
    // A new command ends the wait acknowledges of the previous one.
    std::erase_if(conn.queue, [](const delivery& d) { return d.repeat_ms != 0; });

    const clock::time_point t0 = now + std::chrono::milliseconds(faults_.late_ack_ms);
    // In this mode the command is not carried out. One wait acknowledge is queued that
    // deliver_due() keeps sending again, until another command comes or the fault is switched off.
    // With a gap of 0 ms it is sent once.
    if (faults_.endless_wait) {
        delivery d;
        d.due = t0;
        d.packet = wire::build_ack(cmd.tagged, cmd.tag, wire::ack_wait, be32_bytes(faults_.wait_ms));
        d.id = board_->next_packet_id++;
        d.repeat_ms = faults_.wait_gap_ms;
        queue_delivery(c, std::move(d));
    } else {
        answer(c, cmd, t0);
    }
    std::optional<clock::time_point> next;
    // Acknowledges that are due already reach the FIFO before the host's register write returns.
    // Later ones are left to the worker.
    const uint32_t bits = deliver_due(now, next);
    // The worker may be asleep without a deadline or with a later one, so it has to look at the
    // queues again.
    if (next)
        board_->wake.notify_all();
    return bits;
}

// Puts one acknowledge on the wire and then carries out its action. That order is required: the
// action can change the connection's speed, and the board must hear the acknowledge at the old
// one. The action runs even when the packet was lost or not heard.
uint32_t camera_link::deliver(unsigned c, delivery& d, clock::time_point)
{
    uint32_t bits = 0;
    // A connection may send on another board link than the one it receives commands on, so the
    // FIFO and the interrupt bit go by ack_links.
    const unsigned l = profile_.ack_links[c];
    if (!d.packet.empty() && transmits(c) && receiver_hears(*board_, l)) {
        if (const auto ack = wire::receive_ack(d.packet); !ack) {
            ++board_->port[l].size_errors;
        } else if (board_->store(l, *ack, d.id, d.part)) {
            // Each link has four interrupt bits and this sets the lowest of them: link 2 gives bit
            // 8, which is 0x100.
            bits = 1u << (4 * l);
        }
    }
    switch (d.action) {
    case delivery::after_send::connection_reset: power_up_state(); break;
    case delivery::after_send::connection_config: apply_config(d.action_value); break;
    case delivery::after_send::none: break;
    }
    return bits;
}

// Sends what is due on the camera's connections and returns the interrupt bits. next_due is only
// ever lowered, so the worker can pass one value through several cameras and end up with the
// earliest time.
uint32_t camera_link::deliver_due(clock::time_point now, std::optional<clock::time_point>& next_due)
{
    uint32_t bits = 0;
    for (unsigned c = 0; c < conns_.size(); ++c) {
        std::deque<delivery>& q = conns_[c].queue;
        while (!q.empty() && q.front().due <= now) {
            delivery d = std::move(q.front());
            q.pop_front();
            bits |= deliver(c, d, now);
            if (d.repeat_ms) {
                // Counted from now and not from the old due time, so a worker that wakes late does
                // not send a burst to catch up.
                d.due = now + std::chrono::milliseconds(d.repeat_ms);
                // Each repeat is a packet of its own and needs a fresh id.
                d.id = board_->next_packet_id++;
                q.push_front(std::move(d));
                break;
            }
        }
        if (!q.empty() && (!next_due || q.front().due < *next_due))
            next_due = q.front().due;
    }
    return bits;
}

// The public getters take the link mutex themselves. Code that already holds it, such as the
// register hooks, goes through the unlocked members like transmits() and speed_of().
camera_faults camera_link::faults() const
{
    std::lock_guard lk(board_->mutex);
    return faults_;
}

void camera_link::set_faults(const camera_faults& faults)
{
    std::lock_guard lk(board_->mutex);
    // Replaces the whole set, including counters that are partly used up. Acknowledges already
    // queued keep the faults they were planned with, apart from the endless waits removed below.
    faults_ = faults;
    update_capacity();   // dead connections carry nothing
    if (!faults_.endless_wait)
        for (connection& conn : conns_)
            std::erase_if(conn.queue, [](const delivery& d) { return d.repeat_ms != 0; });
    // The queues may have become shorter, so the worker works out its next deadline again.
    board_->wake.notify_all();
}

uint32_t camera_link::connection_speed(unsigned connection) const
{
    std::lock_guard lk(board_->mutex);
    return connection < conns_.size() ? conns_[connection].speed : 0;
}

uint32_t camera_link::configured_links() const
{
    std::lock_guard lk(board_->mutex);
    return configured_links_;
}

uint32_t camera_link::master_host_id() const
{
    std::lock_guard lk(board_->mutex);
    return master_host_id_;
}

bool camera_link::hs_up_on() const
{
    std::lock_guard lk(board_->mutex);
    return upconnection_on();
}

uint64_t camera_link::commands() const
{
    std::lock_guard lk(board_->mutex);
    return commands_;
}

// Counts queue entries, not packets the host will see: a lost acknowledge is included, and a split
// one counts as two.
std::size_t camera_link::acks_pending() const
{
    std::lock_guard lk(board_->mutex);
    std::size_t n = 0;
    for (const connection& conn : conns_)
        n += conn.queue.size();
    return n;
}

// ---------------------------------------------------------------------------------------------------------
// Delivery worker

link_layer::link_layer(board_core& core, std::shared_ptr<board_links> board,
                       std::vector<std::shared_ptr<camera_link>> cams)
    : board_(std::move(board)), cameras_(std::move(cams))
{
    // Must be set before the thread starts, as the worker copies this pointer once at its
    // beginning.
    board_->core = &core;
    thread_ = std::thread([this] { worker(); });
}

// The register hooks share ownership of board_links and can outlive the cameras, so the raw camera
// pointers are cleared under the mutex before cameras_ is released. The join must come after
// unlocking, because the worker needs the mutex to see stopping.
link_layer::~link_layer()
{
    {
        std::lock_guard lk(board_->mutex);
        board_->stopping = true;
        // From now on the board's hooks find no camera.
        for (link_port& p : board_->port)
            p.rx_camera = p.tx_camera = nullptr;
        board_->cameras.clear();
        // locked() checks this pointer, so a hook that runs later raises no interrupt.
        board_->core = nullptr;
    }
    board_->wake.notify_all();
    thread_.join();
}

// Sends the acknowledges that come due later than their command. Each round delivers what is due,
// raises the interrupts, or sleeps until the earliest remaining deadline or a wake-up.
void link_layer::worker()
{
    std::unique_lock lk(board_->mutex);
    board_core* core = board_->core;
    while (!board_->stopping) {
        std::optional<clock::time_point> next;
        uint32_t bits = 0;
        const clock::time_point now = clock::now();
        for (const auto& cam : cameras_)
            bits |= cam->deliver_due(now, next);
        if (bits) {
            // Never call the board while holding the link mutex.
            lk.unlock();
            core->raise_user_interrupt(bits);
            lk.lock();
            // The queues may have changed while the mutex was free, so next is stale and the round
            // starts again.
            continue;
        }
        // No condition is passed to the waits: the loop looks at everything afresh after waking,
        // so a spurious wake-up costs one round. The mutex is held from the check to the wait, so
        // a notification sent after a change made under it is not missed.
        if (next)
            board_->wake.wait_until(lk, *next);
        else
            board_->wake.wait(lk);
    }
}

// ---------------------------------------------------------------------------------------------------------
// The board's registers

namespace {

// Runs f under the link mutex, then raises the interrupt bits it returned (allowed from a register hook).
template <class F> void locked(board_links& b, F&& f)
{
    uint32_t bits = 0;
    board_core* core = nullptr;
    {
        std::lock_guard lk(b.mutex);
        bits = f();
        // Copied under the mutex because the link layer's destructor clears it there.
        core = b.core;
    }
    if (bits && core)
        core->raise_user_interrupt(bits);
}

template <class F> uint32_t locked_read(board_links& b, F&& f)
{
    std::lock_guard lk(b.mutex);
    return f();
}

// Brings link l's received test packets up to now: the packets its sending connection sent since the last look,
// counted while the link counts (0x05 = 1).
void sample_link_test(board_links& b, unsigned l, clock::time_point now)
{
    link_port& p = b.port[l];
    if (!p.tx_camera)
        return;
    p.tx_camera->advance_test(now);
    const uint64_t total = p.tx_camera->test_sent(p.tx_connection);
    // A total below the last one seen means the count began anew. Nothing is added then, and the
    // new total becomes the starting point.
    const uint64_t fresh = total >= p.test_seen ? total - p.test_seen : 0;   // a camera reset starts again
    p.test_seen = total;
    if (fresh && receiver_hears(b, l))
        p.packets += fresh;
    // test_seen has already moved on, so packets sent while counting is held are left out for good
    // and do not appear once it is switched on again.
    if (!p.test_counting || fresh == 0)
        return;
    // Errors are the difference between two running totals and not computed from the fresh packets
    // alone, so the result does not depend on how often the link is sampled.
    const uint64_t errors_before = p.tx_camera->test_errors_in(p.test_counted);
    p.test_counted += fresh;
    p.test_received += fresh;
    p.test_errors += p.tx_camera->test_errors_in(p.test_counted) - errors_before;
}

// Installs the register hooks of link l: both transmitters, link state, test and error counters,
// and the receive FIFO in its coax or fibre form. The hooks take the link mutex where they touch
// shared state, and the send hook is the one that can raise interrupts.
void install_link_bank(board_core& core, const std::shared_ptr<board_links>& bp, unsigned l)
{
    board_links* b = bp.get();
    const auto reg = [](unsigned bank, uint32_t r) { return bank_base + bank * bank_stride + 4 * r; };
    // Hooks that cover several registers get the byte offset on the board, so (off - base) / 4
    // gives back the word index within the bank.
    const uint32_t base = reg(l, 0);
    auto hold = bp; // the hooks keep the link state alive as long as the board keeps them

    // Transmitters: the link's bank and its upconnection bank.
    for (unsigned up = 0; up < 2; ++up) {
        // Upconnection banks lie eight above the link banks: link 2 sends through bank 2 at 0x4800
        // or through bank 10 at 0x6800.
        const unsigned bank = l + 8 * up;
        core.set_register_handlers(
            reg(bank, r_tx_open), 4, [](uint32_t) { return 0u; },
            [b, hold, l, up](uint32_t, uint32_t v) {
                if (!(v & 1))
                    return;
                std::lock_guard lk(b->mutex);
                transmitter& t = b->port[l].tx[up];
                t.words.clear();
                t.overflow = false;
            });
        core.set_register_handlers(
            reg(bank, r_tx_type), 8,
            [b, hold, l, up](uint32_t off) {
                return locked_read(*b, [&] {
                    const transmitter& t = b->port[l].tx[up];
                    // The pair sits at byte offsets 0x58 and 0x5C, so bit 2 tells the tag from the
                    // type.
                    return (off & 4) ? t.tag : t.type;
                });
            },
            [b, hold, l, up](uint32_t off, uint32_t v) {
                std::lock_guard lk(b->mutex);
                transmitter& t = b->port[l].tx[up];
                ((off & 4) ? t.tag : t.type) = v;
            });
        core.set_register_handlers(
            reg(bank, r_tx_word), 4, [](uint32_t) { return 0u; },
            [b, hold, l, up](uint32_t, uint32_t v) {
                std::lock_guard lk(b->mutex);
                transmitter& t = b->port[l].tx[up];
                // Words beyond the limit are not stored. The flag makes the send discard the whole
                // command, so a cut one does not reach the camera.
                if (t.words.size() >= max_tx_words)
                    t.overflow = true;
                else
                    t.words.push_back(v);
            });
        core.set_register_handlers(
            reg(bank, r_tx_send), 4, [](uint32_t) { return 0u; },
            [b, hold, l, up](uint32_t, uint32_t v) {
                if (!(v & 1))
                    return;
                locked(*b, [&]() -> uint32_t {
                    transmitter& t = b->port[l].tx[up];
                    // The flag is copied and the packet framed before the transmitter is cleared,
                    // which leaves it empty for the next command whether or not this one gets
                    // through.
                    const bool overflow = t.overflow;
                    const std::vector<uint8_t> packet = wire::frame_command(
                        static_cast<uint8_t>(t.type), static_cast<uint8_t>(t.tag), t.words);
                    t.words.clear();
                    t.overflow = false;
                    link_port& p = b->port[l];
                    // The ordinary transmitter gets through in any case. The high-speed one needs
                    // a fibre board, a camera with its upconnection on, and bit 0 set in the
                    // link's rate register.
                    const bool through = up == 0 || (b->fibre && p.rx_camera && p.rx_camera->upconnection_on() &&
                                                     (p.rate_reg & 1));
                    if (overflow || !p.rx_camera || !through) {
                        ++b->lost_commands;
                        return 0;
                    }
                    // The returned bits travel through locked(), which raises them after the mutex
                    // is free.
                    return p.rx_camera->receive_command(p.rx_connection, up != 0, packet, clock::now());
                });
            });
    }

    // Link state.
    core.set_register_handlers(
        reg(l, r_detected), 8,
        [b, hold, l](uint32_t off) {
            return locked_read(*b, [&]() -> uint32_t {
                const link_port& p = b->port[l];
                // The two registers answer different questions. 0x21 reads 0 as soon as a camera
                // connection sends, at whatever speed, while 0x20 needs the receiver to run at
                // that speed too. A sending camera at the wrong speed gives 0 in both.
                const bool alive = p.tx_camera && p.tx_camera->transmits(p.tx_connection);
                if (off & 4)
                    return alive ? 0u : 0xFFFFu;
                return receiver_hears(*b, l) ? 1u : 0u;
            });
        },
        [](uint32_t, uint32_t) {});

    // Test packets received: 0x05 counting on (1) or held (0); 0x3C packets and 0x3D packets with an error since
    // the last read of each (a read clears it).
    core.set_register_handlers(
        reg(l, r_test_counting), 4,
        [b, hold, l](uint32_t) { return locked_read(*b, [&]() -> uint32_t { return b->port[l].test_counting; }); },
        [b, hold, l](uint32_t, uint32_t v) {
            std::lock_guard lk(b->mutex);
            // Packets up to this moment belong to the old setting, so they are counted or skipped
            // before the flag changes.
            sample_link_test(*b, l, clock::now());
            b->port[l].test_counting = (v & 1) != 0;
        });
    core.set_register_handlers(
        reg(l, r_test_received), 8,
        [b, hold, l, base](uint32_t off) {
            return locked_read(*b, [&]() -> uint32_t {
                sample_link_test(*b, l, clock::now());
                uint64_t& count = (off - base) / 4 == r_test_received ? b->port[l].test_received : b->port[l].test_errors;
                // A count beyond 32 bits reads as 0xFFFFFFFF instead of wrapping to a small
                // number.
                const auto value = static_cast<uint32_t>(std::min<uint64_t>(count, 0xFFFFFFFFu));
                count = 0;
                return value;
            });
        },
        [](uint32_t, uint32_t) {});

    // What the receiver saw: 0x30 idle errors, 0x31 packets, 0x32 CRC errors, 0x33 size errors.
    core.set_register_handlers(
        reg(l, r_idle_errors), 16,
        [b, hold, l, base](uint32_t off) {
            return locked_read(*b, [&]() -> uint32_t {
                link_port& p = b->port[l];
                switch ((off - base) / 4) {
                case r_idle_errors: return static_cast<uint32_t>(p.idle_errors);
                // Test packets are part of this count, so they are brought up to date first.
                case r_received: sample_link_test(*b, l, clock::now()); return static_cast<uint32_t>(p.packets);
                case r_crc_errors: return static_cast<uint32_t>(p.crc_errors);
                default: return static_cast<uint32_t>(p.size_errors);
                }
            });
        },
        [b, hold, l, base](uint32_t off, uint32_t) {
            std::lock_guard lk(b->mutex);
            link_port& p = b->port[l];
            switch ((off - base) / 4) {
            case r_idle_errors: p.idle_errors = 0; break;
            // Sampling comes before the zero. Otherwise the test packets sent before the clear
            // would turn up in the next read.
            case r_received: sample_link_test(*b, l, clock::now()); p.packets = 0; break;
            case r_crc_errors: p.crc_errors = 0; break;
            default: p.size_errors = 0; break;
            }
        });

    // Receive FIFOs.
    core.set_register_handlers(
        reg(l, r_packets), 4,
        [b, hold, l](uint32_t) {
            return locked_read(*b, [&]() -> uint32_t {
                const rx_fifo& f = b->port[l].fifo;
                // Coax counts a packet as soon as its first part is there, since those words can
                // be read already. Fibre hands out complete packets and counts only those.
                if (!b->fibre)
                    return static_cast<uint32_t>(std::min<std::size_t>(f.packets.size(), 0xFFFF));
                const auto n = std::count_if(f.packets.begin(), f.packets.end(),
                                             [](const rx_packet& p) { return p.complete; });
                return static_cast<uint32_t>(std::min<std::ptrdiff_t>(n, 0xFFFF));
            });
        },
        [](uint32_t, uint32_t) {});
    if (!b->fibre) {
        core.set_register_handlers(
            reg(l, r_fifo_count), 12,
            [b, hold, l, base](uint32_t off) {
                return locked_read(*b, [&]() -> uint32_t {
                    rx_fifo& f = b->port[l].fifo;
                    const uint32_t r = (off - base) / 4;
                    if (r == r_fifo_count)
                        return static_cast<uint32_t>(std::min<std::size_t>(f.stored_words, 0xFFFF));
                    if (r == r_fifo_reset)
                        return f.held ? 1u : 0u;
                    // The host pops one word at a time, across packet borders. A packet leaves the
                    // FIFO with its last word; the loop goes round again for a complete packet
                    // that has nothing left, which happens when a second part brings no words.
                    while (!f.packets.empty()) {
                        rx_packet& p = f.packets.front();
                        if (p.next < p.words.size()) {
                            const uint32_t w = p.words[p.next++];
                            --f.stored_words;
                            if (p.next == p.words.size() && p.complete)
                                f.packets.pop_front();
                            return w;
                        }
                        if (!p.complete)
                            return 0u; // the rest of this packet has not arrived yet
                        f.packets.pop_front();
                    }
                    return 0u;
                });
            },
            [b, hold, l, base](uint32_t off, uint32_t v) {
                if ((off - base) / 4 != r_fifo_reset)
                    return;
                std::lock_guard lk(b->mutex);
                // Writing 1 empties the FIFO and holds it, so store() refuses packets until 0 is
                // written. The FIFO is emptied under the same lock, so no packet slips in between.
                b->port[l].fifo.held = (v & 1) != 0;
                if (v & 1)
                    flush(*b, l);
            });
        return;
    }
    // Fibre boards: the coax FIFO stays empty.
    core.set_register_handlers(
        reg(l, r_fifo_count), 8, [](uint32_t) { return 0u; }, [](uint32_t, uint32_t) {});
    core.set_register_handlers(
        reg(l, r_fibre_status), 16,
        [b, hold, l, base](uint32_t off) {
            return locked_read(*b, [&]() -> uint32_t {
                rx_fifo& f = b->port[l].fifo;
                const uint32_t r = (off - base) / 4;
                // Until its second half arrives, the front packet is invisible and all four
                // registers read 0.
                if (f.packets.empty() || !f.packets.front().complete)
                    return 0u;
                rx_packet& p = f.packets.front();
                // Bit 16 marks a packet present, bit 17 a bad CRC, and the low half holds its
                // length in words. Twelve words read as 0x1000C, or 0x3000C with a bad CRC.
                if (r == r_fibre_status)
                    return 1u << 16 | (p.crc_bad ? 1u << 17 : 0u) |
                           static_cast<uint32_t>(std::min<std::size_t>(p.words.size(), 0xFFFF));
                // Reading moves the cursor and keeps the words, so the host can write 0 to the
                // rewind register and read the packet again. Past the end it reads 0.
                if (r == r_fibre_word)
                    return p.next < p.words.size() ? p.words[p.next++] : 0u;
                return 0u;
            });
        },
        [b, hold, l, base](uint32_t off, uint32_t v) {
            const uint32_t r = (off - base) / 4;
            std::lock_guard lk(b->mutex);
            rx_fifo& f = b->port[l].fifo;
            if (r == r_fibre_rewind && v == 0 && !f.packets.empty())
                f.packets.front().next = 0;
        });
    core.set_register_handlers(
        reg(l, r_fibre_drop), 4, [](uint32_t) { return 0u; },
        [b, hold, l](uint32_t, uint32_t v) {
            std::lock_guard lk(b->mutex);
            rx_fifo& f = b->port[l].fifo;
            if (v == 0) {
                // An incomplete packet is left alone, as its second half still has to find it.
                if (!f.packets.empty() && f.packets.front().complete) {
                    f.stored_words -= f.packets.front().words.size();
                    f.packets.pop_front();
                }
            } else if (v == 1) {
                // Writing 1 empties the FIFOs of the whole port, with this link included even if
                // the mask leaves it out: mask 0b0011 on link 2 clears links 0, 1 and 2.
                const uint32_t mask = b->port[l].port_mask | 1u << l;
                for (unsigned k = 0; k < b->links; ++k)
                    if (mask >> k & 1)
                        flush(*b, k);
            }
        });
}

// The events of one frame period of a camera on a port (link mutex held). In 10 ns steps from the period's
// start: the trigger (when the generator sent one) rises at 0 and falls after its width, the camera's trigger
// acknowledge follows each edge by 1 us; for a frame the camera sends, its strobe rises at 2 us and falls after
// its exposure time, the frame starts then and ends when its data has gone through the links (without a link
// bound, at three quarters of the period).
// The camera whose master connection is on the lowest of the port's links; else any camera there.
camera_link* camera_of_port(board_links& b, uint32_t port_links)
{
    for (int pass = 0; pass < 2; ++pass)
        for (unsigned l = 0; l < board_core::max_links; ++l) {
            const link_port& p = b.port[l];
            if ((port_links >> l & 1) && p.rx_camera && (pass == 1 || p.rx_connection == 0))
                return p.rx_camera;
        }
    return nullptr;
}

void record_period_events(board_links& b, const frame_gate_query& q, const camera_timing& timing, bool frame)
{
    constexpr uint64_t ack_delay = 100, strobe_delay = 200;
    const uint64_t t = q.time;
    std::vector<board_event> period;
    if (q.triggered) {
        // The width is scaled by 8/10 into 10 ns steps, so 125 becomes 100 steps or 1 us. At least
        // one step keeps the fall after the rise.
        const uint64_t width = std::max<uint64_t>(uint64_t{q.trigger_width} * 8 / 10, 1);
        // Kinds 0 and 1 are the trigger's rise and fall, 2 and 3 the camera's acknowledges of
        // them.
        period.insert(period.end(), {{t, 0}, {t + ack_delay, 2}, {t + width, 1}, {t + width + ack_delay, 3}});
    }
    if (frame) {
        const auto steps = [](double seconds) { return static_cast<uint64_t>(std::llround(seconds * 1e8)); };
        const uint64_t exposure_end = strobe_delay + std::max<uint64_t>(steps(timing.exposure), 1);
        // Without a readout time the frame ends at three quarters of the period: 100000 steps with
        // an exposure end of 20200 leave 75000 - 20200 = 54800. The min() keeps the unsigned
        // subtraction from wrapping when the exposure runs past that point.
        const uint64_t readout = timing.readout > 0 ? steps(timing.readout) : q.period * 3 / 4 - std::min(q.period * 3 / 4, exposure_end);
        // Kinds 6 and 7 are the strobe's rise and fall, 4 and 5 the frame's start and end.
        period.insert(period.end(), {{t + strobe_delay, 6}, {t + exposure_end, 7}, {t + exposure_end, 4},
                                     {t + exposure_end + std::max<uint64_t>(readout, 1), 5}});
    }
    // A wide trigger overlaps the strobe, so the two groups must be merged by time. The sort is
    // stable to keep the strobe's fall ahead of the frame start that shares its time.
    std::stable_sort(period.begin(), period.end(),
                     [](const board_event& x, const board_event& y) { return x.time < y.time; });
    for (const board_event& e : period)
        b.push_event(e.time, e.kind);
}

// The event FIFO's registers (words): 0x400 time bits 0-31 and 0x401 bits 32-63 of the oldest event, 0x402 its
// kind (the read takes the event out of the FIFO), 0x403 events waiting, 0x404 write 1 empties the FIFO. With
// the FIFO empty the entry registers read 0.
void install_event_fifo(board_core& core, const std::shared_ptr<board_links>& bp)
{
    board_links* b = bp.get();
    auto hold = bp;
    core.set_register_handlers(
        event_fifo_first, 5 * 4,
        [b, hold](uint32_t off) {
            return locked_read(*b, [&]() -> uint32_t {
                const uint32_t r = (off - event_fifo_first) / 4;
                if (r == 3)
                    return static_cast<uint32_t>(b->events.size());
                if (r == 4 || b->events.empty())
                    return 0u;
                // Copied because reading the kind removes the event before the value is returned.
                // The host therefore reads both time words first and the kind last.
                const board_event e = b->events.front();
                if (r == 2)
                    b->events.pop_front();
                return r == 0 ? static_cast<uint32_t>(e.time) : r == 1 ? static_cast<uint32_t>(e.time >> 32) : e.kind;
            });
        },
        [b, hold](uint32_t off, uint32_t v) {
            if ((off - event_fifo_first) / 4 != 4 || !(v & 1))
                return;
            std::lock_guard lk(b->mutex);
            b->events.clear();
        });
}

// A plain register whose value the link layer needs: kept here, under the link mutex.
template <class Field>
void install_shadow(board_core& core, const std::shared_ptr<board_links>& bp, uint32_t offset, Field field)
{
    // field returns a reference into board_links, so one function serves both the read and the
    // write. Capturing the shared pointer keeps that state alive with the hooks.
    core.set_register_handlers(
        offset, 4,
        [bp, field](uint32_t) {
            std::lock_guard lk(bp->mutex);
            return field(*bp);
        },
        [bp, field](uint32_t, uint32_t v) {
            std::lock_guard lk(bp->mutex);
            field(*bp) = v;
        });
}

// Link status (word 0xAF0): bit l while link l's receiver is locked to the camera connection sending on it.
void install_link_status(board_core& core, const std::shared_ptr<board_links>& bp)
{
    board_links* b = bp.get();
    auto hold = bp;
    core.set_register_handlers(
        w_link_status * 4, 4,
        [b, hold](uint32_t) {
            return locked_read(*b, [&] {
                uint32_t bits = 0;
                for (unsigned l = 0; l < b->links; ++l)
                    bits |= receiver_hears(*b, l) ? 1u << l : 0u;
                return bits;
            });
        },
        [](uint32_t, uint32_t) {});
}

// Hooks for the fibre PHYs. The host sets a link's rate register, writes the link's bit to the
// first reset register and then to the second, and finds the result in the ready mask.
void install_fibre_registers(board_core& core, const std::shared_ptr<board_links>& bp)
{
    board_links* b = bp.get();
    auto hold = bp;
    const auto word = [](uint32_t index) { return index * 4; };
    core.set_register_handlers(
        word(w_phy_reset1), 8, [](uint32_t) { return 0u; },
        [b, hold](uint32_t off, uint32_t mask) {
            std::lock_guard lk(b->mutex);
            const bool second = off == 4 * w_phy_reset2;
            for (unsigned l = 0; l < b->links; ++l) {
                if (!(mask >> l & 1))
                    continue;
                link_port& p = b->port[l];
                if (!second) {
                    // The first step arms the link and drops its lock at once, so ready reads 0
                    // until the second step succeeds.
                    p.phy_step1 = true;
                    p.phy_rate.reset();
                    continue;
                }
                // A second step without a first one does nothing, and each first step is good for
                // one attempt.
                if (!p.phy_step1)
                    continue;
                p.phy_step1 = false;
                // The PHY locks when a live connection sends at the rate set for the link.
                const bool valid = (p.rate_reg >> 31) & 1;
                if (valid && p.tx_camera && !p.tx_camera->phy_fault() && p.tx_camera->transmits(p.tx_connection)) {
                    const uint32_t rate = camera_link::fibre_rate(p.tx_camera->speed_of(p.tx_connection));
                    // Bits 1 to 30 hold the rate, without the valid bit 31 and the bit 0 that the
                    // high-speed upconnection looks at: 0x80000003 compares as 2. On a mismatch
                    // the link stays unlocked until the host repeats both steps.
                    if ((p.rate_reg & 0x7FFFFFFEu) == rate)
                        p.phy_rate = rate;
                }
            }
        });
    core.set_register_handlers(
        word(w_phy_ready), 4,
        [b, hold](uint32_t) {
            return locked_read(*b, [&] {
                uint32_t bits = 0;
                for (unsigned l = 0; l < b->links; ++l)
                    bits |= phy_ready(*b, l) ? 1u << l : 0u;
                return bits;
            });
        },
        [](uint32_t, uint32_t) {});
    install_shadow(core, bp, word(w_board_rate), [](board_links& x) -> uint32_t& { return x.board_rate; });
    for (unsigned l = 0; l < board_core::max_links; ++l) {
        install_shadow(core, bp, word(w_link_rate + l),
                       [l](board_links& x) -> uint32_t& { return x.port[l].rate_reg; });
        install_shadow(core, bp, word(w_port_mask + l),
                       [l](board_links& x) -> uint32_t& { return x.port[l].port_mask; });
    }
}

} // namespace
} // namespace link

// ---------------------------------------------------------------------------------------------------------

void install_cameras(board_core& core, const board_profile& profile)
{
    // Parses the camera profiles, ties each camera to the board's links and installs the hooks
    // through which the board reaches them. A board without cameras is left as it was.
    if (profile.cameras_json.empty())
        return;
    const std::vector<camera_profile> profiles =
        parse_camera_profiles(profile.cameras_json, profile.links, profile.source_dir);
    if (profiles.empty())
        return;
    if (core.kept("camera.link"))
        throw std::runtime_error("cameras: already installed on this board");

    auto b = std::make_shared<link::board_links>();
    b->fibre = profile.device_id == 0x84 || profile.device_id == 0x85;
    for (std::size_t i = 0; i < profiles.size(); ++i)
        if (b->fibre && link::camera_link::fibre_rate(profiles[i].discovery_speed) != 0)
            throw std::runtime_error("cameras[" + std::to_string(i) +
                                     "].discovery_speed: a camera on a fibre board starts below CXP-10 (rate 0)");
    b->links = profile.links;
    std::vector<std::shared_ptr<link::camera_link>> cams;
    for (std::size_t i = 0; i < profiles.size(); ++i) {
        try {
            cams.push_back(std::make_shared<link::camera_link>(b, profiles[i], static_cast<unsigned>(i)));
        } catch (const std::runtime_error& e) {
            // Adds the camera's index, so that an error in a list of several cameras can be traced
            // to its entry.
            throw std::runtime_error("cameras[" + std::to_string(i) + "]: " + e.what());
        }
        const camera_profile& p = profiles[i];
        // A connection's two directions are wired separately. With links {0, 1} and ack_links {1,
        // 0}, port 0 takes commands for connection 0 and receives what connection 1 sends. The
        // pointers are raw: the link layer owns the cameras and clears these when it goes.
        for (unsigned c = 0; c < p.links.size(); ++c) {
            b->port[p.links[c]].rx_camera = cams.back().get();
            b->port[p.links[c]].rx_connection = c;
            b->port[p.ack_links[c]].tx_camera = cams.back().get();
            b->port[p.ack_links[c]].tx_connection = c;
        }
        b->cameras.push_back(cams.back().get());
    }

    for (unsigned l = 0; l < profile.links; ++l)
        link::install_link_bank(core, b, l);
    if (b->fibre)
        link::install_fibre_registers(core, b);
    link::install_link_status(core, b);
    core.set_link_listener([b](unsigned l, uint32_t running_speed) {
        if (l >= board_core::max_links)
            return;
        std::lock_guard lk(b->mutex);
        b->port[l].running_speed = running_speed;
    });
    core.set_frame_gate([b](const frame_gate_query& q) {
        std::lock_guard lk(b->mutex);
        link::camera_link* cam = link::camera_of_port(*b, q.port_links);
        // A port without a camera is not gated, so its frames run on.
        if (!cam)
            return true;
        const bool frame = cam->frame_gate(q.triggered);
        // Recorded even when the camera sends no frame, because a trigger and its acknowledge are
        // events of their own.
        link::record_period_events(*b, q, cam->device().timing(), frame);
        if (frame)
            cam->count_stream_packets();
        return frame;
    });
    // A camera acquiring free-running sets its channel's pace; its exposure sets the pattern's brightness.
    core.set_frame_pacer([b](const frame_gate_query& q) {
        std::lock_guard lk(b->mutex);
        frame_pace pace;
        if (link::camera_link* cam = link::camera_of_port(*b, q.port_links)) {
            const camera_timing t = cam->device().timing();
            // The period is given in 10 ns steps, so 0.001 s becomes 100000. A camera that is not
            // free-running leaves the period at its default and sets just the brightness.
            if (t.paced)
                pace.period = std::max<uint64_t>(1, static_cast<uint64_t>(std::llround(t.period * 1e8)));
            pace.brightness = t.brightness;
        }
        return pace;
    });
    link::install_event_fifo(core, b);

    // Starts the worker, so it comes after the ports are wired and the hooks installed. The name
    // is also what the check for a second installation and cameras_of() look for.
    core.keep("camera.link", std::make_shared<link::link_layer>(core, b, cams));
    // Stored as sim_camera pointers because cameras_of() casts them back to that type; the two
    // casts have to agree.
    for (std::size_t i = 0; i < cams.size(); ++i)
        core.keep("camera." + std::to_string(i), std::static_pointer_cast<sim_camera>(cams[i]));
}

std::vector<std::shared_ptr<sim_camera>> cameras_of(board_core& core)
{
    std::vector<std::shared_ptr<sim_camera>> out;
    if (!core.kept("camera.link"))
        return out;
    // Counts up until a number is missing, so this relies on the cameras being kept under
    // consecutive numbers from 0.
    for (std::size_t i = 0;; ++i) {
        auto p = core.kept("camera." + std::to_string(i));
        if (!p)
            return out;
        out.push_back(std::static_pointer_cast<sim_camera>(p));
    }
}

} // namespace cxp_sim
