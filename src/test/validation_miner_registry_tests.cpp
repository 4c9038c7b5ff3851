/*
 * Exercises the miner registry as blocks connect, disconnect, reorganise and restart, and the rule
 * that a coinbase must pay an approved miner. The helpers build miners and records, write them
 * into the registry as if the tip block had made them, and produce blocks paying a chosen script.
 * Most tests snapshot the registry with Raw(), move the chain, and compare the bytes again, so
 * leftover undo data or a stale best block shows up as well as a wrong record. Registry, coins
 * view and tip have to move together; the tests that part them do so through a scratch coins view,
 * an overlay or direct store calls. A record injected this way belongs to its block's commit and
 * leaves with it when that block is disconnected.
 */
#include <validation.h>

#include <addresstype.h>
#include <chain.h>
#include <chainparams.h>
#include <hash.h>
#include <key_io.h>
#include <kernel/caches.h>
#include <minerregistryview.h>
#include <node/chainstate.h>
#include <test/script/raw_signer.h>
#include <test/util/connect_fixture.h>
#include <test/util/restartable_chain.h>
#include <test/util/test_chain.h>
#include <test/util/zltm_fixture.h>

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {
// With 3, blocks 1 and 2 may pay any script and block 3 is the first one judged, so tests advance
// to height 2 and judge the block built on it.
constexpr int REGISTRY_HEIGHT{3};

/** The witness key-hash address records are kept under, and its script. */
struct Miner {
    std::string address;
    CScript script;
    // Same key hash as `script` but in pay-to-key-hash form, used to show that the rule matches
    // the witness address and not merely the key behind it.
    CScript p2pkh_script;
};

// The key hash is derived from `fill` alone, so the same number gives the same miner in two
// fixtures on the same network, which the cross-node comparison relies on. No private key exists
// here: these scripts are paid and never spent.
Miner MakeMiner(const ConnectFixture& fixture, unsigned char fill)
{
    const WitnessV0KeyHash witness{FilledKeyHash(fill)};
    return {EncodeDestination(witness, fixture.chain.params()), GetScriptForDestination(witness), GetScriptForDestination(PKHash{FilledKeyHash(fill)})};
}

// The tests rely on 0 in `expires_at` meaning an approval without an end: a record stored with the
// defaults is accepted at the parent's median time.
CMinerRecord Record(const Miner& miner, MinerStatus status, int64_t expires_at = 0, int64_t suspended_until = 0)
{
    CMinerRecord record;
    record.address = miner.address;
    record.status = static_cast<uint8_t>(status);
    record.expires_at = expires_at;
    record.suspended_until = suspended_until;
    return record;
}

/** Rewrites the registry's commit of its best block `tip` as if the block had also made `change`. */
void ChangeAt(MinerRegistryStore& store, const CBlockIndex& tip, const std::function<void(MinerRegistryOverlay&)>& change)
{
    const uint256 parent{tip.pprev->GetBlockHash()};
    // The registry as of the parent, then the tip's own changes again, then the new ones.
    const MinerRegistryUndo undo{*store.ReadUndo(tip.GetBlockHash())};
    // Two layers are needed: `base` is the store rewound to the parent, and `overlay` on top of it
    // collects changes and undo data measured from that parent. Writing into one layer would mix
    // the rewind itself into the commit.
    MinerRegistryOverlay base{store};
    base.ApplyUndo(undo, parent);
    MinerRegistryOverlay overlay{base};
    // The undo record's keys tell which miners the tip touched; their present values come from the
    // store, which therefore has to be read before DisconnectBlock below takes it back to the
    // parent.
    for (const auto& [address, slot] : undo.miners) {
        if (const auto now{store.GetMiner(address)}) overlay.UpdateMiner(*now);
    }
    // Carried over only if the tip itself changed the authority; otherwise the parent's entry
    // already shows through `base`.
    if (const auto authority{store.GetAuthorityEntry()}; undo.authority && authority) overlay.SetCurrentAuthority(authority->address, authority->block_time);
    change(overlay);
    // The old commit has to go first, since the new one uses the same block hash and names the
    // parent as the state it builds on.
    ASSERT_TRUE(store.DisconnectBlock(tip.GetBlockHash(), parent));
    ASSERT_TRUE(store.CommitBlock(overlay.Changes(), overlay.Undo(), tip.GetBlockHash(), parent));
}

void ChangeAtTip(ConnectFixture& fixture, const std::function<void(MinerRegistryOverlay&)>& change)
{
    ChangeAt(*fixture.registry, *fixture.tip, change);
}

/** The block on the tip, its coinbase's first output replaced by `payout` and, when given, a zero-value second output. */
CBlock BlockPayingMiner(ConnectFixture& fixture, const CScript& payout, const CScript* zero_value_to = nullptr)
{
    CBlock block{fixture.chain.MakeBlock(fixture.tip, {}, payout)};
    if (zero_value_to != nullptr) {
        CMutableTransaction coinbase{*block.vtx[0]};
        coinbase.vout.emplace_back(0, *zero_value_to);
        block.vtx[0] = MakeTransactionRef(std::move(coinbase));
        // A new coinbase changes the transactions the header commits to, so the block has to be
        // ground again before it can be connected.
        fixture.chain.Grind(block);
    }
    return block;
}

CChainParams::RegTestOptions WithRegistryHeight(int height)
{
    CChainParams::RegTestOptions options;
    options.minerRegistryHeight = height;
    return options;
}

// Comparing the reason as well as the result keeps a block that failed for some unrelated
// consensus error from passing as a refusal by the miner rule.
void ExpectMinerNotPermitted(const BlockValidationState& state)
{
    EXPECT_EQ(state.GetResult(), BlockValidationResult::BLOCK_CONSENSUS);
    EXPECT_EQ(state.GetRejectReason(), "miner-not-permitted");
    EXPECT_EQ(state.GetDebugMessage(), "coinbase does not pay to a KYC-approved miner address");
}
} // namespace

