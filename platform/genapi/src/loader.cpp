// Builds a node map from GenICam description XML: one pass creates the nodes, a second reads their
// properties and resolves every reference to a node pointer, so that no access looks a name up again.
#include "loader.h"

#include <pugixml.hpp>

#include <cmath>
#include <cstring>
#include <type_traits>

namespace GenApi::detail {

namespace {

enum class Tag {
    Unknown,
    // node kinds
    Node, Category, Integer, IntReg, MaskedIntReg, Float, FloatReg, Converter, IntConverter, SwissKnife,
    IntSwissKnife, Boolean, Command, Enumeration, EnumEntry, String, StringReg, Register, StructReg, StructEntry,
    Port, Group,
    // common properties
    ToolTip, Description, DisplayName, Visibility, EventID, pIsImplemented, pIsAvailable, pIsLocked,
    ImposedAccessMode, pInvalidator, Streamable, Cachable, PollingTime, pSelected, Ignored,
    // values
    Value, pValue, pValueCopy, Min, pMin, Max, pMax, Inc, pInc, Representation, Unit, pIndex, ValueIndexed,
    pValueIndexed, ValueDefault, pValueDefault, DisplayNotation, DisplayPrecision, OnValue, OffValue,
    CommandValue, pCommandValue, NumericValue, Symbolic, IsSelfClearing, pFeature, Formula, FormulaTo,
    FormulaFrom, pVariable, Constant, Expression, Slope,
    // registers
    Address, pAddress, Length, pLength, pPort, AccessMode, Endianess, Sign, LSB, MSB, Bit,
};

const std::unordered_map<std::string_view, Tag>& tagTable() {
    static const std::unordered_map<std::string_view, Tag> t = {
        {"Node", Tag::Node}, {"Category", Tag::Category}, {"Integer", Tag::Integer}, {"IntReg", Tag::IntReg},
        {"MaskedIntReg", Tag::MaskedIntReg}, {"Float", Tag::Float}, {"FloatReg", Tag::FloatReg},
        {"Converter", Tag::Converter}, {"IntConverter", Tag::IntConverter}, {"SwissKnife", Tag::SwissKnife},
        {"IntSwissKnife", Tag::IntSwissKnife}, {"Boolean", Tag::Boolean}, {"Command", Tag::Command},
        {"Enumeration", Tag::Enumeration}, {"EnumEntry", Tag::EnumEntry}, {"String", Tag::String},
        {"StringReg", Tag::StringReg}, {"Register", Tag::Register}, {"StructReg", Tag::StructReg},
        {"StructEntry", Tag::StructEntry}, {"Port", Tag::Port}, {"Group", Tag::Group},
        {"ToolTip", Tag::ToolTip}, {"Description", Tag::Description}, {"DisplayName", Tag::DisplayName},
        {"Visibility", Tag::Visibility}, {"EventID", Tag::EventID}, {"pIsImplemented", Tag::pIsImplemented},
        {"pIsAvailable", Tag::pIsAvailable}, {"pIsLocked", Tag::pIsLocked},
        {"ImposedAccessMode", Tag::ImposedAccessMode}, {"pInvalidator", Tag::pInvalidator},
        {"Streamable", Tag::Streamable}, {"Cachable", Tag::Cachable}, {"PollingTime", Tag::PollingTime},
        {"pSelected", Tag::pSelected}, {"pAlias", Tag::Ignored}, {"pCastAlias", Tag::Ignored},
        {"pError", Tag::Ignored}, {"pBlockPolling", Tag::Ignored}, {"DocuURL", Tag::Ignored},
        {"IsDeprecated", Tag::Ignored}, {"Extension", Tag::Ignored}, {"IsLinear", Tag::Ignored},
        {"ChunkID", Tag::Ignored}, {"SwapEndianess", Tag::Ignored}, {"CacheChunkData", Tag::Ignored},
        {"Value", Tag::Value}, {"pValue", Tag::pValue}, {"pValueCopy", Tag::pValueCopy}, {"Min", Tag::Min},
        {"pMin", Tag::pMin}, {"Max", Tag::Max}, {"pMax", Tag::pMax}, {"Inc", Tag::Inc}, {"pInc", Tag::pInc},
        {"Representation", Tag::Representation}, {"Unit", Tag::Unit}, {"pIndex", Tag::pIndex},
        {"ValueIndexed", Tag::ValueIndexed}, {"pValueIndexed", Tag::pValueIndexed},
        {"ValueDefault", Tag::ValueDefault}, {"pValueDefault", Tag::pValueDefault},
        {"DisplayNotation", Tag::DisplayNotation}, {"DisplayPrecision", Tag::DisplayPrecision},
        {"OnValue", Tag::OnValue}, {"OffValue", Tag::OffValue}, {"CommandValue", Tag::CommandValue},
        {"pCommandValue", Tag::pCommandValue}, {"NumericValue", Tag::NumericValue}, {"Symbolic", Tag::Symbolic},
        {"IsSelfClearing", Tag::IsSelfClearing}, {"pFeature", Tag::pFeature}, {"Formula", Tag::Formula},
        {"FormulaTo", Tag::FormulaTo}, {"FormulaFrom", Tag::FormulaFrom}, {"pVariable", Tag::pVariable},
        {"Constant", Tag::Constant}, {"Expression", Tag::Expression}, {"Slope", Tag::Slope},
        {"Address", Tag::Address}, {"pAddress", Tag::pAddress}, {"Length", Tag::Length}, {"pLength", Tag::pLength},
        {"pPort", Tag::pPort}, {"AccessMode", Tag::AccessMode}, {"Endianess", Tag::Endianess}, {"Sign", Tag::Sign},
        {"LSB", Tag::LSB}, {"MSB", Tag::MSB}, {"Bit", Tag::Bit},
    };
    return t;
}

Tag tagOf(const pugi::xml_node& n) {
    const auto& t = tagTable();
    auto it = t.find(std::string_view(n.name()));
    return it == t.end() ? Tag::Unknown : it->second;
}

struct Pending {
    Node* node;
    Tag kind;
    pugi::xml_node el;
    pugi::xml_node entry;  // StructEntry element of a StructReg field
};

class Loader {
public:
    explicit Loader(NodeMapImpl& map) : map_(map) {}

