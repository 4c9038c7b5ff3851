#include <iso20022schema.h>

#include <dbwrapper.h>
#include <test/util/disk_store.h>
#include <test/util/file_helpers.h>
#include <test/util/log_capture.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {
using StoreKey = std::pair<uint8_t, std::string>;
using Schemas = std::vector<std::pair<uint8_t, std::string>>;

const std::string CID{"bafyreigdyrzt5sfp7udm7hu76uh7y26nf3efuylqabf3oclgtqy55fbzdi"};

std::unique_ptr<CISO20022SchemaDB> InMemoryStore() { return std::make_unique<CISO20022SchemaDB>("iso20022schema", 1 << 20, true); }

std::vector<std::string> Lines(std::initializer_list<std::string> texts)
{
    std::vector<std::string> lines;
    for (const std::string& text : texts) lines.push_back(text + "\n");
    return lines;
}
} // namespace

TEST(ISO20022SchemaDB, RegisterSchemaRefusesBadTypesAndCIDsAndWritesNothing)
{
    const std::string two_byte_chars{[] {
        std::string text;
        for (int i = 0; i < 40; ++i) text += "\xc3\xa9";
        return text;
    }()};
    const struct {
        uint8_t msg_type;
        std::string cid;
        std::string line;
    } refused[]{
        {0, CID, "[ISO20022Schema] RegisterSchema: invalid msg_type 0"},
        {5, CID, "[ISO20022Schema] RegisterSchema: invalid msg_type 5"},
        // The type is checked before the CID.
        {0, "", "[ISO20022Schema] RegisterSchema: invalid msg_type 0"},
        {1, "", "[ISO20022Schema] RegisterSchema: schema_cid is empty"},
        {1, std::string(65, 'b'), "[ISO20022Schema] RegisterSchema: schema_cid too long (65 > 64)"},
        {4, two_byte_chars, "[ISO20022Schema] RegisterSchema: schema_cid too long (80 > 64)"},
    };
    for (const auto& c : refused) {
        const auto db{InMemoryStore()};
        LogCapture capture;
        EXPECT_FALSE(db->RegisterSchema(c.msg_type, c.cid)) << c.line;
        EXPECT_EQ(capture.lines(), Lines({c.line}));
        EXPECT_TRUE(db->IsEmpty()) << c.line;
    }

    const std::string longest(64, 'q');
    for (const uint8_t msg_type : {uint8_t{1}, uint8_t{4}}) {
        const auto db{InMemoryStore()};
        LogCapture capture;
        EXPECT_TRUE(db->RegisterSchema(msg_type, longest));
        EXPECT_EQ(capture.lines(), Lines({"[ISO20022Schema] registered schema for msg_type " + std::to_string(msg_type) + " \xe2\x86\x92 " + longest}));
        EXPECT_EQ(db->GetSchema(msg_type), longest);
    }
}

TEST(ISO20022SchemaDB, StoresOneRecordPerTypeByteForByte)
{
    DiskStore<CISO20022SchemaDB> store{"iso20022schema"};
    ASSERT_TRUE(store.db().RegisterSchema(2, CID));
    ASSERT_TRUE(store.db().RegisterSchema(3, "first"));
    ASSERT_TRUE(store.db().RegisterSchema(3, "second"));
    const std::map<std::string, std::string> expected{
        {std::string{"\x4d\x01\x02", 3}, static_cast<char>(CID.size()) + CID},
        {std::string{"\x4d\x01\x03", 3}, "\x06second"},
    };
    EXPECT_EQ(store.Raw(), expected);
    EXPECT_EQ(store.db().ListSchemas(), (Schemas{{2, CID}, {3, "second"}}));
}

TEST(ISO20022SchemaDB, UnregisterSchemaRemovesOnlyWhatIsThere)
{
    const auto db{InMemoryStore()};
    {
        LogCapture capture;
        EXPECT_FALSE(db->UnregisterSchema(2));
        EXPECT_FALSE(db->UnregisterSchema(2));
        EXPECT_EQ(capture.lines(), Lines({"[ISO20022Schema] UnregisterSchema: no schema for msg_type 2",
                                          "[ISO20022Schema] UnregisterSchema: no schema for msg_type 2"}));
    }
    ASSERT_TRUE(db->RegisterSchema(2, CID));
    ASSERT_TRUE(db->RegisterSchema(4, CID));
    {
        LogCapture capture;
        EXPECT_TRUE(db->UnregisterSchema(2));
        EXPECT_EQ(capture.lines(), Lines({"[ISO20022Schema] unregistered schema for msg_type 2"}));
    }
    EXPECT_EQ(db->GetSchema(2), std::nullopt);
    EXPECT_EQ(db->GetSchema(4), CID);
    {
        // An invalid type is refused quietly, without reading.
        LogCapture capture;
        EXPECT_FALSE(db->UnregisterSchema(0));
        EXPECT_TRUE(capture.lines().empty());
    }
}

