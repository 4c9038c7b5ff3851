// The VFS wallet databases are opened through: SQLite's own unix VFS, with a stated rule for each
// of its methods, so that SQLite opens, probes and removes nothing but the files of the wallets
// it has open. SQLite's hot-journal roll-back reads the name of a super-journal from the journal
// and opens and removes that file; wallets never commit across databases, so a journal naming one
// is refused, whatever it names.
//
// A wallet's files are its data file and that name with "-journal", "-wal" and "-shm". A data file
// is known to the VFS from its admission (AdmitWalletDataFile, with the descriptor of the folder it
// lies in) or from SQLite's open of it as a main database, until its last open handle closes.
//
//   xOpen           a main database: opened (see below) and known from then on; a journal, WAL or
//                   shared-memory file: only a known data file's own, opened below; a super-journal:
//                   refused (the name is reported); a file without a name (SQLite's temporary
//                   files): the unix VFS's. Every open is made without blocking, a final link
//                   followed only for a main database that was not admitted, used only once fstat
//                   shows a regular file of this user or root, and for an admitted data file made
//                   with openat beneath the admitted folder's descriptor (its name never walked
//                   again); an admitted data file must be the file admitted (device and inode).
//                   Journals are entered in the table of files SQLite holds open (util/
//                   sqlite_open_files.h) while they are open.
//   xDelete         only a known data file's journal, WAL or shared-memory file (unlinkat beneath
//                   the admitted folder); anything else, the data file included, is refused.
//   xAccess         only a known data file's journal, WAL or shared-memory file (fstatat/faccessat
//                   beneath the admitted folder); any other name is refused as one a journal names.
//   xFullPathname   an admitted data file's name as it is (no second walk); others the unix VFS's.
//   xRandomness, xSleep, xCurrentTime, xCurrentTimeInt64, xGetLastError, xDlOpen, xDlError,
//   xDlSym, xDlClose: the unix VFS's (they touch no file). xSetSystemCall, xGetSystemCall,
//   xNextSystemCall: none (the unix VFS's open is replaced once, at registration).
//   File methods    the unix VFS's, on the descriptor opened as above; xClose also leaves the
//                   table entry and forgets a main database no other handle holds.
#ifndef ZELTAR_WALLET_SQLITE_VFS_H
#define ZELTAR_WALLET_SQLITE_VFS_H

#include <util/fs_helpers.h>

#include <optional>
#include <string>

namespace wallet {

/** The name to open wallet databases with (sqlite3_open_v2's zVfs). */
inline constexpr const char* WALLET_VFS_NAME{"zeltar-wallet"};

/** Registers the VFS; after sqlite3_initialize, before the first wallet opens. False when SQLite has no unix VFS to build on. */
bool RegisterWalletVfs();

/**
 * Lets the VFS open the wallet files of data_file (an absolute name without links, as opened)
 * beneath folder_fd (the folder it lies in, judged on that descriptor; duplicated here) and only
 * as the file identity. Each admission is ended by one ForgetWalletDataFile. False, with nothing
 * admitted, when the descriptor cannot be duplicated.
 */
[[nodiscard]] bool AdmitWalletDataFile(const std::string& data_file, int folder_fd, const FileIdentity& identity);
void ForgetWalletDataFile(const std::string& data_file);

/** Why an open, probe or removal through the VFS was refused. */
enum class WalletFileRefusalKind {
    NOT_REGULAR,       //!< the file is no regular file (a FIFO, a device, a link)
    ANOTHER_FILE,      //!< the name is not one of the open wallets' files: a journal named it
    ANOTHER_USER,      //!< the file belongs to neither this user nor root
};
struct WalletFileRefusal {
    WalletFileRefusalKind kind;
    std::string name;
};

/** The last refusal by the VFS on this thread, cleared by the call: what a failed SQLite call of this thread ran into. */
std::optional<WalletFileRefusal> TakeWalletFileRefusal();
/** The name of TakeWalletFileRefusal's file. */
std::optional<std::string> TakeRefusedWalletFile();

} // namespace wallet

#endif // ZELTAR_WALLET_SQLITE_VFS_H
