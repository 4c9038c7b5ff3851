/*
 * Drives the SQLite wallet database over real files in a temporary folder, from opening and
 * locking through records, cursors and transactions to recovery after a kill. A test opens a
 * database through the fixture's Make, which expects success, or calls the factory directly when
 * it expects a refusal, and then works through batches that share the database's one connection.
 * File locks look different from another process, so several tests start a child that runs one of
 * the SQLiteChild tests and reports back in single lines. The chain parameters are process-wide
 * and must be selected before an open, since they give the file's application id. Batches and
 * cursors have to go before the database they came from.
 */
#include <wallet/record_snapshot.h>
#include <wallet/sqlite.h>
#include <wallet/sqlite_vfs.h>

#include <chainparams.h>
#include <streams.h>
#include <test/util/chain_params.h>
#include <test/util/file_helpers.h>
#include <test/util/kill_child.h>
#include <test/util/log_capture.h>
#include <test/util/sqlite_access.h>
#include <test/wallet/wallet_test_files.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <iostream>
#include <latch>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace wallet {
namespace {

using Bytes = std::vector<std::byte>;

// Turns byte literals into the key and value type used throughout. An empty list gives an empty
// vector, which the tests use both as the empty key and as the prefix that matches all keys.
Bytes B(std::initializer_list<uint8_t> b)
{
    return Bytes(reinterpret_cast<const std::byte*>(b.begin()), reinterpret_cast<const std::byte*>(b.end()));
}

// Builds a fresh stream for each call, because the batch methods take the key as an rvalue and a
// stream carries a read position.
DataStream Stream(const Bytes& b)
{
    return DataStream{std::span<const std::byte>{b}};
}

// Copies what is still unread, since a stream's begin() follows its read position: after one byte
// is read from 77 01, this gives 01.
Bytes ToBytes(const DataStream& s)
{
    return Bytes(s.begin(), s.end());
}

/** The records a cursor yields, in the order it yields them. */
std::vector<std::pair<Bytes, Bytes>> WalkInOrder(DatabaseCursor& cursor)
{
    // Keeps the cursor's order and any duplicates, which the map made by Walk would hide.
    std::vector<std::pair<Bytes, Bytes>> records;
    while (true) {
        DataStream key, value;
        const auto status{cursor.Next(key, value)};
        if (status != DatabaseCursor::Status::MORE) {
            // Ending in any status but DONE is recorded as a failure, yet the records gathered so
            // far are still returned, so the caller's comparison also shows how far the walk got.
            EXPECT_EQ(status, DatabaseCursor::Status::DONE);
            break;
        }
        records.emplace_back(ToBytes(key), ToBytes(value));
    }
    return records;
}

/** The rows a query yields on the database's own connection, or -1 when it fails. */
int CountRows(SQLiteDatabase& db, const char* sql)
{
    sqlite3_stmt* stmt{nullptr};
    if (sqlite3_prepare_v2(db.m_db, sql, -1, &stmt, nullptr) != SQLITE_OK) return -1;
    int rows{0};
    int res;
    while ((res = sqlite3_step(stmt)) == SQLITE_ROW) ++rows;
    sqlite3_finalize(stmt);
    // The loop ends on the first result that is not a row. Anything but SQLITE_DONE is an error
    // partway, and -1 keeps a partial count from passing for a real one.
    return res == SQLITE_DONE ? rows : -1;
}

// Gives each test its own folder and regtest parameters. The helpers wrap the stream-based batch
// interface in plain byte vectors.
class SQLiteTest : public ::testing::Test
{
protected:
    void SetUp() override { SelectChainParams(ChainType::REGTEST); }

    // The path names the wallet's folder, which need not exist yet; the data file in it is
    // wallet.dat. A failure is recorded here with its message and null is returned, so callers
    // still assert the result before they use it.
    std::unique_ptr<SQLiteDatabase> Make(const fs::path& path, DatabaseOptions options = {})
    {
        DatabaseStatus status;
        bilingual_str error;
        auto db{MakeSQLiteDatabase(path, options, status, error)};
        EXPECT_NE(db, nullptr) << error.original;
        return db;
    }

    static bool Write(DatabaseBatch& batch, const Bytes& key, const Bytes& value, bool overwrite = true)
    {
        return batch.WriteKey(Stream(key), Stream(value), overwrite);
    }
    // The optional keeps a missing key apart from a key whose value is empty.
    static std::optional<Bytes> Read(DatabaseBatch& batch, const Bytes& key)
    {
        DataStream value;
        if (!batch.ReadKey(Stream(key), value)) return std::nullopt;
        return ToBytes(value);
    }
    // Sorts the records by key, for tests that ask which records exist and not in which order.
    // Where order matters, WalkInOrder is compared directly.
    static std::map<Bytes, Bytes> Walk(DatabaseCursor& cursor)
    {
        const std::vector<std::pair<Bytes, Bytes>> records{WalkInOrder(cursor)};
        return {records.begin(), records.end()};
    }

    // Follows the chain that is selected at the time of the call, so it gives regtest's id just
    // because SetUp selected regtest.
    uint32_t RegtestId() const { return ApplicationIdOf(GetChainParams().messageStart); }

    TempDir m_dir;
};

TEST_F(SQLiteTest, NewFileCarriesTableAndHeaderAndReopensUnchanged)
{
    const fs::path wallet{m_dir.path() / "w"};
    {
        auto db{Make(wallet)};
        ASSERT_TRUE(db);
        EXPECT_EQ(CountRows(*db, "SELECT name FROM sqlite_master WHERE type = 'table' AND name = 'main'"), 1);
        // No descriptor of the wallet file may reach a child process.
        const auto fds{DescriptorsOpenOn(wallet / "wallet.dat")};
        ASSERT_FALSE(fds.empty());
        // A descriptor without this flag would live on in any program the process starts, and an
        // flock taken through it would then outlast the database.
        for (const int fd : fds) EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC) << fd;
    }
    const std::string first{ReadRaw(wallet / "wallet.dat")};
    ASSERT_GE(first.size(), 512u);
    const MessageStartChars& start{GetChainParams().messageStart};
    // SQLite stores the application id at offset 68 as a big-endian number, so the id made from
    // the message start bytes shows up as those bytes in their own order. The four zero bytes at
    // offset 60 are the user version, 0.
    EXPECT_EQ(first.substr(68, 4), std::string(start.begin(), start.end()));
    EXPECT_EQ(first.substr(60, 4), std::string(4, '\0'));
    EXPECT_TRUE(IsSQLiteFile(wallet / "wallet.dat"));
    {
        auto db{Make(wallet)};
        ASSERT_TRUE(db);
    }
    // Reopening created nothing and rewrote no header field (the change counter at 24 included).
    EXPECT_EQ(ReadRaw(wallet / "wallet.dat"), first);
}

