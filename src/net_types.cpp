// A ban record and the ban map in their JSON form, both ways.
#include <net_types.h>

#include <logging.h>
#include <netbase.h>
#include <univalue.h>

#include <stdexcept>
#include <string>

CBanEntry::CBanEntry(const UniValue& json)
    : m_version{json["version"].GetInt<int>()},
      m_create_time{json["ban_created"].GetInt<int64_t>()},
      m_ban_until{json["banned_until"].GetInt<int64_t>()}
{
}

UniValue CBanEntry::AsJson() const
{
    UniValue json{UniValue::VOBJ};
    json.AppendKeyValue("version", m_version);
    json.AppendKeyValue("ban_created", m_create_time);
    json.AppendKeyValue("banned_until", m_ban_until);
    return json;
}

UniValue BanMapToJson(const banmap_t& bans)
{
    UniValue json{UniValue::VARR};
    for (const auto& [subnet, entry] : bans) {
        UniValue ban{entry.AsJson()};
        ban.AppendKeyValue("address", subnet.ToString());
        json.PushBack(std::move(ban));
    }
    return json;
}

void BanMapFromJson(const UniValue& bans_json, banmap_t& bans)
{
    for (const UniValue& ban_json : bans_json.GetValues()) {
        // A malformed element is dropped alone: a throw would make the ban manager start over
        // from an empty list and lose every ban in the file.
        try {
            ban_json.CheckType(UniValue::VOBJ);
            const int version{ban_json["version"].GetInt<int>()};
            if (version != CBanEntry::CURRENT_VERSION) {
                LogInfo("Dropping entry with unknown version (%s) from ban list\n", version);
                continue;
            }
            const std::string& address{ban_json["address"].GetStr()};
            const CSubNet subnet{LookupSubNet(address)};
            if (!subnet.IsValid()) {
                LogInfo("Dropping entry with unparseable address or subnet (%s) from ban list\n", address);
                continue;
            }
            bans.insert_or_assign(subnet, CBanEntry{ban_json});
        } catch (const std::runtime_error& e) {
            LogInfo("Dropping malformed entry from ban list: %s\n", e.what());
        }
    }
}
