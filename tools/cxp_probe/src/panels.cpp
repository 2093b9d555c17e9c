/*
 * Draws the probe's ImGui panels and carries their settings to the card. Each draw() edits plain
 * fields and notes clicks; update() or tick() then turns those fields into register writes, driver
 * controls or a link negotiation, while the status panel goes the other way and reads registers
 * for its draw(). Negotiation blocks, so the CXP panel runs it on a worker thread. That thread and
 * the UI share the atomics busy, loop_test, retry_count and retry_interval_ms. A tick() should
 * follow each trigger draw() once, because the button flags are replaced only by the next draw().
 */
#include "cxp_probe/panels.h"

#include <cxp_board/card_handle.h>
#include <cxp_board/card_regs.h>
#include <cxp_board/cof_device.h>
#include <cxp_board/pcie_client.h>
#include <cxp_devif/devif.h>
#include <ezgui/item_probe.h>

#include <imgui.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

namespace {

constexpr uint32_t REG_POCXP = 0x300;
constexpr uint32_t REG_TRIG_MODE = 0x2800;
constexpr uint32_t REG_TRIG_WIDTH = 0x2802;
constexpr uint32_t REG_TRIG_PERIOD = 0x2803;
constexpr uint32_t REG_TRIG_NUMBER = 0x2804;
constexpr uint32_t REG_TRIG_APPLY = 0x2805;
constexpr uint32_t REG_TRIG_COMMAND_EDGE = 0x280F;
constexpr uint32_t REG_TRIG_INPUT = 0x2810;
constexpr uint32_t EDGE_RISING = 1;
constexpr uint32_t EDGE_FALLING = 3;
constexpr uint32_t TRIGGER_CLOCK_HZ = 125000000;   // 8 ns units

constexpr uint32_t BOARD_TYPE_FIBRE_A = 388;
constexpr uint32_t BOARD_TYPE_FIBRE_B = 389;

// The position of a name is its bit number in REG_TRIG_INPUT: FPGA_DIN1 at index 8 is selected by
// writing 0x100. Reordering the list therefore changes which input a menu entry selects.
const char* const TRIGGER_INPUTS[12] = {"FPGA_IIN1",      "FPGA_IIN2",      "FPGA_IIN3",  "FPGA_IIN4",
                                        "FPGA_EXT_IIN11", "FPGA_EXT_IIN12", "FPGA_EXT_IIN13", "FPGA_EXT_IIN14",
                                        "FPGA_DIN1",      "FPGA_DIN2",      "FPGA_TTLIO11", "FPGA_TTLIO12"};

bool handle_open(const card_handle* card) { return card_is_open(card); }

// A register read at its index as it stands (no window relocation); 0 without an open handle.
uint32_t read_direct(card_handle* card, uint32_t index)
{
    return handle_open(card) ? ioctl_read_reg(card, index) : 0;
}

void star_line() { std::printf("******************************************************\n"); }

} // namespace

// speed_choice is an index into this table. The popup loop and the clamps to 0..6 repeat its
// length, so they must change together with it.
const cxp_speed_choice CXP_SPEED_CHOICES[7] = {{"CXP-1", 0x28}, {"CXP-2", 0x30}, {"CXP-3", 0x38}, {"CXP-5", 0x40},
                                               {"CXP-6", 0x48}, {"CXP-10", 0x50}, {"CXP-12", 0x58}};

// Maps the radio button index to a two-bit code: 0 gives 0, 1 gives 2 and 2 gives 3. An index
// outside these falls back to 0, the same code as the first button.
uint32_t pocxp_code(int32_t choice)
{
    switch (choice) {
    case 1: return 2;
    case 2: return 3;
    default: return 0;
    }
}

// Repeats the code in one two-bit field per link, link 0 lowest. Code 2 on four links gives 2 + 8
// + 32 + 128 = 0xAA, and code 3 gives 0xFF. No links gives 0.
uint32_t pocxp_register_value(uint32_t code, uint32_t link_count)
{
    uint32_t value = 0;
    // Sixteen fields fill the 32-bit value; a seventeenth would shift by 32, which is undefined
    // for this type.
    for (uint32_t i = 0; i < link_count && i < 16; ++i)
        value |= (code & 3) << (2 * i);
    return value;
}

