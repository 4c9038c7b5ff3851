#include <uint256.h>

#include <crypto/hex_base.h>

#include <string>

template <unsigned int BITS>
std::string fixed_blob<BITS>::ToHex() const
{
    std::array<uint8_t, WIDTH> reversed;
    std::reverse_copy(m_data.begin(), m_data.end(), reversed.begin());
    return HexEncode(reversed);
}

template <unsigned int BITS>
std::string fixed_blob<BITS>::ToString() const
{
    return ToHex();
}

template <unsigned int BITS>
bool fixed_blob<BITS>::ParseHexExact(std::string_view hex, fixed_blob& out)
{
    if (hex.size() != 2 * WIDTH) return false;
    // The last digit pair is the first stored byte.
    for (int i = 0; i < WIDTH; i++) {
        const signed char high = HexDigitValue(hex[2 * (WIDTH - 1 - i)]);
        const signed char low = HexDigitValue(hex[2 * (WIDTH - 1 - i) + 1]);
        if (high < 0 || low < 0) return false;
        out.m_data[i] = static_cast<uint8_t>((high << 4) | low);
    }
    return true;
}

std::optional<uint256> uint256::FromHex(std::string_view str)
{
    uint256 value;
    if (!ParseHexExact(str, value)) return std::nullopt;
    return value;
}

std::optional<uint256> uint256::FromPaddedHex(std::string_view str)
{
    // Only a lower-case x: "0X1" fails below as a non-digit.
    if (str.starts_with("0x")) str.remove_prefix(2);
    constexpr size_t digits{2 * WIDTH};
    if (str.size() >= digits) return FromHex(str);
    std::string padded(digits - str.size(), '0');
    padded += str;
    return FromHex(padded);
}

template class fixed_blob<160>;
template class fixed_blob<256>;
