/*
 * Turns a register description into typed values by moving bytes through a port and decoding them
 * as integers, floats, strings or raw bytes. RegPart does the shared work: it computes the
 * address, checks the length, and serves or fills the byte cache. The node classes only convert
 * between those bytes and their value type. A read runs from rdInt or rdFloat through readRaw to
 * readBytes and the port, and a write takes the mirrored path through writeRaw and writeBytes. The
 * second half builds the nodes from XML elements and enters each RegPart in the map's registers_
 * list, which needs owner to be set before the part is used.
 */
#include "register.h"

#include "node_builder.h"

#include <charconv>
#include <cstring>
#include <type_traits>

namespace GenApi::detail {

namespace {

// 16 << 20 is 16,777,216 bytes. Callers allocate buffers of the size length() returns, so this
// also bounds those allocations.
constexpr int64_t kMaxRegisterLength = 16 << 20;

}  // namespace

// Without a port the register is NA whatever its own mode says; otherwise the register's mode is
// combined with the access of the port.
EAccessMode RegPart::baseAccess() {
    if (!port_) return NA;
    return combineAccess(accessMode_, port_->access());
}

// Sums the constant, every address node and every index times its stride. With a constant of
// 0x1000 and an index of 3 at offset 4 the result is 0x100C. The sum is recomputed on each call
// because the nodes it reads can change between accesses.
int64_t RegPart::address() {
    // Unsigned arithmetic makes overflow wrap, which would be undefined for int64_t; negative
    // addends still come out right after the cast back.
    uint64_t a = static_cast<uint64_t>(addressConst_);
    for (Node* n : pAddresses_) a += static_cast<uint64_t>(readInt(n, false));
    for (const Index& i : indexes_) {
        // An offset node takes precedence over the fixed stride in i.offset.
        const int64_t off = i.pOffset ? readInt(i.pOffset, false) : i.offset;
        a += static_cast<uint64_t>(readInt(i.node, false)) * static_cast<uint64_t>(off);
    }
    return static_cast<int64_t>(a);
}

// Zero passes here; the integer paths reject it later through checkIntLength.
int64_t RegPart::length() {
    const int64_t len = length_.get();
    if (len < 0 || len > kMaxRegisterLength)
        throw OutOfRangeException("register '" + owner->name() + "' has the invalid length " + std::to_string(len));
    return len;
}

void RegPart::readBytes(uint8_t* buf, int64_t len, bool ic) {
    if (!port_) throw AccessException("register '" + owner->name() + "' has no port");
    const int64_t addr = address();
    const bool useCache = cachingMode() != NoCache;
    // The address is part of the test because an index or address node may have moved the register
    // since the cache was filled. The length must match too, since the cache holds exactly the
    // bytes of one earlier transfer.
    if (useCache && !ic && cacheOk_ && cacheAddr_ == addr && static_cast<int64_t>(cache_.size()) == len) {
        if (len > 0) std::memcpy(buf, cache_.data(), len);
        return;
    }
    // If the port throws, the cache fields below stay as they were.
    if (len > 0) port_->read(buf, addr, len);
    if (useCache) {
        cache_.assign(buf, buf + len);
        cacheAddr_ = addr;
        cacheOk_ = true;
    }
}

// Checks port and access, transfers the bytes, settles the cache and then tells the map. An
// exception from the port leaves the cache untouched and skips the notification.
void RegPart::writeBytes(const uint8_t* buf, int64_t len) {
    if (!port_) throw AccessException("register '" + owner->name() + "' has no port");
    if (!IsWritable(baseAccess())) throw AccessException("register '" + owner->name() + "' is not writable");
    const int64_t addr = address();
    if (len > 0) port_->write(buf, addr, len);
    // Only WriteThrough may keep the written bytes as the cached content. The other modes drop the
    // cache, so the next read goes to the port.
    const bool through = cachingMode() == WriteThrough;
    if (through) {
        cache_.assign(buf, buf + len);
        cacheAddr_ = addr;
        cacheOk_ = true;
    } else {
        cacheOk_ = false;
    }
    // Runs last, when this register's cache already reflects the write; the flag tells the map
    // whether that cache was kept.
    owner->map()->changed(owner, this, through);
}

// Guards the 8-byte stack buffers in readRaw and writeRaw, so it must run before any byte is moved
// into them.
void RegPart::checkIntLength(int64_t len) const {
    if (len < 1 || len > 8)
        throw OutOfRangeException("register '" + owner->name() + "' has the length " + std::to_string(len) + ", integers need 1 to 8 bytes");
}

// Assembles the number starting from its most significant byte. The bytes 12 34 give 0x1234 for
// BigEndian and 0x3412 for LittleEndian. The result is never sign-extended here; IntRegNode::rdInt
// does that once the field width is known.
uint64_t RegPart::readRaw(bool ic) {
    const int64_t len = length();
    checkIntLength(len);
    uint8_t b[8];
    readBytes(b, len, ic);
    uint64_t v = 0;
    if (endian_ == BigEndian)
        for (int64_t k = 0; k < len; ++k) v = (v << 8) | b[k];
    else
        for (int64_t k = len - 1; k >= 0; --k) v = (v << 8) | b[k];
    return v;
}

// Inverse of readRaw: k counts from the least significant byte, which lands last for BigEndian and
// first otherwise. Bits of v above len * 8 are dropped.
void RegPart::writeRaw(uint64_t v) {
    const int64_t len = length();
    checkIntLength(len);
    uint8_t b[8];
    for (int64_t k = 0; k < len; ++k) {
        const uint8_t byte = static_cast<uint8_t>(v >> (8 * k));
        if (endian_ == BigEndian) b[len - 1 - k] = byte;
        else b[k] = byte;
    }
    writeBytes(b, len);
}

// Yields the position of the value counted from the least significant bit of the assembled number,
// so the callers can shift and mask without regard to endianess.
void IntRegNode::field(int64_t len, int& shift, int& width) const {
    const int bits = static_cast<int>(len * 8);
    if (!masked_) {
        shift = 0;
        width = bits;
        return;
    }
    int lsb = lsb_, msb = msb_;
    // Big-endian descriptions number bits from the most significant end, so both positions are
    // mirrored. In a 16-bit register LSB 15 and MSB 8 become 0 and 7, which gives shift 0 and
    // width 8.
    if (reg_.endian_ == BigEndian) {
        lsb = bits - 1 - lsb;
        msb = bits - 1 - msb;
    }
    if (lsb < 0 || msb < 0 || lsb >= bits || msb >= bits || msb < lsb)
        throw OutOfRangeException("bit field of '" + name_ + "' lies outside its register");
    shift = lsb;
    width = msb - lsb + 1;
}

// readRaw comes first because it rejects lengths outside 1 to 8, which keeps the shift computed by
// field() below 64.
int64_t IntRegNode::rdInt(bool ic) {
    const uint64_t raw = reg_.readRaw(ic);
    int shift, width;
    field(reg_.length(), shift, width);
    uint64_t v = raw >> shift;
    // A 64-bit field needs no mask, and shifting by 64 would be undefined.
    if (width < 64) v &= (uint64_t{1} << width) - 1;
    // Copies the field's top bit into all higher bits. A signed 4-bit field holding 1010 (10) has
    // bit 3 set and becomes -6.
    if (reg_.sign_ == Signed && width < 64 && (v >> (width - 1)) & 1) v |= ~uint64_t{0} << width;
    return static_cast<int64_t>(v);
}

// Replaces only the field's bits in a masked register. Writing 3 to a field with shift 4 and width
// 4 in 0xAB5C clears it to 0xAB0C and stores 0xAB3C. Negative values are cut to the field width in
// two's complement.
void IntRegNode::wrInt(int64_t value, bool) {
    const int64_t len = reg_.length();
    reg_.checkIntLength(len);
    int shift, width;
    field(len, shift, width);
    uint64_t raw = 0;
    const uint64_t mask = width < 64 ? ((uint64_t{1} << width) - 1) : ~uint64_t{0};
    if (masked_) {
        // Other fields of the register keep their bits; a write-only register has none to read.
        raw = IsReadable(reg_.baseAccess()) ? reg_.readRaw(false) : 0;
        raw &= ~(mask << shift);
    }
    raw |= (static_cast<uint64_t>(value) & mask) << shift;
    reg_.writeRaw(raw);
}

// Smallest value the field can represent: 0 when unsigned, and -2048 for a signed 12-bit field.
// Width 64 is handled apart because the negated shift would overflow.
int64_t IntRegNode::defaultMin() {
    int shift, width;
    const int64_t len = reg_.length();
    reg_.checkIntLength(len);
    field(len, shift, width);
    if (reg_.sign_ != Signed) return 0;
    return width >= 64 ? kIntMin : -(int64_t{1} << (width - 1));
}

// Largest value the field can represent: 2047 for a signed and 4095 for an unsigned 12-bit field.
// Unsigned fields of 63 or 64 bits are capped at kIntMax, the most an int64_t result can carry.
int64_t IntRegNode::defaultMax() {
    int shift, width;
    const int64_t len = reg_.length();
    reg_.checkIntLength(len);
    field(len, shift, width);
    if (reg_.sign_ == Signed) return width >= 64 ? kIntMax : (int64_t{1} << (width - 1)) - 1;
    return width >= 63 ? kIntMax : (int64_t{1} << width) - 1;
}

// readRaw has already resolved the byte order, so the number holds the IEEE bit pattern and memcpy
// reinterprets it without breaking aliasing rules. For example, 0x3F800000 in a 4-byte register
// reads as 1.0.
double FloatRegNode::rdFloat(bool ic) {
    const int64_t len = reg_.length();
    if (len != 4 && len != 8) throw OutOfRangeException("float register '" + name_ + "' needs 4 or 8 bytes");
    const uint64_t raw = reg_.readRaw(ic);
    if (len == 4) {
        const uint32_t r32 = static_cast<uint32_t>(raw);
        float f;
        std::memcpy(&f, &r32, 4);
        return f;
    }
    double d;
    std::memcpy(&d, &raw, 8);
    return d;
}

void FloatRegNode::wrFloat(double v, bool) {
    const int64_t len = reg_.length();
    if (len != 4 && len != 8) throw OutOfRangeException("float register '" + name_ + "' needs 4 or 8 bytes");
    uint64_t raw;
    if (len == 4) {
        // A 4-byte register stores the value rounded to single precision, so reading it back may
        // differ from v.
        const float f = static_cast<float>(v);
        uint32_t r32;
        std::memcpy(&r32, &f, 4);
        raw = r32;
    } else {
        std::memcpy(&raw, &v, 8);
    }
    reg_.writeRaw(raw);
}

int64_t StringRegNode::GetMaxLength() {
    Lock l(map_->lock_);
    DepthGuard g(map_);
    return reg_.length();
}

std::string StringRegNode::rdString(bool ic) {
    const int64_t len = reg_.length();
    std::string buf(static_cast<size_t>(len), '\0');
    reg_.readBytes(reinterpret_cast<uint8_t*>(buf.data()), len, ic);
    // Cuts the text at the first null byte. Text that fills the whole register has none, but
    // std::string keeps a terminator behind its last character, so strlen stays in bounds.
    buf.resize(std::strlen(buf.c_str()));
    return buf;
}

void StringRegNode::wrString(const std::string& v) {
    const int64_t len = reg_.length();
    if (static_cast<int64_t>(v.size()) > len)
        throw OutOfRangeException("text for '" + name_ + "' is longer than " + std::to_string(len) + " bytes");
    // The zero fill overwrites leftovers of a longer earlier text. Text of exactly len bytes is
    // stored without a terminator.
    std::vector<uint8_t> buf(static_cast<size_t>(len), 0);
    std::memcpy(buf.data(), v.data(), v.size());
    reg_.writeBytes(buf.data(), len);
}

// ---------------------------------------------------------------- Register

void RegisterNode::Set(const uint8_t* p, int64_t len, bool) {
    Lock l(map_->lock_);
    checkWritable();
    DepthGuard g(map_);
    const int64_t full = reg_.length();
    // A null pointer is accepted only together with length 0.
    if ((!p && len > 0) || len < 0 || len > full)
        throw OutOfRangeException("write of " + std::to_string(len) + " bytes to the " + std::to_string(full) + "-byte register '" + name_ + "'");
    if (len == full) {
        reg_.writeBytes(p, len);
        return;
    }
    // A shorter write keeps the register's remaining bytes.
    std::vector<uint8_t> buf(static_cast<size_t>(full), 0);
    // Without read access the bytes behind the new data are written as zero.
    if (IsReadable(reg_.baseAccess())) reg_.readBytes(buf.data(), full, false);
    if (len > 0) std::memcpy(buf.data(), p, static_cast<size_t>(len));
    reg_.writeBytes(buf.data(), full);
}

void RegisterNode::Get(uint8_t* p, int64_t len, bool, bool IgnoreCache) {
    Lock l(map_->lock_);
    checkReadable();
    DepthGuard g(map_);
    const int64_t full = reg_.length();
    if ((!p && len > 0) || len < 0 || len > full)
        throw OutOfRangeException("read of " + std::to_string(len) + " bytes from the " + std::to_string(full) + "-byte register '" + name_ + "'");
    // Reads the whole register even for a shorter request, because the cache is only valid for the
    // full length; the caller then gets the first len bytes.
    std::vector<uint8_t> buf(static_cast<size_t>(full));
    reg_.readBytes(buf.data(), full, IgnoreCache);
    if (len > 0) std::memcpy(p, buf.data(), static_cast<size_t>(len));
}

int64_t RegisterNode::GetLength() {
    Lock l(map_->lock_);
    DepthGuard g(map_);
    return reg_.length();
}

int64_t RegisterNode::GetAddress() {
    Lock l(map_->lock_);
    DepthGuard g(map_);
    return reg_.address();
}

// Prints the bytes in register order, so 0A FF becomes 0x0aff regardless of endianess. GetLength
// and Get take lock_ again while it is held here, which requires a recursive lock; holding it
// throughout keeps other lockers out between the two calls.
gcstring RegisterNode::ToString(bool Verify, bool IgnoreCache) {
    Lock l(map_->lock_);
    const int64_t len = GetLength();
    std::vector<uint8_t> buf(static_cast<size_t>(len));
    Get(buf.data(), len, Verify, IgnoreCache);
    static const char* digits = "0123456789abcdef";
    std::string s = "0x";
    for (uint8_t b : buf) {
        s += digits[b >> 4];
        s += digits[b & 15];
    }
    return s;
}

// Accepts an optional 0x prefix and then two hex digits per byte, in register order. Fewer bytes
// than the register holds are passed on as a shorter write.
void RegisterNode::FromString(const gcstring& str, bool Verify) {
    std::string_view s = trim(str.str());
    if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) s.remove_prefix(2);
    if (s.size() % 2) throw GenICam::InvalidArgumentException("'" + str.str() + "' is no byte string");
    std::vector<uint8_t> buf;
    for (size_t k = 0; k < s.size(); k += 2) {
        unsigned v;
        auto r = std::from_chars(s.data() + k, s.data() + k + 2, v, 16);
        // The pointer check catches pairs such as 1g, where parsing succeeds but stops after the
        // first digit.
        if (r.ec != std::errc() || r.ptr != s.data() + k + 2) throw GenICam::InvalidArgumentException("'" + str.str() + "' is no byte string");
        buf.push_back(static_cast<uint8_t>(v));
    }
    Set(buf.data(), static_cast<int64_t>(buf.size()), Verify);
}

