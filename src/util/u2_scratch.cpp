/*
 * Converts bytes to and from hex, base64 and base32 text, and filters, case-folds, wraps, splits
 * and scans strings. The decoders look characters up in 256-entry tables where -1 marks an invalid
 * one, and answer an empty optional rather than a partial result. The base64 and base32 decoders
 * take whole groups in a fast loop, then hand the shorter tail to DecodeGroups. Only LineReader
 * keeps state between calls: one read position in the caller's buffer, which NextLine and
 * ReadExactly both advance.
 */
#include <util/u2_scratch.h>

#include <util/check.h>

#include <algorithm>
#include <bitset>
#include <stdexcept>

namespace {

// SCRATCH stand-in for the shared hex table; replaced by HexDigitValue when it lands.
constexpr std::array<signed char, 256> HEX_TABLE{[] {
    std::array<signed char, 256> t{};
    // Zero is the value of the digit '0', so bytes that are no hex digit need -1 to stand apart.
    t.fill(-1);
    for (int i{0}; i < 10; ++i) t['0' + i] = static_cast<signed char>(i);
    for (int i{0}; i < 6; ++i) t['a' + i] = t['A' + i] = static_cast<signed char>(10 + i);
    return t;
}()};
signed char HexDigitValue(char c) { return HEX_TABLE[static_cast<unsigned char>(c)]; }

} // namespace

// ---- codecs ----

namespace {

constexpr bool IsHexSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

constexpr char BASE64_CHARS[]{"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"};
constexpr char BASE32_CHARS[]{"abcdefghijklmnopqrstuvwxyz234567"};

/** 256-entry decoding table: the value of each alphabet character, -1 for every other byte. */
template <size_t N>
constexpr std::array<int8_t, 256> MakeDecodeTable(const char (&alphabet)[N], bool either_case)
{
    std::array<int8_t, 256> table{};
    table.fill(-1);
    // N counts the literal's closing NUL; stopping one short keeps the zero byte invalid instead
    // of giving it the value N - 1.
    for (size_t i{0}; i + 1 < N; ++i) {
        const char c{alphabet[i]};
        table[static_cast<unsigned char>(c)] = static_cast<int8_t>(i);
        if (either_case && c >= 'a' && c <= 'z') table[static_cast<unsigned char>(c - 'a' + 'A')] = static_cast<int8_t>(i);
    }
    return table;
}

// Base64 must not fold case: 'A' is 0 and 'a' is 26, so folding would overwrite the capitals. The
// base32 alphabet has lower-case letters only, so capitals can share their values.
constexpr std::array<int8_t, 256> BASE64_VALUES{MakeDecodeTable(BASE64_CHARS, false)};
constexpr std::array<int8_t, 256> BASE32_VALUES{MakeDecodeTable(BASE32_CHARS, true)};

/**
 * Regroups the 5-bit values of base32 text (or the 6-bit values of base64) into bytes, most
 * significant bit first. Fails on a character outside the alphabet, on more spare bits than one
 * value minus one, or on spare bits that are not zero (so each byte string has one encoding).
 */
template <int BITS, typename Output>
bool DecodeGroups(std::string_view str, const std::array<int8_t, 256>& values, Output out)
{
    uint32_t accumulator{0};
    int bits{0};
    for (const char c : str) {
        const int value{values[static_cast<unsigned char>(c)]};
        if (value < 0) return false;
        // At most 7 bits wait from earlier characters, so BITS + 7 bits hold all that is still
        // needed; the mask drops older bits.
        accumulator = (accumulator << BITS | static_cast<uint32_t>(value)) & ((1u << (BITS + 7)) - 1);
        bits += BITS;
        if (bits >= 8) {
            bits -= 8;
            *out++ = static_cast<unsigned char>(accumulator >> bits);
        }
    }
    // Spare bits filling a whole character mean that the last one added nothing. In base64 two
    // characters hold 12 bits, one byte and 4 spare, while a lone one leaves 6 and fails. In
    // base32 tails of 1, 3 or 6 characters leave 5, 7 or 6 bits and fail.
    return bits < BITS && (accumulator & ((1u << bits) - 1)) == 0;
}

} // namespace

