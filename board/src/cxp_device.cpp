// The camera connection: Discovery, ConnectionConfig, the downgrade of a failed configuration, stream ids, the
// links-ready test, and the process-wide list of live connections.
#include "link_diag.h"

#include <cxp_board/card_regs.h>
#include <cxp_board/cof_device.h>
#include <cxp_board/cxp_device.h>
#include <cxp_board/dma_control.h>
#include <cxp_board/pcie_client.h>

#include <algorithm>
#include <bit>
#include <mutex>
#include <new>
#include <vector>

namespace {

// Per-link registers of the bring-up.
constexpr uint32_t lk_connection_id = 0x00;
constexpr uint32_t lk_high_speed = 0x04;   // 1 from CXP-10 on
constexpr uint32_t lk_config_a = 0x06;
constexpr uint32_t lk_config_b = 0x07;
constexpr uint32_t lk_detected = 0x20;
constexpr uint32_t lk_idle = 0x21;
constexpr uint32_t idle_limit = 1000;

// Discovery probes the speeds in this order.
constexpr uint32_t probe_order[] = {0x38, 0x28, 0x48, 0x58, 0x30, 0x50, 0x40};
constexpr uint32_t discovery_passes = 3;

// The smallest control packet every CoaXPress device takes; a camera reporting less is held to it.
constexpr uint32_t min_control_packet = 128;
constexpr uint32_t max_control_packet = 2048;

// What the one-line wrappers return for a null connection (and open_cxp_device for a null argument).
constexpr int32_t no_connection = -1;

std::mutex g_devices_mutex;
std::vector<cxp_device*> g_devices;

uint32_t high_speed_flag(uint32_t speed_code)
{
    return speed_code >= 0x50 ? 1 : 0;
}

uint32_t power_of_two_below(uint32_t count)
{
    uint32_t p = 1;
    while (p < 16 && p * 2 <= count)
        p *= 2;
    return p;
}

} // namespace

bool cxp_speed_code_known(uint32_t speed_code)
{
    switch (speed_code) {
    case 0x28: case 0x30: case 0x38: case 0x40: case 0x48: case 0x50: case 0x58:
        return true;
    default:
        return false;
    }
}

const char* cxp_result_text(int32_t result)
{
    switch (result) {
    case 0: return "connected";
    case ERROR_ONE_DEVICE_ONLY: return "the camera did not acknowledge";
    case ERROR_NO_DEVICE_FOUND: return "no camera answers on the port's links";
    case ERROR_WR_REMOTE_DEVICE: return "a camera bootstrap register access failed";
    case ERROR_VERSION_COMPATIBLE: return "the camera's CoaXPress version is not supported or its link does not answer";
    case ERROR_SETTING_PARAMETER: return "the link count does not fit the port";
    case ERROR_DISCOVERY_NEGOTIATE: return "the camera connected another number of links than asked";
    case ERROR_OVER_MAX_CTRL_SIZE: return "the access is larger than the camera's control packet";
    case ERROR_MULTI_DEVICE_FOUND: return "another camera answers on the port's links";
    case ERROR_RT_DEV_CONFLICT: return "the port's links are claimed by another client";
    case WARNING_CXP_DOWNGRADE: return "connected with fewer links or a lower speed than asked";
    case ERROR_NO_MEMORY: return "out of memory";
    default: return "unknown result";
    }
}

cxp_device::cxp_device(card_handle* card, uint32_t board_link_count, uint32_t link_mask)
    : card_(card), host_id(0xD00 + (card ? card->port_index : 0)), board_link_count_(board_link_count),
      link_mask_(link_mask)
{
    bool first = true;
    for (uint32_t link = 0; link < board_link_count_ && link < 32; ++link) {
        if (!(link_mask_ & (1u << link)))
            continue;
        ++enabled_link_count_;
        if (first)
            first_link_ = link;
        first = false;
        last_link_ = link;
    }
    reset_discovery_status(false);
    argv_.link_count = enabled_link_count_;
    tx.card = card_;
    rx.card = card_;
}

