/*
 * Builds and checks merkle proofs that transactions lie in a block. To build one, the ids are
 * parsed into a set, a block is chosen, its data is read from disk, and the proof is serialized
 * once the block is known to hold all the ids. The block comes from the caller's hash if given,
 * else from an unspent output, else from the transaction index. Checking goes the other way:
 * decode the proof, recompute the root, compare it with the header, then look the header's block
 * up in the active chain.
 */
#include <rpc/txoutproof.h>

#include <chain.h>
#include <coins.h>
#include <crypto/hex_base.h>
#include <index/txindex.h>
#include <merkleblock.h>
#include <node/blockstorage.h>
#include <node/transaction.h>
#include <primitives/block.h>
#include <primitives/transaction.h>
#include <rpc/blockchain.h>
#include <rpc/protocol.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <rpc/server_util.h>
#include <rpc/util.h>
#include <span.h>
#include <streams.h>
#include <uint256.h>
#include <univalue.h>
#include <validation.h>

#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace {

using RType = RPCResult::Type;

/** The requested ids, ordered by their stored bytes; the first is the one the index is asked about. */
std::set<Txid> ParseProofTxids(const UniValue& param)
{
    const std::vector<UniValue>& texts{param.GetArray().GetValues()};
    // Later code relies on this: BlockFromTransactionIndex dereferences the first element of the
    // set without a check.
    if (texts.empty()) throw MakeJSONRPCErrorObject(RPC_INVALID_PARAMETER, "Parameter 'txids' cannot be empty");
    std::set<Txid> txids;
    for (const UniValue& text : texts) {
        const Txid txid{Txid::FromUint256(ParseHashParam(text, "txid"))};
        // A set would silently merge a repeated id. Refusing it keeps the size of the set equal to
        // the number of ids the caller sent.
        if (!txids.insert(txid).second) {
            throw MakeJSONRPCErrorObject(RPC_INVALID_PARAMETER, "Invalid parameter, duplicated txid: " + text.GetStr());
        }
    }
    return txids;
}

/** The active block holding an unspent output of the first id (in set order) that has one; null when none has. */
const CBlockIndex* BlockOfUnspentOutput(ChainstateManager& chainman, const std::set<Txid>& txids)
{
    // One hold of the lock covers both the coin and the chain, so the coin's height is looked up
    // in the same chain that the coin belongs to.
    std::lock_guard lock{cs_main};
    Chainstate& chainstate{chainman.ActiveChainstate()};
    for (const Txid& txid : txids) {
        const Coin& coin{chainstate.CoinsTip().AccessCoinByTxid(txid)};
        // A spent coin stands for "no unspent output found". With ids A and B, where A is fully
        // spent and B has an output created at height 120, the answer is the block at 120. Whether
        // A is in that block too is settled later, by the count in HandleGetTxoutProof.
        if (!coin.IsSpent()) return chainstate.m_chain[coin.nHeight];
    }
    return nullptr;
}

/** The block the transaction index names for the first id; errors when there is none or it is unknown. */
const CBlockIndex* BlockFromTransactionIndex(ChainstateManager& chainman, const std::set<Txid>& txids)
{
    // Waits without cs_main: the index needs it to catch up.
    if (g_transaction_index) g_transaction_index->BlockUntilSyncedToCurrentChain();
    uint256 block_hash;
    const CTransactionRef tx{node::LookupTransaction(nullptr, nullptr, *txids.begin(), chainman.m_blockman, block_hash)};
    // The lookup reports the block through block_hash. A transaction found without one is treated
    // like a transaction not found, since there is no block to prove it against.
    if (!tx || block_hash.IsNull()) throw MakeJSONRPCErrorObject(RPC_INVALID_ADDRESS_OR_KEY, "Transaction not yet in block");
    std::lock_guard lock{cs_main};
    const CBlockIndex* entry{chainman.m_blockman.LookupBlockIndex(block_hash)};
    if (!entry) throw MakeJSONRPCErrorObject(RPC_INTERNAL_ERROR, "Transaction index corrupt");
    return entry;
}

UniValue HandleGetTxoutProof(const RPCMethod&, const JSONRPCRequest& request)
{
    const std::set<Txid> txids{ParseProofTxids(request.params[0])};
    ChainstateManager& chainman{EnsureAnyNodeChainman(request.context)};

    const CBlockIndex* entry{nullptr};
    if (!request.params[1].IsNull()) {
        std::lock_guard lock{cs_main};
        // The named block has to be known, but it need not be on the active chain. A proof for a
        // block off that chain can be built here, while verifytxoutproof answers it with an error.
        entry = chainman.m_blockman.LookupBlockIndex(ParseHashParam(request.params[1], "blockhash"));
        if (!entry) throw MakeJSONRPCErrorObject(RPC_INVALID_ADDRESS_OR_KEY, "Block not found");
    } else {
        entry = BlockOfUnspentOutput(chainman, txids);
    }
    // Reached with null only when no block hash was given and no id has an unspent output, so a
    // caller who names the block does not wait for the index.
    if (!entry) entry = BlockFromTransactionIndex(chainman, txids);

    {
        std::lock_guard lock{cs_main};
        // Asked before the read so that block data the node does not hold gets an error of its
        // own, apart from a failed disk read.
        EnsureBlockDataAvailable(chainman.m_blockman, *entry, /*undo=*/false);
    }
    CBlock block;
    if (!chainman.m_blockman.ReadBlock(block, *entry)) throw MakeJSONRPCErrorObject(RPC_INTERNAL_ERROR, "Can't read block from disk");

    size_t found{0};
    for (const CTransactionRef& tx : block.vtx) {
        if (txids.contains(tx->GetHash())) ++found;
    }
    // The set has no repeats, so the count matches its size when every id was seen. If three ids
    // are asked for and the block holds two of them, 2 differs from 3 and no proof is made.
    if (found != txids.size()) {
        throw MakeJSONRPCErrorObject(RPC_INVALID_ADDRESS_OR_KEY, "Not all transactions found in specified or retrieved block");
    }

    DataStream stream;
    // The null argument leaves out a filter: the transactions to prove are chosen by the id set
    // alone.
    stream << MerkleProofBlock{block, nullptr, &txids};
    return HexEncode(MakeUCharSpan(stream));
}

