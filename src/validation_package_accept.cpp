// Package acceptance on top of the single-transaction stages: every member is first tried alone,
// the fee-rate and missing-input failures are then evaluated together (temporary coins carry the
// parents' outputs to the child, the fee floor is judged at the package rate), a conflicting
// parent-and-child pair may replace pool transactions, and the results are corrected for what the
// trimming that follows evicted.
#include <validation_package_accept.h>

#include <logging.h>
#include <policy/ephemeral_dust.h>
#include <policy/rbf.h>
#include <policy/truc.h>
#include <policy/virtual_size.h>
#include <tinyformat.h>
#include <txmempool.h>
#include <util/check.h>
#include <util/time.h>
#include <validation.h>
#include <validation_mempool_accept_internal.h>
#include <validationinterface.h>

#include <algorithm>
#include <mutex>
#include <utility>

namespace {

PackageMempoolAcceptResult PackageFailure(PackageValidationResult code, const std::string& reason, const std::string& debug = "")
{
    PackageValidationState state;
    state.Invalid(code, reason, debug);
    return PackageMempoolAcceptResult{state};
}

/** The rejection of a package member that trimming evicted after it had been accepted or found. */
MempoolAcceptResult MempoolFull()
{
    TxValidationState state;
    state.Invalid(TxValidationResult::TX_MEMPOOL_RULE, "mempool full");
    return MempoolAcceptResult::Rejected(state);
}

CFeeRate OwnRate(const Workspace& ws) { return CFeeRate{ws.m_modified_fee, static_cast<int32_t>(ws.m_virtual_size)}; }

} // namespace

std::pair<CFeeRate, std::vector<Wtxid>> MemPoolAccept::EffectiveRate(const ATMPArgs& args, const Workspace& ws,
                                                                     const std::vector<Wtxid>& all_wtxids) const
{
    if (args.m_use_package_rate) return {ws.m_package_rate, all_wtxids};
    return {OwnRate(ws), {ws.m_ptx->GetWitnessHash()}};
}

bool MemPoolAccept::PackageRBFChecks(const std::vector<CTransactionRef>& txns, std::vector<Workspace>& workspaces, int64_t total_vsize,
                                     PackageValidationState& package_state)
{
    Assert(std::all_of(txns.cbegin(), txns.cend(), [this](const auto& tx) { return !m_pool.exists(tx->GetHash()); }));
    Assert(txns.size() == workspaces.size());

    // Judging a larger package's replacement would need whole-cluster fee comparisons.
    if (txns.size() != 2 || !IsOneChildWithParents(txns)) {
        return package_state.Invalid(PackageValidationResult::PACKAGE_POLICY, "package RBF failed: package must be 1-parent-1-child");
    }
    Workspace& parent_ws{workspaces[0]};
    Workspace& child_ws{workspaces[1]};
    if (!parent_ws.m_pool_parents.empty() || !child_ws.m_pool_parents.empty()) {
        return package_state.Invalid(PackageValidationResult::PACKAGE_POLICY, "package RBF failed: new transaction cannot have mempool ancestors");
    }

    CTxMemPool::setEntries direct_conflicts{std::move(parent_ws.m_conflicting_entries)};
    direct_conflicts.merge(child_ws.m_conflicting_entries);
    child_ws.m_conflicting_entries.clear();
    CTxMemPool::setEntries all_conflicts;
    if (const auto error{CollectReplacementConflicts(*child_ws.m_ptx, m_pool, direct_conflicts, all_conflicts)}) {
        return package_state.Invalid(PackageValidationResult::PACKAGE_POLICY, "package RBF failed: too many potential replacements", *error);
    }
    for (const CTxMemPool::txiter it : all_conflicts) {
        m_subpackage_state.m_changes->MarkForRemoval(it);
        m_subpackage_state.m_replaced_fees += it->GetModifiedFee();
        m_subpackage_state.m_replaced_vsize += it->GetTxSize();
    }
    if (const auto error{CheckReplacementFees(m_subpackage_state.m_replaced_fees, m_subpackage_state.m_package_modified_fees,
                                              static_cast<int32_t>(total_vsize), m_pool.m_opts.incremental_relay_feerate, child_ws.m_txid)}) {
        return package_state.Invalid(PackageValidationResult::PACKAGE_POLICY, "package RBF failed: insufficient anti-DoS fees", *error);
    }
    // A parent paying more than its child could be mined alone: the child would not be helping it.
    const CFeeRate package_rate{m_subpackage_state.m_package_modified_fees, static_cast<int32_t>(m_subpackage_state.m_package_vsize)};
    const CFeeRate parent_rate{OwnRate(parent_ws)};
    if (!(package_rate > parent_rate)) {
        return package_state.Invalid(PackageValidationResult::PACKAGE_POLICY, "package RBF failed: package feerate is less than or equal to parent feerate",
                                     tinyformat::FormatToString("package feerate %s <= parent feerate is %s", package_rate.ToString(),
                                                                parent_rate.ToString()));
    }
    if (!m_subpackage_state.m_changes->FitsClusterLimits()) {
        return package_state.Invalid(PackageValidationResult::PACKAGE_POLICY, "too-large-cluster");
    }
    if (const auto error{CheckFeerateDiagramImproves(*m_subpackage_state.m_changes)}) {
        return package_state.Invalid(PackageValidationResult::PACKAGE_POLICY, "package RBF failed: " + error->second);
    }
    LogDebug(KXLog::TXPACKAGES, "package RBF checks passed: parent %s (wtxid=%s), child %s (wtxid=%s), package hash (%s)",
             txns.front()->GetHash().ToString(), txns.front()->GetWitnessHash().ToString(), txns.back()->GetHash().ToString(),
             txns.back()->GetWitnessHash().ToString(), GetPackageHash(txns).ToString());
    return true;
}

