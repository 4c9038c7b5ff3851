// Ownership of inputs, credit, debit, change, trust and balances: the free functions of receive.h
// and the CWallet members of the same concern.
#include <wallet/receive.h>

#include <consensus/tx_verify.h>
#include <script/script.h>
#include <wallet/transaction.h>
#include <wallet/wallet.h>
#include <wallet/walletutil.h>

#include <algorithm>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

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

bool CWallet::OutputIsChangeScript(const CScript& script) const
{
    AssertLockHeld(cs_wallet);
    if (!IsMine(script)) return false;
    CTxDestination dest;
    // Read on every call: labels change without invalidating any cache.
    return !ExtractDestination(script, dest) || LookupAddressBookEntry(dest) == nullptr;
}

bool CWallet::OutputIsChange(const CTxOut& txout) const
{
    return OutputIsChangeScript(txout.scriptPubKey);
}

namespace {

[[noreturn]] void ThrowOutOfRange(const char* operation)
{
    throw std::runtime_error{std::string{operation} + ": value out of range"};
}

/** The running sum of per-item amounts, checked after every addition. */
template <typename Items, typename Amount>
CAmount CheckedSum(const Items& items, const char* operation, Amount&& amount)
{
    CAmount sum{0};
    for (const auto& item : items) {
        sum += amount(item);
        if (!MoneyRange(sum)) ThrowOutOfRange(operation);
    }
    return sum;
}

} // namespace

CAmount OutputGetCredit(const CWallet& wallet, const CTxOut& txout)
{
    if (!MoneyRange(txout.nValue)) ThrowOutOfRange("OutputGetCredit");
    std::lock_guard lock{wallet.cs_wallet};
    return wallet.IsMine(txout) ? txout.nValue : 0;
}

CAmount TxGetCredit(const CWallet& wallet, const CTransaction& tx)
{
    return CheckedSum(tx.vout, "TxGetCredit", [&](const CTxOut& txout) { return OutputGetCredit(wallet, txout); });
}

CAmount OutputGetChange(const CWallet& wallet, const CTxOut& txout)
{
    AssertLockHeld(wallet.cs_wallet);
    if (!MoneyRange(txout.nValue)) ThrowOutOfRange("OutputGetChange");
    return wallet.OutputIsChange(txout) ? txout.nValue : 0;
}

CAmount TxGetChange(const CWallet& wallet, const CTransaction& tx)
{
    std::lock_guard lock{wallet.cs_wallet};
    return CheckedSum(tx.vout, "TxGetChange", [&](const CTxOut& txout) { return OutputGetChange(wallet, txout); });
}

CAmount TxCachedAmount(const CWallet& wallet, const CWalletTx& wtx, AmountKind kind, bool avoid_reuse)
{
    std::lock_guard lock{wallet.cs_wallet};
    CachableAmount& amount{wtx.m_cached_amounts[static_cast<int>(kind)]};
    std::optional<CAmount>& slot{avoid_reuse ? amount.m_avoid_reuse_value : amount.m_all_value};
    if (!slot) {
        // A throwing sum leaves the slot empty.
        slot = kind == AmountKind::DEBIT ? wallet.GetDebit(*wtx.tx) : TxGetCredit(wallet, *wtx.tx);
        wtx.m_cache_empty = false;
    }
    return *slot;
}

CAmount TxCachedCredit(const CWallet& wallet, const CWalletTx& wtx, bool avoid_reuse)
{
    std::lock_guard lock{wallet.cs_wallet};
    if (wallet.IsImmatureCoinbaseTx(wtx)) return 0;
    return TxCachedAmount(wallet, wtx, AmountKind::CREDIT, avoid_reuse);
}

CAmount TxCachedDebit(const CWallet& wallet, const CWalletTx& wtx, bool avoid_reuse)
{
    if (wtx.tx->vin.empty()) return 0;
    return TxCachedAmount(wallet, wtx, AmountKind::DEBIT, avoid_reuse);
}

CAmount TxCachedChange(const CWallet& wallet, const CWalletTx& wtx)
{
    std::lock_guard lock{wallet.cs_wallet};
    if (!wtx.m_change_cached) {
        wtx.m_cached_change = TxGetChange(wallet, *wtx.tx);
        wtx.m_change_cached = true;
    }
    return wtx.m_cached_change;
}

