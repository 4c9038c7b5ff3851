/*
 * Checks the mapping between output types, their text names and destinations, and the building of
 * a destination from a script. The name tests go both ways, while the destination test goes from
 * an address back to a type and so meets cases without an answer. The script tests look at the
 * provider's script map after each call, because signing later depends on the entries stored
 * there.
 */
#include <addresstype.h>
#include <outputtype.h>
#include <script/signingprovider.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

TEST(OutputType, ParsesOnlyTheExactSelectableNames)
{
    // Matching is by case and without trimming. "unknown" is refused although FormatOutputType can
    // produce it, so that name goes one way only.
    const std::vector<std::pair<std::string, std::optional<OutputType>>> cases{
        {"legacy", OutputType::LEGACY}, {"p2sh-segwit", OutputType::P2SH_SEGWIT}, {"bech32", OutputType::BECH32},
        {"bech32m", OutputType::BECH32M}, {"Bech32", std::nullopt}, {"unknown", std::nullopt}, {"", std::nullopt}, {"bech32 ", std::nullopt},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(ParseOutputType(text), expected) << text;
    for (const OutputType type : OUTPUT_TYPES) EXPECT_EQ(ParseOutputType(FormatOutputType(type)), type);
    EXPECT_EQ(FormatOutputType(OutputType::UNKNOWN), "unknown");
}

TEST(OutputType, FormatAllListsTheFourQuotedNames)
{
    const std::string all{FormatAllOutputTypes()};
    EXPECT_EQ(all, R"("legacy", "p2sh-segwit", "bech32", "bech32m")");
    // The names have 6 + 11 + 6 + 7 = 30 characters; 8 quotes and three separators of 2 make 44.
    EXPECT_EQ(all.size(), 44U);
}

TEST(OutputType, FromDestinationNeverGivesWrappedSegwit)
{
    const CPubKey pubkey{std::vector<unsigned char>(33, 0x02)};
    // A script hash does not reveal whether the script behind it is a witness program, so it
    // counts as LEGACY. Destinations with no matching type give nullopt.
    const std::vector<std::pair<CTxDestination, std::optional<OutputType>>> cases{
        {CNoDestination{}, std::nullopt},
        {PubKeyDestination{pubkey}, std::nullopt},
        {PKHash{pubkey}, OutputType::LEGACY},
        {ScriptHash{CScript{} << OP_1}, OutputType::LEGACY},
        {WitnessV0KeyHash{pubkey}, OutputType::BECH32},
        {WitnessV0ScriptHash{CScript{} << OP_1}, OutputType::BECH32},
        {WitnessV1Taproot{}, OutputType::BECH32M},
        {WitnessUnknown{2, {0x01, 0x02}}, OutputType::BECH32M},
        {PayToAnchor{}, std::nullopt},
    };
    for (const auto& [dest, expected] : cases) EXPECT_EQ(OutputTypeFromDestination(dest), expected) << dest.index();
}

TEST(OutputType, AddAndGetDestinationStoresScriptAndWitnessProgram)
{
    const CScript script{CScript{} << OP_2 << OP_EQUAL};
    // This is the script that the P2SH address hashes: it holds the SHA-256 of the inner script,
    // not the script itself.
    const CScript witness_program{GetScriptForDestination(WitnessV0ScriptHash{script})};

    FlatSigningProvider wrapped;
    EXPECT_EQ(AddAndGetDestinationForScript(wrapped, script, OutputType::P2SH_SEGWIT), CTxDestination{ScriptHash{witness_program}});
    // Spending takes two lookups, from the address to the witness program and from there to the
    // script, so both must be stored.
    ASSERT_EQ(wrapped.scripts.size(), 2U);
    EXPECT_EQ(wrapped.scripts.at(CScriptID{script}), script);
    EXPECT_EQ(wrapped.scripts.at(CScriptID{witness_program}), witness_program);
    // Repeating the call yields the same two ids, so the map does not grow.
    AddAndGetDestinationForScript(wrapped, script, OutputType::P2SH_SEGWIT);
    EXPECT_EQ(wrapped.scripts.size(), 2U);

    FlatSigningProvider native;
    EXPECT_EQ(AddAndGetDestinationForScript(native, script, OutputType::BECH32), CTxDestination{WitnessV0ScriptHash{script}});
    EXPECT_EQ(native.scripts.size(), 2U);

    FlatSigningProvider legacy;
    EXPECT_EQ(AddAndGetDestinationForScript(legacy, script, OutputType::LEGACY), CTxDestination{ScriptHash{script}});
    EXPECT_EQ(legacy.scripts.size(), 1U);

    // An entry already under the id is never replaced.
    FlatSigningProvider kept;
    // A different script is planted under the id so that a replacement would be visible.
    kept.scripts[CScriptID{script}] = CScript{} << OP_3;
    AddAndGetDestinationForScript(kept, script, OutputType::LEGACY);
    EXPECT_EQ(kept.scripts.at(CScriptID{script}), CScript{} << OP_3);
}

TEST(OutputTypeDeathTest, Bech32mScriptDestinationStopsTheProgram)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    FlatSigningProvider provider;
    // BECH32M is not built from a script alone here; the call ends the process and returns no
    // destination.
    EXPECT_DEATH(AddAndGetDestinationForScript(provider, CScript{} << OP_1, OutputType::BECH32M), "");
}
