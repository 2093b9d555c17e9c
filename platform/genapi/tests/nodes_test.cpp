// Node kinds read and written through a memory port, with the register bytes checked.
#include "test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <thread>

namespace {

using namespace GenApi;
using genapi_test::Fixture;
using Bytes = std::vector<uint8_t>;

// ---------------------------------------------------------------- integer registers

struct IntRegCase {
    // Text of the Endianess element. It goes into the node description as it stands and also
    // becomes part of the generated test name.
    const char* endian;
    const char* sign;
    // Register length in bytes. The bytes field must hold exactly this many entries, because the
    // test reads back this many and compares the two for equality.
    int length;
    // Register content in address order, so the lowest address comes first whatever the byte order
    // of the case.
    Bytes bytes;
    int64_t value;
};

// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the same
// namespace as IntRegCase. With it a failing case is reported as, say, "BigEndian Signed 2"
// instead of as a dump of the object's memory.
void PrintTo(const IntRegCase& c, std::ostream* os) { *os << c.endian << " " << c.sign << " " << c.length; }

class IntRegTest : public ::testing::TestWithParam<IntRegCase> {};

// Each case runs both directions against one register: bytes placed in the port must decode to the
// value, and the value written back must encode to the same bytes. The Signed case {0xfe, 0xff} in
// little endian reads as 0xfffe and is extended from bit 15 to -2, while the same 16 bits in the
// Unsigned big-endian case stay 65534.
TEST_P(IntRegTest, ReadsAndWritesTheRegisterBytes) {
    const IntRegCase& c = GetParam();
    Fixture f("<IntReg Name=\"R\"><Address>0x100</Address><Length>" + std::to_string(c.length) +
              "</Length><AccessMode>RW</AccessMode><pPort>Device</pPort><Sign>" + c.sign + "</Sign><Endianess>" +
              c.endian + "</Endianess></IntReg>");
    auto* r = f.get<IInteger>("R");
    f.port.set(0x100, c.bytes);
    EXPECT_EQ(r->GetValue(), c.value);
    // Clears the bytes set above. Without this the comparison after the write would succeed even
    // if SetValue never reached the port.
    f.port.set(0x100, Bytes(c.length, 0));
    r->SetValue(c.value);
    EXPECT_EQ(f.port.get(0x100, c.length), c.bytes);
    // The second argument bypasses the cache, so the value is decoded from the port's bytes again
    // and not taken from what SetValue left behind.
    EXPECT_EQ(r->GetValue(false, true), c.value);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, IntRegTest,
    ::testing::Values(IntRegCase{"LittleEndian", "Unsigned", 4, {0x78, 0x56, 0x34, 0x12}, 0x12345678},
                      IntRegCase{"BigEndian", "Unsigned", 4, {0x12, 0x34, 0x56, 0x78}, 0x12345678},
                      IntRegCase{"LittleEndian", "Signed", 2, {0xfe, 0xff}, -2},
                      IntRegCase{"BigEndian", "Signed", 2, {0xff, 0xfe}, -2},
                      IntRegCase{"BigEndian", "Unsigned", 2, {0xff, 0xfe}, 0xfffe},
                      IntRegCase{"LittleEndian", "Signed", 8, {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f}, INT64_MAX},
                      IntRegCase{"BigEndian", "Unsigned", 3, {0x01, 0x02, 0x03}, 0x010203}),
    [](const ::testing::TestParamInfo<IntRegCase>& i) {
        // GoogleTest requires unique names made of letters, digits and underscores. The index
        // keeps two cases with the same byte order, sign and length apart; the first case becomes
        // "LittleEndianUnsigned4_0".
        return std::string(i.param.endian) + i.param.sign + std::to_string(i.param.length) + "_" + std::to_string(i.index);
    });

TEST(IntReg, RangeFollowsLengthAndSign) {
    // U has no Sign element and is therefore unsigned. Both nodes are two bytes long, so the
    // limits are 0 to 2^16-1 and -2^15 to 2^15-1.
    Fixture f(R"(
      <IntReg Name="U"><Address>0</Address><Length>2</Length><AccessMode>RW</AccessMode><pPort>Device</pPort></IntReg>
      <IntReg Name="S"><Address>0</Address><Length>2</Length><AccessMode>RW</AccessMode><pPort>Device</pPort><Sign>Signed</Sign></IntReg>)");
    EXPECT_EQ(f.get<IInteger>("U")->GetMin(), 0);
    EXPECT_EQ(f.get<IInteger>("U")->GetMax(), 65535);
    EXPECT_EQ(f.get<IInteger>("S")->GetMin(), -32768);
    EXPECT_EQ(f.get<IInteger>("S")->GetMax(), 32767);
    // Each value is one step outside its range: 65536 would need a 17th bit, and -32769 lies just
    // below -32768.
    EXPECT_THROW(f.get<IInteger>("U")->SetValue(65536), GenICam::OutOfRangeException);
    EXPECT_THROW(f.get<IInteger>("S")->SetValue(-32769), GenICam::OutOfRangeException);
    // The range check comes before any port access, so a rejected value leaves the device
    // untouched.
    EXPECT_EQ(f.port.writes, 0);
}

// ---------------------------------------------------------------- masked registers

TEST(MaskedIntReg, FieldsOfLittleAndBigEndianRegisters) {
    // LSB and MSB follow the numbering of the register's byte order, which is why BE gives the
    // larger number as its LSB. Its bits 23 and 20, counted from the top of a 32-bit word, are
    // bits 8 and 11 counted from the bottom. SGN states no byte order and is read as little
    // endian.
    Fixture f(R"(
      <MaskedIntReg Name="LE"><Address>0x10</Address><Length>4</Length><AccessMode>RW</AccessMode><pPort>Device</pPort>
        <LSB>8</LSB><MSB>11</MSB><Endianess>LittleEndian</Endianess></MaskedIntReg>
      <MaskedIntReg Name="BE"><Address>0x20</Address><Length>4</Length><AccessMode>RW</AccessMode><pPort>Device</pPort>
        <LSB>23</LSB><MSB>20</MSB><Endianess>BigEndian</Endianess></MaskedIntReg>
      <MaskedIntReg Name="BIT"><Address>0x30</Address><Length>4</Length><AccessMode>RW</AccessMode><pPort>Device</pPort>
        <Bit>31</Bit><Endianess>LittleEndian</Endianess></MaskedIntReg>
      <MaskedIntReg Name="SGN"><Address>0x40</Address><Length>2</Length><AccessMode>RW</AccessMode><pPort>Device</pPort>
        <LSB>4</LSB><MSB>7</MSB><Sign>Signed</Sign></MaskedIntReg>)");
    // LE bits 8..11 of 0x12345678 (bytes 78 56 34 12) are 0x6.
    f.port.set(0x10, {0x78, 0x56, 0x34, 0x12});
    EXPECT_EQ(f.get<IInteger>("LE")->GetValue(), 0x6);
    // The maximum comes from the field width and not from the register length: four bits give
    // 2^4-1.
    EXPECT_EQ(f.get<IInteger>("LE")->GetMax(), 15);
    // Only bits 8..11 may change: 0x12345678 becomes 0x12345A78, which is stored as 78 5A 34 12.
    f.get<IInteger>("LE")->SetValue(0xA);
    EXPECT_EQ(f.port.get(0x10, 4), (Bytes{0x78, 0x5A, 0x34, 0x12}));
    // BE: bit 0 is the most significant; bits 20..23 are the low nibble of the second-last byte.
    f.port.set(0x20, {0x00, 0x00, 0x0C, 0xFF});
    EXPECT_EQ(f.get<IInteger>("BE")->GetValue(), 0x0C & 0x0F);
    // The register holds 0x00000CFF and the field covers 0x00000F00, so writing 3 gives 0x000003FF
    // and the FF in the last byte survives.
    f.get<IInteger>("BE")->SetValue(3);
    EXPECT_EQ(f.port.get(0x20, 4), (Bytes{0x00, 0x00, 0x03, 0xFF}));
    // In a little-endian register bit 31 is the top bit of the byte at the highest address, hence
    // 0x80 in the fourth byte.
    f.port.set(0x30, {0x00, 0x00, 0x00, 0x80});
    EXPECT_EQ(f.get<IInteger>("BIT")->GetValue(), 1);
    f.port.set(0x40, {0xF0, 0x00});
    // The sign is taken from the top bit of the field, not of the register: the four bits 1111 are
    // -1 although the 16-bit register holds 0x00F0.
    EXPECT_EQ(f.get<IInteger>("SGN")->GetValue(), -1);
    EXPECT_EQ(f.get<IInteger>("SGN")->GetMin(), -8);
    // -8 is 1000 in four bits. Shifted up by the LSB of 4 it becomes 0x80 in the first byte.
    f.get<IInteger>("SGN")->SetValue(-8);
    EXPECT_EQ(f.port.get(0x40, 2), (Bytes{0x80, 0x00}));
}

TEST(MaskedIntReg, WritingOneFieldRefreshesTheOtherFieldsOfTheRegister) {
    // A and B are separate nodes over the same four bytes, so each one can hold its own cached
    // copy of a register that the other modifies.
    Fixture f(R"(
      <MaskedIntReg Name="A"><Address>0</Address><Length>4</Length><AccessMode>RW</AccessMode><pPort>Device</pPort><LSB>0</LSB><MSB>7</MSB></MaskedIntReg>
      <MaskedIntReg Name="B"><Address>0</Address><Length>4</Length><AccessMode>RW</AccessMode><pPort>Device</pPort><LSB>8</LSB><MSB>15</MSB></MaskedIntReg>)");
    auto* a = f.get<IInteger>("A");
    auto* b = f.get<IInteger>("B");
    EXPECT_EQ(b->GetValue(), 0);  // B now caches the register
    // This leaves 11 00 00 00 in the port, while the copy B read earlier is still all zero.
    // Merging 0x22 into that old copy would store 00 22 00 00 and lose A's write.
    a->SetValue(0x11);
    b->SetValue(0x22);  // must not write back A's old bits from a stale copy
    EXPECT_EQ(f.port.get(0, 4), (Bytes{0x11, 0x22, 0, 0}));
    EXPECT_EQ(a->GetValue(), 0x11);
}

TEST(StructReg, EntriesShareTheRegisterAndInheritItsProperties) {
    // Address, length, port and byte order are stated once for the register and apply to each
    // entry. An entry may override a property for itself, as Ro does with its access mode.
    Fixture f(R"(
      <StructReg Comment="ctl"><Address>0x50</Address><Length>4</Length><AccessMode>RW</AccessMode><pPort>Device</pPort>
        <Endianess>BigEndian</Endianess>
        <StructEntry Name="Hi"><LSB>15</LSB><MSB>0</MSB></StructEntry>
        <StructEntry Name="Lo"><LSB>31</LSB><MSB>16</MSB><Sign>Signed</Sign></StructEntry>
        <StructEntry Name="Ro"><AccessMode>RO</AccessMode><Bit>31</Bit></StructEntry>
      </StructReg>)");
    // As a big-endian word this is 0x1234FFFE. Bits 0..15 are the upper half, so Hi is 0x1234, and
    // Lo is 0xFFFE, which is -2 because that entry is signed.
    f.port.set(0x50, {0x12, 0x34, 0xFF, 0xFE});
    EXPECT_EQ(f.get<IInteger>("Hi")->GetValue(), 0x1234);
    EXPECT_EQ(f.get<IInteger>("Lo")->GetValue(), -2);
    EXPECT_EQ(f.get<INode>("Ro")->GetAccessMode(), RO);
    f.get<IInteger>("Hi")->SetValue(0xABCD);
    EXPECT_EQ(f.port.get(0x50, 4), (Bytes{0xAB, 0xCD, 0xFF, 0xFE}));
}

TEST(StructReg, AddressFromAnIntSwissKnifeWrittenInside) {
    // A swiss knife nested in a register adds its result to the register's Address. It may stand
    // directly after the address or in the middle of the other elements, and it can use variables
    // that refer to nodes elsewhere in the description.
    Fixture f(R"(
      <Integer Name="Bank"><Value>2</Value></Integer>
      <StructReg Comment="inq"><Address>0x1000</Address>
        <IntSwissKnife Name="InqOffset"><pVariable Name="B">Bank</pVariable><Formula>B * 0x20</Formula></IntSwissKnife>
        <Length>4</Length><AccessMode>RO</AccessMode><pPort>Device</pPort>
        <StructEntry Name="Ready"><Bit>4</Bit></StructEntry>
      </StructReg>
      <IntReg Name="Plain"><Address>0x10</Address><IntSwissKnife Name="PlainOffset"><Formula>0x100</Formula></IntSwissKnife>
        <Length>1</Length><AccessMode>RO</AccessMode><pPort>Device</pPort></IntReg>)");
    // With Bank at 2 the address is 0x1000 + 2 * 0x20 = 0x1040, and 0x10 in the first byte sets
    // bit 4. Plain adds the constant 0x100 to 0x10 and lands on 0x110.
    f.port.set(0x1040, {0x10, 0, 0, 0});
    f.port.set(0x110, {7});
    EXPECT_EQ(f.get<IInteger>("Ready")->GetValue(), 1);
    EXPECT_EQ(f.get<IInteger>("Plain")->GetValue(), 7);
    f.get<IInteger>("Bank")->SetValue(0);  // the register moves with the formula
    // The address is now 0x1000, where bit 4 is clear. A 1 here would mean that the value cached
    // for 0x1040 was still in use.
    EXPECT_EQ(f.get<IInteger>("Ready")->GetValue(), 0);
}

// ---------------------------------------------------------------- floats, strings, registers

TEST(FloatReg, FourAndEightBytesInBothByteOrders) {
    Fixture f(R"(
      <FloatReg Name="F4"><Address>0</Address><Length>4</Length><AccessMode>RW</AccessMode><pPort>Device</pPort><Endianess>BigEndian</Endianess></FloatReg>
      <FloatReg Name="F8"><Address>0x10</Address><Length>8</Length><AccessMode>RW</AccessMode><pPort>Device</pPort><Endianess>LittleEndian</Endianess></FloatReg>)");
    // 1.5 and -2.0 have exact single-precision forms, so the four-byte register can be compared
    // with == after widening to double.
    f.port.set(0, {0x3F, 0xC0, 0x00, 0x00});  // 1.5f
    EXPECT_EQ(f.get<IFloat>("F4")->GetValue(), 1.5);
    f.get<IFloat>("F4")->SetValue(-2.0);
    EXPECT_EQ(f.port.get(0, 4), (Bytes{0xC0, 0x00, 0x00, 0x00}));
    // 0.1 has no exact binary form. The nearest double is 0x3FB999999999999A, stored here with the
    // lowest byte first, and reading the same eight bytes gives back the identical double.
    f.get<IFloat>("F8")->SetValue(0.1);
    EXPECT_EQ(f.port.get(0x10, 8), (Bytes{0x9a, 0x99, 0x99, 0x99, 0x99, 0x99, 0xb9, 0x3f}));
    EXPECT_EQ(f.get<IFloat>("F8")->GetValue(false, true), 0.1);
    EXPECT_FALSE(f.get<IFloat>("F8")->HasInc());
    // No increment is defined for this register, so asking for one is an error. Callers have to
    // check HasInc first.
    EXPECT_THROW(f.get<IFloat>("F8")->GetInc(), GenICam::GenericException);
}

TEST(StringReg, ReadsUpToTheFirstZeroAndPadsWrites) {
    Fixture f(R"(<StringReg Name="S"><Address>0x80</Address><Length>8</Length><AccessMode>RW</AccessMode><pPort>Device</pPort></StringReg>)");
    // The x bytes after the zero are leftovers that must not show up in the value.
    f.port.set(0x80, {'a', 'b', 'c', 0, 'x', 'x', 'x', 'x'});
    auto* s = f.get<IString>("S");
    EXPECT_EQ(s->GetValue(), "abc");
    EXPECT_EQ(s->GetMaxLength(), 8);
    // Two characters are written to an eight-byte register. The other six bytes become zero, so
    // neither the old 'c' nor the x bytes remain behind the new text.
    s->SetValue("hi");
    EXPECT_EQ(f.port.get(0x80, 8), (Bytes{'h', 'i', 0, 0, 0, 0, 0, 0}));
    // Nine characters for eight bytes: the text is refused and not cut short.
    EXPECT_THROW(s->SetValue("too long!"), GenICam::OutOfRangeException);
    f.port.set(0x80, {'1', '2', '3', '4', '5', '6', '7', '8'});  // no terminator inside the register
    // A string may fill the whole register without a terminator, so the length has to bound the
    // read. The cache is bypassed because it may still hold the earlier text.
    EXPECT_EQ(s->GetValue(false, true), "12345678");
}

TEST(Register, BytesAddressAndLengthWithSelectedAddress) {
    // The address is the sum of the fixed part, the value of Base and the index times its offset.
    // With Sel at 0 this is 0x10 + 0x1000 + 0 = 0x1010; with Sel at 2 another 0x200 is added.
    Fixture f(R"(
      <Integer Name="Sel"><Value>0</Value><Min>0</Min><Max>3</Max></Integer>
      <Integer Name="Base"><Value>0x1000</Value></Integer>
      <Register Name="Blk"><Address>0x10</Address><pAddress>Base</pAddress><pIndex Offset="0x100">Sel</pIndex>
        <Length>4</Length><AccessMode>RW</AccessMode><pPort>Device</pPort></Register>)");
    auto* r = f.get<IRegister>("Blk");
    EXPECT_EQ(r->GetAddress(), 0x1010);
    EXPECT_EQ(r->GetLength(), 4);
    f.get<IInteger>("Sel")->SetValue(2);
    EXPECT_EQ(r->GetAddress(), 0x1210);
    const uint8_t data[4] = {1, 2, 3, 4};
    // Raw access copies bytes in address order, with no byte-order conversion.
    r->Set(data, 4);
    EXPECT_EQ(f.port.get(0x1210, 4), (Bytes{1, 2, 3, 4}));
    uint8_t back[2] = {};
    r->Get(back, 2);  // a prefix of the register
    EXPECT_EQ(back[1], 2);
    uint8_t big[5];
    // A request longer than the register is refused, while the shorter one above is allowed.
    EXPECT_THROW(r->Get(big, 5), GenICam::OutOfRangeException);
    EXPECT_EQ(std::string(r->ToString()), "0x01020304");
}

// ---------------------------------------------------------------- value nodes

TEST(Integer, VerifiedWritesCheckRangeAndIncrement) {
    Fixture f(R"(
      <Integer Name="Max"><Value>100</Value></Integer>
      <Integer Name="I"><Value>10</Value><Min>4</Min><pMax>Max</pMax><Inc>2</Inc><Unit>px</Unit><Representation>HexNumber</Representation></Integer>)");
    // The limits come from different sources: the minimum is a constant, while the maximum is read
    // from the Max node each time it is needed and so can change under a stored value.
    auto* i = f.get<IInteger>("I");
    EXPECT_EQ(i->GetMin(), 4);
    EXPECT_EQ(i->GetMax(), 100);
    EXPECT_EQ(i->GetInc(), 2);
    EXPECT_EQ(i->GetUnit(), "px");
    EXPECT_EQ(i->GetRepresentation(), HexNumber);
    i->SetValue(8);
    EXPECT_EQ(i->GetValue(), 8);
    EXPECT_THROW(i->SetValue(7), GenICam::OutOfRangeException);  // off the grid from the minimum
    EXPECT_THROW(i->SetValue(2), GenICam::OutOfRangeException);
    // 102 would fit the grid 4, 6, 8 and so on, so only the upper limit can reject it. Likewise 2
    // is even and fails on the minimum alone.
    EXPECT_THROW(i->SetValue(102), GenICam::OutOfRangeException);
    i->SetValue(7, false);  // without verification the value is taken as it is
    EXPECT_EQ(i->GetValue(), 7);
    // The new limit does not alter the 7 already stored. A read finds the conflict only when
    // verification is requested, as the next line does.
    f.get<IInteger>("Max")->SetValue(6);
    EXPECT_THROW(i->GetValue(true), GenICam::OutOfRangeException);
    // The HexNumber representation selects the hexadecimal text. The conversion works although 7
    // is above the current maximum of 6.
    EXPECT_EQ(std::string(i->ToString()), "0x7");
    // The limit has to go up again before the next write, since 0xA is 10 and lies above 6.
    f.get<IInteger>("Max")->SetValue(100);
    i->FromString("0xA");
    EXPECT_EQ(i->GetValue(), 10);
}

TEST(Integer, SelectorPicksTheIndexedValue) {
    // Gain has three sources, chosen by the value of Sel: a constant for 0, the GainB register for
    // 1, and the default for any index without an entry of its own.
    Fixture f(R"(
      <Enumeration Name="Sel"><EnumEntry Name="A"><Value>0</Value></EnumEntry><EnumEntry Name="B"><Value>1</Value></EnumEntry>
        <EnumEntry Name="C"><Value>2</Value></EnumEntry><Value>0</Value><pSelected>Gain</pSelected></Enumeration>
      <IntReg Name="GainB"><Address>0x8</Address><Length>2</Length><AccessMode>RW</AccessMode><pPort>Device</pPort></IntReg>
      <Integer Name="Gain"><pIndex>Sel</pIndex><ValueIndexed Index="0">5</ValueIndexed><pValueIndexed Index="1">GainB</pValueIndexed>
        <ValueDefault>9</ValueDefault></Integer>)");
    auto* gain = f.get<IInteger>("Gain");
    auto* sel = f.get<IEnumeration>("Sel");
    EXPECT_EQ(gain->GetValue(), 5);
    sel->FromString("B");
    // Placed before GainB is read for the first time, so no cached copy can hide these bytes. The
    // register is little endian and gives 0x1234.
    f.port.set(0x8, {0x34, 0x12});
    EXPECT_EQ(gain->GetValue(), 0x1234);
    // A write follows the selector just as a read does: with B selected it goes to the GainB
    // register.
    gain->SetValue(7);
    EXPECT_EQ(f.port.get(0x8, 2), (Bytes{7, 0}));
    // Index 2 is a valid entry of Sel but has no indexed value, so the default of 9 applies.
    sel->SetIntValue(2);
    EXPECT_EQ(gain->GetValue(), 9);
}

TEST(Float, ValueRangeAndIncrement) {
    Fixture f(R"(<Float Name="F"><Value>1.5</Value><Min>-1</Min><Max>2</Max><Inc>0.5</Inc><Unit>ms</Unit>
      <DisplayNotation>Fixed</DisplayNotation><DisplayPrecision>2</DisplayPrecision></Float>)");
    auto* x = f.get<IFloat>("F");
    EXPECT_EQ(x->GetValue(), 1.5);
    EXPECT_TRUE(x->HasInc());
    EXPECT_EQ(x->GetInc(), 0.5);
    EXPECT_EQ(x->GetUnit(), "ms");
    EXPECT_THROW(x->SetValue(2.5), GenICam::OutOfRangeException);
    // -0.25 is not on the 0.5 grid that starts at -1, yet it is accepted. For this node the
    // increment is reported but not enforced, unlike the integer increment; the range is enforced.
    x->SetValue(-0.25);
    // Fixed notation with a display precision of 2 gives two digits after the decimal point.
    EXPECT_EQ(std::string(x->ToString()), "-0.25");
    x->FromString("1.75");
    EXPECT_EQ(x->GetValue(), 1.75);
}

TEST(Boolean, OnAndOffValuesOfTheUnderlyingInteger) {
    // The on and off values are neither 1 nor 0, so a node that passed plain truth values through
    // to the register would fail here.
    Fixture f(R"(
      <IntReg Name="R"><Address>0</Address><Length>1</Length><AccessMode>RW</AccessMode><pPort>Device</pPort></IntReg>
      <Boolean Name="B"><pValue>R</pValue><OnValue>5</OnValue><OffValue>2</OffValue></Boolean>)");
    auto* b = f.get<IBoolean>("B");
    b->SetValue(true);
    EXPECT_EQ(f.port.get(0, 1), Bytes{5});
    EXPECT_TRUE(b->GetValue());
    b->SetValue(false);
    EXPECT_EQ(f.port.get(0, 1), Bytes{2});
    EXPECT_FALSE(b->GetValue());
    // Text is accepted in any letter case but given back in lower case. The value was false before
    // this call, so the "true" below can only come from it.
    b->FromString("TRUE");
    EXPECT_EQ(std::string(b->ToString()), "true");
    EXPECT_THROW(b->FromString("maybe"), GenICam::InvalidArgumentException);
}

TEST(Command, ExecuteWritesTheCommandValueAndSelfClears) {
    Fixture f(R"(
      <IntReg Name="R"><Address>0x40</Address><Length>4</Length><AccessMode>RW</AccessMode><pPort>Device</pPort></IntReg>
      <Command Name="Go"><pValue>R</pValue><CommandValue>3</CommandValue></Command>)");
    auto* c = f.get<ICommand>("Go");
    // The command value goes through R and is stored little endian in four bytes. Execute returns
    // without waiting for the device to finish.
    c->Execute();
    EXPECT_EQ(f.port.get(0x40, 4), (Bytes{3, 0, 0, 0}));
    EXPECT_FALSE(c->IsDone());  // the device has not cleared it yet
    // Stands in for the device, which reports completion by clearing the register.
    f.port.set(0x40, {0, 0, 0, 0});
    EXPECT_TRUE(c->IsDone());   // read past the cache
    EXPECT_EQ(f.get<INode>("Go")->GetPrincipalInterfaceType(), intfICommand);
}

TEST(Enumeration, EntriesInOrderAvailabilityAndCurrentEntry) {
    // The entries are deliberately out of order both by name and by value, so that the checks
    // below can tell declaration order from any sorting. Alpha depends on Avail, which is 0.
    Fixture f(R"(
      <Integer Name="Avail"><Value>0</Value></Integer>
      <IntReg Name="R"><Address>0</Address><Length>4</Length><AccessMode>RW</AccessMode><pPort>Device</pPort></IntReg>
      <Enumeration Name="E">
        <EnumEntry Name="Zeta"><Value>7</Value></EnumEntry>
        <EnumEntry Name="Alpha"><Value>1</Value><pIsAvailable>Avail</pIsAvailable></EnumEntry>
        <EnumEntry Name="Mid"><Value>3</Value><NumericValue>2.5</NumericValue></EnumEntry>
        <pValue>R</pValue></Enumeration>)");
    auto* e = f.get<IEnumeration>("E");
    NodeList_t entries;
    e->GetEntries(entries);
    ASSERT_EQ(entries.size(), 3u);
    // Entry nodes carry the name of their enumeration, so two enumerations can both have an entry
    // of the same symbolic name. The short name is not a node of the map, as the last check shows.
    EXPECT_EQ(entries[0]->GetName(), "EnumEntry_E_Zeta");
    // GetEntries also returns entries that are not available; GetSymbolics leaves them out.
    EXPECT_EQ(dynamic_cast<IEnumEntry*>(entries[1])->GetSymbolic(), "Alpha");
    StringList_t symbolics;
    e->GetSymbolics(symbolics);
    EXPECT_EQ(symbolics, (StringList_t{"Zeta", "Mid"}));  // Alpha is not available
    // Two different refusals: 1 belongs to an entry that exists but is unavailable, 4 belongs to
    // no entry at all.
    EXPECT_THROW(e->SetIntValue(1), GenICam::AccessException);
    EXPECT_THROW(e->SetIntValue(4), GenICam::OutOfRangeException);
    e->SetIntValue(3);
    EXPECT_EQ(f.port.get(0, 4), (Bytes{3, 0, 0, 0}));
    EXPECT_EQ(e->GetCurrentEntry()->GetSymbolic(), "Mid");
    // The numeric value is separate from the integer written to the register, which is 3 for the
    // same entry.
    EXPECT_EQ(e->GetEntryByName("Mid")->GetNumericValue(), 2.5);
    EXPECT_EQ(e->GetEntryByName("Nope"), nullptr);
    f.port.set(0, {9, 0, 0, 0});
    // The cache has to be bypassed because it still holds the 3 written above. A value without an
    // entry gives a null pointer here, so callers must check the result, whereas ToString throws.
    EXPECT_EQ(e->GetCurrentEntry(false, true), nullptr);  // a value of no entry
    EXPECT_THROW(e->ToString(), GenICam::OutOfRangeException);
    e->FromString("Zeta");
    EXPECT_EQ(std::string(e->ToString()), "Zeta");
    EXPECT_EQ(f.map._GetNode("Zeta"), nullptr);
}

TEST(Category, FeaturesInOrderSkippingUnknownNames) {
    // Missing names no node and is dropped without an error. X is listed once for Root because
    // Root names it directly; the contents of Sub are not flattened into Root's list.
    Fixture f(R"(
      <Category Name="Root"><pFeature>Sub</pFeature><pFeature>Missing</pFeature><pFeature>X</pFeature></Category>
      <Category Name="Sub"><pFeature>X</pFeature></Category>
      <Integer Name="X"><Value>1</Value></Integer>)");
    FeatureList_t features;
    f.get<ICategory>("Root")->GetFeatures(features);
    ASSERT_EQ(features.size(), 2u);
    EXPECT_EQ(features[0]->GetNode()->GetName(), "Sub");
    EXPECT_EQ(features[1]->GetNode()->GetName(), "X");
    EXPECT_EQ(f.get<INode>("Sub")->GetPrincipalInterfaceType(), intfICategory);
}

TEST(Converter, ConvertsBothWaysAndDerivesTheRange) {
    // FormulaTo turns the user's value into the raw one on a write, and FormulaFrom does the
    // reverse on a read. Scale is declared after the converter that uses it, so references must
    // not depend on the order of nodes.
    Fixture f(R"(
      <IntReg Name="Raw"><Address>0</Address><Length>2</Length><AccessMode>RW</AccessMode><pPort>Device</pPort></IntReg>
      <Converter Name="Exposure"><pVariable Name="K">Scale</pVariable><FormulaTo>FROM / K</FormulaTo><FormulaFrom>TO * K</FormulaFrom>
        <pValue>Raw</pValue><Slope>Increasing</Slope></Converter>
      <Float Name="Scale"><Value>0.5</Value></Float>
      <IntConverter Name="Neg"><FormulaTo>0 - FROM</FormulaTo><FormulaFrom>0 - TO</FormulaFrom><pValue>Raw</pValue></IntConverter>)");
    auto* e = f.get<IFloat>("Exposure");
    // Reading gives 100 * 0.5 = 50, and writing 21 stores 21 / 0.5 = 42.
    f.port.set(0, {100, 0});
    EXPECT_EQ(e->GetValue(), 50.0);
    e->SetValue(21.0);
    EXPECT_EQ(f.port.get(0, 2), (Bytes{42, 0}));
    EXPECT_EQ(e->GetMin(), 0.0);
    // The limits are the raw limits 0 and 65535 of the two-byte register, put through FormulaFrom.
    EXPECT_EQ(e->GetMax(), 65535 * 0.5);
    auto* n = f.get<IInteger>("Neg");
    // Neg works on the same register, which now holds the 42 written through Exposure.
    EXPECT_EQ(n->GetValue(), -42);
    // Raw 0 becomes 0 and raw 65535 becomes -65535, so the converted raw minimum is the larger
    // number. The results must be put in order before they can serve as limits.
    EXPECT_EQ(n->GetMin(), -65535);  // decreasing conversion: the ends swap
    EXPECT_EQ(n->GetMax(), 0);
    n->SetValue(-7);
    EXPECT_EQ(f.port.get(0, 2), (Bytes{7, 0}));
}

TEST(String, PlainValue) {
    // The value lives in the node itself, so no register or port is involved.
    Fixture f(R"(<String Name="S"><Value>hello</Value></String>)");
    auto* s = f.get<IString>("S");
    EXPECT_EQ(s->GetValue(), "hello");
    s->SetValue("world");
    EXPECT_EQ(std::string(s->ToString()), "world");
}

// ---------------------------------------------------------------- access modes

TEST(Access, ImplementedAvailableLockedImposedAndPort) {
    // Each node adds one restriction to the full access of Rw or Wo, and the resulting mode is the
    // narrowest one. A lock removes only writing: it leaves RW as RO, but nothing remains of WO,
    // so LockedWo is NA. A register without an AccessMode is read-only, and one whose port is not
    // connected is not available.
    Fixture f(R"(
      <Integer Name="No"><Value>0</Value></Integer>
      <Integer Name="Yes"><Value>1</Value></Integer>
      <IntReg Name="Rw"><Address>0</Address><Length>4</Length><AccessMode>RW</AccessMode><pPort>Device</pPort></IntReg>
      <IntReg Name="Wo"><Address>4</Address><Length>4</Length><AccessMode>WO</AccessMode><pPort>Device</pPort></IntReg>
      <IntReg Name="DefaultAccess"><Address>8</Address><Length>4</Length><pPort>Device</pPort></IntReg>
      <Integer Name="NotImpl"><pIsImplemented>No</pIsImplemented><pValue>Rw</pValue></Integer>
      <Integer Name="NotAvail"><pIsAvailable>No</pIsAvailable><pValue>Rw</pValue></Integer>
      <Integer Name="Locked"><pIsLocked>Yes</pIsLocked><pValue>Rw</pValue></Integer>
      <Integer Name="LockedWo"><pIsLocked>Yes</pIsLocked><pValue>Wo</pValue></Integer>
      <Integer Name="Imposed"><ImposedAccessMode>RO</ImposedAccessMode><pValue>Rw</pValue></Integer>
      <Integer Name="Plain"><pValue>Rw</pValue></Integer>
      <IntReg Name="NoPort"><Address>0</Address><Length>4</Length><AccessMode>RW</AccessMode><pPort>Other</pPort></IntReg>)");
    const std::pair<const char*, EAccessMode> expected[] = {
        {"NotImpl", NI}, {"NotAvail", NA}, {"Locked", RO}, {"LockedWo", NA}, {"Imposed", RO}, {"Plain", RW},
        {"Wo", WO}, {"DefaultAccess", RO}, {"NoPort", NA}};
    for (auto& [name, mode] : expected) EXPECT_EQ(f.get<INode>(name)->GetAccessMode(), mode) << name;
    EXPECT_THROW(f.get<IInteger>("Imposed")->SetValue(1), GenICam::AccessException);
    EXPECT_THROW(f.get<IInteger>("Wo")->GetValue(), GenICam::AccessException);
    EXPECT_THROW(f.get<IInteger>("NotAvail")->GetValue(), GenICam::AccessException);
    // The refused write was stopped before it reached the port.
    EXPECT_EQ(f.port.writes, 0);
    // The mode of Plain was already asked for above, so the new result shows that a change of the
    // port's mode takes effect without an explicit invalidation.
    f.port.mode = RO;  // the port's own access limits every register behind it
    EXPECT_EQ(f.get<INode>("Plain")->GetAccessMode(), RO);
    f.port.mode = NA;
    EXPECT_EQ(f.get<INode>("Plain")->GetAccessMode(), NA);
}

TEST(Access, WriteOnlyMaskedFieldDoesNotReadTheRegister) {
    Fixture f(R"(<MaskedIntReg Name="W"><Address>0</Address><Length>4</Length><AccessMode>WO</AccessMode><pPort>Device</pPort><LSB>4</LSB><MSB>7</MSB></MaskedIntReg>)");
    f.port.set(0, {0xFF, 0xFF, 0xFF, 0xFF});
    // The other bits cannot be fetched from a write-only register, so they are written as zero: 2
    // shifted up by 4 gives 0x20, and none of the 0xFF bytes remain.
    f.get<IInteger>("W")->SetValue(2);
    EXPECT_EQ(f.port.reads, 0);
    EXPECT_EQ(f.port.get(0, 4), (Bytes{0x20, 0, 0, 0}));
}

// ---------------------------------------------------------------- caching, invalidation and callbacks

TEST(Cache, CachedRegistersReadOnceUntilInvalidated) {
    // C is cached by default, N opts out of caching, and Dep is cached but loses its copy whenever
    // C changes.
    Fixture f(R"(
      <IntReg Name="C"><Address>0</Address><Length>4</Length><AccessMode>RW</AccessMode><pPort>Device</pPort></IntReg>
      <IntReg Name="N"><Address>4</Address><Length>4</Length><AccessMode>RO</AccessMode><pPort>Device</pPort><Cachable>NoCache</Cachable></IntReg>
      <IntReg Name="Dep"><Address>8</Address><Length>4</Length><AccessMode>RO</AccessMode><pPort>Device</pPort><pInvalidator>C</pInvalidator></IntReg>)");
    auto* c = f.get<IInteger>("C");
    auto* n = f.get<IInteger>("N");
    auto* dep = f.get<IInteger>("Dep");
    EXPECT_TRUE(f.get<INode>("C")->IsCachable());
    EXPECT_FALSE(f.get<INode>("N")->IsCachable());
    c->GetValue();
    c->GetValue();
    EXPECT_EQ(f.port.reads, 1);
    c->GetValue(false, true);  // ignore the cache
    EXPECT_EQ(f.port.reads, 2);
    n->GetValue();
    n->GetValue();
    // Both reads of N went to the port, taking the count from 2 to 4.
    EXPECT_EQ(f.port.reads, 4);
    dep->GetValue();
    // Changes the memory behind the map's back, as a device would. The map gets no notice, so the
    // cached 0 remains until something invalidates it.
    f.port.set(8, {9, 0, 0, 0});
    EXPECT_EQ(dep->GetValue(), 0);  // still the cached copy
    c->SetValue(1);                 // the invalidator changed
    EXPECT_EQ(dep->GetValue(), 9);
    // The count is saved here because the reads of Dep have moved it on; the checks below look
    // only at the difference.
    const int before = f.port.reads;
    EXPECT_EQ(c->GetValue(), 1);  // written through into the cache
    EXPECT_EQ(f.port.reads, before);
    // Drops the cached values of the whole map, so the next read of C costs exactly one port
    // access.
    f.map._InvalidateNodes();
    c->GetValue();
    EXPECT_EQ(f.port.reads, before + 1);
}

// Plain function callbacks carry no state of their own, so they report through these two globals.
// The tests share them, and each test that counts calls must reset g_calls before it triggers a
// change.
int g_calls = 0;
INode* g_last = nullptr;
void onChange(INode* n) {
    ++g_calls;
    g_last = n;
}

TEST(Callbacks, RunForTheChangedNodeAndEveryNodeThatDependsOnIt) {
    // The dependency runs from Reg through Width to Twice, while Other is tied to none of them.
    Fixture f(R"(
      <IntReg Name="Reg"><Address>0</Address><Length>4</Length><AccessMode>RW</AccessMode><pPort>Device</pPort></IntReg>
      <Integer Name="Width"><pValue>Reg</pValue></Integer>
      <IntSwissKnife Name="Twice"><pVariable Name="W">Width</pVariable><Formula>W * 2</Formula></IntSwissKnife>
      <Integer Name="Other"><Value>0</Value></Integer>)");
    INode* twice = f.map._GetNode("Twice");
    INode* other = f.map._GetNode("Other");
    g_calls = 0;
    const CallbackHandleType h = Register(twice, &onChange);
    // Uses the same function on the unrelated node. If its callback ran by mistake, g_calls would
    // be 2 instead of 1.
    Register(other, &onChange);
    struct Counter {
        int n = 0;
        bool locked = false;
        // Must point to the map's lock before the first callback, because hit uses it without a
        // check.
        CLock* lock = nullptr;
        void hit(INode*) {
            ++n;
            // The callback runs inside the map's lock: another thread could not take it now, and this
            // one can take it again.
            locked = lock->TryLock();
            if (locked) lock->Unlock();
        }
    } counter;
    counter.lock = &f.map._Ptr()->GetLock();
    Register(f.map._GetNode("Width"), counter, &Counter::hit);
    // One write notifies both the node that was set and the formula that reads it, each a single
    // time.
    f.get<IInteger>("Width")->SetValue(21);
    EXPECT_EQ(g_calls, 1);
    EXPECT_EQ(g_last, twice);
    EXPECT_EQ(counter.n, 1);
    EXPECT_TRUE(counter.locked);
    EXPECT_EQ(f.get<IInteger>("Twice")->GetValue(), 42);
    // The handle removes only this one registration. After the second write g_calls stays at 1,
    // while the counter on Width goes on to 2.
    EXPECT_TRUE(Deregister(twice, h));
    f.get<IInteger>("Width")->SetValue(1);
    EXPECT_EQ(g_calls, 1);
    EXPECT_EQ(counter.n, 2);
}

TEST(Callbacks, SelectorChangeReachesTheSelectedFeature) {
    // Val sits at 4 * Sel, so the selector decides which register it shows: address 0 first, then
    // address 4 once Sel is 1.
    Fixture f(R"(
      <Integer Name="Sel"><Value>0</Value><pSelected>Val</pSelected></Integer>
      <IntReg Name="Val"><Address>0</Address><pIndex Offset="4">Sel</pIndex><Length>4</Length><AccessMode>RW</AccessMode><pPort>Device</pPort></IntReg>)");
    g_calls = 0;
    Register(f.map._GetNode("Val"), &onChange);
    f.port.set(4, {5, 0, 0, 0});
    EXPECT_EQ(f.get<IInteger>("Val")->GetValue(), 0);
    // Nobody writes to Val here, yet its callback must run, because the new index gives it another
    // address and thus another value.
    f.get<IInteger>("Sel")->SetValue(1);
    EXPECT_EQ(g_calls, 1);
    EXPECT_EQ(f.get<IInteger>("Val")->GetValue(), 5);
}

TEST(Lock, TheMapLockIsRecursiveAndSharedWithEveryAccess) {
    Fixture f(R"(<IntReg Name="Count"><Address>0</Address><Length>4</Length><AccessMode>RW</AccessMode><pPort>Device</pPort></IntReg>)");
    auto* count = f.get<IInteger>("Count");
    CLock& lock = f.map._Ptr()->GetLock();
    // Read-modify-write sequences made atomic with the map's own lock, from several threads.
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int k = 0; k < 500; ++k) {
                // Covers the read and the write together. Without it two threads could read the
                // same count and one increment would be lost. GetValue and SetValue take this lock
                // again inside, so a lock that is not recursive would block the thread on itself.
                // It is released after each step, which lets the threads interleave.
                AutoLock held(lock);
                count->SetValue(count->GetValue(false, true) + 1);
            }
        });
    // The threads use the lock and the node by reference, so they must all end before the final
    // read and before the fixture goes away.
    for (auto& t : threads) t.join();
    // Four threads with 500 increments each.
    EXPECT_EQ(count->GetValue(false, true), 2000);
}

