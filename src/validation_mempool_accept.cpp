// Mempool acceptance of one transaction: a fixed pipeline of cheap context checks, replacement,
// cluster limits, policy and consensus script checks, then the pool change, trimming and the
// added-to-pool event. Every stage fills the workspace's state and returns false on failure; a
// failure leaves the pool and the coins tip as they were (apart from clean coins the lookup cached
// and the caller drops again).
#include <validation_mempool_accept.h>
#include <validation_mempool_accept_internal.h>

#include <chain.h>
#include <coins.h>
#include <consensus/tx_check.h>
#include <consensus/tx_verify.h>
#include <logging.h>
#include <policy/ephemeral_dust.h>
#include <policy/networkrules.h>
#include <policy/packages.h>
#include <policy/policy.h>
#include <policy/rbf.h>
#include <policy/truc.h>
#include <policy/virtual_size.h>
#include <script/interpreter.h>
#include <script_check.h>
#include <serialize.h>
#include <sync.h>
#include <tinyformat.h>
#include <tx_ser_params.h>
#include <txmempool.h>
#include <util/check.h>
#include <util/time.h>
#include <validation.h>
#include <validationinterface.h>

#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

// The view starts on the empty backend, so it finds no coin until PreChecks attaches m_pool_view,
// which layers the pool over the coins tip. AcceptToMemoryPool builds this object before it locks
// the pool mutex, so construction must stay limited to storing references.
MemPoolAccept::MemPoolAccept(CTxMemPool& pool, Chainstate& active_chainstate)
    : m_pool{pool}, m_view{&CoinsViewEmpty::Get()}, m_pool_view{&active_chainstate.CoinsTip(), pool}, m_active_chainstate{active_chainstate}
{
}

// Assigning a fresh state discards a change set that was never committed, which is how a refused
// or test-only transaction leaves the pool untouched.
void MemPoolAccept::ResetSubpackageState()
{
    m_subpackage_state = SubpackageState{};
    DropTemporaryCoins();
}

void MemPoolAccept::DropTemporaryCoins()
{
    // The outpoints are read before the pool view is cleared in the next step. Coins that came
    // from pool transactions must not linger in m_view, because those transactions can leave the
    // pool while the cached copies would still look spendable.
    for (const COutPoint& outpoint : m_pool_view.ServedOutpoints()) m_view.DropCachedCoin(outpoint);
    m_pool_view.ClearTemporaryCoins();
}

