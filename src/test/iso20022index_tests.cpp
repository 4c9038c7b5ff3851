/*
 * Drives the record index directly with hand-made blocks and an in-memory store, without
 * connecting them to a chain. A block is first prepared, which parses its commitments and gathers
 * the changes, and then committed, which writes them in at most one batch. The caller supplies a
 * test for whether a block hash is an ancestor, and this decides if an earlier anchor of the same
 * CID is kept. Most tests compare the exact log lines, the batch count and the stored anchors,
 * links, time keys and chains.
 */
#include <iso20022index.h>

#include <crypto/common.h>
#include <ipfscid.h>
#include <iso20022msg.h>
#include <primitives/block.h>
#include <primitives/transaction.h>
#include <uint256.h>
#include <test/util/commitment_payloads.h>
#include <test/util/iso20022_records.h>
#include <test/util/log_capture.h>

#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

using commitment_test::Bytes;
using commitment_test::Iso1;
using commitment_test::OpReturn;
using commitment_test::Tagged;
using commitment_test::TxWithOutputs;

namespace {
using StoreKey = std::pair<uint8_t, std::string>;

// All blocks of the fixture share this height and time, so anchors of different blocks are told
// apart by txid and block hash.
constexpr int32_t HEIGHT{7};
constexpr int64_t TIME{1'700'000'000};

/** A CIDv1 (raw codec, sha2-256) whose canonical text is lower-case base32. */
Bytes CidV1(unsigned char fill)
{
    Bytes cid{0x01, 0x55, 0x12, 0x20};
    // The four header bytes end with the digest length, 0x20 or 32, which gives 4 + 32 = 36 bytes
    // in all.
    cid.resize(36, fill);
    return cid;
}

// Records are matched to a commitment by this exact text, so a test record must carry it to be
// linked.
std::string CidText(unsigned char fill) { return CidBytesToText(CidV1(fill)); }

// The default flags leave out 0x08, so such a commitment anchors and links but extends no chain.
CMutableTransaction CommitTx(uint32_t index, unsigned char cid_fill, uint8_t flags = 0x02) { return TxWithOutputs(index, {Iso1(1, flags, CidV1(cid_fill))}); }

CBlock BlockOf(const std::vector<CMutableTransaction>& txs, uint32_t nonce = 0)
{
    CBlock block;
    // The merkle root is not filled in, so the block hash does not depend on the transactions.
    // Blocks that must have different hashes need different nonces.
    block.nNonce = nonce;
    for (const CMutableTransaction& tx : txs) block.vtx.push_back(MakeTransactionRef(tx));
    return block;
}

uint256 TxidOf(const CMutableTransaction& tx) { return CTransaction{tx}.GetHash().ToUint256(); }

StoreKey TimeKey(int64_t time, const std::string& uetr)
{
    unsigned char bytes[8];
    // Big-endian order makes the byte order of the keys follow the time, for times that are not
    // negative. Time 7 becomes seven zero bytes and 0x07, and the UETR after it separates records
    // of equal time.
    WriteBE64(bytes, static_cast<uint64_t>(time));
    return {'A', std::string{reinterpret_cast<const char*>(bytes), sizeof(bytes)} + uetr};
}

std::optional<std::vector<unsigned char>> StoredChain(CISO20022MsgDB& db, const std::string& uetr)
{
    std::vector<unsigned char> chain;
    // Keeps a missing chain apart from an empty one.
    if (!db.Read(StoreKey{'C', uetr}, chain)) return std::nullopt;
    return chain;
}

std::vector<unsigned char> Chain(const std::vector<uint256>& txids)
{
    std::vector<unsigned char> chain;
    for (const uint256& txid : txids) chain.insert(chain.end(), txid.begin(), txid.end());
    return chain;
}

/** An in-memory store that counts the batches it writes. */
class ISO20022IndexUpdateTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The observer sits on the current store object, so a test that replaces db must call
        // SetUp again or its batches go uncounted.
        db->SetBatchObserverForTesting([this](const CDBBatch&) { ++batches; });
    }

