/*
 * Drives a SPI flash through the registers of an SPI master, and offers the same work as logged
 * jobs with progress. Register accesses go through hooks, bound for the whole process or, within a
 * scope, for one thread. A flash command is a frame between select 0 and select 1; page programs
 * and erases share one sequence of write enable, frame and busy poll. Larger ranges are split into
 * sectors and pages on top of that. Job state and log step are process-wide, so two logged jobs at
 * once would mix their progress.
 */
#include "fw_flash/spi_flash.h"

#include "fw_flash/flash_log.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>

namespace {

// ---- hook binding ----

std::mutex g_hooks_lock;            // guards g_hooks
spi_reg_hooks g_hooks;              // process-wide binding
thread_local spi_reg_hooks t_hooks; // the thread's own binding while t_bound
thread_local bool t_bound = false;

void reg_write(uint32_t reg, uint32_t value)
{
    // Works on a copy, so the hook runs without the lock held and a changed binding takes effect
    // at the next access. Without a write hook the value is dropped.
    const spi_reg_hooks h = spi_current_hooks();
    if (h.spi_reg_write)
        h.spi_reg_write(h.context, reg, value);
}

uint32_t reg_read(uint32_t reg)
{
    const spi_reg_hooks h = spi_current_hooks();
    // Stays 0 without a read hook. A status of 0 never shows the write latch, so erases and
    // programs then end with FLASH_ERROR_WRITE_ENABLE.
    uint32_t value = 0;
    if (h.spi_reg_read)
        h.spi_reg_read(h.context, reg, &value);
    return value;
}

// ---- flash commands and status bits ----

constexpr uint8_t CMD_READ_ID = 0x9F;
constexpr uint8_t CMD_READ_STATUS = 0x05;
constexpr uint8_t CMD_READ_CONFIG = 0x15;
constexpr uint8_t CMD_WRITE_ENABLE = 0x06;
constexpr uint8_t CMD_WRITE_DISABLE = 0x04;
constexpr uint8_t CMD_ENTER_4BYTE = 0xB7;
constexpr uint8_t CMD_EXIT_4BYTE = 0xE9;
constexpr uint8_t CMD_READ = 0x03;
constexpr uint8_t CMD_PAGE_PROGRAM = 0x02;
constexpr uint8_t CMD_ERASE_64K = 0xD8;
constexpr uint8_t CMD_ERASE_4K = 0x20;
constexpr uint8_t CMD_WRITE_STATUS = 0x01;

// WIP is set while the flash is erasing or programming, WEL while it accepts a write command.
constexpr uint8_t STATUS_WIP = 0x01;
constexpr uint8_t STATUS_WEL = 0x02;

constexpr uint32_t PAGE_SIZE = 256;
constexpr uint32_t SECTOR_4K = 0x1000;
constexpr uint32_t SECTOR_64K = 0x10000;

// Atomic, so the limits can be changed while another thread polls; a poll takes its limit once, at
// its start.
std::atomic<uint32_t> g_write_enable_ms{flash_poll_limits{}.write_enable_ms};
std::atomic<uint32_t> g_busy_ms{flash_poll_limits{}.busy_ms};

using poll_clock = std::chrono::steady_clock;

// Polls the status register until (status & mask) == want or the limit passes. The first few polls run back to
// back (a register access is a driver request, so they already take time); later ones yield the processor.
bool poll_status(uint32_t base, uint8_t mask, uint8_t want, uint32_t limit_ms, bool send_write_enable)
{
    const auto deadline = poll_clock::now() + std::chrono::milliseconds(limit_ms);
    for (unsigned polls = 0;; ++polls) {
        // The status is read before the clock is checked, so even a limit of 0 gives one read, and
        // a sleep that runs past the deadline is still followed by a last look.
        if ((flash_read_status(base) & mask) == want)
            return true;
        if (poll_clock::now() >= deadline)
            return false;
        if (send_write_enable)
            flash_write_enable(base, true);
        if (polls >= 64)
            std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
}

// Sets the write latch and confirms it. The poll reads first and sends the enable after a miss, so
// the usual course is: latch clear, send, latch set. If it is already set, nothing is sent.
int write_enable_latched(uint32_t base)
{
    return poll_status(base, STATUS_WEL, STATUS_WEL, g_write_enable_ms.load(), true) ? FLASH_OK
                                                                                       : FLASH_ERROR_WRITE_ENABLE;
}

int wait_not_busy(uint32_t base)
{
    return poll_status(base, STATUS_WIP, 0, g_busy_ms.load(), false) ? FLASH_OK : FLASH_ERROR_BUSY;
}

// Address-space size of an address word: 2^31 bytes with a 4-byte address, 2^24 with a 3-byte one.
uint64_t address_limit(uint32_t address_word)
{
    return (address_word & FLASH_ADDR_4BYTE) ? (1ull << 31) : (1ull << 24);
}

uint64_t address_of(uint32_t address_word)
{
    // The first mask clears bit 31 of a 4-byte word; the second ignores the top byte of a 3-byte
    // one.
    return (address_word & FLASH_ADDR_4BYTE) ? (address_word & 0x7FFFFFFFu) : (address_word & 0x00FFFFFFu);
}

bool range_ok(uint32_t address_word, uint64_t length)
{
    // The sum is 64-bit and cannot wrap. A range may end exactly at the limit: 3-byte address
    // 0xFFFF00 with 256 bytes gives 0x1000000, which equals 2^24 and passes.
    return address_of(address_word) + length <= address_limit(address_word);
}

// The write discipline shared by page program and the erases: latch, command frame, busy poll.
int write_command(uint32_t base, uint8_t command, uint32_t address_word, const uint8_t* data, std::size_t length)
{
    // A flash ignores a program or erase while its latch is clear, so the frame is sent only once
    // the latch reads back as set.
    if (int rc = write_enable_latched(base); rc != FLASH_OK)
        return rc;
    spi_select(base, 0);
    spi_send(base, command, 1);
    flash_send_address(base, address_word);
    if (data)
        spi_send_bytes(base, data, length);
    // The flash starts the erase or program when select rises, so the busy poll can only come
    // after this.
    spi_select(base, 1);
    return wait_not_busy(base);
}

} // namespace

// ---- hook binding ----

void spi_set_reg_hooks(int (*write)(void*, uint32_t, uint32_t), int (*read)(void*, uint32_t, uint32_t*))
{
    // Both hooks change under one lock, so no access sees the new one paired with the old.
    std::lock_guard lock(g_hooks_lock);
    g_hooks.spi_reg_write = write;
    g_hooks.spi_reg_read = read;
}

void set_flash_board(void* board)
{
    std::lock_guard lock(g_hooks_lock);
    g_hooks.context = board;
}

spi_reg_hooks spi_current_hooks()
{
    // The thread's own binding takes precedence and needs no lock, since no other thread uses it.
    if (t_bound)
        return t_hooks;
    std::lock_guard lock(g_hooks_lock);
    return g_hooks;
}

// Scopes can nest: each saves the binding it replaces, and whether there was one, for its
// destructor to put back. A scope must therefore end on the thread that began it, in reverse
// order.
spi_hook_scope::spi_hook_scope(const spi_reg_hooks& hooks) : saved_(t_hooks), had_saved_(t_bound)
{
    t_hooks = hooks;
    t_bound = true;
}

spi_hook_scope::~spi_hook_scope()
{
    t_hooks = saved_;
    t_bound = had_saved_;
}

// ---- SPI master ----

void spi_set_config(uint32_t base, unsigned bit31, unsigned bit30, unsigned bit29, unsigned field3, uint16_t divider)
{
    // Each argument is cut to its field, so a value too large cannot spill into its neighbours.
    const uint32_t value = ((bit31 & 1u) << 31) | ((bit30 & 1u) << 30) | ((bit29 & 1u) << 29) |
                           ((field3 & 7u) << 24) | divider;
    reg_write(base + SPI_REG_CONFIG, value);
}

void spi_set_transfer(uint32_t base, unsigned flag, unsigned mode, unsigned count_minus_1)
{
    reg_write(base + SPI_REG_TRANSFER, ((flag & 1u) << 31) | ((mode & 7u) << 28) | (count_minus_1 & 3u));
}

void spi_select(uint32_t base, unsigned level)
{
    reg_write(base + SPI_REG_SELECT, level & 1u);
}

void spi_write_tx(uint32_t base, uint32_t word)
{
    reg_write(base + SPI_REG_TX, word);
}

uint32_t spi_read_rx(uint32_t base)
{
    return reg_read(base + SPI_REG_RX);
}

// Sends the low count bytes of word, lowest first. count must be 1 to 4, because the register
// keeps only two bits of count - 1: 5 would send one byte, and 0 would send four.
void spi_send(uint32_t base, uint32_t word, unsigned count)
{
    spi_set_transfer(base, 0, 1, count - 1);
    spi_write_tx(base, word);
}

void spi_send_bytes(uint32_t base, const uint8_t* bytes, std::size_t length)
{
    while (length > 0) {
        const unsigned n = static_cast<unsigned>(std::min<std::size_t>(length, 4));
        uint32_t word = 0;
        // The first byte goes lowest: 0x12, 0x34, 0x56 become the word 0x563412. Seven bytes go
        // out as one word of four and one of three.
        for (unsigned i = 0; i < n; ++i)
            word |= static_cast<uint32_t>(bytes[i]) << (8 * i);
        spi_send(base, word, n);
        bytes += n;
        length -= n;
    }
}

void spi_recv_bytes(uint32_t base, uint8_t* buffer, std::size_t length)
{
    while (length > 0) {
        const unsigned n = static_cast<unsigned>(std::min<std::size_t>(length, 4));
        // SPI receives only while it sends, so zeros are sent to clock the bytes in.
        spi_send(base, 0, n);
        const uint32_t word = spi_read_rx(base);
        for (unsigned i = 0; i < n; ++i)
            buffer[i] = static_cast<uint8_t>(word >> (8 * i));
        buffer += n;
        length -= n;
    }
}

void spi_init(uint32_t base)
{
    // Gives the configuration word 0x21000002: bit 29 set, 1 in the field at bit 24, and divider
    // 2.
    spi_set_config(base, 0, 0, 1, 1, 2);
}

// ---- flash ----

void flash_set_poll_limits(const flash_poll_limits& limits)
{
    g_write_enable_ms.store(limits.write_enable_ms);
    g_busy_ms.store(limits.busy_ms);
}

flash_poll_limits flash_get_poll_limits()
{
    return {g_write_enable_ms.load(), g_busy_ms.load()};
}

uint32_t flash_read_id(uint32_t base)
{
    spi_select(base, 0);
    spi_send(base, CMD_READ_ID, 4);
    spi_select(base, 1);
    // The lowest byte came in while the command went out, so it is dropped; the three ID bytes
    // remain, the first one lowest.
    return spi_read_rx(base) >> 8;
}

uint8_t flash_read_status(uint32_t base)
{
    spi_select(base, 0);
    spi_send(base, CMD_READ_STATUS, 2);
    spi_select(base, 1);
    // Here too the lowest byte belongs to the command: a received 0x02FF gives status 0x02.
    return static_cast<uint8_t>(spi_read_rx(base) >> 8);
}

uint8_t flash_read_config(uint32_t base)
{
    spi_select(base, 0);
    spi_send(base, CMD_READ_CONFIG, 2);
    spi_select(base, 1);
    return static_cast<uint8_t>(spi_read_rx(base) >> 8);
}

void flash_write_enable(uint32_t base, bool on)
{
    spi_select(base, 0);
    spi_send(base, on ? CMD_WRITE_ENABLE : CMD_WRITE_DISABLE, 1);
    spi_select(base, 1);
}

// The flash counts address bytes by this mode, so it has to match the form of the address words:
// on for those with FLASH_ADDR_4BYTE, off for the others.
void flash_set_4byte_mode(uint32_t base, bool on)
{
    spi_select(base, 0);
    spi_send(base, on ? CMD_ENTER_4BYTE : CMD_EXIT_4BYTE, 1);
    spi_select(base, 1);
}

// The flash expects the highest address byte first, so the bytes are laid out in that order by
// hand: 0x012345 goes out as 01, 23, 45. In the 4-byte form the top bit is masked off, as it is no
// part of the address.
void flash_send_address(uint32_t base, uint32_t a)
{
    if (a & FLASH_ADDR_4BYTE) {
        const uint8_t bytes[4] = {static_cast<uint8_t>((a >> 24) & 0x7F), static_cast<uint8_t>(a >> 16),
                                  static_cast<uint8_t>(a >> 8), static_cast<uint8_t>(a)};
        spi_send_bytes(base, bytes, 4);
    } else {
        const uint8_t bytes[3] = {static_cast<uint8_t>(a >> 16), static_cast<uint8_t>(a >> 8),
                                  static_cast<uint8_t>(a)};
        spi_send_bytes(base, bytes, 3);
    }
}

// Reads any length in one frame, since a flash read runs on across pages and sectors. The range is
// not checked and no error is returned; without a read hook the buffer fills with zeros.
void flash_read(uint32_t base, uint32_t address_word, uint8_t* buffer, std::size_t length)
{
    spi_select(base, 0);
    spi_send(base, CMD_READ, 1);
    flash_send_address(base, address_word);
    spi_recv_bytes(base, buffer, length);
    spi_select(base, 1);
}

int flash_page_program(uint32_t base, uint32_t address_word, const uint8_t* bytes, std::size_t length)
{
    // A page program that passes the page end wraps to the start of the same page, so the data may
    // only reach the next 256-byte boundary: at offset 0xF0, at most 16 bytes.
    if (length > PAGE_SIZE - (address_word % PAGE_SIZE) || !range_ok(address_word, length))
        return FLASH_ERROR_RANGE;
    return write_command(base, CMD_PAGE_PROGRAM, address_word, bytes, length);
}

// Takes the address as it is; flash_erase checks the range and aligns the start before it calls
// this.
int flash_erase_64k(uint32_t base, uint32_t address_word)
{
    return write_command(base, CMD_ERASE_64K, address_word, nullptr, 0);
}

int flash_erase_4k(uint32_t base, uint32_t address_word)
{
    return write_command(base, CMD_ERASE_4K, address_word, nullptr, 0);
}

// Erases every 4K sector that the range touches, including bytes of the edge sectors that lie
// outside the range. To keep those, call flash_save_outside before and flash_restore_outside
// after.
int flash_erase(uint32_t base, uint32_t address_word, uint32_t length, flash_progress_fn progress, void* user)
{
    if (length == 0)
        return FLASH_OK;
    if (!range_ok(address_word, length))
        return FLASH_ERROR_RANGE;
    // In 64-bit: the end of the last sector may be the end of the address space.
    uint64_t start = address_word & ~uint64_t{SECTOR_4K - 1};
    const uint64_t end = (uint64_t{address_word} + length + SECTOR_4K - 1) & ~uint64_t{SECTOR_4K - 1};
    // Progress counts the rounded size: erasing a single byte reports 4096 of 4096.
    const uint32_t total = static_cast<uint32_t>(end - start);
    uint32_t done = 0;
    while (start != end) {
        uint32_t step = SECTOR_4K;
        int rc;
        // Takes the large erase wherever a whole aligned 64K block remains. Address 0x1F800 with
        // length 0x11000 is rounded to 0x1F000 up to 0x31000, and goes as 4K at 0x1F000, 64K at
        // 0x20000 and 4K at 0x30000.
        if ((start & 0xFFFF) == 0 && end - start >= SECTOR_64K) {
            step = SECTOR_64K;
            rc = flash_erase_64k(base, static_cast<uint32_t>(start));
        } else {
            rc = flash_erase_4k(base, static_cast<uint32_t>(start));
        }
        // The sectors before the failing one are already erased.
        if (rc != FLASH_OK)
            return rc;
        if (progress) {
            done += step;
            progress(user, done, total);
        }
        start += step;
    }
    return FLASH_OK;
}

// Programming can only turn 1 bits into 0, so the range has to be erased first. Length 0 sends
// nothing and returns FLASH_OK.
int flash_program(uint32_t base, uint32_t address_word, const uint8_t* bytes, uint32_t length,
                  flash_progress_fn progress, void* user)
{
    if (!range_ok(address_word, length))
        return FLASH_ERROR_RANGE;
    // The first piece only fills up the page it starts in; from then on the address is
    // page-aligned. 600 bytes at 0x10F0 go as 16, 256, 256 and 72.
    uint32_t first = PAGE_SIZE - (address_word % PAGE_SIZE);
    uint32_t done = 0;
    while (done < length) {
        const uint32_t n = std::min(first, length - done);
        if (int rc = flash_page_program(base, address_word, bytes, n); rc != FLASH_OK)
            return rc;
        done += n;
        if (progress)
            progress(user, done, length);
        bytes += n;
        address_word += n;
        first = PAGE_SIZE;
    }
    return FLASH_OK;
}

// Both bytes must follow the command in the same frame. This neither checks the latch nor waits
// for the end of the write; flash_wait_not_busy does the waiting.
void flash_write_status_config(uint32_t base, uint8_t status, uint8_t config)
{
    flash_write_enable(base, true);
    spi_select(base, 0);
    spi_send(base, CMD_WRITE_STATUS, 1);
    spi_send(base, status, 1);
    spi_send(base, config, 1);
    spi_select(base, 1);
}

int flash_wait_not_busy(uint32_t base)
{
    return wait_not_busy(base);
}

// Reads what flash_erase would destroy around the range, so it has to run before the erase. For
// address 0x1F800 and length 0x11000 it keeps 0x800 bytes from 0x1F000 and 0x800 bytes from
// 0x30800. An edge on a sector boundary leaves its vector empty.
int flash_save_outside(uint32_t base, uint32_t address_word, uint32_t length, flash_outside_bytes& saved)
{
    saved = {};
    if (length == 0)
        return FLASH_OK;
    if (!range_ok(address_word, length))
        return FLASH_ERROR_RANGE;
    const uint32_t head_start = address_word & ~(SECTOR_4K - 1);
    const uint64_t range_end = uint64_t{address_word} + length;
    const uint64_t tail_end = (range_end + SECTOR_4K - 1) & ~uint64_t{SECTOR_4K - 1};
    saved.head_address = head_start;
    saved.head.resize(address_word - head_start);
    if (!saved.head.empty())
        flash_read(base, head_start, saved.head.data(), saved.head.size());
    // For a range that ends with the address space the cast may lose the top bit, but the tail is
    // then empty and its address is not used.
    saved.tail_address = static_cast<uint32_t>(range_end);
    saved.tail.resize(static_cast<std::size_t>(tail_end - range_end));
    if (!saved.tail.empty())
        flash_read(base, saved.tail_address, saved.tail.data(), saved.tail.size());
    return FLASH_OK;
}

namespace {

// Erased flash reads 0xFF, so only the span from the first to the last other byte is programmed:
// FF FF 12 FF 34 FF gives offset 2 and 3 bytes. An empty or all-0xFF vector writes nothing.
int program_unerased(uint32_t base, uint32_t address_word, const std::vector<uint8_t>& bytes)
{
    auto not_erased = [](uint8_t b) { return b != 0xFF; };
    const auto first = std::find_if(bytes.begin(), bytes.end(), not_erased);
    if (first == bytes.end())
        return FLASH_OK;
    // base() points one past the last such byte, which makes last - first the length.
    const auto last = std::find_if(bytes.rbegin(), bytes.rend(), not_erased).base();
    const auto offset = static_cast<uint32_t>(first - bytes.begin());
    return flash_program(base, address_word + offset, &*first, static_cast<uint32_t>(last - first), nullptr,
                         nullptr);
}

} // namespace

// Needs the edge sectors erased. If the head fails, the tail is not attempted.
int flash_restore_outside(uint32_t base, const flash_outside_bytes& saved)
{
    if (int rc = program_unerased(base, saved.head_address, saved.head); rc != FLASH_OK)
        return rc;
    return program_unerased(base, saved.tail_address, saved.tail);
}

// ---- logged jobs ----

namespace {

std::atomic<uint32_t> g_percent_step{10};
std::atomic<uint32_t> g_job_phase{FLASH_PHASE_IDLE}, g_job_done{0}, g_job_total{0};

void job_progress(uint32_t phase, uint32_t done, uint32_t total)
{
    g_job_total.store(total);
    g_job_done.store(done);
    g_job_phase.store(phase);
}

// Standard output gets every call; the log gets a line whenever done reaches the next 10 % step, the step rising
// by one per call at most.
void logged_progress(const char* what, const char* log_end, uint32_t done, uint32_t total)
{
    const uint32_t step = g_percent_step.load();
    // Multiplied in 64 bits, because done * 100 passes 32 bits from about 43 million bytes. With
    // 4096 of 8192 done the first call is at 50 %, logs, and raises the step from 10 to 20.
    if (uint64_t{done} * 100 >= uint64_t{total} * step) {
        log_printf("%s %u of %u bytes%s", what, done, total, log_end);
        g_percent_step.store(step + 10);
    }
    std::printf("%s %u of %u bytes\r", what, done, total);
    std::fflush(stdout);
}

void erase_progress(void*, uint32_t done, uint32_t total)
{
    job_progress(FLASH_PHASE_ERASE, done, total);
    logged_progress("Erasing", "\r\r\n", done, total);
}

void program_progress(void*, uint32_t done, uint32_t total)
{
    job_progress(FLASH_PHASE_PROGRAM, done, total);
    logged_progress("Programming", "\r\n", done, total);
}

constexpr uint32_t VERIFY_CHUNK = 0x10000;

} // namespace

// The three values are read one by one, so a snapshot taken during an update can combine two
// steps.
flash_job_state flash_job_progress()
{
    flash_job_state st;
    st.phase = g_job_phase.load();
    st.done = g_job_done.load();
    st.total = g_job_total.load();
    return st;
}

// The logged jobs leave their last phase and counts standing, also after an error, so the state
// turns idle only through this call.
void flash_job_idle()
{
    job_progress(FLASH_PHASE_IDLE, 0, 0);
}

const char* flash_error_text(int code)
{
    switch (code) {
    case FLASH_OK: return "no error";
    case FLASH_ERROR_VERIFY: return "the flash reads back other data than was written";
    case FLASH_ERROR_WRITE_ENABLE: return "the flash does not take write commands (no flash answers?)";
    case FLASH_ERROR_BUSY: return "the flash stayed busy past its time limit";
    case FLASH_ERROR_RANGE: return "the range lies outside the flash";
    default: return "unknown flash error";
    }
}

int flash_erase_logged(uint32_t address_word, uint32_t length)
{
    // The step is shared by the jobs; without this reset a job would log nothing until it passed
    // the step its predecessor reached.
    g_percent_step.store(10);
    // The total is the plain length until the first sector is done; after that erase_progress
    // reports the rounded size.
    job_progress(FLASH_PHASE_ERASE, 0, length);
    const int rc = flash_erase(SPI_FLASH_MASTER, address_word, length, erase_progress, nullptr);
    if (rc == FLASH_OK)
        std::printf("Erase completed\t\t\t\t\t\n");
    std::fflush(stdout);
    return rc;
}

int flash_program_logged(uint32_t address_word, const uint8_t* bytes, uint32_t length)
{
    g_percent_step.store(10);
    job_progress(FLASH_PHASE_PROGRAM, 0, length);
    const int rc = flash_program(SPI_FLASH_MASTER, address_word, bytes, length, program_progress, nullptr);
    if (rc == FLASH_OK)
        std::printf("Total %u bytes written\t\t\t\t\t\n", length);
    std::fflush(stdout);
    return rc;
}

// readback must have room for length bytes. The range is not checked here, and length 0 counts as
// a match.
int flash_verify(uint32_t address_word, const uint8_t* expected, uint32_t length, uint8_t* readback)
{
    std::printf("Loading to 0x%x, Total %u bytes\r\n", address_word, length);
    g_percent_step.store(10);
    job_progress(FLASH_PHASE_VERIFY, 0, length);
    for (uint32_t done = 0; done < length;) {
        const uint32_t n = std::min(VERIFY_CHUNK, length - done);
        flash_read(SPI_FLASH_MASTER, address_word + done, readback + done, n);
        done += n;
        job_progress(FLASH_PHASE_VERIFY, done, length);
        const uint32_t step = g_percent_step.load();
        if (uint64_t{done} * 100 >= uint64_t{length} * step) {
            log_printf("Verifying %u of %u bytes\r\n", done, length);
            g_percent_step.store(step + 10);
        }
    }
    // Compared only after the whole range is read, so the caller gets the complete readback even
    // when the data differ.
    const bool same = std::equal(expected, expected + length, readback);
    if (!same)
        std::printf("Error checksum!\n");
    std::fflush(stdout);
    return same ? 0 : FLASH_ERROR_VERIFY;
}
