// Loading descriptions: plain and zipped, from memory and from files, and every bound on bad input.
#include "test_support.h"

#include <cxp_testing/temp_folder.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using namespace GenApi;
using genapi_test::describe;
using genapi_test::makeZip;

const char* kBody = R"(<Integer Name="Answer"><Value>42</Value></Integer>)";

// Expects a loaded map that has an integer node named Answer. With another node type the cast
// gives null and the call would crash the test.
int64_t answer(CNodeMapRef& map) { return dynamic_cast<IInteger*>(map._GetNode("Answer"))->GetValue(); }

TEST(Load, PlainAndZippedFromMemoryAndFiles) {
    const std::string xml = describe(kBody);
    const std::string zip = makeZip("Camera.xml", xml);
    // Differs from the first archive in three ways at once: a folder in the name, an extension in
    // capitals, and an entry that is stored instead of compressed.
    const std::string stored = makeZip("dir/Camera.XML", xml, true);
    cxp::test::temp_folder dir("genapi_test");
    const std::string xmlFile = dir.write("a.xml", xml).string();
    const std::string zipFile = dir.write("a.zip", zip).string();

    CNodeMapRef a, b, c, d, e, g;
    a._LoadXMLFromString(xml.c_str());
    b._LoadXMLFromZIPData(zip.data(), zip.size());
    c._LoadXMLFromZIPData(stored.data(), stored.size());
    d._LoadXMLFromFile(xmlFile.c_str());
    e._LoadXMLFromZIPFile(zipFile.c_str());
    // The factory is not told the format here, so it has to recognise the zip data from its
    // contents.
    g = CNodeMapFactory(ContentType_Auto, zip.data(), zip.size(), CacheUsage_Ignore).CreateNodeMap();
    for (CNodeMapRef* m : {&a, &b, &c, &d, &e, &g}) EXPECT_EQ(answer(*m), 42);
    CNodeMapFactory::ClearCache();
}

TEST(Load, ArchivePrefersTheXmlEntry) {
    // The folder entry is skipped, readme.txt becomes the provisional choice, and Camera.xml then
    // replaces it. Taking the first file would hand "not xml" to the parser.
    const std::string zip = makeZip({{"docs/", ""}, {"readme.txt", "not xml"}, {"Camera.xml", describe(kBody)}});
    CNodeMapRef map;
    map._LoadXMLFromZIPData(zip.data(), zip.size());
    EXPECT_EQ(answer(map), 42);
}

TEST(Load, FactoryMakesIndependentMaps) {
    const std::string xml = describe(kBody);
    CNodeMapFactory factory(ContentType_Xml, xml.data(), xml.size());
    EXPECT_FALSE(factory.IsEmpty());
    CNodeMapRef one(factory.CreateNodeMap("Device"));
    CNodeMapRef two(factory.CreateNodeMap("Other"));
    // Changing the value in one map must not reach the other, although both come from the same
    // factory and text.
    dynamic_cast<IInteger*>(one._GetNode("Answer"))->SetValue(1);
    EXPECT_EQ(answer(two), 42);
    EXPECT_EQ(two._GetDeviceName(), "Other");
    EXPECT_TRUE(CNodeMapFactory().IsEmpty());
    // An empty factory can be created and queried. The failure comes when a map is requested from
    // it.
    EXPECT_THROW(CNodeMapFactory().CreateNodeMap(), GenICam::RuntimeException);
    gcstring_vector versions;
    CNodeMapFactory::GetSupportedSchemaVersions(versions);
    EXPECT_FALSE(versions.empty());
}

