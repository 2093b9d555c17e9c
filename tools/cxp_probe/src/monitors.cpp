/*
 * Shows the board's state and runs two diagnostics, the link connection test and the event
 * recorder. The health panels copy registers into a record in update and print it in draw. The
 * connection test compares packet and error counts of camera and card: update starts and stops it
 * with run_switch, and a worker thread repeats its run about once a second. The event recorder
 * polls a queue of time-stamped events from draw and logs the time between them. Direct register
 * access does nothing while the card is closed.
 */
#include "cxp_probe/monitors.h"
#include "cxp_probe/main_window.h"

#include <cxp_board/camera_memory.h>
#include <cxp_board/card_handle.h>
#include <cxp_board/card_regs.h>
#include <cxp_board/pcie_client.h>
#include <cxp_devif/devif.h>
#include <ezgui/item_probe.h>

#include <imgui.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <thread>

namespace {

constexpr uint32_t REG_POCXP_STATE = 0x320;
constexpr uint32_t REG_POCXP_VOLTAGE = 0x330;   // + link
constexpr uint32_t REG_POCXP_CURRENT = 0x340;   // + link

constexpr uint32_t CAM_TEST_MODE = 0x401C;
constexpr uint32_t CAM_TEST_SELECTOR = 0x4020;
constexpr uint32_t CAM_TEST_ERRORS = 0x4024;
constexpr uint32_t CAM_TEST_SENT = 0x4028;
constexpr uint32_t CAM_TEST_RECEIVED = 0x4030;
constexpr uint32_t LINK_TEST_COUNTING = 0x05;   // in the link's bank 0x1000 + 0x100 link
constexpr uint32_t LINK_TEST_RECEIVED = 0x3C;
constexpr uint32_t LINK_TEST_ERRORS = 0x3D;

constexpr uint32_t REG_EVENT_TIME_LOW = 0x400;
constexpr uint32_t REG_EVENT_TIME_HIGH = 0x401;
constexpr uint32_t REG_EVENT_KIND = 0x402;
constexpr uint32_t REG_EVENT_COUNT = 0x403;
constexpr uint32_t REG_EVENT_CLEAR = 0x404;

bool handle_open(const card_handle* card) { return card_is_open(card); }

// Gives 0 when the card is not open, so callers cannot tell that from a register holding 0.
uint32_t read_direct(card_handle* card, uint32_t index) { return handle_open(card) ? ioctl_read_reg(card, index) : 0; }
void write_direct(card_handle* card, uint32_t index, uint32_t value)
{
    if (handle_open(card))
        ioctl_write_reg(card, index, value);
}
// Each link has a bank of 0x100 registers: link 2 with register 0x3C is 0x123C.
uint32_t link_reg(uint32_t link, uint32_t r) { return 0x1000 + 0x100 * link + r; }

// Takes bytes from the low end and pushes them in from the right: 0x0102030405060708 becomes
// 0x0807060504030201.
uint64_t reverse_bytes(uint64_t v)
{
    uint64_t r = 0;
    for (int i = 0; i < 8; ++i)
        r = (r << 8) | ((v >> (8 * i)) & 0xFF);
    return r;
}

// The index is the event kind, as in EVENT_LINES, so the two tables must keep the same order. The
// padding aligns the labels and is trimmed where a label serves as a probe name.
const char* const EVENT_LABELS[8] = {"trigger_rising     ", "trigger_falling    ", "trigger_ack_rising ",
                                     "trigger_ack_falling", "frame_sof          ", "frame_eof          ",
                                     "strobe_rising      ", "strobe_falling     "};
const char* const EVENT_LINES[8] = {
    "Index %u trigger_rising_etime  is %.2f us\n", "Index %u trigger_falling_etime is %.2f us\n",
    "Index %u trigger_ack_r_etime   is %.2f us\n", "Index %u trigger_ack_f_etime   is %.2f us\n",
    "Index %u frame_sof_etime       is %.2f us\n", "Index %u frame_eof_etime       is %.2f us\n",
    "Index %u strobe_rising_etime   is %.2f us\n", "Index %u strobe_falling_etime  is %.2f us\n"};

} // namespace