TEST_F(SQLiteTest, VerifyRefusesOtherChainAndSchemaVersion)
{
    // Each case spoils one header field and leaves the other right, so the message proves which
    // check refused the file.
    const struct {
        const char* name;
        uint32_t app_id;
        int user_version;
        std::string message;
    } cases[]{
        {"main chain", ApplicationIdOf(BuildChainParams(ChainType::MAIN)->messageStart), 0,
         tinyformat::FormatToString("SQLiteDatabase: Unexpected application id. Expected %u, got %u", ApplicationIdOf(GetChainParams().messageStart), ApplicationIdOf(BuildChainParams(ChainType::MAIN)->messageStart))},
        {"version 1", RegtestId(), 1, "SQLiteDatabase: Unknown sqlite wallet schema version 1. Only version 0 is supported"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path wallet{m_dir.path() / c.name};
        fs::create_directories(wallet);
        ASSERT_TRUE(WriteSQLiteWallet(wallet / "wallet.dat", c.app_id, c.user_version));
        DatabaseStatus status;
        bilingual_str error;
        // These files open and lock without trouble and are refused for their content, hence
        // FAILED_VERIFY where a lock or permission problem gives FAILED_LOAD.
        EXPECT_EQ(MakeSQLiteDatabase(wallet, DatabaseOptions{}, status, error), nullptr);
        EXPECT_EQ(status, DatabaseStatus::FAILED_VERIFY);
        EXPECT_EQ(error.original, c.message);
        EXPECT_EQ(error.translated, c.message);
    }
    // The main chain's id has its top bit set: written and read back as an unsigned number.
    EXPECT_GE(ApplicationIdOf(BuildChainParams(ChainType::MAIN)->messageStart), 0x80000000u);
}

TEST_F(SQLiteTest, SecondOpenIsRefusedUntilTheFirstCloses)
{
    const fs::path wallet{m_dir.path() / "w"};
    const std::string lock_message{"SQLiteDatabase: Unable to obtain an exclusive lock on the database, is it being used by another instance of Zeltar Core?\n"};
    auto first{Make(wallet)};
    ASSERT_TRUE(first);
    DatabaseStatus status;
    bilingual_str error;
    // This attempt comes from the same process, where SQLite's record locks would not conflict by
    // themselves, so the refusal has to come from the program's own bookkeeping or lock.
    EXPECT_EQ(MakeDatabase(wallet, DatabaseOptions{}, status, error), nullptr);
    EXPECT_EQ(status, DatabaseStatus::FAILED_LOAD);
    EXPECT_EQ(error.original, lock_message);
    // Neither that attempt nor a listing may drop the lock: closing any descriptor of the file
    // would release this process's locks on it, so another process could then open the wallet.
    EXPECT_EQ(ListDatabases(m_dir.path()).size(), 1u);

    {
        ChildProcess child{"SQLiteChild.OpensAndReports", m_dir.path()};
        // The child strips the final newline, as its report must be one line, so the expected text
        // drops its last character too. The number is the status enum's value as the child prints
        // it.
        EXPECT_EQ(child.ReadLine(), "status 8 " + lock_message.substr(0, lock_message.size() - 1));
    }
    first.reset();
    // The error still holds the refusal: a verified open must not mistake it for its own.
    EXPECT_NE(MakeDatabase(wallet, DatabaseOptions{}, status, error), nullptr) << error.original;
    EXPECT_EQ(status, DatabaseStatus::SUCCESS);
}

TEST_F(SQLiteTest, ADescriptorOpenedBeforeTheDatabaseIsClosedAfterIt)
{
    const fs::path wallet{m_dir.path() / "w"};
    const fs::path file{wallet / "wallet.dat"};
    const std::string lock_message{"SQLiteDatabase: Unable to obtain an exclusive lock on the database, is it being used by another instance of Zeltar Core?"};
    // Counts this process's descriptors of the file by comparing what each entry under
    // /proc/self/fd leads to, so the name used to open it does not matter. Entries that can't be
    // compared, such as sockets or a descriptor closed meanwhile, give an error that is ignored
    // and are not counted.
    const auto descriptors_of_file{[&file] {
        size_t count{0};
        std::error_code code;
        for (fs::directory_iterator entry{"/proc/self/fd", code}, end; !code && entry != end; entry.increment(code)) {
            std::error_code ignored;
            if (fs::equivalent(entry->path(), file, ignored)) ++count;
        }
        return count;
    }};
    // Creates the file and closes it again, so the two opens below find something and the count
    // starts from zero.
    Make(wallet).reset();
    ASSERT_EQ(descriptors_of_file(), 0u);

    // Opened outside SQLite before the database opened the file: closed at once, each would drop its lock.
    std::FILE* const stream{std::fopen(file.c_str(), "rbe")};
    ASSERT_NE(stream, nullptr);
    const int fd{::open(file.c_str(), O_RDONLY | O_CLOEXEC)};
    ASSERT_GE(fd, 0);
    auto db{Make(wallet)};
    ASSERT_TRUE(db);
    // Includes the stream and the plain descriptor besides the database's own, and is the figure
    // that must not drop when the two are handed over for closing.
    const size_t with_database{descriptors_of_file()};
    CloseKeepingSQLiteLocks(stream);
    CloseKeepingSQLiteLocks(fd);
    {
        ChildProcess child{"SQLiteChild.OpensAndReports", m_dir.path()};
        EXPECT_EQ(child.ReadLine(), "status 8 " + lock_message);
    }
    // The count is unchanged, so both closes were put off. A real close of either would have
    // released this process's record locks on the file.
    EXPECT_EQ(descriptors_of_file(), with_database);
    EXPECT_EQ(Read(*db->MakeBatch(), B({0x01})), std::nullopt);

    // They go with the database; without one, a close is immediate.
    db.reset();
    // Closing the database also closes the descriptors it was holding back; nothing is left open
    // for the rest of the process's life.
    EXPECT_EQ(descriptors_of_file(), 0u);
    const int later{::open(file.c_str(), O_RDONLY | O_CLOEXEC)};
    ASSERT_GE(later, 0);
    CloseKeepingSQLiteLocks(later);
    EXPECT_EQ(descriptors_of_file(), 0u);
}

// Opens <dir>/w and reports the status and error; the permission case drops root first.
TEST(SQLiteChild, OpensAndReports)
{
    // The folder is present just when a parent test started this process for the purpose. In an
    // ordinary run the test skips itself, so running the whole suite does not try to open a wallet
    // that isn't there.
    const std::optional<fs::path> dir{ChildDirectory()};
    if (!dir) GTEST_SKIP() << "child-only test";
    SelectChainParams(ChainType::REGTEST);
    // Root passes permission checks whatever the mode bits say, so a read-only file would look
    // writable to it. The parent asks for the drop through the environment; if it can't be done,
    // the report says so and the parent's comparison fails with a clear text.
    if (std::getenv("ZELTAR_TEST_DROP_ROOT") && !DropRootIfRoot()) {
        ReportToParent("cannot drop root");
        return;
    }
    DatabaseStatus status{DatabaseStatus::SUCCESS};
    bilingual_str error;
    auto db{MakeDatabase(*dir / "w", DatabaseOptions{}, status, error)};
    std::string text{error.original};
    // The parent reads one line, so a message that ends in a newline is cut to fit. On success the
    // text is empty and the report is "status 0 " with its trailing space.
    if (!text.empty() && text.back() == '\n') text.pop_back();
    ReportToParent("status " + std::to_string(static_cast<int>(status)) + " " + text);
}

// Takes <dir>/w/wallet.dat with SQLite alone, as any program that knows nothing of our flock
// would: "busy" while SQLite's own lock holds it, "taken" when it got in (and let go at once).
TEST(SQLiteChild, TakesTheFileWithSQLiteAlone)
{
    const std::optional<fs::path> dir{ChildDirectory()};
    if (!dir) GTEST_SKIP() << "child-only test";
    sqlite3* db{nullptr};
    if (sqlite3_open_v2((*dir / "w" / "wallet.dat").c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
        // SQLite hands back a handle even when an open fails, and that handle has to be closed as
        // well.
        sqlite3_close(db);
        ReportToParent("cannot open");
        return;
    }
    // Without waiting, the answer reflects the locks as they are at this moment.
    sqlite3_busy_timeout(db, 0);
    const int res{sqlite3_exec(db, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr)};
    if (res == SQLITE_OK) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    // The low byte is the primary result code, so an extended form of SQLITE_BUSY also counts as
    // busy. Any other failure is reported with its number, and so can't be mistaken for either
    // answer.
    ReportToParent(res == SQLITE_OK ? "taken" : (res & 0xff) == SQLITE_BUSY ? "busy" : "error " + std::to_string(res));
}

TEST_F(SQLiteTest, AReaderThatOpenedTheFileBeforeTheDatabaseKeepsItsLockWhenDone)
{
    const fs::path wallet{m_dir.path() / "w"};
    const fs::path file{wallet / "wallet.dat"};
    Make(wallet).reset();
    // A reader of ours (importmempool, loadtxoutset aimed at the file) got its stream just before
    // a load of the wallet; it ends, as every reader does, by its AutoFile going out of scope.
    std::optional<AutoFile> reader;
    {
        const util::Result<std::FILE*> opened{OpenForReading(file, Readable::RegularFile, FinalLink::Follow)};
        ASSERT_TRUE(opened && *opened);
        // From here the AutoFile owns the stream, and destroying it is the close under test.
        reader.emplace(*opened);
    }
    auto db{Make(wallet)};
    ASSERT_TRUE(db);
    // Happens while the database is open. Were the descriptor closed at once, the child below
    // would report "taken".
    reader.reset();
    ASSERT_TRUE(HandDirectoryToChild(m_dir.path()));
    {
        ChildProcess child{"SQLiteChild.TakesTheFileWithSQLiteAlone", m_dir.path()};
        EXPECT_EQ(child.ReadLine(), "busy");
    }
    db.reset();
    ChildProcess child{"SQLiteChild.TakesTheFileWithSQLiteAlone", m_dir.path()};
    // The lock went with the database, and so did the reader's descriptor; a leftover lock of
    // either would show here as "busy".
    EXPECT_EQ(child.ReadLine(), "taken");
}

TEST_F(SQLiteTest, APlainCloseOfTheFileLeavesTheGuardBetweenProgramsInPlace)
{
    const fs::path wallet{m_dir.path() / "w"};
    auto db{Make(wallet)};
    ASSERT_TRUE(db);
    ASSERT_TRUE(Write(*db->MakeBatch(), B({0x01}), B({0x02})));
    // What a file dialog does when it shows the folder: it reads the file's start and closes it,
    // which drops every record lock SQLite holds on the file in this process.
    const int fd{::open((wallet / "wallet.dat").c_str(), O_RDONLY | O_CLOEXEC)};
    ASSERT_GE(fd, 0);
    ::close(fd);
    {
        ChildProcess child{"SQLiteChild.TakesTheFileWithSQLiteAlone", m_dir.path()};
        // Confirms the premise first: POSIX record locks go when the process closes any descriptor
        // of the file. Without this step the next check could pass on SQLite's lock alone and
        // prove nothing about the flock.
        ASSERT_EQ(child.ReadLine(), "taken") << "the close was expected to drop SQLite's own lock";
    }
    {
        ChildProcess child{"SQLiteChild.OpensAndReports", m_dir.path()};
        // An flock belongs to the open file description that took it, so closing another
        // descriptor leaves it standing, and a second wallet program is still kept out.
        EXPECT_EQ(child.ReadLine(), "status 8 SQLiteDatabase: Unable to obtain an exclusive lock on the database, is it being used by another instance of Zeltar Core?");
    }
    EXPECT_EQ(Read(*db->MakeBatch(), B({0x01})), B({0x02}));
    db.reset();
    // Given up with the database: the next program gets in.
    ChildProcess child{"SQLiteChild.OpensAndReports", m_dir.path()};
    EXPECT_EQ(child.ReadLine(), "status 0 ");
}

TEST_F(SQLiteTest, TheFileHelperNeitherOpensNorSweepsALoadedDatabasesFiles)
{
    const fs::path wallet{m_dir.path() / "w"};
    const fs::path file{wallet / "wallet.dat"};
    const fs::path journal{wallet / "wallet.dat-journal"};
    const fs::path other{m_dir.path() / "other"};
    ASSERT_TRUE(fs::create_directories(other));
    auto db{Make(wallet)};
    ASSERT_TRUE(db);
    ASSERT_TRUE(Write(*db->MakeBatch(), B({0x01}), B({0x02})));
    // An exclusive connection keeps its journal between transactions.
    ASSERT_TRUE(fs::is_regular_file(journal));
    // The links reach the same inode under other names, so the refusals below have to go by the
    // file's identity and not by its path.
    fs::create_hard_link(file, other / "hard.dat");
    fs::create_hard_link(journal, other / "hard-journal");
    fs::create_symlink(file, other / "link.dat");
    // A hard link under the name a killed write of other/w.bak would have left.
    fs::path temporary;
    {
        // The name has to be one the helper would produce, so it is taken from a real temporary
        // file. That file must be gone when the scope ends, because making the hard link fails on
        // a name that exists.
        auto temp{CreateTemporaryFile(other / "w.bak")};
        ASSERT_TRUE(temp);
        temporary = temp->Path();
    }
    fs::create_hard_link(file, temporary);
    WriteRaw(other / "source", "x");

    // Reduces results of different types to one string, so that a wrong success shows up as
    // "opened" beside the expected refusal.
    const auto reason_of{[](const auto& result) { return result ? std::string{"opened"} : util::ErrorString(result).original; }};
    for (const fs::path& path : {file, journal, other / "hard.dat", other / "hard-journal", other / "link.dat", temporary}) {
        SCOPED_TRACE(path.native());
        const std::string refused{"'" + fs::PathToUtf8String(path) + "' is the database of a loaded wallet"};
        EXPECT_EQ(reason_of(OpenForReading(path, Readable::RegularFile, FinalLink::Follow)), refused);
        EXPECT_EQ(reason_of(OpenDescriptorForReading(path, Readable::AlsoDevicesAndFifos, FinalLink::Follow)), refused);
        EXPECT_EQ(reason_of(OpenForUpdating(path, FinalLink::Follow)), refused);
        EXPECT_EQ(reason_of(OpenForAppending(path, FinalLink::Follow, AppendTo::RegularFile)), refused);
        if (path != other / "link.dat") {
            EXPECT_EQ(reason_of(CreateTemporaryFile(path)), refused);
            EXPECT_EQ(reason_of(MoveIntoPlace(other / "source", path)), refused);
            // Written in place, as an init script's file would be: refused before anything is written.
            EXPECT_EQ(reason_of(WriteIntoPreparedFile(path, "1\n", std::nullopt)), refused);
        }
    }
    // The name fits an abandoned temporary file, which the sweep would normally delete. The file
    // behind it is the open database, so both the single removal and the sweep by target name must
    // leave it alone.
    EXPECT_FALSE(RemoveAbandonedTemporaryFile(temporary));
    EXPECT_EQ(RemoveStaleTemporaryFiles(other / "w.bak"), 0);
    EXPECT_TRUE(fs::exists(temporary));
    EXPECT_TRUE(fs::exists(other / "source"));

    ASSERT_TRUE(HandDirectoryToChild(m_dir.path()));
    {
        // Not one descriptor of the file was closed: SQLite's own lock still holds.
        ChildProcess child{"SQLiteChild.TakesTheFileWithSQLiteAlone", m_dir.path()};
        EXPECT_EQ(child.ReadLine(), "busy");
    }
    EXPECT_EQ(Read(*db->MakeBatch(), B({0x01})), B({0x02}));

    db.reset();
    // The same names work again after the close, which shows that the refusals depended on the
    // database being open and not on how the files are named or linked.
    const auto opened{OpenForReading(other / "hard.dat", Readable::RegularFile, FinalLink::Refuse)};
    ASSERT_TRUE(opened && *opened);
    std::fclose(*opened);
    EXPECT_TRUE(RemoveAbandonedTemporaryFile(temporary));
}

TEST_F(SQLiteTest, JournalNamesHoldingSomethingElseAreRefusedBeforeSQLiteOpens)
{
    const fs::path wallet{m_dir.path() / "w"};
    Make(wallet).reset();
    const fs::path target{m_dir.path() / "elsewhere"};
    WriteRaw(target, "");
    // A kind of thing that can sit at a side file's name: how to make it, and the type that must
    // still be found there after the refusal, neither removed nor replaced.
    struct Kind {
        std::string name;
        std::function<bool(const fs::path&)> make;
        fs::file_type type;
    };
    const std::vector<Kind> kinds{
        {"FIFO", [](const fs::path& p) { return ::mkfifo(p.c_str(), 0600) == 0; }, fs::file_type::fifo},
        {"link", [&](const fs::path& p) { return ::symlink(target.c_str(), p.c_str()) == 0; }, fs::file_type::symlink},
        {"directory", [](const fs::path& p) { return ::mkdir(p.c_str(), 0700) == 0; }, fs::file_type::directory},
        {"device", [](const fs::path& p) { return ::mknod(p.c_str(), S_IFCHR | 0600, ::makedev(1, 3)) == 0; }, fs::file_type::character},
    };
    for (const Kind& kind : kinds) {
        for (const char* suffix : {"-journal", "-wal", "-shm"}) {
            SCOPED_TRACE(kind.name + " at " + suffix);
            const fs::path side{fs::PathFromUtf8String(fs::PathToUtf8String(wallet / "wallet.dat") + suffix)};
            if (!kind.make(side)) {
                // A device node needs a privilege the test may not have, so that kind alone may be
                // left out. For the others, failing to create one is an error.
                ASSERT_EQ(kind.name, "device") << "cannot make a " << kind.name;
                std::cout << "[ SKIPPED  ] no device node without the right to make one\n";
                continue;
            }
            DatabaseStatus status;
            bilingual_str error;
            EXPECT_EQ(MakeSQLiteDatabase(wallet, DatabaseOptions{}, status, error), nullptr);
            EXPECT_EQ(status, DatabaseStatus::FAILED_LOAD);
            // The message names the very side file at fault, so a refusal caused by something else
            // would not pass.
            EXPECT_EQ(error.original, "SQLiteDatabase: '" + fs::PathToUtf8String(side) + "' is not a regular file");
            EXPECT_EQ(fs::symlink_status(side).type(), kind.type);
            // Clears the name for the next kind and suffix, and leaves the wallet openable for the
            // check after the loops.
            fs::remove(side);
        }
    }
    EXPECT_TRUE(Make(wallet));
    // The link kind pointed at this file. It is still empty, so nothing was written through the
    // link.
    EXPECT_EQ(ReadRaw(target), "");

    // Through a link at the data file's name SQLite keeps its journal beside what the link leads to.
    const fs::path linked{m_dir.path() / "linked"};
    ASSERT_TRUE(fs::create_directories(linked));
    fs::create_symlink(wallet / "wallet.dat", linked / "wallet.dat");
    const fs::path fifo{fs::PathFromUtf8String(fs::PathToUtf8String(wallet / "wallet.dat") + "-journal")};
    // mkfifo fails on an existing name, so any journal the successful open left behind is removed
    // first.
    fs::remove(fifo);
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    DatabaseStatus status;
    bilingual_str error;
    EXPECT_EQ(MakeSQLiteDatabase(linked, DatabaseOptions{}, status, error), nullptr);
    // The path reported lies in the real wallet's folder, although the open went through the
    // linked one: the check has to resolve the data file's link before it builds the journal's
    // name.
    EXPECT_EQ(error.original, "SQLiteDatabase: '" + fs::PathToUtf8String(fifo) + "' is not a regular file");
}

TEST_F(SQLiteTest, ReadOnlyFileIsRefused)
{
    const fs::path wallet{m_dir.path() / "w"};
    Make(wallet).reset();
    ASSERT_TRUE(HandDirectoryToChild(m_dir.path()));
    ASSERT_TRUE(HandDirectoryToChild(wallet));
    // Run as root, the file goes to the unprivileged id the child will switch to; otherwise the
    // call keeps the present owner. Either way the child owns the file, and the mode alone makes
    // it read-only.
    ASSERT_EQ(::chown((wallet / "wallet.dat").c_str(), ::geteuid() == 0 ? UNPRIVILEGED_ID : ::geteuid(), ::geteuid() == 0 ? UNPRIVILEGED_ID : ::getegid()), 0);
    ASSERT_EQ(::chmod((wallet / "wallet.dat").c_str(), 0444), 0);
    ::setenv("ZELTAR_TEST_DROP_ROOT", "1", 1);
    // The child takes the variable from the environment it is started with. Clearing it straight
    // afterwards keeps it from children that later tests start.
    ChildProcess child{"SQLiteChild.OpensAndReports", m_dir.path()};
    ::unsetenv("ZELTAR_TEST_DROP_ROOT");
    EXPECT_EQ(child.ReadLine(), "status 8 SQLiteDatabase: Database opened in readonly mode but read-write permissions are needed");
}

TEST_F(SQLiteTest, ADamagedFileIsNotTakenForALockedOne)
{
    const std::string lock_message{"SQLiteDatabase: Unable to obtain an exclusive lock on the database, is it being used by another instance of Zeltar Core?\n"};
    // Uses SQLite's own text for the result code, so the expectation follows the wording of the
    // linked library.
    const auto begin_failed{[](int code) { return std::string{"SQLiteDatabase: Unable to begin a transaction on the database: "} + sqlite3_errstr(code); }};
    struct Case {
        std::string what;
        std::function<void(std::string&)> damage;
        std::string message;
    };
    // Half a file keeps a good header that promises more pages than exist, which SQLite calls
    // corrupt. Overwriting the first 100 bytes destroys the header itself, so the file is no
    // longer taken for a database.
    const std::vector<Case> cases{
        {"truncated to half", [](std::string& bytes) { bytes.resize(bytes.size() / 2); }, begin_failed(SQLITE_CORRUPT)},
        {"first page overwritten", [](std::string& bytes) { std::fill(bytes.begin(), bytes.begin() + 100, '\x5a'); }, begin_failed(SQLITE_NOTADB)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path wallet{m_dir.path() / c.what};
        {
            auto db{Make(wallet)};
            ASSERT_TRUE(db);
            auto batch{db->MakeBatch()};
            // Enough pages that half the file is not a whole database.
            for (uint8_t i = 0; i < 40; ++i) ASSERT_TRUE(Write(*batch, B({i}), Bytes(1000, std::byte{i})));
        }
        // Read after the block above has closed the database, so the bytes are complete and no
        // connection is open on the file that is about to be rewritten.
        std::string bytes{ReadRaw(wallet / "wallet.dat")};
        c.damage(bytes);
        ASSERT_TRUE(WriteRaw(wallet / "wallet.dat", bytes));
        DatabaseStatus status;
        bilingual_str error;
        EXPECT_EQ(MakeSQLiteDatabase(wallet, DatabaseOptions{}, status, error), nullptr);
        EXPECT_EQ(status, DatabaseStatus::FAILED_LOAD);
        EXPECT_EQ(error.original, c.message);
    }
    // A sound file that another connection holds is still reported as locked.
    const fs::path held{m_dir.path() / "held"};
    // The counterpart to the damaged files: the error has to separate the two causes, not merely
    // change the wording for both.
    auto first{Make(held)};
    ASSERT_TRUE(first);
    DatabaseStatus status;
    bilingual_str error;
    EXPECT_EQ(MakeSQLiteDatabase(held, DatabaseOptions{}, status, error), nullptr);
    EXPECT_EQ(error.original, lock_message);
}

TEST_F(SQLiteTest, AFileInAReadOnlyDirectoryIsRefused)
{
    // The file itself is writable; its journal could not be created beside it.
    const fs::path wallet{m_dir.path() / "w"};
    Make(wallet).reset();
    const uid_t owner{::geteuid() == 0 ? UNPRIVILEGED_ID : ::geteuid()};
    const gid_t group{::geteuid() == 0 ? UNPRIVILEGED_ID : ::getegid()};
    ASSERT_TRUE(HandDirectoryToChild(m_dir.path()));
    ASSERT_EQ(::chown(wallet.c_str(), owner, group), 0);
    ASSERT_EQ(::chown((wallet / "wallet.dat").c_str(), owner, group), 0);
    ASSERT_EQ(::chmod(wallet.c_str(), 0555), 0);
    ::setenv("ZELTAR_TEST_DROP_ROOT", "1", 1);
    // Lives outside the child's scope so that the folder's mode can be put back before the result
    // is judged. Left at 0555, the folder could not be emptied by an ordinary user when the test's
    // directory is removed.
    std::optional<std::string> line;
    {
        ChildProcess child{"SQLiteChild.OpensAndReports", m_dir.path()};
        ::unsetenv("ZELTAR_TEST_DROP_ROOT");
        line = child.ReadLine();
    }
    ASSERT_EQ(::chmod(wallet.c_str(), 0755), 0);
    EXPECT_EQ(line, "status 8 SQLiteDatabase: Database opened in readonly mode but read-write permissions are needed");
}

TEST_F(SQLiteTest, RecordsAreReadWrittenAndErased)
{
    auto db{Make(m_dir.path() / "w")};
    ASSERT_TRUE(db);
    auto batch{db->MakeBatch()};
    LogCapture log;

    EXPECT_TRUE(Write(*batch, B({0x01}), B({0xaa})));
    // Without overwrite an existing key is refused and the old value stays.
    EXPECT_FALSE(Write(*batch, B({0x01}), B({0xbb}), /*overwrite=*/false));
    // The refusal comes from the table's rule against a second equal key, so it is logged as a
    // failed write. A missing key, tested below, logs nothing.
    EXPECT_EQ(log.Count("Unable to execute write statement: "), 1u);
    EXPECT_EQ(Read(*batch, B({0x01})), B({0xaa}));
    EXPECT_TRUE(Write(*batch, B({0x01}), B({0xcc}), /*overwrite=*/true));
    EXPECT_EQ(Read(*batch, B({0x01})), B({0xcc}));

    // Taken so that the next three calls can be shown to be silent: looking up or erasing an
    // absent key is ordinary, and the erase even returns true.
    const size_t lines_before{log.lines().size()};
    EXPECT_EQ(Read(*batch, B({0x02})), std::nullopt);
    EXPECT_FALSE(batch->HasKey(Stream(B({0x02}))));
    EXPECT_TRUE(batch->EraseKey(Stream(B({0x02}))));
    EXPECT_EQ(log.lines().size(), lines_before);

    // The empty key is a real, empty blob: not NULL, which the table would refuse.
    EXPECT_TRUE(Write(*batch, B({}), B({0x0e})));
    EXPECT_TRUE(batch->HasKey(Stream(B({}))));
    EXPECT_EQ(Read(*batch, B({})), B({0x0e}));
    EXPECT_EQ(CountRows(*db, "SELECT 1 FROM main WHERE key = x'' AND typeof(key) = 'blob'"), 1);
    EXPECT_TRUE(batch->EraseKey(Stream(B({}))));
    EXPECT_FALSE(batch->HasKey(Stream(B({}))));

    // ReadKey empties the value stream first; the key's read position is honoured and kept.
    DataStream value{std::span<const std::byte>{B({0x99, 0x98})}};
    DataStream key{std::span<const std::byte>{B({0x77, 0x01})}};
    uint8_t skipped;
    // Moves the read position past 77, so the key looked up is 01 and not 77 01.
    key >> skipped;
    EXPECT_TRUE(batch->ReadKey(std::move(key), value));
    EXPECT_EQ(ToBytes(value), B({0xcc}));
    DataStream key2{std::span<const std::byte>{B({0x77, 0x01})}};
    key2 >> skipped;
    // Looks at the stream after it was passed as an rvalue. It still holds its unread byte, so
    // HasKey neither consumed it nor moved it back to the start.
    const DataStream& key2_ref{key2};
    EXPECT_TRUE(batch->HasKey(std::move(key2)));
    EXPECT_EQ(ToBytes(key2_ref), B({0x01}));

    // The typed forms go through the same records.
    EXPECT_TRUE(batch->Write(std::string{"name"}, uint32_t{7}));
    uint32_t read_back{0};
    EXPECT_TRUE(batch->Read(std::string{"name"}, read_back));
    EXPECT_EQ(read_back, 7u);
    uint64_t too_wide{0};
    // Four bytes are stored and eight are asked for. The record exists, but decoding runs out of
    // data, and that too is reported as false.
    EXPECT_FALSE(batch->Read(std::string{"name"}, too_wide));
    EXPECT_TRUE(batch->Exists(std::string{"name"}));
    EXPECT_TRUE(batch->Erase(std::string{"name"}));
    EXPECT_FALSE(batch->Exists(std::string{"name"}));
}

TEST_F(SQLiteTest, FreePagesAreGivenBackOnlyWhenManyAndTheConnectionIsFree)
{
    const fs::path file{m_dir.path() / "w" / "wallet.dat"};
    const fs::path journal{m_dir.path() / "w" / "wallet.dat-journal"};
    auto db{Make(m_dir.path() / "w")};
    ASSERT_TRUE(db);
    auto batch{db->MakeBatch()};
    const Bytes value(700, std::byte{0x5a});
    // The number is spread over two bytes, high byte first, which keeps 2000 keys distinct; 1999
    // becomes 07 07 cf.
    const auto key{[](int i) { return B({0x07, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)}); }};
    // About 1.4 MB of values, enough that the share of free pages follows the share of erased
    // records closely.
    for (int i = 0; i < 2000; ++i) ASSERT_TRUE(Write(*batch, key(i), value));
    const auto erase{[&](int from, int to) {
        for (int i = from; i < to; ++i) ASSERT_TRUE(batch->EraseKey(Stream(key(i))));
    }};
    const auto kept_whole{[&](int from) {
        for (int i = from; i < 2000; ++i) {
            if (Read(*batch, key(i)) != value) return false;
        }
        return true;
    }};
    LogCapture log;

    // A fifth of the file free: kept.
    erase(0, 400);
    // Measured after the first erasure, and still the full size: erased records leave free pages
    // inside the file and do not shorten it.
    const auto before{fs::file_size(file)};
    EXPECT_FALSE(db->ReclaimFreePages());
    EXPECT_EQ(fs::file_size(file), before);

    // Now 1500 of 2000 records are gone, so about three quarters of the file is free and size no
    // longer stands in the way. The refusals that follow have other reasons.
    erase(400, 1500);
    // A transaction is open (VACUUM would fail inside it) or the connection only reads: kept whole.
    ASSERT_TRUE(batch->TxnBegin());
    EXPECT_FALSE(db->ReclaimFreePages());
    ASSERT_TRUE(batch->TxnCommit());
    ASSERT_EQ(sqlite3_exec(db->m_db, "PRAGMA query_only = 1", nullptr, nullptr, nullptr), SQLITE_OK);
    EXPECT_FALSE(db->ReclaimFreePages());
    EXPECT_EQ(fs::file_size(file), before);
    // One line for the open transaction and one for the read-only connection. The first refusal,
    // for too few free pages, is the normal case and adds none.
    EXPECT_EQ(log.Count("The free pages of "), 2u);
    EXPECT_TRUE(kept_whole(1500));
    ASSERT_EQ(sqlite3_exec(db->m_db, "PRAGMA query_only = 0", nullptr, nullptr, nullptr), SQLITE_OK);

    // A journal name that holds something else is refused as at open.
    fs::remove(journal);
    ASSERT_TRUE(fs::create_directory(journal));
    EXPECT_FALSE(db->ReclaimFreePages());
    EXPECT_EQ(log.Count("-journal' is not a regular file"), 1u);
    fs::remove(journal);

    EXPECT_TRUE(db->ReclaimFreePages());
    // A quarter of the records remains, so the file must end below a third of its former size; the
    // gap leaves room for partly filled pages.
    EXPECT_LT(fs::file_size(file), before / 3);
    EXPECT_TRUE(kept_whole(1500));
    // Nothing is left to give back, so a second call does not rewrite the file again.
    EXPECT_FALSE(db->ReclaimFreePages());
    // The connection still writes, and another open is still refused.
    EXPECT_TRUE(Write(*batch, key(0), value));
    DatabaseStatus status;
    bilingual_str error;
    // Rewriting the file must not cost the connection its lock, which this refused second open
    // checks.
    EXPECT_EQ(MakeSQLiteDatabase(m_dir.path() / "w", {}, status, error), nullptr);
    batch.reset();
    db.reset();
    auto reopened{Make(m_dir.path() / "w")};
    ASSERT_TRUE(reopened);
    auto reread{reopened->MakeBatch()};
    EXPECT_EQ(Read(*reread, key(1999)), value);
    EXPECT_EQ(Read(*reread, key(1)), std::nullopt);
}

TEST_F(SQLiteTest, PrefixCursorsAndErasureSelectExactlyThePrefix)
{
    auto db{Make(m_dir.path() / "w")};
    ASSERT_TRUE(db);
    auto batch{db->MakeBatch()};
    // The keys crowd the edges of prefix ranges. Keys with prefix 01 ff end before 02, so 02 00
    // must stay out; a prefix of nothing but ff bytes has no upper end at all, and ff fe must
    // still not match ff ff.
    const std::vector<Bytes> keys{B({0x01}), B({0x01, 0xfe, 0xff}), B({0x01, 0xff}), B({0x01, 0xff, 0x00}), B({0x01, 0xff, 0xff, 0xff}),
                                  B({0x02, 0x00}), B({0xff}), B({0xff, 0xff}), B({0xff, 0xff, 0x05}), B({0xff, 0xfe})};
    std::map<Bytes, Bytes> all;
    for (size_t i = 0; i < keys.size(); ++i) {
        ASSERT_TRUE(Write(*batch, keys[i], B({static_cast<uint8_t>(i)})));
        all.emplace(keys[i], B({static_cast<uint8_t>(i)}));
    }
    // Builds an expected result from the full record set. A key that was never written makes at()
    // throw, so a typing slip can't quietly shrink the expectation.
    const auto only = [&](std::vector<Bytes> selected) {
        std::map<Bytes, Bytes> m;
        for (const Bytes& k : selected) m.emplace(k, all.at(k));
        return m;
    };
    const struct {
        Bytes prefix;
        std::map<Bytes, Bytes> expected;
    } cases[]{
        {B({0x01, 0xff}), only({B({0x01, 0xff}), B({0x01, 0xff, 0x00}), B({0x01, 0xff, 0xff, 0xff})})},
        // Its end is 01 ff, not 01 ff 00, which would let in 01 ff itself.
        {B({0x01, 0xfe, 0xff}), only({B({0x01, 0xfe, 0xff})})},
        {B({0xff, 0xff}), only({B({0xff, 0xff}), B({0xff, 0xff, 0x05})})},
        {B({}), all},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.prefix.size());
        // A cursor from a prefix is expected to give the matching records and then stay at its
        // end, however often it is asked.
        auto cursor{batch->GetNewPrefixCursor(c.prefix)};
        ASSERT_TRUE(cursor);
        EXPECT_EQ(Walk(*cursor), c.expected);
        // Stays done, rather than starting the walk again.
        DataStream k, v;
        EXPECT_EQ(cursor->Next(k, v), DatabaseCursor::Status::DONE);
        EXPECT_EQ(cursor->Next(k, v), DatabaseCursor::Status::DONE);
    }
    {
        auto cursor{batch->GetNewCursor()};
        ASSERT_TRUE(cursor);
        EXPECT_EQ(Walk(*cursor), all);
    }

    EXPECT_TRUE(batch->ErasePrefix(B({0x01, 0xff})));
    auto rest{all};
    for (const Bytes& k : {B({0x01, 0xff}), B({0x01, 0xff, 0x00}), B({0x01, 0xff, 0xff, 0xff})}) rest.erase(k);
    {
        auto cursor{batch->GetNewCursor()};
        EXPECT_EQ(Walk(*cursor), rest);
    }
    // The empty prefix matches all keys, so this clears the table.
    EXPECT_TRUE(batch->ErasePrefix(B({})));
    {
        auto cursor{batch->GetNewCursor()};
        EXPECT_TRUE(Walk(*cursor).empty());
    }
}

TEST_F(SQLiteTest, TransactionsHoldTheWriteLockAndReadsDoNotWait)
{
    auto db{Make(m_dir.path() / "w")};
    ASSERT_TRUE(db);
    auto a{db->MakeBatch()};
    auto b{db->MakeBatch()};

    // Ending a transaction that was never begun is refused, and so is a second begin in the same
    // batch. A wait here would be the batch waiting for itself.
    EXPECT_FALSE(a->TxnCommit());
    EXPECT_FALSE(a->TxnAbort());
    ASSERT_TRUE(a->TxnBegin());
    EXPECT_FALSE(a->TxnBegin());
    EXPECT_TRUE(a->HasActiveTxn());
    ASSERT_TRUE(Write(*a, B({0x0a}), B({0x01})));

    // B reads A's uncommitted record on the shared connection, without waiting.
    EXPECT_EQ(Read(*b, B({0x0a})), B({0x01}));

    std::atomic<bool> write_done{false}, begin_done{false};
    // Counts the two threads in. It shows that they have started, not that they have reached the
    // lock, but the checks that follow hold in both cases: neither thread can finish while A has
    // the write lock.
    std::latch started{2};
    std::thread writer{[&] {
        started.count_down();
        EXPECT_TRUE(Write(*b, B({0x0b}), B({0x02})));
        write_done = true;
    }};
    auto c{db->MakeBatch()};
    std::thread beginner{[&] {
        started.count_down();
        EXPECT_TRUE(c->TxnBegin());
        begin_done = true;
        EXPECT_TRUE(c->TxnCommit());
    }};
    started.wait();
    // Both are blocked on the write lock while A holds it: it cannot be taken now.
    EXPECT_FALSE(db->m_write_semaphore.try_acquire());
    EXPECT_FALSE(write_done.load());
    EXPECT_FALSE(begin_done.load());
    // Frees the write lock. The two threads then get it one after the other in no fixed order, and
    // the joins below would hang if it were not passed on.
    ASSERT_TRUE(a->TxnCommit());
    writer.join();
    beginner.join();
    EXPECT_TRUE(write_done && begin_done);
    EXPECT_EQ(Read(*a, B({0x0b})), B({0x02}));
    EXPECT_TRUE(db->m_write_semaphore.try_acquire());
    // The probe above really took the lock, so it must be given back, or the next TxnBegin would
    // wait for ever.
    db->m_write_semaphore.release();

    // A batch destroyed inside a transaction rolls it back.
    LogCapture log;
    ASSERT_TRUE(a->TxnBegin());
    ASSERT_TRUE(Write(*a, B({0x0c}), B({0x03})));
    a.reset();
    EXPECT_EQ(log.Count("SQLiteBatch: Batch closed unexpectedly without the transaction being explicitly committed or aborted"), 1u);
    // The uncommitted record is gone, and the write below completes, so the destructor released
    // the lock as well as rolling back.
    EXPECT_EQ(Read(*b, B({0x0c})), std::nullopt);
    EXPECT_TRUE(Write(*b, B({0x0d}), B({0x04})));
}

TEST_F(SQLiteTest, InjectedTransactionFailuresKeepTheLockAsDocumented)
{
    auto db{Make(m_dir.path() / "w")};
    ASSERT_TRUE(db);
    auto other{db->MakeBatch()};
    LogCapture log;

    {
        SQLiteBatch batch{*db};
        // The handler makes the named statement fail and is installed on this one batch, so other
        // keeps working normally.
        batch.SetExecHandler(std::make_unique<FailingExecHandler>(std::set<std::string>{"BEGIN TRANSACTION"}));
        EXPECT_FALSE(batch.TxnBegin());
        EXPECT_FALSE(batch.HasActiveTxn());
        EXPECT_EQ(log.Count("SQLiteBatch: Failed to begin the transaction"), 1u);
        // This would block if the failed begin had kept the write lock.
        EXPECT_TRUE(Write(*other, B({0x01}), B({0x01})));
    }
    {
        SQLiteBatch batch{*db};
        batch.SetExecHandler(std::make_unique<FailingExecHandler>(std::set<std::string>{"COMMIT TRANSACTION"}));
        ASSERT_TRUE(batch.TxnBegin());
        ASSERT_TRUE(Write(batch, B({0x02}), B({0x02})));
        EXPECT_FALSE(batch.TxnCommit());
        EXPECT_EQ(log.Count("SQLiteBatch: Failed to commit the transaction"), 1u);
        // A failed commit leaves the transaction open and the lock held, so the caller can still
        // decide. The abort that follows is what drops the record and frees the lock.
        EXPECT_TRUE(batch.HasActiveTxn());
        EXPECT_FALSE(db->m_write_semaphore.try_acquire());
        EXPECT_TRUE(batch.TxnAbort());
        EXPECT_TRUE(db->m_write_semaphore.try_acquire());
        db->m_write_semaphore.release();
        EXPECT_EQ(Read(*other, B({0x02})), std::nullopt);
    }
    // No other batch is alive while the connection is closed and opened again below.
    other.reset();
    {
        // Every batch made afterwards fails its rollback; the reset connection drops the transaction.
        SQLiteTestAccess::SetExecHandlerFactory(*db, [] { return std::make_unique<FailingExecHandler>(std::set<std::string>{"ROLLBACK TRANSACTION"}); });
        auto batch{db->MakeBatch()};
        // The rollback in this batch's destructor will fail, so closing the connection is the
        // remaining way to get rid of the open transaction.
        ASSERT_TRUE(batch->TxnBegin());
        ASSERT_TRUE(Write(*batch, B({0x03}), B({0x03})));
        batch.reset();
        EXPECT_EQ(log.Count("SQLiteBatch: Batch closed and failed to abort transaction, resetting db connection.."), 1u);
        // Goes back to ordinary batches before the next one is made; a batch gets its handler when
        // it is created.
        SQLiteTestAccess::SetExecHandlerFactory(*db, nullptr);
    }
    auto after{db->MakeBatch()};
    EXPECT_EQ(Read(*after, B({0x03})), std::nullopt);
    // The record committed before the reset is still there and 03 is not, so the reset dropped the
    // open transaction and nothing else.
    EXPECT_EQ(Read(*after, B({0x01})), B({0x01}));
    EXPECT_TRUE(Write(*after, B({0x04}), B({0x04})));
    EXPECT_FALSE(db->HasActiveTxn());

    // A connection that refuses writes: every write is false with the warning.
    ASSERT_EQ(SQLiteTestAccess::Exec(*db, "PRAGMA query_only = ON"), SQLITE_OK);
    // Earlier steps may have logged the same line, so just the increase is tested.
    const size_t before{log.Count("Unable to execute write statement: ")};
    EXPECT_FALSE(Write(*after, B({0x05}), B({0x05})));
    EXPECT_EQ(log.Count("Unable to execute write statement: "), before + 1);
    ASSERT_EQ(SQLiteTestAccess::Exec(*db, "PRAGMA query_only = OFF"), SQLITE_OK);
    EXPECT_TRUE(Write(*after, B({0x05}), B({0x05})));
}

TEST_F(SQLiteTest, WritesOfATransactionSQLiteRolledBackAreRefused)
{
    auto db{Make(m_dir.path() / "w")};
    ASSERT_TRUE(db);
    auto batch{db->MakeBatch()};
    ASSERT_TRUE(batch->TxnBegin());
    ASSERT_TRUE(Write(*batch, B({0x01}), B({0x01})));
    // As SQLite does itself after some errors (a full disk, an I/O error).
    ASSERT_EQ(SQLiteTestAccess::Exec(*db, "ROLLBACK"), SQLITE_OK);
    // The batch still believes it is in its transaction, but SQLite is back in autocommit. A write
    // let through now would be committed alone, without the record 01 that was meant to go with
    // it.
    EXPECT_FALSE(Write(*batch, B({0x02}), B({0x02})));
    EXPECT_FALSE(batch->EraseKey(Stream(B({0x01}))));
    // The abort succeeds although SQLite has nothing left to roll back, and it puts the batch back
    // in order for the write at the end.
    EXPECT_TRUE(batch->TxnAbort());
    EXPECT_EQ(Walk(*batch->GetNewCursor()), (std::map<Bytes, Bytes>{}));
    EXPECT_TRUE(Write(*batch, B({0x03}), B({0x03}))) << "outside a transaction writes go on";
}

TEST_F(SQLiteTest, OptionsLibraryAndFiles)
{
    LogCapture log;
    DatabaseOptions unsafe;
    unsafe.use_unsafe_sync = true;
    auto db{Make(m_dir.path() / "w", unsafe)};
    ASSERT_TRUE(db);
    EXPECT_EQ(log.Count("SQLite is configured to not wait for data to be flushed to disk. Data loss and corruption may occur."), 1u);
    // Opening again goes through the setup once more, so the warning appears a second time and the
    // setting still has to be in force for the query below.
    db->Open();
    EXPECT_EQ(log.Count("SQLite is configured to not wait for data to be flushed to disk. Data loss and corruption may occur."), 2u);
    sqlite3_stmt* stmt{nullptr};
    ASSERT_EQ(sqlite3_prepare_v2(db->m_db, "PRAGMA synchronous", -1, &stmt, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
    // SQLite reports synchronous OFF as 0.
    EXPECT_EQ(sqlite3_column_int(stmt, 0), 0);
    sqlite3_finalize(stmt);

    LogDBInfo();
    EXPECT_EQ(log.Count(std::string{"Using SQLite Version "} + sqlite3_libversion()), 1u);
    EXPECT_EQ(SQLiteDatabaseVersion(), sqlite3_libversion());

    const fs::path file{m_dir.path() / "w" / "wallet.dat"};
    EXPECT_EQ(db->Files(), (std::vector<fs::path>{file, fs::path{std::filesystem::path{file.native() + "-journal"}}}));
    EXPECT_EQ(db->Format(), "sqlite");
    EXPECT_EQ(db->Filename(), fs::PathToUtf8String(file));

    auto batch{db->MakeBatch()};
    ASSERT_TRUE(Write(*batch, B({0x01}), B({0x11})));
    ASSERT_TRUE(Write(*batch, B({0x02}), B({0x22})));
    batch.reset();
    EXPECT_TRUE(db->Rewrite());

    const fs::path copy_dir{m_dir.path() / "copy"};
    fs::create_directories(copy_dir);
    EXPECT_TRUE(db->Backup(fs::PathToUtf8String(copy_dir / "wallet.dat")));
    const size_t warnings_before{log.Count("Unable to ")};
    EXPECT_FALSE(db->Backup(fs::PathToUtf8String(m_dir.path() / "no_such_dir" / "wallet.dat")));
    // The count has not moved, so a target that can't be opened is reported through the return
    // value without one of these warnings.
    EXPECT_EQ(log.Count("Unable to "), warnings_before);
    // Names SQLite would open as a private temporary database: a success that writes nothing.
    EXPECT_FALSE(db->Backup(""));
    EXPECT_FALSE(db->Backup(":memory:"));
    db.reset();

    // Opening the copy as a wallet checks more than its records: the application id and the schema
    // version have to be right in it too.
    auto copy{Make(copy_dir)};
    ASSERT_TRUE(copy);
    auto copy_batch{copy->MakeBatch()};
    auto cursor{copy_batch->GetNewCursor()};
    EXPECT_EQ(Walk(*cursor), (std::map<Bytes, Bytes>{{B({0x01}), B({0x11})}, {B({0x02}), B({0x22})}}));
}

TEST_F(SQLiteTest, ABuildingFileMovesIntoPlaceButNeverOverAFile)
{
    const fs::path wallet{m_dir.path() / "w"};
    const fs::path building{wallet / "wallet.dat.creating"};
    const fs::path final_file{wallet / "wallet.dat"};
    DatabaseOptions options;
    // The database is made under this name, so the folder shows no wallet.dat until the move.
    options.building_file_name = "wallet.dat.creating";
    auto db{Make(wallet, options)};
    ASSERT_TRUE(db);
    EXPECT_TRUE(fs::exists(building));
    EXPECT_FALSE(fs::exists(final_file));
    ASSERT_TRUE(Write(*db->MakeBatch(), B({0x01}), B({0x11})));

    // A file already under the name stays; the building file stays open and usable.
    WriteRaw(final_file, "someone else's");
    // The move must not replace an existing file the way a plain rename would. It throws before
    // anything changes, and the read below still works on the building file.
    EXPECT_THROW(db->MoveDataFile(final_file), fs::filesystem_error);
    EXPECT_EQ(ReadRaw(final_file), "someone else's");
    EXPECT_EQ(Read(*db->MakeBatch(), B({0x01})), B({0x11}));
    fs::remove(final_file);

    db->MoveDataFile(final_file);
    EXPECT_FALSE(fs::exists(building));
    // The journal's name derives from the data file's, so one left under the old name would belong
    // to nothing.
    EXPECT_FALSE(fs::exists(fs::PathFromUtf8String(fs::PathToUtf8String(building) + "-journal")));
    EXPECT_EQ(db->Filename(), fs::PathToUtf8String(final_file));
    EXPECT_TRUE(IsOpenSQLiteDataFile(final_file));
    // Written after the move on the same database object, so the record found on reopening proves
    // that later writes went to the file under its final name.
    ASSERT_TRUE(Write(*db->MakeBatch(), B({0x02}), B({0x22})));
    db.reset();

    auto reopened{Make(wallet)};
    ASSERT_TRUE(reopened);
    auto batch{reopened->MakeBatch()};
    auto cursor{batch->GetNewCursor()};
    EXPECT_EQ(Walk(*cursor), (std::map<Bytes, Bytes>{{B({0x01}), B({0x11})}, {B({0x02}), B({0x22})}}));
}

TEST_F(SQLiteTest, TraceExpandsReadsButNeverTheValuesOfWrites)
{
    LogCapture log;
    LogCategoryOn walletdb{KXLog::WALLETDB};
    // The statement lines checked here are logged at the trace level, so both the category and its
    // level have to be raised.
    ASSERT_TRUE(GetLogger().SetCategoryLevel("walletdb", "trace"));
    auto db{Make(m_dir.path() / "w")};
    ASSERT_TRUE(db);
    auto batch{db->MakeBatch()};
    ASSERT_TRUE(Write(*batch, B({0xab, 0xcd}), B({0x5e, 0xc7, 0xe7})));
    ASSERT_TRUE(Read(*batch, B({0xab, 0xcd})));
    GetLogger().SetCategoryLevel("walletdb", "debug");

    EXPECT_EQ(log.Count("[" + db->Filename() + "] SQLite Statement: SELECT value FROM main WHERE key = x'abcd'"), 1u);
    // The write is logged with its placeholders, so neither key nor value appears. The last check
    // looks for the value's bytes, 5e c7 e7, in hex anywhere in the log.
    EXPECT_EQ(log.Count("[" + db->Filename() + "] SQLite Statement: INSERT or REPLACE into main values(?, ?)"), 1u);
    EXPECT_EQ(log.Count("5ec7e7"), 0u);
}

TEST_F(SQLiteTest, ANewDatabaseAtTheNameALoadedOneWasMovedFromIsRefused)
{
    // SQLite names a journal after the name it opened the data file under, and removes the journal
    // by that name when it closes: a second database there would share its journal's name.
    const fs::path wallet{m_dir.path() / "w"};
    const fs::path journal{wallet / "wallet.dat-journal"};
    auto moved{Make(wallet)};
    ASSERT_TRUE(moved);
    ASSERT_TRUE(Write(*moved->MakeBatch(), B({0x01}), B({0x02})));
    // An open file survives a rename of its folder, so this database goes on working while its old
    // path becomes free for someone else.
    fs::rename(wallet, m_dir.path() / "moved");

    DatabaseStatus status;
    bilingual_str error;
    auto db{MakeSQLiteDatabase(wallet, {}, status, error)};
    EXPECT_FALSE(db);
    // Runs when the open was let through, and then shows the harm: two databases would share one
    // journal name, and closing the first would delete the second's journal.
    if (db) {
        ASSERT_TRUE(Write(*db->MakeBatch(), B({0x03}), B({0x04})));
        ASSERT_TRUE(fs::exists(journal));
    }
    ASSERT_TRUE(Write(*moved->MakeBatch(), B({0x05}), B({0x06})));
    moved.reset();
    if (db) {
        EXPECT_TRUE(fs::exists(journal)) << "the open database's journal was removed under it";
    }
    db.reset();

    // Once the moved one is closed, the name is free again.
    db = Make(wallet);
    EXPECT_TRUE(db);
}

TEST_F(SQLiteTest, SQLiteItselfNeverWaitsOnOrWritesIntoAJournalThatIsNoRegularFile)
{
    const fs::path wallet{m_dir.path() / "w"};
    const fs::path file{wallet / "wallet.dat"};
    const std::string journal{fs::PathToUtf8String(file) + "-journal"};
    // Keeps SQLite set up (and the VFS registered) while the raw connections below come and go.
    const auto keeper{Make(m_dir.path() / "keeper")};
    auto db{Make(wallet)};
    ASSERT_TRUE(db);
    ASSERT_TRUE(Write(*db->MakeBatch(), B({0x01}), B({0x02})));
    db.reset();
    // A normal close removes the journal, so the name is free for the FIFO.
    ASSERT_FALSE(fs::exists(fs::symlink_status(fs::PathFromUtf8String(journal))));

    // What a swap after every check by name leaves: SQLite's own open is the one that meets it.
    // Opened by name it would wait for a writer for ever (the read of a journal that may be hot),
    // or write the journal into the FIFO; through the wallets' VFS it is refused at once.
    ASSERT_EQ(::mkfifo(journal.c_str(), 0600), 0);
    sqlite3* raw{nullptr};
    // SQLite opens the database lazily. This call succeeds, and the journal is first looked at by
    // the statement that follows.
    ASSERT_EQ(sqlite3_open_v2(fs::PathToUtf8String(file).c_str(), &raw, SQLITE_OPEN_READWRITE, WALLET_VFS_NAME), SQLITE_OK);
    (void)TakeRefusedWalletFile();
    EXPECT_NE(sqlite3_exec(raw, "SELECT count(*) FROM main", nullptr, nullptr, nullptr), SQLITE_OK);
    // Taking the refusal also clears it, so the second statement's check can't be satisfied by the
    // first one's leftover.
    EXPECT_EQ(TakeRefusedWalletFile(), journal);
    EXPECT_NE(sqlite3_exec(raw, "INSERT INTO main VALUES(x'03', x'04')", nullptr, nullptr, nullptr), SQLITE_OK);
    EXPECT_EQ(TakeRefusedWalletFile(), journal);
    sqlite3_close(raw);
    struct stat st{};
    ASSERT_EQ(::lstat(journal.c_str(), &st), 0);
    // The FIFO is still there, so the refusal did not delete or replace what it found.
    EXPECT_TRUE(S_ISFIFO(st.st_mode));

    // A link there is not followed, a regular file is used as SQLite's journal, and while SQLite
    // has it open the table knows it by identity.
    ASSERT_EQ(::unlink(journal.c_str()), 0);
    WriteRaw(m_dir.path() / "elsewhere", "");
    fs::create_symlink(m_dir.path() / "elsewhere", fs::PathFromUtf8String(journal));
    ASSERT_EQ(sqlite3_open_v2(fs::PathToUtf8String(file).c_str(), &raw, SQLITE_OPEN_READWRITE, WALLET_VFS_NAME), SQLITE_OK);
    // The exclusive mode is set in the same call as the insert, so the journal is needed for a
    // write and not just looked at.
    EXPECT_NE(sqlite3_exec(raw, "PRAGMA locking_mode = exclusive; INSERT INTO main VALUES(x'03', x'04')", nullptr, nullptr, nullptr), SQLITE_OK);
    EXPECT_EQ(TakeRefusedWalletFile(), journal);
    sqlite3_close(raw);
    EXPECT_EQ(ReadRaw(m_dir.path() / "elsewhere"), "");
    ASSERT_EQ(::unlink(journal.c_str()), 0);
    db = Make(wallet);
    ASSERT_TRUE(db);
    ASSERT_TRUE(Write(*db->MakeBatch(), B({0x03}), B({0x04})));
    ASSERT_EQ(::lstat(journal.c_str(), &st), 0);
    // Device and inode together identify the file whatever its name is. The entry must exist while
    // SQLite has the journal open and must be gone after the close, since the system may give the
    // inode to another file.
    const FileIdentity journal_id{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
    EXPECT_TRUE(IsOpenSQLiteFile(journal_id));
    db.reset();
    EXPECT_FALSE(IsOpenSQLiteFile(journal_id));
}

} // namespace
} // namespace wallet

namespace wallet {
namespace {

// The number is stored high byte first, so keys sort by number. Parent and child build the same
// key without having to pass any data.
Bytes DurableKey(uint32_t i)
{
    return B({'k', static_cast<uint8_t>(i >> 24), static_cast<uint8_t>(i >> 16), static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)});
}

// Byte j is i * 31 + j, cut to 8 bits: record 2 starts 62, 63, 64. Neighbouring records differ, so
// a mixed-up or half-written value can't match what the parent computes.
Bytes DurableValue(uint32_t i, size_t size)
{
    Bytes value(size);
    for (size_t j = 0; j < size; ++j) value[j] = std::byte{static_cast<uint8_t>(i * 31 + j)};
    return value;
}

// Commits 100 records, then dies (by the parent's SIGKILL) inside a transaction of 50 more.
TEST(SQLiteChild, CommitsThenDiesInsideATransaction)
{
    const std::optional<fs::path> dir{ChildDirectory()};
    if (!dir) GTEST_SKIP() << "child-only test";
    SelectChainParams(ChainType::REGTEST);
    DatabaseStatus status;
    bilingual_str error;
    auto db{MakeSQLiteDatabase(*dir / "w", DatabaseOptions{}, status, error)};
    if (!db) {
        ReportToParent("open failed " + error.original);
        return;
    }
    auto batch{db->MakeBatch()};
    // Ten transactions of ten records each; transaction 3, for example, writes numbers 30 to 39.
    // The parent expects numbers 0 to 99 whole and nothing above them.
    for (uint32_t txn = 0; txn < 10; ++txn) {
        if (!batch->TxnBegin()) return ReportToParent("begin failed");
        for (uint32_t i = txn * 10; i < txn * 10 + 10; ++i) {
            if (!batch->WriteKey(Stream(DurableKey(i)), Stream(DurableValue(i, 100)))) return ReportToParent("write failed");
        }
        if (!batch->TxnCommit()) return ReportToParent("commit failed");
    }
    // Sent after the tenth commit has returned, so from here on the parent may count on those 100
    // records.
    ReportToParent("committed");
    const bool big{std::getenv("ZELTAR_TEST_BIG_VALUES") != nullptr};
    if (!batch->TxnBegin()) return ReportToParent("begin failed");
    for (uint32_t i = 100; i < 150; ++i) {
        batch->WriteKey(Stream(DurableKey(i)), Stream(DurableValue(i, 100)));
    }
    // In the small case the transaction's pages can stay in SQLite's cache, so the kill comes
    // before the data file was touched. In the big case 64 values of 1 MiB overflow the cache and
    // pages reach the file before any commit.
    if (!big) {
        ReportToParent("pending");
    } else {
        // Killed somewhere in here, while pages of the open transaction reach the file.
        for (uint32_t i = 1000; i < 1064; ++i) {
            batch->WriteKey(Stream(DurableKey(i)), Stream(DurableValue(i, 1 << 20)));
            // Reported at the third big value, not after the loop, so that the signal is likely to
            // land while writing goes on.
            if (i == 1002) ReportToParent("pending");
        }
    }
    while (true) ::pause();
}

TEST_F(SQLiteTest, KilledWriterLosesOnlyItsOpenTransaction)
{
    for (const bool big : {false, true}) {
        SCOPED_TRACE(big ? "1 MB values" : "small values");
        TempDir dir;
        if (big) ::setenv("ZELTAR_TEST_BIG_VALUES", "1", 1);
        {
            ChildProcess child{"SQLiteChild.CommitsThenDiesInsideATransaction", dir.path()};
            ::unsetenv("ZELTAR_TEST_BIG_VALUES");
            ASSERT_EQ(child.ReadLine(), "committed");
            ASSERT_EQ(child.ReadLine(), "pending");
            child.Kill();
            // Waits until the child is really gone, as its locks on the file last until then, and
            // checks that the signal ended it and not an early exit.
            const int status{child.Wait()};
            ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
        }
        // Has to be in place before the open, because that is when SQLite finds the journal and
        // rolls it back.
        LogCapture log;
        ASSERT_TRUE(log.started());
        auto db{Make(dir.path() / "w")};
        ASSERT_TRUE(db);
        // Rolling the journal back is SQLite's notice that recovery worked, not an error.
        EXPECT_EQ(log.Count("[warning] SQLite Error. Code: 539."), 0u);
        // A recovery notice is demanded just where pages of the unfinished transaction had reached
        // the file. With small values there may be nothing to roll back.
        if (big) {
            EXPECT_EQ(log.Count("SQLite notice. Code: 539. Message: recovered "), 1u);
            for (const std::string& line : log.lines()) {
                if (line.find("SQLite notice.") != std::string::npos) {
                    EXPECT_TRUE(line.starts_with("SQLite notice. Code: 539. Message: recovered ")) << line;
                }
            }
        }
        auto batch{db->MakeBatch()};
        std::map<Bytes, Bytes> expected;
        for (uint32_t i = 0; i < 100; ++i) expected.emplace(DurableKey(i), DurableValue(i, 100));
        auto cursor{batch->GetNewCursor()};
        EXPECT_EQ(Walk(*cursor), expected);
        cursor.reset();
        sqlite3_stmt* stmt{nullptr};
        // The records alone would not show damage in the index or in free pages; SQLite's own
        // check answers with the single row "ok" when it finds none.
        ASSERT_EQ(sqlite3_prepare_v2(db->m_db, "PRAGMA integrity_check", -1, &stmt, nullptr), SQLITE_OK);
        ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
        EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)), "ok");
        sqlite3_finalize(stmt);
    }
}


