/*
 * Converts bytes to hex text and hex digits to values by lookup in two tables built at compile
 * time, so neither direction computes or branches per digit at run time.
 */
#include <crypto/hex_base.h>

#include <util/check.h>

#include <array>
#include <cstring>

namespace {

constexpr std::array<char, 512> MakeDigitPairs()
{
    constexpr char digits[]{"0123456789abcdef"};
    std::array<char, 512> pairs{};
    // Byte 0xAF fills entries 350 and 351 with 'a' and 'f', so one two-byte copy from 2 * b emits
    // the pair in order.
    for (int b = 0; b < 256; ++b) {
        pairs[2 * b] = digits[b >> 4];
        pairs[2 * b + 1] = digits[b & 15];
    }
    return pairs;
}

constexpr std::array<signed char, 256> MakeDigitValues()
{
    std::array<signed char, 256> values{};
    for (int c = 0; c < 256; ++c) {
        if (c >= '0' && c <= '9') values[c] = static_cast<signed char>(c - '0');
        else if (c >= 'a' && c <= 'f') values[c] = static_cast<signed char>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F') values[c] = static_cast<signed char>(c - 'A' + 10);
        else values[c] = -1;
    }
    return values;
}

constexpr std::array<char, 512> kDigitPairs{MakeDigitPairs()};
constexpr std::array<signed char, 256> kDigitValues{MakeDigitValues()};

} // namespace

std::string HexEncode(std::span<const uint8_t> s)
{
    std::string rv(s.size() * 2, '\0');
    char* it{rv.data()};
    for (const uint8_t b : s) {
        std::memcpy(it, &kDigitPairs[2 * b], 2);
        it += 2;
    }
    Assert(it == rv.data() + rv.size());
    return rv;
}

signed char HexDigitValue(char c)
{
    // Indexed by the unsigned code: plain char is signed here.
    return kDigitValues[static_cast<unsigned char>(c)];
}
