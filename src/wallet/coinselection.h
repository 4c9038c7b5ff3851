// Coin selection: the spendable output with its selection fees, the groups of outputs spent
// together, the eligibility filter, the selection parameters, the selection result with its waste
// metric and ordering, and the four algorithms that build results from groups (branch-and-bound,
// CoinGrinder, single random draw, knapsack). Used by transaction building and fee bumping.
// Nothing here locks: one transaction build uses these records on one thread, under the wallet's
// lock. Outputs are shared through shared_ptr between the lists, groups and results of one build.
#ifndef ZELTAR_WALLET_COINSELECTION_H
#define ZELTAR_WALLET_COINSELECTION_H

#include <consensus/amount.h>
#include <outputtype.h>
#include <policy/feerate.h>
#include <primitives/transaction.h>
#include <random.h>
#include <util/check.h>
#include <util/result.h>

#include <compare>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <source_location>
#include <stdexcept>
#include <string>
#include <vector>

namespace wallet {

/** One spendable output of the wallet, with what spending it costs now and in the long run. */
struct COutput {
    COutPoint outpoint;
    CTxOut txout;
    /** Confirmations of its transaction; 0 when unconfirmed. */
    int depth;
    /** Largest virtual size of a signed input spending it; -1 when it cannot be estimated. */
    int input_bytes;
    bool solvable;
    /** Trusted and not part of a replacement. */
    bool safe;
    int64_t time;
    /** Its transaction spends outputs of this wallet. */
    bool from_me;
    /** The value less `fee`; present exactly when `fee` is. */
    std::optional<CAmount> effective_value;
    /** Fee to spend it at the effective rate, plus any bump fee of its unconfirmed ancestry. */
    std::optional<CAmount> fee;
    /** Fee to spend it at the long-term rate; written when the output enters a group. */
    CAmount long_term_fee{0};
    /** Fee that raises its unconfirmed ancestry to the effective rate. */
    CAmount ancestor_bump_fee{0};
    /** Its transaction is in the node's pool, whatever its depth says: its ancestry may need a bump fee. */
    bool in_mempool{false};

    /** Without a fee rate, `fee` and `effective_value` stay absent. */
    COutput(const COutPoint& outpoint_in, const CTxOut& txout_in, int depth_in, int input_bytes_in, bool solvable_in,
            bool safe_in, int64_t time_in, bool from_me_in, const std::optional<CFeeRate>& feerate = std::nullopt);

    /** Charges the ancestry's bump fee to this output; needs a fee. */
    void AddBumpFee(CAmount bump_fee);
    CAmount GetFee() const;
    CAmount GetEffectiveValue() const;
    std::string ToString() const;
};

/** The minimum depths and ancestry limits one selection attempt accepts; ordered field by field. */
struct EligibilityFilter {
    int min_depth_mine{0};
    int min_depth_theirs{0};
    uint64_t ancestor_limit{0};
    uint64_t descendant_limit{0};
    /** Groups cut short by the group size limit may be used. */
    bool allow_partial_groups{false};

    friend auto operator<=>(const EligibilityFilter&, const EligibilityFilter&) = default;
};

/** The coin-selection parameters of one transaction build; transaction creation fills every field. */
struct SelectionParams {
    /** The run's generator, for the randomized algorithms. */
    FastRandomContext& rng;
    int change_output_size{0};
    int change_spend_size{0};
    CAmount min_change_target{0};
    /** Smaller change is left to the fee. */
    CAmount min_viable_change{0};
    CAmount change_fee{0};
    /** `change_fee` plus the fee of spending the change later at `discard_feerate`. */
    CAmount cost_of_change{0};
    CFeeRate effective_feerate;
    CFeeRate long_term_feerate;
    CFeeRate discard_feerate;
    int size_without_inputs{0};
    /** Recipients pay the fee; selection amounts are raw values. */
    bool subtract_fee_outputs{false};
    bool avoid_partial_spends{false};
    bool include_unsafe_inputs{false};
    uint32_t tx_version{0};
    std::optional<int> max_tx_weight;

