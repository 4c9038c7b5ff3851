// Span helpers of the descriptor and miniscript text parsers: the text still to parse is a span
// that shrinks from the front. Used by the descriptor, key-expression and miniscript parsers.
// Pure functions over their arguments; any thread.
#ifndef ZELTAR_SCRIPT_PARSING_H
#define ZELTAR_SCRIPT_PARSING_H

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

/** True when sp begins with literal, byte for byte; with skip the span then moves past it. */
bool MatchLiteralPrefix(const std::string& literal, std::span<const char>& sp, bool skip);

/** True when sp is exactly name(...); sp is then narrowed to the text between the brackets. */
bool MatchCallExpression(const std::string& name, std::span<const char>& sp);

/**
 * Takes off sp the text before the first ",", ")" or "}" outside brackets and returns it; the
 * stop character stays in sp. Without a stop everything is taken.
 */
std::span<const char> SplitLeadingExpression(std::span<const char>& sp);

/** Takes the leading expression off sp; the bytes when it was name(HEX) of exactly expected_size bytes. */
std::optional<std::vector<unsigned char>> ParseHexArgument(const std::string& name, std::span<const char>& sp, size_t expected_size);

#endif // ZELTAR_SCRIPT_PARSING_H
