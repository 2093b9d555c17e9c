// Register-backed nodes: the register part they share (address, length, port, endianess and the cached
// register bytes) and the kinds IntReg, MaskedIntReg, StructReg's entries, FloatReg, StringReg and Register.
#pragma once

#include "float.h"
#include "integer.h"
#include "simple_nodes.h"

namespace GenApi::detail {

// Register part of the register-backed kinds (IntReg, MaskedIntReg, StructEntry, FloatReg, StringReg,
// Register): address, length, port, endianess and the cached register bytes.
struct RegPart {
    Node* owner = nullptr;
    EAccessMode baseAccess();
    void invalidate() { cacheOk_ = false; }
    bool cacheValid() const { return cacheOk_; }
    ECachingMode cachingMode() const { return owner->cachable_ == _UndefinedCachingMode ? WriteThrough : owner->cachable_; }

    int64_t address();
    int64_t length();
    // Whole register through the cache.
    void readBytes(uint8_t* buf, int64_t len, bool ignoreCache);
    void writeBytes(const uint8_t* buf, int64_t len);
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
    EAccessMode accessMode_ = RO;
    EEndianess endian_ = LittleEndian;
    ESign sign_ = Unsigned;

    std::vector<uint8_t> cache_;
    int64_t cacheAddr_ = 0;
    bool cacheOk_ = false;
};


// A node kind whose value lives in a register: access, cache and caching mode come from the register.
template <class Base>
class WithRegister : public Base {
public:
    using Base::Base;
    EAccessMode baseAccess() override { return reg_.baseAccess(); }
    void invalidate() override { reg_.invalidate(); }
    bool cacheValid() override { return reg_.cacheValid(); }
    ECachingMode cachingMode() override { return reg_.cachingMode(); }
    RegPart reg_;
};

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
    int lsb_ = -1, msb_ = -1;
};

class FloatRegNode : public WithRegister<FloatNodeBase> {
public:
    using WithRegister::WithRegister;
    double rdFloat(bool ic) override;
    void wrFloat(double v, bool verify) override;
};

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

}  // namespace GenApi::detail
