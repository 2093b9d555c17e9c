// Records that cross the library boundary through the jx_* extension functions. Fixed layouts,
// little-endian; the caller allocates them and the producer fills them.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

// Node information (48 bytes). Integer nodes use the int64 members of the four value fields, float nodes
// the double members; enumerations put the longest symbolic name length + 1 and the number of readable
// entries in `min`. Other types fill only type, access and visibility.
struct jx_node_info {
    int32_t type;        // GenApi EInterfaceType
    int32_t access;      // GenApi EAccessMode
    union {
        int64_t i;
        double f;
        struct {
            uint32_t longest_name;
            uint32_t entry_count;
        } e;
    } min;
    union {
        int64_t i;
        double f;
    } max, inc, value;
    int32_t visibility;  // GenApi EVisibility; 3 when it could not be read
    int32_t reserved;
};

#pragma pack(push, 4)
// One enumeration entry (20 bytes, element i at 20 x i). name points to the caller's text buffer;
// name_length is that buffer's capacity on input and the name's length + 1 on output.
struct jx_enum_entry {
    char* name;
    uint32_t name_length;
    int64_t value;
};
#pragma pack(pop)
// The current entry of an enumeration, in the same layout.
using jx_enum_text = jx_enum_entry;

}  // extern "C"

static_assert(sizeof(jx_node_info) == 48);
static_assert(offsetof(jx_node_info, min) == 8 && offsetof(jx_node_info, value) == 32 &&
              offsetof(jx_node_info, visibility) == 40);
static_assert(sizeof(jx_enum_entry) == 20);
static_assert(offsetof(jx_enum_entry, name_length) == 8 && offsetof(jx_enum_entry, value) == 12);
