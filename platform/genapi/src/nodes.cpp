/*
 * Reads and writes the values of feature nodes, whatever backs them: a stored constant, another
 * node, a formula, or bytes behind a port. Value calls from outside take the map's lock, check
 * access and then enter the rd and wr methods, which follow node references under a DepthGuard.
 * Register-backed nodes share RegPart for address, length, byte order and cache. A write that
 * reaches a stored value or a register ends in NodeMapImpl::changed, which drops dependent caches
 * before it runs callbacks. Public methods call each other while holding the lock, so it has to be
 * recursive.
 */
#include "nodes.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <sstream>

namespace GenApi::detail {

namespace {

constexpr unsigned kRead = 1, kWrite = 2;

unsigned rights(EAccessMode m) {
    switch (m) {
        case RW: return kRead | kWrite;
        case RO: return kRead;
        case WO: return kWrite;
        default: return 0;
    }
}

EAccessMode fromRights(unsigned r) {
    switch (r) {
        case kRead | kWrite: return RW;
        case kRead: return RO;
        case kWrite: return WO;
        default: return NA;
    }
}

// Upper bound for a register's length in bytes, 16 << 20 = 16777216. RegPart::length enforces it
// before callers size buffers from the result.
constexpr int64_t kMaxRegisterLength = 16 << 20;

// Prints the two's complement bits, so -1 becomes 0xffffffffffffffff, which parseInt reads back as
// -1.
std::string hexOf(int64_t v) {
    char buf[32];
    auto r = std::to_chars(buf, buf + sizeof buf, static_cast<uint64_t>(v), 16);
    return "0x" + std::string(buf, r.ptr);
}

}  // namespace

// Intersects the rights as bits, so a chain is as weak as its weakest link: RW with RO gives RO,
// RO with WO gives NA. NI is tested first because it has no bits of its own and would come out as
// NA.
EAccessMode combineAccess(EAccessMode a, EAccessMode b) {
    if (a == NI || b == NI) return NI;
    return fromRights(rights(a) & rights(b));
}

// Cuts spaces and control characters from both ends. The unsigned cast keeps bytes from 0x80 up,
// such as UTF-8 text, from comparing as negative and being cut. The result points into the
// caller's buffer and must not outlive it.
std::string_view trim(std::string_view s) {
    while (!s.empty() && static_cast<unsigned char>(s.front()) <= ' ') s.remove_prefix(1);
    while (!s.empty() && static_cast<unsigned char>(s.back()) <= ' ') s.remove_suffix(1);
    return s;
}

// Takes an optional sign, then decimal or 0x digits, and requires that the whole trimmed text is
// used up. out is written only on success.
bool parseInt(std::string_view s, int64_t& out) {
    s = trim(s);
    bool neg = false;
    if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
        neg = s[0] == '-';
        s.remove_prefix(1);
    }
    if (s.empty()) return false;
    uint64_t v = 0;
    std::from_chars_result r;
    // A bare "0x" does not count as hexadecimal: the decimal branch stops at the x, and the test
    // for unused text rejects it.
    const bool hex = s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X');
    if (hex) {
        r = std::from_chars(s.data() + 2, s.data() + s.size(), v, 16);
        if (r.ptr == s.data() + 2) return false;
    } else {
        r = std::from_chars(s.data(), s.data() + s.size(), v, 10);
    }
    // Catches overflow of 64 bits, trailing text such as "12a", and a second sign, since
    // from_chars accepts no minus for an unsigned type.
    if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return false;
    if (neg) {
        // The magnitude of the smallest int64_t is one above kIntMax, so it is let through here.
        // Negating in unsigned arithmetic gives the right bits without signed overflow.
        if (v > 9223372036854775808ull) return false;
        out = static_cast<int64_t>(0 - v);
        return true;
    }
    // Hexadecimal constants may fill all 64 bits; decimal ones stay in the signed range.
    if (!hex && v > static_cast<uint64_t>(kIntMax)) return false;
    out = static_cast<int64_t>(v);
    return true;
}

// Uses from_chars, so the decimal separator is a point whatever the locale; a leading plus is
// removed because from_chars refuses it. Hexadecimal text is read as an integer, 0x10 giving 16.0.
// Unlike parseInt, this may already have changed out when it returns false, as with "1.5x".
bool parseDouble(std::string_view s, double& out) {
    s = trim(s);
    if (!s.empty() && s[0] == '+') s.remove_prefix(1);
    if (s.empty()) return false;
    if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        int64_t v;
        if (!parseInt(s, v)) return false;
        out = static_cast<double>(v);
        return true;
    }
    auto r = std::from_chars(s.data(), s.data() + s.size(), out);
    return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

// ---------------------------------------------------------------- guard and helpers

DepthGuard::DepthGuard(NodeMapImpl* m, int cost) : m_(m), cost_(cost) {
    // Depth 0 means that no evaluation is running, so the outermost guard restarts the step
    // budget. Steps are not given back when a guard ends, which bounds wide fan-out, while depth_
    // bounds nesting alone.
    if (m_->depth_ == 0) m_->steps_ = 0;  // a new access from outside
    if (++m_->steps_ > LoadLimits::kMaxEvaluationSteps)
        throw RuntimeException("evaluation takes too many steps (the description's references fan out too far)");
    m_->depth_ += cost_;
    if (m_->depth_ > LoadLimits::kMaxEvaluationDepth) {
        // The destructor does not run for an object whose constructor throws, so the cost is taken
        // back here. Otherwise depth_ would never return to 0 and the step budget would no longer
        // restart.
        m_->depth_ -= cost_;
        throw RuntimeException("node references nest too deep (a reference cycle in the description?)");
    }
}
DepthGuard::~DepthGuard() { m_->depth_ -= cost_; }

// Following a reference through these helpers instead of calling rdInt directly makes the hop cost
// depth, so a cycle ends in an exception rather than a stack overflow. They check no access
// rights; the public calls do that for the node they start from.
int64_t readInt(Node* n, bool ic) {
    DepthGuard g(n->map());
    return n->rdInt(ic);
}
double readFloat(Node* n, bool ic) {
    DepthGuard g(n->map());
    return n->rdFloat(ic);
}
bool readBool(Node* n) { return readInt(n, false) != 0; }
void writeInt(Node* n, int64_t v, bool verify) {
    DepthGuard g(n->map());
    n->wrInt(v, verify);
}
void writeFloat(Node* n, double v, bool verify) {
    DepthGuard g(n->map());
    n->wrFloat(v, verify);
}
// Keeps the node's own kind, so a large integer enters a formula exactly instead of being rounded
// to a double.
Num readNum(Node* n, bool ic) {
    if (n->isFloatKind()) return Num::ofFloat(readFloat(n, ic));
    return Num::ofInt(readInt(n, ic));
}

