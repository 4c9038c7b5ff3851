/*
 * Turns a wallet name into a resolved path, that path into a list of anchors, and those anchors
 * into a lock on the place that works across the process. A claim enters its anchors in one shared
 * map while it holds g_claims_mutex, and it conflicts with another claim as soon as one anchor is
 * there already. Waiters sleep on a single condition variable and read from the holder's shared
 * state whether it has finished and whether it made a wallet.
 */
#include <wallet/wallet_claim.h>

#include <util/fs_helpers.h>
#include <wallet/walletutil.h>

#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <system_error>

namespace wallet {

// Guarded by g_claims_mutex. Waiters keep a shared_ptr to it, so it outlives the claim whose
// destructor sets done.
struct WalletClaim::State {
    bool done{false};
    bool made{false};
};

namespace {

std::mutex g_claims_mutex;
std::condition_variable g_claims_cv;

/** Every anchor of every held claim, each leading to its holder's state. */
std::map<WalletPlace::Anchor, std::shared_ptr<WalletClaim::State>>& HeldAnchors()
{
    static std::map<WalletPlace::Anchor, std::shared_ptr<WalletClaim::State>> anchors;
    return anchors;
}

} // namespace

fs::path WalletLocation(const std::string& name) { return JoinToAbsolutePath(WalletDirPath(), fs::PathFromUtf8String(name)); }

fs::path WalletLocationKey(const fs::path& location)
{
    std::error_code code;
    fs::path key{std::filesystem::weakly_canonical(location, code)};
    if (code) key = location.lexically_normal();
    // "w/" ends in an empty last component.
    while (!key.has_filename() && key.has_relative_path()) key = key.parent_path();
    return key;
}

std::string WalletListingName(const fs::path& location)
{
    const fs::path key{WalletLocationKey(location)};
    const fs::path relative{key.lexically_relative(WalletLocationKey(WalletDirPath()))};
    // With the wallet directory at /w, /w/a/b gives "a/b", /w gives "." and so the empty name, and
    // /x/a gives "../x/a" and so its absolute path.
    if (relative.empty() || *relative.begin() == "..") return fs::PathToUtf8String(key);
    if (relative == ".") return {};
    return fs::PathToUtf8String(relative);
}

WalletPlace::WalletPlace(const fs::path& location)
{
    const fs::path key{WalletLocationKey(location)};
    // Every existing directory on the way, not only the parent: a holder that makes the parent
    // after taking its claim anchored the claim further up.
    for (fs::path dir{key.parent_path()};; dir = dir.parent_path()) {
        struct stat st{};
        if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            // For /w/a/b with every directory present, the rest is "b" from /w/a, "a/b" from /w
            // and "w/a/b" from the root.
            m_anchors.push_back({static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino), key.lexically_relative(dir).native()});
        }
        // The root is its own parent, so without this stop the loop would never end.
        if (!dir.has_relative_path()) break;
    }
    m_anchors.push_back({0, 0, key.native()});
}

bool WalletPlace::SameAs(const WalletPlace& other) const
{
    return std::ranges::any_of(m_anchors, [&](const Anchor& anchor) { return std::ranges::find(other.m_anchors, anchor) != other.m_anchors.end(); });
}

WalletClaim::WalletClaim(const fs::path& location, Untaken) : m_place{location}, m_state{std::make_shared<State>()} {}

WalletClaim::WalletClaim(const fs::path& location) : WalletClaim{location, Untaken{}} { Take(/*wait=*/true); }

std::unique_ptr<WalletClaim> WalletClaim::TryTake(const fs::path& location)
{
    std::unique_ptr<WalletClaim> claim{new WalletClaim{location, Untaken{}}};
    if (!claim->Take(/*wait=*/false)) return nullptr;
    return claim;
}

bool WalletClaim::Take(bool wait)
{
    std::unique_lock lock{g_claims_mutex};
    auto& held{HeldAnchors()};
    while (true) {
        const auto taken{std::ranges::find_if(m_place.Anchors(), [&](const WalletPlace::Anchor& anchor) { return held.contains(anchor); })};
        if (taken == m_place.Anchors().end()) {
            // Entered under the same lock as the search above, so no other claim can slip in
            // between.
            for (const WalletPlace::Anchor& anchor : m_place.Anchors()) held.emplace(anchor, m_state);
            m_held = true;
            return true;
        }
        if (!wait) return false;
        // Copied out of the map, because the holder's destructor erases the entry while this call
        // sleeps.
        const std::shared_ptr<State> other{held.at(*taken)};
        // Waits for this one holder only; the loop then searches again, since another waiter may
        // have taken the place first.
        g_claims_cv.wait(lock, [&] { return other->done; });
        m_made_by_another = m_made_by_another || other->made;
    }
}

WalletClaim::~WalletClaim()
{
    // A claim that TryTake gave up on ends here too; erasing its anchors would drop those of the
    // real holder.
    if (!m_held) return;
    {
        std::lock_guard lock{g_claims_mutex};
        m_state->done = true;
        for (const WalletPlace::Anchor& anchor : m_place.Anchors()) HeldAnchors().erase(anchor);
    }
    g_claims_cv.notify_all();
}

void WalletClaim::SetMade()
{
    std::lock_guard lock{g_claims_mutex};
    m_state->made = true;
}

} // namespace wallet
