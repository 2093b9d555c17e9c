// Helpers of the camera device tests: register access in the camera's byte order, the URL text, and a
// GenICam port over a camera device.
#pragma once

#include "cxp_sim/camera.h"

#include <GenApi/GenApi.h>

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace cxp_sim::camera_device_test {

inline camera_profile test_profile()
{
    camera_profile p;
    p.links = {0};
    return p;
}

inline uint32_t read_be(const uint8_t* b)
{
    return uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
}

inline std::vector<uint8_t> bytes4(uint32_t v)
{
    return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
}

inline std::vector<uint8_t> concat(std::initializer_list<std::vector<uint8_t>> parts)
{
    std::vector<uint8_t> out;
    for (const auto& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// A register read that must succeed.
inline uint32_t read32(camera_device& dev, uint32_t address)
{
    uint8_t b[4];
    const uint8_t code = dev.read(address, b, 4);
    if (code != 0x00)
        throw std::runtime_error("read of " + std::to_string(address) + " answered " + std::to_string(code));
    return read_be(b);
}

inline uint8_t write_bytes(camera_device& dev, uint32_t address, const std::vector<uint8_t>& data)
{
    return dev.write(address, data.data(), static_cast<uint32_t>(data.size()));
}

inline uint8_t write32(camera_device& dev, uint32_t address, uint32_t value)
{
    return write_bytes(dev, address, bytes4(value));
}

// Text up to its first NUL.
inline std::string read_text(camera_device& dev, uint32_t address, uint32_t size)
{
    std::vector<char> b(size + 1, 0);
    if (dev.read(address, reinterpret_cast<uint8_t*>(b.data()), size) != 0x00)
        throw std::runtime_error("text read failed");
    return std::string(b.data());
}

// "Local:<file>;<address hex>;<size hex>"
struct url_parts {
    std::string location;
    uint32_t address = 0;
    size_t size = 0;
};

inline url_parts parse_url(const std::string& url)
{
    const size_t a = url.find(';'), b = url.find(';', a + 1);
    if (a == std::string::npos || b == std::string::npos)
        throw std::runtime_error("URL without two separators: " + url);
    url_parts u;
    u.location = url.substr(0, a);
    u.address = static_cast<uint32_t>(std::stoul(url.substr(a + 1, b - a - 1), nullptr, 16));
    u.size = std::stoul(url.substr(b + 1), nullptr, 16);
    return u;
}

// The camera as a GenICam port. The connection registers belong to the link layer, which these tests leave
// out: a few of them are answered from a small table so that the XML's CoaXPress features read.
class device_port : public GenApi::IPort {
public:
    explicit device_port(camera_device& dev) : dev_(dev)
    {
        link_[0x4004] = 0;        // DeviceConnectionID
        link_[0x4008] = 0;        // MasterHostConnectionID
        link_[0x400C] = 1024;     // ControlPacketSizeMax
        link_[0x4010] = 0;        // StreamPacketSizeMax
        link_[0x4014] = 0x40048;  // ConnectionConfig CXP6_X4
        link_[0x4018] = 0x40048;  // ConnectionConfigDefault
    }
    GenApi::EAccessMode GetAccessMode() const override { return GenApi::RW; }
    void Read(void* buffer, int64_t address, int64_t length) override
    {
        if (link_register(address, length)) {
            const auto v = bytes4(link_.at(static_cast<uint32_t>(address)));
            std::memcpy(buffer, v.data(), 4);
            return;
        }
        const uint8_t code = dev_.read(static_cast<uint32_t>(address), static_cast<uint8_t*>(buffer),
                                       static_cast<uint32_t>(length));
        if (code != 0x00)
            throw std::runtime_error("camera read answered " + std::to_string(code));
    }
    void Write(const void* buffer, int64_t address, int64_t length) override
    {
        if (link_register(address, length)) {
            link_[static_cast<uint32_t>(address)] = read_be(static_cast<const uint8_t*>(buffer));
            return;
        }
        const uint8_t code = dev_.write(static_cast<uint32_t>(address), static_cast<const uint8_t*>(buffer),
                                        static_cast<uint32_t>(length));
        if (code != 0x01)
            throw std::runtime_error("camera write answered " + std::to_string(code));
    }
    // The same accesses for a C oracle: 0 on success.
    static int read_fn(void* ctx, uint64_t address, uint32_t size, void* buffer)
    {
        try {
            static_cast<device_port*>(ctx)->Read(buffer, static_cast<int64_t>(address), size);
            return 0;
        } catch (const std::exception&) {
            return -1;
        }
    }
    static int write_fn(void* ctx, uint64_t address, uint32_t size, const void* buffer)
    {
        try {
            static_cast<device_port*>(ctx)->Write(buffer, static_cast<int64_t>(address), size);
            return 0;
        } catch (const std::exception&) {
            return -1;
        }
    }

private:
    bool link_register(int64_t address, int64_t length) const
    {
        return length == 4 && link_.count(static_cast<uint32_t>(address)) != 0;
    }
    camera_device& dev_;
    std::map<uint32_t, uint32_t> link_;
};

} // namespace cxp_sim::camera_device_test
