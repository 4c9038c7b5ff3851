// Signed-size estimation of inputs and transactions from descriptors, the anti-fee-sniping lock
// time, the walk to a coin's first non-change parent, the collection of the wallet's spendable
// outputs, their grouping under the eligibility-filter ladder, the pre-selected inputs, the
// selection driver, and the building of whole transactions (and the funding of a given one) from
// them. Used by the sending and funding RPCs, fee bumping, the wallet interface and the
// coin-listing RPCs. The wallet forms need cs_wallet held by the caller unless a comment says
// "takes"; chain queries take the node's locks inside.
#ifndef ZELTAR_WALLET_SPEND_H
#define ZELTAR_WALLET_SPEND_H

#include <addresstype.h>
#include <consensus/amount.h>
#include <outputtype.h>
#include <policy/feerate.h>
#include <policy/fees/block_policy_estimator.h>
#include <primitives/transaction.h>
#include <random.h>
#include <script/descriptor.h>
#include <script/signingprovider.h>
#include <uint256.h>
#include <util/result.h>
#include <wallet/coincontrol.h>
#include <wallet/coinselection.h>
#include <wallet/recipient.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

namespace interfaces {
class Chain;
} // namespace interfaces

namespace wallet {

class CWallet;
struct ScriptSpendFacts;

/** {-1, -1}: the size cannot be estimated. */
struct SignedTxSize {
    int64_t vsize{-1};
    int64_t weight{-1};
};

/** Absent when the descriptor reports no satisfaction figures. */
std::optional<int64_t> InputWeightEstimate(const Descriptor& desc, const CTxIn* txin, const CCoinControl* coin_control,
                                           bool tx_is_segwit, bool can_grind_r);
std::unique_ptr<Descriptor> DescriptorForScript(const CWallet& wallet, const CCoinControl* coin_control, const CScript& script);
/** Virtual bytes of the signed input, or -1. */
int MaxSignedInputSize(const CTxOut& txout, const COutPoint& outpoint, const SigningProvider* provider, bool can_grind_r,
                       const CCoinControl* coin_control);
int MaxSignedInputSize(const CTxOut& txout, const CWallet& wallet, const CCoinControl* coin_control = nullptr);
/** The facts of spending the coin, worked out from its script's own solving data alone (nothing kept). */
ScriptSpendFacts WorkOutSpendFacts(const CWallet& wallet, const CTxOut& txout, bool can_grind_r);
SignedTxSize EstimateSignedTxSizeWithOutputs(const CTransaction& tx, const CWallet& wallet, const std::vector<CTxOut>& txouts,
                                             const CCoinControl* coin_control = nullptr);
SignedTxSize EstimateSignedTxSize(const CTransaction& tx, const CWallet& wallet, const CCoinControl* coin_control = nullptr);

bool IsCurrentForAntiFeeSniping(interfaces::Chain& chain, const uint256& block_hash);
/** All inputs must be in tx, each with sequence 0xFFFFFFFD or 0xFFFFFFFE; block_height is never negative. */
void ApplyAntiFeeSnipingLockTime(CMutableTransaction& tx, FastRandomContext& rng, interfaces::Chain& chain,
                                 const uint256& block_hash, int block_height);
/** The same, from the last block of the wallet that the node's active chain holds: while the
 *  wallet has yet to hear of a disconnection, its own last block is above the node's tip. */
void ApplyAntiFeeSnipingLockTime(CMutableTransaction& tx, FastRandomContext& rng, const CWallet& wallet);

/** The pool's limit on the cluster tx would join, unless -walletrejectlongchains is switched off. */
util::Result<void> CheckChainLimits(const CWallet& wallet, const CTransactionRef& tx);

/** Valid while the caller holds cs_wallet; the outpoint's transaction must be in the wallet. */
const CTxOut& FindNonChangeParentOutput(const CWallet& wallet, const COutPoint& outpoint);

/** The available coins by output type, with their raw and effective totals. */
struct CoinsByType {
    std::map<OutputType, std::vector<COutput>> by_type;
    CAmount total_value{0};
    /** Present once a coin with an effective value was added. */
    std::optional<CAmount> total_effective_value;
    /** Unconfirmed coins were left out because the chain could not cost their bump fees. */
    bool uncosted_left_out{false};

