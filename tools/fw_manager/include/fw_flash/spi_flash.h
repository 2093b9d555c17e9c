// Serial NOR configuration flash behind the FPGA's SPI master.
//
// The SPI master is a block of five registers in the board's register space (register numbers as the register
// read and write requests take them, i.e. 32-bit word indices). Software drives the flash by writing and reading
// those registers one at a time; this layer reaches them only through two register hooks, so the same code runs
// in the firmware manager (hooks over the driver client) and in the driver (hooks over the mapped window).
//
// Hook binding: the hooks in force on a thread are the thread's own binding while an spi_hook_scope lives on it,
// otherwise the process-wide binding (spi_set_reg_hooks + set_flash_board). Without hooks, register writes are
// dropped and reads give 0, as on a board that is not open.
//
// Flash address words: bit 31 set sends a 4-byte address (bits 30-0), clear a 3-byte address (bits 23-0).
//
// Polls: the write-enable latch and the write-in-progress polls are bounded in time (flash_set_poll_limits); an
// operation whose poll runs out returns FLASH_ERROR_WRITE_ENABLE or FLASH_ERROR_BUSY, so a board without a flash
// fails instead of hanging.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// ---- register hooks ----

struct spi_reg_hooks {
    void* context = nullptr;
    // Both return 0. The read hook fills *value.
    int (*spi_reg_write)(void* context, uint32_t reg, uint32_t value) = nullptr;
    int (*spi_reg_read)(void* context, uint32_t reg, uint32_t* value) = nullptr;
};

// Process-wide hook functions (the context is kept). Thread-safe.
void spi_set_reg_hooks(int (*write)(void* context, uint32_t reg, uint32_t value),
                       int (*read)(void* context, uint32_t reg, uint32_t* value));
// Process-wide board: the context the process-wide hooks are called with. Thread-safe.
void set_flash_board(void* board);
// The binding in force on the calling thread.
spi_reg_hooks spi_current_hooks();

// Binds hooks to the calling thread for the scope's lifetime (nests; restores the previous binding).
class spi_hook_scope {
public:
    explicit spi_hook_scope(const spi_reg_hooks& hooks);
    ~spi_hook_scope();
    spi_hook_scope(const spi_hook_scope&) = delete;
    spi_hook_scope& operator=(const spi_hook_scope&) = delete;

private:
    spi_reg_hooks saved_;
    bool had_saved_;
};

// ---- SPI master ----

constexpr uint32_t SPI_FLASH_MASTER = 0xF00;   // register block base of the configuration flash's master
constexpr uint32_t SPI_REG_CONFIG = 4;         // offsets from the block base
constexpr uint32_t SPI_REG_TRANSFER = 8;
constexpr uint32_t SPI_REG_SELECT = 12;
constexpr uint32_t SPI_REG_TX = 16;
constexpr uint32_t SPI_REG_RX = 24;

void spi_set_config(uint32_t base, unsigned bit31, unsigned bit30, unsigned bit29, unsigned field3,
                    uint16_t divider);
void spi_set_transfer(uint32_t base, unsigned flag, unsigned mode, unsigned count_minus_1);
void spi_select(uint32_t base, unsigned level);   // 0 selects the flash, 1 releases it
void spi_write_tx(uint32_t base, uint32_t word);
uint32_t spi_read_rx(uint32_t base);
void spi_send(uint32_t base, uint32_t word, unsigned count);   // count 1 to 4
void spi_send_bytes(uint32_t base, const uint8_t* bytes, std::size_t length);
void spi_recv_bytes(uint32_t base, uint8_t* buffer, std::size_t length);
void spi_init(uint32_t base);

// ---- flash ----

constexpr uint32_t FLASH_ADDR_4BYTE = 0x80000000u;   // address-word flag: send a 4-byte address

constexpr int FLASH_OK = 0;
constexpr int FLASH_ERROR_VERIFY = -1;         // read-back differs
constexpr int FLASH_ERROR_WRITE_ENABLE = -2;   // the write-enable latch never came on
constexpr int FLASH_ERROR_BUSY = -3;           // write in progress did not end in time
constexpr int FLASH_ERROR_RANGE = -4;          // the range leaves the flash's address space