// ---- board information ----

std::string fpga_revision_text(uint32_t board_type, uint32_t revision)
{
    char text[64];
    // These two board types hold the revision in hundredths: 123 gives v1.23. The others pack it
    // in 8, 8 and 16 bits: 0x01020003 gives v1.2.3.
    if (board_type == 384 || board_type == 385)
        std::snprintf(text, sizeof text, "v%0.2f", revision * 0.01);
    else
        std::snprintf(text, sizeof text, "v%u.%u.%u", revision >> 24, (revision >> 16) & 0xFF, revision & 0xFFFF);
    return text;
}

void probe_monitor_info::draw()
{
    // At the right edge, beside the main window (which fills the rest of the program's window).
    ImGui::SetWindowPos(ImVec2(std::max(ImGui::GetIO().DisplaySize.x - PROBE_MONITOR_WIDTH + 10.0f, 10.0f), 10.0f),
                        ImGuiCond_Always);
    // Kept in a local so that the text outlives the pointer handed to ImGui.
    const std::string model_text = model();
    ImGui::TextUnformatted(model_text.c_str());
    ImGui::Text("Product ID  : %s", serial().c_str());
    ImGui::Text("Board Index : %d", board_info.board_index);
    ImGui::Text("  EZGUI version : %d.%d.%d", 1, 2, 2);
    ImGui::Text("CXP-DRV version : %d.%d.%d", 1, 2, 11);
    ImGui::Text("PCI-IO  version : %d.%d.%d", 1, 1, 4);
    const uint32_t drv = board_info.driver_version;
    ImGui::Text("PCI-DRV version : %u.%u.%u", drv >> 24, (drv >> 16) & 0xFF, drv & 0xFFFF);
    ImGui::Text("FPGA revision     : %s", fpga_revision_text(board_info.board_type, fpga_version).c_str());
    ImGui::Text("FPGA dfx index    : %u", design_index);
    ImGui::Text("FPGA complie date : %08X", reg_0x113);
    ImGui::Text("FPGA complie time : %08X", reg_0x114);
    const pcie_link_view link = decode_pcie_link_status(link_status);
    ImGui::Text("PCIe x%u, current speed %0.1f Gb/s", link.lanes, link.speed_gbps);
    ImGui::Text("PCIe MaxPayloadSize is %u byte", link.max_payload);
}

// ---- health ----

const char* pocxp_state_text(int32_t state)
{
    // Covers the four values of a two-bit field; for others it returns null, which draw prints as
    // nothing.
    switch (state) {
    case 0: return "PowerOff ";
    case 1: return "Sensing  ";
    case 2: return "PoInit   ";
    case 3: return "Power24V ";
    default: return nullptr;
    }
}

// One count is 1.25 mV and only the low 16 bits count: 19200 gives 24.0 V.
double pocxp_volts(uint32_t reg) { return 1.25 * (reg & 0xFFFF) / 1000.0; }

// Refreshes state, voltage and current of each link. Without an open card the record keeps its
// last values. The limit of 4 holds even when link_count is larger.
template <> void ezgui_monitor_health<pocxp>::update()
{
    if (!record.card || record.card->dev_handle == 0)
        return;
    const uint32_t a = read_card_reg(record.card, REG_POCXP_STATE);
    for (uint32_t j = 0; j < record.link_count && j < 4; ++j) {
        // Two bits per link, link 0 lowest: 0xE4 gives the states 0, 1, 2 and 3 for links 0 to 3.
        record.state[j] = static_cast<int32_t>((a >> (2 * j)) & 3);
        record.voltage_mv[j] = static_cast<float>(1.25 * (read_card_reg(record.card, REG_POCXP_VOLTAGE + j) & 0xFFFF));
        // The low 16 bits are a signed number of mA: 0xFFFF is -1, not 65535.
        record.current_ma[j] =
            static_cast<float>(static_cast<int16_t>(read_card_reg(record.card, REG_POCXP_CURRENT + j) & 0xFFFF));
    }
}

