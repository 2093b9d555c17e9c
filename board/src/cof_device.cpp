// The camera connection of the CoaXPress-over-Fibre boards: PHY resets in place of the speed probe, the fibre
// ConnectionConfig that takes each acknowledge from whichever link it arrives on, and the high-speed
// upconnection.
#include "link_diag.h"

#include <cxp_board/card_regs.h>
#include <cxp_board/cof_device.h>
#include <cxp_board/dma_control.h>

namespace {

// Board-wide registers of the fibre links.
constexpr uint32_t phy_reset_0 = 0x10C;
constexpr uint32_t phy_reset_1 = 0x10D;
constexpr uint32_t board_rate = 0xA40;
constexpr uint32_t link_select_on = 0xA60;
constexpr uint32_t link_select_off = 0xA61;
constexpr uint32_t link_port_mask_base = 0xA80;   // + link
constexpr uint32_t link_rate_base = 0xA90;        // + link
constexpr uint32_t phy_ready_reg = 0xAF2;
// Set_rate adds this bit to each rate it writes, while rate_ itself is kept without it.
constexpr uint32_t rate_valid = 1u << 31;

// Per-link registers.
constexpr uint32_t lk_detected = 0x20;

// The upconnection transmitter of link l is bank l + 8.
constexpr uint32_t upconnection_bank = 8;
// Upper limit for the search; discovery stops earlier, as soon as a master link is found.
constexpr uint32_t discovery_passes = 3;

// Only two fibre rates exist here: codes below 0x50 run at the low one, 0x50 and above at the high
// one.
uint32_t fibre_rate(uint32_t speed_code)
{
    return speed_code < 0x50 ? cof_rate_low : cof_rate_high;
}

// The receive record takes acknowledges from every enabled link while it lives.
class link_scan {
public:
    link_scan(cxp_packet& rx, uint32_t first, uint32_t last) : rx_(rx)
    {
        rx_.scan_links = 1;
        rx_.first_link = first;
        rx_.last_link = last;
    }
    // Clearing in the destructor ends the scan on every way out, including the early return in
    // config_links when a check fails.
    ~link_scan() { rx_.scan_links = 0; }
    // Not copyable, since destroying a copy would switch the scan off while the first object still
    // needs it.
    link_scan(const link_scan&) = delete;
    link_scan& operator=(const link_scan&) = delete;

private:
    // Held by reference, so the packet record has to outlive the guard.
    cxp_packet& rx_;
};

} // namespace

cof_device::cof_device(card_handle* card, uint32_t board_link_count, uint32_t link_mask)
    : cxp_device(card, board_link_count, link_mask)
{
    tx.receive_mode = cxp_fibre_receive_mode;
    rx.receive_mode = cxp_fibre_receive_mode;
}

// Needs the master and every connected link at once. With connected links 0x6 and master link 0,
// the mask is 0x7, and a status of 0x6 is not enough. An idle camera or one without a master is
// not ready, whatever the register says.
bool cof_device::phy_ready()
{
    if (!card_ || state_ == cxp_state_idle || !discovery_.master_found)
        return false;
    const uint32_t needed = discovery_.connected_link_mask | 1u << discovery_.master_link;
    return (read_card_reg(card_, phy_ready_reg) & needed) == needed;
}

void cof_device::disable_fibre_port()
{
    // The port is switched off before its links are reassigned, so nothing is received through a
    // half-changed link set. discovery and connection_config switch it on again as their last
    // register write.
    write_card_reg(card_, cxp_reg::port_enable, 0);
    for (uint32_t link = 0; link < board_link_count_; ++link) {
        if (!link_enabled(link))
            continue;
        write_card_reg(card_, link_port_mask_base + link, link_mask_);
        write_card_reg(card_, cxp_reg::link_port_base + link, card_->port_index);
    }
    // Empties the port's link set; connection_config fills it again with the links that really
    // connected.
    write_card_reg(card_, cxp_reg::port_links_base + card_->port_index, 0);
}

void cof_device::link_select()
{
    write_card_reg(card_, argv_.link_select ? link_select_on : link_select_off, link_mask_);
}

// Pulses both resets, waits for the receivers to lock and remembers which of this camera's links
// are ready. discovery uses that mask to decide whether a link is worth reading.
void cof_device::reset_phy()
{
    write_card_reg(card_, phy_reset_0, link_mask_);
    sleep_ms(1);
    write_card_reg(card_, phy_reset_1, link_mask_);
    sleep_ms(argv_.serdes_lock_time);
    const uint32_t status = read_card_reg(card_, phy_ready_reg);
    link_diag("COF Phy Rx Status 0x%04X\n", status);
    phy_ready_mask_ = status & link_mask_;
}

