// The checksummed frame (writer and reader), then what is kept in it: the address manager with its
// start-up recovery rules, and the anchor list.
#include <addrdb.h>

#include <addrman.h>
#include <chainparams.h>
#include <clientversion.h>
#include <common/args.h>
#include <common/settings.h>
#include <hash.h>
#include <logging.h>
#include <logging/timer.h>
#include <net_types.h>
#include <random.h>
#include <streams.h>
#include <tinyformat.h>
#include <uint256.h>
#include <univalue.h>
#include <util/fs.h>
#include <util/fs_helpers.h>
#include <util/syserror.h>
#include <util/time.h>
#include <util/translation.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace {

using AnchorsOut = ParamsWrapper<CAddress::SerParams, const std::vector<CAddress>>;
using AnchorsIn = ParamsWrapper<CAddress::SerParams, std::vector<CAddress>>;

/** The temporary as a stream; a test's open step reopens it by name instead. */
FILE* OpenStep(TemporaryFile& temp)
{
    const auto& hook{PeerFileTestSteps().open};
    return hook ? hook(temp.Path(), "wb") : temp.TakeStream();
}

int CloseStep(AutoFile& file)
{
    const auto& hook{PeerFileTestSteps().close};
    return hook ? hook(file) : file.Close();
}

/** Moves a regular file from src to dest, over nothing but a regular file of this user's. */
bool RenameStep(const fs::path& src, const fs::path& dest)
{
    const auto& hook{PeerFileTestSteps().rename};
    return hook ? hook(src, dest) : bool{MoveIntoPlace(src, dest)};
}

/** Places the finished temporary, unless a test's rename step refuses. */
util::Result<void> PlaceStep(TemporaryFile& temp)
{
    const auto& hook{PeerFileTestSteps().rename};
    if (hook && !hook(temp.Path(), temp.FinalPath())) return util::Error{UntranslatedText("refused")};
    return temp.Place();
}

/** Removes a regular file (never a link, FIFO or device put there); nothing there is success. */
util::Result<void> RemoveStep(const fs::path& path)
{
    if (const auto& hook{PeerFileTestSteps().remove}) {
        try {
            hook(path);
        } catch (const fs::filesystem_error& e) {
            return util::Error{UntranslatedText(FormatSystemError(e.code().value()))};
        }
        return {};
    }
    return RemoveRegularFile(path);
}

/** Deletes a temporary file after a failed write. A deletion error must not escape: the callers
 *  are the periodic dump and the stop sequence, which go on whether or not the write worked. */
void RemoveTemporary(TemporaryFile& temp)
{
    try {
        if (PeerFileTestSteps().remove) PeerFileTestSteps().remove(temp.Path());
    } catch (const fs::filesystem_error& e) {
        LogError("%s: Failed to remove temporary file %s: %s\n", "SerializeFileDB", fs::PathToUtf8String(temp.Path()), FormatSystemError(e.code().value()));
    }
    temp.Discard();
}

fs::path PeersPath(const ArgsManager& args) { return args.GetNetDataDir() / "peers.dat"; }

} // namespace

int32_t CheckAddrmanRatio(const ArgsManager& args)
{
    return static_cast<int32_t>(std::clamp<int64_t>(args.GetOptionIntOr<int64_t>("-checkaddrman", 0), 0, 1'000'000));
}

PeerFileStepsForTesting& PeerFileTestSteps()
{
    static PeerFileStepsForTesting steps;
    return steps;
}

template <typename Stream, typename Data>
bool SerializeDB(Stream& stream, const Data& data)
{
    try {
        HashingWriter hashing{stream};
        hashing << GetChainParams().messageStart << data;
        // The checksum itself goes to the file only.
        stream << hashing.GetHash();
    } catch (const std::exception& e) {
        LogError("%s: Serialize or I/O error - %s\n", "SerializeDB", e.what());
        return false;
    }
    return true;
}

