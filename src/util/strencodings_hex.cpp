#include <util/strencodings.h>

#include <crypto/hex_base.h>

namespace {

constexpr bool IsHexSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

} // namespace

bool IsHexString(std::string_view str)
{
    for (const char c : str) {
        if (HexDigitValue(c) < 0) return false;
    }
    return !str.empty() && str.size() % 2 == 0;
}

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
template std::optional<std::vector<uint8_t>> TryParseHex(std::string_view);
template std::optional<std::vector<std::byte>> TryParseHex(std::string_view);

std::vector<unsigned char> ParseHex(std::string_view str)
{
    return TryParseHex<unsigned char>(str).value_or(std::vector<unsigned char>{});
}

std::vector<std::byte> ParseHexBytes(std::string_view str)
{
    return TryParseHex<std::byte>(str).value_or(std::vector<std::byte>{});
}
