// The on-disk pieces of a UTXO snapshot: the 51-byte metadata record at the head of a snapshot
// file, the "chainstate_snapshot" directory and its "base_blockhash" file naming the base block.
// Free functions take no lock; the record is a plain value used by one thread at a time.
#ifndef ZELTAR_NODE_UTXO_SNAPSHOT_H
#define ZELTAR_NODE_UTXO_SNAPSHOT_H

#include <protocol.h>
#include <serialize.h>
#include <uint256.h>
#include <util/chaintype.h>
#include <util/fs.h>
#include <util/fs_helpers.h>

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>

class AutoFile;
class Chainstate;
namespace kernel {
class Notifications;
} // namespace kernel

namespace node {

/** "utxo" followed by 0xFF. */
inline constexpr std::array<uint8_t, 5> SNAPSHOT_MAGIC_BYTES{'u', 't', 'x', 'o', 0xff};
/** Name of the base-blockhash file inside the snapshot chain state's directory. */
inline constexpr const char* SNAPSHOT_BLOCKHASH_FILENAME{"base_blockhash"};

class SnapshotMetadata
{
    static constexpr uint16_t VERSION{2};
    const std::set<uint16_t> m_supported_versions{VERSION};
    const MessageStartChars m_network_magic;
    // Kept so a mismatch can name this node's network even where its magic names no known one
    // (a signet with its own challenge).
    const ChainType m_chain_type;

public:
    uint256 m_base_blockhash;
    uint64_t m_coins_count{0};

    SnapshotMetadata(const MessageStartChars& network_magic, ChainType chain_type, const uint256& base_blockhash = {}, uint64_t coins_count = 0)
        : m_network_magic{network_magic}, m_chain_type{chain_type}, m_base_blockhash{base_blockhash}, m_coins_count{coins_count}
    {
    }

    template <typename Stream>
    void Serialize(Stream& s) const
    {
        s << SNAPSHOT_MAGIC_BYTES << VERSION << m_network_magic << m_base_blockhash << m_coins_count;
    }

    /** Reads the record; a wrong magic, version or network throws std::ios_base::failure with its text. */
    void Unserialize(AutoFile& file);
};

/** The data directory's "chainstate_snapshot" when anything (file or directory) exists there. */
std::optional<fs::path> FindAssumeutxoChainstateDir(const fs::path& data_dir);

/**
 * Writes the snapshot chain state's base hash durably into its directory (temporary file, commit,
 * rename, directory commit). False, with an error line, when any step fails.
 */
bool WriteSnapshotBaseBlockhash(Chainstate& snapshot_chainstate);

/**
 * The base hash in chaindir's base-blockhash file; none, with a warning, when the directory or the
 * file is missing or unreadable. A file shorter than 32 bytes throws the stream's end-of-file error.
 */
std::optional<uint256> ReadSnapshotBaseBlockhash(fs::path chaindir);

/** Makes a directory's new entries durable; CommitDirectory, or a test's stand-in that counts the calls. */
using CommitDirectoryFn = std::function<void(const fs::path&)>;

/**
 * One rename of the clean-up after a proven snapshot, then a commit of the directory holding `to`.
 * A failure (`to` existing counts as one) is logged and reported through the notifications' fatal
 * error, and the file-system error is raised again.
 */
void MoveChainstateDir(const fs::path& from, const fs::path& to, kernel::Notifications& notifications, const CommitDirectoryFn& commit_directory);

/**
 * Finishes what a crash left of the clean-up after a proven snapshot; start-up calls it before any
 * coins database opens. With "chainstate" missing while "chainstate_todelete" and
 * "chainstate_snapshot" exist, the snapshot's database becomes "chainstate"; a left-over
 * "chainstate_todelete" beside "chainstate" is deleted (a failed deletion only warns). False only
 * after a failed rename, which has been reported as a fatal error.
 */
bool CompleteSnapshotCleanup(const fs::path& data_dir, kernel::Notifications& notifications, const CommitDirectoryFn& commit_directory = CommitDirectory);

} // namespace node

#endif // ZELTAR_NODE_UTXO_SNAPSHOT_H