bool IsHexString(std::string_view str)
{
    for (const char c : str) {
        if (HexDigitValue(c) < 0) return false;
    }
    return !str.empty() && str.size() % 2 == 0;
}

// Whitespace may stand around pairs but not inside one: "12 34" gives 0x12 0x34, "1 2" fails.
// Empty or blank text gives an empty vector, not a failure.
template <typename Byte>
std::optional<std::vector<Byte>> TryParseHex(std::string_view str)
{
    std::vector<Byte> bytes(str.size() / 2);
    Byte* out{bytes.data()};
    const char* it{str.data()};
    const char* const end{it + str.size()};
    while (it != end) {
        if (IsHexSpace(*it)) {
            ++it;
            continue;
        }
        if (end - it < 2) return std::nullopt;
        const int high{HexDigitValue(it[0])};
        const int low{HexDigitValue(it[1])};
        if ((high | low) < 0) return std::nullopt;
        *out++ = static_cast<Byte>(high << 4 | low);
        it += 2;
    }
    bytes.resize(static_cast<size_t>(out - bytes.data()));
    return bytes;
}
// The template's body is visible only in this source file, so other files can link against these
// two byte types alone; a further type needs its own line.
template std::optional<std::vector<uint8_t>> TryParseHex(std::string_view);
template std::optional<std::vector<std::byte>> TryParseHex(std::string_view);

std::string Base64Encode(std::span<const unsigned char> input)
{
    std::string out;
    out.resize((input.size() + 2) / 3 * 4);
    char* dst{out.data()};
    const unsigned char* src{input.data()};
    const unsigned char* const full_end{src + input.size() / 3 * 3};
    // Three bytes make four characters; the generic bit regrouping would give the same text.
    for (; src != full_end; src += 3) {
        const uint32_t group{uint32_t{src[0]} << 16 | uint32_t{src[1]} << 8 | src[2]};
        *dst++ = BASE64_CHARS[group >> 18];
        *dst++ = BASE64_CHARS[group >> 12 & 63];
        *dst++ = BASE64_CHARS[group >> 6 & 63];
        *dst++ = BASE64_CHARS[group & 63];
    }
    const size_t rest{input.size() % 3};
    if (rest != 0) {
        // Absent bytes count as zero, which gives the zero spare bits Base64Decode demands: the
        // single byte 0xff becomes "/w==". src[1] is read only when rest is 2, as it lies past the
        // input otherwise.
        const uint32_t group{uint32_t{src[0]} << 16 | (rest == 2 ? uint32_t{src[1]} << 8 : 0)};
        *dst++ = BASE64_CHARS[group >> 18];
        *dst++ = BASE64_CHARS[group >> 12 & 63];
        *dst++ = rest == 2 ? BASE64_CHARS[group >> 6 & 63] : '=';
        *dst++ = '=';
    }
    return out;
}

std::optional<std::vector<unsigned char>> Base64Decode(std::string_view str)
{
    if (str.size() % 4 != 0) return std::nullopt;
    // back() on an empty view is undefined, so empty text must leave first; any other text has at
    // least four characters here, enough for both padding checks.
    if (str.empty()) return std::vector<unsigned char>{};
    // At most two "=" are padding; any other "=" is an invalid character below.
    if (str.back() == '=') str.remove_suffix(1);
    if (str.back() == '=') str.remove_suffix(1);

    std::vector<unsigned char> out(str.size() * 3 / 4);
    unsigned char* dst{out.data()};
    const char* src{str.data()};
    const char* const full_end{src + str.size() / 4 * 4};
    for (; src != full_end; src += 4) {
        const int a{BASE64_VALUES[static_cast<unsigned char>(src[0])]};
        const int b{BASE64_VALUES[static_cast<unsigned char>(src[1])]};
        const int c{BASE64_VALUES[static_cast<unsigned char>(src[2])]};
        const int d{BASE64_VALUES[static_cast<unsigned char>(src[3])]};
        // A -1 anywhere sets the sign bit of the union.
        if ((a | b | c | d) < 0) return std::nullopt;
        const uint32_t group{uint32_t(a) << 18 | uint32_t(b) << 12 | uint32_t(c) << 6 | uint32_t(d)};
        *dst++ = static_cast<unsigned char>(group >> 16);
        *dst++ = static_cast<unsigned char>(group >> 8);
        *dst++ = static_cast<unsigned char>(group);
    }
    if (!DecodeGroups<6>(std::string_view{full_end, str.size() % 4}, BASE64_VALUES, dst)) return std::nullopt;
    return out;
}

