/*
 * Checks how the chain state manager takes its options, picks among its chain states and leaves
 * initial block download, and how a single chain state reports its target, name, path and coins
 * layers. Tests change the manager's list of chain states and their public fields directly, which
 * sets up combinations without validating blocks. The initial-download tests move a mocked clock
 * against the genesis block's time and call the update by hand, because the status is a latch that
 * changes in that call. Broken preconditions are covered by death tests, whose statement runs in a
 * child process.
 */
#include <validation.h>

#include <test/util/log_capture.h>
#include <test/util/mock_time.h>
#include <test/util/test_chain.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

using namespace std::chrono_literals;

namespace {
// Gives each network default a value that is easy to recognise, so a default that was not taken
// over shows up in the comparison.
std::unique_ptr<const CChainParams> RegTestWithDefaults()
{
    return ChangedRegTest([](CChainParams& params) {
        params.defaultConsistencyChecks = false;
        params.consensus.nMinimumChainWork = TaggedHash(0x34);
        params.consensus.defaultAssumeValid = TaggedHash(0x56);
    });
}

// The new object has no coins layers and is unknown to the manager until a test moves it into
// m_chainstates.
std::unique_ptr<Chainstate> NewChainstate(TestChain& chain, std::optional<uint256> snapshot = std::nullopt)
{
    return std::make_unique<Chainstate>(nullptr, chain.chainman().m_blockman, chain.chainman(), snapshot);
}
} // namespace

TEST(ChainstateManager, UnsetOptionsTakeTheNetworkDefaultsAndSetOnesStay)
{
    TestChain defaults{RegTestWithDefaults()};
    const ChainstateManager& unset{defaults.chainman()};
    // Consistency checks that are off by default turn into interval 0.
    EXPECT_EQ(unset.m_options.check_block_index, 0);
    EXPECT_EQ(unset.MinimumChainWork(), UintToArith256(TaggedHash(0x34)));
    EXPECT_EQ(unset.AssumedValidBlock(), TaggedHash(0x56));

    // A zero work or a zero hash counts as a choice here, so the network defaults must not replace
    // it.
    TestChain chosen{RegTestWithDefaults(), [](ChainstateManager::Options& options) {
                         options.check_block_index = 7;
                         options.minimum_chain_work = arith_uint256{0};
                         options.assumed_valid_block = uint256{};
                     }};
    EXPECT_EQ(chosen.chainman().m_options.check_block_index, 7);
    EXPECT_EQ(chosen.chainman().MinimumChainWork(), arith_uint256{0});
    EXPECT_EQ(chosen.chainman().AssumedValidBlock(), uint256{});
}

TEST(ChainstateManager, ScriptCheckWorkersAreClampedToZeroToFifteen)
{
    // Requests are cut to the range 0 to 15: -3 becomes 0, 4 stays, 40 becomes 15.
    for (const auto& [requested, workers] : {std::pair{-3, 0}, std::pair{0, 0}, std::pair{4, 4}, std::pair{40, 15}}) {
        TestChain chain{CChainParams::RegTestOptions{}, [requested](ChainstateManager::Options& options) { options.script_check_threads = requested; }};
        EXPECT_EQ(chain.chainman().ScriptCheckWorkers(), workers) << requested;
    }
}

TEST(ChainstateManagerDeathTest, SecondInitializeChainstateStops)
{
    TestChain chain;
    // The chain already holds one chain state, and a second initialisation must find the list
    // empty. The pattern is a regular expression, hence the escaped parentheses.
    EXPECT_DEATH(
        {
            std::lock_guard lock{cs_main};
            chain.chainman().InitializeChainstate(nullptr);
        },
        "m_chainstates.empty\\(\\)");
}

TEST(ChainstateManager, RemoveChainstateHandsItOverAndKeepsTheOrderOfTheRest)
{
    TestChain chain;
    ChainstateManager& chainman{chain.chainman()};
    // Raw pointers stay good while the vector grows, since it moves the owning pointers and not
    // the chain states.
    Chainstate* first{chainman.m_chainstates[0].get()};
    chainman.m_chainstates.push_back(NewChainstate(chain));
    chainman.m_chainstates.push_back(NewChainstate(chain));
    Chainstate* second{chainman.m_chainstates[1].get()};
    Chainstate* third{chainman.m_chainstates[2].get()};

    // Belongs to the same manager but is not in its list, so the result is null and the list keeps
    // its three entries.
    auto stranger{NewChainstate(chain)};
    EXPECT_EQ(chainman.RemoveChainstate(*stranger), nullptr);
    ASSERT_EQ(chainman.m_chainstates.size(), 3U);

    // Ownership passes to the caller, so `first` still points to a living object in the next
    // check.
    std::unique_ptr<Chainstate> removed{chainman.RemoveChainstate(*first)};
    EXPECT_EQ(removed.get(), first);
    ASSERT_EQ(chainman.m_chainstates.size(), 2U);
    EXPECT_EQ(chainman.m_chainstates[0].get(), second);
    EXPECT_EQ(chainman.m_chainstates[1].get(), third);
}

