// Records that cross the library boundary through the jx_* extension functions: the consumer's header is
// the one definition (include/corvane_cxp/jx_extensions.h).
#pragma once

#include <corvane_cxp/jx_extensions.h>