// ---------------------------------------------------------------- Node

Node::~Node() {
    // A registered callback belongs to the node, which releases it through Destroy here or in
    // DeregisterCallback.
    for (auto& cb : callbacks_) cb.second->Destroy();
}

// A condition node that cannot be evaluated (a broken formula, a bad register definition) counts as
// false for implemented and available and as true for locked: the node reports the weaker access
// instead of failing every access query.
static bool condition(Node* n, bool onError) {
    try {
        return readBool(n);
    } catch (const GenICam::GenericException&) {
        return onError;
    }
}

// The order decides the answer: a node that is not implemented reports NI before its availability
// is looked at, and NI from the value source wins over NA as well. The conditions are nodes
// themselves, so the guard also stops a condition that refers back to this node.
EAccessMode Node::access() {
    DepthGuard g(map_);
    if (pIsImplemented_ && !condition(pIsImplemented_, false)) return NI;
    EAccessMode m = baseAccess();
    if (m == NI) return NI;
    if (pIsAvailable_ && !condition(pIsAvailable_, false)) return NA;
    m = combineAccess(m, imposed_);
    // Locking takes away writing only: RW becomes RO, while WO has nothing left and becomes NA.
    // The lock node is evaluated only if there is a write right to lose.
    if (pIsLocked_ && (m == RW || m == WO) && condition(pIsLocked_, true)) m = (m == RW) ? RO : NA;
    return m;
}

EAccessMode Node::GetAccessMode() const {
    Lock l(map_->lock_);
    // The query is const for callers, but evaluating the conditions can refill register caches, so
    // access() is not.
    return const_cast<Node*>(this)->access();
}

gcstring Node::GetName(bool FullQualified) const {
    if (!FullQualified) return name_;
    return gcstring(nameSpace_ == Standard ? "Std::" : "Cust::") + name_;
}

void Node::InvalidateNode() {
    Lock l(map_->lock_);
    invalidate();
}

// Without a setting of its own, a node is cachable unless something its value is built from is
// not: one NoCache child makes it NoCache. Access conditions are skipped because they do not feed
// the value. The result is not stored, so each call walks the children again.
ECachingMode Node::cachingMode() {
    if (cachable_ != _UndefinedCachingMode) return cachable_;
    for (Node* c : children_) {
        if (c == pIsAvailable_ || c == pIsImplemented_ || c == pIsLocked_) continue;
        // The guard lives for one child, so depth grows by level and siblings do not add up.
        DepthGuard g(map_);
        if (c->cachingMode() == NoCache) return NoCache;
    }
    return WriteThrough;
}

bool Node::IsCachable() const { return GetCachingMode() != NoCache; }

ECachingMode Node::GetCachingMode() const {
    Lock l(map_->lock_);
    return const_cast<Node*>(this)->cachingMode();
}

gcstring Node::GetDeviceName() const { return map_->deviceName_; }

void Node::GetChildren(NodeList_t& Children) const {
    Children.clear();
    for (Node* c : children_) Children.push_back(c);
}

CallbackHandleType Node::RegisterCallback(CNodeCallback* pCallback) {
    if (!pCallback) return 0;
    Lock l(map_->lock_);
    // Handles come from one counter for the whole map that starts at 1, which leaves 0 to mean
    // that nothing was registered.
    const CallbackHandleType h = map_->nextCallback_++;
    callbacks_.emplace_back(h, pCallback);
    return h;
}

bool Node::DeregisterCallback(CallbackHandleType h) {
    Lock l(map_->lock_);
    for (auto it = callbacks_.begin(); it != callbacks_.end(); ++it) {
        if (it->first == h) {
            it->second->Destroy();
            callbacks_.erase(it);
            return true;
        }
    }
    return false;
}

void Node::fireCallbacks() {
    if (callbacks_.empty()) return;
    // Works on a copy, because a callback that registers another one on this node could reallocate
    // callbacks_ during the loop. The newcomer first runs at the next change.
    std::vector<CNodeCallback*> cbs;
    for (auto& c : callbacks_) cbs.push_back(c.second);
    for (CNodeCallback* cb : cbs) (*cb)(cb->GetCallbackType());
}

INodeMap* Node::GetNodeMap() const { return map_; }

gcstring Node::ToString(bool, bool) { throw LogicalErrorException("node '" + name_ + "' has no value"); }
void Node::FromString(const gcstring&, bool) { throw LogicalErrorException("node '" + name_ + "' has no value"); }
// Reached when a reference expects a number from a kind of node that does not override this, so
// the mistake shows up at evaluation as an exception.
int64_t Node::rdInt(bool) { throw LogicalErrorException("node '" + name_ + "' has no numeric value"); }
void Node::wrInt(int64_t, bool) { throw LogicalErrorException("node '" + name_ + "' has no numeric value"); }

// Links both directions: children_ leads to what this node uses, dependents_ leads back.
// NodeMapImpl::changed follows dependents_, so a reference not added here would leave this node
// stale after a write. Null is ignored, so optional references can be passed as they are.
void Node::addChild(Node* child) {
    if (!child) return;
    children_.push_back(child);
    child->dependents_.push_back(this);
}

void Node::checkReadable() {
    const EAccessMode m = access();
    if (!IsReadable(m)) throw AccessException("node '" + name_ + "' is not readable");
}
void Node::checkWritable() {
    const EAccessMode m = access();
    if (!IsWritable(m)) throw AccessException("node '" + name_ + "' is not writable");
}

// ---------------------------------------------------------------- integers

void IntNodeBase::verifyValue(int64_t v) {
    const int64_t lo = minInt(), hi = maxInt();
    if (v < lo) throw OutOfRangeException("value " + std::to_string(v) + " of '" + name_ + "' is below its minimum " + std::to_string(lo));
    if (v > hi) throw OutOfRangeException("value " + std::to_string(v) + " of '" + name_ + "' is above its maximum " + std::to_string(hi));
    const int64_t inc = incInt();
    if (inc > 1) {
        // The distance is taken in unsigned arithmetic because v - lo can exceed the signed range.
        // With minimum 4 and increment 8, the value 20 fits (16 % 8 = 0) and 18 does not (14 % 8 =
        // 6).
        const uint64_t off = static_cast<uint64_t>(v) - static_cast<uint64_t>(lo);
        if (off % static_cast<uint64_t>(inc) != 0)
            throw OutOfRangeException("value " + std::to_string(v) + " of '" + name_ + "' is not on the increment " + std::to_string(inc) + " from " + std::to_string(lo));
    }
}

