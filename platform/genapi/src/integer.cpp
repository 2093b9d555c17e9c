/*
 * Implements the public interface of integer nodes and the Integer element, which holds a number,
 * forwards to a value node or picks an entry by index. Public reads and writes take the map lock,
 * check access and then call the virtual rdInt or wrInt of the node kind. Range checks use minInt,
 * maxInt and incInt, which may lead to other nodes. Depth guards along these paths end reference
 * cycles.
 */
#include "integer.h"

#include "node_builder.h"

#include <charconv>

namespace GenApi::detail {

namespace {

// The unsigned cast prints negative numbers in two's complement: -1 becomes 0xffffffffffffffff.
std::string hexOf(int64_t v) {
    char buf[32];
    auto r = std::to_chars(buf, buf + sizeof buf, static_cast<uint64_t>(v), 16);
    return "0x" + std::string(buf, r.ptr);
}


}  // namespace

// Steps count from the minimum, not from zero. With minimum 3 and increment 4, 7 passes, while 8
// is 5 away from the minimum and throws.
void IntNodeBase::verifyValue(int64_t v) {
    const int64_t lo = minInt(), hi = maxInt();
    if (v < lo) throw OutOfRangeException("value " + std::to_string(v) + " of '" + name_ + "' is below its minimum " + std::to_string(lo));
    if (v > hi) throw OutOfRangeException("value " + std::to_string(v) + " of '" + name_ + "' is above its maximum " + std::to_string(hi));
    const int64_t inc = incInt();
    // An increment of 1 or less checks nothing, which also keeps zero out of the modulo below.
    if (inc > 1) {
        // Unsigned, because the distance can exceed int64_t, for example from the lowest integer
        // to any positive value. It cannot wrap, as v is at least lo here.
        const uint64_t off = static_cast<uint64_t>(v) - static_cast<uint64_t>(lo);
        if (off % static_cast<uint64_t>(inc) != 0)
            throw OutOfRangeException("value " + std::to_string(v) + " of '" + name_ + "' is not on the increment " + std::to_string(inc) + " from " + std::to_string(lo));
    }
}

// The range is checked before anything is written, and the lock is held throughout so that the
// bounds and the write belong together. Verify is also passed on to the nodes written.
void IntNodeBase::SetValue(int64_t v, bool Verify) {
    Lock l(map_->lock_);
    checkWritable();
    if (Verify) verifyValue(v);
    DepthGuard g(map_);
    wrInt(v, Verify);
}

int64_t IntNodeBase::GetValue(bool Verify, bool IgnoreCache) {
    Lock l(map_->lock_);
    checkReadable();
    DepthGuard g(map_);
    const int64_t v = rdInt(IgnoreCache);
    // Checks the value just read, so a number out of range throws instead of being returned.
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
// A declared representation wins; otherwise the node kind supplies one. Callers never get
// _UndefinedRepresentation.
ERepresentation IntNodeBase::GetRepresentation() {
    if (representation_ != _UndefinedRepresentation) return representation_;
    Lock l(map_->lock_);
    DepthGuard g(map_);
    const ERepresentation r = defaultRepresentation();
    return r == _UndefinedRepresentation ? PureNumber : r;
}

// Only HexNumber changes the text; the other representations, addresses included, print as
// decimal.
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

EAccessMode IntegerNode::baseAccess() {
    if (pValue_) return pValue_->access();
    // An indexed node counts as RW without looking at the selected entry; if there is none, the
    // read or write itself throws.
    if (indexed_.index || hasValue_) return RW;
    return NI;
}

// The range of the value node, read under the guard so that a reference cycle ends in an exception.
int64_t IntegerNode::defaultMin() {
    if (!pValue_) return kIntMin;
    DepthGuard g(map_);
    return pValue_->minInt();
}
int64_t IntegerNode::defaultMax() {
    if (!pValue_) return kIntMax;
    DepthGuard g(map_);
    return pValue_->maxInt();
}
int64_t IntegerNode::defaultInc() {
    if (!pValue_) return 1;
    DepthGuard g(map_);
    return pValue_->incInt();
}

ERepresentation IntegerNode::defaultRepresentation() {
    // The cast gives null both without a value node and for one that is no integer node, and
    // PureNumber follows. Otherwise the search goes down the chain of value nodes to the first
    // declared representation.
    if (auto* i = dynamic_cast<IntNodeBase*>(pValue_)) {
        DepthGuard g(map_);
        return i->representation_ != _UndefinedRepresentation ? i->representation_ : i->defaultRepresentation();
    }
    return PureNumber;
}

// An index takes precedence over a value node, and that over the held number; wrInt keeps the same
// order.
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
        // An entry either points to a node or holds its number here. Only a number held here is
        // reported through changed on this node.
        if (p->node) {
            writeInt(p->node, v, verify);
        } else {
            p->value = v;
            map_->changed(this);
        }
    } else if (pValue_) {
        writeInt(pValue_, v, verify);
    } else {
        value_ = v;
        map_->changed(this);
    }
    // The copies come last, so if the main write throws, none of them is touched.
    for (Node* c : copies_) writeInt(c, v, verify);
}

// ---------------------------------------------------------------- description

bool configureNumeric(NodeBuilder& b, IntNodeBase* n, Prop t, const pugi::xml_node& c) { return b.range(n, t, c); }

namespace {

void configureInteger(NodeBuilder& b, IntegerNode* n, const pugi::xml_node& el) { b.valueOrIndex(n, el); }

const NodeKind kKinds[] = {
    {"Integer", createAs<IntegerNode, configureInteger>},
};

}  // namespace

std::span<const NodeKind> integerKinds() { return kKinds; }

}  // namespace GenApi::detail
