// A small real wallet storage for key-manager tests: the nine WalletStorage operations over a real
// SQLite wallet made with MakeDatabase in a temporary directory, removed at the end. The test sets
// the display name, the flag word, the master keys and the in-memory master key ("lock" clears it,
// "unlock" restores it), and reads back the scripts each top-up reported.
// Thread-safe like the wallet: state is guarded by cs_wallet, which RunWithEncryptionKey,
// IsEncryptedAndLocked and ClearBlankFlag take, so a manager under test holds its own lock while it
// takes this one, as it does in the node.
#ifndef ZELTAR_TEST_UTIL_TEST_WALLET_STORAGE_H
#define ZELTAR_TEST_UTIL_TEST_WALLET_STORAGE_H

#include <support/cleanse.h>
#include <sync.h>
#include <test/util/file_helpers.h>
#include <wallet/crypter.h>
#include <wallet/db.h>
#include <wallet/scriptpubkeyman.h>
#include <wallet/sqlite.h>
#include <wallet/walletdb.h>
#include <wallet/walletutil.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace wallet {

class TestWalletStorage : public WalletStorage
{
public:
    /** One OnScriptsToppedUp call. */
    struct TopUpCall {
        std::set<CScript> scripts;
        ScriptPubKeyMan* manager;
    };

    /** Creates the wallet file; throws std::runtime_error with MakeDatabase's message when that fails. */
    explicit TestWalletStorage(std::string name = {}, uint64_t flags = 0) : m_name{std::move(name)}, m_flags{flags}
    {
        DatabaseOptions options;
        options.require_create = true;
        options.require_format = DatabaseFormat::SQLITE;
        DatabaseStatus status;
        bilingual_str error;
        m_database = MakeDatabase(m_dir.path() / "wallet", options, status, error);
        if (!m_database) throw std::runtime_error{"TestWalletStorage: " + error.original};
    }

    // The operations, in the interface's order.
    std::string DisplayName() const override
    {
        std::lock_guard lock{cs_wallet};
        return m_name.empty() ? "default wallet" : m_name;
    }
    WalletDatabase& Database() const override { return *m_database; }
    bool IsWalletFlagSet(uint64_t mask) const override { return (m_flags.load() & mask) != 0; }
    void ClearBlankFlag(WalletBatch& batch) override
    {
        std::lock_guard lock{cs_wallet};
        const uint64_t before{m_flags.fetch_and(~WALLET_FLAG_BLANK)};
        if (!batch.WriteWalletFlagsRecord(before & ~WALLET_FLAG_BLANK)) {
            // As the wallet does: a word the record does not hold is not kept in memory either.
            m_flags.fetch_or(before & WALLET_FLAG_BLANK);
            throw std::runtime_error{std::string{"UnsetWalletFlagWithDB"} + ": writing wallet flags failed"};
        }
    }
    bool RunWithEncryptionKey(const std::function<bool(const CKeyingMaterial&)>& use_key) const override
    {
        std::lock_guard lock{cs_wallet};
        return use_key(m_master_key);
    }
    bool HasMasterKeys() const override
    {
        std::lock_guard lock{cs_wallet};
        return !m_master_keys.empty();
    }
    bool IsEncryptedAndLocked() const override
    {
        std::lock_guard lock{cs_wallet};
        return !m_master_keys.empty() && m_master_key.empty();
    }
    bool IsShuttingDown() const override { return m_shutting_down.load(); }
    void OnScriptsToppedUp(std::span<const CScript> scripts, ScriptPubKeyMan* manager) override
    {
        std::lock_guard lock{cs_wallet};
        m_top_ups.push_back(TopUpCall{std::set<CScript>(scripts.begin(), scripts.end()), manager});
    }

    // What the test controls.
    void SetName(std::string name)
    {
        std::lock_guard lock{cs_wallet};
        m_name = std::move(name);
    }
    void SetFlags(uint64_t flags) { m_flags.store(flags); }
    void SetShuttingDown(bool stopping) { m_shutting_down.store(stopping); }
    uint64_t Flags() const { return m_flags.load(); }
    /** Makes the wallet encrypted (or, with an empty map, not). */
    void SetMasterKeys(std::map<unsigned int, CMasterKey> master_keys)
    {
        std::lock_guard lock{cs_wallet};
        m_master_keys = std::move(master_keys);
    }
    /** The in-memory master key, which Unlock restores after a Lock. */
    void SetEncryptionKey(const CKeyingMaterial& key)
    {
        std::lock_guard lock{cs_wallet};
        m_master_key = key;
        m_unlock_key = key;
    }
    void Lock()
    {
        std::lock_guard lock{cs_wallet};
        // A secure vector wipes what it releases; clear keeps the capacity, so wipe it here.
        WipeMemory(m_master_key.data(), m_master_key.size());
        m_master_key.clear();
    }
    void Unlock()
    {
        std::lock_guard lock{cs_wallet};
        m_master_key = m_unlock_key;
    }
    std::vector<TopUpCall> TopUps() const
    {
        std::lock_guard lock{cs_wallet};
        return m_top_ups;
    }
    /** For statements on the connection (a "PRAGMA query_only = ON" makes every write fail). */
    SQLiteDatabase& SQLite() const { return dynamic_cast<SQLiteDatabase&>(*m_database); }
    const fs::path& Directory() const { return m_dir.path(); }

    /** The wallet lock; a test may take it to check the order managers keep. */
    mutable RecursiveMutex cs_wallet;

private:
    // Declared first: the directory outlives the database opened in it.
    TempDir m_dir;
    std::unique_ptr<WalletDatabase> m_database;
    std::string m_name;
    std::atomic<uint64_t> m_flags;
    std::atomic<bool> m_shutting_down{false};
    std::map<unsigned int, CMasterKey> m_master_keys;
    CKeyingMaterial m_master_key;
    CKeyingMaterial m_unlock_key;
    std::vector<TopUpCall> m_top_ups;
};

} // namespace wallet

#endif // ZELTAR_TEST_UTIL_TEST_WALLET_STORAGE_H