// Runs the checks that need no script execution and fills the workspace on the way: fee, virtual
// size, staged entry, conflicts and pool parents. Later stages rely on all of these. A failure
// after staging leaves the entry in the change set, and ResetSubpackageState drops it.
bool MemPoolAccept::PreChecks(ATMPArgs& args, Workspace& ws)
{
    const CTransaction& tx{*ws.m_ptx};
    const Txid& txid{ws.m_txid};
    TxValidationState& state{ws.m_validation_state};
    const kernel::MemPoolOptions& opts{m_pool.m_opts};
    CCoinsViewCache& coins_cache{m_active_chainstate.CoinsTip()};

    if (!CheckTransactionSanity(tx, state)) return false;
    // A coinbase is valid only as part of a block, so it can never enter the pool on its own.
    if (tx.IsCoinBase()) return state.Invalid(TxValidationResult::TX_CONSENSUS, "coinbase");

    std::string reason;
    if (opts.require_standard && !IsStandardTransaction(tx, opts.max_datacarrier_bytes, opts.permit_bare_multisig, opts.dust_relay_feerate, reason)) {
        return state.Invalid(TxValidationResult::TX_NONSTANDARD, reason);
    }
    // Smaller transactions could be mistaken for inner nodes of a merkle tree.
    if (GetSerializeSize(TX_SER_NO_WITNESS(tx)) < MIN_STANDARD_TX_NONWITNESS_SIZE) {
        return state.Invalid(TxValidationResult::TX_NONSTANDARD, "tx-size-small");
    }
    CBlockIndex* const tip{Assert(m_active_chainstate.m_chain.Tip())};
    if (!IsFinalAtTip(*tip, tx)) return state.Invalid(TxValidationResult::TX_PREMATURE, "non-final");

    // The witness hash is asked first so that an exact duplicate and a transaction with the same
    // txid but another witness get different reject reasons.
    if (m_pool.exists(tx.GetWitnessHash())) return state.Invalid(TxValidationResult::TX_MEMPOOL_CONFLICT, "txn-already-in-mempool");
    if (m_pool.exists(txid)) return state.Invalid(TxValidationResult::TX_MEMPOOL_CONFLICT, "txn-same-nonwitness-data-in-mempool");

    for (const CTxIn& in : tx.vin) {
        // Only direct spenders of the same outpoints are gathered here. The container is keyed by
        // txid, so a pool transaction that shares two inputs with this one is recorded once.
        const CTransaction* const spender{m_pool.GetSpendingTx(in.prevout)};
        if (!spender) continue;
        if (!args.m_replacement_ok) return state.Invalid(TxValidationResult::TX_MEMPOOL_RULE, "kep125-replacement-disallowed");
        ws.m_conflicting_txids.insert(spender->GetHash());
    }

    m_view.SetBackend(m_pool_view);
    for (const CTxIn& in : tx.vin) {
        // This must come before HaveCoin, which pulls the coin through the backend into the coins
        // tip's cache. If input A was cached already and input B was not, only B is listed, and a
        // rejection later drops B while A stays.
        if (!coins_cache.HasCachedCoin(in.prevout)) args.m_uncache_list.push_back(in.prevout);
        if (m_view.HaveCoin(in.prevout)) continue;
        // Missing inputs may only mean the transaction is already confirmed: its outputs are coins.
        for (uint32_t out = 0; out < tx.vout.size(); ++out) {
            // Only the cache is asked, which avoids a database lookup per output. A confirmed
            // transaction whose outputs are not cached therefore gets the missing-inputs reason
            // instead.
            if (coins_cache.HasCachedCoin(COutPoint{txid, out})) {
                return state.Invalid(TxValidationResult::TX_MEMPOOL_CONFLICT, "txn-already-known");
            }
        }
        return state.Invalid(TxValidationResult::TX_INPUTS_MISSING, "bad-txns-inputs-missingorspent");
    }
    // From here on only the coins already fetched are seen, so nothing changes under the checks.
    m_view.GetBestBlock();
    // The GetBestBlock call above, whose result is discarded, makes the view remember the tip hash
    // while the backend is still attached. The assertion below depends on that, as the empty
    // backend has no best block to offer.
    m_view.SetBackend(CoinsViewEmpty::Get());
    Assert(m_active_chainstate.m_blockman.LookupBlockIndex(m_view.GetBestBlock()) == m_active_chainstate.m_chain.Tip());

    const std::optional<LockPoints> lock_points{CalculateLockPointsAtTip(tip, m_view, tx)};
    if (!lock_points || !SequenceLocksHoldAtTip(tip, *lock_points)) {
        return state.Invalid(TxValidationResult::TX_PREMATURE, "non-KEP68-final");
    }
    // The transaction can be mined in the next block at the earliest, so height-dependent rules
    // are judged there: with the tip at 100, the spend height is 101.
    const int spend_height{tip->nHeight + 1};
    if (!Consensus::CheckTxInputs(tx, state, m_view, spend_height, ws.m_base_fee)) return false;

    if (opts.require_standard) {
        TxValidationState inputs_state{CheckInputsStandardness(tx, m_view)};
        if (!inputs_state.IsValid()) {
            state = std::move(inputs_state);
            return false;
        }
        if (tx.HasWitness() && !WitnessesAreStandard(tx, m_view)) {
            return state.Invalid(TxValidationResult::TX_WITNESS_NONSTANDARD, "bad-witness-nonstandard");
        }
    }
    // Whatever the standardness setting: a transaction that no block may hold would poison every
    // template until it left the pool.
    if (!CheckNetworkTransactionRules(tx, spend_height, args.m_params.consensus, m_view, reason)) {
        return state.Invalid(TxValidationResult::TX_NONSTANDARD, reason);
    }

    const int64_t sigop_cost{TransactionSigOpCost(tx, m_view, StandardScriptVerifyFlags)};
    bool spends_coinbase{false};
    for (const CTxIn& in : tx.vin) {
        // The flag goes into the staged entry. A coinbase spend that is mature now can become
        // immature again when a reorganization lowers the tip, so such entries need to be
        // recognizable.
        if (m_view.AccessCoin(in.prevout).IsCoinBase()) {
            spends_coinbase = true;
            break;
        }
    }
    // With limits skipped the entry gets 0, which places it no later than any entry that took the
    // running counter.
    const uint64_t entry_sequence{args.m_skip_limits ? 0 : m_pool.CurrentSequence()};

    // The change set is opened once and shared by the whole subpackage. Staging does not alter the
    // pool itself; that happens at Commit in FinalizeSubpackage.
    if (!m_subpackage_state.m_changes) m_subpackage_state.m_changes = m_pool.OpenChangeSet();
    ws.m_staged_entry = m_subpackage_state.m_changes->StageEntry(ws.m_ptx, ws.m_base_fee, args.m_entry_time, tip->nHeight, entry_sequence,
                                                                 spends_coinbase, sigop_cost, *lock_points);
    const CTxMemPoolEntry& entry{**ws.m_staged_entry};
    // Signature operations count towards the size along with the weight, so a transaction dense in
    // them can be charged for more than its bytes. The fee floors, replacement rules and reported
    // feerate below use this figure.
    ws.m_virtual_size = VirtualSizeFromWeight(entry.GetTxWeight(), entry.GetSigOpCost(), g_bytes_per_sigop);
    // Read back from the entry because the pool can adjust a transaction's fee for priority.
    // Feerate decisions use this value, while m_base_fee remains what the inputs actually pay.
    ws.m_modified_fee = entry.GetModifiedFee();

    if (opts.require_standard && !CheckEphemeralDustFee(tx, opts.dust_relay_feerate, ws.m_base_fee, ws.m_modified_fee, state)) {
        return false;
    }
    // Unlike the dust test above, this limit holds even when require_standard is off.
    if (sigop_cost > MAX_STANDARD_TX_SIGOPS_COST) {
        return state.Invalid(TxValidationResult::TX_NONSTANDARD, "bad-txns-too-many-sigops", tinyformat::FormatToString("%d", sigop_cost));
    }
    // A transaction judged at its package's rate skips the individual floors, since a low-fee
    // parent may be paid for by its child.
    if (!args.m_skip_limits && !args.m_use_package_rate && !CheckMinFeeRates(ws.m_virtual_size, ws.m_modified_fee, state)) return false;

    ws.m_conflicting_entries = m_pool.FindEntrySet(ws.m_conflicting_txids);
    ws.m_pool_parents = m_pool.PoolParents(entry);

    if (!args.m_skip_limits) {
        // The error carries a message and possibly a sibling. A sibling means the violation can be
        // resolved by evicting that transaction, which is done only if the caller allows it;
        // without one the violation is final.
        if (auto truc_error{TrucSingleChecks(m_pool, ws.m_ptx, ws.m_pool_parents, ws.m_conflicting_txids, ws.m_virtual_size)}) {
            const CTransactionRef& sibling{truc_error->second};
            if (!sibling || !args.m_sibling_eviction_ok) {
                return state.Invalid(TxValidationResult::TX_MEMPOOL_RULE, "TRUC-violation", truc_error->first);
            }
            // Both containers need the sibling: the txids decide whether this counts as a
            // replacement, and the entries are what CheckReplacement works from. From here on the
            // sibling is treated like an ordinary conflict and must be outbid.
            ws.m_conflicting_txids.insert(sibling->GetHash());
            ws.m_conflicting_entries.insert(*Assert(m_pool.GetIter(sibling->GetHash())));
            ws.m_evicts_sibling = true;
        }
    }
    // Set after the TRUC step so that an evicted sibling counts too. The |= keeps the flag once
    // any transaction of the subpackage replaces something.
    m_subpackage_state.m_replaces |= !ws.m_conflicting_txids.empty();
    return true;
}

