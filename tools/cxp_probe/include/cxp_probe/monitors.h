// The board tester's monitors and test tools: the monitor window (board information, PoCXP power, card
// health), the CoaXPress connection test (test packets between board and camera, reported once a second on
// standard output, on its own thread) and the CXP event recorder (the board's timestamped trigger, frame and
// strobe events with the time between them).
//
// GUI thread only, except the connection test's thread, which shares only its atomic running flag with the GUI
// thread and is joined before its test is deleted. Its camera accesses go through the board library's camera
// memory access, which takes the card's camera lock.
#pragma once

#include <ezgui/ezgui.h>
#include <ezgui/log_console.h>
#include <ezgui/monitor_info.h>

#include <cxp_board/cxp_device.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

struct card_handle;

// ---- board information, tester lines ----

class probe_monitor_info : public ezgui_monitor_info {
public:
    using ezgui_monitor_info::ezgui_monitor_info;
    void draw() override;
};

// "v1.05" on board types 384 and 385 (revision x 0.01), else "v<31-24>.<23-16>.<15-0>".
std::string fpga_revision_text(uint32_t board_type, uint32_t revision);

// ---- health monitors ----

struct pocxp {
    card_handle* card = nullptr;
    uint32_t link_count = 4;
    int32_t state[4] = {};
    float voltage_mv[4] = {};
    float current_ma[4] = {};
};

struct card_monitor {
    card_handle* card = nullptr;
    float temperature = 0;
    float fan_speed = 0;
    uint32_t duty = 0;
};

// The PoCXP state text (nullptr for other values).
const char* pocxp_state_text(int32_t state);
// Volts from the low 16 bits of a voltage register (1.25 mV steps).
double pocxp_volts(uint32_t reg);

template <class R> class ezgui_monitor_health : public ezgui_com {
public:
    R record;
    explicit ezgui_monitor_health(card_handle* card) : ezgui_com(1.0f, 0.0f, true) { record.card = card; }
    void update() override;
    void draw() override;
};

template <> void ezgui_monitor_health<pocxp>::update();
template <> void ezgui_monitor_health<pocxp>::draw();
template <> void ezgui_monitor_health<card_monitor>::update();
template <> void ezgui_monitor_health<card_monitor>::draw();

class ezgui_menu_monitor : public ezgui_menu {
public:
    card_handle* card;
    std::unique_ptr<probe_monitor_info> info;
    std::unique_ptr<ezgui_monitor_health<pocxp>> power;
    std::unique_ptr<ezgui_monitor_health<card_monitor>> health;

    explicit ezgui_menu_monitor(card_handle* card);
    void draw_body() override;
};

// ---- connection test ----

class connection_test {
public:
    card_handle* card;
    cxp_device* device;
    uint32_t access_size = 4;
    bool swap = true;
    uint32_t word = 0;
    uint32_t camera_errors = 0;
    uint64_t camera_received = 0;
    uint64_t camera_sent = 0;
    tDiscoveryStatus discovery;
    uint32_t received_sum[8] = {};
    uint32_t error_sum[8] = {};

    connection_test(card_handle* card, cxp_device* device);
    virtual ~connection_test();
    void prepare_link(uint32_t link);
    void run();
    bool link_connected(uint32_t link) const { return (discovery.connected_link_mask >> link) & 1; }

    // Camera registers through the board library's camera memory access; 0 or the access's result.
    int32_t camera_write32(uint32_t address, uint32_t value);
    int32_t camera_read32(uint32_t address, uint32_t* value);
    int32_t camera_write64(uint32_t address, uint64_t value);
    int32_t camera_read64(uint32_t address, uint64_t* value);
};

class ezgui_connection_test : public ezgui_com {
public:
    bool run_switch = false;
    card_handle* card;
    cxp_device* device = nullptr;
    std::unique_ptr<connection_test> test;
    std::unique_ptr<std::thread> thread;
    std::atomic<bool> running{false};

    explicit ezgui_connection_test(card_handle* card_) : ezgui_com(1.0f, 0.0f, true), card(card_) {}
    ~ezgui_connection_test() override;
    void update() override;
    void stop();
    static void test_thread(ezgui_connection_test* panel);
};

// ---- event recorder ----

// Events the recorder takes from the board's FIFO in one refresh at most (the FIFO's depth): a count register
// that reads more than that (a board fault, or garbage from a board gone away) cannot make one frame read for
// ever.
constexpr uint32_t EVENT_FIFO_DEPTH = 1024;

struct event_filter {
    bool kinds[8] = {};
    bool short_only = false;
    float min_interval_us = 5000.0f;
};

struct event_state {
    uint32_t counter = 0;
    uint64_t timestamp = 0;
    uint64_t previous = 0;
};

// Reads the queued events through read (register index -> value), at most EVENT_FIFO_DEPTH, and appends one
// line per shown event to log. Returns the number of events read.
uint32_t drain_events(const std::function<uint32_t(uint32_t)>& read, const event_filter& filter, event_state& state,
                      log_console& log);

class ezgui_menu_cxp_event : public ezgui_com {
public:
    card_handle* card;
    char title[64] = "CXP Event Recorder";
    bool open = false;
    event_state state;
    bool refresh_on = false;
    float refresh_ms = 100.0f;
    event_filter filter;
    float now = 0;
    float last_refresh = 0;
    log_console events;

    explicit ezgui_menu_cxp_event(card_handle* card_) : ezgui_com(1.0f, 0.0f, true), card(card_) {}
    void draw() override;
    // The reading half of draw (no widgets), at time now in seconds.
    void poll(float now_s);
};