// Runs only the last two steps of the card-level reset. The speed is not set here because set_rate
// handles it on fibre boards, and reset_phy has already done the waiting for lock.
void cof_device::reset_links()
{
    write_card_reg(card_, cxp_reg::link_reset_2, link_mask_);
    sleep_ms(1);
    write_card_reg(card_, cxp_reg::link_reset_3, link_mask_);
    sleep_ms(10);
}

void cof_device::set_rate(uint32_t rate)
{
    write_card_reg(card_, board_rate, rate | rate_valid);
    for (uint32_t link = 0; link < board_link_count_; ++link)
        if (link_enabled(link))
            write_card_reg(card_, link_rate_base + link, rate | rate_valid);
}

// Sends the new configuration, moves the board to the matching rate and then checks which links
// answer. Shared by discovery's second stage and connection_config, both of which disable the port
// beforehand.
int32_t cof_device::config_links()
{
    uint32_t link_count = 0, speed = 0;
    if (const int32_t sent = send_connection_config(&link_count, &speed); sent != 0)
        return sent;
    // The board changes rate only after the camera has been told, because the message itself must
    // still travel at the old rate. The pause then gives the camera time to switch before the
    // receivers are reset.
    rate_ = fibre_rate(speed);
    set_rate(rate_);
    sleep_ms(300);
    reset_phy();
    reset_links();
    reset_discovery_status(true);

    {
        // An acknowledge is taken from whichever link it arrives on: that link carries the connection.
        link_scan scan(rx, first_link_, last_link_);
        // Ends early once the expected number of links has been recorded, so links that are
        // enabled but not needed are not waited for.
        for (uint32_t link = 0; link < board_link_count_ && discovery_.detected_link_count < link_count; ++link) {
            if (!link_enabled(link))
                continue;
            point_at(link);
            // Drops leftover data first, so an old reply is not taken for the answer to this
            // check.
            clear_link_read_buffer(&rx);
            uint32_t id = 0;
            if (const int32_t checked = check_connection(link, &id); checked != 0)
                return checked;
            // Recorded under the link the reply came in on, which may differ from the link being
            // checked. The limit of 8 matches the size of the link map.
            if (rx.link < 8)
                record_connection(rx.link, 1, id, link_count);
        }
    }
    if (const int32_t finished = finish_link_scan(speed, link_count); finished != 0)
        return finished;
    // The loop leaves the packet records at the last link it checked, so they are set back to the
    // master for the register accesses that follow.
    point_at(master_link_);
    return 0;
}

// An optional step: a camera without the feature, or one that fails to switch, still gives 0 and
// stays on the normal upconnection. An error is returned only when the capability read or the
// enabling write fails.
int32_t cof_device::enable_hsup_connection()
{
    if (!argv_.hs_up)
        return 0;
    // Set before the capability is read, so each early return below leaves "not supported" as the
    // state.
    discovery_.hs_up_state = cxp_hs_up_not_supported;
    uint32_t capability = 0;
    if (remote_device_read_reg(this, cxp_bootstrap::CapabilityRegister, &capability) != 0) {
        link_diag("Error line: remote_device_read_reg(Bootstrap_CapabilityRegister)\n");
        return ERROR_WR_REMOTE_DEVICE;
    }
    link_diag("CoaXPress CapabilityRegister is %08x\n", capability);
    if (!(capability & 1)) {
        link_diag("CoaXPress HsUpConnection is not supported!\n");
        return 0;
    }
    link_diag("CoaXPress HsUpConnection is supported!\n");
    discovery_.hs_up_state = cxp_hs_up_enabling;
    if (remote_device_write_reg(this, cxp_bootstrap::FeatureControlRegister, 1) != 0) {
        link_diag("Error line: remote_device_write_reg(Bootstrap_FeatureControlRegister, HsUpConnectionEnable)\n");
        return ERROR_WR_REMOTE_DEVICE;
    }
    // Follows the camera's enabling write: the board moves to the fast rate only once the camera
    // has been asked to do the same.
    set_rate(rate_ | cof_rate_upconnection);
    sleep_ms(20);
    const uint32_t master = discovery_.master_link;
    // Sends through the paired transmitter bank from here on; master link 2 transmits on bank 10.
    tx.link = static_cast<uint8_t>(master + upconnection_bank);
    uint32_t feature = 0;
    const bool read = remote_device_read_reg(this, cxp_bootstrap::FeatureControlRegister, &feature) == 0;
    link_diag("CoaXPress FeatureControlRegister is %08x\n", feature);
    // The read travels over the new path, so a good reply with bit 0 set proves both that the path
    // works and that the camera has the feature on. Only then does rate_ keep the flag.
    if (read && (feature & 1)) {
        discovery_.hs_up_state = cxp_hs_up_on;
        rate_ |= cof_rate_upconnection;
        link_diag("CoaXPress HsUpConnection was enabled\n");
        return 0;
    }
    // Undoes the switch in full: transmitter, remembered rate and board registers all return to
    // the normal upconnection, so later accesses use the path that worked before.
    tx.link = static_cast<uint8_t>(master);
    rate_ &= ~static_cast<uint32_t>(cof_rate_upconnection);
    set_rate(rate_);
    link_diag("CoaXPress HsUpConnection config failed!\n");
    return 0;
}

