// Shared reference to a node map, with the loading helpers.
#pragma once

#include <GenApi/NodeMapFactory.h>

#include <memory>

namespace GenApi {

// Copies share the node map; the map is destroyed with the last reference.
class CNodeMapRef {
public:
    explicit CNodeMapRef(const gcstring& DeviceName = "Device");
    CNodeMapRef(INodeMap* pNodeMap, const gcstring& DeviceName = "Device");
    CNodeMapRef(const CNodeMapRef&) = default;
    CNodeMapRef& operator=(const CNodeMapRef&) = default;
    // Takes ownership of the map; throws RuntimeException when this reference already holds one.
    CNodeMapRef& operator=(INodeMap* pNodeMap);
    virtual ~CNodeMapRef() = default;

    void _Destroy();
    void _LoadXMLFromFile(const gcstring& FileName);
    void _LoadXMLFromZIPFile(const gcstring& ZipFileName);
    void _LoadXMLFromZIPData(const void* zipData, size_t zipSize);
    void _LoadXMLFromString(const gcstring& XMLData);
    void _GetSupportedSchemaVersions(gcstring_vector& SchemaVersions) const;
    gcstring _GetDeviceName() const;
    void _Poll(int64_t ElapsedTime);
    static void _ClearXMLCache();
    void _GetNodes(NodeList_t& Nodes) const;
    // Null for an unknown name; throws AccessException only when no map is loaded.
    INode* _GetNode(const gcstring& key) const;
    bool _Connect(IPort* pPort, const gcstring& PortName) const;
    bool _Connect(IPort* pPort) const;
    void _InvalidateNodes() const;
    bool _IsValid() const { return map_ != nullptr; }
    INodeMap* _Ptr() const { return map_.get(); }

private:
    void attach(INodeMap* pNodeMap);
    INodeMap& checked() const;

    gcstring deviceName_;
    std::shared_ptr<INodeMap> map_;
};

}  // namespace GenApi