TEST(NodeMapRef, LookupAndReferenceRules) {
    CNodeMapRef empty;
    // Written with try and catch instead of EXPECT_THROW because the exact message is part of what
    // is checked.
    try {
        empty._GetNode("Answer");
        FAIL() << "no exception";
    } catch (const GenICam::AccessException& e) {
        EXPECT_STREQ(e.GetDescription(), "Feature not present (reference not valid)");
    }
    CNodeMapRef map;
    map._LoadXMLFromString(describe(kBody).c_str());
    // With a valid map an unknown or empty name gives null. The exception above is reserved for a
    // reference that has no map at all.
    EXPECT_EQ(map._GetNode("NoSuchNode"), nullptr);
    EXPECT_EQ(map._GetNode(""), nullptr);
    try {
        // A reference that already holds a map refuses a second load and keeps the first one,
        // which the steps below go on using.
        map._LoadXMLFromString(describe(kBody).c_str());
        FAIL() << "no exception";
    } catch (const GenICam::RuntimeException& e) {
        EXPECT_STREQ(e.GetDescription(), "Node map already created");
    }
    CNodeMapRef copy = map;  // copies share the map
    dynamic_cast<IInteger*>(copy._GetNode("Answer"))->SetValue(7);
    EXPECT_EQ(answer(map), 7);
    NodeList_t nodes;
    map._GetNodes(nodes);
    EXPECT_EQ(nodes.size(), 2u);  // the port and the integer
    // Gives up this reference only. The copy still holds the map and reads the 7 that was written
    // through it.
    map._Destroy();
    EXPECT_FALSE(map._IsValid());
    EXPECT_EQ(answer(copy), 7);
}

