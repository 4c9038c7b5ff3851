/*
 * Checks the reader for legacy Berkeley DB wallet files from the raw constructor up through
 * MakeDatabase, the batch and cursor interface, and Backup. File contents are compared as whole
 * maps: RecordsOf copies an opened database into the same ordered type that the manifest's hex
 * pairs are decoded into, so a missing, extra or altered record fails the comparison. Refusals are
 * compared by their exact text, thrown by the constructor or handed back by MakeDatabase. The
 * shared fixture files are only read; tests that write work in a temporary directory, on copies
 * where they need a fixture's content. The backup that must run out of space goes through a child
 * process, because its file-size limit holds for a whole process.
 */
#include <wallet/migrate.h>

#include <chainparams.h>
#include <test/util/chain_params.h>
#include <test/util/file_helpers.h>
#include <test/util/kill_child.h>
#include <test/util/log_capture.h>
#include <test/util/store_file_faults.h>
#include <test/wallet/wallet_test_files.h>
#include <univalue.h>
#include <util/strencodings.h>

#include <gtest/gtest.h>

#include <csignal>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <sys/resource.h>
#include <sys/stat.h>

namespace wallet {
namespace {

// Made by contrib/testgen/legacy_wallet_files.py (see its README entry).
const fs::path FIXTURES{fs::path{ZELTAR_TEST_DATA_DIR} / "legacy_wallets"};

using Records = std::map<std::string, std::string>;

// Lengths are passed explicitly, so keys and values with zero bytes survive the copy. The ordered
// map makes the comparison independent of the order in which the records are stored in the file.
Records RecordsOf(const BerkeleyRODatabase& db)
{
    Records out;
    for (const auto& [key, value] : db.Records()) {
        out.emplace(std::string{reinterpret_cast<const char*>(key.data()), key.size()},
                    std::string{reinterpret_cast<const char*>(value.data()), value.size()});
    }
    return out;
}

// Built from the iterator range and not from a C string, so a 00 pair stays a byte of the result
// and does not end it.
std::string Unhex(const std::string& hex)
{
    const std::vector<unsigned char> bytes{ParseHex(hex)};
    return std::string{bytes.begin(), bytes.end()};
}

// Uses EXPECT because the fatal ASSERT macros need a function returning void. An unreadable
// manifest is therefore still returned, and the caller has to check that it got an object.
UniValue Manifest()
{
    UniValue manifest;
    EXPECT_TRUE(manifest.Read(ReadRaw(FIXTURES / "manifest.json")));
    return manifest;
}

// The characters go in raw, without a length prefix: Stream("ab") holds two bytes, which is the
// form of the keys in the fixture.
DataStream Stream(std::string_view text)
{
    return DataStream{std::as_bytes(std::span{text.data(), text.size()})};
}

// Returns a view that owns nothing, so the text must outlive its use. The callers pass string
// literals, which last for the whole run.
std::span<const std::byte> Bytes(std::string_view text)
{
    return std::as_bytes(std::span{text.data(), text.size()});
}

// Every fixture reads exactly the manifest's records or fails with its exact text: both byte
// orders, page sizes 512 to 65536, the meta, outer-structure and record-tree failures, the tree
// semantics (deleted records, first value wins, overflow chains) and pages reached twice.
TEST(BerkeleyROFixtures, EveryFileReadsOrFailsAsTheManifestSays)
{
    const UniValue manifest{Manifest()};
    ASSERT_TRUE(manifest.IsObject());
    // Keeps a manifest that was emptied or cut short from passing by leaving the loop below little
    // to do.
    ASSERT_GT(manifest.Size(), 40u);
    for (const std::string& name : manifest.GetKeys()) {
        SCOPED_TRACE(name);
        const UniValue& entry{manifest[name]};
        const UniValue& error{entry.FindValue("error")};
        // A string under "error" means that the file must be refused with that text; an entry
        // without one must open and is compared by its "records".
        if (error.IsStr()) {
            try {
                BerkeleyRODatabase db{FIXTURES / name};
                // Reached only when the constructor did not throw. The macro records the failure
                // without throwing, so the catch below does not see it.
                ADD_FAILURE() << "opened; expected " << error.GetStr();
            } catch (const std::runtime_error& e) {
                EXPECT_EQ(std::string{e.what()}, error.GetStr());
            }
            continue;
        }
        Records expected;
        for (const UniValue& pair : entry["records"].GetValues()) {
            // Each pair is a key and a value in hex: "6162" becomes the two-byte key "ab".
            expected.emplace(Unhex(pair[0].GetStr()), Unhex(pair[1].GetStr()));
        }
        // An unexpected refusal is caught here, so it counts against this one fixture and the loop
        // goes on to the remaining ones.
        try {
            BerkeleyRODatabase db{FIXTURES / name};
            EXPECT_EQ(RecordsOf(db), expected);
        } catch (const std::runtime_error& e) {
            ADD_FAILURE() << e.what();
        }
    }
}

// One file serves as the reference and the others must give an equal map, so neither byte order
// nor page size may show in the records.
TEST(BerkeleyROFixtures, ByteOrdersAndPageSizesAgree)
{
    const Records little{RecordsOf(BerkeleyRODatabase{FIXTURES / "main_little_4096.dat"})};
    ASSERT_EQ(little.size(), 10u);
    size_t longest{0};
    for (const auto& [key, value] : little) longest = std::max(longest, value.size());
    // Makes sure that the long value is really there: 10000 bytes exceed two whole 4096-byte pages
    // (8192), so at that page size it needs at least three.
    EXPECT_EQ(longest, 10000u);
    for (const char* name : {"main_big_4096.dat", "main_little_512.dat", "main_big_65536.dat"}) {
        EXPECT_EQ(RecordsOf(BerkeleyRODatabase{FIXTURES / name}), little) << name;
    }
    // The 4,096-byte files hold what they are meant to show: two leaves (besides the outer root)
    // under one internal page, and the long value over three overflow pages.
    for (const char* name : {"main_little_4096.dat", "main_big_4096.dat"}) {
        const std::string bytes{ReadRaw(FIXTURES / name)};
        std::map<int, int> page_types;
        // Counts the pages by the byte at offset 25 of each. The cast keeps the value from going
        // negative where char is signed. The expected counts add up to 1 + 3 + 3 + 2 = 9 pages,
        // and a page with any other value there would add an entry and fail the comparison.
        for (size_t page = 0; page * 4096 < bytes.size(); ++page) ++page_types[static_cast<uint8_t>(bytes[page * 4096 + 25])];
        EXPECT_EQ(page_types, (std::map<int, int>{{3, 1}, {5, 3}, {7, 3}, {9, 2}})) << name;
    }
}

TEST(BerkeleyROFixtures, RejectsFilesOfOtherKinds)
{
    // Must come before GetChainParams below, whose message start gives the SQLite file its
    // application id.
    SelectChainParams(ChainType::REGTEST);
    TempDir dir;
    const fs::path sqlite_file{dir.path() / "sqlite.dat"};
    ASSERT_TRUE(WriteSQLiteWallet(sqlite_file, ApplicationIdOf(GetChainParams().messageStart)));
    const fs::path empty{dir.path() / "empty.dat"};
    ASSERT_TRUE(WriteRaw(empty, ""));
    // A FIFO without a writer is refused, never waited on; a link is followed to the file it leads
    // to (a wallet moved to another disk), which must then be a legacy file itself.
    const fs::path fifo{dir.path() / "fifo.dat"};
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const fs::path link{dir.path() / "link.dat"};
    fs::create_symlink(FIXTURES / "main_little_4096.dat", link);
    // The first two files get past the open and fail while their content is read; the other three
    // are refused at the open, as their texts show.
    const std::vector<std::pair<fs::path, std::string>> cases{
        {sqlite_file, "Meta page number mismatch"},
        {empty, "AutoFile::read: end of file"},
        {dir.path() / "missing.dat", "BerkeleyRODatabase: Failed to open database file"},
        {fifo, "BerkeleyRODatabase: Failed to open database file: it is not a regular file"},
        {dir.path(), "BerkeleyRODatabase: Failed to open database file: it is a directory"},
    };
    for (const auto& [file, text] : cases) {
        try {
            BerkeleyRODatabase db{file};
            ADD_FAILURE() << fs::PathToUtf8String(file);
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string{e.what()}, text);
        }
    }
    EXPECT_NO_THROW(BerkeleyRODatabase{link});
    const fs::path link_to_fifo{dir.path() / "link-to-fifo.dat"};
    // The file-type check has to apply to what the link leads to: the text is the same as for the
    // FIFO itself.
    fs::create_symlink(fifo, link_to_fifo);
    try {
        BerkeleyRODatabase db{link_to_fifo};
        ADD_FAILURE() << "a link to a FIFO was opened";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string{e.what()}, "BerkeleyRODatabase: Failed to open database file: it is not a regular file");
    }
}

