// Output types: the address families a wallet hands out or pays change to, their option texts, the
// family of a destination and the destination of a script for a chosen family. Used by the wallet,
// options and RPC. Constants and pure functions, apart from the provider a caller passes in.
#ifndef ZELTAR_OUTPUTTYPE_H
#define ZELTAR_OUTPUTTYPE_H

#include <addresstype.h>
#include <script/script.h>
#include <script/signingprovider.h>

#include <array>
#include <optional>
#include <string>

enum class OutputType {
    LEGACY,
    P2SH_SEGWIT,
    BECH32,
    BECH32M,
    UNKNOWN,
};

/** The selectable types, in option order (UNKNOWN is not one). */
inline constexpr std::array OUTPUT_TYPES{OutputType::LEGACY, OutputType::P2SH_SEGWIT, OutputType::BECH32, OutputType::BECH32M};

/** Exact, case-sensitive match of a selectable name; "unknown" and anything else give none. */
std::optional<OutputType> ParseOutputType(const std::string& type);
const std::string& FormatOutputType(OutputType type);
/** The selectable names, each quoted, joined by ", " (for help texts). */
std::string FormatAllOutputTypes();

/** Never P2SH_SEGWIT; none for destinations without an address family. */
std::optional<OutputType> OutputTypeFromDestination(const CTxDestination& dest);

/**
 * Stores the script (and for the segwit families its witness program) in the provider without
 * replacing entries, and returns its destination. BECH32M and UNKNOWN stop the program.
 */
CTxDestination AddAndGetDestinationForScript(FlatSigningProvider& keystore, const CScript& script, OutputType type);

#endif // ZELTAR_OUTPUTTYPE_H
