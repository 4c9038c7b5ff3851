/*
 * Exercises the IPFS link database from three sides: its public calls, the raw LevelDB keys and
 * values beneath them, and its log lines. Small helpers build txids, keys and serialized fields by
 * hand, so that stored bytes are compared with an independent layout and not with the database's
 * own serializer. Plain and encrypted links share one database but use separate key prefixes, and
 * the tests check that neither kind affects the other. Timestamps come from the process-wide mock
 * clock, which decides listing order. The last test works on the global holder, which has to be
 * empty when it starts and is emptied again at its end.
 */
#include <ipfslink.h>

#include <dbwrapper.h>
#include <test/util/disk_store.h>
#include <test/util/file_helpers.h>
#include <test/util/hexbytes.h>
#include <test/util/log_capture.h>
#include <test/util/raw_leveldb.h>
#include <util/time.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <latch>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<unsigned char>;

// This text is 46 characters long, which is why its stored length byte is 0x2e; the CIDv1 text
// below has 59.
const std::string LINK_CID_TEXT{"QmYwAPJzv5CZsnA625s3Xf2nemtYgPpHdWEz79ojWnPbdG"};
const std::string CIDV1_TEXT{"bafybeie5nqv6kd3qnfjupgvz34woh3oksc3iau6abmyajn7qvtf6d2ho34"};
const otp::PadID PAD_ID{0xde, 0xad, 0xbe, 0xef, 0x00, 0x01, 0x02, 0x03};

/** Memory bytes first, first + 1, ...; its text is those bytes reversed. */
uint256 LinkTxid(unsigned char first)
{
    Bytes bytes(32);
    // With first = 0x01 the bytes run from 0x01 to 0x20. Txids made from different values of first
    // already differ in byte 0, so that byte alone decides their key order.
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<unsigned char>(first + i);
    return uint256{bytes};
}

std::string AsString(const Bytes& bytes) { return {bytes.begin(), bytes.end()}; }

// The key is one prefix byte followed by the 32 txid bytes in memory order, not in the reversed
// order of the txid's text.
std::string Key(char prefix, const uint256& txid) { return std::string(1, prefix) + AsString(Bytes(txid.begin(), txid.end())); }

std::string Line(const std::string& text) { return text + "\n"; }

std::string LittleEndian64(int64_t value)
{
    std::string out;
    // The cast to unsigned makes the shift work on plain bits, and the outer cast keeps the lowest
    // byte of each shift. 1'700'000'123 is 0x6553f17b, so the output is 7b f1 53 65 and then four
    // zero bytes.
    for (int i = 0; i < 8; ++i) out += static_cast<char>(static_cast<uint64_t>(value) >> (8 * i));
    return out;
}

/** Sets the node's mock time for one scope. */
class MockTimeScope
{
public:
    explicit MockTimeScope(std::chrono::seconds t) { SetMockTime(t); }
    // Zero turns the mock clock off. It does not bring back an earlier mock time, so a scope
    // nested in another would leave the outer one on real time.
    ~MockTimeScope() { SetMockTime(0s); }
    // A copy would reset the clock when it ended, while the first object was still in scope.
    MockTimeScope(const MockTimeScope&) = delete;
    MockTimeScope& operator=(const MockTimeScope&) = delete;
};

using LinkStore = DiskStore<CIPFSLinkDB>;

TEST(IPFSLinkDB, DescriptionRuleIsStrictUtf8WithoutControls)
{
    // Each step appends one two-byte character, giving 128 characters in 256 bytes. This shows
    // that the limit counts bytes: one more "a" makes 257 and is refused, though that is only 129
    // characters.
    std::string two_byte_256;
    for (int i = 0; i < 128; ++i) two_byte_256 += "\xc3\xa9";
    // The refused sequences cover overlong forms (c0 80, e0 80 80), a surrogate (ed a0 80), a
    // value above U+10FFFF (f4 90 80 80), a lone continuation byte, a five-byte form and cut-off
    // characters. The accepted ones sit on the edges: U+0080, U+10000, U+10FFFF and U+E000. Tab is
    // the one control below 0x20 that passes, and U+0080 shows that controls above 0x7f are not
    // refused.
    const std::vector<std::pair<std::string, bool>> cases{
        {two_byte_256, true},
        {two_byte_256 + "a", false},
        {std::string(256, 'a'), true},
        {"", true},
        {"tab\there", true},
        {"line\nfeed", false},
        {"carriage\rreturn", false},
        {std::string("nul\0byte", 8), false},
        {"unit\x1fseparator", false},
        {"delete\x7f", false},
        {"\xc0\x80", false},
        {"\xe0\x80\x80", false},
        {"\xed\xa0\x80", false},
        {"\xf4\x90\x80\x80", false},
        {"\x80", false},
        {"\xf8\x88\x80\x80\x80", false},
        {"ends inside \xe2\x82", false},
        {"\xc3", false},
        {"\xc2\x80", true},
        {"\xf0\x90\x80\x80", true},
        {"\xf4\x8f\xbf\xbf", true},
        {"\xee\x80\x80 \xe2\x82\xac", true},
    };
    // The text is printed as hex on failure because many cases are not printable or not valid
    // UTF-8.
    for (const auto& [text, valid] : cases) EXPECT_EQ(IsValidLinkDescription(text), valid) << ToHexText(text);
}

