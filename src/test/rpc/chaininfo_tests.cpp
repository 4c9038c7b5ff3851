// gmock first: it declares a function named like the project's Assert macro.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <rpc/chaininfo.h>

#include <chain.h>
#include <common/args.h>
#include <common/settings.h>
#include <interfaces/chain.h>
#include <kernel/chainparams.h>
#include <node/blockmanager_args.h>
#include <node/blockstorage.h>
#include <node/warnings.h>
#include <test/util/activation_fixture.h>
#include <test/util/block_index_builder.h>
#include <test/util/lent_node_context.h>
#include <test/util/rpc_call.h>
#include <test/util/rpc_doc_check.h>
#include <test/util/rpc_error.h>
#include <test/util/test_chain.h>
#include <util/chaintype.h>
#include <util/check.h>
#include <validation.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace {

/** Sets -deprecatedrpc for the lifetime of one object. */
class DeprecatedRPCOption
{
public:
    // A forced value overrides other sources of the setting, so the result does not depend on how
    // the test program was started.
    explicit DeprecatedRPCOption(const std::string& value) { globalArgs.ForceSetOption("-deprecatedrpc", value); }
    ~DeprecatedRPCOption()
    {
        // The store keys settings without the leading dash. The entry is erased, not put back to
        // an earlier value, so two of these objects must not overlap.
        globalArgs.WithSettingsStore([](common::SettingsStore& store) { store.forced_values.erase("deprecatedrpc"); });
    }
};

// Keeps the order of the answer, so comparing with a list checks the sequence of the keys as well
// as their presence.
std::vector<std::string> Keys(const UniValue& object) { return object.GetKeys(); }

TEST(ChainTypeName, NamesTheFiveChains)
{
    const std::vector<std::pair<ChainType, std::string>> rows{
        {ChainType::MAIN, "main"}, {ChainType::TESTNET, "test"}, {ChainType::SIGNET, "signet"},
        {ChainType::REGTEST, "regtest"}, {ChainType::TESTNET4, "testnet4"},
    };
    for (const auto& [type, name] : rows) EXPECT_EQ(ChainTypeName(type), name);
}

/** A regtest chain with activation, in a node context that also holds a warnings object. */
class ChainInfo : public ActivationTest
{
protected:
    ChainInfo()
    {
        ctx.Chainman(chain.chainman());
        ctx.node.warnings = std::make_unique<node::Warnings>();
    }
    UniValue Call(RPCMethod (*definition)(), const std::string& params = "[]") { return CallRPC(definition, params, &ctx.node); }
    // Moves only the active chain's pointer; no block is connected or disconnected and the coins
    // are untouched. A null tip empties the chain.
    void SetTip(CBlockIndex* tip)
    {
        std::lock_guard lock{cs_main};
        cs().m_chain.SetTipIndex(tip);
    }
    // Marks the block and disconnects it if it is active, but does not look for a better chain;
    // tests call Activate() afterwards when they want one.
    bool Invalidate(CBlockIndex* block)
    {
        BlockValidationState state;
        return cs().InvalidateBlock(state, block);
    }
    /** (height, hash, branchlen, status) of every tip, in the answer's order. */
    std::vector<std::string> Tips()
    {
        std::vector<std::string> tips;
        const UniValue answer{Call(&getchaintips)};
        for (const UniValue& tip : answer.GetValues()) {
            // Eight hex digits are enough to tell blocks apart here, because regtest's easy target
            // does not force hashes to start with a run of zeros.
            tips.push_back(tip["height"].Write() + " " + tip["hash"].GetStr().substr(0, 8) + " " + tip["branchlen"].Write() + " " +
                           tip["status"].GetStr());
        }
        return tips;
    }
    // Must produce exactly the format of Tips(), since the two are compared as strings.
    static std::string TipText(const CBlockIndex* entry, int branchlen, const std::string& status)
    {
        return std::to_string(entry->nHeight) + " " + entry->GetBlockHash().ToHex().substr(0, 8) + " " + std::to_string(branchlen) + " " + status;
    }

    LentNodeContext ctx;
    DocCheckOn doc_check;
};

