// The transaction pieces that every RPC method building, signing or decoding a transaction shares:
// the unsigned transaction from the inputs/outputs/lock-time/replaceable/version parameters, the
// caller's previous outputs read into the coin map and key store, the signing result object, and
// the one result description of a decoded transaction. Used by the raw-transaction, PSBT and
// wallet methods. Stateless; failures are thrown as JSON-RPC error objects, never caught here.
#ifndef ZELTAR_RPC_RAWTRANSACTION_UTIL_H
#define ZELTAR_RPC_RAWTRANSACTION_UTIL_H

#include <addresstype.h>
#include <coins.h>
#include <consensus/amount.h>
#include <primitives/transaction.h>
#include <rpc/util.h>
#include <univalue.h>
#include <util/translation.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

struct FlatSigningProvider;
class SigningProvider;

/**
 * The unsigned transaction of the parameters. The lock time is set before the inputs, so their
 * default sequences see it; with replaceable true some input must signal replacement.
 */
CMutableTransaction BuildTransactionFromRPCParams(const UniValue& inputs, const UniValue& outputs, const UniValue& locktime,
                                                  std::optional<bool> replaceable, uint32_t version);

/** Appends input by input: inputs of the elements before a failing one stay. */
void AppendInputsFromParams(CMutableTransaction& tx, const UniValue& inputs, std::optional<bool> replaceable);

/** An outputs object as given, or the array of one-member objects joined into one (equal keys kept). */
UniValue OutputParamsToObject(const UniValue& outputs);

/** (destination, amount) per member in member order; a "data" member is (CNoDestination of its OP_RETURN script, 0). */
std::vector<std::pair<CTxDestination, CAmount>> ParseOutputParams(const UniValue& outputs);

/** Every output is checked before the first one is appended: a bad member appends nothing. */
void AppendOutputsFromParams(CMutableTransaction& tx, const UniValue& outputs);

/**
 * Reads the caller's previous outputs into coins (replacing entries; a known unspent coin must
 * have the same script) and, with a key store, their redeem and witness scripts. Elements before
 * a failing one keep their effect; an element's coin and scripts are stored before its script
 * tests can fail.
 */
void ParsePrevoutParams(const UniValue& prevtxs, FlatSigningProvider* keystore, std::map<COutPoint, Coin>& coins);

/** Signs in place with the sighash type of the parameter (null: the default type 0) and fills result. */
void SignTransactionToJSON(CMutableTransaction& tx, const SigningProvider* keystore, const std::map<COutPoint, Coin>& coins,
                           const UniValue& sighash, UniValue& result);

/**
 * Sets "hex", "complete" and, when some input failed, "errors" (new entries in input order, then
 * any earlier ones). An input missing its amount fails the call before result is touched. An
 * error index outside the transaction, or an outpoint coins lacks, throws std::out_of_range.
 */
void SigningResultToJSON(const CMutableTransaction& tx, bool complete, const std::map<COutPoint, Coin>& coins,
                         const std::map<int, bilingual_str>& input_errors, UniValue& result);

/** The signature-hash names the signing methods accept, each on a line of its own, as their help lists them. */
std::string SighashNamesHelp();
/** The answer of a raw-transaction signing method: "hex", "complete" and the optional "errors". */
RPCResult SigningResultDoc();

struct TransactionResultDocOptions {
    std::string txid_description;
    /** Adds the optional "ischange" member to each output. */
    bool with_change_flag{false};
    /** When present, help texts show the whole transaction as one "..." line with this text. */
    std::optional<std::string> elision{};
};

/** The nine members of a decoded transaction object, a new list on every call. */
std::vector<RPCResult> TransactionResultDoc(const TransactionResultDocOptions& options);

#endif // ZELTAR_RPC_RAWTRANSACTION_UTIL_H
