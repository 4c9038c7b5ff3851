#include <iso20022msg.h>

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

#include <atomic>
#include <cstdint>
#include <functional>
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

const std::string UETR{"a1b2c3d4-e5f6-47a8-b9c0-d1e2f3a4b5c6"};
const std::string OTHER_UETR{"0f1e2d3c-4b5a-4987-a654-3210fedcba98"};
const std::string LEI{"ZZZZ00KORVX7QT4M9B78"};
const std::string CID{"bafkqaaa"};
const std::string ZERO_TXID(32, '\0');

std::string RawFromHex(std::string_view hex)
{
    const std::vector<unsigned char> bytes{HexBytes(hex)};
    return {bytes.begin(), bytes.end()};
}

template <typename T>
std::string Serialized(const T& object)
{
    DataStream stream;
    stream << object;
    return stream.str();
}

uint256 FilledHash(unsigned char fill)
{
    const std::vector<unsigned char> bytes(32, fill);
    return uint256{bytes};
}

/** The record of the stored-bytes test: unanchored, no receiver, no details. */
CISO20022Message GoldenRecord()
{
    CISO20022Message msg;
    msg.uetr = UETR;
    msg.msg_type = 1;
    msg.sender_lei = LEI;
    msg.currency = "EUR";
    msg.amount = 12'345;
    msg.ipfs_cid = CID;
    return msg;
}

std::unique_ptr<CISO20022MsgDB> InMemoryStore() { return std::make_unique<CISO20022MsgDB>("iso20022msg", 1 << 20, true); }

std::string Line(const std::string& text) { return text + "\n"; }
} // namespace

TEST(ISO20022MsgDB, StoresRecordIndexesAnchorAndMarkerByteForByte)
{
    DiskStore<CISO20022MsgDB> store{"iso20022msg"};
    ASSERT_TRUE(store.db().StoreMessage(GoldenRecord()));

    const std::string record_value{ZERO_TXID + ZERO_TXID + RawFromHex("24") + UETR + RawFromHex("01 14") + LEI + RawFromHex("00 03") + "EUR" +
                                   RawFromHex("39 30 00 00 00 00 00 00 08") + CID + RawFromHex("00 00000000 0000000000000000 00")};
    ASSERT_EQ(record_value.size(), 159u);
    const std::map<std::string, std::string> expected{
        {RawFromHex("55 24") + UETR, record_value},
        {RawFromHex("41 2c 00 00 00 00 00 00 00 00") + UETR, ZERO_TXID},
        {RawFromHex("54 25 01") + UETR, ZERO_TXID},
        {RawFromHex("53 38") + LEI + UETR, ZERO_TXID},
    };
    // Also shows that no obfuscation key entry exists and no 'R' entry is written without a receiver.
    EXPECT_EQ(store.Raw(), expected);

    CISO20022Anchor anchor;
    anchor.txid = FilledHash(0x11);
    anchor.block_hash = FilledHash(0x22);
    anchor.height = 7;
    anchor.time = 1'700'000'000;
    EXPECT_EQ(Serialized(anchor), std::string(32, '\x11') + std::string(32, '\x22') + RawFromHex("07000000 00f15365 00000000"));

    store.db().SetBuiltThrough(5);
    const auto raw{store.Raw()};
    const std::string marker_key{"META:built_through\0", 19};
    ASSERT_EQ(raw.count(marker_key), 1u);
    EXPECT_EQ(raw.at(marker_key), RawFromHex("05000000"));
    EXPECT_EQ(raw.size(), expected.size() + 1);
}

TEST(ISO20022MsgDB, StoreMessageReportsTheFirstFailingCheckAndWritesNothing)
{
    struct Case {
        std::function<void(CISO20022Message&)> change;
        std::string failure;
    };
    const std::string bad_uetr{"A1B2C3D4-E5F6-47A8-B9C0-D1E2F3A4B5C6"};
    const std::vector<Case> cases{
        {[&](CISO20022Message& m) { m.uetr = bad_uetr; }, "invalid UETR: " + bad_uetr},
        {[&](CISO20022Message& m) { m.uetr = bad_uetr; m.msg_type = 0; }, "invalid UETR: " + bad_uetr},
        {[](CISO20022Message& m) { m.msg_type = 0; }, "invalid msg_type: 0"},
        {[](CISO20022Message& m) { m.msg_type = 5; }, "invalid msg_type: 5"},
        {[](CISO20022Message& m) { m.sender_lei = "ZZZZ00KORVX7QT4M9B75"; }, "invalid sender LEI: ZZZZ00KORVX7QT4M9B75"},
        {[](CISO20022Message& m) { m.receiver_lei = "zzzz00korvx7qt4m9b78"; }, "invalid receiver LEI: zzzz00korvx7qt4m9b78"},
        {[](CISO20022Message& m) { m.currency = "eur"; }, "invalid currency: eur"},
        {[](CISO20022Message& m) { m.status = 4; }, "invalid status: 4"},
        {[](CISO20022Message& m) { m.status_details = std::string(257, 'x'); }, "status_details too long: 257"},
        {[](CISO20022Message& m) { m.ipfs_cid = std::string(65, 'b'); }, "ipfs_cid too long"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.failure);
        const auto db{InMemoryStore()};
        CISO20022Message msg{GoldenRecord()};
        c.change(msg);
        LogCapture capture;
        EXPECT_FALSE(db->StoreMessage(msg));
        EXPECT_EQ(capture.lines(), std::vector<std::string>{Line("[ISO20022] StoreMessage: validation failed — " + c.failure)});
        EXPECT_TRUE(db->IsEmpty());
    }
}

