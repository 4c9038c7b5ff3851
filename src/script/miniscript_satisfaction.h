// Candidate witness stacks of miniscript satisfaction: what one way of satisfying or
// dissatisfying a node pushes, with its availability, signature, malleability and canonical
// marks, and the concatenation and choice rules that combine children's candidates.
// Used by miniscript::Node::ProduceInput. Plain values; the five constants are read-only.
#ifndef ZELTAR_SCRIPT_MINISCRIPT_SATISFACTION_H
#define ZELTAR_SCRIPT_MINISCRIPT_SATISFACTION_H

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace miniscript {

/** Whether a witness can be produced; MAYBE is for satisfiers that can only estimate. */
enum class Availability : uint32_t {
    NO = 0,
    YES = 1,
    MAYBE = 2,
};

namespace internal {

/** One candidate witness; elements in push order, so the last one is on top when the script starts. */
struct SatisfactionStack {
    Availability available{Availability::YES};
    bool has_sig{false};
    /** A third party could turn it into another valid witness. */
    bool malleable{false};
    /** A form that satisfaction never needs; only the consistency checks read it. */
    bool non_canon{false};
    /** Witness bytes, each element counting its length + 1; the largest value when unavailable. */
    size_t size{0};
    std::vector<std::vector<unsigned char>> stack;

    SatisfactionStack() = default;
    /** One available element. */
    explicit SatisfactionStack(std::vector<unsigned char> element)
        : size{element.size() + 1}, stack{std::move(element)} {}

    /** NO also empties the stack, clears the marks and makes the size the largest value. */
    SatisfactionStack& SetAvailable(Availability avail) &;
    SatisfactionStack&& SetAvailable(Availability avail) && { return std::move(SetAvailable(avail)); }
    SatisfactionStack& SetHasSig() & { has_sig = true; return *this; }
    SatisfactionStack&& SetHasSig() && { return std::move(SetHasSig()); }
    SatisfactionStack& SetNonCanon() & { non_canon = true; return *this; }
    SatisfactionStack&& SetNonCanon() && { return std::move(SetNonCanon()); }
    SatisfactionStack& SetMalleable(bool x = true) & { malleable = x; return *this; }
    SatisfactionStack&& SetMalleable(bool x = true) && { return std::move(SetMalleable(x)); }

    /** a's elements then b's: b serves the script that runs first. */
    friend SatisfactionStack operator+(SatisfactionStack a, SatisfactionStack b);
    /** The better alternative; a wins ties. */
    friend SatisfactionStack operator|(SatisfactionStack a, SatisfactionStack b);
};

/**
 * The choice a | b without building anything: applies the malleable marks of the choice to a and
 * b (when neither has a signature) and tells whether b wins.
 */
bool SecondWins(SatisfactionStack& a, SatisfactionStack& b);

/**
 * The tables of MULTI, MULTI_A and THRESH: best(j) is the best stack that appends to start, for
 * every item in order, either the item's skip stack or its take stack, taking exactly j of them.
 * Choices depend on sizes and flags alone, so the table holds no elements: it keeps the choices
 * and builds only the stacks asked for. n items cost O(n^2) choices and O(n) elements per build,
 * where building every entry's elements would cost O(n^3).
 */
class CountTable
{
public:
    CountTable(SatisfactionStack start, std::vector<SatisfactionStack> skip, std::vector<SatisfactionStack> take);

    /** best(j) without its elements; j up to the number of items. */
    const SatisfactionStack& Best(size_t j) const { return m_best[j]; }
    /** The elements of best(j), under the flags, size and availability of meta (best(j), maybe marked since). */
    SatisfactionStack Build(size_t j, SatisfactionStack meta) const;

private:
    SatisfactionStack m_start;
    std::vector<SatisfactionStack> m_skip;
    std::vector<SatisfactionStack> m_take;
    std::vector<SatisfactionStack> m_best;
    /** m_took[i][j]: the best stack for count j after item i takes the item. */
    std::vector<std::vector<bool>> m_took;
};

/** The best dissatisfaction and the best satisfaction of one node. */
struct InputResult {
    SatisfactionStack nsat;
    SatisfactionStack sat;
};

/** No element. */
extern const SatisfactionStack EMPTY_STACK;
/** Unavailable. */
extern const SatisfactionStack INVALID_STACK;
/** One empty element. */
extern const SatisfactionStack ZERO_ELEM;
/** 32 zero bytes: any 32 bytes would do, so a third party can change it. */
extern const SatisfactionStack ZERO32_ELEM;
/** The byte 0x01. */
extern const SatisfactionStack ONE_ELEM;

} // namespace internal
} // namespace miniscript

#endif // ZELTAR_SCRIPT_MINISCRIPT_SATISFACTION_H