TEST_F(ChainInfo, GenesisChainInOrderWithoutOptionalKeys)
{
    const UniValue info{Call(&getblockchaininfo)};
    EXPECT_EQ(Keys(info), (std::vector<std::string>{"chain", "blocks", "headers", "bestblockhash", "bits", "target", "difficulty", "time",
                                                    "mediantime", "verificationprogress", "initialblockdownload", "chainwork", "size_on_disk",
                                                    "pruned", "warnings"}));
    const CBlockIndex* genesis{chain.Genesis()};
    EXPECT_EQ(info["chain"].GetStr(), "regtest");
    EXPECT_EQ(info["blocks"].GetInt<int>(), 0);
    EXPECT_EQ(info["headers"].GetInt<int>(), 0);
    EXPECT_EQ(info["bestblockhash"].GetStr(), genesis->GetBlockHash().ToHex());
    EXPECT_EQ(info["bits"].GetStr(), "207fffff");
    // The target is "bits" written out: in 207fffff the first byte, 0x20, says the number is 32
    // bytes long, and 7fffff are its top three bytes. That gives 6 digits and then 58 zeros.
    EXPECT_EQ(info["target"].GetStr(), "7fffff" + std::string(58, '0'));
    // Difficulty is the ratio of the difficulty-1 target to this one: 65535 / (8388607 * 2^24),
    // about 4.66e-10.
    EXPECT_EQ(info["difficulty"].Write(), "4.656542373906925e-10");
    EXPECT_EQ(info["time"].GetInt<int64_t>(), 1776990761);
    // With a single block, the median is taken over that block alone and equals its time.
    EXPECT_EQ(info["mediantime"].GetInt<int64_t>(), 1776990761);
    const double progress{info["verificationprogress"].GetReal()};
    EXPECT_GE(progress, 0.0);
    EXPECT_LE(progress, 1.0);
    EXPECT_EQ(info["initialblockdownload"].GetBool(), chain.chainman().IsInitialBlockDownload());
    // The work of a block is 2^256 / (target + 1) rounded down. The target is just under 2^255, so
    // genesis counts as 2.
    EXPECT_EQ(info["chainwork"].GetStr(), std::string(63, '0') + "2");
    EXPECT_GT(info["size_on_disk"].GetInt<uint64_t>(), 0u);
    EXPECT_FALSE(info["pruned"].GetBool());
    EXPECT_EQ(info["warnings"].Write(), "[]");

    std::lock_guard lock{cs_main};
    // Without a best header, "headers" falls back to -1. The pointer is changed and put back under
    // one lock, and the call can take cs_main again because it is recursive.
    chain.chainman().m_best_header = nullptr;
    EXPECT_EQ(Call(&getblockchaininfo)["headers"].GetInt<int>(), -1);
    chain.chainman().m_best_header = chain.Genesis();
}

TEST_F(ChainInfo, WarningsAsArrayOrDeprecatedString)
{
    ctx.node.warnings->Raise(kernel::WarningCode::INVALID_CHAIN_AHEAD, UntranslatedText("first"));
    ctx.node.warnings->Raise(node::WarningCode::CLOCK_SKEW, UntranslatedText("second"));
    EXPECT_EQ(Call(&getblockchaininfo)["warnings"].Write(), R"(["first","second"])");
    EXPECT_EQ(getblockchaininfo().ToString().find("(DEPRECATED)"), std::string::npos);
    {
        // The inner block limits the option's lifetime: the checks before and after it run without
        // the deprecated form.
        DeprecatedRPCOption deprecated{"warnings"};
        // The old form has room for one message only and gives the last of the two, while the
        // array lists both.
        EXPECT_EQ(Call(&getblockchaininfo)["warnings"].Write(), R"("second")");
        // The definition is built anew by each call of getblockchaininfo(), so the help text
        // follows the option as well as the answer does.
        EXPECT_NE(getblockchaininfo().ToString().find("\"warnings\" : \"str\""), std::string::npos);
        EXPECT_NE(getblockchaininfo().ToString().find("any network and blockchain warnings (DEPRECATED)"), std::string::npos);
        ctx.node.warnings = std::make_unique<node::Warnings>();
        EXPECT_EQ(Call(&getblockchaininfo)["warnings"].Write(), R"("")");
    }
    // Having no warnings object differs from having no warnings: an empty object gives an empty
    // answer, a missing one is an internal error.
    ctx.node.warnings.reset();
    EXPECT_THROW(Call(&getblockchaininfo), NonFatalCheckError);
}

