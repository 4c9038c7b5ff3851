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

FILE* OpenStep(const fs::path& path, const char* mode)
{
    const auto& hook{PeerFileTestSteps().open};
    return hook ? hook(path, mode) : fsbridge::fopen(path, mode);
}

int CloseStep(AutoFile& file)
{
    const auto& hook{PeerFileTestSteps().close};
    return hook ? hook(file) : file.Close();
}

bool RenameStep(const fs::path& src, const fs::path& dest)
{
    const auto& hook{PeerFileTestSteps().rename};
    return hook ? hook(src, dest) : RenameReplacing(src, dest);
}

bool RemoveStep(const fs::path& path)
{
    const auto& hook{PeerFileTestSteps().remove};
    return hook ? hook(path) : fs::remove(path);
}

/** Deletes a temporary file after a failed write. A deletion error must not escape: the callers
 *  are the periodic dump and the stop sequence, which go on whether or not the write worked. */
void RemoveTemporary(const fs::path& path)
{
    try {
        RemoveStep(path);
    } catch (const fs::filesystem_error& e) {
        LogError("%s: Failed to remove temporary file %s: %s\n", "SerializeFileDB", fs::PathToUtf8String(path), FormatSystemError(e.code().value()));
    }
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
bool SerializeFileDB(const std::string& prefix, const fs::path& path, const Data& data)
{
    const uint16_t number{static_cast<uint16_t>(FastRandomContext{}.Bits(16))};
    const fs::path temporary{path.parent_path() / tinyformat::FormatToString("%s.%04x", prefix, number)};

    AutoFile file{OpenStep(temporary, "wb")};
    if (!file.HasFile()) {
        RemoveTemporary(temporary);
        LogError("%s: Failed to open file %s\n", "SerializeFileDB", fs::PathToUtf8String(temporary));
        return false;
    }
    if (!SerializeDB(file, data)) {
        CloseStep(file);
        RemoveTemporary(temporary);
        return false;
    }
    if (!file.Commit()) {
        CloseStep(file);
        RemoveTemporary(temporary);
        LogError("%s: Failed to flush file %s\n", "SerializeFileDB", fs::PathToUtf8String(temporary));
        return false;
    }
    if (CloseStep(file) != 0) {
        const int error{errno};
        RemoveTemporary(temporary);
        LogError("Failed to close file %s after commit: %s\n", fs::PathToUtf8String(temporary), FormatSystemError(error));
        return false;
    }
    if (!RenameStep(temporary, path)) {
        RemoveTemporary(temporary);
        LogError("%s: Rename-into-place failed\n", "SerializeFileDB");
        return false;
    }
    CommitDirectory(path.parent_path());
    return true;
}

template <typename Data>
void DeserializeFileDB(const fs::path& path, Data&& data)
{
    AutoFile file{fsbridge::fopen(path, "rb")};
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
template bool SerializeFileDB(const std::string&, const fs::path&, const AddrMan&);
template bool SerializeFileDB(const std::string&, const fs::path&, const AnchorsOut&);
template void DeserializeFileDB(const fs::path&, AddrMan&);
template void DeserializeFileDB(const fs::path&, AnchorsIn&&);

bool DumpPeersFile(const ArgsManager& args, const AddrMan& addrman)
{
    return SerializeFileDB("peers", PeersPath(args), addrman);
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
    SerializeFileDB("anchors", anchors_path, CAddress::V2_DISK(anchors));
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
    // Deleted whatever was read, so a file that breaks the start is not met again. A deletion
    // error must not stop the connection manager from starting.
    try {
        RemoveStep(anchors_path);
    } catch (const fs::filesystem_error& e) {
        LogWarning("Failed to delete %s: %s\n", fs::QuotedPath(anchors_path), FormatSystemError(e.code().value()));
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
    // Written beside the target and renamed over it: writing in place would leave a cut-off file,
    // and at the next start an empty ban list, after a crash or a full disk.
    const fs::path temp_path{WithSuffix(m_banlist_json_path, ".tmp")};
    const common::SettingsMap members{{"banned_nets", BanMapToJson(bans)}};
    std::vector<std::string> errors;
    if (common::WriteSettingsJson(temp_path, members, errors)) {
        if (RenameReplacing(temp_path, m_banlist_json_path)) {
            CommitDirectory(m_banlist_json_path.parent_path());
            return true;
        }
        errors.push_back(tinyformat::FormatToString("Failed renaming banlist file %s to %s",
                                                    fs::PathToUtf8String(temp_path), fs::PathToUtf8String(m_banlist_json_path)));
    }
    std::error_code ignored;
    fs::remove(temp_path, ignored);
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
        if (!fs::exists(m_banlist_json_path)) return false;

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
    if (!fs::exists(m_banlist_json_path, error)) return;
    const fs::path backup_path{WithSuffix(m_banlist_json_path, ".bak")};
    if (RenameReplacing(m_banlist_json_path, backup_path)) {
        CommitDirectory(m_banlist_json_path.parent_path());
        LogWarning("Moved unreadable banlist %s to %s\n", fs::PathToUtf8String(m_banlist_json_path), fs::PathToUtf8String(backup_path));
    } else {
        LogWarning("Failed to move unreadable banlist %s to %s\n", fs::PathToUtf8String(m_banlist_json_path), fs::PathToUtf8String(backup_path));
    }
}
