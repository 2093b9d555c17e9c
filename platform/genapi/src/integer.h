// Integer nodes: the interface part shared by every integer kind (range, increment, representation, string
// form) and the Integer element itself (a constant, a value node or a value chosen by an index).
#pragma once

#include "node_map.h"

namespace GenApi::detail {

// Node kinds supply rdInt, wrInt and the default functions; locking, access and range checks stay
// in the public methods here.
class IntNodeBase : public Node, public virtual IInteger {
public:
    using Node::Node;
    EInterfaceType principal() const override { return intfIInteger; }
    void SetValue(int64_t Value, bool Verify = true) override;
    int64_t GetValue(bool Verify = false, bool IgnoreCache = false) override;
    int64_t GetMin() override;
    int64_t GetMax() override;
    EIncMode GetIncMode() override;
    int64_t GetInc() override;
    ERepresentation GetRepresentation() override;
    gcstring GetUnit() override { return unit_; }
    gcstring ToString(bool Verify = false, bool IgnoreCache = false) override;
    void FromString(const gcstring& ValueStr, bool Verify = true) override;

    // A declared bound replaces the default instead of narrowing it: with a declared minimum of 0,
    // a value node's minimum of 10 is not consulted. These three take no lock, so the caller must
    // hold it.
    int64_t minInt() override { return min_.present ? min_.get() : defaultMin(); }
    int64_t maxInt() override { return max_.present ? max_.get() : defaultMax(); }
    int64_t incInt() override { return inc_.present ? inc_.get() : defaultInc(); }
    // The defaults allow the full range in steps of 1, so verifyValue then accepts every value.
    virtual int64_t defaultMin() { return kIntMin; }
    virtual int64_t defaultMax() { return kIntMax; }
    virtual int64_t defaultInc() { return 1; }
    virtual ERepresentation defaultRepresentation() { return PureNumber; }
    void verifyValue(int64_t v);

    IntProp min_, max_, inc_;
    ERepresentation representation_ = _UndefinedRepresentation;
    std::string unit_;
};

class IntegerNode : public IntNodeBase {
public:
    using IntNodeBase::IntNodeBase;
    EAccessMode baseAccess() override;
    int64_t rdInt(bool ic) override;
    void wrInt(int64_t v, bool verify) override;
    int64_t defaultMin() override;
    int64_t defaultMax() override;
    int64_t defaultInc() override;
    ERepresentation defaultRepresentation() override;

    // The node map owns the nodes; this pointer and those in copies_ only refer to them.
    Node* pValue_ = nullptr;
    int64_t value_ = 0;
    // Tells a held 0 from no value at all, for which rdInt throws.
    bool hasValue_ = false;
    IndexedInt indexed_;
    std::vector<Node*> copies_;
};

}  // namespace GenApi::detail