// Places two miners exactly on the time limits. If the parent's median time is 1000, a suspension
// until 1001 still holds at 1000, and an approval expiring at 1000 has already run out, so both
// are refused.
TEST(ActiveMinerRule, JudgedAtConnectionOnTheParentsRegistryAndMedianTime)
{
    ConnectFixture fixture{TestChain::AdjustOptions{}, WithRegistryHeight(REGISTRY_HEIGHT), /*with_registry=*/true};
    fixture.Advance(REGISTRY_HEIGHT - 1); // the last one, at the height below, pays no miner and connects
    ASSERT_EQ(fixture.tip->nHeight, REGISTRY_HEIGHT - 1);
    // Read from the block the judged one will build on; the new block's own time plays no part in
    // the limits set below.
    const int64_t parent_mtp{fixture.tip->GetMedianTimePast()};
    const Miner approved{MakeMiner(fixture, 1)}, suspended{MakeMiner(fixture, 2)}, expiring{MakeMiner(fixture, 3)}, unknown{MakeMiner(fixture, 4)};
    ChangeAtTip(fixture, [&](MinerRegistryOverlay& registry) {
        registry.StoreMiner(Record(approved, MinerStatus::APPROVED));
        registry.StoreMiner(Record(suspended, MinerStatus::SUSPENDED, 0, parent_mtp + 1));
        registry.StoreMiner(Record(expiring, MinerStatus::APPROVED, parent_mtp));
    });
    // Taken after the records are injected, so the later comparison shows that neither refusals
    // nor checks wrote to the store.
    const std::map<std::string, std::string> before{fixture.registry->Raw()};

    struct Case {
        const char* what;
        CScript payout;
    };
    const Case refused[]{
        {"suspended past the parent's median time", suspended.script},
        {"approval expiring at the parent's median time", expiring.script},
        {"the miner's key hash as pay-to-key-hash", approved.p2pkh_script},
        {"no record", unknown.script},
    };
    for (const Case& c : refused) {
        ExpectMinerNotPermitted(fixture.Connect(BlockPayingMiner(fixture, c.payout)));
        // A refused block must not move the tip, or the next case would be judged at another
        // height and against another parent.
        EXPECT_EQ(fixture.tip->nHeight, REGISTRY_HEIGHT - 1) << c.what;
    }
    // Checking a block applies the rule too, and writes nothing.
    ExpectMinerNotPermitted(fixture.Connect(BlockPayingMiner(fixture, suspended.script), /*just_check=*/true));
    // Coin changes made while checking land in this throwaway cache, so `fixture.view` still
    // matches the tip when the next block is really connected.
    CCoinsViewCache checked{&fixture.view};
    EXPECT_TRUE(fixture.Connect(BlockPayingMiner(fixture, approved.script), /*just_check=*/true, &checked).IsValid());
    EXPECT_EQ(fixture.registry->Raw(), before);

    // The first output carries the reward to a script that is no miner's; the approved miner
    // appears only in the second output with value 0, and that is enough to satisfy the rule.
    const CBlock zero_value_second{BlockPayingMiner(fixture, TestChain::AnyoneCanSpendScript(), &approved.script)};
    EXPECT_TRUE(fixture.Connect(zero_value_second).IsValid());
    EXPECT_EQ(fixture.registry->GetBestBlock(), zero_value_second.GetHash());

    // Without a registry the rule passes at every height.
    ConnectFixture closed{TestChain::AdjustOptions{}, WithRegistryHeight(1)};
    EXPECT_NO_THROW(closed.Advance(2));
}

