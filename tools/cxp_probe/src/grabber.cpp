/*
 * Runs a camera capture from button clicks to frames on screen. draw records clicks and settings;
 * tick acts on them by sizing the camera, starting the DMA and then telling the camera to send. A
 * worker thread takes filled buffers from the driver and offers one at a time in the latest slot.
 * tick moves it to current, which pre_frame renders and save_frame writes, then to previous, from
 * where it returns to the driver. The latest slot's valid flag is the handover between the two
 * threads, and the worker must be joined before the buffers are freed.
 */
#include "cxp_probe/grabber.h"

#include "easy_opengl/video.h"

#include <cxp_board/camera_memory.h>
#include <cxp_board/card_handle.h>
#include <cxp_board/card_regs.h>
#include <cxp_board/cxp_device.h>
#include <cxp_board/pcie_client.h>
#include <ezgui/gl_loader.h>
#include <ezgui/item_probe.h>

#include <imgui.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <new>

namespace {

constexpr uint32_t REG_BAYER_TO_RGB = 0x2080;
constexpr uint32_t REG_2081 = 0x2081;
constexpr uint32_t TAP_FORMAT_1X_2YE = 0x41;
// The event thread looks at its running flag at least this often, so that a lost wake-up cannot hold it.
constexpr std::chrono::milliseconds EVENT_WAIT_BOUND{200};

// One row per camera kind: where to write the frame size, where to read the pixel format, and the
// address and value pairs tick sends as setup a, setup b and start, with the stop pair for the
// end.
struct camera_table {
    uint32_t width, height, pixel_format, setup_a, setup_a_value, setup_b, setup_b_value, start, start_value, stop,
        stop_value;
};
// The index is camera->kind, so a row's position must match its radio button in draw. The second
// row repeats one pair as setup a and setup b because tick sends both for each camera.
const camera_table CAMERA_TABLES[3] = {
    {0x8118, 0x811C, 0x8144, 0x8200, 0, 0x8238, 16, 0x8204, 1, 0x8208, 1},
    {0x40548, 0x40588, 0x40800, 0x50000, 2, 0x50000, 2, 0x50004, 0, 0x50008, 0},
    {0x30010010, 0x3001001C, 0x30010030, 0x30020000, 0, 0x3002002C, 7, 0x30020004, 1, 0x30020008, 1},
};

void star_line() { std::printf("*****************************************\n"); }

} // namespace

// ---- camera description ----

void cxp_camera_device::load_table()
{
    // A kind without a row leaves the addresses and values as they were, and keeps the index
    // inside the table.
    if (kind < 0 || kind > 2)
        return;
    const camera_table& t = CAMERA_TABLES[kind];
    width_address = t.width;
    height_address = t.height;
    pixel_format_address = t.pixel_format;
    setup_a_address = t.setup_a;
    setup_a_value = t.setup_a_value;
    setup_b_address = t.setup_b;
    setup_b_value = t.setup_b_value;
    start_address = t.start;
    start_value = t.start_value;
    stop_address = t.stop;
    stop_value = t.stop_value;
}

// Returns 0 on success, which the callers test for. access_size bytes are taken from a 32-bit
// value, so it must not exceed 4.
int32_t cxp_camera_device::write(uint32_t address, uint32_t value)
{
    return remote_device_write(card, address, &value, access_size, !swap);
}

// Stores into *value only when the read succeeds, so a failed read leaves the caller's value
// alone. v starts at 0 so that an access shorter than 4 bytes leaves no stray bits.
int32_t cxp_camera_device::read(uint32_t address, uint32_t* value)
{
    uint32_t v = 0;
    int64_t size = access_size;
    const int32_t rc = remote_device_read(card, address, &v, &size, false, !swap, 0);
    if (rc == 0)
        *value = v;
    return rc;
}

// ---- geometry ----

