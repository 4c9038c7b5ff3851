// Recognises a script as miniscript: splits it into opcode records and decodes them, from the
// script's end towards its start, into the miniscript::Node whose encoding it is. One template over
// the key type and the context that turns pushed bytes into keys (the signers' satisfiers, the
// descriptors' key parser). Uses explicit work and node stacks, never recursion, so nesting depth
// costs heap, not call stack. Pure functions; the context is only read (and may record misses).
#ifndef ZELTAR_SCRIPT_MINISCRIPT_DECODER_H
#define ZELTAR_SCRIPT_MINISCRIPT_DECODER_H

#include <script/miniscript.h>
#include <script/opcodes.h>
#include <script/script.h>
#include <util/check.h>

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace miniscript::internal {

/** An opcode and what it pushes (empty for opcodes that push nothing; OP_1..OP_16 carry 1..16). */
using Opcode = std::pair<opcodetype, std::vector<unsigned char>>;

/**
 * The script's records in reverse order (last opcode first), with the four VERIFY forms split into
 * the plain opcode and OP_VERIFY. None for a push past the end, a non-minimal push, or a plain
 * CHECKSIG/CHECKMULTISIG/EQUAL/NUMEQUAL followed by OP_VERIFY (only the VERIFY form is miniscript).
 */
std::optional<std::vector<Opcode>> ScriptToOpcodes(const CScript& script);

/** OP_0, OP_1..OP_16 or a minimal push of a minimally encoded number of at most 4 bytes. */
std::optional<int64_t> ParseScriptNumber(const Opcode& in);

/** The work items of DecodeOpcodes; see there. */
enum class DecodeStep {
    // One expression only; what stands before it in the script is left to steps already on the
    // work stack.
    ONE_EXPR,
    // One expression, then any further ones before it in the script, joined by and_v.
    EXPR_CHAIN,
    // The form of a non-first operand: OP_SWAP before an expression, or OP_TOALTSTACK and
    // OP_FROMALTSTACK around it.
    W_FORM,
    NEED_SWAP,
    NEED_TOALT,
    WRAP_CHECK,
    WRAP_DUPIF,
    WRAP_VERIFY,
    WRAP_NONZERO,
    WRAP_ZNE,
    CHAIN_MORE,
    BUILD_AND_V,
    BUILD_AND_B,
    BUILD_ANDOR,
    BUILD_OR_B,
    BUILD_OR_C,
    BUILD_OR_D,
    THRESH_NEXT,
    BUILD_THRESH,
    AT_ENDIF,
    AT_NOTIF,
    AT_ELSE,
};

/**
 * Replaces the last two nodes by one node of fragment over them: (last, one before) when reversed,
 * else (one before, last). The list must hold two nodes.
 */
template <typename Key>
void CombineLastTwo(MiniscriptContext ctx, Fragment fragment, std::vector<Node<Key>>& nodes, bool reversed)
{
    // Decoding runs backwards, so the last node stands earlier in the script than the one before
    // it; reversed therefore yields script order.
    Node<Key> child{std::move(nodes.back())};
    nodes.pop_back();
    Node<Key> other{std::move(nodes.back())};
    nodes.pop_back();
    std::vector<Node<Key>> subs;
    subs.reserve(2);
    if (reversed) {
        subs.push_back(std::move(child));
        subs.push_back(std::move(other));
    } else {
        subs.push_back(std::move(other));
        subs.push_back(std::move(child));
    }
    nodes.emplace_back(ctx, fragment, std::move(subs));
}

namespace decoder_detail {

inline bool Within(const auto& node) { return node.NodeType() != Type{} && node.ScriptSize() <= MaxScriptBytes(node.Context()); }

// Replaces the last node by fragment with that node as its only child. The list must not be empty,
// which the callers test first.
template <typename Key>
void Wrap(MiniscriptContext ctx, Fragment fragment, std::vector<Node<Key>>& nodes)
{
    std::vector<Node<Key>> subs;
    subs.push_back(std::move(nodes.back()));
    nodes.pop_back();
    nodes.emplace_back(ctx, fragment, std::move(subs));
}

} // namespace decoder_detail

/**
 * Decodes one top-level expression from in (records in reverse script order) towards last and
 * leaves in after what it consumed, which need not be last. ctx gives MsContext(), and
 * KeyFromBytes and KeyFromHashBytes over a byte range, answering an optional key, plus the
 * KeyCompare of the duplicate-key pass. None on every failure, without message.
 */
template <typename Key, typename Ctx, typename I>
std::optional<Node<Key>> DecodeOpcodes(I& in, I last, const Ctx& ctx)
{
    using N = Node<Key>;
    const MiniscriptContext ms_ctx{ctx.MsContext()};
    // n and k stay -1 except in the threshold steps, where n counts operands and k is the
    // threshold.
    struct Work {
        DecodeStep step;
        int64_t n;
        int64_t k;
    };
    std::vector<Work> work;
    std::vector<N> nodes;
    // The list is a stack, so what must run first has to be scheduled last.
    const auto schedule = [&work](DecodeStep step, int64_t n = -1, int64_t k = -1) { work.push_back(Work{step, n, k}); };
    const auto remaining = [&]() { return static_cast<size_t>(last - in); };
    // Reads i records ahead without a bounds check, so each use needs remaining() above i
    // beforehand; is_op makes that test itself.
    const auto at = [&](size_t i) -> const Opcode& { return in[i]; };
    const auto is_op = [&](size_t i, opcodetype op) { return remaining() > i && at(i).first == op; };
    const auto push_leaf = [&](Fragment fragment, auto&&... args) { nodes.emplace_back(ms_ctx, fragment, std::forward<decltype(args)>(args)...); };

    schedule(DecodeStep::EXPR_CHAIN);
    // Example: A CHECKSIGVERIFY B CHECKSIG, with 33-byte keys, arrives as CHECKSIG, B, VERIFY,
    // CHECKSIG, A. The first ONE_EXPR schedules WRAP_CHECK and another ONE_EXPR that reads B,
    // giving c:pk_k(B). CHAIN_MORE then sees OP_VERIFY and puts BUILD_AND_V under a new
    // EXPR_CHAIN, which yields v:c:pk_k(A). BUILD_AND_V joins the two nodes, the later decoded one
    // first, into and_v(v:c:pk_k(A),c:pk_k(B)).
    while (!work.empty()) {
        // A step adds at most one node, and on top, so testing the last node catches an untyped or
        // oversized one before more is built on it.
        if (!nodes.empty() && !decoder_detail::Within(nodes.back())) return {};
        const Work item{work.back()};
        work.pop_back();
        switch (item.step) {
        case DecodeStep::ONE_EXPR: {
            if (remaining() == 0) return {};
            // top refers to the record, not to the iterator, so it keeps its meaning after ++in;
            // the OP_BOOLAND branch relies on this.
            const Opcode& top{at(0)};
            if (top.first == OP_1) {
                ++in;
                push_leaf(Fragment::CONST_1);
                break;
            }
            if (top.first == OP_0) {
                ++in;
                push_leaf(Fragment::CONST_0);
                break;
            }
            if (top.second.size() == 32 || top.second.size() == 33) {
                auto key{ctx.KeyFromBytes(top.second.begin(), top.second.end())};
                if (!key) return {};
                ++in;
                push_leaf(Fragment::PK_K, std::vector<Key>{std::move(*key)});
                break;
            }
            // DUP HASH160 h EQUALVERIFY, read backwards. This must come before the plain OP_VERIFY
            // branch, which would otherwise take the OP_VERIFY as a v: wrapper and then fail on
            // the rest.
            if (remaining() >= 5 && top.first == OP_VERIFY && at(1).first == OP_EQUAL && at(2).second.size() == 20 &&
                at(3).first == OP_HASH160 && at(4).first == OP_DUP) {
                auto key{ctx.KeyFromHashBytes(at(2).second.begin(), at(2).second.end())};
                if (!key) return {};
                in += 5;
                push_leaf(Fragment::PK_H, std::vector<Key>{std::move(*key)});
                break;
            }
            if (remaining() >= 2 && (top.first == OP_CHECKSEQUENCEVERIFY || top.first == OP_CHECKLOCKTIMEVERIFY)) {
                if (const auto num{ParseScriptNumber(at(1))}) {
                    const Fragment fragment{top.first == OP_CHECKSEQUENCEVERIFY ? Fragment::OLDER : Fragment::AFTER};
                    in += 2;
                    // Zero and negative numbers, which ParseScriptNumber lets through, are refused
                    // here; the upper bound is 2^31 - 1.
                    if (*num < 1 || *num > 0x7FFFFFFFL) return {};
                    push_leaf(fragment, static_cast<uint32_t>(*num));
                    break;
                }
            }
            // SIZE 32 EQUALVERIFY, a hash opcode, h and EQUAL, read backwards. A threshold also
            // ends in OP_EQUAL, but its number has at most 4 bytes, so a 20- or 32-byte h cannot
            // pass for one.
            if (remaining() >= 7 && top.first == OP_EQUAL && at(3).first == OP_VERIFY && at(4).first == OP_EQUAL &&
                ParseScriptNumber(at(5)) == 32 && at(6).first == OP_SIZE) {
                const opcodetype hasher{at(2).first};
                const size_t len{at(1).second.size()};
                std::optional<Fragment> fragment;
                if (hasher == OP_SHA256 && len == 32) fragment = Fragment::SHA256;
                if (hasher == OP_RIPEMD160 && len == 20) fragment = Fragment::RIPEMD160;
                if (hasher == OP_HASH256 && len == 32) fragment = Fragment::HASH256;
                if (hasher == OP_HASH160 && len == 20) fragment = Fragment::HASH160;
                if (fragment) {
                    std::vector<unsigned char> hash{at(1).second};
                    in += 7;
                    push_leaf(*fragment, std::move(hash));
                    break;
                }
            }
            // The script holds k, the n keys, n and CHECKMULTISIG. For 2-of-3, at(1) is 3, the
            // keys are at 2 to 4, k is at 2 + 3 = 5, and 3 + 3 = 6 records are consumed.
            if (remaining() >= 3 && top.first == OP_CHECKMULTISIG) {
                // OP_CHECKMULTISIG is disabled in tapscript, where MULTI_A takes its place.
                if (IsTapscript(ms_ctx)) return {};
                const auto n{ParseScriptNumber(at(1))};
                // n is bounded before the cast, so a negative count cannot become a huge one, and
                // the indices below stay within the input.
                if (!n || *n < 1 || *n > MAX_PUBKEYS_PER_MULTISIG || remaining() < 3 + static_cast<size_t>(*n)) return {};
                std::vector<Key> keys;
                for (int64_t i = 0; i < *n; ++i) {
                    const auto& push{at(2 + i).second};
                    if (push.size() != 33) return {};
                    auto key{ctx.KeyFromBytes(push.begin(), push.end())};
                    if (!key) return {};
                    keys.push_back(std::move(*key));
                }
                const auto k{ParseScriptNumber(at(2 + *n))};
                if (!k || *k < 1 || *k > *n) return {};
                in += 3 + *n;
                // The keys were read last to first. Their script order matters, because
                // CHECKMULTISIG expects signatures in the order of the keys.
                std::reverse(keys.begin(), keys.end());
                push_leaf(Fragment::MULTI, std::move(keys), static_cast<uint32_t>(*k));
                break;
            }
            // The first key has OP_CHECKSIG, later ones OP_CHECKSIGADD. A CHECKSIG B CHECKSIGADD 2
            // NUMEQUAL arrives as NUMEQUAL, 2, CHECKSIGADD, B, CHECKSIG, A: 2 + 2 * 2 = 6 records.
            // With a single key it is 4, the minimum tested here.
            if (remaining() >= 4 && top.first == OP_NUMEQUAL) {
                if (!IsTapscript(ms_ctx)) return {};
                const auto k{ParseScriptNumber(at(1))};
                if (!k || *k < 1 || *k > MAX_PUBKEYS_PER_MULTI_A) return {};
                if (remaining() < 2 + 2 * static_cast<size_t>(*k)) return {};
                std::vector<Key> keys;
                // The script does not state the key count, so the loop runs until OP_CHECKSIG
                // marks the first key. Bounds are tested afresh each round, and the key limit
                // stops an overlong run.
                for (size_t pos = 2;; pos += 2) {
                    if (remaining() < pos + 2) return {};
                    const opcodetype op{at(pos).first};
                    if (op != OP_CHECKSIGADD && op != OP_CHECKSIG) return {};
                    const auto& push{at(pos + 1).second};
                    if (push.size() != 32) return {};
                    auto key{ctx.KeyFromBytes(push.begin(), push.end())};
                    if (!key) return {};
                    keys.push_back(std::move(*key));
                    if (keys.size() > MAX_PUBKEYS_PER_MULTI_A) return {};
                    if (op == OP_CHECKSIG) break;
                }
                if (keys.size() < static_cast<size_t>(*k)) return {};
                in += 2 + 2 * keys.size();
                std::reverse(keys.begin(), keys.end());
                push_leaf(Fragment::MULTI_A, std::move(keys), static_cast<uint32_t>(*k));
                break;
            }
            // The operand is a ONE_EXPR, not an EXPR_CHAIN, so that and_v stays outside the
            // wrapper: expressions before the operand are picked up by the enclosing CHAIN_MORE.
            // The v: and n: wrappers below work the same way.
            if (top.first == OP_CHECKSIG) {
                ++in;
                schedule(DecodeStep::WRAP_CHECK);
                schedule(DecodeStep::ONE_EXPR);
                break;
            }
            if (top.first == OP_VERIFY) {
                ++in;
                schedule(DecodeStep::WRAP_VERIFY);
                schedule(DecodeStep::ONE_EXPR);
                break;
            }
            if (top.first == OP_0NOTEQUAL) {
                ++in;
                schedule(DecodeStep::WRAP_ZNE);
                schedule(DecodeStep::ONE_EXPR);
                break;
            }
            if (remaining() >= 3 && top.first == OP_EQUAL) {
                if (const auto k{ParseScriptNumber(at(1))}) {
                    // Only the lower bound of k can be tested here; the upper one waits for
                    // BUILD_THRESH, when the operands have been counted.
                    if (*k < 1) return {};
                    in += 2;
                    schedule(DecodeStep::THRESH_NEXT, 0, *k);
                    break;
                }
            }
            if (top.first == OP_ENDIF) {
                ++in;
                schedule(DecodeStep::AT_ENDIF);
                schedule(DecodeStep::EXPR_CHAIN);
                break;
            }
            // The right operand stands later in the script and must be decoded first, so W_FORM is
            // scheduled last.
            if (top.first == OP_BOOLAND || top.first == OP_BOOLOR) {
                ++in;
                schedule(top.first == OP_BOOLAND ? DecodeStep::BUILD_AND_B : DecodeStep::BUILD_OR_B);
                schedule(DecodeStep::ONE_EXPR);
                schedule(DecodeStep::W_FORM);
                break;
            }
            return {};
        }
        case DecodeStep::EXPR_CHAIN:
            schedule(DecodeStep::CHAIN_MORE);
            schedule(DecodeStep::ONE_EXPR);
            break;
        case DecodeStep::W_FORM:
            if (remaining() == 0) return {};
            // OP_FROMALTSTACK can only end an a: operand; without it the operand must be an s:
            // one. The opening opcode is checked by the NEED step once the body is decoded.
            if (at(0).first == OP_FROMALTSTACK) {
                ++in;
                schedule(DecodeStep::NEED_TOALT);
            } else {
                schedule(DecodeStep::NEED_SWAP);
            }
            schedule(DecodeStep::EXPR_CHAIN);
            break;
        case DecodeStep::NEED_SWAP:
        case DecodeStep::NEED_TOALT: {
            const bool swap{item.step == DecodeStep::NEED_SWAP};
            if (!is_op(0, swap ? OP_SWAP : OP_TOALTSTACK) || nodes.empty()) return {};
            ++in;
            decoder_detail::Wrap(ms_ctx, swap ? Fragment::S_WRAPPER : Fragment::A_WRAPPER, nodes);
            break;
        }
        case DecodeStep::WRAP_CHECK:
        case DecodeStep::WRAP_DUPIF:
        case DecodeStep::WRAP_VERIFY:
        case DecodeStep::WRAP_NONZERO:
        case DecodeStep::WRAP_ZNE: {
            if (nodes.empty()) return {};
            const Fragment fragment{item.step == DecodeStep::WRAP_CHECK   ? Fragment::C_WRAPPER
                                    : item.step == DecodeStep::WRAP_DUPIF  ? Fragment::D_WRAPPER
                                    : item.step == DecodeStep::WRAP_VERIFY ? Fragment::V_WRAPPER
                                    : item.step == DecodeStep::WRAP_NONZERO ? Fragment::J_WRAPPER
                                                                             : Fragment::N_WRAPPER};
            decoder_detail::Wrap(ms_ctx, fragment, nodes);
            break;
        }
        case DecodeStep::CHAIN_MORE: {
            if (remaining() == 0) break;
            const opcodetype op{at(0).first};
            // These opcodes open or divide an enclosing construct, so they end the chain and stay
            // in place for the step waiting for them. Anything else must end another expression. X
            // Y Z in script order becomes and_v(and_v(X,Y),Z).
            if (op == OP_IF || op == OP_NOTIF || op == OP_ELSE || op == OP_TOALTSTACK || op == OP_SWAP) break;
            schedule(DecodeStep::BUILD_AND_V);
            schedule(DecodeStep::EXPR_CHAIN);
            break;
        }
        case DecodeStep::BUILD_AND_V:
        case DecodeStep::BUILD_AND_B:
        case DecodeStep::BUILD_OR_B:
        case DecodeStep::BUILD_OR_C:
        case DecodeStep::BUILD_OR_D: {
            if (nodes.size() < 2) return {};
            const Fragment fragment{item.step == DecodeStep::BUILD_AND_V   ? Fragment::AND_V
                                    : item.step == DecodeStep::BUILD_AND_B ? Fragment::AND_B
                                    : item.step == DecodeStep::BUILD_OR_B  ? Fragment::OR_B
                                    : item.step == DecodeStep::BUILD_OR_C  ? Fragment::OR_C
                                                                           : Fragment::OR_D};
            CombineLastTwo(ms_ctx, fragment, nodes, /*reversed=*/true);
            break;
        }
        case DecodeStep::BUILD_ANDOR: {
            if (nodes.size() < 3) return {};
            // The script is X NOTIF Z ELSE Y ENDIF, so backwards Y is finished first, then Z, then
            // X, which lies on top. The new node takes them as X, Y, Z.
            N x{std::move(nodes.back())};
            nodes.pop_back();
            N z{std::move(nodes.back())};
            nodes.pop_back();
            N y{std::move(nodes.back())};
            nodes.pop_back();
            std::vector<N> subs;
            subs.reserve(3);
            subs.push_back(std::move(x));
            subs.push_back(std::move(y));
            subs.push_back(std::move(z));
            nodes.emplace_back(ms_ctx, Fragment::ANDOR, std::move(subs));
            break;
        }
        // Example: X W ADD W ADD 2 EQUAL starts with n = 0 and k = 2. Each OP_ADD announces one W
        // operand and raises n, to 2 here; the operand without OP_ADD is the first one and makes
        // it 3.
        case DecodeStep::THRESH_NEXT:
            if (remaining() == 0) return {};
            if (at(0).first == OP_ADD) {
                ++in;
                schedule(DecodeStep::THRESH_NEXT, item.n + 1, item.k);
                schedule(DecodeStep::W_FORM);
            } else {
                schedule(DecodeStep::BUILD_THRESH, item.n + 1, item.k);
                schedule(DecodeStep::ONE_EXPR);
            }
            break;
        case DecodeStep::BUILD_THRESH: {
            // A threshold above the operand count is refused, and the node count is tested because
            // the loop pops n times.
            if (item.k < 1 || item.k > item.n || nodes.size() < static_cast<size_t>(item.n)) return {};
            std::vector<N> subs;
            subs.reserve(item.n);
            // The first operand was decoded last, so popping from the back gives script order.
            for (int64_t i = 0; i < item.n; ++i) {
                subs.push_back(std::move(nodes.back()));
                nodes.pop_back();
            }
            nodes.emplace_back(ms_ctx, Fragment::THRESH, std::move(subs), static_cast<uint32_t>(item.k));
            break;
        }
        case DecodeStep::AT_ENDIF:
            if (remaining() == 0) return {};
            if (at(0).first == OP_ELSE) {
                ++in;
                schedule(DecodeStep::AT_ELSE);
                schedule(DecodeStep::EXPR_CHAIN);
            } else if (at(0).first == OP_IF) {
                // Without OP_ELSE, OP_IF belongs to d: (DUP IF X ENDIF) or j: (SIZE 0NOTEQUAL IF X
                // ENDIF). X is already the last node, so the wrap can follow at once.
                if (is_op(1, OP_DUP)) {
                    in += 2;
                    schedule(DecodeStep::WRAP_DUPIF);
                } else if (is_op(1, OP_0NOTEQUAL) && is_op(2, OP_SIZE)) {
                    in += 3;
                    schedule(DecodeStep::WRAP_NONZERO);
                } else {
                    return {};
                }
            } else if (at(0).first == OP_NOTIF) {
                ++in;
                schedule(DecodeStep::AT_NOTIF);
            } else {
                return {};
            }
            break;
        case DecodeStep::AT_NOTIF:
            if (remaining() == 0) return {};
            // X IFDUP NOTIF Z ENDIF is or_d, and X NOTIF Z ENDIF is or_c; Z is already decoded.
            if (at(0).first == OP_IFDUP) {
                ++in;
                schedule(DecodeStep::BUILD_OR_D);
            } else {
                schedule(DecodeStep::BUILD_OR_C);
            }
            // X must be dissatisfiable, which an and_v never is, so anything in front of X belongs
            // to a chain around the whole construct.
            schedule(DecodeStep::ONE_EXPR);
            break;
        case DecodeStep::AT_ELSE:
            if (remaining() == 0) return {};
            // IF X ELSE Z ENDIF is or_i, with both branches decoded by now. With OP_NOTIF it is
            // andor, whose condition stands before that opcode and is still to be read.
            if (at(0).first == OP_IF) {
                ++in;
                if (nodes.size() < 2) return {};
                CombineLastTwo(ms_ctx, Fragment::OR_I, nodes, /*reversed=*/true);
            } else if (at(0).first == OP_NOTIF) {
                ++in;
                schedule(DecodeStep::BUILD_ANDOR);
                schedule(DecodeStep::ONE_EXPR);
            } else {
                return {};
            }
            break;
        }
    }
    if (nodes.size() != 1) return {};
    N result{std::move(nodes.back())};
    // Done on the whole tree, because a key may be repeated in branches that were built
    // separately.
    result.DuplicateKeyCheck(ctx);
    if (!result.IsWellTypedTopLevel()) return {};
    return result;
}

} // namespace miniscript::internal

#endif // ZELTAR_SCRIPT_MINISCRIPT_DECODER_H
