// Card registers: relocation, single and locked accessors, the link speed change.
#include <cxp_board/card_regs.h>
#include <cxp_board/cxp_device.h>
#include <cxp_board/pcie_client.h>

#include <chrono>
#include <cstring>
#include <thread>

// Callers name registers as channel 0 and port 0 see them; three ranges are moved to the card's
// own bank. Register 0x2005 on channel 1 becomes 0x2105, 0x2810 on port 2 becomes 0x2A10 and 0x24
// on channel 3 becomes 0x54. Everything else is board-wide and passes unchanged.
uint32_t relocate_card_reg(uint32_t index, uint32_t channel, uint32_t port)
{
    if (index >= 0x2000 && index <= 0x20FF)
        return index + channel * 0x100;
    if (index >= 0x2800 && index <= 0x28FF)
        return index + port * 0x100;
    if (index >= 0x20 && index <= 0x2F)
        return index + channel * 0x10;
    return index;
}

// Takes no lock itself; set_card_reg wraps it in one. On a closed card the write is dropped
// without an error.
void write_card_reg(card_handle* card, uint32_t index, uint32_t value)
{
    if (!card_is_open(card))
        return;
    ioctl_write_reg(card, relocate_card_reg(index, card->dma_channel, card->port_index), value);
}

uint32_t read_card_reg(card_handle* card, uint32_t index)
{
    // A closed card reads as 0, which cannot be told from a register that holds 0.
    if (!card_is_open(card))
        return 0;
    return ioctl_read_reg(card, relocate_card_reg(index, card->dma_channel, card->port_index));
}

void write_link_reg(card_handle* card, uint32_t link, uint32_t r, uint32_t value)
{
    if (!card_is_open(card))
        return;
    // The bank is chosen by the physical link, so the address is computed directly and not
    // relocated by channel or port.
    ioctl_write_reg(card, cxp_reg::link_bank_base + link * cxp_reg::link_bank_stride + r, value);
}

uint32_t read_link_reg(card_handle* card, uint32_t link, uint32_t r)
{
    if (!card_is_open(card))
        return 0;
    return ioctl_read_reg(card, cxp_reg::link_bank_base + link * cxp_reg::link_bank_stride + r);
}

int32_t set_card_reg(card_handle* card, uint32_t index, const void* buffer, std::size_t size)
{
    if (!card_is_open(card) || !buffer || size == 0)
        return -1;
    if (size > 4)
        return -2;
    const auto* bytes = static_cast<const uint8_t*>(buffer);
    uint32_t value = 0;
    // Builds the value with the lowest byte first, independent of the host's byte order: bytes 34
    // 12 give 0x1234. Bytes not supplied are zero, and the full register is written.
    for (std::size_t i = 0; i < size; ++i)
        value |= static_cast<uint32_t>(bytes[i]) << (8 * i);
    cxp::os::ScopedLock lock(card->reg_lock);
    write_card_reg(card, index, value);
    return 0;
}

int32_t get_card_reg(card_handle* card, uint32_t index, void* buffer, std::size_t size)
{
    if (!card_is_open(card) || !buffer || size == 0)
        return -1;
    // Keeps exceptions, such as one thrown while taking the lock, from leaving the function; the
    // caller gets an error code instead.
    try {
        cxp::os::ScopedLock lock(card->reg_lock);
        const uint32_t value = read_card_reg(card, index);
        if (size <= 4) {
            auto* bytes = static_cast<uint8_t*>(buffer);
            for (std::size_t i = 0; i < size; ++i)
                bytes[i] = static_cast<uint8_t>(value >> (8 * i));
        }
    } catch (...) {
        return -1015;   // GC_ERR_INVALID_ADDRESS
    }
    return 0;
}

void reset_links(card_handle* card, uint32_t link_mask, uint32_t speed_code, uint32_t lock_time_ms)
{
    // Each link in the mask gets its speed before the first reset step, so the links come up at
    // the new rate. Mask 0x5 selects links 0 and 2.
    for (uint32_t link = 0; link < 16; ++link)
        if (link_mask & (1u << link))
            write_card_reg(card, cxp_reg::link_speed_base + link, speed_code);
    sleep_ms(1);
    write_card_reg(card, cxp_reg::link_reset_0, link_mask);
    sleep_ms(1);
    write_card_reg(card, cxp_reg::link_reset_1, link_mask);
    // The long wait sits between the second and third reset steps, giving the links time to lock
    // before the last two steps are written.
    sleep_ms(lock_time_ms);
    write_card_reg(card, cxp_reg::link_reset_2, link_mask);
    sleep_ms(1);
    write_card_reg(card, cxp_reg::link_reset_3, link_mask);
    sleep_ms(1);
}

void sleep_ms(uint32_t ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

void set_delay_unit(cxp_device* camera, uint32_t unit)
{
    if (!camera)
        return;
    // Goes to the master link's bank, so a master must have been found for the setting to land on
    // the intended link.
    write_link_reg(camera->card(), camera->get_discovery_status().master_link, cxp_reg::lk_delay_unit, unit);
}