// Decides whether the newcomer may push out its conflicts. It expects PreChecks to have staged the
// entry and filled the conflicting entries, and it adds the removals to the same change set, so
// the later checks judge the pool as it would be after the replacement.
bool MemPoolAccept::CheckReplacement(Workspace& ws)
{
    TxValidationState& state{ws.m_validation_state};
    CTxMemPool::setEntries all_conflicts;
    if (const auto error{CollectReplacementConflicts(*ws.m_ptx, m_pool, ws.m_conflicting_entries, all_conflicts)}) {
        return state.Invalid(TxValidationResult::TX_MEMPOOL_RULE, "too many potential replacements" + SiblingSuffix(ws), *error);
    }
    for (const CTxMemPool::txiter it : all_conflicts) {
        // Totals are summed over everything that would be evicted, not just the direct conflicts
        // passed in. They are kept in the subpackage state because the closing log line needs them
        // again.
        m_subpackage_state.m_replaced_fees += it->GetModifiedFee();
        m_subpackage_state.m_replaced_vsize += it->GetTxSize();
    }
    if (const auto error{CheckReplacementFees(m_subpackage_state.m_replaced_fees, ws.m_modified_fee, static_cast<int32_t>(ws.m_virtual_size),
                                              m_pool.m_opts.incremental_relay_feerate, ws.m_txid)}) {
        return state.Invalid(TxValidationResult::TX_RECONSIDERABLE, "insufficient fee" + SiblingSuffix(ws), *error);
    }
    // The removals must be marked before the next two checks. Otherwise the cluster limits would
    // count transactions that are about to leave, and the feerate diagram would compare against
    // the wrong result.
    for (const CTxMemPool::txiter it : all_conflicts) m_subpackage_state.m_changes->MarkForRemoval(it);
    if (!m_subpackage_state.m_changes->FitsClusterLimits()) return state.Invalid(TxValidationResult::TX_MEMPOOL_RULE, "too-large-cluster");
    if (const auto error{CheckFeerateDiagramImproves(*m_subpackage_state.m_changes)}) {
        // Marked reconsiderable, as with an insufficient fee, so the caller receives the feerate
        // along with the refusal. An oversized cluster is a plain rule violation, since a higher
        // fee would not shrink it.
        return state.Invalid(TxValidationResult::TX_RECONSIDERABLE, "replacement-failed", error->second);
    }
    return true;
}

