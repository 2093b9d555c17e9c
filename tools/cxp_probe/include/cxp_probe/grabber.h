// The board tester's capture panel: the camera's image size through a small table of camera registers per
// maker, the board's data stream, DMA on the tester's channel into the panel's own buffers, a DMA event thread
// that hands the newest frame to the GUI thread through one slot, the raw video of the frame on screen, and the
// buffers' way back to the DMA.
//
// Threads: tick, pre_frame, draw and the destructor run on the GUI thread. The DMA event thread shares only the
// atomic running flag and the latest slot with it (single producer, single consumer on the slot's valid flag:
// release after filling, acquire before reading). The GUI thread frees the buffers only after joining the
// thread. At most three buffers are out of the DMA queue at once: latest, current and previous.
#pragma once

#include "cxp_probe/reg_access.h"

#include <ezgui/ezgui.h>

#include <cxp_board/dma_control.h>
#include <cxp_board/pcie_client.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

struct card_handle;
class cxp_device;
class render_video;

// The camera description: register addresses and values of the camera's maker.
class cxp_camera_device {
public:
    enum : int32_t { adimec = 0, jai = 1, dahua = 2, basler = 3 };

    card_handle* card;
    uint32_t access_size = 4;
    bool swap = true;
    int32_t kind = adimec;
    uint32_t width_address = 0, height_address = 0, pixel_format_address = 0;
    uint32_t start_address = 0, stop_address = 0, setup_a_address = 0, setup_b_address = 0;
    uint32_t start_value = 0, stop_value = 0, setup_a_value = 0, setup_b_value = 0;

    explicit cxp_camera_device(card_handle* card_) : card(card_) {}
    virtual ~cxp_camera_device() = default;
    // Loads the table of the kind (Basler has none: the previous start's table stays).
    void load_table();
    // One camera register access (4 bytes, swapped) through the board library's camera memory access (the card
    // handle's camera connection, under its camera lock); 0 or the access's result, non-zero without a camera.
    virtual int32_t write(uint32_t address, uint32_t value);
    virtual int32_t read(uint32_t address, uint32_t* value);
};

struct frame_slot {
    uint8_t* buffer = nullptr;
    uint32_t index = 0;
    std::atomic<bool> valid{false};
};

// The capture geometry in effect from one start to the next, sizes in 64 bits from bounded inputs.
struct capture_geometry {
    static constexpr int32_t MAX_SIDE = 65536;       // pixels per line and lines
    static constexpr int32_t MAX_BUFFERS = 64;
    static constexpr uint64_t MAX_BUFFER_BYTES = 1ull << 30;

    int32_t width = 4096, height = 3072, stride = 4096;
    int32_t bits = 8;
    int32_t colour_factor = 1;
    int32_t buffer_count = 8;

    uint32_t bytes_per_pixel() const { return bits > 8 ? 2 : 1; }
    int64_t stride_size() const { return int64_t{stride} * colour_factor; }
    int64_t dma_line_size() const { return int64_t{width} * colour_factor; }
    uint64_t buffer_bytes() const { return uint64_t(bytes_per_pixel()) * uint64_t(stride_size()) * uint64_t(height); }
    // Width and height 1 to MAX_SIDE, stride raised to the width and at most MAX_SIDE, bits one of 8 to 16 by
    // twos (8 otherwise), colour factor 1 or 3, buffer count 1 to MAX_BUFFERS.
    void clamp();
    // A buffer fits the bound.
    bool fits() const { return buffer_bytes() > 0 && buffer_bytes() <= MAX_BUFFER_BYTES; }
};

class ezgui_ctrl_grabber : public ezgui_com {
public:
    card_handle* card;
    cxp_device* device = nullptr;   // the CXP panel's, set every frame by the main window
    capture_geometry geometry;      // the controls' values
    capture_geometry running_geometry;   // frozen at start
    uint32_t pixel_format = 0;
    uint32_t tap_format = 0;
    std::unique_ptr<std::thread> thread;
    std::atomic<bool> running{false};
    std::unique_ptr<cxp_camera_device> camera;
    std::unique_ptr<render_video> video;
    cxp_data_stream* stream = nullptr;
    bool start_clicked = false, stop_clicked = false;
    bool capturing = false;
    // Grab buffers from the board library's DMA allocator (shared with the driver), freed on the card.
    struct dma_buffer_free {
        card_handle* card = nullptr;
        size_t size = 0;
        void operator()(uint8_t* p) const { pcie_free_dma_buffer(card, p, size); }
    };
    std::vector<std::unique_ptr<uint8_t[], dma_buffer_free>> buffers;
    frame_slot latest, current, previous;
    float render_fps = 0;
    bool tap_2ye = false, bayer2rgb = false;
    card_reg_access card_registers;
    camera_reg_access camera_registers;
    static bool register_access_open;   // "RegisterAccessOpen", one for the program
    // Frames dropped (given straight back) and taken over by the GUI thread (for tests).
    std::atomic<uint32_t> dropped{0};
    std::atomic<uint32_t> taken{0};
    std::atomic<bool> armed{false};   // the event thread has queued every buffer

    ezgui_ctrl_grabber(card_handle* card, cxp_device* device);
    ~ezgui_ctrl_grabber() override;
    ezgui_ctrl_grabber(const ezgui_ctrl_grabber&) = delete;
    ezgui_ctrl_grabber& operator=(const ezgui_ctrl_grabber&) = delete;

    void tick() override;
    void pre_frame() override;
    void draw() override;
    // Starts the data stream and the DMA on running_geometry; false (everything undone) on failure.
    bool dma_start();
    void dma_stop();
    static void dma_event_thread(ezgui_ctrl_grabber* panel);
    // Writes the frame on screen as a PGM file (8-bit, or 16-bit big-endian samples above 8 bits per pixel;
    // the line is the stride size wide). False when no frame is on screen or the file cannot be written.
    bool save_frame(const std::string& path) const;
    // Buffers not in the DMA queue now (latest, current, previous that are valid).
    uint32_t buffers_out() const;

private:
    bool configure_camera_size();
    void give_back_and_take_over();
    uint32_t frames_ = 0;
    double t0_ = -1;
};
