// The read-only reader of legacy B-tree wallet files, which exists so that old wallets can be
// migrated. Opening reads every live record of the file's subdatabase "main" into memory once and
// closes the file; the database then serves them through the wallet database interface and holds
// no descriptor. The record map is filled during construction and only read afterwards, so a
// database may be read from several threads; batches and cursors must not outlive it.
#ifndef ZELTAR_WALLET_MIGRATE_H
#define ZELTAR_WALLET_MIGRATE_H

#include <wallet/db.h>

#include <array>
#include <cstdio>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace wallet {

/** The one subdatabase a legacy wallet file may hold: the four letters, no terminator. */
inline constexpr std::array<std::byte, 4> LEGACY_SUBDATABASE_NAME{std::byte{'m'}, std::byte{'a'}, std::byte{'i'}, std::byte{'n'}};

/** Key and value bytes of a legacy record; the storage is wiped before it is released. */
using SerializeData = DataStream::vector_type;

/** Unsigned byte-wise order, a proper prefix first; transparent for spans and BytePrefix. */
struct RecordKeyOrder {
    using is_transparent = void;
    bool operator()(std::span<const std::byte> a, std::span<const std::byte> b) const;
    bool operator()(BytePrefix a, std::span<const std::byte> b) const { return a < b; }
    bool operator()(std::span<const std::byte> a, BytePrefix b) const { return a < b; }
};

using BerkeleyROData = std::map<SerializeData, SerializeData, RecordKeyOrder>;

class BerkeleyRODatabase : public WalletDatabase
{
public:
    /** Reads the whole file; throws std::runtime_error when it is not a readable legacy wallet. */
    explicit BerkeleyRODatabase(const fs::path& filepath);
    ~BerkeleyRODatabase() override = default;

    void Open() override;
    bool Rewrite() override { return false; }
    bool Backup(const std::string& dest) const override;
    void Close() override {}
    std::string Filename() override { return fs::PathToUtf8String(m_filepath); }
    std::vector<fs::path> Files() override { return {m_filepath}; }
    std::string Format() override { return "bdb_ro"; }
    std::unique_ptr<DatabaseBatch> MakeBatch() override;

    const BerkeleyROData& Records() const { return m_records; }

private:
    const fs::path m_filepath;
    BerkeleyROData m_records;
};

/** Walks the records of its database in key order, over the keys that begin with a prefix. */
class BerkeleyROCursor : public DatabaseCursor
{
public:
    explicit BerkeleyROCursor(const BerkeleyRODatabase& database, std::span<const std::byte> prefix = {});

    /** Appends the record to the streams (they are not cleared); DONE at the end, every time. */
    Status Next(DataStream& key, DataStream& value) override;

private:
    BerkeleyROData::const_iterator m_cursor;
    BerkeleyROData::const_iterator m_cursor_end;
};

/** Reads from its database; writes answer success and store nothing; erasures and transactions fail. */
class BerkeleyROBatch : public DatabaseBatch
{
public:
    explicit BerkeleyROBatch(const BerkeleyRODatabase& database) : m_database{database} {}

    bool ReadKey(DataStream&& key, DataStream& value) override;
    bool WriteKey(DataStream&&, DataStream&&, bool = true) override { return true; }
    bool EraseKey(DataStream&&) override { return false; }
    bool HasKey(DataStream&& key) override;
    void Close() override {}
    bool ErasePrefix(std::span<const std::byte>) override { return false; }
    std::unique_ptr<DatabaseCursor> GetNewCursor() override;
    std::unique_ptr<DatabaseCursor> GetNewPrefixCursor(std::span<const std::byte> prefix) override;
    bool TxnBegin() override { return false; }
    bool TxnCommit() override { return false; }
    bool TxnAbort() override { return false; }
    bool HasActiveTxn() override { return false; }

private:
    const BerkeleyRODatabase& m_database;
};

/** Opens the legacy file of the path read-only, or sets status and error. */
/**
 * Copies the rest of in to out, wiping the buffer it used (a wallet copy holds keys), then flushes
 * and commits out; 0, or the errno of the first failure (ECANCELED once interrupted, asked before
 * each buffer, answers true; EBUSY when all_read, asked once the whole of in is copied and before
 * the commit, answers false). out stays open.
 */
int CopyCommitted(AutoFile& in, std::FILE* out, const std::function<bool()>& interrupted = {}, const std::function<bool()>& all_read = {});

std::unique_ptr<WalletDatabase> MakeBerkeleyRODatabase(const fs::path& path, const DatabaseOptions& options, DatabaseStatus& status, bilingual_str& error);

} // namespace wallet

#endif // ZELTAR_WALLET_MIGRATE_H