// Converts panel units to 8 ns clock counts. A width of 10 us becomes 10000 ns >> 3 = 1250, and 50
// fps becomes 125000000 / 50 = 2500000. Negative widths and numbers become 0, and a rate below 1
// becomes 1 so that the division is defined.
trigger_values trigger_register_values(int32_t width_us, int32_t fps, int32_t number)
{
    // The largest width, 4294967 us, whose product with 1000 still fits in 32 bits; a longer one
    // would wrap round to a short pulse.
    constexpr uint32_t WIDTH_MAX_US = UINT32_MAX / 1000;
    const uint32_t width = width_us < 0 ? 0 : std::min(static_cast<uint32_t>(width_us), WIDTH_MAX_US);
    const uint32_t rate = fps < 1 ? 1 : static_cast<uint32_t>(fps);
    return {(width * 1000) >> 3, TRIGGER_CLOCK_HZ / rate, number < 0 ? 0u : static_cast<uint32_t>(number)};
}

// Keeps the size within 0x200..0x2000 and rounds it down to a multiple of 4, so 0x1003 becomes
// 0x1000. Both limits are multiples of 4 themselves, so rounding cannot take a size below the
// minimum.
uint32_t clamp_stream_packet_size(uint32_t size)
{
    if (size > 0x2000)
        return 0x2000;
    if (size < 0x200)
        return 0x200;
    return size & ~3u;
}

// The lower limit of 1 matches the discovery loop, which connects once before it looks at the
// count.
int32_t clamp_retry_count(int32_t count) { return std::clamp(count, 1, 1000); }
int32_t clamp_retry_interval_ms(int32_t interval) { return std::clamp(interval, 0, 60000); }

// The texts carry their own newline. Any other result, 0 included, gives nullptr, so the caller
// must test the pointer before printing.
const char* discovery_failure_text(int32_t result)
{
    switch (result) {
    case -1: return "CXP Discovery Failed, CXP ERROR_ONE_DEVICE_ONLY    \n";
    case -2: return "CXP Discovery Failed, CXP ERROR_NO_DEVICE_FOUND    \n";
    case -3: return "CXP Discovery Failed, CXP ERROR_WR_REMOTE_DEVICE   \n";
    case -4: return "CXP Discovery Failed, CXP ERROR_VERSION_COMPATIBLE \n";
    case -5: return "CXP Discovery Failed, CXP ERROR_SETTING_PARAMETER  \n";
    case -6: return "CXP Discovery Failed, CXP ERROR_DISCOVERY_NEGOTIATE\n";
    case -7: return "CXP Discovery Failed, CXP ERROR_OVER_MAX_CTRL_SIZE \n";
    case -8: return "CXP Discovery Failed, CXP ERROR_MULTI_DEVICE_FOUND \n";
    case -9: return "CXP Discovery Failed, CXP ERROR_RT_DEV_CONFLICT    \n";
    case -10: return "CXP Discovery Failed, CXP WARNING_CXP_DOWNGRADE    \n";
    default: return nullptr;
    }
}

// ---- hardware panel ----

void ezgui_ctrl_hd::update()
{
    // Comparing with the last applied code limits the PoCXP write to real changes, although
    // update() may be called again and again. The fan control below has no such memory and is sent
    // on each call with an open card.
    const auto code = static_cast<int32_t>(pocxp_code(pocxp_choice));
    if (code != pocxp_applied) {
        pocxp_applied = code;
        pocxp_written = pocxp_register_value(static_cast<uint32_t>(code), pocxp_links);
        write_card_reg(card, REG_POCXP, pocxp_written);
    }
    if (!handle_open(card))
        return;
    uint32_t returned = 0;
    if (fan_auto) {
        cxp::devif::control(card->dev_handle, cxp_driver::IOCTL_PCIE_FAN_AUTO, nullptr, 0, nullptr, 0, &returned);
    } else {
        // The slider's range does not bind a value typed into it, since ImGui accepts out-of-range
        // keyboard input by default, so the duty is limited again here.
        const uint32_t duty = static_cast<uint32_t>(std::clamp(fan_duty, 0, 100));
        cxp::devif::control(card->dev_handle, cxp_driver::IOCTL_PCIE_FAN_SET_DUTY, &duty, sizeof duty, nullptr, 0,
                            &returned);
    }
}