template <> void ezgui_monitor_health<pocxp>::draw()
{
    for (uint32_t j = 0; j < record.link_count && j < 4; ++j) {
        const char* state = pocxp_state_text(record.state[j]);
        ImGui::Text("Link %u %s%0.3f V %0.3f A ", j, state ? state : "", record.voltage_mv[j] / 1000.0,
                    record.current_ma[j] / 1000.0);
    }
}

// Asks the driver for a 32-byte health block and picks three 4-byte values from it.
template <> void ezgui_monitor_health<card_monitor>::update()
{
    if (!record.card || record.card->dev_handle == 0)
        return;
    uint8_t health[32] = {};
    uint32_t returned = 0;
    // A failed request may have left part of the block filled, so it is cleared and the panel
    // shows zeros rather than old or mixed values.
    if (!handle_open(record.card) ||
        !cxp::devif::control(record.card->dev_handle, cxp_driver::IOCTL_PCIE_GET_HEALTH, nullptr, 0, health,
                             sizeof health, &returned))
        std::memset(health, 0, sizeof health);
    // Copied bytewise because health is a plain byte array, which must not be read through
    // pointers to other types.
    std::memcpy(&record.duty, health + 8, 4);
    std::memcpy(&record.fan_speed, health + 12, 4);
    std::memcpy(&record.temperature, health + 16, 4);
}

template <> void ezgui_monitor_health<card_monitor>::draw()
{
    ImGui::Text("FPGA temperature is %0.2f ", record.temperature);
    ImGui::Text("Fan duty is %u %% ", record.duty);
    ImGui::Text("Fan speed is %0.2f per second ", record.fan_speed);
}

ezgui_menu_monitor::ezgui_menu_monitor(card_handle* card_)
    : ezgui_menu("Win Monitor", ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoMove |
                                     ImGuiWindowFlags_AlwaysAutoResize),
      card(card_)
{
    info = std::make_unique<probe_monitor_info>(card);
    power = std::make_unique<ezgui_monitor_health<pocxp>>(card);
    health = std::make_unique<ezgui_monitor_health<card_monitor>>(card);
    add_component("C_info", info.get());
    add_component("C_pocxp", power.get());
    add_component("C_health", health.get());
}

void ezgui_menu_monitor::draw_body()
{
    ImGui::Text("GUI Complie Date : %s ", __DATE__);
    ImGui::Text("GUI Complie Time : %s ", __TIME__);
}

// ---- connection test ----

connection_test::connection_test(card_handle* card_, cxp_device* device_)
    : card(card_), device(device_), discovery(device_->get_discovery_status())
{
}

// Undoes what starting the test set up: counting is switched off on the connected links, then the
// camera leaves test mode. The worker thread must have ended by now, which
// ezgui_connection_test::stop sees to.
connection_test::~connection_test()
{
    word = 0;
    for (uint32_t i = 0; i < 8; ++i)
        if (link_connected(i))
            write_direct(card, link_reg(i, LINK_TEST_COUNTING), 0);
    camera_write32(CAM_TEST_MODE, 0);
}

// Camera registers through the board library's camera memory access: 32-bit ones swapped, 64-bit ones in
// memory order (most significant word first on the wire). A failed read leaves the value as it was.
namespace {
// The type of value picks the access: 8 bytes are read in memory order and then reversed, 4 bytes
// are swapped by the library. Returns 0 on success.
template <class T>
int32_t camera_read(card_handle* card, uint32_t address, T* value)
{
    constexpr bool wide = sizeof(T) == 8;
    T v = 0;
    int64_t size = sizeof v;
    const int32_t rc = remote_device_read(card, address, &v, &size, false, wide, 0);
    if (rc == 0)
        *value = wide ? reverse_bytes(v) : v;
    return rc;
}
} // namespace

int32_t connection_test::camera_write32(uint32_t address, uint32_t value)
{
    return remote_device_write(card, address, &value, sizeof value, false);
}

int32_t connection_test::camera_read32(uint32_t address, uint32_t* value) { return camera_read(card, address, value); }

int32_t connection_test::camera_write64(uint32_t address, uint64_t value)
{
    return remote_device_write(card, address, &value, sizeof value, true);
}

int32_t connection_test::camera_read64(uint32_t address, uint64_t* value) { return camera_read(card, address, value); }

