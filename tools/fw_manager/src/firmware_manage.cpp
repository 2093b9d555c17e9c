/*
 * Draws the panel and carries each choice from the lists down to the flash. The boot row sets the
 * folder of the stage-2 list, the stage-2 row loads a description, and a job then burns the image
 * or the block. draw runs these steps in a fixed order each frame, so every step sees the choice
 * made just before it. Buttons and Update All share start_worker, and start_or_join_worker ends
 * jobs of every kind.
 */
#include "fw_manager/firmware_manage.h"

#include <ezgui/item_probe.h>
#include <ezgui/log_console.h>
#include <fw_flash/flash_log.h>
#include <fw_flash/spi_flash.h>

#include <cxp_board/card_handle.h>
#include <cxp_board/card_regs.h>

#include <imgui.h>

#include <cstdio>
#include <cstring>
#include <vector>

namespace {

constexpr uint8_t FLASH_STATUS_AFTER_JOB = 0x40;
constexpr uint8_t FLASH_CONFIG_AFTER_JOB = 0x07;

#define ICON_SEARCH "\xef\x80\x82"    // U+F002
#define ICON_REFRESH "\xef\x80\xa1"   // U+F021
#define ICON_SAVE "\xef\x83\x87"      // U+F0C7
#define ICON_FILE "\xef\x85\x9b"      // U+F15B

const char* const STARS = "****************************************\n";   // 40

// The context is the card_handle given to set_flash_board. Both hooks return 0 whatever the access
// did, which is why the jobs check card_is_open before they touch the flash.
int card_write_hook(void* context, uint32_t reg, uint32_t value)
{
    write_card_reg(static_cast<card_handle*>(context), reg, value);
    return 0;
}

int card_read_hook(void* context, uint32_t reg, uint32_t* value)
{
    *value = read_card_reg(static_cast<card_handle*>(context), reg);
    return 0;
}

// The line goes through "%s", so a percent sign in it is not taken as a format.
void log_and_print(const char* line)
{
    log_printf("%s", line);
    std::printf("%s", line);
    std::fflush(stdout);
}

// One selectable row per entry, "icon name##index" so that equal names stay distinct. Returns the clicked row
// or -1. Rows cannot be clicked while locked.
int draw_rows(const firmware_dir& dir, uint32_t highlighted, const char* probe_prefix)
{
    int clicked = -1;
    for (uint32_t i = 0; i < dir.entries.size(); ++i) {
        char label[320];
        std::snprintf(label, sizeof label, ICON_FILE " %s##%u", dir.entries[i].name.c_str(), i);
        // An index past the end, such as the wrapped one of an empty list, matches no row.
        const bool is_selected = i == highlighted;
        if (ImGui::Selectable(label, is_selected))
            clicked = static_cast<int>(i);
        char probe[64];
        std::snprintf(probe, sizeof probe, "%s%u", probe_prefix, i);
        ezgui_probe_item(probe);
        if (is_selected)
            ImGui::SetItemDefaultFocus();
    }
    return clicked;
}

// Five rows: the two lists, the description and the log share one window.
ImVec2 list_size()
{
    return ImVec2(0.0f, 5.25f * ImGui::GetTextLineHeightWithSpacing() + 2 * ImGui::GetStyle().FramePadding.y);
}

// Gives the name as stored, without the default that boot_info_variant_name falls back to, so the
// log shows an empty name as empty.
std::string block_name(const boot_info_block& block)
{
    return std::string(block.stage2_name, strnlen(block.stage2_name, sizeof block.stage2_name));
}

} // namespace

void fw_install_card_flash_hooks()
{
    spi_set_reg_hooks(&card_write_hook, &card_read_hook);
}