TEST_F(SQLiteTest, ACommitThatWaitsIsReadAtOnceJoinedLaterAndMadeDurableByWhateverNeedsTheFile)
{
    // The ways in which a waiting commit becomes final: another batch's plain write, its commit, a
    // backup, an explicit request, or closing the database.
    enum class Then { OWN_WRITE, COMMIT, BACKUP, COMMIT_WAITING, CLOSE };
    for (const Then then : {Then::OWN_WRITE, Then::COMMIT, Then::BACKUP, Then::COMMIT_WAITING, Then::CLOSE}) {
        SCOPED_TRACE(static_cast<int>(then));
        TempDir dir;
        auto db{Make(dir.path() / "w")};
        ASSERT_TRUE(db);
        // Asks SQLite itself and not the batch: autocommit is off, 0, as long as the connection
        // has a transaction open. It captures db by reference, so after a case that reopens the
        // database it looks at the new connection.
        const auto open_txn{[&] { return sqlite3_get_autocommit(db->m_db) == 0; }};
        {
            auto batch{db->MakeBatch()};
            ASSERT_TRUE(batch->TxnBegin());
            ASSERT_TRUE(Write(*batch, B({1}), B({1})));
            // Concerns the next commit alone and has to come before it; the second round further
            // down asks again.
            db->LetNextCommitWait();
            ASSERT_TRUE(batch->TxnCommit());
            EXPECT_FALSE(batch->HasActiveTxn());
            // The batch is finished, but the connection still holds the transaction. Its records
            // can be read at once and are not yet durable.
            EXPECT_TRUE(open_txn());
            // Joined, then aborted: only its own write goes, and what waited waits on.
            ASSERT_TRUE(batch->TxnBegin());
            ASSERT_TRUE(Write(*batch, B({2}), B({2})));
            ASSERT_TRUE(batch->TxnAbort());
            EXPECT_TRUE(open_txn());
            EXPECT_EQ(Read(*batch, B({1})), B({1}));
            EXPECT_EQ(Read(*batch, B({2})), std::nullopt);
            // Joined and let wait again: both wait together.
            ASSERT_TRUE(batch->TxnBegin());
            ASSERT_TRUE(Write(*batch, B({3}), B({3})));
            db->LetNextCommitWait();
            ASSERT_TRUE(batch->TxnCommit());
            EXPECT_TRUE(open_txn());
        }
        auto other{db->MakeBatch()};
        switch (then) {
        case Then::OWN_WRITE:
            ASSERT_TRUE(Write(*other, B({4}), B({4})));
            break;
        case Then::COMMIT:
            ASSERT_TRUE(other->TxnBegin());
            ASSERT_TRUE(Write(*other, B({4}), B({4})));
            ASSERT_TRUE(other->TxnCommit());
            break;
        case Then::BACKUP: {
            const fs::path copy{dir.path() / "copy"};
            fs::create_directories(copy);
            ASSERT_TRUE(db->Backup(fs::PathToUtf8String(copy / "wallet.dat")));
            // The backup itself had to commit what was waiting. The records are then looked for in
            // the copy, because the original would contain them in any case.
            EXPECT_FALSE(open_txn());
            other.reset();
            db.reset();
            db = Make(copy);
            ASSERT_TRUE(db);
            other = db->MakeBatch();
            break;
        }
        case Then::COMMIT_WAITING:
            ASSERT_TRUE(db->CommitWaiting());
            break;
        case Then::CLOSE:
            // The batch goes before the database, and the close has to commit; the reopened file
            // shows whether it did.
            other.reset();
            db.reset();
            db = Make(dir.path() / "w");
            ASSERT_TRUE(db);
            other = db->MakeBatch();
            break;
        }
        EXPECT_FALSE(open_txn());
        EXPECT_EQ(Read(*other, B({1})), B({1}));
        EXPECT_EQ(Read(*other, B({2})), std::nullopt);
        EXPECT_EQ(Read(*other, B({3})), B({3}));
        // Record 4 exists just in the two cases that write it. Record 2 was aborted and is missing
        // in all of them, while 1 and 3, which waited together, are always present.
        EXPECT_EQ(Read(*other, B({4})), then == Then::OWN_WRITE || then == Then::COMMIT ? std::optional{B({4})} : std::nullopt);
    }
}