void capture_geometry::clamp()
{
    width = std::clamp(width, 1, MAX_SIDE);
    height = std::clamp(height, 1, MAX_SIDE);
    // Uses the width clamped above, so the stride ends up between the width and MAX_SIDE. For a
    // width of 1024, a stride of 0 becomes 1024 and one of 1100 stays.
    stride = std::clamp(std::max(stride, width), 1, MAX_SIDE);
    // dma_start picks the video kind by this depth, so it has to be one of the five it knows;
    // other values fall back to 8.
    if (bits != 8 && bits != 10 && bits != 12 && bits != 14 && bits != 16)
        bits = 8;
    colour_factor = colour_factor == 3 ? 3 : 1;
    buffer_count = std::clamp(buffer_count, 1, MAX_BUFFERS);
}

// ---- panel ----

bool ezgui_ctrl_grabber::register_access_open = false;

ezgui_ctrl_grabber::ezgui_ctrl_grabber(card_handle* card_, cxp_device* device_)
    : ezgui_com(1.0f, 0.0f, true), card(card_), device(device_), camera(std::make_unique<cxp_camera_device>(card_)),
      card_registers(card_), camera_registers(card_)
{
    // The names also appear in the message printed when a register list cannot be loaded.
    card_registers.window_name = "card";
    camera_registers.window_name = "camera";
    create_data_stream(&stream, card);
}

ezgui_ctrl_grabber::~ezgui_ctrl_grabber()
{
    // The thread exists before capturing is set, so both are tested. Destroying a joinable
    // std::thread would end the program; dma_stop joins it first.
    if (capturing || thread)
        dma_stop();
    if (stream)
        destroy_data_stream(stream);
}

// Counts the buffers held in the three slots, 0 to 3; while they are held the driver cannot fill
// them.
uint32_t ezgui_ctrl_grabber::buffers_out() const
{
    return (latest.valid.load() ? 1 : 0) + (current.valid.load() ? 1 : 0) + (previous.valid.load() ? 1 : 0);
}

// Sends the wanted size, reads back what the camera accepted and makes that the running geometry.
// It has to run before dma_start, which sizes the buffers and the stream from running_geometry.
bool ezgui_ctrl_grabber::configure_camera_size()
{
    camera->load_table();
    uint32_t width = 0, height = 0;
    // The chain stops at the first failure, so nothing further is sent to a camera that does not
    // answer.
    const bool ok = camera->write(camera->width_address, static_cast<uint32_t>(running_geometry.width)) == 0 &&
                    camera->write(camera->height_address, static_cast<uint32_t>(running_geometry.height)) == 0 &&
                    camera->read(camera->pixel_format_address, &pixel_format) == 0 &&
                    camera->read(camera->width_address, &width) == 0 &&
                    camera->read(camera->height_address, &height) == 0;
    if (!ok) {
        std::printf("Config Camera frame size failed!\n");
        return false;
    }
    // The buffers are sized for what was asked: a camera that reports a larger frame would overrun them.
    if (width == 0 || height == 0 || width > static_cast<uint32_t>(running_geometry.width) ||
        height > static_cast<uint32_t>(running_geometry.height)) {
        std::printf("Config Camera frame size failed! The camera reports %u x %u for %d x %d.\n", width, height,
                    running_geometry.width, running_geometry.height);
        return false;
    }
    // A camera may settle on a smaller frame. Asked for 1000 with a stride of 1000 and answering
    // 992, it gives width 992 while clamp keeps the stride at 1000.
    running_geometry.width = static_cast<int32_t>(width);
    running_geometry.height = static_cast<int32_t>(height);
    running_geometry.clamp();
    return true;
}