TEST(ISO20022MsgDB, StoreMessageAcceptsLimitsAndEmptyFields)
{
    const auto db{InMemoryStore()};
    CISO20022Message msg{GoldenRecord()};
    msg.status_details = std::string(256, 'x');
    msg.ipfs_cid = std::string(64, 'b');
    msg.sender_lei.clear();
    msg.currency.clear();
    msg.status = 3;
    msg.msg_type = 4;
    LogCapture capture;
    ASSERT_TRUE(db->StoreMessage(msg));
    EXPECT_EQ(capture.lines(), std::vector<std::string>{Line("[ISO20022] stored message UETR=" + UETR + " type=4 status=3")});
    EXPECT_EQ(db->GetMessage(UETR), msg);
    EXPECT_FALSE(db->Exists(StoreKey{'S', UETR}));
    EXPECT_TRUE(db->Exists(StoreKey{'T', "\x04" + UETR}));
}

TEST(ISO20022MsgDB, StoreMessageNeverOverwritesARecord)
{
    DiskStore<CISO20022MsgDB> store{"iso20022msg"};
    ASSERT_TRUE(store.db().StoreMessage(GoldenRecord()));
    const auto before{store.Raw()};

    CISO20022Message second{GoldenRecord()};
    second.msg_type = 2;
    second.receiver_lei = LEI;
    second.status = 1;
    second.anchor_txid = FilledHash(0x33);
    LogCapture capture;
    EXPECT_FALSE(store.db().StoreMessage(second));
    EXPECT_EQ(capture.lines(), std::vector<std::string>{Line("[ISO20022] StoreMessage: record already exists for UETR " + UETR)});
    EXPECT_EQ(store.db().GetMessage(UETR), GoldenRecord());
    EXPECT_EQ(store.Raw(), before);
}