TEST_F(SQLiteTest, ACommitThatWaitsLostToAReadOnAFullDiskTakesNoLaterTransactionWithoutIt)
{
    const fs::path path{m_dir.path() / "w"};
    // Writes 250 * 8 = 2000 records of 200 bytes. The tag is the key's last byte, so records of
    // the second round fall between those of the first and dirty pages all over the file.
    const auto write_many{[](DatabaseBatch& batch, uint8_t tag) {
        for (uint8_t i = 0; i < 250; ++i) {
            for (uint8_t j = 0; j < 8; ++j) {
                if (!Write(batch, B({i, j, tag}), Bytes(200, std::byte{i}))) return false;
            }
        }
        return true;
    }};
    {
        auto db{Make(path)};
        ASSERT_TRUE(db);
        auto batch{db->MakeBatch()};
        ASSERT_TRUE(batch->TxnBegin());
        ASSERT_TRUE(write_many(*batch, 0));
        ASSERT_TRUE(batch->TxnCommit());
    }
    {
        // Opened again, the committed pages are on the file only.
        auto db{Make(path)};
        ASSERT_TRUE(db);
        auto batch{db->MakeBatch()};
        ASSERT_TRUE(batch->TxnBegin());
        ASSERT_TRUE(write_many(*batch, 1));
        db->LetNextCommitWait();
        ASSERT_TRUE(batch->TxnCommit());
        // A small cache makes a read spill the waiting pages into a file that cannot grow: the read
        // fails, and SQLite rolls the whole transaction back itself.
        ASSERT_EQ(SQLiteTestAccess::Exec(*db, "PRAGMA cache_size = 5"), SQLITE_OK);
        {
            // Pins the file at its present size, as a full disk would, for the length of this
            // block. The cursor is declared later and so is destroyed while the limit still holds.
            const FileSizeLimit full{static_cast<rlim_t>(fs::file_size(path / "wallet.dat"))};
            const auto cursor{batch->GetNewCursor()};
            DataStream key, value;
            while (cursor->Next(key, value) == DatabaseCursor::Status::MORE) {}
        }
        // Confirms the premise: autocommit is on again, so SQLite has dropped the transaction,
        // waiting records included, without being asked.
        ASSERT_NE(sqlite3_get_autocommit(db->m_db), 0);
        // A later block's records and best block, let wait like those before.
        auto later{db->MakeBatch()};
        // A refusal may come at the begin or at the commit, and both are acceptable. What counts
        // is that record ff is not in the file afterwards, because it would then be there without
        // the records committed before it.
        if (later->TxnBegin()) {
            EXPECT_TRUE(Write(*later, B({0xff}), B({0xff})));
            db->LetNextCommitWait();
            (void)later->TxnCommit();
        }
        // A plain write is refused as well. The loss is not forgotten after one failed transaction
        // but lasts until the database is opened again.
        EXPECT_FALSE(Write(*later, B({0xfe}), B({0xfe})));
    }
    auto db{Make(path)};
    ASSERT_TRUE(db);
    auto batch{db->MakeBatch()};
    EXPECT_EQ(Read(*batch, B({0xff})), std::nullopt) << "committed without the records that waited before it";
    EXPECT_EQ(Read(*batch, B({0, 0, 1})), std::nullopt);
    // The first round was committed before the loss and must be untouched.
    EXPECT_EQ(Read(*batch, B({0, 0, 0})), Bytes(200, std::byte{0}));
}