    explicit SelectionParams(FastRandomContext& rng_in) : rng{rng_in} {}
};

/** Outputs selected or skipped together, with running totals over the members. */
struct OutputGroup {
    std::vector<std::shared_ptr<COutput>> m_coins;
    bool m_all_from_me{true};
    /** Sum of the members' raw values. */
    CAmount m_value{0};
    int m_min_depth{999};
    /** Sum of the unconfirmed-ancestor counts given at insertion. */
    uint64_t m_ancestors{0};
    uint64_t m_max_descendants{0};
    CAmount effective_value{0};
    CAmount fee{0};
    CAmount long_term_fee{0};
    CFeeRate m_long_term_feerate;
    /** Amounts count raw values instead of effective values. */
    bool m_subtract_fee{false};
    /** 4 × input_bytes over the members whose input size is known. */
    int m_weight{0};

    explicit OutputGroup(const SelectionParams& params)
        : m_long_term_feerate{params.long_term_feerate}, m_subtract_fee{params.subtract_fee_outputs} {}

    /** Shares the coin (never copies it) and writes its long-term fee into it. */
    void Insert(const std::shared_ptr<COutput>& output, size_t ancestors, size_t descendants);
    /** The filter's allow_partial_groups is not looked at here. */
    bool IsEligible(const EligibilityFilter& filter) const;
    CAmount GetSelectionAmount() const { return m_subtract_fee ? m_value : effective_value; }
};

/** `positive` holds groups whose selection amount is above 0; `mixed` any group. */
struct GroupLists {
    std::vector<OutputGroup> positive;
    std::vector<OutputGroup> mixed;
};

struct GroupsByType {
    std::map<OutputType, GroupLists> by_type;
    /** The same groups over every type. */
    GroupLists all;

    /** Ignores a group without coins; otherwise the type's entry exists afterwards, even if neither list took it. */
    void Push(const OutputGroup& group, OutputType type, bool insert_positive, bool insert_mixed);
    size_t TypeCount() const { return by_type.size(); }
};

/** Orders outputs by outpoint: the same outpoint is the same element of a set. */
struct OutputPtrComparator {
    bool operator()(const std::shared_ptr<COutput>& a, const std::shared_ptr<COutput>& b) const { return a->outpoint < b->outpoint; }
};
using CoinSet = std::set<std::shared_ptr<COutput>, OutputPtrComparator>;

enum class SelectionMethod : uint8_t {
    BNB = 0,
    KNAPSACK = 1,
    SRD = 2,
    CG = 3,
    MANUAL = 4,
};

std::string SelectionMethodName(SelectionMethod method);

/** The coins one method chose, and the figures derived from them. */
class SelectionResult
{
public:
    SelectionResult(CAmount target, SelectionMethod algorithm) : m_target{target}, m_algorithm{algorithm} {}

    void AddGroup(const OutputGroup& group);
    /** For pre-selected inputs: their weight comes from their input sizes. */
    void AddCoins(const CoinSet& inputs, bool subtract_fee_outputs);
    /** Takes the other's inputs, target, weight and (for a MANUAL result) method; not its waste or figures. */
    void MergeWith(const SelectionResult& other);
    /** No inputs, no waste, weight 0; everything else is kept. */
    void Reset();

    CAmount GetSelectedValue() const;
    /** Includes the bump-fee discount. */
    CAmount GetSelectedEffectiveValue() const;
    /** Net of the bump-fee discount. */
    CAmount GetTotalBumpFees() const;
    void SetBumpFeeDiscount(CAmount discount);

    /** The change left after the target and the change fee; 0 when below min_viable_change. */
    CAmount GetChange(CAmount min_viable_change, CAmount change_fee) const;
    /** Stores the waste: the inputs' fees above the long-term rate, plus change cost or the excess. */
    void ComputeWaste(CAmount min_viable_change, CAmount change_cost, CAmount change_fee);
    CAmount GetWaste() const;

    /** Lower waste first; at equal waste, more inputs first. */
    bool operator<(SelectionResult other) const;