void IntNodeBase::SetValue(int64_t v, bool Verify) {
    Lock l(map_->lock_);
    checkWritable();
    // Limits are tested here and not in the wrInt methods below, so a write that travels through
    // references is held to the limits of the node it was made on. A failed test throws before the
    // value is written.
    if (Verify) verifyValue(v);
    DepthGuard g(map_);
    wrInt(v, Verify);
}

int64_t IntNodeBase::GetValue(bool Verify, bool IgnoreCache) {
    Lock l(map_->lock_);
    checkReadable();
    DepthGuard g(map_);
    const int64_t v = rdInt(IgnoreCache);
    // The test follows the read, so a device holding a value outside the limits makes a verified
    // read throw.
    if (Verify) verifyValue(v);
    return v;
}

int64_t IntNodeBase::GetMin() {
    Lock l(map_->lock_);
    DepthGuard g(map_);
    return minInt();
}
int64_t IntNodeBase::GetMax() {
    Lock l(map_->lock_);
    DepthGuard g(map_);
    return maxInt();
}
int64_t IntNodeBase::GetInc() {
    Lock l(map_->lock_);
    DepthGuard g(map_);
    return incInt();
}
EIncMode IntNodeBase::GetIncMode() { return fixedIncrement; }
// An explicit setting wins; otherwise the node kind supplies a default, which may come from the
// node behind it. Callers never get the undefined value, since it is turned into PureNumber.
ERepresentation IntNodeBase::GetRepresentation() {
    if (representation_ != _UndefinedRepresentation) return representation_;
    Lock l(map_->lock_);
    DepthGuard g(map_);
    const ERepresentation r = defaultRepresentation();
    return r == _UndefinedRepresentation ? PureNumber : r;
}

gcstring IntNodeBase::ToString(bool Verify, bool IgnoreCache) {
    const int64_t v = GetValue(Verify, IgnoreCache);
    if (GetRepresentation() == HexNumber) return hexOf(v);
    return std::to_string(v);
}

void IntNodeBase::FromString(const gcstring& s, bool Verify) {
    int64_t v;
    if (!parseInt(s.str(), v)) throw GenICam::InvalidArgumentException("'" + s.str() + "' is no integer for '" + name_ + "'");
    SetValue(v, Verify);
}

// With a reference, the target's access applies here too, including its conditions. A constant or
// an indexed table counts as RW, and a node with no source at all is NI.
EAccessMode IntegerNode::baseAccess() {
    if (pValue_) return pValue_->access();
    if (indexed_.index || hasValue_) return RW;
    return NI;
}

// A node that forwards to another takes over its representation, so a wrapper around a hexadecimal
// register prints in hexadecimal as well. This repeats along a chain of references, hence the
// guard.
ERepresentation IntegerNode::defaultRepresentation() {
    if (auto* i = dynamic_cast<IntNodeBase*>(pValue_)) {
        DepthGuard g(map_);
        return i->representation_ != _UndefinedRepresentation ? i->representation_ : i->defaultRepresentation();
    }
    return PureNumber;
}

// Tries the sources in a fixed order: indexed table, reference, stored constant. An index that
// selects nothing is an error and does not fall through to the next source. wrInt uses the same
// order, so a read looks where the write went.
int64_t IntegerNode::rdInt(bool ic) {
    if (indexed_.index) {
        IntProp* p = indexed_.select(ic);
        if (!p) throw AccessException("node '" + name_ + "' has no value for the current index");
        return p->get(ic);
    }
    if (pValue_) return readInt(pValue_, ic);
    if (!hasValue_) throw AccessException("node '" + name_ + "' has no value");
    return value_;
}

void IntegerNode::wrInt(int64_t v, bool verify) {
    if (indexed_.index) {
        IntProp* p = indexed_.select(false);
        if (!p) throw AccessException("node '" + name_ + "' has no value for the current index");
        if (p->node) {
            writeInt(p->node, v, verify);
        } else {
            p->value = v;
            // Needed for a value stored in this node. In the branches that write through a
            // reference, the node that finally takes the value reports the change.
            map_->changed(this);
        }
    } else if (pValue_) {
        writeInt(pValue_, v, verify);
    } else {
        value_ = v;
        map_->changed(this);
    }
    // Copies are written after the main target. If one of them throws, the writes made before it
    // stay in place.
    for (Node* c : copies_) writeInt(c, v, verify);
}

// ---------------------------------------------------------------- registers

EAccessMode RegPart::baseAccess() {
    // A register has no more rights than its port: RW on a port that is RO gives RO.
    if (!port_) return NA;
    return combineAccess(accessMode_, port_->access());
}

// Adds the constant part, the address nodes and index times offset: 0x100 with index 3 and offset
// 4 gives 0x10c. Unsigned arithmetic makes an overflow wrap instead of being undefined. The sum is
// worked out anew at each access, since the nodes in it can change.
int64_t RegPart::address() {
    uint64_t a = static_cast<uint64_t>(addressConst_);
    for (Node* n : pAddresses_) a += static_cast<uint64_t>(readInt(n, false));
    for (const Index& i : indexes_) {
        const int64_t off = i.pOffset ? readInt(i.pOffset, false) : i.offset;
        a += static_cast<uint64_t>(readInt(i.node, false)) * static_cast<uint64_t>(off);
    }
    return static_cast<int64_t>(a);
}

// Zero is a valid length here; checkIntLength refuses it for integers. Callers rely on the result
// being neither negative nor huge when they allocate.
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
    // Cached bytes count only while address and length both still match, because an address or
    // index node may have moved the register since they were read.
    if (useCache && !ic && cacheOk_ && cacheAddr_ == addr && static_cast<int64_t>(cache_.size()) == len) {
        if (len > 0) std::memcpy(buf, cache_.data(), len);
        return;
    }
    if (len > 0) port_->read(buf, addr, len);
    // A read that ignored the cache refreshes it too, so later cached reads return the newer
    // bytes. If the port throws, this is not reached and the old entry stays.
    if (useCache) {
        cache_.assign(buf, buf + len);
        cacheAddr_ = addr;
        cacheOk_ = true;
    }
}

void RegPart::writeBytes(const uint8_t* buf, int64_t len) {
    if (!port_) throw AccessException("register '" + owner->name() + "' has no port");
    // Tests the rights of register and port again, because a write that arrives through references
    // had its access checked on the node where it started.
    if (!IsWritable(baseAccess())) throw AccessException("register '" + owner->name() + "' is not writable");
    const int64_t addr = address();
    // The port comes first: if it throws, the cache still holds the old bytes and no callback
    // runs.
    if (len > 0) port_->write(buf, addr, len);
    const bool through = cachingMode() == WriteThrough;
    if (through) {
        cache_.assign(buf, buf + len);
        cacheAddr_ = addr;
        cacheOk_ = true;
    } else {
        // Outside WriteThrough the written bytes are not taken as the register's content, so the
        // next read goes to the port.
        cacheOk_ = false;
    }
    // The last argument spares the cache just filled; otherwise the origin would be invalidated
    // along with its dependents.
    owner->map()->changed(owner, this, through);
}