// The whole file is in memory and its length is checked before the first erase, so a missing,
// oversized or short file leaves the flash untouched. Erase, program and verify then run in turn,
// and the first failure ends the sequence.
int write_boot_firmware(boot_info_pair& pair, card_handle* device, const std::string& path)
{
    (void)pair;
    if (!device)
        return -1;
    if (!card_is_open(device)) {
        // Every register access would do nothing: say so at once instead of timing out in the flash polls.
        log_printf("The board is not open!\n");
        log_and_print("Boot Firmware File Config Failed!\n");
        return -1;
    }
    set_flash_board(device);
    const int32_t size = get_file_size(path);
    if (size <= 0) {
        log_printf("Boot Firmware was not found!\n");
        return -1;
    }
    // The size is positive here, so the cast keeps its value. The limit is 65011712 bytes (62
    // MiB); an image of exactly that size is accepted.
    if (static_cast<uint32_t>(size) > BOOT_IMAGE_MAX_SIZE) {
        log_printf("Boot Firmware is %d bytes, more than the %u bytes below the boot information!\n", size,
                   BOOT_IMAGE_MAX_SIZE);
        return -1;
    }
    // Both buffers are allocated before the erase, so running out of memory cannot happen with the
    // old image already gone.
    std::vector<uint8_t> data(static_cast<std::size_t>(size));
    std::vector<uint8_t> readback(static_cast<std::size_t>(size));
    const uint32_t got = read_file_to_buffer(path, data.data(), static_cast<uint32_t>(size));
    log_printf("Boot Firmware File is %d bytes\n", static_cast<int>(got));
    if (got != static_cast<uint32_t>(size)) {
        log_printf("Boot Firmware File read %u of %d bytes!\n", got, size);
        log_and_print("Boot Firmware File Config Failed!\n");
        return -1;
    }

    spi_init(SPI_FLASH_MASTER);
    flash_read_id(SPI_FLASH_MASTER);
    std::printf("Flash ID: 0x%x\r\n", flash_read_id(SPI_FLASH_MASTER));
    std::printf("Flash Config: 0x%x\r\n", flash_read_config(SPI_FLASH_MASTER));
    std::printf("Flash Status: 0x%x\r\n", flash_read_status(SPI_FLASH_MASTER));
    std::fflush(stdout);

    // Switched on before the erase and off on both ways out, so that the next job does not meet a
    // flash still in 4-byte mode.
    flash_set_4byte_mode(SPI_FLASH_MASTER, true);
    int rc = flash_erase_logged(BOOT_IMAGE_FLASH_ADDRESS, got);
    if (rc < 0) {
        log_printf("Erase failed! Error No.: %d, %s.\n", rc, flash_error_text(rc));
    } else {
        rc = flash_program_logged(BOOT_IMAGE_FLASH_ADDRESS, data.data(), got);
        if (rc < 0)
            log_printf("Program failed! Error No.: %d, %s.\n", rc, flash_error_text(rc));
    }
    if (rc >= 0) {
        // Program errors were logged above; here the flash is compared with the file through
        // readback. A mismatch still goes through the register write and the wait, and its code is
        // returned in preference to the result of the wait.
        rc = flash_verify(BOOT_IMAGE_FLASH_ADDRESS, data.data(), got, readback.data());
        log_and_print(rc == 0 ? "Boot Firmware File Config Success!\n" : "Boot Firmware File Config Failed!\n");
        flash_set_4byte_mode(SPI_FLASH_MASTER, false);
        flash_write_status_config(SPI_FLASH_MASTER, FLASH_STATUS_AFTER_JOB, FLASH_CONFIG_AFTER_JOB);
        // The job ends when the flash is idle again, so that the next job finds it ready.
        const int idle = flash_wait_not_busy(SPI_FLASH_MASTER);
        return rc == 0 ? idle : rc;
    }
    log_and_print("Boot Firmware File Config Failed!\n");
    flash_set_4byte_mode(SPI_FLASH_MASTER, false);
    return rc;
}