void ezgui_ctrl_hd::draw()
{
    ImGui::TextUnformatted("PoCXP 电源控制.");
    // The last argument of each button is the value stored in pocxp_choice, and pocxp_code()
    // depends on these numbers.
    ImGui::RadioButton("PoCXP 加电", &pocxp_choice, 0);
    ezgui_probe_item("pocxp on");
    ImGui::SameLine();
    ImGui::RadioButton("PoCXP 断电", &pocxp_choice, 1);
    ezgui_probe_item("pocxp off");
    ImGui::SameLine();
    ImGui::RadioButton("PoCXP 强制加电", &pocxp_choice, 2);
    ezgui_probe_item("pocxp forced");
    ImGui::SliderInt("风扇功率", &fan_duty, 0, 100, "%d");
    ImGui::SameLine();
    ImGui::Checkbox("自动控制##fan", &fan_auto);
    ImGui::TextUnformatted("自检控制.");
    ImGui::Checkbox("GPIO自检", &gpio_self_test);
    ImGui::SameLine();
    ImGui::Checkbox("RX/TX数据收发自检(必须先与相机建立连接)", &rxtx_self_test);
    ezgui_probe_item("connection test");
    ImGui::SameLine();
    // ImGui needs a bool to write to. Without a recorder window to control, the tick lands in the
    // placeholder.
    ImGui::Checkbox("CXP事件工具", recorder_open ? recorder_open : &recorder_placeholder);
    ezgui_probe_item("event tool");
}

// ---- CXP panel ----

std::unique_ptr<cxp_device> ezgui_ctrl_cxp::default_make_device(card_handle* card, uint32_t board_type,
                                                                uint32_t board_links, uint32_t link_mask)
{
    // Two board types get the cof_device variant; any other type gets the plain cxp_device. Both
    // take the same links and mask, so the rest of the panel need not know which one it holds.
    if (board_type == BOARD_TYPE_FIBRE_A || board_type == BOARD_TYPE_FIBRE_B)
        return std::make_unique<cof_device>(card, board_links, link_mask);
    return std::make_unique<cxp_device>(card, board_links, link_mask);
}

// The join comes first because the worker uses this panel, its device and the card, and because
// destroying a joinable std::thread ends the program. It can take a while: the worker finishes its
// remaining attempts and its closing delay. The card must outlive the panel.
ezgui_ctrl_cxp::~ezgui_ctrl_cxp()
{
    if (discovery && discovery->joinable())
        discovery->join();
    if (device) {
        ioctl_release_links(card);
        // Cleared before the device is destroyed, so that the card is not left pointing at a freed
        // object.
        card->camera = nullptr;
        device.reset();
    }
}

// Claims the links, then builds the device from the board type and link count that the driver
// reports. Each failure clears requested; otherwise tick() would try again, and print again, on
// every call.
void ezgui_ctrl_cxp::make_device_after_claim()
{
    if (!handle_open(card)) {
        std::printf("PCIe Device was not found!\n");
        std::fflush(stdout);
        requested = false;
        return;
    }
    if (!ioctl_claim_links(card, link_mask)) {
        // Most often another program holds the links.
        std::printf("CXP link claim failed, Error: %d\n", static_cast<int>(cxp::devif::last_error()));
        std::fflush(stdout);
        requested = false;
        return;
    }
    cxp_driver::PCIE_BOARD_INFO info{};
    cxp_driver::PCIE_FPGA_STATUS status{};
    const bool known = ioctl_get_board_info(card, &info) && ioctl_get_fpga_status(card, &status);
    std::unique_ptr<cxp_device> made;
    if (known) {
        // An exception from the factory must not leave this function, as the claimed links would
        // then stay claimed. It is turned into an empty pointer and handled with the other
        // failures below.
        try {
            made = make_device(card, info.board_type, status.link_count, link_mask);
        } catch (const std::exception&) {
            made.reset();
        }
    }
    if (!made) {
        // The links were claimed for a device that does not exist: give them back.
        ioctl_release_links(card);
        requested = false;
        return;
    }
    device = std::move(made);
    card->camera = device.get();   // the board library's camera memory access reaches the camera through it
    // Starts from the device's own values, so that fields refresh_settings() does not fill, such
    // as stream_packet_size_max, hold something the device supplied.
    settings = device->get_argv();
}

// Copies the checkbox states into the argument block. The two stage boxes act as bits 1 and 2:
// both ticked give 3, only the second gives 2, none gives 0. The Fec box travels in link_select.
void ezgui_ctrl_cxp::refresh_settings()
{
    settings.stage = init_stage1 && init_stage2 ? 3 : init_stage1 ? 1 : init_stage2 ? 2 : 0;
    settings.link_select = fec_enable ? 1 : 0;
    settings.hs_up = hsup_enable ? 1 : 0;
    settings.link_count = link_count;
    settings.auto_speed = auto_speed ? 1 : 0;
    settings.auto_links = auto_links ? 1 : 0;
    settings.speed_code = CXP_SPEED_CHOICES[std::clamp(speed_choice, 0, 6)].code;
}

