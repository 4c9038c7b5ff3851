// The file scheme of the pad store and the pending-pin tracker: a 4-byte magic, version 1, a
// 32-bit record count, the records and a double SHA-256 of everything before it, replaced as a
// whole through an owner-only temporary file. A file that fails its checks is never written over:
// start-up stops and names it. Not thread-safe: each store calls it under its own mutex.
#ifndef ZELTAR_IPFSSTOREFILE_H
#define ZELTAR_IPFSSTOREFILE_H

#include <hash.h>
#include <streams.h>
#include <util/fs.h>
#include <util/result.h>
#include <util/translation.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

class IPFSStoreFile
{
public:
    enum class LoadResult {
        Loaded,
        /** No file: nothing is logged. */
        Absent,
        /** Logged with its reason; every later save is refused, so the file stays as it is. */
        Unreadable,
    };

    /** The two syncs of a save, in their order: the temporary file before the rename, its directory after it. */
    enum class SyncStep {
        TemporaryFileCommitted,
        DirectoryCommitted,
    };

    using RecordWriter = std::function<void(HashingWriter<AutoFile>&)>;
    using RecordReader = std::function<void(HashVerifier<AutoFile>&, uint32_t count)>;

    /** magic: 4 characters; log_tag: the "[Store]" prefix of every line. With check_magic_first
     *  the magic is checked before the version is read (a 4-byte file with a foreign magic is
     *  "bad magic", not a load error). */
    IPFSStoreFile(fs::path path, std::string magic, std::string log_tag, bool check_magic_first);

    const fs::path& path() const { return m_path; }

    /** Reads the header, then read_records with the count, then checks the checksum. Every failure
     *  other than a missing file is logged; read_records' state is then the caller's to discard. */
    LoadResult Load(const RecordReader& read_records);

    /** Writes the header, count records through write_records and the checksum to a new temporary
     *  file, commits it and renames it over the file; the reason (also logged, temporary file
     *  removed) on failure, and always after a load that found the file unreadable. */
    util::Result<void> Save(uint32_t count, const RecordWriter& write_records);

    /** After the last load found the file unreadable: why, for the start-up error. */
    const std::optional<std::string>& LoadFailure() const { return m_load_failure; }
    /** The start-up error for an unreadable file: names it and says how to move it aside.
     *  store_name: what the user calls the store, as in "IPFS pad store". */
    bilingual_str UnreadableFileError(const std::string& store_name) const;

    /** Deletes the temporary files a killed save left (the file's name, a dot and four lower-case
     *  hex digits). Only while no save can run: the stores call it when they open. */
    void RemoveStaleTemporaryFiles() const;

    /** Test seam: told of each sync step of a save (with the synced path) right after it. */
    std::function<void(SyncStep, const fs::path&)> m_sync_observer_for_testing;

private:
    void SyncDone(SyncStep step, const fs::path& synced) const
    {
        if (m_sync_observer_for_testing) m_sync_observer_for_testing(step, synced);
    }

    const fs::path m_path;
    const std::string m_magic;
    const std::string m_log_tag;
    const bool m_check_magic_first;
    std::optional<std::string> m_load_failure;

    LoadResult Unreadable(std::string reason);
    void SetOwnerOnlyPerms(const fs::path& path) const;
};

#endif // ZELTAR_IPFSSTOREFILE_H
