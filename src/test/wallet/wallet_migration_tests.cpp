// Migrating a legacy wallet, its two inner steps on real files: the byte-for-byte copy of the
// legacy records into a new SQLite database with every way it can stop (the legacy file is never
// lost), and the conversion into descriptor wallets with what each wallet ends with.
#include <wallet/wallet.h>

#include <chain.h>
#include <key_io.h>
#include <script/descriptor.h>
#include <script/solver.h>
#include <test/script/signing_test_util.h>
#include <test/util/legacy_data.h>
#include <test/util/locked_pool.h>
#include <test/util/sqlite_access.h>
#include <test/wallet/legacy_wallet_file.h>
#include <test/wallet/lifecycle_fixture.h>
#include <test/wallet/wallet_tx_records.h>
#include <wallet/migrate.h>
#include <wallet/sqlite.h>
#include <wallet/walletdb.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <sys/resource.h>

namespace wallet {
namespace {

using RecordMap = std::map<std::string, std::string>;

// The suffix is glued to the text of the whole path, so "w/wallet.dat" with "-journal" becomes
// "w/wallet.dat-journal". Joining with operator/ would name a file inside a directory "wallet.dat"
// instead.
fs::path WithSuffix(const fs::path& path, const std::string& suffix) { return fs::PathFromUtf8String(fs::PathToUtf8String(path) + suffix); }

/** Every record of the database, key bytes to value bytes. */
RecordMap ReadRecords(WalletDatabase& database)
{
    // An ordered map makes the result independent of the order in which a cursor hands out
    // records, so the contents of a legacy file and of a SQLite file can be compared with ==.
    RecordMap records;
    // Declared before the cursor and so destroyed after it: the cursor comes from this batch and
    // must not outlive it.
    std::unique_ptr<DatabaseBatch> batch{database.MakeBatch()};
    std::unique_ptr<DatabaseCursor> cursor{batch->GetNewCursor()};
    // An empty map would pass for an empty database, so a missing cursor and a failing one are
    // thrown, not returned as a short result.
    if (!cursor) throw std::runtime_error{"no cursor"};
    while (true) {
        DataStream key, value;
        const DatabaseCursor::Status status{cursor->Next(key, value)};
        if (status == DatabaseCursor::Status::DONE) return records;
        if (status == DatabaseCursor::Status::FAIL) throw std::runtime_error{"cursor failed"};
        // The lengths are passed explicitly because keys and values are binary and may contain
        // zero bytes, at which a plain C string would end.
        records.emplace(std::string{reinterpret_cast<const char*>(key.data()), key.size()}, std::string{reinterpret_cast<const char*>(value.data()), value.size()});
    }
}

/** A legacy database whose cursor cannot be had, or stops with a failure after two records. */
class FaultyLegacyDatabase : public WalletDatabase
{
public:
    // The two points at which reading the records can break: before the first record, when
    // GetNewCursor answers null, and part way through, when Next answers FAIL.
    enum class Fault { NO_CURSOR, CURSOR_FAILS };
    FaultyLegacyDatabase(std::unique_ptr<WalletDatabase> inner, Fault fault) : m_inner{std::move(inner)}, m_fault{fault} {}

    void Open() override { m_inner->Open(); }
    bool Rewrite() override { return false; }
    bool Backup(const std::string& dest) const override { return m_inner->Backup(dest); }
    void Close() override { m_inner->Close(); }
    std::string Filename() override { return m_inner->Filename(); }
    std::vector<fs::path> Files() override { return m_inner->Files(); }
    // The wrapped database's own format is passed on. A wrapped legacy file still answers "bdb_ro"
    // and a wrapped SQLite file "sqlite", so the migration's check of the format sees the real
    // kind.
    std::string Format() override { return m_inner->Format(); }
    // The fault travels with the batch, because it takes effect when that batch is asked for a
    // cursor and not when the database is opened.
    std::unique_ptr<DatabaseBatch> MakeBatch() override { return std::make_unique<Batch>(m_inner->MakeBatch(), m_fault); }

private:
    class Cursor : public DatabaseCursor
    {
    public:
        explicit Cursor(std::unique_ptr<DatabaseCursor> inner) : m_inner{std::move(inner)} {}
        // The counter rises before it is compared: calls 1 and 2 reach the real cursor and call 3
        // fails. With forty records the reader is thus left holding two of them, a partial list
        // that must not be taken for the whole.
        Status Next(DataStream& key, DataStream& value) override { return ++m_read > 2 ? Status::FAIL : m_inner->Next(key, value); }

    private:
        std::unique_ptr<DatabaseCursor> m_inner;
        int m_read{0};
    };
    class Batch : public DatabaseBatch
    {
    public:
        Batch(std::unique_ptr<DatabaseBatch> inner, Fault fault) : m_inner{std::move(inner)}, m_fault{fault} {}
        bool ReadKey(DataStream&& key, DataStream& value) override { return m_inner->ReadKey(std::move(key), value); }
        // Writes, erasures and transactions are answered with false and are not passed on, so
        // nothing can change the wrapped database through this batch.
        bool WriteKey(DataStream&&, DataStream&&, bool) override { return false; }
        bool EraseKey(DataStream&&) override { return false; }
        bool HasKey(DataStream&& key) override { return m_inner->HasKey(std::move(key)); }
        void Close() override {}
        bool ErasePrefix(std::span<const std::byte>) override { return false; }
        std::unique_ptr<DatabaseCursor> GetNewCursor() override
        {
            // Null is how a batch says that it has no cursor, the same answer that ReadRecords
            // tests for.
            if (m_fault == Fault::NO_CURSOR) return nullptr;
            return std::make_unique<Cursor>(m_inner->GetNewCursor());
        }
        std::unique_ptr<DatabaseCursor> GetNewPrefixCursor(std::span<const std::byte> prefix) override { return m_inner->GetNewPrefixCursor(prefix); }
        bool TxnBegin() override { return false; }
        bool TxnCommit() override { return false; }
        bool TxnAbort() override { return false; }
        bool HasActiveTxn() override { return false; }

    private:
        std::unique_ptr<DatabaseBatch> m_inner;
        const Fault m_fault;
    };

    std::unique_ptr<WalletDatabase> m_inner;
    const Fault m_fault;
};

/** Forty records of the kinds a legacy wallet holds; the "tx" values are opaque to the copy. */
LegacyWalletFile FortyRecords()
{
    // The first loop adds a key and its metadata ten times, 20 records, and the second adds four
    // records five times, another 20. The tests rely on the sum of 40, so a change to either loop
    // must keep it or change them too.
    LegacyWalletFile file;
    for (unsigned char i = 0; i < 10; ++i) {
        // The three ranges of key numbers, from 0x10, 0x30 and 0x40, do not overlap. Two equal
        // keys would make equal database keys, and the count of 40 would no longer hold.
        const CKey key{FixedKey(0x10 + i)};
        file.AddKey(key);
        file.Add(std::make_pair(DBKeys::KEYMETA, key.GetPubKey()), KeyMetadata{1000 + i});
    }
    for (unsigned char i = 0; i < 5; ++i) {
        const CScript script{P2pk(FixedKey(0x30 + i))};
        file.Add(std::make_pair(DBKeys::CSCRIPT, ScriptHash{script}), script);
        const std::string address{EncodeDestination(PKHash{FixedKey(0x40 + i).GetPubKey()})};
        file.Add(std::make_pair(DBKeys::NAME, address), "label " + std::to_string(i));
        file.Add(std::make_pair(DBKeys::PURPOSE, address), std::string{"send"});
        // The id is 32 equal bytes and the value 100 to 104 bytes of filler, not a serialized
        // transaction. These records therefore suit wallets that are not read, as Unread and
        // BareFile make them, but not OpenLegacy.
        file.Add(std::make_pair(DBKeys::TX, uint256{std::vector<unsigned char>(32, 0x50 + i)}), std::vector<unsigned char>(100 + i, i));
    }
    return file;
}

class StorageMigrationTest : public LifecycleTest
{
protected:
    // Both contexts work with the same arguments. A setting changed through them is seen when a
    // legacy wallet is loaded and when the conversion makes its new wallets.
    StorageMigrationTest() { private_context.args = context.args; }

