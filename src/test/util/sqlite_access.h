// Test access to a SQLite wallet database's connection: run a statement on it (a pragma such as
// "PRAGMA query_only = ON", or a TEMP trigger that makes erasures fail), and make transaction
// statements fail through an exec handler that every batch made afterwards receives.
// Use from the thread that owns the database, while no batch is in the middle of an operation.
#ifndef ZELTAR_TEST_UTIL_SQLITE_ACCESS_H
#define ZELTAR_TEST_UTIL_SQLITE_ACCESS_H

#include <wallet/sqlite.h>

#include <sqlite3.h>

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>

namespace wallet {

struct SQLiteTestAccess {
    /** The SQLite result code of running the statement on the database's connection. */
    static int Exec(SQLiteDatabase& database, const std::string& statement)
    {
        return sqlite3_exec(database.m_db, statement.c_str(), nullptr, nullptr, nullptr);
    }
    /** The integer a pragma reads on the connection ("cache_size"), none when it gives none. */
    static std::optional<int> Pragma(SQLiteDatabase& database, const std::string& name)
    {
        sqlite3_stmt* stmt{nullptr};
        std::optional<int> value;
        if (sqlite3_prepare_v2(database.m_db, ("PRAGMA " + name).c_str(), -1, &stmt, nullptr) == SQLITE_OK && sqlite3_step(stmt) == SQLITE_ROW) {
            value = sqlite3_column_int(stmt, 0);
        }
        sqlite3_finalize(stmt);
        return value;
    }
    static void SetExecHandlerFactory(SQLiteDatabase& database, std::function<std::unique_ptr<SQliteExecHandler>()> factory)
    {
        database.m_exec_handler_factory = std::move(factory);
    }
};

/** Fails the chosen transaction statements ("BEGIN TRANSACTION", ...) and runs the others. */
class FailingExecHandler : public SQliteExecHandler
{
public:
    explicit FailingExecHandler(std::set<std::string> failing) : m_failing{std::move(failing)} {}
    int Exec(SQLiteDatabase& database, const std::string& statement) override
    {
        if (m_failing.contains(statement)) return SQLITE_IOERR;
        return SQliteExecHandler::Exec(database, statement);
    }

private:
    std::set<std::string> m_failing;
};

} // namespace wallet

#endif // ZELTAR_TEST_UTIL_SQLITE_ACCESS_H
