// The asmap interpreter: a compact bit-coded program that maps an IP address to the number of the
// autonomous system routing it. Used by network grouping and start-up (load, check, version hash).
// Free functions over read-only bytes without state: safe from any number of threads at once.
#ifndef ZELTAR_UTIL_ASMAP_H
#define ZELTAR_UTIL_ASMAP_H

#include <uint256.h>
#include <util/fs.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

/** What DecodeAsmapValue answers when the data ends inside a value; no valid value reaches it. */
inline constexpr uint32_t INVALID_ASMAP_VALUE{0xFFFFFFFF};

/**
 * Reads one variable-length number at bit position bitpos (advanced past every bit read): base plus
 * the class chosen by leading one-bits, then that class's bits, most significant first.
 * INVALID_ASMAP_VALUE when the data ends inside the value or bit_sizes is empty.
 */
uint32_t DecodeAsmapValue(size_t& bitpos, std::span<const std::byte> data, uint8_t base, std::span<const uint8_t> bit_sizes);

/**
 * The AS number of a 16-byte address (IPv4 as IPv4-mapped IPv6); 0 when a match fails before any
 * default is set. The data must have passed ValidateAsmap with 128 bits: a broken program stops
 * the process.
 */
uint32_t AsmapLookup(std::span<const std::byte> asmap, std::span<const std::byte> ip);

/** Whether the program is well formed for addresses of the given number of bits; one linear pass. */
bool ValidateAsmap(std::span<const std::byte> asmap, int bits);

/** ValidateAsmap with 128 bits; a failure is logged as a warning. */
bool CheckStandardAsmap(std::span<const std::byte> asmap);

/**
 * The validated contents of the file, or empty (with a warning) when it cannot be opened or fails
 * the check; failure, when given, then says why ("it is not a regular file").
 */
std::vector<std::byte> DecodeAsmap(const fs::path& path, std::string* failure = nullptr);

/** All zero for empty data, else the double SHA-256 of the bytes. */
uint256 AsmapVersionHash(std::span<const std::byte> asmap);

#endif // ZELTAR_UTIL_ASMAP_H
