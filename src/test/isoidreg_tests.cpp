/*
 * Exercises a registry that stores records by identifier and, in separate reverse entries, maps a
 * key hash back to an identifier. Helpers build records from a few arguments, so an expected
 * record can be rebuilt where it is compared. Much is tested through the public calls on an
 * in-memory database, while stored bytes and leftovers are checked on a disk store whose raw
 * entries can be compared. Refused calls are judged by their result, their log line and the
 * unchanged content. The final test replaces the global registry and must find it null and leave
 * it null.
 */
#include <isoidreg.h>

#include <dbwrapper.h>
#include <serialize.h>
#include <streams.h>
#include <tinyformat.h>
#include <uint256.h>
#include <test/util/disk_store.h>
#include <test/util/file_helpers.h>
#include <test/util/hexbytes.h>
#include <test/util/log_capture.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <latch>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {
using StoreKey = std::pair<uint8_t, std::string>;

const std::string ENTITY_LEI{"ZZZZ00KORVX7QT4M9B78"};
const std::string OTHER_ENTITY_LEI{"ZZZZ00KORVX7QT4M9C75"};
const std::string BIC{"DEUTDEFF500"};
const std::string DTI{"4H95J0R2X"};

// Built from an iterator pair, so zero bytes inside a key or value are kept.
std::string StoreBytes(std::string_view hex)
{
    const std::vector<unsigned char> bytes{HexBytes(hex)};
    return {bytes.begin(), bytes.end()};
}

// Fills the 20 bytes with consecutive values, so one starting byte names a whole hash: Hash(0x40)
// holds 0x40 up to 0x53. Values past 0xff would wrap to zero through the cast.
uint160 Hash(unsigned char first)
{
    std::vector<unsigned char> bytes(20);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<unsigned char>(first + i);
    return uint160{bytes};
}

// Leaves legal_name and country at their defaults; a test that needs them changes the returned
// record.
CISOIdentifierRecord Record(const std::string& identifier, uint8_t id_type, unsigned char hash_first = 0, int64_t registered_at = 1'700'000'000)
{
    CISOIdentifierRecord record;
    record.identifier = identifier;
    record.id_type = id_type;
    record.pubkeyhash = Hash(hash_first);
    record.registered_at = registered_at;
    return record;
}

// The last argument keeps the database in memory, so the name creates no directory and each call
// starts with an empty registry.
std::unique_ptr<CISOIDRegDB> InMemoryRegistry() { return std::make_unique<CISOIDRegDB>("isoidreg", 1 << 20, true); }

std::string Line(const std::string& text) { return text + "\n"; }

std::vector<std::string> Identifiers(const std::vector<CISOIdentifierRecord>& records)
{
    std::vector<std::string> identifiers;
    for (const CISOIdentifierRecord& record : records) identifiers.push_back(record.identifier);
    return identifiers;
}
} // namespace