    void run(const std::string& xml) {
        if (xml.size() > LoadLimits::kMaxXmlBytes) throw RuntimeException("description error: XML larger than the limit");
        pugi::xml_document doc;
        const unsigned options = pugi::parse_cdata | pugi::parse_escapes | pugi::parse_eol;
        pugi::xml_parse_result r = doc.load_buffer(xml.data(), xml.size(), options, pugi::encoding_auto);
        if (!r)
            throw RuntimeException(std::string("description error: malformed XML (") + r.description() +
                                   ") at offset " + std::to_string(r.offset));
        checkDepth(doc);
        pugi::xml_node root = doc.document_element();
        if (std::strcmp(root.name(), "RegisterDescription") != 0)
            throw RuntimeException("description error: the root element is not RegisterDescription");
        if (auto a = root.attribute("SchemaMajorVersion"); a && a.as_int(-1) != 1)
            throw RuntimeException(std::string("description error: unsupported schema version ") + a.value());
        pending_.reserve(16384);
        map_.nodes_.reserve(16384);
        map_.byName_.reserve(32768);
        create(root, 0);
        for (const Pending& p : pending_) configure(p);
        for (auto& n : map_.nodes_)
            if (n->pollingTime_ > 0) {
                n->pollRemaining_ = n->pollingTime_;
                map_.polled_.push_back(n.get());
            }
    }

private:
    [[noreturn]] void fail(const Node* n, const std::string& why) {
        throw RuntimeException("description error: node '" + (n ? n->name() : std::string()) + "': " + why);
    }

    static void checkDepth(const pugi::xml_document& doc) {
        // Iterative walk: depth of the deepest element.
        pugi::xml_node cur = doc.first_child();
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
            while (cur && !cur.next_sibling()) {
                cur = cur.parent();
                --depth;
                if (depth <= 0) return;
            }
            if (cur) cur = cur.next_sibling();
        }
    }

    template <class T>
    T* make(const pugi::xml_node& el, Tag kind, std::string name) {
        if (name.empty()) throw RuntimeException(std::string("description error: a ") + el.name() + " element has no Name");
        T* n = map_.add(std::make_unique<T>(&map_, std::move(name)));
        const char* ns = el.attribute("NameSpace").value();
        n->nameSpace_ = std::strcmp(ns, "Standard") == 0 ? Standard : Custom;
        pending_.push_back({n, kind, el, pugi::xml_node()});
        return n;
    }