bool MemPoolAccept::SubmitPackage(const ATMPArgs& args, std::vector<Workspace>& workspaces, PackageValidationState& package_state,
                                  std::map<Wtxid, MempoolAcceptResult>& results)
{
    Assert(std::all_of(workspaces.cbegin(), workspaces.cend(), [this](const auto& ws) { return !m_pool.exists(ws.m_ptx->GetHash()); }));

    FinalizeSubpackage(args);

    bool all_submitted{true};
    for (Workspace& ws : workspaces) {
        if (ConsensusScriptChecks(args, ws)) continue;
        results.emplace(ws.m_ptx->GetWitnessHash(), MempoolAcceptResult::Rejected(ws.m_validation_state));
        all_submitted = false;
        package_state.Invalid(PackageValidationResult::PACKAGE_MEMPOOL_ERROR,
                              tinyformat::FormatToString("BUG! PolicyScriptChecks succeeded but ConsensusScriptChecks failed: %s", ws.m_txid.ToString()));
        if (!m_subpackage_state.m_changes) m_subpackage_state.m_changes = m_pool.OpenChangeSet();
        // Its descendants go too: a child left behind would spend an output that exists nowhere.
        const CTxMemPool::txiter it{*Assert(m_pool.GetIter(ws.m_txid))};
        CTxMemPool::setEntries leaving{it};
        m_pool.CollectDescendants(it, leaving);
        for (const CTxMemPool::txiter entry : leaving) m_subpackage_state.m_changes->MarkForRemoval(entry);
    }
    if (!all_submitted) {
        m_subpackage_state.m_changes->Commit();
        m_subpackage_state.m_changes.reset();
        return false;
    }

    std::vector<Wtxid> all_wtxids;
    all_wtxids.reserve(workspaces.size());
    for (const Workspace& ws : workspaces) all_wtxids.push_back(ws.m_ptx->GetWitnessHash());

    if (!m_subpackage_state.m_replaced_txs.empty()) {
        LogDebug(KXLog::MEMPOOL, "replaced %u mempool transactions with %u new one(s) for %s additional fees, %d delta bytes",
                 m_subpackage_state.m_replaced_txs.size(), workspaces.size(),
                 m_subpackage_state.m_package_modified_fees - m_subpackage_state.m_replaced_fees,
                 m_subpackage_state.m_package_vsize - static_cast<int32_t>(m_subpackage_state.m_replaced_vsize));
    }

    for (Workspace& ws : workspaces) {
        const CTxMemPoolEntry& entry{*Assert(m_pool.GetEntry(ws.m_txid))};
        const auto [rate, wtxids]{EffectiveRate(args, ws, all_wtxids)};
        results.emplace(ws.m_ptx->GetWitnessHash(), MempoolAcceptResult::Accepted(std::move(m_subpackage_state.m_replaced_txs), ws.m_virtual_size,
                                                                                  ws.m_base_fee, rate, wtxids));
        if (ValidationSignals* const signals{m_pool.m_opts.signals}) {
            const NewMempoolTransactionInfo info{ws.m_ptx,
                                                 ws.m_base_fee,
                                                 ws.m_virtual_size,
                                                 entry.GetHeight(),
                                                 args.m_skip_limits,
                                                 args.m_in_package,
                                                 IsTipCurrentForFeeEstimates(m_active_chainstate),
                                                 m_pool.SpendsNoPoolOutputs(*ws.m_ptx)};
            signals->TransactionAddedToMempool(info, m_pool.GetAndIncrementSequence());
        }
    }
    return true;
}