cxp_device::~cxp_device()
{
    if (card_ && interrupt_ && card_->ack_event == interrupt_->event())
        card_->ack_event = nullptr;
}

bool cxp_device::link_enabled(uint32_t link) const
{
    return link < board_link_count_ && link < 32 && (link_mask_ & (1u << link));
}

void cxp_device::point_at(uint32_t link)
{
    tx.link = static_cast<uint8_t>(link);
    rx.link = static_cast<uint8_t>(link);
}

void cxp_device::drop_interrupt()
{
    if (card_)
        card_->ack_event = nullptr;
    interrupt_.reset();
}

int32_t cxp_device::raise_interrupt()
{
    interrupt_.reset(new (std::nothrow) cxp_interrupt(card_, discovery_.master_link * 4));
    if (!interrupt_)
        return ERROR_NO_MEMORY;
    interrupt_->open();
    card_->ack_event = interrupt_->event();
    return 0;
}

void cxp_device::disable_port()
{
    write_card_reg(card_, cxp_reg::port_enable, 0);
    for (uint32_t link = 0; link < board_link_count_; ++link)
        if (link_enabled(link))
            write_card_reg(card_, cxp_reg::link_port_base + link, card_->port_index);
    write_card_reg(card_, cxp_reg::port_links_base + card_->port_index, 0);
    state_ = cxp_state_idle;
}

void cxp_device::reset_discovery_status(bool keep_packet_size)
{
    const uint32_t packet = discovery_.control_packet_size;
    const uint32_t payload = discovery_.control_payload_size;
    discovery_ = tDiscoveryStatus{};
    discovery_.speed_code = 0x38;
    if (keep_packet_size) {
        discovery_.control_packet_size = packet;
        discovery_.control_payload_size = payload;
    } else {
        discovery_.control_packet_size = 128;
        discovery_.control_payload_size = 104;
    }
}

void cxp_device::set_link_leds(cxp_link_led value)
{
    for (uint32_t link = 0; link < board_link_count_; ++link)
        if (link_enabled(link))
            write_card_reg(card_, cxp_reg::link_led_base + link * 0x10, value);
}

void cxp_device::show_link_state()
{
    for (uint32_t link = 0; link < board_link_count_; ++link)
        if (link_enabled(link))
            write_card_reg(card_, cxp_reg::link_led_base + link * 0x10,
                           link < 8 && discovery_.links[link].detected ? cxp_led_camera_detected : cxp_led_no_camera);
}

int32_t cxp_device::read_device_id(uint32_t* id)
{
    if (remote_device_read_reg(this, cxp_bootstrap::DeviceConnectionID, id) != 0) {
        link_diag("Error line: remote_device_read_reg(Bootstrap_DeviceConnectionID)\n");
        return ERROR_WR_REMOTE_DEVICE;
    }
    return 0;
}

