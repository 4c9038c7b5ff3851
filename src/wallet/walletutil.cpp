#include <wallet/walletutil.h>

#include <chainparams.h>
#include <common/args.h>
#include <key_io.h>
#include <pubkey.h>
#include <rpc/util.h>
#include <script/descriptor.h>
#include <script/signingprovider.h>
#include <util/check.h>
#include <tinyformat.h>
#include <util/fs_helpers.h>
#include <util/syserror.h>
#include <util/time.h>
#include <util/way_walk.h>
#include <util/translation.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <memory>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace wallet {

const std::map<uint64_t, std::string> WALLET_FLAG_NAMES{
    {WALLET_FLAG_AVOID_REUSE, "avoid_reuse"},
    {WALLET_FLAG_KEY_ORIGIN_METADATA, "key_origin_metadata"},
    {WALLET_FLAG_LAST_HARDENED_XPUB_CACHED, "last_hardened_xpub_cached"},
    {WALLET_FLAG_DISABLE_PRIVATE_KEYS, "disable_private_keys"},
    {WALLET_FLAG_BLANK, "blank"},
    {WALLET_FLAG_DESCRIPTORS, "descriptor_wallet"},
    {WALLET_FLAG_EXTERNAL_SIGNER, "external_signer"},
};

// Defined after WALLET_FLAG_NAMES in this file, so that table is built first.
const std::map<std::string, uint64_t, std::less<>> WALLET_FLAGS_BY_NAME{[] {
    std::map<std::string, uint64_t, std::less<>> by_name;
    for (const auto& [mask, name] : WALLET_FLAG_NAMES) by_name.emplace(name, mask);
    return by_name;
}()};

const std::map<uint64_t, std::string> WALLET_FLAG_WARNINGS{
    {WALLET_FLAG_AVOID_REUSE, "You need to rescan the blockchain in order to correctly mark used destinations in the past. "
                              "Until this is done, some destinations may be considered unused, even if the opposite is the case."},
};

const std::set<OutputType> LEGACY_SPKM_OUTPUT_TYPES{OutputType::LEGACY, OutputType::P2SH_SEGWIT, OutputType::BECH32};

const RPCResult LAST_PROCESSED_BLOCK_RESULT{
    RPCResult::Type::OBJ, "lastprocessedblock", "hash and height of the block this information was generated on",
    {
        {RPCResult::Type::STR_HEX, "hash", "hash of the block this information was generated on"},
        {RPCResult::Type::NUM, "height", "height of the block this information was generated on"},
    }};

WalletDescriptor GenerateWalletDescriptor(const CExtPubKey& master_key, const OutputType& type, bool internal)
{
    // Taken before anything else, so a mocked clock gives exactly its time.
    const int64_t creation_time{GetTimeSeconds()};
    const std::string xpub{EncodeExtPubKey(master_key)};

    std::string text;
    std::string_view closing{"/*)"};
    switch (type) {
    case OutputType::LEGACY: text = "pkh(" + xpub + "/44h"; break;
    case OutputType::P2SH_SEGWIT:
        text = "sh(wpkh(" + xpub + "/49h";
        closing = "/*))";
        break;
    case OutputType::BECH32: text = "wpkh(" + xpub + "/84h"; break;
    case OutputType::BECH32M: text = "tr(" + xpub + "/86h"; break;
    case OutputType::UNKNOWN: break;
    }
    // UNKNOWN and values outside the enumeration leave no text: a caller's programming error.
    Assert(!text.empty());

    text += GetChainParams().chainType == ChainType::MAIN ? "/0h" : "/1h";
    text += "/0h";
    text += internal ? "/1" : "/0";
    text += closing;

    // The text holds no private key, so the scratch provider has nothing worth keeping.
    FlatSigningProvider scratch;
    std::string error;
    std::vector<std::unique_ptr<Descriptor>> parsed{ParseDescriptor(text, scratch, error, /*require_checksum=*/false)};
    Assert(parsed.size() == 1);
    return WalletDescriptor{std::shared_ptr<Descriptor>{std::move(parsed.front())}, creation_time,
                            /*range_start=*/0, /*range_end=*/0, /*next_index=*/0};
}

