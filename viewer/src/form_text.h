// What the viewer's forms share for their texts: a control's text in a language and the forms' 10-point font.
#pragma once

#include <QFont>
#include <QString>
#include <QWidget>

#include "text_table.h"

// The text of a key in a language (0 English, 1 Chinese).
inline QString text_of(const char* key, int language) { return QString::fromUtf16(lookup_text(key, language)); }

// The widget's own font at 10 points.
inline void set_font10(QWidget* widget) {
    QFont font = widget->font();
    font.setPointSize(10);
    widget->setFont(font);
}