TEST(Cache, PollingRefreshesPolledNodesOnly) {
    Fixture f(R"(
      <IntReg Name="Temp"><Address>0</Address><Length>1</Length><AccessMode>RO</AccessMode><pPort>Device</pPort><PollingTime>1000</PollingTime></IntReg>
      <IntReg Name="Fixed"><Address>1</Address><Length>1</Length><AccessMode>RO</AccessMode><pPort>Device</pPort></IntReg>)");
    auto* temp = f.get<IInteger>("Temp");
    auto* fixed = f.get<IInteger>("Fixed");
    g_calls = 0;
    Register(f.map._GetNode("Temp"), &onChange);
    // These first reads fill both caches with 0, so the new bytes set below stay hidden until a
    // node is refreshed.
    EXPECT_EQ(temp->GetValue(), 0);
    EXPECT_EQ(fixed->GetValue(), 0);
    f.port.set(0, {40, 50});
    f.map._Poll(600);
    EXPECT_EQ(temp->GetValue(), 0);  // not due yet
    // Elapsed time adds up over calls: 600 + 600 = 1200 passes the polling time of 1000. The poll
    // then drops the cached value of Temp and runs its callback, while Fixed has no polling time
    // and keeps its 0 although the port now holds 50.
    f.map._Poll(600);
    EXPECT_EQ(g_calls, 1);
    EXPECT_EQ(temp->GetValue(), 40);
    EXPECT_EQ(fixed->GetValue(), 0);
}

