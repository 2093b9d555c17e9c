// Where the tools' widgets were drawn, for tests that click them in a headless ImGui context.
//
// Drawing code calls ezgui_probe_item(label) after a widget it wants to be reachable; with a probe installed,
// the probe gets the label and the widget's rectangle in screen coordinates. Without one the call does nothing.
#pragma once

using ezgui_item_probe_fn = void (*)(void* user, const char* label, float x0, float y0, float x1, float y1);

// Installs a probe (nullptr removes it). GUI thread only.
void ezgui_set_item_probe(ezgui_item_probe_fn probe, void* user);
// Reports the last ImGui item under the label.
void ezgui_probe_item(const char* label);