    void AddCoin(OutputType type, const COutput& coin);
    size_t CoinCount() const;
    std::vector<COutput> AllOutputs() const;
    void ShuffleCoins(FastRandomContext& rng);
    void RemoveCoins(const std::set<COutPoint>& outpoints);
    /** The totals keep their values. */
    void ClearCoins() { by_type.clear(); }
};

struct AvailableCoinsFilter {
    CAmount min_value{1};
    CAmount max_value{MAX_MONEY};
    /** MAX_MONEY: never stop early. */
    CAmount min_total{MAX_MONEY};
    /** 0: no limit. */
    uint64_t max_outputs{0};
    bool allow_immature_coinbase{false};
    bool exclude_locked{true};
    bool match_tx_version_rules{true};
};

/** Pre-selected outpoints never appear; an early stop leaves out the version-3 coins and the bump fees. */
CoinsByType CollectAvailableCoins(const CWallet& wallet, const CCoinControl* coin_control = nullptr,
                                  std::optional<CFeeRate> feerate = std::nullopt, const AvailableCoinsFilter& filter = {});
/** Includes locked outputs; change is filed under the address that first received the money. */
std::map<CTxDestination, std::vector<COutput>> ListCoinsByDestination(const CWallet& wallet);

/** One rung of the eligibility-filter ladder. */
struct FilterRung {
    EligibilityFilter filter;
    /** Selection may, as a last resort, mix coins of different output types. */
    bool allow_mixed_types{true};
};

/** The groups each filter accepted; a filter without an accepted group has no entry. */
using GroupsByFilter = std::map<EligibilityFilter, GroupsByType>;

/** The ladder, strictest rung first; limits of 0 read as 1. */
std::vector<FilterRung> BuildFilterLadder(bool spend_unconfirmed_change, unsigned int ancestor_limit,
                                          unsigned int descendant_limit, bool include_unsafe_inputs, bool reject_long_chains);

/**
 * Files the coins, as one-coin groups or (with avoid_partial_spends) as groups of at most 100 coins
 * paying one script with one type, under every rung that accepts them. Groups no rung accepts are
 * appended to discarded.
 */
GroupsByFilter GroupCoinsForFilters(const CWallet& wallet, const CoinsByType& coins, const SelectionParams& params,
                                    const std::vector<FilterRung>& rungs, std::vector<OutputGroup>& discarded);
GroupsByFilter GroupCoinsForFilters(const CWallet& wallet, const CoinsByType& coins, const SelectionParams& params,
                                    const std::vector<FilterRung>& rungs);

/** All under OutputType::UNKNOWN in outpoint order; of params only effective_feerate is read. */
util::Result<CoinsByType> FetchPreselectedCoins(const CWallet& wallet, const CCoinControl& coin_control, const SelectionParams& params);

/** An error with text; the empty error only says that nothing was found. */
bool HasSelectionErrorText(const util::Result<SelectionResult>& result);

/** The four algorithms on one pair of lists (reordered in place); the least waste wins. */
util::Result<SelectionResult> RunSelectionAlgorithms(interfaces::Chain& chain, CAmount target, GroupLists& groups,
                                                     const SelectionParams& params);
/** One rung: each type alone, then, if allowed and more than one type is present, all together. */
util::Result<SelectionResult> SelectAcrossOutputTypes(interfaces::Chain& chain, CAmount target, GroupsByType& groups,
                                                      const SelectionParams& params, bool allow_mixed_types);
/** Automatic selection over the ladder; available may be shuffled. */
util::Result<SelectionResult> SelectFromAvailableCoins(const CWallet& wallet, CoinsByType& available, CAmount target,
                                                       const SelectionParams& params);
/** The pre-selected coins, and automatic selection for what they leave uncovered; available may be shuffled. */
util::Result<SelectionResult> RunCoinSelection(const CWallet& wallet, CoinsByType& available, const CoinsByType& preselected,
                                               CAmount target, const CCoinControl& coin_control, const SelectionParams& params);

/** A built transaction and how its fee came about. */
struct CreatedTransactionResult {
    CTransactionRef transaction;
    /** Selected value less the outputs. */
    CAmount fee_paid;
    FeeCalculation fee_calculation;
    /** Absent when no change output was added. */
    std::optional<unsigned int> change_position;
    /** The transactions of inputs that the pool did not hold when the fee was worked out: no
     *  ancestor of theirs was paid for. */
    std::set<Txid> parents_outside_pool{};
};

/** Builds of one payment before the transactions its inputs depend on count as too unsettled in
 *  the pool to pay for; UnsettledParentsError is the refusal then. */
inline constexpr int MAX_PAYMENT_BUILDS{5};
bilingual_str UnsettledParentsError();
/** Why a commit withdrew a payment whose lock time came from a block that left the chain. */
bilingual_str LockTimeLeftChainError();
/** The refusal once the last of MAX_PAYMENT_BUILDS builds was withdrawn with last_withdrawal (its commit's error). */
std::string WithdrawnBuildsError(const std::string& last_withdrawal);

/** The coins one build collected, at the fee rate they were valued with. */
struct CollectedCoins {
    CFeeRate feerate;
    CoinsByType coins;
    /** No build after the next starts from them: the next takes them instead of a copy. */
    bool last_use{false};
};

/**
 * One build with the caller's coin control; only CreateTransaction calls it. With collected, a
 * build at the same fee rate starts from the coins kept there instead of collecting them again,
 * and a build that collects keeps its coins there.
 */
util::Result<CreatedTransactionResult> CreateTransactionInternal(CWallet& wallet, const std::vector<CRecipient>& recipients,
                                                                 std::optional<unsigned int> change_position,
                                                                 const CCoinControl& coin_control, bool sign,
                                                                 std::optional<CollectedCoins>* collected = nullptr);
/**
 * Takes cs_wallet for both builds: the caller's, then (unless partial spends are already avoided
 * or -maxapsfee is negative) one that spends whole address groups, kept when its fee is within
 * -maxapsfee of the first. Nothing is locked, stored or broadcast; a reserved change address is
 * kept on success and given back on failure. A result with an input whose transaction the pool
 * did not hold when the fee was worked out and holds now (a block disconnected meanwhile) is built
 * again, its change paid to the same address, so the fee raises that parent too.
 */
util::Result<CreatedTransactionResult> CreateTransaction(CWallet& wallet, const std::vector<CRecipient>& recipients,
                                                         std::optional<unsigned int> change_position,
                                                         const CCoinControl& coin_control, bool sign = true);

/**
 * Completes tx (inputs only) with wallet coins, the recipients and change, unsigned; its inputs
 * come first with their sequences and scripts. Takes cs_wallet. With lock_unspents the inputs of
 * the result are locked in memory only.
 */
util::Result<CreatedTransactionResult> FundTransaction(CWallet& wallet, const CMutableTransaction& tx,
                                                       const std::vector<CRecipient>& recipients,
                                                       std::optional<unsigned int> change_position, bool lock_unspents,
                                                       CCoinControl coin_control);

} // namespace wallet

#endif // ZELTAR_WALLET_SPEND_H