TEST(ISO20022MsgDB, UnanchoredRecordAdoptsTheAnchorOfItsCID)
{
    const auto db{InMemoryStore()};
    CISO20022Anchor anchor;
    anchor.txid = FilledHash(0x54);
    anchor.block_hash = FilledHash(0x42);
    anchor.height = 7;
    anchor.time = 1'700'000'000;
    db->Write(StoreKey{'P', CID}, anchor);
    // An anchor under the empty CID must never be found.
    CISO20022Anchor empty_cid_anchor{anchor};
    empty_cid_anchor.txid = FilledHash(0x99);
    db->Write(StoreKey{'P', ""}, empty_cid_anchor);
    EXPECT_EQ(db->GetAnchorForCID(CID), anchor);
    EXPECT_EQ(db->GetAnchorForCID(""), std::nullopt);
    EXPECT_EQ(db->GetAnchorForCID("bafkunknown"), std::nullopt);

    ASSERT_TRUE(db->StoreMessage(GoldenRecord()));
    const CISO20022Message adopted{*db->GetMessage(UETR)};
    EXPECT_EQ(adopted.anchor_txid, anchor.txid);
    EXPECT_EQ(adopted.height, 7);
    EXPECT_EQ(adopted.timestamp, 1'700'000'000);
    uint256 indexed;
    ASSERT_TRUE(db->Read(StoreKey{'A', RawFromHex("00 00 00 00 65 53 f1 00") + UETR}, indexed));
    EXPECT_EQ(indexed, anchor.txid);
    EXPECT_FALSE(db->Exists(StoreKey{'A', ZERO_TXID.substr(0, 8) + UETR}));

    CISO20022Message own{GoldenRecord()};
    own.uetr = OTHER_UETR;
    own.anchor_txid = FilledHash(0x77);
    own.height = 3;
    ASSERT_TRUE(db->StoreMessage(own));
    EXPECT_EQ(db->GetMessage(OTHER_UETR), own);

    CISO20022Message no_cid{GoldenRecord()};
    no_cid.uetr = "11111111-2222-4333-8444-555555555555";
    no_cid.ipfs_cid.clear();
    ASSERT_TRUE(db->StoreMessage(no_cid));
    EXPECT_EQ(db->GetMessage(no_cid.uetr), no_cid);
}

TEST(ISO20022MsgDB, UpdateStatusRewritesOnlyStatusAndDetails)
{
    DiskStore<CISO20022MsgDB> store{"iso20022msg"};
    CISO20022Message settled{GoldenRecord()};
    settled.status = 1;
    settled.status_details = "booked";
    ASSERT_TRUE(store.db().StoreMessage(settled));
    const auto before{store.Raw()};
    {
        LogCapture capture;
        // Refused before any read: an unknown UETR would otherwise log its not-found line.
        EXPECT_FALSE(store.db().UpdateStatus(OTHER_UETR, 4, ""));
        EXPECT_FALSE(store.db().UpdateStatus(OTHER_UETR, 0, std::string(257, 'x')));
        EXPECT_FALSE(store.db().UpdateStatus(UETR, 4, ""));
        EXPECT_TRUE(capture.lines().empty());
        EXPECT_FALSE(store.db().UpdateStatus(OTHER_UETR, 0, ""));
        EXPECT_EQ(capture.lines(), std::vector<std::string>{Line("[ISO20022] UpdateStatus: UETR " + OTHER_UETR + " not found")});
    }
    {
        LogCapture capture;
        EXPECT_TRUE(store.db().UpdateStatus(UETR, 0, ""));
        EXPECT_EQ(capture.lines(), std::vector<std::string>{Line("[ISO20022] updated status for UETR " + UETR + " \xe2\x86\x92 0")});
    }
    CISO20022Message pending{settled};
    pending.status = 0;
    pending.status_details.clear();
    EXPECT_EQ(store.db().GetMessage(UETR), pending);
    EXPECT_TRUE(store.db().UpdateStatus(UETR, 0, std::string(256, 'x')));

    auto after{store.Raw()};
    const std::string record_key{RawFromHex("55 24") + UETR};
    EXPECT_NE(after.at(record_key), before.at(record_key));
    after.erase(record_key);
    auto before_indexes{before};
    before_indexes.erase(record_key);
    EXPECT_EQ(after, before_indexes);
}

TEST(ISO20022MsgDB, RemoveMessageKeepsChainAndAnchor)
{
    DiskStore<CISO20022MsgDB> store{"iso20022msg"};
    CISO20022Message msg{GoldenRecord()};
    msg.receiver_lei = LEI;
    ASSERT_TRUE(store.db().StoreMessage(msg));
    ASSERT_TRUE(store.db().AppendToChain(UETR, FilledHash(0x01)));
    store.db().Write(StoreKey{'P', CID}, CISO20022Anchor{});
    {
        LogCapture capture;
        EXPECT_FALSE(store.db().RemoveMessage(OTHER_UETR));
        EXPECT_TRUE(capture.lines().empty());
    }
    {
        LogCapture capture;
        EXPECT_TRUE(store.db().RemoveMessage(UETR));
        EXPECT_EQ(capture.lines(), std::vector<std::string>{Line("[ISO20022] removed message UETR=" + UETR)});
    }
    const auto raw{store.Raw()};
    std::vector<std::string> keys;
    for (const auto& [key, value] : raw) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{RawFromHex("43 24") + UETR, RawFromHex("50 08") + CID}));
    EXPECT_EQ(store.db().GetMessage(UETR), std::nullopt);
}

