// The peers the node refuses: bans of subnets until a time, kept in banlist.json, and a
// memory-only discouragement filter of misbehaving addresses. The network threads ask it, the RPC
// methods and the GUI change the bans. Every member may be called from any thread; the ban-list
// signal is raised on the calling thread, so its listeners must not call back into the manager.
#ifndef ZELTAR_BANMAN_H
#define ZELTAR_BANMAN_H

#include <addrdb.h>
#include <common/bloom.h>
#include <net_types.h>
#include <netaddress.h>
#include <util/fs.h>

#include <cstdint>
#include <mutex>

class CNodeUIInterface;

class BanMan
{
public:
    /** Loads banlist.json under ban_file_base (a path without extension) and writes it back when
     *  that swept or recreated the list. default_ban_seconds: the length of a ban of offset <= 0. */
    BanMan(fs::path ban_file_base, CNodeUIInterface* ui, int64_t default_ban_seconds);
    ~BanMan();
    BanMan(const BanMan&) = delete;
    BanMan& operator=(const BanMan&) = delete;

    /** Bans until now + offset, or until offset itself with since_unix_epoch; an offset <= 0 means
     *  now + the default length. Only a later end than the stored one changes anything. */
    void Ban(const CSubNet& subnet, int64_t ban_time_offset = 0, bool since_unix_epoch = false);
    void Ban(const CNetAddr& addr, int64_t ban_time_offset = 0, bool since_unix_epoch = false);
    /** True when an entry with exactly this subnet was removed. */
    bool Unban(const CSubNet& subnet);
    bool Unban(const CNetAddr& addr);
    /** Some unexpired ban covers the address; linear in the number of bans. */
    bool IsBanned(const CNetAddr& addr);
    /** An unexpired ban of exactly this subnet exists. */
    bool IsBanned(const CSubNet& subnet);
    /** By address bytes only: the port plays no part. */
    void Discourage(const CNetAddr& addr);
    bool IsDiscouraged(const CNetAddr& addr);
    /** Removes every ban; discouraged addresses stay discouraged. */
    void ClearBanned();
    /** The bans after a sweep of the expired ones. */
    void GetBanned(banmap_t& out);
    /** Writes the list when it changed since the last successful write. */
    void DumpBanlist();

private:
    void LoadBanlist();
    /** Needs m_ban_mutex held. */
    void SweepBanned();
    void NotifyBanListChanged();

    // Serializes whole dumps, so two writers never race on the file; taken before m_ban_mutex.
    static inline std::mutex s_dump_mutex;

    // Guards the map, the dirty flag and the filter.
    std::mutex m_ban_mutex;
    /** Expired entries stay until the next sweep. */
    banmap_t m_ban_map;
    /** The map differs from the file: set by every change and by a failed write. */
    bool m_dirty{false};
    CNodeUIInterface* const m_ui;
    CBanDB m_ban_db;
    const int64_t m_default_ban_seconds;
    RollingBloomFilter m_discouragement_filter{50000, 0.000001};
};

#endif // ZELTAR_BANMAN_H
