// Node classes of the node map. Internal methods (lower-case names) run without locking and without
// access checks; the public interface methods take the map's lock and check access first.
#pragma once

#include "formula.h"

#include <GenApi/GenApi.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace GenApi::detail {

using GenICam::AccessException;
using GenICam::LogicalErrorException;
using GenICam::OutOfRangeException;
using GenICam::RuntimeException;

class NodeMapImpl;
class PortNode;
class EnumEntryNode;

// Together these two limits stand for no limit at all: minInt and maxInt fall back to them when
// neither a node nor its source narrows the range.
constexpr int64_t kIntMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kIntMax = std::numeric_limits<int64_t>::max();

// Access rights as bits: combining two modes keeps the rights both allow.
EAccessMode combineAccess(EAccessMode a, EAccessMode b);

// Shared base of the node kinds. The virtual bases keep a single INode and IValue inside a node
// even when its kind adds a further interface that is itself built virtually on them. A kind
// supplies principal() and overrides those rd, wr and range hooks whose defaults do not fit it.
class Node : public virtual INode, public virtual IValue {
public:
    // The map pointer is a plain back reference. The map owns its nodes through nodes_, so it must
    // exist for as long as the node is used.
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
    // A node without a display name shows its plain name, so callers do not get an empty label for
    // a named node.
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
    // The interface method is const while the internal cacheValid() is not, hence the cast. The
    // implementations in this header only report a flag or return false, so nothing is modified.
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

    // Internal reads come in an integer and a float form, and by default the float form is derived
    // from the integer one. An integer kind therefore needs to override rdInt alone; float kinds
    // turn the direction round in FloatNodeBase.
    virtual int64_t rdInt(bool ignoreCache);
    // A double holds integers exactly only up to 2^53, so larger values may be rounded:
    // 9007199254740993 comes back as 9007199254740992.
    virtual double rdFloat(bool ignoreCache) { return static_cast<double>(rdInt(ignoreCache)); }
    virtual void wrInt(int64_t v, bool verify);
    // An integer node written with a float takes the nearest integer.
    virtual void wrFloat(double v, bool verify) { wrInt(Num::ofFloat(std::round(v)).asInt(), verify); }
    virtual int64_t minInt() { return kIntMin; }
    virtual int64_t maxInt() { return kIntMax; }
    virtual int64_t incInt() { return 1; }
    // The float limits follow the integer limits, so a kind that narrows minInt and maxInt needs
    // no float versions. BooleanNode, for example, reports 0.0 to 1.0 this way.
    virtual double minFloat() { return static_cast<double>(minInt()); }
    // For the unrestricted default the conversion rounds up: kIntMax is 2^63 - 1, and the nearest
    // double is 2^63. Do not cast this limit back to int64_t without a range check.
    virtual double maxFloat() { return static_cast<double>(maxInt()); }
    virtual bool isFloatKind() const { return false; }
    // Does nothing for kinds that keep no cached bytes. The register-backed kinds override it
    // through WithRegister.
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
    // These three condition nodes are optional and stay null when none is given. They restrict the
    // result of access(), not that of baseAccess().
    Node* pIsImplemented_ = nullptr;
    Node* pIsAvailable_ = nullptr;
    Node* pIsLocked_ = nullptr;
    // RW is the neutral start value: combining modes keeps the rights both sides allow, so RW
    // takes nothing away until a stricter mode is imposed.
    EAccessMode imposed_ = RW;
    // children_ and dependents_ hold the same relation seen from both ends. Reads follow the
    // first, invalidation follows the second, so an edge missing from dependents_ would leave a
    // stale cache after a write.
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
    // Default charge for one step from node to node. Callers with cheaper or dearer steps can pass
    // their own cost, so the depth counter measures weighted cost and not a plain number of nodes.
    static constexpr int kReferenceCost = 4;
    explicit DepthGuard(NodeMapImpl* m, int cost = kReferenceCost);
    ~DepthGuard();
    // A copy would run the destructor a second time for a single construction and upset the depth
    // bookkeeping, so copying is ruled out.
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
    // Takes precedence over value: once a node is set, get() reads it on every call and ignores
    // the constant.
    Node* node = nullptr;
    int64_t value = 0;
    // Separates an absent property from a constant 0. get() does not look at this flag and returns
    // the default 0 for an absent property, so callers test it first, as minInt() does.
    bool present = false;
    int64_t get(bool ic = false) const { return node ? readInt(node, ic) : value; }
};
// Same rules as IntProp with a double as the constant: the node wins, and present must be tested
// before get().
struct FloatProp {
    Node* node = nullptr;
    double value = 0;
    bool present = false;
    double get(bool ic = false) const { return node ? readFloat(node, ic) : value; }
};

