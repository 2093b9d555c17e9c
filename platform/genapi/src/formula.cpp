/*
 * Parses formula text into a tree and evaluates it with a mix of integer and floating-point
 * arithmetic. FormulaParser reads one token ahead and descends from the loosest to the tightest
 * operators, appending nodes to nodes_ children first and passing their indices upwards. Names are
 * resolved to variable numbers during parsing, so evaluation only asks its callback for the value
 * of a number. evalNode walks the tree recursively from an index, which is why parsing limits both
 * bracket depth and tree height. Syntax errors are thrown as RuntimeException, while arithmetic
 * problems such as division by zero give infinity or NaN.
 */
#include "formula.h"

#include <GenApi/NodeMapFactory.h>
#include <GenICam/GCBase.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

namespace GenApi::detail {

using GenICam::RuntimeException;

int64_t Num::asInt() const {
    if (!isFloat) return i;
    // NaN and values outside the range are handled before the cast, whose result would be
    // undefined for them.
    if (std::isnan(d)) return 0;
    // The literal rounds to 2^63 as a double, so >= catches everything too large. The next double
    // below it, 2^63 - 1024, still fits.
    if (d >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
    if (d <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(d);
}

namespace {

enum class Tok { End, Number, Ident, Op, LParen, RParen, Comma, Question, Colon };

// The default kind is End, so resetting the token is all next() does at the end of the text. The
// view points into the formula text and is valid only as long as that text.
struct Token {
    Tok kind = Tok::End;
    std::string_view text;
    Num num;
};

bool isIdentStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
// The dot is part of a name, so Gain.Max is one identifier and reaches the resolver whole.
bool isIdentChar(char c) { return isIdentStart(c) || (c >= '0' && c <= '9') || c == '.'; }

}  // namespace

// Each parsing method expects tok_ to be the first token of its construct, leaves it at the first
// token after, and returns the index of the node it built.
class FormulaParser {
public:
    // resolve gives a variable's number, or a negative value for a name it does not know. It is
    // kept by reference and must outlive the parser.
    FormulaParser(Formula& f, std::string_view text, const std::function<int(std::string_view)>& resolve)
        : f_(f), s_(text), resolve_(resolve) {}

    int run() {
        next();
        int root = ternary(0);
        // Without this test a text such as "1 2" would be accepted as 1.
        if (tok_.kind != Tok::End) fail("unexpected text");
        return root;
    }

private:
    [[noreturn]] void fail(const std::string& why) {
        throw RuntimeException("formula error: " + why + " at position " + std::to_string(pos_) + " in '" +
                               std::string(s_.substr(0, 200)) + "'");
    }

    void next() {
        while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\r' || s_[pos_] == '\n'))
            ++pos_;
        tok_ = Token{};
        if (pos_ >= s_.size()) return;
        const size_t start = pos_;
        const char c = s_[pos_];
        // A dot starts a number only when a digit follows, as in .5; a lone dot ends up as an
        // unexpected character.
        if ((c >= '0' && c <= '9') || (c == '.' && pos_ + 1 < s_.size() && s_[pos_ + 1] >= '0' && s_[pos_ + 1] <= '9')) {
            number();
            return;
        }
        if (isIdentStart(c)) {
            while (pos_ < s_.size() && isIdentChar(s_[pos_])) ++pos_;
            tok_.kind = Tok::Ident;
            tok_.text = s_.substr(start, pos_ - start);
            return;
        }
        ++pos_;
        switch (c) {
            case '(': tok_.kind = Tok::LParen; break;
            case ')': tok_.kind = Tok::RParen; break;
            case ',': tok_.kind = Tok::Comma; break;
            case '?': tok_.kind = Tok::Question; break;
            case ':': tok_.kind = Tok::Colon; break;
            default: {
                // Two-character operators are tried first, otherwise <= would be read as <
                // followed by = and ** as two multiplications.
                static constexpr std::string_view two[] = {"**", "<<", ">>", "<=", ">=", "<>", "&&", "||"};
                tok_.kind = Tok::Op;
                for (auto t : two) {
                    if (s_.substr(start, 2) == t) {
                        pos_ = start + 2;
                        tok_.text = t;
                        return;
                    }
                }
                if (std::string_view("+-*/%<>=&|^~!").find(c) == std::string_view::npos)
                    fail(std::string("unexpected character '") + c + "'");
                tok_.text = s_.substr(start, 1);
            }
        }
    }

    void number() {
        const size_t start = pos_;
        const char* b = s_.data() + pos_;
        const char* e = s_.data() + s_.size();
        // The length test makes sure that at least one character follows the prefix.
        if (s_.size() - pos_ > 2 && s_[pos_] == '0' && (s_[pos_ + 1] == 'x' || s_[pos_ + 1] == 'X')) {
            uint64_t v = 0;
            auto r = std::from_chars(b + 2, e, v, 16);
            if (r.ec != std::errc() || r.ptr == b + 2) fail("bad hexadecimal number");
            pos_ = r.ptr - s_.data();
            tok_.kind = Tok::Number;
            // The 64 bits are kept as they are, so a mask with its top bit set is accepted and
            // becomes negative: 0xFFFFFFFFFFFFFFFF is -1.
            tok_.num = Num::ofInt(static_cast<int64_t>(v));
            return;
        }
        size_t p = pos_;
        while (p < s_.size() && s_[p] >= '0' && s_[p] <= '9') ++p;
        // The spelling decides the arithmetic: 7/2 is an integer division and gives 3, while 7.0/2
        // gives 3.5.
        bool isFloat = p < s_.size() && (s_[p] == '.' || s_[p] == 'e' || s_[p] == 'E');
        tok_.kind = Tok::Number;
        if (isFloat) {
            double d = 0;
            // Independent of the locale, so '.' is the decimal point everywhere.
            auto r = std::from_chars(b, e, d);
            if (r.ec != std::errc()) fail("bad number");
            pos_ = r.ptr - s_.data();
            tok_.num = Num::ofFloat(d);
        } else {
            uint64_t v = 0;
            auto r = std::from_chars(b, s_.data() + p, v, 10);
            // Only values beyond 64 unsigned bits fail. 18446744073709551615 still fits and
            // becomes -1 in the cast below.
            if (r.ec != std::errc()) fail("number out of range");
            pos_ = p;
            tok_.num = Num::ofInt(static_cast<int64_t>(v));
        }
        (void)start;
    }

    bool isOp(std::string_view op) const { return tok_.kind == Tok::Op && tok_.text == op; }

    // Children must be added before their parent: its height is taken from theirs, without walking
    // the tree. A negative index means no child.
    int add(Formula::Node n) {
        // Evaluation recurses over the tree: bound its height.
        for (int k : {n.a, n.b, n.c})
            if (k >= 0) n.depth = std::max(n.depth, f_.nodes_[k].depth + 1);
        if (n.depth > kMaxTreeHeight) fail("formula nests too deep");
        f_.nodes_.push_back(n);
        return static_cast<int>(f_.nodes_.size() - 1);
    }
    int bin(Formula::Op op, int a, int b) {
        Formula::Node n(op);
        n.a = a;
        n.b = b;
        return add(n);
    }
    // Applies to the finished tree, where enter() limits the parser. A chain such as 1+1+1 is
    // parsed in a loop at constant depth, yet each operator makes the tree one level taller.
    static constexpr int kMaxTreeHeight = 512;
    // depth counts brackets, conditionals and unary operators, which are what recurses in the parser
    void enter(int depth) {
        if (depth > GenApi::LoadLimits::kMaxFormulaDepth) fail("brackets nest too deep");
    }

    int ternary(int d) {
        enter(d);
        int c = logOr(d);
        if (tok_.kind == Tok::Question) {
            next();
            int a = ternary(d + 1);
            if (tok_.kind != Tok::Colon) fail("':' expected");
            next();
            // Parsing the last branch as a full conditional makes chains group to the right: a ? b
            // : c ? d : e is a ? b : (c ? d : e).
            int b = ternary(d + 1);
            Formula::Node n(Formula::Cond);
            n.a = c;
            n.b = a;
            n.c = b;
            return add(n);
        }
        return c;
    }

    // Binary levels from the loosest to the tightest binding.
    struct Level {
        std::string_view ops[4];
        Formula::Op codes[4];
    };
    // Each row lists operators of equal precedence, with codes at matching positions. An empty
    // string ends a row that has fewer than four.
    static const Level* levels() {
        static const Level l[] = {
            {{"||"}, {Formula::LogOr}},
            {{"&&"}, {Formula::LogAnd}},
            {{"|"}, {Formula::BitOr}},
            {{"^"}, {Formula::BitXor}},
            {{"&"}, {Formula::BitAnd}},
            {{"=", "<>"}, {Formula::Eq, Formula::Ne}},
            {{"<", ">", "<=", ">="}, {Formula::Lt, Formula::Gt, Formula::Le, Formula::Ge}},
            {{"<<", ">>"}, {Formula::Shl, Formula::Shr}},
            {{"+", "-"}, {Formula::Add, Formula::Sub}},
            {{"*", "/", "%"}, {Formula::Mul, Formula::Div, Formula::Mod}},
        };
        return l;
    }
    // Must equal the number of rows in levels(), because binary() moves on to unary() at this
    // level and would otherwise skip a row or read past the table.
    static constexpr int kLevels = 10;

    int logOr(int d) { return binary(0, d); }

    // The depth is passed on unchanged, since the descent through the levels is bounded by
    // kLevels.
    int binary(int level, int d) {
        if (level == kLevels) return unary(d);
        int left = binary(level + 1, d);
        for (;;) {
            if (tok_.kind != Tok::Op) return left;
            const Level& L = levels()[level];
            int found = -1;
            for (int k = 0; k < 4 && !L.ops[k].empty(); ++k)
                if (tok_.text == L.ops[k]) found = k;
            if (found < 0) return left;
            next();
            // The right operand is parsed one level tighter, so operators of equal rank stay in
            // this loop and group to the left: 10-4-3 is (10-4)-3, which is 3.
            int right = binary(level + 1, d);
            left = bin(L.codes[found], left, right);
        }
    }

    int unary(int d) {
        enter(d);
        if (tok_.kind == Tok::Op) {
            Formula::Op op;
            if (tok_.text == "-") op = Formula::Neg;
            else if (tok_.text == "+") op = Formula::Plus;
            else if (tok_.text == "~") op = Formula::BitNot;
            else if (tok_.text == "!") op = Formula::LogNot;
            else fail("operand expected");
            next();
            // The operand includes a following power, so the sign is applied last: -2**2 is
            // -(2**2), which is -4.
            int a = unary(d + 1);
            Formula::Node n(op);
            n.a = a;
            return add(n);
        }
        return power(d);
    }

    int power(int d) {
        int base = primary(d);
        if (isOp("**")) {
            next();
            // The exponent is a unary expression. This permits 2**-1 and makes powers group to the
            // right: 2**3**2 is 2**9, which is 512.
            int e = unary(d + 1);
            return bin(Formula::Pow, base, e);
        }
        return base;
    }

    int primary(int d) {
        if (tok_.kind == Tok::Number) {
            Formula::Node n(Formula::Const);
            n.value = tok_.num;
            next();
            return add(n);
        }
        if (tok_.kind == Tok::LParen) {
            next();
            int e = ternary(d + 1);
            if (tok_.kind != Tok::RParen) fail("')' expected");
            next();
            return e;
        }
        if (tok_.kind != Tok::Ident) fail("operand expected");
        const std::string_view name = tok_.text;
        next();
        // A bracket after a name always means a function call, so a variable cannot be followed
        // directly by one.
        if (tok_.kind == Tok::LParen) {
            // The position in this list is stored in the node and cast to Fn by evalNode, so the
            // order must match that enumeration.
            static constexpr std::string_view fns[] = {"SGN", "NEG", "ATAN", "COS", "SIN", "TAN", "ABS", "EXP", "LN",
                                                       "LG", "SQRT", "TRUNC", "FLOOR", "CEIL", "ROUND", "ASIN", "ACOS"};
            int fn = -1;
            for (int k = 0; k < static_cast<int>(std::size(fns)); ++k)
                if (name == fns[k]) fn = k;
            if (fn < 0) fail("unknown function '" + std::string(name) + "'");
            next();
            Formula::Node n(Formula::Func);
            n.fn = static_cast<uint8_t>(fn);
            n.a = ternary(d + 1);
            // Only ROUND takes a second argument. For the others a comma is left standing and
            // fails the bracket test below.
            if (tok_.kind == Tok::Comma && fn == Formula::ROUND) {
                next();
                n.b = ternary(d + 1);
            }
            if (tok_.kind != Tok::RParen) fail("')' expected");
            next();
            return add(n);
        }
        // Variables are asked for first, so a description that defines a variable named E or PI
        // overrides the constant.
        int v = resolve_(name);
        if (v >= 0) {
            Formula::Node n(Formula::Var);
            n.var = v;
            return add(n);
        }
        Formula::Node n(Formula::Const);
        if (name == "PI") n.value = Num::ofFloat(3.14159265358979323846);
        else if (name == "E") n.value = Num::ofFloat(2.71828182845904523536);
        else if (name == "TRUE") n.value = Num::ofInt(1);
        else if (name == "FALSE") n.value = Num::ofInt(0);
        else fail("unknown variable '" + std::string(name) + "'");
        return add(n);
    }

    Formula& f_;
    std::string_view s_;
    const std::function<int(std::string_view)>& resolve_;
    size_t pos_ = 0;
    Token tok_;
};

void Formula::parse(std::string_view text, const std::function<int(std::string_view)>& resolve) {
    if (text.size() > GenApi::LoadLimits::kMaxFormulaLength)
        throw RuntimeException("formula error: formula longer than " +
                               std::to_string(GenApi::LoadLimits::kMaxFormulaLength) + " characters");
    nodes_.clear();
    // Set before parsing starts, so a formula that fails to parse does not keep the root of an
    // earlier one.
    root_ = -1;
    FormulaParser p(*this, text, resolve);
    root_ = p.run();
}

void Formula::throwError() const { throw RuntimeException(error_); }

namespace {

// Signed overflow is undefined in C++, so the sums are done unsigned and wrap: the largest int64_t
// plus 1 gives the smallest.
int64_t wrapAdd(int64_t a, int64_t b) { return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b)); }
int64_t wrapSub(int64_t a, int64_t b) { return static_cast<int64_t>(static_cast<uint64_t>(a) - static_cast<uint64_t>(b)); }
int64_t wrapMul(int64_t a, int64_t b) { return static_cast<int64_t>(static_cast<uint64_t>(a) * static_cast<uint64_t>(b)); }

// Shift counts wrap at 64, as the processors' shift instructions do.
int64_t shl(int64_t a, int64_t n) { return static_cast<int64_t>(static_cast<uint64_t>(a) << (n & 63)); }
// The sign is kept, so -8 shifted right by 1 gives -4. A count of 65 shifts by 1.
int64_t shr(int64_t a, int64_t n) { return a >> (n & 63); }

// NaN differs from 0.0 and therefore counts as true.
bool truth(const Num& v) { return v.isFloat ? v.d != 0.0 : v.i != 0; }

}  // namespace

// fm selects floating-point mode, in which operands are turned into doubles before use: 7/2 then
// gives 3.5 instead of 3. Comparisons and bit operations still return integers, so the result at
// the root may be an integer even in this mode.
Num Formula::evalNode(int idx, const std::function<Num(int)>& var, bool fm) const {
    const Node& n = nodes_[idx];
    auto ev = [&](int k) {
        Num r = evalNode(k, var, fm);
        if (fm && !r.isFloat) r = Num::ofFloat(static_cast<double>(r.i));
        return r;
    };
    switch (n.op) {
        case Const: return fm ? Num::ofFloat(n.value.asDouble()) : n.value;
        case Var: {
            Num r = var(n.var);
            return fm ? Num::ofFloat(r.asDouble()) : r;
        }
        // Only the chosen branch is evaluated, so x ? 1/x : 0 does no division when x is 0, and
        // variables of the other branch are not fetched.
        case Cond: return truth(ev(n.a)) ? ev(n.b) : ev(n.c);
        // The C++ operator stops after a false left side, so the variables on the right are then
        // not read. LogOr stops likewise after a true one.
        case LogAnd: return Num::ofInt(truth(ev(n.a)) && truth(ev(n.b)));
        case LogOr: return Num::ofInt(truth(ev(n.a)) || truth(ev(n.b)));
        case LogNot: return Num::ofInt(!truth(ev(n.a)));
        case Neg: {
            Num a = ev(n.a);
            // The smallest int64_t has no positive counterpart; wrapping gives the same value
            // back. NEG and ABS behave alike.
            return a.isFloat ? Num::ofFloat(-a.d) : Num::ofInt(wrapSub(0, a.i));
        }
        case Plus: return ev(n.a);
        case BitNot: {
            Num a = ev(n.a);
            return Num::ofInt(~a.asInt());
        }
        case Func: {
            Num a = ev(n.a);
            const double x = a.asDouble();
            switch (static_cast<Fn>(n.fn)) {
                case SGN: return a.isFloat ? Num::ofFloat(x > 0 ? 1.0 : (x < 0 ? -1.0 : 0.0)) : Num::ofInt(a.i > 0 ? 1 : (a.i < 0 ? -1 : 0));
                case NEG: return a.isFloat ? Num::ofFloat(-x) : Num::ofInt(wrapSub(0, a.i));
                case ABS: return a.isFloat ? Num::ofFloat(std::fabs(x)) : Num::ofInt(a.i < 0 ? wrapSub(0, a.i) : a.i);
                case ATAN: return Num::ofFloat(std::atan(x));
                case COS: return Num::ofFloat(std::cos(x));
                case SIN: return Num::ofFloat(std::sin(x));
                case TAN: return Num::ofFloat(std::tan(x));
                case ASIN: return Num::ofFloat(std::asin(x));
                case ACOS: return Num::ofFloat(std::acos(x));
                case EXP: return Num::ofFloat(std::exp(x));
                case LN: return Num::ofFloat(std::log(x));
                case LG: return Num::ofFloat(std::log10(x));
                case SQRT: return Num::ofFloat(std::sqrt(x));
                // An integer is already whole and is returned as it is, which avoids the loss of
                // digits above 2^53.
                case TRUNC: return a.isFloat ? Num::ofFloat(std::trunc(x)) : a;
                case FLOOR: return a.isFloat ? Num::ofFloat(std::floor(x)) : a;
                case CEIL: return a.isFloat ? Num::ofFloat(std::ceil(x)) : a;
                case ROUND: {
                    // Without a second argument ROUND goes to a whole number, with halves away
                    // from zero: 2.5 gives 3 and -2.5 gives -3.
                    if (n.b < 0) return a.isFloat ? Num::ofFloat(std::round(x)) : a;
                    // The second argument is a number of decimals: ROUND(2.36, 1) scales to 23.6,
                    // rounds to 24 and returns 2.4. This form gives a double even for an integer.
                    const double scale = std::pow(10.0, ev(n.b).asDouble());
                    return Num::ofFloat(std::round(x * scale) / scale);
                }
            }
            return a;
        }
        default: break;
    }
    // What remains are the binary operators, which need both sides. The conditional and the
    // logical operators returned above because they may skip one.
    const Num a = ev(n.a);
    const Num b = ev(n.b);
    // One floating-point side makes the whole operation floating-point.
    const bool flt = a.isFloat || b.isFloat;
    const double x = a.asDouble(), y = b.asDouble();
    switch (n.op) {
        case Add: return flt ? Num::ofFloat(x + y) : Num::ofInt(wrapAdd(a.i, b.i));
        case Sub: return flt ? Num::ofFloat(x - y) : Num::ofInt(wrapSub(a.i, b.i));
        case Mul: return flt ? Num::ofFloat(x * y) : Num::ofInt(wrapMul(a.i, b.i));
        case Div:
            // An integer division by zero is done in floating point (infinity or NaN), which the final
            // integer conversion saturates.
            if (flt || b.i == 0) return Num::ofFloat(x / y);
            // Dividing the smallest int64_t by -1 overflows and stops the program on some
            // processors; the wrapping negation gives that smallest value instead.
            if (b.i == -1) return Num::ofInt(wrapSub(0, a.i));
            // Integer division cuts towards zero, and the remainder takes the sign of the left
            // side: -7/2 is -3 and -7%2 is -1.
            return Num::ofInt(a.i / b.i);
        case Mod:
            if (flt || b.i == 0) return Num::ofFloat(std::fmod(x, y));
            // The remainder of a division by -1 is 0 for every integer, and computing it has the
            // same overflow as the division.
            if (b.i == -1) return Num::ofInt(0);
            return Num::ofInt(a.i % b.i);
        case Pow:
            if (!flt && b.i >= 0) {
                int64_t r = 1, base = a.i;
                // Squares the base once per exponent bit, so even a huge exponent takes at most 63
                // rounds. For 3**5, r becomes 3, base goes to 9 and 81, and r ends at 3*81 = 243.
                // Overflow wraps.
                for (int64_t e = b.i; e > 0; e >>= 1) {
                    if (e & 1) r = wrapMul(r, base);
                    if (e > 1) base = wrapMul(base, base);
                }
                return Num::ofInt(r);
            }
            // Also taken by integers with a negative exponent, so 2**-1 gives 0.5 and not 0.
            return Num::ofFloat(std::pow(x, y));
        // Shifts and bit operations have no floating-point form, so their operands go through
        // asInt: 6.9 & 3 is 6 & 3, which is 2.
        case Shl: return Num::ofInt(shl(a.asInt(), b.asInt()));
        case Shr: return Num::ofInt(shr(a.asInt(), b.asInt()));
        case BitAnd: return Num::ofInt(a.asInt() & b.asInt());
        case BitOr: return Num::ofInt(a.asInt() | b.asInt());
        case BitXor: return Num::ofInt(a.asInt() ^ b.asInt());
        // Two integers are compared as integers, because 2^53 and 2^53 + 1 would be equal as
        // doubles.
        case Lt: return Num::ofInt(flt ? x < y : a.i < b.i);
        case Gt: return Num::ofInt(flt ? x > y : a.i > b.i);
        case Le: return Num::ofInt(flt ? x <= y : a.i <= b.i);
        case Ge: return Num::ofInt(flt ? x >= y : a.i >= b.i);
        case Eq: return Num::ofInt(flt ? x == y : a.i == b.i);
        case Ne: return Num::ofInt(flt ? x != y : a.i != b.i);
        default: break;
    }
    throw RuntimeException("formula error: bad operator");
}

}  // namespace GenApi::detail
