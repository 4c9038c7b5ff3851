// TEMPORARY stand-in for a helper another branch is building; removed before finishing.
#ifndef ZELTAR_KERNEL_PENDING_STANDINS_H
#define ZELTAR_KERNEL_PENDING_STANDINS_H

#include <crypto/hex_base.h>

#include <optional>
#include <string_view>
#include <vector>

// Turns hex text into bytes, two digits at a time with the high digit first, skipping spaces, tabs
// and newlines between pairs but not inside one. "0a ff" gives 10 and 255, "0a f" gives no value,
// and empty text gives an empty vector.
template <typename Byte>
std::optional<std::vector<Byte>> TryParseHex(std::string_view str)
{
    std::vector<Byte> out;
    size_t i = 0;
    while (true) {
        while (i < str.size() && (str[i] == ' ' || str[i] == '\t' || str[i] == '\n')) ++i;
        if (i == str.size()) return out;
        if (i + 1 >= str.size()) return std::nullopt;
        const int hi = HexDigitValue(str[i]), lo = HexDigitValue(str[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out.push_back(static_cast<Byte>((hi << 4) | lo));
        i += 2;
    }
}

#endif