// Shows that the rule belongs to connection and not to the earlier contextual check: the registry
// a block is judged on is known only once its parent is connected.
TEST(ActiveMinerRule, MinerApprovedInABlockMinesTheNextOneThoughItWasCheckedBefore)
{
    ConnectFixture fixture{TestChain::AdjustOptions{}, WithRegistryHeight(REGISTRY_HEIGHT), /*with_registry=*/true};
    fixture.Advance(REGISTRY_HEIGHT - 1);
    const Miner first{MakeMiner(fixture, 1)}, second{MakeMiner(fixture, 2)};
    ChangeAtTip(fixture, [&](MinerRegistryOverlay& registry) { registry.StoreMiner(Record(first, MinerStatus::APPROVED)); });

    const CBlock h{BlockPayingMiner(fixture, first.script)};
    CBlockIndex* h_entry{fixture.chain.IndexHeader(h)};
    // Built on the mere index entry of `h`, before `h` is connected, and paying a miner who has no
    // record yet.
    const CBlock next{fixture.chain.MakeBlock(h_entry, {}, second.script)};
    {
        BlockValidationState state;
        std::lock_guard lock{cs_main};
        EXPECT_TRUE(ContextualCheckBlock(next, state, fixture.chain.chainman(), h_entry)) << state.ToString();
    }
    ASSERT_TRUE(fixture.Connect(h).IsValid());
    // The refusal comes from a check only, so it must leave no lasting mark on the block: the very
    // same block connects below once its miner is approved in `h`.
    ExpectMinerNotPermitted(fixture.Connect(next, /*just_check=*/true));
    ChangeAtTip(fixture, [&](MinerRegistryOverlay& registry) { registry.StoreMiner(Record(second, MinerStatus::APPROVED)); });
    EXPECT_TRUE(fixture.Connect(next).IsValid());
}

TEST(MinerRegistryChainState, ConnectDisconnectConnectGivesTheSameCoinsBestBlockAndRegistry)
{
    ConnectFixture fixture{TestChain::AdjustOptions{}, {}, /*with_registry=*/true};
    // A new registry starts at the genesis block, so block 1 finds its parent there as the best
    // block.
    EXPECT_EQ(fixture.registry->GetBestBlock(), fixture.chain.params().genesis.GetHash());
    fixture.Advance(2);
    const CBlock block{fixture.chain.MakeBlock(fixture.tip)};
    ASSERT_TRUE(fixture.Connect(block).IsValid());
    const std::map<std::string, std::string> connected{fixture.registry->Raw()};
    EXPECT_EQ(fixture.registry->GetBestBlock(), block.GetHash());

    ASSERT_EQ(fixture.DisconnectTip(block), DisconnectResult::DISCONNECT_OK);
    EXPECT_EQ(fixture.registry->GetBestBlock(), fixture.tip->GetBlockHash());
    // The undo record goes with its block; if it stayed behind, the byte comparisons with a node
    // that never saw the block would fail.
    EXPECT_FALSE(fixture.registry->ReadUndo(block.GetHash()));
    ASSERT_TRUE(fixture.Connect(block).IsValid());
    // Equal bytes mean that reconnecting restores the undo data and best block too, not just the
    // same answers to queries.
    EXPECT_EQ(fixture.registry->Raw(), connected);
    EXPECT_EQ(fixture.view.GetBestBlock(), block.GetHash());
    EXPECT_TRUE(fixture.view.HaveCoin(CoinbaseOutput(block)));
}