PackageMempoolAcceptResult MemPoolAccept::AcceptPackageTransactionsInternal(const std::vector<CTransactionRef>& txns, ATMPArgs& args)
{
    PackageValidationState package_state;
    if (!CheckPackageWellFormed(txns, package_state)) return PackageMempoolAcceptResult{package_state};

    std::vector<Workspace> workspaces;
    workspaces.reserve(txns.size());
    for (const CTransactionRef& tx : txns) workspaces.emplace_back(tx);

    const auto failed_member{[&](const Workspace& ws, const TxValidationState& state) {
        package_state.Invalid(PackageValidationResult::PACKAGE_TX, "transaction failed");
        std::map<Wtxid, MempoolAcceptResult> results;
        results.emplace(ws.m_ptx->GetWitnessHash(), MempoolAcceptResult::Rejected(state));
        return PackageMempoolAcceptResult{package_state, std::move(results)};
    }};

    // Every cheap check of every member before any script runs.
    for (Workspace& ws : workspaces) {
        if (!PreChecks(args, ws)) return failed_member(ws, ws.m_validation_state);
        if (args.m_max_feerate && OwnRate(ws) > *args.m_max_feerate) {
            ws.m_validation_state.Invalid(TxValidationResult::TX_MEMPOOL_RULE, "max feerate exceeded");
            return failed_member(ws, ws.m_validation_state);
        }
        m_pool_view.AddTemporaryCoins(ws.m_ptx);
    }

    for (const Workspace& ws : workspaces) {
        if (const auto error{TrucPackageChecks(m_pool, ws.m_ptx, ws.m_virtual_size, txns, ws.m_pool_parents)}) {
            return PackageFailure(PackageValidationResult::PACKAGE_POLICY, "TRUC-violation", *error);
        }
    }

    std::vector<Wtxid> all_wtxids;
    all_wtxids.reserve(workspaces.size());
    for (const Workspace& ws : workspaces) {
        m_subpackage_state.m_package_vsize += ws.m_virtual_size;
        m_subpackage_state.m_package_modified_fees += ws.m_modified_fee;
        all_wtxids.push_back(ws.m_ptx->GetWitnessHash());
    }
    const CFeeRate package_rate{m_subpackage_state.m_package_modified_fees, static_cast<int32_t>(m_subpackage_state.m_package_vsize)};

    if (args.m_use_package_rate) {
        TxValidationState fee_state;
        if (!CheckMinFeeRates(m_subpackage_state.m_package_vsize, m_subpackage_state.m_package_modified_fees, fee_state)) {
            package_state.Invalid(PackageValidationResult::PACKAGE_TX, "transaction failed");
            std::map<Wtxid, MempoolAcceptResult> results;
            results.emplace(all_wtxids.back(), MempoolAcceptResult::FeeRejected(fee_state, package_rate, all_wtxids));
            return PackageMempoolAcceptResult{package_state, std::move(results)};
        }
    }

    if (m_subpackage_state.m_replaces && !PackageRBFChecks(txns, workspaces, m_subpackage_state.m_package_vsize, package_state)) {
        return PackageMempoolAcceptResult{package_state};
    }
    if (!m_subpackage_state.m_changes->FitsClusterLimits()) {
        return PackageFailure(PackageValidationResult::PACKAGE_POLICY, "too-large-cluster");
    }

    if (m_pool.m_opts.require_standard) {
        TxValidationState child_state;
        Wtxid child_wtxid;
        if (!CheckEphemeralDustSpent(txns, m_pool.m_opts.dust_relay_feerate, m_pool, child_state, child_wtxid)) {
            package_state.Invalid(PackageValidationResult::PACKAGE_TX, "unspent-dust");
            std::map<Wtxid, MempoolAcceptResult> results;
            results.emplace(child_wtxid, MempoolAcceptResult::Rejected(child_state));
            return PackageMempoolAcceptResult{package_state, std::move(results)};
        }
    }

    std::map<Wtxid, MempoolAcceptResult> results;
    for (Workspace& ws : workspaces) {
        ws.m_package_rate = package_rate;
        if (!PolicyScriptChecks(args, ws)) {
            package_state.Invalid(PackageValidationResult::PACKAGE_TX, "transaction failed");
            results.emplace(ws.m_ptx->GetWitnessHash(), MempoolAcceptResult::Rejected(ws.m_validation_state));
            return PackageMempoolAcceptResult{package_state, std::move(results)};
        }
        if (args.m_test_only) {
            const auto [rate, wtxids]{EffectiveRate(args, ws, all_wtxids)};
            results.emplace(ws.m_ptx->GetWitnessHash(), MempoolAcceptResult::Accepted(std::move(m_subpackage_state.m_replaced_txs),
                                                                                      ws.m_virtual_size, ws.m_base_fee, rate, wtxids));
        }
    }
    if (args.m_test_only) return PackageMempoolAcceptResult{package_state, std::move(results)};

    SubmitPackage(args, workspaces, package_state, results);
    return PackageMempoolAcceptResult{package_state, std::move(results)};
}

