// The CoaXPress control channel.
#include <cxp_board/cxp_control.h>
#include <cxp_board/cxp_device.h>

#include <atomic>

namespace {
std::atomic<bool> g_diagnostics{false};
}

void set_cxp_diagnostics(bool on)
{
    g_diagnostics = on;
}

bool cxp_diagnostics()
{
    return g_diagnostics;
}

int32_t remote_device_write_reg(cxp_device*, uint32_t, uint32_t)
{
    return CXP_CTRL_NO_ACK;
}

int32_t remote_device_read_reg(cxp_device*, uint32_t, uint32_t*)
{
    return CXP_CTRL_NO_ACK;
}