TEST(ISO20022SchemaDB, GetSchemaOfAnInvalidTypeNeverReadsTheDatabase)
{
    const auto db{InMemoryStore()};
    // A record under the key an invalid type would have: a read would find it.
    db->Write(StoreKey{'M', "\x09"}, CID);
    db->Write(StoreKey{'M', std::string(1, '\0')}, CID);
    LogCapture capture;
    EXPECT_EQ(db->GetSchema(9), std::nullopt);
    EXPECT_EQ(db->GetSchema(0), std::nullopt);
    EXPECT_TRUE(capture.lines().empty());
}

TEST(ISO20022SchemaDB, ListSchemasSortsByTypeAndSkipsWhatDoesNotDecode)
{
    const auto db{InMemoryStore()};
    EXPECT_TRUE(db->ListSchemas().empty());

    ASSERT_TRUE(db->RegisterSchema(4, "four"));
    ASSERT_TRUE(db->RegisterSchema(2, "two"));
    // The empty key text (4d 00) is skipped, a value that is no text is skipped, and the
    // longer key text sorting after type 4 still lands in type order.
    db->Write(StoreKey{'M', ""}, std::string{"empty"});
    db->Write(StoreKey{'M', "\x03"}, uint8_t{0xfd});
    db->Write(StoreKey{'M', "\x01\x01"}, std::string{"one"});
    // Another prefix ends the scan.
    db->Write(StoreKey{'N', "\x01"}, std::string{"other"});
    EXPECT_EQ(db->ListSchemas(), (Schemas{{1, "one"}, {2, "two"}, {4, "four"}}));
}

TEST(ISO20022SchemaDB, EachWriteIsOneSyncedBatchAndAFailedOneChangesNothing)
{
    const auto db{InMemoryStore()};
    int batches{0};
    db->SetBatchObserverForTesting([&](const CDBBatch&) { ++batches; });
    const uint64_t synced_before{db->SyncWriteCount()};
    ASSERT_TRUE(db->RegisterSchema(1, CID));
    EXPECT_EQ(batches, 1);
    EXPECT_EQ(db->SyncWriteCount(), synced_before + 1);
    ASSERT_TRUE(db->UnregisterSchema(1));
    EXPECT_EQ(batches, 2);
    EXPECT_EQ(db->SyncWriteCount(), synced_before + 2);
    // Refusals write nothing.
    EXPECT_FALSE(db->UnregisterSchema(1));
    EXPECT_FALSE(db->RegisterSchema(7, CID));
    EXPECT_EQ(batches, 2);

    db->SetBatchObserverForTesting([](const CDBBatch&) { throw dbwrapper_error{"Fatal LevelDB error: IO error: injected"}; });
    EXPECT_THROW(db->RegisterSchema(1, CID), dbwrapper_error);
    EXPECT_TRUE(db->IsEmpty());
    // The failure released the store's lock.
    db->SetBatchObserverForTesting(nullptr);
    EXPECT_TRUE(db->RegisterSchema(1, CID));
}

TEST(ISO20022SchemaDB, OpensLogsAndKeepsRecordsAcrossReopening)
{
    TempDir dir;
    const fs::path path{dir.path() / fs::PathFromUtf8String("sch\xc3\xa9mas")};
    {
        LogCapture capture;
        CISO20022SchemaDB db{path, 1 << 20, false};
        EXPECT_EQ(capture.Count("[ISO20022Schema] database opened at " + fs::PathToUtf8String(path) + "\n"), 1u);
        ASSERT_TRUE(db.RegisterSchema(3, CID));
    }
    EXPECT_EQ(CISO20022SchemaDB(path, 1 << 20, false).GetSchema(3), CID);
}

TEST(ISO20022SchemaDB, InitInstallsTheNewStoreAndDestroysThePrevious)
{
    ASSERT_EQ(GetISO20022SchemaDB(), nullptr);
    TempDir first_dir;
    TempDir second_dir;
    InitISO20022SchemaDB(first_dir.path(), false);
    CISO20022SchemaDB* const first{GetISO20022SchemaDB()};
    ASSERT_NE(first, nullptr);
    EXPECT_TRUE(fs::is_directory(first_dir.path() / "iso20022schema"));
    ASSERT_TRUE(first->RegisterSchema(1, CID));

    InitISO20022SchemaDB(second_dir.path(), false);
    CISO20022SchemaDB* const second{GetISO20022SchemaDB()};
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->GetSchema(1), std::nullopt);
    // The first store is closed: its directory opens again.
    EXPECT_EQ(CISO20022SchemaDB(first_dir.path() / "iso20022schema", 1 << 20, false).GetSchema(1), CID);

    // The second store still holds its directory's lock, so opening it again fails.
    EXPECT_THROW(InitISO20022SchemaDB(second_dir.path(), false), dbwrapper_error);
    EXPECT_EQ(GetISO20022SchemaDB(), second);
    g_iso20022schema_db.reset();
}
