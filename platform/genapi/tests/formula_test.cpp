// The formula language of SwissKnife, IntSwissKnife and the converters.
#include "test_support.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

using namespace GenApi;

// One formula with two expected results, because the same text is evaluated by an integer node and
// by a float node. "X / 4" with X = 6 gives 1 in the first and 1.5 in the second.
struct FormulaCase {
    const char* formula;
    int64_t asInt;    // IntSwissKnife result
    double asFloat;   // SwissKnife result
};

// Variables: X = 6, Y = -4 (integers), F = 2.5 (float).
const FormulaCase kCases[] = {
    {"1 + 2 * 3", 7, 7},
    {"(1 + 2) * 3", 9, 9},
    {"X / 4", 1, 1.5},
    {"X % 4", 2, 2},
    {"2 ** 10", 1024, 1024},
    {"2 ** 3 ** 2", 512, 512},
    {"-X + 1", -5, -5},
    {"0x10 | 0x01", 17, 17},
    {"0xF0 & 0x3C", 0x30, 0x30},
    {"5 ^ 1", 4, 4},
    {"~0", -1, -1},
    {"1 << 4", 16, 16},
    {"256 >> 4", 16, 16},
    {"1 + 2 << 1", 6, 6},
    {"X > 5 && Y < 0", 1, 1},
    {"X = 6 || 0", 1, 1},
    {"X <> 6", 0, 0},
    {"X >= 6", 1, 1},
    {"X <= 5", 0, 0},
    {"!X", 0, 0},
    {"X > 3 ? 10 : 20", 10, 10},
    {"X < 3 ? 10 : Y < 0 ? 30 : 40", 30, 30},
    {"ABS(Y)", 4, 4},
    {"SGN(Y)", -1, -1},
    {"NEG(X)", -6, -6},
    {"TRUNC(F)", 2, 2},
    {"FLOOR(0 - F)", -3, -3},
    {"CEIL(F)", 3, 3},
    {"ROUND(F)", 3, 3},
    {"ROUND(1.23456, 2)", 1, 1.23},
    {"SQRT(16)", 4, 4},
    {"EXP(0)", 1, 1},
    {"LN(E)", 1, 1},
    {"LG(1000)", 3, 3},
    {"COS(0)", 1, 1},
    {"ATAN(1) * 4", 3, 3.14159265358979323846},
    {"PI", 3, 3.14159265358979323846},
    {"F * 2", 5, 5},
    {"1.5e1", 15, 15},
    {"K + TWICE", 1000 + 12, 1000 + 12},
    {"(X=6)&(Y=-4)", 1, 1},
    {"X / 0", INT64_MAX, INFINITY},
    {"1 << 65", 2, 2},
    {"0xFFFFFFFFFFFFFFFF", -1, -1},
};

// Builds one description for the whole table. Case k becomes the nodes I<k> and S<k>, and the test
// finds them again by that index, so both loops must run over the table in the same order.
std::string fixtureBody() {
    std::string body = R"(
      <Integer Name="XN"><Value>6</Value></Integer>
      <Integer Name="YN"><Value>-4</Value></Integer>
      <Float Name="FN"><Value>2.5</Value></Float>)";
    for (size_t k = 0; k < std::size(kCases); ++k) {
        // Each node gets the same variables, whether its formula uses them or not. TWICE is itself
        // a formula over X and gives 12, so "K + TWICE" is 1012. UNUSED builds on TWICE but
        // appears in no formula.
        const std::string vars = R"(<pVariable Name="X">XN</pVariable><pVariable Name="Y">YN</pVariable><pVariable Name="F">FN</pVariable>
          <Constant Name="K">1000</Constant><Expression Name="TWICE">X * 2</Expression><Expression Name="UNUSED">TWICE + 1</Expression>)";
        std::string f = kCases[k].formula;
        std::string esc;
        // Operators such as < and && are markup characters in XML. "X <> 6" is written as "X
        // &lt;&gt; 6", without which the description would not parse.
        for (char c : f) esc += c == '<' ? "&lt;" : c == '>' ? "&gt;" : c == '&' ? "&amp;" : std::string(1, c);
        body += "<IntSwissKnife Name=\"I" + std::to_string(k) + "\">" + vars + "<Formula>" + esc + "</Formula></IntSwissKnife>\n";
        body += "<SwissKnife Name=\"S" + std::to_string(k) + "\">" + vars + "<Formula>" + esc + "</Formula></SwissKnife>\n";
    }
    return body;
}