// The hooks are installed before any job can reach the flash. Only the boot folders are listed
// here; the stage-2 list follows in the first draw, because boot_applied starts at -1 and so
// differs from boot_chosen at 0.
firmware_manage::firmware_manage(card_handle* device_, uint32_t kind, bool generic)
    : ezgui_com(1.0f, 0.0f, true), boot_dir(kind, generic), stage2_dir(kind, generic), device(device_)
{
    fw_install_card_flash_hooks();
    pair.init();
    boot_dir.refresh();
}

// The worker uses this object, and destroying a joinable std::thread ends the program, so the
// destructor waits for the job.
firmware_manage::~firmware_manage()
{
    if (worker && worker->joinable())
        worker->join();
}

// Built from the applied row, the one whose designs are on show. For a row "v3" with kind 0 and
// not generic, the path ends in "v3/_static/jx_vantio_cxp6_tp1.bin".
std::string firmware_manage::boot_image_path() const
{
    if (boot_applied < 0 || static_cast<uint32_t>(boot_applied) >= boot_dir.entries.size())
        return {};
    const firmware_dir::entry& e = boot_dir.entries[static_cast<std::size_t>(boot_applied)];
    return e.folder + e.name + "/_static/" + boot_dir.prefix + "tp1.bin";
}

// The path and name come from the job copies, not from the lists, which belong to the GUI thread.
// An empty path skips the write, yet running is still cleared so that the panel can join and
// unlock.
void firmware_manage::boot_update_thread(firmware_manage* panel)
{
    if (!panel->job_image_path_.empty()) {
        log_printf("%s", STARS);
        log_printf("%s", ezgui_tr("* Start download Boot Firmware...\n", "* 开始更新 Boot 固件...\n"));
        log_printf("%s", STARS);
        const int rc = write_boot_firmware(panel->pair, panel->device, panel->job_image_path_);
        log_printf(ezgui_tr("Current Boot Version is %s. \n", "当前 Boot 固件版本：%s. \n"),
                   panel->job_boot_name_.c_str());
        if (rc == 0) {
            log_printf("%s", STARS);
            log_printf("%s", ezgui_tr("* Need PowerOFF PC and Reboot.\n", "* 需要关闭采集卡电源，并重新开机.\n"));
            log_printf("%s", STARS);
        }
    }
    // Must stay last: once this is false the GUI thread may join, reset the progress and start
    // another job.
    panel->running.store(false);
}

// With rows "v1" and "v3", version 3 highlights row 1. Version 2 has no folder of its own and
// stays at index 2, which draw_boot_list then clamps to row 1.
void firmware_manage::select_boot_version(uint32_t version)
{
    boot_list_index = version;
    const std::string name = "v" + std::to_string(version);
    for (uint32_t i = 0; i < boot_dir.entries.size(); ++i)
        if (boot_dir.entries[i].name == name)
            boot_list_index = i;
}

void firmware_manage::draw_boot_list()
{
    // With count 0 the subtraction wraps to 0xFFFFFFFF, which fails the size check below, so
    // boot_chosen keeps its old value.
    if (boot_list_index >= boot_dir.count)
        boot_list_index = boot_dir.count - 1;   // an empty list highlights no row
    // ImGui wants EndListBox only when BeginListBox returned true.
    if (ImGui::BeginListBox(ezgui_tr("Boot Firmware List", "Boot固件列表"), list_size())) {
        const int clicked = draw_rows(boot_dir, boot_list_index, "boot row ");
        if (clicked >= 0)
            boot_list_index = static_cast<uint32_t>(clicked);
        ImGui::EndListBox();
    }
    if (boot_list_index < boot_dir.entries.size())
        boot_chosen = static_cast<int32_t>(boot_list_index);
}

// Works only when the choice changed, so the folder is not scanned again in every frame.
void firmware_manage::apply_boot_choice()
{
    if (boot_chosen == boot_applied || boot_chosen < 0 || static_cast<uint32_t>(boot_chosen) >= boot_dir.entries.size())
        return;
    boot_applied = boot_chosen;
    // scan joins sub_path and the entry names directly, so the slash belongs here.
    stage2_dir.sub_path = boot_dir.entries[static_cast<std::size_t>(boot_applied)].name + "/";
    stage2_dir.refresh();
    // The same row number now means another design, so the description must be loaded again even
    // if stage2_chosen did not move.
    stage2_refresh = true;
}

