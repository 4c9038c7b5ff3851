// The "rawtransactions" RPC group: its command list and the methods that find a transaction (pool,
// transaction index or a named block), decode caller data (transactions and scripts), build unsigned
// transactions and sign them with keys the caller passes in. Handlers run on the HTTP worker threads
// and keep no state; cs_main is held only around block-index lookups, status reads and the coin
// lookup before signing, never across the index wait, the transaction lookup, file reads or signing.
#ifndef ZELTAR_RPC_RAWTRANSACTION_H
#define ZELTAR_RPC_RAWTRANSACTION_H

#include <core_io.h>

#include <span>
#include <vector>

class Chainstate;
class CRPCCommand;
class CTransaction;
class CTxUndo;
class RPCMethod;
class UniValue;
class uint256;
struct RPCArg;

/** The group's fifteen commands in table order; built once, kept until exit. */
std::span<const CRPCCommand> RawTransactionRPCCommands();

/**
 * Fills the empty `entry` with the transaction's members and, for a non-null block hash, "blockhash"
 * and what the chain state knows of that block ("confirmations", "time", "blocktime"). Takes cs_main
 * itself, for the block lookup only.
 */
void TransactionWithBlockInfoToJSON(const CTransaction& tx, const uint256& hash_block, UniValue& entry, Chainstate& active_chainstate,
                                    const CTxUndo* txundo = nullptr, TxVerbosity verbosity = TxVerbosity::SHOW_DETAILS);

/** inputs, outputs, locktime, replaceable, version: the arguments of every method that builds an unsigned transaction. */
std::vector<RPCArg> CreateTransactionArgs();

RPCMethod getrawtransaction();
RPCMethod createrawtransaction();
RPCMethod decoderawtransaction();
RPCMethod decodescript();
RPCMethod signrawtransactionwithkey();

#endif // ZELTAR_RPC_RAWTRANSACTION_H