template <typename Data>
bool SerializeFileDB(const fs::path& path, const Data& data)
{
    // A fresh name, created exclusively: a link or FIFO planted at a guessed name is never opened.
    auto temp{CreateTemporaryFile(path)};
    if (!temp) {
        LogError("%s: Failed to open file %s: %s\n", "SerializeFileDB", fs::PathToUtf8String(path), temp.error().original);
        return false;
    }
    AutoFile file{OpenStep(*temp)};
    if (!file.HasFile()) {
        RemoveTemporary(*temp);
        LogError("%s: Failed to open file %s\n", "SerializeFileDB", fs::PathToUtf8String(temp->Path()));
        return false;
    }
    if (!SerializeDB(file, data)) {
        CloseStep(file);
        RemoveTemporary(*temp);
        return false;
    }
    if (!file.Commit()) {
        CloseStep(file);
        RemoveTemporary(*temp);
        LogError("%s: Failed to flush file %s\n", "SerializeFileDB", fs::PathToUtf8String(temp->Path()));
        return false;
    }
    if (CloseStep(file) != 0) {
        const int error{errno};
        RemoveTemporary(*temp);
        LogError("Failed to close file %s after commit: %s\n", fs::PathToUtf8String(temp->Path()), FormatSystemError(error));
        return false;
    }
    if (auto placed{PlaceStep(*temp)}; !placed) {
        RemoveTemporary(*temp);
        LogError("%s: Rename-into-place failed (%s: %s)\n", "SerializeFileDB", fs::PathToUtf8String(path), placed.error().original);
        return false;
    }
    return true;
}

template <typename Data>
void DeserializeFileDB(const fs::path& path, Data&& data)
{
    // A FIFO, device or link there is refused, never waited on or followed.
    auto opened{OpenForReading(path, Readable::RegularFile, FinalLink::Refuse)};
    if (!opened) throw std::runtime_error{opened.error().original};
    AutoFile file{*opened};
    if (!file.HasFile()) throw DbNotFoundError{};

    HashVerifier verifier{file};
    MessageStartChars magic;
    verifier >> magic;
    if (magic != GetChainParams().messageStart) throw std::runtime_error{"Invalid network magic number"};
    verifier >> data;

    uint256 stored_checksum;
    file >> stored_checksum;
    if (stored_checksum != verifier.GetHash()) throw std::runtime_error{"Checksum mismatch, data corrupted"};
    // The file closes with its owner; a failed close of a file only read is logged there.
}

template bool SerializeDB(AutoFile&, const AddrMan&);
template bool SerializeDB(AutoFile&, const AnchorsOut&);
template bool SerializeFileDB(const fs::path&, const AddrMan&);
template bool SerializeFileDB(const fs::path&, const AnchorsOut&);
template void DeserializeFileDB(const fs::path&, AddrMan&);
template void DeserializeFileDB(const fs::path&, AnchorsIn&&);

bool DumpPeersFile(const ArgsManager& args, const AddrMan& addrman)
{
    return SerializeFileDB(PeersPath(args), addrman);
}