// The caller makes sure that no worker exists and that the job's inputs are ready.
void firmware_manage::start_worker(uint32_t kind)
{
    job = kind;
    flash_job_idle();
    // Set before the thread exists. Set afterwards, it could overwrite the false of a job that
    // ended at once, and the panel would stay locked.
    running.store(true);
    worker = std::make_unique<std::thread>(kind == job_boot ? &firmware_manage::boot_update_thread
                                                            : &firmware_manage::stage2_thread,
                                           this);
    busy = true;
}

// Runs in each frame, with or without a press. Update All starts the boot job here through its
// state; the second half joins whichever job has ended, stage-2 jobs included.
void firmware_manage::start_or_join_worker(bool pressed)
{
    if ((pressed || update_all_state == update_boot) && !busy && !worker && !running.load()) {
        // Copied now because the worker must not read boot_dir. The row index is valid whenever
        // the path is not empty.
        job_image_path_ = boot_image_path();
        job_boot_name_ = job_image_path_.empty() ? std::string()
                                                 : boot_dir.entries[static_cast<std::size_t>(boot_applied)].name;
        start_worker(job_boot);
    }
    // A worker with running false has finished its job, so the join returns at once. Clearing busy
    // here unlocks the rest of this same frame.
    if (worker && !running.load()) {
        worker->join();
        worker.reset();
        busy = false;
        flash_job_idle();
    }
}

// job is set before the thread is created and stays unchanged while it runs, so it can be read
// here without a lock.
void firmware_manage::stage2_thread(firmware_manage* panel)
{
    if (panel->job == job_stage2_write)
        panel->write_stage2();
    else
        panel->read_stage2();
    panel->running.store(false);
}

// A request is used once. It runs after apply_boot_choice, so the names are those of the current
// folder; when none matches, the highlighted row stays.
void firmware_manage::apply_select_by_name()
{
    if (!select_by_name)
        return;
    for (uint32_t i = 0; i < stage2_dir.entries.size(); ++i)
        if (stage2_dir.entries[i].name == current_name)
            stage2_list_index = i;
    select_by_name = false;
}

void firmware_manage::draw_stage2_list()
{
    // A new folder may hold fewer designs: index 5 with 3 rows becomes 2. An empty folder wraps
    // the index, and no row is highlighted.
    if (stage2_list_index >= stage2_dir.count)
        stage2_list_index = stage2_dir.count - 1;
    if (ImGui::BeginListBox(ezgui_tr("Stage2 Firmware List", "Stage2固件列表"), list_size())) {
        const int clicked = draw_rows(stage2_dir, stage2_list_index, "stage2 row ");
        if (clicked >= 0)
            stage2_list_index = static_cast<uint32_t>(clicked);
        ImGui::EndListBox();
    }
    if (stage2_list_index < stage2_dir.entries.size())
        stage2_chosen = static_cast<int32_t>(stage2_list_index);
}

// Loads on a changed row or after a new folder listing, not in each frame. With no valid row the
// description is dropped, which makes prepare_stage2_write refuse the write.
void firmware_manage::apply_stage2_choice()
{
    if (!stage2_refresh && stage2_chosen == stage2_applied)
        return;
    stage2_refresh = false;
    if (stage2_chosen >= 0 && static_cast<uint32_t>(stage2_chosen) < stage2_dir.entries.size()) {
        stage2_applied = stage2_chosen;
        const firmware_dir::entry& e = stage2_dir.entries[static_cast<std::size_t>(stage2_chosen)];
        load_firmware_info(pair, e.folder, e.name);
    } else {
        pair.firmware_info.reset();
    }
}

