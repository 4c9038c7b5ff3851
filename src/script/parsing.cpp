/*
 * Works on the caller's span by narrowing it, so text is not copied before hex decoding.
 * ParseHexArgument chains the steps: it splits off one expression, unwraps name(...), then decodes
 * what is inside.
 */
#include <script/parsing.h>

#include <util/strencodings.h>

#include <algorithm>
#include <string_view>

bool MatchLiteralPrefix(const std::string& literal, std::span<const char>& sp, bool skip)
{
    if (sp.size() < literal.size()) return false;
    if (!std::equal(literal.begin(), literal.end(), sp.begin())) return false;
    if (skip) sp = sp.subspan(literal.size());
    return true;
}

bool MatchCallExpression(const std::string& name, std::span<const char>& sp)
{
    // The 2 counts both brackets: with name "pk", "pk(ab)" narrows to offset 3, length 2. Inner
    // brackets are not balanced here, so "pk(a),x(b)" matches too unless it was split first.
    if (sp.size() >= name.size() + 2 && sp[name.size()] == '(' && sp.back() == ')' &&
        std::equal(name.begin(), name.end(), sp.begin())) {
        sp = sp.subspan(name.size() + 1, sp.size() - name.size() - 2);
        return true;
    }
    return false;
}

std::span<const char> SplitLeadingExpression(std::span<const char>& sp)
{
    // Open brackets so far: in "a(b,c),d" the first comma sits at level 1 and is passed, the
    // second at level 0 stops.
    int level = 0;
    size_t i = 0;
    for (; i < sp.size(); ++i) {
        const char c = sp[i];
        if (c == '(' || c == '{') {
            ++level;
        } else if (level > 0 && (c == ')' || c == '}')) {
            --level;
        } else if (level == 0 && (c == ',' || c == ')' || c == '}')) {
            break;
        }
    }
    const std::span<const char> leading = sp.first(i);
    sp = sp.subspan(i);
    return leading;
}

std::optional<std::vector<unsigned char>> ParseHexArgument(const std::string& name, std::span<const char>& sp, size_t expected_size)
{
    // From here sp has moved past the expression, even when a check below fails.
    std::span<const char> expr = SplitLeadingExpression(sp);
    if (!MatchCallExpression(name, expr)) return std::nullopt;
    const std::string_view hex{expr.data(), expr.size()};
    if (hex.empty() || !IsHexString(hex)) return std::nullopt;
    auto bytes = TryParseHex<unsigned char>(hex);
    if (!bytes || bytes->size() != expected_size) return std::nullopt;
    return bytes;
}