    /** Prepares and commits the block at HEIGHT and TIME; false when nothing was prepared. */
    bool Commit(const CBlock& block, CISO20022MsgDB::InChainFn in_chain = {})
    {
        // Preparing can already log, but the store is not written until Commit runs on the result.
        const std::unique_ptr<PreparedBlockUpdates> update{PrepareISO20022IndexUpdate(block, HEIGHT, TIME, db.get(), std::move(in_chain))};
        if (!update) return false;
        update->Commit();
        return true;
    }

    // A failed ASSERT here returns from this helper alone. The calling test is marked as failed
    // but runs on.
    void Store(uint32_t n, const std::string& cid) { ASSERT_TRUE(db->StoreMessage(TestRecord(n, cid))); }

    std::unique_ptr<CISO20022MsgDB> db{InMemoryISO20022Store()};
    int batches{0};
};
} // namespace

TEST_F(ISO20022IndexUpdateTest, BlockWithoutCommitmentsOrStorePreparesNothing)
{
    Store(1, CidText(0x01));
    // Keeps the write that stored the record out of the count.
    batches = 0;
    LogCapture capture;
    EXPECT_FALSE(Commit(BlockOf({TxWithOutputs(0, {OpReturn(Tagged("zlt9", 42))}), TxWithOutputs(1, {})})));
    // Without a store, even a block with a valid commitment prepares nothing, which is the case
    // for a node that runs no index.
    EXPECT_EQ(PrepareISO20022IndexUpdate(BlockOf({CommitTx(0, 0x01)}), HEIGHT, TIME, nullptr, {}), nullptr);
    EXPECT_TRUE(capture.lines().empty());
    EXPECT_EQ(batches, 0);
}

TEST_F(ISO20022IndexUpdateTest, FaultyOutputsAreLoggedWithTheParsersTokenAndAnchorNothing)
{
    Store(1, CidText(0x01));
    // Each output is valid alone and names the CID of the stored record, so an anchor taken from
    // either of them would show up below.
    const CMutableTransaction two{TxWithOutputs(0, {Iso1(1, 0x02, CidV1(0x01)), Iso1(2, 0x02, CidV1(0x01))})};
    const CMutableTransaction malformed{TxWithOutputs(1, {OpReturn(Tagged("iso1", 20))})};
    batches = 0;
    LogCapture capture;
    // The tagged outputs are enough to get an update object, but it holds no changes, and
    // committing it writes no batch.
    ASSERT_TRUE(Commit(BlockOf({two, malformed})));
    EXPECT_EQ(capture.lines(), (std::vector<std::string>{
                                   "[ISO20022] block 7 tx " + TxidOf(two).ToString() + ": iso1 parse error — iso1-dup-in-tx\n",
                                   "[ISO20022] block 7 tx " + TxidOf(malformed).ToString() + ": iso1 parse error — iso1-malformed\n",
                               }));
    EXPECT_EQ(batches, 0);
    EXPECT_FALSE(db->GetAnchorForCID(CidText(0x01)));
}

TEST_F(ISO20022IndexUpdateTest, UnmatchedCommitmentWritesOnlyItsAnchorEvenAsAnUpdate)
{
    Store(1, CidText(0x01));
    // The record carries the CID with fill 0x01 and this commits the one with 0x02. Flag 0x08 asks
    // for chain extension, but there is no linked record whose chain could grow.
    const CMutableTransaction tx{CommitTx(0, 0x02, 0x08)};
    const CBlock block{BlockOf({tx})};
    batches = 0;
    const uint64_t synced_before{db->SyncWriteCount()};
    LogCapture capture;
    ASSERT_TRUE(Commit(block));
    EXPECT_EQ(capture.lines(), std::vector<std::string>{"[ISO20022] iso1 commitment at height 7 tx=" + TxidOf(tx).ToString() + " type=1 cid=" +
                                                        CidText(0x02) + " — 0 record(s) linked\n"});
    EXPECT_EQ(db->GetAnchorForCID(CidText(0x02)), (CISO20022Anchor{TxidOf(tx), block.GetHash(), HEIGHT, TIME}));
    // The single batch holds just the anchor, kept for records that may arrive later.
    EXPECT_EQ(batches, 1);
    EXPECT_EQ(db->SyncWriteCount(), synced_before + 1);
    EXPECT_TRUE(db->GetMessage(TestUETR(1))->anchor_txid.IsNull());
}

