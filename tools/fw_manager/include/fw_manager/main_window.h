// The firmware manager's main window: the card line (card-select pop-up, model and serial of the selected
// board), the firmware panel of the opened board and the log console.
//
// GUI thread only. The boards are enumerated once, when the window is built. The only other thread is the
// firmware panel's boot-image worker: card picks are ignored while it runs, and deleting the panel (a switch or
// the end) waits for it.
#pragma once

#include <ezgui/ezgui.h>
#include <ezgui/monitor_info.h>

#include "fw_manager/firmware_manage.h"

#include <cxp_driver/pcie_requests.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct card_handle;

constexpr const char* FW_MANAGER_TITLE = "ZEV Adezedor Azirezi";
constexpr const char* FW_MANAGER_FAMILY_WORD = "Vant";
constexpr int FW_MANAGER_MIN_WIDTH = 960;
constexpr int FW_MANAGER_MIN_HEIGHT = 760;

// The boards of PCI device id 0x80 or 0x81, in enumeration order.
struct board_list {
    uint32_t count = 0;
    std::vector<cxp_driver::PCIE_BOARD_INFO> boards;
    std::vector<cxp_driver::PCIE_FPGA_STATUS> status;
    std::vector<uint32_t> device_numbers;   // the interface member each board opens as
};
void enum_boards(board_list& list);

// Text of a fixed-size record field, cut at its end when it has no terminator.
std::string record_text(const char* field, std::size_t size);

class ezgui_menu_main : public ezgui_menu {
public:
    static constexpr uint32_t NONE = 0xFFFFFFFF;

    card_handle* device;   // owned by the program
    board_list boards;
    uint32_t selected = 0;
    uint32_t opened = NONE;
    bool open_failed = false;   // the opened board's driver handle could not be opened
    std::unique_ptr<firmware_manage> firmware;
    ezgui_monitor_info info;

    explicit ezgui_menu_main(card_handle* device);
    ~ezgui_menu_main() override;

    void draw_body() override;
    // Without multi-viewports the window fills the program's own OS window.
    void before_begin() override;

    // A pick in the card-select pop-up (ignored while a boot image is being written).
    void pick(uint32_t index);
    // The board switch and the running-firmware report of one frame.
    void switch_and_report();

    // A flash job is in progress (its worker has not been joined yet).
    bool job_running() const { return firmware && (firmware->busy || firmware->running.load()); }
    // Closing the window (its close box or the OS window's) while a job runs: the close is held back and the
    // window asks first; "Close when the job ends" closes it once the job has ended. Called by the frame loop
    // with the close wish of this frame; answers whether the program should close now.
    bool close_now(bool close_wish);
    bool asking_close = false;
    bool close_after_job = false;

private:
    void report();
    void draw_close_question();
};