void TxSentAndReceived(const CWallet& wallet, const CWalletTx& wtx, std::vector<AmountEntry>& received, std::vector<AmountEntry>& sent, CAmount& fee, bool include_change)
{
    fee = 0;
    received.clear();
    sent.clear();
    const CAmount debit{TxCachedDebit(wallet, wtx, /*avoid_reuse=*/false)};
    if (debit > 0) fee = debit - wtx.tx->GetValueOut();

    std::lock_guard lock{wallet.cs_wallet};
    for (size_t i = 0; i < wtx.tx->vout.size(); ++i) {
        const CTxOut& txout{wtx.tx->vout[i]};
        const bool mine{wallet.IsMine(txout)};
        if (debit > 0) {
            if (!include_change && wallet.OutputIsChange(txout)) continue;
        } else if (!mine) {
            continue;
        }
        CTxDestination dest;
        if (!ExtractDestination(txout.scriptPubKey, dest) && !txout.scriptPubKey.IsUnspendable()) {
            wallet.WalletLogPrintf("CWalletTx::GetAmounts: Unknown transaction type found, txid %s\n", wtx.GetHash().ToString());
            dest = CNoDestination{};
        }
        const AmountEntry entry{dest, txout.nValue, static_cast<int>(i)};
        if (debit > 0) sent.push_back(entry);
        if (mine) received.push_back(entry);
    }
}

bool IsTxTrusted(const CWallet& wallet, const CWalletTx& wtx, TrustedParents& trusted_parents)
{
    AssertLockHeld(wallet.cs_wallet);
    // Confirmed is asked before the memo: both answer trusted, and balance passes see mostly
    // confirmed records.
    if (wtx.isConfirmed()) return true;
    if (trusted_parents.contains(wtx.GetHash())) return true;
    if (wtx.isBlockConflicted()) return false;
    if (!wallet.m_spend_unconfirmed_change) return false;
    if (!wallet.CachedIsFromMe(wtx)) return false;
    if (!wtx.InMempool()) return false;
    for (const CTxIn& txin : wtx.tx->vin) {
        const CWalletTx* parent{wallet.GetWalletTx(txin.prevout.hash)};
        if (!parent) return false;
        if (txin.prevout.n >= parent->tx->vout.size() || !wallet.IsMine(parent->tx->vout[txin.prevout.n])) return false;
        if (trusted_parents.contains(parent->GetHash())) continue;
        if (!IsTxTrusted(wallet, *parent, trusted_parents)) return false;
        trusted_parents.insert(parent->GetHash());
    }
    return true;
}

bool IsTxTrusted(const CWallet& wallet, const CWalletTx& wtx)
{
    std::lock_guard lock{wallet.cs_wallet};
    TrustedParents trusted_parents;
    return IsTxTrusted(wallet, wtx, trusted_parents);
}

namespace {

/**
 * The pool's word on the wallet's records whose marks a rivalry leaves in flux. Of records spending
 * the same coin the pool holds one at most, while the notices of the others' arrival and departure
 * may still be queued (a load that offers every replacement of a payment again marks each as pooled
 * as the pool takes it, and each arrival marks its rivals conflicted until its departure is heard):
 * counted by their marks alone, a payment would count once per replacement, or its coin as unspent.
 * The pool is asked once per record, and only of records with a rival.
 */
class RivalsInPool
{
public:
    explicit RivalsInPool(const CWallet& wallet) : m_wallet{wallet} {}

    /** An unconfirmed wtx with a rival that the pool does not hold. */
    bool Superseded(const CWalletTx& wtx)
    {
        AssertLockHeld(m_wallet.cs_wallet);
        const bool has_rival{std::ranges::any_of(wtx.tx->vin, [&](const CTxIn& txin) {
            const auto range{m_wallet.mapTxSpends.equal_range(txin.prevout)};
            return range.first != range.second && std::next(range.first) != range.second;
        })};
        return has_rival && !PoolHolds(wtx.GetHash());
    }

    /** An output whose mark says unspent, yet one of the wallet's records that spend it is in the pool. */
    bool SpentInPool(const COutPoint& outpoint)
    {
        AssertLockHeld(m_wallet.cs_wallet);
        const auto range{m_wallet.mapTxSpends.equal_range(outpoint)};
        for (auto spend{range.first}; spend != range.second; ++spend) {
            if (PoolHolds(spend->second)) return true;
        }
        return false;
    }

private:
    bool PoolHolds(const Txid& txid)
    {
        const auto [known, inserted]{m_in_pool.try_emplace(txid, false)};
        if (inserted) known->second = m_wallet.m_chain && m_wallet.m_chain->inMempool(txid);
        return known->second;
    }

    const CWallet& m_wallet;
    std::map<Txid, bool> m_in_pool;
};

} // namespace