TEST_F(ISO20022IndexUpdateTest, CommitmentLinksEveryCarrierInKeyOrderAndExtendsTheirChains)
{
    const std::string cid{CidText(0x01)};
    std::string other_form{cid};
    // Base32 text in upper case denotes the same CID, but the index compares the texts as they
    // are.
    for (char& c : other_form) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // Record 2 is stored ahead of record 1, so the log order below can come only from the keys.
    Store(2, cid);
    Store(1, cid);
    Store(3, other_form);
    const CMutableTransaction tx{CommitTx(0, 0x01, 0x08 | 0x02)};
    const std::string txid{TxidOf(tx).ToString()};
    batches = 0;
    LogCapture capture;
    ASSERT_TRUE(Commit(BlockOf({tx})));
    // Links are made first and summed up in one line; the chains are extended afterwards. Both
    // steps go through the records in key order.
    EXPECT_EQ(capture.lines(), (std::vector<std::string>{
                                   "[ISO20022] anchored UETR " + TestUETR(1) + ": tx=" + txid + " height=7\n",
                                   "[ISO20022] anchored UETR " + TestUETR(2) + ": tx=" + txid + " height=7\n",
                                   "[ISO20022] iso1 commitment at height 7 tx=" + txid + " type=1 cid=" + cid + " — 2 record(s) linked\n",
                                   "[ISO20022Chain] appended txid " + txid + " to chain for UETR " + TestUETR(1) + " (now 1 entries)\n",
                                   "[ISO20022Chain] appended txid " + txid + " to chain for UETR " + TestUETR(2) + " (now 1 entries)\n",
                               }));
    // Anchor, two records, their time keys and two chains share one batch.
    EXPECT_EQ(batches, 1);
    for (const uint32_t n : {1u, 2u}) {
        SCOPED_TRACE(n);
        const CISO20022Message linked{*db->GetMessage(TestUETR(n))};
        EXPECT_EQ(linked.anchor_txid, TxidOf(tx));
        EXPECT_EQ(linked.height, HEIGHT);
        EXPECT_EQ(linked.timestamp, TIME);
        EXPECT_TRUE(db->Exists(TimeKey(TIME, linked.uetr)));
        // An unanchored record is filed under time 0. Linking must remove that key as it adds the
        // new one, or the record would be indexed at two times.
        EXPECT_FALSE(db->Exists(TimeKey(0, linked.uetr)));
        EXPECT_EQ(StoredChain(*db, linked.uetr), Chain({TxidOf(tx)}));
    }
    // Another spelling of the same CID is another text.
    EXPECT_TRUE(db->GetMessage(TestUETR(3))->anchor_txid.IsNull());
    EXPECT_FALSE(StoredChain(*db, TestUETR(3)));

    // A record submitted after the commitment takes its anchor, but joins no chain.
    Store(4, cid);
    EXPECT_EQ(db->GetMessage(TestUETR(4))->anchor_txid, TxidOf(tx));
    EXPECT_FALSE(StoredChain(*db, TestUETR(4)));
}

