// Wallet files made for tests without the code under test: legacy B-tree headers as raw bytes and
// SQLite files through SQLite's own C interface, with the header fields chosen by the test.
#ifndef ZELTAR_TEST_WALLET_WALLET_TEST_FILES_H
#define ZELTAR_TEST_WALLET_WALLET_TEST_FILES_H

#include <kernel/chainparams.h>
#include <test/util/file_helpers.h>
#include <util/fs.h>

#include <sqlite3.h>

#include <cstdint>
#include <string>

/** A 4,096-byte (or size-byte) file whose first page carries the B-tree magic at offset 12. */
inline bool WriteLegacyFile(const fs::path& file, bool little_endian = true, size_t size = 4096)
{
    std::string bytes(size, '\0');
    const std::string magic{little_endian ? std::string{"\x62\x31\x05\x00", 4} : std::string{"\x00\x05\x31\x62", 4}};
    if (size >= 16) bytes.replace(12, 4, magic);
    return WriteRaw(file, bytes);
}

/** The message start read big-endian, as SQLite's application id holds it. */
inline uint32_t ApplicationIdOf(const MessageStartChars& start)
{
    return (uint32_t{start[0]} << 24) | (uint32_t{start[1]} << 16) | (uint32_t{start[2]} << 8) | uint32_t{start[3]};
}

/**
 * A SQLite file with the wallet table and the given header fields. Call it while no wallet
 * database is open: it shuts the library down again afterwards, because the store configures the
 * library when its first database opens and SQLite refuses configuration once it is initialised.
 */
inline bool WriteSQLiteWallet(const fs::path& file, uint32_t application_id, int user_version = 0)
{
    sqlite3* db{nullptr};
    if (sqlite3_open(file.c_str(), &db) != SQLITE_OK) {
        sqlite3_close(db);
        return false;
    }
    const std::string sql{"CREATE TABLE main(key BLOB PRIMARY KEY NOT NULL, value BLOB NOT NULL);"
                          "PRAGMA application_id = " + std::to_string(static_cast<int32_t>(application_id)) + ";"
                          "PRAGMA user_version = " + std::to_string(user_version) + ";"};
    const bool ok{sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK};
    const bool closed{sqlite3_close(db) == SQLITE_OK};
    return sqlite3_shutdown() == SQLITE_OK && closed && ok;
}

#endif // ZELTAR_TEST_WALLET_WALLET_TEST_FILES_H
