#include <rpc/blockjson.h>

#include <chain.h>
#include <consensus/amount.h>
#include <consensus/consensus.h>
#include <crypto/hex_base.h>
#include <flatfile.h>
#include <node/blockstorage.h>
#include <primitives/block.h>
#include <primitives/transaction.h>
#include <rpc/blockchain.h>
#include <rpc/protocol.h>
#include <rpc/request.h>
#include <rpc/server_util.h>
#include <rpc/util.h>
#include <serialize.h>
#include <span.h>
#include <streams.h>
#include <tx_ser_params.h>
#include <undo.h>
#include <util/check.h>
#include <validation.h>

#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

using RType = RPCResult::Type;

constexpr uint64_t BLOCK_HEADER_BYTES{80};

/** Whether the block's undo record may be read: stored, and not pruned since. Takes cs_main for each read. */
bool UndoDataAvailable(const node::BlockManager& blockman, const CBlockIndex& blockindex)
{
    {
        std::lock_guard lock{cs_main};
        if (blockman.IsBlockDataPruned(blockindex)) return false;
    }
    std::lock_guard lock{cs_main};
    return (blockindex.nStatus & BLOCK_HAVE_UNDO) != 0;
}

UniValue TransactionEntries(const CBlock& block, const CBlockUndo* blockundo, TxVerbosity verbosity)
{
    UniValue txs{UniValue::VARR};
    txs.Reserve(block.vtx.size());
    switch (verbosity) {
    case TxVerbosity::SHOW_IDS:
        for (const CTransactionRef& tx : block.vtx) txs.PushBack(tx->GetHash().ToString());
        break;
    case TxVerbosity::SHOW_DETAILS:
    case TxVerbosity::SHOW_DETAILS_WITH_PREVOUT:
        for (size_t i = 0; i < block.vtx.size(); ++i) {
            // The coinbase spends nothing: undo entry i - 1 belongs to transaction i.
            const CTxUndo* txundo{blockundo != nullptr && i > 0 ? &blockundo->vtxundo.at(i - 1) : nullptr};
            UniValue entry{UniValue::VOBJ};
            TxToUniv(*block.vtx[i], /*block_hash=*/uint256{}, entry, /*include_hex=*/true, txundo, verbosity);
            txs.PushBack(std::move(entry));
        }
        break;
    }
    return txs;
}

/** The stored bytes of the entry's block, as the block file holds them; errors -1. */
std::vector<std::byte> ReadStoredBlockOrThrow(const node::BlockManager& blockman, const CBlockIndex& blockindex)
{
    FlatFilePos pos;
    {
        std::lock_guard lock{cs_main};
        EnsureBlockDataAvailable(blockman, blockindex, /*undo=*/false);
        pos = FlatFilePos{blockindex.nFile, blockindex.nDataPos};
    }
    node::BlockManager::ReadRawBlockResult data{blockman.ReadRawBlock(pos)};
    // Also how a block pruned since the availability check shows.
    if (!data) throw MakeJSONRPCErrorObject(RPC_MISC_ERROR, "Block not found on disk");
    return std::move(data).value();
}

TxVerbosity BlockTxVerbosity(int verbosity)
{
    if (verbosity == 1) return TxVerbosity::SHOW_IDS;
    if (verbosity == 2) return TxVerbosity::SHOW_DETAILS;
    return TxVerbosity::SHOW_DETAILS_WITH_PREVOUT;
}

const std::string EXAMPLE_BLOCK_HASH{"\"00000000c937983704a73af28acdec37b049d214adbda81d7e2a3dd146f6ed09\""};

} // namespace

void CountTransactionSize(const CTransaction& tx, uint64_t& size, bool with_witness)
{
    SizeComputer counter;
    if (with_witness) {
        counter << TX_SER_WITH_WITNESS(tx);
    } else {
        counter << TX_SER_NO_WITNESS(tx);
    }
    size += counter.size();
}

UniValue coinbaseTxToJSON(const CTransaction& coinbase_tx)
{
    CHECK_NONFATAL(!coinbase_tx.vin.empty());
    const CTxIn& input{coinbase_tx.vin[0]};
    UniValue result{UniValue::VOBJ};
    result.AppendKeyValue("version", uint64_t{coinbase_tx.version});
    result.AppendKeyValue("locktime", uint64_t{coinbase_tx.nLockTime});
    result.AppendKeyValue("sequence", uint64_t{input.nSequence});
    result.AppendKeyValue("coinbase", HexEncode(std::span{input.scriptSig.data(), input.scriptSig.size()}));
    const std::vector<std::vector<unsigned char>>& witness_stack{input.scriptWitness.stack};
    if (!witness_stack.empty()) {
        // The reserved value of the witness commitment is the only item a coinbase may carry.
        CHECK_NONFATAL(witness_stack.size() == 1);
        result.AppendKeyValue("witness", HexEncode(witness_stack[0]));
    }
    return result;
}

