// The node kinds of no numeric family: Node (no value), Category, Boolean, Command, String and Port.
#pragma once

#include "node_map.h"

namespace GenApi::detail {

// A node of no value kind.
class PlainNode : public Node {
public:
    using Node::Node;
    // Reporting intfIBase means that a switch on the principal interface finds no value type for
    // this node.
    EInterfaceType principal() const override { return intfIBase; }
};

// A boolean that also takes part in integer access: rdInt and wrInt carry it as a number, and
// minInt and maxInt give the range for that number.
class BooleanNode : public Node, public virtual IBoolean {
public:
    using Node::Node;
    EInterfaceType principal() const override { return intfIBoolean; }
    EAccessMode baseAccess() override;
    void SetValue(bool Value, bool Verify = true) override;
    bool GetValue(bool Verify = false, bool IgnoreCache = false) const override;
    gcstring ToString(bool Verify = false, bool IgnoreCache = false) override;
    void FromString(const gcstring& ValueStr, bool Verify = true) override;
    int64_t rdInt(bool ic) override;
    void wrInt(int64_t v, bool verify) override;
    // The integer range stays 0 to 1 whatever onValue_ and offValue_ hold. With an onValue_ of
    // 255, the maximum is still 1.
    int64_t minInt() override { return 0; }
    int64_t maxInt() override { return 1; }

    // Null by default. The class declares no destructor that frees it, so the node must be kept
    // alive elsewhere.
    Node* pValue_ = nullptr;
    int64_t value_ = 0;
    // value_ starts at 0, which is also a legal value, so value_ alone cannot show whether a value
    // was given. This flag can.
    bool hasValue_ = false;
    int64_t onValue_ = 1, offValue_ = 0;
};

class CommandNode : public Node, public virtual ICommand {
public:
    using Node::Node;
    EInterfaceType principal() const override { return intfICommand; }
    EAccessMode baseAccess() override;
    void Execute(bool Verify = true) override;
    bool IsDone(bool Verify = true) override;
    gcstring ToString(bool Verify = false, bool IgnoreCache = false) override;
    void FromString(const gcstring& ValueStr, bool Verify = true) override;

    Node* pValue_ = nullptr;
    int64_t value_ = 0;
    bool hasValue_ = false;
    IntProp commandValue_;
};

class StringNode : public Node, public virtual IString {
public:
    using Node::Node;
    EInterfaceType principal() const override { return intfIString; }
    EAccessMode baseAccess() override;
    void SetValue(const gcstring& Value, bool Verify = true) override;
    gcstring GetValue(bool Verify = false, bool IgnoreCache = false) override;
    int64_t GetMaxLength() override;
    // Text and value are the same thing for a string, so both text calls forward to the value
    // calls with their flags unchanged. An override of GetValue or SetValue therefore changes them
    // too.
    gcstring ToString(bool Verify = false, bool IgnoreCache = false) override { return GetValue(Verify, IgnoreCache); }
    void FromString(const gcstring& ValueStr, bool Verify = true) override { SetValue(ValueStr, Verify); }
    // Virtual, so that a derived string node can replace where the characters come from and go to.
    virtual std::string rdString(bool ic);
    virtual void wrString(const std::string& v);

    // Typed as StringNode, so the target must itself be a string node. Two such nodes can point at
    // each other, so code that follows this link needs a bound.
    StringNode* pValue_ = nullptr;
    std::string value_;
};

class CategoryNode : public Node, public virtual ICategory {
public:
    using Node::Node;
    EInterfaceType principal() const override { return intfICategory; }
    // Read-only regardless of the access modes of the features listed in it.
    EAccessMode baseAccess() override { return RO; }
    void GetFeatures(FeatureList_t& Features) const override;
    gcstring ToString(bool, bool) override { return gcstring(); }
    // Plain pointers: destroying the category leaves the feature nodes alive.
    std::vector<Node*> features_;
};

class PortNode : public Node, public virtual IPort {
public:
    using Node::Node;
    EInterfaceType principal() const override { return intfIPort; }
    // Without a port the node is NA. With one, the port is asked on each call, so a change in its
    // access mode shows here without any update.
    EAccessMode baseAccess() override { return port_ ? port_->GetAccessMode() : NA; }
    void Read(void* pBuffer, int64_t Address, int64_t Length) override;
    void Write(const void* pBuffer, int64_t Address, int64_t Length) override;
    gcstring ToString(bool, bool) override { return gcstring(); }
    void read(void* buf, int64_t addr, int64_t len);
    void write(const void* buf, int64_t addr, int64_t len);
    // Not freed by this class. An attached port must outlive its use through this node.
    IPort* port_ = nullptr;
};


}  // namespace GenApi::detail
