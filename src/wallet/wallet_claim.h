// The one claim per wallet that every call making, loading, restoring, unloading or migrating a
// wallet holds from its first check through its own load or removal, keyed by where the wallet
// is rather than how its name is spelt or which mount reaches it, so that two such calls on one
// wallet never interleave. Process-wide and thread-safe; a claim object is owned by the one call
// that took it. A call takes the claim before it holds a reference to the wallet: the holder may
// be waiting for every reference to go.
#ifndef ZELTAR_WALLET_WALLET_CLAIM_H
#define ZELTAR_WALLET_WALLET_CLAIM_H

#include <util/fs.h>

#include <compare>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace wallet {

/** The wallet directory joined with the name, as every wallet call reads a name. */
fs::path WalletLocation(const std::string& name);

/**
 * The location as every spelling of it resolves: links in its existing part followed, "." and
 * ".." resolved, no trailing separator.
 */
fs::path WalletLocationKey(const fs::path& location);

/**
 * The name the wallet directory's listing gives the wallet at location: relative to the wallet
 * directory, "" for the directory itself, the resolved absolute path for a place outside it.
 */
std::string WalletListingName(const fs::path& location);

/**
 * Where a location is on the disk: for each existing directory on its resolved path, that
 * directory's device and inode with the rest of the way from it. Two places that share one of
 * these are one place, so a bind mount of a directory meets the directory itself, and a place
 * whose parent a claim holder has made since still meets that holder's claim.
 */
class WalletPlace
{
public:
    explicit WalletPlace(const fs::path& location);
    bool SameAs(const WalletPlace& other) const;

    struct Anchor {
        uint64_t device;
        uint64_t inode;
        std::string rest;
        auto operator<=>(const Anchor&) const = default;
    };
    const std::vector<Anchor>& Anchors() const { return m_anchors; }

private:
    /** Nearest directory first; the last one carries the resolved path itself (device and inode 0). */
    std::vector<Anchor> m_anchors;
};

class WalletClaim
{
public:
    /** Waits while another call holds the place. */
    explicit WalletClaim(const fs::path& location);
    /** Null while another call holds the place. */
    static std::unique_ptr<WalletClaim> TryTake(const fs::path& location);
    ~WalletClaim();
    WalletClaim(const WalletClaim&) = delete;
    WalletClaim& operator=(const WalletClaim&) = delete;

    /** A wallet is now in place here: a call that waited for this one learns it from MadeByAnother(). */
    void SetMade();
    /** A call that this one waited for put a wallet here. */
    bool MadeByAnother() const { return m_made_by_another; }
    const WalletPlace& Place() const { return m_place; }

    /** Whether the holder is done, and whether it put a wallet in place; shared with its waiters. */
    struct State;

private:
    struct Untaken {};
    WalletClaim(const fs::path& location, Untaken);
    /** False only without waiting, when another call holds the place. */
    bool Take(bool wait);

    WalletPlace m_place;
    std::shared_ptr<State> m_state;
    bool m_made_by_another{false};
    bool m_held{false};
};

} // namespace wallet

#endif // ZELTAR_WALLET_WALLET_CLAIM_H