void RegPart::checkIntLength(int64_t len) const {
    if (len < 1 || len > 8)
        throw OutOfRangeException("register '" + owner->name() + "' has the length " + std::to_string(len) + ", integers need 1 to 8 bytes");
}

uint64_t RegPart::readRaw(bool ic) {
    const int64_t len = length();
    // Has to precede readBytes, because b holds 8 bytes while length() admits far more.
    checkIntLength(len);
    uint8_t b[8];
    readBytes(b, len, ic);
    // Starts with the most significant byte: the bytes 12 34 become 0x1234 for BigEndian and
    // 0x3412 otherwise. Bits above the register's length stay 0; sign extension is left to
    // IntRegNode::rdInt.
    uint64_t v = 0;
    if (endian_ == BigEndian)
        for (int64_t k = 0; k < len; ++k) v = (v << 8) | b[k];
    else
        for (int64_t k = len - 1; k >= 0; --k) v = (v << 8) | b[k];
    return v;
}

void RegPart::writeRaw(uint64_t v) {
    const int64_t len = length();
    checkIntLength(len);
    uint8_t b[8];
    // Sends the low len bytes of v and drops the rest. For 0x1234 in two bytes, 0x34 lands in b[1]
    // for BigEndian and in b[0] otherwise.
    for (int64_t k = 0; k < len; ++k) {
        const uint8_t byte = static_cast<uint8_t>(v >> (8 * k));
        if (endian_ == BigEndian) b[len - 1 - k] = byte;
        else b[k] = byte;
    }
    writeBytes(b, len);
}

// Turns the declared bit positions into a shift and width on the assembled value. For BigEndian,
// bit 0 is the top bit, so positions are mirrored: in 16 bits, lsb_ 15 and msb_ 8 become 0 and 7,
// giving shift 0 and width 8. Without a mask the field is the whole register.
void IntRegNode::field(int64_t len, int& shift, int& width) const {
    const int bits = static_cast<int>(len * 8);
    if (!masked_) {
        shift = 0;
        width = bits;
        return;
    }
    int lsb = lsb_, msb = msb_;
    if (reg_.endian_ == BigEndian) {
        lsb = bits - 1 - lsb;
        msb = bits - 1 - msb;
    }
    // For registers of up to 8 bytes this leaves shift within 0 to 63 and width within 1 to 64,
    // which the shifts in the callers depend on.
    if (lsb < 0 || msb < 0 || lsb >= bits || msb >= bits || msb < lsb)
        throw OutOfRangeException("bit field of '" + name_ + "' lies outside its register");
    shift = lsb;
    width = msb - lsb + 1;
}

int64_t IntRegNode::rdInt(bool ic) {
    const uint64_t raw = reg_.readRaw(ic);
    int shift, width;
    field(reg_.length(), shift, width);
    uint64_t v = raw >> shift;
    // A shift by 64 is undefined, so a field of full width skips the mask, and likewise the sign
    // extension.
    if (width < 64) v &= (uint64_t{1} << width) - 1;
    // Fills the bits above a negative field with ones: 1110 in a 4-bit signed field becomes -2.
    if (reg_.sign_ == Signed && width < 64 && (v >> (width - 1)) & 1) v |= ~uint64_t{0} << width;
    return static_cast<int64_t>(v);
}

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
        // Clears the field before the new bits go in: writing 5 to a field with shift 8 and width
        // 4 takes 0xabcd to 0xa0cd and then to 0xa5cd.
        raw &= ~(mask << shift);
    }
    // The mask keeps an oversized or negative value from spilling into neighbouring fields.
    raw |= (static_cast<uint64_t>(value) & mask) << shift;
    reg_.writeRaw(raw);
}

// A signed 12-bit field starts at -2048, an unsigned one at 0. Width 64 has its own case because
// its limit cannot be formed by negating a shifted int64_t.
int64_t IntRegNode::defaultMin() {
    int shift, width;
    const int64_t len = reg_.length();
    reg_.checkIntLength(len);
    field(len, shift, width);
    if (reg_.sign_ != Signed) return 0;
    return width >= 64 ? kIntMin : -(int64_t{1} << (width - 1));
}

// Gives 2047 for a signed 12-bit field and 4095 for an unsigned one. Unsigned fields of 64 bits
// are capped at kIntMax, since values travel as int64_t; at 63 bits that is the exact limit.
int64_t IntRegNode::defaultMax() {
    int shift, width;
    const int64_t len = reg_.length();
    reg_.checkIntLength(len);
    field(len, shift, width);
    if (reg_.sign_ == Signed) return width >= 64 ? kIntMax : (int64_t{1} << (width - 1)) - 1;
    return width >= 63 ? kIntMax : (int64_t{1} << width) - 1;
}

// ---------------------------------------------------------------- floats

void FloatNodeBase::verifyValue(double v) {
    const double lo = minFloat(), hi = maxFloat();
    // NaN compares false with both limits and would pass the two tests below.
    if (std::isnan(v)) throw OutOfRangeException("value of '" + name_ + "' is not a number");
    if (v < lo) throw OutOfRangeException("value " + std::to_string(v) + " of '" + name_ + "' is below its minimum " + std::to_string(lo));
    if (v > hi) throw OutOfRangeException("value " + std::to_string(v) + " of '" + name_ + "' is above its maximum " + std::to_string(hi));
}

void FloatNodeBase::SetValue(double v, bool Verify) {
    Lock l(map_->lock_);
    checkWritable();
    if (Verify) verifyValue(v);
    DepthGuard g(map_);
    wrFloat(v, Verify);
}

double FloatNodeBase::GetValue(bool Verify, bool IgnoreCache) {
    Lock l(map_->lock_);
    checkReadable();
    DepthGuard g(map_);
    const double v = rdFloat(IgnoreCache);
    if (Verify) verifyValue(v);
    return v;
}