UniValue HandleVerifyTxoutProof(const RPCMethod&, const JSONRPCRequest& request)
{
    // An empty proof is a proof too short to read, like any other.
    const std::vector<unsigned char> bytes{request.params[0].GetStr().empty() ? std::vector<unsigned char>{}
                                                                              : ParseHexParam(request.params[0], "proof")};
    SpanReader reader{bytes};
    MerkleProofBlock proof;
    // Data that ends too early makes the stream throw, and that exception leaves the handler; the
    // empty array below is for proofs that can be read but do not hold.
    reader >> proof;

    UniValue result{UniValue::VARR};
    std::vector<uint256> matches;
    std::vector<uint32_t> positions;
    // Extraction recomputes the root from the partial tree and fills matches on the way. A root
    // that differs from the header's gives an empty array, before the chain is consulted or
    // cs_main is taken.
    if (proof.m_tree.ExtractMatches(matches, positions) != proof.m_header.hashMerkleRoot) return result;

    ChainstateManager& chainman{EnsureAnyNodeChainman(request.context)};
    std::lock_guard lock{cs_main};
    const CBlockIndex* entry{chainman.m_blockman.LookupBlockIndex(proof.m_header.GetHash())};
    // A matching root shows only that tree and header agree, and anyone can make such a pair, so
    // the header must also belong to a block on the active chain. An entry with nTx 0 has no
    // transaction count to hold the proof against and is refused too.
    if (!entry || !chainman.ActiveChain().Includes(entry) || entry->nTx == 0) {
        throw MakeJSONRPCErrorObject(RPC_INVALID_ADDRESS_OR_KEY, "Block not found in chain");
    }
    // The count in the proof determines the shape of its tree and was supplied by the caller, so
    // it must equal the count recorded for the block. A proof claiming 4 transactions for a block
    // of 5 gives an empty array.
    if (entry->nTx == proof.m_tree.GetTransactionCount()) {
        for (const uint256& match : matches) result.PushBack(match.ToHex());
    }
    return result;
}

RPCMethod gettxoutproof()
{
    return RPCMethod{
        "gettxoutproof",
        "Returns a hex-encoded proof that \"txid\" was included in a block.\n"
        "\n"
        "NOTE: By default this function only works sometimes. This is when there is an\n"
        "unspent output in the utxo for this transaction. To make it always work,\n"
        "you need to maintain a transaction index, using the -txindex command line option or\n"
        "specify the block in which the transaction is included manually (by blockhash).\n",
        {
            {"txids", RPCArg::Type::ARR, RPCArg::Presence::REQUIRED, "The txids to filter",
             {
                 {"txid", RPCArg::Type::STR_HEX, RPCArg::Presence::MAY_OMIT, "A transaction hash"},
             }},
            {"blockhash", RPCArg::Type::STR_HEX, RPCArg::Presence::MAY_OMIT, "If specified, looks for txid in the block with this hash"},
        },
        RPCResult{RType::STR, "data", "A string that is a serialized, hex-encoded data for the proof."},
        RPCExamples{""},
        HandleGetTxoutProof,
    };
}

RPCMethod verifytxoutproof()
{
    return RPCMethod{
        "verifytxoutproof",
        "Verifies that a proof points to a transaction in a block, returning the transaction it commits to\n"
        "and throwing an RPC error if the block is not in our best chain\n",
        {
            {"proof", RPCArg::Type::STR_HEX, RPCArg::Presence::REQUIRED, "The hex-encoded proof generated by gettxoutproof"},
        },
        RPCResult{RType::ARR, "", "",
                  {
                      {RType::STR_HEX, "txid", "The txid(s) which the proof commits to, or empty array if the proof cannot be validated."},
                  }},
        RPCExamples{""},
        HandleVerifyTxoutProof,
    };
}

} // namespace

std::span<const CRPCCommand> TxoutProofRPCCommands()
{
    // The array is static because the span returned here, and the entry addresses passed on at
    // registration, must stay valid after the call.
    static const CRPCCommand commands[]{
        {"blockchain", &gettxoutproof},
        {"blockchain", &verifytxoutproof},
    };
    return commands;
}

void RegisterTxoutProofRPCCommands(CRPCTable& table)
{
    for (const CRPCCommand& command : TxoutProofRPCCommands()) table.appendCommand(command.name, &command);
}
