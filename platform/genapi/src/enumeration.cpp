/*
 * Reads, writes and builds enumeration nodes, whose current value is an integer held in the node
 * itself or in the node that pValue_ points to. The public calls take the map's lock, check access
 * where a value is read or written, and go through rdInt and wrInt, which choose between the two
 * places. Names and entries are found by scanning entries_, which createEnumeration fills in
 * document order while the description is loaded. The text forms are built on the integer ones:
 * ToString turns the value into an entry's symbolic, and FromString turns a symbolic into a value
 * for SetIntValue.
 */
#include "enumeration.h"

#include "node_builder.h"

namespace GenApi::detail {

// With a value node the access is that node's own. Without one, only a Value element makes the
// node usable, so a description that gives neither reports NI instead of a readable 0.
EAccessMode EnumerationNode::baseAccess() {
    if (pValue_) return pValue_->access();
    return hasValue_ ? RW : NI;
}

// If two entries share a value, the first in the description wins: with A=1 and B=1, the value 1
// reads back as A even after B was set by name.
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
        // A local value has no other node to announce the change, so the map must be told here.
        // With a value node, value_ stays untouched.
        value_ = v;
        map_->changed(this);
    }
}

void EnumerationNode::GetSymbolics(StringList_t& out) {
    Lock l(map_->lock_);
    out.clear();
    // Filters by the access each entry has now, so the list can change between calls. GetEntries
    // returns the unavailable entries too.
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
    // Without Verify a number that belongs to no entry is written as it is. With entries 0 and 1,
    // SetIntValue(5, false) goes through, and a later ToString throws because 5 has no symbolic.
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
    // Reading checks only that the value has an entry, not that the entry is available, which
    // SetIntValue does demand.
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

IEnumEntry* EnumerationNode::GetCurrentEntry(bool Verify, bool IgnoreCache) {
    Lock l(map_->lock_);
    // GetIntValue takes the same lock again, so the lock has to be recursive. Without Verify a
    // value of no entry gives null here; with Verify GetIntValue throws first.
    return entryByValue(GetIntValue(Verify, IgnoreCache));
}

gcstring EnumerationNode::ToString(bool Verify, bool IgnoreCache) {
    Lock l(map_->lock_);
    const int64_t v = GetIntValue(Verify, IgnoreCache);
    EnumEntryNode* e = entryByValue(v);
    // Thrown even when Verify is false, since there is no text to return for such a value.
    if (!e) throw OutOfRangeException("enumeration '" + name_ + "' holds the value " + std::to_string(v) + " of no entry");
    return e->symbolic_;
}

void EnumerationNode::FromString(const gcstring& s, bool Verify) {
    Lock l(map_->lock_);
    // The comparison is exact, including case. The error message quotes the text as the caller
    // passed it, before trimming.
    EnumEntryNode* e = entryByName(trim(s.str()));
    if (!e) throw GenICam::InvalidArgumentException("enumeration '" + name_ + "' has no entry '" + s.str() + "'");
    // Going through SetIntValue keeps the access check, and with Verify the refusal of an
    // unavailable entry, in one place.
    SetIntValue(e->value_, Verify);
}

// ---------------------------------------------------------------- description

namespace {

void configureEnumeration(NodeBuilder& b, EnumerationNode* e, const pugi::xml_node& el) {
    b.forChildren(el, [&](Prop t, const pugi::xml_node& c) {
        switch (t) {
            case Prop::Value: e->value_ = b.intOf(e, c); e->hasValue_ = true; return true;
            case Prop::pValue: e->pValue_ = b.ref(c); e->addChild(e->pValue_); return true;
            // Accepted without work, because createEnumeration makes a separate node for each of
            // these elements.
            case Prop::EnumEntry: return true;
            default: return b.common(e, t, c);
        }
    });
}

void configureEntry(NodeBuilder& b, EnumEntryNode* e, const pugi::xml_node& el) {
    b.forChildren(el, [&](Prop t, const pugi::xml_node& c) {
        switch (t) {
            case Prop::Value: e->value_ = b.intOf(e, c); return true;
            case Prop::NumericValue: e->numeric_ = b.floatOf(e, c); e->hasNumeric_ = true; return true;
            case Prop::Symbolic: e->symbolic_ = NodeBuilder::text(c); return true;
            case Prop::IsSelfClearing: e->selfClearing_ = NodeBuilder::text(c) == "Yes"; return true;
            default: return b.common(e, t, c);
        }
    });
}

// An entry is a node of its own, named EnumEntry_<enumeration>_<entry>.
void createEnumeration(NodeBuilder& b, const pugi::xml_node& el) {
    auto* e = b.make<EnumerationNode>(el, &configureAs<EnumerationNode, configureEnumeration>);
    for (pugi::xml_node c = el.first_child(); c; c = c.next_sibling()) {
        // The children of an XML element include text and comments, so the node type is tested
        // before the element is looked up as a property.
        if (c.type() != pugi::node_element || propOf(c) != Prop::EnumEntry) continue;
        const std::string entry = c.attribute("Name").value();
        if (entry.empty()) NodeBuilder::fail(e, "an EnumEntry has no Name");
        // Entries of different enumerations may share a name, so the node name carries both parts:
        // entry High of enumeration Gain becomes EnumEntry_Gain_High. Lookups by symbolic compare
        // symbolic_, not this longer name.
        auto* en = b.make<EnumEntryNode>(c, &configureAs<EnumEntryNode, configureEntry>, "EnumEntry_" + e->name() + "_" + entry);
        en->symbolic_ = entry;
        e->entries_.push_back(en);
    }
}

const NodeKind kKinds[] = {
    {"Enumeration", createEnumeration},
};

}  // namespace

std::span<const NodeKind> enumerationKinds() { return kKinds; }


}  // namespace GenApi::detail