TEST(Load, UnknownElementsAreSkipped) {
    CNodeMapRef map;
    // Three kinds of surroundings are mixed in: an unknown node, which yields no node, an unknown
    // child inside a known node, which must not disturb its Value, and a Group, whose inner node
    // is still registered.
    map._LoadXMLFromString(describe(R"(<FancyNode Name="F"><Foo/></FancyNode>
        <Integer Name="Answer"><Vendor>x</Vendor><Value>42</Value></Integer>
        <Group Comment="g"><Integer Name="InGroup"><Value>1</Value></Integer></Group>)").c_str());
    EXPECT_EQ(answer(map), 42);
    EXPECT_EQ(map._GetNode("F"), nullptr);
    EXPECT_NE(map._GetNode("InGroup"), nullptr);
}

// The message is a fragment that must occur in the exception text, so the test pins down the
// reason for a refusal and not just that one happened.
struct BadInput {
    const char* what;
    std::string data;
    bool zipped;
    const char* message;
};

// Opens and closes the given number of Group elements with nothing inside, so nesting depth is the
// sole thing wrong with the result.
std::string nested(int depth) {
    std::string s;
    for (int k = 0; k < depth; ++k) s += "<Group>";
    for (int k = 0; k < depth; ++k) s += "</Group>";
    return describe(s);
}

std::string bomb() {
    // 8 MB of blanks deflate to about 8 KB: a ratio far above the bound.
    return makeZip("bomb.xml", std::string(8u << 20, ' '));
}

TEST(Load, BadInputIsAClearExceptionNeverACrash) {
    const std::string xml = describe(kBody);
    std::string truncated = makeZip("a.xml", xml);
    // Cutting off the second half removes the end record. The expected message is just the common
    // prefix of the archive errors, because the exact complaint depends on the bytes left.
    truncated.resize(truncated.size() / 2);
    // The archive cases fail at successive stages of the extraction. Empty input is below the
    // 22-byte minimum, 100 letters pass that but hold no end record, a size declared 10 bytes too
    // large fails after inflating, and a wrong CRC fails at the very last check.
    const BadInput cases[] = {
        {"malformed XML", describe("<Integer Name=\"A\"><Value>1</Value>"), false, "malformed XML"},
        {"wrong root", "<Camera/>", false, "RegisterDescription"},
        {"empty text", "", false, "malformed XML"},
        {"schema 2", "<RegisterDescription SchemaMajorVersion=\"2\"/>", false, "schema"},
        {"duplicate name", describe(R"(<Integer Name="A"><Value>1</Value></Integer><Integer Name="A"><Value>2</Value></Integer>)"), false, "defined twice"},
        {"node without name", describe("<Integer><Value>1</Value></Integer>"), false, "no Name"},
        {"bad number", describe("<Integer Name=\"A\"><Value>twelve</Value></Integer>"), false, "no integer"},
        {"deep nesting", nested(LoadLimits::kMaxElementDepth + 5), false, "nest deeper"},
        {"crc mismatch", makeZip("a.xml", xml, false, 1), true, "CRC"},
        {"declared size wrong", makeZip("a.xml", xml, false, 0, static_cast<uint32_t>(xml.size() + 10)), true, "declared size"},
        {"zip bomb", bomb(), true, "beyond the limit"},
        {"truncated zip", truncated, true, "zip archive error"},
        {"not a zip", std::string(100, 'x'), true, "no central directory"},
        {"empty zip", std::string(), true, "too short"},
    };
    for (const BadInput& c : cases) {
        SCOPED_TRACE(c.what);
        CNodeMapRef map;
        // Any exception type outside the GenICam family leaves the test body and fails the test,
        // so errors from lower layers must have been converted.
        try {
            if (c.zipped) map._LoadXMLFromZIPData(c.data.data(), c.data.size());
            else map._LoadXMLFromString(c.data.c_str());
            // ADD_FAILURE records the problem and goes on, so that one bad case does not hide the
            // ones after it.
            ADD_FAILURE() << "loaded";
        } catch (const GenICam::GenericException& e) {
            EXPECT_NE(std::string(e.GetDescription()).find(c.message), std::string::npos) << e.GetDescription();
        }
        // A failed load must leave the reference empty, not holding a half-built map.
        EXPECT_FALSE(map._IsValid());
    }
}

TEST(Load, FilesThatAreMissingOrTooLarge) {
    cxp::test::temp_folder dir("genapi_test");
    CNodeMapRef map;
    EXPECT_THROW(map._LoadXMLFromFile((dir / "missing.xml").c_str()), GenICam::RuntimeException);
    // A folder exists as a path but has no contents to load, so checking for existence alone would
    // not be enough.
    EXPECT_THROW(map._LoadXMLFromFile(dir.path().c_str()), GenICam::RuntimeException);  // a folder
    const std::string big = (dir / "big.xml").string();
    { std::ofstream(big) << ""; }
    // Extending an empty file with truncate gives it the size of one byte over the limit without
    // writing that much data. The ASSERT matters because with a smaller file the test would check
    // something else.
    ASSERT_EQ(truncate(big.c_str(), static_cast<off_t>(LoadLimits::kMaxInputBytes + 1)), 0);  // sparse
    try {
        map._LoadXMLFromFile(big.c_str());
        ADD_FAILURE() << "loaded";
    } catch (const GenICam::RuntimeException& e) {
        EXPECT_NE(std::string(e.GetDescription()).find("larger than the limit"), std::string::npos);
    }
}

// A and B refer to each other and K refers to itself. Loading accepts this, and the cycle is
// reported when a value or an access mode is asked for.
TEST(Load, ReferenceCyclesFailOnAccessNotWithACrash) {
    genapi_test::Fixture f(R"(
      <Integer Name="A"><pValue>B</pValue></Integer>
      <Integer Name="B"><pValue>A</pValue></Integer>
      <IntSwissKnife Name="K"><pVariable Name="V">K</pVariable><Formula>V + 1</Formula></IntSwissKnife>
      <Integer Name="UsesCycle"><pIsAvailable>K</pIsAvailable><Value>1</Value></Integer>)");
    EXPECT_THROW(f.get<IInteger>("A")->GetValue(), GenICam::GenericException);
    EXPECT_THROW(f.get<INode>("A")->GetAccessMode(), GenICam::GenericException);
    // Verify is off here, so the failure cannot depend on the checks that verification adds.
    EXPECT_THROW(f.get<IInteger>("A")->SetValue(1, false), GenICam::GenericException);
    EXPECT_THROW(f.get<IInteger>("K")->GetValue(), GenICam::GenericException);
    // A condition that cannot be evaluated makes its node unavailable.
    EXPECT_EQ(f.get<INode>("UsesCycle")->GetAccessMode(), NA);
}

TEST(Load, RangeQueriesOnReferenceCyclesFailNotCrash) {
    // Range and length queries need no read access, so they reach a cycle of value nodes directly.
    genapi_test::Fixture f(R"(
      <Integer Name="A"><pValue>B</pValue></Integer>
      <Integer Name="B"><pValue>A</pValue></Integer>
      <String Name="S"><pValue>T</pValue></String>
      <String Name="T"><pValue>S</pValue></String>
      <Integer Name="Plain"><Value>5</Value><Min>1</Min><Max>9</Max></Integer>)");
    auto* a = f.get<IInteger>("A");
    // The expected type is narrower than in the test above, where any GenICam exception will do.
    EXPECT_THROW(a->GetMin(), GenICam::RuntimeException);
    EXPECT_THROW(a->GetMax(), GenICam::RuntimeException);
    EXPECT_THROW(a->GetInc(), GenICam::RuntimeException);
    // S and T form the same kind of loop through string nodes, which follow their own link and so
    // need a bound of their own.
    EXPECT_THROW(f.get<IString>("S")->GetMaxLength(), GenICam::RuntimeException);
    EXPECT_EQ(f.get<IInteger>("Plain")->GetMax(), 9);  // the map stays usable
}

TEST(Load, ConvertersWithoutAValueNodeFailNotCrash) {
    // A converter whose pValue is missing or names no node: its range, and a formula reading it (which does not
    // ask its access first), fail with an exception.
    genapi_test::Fixture f(R"(
      <Converter Name="C"><FormulaTo>FROM</FormulaTo><FormulaFrom>TO</FormulaFrom><pValue>Missing</pValue></Converter>
      <IntConverter Name="I"><FormulaTo>FROM</FormulaTo><FormulaFrom>TO</FormulaFrom></IntConverter>
      <IntSwissKnife Name="K"><pVariable Name="X">I</pVariable><Formula>X + 1</Formula></IntSwissKnife>
      <SwissKnife Name="S"><pVariable Name="X">C</pVariable><Formula>X * 2</Formula></SwissKnife>)");
    EXPECT_EQ(f.get<INode>("C")->GetAccessMode(), NI);
    EXPECT_THROW(f.get<IFloat>("C")->GetMin(), GenICam::AccessException);
    EXPECT_THROW(f.get<IFloat>("C")->GetMax(), GenICam::AccessException);
    EXPECT_THROW(f.get<IInteger>("I")->GetMin(), GenICam::AccessException);
    EXPECT_THROW(f.get<IInteger>("K")->GetValue(), GenICam::AccessException);
    EXPECT_THROW(f.get<IFloat>("S")->GetValue(), GenICam::AccessException);
}

TEST(Load, DeepEvaluationChainsAreBounded) {
    // Twenty formulas of height 200 feeding each other need more nesting than an access may use: the
    // read fails with an exception instead of exhausting the stack; a short chain of them still reads.
    std::string tail;
    // The tail adds 200 to whatever V is, so node K<k> is worth 200 times k.
    for (int k = 0; k < 200; ++k) tail += " + 1";
    std::string body = R"(<Integer Name="K0"><Value>0</Value></Integer>)";
    for (int k = 1; k <= 20; ++k)
        body += "<IntSwissKnife Name=\"K" + std::to_string(k) + "\"><pVariable Name=\"V\">K" + std::to_string(k - 1) +
                "</pVariable><Formula>V" + tail + "</Formula></IntSwissKnife>";
    genapi_test::Fixture f(body);
    // K2 evaluates K1 inside its own formula and gives 400, which shows that moderate chaining is
    // allowed. K20 would be 4000 but needs about ten times the nesting.
    EXPECT_EQ(f.get<IInteger>("K2")->GetValue(), 400);
    EXPECT_THROW(f.get<IInteger>("K20")->GetValue(), GenICam::RuntimeException);
}

TEST(Load, ReferencesThatFanOutAndMeetAgainDoNotHang) {
    // Each level reads the one below twice: 2^60 evaluations without a bound.
    std::string body = R"(<Integer Name="D0"><Value>1</Value></Integer>)";
    // Each level adds the one below to itself, so D<k> is worth 2 to the power k and costs about
    // as many evaluations. The chain is just 60 levels deep, so a limit on depth alone would not
    // stop it.
    for (int k = 1; k <= 60; ++k) {
        const std::string below = "D" + std::to_string(k - 1);
        body += "<IntSwissKnife Name=\"D" + std::to_string(k) + "\"><pVariable Name=\"A\">" + below +
                "</pVariable><pVariable Name=\"B\">" + below + "</pVariable><Formula>A + B</Formula></IntSwissKnife>";
    }
    genapi_test::Fixture f(body);
    // 2 to the power 10 is 1024, which must still be within the allowed work.
    EXPECT_EQ(f.get<IInteger>("D10")->GetValue(), 1024);
    EXPECT_THROW(f.get<IInteger>("D60")->GetValue(), GenICam::RuntimeException);
    // Reading 8 after the failure shows that the work counted for D60 is not held against later
    // reads.
    EXPECT_EQ(f.get<IInteger>("D3")->GetValue(), 8);  // the map stays usable
}

}  // namespace