fs::path WalletDirPath()
{
    // Given with an empty value it still counts: the empty path is then no directory.
    if (globalArgs.IsOptionSet("-walletdir")) {
        const fs::path path{globalArgs.GetOptionPath("-walletdir")};
        if (!fs::is_directory(path)) return {};
        return path;
    }
    const fs::path net_dir{globalArgs.GetNetDataDir()};
    const fs::path wallets{net_dir / "wallets"};
    if (fs::is_directory(wallets)) return wallets;
    return net_dir;
}

std::vector<fs::path> RemoveAbandonedTemporaries(const fs::path& dir)
{
    std::vector<fs::path> removed;
    std::error_code code;
    for (fs::directory_iterator it{dir, code}, end; !code && it != end; it.increment(code)) {
        if (it->path().filename().native().starts_with(TEMPORARY_FILE_PREFIX) && RemoveAbandonedTemporaryFile(it->path())) removed.push_back(it->path());
    }
    return removed;
}

namespace {
/**
 * Why the folder dir, on the way to a wallet's folder, lets another user put something else where
 * the way leads: another user owns it, or every user may write it without the sticky bit (which
 * keeps them from renaming or removing what they do not own). Root's folders are trusted.
 */
std::optional<std::string> WayRefusal(const fs::path& dir, const struct stat& st)
{
    // A link on the way may lead to a name that is not UTF-8.
    const std::string shown{fs::IsUtf8Path(dir) ? fs::PathToUtf8String(dir) : fs::PathToEscapedText(dir)};
    if (st.st_uid != 0 && st.st_uid != ::geteuid()) return tinyformat::FormatToString("The folder '%s' belongs to another user", shown);
    if ((st.st_mode & S_IWOTH) != 0 && (st.st_mode & S_ISVTX) == 0) return tinyformat::FormatToString("The folder '%s' may be written by every user", shown);
    return std::nullopt;
}

} // namespace

JudgedWalletFolder OpenJudgedWalletFolder(const fs::path& file)
{
    JudgedWalletFolder result;
    WayWalk walk{file};
    // Whether the name of the file came out of a link: what it leads to must be there.
    bool file_linked{false};
    while (walk.Next()) {
        // Each folder and link is judged on the descriptor that is walked on, never by its name again.
        if (std::optional<std::string> refusal{WayRefusal(walk.Folder(), walk.FolderStat())}) return result.refusal = refusal, result;
        if (!walk.Found()) {
            // A file not made yet is made beneath the folder; a link that leads nowhere is no file.
            if (walk.Last() && walk.Error() == ENOENT && !file_linked) {
                result.file = walk.Name();
                break;
            }
            result.leads_nowhere = file_linked;
            return result;
        }
        if (walk.IsLink()) {
            if (std::optional<std::string> refusal{ForeignLinkRefusal(walk.Name(), walk.Stat(), walk.FolderStat().st_mode)}) return result.refusal = refusal, result;
            if (walk.LinksFollowed() >= 40) {
                result.loop = LinkLimitReason(walk.Name(), walk.Absolute());
                return result;
            }
            const bool last{walk.Last()};
            if (!walk.FollowLink()) return result;
            file_linked = file_linked || last;
            continue;
        }
        if (walk.Last()) {
            result.file = walk.Name();
            break;
        }
        if (!walk.IsFolder()) return result;
        walk.Enter();
    }
    if (walk.Failed()) return result;
    // A name that ends in a folder names no file in it.
    if (result.file.empty()) {
        result.leads_nowhere = true;
        return result;
    }
    result.fd = walk.TakeFolder();
    return result;
}

