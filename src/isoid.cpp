#include <isoid.h>

#include <array>
#include <cstddef>

namespace {
// Bytes are compared as unsigned values so that 0x80 and above fail every class.
bool IsDigit(char c)
{
    const auto b{static_cast<unsigned char>(c)};
    return b >= '0' && b <= '9';
}

bool IsUpper(char c)
{
    const auto b{static_cast<unsigned char>(c)};
    return b >= 'A' && b <= 'Z';
}

bool IsAlphanumeric(char c) { return IsDigit(c) || IsUpper(c); }

bool IsLowerHex(char c)
{
    const auto b{static_cast<unsigned char>(c)};
    return IsDigit(c) || (b >= 'a' && b <= 'f');
}

bool AllAlphanumeric(const std::string& text, size_t begin, size_t end)
{
    for (size_t i = begin; i < end; ++i) {
        if (!IsAlphanumeric(text[i])) return false;
    }
    return true;
}

constexpr size_t UUID_LENGTH{36};
constexpr std::array<size_t, 4> UUID_HYPHENS{8, 13, 18, 23};
constexpr size_t UUID_VERSION_POS{14};
constexpr size_t UUID_VARIANT_POS{19};
} // namespace

int32_t ISOMod97(const std::string& text)
{
    // Folding into 64 bits and reducing only when needed gives the same remainder as reducing
    // after every byte, with far fewer divisions.
    constexpr uint64_t REDUCE_ABOVE{uint64_t{1} << 56};
    uint64_t value{0};
    for (const char c : text) {
        if (IsDigit(c)) {
            value = value * 10 + static_cast<uint64_t>(c - '0');
        } else if (IsUpper(c)) {
            // A letter stands for its two-digit number, A = 10 to Z = 35.
            value = value * 100 + static_cast<uint64_t>(c - 'A' + 10);
        } else {
            return -1;
        }
        if (value >= REDUCE_ABOVE) value %= 97;
    }
    return static_cast<int32_t>(value % 97);
}

bool IsValidUETR(const std::string& uetr)
{
    if (uetr.size() != UUID_LENGTH) return false;
    size_t next_hyphen{0};
    for (size_t i = 0; i < UUID_LENGTH; ++i) {
        if (next_hyphen < UUID_HYPHENS.size() && i == UUID_HYPHENS[next_hyphen]) {
            if (uetr[i] != '-') return false;
            ++next_hyphen;
        } else if (!IsLowerHex(uetr[i])) {
            return false;
        }
    }
    if (uetr[UUID_VERSION_POS] != '4') return false;
    const char variant{uetr[UUID_VARIANT_POS]};
    return variant == '8' || variant == '9' || variant == 'a' || variant == 'b';
}

bool IsValidLEI(const std::string& lei)
{
    if (lei.size() != 20) return false;
    if (!AllAlphanumeric(lei, 0, lei.size())) return false;
    if (!IsDigit(lei[18]) || !IsDigit(lei[19])) return false;
    // Only a text of the right form reaches the remainder.
    return ISOMod97(lei) == 1;
}

bool IsValidBIC(const std::string& bic)
{
    if (bic.size() != 8 && bic.size() != 11) return false;
    if (!AllAlphanumeric(bic, 0, 4)) return false;
    if (!IsUpper(bic[4]) || !IsUpper(bic[5])) return false;
    // Location code and, for 11 bytes, the branch code: any alphanumeric value.
    return AllAlphanumeric(bic, 6, bic.size());
}

bool IsValidDTI(const std::string& dti)
{
    if (dti.size() != 9) return false;
    if (!AllAlphanumeric(dti, 0, dti.size())) return false;
    if (dti[0] == '0') return false;
    // The ninth byte is the check character: any alphanumeric byte, vowels included.
    for (size_t i = 0; i < 8; ++i) {
        switch (dti[i]) {
        case 'A': case 'E': case 'I': case 'O': case 'U': case 'Y':
            return false;
        default:
            break;
        }
    }
    return true;
}

bool IsValidCurrencyCode(const std::string& code)
{
    return code.size() == 3 && IsUpper(code[0]) && IsUpper(code[1]) && IsUpper(code[2]);
}

bool IsValidIBAN(const std::string& iban)
{
    if (iban.size() < 5 || iban.size() > 34) return false;
    if (!IsUpper(iban[0]) || !IsUpper(iban[1])) return false;
    if (!IsDigit(iban[2]) || !IsDigit(iban[3])) return false;
    if (!AllAlphanumeric(iban, 4, iban.size())) return false;
    std::string rearranged;
    rearranged.reserve(iban.size());
    rearranged.append(iban, 4, std::string::npos);
    rearranged.append(iban, 0, 4);
    return ISOMod97(rearranged) == 1;
}