TEST(IPFSLinkDB, RecordsAreStoredUnderPrefixedTxidKeysAsSerialized)
{
    // The clock has to be fixed before storing, since the timestamp is part of the value compared
    // byte by byte below.
    const MockTimeScope time{1'700'000'123s};
    LinkStore store{"ipfslinks"};
    const uint256 txid{LinkTxid(0x01)};
    // The inner parentheses matter: they make 36 bytes of 0x5a, where braces would make a vector
    // of the two bytes 36 and 0x5a.
    const Bytes encrypted{Bytes(36, 0x5a)};
    ASSERT_TRUE(store.db().StoreLinkForTx(txid, LINK_CID_TEXT, ""));
    ASSERT_TRUE(store.db().StoreEncryptedLinkForTx(txid, PAD_ID, encrypted, "label"));

    const std::map<std::string, std::string> raw{store.Raw()};
    ASSERT_EQ(raw.size(), 2u);
    const std::string txid_bytes{AsString(Bytes(txid.begin(), txid.end()))};
    // Shows that the txid is held in memory order, as its text would begin with 20 1f.
    EXPECT_EQ(txid_bytes.substr(0, 2), "\x01\x02");
    // 'E' sorts first; no other key (no obfuscation key record) is written.
    EXPECT_EQ(raw.begin()->first, Key('E', txid));
    EXPECT_EQ(raw.rbegin()->first, Key('I', txid));
    EXPECT_EQ(raw.begin()->first.size(), 33u);

    const std::string plain{raw.at(Key('I', txid))};
    // 32 txid bytes, 1 length byte, 46 CID bytes, 1 zero length for the empty description and 8
    // timestamp bytes make 88.
    EXPECT_EQ(plain.size(), 88u);
    EXPECT_EQ(plain, txid_bytes + "\x2e" + LINK_CID_TEXT + std::string(1, '\0') + LittleEndian64(1'700'000'123));
    // The pad id has a fixed 8 bytes and so no length in front. The ciphertext follows its length
    // 0x24 (36) and the label its length 0x05. The "\x05label" literal works because 'l' is no hex
    // digit and ends the escape.
    EXPECT_EQ(raw.at(Key('E', txid)), txid_bytes + AsString(Bytes(PAD_ID.begin(), PAD_ID.end())) + "\x24" + AsString(encrypted) + "\x05label" + LittleEndian64(1'700'000'123));
}

TEST(IPFSLinkDB, StoreLinkRefusesInOrderAndWritesNothing)
{
    const MockTimeScope time{1'234'567s};
    LinkStore store{"ipfslinks"};
    const uint256 txid{LinkTxid(0x01)};
    const std::string txid_text{"201f1e1d1c1b1a191817161514131211100f0e0d0c0b0a090807060504030201"};
    ASSERT_EQ(txid.ToString(), txid_text);
    {
        LogCapture capture;
        // Bad CID and bad description: the CID is named.
        EXPECT_FALSE(store.db().StoreLinkForTx(txid, "Qm not a cid", "bad\n"));
        // A valid CID with a newline behind it has to fail as a whole. The log shows the newline
        // as the four characters \x0a, so the text given by the caller cannot start a log line of
        // its own.
        EXPECT_FALSE(store.db().StoreLinkForTx(txid, LINK_CID_TEXT + "\n", ""));
        EXPECT_FALSE(store.db().StoreLinkForTx(txid, LINK_CID_TEXT, "bad\n"));
        // Comparing the whole list also proves that each refusal logs exactly one line.
        EXPECT_EQ(capture.lines(), (std::vector<std::string>{
                                       Line("[IPFSLink] StoreLinkForTx: invalid CID 'Qm not a cid'"),
                                       Line("[IPFSLink] StoreLinkForTx: invalid CID '" + LINK_CID_TEXT + "\\x0a'"),
                                       Line("[IPFSLink] StoreLinkForTx: invalid description for txid " + txid_text),
                                   }));
    }
    EXPECT_TRUE(store.Raw().empty());

    // An upper-case B before otherwise lower-case text is accepted, and both log and record keep
    // this spelling instead of a normalized one.
    const std::string b_text{"B" + CIDV1_TEXT.substr(1)};
    {
        LogCapture capture;
        EXPECT_TRUE(store.db().StoreLinkForTx(txid, b_text, "first"));
        EXPECT_EQ(capture.lines(), std::vector<std::string>{Line("[IPFSLink] stored CID " + b_text + " for txid " + txid_text)});
    }
    // Taken after the one successful store, so that the refused calls below can be shown to change
    // no key or value.
    const auto before{store.Raw()};
    {
        LogCapture capture;
        // Existing record: refused even with the same CID and description, and even when the
        // description is bad too (the description is checked first).
        EXPECT_FALSE(store.db().StoreLinkForTx(txid, b_text, "first"));
        EXPECT_FALSE(store.db().StoreLinkForTx(txid, LINK_CID_TEXT, "bad\r"));
        EXPECT_EQ(capture.lines(), (std::vector<std::string>{
                                       Line("[IPFSLink] StoreLinkForTx: record already exists for txid " + txid_text),
                                       Line("[IPFSLink] StoreLinkForTx: invalid description for txid " + txid_text),
                                   }));
    }
    EXPECT_EQ(store.Raw(), before);
    const auto record{store.db().GetLinkForTx(txid)};
    ASSERT_TRUE(record);
    EXPECT_EQ(record->txid, txid);
    EXPECT_EQ(record->cid, b_text);
    EXPECT_EQ(record->description, "first");
    EXPECT_EQ(record->timestamp, 1'234'567);
}

TEST(IPFSLinkDB, EncryptedLinksAreBoundedAndIndependentOfPlainOnes)
{
    LinkStore store{"ipfslinks"};
    const uint256 txid{LinkTxid(0x01)};
    const std::string txid_text{txid.ToString()};
    {
        LogCapture capture;
        // 33 and 45 lie just outside the accepted ciphertext sizes; 34 and 44, stored further
        // down, are the ends of the range. The third call has a good size, so its refusal comes
        // from the description.
        EXPECT_FALSE(store.db().StoreEncryptedLinkForTx(txid, PAD_ID, Bytes(33, 1), ""));
        EXPECT_FALSE(store.db().StoreEncryptedLinkForTx(txid, PAD_ID, Bytes(45, 1), ""));
        EXPECT_FALSE(store.db().StoreEncryptedLinkForTx(txid, PAD_ID, Bytes(36, 1), "\x7f"));
        EXPECT_EQ(capture.lines(), (std::vector<std::string>{
                                       Line("[IPFSLink] StoreEncryptedLinkForTx: bad ciphertext size 33 for txid " + txid_text),
                                       Line("[IPFSLink] StoreEncryptedLinkForTx: bad ciphertext size 45 for txid " + txid_text),
                                       Line("[IPFSLink] StoreEncryptedLinkForTx: invalid description for txid " + txid_text),
                                   }));
    }
    EXPECT_TRUE(store.Raw().empty());

    // Any bytes of an allowed length are stored: the ciphertext is neither decrypted nor parsed.
    const uint256 other{LinkTxid(0x40)};
    {
        LogCapture capture;
        EXPECT_TRUE(store.db().StoreEncryptedLinkForTx(txid, PAD_ID, Bytes(34, 0xff), ""));
        EXPECT_TRUE(store.db().StoreEncryptedLinkForTx(other, PAD_ID, Bytes(44, 0x00), "x"));
        EXPECT_FALSE(store.db().StoreEncryptedLinkForTx(txid, PAD_ID, Bytes(36, 0x01), ""));
        // The pad id is logged in memory order (deadbeef...), while the txid appears in its
        // reversed text form.
        EXPECT_EQ(capture.lines(), (std::vector<std::string>{
                                       Line("[IPFSLink] stored encrypted CID (pad-id deadbeef00010203) for txid " + txid_text),
                                       Line("[IPFSLink] stored encrypted CID (pad-id deadbeef00010203) for txid " + other.ToString()),
                                       Line("[IPFSLink] StoreEncryptedLinkForTx: record already exists for txid " + txid_text),
                                   }));
    }
    const auto encrypted{store.db().GetEncryptedLinkForTx(txid)};
    ASSERT_TRUE(encrypted);
    EXPECT_EQ(encrypted->pad_id, PAD_ID);
    EXPECT_EQ(encrypted->encrypted_cid, Bytes(34, 0xff));

    // A plain record of the same txid is a separate record.
    EXPECT_FALSE(store.db().GetLinkForTx(txid));
    ASSERT_TRUE(store.db().StoreLinkForTx(txid, LINK_CID_TEXT, ""));
    // A count of 0 means no limit, so these two sizes are the full number of records of each kind.
    EXPECT_EQ(store.db().ListLinks(0, 0).size(), 1u);
    EXPECT_EQ(store.db().ListEncryptedLinks(0, 0).size(), 2u);
    // From here each removal is followed by lookups of both kinds, showing that it deletes under
    // its own prefix only.
    EXPECT_TRUE(store.db().RemoveEncryptedLinkForTx(txid));
    EXPECT_TRUE(store.db().GetLinkForTx(txid));
    EXPECT_FALSE(store.db().GetEncryptedLinkForTx(txid));
    EXPECT_TRUE(store.db().RemoveLinkForTx(txid));
    EXPECT_FALSE(store.db().GetLinkForTx(txid));
    EXPECT_TRUE(store.db().GetEncryptedLinkForTx(other));
}

TEST(IPFSLinkDB, UndecodableValuesAreHiddenButStillOccupyTheirKey)
{
    LinkStore store{"ipfslinks"};
    const uint256 broken{LinkTxid(0x10)};
    const uint256 good{LinkTxid(0x20)};
    ASSERT_TRUE(store.db().StoreLinkForTx(good, LINK_CID_TEXT, "kept"));
    ASSERT_TRUE(store.db().StoreEncryptedLinkForTx(good, PAD_ID, Bytes(36, 7), ""));
    // LevelDB lets only one handle hold a directory, so the store must be closed before the raw
    // handle opens it.
    store.Close();
    {
        // This handle lives only in the inner block, so its lock is released before the store
        // reopens.
        const auto raw{OpenRaw(store.path())};
        // A plain record cut inside its CID, and an encrypted record cut inside its pad id.
        ASSERT_TRUE(raw->Put({}, Key('I', broken), AsString(Bytes(32, 1)) + "\x2e" + "Qm").ok());
        // 35 bytes are the 32 of the txid and 3 of the 8 pad id bytes. The plain value above
        // announces 46 CID bytes but holds 2.
        ASSERT_TRUE(raw->Put({}, Key('E', broken), AsString(Bytes(35, 1))).ok());
    }
    store.Reopen();

    EXPECT_FALSE(store.db().GetLinkForTx(broken));
    EXPECT_FALSE(store.db().GetEncryptedLinkForTx(broken));
    ASSERT_EQ(store.db().ListLinks(0, 0).size(), 1u);
    EXPECT_EQ(store.db().ListLinks(0, 0)[0].txid, good);
    ASSERT_EQ(store.db().ListEncryptedLinks(0, 0).size(), 1u);
    // Storing is refused although the lookup above found nothing: the key's presence decides, not
    // whether its value can be read. A damaged record is therefore not silently overwritten.
    EXPECT_FALSE(store.db().StoreLinkForTx(broken, LINK_CID_TEXT, ""));
    EXPECT_FALSE(store.db().StoreEncryptedLinkForTx(broken, PAD_ID, Bytes(36, 7), ""));

    // Removal succeeds on values that cannot be decoded, which makes it the way to free such a
    // key.
    EXPECT_TRUE(store.db().RemoveLinkForTx(broken));
    EXPECT_TRUE(store.db().RemoveEncryptedLinkForTx(broken));
    const auto after_remove{store.Raw()};
    EXPECT_EQ(after_remove.count(Key('I', broken)), 0u);
    EXPECT_EQ(after_remove.count(Key('E', broken)), 0u);
    EXPECT_EQ(after_remove.size(), 2u);

    // Removing an absent key returns false, whether it was removed before or never stored.
    EXPECT_FALSE(store.db().RemoveLinkForTx(broken));
    EXPECT_FALSE(store.db().RemoveEncryptedLinkForTx(LinkTxid(0x77)));
    EXPECT_EQ(store.Raw(), after_remove);
    EXPECT_TRUE(store.db().RemoveLinkForTx(good));
    EXPECT_FALSE(store.db().RemoveLinkForTx(good));
}

TEST(IPFSLinkDB, ListingSortsNewestFirstThenPages)
{
    CIPFSLinkDB db{"ipfslinks", 1 << 20, true};
    // Stored oldest first but in a txid order unrelated to time.
    for (unsigned char i = 0; i < 10; ++i) {
        // The scope ends with each pass, so record i gets the time 1'000 + i.
        const MockTimeScope time{std::chrono::seconds{1'000 + i}};
        // Since 7 and 10 share no factor, the first txid bytes are ten different values: 0, 140,
        // 80, 20 and so on. Key order thus differs from time order. The encrypted records below
        // have keys that rise with time, so their newest-first result needs a sort too.
        ASSERT_TRUE(db.StoreLinkForTx(LinkTxid(static_cast<unsigned char>((i * 7) % 10 * 20)), LINK_CID_TEXT, std::to_string(i)));
        ASSERT_TRUE(db.StoreEncryptedLinkForTx(LinkTxid(static_cast<unsigned char>(i * 20 + 1)), PAD_ID, Bytes(36, i), std::to_string(i)));
    }
    // Each description is the single digit of its record, so the joined string shows the order at
    // a glance. The auto parameter lets it take both record types.
    auto descriptions = [](const auto& records) {
        std::string out;
        for (const auto& r : records) out += r.description;
        return out;
    };
    EXPECT_EQ(descriptions(db.ListLinks(0, 0)), "9876543210");
    // The arguments are count and offset. The offset skips 9, 8 and 7, and the count then takes 6
    // to 2.
    EXPECT_EQ(descriptions(db.ListLinks(5, 3)), "65432");
    // Only two records remain after skipping eight, so a count of 20 is cut to what is there.
    EXPECT_EQ(descriptions(db.ListLinks(20, 8)), "10");
    // Extreme counts and offsets must not wrap round when they are combined or compared with the
    // number of records.
    EXPECT_EQ(descriptions(db.ListLinks(std::numeric_limits<uint64_t>::max(), 0)), "9876543210");
    EXPECT_EQ(descriptions(db.ListLinks(1, std::numeric_limits<uint64_t>::max() - 1)), "");
    // 10 equals the number of records and is thus the first offset past the end.
    for (const uint64_t offset : {uint64_t{10}, uint64_t{11}, std::numeric_limits<uint64_t>::max()}) {
        EXPECT_TRUE(db.ListLinks(0, offset).empty()) << offset;
    }
    // Each kind's listing stops at the other kind's keys.
    EXPECT_EQ(descriptions(db.ListEncryptedLinks(0, 0)), "9876543210");
    EXPECT_EQ(descriptions(db.ListEncryptedLinks(2, 0)), "98");
    for (const CIPFSEncryptedLinkRecord& r : db.ListEncryptedLinks(0, 0)) EXPECT_EQ(r.encrypted_cid.size(), 36u);
}

TEST(IPFSLinkDB, ConcurrentStoresOfOneTxidLetExactlyOneWin)
{
    CIPFSLinkDB db{"ipfslinks", 1 << 20, true};
    const uint256 txid{LinkTxid(0x33)};
    constexpr int THREADS{8};
    for (int round = 0; round < 20; ++round) {
        std::atomic<int> plain_wins{0}, encrypted_wins{0};
        // Holds the threads until all eight have arrived, so that their store calls overlap.
        // Otherwise an early thread could finish before the last one was created.
        std::latch start{THREADS};
        std::vector<std::thread> threads;
        for (int t = 0; t < THREADS; ++t) {
            // t is captured by value because the loop changes it while the threads run; the rest
            // is shared by reference.
            threads.emplace_back([&, t] {
                start.arrive_and_wait();
                if (db.StoreLinkForTx(txid, LINK_CID_TEXT, std::to_string(t))) ++plain_wins;
                if (db.StoreEncryptedLinkForTx(txid, PAD_ID, Bytes(36, static_cast<unsigned char>(t)), "")) ++encrypted_wins;
            });
        }
        // The join makes the counters final and ends every use of this round's local variables
        // before they go out of scope.
        for (std::thread& thread : threads) thread.join();
        ASSERT_EQ(plain_wins, 1);
        ASSERT_EQ(encrypted_wins, 1);
        ASSERT_EQ(db.ListLinks(0, 0).size(), 1u);
        // Frees the txid for the next round; a record left behind would make every store in that
        // round fail.
        ASSERT_TRUE(db.RemoveLinkForTx(txid));
        ASSERT_TRUE(db.RemoveEncryptedLinkForTx(txid));
    }
}

TEST(IPFSLinkDB, ListingBesideWritersSeesWholeRecords)
{
    CIPFSLinkDB db{"ipfslinks", 1 << 20, true};
    // A steady set the writers never touch, and a changing set they store and remove.
    for (unsigned char i = 0; i < 5; ++i) ASSERT_TRUE(db.StoreLinkForTx(LinkTxid(i), LINK_CID_TEXT, "steady"));
    std::atomic<bool> stop{false};
    std::atomic<int> cycles{0};
    std::vector<std::thread> writers;
    for (unsigned char w = 0; w < 3; ++w) {
        writers.emplace_back([&, w] {
            // Byte 0 tells which writer made the record, and each writer has a txid of its own, so
            // a reader can work out the expected contents.
            const uint256 txid{LinkTxid(static_cast<unsigned char>(0x80 + w))};
            const std::string description(200, static_cast<char>('a' + w));
            while (!stop) {
                db.StoreLinkForTx(txid, CIDV1_TEXT, description);
                db.RemoveLinkForTx(txid);
                ++cycles;
            }
        });
    }
    // Go on until the writers have changed the store often while lists were read.
    for (int i = 0; i < 200 || cycles < 600; ++i) {
        size_t steady{0};
        for (const CIPFSLinkRecord& r : db.ListLinks(0, 0)) {
            if (r.description == "steady") {
                ++steady;
                EXPECT_EQ(r.cid, LINK_CID_TEXT);
                continue;
            }
            // Turns byte 0 back into the writer's number: 0x82 gives 2, whose description is 200
            // times 'c'. A record mixed from two writers would not match.
            const char w{static_cast<char>(r.txid.begin()[0] - 0x80)};
            ASSERT_TRUE(w >= 0 && w < 3);
            EXPECT_EQ(r.cid, CIDV1_TEXT);
            EXPECT_EQ(r.description, std::string(200, static_cast<char>('a' + w)));
        }
        // Holds on every pass, so changes to other keys never hide or repeat a steady record.
        EXPECT_EQ(steady, 5u);
    }
    // Must come before the joins, because the writers loop until they see it.
    stop = true;
    for (std::thread& writer : writers) writer.join();
}

TEST(IPFSLinkDB, InitInstallsTheNewStoreAndClosesThePrevious)
{
    ASSERT_EQ(GetIPFSLinkDB(), nullptr);
    TempDir first_dir;
    TempDir second_dir;
    {
        LogCapture capture;
        InitIPFSLinkDB(first_dir.path(), false);
        EXPECT_EQ(capture.Count(Line("[IPFSLink] database opened at " + fs::PathToUtf8String(first_dir.path() / "ipfslinks"))), 1u);
    }
    // This pointer does not own the store. The next Init call closes that store, so first is not
    // used after it.
    CIPFSLinkDB* const first{GetIPFSLinkDB()};
    ASSERT_NE(first, nullptr);
    EXPECT_TRUE(fs::is_directory(first_dir.path() / "ipfslinks"));
    ASSERT_TRUE(first->StoreLinkForTx(LinkTxid(1), LINK_CID_TEXT, ""));

    InitIPFSLinkDB(second_dir.path(), false);
    CIPFSLinkDB* const second{GetIPFSLinkDB()};
    ASSERT_NE(second, nullptr);
    // The missing record shows that this is a new store; comparing pointers would not, as an
    // allocator may reuse an address.
    EXPECT_FALSE(second->GetLinkForTx(LinkTxid(1)));
    // The first store is closed: its directory opens again and kept the record.
    EXPECT_TRUE(CIPFSLinkDB(first_dir.path() / "ipfslinks", 1 << 20, false).GetLinkForTx(LinkTxid(1)));

    TempDir memory_dir;
    InitIPFSLinkDB(memory_dir.path(), true);
    EXPECT_NE(GetIPFSLinkDB(), nullptr);
    // With the memory flag set, the path given leaves nothing on disk.
    EXPECT_FALSE(fs::exists(memory_dir.path() / "ipfslinks"));
    // Leaves the holder empty, as the assertion at the top of this test requires if it runs again
    // in the same process.
    g_ipfs_link_db.reset();
}

} // namespace
