// Test helpers that read a wallet database's records straight from its batch, bypassing every key
// manager: how many records there are (of one kind), and a stored descriptor. Test-only; use
// while no other batch of the database is in the middle of an operation.
#ifndef ZELTAR_TEST_UTIL_WALLET_RECORDS_H
#define ZELTAR_TEST_UTIL_WALLET_RECORDS_H

#include <streams.h>
#include <uint256.h>
#include <wallet/db.h>
#include <wallet/walletdb.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace wallet {

inline size_t CursorRecords(DatabaseCursor& cursor)
{
    size_t count{0};
    DataStream key, value;
    while (cursor.Next(key, value) == DatabaseCursor::Status::MORE) {
        ++count;
        key.clear();
        value.clear();
    }
    return count;
}

inline size_t RecordCount(WalletDatabase& database)
{
    std::unique_ptr<DatabaseBatch> batch{database.MakeBatch()};
    return CursorRecords(*batch->GetNewCursor());
}

inline size_t KindCount(WalletDatabase& database, const std::string& kind)
{
    DataStream prefix;
    prefix << kind;
    std::unique_ptr<DatabaseBatch> batch{database.MakeBatch()};
    return CursorRecords(*batch->GetNewPrefixCursor(prefix));
}

inline std::optional<WalletDescriptor> StoredDescriptor(WalletDatabase& database, const uint256& id)
{
    std::unique_ptr<DatabaseBatch> batch{database.MakeBatch()};
    WalletDescriptor stored;
    if (!batch->Read(std::make_pair(DBKeys::WALLETDESCRIPTOR, id), stored)) return std::nullopt;
    return stored;
}

} // namespace wallet

#endif // ZELTAR_TEST_UTIL_WALLET_RECORDS_H
