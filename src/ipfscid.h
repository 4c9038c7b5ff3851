// IPFS content identifiers (CIDs) in byte and text form: the narrow set the node accepts on chain,
// in its stores and from users. Used by the commitment payloads, the link store, the pin service
// and the IPFS RPCs. Pure functions without state, logging or locks; any thread.
#ifndef ZELTAR_IPFSCID_H
#define ZELTAR_IPFSCID_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

inline constexpr size_t MIN_CID_BYTES{34};
inline constexpr size_t MAX_CID_BYTES{44};

struct ParsedCid {
    /** 0 for a CIDv0, 1 for a CIDv1. */
    int32_t version{0};
    uint64_t codec{0};
    uint64_t multihash_code{0};
    int32_t digest_size{0};
    /** The whole CID in byte form, a copy of the parsed input. */
    std::vector<unsigned char> bytes;
};

/** A CIDv0 (34 bytes: 12 20 and a sha2-256 digest) or a CIDv1 of 34 to 44 bytes whose codec and
 *  (multihash, digest length) pair come from the fixed lists. No value for anything else. */
std::optional<ParsedCid> ParseCidBytes(std::span<const unsigned char> bytes);

/** A 46-character "Qm" base58 text, or a multibase text with prefix 'z' (base58), 'f' (hex) or
 *  'b'/'B' (base32). Any byte outside 0x21..0x7E refuses the text before decoding. */
std::optional<ParsedCid> ParseCidText(const std::string& text);

/** Base58 for a CIDv0, "b" and lower-case unpadded base32 for anything else; validates nothing. */
std::string CidBytesToText(std::span<const unsigned char> bytes);

/** True exactly when ParseCidText accepts the text. */
bool IsValidCidText(const std::string& text);

#endif // ZELTAR_IPFSCID_H