// Allocates the buffers, sets up the data stream, starts the driver's DMA and then the event
// thread. Each failure path frees the buffers and returns false before a thread exists, so the
// caller has nothing to undo.
bool ezgui_ctrl_grabber::dma_start()
{
    star_line();
    std::printf("* Starting PCIe DMA\n");
    star_line();
    const capture_geometry& g = running_geometry;
    write_card_reg(card, REG_BAYER_TO_RGB, g.colour_factor == 3 ? 1 : 0);
    write_card_reg(card, REG_2081, 0);
    // Has to come before the cast below, which would cut a size beyond 32 bits.
    if (!g.fits()) {
        std::printf("PCIe DMA buffers of %llu bytes are too large!\nCan't start PCIe DMA!\n",
                    static_cast<unsigned long long>(g.buffer_bytes()));
        return false;
    }
    const uint32_t buffer_size = static_cast<uint32_t>(g.buffer_bytes());
    try {
        buffers.clear();
        for (int32_t i = 0; i < g.buffer_count; ++i) {
            auto* b = static_cast<uint8_t*>(pcie_alloc_dma_buffer(card, buffer_size));
            // Thrown so that a failed driver allocation and a failed vector growth share one
            // cleanup, which gives back the buffers already obtained.
            if (!b)
                throw std::bad_alloc();
            buffers.emplace_back(b, dma_buffer_free{card, buffer_size});
        }
    } catch (const std::bad_alloc&) {
        buffers.clear();
        std::printf("PCIe DMA buffer malloc failed!\nCan't start PCIe DMA!\n");
        return false;
    }
    ds_param p;
    // Without a device the stream ids keep the defaults of ds_param.
    if (device) {
        const tCxpArgv argv = device->get_argv();
        p.ds_stream0_id = argv.stream0_id;
        p.ds_stream1_id = argv.stream1_id;
    }
    // The sizes below are in pixels until multiplied by this. At 2 bytes per pixel a width of 1024
    // gives a ddr_line_size of 2048.
    const uint32_t bpp = g.bytes_per_pixel();
    p.xsize = static_cast<uint32_t>(g.width);
    p.ysize = static_cast<uint32_t>(g.height);
    p.ddr_line_size = static_cast<uint32_t>(g.width) * bpp;
    p.dma_line_size = static_cast<uint32_t>(g.dma_line_size()) * bpp;
    p.dma_stride_size = static_cast<uint32_t>(g.stride_size()) * bpp;
    p.tap_format = tap_format;
    if (stream) {
        stream->set_param(p);
        stream->apply();
        // Prints the parameters as the stream holds them after set_param and apply, not the local
        // copy.
        const ds_param& q = stream->param();
        std::printf("CXP DS Setting - switch idx %u \n", card->port_index);
        std::printf("CXP DS Setting - ds_frame_size_byte %llu \n",
                    static_cast<unsigned long long>(q.ddr_line_size) * q.ysize);
        std::printf("CXP DS Setting - ds_line_scan_ysize %u \n", q.ysize);
        std::printf("CXP DS Setting - ds_stream0_id %d \n", static_cast<int>(q.ds_stream0_id));
        std::printf("CXP DS Setting - ds_stream1_id %d \n", static_cast<int>(q.ds_stream1_id));
        std::printf("CXP DS Setting - xsize           %u\n", q.xsize);
        std::printf("CXP DS Setting - ysize           %u\n", q.ysize);
        std::printf("CXP DS Setting - ddr_line_size   %u\n", q.ddr_line_size);
        std::printf("CXP DS Setting - dma_line_size   %u\n", q.dma_line_size);
        std::printf("CXP DS Setting - dma_stride_size %u\n", q.dma_stride_size);
        std::printf("CXP DS Setting - tap_format  0x%08X\n", q.tap_format);
    }
    // Same order as buffers, because the event thread uses the index the driver returns to pick
    // from buffers.
    std::vector<uint64_t> addresses;
    for (auto& b : buffers)
        addresses.push_back(reinterpret_cast<uint64_t>(b.get()));
    if (!ioctl_dma_start(card, addresses.data(), static_cast<uint32_t>(addresses.size()), buffer_size, 0)) {
        std::printf("PCIe DMA start failed, Error: %d\n", static_cast<int>(cxp::devif::last_error()));
        std::printf("Can't start PCIe DMA!\n");
        ioctl_dma_stop(card);
        buffers.clear();
        std::fflush(stdout);
        return false;
    }
    // Set before the thread is created; otherwise the thread could find it false and leave its
    // loop at once.
    running.store(true);
    thread = std::make_unique<std::thread>(&ezgui_ctrl_grabber::dma_event_thread, this);
    static const char* const lines[5] = {"Rendering frame format MONO8 \n", "Rendering frame format MONO10\n",
                                         "Rendering frame format MONO12\n", "Rendering frame format MONO14\n",
                                         "Rendering frame format MONO16\n"};
    // clamp limits bits to five depths, which map to kinds 0 to 4 in the order of lines: 10 bits
    // is kind 1 and prints MONO10.
    const int32_t kind = video_kind_for_bit_depth(static_cast<uint32_t>(g.bits));
    std::printf("%s", lines[kind]);
    // Capture also works without a window: with no ImGui context or no loaded OpenGL functions
    // video stays empty and pre_frame draws nothing.
    if (ImGui::GetCurrentContext() && ezgui_gl.CreateProgram)
        video = std::make_unique<render_video>(kind);
    std::fflush(stdout);
    return true;
}

