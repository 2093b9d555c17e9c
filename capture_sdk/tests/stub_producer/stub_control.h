// Control functions of the stub producer (tests bind them with dlopen of the same file).
#pragma once

#include <cstdint>

extern "C" {
using stub_reset_fn = void (*)();
using stub_fail_fn = void (*)(const char* name, int32_t status);  // every call of name answers status (0 clears)
using stub_set_fn = void (*)(const char* key, int64_t value);     // "payload", "interfaces", "devices"
using stub_set_string_fn = void (*)(const char* name, const char* value);  // null value removes the feature
using stub_erase_integer_fn = void (*)(const char* name);
using stub_log_fn = const char* (*)();                             // one call per line, "Name(detail)"
using stub_log_clear_fn = void (*)();
using stub_deliver_fn = uint32_t (*)(uint32_t count);              // fills queued buffers; returns how many
using stub_count_fn = uint32_t (*)();
using stub_language_fn = int32_t (*)();
}