util::Result<std::unique_ptr<AddrMan>> LoadAddrman(const NetGroupManager& netgroup, const ArgsManager& args)
{
    const int32_t check_ratio{CheckAddrmanRatio(args)};
    const bool deterministic{TestOptionGiven(args, "addrman")};
    const auto fresh{[&] { return std::make_unique<AddrMan>(netgroup, deterministic, check_ratio); }};

    auto addrman{fresh()};
    const auto start{std::chrono::steady_clock::now()};
    const fs::path path{PeersPath(args)};
    try {
        DeserializeFileDB(path, *addrman);
        LogInfo("Loaded %i addresses from peers.dat %dms\n", addrman->Count(),
                std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
    } catch (const DbNotFoundError&) {
        addrman = fresh();
        LogInfo("Creating peers.dat because the file was not found (%s)\n", fs::QuotedPath(path));
        DumpPeersFile(args, *addrman);
    } catch (const InvalidAddrManVersionError&) {
        if (!RenameStep(path, path.parent_path() / "peers.dat.bak")) {
            return util::Error{tinyformat::FormatBilingual("Failed to rename invalid peers.dat file. Please move or delete it and try again.")};
        }
        addrman = fresh();
        LogWarning("Creating new peers.dat because the file version was not compatible (%s). Original backed up to peers.dat.bak\n", fs::QuotedPath(path));
        DumpPeersFile(args, *addrman);
    } catch (const std::exception& e) {
        return util::Error{tinyformat::FormatBilingual(
            "Invalid or corrupt peers.dat (%s). If you believe this is a bug, please report it to %s. As a workaround, you can move the file (%s) out of the way (rename, move, or delete) to have a new one created on the next start.",
            e.what(), PACKAGE_BUGREPORT, fs::QuotedPath(path))};
    }
    return addrman;
}

void DumpAnchors(const fs::path& anchors_path, const std::vector<CAddress>& anchors)
{
    const KXLog::Timer<std::chrono::seconds> timer{
        "DumpAnchors", tinyformat::FormatToString("Flush %d outbound block-relay-only peer addresses to anchors.dat", anchors.size()), KXLog::ALL,
        /*message_on_completion=*/true};
    SerializeFileDB(anchors_path, CAddress::V2_DISK(anchors));
}

std::vector<CAddress> ReadAnchors(const fs::path& anchors_path)
{
    std::vector<CAddress> anchors;
    try {
        DeserializeFileDB(anchors_path, CAddress::V2_DISK(anchors));
        LogInfo("Loaded %i addresses from %s\n", anchors.size(), fs::QuotedPath(anchors_path.filename()));
    } catch (const std::exception&) {
        anchors.clear();
    }
    // Deleted whatever was read, so a file that breaks the start is not met again; only a regular
    // file, never a FIFO or link put there. A deletion error must not stop the connection manager
    // from starting.
    if (auto removed{RemoveStep(anchors_path)}; !removed) {
        LogWarning("Failed to delete %s: %s\n", fs::QuotedPath(anchors_path), removed.error().original);
    }
    return anchors;
}

namespace {

fs::path WithSuffix(fs::path path, const char* suffix)
{
    path += suffix;
    return path;
}

} // namespace

CBanDB::CBanDB(fs::path ban_list_path)
    : m_banlist_dat_path{WithSuffix(ban_list_path, ".dat")},
      m_banlist_json_path{WithSuffix(std::move(ban_list_path), ".json")}
{
}

bool CBanDB::Write(const banmap_t& bans)
{
    // Made beside the target and moved over it: writing in place would leave a cut-off file,
    // and at the next start an empty ban list, after a crash or a full disk.
    const common::SettingsMap members{{"banned_nets", BanMapToJson(bans)}};
    std::vector<std::string> errors;
    if (common::WriteSettingsJson(m_banlist_json_path, members, errors)) return true;
    for (const std::string& error : errors) LogError("%s\n", error);
    return false;
}

bool CBanDB::Read(banmap_t& bans)
{
    // A file-system error examining the paths counts as an unreadable list, never as a crash.
    try {
        if (fs::exists(m_banlist_dat_path)) {
            LogWarning("banlist.dat ignored because it can only be read by Zeltar Core version 22.x. Remove %s to silence this warning.\n",
                       fs::QuotedPath(m_banlist_dat_path));
        }
        if (!fs::exists(fs::symlink_status(m_banlist_json_path))) return false;

        common::SettingsMap members;
        std::vector<std::string> errors;
        if (!common::ReadSettingsJson(m_banlist_json_path, members, errors)) {
            for (const std::string& error : errors) {
                LogWarning("Cannot load banlist %s: %s\n", fs::PathToUtf8String(m_banlist_json_path), error);
            }
            return false;
        }
        const auto it{members.find("banned_nets")};
        BanMapFromJson(it == members.end() ? UniValue{} : it->second, bans);
    } catch (const fs::filesystem_error& e) {
        LogWarning("Cannot load banlist %s: %s\n", fs::PathToUtf8String(m_banlist_json_path), e.what());
        return false;
    } catch (const std::runtime_error& e) {
        LogWarning("Cannot parse banlist %s: %s\n", fs::PathToUtf8String(m_banlist_json_path), e.what());
        return false;
    }
    return true;
}

void CBanDB::BackUpUnreadableFile()
{
    std::error_code error;
    if (!fs::exists(fs::symlink_status(m_banlist_json_path, error))) return;
    const fs::path backup_path{WithSuffix(m_banlist_json_path, ".bak")};
    // Only a regular file is moved aside, and only over an earlier copy: a FIFO or link stays.
    if (MoveIntoPlace(m_banlist_json_path, backup_path)) {
        CommitDirectory(m_banlist_json_path.parent_path());
        LogWarning("Moved unreadable banlist %s to %s\n", fs::PathToUtf8String(m_banlist_json_path), fs::PathToUtf8String(backup_path));
    } else {
        LogWarning("Failed to move unreadable banlist %s to %s\n", fs::PathToUtf8String(m_banlist_json_path), fs::PathToUtf8String(backup_path));
    }
}
