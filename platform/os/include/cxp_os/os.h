// Every operating-system service of this library.
#pragma once

#include "cxp_os/clock.h"
#include "cxp_os/crash_dump.h"
#include "cxp_os/critical_section.h"
#include "cxp_os/debug_output.h"
#include "cxp_os/event.h"
#include "cxp_os/memory_status.h"
#include "cxp_os/module.h"
#include "cxp_os/named_mutex.h"
#include "cxp_os/process.h"
#include "cxp_os/profile.h"
#include "cxp_os/runtime_dir.h"
