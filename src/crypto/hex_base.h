// Table-driven hex primitives under all hexadecimal text: bytes to lower-case digit pairs,
// and the value of one digit for the hex parsers. Pure functions over constant tables.
#ifndef ZELTAR_CRYPTO_HEX_BASE_H
#define ZELTAR_CRYPTO_HEX_BASE_H

#include <cstdint>
#include <span>
#include <string>

/** Two lower-case digits per byte, high digit first, bytes in order. */
std::string HexEncode(std::span<const uint8_t> s);

/** 0-15 for '0'-'9', 'a'-'f', 'A'-'F'; -1 for every other value, bytes >= 0x80 included. */
signed char HexDigitValue(char c);

#endif // ZELTAR_CRYPTO_HEX_BASE_H