TEST_F(SQLiteTest, AllRecordsReadAtOnceAreWhatEveryCursorAndReadOfTheFileGives)
{
    auto db{Make(m_dir.path() / "w")};
    ASSERT_TRUE(db);
    auto batch{db->MakeBatch()};
    // Written out of key order, some erased and some replaced (a replaced row takes a new place),
    // so that the table's order is not the keys' order.
    const std::vector<Bytes> keys{B({0xff, 0xfe}), B({0x01, 0xff, 0x00}), B({0x02, 0x00}), B({0x01}), B({0xff, 0xff, 0x05}), B({0x01, 0xfe, 0xff}),
                                  B({0xff}), B({0x01, 0xff, 0xff, 0xff}), B({0x01, 0xff}), B({0xff, 0xff}), B({0x03}), B({0x04, 0x04})};
    // Value i is i * 300 bytes long, from empty up to 3300, so the snapshot has to cope with an
    // empty value as well as with larger ones.
    for (size_t i = 0; i < keys.size(); ++i) ASSERT_TRUE(Write(*batch, keys[i], Bytes(i * 300, std::byte{static_cast<uint8_t>(i)})));
    ASSERT_TRUE(batch->EraseKey(Stream(B({0x03}))));
    ASSERT_TRUE(Write(*batch, B({0x01}), B({0x77})));
    ASSERT_TRUE(Write(*batch, B({0xff, 0xfe}), B({})));

    const std::unique_ptr<RecordSnapshot> snapshot{batch->ReadAllRecords()};
    ASSERT_TRUE(snapshot);
    // Twelve keys were written and one was erased. The two replacements must not count twice.
    EXPECT_EQ(snapshot->Size(), keys.size() - 1);
    // Besides prefixes that match, the list has one whose record was erased (03), one below all
    // keys (00) and one longer than the key it resembles (04 04 04).
    for (const Bytes& prefix : {B({}), B({0x01}), B({0x01, 0xff}), B({0xff}), B({0xff, 0xff}), B({0x03}), B({0x00}), B({0x04, 0x04, 0x04})}) {
        SCOPED_TRACE(prefix.size());
        auto from_file{batch->GetNewPrefixCursor(prefix)};
        auto from_memory{snapshot->GetNewPrefixCursor(prefix)};
        ASSERT_TRUE(from_file && from_memory);
        // Compared in order: the snapshot has to sort by key as the file's cursor does, and not
        // return rows in the table's order.
        EXPECT_EQ(WalkInOrder(*from_memory), WalkInOrder(*from_file));
    }
    for (const Bytes& key : {B({0x01}), B({0xff, 0xfe}), B({0x03}), B({0x01, 0xff, 0xff}), B({}), B({0x04, 0x04})}) {
        // The file's answer is the yardstick for keys that exist, that were erased, and that are
        // mere beginnings of a longer key.
        EXPECT_EQ(Read(*snapshot, key), Read(*batch, key));
        EXPECT_EQ(snapshot->HasKey(Stream(key)), batch->HasKey(Stream(key)));
    }
    // Nothing is written through it, and the file is as it was.
    EXPECT_FALSE(Write(*snapshot, B({0x09}), B({0x09})));
    EXPECT_FALSE(snapshot->EraseKey(Stream(B({0x01}))));
    EXPECT_FALSE(snapshot->TxnBegin());
    EXPECT_EQ(Read(*batch, B({0x09})), std::nullopt);
}

