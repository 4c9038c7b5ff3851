// Base58 and Base58Check: the text of legacy addresses, private keys, extended keys and version-0
// IPFS identifiers. Exact base conversions over byte buffers, quadratic in the length: callers
// bound it with the max-length arguments. Pure functions; any thread.
#ifndef ZELTAR_BASE58_H
#define ZELTAR_BASE58_H

#include <span>
#include <string>
#include <vector>

std::string EncodeBase58(std::span<const unsigned char> input);

/** Leading and trailing white space is skipped; false for a zero byte, a foreign character or more than max_ret_len bytes. */
bool DecodeBase58(const std::string& str, std::vector<unsigned char>& vch_ret, int max_ret_len);

/** The input, then the first 4 bytes of its double SHA-256. */
std::string EncodeBase58Check(std::span<const unsigned char> input);

/** max_ret_len counts the payload only; on failure vch_ret is left empty. */
bool DecodeBase58Check(const std::string& str, std::vector<unsigned char>& vch_ret, int max_ret_len);

#endif // ZELTAR_BASE58_H