TEST(Formula, OperatorsFunctionsAndConstantsInIntegerAndFloatNodes) {
    genapi_test::Fixture f(fixtureBody());
    for (size_t k = 0; k < std::size(kCases); ++k) {
        SCOPED_TRACE(kCases[k].formula);
        auto* i = f.get<IInteger>(("I" + std::to_string(k)).c_str());
        auto* s = f.get<IFloat>(("S" + std::to_string(k)).c_str());
        // In the integer node "ATAN(1) * 4" must give 3: the product is cut to an integer at the
        // end. Cutting ATAN(1) first would give 0.
        EXPECT_EQ(i->GetValue(), kCases[k].asInt);
        // Infinity needs its own check, because the difference of two infinities is NaN and would
        // fail any tolerance.
        if (std::isinf(kCases[k].asFloat)) EXPECT_TRUE(std::isinf(s->GetValue()));
        else EXPECT_NEAR(s->GetValue(), kCases[k].asFloat, 1e-9);
        EXPECT_EQ(dynamic_cast<INode*>(i)->GetAccessMode(), RO);
    }
}

TEST(Formula, FollowsItsVariables) {
    genapi_test::Fixture f(R"(
      <IntReg Name="R"><Address>0</Address><Length>4</Length><AccessMode>RW</AccessMode><pPort>Device</pPort></IntReg>
      <IntSwissKnife Name="K"><pVariable Name="V">R</pVariable><pVariable Name="VMAX">R.Max</pVariable><Formula>VMAX - V</Formula></IntSwissKnife>)");
    // The register has no byte order given and is read low byte first, so these bytes mean 1. The
    // maximum of an unsigned 4-byte register is 0xFFFFFFFF, hence the expected difference.
    f.port.set(0, {1, 0, 0, 0});
    EXPECT_EQ(f.get<IInteger>("K")->GetValue(), 0xFFFFFFFFll - 1);
    // The second read of K must see this write, so a result kept from the first read would fail
    // the test.
    f.get<IInteger>("R")->SetValue(5);
    EXPECT_EQ(f.get<IInteger>("K")->GetValue(), 0xFFFFFFFFll - 5);
}

// Covers syntax errors, an unknown function and variable, a formula one character over the length
// limit, and 300 nested parentheses. The map must still load.
TEST(Formula, BrokenFormulasDisableOnlyTheirNode) {
    const std::string longFormula(LoadLimits::kMaxFormulaLength + 1, '1');
    std::string deep;
    for (int k = 0; k < 300; ++k) deep += "(";
    deep += "1";
    for (int k = 0; k < 300; ++k) deep += ")";
    const char* bad[] = {"1 +", "(1", "FOO(1)", "Q + 1", "1 ? 2", "3 $ 4", "0x", longFormula.c_str(), deep.c_str()};
    // UsesBroken takes its availability from B0, whose formula is "1 +", to show how a broken
    // formula affects a node that depends on it.
    std::string body = R"(<Integer Name="Ok"><Value>1</Value></Integer>
      <Integer Name="UsesBroken"><pIsAvailable>B0</pIsAvailable><Value>5</Value></Integer>)";
    for (size_t k = 0; k < std::size(bad); ++k)
        body += "<IntSwissKnife Name=\"B" + std::to_string(k) + "\"><Formula>" + bad[k] + "</Formula></IntSwissKnife>\n";
    genapi_test::Fixture f(body);
    for (size_t k = 0; k < std::size(bad); ++k) {
        SCOPED_TRACE(k);
        auto* n = f.get<IInteger>(("B" + std::to_string(k)).c_str());
        // The broken node itself is NI, while the node that merely depends on it is NA. The two
        // modes must not be mixed up.
        EXPECT_EQ(dynamic_cast<INode*>(n)->GetAccessMode(), NI);
        EXPECT_THROW(n->GetValue(), GenICam::GenericException);
    }
    EXPECT_EQ(f.get<INode>("UsesBroken")->GetAccessMode(), NA);
    EXPECT_EQ(f.get<IInteger>("Ok")->GetValue(), 1);
}

TEST(Formula, LongFlatChainsEvaluate) {
    // Hundreds of terms side by side are fine.
    std::string sum = "0";
    // 401 terms in a row must give 400, although 300 nested parentheses are refused above. A long
    // chain of operators must not count as deep nesting.
    for (int k = 0; k < 400; ++k) sum += " + 1";
    genapi_test::Fixture f("<IntSwissKnife Name=\"K\"><Formula>" + sum + "</Formula></IntSwissKnife>");
    EXPECT_EQ(f.get<IInteger>("K")->GetValue(), 400);
}

}  // namespace