int32_t cxp_device::agree_version()
{
    point_at(discovery_.master_link);
    uint32_t revision = 0;
    if (remote_device_read_reg(this, cxp_bootstrap::Revision, &revision) != 0) {
        link_diag("Error line: remote_device_read_reg(Bootstrap_Revision)\n");
        return ERROR_WR_REMOTE_DEVICE;
    }
    link_diag("CoaXPress Revsion is %08x\n", revision);
    version_.revision = revision;
    version_.version_used = revision;
    if (revision >= 0x20000) {
        if (remote_device_read_reg(this, cxp_bootstrap::VersionsSupported, &version_.versions_supported) != 0) {
            link_diag("Error line: remote_device_read_reg(Bootstrap_VersionsSupported)\n");
            return ERROR_WR_REMOTE_DEVICE;
        }
        link_diag("CoaXPress vevsion supported is %08x\n", version_.versions_supported);
        if (revision > 0x20000) {
            if (version_.versions_supported & (1u << 2)) {
                version_.version_used = 0x20000;
            } else if (version_.versions_supported & (1u << 1)) {
                version_.version_used = 0x10001;
            } else {
                link_diag("CoaXPress version is not supported!\n");
                return ERROR_VERSION_COMPATIBLE;
            }
        }
        if (remote_device_write_reg(this, cxp_bootstrap::VersionUsed, version_.version_used) != 0) {
            link_diag("Error line: remote_device_write_reg(Bootstrap_VersionUsed, tVersionStatus.version_used)\n");
            return ERROR_WR_REMOTE_DEVICE;
        }
    }
    link_diag("CoaXPress version used is %08x\n", version_.version_used);
    const bool v2 = version_.version_used >= 0x20000;
    tx.tagged = v2 ? 1 : 0;
    tx.tag = 0;

    if (remote_device_write_reg(this, cxp_bootstrap::MasterHostConnectionID, host_id) != 0) {
        link_diag("Error line: remote_device_write_reg(Bootstrap_MasterHostConnectionID, master_host_connection_id)\n");
        return ERROR_WR_REMOTE_DEVICE;
    }
    link_diag("MasterHostConnectionID is %08x\n", host_id);

    uint32_t packet_max = 0;
    if (remote_device_read_reg(this, cxp_bootstrap::ControlPacketSizeMax, &packet_max) != 0) {
        link_diag("Error line: remote_device_read_reg(Bootstrap_ControlPacketSizeMax)\n");
        return ERROR_WR_REMOTE_DEVICE;
    }
    link_diag("CoaXPress ControlPacketSizeMax is %08x\n", packet_max);
    // A size below the packet header (or below what every device must take) would leave no payload: such a
    // camera is held to the smallest control packet.
    const uint32_t packet = std::max(std::min(packet_max, max_control_packet) & ~3u, min_control_packet);
    discovery_.control_packet_size = packet;
    discovery_.control_payload_size = packet - (v2 ? 28 : 24);
    link_diag("Now ControlPacketPayloadSizeMax is %08x\n", discovery_.control_payload_size);
    return 0;
}

int32_t cxp_device::choose_connection(uint32_t* link_count, uint32_t* speed_code)
{
    uint32_t default_config = 0;
    if (argv_.auto_links || argv_.auto_speed) {
        if (remote_device_read_reg(this, cxp_bootstrap::ConnectionConfigDefault, &default_config) != 0) {
            link_diag("Error line: remote_device_read_reg(Bootstrap_ConnectionConfigDefault)\n");
            return ERROR_WR_REMOTE_DEVICE;
        }
        link_diag("CoaXPress ConnectionConfigDefault is %08x\n", default_config);
    }
    *link_count = argv_.link_count;
    if (argv_.auto_links) {
        *link_count = default_config >> 16;
        if (*link_count > enabled_link_count_) {
            link_diag("CoaXPress device recommended connections is more than supported !\n");
            *link_count = enabled_link_count_;
        }
    }
    *speed_code = argv_.speed_code;
    if (argv_.auto_speed) {
        *speed_code = default_config & 0xFFFF;
        // A speed the board does not know never reaches a link register: keep the speed the links run at.
        if (!cxp_speed_code_known(*speed_code)) {
            const uint32_t kept = cxp_speed_code_known(discovery_.speed_code) ? discovery_.speed_code : 0x38;
            link_diag("CoaXPress ConnectionConfigDefault speed %04x is unknown, %04x is used\n", *speed_code, kept);
            *speed_code = kept;
        }
    }
    return 0;
}

int32_t cxp_device::send_connection_config(uint32_t* link_count, uint32_t* speed_code)
{
    point_at(master_link_);
    if (const int32_t chosen = choose_connection(link_count, speed_code); chosen != 0)
        return chosen;
    const uint32_t config = *link_count << 16 | *speed_code;
    remote_device_write_reg(this, cxp_bootstrap::ConnectionConfig, config);
    link_diag("CoaXPress ConnectionConfig now is %08x\n", config);
    set_high_speed_links(*speed_code);
    return 0;
}

void cxp_device::set_high_speed_links(uint32_t speed_code)
{
    for (uint32_t link = 0; link < board_link_count_; ++link)
        if (link_enabled(link))
            write_link_reg(card_, link, lk_high_speed, high_speed_flag(speed_code));
}