TEST(MinerRegistryChainState, ReorgLeavesTheRegistryOfANodeThatSawOnlyTheNewBranch)
{
    ConnectFixture fixture{TestChain::AdjustOptions{}, {}, /*with_registry=*/true};
    fixture.Advance(1);
    // Height 1, the last block both branches share. The approval of `n` is put into its commit, so
    // it must outlive the reorganisation.
    const CBlockIndex* fork{fixture.tip};
    const Miner m{MakeMiner(fixture, 1)}, n{MakeMiner(fixture, 2)};
    ChangeAtTip(fixture, [&](MinerRegistryOverlay& registry) { registry.StoreMiner(Record(n, MinerStatus::APPROVED)); });

    const std::vector<CBlock> stale{fixture.Advance(2)};
    // Both kinds of change go into the block at height 3: a new record, which must vanish when
    // undone, and an overwritten one, which must get its old value back.
    ChangeAtTip(fixture, [&](MinerRegistryOverlay& registry) {
        registry.StoreMiner(Record(m, MinerStatus::APPROVED));
        registry.UpdateMiner(Record(n, MinerStatus::SUSPENDED, 0, 4'000'000'000));
    });
    EXPECT_TRUE(fixture.registry->IsActiveMiner(m.address, 0));
    // Newest block first, as each undo applies to the state right after its own block. The
    // test-then-decrement form visits 1 and then 0 for two blocks and ends without the unsigned
    // index wrapping.
    for (size_t i = stale.size(); i-- > 0;) {
        ASSERT_EQ(fixture.DisconnectTip(stale[i]), DisconnectResult::DISCONNECT_OK);
        EXPECT_EQ(fixture.registry->GetBestBlock(), fixture.tip->GetBlockHash());
    }
    ASSERT_EQ(fixture.tip, fork);
    std::vector<CBlock> branch;
    for (int i = 0; i < 3; ++i) {
        branch.push_back(fixture.chain.MakeBlock(fixture.tip));
        ASSERT_TRUE(fixture.Connect(branch.back()).IsValid());
        EXPECT_EQ(fixture.registry->GetBestBlock(), fixture.tip->GetBlockHash());
    }
    EXPECT_FALSE(fixture.registry->GetMiner(m.address));
    // At time 0 the suspension until 4'000'000'000 would still hold, so an active `n` proves that
    // the overwritten approval came back.
    EXPECT_TRUE(fixture.registry->IsActiveMiner(n.address, 0));

    // A node that saw the shared block (with its approval of N) and then only the new branch.
    ConnectFixture other{TestChain::AdjustOptions{}, {}, /*with_registry=*/true};
    CBlock shared;
    {
        std::lock_guard lock{cs_main};
        ASSERT_TRUE(fixture.chain.chainman().m_blockman.ReadBlock(shared, *fork));
    }
    EXPECT_TRUE(other.Connect(shared).IsValid());
    // The approval is not in the shared block's data, so it has to be injected here again, at the
    // same block, for the two registries to be comparable.
    ChangeAtTip(other, [&](MinerRegistryOverlay& registry) { registry.StoreMiner(Record(n, MinerStatus::APPROVED)); });
    for (const CBlock& block : branch) EXPECT_TRUE(other.Connect(block).IsValid());
    EXPECT_EQ(other.registry->Raw(), fixture.registry->Raw());
}

// Rule height 2 makes the connected block subject to the rule, so a caller's overlay is shown to
// serve for judging as well as for taking the changes.
TEST(MinerRegistryChainState, OnlyTheChainStateThatWritesItCommits)
{
    ConnectFixture fixture{TestChain::AdjustOptions{}, WithRegistryHeight(2), /*with_registry=*/true};
    const Miner miner{MakeMiner(fixture, 1)};
    fixture.Advance(1);
    ChangeAtTip(fixture, [&](MinerRegistryOverlay& registry) { registry.StoreMiner(Record(miner, MinerStatus::APPROVED)); });
    const std::map<std::string, std::string> before{fixture.registry->Raw()};

    // A caller's overlay takes the block and gives it back; the store stays as it was.
    const CBlock block{BlockPayingMiner(fixture, miner.script)};
    // Passing both an overlay and a scratch view sends registry and coin changes to the caller's
    // objects, leaving the store and `fixture.view` at the parent.
    MinerRegistryOverlay overlay{*fixture.registry};
    CCoinsViewCache scratch{&fixture.view};
    EXPECT_TRUE(fixture.Connect(block, false, &scratch, &overlay).IsValid());
    EXPECT_EQ(overlay.GetBestBlock(), block.GetHash());
    {
        std::lock_guard lock{cs_main};
        EXPECT_EQ(fixture.chain.chainstate().DisconnectBlock(block, fixture.chain.Lookup(block.GetHash()), scratch, &overlay),
                  DisconnectResult::DISCONNECT_FAILED)
            << "a block the store never took has no undo record";
    }
    EXPECT_EQ(fixture.registry->Raw(), before);
}

// Spreads the changes over heights 1 to 3 and leaves height 4 empty, then rewinds an overlay from
// 4 to 1 while the store stays at 4. The rewind covers a changed record, a new record, a first
// authority and a block without miner changes.
TEST(MinerRegistryChainState, OverlayRewoundThreeBlocksAnswersAsTheStoreDid)
{
    ConnectFixture fixture{TestChain::AdjustOptions{}, {}, /*with_registry=*/true};
    const Miner a{MakeMiner(fixture, 1)}, b{MakeMiner(fixture, 2)};
    const std::vector<CBlock> blocks{fixture.Advance(4)};
    // With four blocks mined this is height 1, which is `blocks[0]`.
    const CBlockIndex* first{fixture.tip->pprev->pprev->pprev};
    // Changes can be injected only at the tip, so the chain is taken back to height 1 and the same
    // blocks are connected again with a change after each of the next two.
    fixture.DisconnectTip(blocks[3]);
    fixture.DisconnectTip(blocks[2]);
    fixture.DisconnectTip(blocks[1]);
    ASSERT_EQ(fixture.tip, first);
    ChangeAtTip(fixture, [&](MinerRegistryOverlay& registry) { registry.StoreMiner(Record(a, MinerStatus::APPROVED)); });
    // Kept now because the store will hold the revoked version from height 2 on; the rewound
    // overlay must give exactly this record.
    const std::optional<CMinerRecord> a_at_first{fixture.registry->GetMiner(a.address)};
    ASSERT_TRUE(fixture.Connect(blocks[1]).IsValid());
    ChangeAtTip(fixture, [&](MinerRegistryOverlay& registry) {
        registry.UpdateMiner(Record(a, MinerStatus::REVOKED));
        registry.SetCurrentAuthority(b.address, 5);
    });
    ASSERT_TRUE(fixture.Connect(blocks[2]).IsValid());
    ChangeAtTip(fixture, [&](MinerRegistryOverlay& registry) { registry.StoreMiner(Record(b, MinerStatus::APPROVED)); });
    ASSERT_TRUE(fixture.Connect(blocks[3]).IsValid());
    const std::map<std::string, std::string> at_tip{fixture.registry->Raw()};

    MinerRegistryOverlay overlay{*fixture.registry};
    CCoinsViewCache scratch{&fixture.view};
    const CBlockIndex* entry{fixture.tip};
    // Undoes heights 4, 3 and 2 with `entry` moving in step with `blocks[i]`. The loop stops at
    // index 0 because height 1 is the state to compare with.
    for (size_t i = 3; i >= 1; --i, entry = entry->pprev) {
        std::lock_guard lock{cs_main};
        ASSERT_EQ(fixture.chain.chainstate().DisconnectBlock(blocks[i], entry, scratch, &overlay), DisconnectResult::DISCONNECT_OK);
    }
    EXPECT_EQ(overlay.GetBestBlock(), first->GetBlockHash());
    EXPECT_EQ(overlay.GetMiner(a.address), a_at_first);
    EXPECT_FALSE(overlay.GetMiner(b.address));
    // The authority was first set at height 2, so undoing that block must leave no entry at all
    // rather than an earlier one.
    EXPECT_FALSE(overlay.GetCurrentAuthority());
    EXPECT_EQ(fixture.registry->Raw(), at_tip);
}

// Parts the registry from the chain state in both directions and expects reconciliation to give
// back the bytes it had at the tip.
TEST(MinerRegistryChainState, ReconcileBringsAStoreAheadOrBehindBackToTheTip)
{
    ConnectFixture fixture{TestChain::AdjustOptions{}, {}, /*with_registry=*/true};
    fixture.Advance(3);
    const std::map<std::string, std::string> at_tip{fixture.registry->Raw()};

    // The registry took a block whose coins never reached the chain state (a crash before the flush).
    CCoinsViewCache lost{&fixture.view};
    // Without an overlay the store commits the block, while its coins go into `lost`, which is
    // never flushed. That leaves the registry one block ahead of the chain state.
    ASSERT_TRUE(fixture.Connect(fixture.chain.MakeBlock(fixture.tip), false, &lost).IsValid());
    EXPECT_NE(fixture.registry->Raw(), at_tip);
    {
        std::lock_guard lock{cs_main};
        ASSERT_TRUE(fixture.chain.chainstate().ReconcileMinerRegistry());
    }
    EXPECT_EQ(fixture.registry->Raw(), at_tip);

    // Behind by two blocks: replayed from the stored blocks and their undo data.
    ASSERT_TRUE(fixture.registry->DisconnectBlock(fixture.tip->GetBlockHash(), fixture.tip->pprev->GetBlockHash()));
    // Together with the call above this takes the registry from height 3 to height 1. The parent
    // hash is passed each time, so the order has to be tip first.
    ASSERT_TRUE(fixture.registry->DisconnectBlock(fixture.tip->pprev->GetBlockHash(), fixture.tip->pprev->pprev->GetBlockHash()));
    {
        std::lock_guard lock{cs_main};
        ASSERT_TRUE(fixture.chain.chainstate().ReconcileMinerRegistry());
    }
    EXPECT_EQ(fixture.registry->Raw(), at_tip);
    EXPECT_EQ(fixture.registry->GetBestBlock(), fixture.tip->GetBlockHash());

    // Ahead on a block the index lost in the same crash: undone through the parent the registry kept.
    const Miner stray{MakeMiner(fixture, 1)};
    MinerRegistryOverlay lost_block{*fixture.registry};
    lost_block.StoreMiner(Record(stray, MinerStatus::APPROVED));
    // The hash belongs to no indexed block, so no block can be looked up for it; the way back
    // depends on the parent hash stored with this commit.
    ASSERT_TRUE(fixture.registry->CommitBlock(lost_block.Changes(), lost_block.Undo(), TaggedHash(9), fixture.tip->GetBlockHash()));
    {
        std::lock_guard lock{cs_main};
        ASSERT_TRUE(fixture.chain.chainstate().ReconcileMinerRegistry());
    }
    EXPECT_EQ(fixture.registry->Raw(), at_tip);

    // At the tip nothing is rewritten, not even a record no block made.
    ChangeAtTip(fixture, [&](MinerRegistryOverlay& registry) { registry.StoreMiner(Record(stray, MinerStatus::APPROVED)); });
    // The stray record now sits in the tip's own commit. If reconciliation rebuilt the tip from
    // block data the record would be lost, so equal bytes prove that it left the store alone.
    const std::map<std::string, std::string> in_step{fixture.registry->Raw()};
    {
        std::lock_guard lock{cs_main};
        ASSERT_TRUE(fixture.chain.chainstate().ReconcileMinerRegistry());
    }
    EXPECT_EQ(fixture.registry->Raw(), in_step);
}

// Each case stops a node with a different part of its state on disk, loads it again and checks
// whether the registry is kept or begun anew. A registry begun anew must end up byte for byte like
// that of a node which took the same blocks without a stop.
TEST(MinerRegistryStartUp, WithoutLoadedCoinsTheRegistryStartsOverKeepingRegistrationsAndTheBlocksRebuildIt)
{
    constexpr kernel::CacheSizes caches{.block_tree_db_bytes = 1 << 20, .coins_db_bytes = 2 << 20, .coins_bytes = 8 << 20};
    struct Case {
        std::string name;
        /** What reached disk besides the registry before the node stopped. */
        std::function<void(RestartableChain&)> persist;
        bool wipe_coins;
        // Whether the load must drop the block-derived part of the registry. When false, the tip
        // and the bytes have to come through unchanged.
        bool starts_over;
        /** The blocks are in the block files only, so the load adds and connects them itself. */
        bool blocks_come_back;
    };
    const std::vector<Case> cases{
        {"killed before the first flush", [](RestartableChain&) {}, false, true, true},
        {"killed with the block index written and the coins not", [](RestartableChain& node) { node.PersistIndex(); }, false, true, false},
        {"chain state rebuilt on request", [](RestartableChain& node) { node.Flush(); }, true, true, false},
        {"clean stop", [](RestartableChain& node) { node.Flush(); }, false, false, false},
    };
    // The test chain's blocks carry no witness flag: with segwit above them a clean restart needs no rebuild.
    const CChainParams::RegTestOptions regtest{RegTestWithHeights({{Consensus::DEPLOYMENT_SEGWIT, 100}})};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RestartableChain node{/*with_registry=*/true, regtest};
        CMinerRecord registration;
        registration.address = "local-registration";
        registration.kyc_id = "kyc";
        registration.registered_at = 1'700'000'000;
        // Written straight to the database and not through a block, so no replay could bring it
        // back. Starting over has to keep it.
        ASSERT_TRUE(node.registry->disk.db().StoreMiner(registration));
        const CBlockIndex* tip{node.MineMany(node.chain.Genesis(), 3)};
        node.Activate();
        std::vector<CBlock> blocks;
        // Walks from the tip to height 1 and inserts at the front, giving parents before children.
        // The genesis block has no parent and is left out.
        for (const CBlockIndex* at{tip}; at->pprev != nullptr; at = at->pprev) blocks.insert(blocks.begin(), node.blocks.at(at->GetBlockHash()));
        // A record no block made: only starting over drops it.
        ChangeAt(*node.registry, *tip, [](MinerRegistryOverlay& registry) {
            CMinerRecord stray;
            stray.address = "stray";
            registry.StoreMiner(stray);
        });
        c.persist(node);
        // Taken after the stray record went in, so a clean stop has to keep even that record.
        const std::map<std::string, std::string> before{node.registry->Raw()};
        node.Stop();

        auto chainman{node.NewManager()};
        const auto [status, error]{node::LoadChainstate(*chainman, caches, {.wipe_coins_db = c.wipe_coins})};
        ASSERT_EQ(status, node::ChainstateLoadStatus::SUCCESS) << error.original;
        // Gives a null hash while there is no active tip, which is the expected state after a load
        // that found no coins and connected nothing.
        const auto loaded_tip{[&]() -> uint256 {
            std::lock_guard lock{cs_main};
            return chainman->ActiveTip() ? chainman->ActiveTip()->GetBlockHash() : uint256{};
        }};
        if (!c.starts_over) {
            EXPECT_EQ(loaded_tip(), blocks.back().GetHash());
            EXPECT_EQ(node.registry->Raw(), before);
            continue;
        }
        if (!c.blocks_come_back) {
            EXPECT_TRUE(loaded_tip().IsNull());
            const std::map<std::string, std::string> left{node.registry->Raw()};
            // One entry left means that the undo data, the best block and the stray record are all
            // gone, and only the local registration remains.
            ASSERT_EQ(left.size(), 1u);
            EXPECT_EQ(left.begin()->first.front(), 'P');

            // As the import does: the stored chain (the genesis block at least) first, then the blocks again.
            BlockValidationState state;
            ASSERT_TRUE(chainman->ActiveChainstate().ActivateBestChain(state)) << state.ToString();
            for (const CBlock& block : blocks) {
                bool new_block{false};
                EXPECT_TRUE(chainman->ProcessNewBlock(std::make_shared<const CBlock>(block), /*force_processing=*/true, /*min_pow_checked=*/true, &new_block));
            }
        }
        // Reached by both ways of starting over: blocks connected during the load itself and
        // blocks handed in again above.
        EXPECT_EQ(loaded_tip(), blocks.back().GetHash());
        ReferenceNode reference{blocks, /*with_registry=*/true, regtest};
        // The registration comes from no block, so the reference node needs its own copy before
        // the bytes can match.
        ASSERT_TRUE(reference.registry->disk.db().StoreMiner(registration));
        EXPECT_EQ(node.registry->Raw(), reference.registry->Raw());
    }
}

// Uses a real signed approval instead of injected records, and follows it through refusal,
// connection, disconnection and replay.
TEST(MinerRegistryChainState, RegistryTransactionsTakeEffectWithTheirBlockAndLeaveWithIt)
{
    // Registry transactions name their miners by this network's address text.
    SelectChainParams(ChainType::REGTEST);
    const RawSigner authority{0x33};
    const uint160 authority_hash{Hash160(authority.PubKey())};
    constexpr int height{102};
    ConnectFixture fixture{ChangedRegTest([&](CChainParams& params) {
                               params.consensus.MinerRegistryHeight = height;
                               params.consensus.minerAuthorityAddress = EncodeDestination(WitnessV0KeyHash{authority_hash}, params);
                           }),
                           {}, /*with_registry=*/true};
    // The authority's coin is made at height 1 and spent at 102. That is 101 blocks deep, past the
    // 100 a coinbase needs to mature.
    const CBlock funding{fixture.Advance(1, PayToWitnessKeyHash(authority.PubKey()))[0]};
    // Adds 100 blocks to the first one, so the tip is at 101 and the next block is the first under
    // the rule.
    fixture.Advance(height - 2);
    // The fill 2 is used again in the approval script below, so the transaction names the key hash
    // of `approved`.
    const Miner paid{MakeMiner(fixture, 1)}, approved{MakeMiner(fixture, 2)};
    // Someone must already be allowed to mine block 102, or the block carrying the first approval
    // could not connect. The record sits in block 101, below the blocks replayed at the end, so it
    // survives the replay.
    ChangeAtTip(fixture, [&](MinerRegistryOverlay& registry) { registry.StoreMiner(Record(paid, MinerStatus::APPROVED)); });
    const std::map<std::string, std::string> before{fixture.registry->Raw()};
    // Spends the 50-coin reward into a zero-value output holding the approval and a 49-coin
    // output, leaving 1 coin as the fee.
    const CMutableTransaction approval{TestChain::SpendP2wpkh(authority, {CoinbaseOutput(funding)}, 50 * COIN,
                                                              {CTxOut{0, ZLTMScript(ZLTM_APPROVE, FilledKeyHash(2))}, CTxOut{49 * COIN, TestChain::AnyoneCanSpendScript()}})};

    // The block's own approval does not let it pay the miner it approves.
    CCoinsViewCache scratch{&fixture.view};
    // A block is judged on its parent's registry, where this miner has no record yet.
    ExpectMinerNotPermitted(fixture.Connect(fixture.chain.MakeBlock(fixture.tip, {approval}, approved.script), false, &scratch));
    EXPECT_EQ(fixture.registry->Raw(), before);

    const CBlock approving{fixture.chain.MakeBlock(fixture.tip, {approval}, paid.script)};
    ASSERT_TRUE(fixture.Connect(approving).IsValid());
    const std::optional<CMinerRecord> record{fixture.registry->GetMiner(approved.address)};
    ASSERT_TRUE(record);
    // The approval carries the time in the header of the block that includes it, so replaying the
    // block gives the same record.
    EXPECT_EQ(record->approved_at, approving.nTime);
    // Height 103 is the first at which the parent's registry holds the approval, so this miner may
    // now be paid.
    const CBlock next{fixture.chain.MakeBlock(fixture.tip, {}, approved.script)};
    ASSERT_TRUE(fixture.Connect(next).IsValid());
    const std::map<std::string, std::string> at_tip{fixture.registry->Raw()};

    // Disconnected, the approval leaves the registry; connected again, the bytes are the same.
    ASSERT_EQ(fixture.DisconnectTip(next), DisconnectResult::DISCONNECT_OK);
    ASSERT_EQ(fixture.DisconnectTip(approving), DisconnectResult::DISCONNECT_OK);
    EXPECT_EQ(fixture.registry->Raw(), before);
    ASSERT_TRUE(fixture.Connect(approving).IsValid());
    ASSERT_TRUE(fixture.Connect(next).IsValid());
    EXPECT_EQ(fixture.registry->Raw(), at_tip);

    // A registry two blocks behind is replayed from the stored blocks and their undo data.
    ASSERT_TRUE(fixture.registry->DisconnectBlock(next.GetHash(), approving.GetHash()));
    // The registry is back at height 101 while the coins stay at 103, so both blocks have to be
    // read and applied again, this time including a registry transaction.
    ASSERT_TRUE(fixture.registry->DisconnectBlock(approving.GetHash(), approving.hashPrevBlock));
    {
        std::lock_guard lock{cs_main};
        ASSERT_TRUE(fixture.chain.chainstate().ReconcileMinerRegistry());
    }
    EXPECT_EQ(fixture.registry->Raw(), at_tip);
}