TEST(ChainstateManager, ActiveAndHistoricalChainstatesSkipUnusableEntries)
{
    TestChain chain;
    ChainstateManager& chainman{chain.chainman()};
    Chainstate& historical{*chainman.m_chainstates[0]};
    // A target block is what makes this entry historical and keeps it from being the active one.
    historical.SetTargetBlock(chain.Genesis());
    // The list becomes historical, null, invalid, serving, so the search has to pass three entries
    // before it finds the active chain state.
    chainman.m_chainstates.push_back(nullptr);
    chainman.m_chainstates.push_back(NewChainstate(chain));
    chainman.m_chainstates.back()->m_assumeutxo = Assumeutxo::INVALID;
    chainman.m_chainstates.push_back(NewChainstate(chain));
    Chainstate& serving{*chainman.m_chainstates.back()};

    EXPECT_EQ(&chainman.ActiveChainstate(), &serving);
    EXPECT_EQ(chainman.HistoricalChainstate(), &historical);
    // Once the hash of the coins at the target is set, the chain state no longer counts as
    // historical, though its target is still there.
    historical.m_target_utxohash = TaggedHash(1);
    EXPECT_EQ(chainman.HistoricalChainstate(), nullptr);
}

TEST(ChainstateManagerDeathTest, NoUsableChainstateAborts)
{
    TestChain chain;
    chain.chainman().m_chainstates[0]->m_assumeutxo = Assumeutxo::INVALID;
    // The empty pattern matches whatever is printed, so this checks just that the program stops.
    EXPECT_DEATH(chain.chainman().ActiveChainstate(), "");
}

TEST(Chainstate, ToStringNamesKindHeightAndTip)
{
    TestChain chain;
    // An empty chain has height -1 and no tip.
    EXPECT_EQ(NewChainstate(chain)->ToString(), "Chainstate [ibd] @ height -1 (null)");

    const std::vector<CBlock> blocks{chain.Extend(chain.Genesis(), 5)};
    // A chain state built with a snapshot block hash is named as a snapshot; the others are named
    // ibd.
    auto snapshot{NewChainstate(chain, blocks.back().GetHash())};
    snapshot->m_chain.SetTipIndex(chain.Lookup(blocks.back().GetHash()));
    EXPECT_EQ(snapshot->ToString(), "Chainstate [snapshot] @ height 5 (" + blocks.back().GetHash().ToString() + ")");
}

TEST(Chainstate, TipIsTargetOnlyAtTheTarget)
{
    TestChain chain;
    const std::vector<CBlock> blocks{chain.Extend(chain.Genesis(), 3)};
    Chainstate& chainstate{chain.chainstate()};
    std::lock_guard lock{cs_main};
    // Without a target the answer is false, whatever the tip.
    chainstate.m_chain.SetTipIndex(chain.Lookup(blocks[0].GetHash()));
    EXPECT_FALSE(chainstate.TipIsTarget());

    chainstate.SetTargetBlock(chain.Lookup(blocks[2].GetHash()));
    // The tip at height 1 is an ancestor of the target at height 3, which is allowed but not yet
    // the end.
    EXPECT_FALSE(chainstate.TipIsTarget());
    chainstate.m_chain.SetTipIndex(chain.Lookup(blocks[2].GetHash()));
    EXPECT_TRUE(chainstate.TipIsTarget());
    EXPECT_EQ(chainstate.TargetBlock(), chain.Lookup(blocks[2].GetHash()));
    chainstate.SetTargetBlock(nullptr);
    EXPECT_EQ(chainstate.TargetBlock(), nullptr);
}

TEST(ChainstateDeathTest, TipOffTheWayToTheTargetStops)
{
    TestChain chain;
    const std::vector<CBlock> main_branch{chain.Extend(chain.Genesis(), 2)};
    const std::vector<CBlock> side_branch{chain.Extend(chain.Genesis(), 1)};
    Chainstate& chainstate{chain.chainstate()};
    chainstate.SetTargetBlock(chain.Lookup(main_branch[1].GetHash()));
    // The tip is at height 1 on the side branch, while the target's ancestor at that height is
    // main_branch[0].
    chainstate.m_chain.SetTipIndex(chain.Lookup(side_branch[0].GetHash()));
    EXPECT_DEATH(chainstate.TipIsTarget(), "target_block->GetAncestor\\(m_chain.Height\\(\\)\\) == m_chain.Tip\\(\\)");
}

namespace {
/** A manager whose chain tip is the genesis block, with the given minimum work and tip age. */
TestChain::AdjustOptions LatchOptions(arith_uint256 minimum_work)
{
    // The work is captured by value because the returned function runs after this call has ended.
    return [minimum_work](ChainstateManager::Options& options) {
        options.minimum_chain_work = minimum_work;
        options.max_tip_age = 86'400s;
    };
}
} // namespace

