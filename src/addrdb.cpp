#include <addrdb.h>

#include <common/settings.h>
#include <logging.h>
#include <net_types.h>
#include <tinyformat.h>
#include <univalue.h>
#include <util/fs.h>
#include <util/fs_helpers.h>

#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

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
