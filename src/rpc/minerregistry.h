// The miner registry's RPC methods and the helpers they share with the registry-transaction
// builder: key-hash addresses, registry scripts, the authority and post-quantum key that the next
// block accepts. Every function may run on any RPC worker thread at once.
#ifndef ZELTAR_RPC_MINERREGISTRY_H
#define ZELTAR_RPC_MINERREGISTRY_H

#include <pubkey.h>
#include <rpc/util.h>
#include <script/script.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include <sys/types.h>

class CChainParams;
class CMinerRecord;
class CRPCCommand;
class JSONRPCRequest;
class UniValue;

/**
 * The 20-byte key hash of a P2PKH or P2WPKH address of the current network; both forms of one key
 * give the same hash. Throws -5 "Invalid <label> address" for a text that is no address here and -3
 * "<Label> address must be P2PKH or P2WPKH (bech32)" for any other address kind.
 */
CKeyID ParseKeyHashAddress(const std::string& address, const std::string& label);

/** OP_RETURN and one push of "ZLTM", op, the key hash and, for ops 3 and 4 only, value (8 bytes LE). */
CScript BuildZLTMScript(uint8_t op, const CKeyID& key_hash, int64_t value);

/** The authority a block at height accepts: the rotated one from ZLTMv2Height on, else the parameter's (may be empty). */
std::string GetActiveAuthorityAddress(const CChainParams& params, int height);

/** The rotated post-quantum authority key, else the parameter's (64 bytes or empty); no height enters. */
std::vector<unsigned char> GetActivePQAuthorityKey(const CChainParams& params);

/** Blocks in the active chain (genesis included); -32603 "Node chainman not found" without a chain-state manager. */
int NextBlockHeight(const JSONRPCRequest& request);

/** The record as shown: its keys in their fixed order and the word of its effective status now. */
UniValue MinerRecordToJSON(const CMinerRecord& record);

/** Makes the post-quantum authority key pair: the secret into a new owner-only file, the public key returned. */
RPCMethod createauthoritypqkey();

/**
 * The wallet layer's registry-transaction builder, as the on-chain commands reach it: the wallet
 * links above this library, so the daemon's start-up installs it before the RPC server starts.
 * Returns the txid text; failures are thrown as JSON-RPC error objects.
 */
using ZLTMTransactionSender = std::string (*)(const JSONRPCRequest& request, const CScript& zltm_script);

/** Installs the builder (null removes it); without one the on-chain commands answer as a node without wallet support. */
void SetZLTMTransactionSender(ZLTMTransactionSender sender);

/** The "mining" registry commands in table order. */
std::span<const CRPCCommand> MinerRegistryRPCCommands();

/** The call that restricts the new key file's permissions (fchmod); tests swap it to make it fail. */
extern int (*g_key_file_fchmod_for_tests)(int fd, mode_t mode);

#endif // ZELTAR_RPC_MINERREGISTRY_H
