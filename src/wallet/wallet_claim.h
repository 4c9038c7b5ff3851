// The one claim per wallet that every call making, loading, restoring, unloading or migrating a
// wallet holds from its first check through its own load or removal, keyed by where the wallet
// is rather than how its name is spelt, so that two such calls on one wallet never interleave.
// Process-wide and thread-safe; a claim object is owned by the one call that took it.
#ifndef ZELTAR_WALLET_WALLET_CLAIM_H
#define ZELTAR_WALLET_WALLET_CLAIM_H

#include <util/fs.h>

#include <memory>
#include <string>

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

class WalletClaim
{
public:
    /** Waits while another call holds the location. */
    explicit WalletClaim(const fs::path& location);
    /** Null while another call holds the location. */
    static std::unique_ptr<WalletClaim> TryTake(const fs::path& location);
    ~WalletClaim();
    WalletClaim(const WalletClaim&) = delete;
    WalletClaim& operator=(const WalletClaim&) = delete;

    /** A wallet is now in place here: a call that waited for this one learns it from MadeByAnother(). */
    void SetMade();
    /** A call that this one waited for put a wallet here. */
    bool MadeByAnother() const { return m_made_by_another; }
    const fs::path& Key() const { return m_key; }

    /** Whether the holder is done, and whether it put a wallet in place; shared with its waiters. */
    struct State;

private:
    struct Untaken {};
    WalletClaim(const fs::path& location, Untaken);
    /** False only without waiting, when another call holds the key. */
    bool Take(bool wait);

    fs::path m_key;
    std::shared_ptr<State> m_state;
    bool m_made_by_another{false};
    bool m_held{false};
};

} // namespace wallet

#endif // ZELTAR_WALLET_WALLET_CLAIM_H
