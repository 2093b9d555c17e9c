/*
 * Simulates a serial NOR flash and the register-driven SPI master in front of it. Writing 0 to the
 * select bit opens a frame, each transmit write shifts bytes through nor_flash::transfer(), and
 * writing 1 closes the frame. Reads are answered while the frame runs, whereas commands that
 * change the flash take effect in deselect(), once the frame length is known. A running write ends
 * after a set number of status reads, not after time. The master's mutex_ guards both objects, as
 * nor_flash takes no lock itself.
 */
#include "cxp_sim/spi_flash.h"

#include <cstring>

namespace cxp_sim {

namespace {

enum : uint8_t {
    op_write_status = 0x01,
    op_page_program = 0x02,
    op_read = 0x03,
    op_write_disable = 0x04,
    op_read_status = 0x05,
    op_write_enable = 0x06,
    op_read_config = 0x15,
    op_erase_4k = 0x20,
    op_read_id = 0x9F,
    op_enter_4byte = 0xB7,
    op_erase_64k = 0xD8,
    op_exit_4byte = 0xE9,
};

constexpr size_t command_log_size = 4096;

} // namespace

// The two low status bits and the 4-byte bit are masked out because status() and config() derive
// them from wel_, busy_ and four_byte_.
nor_flash::nor_flash(std::unique_ptr<flash_image> image, const nor_flash_settings& settings)
    : image_(std::move(image)), settings_(settings), status_bits_(settings.status & 0xFC),
      config_(settings.config & ~cr_four_byte), stuck_busy_(settings.stuck_busy)
{
}

uint8_t nor_flash::status() const
{
    return static_cast<uint8_t>((status_bits_ & 0xFC) | (wel_ ? sr_wel : 0) | (busy_ ? sr_wip : 0));
}

uint8_t nor_flash::config() const
{
    return static_cast<uint8_t>((config_ & ~cr_four_byte) | (four_byte_ ? cr_four_byte : 0));
}

// With polls at 0 the write is over at once and the host never sees it busy, unless stuck_busy_ is
// set, in which case it never ends.
void nor_flash::start_busy(uint32_t polls)
{
    busy_ = true;
    busy_left_ = polls;
    if (polls == 0 && !stuck_busy_)
        finish_busy();
}

void nor_flash::finish_busy()
{
    busy_ = false;
    busy_left_ = 0;
    // The end of a write also drops the write enable, so each program, erase or status write needs
    // its own write-enable command before it.
    wel_ = false;
}

// Takes the status before counting down, so the poll that ends the write still shows it as busy.
// With 2 polls set, two reads return busy and the third does not. Each byte clocked out in one
// status frame counts as a poll.
uint8_t nor_flash::status_poll()
{
    const uint8_t s = status();
    if (busy_ && !stuck_busy_ && busy_left_ > 0 && --busy_left_ == 0)
        finish_busy();
    return s;
}

void nor_flash::select()
{
    selected_ = true;
    frame_bytes_ = 0;
    opcode_ = 0;
    ignored_ = false;
    address_ = 0;
    data_bytes_ = 0;
    std::memset(page_used_, 0, sizeof page_used_);
}

uint8_t nor_flash::transfer(uint8_t mosi)
{
    if (!selected_)
        return 0xFF;
    const uint32_t i = frame_bytes_++;
    if (i == 0) {
        // The first byte of a frame is the opcode; no answer can be given yet, so 0xFF goes back.
        opcode_ = mosi;
        // While a write runs the flash only answers status reads.
        ignored_ = busy_ && mosi != op_read_status;
        return 0xFF;
    }
    if (ignored_)
        return 0xFF;
    const uint32_t ab = address_bytes();
    const bool addressed = opcode_ == op_read || opcode_ == op_page_program || opcode_ == op_erase_4k ||
                           opcode_ == op_erase_64k;
    if (addressed && i <= ab) {
        address_ = address_ << 8 | mosi;
        // Address bytes arrive highest first, so 01 23 45 gives 0x012345. In 4-byte mode the mask
        // folds addresses beyond 64 MiB back into the flash.
        if (i == ab)
            address_ &= four_byte_ ? flash_image::size - 1 : 0xFFFFFFu;
        return 0xFF;
    }
    switch (opcode_) {
    case op_read_id:
        ++data_bytes_;
        // i counts the opcode as byte 0, so bytes 1 to 3 return the id and later ones 0xFF.
        return i <= 3 ? settings_.jedec_id[i - 1] : 0xFF;
    case op_read_status:
        ++data_bytes_;
        return status_poll();
    case op_read_config:
        ++data_bytes_;
        return config();
    case op_read: {
        uint8_t b = 0xFF;
        // A read may run on for any length and continues at address 0 after the last byte.
        image_->read(static_cast<uint32_t>((uint64_t{address_} + data_bytes_) % flash_image::size), &b, 1);
        ++data_bytes_;
        return b;
    }
    case op_page_program: {
        // The page buffer wraps at the page end: later bytes replace earlier ones at the same position.
        const uint32_t at = (address_ + data_bytes_) & 0xFF;
        page_[at] = mosi;
        page_used_[at] = true;
        ++data_bytes_;
        return 0xFF;
    }
    case op_write_status:
        // Counting goes on past the two stored bytes, so that deselect() can refuse a longer
        // frame.
        if (data_bytes_ < 2)
            wrsr_[data_bytes_] = mosi;
        ++data_bytes_;
        return 0xFF;
    default:
        ++data_bytes_;  // extra bytes after a simple command make the frame invalid
        return 0xFF;
    }
}

// Executes the frame if its length fits the opcode and, for writes, wel_ is set. A refused write
// leaves wel_ set. Frames with at least one byte are logged whether or not they ran.
void nor_flash::deselect()
{
    if (!selected_)
        return;
    selected_ = false;
    if (frame_bytes_ == 0)
        return;
    flash_command c;
    c.opcode = opcode_;
    c.length = data_bytes_;
    const uint32_t ab = address_bytes();
    const bool simple = frame_bytes_ == 1;
    if (!ignored_) {
        switch (opcode_) {
        case op_write_enable:
            if ((c.executed = simple))
                wel_ = true;
            break;
        case op_write_disable:
            if ((c.executed = simple))
                wel_ = false;
            break;
        case op_enter_4byte:
            if ((c.executed = simple))
                four_byte_ = true;
            break;
        case op_exit_4byte:
            if ((c.executed = simple))
                four_byte_ = false;
            break;
        case op_read_id:
        case op_read_status:
        case op_read_config:
            c.executed = data_bytes_ > 0;
            break;
        case op_read:
            c.address = address_;
            c.executed = data_bytes_ > 0;
            break;
        case op_page_program:
            c.address = address_;
            if (frame_bytes_ > 1 + ab && data_bytes_ > 0 && wel_) {
                uint8_t page[256];
                // Positions that received no byte are filled with 0xFF, which program() leaves
                // unchanged because it only clears bits.
                for (int k = 0; k < 256; ++k)
                    page[k] = page_used_[k] ? page_[k] : 0xFF;
                image_->program(address_ & ~0xFFu, page, sizeof page);
                c.executed = true;
                start_busy(settings_.program_polls);
            }
            break;
        case op_erase_4k:
        case op_erase_64k:
            c.address = address_;
            // An erase needs exactly opcode and address; one byte more or less and nothing is
            // erased.
            if (frame_bytes_ == 1 + ab && wel_) {
                const uint32_t sector = opcode_ == op_erase_4k ? 0x1000u : 0x10000u;
                // Rounds down to the sector start: 0x12345 erases from 0x12000 with the 4 KiB
                // command and from 0x10000 with the 64 KiB one.
                image_->erase(address_ & ~(sector - 1), sector);
                c.executed = true;
                start_busy(opcode_ == op_erase_4k ? settings_.erase_4k_polls : settings_.erase_64k_polls);
            }
            break;
        case op_write_status:
            if ((data_bytes_ == 1 || data_bytes_ == 2) && wel_) {
                status_bits_ = wrsr_[0] & 0xFC;
                // With a single data byte only the status changes and the configuration is kept.
                if (data_bytes_ == 2)
                    config_ = wrsr_[1] & ~cr_four_byte;
                c.executed = true;
                start_busy(settings_.write_status_polls);
            }
            break;
        default:
            break;
        }
    }
    log_.push_back(c);
    if (log_.size() > command_log_size)
        log_.pop_front();
}

spi_master::spi_master(std::unique_ptr<nor_flash> flash, const spi_master_settings& settings)
    : flash_(std::move(flash)), settings_(settings)
{
}

bool spi_master::handles(uint32_t off)
{
    for (uint32_t o : offsets)
        if (o == off)
            return true;
    return false;
}

uint32_t spi_master::read(uint32_t off)
{
    std::lock_guard lock(mutex_);
    switch (off) {
    case reg_config: return config_;
    case reg_transfer: return transfer_;
    case reg_select: return select_;
    case reg_rx: return rx_;
    default: return 0;
    }
}

void spi_master::write(uint32_t off, uint32_t value)
{
    std::lock_guard lock(mutex_);
    switch (off) {
    case reg_config:
        config_ = value;
        break;
    case reg_transfer:
        transfer_ = value;
        break;
    case reg_select: {
        // Select is active low and only bit 0 counts. The flash is told about changes only, so
        // writing the same level twice neither restarts nor ends a frame.
        const uint32_t released = value & 1;
        if (flash_ && select_ && !released)
            flash_->select();
        else if (flash_ && !select_ && released)
            flash_->deselect();
        select_ = released;
        break;
    }
    case reg_tx: {
        // Shifts out the low bytes first; the byte shifted in at the same time lands at the same position.
        const uint32_t n = (transfer_ & 3) + 1;
        uint32_t rx = 0;
        for (uint32_t i = 0; i < n; ++i) {
            const auto mosi = static_cast<uint8_t>(value >> (8 * i));
            // Without a flash, or with select high, the bytes go nowhere and the configured idle
            // level is read back.
            const uint8_t miso = flash_ && !select_ ? flash_->transfer(mosi) : settings_.idle_miso;
            rx |= uint32_t{miso} << (8 * i);
        }
        rx_ = rx;
        break;
    }
    default:
        break;
    }
}

} // namespace cxp_sim