TEST_F(ChainInfo, EmptyActiveChainFailsTheTipChecks)
{
    CBlockIndex* genesis{chain.Genesis()};
    SetTip(nullptr);
    EXPECT_THROW(Call(&getblockchaininfo), NonFatalCheckError);
    EXPECT_THROW(Call(&getchaintips), NonFatalCheckError);
    EXPECT_THROW(Call(&getchaintxstats), NonFatalCheckError);
    // Puts the tip back so that the fixture is not torn down with an empty active chain.
    SetTip(genesis);
}

TEST_F(ChainInfo, ChainTipScenarios)
{
    ServeQueue();
    EXPECT_EQ(Call(&getchaintips).Write(),
              R"([{"height":0,"hash":")" + chain.Genesis()->GetBlockHash().ToHex() + R"(","branchlen":0,"status":"active"}])");

    // A 10-block chain and a 2-block branch from height 8 that is stored but never connected.
    std::vector<CBlockIndex*> main{chain.Genesis()};
    // Genesis is already in the list, so main[h] is the block at height h.
    for (CBlockIndex* entry : Branch(chain.Genesis(), 10)) main.push_back(entry);
    Activate();
    // Created after the main chain is active. With equal work the branch does not replace it, so
    // its blocks are never connected and stay at "valid-headers".
    const std::vector<CBlockIndex*> branch{Branch(main[8], 2)};
    EXPECT_THAT(Tips(), ::testing::UnorderedElementsAre(TipText(main[10], 0, "active"), TipText(branch[1], 2, "valid-headers")));

    // Invalidating block 9 lets the branch win; reconsidering makes both fully validated.
    ASSERT_TRUE(Invalidate(main[9]));
    Activate();
    ASSERT_EQ(Tip(), branch[1]);
    // The branch length counts back to the fork with the active chain: main[10] leaves it at
    // height 8, so 10 - 8 = 2.
    EXPECT_THAT(Tips(), ::testing::UnorderedElementsAre(TipText(main[10], 2, "invalid"), TipText(branch[1], 0, "active")));
    {
        std::lock_guard lock{cs_main};
        // Clearing the mark on block 9 also clears it on its descendant, which makes main[10] a
        // candidate for the tip again.
        cs().ResetBlockFailureFlags(main[9]);
    }
    Activate();
    // The two tips have equal work, so the test accepts either winner and derives the expected
    // answer from the result.
    const bool main_won{Tip() == main[10]};
    const CBlockIndex* left{main_won ? branch[1] : main[10]};
    const CBlockIndex* active{main_won ? main[10] : branch[1]};
    // Both chains have been connected at some time, so the loser is now "valid-fork" and no longer
    // "valid-headers".
    EXPECT_THAT(Tips(), ::testing::UnorderedElementsAre(TipText(active, 0, "active"), TipText(left, 2, "valid-fork")));

    // Headers above the tip: only the last is a tip, listed first as the highest; a second branch
    // of the same height sits next to the active tip.
    CBlockIndex* header{chain.IndexHeader(chain.MakeBlock(active))};
    // Heights 11 and 12 on the active chain. The lower header has a child, so it is not a tip, and
    // the upper one has a branch length of 2.
    CBlockIndex* higher_header{chain.IndexHeader(chain.MakeBlock(header))};
    CBlockIndex* crafted{chain.IndexHeader(chain.MakeBlock(main[4]))};
    {
        // Validity level 1 with a chain count: no rule but the last one applies.
        std::lock_guard lock{cs_main};
        // Replaces only the validity level and keeps the other status bits. Level 1 is too low for
        // "valid-headers", and the transaction count set below keeps "headers-only" from matching,
        // so "unknown" is left.
        crafted->nStatus = (crafted->nStatus & ~uint32_t{BLOCK_VALID_MASK}) | 1;
        crafted->m_chain_tx_count = 6;
    }
    const std::vector<std::string> tips{Tips()};
    ASSERT_EQ(tips.size(), 4u);
    EXPECT_EQ(tips[0], TipText(higher_header, 2, "headers-only"));
    // These two have the same height, and their order depends on the addresses of the index
    // entries, so either order is accepted.
    EXPECT_THAT((std::vector<std::string>{tips[1], tips[2]}),
                ::testing::UnorderedElementsAre(TipText(active, 0, "active"), TipText(left, 2, "valid-fork")));
    // Last because it is the lowest: height 5, one block off main[4].
    EXPECT_EQ(tips[3], TipText(crafted, 1, "unknown"));
    std::lock_guard lock{cs_main};
    // Nothing else changes, so the new answer is due to the failure mark alone. The lock stays
    // held while Tips() runs.
    crafted->nStatus |= BLOCK_FAILED_VALID;
    EXPECT_EQ(Tips()[3], TipText(crafted, 1, "invalid")) << "the failure mark comes before the other rules";
}

