/*
 * Turns descriptor text into descriptor objects by recursive descent. ParseDescriptor has the
 * checksum verified, then calls ParseScript at top level, which splits off one leading expression,
 * selects a function by name and either builds the result, recurses into sh(), wsh() and the
 * leaves of tr(), or falls back to miniscript. The context passed down decides where a function
 * may stand. Results are vectors with one entry per multipath alternative, and an empty vector
 * means failure. One key counter, one key provider and one error string are passed by reference
 * through the whole descent.
 */
#include <script/descriptor_parser.h>

#include <key_io.h>
#include <script/descriptor_key_contexts.h>
#include <script/descriptor_miniscript.h>
#include <script/interpreter.h>
#include <script/miniscript_parser.h>
#include <script/opcodes.h>
#include <script/parsing.h>
#include <tinyformat.h>
#include <util/check.h>
#include <util/strencodings.h>

#include <algorithm>
#include <cassert>
#include <optional>
#include <string_view>

namespace {

/** The largest script a P2SH input can push as its redeem script. */
constexpr int MAX_P2SH_SCRIPT_SIZE{520};

using Descs = std::vector<std::unique_ptr<DescriptorImpl>>;
using Providers = std::vector<std::unique_ptr<PubkeyProvider>>;

std::string Text(std::span<const char> sp) { return {sp.begin(), sp.end()}; }

/**
 * Brings every group of alternatives to count: a single alternative is cloned (keeping its key
 * index), any other count than 1 or count fails.
 */
template <typename T>
bool AlignAlternatives(std::vector<std::vector<std::unique_ptr<T>>>& groups, size_t count)
{
    // With count 3, groups of sizes 3, 1 and 3 become 3, 3 and 3, while a group of 2 is refused.
    for (auto& group : groups) {
        if (group.size() == count) continue;
        // An empty group is refused here too, so group[0] below exists. Groups visited earlier may
        // have been extended by then, so after a false result the callers drop them all.
        if (group.size() != 1) return false;
        while (group.size() < count) group.push_back(group[0]->Clone());
    }
    return true;
}

/** The i-th alternative of every group, in order. */
template <typename T>
std::vector<std::unique_ptr<T>> TakeAlternative(std::vector<std::vector<std::unique_ptr<T>>>& groups, size_t i)
{
    // The pointers are moved out and leave nulls behind, so an index can be taken once. The groups
    // must have been through AlignAlternatives, as group[i] is not checked. From {A0, A1} and {B0,
    // B1}, index 1 yields {A1, B1}.
    std::vector<std::unique_ptr<T>> taken;
    taken.reserve(groups.size());
    for (auto& group : groups) taken.push_back(std::move(group[i]));
    return taken;
}

/** One descriptor per key alternative of the single key argument. */
template <typename Make>
Descs PerKey(Providers keys, Make make)
{
    // An empty key list yields an empty result, so a failed key parse passes straight through to
    // the caller with the error text already set.
    Descs ret;
    ret.reserve(keys.size());
    for (auto& key : keys) ret.push_back(make(std::move(key)));
    return ret;
}

/** Why a parsed miniscript is refused, or nothing when it may stand in a descriptor. */
std::optional<std::string> MiniscriptRefusal(const miniscript::Node<uint32_t>& node, const KeyParser& parser)
{
    if (node.IsSaneTopLevel() && !node.IsUnsatisfiable()) return std::nullopt;
    // The message names the sub-expression that is at fault when one can be found, and otherwise
    // the whole expression.
    const miniscript::Node<uint32_t>* insane{node.FindInsaneSub()};
    if (!insane) insane = &node;
    bool has_priv_key{false};
    // The parser turns key numbers back into text. If there is no text form, the message is just
    // the reason.
    std::string text{insane->ToString(parser, has_priv_key).value_or("")};
    if (!insane->IsWellTyped()) return text + " is invalid";
    // The first reason that applies is named. When none of them does, the message ends at "is not
    // sane".
    if (!node.IsSaneTopLevel()) {
        text += " is not sane";
        if (!insane->NoMalleableWitnesses()) {
            // Just the whole expression is blamed for lacking a signature: a part may do without
            // one when another part of the script demands it.
            text += ": malleable witnesses exist";
        } else if (insane == &node && !insane->AlwaysNeedsSignature()) {
            text += ": witnesses without signature exist";
        } else if (!insane->NoTimelockMix()) {
            text += ": contains mixes of timelocks expressed in blocks and seconds";
        } else if (!insane->NoDuplicateKeys()) {
            text += ": contains duplicate public keys";
        } else if (!insane->WithinResourceLimits()) {
            text += ": needs witnesses that may exceed resource limits";
        }
        return text;
    }
    // The node is sane here, so being unsatisfiable is the one condition of the first test that
    // can have failed.
    return text + " is not satisfiable";
}

/** An expression that names no descriptor function: a miniscript, one descriptor per key alternative. */
Descs ParseMiniscript(uint32_t& key_exp_index, std::span<const char> expr, ParseScriptContext ctx, FlatSigningProvider& out,
                      std::string& error)
{
    using enum ParseScriptContext;
    // Contexts other than P2WSH are read with tapscript rules, even TOP and P2SH where no
    // miniscript is accepted. Reading it anyway lets the errors below tell text that is no
    // expression from a valid one in the wrong place.
    const auto ms_ctx{ctx == P2WSH ? miniscript::MiniscriptContext::P2WSH : miniscript::MiniscriptContext::TAPSCRIPT};
    const KeyParser parser{&out, nullptr, ms_ctx, key_exp_index};
    auto node{miniscript::internal::Parse(expr, parser)};
    // The parser is const, yet parsing leaves its keys in m_keys and a key failure in m_key_error.
    // That failure is reported first because it says more than the general message for a missing
    // node.
    if (!parser.m_key_error.empty()) {
        error = parser.m_key_error;
        return {};
    }
    if (!node) {
        if (ctx == P2SH) {
            error = "A function is needed within P2SH";
        } else if (ctx == P2WSH) {
            error = "A function is needed within P2WSH";
        } else {
            error = tinyformat::FormatToString("'%s' is not a valid descriptor function", Text(expr));
        }
        return {};
    }
    if (ctx != P2WSH && ctx != P2TR) {
        error = "Miniscript expressions can only be used in wsh or tr.";
        return {};
    }
    if (auto refusal{MiniscriptRefusal(*node, parser)}) {
        error = std::move(*refusal);
        return {};
    }
    // A sane expression needs a signature, so at least one key must have been collected.
    CHECK_NONFATAL(!parser.m_keys.empty());
    size_t count{1};
    for (const auto& alternatives : parser.m_keys) count = std::max(count, alternatives.size());
    if (!AlignAlternatives(parser.m_keys, count)) {
        error = "Miniscript: Multipath derivation paths have mismatched lengths";
        return {};
    }
    Descs ret;
    ret.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        // The tree carries numbers in place of key objects, so it can be cloned unchanged for each
        // alternative while the key vector differs.
        ret.push_back(std::make_unique<MiniscriptDescriptor>(TakeAlternative(parser.m_keys, i), node->Clone()));
    }
    return ret;
}

