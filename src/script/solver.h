// The one classification of output scripts into their eleven kinds, with the data a spender needs,
// the small-number reader of scripts, the tapscript multisig matcher and the bare-key and bare-multisig
// builders. Used by destinations, signing, policy, the wallet and RPC. Pure functions; no shared state.
#ifndef ZELTAR_SCRIPT_SOLVER_H
#define ZELTAR_SCRIPT_SOLVER_H

#include <pubkey.h>
#include <script/script.h>

#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

enum class OutputScriptKind {
    NONSTANDARD,
    ANCHOR,
    PUBKEY,
    PUBKEYHASH,
    SCRIPTHASH,
    MULTISIG,
    NULLDATA,
    WITNESS_V0_SCRIPTHASH,
    WITNESS_V0_KEYHASH,
    WITNESS_V1_TAPROOT,
    WITNESS_UNKNOWN,
};

/** The kind's text as RPC answers show it; any other value stops the program. */
std::string OutputScriptKindName(OutputScriptKind kind);

/**
 * Sorts the script into its kind; solutions is cleared, then filled with the hashes, keys, program or
 * threshold the kind carries (empty for NONSTANDARD, ANCHOR and NULLDATA). The order of the tests is a policy rule.
 */
OutputScriptKind ClassifyOutputScript(const CScript& script, std::vector<std::vector<unsigned char>>& solutions);

/** The number of an OP_1..OP_16 or a minimal push of a minimal script number of at most 4 bytes, within min..max. */
std::optional<int> ReadScriptNumber(opcodetype opcode, const std::vector<unsigned char>& data, int min, int max);

/** Key OP_CHECKSIG, then key OP_CHECKSIGADD per further key, threshold, OP_NUMEQUAL; the keys view the script's bytes. */
std::optional<std::pair<int, std::vector<std::span<const unsigned char>>>> MatchTapscriptMultisig(const CScript& script);

/** A push of the key's bytes and OP_CHECKSIG (an invalid key pushes nothing: 00 ac). */
CScript GetScriptForRawPubKey(const CPubKey& pubkey);

/** required, the keys, their count, OP_CHECKMULTISIG; the counts are the caller's to check. */
CScript GetScriptForMultisig(int required, const std::vector<CPubKey>& keys);

#endif // ZELTAR_SCRIPT_SOLVER_H