TEST_F(SQLiteTest, KeysStoredAsTextOrNumbersByAnotherProgramAreLeftOutOfAllRecordsAsEveryReadOfTheFileLeavesThemOut)
{
    auto db{Make(m_dir.path() / "w")};
    ASSERT_TRUE(db);
    auto batch{db->MakeBatch()};
    const Bytes name{B({0x04, 'n', 'a', 'm', 'e'})};
    // The same bytes the SQL below stores as text. A snapshot that compared bytes and ignored the
    // stored type would find this key, while a blob lookup in the file does not.
    const Bytes text_key{B({0x04, 'n', 'a', 'm', 'e', 0x03, 'a', 'b', 'c'})};
    ASSERT_TRUE(Write(*batch, B({0x04, 'n', 'a', 'm', 'e', 0x03, 'x', 'y', 'z'}), B({0x01})));
    // SQLite keeps the type a key was given; one given as text or a number equals no blob.
    for (const char* sql : {"INSERT INTO main VALUES(CAST(x'046e616d6503616263' AS TEXT), x'02')", "INSERT INTO main VALUES(7, x'03')"}) {
        ASSERT_EQ(sqlite3_exec(db->m_db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sql;
    }

    // The load reads a snapshot when there is one, else the file: either way what the file gives.
    const std::unique_ptr<RecordSnapshot> snapshot{batch->ReadAllRecords()};
    // ReadAllRecords may give no snapshot. The batch then stands in, and the comparisons hold
    // trivially, so both ways of loading are accepted.
    DatabaseBatch& loaded{snapshot ? static_cast<DatabaseBatch&>(*snapshot) : *batch};
    // The '7' stands for the numeric key: turned into bytes, the number 7 would become that
    // character and could wrongly match.
    for (const Bytes& prefix : {B({}), name, B({'7'})}) {
        SCOPED_TRACE(prefix.size());
        auto from_file{batch->GetNewPrefixCursor(prefix)};
        auto from_load{loaded.GetNewPrefixCursor(prefix)};
        ASSERT_TRUE(from_file && from_load);
        EXPECT_EQ(WalkInOrder(*from_load), WalkInOrder(*from_file));
    }
    for (const Bytes& key : {text_key, B({'7'})}) {
        EXPECT_EQ(Read(loaded, key), Read(*batch, key));
        EXPECT_EQ(loaded.HasKey(Stream(key)), batch->HasKey(Stream(key)));
    }
}

/** The first page of the key index, read on the database's own connection. */
uint32_t KeyIndexRoot(SQLiteDatabase& db)
{
    sqlite3_stmt* stmt{nullptr};
    // SQLite names the index it makes for the key column's uniqueness this way. Pages are numbered
    // from 1, so 0 can stand for "not found", and the function below refuses it.
    if (sqlite3_prepare_v2(db.m_db, "SELECT rootpage FROM sqlite_master WHERE name = 'sqlite_autoindex_main_1'", -1, &stmt, nullptr) != SQLITE_OK) return 0;
    const uint32_t page{sqlite3_step(stmt) == SQLITE_ROW ? static_cast<uint32_t>(sqlite3_column_int(stmt, 0)) : 0};
    sqlite3_finalize(stmt);
    return page;
}

/** Changes one byte of a key in a leaf page of the key index, from its first page: every record still reads. */
void ChangeAKeyInTheIndex(const fs::path& file, uint32_t page)
{
    ASSERT_GT(page, 0u);
    std::string bytes{ReadRaw(file)};
    const size_t page_size{4096};
    // Reads an n-byte big-endian number, the byte order SQLite uses in its pages.
    const auto at{[&](size_t offset, int n) {
        uint32_t v{0};
        for (int i = 0; i < n; ++i) v = (v << 8) | static_cast<uint8_t>(bytes.at(offset + i));
        return v;
    }};
    while (true) {
        const size_t base{(page - 1) * page_size};
        // Page 1 begins with the 100-byte file header, so its page header comes after that; on
        // other pages it is at the start.
        const size_t header{base + (page == 1 ? 100 : 0)};
        const uint8_t kind{static_cast<uint8_t>(bytes.at(header))};
        if (kind == 0x0a) {
            const uint32_t cells{at(header + 3, 2)};
            // A leaf's page header is 8 bytes, followed by two-byte offsets to the cells. The
            // middle cell is used, and its offset counts from the start of the page.
            const size_t cell{base + at(header + 8 + 2 * (cells / 2), 2)};
            const uint8_t payload{static_cast<uint8_t>(bytes.at(cell))};
            const uint8_t record_header{static_cast<uint8_t>(bytes.at(cell + 1))};
            // Both lengths are read as single bytes, which holds just below 0x80, where SQLite's
            // variable-length numbers take one byte.
            ASSERT_LT(payload, 0x80);
            // Flips one bit in the middle of the record's body. With six-byte keys and a two-byte
            // row number, a payload of 11 less a header of 3 leaves 8, so body byte 4 changes: 22
            // becomes 23. That lies behind the counter bytes, so the keys stay in order and just
            // the match with the table is broken.
            bytes.at(cell + 1 + record_header + (payload - record_header) / 2) ^= 0x01;
            break;
        }
        ASSERT_EQ(kind, 0x02);
        // An interior page has a 12-byte header, and a cell there starts with the number of its
        // left child page. Following the first cell each time leads down to the leftmost leaf.
        page = at(base + at(header + 12, 2), 4);
    }
    ASSERT_TRUE(WriteRaw(file, bytes));
}

TEST_F(SQLiteTest, AnIntegrityCheckLeftToTheLoadHoldsBackEveryWriteAndAFailedOneRefusesThem)
{
    // Fills a wallet with records whose keys fit the byte change above and returns the index's
    // first page. The database closes on return, so the file is complete when it is edited. A
    // failed open gives 0, which the edit rejects.
    const auto fill{[&](const fs::path& path) {
        auto db{Make(path)};
        EXPECT_TRUE(db);
        if (!db) return uint32_t{0};
        auto batch{db->MakeBatch()};
        for (uint32_t i = 0; i < 300; ++i) EXPECT_TRUE(Write(*batch, B({0x05, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i), 0x11, 0x22, 0x33}), Bytes(40, std::byte{0x44})));
        return KeyIndexRoot(*db);
    }};
    const fs::path good{m_dir.path() / "good"};
    const fs::path damaged{m_dir.path() / "damaged"};
    fill(good);
    ChangeAKeyInTheIndex(damaged / "wallet.dat", fill(damaged));
    const std::string damaged_bytes{ReadRaw(damaged / "wallet.dat")};

    // What the check gives when it runs at the open.
    DatabaseStatus status;
    bilingual_str at_open;
    // Keeps the message of a check done during the open, so that the postponed one can be held to
    // the same words.
    EXPECT_EQ(MakeSQLiteDatabase(damaged, DatabaseOptions{}, status, at_open), nullptr);
    EXPECT_EQ(status, DatabaseStatus::FAILED_VERIFY);
    ASSERT_TRUE(at_open.original.starts_with("Failed to verify database\n")) << at_open.original;

    DatabaseOptions left_to_load;
    left_to_load.integrity_check_with_load = true;
    const Bytes key{B({0x06})};
    // Without a start the first write has to run the check itself; with one, it waits for the
    // thread's verdict. The outcome must be the same.
    for (const bool started : {false, true}) {
        SCOPED_TRACE(started);
        auto db{Make(damaged, left_to_load)};
        ASSERT_TRUE(db);
        // A check that finds damage gives the connection's cache back too, on its thread or not.
        ASSERT_EQ(SQLiteTestAccess::Exec(*db, "PRAGMA cache_size = -3000"), SQLITE_OK);
        auto batch{db->MakeBatch()};
        if (started) db->StartIntegrityCheck();
        // The first write waits for the verdict; none is let through after a failure.
        EXPECT_FALSE(Write(*batch, key, key));
        EXPECT_FALSE(batch->TxnBegin());
        EXPECT_FALSE(batch->EraseKey(Stream(B({0x05, 0x00, 0x00, 0x11, 0x22, 0x33}))));
        EXPECT_FALSE(db->Rewrite());
        bilingual_str error;
        // The verdict can be fetched after writes have already consumed it: the failure and its
        // message stay.
        EXPECT_FALSE(db->AwaitIntegrityCheck(error));
        EXPECT_EQ(error.original, at_open.original);
        EXPECT_EQ(SQLiteTestAccess::Pragma(*db, "cache_size"), -3000);
        batch.reset();
        db.reset();
        // The refused writes, the check and the close together left the damaged file byte for byte
        // as it was.
        EXPECT_EQ(ReadRaw(damaged / "wallet.dat"), damaged_bytes);
    }

    {
        auto db{Make(good, left_to_load)};
        ASSERT_TRUE(db);
        // The check's wider page cache is its own: the connection's setting is back after it.
        ASSERT_EQ(SQLiteTestAccess::Exec(*db, "PRAGMA cache_size = -3000"), SQLITE_OK);
        auto batch{db->MakeBatch()};
        db->StartIntegrityCheck();
        // Held until the check has passed, then carried out. The read at the end of the test finds
        // this record after a reopen.
        EXPECT_TRUE(Write(*batch, key, key));
        bilingual_str error;
        EXPECT_TRUE(db->AwaitIntegrityCheck(error));
        EXPECT_EQ(error.original, "");
        EXPECT_EQ(SQLiteTestAccess::Pragma(*db, "cache_size"), -3000);
    }
    {
        // Closed while the check runs: the connection outlives the check.
        auto db{Make(good, left_to_load)};
        ASSERT_TRUE(db);
        // The database is destroyed right after this, quite possibly during the check, so the
        // destructor has to see the thread finish before it closes the connection.
        db->StartIntegrityCheck();
    }
    auto db{Make(good)};
    ASSERT_TRUE(db);
    EXPECT_EQ(Read(*db->MakeBatch(), key), key);
}

} // namespace
TEST_F(SQLiteTest, TheWalletVfsProbesOpensAndRemovesNoFileButTheOpenWalletsOwn)
{
    const fs::path wallet{m_dir.path() / "w"};
    const fs::path other{m_dir.path() / "other"};
    WriteRaw(other, "kept");
    auto db{Make(wallet)};
    ASSERT_TRUE(db);
    sqlite3_vfs* const vfs{sqlite3_vfs_find(WALLET_VFS_NAME)};
    ASSERT_NE(vfs, nullptr);
    const std::string data_file{std::filesystem::canonical(wallet / "wallet.dat").string()};
    const std::string journal{data_file + "-journal"};
    // The VFS states how many bytes its file object needs. Using the most strictly aligned type
    // gives proper alignment, and the extra element covers the remainder lost in the division.
    std::vector<std::max_align_t> storage(static_cast<size_t>(vfs->szOsFile) / sizeof(std::max_align_t) + 1);
    auto* const handle{reinterpret_cast<sqlite3_file*>(storage.data())};
    (void)TakeWalletFileRefusal();
    // What a journal's super-journal record may name: another file, or the wallet's own data file.
    for (const std::string& name : {fs::PathToUtf8String(other), data_file}) {
        // Takes the recorded refusal, which clears it, so that each of the three calls has to
        // leave one of its own with the right kind and name.
        const auto refused_as_another_file{[&] {
            const std::optional<WalletFileRefusal> refusal{TakeWalletFileRefusal()};
            return refusal && refusal->kind == WalletFileRefusalKind::ANOTHER_FILE && refusal->name == name;
        }};
        // Preset to -1, so that the 0 below proves that the refusing call wrote an answer.
        int exists{-1};
        EXPECT_NE(vfs->xAccess(vfs, name.c_str(), SQLITE_ACCESS_EXISTS, &exists), SQLITE_OK) << name;
        EXPECT_EQ(exists, 0);
        EXPECT_TRUE(refused_as_another_file()) << name;
        EXPECT_NE(vfs->xDelete(vfs, name.c_str(), 0), SQLITE_OK) << name;
        EXPECT_TRUE(refused_as_another_file()) << name;
        // The handle is not opened by a refused call, so there is nothing to close afterwards.
        EXPECT_EQ(vfs->xOpen(vfs, name.c_str(), handle, SQLITE_OPEN_SUPER_JOURNAL | SQLITE_OPEN_READONLY, nullptr), SQLITE_CANTOPEN) << name;
        EXPECT_TRUE(refused_as_another_file()) << name;
    }
    EXPECT_EQ(ReadRaw(other), "kept");
    EXPECT_TRUE(fs::exists(wallet / "wallet.dat"));
    // The open wallet's own journal is probed and removed.
    WriteRaw(fs::PathFromUtf8String(journal), "x");
    int exists{-1};
    EXPECT_EQ(vfs->xAccess(vfs, journal.c_str(), SQLITE_ACCESS_EXISTS, &exists), SQLITE_OK);
    EXPECT_EQ(exists, 1);
    // The last argument asks for the folder to be synced after the removal.
    EXPECT_EQ(vfs->xDelete(vfs, journal.c_str(), 1), SQLITE_OK);
    EXPECT_FALSE(fs::exists(fs::symlink_status(fs::PathFromUtf8String(journal))));
    EXPECT_EQ(TakeWalletFileRefusal(), std::nullopt);
    // Once the wallet is closed, its journal's name is no wallet's either.
    db.reset();
    // Opened so that SQLite and the registered VFS stay set up for the call below, which still
    // uses the pointer found earlier.
    const auto keeper{Make(m_dir.path() / "keeper")};
    // The name was accepted a moment ago; the permission came from the open wallet and ended with
    // it.
    EXPECT_NE(vfs->xDelete(vfs, journal.c_str(), 0), SQLITE_OK);
}

