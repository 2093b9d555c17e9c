/*
 * Implements the nodes that hold a plain value or pass it on: booleans, commands, strings,
 * categories and ports. Boolean, command and string nodes use the node behind pValue_ when there
 * is one and their own value_ otherwise; a local write is reported through map_->changed. Public
 * calls take the map's lock before touching any state, and the value accessors check access before
 * they reach the rd and wr methods. Ports carry register traffic to the connected port_ object,
 * and their public Write also drops the register caches. The configure functions at the end fill
 * the nodes from XML.
 */
#include "simple_nodes.h"

#include "node_builder.h"
#include "register.h"

#include <algorithm>
#include <cstring>

namespace GenApi::detail {

// ---------------------------------------------------------------- Boolean

EAccessMode BooleanNode::baseAccess() {
    // A target node decides the access. Without one, the node is usable only if the description
    // gave a Value; otherwise it is NI.
    if (pValue_) return pValue_->access();
    return hasValue_ ? RW : NI;
}

int64_t BooleanNode::rdInt(bool ic) {
    const int64_t raw = pValue_ ? readInt(pValue_, ic) : value_;
    // Only an exact match with onValue_ is true. With onValue_ 5, a raw 1 reads as false, just as
    // offValue_ does.
    return raw == onValue_ ? 1 : 0;
}

// Any nonzero v selects onValue_, so the raw value written is one of the two configured ones.
void BooleanNode::wrInt(int64_t v, bool verify) {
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
    // The interface declares the getter const, but access checks and reads may update caches
    // further down, so they are not const.
    auto* self = const_cast<BooleanNode*>(this);
    Lock l(map_->lock_);
    self->checkReadable();
    DepthGuard g(map_);
    return self->rdInt(IgnoreCache) != 0;
}

gcstring BooleanNode::ToString(bool Verify, bool IgnoreCache) { return GetValue(Verify, IgnoreCache) ? "true" : "false"; }

void BooleanNode::FromString(const gcstring& s, bool Verify) {
    std::string t(trim(s.str()));
    // The unsigned char parameter matters: std::tolower is undefined for negative char values.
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

// Triggers the command by writing the command value, which may itself come from another node and
// is therefore fetched on each call.
void CommandNode::Execute(bool Verify) {
    Lock l(map_->lock_);
    checkWritable();
    DepthGuard g(map_);
    const int64_t cv = commandValue_.get();
    if (pValue_) {
        writeInt(pValue_, cv, Verify);
    } else {
        value_ = cv;
        map_->changed(this);
    }
}

// A command counts as done once its target no longer holds the command value: with command value
// 1, reading 1 means busy and 0 means finished. Commands without a readable target cannot be
// polled and report done at once.
bool CommandNode::IsDone(bool) {
    Lock l(map_->lock_);
    DepthGuard g(map_);
    if (!pValue_) return true;
    if (!IsReadable(pValue_->access())) return true;
    // The cache is bypassed because the device resets the value on its own; the cached copy would
    // still show what Execute wrote.
    return readInt(pValue_, true) != commandValue_.get();
}

gcstring CommandNode::ToString(bool, bool) { throw LogicalErrorException("command '" + name_ + "' has no value"); }
void CommandNode::FromString(const gcstring&, bool) { throw LogicalErrorException("command '" + name_ + "' has no value"); }

// ---------------------------------------------------------------- strings

EAccessMode StringNode::baseAccess() { return pValue_ ? pValue_->access() : RW; }

// Calls the target's virtual rdString directly, so a string register behind pValue_ reads its own
// bytes. The caller must already hold the lock.
std::string StringNode::rdString(bool ic) {
    if (pValue_) {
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
    // The call is virtual, so a string register applies its own byte length here before wrString
    // runs.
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
    // A locally stored text has no limit of its own, and kIntMax lets the check in SetValue pass.
    if (!pValue_) return kIntMax;
    Lock l(map_->lock_);
    DepthGuard g(map_);
    return pValue_->GetMaxLength();
}

// ---------------------------------------------------------------- Category

void CategoryNode::GetFeatures(FeatureList_t& out) const {
    out.clear();
    // The pointers are non-owning, and configureCategory stores only references that were
    // resolved.
    for (Node* f : features_) out.push_back(f);
}

// ---------------------------------------------------------------- Port

void PortNode::read(void* buf, int64_t addr, int64_t len) {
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
    // A direct write bypasses RegPart, and the bytes may overlap any register, so every cached
    // register of the map is dropped, not only those using this port. RegPart itself calls write()
    // and looks after its own cache.
    for (RegPart* r : map_->registers_) r->invalidate();
}


// ---------------------------------------------------------------- description

namespace {

// Node and Port: the common properties only.
template <class T>
void configurePlain(NodeBuilder& b, T* n, const pugi::xml_node& el) {
    b.forChildren(el, [&](Prop t, const pugi::xml_node& c) { return b.common(n, t, c); });
}

void configureCategory(NodeBuilder& b, CategoryNode* cat, const pugi::xml_node& el) {
    b.forChildren(el, [&](Prop t, const pugi::xml_node& c) {
        if (b.common(cat, t, c)) return true;
        if (t == Prop::pFeature)
            if (Node* f = b.ref(c)) cat->features_.push_back(f);
        // Properties the category does not use count as handled, unlike in the other configure
        // functions, which pass on the result of common().
        return true;
    });
}

void configureBoolean(NodeBuilder& b, BooleanNode* n, const pugi::xml_node& el) {
    b.forChildren(el, [&](Prop t, const pugi::xml_node& c) {
        switch (t) {
            // hasValue_ is what makes a boolean without a target accessible in baseAccess().
            case Prop::Value: n->value_ = b.intOf(n, c); n->hasValue_ = true; return true;
            case Prop::pValue: n->pValue_ = b.ref(c); n->addChild(n->pValue_); return true;
            case Prop::OnValue: n->onValue_ = b.intOf(n, c); return true;
            case Prop::OffValue: n->offValue_ = b.intOf(n, c); return true;
            default: return b.common(n, t, c);
        }
    });
}

void configureCommand(NodeBuilder& b, CommandNode* k, const pugi::xml_node& el) {
    b.forChildren(el, [&](Prop t, const pugi::xml_node& c) {
        switch (t) {
            case Prop::Value: k->value_ = b.intOf(k, c); k->hasValue_ = true; return true;
            case Prop::pValue: k->pValue_ = b.ref(c); k->addChild(k->pValue_); return true;
            case Prop::CommandValue: b.prop(k, k->commandValue_, c, false); return true;
            case Prop::pCommandValue: b.prop(k, k->commandValue_, c, true); return true;
            default: return b.common(k, t, c);
        }
    });
}

void configureString(NodeBuilder& b, StringNode* s, const pugi::xml_node& el) {
    b.forChildren(el, [&](Prop t, const pugi::xml_node& c) {
        switch (t) {
            case Prop::Value: s->value_ = c.child_value(); return true;
            case Prop::pValue:
                // StringRegNode derives from StringNode, so the cast accepts string registers as
                // well as plain strings.
                s->pValue_ = dynamic_cast<StringNode*>(b.ref(c));
                s->addChild(s->pValue_);
                return true;
            default: return b.common(s, t, c);
        }
    });
}

// Maps each element name to the function that creates and configures its node; a new simple kind
// needs an entry here.
const NodeKind kKinds[] = {
    {"Node", createAs<PlainNode, configurePlain<PlainNode>>},
    {"Category", createAs<CategoryNode, configureCategory>},
    {"Boolean", createAs<BooleanNode, configureBoolean>},
    {"Command", createAs<CommandNode, configureCommand>},
    {"String", createAs<StringNode, configureString>},
    {"Port", createAs<PortNode, configurePlain<PortNode>>},
};

}  // namespace

std::span<const NodeKind> simpleKinds() { return kKinds; }


}  // namespace GenApi::detail
