// Module ports: the port address scheme, the module XML archives and node-map loading from a port URL.
#pragma once

#include <GenApi/NodeMapRef.h>
#include <cxp_gentl/gentl.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace cxp::producer {

// Port addresses 0xMMRRRRGGGGSSSS.
inline constexpr uint64_t port_address(uint64_t module, uint64_t reg, uint64_t group, uint64_t sub) {
    return (module << 48) | (reg << 32) | (group << 16) | sub;
}
inline constexpr uint64_t kModuleSystem = 0x1e;
inline constexpr uint64_t kModuleInterface = 0x2e;
inline constexpr uint64_t kModuleDevice = 0x3e;
inline constexpr uint64_t kModuleDataStream = 0x4e;
inline constexpr uint64_t kGroupPlain = 0xffff;
inline constexpr uint64_t kSubValue = 0x0001;
inline constexpr uint64_t kSubSystemSize = 0x0201;

// The port of one module as the node-map loader sees it (for one handle kind).
class ModulePort {
public:
    virtual ~ModulePort() = default;
    virtual int32_t port_num_urls(int kind, uint32_t* count) = 0;
    virtual int32_t port_url_info(int kind, uint32_t index, int32_t cmd, INFO_DATATYPE* type, void* buffer,
                                  size_t* size) = 0;
    virtual int32_t port_read(int kind, uint64_t address, void* buffer, size_t* size) = 0;
    virtual int32_t port_info(int kind, int32_t cmd, INFO_DATATYPE* type, void* buffer, size_t* size) = 0;
    // Keeps the archive name or file path the node map of that kind was loaded from.
    virtual void set_xml_file_name(int kind, const std::string& name) = 0;
};

// Reads an archive of the producer's XML folder whole. -1 when it cannot be opened; a null buffer asks for
// the size; a short buffer gets -1016 with the size.
int32_t read_module_zip(const std::string& producer_folder, const char* name, void* buffer, size_t* size);

// The folder that holds the module archives.
std::string module_xml_folder(const std::string& producer_folder);

// Loads the node map described by the module's first port URL and connects the port to it. An empty
// reference (no map) on any failure.
GenApi::CNodeMapRef load_node_map_from_url(ModulePort& module, int kind, GenApi::IPort* port);

}  // namespace cxp::producer