TEST_F(SQLiteTest, AWalletsFilesAreOpenedBeneathTheFolderItWasJudgedIn)
{
    const fs::path wallet{m_dir.path() / "w"};
    auto db{Make(wallet)};
    ASSERT_TRUE(db);
    ASSERT_TRUE(Write(*db->MakeBatch(), B({0x01}), B({0x02})));
    // The close removes the journal left by the first write, so the write after the swap has to
    // create a new one, which is the moment under test.
    db->Close();
    db->Open();
    // Another folder is put under the name while the wallet is open, its data file's name still
    // leading to the open file (a hard link), so that SQLite's own check that the file has not
    // moved passes.
    const fs::path moved{m_dir.path() / "moved"};
    fs::rename(wallet, moved);
    fs::create_directory(wallet);
    fs::create_hard_link(moved / "wallet.dat", wallet / "wallet.dat");
    // SQLite's next journal goes beside the file it has open, never into the folder now at the name.
    ASSERT_TRUE(Write(*db->MakeBatch(), B({0x03}), B({0x04})));
    EXPECT_TRUE(fs::exists(moved / "wallet.dat-journal"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(wallet / "wallet.dat-journal")));
    // The record from before the swap is read through the same connection, which has stayed with
    // the moved file.
    EXPECT_EQ(Read(*db->MakeBatch(), B({0x01})), B({0x02}));
}

