#include <chainparams.h>

#include <chainparamsbase.h>
#include <common/args.h>
#include <test/util/hexbytes.h>

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

/** A registry with the chain options and the other options the builder reads, given a command line. */
class TestArgs : public ArgsManager
{
public:
    explicit TestArgs(std::vector<std::string> words)
    {
        RegisterChainOptions(*this);
        AddArg("-fastprune", "", ANY_VALUE | HELP_DEBUG_ONLY, CAT_DEBUG_TEST);
        AddArg("-test=<option>", "", ANY_VALUE | HELP_DEBUG_ONLY, CAT_DEBUG_TEST);
        words.insert(words.begin(), "zeltard");
        std::vector<const char*> argv;
        for (const std::string& word : words) argv.push_back(word.c_str());
        std::string error;
        EXPECT_TRUE(ParseCommandLine(static_cast<int>(argv.size()), argv.data(), error)) << error;
    }

    using ArgsManager::m_options;
};

/** The error text BuildChainParams throws, or "" when it succeeds. */
std::string BuildError(const ArgsManager& args, ChainType chain)
{
    try {
        BuildChainParams(args, chain);
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "";
}

TEST(BuildChainParams, SignetChallengeOption)
{
    const struct {
        std::vector<std::string> words;
        std::string error;
        Bytes challenge;
    } cases[] = {
        {{"-signetchallenge=51", "-signetchallenge=51"}, "-signetchallenge cannot be multiple values.", {}},
        {{"-signetchallenge=51", "-signetchallenge=52"}, "-signetchallenge cannot be multiple values.", {}},
        {{"-signetchallenge=zz"}, "-signetchallenge must be hex, not 'zz'.", {}},
        {{"-signetchallenge=5"}, "-signetchallenge must be hex, not '5'.", {}},
        {{"-signetchallenge="}, "", {}},
        {{"-signetchallenge=51"}, "", {0x51}},
    };
    for (const auto& c : cases) {
        const TestArgs args{c.words};
        EXPECT_EQ(BuildError(args, ChainType::SIGNET), c.error) << c.words[0];
        if (c.error.empty()) {
            EXPECT_EQ(BuildChainParams(args, ChainType::SIGNET)->consensus.signetChallenge, c.challenge);
        }
    }
    const auto default_signet{BuildChainParams(TestArgs{{}}, ChainType::SIGNET)};
    const auto custom{BuildChainParams(TestArgs{{"-signetchallenge=51"}}, ChainType::SIGNET)};
    EXPECT_EQ(custom->messageStart, (MessageStartChars{0x54, 0xd2, 0x6f, 0xbd}));
    EXPECT_EQ(custom->consensus.hashGenesisBlock, default_signet->consensus.hashGenesisBlock);
    EXPECT_EQ(default_signet->consensus.signetChallenge.size(), 71U);
}

TEST(BuildChainParams, SignetSeedOption)
{
    EXPECT_EQ(BuildChainParams(TestArgs{{"-signetseednode=a", "-signetseednode=b"}}, ChainType::SIGNET)->dnsSeeds,
              (std::vector<std::string>{"a", "b"}));
    EXPECT_TRUE(BuildChainParams(TestArgs{{}}, ChainType::SIGNET)->dnsSeeds.empty());
}

TEST(BuildChainParams, RegtestOptionsTable)
{
    using Check = std::function<void(const CChainParams&)>;
    auto activation_error = [](const std::string& kind, const std::string& value) {
        return "Invalid " + kind + " (" + value + ") for -testactivationheight=name@height.";
    };
    const std::string pq_key_error{"-testminerauthoritypqpubkey must be 64 bytes of hex (SLH-DSA-SHA2-256s public key)."};
    const struct {
        std::vector<std::string> words;
        std::string error;
        Check check;
    } cases[] = {
        {{"-testactivationheight=segwit@2147483646"}, "", [](const CChainParams& p) { EXPECT_EQ(p.consensus.segwitHeight, 2147483646); }},
        {{"-testactivationheight=taproot@5"}, "", [](const CChainParams& p) { EXPECT_EQ(p.consensus.taprootHeight, 5); }},
        {{"-testactivationheight=cltv@7", "-testactivationheight=cltv@8"}, "", [](const CChainParams& p) { EXPECT_EQ(p.consensus.kep65Height, 8); }},
        {{"-testactivationheight=segwit@0", "-testactivationheight=csv@500"}, "", [](const CChainParams& p) {
             EXPECT_EQ(p.consensus.segwitHeight, 0);
             EXPECT_EQ(p.consensus.csvHeight, 500);
             for (const int h : {p.consensus.kep34Height, p.consensus.kep65Height, p.consensus.kep66Height, p.consensus.taprootHeight}) EXPECT_EQ(h, 1);
         }},
        {{"-testactivationheight=segwit@2147483647"}, activation_error("height value", "segwit@2147483647"), nullptr},
        {{"-testactivationheight=segwit@-1"}, activation_error("height value", "segwit@-1"), nullptr},
        {{"-testactivationheight=segwit@+5"}, activation_error("height value", "segwit@+5"), nullptr},
        {{"-testactivationheight=segwit@"}, activation_error("height value", "segwit@"), nullptr},
        {{"-testactivationheight=segwit@1x"}, activation_error("height value", "segwit@1x"), nullptr},
        {{"-testactivationheight=segwit@ 1"}, activation_error("height value", "segwit@ 1"), nullptr},
        // The height is checked before the name.
        {{"-testactivationheight=foo@x"}, activation_error("height value", "foo@x"), nullptr},
        {{"-testactivationheight=foo@5"}, activation_error("name", "foo@5"), nullptr},
        {{"-testactivationheight=kep65@5"}, activation_error("name", "kep65@5"), nullptr},
        {{"-testactivationheight=segwit10"}, activation_error("format", "segwit10"), nullptr},
        {{"-testactivationheight="}, activation_error("format", ""), nullptr},
        {{"-testminerregistryheight=-1"}, "Invalid height value (-1) for -testminerregistryheight.", nullptr},
        {{"-testminerregistryheight=2147483648"}, "Invalid height value (2147483648) for -testminerregistryheight.", nullptr},
        {{"-testminerregistryheight=0"}, "", [](const CChainParams& p) { EXPECT_EQ(p.consensus.MinerRegistryHeight, 0); }},
        {{"-testminerregistryheight=2147483647"}, "", [](const CChainParams& p) { EXPECT_EQ(p.consensus.MinerRegistryHeight, 2147483647); }},
        // The registry's lenient integer rule: junk reads as 0.
        {{"-testminerregistryheight=junk"}, "", [](const CChainParams& p) { EXPECT_EQ(p.consensus.MinerRegistryHeight, 0); }},
        {{"-testzltmpqheight=-1"}, "Invalid height value (-1) for -testzltmpqheight.", nullptr},
        {{"-testzltmpqheight=2147483648"}, "Invalid height value (2147483648) for -testzltmpqheight.", nullptr},
        {{"-testzltmpqheight=0"}, "", [](const CChainParams& p) { EXPECT_EQ(p.consensus.ZLTMPQHeight, 0); }},
        {{"-testzltmpqheight=2147483647"}, "", [](const CChainParams& p) { EXPECT_EQ(p.consensus.ZLTMPQHeight, 2147483647); }},
        {{"-testminerauthority="}, "Empty address for -testminerauthority.", nullptr},
        {{"-testminerauthority=anything"}, "", [](const CChainParams& p) { EXPECT_EQ(p.consensus.minerAuthorityAddress, "anything"); }},
        {{"-testminerauthoritypqpubkey=" + std::string(128, 'a')}, "", [](const CChainParams& p) { EXPECT_EQ(p.consensus.minerAuthorityPQPubKey, Bytes(64, 0xaa)); }},
        {{"-testminerauthoritypqpubkey=" + std::string(126, 'a')}, pq_key_error, nullptr},
        {{"-testminerauthoritypqpubkey=" + std::string(130, 'a')}, pq_key_error, nullptr},
        {{"-testminerauthoritypqpubkey=" + std::string(127, 'a') + "g"}, pq_key_error, nullptr},
        {{"-fastprune"}, "", [](const CChainParams& p) { EXPECT_EQ(p.pruneAfterHeight, 100U); }},
        {{"-fastprune=0"}, "", [](const CChainParams& p) { EXPECT_EQ(p.pruneAfterHeight, 1000U); }},
        {{"-test=kep94"}, "", [](const CChainParams& p) { EXPECT_TRUE(p.consensus.enforceKep94); }},
        {{"-test=other"}, "", [](const CChainParams& p) { EXPECT_FALSE(p.consensus.enforceKep94); }},
        {{}, "", [](const CChainParams& p) {
             EXPECT_FALSE(p.consensus.enforceKep94);
             EXPECT_EQ(p.pruneAfterHeight, 1000U);
             EXPECT_EQ(p.consensus.MinerRegistryHeight, 1000);
             EXPECT_EQ(p.consensus.ZLTMPQHeight, std::numeric_limits<int>::max());
             EXPECT_EQ(p.consensus.minerAuthorityAddress, "zt1q3u5a2xd8g8hpn778m6dt46nl0tqtchhu2lzg5g");
             EXPECT_TRUE(p.consensus.minerAuthorityPQPubKey.empty());
         }},
    };
    for (const auto& c : cases) {
        const std::string label{c.words.empty() ? "(none)" : c.words[0]};
        const TestArgs args{c.words};
        ASSERT_EQ(BuildError(args, ChainType::REGTEST), c.error) << label;
        if (c.check) c.check(*BuildChainParams(args, ChainType::REGTEST));
    }
}

TEST(BuildChainParams, UnregisteredKep94IsReadAsForcedValue)
{
    TestArgs args{{}};
    args.ForceSetOption("-kep94", "1");
    EXPECT_TRUE(BuildChainParams(args, ChainType::REGTEST)->consensus.enforceKep94);
}

TEST(BuildChainParams, VersionBitsParametersOnRegtest)
{
    const std::string format{"deployment:start:end[:min_activation_height]."};
    const struct {
        std::string value;
        std::string error;
        int64_t start, timeout;
        int min_height;
    } cases[] = {
        {"testdummy:0:9223372036854775807", "", 0, 9223372036854775807, 0},
        {"testdummy:-2:0:100", "", -2, 0, 100},
        {"testdummy:-9223372036854775808:1:2147483647", "", std::numeric_limits<int64_t>::min(), 1, 2147483647},
        {"testdummy:1", "Invalid format (testdummy:1) for -vbparams=" + format, 0, 0, 0},
        {"testdummy:1:2:3:4", "Invalid format (testdummy:1:2:3:4) for -vbparams=" + format, 0, 0, 0},
        {"segwit:1:2", "Invalid name (segwit:1:2) for -vbparams=" + format, 0, 0, 0},
        {"testdummy:x:2", "Invalid value (testdummy:x:2) for -vbparams=" + format, 0, 0, 0},
        {"testdummy:1:+2", "Invalid value (testdummy:1:+2) for -vbparams=" + format, 0, 0, 0},
        {"testdummy:1:9223372036854775808", "Invalid value (testdummy:1:9223372036854775808) for -vbparams=" + format, 0, 0, 0},
        {"testdummy:1:2:-1", "Invalid value (testdummy:1:2:-1) for -vbparams=" + format, 0, 0, 0},
        {"testdummy:1:2:2147483648", "Invalid value (testdummy:1:2:2147483648) for -vbparams=" + format, 0, 0, 0},
    };
    for (const auto& c : cases) {
        const TestArgs args{{"-vbparams=" + c.value}};
        ASSERT_EQ(BuildError(args, ChainType::REGTEST), c.error) << c.value;
        if (!c.error.empty()) continue;
        const auto params{BuildChainParams(args, ChainType::REGTEST)};
        const auto& dummy{params->consensus.deployments[Consensus::DEPLOYMENT_TESTDUMMY]};
        EXPECT_EQ(dummy.startTime, c.start) << c.value;
        EXPECT_EQ(dummy.timeout, c.timeout);
        EXPECT_EQ(dummy.minActivationHeight, c.min_height);
        EXPECT_EQ(dummy.period, 144);
    }
    // Other networks ignore it.
    EXPECT_EQ(BuildChainParams(TestArgs{{"-vbparams=nonsense"}}, ChainType::SIGNET)->consensus.deployments[0].startTime, -2);
}

TEST(RegisterChainOptions, RegistersTheChainOptions)
{
    const TestArgs args{{}};
    const struct {
        std::string name;
        std::string param;
        uint32_t flags;
        OptionsCategory category;
        std::string help;
    } cases[] = {
        {"-chain", "=<chain>", ANY_VALUE, CAT_CHAIN_SELECTION, "Use the chain <chain> (default: main). Allowed values: main, test, testnet4, signet, regtest"},
        {"-regtest", "", ANY_VALUE | HELP_DEBUG_ONLY, CAT_CHAIN_SELECTION, "Enter regression test mode, which uses a special chain in which blocks can be solved instantly. This is intended for regression testing tools and app development. Equivalent to -chain=regtest."},
        {"-testminerregistryheight", "=<n>", ANY_VALUE | HELP_DEBUG_ONLY, CAT_DEBUG_TEST, "Set the height from which the miner registry is enforced (default: 1000). (regtest-only)"},
        {"-testminerauthority", "=<address>", ANY_VALUE | HELP_DEBUG_ONLY, CAT_DEBUG_TEST, "Set the miner authority address (default: a fixed address that cannot be spent from on regtest). (regtest-only)"},
        {"-testzltmpqheight", "=<n>", ANY_VALUE | HELP_DEBUG_ONLY, CAT_DEBUG_TEST, "Set the height from which ZLTM registry actions need the post-quantum authority proof (default: never). (regtest-only)"},
        {"-testminerauthoritypqpubkey", "=<hex>", ANY_VALUE | HELP_DEBUG_ONLY, CAT_DEBUG_TEST, "Set the SLH-DSA-SHA2-256s public key (64 bytes hex) of the miner authority. (regtest-only)"},
        {"-testactivationheight", "=name@height.", ANY_VALUE | HELP_DEBUG_ONLY, CAT_DEBUG_TEST, "Set the activation height of 'name' (segwit, kep34, dersig, cltv, csv). (regtest-only)"},
        {"-testnet", "", ANY_VALUE, CAT_CHAIN_SELECTION, "Use the testnet3 chain. Equivalent to -chain=test. Support for testnet3 is deprecated and will be removed in an upcoming release. Consider moving to testnet4 now by using -testnet4."},
        {"-testnet4", "", ANY_VALUE, CAT_CHAIN_SELECTION, "Use the testnet4 chain. Equivalent to -chain=testnet4."},
        {"-vbparams", "=deployment:start:end[:min_activation_height]", ANY_VALUE | HELP_DEBUG_ONLY, CAT_CHAIN_SELECTION, "Use given start/end times and min_activation_height for specified version bits deployment (regtest-only)"},
        {"-signet", "", ANY_VALUE, CAT_CHAIN_SELECTION, "Use the signet chain. Equivalent to -chain=signet. Note that the network is defined by the -signetchallenge parameter"},
        {"-signetchallenge", "", ANY_VALUE | NO_NEGATION, CAT_CHAIN_SELECTION, "Blocks must satisfy the given script to be considered valid (only for signet networks; defaults to the global default signet test network challenge)"},
        {"-signetseednode", "", ANY_VALUE | NO_NEGATION, CAT_CHAIN_SELECTION, "Specify a seed node for the signet network, in the hostname[:port] format, e.g. signet-seed.example:1234 (may be used multiple times to specify multiple seed nodes; defaults to the global default signet test network seed node(s))"},
    };
    size_t registered{0};
    for (const auto& [category, options] : args.m_options) {
        for (const auto& [name, info] : options) {
            if (name != "-fastprune" && name != "-test") ++registered;
        }
    }
    EXPECT_EQ(registered, std::size(cases));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(args.m_options.contains(c.category));
        const auto& options{args.m_options.at(c.category)};
        const auto it{options.find(c.name)};
        ASSERT_NE(it, options.end());
        EXPECT_EQ(it->second.help_param, c.param);
        EXPECT_EQ(it->second.flags, c.flags);
        EXPECT_EQ(it->second.help_text, c.help);
    }
}

