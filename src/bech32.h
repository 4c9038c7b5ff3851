// Bech32 and bech32m: the text of witness addresses at the level of 5-bit values, and the location
// of up to two mistyped characters in a string whose checksum fails. Used by address text.
// Pure functions over constant tables; any thread.
#ifndef ZELTAR_BECH32_H
#define ZELTAR_BECH32_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace bech32 {

enum class Encoding {
    INVALID,
    BECH32,
    BECH32M,
};

/** Largest accepted string length; callers pass the address limit, 90. */
enum CharLimit : size_t {
    BECH32 = 90,
};

struct DecodeResult {
    Encoding encoding{Encoding::INVALID};
    /** Lower case. */
    std::string hrp;
    /** 5-bit values without the checksum. */
    std::vector<uint8_t> data;
};

/** Always lower case; hrp must be lower case, encoding valid and every value below 32. */
std::string Encode(Encoding encoding, const std::string& hrp, const std::vector<uint8_t>& values);

DecodeResult Decode(const std::string& str, CharLimit limit = CharLimit::BECH32);

/** "" and no positions for a valid string; else the reason and the suspected character indices, ascending. */
std::pair<std::string, std::vector<int>> LocateErrors(const std::string& str, CharLimit limit = CharLimit::BECH32);

namespace internal {
uint32_t PolyMod(const std::vector<uint8_t>& values);
std::vector<uint8_t> PreparePolynomialCoefficients(const std::string& hrp, const std::vector<uint8_t>& values);
bool CheckCharacters(const std::string& str, std::vector<int>& errors);
extern const std::vector<int16_t> GF1024_EXP;
extern const std::vector<int16_t> GF1024_LOG;
extern const std::vector<uint32_t> SYNDROME_CONSTS;
} // namespace internal

} // namespace bech32

#endif // ZELTAR_BECH32_H