    // For the empty name, appending an empty component adds no directory level, so the result is
    // "wallet.dat" directly in the wallet directory. For "w" it is "w/wallet.dat".
    fs::path WalletFile(const std::string& name) const { return wallet_dir.path() / fs::PathFromUtf8String(name) / "wallet.dat"; }

    /** The wallet over the legacy file, not yet read: enough for the storage step. */
    std::shared_ptr<CWallet> Unread(const std::string& name, const LegacyWalletFile& file)
    {
        return std::make_shared<CWallet>(nullptr, name, file.Open(wallet_dir.path(), name));
    }

    /** Opened as a migration opens it: read into a wallet of a private context. */
    std::shared_ptr<CWallet> OpenLegacy(const std::string& name, const LegacyWalletFile& file)
    {
        bilingual_str load_error;
        std::vector<bilingual_str> load_warnings;
        // Loading reports failure by a null pointer. It is turned into an exception below, so that
        // a broken test file ends the test with the loader's own message and not with a null
        // dereference later.
        std::shared_ptr<CWallet> wallet{CWallet::InstantiateFromDatabase(private_context, name, file.Open(wallet_dir.path(), name), load_error, load_warnings)};
        if (!wallet) throw std::runtime_error{"legacy wallet not loaded: " + load_error.original};
        return wallet;
    }

    /** A legacy data file directly in the wallet directory, under the wallet's name. */
    std::shared_ptr<CWallet> BareFile(const std::string& name, const LegacyWalletFile& file)
    {
        const fs::path made{wallet_dir.path() / "made"};
        // Open writes the file as "made/<name>/wallet.dat" and returns an open database. The reset
        // closes it at once, because the file is about to be moved to another path.
        file.Open(made, name).reset();
        // Afterwards "<name>" in the wallet directory is the data file itself. That is the path
        // which a wallet directory of the same name would need.
        fs::rename(made / fs::PathFromUtf8String(name) / "wallet.dat", wallet_dir.path() / fs::PathFromUtf8String(name));
        fs::remove_all(made);
        DatabaseOptions options;
        // Without this a wrong path could yield a new empty database instead of an error. Together
        // with the required format it makes sure that the moved legacy file is what gets opened.
        options.require_existing = true;
        options.require_format = DatabaseFormat::BERKELEY_RO;
        DatabaseStatus db_status;
        bilingual_str db_error;
        std::unique_ptr<WalletDatabase> database{MakeDatabase(wallet_dir.path() / fs::PathFromUtf8String(name), options, db_status, db_error)};
        if (!database) throw std::runtime_error{"bare legacy file not opened: " + db_error.original};
        return std::make_shared<CWallet>(nullptr, name, std::move(database));
    }

    // Takes cs_wallet around the storage step, which the other callers in these tests also hold
    // when they call MigrateToSQLite directly.
    static bool MigrateStorage(CWallet& wallet, bilingual_str& migrate_error)
    {
        std::lock_guard lock{wallet.cs_wallet};
        return wallet.MigrateToSQLite(migrate_error);
    }