// Advances the negotiation one step without waiting for it: build the device if needed, start a
// worker if none exists, and collect it once it has finished. Everything but the connect loop
// happens on the caller's thread, so requested, done and settings need no lock.
void ezgui_ctrl_cxp::tick()
{
    if (requested && !device)
        make_device_after_claim();
    refresh_settings();
    if (requested) {
        done = false;
        if (!discovery) {
            // A failed build has already cleared requested, so this catches a card that was closed
            // after its device had been made.
            if (!handle_open(card) || !device) {
                std::printf("PCIe Device was not found!\n");
                std::fflush(stdout);
                requested = false;
                return;
            }
            // The packet size is limited in a copy; settings keeps the value as it was.
            tCxpArgv argv = settings;
            argv.stream_packet_size_max = clamp_stream_packet_size(argv.stream_packet_size_max);
            device->set_argv(argv);
            // Must be set before the thread starts. Otherwise the check further down could see
            // false in this same call and block in join() until the discovery ended.
            busy.store(true);
            discovery = std::make_unique<std::thread>(&ezgui_ctrl_cxp::discovery_thread, this);
        }
    }
    // busy goes false as the worker's last action, so this join returns almost at once.
    if (discovery && !busy.load()) {
        discovery->join();
        discovery.reset();
        done = true;
        ++negotiation_count;
        // With the loop test on, the request stays up and the next tick() starts another round.
        // The worker switches loop_test off after using up its attempts, which ends the loop here.
        requested = loop_test.load();
    }
}

// Worker body for one round: connects until a result of 0 or until the attempts run out. The count
// is read once at the start, so an edit made meanwhile applies to the next round. Attempts follow
// each other directly: with a count of 3 and a camera that fails, there are three connects and
// then one delay.
void ezgui_ctrl_cxp::discovery_thread(ezgui_ctrl_cxp* panel)
{
    std::printf("CXP discovery Thread Start Working...\n");
    std::fflush(stdout);
    const int32_t attempts_allowed = clamp_retry_count(panel->retry_count.load());
    for (int32_t attempts = 1;; ++attempts) {
        int32_t result;
        {
            // Held for a single connect only, so other users of camera_lock get a chance between
            // attempts and during the delay.
            cxp::os::ScopedLock lock(panel->card->camera_lock);
            result = panel->device->connect(false);
        }
        if (result == 0)
            break;
        star_line();
        if (const char* text = discovery_failure_text(result))
            std::printf("%s", text);
        star_line();
        std::fflush(stdout);
        if (attempts >= attempts_allowed) {
            panel->loop_test.store(false);
            break;
        }
    }
    // The delay also follows a success. Since busy is still true, it spaces the rounds of a loop
    // test.
    std::this_thread::sleep_for(std::chrono::milliseconds(clamp_retry_interval_ms(panel->retry_interval_ms.load())));
    // Must stay last: from here on tick() may join this thread and start another.
    panel->busy.store(false);
}

const char* ezgui_ctrl_cxp::state_text() const
{
    // Tested before done, because a new request can be set while done still holds the end of the
    // previous round.
    if (requested)
        return "正在协商.";
    if (done)
        return "协商结束.";
    return "尚未建立连接.";
}

