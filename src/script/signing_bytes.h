// Byte helpers of signature creation and script satisfaction: a public key as a fresh byte
// vector, and a lookup in a map of byte strings (hash preimages). Pure functions; any thread.
#ifndef ZELTAR_SCRIPT_SIGNING_BYTES_H
#define ZELTAR_SCRIPT_SIGNING_BYTES_H

#include <pubkey.h>

#include <map>
#include <vector>

/** 33 or 65 bytes as the key's header byte says; empty for a key that is not valid. */
inline std::vector<unsigned char> PubKeyToBytes(const CPubKey& key)
{
    return std::vector<unsigned char>(key.begin(), key.end());
}

/** Copies the value into out when key is present; otherwise out keeps what it held. */
inline bool LookupBytesMap(const std::map<std::vector<unsigned char>, std::vector<unsigned char>>& map,
                           const std::vector<unsigned char>& key, std::vector<unsigned char>& out)
{
    const auto it{map.find(key)};
    if (it == map.end()) return false;
    out = it->second;
    return true;
}

#endif // ZELTAR_SCRIPT_SIGNING_BYTES_H