// Value selected by an index node (pIndex with ValueIndexed/pValueIndexed and a default).
template <class Prop>
struct Indexed {
    Node* index = nullptr;
    struct Entry {
        // Compared for equality with the value of the index node. If two entries share a key, the
        // earlier one in the vector is used.
        int64_t key;
        Prop value;
    };
    std::vector<Entry> entries;
    Prop def;
    // Reads the index node once and searches the entries in order. With keys 0 and 2, an index of
    // 2 gives the second entry, and an index of 1 gives the default or, without a default, null,
    // which the caller must handle. The pointer refers into this object, so it becomes invalid
    // when entries grows.
    Prop* select(bool ic) {
        const int64_t k = readInt(index, ic);
        for (auto& e : entries)
            if (e.key == k) return &e.value;
        return def.present ? &def : nullptr;
    }
};
using IndexedInt = Indexed<IntProp>;
using IndexedFloat = Indexed<FloatProp>;

// ---------------------------------------------------------------- integers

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

    // An explicit property wins over the default of the kind. Derived kinds override the default
    // hooks and leave these three methods alone, otherwise the explicit limits would be lost.
    int64_t minInt() override { return min_.present ? min_.get() : defaultMin(); }
    int64_t maxInt() override { return max_.present ? max_.get() : defaultMax(); }
    int64_t incInt() override { return inc_.present ? inc_.get() : defaultInc(); }
    // Hooks for limits that follow from the value source, such as a register's width, the node
    // behind pValue_ or a converter formula. They are asked only when the matching property is
    // absent.
    virtual int64_t defaultMin() { return kIntMin; }
    virtual int64_t defaultMax() { return kIntMax; }
    virtual int64_t defaultInc() { return 1; }
    virtual ERepresentation defaultRepresentation() { return PureNumber; }
    void verifyValue(int64_t v);

    IntProp min_, max_, inc_;
    ERepresentation representation_ = _UndefinedRepresentation;
    std::string unit_;
};

// Integer whose value can be a constant, another node or an indexed choice. Without limits of its
// own it takes those of pValue_: if the target has a maximum of 100, maxInt() here finds max_
// absent, calls defaultMax() and returns the target's 100.
class IntegerNode : public IntNodeBase {
public:
    using IntNodeBase::IntNodeBase;
    EAccessMode baseAccess() override;
    int64_t rdInt(bool ic) override;
    void wrInt(int64_t v, bool verify) override;
    int64_t defaultMin() override { return pValue_ ? pValue_->minInt() : kIntMin; }
    int64_t defaultMax() override { return pValue_ ? pValue_->maxInt() : kIntMax; }
    int64_t defaultInc() override { return pValue_ ? pValue_->incInt() : 1; }
    ERepresentation defaultRepresentation() override;

    Node* pValue_ = nullptr;
    int64_t value_ = 0;
    // Needed because 0 is a legal constant and so value_ alone cannot show whether one was given.
    bool hasValue_ = false;
    IndexedInt indexed_;
    std::vector<Node*> copies_;
};

// ---------------------------------------------------------------- registers

// Register part of the register-backed kinds (IntReg, MaskedIntReg, StructEntry, FloatReg, StringReg,
// Register): address, length, port, endianess and the cached register bytes.
struct RegPart {
    // The node that contains this register part. WithRegister does not fill it in, so whoever
    // builds the node must set it before cachingMode() is called, which dereferences it.
    Node* owner = nullptr;
    EAccessMode baseAccess();
    // Only the flag is cleared. The old bytes stay in cache_ but must not be used until a new read
    // has filled it and set the flag again.
    void invalidate() { cacheOk_ = false; }
    bool cacheValid() const { return cacheOk_; }
    // A register without an explicit setting is cached write-through; an explicit mode on the
    // owning node is returned unchanged.
    ECachingMode cachingMode() const { return owner->cachable_ == _UndefinedCachingMode ? WriteThrough : owner->cachable_; }

