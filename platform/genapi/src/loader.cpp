// Builds a node map from GenICam description XML in two passes: the first creates the nodes of every element
// through the registry row of its name, the second reads their properties and resolves every reference to a
// node pointer, so that no access looks a name up again. The node families hold the rest (node_builder.h).
#include "loader.h"

#include "node_builder.h"

#include <cmath>
#include <cstring>
#include <unordered_map>

namespace GenApi::detail {

namespace {

// Ignored marks names that are accepted without effect; names missing here become Unknown. The
// keys view string literals, so they stay valid for the life of the table.
const std::unordered_map<std::string_view, Prop>& propTable() {
    static const std::unordered_map<std::string_view, Prop> t = {
        {"ToolTip", Prop::ToolTip}, {"Description", Prop::Description}, {"DisplayName", Prop::DisplayName},
        {"Visibility", Prop::Visibility}, {"EventID", Prop::EventID}, {"pIsImplemented", Prop::pIsImplemented},
        {"pIsAvailable", Prop::pIsAvailable}, {"pIsLocked", Prop::pIsLocked},
        {"ImposedAccessMode", Prop::ImposedAccessMode}, {"pInvalidator", Prop::pInvalidator},
        {"Streamable", Prop::Streamable}, {"Cachable", Prop::Cachable}, {"PollingTime", Prop::PollingTime},
        {"pSelected", Prop::pSelected}, {"pAlias", Prop::Ignored}, {"pCastAlias", Prop::Ignored},
        {"pError", Prop::Ignored}, {"pBlockPolling", Prop::Ignored}, {"DocuURL", Prop::Ignored},
        {"IsDeprecated", Prop::Ignored}, {"Extension", Prop::Ignored}, {"IsLinear", Prop::Ignored},
        {"ChunkID", Prop::Ignored}, {"SwapEndianess", Prop::Ignored}, {"CacheChunkData", Prop::Ignored},
        {"Value", Prop::Value}, {"pValue", Prop::pValue}, {"pValueCopy", Prop::pValueCopy}, {"Min", Prop::Min},
        {"pMin", Prop::pMin}, {"Max", Prop::Max}, {"pMax", Prop::pMax}, {"Inc", Prop::Inc}, {"pInc", Prop::pInc},
        {"Representation", Prop::Representation}, {"Unit", Prop::Unit}, {"pIndex", Prop::pIndex},
        {"ValueIndexed", Prop::ValueIndexed}, {"pValueIndexed", Prop::pValueIndexed},
        {"ValueDefault", Prop::ValueDefault}, {"pValueDefault", Prop::pValueDefault},
        {"DisplayNotation", Prop::DisplayNotation}, {"DisplayPrecision", Prop::DisplayPrecision},
        {"OnValue", Prop::OnValue}, {"OffValue", Prop::OffValue}, {"CommandValue", Prop::CommandValue},
        {"pCommandValue", Prop::pCommandValue}, {"NumericValue", Prop::NumericValue}, {"Symbolic", Prop::Symbolic},
        {"IsSelfClearing", Prop::IsSelfClearing}, {"pFeature", Prop::pFeature}, {"Formula", Prop::Formula},
        {"FormulaTo", Prop::FormulaTo}, {"FormulaFrom", Prop::FormulaFrom}, {"pVariable", Prop::pVariable},
        {"Constant", Prop::Constant}, {"Expression", Prop::Expression}, {"Slope", Prop::Slope},
        {"Address", Prop::Address}, {"pAddress", Prop::pAddress}, {"Length", Prop::Length},
        {"pLength", Prop::pLength}, {"pPort", Prop::pPort}, {"AccessMode", Prop::AccessMode},
        {"Endianess", Prop::Endianess}, {"Sign", Prop::Sign}, {"LSB", Prop::LSB}, {"MSB", Prop::MSB},
        {"Bit", Prop::Bit}, {"EnumEntry", Prop::EnumEntry}, {"StructEntry", Prop::StructEntry},
        {"IntSwissKnife", Prop::IntSwissKnife},
    };
    return t;
}

// A Group only gathers nodes: its elements are created as if they stood in its place.
void createGroup(NodeBuilder& b, const pugi::xml_node& el) { b.createAll(el); }

// The registry: the first pass of each element name. Elements of other names are skipped.
using CreateFn = void (*)(NodeBuilder&, const pugi::xml_node&);
// Built once on first use. Since emplace keeps an existing entry, the first family to claim an
// element name wins, and a second row of that name would have no effect.
const std::unordered_map<std::string_view, CreateFn>& registry() {
    static const std::unordered_map<std::string_view, CreateFn> r = [] {
        std::unordered_map<std::string_view, CreateFn> m;
        m.emplace("Group", createGroup);
        for (std::span<const NodeKind> family : {integerKinds(), floatKinds(), registerKinds(), formulaKinds(),
                                                 enumerationKinds(), simpleKinds()})
            for (const NodeKind& k : family) m.emplace(k.element, k.create);
        return m;
    }();
    return r;
}

// A loop instead of recursion, so that a very deep document cannot exhaust the stack during the
// check itself. It has to run before createAll, which recurses through nested groups.
void checkDepth(const pugi::xml_document& doc) {
    // Iterative walk: depth of the deepest element.
    pugi::xml_node cur = doc.first_child();
    // The root element is level 1. Text inside an element counts as a level too, since first_child
    // returns nodes of every type.
    int depth = 1;
    while (cur) {
        if (depth > LoadLimits::kMaxElementDepth)
            throw RuntimeException("description error: elements nest deeper than " +
                                   std::to_string(LoadLimits::kMaxElementDepth) + " levels");
        if (cur.first_child()) {
            cur = cur.first_child();
            ++depth;
            continue;
        }
        // Climbs to the nearest ancestor that has a next sibling. After the last element this
        // reaches the document itself, where depth becomes 0 and the walk ends.
        while (cur && !cur.next_sibling()) {
            cur = cur.parent();
            --depth;
            if (depth <= 0) return;
        }
        if (cur) cur = cur.next_sibling();
    }
}

}  // namespace

Prop propOf(const pugi::xml_node& n) {
    const auto& t = propTable();
    auto it = t.find(std::string_view(n.name()));
    return it == t.end() ? Prop::Unknown : it->second;
}

// ---------------------------------------------------------------- the passes

void NodeBuilder::createAll(const pugi::xml_node& parent) {
    const auto& r = registry();
    for (pugi::xml_node el = parent.first_child(); el; el = el.next_sibling()) {
        // Skips text and other nodes that are no elements.
        if (el.type() != pugi::node_element) continue;
        auto it = r.find(std::string_view(el.name()));
        if (it != r.end()) it->second(*this, el);
    }
}

// Looks only at direct children of el. The element name must be in the registry, as at throws for
// one that is not.
void NodeBuilder::createNested(const pugi::xml_node& el, std::string_view element) {
    const CreateFn create = registry().at(element);
    for (pugi::xml_node c = el.first_child(); c; c = c.next_sibling())
        if (c.type() == pugi::node_element && element == c.name()) create(*this, c);
}

void NodeBuilder::build(const pugi::xml_node& root) {
    // The sizes only save reallocation while loading; they are no limits.
    pending_.reserve(16384);
    map_.nodes_.reserve(16384);
    map_.byName_.reserve(32768);
    createAll(root);
    // Starts only after every node exists, so a reference may point to an element further down the
    // document.
    for (const Pending& p : pending_) p.configure(*this, p.node, p.el, p.part);
    // Has to follow the second pass, which sets pollingTime_. The countdown starts at a full
    // period, and nodes with a time of zero or less are not polled.
    for (auto& n : map_.nodes_)
        if (n->pollingTime_ > 0) {
            n->pollRemaining_ = n->pollingTime_;
            map_.polled_.push_back(n.get());
        }
}

// ---------------------------------------------------------------- reading properties

void NodeBuilder::fail(const Node* n, const std::string& why) {
    // Never returns; intOf and floatOf rely on that, as they have no return after calling it. A
    // null node gives an empty name in the message.
    throw RuntimeException("description error: node '" + (n ? n->name() : std::string()) + "': " + why);
}

// Integer text is parsed directly, because a double cannot hold every 64-bit integer exactly.
// Other numbers are cut toward zero and saturated, so 2.9 gives 2, while infinity and NaN are
// refused.
int64_t NodeBuilder::intOf(const Node* n, const pugi::xml_node& c) {
    int64_t v;
    if (parseInt(text(c), v)) return v;
    double d;
    if (parseDouble(text(c), d) && std::isfinite(d)) return Num::ofFloat(d).asInt();
    fail(n, std::string(c.name()) + " holds '" + std::string(text(c)) + "', which is no integer");
}

// Has no check for finite values, unlike intOf: whatever parseDouble accepts is taken.
double NodeBuilder::floatOf(const Node* n, const pugi::xml_node& c) {
    double d;
    if (parseDouble(text(c), d)) return d;
    fail(n, std::string(c.name()) + " holds '" + std::string(text(c)) + "', which is no number");
}

// The pointer flag tells a reference to a node from a literal number. A reference that yields no
// node leaves the property absent, so a missing pMin node makes minInt fall back to defaultMin
// instead of failing the load.
void NodeBuilder::prop(Node* n, IntProp& p, const pugi::xml_node& c, bool pointer) {
    if (pointer) {
        p.node = ref(c);
        p.present = p.node != nullptr;
        n->addChild(p.node);
    } else {
        p.value = intOf(n, c);
        p.present = true;
    }
}

void NodeBuilder::prop(Node* n, FloatProp& p, const pugi::xml_node& c, bool pointer) {
    if (pointer) {
        p.node = ref(c);
        p.present = p.node != nullptr;
        n->addChild(p.node);
    } else {
        p.value = floatOf(n, c);
        p.present = true;
    }
}

EAccessMode NodeBuilder::accessOf(std::string_view s) {
    if (s == "RW") return RW;
    if (s == "RO") return RO;
    if (s == "WO") return WO;
    if (s == "NA") return NA;
    if (s == "NI") return NI;
    // Text that matches none of the modes imposes no restriction.
    return RW;
}

ERepresentation NodeBuilder::representationOf(std::string_view s) {
    static const std::pair<std::string_view, ERepresentation> t[] = {
        {"Linear", Linear}, {"Logarithmic", Logarithmic}, {"Boolean", Boolean}, {"PureNumber", PureNumber},
        {"HexNumber", HexNumber}, {"IPV4Address", IPV4Address}, {"MACAddress", MACAddress}};
    for (auto& e : t)
        if (e.first == s) return e.second;
    // Unknown text counts as not declared, so GetRepresentation asks the node kind for its
    // default.
    return _UndefinedRepresentation;
}

// Handles the properties that every kind of node shares. False means the property is not one of
// these, and the caller goes on to its own handlers.
bool NodeBuilder::common(Node* n, Prop t, const pugi::xml_node& c) {
    switch (t) {
        case Prop::ToolTip: n->toolTip_ = text(c); return true;
        case Prop::Description: n->description_ = text(c); return true;
        case Prop::DisplayName: n->displayName_ = text(c); return true;
        case Prop::EventID: n->eventId_ = text(c); return true;
        case Prop::Visibility: {
            const std::string_view v = text(c);
            // Missing from this chain means Beginner, so a misspelt level makes the node visible
            // to everyone.
            n->visibility_ = v == "Expert" ? Expert : v == "Guru" ? Guru : v == "Invisible" ? Invisible : Beginner;
            return true;
        }
        case Prop::pIsImplemented: n->pIsImplemented_ = ref(c); n->addChild(n->pIsImplemented_); return true;
        case Prop::pIsAvailable: n->pIsAvailable_ = ref(c); n->addChild(n->pIsAvailable_); return true;
        case Prop::pIsLocked: n->pIsLocked_ = ref(c); n->addChild(n->pIsLocked_); return true;
        case Prop::ImposedAccessMode: n->imposed_ = accessOf(text(c)); return true;
        case Prop::pInvalidator:
            // The link is stored on the other side: the referenced node lists this one as its
            // dependent.
            if (Node* x = ref(c)) x->dependents_.push_back(n);
            return true;
        case Prop::pSelected:
            // Here the direction is the opposite: this node lists the node it selects as a
            // dependent.
            if (Node* x = ref(c)) n->dependents_.push_back(x);
            return true;
        case Prop::Streamable: n->streamable_ = text(c) == "Yes"; return true;
        case Prop::Cachable: {
            const std::string_view v = text(c);
            // Any text other than the two named modes gives WriteThrough.
            n->cachable_ = v == "NoCache" ? NoCache : v == "WriteAround" ? WriteAround : WriteThrough;
            return true;
        }
        case Prop::PollingTime: n->pollingTime_ = intOf(n, c); return true;
        // Reported as handled, so that the property is not offered to the handlers of the node
        // family.
        case Prop::Ignored: return true;
        default: return false;
    }
}

// ---------------------------------------------------------------- entry

std::unique_ptr<NodeMapImpl> buildNodeMap(const std::string& xml, const std::string& deviceName) {
    // Checked before parsing, so that an oversized text never costs the memory of a document tree.
    if (xml.size() > LoadLimits::kMaxXmlBytes) throw RuntimeException("description error: XML larger than the limit");
    pugi::xml_document doc;
    // Escapes must be decoded because formulas contain them: a comparison is written as &lt; in
    // the XML and has to reach the formula parser as a plain less-than sign. CDATA sections are
    // kept for the same kind of text.
    const unsigned options = pugi::parse_cdata | pugi::parse_escapes | pugi::parse_eol;
    pugi::xml_parse_result r = doc.load_buffer(xml.data(), xml.size(), options, pugi::encoding_auto);
    if (!r)
        throw RuntimeException(std::string("description error: malformed XML (") + r.description() +
                               ") at offset " + std::to_string(r.offset));
    // Must come before any recursive walk over the document.
    checkDepth(doc);
    pugi::xml_node root = doc.document_element();
    if (std::strcmp(root.name(), "RegisterDescription") != 0)
        throw RuntimeException("description error: the root element is not RegisterDescription");
    // A missing version is accepted; one that is present has to be 1.
    if (auto a = root.attribute("SchemaMajorVersion"); a && a.as_int(-1) != 1)
        throw RuntimeException(std::string("description error: unsupported schema version ") + a.value());
    auto map = std::make_unique<NodeMapImpl>(deviceName);
    // The document lives until this function returns, so the configure steps may work with views
    // of its text, but whatever a node keeps must be a copy. If a step throws, the unique_ptr
    // frees the half-built map.
    NodeBuilder(*map).build(root);
    return map;
}

}  // namespace GenApi::detail
