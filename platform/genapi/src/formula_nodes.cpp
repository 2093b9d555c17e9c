/*
 * Computes node values from formulas and sets these nodes up from their XML elements. A read
 * evaluates the node's formula, which calls back into FormulaVars::get for its variables; that in
 * turn reads another node, returns a constant or evaluates a named sub-expression. Converters hold
 * one formula per direction and hand the number being converted in as the Special variable. On
 * loading, all variables are gathered before any formula is parsed, because parsing turns names
 * into indexes into the variable list.
 */
#include "formula_nodes.h"

#include "node_builder.h"

namespace GenApi::detail {

// With duplicate names the first entry wins. The result is an index that parsed formulas go on
// using, so vars must not be reordered after parsing; -1 makes the parser reject the name.
int FormulaVars::find(std::string_view name) const {
    for (size_t k = 0; k < vars.size(); ++k)
        if (vars[k].name == name) return static_cast<int>(k);
    return -1;
}

// The ic flag reaches value reads and sub-expressions, but not the bounds and increments. special
// may be null only if vars holds no Special entry, as in the SwissKnife kinds.
Num FormulaVars::get(int idx, bool floatMode, bool ic, const Num* special) const {
    const Var& v = vars[idx];
    // The comparison relies on the order of Kind: the kinds that need a node come first and end
    // with NodeInc. A new node-backed kind has to go before it, or a null node would be
    // dereferenced below.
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
        // TO and FROM both give this one number: the raw value in fromValue, the shown value in
        // toRaw.
        case Special: return *special;
        case ExprValue: {
            // Sub-expressions evaluate through the same variables; the guard stops a cycle among them.
            DepthGuard g(map, DepthGuard::kReferenceCost + exprs[v.expr].height());
            // Passing special on lets a named expression of a converter use TO and FROM as well.
            return exprs[v.expr].eval([&](int k) { return get(k, floatMode, ic, special); }, floatMode);
        }
    }
    return Num{};
}

// The formula may still end in a double, which asInt cuts toward zero: 2.9 reads as 2. A division
// by zero therefore does not throw: 1/0 saturates at the largest integer and 0/0 reads as 0.
int64_t IntSwissKnifeNode::rdInt(bool ic) {
    // The guard takes the height of the formula tree, so a tall formula weighs more against the
    // nesting limit than a flat one.
    DepthGuard g(map_, formula_.height());
    return formula_.eval([&](int k) { return vars_.get(k, false, ic, nullptr); }, false).asInt();
}

double SwissKnifeNode::rdFloat(bool ic) {
    DepthGuard g(map_, formula_.height());
    return formula_.eval([&](int k) { return vars_.get(k, true, ic, nullptr); }, true).asDouble();
}

// Passing the address of raw is enough, since the evaluation ends before this call returns.
Num ConverterCore::fromValue(Num raw, bool fm, bool ic) const {
    DepthGuard g(vars.map, from.height());
    return from.eval([&](int k) { return vars.get(k, fm, ic, &raw); }, fm);
}

Num ConverterCore::toRaw(Num value, bool fm, bool ic) const {
    DepthGuard g(vars.map, to.height());
    return to.eval([&](int k) { return vars.get(k, fm, ic, &value); }, fm);
}

// Converts both ends of the value node's range and puts them in order. With raw values 0 to 10 and
// the formula 5 - TO, fa is 5 and fb is -5; under Automatic slope they are swapped, so lo is -5
// and hi is 5.
void ConverterCore::range(bool fm, Num& lo, Num& hi) const {
    needValueNode();
    // Has to follow needValueNode, because the guard already dereferences pValue.
    DepthGuard g(pValue->map());
    Num a = pValue->isFloatKind() ? Num::ofFloat(pValue->minFloat()) : Num::ofInt(pValue->minInt());
    Num b = pValue->isFloatKind() ? Num::ofFloat(pValue->maxFloat()) : Num::ofInt(pValue->maxInt());
    Num fa = fromValue(a, fm, false), fb = fromValue(b, fm, false);
    bool swap;
    // A declared slope decides without comparing. Automatic and Varying both compare the converted
    // ends.
    if (slope == Increasing) swap = false;
    else if (slope == Decreasing) swap = true;
    else swap = fa.asDouble() > fb.asDouble();
    lo = swap ? fb : fa;
    hi = swap ? fa : fb;
}