void firmware_manage::read_stage2()
{
    // The checks stop at the first failure, so a closed board is never accessed. A block without
    // valid marks counts as a failed query too.
    if (!device || !card_is_open(device) || read_boot_info(pair, device) != 0) {
        log_printf("%s", ezgui_tr("Query Stage2 Firmware Info failed!\n", "查询 Stage2 固件配置失败!\n"));
        return;
    }
    log_printf(ezgui_tr("Current Stage2 Firmware Name is %s.\n", "当前 Stage2 固件版本：%s.\n"),
               block_name(pair.read_block).c_str());
}

// Every check comes before fill_boot_info, so a refusal leaves write_block as it was. Filling it
// here is free of a race because callers run this only while no job is active.
bool firmware_manage::prepare_stage2_write()
{
    const bool row_valid = stage2_chosen >= 0 && static_cast<uint32_t>(stage2_chosen) < stage2_dir.entries.size();
    // A design without a loaded description is refused even though its row exists.
    if (!pair.firmware_info || !row_valid) {
        log_printf("%s", ezgui_tr("The firmware info file was not found!\n", "未选中有效的 Stage2 固件!\n"));
        return false;
    }
    const std::string& name = stage2_dir.entries[static_cast<std::size_t>(stage2_chosen)].name;
    if (name.size() > BOOT_INFO_TEXT_MAX || stage2_dir.prefix.size() > BOOT_INFO_TEXT_MAX) {
        // Written as it stands, the block would name no design at all.
        log_printf("The Stage2 firmware name \"%s\" is longer than %u characters; nothing was written!\n",
                   name.c_str(), BOOT_INFO_TEXT_MAX);
        return false;
    }
    if (!device || !card_is_open(device)) {
        log_printf("The board is not open!\n");
        log_and_print("Firmware Boot Info Config Failed!\n");
        return false;
    }
    fill_boot_info(pair, name.c_str(), stage2_dir.prefix.c_str());
    return true;
}

// Expects write_block to have been filled by prepare_stage2_write. The name logged comes from
// read_block, so it is what the verify read back and not what was requested.
void firmware_manage::write_stage2()
{
    const int rc = write_boot_info(pair, device);
    log_printf(ezgui_tr("Current Firmware Name is %s.\n", "当前 Stage2 固件版本：%s.\n"),
               block_name(pair.read_block).c_str());
    if (rc == 0) {
        log_printf("%s", STARS);
        log_printf("%s", ezgui_tr("* Need PowerOFF PC and Reboot.\n", "* 需要关闭采集卡电源，并重新开机.\n"));
        log_printf("%s", STARS);
    }
}

void firmware_manage::config_stage2()
{
    if (prepare_stage2_write())
        write_stage2();
}

// Moves at most one state per frame. A press sets update_boot after this frame's start checks, so
// the boot job starts in the next frame. The frame that joins it moves on to update_stage2, and
// the frame after that tries the stage-2 write and returns to idle. The last step does not wait
// for busy, so the write is tried once even when prepare_stage2_write refuses it.
void firmware_manage::step_update_all(bool pressed)
{
    if (pressed && update_all_state == update_idle && !busy)
        update_all_state = update_boot;
    else if (update_all_state == update_boot && !busy)
        update_all_state = update_stage2;
    else if (update_all_state == update_stage2)
        update_all_state = update_idle;
}

void firmware_manage::draw_progress() const
{
    const flash_job_state st = flash_job_progress();
    const char* phase = st.phase == FLASH_PHASE_ERASE     ? "Erasing"
                        : st.phase == FLASH_PHASE_PROGRAM ? "Programming"
                        : st.phase == FLASH_PHASE_VERIFY  ? "Verifying"
                                                          : "Working";
    char text[96];
    if (st.total)
        std::snprintf(text, sizeof text, "%s %u of %u bytes", phase, st.done, st.total);
    else
        std::snprintf(text, sizeof text, "%s...", phase);
    // A total of 0 shows an empty bar and avoids a division by zero. 512 of 2048 bytes gives 0.25;
    // the division is done in double because large byte counts do not fit a float exactly.
    ImGui::ProgressBar(st.total ? static_cast<float>(static_cast<double>(st.done) / st.total) : 0.0f, ImVec2(-1, 0),
                       text);
    ezgui_probe_item("job progress");
}

