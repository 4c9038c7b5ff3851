#include <rpc/utxoset.h>

#include <chain.h>
#include <coins.h>
#include <consensus/amount.h>
#include <consensus/tx_verify.h>
#include <core_io.h>
#include <index/coinstatsindex.h>
#include <node/blockstorage.h>
#include <node/context.h>
#include <primitives/transaction.h>
#include <rpc/blockchain.h>
#include <rpc/protocol.h>
#include <rpc/request.h>
#include <rpc/server_util.h>
#include <tinyformat.h>
#include <txdb.h>
#include <txmempool.h>
#include <util/check.h>
#include <validation.h>

#include <mutex>
#include <source_location>

namespace {

using RType = RPCResult::Type;

CAmount TotalUnspendable(const kernel::CCoinsStats& stats)
{
    return stats.unspendable_genesis_block + stats.unspendable_duplicate_coinbase + stats.unspendable_scripts + stats.unspendable_unclaimed_rewards;
}

/** The cumulative sums' difference modulo 2^256, read as a signed amount like the sums' low bits. */
UniValue BlockAmount(const arith_uint256& current, const arith_uint256& previous)
{
    return AmountToUniValue(static_cast<CAmount>((current - previous).Low64()));
}

/** The index's figures of the block alone: the differences from its parent's cumulative values. */
void AppendBlockInfo(UniValue& ret, const kernel::CCoinsStats& stats, CCoinsView* view, node::BlockManager& blockman,
                     kernel::CoinStatsHashType hash_type, const std::function<void()>& interruption_point, bool index_requested)
{
    kernel::CCoinsStats prev_stats{0, uint256{}};
    if (stats.height > 0) {
        const CBlockIndex* block{[&] {
            std::lock_guard lock{cs_main};
            return blockman.LookupBlockIndex(stats.hashBlock);
        }()};
        CheckNonFatal(block, std::source_location::current(), "WITH_LOCK(::cs_main, return blockman->LookupBlockIndex(stats.hashBlock))");
        const std::optional<kernel::CCoinsStats> maybe_prev{GetUTXOStats(view, blockman, hash_type, interruption_point, block->pprev, index_requested)};
        if (!maybe_prev) throw MakeJSONRPCErrorObject(RPC_INTERNAL_ERROR, "Unable to read UTXO set");
        prev_stats = *maybe_prev;
    }
    ret.AppendKeyValue("total_unspendable_amount", AmountToUniValue(TotalUnspendable(stats)));

    UniValue block_info{UniValue::VOBJ};
    block_info.AppendKeyValue("prevout_spent", BlockAmount(stats.prevout_spent_amount, prev_stats.prevout_spent_amount));
    block_info.AppendKeyValue("coinbase", BlockAmount(stats.coinbase_amount, prev_stats.coinbase_amount));
    block_info.AppendKeyValue("new_outputs_ex_coinbase", BlockAmount(stats.new_outputs_ex_coinbase_amount, prev_stats.new_outputs_ex_coinbase_amount));
    block_info.AppendKeyValue("unspendable", AmountToUniValue(TotalUnspendable(stats) - TotalUnspendable(prev_stats)));
    UniValue unspendables{UniValue::VOBJ};
    unspendables.AppendKeyValue("genesis_block", AmountToUniValue(stats.unspendable_genesis_block - prev_stats.unspendable_genesis_block));
    unspendables.AppendKeyValue("kep30", AmountToUniValue(stats.unspendable_duplicate_coinbase - prev_stats.unspendable_duplicate_coinbase));
    unspendables.AppendKeyValue("scripts", AmountToUniValue(stats.unspendable_scripts - prev_stats.unspendable_scripts));
    unspendables.AppendKeyValue("unclaimed_rewards", AmountToUniValue(stats.unspendable_unclaimed_rewards - prev_stats.unspendable_unclaimed_rewards));
    block_info.AppendKeyValue("unspendables", std::move(unspendables));
    ret.AppendKeyValue("block_info", std::move(block_info));
}

} // namespace

kernel::CoinStatsHashType ParseStatsHashType(const std::string& hash_type_input)
{
    if (hash_type_input == "hash_serialized_3") return kernel::CoinStatsHashType::HASH_SERIALIZED;
    if (hash_type_input == "muhash") return kernel::CoinStatsHashType::MUHASH;
    if (hash_type_input == "none") return kernel::CoinStatsHashType::NONE;
    throw MakeJSONRPCErrorObject(RPC_INVALID_PARAMETER, tinyformat::FormatToString("'%s' is not a valid hash_type", hash_type_input));
}

