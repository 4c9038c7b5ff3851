// Miniscript's static side: the two script contexts, the 27 fragments, the type (a set of
// correctness and malleability properties) and the per-fragment rules for types and script
// lengths. Used by the miniscript node, its parsers and encoders. Pure functions over values.
#ifndef ZELTAR_SCRIPT_MINISCRIPT_TYPE_H
#define ZELTAR_SCRIPT_MINISCRIPT_TYPE_H

#include <util/check.h>

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string_view>
#include <vector>

namespace miniscript {

/** The script kind a whole tree is built for; every node of a tree carries the same value. */
enum class MiniscriptContext : uint32_t {
    P2WSH = 0,
    TAPSCRIPT = 1,
};

/** Only the two defined contexts occur; anything else is a broken invariant and aborts. */
constexpr bool IsTapscript(MiniscriptContext ms_ctx)
{
    switch (ms_ctx) {
    case MiniscriptContext::P2WSH: return false;
    case MiniscriptContext::TAPSCRIPT: return true;
    }
    Assert(false);
    return false;
}

/** Largest script of a context: the standard P2WSH script bound, and the largest tapscript
 *  leaf that still fits a block once its control block and witness are counted. */
constexpr size_t MaxScriptBytes(MiniscriptContext ms_ctx)
{
    return IsTapscript(ms_ctx) ? 329482 : 3600;
}

/** Limits of the satisfaction checks: ops and witness elements bind in P2WSH only, the execution
 *  stack in tapscript only. */
static constexpr uint32_t MAX_OPS_PER_P2WSH_SCRIPT = 201;
static constexpr uint32_t MAX_P2WSH_STACK_ELEMS = 100;
static constexpr uint32_t MAX_TAPSCRIPT_EXEC_STACK = 1000;

/** Numbered in this order; the numbers reach stored descriptors through the encoders. */
enum class Fragment : uint32_t {
    CONST_0,
    CONST_1,
    PK_K,
    PK_H,
    OLDER,
    AFTER,
    SHA256,
    HASH256,
    RIPEMD160,
    HASH160,
    A_WRAPPER,
    S_WRAPPER,
    C_WRAPPER,
    D_WRAPPER,
    V_WRAPPER,
    J_WRAPPER,
    N_WRAPPER,
    AND_V,
    AND_B,
    OR_B,
    OR_C,
    OR_D,
    OR_I,
    ANDOR,
    THRESH,
    MULTI,
    MULTI_A,
};

/**
 * A set of type properties, one bit each. The empty set marks an invalid expression.
 * Bits 0-12 are the letters B V K W z o n d u e f s m (written "Bz"_mst); bits 13-18 have the
 * names expensive, rel_time, rel_height, abs_time, abs_height and no_mix below.
 */
class Type
{
public:
    constexpr Type() = default;
    constexpr explicit Type(uint32_t flags) : m_flags{flags} {}

    constexpr uint32_t Bits() const { return m_flags; }

    constexpr Type operator|(Type other) const { return Type{m_flags | other.m_flags}; }
    constexpr Type operator&(Type other) const { return Type{m_flags & other.m_flags}; }
    /** Has every property of other. */
    constexpr bool operator<<(Type other) const { return (other.m_flags & ~m_flags) == 0; }
    constexpr bool operator==(const Type&) const = default;
    /** Itself when the condition holds, else the empty type: the rules read "p if ...". */
    constexpr Type If(bool condition) const { return condition ? *this : Type{}; }

private:
    uint32_t m_flags{0};
};

/** The letters of bits 0-12; any other character is rejected at compile time. */
consteval Type operator""_mst(const char* letters, size_t len)
{
    constexpr std::string_view ALPHABET{"BVKWzondufesm"};
    uint32_t flags = 0;
    for (size_t i = 0; i < len; ++i) {
        const size_t bit = ALPHABET.find(letters[i]);
        if (bit == std::string_view::npos) throw std::logic_error("unknown miniscript type letter");
        flags |= uint32_t{1} << bit;
    }
    return Type{flags};
}

/** The script does not end in an opcode with a VERIFY form, so "v:" appends OP_VERIFY. */
inline constexpr Type expensive{uint32_t{1} << 13};
/** Contains a relative lock in time units (bit 22 of the sequence value set). */
inline constexpr Type rel_time{uint32_t{1} << 14};
/** Contains a relative lock in blocks. */
inline constexpr Type rel_height{uint32_t{1} << 15};
/** Contains an absolute lock by time (at least 500000000). */
inline constexpr Type abs_time{uint32_t{1} << 16};
/** Contains an absolute lock by height. */
inline constexpr Type abs_height{uint32_t{1} << 17};
/** No single satisfaction needs both a time and a height lock of the same kind. */
inline constexpr Type no_mix{uint32_t{1} << 18};

namespace internal {

/**
 * The count checks of a fragment's arguments, in the order data length, k, children, keys;
 * the first violation raises NonFatalCheckError. Nodes run them before anything reads k.
 */
void CheckFragmentArguments(Fragment fragment, uint32_t k, size_t data_size, size_t n_subs, size_t n_keys, MiniscriptContext ms_ctx);

/**
 * Type of a node from its children's types x, y, z (empty where absent) and, for THRESH, the
 * list of all children's types. Runs CheckFragmentArguments first.
 */
Type ComputeType(Fragment fragment, Type x, Type y, Type z, const std::vector<Type>& sub_types, uint32_t k,
                 size_t data_size, size_t n_subs, size_t n_keys, MiniscriptContext ms_ctx);

/** The empty type when no basic type is set; raises NonFatalCheckError on a broken invariant. */
Type SanitizeType(Type e);

/** Script bytes of a node, from the summed script lengths of its children. */
size_t FragmentScriptSize(Fragment fragment, Type first_sub_type, size_t subs_script_len, uint32_t k, size_t n_subs,
                          size_t n_keys, MiniscriptContext ms_ctx);

} // namespace internal
} // namespace miniscript

#endif // ZELTAR_SCRIPT_MINISCRIPT_TYPE_H