void ezgui_ctrl_cxp::draw()
{
    ImGui::Separator();
    ImGui::Spacing();
    ImGui::TextUnformatted("CXP 相机连接配置");
    int lock_time = static_cast<int>(settings.serdes_lock_time);
    if (ImGui::InputInt("Serdes lock time", &lock_time, 1, 100))
        settings.serdes_lock_time = static_cast<uint32_t>(std::clamp(lock_time, 0, 60000));
    ImGui::SameLine();
    ImGui::TextUnformatted("ms");
    // ImGui edits a plain int, so the atomic is copied out and stored back, limited, only after an
    // edit. The retry count below works the same way.
    int interval = retry_interval_ms.load();
    if (ImGui::InputInt("Discovery重连间隔", &interval, 1, 100))
        retry_interval_ms.store(clamp_retry_interval_ms(interval));
    ImGui::SameLine();
    ImGui::TextUnformatted("ms");
    int count = retry_count.load();
    if (ImGui::InputInt("Discovery重连次数", &count, 1, 100))
        retry_count.store(clamp_retry_count(count));
    ImGui::Checkbox("Init stage1", &init_stage1);
    ImGui::SameLine();
    ImGui::Checkbox("Init stage2", &init_stage2);
    ImGui::SameLine();
    ImGui::Checkbox("Fec Enable", &fec_enable);
    ImGui::SameLine();
    ImGui::Checkbox("Hsup Enable", &hsup_enable);
    // ImGui hides what follows ## but uses it for the widget's identity; without the suffix, this
    // button and the link button would clash when showing the same word.
    if (ImGui::Button(auto_speed ? "默认##speed" : "手动##speed"))
        auto_speed = !auto_speed;
    ImGui::SameLine();
    ImGui::TextUnformatted(auto_speed ? "自动协商CXP速率." : "手动设定CXP速率.");
    if (!auto_speed) {
        ImGui::SameLine();
        if (ImGui::Button("CXP Select.."))
            ImGui::OpenPopup("my_select_popup");
        if (ImGui::BeginPopup("my_select_popup")) {
            for (int i = 0; i < 7; ++i)
                if (ImGui::Selectable(CXP_SPEED_CHOICES[i].label))
                    speed_choice = i;
            ImGui::EndPopup();
        }
        ImGui::SameLine();
        ImGui::TextUnformatted(CXP_SPEED_CHOICES[std::clamp(speed_choice, 0, 6)].label);
    }
    if (ImGui::Button(auto_links ? "默认##link" : "手动##link"))
        auto_links = !auto_links;
    ImGui::SameLine();
    ImGui::TextUnformatted(auto_links ? "自动协商CXP通道个数." : "手动设定CXP通道个数.");
    if (!auto_links) {
        for (int i = 0; i < 4; ++i) {
            char label[32];
            std::snprintf(label, sizeof label, "connection %d", i);
            if (i)
                ImGui::SameLine();
            ImGui::Checkbox(label, &connection[i]);
        }
    }
    // Counted afresh on each draw, in automatic mode too. Only the number is passed on, not which
    // boxes are ticked: connections 0 and 2 give 2.
    link_count = 0;
    for (bool c : connection)
        link_count += c ? 1 : 0;
    // Only raises the request; tick() does the work. A click during a running round starts no
    // second worker.
    if (ImGui::Button("开始协商")) {
        requested = true;
        negotiation_count = 0;
    }
    ezgui_probe_item("start negotiation");
    ImGui::SameLine();
    ImGui::TextUnformatted(state_text());
    ezgui_probe_item(state_text());
    bool loop = loop_test.load();
    if (ImGui::Checkbox("循环测试", &loop))
        loop_test.store(loop);
    ezgui_probe_item("loop test");
    ImGui::SameLine();
    ImGui::Text("  %u  次数", negotiation_count);
}

// ---- trigger panel ----

void ezgui_ctrl_trigger::tick()
{
    if (mode != mode_written) {
        write_card_reg(card, REG_TRIG_MODE, static_cast<uint32_t>(mode));
        mode_written = mode;
    }
    // The APPLY write stays last, so that width, period and number have all been written when it
    // is made.
    if (software_clicked) {
        const trigger_values v = trigger_register_values(width_us, frame_rate, number);
        write_card_reg(card, REG_TRIG_WIDTH, v.width_8ns);
        write_card_reg(card, REG_TRIG_PERIOD, v.period_8ns);
        write_card_reg(card, REG_TRIG_NUMBER, v.number);
        write_card_reg(card, REG_TRIG_APPLY, 1);
    }
    // The click flags are not cleared here, since draw() assigns them anew each frame.
    // input_changed is only ever set by draw(), so it has to be cleared after use.
    if (rising_clicked)
        write_card_reg(card, REG_TRIG_COMMAND_EDGE, EDGE_RISING);
    if (falling_clicked)
        write_card_reg(card, REG_TRIG_COMMAND_EDGE, EDGE_FALLING);
    if (input_changed) {
        write_card_reg(card, REG_TRIG_INPUT, 1u << std::clamp(input_index, 0, 11));
        input_changed = false;
    }
}