class BerkeleyROOpen : public ::testing::Test
{
protected:
    void SetUp() override { SelectChainParams(ChainType::REGTEST); }

    // Requires the read-only legacy format and leaves status and error to the caller, so the tests
    // see exactly what MakeDatabase reported.
    std::unique_ptr<WalletDatabase> Make(const fs::path& path, DatabaseStatus& status, bilingual_str& error)
    {
        DatabaseOptions options;
        options.require_format = DatabaseFormat::BERKELEY_RO;
        return MakeDatabase(path, options, status, error);
    }

    TempDir m_dir;
};

TEST_F(BerkeleyROOpen, MakeDatabaseOpensADirectoryOrALoneFile)
{
    const fs::path wallet_dir{m_dir.path() / "w"};
    fs::create_directories(wallet_dir);
    fs::copy_file(FIXTURES / "main_little_4096.dat", wallet_dir / "wallet.dat");
    const fs::path lone{m_dir.path() / "old.dat"};
    fs::copy_file(FIXTURES / "main_big_4096.dat", lone);

    for (const auto& [path, data_file] : std::vector<std::pair<fs::path, fs::path>>{{wallet_dir, wallet_dir / "wallet.dat"}, {lone, lone}}) {
        SCOPED_TRACE(fs::PathToUtf8String(path));
        // Starts as a failure, so SUCCESS below can only have been set by the call. The failure
        // test starts from SUCCESS for the same reason.
        DatabaseStatus status{DatabaseStatus::FAILED_LOAD};
        bilingual_str error;
        auto db{Make(path, status, error)};
        ASSERT_NE(db, nullptr) << error.original;
        EXPECT_EQ(status, DatabaseStatus::SUCCESS);
        EXPECT_EQ(db->Format(), "bdb_ro");
        EXPECT_EQ(db->Files(), std::vector<fs::path>{data_file});
        EXPECT_EQ(db->Filename(), fs::PathToUtf8String(data_file));
        // The database object is still alive here, so it must not keep its file open between uses.
        EXPECT_TRUE(DescriptorsOpenOn(data_file).empty());
        // The cast is not checked at run time; it relies on the required format making
        // MakeDatabase return this type.
        EXPECT_EQ(RecordsOf(static_cast<const BerkeleyRODatabase&>(*db)).size(), 10u);
    }
}