    int64_t address();
    int64_t length();
    // Whole register through the cache.
    void readBytes(uint8_t* buf, int64_t len, bool ignoreCache);
    void writeBytes(const uint8_t* buf, int64_t len);
    // The limit of eight bytes comes from the uint64_t result. The number is unsigned whatever
    // sign_ says, so sign handling is left to the caller.
    uint64_t readRaw(bool ic);     // length 1..8, as an unsigned number
    void writeRaw(uint64_t raw);  // length 1..8
    void checkIntLength(int64_t len) const;

    int64_t addressConst_ = 0;
    std::vector<Node*> pAddresses_;
    struct Index {
        Node* node;
        int64_t offset;
        Node* pOffset;
    };
    std::vector<Index> indexes_;
    IntProp length_;
    PortNode* port_ = nullptr;
    // A register for which no mode is given is read-only, so write access has to be granted
    // explicitly.
    EAccessMode accessMode_ = RO;
    // Decides how bytes become a number: the bytes 34 12 (hex) mean 0x1234 in little-endian order
    // and 0x3412 in big-endian order.
    EEndianess endian_ = LittleEndian;
    ESign sign_ = Unsigned;

    std::vector<uint8_t> cache_;
    // Address that belongs to the bytes in cache_. A register address can depend on other nodes,
    // so it may move while the cached bytes stay the same.
    int64_t cacheAddr_ = 0;
    bool cacheOk_ = false;
};

// A node of no value kind.
class PlainNode : public Node {
public:
    using Node::Node;
    // Also the base of RegisterNode, which needs the common node behaviour without a number or
    // string value and replaces this answer with intfIRegister.
    EInterfaceType principal() const override { return intfIBase; }
};

// A node kind whose value lives in a register: access, cache and caching mode come from the register.
template <class Base>
class WithRegister : public Base {
public:
    using Base::Base;
    // These overrides sit above the value kind in the hierarchy, so they replace what Base
    // defines, for example StringNode's own baseAccess(). The register alone then decides access
    // and cache state.
    EAccessMode baseAccess() override { return reg_.baseAccess(); }
    void invalidate() override { reg_.invalidate(); }
    bool cacheValid() override { return reg_.cacheValid(); }
    ECachingMode cachingMode() override { return reg_.cachingMode(); }
    // Held by value, so its address is that of a part of the node. Pointers to it stay valid as
    // long as the node itself lives.
    RegPart reg_;
};

// Integer stored in a register, either as the whole register or, when masked, as a bit field
// inside it. Limits come from the defaultMin and defaultMax hooks unless the node has explicit
// ones.
class IntRegNode : public WithRegister<IntNodeBase> {
public:
    IntRegNode(NodeMapImpl* m, std::string n, bool masked) : WithRegister(m, std::move(n)), masked_(masked) {}
    int64_t rdInt(bool ic) override;
    void wrInt(int64_t v, bool verify) override;
    int64_t defaultMin() override;
    int64_t defaultMax() override;
    ERepresentation defaultRepresentation() override { return _UndefinedRepresentation; }
    // shift and width of the field inside the register
    void field(int64_t len, int& shift, int& width) const;

    bool masked_;
    // -1 marks a position that has not been set, because 0 is a valid bit number.
    int lsb_ = -1, msb_ = -1;
};

// ---------------------------------------------------------------- floats

class FloatNodeBase : public Node, public virtual IFloat {
public:
    using Node::Node;
    EInterfaceType principal() const override { return intfIFloat; }
    // Lets code that holds only a Node pointer choose between the integer and the float path
    // without a cast.
    bool isFloatKind() const override { return true; }
    void SetValue(double Value, bool Verify = true) override;
    double GetValue(bool Verify = false, bool IgnoreCache = false) override;
    double GetMin() override;
    double GetMax() override;
    bool HasInc() override;
    // Derived from HasInc(), so the reported mode cannot disagree with it.
    EIncMode GetIncMode() override { return HasInc() ? fixedIncrement : noIncrement; }
    double GetInc() override;
    ERepresentation GetRepresentation() override;
    gcstring GetUnit() const override { return unit_; }
    EDisplayNotation GetDisplayNotation() const override { return notation_; }
    int64_t GetDisplayPrecision() const override { return precision_; }
    gcstring ToString(bool Verify = false, bool IgnoreCache = false) override;
    void FromString(const gcstring& ValueStr, bool Verify = true) override;