TEST_F(ChainInfo, InvalidatedTipOfAChainWithoutBranches)
{
    ServeQueue();
    const std::vector<CBlockIndex*> main{Branch(chain.Genesis(), 3)};
    Activate();
    // Genesis is not in this list, so main[2] is the block at height 3. Marking it leaves main[1]
    // as the active tip, and the invalid block is one block off it.
    ASSERT_TRUE(Invalidate(main[2]));
    EXPECT_EQ(Tips(), (std::vector<std::string>{TipText(main[2], 1, "invalid"), TipText(main[1], 0, "active")}));
}

TEST_F(ChainInfo, TipsOfEqualHeightKeepTheIdentityOrder)
{
    std::vector<CBlockIndex*> entries;
    for (int i = 0; i < 6; ++i) entries.push_back(chain.IndexHeader(chain.MakeBlock(chain.Genesis())));
    // Sorts by address, the tie-break the answer uses between equal heights. The order can differ
    // from run to run, so it has to be computed here.
    std::sort(entries.begin(), entries.end());
    std::vector<std::string> expected;
    for (const CBlockIndex* entry : entries) expected.push_back(TipText(entry, 1, "headers-only"));
    expected.push_back(TipText(chain.Genesis(), 0, "active"));
    EXPECT_EQ(Tips(), expected);
}

/** A chain-state manager with a block manager in prune mode at the given target. */
class PruneInfo : public ::testing::TestWithParam<uint64_t>
{
protected:
    PruneInfo()
    {
        ctx.Chainman(chain.chainman());
        ctx.node.warnings = std::make_unique<node::Warnings>();
    }
    UniValue Info() { return CallRPC(&getblockchaininfo, "[]", &ctx.node); }

    // The parameter is read while the members are being initialised, so the block manager is built
    // with the target under test.
    TestChain chain{CChainParams::RegTestOptions{}, {}, [](node::BlockManager::Options& options) { options.prune_target_bytes = GetParam(); }};
    LentNodeContext ctx;
};

TEST_P(PruneInfo, KeysFollowTheTarget)
{
    const bool automatic{GetParam() != node::MANUAL_PRUNE_MARKER};
    UniValue info{Info()};
    std::vector<std::string> keys{info.GetKeys()};
    const auto pruned{std::find(keys.begin(), keys.end(), "pruned")};
    ASSERT_NE(pruned, keys.end());
    std::vector<std::string> expected{"pruned", "pruneheight", "automatic_pruning"};
    if (automatic) expected.push_back("prune_target_size");
    expected.push_back("warnings");
    // Compares everything from "pruned" to the end, so a stray key between or after the expected
    // ones fails the test too.
    EXPECT_EQ(std::vector<std::string>(pruned, keys.end()), expected);
    EXPECT_TRUE(info["pruned"].GetBool());
    EXPECT_EQ(info["automatic_pruning"].GetBool(), automatic);
    if (automatic) {
        EXPECT_EQ(info["prune_target_size"].GetInt<uint64_t>(), GetParam());
    }
    EXPECT_EQ(info["pruneheight"].GetInt<int>(), 0) << "genesis only";

    ASSERT_TRUE(chain.ConnectGenesisToTip());
    std::vector<CBlockIndex*> main{chain.Genesis()};
    for (int height = 1; height <= 10; ++height) {
        const CBlock block{chain.MakeBlock(main.back())};
        ASSERT_TRUE(chain.ConnectToTip(block).IsValid());
        main.push_back(chain.Lookup(block.GetHash()));
    }
    EXPECT_EQ(Info()["pruneheight"].GetInt<int>(), 0) << "nothing pruned";
    {
        std::lock_guard lock{cs_main};
        // Marks heights 1 to 4 as pruned by clearing their flags; the files are untouched. Going
        // back from the tip, blocks 10 to 5 still have data and 4 does not, so the answer is 5,
        // although genesis has kept its data.
        for (int height = 1; height <= 4; ++height) main[height]->nStatus &= ~uint32_t{BLOCK_HAVE_DATA | BLOCK_HAVE_UNDO};
    }
    EXPECT_EQ(Info()["pruneheight"].GetInt<int>(), 5);
}