// Rounds for an integer target, so that a result such as 2.9999999 is written as 3 and not cut to
// 2. Halves go away from zero: 2.5 gives 3 and -2.5 gives -3.
static Num rawForTarget(Node* target, Num raw) {
    if (target->isFloatKind() || !raw.isFloat) return raw;
    return Num::ofInt(Num::ofFloat(std::round(raw.d)).asInt());
}

// Both formulas must have parsed, even though a read uses only one of them.
EAccessMode ConverterCore::access() const {
    if (!pValue || to.broken() || from.broken()) return NI;
    return pValue->access();
}

void ConverterCore::needValueNode() const {
    if (!pValue) throw AccessException("converter '" + owner->name() + "' has no value node");
}

Num ConverterCore::read(bool fm, bool ic) const {
    needValueNode();
    return fromValue(readNum(pValue, ic), fm, ic);
}

// The type of raw after rawForTarget picks the writer, so an integer target never gets a double.
// With the formula FROM * 10, writing 0.25 gives 2.5 and an integer value node receives 3.
void ConverterCore::write(Num value, bool fm, bool verify) const {
    needValueNode();
    const Num raw = rawForTarget(pValue, toRaw(value, fm, false));
    if (raw.isFloat) writeFloat(pValue, raw.d, verify);
    else writeInt(pValue, raw.i, verify);
}

// Both ends are needed even for one bound, because a falling formula turns the raw maximum into
// the lower one.
Num ConverterCore::bound(bool fm, bool upper) const {
    Num lo, hi;
    range(fm, lo, hi);
    return upper ? hi : lo;
}

// ---------------------------------------------------------------- description

namespace {

// The variables, constants and expressions of one formula node as they are read; the formulas are parsed
// once every variable is known.
class FormulaReader {
public:
    FormulaReader(NodeBuilder& b, Node* n, FormulaVars& v) : b_(b), n_(n), v_(v) {}

    // Returns false for a property it does not handle, so that the caller can offer it to the next
    // handler.
    bool variable(Prop t, const pugi::xml_node& c) {
        switch (t) {
            case Prop::pVariable: {
                FormulaVars::Var var;
                var.name = c.attribute("Name").value();
                const std::string_view target = NodeBuilder::text(c);
                var.kind = FormulaVars::NodeValue;
                // The whole text is tried as a node name first; a suffix is split off only when
                // that finds nothing. Without a node called "Gain.Max", the node "Gain" is looked
                // up and its maximum used.
                var.node = b_.map().find(target);
                if (!var.node) {
                    static const std::pair<std::string_view, FormulaVars::Kind> suffixes[] = {
                        {".Value", FormulaVars::NodeValue}, {".Min", FormulaVars::NodeMin},
                        {".Max", FormulaVars::NodeMax}, {".Inc", FormulaVars::NodeInc}};
                    for (auto& s : suffixes) {
                        // The strict comparison keeps a bare ".Min" from being cut down to an
                        // empty name.
                        if (target.size() > s.first.size() && target.substr(target.size() - s.first.size()) == s.first) {
                            var.node = b_.map().find(target.substr(0, target.size() - s.first.size()));
                            var.kind = s.second;
                            break;
                        }
                    }
                }
                // An unknown node fails the formula when it is evaluated, not the whole description.
                if (!var.node) var.target = target;
                n_->addChild(var.node);
                v_.vars.push_back(std::move(var));
                return true;
            }
            case Prop::Constant: {
                FormulaVars::Var var;
                var.name = c.attribute("Name").value();
                var.kind = FormulaVars::ConstValue;
                int64_t i;
                double d;
                // Integers are tried first, so that 5 stays an integer in integer formulas. Text
                // that is no number at all ends the loading, unlike an unknown variable node.
                if (parseInt(NodeBuilder::text(c), i)) var.value = Num::ofInt(i);
                else if (parseDouble(NodeBuilder::text(c), d)) var.value = Num::ofFloat(d);
                else NodeBuilder::fail(n_, "constant " + var.name + " is no number");
                v_.vars.push_back(std::move(var));
                return true;
            }
            case Prop::Expression: {
                FormulaVars::Var var;
                var.name = c.attribute("Name").value();
                var.kind = FormulaVars::ExprValue;
                // The index into exprText_ is also the index into exprs, which finishVars fills in
                // the same order. Only the text is kept for now, as it may name variables that
                // follow later.
                var.expr = static_cast<int>(exprText_.size());
                exprText_.push_back(std::string(NodeBuilder::text(c)));
                v_.vars.push_back(std::move(var));
                return true;
            }
            default: return false;
        }
    }

