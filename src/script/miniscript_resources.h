// The resource records every miniscript node caches: op counts, stack bounds and witness sizes,
// each with one figure for the best satisfaction and one for the dissatisfaction, and the two
// small algebras (optional counts, stack effects) that combine children's records.
// Used by miniscript::Node and the wallet's size estimates. Plain values.
#ifndef ZELTAR_SCRIPT_MINISCRIPT_RESOURCES_H
#define ZELTAR_SCRIPT_MINISCRIPT_RESOURCES_H

#include <algorithm>
#include <cstdint>

namespace miniscript::internal {

/** A count that may be absent: absent means no such witness exists. */
struct OptCount {
    bool valid{false};
    uint32_t value{0};

    constexpr OptCount() = default;
    constexpr OptCount(uint32_t v) : valid{true}, value{v} {}

    /** Present only when both are; 32-bit arithmetic. */
    friend constexpr OptCount operator+(OptCount a, OptCount b)
    {
        if (!a.valid || !b.valid) return {};
        return a.value + b.value;
    }
    constexpr bool operator==(const OptCount&) const = default;
};

/** The worse of two alternatives: an absent operand is ignored; values compare unsigned. */
constexpr OptCount MaxIntEither(OptCount a, OptCount b)
{
    if (!a.valid) return b;
    if (!b.valid) return a;
    return std::max(a.value, b.value);
}

/**
 * A bound on a set of execution paths: netdiff is how many more stack elements there are before
 * the script than after it, exec how far the stack can rise during it above its final size.
 * Default-constructed it is invalid: the empty set of paths.
 */
struct StackEffect {
    bool valid{false};
    int32_t netdiff{0};
    int32_t exec{0};

    constexpr StackEffect() = default;
    constexpr StackEffect(int32_t in_netdiff, int32_t in_exec) : valid{true}, netdiff{in_netdiff}, exec{in_exec} {}

    /** a followed by b (written a ; b). */
    friend constexpr StackEffect operator+(StackEffect a, StackEffect b)
    {
        if (!a.valid || !b.valid) return {};
        return {a.netdiff + b.netdiff, std::max(b.exec, a.exec + b.netdiff)};
    }
    /** Either path; an invalid operand is ignored. */
    friend constexpr StackEffect operator|(StackEffect a, StackEffect b)
    {
        if (!a.valid) return b;
        if (!b.valid) return a;
        return {std::max(a.netdiff, b.netdiff), std::max(a.exec, b.exec)};
    }
    constexpr bool operator==(const StackEffect&) const = default;
};

/** One push; OP_DUP, OP_SIZE, OP_IFDUP on a nonzero value. */
inline constexpr StackEffect STACK_PUSH{-1, 0};
/** The empty script; hashing opcodes, the lock checks, OP_0NOTEQUAL, OP_IFDUP on zero. */
inline constexpr StackEffect STACK_NOTHING{0, 0};
/** OP_IF/OP_NOTIF, two-operand operators, OP_EQUAL, OP_CHECKSIG, OP_VERIFY. */
inline constexpr StackEffect STACK_POP{1, 1};
/** OP_EQUALVERIFY. */
inline constexpr StackEffect STACK_POP2{2, 2};

/** Non-push opcodes, and the most keys of executed OP_CHECKMULTISIG(VERIFY) per path kind. */
struct OpsInfo {
    uint32_t count{0};
    OptCount sat;
    OptCount dsat;
};

struct StackInfo {
    StackEffect sat;
    StackEffect dsat;
};

/** Most witness bytes (an element of n bytes counting n + 1), the script itself excluded. */
struct WitnessInfo {
    OptCount sat;
    OptCount dsat;
};

} // namespace miniscript::internal

#endif // ZELTAR_SCRIPT_MINISCRIPT_RESOURCES_H