    /** The inputs in a random order from a fresh generator (not the run's). */
    std::vector<std::shared_ptr<COutput>> GetShuffledInputVector() const;

    const CoinSet& GetInputSet() const { return m_selected_inputs; }
    CAmount GetTarget() const { return m_target; }
    SelectionMethod GetAlgorithm() const { return m_algorithm; }
    int GetWeight() const { return m_weight; }
    bool IsSearchCompleted() const { return m_search_completed; }
    void SetSearchCompleted(bool completed) { m_search_completed = completed; }
    size_t GetSelectionsEvaluated() const { return m_selections_evaluated; }
    void SetSelectionsEvaluated(size_t evaluated) { m_selections_evaluated = evaluated; }

private:
    /** Inserts every coin; a coin already present is an internal bug that no selection step catches. */
    template <typename Coins>
    void InsertInputs(const Coins& inputs)
    {
        const size_t before{m_selected_inputs.size()};
        m_selected_inputs.insert(inputs.begin(), inputs.end());
        if (m_selected_inputs.size() != before + inputs.size()) {
            throw std::runtime_error{FormatInternalBugMessage("Shared UTXOs among selection results", std::source_location::current())};
        }
    }

    CoinSet m_selected_inputs;
    CAmount m_target;
    SelectionMethod m_algorithm;
    /** Amounts are effective values; set from the groups' mode. */
    bool m_use_effective_value{false};
    std::optional<CAmount> m_waste;
    /** False when a search stopped at its try limit. */
    bool m_search_completed{true};
    size_t m_selections_evaluated{0};
    int m_weight{0};
    /** Bump fee saved because inputs share unconfirmed ancestry. */
    CAmount m_bump_fee_discount{0};
};

/** A change target in the window [50000, min(2 × payment, 1000000)), plus the change fee. */
CAmount RandomChangeTarget(CAmount payment_value, CAmount change_fee, FastRandomContext& rng);

/** The error of a search that found selections, but only heavier than allowed. */
util::Result<SelectionResult> MaxWeightError();

// The algorithms below take a Pool of std::vector<OutputGroup>, or of std::vector<const OutputGroup*>
// over groups that live elsewhere; pointers are sorted and shuffled exactly as the groups would be.
// Only those two are built.

/**
 * Depth-first search for a changeless selection: amount in [target, target + cost_of_change] with
 * the least waste, within 100000 steps. Sorts the pool; every group must have a positive amount.
 */
template <typename Pool>
util::Result<SelectionResult> SelectByBranchAndBound(Pool& utxo_pool, CAmount selection_target,
                                                     CAmount cost_of_change, int max_selection_weight);

/** Depth-first search for the lightest selection funding target + change_target, within 100000 tries. Sorts the pool. */
template <typename Pool>
util::Result<SelectionResult> SelectByCoinGrinder(Pool& utxo_pool, CAmount selection_target,
                                                  CAmount change_target, int max_selection_weight);

/** Draws groups at random until target + change_fee + 50000 is covered, dropping the smallest when too heavy. */
template <typename Pool>
util::Result<SelectionResult> SelectBySingleRandomDraw(Pool& utxo_pool, CAmount target_value,
                                                       CAmount change_fee, FastRandomContext& rng, int max_selection_weight);

/** Exact match, else an approximate smallest subset sum, else the smallest single larger group. Shuffles the groups. */
template <typename Pool>
util::Result<SelectionResult> KnapsackSolver(Pool& groups, CAmount target_value, CAmount change_target,
                                             FastRandomContext& rng, int max_selection_weight);

/**
 * Up to 1000 randomized passes for the smallest subset sum reaching target within the weight.
 * Fills best (one flag per group) and best_sum; all set and total_lower when target is never reached.
 */
void ApproximateSubsetSum(FastRandomContext& rng, const std::vector<OutputGroup>& groups, CAmount total_lower,
                          CAmount target, std::vector<char>& best, CAmount& best_sum, int max_selection_weight);

} // namespace wallet

#endif // ZELTAR_WALLET_COINSELECTION_H
