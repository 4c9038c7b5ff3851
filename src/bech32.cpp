#include <bech32.h>

#include <util/check.h>

#include <algorithm>
#include <array>
#include <optional>

namespace bech32 {

namespace {

constexpr char CHARSET[] = "qpzry9x8gf2tvdw0s3jn54khce6mua7l";
constexpr size_t CHECKSUM_SIZE = 6;

constexpr std::array<int8_t, 128> CHARSET_REV = [] {
    std::array<int8_t, 128> table{};
    table.fill(-1);
    for (int i = 0; i < 32; ++i) {
        const char c = CHARSET[i];
        table[static_cast<unsigned char>(c)] = static_cast<int8_t>(i);
        if (c >= 'a' && c <= 'z') table[static_cast<unsigned char>(c - 'a' + 'A')] = static_cast<int8_t>(i);
    }
    return table;
}();

uint32_t EncodingConstant(Encoding encoding)
{
    return encoding == Encoding::BECH32 ? 1 : 0x2bc830a3;
}

std::string LowerCase(std::string str)
{
    for (char& c : str) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return str;
}

// GF(32) is GF(2)[x] mod x^5 + x^3 + 1.
uint32_t Gf32Mul(uint32_t a, uint32_t b)
{
    uint32_t product = 0;
    for (int i = 0; i < 5; ++i) {
        if ((b >> i) & 1) product ^= a << i;
    }
    for (int bit = 9; bit >= 5; --bit) {
        if ((product >> bit) & 1) product ^= 0x29u << (bit - 5); // x^5 + x^3 + 1
    }
    return product;
}

// GF(1024) is GF(32)[v] mod v^2 + 9v + 23; a*v + b is stored as 32a + b.
uint32_t Gf1024Mul(uint32_t x, uint32_t y)
{
    const uint32_t a1 = x >> 5, b1 = x & 31, a2 = y >> 5, b2 = y & 31;
    const uint32_t vv = Gf32Mul(a1, a2); // coefficient of v^2, replaced by 9v + 23
    const uint32_t a = Gf32Mul(a1, b2) ^ Gf32Mul(a2, b1) ^ Gf32Mul(vv, 9);
    const uint32_t b = Gf32Mul(b1, b2) ^ Gf32Mul(vv, 23);
    return (a << 5) | b;
}

std::vector<int16_t> BuildExpTable()
{
    std::vector<int16_t> table(1023);
    uint32_t value = 1;
    for (int i = 0; i < 1023; ++i) {
        table[i] = static_cast<int16_t>(value);
        value = Gf1024Mul(value, 32);
    }
    return table;
}

std::vector<int16_t> BuildLogTable(const std::vector<int16_t>& exp)
{
    std::vector<int16_t> table(1024, -1);
    for (int i = 0; i < 1023; ++i) table[exp[i]] = static_cast<int16_t>(i);
    return table;
}

std::vector<uint32_t> BuildSyndromeConstants(const std::vector<int16_t>& exp)
{
    std::vector<uint32_t> table(25);
    for (int i = 0; i < 25; ++i) {
        const uint32_t k = 1 + i / 5;
        const uint32_t e = 1u << (i % 5);
        uint32_t packed = 0;
        for (uint32_t j = 0; j < 3; ++j) {
            packed |= Gf1024Mul(e, exp[((997 + j) * k) % 1023]) << (10 * j);
        }
        table[i] = packed;
    }
    return table;
}

std::vector<uint8_t> CreateChecksum(Encoding encoding, const std::string& hrp, const std::vector<uint8_t>& values)
{
    std::vector<uint8_t> enc = internal::PreparePolynomialCoefficients(hrp, values);
    enc.insert(enc.end(), CHECKSUM_SIZE, 0x00);
    const uint32_t mod = internal::PolyMod(enc) ^ EncodingConstant(encoding);
    std::vector<uint8_t> checksum(CHECKSUM_SIZE);
    for (size_t i = 0; i < CHECKSUM_SIZE; ++i) checksum[i] = (mod >> (5 * (5 - i))) & 31;
    return checksum;
}

Encoding VerifyChecksum(const std::string& hrp, const std::vector<uint8_t>& values)
{
    const uint32_t check = internal::PolyMod(internal::PreparePolynomialCoefficients(hrp, values));
    if (check == EncodingConstant(Encoding::BECH32)) return Encoding::BECH32;
    if (check == EncodingConstant(Encoding::BECH32M)) return Encoding::BECH32M;
    return Encoding::INVALID;
}

int Log(uint32_t value) { return internal::GF1024_LOG[value]; }
uint32_t Exp(int power) { return static_cast<uint32_t>(internal::GF1024_EXP[power]); }

// Positions counted from the end of the string of one or two errors explaining the residue; empty when none.
std::vector<int> LocateInResidue(uint32_t residue, size_t length)
{
    const auto data_length = static_cast<int>(length);
    uint32_t low = residue & 31;
    uint32_t syndrome = low ^ (low << 10) ^ (low << 20);
    for (int i = 0; i < 25; ++i) {
        if ((residue >> (5 + i)) & 1) syndrome ^= internal::SYNDROME_CONSTS[i];
    }
    const uint32_t s0 = syndrome & 0x3ff, s1 = (syndrome >> 10) & 0x3ff, s2 = syndrome >> 20;
    const int l0 = Log(s0), l1 = Log(s1), l2 = Log(s2);
    if (l0 != -1 && l1 != -1 && l2 != -1 && (2 * l1 - l2 - l0 + 2046) % 1023 == 0) {
        const int p1 = (l1 - l0 + 1023) % 1023;
        if (p1 < data_length && (l0 + 26 * p1) % 33 == 0) return {p1};
        return {};
    }
    for (int p1 = 0; p1 < data_length; ++p1) {
        const uint32_t t = s2 ^ (s1 == 0 ? 0 : Exp((l1 + p1) % 1023));
        if (t == 0) continue;
        const int lt = Log(t);
        const uint32_t u = s1 ^ (s0 == 0 ? 0 : Exp((l0 + p1) % 1023));
        if (u == 0) continue;
        const int lu = Log(u);
        const int p2 = (lt - lu + 1023) % 1023;
        if (p2 >= data_length || p2 == p1) continue;
        const uint32_t w = s1 ^ (s0 == 0 ? 0 : Exp((l0 + p2) % 1023));
        if (w == 0) continue;
        const int lw = Log(w);
        const int inv = 1023 - Log(Exp(p1) ^ Exp(p2));
        if ((lu + inv + 26 * p2) % 33 != 0 || (lw + inv + 26 * p1) % 33 != 0) continue;
        return {p1, p2};
    }
    return {};
}

} // namespace

namespace internal {

const std::vector<int16_t> GF1024_EXP = BuildExpTable();
const std::vector<int16_t> GF1024_LOG = BuildLogTable(GF1024_EXP);
const std::vector<uint32_t> SYNDROME_CONSTS = BuildSyndromeConstants(GF1024_EXP);

uint32_t PolyMod(const std::vector<uint8_t>& values)
{
    uint32_t c = 1;
    for (const uint8_t v : values) {
        const uint8_t c0 = c >> 25;
        c = ((c & 0x1ffffff) << 5) ^ v;
        if (c0 & 1) c ^= 0x3b6a57b2;
        if (c0 & 2) c ^= 0x26508e6d;
        if (c0 & 4) c ^= 0x1ea119fa;
        if (c0 & 8) c ^= 0x3d4233dd;
        if (c0 & 16) c ^= 0x2a1462b3;
    }
    return c;
}

std::vector<uint8_t> PreparePolynomialCoefficients(const std::string& hrp, const std::vector<uint8_t>& values)
{
    std::vector<uint8_t> ret;
    ret.reserve(hrp.size() * 2 + 1 + values.size() + CHECKSUM_SIZE);
    for (const char c : hrp) ret.push_back(static_cast<unsigned char>(c) >> 5);
    ret.push_back(0);
    for (const char c : hrp) ret.push_back(static_cast<unsigned char>(c) & 31);
    ret.insert(ret.end(), values.begin(), values.end());
    return ret;
}

bool CheckCharacters(const std::string& str, std::vector<int>& errors)
{
    bool lower = false, upper = false;
    for (size_t i = 0; i < str.size(); ++i) {
        const auto c = static_cast<unsigned char>(str[i]);
        if (c >= 'a' && c <= 'z') {
            if (upper) errors.push_back(static_cast<int>(i));
            else lower = true;
        } else if (c >= 'A' && c <= 'Z') {
            if (lower) errors.push_back(static_cast<int>(i));
            else upper = true;
        } else if (c < 33 || c > 126) {
            errors.push_back(static_cast<int>(i));
        }
    }
    return errors.empty();
}

} // namespace internal

std::string Encode(Encoding encoding, const std::string& hrp, const std::vector<uint8_t>& values)
{
    for (const char c : hrp) Assert(c < 'A' || c > 'Z');
    Assert(encoding == Encoding::BECH32 || encoding == Encoding::BECH32M);
    const std::vector<uint8_t> checksum = CreateChecksum(encoding, hrp, values);
    std::string ret;
    ret.reserve(hrp.size() + 1 + values.size() + CHECKSUM_SIZE);
    ret += hrp;
    ret += '1';
    for (const uint8_t v : values) {
        Assert(v < 32);
        ret += CHARSET[v];
    }
    for (const uint8_t v : checksum) ret += CHARSET[v];
    return ret;
}

DecodeResult Decode(const std::string& str, CharLimit limit)
{
    std::vector<int> errors;
    if (!internal::CheckCharacters(str, errors)) return {};
    const size_t pos = str.rfind('1');
    if (pos == std::string::npos || str.size() > limit || pos == 0 || pos + CHECKSUM_SIZE + 1 > str.size()) return {};
    std::vector<uint8_t> values(str.size() - 1 - pos);
    for (size_t i = 0; i < values.size(); ++i) {
        const auto c = static_cast<unsigned char>(str[i + pos + 1]);
        const int8_t rev = c < 128 ? CHARSET_REV[c] : -1;
        if (rev == -1) return {};
        values[i] = static_cast<uint8_t>(rev);
    }
    std::string hrp = LowerCase(str.substr(0, pos));
    const Encoding encoding = VerifyChecksum(hrp, values);
    if (encoding == Encoding::INVALID) return {};
    values.resize(values.size() - CHECKSUM_SIZE);
    return {encoding, std::move(hrp), std::move(values)};
}

std::pair<std::string, std::vector<int>> LocateErrors(const std::string& str, CharLimit limit)
{
    std::vector<int> positions;
    if (str.size() > limit) {
        for (size_t i = limit; i < str.size(); ++i) positions.push_back(static_cast<int>(i));
        return {"Bech32 string too long", positions};
    }
    if (!internal::CheckCharacters(str, positions)) return {"Invalid character or mixed case", positions};
    const size_t pos = str.rfind('1');
    if (pos == std::string::npos) return {"Missing separator", {}};
    if (pos == 0 || pos + CHECKSUM_SIZE + 1 > str.size()) return {"Invalid separator position", {static_cast<int>(pos)}};

    const std::string hrp = LowerCase(str.substr(0, pos));
    std::vector<uint8_t> values;
    values.reserve(str.size() - 1 - pos);
    for (size_t i = pos + 1; i < str.size(); ++i) {
        const auto c = static_cast<unsigned char>(str[i]);
        const int8_t rev = CHARSET_REV[c]; // CheckCharacters admitted only 33..126
        if (rev == -1) return {"Invalid Base 32 character", {static_cast<int>(i)}};
        values.push_back(static_cast<uint8_t>(rev));
    }

    const uint32_t polymod = internal::PolyMod(internal::PreparePolynomialCoefficients(hrp, values));
    std::vector<int> kept;
    std::optional<Encoding> located;
    for (const Encoding encoding : {Encoding::BECH32, Encoding::BECH32M}) {
        const uint32_t residue = polymod ^ EncodingConstant(encoding);
        if (residue == 0) return {"", {}};
        std::vector<int> candidates = LocateInResidue(residue, values.size());
        if (kept.empty() || (!candidates.empty() && candidates.size() < kept.size())) {
            kept = std::move(candidates);
            if (!kept.empty()) located = encoding;
        }
    }
    for (int& p : kept) p = static_cast<int>(str.size()) - 1 - p;
    std::sort(kept.begin(), kept.end());
    const char* message = !located ? "Invalid checksum" :
                          *located == Encoding::BECH32M ? "Invalid Bech32m checksum" :
                                                          "Invalid Bech32 checksum";
    return {message, kept};
}

} // namespace bech32