// The first value leaves pruning to manual calls, so prune_target_size is absent; the second is an
// ordinary target and brings the key in.
INSTANTIATE_TEST_SUITE_P(ManualAndAutomatic, PruneInfo, ::testing::Values(node::MANUAL_PRUNE_MARKER, uint64_t{576716800}));

TEST(SignetChainInfo, NamesTheChainAndItsChallenge)
{
    CChainParams::SigNetOptions options;
    options.challenge = std::vector<unsigned char>{0x51};
    TestChain chain{CChainParams::SigNet(options)};
    LentNodeContext ctx;
    ctx.Chainman(chain.chainman());
    ctx.node.warnings = std::make_unique<node::Warnings>();
    const UniValue info{CallRPC(&getblockchaininfo, "[]", &ctx.node)};
    EXPECT_EQ(info["chain"].GetStr(), "signet");
    // The challenge is printed as plain hex, so the single byte 0x51 becomes "51".
    EXPECT_EQ(info["signet_challenge"].GetStr(), "51");
    const std::vector<std::string> keys{info.GetKeys()};
    ASSERT_GE(keys.size(), 2u);
    // Second from the end, because "warnings" always closes the answer.
    EXPECT_EQ(keys[keys.size() - 2], "signet_challenge");
}

/** A 4,400-block active chain of made-up received headers (one transaction each) and a side block at 100. */
class ChainTxStats : public ::testing::Test
{
protected:
    ChainTxStats()
    {
        tip = builder.AddReceived(chain.Genesis(), 4400);
        // Entry() looks blocks up in the active chain, so the headers must be connected before the
        // side block can be hung on Entry(99).
        builder.Connect(*tip);
        side = builder.AddReceived(Entry(99), 1);
        ctx.Chainman(chain.chainman());
    }
    CBlockIndex* Entry(int height)
    {
        std::lock_guard lock{cs_main};
        return chain.chainstate().m_chain[height];
    }
    UniValue Stats(const std::string& params = "[]") { return CallRPC(&getchaintxstats, params, &ctx.node); }
    std::string Error(const std::string& params)
    {
        return RPCErrorText([&] { Stats(params); });
    }
    // The block count comes first in the parameters; "null" leaves it at its default while still
    // naming a final block.
    static std::string At(const CBlockIndex* entry, const std::string& nblocks = "null")
    {
        return "[" + nblocks + ", \"" + entry->GetBlockHash().ToHex() + "\"]";
    }

    TestChain chain;
    BlockIndexBuilder builder{chain};
    CBlockIndex* tip{nullptr};
    CBlockIndex* side{nullptr};
    LentNodeContext ctx;
    DocCheckOn doc_check;
};

