/*
 * Checks the read side of the record store: listings with filters, offset and limit, lookups by
 * anchor txid and by CID, and the reading of a record's txid chain. Damaged keys and values are
 * planted with raw writes, which bypass the store's own checks, to fix what each query does on
 * meeting them. The last test compares the in-memory CID map with a full scan after many random
 * changes and again after reopening.
 */
#include <iso20022msg.h>

#include <random.h>
#include <uint256.h>
#include <test/util/disk_store.h>
#include <test/util/iso20022_records.h>
#include <test/util/log_capture.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace {
// Reduces records to their UETRs, in the order given, so that a comparison checks order and
// content together.
std::vector<std::string> UETRs(const std::vector<CISO20022Message>& records)
{
    std::vector<std::string> uetrs;
    for (const CISO20022Message& msg : records) uetrs.push_back(msg.uetr);
    return uetrs;
}

/** Three records: anchored at times 5 and 7 and one unanchored, with parties and types that tell them apart. */
class ISO20022Listings : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The older record has the lower key, so newest-first order cannot be mistaken for key
        // order. Its type stays at 1, the value the unanchored record also has.
        CISO20022Message older{TestRecord(1)};
        older.sender_lei = TEST_LEI_A;
        older.receiver_lei = TEST_LEI_B;
        older.anchor_txid = FilledHash(0x11);
        older.timestamp = 5;
        CISO20022Message newer{TestRecord(2)};
        newer.msg_type = 2;
        newer.sender_lei = TEST_LEI_B;
        newer.receiver_lei = TEST_LEI_A;
        newer.anchor_txid = FilledHash(0x22);
        newer.timestamp = 7;
        // Without a timestamp of its own it sorts as time 0, behind both anchored records. Its
        // sender and receiver are empty.
        const CISO20022Message unanchored{TestRecord(3)};
        for (const CISO20022Message& msg : {older, newer, unanchored}) ASSERT_TRUE(db->StoreMessage(msg));
    }

    const std::string OLDER{TestUETR(1)};
    const std::string NEWER{TestUETR(2)};
    const std::string UNANCHORED{TestUETR(3)};
    std::unique_ptr<CISO20022MsgDB> db{InMemoryISO20022Store()};
};
} // namespace

TEST_F(ISO20022Listings, NewestFirstThenOffsetThenLimit)
{
    struct Case {
        size_t limit;
        size_t offset;
        std::vector<std::string> expected;
    };
    // A limit of 0 means no limit. The offset is applied first: {1, 1} skips the newest and
    // returns the next. An offset equal to the number of records gives an empty list, not an
    // error.
    const std::vector<Case> cases{
        {0, 0, {NEWER, OLDER, UNANCHORED}},
        {0, 3, {}},
        {0, 2, {UNANCHORED}},
        {5, 0, {NEWER, OLDER, UNANCHORED}},
        {1, 1, {OLDER}},
        {2, 0, {NEWER, OLDER}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "limit " << c.limit << " offset " << c.offset);
        EXPECT_EQ(UETRs(db->ListMessages(c.limit, c.offset)), c.expected);
    }
    // The listing returns whole records, equal to what a direct lookup gives.
    EXPECT_EQ(db->ListMessages(0, 0).front(), db->GetMessage(NEWER));
}

TEST_F(ISO20022Listings, FiltersMatchOnlyTheirOwnField)
{
    EXPECT_EQ(UETRs(db->ListMessagesByType(1, 0, 0)), (std::vector{OLDER, UNANCHORED}));
    EXPECT_EQ(UETRs(db->ListMessagesByType(2, 0, 0)), std::vector{NEWER});
    EXPECT_TRUE(db->ListMessagesByType(9, 0, 0).empty());
    // Each LEI is one record's sender and the other's receiver.
    EXPECT_EQ(UETRs(db->ListMessagesBySender(TEST_LEI_A, 0, 0)), std::vector{OLDER});
    EXPECT_EQ(UETRs(db->ListMessagesByReceiver(TEST_LEI_A, 0, 0)), std::vector{NEWER});
    // An empty LEI is compared like any other value. It matches records without that party and
    // does not switch the filter off.
    EXPECT_EQ(UETRs(db->ListMessagesBySender("", 0, 0)), std::vector{UNANCHORED});
    EXPECT_EQ(UETRs(db->ListMessagesByReceiver("", 0, 0)), std::vector{UNANCHORED});
    EXPECT_TRUE(db->ListMessagesBySender("zzzz00korvx7qt4m9b78", 0, 0).empty());
    // Offset and limit count matches, not records. The type 1 matches are OLDER and UNANCHORED, so
    // skipping one leaves UNANCHORED; skipping before filtering would have returned OLDER.
    EXPECT_EQ(UETRs(db->ListMessagesByType(1, 1, 1)), std::vector{UNANCHORED});
}