    template <class T>
    T* makeReg(const pugi::xml_node& el, Tag kind, std::string name) {
        T* n = make<T>(el, kind, std::move(name));
        n->reg_.owner = n;
        map_.registers_.push_back(&n->reg_);
        // An address may be given by an IntSwissKnife written inside the register.
        for (pugi::xml_node c = el.first_child(); c; c = c.next_sibling())
            if (c.type() == pugi::node_element && tagOf(c) == Tag::IntSwissKnife)
                make<IntSwissKnifeNode>(c, Tag::IntSwissKnife, c.attribute("Name").value());
        return n;
    }

    void create(const pugi::xml_node& parent, int depth) {
        for (pugi::xml_node el = parent.first_child(); el; el = el.next_sibling()) {
            if (el.type() != pugi::node_element) continue;
            const Tag kind = tagOf(el);
            const char* name = el.attribute("Name").value();
            switch (kind) {
                case Tag::Group: create(el, depth + 1); break;
                case Tag::Node: make<PlainNode>(el, kind, name); break;
                case Tag::Category: make<CategoryNode>(el, kind, name); break;
                case Tag::Integer: make<IntegerNode>(el, kind, name); break;
                case Tag::IntReg: {
                    auto* n = map_.add(std::make_unique<IntRegNode>(&map_, name, false));
                    registerReg(n, el, kind);
                    break;
                }
                case Tag::MaskedIntReg: {
                    auto* n = map_.add(std::make_unique<IntRegNode>(&map_, name, true));
                    registerReg(n, el, kind);
                    break;
                }
                case Tag::Float: make<FloatNode>(el, kind, name); break;
                case Tag::FloatReg: makeReg<FloatRegNode>(el, kind, name); break;
                case Tag::Converter: make<ConverterNode>(el, kind, name); break;
                case Tag::IntConverter: make<IntConverterNode>(el, kind, name); break;
                case Tag::SwissKnife: make<SwissKnifeNode>(el, kind, name); break;
                case Tag::IntSwissKnife: make<IntSwissKnifeNode>(el, kind, name); break;
                case Tag::Boolean: make<BooleanNode>(el, kind, name); break;
                case Tag::Command: make<CommandNode>(el, kind, name); break;
                case Tag::String: make<StringNode>(el, kind, name); break;
                case Tag::StringReg: makeReg<StringRegNode>(el, kind, name); break;
                case Tag::Register: makeReg<RegisterNode>(el, kind, name); break;
                case Tag::Port: make<PortNode>(el, kind, name); break;
                case Tag::Enumeration: {
                    auto* e = make<EnumerationNode>(el, kind, name);
                    for (pugi::xml_node c = el.first_child(); c; c = c.next_sibling()) {
                        if (c.type() != pugi::node_element || tagOf(c) != Tag::EnumEntry) continue;
                        const std::string entry = c.attribute("Name").value();
                        if (entry.empty()) fail(e, "an EnumEntry has no Name");
                        auto* en = make<EnumEntryNode>(c, Tag::EnumEntry, "EnumEntry_" + e->name() + "_" + entry);
                        en->symbolic_ = entry;
                        e->entries_.push_back(en);
                    }
                    break;
                }
                case Tag::StructReg: {
                    for (pugi::xml_node c = el.first_child(); c; c = c.next_sibling())
                        if (c.type() == pugi::node_element && tagOf(c) == Tag::IntSwissKnife)
                            make<IntSwissKnifeNode>(c, Tag::IntSwissKnife, c.attribute("Name").value());
                    for (pugi::xml_node c = el.first_child(); c; c = c.next_sibling()) {
                        if (c.type() != pugi::node_element || tagOf(c) != Tag::StructEntry) continue;
                        auto* n = map_.add(std::make_unique<IntRegNode>(&map_, c.attribute("Name").value(), true));
                        if (n->name().empty()) fail(nullptr, "a StructEntry has no Name");
                        n->reg_.owner = n;
                        map_.registers_.push_back(&n->reg_);
                        n->nameSpace_ = std::strcmp(c.attribute("NameSpace").value(), "Standard") == 0 ? Standard : Custom;
                        pending_.push_back({n, Tag::StructEntry, el, c});
                    }
                    break;
                }
                default: break;  // elements of other kinds are skipped
            }
        }
    }