// Runs on its own thread from dma_start until dma_stop clears running. It hands all buffers to the
// driver, then moves filled ones into the latest slot. It reads buffers without a lock, so the
// vector must not change while it runs.
void ezgui_ctrl_grabber::dma_event_thread(ezgui_ctrl_grabber* panel)
{
    std::printf("PCIe DMA Event Thread Start \n");
    std::fflush(stdout);
    card_handle* card = panel->card;
    const auto count = static_cast<uint32_t>(panel->buffers.size());
    for (uint32_t i = 0; i < count; ++i)
        ioctl_dma_add_buf(card, i);
    // Set after the last buffer is queued, so whoever sees it true knows the driver has them all.
    panel->armed.store(true);
    while (panel->running.load()) {
        // A timeout goes back to the test of running instead of looking for frames.
        if (card->frame_event.wait(EVENT_WAIT_BOUND) != cxp::os::WaitResult::signalled)
            continue;
        // One signal can stand for several finished frames. If completed reads 3, 2, 1 on
        // successive calls, three buffers are handled before the next wait.
        for (;;) {
            uint32_t index = 0, completed = 0;
            if (!ioctl_dma_get_buf(card, &index, &completed) || completed == 0)
                break;
            // An index the buffers do not have selects nothing.
            if (index >= count) {
                std::printf("PCIe DMA returned buffer index %u of %u!\n", index, count);
                break;
            }
            // The slot belongs to this thread while valid is false and to the GUI while it is
            // true. The acquire pairs with the GUI's release, so its copy of buffer and index is
            // finished before they are overwritten here.
            if (!panel->latest.valid.load(std::memory_order_acquire)) {
                panel->latest.buffer = panel->buffers[index].get();
                panel->latest.index = index;
                panel->latest.valid.store(true, std::memory_order_release);
            } else {
                ioctl_dma_add_buf(card, index);   // the GUI has not taken the last one: this frame is dropped
                ++panel->dropped;
            }
            if (completed <= 1)
                break;
        }
    }
    std::printf("PCIe DMA Event Thread Stop \n");
    std::fflush(stdout);
}

// Ends the thread, then the DMA, then frees the buffers. The thread indexes buffers and the card
// writes into them, so neither may be active at the clear. It also works when no thread was
// started.
void ezgui_ctrl_grabber::dma_stop()
{
    star_line();
    std::printf("* Stopping PCIe DMA\n");
    star_line();
    std::fflush(stdout);
    running.store(false);
    armed.store(false);
    // Wakes the thread from its wait. running is cleared first, so the woken thread sees it and
    // leaves.
    card->frame_event.set();
    if (thread && thread->joinable())
        thread->join();
    thread.reset();
    ioctl_dma_stop(card);
    // The slots point into the buffers freed below, so they are emptied first.
    latest.valid.store(false);
    current.valid.store(false);
    previous.valid.store(false);
    buffers.clear();
    video.reset();
}

