// The consumer's GenApi side of a producer's module port, over any table of bound producer functions that has
// GCReadPort, GCWritePort, GCGetPortURL and GCGetPortInfo: the port a node map reads and writes through, and the
// node map loaded from the port's first URL ("local:" archives and texts). Written from the GenTL standard; it
// never links the producer.
#pragma once

#include <cxp_gentl/gentl.h>

#include <GenApi/GenApi.h>

#include <strings.h>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace gentl_consumer {

// The consumer's GenApi port over the producer's port functions; a failed or short read throws.
template <class Producer>
class ConsumerPort : public GenApi::IPort {
public:
    ConsumerPort(Producer& producer, PORT_HANDLE handle) : producer_(producer), handle_(handle) {}
    void Read(void* buffer, int64_t address, int64_t length) override {
        size_t size = static_cast<size_t>(length);
        if (producer_.GCReadPort(handle_, static_cast<uint64_t>(address), buffer, &size) != GC_ERR_SUCCESS ||
            size != static_cast<size_t>(length))
            throw std::runtime_error("port read failed");
    }
    void Write(const void* buffer, int64_t address, int64_t length) override {
        size_t size = static_cast<size_t>(length);
        if (producer_.GCWritePort(handle_, static_cast<uint64_t>(address), buffer, &size) != GC_ERR_SUCCESS)
            throw std::runtime_error("port write failed");
    }
    GenApi::EAccessMode GetAccessMode() const override { return GenApi::RW; }

private:
    Producer& producer_;
    PORT_HANDLE handle_;
};

// A module's node map loaded from its port's first URL, with the consumer's port connected; keeps the URL and
// the description file as read.
template <class Producer>
struct PortNodeMap {
    GenApi::CNodeMapRef map;
    std::unique_ptr<ConsumerPort<Producer>> port;
    std::string url;
    std::vector<char> file;

    // An empty text on success, else what failed (the map is then not connected).
    std::string load(Producer& p, PORT_HANDLE handle) {
        char text[512] = {};
        size_t size = sizeof text;
        if (p.GCGetPortURL(handle, text, &size) != GC_ERR_SUCCESS) return "no port URL";
        url = text;
        const size_t first = url.find(';'), second = url.find(';', first + 1);
        if (strncasecmp(url.c_str(), "local:", 6) != 0 || second == std::string::npos) return "bad URL " + url;
        const std::string name = url.substr(6, first - 6);
        const uint64_t address = std::stoull(url.substr(first + 1, second - first - 1), nullptr, 16);
        const size_t length = std::stoul(url.substr(second + 1), nullptr, 16);
        file.resize(length);
        size = length;
        if (p.GCReadPort(handle, address, file.data(), &size) != GC_ERR_SUCCESS || size != length)
            return "description read failed";
        char port_name[64] = {};
        size = sizeof port_name;
        INFO_DATATYPE type = 0;
        if (p.GCGetPortInfo(handle, PORT_INFO_PORTNAME, &type, port_name, &size) != GC_ERR_SUCCESS)
            return "no port name";
        // Module archives are zipped; a camera may serve its description as plain XML.
        try {
            if (name.size() > 4 && strcasecmp(name.c_str() + name.size() - 4, ".zip") == 0)
                map._LoadXMLFromZIPData(file.data(), file.size());
            else
                map._LoadXMLFromString(GenApi::gcstring(std::string(file.begin(), file.end()).c_str()));
        } catch (const std::exception& e) {
            return e.what();
        }
        port = std::make_unique<ConsumerPort<Producer>>(p, handle);
        return map._Connect(port.get(), port_name) ? std::string() : "no port node " + std::string(port_name);
    }
};

}  // namespace gentl_consumer
