// Standardness: the relay and mining rules stricter than consensus. Which transactions, outputs,
// inputs and witnesses the pool accepts, and which outputs are dust. Used by mempool acceptance,
// the ephemeral-dust and TRUC rules, the wallet, relay and RPC. Pure functions of their arguments;
// any thread. The size functions and g_bytes_per_sigop sit beside them in policy/virtual_size.h.
#ifndef ZELTAR_POLICY_POLICY_H
#define ZELTAR_POLICY_POLICY_H

#include <consensus/amount.h>
#include <policy/feerate.h>
#include <policy/virtual_size.h>
#include <script/solver.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

class CCoinsViewCache;
class CScript;
class CTransaction;
class CTxOut;
class TxValidationState;

inline constexpr uint32_t TX_MIN_STANDARD_VERSION{1};
inline constexpr uint32_t TX_MAX_STANDARD_VERSION{3};
/** Inclusive. */
inline constexpr uint32_t MAX_STANDARD_TX_WEIGHT{400'000};
/** Inclusive; room for a 15-of-15 multisig redeem script with its signatures. */
inline constexpr unsigned int MAX_STANDARD_SCRIPTSIG_SIZE{1650};
inline constexpr unsigned int MAX_STANDARD_BARE_MULTISIG_KEYS{3};
inline constexpr unsigned int MAX_DUST_OUTPUTS_PER_TX{1};
/** Bytes of an input that spends a non-witness output: outpoint 36, script length 1, scriptSig 107, sequence 4. */
inline constexpr unsigned int DUST_SPEND_SIZE_NON_WITNESS{32 + 4 + 1 + 107 + 4};
/** The same for a witness program, the 107-byte witness discounted to a quarter (rounded down). */
inline constexpr unsigned int DUST_SPEND_SIZE_WITNESS{32 + 4 + 1 + 107 / 4 + 4};
/** Legacy signature operations of one transaction (KEP 54), inclusive. */
inline constexpr unsigned int MAX_TX_LEGACY_SIGOPS{2'500};
/** Signature operations of one pay-to-script-hash redeem script, inclusive. */
inline constexpr unsigned int MAX_P2SH_SIGOPS{15};
inline constexpr unsigned int MAX_STANDARD_P2WSH_SCRIPT_SIZE{3600};
/** Pay-to-witness-script-hash stack items besides the witness script. */
inline constexpr unsigned int MAX_STANDARD_P2WSH_STACK_ITEMS{100};
inline constexpr unsigned int MAX_STANDARD_P2WSH_STACK_ITEM_SIZE{80};
inline constexpr unsigned int MAX_STANDARD_TAPSCRIPT_STACK_ITEM_SIZE{80};
// The annex tag (ANNEX_TAG) and the tapscript leaf version (TAPROOT_LEAF_TAPSCRIPT under TAPROOT_LEAF_MASK)
// are the interpreter's, in script/interpreter.h; the largest spendable script is MAX_SCRIPT_SIZE.

/** The value below which spending the output costs more than it is worth at the rate; 0 when unspendable. */
CAmount DustThreshold(const CTxOut& txout, const CFeeRate& dust_relay_feerate);
bool IsDustOutput(const CTxOut& txout, const CFeeRate& dust_relay_feerate);
/** The dust outputs' indexes, ascending. */
std::vector<uint32_t> DustOutputIndexes(const CTransaction& tx, const CFeeRate& dust_relay_feerate);

/** kind is written in every case. */
bool IsStandardOutputScript(const CScript& script, OutputScriptKind& kind);

/**
 * Checks in order, stopping at the first failure, whose token replaces reason: "version",
 * "tx-size", "scriptsig-size", "scriptsig-not-pushonly", "scriptpubkey", "datacarrier",
 * "bare-multisig", "dust". On success reason is left as it was. An absent budget means 0 bytes
 * for all null-data outputs together.
 */
bool IsStandardTransaction(const CTransaction& tx, const std::optional<uint32_t>& max_datacarrier_bytes,
                           bool permit_bare_multisig, const CFeeRate& dust_relay_feerate, std::string& reason);

/**
 * Valid, or invalid with TX_NONSTANDARD_INPUTS, "bad-txns-nonstandard-inputs" and a debug text
 * naming the first input at fault. Every spent coin must be in the view.
 */
TxValidationState CheckInputsStandardness(const CTransaction& tx, const CCoinsViewCache& inputs);

/** The legacy signature operations of scriptSigs and spent scripts stay within MAX_TX_LEGACY_SIGOPS.
 *  A coinbase stops the program. */
bool CheckSigopsKEP54(const CTransaction& tx, const CCoinsViewCache& inputs);

/** Every non-empty witness spends a witness program (bare or wrapped) within the stack limits of its kind. */
bool WitnessesAreStandard(const CTransaction& tx, const CCoinsViewCache& inputs);

/** Some input spends a witness program other than pay-to-anchor, bare or wrapped in
 *  pay-to-script-hash: a failed script check without witness data may then mean a stripped witness. */
bool SpendsNonAnchorWitnessOutput(const CTransaction& tx, const CCoinsViewCache& inputs);

#endif // ZELTAR_POLICY_POLICY_H
