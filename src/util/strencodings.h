// Locale-independent text handling: number parsing under fixed rule sets, the strict hex, base64
// and base32 codecs, the safe-character filter, ASCII case helpers, help-text wrapping and the
// host:port split. Pure functions over constant tables; any thread may call them.
#ifndef ZELTAR_UTIL_STRENCODINGS_H
#define ZELTAR_UTIL_STRENCODINGS_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

/**
 * The whole text as a number of type T in the given base (2 to 36): for signed T one leading '-';
 * no '+', no whitespace, no prefix; empty when anything is left over or the value does not fit.
 */
template <typename T>
std::optional<T> ParseIntegral(std::string_view text, int base = 10);

/**
 * Like the classic C conversion: surrounding whitespace and one '+' are skipped, the leading
 * decimal number is taken and the rest ignored; 0 for no number; T's limit when out of range.
 */
template <typename T>
T ParseIntSaturating(std::string_view text);

/**
 * Decimal text with optional fraction and exponent ("-1.5e3"), scaled by 10^decimals, exactly.
 * Fails (leaving *amount_out untouched) for bad syntax, for values below 10^-decimals and for
 * values at or above 10^(18 - decimals). amount_out may be null to only validate.
 */
bool ParseScaledDecimal(std::string_view text, int decimals, int64_t* amount_out);

/**
 * A byte count with an optional unit letter: k, m, g, t powers of 1000, K, M, G, T powers of
 * 1024; without a letter the number is multiplied by default_multiplier. Empty on overflow.
 */
std::optional<uint64_t> ParseByteSize(std::string_view text, uint64_t default_multiplier);

// The two hex parsers read the crypto layer's digit table, so strencodings_hex.cpp builds them into
// zeltar_util: code below that layer cannot call them.
/** True for non-empty text of even length made only of hex digits (no prefix, sign or space). */
bool IsHexString(std::string_view str);
/** Byte pairs, optionally separated by whitespace; empty optional on anything else. Byte: uint8_t or std::byte. */
template <typename Byte>
std::optional<std::vector<Byte>> TryParseHex(std::string_view str);
/** TryParseHex with invalid text read as empty: callers cannot tell the two apart. */
std::vector<unsigned char> ParseHex(std::string_view str);
std::vector<std::byte> ParseHexBytes(std::string_view str);

std::string Base64Encode(std::span<const unsigned char> input);
/** Canonical padded text only: no whitespace, no URL-safe alphabet, zero spare bits. */
std::optional<std::vector<unsigned char>> Base64Decode(std::string_view str);
/** Lower case; padded with "=" to a multiple of 8 characters when pad is set. */
std::string Base32Encode(std::span<const unsigned char> input, bool pad = true);
std::string Base32Encode(std::string_view str, bool pad = true);
/** Either case; the length must be a multiple of 8 and the spare bits zero. */
std::optional<std::vector<unsigned char>> Base32Decode(std::string_view str);

/** Sets of characters that untrusted text is cut down to before it is logged or put in a command. */
enum class SafeCharSet : int {
    Default = 0,
    UserAgentComment = 1,
    FileName = 2,
    Uri = 3,
};
/** Indexed by SafeCharSet: the 62 ASCII letters and digits, then each rule's own characters. */
extern const std::array<std::string, 4> SAFE_CHAR_SETS;

/** The characters of str that belong to the rule's set, in their order. */
std::string FilterToSafeChars(std::string_view str, SafeCharSet rule = SafeCharSet::Default);

// ASCII only: bytes of 0x80 and above and every non-letter pass unchanged; no locale.
std::string AsciiToLower(std::string_view str);
std::string AsciiToUpper(std::string_view str);
std::string CapitalizeFirst(std::string str);
bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b);

/**
 * Word-wraps help text to width columns, indenting continuation lines by indent spaces. Line feeds
 * of the input end lines unindented; a word longer than the room stays whole on its own line.
 */
std::string WrapParagraph(std::string_view in, size_t width, size_t indent);

/**
 * Splits "host", "host:port", "[v6]" or "[v6]:port"; an IPv6 address without brackets has no port.
 * The host is always written. A port of 0 is written but answered false; a port that does not
 * parse leaves the text whole, the port untouched and answers false.
 */
bool SplitHostAndPort(std::string_view in, uint16_t& port_out, std::string& host_out);

#endif // ZELTAR_UTIL_STRENCODINGS_H
