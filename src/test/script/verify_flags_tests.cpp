/*
 * Pins the script verification flags to fixed bit positions and checks the table that names them
 * and the function that lists names for a set of flags. The bit positions, the table and the
 * listing must change together when a flag is added.
 */
#include <script/verify_flags.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using Names = std::vector<std::string>;

TEST(ScriptVerifyFlags, ConstantsHaveTheirBits)
{
    // Listed in bit order, since the loop below expects the entry at index i to be exactly 1 << i.
    const script_verify_flags all[] = {
        SCRIPT_VERIFY_P2SH, SCRIPT_VERIFY_STRICTENC, SCRIPT_VERIFY_DERSIG, SCRIPT_VERIFY_LOW_S,
        SCRIPT_VERIFY_NULLDUMMY, SCRIPT_VERIFY_SIGPUSHONLY, SCRIPT_VERIFY_MINIMALDATA,
        SCRIPT_VERIFY_DISCOURAGE_UPGRADABLE_NOPS, SCRIPT_VERIFY_CLEANSTACK,
        SCRIPT_VERIFY_CHECKLOCKTIMEVERIFY, SCRIPT_VERIFY_CHECKSEQUENCEVERIFY, SCRIPT_VERIFY_WITNESS,
        SCRIPT_VERIFY_DISCOURAGE_UPGRADABLE_WITNESS_PROGRAM, SCRIPT_VERIFY_MINIMALIF,
        SCRIPT_VERIFY_NULLFAIL, SCRIPT_VERIFY_WITNESS_PUBKEYTYPE, SCRIPT_VERIFY_CONST_SCRIPTCODE,
        SCRIPT_VERIFY_TAPROOT, SCRIPT_VERIFY_DISCOURAGE_UPGRADABLE_TAPROOT_VERSION,
        SCRIPT_VERIFY_DISCOURAGE_OP_SUCCESS, SCRIPT_VERIFY_DISCOURAGE_UPGRADABLE_PUBKEYTYPE,
    };
    static_assert(std::size(all) == 21);
    script_verify_flags every = 0;
    for (size_t bit = 0; bit < std::size(all); ++bit) {
        EXPECT_EQ(all[bit], script_verify_flags{1} << bit);
        every |= all[bit];
    }
    // All 21 bits are 0x1FFFFF; taking out bit 5 (0x20) leaves 0x1FFFDF.
    EXPECT_EQ(every & ~SCRIPT_VERIFY_SIGPUSHONLY, script_verify_flags{0x1FFFDF});
    // Bits 0, 2, 4 and 11: 0x1 + 0x4 + 0x10 + 0x800 = 0x815.
    EXPECT_EQ(SCRIPT_VERIFY_P2SH | SCRIPT_VERIFY_DERSIG | SCRIPT_VERIFY_NULLDUMMY | SCRIPT_VERIFY_WITNESS, script_verify_flags{0x815});
}

TEST(ScriptFlagNameTable, NamesEachBitOnceInBytewiseOrder)
{
    const auto& table = ScriptFlagNameTable();
    ASSERT_EQ(table.size(), 21U);
    std::vector<bool> seen(21);
    for (const auto& [name, bit] : table) {
        // Must stop the test on failure, because the bit is used as an index right after. With 21
        // entries, no repeats and no bit above 20, each bit has a name.
        ASSERT_LT(bit, 21U) << name;
        EXPECT_FALSE(seen[bit]) << name;
        seen[bit] = true;
    }
    EXPECT_EQ(table.at("P2SH"), 0U);
    EXPECT_EQ(table.at("SIGPUSHONLY"), 5U);
    EXPECT_EQ(table.at("WITNESS"), 11U);
    EXPECT_EQ(table.at("DISCOURAGE_UPGRADABLE_PUBKEYTYPE"), 20U);
}

TEST(ListScriptFlagNames, ListsNamesThenUnnamedBitsAsHex)
{
    EXPECT_EQ(ListScriptFlagNames(0), Names{});
    // Named flags come first. 0x400000 is bit 22, which has no name, so it is shown as hex padded
    // to eight digits.
    EXPECT_EQ(ListScriptFlagNames(0x1 | 0x800 | 0x400000), (Names{"P2SH", "WITNESS", "0x00400000"}));
    EXPECT_EQ(ListScriptFlagNames(0x80000000), Names{"0x80000000"});
    // Unnamed bits above bit 31 still form a single text.
    EXPECT_EQ(ListScriptFlagNames(0x100000000ULL | 0x200000 | SCRIPT_VERIFY_TAPROOT), (Names{"TAPROOT", "0x100200000"}));
}

TEST(ListScriptFlagNames, AllDefinedFlagsInNameOrder)
{
    const Names expected{
        "CHECKLOCKTIMEVERIFY", "CHECKSEQUENCEVERIFY", "CLEANSTACK", "CONST_SCRIPTCODE", "DERSIG",
        "DISCOURAGE_OP_SUCCESS", "DISCOURAGE_UPGRADABLE_NOPS", "DISCOURAGE_UPGRADABLE_PUBKEYTYPE",
        "DISCOURAGE_UPGRADABLE_TAPROOT_VERSION", "DISCOURAGE_UPGRADABLE_WITNESS_PROGRAM", "LOW_S",
        "MINIMALDATA", "MINIMALIF", "NULLDUMMY", "NULLFAIL", "P2SH", "SIGPUSHONLY", "STRICTENC",
        "TAPROOT", "WITNESS", "WITNESS_PUBKEYTYPE",
    };
    EXPECT_EQ(ListScriptFlagNames(0x1FFFFF), expected);
    // Checks the expected list itself, so that together with the comparison above it shows the
    // output is sorted by name and not by bit.
    EXPECT_TRUE(std::is_sorted(expected.begin(), expected.end()));
}

} // namespace
