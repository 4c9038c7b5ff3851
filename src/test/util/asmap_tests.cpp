#include <util/asmap.h>

#include <crypto/hex_base.h>
#include <test/util/file_helpers.h>
#include <test/util/log_capture.h>
#include <util/asmap_builtin.h>

#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace {

std::vector<std::byte> Bytes(std::initializer_list<unsigned> values)
{
    std::vector<std::byte> out;
    for (unsigned v : values) out.push_back(std::byte(v));
    return out;
}

constexpr std::array<uint8_t, 3> TYPE_CODE{0, 0, 1};
constexpr std::array<uint8_t, 10> ASN_CODE{15, 16, 17, 18, 19, 20, 21, 22, 23, 24};
constexpr std::array<uint8_t, 8> MATCH_CODE{1, 2, 3, 4, 5, 6, 7, 8};
constexpr std::array<uint8_t, 26> JUMP_CODE{5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30};

/** Assembles asmap programs for the tests: instructions in layout order, bits packed LSB first. */
class Program
{
public:
    Program& Return(uint32_t asn) { return Kind(0).Value(asn, 1, ASN_CODE); }
    /** A jump over the given branch for address bit 0, followed by that branch. */
    Program& Jump(const Program& zero_branch)
    {
        JumpBy(static_cast<uint32_t>(zero_branch.m_bits.size()));
        m_bits.insert(m_bits.end(), zero_branch.m_bits.begin(), zero_branch.m_bits.end());
        return *this;
    }
    Program& JumpBy(uint32_t offset) { return Kind(1).Value(offset, 17, JUMP_CODE); }
    Program& Match(uint32_t pattern) { return Kind(2).Value(pattern, 2, MATCH_CODE); }
    Program& Default(uint32_t asn) { return Kind(3).Value(asn, 1, ASN_CODE); }
    Program& Bits(size_t count, bool bit)
    {
        m_bits.insert(m_bits.end(), count, bit);
        return *this;
    }
    Program& Value(uint32_t value, uint32_t base, std::span<const uint8_t> widths)
    {
        value -= base;
        for (size_t k{0}; k < widths.size(); ++k) {
            const bool last{k + 1 == widths.size()};
            if (last || value < (uint32_t{1} << widths[k])) {
                if (!last) m_bits.push_back(false);
                for (int bit{widths[k] - 1}; bit >= 0; --bit) m_bits.push_back(((value >> bit) & 1) != 0);
                return *this;
            }
            m_bits.push_back(true);
            value -= uint32_t{1} << widths[k];
        }
        return *this;
    }
    size_t BitCount() const { return m_bits.size(); }

    std::vector<std::byte> Bytes() const
    {
        std::vector<std::byte> out((m_bits.size() + 7) / 8);
        for (size_t i{0}; i < m_bits.size(); ++i) {
            if (m_bits[i]) out[i / 8] |= std::byte(1u << (i % 8));
        }
        return out;
    }

private:
    std::vector<bool> m_bits;

    Program& Kind(uint32_t kind) { return Value(kind, 0, TYPE_CODE); }
};

/** A 16-byte address whose leading bytes are given and whose rest is zero. */
std::array<std::byte, 16> Address(std::initializer_list<unsigned> leading)
{
    std::array<std::byte, 16> ip{};
    size_t i{0};
    for (unsigned v : leading) ip[i++] = std::byte(v);
    return ip;
}

std::array<std::byte, 16> Ipv4(unsigned a, unsigned b, unsigned c, unsigned d)
{
    return Address({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, a, b, c, d});
}

