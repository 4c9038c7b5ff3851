// The read-only reader of legacy B-tree wallet files, which exists so that old wallets can be
// migrated. Declared here for the opener; the reader itself lives beside this header.
#ifndef ZELTAR_WALLET_MIGRATE_H
#define ZELTAR_WALLET_MIGRATE_H

#include <wallet/db.h>

#include <array>
#include <cstddef>
#include <memory>

namespace wallet {

/** The one subdatabase a legacy wallet file may hold: the four letters, no terminator. */
inline constexpr std::array<std::byte, 4> LEGACY_SUBDATABASE_NAME{std::byte{'m'}, std::byte{'a'}, std::byte{'i'}, std::byte{'n'}};

/** Opens the legacy file of the path read-only, or sets status and error. */
std::unique_ptr<WalletDatabase> MakeBerkeleyRODatabase(const fs::path& path, const DatabaseOptions& options, DatabaseStatus& status, bilingual_str& error);

} // namespace wallet

#endif // ZELTAR_WALLET_MIGRATE_H