// Zeroes the camera's counters for one link and starts the card's counting there.
void connection_test::prepare_link(uint32_t link)
{
    // The selector decides which connection the counter registers below refer to, so it is written
    // first.
    camera_write32(CAM_TEST_SELECTOR, discovery.links[link].DeviceConnectionID);
    camera_write32(CAM_TEST_ERRORS, 0);
    camera_write64(CAM_TEST_RECEIVED, 0);
    camera_write64(CAM_TEST_SENT, 0);
    write_direct(card, link_reg(link, LINK_TEST_COUNTING), 1);
    // The values are thrown away. run adds each reading to a sum, which counts on a read starting
    // the counter again, so these two reads keep earlier counts out of the sums.
    read_direct(card, link_reg(link, LINK_TEST_RECEIVED));
    read_direct(card, link_reg(link, LINK_TEST_ERRORS));
}

// One round of the test, on the worker thread: stop counting on all eight links, wait 10 ms, read
// and print both sides' counts for each connected link, then count again.
void connection_test::run()
{
    std::printf("**********************************\n");
    for (uint32_t i = 0; i < 8; ++i)
        write_direct(card, link_reg(i, LINK_TEST_COUNTING), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    for (uint32_t i = 0; i < 8; ++i) {
        if (!link_connected(i))
            continue;
        camera_write32(CAM_TEST_SELECTOR, discovery.links[i].DeviceConnectionID);
        // A failed read leaves the member as it was, so the line printed below then repeats the
        // earlier value.
        camera_read32(CAM_TEST_ERRORS, &camera_errors);
        camera_read64(CAM_TEST_RECEIVED, &camera_received);
        std::printf("通道 %u 上传错误计数 %u 上传数据包计数 %" PRIu64 "\n", i, camera_errors, camera_received);
        // The card's counts are summed over the rounds, whereas the camera's are printed as read.
        received_sum[i] += read_direct(card, link_reg(i, LINK_TEST_RECEIVED));
        error_sum[i] += read_direct(card, link_reg(i, LINK_TEST_ERRORS));
        std::printf("通道 %u 接收错误计数 %u 接收数据包计数 %u \n", i, error_sum[i], received_sum[i]);
        camera_read64(CAM_TEST_SENT, &camera_sent);
        std::printf("通道 %u 相机端下发数据包计数 %" PRIu64 " \n", i, camera_sent);
    }
    // Counting resumes after all links are read, so the links share the same pause.
    for (uint32_t i = 0; i < 8; ++i)
        if (link_connected(i))
            write_direct(card, link_reg(i, LINK_TEST_COUNTING), 1);
    std::printf("**********************************\n");
    std::fflush(stdout);
}

ezgui_connection_test::~ezgui_connection_test()
{
    stop();
}

// Does nothing when no test runs, so the destructor can call it in any state.
void ezgui_connection_test::stop()
{
    if (!test)
        return;
    // The thread uses test, so it is told to end and joined before test is deleted.
    running.store(false);
    if (thread && thread->joinable())
        thread->join();
    thread.reset();
    test.reset();
    std::printf("*****************************************\n* Connection Test Stopped!\n"
                "*****************************************\n");
    std::fflush(stdout);
}

// Follows run_switch: starts a test when it is on, none runs and a device is known, and stops a
// running one when it goes off. With neither change it does nothing.
void ezgui_connection_test::update()
{
    if (run_switch && !test && device) {
        test = std::make_unique<connection_test>(card, device);
        for (uint32_t i = 0; i < 8; ++i)
            if (test->link_connected(i))
                test->prepare_link(i);
        // Test mode goes on after all links have cleared counters, and the thread starts last, so
        // its first run finds everything set up.
        test->camera_write32(CAM_TEST_MODE, 1);
        running.store(true);
        thread = std::make_unique<std::thread>(&ezgui_connection_test::test_thread, this);
        std::printf("*****************************************\n* Connection Test Started!\n"
                    "*****************************************\n");
        std::fflush(stdout);
    } else if (!run_switch && test) {
        stop();
    }
}

void ezgui_connection_test::test_thread(ezgui_connection_test* panel)
{
    while (panel->running.load()) {
        panel->test->run();
        // The pause of about a second is cut into 1 ms steps, so that stop, which joins on the
        // GUI's thread, need not wait for all of it.
        for (int i = 0; i < 1000 && panel->running.load(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// ---- event recorder ----

uint32_t drain_events(const std::function<uint32_t(uint32_t)>& read, const event_filter& filter, event_state& state,
                      log_console& log)
{
    // Reads the queue length once, so events arriving during the loop are left for the next call.
    // The cap bounds the loop should the register return something larger than the queue can hold.
    const uint32_t queued = read(REG_EVENT_COUNT);
    const uint32_t n = queued < EVENT_FIFO_DEPTH ? queued : EVENT_FIFO_DEPTH;
    for (uint32_t e = 0; e < n; ++e) {
        // Time and kind are read for each event, also for those the filter then drops.
        const uint64_t high = read(REG_EVENT_TIME_HIGH);
        const uint64_t low = read(REG_EVENT_TIME_LOW);
        const uint64_t timestamp = (high << 32) | low;
        const uint32_t kind = read(REG_EVENT_KIND);
        // A kind outside the tables or switched off is skipped without touching state, so
        // intervals run between events of the chosen kinds.
        if (kind >= 8 || !filter.kinds[kind])
            continue;
        // The first logged event has no predecessor and shows 0. After one at 1000, an event at
        // 1500 gives 500 steps, printed as 5.00 us.
        const uint64_t interval = state.counter == 0 ? 0 : timestamp - state.previous;
        state.previous = timestamp;
        state.timestamp = timestamp;
        const float us = static_cast<float>(interval) / 100.0f;   // 10 ns steps
        // previous has already moved on, so an interval too long to be logged still ends here and
        // the next one is measured from this event. The index counts logged lines only.
        if (filter.short_only && us > filter.min_interval_us)
            continue;
        log.printf(EVENT_LINES[kind], state.counter, static_cast<double>(us));
        ++state.counter;
    }
    return n;
}

// Takes the time in seconds, while refresh_ms is in milliseconds.
void ezgui_menu_cxp_event::poll(float now_s)
{
    now = now_s;
    // While refresh is off, each call clears the card's queue and restarts the numbering, so
    // switching it on begins with fresh events. last_refresh moves along, so the first drain comes
    // a full interval later.
    if (!refresh_on) {
        state = event_state{};
        write_card_reg(card, REG_EVENT_CLEAR, 1);
        last_refresh = now;
        return;
    }
    if (now - last_refresh > refresh_ms / 1000.0f) {
        last_refresh = now;
        drain_events([this](uint32_t reg) { return read_card_reg(card, reg); }, filter, state, events);
    }
}

// Also drives the polling, so no events are read while the window is closed.
void ezgui_menu_cxp_event::draw()
{
    if (!open)
        return;
    ImGui::SetNextWindowSize(ImVec2(500, 400), ImGuiCond_FirstUseEver);
    if (ImGui::Begin(title, &open, ImGuiWindowFlags_NoCollapse)) {
        ImGui::Checkbox("打开事件刷新", &refresh_on);
        ezgui_probe_item("event refresh");
        ImGui::SameLine();
        ImGui::Checkbox("仅显示最小事件间隔", &filter.short_only);
        ImGui::InputFloat("刷新时间 ms", &refresh_ms, 0, 0, "%.3f", ImGuiInputTextFlags_CharsScientific);
        ImGui::InputFloat("最小事件间隔 us", &filter.min_interval_us, 0, 0, "%.3f",
                          ImGuiInputTextFlags_CharsScientific);
        for (int k = 0; k < 8; ++k)
        {
            ImGui::Checkbox(EVENT_LABELS[k], &filter.kinds[k]);
            std::string probe = EVENT_LABELS[k];
            // Cuts the padding: the probe name for kind 4 is "frame_sof".
            probe.erase(probe.find_last_not_of(' ') + 1);
            ezgui_probe_item(probe.c_str());
        }
        poll(static_cast<float>(ezgui_time()));
        events.draw("events", nullptr, false);
    }
    // ImGui wants End after each Begin, whatever Begin returned, so it stands outside the if.
    ImGui::End();
}