    void registerReg(IntRegNode* n, const pugi::xml_node& el, Tag kind) {
        if (n->name().empty()) fail(nullptr, std::string("a ") + el.name() + " element has no Name");
        n->reg_.owner = n;
        map_.registers_.push_back(&n->reg_);
        n->nameSpace_ = std::strcmp(el.attribute("NameSpace").value(), "Standard") == 0 ? Standard : Custom;
        pending_.push_back({n, kind, el, pugi::xml_node()});
        for (pugi::xml_node c = el.first_child(); c; c = c.next_sibling())
            if (c.type() == pugi::node_element && tagOf(c) == Tag::IntSwissKnife)
                make<IntSwissKnifeNode>(c, Tag::IntSwissKnife, c.attribute("Name").value());
    }

    // ------------------------------------------------------------ value helpers

    static std::string_view text(const pugi::xml_node& c) { return trim(c.child_value()); }

    Node* ref(const pugi::xml_node& c) { return map_.find(text(c)); }

    int64_t intOf(const Node* n, const pugi::xml_node& c) {
        int64_t v;
        if (parseInt(text(c), v)) return v;
        double d;
        if (parseDouble(text(c), d) && std::isfinite(d)) return Num::ofFloat(d).asInt();
        fail(n, std::string(c.name()) + " holds '" + std::string(text(c)) + "', which is no integer");
    }

    double floatOf(const Node* n, const pugi::xml_node& c) {
        double d;
        if (parseDouble(text(c), d)) return d;
        fail(n, std::string(c.name()) + " holds '" + std::string(text(c)) + "', which is no number");
    }

    void constant(Node* n, int64_t& v, const pugi::xml_node& c) { v = intOf(n, c); }
    void constant(Node* n, double& v, const pugi::xml_node& c) { v = floatOf(n, c); }

    void prop(Node* n, IntProp& p, const pugi::xml_node& c, bool pointer) {
        if (pointer) {
            p.node = ref(c);
            p.present = p.node != nullptr;
            n->addChild(p.node);
        } else {
            p.value = intOf(n, c);
            p.present = true;
        }
    }

    void prop(Node* n, FloatProp& p, const pugi::xml_node& c, bool pointer) {
        if (pointer) {
            p.node = ref(c);
            p.present = p.node != nullptr;
            n->addChild(p.node);
        } else {
            p.value = floatOf(n, c);
            p.present = true;
        }
    }

    static EAccessMode accessOf(std::string_view s) {
        if (s == "RW") return RW;
        if (s == "RO") return RO;
        if (s == "WO") return WO;
        if (s == "NA") return NA;
        if (s == "NI") return NI;
        return RW;
    }

    static ERepresentation representationOf(std::string_view s) {
        static const std::pair<std::string_view, ERepresentation> t[] = {
            {"Linear", Linear}, {"Logarithmic", Logarithmic}, {"Boolean", Boolean}, {"PureNumber", PureNumber},
            {"HexNumber", HexNumber}, {"IPV4Address", IPV4Address}, {"MACAddress", MACAddress}};
        for (auto& e : t)
            if (e.first == s) return e.second;
        return _UndefinedRepresentation;
    }

    // ------------------------------------------------------------ common properties

