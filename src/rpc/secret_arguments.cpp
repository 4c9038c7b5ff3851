#include <rpc/secret_arguments.h>

#include <base58.h>
#include <pubkey.h>
#include <tinyformat.h>
#include <util/strencodings.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace {
/**
 * An unquoted whole secret shorter than this is left: it may well be an ordinary word or number of
 * the message ("incorrect", "passphrase"), and a placeholder in a known message's place for it
 * would tell the secret. Keys and descriptors are longer.
 */
constexpr size_t MIN_UNQUOTED_SECRET_LENGTH{16};
/**
 * A quoted part of a secret is hidden from this length on, a quoted whole secret at any length. A
 * shorter part (a checksum, a derivation step, a function name) tells nothing of a key, and the
 * parsers quote keys whole.
 */
constexpr size_t MIN_QUOTED_PART_LENGTH{16};

bool HoldsSecret(const RPCArg& arg)
{
    return arg.m_opts.secret || std::ranges::any_of(arg.m_inner, HoldsSecret);
}

/** Every non-empty string in the value, members and elements too: a secret object keeps all of them. */
void CollectStrings(const UniValue& value, const std::string& label, std::vector<SecretArgumentText>& found)
{
    if (value.IsStr()) {
        if (!value.GetStr().empty()) found.push_back({value.GetStr(), label});
    } else if (value.IsArray() || value.IsObject()) {
        for (const UniValue& inner : value.GetValues()) CollectStrings(inner, label, found);
    }
}

void CollectSecrets(const RPCArg& arg, const UniValue& value, size_t position, const std::string& path, std::vector<SecretArgumentText>& found)
{
    if (value.IsNull() || !HoldsSecret(arg)) return;
    if (arg.m_opts.secret) {
        CollectStrings(value, tinyformat::FormatToString("argument %u (%s)", position, path), found);
        return;
    }
    switch (arg.m_type) {
    case RPCArg::Type::OBJ:
    case RPCArg::Type::OBJ_NAMED_PARAMS:
        if (!value.IsObject()) return;
        for (const RPCArg& member : arg.m_inner) {
            // Any of the member's aliases may have been used.
            for (size_t start{0}; start <= member.m_names.size();) {
                const size_t end{std::min(member.m_names.find('|', start), member.m_names.size())};
                const std::string name{member.m_names.substr(start, end - start)};
                CollectSecrets(member, value.FindValue(name), position, path + "." + name, found);
                start = end + 1;
            }
        }
        return;
    case RPCArg::Type::OBJ_USER_KEYS:
        if (!value.IsObject()) return;
        for (size_t i{0}; i < value.Size(); ++i) {
            for (const RPCArg& member : arg.m_inner) CollectSecrets(member, value.GetValues()[i], position, path + "." + value.GetKeys()[i], found);
        }
        return;
    case RPCArg::Type::ARR:
        if (!value.IsArray()) return;
        for (size_t i{0}; i < value.Size(); ++i) {
            const UniValue& element{value[i]};
            // The inner arguments are the forms an element may take: the first that fits describes it.
            const auto form{std::ranges::find_if(arg.m_inner, [&](const RPCArg& inner) {
                const auto expected{ExpectedType(inner.m_type)};
                return !expected || *expected == element.GetType();
            })};
            if (form != arg.m_inner.end()) CollectSecrets(*form, element, position, tinyformat::FormatToString("%s[%u]", path, i), found);
        }
        return;
    default:
        return;
    }
}

/** The prefix function of text: for each length, the longest proper border of the text's start of that length. */
std::vector<size_t> Borders(std::string_view text)
{
    std::vector<size_t> border(text.size() + 1, 0);
    for (size_t i{1}, k{0}; i < text.size(); ++i) {
        while (k > 0 && text[i] != text[k]) k = border[k];
        if (text[i] == text[k]) ++k;
        border[i + 1] = k;
    }
    return border;
}

/**
 * The length of the longest start of text that haystack holds, in one pass over each (Knuth,
 * Morris and Pratt): a search by trial lengths would rescan the haystack once per trial, and a
 * naive search costs the product of the lengths on repetitive texts.
 */
