// Whole-file reads and durable whole-file writes, for small files such as cookies and the
// Tor and I2P private keys. Thread-safe for different files.
#ifndef ZELTAR_UTIL_READWRITEFILE_H
#define ZELTAR_UTIL_READWRITEFILE_H

#include <util/fs.h>

#include <cstddef>
#include <limits>
#include <string>
#include <utility>

/** (true, the file's first maxsize bytes), or (false, "") when it cannot be opened or read. */
std::pair<bool, std::string> ReadFileContents(const fs::path& filename, size_t maxsize = std::numeric_limits<size_t>::max());

/**
 * Replaces the file with data, owner-only (0600): a temporary file beside it is written,
 * synced and renamed over it. True only when all of that succeeded; on failure the old
 * file is untouched.
 */
bool WriteFileContents(const fs::path& filename, const std::string& data);

#endif // ZELTAR_UTIL_READWRITEFILE_H
