// Whole-file reads and durable whole-file writes, for small files such as cookies and the
// Tor and I2P private keys. Thread-safe for different files.
#ifndef ZELTAR_UTIL_READWRITEFILE_H
#define ZELTAR_UTIL_READWRITEFILE_H

#include <util/fs.h>
#include <util/fs_helpers.h>

#include <cstddef>
#include <limits>
#include <string>
#include <utility>

/**
 * (true, the file's first maxsize bytes), or (false, "") when it is missing, cannot be read or is
 * not a regular file (a FIFO or device there is never opened; a final link is followed only
 * with FinalLink::Follow, for a path the user named).
 */
std::pair<bool, std::string> ReadFileContents(const fs::path& filename, FinalLink final_link,
                                              size_t maxsize = std::numeric_limits<size_t>::max());

/**
 * Replaces the file with data, owner-only (0600): made under a temporary name beside it,
 * synced and moved over it (CreateTemporaryFile). True only when all of that succeeded; on
 * failure the old file is untouched, and a link, FIFO or directory at the name is refused.
 */
bool WriteFileContents(const fs::path& filename, const std::string& data);

#endif // ZELTAR_UTIL_READWRITEFILE_H
