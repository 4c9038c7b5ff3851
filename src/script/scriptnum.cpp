#include <script/scriptnum.h>

std::vector<unsigned char> CScriptNum::serialize(const int64_t& value)
{
    std::vector<unsigned char> result;
    if (value == 0) return result;

    const bool negative = value < 0;
    // Unsigned negation keeps the magnitude of the 64-bit minimum representable.
    uint64_t magnitude = negative ? ~static_cast<uint64_t>(value) + 1 : static_cast<uint64_t>(value);
    result.reserve(9);
    while (magnitude) {
        result.push_back(static_cast<unsigned char>(magnitude & 0xff));
        magnitude >>= 8;
    }
    // The top bit of the last byte carries the sign; when the magnitude needs it, add a byte for the sign.
    if (result.back() & 0x80) {
        result.push_back(negative ? 0x80 : 0x00);
    } else if (negative) {
        result.back() |= 0x80;
    }
    return result;
}

bool CastToBool(const std::vector<unsigned char>& vch)
{
    for (size_t i = 0; i < vch.size(); ++i) {
        if (vch[i] != 0) {
            return !(i == vch.size() - 1 && vch[i] == 0x80);
        }
    }
    return false;
}
