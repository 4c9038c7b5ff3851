// A test chain with the node's real chain interface over it, and a temporary directory in which
// real SQLite wallets are made. Writes are made to fail on the real database (query-only mode, or
// a failing transaction statement); there is no mock database.
#ifndef ZELTAR_TEST_UTIL_WALLET_FIXTURE_H
#define ZELTAR_TEST_UTIL_WALLET_FIXTURE_H

#include <chainparams.h>
#include <interfaces/chain.h>
#include <test/util/file_helpers.h>
#include <test/util/lent_node_context.h>
#include <test/util/sqlite_access.h>
#include <test/util/test_chain.h>
#include <util/translation.h>
#include <wallet/db.h>
#include <wallet/sqlite.h>
#include <wallet/wallet.h>

#include <memory>
#include <set>
#include <stdexcept>
#include <string>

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
