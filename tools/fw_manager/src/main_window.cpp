/*
 * Draws the main window and drives the board behind it. The boards are listed once, at
 * construction; after that one handle serves whichever board is selected. A pick only records an
 * index, and a later step of the frame opens that board, builds a new firmware panel for it and
 * logs what the board runs. The panel works on the same handle, so the board must not change while
 * a flash job runs. For the same reason a close wish during a job is held back and becomes a
 * question to the user.
 */
#include "fw_manager/main_window.h"

#include <ezgui/item_probe.h>
#include <ezgui/log_console.h>
#include <fw_flash/flash_log.h>

#include <cxp_board/card_handle.h>
#include <cxp_board/pcie_client.h>

#include <imgui.h>

#include <cstdio>
#include <cstring>

namespace {

#define ICON_FOLDER_OPEN "\xef\x81\xbc"   // U+F07C

const char* const STARS53 = "*****************************************************\n";

constexpr uint32_t DEVICE_ID_QUAD_CXP6 = 0x80;
constexpr uint32_t DEVICE_ID_QUAD_CXP12 = 0x81;

uint32_t board_kind(const cxp_driver::PCIE_FPGA_STATUS& status)
{
    // Any id but the CXP12 one gives 0; that is unambiguous because enum_boards lists only the two
    // ids above.
    return status.device_id == DEVICE_ID_QUAD_CXP12 ? 1 : 0;
}

bool board_generic(const cxp_driver::PCIE_BOARD_INFO& info)
{
    return record_text(info.model, sizeof info.model).find(FW_MANAGER_FAMILY_WORD) == std::string::npos;
}

} // namespace

std::string record_text(const char* field, std::size_t size)
{
    // A field that fills its whole array has no terminating zero; strnlen then stops at size
    // instead of reading on.
    return std::string(field, strnlen(field, size));
}

// Tries the device numbers upwards from 0 and ends at the first one that does not open. Boards
// with another device id are left out, so list index and device number can differ: with such a
// board at number 0, the first listed board has index 0 and device number 1. That is why
// device_numbers is kept beside the records.
void enum_boards(board_list& list)
{
    list = board_list{};
    card_handle enumeration;
    for (uint32_t n = 0;; ++n) {
        if (!pcie_open(&enumeration, n))
            break;
        // Both records start zeroed in each round, so nothing of the previous board carries over;
        // a status that stays zero fails the id test below.
        cxp_driver::PCIE_BOARD_INFO info{};
        cxp_driver::PCIE_FPGA_STATUS status{};
        ioctl_get_board_info(&enumeration, &info);
        ioctl_get_fpga_status(&enumeration, &status);
        if (status.device_id == DEVICE_ID_QUAD_CXP6 || status.device_id == DEVICE_ID_QUAD_CXP12) {
            list.boards.push_back(info);
            list.status.push_back(status);
            list.device_numbers.push_back(n);
            ++list.count;
        }
        pcie_close(&enumeration);
    }
}

ezgui_menu_main::ezgui_menu_main(card_handle* device_)
    : ezgui_menu("", ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoCollapse), device(device_), info(device_)
{
    char text[256];
    std::snprintf(text, sizeof text, "%s v%u.%u.%u", FW_MANAGER_TITLE, ezgui_tool_version_major(),
                  ezgui_tool_version_minor(), ezgui_tool_version_patch());
    title = text;
    enum_boards(boards);
}

ezgui_menu_main::~ezgui_menu_main()
{
    firmware.reset();   // waits for a running boot-image write
    // The handle object belongs to the caller and is only closed here, after the panel that uses
    // it is gone.
    if (device && card_is_open(device))
        pcie_close(device);
}

void ezgui_menu_main::before_begin()
{
    if (ezgui_has_viewports())
        return;
    // The program's OS window is this window.
    ImGui::SetNextWindowPos(ImVec2(0, 0), ImGuiCond_Always);
    // Set in every frame, so the window follows a resize of the OS window.
    ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize, ImGuiCond_Always);
}

void ezgui_menu_main::pick(uint32_t index)
{
    if (index >= boards.count)
        return;
    // A switch would destroy the panel and close the board under the running job, so picks are
    // ignored until it has ended.
    if (firmware && (firmware->busy || firmware->running.load()))
        return;
    selected = index;
    // Picking the board that is already open therefore logs its report again.
    info.read = false;
    // A board that did not open is tried again when it is picked again.
    if (index == opened && !card_is_open(device))
        opened = NONE;
}

// Brings the open board in line with the selection. It runs in every frame that has boards, and
// does nothing more once the selected board is open and reported, or has failed to open.
void ezgui_menu_main::switch_and_report()
{
    if (boards.count == 0)
        return;
    if (selected != opened) {
        if (opened != NONE)
            pcie_close(device);
        firmware.reset();
        // Recorded before the open is tried, so that a failing board is not retried, and its error
        // not logged, in every frame; pick() sets NONE to allow another try.
        opened = selected;
        open_failed = !pcie_open(device, boards.device_numbers[selected]);
        if (open_failed) {
            log_printf(ezgui_tr("Open frame grabber %u (%s) failed!\n", "打开采集卡 %u (%s) 失败!\n"), selected,
                       record_text(boards.boards[selected].model, sizeof boards.boards[selected].model).c_str());
            info.read = true;   // nothing to report
            return;
        }
        const cxp_driver::PCIE_BOARD_INFO& b = boards.boards[selected];
        firmware = std::make_unique<firmware_manage>(device, board_kind(boards.status[selected]), board_generic(b));
    }
    if (!info.read && firmware)
        report();
    else if (!info.read && open_failed)
        info.read = true;
}