int32_t cxp_device::configure_links()
{
    uint32_t link_count = 0, speed = 0;
    if (const int32_t sent = send_connection_config(&link_count, &speed); sent != 0)
        return sent;
    sleep_ms(300);
    reset_links(card_, link_mask_, speed, argv_.serdes_lock_time);
    sleep_ms(50);
    for (uint32_t link = 0; link < board_link_count_; ++link) {
        if (!link_enabled(link))
            continue;
        rx.link = static_cast<uint8_t>(link);
        clear_link_read_buffer(&rx);
    }
    rx.link = static_cast<uint8_t>(master_link_);

    reset_discovery_status(true);
    for (uint32_t link = 0; link < board_link_count_ && link < 8; ++link) {
        if (!link_enabled(link))
            continue;
        point_at(link);
        const uint32_t detected = read_link_reg(card_, link, lk_detected);
        if (!detected)
            continue;
        uint32_t id = 0;
        if (const int32_t checked = check_connection(link, &id); checked != 0)
            return checked;
        record_connection(link, detected, id, link_count);
    }
    return finish_link_scan(speed, link_count);
}

int32_t cxp_device::check_connection(uint32_t link, uint32_t* id)
{
    uint32_t owner = 0;
    if (remote_device_read_reg(this, cxp_bootstrap::MasterHostConnectionID, &owner) != 0) {
        link_diag("Error line: remote_device_read_reg(Bootstrap_MasterHostConnectionID)\n");
        return ERROR_WR_REMOTE_DEVICE;
    }
    if (owner != host_id) {
        link_diag("CoaXPress Link %d MasterHostConnectionID is %08x\n", static_cast<int>(link), owner);
        link_diag("Cxp discovery error : multi devices found!\n");
        return ERROR_MULTI_DEVICE_FOUND;
    }
    return read_device_id(id);
}

void cxp_device::record_connection(uint32_t link, uint32_t detected, uint32_t id, uint32_t link_count)
{
    link_diag("CoaXPress Link %d DeviceConnectionID is %08x\n", static_cast<int>(link), id);
    discovery_.links[link] = {detected, id};
    write_link_reg(card_, link, lk_connection_id, id);
    if (id < link_count) {
        discovery_.connected_link_mask |= 1u << link;
        ++discovery_.detected_link_count;
    }
    if (id == 0) {
        discovery_.master_found = 1;
        discovery_.master_link = link;
    }
}

int32_t cxp_device::finish_link_scan(uint32_t speed_code, uint32_t link_count)
{
    discovery_.speed_code = speed_code;
    if (!discovery_.master_found) {
        link_diag("Cxp discovery error : master connection is not detected!\n");
        return ERROR_NO_DEVICE_FOUND;
    }
    master_link_ = discovery_.master_link;
    if (discovery_.detected_link_count != link_count) {
        link_diag("CoaXPress connection topology or connection speed negotiate failed !\n");
        return ERROR_DISCOVERY_NEGOTIATE;
    }
    return 0;
}

int32_t cxp_device::probe_link(uint32_t link, uint32_t detected)
{
    tDiscoveryLink& entry = discovery_.links[link];
    entry.detected = detected;
    if (!detected)
        return 0;
    ++discovery_.detected_link_count;
    link_diag("Connection %d is detected !\n", static_cast<int>(link));
    if (const int32_t read = read_device_id(&entry.DeviceConnectionID); read != 0)
        return read;
    link_diag("CoaXPress Link %d DeviceConnectionID is %08x\n", static_cast<int>(link), entry.DeviceConnectionID);
    if (entry.DeviceConnectionID == 0) {
        discovery_.master_found = 1;
        discovery_.master_link = link;
        master_link_ = link;
    }
    return 0;
}

int32_t cxp_device::finish_discovery()
{
    if (!discovery_.master_found) {
        link_diag("Cxp discovery error : no device detected!\n");
        return ERROR_NO_DEVICE_FOUND;
    }
    if (const int32_t agreed = agree_version(); agreed != 0)
        return agreed;
    state_ = cxp_state_discovered;
    return 0;
}

