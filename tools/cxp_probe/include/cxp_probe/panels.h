// The board tester's panels: power over CoaXPress, fan and self-test switches (ezgui_ctrl_hd), the CXP link
// settings with the negotiation on a worker thread (ezgui_ctrl_cxp), the board's trigger generator
// (ezgui_ctrl_trigger) and the stream, trigger and link counters (ezgui_ctrl_status).
//
// Every panel holds the tester's one card_handle, which is opened after the panels are built: each reads the
// handle when it uses it. All panel calls run on the GUI thread. The CXP panel's discovery thread shares only
// atomics with it (busy, loop test, retry count and interval) and is joined before the panel's device goes.
// Control-channel transactions on the panel's device take the card's camera lock. While the panel holds a device
// it is the card handle's camera connection, through which the other panels reach camera registers.
#pragma once

#include <ezgui/ezgui.h>

#include <cxp_board/cxp_device.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>

struct card_handle;

// ---- arithmetic and register values, as plain functions ----

// The PoCXP register value for a choice (0 power on, 1 power off, 2 forced on) over four links.
uint32_t pocxp_code(int32_t choice);
uint32_t pocxp_register_value(uint32_t code, uint32_t link_count = 4);

struct trigger_values {
    uint32_t width_8ns;    // register 0x2802
    uint32_t period_8ns;   // register 0x2803
    uint32_t number;       // register 0x2804
};
// Trigger width in us and frame rate in frames per second to 8 ns units. A frame rate below 1 counts as 1, a
// negative width or number as 0, and a width whose product would not fit 32 bits as the largest that fits.
trigger_values trigger_register_values(int32_t width_us, int32_t fps, int32_t number);

// stream_packet_size_max as the device gets it: 512 to 8192, a multiple of 4.
uint32_t clamp_stream_packet_size(uint32_t size);

// The retry count and interval of the negotiation, bounded: count 1 to 1000, interval 0 to 60000 ms.
int32_t clamp_retry_count(int32_t count);
int32_t clamp_retry_interval_ms(int32_t interval);

// Speed choices of the CXP panel.
struct cxp_speed_choice {
    const char* label;
    uint32_t code;
};
extern const cxp_speed_choice CXP_SPEED_CHOICES[7];

// The result text of a failed negotiation (nullptr for a value without one).
const char* discovery_failure_text(int32_t result);

// ---- panels ----

class ezgui_ctrl_hd : public ezgui_com {
public:
    card_handle* card;
    uint32_t pocxp_links = 4;
    uint32_t pocxp_written = 0;   // the last value written to register 0x300
    int32_t pocxp_choice = 0;
    int32_t pocxp_applied = 0;    // code last applied
    int32_t fan_duty = 40;
    bool fan_auto = true;
    bool gpio_self_test = false;
    bool rxtx_self_test = false;
    bool* recorder_open = nullptr;   // bound by the main window
    bool recorder_placeholder = false;

    explicit ezgui_ctrl_hd(card_handle* card_) : ezgui_com(1.0f, 0.0f, true), card(card_) {}
    void update() override;
    void draw() override;
};

class ezgui_ctrl_cxp : public ezgui_com {
public:
    card_handle* card;
    std::unique_ptr<cxp_device> device;   // null until the first negotiation request succeeds in making one
    tCxpArgv settings{};
    std::unique_ptr<std::thread> discovery;
    std::atomic<bool> busy{false};
    uint32_t link_mask = 0xF;
    bool auto_speed = true;
    int32_t speed_choice = 2;
    bool auto_links = true;
    uint32_t link_count = 4;
    bool connection[4] = {true, true, true, true};
    bool init_stage1 = true, init_stage2 = true, fec_enable = true, hsup_enable = false;
    bool requested = false;
    bool done = false;
    std::atomic<bool> loop_test{false};
    uint32_t negotiation_count = 0;
    std::atomic<int32_t> retry_interval_ms{0};
    std::atomic<int32_t> retry_count{3};

    // Makes the device after a successful claim; tests replace it to show a device that cannot be made.
    std::unique_ptr<cxp_device> (*make_device)(card_handle* card, uint32_t board_type, uint32_t board_links,
                                               uint32_t link_mask) = &default_make_device;
    static std::unique_ptr<cxp_device> default_make_device(card_handle* card, uint32_t board_type,
                                                           uint32_t board_links, uint32_t link_mask);

    explicit ezgui_ctrl_cxp(card_handle* card_) : ezgui_com(1.0f, 0.0f, true), card(card_) {}
    ~ezgui_ctrl_cxp() override;
    ezgui_ctrl_cxp(const ezgui_ctrl_cxp&) = delete;
    ezgui_ctrl_cxp& operator=(const ezgui_ctrl_cxp&) = delete;

    void tick() override;
    void draw() override;
    static void discovery_thread(ezgui_ctrl_cxp* panel);
    // The state text: negotiating, finished, or no connection yet.
    const char* state_text() const;

private:
    void make_device_after_claim();
    void refresh_settings();
};

class ezgui_ctrl_trigger : public ezgui_com {
public:
    card_handle* card;
    int32_t mode = 0;
    int32_t mode_written = 0;
    int32_t frame_rate = 187;
    int32_t width_us = 1000;
    int32_t number = 0;
    bool software_clicked = false;
    bool input_changed = false;
    int32_t input_index = 0;
    bool recorder = false;
    bool rising_clicked = false;
    bool falling_clicked = false;

    explicit ezgui_ctrl_trigger(card_handle* card_) : ezgui_com(1.0f, 0.0f, true), card(card_) {}
    void tick() override;
    void draw() override;
};

class ezgui_ctrl_status : public ezgui_com {
public:
    card_handle* card;
    uint32_t stream_status = 0, link_status = 0, camera_fps = 0, triggers_sent = 0, triggers_acked = 0;
    uint32_t frame_size_byte = 0, frame_buffer_space_used = 0, frame_buffer_status = 0, dma_desc_available = 0;
    uint32_t packets[4] = {}, crc_errors[4] = {}, size_errors[4] = {}, idle_errors[4] = {};

    explicit ezgui_ctrl_status(card_handle* card_) : ezgui_com(1.0f, 0.0f, true), card(card_) {}
    void update() override;
    void draw() override;
    bool triggers_match() const { return triggers_sent == triggers_acked; }
    bool link_clean(int link) const { return crc_errors[link] == 0 && size_errors[link] == 0 && idle_errors[link] == 0; }
};