TEST_F(ISO20022IndexUpdateTest, FirstAnchorStandsOnlyWhileItsBlockIsAnAncestorAndAnotherTxCommits)
{
    const std::string cid{CidText(0x01)};
    const CMutableTransaction first{CommitTx(0, 0x01)};
    const CMutableTransaction later{CommitTx(1, 0x01, 0x08)};
    const CBlock first_block{BlockOf({first}, 1)};
    // The in-chain test is made by a function of the first block's hash, so that a case can answer
    // for exactly that block. The committed transaction is held by reference and must outlive the
    // table.
    struct Case {
        std::string name;
        const CMutableTransaction& committed;
        std::function<CISO20022MsgDB::InChainFn(const uint256& first_hash)> in_chain;
        bool kept;
    };
    // An earlier anchor is kept when its block is an ancestor and the new txid differs. In the
    // last case the block is an ancestor but the txid is the same, so the anchor moves to the new
    // block. An empty function counts as "not an ancestor".
    const std::vector<Case> cases{
        {"ancestor", later, [](const uint256& h) { return [h](const uint256& asked) { return asked == h; }; }, true},
        {"off the branch or unknown", later, [](const uint256&) { return [](const uint256&) { return false; }; }, false},
        {"no in-chain test", later, [](const uint256&) { return CISO20022MsgDB::InChainFn{}; }, false},
        {"same txid", first, [](const uint256& h) { return [h](const uint256& asked) { return asked == h; }; }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        db = InMemoryISO20022Store();
        // The new store has no observer yet.
        SetUp();
        Store(1, cid);
        ASSERT_TRUE(Commit(first_block));
        const CISO20022Anchor first_anchor{*db->GetAnchorForCID(cid)};
        const CISO20022Message first_link{*db->GetMessage(TestUETR(1))};
        batches = 0;
        // Nonce 2 against 1 gives this block its own hash, even in the case that commits the same
        // transaction again.
        const CBlock block{BlockOf({c.committed}, 2)};
        LogCapture capture;
        ASSERT_TRUE(Commit(block, c.in_chain(first_block.GetHash())));
        const std::string txid{TxidOf(c.committed).ToString()};
        if (c.kept) {
            EXPECT_EQ(capture.lines(), (std::vector<std::string>{
                                           "[ISO20022] CID " + cid + " already anchored by tx " + TxidOf(first).ToString() +
                                               " at height 7 — keeping it (later tx " + txid + " ignored)\n",
                                           "[ISO20022] iso1 commitment at height 7 tx=" + txid + " type=1 cid=" + cid + " — 0 record(s) linked\n",
                                       }));
            // Keeping the anchor leaves nothing to write, so the batch is skipped altogether.
            EXPECT_EQ(batches, 0);
            EXPECT_EQ(db->GetAnchorForCID(cid), first_anchor);
            EXPECT_EQ(db->GetMessage(TestUETR(1)), first_link);
            // The later transaction has flag 0x08, but an ignored commitment extends no chain. The
            // first one lacked the flag, so the chain entry must be missing.
            EXPECT_FALSE(StoredChain(*db, TestUETR(1)));
        } else {
            EXPECT_EQ(capture.Count("keeping it"), 0u);
            EXPECT_EQ(capture.Count("— 1 record(s) linked"), 1u);
            EXPECT_EQ(batches, 1);
            // The whole anchor is compared, because for the repeated txid the block hash is the
            // part that changes.
            EXPECT_EQ(db->GetAnchorForCID(cid), (CISO20022Anchor{TxidOf(c.committed), block.GetHash(), HEIGHT, TIME}));
            EXPECT_EQ(db->GetMessage(TestUETR(1))->anchor_txid, TxidOf(c.committed));
        }
    }
}

TEST_F(ISO20022IndexUpdateTest, LaterCommitmentOfABlockSeesTheEarlierOnesWrites)
{
    const std::string cid{CidText(0x01)};
    Store(1, cid);
    const CMutableTransaction first{CommitTx(0, 0x01, 0x08)};
    const CMutableTransaction second{CommitTx(1, 0x01, 0x08)};
    const CBlock block{BlockOf({first, second})};
    // As at block connection: every block but the one being connected counts as an ancestor.
    const uint256 hash{block.GetHash()};
    batches = 0;
    LogCapture capture;
    ASSERT_TRUE(Commit(block, [hash](const uint256& asked) { return asked != hash; }));
    EXPECT_EQ(capture.Count("keeping it"), 0u);
    EXPECT_EQ(capture.Count("— 1 record(s) linked"), 2u);
    // Both commitments end up in one batch, so the second must read the pending changes of the
    // first rather than the store, which still holds the old record.
    EXPECT_EQ(batches, 1);
    EXPECT_EQ(db->GetAnchorForCID(cid)->txid, TxidOf(second));
    const CISO20022Message linked{*db->GetMessage(TestUETR(1))};
    EXPECT_EQ(linked.anchor_txid, TxidOf(second));
    // Relinking within the block moved the time key once, not twice.
    EXPECT_TRUE(db->Exists(TimeKey(TIME, linked.uetr)));
    // The first link moves the key from 0 to TIME. The second starts from the pending record,
    // already at TIME, and must not delete the key it has just set.
    EXPECT_FALSE(db->Exists(TimeKey(0, linked.uetr)));
    // The chain keeps block order, 64 bytes. Had the second append started from the stored state,
    // the first txid would be lost.
    EXPECT_EQ(StoredChain(*db, linked.uetr), Chain({TxidOf(first), TxidOf(second)}));
}

TEST_F(ISO20022IndexUpdateTest, RecordAnchorOfAnEmptyCIDDoesNothing)
{
    Store(1, "");
    // Record 1 has an empty CID too, so treating the empty text as an ordinary key would link it.
    EXPECT_EQ(db->RecordAnchor("", CISO20022Anchor{FilledHash(1), FilledHash(2), 3, 4}, {}), 0u);
    EXPECT_TRUE(db->GetMessage(TestUETR(1))->anchor_txid.IsNull());
    // Zero is the number of linked records, not a sign that nothing was written: for this
    // unmatched CID the anchor is stored all the same.
    EXPECT_EQ(db->RecordAnchor(CidText(0x05), CISO20022Anchor{FilledHash(1), FilledHash(2), 3, 4}, {}), 0u);
    EXPECT_EQ(db->GetAnchorForCID(CidText(0x05))->height, 3);
}

// Two threads change different fields of one record at the same time, each by reading, altering
// and writing it back. If these steps could interleave, the later write would restore the old
// value of the other's field. Many rounds give the race many chances to show.
TEST(ISO20022IndexConcurrency, StatusUpdatesAndAnchoringNeverLoseEachOthersChange)
{
    const auto db{InMemoryISO20022Store()};
    for (uint32_t round = 0; round < 1'000; ++round) {
        // A new record and CID in every round, so no earlier anchor affects the result.
        const std::string cid{"bafkround" + std::to_string(round)};
        ASSERT_TRUE(db->StoreMessage(TestRecord(round, cid)));
        const uint8_t status{static_cast<uint8_t>(1 + round % 3)};
        // The fill byte wraps after 256 rounds, so txids recur, but each round reads its own
        // record by UETR.
        const CISO20022Anchor anchor{FilledHash(static_cast<unsigned char>(round)), FilledHash(0xbb), static_cast<int32_t>(round), TIME};
        // The lambda captures the round's locals by reference, so the thread must be joined before
        // they go out of scope.
        std::thread rpc{[&] { db->UpdateStatus(TestUETR(round), status, "round " + std::to_string(round)); }};
        db->UpdateISO20022IndexForBlock(anchor.block_hash, anchor.height, anchor.time, {{anchor.txid, "", 1, 0, cid}}, {});
        // Both writers must have finished before the record is read.
        rpc.join();
        const CISO20022Message msg{*db->GetMessage(TestUETR(round))};
        ASSERT_EQ(msg.status, status) << round;
        ASSERT_EQ(msg.status_details, "round " + std::to_string(round));
        ASSERT_EQ(msg.anchor_txid, anchor.txid) << round;
        ASSERT_EQ(msg.height, anchor.height);
    }
}
