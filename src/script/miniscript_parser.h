// Reader of miniscript text ("and_v(v:pk(K),older(144))") into a miniscript::Node, generic over the
// key context that reads key texts (the descriptors' KeyParser). Checks syntax, arguments and the
// running script size, not types. Explicit work and node lists, never recursion, so nesting depth
// costs heap, not call stack. Pure functions; the key context records keys and key errors.
#ifndef ZELTAR_SCRIPT_MINISCRIPT_PARSER_H
#define ZELTAR_SCRIPT_MINISCRIPT_PARSER_H

#include <script/miniscript.h>
#include <script/miniscript_decoder.h>
#include <script/parsing.h>
#include <script/script.h>
#include <util/check.h>
#include <util/strencodings.h>

#include <cassert>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace miniscript::internal {

/** Index of the first ch in sp, or -1 when sp ends or a ")" comes first (unless ch is ")"). */
int FindCharBeforeClose(std::span<const char> sp, char ch);

/** The work items of Parse. */
enum class ParseStep {
    // Reads the wrapper letters and their colon, if there are any, and schedules EXPR beneath
    // them.
    WRAPPED_EXPR,
    EXPR,
    // The WRAP_ items run after the expression they enclose and replace the newest node with its
    // wrapped form.
    WRAP_A,
    WRAP_S,
    WRAP_C,
    WRAP_D,
    WRAP_V,
    WRAP_J,
    WRAP_N,
    WRAP_U,
    WRAP_T,
    // The JOIN_ items run once their arguments are built and fold the newest nodes into one: two
    // nodes, or three for JOIN_ANDOR.
    JOIN_AND_N,
    JOIN_AND_V,
    JOIN_AND_B,
    JOIN_ANDOR,
    JOIN_OR_B,
    JOIN_OR_C,
    JOIN_OR_D,
    JOIN_OR_I,
    // Runs after each thresh argument and puts itself back for as long as a "," follows.
    THRESH,
    COMMA,
    CLOSE_BRACKET,
};

/** Plain decimal, leading zeros allowed, no sign "+" and no spaces. */
inline std::optional<int64_t> ParseDecimal(std::span<const char> text)
{
    // The result is signed and its range is not limited here, so callers test the bounds they
    // need.
    return ParseIntegral<int64_t>(std::string_view{text.data(), text.size()});
}

/** Bytes of the script-number push of n, as the encoder writes it. */
inline size_t NumberPushSize(int64_t n) { return BuildScriptFrom(n).size(); }

/** The script bytes a lock or threshold number adds beyond its one-byte form. */
inline size_t NumberExtraBytes(int64_t n) { return (n > 16) + (n > 127) + (n > 32767) + (n > 8388607); }

/**
 * One tree from the whole text, keys read by ctx.KeyFromText(span) (an optional key); nothing on
 * any syntax error, without message (the key context keeps its own key error). Ends with the
 * duplicate-key check; a context with CheckDuplicateKeys(node) runs it its own way.
 */