std::optional<kernel::CCoinsStats> GetUTXOStats(CCoinsView* view, node::BlockManager& blockman, kernel::CoinStatsHashType hash_type,
                                                const std::function<void()>& interruption_point, const CBlockIndex* pindex,
                                                bool index_requested)
{
    const bool index_serves{hash_type == kernel::CoinStatsHashType::MUHASH || hash_type == kernel::CoinStatsHashType::NONE};
    if (index_serves && g_stats_index && index_requested) {
        if (pindex) return g_stats_index->FindStats(*pindex);
        const CBlockIndex* best{[&] {
            std::lock_guard lock{cs_main};
            return blockman.LookupBlockIndex(view->GetBestBlock());
        }()};
        CheckNonFatal(best, std::source_location::current(), "WITH_LOCK(::cs_main, return blockman.LookupBlockIndex(view->GetBestBlock()))");
        return g_stats_index->FindStats(*best);
    }
    CHECK_NONFATAL(!pindex || pindex->GetBlockHash() == view->GetBestBlock());
    return kernel::ComputeUTXOStats(hash_type, view, blockman, interruption_point);
}

RPCMethod gettxout()
{
    return RPCMethod{
        "gettxout",
        "Returns details about an unspent transaction output.\n",
        {
            {"txid", RPCArg::Type::STR, RPCArg::Presence::REQUIRED, "The transaction id"},
            {"n", RPCArg::Type::NUM, RPCArg::Presence::REQUIRED, "vout number"},
            {"include_mempool", RPCArg::Type::BOOL, RPCArg::Default{true},
             "Whether to include the mempool. Note that an unspent output that is spent in the mempool won't appear."},
        },
        {
            RPCResult{"If the UTXO was not found", RType::NULL_VALUE, "", ""},
            RPCResult{"Otherwise",
                      RType::OBJ,
                      "",
                      "",
                      {
                          {RType::STR_HEX, "bestblock", "The hash of the block at the tip of the chain"},
                          {RType::NUM, "confirmations", "The number of confirmations"},
                          {RType::AMOUNT, "value", std::string{"The transaction value in "} + CURRENCY_UNIT},
                          {RType::OBJ,
                           "scriptPubKey",
                           "",
                           {
                               {RType::STR, "asm", "Disassembly of the output script"},
                               {RType::STR, "desc", "Inferred descriptor for the output"},
                               {RType::STR_HEX, "hex", "The raw output script bytes, hex-encoded"},
                               {RType::STR, "type", "The type, eg pubkeyhash"},
                               {RType::STR, "address", /*optional=*/true, "The Zeltar address (only if a well-defined address exists)"},
                           }},
                          {RType::BOOL, "coinbase", "Coinbase or not"},
                      }},
        },
        RPCExamples{"\nGet unspent transactions\n" + HelpCliCommand("listunspent", "") + "\nView the details\n" +
                    HelpCliCommand("gettxout", "\"txid\" 1") + "\nAs a JSON-RPC call\n" + HelpCurlCommand("gettxout", "\"txid\", 1")},
        [](const RPCMethod&, const JSONRPCRequest& request) -> UniValue {
            const node::NodeContext& node{EnsureAnyNodeContext(request.context)};
            ChainstateManager& chainman{EnsureNodeChainman(node)};
            std::lock_guard lock{cs_main};

            const uint256 hash{ParseHashParam(request.params[0], "txid")};
            const COutPoint outpoint{Txid::FromUint256(hash), request.params[1].GetInt<unsigned int>()};
            const bool include_mempool{request.params[2].IsNull() || request.params[2].GetBool()};

            Chainstate& active_chainstate{chainman.ActiveChainstate()};
            CCoinsViewCache& coins_view{active_chainstate.CoinsTip()};

            std::optional<Coin> coin;
            if (include_mempool) {
                const CTxMemPool& mempool{EnsureNodeMempool(node)};
                // The spent test and the overlay lookup see the same pool.
                std::lock_guard pool_lock{mempool.m_pool_mutex};
                const CCoinsViewMemPool view{&coins_view, mempool};
                if (!mempool.IsSpent(outpoint)) coin = view.GetCoin(outpoint);
            } else {
                coin = coins_view.GetCoin(outpoint);
            }
            if (!coin) return UniValue{};

            const CBlockIndex* pindex{chainman.m_blockman.LookupBlockIndex(coins_view.GetBestBlock())};
            CHECK_NONFATAL(pindex != nullptr);
            UniValue ret{UniValue::VOBJ};
            ret.AppendKeyValue("bestblock", pindex->GetBlockHash().ToHex());
            if (coin->nHeight == static_cast<uint32_t>(MEMPOOL_HEIGHT)) {
                ret.AppendKeyValue("confirmations", 0);
            } else {
                ret.AppendKeyValue("confirmations", int64_t{pindex->nHeight - static_cast<int>(coin->nHeight) + 1});
            }
            ret.AppendKeyValue("value", AmountToUniValue(coin->out.nValue));
            UniValue script{UniValue::VOBJ};
            ScriptPubKeyToUniValue(coin->out.scriptPubKey, script, /*include_hex=*/true, /*include_address=*/true);
            ret.AppendKeyValue("scriptPubKey", std::move(script));
            ret.AppendKeyValue("coinbase", static_cast<bool>(coin->fCoinBase));
            return ret;
        },
    };
}