    // Here the integer form goes through the float form, the reverse of Node. A concrete float
    // kind must therefore override rdFloat, because Node's version calls rdInt and the two would
    // call each other without end. The same holds for wrFloat in any kind that can be written.
    int64_t rdInt(bool ic) override { return Num::ofFloat(rdFloat(ic)).asInt(); }
    void wrInt(int64_t v, bool verify) override { wrFloat(static_cast<double>(v), verify); }
    double minFloat() override { return min_.present ? min_.get() : defaultMin(); }
    double maxFloat() override { return max_.present ? max_.get() : defaultMax(); }
    // The most negative double is -max(). numeric_limits<double>::min() would be wrong here, since
    // it is the smallest positive normal number.
    virtual double defaultMin() { return -std::numeric_limits<double>::max(); }
    virtual double defaultMax() { return std::numeric_limits<double>::max(); }
    virtual bool defaultHasInc() { return false; }
    virtual double defaultInc() { return 0; }
    void verifyValue(double v);

    FloatProp min_, max_, inc_;
    ERepresentation representation_ = _UndefinedRepresentation;
    std::string unit_;
    EDisplayNotation notation_ = fnAutomatic;
    int64_t precision_ = 6;
};

// Float counterpart of IntegerNode with the same kinds of value source. It overrides the limit
// hooks but not defaultHasInc, so that hook still answers false here.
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
    std::vector<Node*> copies_;
};

// Adds only the conversion between register bytes and a double. Access and caching come from
// WithRegister, and integer access arrives through FloatNodeBase.
class FloatRegNode : public WithRegister<FloatNodeBase> {
public:
    using WithRegister::WithRegister;
    double rdFloat(bool ic) override;
    void wrFloat(double v, bool verify) override;
};

// ---------------------------------------------------------------- formulas

// Variables of a formula node: pVariable nodes (optionally .Min/.Max/.Inc of them), constants and
// named sub-expressions.
struct FormulaVars {
    // The kind decides which field of Var counts: the node kinds use node, ConstValue uses value
    // and ExprValue uses expr. Special stands for a number that the caller passes in for a single
    // evaluation.
    enum Kind { NodeValue, NodeMin, NodeMax, NodeInc, ConstValue, ExprValue, Special };
    struct Var {
        std::string name;
        Kind kind;
        Node* node = nullptr;
        Num value;
        // Index into exprs, with -1 for none. An index stays valid when the vector grows, which a
        // pointer would not.
        int expr = -1;
        std::string target;  // name of a referenced node that does not exist
    };
    std::vector<Var> vars;
    std::vector<Formula> exprs;
    NodeMapImpl* map = nullptr;
    int find(std::string_view name) const;
    // idx is a position in vars, the vector that find() searches by name. special supplies the
    // number for variables of kind Special, so a caller evaluating a formula that uses one has to
    // pass it.
    Num get(int idx, bool floatMode, bool ic, const Num* special) const;
};

class IntSwissKnifeNode : public IntNodeBase {
public:
    using IntNodeBase::IntNodeBase;
    // A formula that cannot be used makes the node not implemented, so clients see this in the
    // access mode before they try to read. Otherwise the node is read-only, because a formula
    // result has no place to be written to.
    EAccessMode baseAccess() override { return formula_.broken() ? NI : RO; }
    int64_t rdInt(bool ic) override;
    ERepresentation defaultRepresentation() override { return PureNumber; }
    FormulaVars vars_;
    Formula formula_;
};

class SwissKnifeNode : public FloatNodeBase {
public:
    using FloatNodeBase::FloatNodeBase;
    // Same rule as in IntSwissKnifeNode: a broken formula hides the node, a working one makes it
    // read-only.
    EAccessMode baseAccess() override { return formula_.broken() ? NI : RO; }
    double rdFloat(bool ic) override;
    FormulaVars vars_;
    Formula formula_;
};

// Converter logic shared by the integer and float kinds.
struct ConverterCore {
    Node* pValue = nullptr;
    FormulaVars vars;  // holds TO and FROM as Special
    // The two formulas should be inverses. If to is FROM * 10 and from is TO / 10, a raw 250 reads
    // as 25, and writing 25 stores 250 again.
    Formula to, from;
    ESlope slope = Automatic;
    Num fromValue(Num raw, bool floatMode, bool ic) const;   // raw (TO) -> value
    Num toRaw(Num value, bool floatMode, bool ic) const;     // value (FROM) -> raw
    // Gives the limits on the value side through lo and hi. The direction of the formula matters:
    // with 100 - TO and a raw range of 0 to 80, raw 0 gives 100 and raw 80 gives 20, so lo is 20
    // and hi is 100.
    void range(bool floatMode, Num& lo, Num& hi) const;
    EAccessMode access() const;
};