/** Each test leaves the process-wide registry empty. */
class ChainSelection : public ::testing::Test
{
protected:
    void SetUp() override
    {
        globalArgs.ResetAll();
        RegisterChainOptions(globalArgs);
    }
    void TearDown() override { globalArgs.ResetAll(); }
};

TEST_F(ChainSelection, InstallsBothAndSelectsTheNetworkSection)
{
    globalArgs.WithSettingsStore([](common::SettingsStore& store) {
        store.config_sections["testnet4"]["probe"].emplace_back("from testnet4");
        store.config_sections["regtest"]["probe"].emplace_back("from regtest");
    });
    SelectChainParams(ChainType::TESTNET4);
    EXPECT_EQ(GetChainParams().chainType, ChainType::TESTNET4);
    EXPECT_EQ(GetBaseChainParams().dataDir, "testnet4");
    EXPECT_EQ(globalArgs.GetOptionString("-probe"), "from testnet4");

    // Options of the test networks are read from the newly selected section.
    globalArgs.WithSettingsStore([](common::SettingsStore& store) {
        store.config_sections["regtest"]["testminerregistryheight"].emplace_back("42");
    });
    SelectChainParams(ChainType::REGTEST);
    EXPECT_EQ(GetChainParams().consensus.MinerRegistryHeight, 42);
    EXPECT_EQ(globalArgs.GetOptionString("-probe"), "from regtest");
}