// Parses the key of a one-key function and puts the function's name before a failure, as in
// "pkh(): reason". The old error text is formatted into a new string before it is overwritten, so
// using it as input and target is fine.
Providers ParseWrappedKey(const char* name, uint32_t& key_exp_index, std::span<const char> sp, ParseScriptContext ctx,
                          FlatSigningProvider& out, std::string& error)
{
    auto keys = ParseKeyExpression(key_exp_index, sp, ctx, out, error);
    if (keys.empty()) error = tinyformat::FormatToString("%s(): %s", name, error);
    return keys;
}

// Reads the arguments of the four multisig functions, "k,key,key,...", checks the count limits
// that apply in ctx, and builds one descriptor per key alternative. The sorted flag is only handed
// on; the keys keep their written order here.
Descs ParseMulti(uint32_t& key_exp_index, std::span<const char> expr, ParseScriptContext ctx, bool tapscript, bool sorted,
                 FlatSigningProvider& out, std::string& error)
{
    // Takes the first argument off expr. For "2,A,B" the threshold text is "2" and expr continues
    // with ",A,B", which is why each round of the key loop begins by expecting a comma.
    const std::span<const char> threshold_text = SplitLeadingExpression(expr);
    const auto threshold = ParseIntegral<uint32_t>(std::string_view{threshold_text.data(), threshold_text.size()});
    if (!threshold) {
        error = tinyformat::FormatToString("Multi threshold '%s' is not valid", Text(threshold_text));
        return {};
    }
    std::vector<Providers> keys;
    size_t script_size = 0;
    size_t max_alternatives = 1;
    while (!expr.empty()) {
        if (expr[0] != ',') {
            error = tinyformat::FormatToString("Multi: expected ',', got '%c'", expr[0]);
            return {};
        }
        expr = expr.subspan(1);
        const std::span<const char> arg = SplitLeadingExpression(expr);
        std::string key_error;
        auto alternatives = ParseKeyExpression(key_exp_index, arg, ctx, out, key_error);
        if (alternatives.empty()) {
            error = tinyformat::FormatToString("Multi: %s", key_error);
            return {};
        }
        // A key costs its own size plus one length byte. The first alternative stands for the
        // others in this sum.
        script_size += alternatives[0]->GetSize() + 1;
        max_alternatives = std::max(max_alternatives, alternatives.size());
        keys.push_back(std::move(alternatives));
    }
    const size_t max_keys = tapscript ? MAX_PUBKEYS_PER_MULTI_A : MAX_PUBKEYS_PER_MULTISIG;
    // No keys at all, as in "multi(1)", ends here because the loop above did not run.
    if (keys.empty() || keys.size() > max_keys) {
        error = tinyformat::FormatToString(tapscript ? "Cannot have %u keys in multi_a; must have between 1 and %d keys, inclusive"
                                                     : "Cannot have %u keys in multisig; must have between 1 and %d keys, inclusive",
                                           keys.size(), static_cast<int>(max_keys));
        return {};
    }
    if (*threshold < 1) {
        error = tinyformat::FormatToString("Multisig threshold cannot be %d, must be at least 1", *threshold);
        return {};
    }
    // With this, 1 <= threshold <= number of keys <= max_keys holds, so the later cast to int
    // cannot overflow.
    if (*threshold > keys.size()) {
        error = tinyformat::FormatToString("Multisig threshold cannot be larger than the number of keys; threshold is %d but only %u keys specified",
                                           *threshold, keys.size());
        return {};
    }
    if (ctx == ParseScriptContext::TOP && keys.size() > 3) {
        error = tinyformat::FormatToString("Cannot have %u pubkeys in bare multisig; only at most 3 pubkeys", keys.size());
        return {};
    }
    // The 3 extra bytes are the threshold, the key count and the multisig opcode. With 33-byte
    // keys, 15 keys give 15 * 34 + 3 = 513 bytes and fit, while 16 give 547 and do not.
    if (ctx == ParseScriptContext::P2SH && script_size + 3 > MAX_P2SH_SCRIPT_SIZE) {
        error = tinyformat::FormatToString("P2SH script is too large, %d bytes is larger than %d bytes", script_size + 3, MAX_P2SH_SCRIPT_SIZE);
        return {};
    }
    if (!AlignAlternatives(keys, max_alternatives)) {
        error = "multi(): Multipath derivation paths have mismatched lengths";
        return {};
    }
    Descs ret;
    for (size_t i = 0; i < max_alternatives; ++i) {
        const int k = static_cast<int>(*threshold);
        if (tapscript) {
            ret.push_back(std::make_unique<MultiADescriptor>(k, TakeAlternative(keys, i), sorted));
        } else {
            ret.push_back(std::make_unique<MultisigDescriptor>(k, TakeAlternative(keys, i), sorted));
        }
    }
    return ret;
}

