/*
 * Turns CID bytes and CID text into a ParsedCid and refuses whatever falls outside fixed lists of
 * codecs and hashes. Text passes two stages: ParseCidText picks a decoder from the first
 * character, and the decoded bytes then go through ParseCidBytes, so both entry points enforce the
 * same structure. CidBytesToText goes the other way without checks. A refusal is an empty optional
 * with no cause attached, and the constant tables are the only data the functions share.
 */
#include <ipfscid.h>

#include <base58.h>
#include <util/strencodings.h>

#include <array>
#include <string_view>

namespace {

constexpr size_t CIDV0_SIZE{34};
constexpr unsigned char SHA2_256{0x12};
constexpr unsigned char SHA2_256_DIGEST_SIZE{0x20};
constexpr uint64_t DAG_PB{0x70};
// The decoded base58 of a CID text never needs more; longer input fails inside the decoder.
constexpr int MAX_DECODED_TEXT_BYTES{64};
constexpr size_t CIDV0_TEXT_SIZE{46};
constexpr size_t MAX_VARINT_BYTES{10};

// Code and length must match as a pair: a known hash with a shortened digest, such as code 0x12
// with 20 bytes, is refused.
struct MultihashRow {
    uint64_t code;
    uint64_t digest_size;
};
constexpr std::array<MultihashRow, 6> MULTIHASHES{{
    {0x12, 32},   // sha2-256
    {0x16, 32},   // sha3-256
    {0x1b, 32},   // keccak-256
    {0x1e, 32},   // blake3
    {0xb220, 32}, // blake2b-256
    {0xb260, 32}, // blake2s-256
}};
constexpr std::array<uint64_t, 5> CODECS{0x55, 0x70, 0x71, 0x72, 0x129};

constexpr std::array<bool, 256> BASE58_CHARS{[] {
    std::array<bool, 256> table{};
    for (const char c : std::string_view{"123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz"}) {
        table[static_cast<unsigned char>(c)] = true;
    }
    return table;
}()};

/** Unsigned LEB128 at pos, advancing it; non-minimal forms are fine, an eleventh byte is not. */
std::optional<uint64_t> ReadVarint(std::span<const unsigned char> bytes, size_t& pos)
{
    uint64_t value{0};
    for (size_t i = 0; i < MAX_VARINT_BYTES && pos < bytes.size(); ++i) {
        const unsigned char b{bytes[pos++]};
        // Seven payload bits per byte, lowest group first: A9 02 gives 0x29 + (2 << 7) = 297, the
        // 0x129 of CODECS.
        value |= uint64_t{b & 0x7fu} << (7 * i);
        if ((b & 0x80) == 0) return value;
    }
    // Reached when the input ends inside a number or ten bytes all carry the continuation bit.
    return std::nullopt;
}

bool Contains(std::span<const uint64_t> list, uint64_t value)
{
    for (const uint64_t v : list) {
        if (v == value) return true;
    }
    return false;
}

bool IsKnownMultihash(uint64_t code, uint64_t digest_size)
{
    for (const MultihashRow& row : MULTIHASHES) {
        if (row.code == code && row.digest_size == digest_size) return true;
    }
    return false;
}

/** Only visible ASCII: white space or control bytes would ride along into request lines and query
 *  strings, although the decoders below would skip some of them. */
bool IsVisibleAscii(std::string_view text)
{
    for (const char c : text) {
        const auto b{static_cast<unsigned char>(c)};
        if (b < 0x21 || b > 0x7e) return false;
    }
    return true;
}

std::optional<ParsedCid> ParseDecoded(const std::optional<std::vector<unsigned char>>& decoded)
{
    if (!decoded) return std::nullopt;
    return ParseCidBytes(*decoded);
}

std::optional<std::vector<unsigned char>> DecodeBase58Text(const std::string& text)
{
    std::vector<unsigned char> out;
    if (!DecodeBase58(text, out, MAX_DECODED_TEXT_BYTES)) return std::nullopt;
    return out;
}

} // namespace

std::optional<ParsedCid> ParseCidBytes(std::span<const unsigned char> bytes)
{
    if (bytes.size() < MIN_CID_BYTES || bytes.size() > MAX_CID_BYTES) return std::nullopt;
    // Version 0 has no version or codec field, so its fixed two-byte start is tested before any
    // varint is read, and the codec is filled in as DAG_PB.
    if (bytes.size() == CIDV0_SIZE && bytes[0] == SHA2_256 && bytes[1] == SHA2_256_DIGEST_SIZE) {
        return ParsedCid{0, DAG_PB, SHA2_256, SHA2_256_DIGEST_SIZE, {bytes.begin(), bytes.end()}};
    }
    size_t pos{0};
    const auto version{ReadVarint(bytes, pos)};
    // An empty optional also compares unequal to 1, so a cut-off version ends here too.
    if (version != 1u) return std::nullopt;
    const auto codec{ReadVarint(bytes, pos)};
    if (!codec || !Contains(CODECS, *codec)) return std::nullopt;
    const auto multihash{ReadVarint(bytes, pos)};
    if (!multihash) return std::nullopt;
    const auto digest_size{ReadVarint(bytes, pos)};
    if (!digest_size || *digest_size < 1 || *digest_size > 64) return std::nullopt;
    // The digest must end exactly where the input ends. Codec 0x129 with hash 0xb220 takes 1 + 2 +
    // 3 + 1 + 32 = 39 bytes in shortest form. The bound of 64 above keeps this sum from
    // overflowing.
    if (pos + *digest_size != bytes.size()) return std::nullopt;
    if (!IsKnownMultihash(*multihash, *digest_size)) return std::nullopt;
    return ParsedCid{1, *codec, *multihash, static_cast<int32_t>(*digest_size), {bytes.begin(), bytes.end()}};
}

std::optional<ParsedCid> ParseCidText(const std::string& text)
{
    if (text.empty() || !IsVisibleAscii(text)) return std::nullopt;
    if (text[0] == 'Q') {
        if (text.size() != CIDV0_TEXT_SIZE || text[1] != 'm') return std::nullopt;
        for (const char c : text) {
            if (!BASE58_CHARS[static_cast<unsigned char>(c)]) return std::nullopt;
        }
        return ParseDecoded(DecodeBase58Text(text));
    }
    if (text.size() == 1) return std::nullopt;
    const std::string_view rest{std::string_view{text}.substr(1)};
    switch (text[0]) {
    case 'f':
        return ParseDecoded(TryParseHex<unsigned char>(rest));
    case 'z':
        return ParseDecoded(DecodeBase58Text(std::string{rest}));
    case 'b':
    case 'B': {
        std::string padded{rest};
        // The decoder wants whole groups of eight characters. A 36-byte CID is 58 characters, so 6
        // '=' are added; the outer % 8 adds none when the length is already a multiple of eight.
        padded.append((8 - padded.size() % 8) % 8, '=');
        return ParseDecoded(Base32Decode(padded));
    }
    default:
        return std::nullopt;
    }
}

std::string CidBytesToText(std::span<const unsigned char> bytes)
{
    if (bytes.empty()) return {};
    if (bytes.size() == CIDV0_SIZE && bytes[0] == SHA2_256 && bytes[1] == SHA2_256_DIGEST_SIZE) return EncodeBase58(bytes);
    return "b" + Base32Encode(bytes, /*pad=*/false);
}

bool IsValidCidText(const std::string& text)
{
    return ParseCidText(text).has_value();
}