double FloatNodeBase::GetMin() {
    Lock l(map_->lock_);
    DepthGuard g(map_);
    return minFloat();
}
double FloatNodeBase::GetMax() {
    Lock l(map_->lock_);
    DepthGuard g(map_);
    return maxFloat();
}
bool FloatNodeBase::HasInc() {
    Lock l(map_->lock_);
    return inc_.present || defaultHasInc();
}
// An explicit increment wins over the default of the node kind. Having neither is an error here,
// so callers can ask HasInc first.
double FloatNodeBase::GetInc() {
    Lock l(map_->lock_);
    DepthGuard g(map_);
    if (inc_.present) return inc_.get();
    if (defaultHasInc()) return defaultInc();
    throw AccessException("node '" + name_ + "' has no increment");
}
ERepresentation FloatNodeBase::GetRepresentation() {
    return representation_ == _UndefinedRepresentation ? PureNumber : representation_;
}

gcstring FloatNodeBase::ToString(bool Verify, bool IgnoreCache) {
    const double v = GetValue(Verify, IgnoreCache);
    std::ostringstream os;
    // Keeps a point as decimal separator even under another global locale, so that parseDouble can
    // read the text back.
    os.imbue(std::locale::classic());
    if (notation_ == fnFixed) os << std::fixed;
    else if (notation_ == fnScientific) os << std::scientific;
    // The number means digits after the point in fixed and scientific notation but significant
    // digits otherwise: 3.14159 with 3 prints as 3.142 in fixed and as 3.14 by default.
    os.precision(static_cast<int>(std::clamp<int64_t>(precision_, 0, 30)));
    os << v;
    return os.str();
}

void FloatNodeBase::FromString(const gcstring& s, bool Verify) {
    double v;
    if (!parseDouble(s.str(), v)) throw GenICam::InvalidArgumentException("'" + s.str() + "' is no number for '" + name_ + "'");
    SetValue(v, Verify);
}

EAccessMode FloatNode::baseAccess() {
    if (pValue_) return pValue_->access();
    if (indexed_.index || hasValue_) return RW;
    return NI;
}

// A node that forwards to another takes over the target's limits, so verification here already
// reflects what the target accepts.
double FloatNode::defaultMin() {
    if (pValue_) {
        DepthGuard g(map_);
        return pValue_->minFloat();
    }
    return FloatNodeBase::defaultMin();
}
double FloatNode::defaultMax() {
    if (pValue_) {
        DepthGuard g(map_);
        return pValue_->maxFloat();
    }
    return FloatNodeBase::defaultMax();
}

double FloatNode::rdFloat(bool ic) {
    if (indexed_.index) {
        FloatProp* p = indexed_.select(ic);
        if (!p) throw AccessException("node '" + name_ + "' has no value for the current index");
        return p->get(ic);
    }
    if (pValue_) return readFloat(pValue_, ic);
    if (!hasValue_) throw AccessException("node '" + name_ + "' has no value");
    return value_;
}

// Keeps to the source order of rdFloat. As with IntegerNode::wrInt, changed is called just for
// values stored in this node, and copies follow last.
void FloatNode::wrFloat(double v, bool verify) {
    if (indexed_.index) {
        FloatProp* p = indexed_.select(false);
        if (!p) throw AccessException("node '" + name_ + "' has no value for the current index");
        if (p->node) {
            writeFloat(p->node, v, verify);
        } else {
            p->value = v;
            map_->changed(this);
        }
    } else if (pValue_) {
        writeFloat(pValue_, v, verify);
    } else {
        value_ = v;
        map_->changed(this);
    }
    for (Node* c : copies_) writeFloat(c, v, verify);
}

double FloatRegNode::rdFloat(bool ic) {
    const int64_t len = reg_.length();
    if (len != 4 && len != 8) throw OutOfRangeException("float register '" + name_ + "' needs 4 or 8 bytes");
    const uint64_t raw = reg_.readRaw(ic);
    // readRaw has already sorted out the byte order, so the low 32 bits are the float's bit
    // pattern. memcpy reinterprets them without breaking the aliasing rules.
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
        // Narrowing rounds, so a value read back can differ from the one written: 0.1 returns as
        // about 0.100000001.
        const float f = static_cast<float>(v);
        uint32_t r32;
        std::memcpy(&r32, &f, 4);
        raw = r32;
    } else {
        std::memcpy(&raw, &v, 8);
    }
    reg_.writeRaw(raw);
}

// ---------------------------------------------------------------- formulas

int FormulaVars::find(std::string_view name) const {
    // The position in vars is the number by which get addresses a variable, so the order of vars
    // has to stay fixed once formulas use it.
    for (size_t k = 0; k < vars.size(); ++k)
        if (vars[k].name == name) return static_cast<int>(k);
    return -1;
}

Num FormulaVars::get(int idx, bool floatMode, bool ic, const Num* special) const {
    const Var& v = vars[idx];
    // Relies on the kinds that need a node standing no later than NodeInc in the enumeration. An
    // unknown node is reported when the variable is used, so formulas that do not touch it still
    // work.
    if (!v.node && v.kind <= NodeInc)
        throw RuntimeException("formula error: variable " + v.name + " refers to the unknown node '" + v.target + "'");
    switch (v.kind) {
        case NodeValue: return readNum(v.node, ic);
        case NodeMin: {
            DepthGuard g(v.node->map());
            return v.node->isFloatKind() ? Num::ofFloat(v.node->minFloat()) : Num::ofInt(v.node->minInt());
        }
        case NodeMax: {
            DepthGuard g(v.node->map());
            return v.node->isFloatKind() ? Num::ofFloat(v.node->maxFloat()) : Num::ofInt(v.node->maxInt());
        }
        case NodeInc: {
            DepthGuard g(v.node->map());
            return Num::ofInt(v.node->incInt());
        }
        case ConstValue: return v.value;
        // Stands for the value being converted. Only ConverterCore supplies it; the SwissKnife
        // nodes pass null, so their variables must not be of this kind.
        case Special: return *special;
        case ExprValue: {
            // Sub-expressions evaluate through the same variables; the guard stops a cycle among them.
            DepthGuard g(map, DepthGuard::kReferenceCost + exprs[v.expr].height());
            // Hands the same mode, cache flag and special value down, so nested expressions see
            // the same inputs as the outer formula.
            return exprs[v.expr].eval([&](int k) { return get(k, floatMode, ic, special); }, floatMode);
        }
    }
    return Num{};
}

// The formula's height is charged as depth, so tall formulas and long reference chains draw on one
// limit. Variables are fetched by number on demand, here in integer mode; SwissKnifeNode does the
// same in float mode.
int64_t IntSwissKnifeNode::rdInt(bool ic) {
    DepthGuard g(map_, formula_.height());
    return formula_.eval([&](int k) { return vars_.get(k, false, ic, nullptr); }, false).asInt();
}

