// The acceptance object shared by single-transaction and package acceptance: the caller's
// permissions (ATMPArgs), the per-transaction workspace, the state of the transactions evaluated
// together and the stages that fill them. Internal to validation_mempool_accept.cpp and
// validation_package_accept.cpp. One MemPoolAccept serves one call on one thread; it is used with
// cs_main held and, for its stages, the pool lock.
#ifndef ZELTAR_VALIDATION_MEMPOOL_ACCEPT_INTERNAL_H
#define ZELTAR_VALIDATION_MEMPOOL_ACCEPT_INTERNAL_H

#include <coins.h>
#include <consensus/amount.h>
#include <consensus/validation.h>
#include <kernel/chainparams.h>
#include <policy/feerate.h>
#include <policy/packages.h>
#include <primitives/transaction.h>
#include <primitives/transaction_identifier.h>
#include <script/sighash.h>
#include <txmempool.h>
#include <validation_mempool_accept.h>
#include <validation_package_accept.h>

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

class Chainstate;

/** What the caller allows one acceptance to do. */
struct ATMPArgs {
    const CChainParams& m_params;
    const int64_t m_entry_time;
    const bool m_skip_limits;
    /** Outpoints the lookup pulled into the coins tip, to be dropped again after a rejection. */
    std::vector<COutPoint>& m_uncache_list;
    const bool m_test_only;
    const bool m_replacement_ok;
    const bool m_sibling_eviction_ok;
    /** Trimming is left to the package. */
    const bool m_in_package;
    /** The fee floor is judged over the package, not per transaction. */
    const bool m_use_package_rate;
    const std::optional<CFeeRate> m_max_feerate;

    static ATMPArgs ForSingle(const CChainParams& params, int64_t entry_time, bool skip_limits, std::vector<COutPoint>& uncache_list,
                              bool test_only)
    {
        return ATMPArgs{.m_params = params,
                        .m_entry_time = entry_time,
                        .m_skip_limits = skip_limits,
                        .m_uncache_list = uncache_list,
                        .m_test_only = test_only,
                        .m_replacement_ok = true,
                        .m_sibling_eviction_ok = true,
                        .m_in_package = false,
                        .m_use_package_rate = false,
                        .m_max_feerate = std::nullopt};
    }

    /** Joint evaluation that changes nothing: no replacement, each transaction judged at its own rate. */
    static ATMPArgs ForPackageTest(const CChainParams& params, int64_t entry_time, std::vector<COutPoint>& uncache_list)
    {
        return ATMPArgs{.m_params = params,
                        .m_entry_time = entry_time,
                        .m_skip_limits = false,
                        .m_uncache_list = uncache_list,
                        .m_test_only = true,
                        .m_replacement_ok = false,
                        .m_sibling_eviction_ok = false,
                        .m_in_package = false,
                        .m_use_package_rate = false,
                        .m_max_feerate = std::nullopt};
    }

    static ATMPArgs ForChildWithParents(const CChainParams& params, int64_t entry_time, std::vector<COutPoint>& uncache_list,
                                       const std::optional<CFeeRate>& client_maxfeerate)
    {
        return ATMPArgs{.m_params = params,
                        .m_entry_time = entry_time,
                        .m_skip_limits = false,
                        .m_uncache_list = uncache_list,
                        .m_test_only = false,
                        .m_replacement_ok = true,
                        .m_sibling_eviction_ok = false,
                        .m_in_package = true,
                        .m_use_package_rate = true,
                        .m_max_feerate = client_maxfeerate};
    }

    /** One package member tried alone, with the package's own arguments. */
    static ATMPArgs ForPackageMember(const ATMPArgs& package_args)
    {
        return ATMPArgs{.m_params = package_args.m_params,
                        .m_entry_time = package_args.m_entry_time,
                        .m_skip_limits = false,
                        .m_uncache_list = package_args.m_uncache_list,
                        .m_test_only = package_args.m_test_only,
                        .m_replacement_ok = true,
                        .m_sibling_eviction_ok = true,
                        .m_in_package = true,
                        .m_use_package_rate = false,
                        .m_max_feerate = package_args.m_max_feerate};
    }
};