std::string Base32Encode(std::span<const unsigned char> input, bool pad)
{
    std::string out;
    out.resize(input.size() / 5 * 8);
    char* dst{out.data()};
    const size_t full{input.size() / 5 * 5};
    // Five bytes make eight characters; the generic regrouping below handles the last group.
    for (size_t i{0}; i < full; i += 5) {
        const uint64_t group{uint64_t{input[i]} << 32 | uint64_t{input[i + 1]} << 24 | uint64_t{input[i + 2]} << 16 |
                             uint64_t{input[i + 3]} << 8 | input[i + 4]};
        for (int shift{35}; shift >= 0; shift -= 5) *dst++ = BASE32_CHARS[group >> shift & 31];
    }
    // Growing may move the buffer, so dst must not be used past this point; the tail is pushed
    // onto the string instead.
    out.reserve((input.size() + 4) / 5 * 8);
    uint32_t accumulator{0};
    int bits{0};
    for (const unsigned char byte : input.subspan(full)) {
        accumulator = (accumulator << 8 | byte) & 0xfff;
        bits += 8;
        while (bits >= 5) {
            bits -= 5;
            out.push_back(BASE32_CHARS[accumulator >> bits & 31]);
        }
    }
    // The leftover bits move to the top of a last character, with zeros below. For the single byte
    // 0xff the first character is '7' (31), the 3 bits left become 28, which is '4', and padding
    // makes "74======".
    if (bits > 0) out.push_back(BASE32_CHARS[accumulator << (5 - bits) & 31]);
    if (pad) out.append((8 - out.size() % 8) % 8, '=');
    return out;
}

std::string Base32Encode(std::string_view str, bool pad)
{
    return Base32Encode(std::span{reinterpret_cast<const unsigned char*>(str.data()), str.size()}, pad);
}

std::optional<std::vector<unsigned char>> Base32Decode(std::string_view str)
{
    if (str.size() % 8 != 0) return std::nullopt;
    // Four fixed steps strip runs of 1, 2, 3, 4 or 6 "="; what is left of a longer run fails below.
    for (const std::string_view padding : {"=", "==", "=", "=="}) {
        if (str.ends_with(padding)) str.remove_suffix(padding.size());
    }
    std::vector<unsigned char> out(str.size() * 5 / 8);
    unsigned char* dst{out.data()};
    const char* src{str.data()};
    const char* const full_end{src + str.size() / 8 * 8};
    for (; src != full_end; src += 8) {
        uint64_t group{0};
        int invalid{0};
        for (int i{0}; i < 8; ++i) {
            const int value{BASE32_VALUES[static_cast<unsigned char>(src[i])]};
            invalid |= value;
            // The mask keeps a -1 from flooding the whole group with ones; the group is then
            // meaningless, but invalid rejects it before a byte is written.
            group = group << 5 | static_cast<uint64_t>(value & 31);
        }
        // A -1 anywhere sets the sign bit of the union.
        if (invalid < 0) return std::nullopt;
        for (int shift{32}; shift >= 0; shift -= 8) *dst++ = static_cast<unsigned char>(group >> shift);
    }
    if (!DecodeGroups<5>(std::string_view{full_end, str.size() % 8}, BASE32_VALUES, dst)) return std::nullopt;
    return out;
}

// ---- string helpers ----