TEST(ChainstateManager, ZeroMinimumWorkLeavesInitialDownloadWhateverTheTipAge)
{
    LogCapture log;
    TestChain chain{CChainParams::RegTestOptions{}, LatchOptions(arith_uint256{0})};
    const int64_t tip_time{chain.Genesis()->nTime};
    // The tip is a year old against an age limit of one day, so the age rule would hold the
    // manager back if it applied.
    MockTimeScope now{std::chrono::seconds{tip_time + 365 * 86'400}};
    std::lock_guard lock{cs_main};
    // Being ready is not enough; the status changes in UpdateIBDStatus.
    EXPECT_TRUE(chain.chainman().IsInitialBlockDownload());
    chain.chainman().UpdateIBDStatus();
    EXPECT_FALSE(chain.chainman().IsInitialBlockDownload());
    // A second update has nothing left to change, so the message is still logged once.
    chain.chainman().UpdateIBDStatus();
    EXPECT_FALSE(chain.chainman().IsInitialBlockDownload());
    EXPECT_EQ(log.Count("Leaving InitialBlockDownload (latching to false)"), 1U);
}

TEST(ChainstateManager, TipAgeLimitIsInclusiveWithNonZeroMinimumWork)
{
    for (const auto& [age, leaves] : {std::pair{86'400, true}, std::pair{86'401, false}}) {
        // Each row needs its own manager because the latch does not go back. A minimum work of 1
        // is met by genesis and leaves the age to decide: 86,400 seconds equals the limit and
        // passes, 86,401 does not.
        TestChain chain{CChainParams::RegTestOptions{}, LatchOptions(arith_uint256{1})};
        MockTimeScope now{std::chrono::seconds{int64_t{chain.Genesis()->nTime} + age}};
        std::lock_guard lock{cs_main};
        chain.chainman().UpdateIBDStatus();
        EXPECT_EQ(chain.chainman().IsInitialBlockDownload(), !leaves) << age;
    }
}

TEST(ChainstateManager, LowWorkOrLoadingKeepsInitialDownload)
{
    // The clock stands at the genesis time, so the tip is fresh and the unreachable minimum work
    // alone keeps the status.
    TestChain low_work{CChainParams::RegTestOptions{}, LatchOptions(arith_uint256{1} << 200)};
    MockTimeScope now{std::chrono::seconds{int64_t{low_work.Genesis()->nTime}}};
    {
        std::lock_guard lock{cs_main};
        low_work.chainman().UpdateIBDStatus();
        EXPECT_TRUE(low_work.chainman().IsInitialBlockDownload());
    }

    TestChain loading{CChainParams::RegTestOptions{}, LatchOptions(arith_uint256{0})};
    std::lock_guard lock{cs_main};
    // Work and age are no obstacle here. Importing and unindexed block files are set one after the
    // other, so each is shown to hold the status by itself.
    loading.chainman().m_blockman.m_importing = true;
    loading.chainman().UpdateIBDStatus();
    EXPECT_TRUE(loading.chainman().IsInitialBlockDownload());
    loading.chainman().m_blockman.m_importing = false;
    loading.chainman().m_blockman.m_all_blockfiles_indexed = false;
    loading.chainman().UpdateIBDStatus();
    EXPECT_TRUE(loading.chainman().IsInitialBlockDownload());
    loading.chainman().m_blockman.m_all_blockfiles_indexed = true;
    loading.chainman().UpdateIBDStatus();
    EXPECT_FALSE(loading.chainman().IsInitialBlockDownload());
}

TEST(Chainstate, StoragePathAndCoinsLayers)
{
    TestChain chain;
    // The snapshot block hash alone decides the directory, so both kinds can live side by side in
    // one data directory.
    EXPECT_EQ(NewChainstate(chain)->StoragePath(), chain.datadir() / "chainstate");
    EXPECT_EQ(NewChainstate(chain, TaggedHash(9))->StoragePath(), chain.datadir() / "chainstate_snapshot");

    Chainstate& chainstate{chain.chainstate()};
    EXPECT_TRUE(chainstate.CanFlushToDisk());
    EXPECT_EQ(chainstate.m_coinsdb_cache_bytes, size_t{1} << 20);
    EXPECT_EQ(chainstate.m_coinstip_cache_bytes, size_t{1} << 20);
    EXPECT_TRUE(chainstate.CoinsTip().GetBestBlock().IsNull());
}

TEST(ChainstateDeathTest, MissingCoinsLayerStops)
{
    TestChain chain;
    // Built without InitCoinsDB, so neither reading the tip nor adding a cache has a layer to work
    // on.
    auto bare{NewChainstate(chain)};
    EXPECT_DEATH(bare->CoinsTip(), "m_coins_views");
    EXPECT_DEATH(bare->InitCoinsCache(1), "m_coins_views != nullptr");
}
