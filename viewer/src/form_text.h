// What the viewer's forms share for their texts: a control's text in a language and the forms' 10-point font.
#pragma once

#include <QFont>
#include <QString>
#include <QWidget>

#include "text_table.h"

// The text of a key in a language (0 English, 1 Chinese).
inline QString text_of(const char* key, int language) { return QString::fromUtf16(lookup_text(key, language)); }

// The forms' font: the family their fixed rectangles were laid out for (Arial, or a font with its metrics where
// Arial itself is not installed), at a point size turned into whole pixels at the screen scale (10 points are
// 13 pixels at 100 %, 20 at 150 %) as the forms' home platform turns it. The system's default sans-serif, and
// 10 points taken as 13.3 pixels, are wider: they cut the longer captions at their form widths.
inline constexpr const char* kFormFontFamily = "Arial";

inline int form_font_pixels(int point_size, int screen_scale) {
    return (point_size * 96 * screen_scale + 3600) / 7200;
}

// The forms' font at a point size for a screen scale (percent), on a widget (a window's children inherit it).
inline void set_form_font(QWidget* widget, int point_size, int screen_scale) {
    QFont font = widget->font();
    font.setFamily(kFormFontFamily);
    font.setPixelSize(form_font_pixels(point_size, screen_scale));
    widget->setFont(font);
}

// The widget's own font at 10 points.
inline void set_font10(QWidget* widget) {
    QFont font = widget->font();
    font.setPointSize(10);
    widget->setFont(font);
}
