// The wallet's shared vocabulary: the bits of a wallet's flag word with their names and sets, the
// constant tables the wallet units share, the default descriptor of each address type and side,
// and the wallet directory. The tables never change and are read from any thread without a lock;
// the two functions read the process-wide chain selection and options.
#ifndef ZELTAR_WALLET_WALLETUTIL_H
#define ZELTAR_WALLET_WALLETUTIL_H

#include <outputtype.h>
#include <util/fs.h>
#include <util/result.h>
#include <wallet/walletdb.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

struct CExtPubKey;
struct RPCResult;

namespace wallet {

// Bits 0-31 and 32-63 differ in how a stored word with an unknown bit is treated: an unknown
// lower bit loads and is kept, an unknown upper bit refuses the wallet.
inline constexpr uint64_t WALLET_FLAG_AVOID_REUSE{uint64_t{1} << 0};
/** Carried by legacy wallets; only migration reads it. */
inline constexpr uint64_t WALLET_FLAG_KEY_ORIGIN_METADATA{uint64_t{1} << 1};
inline constexpr uint64_t WALLET_FLAG_LAST_HARDENED_XPUB_CACHED{uint64_t{1} << 2};
inline constexpr uint64_t WALLET_FLAG_DISABLE_PRIVATE_KEYS{uint64_t{1} << 32};
/** Cleared by the key managers when they set up their first descriptor. */
inline constexpr uint64_t WALLET_FLAG_BLANK{uint64_t{1} << 33};
inline constexpr uint64_t WALLET_FLAG_DESCRIPTORS{uint64_t{1} << 34};
/** Requires WALLET_FLAG_DISABLE_PRIVATE_KEYS and WALLET_FLAG_DESCRIPTORS. */
inline constexpr uint64_t WALLET_FLAG_EXTERNAL_SIGNER{uint64_t{1} << 35};

inline constexpr uint64_t KNOWN_WALLET_FLAGS{WALLET_FLAG_AVOID_REUSE | WALLET_FLAG_KEY_ORIGIN_METADATA |
                                             WALLET_FLAG_LAST_HARDENED_XPUB_CACHED | WALLET_FLAG_DISABLE_PRIVATE_KEYS |
                                             WALLET_FLAG_BLANK | WALLET_FLAG_DESCRIPTORS | WALLET_FLAG_EXTERNAL_SIGNER};
/** The flags a user may still change after the wallet was created. */
inline constexpr uint64_t MUTABLE_WALLET_FLAGS{WALLET_FLAG_AVOID_REUSE};

/** The text name of each single known flag; any other mask is absent (at() throws std::out_of_range). */
extern const std::map<uint64_t, std::string> WALLET_FLAG_NAMES;
/** The inverse of WALLET_FLAG_NAMES, ordered byte-wise by name; lookups are exact and case-sensitive. */
extern const std::map<std::string, uint64_t, std::less<>> WALLET_FLAGS_BY_NAME;
/** The warning returned when a flag is set; clearing a flag has none. */
extern const std::map<uint64_t, std::string> WALLET_FLAG_WARNINGS;

/** The most positions one descriptor import may cover, as the descriptor RPCs' range check. */
inline constexpr int64_t DESCRIPTOR_RANGE_LIMIT{1'000'000};
/** The largest key pool keypoolrefill and -keypool accept; a bigger one holds the wallet lock for hours. */
inline constexpr int64_t MAX_KEYPOOL_SIZE{DESCRIPTOR_RANGE_LIMIT - 1};

/** The output types the one legacy data manager of a legacy wallet serves, on both sides. */
extern const std::set<OutputType> LEGACY_SPKM_OUTPUT_TYPES;

/** The "lastprocessedblock" entry the wallet RPCs put into their result descriptions. */
extern const RPCResult LAST_PROCESSED_BLOCK_RESULT;

/**
 * The descriptor a new wallet uses for the address type and side: a single-key descriptor on the
 * master key with the type's derivation scheme, the chain's coin type, account 0 and a ranged last
 * step, with range and next index at 0 and the current (mockable) time as its creation time.
 * UNKNOWN, or any value outside the four types, stops the program.
 */
WalletDescriptor GenerateWalletDescriptor(const CExtPubKey& master_key, const OutputType& type, bool internal);

/**
 * The directory wallets are created, listed and loaded under: "-walletdir" when it is given (the
 * empty path when it names no directory), else the network data directory's "wallets", else the
 * network data directory itself (data directories older than "wallets"). Links are followed; a
 * file-system error other than a missing path is thrown.
 */
fs::path WalletDirPath();

/**
 * Removes the copies that killed writes left in dir under the file helper's temporary names,
 * whatever final name each was for: regular files of this user only, never through a link, never
 * one a writer (of any process) still holds. Returns the paths removed.
 */
std::vector<fs::path> RemoveAbandonedTemporaries(const fs::path& dir);

/**
 * Why the folder dir (a final link followed) may hold no wallet: "The folder '<dir>' belongs to
 * another user", "The folder '<dir>' may be written by every user", or, for a link on the way that
 * another user (not root) made in a folder others may write, "The link '<link>' belongs to another
 * user" (the kernel's protected-links rule, whatever the machine's setting). Another user who may change
 * a wallet's folder may remove its file or put a wallet of their own in its place. A folder of
 * this user that its group may write is accepted (user-private groups). Judged on a descriptor of
 * the folder, opened without blocking; nothing when nothing is there or it is no folder.
 */
std::optional<std::string> WalletFolderRefusal(const fs::path& dir);

/** WalletFolderRefusal's judgement of the folder itself, on fd (a descriptor of the folder dir). */
std::optional<std::string> WalletFolderDescriptorRefusal(int fd, const fs::path& dir);

/** A wallet file's folder, opened and judged by OpenJudgedWalletFolder. */
struct JudgedWalletFolder {
    /** An O_PATH descriptor of the folder, the caller's to close; -1 when refused or not there. */
    int fd{-1};
    /** The file's name, the links on the way and a final link followed. */
    fs::path file;
    /** Why the way was refused: a folder or a link on it another user may change. */
    std::optional<std::string> refusal;
    /** After 40 links, "The link '<link>' leads round in a loop" or "... leads through too many links". */
    std::optional<std::string> loop;
    /** A final link leads nowhere, or the name ends in a folder. */
    bool leads_nowhere{false};
    // fd -1 and none of these: a folder on the way is missing or is no folder.
};

/**
 * Walks the way to the wallet file at file one name at a time, from the root, each step opened
 * beneath the folder judged before it: each folder by WayRefusal's rule and each link by whose it
 * is (as WalletFolderRefusal), on the descriptor walked on, so no name is resolved twice. A final
 * link is followed and must lead to something. The folder itself is the caller's to judge with
 * WalletFolderDescriptorRefusal, and the file the caller's to open beneath it.
 */
JudgedWalletFolder OpenJudgedWalletFolder(const fs::path& file);

/**
 * WalletFolderRefusal for each folder the wallet at path lives in: path itself when it is a
 * folder (the folder of the bare legacy file otherwise) and, when its wallet.dat is a link, the
 * folder of the file the link leads to.
 */
std::optional<std::string> WalletPlaceRefusal(const fs::path& path);

/**
 * Makes a new wallet's folder dir, owner-only (its missing parents as before); true when it was
 * made here. One that is there already is used only when WalletFolderRefusal accepts it (false);
 * a folder another user made first is never taken over.
 */
util::Result<bool> MakeWalletFolder(const fs::path& dir);

} // namespace wallet

#endif // ZELTAR_WALLET_WALLETUTIL_H