RPCMethod gettxoutsetinfo()
{
    return RPCMethod{
        "gettxoutsetinfo",
        "Returns statistics about the unspent transaction output set.\nNote this call may take some time if you are not using "
        "coinstatsindex.\n",
        {
            {"hash_type", RPCArg::Type::STR, RPCArg::Default{"hash_serialized_3"},
             "Which UTXO set hash should be calculated. Options: 'hash_serialized_3' (the legacy algorithm), 'muhash', 'none'."},
            {"hash_or_height", RPCArg::Type::NUM, RPCArg::DefaultText{"the current best block"},
             "The block hash or height of the target height (only available with coinstatsindex).",
             RPCArgOptions{.no_type_check = true, .type_text = {"", "string or numeric"}}},
            {"use_index", RPCArg::Type::BOOL, RPCArg::Default{true}, "Use coinstatsindex, if available."},
        },
        RPCResult{
            RType::OBJ,
            "",
            "",
            {
                {RType::NUM, "height", "The block height (index) of the returned statistics"},
                {RType::STR_HEX, "bestblock", "The hash of the block at which these statistics are calculated"},
                {RType::NUM, "txouts", "The number of unspent transaction outputs"},
                {RType::NUM, "bogosize", "Database-independent, meaningless metric indicating the UTXO set size"},
                {RType::STR_HEX, "hash_serialized_3", /*optional=*/true,
                 "The serialized hash (only present if 'hash_serialized_3' hash_type is chosen)"},
                {RType::STR_HEX, "muhash", /*optional=*/true, "The serialized hash (only present if 'muhash' hash_type is chosen)"},
                {RType::NUM, "transactions", /*optional=*/true,
                 "The number of transactions with unspent outputs (not available when coinstatsindex is used)"},
                {RType::NUM, "disk_size", /*optional=*/true,
                 "The estimated size of the chainstate on disk (not available when coinstatsindex is used)"},
                {RType::AMOUNT, "total_amount", "The total amount of coins in the UTXO set"},
                {RType::AMOUNT, "total_unspendable_amount", /*optional=*/true,
                 "The total amount of coins permanently excluded from the UTXO set (only available if coinstatsindex is used)"},
                {RType::OBJ,
                 "block_info",
                 /*optional=*/true,
                 "Info on amounts in the block at this block height (only available if coinstatsindex is used)",
                 {
                     {RType::AMOUNT, "prevout_spent", "Total amount of all prevouts spent in this block"},
                     {RType::AMOUNT, "coinbase", "Coinbase subsidy amount of this block"},
                     {RType::AMOUNT, "new_outputs_ex_coinbase", "Total amount of new outputs created by this block"},
                     {RType::AMOUNT, "unspendable", "Total amount of unspendable outputs created in this block"},
                     {RType::OBJ,
                      "unspendables",
                      "Detailed view of the unspendable categories",
                      {
                          {RType::AMOUNT, "genesis_block", "The unspendable amount of the Genesis block subsidy"},
                          {RType::AMOUNT, "kep30", "Transactions overridden by duplicates (no longer possible with KEP30)"},
                          {RType::AMOUNT, "scripts", "Amounts sent to scripts that are unspendable (for example OP_RETURN outputs)"},
                          {RType::AMOUNT, "unclaimed_rewards", "Fee rewards that miners did not claim in their coinbase transaction"},
                      }},
                 }},
            }},
        RPCExamples{HelpCliCommand("gettxoutsetinfo", "") + HelpCliCommand("gettxoutsetinfo", R"("none")") +
                    HelpCliCommand("gettxoutsetinfo", R"("none" 1000)") +
                    HelpCliCommand("gettxoutsetinfo", R"("none" '"00000000c937983704a73af28acdec37b049d214adbda81d7e2a3dd146f6ed09"')") +
                    HelpCliCommand("-named gettxoutsetinfo", R"(hash_type='muhash' use_index='false')") +
                    HelpCurlCommand("gettxoutsetinfo", "") + HelpCurlCommand("gettxoutsetinfo", R"("none")") +
                    HelpCurlCommand("gettxoutsetinfo", R"("none", 1000)") +
                    HelpCurlCommand("gettxoutsetinfo", R"("none", "00000000c937983704a73af28acdec37b049d214adbda81d7e2a3dd146f6ed09")")},
        [](const RPCMethod&, const JSONRPCRequest& request) -> UniValue {
            const kernel::CoinStatsHashType hash_type{
                ParseStatsHashType(request.params[0].IsNull() ? std::string{"hash_serialized_3"} : request.params[0].GetStr())};
            const bool index_requested{request.params[2].IsNull() || request.params[2].GetBool()};

            const node::NodeContext& node{EnsureAnyNodeContext(request.context)};
            ChainstateManager& chainman{EnsureNodeChainman(node)};
            CCoinsView* coins_view;
            node::BlockManager* blockman;
            {
                std::lock_guard lock{cs_main};
                Chainstate& active_chainstate{chainman.ActiveChainstate()};
                // The database, not the cache, must hold the tip's outputs before the walk.
                active_chainstate.ForceFlushStateToDisk(/*wipe_cache=*/false);
                coins_view = &active_chainstate.CoinsDB();
                blockman = &active_chainstate.m_blockman;
            }

            // Only the coin statistics index answers for another block than the database's.
            const CBlockIndex* pindex{nullptr};
            if (!request.params[1].IsNull()) {
                if (!g_stats_index) throw MakeJSONRPCErrorObject(RPC_INVALID_PARAMETER, "Querying specific block heights requires coinstatsindex");
                if (hash_type == kernel::CoinStatsHashType::HASH_SERIALIZED) {
                    throw MakeJSONRPCErrorObject(RPC_INVALID_PARAMETER, "hash_serialized_3 hash type cannot be queried for a specific block");
                }
                if (!index_requested) {
                    throw MakeJSONRPCErrorObject(RPC_INVALID_PARAMETER, "Cannot set use_index to false when querying for a specific block");
                }
                pindex = ParseHashOrHeight(request.params[1], chainman);
            }
            if (index_requested && g_stats_index && !g_stats_index->BlockUntilSyncedToCurrentChain()) {
                const IndexSummary summary{g_stats_index->GetSummary()};
                // Without a block the tip's entry decides: missing, it reads as an unreadable set.
                if (pindex && pindex->nHeight > summary.best_block_height) {
                    throw MakeJSONRPCErrorObject(RPC_INTERNAL_ERROR,
                                                 tinyformat::FormatToString("Unable to get data because coinstatsindex is still syncing. Current height: %d",
                                                                            summary.best_block_height));
                }
            }

            const std::optional<kernel::CCoinsStats> maybe_stats{
                GetUTXOStats(coins_view, *blockman, hash_type, node.rpc_interruption_point, pindex, index_requested)};
            if (!maybe_stats) throw MakeJSONRPCErrorObject(RPC_INTERNAL_ERROR, "Unable to read UTXO set");
            const kernel::CCoinsStats& stats{*maybe_stats};

            UniValue ret{UniValue::VOBJ};
            ret.AppendKeyValue("height", int64_t{stats.height});
            ret.AppendKeyValue("bestblock", stats.hashBlock.ToHex());
            ret.AppendKeyValue("txouts", stats.transaction_outputs);
            ret.AppendKeyValue("bogosize", stats.bogo_size);
            if (hash_type == kernel::CoinStatsHashType::HASH_SERIALIZED) {
                ret.AppendKeyValue("hash_serialized_3", stats.hash_serialized.ToHex());
            } else if (hash_type == kernel::CoinStatsHashType::MUHASH) {
                ret.AppendKeyValue("muhash", stats.hash_serialized.ToHex());
            }
            CHECK_NONFATAL(stats.total_amount.has_value());
            if (!stats.index_used) {
                ret.AppendKeyValue("transactions", stats.transactions);
                ret.AppendKeyValue("disk_size", stats.disk_size);
            }
            // Keys keep the documented order: the amount follows the walk's counts.
            ret.AppendKeyValue("total_amount", AmountToUniValue(*stats.total_amount));
            if (stats.index_used) AppendBlockInfo(ret, stats, coins_view, *blockman, hash_type, node.rpc_interruption_point, index_requested);
            return ret;
        },
    };
}