    // Once every variable is read: parses the named expressions.
    void finishVars() {
        // Evaluation needs the map for its depth guards, so this has to run even for a node
        // without named expressions.
        v_.map = &b_.map();
        v_.exprs.resize(exprText_.size());
        for (size_t k = 0; k < exprText_.size(); ++k) parse(v_.exprs[k], exprText_[k]);
    }

    // A formula that does not parse keeps its error and makes only its own node unusable.
    void parse(Formula& f, std::string_view textIn) {
        const std::function<int(std::string_view)> resolve = [&](std::string_view name) { return v_.find(name); };
        try {
            f.parse(textIn, resolve);
        } catch (const GenICam::GenericException& e) {
            f.setError("node '" + n_->name() + "': " + e.GetDescription());
        }
    }

private:
    NodeBuilder& b_;
    Node* n_;
    FormulaVars& v_;
    std::vector<std::string> exprText_;
};

template <class N>
void configureSwissKnife(NodeBuilder& b, N* k, const pugi::xml_node& el) {
    FormulaReader r(b, k, k->vars_);
    std::string_view formula;
    // The formula text is only remembered here, since the variables it names may come after it in
    // the element.
    b.forChildren(el, [&](Prop t, const pugi::xml_node& c) {
        if (t == Prop::Formula) {
            formula = NodeBuilder::text(c);
            return true;
        }
        return b.common(k, t, c) || r.variable(t, c) || configureNumeric(b, k, t, c);
    });
    r.finishVars();
    r.parse(k->formula_, formula);
}

template <class N>
void configureConverter(NodeBuilder& b, N* n, const pugi::xml_node& el) {
    ConverterCore& core = n->core_;
    core.owner = n;
    FormulaReader r(b, n, core.vars);
    std::string_view to, from;
    b.forChildren(el, [&](Prop t, const pugi::xml_node& c) {
        switch (t) {
            case Prop::pValue: core.pValue = b.ref(c); n->addChild(core.pValue); return true;
            case Prop::FormulaTo: to = NodeBuilder::text(c); return true;
            case Prop::FormulaFrom: from = NodeBuilder::text(c); return true;
            case Prop::Slope: {
                const std::string_view v = NodeBuilder::text(c);
                // Any other text, like a missing Slope, leaves the order of the bounds to the
                // comparison in range.
                core.slope = v == "Increasing" ? Increasing : v == "Decreasing" ? Decreasing : v == "Varying" ? Varying : Automatic;
                return true;
            }
            default: return b.common(n, t, c) || r.variable(t, c) || configureNumeric(b, n, t, c);
        }
    });
    // Must happen before parsing, or TO and FROM would be unknown names. As they come last and
    // find takes the first match, a declared variable of the same name hides them.
    for (const char* special : {"TO", "FROM"}) {
        FormulaVars::Var v;
        v.name = special;
        v.kind = FormulaVars::Special;
        core.vars.vars.push_back(v);
    }
    r.finishVars();
    r.parse(core.to, to);
    r.parse(core.from, from);
}

const NodeKind kKinds[] = {
    {"IntSwissKnife", createAs<IntSwissKnifeNode, configureSwissKnife<IntSwissKnifeNode>>},
    {"SwissKnife", createAs<SwissKnifeNode, configureSwissKnife<SwissKnifeNode>>},
    {"IntConverter", createAs<IntConverterNode, configureConverter<IntConverterNode>>},
    {"Converter", createAs<ConverterNode, configureConverter<ConverterNode>>},
};

}  // namespace

std::span<const NodeKind> formulaKinds() { return kKinds; }


}  // namespace GenApi::detail