namespace {
/**
 * WayRefusal for every folder the way to dir passes through, from the root down, and the link
 * rule for every link on it, as OpenJudgedWalletFolder walks it: a folder judged so may be changed
 * by none but its owner, root or this user, so the names below it stay what they were judged to
 * be. Nothing for the part of the way that does not exist yet, nor for a link that leads nowhere
 * or round in a loop (told as such where the wallet is opened).
 */
std::optional<std::string> WayToFolderRefusal(const fs::path& dir)
{
    const JudgedWalletFolder walked{OpenJudgedWalletFolder(dir)};
    if (walked.fd != -1) ::close(walked.fd);
    return walked.refusal;
}
} // namespace

std::optional<std::string> WalletFolderRefusal(const fs::path& dir)
{
    // Those who may change the way to the folder may put a folder of their own in its place.
    if (std::optional<std::string> refusal{WayToFolderRefusal(dir)}) return refusal;
    // O_PATH: a folder this user may not list is judged as well, never waved through.
    const int fd{::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)};
    if (fd == -1) return std::nullopt;
    std::optional<std::string> refusal{WalletFolderDescriptorRefusal(fd, dir)};
    ::close(fd);
    return refusal;
}

std::optional<std::string> WalletFolderDescriptorRefusal(int fd, const fs::path& dir)
{
    struct stat st{};
    if (::fstat(fd, &st) != 0) return std::nullopt;
    // A link on the way may lead to a name that is not UTF-8.
    const std::string shown{fs::IsUtf8Path(dir) ? fs::PathToUtf8String(dir) : fs::PathToEscapedText(dir)};
    // Root's own folders are root's; a folder of another user is refused to root as to anyone.
    if (st.st_uid != ::geteuid()) return tinyformat::FormatToString("The folder '%s' belongs to another user", shown);
    // The sticky bit does not help: anyone may still add the journal's name.
    if ((st.st_mode & S_IWOTH) != 0) return tinyformat::FormatToString("The folder '%s' may be written by every user", shown);
    return std::nullopt;
}

std::optional<std::string> WalletPlaceRefusal(const fs::path& path)
{
    std::error_code code;
    const fs::file_status status{fs::status(path, code)};
    if (code) return std::nullopt;
    if (!fs::is_directory(status)) return WalletFolderRefusal(path.parent_path());
    if (std::optional<std::string> refusal{WalletFolderRefusal(path)}) return refusal;
    const fs::path data_file{path / "wallet.dat"};
    if (!fs::is_symlink(fs::symlink_status(data_file, code))) return std::nullopt;
    // Each link on the way to the file is judged where it lies too.
    if (std::optional<std::string> refusal{WayToFolderRefusal(data_file)}) return refusal;
    const fs::path target{std::filesystem::canonical(data_file, code)};
    // A dangling link is refused for what it is elsewhere.
    if (code) return std::nullopt;
    return WalletFolderRefusal(target.parent_path());
}

util::Result<bool> MakeWalletFolder(const fs::path& dir)
{
    // Nothing is made where another user could move it away and put their own in its place.
    if (std::optional<std::string> refusal{WayToFolderRefusal(dir)}) return util::Error{UntranslatedText(*refusal)};
    if (dir.has_parent_path()) {
        // Missing parents owner-only as well: one open to all would let anyone replace the folder below.
        fs::path parent;
        for (const std::filesystem::path& part : dir.parent_path()) {
            parent /= part;
            if (::mkdir(parent.c_str(), 0700) != 0 && errno != EEXIST) break;
        }
    }
    if (::mkdir(dir.c_str(), 0700) == 0) return true;
    const int err{errno};
    if (err != EEXIST) {
        return util::Error{UntranslatedText(tinyformat::FormatToString("Unable to make the folder '%s': %s", fs::PathToUtf8String(dir), FormatSystemError(err)))};
    }
    if (std::optional<std::string> refusal{WalletFolderRefusal(dir)}) return util::Error{UntranslatedText(*refusal)};
    return false;
}

} // namespace wallet