// Integer view of ConverterCore. An explicit minimum or maximum still wins, because IntNodeBase
// asks the default hooks only when the property is absent.
class IntConverterNode : public IntNodeBase {
public:
    using IntNodeBase::IntNodeBase;
    EAccessMode baseAccess() override;
    int64_t rdInt(bool ic) override;
    void wrInt(int64_t v, bool verify) override;
    int64_t defaultMin() override;
    int64_t defaultMax() override;
    ConverterCore core_;
};

class ConverterNode : public FloatNodeBase {
public:
    using FloatNodeBase::FloatNodeBase;
    EAccessMode baseAccess() override;
    double rdFloat(bool ic) override;
    void wrFloat(double v, bool verify) override;
    double defaultMin() override;
    double defaultMax() override;
    ConverterCore core_;
};

// ---------------------------------------------------------------- other kinds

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
    // As a number a boolean is always 0 or 1, even if other numbers stand for on and off in the
    // underlying node.
    int64_t minInt() override { return 0; }
    int64_t maxInt() override { return 1; }

    Node* pValue_ = nullptr;
    int64_t value_ = 0;
    bool hasValue_ = false;
    // Numbers that stand for true and false in storage. They can differ from 1 and 0, for example
    // 255 for on, without changing the range reported above.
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
    // An IntProp and not a plain number, so the value that triggers the command may itself come
    // from another node.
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
    // Text access forwards to the typed methods, so both ways share the same checks and a change
    // there applies to both.
    gcstring ToString(bool Verify = false, bool IgnoreCache = false) override { return GetValue(Verify, IgnoreCache); }
    void FromString(const gcstring& ValueStr, bool Verify = true) override { SetValue(ValueStr, Verify); }
    virtual std::string rdString(bool ic);
    virtual void wrString(const std::string& v);

    // Typed as StringNode because rdString and wrString exist only from that class on. A
    // StringRegNode also qualifies, a numeric node does not.
    StringNode* pValue_ = nullptr;
    std::string value_;
};

// Replaces just the storage side. GetValue and SetValue are inherited from StringNode, while the
// text itself is kept in the register instead of value_.
class StringRegNode : public WithRegister<StringNode> {
public:
    using WithRegister::WithRegister;
    int64_t GetMaxLength() override;
    std::string rdString(bool ic) override;
    void wrString(const std::string& v) override;
};

class RegisterNode : public WithRegister<PlainNode>, public virtual IRegister {
public:
    using WithRegister::WithRegister;
    EInterfaceType principal() const override { return intfIRegister; }
    void Set(const uint8_t* pBuffer, int64_t Length, bool Verify = true) override;
    void Get(uint8_t* pBuffer, int64_t Length, bool Verify = false, bool IgnoreCache = false) override;
    int64_t GetLength() override;
    int64_t GetAddress() override;
    gcstring ToString(bool Verify = false, bool IgnoreCache = false) override;
    void FromString(const gcstring& ValueStr, bool Verify = true) override;
};

class CategoryNode : public Node, public virtual ICategory {
public:
    using Node::Node;
    EInterfaceType principal() const override { return intfICategory; }
    EAccessMode baseAccess() override { return RO; }
    void GetFeatures(FeatureList_t& Features) const override;
    gcstring ToString(bool, bool) override { return gcstring(); }
    std::vector<Node*> features_;
};

class EnumEntryNode : public Node, public virtual IEnumEntry {
public:
    using Node::Node;
    EInterfaceType principal() const override { return intfIEnumEntry; }
    EAccessMode baseAccess() override { return RO; }
    int64_t GetValue() override { return value_; }
    gcstring GetSymbolic() const override { return symbolic_; }
    // Falls back to the integer value: an entry with value 3 and no separate number reports 3.0,
    // while one with the number 2.5 reports 2.5.
    double GetNumericValue() override { return hasNumeric_ ? numeric_ : static_cast<double>(value_); }
    bool IsSelfClearing() override { return selfClearing_; }
    gcstring ToString(bool, bool) override { return symbolic_; }
    int64_t rdInt(bool) override { return value_; }

