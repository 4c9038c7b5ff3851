/*
 * Turns the text of one key expression into providers, one per multipath alternative.
 * ParseKeyExpression sends "musig(" to its own parser, otherwise peels off an optional origin and
 * hands the rest to ParseBareKeyExpression, which tries hex, then a single private key, then an
 * extended key with path and range. The musig() parser calls back into ParseKeyExpression for its
 * participants under the MUSIG context, and as musig() itself demands P2TR, aggregates cannot
 * nest. The running key index and the provider that collects private keys are passed through all
 * of these, and an empty result signals failure.
 */
#include <script/descriptor_key_parser.h>

#include <key_io.h>
#include <script/parsing.h>
#include <tinyformat.h>
#include <util/strencodings.h>
#include <util/string.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>

namespace {

constexpr uint32_t HARDENED_BIT{0x80000000U};

std::string Text(std::span<const char> sp) { return {sp.begin(), sp.end()}; }
std::string_view View(std::span<const char> sp) { return {sp.data(), sp.size()}; }

bool IsSpaceChar(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

using Providers = std::vector<std::unique_ptr<PubkeyProvider>>;

/**
 * Moves the i-th alternative of every participant and the j-th path into one musig() provider
 * appended to ret; an index beyond its list throws std::out_of_range.
 */
void BuildMuSigProvider(uint32_t key_exp_index, DeriveType derive, const std::vector<KeyPath>& paths,
                        std::vector<Providers>& participants, size_t i, size_t j, Providers& ret)
{
    Providers chosen;
    chosen.reserve(participants.size());
    // The alternatives are moved out, so each i can be used only once per participant. The path is
    // copied instead, because several alternatives may share path 0.
    for (auto& alternatives : participants) chosen.push_back(std::move(alternatives.at(i)));
    ret.push_back(std::make_unique<MuSigPubkeyProvider>(key_exp_index, std::move(chosen), paths.at(j), derive));
}

/** Extends a single alternative to count clones; false for any other count than 1 or count. */
bool WidenTo(Providers& alternatives, size_t count)
{
    // With count 3, one provider gains two clones and two providers are refused. Each slot needs
    // its own object because BuildMuSigProvider moves them out one by one.
    if (alternatives.size() == count) return true;
    if (alternatives.size() != 1) return false;
    while (alternatives.size() < count) alternatives.push_back(alternatives[0]->Clone());
    return true;
}

Providers ParseMuSigParts(uint32_t& key_exp_index, std::span<const char> sp, ParseScriptContext ctx, FlatSigningProvider& out, std::string& error);

/** A failed musig() leaves the counter where it was, whatever its participants took. */
Providers ParseMuSigExpression(uint32_t& key_exp_index, std::span<const char> sp, ParseScriptContext ctx, FlatSigningProvider& out, std::string& error)
{
    // Participants advance the counter as they parse. Starting at 4, two good participants bring
    // it to 6, and a bad third one brings it back to 4.
    const uint32_t start = key_exp_index;
    Providers ret = ParseMuSigParts(key_exp_index, sp, ctx, out, error);
    if (ret.empty()) key_exp_index = start;
    return ret;
}

Providers ParseMuSigParts(uint32_t& key_exp_index, std::span<const char> sp, ParseScriptContext ctx, FlatSigningProvider& out, std::string& error)
{
    if (ctx != ParseScriptContext::P2TR) {
        error = "musig() is only allowed in tr() and rawtr()";
        return {};
    }
    const auto split = util::SplitToSpans(sp, ")", /*include_sep=*/true);
    if (split.size() > 2) {
        error = "Too many ')' in musig() expression";
        return {};
    }
    std::span<const char> expr = split[0];
    // Text after ")" that is no derivation would silently drop a range the user meant: refuse it.
    if (!MatchCallExpression("musig", expr) || (split.size() == 2 && !split[1].empty() && split[1][0] != '/')) {
        error = "Invalid musig() expression";
        return {};
    }
    if (expr.empty()) {
        error = "musig(): Must contain key expressions";
        return {};
    }

    std::vector<Providers> participants;
    bool any_ranged = false;
    bool all_kep32 = true;
    size_t max_alternatives = 1;
    while (true) {
        // Takes one participant off the front of expr, so that what remains is either empty or
        // must start with the separating comma.
        const std::span<const char> arg = SplitLeadingExpression(expr);
        std::string participant_error;
        auto alternatives = ParseKeyExpression(key_exp_index, arg, ParseScriptContext::MUSIG, out, participant_error);
        if (alternatives.empty()) {
            error = tinyformat::FormatToString("musig(): %s", participant_error);
            return {};
        }
        // Looking at the first alternative is enough, since the alternatives of one expression
        // differ only in their path values.
        any_ranged |= alternatives[0]->IsRange();
        all_kep32 &= alternatives[0]->IsKEP32();
        max_alternatives = std::max(max_alternatives, alternatives.size());
        participants.push_back(std::move(alternatives));
        if (expr.empty()) break;
        if (expr[0] != ',') {
            error = tinyformat::FormatToString("musig(): expected ',', got '%c'", expr[0]);
            return {};
        }
        expr = expr.subspan(1);
    }

    std::vector<KeyPath> paths;
    DeriveType derive = DeriveType::NON_RANGED;
    if (split.size() == 2 && !split[1].empty()) {
        // A path below the aggregate is accepted only over extended keys; one fixed hex or private
        // key among the participants is enough to refuse it.
        if (!all_kep32) {
            error = "musig(): derivation requires all participants to be xpubs or xprvs";
            return {};
        }
        // An aggregate of ranged participants changes with every position, while derivation below
        // musig() starts from one fixed aggregate, so the two cannot be combined.
        if (any_ranged) {
            error = "musig(): Cannot have ranged participant keys if musig() also has derivation";
            return {};
        }
        auto deriv_split = util::SplitToSpans(split[1], "/");
        bool apostrophe = false; // musig() writes its own path with "h" whatever was read
        // Has to run before the path is parsed, because ParseDerivationPath would refuse "*" as a
        // number.
        derive = ParseRangeSuffix(deriv_split, apostrophe);
        if (derive == DeriveType::HARDENED_RANGED) {
            error = "musig(): Cannot have hardened child derivation";
            return {};
        }
        bool has_hardened = false;
        std::string path_error;
        if (!ParseDerivationPath(deriv_split, paths, apostrophe, path_error, /*allow_multipath=*/true, has_hardened)) {
            error = tinyformat::FormatToString("musig(): %s", path_error);
            return {};
        }
        // The aggregate is derived from public data alone, which cannot take a hardened step.
        if (has_hardened) {
            error = "musig(): cannot have hardened derivation steps";
            return {};
        }
    } else {
        // One empty path stands for "no derivation", so that the count below is at least 1 and
        // path 0 exists.
        paths.emplace_back();
    }

    Providers ret;
    if (max_alternatives > 1 && paths.size() > 1) {
        error = "musig(): Cannot have multipath participant keys if musig() is also multipath";
        return {};
    }
    // Only one side can exceed 1 here. Participants with 2 and 1 alternatives and a single path
    // give 2, and the single one is cloned; two paths over single participants also give 2, and
    // every participant is cloned.
    const size_t count = std::max(max_alternatives, paths.size());
    for (auto& alternatives : participants) {
        if (!WidenTo(alternatives, count)) {
            error = "musig(): Multipath derivation paths have mismatched lengths";
            return {};
        }
    }
    for (size_t i = 0; i < count; ++i) {
        // The path index follows i only when musig() itself is multipath; otherwise all
        // alternatives use path 0.
        BuildMuSigProvider(key_exp_index, derive, paths, participants, i, paths.size() > 1 ? i : 0, ret);
    }
    // Advanced once for all alternatives, after the participants took theirs: from 0, two
    // participants get 0 and 1, the aggregate gets 2, and the next key gets 3.
    ++key_exp_index;
    return ret;
}

} // namespace

std::optional<uint32_t> ParsePathElement(std::span<const char> elem, bool& apostrophe, std::string& error, bool& has_hardened)
{
    bool hardened = false;
    // The emptiness test guards back(). A lone "h" passes it, becomes empty once the marker is
    // cut, and then fails as a number.
    if (!elem.empty() && (elem.back() == '\'' || elem.back() == 'h')) {
        // Overwritten by each hardened marker, so the last one read decides how the path is
        // printed: "44'/0h" leaves it false.
        apostrophe = elem.back() == '\'';
        elem = elem.first(elem.size() - 1);
        hardened = true;
    }
    const auto value = ParseIntegral<uint32_t>(View(elem));
    if (!value) {
        error = tinyformat::FormatToString("Key path value '%s' is not a valid uint32", Text(elem));
        return std::nullopt;
    }
    // The top bit is reserved for the marker: 2147483648 would otherwise read the same as 0h. With
    // it free, "44h" becomes 0x8000002C.
    if (*value >= HARDENED_BIT) {
        error = tinyformat::FormatToString("Key path value %u is out of range", *value);
        return std::nullopt;
    }
    has_hardened |= hardened;
    return *value | (hardened ? HARDENED_BIT : 0);
}

bool ParseDerivationPath(const std::vector<std::span<const char>>& split, std::vector<KeyPath>& out, bool& apostrophe,
                         std::string& error, bool allow_multipath, bool& has_hardened)
{
    // ParsePathElement only ever turns this on, so a value left from an earlier call has to be
    // cleared here.
    has_hardened = false;
    KeyPath path;
    std::optional<size_t> multipath_position;
    std::vector<uint32_t> multipath_values;
    // Piece 0 is what stands before the first slash (a key, a fingerprint or nothing) and is not a
    // path step.
    for (size_t i = 1; i < split.size(); ++i) {
        const std::span<const char> elem = split[i];
        // The two brackets are different characters, so a match has at least two of them and the
        // size minus 2 below cannot wrap around.
        if (!elem.empty() && elem.front() == '<' && elem.back() == '>') {
            if (!allow_multipath) {
                error = tinyformat::FormatToString("Key path value '%s' specifies multipath in a section where multipath is not allowed", Text(elem));
                return false;
            }
            if (multipath_position) {
                error = "Multiple multipath key path specifiers found";
                return false;
            }
            const auto items = util::SplitToSpans(elem.subspan(1, elem.size() - 2), ";");
            if (items.size() < 2) {
                error = "Multipath key path specifiers must have at least two items";
                return false;
            }
            for (const auto& item : items) {
                const auto value = ParsePathElement(item, apostrophe, error, has_hardened);
                if (!value) return false;
                // Compared after the hardened bit is applied: "<1;1h>" holds two distinct values,
                // while "<1h;1'>" repeats one.
                if (std::find(multipath_values.begin(), multipath_values.end(), *value) != multipath_values.end()) {
                    error = tinyformat::FormatToString("Duplicated key path value %u in multipath specifier", *value);
                    return false;
                }
                multipath_values.push_back(*value);
            }
            multipath_position = path.size();
            // A placeholder keeps the step's place until the values are written in below.
            path.push_back(0);
        } else {
            const auto value = ParsePathElement(elem, apostrophe, error, has_hardened);
            if (!value) return false;
            path.push_back(*value);
        }
    }
    if (!multipath_position) {
        out.push_back(std::move(path));
        return true;
    }
    for (const uint32_t value : multipath_values) {
        // For "0/<5;6>/2" the position is 1 and the path 0/0/2, which yields 0/5/2 and then 0/6/2,
        // in the order of the text.
        path[*multipath_position] = value;
        out.push_back(path);
    }
    return true;
}

DeriveType ParseRangeSuffix(std::vector<std::span<const char>>& split, bool& apostrophe)
{
    // Reads the last piece without a check, so split must not be empty.
    const std::string_view last = View(split.back());
    DeriveType type = DeriveType::NON_RANGED;
    if (last == "*") {
        type = DeriveType::UNHARDENED_RANGED;
    } else if (last == "*'" || last == "*h") {
        apostrophe = last == "*'";
        type = DeriveType::HARDENED_RANGED;
    }
    if (type != DeriveType::NON_RANGED) split.pop_back();
    return type;
}

std::vector<std::unique_ptr<PubkeyProvider>> ParseBareKeyExpression(uint32_t& key_exp_index, std::span<const char> sp, ParseScriptContext ctx,
                                                                    FlatSigningProvider& out, bool& apostrophe, std::string& error)
{
    // Both P2WSH and P2TR, as well as participants of musig(), therefore insist on compressed
    // keys.
    const bool permit_uncompressed = ctx == ParseScriptContext::TOP || ctx == ParseScriptContext::P2SH;
    auto split = util::SplitToSpans(sp, "/");
    const std::string str = Text(split[0]);
    if (str.empty()) {
        error = "No key provided";
        return {};
    }
    if (IsSpaceChar(str.front()) || IsSpaceChar(str.back())) {
        error = tinyformat::FormatToString("Key '%s' is invalid due to whitespace", str);
        return {};
    }
    Providers ret;
    // Hex and single private keys have no chain code to derive with, so they are tried only when
    // no "/" follows. With a path, such text goes on to the extended key decoding and fails there.
    if (split.size() == 1) {
        if (IsHexString(str)) {
            const std::vector<unsigned char> data = ParseHex(str);
            const CPubKey pubkey(data);
            if (pubkey.IsValid()) {
                if (pubkey[0] == 0x06 || pubkey[0] == 0x07) {
                    error = "Hybrid public keys are not allowed";
                    return {};
                }
                if (pubkey.IsFullyValid()) {
                    if (!permit_uncompressed && !pubkey.IsCompressed()) {
                        error = "Uncompressed keys are not allowed";
                        return {};
                    }
                    ret.push_back(std::make_unique<ConstPubkeyProvider>(key_exp_index++, pubkey, false));
                    return ret;
                }
            }
            // A bare x coordinate is accepted under P2TR only, not for a musig() participant. It
            // is stored as the compressed key with the even prefix 0x02, and the flag passed as
            // true makes the provider leave that prefix out when printing.
            if (data.size() == XOnlyPubKey::size() && ctx == ParseScriptContext::P2TR) {
                std::array<unsigned char, CPubKey::COMPRESSED_SIZE> even{0x02};
                std::copy(data.begin(), data.end(), even.begin() + 1);
                const CPubKey xonly_key(even);
                if (xonly_key.IsFullyValid()) {
                    ret.push_back(std::make_unique<ConstPubkeyProvider>(key_exp_index++, xonly_key, true));
                    return ret;
                }
            }
            error = tinyformat::FormatToString("Pubkey '%s' is invalid", str);
            return {};
        }
        CKey key = DecodeSecret(str);
        if (key.IsValid()) {
            if (!permit_uncompressed && !key.IsCompressed()) {
                error = "Uncompressed keys are not allowed";
                return {};
            }
            const CPubKey pubkey = key.GetPubKey();
            // Stored under the ID of the full public key, which is how the provider looks it up
            // again.
            out.keys.emplace(pubkey.GetID(), key);
            // Under P2TR the provider is x-only, so the public text of this key has 64 hex digits
            // instead of 66.
            ret.push_back(std::make_unique<ConstPubkeyProvider>(key_exp_index++, pubkey, ctx == ParseScriptContext::P2TR));
            return ret;
        }
    }
    // Both decodings are tried on the same text, and either one suffices. For a private extended
    // key the public half is filled in further down.
    const CExtKey extkey = DecodeExtKey(str);
    CExtPubKey extpubkey = DecodeExtPubKey(str);
    if (!extkey.key.IsValid() && !extpubkey.pubkey.IsValid()) {
        error = tinyformat::FormatToString("key '%s' is not valid", str);
        return {};
    }
    const DeriveType type = ParseRangeSuffix(split, apostrophe);
    std::vector<KeyPath> paths;
    bool has_hardened = false;
    if (!ParseDerivationPath(split, paths, apostrophe, error, /*allow_multipath=*/true, has_hardened)) return {};
    if (extkey.key.IsValid()) {
        extpubkey = extkey.Neuter();
        // Placed after the path has parsed, so that a bad path adds no key. What is stored is the
        // root key; the provider derives the steps from it when asked.
        out.keys.emplace(extpubkey.pubkey.GetID(), extkey.key);
    }
    for (auto& path : paths) {
        // The index does not move inside the loop: "<0;1>" read at index 3 gives two providers
        // with index 3, and the next key gets 4.
        ret.push_back(std::make_unique<KEP32PubkeyProvider>(key_exp_index, extpubkey, std::move(path), type, apostrophe));
    }
    ++key_exp_index;
    return ret;
}

std::vector<std::unique_ptr<PubkeyProvider>> ParseKeyExpression(uint32_t& key_exp_index, std::span<const char> sp, ParseScriptContext ctx,
                                                                FlatSigningProvider& out, std::string& error)
{
    // The prefix is left in place because the musig() parser matches the whole call itself.
    if (MatchLiteralPrefix("musig(", sp, /*skip=*/false)) return ParseMuSigExpression(key_exp_index, sp, ctx, out, error);

    // "[01020304/44h]KEY/0" splits into "[01020304/44h" and "KEY/0"; a text without origin stays
    // in one piece.
    const auto origin_split = util::SplitToSpans(sp, "]");
    if (origin_split.size() > 2) {
        error = "Multiple ']' characters found for a single pubkey";
        return {};
    }
    bool apostrophe = false;
    if (origin_split.size() == 1) return ParseBareKeyExpression(key_exp_index, origin_split[0], ctx, out, apostrophe, error);

    const std::span<const char> origin_text = origin_split[0];
    if (origin_text.empty() || origin_text[0] != '[') {
        error = tinyformat::FormatToString("Key origin start '[ character expected but not found, got '%c' instead",
                                           origin_text.empty() ? ']' : origin_text[0]);
        return {};
    }
    const auto slash_split = util::SplitToSpans(origin_text.subspan(1), "/");
    // Exactly eight characters, checked to be hex below, are what makes the copy of four bytes
    // stay within the decoded data.
    if (slash_split[0].size() != 8) {
        error = tinyformat::FormatToString("Fingerprint is not 4 bytes (%u characters instead of 8 characters)", slash_split[0].size());
        return {};
    }
    const std::string fingerprint = Text(slash_split[0]);
    if (!IsHexString(fingerprint)) {
        error = tinyformat::FormatToString("Fingerprint '%s' is not hex", fingerprint);
        return {};
    }
    KeyOrigin info;
    const std::vector<unsigned char> fingerprint_bytes = ParseHex(fingerprint);
    std::memcpy(info.fingerprint.data(), fingerprint_bytes.data(), 4);
    std::vector<KeyPath> paths;
    bool has_hardened = false;
    // With multipath refused, success leaves exactly one path, which is empty for "[01020304]".
    // This is what allows paths[0] below.
    if (!ParseDerivationPath(slash_split, paths, apostrophe, error, /*allow_multipath=*/false, has_hardened)) return {};
    info.path = std::move(paths[0]);

    // The marker style read in the origin carries over, and a hardened step in the key part can
    // still change it. The origin and the key then print in the same style.
    auto providers = ParseBareKeyExpression(key_exp_index, origin_split[1], ctx, out, apostrophe, error);
    if (providers.empty()) return {};
    Providers ret;
    ret.reserve(providers.size());
    for (auto& provider : providers) {
        // Read before the provider is moved into its wrapper, so that both carry the same index.
        const uint32_t index = provider->m_expr_index;
        ret.push_back(std::make_unique<OriginPubkeyProvider>(index, info, std::move(provider), apostrophe));
    }
    return ret;
}