void firmware_manage::draw()
{
    // The lists and the buttons stay as they are while a flash job runs.
    const bool locked = busy;
    ImGui::BeginDisabled(locked);
    draw_boot_list();
    ImGui::EndDisabled();
    apply_boot_choice();

    // busy is read afresh for each group, because start_or_join_worker can change it in the middle
    // of the frame.
    ImGui::BeginDisabled(busy);
    const bool config_boot = ImGui::Button(ezgui_tr(ICON_SAVE " Config Boot Firmware", ICON_SAVE " 写入boot固件"));
    ImGui::EndDisabled();
    ezgui_probe_item("Config Boot Firmware");
    // Comes after apply_boot_choice, so a press writes the image of the row just selected.
    start_or_join_worker(config_boot);
    apply_select_by_name();

    ImGui::BeginDisabled(busy);
    draw_stage2_list();
    ImGui::EndDisabled();
    apply_stage2_choice();

    const bool locked_buttons = busy;
    ImGui::BeginDisabled(locked_buttons);
    const bool read_pressed = ImGui::Button(ezgui_tr(ICON_SEARCH " Read Stage2 Firmware", ICON_SEARCH " 读取采集卡固件信息"));
    ezgui_probe_item("Read Stage2 Firmware");
    ImGui::SameLine();
    const bool config_stage2_pressed =
        ImGui::Button(ezgui_tr(ICON_SAVE " Config Stage2 Firmware", ICON_SAVE " 保存采集卡固件信息"));
    ezgui_probe_item("Config Stage2 Firmware");
    ImGui::SameLine();
    const bool update_all = ImGui::Button(ezgui_tr(ICON_REFRESH " Update All", ICON_REFRESH " 一键更新"));
    ezgui_probe_item("Update All");
    ImGui::EndDisabled();
    // Starting a job sets busy, so the check in the next condition keeps a second job from
    // starting in the same frame.
    if (read_pressed && !busy)
        start_worker(job_stage2_read);
    // prepare_stage2_write stands last because it logs and fills the block; it must run only when
    // a write is wanted and no job is active.
    if ((config_stage2_pressed || update_all_state == update_stage2) && !busy && prepare_stage2_write())
        start_worker(job_stage2_write);
    // Called after both start checks, so they see the state of the previous frame and each state
    // gets one full pass.
    step_update_all(update_all);
    if (busy)
        draw_progress();

    // Can be shown during a job, since the workers touch read_block and write_block but not
    // firmware_info.
    if (pair.firmware_info)
        draw_firmware_info(pair);
    else
        ImGui::TextUnformatted(ezgui_tr("The firmware info file was not found!", "Stage2固件信息文件未找到!"));
}

void draw_firmware_info(const boot_info_pair& pair)
{
    // The text is parsed again in each frame; one that is not valid JSON gives an empty box.
    const std::vector<std::string> lines = firmware_info_lines(pair.firmware_info.get());
    ImGui::BeginChild("Firmware Information", ImVec2(ImGui::GetContentRegionAvail().x, 150), true,
                      ImGuiWindowFlags_HorizontalScrollbar);
    for (const std::string& line : lines) {
        // Each line ends with its line feed; the wrapped text shows it without one.
        const std::size_t n = !line.empty() && line.back() == '\n' ? line.size() - 1 : line.size();
        // Passed as an argument with its length, so percent signs in a description are shown
        // literally.
        ImGui::TextWrapped("%.*s", static_cast<int>(n), line.c_str());
    }
    // ImGui requires EndChild whatever BeginChild returned.
    ImGui::EndChild();
}