TEST_F(ChainSelection, TestNetworkOptionsLeaveMainUnchanged)
{
    for (const char* option : {"-signetchallenge", "-testactivationheight", "-testminerauthority", "-vbparams", "-testminerregistryheight"}) {
        globalArgs.ForceSetOption(option, "bad");
    }
    SelectChainParams(ChainType::MAIN);
    const CChainParams& selected{GetChainParams()};
    const auto fresh{CChainParams::Main()};
    EXPECT_EQ(selected.consensus.hashGenesisBlock, fresh->consensus.hashGenesisBlock);
    EXPECT_EQ(selected.consensus.segwitHeight, 1);
    EXPECT_EQ(selected.consensus.MinerRegistryHeight, 1111);
    EXPECT_EQ(selected.consensus.minerAuthorityAddress, fresh->consensus.minerAuthorityAddress);
    EXPECT_EQ(selected.consensus.deployments[0].startTime, -2);
    EXPECT_TRUE(selected.consensus.signetChallenge.empty());
}

TEST_F(ChainSelection, FailedBuildKeepsPreviousParametersButSwitchesBase)
{
    SelectChainParams(ChainType::TESTNET4);
    globalArgs.ForceSetOption("-testminerauthority", "");
    EXPECT_THROW(SelectChainParams(ChainType::REGTEST), std::runtime_error);
    EXPECT_EQ(GetChainParams().chainType, ChainType::TESTNET4);
    EXPECT_EQ(GetBaseChainParams().dataDir, "regtest");
}

TEST(ChainSelectionDeathTest, ReadingBeforeSelectionStops)
{
    // A fresh process: nothing has been selected there.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(GetChainParams(), "globalChainParams");
    EXPECT_DEATH(GetBaseChainParams(), "globalChainBaseParams");
}

} // namespace