size_t LongestStartHeld(std::string_view text, const std::vector<size_t>& border, std::string_view haystack)
{
    if (text.empty()) return 0;
    size_t matched{0};
    size_t longest{0};
    for (const char c : haystack) {
        if (matched == text.size()) matched = border[matched];
        while (matched > 0 && c != text[matched]) matched = border[matched];
        if (c == text[matched]) ++matched;
        longest = std::max(longest, matched);
        if (longest == text.size()) break;
    }
    return longest;
}

/** Marks with index each place in the message where the secret starts and no earlier secret does, in one pass over each. */
void MarkPlacesOf(std::string_view secret, uint32_t index, std::string_view message, std::vector<uint32_t>& first_at)
{
    if (secret.empty() || secret.size() > message.size()) return;
    const std::vector<size_t> border{Borders(secret)};
    size_t matched{0};
    for (size_t i{0}; i < message.size(); ++i) {
        if (matched == secret.size()) matched = border[matched];
        while (matched > 0 && message[i] != secret[matched]) matched = border[matched];
        if (message[i] == secret[matched]) ++matched;
        if (matched == secret.size() && first_at[i + 1 - secret.size()] > index) first_at[i + 1 - secret.size()] = index;
    }
}

std::string Placeholder(const SecretArgumentText& secret) { return "<" + secret.label + ", hidden>"; }

/** Where a serialized extended key's key data starts: 0x00 and the secret for a private one, a point for a public one. */
constexpr size_t EXTENDED_KEY_DATA_AT{45};
constexpr size_t MAX_KEY_EXPRESSION_LENGTH{1024};

/**
 * A descriptor's key expression that holds no private key: an origin in brackets, then a public
 * key (hex, or an extended public key of any network), then derivation steps. Told by
 * what the key is, not by its prefix: a mistyped private key, or anything else, stays hidden.
 */
bool IsPublicKeyExpression(std::string_view text)
{
    // Far longer than any origin, key and steps; a longer span is not read (base58 costs its square).
    if (text.size() > MAX_KEY_EXPRESSION_LENGTH) return false;
    const auto is_steps{[](std::string_view steps) {
        return std::ranges::all_of(steps, [](char c) { return (c >= '0' && c <= '9') || c == '/' || c == '\'' || c == 'h' || c == 'H' || c == '*' || c == '<' || c == ';' || c == '>'; });
    }};
    if (text.starts_with('[')) {
        const size_t close{text.find(']')};
        if (close == std::string_view::npos) return false;
        // A fingerprint and steps, nothing that could be a key.
        const std::string_view origin{text.substr(1, close - 1)};
        const std::string_view fingerprint{origin.substr(0, origin.find('/'))};
        if (fingerprint.size() != 8 || !IsHexString(fingerprint) || !is_steps(origin.substr(fingerprint.size()))) return false;
        text.remove_prefix(close + 1);
    }
    const std::string_view key{text.substr(0, text.find('/'))};
    if (!is_steps(text.substr(key.size()))) return false;
    if (IsHexString(key)) {
        // Not 32 bytes: an x-only key there reads the same as a private key pasted as raw hex.
        const std::vector<unsigned char> bytes{ParseHex(key)};
        return (bytes.size() == CPubKey::COMPRESSED_SIZE || bytes.size() == CPubKey::SIZE) && CPubKey{bytes}.IsFullyValid();
    }
    std::vector<unsigned char> decoded;
    if (!DecodeBase58Check(std::string{key}, decoded, EXTKEY_WITH_VERSION_SIZE) || decoded.size() != EXTKEY_WITH_VERSION_SIZE) return false;
    const std::span<const unsigned char> data{std::span{decoded}.subspan(EXTENDED_KEY_DATA_AT, CPubKey::COMPRESSED_SIZE)};
    return (data[0] == 0x02 || data[0] == 0x03) && CPubKey{data}.IsFullyValid();
}

/** Only a descriptor quotes its keys: a part of another secret (a hex blob) is never told public. */
bool IsDescriptor(std::string_view secret) { return secret.find('(') != std::string_view::npos; }
} // namespace

std::vector<SecretArgumentText> FindSecretArgumentTexts(const std::vector<RPCArg>& args, const UniValue& params)
{
    std::vector<SecretArgumentText> found;
    if (!params.IsArray()) return found;
    for (size_t i{0}; i < args.size() && i < params.Size(); ++i) CollectSecrets(args[i], params[i], i + 1, args[i].PrimaryName(), found);
    return found;
}