TEST(DecodeAsmapValue, DecodesEachCodeFromLeastSignificantBitFirst)
{
    struct Case {
        const char* name;
        std::vector<std::byte> data;
        size_t start;
        uint8_t base;
        std::span<const uint8_t> widths;
        uint32_t value;
        size_t end;
    };
    const std::vector<Case> cases{
        {"empty class list", Bytes({0xff}), 0, 0, {}, INVALID_ASMAP_VALUE, 0},
        {"kind bits 1,1,1", Bytes({0x07}), 0, 0, TYPE_CODE, 3, 3},
        {"kind bits 1,0", Bytes({0x01}), 0, 0, TYPE_CODE, 1, 2},
        {"kind bit 0", Bytes({0xfe}), 0, 0, TYPE_CODE, 0, 1},
        {"kind bits 1,1,0", Bytes({0x03}), 0, 0, TYPE_CODE, 2, 3},
        {"AS number, fifteen zero bits", Bytes({0x00, 0x00}), 0, 1, ASN_CODE, 1, 16},
        {"AS number, fifteen one bits", Bytes({0xfe, 0xff}), 0, 1, ASN_CODE, 32768, 16},
        {"AS number of the second class", Bytes({0x01, 0x00, 0x02}), 0, 1, ASN_CODE, 1 + 32768 + 1, 18},
        {"largest jump offset", Bytes({0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}), 0, 17, JUMP_CODE, 0x7FFFFFF0, 55},
        {"from the middle of a byte", Bytes({0x38}), 3, 0, TYPE_CODE, 3, 6},
        {"position at the end", Bytes({0x00, 0x00}), 16, 0, TYPE_CODE, INVALID_ASMAP_VALUE, 16},
        {"end inside the value bits", Bytes({0x00}), 0, 1, ASN_CODE, INVALID_ASMAP_VALUE, 8},
        {"end inside the class bits", Bytes({0xff}), 0, 17, JUMP_CODE, INVALID_ASMAP_VALUE, 8},
    };
    for (const Case& c : cases) {
        size_t pos{c.start};
        EXPECT_EQ(DecodeAsmapValue(pos, c.data, c.base, c.widths), c.value) << c.name;
        EXPECT_EQ(pos, c.end) << c.name;
    }
}

TEST(DecodeAsmapValue, RoundTripsEveryClassBoundaryAnywhereInTheData)
{
    struct Code {
        const char* name;
        uint32_t base;
        std::span<const uint8_t> widths;
    };
    const std::vector<Code> codes{{"kind", 0, TYPE_CODE}, {"AS number", 1, ASN_CODE}, {"match", 2, MATCH_CODE}, {"jump", 17, JUMP_CODE}};
    for (const Code& code : codes) {
        // The first and last value of every class.
        std::vector<uint32_t> values;
        uint32_t start{code.base};
        for (uint8_t width : code.widths) {
            values.push_back(start);
            start += uint32_t{1} << width;
            values.push_back(start - 1);
        }
        for (uint32_t value : values) {
            for (size_t lead : {0, 3, 7, 13}) {
                Program program;
                program.Bits(lead, true).Value(value, code.base, code.widths);
                const size_t end{program.BitCount()};
                // Ending right after the value, and with plenty of data behind it.
                for (size_t trailing : {0, 64}) {
                    const std::vector<std::byte> data{Program{program}.Bits(trailing, true).Bytes()};
                    size_t pos{lead};
                    EXPECT_EQ(DecodeAsmapValue(pos, data, static_cast<uint8_t>(code.base), code.widths), value) << code.name << " lead " << lead << " trailing " << trailing;
                    EXPECT_EQ(pos, end) << code.name << " value " << value;
                }
            }
        }
    }
}

TEST(ValidateAsmap, AcceptsAndRejectsRawPrograms)
{
    struct Case {
        const char* name;
        std::vector<std::byte> data;
        bool valid;
    };
    const std::vector<Case> cases{
        {"empty", {}, false},
        {"return AS 1 with seven padding bits", Bytes({0x00, 0x00, 0x00}), true},
        {"return AS 2", Bytes({0x00, 0x00, 0x01}), true},
        {"AS number runs past the end", Bytes({0x00, 0x00}), false},
        {"fifteen padding bits", Bytes({0x00, 0x00, 0x00, 0x00}), false},
        {"a padding bit set", Bytes({0x00, 0x00, 0x80}), false},
        {"jump over AS 1 to AS 2", Bytes({0x01, 0x00, 0x00, 0x00, 0x00, 0x02}), true},
    };
    for (const Case& c : cases) EXPECT_EQ(ValidateAsmap(c.data, 128), c.valid) << c.name;
}