// Shifts the slots by one: previous goes back to the driver, current becomes previous, latest
// becomes current. With current 0 and latest 1, this call leaves previous 0 and current 1, and the
// next call queues buffer 0 again. A replaced frame thus stays untouched for one more round.
// Without a new frame current stays and is drawn again.
void ezgui_ctrl_grabber::give_back_and_take_over()
{
    if (previous.valid.load()) {
        ioctl_dma_add_buf(card, previous.index);
        previous.valid.store(false);
    }
    if (latest.valid.load(std::memory_order_acquire)) {
        if (current.valid.load()) {
            previous.buffer = current.buffer;
            previous.index = current.index;
            previous.valid.store(true);
        }
        current.buffer = latest.buffer;
        current.index = latest.index;
        current.valid.store(true);
        // Released last, after buffer and index are copied, because from here on the event thread
        // may overwrite them.
        latest.valid.store(false, std::memory_order_release);
        ++taken;
        const double now = ezgui_time();
        // A negative t0_ means no frame has been taken yet. The rate is renewed when a frame
        // arrives at least a second after the last renewal, so render_fps keeps its old value
        // while no frames come.
        if (t0_ < 0) {
            t0_ = now;
        } else if (now - t0_ >= 1.0) {
            render_fps = static_cast<float>(frames_ / (now - t0_));
            frames_ = 0;
            t0_ = now;
        } else {
            ++frames_;
        }
    }
}

// Acts on the clicks the last draw recorded. An early return leaves capturing false, so Start can
// be clicked again.
void ezgui_ctrl_grabber::tick()
{
    if (start_clicked && !capturing) {
        if (!card || !card_is_open(card))
            return;
        // A snapshot: the capture uses this copy, which the camera's answer may shrink, while
        // geometry keeps what the user typed.
        running_geometry = geometry;
        running_geometry.clamp();
        if (!configure_camera_size())
            return;
        if (!dma_start())
            return;
        // The camera is told to send after the DMA is running, so its frames have somewhere to go.
        // If a write fails, the DMA is taken down again.
        if (camera->write(camera->setup_a_address, camera->setup_a_value) != 0 ||
            camera->write(camera->setup_b_address, camera->setup_b_value) != 0 ||
            camera->write(camera->start_address, camera->start_value) != 0) {
            std::printf("Config Camera acquistion start failed!\n");
            dma_stop();
            return;
        }
        capturing = true;
    }
    if (capturing)
        give_back_and_take_over();
    if (stop_clicked && capturing) {
        dma_stop();
        // capturing is cleared once the camera accepts the stop. After a failed write it stays
        // true, so another click sends the stop again.
        if (camera->write(camera->stop_address, camera->stop_value) != 0)
            std::printf("Config Camera acquistion stop failed!\n");
        else
            capturing = false;
    }
}

// Writes the frame on screen as a binary PGM. The image is as wide as the stride, so any padding
// at the row ends is in the file. Returns false when there is no frame or any write fails.
bool ezgui_ctrl_grabber::save_frame(const std::string& path) const
{
    if (!capturing || !current.valid.load() || !current.buffer)
        return false;
    const capture_geometry& g = running_geometry;
    const uint64_t width = static_cast<uint64_t>(g.stride_size());
    const uint64_t samples = width * static_cast<uint64_t>(g.height);
    std::FILE* f = std::fopen(path.c_str(), "wbe");
    if (!f)
        return false;
    const bool wide = g.bytes_per_pixel() == 2;
    bool ok = std::fprintf(f, "P5\n%llu %d\n%d\n", static_cast<unsigned long long>(width), g.height,
                           wide ? 65535 : 255) > 0;
    if (!wide) {
        ok = ok && std::fwrite(current.buffer, 1, samples, f) == samples;
    } else {
        // PGM stores two-byte samples with the high byte first. A sample 0x0123 lies in the buffer
        // as 23 01 and goes out as 01 23.
        std::vector<uint8_t> be(samples * 2);
        for (uint64_t i = 0; i < samples; ++i) {
            be[2 * i] = current.buffer[2 * i + 1];   // the buffer holds little-endian samples
            be[2 * i + 1] = current.buffer[2 * i];
        }
        ok = ok && std::fwrite(be.data(), 1, be.size(), f) == be.size();
    }
    // fclose comes first in the test so that the file is closed even after a failed write; its
    // result also covers data still buffered until then.
    return std::fclose(f) == 0 && ok;
}