namespace {

// The entries must stand in the order of the SafeCharSet values, because FilterToSafeChars uses
// the rule as the index.
std::array<std::string, 4> BuildSafeCharSets()
{
    const std::string alphanumeric{"abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"};
    return {
        alphanumeric + " .,;-_/:?@()",
        alphanumeric + " .,;-_?@",
        alphanumeric + ".-_",
        alphanumeric + "!*'();:@&=+$,/?#[]-_.~%",
    };
}

} // namespace

const std::array<std::string, 4> SAFE_CHAR_SETS{BuildSafeCharSets()};

namespace {

// Membership bitmaps of SAFE_CHAR_SETS, so filtering costs one lookup per character. Built after
// the table: both live in this file, initialised in order.
const std::array<std::bitset<256>, 4> SAFE_CHAR_MAPS{[] {
    std::array<std::bitset<256>, 4> maps;
    for (size_t rule{0}; rule < SAFE_CHAR_SETS.size(); ++rule) {
        for (const char c : SAFE_CHAR_SETS[rule]) maps[rule].set(static_cast<unsigned char>(c));
    }
    return maps;
}()};

constexpr char ToLowerChar(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
constexpr char ToUpperChar(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

} // namespace

std::string FilterToSafeChars(std::string_view str, SafeCharSet rule)
{
    const auto index{static_cast<size_t>(rule)};
    Assert(index < SAFE_CHAR_MAPS.size());
    const std::bitset<256>& safe{SAFE_CHAR_MAPS[index]};
    std::string out;
    out.reserve(str.size());
    for (const char c : str) {
        if (safe[static_cast<unsigned char>(c)]) out.push_back(c);
    }
    return out;
}

std::string AsciiToLower(std::string_view str)
{
    std::string out(str);
    std::transform(out.begin(), out.end(), out.begin(), ToLowerChar);
    return out;
}

std::string AsciiToUpper(std::string_view str)
{
    std::string out(str);
    std::transform(out.begin(), out.end(), out.begin(), ToUpperChar);
    return out;
}

std::string CapitalizeFirst(std::string str)
{
    if (!str.empty()) str[0] = ToUpperChar(str[0]);
    return str;
}

bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b)
{
    // The four-iterator form answers false for texts of different length, so neither is read past
    // its end.
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) { return ToLowerChar(x) == ToLowerChar(y); });
}

// With width 10 and indent 2, "hello brave new world" becomes "hello", "  brave", "  new" and "
// world": after the first line only 8 columns remain, one too few for "brave new". Lines that fit
// are copied unchanged, their line feed included.
std::string WrapParagraph(std::string_view in, size_t width, size_t indent)
{
    Assert(width >= indent);
    std::string out;
    size_t pos{0};
    size_t indented{0};
    while (pos < in.size()) {
        const size_t line_feed{in.find('\n', pos)};
        const size_t line_end{line_feed == std::string_view::npos ? in.size() : line_feed};
        // indented is either 0 or indent, so the Assert above keeps this subtraction from
        // wrapping.
        const size_t room{width - indented};
        if (line_end - pos <= room) {
            const size_t next{line_feed == std::string_view::npos ? in.size() : line_feed + 1};
            out.append(in.substr(pos, next - pos));
            indented = 0;
            pos = next;
            continue;
        }
        // A space exactly at pos + room will do, since the break itself is not printed. The search
        // runs back to the start of the input, so a hit before pos belongs to an earlier line and
        // does not count.
        size_t split{in.find_last_of(" \n", std::min(pos + room, in.size() - 1))};
        if (split == std::string_view::npos || split < pos) {
            // Nothing to break at within the room: the word goes whole on its own line.
            split = in.find_first_of(" \n", pos);
            if (split == std::string_view::npos) {
                out.append(in.substr(pos));
                break;
            }
        }
        out.append(in.substr(pos, split - pos));
        out.push_back('\n');
        if (in[split] == '\n') {
            indented = 0;
        } else if (indent > 0) {
            out.append(indent, ' ');
            indented = indent;
        }
        // split is never before pos here, so each round moves forward and the loop ends even with
        // a width of 0.
        pos = split + 1;
    }
    return out;
}

