// The block generation engine of the mining commands: blocks mined on demand on the calling RPC
// worker thread, one thread per request, over the 32-bit header nonce only; the one output script
// a descriptor text names; the KEP 22 answer for a checked block; and the network hash-rate estimate.
// Generation is meant for test networks and the authority's bootstrap blocks. No state outlives a
// call; any number of requests may run at once.
#ifndef ZELTAR_RPC_MINING_H
#define ZELTAR_RPC_MINING_H

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

class BlockValidationState;
class CBlock;
class CChain;
class ChainstateManager;
class CRPCCommand;
class CScript;
class UniValue;
namespace interfaces {
class Mining;
} // namespace interfaces

/** The nonce attempts a generation command may spend when the caller names no budget. */
inline constexpr uint64_t DEFAULT_MAX_TRIES{1000000};

/**
 * Mines up to `nGenerate` blocks paying `coinbase_output_script`, each on a fresh template, all
 * sharing the one budget `nMaxTries`; the hashes of the blocks accepted, in order. A spent budget or
 * a shutdown ends the call early without an error; a refused block throws -32603 "ProcessNewBlock,
 * block not accepted" (blocks accepted before it stay in the chain); template errors pass through.
 */
UniValue generateBlocks(ChainstateManager& chainman, interfaces::Mining& miner, const CScript& coinbase_output_script, int nGenerate,
                        uint64_t nMaxTries);

/**
 * Sets the merkle root of `block` once, then tries nonces from its own upwards, each failed attempt
 * costing one of `max_tries`; 0xFFFFFFFF is never tried. False: budget spent or shutdown (a block
 * solved meanwhile is dropped). True with `block_out` set: solved and, with `process_new_block`,
 * accepted by the manager (a refusal throws -32603). True with `block_out` empty: nonce space used up.
 */
bool SearchBlockNonce(ChainstateManager& chainman, CBlock&& block, uint64_t& max_tries, std::shared_ptr<const CBlock>& block_out,
                      bool process_new_block);

/**
 * The output script a descriptor pays at position 0: the only one, the third of four (combo's
 * P2WPKH) or the second of two or three. False with `error` set for a text that is no descriptor;
 * throws -8 for a multipath or ranged descriptor and -5 when the keys at hand cannot expand it.
 */
bool getScriptFromDescriptor(std::string_view descriptor, CScript& script, std::string& error);

/**
 * The KEP 22 answer for a checked block: null when valid, the reject reason when invalid ("rejected"
 * when it has none); a state in error mode throws -25 with its text.
 */
UniValue ValidationResultToUniValue(const BlockValidationState& state);

/**
 * The hash rate over the `lookup` block steps ending at `height` (-1: the tip; `lookup` -1: since the
 * last retarget, cut to the end block's height): the chain-work difference over the span between the
 * earliest and the latest block time of the window; 0 at height 0 or for a zero span. Throws -8 for a
 * bad `lookup` (checked first) or a height outside the chain. The caller holds cs_main.
 */
double GetNetworkHashPS(int lookup, int height, const CChain& active_chain);

/** The mining group's commands in table order. */
std::span<const CRPCCommand> MiningRPCCommands();

#endif // ZELTAR_RPC_MINING_H
