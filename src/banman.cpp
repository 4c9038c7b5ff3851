#include <banman.h>

#include <logging.h>
#include <node/interface_ui.h>
#include <util/time.h>
#include <util/translation.h>

#include <chrono>
#include <limits>
#include <utility>

namespace {

// An operator's -bantime or setban offset may be as large as int64 allows; the end is then the
// latest time there is, not a wrapped one in the past.
int64_t SaturatingAdd(int64_t a, int64_t b)
{
    int64_t sum;
    if (__builtin_add_overflow(a, b, &sum)) {
        return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
    }
    return sum;
}

int64_t MillisecondsSince(MockableSteadyClock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(MockableSteadyClock::now() - start).count();
}

} // namespace

BanMan::BanMan(fs::path ban_file_base, CNodeUIInterface* ui, int64_t default_ban_seconds)
    : m_ui{ui}, m_ban_db{std::move(ban_file_base)}, m_default_ban_seconds{default_ban_seconds}
{
    LoadBanlist();
    DumpBanlist();
}

BanMan::~BanMan()
{
    DumpBanlist();
}

void BanMan::LoadBanlist()
{
    const std::lock_guard lock{m_ban_mutex};
    if (m_ui) m_ui->InitMessage(util::TranslatableLiteral{"Loading banlist…", &g_translation_hook}.Translate());

    const auto start{MockableSteadyClock::now()};
    if (m_ban_db.Read(m_ban_map)) {
        SweepBanned();
        LogDebug(KXLog::NET, "Loaded %d banned node addresses/subnets %dms\n", m_ban_map.size(), MillisecondsSince(start));
    } else {
        LogInfo("Recreating the banlist database\n");
        m_ban_db.BackUpUnreadableFile();
        m_ban_map.clear();
        m_dirty = true;
    }
}

void BanMan::DumpBanlist()
{
    const std::lock_guard dump_lock{s_dump_mutex};
    banmap_t bans;
    {
        const std::lock_guard lock{m_ban_mutex};
        SweepBanned();
        if (!m_dirty) return;
        bans = m_ban_map;
        m_dirty = false;
    }

    const auto start{MockableSteadyClock::now()};
    if (!m_ban_db.Write(bans)) {
        const std::lock_guard lock{m_ban_mutex};
        m_dirty = true;
    }
    LogDebug(KXLog::NET, "Flushed %d banned node addresses/subnets to disk %dms\n", bans.size(), MillisecondsSince(start));
}

void BanMan::ClearBanned()
{
    {
        const std::lock_guard lock{m_ban_mutex};
        m_ban_map.clear();
        m_dirty = true;
    }
    DumpBanlist();
    NotifyBanListChanged();
}

bool BanMan::IsDiscouraged(const CNetAddr& addr)
{
    const std::lock_guard lock{m_ban_mutex};
    return m_discouragement_filter.Contains(addr.GetAddrBytes());
}

bool BanMan::IsBanned(const CNetAddr& addr)
{
    const int64_t now{GetTimeSeconds()};
    const std::lock_guard lock{m_ban_mutex};
    for (const auto& [subnet, entry] : m_ban_map) {
        if (now < entry.m_ban_until && subnet.Match(addr)) return true;
    }
    return false;
}

bool BanMan::IsBanned(const CSubNet& subnet)
{
    const int64_t now{GetTimeSeconds()};
    const std::lock_guard lock{m_ban_mutex};
    const auto it{m_ban_map.find(subnet)};
    return it != m_ban_map.end() && now < it->second.m_ban_until;
}

void BanMan::Ban(const CNetAddr& addr, int64_t ban_time_offset, bool since_unix_epoch)
{
    Ban(CSubNet{addr}, ban_time_offset, since_unix_epoch);
}

void BanMan::Discourage(const CNetAddr& addr)
{
    const std::lock_guard lock{m_ban_mutex};
    m_discouragement_filter.Insert(addr.GetAddrBytes());
}

void BanMan::Ban(const CSubNet& subnet, int64_t ban_time_offset, bool since_unix_epoch)
{
    const int64_t now{GetTimeSeconds()};
    CBanEntry entry{now};
    if (ban_time_offset <= 0) {
        entry.m_ban_until = SaturatingAdd(now, m_default_ban_seconds);
    } else {
        entry.m_ban_until = since_unix_epoch ? ban_time_offset : SaturatingAdd(now, ban_time_offset);
    }

    {
        const std::lock_guard lock{m_ban_mutex};
        const auto it{m_ban_map.find(subnet)};
        const int64_t stored_until{it == m_ban_map.end() ? 0 : it->second.m_ban_until};
        if (stored_until >= entry.m_ban_until) return;
        m_ban_map.insert_or_assign(subnet, entry);
        m_dirty = true;
    }
    NotifyBanListChanged();
    DumpBanlist();
}

bool BanMan::Unban(const CNetAddr& addr)
{
    return Unban(CSubNet{addr});
}

bool BanMan::Unban(const CSubNet& subnet)
{
    {
        const std::lock_guard lock{m_ban_mutex};
        if (m_ban_map.erase(subnet) == 0) return false;
        m_dirty = true;
    }
    NotifyBanListChanged();
    DumpBanlist();
    return true;
}

void BanMan::GetBanned(banmap_t& out)
{
    const std::lock_guard lock{m_ban_mutex};
    SweepBanned();
    out = m_ban_map;
}

void BanMan::SweepBanned()
{
    const int64_t now{GetTimeSeconds()};
    bool removed{false};
    for (auto it{m_ban_map.begin()}; it != m_ban_map.end();) {
        const CSubNet& subnet{it->first};
        // Equal to now is no longer in force but is still listed until the next second.
        if (!subnet.IsValid() || now > it->second.m_ban_until) {
            LogDebug(KXLog::NET, "Removed banned node address/subnet: %s\n", subnet.ToString());
            it = m_ban_map.erase(it);
            m_dirty = true;
            removed = true;
        } else {
            ++it;
        }
    }
    if (removed) NotifyBanListChanged();
}

void BanMan::NotifyBanListChanged()
{
    if (m_ui) m_ui->NotifyBanListChanged();
}
