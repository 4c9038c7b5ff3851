/*
 * Works out, for one miniscript node at a time, which type properties it has and how many script
 * bytes it takes, from values its children have already produced. ComputeType first lets
 * CheckFragmentArguments reject impossible arguments, then applies one rule per fragment and
 * passes THRESH on to ThreshType. A child of the wrong kind raises no error here: the rule leaves
 * out the basic type letter, and SanitizeType turns such a remainder into the empty type. The
 * functions keep no state, so children must be computed before their parent.
 */
#include <script/miniscript_type.h>

#include <script/opcodes.h>
#include <script/scriptnum.h>

namespace miniscript::internal {
namespace {

// Parents carry these four bits up from their children, so Mix can see a clash between locks that
// sit deep in different branches.
constexpr Type LOCKS{rel_time | rel_height | abs_time | abs_height};

/** A satisfaction of both a and b would need a time lock and a height lock of one kind. */
constexpr bool Mix(Type a, Type b)
{
    // A transaction has one lock time and an input has one sequence number, each read either as a
    // time or as a height, so both kinds can't be met at once. A relative and an absolute lock use
    // different fields and don't clash.
    return (a << rel_time && b << rel_height) || (a << rel_height && b << rel_time) ||
           (a << abs_time && b << abs_height) || (a << abs_height && b << abs_time);
}

/** Bytes of the push CScript::operator<< writes for a non-negative number. */
size_t PushLength(uint32_t value)
{
    // 0 and 1 to 16 have one-byte opcodes. Larger numbers need a length byte plus the number,
    // whose top bit is the sign: 17 takes 2 bytes, 128 takes 3 and 500000000 takes 5.
    if (value <= 16) return 1;
    return 1 + CScriptNum::serialize(value).size();
}

Type ThreshType(const std::vector<Type>& sub_types, uint32_t k)
{
    const size_t n = sub_types.size();
    // Sum of the elements the children take, where 2 stands for "more than one, or unknown". It is
    // 1 only if one child takes one element and the others take none.
    size_t args = 0;
    size_t num_s = 0;
    bool all_e = true;
    bool all_m = true;
    Type acc{no_mix};
    for (size_t i = 0; i < n; ++i) {
        const Type t = sub_types[i];
        // The first child has no earlier result to work around; each later one finds the running
        // sum on the stack, hence W. d lets a child be left out, and u makes a satisfied child
        // yield exactly 1, so the sum counts them.
        if (!(t << (i == 0 ? "Bdu"_mst : "Wdu"_mst))) return Type{};
        if (t << "s"_mst) ++num_s;
        args += t << "z"_mst ? 0 : t << "o"_mst ? 1 : 2;
        all_e = all_e && t << "e"_mst;
        all_m = all_m && t << "m"_mst;
        // k of 1 runs one child alone, so no two children's locks ever need to hold together.
        acc = ((acc | t) & LOCKS) | no_mix.If(acc << no_mix && t << no_mix && (k <= 1 || !Mix(acc, t)));
    }
    // A satisfaction without a signature needs k children lacking s, and n - num_s of them exist.
    // For 2 of 3, num_s = 2 leaves one, so s holds; num_s = 1 leaves two, so s is lost but m can
    // still hold (1 + 2 >= 3). e needs s in every child, because satisfying a wrong number of
    // children also dissatisfies the node.
    return "Bdu"_mst | "z"_mst.If(args == 0) | "o"_mst.If(args == 1) | "e"_mst.If(all_e && num_s == n) |
           "m"_mst.If(all_e && all_m && num_s + k >= n) | "s"_mst.If(num_s + k >= n + 1) | acc;
}

} // namespace

void CheckFragmentArguments(Fragment fragment, uint32_t k, size_t data_size, size_t n_subs, size_t n_keys, MiniscriptContext ms_ctx)
{
    switch (fragment) {
    case Fragment::SHA256:
    case Fragment::HASH256: CHECK_NONFATAL(data_size == 32); break;
    case Fragment::RIPEMD160:
    case Fragment::HASH160: CHECK_NONFATAL(data_size == 20); break;
    default: CHECK_NONFATAL(data_size == 0); break;
    }
    switch (fragment) {
    case Fragment::OLDER:
    // 0x7fffffff is the largest number that fits 4 script bytes with the sign bit clear.
    case Fragment::AFTER: CHECK_NONFATAL(k >= 1 && k < 0x80000000UL); break;
    case Fragment::MULTI:
    case Fragment::MULTI_A: CHECK_NONFATAL(k >= 1 && k <= n_keys); break;
    case Fragment::THRESH: CHECK_NONFATAL(k >= 1 && k <= n_subs); break;
    // Fragments that take no number must pass 0, so a stray k is rejected rather than ignored.
    default: CHECK_NONFATAL(k == 0); break;
    }
    switch (fragment) {
    case Fragment::AND_V:
    case Fragment::AND_B:
    case Fragment::OR_B:
    case Fragment::OR_C:
    case Fragment::OR_D:
    case Fragment::OR_I: CHECK_NONFATAL(n_subs == 2); break;
    case Fragment::ANDOR: CHECK_NONFATAL(n_subs == 3); break;
    case Fragment::A_WRAPPER:
    case Fragment::S_WRAPPER:
    case Fragment::C_WRAPPER:
    case Fragment::D_WRAPPER:
    case Fragment::V_WRAPPER:
    case Fragment::J_WRAPPER:
    case Fragment::N_WRAPPER: CHECK_NONFATAL(n_subs == 1); break;
    // Needs no test here: 1 <= k <= n_subs above already demands at least one child.
    case Fragment::THRESH: break;
    default: CHECK_NONFATAL(n_subs == 0); break;
    }
    switch (fragment) {
    case Fragment::PK_K:
    case Fragment::PK_H: CHECK_NONFATAL(n_keys == 1); break;
    case Fragment::MULTI:
        CHECK_NONFATAL(n_keys >= 1 && n_keys <= MAX_PUBKEYS_PER_MULTISIG);
        // OP_CHECKMULTISIG is disabled in tapscript and OP_CHECKSIGADD exists only there, so each
        // multisig form belongs to one context.
        CHECK_NONFATAL(!IsTapscript(ms_ctx));
        break;
    case Fragment::MULTI_A:
        CHECK_NONFATAL(n_keys >= 1 && n_keys <= MAX_PUBKEYS_PER_MULTI_A);
        CHECK_NONFATAL(IsTapscript(ms_ctx));
        break;
    default: CHECK_NONFATAL(n_keys == 0); break;
    }
}

Type ComputeType(Fragment fragment, Type x, Type y, Type z, const std::vector<Type>& sub_types, uint32_t k,
                 size_t data_size, size_t n_subs, size_t n_keys, MiniscriptContext ms_ctx)
{
    CheckFragmentArguments(fragment, k, data_size, n_subs, n_keys, ms_ctx);

    const Type either_locks = (x | y) & LOCKS;
    // For alternatives, where one side's locks are enough and Mix has no say. Fragments that need
    // two children satisfied together call Mix in their own rule.
    const Type both_no_mix = no_mix.If(x << no_mix && y << no_mix);
    switch (fragment) {
    // Nothing satisfies 0, so s holds although no signature is involved.
    case Fragment::CONST_0: return "Bzudems"_mst | expensive | no_mix;
    case Fragment::CONST_1: return "Bzufm"_mst | expensive | no_mix;
    case Fragment::PK_K: return "Konudems"_mst | expensive | no_mix;
    case Fragment::PK_H: return "Knudems"_mst | expensive | no_mix;
    case Fragment::OLDER:
        // k = 144 has bit 22 clear and counts blocks; 0x400090 has it set and counts 144 time
        // units.
        return "Bzfm"_mst | expensive | no_mix | ((k & 0x400000) ? rel_time : rel_height);
    case Fragment::AFTER:
        return "Bzfm"_mst | expensive | no_mix | (k >= 500000000 ? abs_time : abs_height);
    case Fragment::SHA256:
    case Fragment::HASH256:
    case Fragment::RIPEMD160:
    // A preimage is not a signature, so there is no s; any wrong 32-byte value dissatisfies the
    // node, so there is no e either.
    case Fragment::HASH160: return "Bonudm"_mst | no_mix;
    case Fragment::A_WRAPPER:
        // OP_FROMALTSTACK comes last, so expensive is set whatever x ends in. S_WRAPPER only puts
        // OP_SWAP in front and keeps x's own ending.
        return "W"_mst.If(x << "B"_mst) | (x & (LOCKS | no_mix | "udfems"_mst)) | expensive;
    case Fragment::S_WRAPPER:
        // OP_SWAP lifts a single element above the earlier result, so x must take exactly one (o).
        return "W"_mst.If(x << "Bo"_mst) | (x & (LOCKS | no_mix | "udfems"_mst | expensive));
    case Fragment::C_WRAPPER:
        return "B"_mst.If(x << "K"_mst) | (x & (LOCKS | no_mix | "ondfem"_mst)) | "us"_mst;
    case Fragment::D_WRAPPER:
        // Tapscript's consensus rules require the argument of OP_IF to be empty or exactly 1. Only
        // there is the copy left on the stack known to be 1, which is what u promises.
        return "B"_mst.If(x << "Vz"_mst) | "o"_mst.If(x << "z"_mst) | "e"_mst.If(x << "f"_mst) |
               (x & (LOCKS | no_mix | "ms"_mst)) | "u"_mst.If(IsTapscript(ms_ctx)) | "nd"_mst | expensive;
    case Fragment::V_WRAPPER:
        return "V"_mst.If(x << "B"_mst) | (x & (LOCKS | no_mix | "zonms"_mst)) | "f"_mst | expensive;
    case Fragment::J_WRAPPER:
        // An empty top element skips x. That is unambiguous only if no satisfaction of x has such
        // an element on top, which n guarantees.
        return "B"_mst.If(x << "Bn"_mst) | "e"_mst.If(x << "f"_mst) | (x & (LOCKS | no_mix | "oums"_mst)) |
               "nd"_mst | expensive;
    case Fragment::N_WRAPPER:
        return (x & (LOCKS | no_mix | "Bzondfems"_mst)) | "u"_mst | expensive;
    case Fragment::AND_V:
        // x is a V and can't be dissatisfied, so dissatisfying the pair would mean satisfying x.
        // If x has s that takes a signature, which is enough for f.
        return (y & "KVB"_mst).If(x << "V"_mst) | (x & "n"_mst) | (y & "n"_mst).If(x << "z"_mst) |
               ((x | y) & "o"_mst).If((x | y) << "z"_mst) | (x & y & "mz"_mst) | ((x | y) & "s"_mst) |
               "f"_mst.If(y << "f"_mst || x << "s"_mst) | (y & ("u"_mst | expensive)) | either_locks |
               no_mix.If(x << no_mix && y << no_mix && !Mix(x, y));
    case Fragment::AND_B:
        // Satisfying just one side also dissatisfies the pair, so e survives only if both sides
        // need a signature.
        return (x & "B"_mst).If(y << "W"_mst) | ((x | y) & "o"_mst).If((x | y) << "z"_mst) | (x & "n"_mst) |
               (y & "n"_mst).If(x << "z"_mst) | (x & y & "e"_mst).If((x & y) << "s"_mst) | (x & y & "dzm"_mst) |
               "f"_mst.If((x & y) << "f"_mst || x << "sf"_mst || y << "sf"_mst) | ((x | y) & "s"_mst) | "u"_mst |
               expensive | either_locks | no_mix.If(x << no_mix && y << no_mix && !Mix(x, y));
    case Fragment::OR_B:
        return "B"_mst.If(x << "Bd"_mst && y << "Wd"_mst) | ((x | y) & "o"_mst).If((x | y) << "z"_mst) |
               (x & y & "m"_mst).If((x | y) << "s"_mst && (x & y) << "e"_mst) | (x & y & "zse"_mst) | "du"_mst |
               expensive | either_locks | both_no_mix;
    case Fragment::OR_C:
        // y runs only after x has left 0. Each witness that uses y thus contains a dissatisfaction
        // of x, which must be unique (e) for m to hold.
        return (y & "V"_mst).If(x << "Bdu"_mst) | (x & "o"_mst).If(y << "z"_mst) |
               (x & y & "m"_mst).If(x << "e"_mst && (x | y) << "s"_mst) | (x & y & "zs"_mst) | "f"_mst | expensive |
               either_locks | both_no_mix;
    case Fragment::OR_D:
        return (y & "B"_mst).If(x << "Bdu"_mst) | (x & "o"_mst).If(y << "z"_mst) |
               (x & y & "m"_mst).If(x << "e"_mst && (x | y) << "s"_mst) | (x & y & "zs"_mst) | (y & "ufde"_mst) |
               expensive | either_locks | both_no_mix;
    case Fragment::OR_I:
        // The branch selector is itself one input, so o needs two sides that take none. e and f
        // exclude each other, so the e rule asks for one side with e and the other with f: then
        // just one branch offers a dissatisfaction without a signature.
        return (x & y & "VBKufs"_mst) | "o"_mst.If((x & y) << "z"_mst) | ((x | y) & "e"_mst).If((x | y) << "f"_mst) |
               (x & y & "m"_mst).If((x | y) << "s"_mst) | ((x | y) & "d"_mst) | expensive | either_locks | both_no_mix;
    case Fragment::ANDOR: {
        // x runs first, then either y or z, so y and z together count as one second step. o holds
        // when x takes one element and both others none, or the reverse.
        const Type x_or_yz = x | (y & z);
        return (y & z & "BKV"_mst).If(x << "Bdu"_mst) | (x & y & z & "z"_mst) |
               (x_or_yz & "o"_mst).If(x_or_yz << "z"_mst) | (y & z & "u"_mst) |
               (z & "f"_mst).If(x << "s"_mst || y << "f"_mst) | (z & "d"_mst) |
               (z & "e"_mst).If(x << "s"_mst || y << "f"_mst) |
               (x & y & z & "m"_mst).If(x << "e"_mst && (x | y | z) << "s"_mst) | (z & (x | y) & "s"_mst) | expensive |
               ((x | y | z) & LOCKS) |
               // Z runs only when X is dissatisfied, so only X and Y must hold together.
               no_mix.If(x << no_mix && y << no_mix && z << no_mix && !Mix(x, y));
    }
    case Fragment::MULTI: return "Bnudems"_mst | no_mix;
    // No n here: the top witness element answers the first key and is empty when that key doesn't
    // sign. MULTI always has a signature on top.
    case Fragment::MULTI_A: return "Budems"_mst | no_mix;
    case Fragment::THRESH: return ThreshType(sub_types, k);
    }
    Assert(false);
    return Type{};
}

// C_WRAPPER over a B child, for example, leaves u and s but no basic type, and so becomes empty.
// Once a basic type is present, a failed check points to a wrong rule in ComputeType, not to a bad
// expression.
Type SanitizeType(Type e)
{
    const int num_types = (e << "K"_mst) + (e << "V"_mst) + (e << "B"_mst) + (e << "W"_mst);
    if (num_types == 0) return Type{};
    CHECK_NONFATAL(num_types == 1);
    CHECK_NONFATAL(!(e << "z"_mst) || !(e << "o"_mst));
    CHECK_NONFATAL(!(e << "n"_mst) || !(e << "z"_mst));
    CHECK_NONFATAL(!(e << "n"_mst) || !(e << "W"_mst));
    CHECK_NONFATAL(!(e << "V"_mst) || !(e << "d"_mst));
    CHECK_NONFATAL(!(e << "K"_mst) || (e << "u"_mst));
    CHECK_NONFATAL(!(e << "V"_mst) || !(e << "u"_mst));
    CHECK_NONFATAL(!(e << "e"_mst) || !(e << "f"_mst));
    CHECK_NONFATAL(!(e << "e"_mst) || (e << "d"_mst));
    CHECK_NONFATAL(!(e << "V"_mst) || !(e << "e"_mst));
    CHECK_NONFATAL(!(e << "d"_mst) || !(e << "f"_mst));
    CHECK_NONFATAL(!(e << "V"_mst) || (e << "f"_mst));
    CHECK_NONFATAL(!(e << "K"_mst) || (e << "s"_mst));
    CHECK_NONFATAL(!(e << "z"_mst) || (e << "m"_mst));
    return e;
}

size_t FragmentScriptSize(Fragment fragment, Type first_sub_type, size_t subs_script_len, uint32_t k, size_t n_subs,
                          size_t n_keys, MiniscriptContext ms_ctx)
{
    switch (fragment) {
    case Fragment::CONST_0:
    case Fragment::CONST_1: return 1;
    // A push of a 32-byte x-only key in tapscript, of a 33-byte compressed key otherwise.
    case Fragment::PK_K: return IsTapscript(ms_ctx) ? 33 : 34;
    case Fragment::PK_H: return 3 + 21;
    case Fragment::OLDER:
    case Fragment::AFTER: return 1 + PushLength(k);
    case Fragment::SHA256:
    // Four opcodes, a 2-byte push of the number 32 for the size test, and the 32-byte hash with
    // its length byte.
    case Fragment::HASH256: return 4 + 2 + 33;
    case Fragment::RIPEMD160:
    case Fragment::HASH160: return 4 + 2 + 21;
    case Fragment::A_WRAPPER:
    case Fragment::OR_C: return subs_script_len + 2;
    case Fragment::S_WRAPPER:
    case Fragment::C_WRAPPER:
    case Fragment::N_WRAPPER:
    case Fragment::AND_B:
    case Fragment::OR_B: return subs_script_len + 1;
    case Fragment::D_WRAPPER:
    case Fragment::OR_D:
    case Fragment::OR_I:
    case Fragment::ANDOR: return subs_script_len + 3;
    // If x ends in an opcode with a VERIFY form, that opcode is replaced and the length stays the
    // same.
    case Fragment::V_WRAPPER: return subs_script_len + (first_sub_type << expensive ? 1 : 0);
    case Fragment::J_WRAPPER: return subs_script_len + 4;
    case Fragment::AND_V: return subs_script_len;
    // n_subs - 1 OP_ADDs and the final OP_EQUAL make n_subs opcodes.
    case Fragment::THRESH: return subs_script_len + n_subs + PushLength(k);
    // 2 of 3 keys: 1 + 1 + 1 + 102 = 105 bytes.
    case Fragment::MULTI: return 1 + PushLength(static_cast<uint32_t>(n_keys)) + PushLength(k) + 34 * n_keys;
    // Each key costs a 33-byte push and one signature opcode; 2 of 3 gives 102 + 1 + 1 = 104
    // bytes.
    case Fragment::MULTI_A: return 34 * n_keys + PushLength(k) + 1;
    }
    Assert(false);
    return 0;
}

} // namespace miniscript::internal