// Applies two floors in turn: the pool's own minimum for its configured size, then the fixed relay
// minimum. At 1,000 per 1,000 vbytes a 250 vbyte transaction needs 250: a fee of 249 is refused
// and 250 passes.
bool MemPoolAccept::CheckMinFeeRates(int64_t vsize, CAmount fee, TxValidationState& state)
{
    const int32_t size{static_cast<int32_t>(vsize)};
    const CAmount pool_floor{m_pool.GetMinFee(m_pool.m_opts.max_size_bytes).GetFee(size)};
    // A modified fee can be negative. With a pool floor of 0 this test is skipped, and a fee of -5
    // is refused by the relay floor below with that reason instead.
    if (pool_floor > 0 && fee < pool_floor) {
        return state.Invalid(TxValidationResult::TX_RECONSIDERABLE, "mempool min fee not met", tinyformat::FormatToString("%d < %d", fee, pool_floor));
    }
    const CAmount relay_floor{m_pool.m_opts.min_relay_feerate.GetFee(size)};
    if (fee < relay_floor) {
        return state.Invalid(TxValidationResult::TX_RECONSIDERABLE, "min relay fee not met", tinyformat::FormatToString("%d < %d", fee, relay_floor));
    }
    return true;
}

// Runs the scripts under the stricter relay flags. Signature results are cached so that
// ConsensusScriptChecks need not verify them again, but the whole-script result is not stored,
// because block connection looks it up under the block's flags. The precomputed data in the
// workspace is shared by both passes.
bool MemPoolAccept::PolicyScriptChecks(const ATMPArgs& /*args*/, Workspace& ws)
{
    const CTransaction& tx{*ws.m_ptx};
    TxValidationState& state{ws.m_validation_state};
    if (CheckInputScripts(tx, state, m_view, StandardScriptVerifyFlags, /*cacheSigStore=*/true, /*cacheFullScriptStore=*/false,
                          ws.m_precomputed, m_active_chainstate.m_chainman.m_validation_cache)) {
        return true;
    }
    // Without witness data a failure may only mean that a relay stripped it: the peer is not at fault.
    if (!tx.HasWitness() && SpendsNonAnchorWitnessOutput(tx, m_view)) {
        // Both strings are copied out first, since Invalid overwrites the state they come from.
        // Only the result category changes; the original reason and message are kept.
        const std::string reject_reason{state.GetRejectReason()};
        const std::string debug_message{state.GetDebugMessage()};
        state.Invalid(TxValidationResult::TX_WITNESS_REMOVED, reject_reason, debug_message);
    }
    return false;
}