// Some refused records break two rules at once, and the logged error then shows which check comes
// first: the type before the identifier, the identifier before legal_name, and legal_name before
// country.
TEST(ISOIDRegDB, RegisterReportsTheFirstFailingCheckAndWritesNothing)
{
    auto with = [](CISOIdentifierRecord record, auto change) {
        change(record);
        return record;
    };
    const CISOIdentifierRecord lei{Record(ENTITY_LEI, 1)};
    const struct {
        CISOIdentifierRecord record;
        std::string error;
    } refused[]{
        {Record("", 0), "invalid id_type: 0"},
        {Record(ENTITY_LEI, 4), "invalid id_type: 4"},
        {Record("", 1), "identifier is empty"},
        {Record("ZZZZ00KORVX7QT4M9B75", 1), "invalid LEI: ZZZZ00KORVX7QT4M9B75"},
        {Record("DEUTDEFF5", 2), "invalid BIC: DEUTDEFF5"},
        {Record("0H95J0R2X", 3), "invalid DTI format: 0H95J0R2X"},
        // The identifier is checked by its declared type only.
        {Record(BIC, 1), "invalid LEI: " + BIC},
        {with(Record("ZZZZ00KORVX7QT4M9B75", 1), [](auto& r) { r.legal_name = std::string(129, 'n'); }), "invalid LEI: ZZZZ00KORVX7QT4M9B75"},
        {with(lei, [](auto& r) { r.legal_name = std::string(129, 'n'); }), "legal_name too long"},
        {with(lei, [](auto& r) { r.legal_name = std::string(129, 'n'); r.country = "D"; }), "legal_name too long"},
        {with(lei, [](auto& r) { r.country = "D"; }), "country must be 2 chars (ISO 3166-1 alpha-2)"},
        {with(lei, [](auto& r) { r.country = "DEU"; }), "country must be 2 chars (ISO 3166-1 alpha-2)"},
    };
    for (const auto& c : refused) {
        const auto db{InMemoryRegistry()};
        LogCapture capture;
        EXPECT_FALSE(db->Register(c.record)) << c.error;
        EXPECT_EQ(capture.lines(), std::vector<std::string>{Line("[ISOIDReg] Register: validation failed \xe2\x80\x94 " + c.error)});
        EXPECT_TRUE(db->IsEmpty()) << c.error;
    }

    // These sit just inside the limits: 128 bytes of legal_name pass where 129 are refused, and
    // country is checked by length alone. The explicit length 2 is needed there because a plain
    // literal would end at its zero byte.
    const CISOIdentifierRecord accepted[]{
        with(lei, [](auto& r) { r.legal_name = std::string(128, 'n'); }),
        with(lei, [](auto& r) { r.country = "DE"; }),
        with(lei, [](auto& r) { r.country = std::string{"\xff\x00", 2}; }),
        Record(BIC, 2),
        Record("DEUTDEFF", 2),
        Record(DTI, 3),
    };
    for (const CISOIdentifierRecord& record : accepted) {
        const auto db{InMemoryRegistry()};
        EXPECT_TRUE(db->Register(record)) << record.identifier;
        EXPECT_EQ(db->Resolve(record.identifier), record);
    }
}

// Pins the stored bytes themselves. A changed format would still pass a round trip through
// Register and Resolve, yet could no longer read databases written before.
TEST(ISOIDRegDB, StoresForwardAndReverseEntriesByteForByte)
{
    DiskStore<CISOIDRegDB> store{"isoidreg"};
    {
        LogCapture capture;
        ASSERT_TRUE(store.db().Register(Record(ENTITY_LEI, 1)));
        EXPECT_EQ(capture.lines(), std::vector<std::string>{Line("[ISOIDReg] registered " + ENTITY_LEI + " (type=1) \xe2\x86\x92 Zeltar addr")});
    }
    const std::string value{StoreBytes("145a5a5a5a30304b4f525658375154344d3942373801000102030405060708090a0b0c0d0e0f1011121300f15365000000000000")};
    ASSERT_EQ(value.size(), 52u);
    // Exactly two entries: no obfuscation key record.
    const std::map<std::string, std::string> expected{
        {StoreBytes("4c145a5a5a5a30304b4f525658375154344d39423738"), value},
        {StoreBytes("5014000102030405060708090a0b0c0d0e0f10111213"), StoreBytes("145a5a5a5a30304b4f525658375154344d39423738")},
    };
    EXPECT_EQ(store.Raw(), expected);
    EXPECT_EQ(store.db().Resolve(ENTITY_LEI), Record(ENTITY_LEI, 1));
    EXPECT_EQ(store.db().ReverseLookup(Hash(0)), ENTITY_LEI);
}

