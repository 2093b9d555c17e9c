/*
 * Maps icon ids to picture files and fills the shared app_icons table from them. load_app_icons
 * creates the icons and free_app_icons deletes them, after which they can be loaded again.
 */
#include "app_icons.h"

#include <QFileInfo>
#include <QIcon>
#include <QPixmap>

QIcon* app_icons[ICON_COUNT] = {};

namespace {

// Indexed by app_icon_id, so the order must follow the enum; several ids may share one file.
constexpr const char* kFiles[ICON_COUNT] = {
    "res/main_widget_icon.png",   "res/render_widget_icon.png", "res/shot_file.png",
    "res/shot_one.png",           "res/cont_shot.png",          "res/cont_shot_click.bmp",
    "res/but_select.png",         "res/start_stream_icon.png",  "res/start_stream_icon2.png",
    "res/stop_stream_icon.png",   "res/stop_stream_icon2.png",  "res/config_widget_icon.png",
    "res/config_widget_icon.png", "res/config_widget_icon.png", "res/button_next_page.png",
    "res/button_prev_page.png",   "res/preview_window.png",
};

}  // namespace

const char* app_icon_file(int id) { return id >= 0 && id < ICON_COUNT ? kFiles[id] : ""; }

void load_app_icons() {
    for (int id = 0; id < ICON_COUNT; ++id) {
        if (app_icons[id] != nullptr) {
            continue;
        }
        // Read now, so that a missing or damaged file gives an empty icon rather than one that fails
        // later when it is drawn.
        QPixmap pixmap;
        if (QFileInfo::exists(kFiles[id]) && pixmap.load(kFiles[id])) {
            app_icons[id] = new QIcon(pixmap);
        } else {
            app_icons[id] = new QIcon();
        }
    }
}

void free_app_icons() {
    // Taken by reference so that the table entry itself becomes null, which load_app_icons tests
    // before it loads again.
    for (QIcon*& icon : app_icons) {
        delete icon;
        icon = nullptr;
    }
}