// Repeats the script check under the tip's flags after PolicyScriptChecks has passed. Beforehand
// it compares each coin in the detached m_view with its live source, so that scripts are not
// verified against an amount or script that differs from the real output.
bool MemPoolAccept::ConsensusScriptChecks(const ATMPArgs& /*args*/, Workspace& ws)
{
    const CTransaction& tx{*ws.m_ptx};
    TxValidationState& state{ws.m_validation_state};
    ChainstateManager& chainman{m_active_chainstate.m_chainman};
    // The tip's own rules, so that block connection finds the result in the script cache.
    const script_verify_flags flags{GetBlockScriptFlags(*Assert(m_active_chainstate.m_chain.Tip()), chainman)};

    Assert(!tx.IsCoinBase());
    bool coins_agree{true};
    for (const CTxIn& txin : tx.vin) {
        const Coin& coin{m_view.AccessCoin(txin.prevout)};
        if (coin.IsSpent()) {
            coins_agree = false;
            break;
        }
        // The pool is asked first because the outputs of an unconfirmed parent are not in the
        // coins tip. For such an input the parent's output must match; for any other, the coins
        // tip must hold an identical unspent coin.
        if (const CTransactionRef txFrom{m_pool.get(txin.prevout.hash)}) {
            Assert(txFrom->GetHash() == txin.prevout.hash);
            Assert(txFrom->vout.size() > txin.prevout.n);
            Assert(txFrom->vout[txin.prevout.n] == coin.out);
        } else {
            const Coin& coinFromUTXOSet{m_active_chainstate.CoinsTip().AccessCoin(txin.prevout)};
            Assert(!coinFromUTXOSet.IsSpent());
            Assert(coinFromUTXOSet.out == coin.out);
        }
    }
    if (coins_agree && CheckInputScripts(tx, state, m_view, flags, /*cacheSigStore=*/true, /*cacheFullScriptStore=*/true, ws.m_precomputed,
                                         chainman.m_validation_cache)) {
        return true;
    }
    // The standard flags are meant to be at least as strict as the tip's, so arriving here points
    // to an internal inconsistency rather than to a bad transaction.
    LogError("BUG! PLEASE REPORT THIS! CheckInputScripts failed against latest-block but not STANDARD flags %s, %s", ws.m_txid.ToString(),
             state.ToString());
    return false;
}

