// Stand-in for the driver-interface wrappers (see fake_pcie.h).
#include "fake_pcie.h"

#include <cxp_board/pcie_client.h>

#include <cstring>

namespace fake_pcie {

namespace {
state g_state;
intptr_t g_next_handle = 100;

board* board_of(card_handle* card)
{
    if (!card || !g_state.open_handles.count(card->dev_handle))
        return nullptr;
    const auto index = static_cast<std::size_t>(card->dev_handle % 100);
    return index < g_state.boards.size() ? &g_state.boards[index] : nullptr;
}

uint32_t board_number(card_handle* card) { return static_cast<uint32_t>(card->dev_handle % 100); }

void record(card_handle* card, const char* what, uint32_t a = 0, uint32_t b = 0, std::vector<uint32_t> args = {})
{
    g_state.log.push_back({what, board_number(card), a, b, std::move(args)});
}
} // namespace

state& get() { return g_state; }

void reset()
{
    g_state = state{};
}

board make_board(uint32_t device_id, const char* product_id)
{
    board b;
    b.info.board_type = static_cast<uint16_t>(device_id + 0x100);
    std::strncpy(b.info.model, "Corvane Quad CXP12", sizeof b.info.model);
    std::memcpy(b.info.product_id, product_id, std::min(std::strlen(product_id), sizeof b.info.product_id));
    b.info.fpga_version = 0x00020005;
    b.status.boot_version = 1;
    b.status.device_id = device_id;
    b.status.link_count = 4;
    b.status.topology = 4;
    b.status.stage2_id = 1;
    return b;
}

std::vector<request> requests(const std::string& what)
{
    std::vector<request> out;
    for (const auto& r : g_state.log)
        if (r.what == what)
            out.push_back(r);
    return out;
}

} // namespace fake_pcie

using fake_pcie::g_state;

cxp::devif::handle pcie_open_device(uint32_t board)
{
    if (board >= g_state.boards.size())
        return cxp::devif::invalid_handle;
    const intptr_t h = (fake_pcie::g_next_handle++) * 100 + board;
    g_state.open_handles.insert(h);
    return h;
}

bool pcie_open(card_handle* card, uint32_t board)
{
    const auto h = pcie_open_device(board);
    if (h == cxp::devif::invalid_handle)
        return false;
    card->dev_handle = h;
    card->frame_event = cxp::os::Event(cxp::os::ResetMode::automatic);
    return true;
}

void pcie_close(card_handle* card)
{
    g_state.open_handles.erase(card->dev_handle);
    card->dev_handle = 0;
    card->frame_event = cxp::os::Event();
}

void ioctl_write_reg(card_handle* card, uint32_t index, uint32_t value)
{
    if (auto* b = fake_pcie::board_of(card)) {
        fake_pcie::record(card, "write", index, value);
        b->regs[index] = value;
        if (b->write_hook)
            b->write_hook(index, value);
    }
}

uint32_t ioctl_read_reg(card_handle* card, uint32_t index)
{
    auto* b = fake_pcie::board_of(card);
    if (!b)
        return 0;
    fake_pcie::record(card, "read", index);
    uint32_t value = 0;
    if (b->read_hook && b->read_hook(index, value))
        return value;
    return b->regs.count(index) ? b->regs[index] : 0;
}

bool ioctl_write_block(card_handle* card, uint32_t start, const uint32_t* words, uint32_t count, uint32_t inc)
{
    if (!fake_pcie::board_of(card) || g_state.fail_block)
        return false;
    fake_pcie::record(card, "block", start, count);
    for (uint32_t i = 0; i < count; ++i)
        ioctl_write_reg(card, inc == 1 ? start + i : start, words[i]);
    return fake_pcie::board_of(card) != nullptr;
}

bool ioctl_dma_start(card_handle* card, const uint64_t* addresses, uint32_t count, uint32_t size, uint32_t flags)
{
    if (!fake_pcie::board_of(card))
        return false;
    fake_pcie::record(card, "dma_start", card->dma_channel, count, {size, flags, static_cast<uint32_t>(addresses[0])});
    return !g_state.fail_dma_start;
}

bool ioctl_dma_stop(card_handle* card)
{
    if (!fake_pcie::board_of(card))
        return false;
    fake_pcie::record(card, "dma_stop", card->dma_channel);
    return true;
}

bool ioctl_dma_add_buf(card_handle* card, uint32_t buffer_index)
{
    if (!fake_pcie::board_of(card))
        return false;
    fake_pcie::record(card, "add_buf", card->dma_channel, buffer_index);
    return !g_state.fail_add_buf;
}

bool ioctl_dma_get_buf(card_handle* card, uint32_t* index, uint32_t* count)
{
    if (!fake_pcie::board_of(card))
        return false;
    fake_pcie::record(card, "get_buf", card->dma_channel);
    *index = g_state.get_buf_index;
    *count = g_state.get_buf_count;
    return g_state.get_buf_count != 0;
}

bool ioctl_dma_set_param(card_handle* card, uint32_t w, uint32_t h, uint32_t bytes, uint32_t pitch, uint32_t tap)
{
    if (!fake_pcie::board_of(card))
        return false;
    fake_pcie::record(card, "set_param", card->dma_channel, 0, {w, h, bytes, pitch, tap});
    return !g_state.fail_set_param;
}

bool ioctl_register_event(card_handle* card, uint32_t slot, cxp::os::Event* event)
{
    *event = cxp::os::Event();
    auto* b = fake_pcie::board_of(card);
    if (!b || slot >= 32 || g_state.fail_register || b->event_slots.count(slot))
        return false;
    fake_pcie::record(card, "register", slot);
    b->event_slots.insert(slot);
    *event = cxp::os::Event(cxp::os::ResetMode::automatic);
    return true;
}

bool ioctl_unregister_event(card_handle* card, uint32_t slot, cxp::os::Event* event)
{
    auto* b = fake_pcie::board_of(card);
    if (!b || slot >= 32)
        return false;
    *event = cxp::os::Event();
    fake_pcie::record(card, "unregister", slot);
    b->event_slots.erase(slot);
    return true;
}

bool ioctl_get_fpga_status(card_handle* card, cxp_driver::PCIE_FPGA_STATUS* status)
{
    std::memset(status, 0, sizeof *status);
    auto* b = fake_pcie::board_of(card);
    if (!b)
        return false;
    *status = b->status;
    return true;
}

bool ioctl_get_board_info(card_handle* card, cxp_driver::PCIE_BOARD_INFO* info)
{
    std::memset(info, 0, sizeof *info);
    auto* b = fake_pcie::board_of(card);
    if (!b)
        return false;
    *info = b->info;
    return true;
}

bool ioctl_claim_links(card_handle* card, uint32_t link_mask)
{
    if (!fake_pcie::board_of(card))
        return false;
    fake_pcie::record(card, "claim", card->port_index, link_mask);
    return !g_state.fail_claim;
}

void ioctl_release_links(card_handle* card)
{
    if (fake_pcie::board_of(card))
        fake_pcie::record(card, "release");
}

bool ioctl_flash_read(card_handle* card, uint32_t offset, uint32_t length, void* out)
{
    auto* b = fake_pcie::board_of(card);
    if (!b || uint64_t{offset} + length > b->flash.size())
        return false;
    std::memcpy(out, b->flash.data() + offset, length);
    return true;
}

uint32_t dma_version() { return PCIE_DMA_CLIENT_VERSION; }
