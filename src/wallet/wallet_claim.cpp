#include <wallet/wallet_claim.h>

#include <util/fs_helpers.h>
#include <wallet/walletutil.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <system_error>

namespace wallet {

struct WalletClaim::State {
    bool done{false};
    bool made{false};
};

namespace {

std::mutex g_claims_mutex;
std::condition_variable g_claims_cv;

std::map<fs::path, std::shared_ptr<WalletClaim::State>>& HeldClaims()
{
    static std::map<fs::path, std::shared_ptr<WalletClaim::State>> claims;
    return claims;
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
    if (relative.empty() || *relative.begin() == "..") return fs::PathToUtf8String(key);
    if (relative == ".") return {};
    return fs::PathToUtf8String(relative);
}

WalletClaim::WalletClaim(const fs::path& location, Untaken) : m_key{WalletLocationKey(location)}, m_state{std::make_shared<State>()} {}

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
    while (true) {
        const auto [entry, inserted]{HeldClaims().try_emplace(m_key, m_state)};
        if (inserted) {
            m_held = true;
            return true;
        }
        if (!wait) return false;
        const std::shared_ptr<State> other{entry->second};
        g_claims_cv.wait(lock, [&] { return other->done; });
        m_made_by_another = m_made_by_another || other->made;
    }
}

WalletClaim::~WalletClaim()
{
    if (!m_held) return;
    {
        std::lock_guard lock{g_claims_mutex};
        m_state->done = true;
        HeldClaims().erase(m_key);
    }
    g_claims_cv.notify_all();
}

void WalletClaim::SetMade()
{
    std::lock_guard lock{g_claims_mutex};
    m_state->made = true;
}

} // namespace wallet