void ezgui_menu_main::report()
{
    info.update();
    log_printf("%s", STARS53);
    log_printf(ezgui_tr("Frame Grabber Model: %s\n", "采集卡型号：%s\n"), info.model().c_str());
    log_printf(ezgui_tr("Frame Grabber S/N: %s\n", "采集卡序列号：%s\n"), info.serial().c_str());
    log_printf("%s", ezgui_tr("Frame Grabber Running Firmware Info...\n", "采集卡运行时固件版本信息 ...\n"));
    log_printf("Running FPGA boot      : v%u\n", info.fpga_status.boot_version);
    log_printf("Running FPGA version   : v%u\n", info.fpga_version);
    log_printf("Running FPGA stage2 ID : %u\n", info.design_index);
    firmware->select_boot_version(info.fpga_status.boot_version);
    log_printf("Running FPGA stage2 %s\n", info.design_index != 0 ? "success." : "failed!!!");
    // The read fills the pair kept in the panel, and the name is then taken from its read_block.
    // Any result but 0 counts as no stored selection, and the default variant becomes the current
    // name.
    if (read_boot_info(firmware->pair, device) == 0) {
        const std::string name = record_text(firmware->pair.read_block.stage2_name,
                                             sizeof firmware->pair.read_block.stage2_name);
        log_printf(ezgui_tr("Current Firmware Name is %s.\n", "当前配置的 Stage2 固件版本：%s.\n"), name.c_str());
        firmware->current_name = name;
    } else {
        log_printf("%s", ezgui_tr("Current Firmware Info Empty and will use '1d1s'!\n",
                                  "当前 Stage2 固件配置为空，默认使用 '1d1s'!\n"));
        firmware->current_name = BOOT_INFO_DEFAULT_VARIANT;
    }
    firmware->select_by_name = true;
    log_printf("%s", STARS53);
}

// Tells the run loop whether it may end. Without a job a close wish ends it at once; with one, the
// wish is dropped and the answer to the question decides.
bool ezgui_menu_main::close_now(bool close_wish)
{
    const bool job = job_running();
    if (close_wish && job) {
        // The close box may have cleared open; it has to be true again so that the window stays
        // and can show the question.
        open = true;
        asking_close = true;
        return false;
    }
    return close_wish || (close_after_job && !job);
}

void ezgui_menu_main::draw_close_question()
{
    const char* title = ezgui_tr("A flash job is running", "正在写入采集卡 Flash");
    // asking_close stays set until a button answers, so the popup is opened again if it goes away
    // in any other manner.
    if (asking_close && !ImGui::IsPopupOpen(title))
        ImGui::OpenPopup(title);
    if (!ImGui::BeginPopupModal(title, nullptr, ImGuiWindowFlags_AlwaysAutoResize))
        return;
    ImGui::TextUnformatted(ezgui_tr("The board's configuration flash is being written. Closing now would leave it "
                                    "half written.",
                                    "正在写入采集卡配置 Flash，现在关闭会使其写入不完整。"));
    if (ImGui::Button(ezgui_tr("Close when the job ends", "完成后关闭"))) {
        // Only a flag is set here; close_now() returns true on its first call after the job has
        // ended.
        close_after_job = true;
        asking_close = false;
        ImGui::CloseCurrentPopup();
    }
    ezgui_probe_item("Close when the job ends");
    ImGui::SameLine();
    if (ImGui::Button(ezgui_tr("Keep the window open", "继续"))) {
        asking_close = false;
        ImGui::CloseCurrentPopup();
    }
    ezgui_probe_item("Keep the window open");
    ImGui::EndPopup();
}

void ezgui_menu_main::draw_body()
{
    draw_close_question();
    if (boards.count == 0) {
        ImGui::TextUnformatted(ezgui_tr("No CXP Card Found!", "未发现 CXP 采集卡"));
    } else {
        if (ImGui::Button(ezgui_tr(ICON_FOLDER_OPEN " Card Select..", ICON_FOLDER_OPEN " 选择 CXP 采集卡..")))
            ImGui::OpenPopup("my_select_popup");
        ezgui_probe_item("Card Select..");
        // The count is above 0 in this branch, so index 0 exists as the fallback for a selection
        // out of range.
        const cxp_driver::PCIE_BOARD_INFO& shown_board = boards.boards[selected < boards.count ? selected : 0];
        const std::string model = record_text(shown_board.model, sizeof shown_board.model);
        const std::string serial = record_text(shown_board.product_id, sizeof shown_board.product_id);
        ImGui::SameLine();
        ImGui::TextUnformatted(model.c_str());
        ImGui::SameLine();
        ImGui::TextUnformatted(serial.c_str());
        if (ImGui::BeginPopup("my_select_popup")) {
            for (uint32_t i = 0; i < boards.count; ++i) {
                char label[96];
                // ImGui does not show the part from ## on, but uses it for the id, so two boards
                // of the same model remain separate entries.
                std::snprintf(label, sizeof label, "%s##%u",
                              record_text(boards.boards[i].model, sizeof boards.boards[i].model).c_str(), i);
                if (ImGui::Selectable(label))
                    pick(i);
                char probe[32];
                std::snprintf(probe, sizeof probe, "card %u", i);
                ezgui_probe_item(probe);
            }
            ImGui::EndPopup();
        }
        // Comes after the popup, so a board picked there is opened in this same frame, before the
        // panel is drawn.
        switch_and_report();
        if (open_failed)
            ImGui::TextUnformatted(ezgui_tr("The frame grabber could not be opened.", "无法打开采集卡。"));
        if (firmware)
            firmware->draw();
    }
    ImGui::Separator();
    log_window_draw("Log", nullptr, false);
}
