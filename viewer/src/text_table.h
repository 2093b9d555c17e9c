// The viewer's bilingual texts.  Every visible text of the windows, menus and message boxes is looked
// up by a key (the class name of the window followed by the control's object name or the message's own
// name) and the language that CJXAppConfig::get_language answers at that moment.
//
// The table is read-only; the texts are static and callers copy them.
#pragma once

#include <cstddef>

struct text_row_t {
    const char* key;
    const char16_t* english;
    const char16_t* chinese;
};

// The rows, ending with a row whose key is null.
extern const text_row_t text_table[];
extern const std::size_t text_table_rows;  // rows before the terminating one

// The text of the first row whose key equals the key exactly (English for 0, Chinese for 1); u"?" when
// no row matches.
const char16_t* lookup_text(const char* key, int language);