TEST_F(BerkeleyROOpen, MakeDatabaseReportsTheReadersFailure)
{
    const fs::path broken{m_dir.path() / "broken"};
    fs::create_directories(broken);
    fs::copy_file(FIXTURES / "bad_version.dat", broken / "wallet.dat");
    const std::vector<std::pair<fs::path, std::string>> cases{
        {broken, "Unsupported BDB data file version number"},
        {m_dir.path() / "missing", "BerkeleyRODatabase: Failed to open database file"},
    };
    for (const auto& [path, text] : cases) {
        DatabaseStatus status{DatabaseStatus::SUCCESS};
        bilingual_str error;
        EXPECT_EQ(Make(path, status, error), nullptr);
        EXPECT_EQ(status, DatabaseStatus::FAILED_LOAD);
        EXPECT_EQ(error.original, text);
    }
    // A reader that gives up halfway must release the file as well.
    EXPECT_TRUE(DescriptorsOpenOn(broken / "wallet.dat").empty());
}

class BerkeleyROBatchTest : public ::testing::Test
{
protected:
    BerkeleyRODatabase m_db{FIXTURES / "prefix_keys.dat"};
    // Declared after m_db because it is made from it; members are destroyed in reverse order, so
    // the batch goes first.
    std::unique_ptr<DatabaseBatch> m_batch{m_db.MakeBatch()};
};