void ezgui_ctrl_trigger::draw()
{
    ImGui::Separator();
    ImGui::Spacing();
    const char* const modes[4] = {"T-Command", "T-Software", "T-Hardware", "T-Mixed"};
    for (int i = 0; i < 4; ++i) {
        if (i)
            ImGui::SameLine();
        ImGui::RadioButton(modes[i], &mode, i);
    }
    // A frame rate below 1 cannot set a period; a negative width or number means nothing.
    if (ImGui::InputInt("Frame rate", &frame_rate, 1, 100))
        frame_rate = std::max(frame_rate, 1);
    ImGui::SameLine();
    ImGui::TextUnformatted("fps");
    if (ImGui::InputInt("Trigger width", &width_us, 1, 100))
        width_us = std::max(width_us, 0);
    ImGui::SameLine();
    ImGui::TextUnformatted("us");
    if (ImGui::InputInt("Trigger number", &number, 1, 100))
        number = std::max(number, 0);
    software_clicked = ImGui::Button("Sofware Trigger");
    ImGui::SameLine();
    rising_clicked = ImGui::Button("Command Rising");
    ImGui::SameLine();
    falling_clicked = ImGui::Button("Command Falling");
    ImGui::SameLine();
    ImGui::Checkbox("Recorder", &recorder);
    if (ImGui::Button("Select IO ..."))
        ImGui::OpenPopup("io_select_popup");
    if (ImGui::BeginPopup("io_select_popup")) {
        for (int i = 0; i < 12; ++i)
            if (ImGui::Selectable(TRIGGER_INPUTS[i])) {
                input_index = i;
                input_changed = true;
            }
        ImGui::EndPopup();
    }
    ImGui::SameLine();
    ImGui::Text("Hardware input - %s", TRIGGER_INPUTS[std::clamp(input_index, 0, 11)]);
}

// ---- status panel ----

void ezgui_ctrl_status::update()
{
    // With no open card the fields keep their last readings, and draw() goes on showing those.
    if (!card || card->dev_handle == 0)
        return;
    stream_status = read_card_reg(card, 0x2020);
    link_status = read_card_reg(card, 0xAF0);
    camera_fps = read_card_reg(card, 0x2021);
    triggers_sent = read_card_reg(card, 0x2830);
    triggers_acked = read_card_reg(card, 0x2831);
    frame_size_byte = read_card_reg(card, 0x2050);
    frame_buffer_space_used = read_card_reg(card, 0x2051);
    frame_buffer_status = read_card_reg(card, 0x2052);
    // The count sits in the top 12 bits, so a register value of 0x00300000 means 3.
    dma_desc_available = read_card_reg(card, 0x21) >> 20;
    for (uint32_t link = 0; link < 4; ++link) {
        // Each link has its own block of 0x100 registers: link 2 starts at 0x1200 and its packet
        // count is at 0x1231. These are complete indexes, hence read_direct().
        const uint32_t bank = 0x1000 + 0x100 * link;
        packets[link] = read_direct(card, bank + 0x31);
        crc_errors[link] = read_direct(card, bank + 0x32);
        size_errors[link] = read_direct(card, bank + 0x33);
        idle_errors[link] = read_direct(card, bank + 0x30);
    }
}

void ezgui_ctrl_status::draw()
{
    const ImVec4 green(0, 1, 0, 1), red(1, 0, 0, 1);
    ImGui::Separator();
    ImGui::Spacing();
    ImGui::Text("Stream status is %08x ", stream_status);
    ImGui::Text("Link status   is %08x ", link_status);
    ImGui::Text("相机发送帧率fps %u ", camera_fps);
    ImGui::PushStyleColor(ImGuiCol_Text, triggers_match() ? green : red);
    ImGui::Text("相机快门发送 %u ", triggers_sent);
    ImGui::Text("相机快门应答 %u ", triggers_acked);
    ImGui::PopStyleColor();
    ImGui::Text("frame_size_byte         is  %u ", frame_size_byte);
    ImGui::Text("frame_buffer_space_used is  %u ", frame_buffer_space_used);
    ImGui::Text("frame_buffer_status     is  %u ", frame_buffer_status);
    ImGui::Text("PCIe DMA Desc Available Num is %u ", dma_desc_available);
    for (int link = 0; link < 4; ++link) {
        // The colour covers the whole row, so the pop must come after its last text; ImGui
        // requires pushes and pops to balance.
        ImGui::PushStyleColor(ImGuiCol_Text, link_clean(link) ? green : red);
        ImGui::Text("通道 %d 接收数据包: %u ", link, packets[link]);
        ImGui::SameLine();
        ImGui::Text("CRC错误: %u ", crc_errors[link]);
        ImGui::SameLine();
        ImGui::Text("Size错误: %u ", size_errors[link]);
        ImGui::SameLine();
        ImGui::Text("IDLE错误: %u ", idle_errors[link]);
        ImGui::PopStyleColor();
    }
}
