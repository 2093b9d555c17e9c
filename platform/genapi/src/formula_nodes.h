// Formula nodes: IntSwissKnife and SwissKnife (a formula over variables) and IntConverter and Converter
// (a pair of formulas between a value node and the value shown).
#pragma once

#include "float.h"
#include "integer.h"

namespace GenApi::detail {

// Variables of a formula node: pVariable nodes (optionally .Min/.Max/.Inc of them), constants and
// named sub-expressions.
struct FormulaVars {
    enum Kind { NodeValue, NodeMin, NodeMax, NodeInc, ConstValue, ExprValue, Special };
    struct Var {
        std::string name;
        Kind kind;
        Node* node = nullptr;
        Num value;
        int expr = -1;
        std::string target;  // name of a referenced node that does not exist
    };
    std::vector<Var> vars;
    std::vector<Formula> exprs;
    NodeMapImpl* map = nullptr;
    int find(std::string_view name) const;
    Num get(int idx, bool floatMode, bool ic, const Num* special) const;
};

class IntSwissKnifeNode : public IntNodeBase {
public:
    using IntNodeBase::IntNodeBase;
    EAccessMode baseAccess() override { return formula_.broken() ? NI : RO; }
    int64_t rdInt(bool ic) override;
    ERepresentation defaultRepresentation() override { return PureNumber; }
    FormulaVars vars_;
    Formula formula_;
};

class SwissKnifeNode : public FloatNodeBase {
public:
    using FloatNodeBase::FloatNodeBase;
    EAccessMode baseAccess() override { return formula_.broken() ? NI : RO; }
    double rdFloat(bool ic) override;
    FormulaVars vars_;
    Formula formula_;
};

// Converter logic shared by the integer and float kinds.
struct ConverterCore {
    Node* owner = nullptr;
    Node* pValue = nullptr;
    FormulaVars vars;  // holds TO and FROM as Special
    Formula to, from;
    ESlope slope = Automatic;
    Num fromValue(Num raw, bool floatMode, bool ic) const;   // raw (TO) -> value
    Num toRaw(Num value, bool floatMode, bool ic) const;     // value (FROM) -> raw
    void range(bool floatMode, Num& lo, Num& hi) const;
    EAccessMode access() const;
    // The converted value of pValue, its write back and the bounds of its range (floatMode: Converter). Each
    // throws when the description gave no value node (reading it from another node does not ask its access).
    Num read(bool floatMode, bool ic) const;
    void write(Num value, bool floatMode, bool verify) const;
    Num bound(bool floatMode, bool upper) const;
    void needValueNode() const;
};

class IntConverterNode : public IntNodeBase {
public:
    using IntNodeBase::IntNodeBase;
    EAccessMode baseAccess() override { return core_.access(); }
    int64_t rdInt(bool ic) override { return core_.read(false, ic).asInt(); }
    void wrInt(int64_t v, bool verify) override { core_.write(Num::ofInt(v), false, verify); }
    int64_t defaultMin() override { return core_.bound(false, false).asInt(); }
    int64_t defaultMax() override { return core_.bound(false, true).asInt(); }
    ConverterCore core_;
};

class ConverterNode : public FloatNodeBase {
public:
    using FloatNodeBase::FloatNodeBase;
    EAccessMode baseAccess() override { return core_.access(); }
    double rdFloat(bool ic) override { return core_.read(true, ic).asDouble(); }
    void wrFloat(double v, bool verify) override { core_.write(Num::ofFloat(v), true, verify); }
    double defaultMin() override { return core_.bound(true, false).asDouble(); }
    double defaultMax() override { return core_.bound(true, true).asDouble(); }
    ConverterCore core_;
};

}  // namespace GenApi::detail
