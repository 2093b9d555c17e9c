// What the loader offers the node families while it builds a map from description XML.
//
// Each family (integer.cpp, float.cpp, register.cpp, formula_nodes.cpp, enumeration.cpp, simple_nodes.cpp) holds
// its classes, the configuration of its nodes from their elements, and one registry row per element name: the
// row creates the element's nodes in the first pass and names the function that reads their properties in the
// second, once every node exists and a reference can be resolved to a node pointer.
#pragma once

#include "node_map.h"

#include <pugixml.hpp>

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace GenApi::detail {

class NodeBuilder;
class IntNodeBase;
class FloatNodeBase;

// Property elements inside a node element. EnumEntry, StructEntry and IntSwissKnife are node elements that
// also stand inside other nodes.
enum class Prop {
    Unknown,
    // common to every kind
    ToolTip, Description, DisplayName, Visibility, EventID, pIsImplemented, pIsAvailable, pIsLocked,
    ImposedAccessMode, pInvalidator, Streamable, Cachable, PollingTime, pSelected, Ignored,
    // values
    Value, pValue, pValueCopy, Min, pMin, Max, pMax, Inc, pInc, Representation, Unit, pIndex, ValueIndexed,
    pValueIndexed, ValueDefault, pValueDefault, DisplayNotation, DisplayPrecision, OnValue, OffValue,
    CommandValue, pCommandValue, NumericValue, Symbolic, IsSelfClearing, pFeature, Formula, FormulaTo,
    FormulaFrom, pVariable, Constant, Expression, Slope,
    // registers
    Address, pAddress, Length, pLength, pPort, AccessMode, Endianess, Sign, LSB, MSB, Bit,
    // nodes inside nodes
    EnumEntry, StructEntry, IntSwissKnife,
};

Prop propOf(const pugi::xml_node& el);

// Second pass of one node: reads the properties of its element (and of part, the StructEntry of a StructReg
// field; empty otherwise).
using ConfigureFn = void (*)(NodeBuilder& b, Node* n, const pugi::xml_node& el, const pugi::xml_node& part);

// One registry row: the element name and the first pass over such an element (creates its nodes).
struct NodeKind {
    std::string_view element;
    void (*create)(NodeBuilder& b, const pugi::xml_node& el);
};

// The rows of each family.
std::span<const NodeKind> integerKinds();
std::span<const NodeKind> floatKinds();
std::span<const NodeKind> registerKinds();
std::span<const NodeKind> formulaKinds();
std::span<const NodeKind> enumerationKinds();
std::span<const NodeKind> simpleKinds();

// The range and presentation properties of the integer and float kinds (integer.cpp, float.cpp).
bool configureNumeric(NodeBuilder& b, IntNodeBase* n, Prop t, const pugi::xml_node& c);
bool configureNumeric(NodeBuilder& b, FloatNodeBase* n, Prop t, const pugi::xml_node& c);

class NodeBuilder {
public:
    explicit NodeBuilder(NodeMapImpl& map) : map_(map) {}

    NodeMapImpl& map() { return map_; }

    // ---- first pass
    // Creates a node of the element (named by its Name attribute unless given) and queues its configuration.
    template <class T>
    T* make(const pugi::xml_node& el, ConfigureFn configure, std::string name) {
        if (name.empty()) throw RuntimeException(std::string("description error: a ") + el.name() + " element has no Name");
        return adopt(std::make_unique<T>(&map_, std::move(name)), el, configure);
    }
    template <class T>
    T* make(const pugi::xml_node& el, ConfigureFn configure) {
        return make<T>(el, configure, el.attribute("Name").value());
    }
    // Adds a node made by the caller; its NameSpace comes from ns, part is passed to its configuration.
    template <class T>
    T* adopt(std::unique_ptr<T> node, const pugi::xml_node& ns, ConfigureFn configure, pugi::xml_node el = {},
             pugi::xml_node part = {}) {
        T* n = map_.add(std::move(node));
        n->nameSpace_ = std::string_view(ns.attribute("NameSpace").value()) == "Standard" ? Standard : Custom;
        pending_.push_back({n, configure, el ? el : ns, part});
        return n;
    }
    // Runs the first pass of the registry row of every child element of el named element.
    void createNested(const pugi::xml_node& el, std::string_view element);
    // Runs the first pass of every child element of parent.
    void createAll(const pugi::xml_node& parent);

    // ---- second pass: reading properties
    [[noreturn]] static void fail(const Node* n, const std::string& why);
    static std::string_view text(const pugi::xml_node& c) { return trim(c.child_value()); }
    Node* ref(const pugi::xml_node& c) { return map_.find(text(c)); }
    int64_t intOf(const Node* n, const pugi::xml_node& c);
    double floatOf(const Node* n, const pugi::xml_node& c);
    void constant(Node* n, int64_t& v, const pugi::xml_node& c) { v = intOf(n, c); }
    void constant(Node* n, double& v, const pugi::xml_node& c) { v = floatOf(n, c); }
    // A numeric property: the constant of c, or (pointer) the node c names, which becomes a child of n.
    void prop(Node* n, IntProp& p, const pugi::xml_node& c, bool pointer);
    void prop(Node* n, FloatProp& p, const pugi::xml_node& c, bool pointer);
    static EAccessMode accessOf(std::string_view s);

    // The properties every node kind has; true when t is one of them.
    bool common(Node* n, Prop t, const pugi::xml_node& c);

    // Calls f(prop, child) for every child element of el.
    template <class F>
    void forChildren(const pugi::xml_node& el, F&& f) {
        for (pugi::xml_node c = el.first_child(); c; c = c.next_sibling())
            if (c.type() == pugi::node_element) f(propOf(c), c);
    }

    // Range, increment, representation and unit of an integer or float kind; true when handled.
    template <class N>
    bool range(N* n, Prop t, const pugi::xml_node& c) {
        switch (t) {
            case Prop::Min: prop(n, n->min_, c, false); return true;
            case Prop::pMin: prop(n, n->min_, c, true); return true;
            case Prop::Max: prop(n, n->max_, c, false); return true;
            case Prop::pMax: prop(n, n->max_, c, true); return true;
            case Prop::Inc: prop(n, n->inc_, c, false); return true;
            case Prop::pInc: prop(n, n->inc_, c, true); return true;
            case Prop::Representation: n->representation_ = representationOf(text(c)); return true;
            case Prop::Unit: n->unit_ = text(c); return true;
            default: return false;
        }
    }

    // Integer and Float: a constant, a value node or a value chosen by an index, plus the numeric
    // properties of their kind.
    template <class N>
    void valueOrIndex(N* n, const pugi::xml_node& el) {
        forChildren(el, [&](Prop t, const pugi::xml_node& c) {
            switch (t) {
                case Prop::Value: constant(n, n->value_, c); n->hasValue_ = true; return true;
                case Prop::pValue: n->pValue_ = ref(c); n->addChild(n->pValue_); return true;
                case Prop::pValueCopy:
                    if (Node* x = ref(c)) n->copies_.push_back(x);
                    return true;
                case Prop::pIndex: n->indexed_.index = ref(c); n->addChild(n->indexed_.index); return true;
                case Prop::ValueIndexed:
                case Prop::pValueIndexed: {
                    int64_t key;
                    if (!parseInt(c.attribute("Index").value(), key)) fail(n, "indexed value without a valid Index");
                    typename decltype(n->indexed_)::Entry e{key, {}};
                    prop(n, e.value, c, t == Prop::pValueIndexed);
                    n->indexed_.entries.push_back(e);
                    return true;
                }
                case Prop::ValueDefault: prop(n, n->indexed_.def, c, false); return true;
                case Prop::pValueDefault: prop(n, n->indexed_.def, c, true); return true;
                default: return common(n, t, c) || configureNumeric(*this, n, t, c);
            }
        });
    }

    // ---- the passes (loader.cpp): creates the nodes under root, then configures them in creation order.
    void build(const pugi::xml_node& root);

private:
    static ERepresentation representationOf(std::string_view s);

    struct Pending {
        Node* node;
        ConfigureFn configure;
        pugi::xml_node el;
        pugi::xml_node part;
    };
    NodeMapImpl& map_;
    std::vector<Pending> pending_;
};

// A registry row's first pass for a kind of one node per element, and the matching second pass.
template <class T, void (*Configure)(NodeBuilder&, T*, const pugi::xml_node&)>
void configureAs(NodeBuilder& b, Node* n, const pugi::xml_node& el, const pugi::xml_node&) {
    Configure(b, static_cast<T*>(n), el);
}
template <class T, void (*Configure)(NodeBuilder&, T*, const pugi::xml_node&)>
void createAs(NodeBuilder& b, const pugi::xml_node& el) {
    b.make<T>(el, &configureAs<T, Configure>);
}

}  // namespace GenApi::detail
