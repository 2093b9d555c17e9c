// The GenTL system module: the producer folder, the transport-layer information, the interface list
// (one interface per board), the system register port and the system node map.
#pragma once

#include "card_source.h"
#include "gentl_base.h"
#include "jx_features.h"
#include "jx_iport.h"
#include "library.h"
#include "modules.h"
#include "module_port.h"
#include "register_bank.h"
#include "ring_auto_mem.h"

#include <GenApi/NodeMapRef.h>

#include <array>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace cxp::producer {

inline constexpr const char* kSystemArchive = "Cxplink_TLSystem_1_0_1.zip";

class CTLSystem : public ModulePort {
public:
    CTLSystem() = default;
    ~CTLSystem() override;
    CTLSystem(const CTLSystem&) = delete;
    CTLSystem& operator=(const CTLSystem&) = delete;

    bool Init(uint32_t capacity);
    void Close();
    int32_t UpdateInterfaceList(bool8_t* changed, uint64_t timeout);
    int32_t GetNumInterfaces(uint32_t* count);
    int32_t GetInterfaceID(uint32_t index, char* id, size_t* size);
    int32_t GetInterfaceInfo(const char* id, int32_t cmd, INFO_DATATYPE* type, void* buffer, size_t* size);
    int32_t OpenInterface(const char* id, IF_HANDLE* iface);
    void ReleaseInterface(int index);
    // Clears the entry of that interface object (called by the interface when it closes).
    void ReleaseInterface(const CGentlInterface* iface);
    // Stores an opened interface module in the entry of that ID and hands out its handle.
    int32_t AttachInterface(const char* id, CGentlInterface* iface, IF_HANDLE* handle);
    int32_t GetTLInfo(int32_t cmd, INFO_DATATYPE* type, void* buffer, size_t* size);

    int32_t ReadPort(int kind, uint64_t address, void* buffer, size_t* size);
    int32_t WritePort(int kind, uint64_t address, const void* buffer, size_t* size);
    int32_t GetNumPortURLs(uint32_t* count);
    int32_t GetPortURL(uint32_t index, int32_t cmd, INFO_DATATYPE* type, void* buffer, size_t* size);
    int32_t GetPortInfo(int32_t cmd, INFO_DATATYPE* type, void* buffer, size_t* size);
    int32_t CreateNodeMap();

    // The handle walk below the system: the kind of a handle that an open interface (or one of its
    // devices) owns, and its object. Walks the lists under the system lock and then each interface's lock,
    // so it never meets a list that an update is replacing.
    int resolve(void* handle, void** object);
    const GenApi::CNodeMapRef& node_map() const { return node_map_; }
    uint32_t interface_count() const { return interface_count_; }
    const std::string& xml_file_name() const { return xml_file_name_; }
    // The system map for the jx_* feature operations (jx_features.cpp).
    int32_t feature_target(FeatureTarget* target);
    // Alias handle -> the device or data-stream handle it stands for (jx_sim_*; under the library lock).
    std::map<uint64_t, void*>& sim_map() { return sim_map_; }

    // ModulePort, for the node-map loader.
    int32_t port_num_urls(int kind, uint32_t* count) override;
    int32_t port_url_info(int kind, uint32_t index, int32_t cmd, INFO_DATATYPE* type, void* buffer,
                          size_t* size) override;
    int32_t port_read(int kind, uint64_t address, void* buffer, size_t* size) override;
    int32_t port_info(int kind, int32_t cmd, INFO_DATATYPE* type, void* buffer, size_t* size) override;
    void set_xml_file_name(int kind, const std::string& name) override;

private:
    // The system port's registers (system_bank.cpp).
    static BankTable<CTLSystem> system_bank();
    int32_t interface_id_text(std::string* text);

    std::unique_ptr<std::vector<HandleEntry>> interfaces_;
    std::map<uint64_t, void*> sim_map_;
    uint32_t interface_selector_ = 0;
    // After the event-registry lock, before the interfaces' locks; Close deletes the interfaces with their devices
    // and streams, so its callers (TLClose, GCCloseLib) hold the event-registry lock first.
    CGentlCritical lock_;
    std::unique_ptr<CRingAutoMem> interface_ids_;
    uint32_t capacity_ = 0;
    std::array<CardInterfaceRecord, kMaxInterfaceRecords> records_{};
    uint32_t interface_count_ = 0;
    std::shared_ptr<CJxIport> port_;
    GenApi::CNodeMapRef node_map_{"Device"};
    std::string xml_file_name_;
    FeatureCache feature_cache_;
};

// Finds the producer folder from GENICAM_GENTL64_PATH (or GENICAM_GENTL64_PATH_2ND when the first is not
// set); 0 or -1.
int find_cti_folder();
// Refreshes the transport-layer information record; -1014 when the path does not fit.
int32_t static_read_tl_info();
int32_t query_tl_info(const TLInfoRecord& record, int32_t cmd, INFO_DATATYPE* type, void* buffer, size_t* size);

}  // namespace cxp::producer
