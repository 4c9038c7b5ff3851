// The node's peer data files in the network data directory.
#ifndef ZELTAR_ADDRDB_H
#define ZELTAR_ADDRDB_H

#include <net_types.h>
#include <util/fs.h>

// Ban list file: banlist.json is read and written here; the older banlist.dat is only noticed. No
// state beyond the two paths and no lock: the ban manager serializes its writes.
class CBanDB
{
public:
    /** ban_list_path without extension: ".dat" and ".json" are appended. */
    explicit CBanDB(fs::path ban_list_path);

    /** Replaces banlist.json durably: a failed write leaves the previous file as it was. */
    bool Write(const banmap_t& bans);
    /** False when banlist.json is absent or unusable; bans may then hold part of what was read. */
    bool Read(banmap_t& bans);
    /** Moves an existing banlist.json to banlist.json.bak, replacing an older backup, so that
     *  rewriting an unreadable list does not destroy the operator's bans. */
    void BackUpUnreadableFile();

private:
    const fs::path m_banlist_dat_path;
    const fs::path m_banlist_json_path;
};

#endif // ZELTAR_ADDRDB_H