// Reads "KEY" or "KEY,TREE". The tree is walked with an explicit stack of open branches, filling
// leaves and depths side by side. For "{A,{B,C}}" the depths are 1, 2, 2: A is read with one
// branch open, B and C with two.
Descs ParseTaproot(uint32_t& key_exp_index, std::span<const char> expr, FlatSigningProvider& out, std::string& error)
{
    const std::span<const char> key_text = SplitLeadingExpression(expr);
    Providers internal_keys = ParseWrappedKey("tr", key_exp_index, key_text, ParseScriptContext::P2TR, out, error);
    if (internal_keys.empty()) return {};
    // The internal key counts too: a key with 2 alternatives over single leaves makes the leaves
    // be cloned to 2.
    size_t max_alternatives = internal_keys.size();
    std::vector<Descs> leaves;
    std::vector<int> depths;
    if (!expr.empty()) {
        if (!MatchLiteralPrefix(",", expr, /*skip=*/true)) {
            error = tinyformat::FormatToString("tr: expected ',', got '%c'", expr[0]);
            return {};
        }
        // One mark per open "{": false while in its left branch, true in its right one.
        std::vector<bool> branches;
        do {
            while (MatchLiteralPrefix("{", expr, /*skip=*/true)) {
                branches.push_back(false);
                // Tested right after the push, so the limit itself is still accepted and the stack
                // cannot grow past it by more than one.
                if (branches.size() > TAPROOT_CONTROL_MAX_NODE_COUNT) {
                    error = tinyformat::FormatToString("tr() supports at most %i nesting levels", static_cast<int>(TAPROOT_CONTROL_MAX_NODE_COUNT));
                    return {};
                }
            }
            // A named variable is needed because ParseScript advances the span it is given.
            std::span<const char> leaf_text = SplitLeadingExpression(expr);
            Descs leaf = ParseScript(key_exp_index, leaf_text, ParseScriptContext::P2TR, out, error);
            if (leaf.empty()) return {};
            max_alternatives = std::max(max_alternatives, leaf.size());
            leaves.push_back(std::move(leaf));
            depths.push_back(static_cast<int>(branches.size()));
            // One leaf can finish several levels: after C in "{A,{B,C}}" both open branches are in
            // their right half, so two "}" are consumed.
            while (!branches.empty() && branches.back()) {
                if (!MatchLiteralPrefix("}", expr, /*skip=*/true)) {
                    error = "tr(): expected '}' after script expression";
                    return {};
                }
                branches.pop_back();
            }
            // A branch still open has just finished its left half, so a comma must follow before
            // the next round reads the right half.
            if (!branches.empty()) {
                if (!MatchLiteralPrefix(",", expr, /*skip=*/true)) {
                    error = "tr(): expected ',' after script expression";
                    return {};
                }
                branches.back() = true;
            }
        } while (!branches.empty());
        // The outermost branch is closed, or there was a single leaf; further text belongs to no
        // tree.
        if (!expr.empty()) {
            error = "tr(): expected ')' after script expression";
            return {};
        }
    }
    // The loop gives every branch exactly two halves within the nesting limit, so this states a
    // result of the code above, not a check on the input.
    assert(TaprootBuilder::ValidDepths(depths));
    if (!AlignAlternatives(leaves, max_alternatives)) {
        error = "tr(): Multipath subscripts have mismatched lengths";
        return {};
    }
    // Wrapped as a single group so that AlignAlternatives can serve here as well. One internal key
    // is cloned for each alternative of the leaves, while 2 keys against 3 leaf alternatives fail.
    std::vector<Providers> internal_group;
    internal_group.push_back(std::move(internal_keys));
    if (!AlignAlternatives(internal_group, max_alternatives)) {
        error = "tr(): Multipath internal key mismatches multipath subscripts lengths";
        return {};
    }
    Descs ret;
    for (size_t i = 0; i < max_alternatives; ++i) {
        ret.push_back(std::make_unique<TRDescriptor>(std::move(internal_group[0][i]), TakeAlternative(leaves, i), depths));
    }
    return ret;
}

} // namespace