double SwissKnifeNode::rdFloat(bool ic) {
    DepthGuard g(map_, formula_.height());
    return formula_.eval([&](int k) { return vars_.get(k, true, ic, nullptr); }, true).asDouble();
}

// Converts from the target's value to the one users see, with raw taking the place of the special
// variable. toRaw goes the opposite way with the other formula.
Num ConverterCore::fromValue(Num raw, bool fm, bool ic) const {
    DepthGuard g(vars.map, from.height());
    return from.eval([&](int k) { return vars.get(k, fm, ic, &raw); }, fm);
}

Num ConverterCore::toRaw(Num value, bool fm, bool ic) const {
    DepthGuard g(vars.map, to.height());
    return to.eval([&](int k) { return vars.get(k, fm, ic, &value); }, fm);
}

// Converts the target's two limits, which yields the true range for a monotonic formula. A falling
// one swaps them: 10 - x over 0 to 8 gives 10 and 2, so lo is 2 and hi is 10. Without a declared
// direction, comparing the two results decides.
void ConverterCore::range(bool fm, Num& lo, Num& hi) const {
    DepthGuard g(pValue->map());
    Num a = pValue->isFloatKind() ? Num::ofFloat(pValue->minFloat()) : Num::ofInt(pValue->minInt());
    Num b = pValue->isFloatKind() ? Num::ofFloat(pValue->maxFloat()) : Num::ofInt(pValue->maxInt());
    Num fa = fromValue(a, fm, false), fb = fromValue(b, fm, false);
    bool swap;
    if (slope == Increasing) swap = false;
    else if (slope == Decreasing) swap = true;
    else swap = fa.asDouble() > fb.asDouble();
    lo = swap ? fb : fa;
    hi = swap ? fa : fb;
}

// Rounds a fractional result for an integer target, 2.6 becoming 3, where plain conversion could
// cut it off. The kind of the returned number tells the callers whether to use writeFloat or
// writeInt.
static Num rawForTarget(Node* target, Num raw) {
    if (target->isFloatKind() || !raw.isFloat) return raw;
    return Num::ofInt(Num::ofFloat(std::round(raw.d)).asInt());
}

EAccessMode ConverterCore::access() const {
    // Both formulas have to be usable, even if the node is only ever read.
    if (!pValue || to.broken() || from.broken()) return NI;
    return pValue->access();
}

EAccessMode IntConverterNode::baseAccess() { return core_.access(); }

int64_t IntConverterNode::rdInt(bool ic) {
    return core_.fromValue(readNum(core_.pValue, ic), false, ic).asInt();
}

// The formula's other variables are read through the cache. There is no changed call, as the
// target reports the write itself.
void IntConverterNode::wrInt(int64_t v, bool verify) {
    Num raw = rawForTarget(core_.pValue, core_.toRaw(Num::ofInt(v), false, false));
    if (raw.isFloat) writeFloat(core_.pValue, raw.d, verify);
    else writeInt(core_.pValue, raw.i, verify);
}

int64_t IntConverterNode::defaultMin() {
    Num lo, hi;
    core_.range(false, lo, hi);
    return lo.asInt();
}
int64_t IntConverterNode::defaultMax() {
    Num lo, hi;
    core_.range(false, lo, hi);
    return hi.asInt();
}

EAccessMode ConverterNode::baseAccess() { return core_.access(); }

double ConverterNode::rdFloat(bool ic) {
    return core_.fromValue(readNum(core_.pValue, ic), true, ic).asDouble();
}

// Same path as IntConverterNode::wrInt, with the formula evaluated in float mode.
void ConverterNode::wrFloat(double v, bool verify) {
    Num raw = rawForTarget(core_.pValue, core_.toRaw(Num::ofFloat(v), true, false));
    if (raw.isFloat) writeFloat(core_.pValue, raw.d, verify);
    else writeInt(core_.pValue, raw.i, verify);
}

double ConverterNode::defaultMin() {
    Num lo, hi;
    core_.range(true, lo, hi);
    return lo.asDouble();
}
double ConverterNode::defaultMax() {
    Num lo, hi;
    core_.range(true, lo, hi);
    return hi.asDouble();
}

// ---------------------------------------------------------------- Boolean

EAccessMode BooleanNode::baseAccess() {
    if (pValue_) return pValue_->access();
    return hasValue_ ? RW : NI;
}

int64_t BooleanNode::rdInt(bool ic) {
    const int64_t raw = pValue_ ? readInt(pValue_, ic) : value_;
    // Whatever differs from onValue_ reads as false, even if it is not offValue_ either: with 1
    // and 0 declared, a raw 5 is false.
    return raw == onValue_ ? 1 : 0;
}

void BooleanNode::wrInt(int64_t v, bool verify) {
    // Non-zero input counts as true, but what gets stored is onValue_, not the input.
    const int64_t raw = v ? onValue_ : offValue_;
    if (pValue_) {
        writeInt(pValue_, raw, verify);
    } else {
        value_ = raw;
        map_->changed(this);
    }
}

void BooleanNode::SetValue(bool v, bool Verify) {
    Lock l(map_->lock_);
    checkWritable();
    DepthGuard g(map_);
    wrInt(v ? 1 : 0, Verify);
}

bool BooleanNode::GetValue(bool, bool IgnoreCache) const {
    auto* self = const_cast<BooleanNode*>(this);
    Lock l(map_->lock_);
    self->checkReadable();
    DepthGuard g(map_);
    return self->rdInt(IgnoreCache) != 0;
}

gcstring BooleanNode::ToString(bool Verify, bool IgnoreCache) { return GetValue(Verify, IgnoreCache) ? "true" : "false"; }

