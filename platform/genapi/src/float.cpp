/*
 * Implements what the float kinds share, then the plain Float node, then the parsing of their
 * properties. The public calls lock the map, check access and range, and go to the virtual rdFloat
 * and wrFloat, which each kind supplies. FloatNode takes its value from an indexed choice, another
 * node or a constant, and its range from the value node when the description gives none. ToString
 * and FromString are built on GetValue and SetValue and so obey the same checks.
 */
#include "float.h"

#include "node_builder.h"

#include <algorithm>
#include <sstream>

namespace GenApi::detail {

void FloatNodeBase::verifyValue(double v) {
    const double lo = minFloat(), hi = maxFloat();
    // Needs a test of its own: comparisons with NaN are false, so it would pass both range tests
    // below. Both bounds are inclusive.
    if (std::isnan(v)) throw OutOfRangeException("value of '" + name_ + "' is not a number");
    if (v < lo) throw OutOfRangeException("value " + std::to_string(v) + " of '" + name_ + "' is below its minimum " + std::to_string(lo));
    if (v > hi) throw OutOfRangeException("value " + std::to_string(v) + " of '" + name_ + "' is above its maximum " + std::to_string(hi));
}

void FloatNodeBase::SetValue(double v, bool Verify) {
    Lock l(map_->lock_);
    checkWritable();
    // Runs before the write, so a value out of range leaves the node as it was.
    if (Verify) verifyValue(v);
    DepthGuard g(map_);
    wrFloat(v, Verify);
}

double FloatNodeBase::GetValue(bool Verify, bool IgnoreCache) {
    Lock l(map_->lock_);
    checkReadable();
    DepthGuard g(map_);
    const double v = rdFloat(IgnoreCache);
    // With Verify a read can throw too, when the stored value lies outside the current range.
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
double FloatNodeBase::GetInc() {
    Lock l(map_->lock_);
    DepthGuard g(map_);
    // A stated increment wins over the one the kind supplies. HasInc tests the same two sources,
    // so this throws exactly when HasInc is false.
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
    // Fixes the decimal point to '.' whatever the program's global locale is.
    os.imbue(std::locale::classic());
    if (notation_ == fnFixed) os << std::fixed;
    else if (notation_ == fnScientific) os << std::scientific;
    // Clamped as a 64-bit value, so the cast to int cannot overflow. The precision counts
    // significant digits in automatic notation and decimals in the other two: with 6, 1234.5678
    // prints as 1234.57, 1234.567800 or 1.234568e+03.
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
    // An indexed node counts as RW without looking at which value is selected; an index that
    // selects nothing shows up only as an exception on access.
    if (indexed_.index || hasValue_) return RW;
    return NI;
}

double FloatNode::defaultMin() {
    // Used only when the description states no minimum. The value node may itself pass the
    // question on to a further node, hence the DepthGuard.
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
    // The index takes precedence over pValue_, and pValue_ over the constant. wrFloat must keep
    // the same order, or a written value would not be read back.
    if (indexed_.index) {
        FloatProp* p = indexed_.select(ic);
        if (!p) throw AccessException("node '" + name_ + "' has no value for the current index");
        return p->get(ic);
    }
    if (pValue_) return readFloat(pValue_, ic);
    if (!hasValue_) throw AccessException("node '" + name_ + "' has no value");
    return value_;
}

void FloatNode::wrFloat(double v, bool verify) {
    if (indexed_.index) {
        FloatProp* p = indexed_.select(false);
        if (!p) throw AccessException("node '" + name_ + "' has no value for the current index");
        // The selected property is either a link to a node or a constant kept in this node. Only
        // the constant needs changed() here.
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
    // Copies are written last, so if the main write throws none of them is touched.
    for (Node* c : copies_) writeFloat(c, v, verify);
}

// ---------------------------------------------------------------- description

// The range properties of every numeric kind, then the display properties of the float kinds.
bool configureNumeric(NodeBuilder& b, FloatNodeBase* n, Prop t, const pugi::xml_node& c) {
    // Returns true when the property was consumed here, so a kind can try its own properties after
    // a false.
    if (b.range(n, t, c)) return true;
    if (t == Prop::DisplayNotation) {
        const std::string_view v = NodeBuilder::text(c);
        // Any text other than the two exact words means automatic notation.
        n->notation_ = v == "Fixed" ? fnFixed : v == "Scientific" ? fnScientific : fnAutomatic;
        return true;
    }
    if (t == Prop::DisplayPrecision) {
        n->precision_ = b.intOf(n, c);
        return true;
    }
    return false;
}

namespace {

void configureFloat(NodeBuilder& b, FloatNode* n, const pugi::xml_node& el) { b.valueOrIndex(n, el); }

const NodeKind kKinds[] = {
    {"Float", createAs<FloatNode, configureFloat>},
};

}  // namespace

std::span<const NodeKind> floatKinds() { return kKinds; }

}  // namespace GenApi::detail