TEST(AsmapLookup, FollowsJumpsOnTheLeadingAddressBits)
{
    EXPECT_EQ(AsmapLookup(Bytes({0x00, 0x00, 0x00}), Address({0xff, 0x12})), 1u);
    EXPECT_EQ(AsmapLookup(Bytes({0x00, 0x00, 0x01}), Ipv4(1, 2, 3, 4)), 2u);

    const std::vector<std::byte> split{Bytes({0x01, 0x00, 0x00, 0x00, 0x00, 0x02})};
    EXPECT_EQ(AsmapLookup(split, Ipv4(8, 8, 8, 8)), 1u);
    EXPECT_EQ(AsmapLookup(split, Address({0x7f, 0xff})), 1u);
    EXPECT_EQ(AsmapLookup(split, Address({0x80})), 2u);
}

TEST(ValidateAsmap, EnforcesTheCanonicalInstructionOrder)
{
    struct Case {
        const char* name;
        Program program;
        bool valid;
    };
    const std::vector<Case> cases{
        {"return right after a default", Program{}.Default(5).Return(1), false},
        {"two defaults in a row", Program{}.Default(5).Default(6).Match(0b11).Return(1), false},
        {"default, match, return", Program{}.Default(5).Match(0b11).Return(1), true},
        {"two incomplete matches in a row", Program{}.Match(0b10).Match(0b11).Return(1), false},
        {"incomplete, complete, incomplete", Program{}.Match(0b10).Match(0x1ab).Match(0b11).Return(1), true},
        {"jump past the end", Program{}.JumpBy(100).Return(1), false},
        {"jump landing inside an instruction", Program{}.JumpBy(18).Return(1).Return(2), false},
        {"jump to the end of the program", Program{}.JumpBy(17).Return(1), false},
        {"code after the final return", Program{}.Return(1).Return(2), false},
        {"no final return", Program{}.Default(5).Match(0b11), false},
        {"nested jumps", Program{}.Jump(Program{}.Jump(Program{}.Return(1)).Return(2)).Return(3), true},
    };
    for (const Case& c : cases) EXPECT_EQ(ValidateAsmap(c.program.Bytes(), 128), c.valid) << c.name;
}

TEST(ValidateAsmap, RejectsPathsLongerThanTheAddress)
{
    const std::vector<std::byte> two_bit_match{Program{}.Match(0b111).Return(1).Bytes()};
    EXPECT_FALSE(ValidateAsmap(two_bit_match, 1));
    EXPECT_TRUE(ValidateAsmap(two_bit_match, 2));

    // The bit-1 branch of the outer jump needs one bit, its bit-0 branch two.
    const std::vector<std::byte> nested{Program{}.Jump(Program{}.Jump(Program{}.Return(1)).Return(2)).Return(3).Bytes()};
    EXPECT_FALSE(ValidateAsmap(nested, 1));
    EXPECT_TRUE(ValidateAsmap(nested, 2));

    // Sixteen full matches use all 128 bits; one more bit is one too many.
    Program all_bits;
    for (int i{0}; i < 16; ++i) all_bits.Match(0x1ff);
    EXPECT_TRUE(ValidateAsmap(Program{all_bits}.Return(7).Bytes(), 128));
    EXPECT_FALSE(ValidateAsmap(Program{all_bits}.Match(0b11).Return(7).Bytes(), 128));
}