    bool common(Node* n, Tag t, const pugi::xml_node& c) {
        switch (t) {
            case Tag::ToolTip: n->toolTip_ = text(c); return true;
            case Tag::Description: n->description_ = text(c); return true;
            case Tag::DisplayName: n->displayName_ = text(c); return true;
            case Tag::EventID: n->eventId_ = text(c); return true;
            case Tag::Visibility: {
                const std::string_view v = text(c);
                n->visibility_ = v == "Expert" ? Expert : v == "Guru" ? Guru : v == "Invisible" ? Invisible : Beginner;
                return true;
            }
            case Tag::pIsImplemented: n->pIsImplemented_ = ref(c); n->addChild(n->pIsImplemented_); return true;
            case Tag::pIsAvailable: n->pIsAvailable_ = ref(c); n->addChild(n->pIsAvailable_); return true;
            case Tag::pIsLocked: n->pIsLocked_ = ref(c); n->addChild(n->pIsLocked_); return true;
            case Tag::ImposedAccessMode: n->imposed_ = accessOf(text(c)); return true;
            case Tag::pInvalidator:
                if (Node* x = ref(c)) x->dependents_.push_back(n);
                return true;
            case Tag::pSelected:
                if (Node* x = ref(c)) n->dependents_.push_back(x);
                return true;
            case Tag::Streamable: n->streamable_ = text(c) == "Yes"; return true;
            case Tag::Cachable: {
                const std::string_view v = text(c);
                n->cachable_ = v == "NoCache" ? NoCache : v == "WriteAround" ? WriteAround : WriteThrough;
                return true;
            }
            case Tag::PollingTime: n->pollingTime_ = intOf(n, c); return true;
            case Tag::Ignored: return true;
            default: return false;
        }
    }

    // Register properties; true when handled.
    bool reg(Node* n, RegPart& r, Tag t, const pugi::xml_node& c) {
        switch (t) {
            case Tag::Address: r.addressConst_ = static_cast<int64_t>(static_cast<uint64_t>(r.addressConst_) + static_cast<uint64_t>(intOf(n, c))); return true;
            case Tag::pAddress:
                if (Node* x = ref(c)) {
                    r.pAddresses_.push_back(x);
                    n->addChild(x);
                }
                return true;
            case Tag::IntSwissKnife:
                if (Node* x = map_.find(c.attribute("Name").value())) {
                    r.pAddresses_.push_back(x);
                    n->addChild(x);
                }
                return true;
            case Tag::pIndex: {
                Node* x = ref(c);
                if (!x) return true;
                RegPart::Index idx{x, 1, nullptr};
                if (auto a = c.attribute("Offset")) {
                    int64_t off;
                    if (!parseInt(a.value(), off)) fail(n, "pIndex has a bad Offset");
                    idx.offset = off;
                } else if (auto p = c.attribute("pOffset")) {
                    idx.pOffset = map_.find(trim(p.value()));
                    n->addChild(idx.pOffset);
                }
                r.indexes_.push_back(idx);
                n->addChild(x);
                return true;
            }
            case Tag::Length: prop(n, r.length_, c, false); return true;
            case Tag::pLength: prop(n, r.length_, c, true); return true;
            case Tag::pPort: r.port_ = dynamic_cast<PortNode*>(ref(c)); return true;
            case Tag::AccessMode: r.accessMode_ = accessOf(text(c)); return true;
            case Tag::Endianess: r.endian_ = text(c) == "BigEndian" ? BigEndian : LittleEndian; return true;
            case Tag::Sign: r.sign_ = text(c) == "Signed" ? Signed : Unsigned; return true;
            default: return false;
        }
    }

    // Range, increment and presentation of the integer and float kinds.
    template <class N>
    bool numeric(N* n, Tag t, const pugi::xml_node& c) {
        switch (t) {
            case Tag::Min: prop(n, n->min_, c, false); return true;
            case Tag::pMin: prop(n, n->min_, c, true); return true;
            case Tag::Max: prop(n, n->max_, c, false); return true;
            case Tag::pMax: prop(n, n->max_, c, true); return true;
            case Tag::Inc: prop(n, n->inc_, c, false); return true;
            case Tag::pInc: prop(n, n->inc_, c, true); return true;
            case Tag::Representation: n->representation_ = representationOf(text(c)); return true;
            case Tag::Unit: n->unit_ = text(c); return true;
            default: break;
        }
        if constexpr (std::is_base_of_v<FloatNodeBase, N>) {
            if (t == Tag::DisplayNotation) {
                const std::string_view v = text(c);
                n->notation_ = v == "Fixed" ? fnFixed : v == "Scientific" ? fnScientific : fnAutomatic;
                return true;
            }
            if (t == Tag::DisplayPrecision) {
                n->precision_ = intOf(n, c);
                return true;
            }
        }
        return false;
    }