int32_t cxp_device::open_port_streams()
{
    write_card_reg(card_, cxp_reg::port_links_base + card_->port_index, discovery_.connected_link_mask);
    write_card_reg(card_, cxp_reg::port_ready_base + card_->port_index, 1);
    write_card_reg(card_, cxp_reg::ch_stream0_id, 255);
    write_card_reg(card_, cxp_reg::ch_stream1_id, 255);
    config_image_stream_id(this);
    return write_stream_packet_size(argv_.stream_packet_size_max);
}

int32_t cxp_device::write_stream_packet_size(uint32_t size)
{
    if (remote_device_write_reg(this, cxp_bootstrap::StreamPacketSizeMax, size) == 0)
        return 0;
    if (size == 0)
        link_diag("Error line: remote_device_write_reg(Bootstrap_StreamPacketSizeMax, 0)\n");
    else
        link_diag("Error line: remote_device_write_reg(Bootstrap_StreamPacketSizeMax, "
                  "tCxpArgv.stream_packet_size_max)\n");
    return ERROR_WR_REMOTE_DEVICE;
}

int32_t cxp_device::discovery(uint32_t stage)
{
    if (!card_)
        return ERROR_NO_DEVICE_FOUND;
    drop_interrupt();
    disable_port();

    if (stage & cxp_stage_discovery) {
        link_diag_banner("* Starting CoaXPress Discovery\n");
        reset_discovery_status(false);
        version_ = tVersionStatus{};
        for (uint32_t link = 0; link < board_link_count_; ++link)
            if (link_enabled(link))
                connection_reset(&tx, link);
        sleep_ms(10);
        set_high_speed_links(0);
        sleep_ms(10);
        for (uint32_t link = 0; link < board_link_count_; ++link)
            if (link_enabled(link))
                connection_reset(&tx, link);
        sleep_ms(300);

        for (uint32_t pass = 0; pass < discovery_passes && !discovery_.master_found; ++pass) {
            link_diag("Discovery detecting time : %d \n", static_cast<int>(pass + 1));
            for (uint32_t speed : probe_order) {
                set_high_speed_links(speed);
                reset_links(card_, link_mask_, speed, argv_.serdes_lock_time);
                for (uint32_t link = 0; link < board_link_count_ && link < 8; ++link) {
                    if (!link_enabled(link))
                        continue;
                    point_at(link);
                    clear_link_read_buffer(&rx);
                    if (const int32_t probed = probe_link(link, read_link_reg(card_, link, lk_detected)); probed != 0)
                        return probed;
                    if (discovery_.master_found) {
                        discovery_.speed_code = speed;
                        break;
                    }
                }
                if (discovery_.master_found)
                    break;
            }
        }
        if (const int32_t found = finish_discovery(); found != 0)
            return found;
    }

    if (stage & cxp_stage_connection_config) {
        if (const int32_t configured = configure_links(); configured != 0)
            return configured;
        point_at(discovery_.master_link);
        if (const int32_t opened = open_port_streams(); opened != 0)
            return opened;
        write_card_reg(card_, cxp_reg::port_enable, 1);
        state_ = cxp_state_connected;
    }

    if (const int32_t raised = raise_interrupt(); raised != 0)
        return raised;
    for (uint32_t link = 0; link < board_link_count_; ++link) {
        if (!link_enabled(link))
            continue;
        write_link_reg(card_, link, lk_config_a, 10000);
        write_link_reg(card_, link, lk_config_b, 1000);
    }
    return 0;
}

