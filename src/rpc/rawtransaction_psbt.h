// The handlers of the raw-transaction methods that decode, build, combine, join, analyse, update,
// sign and finish PSBTs and merge partly signed raw transactions, all without a wallet. Their
// definitions bind them; the framework has checked the argument types before a handler runs.
// Stateless: every handler keeps its data local. HandleCombineRawTransaction locks cs_main, then
// the pool, while it reads coins; the two update handlers wait for the transaction index without a
// lock and leave the locking of each lookup to the pool and the coin search. Failures are thrown as
// JSON-RPC error objects.
#ifndef ZELTAR_RPC_RAWTRANSACTION_PSBT_H
#define ZELTAR_RPC_RAWTRANSACTION_PSBT_H

#include <atomic>

class JSONRPCRequest;
class RPCMethod;
class UniValue;
struct RPCResult;

/** Every record of the PSBT `psbt` as one object, with "fee" when every spent output is known. */
UniValue HandleDecodePsbt(const RPCMethod& self, const JSONRPCRequest& request);
/** A PSBT with empty records over the transaction built from `inputs` … `version`. */
UniValue HandleCreatePsbt(const RPCMethod& self, const JSONRPCRequest& request);
/** A PSBT with empty records over the raw transaction `hexstring`, its signatures dropped only with `permitsigdata`. */
UniValue HandleConvertToPsbt(const RPCMethod& self, const JSONRPCRequest& request);
/** The PSBTs of `txs`, all over one transaction, merged into one. */
UniValue HandleCombinePsbt(const RPCMethod& self, const JSONRPCRequest& request);
/** The PSBTs of `txs` joined into one transaction, inputs and outputs shuffled; an outpoint may appear once. */
UniValue HandleJoinPsbts(const RPCMethod& self, const JSONRPCRequest& request);
/** {"hex" or "psbt", "complete"}: the network transaction only when complete and `extract`. */
UniValue HandleFinalizePsbt(const RPCMethod& self, const JSONRPCRequest& request);
/** The first raw transaction of `txs` with every input's scripts assembled from all copies' signatures. */
UniValue HandleCombineRawTransaction(const RPCMethod& self, const JSONRPCRequest& request);
/** Per input and for the whole PSBT `psbt`: the next role, what is missing, and the fee and size estimates when known. */
UniValue HandleAnalyzePsbt(const RPCMethod& self, const JSONRPCRequest& request);
/** `psbt` with spent outputs from the index, pool or UTXO set and what `descriptors` know; signs nothing. */
UniValue HandleUtxoUpdatePsbt(const RPCMethod& self, const JSONRPCRequest& request);
/** {"psbt", "complete", "hex" when complete}: `psbt` updated, then signed (and finalised) with the keys of `descriptors`. */
UniValue HandleDescriptorProcessPsbt(const RPCMethod& self, const JSONRPCRequest& request);

/** decodepsbt's "inputs" entry: built on first use, kept until exit; definitions copy it. */
const RPCResult& PSBTInputsResultDoc();
/** decodepsbt's "outputs" entry, kept the same way. */
const RPCResult& PSBTOutputsResultDoc();

// The definitions bind the handlers above; each call builds a new, identical method.
RPCMethod decodepsbt();
RPCMethod analyzepsbt();
RPCMethod combinerawtransaction();
RPCMethod combinepsbt();
RPCMethod finalizepsbt();
RPCMethod createpsbt();
RPCMethod converttopsbt();
RPCMethod utxoupdatepsbt();
RPCMethod joinpsbts();
RPCMethod descriptorprocesspsbt();

namespace psbt_doc_testing {
/** Completed builds of the shared "inputs" entry. */
extern std::atomic<int> g_inputs_doc_builds;
/** When set, the next build of the shared "inputs" entry throws, and clears the flag. */
extern std::atomic<bool> g_fail_next_inputs_doc_build;
} // namespace psbt_doc_testing

#endif // ZELTAR_RPC_RAWTRANSACTION_PSBT_H