std::optional<CBlockUndo> ReadStoredBlockUndo(const node::BlockManager& blockman, const CBlockIndex& blockindex,
                                              const std::function<void(uint32_t)>& before_read)
{
    std::optional<CBlockUndo> blockundo;
    if (!UndoDataAvailable(blockman, blockindex)) return blockundo;
    // A size field that cannot be read fails the read below before it reads the record.
    if (before_read) {
        if (const std::optional<uint32_t> stored{blockman.ReadBlockUndoSize(blockindex)}) before_read(*stored);
    }
    // Read without cs_main: a prune since the status read ends here, as damage does.
    if (!blockman.ReadBlockUndo(blockundo.emplace(), blockindex)) {
        throw MakeJSONRPCErrorObject(RPC_INTERNAL_ERROR, "Undo data expected but can't be read. This could be due to disk "
                                                         "corruption or a conflict with a pruning event.");
    }
    return blockundo;
}

UniValue blockToJSON(const node::BlockManager& blockman, const CBlock& block, const CBlockIndex& tip, const CBlockIndex& blockindex,
                     TxVerbosity verbosity, const uint256 pow_limit)
{
    std::optional<CBlockUndo> blockundo;
    // Ids need no undo record; with one missing, block.vtx's emptiness is what fails first.
    if (verbosity != TxVerbosity::SHOW_IDS && !block.vtx.empty()) blockundo = ReadStoredBlockUndo(blockman, blockindex);
    return blockToJSON(block, tip, blockindex, verbosity, pow_limit, blockundo ? &*blockundo : nullptr);
}

UniValue blockToJSON(const CBlock& block, const CBlockIndex& tip, const CBlockIndex& blockindex, TxVerbosity verbosity,
                     const uint256 pow_limit, const CBlockUndo* blockundo)
{
    UniValue result{headerToJSON(tip, blockindex, pow_limit)};
    uint64_t stripped_size{BLOCK_HEADER_BYTES + GetCompactSizeLength(block.vtx.size())};
    uint64_t size{stripped_size};
    for (const CTransactionRef& tx : block.vtx) {
        CountTransactionSize(*tx, stripped_size, /*with_witness=*/false);
        CountTransactionSize(*tx, size, /*with_witness=*/true);
    }
    result.AppendKeyValue("strippedsize", stripped_size);
    result.AppendKeyValue("size", size);
    result.AppendKeyValue("weight", static_cast<int64_t>((WITNESS_SCALE_FACTOR - 1) * stripped_size + size));
    CHECK_NONFATAL(!block.vtx.empty());
    result.AppendKeyValue("coinbase_tx", coinbaseTxToJSON(*block.vtx[0]));
    result.AppendKeyValue("tx", TransactionEntries(block, blockundo, verbosity));
    return result;
}

const RPCResult& BlockVinResultDoc()
{
    // A function-local static: concurrent first calls build it once; it lives until exit.
    static const RPCResult vin{
        RType::ARR, "vin", "",
        {
            {RType::OBJ, "", "",
             {
                 {RType::ELISION, "", "The same output as verbosity = 2"},
                 {RType::OBJ, "prevout", "(Only if undo information is available)",
                  {
                      {RType::BOOL, "generated", "Coinbase or not"},
                      {RType::NUM, "height", "The height of the prevout"},
                      {RType::AMOUNT, "value", std::string{"The value in "} + CURRENCY_UNIT},
                      {RType::OBJ, "scriptPubKey", "", ScriptPubKeyResultDoc()},
                  }},
             }},
        }};
    return vin;
}

