#include <base58.h>

#include <hash.h>
#include <support/cleanse.h>
#include <util/check.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>

namespace {

constexpr char ALPHABET[] = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";

constexpr std::array<int8_t, 256> DIGIT_OF = [] {
    std::array<int8_t, 256> table{};
    table.fill(-1);
    for (int i = 0; i < 58; ++i) table[static_cast<unsigned char>(ALPHABET[i])] = static_cast<int8_t>(i);
    return table;
}();

bool IsBase58Space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Private keys pass through these buffers.
void Wipe(std::vector<unsigned char>& buffer)
{
    WipeMemory(buffer.data(), buffer.size());
    buffer.clear();
}

bool ContainsZeroByte(const std::string& str) { return str.find('\0') != std::string::npos; }

} // namespace

std::string EncodeBase58(std::span<const unsigned char> input)
{
    size_t zeroes = 0;
    while (zeroes < input.size() && input[zeroes] == 0) ++zeroes;
    input = input.subspan(zeroes);
    // 138/100 bounds log(256)/log(58) from above.
    std::vector<unsigned char> digits(input.size() * 138 / 100 + 1);
    size_t used = 0;
    for (const unsigned char byte : input) {
        unsigned int carry = byte;
        size_t walked = 0;
        for (auto it = digits.rbegin(); (carry != 0 || walked < used) && it != digits.rend(); ++it, ++walked) {
            carry += 256 * (*it);
            *it = carry % 58;
            carry /= 58;
        }
        Assert(carry == 0);
        used = walked;
    }
    std::string str;
    str.reserve(zeroes + used);
    str.assign(zeroes, '1');
    for (auto it = digits.end() - used; it != digits.end(); ++it) str += ALPHABET[*it];
    Wipe(digits);
    return str;
}

bool DecodeBase58(const std::string& str, std::vector<unsigned char>& vch_ret, int max_ret_len)
{
    if (ContainsZeroByte(str)) return false;
    const char* psz = str.c_str();
    while (*psz && IsBase58Space(*psz)) ++psz;
    int zeroes = 0;
    while (*psz == '1') {
        ++zeroes;
        if (zeroes > max_ret_len) return false;
        ++psz;
    }
    // 733/1000 bounds log(58)/log(256) from above.
    std::vector<unsigned char> b256(std::strlen(psz) * 733 / 1000 + 1);
    int used = 0;
    while (*psz && !IsBase58Space(*psz)) {
        int carry = DIGIT_OF[static_cast<unsigned char>(*psz)];
        if (carry == -1) {
            Wipe(b256);
            return false;
        }
        int walked = 0;
        for (auto it = b256.rbegin(); (carry != 0 || walked < used) && it != b256.rend(); ++it, ++walked) {
            carry += 58 * (*it);
            *it = carry % 256;
            carry /= 256;
        }
        Assert(carry == 0);
        used = walked;
        if (used + zeroes > max_ret_len) {
            Wipe(b256);
            return false;
        }
        ++psz;
    }
    while (IsBase58Space(*psz)) ++psz;
    if (*psz == 0) {
        vch_ret.assign(zeroes, 0x00);
        vch_ret.insert(vch_ret.end(), b256.end() - used, b256.end());
    }
    Wipe(b256);
    return *psz == 0;
}

std::string EncodeBase58Check(std::span<const unsigned char> input)
{
    std::vector<unsigned char> with_checksum(input.begin(), input.end());
    const uint256 hash = Hash(input);
    with_checksum.insert(with_checksum.end(), hash.begin(), hash.begin() + 4);
    std::string str = EncodeBase58(with_checksum);
    Wipe(with_checksum);
    return str;
}

bool DecodeBase58Check(const std::string& str, std::vector<unsigned char>& vch_ret, int max_ret_len)
{
    const int limit = max_ret_len > std::numeric_limits<int>::max() - 4 ? std::numeric_limits<int>::max() : max_ret_len + 4;
    if (!DecodeBase58(str, vch_ret, limit) || vch_ret.size() < 4) {
        Wipe(vch_ret);
        return false;
    }
    const size_t payload = vch_ret.size() - 4;
    const uint256 hash = Hash(std::span<const unsigned char>{vch_ret.data(), payload});
    if (!std::equal(hash.begin(), hash.begin() + 4, vch_ret.begin() + payload)) {
        Wipe(vch_ret);
        return false;
    }
    WipeMemory(vch_ret.data() + payload, 4);
    vch_ret.resize(payload);
    return true;
}
