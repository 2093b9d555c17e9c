/* The declarations must also stand as plain C. */
#include "cxp_gentl/gentl.h"

_Static_assert(sizeof(EVENT_NEW_BUFFER_DATA) == 2 * sizeof(void*), "buffer handle and user pointer");
_Static_assert(sizeof(GC_ERROR) == 4, "int32 status");

int gentl_c_timeout_status(void) { return GC_ERR_TIMEOUT; }
