/*
 * Pins down the wallet's flag tables, its legacy output types, an RPC result description, the
 * descriptors generated for new wallets and the choice of the wallet directory. Most tests walk a
 * table of rows and compare each with literal values, so a changed constant or text fails here.
 * The chain parameters and globalArgs are shared by the whole process, so the fixtures that change
 * them select regtest again or drop the options they forced.
 */
#include <wallet/walletutil.h>

#include <chainparams.h>
#include <chainparamsbase.h>
#include <common/args.h>
#include <key.h>
#include <key_io.h>
#include <rpc/util.h>
#include <script/descriptor.h>
#include <span.h>
#include <test/util/file_helpers.h>
#include <test/util/mock_time.h>
#include <univalue.h>

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace wallet {
namespace {

// Checks each flag in both directions, mask to name and name to mask, against a bit position
// written out separately.
TEST(WalletFlags, BitsNamesAndSets)
{
    struct Row {
        uint64_t mask;
        int bit;
        std::string name;
    };
    const std::vector<Row> rows{
        {WALLET_FLAG_AVOID_REUSE, 0, "avoid_reuse"},
        {WALLET_FLAG_KEY_ORIGIN_METADATA, 1, "key_origin_metadata"},
        {WALLET_FLAG_LAST_HARDENED_XPUB_CACHED, 2, "last_hardened_xpub_cached"},
        {WALLET_FLAG_DISABLE_PRIVATE_KEYS, 32, "disable_private_keys"},
        {WALLET_FLAG_BLANK, 33, "blank"},
        {WALLET_FLAG_DESCRIPTORS, 34, "descriptor_wallet"},
        {WALLET_FLAG_EXTERNAL_SIGNER, 35, "external_signer"},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(row.mask, uint64_t{1} << row.bit) << row.name;
        EXPECT_EQ(WALLET_FLAG_NAMES.at(row.mask), row.name);
        EXPECT_EQ(WALLET_FLAGS_BY_NAME.at(row.name), row.mask);
    }
    // Equal sizes mean that no named flag lacks a row above, so a new flag has to be added to this
    // test as well.
    EXPECT_EQ(WALLET_FLAG_NAMES.size(), rows.size());
    // Bits 0 to 2 give 0x7 and bits 32 to 35 give 0xf00000000, which together make 0xf00000007.
    EXPECT_EQ(KNOWN_WALLET_FLAGS, uint64_t{0xf00000007});
    EXPECT_EQ(MUTABLE_WALLET_FLAGS, uint64_t{0x1});

    std::vector<std::string> name_order;
    for (const auto& [name, mask] : WALLET_FLAGS_BY_NAME) name_order.push_back(name);
    // Walking the table yields the names alphabetically, not by bit, so "blank" (bit 33) comes
    // before "key_origin_metadata" (bit 1).
    EXPECT_EQ(name_order, (std::vector<std::string>{"avoid_reuse", "blank", "descriptor_wallet", "disable_private_keys",
                                                    "external_signer", "key_origin_metadata", "last_hardened_xpub_cached"}));
}

TEST(WalletFlags, LookupsAreExactAndOtherMasksHaveNoName)
{
    EXPECT_EQ(WALLET_FLAGS_BY_NAME.at("descriptor_wallet"), uint64_t{0x400000000});
    for (const std::string name : {"Avoid_reuse", "avoid_reuse ", " avoid_reuse", "descriptors", "AVOID_REUSE", ""}) {
        // Lookup neither trims nor folds case. "descriptors" fails too, because the name of that
        // flag is "descriptor_wallet".
        EXPECT_FALSE(WALLET_FLAGS_BY_NAME.contains(name)) << '"' << name << '"';
    }
    // Zero, two flags at once, and bits without a flag.
    for (const uint64_t mask : {uint64_t{0}, uint64_t{0x3}, uint64_t{0x8}, uint64_t{0x80000000}, uint64_t{0x1000000000}}) {
        // The single bits lie beside the used ranges: 0x8 is bit 3, 0x80000000 is bit 31 and
        // 0x1000000000 is bit 36. The mask 0x3 joins two real flags and still has no name, so a
        // combined value must be split before a lookup.
        EXPECT_THROW(WALLET_FLAG_NAMES.at(mask), std::out_of_range) << mask;
    }
}

TEST(WalletFlags, OnlySettingAvoidReuseWarns)
{
    // With a single entry in the table, no other flag has a warning.
    ASSERT_EQ(WALLET_FLAG_WARNINGS.size(), 1u);
    EXPECT_EQ(WALLET_FLAG_WARNINGS.at(WALLET_FLAG_AVOID_REUSE),
              "You need to rescan the blockchain in order to correctly mark used destinations in the past. Until this is "
              "done, some destinations may be considered unused, even if the opposite is the case.");
}

TEST(WalletTables, LegacyManagerServesNoBech32m)
{
    std::vector<std::string> names;
    for (const OutputType type : LEGACY_SPKM_OUTPUT_TYPES) names.push_back(FormatOutputType(type));
    // Comparing vectors fixes the order of the types as well as their number.
    EXPECT_EQ(names, (std::vector<std::string>{"legacy", "p2sh-segwit", "bech32"}));
    EXPECT_FALSE(LEGACY_SPKM_OUTPUT_TYPES.contains(OutputType::BECH32M));
    EXPECT_FALSE(LEGACY_SPKM_OUTPUT_TYPES.contains(OutputType::UNKNOWN));
}

// Compares the shared description field by field, then runs it on sample values to show that it
// accepts the right types and rejects the wrong ones.
TEST(WalletTables, LastProcessedBlockResult)
{
    const RPCResult& entry{LAST_PROCESSED_BLOCK_RESULT};
    EXPECT_EQ(entry.m_type, RPCResult::Type::OBJ);
    EXPECT_EQ(entry.m_key, "lastprocessedblock");
    EXPECT_EQ(entry.m_description, "hash and height of the block this information was generated on");
    EXPECT_FALSE(entry.m_optional);
    EXPECT_FALSE(entry.m_opts.no_type_check);
    EXPECT_FALSE(entry.m_opts.elision_text.has_value());
    EXPECT_TRUE(entry.m_cond.empty());

    struct Inner {
        RPCResult::Type type;
        std::string key;
        std::string description;
    };
    const std::vector<Inner> expected{
        {RPCResult::Type::STR_HEX, "hash", "hash of the block this information was generated on"},
        {RPCResult::Type::NUM, "height", "height of the block this information was generated on"},
    };
    // Fatal on purpose of the loop below, which indexes m_inner by the expected rows and would run
    // past its end if entries were missing.
    ASSERT_EQ(entry.m_inner.size(), expected.size());
    for (size_t i{0}; i < expected.size(); ++i) {
        const RPCResult& inner{entry.m_inner[i]};
        EXPECT_EQ(inner.m_type, expected[i].type) << i;
        EXPECT_EQ(inner.m_key, expected[i].key);
        EXPECT_EQ(inner.m_description, expected[i].description);
        EXPECT_FALSE(inner.m_optional) << inner.m_key;
        EXPECT_TRUE(inner.m_inner.empty());
    }

    // The description checks the values an RPC returns: a string hash and a numeric height.
    UniValue good{UniValue::VOBJ};
    good.SetKeyValue("hash", std::string(64, 'a'));
    good.SetKeyValue("height", 7);
    // The check returns a UniValue rather than a bool, so the test asks whether it is true.
    EXPECT_TRUE(entry.CheckValueType(good).IsTrue());
    UniValue swapped{UniValue::VOBJ};
    // Each value now has the other's type: a number as the hash and text as the height. The string
    // "7" does not pass for a number.
    swapped.SetKeyValue("hash", 7);
    swapped.SetKeyValue("height", "7");
    EXPECT_FALSE(entry.CheckValueType(swapped).IsTrue());
}

class GenerateWalletDescriptorTest : public ::testing::Test
{
protected:
    // The tests switch the process-wide chain parameters, so regtest is selected again for
    // whatever runs next.
    ~GenerateWalletDescriptorTest() override { SelectChainParams(ChainType::REGTEST); }

    /** A fixed master key; needs the signing context. */
    static CExtPubKey MasterKey()
    {
        std::array<std::byte, 32> seed;
        // The seed is the bytes 00 to 1f, which gives the same key in each run.
        for (size_t i{0}; i < seed.size(); ++i) seed[i] = std::byte(i);
        CExtKey master;
        master.SetSeed(seed);
        // Neuter drops the private half; only the extended public key is needed to generate a
        // descriptor.
        return master.Neuter();
    }
};

TEST_F(GenerateWalletDescriptorTest, TextPerTypeSideAndChain)
{
    // The expected text is before_key, the encoded master key and after_key. The key is left out
    // of the rows because its encoding depends on the chain.
    struct Case {
        ChainType chain;
        OutputType type;
        bool internal;
        std::string before_key;
        std::string after_key;
    };
    const std::vector<Case> cases{
        {ChainType::REGTEST, OutputType::BECH32M, true, "tr(", "/86h/1h/0h/1/*)"},
        {ChainType::REGTEST, OutputType::LEGACY, false, "pkh(", "/44h/1h/0h/0/*)"},
        {ChainType::REGTEST, OutputType::BECH32, false, "wpkh(", "/84h/1h/0h/0/*)"},
        {ChainType::REGTEST, OutputType::P2SH_SEGWIT, false, "sh(wpkh(", "/49h/1h/0h/0/*))"},
        {ChainType::MAIN, OutputType::P2SH_SEGWIT, true, "sh(wpkh(", "/49h/0h/0h/1/*))"},
        {ChainType::MAIN, OutputType::BECH32, false, "wpkh(", "/84h/0h/0h/0/*)"},
        {ChainType::MAIN, OutputType::BECH32M, false, "tr(", "/86h/0h/0h/0/*)"},
        {ChainType::SIGNET, OutputType::LEGACY, true, "pkh(", "/44h/1h/0h/1/*)"},
        {ChainType::TESTNET4, OutputType::BECH32, true, "wpkh(", "/84h/1h/0h/1/*)"},
    };
    const CExtPubKey master{MasterKey()};
    // Holds the clock still so that the creation time can be compared exactly.
    MockTimeScope mock_time{std::chrono::seconds{1'700'000'000}};
    for (const Case& c : cases) {
        // Must come before the key is encoded and the descriptor generated, since both depend on
        // the selected chain.
        SelectChainParams(c.chain);
        const std::string expected{c.before_key + EncodeExtPubKey(master) + c.after_key};
        const WalletDescriptor generated{GenerateWalletDescriptor(master, c.type, c.internal)};
        ASSERT_NE(generated.descriptor, nullptr) << expected;
        const std::string text{generated.descriptor->ToString()};
        // The text ends in '#' and a checksum, which is cut off before the comparison.
        EXPECT_EQ(text.substr(0, text.find('#')), expected);
        EXPECT_EQ(text.find('\''), std::string::npos) << text;
        EXPECT_TRUE(generated.descriptor->IsRange()) << text;

        // The range is empty and the next index is 0, and the caches below are empty too:
        // generating a descriptor does not derive addresses from it.
        EXPECT_EQ(generated.range_start, 0) << expected;
        EXPECT_EQ(generated.range_end, 0);
        EXPECT_EQ(generated.next_index, 0);
        EXPECT_TRUE(generated.cache.GetCachedParentExtPubKeys().empty());
        EXPECT_TRUE(generated.cache.GetCachedDerivedExtPubKeys().empty());
        EXPECT_TRUE(generated.cache.GetCachedLastHardenedExtPubKeys().empty());
        EXPECT_EQ(generated.id, DescriptorID(*generated.descriptor));
        EXPECT_EQ(generated.creation_time, 1'700'000'000);
    }
}

TEST_F(GenerateWalletDescriptorTest, UnknownTypeIsAProgrammingError)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    SelectChainParams(ChainType::REGTEST);
    // A death-test child starts without the signing context the key needs.
    EXPECT_DEATH(
        {
            SigningContextGuard context;
            GenerateWalletDescriptor(MasterKey(), OutputType::UNKNOWN, false);
        },
        "Assertion `!text.empty\\(\\)' failed");
    // A number outside the enumerators ends in the same assertion as UNKNOWN, because neither
    // gives a descriptor text.
    EXPECT_DEATH(
        {
            SigningContextGuard context;
            GenerateWalletDescriptor(MasterKey(), static_cast<OutputType>(17), true);
        },
        "Assertion `!text.empty\\(\\)' failed");
}

/** A data directory of its own for globalArgs; every option the test forces is dropped again at the end. */
class WalletDirPathTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The chain decides the subdirectory of the data directory, here "regtest", which
        // m_net_dir repeats below.
        SelectBaseChainParams(ChainType::REGTEST);
        globalArgs.ForceSetOption("-datadir", fs::PathToUtf8String(m_dir.path()));
        // A path worked out earlier would otherwise stay in use despite the new option.
        globalArgs.ForgetCachedPaths();
        m_net_dir = m_dir.path() / "regtest";
        fs::create_directories(m_net_dir);
    }
    void TearDown() override
    {
        // Erasing an option that was not set is harmless, so this serves tests that leave
        // walletdir unset. The cached paths are dropped afterwards so that later code does not get
        // the removed temporary directory.
        globalArgs.WithSettingsStore([](common::SettingsStore& store) {
            store.forced_values.erase("datadir");
            store.forced_values.erase("walletdir");
        });
        globalArgs.ForgetCachedPaths();
    }

    /** A null value leaves the option unset. */
    void SetWalletDir(const UniValue& value)
    {
        // Storing the UniValue itself lets a test set false, the form a negated option takes,
        // which differs from an empty string.
        globalArgs.WithSettingsStore([&](common::SettingsStore& store) {
            if (value.IsNull()) {
                store.forced_values.erase("walletdir");
            } else {
                store.forced_values.insert_or_assign("walletdir", value);
            }
        });
    }

    TempDir m_dir;
    fs::path m_net_dir;
};

TEST_F(WalletDirPathTest, GivenOptionOrTheDataDirectory)
{
    const fs::path other{m_dir.path() / "other"};
    // "sub" has to exist because one row passes a path that goes through it and back.
    fs::create_directories(other / "sub");
    ASSERT_TRUE(WriteRaw(m_dir.path() / "plain_file", "x"));
    fs::create_directory_symlink(other, m_dir.path() / "link_to_other");
    const std::string other_text{fs::PathToUtf8String(other)};

    // The arrange step prepares the "wallets" entry for its row and runs before the option is set.
    // An empty expected path means that no usable directory was found.
    struct Case {
        std::string name;
        UniValue walletdir;
        std::function<void()> arrange;
        fs::path expected;
    };
    // A given option decides alone: its directory, or an empty path if it is not one, with no
    // fallback. Only when it is unset does "wallets" inside the network directory count, and if
    // that is not a directory the network directory itself is the answer.
    const std::vector<Case> cases{
        {"a directory", UniValue{other_text}, [] {}, other},
        {"trailing separators and dots are normalised away", UniValue{other_text + "/sub/..//"}, [] {}, other},
        {"a file", UniValue{fs::PathToUtf8String(m_dir.path() / "plain_file")}, [] {}, fs::path{}},
        {"a missing path", UniValue{fs::PathToUtf8String(m_dir.path() / "missing")}, [] {}, fs::path{}},
        {"below a file", UniValue{fs::PathToUtf8String(m_dir.path() / "plain_file" / "sub")}, [] {}, fs::path{}},
        // Set at all, so the data directory's "wallets" is not used.
        {"an empty value", UniValue{""}, [&] { fs::create_directories(m_net_dir / "wallets"); }, fs::path{}},
        {"negated", UniValue{false}, [&] { fs::create_directories(m_net_dir / "wallets"); }, fs::path{}},
        {"a link to a directory keeps the link's name", UniValue{fs::PathToUtf8String(m_dir.path() / "link_to_other")}, [] {},
         m_dir.path() / "link_to_other"},
        {"unset with a wallets subdirectory", UniValue{}, [&] { fs::create_directories(m_net_dir / "wallets"); },
         m_net_dir / "wallets"},
        {"unset with wallets a link to a directory", UniValue{}, [&] { fs::create_directory_symlink(other, m_net_dir / "wallets"); },
         m_net_dir / "wallets"},
        {"unset with wallets a file", UniValue{}, [&] { ASSERT_TRUE(WriteRaw(m_net_dir / "wallets", "x")); }, m_net_dir},
        {"unset without wallets: the old layout", UniValue{}, [] {}, m_net_dir},
    };
    for (const Case& c : cases) {
        // Each row starts without a "wallets" entry. If the last row made it a link, remove_all
        // deletes the link and not the directory behind it, so "other" is still there for later
        // rows.
        fs::remove_all(m_net_dir / "wallets");
        c.arrange();
        SetWalletDir(c.walletdir);
        EXPECT_EQ(WalletDirPath(), c.expected) << c.name;
    }
}

TEST_F(WalletDirPathTest, FileSystemErrorsOtherThanMissingAreThrown)
{
    // A link to itself cannot be resolved: an error, not a missing directory.
    const fs::path loop{m_dir.path() / "loop"};
    // The link names itself as its target, so following it does not end and the system reports an
    // error. That differs from the missing path in the table above, which gives an empty result.
    fs::create_symlink(loop, loop);
    SetWalletDir(UniValue{fs::PathToUtf8String(loop)});
    EXPECT_THROW(WalletDirPath(), fs::filesystem_error);

    // With the option unset, the default "wallets" entry is examined instead, and an error there
    // must not pass for an absent directory.
    SetWalletDir(UniValue{});
    fs::create_symlink(m_net_dir / "wallets", m_net_dir / "wallets");
    EXPECT_THROW(WalletDirPath(), fs::filesystem_error);
}

} // namespace
} // namespace wallet