    std::string symbolic_;
    int64_t value_ = 0;
    double numeric_ = 0;
    bool hasNumeric_ = false;
    bool selfClearing_ = false;
};

class EnumerationNode : public Node, public virtual IEnumeration {
public:
    using Node::Node;
    EInterfaceType principal() const override { return intfIEnumeration; }
    EAccessMode baseAccess() override;
    void GetSymbolics(StringList_t& Symbolics) override;
    void GetEntries(NodeList_t& Entries) override;
    void SetIntValue(int64_t Value, bool Verify = true) override;
    int64_t GetIntValue(bool Verify = false, bool IgnoreCache = false) override;
    IEnumEntry* GetEntryByName(const gcstring& Symbolic) override;
    IEnumEntry* GetEntry(int64_t IntValue) override;
    IEnumEntry* GetCurrentEntry(bool Verify = false, bool IgnoreCache = false) override;
    gcstring ToString(bool Verify = false, bool IgnoreCache = false) override;
    void FromString(const gcstring& ValueStr, bool Verify = true) override;
    int64_t rdInt(bool ic) override;
    void wrInt(int64_t v, bool verify) override;
    EnumEntryNode* entryByValue(int64_t v) const;
    EnumEntryNode* entryByName(std::string_view s) const;

    // Does not own the entries. The raw pointers must not outlive the map that holds the nodes.
    std::vector<EnumEntryNode*> entries_;
    Node* pValue_ = nullptr;
    int64_t value_ = 0;
    bool hasValue_ = false;
};

class PortNode : public Node, public virtual IPort {
public:
    using Node::Node;
    EInterfaceType principal() const override { return intfIPort; }
    // An unconnected port is not available; once connected, the port object itself decides the
    // access mode.
    EAccessMode baseAccess() override { return port_ ? port_->GetAccessMode() : NA; }
    void Read(void* pBuffer, int64_t Address, int64_t Length) override;
    void Write(const void* pBuffer, int64_t Address, int64_t Length) override;
    gcstring ToString(bool, bool) override { return gcstring(); }
    void read(void* buf, int64_t addr, int64_t len);
    void write(const void* buf, int64_t addr, int64_t len);
    // Supplied from outside and not deleted by this node, so the port object must stay alive while
    // it is connected.
    IPort* port_ = nullptr;
};


// ---------------------------------------------------------------- the map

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

    // Takes a view, so a lookup needs no temporary string. An unknown name gives null, which
    // callers must check.
    Node* find(std::string_view name) const {
        auto it = byName_.find(name);
        return it == byName_.end() ? nullptr : it->second;
    }
    template <class T>
    T* add(std::unique_ptr<T> n) {
        // The raw pointer is taken first because n is empty after the move, and it is what the
        // method returns.
        T* p = n.get();
        // The name is registered before ownership passes to nodes_. On a duplicate the earlier
        // node keeps its entry, n still owns the new node and frees it when the exception leaves
        // the method.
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
    // The keys are views of the name_ strings inside the nodes, so a name must not change after
    // add(). Being declared after nodes_, this table is destroyed before the strings it refers to.
    std::unordered_map<std::string_view, Node*> byName_;
    // Points to the register parts inside the nodes, so that registers overlapping a written one
    // can be found. It owns nothing.
    std::vector<RegPart*> registers_;
    std::vector<Node*> polled_;
    // Mutable because GetLock() is const but has to hand out a lock that callers can take.
    mutable CLock lock_;
    // One counter for the whole map, used by DepthGuard. It is a plain int, so node evaluation has
    // to run under the map's lock.
    int depth_ = 0;
    long steps_ = 0;
    uint32_t epoch_ = 0;
    // Counted per map and not per node, starting at 1, so handles from different nodes of one map
    // do not coincide.
    CallbackHandleType nextCallback_ = 1;
};

using Lock = std::lock_guard<CLock>;

// Number conversions used by the loader and the string conversions.
bool parseInt(std::string_view s, int64_t& out);
// Success is the return value and the number comes back through out, so callers must test the
// result before they use out.
bool parseDouble(std::string_view s, double& out);
// The result is a view into the argument and not a copy. It must not be kept longer than the text
// passed in, so do not store the result for a temporary string.
std::string_view trim(std::string_view s);

}  // namespace GenApi::detail