RPCMethod getblock()
{
    return RPCMethod{
        "getblock",
        "If verbosity is 0, returns a string that is serialized, hex-encoded data for block 'hash'.\n"
        "If verbosity is 1, returns an Object with information about block <hash>.\n"
        "If verbosity is 2, returns an Object with information about block <hash> and information about each transaction.\n"
        "If verbosity is 3, returns an Object with information about block <hash> and information about each transaction, including prevout information for inputs (only for unpruned blocks in the current best chain).\n",
        {
            {"blockhash", RPCArg::Type::STR_HEX, RPCArg::Presence::REQUIRED, "The block hash"},
            {"verbosity|verbose", RPCArg::Type::NUM, RPCArg::Default{1},
             "0 for hex-encoded data, 1 for a JSON object, 2 for JSON object with transaction data, and 3 for JSON object with transaction data including prevout information for inputs",
             // Booleans are read by the handler, as older callers pass them.
             RPCArgOptions{.no_type_check = true}},
        },
        {
            RPCResult{"for verbosity = 0", RType::STR_HEX, "", "A string that is serialized, hex-encoded data for block 'hash'"},
            RPCResult{"for verbosity = 1", RType::OBJ, "", "",
                      {
                          {RType::STR_HEX, "hash", "the block hash (same as provided)"},
                          {RType::NUM, "confirmations", "The number of confirmations, or -1 if the block is not on the main chain"},
                          {RType::NUM, "size", "The block size"},
                          {RType::NUM, "strippedsize", "The block size excluding witness data"},
                          {RType::NUM, "weight", "The block weight as defined in KEP 141"},
                          {RType::OBJ, "coinbase_tx", "Coinbase transaction metadata",
                           {
                               {RType::NUM, "version", "The coinbase transaction version"},
                               {RType::NUM, "locktime", "The coinbase transaction's locktime (nLockTime)"},
                               {RType::NUM, "sequence", "The coinbase input's sequence number (nSequence)"},
                               {RType::STR_HEX, "coinbase", "The coinbase input's script"},
                               {RType::STR_HEX, "witness", /*optional=*/true, "The coinbase input's first (and only) witness stack element, if present"},
                           }},
                          {RType::NUM, "height", "The block height or index"},
                          {RType::NUM, "version", "The block version"},
                          {RType::STR_HEX, "versionHex", "The block version formatted in hexadecimal"},
                          {RType::STR_HEX, "merkleroot", "The merkle root"},
                          {RType::ARR, "tx", "The transaction ids", {{RType::STR_HEX, "", "The transaction id"}}},
                          {RType::TIMESTAMP, "time", "The block time expressed in " + UNIX_EPOCH_TIME},
                          {RType::TIMESTAMP, "mediantime", "The median block time expressed in " + UNIX_EPOCH_TIME},
                          {RType::NUM, "nonce", "The nonce"},
                          {RType::STR_HEX, "bits", "nBits: compact representation of the block difficulty target"},
                          {RType::STR_HEX, "target", "The difficulty target"},
                          {RType::NUM, "difficulty", "The difficulty"},
                          {RType::STR_HEX, "chainwork", "Expected number of hashes required to produce the chain up to this block (in hex)"},
                          {RType::NUM, "nTx", "The number of transactions in the block"},
                          {RType::STR_HEX, "previousblockhash", /*optional=*/true, "The hash of the previous block (if available)"},
                          {RType::STR_HEX, "nextblockhash", /*optional=*/true, "The hash of the next block (if available)"},
                      }},
            RPCResult{"for verbosity = 2", RType::OBJ, "", "",
                      {
                          {RType::ELISION, "", "Same output as verbosity = 1"},
                          {RType::ARR, "tx", "",
                           {
                               {RType::OBJ, "", "",
                                {
                                    {RType::ELISION, "", "The transactions in the format of the getrawtransaction RPC. Different from verbosity = 1 \"tx\" result"},
                                    {RType::NUM, "fee", /*optional=*/true,
                                     std::string{"The transaction fee in "} + CURRENCY_UNIT + ", omitted if block undo data is not available"},
                                }},
                           }},
                      }},
            RPCResult{"for verbosity = 3", RType::OBJ, "", "",
                      {
                          {RType::ELISION, "", "Same output as verbosity = 2"},
                          {RType::ARR, "tx", "",
                           {
                               {RType::OBJ, "", "", {BlockVinResultDoc()}},
                           }},
                      }},
        },
        RPCExamples{HelpCliCommand("getblock", EXAMPLE_BLOCK_HASH) + HelpCurlCommand("getblock", EXAMPLE_BLOCK_HASH)},
        [](const RPCMethod&, const JSONRPCRequest& request) -> UniValue {
            const uint256 hash{ParseHashParam(request.params[0], "blockhash")};
            const int verbosity{ParseVerbosityParam(request.params[1], /*default_verbosity=*/1, /*allow_bool=*/true)};

            ChainstateManager& chainman{EnsureAnyNodeChainman(request.context)};
            const CBlockIndex* blockindex;
            const CBlockIndex* tip;
            {
                std::lock_guard lock{cs_main};
                blockindex = chainman.m_blockman.LookupBlockIndex(hash);
                tip = chainman.ActiveChain().Tip();
            }
            if (blockindex == nullptr) throw MakeJSONRPCErrorObject(RPC_INVALID_ADDRESS_OR_KEY, "Block not found");

            const std::vector<std::byte> stored{ReadStoredBlockOrThrow(chainman.m_blockman, *blockindex)};
            // Served as stored: nothing is decoded, so the bytes come back exactly as the file holds them.
            if (verbosity <= 0) return HexEncode(MakeUCharSpan(stored));

            // A decoding failure escapes as the stream's text; bytes after the last transaction are not read.
            CBlock block;
            SpanReader{stored} >> TX_SER_WITH_WITNESS(block);
            return blockToJSON(chainman.m_blockman, block, *CHECK_NONFATAL(tip), *blockindex, BlockTxVerbosity(verbosity),
                               chainman.GetConsensus().powLimit);
        },
    };
}