PackageMempoolAcceptResult MemPoolAccept::EvaluateSubpackage(const std::vector<CTransactionRef>& subpackage, ATMPArgs& args)
{
    std::optional<PackageMempoolAcceptResult> outcome;
    if (subpackage.size() > 1) {
        outcome.emplace(AcceptPackageTransactionsInternal(subpackage, args));
    } else {
        ATMPArgs member_args{ATMPArgs::ForPackageMember(args)};
        MempoolAcceptResult result{AcceptSingleTransactionInternal(subpackage.front(), member_args)};
        PackageValidationState state;
        if (result.m_result_type != MempoolAcceptResult::ResultType::ACCEPTED) {
            state.Invalid(PackageValidationResult::PACKAGE_TX, "transaction failed");
        }
        std::map<Wtxid, MempoolAcceptResult> results;
        results.emplace(subpackage.front()->GetWitnessHash(), std::move(result));
        outcome.emplace(state, std::move(results));
    }
    // The next evaluation must see neither this one's temporary coins nor its totals.
    ResetSubpackageState();
    return std::move(*outcome);
}

PackageMempoolAcceptResult MemPoolAccept::AcceptPackage(const Package& package, ATMPArgs& args)
{
    // Context-free, so before the pool lock.
    PackageValidationState shape_state;
    if (!CheckPackageWellFormed(package, shape_state)) return PackageMempoolAcceptResult{shape_state};
    if (package.size() > 1 && !IsOneChildWithParents(package)) {
        return PackageFailure(PackageValidationResult::PACKAGE_POLICY, "package-not-child-with-parents");
    }

    std::lock_guard lock{m_pool.m_pool_mutex};
    std::map<Wtxid, MempoolAcceptResult> results_final;
    // Results of members tried alone, superseded by the joint evaluation where it has one.
    std::map<Wtxid, MempoolAcceptResult> individual_results_nonfinal;
    std::vector<CTransactionRef> txns_package_eval;
    bool quit_early{false};
    PackageValidationState quit_early_state;

    for (const CTransactionRef& tx : package) {
        const Wtxid& wtxid{tx->GetWitnessHash()};
        const Txid& txid{tx->GetHash()};
        if (m_pool.exists(wtxid)) {
            const CTxMemPoolEntry& entry{*Assert(m_pool.GetEntry(txid))};
            results_final.emplace(wtxid, MempoolAcceptResult::AlreadyInMempool(
                                             VirtualSizeFromWeight(entry.GetTxWeight(), entry.GetSigOpCost(), g_bytes_per_sigop), entry.GetFee()));
            continue;
        }
        if (m_pool.exists(txid)) {
            // Same transaction, other witness: the pool's copy stands and this witness is not judged.
            const CTxMemPoolEntry& entry{*Assert(m_pool.GetEntry(txid))};
            results_final.emplace(wtxid, MempoolAcceptResult::OtherWitnessInMempool(entry.GetTx().GetWitnessHash()));
            continue;
        }
        PackageMempoolAcceptResult single{EvaluateSubpackage({tx}, args)};
        MempoolAcceptResult& result{single.m_tx_results.at(wtxid)};
        if (result.m_result_type == MempoolAcceptResult::ResultType::ACCEPTED) {
            Assert(m_pool.exists(wtxid));
            results_final.emplace(wtxid, std::move(result));
            continue;
        }
        const TxValidationResult code{result.m_validation_state.GetResult()};
        if (package.size() == 1 || (code != TxValidationResult::TX_RECONSIDERABLE && code != TxValidationResult::TX_INPUTS_MISSING)) {
            // The others are still tried alone: they may stand on their own.
            quit_early = true;
            quit_early_state.Invalid(PackageValidationResult::PACKAGE_TX, "transaction failed");
        } else {
            txns_package_eval.push_back(tx);
        }
        individual_results_nonfinal.emplace(wtxid, std::move(result));
    }

    PackageMempoolAcceptResult joint{quit_early || txns_package_eval.empty() ? PackageMempoolAcceptResult{quit_early_state}
                                                                             : EvaluateSubpackage(txns_package_eval, args)};
    PackageValidationState& package_state_final{joint.m_package_state};

    ResetSubpackageState();
    LimitMempoolSize(m_pool, m_active_chainstate.CoinsTip());

    for (const CTransactionRef& tx : package) {
        const Wtxid& wtxid{tx->GetWitnessHash()};
        if (const auto joint_result{joint.m_tx_results.find(wtxid)}; joint_result != joint.m_tx_results.end()) {
            if (joint_result->second.m_result_type == MempoolAcceptResult::ResultType::ACCEPTED && !m_pool.exists(wtxid)) {
                package_state_final.Invalid(PackageValidationResult::PACKAGE_TX, "transaction failed");
                results_final.insert_or_assign(wtxid, MempoolFull());
            } else {
                results_final.emplace(wtxid, std::move(joint_result->second));
            }
        } else if (const auto final_result{results_final.find(wtxid)}; final_result != results_final.end()) {
            if (!m_pool.exists(tx->GetHash())) {
                package_state_final.Invalid(PackageValidationResult::PACKAGE_TX, "transaction failed");
                final_result->second = MempoolFull();
            }
        } else if (const auto individual{individual_results_nonfinal.find(wtxid)}; individual != individual_results_nonfinal.end()) {
            results_final.emplace(wtxid, std::move(individual->second));
        }
    }
    return PackageMempoolAcceptResult{package_state_final, std::move(results_final)};
}