template <typename Ctx>
std::optional<Node<typename Ctx::Key>> Parse(std::span<const char> in, const Ctx& ctx)
{
    using Key = typename Ctx::Key;
    using N = Node<Key>;
    // count and k serve THRESH only and stay -1 in other items. count is the number of arguments
    // already built when the item runs, k the threshold read from the text.
    struct Item {
        ParseStep step;
        int64_t count;
        int64_t k;
    };
    const MiniscriptContext ms_ctx{ctx.MsContext()};
    const size_t max_size{MaxScriptBytes(ms_ctx)};
    // Starts at 1 to pay one byte for the first leaf. Each fragment then adds its own bytes minus
    // that one, and a fragment with several arguments adds one more for each argument after the
    // first. With 33-byte keys, and_v(v:pk(K),older(144)) gives 1 + 1 + 34 + 3 = 39.
    size_t script_size{1};
    // Last in, first out: whatever must run first is pushed last.
    std::vector<Item> work;
    // Finished nodes in text order. Each WRAPPED_EXPR, once all it scheduled has run, leaves
    // exactly one more node here; wraps and joins rely on that when they take nodes from the back
    // without a check.
    std::vector<N> constructed;
    const auto schedule = [&work](ParseStep step, int64_t count = -1, int64_t k = -1) { work.push_back(Item{step, count, k}); };

    // Takes the whole call, name included, off the front of in, so the caller must have matched
    // the prefix without consuming it.
    const auto key_argument = [&](const std::string& name) -> std::optional<Key> {
        std::span<const char> expr{SplitLeadingExpression(in)};
        if (!MatchCallExpression(name, expr)) return {};
        return ctx.KeyFromText(expr);
    };
    const auto number_argument = [&](const std::string& name) -> std::optional<uint32_t> {
        std::span<const char> expr{SplitLeadingExpression(in)};
        if (!MatchCallExpression(name, expr)) return {};
        const auto num{ParseDecimal(expr)};
        // Locks run from 1 to 2^31 - 1, so the cast below loses nothing.
        if (!num || *num < 1 || *num > 0x7FFFFFFFL) return {};
        return static_cast<uint32_t>(*num);
    };
    // The number before the next "," (dropped with it): thresh, multi and multi_a thresholds.
    const auto leading_count = [&]() -> std::optional<int64_t> {
        const int comma{FindCharBeforeClose(in, ',')};
        // -1 means no comma before the bracket, 0 an empty number. With "2,K1,K2)" the comma is at
        // 1, the count is 2 and "K1,K2)" remains.
        if (comma < 1) return {};
        const auto num{ParseDecimal(in.first(comma))};
        if (num) in = in.subspan(comma + 1);
        return num;
    };
    // Moves the newest node under a new parent, so a long wrapper chain never copies its subtree.
    // There must be at least one node.
    const auto wrap = [&](Fragment fragment) {
        std::vector<N> subs;
        subs.push_back(std::move(constructed.back()));
        constructed.pop_back();
        constructed.emplace_back(ms_ctx, fragment, std::move(subs));
    };
    const auto append_const = [&](Fragment fragment) { constructed.emplace_back(ms_ctx, fragment); };
    // The constant goes in after the existing node and so becomes the second argument: u:X is
    // or_i(X,0) and t:X is and_v(X,1).
    const auto join_with_const = [&](Fragment fragment, Fragment constant) {
        append_const(constant);
        CombineLastTwo(ms_ctx, fragment, constructed, /*reversed=*/false);
    };
    // Joins are pushed before their arguments, which are read first: X, then "," Y, then ")".
    const auto schedule_join = [&](ParseStep join) {
        schedule(join);
        schedule(ParseStep::CLOSE_BRACKET);
        schedule(ParseStep::WRAPPED_EXPR);
        schedule(ParseStep::COMMA);
        schedule(ParseStep::WRAPPED_EXPR);
    };
    const auto key_list = [&](Fragment fragment) -> bool {
        const bool is_multi{fragment == Fragment::MULTI};
        // multi is refused in tapscript and multi_a everywhere else; the equality covers both
        // cases.
        if (is_multi == IsTapscript(ms_ctx)) return false;
        const auto k{leading_count()};
        if (!k) return false;
        std::vector<Key> keys;
        // Each round reads one key. When no comma comes before the bracket, the key is the last
        // one and ends at ")", which is dropped along with it.
        for (bool last = false; !last;) {
            int key_end{FindCharBeforeClose(in, ',')};
            if (key_end < 0) {
                key_end = FindCharBeforeClose(in, ')');
                last = true;
            }
            // Rejects both an empty key, as in "K1,,K2", and a list without its closing bracket.
            if (key_end < 1) return false;
            const auto key{ctx.KeyFromText(in.first(key_end))};
            if (!key) return false;
            keys.push_back(*key);
            in = in.subspan(key_end + 1);
        }
        const size_t n{keys.size()};
        if (n < 1 || n > static_cast<size_t>(is_multi ? MAX_PUBKEYS_PER_MULTISIG : MAX_PUBKEYS_PER_MULTI_A)) return false;
        // Checked before the size and the cast below use k, so k is then within 1..n.
        if (*k < 1 || static_cast<size_t>(*k) > n) return false;
        // For multi, 34 per key is a length byte and 33 key bytes; the 2 is k, n and the opcode
        // less the leaf byte already counted. Counts above 16 need a second push byte. For
        // multi_a, 34 is a length byte, 32 key bytes and a signature opcode per key, and the final
        // comparison opcode cancels against the leaf byte.
        script_size += is_multi ? 2 + (n > 16) + (*k > 16) + 34 * n : 34 * n + NumberPushSize(*k);
        constructed.emplace_back(ms_ctx, fragment, std::move(keys), static_cast<uint32_t>(*k));
        return true;
    };

    // One fragment at the start of the text; false on a syntax or argument error.
    const auto read_expression = [&]() -> bool {
        const auto hash_fragment = [&](const std::string& name, Fragment fragment, size_t size) {
            auto hash{ParseHexArgument(name, in, size)};
            if (!hash) return false;
            constructed.emplace_back(ms_ctx, fragment, std::move(*hash));
            // The full script is size + 7 bytes: OP_SIZE, a two-byte push of 32, OP_EQUALVERIFY,
            // the hash opcode, the hash with its length byte, and OP_EQUAL. One byte is already
            // counted.
            script_size += size + 6;
            return true;
        };
        const auto key_fragment = [&](const std::string& name, Fragment fragment, bool checked) {
            const auto key{key_argument(name)};
            if (!key) return false;
            constructed.emplace_back(ms_ctx, fragment, std::vector<Key>{*key});
            // pk(K) is c:pk_k(K) and pkh(K) is c:pk_h(K), so both nodes are built here and the
            // caller's size includes the OP_CHECKSIG byte.
            if (checked) wrap(Fragment::C_WRAPPER);
            return true;
        };
        const auto lock_fragment = [&](const std::string& name, Fragment fragment) {
            const auto num{number_argument(name)};
            if (!num) return false;
            constructed.emplace_back(ms_ctx, fragment, *num);
            // The 1 is the number's short push and the lock opcode less the leaf byte. older(144)
            // adds 1 + 2 = 3, making four bytes in all.
            script_size += 1 + NumberExtraBytes(*num);
            return true;
        };
        const bool tapscript{IsTapscript(ms_ctx)};
        // The last argument tells whether the matched prefix is consumed. It is false where a
        // helper matches the name again and true where reading goes on inside the bracket. Since
        // the call prefixes include "(", "pk(" cannot match "pkh(", and the order of these tests
        // is free.
        if (MatchLiteralPrefix("0", in, true)) {
            append_const(Fragment::CONST_0);
        } else if (MatchLiteralPrefix("1", in, true)) {
            append_const(Fragment::CONST_1);
        } else if (MatchLiteralPrefix("pk(", in, false)) {
            if (!key_fragment("pk", Fragment::PK_K, true)) return false;
            // Length byte, key and OP_CHECKSIG make 35 bytes, or 34 with tapscript's 32-byte keys,
            // less the leaf byte.
            script_size += tapscript ? 33 : 34;
        } else if (MatchLiteralPrefix("pkh(", in, false)) {
            if (!key_fragment("pkh", Fragment::PK_H, true)) return false;
            // OP_DUP, OP_HASH160, a 21-byte push, OP_EQUALVERIFY and OP_CHECKSIG make 25 bytes,
            // less the leaf byte.
            script_size += 24;
        } else if (MatchLiteralPrefix("pk_k(", in, false)) {
            if (!key_fragment("pk_k", Fragment::PK_K, false)) return false;
            script_size += tapscript ? 32 : 33;
        } else if (MatchLiteralPrefix("pk_h(", in, false)) {
            if (!key_fragment("pk_h", Fragment::PK_H, false)) return false;
            script_size += 23;
        } else if (MatchLiteralPrefix("sha256(", in, false)) {
            return hash_fragment("sha256", Fragment::SHA256, 32);
        } else if (MatchLiteralPrefix("ripemd160(", in, false)) {
            return hash_fragment("ripemd160", Fragment::RIPEMD160, 20);
        } else if (MatchLiteralPrefix("hash256(", in, false)) {
            return hash_fragment("hash256", Fragment::HASH256, 32);
        } else if (MatchLiteralPrefix("hash160(", in, false)) {
            return hash_fragment("hash160", Fragment::HASH160, 20);
        } else if (MatchLiteralPrefix("after(", in, false)) {
            return lock_fragment("after", Fragment::AFTER);
        } else if (MatchLiteralPrefix("older(", in, false)) {
            return lock_fragment("older", Fragment::OLDER);
        } else if (MatchLiteralPrefix("multi(", in, true)) {
            return key_list(Fragment::MULTI);
        } else if (MatchLiteralPrefix("multi_a(", in, true)) {
            return key_list(Fragment::MULTI_A);
        } else if (MatchLiteralPrefix("thresh(", in, true)) {
            const auto k{leading_count()};
            // Only the lower bound can be tested now; the upper one waits for ")", when the number
            // of arguments is known.
            if (!k || *k < 1) return false;
            // The count starts at 1 because the first argument, pushed above this item, is
            // complete when THRESH first runs.
            schedule(ParseStep::THRESH, 1, *k);
            schedule(ParseStep::WRAPPED_EXPR);
            // The push of k and the OP_EQUAL after it; each further argument is charged when its
            // comma is read.
            script_size += 2 + NumberExtraBytes(*k);
        } else if (MatchLiteralPrefix("andor(", in, true)) {
            schedule(ParseStep::JOIN_ANDOR);
            schedule(ParseStep::CLOSE_BRACKET);
            schedule(ParseStep::WRAPPED_EXPR);
            schedule(ParseStep::COMMA);
            schedule(ParseStep::WRAPPED_EXPR);
            schedule(ParseStep::COMMA);
            schedule(ParseStep::WRAPPED_EXPR);
            // OP_NOTIF, OP_ELSE and OP_ENDIF, plus a leaf byte for each of the two extra
            // arguments.
            script_size += 5;
        } else if (MatchLiteralPrefix("and_n(", in, true)) {
            schedule_join(ParseStep::JOIN_AND_N);
            // Costs the same as andor, since the implied third argument 0 is a one-byte script.
            script_size += 5;
        } else if (MatchLiteralPrefix("and_b(", in, true)) {
            schedule_join(ParseStep::JOIN_AND_B);
            // OP_BOOLAND and the second argument's leaf byte. and_v has no opcode of its own and
            // adds only the latter.
            script_size += 2;
        } else if (MatchLiteralPrefix("and_v(", in, true)) {
            schedule_join(ParseStep::JOIN_AND_V);
            script_size += 1;
        } else if (MatchLiteralPrefix("or_b(", in, true)) {
            schedule_join(ParseStep::JOIN_OR_B);
            script_size += 2;
        } else if (MatchLiteralPrefix("or_c(", in, true)) {
            schedule_join(ParseStep::JOIN_OR_C);
            script_size += 3;
        } else if (MatchLiteralPrefix("or_d(", in, true)) {
            schedule_join(ParseStep::JOIN_OR_D);
            // OP_IFDUP, OP_NOTIF and OP_ENDIF plus the second leaf byte; or_c does without
            // OP_IFDUP and costs one less.
            script_size += 4;
        } else if (MatchLiteralPrefix("or_i(", in, true)) {
            schedule_join(ParseStep::JOIN_OR_I);
            script_size += 4;
        } else {
            return false;
        }
        return true;
    };

    // Wrapper letters before a colon: the letter nearest the colon is applied first.
    const auto read_wrappers = [&]() -> bool {
        size_t colon{0};
        // Starts at 1, so colon == 0 can mean "no wrappers". In "pk(K)" the "(" ends the search; a
        // text that begins with ":" is left for read_expression to refuse.
        for (size_t i = 1; i < in.size(); ++i) {
            if (in[i] == ':') {
                colon = i;
                break;
            }
            if (in[i] < 'a' || in[i] > 'z') break;
        }
        bool last_was_v{false};
        for (size_t j = 0; j < colon; ++j) {
            // The main loop tests the size only between items, while one prefix can hold very many
            // letters. Of the letters only v adds no size, and it cannot repeat, so this test also
            // bounds the work list.
            if (script_size > max_size) return false;
            const char letter{in[j]};
            switch (letter) {
            case 'a': schedule(ParseStep::WRAP_A); script_size += 2; break;
            case 's': schedule(ParseStep::WRAP_S); script_size += 1; break;
            case 'c': schedule(ParseStep::WRAP_C); script_size += 1; break;
            case 'd': schedule(ParseStep::WRAP_D); script_size += 3; break;
            case 'j': schedule(ParseStep::WRAP_J); script_size += 4; break;
            case 'n': schedule(ParseStep::WRAP_N); script_size += 1; break;
            case 'v':
                // vv: the outer v would verify what already ends in a VERIFY form.
                if (last_was_v) return false;
                // No size is added yet: whether v needs a byte depends on the type of its
                // argument, which is not built yet.
                schedule(ParseStep::WRAP_V);
                break;
            case 'u': schedule(ParseStep::WRAP_U); script_size += 4; break;
            case 't': schedule(ParseStep::WRAP_T); script_size += 1; break;
            case 'l':
                // or_i(0, X): the 0 goes first, the join waits for X.
                append_const(Fragment::CONST_0);
                schedule(ParseStep::JOIN_OR_I);
                script_size += 4;
                break;
            default: return false;
            }
            last_was_v = letter == 'v';
        }
        // Pushed last so that it runs before the wrappers. "sv:X" leaves S, V, EXPR on the list: X
        // is read, then wrapped by v, then by s.
        schedule(ParseStep::EXPR);
        if (colon > 0) in = in.subspan(colon + 1);
        return true;
    };

    schedule(ParseStep::WRAPPED_EXPR);
    while (!work.empty()) {
        // Stops oversized input early, before more nodes are built.
        if (script_size > max_size) return {};
        // Copied out before the pop, as the steps below push to work and may reallocate it.
        const Item item{work.back()};
        work.pop_back();
        switch (item.step) {
        case ParseStep::WRAPPED_EXPR:
            if (!read_wrappers()) return {};
            break;
        case ParseStep::EXPR:
            if (!read_expression()) return {};
            break;
        case ParseStep::WRAP_A: wrap(Fragment::A_WRAPPER); break;
        case ParseStep::WRAP_S: wrap(Fragment::S_WRAPPER); break;
        case ParseStep::WRAP_C: wrap(Fragment::C_WRAPPER); break;
        case ParseStep::WRAP_D: wrap(Fragment::D_WRAPPER); break;
        case ParseStep::WRAP_V:
            // Most final opcodes have a VERIFY form of the same length; an argument of this type
            // needs a separate OP_VERIFY byte.
            if (constructed.back().NodeType() << expensive) script_size += 1;
            wrap(Fragment::V_WRAPPER);
            break;
        case ParseStep::WRAP_J: wrap(Fragment::J_WRAPPER); break;
        case ParseStep::WRAP_N: wrap(Fragment::N_WRAPPER); break;
        case ParseStep::WRAP_U: join_with_const(Fragment::OR_I, Fragment::CONST_0); break;
        case ParseStep::WRAP_T: join_with_const(Fragment::AND_V, Fragment::CONST_1); break;
        case ParseStep::JOIN_AND_N: {
            // Y was read last and is at the back, so it comes off before X. and_n(X,Y) becomes
            // andor(X,Y,0).
            N y{std::move(constructed.back())};
            constructed.pop_back();
            N x{std::move(constructed.back())};
            constructed.pop_back();
            std::vector<N> subs;
            subs.reserve(3);
            subs.push_back(std::move(x));
            subs.push_back(std::move(y));
            subs.emplace_back(ms_ctx, Fragment::CONST_0);
            constructed.emplace_back(ms_ctx, Fragment::ANDOR, std::move(subs));
            break;
        }
        case ParseStep::JOIN_ANDOR: {
            // The last three nodes are X, Y and Z in text order, which is the argument order ANDOR
            // takes. The moved-from slots are erased before the new node is added.
            std::vector<N> subs(std::make_move_iterator(constructed.end() - 3), std::make_move_iterator(constructed.end()));
            constructed.erase(constructed.end() - 3, constructed.end());
            constructed.emplace_back(ms_ctx, Fragment::ANDOR, std::move(subs));
            break;
        }
        // The nodes already stand in argument order, hence false for reversed in this and the
        // joins below.
        case ParseStep::JOIN_AND_V: CombineLastTwo(ms_ctx, Fragment::AND_V, constructed, false); break;
        case ParseStep::JOIN_AND_B: CombineLastTwo(ms_ctx, Fragment::AND_B, constructed, false); break;
        case ParseStep::JOIN_OR_B: CombineLastTwo(ms_ctx, Fragment::OR_B, constructed, false); break;
        case ParseStep::JOIN_OR_C: CombineLastTwo(ms_ctx, Fragment::OR_C, constructed, false); break;
        case ParseStep::JOIN_OR_D: CombineLastTwo(ms_ctx, Fragment::OR_D, constructed, false); break;
        case ParseStep::JOIN_OR_I: CombineLastTwo(ms_ctx, Fragment::OR_I, constructed, false); break;
        case ParseStep::THRESH:
            // Must come before in[0], which needs a non-empty span.
            if (in.empty()) return {};
            if (in[0] == ',') {
                in = in.subspan(1);
                // Pushed below the next argument so that it runs again after it, with that
                // argument counted.
                schedule(ParseStep::THRESH, item.count + 1, item.k);
                schedule(ParseStep::WRAPPED_EXPR);
                // One byte for the OP_ADD that sums in the new argument, one for its leaf.
                script_size += 2;
            } else if (in[0] == ')') {
                // thresh(2,X,s:Y) arrives here with count 2 and passes; thresh(3,X,s:Y) is
                // refused. As k is now no larger than the number of nodes built, the narrowing
                // cast below keeps its value.
                if (item.k > item.count) return {};
                in = in.subspan(1);
                const auto count{static_cast<size_t>(item.count)};
                // The arguments are the newest count nodes; older ones belong to enclosing
                // expressions and must stay.
                std::vector<N> subs(std::make_move_iterator(constructed.end() - count), std::make_move_iterator(constructed.end()));
                constructed.erase(constructed.end() - count, constructed.end());
                constructed.emplace_back(ms_ctx, Fragment::THRESH, std::move(subs), static_cast<uint32_t>(item.k));
            } else {
                return {};
            }
            break;
        case ParseStep::COMMA:
            if (!MatchLiteralPrefix(",", in, true)) return {};
            break;
        case ParseStep::CLOSE_BRACKET:
            if (!MatchLiteralPrefix(")", in, true)) return {};
            break;
        }
    }

    assert(!constructed.empty());
    CHECK_NONFATAL(constructed.size() == 1);
    // Ties the running total to the node's own calculation. A changed fragment cost has to be
    // changed in both places, or valid text aborts here.
    assert(constructed[0].ScriptSize() == script_size);
    // Text left after a complete expression, as in "pk(K))", is an error.
    if (!in.empty()) return {};
    N result{std::move(constructed[0])};
    // Chosen at compile time by whether the context's type offers the call; the check runs once,
    // on the finished root.
    if constexpr (requires { ctx.CheckDuplicateKeys(result); }) {
        ctx.CheckDuplicateKeys(result);
    } else {
        result.DuplicateKeyCheck(ctx);
    }
    return result;
}

} // namespace miniscript::internal

#endif // ZELTAR_SCRIPT_MINISCRIPT_PARSER_H
