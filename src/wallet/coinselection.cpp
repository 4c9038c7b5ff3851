// The selection records' bookkeeping first, then the two depth-first searches (branch-and-bound,
// CoinGrinder), then the two randomized methods (single random draw, knapsack).
#include <wallet/coinselection.h>

#include <logging.h>
#include <tinyformat.h>
#include <util/moneystr.h>
#include <util/translation.h>

#include <algorithm>
#include <bit>
#include <limits>
#include <numeric>
#include <queue>

namespace wallet {

namespace {

/** The lower end of every change target, and the cushion single random draw adds above the target. */
constexpr CAmount CHANGE_LOWER{50'000};
constexpr CAmount CHANGE_UPPER{1'000'000};
/** Steps of branch-and-bound and tries of CoinGrinder before they stop with what they have. */
constexpr size_t TOTAL_TRIES{100'000};

CAmount WasteOf(const OutputGroup& group) { return group.fee - group.long_term_fee; }

/** Branch-and-bound and knapsack order: larger amounts first, then cheaper waste. */
bool BranchAndBoundOrder(const OutputGroup& a, const OutputGroup& b)
{
    const CAmount a_amount{a.GetSelectionAmount()};
    const CAmount b_amount{b.GetSelectionAmount()};
    if (a_amount != b_amount) return a_amount > b_amount;
    return WasteOf(a) < WasteOf(b);
}

/** CoinGrinder order: larger amounts first, then lighter groups. */
bool CoinGrinderOrder(const OutputGroup& a, const OutputGroup& b)
{
    const CAmount a_amount{a.GetSelectionAmount()};
    const CAmount b_amount{b.GetSelectionAmount()};
    if (a_amount != b_amount) return a_amount > b_amount;
    return a.m_weight < b.m_weight;
}

// A pool holds its groups, or points at groups that live elsewhere (the driver's lists, which a
// large wallet would otherwise copy rung by rung); the algorithms read both alike.
const OutputGroup& GroupOf(const OutputGroup& group) { return group; }
const OutputGroup& GroupOf(const OutputGroup* group) { return *group; }

/** The same comparisons on the groups, so sorting pointers leaves the order sorting the groups would. */
template <typename Order>
auto OnGroups(Order order)
{
    return [order](const auto& a, const auto& b) { return order(GroupOf(a), GroupOf(b)); };
}

} // namespace

COutput::COutput(const COutPoint& outpoint_in, const CTxOut& txout_in, int depth_in, int input_bytes_in, bool solvable_in,
                 bool safe_in, int64_t time_in, bool from_me_in, const std::optional<CFeeRate>& feerate)
    : outpoint{outpoint_in}, txout{txout_in}, depth{depth_in}, input_bytes{input_bytes_in}, solvable{solvable_in},
      safe{safe_in}, time{time_in}, from_me{from_me_in}
{
    if (feerate) {
        fee = input_bytes < 0 ? 0 : feerate->GetFee(input_bytes);
        effective_value = txout.nValue - *fee;
    }
}

void COutput::AddBumpFee(CAmount bump_fee)
{
    Assert(bump_fee >= 0);
    Assert(fee);
    ancestor_bump_fee = bump_fee;
    fee = *fee + bump_fee;
    effective_value = txout.nValue - *fee;
}

CAmount COutput::GetFee() const
{
    Assert(fee.has_value());
    return *fee;
}

CAmount COutput::GetEffectiveValue() const
{
    Assert(effective_value.has_value());
    return *effective_value;
}

std::string COutput::ToString() const
{
    return tinyformat::FormatToString("COutput(%s, %d, %d) [%s]", outpoint.hash.ToString(), outpoint.n, depth, FormatAmount(txout.nValue));
}

void OutputGroup::Insert(const std::shared_ptr<COutput>& output, size_t ancestors, size_t descendants)
{
    m_coins.push_back(output);
    COutput& coin{*output};
    fee += coin.GetFee();
    coin.long_term_fee = coin.input_bytes < 0 ? 0 : m_long_term_feerate.GetFee(coin.input_bytes);
    long_term_fee += coin.long_term_fee;
    effective_value += coin.GetEffectiveValue();
    m_all_from_me = m_all_from_me && coin.from_me;
    m_value += coin.txout.nValue;
    m_min_depth = std::min(m_min_depth, coin.depth);
    m_ancestors += ancestors;
    m_max_descendants = std::max<uint64_t>(m_max_descendants, descendants);
    if (coin.input_bytes > 0) m_weight += 4 * coin.input_bytes;
}

bool OutputGroup::IsEligible(const EligibilityFilter& filter) const
{
    return m_min_depth >= (m_all_from_me ? filter.min_depth_mine : filter.min_depth_theirs) &&
           m_ancestors <= filter.ancestor_limit && m_max_descendants <= filter.descendant_limit;
}

void GroupsByType::Push(const OutputGroup& group, OutputType type, bool insert_positive, bool insert_mixed)
{
    if (group.m_coins.empty()) return;
    GroupLists& lists{by_type[type]};
    if (insert_positive && group.GetSelectionAmount() > 0) {
        lists.positive.push_back(group);
        all.positive.push_back(group);
    }
    if (insert_mixed) {
        lists.mixed.push_back(group);
        all.mixed.push_back(group);
    }
}

std::string SelectionMethodName(SelectionMethod method)
{
    switch (method) {
    case SelectionMethod::BNB: return "bnb";
    case SelectionMethod::KNAPSACK: return "knapsack";
    case SelectionMethod::SRD: return "srd";
    case SelectionMethod::CG: return "cg";
    case SelectionMethod::MANUAL: return "manual";
    }
    FailAssertion(std::source_location::current(), "false");
}

void SelectionResult::AddGroup(const OutputGroup& group)
{
    InsertInputs(group.m_coins);
    m_use_effective_value = !group.m_subtract_fee;
    m_weight += group.m_weight;
}

void SelectionResult::AddCoins(const CoinSet& inputs, bool subtract_fee_outputs)
{
    InsertInputs(inputs);
    m_use_effective_value = !subtract_fee_outputs;
    for (const auto& coin : inputs) m_weight += 4 * std::max(coin->input_bytes, 0);
}

void SelectionResult::MergeWith(const SelectionResult& other)
{
    InsertInputs(other.m_selected_inputs);
    m_target += other.m_target;
    m_use_effective_value |= other.m_use_effective_value;
    if (m_algorithm == SelectionMethod::MANUAL) m_algorithm = other.m_algorithm;
    m_weight += other.m_weight;
}

void SelectionResult::Reset()
{
    m_selected_inputs.clear();
    m_waste.reset();
    m_weight = 0;
}

CAmount SelectionResult::GetSelectedValue() const
{
    CAmount total{0};
    for (const auto& coin : m_selected_inputs) total += coin->txout.nValue;
    return total;
}

CAmount SelectionResult::GetSelectedEffectiveValue() const
{
    CAmount total{0};
    for (const auto& coin : m_selected_inputs) total += coin->GetEffectiveValue();
    return total + m_bump_fee_discount;
}

CAmount SelectionResult::GetTotalBumpFees() const
{
    CAmount total{0};
    for (const auto& coin : m_selected_inputs) total += coin->ancestor_bump_fee;
    return total - m_bump_fee_discount;
}

void SelectionResult::SetBumpFeeDiscount(CAmount discount)
{
    Assert(discount >= 0);
    m_bump_fee_discount = discount;
}

CAmount SelectionResult::GetChange(CAmount min_viable_change, CAmount change_fee) const
{
    // In subtract-fee mode the recipients pay for the change output, so its fee is not taken here.
    const CAmount change{m_use_effective_value ? GetSelectedEffectiveValue() - m_target - change_fee
                                               : GetSelectedValue() - m_target};
    return change < min_viable_change ? 0 : change;
}

void SelectionResult::ComputeWaste(CAmount min_viable_change, CAmount change_cost, CAmount change_fee)
{
    Assert(!m_selected_inputs.empty());
    CAmount waste{0};
    for (const auto& coin : m_selected_inputs) waste += coin->GetFee() - coin->long_term_fee;
    waste -= m_bump_fee_discount;
    if (GetChange(min_viable_change, change_fee) != 0) {
        waste += change_cost;
    } else {
        // No change output: whatever the inputs bring above the target goes to the fee.
        const CAmount selected_effective_value{m_use_effective_value ? GetSelectedEffectiveValue() : GetSelectedValue()};
        Assert(selected_effective_value >= m_target);
        waste += selected_effective_value - m_target;
    }
    m_waste = waste;
}

CAmount SelectionResult::GetWaste() const
{
    return *Assert(m_waste);
}

bool SelectionResult::operator<(SelectionResult other) const
{
    Assert(m_waste.has_value());
    Assert(other.m_waste.has_value());
    if (*m_waste == *other.m_waste) return m_selected_inputs.size() > other.m_selected_inputs.size();
    return *m_waste < *other.m_waste;
}

std::vector<std::shared_ptr<COutput>> SelectionResult::GetShuffledInputVector() const
{
    std::vector<std::shared_ptr<COutput>> coins{m_selected_inputs.begin(), m_selected_inputs.end()};
    // A fresh generator: the input order must not be predictable from the run's seeded one.
    FastRandomContext rng;
    std::shuffle(coins.begin(), coins.end(), rng);
    return coins;
}

CAmount RandomChangeTarget(CAmount payment_value, CAmount change_fee, FastRandomContext& rng)
{
    if (payment_value <= 25'000) return change_fee + CHANGE_LOWER;
    const CAmount upper{std::min(2 * payment_value, CHANGE_UPPER)};
    return change_fee + CHANGE_LOWER + rng.Below(upper - CHANGE_LOWER);
}

util::Result<SelectionResult> MaxWeightError()
{
    return util::Error{util::TranslateLiteral({"The inputs size exceeds the maximum weight. Please try sending a smaller amount or manually consolidating your wallet's UTXOs", &g_translation_hook})};
}

template <typename Pool>
util::Result<SelectionResult> SelectByBranchAndBound(Pool& utxo_pool, CAmount selection_target,
                                                     CAmount cost_of_change, int max_selection_weight)
{
    SelectionResult result{selection_target, SelectionMethod::BNB};

    // The value of the undecided entries, at utxo_pool_index and after it.
    CAmount available_value{0};
    for (const auto& element : utxo_pool) {
        const OutputGroup& utxo{GroupOf(element)};
        Assert(utxo.GetSelectionAmount() > 0);
        available_value += utxo.GetSelectionAmount();
    }
    if (utxo_pool.empty() || available_value < selection_target) return util::Error{};

    std::sort(utxo_pool.begin(), utxo_pool.end(), OnGroups(BranchAndBoundOrder));
    // Waste only grows with more inputs when they cost more now than later; only then is it a bound.
    const bool fee_rate_high{GroupOf(utxo_pool[0]).fee > GroupOf(utxo_pool[0]).long_term_fee};

    std::vector<size_t> curr_selection;
    CAmount curr_value{0};
    CAmount curr_waste{0};
    int64_t curr_weight{0};
    std::vector<size_t> best_selection;
    CAmount best_waste{MAX_MONEY};
    bool weight_exceeded{false};
    size_t utxo_pool_index{0};

    for (size_t step{0}; step < TOTAL_TRIES; ++step) {
        bool backtrack{false};
        if (curr_value + available_value < selection_target || curr_value > selection_target + cost_of_change ||
            (curr_waste > best_waste && fee_rate_high)) {
            backtrack = true;
        } else if (curr_weight > max_selection_weight) {
            weight_exceeded = true;
            backtrack = true;
        } else if (curr_value >= selection_target) {
            const CAmount waste{curr_waste + (curr_value - selection_target)};
            // At equal waste the later solution replaces the earlier one.
            if (waste <= best_waste) {
                best_selection = curr_selection;
                best_waste = waste;
            }
            backtrack = true;
        }

        if (backtrack) {
            if (curr_selection.empty()) break;
            // Walk back to the last selected entry, returning the skipped ones to the available value.
            for (--utxo_pool_index; utxo_pool_index > curr_selection.back(); --utxo_pool_index) {
                available_value += GroupOf(utxo_pool[utxo_pool_index]).GetSelectionAmount();
            }
            Assert(utxo_pool_index == curr_selection.back());
            const OutputGroup& deselected{GroupOf(utxo_pool[utxo_pool_index])};
            curr_value -= deselected.GetSelectionAmount();
            curr_waste -= WasteOf(deselected);
            curr_weight -= deselected.m_weight;
            curr_selection.pop_back();
        } else {
            const OutputGroup& utxo{GroupOf(utxo_pool[utxo_pool_index])};
            available_value -= utxo.GetSelectionAmount();
            // An entry equal to the one just left out would only repeat the omission branch's selections.
            const bool repeats_omitted{!curr_selection.empty() && curr_selection.back() != utxo_pool_index - 1 &&
                                       utxo.GetSelectionAmount() == GroupOf(utxo_pool[utxo_pool_index - 1]).GetSelectionAmount() &&
                                       utxo.fee == GroupOf(utxo_pool[utxo_pool_index - 1]).fee};
            if (!repeats_omitted) {
                curr_selection.push_back(utxo_pool_index);
                curr_value += utxo.GetSelectionAmount();
                curr_waste += WasteOf(utxo);
                curr_weight += utxo.m_weight;
            }
        }
        ++utxo_pool_index;
    }

    if (best_selection.empty()) return weight_exceeded ? MaxWeightError() : util::Error{};

    for (const size_t index : best_selection) result.AddGroup(GroupOf(utxo_pool[index]));
    result.ComputeWaste(cost_of_change, cost_of_change, 0);
    Assert(best_waste == result.GetWaste());
    return result;
}

template <typename Pool>
util::Result<SelectionResult> SelectByCoinGrinder(Pool& utxo_pool, CAmount selection_target,
                                                  CAmount change_target, int max_selection_weight)
{
    std::sort(utxo_pool.begin(), utxo_pool.end(), OnGroups(CoinGrinderOrder));
    const size_t pool_size{utxo_pool.size()};

    // lookahead[i]: the amount of all entries after i; min_tail_weight[i]: the lightest entry after i.
    std::vector<CAmount> lookahead(pool_size);
    std::vector<int> min_tail_weight(pool_size);
    CAmount total_available{0};
    int min_group_weight{std::numeric_limits<int>::max()};
    for (size_t i{pool_size}; i-- > 0;) {
        lookahead[i] = total_available;
        min_tail_weight[i] = min_group_weight;
        total_available += GroupOf(utxo_pool[i]).GetSelectionAmount();
        min_group_weight = std::min(min_group_weight, GroupOf(utxo_pool[i]).m_weight);
    }
    const CAmount total_target{selection_target + change_target};
    if (total_available < total_target || pool_size == 0) return util::Error{};

    SelectionResult result{selection_target, SelectionMethod::CG};
    std::vector<size_t> curr_selection;
    CAmount curr_amount{0};
    int64_t curr_weight{0};
    std::vector<size_t> best_selection;
    int64_t best_weight{max_selection_weight};
    CAmount best_amount{MAX_MONEY};
    bool weight_exceeded{false};
    size_t tries{0};
    size_t next{0};

    const auto deselect_last{[&] {
        const OutputGroup& group{GroupOf(utxo_pool[curr_selection.back()])};
        curr_amount -= group.GetSelectionAmount();
        curr_weight -= group.m_weight;
        curr_selection.pop_back();
    }};

    bool done{false};
    while (!done) {
        bool should_cut{false};
        bool should_shift{false};

        const OutputGroup& added{GroupOf(utxo_pool[next])};
        curr_selection.push_back(next);
        curr_amount += added.GetSelectionAmount();
        curr_weight += added.m_weight;
        const size_t tail{next};
        ++tries;

        // A heavier last entry may still be swapped for a lighter one after it: shift rather than cut.
        const bool tail_is_lightest{added.m_weight <= min_tail_weight[tail]};
        if (curr_amount + lookahead[tail] < total_target) {
            should_cut = true;
        } else if (curr_weight > best_weight) {
            if (curr_weight > max_selection_weight) weight_exceeded = true;
            (tail_is_lightest ? should_cut : should_shift) = true;
        } else if (curr_amount >= total_target) {
            should_shift = true;
            if (curr_weight < best_weight || (curr_weight == best_weight && curr_amount < best_amount)) {
                best_selection = curr_selection;
                best_weight = curr_weight;
                best_amount = curr_amount;
            }
        } else if (!best_selection.empty()) {
            // The missing amount in multiples of the last entry, each at the lightest weight still to come.
            // 128 bits: the last entry's sentinel weight times a large multiple must not overflow.
            const CAmount missing{total_target - curr_amount};
            const CAmount multiples{(missing + added.GetSelectionAmount() - 1) / added.GetSelectionAmount()};
            if (curr_weight + static_cast<__int128>(min_tail_weight[tail]) * multiples > best_weight) {
                (tail_is_lightest ? should_cut : should_shift) = true;
            }
        }

        if (tries >= TOTAL_TRIES) {
            result.SetSearchCompleted(false);
            break;
        }

        next = tail + 1;
        if (next == pool_size) should_cut = true;

        if (should_cut) {
            deselect_last();
            should_shift = true;
        }
        while (should_shift) {
            if (curr_selection.empty()) {
                done = true;
                break;
            }
            next = curr_selection.back() + 1;
            deselect_last();
            should_shift = false;
            // An entry of the same amount as the one just left out can only repeat or worsen its selections.
            while (GroupOf(utxo_pool[next - 1]).GetSelectionAmount() == GroupOf(utxo_pool[next]).GetSelectionAmount()) {
                if (next >= pool_size - 1) {
                    should_shift = true;
                    break;
                }
                ++next;
            }
        }
    }

    result.SetSelectionsEvaluated(tries);
    if (best_selection.empty()) return weight_exceeded ? MaxWeightError() : util::Error{};
    for (const size_t index : best_selection) result.AddGroup(GroupOf(utxo_pool[index]));
    return result;
}

template <typename Pool>
util::Result<SelectionResult> SelectBySingleRandomDraw(Pool& utxo_pool, CAmount target_value,
                                                       CAmount change_fee, FastRandomContext& rng, int max_selection_weight)
{
    SelectionResult result{target_value, SelectionMethod::SRD};
    // The change must be worth an output.
    const CAmount goal{target_value + change_fee + CHANGE_LOWER};

    std::vector<size_t> indexes(utxo_pool.size());
    std::iota(indexes.begin(), indexes.end(), 0);
    std::shuffle(indexes.begin(), indexes.end(), rng);

    // The heap holds pointers to the pool's groups, which stay put: the same comparisons move them
    // as they would move copies, and a pool of many coins is not copied group by group.
    const auto larger_amount{[](const OutputGroup* a, const OutputGroup* b) { return a->GetSelectionAmount() > b->GetSelectionAmount(); }};
    std::priority_queue<const OutputGroup*, std::vector<const OutputGroup*>, decltype(larger_amount)> drawn{larger_amount};
    CAmount drawn_amount{0};
    int64_t drawn_weight{0};
    bool weight_exceeded{false};
    for (const size_t index : indexes) {
        const OutputGroup& group{GroupOf(utxo_pool[index])};
        drawn.push(&group);
        drawn_amount += group.GetSelectionAmount();
        drawn_weight += group.m_weight;
        if (drawn_weight > max_selection_weight) {
            weight_exceeded = true;
            // The smallest drawn groups give the least amount per unit of weight given up.
            do {
                drawn_amount -= drawn.top()->GetSelectionAmount();
                drawn_weight -= drawn.top()->m_weight;
                drawn.pop();
            } while (!drawn.empty() && drawn_weight > max_selection_weight);
        }
        if (drawn_amount >= goal) {
            for (; !drawn.empty(); drawn.pop()) result.AddGroup(*drawn.top());
            return result;
        }
    }
    return weight_exceeded ? MaxWeightError() : util::Error{};
}

namespace {

/** The first pass draws the groups in blocks of this many coin flips. */
constexpr size_t FLIP_BLOCK{63};
constexpr int SUBSET_SUM_REPETITIONS{1000};

/**
 * False only when no subset of the groups reaches target within the weight, so that no pass of the
 * subset sum can ever change its answer. A subset's groups of positive amount alone reach at least
 * as far with no more weight (weights are never negative), and no such subset beats the fractional
 * relaxation: the free groups whole, then the most amount per weight first, the last one in part.
 */
bool SomeSubsetReaches(const std::vector<CAmount>& amounts, const std::vector<int>& weights, CAmount target,
                       int max_selection_weight)
{
    using Wide = __int128;
    // A pass records a sum only after taking a group in; below these its other rules would matter.
    if (target <= 0 || max_selection_weight < 0) return true;
    // A witness first, as cheap as one look at each group: the positive groups in their order, as
    // many as fit. A payment that a wallet's coins can make usually reaches at once.
    {
        Wide sum{0};
        int64_t weight{0};
        for (size_t i{0}; i < amounts.size(); ++i) {
            if (weights[i] < 0) return true;
            if (amounts[i] <= 0 || weight + weights[i] > max_selection_weight) continue;
            sum += amounts[i];
            weight += weights[i];
            if (sum >= target) return true;
        }
    }
    Wide free_total{0};
    Wide costly_total{0};
    CAmount largest{0};
    int lightest{std::numeric_limits<int>::max()};
    std::vector<size_t> costly;
    for (size_t i{0}; i < amounts.size(); ++i) {
        if (weights[i] < 0) return true;
        if (amounts[i] <= 0) continue;
        if (weights[i] == 0) {
            free_total += amounts[i];
        } else {
            costly.push_back(i);
            costly_total += amounts[i];
            largest = std::max(largest, amounts[i]);
            lightest = std::min(lightest, weights[i]);
        }
    }
    if (free_total >= target) return true;
    if (costly.empty()) return false;
    // Cheaper and often enough: no more groups fit than the lightest allows, none above the largest.
    const Wide most_that_fit{max_selection_weight / lightest};
    if (free_total + std::min(costly_total, most_that_fit * largest) < target) return false;
    std::sort(costly.begin(), costly.end(), [&](size_t a, size_t b) {
        return Wide{amounts[a]} * weights[b] > Wide{amounts[b]} * weights[a];
    });
    Wide bound{free_total};
    int64_t room{max_selection_weight};
    for (const size_t i : costly) {
        if (weights[i] <= room) {
            bound += amounts[i];
            room -= weights[i];
        } else {
            bound += Wide{amounts[i]} * room / weights[i];
            break;
        }
        if (bound >= target) return true;
    }
    return bound >= target;
}

/** The subset sum over the groups' selection amounts and weights, in the groups' order; reachable
 *  is what SomeSubsetReaches answers for them. */
void ApproximateSubsetSumOf(FastRandomContext& rng, const std::vector<CAmount>& amounts, const std::vector<int>& weights,
                            CAmount total_lower, CAmount target, std::vector<char>& best, CAmount& best_sum,
                            int max_selection_weight, bool reachable)
{
    const size_t count{amounts.size()};
    if (!reachable) {
        // Every pass would end where it began, leaving every group and total_lower. The
        // generator still moves past the coin flips of every pass (one per group), so it goes on
        // to the later methods as the passes would leave it.
        best.assign(count, true);
        best_sum = total_lower;
        if (total_lower != target) rng.SkipBits(uint64_t{SUBSET_SUM_REPETITIONS} * count);
        return;
    }
    // The first pass draws the groups in blocks; the smallest amount and the largest weight of
    // each block tell at once when no group of the block can change the pass (see below).
    constexpr size_t BLOCK{FLIP_BLOCK};
    const size_t blocks{(count + BLOCK - 1) / BLOCK};
    std::vector<CAmount> block_min_amount(blocks, std::numeric_limits<CAmount>::max());
    std::vector<int> block_max_weight(blocks, std::numeric_limits<int>::min());
    for (size_t i{0}; i < count; ++i) {
        block_min_amount[i / BLOCK] = std::min(block_min_amount[i / BLOCK], amounts[i]);
        block_max_weight[i / BLOCK] = std::max(block_max_weight[i / BLOCK], weights[i]);
    }

    best.assign(count, true);
    // Locals and raw pointers: the flag stores would otherwise force the other values to be
    // reloaded from memory on each group.
    CAmount best_total{total_lower};
    std::vector<char> included(count);
    // The groups a first pass kept: the flags to clear before the next pass.
    std::vector<size_t> kept;
    bool all_flags_dirty{false};
    const CAmount* const amount_of{amounts.data()};
    const int* const weight_of{weights.data()};
    char* const is_included{included.data()};
    CAmount total{0};
    int64_t weight{0};
    bool reached{false};
    // Includes group i; a sum that reaches the target is recorded and taken back, as later groups
    // may reach it with less.
    const auto include{[&](size_t i) {
        total += amount_of[i];
        weight += weight_of[i];
        is_included[i] = true;
        if (total >= target && weight <= max_selection_weight) {
            reached = true;
            if (total < best_total) {
                best_total = total;
                best = included;
            }
            total -= amount_of[i];
            weight -= weight_of[i];
            is_included[i] = false;
        } else {
            kept.push_back(i);
        }
    }};
    for (int repetition{0}; repetition < SUBSET_SUM_REPETITIONS && best_total != target; ++repetition) {
        if (all_flags_dirty) {
            std::fill(included.begin(), included.end(), false);
            all_flags_dirty = false;
        } else {
            for (const size_t i : kept) is_included[i] = false;
        }
        kept.clear();
        total = 0;
        weight = 0;
        reached = false;
        // The first pass takes each group by a coin flip. Bits(n) hands out the same bits as n
        // calls of Bits(1), lowest first; walking only the set bits spares a branch on each flip.
        for (size_t start{0}; start < count; start += BLOCK) {
            uint64_t flips{rng.Bits(static_cast<int>(std::min<size_t>(BLOCK, count - start)))};
            if (flips == 0) continue;
            // A group whose amount reaches both the target and the best sum from here, within the
            // weight, is recorded as nothing and taken back: it only marks the target reached.
            // When the block's extremes say that of every group in it, the block changes nothing else.
            const size_t block{start / BLOCK};
            if (block_min_amount[block] >= std::max(target - total, best_total - total) &&
                block_max_weight[block] <= max_selection_weight - weight) {
                reached = true;
                continue;
            }
            for (; flips != 0; flips &= flips - 1) {
                include(start + static_cast<size_t>(std::countr_zero(flips)));
            }
        }
        if (reached) continue;
        // The second pass takes every group not yet taken.
        all_flags_dirty = true;
        for (size_t i{0}; i < count; ++i) {
            if (!is_included[i]) include(i);
        }
    }
    best_sum = best_total;
}

} // namespace

void ApproximateSubsetSum(FastRandomContext& rng, const std::vector<OutputGroup>& groups, CAmount total_lower,
                          CAmount target, std::vector<char>& best, CAmount& best_sum, int max_selection_weight)
{
    // Flat copies keep the repeated passes on two small arrays instead of the groups.
    std::vector<CAmount> amounts(groups.size());
    std::vector<int> weights(groups.size());
    for (size_t i{0}; i < groups.size(); ++i) {
        amounts[i] = groups[i].GetSelectionAmount();
        weights[i] = groups[i].m_weight;
    }
    ApproximateSubsetSumOf(rng, amounts, weights, total_lower, target, best, best_sum, max_selection_weight,
                           SomeSubsetReaches(amounts, weights, target, max_selection_weight));
}

template <typename Pool>
util::Result<SelectionResult> KnapsackSolver(Pool& groups, CAmount target_value, CAmount change_target,
                                             FastRandomContext& rng, int max_selection_weight)
{
    SelectionResult result{target_value, SelectionMethod::KNAPSACK};
    std::shuffle(groups.begin(), groups.end(), rng);

    bool weight_exceeded{false};
    const OutputGroup* lowest_larger{nullptr};
    // Pointers to the groups, which stay put from here on: a wallet of many coins would copy most of them.
    std::vector<const OutputGroup*> applicable_groups;
    CAmount total_lower{0};
    for (const auto& element : groups) {
        const OutputGroup& group{GroupOf(element)};
        const CAmount amount{group.GetSelectionAmount()};
        if (group.m_weight > max_selection_weight) {
            weight_exceeded = true;
        } else if (amount == target_value) {
            result.AddGroup(group);
            return result;
        } else if (amount < target_value + change_target) {
            applicable_groups.push_back(&group);
            total_lower += amount;
        } else if (!lowest_larger || amount < lowest_larger->GetSelectionAmount()) {
            lowest_larger = &group;
        }
    }

    if (total_lower == target_value) {
        for (const OutputGroup* group : applicable_groups) result.AddGroup(*group);
        if (result.GetWeight() <= max_selection_weight) return result;
        result.Reset();
    }

    if (total_lower < target_value) {
        if (!lowest_larger) return weight_exceeded ? MaxWeightError() : util::Error{};
        result.AddGroup(*lowest_larger);
        return result;
    }

    std::vector<CAmount> amounts(applicable_groups.size());
    std::vector<int> weights(applicable_groups.size());
    const auto flatten{[&] {
        for (size_t i{0}; i < applicable_groups.size(); ++i) {
            amounts[i] = applicable_groups[i]->GetSelectionAmount();
            weights[i] = applicable_groups[i]->m_weight;
        }
    }};
    bool sorted{false};
    const auto sort_groups{[&] {
        // The same comparisons on the pointed-to groups leave them in the order sorting the groups would.
        std::sort(applicable_groups.begin(), applicable_groups.end(),
                  [](const OutputGroup* a, const OutputGroup* b) { return BranchAndBoundOrder(*a, *b); });
        flatten();
        sorted = true;
    }};
    flatten();
    // Whether some subset reaches does not depend on the order. When none does, neither does the
    // search's answer (every group, total_lower), and the groups are sorted only for the log.
    const bool reachable{SomeSubsetReaches(amounts, weights, target_value, max_selection_weight)};
    if (reachable) sort_groups();
    std::vector<char> best;
    CAmount best_sum;
    ApproximateSubsetSumOf(rng, amounts, weights, total_lower, target_value, best, best_sum, max_selection_weight, reachable);
    if (best_sum != target_value && total_lower >= target_value + change_target) {
        const CAmount with_change{target_value + change_target};
        ApproximateSubsetSumOf(rng, amounts, weights, total_lower, with_change, best, best_sum, max_selection_weight,
                               reachable && SomeSubsetReaches(amounts, weights, with_change, max_selection_weight));
    }

    // A subset that leaves change too small to keep loses to the single larger group.
    if (lowest_larger && ((best_sum != target_value && best_sum < target_value + change_target) ||
                          lowest_larger->GetSelectionAmount() <= best_sum)) {
        result.AddGroup(*lowest_larger);
        return result;
    }

    // Weighed before it is put together: a subset too heavy to use (a dust pool's every group) is
    // never built only to be dropped.
    int64_t subset_weight{0};
    for (size_t i{0}; i < applicable_groups.size(); ++i) {
        if (best[i]) subset_weight += weights[i];
    }
    if (subset_weight > max_selection_weight) {
        if (!lowest_larger) return MaxWeightError();
        result.AddGroup(*lowest_larger);
    } else {
        for (size_t i{0}; i < applicable_groups.size(); ++i) {
            if (best[i]) result.AddGroup(*applicable_groups[i]);
        }
    }

    if (GetLogger().AcceptsCategoryLevel(KXLog::SELECTCOINS, KXLog::Level::Debug)) {
        // Unsorted only when every flag is set, so the flags need no reordering.
        if (!sorted) sort_groups();
        std::string subset{"Coin selection best subset: "};
        for (size_t i{0}; i < applicable_groups.size(); ++i) {
            if (best[i]) subset += FormatAmount(applicable_groups[i]->m_value) + " ";
        }
        LogDebug(KXLog::SELECTCOINS, "%stotal %s\n", subset, FormatAmount(best_sum));
    }
    return result;
}

template util::Result<SelectionResult> SelectByBranchAndBound(std::vector<OutputGroup>&, CAmount, CAmount, int);
template util::Result<SelectionResult> SelectByBranchAndBound(std::vector<const OutputGroup*>&, CAmount, CAmount, int);
template util::Result<SelectionResult> SelectByCoinGrinder(std::vector<OutputGroup>&, CAmount, CAmount, int);
template util::Result<SelectionResult> SelectByCoinGrinder(std::vector<const OutputGroup*>&, CAmount, CAmount, int);
template util::Result<SelectionResult> SelectBySingleRandomDraw(std::vector<OutputGroup>&, CAmount, CAmount, FastRandomContext&, int);
template util::Result<SelectionResult> SelectBySingleRandomDraw(std::vector<const OutputGroup*>&, CAmount, CAmount, FastRandomContext&, int);
template util::Result<SelectionResult> KnapsackSolver(std::vector<OutputGroup>&, CAmount, CAmount, FastRandomContext&, int);
template util::Result<SelectionResult> KnapsackSolver(std::vector<const OutputGroup*>&, CAmount, CAmount, FastRandomContext&, int);

} // namespace wallet