namespace {

/** Decimal digits only (leading zeros allowed), at least one, at most 65535. */
std::optional<uint16_t> ParsePortNumber(std::string_view text)
{
    if (text.empty()) return std::nullopt;
    uint32_t value{0};
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<uint32_t>(c - '0');
        // Checking after each digit keeps value from overflowing however long the text is: it is
        // at most 65535 before the next multiplication by ten.
        if (value > 65535) return std::nullopt;
    }
    return static_cast<uint16_t>(value);
}

} // namespace

// "[::1]:80" gives host "::1" and port 80. "::1" has a second colon and no brackets, so it is all
// host. "host:" has an empty port, so the answer is false and the host stays "host:". Without a
// port the answer is true and port_out keeps the value the caller put there.
bool SplitHostAndPort(std::string_view in, uint16_t& port_out, std::string& host_out)
{
    bool valid{true};
    const size_t colon{in.rfind(':')};
    if (colon != std::string_view::npos) {
        // The last colon starts a port unless the text is an IPv6 address without brackets.
        const bool bracketed{in.starts_with('[') && colon > 0 && in[colon - 1] == ']'};
        const bool only_colon{in.substr(0, colon).find(':') == std::string_view::npos};
        if (bracketed || only_colon) {
            if (const auto port{ParsePortNumber(in.substr(colon + 1))}) {
                port_out = *port;
                in = in.substr(0, colon);
                valid = *port != 0;
            } else {
                valid = false;
            }
        }
    }
    if (in.size() >= 2 && in.front() == '[' && in.back() == ']') {
        host_out = in.substr(1, in.size() - 2);
    } else {
        host_out = in;
    }
    return valid;
}

LineReader::LineReader(std::span<const std::byte> buffer, size_t max_line_length)
    : m_start{buffer.data()}, m_end{buffer.data() + buffer.size()}, m_max_line_length{max_line_length}, m_position{buffer.data()}
{
}

// The limit counts raw bytes before trimming: with a limit of 4, "abcd" and its line feed pass,
// while a fifth byte throws, even if no line feed follows. A throw leaves the position at the
// line's start.
std::optional<std::string> LineReader::NextLine()
{
    const std::byte* const line_start{m_position};
    for (const std::byte* it{line_start}; it != m_end; ++it) {
        if (*it == std::byte{'\n'}) {
            m_position = it + 1;
            std::string_view line{reinterpret_cast<const char*>(line_start), static_cast<size_t>(m_position - line_start)};
            constexpr std::string_view whitespace{" \t\n\v\f\r"};
            const size_t first{line.find_first_not_of(whitespace)};
            // A blank line is an empty string, distinct from the empty optional that means no
            // complete line.
            if (first == std::string_view::npos) return std::string{};
            return std::string{line.substr(first, line.find_last_not_of(whitespace) + 1 - first)};
        }
        // The line feed itself does not count against the limit.
        if (static_cast<size_t>(it - line_start) + 1 > m_max_line_length) {
            throw std::runtime_error{"max_line_length exceeded by LineReader"};
        }
    }
    // No complete line: the position stays at its start so ReadExactly can take the rest.
    return std::nullopt;
}

std::string LineReader::ReadExactly(size_t count)
{
    // Checked before anything is read, so a failed call leaves the position unchanged.
    if (count > BytesLeft()) throw std::runtime_error{"Not enough data in buffer"};
    std::string out{reinterpret_cast<const char*>(m_position), count};
    m_position += count;
    return out;
}

// The result is built in a separate string, so inserted text is not searched again: replacing "aa"
// by "b" turns "aaa" into "ba". str changes only at the end, so both views may point into it.
void ReplaceAllInPlace(std::string& str, std::string_view search, std::string_view substitute)
{
    // An empty search would match at the same place forever, because from would not advance.
    if (search.empty()) return;
    std::string out;
    size_t from{0};
    for (size_t found{str.find(search)}; found != std::string::npos; found = str.find(search, from)) {
        out.append(str, from, found - from);
        out.append(substitute);
        from = found + search.size();
    }
    // A match moves from past a non-empty search, so 0 means that nothing was found and str can
    // stay as it is.
    if (from == 0) return;
    out.append(str, from);
    str = std::move(out);
}
