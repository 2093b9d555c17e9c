// The node base class of the node map, the evaluation guard, and the helpers every node family uses to read
// the nodes it refers to. Internal methods (lower-case names) run without locking and without access checks;
// the public interface methods take the map's lock and check access first.
#pragma once

#include "formula.h"

#include <GenApi/GenApi.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace GenApi::detail {

using GenICam::AccessException;
using GenICam::LogicalErrorException;
using GenICam::OutOfRangeException;
using GenICam::RuntimeException;

class NodeMapImpl;

constexpr int64_t kIntMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kIntMax = std::numeric_limits<int64_t>::max();

// Access rights as bits: combining two modes keeps the rights both allow.
EAccessMode combineAccess(EAccessMode a, EAccessMode b);

class Node : public virtual INode, public virtual IValue {
public:
    Node(NodeMapImpl* map, std::string name) : map_(map), name_(std::move(name)) {}
    ~Node() override;

    // ---- INode
    EAccessMode GetAccessMode() const override;
    gcstring GetName(bool FullQualified = false) const override;
    ENameSpace GetNameSpace() const override { return nameSpace_; }
    EVisibility GetVisibility() const override { return visibility_; }
    void InvalidateNode() override;
    bool IsCachable() const override;
    ECachingMode GetCachingMode() const override;
    int64_t GetPollingTime() const override { return pollingTime_; }
    gcstring GetToolTip() const override { return toolTip_; }
    gcstring GetDescription() const override { return description_; }
    gcstring GetDisplayName() const override { return displayName_.empty() ? name_ : displayName_; }
    gcstring GetDeviceName() const override;
    gcstring GetEventID() const override { return eventId_; }
    bool IsStreamable() const override { return streamable_; }
    EInterfaceType GetPrincipalInterfaceType() const override { return principal(); }
    void GetChildren(NodeList_t& Children) const override;
    CallbackHandleType RegisterCallback(CNodeCallback* pCallback) override;
    bool DeregisterCallback(CallbackHandleType hCallback) override;
    INodeMap* GetNodeMap() const override;

    // ---- IValue
    INode* GetNode() override { return this; }
    gcstring ToString(bool Verify = false, bool IgnoreCache = false) override;
    void FromString(const gcstring& ValueStr, bool Verify = true) override;
    bool IsValueCacheValid() const override { return const_cast<Node*>(this)->cacheValid(); }

    // ---- internal
    const std::string& name() const { return name_; }
    NodeMapImpl* map() const { return map_; }
    virtual EInterfaceType principal() const = 0;
    // Access before implemented/available/locked/imposed are applied.
    virtual EAccessMode baseAccess() { return RO; }
    EAccessMode access();
    bool readable() { return IsReadable(access()); }
    bool writable() { return IsWritable(access()); }

    virtual int64_t rdInt(bool ignoreCache);
    virtual double rdFloat(bool ignoreCache) { return static_cast<double>(rdInt(ignoreCache)); }
    virtual void wrInt(int64_t v, bool verify);
    // An integer node written with a float takes the nearest integer.
    virtual void wrFloat(double v, bool verify) { wrInt(Num::ofFloat(std::round(v)).asInt(), verify); }
    virtual int64_t minInt() { return kIntMin; }
    virtual int64_t maxInt() { return kIntMax; }
    virtual int64_t incInt() { return 1; }
    virtual double minFloat() { return static_cast<double>(minInt()); }
    virtual double maxFloat() { return static_cast<double>(maxInt()); }
    virtual bool isFloatKind() const { return false; }
    virtual void invalidate() {}
    virtual bool cacheValid() { return false; }
    // Explicit Cachable, else derived from the node's value source.
    virtual ECachingMode cachingMode();

    void addChild(Node* child);  // child: a node this one reads from
    void fireCallbacks();

    // Common attributes, filled by the loader.
    ENameSpace nameSpace_ = Custom;
    EVisibility visibility_ = Beginner;
    std::string toolTip_, description_, displayName_, eventId_;
    bool streamable_ = false;
    ECachingMode cachable_ = _UndefinedCachingMode;
    int64_t pollingTime_ = -1;
    Node* pIsImplemented_ = nullptr;
    Node* pIsAvailable_ = nullptr;
    Node* pIsLocked_ = nullptr;
    EAccessMode imposed_ = RW;
    std::vector<Node*> children_;    // nodes read by this one
    std::vector<Node*> dependents_;  // nodes that read this one (or are invalidated by it)
    uint32_t epoch_ = 0;
    int64_t pollRemaining_ = 0;

protected:
    void checkReadable();
    void checkWritable();

    NodeMapImpl* map_;
    std::string name_;
    std::vector<std::pair<CallbackHandleType, CNodeCallback*>> callbacks_;
};

// Depth guard for node-to-node evaluation: a cycle in a description ends in an exception.
class DepthGuard {
public:
    static constexpr int kReferenceCost = 4;
    explicit DepthGuard(NodeMapImpl* m, int cost = kReferenceCost);
    ~DepthGuard();
    DepthGuard(const DepthGuard&) = delete;
    DepthGuard& operator=(const DepthGuard&) = delete;

private:
    NodeMapImpl* m_;
    int cost_;
};

// Reads and writes of referenced nodes, with the depth guard.
int64_t readInt(Node* n, bool ignoreCache);
double readFloat(Node* n, bool ignoreCache);
bool readBool(Node* n);
void writeInt(Node* n, int64_t v, bool verify);
void writeFloat(Node* n, double v, bool verify);
Num readNum(Node* n, bool ignoreCache);

// A numeric property: a constant, a node or absent.
struct IntProp {
    Node* node = nullptr;
    int64_t value = 0;
    bool present = false;
    int64_t get(bool ic = false) const { return node ? readInt(node, ic) : value; }
};
struct FloatProp {
    Node* node = nullptr;
    double value = 0;
    bool present = false;
    double get(bool ic = false) const { return node ? readFloat(node, ic) : value; }
};

// Value selected by an index node (pIndex with ValueIndexed/pValueIndexed and a default).
template <class P>
struct Indexed {
    Node* index = nullptr;
    struct Entry {
        int64_t key;
        P value;
    };
    std::vector<Entry> entries;
    P def;
    P* select(bool ic) {
        const int64_t k = readInt(index, ic);
        for (auto& e : entries)
            if (e.key == k) return &e.value;
        return def.present ? &def : nullptr;
    }
};
using IndexedInt = Indexed<IntProp>;
using IndexedFloat = Indexed<FloatProp>;

// Number conversions used by the loader and the string conversions.
bool parseInt(std::string_view s, int64_t& out);
bool parseDouble(std::string_view s, double& out);
std::string_view trim(std::string_view s);

}  // namespace GenApi::detail