// ---------------------------------------------------------------- ports

TEST(Port, ErrorsOfThePortReachTheCallerUnchanged) {
    Fixture f(R"(<IntReg Name="R"><Address>0</Address><Length>4</Length><AccessMode>RW</AccessMode><pPort>Device</pPort></IntReg>)");
    f.port.failReads = true;
    // The exception type is the port's own. It must not be wrapped in or replaced by a GenICam
    // exception on its way through the node.
    EXPECT_THROW(f.get<IInteger>("R")->GetValue(), std::invalid_argument);
}

TEST(Port, UnconnectedPortMakesItsRegistersUnavailable) {
    // Uses a bare node map because this test needs the state before any port is connected. The
    // description loads without one, and its registers are merely unavailable.
    GenApi::CNodeMapRef map;
    map._LoadXMLFromString(genapi_test::describe(
        R"(<IntReg Name="R"><Address>0</Address><Length>4</Length><AccessMode>RW</AccessMode><pPort>Device</pPort></IntReg>)").c_str());
    EXPECT_EQ(map._GetNode("R")->GetAccessMode(), NA);
    EXPECT_THROW(dynamic_cast<IInteger*>(map._GetNode("R"))->GetValue(), GenICam::AccessException);
    genapi_test::MemoryPort port;
    // An unknown port name is reported by the return value and not by an exception.
    EXPECT_FALSE(map._Connect(&port, "NoSuchPort"));
    EXPECT_TRUE(map._Connect(&port));  // the default port name is "Device"
    // Connecting is enough to make the register available; the description is not loaded again.
    EXPECT_EQ(map._GetNode("R")->GetAccessMode(), RW);
    EXPECT_EQ(map._GetNode("Device")->GetPrincipalInterfaceType(), intfIPort);
}

