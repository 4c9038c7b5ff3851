// Ownership of inputs, credit, debit, change, trust and balances: the free functions of receive.h
// and the CWallet members of the same concern.
#include <wallet/receive.h>

#include <wallet/transaction.h>
#include <wallet/wallet.h>

#include <mutex>
#include <optional>
#include <stdexcept>

namespace wallet {

bool IsInputMine(const CWallet& wallet, const CTxIn& txin)
{
    AssertLockHeld(wallet.cs_wallet);
    return wallet.IsMine(txin.prevout);
}

bool AreAllInputsMine(const CWallet& wallet, const CTransaction& tx)
{
    std::lock_guard lock{wallet.cs_wallet};
    for (const CTxIn& txin : tx.vin) {
        if (!IsInputMine(wallet, txin)) return false;
    }
    return true;
}

bool CWallet::SpendsOwnOutputs(const CTransaction& tx) const
{
    std::lock_guard lock{cs_wallet};
    for (const CTxIn& txin : tx.vin) {
        if (m_owned_outputs.contains(txin.prevout)) return true;
    }
    return false;
}

bool CWallet::CachedIsFromMe(const CWalletTx& wtx) const
{
    std::lock_guard lock{cs_wallet};
    if (!wtx.m_from_me_cache) wtx.m_from_me_cache = SpendsOwnOutputs(*wtx.tx);
    return *wtx.m_from_me_cache;
}

std::optional<OwnedOutput> CWallet::FindOwnedOutput(const COutPoint& outpoint) const
{
    AssertLockHeld(cs_wallet);
    const auto it{m_owned_outputs.find(outpoint)};
    if (it == m_owned_outputs.end()) return std::nullopt;
    return it->second;
}

CAmount CWallet::GetDebit(const CTxIn& txin) const
{
    std::lock_guard lock{cs_wallet};
    const auto it{m_owned_outputs.find(txin.prevout)};
    return it == m_owned_outputs.end() ? 0 : it->second.txout.nValue;
}

CAmount CWallet::GetDebit(const CTransaction& tx) const
{
    CAmount debit{0};
    for (const CTxIn& txin : tx.vin) {
        // A single debit is not range-checked, so the sum could leave int64 before it leaves the range.
        if (__builtin_add_overflow(debit, GetDebit(txin), &debit) || !MoneyRange(debit)) throw std::runtime_error{"GetDebit: value out of range"};
    }
    return debit;
}

} // namespace wallet