// Entries are told apart by identifier, not by hash. A known identifier is refused, but two
// identifiers may share a hash, and since a hash has a single reverse entry the later registration
// replaces it.
TEST(ISOIDRegDB, DuplicatesAreRefusedAndSharedHashesPointAtTheLatest)
{
    DiskStore<CISOIDRegDB> store{"isoidreg"};
    ASSERT_TRUE(store.db().Register(Record(ENTITY_LEI, 1, 0)));
    ASSERT_TRUE(store.db().Register(Record(BIC, 2, 0x40)));
    const std::map<std::string, std::string> before{store.Raw()};
    {
        LogCapture capture;
        // The second attempt has another hash and time, so a partial overwrite or a stray reverse
        // entry would show in the raw comparison.
        EXPECT_FALSE(store.db().Register(Record(ENTITY_LEI, 1, 0x60, 1'800'000'000)));
        EXPECT_EQ(capture.lines(), std::vector<std::string>{Line("[ISOIDReg] Register: " + ENTITY_LEI + " already registered")});
    }
    EXPECT_EQ(store.Raw(), before);
    EXPECT_EQ(store.db().Resolve(ENTITY_LEI), Record(ENTITY_LEI, 1, 0));
    EXPECT_EQ(store.db().ReverseLookup(Hash(0x60)), std::nullopt);

    // A DTI lives beside the LEI under 'L'.
    ASSERT_TRUE(store.db().Register(Record(DTI, 3, 0x20)));
    const std::map<std::string, std::string> raw{store.Raw()};
    // Each key is a range byte, a length byte and the text: 09 for the nine characters of the DTI,
    // 14 (hex) for the 20 of the LEI and 0b for the eleven of the BIC, which has its own range.
    EXPECT_EQ(raw.count(StoreBytes("4c09") + DTI), 1u);
    EXPECT_EQ(raw.count(StoreBytes("4c14") + ENTITY_LEI), 1u);
    EXPECT_EQ(raw.count(StoreBytes("420b") + BIC), 1u);

    // A second identifier with the first one's hash takes the reverse entry; both still resolve.
    ASSERT_TRUE(store.db().Register(Record(OTHER_ENTITY_LEI, 1, 0)));
    EXPECT_EQ(store.db().ReverseLookup(Hash(0)), OTHER_ENTITY_LEI);
    EXPECT_EQ(store.db().Resolve(ENTITY_LEI), Record(ENTITY_LEI, 1, 0));
    EXPECT_EQ(store.db().Resolve(OTHER_ENTITY_LEI), Record(OTHER_ENTITY_LEI, 1, 0));
}

// Removing an identifier may delete the reverse entry only while that entry still names it. Here
// both share Hash(0) and the entry names the later one, so removing the first must leave it and
// removing the second must clear it.
TEST(ISOIDRegDB, UnregisterKeepsTheReverseEntryOfAnotherIdentifier)
{
    DiskStore<CISOIDRegDB> store{"isoidreg"};
    ASSERT_TRUE(store.db().Register(Record(ENTITY_LEI, 1, 0)));
    ASSERT_TRUE(store.db().Register(Record(OTHER_ENTITY_LEI, 1, 0)));
    {
        LogCapture capture;
        EXPECT_TRUE(store.db().Unregister(ENTITY_LEI));
        EXPECT_EQ(capture.lines(), std::vector<std::string>{Line("[ISOIDReg] unregistered " + ENTITY_LEI)});
    }
    EXPECT_EQ(store.db().Resolve(ENTITY_LEI), std::nullopt);
    EXPECT_EQ(store.db().ReverseLookup(Hash(0)), OTHER_ENTITY_LEI);
    EXPECT_TRUE(store.db().Unregister(OTHER_ENTITY_LEI));
    EXPECT_EQ(store.db().ReverseLookup(Hash(0)), std::nullopt);
    EXPECT_TRUE(store.Raw().empty());

    ASSERT_TRUE(store.db().Register(Record(BIC, 2, 0x40)));
    const std::map<std::string, std::string> before{store.Raw()};
    {
        // Raw content alone could not reveal an empty batch written for nothing; an unchanged
        // count of synced writes rules that out too.
        const uint64_t synced_before{store.db().SyncWriteCount()};
        LogCapture capture;
        EXPECT_FALSE(store.db().Unregister(ENTITY_LEI));
        EXPECT_TRUE(capture.lines().empty());
        EXPECT_EQ(store.db().SyncWriteCount(), synced_before);
    }
    EXPECT_EQ(store.Raw(), before);
    EXPECT_TRUE(store.db().Unregister(BIC));
    EXPECT_TRUE(store.Raw().empty());
}

TEST(ISOIDRegDB, ResolveTriesBothRangesAndTreatsUndecodableRecordsAsAbsent)
{
    const auto db{InMemoryRegistry()};
    ASSERT_TRUE(db->Register(Record(BIC, 2, 0x40)));
    ASSERT_TRUE(db->Register(Record(ENTITY_LEI, 1, 0)));
    EXPECT_EQ(db->Resolve(BIC), Record(BIC, 2, 0x40));
    EXPECT_EQ(db->Resolve("zzzz00korvx7qt4m9b78"), std::nullopt);
    // The stored BIC merely begins with these eight characters; lookups need the whole identifier.
    EXPECT_EQ(db->Resolve("DEUTDEFF"), std::nullopt);

    // A forward entry whose value is no record.
    db->Write(StoreKey{'L', OTHER_ENTITY_LEI}, std::string{"x"});
    EXPECT_EQ(db->Resolve(OTHER_ENTITY_LEI), std::nullopt);
    // Listing needs decoded records and skips this one, while counting does not depend on the
    // value: two listed, three counted.
    EXPECT_EQ(Identifiers(db->ListIdentifiers(0, 0)).size(), 2u);
    EXPECT_EQ(db->CountIdentifiers(), 3u);
    {
        LogCapture capture;
        // Register goes by the presence of the key, so an unreadable entry blocks the identifier
        // instead of being overwritten.
        EXPECT_FALSE(db->Register(Record(OTHER_ENTITY_LEI, 1, 0x60)));
        EXPECT_EQ(capture.lines(), std::vector<std::string>{Line("[ISOIDReg] Register: " + OTHER_ENTITY_LEI + " already registered")});
    }
    EXPECT_FALSE(db->Unregister(OTHER_ENTITY_LEI));
    std::string raw_value;
    EXPECT_TRUE(db->Read(StoreKey{'L', OTHER_ENTITY_LEI}, raw_value));
    EXPECT_EQ(db->ReverseLookup(Hash(0x60)), std::nullopt);

    // A reverse entry whose value is no text.
    db->Write(StoreKey{'P', std::string(20, '\x77')}, uint8_t{0xfd});
    // A lone fd byte announces a two-byte length that does not follow, so decoding the text fails
    // and the lookup gives nothing.
    EXPECT_EQ(db->ReverseLookup(uint160{std::vector<unsigned char>(20, 0x77)}), std::nullopt);
}

TEST(ISOIDRegDB, ListIdentifiersGivesTheNewestFirstWithOffsetAndLimit)
{
    const auto db{InMemoryRegistry()};
    EXPECT_EQ(db->CountIdentifiers(), 0u);
    EXPECT_TRUE(db->ListIdentifiers(0, 0).empty());
    EXPECT_TRUE(db->ListIdentifiers(5, 0).empty());
    EXPECT_TRUE(db->ListIdentifiers(0, 1).empty());

    // The times 300, 500, 100 and 400 follow neither the order of registration nor that of the
    // keys, so only sorting by time gives the expected lists.
    ASSERT_TRUE(db->Register(Record(ENTITY_LEI, 1, 0, 300)));
    ASSERT_TRUE(db->Register(Record(BIC, 2, 0x20, 500)));
    ASSERT_TRUE(db->Register(Record(DTI, 3, 0x40, 100)));
    ASSERT_TRUE(db->Register(Record("DEUTDEFF", 2, 0x60, 400)));
    EXPECT_EQ(db->CountIdentifiers(), 4u);
    // Offset is applied before limit, and a limit of 0 means no limit. With {2, 1} the newest
    // entry is skipped and the next two are returned; an offset of 4 or more gives an empty list.
    const struct {
        size_t limit;
        size_t offset;
        std::vector<std::string> identifiers;
    } cases[]{
        {0, 0, {BIC, "DEUTDEFF", ENTITY_LEI, DTI}},
        {2, 1, {"DEUTDEFF", ENTITY_LEI}},
        {9, 2, {ENTITY_LEI, DTI}},
        {1, 0, {BIC}},
        {0, 3, {DTI}},
        {0, 4, {}},
        {2, 7, {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Identifiers(db->ListIdentifiers(c.limit, c.offset)), c.identifiers) << c.limit << ", " << c.offset;
    }
    EXPECT_EQ(db->ListIdentifiers(1, 2).front(), Record(ENTITY_LEI, 1, 0, 300));
}

TEST(ISOIDRegDB, AKeyThatDoesNotDecodeEndsTheScanOfItsRange)
{
    const auto db{InMemoryRegistry()};
    ASSERT_TRUE(db->Register(Record(ENTITY_LEI, 1, 0, 100)));
    ASSERT_TRUE(db->Register(Record(BIC, 2, 0x20, 200)));
    // 4c fd announces a two-byte length that is missing; a readable record sorts after it.
    const char bad_key[2]{'L', '\xfd'};
    db->Write(bad_key, std::string{"x"});
    // 300 characters do not fit a one-byte length, so this key starts 4c fd 2c 01 (300 is 0x012c,
    // low byte first). It sorts after the bare key 4c fd and stays unseen, while the LEI under 4c
    // 14 sorts before it and is found.
    const std::string long_identifier(300, 'A');
    db->Write(StoreKey{'L', long_identifier}, Record(long_identifier, 1, 0x40, 300));
    EXPECT_EQ(db->CountIdentifiers(), 2u);
    EXPECT_EQ(Identifiers(db->ListIdentifiers(0, 0)), (std::vector<std::string>{BIC, ENTITY_LEI}));
}

TEST(ISOIDRegDB, RegisterAndUnregisterWriteOneSyncedBatch)
{
    const auto db{InMemoryRegistry()};
    // Sizes tell a batch with both entries from one with a single entry: the forward entry has 22
    // + 52 bytes, the reverse entry 22 + 21, together 117.
    std::vector<size_t> batch_sizes;
    db->SetBatchObserverForTesting([&](const CDBBatch& batch) { batch_sizes.push_back(batch.ApproximateSize()); });
    const uint64_t synced_before{db->SyncWriteCount()};
    ASSERT_TRUE(db->Register(Record(ENTITY_LEI, 1)));
    ASSERT_EQ(batch_sizes.size(), 1u);
    EXPECT_EQ(db->SyncWriteCount(), synced_before + 1);
    ASSERT_TRUE(db->Unregister(ENTITY_LEI));
    ASSERT_EQ(batch_sizes.size(), 2u);
    EXPECT_EQ(db->SyncWriteCount(), synced_before + 2);
    // Forward and reverse entry travel together, both ways.
    EXPECT_GT(batch_sizes[0], 22u + 52u + 22u + 21u);
    EXPECT_TRUE(db->IsEmpty());

    ASSERT_TRUE(db->Register(Record(ENTITY_LEI, 1)));
    // The throwing observer takes the place of a failing write. Both calls must let the exception
    // through and leave the two entries of each identifier as they were.
    db->SetBatchObserverForTesting([](const CDBBatch&) { throw dbwrapper_error{"Fatal LevelDB error: IO error: injected"}; });
    EXPECT_THROW(db->Register(Record(BIC, 2, 0x40)), dbwrapper_error);
    EXPECT_EQ(db->Resolve(BIC), std::nullopt);
    EXPECT_EQ(db->ReverseLookup(Hash(0x40)), std::nullopt);
    EXPECT_THROW(db->Unregister(ENTITY_LEI), dbwrapper_error);
    EXPECT_EQ(db->Resolve(ENTITY_LEI), Record(ENTITY_LEI, 1));
    EXPECT_EQ(db->ReverseLookup(Hash(0)), ENTITY_LEI);

    // The failures released the registry's lock.
    db->SetBatchObserverForTesting(nullptr);
    EXPECT_TRUE(db->Unregister(ENTITY_LEI));
    EXPECT_TRUE(db->IsEmpty());
}

TEST(ISOIDRegDB, ConcurrentRegistrationsOfOneIdentifierLeaveExactlyOneWinner)
{
    constexpr int THREADS{8};
    const auto db{InMemoryRegistry()};
    for (int round = 0; round < 100; ++round) {
        // A latch can be used once, so each round has its own. It releases the threads together,
        // which makes their attempts likely to overlap.
        std::latch start{THREADS};
        // The elements are int because threads write neighbouring ones at the same time; the
        // packed bits of std::vector<bool> would make that a data race.
        std::vector<int> registered(THREADS, 0);
        std::vector<std::thread> threads;
        for (int i = 0; i < THREADS; ++i) {
            threads.emplace_back([&, i] {
                // Starts of 1, 21, 41 and so on up to 141 give each thread its own hash, so the
                // stored record tells who won.
                const CISOIdentifierRecord record{Record(ENTITY_LEI, 1, static_cast<unsigned char>(i * 20 + 1), round)};
                start.arrive_and_wait();
                registered[i] = db->Register(record) ? 1 : 0;
            });
        }
        for (auto& t : threads) t.join();
        int winners{0};
        int winner{-1};
        for (int i = 0; i < THREADS; ++i) {
            winners += registered[i];
            if (registered[i]) winner = i;
        }
        ASSERT_EQ(winners, 1) << "round " << round;
        const std::optional<CISOIdentifierRecord> record{db->Resolve(ENTITY_LEI)};
        ASSERT_TRUE(record);
        EXPECT_EQ(record->pubkeyhash, Hash(static_cast<unsigned char>(winner * 20 + 1)));
        // A loser that had written its reverse entry before being refused would be found here.
        for (int i = 0; i < THREADS; ++i) {
            const std::optional<std::string> reverse{db->ReverseLookup(Hash(static_cast<unsigned char>(i * 20 + 1)))};
            EXPECT_EQ(reverse, i == winner ? std::optional<std::string>{ENTITY_LEI} : std::nullopt) << "round " << round << " thread " << i;
        }
        ASSERT_TRUE(db->Unregister(ENTITY_LEI));
        ASSERT_TRUE(db->IsEmpty());
    }
}

TEST(ISOIDRegDB, OpensLogsAndKeepsRecordsAcrossReopening)
{
    TempDir dir;
    const fs::path path{dir.path() / fs::PathFromUtf8String("registre-\xc3\xa9")};
    {
        LogCapture capture;
        CISOIDRegDB db{path, 1 << 20, false};
        EXPECT_EQ(capture.Count(Line("[ISOIDReg] database opened at " + fs::PathToUtf8String(path))), 1u);
        ASSERT_TRUE(db.Register(Record(ENTITY_LEI, 1)));
    }
    {
        // Opening works because the block above has closed the first object, so the record can
        // only come from disk.
        CISOIDRegDB db{path, 1 << 20, false};
        EXPECT_EQ(db.Resolve(ENTITY_LEI), Record(ENTITY_LEI, 1));
        EXPECT_EQ(db.ReverseLookup(Hash(0)), ENTITY_LEI);
    }
    const fs::path memory_path{dir.path() / "memory"};
    {
        CISOIDRegDB db{memory_path, 1 << 20, true};
        ASSERT_TRUE(db.Register(Record(ENTITY_LEI, 1)));
    }
    EXPECT_FALSE(fs::exists(memory_path));
}

TEST(ISOIDRegDB, InitInstallsTheNewRegistryAndDestroysThePrevious)
{
    ASSERT_EQ(GetISOIDRegDB(), nullptr);
    TempDir first_dir;
    TempDir second_dir;
    InitISOIDRegDB(first_dir.path(), false);
    CISOIDRegDB* const first{GetISOIDRegDB()};
    ASSERT_NE(first, nullptr);
    EXPECT_TRUE(fs::is_directory(first_dir.path() / "isoidreg"));
    ASSERT_TRUE(first->Register(Record(ENTITY_LEI, 1)));

    // Destroys the first registry, so the pointer first must not be used after this line.
    InitISOIDRegDB(second_dir.path(), false);
    CISOIDRegDB* const second{GetISOIDRegDB()};
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->Resolve(ENTITY_LEI), std::nullopt);
    // The first registry is closed: its directory opens again.
    EXPECT_EQ(CISOIDRegDB(first_dir.path() / "isoidreg", 1 << 20, false).Resolve(ENTITY_LEI), Record(ENTITY_LEI, 1));

    // The second registry still holds its directory's lock, so opening it again fails.
    EXPECT_THROW(InitISOIDRegDB(second_dir.path(), false), dbwrapper_error);
    // The failed call must leave the installed registry in place, so the global may change only
    // once the new one is open.
    EXPECT_EQ(GetISOIDRegDB(), second);
    // Empties the global for tests that expect it null and closes the registry before second_dir
    // goes out of scope.
    g_isoidreg_db.reset();
}