TEST_F(SQLiteTest, AFileMerelyLockedByAnotherProgramIsNotCalledAnotherInstancesWallet)
{
    const fs::path wallet{m_dir.path() / "w"};
    Make(wallet).reset();
    const fs::path plain{m_dir.path() / "plain"};
    ASSERT_TRUE(fs::create_directories(plain));
    ASSERT_TRUE(WriteRaw(plain / "wallet.dat", "notes, not a database"));
    const std::string lock_message{"SQLiteDatabase: Unable to obtain an exclusive lock on the database, is it being used by another instance of Zeltar Core?\n"};
    struct Case {
        fs::path folder;
        std::string expected;
    };
    // The same foreign lock is judged by what the file is. On a wallet database it gives the usual
    // message, as it may well be another instance; on a file that is no database the message names
    // another program and the path.
    for (const Case& c : {Case{wallet, lock_message},
                          Case{plain, "SQLiteDatabase: Unable to lock the database file: another program holds a lock on '" + fs::PathToUtf8String(plain / "wallet.dat") + "'\n"}}) {
        // Another program (a backup tool, say) holds an flock on the file, and nothing else.
        int ready[2];
        // Two pipes order the steps: through the first the child reports that it has the lock, and
        // through the second the parent lets it go.
        ASSERT_EQ(::pipe(ready), 0);
        int release[2];
        ASSERT_EQ(::pipe(release), 0);
        const pid_t pid{::fork()};
        ASSERT_NE(pid, -1);
        if (pid == 0) {
            ::close(ready[0]);
            ::close(release[1]);
            // Before this the child closed its copies of the ends it does not use. That matters
            // for the release pipe: with its own write end open, the child's read would never see
            // the end of the pipe.
            const int fd{::open((c.folder / "wallet.dat").c_str(), O_RDONLY)};
            const char byte{fd != -1 && ::flock(fd, LOCK_EX) == 0 ? '1' : '0'};
            (void)!::write(ready[1], &byte, 1);
            char ignored;
            (void)!::read(release[0], &ignored, 1);
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(release[0]);
        char byte{0};
        // Blocks until the child has answered, so the open below can't run before the lock is in
        // place.
        ASSERT_EQ(::read(ready[0], &byte, 1), 1);
        ASSERT_EQ(byte, '1');
        DatabaseStatus status;
        bilingual_str error;
        EXPECT_EQ(MakeSQLiteDatabase(c.folder, DatabaseOptions{}, status, error), nullptr);
        EXPECT_EQ(error.original, c.expected);
        ::close(release[1]);
        ::close(ready[0]);
        // Closing the release pipe ended the child's read and so the child. Reaping it here means
        // its lock is gone before the next case and the open further down.
        ASSERT_EQ(::waitpid(pid, nullptr, 0), pid);
    }
    // A loaded wallet's own descriptor marks the file: another descriptor of it tells a loaded wallet.
    auto db{Make(wallet)};
    ASSERT_TRUE(db);
    const int probe{::open((plain / "wallet.dat").c_str(), O_RDONLY | O_CLOEXEC)};
    ASSERT_NE(probe, -1);
    // A readable file nobody has loaded must not be taken for a wallet in use.
    EXPECT_FALSE(HeldAsLoadedWallet(probe));
    ::close(probe);
    const pid_t pid{::fork()};
    ASSERT_NE(pid, -1);
    if (pid == 0) {
        // In another process, whose view of the locks is every other program's.
        const int fd{::open((wallet / "wallet.dat").c_str(), O_RDONLY | O_CLOEXEC)};
        ::_exit(fd != -1 && HeldAsLoadedWallet(fd) ? 0 : 1);
    }
    int wstatus{0};
    ASSERT_EQ(::waitpid(pid, &wstatus, 0), pid);
    // The child leaves through _exit with 0 for yes, so no destructor of the copied test state
    // runs in it and the open database stays the parent's.
    EXPECT_TRUE(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0);
}

} // namespace wallet
