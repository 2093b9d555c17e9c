// Float nodes: the interface part shared by every float kind (range, increment, display notation and
// precision, string form) and the Float element itself (a constant, a value node or a value chosen by an index).
#pragma once

#include "node_map.h"

namespace GenApi::detail {

// A float kind derives from this and supplies rdFloat, wrFloat and, where it has them, the default
// range and increment. Locking and checks stay in the public calls.
class FloatNodeBase : public Node, public virtual IFloat {
public:
    using Node::Node;
    EInterfaceType principal() const override { return intfIFloat; }
    bool isFloatKind() const override { return true; }
    void SetValue(double Value, bool Verify = true) override;
    double GetValue(bool Verify = false, bool IgnoreCache = false) override;
    double GetMin() override;
    double GetMax() override;
    bool HasInc() override;
    EIncMode GetIncMode() override { return HasInc() ? fixedIncrement : noIncrement; }
    double GetInc() override;
    ERepresentation GetRepresentation() override;
    gcstring GetUnit() const override { return unit_; }
    EDisplayNotation GetDisplayNotation() const override { return notation_; }
    int64_t GetDisplayPrecision() const override { return precision_; }
    gcstring ToString(bool Verify = false, bool IgnoreCache = false) override;
    void FromString(const gcstring& ValueStr, bool Verify = true) override;

    // Goes through Num::asInt, which cuts towards zero and saturates: 2.9 gives 2, -2.9 gives -2,
    // and 1e30 gives the largest int64_t.
    int64_t rdInt(bool ic) override { return Num::ofFloat(rdFloat(ic)).asInt(); }
    // A double holds integers exactly only up to 2^53, so 9007199254740993 is written as
    // 9007199254740992.
    void wrInt(int64_t v, bool verify) override { wrFloat(static_cast<double>(v), verify); }
    // A stated minimum replaces the default and is not combined with it: with Min -5 over a value
    // node whose minimum is 0, the result is -5.
    double minFloat() override { return min_.present ? min_.get() : defaultMin(); }
    double maxFloat() override { return max_.present ? max_.get() : defaultMax(); }
    // The lowest finite double and not minus infinity, so verifyValue refuses infinities even on a
    // node without a range.
    virtual double defaultMin() { return -std::numeric_limits<double>::max(); }
    virtual double defaultMax() { return std::numeric_limits<double>::max(); }
    virtual bool defaultHasInc() { return false; }
    virtual double defaultInc() { return 0; }
    void verifyValue(double v);

    // A bound that is not present falls back to the virtual defaults; an increment that is not
    // present may mean there is none.
    FloatProp min_, max_, inc_;
    ERepresentation representation_ = _UndefinedRepresentation;
    std::string unit_;
    EDisplayNotation notation_ = fnAutomatic;
    int64_t precision_ = 6;
};

// Holds one of three sources, tried in the order indexed_, pValue_, value_.
class FloatNode : public FloatNodeBase {
public:
    using FloatNodeBase::FloatNodeBase;
    EAccessMode baseAccess() override;
    double rdFloat(bool ic) override;
    void wrFloat(double v, bool verify) override;
    double defaultMin() override;
    double defaultMax() override;

    Node* pValue_ = nullptr;
    double value_ = 0;
    bool hasValue_ = false;
    IndexedFloat indexed_;
    // Nodes that receive every value written to this one. Reads do not consult them.
    std::vector<Node*> copies_;
};

}  // namespace GenApi::detail