TEST(Node, SmartPointersCastToTheNodesInterfaces) {
    Fixture f(R"(<Integer Name="I"><Value>3</Value></Integer>
      <Enumeration Name="E"><EnumEntry Name="A"><Value>3</Value></EnumEntry><pValue>I</pValue></Enumeration>)");
    // Each smart pointer asks the node for one interface. It ends up empty both when the node
    // lacks that interface and when the map returned a null pointer for an unknown name.
    CIntegerPtr i = f.map._GetNode("I");
    CFloatPtr notFloat = f.map._GetNode("I");
    CEnumerationPtr e = f.map._GetNode("E");
    CIntegerPtr missing = f.map._GetNode("Nope");
    ASSERT_TRUE(i.IsValid());
    EXPECT_FALSE(notFloat.IsValid());
    EXPECT_FALSE(missing);
    EXPECT_EQ(i->GetValue(), 3);
    EXPECT_EQ((*e).GetCurrentEntry()->GetSymbolic(), "A");
    // Using an empty smart pointer throws instead of dereferencing null.
    EXPECT_THROW(notFloat->GetValue(), GenICam::AccessException);
    CValuePtr v = f.map._GetNode("E");
    // The general value interface gives the text of the actual node kind, here the symbolic name
    // of the entry whose value matches the 3 held by I.
    EXPECT_EQ(std::string(v->ToString()), "A");
}

