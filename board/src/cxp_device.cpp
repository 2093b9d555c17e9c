// The camera connection's object and its port claim. The link bring-up (discovery, ConnectionConfig, links-ready
// test) is not in this library yet: every attempt reports that no camera answered.
#include <cxp_board/cxp_device.h>
#include <cxp_board/dma_control.h>
#include <cxp_board/pcie_client.h>

#include <algorithm>
#include <bit>
#include <mutex>
#include <new>
#include <vector>

namespace {

std::mutex g_devices_mutex;
std::vector<cxp_device*> g_devices;

} // namespace

cxp_device::cxp_device(card_handle* card, uint32_t board_link_count, uint32_t link_mask)
    : card_(card), host_id(0xD00 + card->port_index), board_link_count_(board_link_count), link_mask_(link_mask)
{
    const uint32_t below = board_link_count >= 32 ? ~0u : (1u << board_link_count) - 1;
    argv_.link_count = static_cast<uint32_t>(std::popcount(link_mask & below));
}

cxp_device::~cxp_device()
{
    if (card_ && interrupt_ && card_->ack_event == interrupt_->event())
        card_->ack_event = nullptr;
}

int32_t cxp_device::discovery(uint32_t)
{
    return ERROR_NO_DEVICE_FOUND;
}

int32_t cxp_device::connection_config()
{
    return ERROR_NO_DEVICE_FOUND;
}

bool cxp_device::links_ready()
{
    return false;
}

int32_t cxp_device::connect(bool)
{
    return discovery(argv_.stage);
}

int32_t cxp_device::set_argv(const tCxpArgv& argv)
{
    argv_ = argv;
    uint32_t size = argv_.stream_packet_size_max;
    argv_.stream_packet_size_max = size > 8192 ? 8192 : size < 512 ? 512 : size & ~3u;
    if (!argv_.auto_links && (argv_.link_count == 0 || argv_.link_count > board_link_count_))
        return ERROR_SETTING_PARAMETER;
    return 0;
}

int32_t open_cxp_device(cxp_device** out, card_handle* card, uint32_t link_count, uint32_t link_mask)
{
    if (!out || !card)
        return -1;
    *out = nullptr;
    if (!ioctl_claim_links(card, link_mask))
        return ERROR_RT_DEV_CONFLICT;
    if (link_count > 8)
        return ERROR_SETTING_PARAMETER;
    try {
        auto* device = new cxp_device(card, link_count, link_mask);
        std::lock_guard lock(g_devices_mutex);
        try {
            g_devices.push_back(device);
        } catch (...) {
            delete device;
            throw;
        }
        *out = device;
    } catch (const std::bad_alloc&) {
        return ERROR_NO_MEMORY;
    }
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
