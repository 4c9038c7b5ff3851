// Test helper: bech32 text of a witness version and program with either checksum, including
// shapes the address encoder refuses to write. Test-only; pure.
#ifndef ZELTAR_TEST_UTIL_WITNESS_TEXT_H
#define ZELTAR_TEST_UTIL_WITNESS_TEXT_H

#include <bech32.h>

#include <cstdint>
#include <string>
#include <vector>

/** The version, then the program regrouped into 5-bit values, zero-padded. */
inline std::string WitnessText(const std::string& hrp, bech32::Encoding encoding, uint8_t version, const std::vector<unsigned char>& program)
{
    std::vector<uint8_t> values{version};
    uint32_t acc = 0;
    int bits = 0;
    for (const unsigned char byte : program) {
        acc = acc << 8 | byte;
        bits += 8;
        while (bits >= 5) values.push_back((acc >> (bits -= 5)) & 31);
    }
    if (bits > 0) values.push_back((acc << (5 - bits)) & 31);
    return bech32::Encode(encoding, hrp, values);
}

#endif // ZELTAR_TEST_UTIL_WITNESS_TEXT_H
