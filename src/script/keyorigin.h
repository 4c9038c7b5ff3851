// Where a key comes from: the master key's fingerprint and the derivation steps down to the key.
// Recorded by descriptors and PSBTs. Plain value; any thread.
#ifndef ZELTAR_SCRIPT_KEYORIGIN_H
#define ZELTAR_SCRIPT_KEYORIGIN_H

#include <array>
#include <cstdint>
#include <tuple>
#include <vector>

struct KeyOrigin {
    std::array<unsigned char, 4> fingerprint{};
    /** Hardened steps carry the top bit. */
    std::vector<uint32_t> path;

    friend bool operator==(const KeyOrigin&, const KeyOrigin&) = default;
    /** Fingerprint bytes, then the path: the order in which PSBT global xpubs are written. */
    friend bool operator<(const KeyOrigin& a, const KeyOrigin& b) { return std::tie(a.fingerprint, a.path) < std::tie(b.fingerprint, b.path); }
};

#endif // ZELTAR_SCRIPT_KEYORIGIN_H