// ---------------------------------------------------------------- description

namespace {

// Register properties; true when handled.
bool configureRegister(NodeBuilder& b, Node* n, RegPart& r, Prop t, const pugi::xml_node& c) {
    switch (t) {
        // Repeated Address elements add up: 0x1000 and 0x20 give 0x1020. This is also how a
        // StructEntry's address is added to that of its StructReg.
        case Prop::Address: r.addressConst_ = static_cast<int64_t>(static_cast<uint64_t>(r.addressConst_) + static_cast<uint64_t>(b.intOf(n, c))); return true;
        case Prop::pAddress:
            if (Node* x = b.ref(c)) {
                r.pAddresses_.push_back(x);
                n->addChild(x);
            }
            return true;
        // The formula is looked up by name, so createNested must have put it in the map before
        // this runs; an unknown name adds nothing.
        case Prop::IntSwissKnife:
            if (Node* x = b.map().find(c.attribute("Name").value())) {
                r.pAddresses_.push_back(x);
                n->addChild(x);
            }
            return true;
        case Prop::pIndex: {
            Node* x = b.ref(c);
            if (!x) return true;
            // The stride is 1 when neither Offset nor pOffset is given, and Offset wins when both
            // are present.
            RegPart::Index idx{x, 1, nullptr};
            if (auto a = c.attribute("Offset")) {
                int64_t off;
                if (!parseInt(a.value(), off)) b.fail(n, "pIndex has a bad Offset");
                idx.offset = off;
            } else if (auto p = c.attribute("pOffset")) {
                idx.pOffset = b.map().find(trim(p.value()));
                n->addChild(idx.pOffset);
            }
            r.indexes_.push_back(idx);
            n->addChild(x);
            return true;
        }
        case Prop::Length: b.prop(n, r.length_, c, false); return true;
        case Prop::pLength: b.prop(n, r.length_, c, true); return true;
        // A reference to anything but a port leaves port_ null, which makes baseAccess() return NA
        // and transfers throw.
        case Prop::pPort: r.port_ = dynamic_cast<PortNode*>(b.ref(c)); return true;
        case Prop::AccessMode: r.accessMode_ = NodeBuilder::accessOf(NodeBuilder::text(c)); return true;
        case Prop::Endianess: r.endian_ = NodeBuilder::text(c) == "BigEndian" ? BigEndian : LittleEndian; return true;
        case Prop::Sign: r.sign_ = NodeBuilder::text(c) == "Signed" ? Signed : Unsigned; return true;
        default: return false;
    }
}

// Puts a register-backed node in the map's register list and creates the address formulas written inside
// its element.
template <class T>
T* enlist(NodeBuilder& b, T* n, const pugi::xml_node& el) {
    // cachingMode() and the error messages dereference owner. The list keeps a raw pointer into
    // the node, and PortNode::Write walks it to drop caches.
    n->reg_.owner = n;
    b.map().registers_.push_back(&n->reg_);
    b.createNested(el, "IntSwissKnife");
    return n;
}

// IntReg, MaskedIntReg and the fields of a StructReg (el the StructReg, part the field's StructEntry): a
// StructEntry takes the register properties of its StructReg, then its own.
void configureIntReg(NodeBuilder& b, Node* node, const pugi::xml_node& el, const pugi::xml_node& entry) {
    auto* n = static_cast<IntRegNode*>(node);
    auto handle = [&](Prop t, const pugi::xml_node& c) {
        switch (t) {
            case Prop::LSB: n->lsb_ = static_cast<int>(b.intOf(n, c)); return true;
            case Prop::MSB: n->msb_ = static_cast<int>(b.intOf(n, c)); return true;
            case Prop::Bit: n->lsb_ = n->msb_ = static_cast<int>(b.intOf(n, c)); return true;
            case Prop::StructEntry: return true;
            default: return b.common(n, t, c) || configureRegister(b, n, n->reg_, t, c) || configureNumeric(b, n, t, c);
        }
    };
    // For a StructEntry this first pass applies the shared properties. The second pass uses the
    // same handler, so the entry's own settings such as Sign or LSB replace the shared ones, while
    // address terms accumulate.
    b.forChildren(el, handle);
    if (entry) {
        // Descriptive texts of the StructReg do not carry over to its fields.
        n->toolTip_.clear();
        n->description_.clear();
        n->displayName_.clear();
        b.forChildren(entry, handle);
    }
    // Checked after both passes because the bit positions may come from either element. Whether
    // they fit the register is left to field(), since the length may only be known at run time.
    if (n->masked_ && (n->lsb_ < 0 || n->msb_ < 0)) b.fail(n, "bit field without LSB/MSB or Bit");
}

template <bool Masked>
void createIntReg(NodeBuilder& b, const pugi::xml_node& el) {
    std::string name = el.attribute("Name").value();
    if (name.empty()) b.fail(nullptr, std::string("a ") + el.name() + " element has no Name");
    enlist(b, b.adopt(std::make_unique<IntRegNode>(&b.map(), std::move(name), Masked), el, configureIntReg), el);
}

// Each StructEntry of a StructReg is a masked integer register of its own.
void createStructReg(NodeBuilder& b, const pugi::xml_node& el) {
    // Done once for the StructReg, because all its entries refer to the same address formulas.
    b.createNested(el, "IntSwissKnife");
    for (pugi::xml_node c = el.first_child(); c; c = c.next_sibling()) {
        if (c.type() != pugi::node_element || propOf(c) != Prop::StructEntry) continue;
        std::string name = c.attribute("Name").value();
        if (name.empty()) b.fail(nullptr, "a StructEntry has no Name");
        auto* n = b.adopt(std::make_unique<IntRegNode>(&b.map(), std::move(name), true), c, configureIntReg, el, c);
        n->reg_.owner = n;
        b.map().registers_.push_back(&n->reg_);
    }
}

// FloatReg, StringReg and Register: the common and register properties, and for FloatReg the numeric ones.
template <class T>
void configureRegisterKind(NodeBuilder& b, T* n, const pugi::xml_node& el) {
    b.forChildren(el, [&](Prop t, const pugi::xml_node& c) {
        if (b.common(n, t, c) || configureRegister(b, n, n->reg_, t, c)) return true;
        // Only the float kind has numeric properties; for the others an unclaimed property is
        // reported as not handled.
        if constexpr (std::is_base_of_v<FloatNodeBase, T>) return configureNumeric(b, n, t, c);
        return false;
    });
}

template <class T>
void createRegisterKind(NodeBuilder& b, const pugi::xml_node& el) {
    enlist(b, b.make<T>(el, &configureAs<T, configureRegisterKind<T>>), el);
}

const NodeKind kKinds[] = {
    {"IntReg", createIntReg<false>},
    {"MaskedIntReg", createIntReg<true>},
    {"StructReg", createStructReg},
    {"FloatReg", createRegisterKind<FloatRegNode>},
    {"StringReg", createRegisterKind<StringRegNode>},
    {"Register", createRegisterKind<RegisterNode>},
};

}  // namespace

// The span points at a static table, so it stays valid for the whole run.
std::span<const NodeKind> registerKinds() { return kKinds; }


}  // namespace GenApi::detail
