// The firmware manager's panel for the opened board: the boot versions of the firmware folder and the stage-2
// designs of the chosen one, the chosen design's description, and the jobs that write the boot image and the
// stage-2 selection into the board's configuration flash, singly or with one "Update All".
//
// Threads: draw runs on the GUI thread. Every flash job (the boot image, the stage-2 write, the block read) runs
// on one worker thread at a time, so the window stays responsive and shows the job's progress; the GUI thread
// fixes the job's inputs before it starts the worker, shares only the atomic `running` flag with it while it
// runs, keeps both lists and every button locked meanwhile, and joins it in the first draw after it ended (or
// in the destructor).
#pragma once

#include <ezgui/ezgui.h>
#include <fw_flash/boot_info.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

struct card_handle;

// The boot image starts at flash address 0 and may reach up to the boot-information block.
constexpr uint32_t BOOT_IMAGE_FLASH_ADDRESS = 0x80000000;   // 4-byte address word of flash address 0
constexpr uint32_t BOOT_IMAGE_MAX_SIZE = 0x03E00000;

// Makes the process-wide flash hooks reach the board through the driver client (the flash board is a
// card_handle*). The panel's constructor does it.
void fw_install_card_flash_hooks();

// Writes one boot image file into the flash of device at address 0, logging each step. 0 on success; -1 when
// the device is not open, the file is missing, empty, larger than BOOT_IMAGE_MAX_SIZE or shorter on read than
// its size; a negative flash error otherwise.
int write_boot_firmware(boot_info_pair& pair, card_handle* device, const std::string& path);

class firmware_manage : public ezgui_com {
public:
    enum : uint32_t { update_idle = 0, update_boot = 1, update_stage2 = 2 };
    enum : uint32_t { job_none = 0, job_boot = 1, job_stage2_write = 2, job_stage2_read = 3 };

    firmware_dir boot_dir;
    firmware_dir stage2_dir;
    boot_info_pair pair;
    uint32_t boot_list_index = 0;     // highlighted boot row (the report sets the running boot version)
    uint32_t stage2_list_index = 0;   // highlighted stage-2 row
    bool select_by_name = false;      // set by the report: highlight the stage-2 row named current_name
    std::string current_name;
    card_handle* device;
    int32_t stage2_chosen = 0;
    int32_t stage2_applied = -1;      // row whose description is loaded
    int32_t boot_chosen = 0;
    int32_t boot_applied = -1;        // row whose stage-2 folder is listed
    bool stage2_refresh = false;
    bool busy = false;                // a flash job is in progress (until its worker is joined)
    uint32_t job = job_none;          // the job of the worker (the last one once it ended)
    uint32_t update_all_state = update_idle;
    std::unique_ptr<std::thread> worker;
    std::atomic<bool> running{false}; // set before the worker starts, cleared by the worker as its last action

    // kind 1 for PCI device id 0x81, otherwise 0; generic when the model text lacks the family word.
    firmware_manage(card_handle* device, uint32_t kind, bool generic);
    ~firmware_manage() override;
    firmware_manage(const firmware_manage&) = delete;
    firmware_manage& operator=(const firmware_manage&) = delete;

    void draw() override;

    // The worker's body (public for tests that run a job without the frame loop).
    static void boot_update_thread(firmware_manage* panel);

    // The image path a boot job for the applied boot row writes; empty when that row is not valid.
    std::string boot_image_path() const;
    // Highlights the boot row of the running boot version: the folder named "v<version>" (the driver's own name
    // for it) when there is one, otherwise the row at that index.
    void select_boot_version(uint32_t version);
    // The stage-2 write of the chosen row (button or Update All), on the calling thread: prepare_stage2_write
    // (GUI thread: checks the row, its description and the board, logs why not, fills the block), then
    // write_stage2 (the flash job).
    void config_stage2();
    bool prepare_stage2_write();
    void write_stage2();
    // The block read of the button, on the calling thread.
    void read_stage2();
    // The stage-2 write or block read on the worker.
    static void stage2_thread(firmware_manage* panel);

private:
    void draw_boot_list();
    void apply_boot_choice();
    void start_or_join_worker(bool pressed);
    void apply_select_by_name();
    void draw_stage2_list();
    void apply_stage2_choice();
    void step_update_all(bool pressed);
    void start_worker(uint32_t kind);
    void draw_progress() const;

    // Fixed on the GUI thread before the worker starts; read by the worker only.
    std::string job_image_path_;
    std::string job_boot_name_;
};

// The description of the chosen stage-2 design: each top-level number and string member of its
// "firmware_info.dat" on a wrapped line, in a bordered child region.
void draw_firmware_info(const boot_info_pair& pair);