TEST(ISO20022MsgDB, AppendToChainAddsEachTxidOnceAndLeavesCorruptChainsAlone)
{
    const auto db{InMemoryStore()};
    const std::string invalid_uetr{"not-a-uetr"};
    const std::string short_uetr{"22222222-3333-4444-9555-666666666666"};
    const std::string undecodable_uetr{"33333333-4444-4555-a666-777777777777"};
    const uint256 first{FilledHash(0xa1)};
    const uint256 second{FilledHash(0xb2)};
    std::vector<unsigned char> chain;

    LogCapture capture;
    EXPECT_FALSE(db->AppendToChain(invalid_uetr, first));
    EXPECT_EQ(capture.Count("[ISO20022Chain] AppendToChain: invalid UETR " + invalid_uetr), 1u);

    EXPECT_TRUE(db->AppendToChain(UETR, first));
    EXPECT_EQ(capture.Count("[ISO20022Chain] appended txid " + first.ToString() + " to chain for UETR " + UETR + " (now 1 entries)"), 1u);
    const uint64_t writes{db->SyncWriteCount()};
    EXPECT_TRUE(db->AppendToChain(UETR, first));
    EXPECT_EQ(capture.Count("[ISO20022Chain] AppendToChain: txid " + first.ToString() + " already in chain for UETR " + UETR), 1u);
    EXPECT_EQ(db->SyncWriteCount(), writes);
    EXPECT_TRUE(db->AppendToChain(UETR, second));
    EXPECT_EQ(capture.Count("(now 2 entries)"), 1u);
    ASSERT_TRUE(db->Read(StoreKey{'C', UETR}, chain));
    EXPECT_EQ(std::string(chain.begin(), chain.end()), std::string(32, '\xa1') + std::string(32, '\xb2'));
    // A chain needs no stored record.
    EXPECT_EQ(db->GetMessage(UETR), std::nullopt);

    db->Write(StoreKey{'C', short_uetr}, std::vector<unsigned char>(33, 0x5a));
    // CompactSize 0x02000001: above the size limit, so the value does not decode.
    const unsigned char undecodable[5]{0xfe, 0x01, 0x00, 0x00, 0x02};
    db->Write(StoreKey{'C', undecodable_uetr}, undecodable);
    for (const std::string& corrupt : {short_uetr, undecodable_uetr}) {
        const uint64_t writes_before{db->SyncWriteCount()};
        EXPECT_FALSE(db->AppendToChain(corrupt, first));
        EXPECT_EQ(capture.Count("[ISO20022Chain] AppendToChain: corrupt chain data for UETR " + corrupt), 1u);
        EXPECT_EQ(db->SyncWriteCount(), writes_before);
    }
    ASSERT_TRUE(db->Read(StoreKey{'C', short_uetr}, chain));
    EXPECT_EQ(chain, std::vector<unsigned char>(33, 0x5a));
    EXPECT_FALSE(db->Read(StoreKey{'C', undecodable_uetr}, chain));
}

TEST(ISO20022MsgDB, BuiltThroughMarkerReadsZeroUntilSet)
{
    const auto db{InMemoryStore()};
    EXPECT_EQ(db->GetBuiltThrough(), 0);
    const char marker_key[19]{"META:built_through"};
    const unsigned char three_bytes[3]{0x05, 0x00, 0x00};
    db->Write(marker_key, three_bytes);
    EXPECT_EQ(db->GetBuiltThrough(), 0);
    db->SetBuiltThrough(5);
    EXPECT_EQ(db->GetBuiltThrough(), 5);
}

TEST(ISO20022MsgDB, EachOperationIsOneSyncedBatch)
{
    const auto db{InMemoryStore()};
    int batches{0};
    db->SetBatchObserverForTesting([&](const CDBBatch&) { ++batches; });
    const std::vector<std::pair<std::string, std::function<bool()>>> operations{
        {"StoreMessage", [&] { return db->StoreMessage(GoldenRecord()); }},
        {"UpdateStatus", [&] { return db->UpdateStatus(UETR, 2, "returned by bank"); }},
        {"AppendToChain", [&] { return db->AppendToChain(UETR, FilledHash(0x01)); }},
        {"RemoveMessage", [&] { return db->RemoveMessage(UETR); }},
    };
    for (const auto& [name, operation] : operations) {
        SCOPED_TRACE(name);
        const int batches_before{batches};
        const uint64_t synced_before{db->SyncWriteCount()};
        EXPECT_TRUE(operation());
        EXPECT_EQ(batches, batches_before + 1);
        EXPECT_EQ(db->SyncWriteCount(), synced_before + 1);
    }
}

TEST(ISO20022MsgDB, FailedBatchLeavesNoPartOfTheRecord)
{
    const auto db{InMemoryStore()};
    db->SetBatchObserverForTesting([](const CDBBatch&) { throw dbwrapper_error{"Fatal LevelDB error: IO error: injected"}; });
    EXPECT_THROW(db->StoreMessage(GoldenRecord()), dbwrapper_error);
    EXPECT_TRUE(db->IsEmpty());

    // The failure released the store's lock.
    db->SetBatchObserverForTesting(nullptr);
    EXPECT_TRUE(db->StoreMessage(GoldenRecord()));
}

