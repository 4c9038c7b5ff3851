// Text form of hierarchical key-derivation paths: lists of 32-bit child indexes in which bit 31
// marks a hardened step. Written for descriptors, PSBT and wallet RPCs; read from stored wallet key
// metadata. Pure functions; any thread.
#ifndef ZELTAR_UTIL_KEYPATH_H
#define ZELTAR_UTIL_KEYPATH_H

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

inline constexpr uint32_t HARDENED_KEY_BIT{0x80000000};

/** "/44'/0" style steps without the leading "m"; hardened steps end in ' or, without apostrophe, h. */
std::string FormatKeyPath(const std::vector<uint32_t>& path, bool apostrophe);
/** "m" followed by FormatKeyPath. */
std::string FormatFullKeyPath(const std::vector<uint32_t>& path, bool apostrophe);

/**
 * Appends the steps of text ("m/44'/0'/1", "1/2", "") to keypath and tells whether the text was
 * valid. Only the apostrophe marks a hardened step. Steps read before an invalid element stay
 * appended: callers discard keypath on false.
 */
bool ParseKeyPath(std::string_view text, std::vector<uint32_t>& keypath);

#endif // ZELTAR_UTIL_KEYPATH_H
