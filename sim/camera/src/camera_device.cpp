// The camera's device model.
#include "cxp_sim/camera.h"

#include <cstring>

namespace cxp_sim {

struct camera_device::impl {
    camera_profile profile;
    std::vector<uint8_t> xml;
};

camera_device::camera_device(const camera_profile& profile) : impl_(std::make_unique<impl>())
{
    impl_->profile = profile;
}

camera_device::~camera_device() = default;

uint8_t camera_device::read(uint32_t, uint8_t* out, uint32_t size)
{
    std::memset(out, 0, size);
    return 0x00;
}

uint8_t camera_device::write(uint32_t, const uint8_t*, uint32_t)
{
    return 0x01;
}

bool camera_device::next_frame(bool)
{
    return true;
}

camera_acquisition camera_device::acquisition() const
{
    return {};
}

const std::vector<uint8_t>& camera_device::xml_file() const
{
    return impl_->xml;
}

std::string camera_device::xml_url() const
{
    return {};
}

} // namespace cxp_sim