TEST_F(ISO20022Listings, UndecodableRecordIsCountedButNeitherListedNorChained)
{
    // Its first 32 bytes name a chain txid; the rest of the record is missing.
    const uint256 lost_txid{FilledHash(0x44)};
    WriteRawEntry(*db, StoreKeyBytes('U', TestUETR(4)), {lost_txid.begin(), lost_txid.end()});
    // Of the four txids, the first belongs to the broken record and the third to none. The second
    // and fourth remain and give NEWER, then OLDER.
    WriteRawEntry(*db, StoreKeyBytes('C', OLDER), ChainValue({lost_txid, FilledHash(0x22), FilledHash(0x55), FilledHash(0x11)}));

    // Counting looks at keys alone, so the broken value still counts, while listing has to decode
    // it and leaves it out.
    EXPECT_EQ(db->CountMessages(), 4u);
    EXPECT_EQ(UETRs(db->ListMessages(0, 0)), (std::vector{NEWER, OLDER, UNANCHORED}));
    EXPECT_TRUE(db->ListMessagesByType(1, 0, 0).size() == 2);
    EXPECT_FALSE(db->FindMessageByAnchorTxid(lost_txid));
    // Chain order, not key order; txids that anchor no decodable record drop out.
    EXPECT_EQ(UETRs(db->GetMessageChain(OLDER)), (std::vector{NEWER, OLDER}));
}

TEST_F(ISO20022Listings, ScanEndsAtTheFirstKeyThatIsNotARecordKey)
{
    // Sorts between the first and second record: its length byte promises more text than follows.
    std::vector<unsigned char> broken_key{StoreKeyBytes('U', NEWER)};
    // The length byte stays while five characters go. The shortened key is a prefix of the second
    // record's key and therefore sorts directly ahead of it.
    broken_key.resize(broken_key.size() - 5);
    WriteRawEntry(*db, broken_key, {});
    const CISO20022Message extra{TestRecord(9)};
    // A well-formed UETR under the next prefix letter, sorted behind the records, which must not
    // be counted as one of them.
    WriteRawEntry(*db, StoreKeyBytes('V', extra.uetr), {});

    // The scan has passed just the first record when it meets the broken key. The two behind it
    // stay stored but are out of reach for every scan.
    EXPECT_EQ(db->CountMessages(), 1u);
    EXPECT_EQ(UETRs(db->ListMessages(0, 0)), std::vector{OLDER});
    EXPECT_FALSE(db->FindMessageByAnchorTxid(FilledHash(0x22)));
}

TEST(ISO20022Queries, EmptyDatabaseAnswersEmpty)
{
    const auto db{InMemoryISO20022Store()};
    EXPECT_TRUE(db->ListMessages(0, 0).empty());
    EXPECT_TRUE(db->ListMessagesByType(1, 0, 0).empty());
    EXPECT_TRUE(db->ListMessagesBySender("", 0, 0).empty());
    EXPECT_TRUE(db->ListMessagesByReceiver("", 0, 0).empty());
    EXPECT_EQ(db->CountMessages(), 0u);
    EXPECT_TRUE(db->GetMessageChain(TestUETR(1)).empty());
    // A null txid is what unanchored records carry; with no records at all it finds nothing.
    EXPECT_FALSE(db->FindMessageByAnchorTxid(uint256{}));
    EXPECT_TRUE(db->FindUETRsByCID("bafkqaaa").empty());
}

TEST(ISO20022Queries, ChainReadRefusesBadUETRsAndCorruptChains)
{
    const auto db{InMemoryISO20022Store()};
    CISO20022Message msg{TestRecord(1)};
    msg.anchor_txid = FilledHash(0x11);
    ASSERT_TRUE(db->StoreMessage(msg));
    // Differs from an accepted UETR by the capital A at its end.
    const std::string upper{"00000001-0000-4000-8000-00000000000A"};
    const std::string corrupt_uetr{TestUETR(2)};
    // Both chains are 33 bytes: reading either one would log the corrupt-chain line.
    std::vector<unsigned char> corrupt{ChainValue({FilledHash(0x11)})};
    // Length 33 and one extra byte keep the vector readable, but 33 is not a multiple of 32.
    corrupt.front() = 33;
    corrupt.push_back(0);
    WriteRawEntry(*db, StoreKeyBytes('C', upper), corrupt);
    WriteRawEntry(*db, StoreKeyBytes('C', corrupt_uetr), corrupt);

    LogCapture capture;
    EXPECT_TRUE(db->GetMessageChain(upper).empty());
    // Silence shows that the UETR was refused before its chain was read, since reading it would
    // have logged the corruption.
    EXPECT_TRUE(capture.lines().empty());
    EXPECT_TRUE(db->GetMessageChain(corrupt_uetr).empty());
    EXPECT_EQ(capture.lines(), std::vector<std::string>{"[ISO20022Chain] GetMessageChain: corrupt chain data for UETR " + corrupt_uetr + "\n"});
}

