// Helpers shared by the RPC calls' help texts and argument handling: for now the example addresses
// of the address and sending calls' help. Constant data; any thread.
#ifndef ZELTAR_RPC_UTIL_H
#define ZELTAR_RPC_UTIL_H

#include <array>
#include <string_view>

/**
 * Main-network key-hash address texts for help examples. Their checksums are deliberately wrong,
 * so an example pasted into a send command is refused instead of paying an address nobody controls.
 */
inline constexpr std::array<std::string_view, 2> RPC_EXAMPLE_ADDRESSES{
    "zt1qexampleexampleexampleexampleexamplexyz",
    "zt1qexampleexampleexampleexampleexample2tv",
};

#endif // ZELTAR_RPC_UTIL_H
