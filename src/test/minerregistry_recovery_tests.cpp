// The miner registry's recovery after a crash: the parent it keeps per committed block, start-up
// undoing blocks the block index lost down to the last block the registry shares with the chain
// state (then forward to the tip), the rebuild from genesis only where no such path exists, and the
// chain state's flush making the registry durable.
#include <validation.h>

#include <chain.h>
#include <minerregistry.h>
#include <minerregistryview.h>
#include <test/util/connect_fixture.h>
#include <test/util/disk_store.h>
#include <test/util/file_helpers.h>
#include <test/util/log_capture.h>
#include <test/util/miner_registry_store.h>
#include <test/util/test_chain.h>

#include <gtest/gtest.h>

#include <map>
#include <ostream>
#include <string>
#include <vector>

namespace {

CMinerRecord MinerRecordOf(const std::string& address, MinerStatus status)
{
    CMinerRecord record;
    record.address = address;
    record.status = static_cast<uint8_t>(status);
    return record;
}

/** Commits a block the block index never kept: one record written, one revoked, the authority moved. */
void CommitLostBlock(MinerRegistryStore& store, unsigned char tag)
{
    MinerRegistryOverlay overlay{store};
    overlay.StoreMiner(MinerRecordOf("lost" + std::to_string(tag), MinerStatus::APPROVED));
    if (const auto kept{store.GetMiner("kept")}) {
        CMinerRecord revoked{*kept};
        revoked.status = static_cast<uint8_t>(MinerStatus::REVOKED);
        overlay.UpdateMiner(revoked);
    }
    overlay.SetCurrentAuthority("lost-authority" + std::to_string(tag), tag);
    ASSERT_TRUE(store.CommitBlock(overlay.Changes(), overlay.Undo(), TaggedHash(tag), store.GetBestBlock()));
}

TEST(MinerRegistryRecovery, TheDatabaseKeepsEachCommittedBlocksParentAsLongAsItsUndo)
{
    DiskStore<CMinerRegistryDB> disk{"minerregistry"};
    ASSERT_TRUE(disk.db().StoreMiner(MinerRecordOf("pending", MinerStatus::PENDING)));
    const std::map<std::string, std::string> registrations{disk.Raw()};
    CommitLostBlock(disk.db(), 1);
    CommitLostBlock(disk.db(), 2);
    EXPECT_EQ(disk.db().ReadParent(TaggedHash(1)), uint256{});
    EXPECT_EQ(disk.db().ReadParent(TaggedHash(2)), TaggedHash(1));
    EXPECT_FALSE(disk.db().ReadParent(TaggedHash(3)));

    const std::map<std::string, std::string> at_two{disk.Raw()};
    disk.db().Sync();
    EXPECT_EQ(disk.Raw(), at_two) << "a sync changes no entry";

    ASSERT_TRUE(disk.db().DisconnectBlock(TaggedHash(2), TaggedHash(1)));
    EXPECT_FALSE(disk.db().ReadParent(TaggedHash(2)));
    EXPECT_EQ(disk.db().ReadParent(TaggedHash(1)), uint256{});

    disk.db().ResetChainState();
    EXPECT_FALSE(disk.db().ReadParent(TaggedHash(1)));
    EXPECT_EQ(disk.Raw(), registrations);
}

struct LostBlocksCase {
    std::string name;
    /** Registry blocks the chain state keeps below its tip before the lost blocks come on. */
    int behind;
    int lost;
    /** The lost blocks were written before parents were kept. */
    bool without_parents;
    size_t rolled_back;
    int rolled_forward;
};

void PrintTo(const LostBlocksCase& c, std::ostream* os) { *os << c.name; }

class MinerRegistryLostBlocks : public ::testing::TestWithParam<LostBlocksCase>
{
};

TEST_P(MinerRegistryLostBlocks, StartUpReturnsTheRegistryToTheChainStateTip)
{
    const LostBlocksCase& c{GetParam()};
    ConnectFixture fixture{TestChain::AdjustOptions{}, {}, /*with_registry=*/true};
    // Block 1's commit rewritten to hold a record, which the lost blocks then change.
    fixture.Advance(1);
    MinerRegistryOverlay seed{*fixture.registry};
    ASSERT_TRUE(seed.StoreMiner(MinerRecordOf("kept", MinerStatus::APPROVED)));
    ASSERT_TRUE(fixture.registry->DisconnectBlock(fixture.tip->GetBlockHash(), fixture.tip->pprev->GetBlockHash()));
    ASSERT_TRUE(fixture.registry->CommitBlock(seed.Changes(), seed.Undo(), fixture.tip->GetBlockHash(), fixture.tip->pprev->GetBlockHash()));
    fixture.Advance(2);
    const CBlockIndex* const tip{fixture.tip};
    const std::map<std::string, std::string> at_tip{fixture.registry->Raw()};

    // The registry took blocks on `behind` blocks below the tip, then the crash took the index's record of them.
    const CBlockIndex* base{tip};
    for (int i = 0; i < c.behind; ++i, base = base->pprev) {
        ASSERT_TRUE(fixture.registry->DisconnectBlock(base->GetBlockHash(), base->pprev->GetBlockHash()));
    }
    for (int i = 0; i < c.lost; ++i) CommitLostBlock(*fixture.registry, static_cast<unsigned char>(0x40 + i));
    if (c.without_parents) {
        for (int i = 0; i < c.lost; ++i) fixture.registry->disk.db().Erase(std::pair<uint8_t, uint256>{'L', TaggedHash(0x40 + i)});
    }
    const uint256 best{fixture.registry->GetBestBlock()};

    LogCapture log;
    {
        std::lock_guard lock{cs_main};
        ASSERT_TRUE(fixture.chain.chainstate().ReconcileMinerRegistry());
    }
    EXPECT_EQ(fixture.registry->GetBestBlock(), tip->GetBlockHash());
    if (c.without_parents) {
        // Rebuilt from the blocks alone, which never made the rewritten record.
        EXPECT_FALSE(fixture.registry->GetMiner("kept"));
        EXPECT_FALSE(fixture.registry->GetMiner("lost64"));
        EXPECT_FALSE(fixture.registry->GetAuthorityEntry());
    } else {
        EXPECT_EQ(fixture.registry->Raw(), at_tip) << "every record, the authority and the undo records as at the tip";
    }

    const std::string tip_text{tip->GetBlockHash().ToString()};
    const std::string back{"Miner registry at block " + best.ToString() + ", chain state at " + tip_text + ": rolling back " +
                           std::to_string(c.rolled_back) + " blocks"};
    const std::string forward{"Miner registry at block " + base->GetBlockHash().ToString() + ", chain state at " + tip_text +
                              ": rolling forward " + std::to_string(c.rolled_forward) + " blocks"};
    EXPECT_EQ(log.Count(back), c.rolled_back > 0 ? 1U : 0U);
    EXPECT_EQ(log.Count(forward), c.rolled_forward > 0 ? 1U : 0U);
    EXPECT_EQ(log.Count("Miner registry at block " + best.ToString() + " unknown to the block index: rebuilding it from the genesis block"),
              c.without_parents ? 1U : 0U);
    EXPECT_EQ(log.Count("[MinerRegistry] chain state reset"), c.without_parents ? 1U : 0U);
}

INSTANTIATE_TEST_SUITE_P(, MinerRegistryLostBlocks,
                         ::testing::Values(LostBlocksCase{"AheadOfTheTip", 0, 3, false, 3, 0},
                                           LostBlocksCase{"OnABlockBelowTheTip", 2, 2, false, 2, 2},
                                           LostBlocksCase{"WrittenBeforeParentsWereKept", 0, 2, true, 0, 0}),
                         [](const auto& test) { return test.param.name; });

/** Counts the syncs asked of it. */
class CountingStore : public TestMinerRegistryStore
{
public:
    using TestMinerRegistryStore::TestMinerRegistryStore;
    void Sync() override
    {
        ++syncs;
        TestMinerRegistryStore::Sync();
    }
    int syncs{0};
};

TEST(MinerRegistryRecovery, AFlushThatWritesTheChainStateSyncsTheRegistryFirst)
{
    TempDir dir;
    CountingStore store{dir.path() / "minerregistry", 1 << 20, false};
    ConnectFixture fixture{[&](ChainstateManager::Options& options) { options.miner_registry = &store; }};
    fixture.Advance(2);
    ASSERT_EQ(store.GetBestBlock(), fixture.tip->GetBlockHash());

    BlockValidationState state;
    ASSERT_TRUE(fixture.chain.chainstate().FlushStateToDisk(state, FlushStateMode::IF_NEEDED));
    EXPECT_EQ(store.syncs, 0) << "a flush that writes nothing leaves the registry alone";
    fixture.chain.chainstate().ForceFlushStateToDisk(/*wipe_cache=*/false);
    EXPECT_EQ(store.syncs, 1);
}

} // namespace