int32_t cxp_device::connection_config()
{
    if (!card_)
        return ERROR_NO_DEVICE_FOUND;
    link_diag_banner("* Starting CoaXPress ConnectionConfig\n");
    const cxp_state state = state_;
    drop_interrupt();
    disable_port();
    state_ = state;
    if (const int32_t configured = configure_links(); configured != 0)
        return configured;
    point_at(discovery_.master_link);
    if (const int32_t cleared = write_stream_packet_size(0); cleared != 0)
        return cleared;
    write_card_reg(card_, cxp_reg::port_links_base + card_->port_index, discovery_.connected_link_mask);
    write_card_reg(card_, cxp_reg::port_ready_base + card_->port_index, 1);
    if (const int32_t written = write_stream_packet_size(argv_.stream_packet_size_max); written != 0)
        return written;
    write_card_reg(card_, cxp_reg::port_enable, 1);
    return raise_interrupt();
}

bool cxp_device::links_ready()
{
    if (!card_ || state_ == cxp_state_idle)
        return false;
    return read_link_reg(card_, discovery_.master_link, lk_idle) <= idle_limit;
}

int32_t cxp_device::connect(bool downgrade)
{
    set_link_leds(cxp_led_discovering);
    int32_t result = discovery(argv_.stage);
    previous_ = discovery_;
    if (result == ERROR_VERSION_COMPATIBLE) {
        discovery(cxp_stage_discovery);
        set_link_leds(cxp_led_version_mismatch);
        return ERROR_VERSION_COMPATIBLE;
    }
    // The camera was found (the state got past idle): retry with fewer links, then with one link at the speed
    // Discovery found.
    if (downgrade && result != 0 && state_ != cxp_state_idle) {
        const tCxpArgv kept = argv_;
        if (argv_.auto_links) {
            argv_.link_count = power_of_two_below(discovery_.detected_link_count);
            argv_.auto_links = 0;
            result = discovery(cxp_stage_both);
        }
        if (result != 0) {
            result = discovery(cxp_stage_discovery);
            if (result == 0) {
                argv_.link_count = 1;
                argv_.auto_links = 0;
                argv_.speed_code = discovery_.speed_code;
                argv_.auto_speed = 0;
                result = discovery(cxp_stage_connection_config);
            }
        }
        argv_ = kept;
        if (result == 0)
            result = WARNING_CXP_DOWNGRADE;
    }
    show_link_state();
    return result;
}

int32_t cxp_device::set_argv(const tCxpArgv& argv)
{
    argv_ = argv;
    const uint32_t size = argv_.stream_packet_size_max;
    argv_.stream_packet_size_max = size > 8192 ? 8192 : size < 512 ? 512 : size & ~3u;
    if (!argv_.auto_links &&
        (argv_.link_count == 0 || argv_.link_count > board_link_count_ || argv_.link_count > enabled_link_count_))
        return ERROR_SETTING_PARAMETER;
    return 0;
}

int32_t config_image_stream_id(cxp_device* camera)
{
    if (!camera)
        return ERROR_WR_REMOTE_DEVICE;
    tCxpArgv& argv = camera->argv_;
    if (argv.read_stream_ids) {
        if (camera->version_.revision < 0x10001) {
            argv.stream0_id = 1;
            argv.stream1_id = 2;
            link_diag("CXP Revision is 1.0 and Image1StreamID %d was used! \n", static_cast<int>(argv.stream0_id));
            link_diag("CXP Revision is 1.0 and Image2StreamID %d was used! \n", static_cast<int>(argv.stream1_id));
        } else {
            uint32_t address = 0, id = 0;
            if (remote_device_read_reg(camera, cxp_bootstrap::Image1StreamIDAddress, &address) != 0) {
                link_diag("Error line: remote_device_read_reg(Bootstrap_Image1StreamIDAddress)\n");
                return ERROR_WR_REMOTE_DEVICE;
            }
            link_diag("Image1StreamIDAddress is 0x%08X \n", address);
            if (remote_device_read_reg(camera, address, &id) != 0) {
                link_diag("Error line: remote_device_read_reg(Image1StreamIDAddress)\n");
                return ERROR_WR_REMOTE_DEVICE;
            }
            argv.stream0_id = id < 256 ? id : 0;
            uint32_t address2 = 0, id2 = 0;
            if (remote_device_read_reg(camera, cxp_bootstrap::Image2StreamIDAddress, &address2) == 0) {
                link_diag("Image2StreamIDAddress is 0x%08X \n", address2);
                if (address2 != 0)
                    remote_device_read_reg(camera, address2, &id2);
            }
            argv.stream1_id = (argv.stream0_id + 1) % 256;
            link_diag("Image1StreamID is %d and StreamID %d was used! \n", static_cast<int>(id),
                      static_cast<int>(argv.stream0_id));
            link_diag("Image2StreamID is %d and StreamID %d was used! \n", static_cast<int>(id2),
                      static_cast<int>(argv.stream1_id));
        }
    }
    write_card_reg(camera->card_, cxp_reg::ch_stream0_id, argv.stream0_id);
    write_card_reg(camera->card_, cxp_reg::ch_stream1_id, argv.stream1_id);
    return 0;
}