BalanceTotals ComputeBalance(const CWallet& wallet, int min_depth, bool avoid_reuse)
{
    BalanceTotals totals;
    const bool allow_used{!avoid_reuse || !wallet.IsWalletFlagSet(WALLET_FLAG_AVOID_REUSE)};
    std::lock_guard lock{wallet.cs_wallet};
    TrustedParents trusted_parents;
    RivalsInPool rivals{wallet};
    for (const auto& [outpoint, owned] : wallet.m_owned_outputs) {
        // The record's mark answers for the spends index.
        if (owned.wtx.IsOutputSpentMark(outpoint.n) || rivals.SpentInPool(outpoint)) continue;
        if (!allow_used && wallet.IsScriptDestinationUsed(owned.txout.scriptPubKey)) continue;
        const CWalletTx& wtx{owned.wtx};
        const int depth{wallet.TxConfirmationDepth(wtx)};
        const CAmount value{owned.txout.nValue};
        if (wtx.isConfirmed()) {
            // A confirmed record is trusted; the coinbase test reads the inputs, so deep records skip it.
            if (depth <= COINBASE_MATURITY && wallet.IsImmatureCoinbaseTx(wtx)) {
                totals.immature += value;
            } else if (depth >= min_depth) {
                totals.trusted += value;
            }
            continue;
        }
        if (wtx.InMempool() && rivals.Superseded(wtx)) continue;
        const bool trusted{IsTxTrusted(wallet, wtx, trusted_parents)};
        if (trusted && depth >= min_depth) {
            totals.trusted += value;
        } else if (!trusted && wtx.InMempool()) {
            totals.untrusted_pending += value;
        }
    }
    return totals;
}

std::map<CTxDestination, CAmount> BalancesByAddress(const CWallet& wallet)
{
    std::map<CTxDestination, CAmount> balances;
    std::lock_guard lock{wallet.cs_wallet};
    TrustedParents trusted_parents;
    for (const auto& [outpoint, owned] : wallet.m_owned_outputs) {
        const CWalletTx& wtx{owned.wtx};
        if (!IsTxTrusted(wallet, wtx, trusted_parents) || wallet.IsImmatureCoinbaseTx(wtx)) continue;
        if (wallet.TxConfirmationDepth(wtx) < (wallet.CachedIsFromMe(wtx) ? 0 : 1)) continue;
        CTxDestination dest;
        if (!ExtractDestination(owned.txout.scriptPubKey, dest)) continue;
        balances[dest] += owned.wtx.IsOutputSpentMark(outpoint.n) ? 0 : owned.txout.nValue;
    }
    return balances;
}

namespace {

/** Unites every grouping with the groups it shares a destination with. */
std::set<std::set<CTxDestination>> MergeGroupings(const std::set<std::set<CTxDestination>>& groupings)
{
    // An emptied entry is a group merged into a later one.
    std::vector<std::set<CTxDestination>> groups;
    std::map<CTxDestination, size_t> group_of;
    for (const std::set<CTxDestination>& grouping : groupings) {
        std::set<size_t> hits;
        for (const CTxDestination& dest : grouping) {
            if (const auto it{group_of.find(dest)}; it != group_of.end()) hits.insert(it->second);
        }
        std::set<CTxDestination> united{grouping};
        for (const size_t hit : hits) {
            united.merge(groups[hit]);
            groups[hit].clear();
        }
        groups.push_back(std::move(united));
        for (const CTxDestination& dest : groups.back()) group_of[dest] = groups.size() - 1;
    }
    std::set<std::set<CTxDestination>> merged;
    for (std::set<CTxDestination>& group : groups) {
        if (!group.empty()) merged.insert(std::move(group));
    }
    return merged;
}

} // namespace

std::set<std::set<CTxDestination>> GroupAddresses(const CWallet& wallet)
{
    AssertLockHeld(wallet.cs_wallet);
    std::set<std::set<CTxDestination>> groupings;
    for (const auto& [txid, wtx] : wallet.mapWallet) {
        if (!wtx.tx->vin.empty()) {
            std::set<CTxDestination> grouping;
            for (const CTxIn& txin : wtx.tx->vin) {
                if (!IsInputMine(wallet, txin)) continue;
                CTxDestination dest;
                if (ExtractDestination(wallet.GetWalletTx(txin.prevout.hash)->tx->vout[txin.prevout.n].scriptPubKey, dest)) grouping.insert(dest);
            }
            if (!grouping.empty()) {
                for (const CTxOut& txout : wtx.tx->vout) {
                    CTxDestination dest;
                    if (wallet.OutputIsChange(txout) && ExtractDestination(txout.scriptPubKey, dest)) grouping.insert(dest);
                }
                groupings.insert(std::move(grouping));
            }
        }
        for (const CTxOut& txout : wtx.tx->vout) {
            CTxDestination dest;
            if (wallet.IsMine(txout) && ExtractDestination(txout.scriptPubKey, dest)) groupings.insert({dest});
        }
    }
    return MergeGroupings(groupings);
}

} // namespace wallet