void BooleanNode::FromString(const gcstring& s, bool Verify) {
    std::string t(trim(s.str()));
    // The unsigned char parameter matters, as tolower is undefined for negative values other than
    // EOF.
    std::transform(t.begin(), t.end(), t.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (t == "true" || t == "1") SetValue(true, Verify);
    else if (t == "false" || t == "0") SetValue(false, Verify);
    else throw GenICam::InvalidArgumentException("'" + s.str() + "' is no boolean for '" + name_ + "'");
}

// ---------------------------------------------------------------- Command

EAccessMode CommandNode::baseAccess() {
    if (pValue_) return pValue_->access();
    return hasValue_ ? RW : NI;
}

void CommandNode::Execute(bool Verify) {
    Lock l(map_->lock_);
    checkWritable();
    DepthGuard g(map_);
    // The command value is fetched before anything is written, so a failure to obtain it leaves
    // the target untouched.
    const int64_t cv = commandValue_.get();
    if (pValue_) {
        writeInt(pValue_, cv, Verify);
    } else {
        value_ = cv;
        map_->changed(this);
    }
}

// A command counts as done once its target no longer holds the command value. The read must skip
// the cache, because a write-through cache would keep returning the value Execute wrote. With no
// target, or one that cannot be read, there is nothing to wait for and the answer is true.
bool CommandNode::IsDone(bool) {
    Lock l(map_->lock_);
    DepthGuard g(map_);
    if (!pValue_) return true;
    if (!IsReadable(pValue_->access())) return true;
    return readInt(pValue_, true) != commandValue_.get();
}

gcstring CommandNode::ToString(bool, bool) { throw LogicalErrorException("command '" + name_ + "' has no value"); }
void CommandNode::FromString(const gcstring&, bool) { throw LogicalErrorException("command '" + name_ + "' has no value"); }

// ---------------------------------------------------------------- strings

EAccessMode StringNode::baseAccess() { return pValue_ ? pValue_->access() : RW; }

std::string StringNode::rdString(bool ic) {
    if (pValue_) {
        // readInt and its siblings cover numbers only, so this hop sets up its own guard.
        DepthGuard g(map_);
        return pValue_->rdString(ic);
    }
    return value_;
}

void StringNode::wrString(const std::string& v) {
    if (pValue_) {
        DepthGuard g(map_);
        pValue_->wrString(v);
        return;
    }
    value_ = v;
    map_->changed(this);
}

void StringNode::SetValue(const gcstring& v, bool) {
    Lock l(map_->lock_);
    checkWritable();
    DepthGuard g(map_);
    // Applies whether or not verification was asked for. The size counts bytes, not characters.
    if (static_cast<int64_t>(v.size()) > GetMaxLength())
        throw OutOfRangeException("text for '" + name_ + "' is longer than " + std::to_string(GetMaxLength()) + " bytes");
    wrString(v.str());
}

gcstring StringNode::GetValue(bool, bool IgnoreCache) {
    Lock l(map_->lock_);
    checkReadable();
    DepthGuard g(map_);
    return rdString(IgnoreCache);
}

int64_t StringNode::GetMaxLength() {
    if (pValue_) return pValue_->GetMaxLength();
    return kIntMax;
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
    // The text ends at the first zero byte or, if there is none, at the register's end;
    // std::string keeps a terminator behind its data, so strlen stops there.
    buf.resize(std::strlen(buf.c_str()));
    return buf;
}

void StringRegNode::wrString(const std::string& v) {
    const int64_t len = reg_.length();
    if (static_cast<int64_t>(v.size()) > len)
        throw OutOfRangeException("text for '" + name_ + "' is longer than " + std::to_string(len) + " bytes");
    // The zeros overwrite what is left of a longer earlier text. A text that fills the register
    // exactly gets no terminator, which rdString copes with.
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
    if ((!p && len > 0) || len < 0 || len > full)
        throw OutOfRangeException("write of " + std::to_string(len) + " bytes to the " + std::to_string(full) + "-byte register '" + name_ + "'");
    // A write of the full length needs no earlier content, so it skips the read.
    if (len == full) {
        reg_.writeBytes(p, len);
        return;
    }
    // A shorter write keeps the register's remaining bytes.
    std::vector<uint8_t> buf(static_cast<size_t>(full), 0);
    // If the register cannot be read, the rest goes out as zeros: two bytes set on a 4-byte
    // write-only register are followed by 00 00.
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
    // Reads the whole register even for a shorter request, because the cache matches on the exact
    // length and a partial read would replace the full entry.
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

gcstring RegisterNode::ToString(bool Verify, bool IgnoreCache) {
    // Held across both calls so that no other thread can change the length between sizing the
    // buffer and filling it.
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

void RegisterNode::FromString(const gcstring& str, bool Verify) {
    std::string_view s = trim(str.str());
    if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) s.remove_prefix(2);
    if (s.size() % 2) throw GenICam::InvalidArgumentException("'" + str.str() + "' is no byte string");
    std::vector<uint8_t> buf;
    // Takes two digits per byte in register order, so 0a1b gives 0a and 1b whatever the register's
    // byte order. The end pointer is checked because from_chars would accept a pair like "1g"
    // after its first digit.
    for (size_t k = 0; k < s.size(); k += 2) {
        unsigned v;
        auto r = std::from_chars(s.data() + k, s.data() + k + 2, v, 16);
        if (r.ec != std::errc() || r.ptr != s.data() + k + 2) throw GenICam::InvalidArgumentException("'" + str.str() + "' is no byte string");
        buf.push_back(static_cast<uint8_t>(v));
    }
    Set(buf.data(), static_cast<int64_t>(buf.size()), Verify);
}

// ---------------------------------------------------------------- Category

void CategoryNode::GetFeatures(FeatureList_t& out) const {
    out.clear();
    for (Node* f : features_) out.push_back(f);
}

// ---------------------------------------------------------------- Enumeration

EAccessMode EnumerationNode::baseAccess() {
    if (pValue_) return pValue_->access();
    return hasValue_ ? RW : NI;
}

// If two entries share a value, the first in entries_ wins.
EnumEntryNode* EnumerationNode::entryByValue(int64_t v) const {
    for (EnumEntryNode* e : entries_)
        if (e->value_ == v) return e;
    return nullptr;
}

EnumEntryNode* EnumerationNode::entryByName(std::string_view s) const {
    for (EnumEntryNode* e : entries_)
        if (e->symbolic_ == s) return e;
    return nullptr;
}

int64_t EnumerationNode::rdInt(bool ic) {
    if (pValue_) return readInt(pValue_, ic);
    return value_;
}

void EnumerationNode::wrInt(int64_t v, bool verify) {
    if (pValue_) {
        writeInt(pValue_, v, verify);
    } else {
        value_ = v;
        map_->changed(this);
    }
}

// Lists the entries available at this moment, so the result can change with the device's state;
// GetEntries returns them regardless.
void EnumerationNode::GetSymbolics(StringList_t& out) {
    Lock l(map_->lock_);
    out.clear();
    for (EnumEntryNode* e : entries_)
        if (IsAvailable(e->access())) out.push_back(e->symbolic_);
}

void EnumerationNode::GetEntries(NodeList_t& out) {
    Lock l(map_->lock_);
    out.clear();
    for (EnumEntryNode* e : entries_) out.push_back(e);
}

void EnumerationNode::SetIntValue(int64_t v, bool Verify) {
    Lock l(map_->lock_);
    checkWritable();
    DepthGuard g(map_);
    // For an enumeration, verifying means membership instead of a range: the value needs an entry,
    // and that entry has to be available. Without it the number is written as given.
    if (Verify) {
        EnumEntryNode* e = entryByValue(v);
        if (!e) throw OutOfRangeException("enumeration '" + name_ + "' has no entry with the value " + std::to_string(v));
        if (!IsAvailable(e->access())) throw AccessException("entry '" + e->symbolic_ + "' of '" + name_ + "' is not available");
    }
    wrInt(v, Verify);
}

int64_t EnumerationNode::GetIntValue(bool Verify, bool IgnoreCache) {
    Lock l(map_->lock_);
    checkReadable();
    DepthGuard g(map_);
    const int64_t v = rdInt(IgnoreCache);
    // A read asks only that an entry exists; its availability does not matter, unlike in
    // SetIntValue.
    if (Verify && !entryByValue(v))
        throw OutOfRangeException("enumeration '" + name_ + "' holds the value " + std::to_string(v) + " of no entry");
    return v;
}

IEnumEntry* EnumerationNode::GetEntryByName(const gcstring& s) {
    Lock l(map_->lock_);
    return entryByName(s.str());
}

IEnumEntry* EnumerationNode::GetEntry(int64_t v) {
    Lock l(map_->lock_);
    return entryByValue(v);
}

// Without verification, a value that has no entry gives null instead of an exception.
IEnumEntry* EnumerationNode::GetCurrentEntry(bool Verify, bool IgnoreCache) {
    Lock l(map_->lock_);
    return entryByValue(GetIntValue(Verify, IgnoreCache));
}

gcstring EnumerationNode::ToString(bool Verify, bool IgnoreCache) {
    Lock l(map_->lock_);
    const int64_t v = GetIntValue(Verify, IgnoreCache);
    EnumEntryNode* e = entryByValue(v);
    // Thrown even without verification, since such a value has no name to return.
    if (!e) throw OutOfRangeException("enumeration '" + name_ + "' holds the value " + std::to_string(v) + " of no entry");
    return e->symbolic_;
}

void EnumerationNode::FromString(const gcstring& s, bool Verify) {
    Lock l(map_->lock_);
    // Surrounding blanks are ignored, but the name itself must match exactly, including case.
    EnumEntryNode* e = entryByName(trim(s.str()));
    if (!e) throw GenICam::InvalidArgumentException("enumeration '" + name_ + "' has no entry '" + s.str() + "'");
    SetIntValue(e->value_, Verify);
}

// ---------------------------------------------------------------- Port

void PortNode::read(void* buf, int64_t addr, int64_t len) {
    // The lower-case pair serves registers, whose callers already hold the lock; Read and Write
    // take it for calls from outside.
    if (!port_) throw AccessException("port '" + name_ + "' is not connected");
    port_->Read(buf, addr, len);
}

void PortNode::write(const void* buf, int64_t addr, int64_t len) {
    if (!port_) throw AccessException("port '" + name_ + "' is not connected");
    port_->Write(buf, addr, len);
}

void PortNode::Read(void* buf, int64_t addr, int64_t len) {
    Lock l(map_->lock_);
    read(buf, addr, len);
}

void PortNode::Write(const void* buf, int64_t addr, int64_t len) {
    Lock l(map_->lock_);
    write(buf, addr, len);
    // A direct write goes past the registers, and which of them it overlaps is not worked out, so
    // the caches of all registers in the map are dropped.
    for (RegPart* r : map_->registers_) r->invalidate();
}

// ---------------------------------------------------------------- NodeMapImpl

NodeMapImpl::~NodeMapImpl() = default;

void NodeMapImpl::GetNodes(NodeList_t& out) const {
    out.clear();
    out.reserve(nodes_.size());
    for (auto& n : nodes_) out.push_back(n.get());
}

INode* NodeMapImpl::GetNode(const gcstring& name) const {
    // An exception during lookup gets the same answer as an unknown name, null.
    try {
        return find(name.str());
    } catch (...) {
        return nullptr;
    }
}

void NodeMapImpl::InvalidateNodes() const {
    Lock l(lock_);
    for (auto& n : nodes_) n->invalidate();
}

bool NodeMapImpl::Connect(IPort* pPort, const gcstring& name) const {
    Lock l(lock_);
    auto* p = dynamic_cast<PortNode*>(find(name.str()));
    if (!p) return false;
    p->port_ = pPort;
    // Bytes cached from the previous port must not answer reads meant for the new one.
    for (RegPart* r : registers_) r->invalidate();
    return true;
}

void NodeMapImpl::Poll(int64_t elapsed) {
    Lock l(lock_);
    // Due nodes are collected first, so the callbacks that changed runs do not execute while the
    // countdowns are still being updated.
    std::vector<Node*> due;
    for (Node* n : polled_) {
        n->pollRemaining_ -= elapsed;
        if (n->pollRemaining_ <= 0) {
            n->pollRemaining_ = n->pollingTime_;
            due.push_back(n);
        }
    }
    for (Node* n : due) changed(n);
}

void NodeMapImpl::changed(Node* origin, RegPart* written, bool keepOriginCache) {
    const uint32_t epoch = ++epoch_;
    std::vector<Node*> order;
    auto visit = [&](Node* n) {
        // Each node enters order once per pass, even if several paths lead to it.
        if (n->epoch_ == epoch) return;
        n->epoch_ = epoch;
        order.push_back(n);
    };
    visit(origin);
    if (written && written->cacheOk_) {
        // Registers sharing bytes with the written one (other bit fields of the same register) hold
        // stale copies now.
        const int64_t a = written->cacheAddr_, e = a + static_cast<int64_t>(written->cache_.size());
        // Compares half-open ranges on the same port: a write of 4 bytes at 0x10 ends before 0x14,
        // so a register at 0x12 is hit and one at 0x14 is not.
        for (RegPart* r : registers_) {
            if (r == written || r->port_ != written->port_ || !r->cacheOk_) continue;
            const int64_t ra = r->cacheAddr_, re = ra + static_cast<int64_t>(r->cache_.size());
            if (ra < e && a < re) visit(r->owner);
        }
    } else if (written) {
        // Without cached bytes the written range is unknown here, so the other registers on that
        // port all lose their caches.
        for (RegPart* r : registers_)
            if (r != written && r->port_ == written->port_) r->invalidate();
    }
    // order grows while it is walked, which makes this a breadth-first search over dependents. It
    // goes by index because push_back may reallocate the vector.
    for (size_t k = 0; k < order.size(); ++k)
        for (Node* d : order[k]->dependents_) visit(d);
    // All caches are dropped before the first callback, so a callback that reads another affected
    // node does not get its old value.
    for (Node* n : order)
        if (!(keepOriginCache && n == origin)) n->invalidate();
    for (Node* n : order) n->fireCallbacks();
}

}  // namespace GenApi::detail
