// The five chains the node can run on, with the names that "-chain" takes and that start-up, RPC
// and the chain parameters print. Pure functions; any thread.
#ifndef ZELTAR_UTIL_CHAINTYPE_H
#define ZELTAR_UTIL_CHAINTYPE_H

#include <optional>
#include <string>
#include <string_view>

enum class ChainType {
    MAIN = 0,
    TESTNET = 1, //!< Test network 3, named "test".
    SIGNET = 2,
    REGTEST = 3,
    TESTNET4 = 4,
};

/** "main", "test", "signet", "regtest" or "testnet4". */
std::string ChainTypeName(ChainType chain);
/** The chain named exactly (case-sensitive) by name, or none for any other text. */
std::optional<ChainType> ChainTypeFromName(std::string_view name);

#endif // ZELTAR_UTIL_CHAINTYPE_H