std::optional<std::string> HideSecretArgumentTexts(std::string_view message, const std::vector<SecretArgumentText>& secrets)
{
    if (secrets.empty()) return std::nullopt;
    size_t longest_secret{0};
    for (const SecretArgumentText& secret : secrets) longest_secret = std::max(longest_secret, secret.text.size());
    size_t secrets_size{0};
    for (const SecretArgumentText& secret : secrets) secrets_size += secret.text.size();
    // Each quote costs a pass over the secrets, and each secret long enough to be hidden unquoted a
    // pass over the message; a message of many quotes that hide nothing, or one long message and
    // many secrets, would make that the product of the lengths. Past this budget the rest of the
    // message (all of it, for the secrets' passes) is hidden whole: more than needed, never less,
    // in time linear in the lengths.
    const size_t budget{32 * (message.size() + secrets_size) + (size_t{1} << 20)};
    size_t spent{0};
    // For each place, the first secret that starts there unquoted; one entry a place, whatever the number of secrets.
    constexpr uint32_t NONE{std::numeric_limits<uint32_t>::max()};
    std::vector<uint32_t> unquoted_at(message.size(), NONE);
    for (size_t i{0}; i < secrets.size(); ++i) {
        const std::string& text{secrets[i].text};
        if (text.size() < MIN_UNQUOTED_SECRET_LENGTH || text.size() > message.size()) continue;
        spent += message.size() + text.size();
        if (spent > budget) return Placeholder(secrets.front());
        MarkPlacesOf(text, static_cast<uint32_t>(i), message, unquoted_at);
    }
    std::string hidden;
    bool changed{false};
    size_t pos{0};
    std::vector<size_t> held(secrets.size());
    while (pos < message.size()) {
        // The longest quoted span from here that a secret holds: a descriptor's hardened steps may
        // be quotes themselves, so the span may end at any later quote.
        bool replaced{false};
        if (message[pos] == '\'') {
            const std::string_view rest{message.substr(pos + 1, longest_secret)};
            spent += rest.size() + secrets_size;
            if (spent > budget) {
                hidden += Placeholder(secrets.front());
                changed = true;
                break;
            }
            const std::vector<size_t> border{Borders(rest)};
            size_t longest_held{0};
            for (size_t i{0}; i < secrets.size(); ++i) {
                held[i] = LongestStartHeld(rest, border, secrets[i].text);
                longest_held = std::max(longest_held, held[i]);
            }
            const size_t end{message.rfind('\'', pos + 1 + longest_held)};
            if (end != std::string_view::npos && end > pos + 1) {
                const std::string_view span{message.substr(pos + 1, end - pos - 1)};
                const SecretArgumentText* secret{nullptr};
                for (const SecretArgumentText& candidate : secrets) {
                    if (candidate.text == span) {
                        secret = &candidate;
                        break;
                    }
                }
                for (size_t i{0}; !secret && span.size() >= MIN_QUOTED_PART_LENGTH && i < secrets.size(); ++i) {
                    if (held[i] >= span.size()) secret = &secrets[i];
                }
                // A descriptor's public key is no secret, and the user needs it to see which key is
                // meant: kept whole, so that no later quote inside it starts a span of its own.
                if (secret && IsDescriptor(secret->text) && span != secret->text && IsPublicKeyExpression(span)) {
                    hidden += message.substr(pos, end + 1 - pos);
                    pos = end + 1;
                    continue;
                }
                if (secret) {
                    hidden += Placeholder(*secret);
                    pos = end + 1;
                    replaced = true;
                }
            }
        }
        if (!replaced) {
            if (const uint32_t first{unquoted_at[pos]}; first != NONE) {
                hidden += Placeholder(secrets[first]);
                pos += secrets[first].text.size();
                replaced = true;
            }
        }
        if (replaced) {
            changed = true;
        } else {
            hidden += message[pos++];
        }
    }
    if (!changed) return std::nullopt;
    return hidden;
}

UniValue HideSecretArgumentTextsInError(const UniValue& error, const std::vector<SecretArgumentText>& secrets)
{
    if (!error.IsObject() || !error["code"].IsNum() || !error["message"].IsStr()) return error;
    const std::optional<std::string> hidden{HideSecretArgumentTexts(error["message"].GetStr(), secrets)};
    if (!hidden) return error;
    UniValue replaced{error};
    replaced.SetKeyValue("message", UniValue{*hidden});
    return replaced;
}
