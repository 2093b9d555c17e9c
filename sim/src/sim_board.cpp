#include "sim_board.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <utility>

#include <sys/prctl.h>

namespace cxp_sim {
namespace {

static_assert(std::endian::native == std::endian::little, "descriptor words are read in host byte order");

// Register window (byte offsets).
constexpr uint32_t reg_int_status = 0x000;
constexpr uint32_t reg_int_enable = 0x008;
constexpr uint32_t reg_channel_base = 0x080;
constexpr uint32_t channel_stride = 0x40;
constexpr uint32_t ch_run = 0x00, ch_status = 0x04, ch_addr_low = 0x08, ch_addr_high = 0x0C, ch_arm = 0x10,
                   ch_last = 0x14, ch_completion = 0x18, ch_fifo = 0x1C;
constexpr uint32_t reg_config_state = 0x420;
constexpr uint32_t reg_fpga_version = 0x444;
constexpr uint32_t reg_stage2_id = 0x448;
constexpr uint32_t reg_link_count = 0x454;
constexpr uint32_t reg_topology = 0x458;
constexpr uint32_t reg_pcie_link = 0x040;
constexpr uint32_t reg_link_reset = 0x420;   // steps 1 to 4 at 0x420, 0x424, 0x428, 0x42C
constexpr uint32_t reg_link_indicator = 0x2000;
constexpr uint32_t link_indicator_stride = 0x40;
constexpr uint32_t reg_board_info0 = 0x2400, reg_board_info2 = 0x2408, reg_board_info3 = 0x240C;
constexpr uint32_t reg_link_speed = 0x2800;  // + 4 x link
constexpr uint32_t reg_link_owner = 0x2840;  // + 4 x link
constexpr uint32_t port_window = 0xA000;     // + 0x400 x port
constexpr uint32_t port_window_stride = 0x400;
constexpr uint32_t pw_trigger_mode = 0x00, pw_trigger_width = 0x08, pw_trigger_period = 0x0C,
                   pw_trigger_count = 0x10, pw_trigger_start = 0x14, pw_triggers_sent = 0xC0;
constexpr uint32_t reg_user_on = 0x1C04;
constexpr uint32_t reg_user_clear = 0x1C08;
constexpr uint32_t reg_user_enable = 0x1C10; // write: enable slots; read: pending slots
constexpr uint32_t reg_user_disable = 0x1C14;
constexpr uint32_t reg_user_ack = 0x1C18;
// Per-channel stream window: register word 0x2000 + 0x100 x channel.
constexpr uint32_t stream_window = 0x8000;
constexpr uint32_t stream_window_stride = 0x400;
constexpr uint32_t sw_port = 0x20;       // word 0x2008
constexpr uint32_t sw_stream1_id = 0x50; // word 0x2014
constexpr uint32_t sw_lines = 0x54;      // word 0x2015
constexpr uint32_t sw_frame_counter = 0x80; // word 0x2020
constexpr uint32_t sw_frame_rate = 0x84;    // word 0x2021

// How often the free-running source looks at the cameras' pace while it waits: a camera that starts, stops or
// changes its frame rate is followed within this time.
constexpr auto pace_look = std::chrono::milliseconds(50);

// Descriptor control word.
constexpr uint32_t desc_link = 0x80000000u;
constexpr uint32_t desc_end_of_frame = 0x40000000u;
constexpr uint32_t desc_continue = 0x20000000u;
constexpr uint32_t desc_interrupt = 0x10000000u;
constexpr uint32_t desc_length_mask = 0x0FFFFFFFu;

constexpr std::size_t arm_queue_depth = 4096;
constexpr std::size_t completion_fifo_depth = 4096;
constexpr uint32_t max_table_descriptors = 1u << 20;
constexpr uint32_t template_max_line = 65536;
constexpr uint64_t template_max_transfer = 64ull << 20;
constexpr uint64_t template_stretch = 1u << 20;   // least bytes per write of a frame longer than its template
constexpr std::size_t ramp_chunk = 4u << 20; // a multiple of 256
// Frames of a channel whose writes may be on their way at once: a channel whose memory has not taken that many
// loses the frames that come meanwhile, as a channel with no buffer armed does.
constexpr unsigned max_frames_in_flight = 4;

// Configuration space.
constexpr uint32_t cfg_bar0 = 0x10;
constexpr uint32_t cfg_port = 0x340;
constexpr uint32_t cfg_port_words = 11;
constexpr uint32_t bar0_base = 0xF0000000u;

} // namespace

board_core* core_of(board& b) { return dynamic_cast<board_core*>(&b); }

std::unique_ptr<board> board::from_profile(const board_profile& profile)
{
    return std::make_unique<sim_board>(profile);
}

std::unique_ptr<board> board::load_profile(const std::filesystem::path& path)
{
    return from_profile(read_profile(path));
}

std::unique_ptr<board> board::from_profile_text(std::string_view json, std::string_view origin)
{
    return from_profile(parse_profile(json, origin));
}

sim_board::sim_board(const board_profile& profile) : profile_(profile), regs_(profile.bar0_length)
{
    landing_->board = this;
    identity_.vendor_id = profile.vendor_id;
    identity_.device_id = profile.device_id;
    identity_.hardware_id = profile.hardware_id;
    identity_.bus = profile.bus;
    identity_.device = profile.device;
    identity_.function = profile.function;
    identity_.bar0_length = profile.bar0_length;

    regs_.poke(reg_config_state, profile.config_state);
    regs_.poke(reg_fpga_version, profile.fpga_version);
    regs_.poke(reg_stage2_id, profile.stage2_id);
    regs_.poke(reg_link_count, profile.links);
    regs_.poke(reg_topology, profile.topology);
    regs_.poke(reg_pcie_link, profile.pcie_link_status);
    regs_.poke(reg_board_info0, profile.info_hardware);
    regs_.poke(reg_board_info2, static_cast<uint32_t>(profile.info_revision) << 16);
    regs_.poke(reg_board_info3, static_cast<uint32_t>(profile.board_index) << 4 | (profile.board_sub_index & 0xF));
    for (unsigned n = 0; n < channel_count; ++n)
        regs_.poke(stream_window + n * stream_window_stride + sw_stream1_id, 255);
    install_hooks();

    // Type 0 header.
    config_[0x00 / 4] = static_cast<uint32_t>(profile.vendor_id) | static_cast<uint32_t>(profile.device_id) << 16;
    config_[0x08 / 4] = 0x04800001u; // multimedia / other, revision 1
    config_[cfg_bar0 / 4] = bar0_base;
    config_[0x2C / 4] = 0;
    // Extended capabilities: a null capability at 0x100 leads to the FPGA configuration port's
    // vendor-specific capability at 0x340.
    config_[0x100 / 4] = cfg_port << 20;
    config_[cfg_port / 4 + 0] = 0x0001000Bu;                  // VSEC, version 1, last in the list
    config_[cfg_port / 4 + 1] = (cfg_port_words * 4) << 20 | 0x0001u; // length 44 bytes, VSEC id 1
    config_[cfg_port / 4 + 2] = 0;                             // FPGA id code
    config_[cfg_port / 4 + 3] = profile.port_version;          // port version in bits 0-15
    config_[cfg_port / 4 + 4] = 0x2;                           // status: end of startup
}

sim_board::~sim_board()
{
    set_free_running(false);
    {
        std::unique_lock gone(landing_->mutex);   // waits for a landing in progress; later ones find no board
        landing_->board = nullptr;
    }
    decltype(kept_) kept;
    {
        std::unique_lock lk(mutex_);
        cv_.wait(lk, [&] { return callouts_ == 0 && !notifying_ && !producing_; });
        kept.swap(kept_);
    }
    // The kept objects go first, while the board is still whole: their own threads (e.g. the cameras'
    // acknowledge deliveries) may raise user interrupts until they have stopped.
    kept.clear();
}

// ---------------------------------------------------------------------------------------------------------
// Registers

void sim_board::install_hooks()
{
    regs_.set_hooks(
        reg_int_status, 4, [this](uint32_t) { return interrupt_status(); },
        [this](uint32_t, uint32_t v) { int_status_ &= ~(v & 0x7FFFFFFFu); });
    regs_.set_hooks(
        reg_int_enable, 4, [this](uint32_t) { return int_enable_; }, [this](uint32_t, uint32_t v) { int_enable_ = v & 1; });

    for (unsigned n = 0; n < channel_count; ++n) {
        regs_.set_hooks(
            reg_channel_base + n * channel_stride, 0x20,
            [this, n](uint32_t off) { return channel_read(n, (off - reg_channel_base) % channel_stride); },
            [this, n](uint32_t off, uint32_t v) { channel_write(n, (off - reg_channel_base) % channel_stride, v); });
        const uint32_t counter = stream_window + n * stream_window_stride + sw_frame_counter;
        regs_.set_hooks(
            counter, 4, [this, n](uint32_t) { return ch_[n].frame_counter; },
            [this, n](uint32_t, uint32_t v) { ch_[n].frame_counter = v & 0xFFFFFFu; });
        regs_.set_hooks(
            stream_window + n * stream_window_stride + sw_frame_rate, 4, [this, n](uint32_t) { return frame_rate_of(n); },
            [](uint32_t, uint32_t) {});
    }

    // Identity and state registers are read-only.
    for (uint32_t off : {reg_fpga_version, reg_stage2_id, reg_link_count, reg_topology, reg_pcie_link,
                         reg_board_info0, reg_board_info2, reg_board_info3})
        regs_.set_hooks(off, 4, nullptr, [](uint32_t, uint32_t) {});

    // Link reset steps: 0x420 reads the configuration state, the other three read 0.
    for (unsigned step = 1; step <= 4; ++step) {
        const uint32_t off = reg_link_reset + 4 * (step - 1);
        regs_.set_hooks(
            off, 4, step == 1 ? register_file::read_hook{} : [](uint32_t) { return 0u; },
            [this, step](uint32_t, uint32_t mask) { link_reset_step(step, mask); });
    }

    for (unsigned p = 0; p < max_ports; ++p) {
        const uint32_t w = port_window + p * port_window_stride;
        regs_.set_hooks(
            w + pw_trigger_start, 4, [](uint32_t) { return 0u; },
            [this, p](uint32_t, uint32_t v) {
                if (v & 1) {
                    trigger_generator& t = triggers_[p];
                    t.running = true;
                    t.sent = 0;
                    ++t.starts;
                    cv_.notify_all();   // a free-running source waiting for work starts ticking
                }
            });
        regs_.set_hooks(
            w + pw_triggers_sent, 4, [this, p](uint32_t) { return triggers_[p].sent; }, [](uint32_t, uint32_t) {});
    }

    regs_.set_hooks(reg_user_on, 4, [this](uint32_t) { return user_on_; },
                    [this](uint32_t, uint32_t v) { user_on_ = v & 1; });
    regs_.set_hooks(reg_user_clear, 4, [](uint32_t) { return 0u; },
                    [this](uint32_t, uint32_t v) { user_pending_ &= ~v; });
    regs_.set_hooks(reg_user_enable, 4, [this](uint32_t) { return user_pending_ & user_enabled_; },
                    [this](uint32_t, uint32_t v) { user_enabled_ |= v; });
    regs_.set_hooks(reg_user_disable, 4, [this](uint32_t) { return user_enabled_; },
                    [this](uint32_t, uint32_t v) {
                        user_enabled_ &= ~v;
                        user_pending_ &= ~v;
                    });
    regs_.set_hooks(reg_user_ack, 4, [](uint32_t) { return 0u; },
                    [this](uint32_t, uint32_t v) { user_pending_ &= ~v; });
}

uint32_t sim_board::interrupt_status() const
{
    uint32_t s = int_status_;
    if (user_on_ && (user_pending_ & user_enabled_))
        s |= 0x80000000u;
    return s;
}

bool sim_board::line_level() const { return (int_enable_ & 1) && interrupt_status() != 0; }

void sim_board::note_fall()
{
    if (line_reported_ && !line_level())
        line_fell_ = true;
}

uint32_t sim_board::channel_status(unsigned ch) const
{
    const channel& c = ch_[ch];
    uint32_t s = (c.transferring || c.in_flight > 0 || c.stuck_busy) ? 1u : 0u;
    const auto armed = static_cast<uint32_t>(std::min<std::size_t>(c.armed.size(), 0xFFF));
    s |= armed << 8;
    s |= static_cast<uint32_t>(c.lost & 0xFFF) << 20;
    return s;
}

uint32_t sim_board::channel_read(unsigned ch, uint32_t reg)
{
    channel& c = ch_[ch];
    switch (reg) {
    case ch_run: return c.run;
    case ch_status: return channel_status(ch);
    case ch_addr_low: return c.address_low;
    case ch_addr_high: return c.address_high;
    case ch_arm: return 0;
    case ch_last: return c.last_index;
    case ch_completion:
        return static_cast<uint32_t>(std::min<std::size_t>(c.completed.size(), 0xFFFF)) << 16 | (c.progress & 0xFFFF);
    case ch_fifo: {
        if (c.completed.empty())
            return 0xFFFFFFFFu;
        const uint32_t index = c.completed.front();
        c.completed.pop_front();
        return index;
    }
    }
    return 0;
}

void sim_board::channel_write(unsigned ch, uint32_t reg, uint32_t value)
{
    channel& c = ch_[ch];
    switch (reg) {
    case ch_run:
        if ((value & 1) && !c.run) {
            c.timed = false;   // the frame rate starts again from the channel's next two frames
            c.frame_interval = 0;
        }
        c.run = value & 1;
        cv_.notify_all();   // a free-running source waiting for work starts ticking
        break;
    case ch_status:
        if (value & 2) { // flush the arm queue and the chained continuation
            c.armed.clear();
            c.chained.reset();
        }
        if (value & 4) { // clear the completion FIFO and the counters; frames still landing end nowhere
            c.completed.clear();
            ++c.epoch;
            c.in_flight = 0;
            c.landed.clear();
            c.next_to_end = c.next_number;
            cv_.notify_all();
            c.progress = 0;
            c.last_index = 0xFFFFFFFFu;
            c.lost = 0;
        }
        break;
    case ch_addr_low: c.address_low = value; break;
    case ch_addr_high: c.address_high = value; break;
    case ch_arm:
        if ((value & 0x80000000u) && c.armed.size() < arm_queue_depth)
            c.armed.push_back({static_cast<uint64_t>(c.address_high) << 32 | c.address_low, value & 0x7FFFFFFFu});
        break;
    default: break; // last index, completion status and FIFO are read-only
    }
}

void sim_board::link_reset_step(unsigned step, uint32_t mask)
{
    for (unsigned l = 0; l < max_links; ++l) {
        if (!(mask >> l & 1))
            continue;
        link_progress& p = links_[l];
        if (step == 1)
            p.reset_step = 1;
        else if (p.reset_step == step - 1)
            p.reset_step = step;
        else
            p.reset_step = 0; // out of order: the sequence starts over
        if (p.reset_step == 4) {
            p.reset_step = 0;
            p.running_speed = regs_.peek(reg_link_speed + 4 * l);
            ++p.resets;
            if (link_listener_)
                link_listener_(l, p.running_speed);
        }
    }
}

void sim_board::trigger_tick()
{
    ++frame_periods_;
    for (unsigned p = 0; p < max_ports; ++p) {
        trigger_generator& t = triggers_[p];
        const uint32_t w = port_window + p * port_window_stride;
        t.sent_this_period = false;
        if (!t.running || regs_.peek(w + pw_trigger_mode) != 1)
            continue;
        ++t.sent;
        t.sent_this_period = true;
        const uint32_t count = regs_.peek(w + pw_trigger_count);
        if (count && t.sent >= count)
            t.running = false;
    }
}

void sim_board::set_link_listener(link_listener listener)
{
    std::lock_guard lk(mutex_);
    link_listener_ = std::move(listener);
}

void sim_board::set_frame_gate(frame_gate gate)
{
    std::lock_guard lk(mutex_);
    frame_gate_ = std::move(gate);
}

void sim_board::set_frame_pacer(frame_pacer pacer)
{
    std::lock_guard lk(mutex_);
    frame_pacer_ = std::move(pacer);
}

frame_gate_query sim_board::channel_query(unsigned ch) const
{
    frame_gate_query q;
    q.channel = ch;
    q.port = regs_.peek(stream_window + ch * stream_window_stride + sw_port);
    for (unsigned l = 0; l < max_links; ++l)
        if (regs_.peek(reg_link_owner + 4 * l) == q.port)
            q.port_links |= 1u << l;
    q.triggered = q.port < max_ports && triggers_[q.port].sent_this_period;
    q.period = board_period();
    q.time = frame_periods_ * q.period;
    if (q.port < max_ports)
        q.trigger_width = regs_.peek(port_window + q.port * port_window_stride + pw_trigger_width);
    return q;
}

void sim_board::refresh_pace(unsigned ch, std::chrono::steady_clock::time_point now)
{
    channel& c = ch_[ch];
    frame_pace pace;
    if (c.run && dma_ && frame_pacer_)
        pace = frame_pacer_(channel_query(ch));
    if (!pace.period) {
        c.paced = false;
        return;
    }
    if (!c.paced) {
        // The camera's first frame comes one of its periods from now, on the board's clock as it stands.
        c.paced = true;
        c.pace_time = std::max(c.pace_time, frame_periods_ * board_period());   // never back in time
        c.pace_last = now;
    }
    c.pace_period = pace.period;
}

uint32_t sim_board::frame_rate_of(unsigned ch) const
{
    const channel& c = ch_[ch];
    if (!c.run || !c.frame_interval)
        return 0;
    const auto interval = std::chrono::nanoseconds(c.frame_interval * 10);
    if (std::chrono::steady_clock::now() - c.last_frame_seen > std::max<std::chrono::nanoseconds>(std::chrono::seconds(1), 3 * interval))
        return 0;   // the camera has stopped sending
    return static_cast<uint32_t>(std::llround(1e8 / static_cast<double>(c.frame_interval)));
}

link_state sim_board::link(unsigned l) const
{
    if (l >= max_links)
        throw std::out_of_range("link out of range");
    std::lock_guard lk(mutex_);
    link_state s;
    s.speed_code = regs_.peek(reg_link_speed + 4 * l);
    s.running_speed = links_[l].running_speed;
    s.resets = links_[l].resets;
    s.indicator = regs_.peek(reg_link_indicator + link_indicator_stride * l);
    s.owner_port = regs_.peek(reg_link_owner + 4 * l);
    return s;
}

trigger_state sim_board::trigger(unsigned p) const
{
    if (p >= max_ports)
        throw std::out_of_range("port out of range");
    std::lock_guard lk(mutex_);
    const uint32_t w = port_window + p * port_window_stride;
    trigger_state s;
    s.mode = regs_.peek(w + pw_trigger_mode);
    s.width = regs_.peek(w + pw_trigger_width);
    s.period = regs_.peek(w + pw_trigger_period);
    s.count = regs_.peek(w + pw_trigger_count);
    s.running = triggers_[p].running;
    s.starts = triggers_[p].starts;
    s.sent = triggers_[p].sent;
    return s;
}

void sim_board::set_register_handlers(uint32_t first, uint32_t length, read_handler read, write_handler write)
{
    std::lock_guard lk(mutex_);
    regs_.overlay_hooks(first, length, std::move(read), std::move(write));
}

void sim_board::set_config_handlers(uint32_t first, uint32_t length, read_handler read, write_handler write)
{
    if (first % 4 || length % 4 || first > config_.size() * 4 || length > config_.size() * 4 - first)
        throw std::out_of_range("configuration hook range outside the configuration space");
    std::lock_guard lk(mutex_);
    config_hooks_.push_back({first, length, std::move(read), std::move(write)});
}

void sim_board::keep(std::string name, std::shared_ptr<void> object)
{
    std::lock_guard lk(mutex_);
    kept_[std::move(name)] = std::move(object);
}

std::shared_ptr<void> sim_board::kept(std::string_view name) const
{
    std::lock_guard lk(mutex_);
    auto it = kept_.find(name);
    return it == kept_.end() ? nullptr : it->second;
}

// Hooks run with hook_thread_ set, so that raise_user_interrupt from inside one latches without the lock.
namespace {
struct hook_scope {
    std::atomic<std::thread::id>& owner;
    explicit hook_scope(std::atomic<std::thread::id>& o) : owner(o) { owner.store(std::this_thread::get_id()); }
    ~hook_scope() { owner.store(std::thread::id{}); }
};
} // namespace

uint32_t sim_board::hooked_read(uint32_t offset)
{
    hook_scope scope(hook_thread_);
    return regs_.read(offset);
}

void sim_board::hooked_write(uint32_t offset, uint32_t value)
{
    hook_scope scope(hook_thread_);
    regs_.write(offset, value);
}

template <class F> uint32_t sim_board::locked_read(F&& access)
{
    uint32_t v;
    bool dirty;
    {
        std::lock_guard lk(mutex_);
        v = access();
        dirty = std::exchange(line_dirty_, false);
        note_fall();
    }
    if (dirty)
        update_line();
    return v;
}

// A write brings the line up to date only when it moved the level (or a hook raised a user interrupt): a write that
// leaves the line alone does not wait for another thread's call into the sink to end (the driver re-arms buffers
// while the board thread runs the interrupt routine), and a notifier that is running re-checks the level anyway.
template <class F> void sim_board::locked_write(F&& access)
{
    bool changed;
    {
        std::lock_guard lk(mutex_);
        const bool before = line_level();
        access();
        changed = std::exchange(line_dirty_, false) || line_level() != before;
        note_fall();
    }
    if (changed)
        update_line();
}

uint32_t sim_board::read32(uint32_t offset)
{
    return locked_read([&] { return hooked_read(offset); });
}

void sim_board::write32(uint32_t offset, uint32_t value)
{
    locked_write([&] { hooked_write(offset, value); });
}

uint32_t sim_board::config_read32(uint32_t offset)
{
    return locked_read([&] { return config_read_locked(offset); });
}

void sim_board::config_write32(uint32_t offset, uint32_t value)
{
    locked_write([&] { config_write_locked(offset, value); });
}

uint32_t sim_board::config_read_locked(uint32_t offset)
{
    if (offset % 4 || offset >= config_.size() * 4)
        return 0xFFFFFFFFu;
    for (auto it = config_hooks_.rbegin(); it != config_hooks_.rend(); ++it) {
        if (it->read && offset >= it->first && offset - it->first < it->length) {
            hook_scope scope(hook_thread_);
            return it->read(offset);
        }
    }
    return config_[offset / 4];
}

void sim_board::config_write_locked(uint32_t offset, uint32_t value)
{
    if (offset % 4 || offset >= config_.size() * 4)
        return;
    for (auto it = config_hooks_.rbegin(); it != config_hooks_.rend(); ++it) {
        if (it->write && offset >= it->first && offset - it->first < it->length) {
            hook_scope scope(hook_thread_);
            it->write(offset, value);
            return;
        }
    }
    switch (offset) {
    case 0x00: case 0x08: case 0x0C: case 0x2C: case 0x34: case 0x100:
    case cfg_port: case cfg_port + 4: case cfg_port + 8: case cfg_port + 12: case cfg_port + 16:
        return; // read-only
    case cfg_bar0:
        // Memory BAR, 32-bit, not prefetchable: the size shows in the bits that do not stick.
        config_[cfg_bar0 / 4] = value & ~(profile_.bar0_length - 1) & 0xFFFFFFF0u;
        return;
    default: config_[offset / 4] = value; return;
    }
}

// ---------------------------------------------------------------------------------------------------------
// Interrupt line and attached objects

void sim_board::update_line()
{
    std::unique_lock lk(mutex_);
    for (;;) {
        if (notifying_) {
            if (notifier_ == std::this_thread::get_id())
                return; // called from inside the sink: the running notifier re-checks when the sink returns
            cv_.wait(lk, [&] { return !notifying_; });
            continue;
        }
        // A level that fell and rose again before its fall was reported is reported as both: folded into no change,
        // a sink that served the line while it was low (and found nothing) would never hear of the new rise.
        const bool level = line_level() && !(line_reported_ && line_fell_);
        line_fell_ = false;
        if (!irq_ || level == line_reported_)
            return;
        interrupt_sink* sink = irq_;
        line_reported_ = level;
        notifying_ = true;
        notifier_ = std::this_thread::get_id();
        ++callouts_;
        lk.unlock();
        sink->interrupt_line(level);
        lk.lock();
        --callouts_;
        notifying_ = false;
        notifier_ = {};
        cv_.notify_all();
    }
}

bool sim_board::in_callback() const
{
    const auto self = std::this_thread::get_id();
    return (notifying_ && notifier_ == self) || (producing_ && producer_ == self && callouts_ > 0);
}

void sim_board::attach(dma_target* dma, interrupt_sink* irq)
{
    {
        std::unique_lock lk(mutex_);
        if (in_callback())
            throw std::logic_error("board::attach called from inside a board callback");
        dma_ = dma;
        irq_ = irq;
        cv_.wait(lk, [&] { return callouts_ == 0 && !notifying_; });
        for (channel& c : ch_) {   // what the old target has yet to land ends nowhere
            ++c.epoch;
            c.in_flight = 0;
            c.landed.clear();
            c.next_to_end = c.next_number;
        }
        cv_.notify_all();
        line_reported_ = false;
        line_fell_ = false;
    }
    update_line();
}

uint64_t sim_board::frame_periods() const
{
    std::lock_guard lk(mutex_);
    return frame_periods_;
}

bool sim_board::channel_full(const channel& c) const { return c.in_flight >= max_frames_in_flight; }

// A channel whose memory has not taken its frames does not keep the source busy: an idle source waits for a landing
// (or a start) instead of ticking through periods in which nothing can happen.
bool sim_board::source_busy() const
{
    for (const channel& c : ch_)
        if (c.run && !channel_full(c))
            return true;
    for (const trigger_generator& t : triggers_)
        if (t.running)
            return true;
    return false;
}

uint64_t sim_board::dma_errors() const
{
    std::lock_guard lk(mutex_);
    return dma_errors_;
}

uint64_t sim_board::frames_lost(unsigned channel) const
{
    std::lock_guard lk(mutex_);
    return channel < channel_count ? ch_[channel].lost : 0;
}

void sim_board::raise_user_interrupt(uint32_t slot_bits)
{
    if (hook_thread_.load() == std::this_thread::get_id()) {
        // From a register hook: mutex_ is held by this thread; the access that ran the hook updates the line.
        user_pending_ |= slot_bits & user_enabled_;
        line_dirty_ = true;
        return;
    }
    {
        std::lock_guard lk(mutex_);
        user_pending_ |= slot_bits & user_enabled_;
    }
    update_line();
}

void sim_board::set_stuck_busy(unsigned channel, bool stuck)
{
    if (channel >= channel_count)
        throw std::out_of_range("DMA channel out of range");
    std::lock_guard lk(mutex_);
    ch_[channel].stuck_busy = stuck;
}

void sim_board::set_unmapped_dma(unsigned channel, bool on)
{
    if (channel >= channel_count)
        throw std::out_of_range("DMA channel out of range");
    std::lock_guard lk(mutex_);
    ch_[channel].unmapped = on;
}

void sim_board::inject_spurious_interrupt(uint32_t status_bits)
{
    if (status_bits) {
        {
            std::lock_guard lk(mutex_);
            int_status_ |= status_bits & 0x7FFFFFFFu;
        }
        update_line();
        return;
    }
    std::unique_lock lk(mutex_);
    if (notifying_ && notifier_ == std::this_thread::get_id())
        return; // inside the sink's callback the line is up already
    cv_.wait(lk, [&] { return !notifying_; });
    if (!irq_ || line_reported_)
        return; // the line is already up: a pulse would not be seen
    interrupt_sink* sink = irq_;
    notifying_ = true;
    notifier_ = std::this_thread::get_id();
    ++callouts_;
    lk.unlock();
    sink->interrupt_line(true);
    sink->interrupt_line(false);
    lk.lock();
    --callouts_;
    notifying_ = false;
    notifier_ = {};
    cv_.notify_all();
    lk.unlock();
    update_line();
}

// ---------------------------------------------------------------------------------------------------------
// Frame source

void sim_board::acquire_producer()
{
    std::unique_lock lk(mutex_);
    if (in_callback() || (producing_ && producer_ == std::this_thread::get_id()))
        throw std::logic_error("board::step_frames called from inside a board callback");
    cv_.wait(lk, [&] { return !producing_; });
    producing_ = true;
    producer_ = std::this_thread::get_id();
}

void sim_board::release_producer()
{
    std::lock_guard lk(mutex_);
    producing_ = false;
    producer_ = {};
    cv_.notify_all();
}

// A stepped frame has ended when step_frames returns: each round waits for the writes of its frames to land.
void sim_board::step_frames(unsigned n)
{
    acquire_producer();
    for (unsigned i = 0; i < n; ++i) {
        {
            std::lock_guard lk(mutex_);
            trigger_tick();
            const auto now = std::chrono::steady_clock::now();
            for (unsigned ch = 0; ch < channel_count; ++ch)
                refresh_pace(ch, now);
        }
        for (unsigned ch = 0; ch < channel_count; ++ch)
            produce_frame(ch, frame_source::step);
        std::unique_lock lk(mutex_);
        cv_.wait(lk, [&] { return std::all_of(ch_.begin(), ch_.end(), [](const channel& c) { return c.in_flight == 0; }); });
    }
    release_producer();
}

void sim_board::set_free_running(bool on)
{
    std::thread old;
    {
        std::lock_guard lk(mutex_);
        if (in_callback() || (runner_.joinable() && runner_.get_id() == std::this_thread::get_id()))
            throw std::logic_error("board::set_free_running called from inside a board callback");
        if (on == free_running_)
            return;
        free_running_ = on;
        if (!on)
            old = std::move(runner_);
        cv_.notify_all();
    }
    if (on) {
        std::lock_guard lk(mutex_);
        runner_ = std::thread([this] { free_run_loop(); });
    } else if (old.joinable()) {
        old.join();
    }
}

// The frame clock. A timed sleep may overrun by the thread's timer slack (50 us by default), which is several frame
// periods of a fast camera: the clock's thread keeps its slack a small part of the period. A frame that is due
// already (the last one took longer than a period) starts without a timed wait at all, which would sleep for the
// whole slack even with its time passed.
//
// Two kinds of frame times share the thread: the board's frame periods (trigger generators, and channels whose
// port has no camera setting the pace) and each paced channel's own frames, due one camera period after the
// last (a camera that changes its rate is followed from its next frame; one that falls behind goes on a period
// from now, without a backlog). As with the board's periods, a paced channel's clock counts its frames: each one
// is stamped one of its periods after the last. While a channel is paced the thread looks at least every
// pace_look.
void sim_board::free_run_loop()
{
    using clock = std::chrono::steady_clock;
    const auto period = std::chrono::duration_cast<clock::duration>(std::chrono::duration<double>(1.0 / profile_.frame_rate));
    constexpr auto most_slack = std::chrono::microseconds(50), least_slack = std::chrono::microseconds(1);
    const auto slack = std::clamp<clock::duration>(period / 16, least_slack, most_slack);
    ::prctl(PR_SET_TIMERSLACK, static_cast<unsigned long>(std::chrono::nanoseconds(slack).count()), 0, 0, 0);
    const auto pace_due = [](const channel& c) { return c.pace_last + std::chrono::nanoseconds(c.pace_period * 10); };
    auto next = clock::now() + period;
    for (;;) {
        uint32_t due = 0;
        clock::time_point now;
        {
            std::unique_lock lk(mutex_);
            if (!source_busy()) {
                // Nothing runs: no frame times go by until a channel or a trigger generator starts (or the
                // source is switched off), so an idle board costs no CPU.
                for (channel& c : ch_)
                    c.paced = false;
                cv_.wait(lk, [&] { return !free_running_ || source_busy(); });
                if (!free_running_)
                    return;
                next = clock::now() + period;
            }
            now = clock::now();
            auto wake = next;
            bool paced = false;
            for (unsigned ch = 0; ch < channel_count; ++ch) {
                refresh_pace(ch, now);
                if (ch_[ch].paced) {
                    wake = std::min(wake, pace_due(ch_[ch]));
                    paced = true;
                }
            }
            if (paced)
                wake = std::min(wake, now + pace_look);
            if (!free_running_ || (now < wake && cv_.wait_until(lk, wake, [&] { return !free_running_; })))
                return;
            now = clock::now();
            for (unsigned ch = 0; ch < channel_count; ++ch)
                if (ch_[ch].paced && pace_due(ch_[ch]) <= now)
                    due |= 1u << ch;
        }
        const bool tick = now >= next;
        if (tick || due) {
            acquire_producer();
            if (tick) {
                std::lock_guard lk(mutex_);
                trigger_tick();
            }
            for (unsigned ch = 0; ch < channel_count; ++ch) {
                if (tick)
                    produce_frame(ch, frame_source::tick);
                if (due >> ch & 1)
                    produce_frame(ch, frame_source::pace);
            }
            release_producer();
        }
        if (tick) {
            next += period;
            now = clock::now();
            if (next < now)
                next = now; // late: do not pile up a backlog of frames
        }
    }
}

void sim_board::produce_frame(unsigned ch, frame_source source)
{
    channel& c = ch_[ch];
    dma_target* dma;
    table_ref table;
    uint32_t frame, lines;
    uint64_t epoch, number;
    bool two_sided, unmapped;
    uint32_t brightness = 256;
    {
        std::lock_guard lk(mutex_);
        if (!c.run || !dma_)
            return;
        if ((source == frame_source::tick && c.paced) || (source == frame_source::pace && !c.paced))
            return;
        frame_gate_query q = channel_query(ch);
        if (c.paced) {
            // The camera's own frame, on its clock; free-running it comes between the board's periods, so the
            // board's trigger of the period is not part of it (a step is both at once).
            if (source != frame_source::step)
                q.triggered = false;
            c.pace_time += c.pace_period;
            q.time = c.pace_time;
            q.period = c.pace_period;
            if (source == frame_source::pace) {
                const auto now = std::chrono::steady_clock::now();
                const auto step = std::chrono::nanoseconds(c.pace_period * 10);
                c.pace_last += step;
                if (now - c.pace_last > step)
                    c.pace_last = now;   // fallen behind: the next frame a period from now, no backlog
            }
        }
        if (frame_gate_ && !frame_gate_(q))
            return;
        if (frame_pacer_)
            brightness = frame_pacer_(q).brightness;
        if (c.timed && q.time > c.last_frame_time)
            c.frame_interval = q.time - c.last_frame_time;
        c.timed = true;
        c.last_frame_time = q.time;
        c.last_frame_seen = std::chrono::steady_clock::now();
        c.frame_counter = (c.frame_counter + 1) & 0xFFFFFFu;
        frame = c.frame_counter;
        if (channel_full(c)) {
            ++c.lost;
            return;
        }
        if (c.chained) {
            table = *c.chained;
            c.chained.reset();
        } else if (!c.armed.empty()) {
            table = c.armed.front();
            c.armed.pop_front();
        } else {
            ++c.lost;
            return;
        }
        const uint32_t window = stream_window + ch * stream_window_stride;
        lines = std::max<uint32_t>(regs_.peek(window + sw_lines), 1);
        two_sided = regs_.peek(window + sw_stream1_id) != 255 && lines >= 2;
        unmapped = c.unmapped;
        c.transferring = true;
        ++c.in_flight;
        epoch = c.epoch;
        number = c.next_number++;
        dma = dma_;
        ++callouts_;
    }

    const transfer_result r = transfer(c, dma, table, frame, lines, two_sided, unmapped, brightness);
    {
        // The engine has read the ring's link with the table: the next frame may follow it before this one lands.
        std::lock_guard lk(mutex_);
        c.transferring = false;
        if (r.ok && r.chain_next && epoch == c.epoch)
            c.chained = r.chain_next;
    }
    // The frame ends once its writes have landed: here and now when nothing held them, else on the thread that
    // landed them.
    dma->after_writes([link = landing_, ch, epoch, number, r](bool landed) {
        std::shared_lock board_there(link->mutex);
        if (link->board)
            link->board->land(ch, epoch, number, r, landed);
    });
    {
        std::lock_guard lk(mutex_);
        --callouts_;
        cv_.notify_all();
    }
}

void sim_board::land(unsigned ch, uint64_t epoch, uint64_t number, const transfer_result& r, bool landed)
{
    {
        std::lock_guard lk(mutex_);
        channel& c = ch_[ch];
        if (epoch != c.epoch)
            return;
        c.landed.emplace(number, std::make_pair(r, landed));
        for (auto it = c.landed.begin(); it != c.landed.end() && it->first == c.next_to_end; it = c.landed.erase(it)) {
            const auto& [frame, ok] = it->second;
            if (frame.ok && ok) {
                if (c.completed.size() >= completion_fifo_depth)
                    c.completed.pop_front();
                c.completed.push_back(frame.buffer_index);
                c.last_index = frame.buffer_index;
                c.progress = (c.progress + 1) & 0xFFFF;
                if (frame.interrupt)
                    int_status_ |= 1u << ch;
            } else {
                ++dma_errors_;
            }
            ++c.next_to_end;
            --c.in_flight;
        }
        cv_.notify_all();
    }
    update_line();
}

// Byte i of the ramp is i mod 256 scaled by the brightness (1/256 steps), saturating at 255.
const uint8_t* sim_board::ramp(std::size_t min_length, uint32_t brightness)
{
    if (ramp_->size() < min_length || ramp_brightness_ != brightness) {
        std::size_t n = std::max<std::size_t>(min_length, 4096);
        n = (n + 255) & ~std::size_t(255);
        auto longer = std::make_shared<std::vector<uint8_t>>(n);   // a new one: posted writes may still read the old
        for (std::size_t i = 0; i < n; ++i)
            (*longer)[i] = static_cast<uint8_t>(std::min<uint64_t>(255, (i & 0xFF) * uint64_t{brightness} >> 8));
        ramp_ = std::move(longer);
        ramp_brightness_ = brightness;
    }
    return ramp_->data();
}

// A block of `rows` lines of `line` bytes, line j holding (7 j + column) mod 256 (so line j + 256 repeats line j),
// at the brightness. Frame f's transfer in one-stream order starts at line (183 x 31 x f) mod 256 of it, since
// 7 x 183 = 1 (mod 256).
const uint8_t* sim_board::frame_template(channel& c, uint32_t line, uint64_t rows, uint32_t brightness)
{
    if (!c.frame_template || c.template_line != line || c.template_rows < rows || c.template_brightness != brightness) {
        const uint8_t* r = ramp(static_cast<std::size_t>(line) + 256, brightness);
        auto t = std::make_shared<std::vector<uint8_t>>(static_cast<std::size_t>(rows * line));
        for (uint64_t j = 0; j < rows; ++j)
            std::memcpy(t->data() + j * line, r + ((7 * j) & 0xFF), line);
        c.frame_template = std::move(t);
        c.template_line = line;
        c.template_rows = rows;
        c.template_brightness = brightness;
    }
    return c.frame_template->data();
}

sim_board::transfer_result sim_board::transfer(channel& c, dma_target* dma, const table_ref& table, uint32_t frame,
                                               uint32_t lines, bool two_sided, bool unmapped, uint32_t brightness)
{
    transfer_result res;
    if (table.count == 0 || table.count > max_table_descriptors)
        return res;
    c.table_words.resize(static_cast<std::size_t>(table.count) * 4);
    if (!dma->dma_read(table.address, c.table_words.data(), c.table_words.size() * 4))
        return res;

    // Walk the table: data descriptors up to the end-of-frame one, then the ring link.
    c.segments.clear();
    uint64_t total = 0;
    bool have_data = false, end_of_frame = false;
    uint32_t last_tag = 0;
    for (uint32_t i = 0; i < table.count; ++i) {
        const uint32_t* w = &c.table_words[static_cast<std::size_t>(i) * 4];
        const uint64_t address = static_cast<uint64_t>(w[1]) << 32 | w[0];
        if (w[3] & desc_link) {
            if (w[3] & desc_continue)
                res.chain_next = table_ref{address, w[3] & desc_length_mask};
            break;
        }
        if (end_of_frame)
            continue;
        const uint32_t len = w[3] & desc_length_mask;
        // Descriptors that continue each other on the bus go out as one burst.
        if (len && !c.segments.empty() && c.segments.back().address + c.segments.back().length == address &&
            c.segments.back().length <= UINT32_MAX - len)
            c.segments.back().length += len;
        else if (len)
            c.segments.push_back({address, len});
        total += len;
        have_data = true;
        last_tag = w[2];
        if (w[3] & desc_end_of_frame) {
            end_of_frame = true;
            res.buffer_index = w[2];
            res.interrupt = (w[3] & desc_interrupt) != 0;
        }
    }
    if (!have_data || total == 0)
        return res;
    if (!end_of_frame) {
        res.buffer_index = last_tag;
        res.interrupt = true;
    }

    // Geometry of the transfer.
    const uint64_t sent_lines = two_sided ? 2ull * (lines / 2) : lines;
    const uint64_t line = std::max<uint64_t>(total / sent_lines, 1);
    const uint32_t frame_base = (frame * 31u) & 0xFF;
    const uint64_t total_rows = (total + line - 1) / line;
    const uint64_t address_fault = unmapped ? 1ull << 63 : 0;

    if (!two_sided && line <= template_max_line && total > line && total <= template_max_transfer) {
        // Lines repeat every 256 rows. The template holds a stretch of whole 256-row periods (at least
        // template_stretch bytes) plus 256 rows: a frame up to a stretch long is one slice of it, a longer one goes
        // out stretch by stretch, stepping back a stretch each time, so the source stays small (cache-resident)
        // however large the frame, and each write stays large.
        const uint64_t shift = (183u * frame_base) & 0xFF;
        const uint64_t period_bytes = 256 * line;
        const uint64_t stretch_rows = 256 * ((template_stretch + period_bytes - 1) / period_bytes);
        const uint64_t rows = 256 + std::min<uint64_t>(total_rows, stretch_rows);
        const uint64_t stretch = stretch_rows * line, size = rows * line;
        const uint8_t* t = frame_template(c, static_cast<uint32_t>(line), rows, brightness);
        uint64_t offset = shift * line;   // at most 256 rows into the template
        for (const segment& s : c.segments) {
            for (uint64_t done = 0; done < s.length;) {
                const uint64_t n = std::min<uint64_t>(s.length - done, size - offset);
                if (!dma->dma_write_kept((s.address + done) | address_fault, t + offset, n, c.frame_template))
                    return res;
                done += n;
                offset += n;
                if (offset >= stretch)
                    offset -= stretch;
            }
        }
    } else {
        const uint8_t* r = ramp(ramp_chunk + 256, brightness);
        uint64_t offset = 0;
        for (const segment& s : c.segments) {
            uint64_t address = s.address;
            uint64_t left = s.length;
            while (left) {
                const uint64_t k = offset / line;
                const uint64_t column = offset % line;
                const uint64_t n = std::min(left, line - column);
                uint64_t row = k;
                if (two_sided && k < sent_lines)
                    row = (k % 2 == 0) ? k / 2 : lines - 1 - k / 2;
                const uint32_t first = (frame_base + 7u * static_cast<uint32_t>(row & 0xFF) + column) & 0xFF;
                // The ramp repeats every 256 bytes, so a long piece goes out in ramp-sized chunks.
                for (uint64_t done = 0; done < n;) {
                    const uint64_t m = std::min<uint64_t>(n - done, ramp_chunk);
                    if (!dma->dma_write_kept((address + done) | address_fault, r + first, m, ramp_))
                        return res;
                    done += m;
                }
                address += n;
                offset += n;
                left -= n;
            }
        }
    }
    res.ok = true;
    return res;
}

} // namespace cxp_sim
