// Where a key comes from: the master key's fingerprint and the derivation steps down to the key.
// Recorded by descriptors and PSBTs. Plain value; any thread.
#ifndef ZELTAR_SCRIPT_KEYORIGIN_H
#define ZELTAR_SCRIPT_KEYORIGIN_H

#include <array>
#include <cstdint>
#include <vector>

struct KeyOrigin {
    std::array<unsigned char, 4> fingerprint{};
    /** Hardened steps carry the top bit. */
    std::vector<uint32_t> path;

    friend bool operator==(const KeyOrigin&, const KeyOrigin&) = default;
};

#endif // ZELTAR_SCRIPT_KEYORIGIN_H
