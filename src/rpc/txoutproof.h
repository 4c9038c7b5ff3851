// The inclusion-proof commands of the "blockchain" group: gettxoutproof builds, from the block files,
// the filtered block (header and partial merkle tree) proving that transactions lie in one block;
// verifytxoutproof checks such a proof against the active chain and lists what it proves. Both only
// read. gettxoutproof takes cs_main in short sections, never while it waits for the transaction
// index or reads a block; verifytxoutproof holds it from its block lookup to its answer.
#ifndef ZELTAR_RPC_TXOUTPROOF_H
#define ZELTAR_RPC_TXOUTPROOF_H

#include <span>

class CRPCCommand;
class CRPCTable;

/** gettxoutproof, verifytxoutproof: built once for the process, kept until exit. */
std::span<const CRPCCommand> TxoutProofRPCCommands();

/** Appends the two commands to the table in that order; only before the server runs. */
void RegisterTxoutProofRPCCommands(CRPCTable& table);

#endif // ZELTAR_RPC_TXOUTPROOF_H
