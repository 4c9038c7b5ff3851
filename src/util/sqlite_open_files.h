// The files SQLite holds open in this process (a loaded wallet's data file, and each journal
// while SQLite has it open, as the wallet's VFS reports it), known by device and inode. POSIX record locks belong to the process and the file, not to
// a descriptor: closing any descriptor of such a file drops every lock SQLite holds on it. The
// file helper refuses these files by the identity of an O_PATH descriptor of the name before it
// opens them through it, so a refusal costs no descriptor; a descriptor that reached one anyway
// (the file was entered between the check and the open) is kept open until the database closes. Thread-safe: one mutex for the table, held for its lookups
// only, never across a close or other call that may block.
#ifndef ZELTAR_UTIL_SQLITE_OPEN_FILES_H
#define ZELTAR_UTIL_SQLITE_OPEN_FILES_H

#include <util/fs.h>
#include <util/fs_helpers.h>
#include <util/translation.h>

#include <cstdio>
#include <optional>

#include <sys/types.h>

/**
 * Enters the data file at data_file (identity, as a descriptor of the caller's shows it) before
 * SQLite opens it, once any close of that file by this process outside SQLite has ended. False,
 * with nothing changed, when that file is entered already (a database of this process has it
 * open), or another one under that name (moved away from it since).
 */
bool RegisterOpenSQLiteFile(const FileIdentity& identity, const fs::path& data_file);
/** Removes the entry once its database has closed, closing the descriptors kept for it. */
void UnregisterOpenSQLiteFile(const FileIdentity& identity);

/**
 * A journal SQLite opened for data_file (the name the data file was entered under), entered until
 * the matching LeaveSQLiteJournal; nothing when no such data file is entered.
 */
void EnterSQLiteJournal(const FileIdentity& journal, const fs::path& data_file);
void LeaveSQLiteJournal(const FileIdentity& journal);

/** Whether identity is a data file SQLite holds open here, or a journal SQLite holds open for one. */
bool IsOpenSQLiteFile(const FileIdentity& identity);
/** Whether path leads (following links) to a data file SQLite holds open here. */
bool IsOpenSQLiteDataFile(const fs::path& path);
/** Whether path leads (following links) to a data file SQLite holds open here, or a journal of one. */
bool IsOpenSQLiteFile(const fs::path& path);

/** Why a name that leads to such a file is refused: "'<path>' is the database of a loaded wallet". */
bilingual_str OpenSQLiteFileReason(const fs::path& path);

/**
 * Closes a descriptor this process opened outside SQLite; should it be one of a file in the table
 * (a database opened it meanwhile), it stays open until that database closes instead. The close's
 * result (with errno), 0 when kept.
 */
int CloseKeepingSQLiteLocks(int fd);
int CloseKeepingSQLiteLocks(std::FILE* file);

/**
 * The flock that the maker of a database file holds, handed to the database that opens the file
 * next (a wallet file moved into place, then loaded): released in between, it would let another
 * program take the file first. Held until that open takes it or this object ends.
 */
class HandedOverLock
{
public:
    HandedOverLock() = default;
    /** Shares fd's flock (a duplicate of it); nothing when fd is no regular file or one is handed over already. */
    explicit HandedOverLock(int fd);
    ~HandedOverLock();
    HandedOverLock(HandedOverLock&& other) noexcept;
    HandedOverLock& operator=(HandedOverLock&& other) noexcept;
    HandedOverLock(const HandedOverLock&) = delete;
    HandedOverLock& operator=(const HandedOverLock&) = delete;

private:
    void Release() noexcept;
    std::optional<FileIdentity> m_identity;
    int m_fd{-1};
};

/**
 * A duplicate of the descriptor holding the lock handed over for identity, the caller's to close;
 * -1 when none is. The maker keeps its own until its HandedOverLock ends, so the flock stays
 * with whoever may still remove the file.
 */
int TakeHandedOverLock(const FileIdentity& identity);
/** Whether a HandedOverLock of this process holds identity's flock. */
bool IsHandedOverLock(const FileIdentity& identity);

/**
 * The byte a loading program marks a wallet file with, far beyond SQLite's lock bytes: a shared
 * lock of the open file description, which no close of another descriptor drops.
 */
inline constexpr off_t LOADED_WALLET_MARK{0x7fff'ffff'ff00};

/**
 * Whether a program has the wallet file fd is open on loaded: the mark a loaded wallet's own
 * descriptor holds, or SQLite's locks. A program that merely holds an flock on the file (a
 * backup tool) holds neither.
 */
bool HeldAsLoadedWallet(int fd);

/**
 * Marks the file fd is open on as a loaded wallet's, for as long as that open file description
 * lasts. A descriptor open for writing only (one handed over by the file's maker) takes the mark
 * as a write lock. Where the file system has no such locks, nothing is marked and the flock alone
 * tells.
 */
void MarkLoadedWallet(int fd);

/** Whether the file fd is open on starts with SQLite's header. */
bool StartsLikeSQLiteDatabase(int fd);

/**
 * Keeps every SQLite connection, of any program or build (this process's own too), from writing
 * the file fd is open on for as long as fd's open file description lasts, and tells whether another program holds it open in
 * SQLite already: false when one holds any of SQLite's locks on it (a connection in a transaction,
 * or a program that keeps the database locked) or a loaded wallet's mark. Taken on the pending and
 * reserved bytes, which every writer must lock first, so that guards never see one another. Where
 * the file system keeps no record locks, no SQLite holds any there: true.
 */
bool HoldOffSQLiteWriters(int fd);

/**
 * Ends the hold HoldOffSQLiteWriters took on fd's open file description, leaving SQLite's own
 * locks of this process as they are: before a descriptor is closed keeping SQLite's locks, so
 * that one kept for a database of this process holds off none of its writes.
 */
void StopHoldingOffSQLiteWriters(int fd);

#endif // ZELTAR_UTIL_SQLITE_OPEN_FILES_H
