// The files SQLite holds open in this process (a loaded wallet's data file and the journal beside
// it), known by device and inode. POSIX record locks belong to the process and the file, not to
// a descriptor: closing any descriptor of such a file drops every lock SQLite holds on it. The
// file helper refuses these files before it opens them; a descriptor that reached one anyway is
// kept open until the database closes. Thread-safe: one mutex for the table.
#ifndef ZELTAR_UTIL_SQLITE_OPEN_FILES_H
#define ZELTAR_UTIL_SQLITE_OPEN_FILES_H

#include <util/fs.h>
#include <util/fs_helpers.h>
#include <util/translation.h>

#include <cstdio>

/**
 * Enters the data file at data_file (identity, as a descriptor of the caller's shows it) before
 * SQLite opens it; the journal names beside data_file count as well. False, with nothing changed,
 * when that file is entered already: a database of this process has it open.
 */
bool RegisterOpenSQLiteFile(const FileIdentity& identity, const fs::path& data_file);
/** Removes the entry once its database has closed, closing the descriptors kept for it. */
void UnregisterOpenSQLiteFile(const FileIdentity& identity);

/** Whether identity is a data file SQLite holds open here, or the journal beside one. */
bool IsOpenSQLiteFile(const FileIdentity& identity);
/** Whether path leads (following links) to a data file SQLite holds open here. */
bool IsOpenSQLiteDataFile(const fs::path& path);
/** Whether path leads (following links) to a data file SQLite holds open here, or the journal beside one. */
bool IsOpenSQLiteFile(const fs::path& path);

/** Why a name that leads to such a file is refused: "'<path>' is the database of a loaded wallet". */
bilingual_str OpenSQLiteFileReason(const fs::path& path);

/**
 * Closes a descriptor this process opened outside SQLite; should it be one of a file in the table
 * (a database opened it meanwhile), it stays open until that database closes instead.
 */
void CloseKeepingSQLiteLocks(int fd);
void CloseKeepingSQLiteLocks(std::FILE* file);

#endif // ZELTAR_UTIL_SQLITE_OPEN_FILES_H