TEST(ISO20022Queries, AnchorTxidLookupReturnsTheFirstRecordInKeyOrder)
{
    const auto db{InMemoryISO20022Store()};
    // Stored out of key order, with records 3 and 5 sharing a txid. The lookup must return 3, the
    // lower key, although 7 was stored first.
    for (const uint32_t n : {7u, 3u, 5u}) {
        CISO20022Message msg{TestRecord(n)};
        msg.anchor_txid = FilledHash(n == 7 ? 0x01 : 0x02);
        ASSERT_TRUE(db->StoreMessage(msg));
    }
    EXPECT_EQ(db->FindMessageByAnchorTxid(FilledHash(0x02))->uetr, TestUETR(3));
    EXPECT_EQ(db->FindMessageByAnchorTxid(FilledHash(0x01))->uetr, TestUETR(7));
    // A chain naming one txid twice lists its record twice.
    WriteRawEntry(*db, StoreKeyBytes('C', TestUETR(7)), ChainValue({FilledHash(0x02), FilledHash(0x01), FilledHash(0x02)}));
    // Each txid is resolved by the same first-match lookup, so record 5, hidden behind 3, does not
    // appear.
    EXPECT_EQ(UETRs(db->GetMessageChain(TestUETR(7))), (std::vector{TestUETR(3), TestUETR(7), TestUETR(3)}));
}

TEST(ISO20022Queries, CIDMapAgreesWithTheScanAfterStoresRemovalsAndReopening)
{
    // A fixed sequence, so that a failing run can be repeated.
    FastRandomContext rng{/*deterministic=*/true};
    // Few CIDs, so that each is carried by thousands of records; some records carry none.
    const std::vector<std::string> cids{"bafkqaaa", "bafkqaab", "bafkqaac", "bafkqaad", ""};
    const auto random_record{[&](uint32_t n) { return TestRecord(n, cids[rng.Below(cids.size())]); }};
    // The map lookup and the full scan must agree in order as well as content. The empty CID is
    // compared too.
    const auto agree{[&](CISO20022MsgDB& db) {
        for (const std::string& cid : cids) {
            SCOPED_TRACE(cid);
            EXPECT_EQ(db.FindUETRsByCID(cid), db.ScanUETRsByCID(cid));
        }
        // Guards against an empty pass: two empty answers would also agree.
        EXPECT_FALSE(db.FindUETRsByCID(cids.front()).empty());
    }};

    const auto db{InMemoryISO20022Store()};
    for (uint32_t n = 0; n < 10'000; ++n) ASSERT_TRUE(db->StoreMessage(random_record(n)));
    std::vector<uint32_t> removed;
    for (uint32_t n = 0; n < 10'000; ++n) {
        // Removes about a third of the records.
        if (rng.Below(3) != 0) continue;
        ASSERT_TRUE(db->RemoveMessage(TestUETR(n)));
        removed.push_back(n);
    }
    for (const uint32_t n : removed) {
        if (rng.Below(2) == 0) {
            // About half of the removed records return with a newly drawn CID, so the map must
            // have dropped the old entry and not merely hidden it.
            ASSERT_TRUE(db->StoreMessage(random_record(n)));
        }
    }
    agree(*db);

    // Reopening builds the map from what is stored, here written behind the store's back.
    DiskStore<CISO20022MsgDB> store{"iso20022msg"};
    CDBBatch batch{store.db()};
    for (uint32_t n = 0; n < 10'000; ++n) {
        const CISO20022Message msg{random_record(n)};
        // Uses the store's own key layout and writes the records alone, with no time keys.
        batch.Write(std::pair{uint8_t{'U'}, msg.uetr}, msg);
    }
    store.db().WriteBatch(batch);
    // The entries are on disk, but the map learns of changes through the store's own methods, so a
    // direct batch leaves it empty.
    EXPECT_TRUE(store.db().FindUETRsByCID(cids.front()).empty());
    store.Close();
    // Opening scans the stored records and rebuilds the map, after which both lookups must agree
    // again.
    store.Reopen();
    agree(store.db());
}