/** Everything learnt about one transaction while it is evaluated. */
struct Workspace {
    explicit Workspace(const CTransactionRef& ptx) : m_ptx{ptx}, m_txid{ptx->GetHash()} {}

    std::set<Txid> m_conflicting_txids;
    CTxMemPool::setEntries m_conflicting_entries;
    CTxMemPool::Entries m_pool_parents;
    std::optional<CTxMemPool::txiter> m_staged_entry;
    bool m_evicts_sibling{false};
    int64_t m_virtual_size{0};
    CAmount m_base_fee{0};
    CAmount m_modified_fee{0};
    CFeeRate m_package_rate{0};
    const CTransactionRef& m_ptx;
    const Txid& m_txid;
    TxValidationState m_validation_state;
    PrecomputedTransactionData m_precomputed;
};

/** The state of the transactions evaluated together (one transaction, or a package's joint list). */
struct SubpackageState {
    CAmount m_package_modified_fees{0};
    int64_t m_package_vsize{0};
    bool m_replaces{false};
    std::list<CTransactionRef> m_replaced_txs;
    std::unique_ptr<CTxMemPool::ChangeSet> m_changes;
    CAmount m_replaced_fees{0};
    size_t m_replaced_vsize{0};
};

class MemPoolAccept
{
public:
    MemPoolAccept(CTxMemPool& pool, Chainstate& active_chainstate);

    /** The caller holds cs_main and the pool lock. */
    MempoolAcceptResult AcceptSingleTransactionInternal(const CTransactionRef& ptx, ATMPArgs& args);

    /** Submission of a single transaction or one child with its parents; takes the pool lock itself. */
    PackageMempoolAcceptResult AcceptPackage(const Package& package, ATMPArgs& args);

    /** Joint evaluation of any well-formed package; the caller holds the pool lock. */
    PackageMempoolAcceptResult AcceptPackageTransactionsInternal(const std::vector<CTransactionRef>& txns, ATMPArgs& args);

    /** Back to the initial subpackage state; an unapplied change set is dropped with what it staged. */
    void ResetSubpackageState();

    /** Forgets the coins the pool view served from pool transactions or temporary coins. */
    void DropTemporaryCoins();

private:
    bool PreChecks(ATMPArgs& args, Workspace& ws);
    bool CheckReplacement(Workspace& ws);
    bool CheckMinFeeRates(int64_t vsize, CAmount fee, TxValidationState& state);
    bool PolicyScriptChecks(const ATMPArgs& args, Workspace& ws);
    bool ConsensusScriptChecks(const ATMPArgs& args, Workspace& ws);
    void FinalizeSubpackage(const ATMPArgs& args);

    /** One transaction alone or several jointly, then a reset; the caller holds the pool lock. */
    PackageMempoolAcceptResult EvaluateSubpackage(const std::vector<CTransactionRef>& subpackage, ATMPArgs& args);
    bool PackageRBFChecks(const std::vector<CTransactionRef>& txns, std::vector<Workspace>& workspaces, int64_t total_vsize,
                          PackageValidationState& package_state);
    bool SubmitPackage(const ATMPArgs& args, std::vector<Workspace>& workspaces, PackageValidationState& package_state,
                       std::map<Wtxid, MempoolAcceptResult>& results);
    /** The rate and the wtxids a package member's accepted result reports. */
    std::pair<CFeeRate, std::vector<Wtxid>> EffectiveRate(const ATMPArgs& args, const Workspace& ws, const std::vector<Wtxid>& all_wtxids) const;

    /** The empty-debug refusal with the replacement suffix when a TRUC sibling is evicted. */
    std::string SiblingSuffix(const Workspace& ws) const { return ws.m_evicts_sibling ? " (including sibling eviction)" : ""; }

    CTxMemPool& m_pool;
    CCoinsViewCache m_view;
    CCoinsViewMemPool m_pool_view;
    Chainstate& m_active_chainstate;
    SubpackageState m_subpackage_state;
};

#endif // ZELTAR_VALIDATION_MEMPOOL_ACCEPT_INTERNAL_H