// Logs and records what is being replaced, then applies the change set. The package fee and size
// must be set beforehand, as the log text uses them. Afterwards the change set is gone, so the
// staged entry in the workspace must no longer be used.
void MemPoolAccept::FinalizeSubpackage(const ATMPArgs& /*args*/)
{
    CTxMemPool::ChangeSet& changes{*m_subpackage_state.m_changes};
    const std::vector<CTransactionRef> added{changes.StagedTransactions()};
    for (const CTxMemPool::txiter it : changes.Removals()) {
        std::string text{tinyformat::FormatToString("replacing mempool tx %s (wtxid=%s, fees=%s, vsize=%s). ", it->GetTx().GetHash().ToString(),
                                            it->GetTx().GetWitnessHash().ToString(), it->GetFee(), it->GetTxSize())};
        if (added.size() == 1) {
            text += tinyformat::FormatToString("New tx %s (wtxid=%s, fees=%s, vsize=%s)", added[0]->GetHash().ToString(),
                                       added[0]->GetWitnessHash().ToString(), m_subpackage_state.m_package_modified_fees,
                                       m_subpackage_state.m_package_vsize);
        } else {
            text += tinyformat::FormatToString("New package %s with %lu txs, fees=%s, vsize=%s", GetPackageHash(added).ToString(), added.size(),
                                       m_subpackage_state.m_package_modified_fees, m_subpackage_state.m_package_vsize);
        }
        LogDebug(KXLog::MEMPOOL, "%s", text);
        // Taking the shared pointer keeps the transaction alive for the result after its entry
        // leaves the pool. This has to happen before Commit, which invalidates the removal
        // iterators.
        m_subpackage_state.m_replaced_txs.push_back(it->GetSharedTx());
    }
    changes.Commit();
    m_subpackage_state.m_changes.reset();
}

