// A test chain with the node's real chain interface over it, and a temporary directory in which
// real SQLite wallets are made. Writes are made to fail on the real database (query-only mode, or
// a failing transaction statement); there is no mock database. Reload closes a wallet and reads
// its address-book and locked-coin records back through the wallet's loader callbacks.
#ifndef ZELTAR_TEST_UTIL_WALLET_FIXTURE_H
#define ZELTAR_TEST_UTIL_WALLET_FIXTURE_H

#include <chainparams.h>
#include <interfaces/chain.h>
#include <key_io.h>
#include <primitives/transaction.h>
#include <streams.h>
#include <test/util/file_helpers.h>
#include <test/util/lent_node_context.h>
#include <test/util/sqlite_access.h>
#include <test/util/test_chain.h>
#include <util/translation.h>
#include <wallet/db.h>
#include <wallet/sqlite.h>
#include <wallet/wallet.h>
#include <wallet/walletdb.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>

namespace wallet {

class WalletFixture
{
public:
    TestChain test_chain;
    LentNodeContext context;
    std::unique_ptr<interfaces::Chain> chain;
    TempDir wallet_dir;

    WalletFixture()
    {
        SelectChainParams(ChainType::REGTEST);
        context.Chainman(test_chain.chainman());
        chain = interfaces::MakeChain(context.node);
    }
    ~WalletFixture() { chain.reset(); }

    /** Creates the database, or opens it when it exists. */
    std::unique_ptr<WalletDatabase> MakeWalletDatabase(const std::string& name)
    {
        DatabaseStatus status;
        bilingual_str error;
        std::unique_ptr<WalletDatabase> database{MakeDatabase(wallet_dir.path() / name, DatabaseOptions{}, status, error)};
        if (!database) throw std::runtime_error{"wallet database not made: " + error.original};
        return database;
    }

    std::shared_ptr<CWallet> MakeWallet(const std::string& name)
    {
        return std::make_shared<CWallet>(chain.get(), name, MakeWalletDatabase(name));
    }

    /** The database is closed and opened again; the new wallet holds only what its records say. */
    void Reload(std::shared_ptr<CWallet>& wallet)
    {
        const std::string name{wallet->m_name};
        wallet.reset();
        wallet = MakeWallet(name);
        ReadBackRecords(*wallet);
    }

    /** The address-book and locked-coin records, handed over as the database loader does. */
    static void ReadBackRecords(CWallet& wallet)
    {
        std::unique_ptr<DatabaseBatch> batch{wallet.Database().MakeBatch()};
        std::unique_ptr<DatabaseCursor> cursor{batch->GetNewCursor()};
        if (!cursor) throw std::runtime_error{"no cursor"};
        std::lock_guard lock{wallet.cs_wallet};
        while (true) {
            DataStream key, value;
            const DatabaseCursor::Status status{cursor->Next(key, value)};
            if (status == DatabaseCursor::Status::DONE) break;
            if (status == DatabaseCursor::Status::FAIL) throw std::runtime_error{"cursor failed"};
            std::string kind;
            key >> kind;
            if (kind == DBKeys::NAME || kind == DBKeys::PURPOSE) {
                std::string address, text;
                key >> address;
                value >> text;
                AddressBookEntry& entry{wallet.m_address_book[DecodeDestination(address)]};
                if (kind == DBKeys::NAME) {
                    entry.m_label = text;
                } else {
                    entry.m_purpose = PurposeFromText(text);
                }
            } else if (kind == DBKeys::DESTDATA) {
                std::string address, data_key;
                key >> address >> data_key;
                const CTxDestination dest{DecodeDestination(address)};
                if (data_key == "used") {
                    wallet.LoadUsedFlag(dest);
                } else if (data_key.starts_with("rr")) {
                    std::string request;
                    value >> request;
                    wallet.LoadReceiveRequest(dest, data_key.substr(2), request);
                }
            } else if (kind == DBKeys::LOCKED_UTXO) {
                Txid txid;
                uint32_t index;
                key >> txid >> index;
                wallet.LoadLockedOutpoint(COutPoint{txid, index}, /*persisted=*/true);
            }
        }
    }

    static SQLiteDatabase& Sqlite(CWallet& wallet) { return dynamic_cast<SQLiteDatabase&>(wallet.Database()); }

    /** From now on every write to the wallet's file fails (or works again). */
    static void SetWritesFail(CWallet& wallet, bool fail)
    {
        if (SQLiteTestAccess::Exec(Sqlite(wallet), fail ? "PRAGMA query_only = ON" : "PRAGMA query_only = OFF") != SQLITE_OK) {
            throw std::runtime_error{"query_only not switched"};
        }
    }

    /** Batches made from now on fail these statements, e.g. "BEGIN TRANSACTION". */
    static void FailStatements(CWallet& wallet, std::set<std::string> statements)
    {
        SQLiteTestAccess::SetExecHandlerFactory(Sqlite(wallet), [statements] { return std::make_unique<FailingExecHandler>(statements); });
    }
};

} // namespace wallet

#endif // ZELTAR_TEST_UTIL_WALLET_FIXTURE_H