TEST_F(BerkeleyROBatchTest, ReadKeyReplacesTheValueOnlyWhenFound)
{
    DataStream value{Stream("untouched")};
    EXPECT_FALSE(m_batch->ReadKey(Stream("abx"), value));
    EXPECT_EQ(value.str(), "untouched");

    // The key is the unread part of its stream; the value's unread bytes and position go.
    DataStream key{Stream("zzab")};
    // Skipping two bytes of "zzab" leaves "ab" as the key. Skipping three of "untouched" leaves
    // "ouched" unread, and none of that may remain in front of "AB".
    key.ignore(2);
    value.ignore(3);
    ASSERT_TRUE(m_batch->ReadKey(std::move(key), value));
    EXPECT_EQ(value.str(), "AB");
    EXPECT_TRUE(m_batch->HasKey(Stream("abc")));
    // Lookup is by the whole key: "abcd" is absent although "abc" is present.
    EXPECT_FALSE(m_batch->HasKey(Stream("abcd")));
}

TEST_F(BerkeleyROBatchTest, WritesSucceedWithoutStoringAndEverythingElseIsRefused)
{
    // Covers both cases of a write that reports success: an existing key with overwriting allowed
    // and a new key without it. The reads that follow show that neither changed anything.
    EXPECT_TRUE(m_batch->WriteKey(Stream("ab"), Stream("new"), true));
    EXPECT_TRUE(m_batch->WriteKey(Stream("zz"), Stream("new"), false));
    DataStream value;
    ASSERT_TRUE(m_batch->ReadKey(Stream("ab"), value));
    EXPECT_EQ(value.str(), "AB");
    EXPECT_FALSE(m_batch->HasKey(Stream("zz")));

    EXPECT_FALSE(m_batch->EraseKey(Stream("ab")));
    EXPECT_FALSE(m_batch->ErasePrefix(Bytes("a")));
    EXPECT_FALSE(m_batch->TxnBegin());
    EXPECT_FALSE(m_batch->TxnCommit());
    EXPECT_FALSE(m_batch->TxnAbort());
    EXPECT_FALSE(m_batch->HasActiveTxn());
    EXPECT_FALSE(m_db.Rewrite());
    EXPECT_EQ(RecordsOf(m_db).size(), 5u);
}

TEST_F(BerkeleyROBatchTest, CursorsWalkTheirRangeInKeyOrderAndAppend)
{
    // Next appends to its streams, so the key is cleared after each step; otherwise the second
    // entry would read "ababc". The value is not looked at and may grow. Any status other than
    // MORE ends the walk.
    const auto walk = [](DatabaseCursor& cursor) {
        std::vector<std::string> keys;
        DataStream key, value;
        while (cursor.Next(key, value) == DatabaseCursor::Status::MORE) {
            keys.push_back(key.str());
            key.clear();
        }
        return keys;
    };
    // The range ends where the prefix stops matching: "a" sorts before it and "ac" after it, and
    // both are left out. An empty prefix gives the same walk as the plain cursor.
    EXPECT_EQ(walk(*m_batch->GetNewPrefixCursor(Bytes("ab"))), (std::vector<std::string>{"ab", "abc", "abd"}));
    EXPECT_EQ(walk(*m_batch->GetNewPrefixCursor(Bytes("abcd"))), std::vector<std::string>{});
    EXPECT_EQ(walk(*m_batch->GetNewPrefixCursor({})), (std::vector<std::string>{"a", "ab", "abc", "abd", "ac"}));
    EXPECT_EQ(walk(*m_batch->GetNewCursor()), (std::vector<std::string>{"a", "ab", "abc", "abd", "ac"}));

    auto cursor{m_batch->GetNewPrefixCursor(Bytes("ac"))};
    DataStream key{Stream("k:")}, value{Stream("v:")};
    ASSERT_EQ(cursor->Next(key, value), DatabaseCursor::Status::MORE);
    EXPECT_EQ(key.str(), "k:ac");
    EXPECT_EQ(value.str(), "v:AC");
    // An exhausted cursor keeps answering DONE, and the key stream stays as the last successful
    // step left it.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(cursor->Next(key, value), DatabaseCursor::Status::DONE);
    EXPECT_EQ(key.str(), "k:ac");
}

