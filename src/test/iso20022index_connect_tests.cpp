/*
 * Connects and disconnects regtest blocks whose coinbase commits a CID, and checks what this does
 * to an on-disk record store. Block connection reaches the store through a process-wide pointer,
 * so a wrapper must install it before any block connects and clear it afterwards. Two stored
 * records carry the committed CID, so one block has to write an anchor, two record links and two
 * txid chains together. The tests read these back through the store, or compare the raw entries
 * before and after to show that nothing at all changed.
 */
#include <iso20022index.h>

#include <dbwrapper.h>
#include <ipfscid.h>
#include <iso20022msg.h>
#include <validation.h>
#include <test/util/commitment_payloads.h>
#include <test/util/connect_fixture.h>
#include <test/util/file_helpers.h>
#include <test/util/iso20022_records.h>
#include <test/util/log_capture.h>
#include <test/util/raw_leveldb.h>

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

using commitment_test::BlockWith;
using commitment_test::Cid34;
using commitment_test::Iso1;

namespace {
/** The process-wide store, on disk for one test; reading its raw entries closes and reopens it. */
class InstalledISO20022Store
{
public:
    InstalledISO20022Store() { Open(); }
    // The body runs before the members are destroyed, so the database is closed before its
    // temporary directory goes.
    ~InstalledISO20022Store() { g_iso20022msg_db.reset(); }
    InstalledISO20022Store(const InstalledISO20022Store&) = delete;
    InstalledISO20022Store& operator=(const InstalledISO20022Store&) = delete;

    CISO20022MsgDB& db() { return *g_iso20022msg_db; }
    std::map<std::string, std::string> Raw()
    {
        // LevelDB locks its directory for one opener, so the store must be closed before the raw
        // entries are read. References taken from db() earlier are dangling after this call.
        g_iso20022msg_db.reset();
        std::map<std::string, std::string> entries{RawEntries(m_dir.path() / "iso20022msg")};
        Open();
        return entries;
    }

    /** Batches written since opening. */
    int batches{0};

private:
    void Open()
    {
        InitISO20022MsgDB(m_dir.path(), /*in_memory=*/false);
        // The observer belongs to one store object, so every reopening has to install it again.
        // This also means that Raw() replaces an observer set by a test.
        db().SetBatchObserverForTesting([this](const CDBBatch&) { ++batches; });
    }

    TempDir m_dir;
};

/** A regtest chain whose blocks connect through the node's own network rules, and two records carrying one CID. */
struct ISO20022ConnectChain {
    // Declared ahead of the fixture, so the store is in place before the fixture is built and
    // outlives it.
    InstalledISO20022Store store;
    ConnectFixture fixture;
    const std::string cid{CidBytesToText(Cid34())};

    ISO20022ConnectChain()
    {
        for (const uint32_t n : {1u, 2u}) EXPECT_TRUE(store.db().StoreMessage(TestRecord(n, cid)));
        // Leaves the two setup writes out of the count, so that tests see block writes alone.
        store.batches = 0;
    }

    /** A block on the tip whose coinbase commits the CID with the flags. */
    CBlock Committing(uint8_t flags) { return BlockWith(fixture.chain, fixture.tip, {Iso1(1, flags)}); }

    CISO20022Anchor AnchorOf(const CBlock& block)
    {
        // The result is dereferenced unchecked, so the block must already be known to the chain.
        const CBlockIndex* entry{fixture.chain.Lookup(block.GetHash())};
        return {block.vtx[0]->GetHash().ToUint256(), block.GetHash(), entry->nHeight, int64_t{block.nTime}};
    }

    std::vector<unsigned char> Chain(uint32_t n)
    {
        std::vector<unsigned char> chain;
        // A missing entry leaves the vector empty, so callers see "no chain" as zero bytes.
        store.db().Read(std::pair{uint8_t{'C'}, TestUETR(n)}, chain);
        return chain;
    }
};

// The stored form of a chain is its txids end to end, 32 bytes each with no separator. The
// coinbase is used because the blocks here commit in it.
std::vector<unsigned char> Txids(const std::vector<const CBlock*>& blocks)
{
    std::vector<unsigned char> chain;
    for (const CBlock* block : blocks) chain.insert(chain.end(), block->vtx[0]->GetHash().begin(), block->vtx[0]->GetHash().end());
    return chain;
}
} // namespace

