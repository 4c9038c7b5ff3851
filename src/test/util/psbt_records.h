// Test helpers that spell PSBT map records as spaced hex: CompactSize prefixes and whole records.
// Test-only.
#ifndef ZELTAR_TEST_UTIL_PSBT_RECORDS_H
#define ZELTAR_TEST_UTIL_PSBT_RECORDS_H

#include <serialize.h>
#include <streams.h>

#include <test/util/hexbytes.h>

#include <cstdint>
#include <string>
#include <string_view>

inline std::string CompactHex(uint64_t n)
{
    DataStream s;
    WriteCompactSize(s, n);
    return ToHexText(s);
}

/** One record: key and value, each with its length. */
inline std::string Rec(std::string_view key, std::string_view value)
{
    return CompactHex(HexBytes(key).size()) + std::string{key} + CompactHex(HexBytes(value).size()) + std::string{value};
}

#endif // ZELTAR_TEST_UTIL_PSBT_RECORDS_H
