// The peer data files of the network data directory: "peers.dat" (the address manager) and
// "anchors.dat" (the block-relay-only peers of the last run), each as magic, payload and a double
// SHA-256 checksum, written through a temporary file so a failed write leaves the old file whole;
// and the ban list "banlist.json". Start-up loads the address manager; the connection manager dumps it and the anchors. No state
// and no locks of their own: callers must not write one file from two threads at once.
#ifndef ZELTAR_ADDRDB_H
#define ZELTAR_ADDRDB_H

#include <net_types.h>
#include <protocol.h>
#include <util/fs.h>
#include <util/result.h>

#include <cstdint>
#include <cstdio>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class AddrMan;
class ArgsManager;
class AutoFile;
class NetGroupManager;

/** The checksummed file could not be opened for reading (missing or not accessible). */
class DbNotFoundError : public std::exception
{
public:
    const char* what() const noexcept override { return "database file not found"; }
};

/**
 * Writes magic, data and checksum to an open file; false (with an error line) when writing or
 * serializing raises. Instantiated for the writers of SerializeFileDB.
 */
template <typename Stream, typename Data>
bool SerializeDB(Stream& stream, const Data& data);

/**
 * Replaces path as a whole by the checksummed file of data, made under a fresh temporary name
 * in the same directory (CreateTemporaryFile); false with an error line on any failure, the old
 * file then untouched, as is a link, FIFO or directory at path. Never throws. Instantiated for
 * AddrMan and for the anchor list in its addrv2 disk form.
 */
template <typename Data>
bool SerializeFileDB(const fs::path& path, const Data& data);

/**
 * Reads a checksummed file into data. Raises DbNotFoundError when nothing is at path,
 * std::runtime_error for anything there that is not a regular file (its reason, such as "it is
 * not a regular file"), a file that cannot be opened, a wrong magic or checksum, and whatever the
 * payload reader raises.
 * Bytes after the checksum are ignored.
 */
template <typename Data>
void DeserializeFileDB(const fs::path& path, Data&& data);

bool DumpPeersFile(const ArgsManager& args, const AddrMan& addrman);

/** -checkaddrman clamped to 0 .. 1,000,000 (0, the default: never check). */
int32_t CheckAddrmanRatio(const ArgsManager& args);

/** A new address manager filled from "peers.dat", or a start-up error. */
util::Result<std::unique_ptr<AddrMan>> LoadAddrman(const NetGroupManager& netgroup, const ArgsManager& args);

/** Writes the anchor list; the outcome is only logged. */
void DumpAnchors(const fs::path& anchors_path, const std::vector<CAddress>& anchors);

/** The anchor list of the file (empty on any failure), after which the file is deleted. */
std::vector<CAddress> ReadAnchors(const fs::path& anchors_path);

/**
 * Test seam: each hook that is set replaces one file step of the writer (open of the temporary
 * file, close, rename into place, deletion), of LoadAddrman's backup rename and of ReadAnchors'
 * deletion. One thread; tests reset it when done.
 */
struct PeerFileStepsForTesting {
    fsbridge::FopenFn open;
    std::function<int(AutoFile&)> close;
    std::function<bool(const fs::path& src, const fs::path& dest)> rename;
    /** Like fs::remove: false for a missing file, a filesystem_error for other failures. */
    std::function<bool(const fs::path&)> remove;
};
PeerFileStepsForTesting& PeerFileTestSteps();

// Ban list file: banlist.json is read and written here; the older banlist.dat is only noticed. No
// state beyond the two paths and no lock: the ban manager serializes its writes.
class CBanDB
{
public:
    /** ban_list_path without extension: ".dat" and ".json" are appended. */
    explicit CBanDB(fs::path ban_list_path);

    /** Replaces banlist.json durably: a failed write leaves the previous file as it was. */
    bool Write(const banmap_t& bans);
    /** False when banlist.json is absent or unusable; bans may then hold part of what was read. */
    bool Read(banmap_t& bans);
    /** Moves an existing banlist.json to banlist.json.bak, replacing an older backup, so that
     *  rewriting an unreadable list does not destroy the operator's bans. */
    void BackUpUnreadableFile();

private:
    const fs::path m_banlist_dat_path;
    const fs::path m_banlist_json_path;
};

#endif // ZELTAR_ADDRDB_H