int32_t open_cxp_device(cxp_device** out, card_handle* card, uint32_t link_count, uint32_t link_mask)
{
    if (!out || !card)
        return no_connection;
    *out = nullptr;
    if (!ioctl_claim_links(card, link_mask))
        return ERROR_RT_DEV_CONFLICT;
    if (link_count > 8) {
        ioctl_release_links(card);
        return ERROR_SETTING_PARAMETER;
    }
    cxp_driver::PCIE_BOARD_INFO info{};
    ioctl_get_board_info(card, &info);
    const bool fibre = info.board_type == 388 || info.board_type == 389;
    cxp_device* device = fibre ? new (std::nothrow) cof_device(card, link_count, link_mask)
                               : new (std::nothrow) cxp_device(card, link_count, link_mask);
    if (!device) {
        ioctl_release_links(card);
        return ERROR_NO_MEMORY;
    }
    try {
        std::lock_guard lock(g_devices_mutex);
        g_devices.push_back(device);
    } catch (const std::bad_alloc&) {
        delete device;
        ioctl_release_links(card);
        return ERROR_NO_MEMORY;
    }
    *out = device;
    return 0;
}

int32_t close_cxp_device(cxp_device* camera)
{
    if (!camera)
        return 0;
    ioctl_release_links(camera->card());
    {
        std::lock_guard lock(g_devices_mutex);
        auto it = std::find(g_devices.begin(), g_devices.end(), camera);
        if (it != g_devices.end())
            g_devices.erase(it);
    }
    delete camera;
    return 0;
}

int32_t cxp_set_argv(cxp_device* camera, const tCxpArgv* argv)
{
    return camera && argv ? camera->set_argv(*argv) : no_connection;
}

int32_t cxp_get_argv(cxp_device* camera, tCxpArgv* argv)
{
    return camera && argv ? (*argv = camera->get_argv(), 0) : no_connection;
}

int32_t cxp_get_discovery_status(cxp_device* camera, tDiscoveryStatus* status, bool previous)
{
    return camera && status ? (*status = camera->get_discovery_status(previous), 0) : no_connection;
}

int32_t cxp_get_version_status(cxp_device* camera, tVersionStatus* status)
{
    return camera && status ? (*status = camera->get_version_status(), 0) : no_connection;
}

int32_t cxp_connect(cxp_device* camera)
{
    return camera ? camera->connect(false) : no_connection;
}

int32_t cxp_connect_downgrade(cxp_device* camera)
{
    return camera ? camera->connect(true) : no_connection;
}

int32_t cxp_connection_config(cxp_device* camera)
{
    return camera ? camera->connection_config() : no_connection;
}

int32_t cxp_write_mem(cxp_device* camera, uint32_t address, const void* data, uint32_t size, bool swap)
{
    return camera ? camera->write_mem(address, data, size, swap) : no_connection;
}

int32_t cxp_read_mem(cxp_device* camera, uint32_t address, void* buffer, uint32_t size, bool swap)
{
    return camera ? camera->read_mem(address, buffer, size, swap) : no_connection;
}

uint32_t cxp_get_state(cxp_device* camera)
{
    return camera ? camera->get_state() : cxp_state_idle;
}