// The stage is a set of bits, so either half or both may run. The closing steps run in each case,
// and the first error ends the call with the port still disabled.
int32_t cof_device::discovery(uint32_t stage)
{
    if (!card_)
        return ERROR_NO_DEVICE_FOUND;
    link_diag_banner("* Starting CoaXPress Over Fiber Discovery\n");
    link_select();
    sleep_ms(200);
    drop_interrupt();
    disable_fibre_port();
    // Idle makes phy_ready return false, so remote accesses are turned away while the links are
    // being rebuilt.
    state_ = cxp_state_idle;

    if (stage & cxp_stage_discovery) {
        link_diag("************************* Stage-1\n");
        reset_discovery_status(false);
        version_ = tVersionStatus{};
        set_high_speed_links(0);
        // Every discovery begins at the low rate; config_links raises it later if the negotiated
        // speed calls for that.
        rate_ = cof_rate_low;
        set_rate(rate_);
        sleep_ms(10);
        for (uint32_t link = 0; link < board_link_count_; ++link)
            if (link_enabled(link))
                connection_reset(&tx, link);
        sleep_ms(300);

        // Each pass resets the receivers again, which gives a link that did not lock the first
        // time another chance.
        for (uint32_t pass = 0; pass < discovery_passes && !discovery_.master_found; ++pass) {
            reset_phy();
            reset_links();
            for (uint32_t link = 0; link < board_link_count_ && link < 8; ++link) {
                if (!link_enabled(link))
                    continue;
                point_at(link);
                clear_link_read_buffer(&rx);
                // A link counts as detected only if its receiver locked in reset_phy and its own
                // register agrees; the register is not read when the lock bit is missing.
                const bool detected = (phy_ready_mask_ & (1u << link)) && read_link_reg(card_, link, lk_detected);
                if (const int32_t probed = probe_link(link, detected ? 1 : 0); probed != 0)
                    return probed;
                if (discovery_.master_found)
                    break;
            }
        }
        if (const int32_t found = finish_discovery(); found != 0)
            return found;
    }

    if (stage & cxp_stage_connection_config) {
        link_diag("************************* Stage-2\n");
        if (const int32_t configured = config_links(); configured != 0)
            return configured;
        if (const int32_t opened = open_port_streams(); opened != 0)
            return opened;
        // Leaves idle before the upconnection step, since phy_ready treats an idle camera as not
        // ready.
        state_ = cxp_state_connected;
    }

    if (const int32_t hs_up = enable_hsup_connection(); hs_up != 0)
        return hs_up;
    if (const int32_t raised = raise_interrupt(); raised != 0)
        return raised;
    // Comes after the interrupt is set up, so data starts to flow only when it can be handled. The
    // state set next is the one try_connect takes as already connected.
    write_card_reg(card_, cxp_reg::port_enable, 1);
    state_ = cxp_state_fibre_link_up;
    return 0;
}

// Reconfigures without reset or discovery, which makes it the path behind reconnect_link. It
// relies on what an earlier discovery found, and the state is left as it was.
int32_t cof_device::connection_config()
{
    if (!card_)
        return ERROR_NO_DEVICE_FOUND;
    link_diag_banner("* Starting CoaXPress Over Fiber ConnectionConfig\n");
    drop_interrupt();
    disable_fibre_port();
    if (const int32_t configured = config_links(); configured != 0)
        return configured;
    // The packet size is set to 0 before the port gets its new links and raised to the maximum
    // only after the port is marked ready.
    if (const int32_t cleared = write_stream_packet_size(0); cleared != 0)
        return cleared;
    write_card_reg(card_, cxp_reg::port_links_base + card_->port_index, discovery_.connected_link_mask);
    write_card_reg(card_, cxp_reg::port_ready_base + card_->port_index, 1);
    if (const int32_t written = write_stream_packet_size(argv_.stream_packet_size_max); written != 0)
        return written;
    if (const int32_t hs_up = enable_hsup_connection(); hs_up != 0)
        return hs_up;
    if (const int32_t raised = raise_interrupt(); raised != 0)
        return raised;
    write_card_reg(card_, cxp_reg::port_enable, 1);
    return 0;
}

// Refuses early when a needed link is down, so the base class does not start an access on it.
int32_t cof_device::remote_access(uint32_t address, void* buffer, uint32_t size, bool swap, bool is_read)
{
    if (!phy_ready()) {
        link_diag("CXP over fiber links are not ready!\n");
        return ERROR_VERSION_COMPATIBLE;
    }
    return cxp_device::remote_access(address, buffer, size, swap, is_read);
}