    // Variables, constants and expressions of a formula node; the formulas are parsed afterwards.
    bool formulaVar(Node* n, FormulaVars& v, Tag t, const pugi::xml_node& c) {
        switch (t) {
            case Tag::pVariable: {
                FormulaVars::Var var;
                var.name = c.attribute("Name").value();
                const std::string_view target = text(c);
                var.kind = FormulaVars::NodeValue;
                var.node = map_.find(target);
                if (!var.node) {
                    static const std::pair<std::string_view, FormulaVars::Kind> suffixes[] = {
                        {".Value", FormulaVars::NodeValue}, {".Min", FormulaVars::NodeMin},
                        {".Max", FormulaVars::NodeMax}, {".Inc", FormulaVars::NodeInc}};
                    for (auto& s : suffixes) {
                        if (target.size() > s.first.size() && target.substr(target.size() - s.first.size()) == s.first) {
                            var.node = map_.find(target.substr(0, target.size() - s.first.size()));
                            var.kind = s.second;
                            break;
                        }
                    }
                }
                // An unknown node fails the formula when it is evaluated, not the whole description.
                if (!var.node) var.target = target;
                n->addChild(var.node);
                v.vars.push_back(std::move(var));
                return true;
            }
            case Tag::Constant: {
                FormulaVars::Var var;
                var.name = c.attribute("Name").value();
                var.kind = FormulaVars::ConstValue;
                int64_t i;
                double d;
                if (parseInt(text(c), i)) var.value = Num::ofInt(i);
                else if (parseDouble(text(c), d)) var.value = Num::ofFloat(d);
                else fail(n, "constant " + var.name + " is no number");
                v.vars.push_back(std::move(var));
                return true;
            }
            case Tag::Expression: {
                FormulaVars::Var var;
                var.name = c.attribute("Name").value();
                var.kind = FormulaVars::ExprValue;
                var.expr = static_cast<int>(exprText_.size());
                exprText_.push_back(std::string(text(c)));
                v.vars.push_back(std::move(var));
                return true;
            }
            default: return false;
        }
    }

    void parseFormula(Node* n, FormulaVars& v, Formula& f, std::string_view textIn) {
        const std::function<int(std::string_view)> resolve = [&](std::string_view name) { return v.find(name); };
        try {
            f.parse(textIn, resolve);
        } catch (const GenICam::GenericException& e) {
            f.setError("node '" + n->name() + "': " + e.GetDescription());
        }
    }

    void finishVars(Node* n, FormulaVars& v) {
        v.map = &map_;
        v.exprs.resize(exprText_.size());
        for (size_t k = 0; k < exprText_.size(); ++k) parseFormula(n, v, v.exprs[k], exprText_[k]);
    }

    // ------------------------------------------------------------ per kind