class BerkeleyROBackup : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Works on a copy because one test names the source itself as the backup target, which
        // must not put the shared fixture at risk.
        fs::copy_file(FIXTURES / "main_little_4096.dat", m_source);
    }

    TempDir m_dir;
    const fs::path m_source{m_dir.path() / "source.dat"};
};

TEST_F(BerkeleyROBackup, CopiesIntoADirectoryReplacingTheOldCopy)
{
    const BerkeleyRODatabase db{m_source};
    const fs::path target{m_dir.path() / "backups"};
    fs::create_directories(target);
    ASSERT_TRUE(WriteRaw(target / "wallet.dat", "older copy"));
    LogCapture log;
    // Given a directory, Backup writes wallet.dat inside it, although the source is called
    // source.dat.
    ASSERT_TRUE(db.Backup(fs::PathToUtf8String(target)));
    EXPECT_EQ(ReadRaw(target / "wallet.dat"), ReadRaw(m_source));
    // Nothing but the finished copy may remain, so a temporary file left behind would fail here.
    EXPECT_EQ(NamesIn(target), std::set<std::string>{"wallet.dat"});
    EXPECT_EQ(log.Count("copied " + fs::PathToUtf8String(m_source) + " to " + fs::PathToUtf8String(target / "wallet.dat")), 1u);
}

TEST_F(BerkeleyROBackup, RefusesTheSourceAndReportsCopyErrors)
{
    const BerkeleyRODatabase db{m_source};
    LogCapture log;
    EXPECT_FALSE(db.Backup(fs::PathToUtf8String(m_source)));
    EXPECT_EQ(log.Count("cannot backup to wallet source file " + fs::PathToUtf8String(m_source)), 1u);
    EXPECT_EQ(ReadRaw(m_source), ReadRaw(FIXTURES / "main_little_4096.dat"));

    const fs::path nowhere{m_dir.path() / "missing" / "copy.dat"};
    EXPECT_FALSE(db.Backup(fs::PathToUtf8String(nowhere)));
    EXPECT_EQ(log.Count("error copying " + fs::PathToUtf8String(m_source) + " to " + fs::PathToUtf8String(nowhere) + " - No such file or directory"), 1u);
}

// Runs under a file-size limit (see BackupThatCannotFinishLeavesTheOldCopy).
TEST(BerkeleyROBackupChild, BacksUpUnderAFileSizeLimit)
{
    const std::optional<fs::path> dir{ChildDirectory()};
    if (!dir) GTEST_SKIP() << "child-only test";
    const BerkeleyRODatabase db{*dir / "source.dat"};
    // The default action of SIGXFSZ ends the process. Ignored, it lets the write over the limit
    // fail with an error, so that Backup can return and its answer be reported.
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit{};
    ::getrlimit(RLIMIT_FSIZE, &limit);
    // Only the soft limit is lowered; the hard limit keeps the value just read.
    limit.rlim_cur = 4096;
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) {
        ReportToParent("setrlimit failed");
        return;
    }
    ReportToParent(db.Backup(fs::PathToUtf8String(*dir / "backup.dat")) ? "true" : "false");
}

TEST_F(BerkeleyROBackup, BackupThatCannotFinishLeavesTheOldCopy)
{
    // A source that fits within the child's 4096-byte limit would be copied whole, and the failure
    // would never happen.
    ASSERT_GT(fs::file_size(m_source), 4096u);
    ASSERT_TRUE(WriteRaw(m_dir.path() / "backup.dat", "older copy"));
    // The child works in this fixture's directory, so the names source.dat and backup.dat must be
    // the same on both sides.
    ChildProcess child{"BerkeleyROBackupChild.BacksUpUnderAFileSizeLimit", m_dir.path()};
    const std::optional<std::string> answer{child.ReadLine()};
    const int status{child.Wait()};
    // A normal exit shows that the limit was met as a write error and did not kill the child, so
    // "false" is Backup's own result.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(answer, "false");
    EXPECT_EQ(ReadRaw(m_dir.path() / "backup.dat"), "older copy");
    // The partly written copy must be gone too, leaving just the two files that were there before.
    EXPECT_EQ(NamesIn(m_dir.path()), (std::set<std::string>{"backup.dat", "source.dat"}));
}

} // namespace
} // namespace wallet
