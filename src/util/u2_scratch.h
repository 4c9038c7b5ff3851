// SCRATCH: moved into util/strencodings.h and util/string.h once those land.
#ifndef ZELTAR_UTIL_U2_SCRATCH_H
#define ZELTAR_UTIL_U2_SCRATCH_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

/** True for non-empty text of even length made only of hex digits (no prefix, sign or space). */
bool IsHexString(std::string_view str);
/** Byte pairs, optionally separated by whitespace; empty optional on anything else. */
template <typename Byte>
std::optional<std::vector<Byte>> TryParseHex(std::string_view str);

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

/**
 * Reads trimmed lines from a caller-owned buffer, refusing lines longer than max_line_length so a
 * peer that never ends a line cannot make one call scan more. One thread at a time.
 */
class LineReader
{
public:
    LineReader(std::span<const std::byte> buffer, size_t max_line_length);

    /** The next line without its surrounding whitespace; none when no complete line remains. */
    std::optional<std::string> NextLine();
    /** Exactly count bytes as they are; throws "Not enough data in buffer" when fewer remain. */
    std::string ReadExactly(size_t count);
    size_t BytesLeft() const { return static_cast<size_t>(m_end - m_position); }
    size_t BytesConsumed() const { return static_cast<size_t>(m_position - m_start); }

private:
    const std::byte* const m_start;
    const std::byte* const m_end;
    const size_t m_max_line_length;
    const std::byte* m_position;
};

/** Replaces every non-overlapping occurrence of search, left to right, with substitute, literally. */
void ReplaceAllInPlace(std::string& str, std::string_view search, std::string_view substitute);

#endif // ZELTAR_UTIL_U2_SCRATCH_H