    void configure(const Pending& p) {
        exprText_.clear();
        Node* n = p.node;
        switch (p.kind) {
            case Tag::Node:
            case Tag::Port:
                for (pugi::xml_node c = p.el.first_child(); c; c = c.next_sibling())
                    if (c.type() == pugi::node_element) common(n, tagOf(c), c);
                break;
            case Tag::Category: {
                auto* cat = static_cast<CategoryNode*>(n);
                for (pugi::xml_node c = p.el.first_child(); c; c = c.next_sibling()) {
                    if (c.type() != pugi::node_element) continue;
                    const Tag t = tagOf(c);
                    if (common(n, t, c)) continue;
                    if (t == Tag::pFeature)
                        if (Node* f = ref(c)) cat->features_.push_back(f);
                }
                break;
            }
            case Tag::Integer: configureValue(static_cast<IntegerNode*>(n), p.el); break;
            case Tag::IntReg:
            case Tag::MaskedIntReg: configureIntReg(static_cast<IntRegNode*>(n), p.el, pugi::xml_node()); break;
            case Tag::StructEntry: configureIntReg(static_cast<IntRegNode*>(n), p.el, p.entry); break;
            case Tag::Float: configureValue(static_cast<FloatNode*>(n), p.el); break;
            case Tag::FloatReg: {
                auto* f = static_cast<FloatRegNode*>(n);
                forChildren(p.el, [&](Tag t, const pugi::xml_node& c) {
                    return common(f, t, c) || reg(f, f->reg_, t, c) || numeric(f, t, c);
                });
                break;
            }
            case Tag::IntSwissKnife: configureSwissKnife(static_cast<IntSwissKnifeNode*>(n), p.el); break;
            case Tag::SwissKnife: configureSwissKnife(static_cast<SwissKnifeNode*>(n), p.el); break;
            case Tag::IntConverter: {
                auto* k = static_cast<IntConverterNode*>(n);
                configureConverter(k, k->core_, p.el);
                break;
            }
            case Tag::Converter: {
                auto* k = static_cast<ConverterNode*>(n);
                configureConverter(k, k->core_, p.el);
                break;
            }
            case Tag::Boolean: {
                auto* b = static_cast<BooleanNode*>(n);
                forChildren(p.el, [&](Tag t, const pugi::xml_node& c) {
                    switch (t) {
                        case Tag::Value: b->value_ = intOf(b, c); b->hasValue_ = true; return true;
                        case Tag::pValue: b->pValue_ = ref(c); b->addChild(b->pValue_); return true;
                        case Tag::OnValue: b->onValue_ = intOf(b, c); return true;
                        case Tag::OffValue: b->offValue_ = intOf(b, c); return true;
                        default: return common(b, t, c);
                    }
                });
                break;
            }
            case Tag::Command: {
                auto* k = static_cast<CommandNode*>(n);
                forChildren(p.el, [&](Tag t, const pugi::xml_node& c) {
                    switch (t) {
                        case Tag::Value: k->value_ = intOf(k, c); k->hasValue_ = true; return true;
                        case Tag::pValue: k->pValue_ = ref(c); k->addChild(k->pValue_); return true;
                        case Tag::CommandValue: prop(k, k->commandValue_, c, false); return true;
                        case Tag::pCommandValue: prop(k, k->commandValue_, c, true); return true;
                        default: return common(k, t, c);
                    }
                });
                break;
            }
            case Tag::String: {
                auto* s = static_cast<StringNode*>(n);
                forChildren(p.el, [&](Tag t, const pugi::xml_node& c) {
                    switch (t) {
                        case Tag::Value: s->value_ = c.child_value(); return true;
                        case Tag::pValue:
                            s->pValue_ = dynamic_cast<StringNode*>(ref(c));
                            s->addChild(s->pValue_);
                            return true;
                        default: return common(s, t, c);
                    }
                });
                break;
            }
            case Tag::StringReg: {
                auto* s = static_cast<StringRegNode*>(n);
                forChildren(p.el, [&](Tag t, const pugi::xml_node& c) { return common(s, t, c) || reg(s, s->reg_, t, c); });
                break;
            }
            case Tag::Register: {
                auto* s = static_cast<RegisterNode*>(n);
                forChildren(p.el, [&](Tag t, const pugi::xml_node& c) { return common(s, t, c) || reg(s, s->reg_, t, c); });
                break;
            }
            case Tag::Enumeration: {
                auto* e = static_cast<EnumerationNode*>(n);
                forChildren(p.el, [&](Tag t, const pugi::xml_node& c) {
                    switch (t) {
                        case Tag::Value: e->value_ = intOf(e, c); e->hasValue_ = true; return true;
                        case Tag::pValue: e->pValue_ = ref(c); e->addChild(e->pValue_); return true;
                        case Tag::EnumEntry: return true;
                        default: return common(e, t, c);
                    }
                });
                break;
            }
            case Tag::EnumEntry: {
                auto* e = static_cast<EnumEntryNode*>(n);
                forChildren(p.el, [&](Tag t, const pugi::xml_node& c) {
                    switch (t) {
                        case Tag::Value: e->value_ = intOf(e, c); return true;
                        case Tag::NumericValue: e->numeric_ = floatOf(e, c); e->hasNumeric_ = true; return true;
                        case Tag::Symbolic: e->symbolic_ = text(c); return true;
                        case Tag::IsSelfClearing: e->selfClearing_ = text(c) == "Yes"; return true;
                        default: return common(e, t, c);
                    }
                });
                break;
            }
            default: break;
        }
    }

    template <class F>
    void forChildren(const pugi::xml_node& el, F&& f) {
        for (pugi::xml_node c = el.first_child(); c; c = c.next_sibling())
            if (c.type() == pugi::node_element) f(tagOf(c), c);
    }

