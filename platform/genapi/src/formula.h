// Formula language of SwissKnife and Converter nodes: parsed once, evaluated on every read.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace GenApi::detail {

struct Num {
    bool isFloat = false;
    int64_t i = 0;
    double d = 0.0;

    static Num ofInt(int64_t v) { return Num{false, v, 0.0}; }
    static Num ofFloat(double v) { return Num{true, 0, v}; }
    double asDouble() const { return isFloat ? d : static_cast<double>(i); }
    int64_t asInt() const;  // truncates toward zero, saturates, NaN gives 0
};

class Formula {
public:
    // resolve maps a name in the formula to a variable index (>= 0) or -1 when unknown.
    // Throws GenICam::RuntimeException on a syntax error, an unknown name or a formula over the limits.
    void parse(std::string_view text, const std::function<int(std::string_view)>& resolve);
    bool empty() const { return root_ < 0; }
    bool broken() const { return root_ < 0; }
    int height() const { return root_ < 0 ? 0 : nodes_[root_].depth; }
    // A formula that failed to parse keeps its error and throws it on every evaluation, so that one
    // broken formula of a description only makes its own node unusable.
    void setError(std::string error) {
        nodes_.clear();
        root_ = -1;
        error_ = std::move(error);
    }

    // floatMode: every value is a double (SwissKnife, Converter); otherwise integers stay integers
    // until a float literal or function brings in a double (IntSwissKnife, IntConverter).
    // An integer division by zero is carried out in floating point (giving infinity or NaN).
    template <class VarFn>
    Num eval(VarFn&& var, bool floatMode) const {
        if (root_ < 0) throwError();
        const std::function<Num(int)> fn = std::forward<VarFn>(var);
        return evalNode(root_, fn, floatMode);
    }

    enum Op : uint8_t {
        Const, Var, Neg, Plus, BitNot, LogNot, Pow, Mul, Div, Mod, Add, Sub, Shl, Shr, Lt, Gt, Le, Ge, Eq, Ne,
        BitAnd, BitXor, BitOr, LogAnd, LogOr, Cond, Func
    };
    enum Fn : uint8_t { SGN, NEG, ATAN, COS, SIN, TAN, ABS, EXP, LN, LG, SQRT, TRUNC, FLOOR, CEIL, ROUND, ASIN, ACOS };

private:
    struct Node {
        explicit Node(Op o) : op(o) {}
        Op op;
        uint8_t fn = 0;
        int a = -1, b = -1, c = -1;
        int var = -1;
        int depth = 1;  // height of the subtree
        Num value;
    };
    Num evalNode(int idx, const std::function<Num(int)>& var, bool floatMode) const;
    [[noreturn]] void throwError() const;
    std::string error_ = "formula error: no formula";

    std::vector<Node> nodes_;
    int root_ = -1;
    friend class FormulaParser;
};

}  // namespace GenApi::detail
