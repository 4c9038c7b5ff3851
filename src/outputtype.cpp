/*
 * Translates between output types, their option names and script destinations. FormatOutputType is
 * the single source of the names: parsing and the help text both walk OUTPUT_TYPES and call it, so
 * a name changed there changes everywhere.
 */
#include <outputtype.h>

#include <util/check.h>

#include <variant>

namespace {

const std::string OUTPUT_TYPE_STRING_LEGACY{"legacy"};
const std::string OUTPUT_TYPE_STRING_P2SH_SEGWIT{"p2sh-segwit"};
const std::string OUTPUT_TYPE_STRING_BECH32{"bech32"};
const std::string OUTPUT_TYPE_STRING_BECH32M{"bech32m"};
const std::string OUTPUT_TYPE_STRING_UNKNOWN{"unknown"};

} // namespace

std::optional<OutputType> ParseOutputType(const std::string& type)
{
    // UNKNOWN is absent from the list, so its name can be printed but not parsed.
    for (const OutputType candidate : OUTPUT_TYPES) {
        if (type == FormatOutputType(candidate)) return candidate;
    }
    return std::nullopt;
}

// The reference points to a constant that lives until the program ends, so callers may keep it.
const std::string& FormatOutputType(OutputType type)
{
    switch (type) {
    case OutputType::LEGACY: return OUTPUT_TYPE_STRING_LEGACY;
    case OutputType::P2SH_SEGWIT: return OUTPUT_TYPE_STRING_P2SH_SEGWIT;
    case OutputType::BECH32: return OUTPUT_TYPE_STRING_BECH32;
    case OutputType::BECH32M: return OUTPUT_TYPE_STRING_BECH32M;
    case OutputType::UNKNOWN: return OUTPUT_TYPE_STRING_UNKNOWN;
    }
    Assert(false);
    return OUTPUT_TYPE_STRING_UNKNOWN;
}

std::string FormatAllOutputTypes()
{
    std::string text;
    for (const OutputType type : OUTPUT_TYPES) {
        if (!text.empty()) text += ", ";
        text += '"' + FormatOutputType(type) + '"';
    }
    return text;
}

std::optional<OutputType> OutputTypeFromDestination(const CTxDestination& dest)
{
    // A script hash counts as legacy even if it wraps a witness program, because the hash alone
    // does not reveal what it commits to.
    if (std::holds_alternative<PKHash>(dest) || std::holds_alternative<ScriptHash>(dest)) return OutputType::LEGACY;
    if (std::holds_alternative<WitnessV0KeyHash>(dest) || std::holds_alternative<WitnessV0ScriptHash>(dest)) return OutputType::BECH32;
    if (std::holds_alternative<WitnessV1Taproot>(dest) || std::holds_alternative<WitnessUnknown>(dest)) return OutputType::BECH32M;
    return std::nullopt;
}

CTxDestination AddAndGetDestinationForScript(FlatSigningProvider& keystore, const CScript& script, OutputType type)
{
    // The script is stored under its own hash before the type is looked at, as every supported
    // family needs it for later signing.
    keystore.scripts.emplace(CScriptID{script}, script);
    switch (type) {
    case OutputType::LEGACY:
        return ScriptHash{script};
    case OutputType::BECH32:
    case OutputType::P2SH_SEGWIT: {
        const WitnessV0ScriptHash witdest{script};
        // The witness program is 34 bytes: a version opcode, a push opcode and the 32-byte SHA-256
        // of the script. The wrapped address hashes these 34 bytes, not the script, so a spender
        // must be able to find the program by that hash.
        const CScript witprog{GetScriptForDestination(witdest)};
        // Both the native and the wrapped form must be recognised later.
        keystore.scripts.emplace(CScriptID{witprog}, witprog);
        if (type == OutputType::BECH32) return witdest;
        return ScriptHash{witprog};
    }
    case OutputType::BECH32M:
    case OutputType::UNKNOWN:
        break;
    }
    Assert(false);
    return CNoDestination{};
}