// Tries the function names in turn. A match strips the name and parentheses from expr, leaving the
// arguments; whole keeps the complete text for the miniscript fallback. For "sh(wsh(pk(K)))" the
// calls run with TOP, then P2SH, then P2WSH.
std::vector<std::unique_ptr<DescriptorImpl>> ParseScript(uint32_t& key_exp_index, std::span<const char>& sp, ParseScriptContext ctx,
                                                         FlatSigningProvider& out, std::string& error)
{
    using enum ParseScriptContext;
    const std::span<const char> whole = SplitLeadingExpression(sp);
    std::span<const char> expr = whole;

    if (MatchCallExpression("pk", expr)) {
        // Inside tr() keys are x-only.
        const bool xonly = ctx == P2TR;
        return PerKey(ParseWrappedKey("pk", key_exp_index, expr, ctx, out, error),
                      [&](auto key) { return std::make_unique<PKDescriptor>(std::move(key), xonly); });
    }
    // In tr() this name is not taken here, and the text runs on to ParseMiniscript.
    if (ctx != P2TR && MatchCallExpression("pkh", expr)) {
        return PerKey(ParseWrappedKey("pkh", key_exp_index, expr, ctx, out, error),
                      [](auto key) { return std::make_unique<PKHDescriptor>(std::move(key)); });
    }
    if (MatchCallExpression("combo", expr)) {
        if (ctx != TOP) {
            error = "Can only have combo() at top level";
            return {};
        }
        return PerKey(ParseWrappedKey("combo", key_exp_index, expr, ctx, out, error),
                      [](auto key) { return std::make_unique<ComboDescriptor>(std::move(key)); });
    }
    const bool multi = MatchCallExpression("multi", expr);
    // The second name is tried just when the first failed. Otherwise an argument that itself
    // starts with the second name would be stripped as well. The pairs below follow the same
    // pattern.
    const bool sortedmulti = !multi && MatchCallExpression("sortedmulti", expr);
    if (multi || sortedmulti) {
        if (ctx != TOP && ctx != P2SH && ctx != P2WSH) {
            error = "Can only have multi/sortedmulti at top level, in sh(), or in wsh()";
            return {};
        }
        return ParseMulti(key_exp_index, expr, ctx, /*tapscript=*/false, sortedmulti, out, error);
    }
    const bool multi_a = MatchCallExpression("multi_a", expr);
    const bool sortedmulti_a = !multi_a && MatchCallExpression("sortedmulti_a", expr);
    if (multi_a || sortedmulti_a) {
        if (ctx != P2TR) {
            error = "Can only have multi_a/sortedmulti_a inside tr()";
            return {};
        }
        return ParseMulti(key_exp_index, expr, ctx, /*tapscript=*/true, sortedmulti_a, out, error);
    }
    if (MatchCallExpression("wpkh", expr)) {
        if (ctx != TOP && ctx != P2SH) {
            error = "Can only have wpkh() at top level or inside sh()";
            return {};
        }
        // The key is read under the P2WPKH rules, whether wpkh() stands at top level or in sh().
        return PerKey(ParseWrappedKey("wpkh", key_exp_index, expr, P2WPKH, out, error),
                      [](auto key) { return std::make_unique<WPKHDescriptor>(std::move(key)); });
    }
    const bool sh = MatchCallExpression("sh", expr);
    const bool wsh = !sh && MatchCallExpression("wsh", expr);
    if (sh || wsh) {
        if (sh && ctx != TOP) {
            error = "Can only have sh() at top level";
            return {};
        }
        if (wsh && ctx != TOP && ctx != P2SH) {
            error = "Can only have wsh() at top level or inside sh()";
            return {};
        }
        // The new context is what enforces nesting: sh() needs TOP and wsh() needs TOP or P2SH, so
        // neither can contain itself.
        Descs inner = ParseScript(key_exp_index, expr, sh ? P2SH : P2WSH, out, error);
        if (inner.empty() || !expr.empty()) return {};
        Descs ret;
        ret.reserve(inner.size());
        for (auto& desc : inner) {
            if (sh) {
                ret.push_back(std::make_unique<SHDescriptor>(std::move(desc)));
            } else {
                ret.push_back(std::make_unique<WSHDescriptor>(std::move(desc)));
            }
        }
        return ret;
    }
    if (MatchCallExpression("addr", expr)) {
        if (ctx != TOP) {
            error = "Can only have addr() at top level";
            return {};
        }
        CTxDestination dest = DecodeDestination(Text(expr));
        if (!IsValidDestination(dest)) {
            error = "Address is not valid";
            return {};
        }
        Descs ret;
        ret.push_back(std::make_unique<AddressDescriptor>(std::move(dest)));
        return ret;
    }
    if (MatchCallExpression("tr", expr)) {
        if (ctx != TOP) {
            error = "Can only have tr at top level";
            return {};
        }
        return ParseTaproot(key_exp_index, expr, out, error);
    }
    if (MatchCallExpression("rawtr", expr)) {
        if (ctx != TOP) {
            error = "Can only have rawtr at top level";
            return {};
        }
        const std::span<const char> key_text = SplitLeadingExpression(expr);
        // Text left after the first argument means a second one, such as ",B" in "rawtr(A,B)".
        if (!expr.empty()) {
            error = "rawtr(): only one key expected.";
            return {};
        }
        return PerKey(ParseWrappedKey("rawtr", key_exp_index, key_text, P2TR, out, error),
                      [](auto key) { return std::make_unique<RawTRDescriptor>(std::move(key)); });
    }
    if (MatchCallExpression("raw", expr)) {
        if (ctx != TOP) {
            error = "Can only have raw() at top level";
            return {};
        }
        const std::string hex = Text(expr);
        if (!IsHexString(hex)) {
            error = "Raw script is not hex";
            return {};
        }
        const std::vector<unsigned char> bytes = ParseHex(hex);
        CScript script;
        // Inserted as plain bytes, since << would add them as a single data push.
        script.insert(script.end(), bytes.begin(), bytes.end());
        Descs ret;
        ret.push_back(std::make_unique<RawDescriptor>(std::move(script)));
        return ret;
    }

    return ParseMiniscript(key_exp_index, whole, ctx, out, error);
}

std::vector<std::unique_ptr<Descriptor>> ParseDescriptor(std::string_view descriptor, FlatSigningProvider& out, std::string& error, bool require_checksum)
{
    std::span<const char> sp{descriptor.data(), descriptor.size()};
    if (!VerifyDescriptorChecksum(sp, require_checksum, error)) return {};
    uint32_t key_exp_index = 0;
    Descs parsed = ParseScript(key_exp_index, sp, ParseScriptContext::TOP, out, error);
    // The expression has to use up the whole text; anything behind it makes the parse fail even if
    // the expression itself was good.
    if (!sp.empty() || parsed.empty()) return {};
    std::vector<std::unique_ptr<Descriptor>> ret;
    ret.reserve(parsed.size());
    // Moved one by one because a vector of implementation pointers does not convert to a vector of
    // base pointers.
    for (auto& desc : parsed) ret.push_back(std::move(desc));
    return ret;
}