struct flash_poll_limits {
    uint32_t write_enable_ms = 1000;
    uint32_t busy_ms = 5000;   // longer than the slowest 64 KiB sector erase of the parts in use
};
void flash_set_poll_limits(const flash_poll_limits& limits);
flash_poll_limits flash_get_poll_limits();

using flash_progress_fn = void (*)(void* user, uint32_t done, uint32_t total);

uint32_t flash_read_id(uint32_t base);
uint8_t flash_read_status(uint32_t base);
uint8_t flash_read_config(uint32_t base);
void flash_write_enable(uint32_t base, bool on);
void flash_set_4byte_mode(uint32_t base, bool on);
void flash_send_address(uint32_t base, uint32_t address_word);
void flash_read(uint32_t base, uint32_t address_word, uint8_t* buffer, std::size_t length);
// length must not run past the end of the page that address_word is in.
int flash_page_program(uint32_t base, uint32_t address_word, const uint8_t* bytes, std::size_t length);
int flash_erase_64k(uint32_t base, uint32_t address_word);
int flash_erase_4k(uint32_t base, uint32_t address_word);
// Erases every 4 KiB sector that [address, address + length) touches, with 64 KiB sectors where a whole one
// lies inside; length 0 erases nothing. Stops at the first failing sector.
int flash_erase(uint32_t base, uint32_t address_word, uint32_t length, flash_progress_fn progress, void* user);
// Programs page by page (each page program stays inside one 256-byte page). Stops at the first failing page.
int flash_program(uint32_t base, uint32_t address_word, const uint8_t* bytes, uint32_t length,
                  flash_progress_fn progress, void* user);
void flash_write_status_config(uint32_t base, uint8_t status, uint8_t config);
// Waits, within the busy poll limit, until the flash has finished its last write (status, erase or program).
int flash_wait_not_busy(uint32_t base);

// An erase wipes whole sectors. To write a range without losing the other bytes of its first and last sector,
// save them before the erase and program them back after the range's own data.
struct flash_outside_bytes {
    uint32_t head_address = 0;   // address word of head[0]
    std::vector<uint8_t> head;   // [sector start, range start)
    uint32_t tail_address = 0;
    std::vector<uint8_t> tail;   // [range end, sector end)
};
int flash_save_outside(uint32_t base, uint32_t address_word, uint32_t length, flash_outside_bytes& saved);
// Programs back the saved bytes that are not erased-state 0xFF.
int flash_restore_outside(uint32_t base, const flash_outside_bytes& saved);

// ---- the firmware manager's logged jobs (master at SPI_FLASH_MASTER, process-wide board) ----

// Progress goes to standard output on every sector or page and to the log at most once per 10 %.
int flash_erase_logged(uint32_t address_word, uint32_t length);
int flash_program_logged(uint32_t address_word, const uint8_t* bytes, uint32_t length);
// Reads length bytes into readback (in 64 KiB reads, its progress logged like the others) and compares: 0 when
// every byte matches, -1 otherwise.
int flash_verify(uint32_t address_word, const uint8_t* expected, uint32_t length, uint8_t* readback);

// What the logged job in progress is doing, for a display on another thread: the phase and the bytes done of
// the phase's total. The logged jobs set it as they go; flash_job_idle ends a job's display.
enum flash_job_phase : uint32_t { FLASH_PHASE_IDLE = 0, FLASH_PHASE_ERASE, FLASH_PHASE_PROGRAM, FLASH_PHASE_VERIFY };
struct flash_job_state {
    uint32_t phase = FLASH_PHASE_IDLE;
    uint32_t done = 0;
    uint32_t total = 0;
};
flash_job_state flash_job_progress();
void flash_job_idle();

// The reason a FLASH_ERROR_* code stands for, in a few words.
const char* flash_error_text(int code);
