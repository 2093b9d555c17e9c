// The process-wide icon set, loaded from files under "res/" relative to the current folder.  A missing
// or unreadable file gives an empty icon; loading never fails.  Loaded by the application object before
// any window exists and read-only afterwards (main thread).
#pragma once

class QIcon;

enum app_icon_id : int {
    ICON_MAIN_WIDGET,          // main window
    ICON_RENDER_WIDGET,        // stream window
    ICON_SHOT_FILE,            // snapshot to a chosen file
    ICON_SHOT_ONE,             // single snapshot
    ICON_CONT_SHOT,            // continuous snapshots
    ICON_CONT_SHOT_CLICK,      // continuous snapshots running
    ICON_BUT_SELECT,           // stream window selection
    ICON_START_STREAM,
    ICON_START_STREAM2,
    ICON_STOP_STREAM,
    ICON_STOP_STREAM2,
    ICON_CONFIG_WIDGET,        // snapshot settings window
    ICON_CONFIG_WIDGET2,
    ICON_OTHER_CONFIG_WIDGET,  // other settings window
    ICON_NEXT_PAGE,            // gallery
    ICON_PREV_PAGE,            // gallery
    ICON_PREVIEW_WINDOW,       // gallery, picture windows, preview action
    ICON_COUNT
};

extern QIcon* app_icons[ICON_COUNT];

// The file of an icon, relative to the current folder ("res/...").
const char* app_icon_file(int id);
// Creates each icon that does not exist yet.
void load_app_icons();
// Deletes each existing icon and forgets it.
void free_app_icons();