TEST_F(ChainTxStats, DefaultWindowIsAMonthOfBlocks)
{
    const UniValue stats{Stats()};
    EXPECT_EQ(Keys(stats), (std::vector<std::string>{"time", "txcount", "window_final_block_hash", "window_final_block_height",
                                                     "window_block_count", "window_interval", "window_tx_count", "txrate"}));
    // 30 days of 10-minute blocks: 30 * 24 * 6 = 4320.
    EXPECT_EQ(stats["window_block_count"].GetInt<int>(), 4320);
    EXPECT_EQ(stats["window_final_block_height"].GetInt<int>(), 4400);
    EXPECT_EQ(stats["txcount"].GetInt<uint64_t>(), 4401u);
    // The window starts after block 80 (4400 - 4320). The count is 4401 at the tip, including
    // genesis, and 81 at block 80, and the difference is 4320.
    EXPECT_EQ(stats["window_tx_count"].GetInt<uint64_t>(), 4320u);
    EXPECT_EQ(stats["window_interval"].GetInt<int64_t>(), tip->GetMedianTimePast() - Entry(80)->GetMedianTimePast());
    // The default is capped at the height less one: block 4320 gets 4319, and block 4321 is the
    // first to get the full 4320.
    EXPECT_EQ(Stats(At(Entry(4320)))["window_block_count"].GetInt<int>(), 4319);
    EXPECT_EQ(Stats(At(Entry(4321)))["window_block_count"].GetInt<int>(), 4320);
    // At both heights the window is empty, since the cap gives 0 at height 1 and must not go below
    // 0 for genesis. The interval, count and rate are then left out.
    for (const int height : {0, 1}) {
        const UniValue small{Stats(At(Entry(height)))};
        EXPECT_EQ(Keys(small), (std::vector<std::string>{"time", "txcount", "window_final_block_hash", "window_final_block_height",
                                                        "window_block_count"}))
            << height;
    }
}

TEST_F(ChainTxStats, WindowLimitsAndErrorOrder)
{
    struct Row {
        std::string params;
        std::string error;
    };
    const std::string unknown{TaggedHash(3).ToHex()};
    // For block 200 the largest window is 199, while 0 is allowed even for genesis. The row with
    // an unknown hash and a count of -1 shows that the block is looked up before the count is
    // checked.
    const std::vector<Row> rows{
        {At(Entry(200), "200"), "-8: Invalid block count: should be between 0 and the block's height - 1"},
        {At(Entry(200), "-1"), "-8: Invalid block count: should be between 0 and the block's height - 1"},
        {At(Entry(200), "199"), "no error"},
        {At(Entry(200), "0"), "no error"},
        {At(Entry(0), "0"), "no error"},
        {At(side), "-8: Block is not in main chain"},
        {"[-1, \"" + unknown + "\"]", "-5: Block not found"},
        {R"([1, "abc"])", "-8: blockhash must be of length 64 (not 3, for 'abc')"},
    };
    for (const Row& row : rows) EXPECT_EQ(Error(row.params), row.error) << row.params;
    EXPECT_THAT(Error(R"(["x"])"), ::testing::StartsWith("-3: Wrong type passed")) << "the framework's type check";

    const UniValue from_first{Stats(At(Entry(200), "199"))};
    // A window of 199 blocks ending at 200 is measured from block 1, so the interval is the
    // difference of those two median times.
    EXPECT_EQ(from_first["window_interval"].GetInt<int64_t>(), Entry(200)->GetMedianTimePast() - Entry(1)->GetMedianTimePast());
    EXPECT_EQ(from_first["window_tx_count"].GetInt<int>(), 199);
    EXPECT_EQ(Keys(Stats(At(Entry(200), "0"))).size(), 5u) << "no interval, count or rate for an empty window";
}

TEST_F(ChainTxStats, EqualMedianTimesGiveNoRate)
{
    {
        std::lock_guard lock{cs_main};
        // Equal times make all the medians equal. Entry() locks cs_main again inside this scope,
        // which works because the mutex is recursive.
        for (int height = 0; height <= 4400; ++height) Entry(height)->nTime = 1776990761;
    }
    const UniValue stats{Stats(At(Entry(100), "50"))};
    EXPECT_EQ(stats["window_interval"].GetInt<int64_t>(), 0);
    EXPECT_EQ(stats["window_tx_count"].GetInt<int>(), 50);
    // A rate would need a division by the zero interval, so the key is left out while the interval
    // and the count are still reported.
    EXPECT_TRUE(stats["txrate"].IsNull());
}

} // namespace
