// The same descriptions loaded by this library and by aravis, against the same register contents,
// give the same feature values and leave the same register bytes after the same writes.
#include "aravis_oracle.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>

namespace {

using namespace GenApi;

// Both memories have this size, so they can be compared as whole vectors. Registers in the fixture
// must lie below this address.
constexpr size_t kMemory = 0x400;

// Serves register access for our node map from a byte vector that it does not own.
class VectorPort : public IPort {
public:
    explicit VectorPort(std::vector<uint8_t>& m) : mem(m) {}
    EAccessMode GetAccessMode() const override { return RW; }
    void Read(void* b, int64_t a, int64_t n) override {
        // A request that crosses the end is refused whole instead of being cut short. Reading 4
        // bytes at 0x3FE would end at 0x402, beyond 0x400, and throws.
        if (a < 0 || a + n > static_cast<int64_t>(mem.size())) throw std::invalid_argument("out of memory range");
        std::memcpy(b, mem.data() + a, static_cast<size_t>(n));
    }
    void Write(const void* b, int64_t a, int64_t n) override {
        if (a < 0 || a + n > static_cast<int64_t>(mem.size())) throw std::invalid_argument("out of memory range");
        std::memcpy(mem.data() + a, b, static_cast<size_t>(n));
    }
    // A reference and not a copy, so bytes changed directly in the vector are what the next port
    // read returns. The vector must outlive the port.
    std::vector<uint8_t>& mem;
};

// The counterpart of VectorPort::Read for aravis. It reports a bad range through its return value
// instead of an exception, and ctx is the vector given to oracle_load.
int oracleRead(void* ctx, uint64_t a, uint32_t n, void* b) {
    auto& mem = *static_cast<std::vector<uint8_t>*>(ctx);
    if (a + n > mem.size()) return -1;
    std::memcpy(b, mem.data() + a, n);
    return 0;
}
int oracleWrite(void* ctx, uint64_t a, uint32_t n, const void* b) {
    auto& mem = *static_cast<std::vector<uint8_t>*>(ctx);
    // The range is checked before the copy, so a refused write leaves the memory unchanged.
    if (a + n > mem.size()) return -1;
    std::memcpy(mem.data() + a, b, n);
    return 0;
}

// The path starts at the source folder, so the working directory of the test does not matter. A
// file that cannot be opened yields an empty string, not an exception.
std::string readFixture(const char* name) {
    std::ifstream in(std::string(CXP_SOURCE_DIR) + "/platform/genapi/tests/fixtures/" + name, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Values are compared as text with nine significant digits, which hides rounding differences
// further down. One third becomes 0.333333333 on both sides.
std::string fmtDouble(double d) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.9g", d);
    return buf;
}

// Holds one description loaded twice, each map with its own register memory. Writes go to both
// maps separately, and compareAll then checks values and bytes.
class Differential {
public:
    explicit Differential(const std::string& xml) : oursMem(kMemory), theirMem(kMemory), port(oursMem) {
        // The pattern gives neighbouring bytes different values: 11, 48, 85 and so on. As 37 is
        // odd, no value repeats within 256 bytes, so a read from a slightly wrong address shows
        // up. theirMem is still all zero here, so poke or sync must run before the first
        // comparison.
        for (size_t k = 0; k < kMemory; ++k) oursMem[k] = static_cast<uint8_t>((k * 37 + 11) & 0xff);
        ours._LoadXMLFromString(xml.c_str());
        ours._Connect(&port);
        // aravis keeps working on this vector object. Later assignments to theirMem replace its
        // contents but not the object, so the pointer stays valid.
        theirs = oracle_load(xml.data(), xml.size(), &theirMem, oracleRead, oracleWrite);
    }
    // The destructor body runs before the members are destroyed, so theirMem still exists while
    // the aravis map is freed.
    ~Differential() { oracle_free(theirs); }

    // Changes registers behind the back of both maps. The whole of our memory is copied over,
    // which also wipes out earlier differences, so it belongs in the setup and not between
    // compared steps. The bytes must fit below kMemory, as the index is not checked.
    void poke(size_t addr, std::vector<uint8_t> bytes) {
        for (size_t k = 0; k < bytes.size(); ++k) oursMem[addr + k] = bytes[k];
        theirMem = oursMem;
    }
    void sync() { theirMem = oursMem; }

    // Reads with Verify off and IgnoreCache on, so the result reflects the registers even after
    // poke changed them without the map knowing.
    std::string oursValue(INode* n) {
        try {
            switch (n->GetPrincipalInterfaceType()) {
                case intfIInteger: return std::to_string(dynamic_cast<IInteger*>(n)->GetValue(false, true));
                case intfIFloat: return fmtDouble(dynamic_cast<IFloat*>(n)->GetValue(false, true));
                case intfIBoolean: return dynamic_cast<IBoolean*>(n)->GetValue(false, true) ? "1" : "0";
                case intfIEnumeration: {
                    // A register value that matches no entry can give a null entry. It is turned
                    // into the same text that a failed read gives.
                    IEnumEntry* e = dynamic_cast<IEnumeration*>(n)->GetCurrentEntry(false, true);
                    return e ? std::string(e->GetSymbolic()) : std::string("ERR");
                }
                case intfIString: return dynamic_cast<IString*>(n)->GetValue(false, true).str();
                default: return "";
            }
        } catch (const GenICam::GenericException&) {
            // A failed read becomes a value of its own, so a node that fails in both libraries
            // counts as equal and one that fails in a single library does not.
            return "ERR";
        }
    }

    // The type is taken from our node, so both libraries are asked for the same kind of value.
    // Each branch must format exactly as oursValue does, since the results are compared as
    // strings.
    std::string theirValue(INode* n) {
        const std::string name = n->GetName().str();
        char text[256];
        switch (n->GetPrincipalInterfaceType()) {
            case intfIInteger: {
                int64_t v;
                return oracle_get_int(theirs, name.c_str(), &v) == 0 ? std::to_string(v) : "ERR";
            }
            case intfIFloat: {
                double v;
                return oracle_get_float(theirs, name.c_str(), &v) == 0 ? fmtDouble(v) : "ERR";
            }
            case intfIBoolean: {
                int v;
                return oracle_get_bool(theirs, name.c_str(), &v) == 0 ? std::to_string(v) : "ERR";
            }
            case intfIEnumeration: return oracle_get_enum(theirs, name.c_str(), text, sizeof text) == 0 ? text : "ERR";
            case intfIString: return oracle_get_string(theirs, name.c_str(), text, sizeof text) == 0 ? text : "ERR";
            default: return "";
        }
    }

    // Every readable value feature gives the same value in both, and the memories agree.
    void compareAll(const std::string& step) {
        SCOPED_TRACE(step);
        NodeList_t nodes;
        ours._GetNodes(nodes);
        int compared = 0;
        for (INode* n : nodes) {
            const EInterfaceType t = n->GetPrincipalInterfaceType();
            // Categories, commands and ports are left out because they have no value to compare.
            if (t != intfIInteger && t != intfIFloat && t != intfIBoolean && t != intfIEnumeration && t != intfIString) continue;
            // Readability is judged by our map alone. A node that our map wrongly reports as
            // unreadable would be skipped here, not reported.
            if (!IsReadable(n->GetAccessMode()) || !oracle_has(theirs, n->GetName().c_str())) continue;
            EXPECT_EQ(oursValue(n), theirValue(n)) << n->GetName() << " (aravis: " << oracle_last_error() << ")";
            ++compared;
        }
        // Guards against passing with nothing tested: if the filters above dropped nearly all
        // nodes, the loop would succeed without comparing much.
        EXPECT_GT(compared, 10);
        // Compared after the reads, so a read that changed a register would be noticed as well.
        EXPECT_EQ(oursMem, theirMem) << "register contents differ";
    }

    // The order of these members matters. The memories are built before the port that refers to
    // them, and the map is destroyed before the port and the memories it uses.
    std::vector<uint8_t> oursMem, theirMem;
    VectorPort port;
    CNodeMapRef ours;
    OracleMap* theirs = nullptr;
};

TEST(AravisDifferential, SameValuesAndRegistersAfterTheSameWrites) {
    Differential d(readFixture("diff_camera.xml"));
    // Must stop the test here, since the steps below pass this pointer to aravis.
    ASSERT_NE(d.theirs, nullptr) << "aravis refused the fixture";
    d.poke(0x100, {0, 0, 0x02, 0x00});        // Width 512
    d.poke(0x104, {0, 0, 0x10, 0x00});        // WidthMax 4096
    d.poke(0x130, {0, 0, 0x01, 0xE0});        // Height 480
    d.poke(0x134, {0x01, 0x08, 0x00, 0x01});  // Mono8
    // 0x3FC00000 as a big-endian IEEE single: the exponent field is 127, so the scale is 1, and
    // the fraction adds one half, which gives 1.5.
    d.poke(0x120, {0x3F, 0xC0, 0x00, 0x00});  // Gain 1.5
    // Low byte first, unlike the registers above: 0x1D, 0x00 reads as 29. The setup thus covers
    // both byte orders.
    d.poke(0x138, {0x1D, 0x00});              // rate 29
    d.compareAll("initial contents");

    // The same write expressed twice, once for each library. The two lambdas of a step must stay
    // in agreement, or the comparison reports a difference that neither library caused.
    struct Step {
        const char* what;
        std::function<void(Differential&)> ours;
        std::function<int(OracleMap*)> theirs;
    };
    // Steps build on each other because the memory is not reset in between. Selected is written
    // while Selector is 2, and the move to 3 afterwards makes both libraries read Selected again
    // under another selection.
    const Step steps[] = {
        {"Width 1024", [](Differential& x) { dynamic_cast<IInteger*>(x.ours._GetNode("Width"))->SetValue(1024); },
         [](OracleMap* m) { return oracle_set_int(m, "Width", 1024); }},
        {"Height 1000", [](Differential& x) { dynamic_cast<IInteger*>(x.ours._GetNode("Height"))->SetValue(1000); },
         [](OracleMap* m) { return oracle_set_int(m, "Height", 1000); }},
        {"PixelFormat Mono16", [](Differential& x) { dynamic_cast<IEnumeration*>(x.ours._GetNode("PixelFormat"))->FromString("Mono16"); },
         [](OracleMap* m) { return oracle_set_enum(m, "PixelFormat", "Mono16"); }},
        {"OffsetX -5", [](Differential& x) { dynamic_cast<IInteger*>(x.ours._GetNode("OffsetX"))->SetValue(-5); },
         [](OracleMap* m) { return oracle_set_int(m, "OffsetX", -5); }},
        {"TestPattern 5", [](Differential& x) { dynamic_cast<IInteger*>(x.ours._GetNode("TestPattern"))->SetValue(5); },
         [](OracleMap* m) { return oracle_set_int(m, "TestPattern", 5); }},
        {"SignedField -3", [](Differential& x) { dynamic_cast<IInteger*>(x.ours._GetNode("SignedField"))->SetValue(-3); },
         [](OracleMap* m) { return oracle_set_int(m, "SignedField", -3); }},
        {"HighNibble 9", [](Differential& x) { dynamic_cast<IInteger*>(x.ours._GetNode("HighNibble"))->SetValue(9); },
         [](OracleMap* m) { return oracle_set_int(m, "HighNibble", 9); }},
        {"ReverseX true", [](Differential& x) { dynamic_cast<IBoolean*>(x.ours._GetNode("ReverseX"))->SetValue(true); },
         [](OracleMap* m) { return oracle_set_bool(m, "ReverseX", 1); }},
        {"Gain 2.5", [](Differential& x) { dynamic_cast<IFloat*>(x.ours._GetNode("Gain"))->SetValue(2.5); },
         [](OracleMap* m) { return oracle_set_float(m, "Gain", 2.5); }},
        {"Temperature 41.25", [](Differential& x) { dynamic_cast<IFloat*>(x.ours._GetNode("Temperature"))->SetValue(41.25); },
         [](OracleMap* m) { return oracle_set_float(m, "Temperature", 41.25); }},
        {"ExposureTime 1230", [](Differential& x) { dynamic_cast<IFloat*>(x.ours._GetNode("ExposureTime"))->SetValue(1230.0); },
         [](OracleMap* m) { return oracle_set_float(m, "ExposureTime", 1230.0); }},
        {"BlackLevel 5", [](Differential& x) { dynamic_cast<IInteger*>(x.ours._GetNode("BlackLevel"))->SetValue(5); },
         [](OracleMap* m) { return oracle_set_int(m, "BlackLevel", 5); }},
        {"RateReg 99", [](Differential& x) { dynamic_cast<IInteger*>(x.ours._GetNode("RateReg"))->SetValue(99); },
         [](OracleMap* m) { return oracle_set_int(m, "RateReg", 99); }},
        {"AcquisitionStart", [](Differential& x) { dynamic_cast<ICommand*>(x.ours._GetNode("AcquisitionStart"))->Execute(); },
         [](OracleMap* m) { return oracle_execute(m, "AcquisitionStart"); }},
        {"DeviceUserID", [](Differential& x) { dynamic_cast<IString*>(x.ours._GetNode("DeviceUserID"))->SetValue("cam-1"); },
         [](OracleMap* m) { return oracle_set_string(m, "DeviceUserID", "cam-1"); }},
        {"Selector 2", [](Differential& x) { dynamic_cast<IInteger*>(x.ours._GetNode("Selector"))->SetValue(2); },
         [](OracleMap* m) { return oracle_set_int(m, "Selector", 2); }},
        {"Selected 77", [](Differential& x) { dynamic_cast<IInteger*>(x.ours._GetNode("Selected"))->SetValue(77); },
         [](OracleMap* m) { return oracle_set_int(m, "Selected", 77); }},
        {"Selector 3", [](Differential& x) { dynamic_cast<IInteger*>(x.ours._GetNode("Selector"))->SetValue(3); },
         [](OracleMap* m) { return oracle_set_int(m, "Selector", 3); }},
    };
    for (const Step& s : steps) {
        // Our write goes first and is not wrapped: an exception from it ends the test as a
        // failure.
        s.ours(d);
        ASSERT_EQ(s.theirs(d.theirs), 0) << s.what << ": " << oracle_last_error();
        // Comparing after each step, not once at the end, ties a difference to the write that
        // caused it.
        d.compareAll(s.what);
    }
}

}  // namespace
