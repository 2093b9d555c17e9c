// Module ports: the port address scheme, the module XML archives and node-map loading from a port URL.
#pragma once

#include "gentl_base.h"
#include "register_bank.h"

#include <GenApi/NodeMapRef.h>
#include <cxp_gentl/gentl.h>

#include <cstddef>
#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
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

// Copies one information value of the given GenTL data type: a null buffer asks for the size, a short
// buffer gets -1016 with the size; -1009 for a null type or size pointer.
int32_t copy_info_value(INFO_DATATYPE info_type, INFO_DATATYPE* type, const void* value, void* buffer, size_t* size);
// The same for a text.
int32_t copy_info_string(const char* text, INFO_DATATYPE* type, void* buffer, size_t* size);

// What a module port says about itself.
struct PortIdentity {
    const char* id;
    const char* vendor;
    const char* model;
    const char* tl_type;
    const char* module;
    const char* port_name;
    const char* version = nullptr;  // null: the producer's version
    bool big_endian = false;        // the camera's port is big-endian, the producer's own ports little-endian
};
// The answers of GCGetPortInfo for a module port; -1003 for an unknown command.
int32_t module_port_info(const PortIdentity& identity, int32_t cmd, INFO_DATATYPE* type, void* buffer, size_t* size);
// The answers of GCGetPortURLInfo for a module whose archive lies at register 0 of its port:
// "local:<archive>;<MM>0000ffff0001;<size>" and the version numbers 1; -1014 when the archive is missing,
// -1003 for an unknown command.
int32_t module_url_info(const std::string& producer_folder, const char* archive, uint64_t module, int32_t cmd,
                        INFO_DATATYPE* type, void* buffer, size_t* size);

// Reads an archive of the producer's XML folder whole. -1 when it cannot be opened; a null buffer asks for
// the size; a short buffer gets -1016 with the size.
int32_t read_module_zip(const std::string& producer_folder, const char* name, void* buffer, size_t* size);

// The folder that holds the module archives.
std::string module_xml_folder(const std::string& producer_folder);

// Loads the node map described by the module's first port URL and connects the port to it. An empty
// reference (no map) on any failure.
// Which messages the loader logs: the device module's loader names each failed step and gives a GenICam
// exception's own text; the other modules' loader logs one line for any exception.
enum class LoaderMessages { module, device };
GenApi::CNodeMapRef load_node_map_from_url(ModulePort& module, int kind, GenApi::IPort* port,
                                           LoaderMessages messages = LoaderMessages::module);

// The user-set control of a module (interface or device): the selector (0 the default file, 1 the module's
// user-set file), three availability flags (default set, user set 1, user set 2) and the start-up flag.
struct UserSetControl {
    uint32_t selector = 0;
    std::array<uint32_t, 3> available{};
    uint32_t startup = 0;
};

// The user-set bank of a module port, 0xMM0000fffeSSSS (MM one below the module's own code): register SSSS.
enum UserSetRegister : uint64_t {
    kUserSetSelector = 0x0000,
    kUserSetLoad = 0x0004,
    kUserSetSave = 0x0008,
    kUserSetStartup = 0x000c,
    kUserSetAvailable1 = 0x0010,
    kUserSetAvailable2 = 0x0014,
    kUserSetAvailable0 = 0x0020,
    kUserSetEnabled = 0xffff,
};
inline constexpr uint64_t user_set_address(uint64_t bank_module, uint64_t reg) {
    return port_address(bank_module, 0, 0xfffe, reg);
}
// The user-set bank of a module (interface or device) whose control is the member Control, whose flag of
// enabled user sets is Enabled, and whose LoadUserSet and SaveUserSet do the work. Writes take 4 bytes; a
// selector above the available sets is refused with -1009; the availability and enabled flags are read only.
template <class Module, uint64_t BankModule, UserSetControl Module::*Control, bool (Module::*Enabled)() const>
BankTable<Module> user_set_bank() {
    using M = Module;
    using Buffer = void*;
    using Input = const void*;
    constexpr auto reg = [](uint64_t r) { return user_set_address(BankModule, r); };
    static const BankRow<M> rows[] = {
        {reg(kUserSetSelector), 4,
         [](M& m, Buffer b, size_t* s) { return answer_number<uint32_t>((m.*Control).selector, b, s); },
         [](M& m, Input b, size_t*) -> int32_t {
             UserSetControl& control = m.*Control;
             const uint32_t value = read_u32(b);
             const uint32_t limit = (control.available[1] == 1 ? 1u : 0u) + (control.available[2] == 1 ? 1u : 0u);
             if (value > limit) return GC_ERR_INVALID_PARAMETER;
             control.selector = value;
             return GC_ERR_SUCCESS;
         }},
        {reg(kUserSetLoad), 4, [](M&, Buffer b, size_t* s) { return answer_number<uint32_t>(1, b, s); },
         [](M& m, Input, size_t*) -> int32_t {
             m.LoadUserSet(false, (m.*Control).selector != 0);
             return GC_ERR_SUCCESS;
         }},
        {reg(kUserSetSave), 4, [](M&, Buffer b, size_t* s) { return answer_number<uint32_t>(1, b, s); },
         [](M& m, Input, size_t*) -> int32_t {
             m.SaveUserSet(false, (m.*Control).selector != 0, true);
             return GC_ERR_SUCCESS;
         }},
        {reg(kUserSetStartup), 4, [](M& m, Buffer b, size_t* s) { return answer_number<uint32_t>((m.*Control).startup, b, s); },
         [](M& m, Input b, size_t*) -> int32_t {
             const uint32_t value = read_u32(b);
             (m.*Control).startup = value;
             m.SaveUserSet(true, value != 0, false);
             return GC_ERR_SUCCESS;
         }},
        {reg(kUserSetAvailable1), 0,
         [](M& m, Buffer b, size_t* s) { return answer_number<uint32_t>((m.*Control).available[1], b, s); }, nullptr},
        {reg(kUserSetAvailable2), 0,
         [](M& m, Buffer b, size_t* s) { return answer_number<uint32_t>((m.*Control).available[2], b, s); }, nullptr},
        {reg(kUserSetAvailable0), 0,
         [](M& m, Buffer b, size_t* s) { return answer_number<uint32_t>((m.*Control).available[0], b, s); }, nullptr},
        {reg(kUserSetEnabled), 0,
         [](M& m, Buffer b, size_t* s) { return answer_number<uint32_t>((m.*Enabled)() ? 1 : 0, b, s); }, nullptr},
    };
    return rows;
}

// Where a module's user sets live: the settings file with its start-up switch, the user-set and default files,
// and their names for the log ("UserSet load <name>(<status>)").
struct UserSetPlace {
    std::string settings_path;
    std::string key;  // the switch in section "SystemInfo"
    std::string user_file, default_file;
    std::string user_name, default_name;
};
// Fills the place of a module whose user sets are enabled (and rebuilds the module's switch key); false
// when they are not. Called under the module's lock.
using UserSetPlaceOf = std::function<bool(UserSetPlace* place)>;

// The user-set operations of a module. Under the module's lock: the place, the start-up switch (read into
// the control's start-up flag, or written); outside it: the load or save of the feature-set file, which goes
// through the module's own port. Nothing is done (0) when user sets are not enabled.
int32_t load_user_set(void* module, CGentlCritical& lock, const UserSetPlaceOf& place_of, UserSetControl& control,
                      bool read_ini, bool use);
int32_t save_user_set(void* module, CGentlCritical& lock, const UserSetPlaceOf& place_of, bool write_ini,
                      bool enable, bool save);

}  // namespace cxp::producer