// Takes one transaction through every stage. The caller holds cs_main and the pool mutex, and must
// call ResetSubpackageState afterwards whatever the result.
MempoolAcceptResult MemPoolAccept::AcceptSingleTransactionInternal(const CTransactionRef& ptx, ATMPArgs& args)
{
    Workspace ws{ptx};
    TxValidationState& state{ws.m_validation_state};
    const std::vector<Wtxid> single_wtxid{ptx->GetWitnessHash()};
    // Captures by reference, so it reports the state as it is when called. The fee refusals in
    // PreChecks and CheckReplacement come after size and modified fee are filled, so the feerate
    // built here has real values.
    const auto refuse{[&]() {
        if (state.GetResult() == TxValidationResult::TX_RECONSIDERABLE) {
            return MempoolAcceptResult::FeeRejected(state, CFeeRate(ws.m_modified_fee, static_cast<int32_t>(ws.m_virtual_size)), single_wtxid);
        }
        return MempoolAcceptResult::Rejected(state);
    }};

    if (!PreChecks(args, ws)) return refuse();
    if (m_subpackage_state.m_replaces && !CheckReplacement(ws)) return refuse();
    // Needed for transactions without conflicts, which never go through the same test in
    // CheckReplacement.
    if (!m_subpackage_state.m_changes->FitsClusterLimits()) {
        state.Invalid(TxValidationResult::TX_MEMPOOL_RULE, "too-large-cluster");
        return MempoolAcceptResult::Rejected(state);
    }
    if (!ws.m_conflicting_txids.empty()) {
        // A transaction must not depend on something it evicts. If it spends the same coin as pool
        // transaction A and also an output of A, accepting it would remove A and with it one of
        // its own inputs.
        const CTxMemPool::setEntries ancestors{m_subpackage_state.m_changes->StagedAncestors(*ws.m_staged_entry)};
        if (const auto error{CheckAncestorsDisjointFromConflicts(ancestors, ws.m_conflicting_txids, ws.m_txid)}) {
            state.Invalid(TxValidationResult::TX_CONSENSUS, "bad-txns-spends-conflicting-tx", *error);
            return MempoolAcceptResult::Rejected(state);
        }
    }
    // For a single transaction the package totals are its own. They must be set before
    // FinalizeSubpackage, which logs them.
    m_subpackage_state.m_package_modified_fees = ws.m_modified_fee;
    m_subpackage_state.m_package_vsize = ws.m_virtual_size;

    const CFeeRate effective_rate{ws.m_modified_fee, static_cast<int32_t>(ws.m_virtual_size)};
    // An unset maximum means no cap, and a rate exactly equal to the maximum passes.
    if (args.m_max_feerate && effective_rate > *args.m_max_feerate) {
        state.Invalid(TxValidationResult::TX_MEMPOOL_RULE, "max feerate exceeded");
        return MempoolAcceptResult::Rejected(state);
    }
    if (!args.m_skip_limits && m_pool.m_opts.require_standard) {
        Wtxid child_wtxid;
        if (!CheckEphemeralDustSpent({ptx}, m_pool.m_opts.dust_relay_feerate, m_pool, state, child_wtxid)) {
            return MempoolAcceptResult::Rejected(state);
        }
    }
    // Scripts are the most expensive step, so they run only after every cheaper reason to refuse
    // has been ruled out.
    if (!PolicyScriptChecks(args, ws)) return MempoolAcceptResult::Rejected(state);
    if (!ConsensusScriptChecks(args, ws)) return MempoolAcceptResult::Rejected(state);

    // A test run stops before anything is committed. The replaced list is filled in
    // FinalizeSubpackage, so it is still empty here.
    if (args.m_test_only) {
        return MempoolAcceptResult::Accepted(std::move(m_subpackage_state.m_replaced_txs), ws.m_virtual_size, ws.m_base_fee, effective_rate,
                                             single_wtxid);
    }

    FinalizeSubpackage(args);

    // A package member is not trimmed at this point: a low-fee parent could be evicted before the
    // child that pays for it is added.
    if (!args.m_in_package && !args.m_skip_limits) {
        LimitMempoolSize(m_pool, m_active_chainstate.CoinsTip());
        DropTemporaryCoins();
        // Trimming evicts the worst-paying entries, and the newcomer may be among them even though
        // it was just committed. That counts as a fee refusal.
        if (!m_pool.exists(ws.m_txid)) {
            state.Invalid(TxValidationResult::TX_RECONSIDERABLE, "mempool full");
            return MempoolAcceptResult::FeeRejected(state, effective_rate, single_wtxid);
        }
    }

    // Reached only after trimming, so an evicted newcomer is never announced. The entry is looked
    // up afresh because the staged handle ended with the change set.
    if (ValidationSignals* const signals{m_pool.m_opts.signals}) {
        const CTxMemPool::txiter it{*Assert(m_pool.GetIter(ws.m_txid))};
        const NewMempoolTransactionInfo info{ws.m_ptx,
                                             ws.m_base_fee,
                                             ws.m_virtual_size,
                                             it->GetHeight(),
                                             args.m_skip_limits,
                                             args.m_in_package,
                                             IsTipCurrentForFeeEstimates(m_active_chainstate),
                                             m_pool.SpendsNoPoolOutputs(*ws.m_ptx)};
        signals->TransactionAddedToMempool(info, m_pool.GetAndIncrementSequence());
    }

    if (!m_subpackage_state.m_replaced_txs.empty()) {
        // A replacement of 300 vbytes paying 2,000 for one of 250 vbytes that paid 1,500 logs 500
        // additional fees and 50 delta bytes. The cast keeps the subtraction signed, so a smaller
        // replacement shows a negative delta. This must precede the move of the list below.
        LogDebug(KXLog::MEMPOOL, "replaced %u mempool transactions with 1 new transaction for %s additional fees, %d delta bytes",
                 m_subpackage_state.m_replaced_txs.size(), ws.m_modified_fee - m_subpackage_state.m_replaced_fees,
                 ws.m_virtual_size - static_cast<int64_t>(m_subpackage_state.m_replaced_vsize));
    }
    return MempoolAcceptResult::Accepted(std::move(m_subpackage_state.m_replaced_txs), ws.m_virtual_size, ws.m_base_fee, effective_rate,
                                         single_wtxid);
}

// Expiry runs first, so that trimming by size evicts only what is still necessary. With the clock
// at 10,000 and an expiry of 3,000, the cut-off is 7,000.
void LimitMempoolSize(CTxMemPool& pool, CCoinsViewCache& coins_tip)
{
    const int expired{pool.DropExpired(GetTimeSeconds() - pool.m_opts.expiry)};
    if (expired != 0) LogDebug(KXLog::MEMPOOL, "Expired %i transactions from the memory pool", expired);

    std::vector<COutPoint> uncache;
    // Trimming reports the outpoints whose coins the pool no longer needs, and these are then
    // dropped from the coins cache to free memory.
    pool.TrimToSize(pool.m_opts.max_size_bytes, &uncache);
    for (const COutPoint& outpoint : uncache) coins_tip.DropCachedCoin(outpoint);
}

