// The VFS wallet databases are opened through: SQLite's own unix VFS, except that every file it
// opens for a wallet (the data file, its journals) is opened without blocking, a final link
// followed only for the data file, and used only once fstat shows a regular file; the check is
// made on the descriptor SQLite then uses. The journals it opens are entered in the table of files
// SQLite holds open (util/sqlite_open_files.h) for as long as they are open.
#ifndef ZELTAR_WALLET_SQLITE_VFS_H
#define ZELTAR_WALLET_SQLITE_VFS_H

#include <optional>
#include <string>

namespace wallet {

/** The name to open wallet databases with (sqlite3_open_v2's zVfs). */
inline constexpr const char* WALLET_VFS_NAME{"zeltar-wallet"};

/** Registers the VFS; after sqlite3_initialize, before the first wallet opens. False when SQLite has no unix VFS to build on. */
bool RegisterWalletVfs();

/**
 * The name of the last file an open through the VFS on this thread refused for not being a
 * regular file, cleared by the call: what a failed SQLite call of this thread ran into.
 */
std::optional<std::string> TakeRefusedWalletFile();

} // namespace wallet

#endif // ZELTAR_WALLET_SQLITE_VFS_H