TEST(ISO20022MsgDB, ConcurrentStoresOfOneUETRLeaveExactlyOneWinner)
{
    constexpr int THREADS{8};
    const auto db{InMemoryStore()};
    for (int round = 0; round < 200; ++round) {
        const std::string uetr{tinyformat::FormatToString("%08x-0000-4000-8000-000000000000", round)};
        std::latch start{THREADS};
        std::vector<int> stored(THREADS, 0);
        std::vector<std::thread> threads;
        for (int i = 0; i < THREADS; ++i) {
            threads.emplace_back([&, i] {
                CISO20022Message msg{GoldenRecord()};
                msg.uetr = uetr;
                msg.amount = 1000 + i;
                msg.status_details = "thread " + std::to_string(i);
                start.arrive_and_wait();
                stored[i] = db->StoreMessage(msg) ? 1 : 0;
            });
        }
        for (auto& t : threads) t.join();
        int winners{0};
        int winner{-1};
        for (int i = 0; i < THREADS; ++i) {
            winners += stored[i];
            if (stored[i]) winner = i;
        }
        ASSERT_EQ(winners, 1) << "round " << round;
        const std::optional<CISO20022Message> record{db->GetMessage(uetr)};
        ASSERT_TRUE(record);
        EXPECT_EQ(record->amount, 1000 + winner);
        EXPECT_EQ(record->status_details, "thread " + std::to_string(winner));
    }
}

TEST(ISO20022MsgDB, StatusUpdateNeverResurrectsARemovedRecord)
{
    const auto db{InMemoryStore()};
    const StoreKey type_key{'T', "\x01" + UETR};
    for (int round = 0; round < 1000; ++round) {
        ASSERT_TRUE(db->StoreMessage(GoldenRecord()));
        std::latch start{2};
        bool removed{false};
        std::thread remover{[&] {
            start.arrive_and_wait();
            removed = db->RemoveMessage(UETR);
        }};
        std::thread updater{[&] {
            start.arrive_and_wait();
            db->UpdateStatus(UETR, 1, "settled");
        }};
        remover.join();
        updater.join();
        ASSERT_TRUE(removed) << "round " << round;
        ASSERT_EQ(db->GetMessage(UETR), std::nullopt) << "round " << round;
        ASSERT_FALSE(db->Exists(type_key)) << "round " << round;
    }
}

TEST(ISO20022MsgDB, OpensLogsAndKeepsValuesAcrossReopening)
{
    TempDir dir;
    const fs::path path{dir.path() / fs::PathFromUtf8String("zahlungen-\xc3\xbc")};
    {
        LogCapture capture;
        CISO20022MsgDB db{path, 1 << 20, false};
        EXPECT_EQ(capture.Count(Line("[ISO20022] database opened at " + fs::PathToUtf8String(path))), 1u);
        ASSERT_TRUE(db.StoreMessage(GoldenRecord()));
        db.SetBuiltThrough(9);
    }
    {
        CISO20022MsgDB db{path, 1 << 20, false};
        EXPECT_EQ(db.GetMessage(UETR), GoldenRecord());
        EXPECT_EQ(db.GetBuiltThrough(), 9);
    }
    const fs::path memory_path{dir.path() / "memory"};
    {
        CISO20022MsgDB db{memory_path, 1 << 20, true};
        ASSERT_TRUE(db.StoreMessage(GoldenRecord()));
    }
    EXPECT_FALSE(fs::exists(memory_path));
}

TEST(ISO20022MsgDB, InitInstallsTheNewStoreAndDestroysThePrevious)
{
    ASSERT_EQ(GetISO20022MsgDB(), nullptr);
    TempDir first_dir;
    TempDir second_dir;
    InitISO20022MsgDB(first_dir.path(), false);
    CISO20022MsgDB* const first{GetISO20022MsgDB()};
    ASSERT_NE(first, nullptr);
    EXPECT_TRUE(fs::is_directory(first_dir.path() / "iso20022msg"));
    ASSERT_TRUE(first->StoreMessage(GoldenRecord()));

    InitISO20022MsgDB(second_dir.path(), false);
    CISO20022MsgDB* const second{GetISO20022MsgDB()};
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->GetMessage(UETR), std::nullopt);
    // The first store is closed: its directory opens again.
    EXPECT_EQ(CISO20022MsgDB(first_dir.path() / "iso20022msg", 1 << 20, false).GetMessage(UETR), GoldenRecord());

    // The second store still holds its directory's lock, so opening it again fails.
    EXPECT_THROW(InitISO20022MsgDB(second_dir.path(), false), dbwrapper_error);
    EXPECT_EQ(GetISO20022MsgDB(), second);

    InitISO20022MsgDB(second_dir.path(), true);
    EXPECT_NE(GetISO20022MsgDB(), nullptr);
    g_iso20022msg_db.reset();
}
