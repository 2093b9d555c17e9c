// The node map: owns the nodes, finds them by name, and spreads a change to the nodes that depend on it.
#pragma once

#include "node.h"

#include <mutex>
#include <unordered_map>

namespace GenApi::detail {

struct RegPart;

class NodeMapImpl : public INodeMap {
public:
    explicit NodeMapImpl(std::string deviceName) : deviceName_(std::move(deviceName)) {}
    ~NodeMapImpl() override;

    void GetNodes(NodeList_t& Nodes) const override;
    INode* GetNode(const gcstring& Name) const override;
    void InvalidateNodes() const override;
    bool Connect(IPort* pPort, const gcstring& PortName) const override;
    bool Connect(IPort* pPort) const override { return Connect(pPort, "Device"); }
    gcstring GetDeviceName() override { return deviceName_; }
    void Poll(int64_t ElapsedTime) override;
    CLock& GetLock() const override { return lock_; }
    uint64_t GetNumNodes() const override { return nodes_.size(); }

    Node* find(std::string_view name) const {
        auto it = byName_.find(name);
        return it == byName_.end() ? nullptr : it->second;
    }
    template <class T>
    T* add(std::unique_ptr<T> n) {
        T* p = n.get();
        if (!byName_.emplace(p->name(), p).second)
            throw RuntimeException("description error: node '" + p->name() + "' is defined twice");
        nodes_.push_back(std::move(n));
        return p;
    }
    // After a stored value changed: drops the caches of the node and of every node that depends on it
    // (and of registers overlapping a written register), then runs the callbacks of all of them.
    void changed(Node* origin, RegPart* writtenReg = nullptr, bool keepOriginCache = false);

    std::string deviceName_;
    std::vector<std::unique_ptr<Node>> nodes_;
    std::unordered_map<std::string_view, Node*> byName_;
    std::vector<RegPart*> registers_;
    std::vector<Node*> polled_;
    mutable CLock lock_;
    int depth_ = 0;
    long steps_ = 0;
    uint32_t epoch_ = 0;
    CallbackHandleType nextCallback_ = 1;
};

using Lock = std::lock_guard<CLock>;

}  // namespace GenApi::detail