TEST(ISO20022IndexConnect, ReorganisationKeepsAbandonedAnchorsUntilACompetingBlockReplacesThem)
{
    ISO20022ConnectChain c;
    c.fixture.Advance(1);
    // Flag 0x08 makes the commitment extend the txid chain of the records it links.
    const CBlock a{c.Committing(0x08)};
    ASSERT_TRUE(c.fixture.Connect(a).IsValid());
    EXPECT_EQ(c.store.db().GetAnchorForCID(c.cid), c.AnchorOf(a));
    const std::map<std::string, std::string> after_a{c.store.Raw()};

    // Disconnecting undoes nothing in the store. The stale anchor stays until a later commitment
    // finds that its block is no longer in the active chain.
    ASSERT_EQ(c.fixture.DisconnectTip(a), DisconnectResult::DISCONNECT_OK);
    EXPECT_EQ(c.store.Raw(), after_a);
    // The same block again: the same bytes, and its txid is already in the chains.
    ASSERT_TRUE(c.fixture.Connect(a).IsValid());
    EXPECT_EQ(c.store.Raw(), after_a);

    ASSERT_EQ(c.fixture.DisconnectTip(a), DisconnectResult::DISCONNECT_OK);
    const CBlock competing{c.Committing(0x08)};
    // With equal txids the checks below could not tell a replaced anchor from a kept one.
    ASSERT_NE(competing.vtx[0]->GetHash(), a.vtx[0]->GetHash());
    ASSERT_TRUE(c.fixture.Connect(competing).IsValid());
    const CISO20022Anchor anchor{c.AnchorOf(competing)};
    EXPECT_EQ(c.store.db().GetAnchorForCID(c.cid), anchor);
    for (const uint32_t n : {1u, 2u}) {
        const CISO20022Message msg{*c.store.db().GetMessage(TestUETR(n))};
        EXPECT_EQ(std::tuple(msg.anchor_txid, msg.height, msg.timestamp), std::tuple(anchor.txid, anchor.height, anchor.time));
        // The abandoned txid keeps its place and the new one follows it, so the chain is 64 bytes
        // long.
        EXPECT_EQ(c.Chain(n), Txids({&a, &competing}));
    }

    // Back to the first branch: its anchor and links return; its txid is in the chains already.
    ASSERT_EQ(c.fixture.DisconnectTip(competing), DisconnectResult::DISCONNECT_OK);
    // Appending skips a txid that is already present, so the chain stays at 64 bytes and does not
    // grow to 96.
    ASSERT_TRUE(c.fixture.Connect(a).IsValid());
    EXPECT_EQ(c.store.db().GetAnchorForCID(c.cid), c.AnchorOf(a));
    EXPECT_EQ(c.store.db().GetMessage(TestUETR(1))->anchor_txid, a.vtx[0]->GetHash().ToUint256());
    EXPECT_EQ(c.Chain(1), Txids({&a, &competing}));
}

