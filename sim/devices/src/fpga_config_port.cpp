/*
 * Models a configuration port through which a host loads FPGA images word by word. Writes to the
 * control register enable or reset the port, and data words run through a parser that checks
 * header, payload and CRC before image_complete() changes the design. Register values that follow
 * from a new design are collected under mutex_ and passed to the board's writer after the lock is
 * released. Injected faults share the parser and status state with real traffic, and time advances
 * by status reads instead of by a clock.
 */
#include "cxp_sim/fpga_config_port.h"

namespace cxp_sim {

namespace {

constexpr uint32_t reg_offset(uint32_t n) { return fpga_config_port::base + 4 * n; }

constexpr uint32_t capability_header = 0x0001000Bu;  // vendor-specific, version 1, no next capability
constexpr uint32_t vendor_header = 0x02C00001u;      // id 1, revision 0, length 0x2C
constexpr uint32_t device_code = 0x04A63093u;

constexpr uint32_t reg_design_state = 0x420, reg_fpga_version = 0x444, reg_stage2_id = 0x448, reg_topology = 0x458;
constexpr size_t control_log_size = 1024;

} // namespace

// A port that starts with a loaded design reports end of startup from the first status read.
fpga_config_port::fpga_config_port(const config_port_settings& settings, board_register_writer writer)
    : settings_(settings), writer_(std::move(writer)), design_(settings.initial)
{
    end_of_startup_ = design_.config_state == config_state_loaded;
}

// Takes its copy through design(), which locks mutex_, so the caller must not hold that lock. The
// writer then runs without it.
void fpga_config_port::publish_design()
{
    design_state d = design();
    flush({{reg_design_state, d.config_state}, {reg_fpga_version, d.fpga_version}, {reg_stage2_id, d.stage2_id},
           {reg_topology, d.topology}});
}

void fpga_config_port::flush(const std::vector<std::pair<uint32_t, uint32_t>>& updates)
{
    if (!writer_)
        return;
    for (auto& [offset, value] : updates)
        writer_(offset, value);
}

// Needs mutex_ held by the caller. Reading the status has side effects, as each call moves the
// startup and busy countdowns on by one.
uint32_t fpga_config_port::status_locked()
{
    if (eos_pending_) {
        // The flag rises on the read after the countdown has reached 0. With a delay of 2 the
        // first two reads still lack end of startup and the third reports it.
        if (eos_countdown_ > 0) {
            --eos_countdown_;
        } else {
            end_of_startup_ = true;
            eos_pending_ = false;
        }
    }
    uint32_t s = 0;
    if (error_ || stuck_error_)
        s |= st_error;
    if (end_of_startup_)
        s |= st_end_of_startup;
    if ((control_ & (ctl_enable | ctl_read_enable)) == (ctl_enable | ctl_read_enable))
        s |= st_read_complete | 4u << 5;
    if (overflow_)
        s |= st_overflow;
    if (busy_reads_ > 0) {
        s |= st_busy;
        // The value forever is not counted down, so the busy bit then stays until inject_busy()
        // sets another number.
        if (busy_reads_ != forever)
            --busy_reads_;
    }
    return s;
}

uint32_t fpga_config_port::read(uint32_t off)
{
    std::lock_guard lock(mutex_);
    // The design registers read as 0 unless both enable bits are set, the same condition under
    // which the status shows a completed read.
    const bool readable = (control_ & (ctl_enable | ctl_read_enable)) == (ctl_enable | ctl_read_enable);
    switch (off) {
    case reg_offset(0): return capability_header;
    case reg_offset(1): return vendor_header;
    case reg_offset(2): return device_code;
    case reg_offset(3): return settings_.version_word;
    case reg_offset(4): return status_locked();
    case reg_offset(5): return control_;
    case reg_offset(7): return readable ? design_.config_state : 0;
    case reg_offset(8): return readable ? design_.fpga_version : 0;
    case reg_offset(9): return readable ? design_.stage2_id : 0;
    case reg_offset(10): return readable ? design_.topology : 0;
    default: return 0;
    }
}

void fpga_config_port::write(uint32_t off, uint32_t value)
{
    // Filled under the lock and flushed after the inner block ends, so the writer is not called
    // with mutex_ held.
    std::vector<std::pair<uint32_t, uint32_t>> updates;
    {
        std::lock_guard lock(mutex_);
        if (off == reg_offset(5)) {
            control_ = value;
            control_log_.push_back(value);
            if (control_log_.size() > control_log_size)
                control_log_.pop_front();
            // A reset clears the error flags and returns the parser to idle, but keeps the design
            // and cleared_. As long as a reset bit stays set in control_, data_word() drops what
            // arrives, so the host must write the register again without it before sending an
            // image.
            if (value & (ctl_reset | ctl_module_reset)) {
                ++stats_.resets;
                error_ = false;
                overflow_ = false;
                state_ = parse_state::idle;
            }
        } else if (off == reg_offset(6)) {
            data_word(value, updates);
        }
    }
    flush(updates);
}

// Puts the parser into the failed state, where further words are counted but not parsed until a
// reset. With error_bit false an earlier error stays as it was; the injected overflow uses this to
// show only its own status bit.
void fpga_config_port::refuse(const std::string& why, bool error_bit)
{
    error_ = error_ || error_bit;
    state_ = parse_state::failed;
    ++stats_.images_refused;
    stats_.last_refusal = why;
}

void fpga_config_port::data_word(uint32_t word, std::vector<std::pair<uint32_t, uint32_t>>& updates)
{
    constexpr uint32_t needed = ctl_enable | ctl_access_request | ctl_write;
    if ((control_ & needed) != needed || (control_ & (ctl_reset | ctl_module_reset))) {
        ++stats_.words_dropped;
        return;
    }
    ++stats_.words_received;
    // Counts accepted words down to the fault: 1 hits the next one, and 0 means no fault is set.
    // Dropped words do not count, as they return above.
    if (error_at_ && --error_at_ == 0) {
        refuse("injected configuration error");
        return;
    }
    if (overflow_at_ && --overflow_at_ == 0) {
        overflow_ = true;
        refuse("injected write FIFO overflow", false);
        return;
    }
    // Forced on each word, so a reset does not help while the stuck error is on.
    if (stuck_error_)
        state_ = parse_state::failed;

    switch (state_) {
    case parse_state::failed:
        return;
    case parse_state::idle:
        if (word == bitstream_pad_word || word == bitstream_noop_word)
            return;
        if (word != bitstream_magic) {
            refuse("data outside an image");
            return;
        }
        // Starting an image drops end of startup at once. If the image is refused later, the flag
        // stays low until another image with a startup completes, though design_ is unchanged.
        end_of_startup_ = false;
        eos_pending_ = false;
        header_[0] = word;
        index_ = 1;
        // The checksum starts with the magic word and covers the whole header and payload, but not
        // the CRC word itself.
        crc_ = crc32_update(0, word);
        state_ = parse_state::header;
        return;
    case parse_state::header: {
        header_[index_] = word;
        crc_ = crc32_update(crc_, word);
        if (index_ == 1) {
            // The second header word holds the format version in its top byte, then the kind, then
            // a 16-bit device id: 0x01030080 means version 1, kind 3 and device 0x80.
            const uint32_t kind = (word >> 16) & 0xFF;
            if (word >> 24 != bitstream_format_version) {
                refuse("unknown image format version");
                return;
            }
            if (kind < 1 || kind > 4) {
                refuse("unknown image kind");
                return;
            }
            if ((word & 0xFFFF) != settings_.device_id) {
                refuse("image for another device id");
                return;
            }
            if (kind == static_cast<uint32_t>(image_kind::clearing) && design_.config_state != config_state_loaded) {
                refuse("clearing image without a loaded stage-2 design");
                return;
            }
            // cleared_ is set by a completed clearing image and dropped by the next completed
            // image of another kind, so each partial image needs its own clearing image.
            if (kind == static_cast<uint32_t>(image_kind::partial) && !cleared_) {
                refuse("partial image without a clearing image before it");
                return;
            }
        }
        if (++index_ == bitstream_header_words) {
            payload_left_ = word;
            if (payload_left_ > bitstream_max_payload_words) {
                refuse("payload too large");
                return;
            }
            // The last header word is the payload length. A length of 0 goes straight to the CRC,
            // since the payload state counts down before it tests for 0.
            state_ = payload_left_ ? parse_state::payload : parse_state::crc;
        }
        return;
    }
    case parse_state::payload:
        crc_ = crc32_update(crc_, word);
        if (--payload_left_ == 0)
            state_ = parse_state::crc;
        return;
    case parse_state::crc:
        if (word != crc_) {
            refuse("CRC mismatch");
            return;
        }
        image_complete(updates);
        return;
    }
}

// Runs only after the CRC matched, so a damaged image never reaches design_.
void fpga_config_port::image_complete(std::vector<std::pair<uint32_t, uint32_t>>& updates)
{
    const auto kind = static_cast<image_kind>((header_[1] >> 16) & 0xFF);
    char name[bitstream_variant_bytes + 1] = {};
    // Variant bytes are packed with the first character in the top byte: i = 5 reads header word 6
    // shifted right by 16. The extra array element keeps a name of full length terminated.
    for (uint32_t i = 0; i < bitstream_variant_bytes; ++i)
        name[i] = static_cast<char>(header_[5 + i / 4] >> (24 - 8 * (i % 4)));
    const bool startup = kind != image_kind::clearing;
    switch (kind) {
    case image_kind::stage2:
    case image_kind::full:
        design_.config_state = config_state_loaded;
        design_.fpga_version = header_[2];
        design_.stage2_id = header_[3];
        design_.topology = header_[4];
        design_.variant = name;
        cleared_ = false;
        updates = {{reg_design_state, design_.config_state}, {reg_fpga_version, design_.fpga_version},
                   {reg_stage2_id, design_.stage2_id}, {reg_topology, design_.topology}};
        break;
    case image_kind::clearing:
        // Clearing removes the stage-2 id and variant only; the configuration state stays loaded,
        // and end of startup stays low until a later image starts up.
        design_.stage2_id = 0;
        design_.variant.clear();
        cleared_ = true;
        updates = {{reg_stage2_id, 0}};
        break;
    case image_kind::partial:
        design_.fpga_version = header_[2];
        design_.stage2_id = header_[3];
        design_.topology = header_[4];
        design_.variant = name;
        cleared_ = false;
        updates = {{reg_fpga_version, design_.fpga_version}, {reg_stage2_id, design_.stage2_id},
                   {reg_topology, design_.topology}};
        break;
    }
    ++stats_.images_loaded;
    state_ = parse_state::idle;
    if (startup) {
        if (startup_delay_ == 0) {
            end_of_startup_ = true;
        } else {
            eos_pending_ = true;
            // Copies the delay, so a later set_startup_delay() affects the next image and not one
            // already starting.
            eos_countdown_ = startup_delay_;
        }
    }
}

void fpga_config_port::inject_busy(uint32_t n)
{
    std::lock_guard lock(mutex_);
    busy_reads_ = n;
}

void fpga_config_port::inject_error_at_word(uint64_t n)
{
    std::lock_guard lock(mutex_);
    error_at_ = n;
}

void fpga_config_port::inject_overflow_at_word(uint64_t n)
{
    std::lock_guard lock(mutex_);
    overflow_at_ = n;
}

// Turning this off clears its share of the error status, but a parser that met a word meanwhile
// stays failed until a reset.
void fpga_config_port::set_stuck_error(bool on)
{
    std::lock_guard lock(mutex_);
    stuck_error_ = on;
}

void fpga_config_port::set_startup_delay(uint32_t n)
{
    std::lock_guard lock(mutex_);
    startup_delay_ = n;
}

design_state fpga_config_port::design() const
{
    std::lock_guard lock(mutex_);
    return design_;
}

uint32_t fpga_config_port::control() const
{
    std::lock_guard lock(mutex_);
    return control_;
}

// Returns a copy of the latest control writes, oldest first; past 1024 entries the oldest is
// dropped.
std::deque<uint32_t> fpga_config_port::control_writes() const
{
    std::lock_guard lock(mutex_);
    return control_log_;
}

fpga_config_port::statistics fpga_config_port::stats() const
{
    std::lock_guard lock(mutex_);
    return stats_;
}

} // namespace cxp_sim
