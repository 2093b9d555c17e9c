/*
 * Supplies the behaviour that node kinds share: access evaluation, caching mode, callbacks, links
 * between nodes, and the parsing of numbers from text. Reads and writes of a referenced node go
 * through the free helpers, which open a DepthGuard and then call the node's virtual rd or wr
 * method; that method may use the helpers again for its own references. The guards count depth and
 * steps in the shared map, so one limit covers a whole chain of nodes. Access evaluation uses the
 * same route, because its conditions are themselves nodes to be read.
 */
#include "node.h"

#include "node_map.h"

#include <charconv>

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


}  // namespace

// RW with RO gives RO, while RO with WO shares no right and gives NA.
EAccessMode combineAccess(EAccessMode a, EAccessMode b) {
    // rights() maps NI to 0 just like NA, so without this test NI would come back as NA.
    if (a == NI || b == NI) return NI;
    return fromRights(rights(a) & rights(b));
}

// Strips control characters as well as blanks. The cast keeps bytes from 0x80 up, as in UTF-8
// text, from counting as negative where char is signed. The result still points into the caller's
// buffer.
std::string_view trim(std::string_view s) {
    while (!s.empty() && static_cast<unsigned char>(s.front()) <= ' ') s.remove_prefix(1);
    while (!s.empty() && static_cast<unsigned char>(s.back()) <= ' ') s.remove_suffix(1);
    return s;
}

// Accepts one optional sign, then decimal or 0x digits, and rejects trailing text. The magnitude
// is parsed unsigned so that both the lowest int64_t and full 64-bit hex constants fit. On failure
// out keeps its old value.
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
    const bool hex = s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X');
    if (hex) {
        r = std::from_chars(s.data() + 2, s.data() + s.size(), v, 16);
        if (r.ptr == s.data() + 2) return false;
    } else {
        r = std::from_chars(s.data(), s.data() + s.size(), v, 10);
    }
    if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return false;
    if (neg) {
        // The magnitude may be one above kIntMax: -9223372036854775808 is valid, and the unsigned
        // subtraction below yields its bit pattern without signed overflow.
        if (v > 9223372036854775808ull) return false;
        out = static_cast<int64_t>(0 - v);
        return true;
    }
    // Hexadecimal constants may fill all 64 bits; decimal ones stay in the signed range.
    if (!hex && v > static_cast<uint64_t>(kIntMax)) return false;
    // A hex constant above kIntMax wraps to a negative number: 0xFFFFFFFFFFFFFFFF becomes -1.
    out = static_cast<int64_t>(v);
    return true;
}

// Use out only after a true result: for "12abc" it is already set to 12 when the trailing text
// makes the call return false.
bool parseDouble(std::string_view s, double& out) {
    s = trim(s);
    if (!s.empty() && s[0] == '+') s.remove_prefix(1);
    if (s.empty()) return false;
    // from_chars in its default format takes no 0x prefix, so hex text goes through parseInt:
    // "0xFF" gives 255.0.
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
    if (m_->depth_ == 0) m_->steps_ = 0;  // a new access from outside
    // Steps add up over the whole outer access and do not drop when a guard ends, which bounds
    // wide fan-out that the depth limit alone would let through. Throwing here, before depth_ is
    // raised, leaves the depth balanced.
    if (++m_->steps_ > LoadLimits::kMaxEvaluationSteps)
        throw RuntimeException("evaluation takes too many steps (the description's references fan out too far)");
    m_->depth_ += cost_;
    if (m_->depth_ > LoadLimits::kMaxEvaluationDepth) {
        // The destructor does not run when the constructor throws, so the cost is taken back here;
        // otherwise depth_ would never return to 0 and steps_ would not restart.
        m_->depth_ -= cost_;
        throw RuntimeException("node references nest too deep (a reference cycle in the description?)");
    }
}
DepthGuard::~DepthGuard() { m_->depth_ -= cost_; }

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
// Integer kinds stay on the integer path, since a double cannot hold values such as 2^53 + 1
// exactly.
Num readNum(Node* n, bool ic) {
    if (n->isFloatKind()) return Num::ofFloat(readFloat(n, ic));
    return Num::ofInt(readInt(n, ic));
}

// ---------------------------------------------------------------- Node

Node::~Node() {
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

// The order matters: NI outranks NA, and the imposed mode can only remove rights. The lock
// condition is read last, and only if a write right is left to lose: a locked RW becomes RO, a
// locked WO becomes NA.
EAccessMode Node::access() {
    DepthGuard g(map_);
    if (pIsImplemented_ && !condition(pIsImplemented_, false)) return NI;
    EAccessMode m = baseAccess();
    if (m == NI) return NI;
    if (pIsAvailable_ && !condition(pIsAvailable_, false)) return NA;
    m = combineAccess(m, imposed_);
    if (pIsLocked_ && (m == RW || m == WO) && condition(pIsLocked_, true)) m = (m == RW) ? RO : NA;
    return m;
}

EAccessMode Node::GetAccessMode() const {
    Lock l(map_->lock_);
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

// An explicit setting wins. Otherwise one uncached child makes this node uncached too, since a
// value stored here could go stale unnoticed. The condition nodes are skipped because they affect
// access, not the value.
ECachingMode Node::cachingMode() {
    if (cachable_ != _UndefinedCachingMode) return cachable_;
    for (Node* c : children_) {
        if (c == pIsAvailable_ || c == pIsImplemented_ || c == pIsLocked_) continue;
        // Guards the recursion, so a reference cycle ends in an exception instead of exhausting
        // the stack.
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

// The node takes over the callback and ends it with Destroy(), on deregistration or in its own
// destructor. A null pointer is not stored and returns 0.
CallbackHandleType Node::RegisterCallback(CNodeCallback* pCallback) {
    if (!pCallback) return 0;
    Lock l(map_->lock_);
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
    // Works on a copy of the pointers, because a callback that registers another one changes
    // callbacks_ and would invalidate a running iterator. One added this way is first called in
    // the next round.
    std::vector<CNodeCallback*> cbs;
    for (auto& c : callbacks_) cbs.push_back(c.second);
    for (CNodeCallback* cb : cbs) (*cb)(cb->GetCallbackType());
}

INodeMap* Node::GetNodeMap() const { return map_; }

gcstring Node::ToString(bool, bool) { throw LogicalErrorException("node '" + name_ + "' has no value"); }
void Node::FromString(const gcstring&, bool) { throw LogicalErrorException("node '" + name_ + "' has no value"); }
// Default for kinds without a number. The base rdFloat and wrFloat forward to these two, so a kind
// that overrides neither pair throws for floats as well.
int64_t Node::rdInt(bool) { throw LogicalErrorException("node '" + name_ + "' has no numeric value"); }
void Node::wrInt(int64_t, bool) { throw LogicalErrorException("node '" + name_ + "' has no numeric value"); }

// Records the link in both directions, so the two lists stay in step. Null is ignored, which lets
// callers pass a reference that was not found.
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


}  // namespace GenApi::detail