TEST(AsmapLookup, FailedMatchGivesTheCurrentDefault)
{
    const std::vector<std::byte> with_default{Program{}.Default(5).Match(0b101).Return(1).Bytes()};
    ASSERT_TRUE(ValidateAsmap(with_default, 128));
    EXPECT_EQ(AsmapLookup(with_default, Address({0b0100'0000})), 1u);
    EXPECT_EQ(AsmapLookup(with_default, Address({0b0000'0000})), 5u);

    const std::vector<std::byte> no_default{Program{}.Match(0b10).Match(0x1ab).Match(0b11).Return(1).Bytes()};
    ASSERT_TRUE(ValidateAsmap(no_default, 128));
    // Address bits: 0, then 1010 1011, then 1.
    EXPECT_EQ(AsmapLookup(no_default, Address({0b0101'0101, 0b1100'0000})), 1u);
    EXPECT_EQ(AsmapLookup(no_default, Address({0b0101'0101, 0b1000'0000})), 0u);
    EXPECT_EQ(AsmapLookup(no_default, Address({0b1101'0101, 0b1100'0000})), 0u);
}

TEST(AsmapLookupDeathTest, BrokenProgramStopsTheProcess)
{
    EXPECT_DEATH(AsmapLookup(Bytes({0x00, 0x00}), Address({})), "Assertion");
}

TEST(AsmapVersionHash, ZeroForEmptyElseDoubleSha256)
{
    EXPECT_TRUE(AsmapVersionHash({}).IsNull());
    const uint256 hash{AsmapVersionHash(Bytes({'a', 'b', 'c'}))};
    EXPECT_EQ(HexEncode(std::span<const uint8_t>{hash.begin(), hash.size()}), "4f8b42c22dd3729b519ba6f68d2da7cc5b2d606d05daed5ad5128cc03e6c6358");
}

TEST(DecodeAsmap, MissingFileGivesEmptyWithWarning)
{
    TempDir dir;
    LogCapture log;
    EXPECT_TRUE(DecodeAsmap(dir.path() / "absent.map").empty());
    EXPECT_EQ(log.Count("Failed to open asmap file from disk"), 1u);
}

TEST(DecodeAsmap, EmptyFileFailsBothSanityChecksWithQuotedPath)
{
    TempDir dir;
    const fs::path file{dir.path() / "a\"b&c.map"};
    ASSERT_TRUE(WriteRaw(file, ""));
    const std::string quoted{"\"" + fs::PathToUtf8String(dir.path()) + "/a&\"b&&c.map\""};
    LogCapture log;
    EXPECT_TRUE(DecodeAsmap(file).empty());
    EXPECT_EQ(log.Count("Opened asmap file " + quoted + " (0 bytes) from disk"), 1u);
    EXPECT_EQ(log.Count("Sanity check of asmap data failed"), 1u);
    EXPECT_EQ(log.Count("Sanity check of asmap file " + quoted + " failed"), 1u);
}

TEST(DecodeAsmap, BrokenProgramGivesEmptyValidProgramItsBytes)
{
    TempDir dir;
    const fs::path broken{dir.path() / "broken.map"};
    const fs::path valid{dir.path() / "valid.map"};
    ASSERT_TRUE(WriteRaw(broken, std::string{"\x00\x00\x80", 3}));
    ASSERT_TRUE(WriteRaw(valid, std::string{"\x01\x00\x00\x00\x00\x02", 6}));
    LogCapture log;
    EXPECT_TRUE(DecodeAsmap(broken).empty());
    EXPECT_EQ(log.Count("Sanity check of asmap file"), 1u);
    EXPECT_EQ(DecodeAsmap(valid), Bytes({0x01, 0x00, 0x00, 0x00, 0x00, 0x02}));
    EXPECT_EQ(log.Count("(6 bytes) from disk"), 1u);
}

TEST(BuiltinAsmap, PassesTheStandardCheckAndMapsItsPrefixTable)
{
    const std::span<const std::byte> builtin{BuiltinAsmap()};
    ASSERT_TRUE(CheckStandardAsmap(builtin));
    struct Case {
        std::array<std::byte, 16> ip;
        uint32_t asn;
    };
    const std::vector<Case> cases{
        {Ipv4(192, 0, 2, 1), 64496},
        {Ipv4(198, 51, 100, 255), 64497},
        {Ipv4(203, 0, 113, 5), 64498},
        {Ipv4(203, 0, 113, 200), 64499},
        {Ipv4(192, 0, 3, 1), 0},
        {Ipv4(8, 8, 8, 8), 0},
        {Address({0x20, 0x01, 0x0d, 0xb8, 0xff}), 64500},
        {Address({0x20, 0x01, 0x0d, 0xb8, 0x00, 0x01, 0x12}), 65536},
        {Address({0x20, 0x01, 0x0d, 0xb8, 0x00, 0x02, 0x01, 0xff}), 65551},
        {Address({0x20, 0x01, 0x0d, 0xb8, 0x00, 0x02, 0x02, 0x00}), 64500},
        {Address({0x20, 0x01, 0x0d, 0xb9}), 0},
        {Address({}), 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(AsmapLookup(builtin, c.ip), c.asn) << HexEncode(std::span{reinterpret_cast<const uint8_t*>(c.ip.data()), 16});
    }
}

} // namespace
