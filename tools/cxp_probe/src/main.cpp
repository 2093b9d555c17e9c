// The board tester: one board and one DMA channel, chosen on the command line ("cxp_probe [board] [channel]"),
// with its panels in one window. Diagnostics go to standard output.
//
// Tests run it through the hooks of ezgui/run.h; its script (ezgui/script.h) has the actions "screenshot FILE",
// "save_frame FILE" (the frame on screen, see ezgui_ctrl_grabber::save_frame) and "save_events FILE" (the event
// recorder's lines, once it shows three), and it ends with its script.
#include "cxp_probe/main_window.h"

#include <ezgui/ezgui.h>
#include <ezgui/run.h>

#include <cxp_board/card_handle.h>
#include <cxp_board/pcie_client.h>
#include <cxp_devif/devif.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <system_error>

namespace {

bool write_text(const std::string& path, const std::string& text)
{
    std::FILE* f = std::fopen(path.c_str(), "we");
    if (!f)
        return false;
    const bool ok = std::fputs(text.c_str(), f) >= 0;
    return std::fclose(f) == 0 && ok;
}

} // namespace

int main(int argc, char** argv)
{
    auto card = std::make_unique<card_handle>();
    auto main_window = std::make_unique<ezgui_menu_probe_main>(card.get());
    const probe_args args = parse_probe_args(argc, argv);
    card->dma_channel = args.channel;
    card->dev_handle = pcie_open_device(args.board);
    const bool opened = card->dev_handle != cxp::devif::invalid_handle && card->dev_handle != 0;
    if (opened)
        card->frame_event = cxp::os::Event(cxp::os::ResetMode::automatic, false);
    else
        card->dev_handle = 0;
    main_window->board_index = args.board;
    main_window->board_open = opened;
    if (!opened) {
        std::printf("%s\n", board_not_open_text(args.board).c_str());
        std::fflush(stdout);
    }
    // The register lists ship beside the program.
    std::error_code ec;
    const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    load_register_lists(*main_window->grabber, ec ? std::string(".") : exe.parent_path().string());
    char title[256];
    std::snprintf(title, sizeof title, "CoaXPress 2.0 Tester Dev %u Dma %u", args.board, args.channel);

    ezgui_run_options options = ezgui_run_options::from_environment("cxp_probe");
    ezgui_window window;
    ezgui_imgui ui;
    if (window.create(title, true, false, false) == 0) {
        window.set_min_size(900, 700);
        if (ui.init(window.window, ezgui_imgui::style_classic, false, true, 15.0f)) {
            if (options.script) {
                options.script->add_action("save_frame", [&](const std::string& file) {
                    return main_window->grabber->save_frame(file);
                });
                // Once the event recorder shows three events: its lines into the file.
                options.script->add_action("save_events", [&](const std::string& file) {
                    const std::string text = main_window->recorder->events.text();
                    if (std::count(text.begin(), text.end(), '\n') < 3)
                        return false;
                    if (!write_text(file, text))
                        std::fprintf(stderr, "cxp_probe: could not write %s\n", file.c_str());
                    return true;
                });
            }
            // While the grabber captures, its video drawn in the pre-frame step is the background.
            ezgui_run(window, ui, *main_window, options, {nullptr, [&] { return !main_window->grabber->capturing; }});
            main_window.reset();   // panels stop their threads and release the links while the board is open
            ui.shutdown();
        }
        window.destroy();
    }
    main_window.reset();
    if (opened)
        pcie_close(card.get());
    return 0;
}