    WalletContext private_context;
};

TEST_F(StorageMigrationTest, StorageCopyKeepsEveryRecordByteForByte)
{
    // The named wallet lives in a directory of its own and the unnamed one directly in the wallet
    // directory, so the file's path is worked out differently for the two.
    for (const std::string& name : {std::string{"legacy"}, std::string{}}) {
        SCOPED_TRACE(name.empty() ? "unnamed" : name);
        std::shared_ptr<CWallet> wallet{Unread(name, FortyRecords())};
        // Read before the migration, because afterwards the same wallet object answers Database()
        // with the new SQLite database.
        const RecordMap legacy_records{ReadRecords(wallet->Database())};
        ASSERT_EQ(legacy_records.size(), 40u);

        bilingual_str migrate_error;
        ASSERT_TRUE(MigrateStorage(*wallet, migrate_error)) << migrate_error.original;
        EXPECT_EQ(wallet->Database().Format(), "sqlite");
        // The unnamed wallet's file lies directly in the wallet directory.
        EXPECT_EQ(fs::PathFromUtf8String(wallet->Database().Filename()), WalletFile(name));
        EXPECT_EQ(ReadRecords(wallet->Database()), legacy_records);
        EXPECT_TRUE(IsSQLiteFile(WalletFile(name)));
        // The set-aside name is in use just while the copy runs. If the file stayed after a
        // success, the next migration at this path would be refused.
        EXPECT_FALSE(fs::exists(WithSuffix(WalletFile(name), ".legacy-migration")));
        // The wallet owns the open database, so it is released before its file is removed.
        wallet.reset();
        fs::remove(WalletFile(name));
    }

    // With no records the cursor reports its end on the first call. That must count as a complete
    // read of nothing and still give a usable SQLite database, not an error.
    std::shared_ptr<CWallet> empty{Unread("empty", LegacyWalletFile{})};
    bilingual_str migrate_error;
    ASSERT_TRUE(MigrateStorage(*empty, migrate_error));
    EXPECT_EQ(empty->Database().Format(), "sqlite");
    EXPECT_TRUE(ReadRecords(empty->Database()).empty());
}

TEST_F(StorageMigrationTest, StorageCopyRefusesBeforeTouchingTheLegacyFile)
{
    using Fault = FaultyLegacyDatabase::Fault;
    // An empty fault stands for the wallet that is already SQLite. The other two wrap the legacy
    // database so that reading it breaks at the given point.
    const struct {
        std::optional<Fault> fault;
        std::string message;
    } cases[]{
        {std::nullopt, "Error: This wallet already uses SQLite"},
        {Fault::NO_CURSOR, "Error: Unable to begin reading all records in the database"},
        {Fault::CURSOR_FAILS, "Error: Unable to read all records in the database"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        const fs::path file{WalletFile("w")};
        std::unique_ptr<WalletDatabase> database{FortyRecords().Open(wallet_dir.path(), "w")};
        if (c.fault) {
            database = std::make_unique<FaultyLegacyDatabase>(std::move(database), *c.fault);
        } else {
            // The legacy database is closed and its file removed before a SQLite database is made
            // at the same path. The default options do not require an existing file, so
            // MakeDatabase creates one.
            database.reset();
            fs::remove(file);
            DatabaseStatus db_status;
            bilingual_str db_error;
            database = MakeDatabase(wallet_dir.path() / "w", DatabaseOptions{}, db_status, db_error);
            ASSERT_TRUE(database);
            // A cursor would fail: the SQLite case must stop before it asks for one.
            database = std::make_unique<FaultyLegacyDatabase>(std::move(database), Fault::NO_CURSOR);
        }
        // Raw bytes are compared rather than records: a rewrite that kept the records but changed
        // the file would still count as touching it.
        const std::string file_before{ReadRaw(file)};
        auto wallet{std::make_shared<CWallet>(nullptr, "w", std::move(database))};
        bilingual_str migrate_error;
        EXPECT_FALSE(MigrateStorage(*wallet, migrate_error));
        EXPECT_EQ(migrate_error.original, c.message);
        EXPECT_EQ(ReadRaw(file), file_before);
        if (c.fault) {
            EXPECT_EQ(wallet->Database().Format(), "bdb_ro");
        }
        wallet.reset();
        fs::remove_all(wallet_dir.path() / "w");
    }
}

TEST_F(StorageMigrationTest, AFailedCopyPutsTheLegacyFileBackAndCanBeRetried)
{
    // The two statements enclose the copy. A refused BEGIN stops it before a record is written, a
    // refused COMMIT after the records were written, and the way back must work from both.
    const struct {
        std::string statement;
        std::string message;
    } cases[]{
        {"BEGIN TRANSACTION", "Error: Unable to begin writing the new wallet database"},
        {"COMMIT TRANSACTION", "Error: Unable to commit the new wallet database"},
    };
    // Two layouts times two statements give four rounds. Each removes "w" at its end, so the next
    // can put either a file or a directory there.
    for (const bool file_wallet : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.statement + (file_wallet ? ", a bare data file" : ", a wallet directory"));
            std::shared_ptr<CWallet> wallet{file_wallet ? BareFile("w", FortyRecords()) : Unread("w", FortyRecords())};
            // Asked while the wallet still uses the legacy database: "w/wallet.dat" for a
            // directory and "w" itself for a bare file. After a successful migration Filename()
            // names the new file instead.
            const fs::path legacy_path{fs::PathFromUtf8String(wallet->Database().Filename())};
            const std::string before{ReadRaw(legacy_path)};
            // The hook is handed the newly made database, so the failure strikes its transaction
            // and not the legacy file. The cast to a reference throws if that database is not a
            // SQLite one.
            wallet->m_migration_database_hook = [&](WalletDatabase& database) {
                SQLiteTestAccess::SetExecHandlerFactory(dynamic_cast<SQLiteDatabase&>(database), [&] { return std::make_unique<FailingExecHandler>(std::set{c.statement}); });
            };
            bilingual_str migrate_error;
            EXPECT_FALSE(MigrateStorage(*wallet, migrate_error));
            EXPECT_EQ(migrate_error.original, c.message);
            // For a bare file the new database's directory would stand in its way.
            EXPECT_TRUE(fs::is_regular_file(legacy_path));
            EXPECT_EQ(ReadRaw(legacy_path), before);
            // SQLite names a rollback journal after its database file, with "-journal" added. One
            // left behind could be taken for the journal of a later database at this path and be
            // played back into it. For a bare file the path is inside the new directory, so this
            // also covers what the copy made there.
            EXPECT_FALSE(fs::exists(WithSuffix(WalletFile("w"), "-journal")));
            EXPECT_FALSE(fs::exists(WithSuffix(legacy_path, ".legacy-migration")));
            // The wallet object itself must be back on the legacy database. The retry below runs
            // on this same object, without loading it again.
            EXPECT_EQ(wallet->Database().Format(), "bdb_ro");

            // Clearing the hook leaves the retry's database with its normal handler. The hook also
            // captures c by reference, so it must not be run after this round.
            wallet->m_migration_database_hook = nullptr;
            ASSERT_TRUE(MigrateStorage(*wallet, migrate_error)) << migrate_error.original;
            EXPECT_EQ(ReadRecords(wallet->Database()).size(), 40u);
            // Both layouts end at "w/wallet.dat". For the bare file this means that "w" has turned
            // from a file into a directory.
            EXPECT_EQ(fs::PathFromUtf8String(wallet->Database().Filename()), WalletFile("w"));
            EXPECT_FALSE(fs::exists(WithSuffix(legacy_path, ".legacy-migration")));
            wallet.reset();
            fs::remove_all(wallet_dir.path() / "w");
        }
    }
}

// The failures injected at transaction statements do not cover the writing of a record. Here the
// operating system refuses the write itself, so SQLite sees a real I/O error in the middle of the
// copy.
TEST_F(StorageMigrationTest, AFailedRecordWriteUnderAFileSizeLimitPutsTheLegacyFileBack)
{
    // The death-test child runs this again, without the signing context the test main makes.
    std::optional<SigningContextGuard> signing_context;
    // The flag is set just in a child that gtest starts anew for a death test. In the parent it is
    // empty and the optional stays unset, so no second signing context is made beside the one from
    // the test main.
    if (!GTEST_FLAG_GET(internal_run_death_test).empty()) signing_context.emplace();
    // Beyond SQLite's page cache, so the copy writes to the file before it commits.
    LegacyWalletFile file{FortyRecords()};
    // 3 << 20 is 3,145,728 bytes, three times the limit of 1 << 20 set below. The copy cannot fit
    // under the limit, whatever the other records take.
    file.Add(std::string{"zfiller"}, std::vector<unsigned char>(3 << 20, 0x77));
    file.SetGeneratorOptions({"--overflow-above", "1000"});
    std::shared_ptr<CWallet> wallet{Unread("w", file)};
    const std::string before{ReadRaw(WalletFile("w"))};
    // The size limit and the signal setting apply to a whole process, hence the child. SIGXFSZ
    // would kill it by default; ignored, it lets the write fail with an error. Only the soft limit
    // is lowered, so it can be raised again, and that happens before the retry, which needs the
    // full size. Failed expectations in a child would not reach the parent, so problems are
    // gathered as text, printed to stderr and turned into exit code 1.
    EXPECT_EXIT(
        {
            std::signal(SIGXFSZ, SIG_IGN);
            rlimit limit{};
            getrlimit(RLIMIT_FSIZE, &limit);
            const rlimit previous{limit};
            limit.rlim_cur = 1 << 20;
            setrlimit(RLIMIT_FSIZE, &limit);
            bilingual_str migrate_error;
            const bool migrated{MigrateStorage(*wallet, migrate_error)};
            setrlimit(RLIMIT_FSIZE, &previous);
            std::string problems;
            if (migrated) problems += "migrated under the limit; ";
            if (migrate_error.original != "Error: Unable to write all records to the new wallet database") problems += "error '" + migrate_error.original + "'; ";
            if (ReadRaw(WalletFile("w")) != before) problems += "legacy file not back; ";
            if (fs::exists(WithSuffix(WalletFile("w"), "-journal"))) problems += "journal left; ";
            if (!MigrateStorage(*wallet, migrate_error)) problems += "retry failed: " + migrate_error.original;
            std::cerr << problems;
            std::_Exit(problems.empty() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// The legacy file is set aside under this one name, and a rename on POSIX silently replaces its
// target. Going on would destroy what an earlier migration left there, perhaps the last copy of a
// wallet.
TEST_F(StorageMigrationTest, ALeftoverSetAsideFileStopsTheCopyAtOnce)
{
    std::shared_ptr<CWallet> wallet{Unread("w", FortyRecords())};
    const fs::path aside{WithSuffix(WalletFile("w"), ".legacy-migration")};
    ASSERT_TRUE(WriteRaw(aside, "older"));
    const std::string before{ReadRaw(WalletFile("w"))};
    bilingual_str migrate_error;
    EXPECT_FALSE(MigrateStorage(*wallet, migrate_error));
    // The message gives the full path, because the user has to move that file by hand before a new
    // try can succeed.
    EXPECT_EQ(migrate_error.original, "Error: A previous migration left '" + fs::PathToUtf8String(aside) + "'; move it away and try again");
    EXPECT_EQ(ReadRaw(WalletFile("w")), before);
    // Both files must survive: the current legacy file and the leftover, which the migration may
    // neither overwrite nor delete.
    EXPECT_EQ(ReadRaw(aside), "older");
    EXPECT_EQ(wallet->Database().Format(), "bdb_ro");
}

// The records of a legacy wallet include unencrypted private keys, so the list that holds them
// between reading and writing must not be swapped to disk or linger in freed memory.
TEST_F(StorageMigrationTest, TheRecordListLivesInLockedMemory)
{
    std::shared_ptr<CWallet> wallet{Unread("w", FortyRecords())};
    const ScopedTestPool pool{/*has_memory=*/true};
    // The level before the copy. Returning to it shows that the list was freed, while a total
    // above zero shows that it was in the pool at all; a copy that used ordinary memory would pass
    // the first check alone.
    const size_t used_before{pool.Stats().used};
    bilingual_str migrate_error;
    ASSERT_TRUE(MigrateStorage(*wallet, migrate_error));
    // The pool grew an arena for the records and has it all back.
    EXPECT_GT(pool.Stats().total, 0u);
    EXPECT_EQ(pool.Stats().used, used_before);
}

/**
 * A legacy wallet with an HD chain, two watched scripts, one script it can solve but does not
 * watch, a watched script of a nesting that can never be spent, transactions and an address book.
 */
struct LegacyScenario {
    // Members are initialized in the order of their declaration, and later ones use earlier ones:
    // main_script needs solvable_key, and pays_both needs main_script and watched_a. Moving a line
    // up past what it uses would read an object that is not yet constructed.
    const CKey seed{FixedKey(0x61)};
    const CKey solvable_key{FixedKey(0x62)};
    const CScript main_script{P2pkh(solvable_key)};
    const CScript watched_a{P2pkh(FixedKey(0x63))};
    const CScript watched_b{P2wpkh(FixedKey(0x64))};
    // Script evaluation opens one P2SH layer and does not treat the redeem script as a further
    // P2SH. An output to this script is therefore not spendable through the key at its core.
    const CScript never_spendable{P2sh(P2sh(P2pk(FixedKey(0x66))))};
    const CScript foreign{P2pkh(FixedKey(0x65))};
    // One output goes to the main wallet and one to a watched script, so both wallets need this
    // transaction. The next one pays a watched script alone and has no place in the main wallet.
    const CTransactionRef pays_both{Pay({Foreign(0x01)}, {main_script, watched_a})};
    const CTransactionRef pays_watched{Pay({Foreign(0x02)}, {watched_b})};
    const uint256 best_block{std::vector<unsigned char>(32, 0xbb)};

    // The times differ from each other and from the 6666 of the never-spendable script, so a list
    // of creation times tells which watched scripts became descriptors.
    static constexpr int64_t WATCHED_A_TIME{4444};
    static constexpr int64_t WATCHED_B_TIME{5555};
    // Larger than the next free position that the two transactions, at 0 and 1, would suggest. A
    // value taken over from the record can thus be told from one counted anew.
    static constexpr int64_t ORDER_POS_NEXT{9};

    static void AddEntry(LegacyWalletFile& file, const CScript& script, const std::string& label, const std::string& purpose)
    {
        // The records are filed under the address text, so the script must have an address. The
        // expectation catches one that does not, such as a bare public key script.
        CTxDestination dest;
        EXPECT_TRUE(ExtractDestination(script, dest));
        file.Add(std::make_pair(DBKeys::NAME, EncodeDestination(dest)), label);
        file.Add(std::make_pair(DBKeys::PURPOSE, EncodeDestination(dest)), purpose);
    }
    static void AddTx(LegacyWalletFile& file, const CTransactionRef& tx, int64_t order_pos)
    {
        // Inactive means neither in a block nor in the mempool, so the stored record refers to no
        // block that a chain would have to know.
        CWalletTx wtx{tx, TxStateInactive{}};
        wtx.nOrderPos = order_pos;
        file.Add(std::make_pair(DBKeys::TX, tx->GetHash().ToUint256()), wtx);
    }
    static void AddWatched(LegacyWalletFile& file, const CScript& script, int64_t time)
    {
        file.Add(std::make_pair(DBKeys::WATCHS, script), uint8_t{'1'});
        // The time sits in a record of its own beside the script. It later shows up as the
        // creation time of the descriptor made for that script.
        file.Add(std::make_pair(DBKeys::WATCHMETA, script), KeyMetadata{time});
    }

    /** Everything but the keys, transactions and entries a case adds itself. */
    LegacyWalletFile Base(uint64_t flags) const
    {
        LegacyWalletFile file;
        file.Add(DBKeys::FLAGS, flags);
        // A pair serializes as its two parts in turn, here a version number and a list of hashes.
        // That is the layout of a block locator, and StoredLocator reads it back as one.
        file.Add(DBKeys::BESTBLOCK_NOMERKLE, std::make_pair(int32_t{70016}, std::vector<uint256>{best_block}));
        file.Add(DBKeys::ORDERPOSNEXT, ORDER_POS_NEXT);
        return file;
    }

    LegacyWalletFile Full(uint64_t flags = 0) const
    {
        LegacyWalletFile file{Base(flags)};
        HdChain chain;
        // The chain names its seed by the hash of the seed's public key, so the key added below
        // under that public key is the one it refers to.
        chain.seed_id = seed.GetPubKey().GetID();
        // No key was derived from it yet; the seed still makes the wallet's new descriptors.
        file.Add(DBKeys::HDCHAIN, chain);
        KeyMetadata seed_meta{500};
        // The path "s" marks the key as the seed itself, as opposed to a key derived from it,
        // which would carry a derivation path.
        seed_meta.hdKeypath = "s";
        seed_meta.hd_seed_id = chain.seed_id;
        file.AddKey(seed);
        file.Add(std::make_pair(DBKeys::KEYMETA, seed.GetPubKey()), seed_meta);
        // Its P2SH form is spendable; its P2WSH form is only solvable; its key pays the main wallet.
        file.AddKey(solvable_key);
        const CScript witness_script{P2pk(solvable_key)};
        file.Add(std::make_pair(DBKeys::CSCRIPT, ScriptHash{witness_script}), witness_script);
        AddWatched(file, watched_a, WATCHED_A_TIME);
        AddWatched(file, watched_b, WATCHED_B_TIME);
        // This is never_spendable without its outer layer. Recording it gives the wallet the
        // redeem script of the outer hash; the pay-to-pubkey script at the core is not recorded.
        const CScript inner{P2sh(P2pk(FixedKey(0x66)))};
        file.Add(std::make_pair(DBKeys::CSCRIPT, ScriptHash{inner}), inner);
        AddWatched(file, never_spendable, 6666);

        AddTx(file, pays_both, 0);
        AddTx(file, pays_watched, 1);
        // The four entries take different ways: "shop" is a send entry that goes to all three
        // wallets, "watched" moves to the watch-only one, "stale" is dropped and "mine" stays
        // while being copied to the others.
        AddEntry(file, foreign, "shop", "send");
        AddEntry(file, watched_a, "watched", "receive");
        // The result is not checked here, since AddEntry has just extracted the same script's
        // destination under an expectation.
        CTxDestination watched_dest;
        ExtractDestination(watched_a, watched_dest);
        // On loading, "used" becomes the entry's m_used flag, and "rr7" becomes receive request
        // "7", its prefix taken off.
        file.Add(std::make_pair(DBKeys::DESTDATA, std::make_pair(EncodeDestination(watched_dest), std::string{"used"})), std::string{"1"});
        file.Add(std::make_pair(DBKeys::DESTDATA, std::make_pair(EncodeDestination(watched_dest), std::string{"rr7"})), std::string{"invoice"});
        AddEntry(file, never_spendable, "stale", "receive");
        AddEntry(file, main_script, "mine", "receive");
        return file;
    }
};

CTxDestination Dest(const CScript& script)
{
    CTxDestination dest;
    EXPECT_TRUE(ExtractDestination(script, dest));
    return dest;
}

/** (creation time, owns the script) of each descriptor manager of the wallet. */
std::multiset<int64_t> CreationTimes(const CWallet& wallet)
{
    // A multiset keeps equal times apart, so its size is the number of managers even when two
    // share a creation time.
    std::multiset<int64_t> times;
    std::lock_guard lock{wallet.cs_wallet};
    for (ScriptPubKeyMan* spk_man : wallet.AllScriptPubKeyMans()) times.insert(spk_man->CreationTime());
    return times;
}

class ConversionTest : public StorageMigrationTest
{
protected:
    LegacyScenario scenario;

    /** The storage step, then the conversion; the answer of the conversion. */
    bool Migrate(CWallet& wallet, MigrationResult& result, bilingual_str& migrate_error)
    {
        // One lock spans both steps. A failure of the storage step is thrown, so a returned false
        // means that the conversion itself refused. The conversion is given context, not the
        // private context in which the legacy wallet was loaded.
        std::lock_guard lock{wallet.cs_wallet};
        if (!wallet.MigrateToSQLite(migrate_error)) throw std::runtime_error{"storage step failed: " + migrate_error.original};
        return DoMigration(wallet, context, migrate_error, result);
    }

    std::optional<CBlockLocator> StoredLocator(CWallet& wallet)
    {
        CBlockLocator locator;
        // An empty optional keeps a locator that could not be read apart from one that was read
        // but holds no hashes.
        if (!WalletBatch{wallet.Database()}.ReadBestBlockRecord(locator)) return std::nullopt;
        return locator;
    }
};

TEST_F(ConversionTest, LegacyDataBecomesThreeDescriptorWallets)
{
    // The unnamed wallet has nothing to put before "_watchonly", so its extra wallets are expected
    // under "default_wallet".
    for (const auto& [name, prefix] : std::vector<std::pair<std::string, std::string>>{{"legacy", "legacy"}, {"", "default_wallet"}}) {
        SCOPED_TRACE(prefix);
        // The avoid-reuse flag is set so that its inheritance can be seen: the extra wallets are
        // expected to carry it further down.
        std::shared_ptr<CWallet> wallet{OpenLegacy(name, scenario.Full(WALLET_FLAG_AVOID_REUSE))};
        MigrationResult result;
        bilingual_str migrate_error;
        ASSERT_TRUE(Migrate(*wallet, result, migrate_error)) << migrate_error.original;
        ASSERT_TRUE(result.watchonly_wallet);
        ASSERT_TRUE(result.solvables_wallet);
        CWallet& watch{*result.watchonly_wallet};
        CWallet& solvables{*result.solvables_wallet};
        EXPECT_EQ(watch.m_name, prefix + "_watchonly");
        EXPECT_EQ(solvables.m_name, prefix + "_solvables");

        std::lock_guard lock{wallet->cs_wallet};
        // The default eight from the HD seed, beside the managers made of the legacy keys.
        CExtKey master;
        // The master key is derived from the seed's 32 secret bytes directly, independently of the
        // wallet. Finding its extended public key in a descriptor proves that the descriptor comes
        // from the old seed and not from a newly made one.
        master.SetSeed(std::as_bytes(std::span{scenario.seed.begin(), scenario.seed.size()}));
        const std::string xpub{EncodeExtPubKey(master.Neuter())};
        const std::set<ScriptPubKeyMan*> active{wallet->ActiveScriptPubKeyMans()};
        // Four address types with a receiving and a change descriptor each make eight.
        EXPECT_EQ(active.size(), 8u);
        for (ScriptPubKeyMan* spk_man : active) {
            EXPECT_NE(dynamic_cast<DescriptorScriptPubKeyMan&>(*spk_man).GetWalletDescriptor().descriptor->ToString().find(xpub), std::string::npos);
        }
        // Seed and solvable key alone, the chain's two halves, the spendable P2SH import.
        EXPECT_EQ(wallet->AllScriptPubKeyMans().size(), 8u + 5u);
        EXPECT_EQ(wallet->LegacyDataManager(), nullptr);
        EXPECT_TRUE(wallet->PrivateKeysEnabled());
        EXPECT_TRUE(wallet->IsWalletFlagSet(WALLET_FLAG_DESCRIPTORS));
        EXPECT_TRUE(wallet->IsWalletFlagSet(WALLET_FLAG_LAST_HARDENED_XPUB_CACHED));
        EXPECT_FALSE(HasLegacyKindRecords(*wallet));
        EXPECT_TRUE(wallet->IsMine(scenario.main_script));
        EXPECT_FALSE(wallet->IsMine(scenario.watched_a));

        const uint64_t extra_flags{WALLET_FLAG_DISABLE_PRIVATE_KEYS | WALLET_FLAG_BLANK | WALLET_FLAG_DESCRIPTORS | WALLET_FLAG_AVOID_REUSE};
        for (CWallet* extra : {&watch, &solvables}) {
            // The xpub-cached flag is masked out first, so the comparison holds whether or not an
            // extra wallet has it. The other bits must match exactly.
            EXPECT_EQ(extra->WalletFlags() & ~WALLET_FLAG_LAST_HARDENED_XPUB_CACHED, extra_flags) << extra->m_name;
            EXPECT_FALSE(extra->PrivateKeysEnabled());
        }
        // Exactly these two times: 6666 is missing, so the never-spendable script has produced no
        // descriptor here.
        EXPECT_EQ(CreationTimes(watch), (std::multiset<int64_t>{LegacyScenario::WATCHED_A_TIME, LegacyScenario::WATCHED_B_TIME}));
        EXPECT_EQ(CreationTimes(solvables).size(), 1u);
        // Named for the next start only by the procedure, once their files are in place.
        const UniValue setting{StoredWalletSetting()};
        EXPECT_TRUE(!setting.IsArray() || setting.GetValues().empty());

        // Transactions: the shared one copied and kept, the watched-only one moved.
        const Txid both{scenario.pays_both->GetHash()}, watched_only{scenario.pays_watched->GetHash()};
        EXPECT_TRUE(wallet->GetWalletTx(both));
        EXPECT_FALSE(wallet->GetWalletTx(watched_only));
        // GetWalletTx looks at the wallet in memory, so this checks the file as well. The lambda
        // serializes the id as the record's key is stored, which allows a direct lookup in the raw
        // map.
        EXPECT_FALSE(ReadRecords(wallet->Database()).contains([&] {
            DataStream key;
            key << std::make_pair(DBKeys::TX, watched_only.ToUint256());
            return std::string{reinterpret_cast<const char*>(key.data()), key.size()};
        }()));
        {
            // The test holds the main wallet's lock throughout and takes the watch-only wallet's
            // just for this block, so that labels and CreationTimes lock it by themselves.
            std::lock_guard watch_lock{watch.cs_wallet};
            EXPECT_TRUE(watch.GetWalletTx(both));
            EXPECT_TRUE(watch.GetWalletTx(watched_only));
            EXPECT_EQ(watch.nOrderPosNext, wallet->nOrderPosNext);
        }
        EXPECT_TRUE(solvables.mapWallet.empty());
        // A value that no order position has, so a read that leaves the variable alone cannot pass
        // the comparison below.
        int64_t stored_position{-1};
        EXPECT_TRUE(watch.Database().MakeBatch()->Read(DBKeys::ORDERPOSNEXT, stored_position));
        EXPECT_EQ(stored_position, wallet->nOrderPosNext);
        // The solvables wallet received no transactions, so there is no position to store for it.
        EXPECT_FALSE(solvables.Database().MakeBatch()->Exists(DBKeys::ORDERPOSNEXT));
        for (CWallet* extra : {&watch, &solvables}) {
            const std::optional<CBlockLocator> locator{StoredLocator(*extra)};
            ASSERT_TRUE(locator) << extra->m_name;
            // The extra wallets take over the main wallet's last synced block. Without it, their
            // next start would have no stored point from which to catch up.
            EXPECT_EQ(locator->vHave, std::vector<uint256>{scenario.best_block});
        }

        // Address book: the send entry everywhere, the watched receive entry moved with all its
        // data, the never-spendable one dropped, the main wallet's own copied.
        const CTxDestination foreign{Dest(scenario.foreign)}, watched{Dest(scenario.watched_a)}, stale{Dest(scenario.never_spendable)}, mine{Dest(scenario.main_script)};
        // For the main wallet this runs while the test already holds the same cs_wallet, so it
        // depends on that mutex being recursive. The "?" separates an entry without a label from
        // one whose label is the empty string.
        const auto labels{[](const CWallet& w) {
            std::lock_guard wallet_lock{w.cs_wallet};
            std::map<std::string, std::string> out;
            for (const auto& [dest, entry] : w.m_address_book) out[EncodeDestination(dest)] = entry.m_label.value_or("?");
            return out;
        }};
        using Labels = std::map<std::string, std::string>;
        EXPECT_EQ(labels(*wallet), (Labels{{EncodeDestination(foreign), "shop"}, {EncodeDestination(mine), "mine"}}));
        // Beside them each extra wallet has the empty labels its own descriptors' addresses got.
        const std::string solvable_address{EncodeDestination(WitnessV0ScriptHash{P2pk(scenario.solvable_key)})};
        EXPECT_EQ(labels(watch), (Labels{{EncodeDestination(foreign), "shop"}, {EncodeDestination(watched), "watched"}, {EncodeDestination(mine), "mine"},
                                         {EncodeDestination(Dest(scenario.watched_b)), ""}}));
        EXPECT_EQ(labels(solvables), (Labels{{EncodeDestination(foreign), "shop"}, {EncodeDestination(mine), "mine"}, {solvable_address, ""}}));
        {
            std::lock_guard watch_lock{watch.cs_wallet};
            // The at() call throws if the entry is absent, which ends the test instead of silently
            // adding an empty entry as operator[] would.
            const AddressBookEntry& moved{watch.m_address_book.at(watched)};
            EXPECT_EQ(moved.m_purpose, AddressPurpose::Receive);
            EXPECT_TRUE(moved.m_used);
            EXPECT_EQ(moved.m_receive_requests, (std::map<std::string, std::string>{{"7", "invoice"}}));
        }
        // The same entry is now looked up as stored records. A move done just in memory would pass
        // the checks above and lose the entry at the next load.
        std::unique_ptr<DatabaseBatch> watch_batch{watch.Database().MakeBatch()};
        std::string text;
        EXPECT_TRUE(watch_batch->Read(std::make_pair(DBKeys::NAME, EncodeDestination(watched)), text) && text == "watched");
        EXPECT_TRUE(watch_batch->Read(std::make_pair(DBKeys::PURPOSE, EncodeDestination(watched)), text) && text == "receive");
        EXPECT_TRUE(watch_batch->Read(std::make_pair(DBKeys::DESTDATA, std::make_pair(EncodeDestination(watched), std::string{"rr7"})), text) && text == "invoice");
        EXPECT_TRUE(watch_batch->Exists(std::make_pair(DBKeys::DESTDATA, std::make_pair(EncodeDestination(watched), std::string{"used"}))));
        // The other half of the move: the records of the moved and of the dropped entry must be
        // gone from the main file, or they would come back when it is loaded again.
        std::unique_ptr<DatabaseBatch> main_batch{wallet->Database().MakeBatch()};
        EXPECT_FALSE(main_batch->Exists(std::make_pair(DBKeys::NAME, EncodeDestination(watched))));
        EXPECT_FALSE(main_batch->Exists(std::make_pair(DBKeys::NAME, EncodeDestination(stale))));
        EXPECT_TRUE(main_batch->Exists(std::make_pair(DBKeys::NAME, EncodeDestination(foreign))));
    }
}

TEST_F(ConversionTest, ThingsThatBelongToNoWalletFailTheConversion)
{
    // Each case adds one item to the full scenario that none of the three wallets can claim. The
    // transaction pays a script no wallet knows, and the receive entry names an address that
    // nobody owns, unlike a send entry, which may name a stranger.
    const struct {
        std::string what;
        std::function<void(LegacyWalletFile&)> add;
        std::string message;
    } cases[]{
        {"transaction", [&](LegacyWalletFile& f) { LegacyScenario::AddTx(f, Pay({Foreign(0x03)}, {scenario.foreign}), 2); },
         "Error: Transaction " + Pay({Foreign(0x03)}, {scenario.foreign})->GetHash().ToUint256().ToHex() + " in wallet cannot be identified to belong to migrated wallets"},
        {"receive entry", [&](LegacyWalletFile& f) { LegacyScenario::AddEntry(f, P2pkh(FixedKey(0x67)), "nobody's", "receive"); },
         "Error: Address book data in wallet cannot be identified to belong to migrated wallets"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        LegacyWalletFile file{scenario.Full()};
        c.add(file);
        // The index of the case, taken from its address in the array, gives "w_0" and "w_1". With
        // separate names the second case does not meet the files left by the first.
        std::shared_ptr<CWallet> wallet{OpenLegacy("w_" + std::to_string(&c - cases), file)};
        MigrationResult result;
        bilingual_str migrate_error;
        EXPECT_FALSE(Migrate(*wallet, result, migrate_error));
        EXPECT_EQ(migrate_error.original, c.message);
        // Nothing of the main transaction is stored.
        EXPECT_TRUE(HasLegacyKindRecords(*wallet));
        // Starts at 1 so that a read that stores nothing fails the comparison with 0. A stored 0
        // shows that the descriptor flag did not reach the file.
        uint64_t flags{1};
        EXPECT_TRUE(wallet->Database().MakeBatch()->Read(DBKeys::FLAGS, flags));
        EXPECT_EQ(flags, 0u);
    }
}

TEST_F(ConversionTest, AWalletThatOnlyWatchedKeepsNothing)
{
    // No key, seed or script beyond the watched one is added, so the main wallet has nothing that
    // it could sign for.
    LegacyWalletFile file{scenario.Base(0)};
    LegacyScenario::AddWatched(file, scenario.watched_a, 1);
    LegacyScenario::AddTx(file, Pay({Foreign(0x04)}, {scenario.watched_a}), 0);
    LegacyScenario::AddEntry(file, scenario.watched_a, "watched", "receive");
    std::shared_ptr<CWallet> wallet{OpenLegacy("watcher", file)};
    MigrationResult result;
    bilingual_str migrate_error;
    ASSERT_TRUE(Migrate(*wallet, result, migrate_error)) << migrate_error.original;
    // The sole script is watched, so nothing is left over that would be solvable without being
    // watched, and no wallet is made for that.
    EXPECT_FALSE(result.solvables_wallet);
    ASSERT_TRUE(result.watchonly_wallet);
    std::lock_guard lock{wallet->cs_wallet};
    // Without a seed there is nothing to make the default eight descriptors from, so the main
    // wallet ends with no manager at all.
    EXPECT_TRUE(wallet->AllScriptPubKeyMans().empty());
    EXPECT_TRUE(wallet->mapWallet.empty());
    EXPECT_TRUE(wallet->m_address_book.empty());
    EXPECT_EQ(result.watchonly_wallet->mapWallet.size(), 1u);
    EXPECT_EQ(result.watchonly_wallet->m_address_book.size(), 1u);

    // A send entry stays with the main wallet, which then is not empty.
    LegacyScenario::AddEntry(file, scenario.foreign, "shop", "send");
    // The file description still holds what was added before, so this wallet is the first one plus
    // one send entry. That entry is kept in the main wallet, whose address book must be empty when
    // nothing else remains, and the conversion fails.
    std::shared_ptr<CWallet> kept{OpenLegacy("watcher2", file)};
    MigrationResult kept_result;
    EXPECT_FALSE(Migrate(*kept, kept_result, migrate_error));
    EXPECT_EQ(migrate_error.original, "Error: Not all address book records were migrated");
    EXPECT_TRUE(HasLegacyKindRecords(*kept));
}

/** Fails the fail_at-th run of one transaction statement (0: none), counting them in seen. */
class CountingExecHandler : public SQliteExecHandler
{
public:
    CountingExecHandler(std::string statement, std::shared_ptr<int> seen, int fail_at) : m_statement{std::move(statement)}, m_seen{std::move(seen)}, m_fail_at{fail_at} {}
    int Exec(SQLiteDatabase& database, const std::string& statement) override
    {
        // The count rises only when the text matches, because && skips the increment otherwise.
        // Counting starts at 1, so a fail_at of 0 matches no run. A refused statement returns
        // before it reaches SQLite.
        if (statement == m_statement && ++*m_seen == m_fail_at) return SQLITE_FULL;
        return SQliteExecHandler::Exec(database, statement);
    }

private:
    std::string m_statement;
    // Shared, since a factory may make several handlers for one database, and the numbering has to
    // go on across them.
    std::shared_ptr<int> m_seen;
    int m_fail_at;
};

TEST_F(ConversionTest, ErrorsOfTheDataStep)
{
    // No legacy data at all: a wallet over a SQLite file.
    {
        // A wallet made straight from a new SQLite file, so it has no legacy data. The lambda
        // exists to supply the status and error variables that MakeDatabase asks for.
        std::shared_ptr<CWallet> plain{std::make_shared<CWallet>(nullptr, "plain", [&] {
            DatabaseStatus db_status;
            bilingual_str db_error;
            return MakeDatabase(wallet_dir.path() / "plain", DatabaseOptions{}, db_status, db_error);
        }())};
        std::lock_guard lock{plain->cs_wallet};
        bilingual_str data_error;
        EXPECT_FALSE(plain->GetDescriptorsForLegacy(data_error));
        EXPECT_NE(data_error.original.find("Error: Legacy wallet data missing"), std::string::npos);
        EXPECT_NE(data_error.original.find("Internal bug detected"), std::string::npos);
        // The error text is the same in both forms, as fits an internal bug that is not meant to
        // be translated.
        EXPECT_EQ(data_error.translated, data_error.original);
        MigrationData empty;
        // The second step is called on its own to show that it checks for legacy data itself and
        // does not rely on the first step having done so.
        WalletBatch batch{plain->Database()};
        EXPECT_NE(util::ErrorString(plain->ApplyMigrationData(batch, empty)).original.find("Error: Legacy wallet data missing"), std::string::npos);
    }

    // Encrypted, and the key not in memory.
    {
        LegacyWalletFile file{scenario.Base(0)};
        const CKeyingMaterial master_key(32, 0x5a);
        CMasterKey stored;
        stored.vchCryptedKey = std::vector<unsigned char>(48, 0x01);
        stored.vchSalt = std::vector<unsigned char>(8, 0x02);
        file.Add(std::make_pair(DBKeys::MASTER_KEY, uint32_t{1}), stored);
        const CKey key{FixedKey(0x68)};
        // The public key is stored in the clear beside the encrypted secret. The wallet therefore
        // loads and knows the key, but with no unlock it cannot use the secret.
        file.Add(std::make_pair(DBKeys::CRYPTED_KEY, key.GetPubKey()), Encrypted(master_key, key));
        std::shared_ptr<CWallet> locked{OpenLegacy("locked", file)};
        MigrationResult result;
        bilingual_str migrate_error;
        // Migrate throws when the storage step fails, so this false comes from the conversion:
        // copying encrypted records needs no passphrase, while building descriptors does.
        EXPECT_FALSE(Migrate(*locked, result, migrate_error));
        EXPECT_EQ(migrate_error.original, "Error: Unable to produce descriptors for this legacy wallet. Make sure to provide the wallet's passphrase if it is encrypted.");
    }

    // The converted data refused at its commit, as a full disk refuses it: the answer says so. The
    // last of the main database's transaction statements is the conversion's own; a first run counts them.
    for (const std::string statement : {"BEGIN TRANSACTION", "COMMIT TRANSACTION"}) {
        SCOPED_TRACE(statement);
        // Used twice per statement. With fail_at 0 nothing fails and the total is returned; if
        // that is 5, the second run fails the fifth. This works because both runs convert the same
        // scenario and so issue the same sequence of statements.
        const auto run{[&](const std::string& name, int fail_at, bilingual_str& migrate_error) {
            std::shared_ptr<CWallet> wallet{OpenLegacy(name, scenario.Full(0))};
            std::lock_guard lock{wallet->cs_wallet};
            EXPECT_TRUE(wallet->MigrateToSQLite(migrate_error)) << migrate_error.original;
            const auto seen{std::make_shared<int>(0)};
            // Installed after the storage step, so its transaction on the new file is not counted.
            // The factory shares ownership of the counter but holds statement and fail_at by
            // reference, which is enough because the wallet goes away before the lambda returns.
            SQLiteTestAccess::SetExecHandlerFactory(dynamic_cast<SQLiteDatabase&>(wallet->Database()), [&, seen] {
                return std::make_unique<CountingExecHandler>(statement, seen, fail_at);
            });
            MigrationResult result;
            const bool migrated{DoMigration(*wallet, context, migrate_error, result)};
            return std::make_pair(migrated, *seen);
        }};
        bilingual_str migrate_error;
        const auto [counted, statements]{run("count" + statement.substr(0, 1), /*fail_at=*/0, migrate_error)};
        ASSERT_TRUE(counted) << migrate_error.original;
        // The names end in the statement's first letter, "fullB" and "fullC", so each run starts
        // with a wallet directory of its own.
        const auto [migrated, seen]{run("full" + statement.substr(0, 1), statements, migrate_error)};
        EXPECT_FALSE(migrated);
        EXPECT_EQ(migrate_error.original, "Error: Unable to write data to disk for wallet full" + statement.substr(0, 1));
    }

    // An extra wallet that cannot be made, watch-only or solvables alike.
    const auto watched_only{[&] {
        LegacyWalletFile file{scenario.Base(0)};
        LegacyScenario::AddWatched(file, scenario.watched_a, 1);
        return file;
    }};
    // One key with a recorded witness script. Its P2WSH form can be solved but is not watched, so
    // a solvables wallet is needed and no watch-only one.
    const auto solvable_only{[&] {
        LegacyWalletFile file{scenario.Base(0)};
        file.AddKey(scenario.solvable_key);
        const CScript witness_script{P2pk(scenario.solvable_key)};
        file.Add(std::make_pair(DBKeys::CSCRIPT, ScriptHash{witness_script}), witness_script);
        return file;
    }};
    for (const auto& [name, extra, file] : std::vector<std::tuple<std::string, std::string, LegacyWalletFile>>{
             {"a", "a_watchonly", watched_only()}, {"b", "b_solvables", solvable_only()}}) {
        SCOPED_TRACE(extra);
        // Its database exists already.
        {
            DatabaseStatus db_status;
            bilingual_str db_error;
            // The returned database is a temporary that is closed at the end of the statement. Its
            // file stays behind, so the conversion cannot create a wallet under that name.
            ASSERT_TRUE(MakeDatabase(wallet_dir.path() / extra, DatabaseOptions{}, db_status, db_error));
        }
        std::shared_ptr<CWallet> wallet{OpenLegacy(name, file)};
        MigrationResult result;
        bilingual_str migrate_error;
        EXPECT_FALSE(Migrate(*wallet, result, migrate_error));
        EXPECT_TRUE(migrate_error.original.starts_with("Wallet file creation failed: ")) << migrate_error.original;
        // The reason after the prefix depends on the database layer. The test asks just that there
        // is one, not how it is worded.
        EXPECT_GT(migrate_error.original.size(), std::string{"Wallet file creation failed: "}.size());
        wallet.reset();
        // Removed so that the second half gets past the creation of the database and reaches the
        // failure it is about.
        fs::remove_all(wallet_dir.path() / extra);

        // Its object cannot be built: the wallet options are broken.
        std::shared_ptr<CWallet> again{OpenLegacy(name + "2", file)};
        rescan_chain.args.ForceSetOption("-mintxfee", "not an amount");
        EXPECT_FALSE(Migrate(*again, result, migrate_error));
        // The forced value is erased before the next round loads its wallet. It is stored without
        // the leading dash that ForceSetOption was given.
        rescan_chain.args.WithSettingsStore([](common::SettingsStore& store) { store.forced_values.erase("mintxfee"); });
        EXPECT_EQ(migrate_error.original, "Error: Failed to create new watchonly wallet");
        EXPECT_TRUE(HasLegacyKindRecords(*again));
    }
}

TEST_F(ConversionTest, ADuplicateManagerIdAbortsTheMainTransaction)
{
    std::shared_ptr<CWallet> wallet{OpenLegacy("dup", scenario.Full())};
    std::lock_guard lock{wallet->cs_wallet};
    bilingual_str migrate_error;
    ASSERT_TRUE(wallet->MigrateToSQLite(migrate_error));
    std::optional<MigrationData> data{wallet->GetDescriptorsForLegacy(migrate_error)};
    ASSERT_TRUE(data);
    ASSERT_FALSE(data->managers.empty());
    // The last manager is chosen on purpose: if the list is walked from the front, the earlier
    // ones are already written when the duplicate is met, and the rollback has something to undo.
    const WalletDescriptor last{data->managers.back()->GetWalletDescriptor()};
    // Puts a manager with the same id into the wallet beforehand, so that applying the data meets
    // an id that is already taken.
    wallet->AttachStoredDescriptor(last.id, last);
    // Read after the descriptor was attached, so that a difference later can come only from the
    // transaction and not from this preparation.
    const RecordMap before{ReadRecords(wallet->Database())};
    bilingual_str apply_error;
    // The callback's false tells RunWithinTxn to abort instead of committing. The error is copied
    // out because the result object does not live beyond the callback.
    EXPECT_FALSE(RunWithinTxn(wallet->Database(), "apply migration process", [&](WalletBatch& batch) {
        const util::Result<void> applied{wallet->ApplyMigrationData(batch, *data)};
        apply_error = util::ErrorString(applied);
        return bool{applied};
    }));
    EXPECT_EQ(apply_error.original, "Error: Duplicate descriptors created during migration. Your wallet may be corrupted.");
    EXPECT_EQ(ReadRecords(wallet->Database()), before);
}

TEST_F(ConversionTest, TheMasterKeyOfTheDataLivesInLockedMemory)
{
    std::shared_ptr<CWallet> wallet{OpenLegacy("secret", scenario.Full())};
    {
        std::lock_guard lock{wallet->cs_wallet};
        bilingual_str migrate_error;
        // The storage step is done before the test pool is set up, so its list of records has no
        // part in the numbers below.
        ASSERT_TRUE(wallet->MigrateToSQLite(migrate_error));
    }
    const ScopedTestPool pool{/*has_memory=*/true};
    const size_t used_before{pool.Stats().used};
    {
        std::lock_guard lock{wallet->cs_wallet};
        bilingual_str data_error;
        // Declared in the inner scope so that it is destroyed before the last check. While it
        // lives the pool must hold more than before, and once it is gone the secret's memory must
        // have been given back.
        std::optional<MigrationData> data{wallet->GetDescriptorsForLegacy(data_error)};
        ASSERT_TRUE(data);
        ASSERT_TRUE(data->master_xkey.key.IsValid());
        EXPECT_GT(pool.Stats().used, used_before);
    }
    EXPECT_EQ(pool.Stats().used, used_before);
}

} // namespace
} // namespace wallet