    // Integer and Float: a constant, a value node or a value chosen by an index, plus the numeric
    // properties of their kind.
    template <class N>
    void configureValue(N* n, const pugi::xml_node& el) {
        forChildren(el, [&](Tag t, const pugi::xml_node& c) {
            switch (t) {
                case Tag::Value: constant(n, n->value_, c); n->hasValue_ = true; return true;
                case Tag::pValue: n->pValue_ = ref(c); n->addChild(n->pValue_); return true;
                case Tag::pValueCopy:
                    if (Node* x = ref(c)) n->copies_.push_back(x);
                    return true;
                case Tag::pIndex: n->indexed_.index = ref(c); n->addChild(n->indexed_.index); return true;
                case Tag::ValueIndexed:
                case Tag::pValueIndexed: {
                    int64_t key;
                    if (!parseInt(c.attribute("Index").value(), key)) fail(n, "indexed value without a valid Index");
                    typename decltype(n->indexed_)::Entry e{key, {}};
                    prop(n, e.value, c, t == Tag::pValueIndexed);
                    n->indexed_.entries.push_back(e);
                    return true;
                }
                case Tag::ValueDefault: prop(n, n->indexed_.def, c, false); return true;
                case Tag::pValueDefault: prop(n, n->indexed_.def, c, true); return true;
                default: return common(n, t, c) || numeric(n, t, c);
            }
        });
    }

    // A StructEntry takes the register properties of its StructReg, then its own.
    void configureIntReg(IntRegNode* n, const pugi::xml_node& el, const pugi::xml_node& entry) {
        auto handle = [&](Tag t, const pugi::xml_node& c) {
            switch (t) {
                case Tag::LSB: n->lsb_ = static_cast<int>(intOf(n, c)); return true;
                case Tag::MSB: n->msb_ = static_cast<int>(intOf(n, c)); return true;
                case Tag::Bit: n->lsb_ = n->msb_ = static_cast<int>(intOf(n, c)); return true;
                case Tag::StructEntry: return true;
                default: return common(n, t, c) || reg(n, n->reg_, t, c) || numeric(n, t, c);
            }
        };
        forChildren(el, handle);
        if (entry) {
            // Descriptive texts of the StructReg do not carry over to its fields.
            n->toolTip_.clear();
            n->description_.clear();
            n->displayName_.clear();
            forChildren(entry, handle);
        }
        if (n->masked_ && (n->lsb_ < 0 || n->msb_ < 0)) fail(n, "bit field without LSB/MSB or Bit");
    }

    template <class N>
    void configureSwissKnife(N* k, const pugi::xml_node& el) {
        std::string_view formula;
        forChildren(el, [&](Tag t, const pugi::xml_node& c) {
            if (t == Tag::Formula) {
                formula = text(c);
                return true;
            }
            return common(k, t, c) || formulaVar(k, k->vars_, t, c) || numeric(k, t, c);
        });
        finishVars(k, k->vars_);
        parseFormula(k, k->vars_, k->formula_, formula);
    }

    template <class N>
    void configureConverter(N* n, ConverterCore& core, const pugi::xml_node& el) {
        std::string_view to, from;
        forChildren(el, [&](Tag t, const pugi::xml_node& c) {
            switch (t) {
                case Tag::pValue: core.pValue = ref(c); n->addChild(core.pValue); return true;
                case Tag::FormulaTo: to = text(c); return true;
                case Tag::FormulaFrom: from = text(c); return true;
                case Tag::Slope: {
                    const std::string_view v = text(c);
                    core.slope = v == "Increasing" ? Increasing : v == "Decreasing" ? Decreasing : v == "Varying" ? Varying : Automatic;
                    return true;
                }
                default: return common(n, t, c) || formulaVar(n, core.vars, t, c) || numeric(n, t, c);
            }
        });
        for (const char* special : {"TO", "FROM"}) {
            FormulaVars::Var v;
            v.name = special;
            v.kind = FormulaVars::Special;
            core.vars.vars.push_back(v);
        }
        finishVars(n, core.vars);
        parseFormula(n, core.vars, core.to, to);
        parseFormula(n, core.vars, core.from, from);
    }

    NodeMapImpl& map_;
    std::vector<Pending> pending_;
    std::vector<std::string> exprText_;
};

}  // namespace

std::unique_ptr<NodeMapImpl> buildNodeMap(const std::string& xml, const std::string& deviceName) {
    auto map = std::make_unique<NodeMapImpl>(deviceName);
    Loader(*map).run(xml);
    return map;
}

}  // namespace GenApi::detail
