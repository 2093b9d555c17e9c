// Feature-set files: the values of a module's writable features in a small JSON-like text file.
//
// Format: one line, no blanks between tokens: {"saver":"vantio_1_0" then one entry per saved node
// ,"Name":value (integers and booleans as decimal 64-bit numbers, floats in fixed notation with six decimals,
// strings and enumerations as the text or the entry's symbolic name in double quotes), then }.
// Numbers are written and read independently of the process locale. The reader also takes the saver
// "quorvale_1_0", blanks before colons and around values, minus signs before numbers, and the values
// "vantio_command" / "quorvale_command", which execute the command named by the key.
//
// Limits: 1024 entries per file (later ones are not read); keys and texts of at most 255 bytes; one pair
// with its blanks must fit a 2048-byte read window (a longer one ends the load with FEATURE_ERR_NOT_CARD_FILE);
// 64 nodes per root category when saving; texts of at most 254 bytes when saving and comparing.
//
// Loading reads and checks the whole file before it applies anything: a file with a bad header or a syntax
// error changes no feature. Entries are applied in file order; when any did not take, every entry is
// applied once more (features that depend on later ones take their value then).
//
// Locks: the callers hold the library lock (the jx_* functions also the API lock); the result-array cache
// is touched only under it.
#pragma once

#include "jx_features.h"

#include <corvane_cxp/jx_extensions.h>

#include <cstdint>
#include <string>

namespace cxp::producer {

inline constexpr uint32_t kFeatureSetEntries = JX_FEATURE_SET_MAX_ENTRIES;
inline constexpr size_t kFeatureSetWindow = JX_FEATURE_SET_WINDOW;
inline constexpr size_t kFeatureSetMaxText = JX_FEATURE_SET_MAX_TEXT;
inline constexpr size_t kFeatureSetNodesPerCategory = 64;
inline constexpr size_t kFeatureSetMaxLine = 511;

// Writes the module's RW features into the file (UTF-8 path). 0 or the first failing status; the file ends
// with "}" in every case once it was created.
int32_t save_feature_file(const FeatureTarget& target, const char* path);
// Reads and applies a file. With results and count, *results receives the handle's result array (owned by
// the producer, reused by the next load on the same handle) and *count the number of entries read.
int32_t load_feature_file(void* handle, const FeatureTarget& target, const char* path, jx_feature_entry** results,
                          uint32_t* count);
// Releases every cached result array (GCCloseLib).
void release_feature_results();

// The steps of the two. scan_feature_entry returns the bytes consumed (> 0), 0 when the text ends before
// the pair does, -1 on a syntax error. apply_feature_entry returns 1 when the module holds the entry's
// value afterwards, 0 when the entry is skipped or did not take, -1 when a read or write failed.
int32_t scan_feature_entry(const char* text, int32_t length, jx_feature_entry* entry);
int32_t apply_feature_entry(const FeatureTarget& target, jx_feature_entry* entry);
// The entry text of one value (with its leading comma); false when the entry cannot be written so that it
// reads back (a key or text too long, a text with a double quote).
bool format_integer_entry(const char* name, int64_t value, std::string* line);
bool format_float_entry(const char* name, double value, std::string* line);
bool format_text_entry(const char* name, const char* value, std::string* line);

// The modules' own user sets: load or save with the module's handle, under the library lock only (the
// modules call these from port writes, while they hold their own locks), without result pointers.
int32_t genapi_load_ini(void* module, const std::string& path);
int32_t genapi_save_ini(void* module, const std::string& path);

}  // namespace cxp::producer