TEST(ISO20022IndexConnect, StoreChangesOnlyWhenTheBlockConnectsAndThenInOneSyncedBatch)
{
    ISO20022ConnectChain c;
    const std::map<std::string, std::string> before{c.store.Raw()};

    CBlock overpaid{c.Committing(0x08)};
    CMutableTransaction coinbase{*overpaid.vtx[0]};
    // One unit above the permitted amount, so the block fails while being connected although its
    // commitment is well formed.
    coinbase.vout[0].nValue += 1;
    overpaid.vtx[0] = MakeTransactionRef(std::move(coinbase));
    // The new coinbase changes the merkle root, so the proof of work has to be found again.
    c.fixture.chain.Grind(overpaid);
    // A throwaway cache over the fixture's coins: whatever the refused block did to them is
    // dropped with it. The check-only run below gets its own for the same reason.
    CCoinsViewCache scratch{&c.fixture.view};
    EXPECT_EQ(c.fixture.Connect(overpaid, /*just_check=*/false, &scratch).GetRejectReason(), "bad-cb-amount");

    const CBlock block{c.Committing(0x08)};
    CCoinsViewCache checked{&c.fixture.view};
    EXPECT_TRUE(c.fixture.Connect(block, /*just_check=*/true, &checked).IsValid());
    EXPECT_EQ(c.store.batches, 0);
    EXPECT_EQ(c.store.Raw(), before);

    // Blocks without a commitment must not cause even an empty batch.
    c.fixture.Advance(2);
    EXPECT_EQ(c.store.batches, 0);
    const CBlock connected{c.Committing(0x08)};
    const uint64_t synced_before{c.store.db().SyncWriteCount()};
    ASSERT_TRUE(c.fixture.Connect(connected).IsValid());
    // One batch holds the anchor, both links and both chains, so a crash cannot leave a part of
    // them. The sync count rises by one as well, which shows that this batch was the synced write.
    EXPECT_EQ(c.store.batches, 1);
    EXPECT_EQ(c.store.db().SyncWriteCount(), synced_before + 1);
    EXPECT_EQ(c.store.db().GetAnchorForCID(c.cid), c.AnchorOf(connected));
    for (const uint32_t n : {1u, 2u}) {
        EXPECT_EQ(c.store.db().GetMessage(TestUETR(n))->anchor_txid, connected.vtx[0]->GetHash().ToUint256());
        EXPECT_EQ(c.Chain(n), Txids({&connected}));
    }
}

TEST(ISO20022IndexConnect, FailedStoreWriteStopsTheNodeAndLeavesNothingOfTheBlock)
{
    ISO20022ConnectChain c;
    const std::map<std::string, std::string> before{c.store.Raw()};
    // Throwing from the batch observer stands in for a failing disk at the moment of the write.
    c.store.db().SetBatchObserverForTesting([](const CDBBatch&) { throw dbwrapper_error{"Fatal LevelDB error: IO error: injected"}; });
    const BlockValidationState state{c.fixture.Connect(c.Committing(0x08))};
    EXPECT_TRUE(state.IsError());
    // A local storage failure says nothing about the block, so it must not be recorded as a breach
    // of consensus.
    EXPECT_NE(state.GetResult(), BlockValidationResult::BLOCK_CONSENSUS);
    ASSERT_FALSE(c.fixture.chain.notifications().FatalErrors().empty());
    EXPECT_EQ(c.fixture.chain.notifications().FatalErrors().back(), "System error while connecting block: Fatal LevelDB error: IO error: injected");
    EXPECT_EQ(c.store.Raw(), before);
}

TEST(ISO20022IndexConnect, CorruptChainIsLoggedAndTheBlocksOtherWritesLand)
{
    ISO20022ConnectChain c;
    std::vector<unsigned char> corrupt{ChainValue({FilledHash(0x11)})};
    // Turns a one-txid chain into a readable vector of 33 bytes. It decodes as bytes but is not a
    // multiple of 32, so it cannot be a list of txids.
    corrupt.front() = 33;
    corrupt.push_back(0);
    WriteRawEntry(c.store.db(), StoreKeyBytes('C', TestUETR(1)), corrupt);
    const std::vector<unsigned char> corrupt_chain{c.Chain(1)};

    LogCapture log;
    const CBlock block{c.Committing(0x08)};
    ASSERT_TRUE(c.fixture.Connect(block).IsValid());
    EXPECT_EQ(log.Count("[ISO20022Chain] AppendToChain: corrupt chain data for UETR " + TestUETR(1)), 1u);
    // The damaged chain is left as it was, neither repaired nor overwritten. The link of the same
    // record and the chain of the other one are still written.
    EXPECT_EQ(c.Chain(1), corrupt_chain);
    EXPECT_EQ(c.Chain(2), Txids({&block}));
    EXPECT_EQ(c.store.db().GetAnchorForCID(c.cid), c.AnchorOf(block));
    for (const uint32_t n : {1u, 2u}) EXPECT_EQ(c.store.db().GetMessage(TestUETR(n))->anchor_txid, block.vtx[0]->GetHash().ToUint256());
}