// Tells whether the node is close enough to the network's tip for a transaction's confirmation
// time to be meaningful. One block of lag is tolerated: with the best header at 800, a tip at 799
// passes and one at 798 does not. A missing tip counts as not current, a missing best header as no
// objection.
bool IsTipCurrentForFeeEstimates(Chainstate& active_chainstate)
{
    const ChainstateManager& chainman{active_chainstate.m_chainman};
    if (chainman.IsInitialBlockDownload()) return false;
    const CBlockIndex* const tip{active_chainstate.m_chain.Tip()};
    if (!tip || int64_t{tip->nTime} < GetTimeSeconds() - MAX_FEE_ESTIMATION_TIP_AGE) return false;
    const CBlockIndex* const best_header{chainman.m_best_header};
    return !best_header || active_chainstate.m_chain.TipHeight() >= best_header->nHeight - 1;
}

// Entry point for a single transaction. The caller holds cs_main, and the pool mutex is taken
// after it; other code must keep that order to avoid a deadlock.
MempoolAcceptResult AcceptToMemoryPool(Chainstate& active_chainstate, const CTransactionRef& tx, int64_t accept_time, bool bypass_limits,
                                       bool test_accept)
{
    AssertLockHeld(cs_main);
    CTxMemPool* const pool{active_chainstate.GetMempool()};
    Assert(pool != nullptr);
    // PreChecks fills this list through a reference in args, so it has to outlive them and is read
    // again after the attempt.
    std::vector<COutPoint> uncache_list;
    ATMPArgs args{ATMPArgs::ForSingle(active_chainstate.m_chainman.GetParams(), accept_time, bypass_limits, uncache_list, test_accept)};
    std::optional<MempoolAcceptResult> result;
    {
        MemPoolAccept accept{*pool, active_chainstate};
        std::lock_guard lock{pool->m_pool_mutex};
        result.emplace(accept.AcceptSingleTransactionInternal(tx, args));
        // Called explicitly while the mutex is held. Locals are destroyed in reverse order, so the
        // lock would be released before the destructor of accept could drop an uncommitted change
        // set.
        accept.ResetSubpackageState();
    }
    // Without this, coins fetched for refused transactions would pile up in the cache. After an
    // acceptance they stay, as block connection will probably need them.
    if (result->m_result_type != MempoolAcceptResult::ResultType::ACCEPTED) {
        CCoinsViewCache& coins_tip{active_chainstate.CoinsTip()};
        for (const COutPoint& outpoint : uncache_list) coins_tip.DropCachedCoin(outpoint);
    }
    BlockValidationState flush_state;
    // Runs whatever the outcome, since the lookups may have enlarged the coins cache. The flush
    // state does not influence the returned result.
    active_chainstate.FlushStateToDisk(flush_state, FlushStateMode::PERIODIC);
    return std::move(*result);
}

MempoolAcceptResult ChainstateManager::ProcessTransaction(const CTransactionRef& tx, bool test_accept)
{
    AssertLockHeld(cs_main);
    Chainstate& active_chainstate{ActiveChainstate()};
    CTxMemPool* const pool{active_chainstate.GetMempool()};
    // Having no pool is an ordinary refusal here, and must be caught before AcceptToMemoryPool,
    // which asserts that one exists.
    if (!pool) {
        TxValidationState state;
        state.Invalid(TxValidationResult::TX_NO_MEMPOOL, "no-mempool");
        return MempoolAcceptResult::Rejected(state);
    }
    MempoolAcceptResult result{AcceptToMemoryPool(active_chainstate, tx, GetTimeSeconds(), /*bypass_limits=*/false, test_accept)};
    // The consistency check runs after refusals and test runs too, and uses the height of the next
    // block, the same one PreChecks judged spends by.
    pool->check(active_chainstate.CoinsTip(), active_chainstate.m_chain.TipHeight() + 1);
    return result;
}