void ezgui_ctrl_grabber::pre_frame()
{
    // The stride is passed as the width because the texture takes its rows back to back.
    if (current.valid.load() && video)
        video->draw(current.buffer, static_cast<int32_t>(running_geometry.stride_size()), running_geometry.height);
}

// Changes settings and records clicks, but starts nothing itself; tick does that.
void ezgui_ctrl_grabber::draw()
{
    ImGui::Spacing();
    ImGui::Text("Render FPS is %.1f", render_fps);
    ImGui::Text("Image PixelFormat : 0x%08X", pixel_format);
    ImGui::SameLine();
    ImGui::BeginDisabled(capturing);   // the geometry is frozen while capturing
    ImGui::Checkbox("Bayer2RGB", &bayer2rgb);
    int size[2] = {geometry.width, geometry.height};
    if (ImGui::InputInt2("Image Width and Height", size)) {
        geometry.width = size[0];
        geometry.height = size[1];
    }
    ImGui::InputInt("Image Stride Size", &geometry.stride, 0, 0);
    ImGui::InputInt("Image Buffer Number", &geometry.buffer_count, 0, 0);
    const int depths[5] = {8, 10, 12, 14, 16};
    for (int i = 0; i < 5; ++i) {
        char label[16];
        std::snprintf(label, sizeof label, "Mono%d", depths[i]);
        if (i)
            ImGui::SameLine();
        ImGui::RadioButton(label, &geometry.bits, depths[i]);
    }
    ImGui::SameLine();
    ImGui::Checkbox("TapFormat_1X_2YE", &tap_2ye);
    ImGui::EndDisabled();
    // Runs every frame, so a typed value out of range is corrected at once: a width of 0 becomes
    // 1.
    geometry.colour_factor = bayer2rgb ? 3 : 1;
    geometry.clamp();
    tap_format = tap_2ye ? TAP_FORMAT_1X_2YE : 0;
    ImGui::TextUnformatted("Camera Select: ");
    const char* const makers[4] = {"Adimec ", "JAI ", "DaHua ", "Basler "};
    const char* const maker_probes[4] = {"Adimec", "JAI", "DaHua", "Basler"};
    for (int i = 0; i < 4; ++i) {
        ImGui::SameLine();
        // Stays enabled while capturing. The table is loaded at the start of a capture, so a new
        // choice does not redirect the stop write of the running one.
        ImGui::RadioButton(makers[i], &camera->kind, i);
        ezgui_probe_item(maker_probes[i]);
    }
    // Overwritten by each draw, so a click is seen as true until the next one.
    start_clicked = ImGui::Button("Start Capture");
    ezgui_probe_item("Start Capture");
    ImGui::SameLine();
    stop_clicked = ImGui::Button("Stop Capture");
    ezgui_probe_item("Stop Capture");
    ImGui::SameLine();
    ImGui::Checkbox("RegisterAccessOpen", &register_access_open);
    ezgui_probe_item("RegisterAccessOpen");
    if (register_access_open) {
        ImGui::SetNextWindowPos(ImVec2(40, 40), ImGuiCond_FirstUseEver);
        ImGui::SetNextWindowSize(ImVec2(560, 420), ImGuiCond_FirstUseEver);
        ImGui::Begin("##RegisterAccess", nullptr, ImGuiWindowFlags_NoTitleBar);
        ImGui::Separator();
        ImGui::TextUnformatted("采集卡寄存器");
        card_registers.draw();
        ImGui::Separator();
        ImGui::TextUnformatted("相机寄存器");
        camera_registers.draw();
        ImGui::End();
    }
}