TEST(Node, DescriptiveProperties) {
    Fixture f(R"(<Integer Name="W" NameSpace="Standard"><ToolTip>tip</ToolTip><Description>desc</Description>
      <DisplayName>Width</DisplayName><Visibility>Guru</Visibility><Streamable>Yes</Streamable><EventID>9001</EventID><Value>1</Value></Integer>
      <Integer Name="Plain"><Value>1</Value></Integer>)");
    INode* n = f.map._GetNode("W");
    EXPECT_EQ(n->GetToolTip(), "tip");
    EXPECT_EQ(n->GetDescription(), "desc");
    EXPECT_EQ(n->GetDisplayName(), "Width");
    EXPECT_EQ(n->GetVisibility(), Guru);
    EXPECT_TRUE(n->IsStreamable());
    EXPECT_EQ(n->GetEventID(), "9001");
    EXPECT_EQ(n->GetNameSpace(), Standard);
    // The qualified name puts a short prefix for the namespace in front of the plain name.
    EXPECT_EQ(n->GetName(true), "Std::W");
    EXPECT_EQ(n->GetDeviceName(), "Device");
    // Shows the defaults of a node that states none of these properties: it is visible to
    // beginners, not streamable, and displayed under its own name.
    INode* p = f.map._GetNode("Plain");
    EXPECT_EQ(p->GetVisibility(), Beginner);
    EXPECT_FALSE(p->IsStreamable());
    EXPECT_EQ(p->GetDisplayName(), "Plain");
}

}  // namespace