PackageMempoolAcceptResult ProcessNewPackage(Chainstate& active_chainstate, CTxMemPool& pool, const Package& package, bool test_accept,
                                             const std::optional<CFeeRate>& client_maxfeerate)
{
    Assert(!package.empty());
    Assert(std::all_of(package.cbegin(), package.cend(), [](const auto& tx) { return tx != nullptr; }));

    std::vector<COutPoint> coins_to_uncache;
    const CChainParams& params{active_chainstate.m_chainman.GetParams()};
    std::optional<PackageMempoolAcceptResult> result;
    {
        MemPoolAccept accept{pool, active_chainstate};
        if (test_accept) {
            ATMPArgs args{ATMPArgs::ForPackageTest(params, GetTimeSeconds(), coins_to_uncache)};
            std::lock_guard lock{pool.m_pool_mutex};
            result.emplace(accept.AcceptPackageTransactionsInternal(package, args));
            accept.ResetSubpackageState();
        } else {
            ATMPArgs args{ATMPArgs::ForChildWithParents(params, GetTimeSeconds(), coins_to_uncache, client_maxfeerate)};
            result.emplace(accept.AcceptPackage(package, args));
        }
    }

    if (test_accept || result->m_package_state.IsInvalid()) {
        CCoinsViewCache& coins_tip{active_chainstate.CoinsTip()};
        for (const COutPoint& outpoint : coins_to_uncache) coins_tip.DropCachedCoin(outpoint);
    }
    BlockValidationState flush_state;
    active_chainstate.FlushStateToDisk(flush_state, FlushStateMode::PERIODIC);
    return std::move(*result);
}
