#include <rpc/blockfilters.h>

#include <chain.h>
#include <coins.h>
#include <consensus/amount.h>
#include <core_io.h>
#include <crypto/hex_base.h>
#include <index/blockfilterindex.h>
#include <node/blockstorage.h>
#include <node/context.h>
#include <primitives/transaction.h>
#include <rpc/blockchain.h>
#include <rpc/protocol.h>
#include <rpc/request.h>
#include <rpc/scan.h>
#include <rpc/server_util.h>
#include <script/script.h>
#include <script/signingprovider.h>
#include <tinyformat.h>
#include <txmempool.h>
#include <undo.h>
#include <util/check.h>
#include <validation.h>

#include <mutex>
#include <set>
#include <source_location>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

using RType = RPCResult::Type;

std::atomic<bool> g_filter_scan_in_progress{false};
std::atomic<bool> g_filter_scan_abort{false};
std::atomic<int32_t> g_filter_scan_progress{0};
std::atomic<int32_t> g_filter_scan_height{0};

bool BlockFiltersScanReserver::reserve()
{
    CHECK_NONFATAL(!m_could_reserve);
    if (g_filter_scan_in_progress.exchange(true)) return false;
    m_could_reserve = true;
    return true;
}

BlockFiltersScanReserver::~BlockFiltersScanReserver()
{
    if (m_could_reserve) g_filter_scan_in_progress.exchange(false);
}

namespace {

/** The scan's chunk: its last block lies this many heights above its first. */
constexpr int FILTER_SCAN_CHUNK_SPAN{10'000};

class RunningIndexSource final : public BlockFilterSource
{
public:
    explicit RunningIndexSource(const BlockFilterIndex& index) : m_index{index} {}
    bool BlockUntilSyncedToCurrentChain() const override { return m_index.BlockUntilSyncedToCurrentChain(); }
    bool LookupFilter(const CBlockIndex* block_index, BlockFilter& filter_out) const override
    {
        return m_index.LookupFilter(block_index, filter_out);
    }
    bool LookupFilterHeader(const CBlockIndex* block_index, uint256& header_out) const override
    {
        return m_index.LookupFilterHeader(block_index, header_out);
    }
    bool LookupFilterRange(int start_height, const CBlockIndex* stop_index, std::vector<BlockFilter>& filters_out) const override
    {
        return m_index.LookupFilterRange(start_height, stop_index, filters_out);
    }

private:
    const BlockFilterIndex& m_index;
};

BlockFilterType FilterTypeOrThrow(std::string_view name)
{
    BlockFilterType filter_type;
    if (!BlockFilterTypeByName(name, filter_type)) throw MakeJSONRPCErrorObject(RPC_INVALID_ADDRESS_OR_KEY, "Unknown filtertype");
    return filter_type;
}

std::unique_ptr<const BlockFilterSource> SourceOrThrow(const FindBlockFilterSource& find_source, BlockFilterType filter_type,
                                                       std::string_view name)
{
    std::unique_ptr<const BlockFilterSource> source{find_source(filter_type)};
    if (!source) throw MakeJSONRPCErrorObject(RPC_MISC_ERROR, tinyformat::FormatToString("Index is not enabled for filtertype %s", name));
    return source;
}

/** The error of a filter that a connected block should have: the index lags, or it is damaged. */
[[noreturn]] void ThrowFilterMissing(bool index_ready)
{
    if (!index_ready) throw MakeJSONRPCErrorObject(RPC_MISC_ERROR, "Filter not found. Block filters are still in the process of being indexed.");
    throw MakeJSONRPCErrorObject(RPC_INTERNAL_ERROR, "Filter not found. This error is unexpected and indicates index corruption.");
}

const std::string FILTER_TYPE_DESCRIPTION{"The type name of the filter"};

} // namespace

std::unique_ptr<const BlockFilterSource> FindRunningBlockFilterIndex(BlockFilterType filter_type)
{
    const BlockFilterIndex* index{GetBlockFilterIndex(filter_type)};
    if (index == nullptr) return nullptr;
    return std::make_unique<RunningIndexSource>(*index);
}

RPCMethod GetBlockFilterMethod(FindBlockFilterSource find_source)
{
    return RPCMethod{
        "getblockfilter",
        "Retrieve a KEP 157 content filter for a particular block.\n",
        {
            {"blockhash", RPCArg::Type::STR_HEX, RPCArg::Presence::REQUIRED, "The hash of the block"},
            {"filtertype", RPCArg::Type::STR, RPCArg::Default{BlockFilterTypeName(BlockFilterType::BASIC)}, FILTER_TYPE_DESCRIPTION},
        },
        RPCResult{RType::OBJ,
                  "",
                  "",
                  {
                      {RType::STR_HEX, "filter", "the hex-encoded filter data"},
                      {RType::STR_HEX, "header", "the hex-encoded filter header"},
                  }},
        RPCExamples{HelpCliCommand("getblockfilter", "\"00000000c937983704a73af28acdec37b049d214adbda81d7e2a3dd146f6ed09\" \"basic\"") +
                    HelpCurlCommand("getblockfilter", "\"00000000c937983704a73af28acdec37b049d214adbda81d7e2a3dd146f6ed09\", \"basic\"")},
        [find_source = std::move(find_source)](const RPCMethod& self, const JSONRPCRequest& request) -> UniValue {
            const uint256 block_hash{ParseHashParam(request.params[0], "blockhash")};
            const std::string_view filtertype_name{self.ArgValue<std::string_view>(self.GetParamIndex("filtertype"))};
            const BlockFilterType filter_type{FilterTypeOrThrow(filtertype_name)};
            const std::unique_ptr<const BlockFilterSource> source{SourceOrThrow(find_source, filter_type, filtertype_name)};
            ChainstateManager& chainman{EnsureAnyNodeChainman(request.context)};

            const CBlockIndex* block_index;
            bool block_was_connected;
            {
                std::lock_guard lock{cs_main};
                block_index = chainman.m_blockman.LookupBlockIndex(block_hash);
                if (block_index == nullptr) throw MakeJSONRPCErrorObject(RPC_INVALID_ADDRESS_OR_KEY, "Block not found");
                // Only the failed-valid bit counts here: a descendant of a failed block never reached script validity.
                block_was_connected = (block_index->nStatus & BLOCK_FAILED_VALID) == 0 &&
                                      (block_index->nStatus & BLOCK_VALID_MASK) >= BLOCK_VALID_SCRIPTS;
            }
            // Asked before the lookups: a block connected just before the call must be found.
            const bool index_ready{source->BlockUntilSyncedToCurrentChain()};

            BlockFilter filter;
            uint256 filter_header;
            if (!source->LookupFilter(block_index, filter) || !source->LookupFilterHeader(block_index, filter_header)) {
                if (!block_was_connected) {
                    throw MakeJSONRPCErrorObject(RPC_INVALID_ADDRESS_OR_KEY, "Filter not found. Block was not connected to active chain.");
                }
                ThrowFilterMissing(index_ready);
            }

            UniValue ret{UniValue::VOBJ};
            ret.AppendKeyValue("filter", HexEncode(filter.GetEncodedFilter()));
            ret.AppendKeyValue("header", filter_header.ToHex());
            return ret;
        },
    };
}

RPCMethod getblockfilter() { return GetBlockFilterMethod(FindRunningBlockFilterIndex); }

bool BlockMatchesScripts(const node::BlockManager& blockman, const CBlockIndex& block_index, const GCSFilter::ElementSet& needles)
{
    // Both reads come before any comparison, so a pruned undo file fails the hit even when an output matches.
    const CBlock block{ReadBlockOrThrow(blockman, block_index)};
    const CBlockUndo block_undo{ReadBlockUndoOrThrow(blockman, block_index)};
    for (const CTransactionRef& tx : block.vtx) {
        for (const CTxOut& output : tx->vout) {
            if (needles.contains(GCSFilter::Element(output.scriptPubKey.begin(), output.scriptPubKey.end()))) return true;
        }
    }
    for (const CTxUndo& tx_undo : block_undo.vtxundo) {
        for (const Coin& coin : tx_undo.vprevout) {
            if (needles.contains(GCSFilter::Element(coin.out.scriptPubKey.begin(), coin.out.scriptPubKey.end()))) return true;
        }
    }
    return false;
}

RPCMethod ScanBlocksMethod(FindBlockFilterSource find_source)
{
    const std::string example_descriptor{"[\"addr(ztrt1qexampleexampleexampleexampleexamplexyz)\"]"};
    return RPCMethod{
        "scanblocks",
        "Return relevant blockhashes for given descriptors (requires blockfilterindex).\n"
        "This call may take several minutes. Make sure to use no RPC timeout (zeltar-cli -rpcclienttimeout=0)",
        {
            SCAN_ACTION_ARG,
            SCAN_OBJECTS_ARG,
            {"start_height", RPCArg::Type::NUM, RPCArg::Default{0}, "Height to start to scan from"},
            {"stop_height", RPCArg::Type::NUM, RPCArg::DefaultText{"chain tip"}, "Height to stop to scan"},
            {"filtertype", RPCArg::Type::STR, RPCArg::Default{BlockFilterTypeName(BlockFilterType::BASIC)}, FILTER_TYPE_DESCRIPTION},
            {"options",
             RPCArg::Type::OBJ_NAMED_PARAMS,
             RPCArg::Presence::MAY_OMIT,
             "",
             {
                 {"filter_false_positives", RPCArg::Type::BOOL, RPCArg::Default{false},
                  "Filter false positives (slower and may fail on pruned nodes). Otherwise they may occur at a rate of 1/M"},
             },
             RPCArgOptions{.oneline_description = "options"}},
        },
        {
            SCAN_RESULT_STATUS_IDLE,
            RPCResult{"When action=='start'; only returns after scan completes",
                      RType::OBJ,
                      "",
                      "",
                      {
                          {RType::NUM, "from_height", "The height we started the scan from"},
                          {RType::NUM, "to_height", "The height we ended the scan at"},
                          {RType::ARR,
                           "relevant_blocks",
                           "Blocks that may have matched a scanobject.",
                           {
                               {RType::STR_HEX, "blockhash", "A relevant blockhash"},
                           }},
                          {RType::BOOL, "completed", "true if the scan process was not aborted"},
                      }},
            RPCResult{"when action=='status' and a scan is currently in progress",
                      RType::OBJ,
                      "",
                      "",
                      {
                          {RType::NUM, "progress", "Approximate percent complete"},
                          {RType::NUM, "current_height", "Height of the block currently being scanned"},
                      }},
            SCAN_RESULT_ABORT,
        },
        RPCExamples{HelpCliCommand("scanblocks", "start '" + example_descriptor + "' 300000") +
                    HelpCliCommand("scanblocks", "start '" + example_descriptor + "' 100 150 basic") +
                    HelpCliCommand("scanblocks", "status") +
                    HelpCurlCommand("scanblocks", "\"start\", " + example_descriptor + ", 300000") +
                    HelpCurlCommand("scanblocks", "\"start\", " + example_descriptor + ", 100, 150, \"basic\"") +
                    HelpCurlCommand("scanblocks", "\"status\"")},
        [find_source = std::move(find_source)](const RPCMethod& self, const JSONRPCRequest& request) -> UniValue {
            const std::string action{request.params[0].GetStr()};
            // Status and abort only look at the reservation: taking it, even for an instant, would
            // make a concurrent start fail.
            if (action == "status") {
                if (!g_filter_scan_in_progress) return UniValue{};
                UniValue ret{UniValue::VOBJ};
                ret.AppendKeyValue("progress", g_filter_scan_progress.load());
                ret.AppendKeyValue("current_height", g_filter_scan_height.load());
                return ret;
            }
            if (action == "abort") {
                if (!g_filter_scan_in_progress) return false;
                g_filter_scan_abort.exchange(true);
                return true;
            }
            if (action != "start") throw MakeJSONRPCErrorObject(RPC_INVALID_PARAMETER, tinyformat::FormatToString("Invalid action '%s'", action));

            BlockFiltersScanReserver reserver;
            if (!reserver.reserve()) {
                throw MakeJSONRPCErrorObject(RPC_INVALID_PARAMETER, "Scan already in progress, use action \"abort\" or \"status\"");
            }
            // Reset at once, so an abort during the set-up counts and "status" never shows the
            // previous scan's figures.
            g_filter_scan_abort.exchange(false);
            g_filter_scan_progress.exchange(0);
            g_filter_scan_height.exchange(0);

            const std::string_view filtertype_name{self.ArgValue<std::string_view>(self.GetParamIndex("filtertype"))};
            const BlockFilterType filter_type{FilterTypeOrThrow(filtertype_name)};
            const UniValue options{request.params[5].IsNull() ? UniValue{UniValue::VOBJ} : request.params[5]};
            size_t position;
            const bool filter_false_positives{options.FindKey("filter_false_positives", position) && options["filter_false_positives"].GetBool()};
            const std::unique_ptr<const BlockFilterSource> source{SourceOrThrow(find_source, filter_type, filtertype_name)};
            const node::NodeContext& node{EnsureAnyNodeContext(request.context)};
            ChainstateManager& chainman{EnsureNodeChainman(node)};

            const CBlockIndex* start_index;
            const CBlockIndex* stop_block;
            {
                std::lock_guard lock{cs_main};
                const CChain& active_chain{chainman.ActiveChain()};
                start_index = active_chain[0];
                stop_block = active_chain.Tip();
                if (!request.params[2].IsNull()) {
                    const int start_height{request.params[2].GetInt<int>()};
                    start_index = active_chain[start_height];
                    if (start_height < 0 || start_index == nullptr) throw MakeJSONRPCErrorObject(RPC_MISC_ERROR, "Invalid start_height");
                }
                if (!request.params[3].IsNull()) {
                    const int stop_height{request.params[3].GetInt<int>()};
                    stop_block = active_chain[stop_height];
                    if (stop_height < 0 || stop_block == nullptr || stop_height < start_index->nHeight) {
                        throw MakeJSONRPCErrorObject(RPC_MISC_ERROR, "Invalid stop_height");
                    }
                }
            }
            CHECK_NONFATAL(start_index);
            CHECK_NONFATAL(stop_block);
            const int start_height{start_index->nHeight};
            g_filter_scan_height.exchange(start_height);

            GCSFilter::ElementSet needles;
            ScanExpansionBudget budget{MAX_SCAN_SCRIPTS, node.rpc_interruption_point};
            for (const UniValue& scanobject : request.params[1].GetArray().GetValues()) {
                FlatSigningProvider provider;
                for (const CScript& script : ExpandScanDescriptor(scanobject, provider, /*expand_private=*/false, &budget)) {
                    needles.emplace(script.begin(), script.end());
                }
            }

            // Waited for as getblockfilter does, so the newest chunk is there; its answer names the
            // cause when a chunk still cannot be read.
            const bool index_ready{source->BlockUntilSyncedToCurrentChain()};

            UniValue blocks{UniValue::VARR};
            const int total{stop_block->nHeight - start_height};
            std::vector<BlockFilter> filters;
            const CBlockIndex* chunk_end{nullptr};
            bool completed{true};
            while (chunk_end != stop_block) {
                node.rpc_interruption_point();
                if (g_filter_scan_abort) {
                    completed = false;
                    break;
                }
                const int first_height{chunk_end == nullptr ? start_height : chunk_end->nHeight + 1};
                if (first_height + FILTER_SCAN_CHUNK_SPAN < stop_block->nHeight) {
                    // The stop block's ancestor, not the active chain's block: a reorganisation
                    // during the scan cannot move it to another branch or leave it missing.
                    chunk_end = stop_block->GetAncestor(first_height + FILTER_SCAN_CHUNK_SPAN);
                } else {
                    chunk_end = stop_block;
                }
                if (!source->LookupFilterRange(first_height, chunk_end, filters)) ThrowFilterMissing(index_ready);
                for (const BlockFilter& filter : filters) {
                    if (!filter.GetFilter().MatchAny(needles)) continue;
                    if (filter_false_positives) {
                        const CBlockIndex* hit;
                        {
                            std::lock_guard lock{cs_main};
                            hit = CheckNonFatal(chainman.m_blockman.LookupBlockIndex(filter.GetBlockHash()), std::source_location::current(),
                                                "WITH_LOCK(cs_main, return chainman.m_blockman.LookupBlockIndex(filter.GetBlockHash()))");
                        }
                        if (!BlockMatchesScripts(chainman.m_blockman, *hit, needles)) continue;
                    }
                    blocks.PushBack(filter.GetBlockHash().ToHex());
                }
                g_filter_scan_progress.exchange(total > 0 ? static_cast<int32_t>((chunk_end->nHeight - start_height) * (100.0 / total)) : 100);
                g_filter_scan_height.exchange(chunk_end->nHeight);
            }

            UniValue ret{UniValue::VOBJ};
            ret.AppendKeyValue("from_height", start_height);
            ret.AppendKeyValue("to_height", chunk_end == nullptr ? start_height : chunk_end->nHeight);
            ret.AppendKeyValue("relevant_blocks", std::move(blocks));
            ret.AppendKeyValue("completed", completed);
            return ret;
        },
    };
}

RPCMethod scanblocks() { return ScanBlocksMethod(FindRunningBlockFilterIndex); }

UniValue spendEventToJSON(const CScript& spent_script, CAmount spent_amount, const CTransaction& tx, uint32_t input_index,
                          const CTxIn& input, const CBlockIndex* block_index)
{
    UniValue event{UniValue::VOBJ};
    event.AppendKeyValue("type", "spend");
    event.AppendKeyValue("amount", AmountToUniValue(spent_amount));
    if (block_index != nullptr) {
        event.AppendKeyValue("blockhash", block_index->GetBlockHash().ToString());
        event.AppendKeyValue("height", block_index->nHeight);
    }
    event.AppendKeyValue("spend_txid", tx.GetHash().ToString());
    event.AppendKeyValue("spend_vin", input_index);
    event.AppendKeyValue("prevout_txid", input.prevout.hash.ToString());
    event.AppendKeyValue("prevout_vout", input.prevout.n);
    UniValue script{UniValue::VOBJ};
    ScriptPubKeyToUniValue(spent_script, script, /*include_hex=*/true, /*include_address=*/true);
    event.AppendKeyValue("prevout_spk", std::move(script));
    return event;
}

UniValue receiveEventToJSON(const CTxOut& output, const CBlockIndex* block_index, uint32_t output_index, const CTransaction& tx)
{
    UniValue event{UniValue::VOBJ};
    event.AppendKeyValue("type", "receive");
    event.AppendKeyValue("amount", AmountToUniValue(output.nValue));
    if (block_index != nullptr) {
        event.AppendKeyValue("blockhash", block_index->GetBlockHash().ToString());
        event.AppendKeyValue("height", block_index->nHeight);
    }
    event.AppendKeyValue("txid", tx.GetHash().ToString());
    event.AppendKeyValue("vout", output_index);
    UniValue script{UniValue::VOBJ};
    ScriptPubKeyToUniValue(output.scriptPubKey, script, /*include_hex=*/true, /*include_address=*/true);
    event.AppendKeyValue("output_spk", std::move(script));
    return event;
}

namespace {

struct CompareByHeight {
    bool operator()(const CBlockIndex* a, const CBlockIndex* b) const { return a->nHeight < b->nHeight; }
};

/** The receive events of a transaction's watched outputs, in output order. */
void AppendReceives(const CTransaction& tx, const CBlockIndex* block_index, const std::set<CScript>& watched, UniValue& activity)
{
    for (uint32_t k = 0; k < tx.vout.size(); ++k) {
        if (watched.contains(tx.vout[k].scriptPubKey)) activity.PushBack(receiveEventToJSON(tx.vout[k], block_index, k, tx));
    }
}

} // namespace

RPCMethod getdescriptoractivity()
{
    return RPCMethod{
        "getdescriptoractivity",
        "Get spend and receive activity associated with a set of descriptors for a set of blocks. This command pairs well with the "
        "`relevant_blocks` output of `scanblocks()`.\n"
        "This call may take several minutes. If you encounter timeouts, try specifying no RPC timeout (zeltar-cli -rpcclienttimeout=0)",
        {
            {"blockhashes",
             RPCArg::Type::ARR,
             RPCArg::Presence::REQUIRED,
             "The list of blockhashes to examine for activity. Order doesn't matter. Must be along main chain or an error is thrown.\n",
             {
                 {"blockhash", RPCArg::Type::STR_HEX, RPCArg::Presence::MAY_OMIT, "A valid blockhash"},
             }},
            {"scanobjects",
             RPCArg::Type::ARR,
             RPCArg::Presence::REQUIRED,
             "The list of descriptors (scan objects) to examine for activity. Every scan object is either a string descriptor or an object:",
             {
                 {"descriptor", RPCArg::Type::STR, RPCArg::Presence::MAY_OMIT, "An output descriptor", RPCArgOptions{.secret = true}},
                 SCAN_DESCRIPTOR_OBJECT_ARG,
             },
             RPCArgOptions{.oneline_description = "[scanobjects,...]"}},
            {"include_mempool", RPCArg::Type::BOOL, RPCArg::Default{true}, "Whether to include unconfirmed activity"},
        },
        RPCResult{
            RType::OBJ,
            "",
            "",
            {
                {RType::ARR,
                 "activity",
                 "events",
                 {
                     {RType::OBJ,
                      "",
                      "",
                      {
                          {RType::STR, "type", "always 'spend'"},
                          {RType::AMOUNT, "amount", std::string{"The total amount in "} + CURRENCY_UNIT + " of the spent output"},
                          {RType::STR_HEX, "blockhash", /*optional=*/true, "The blockhash this spend appears in (omitted if unconfirmed)"},
                          {RType::NUM, "height", /*optional=*/true, "Height of the spend (omitted if unconfirmed)"},
                          {RType::STR_HEX, "spend_txid", "The txid of the spending transaction"},
                          {RType::NUM, "spend_vin", "The input index of the spend"},
                          {RType::STR_HEX, "prevout_txid", "The txid of the prevout"},
                          {RType::NUM, "prevout_vout", "The vout of the prevout"},
                          {RType::OBJ, "prevout_spk", "", ScriptPubKeyResultDoc()},
                      }},
                     {RType::OBJ,
                      "",
                      "",
                      {
                          {RType::STR, "type", "always 'receive'"},
                          {RType::AMOUNT, "amount", std::string{"The total amount in "} + CURRENCY_UNIT + " of the new output"},
                          {RType::STR_HEX, "blockhash", /*optional=*/true, "The block that this receive is in (omitted if unconfirmed)"},
                          {RType::NUM, "height", /*optional=*/true, "The height of the receive (omitted if unconfirmed)"},
                          {RType::STR_HEX, "txid", "The txid of the receiving transaction"},
                          {RType::NUM, "vout", "The vout of the receiving output"},
                          {RType::OBJ, "output_spk", "", ScriptPubKeyResultDoc()},
                      }},
                 },
                 RPCResultOptions{.no_type_check = true}},
            }},
        RPCExamples{HelpCliCommand("getdescriptoractivity",
                                   "'[\"000000000000000000001347062c12fded7c528943c8ce133987e2e2f5a840ee\"]' '[\"addr(" +
                                       std::string{RPC_EXAMPLE_ADDRESSES[0]} + ")\"]'")},
        [](const RPCMethod&, const JSONRPCRequest& request) -> UniValue {
            UniValue activity{UniValue::VARR};
            const node::NodeContext& node{EnsureAnyNodeContext(request.context)};
            ChainstateManager& chainman{EnsureNodeChainman(node)};

            std::set<const CBlockIndex*, CompareByHeight> blocks;
            {
                std::lock_guard lock{cs_main};
                const CChain& active_chain{chainman.ActiveChain()};
                for (const UniValue& param : request.params[0].GetArray().GetValues()) {
                    const CBlockIndex* block_index{chainman.m_blockman.LookupBlockIndex(ParseHashParam(param, "blockhash"))};
                    if (block_index == nullptr) throw MakeJSONRPCErrorObject(RPC_INVALID_ADDRESS_OR_KEY, "Block not found");
                    if (!active_chain.Includes(block_index)) throw MakeJSONRPCErrorObject(RPC_INVALID_PARAMETER, "Block is not in main chain");
                    blocks.insert(block_index);
                }
            }

            std::set<CScript> watched;
            ScanExpansionBudget budget{MAX_SCAN_SCRIPTS, node.rpc_interruption_point};
            for (const UniValue& scanobject : request.params[1].GetArray().GetValues()) {
                FlatSigningProvider provider;
                for (CScript& script : ExpandScanDescriptor(scanobject, provider, /*expand_private=*/false, &budget)) {
                    watched.insert(std::move(script));
                }
            }

            const node::BlockManager* blockman;
            {
                std::lock_guard lock{cs_main};
                Chainstate& active_chainstate{chainman.ActiveChainstate()};
                blockman = CHECK_NONFATAL(&active_chainstate.m_blockman);
            }

            for (const CBlockIndex* block_index : blocks) {
                const CBlock block{ReadBlockOrThrow(chainman.m_blockman, *block_index)};
                const CBlockUndo block_undo{ReadBlockUndoOrThrow(*blockman, *block_index)};
                for (size_t i = 0; i < block.vtx.size(); ++i) {
                    const CTransaction& tx{*block.vtx[i]};
                    if (!tx.IsCoinBase()) {
                        // at() throws on a short undo record: a damaged file fails the call, never reads past it.
                        const CTxUndo& tx_undo{block_undo.vtxundo.at(i - 1)};
                        for (uint32_t j = 0; j < tx.vin.size(); ++j) {
                            const Coin& coin{tx_undo.vprevout.at(j)};
                            if (watched.contains(coin.out.scriptPubKey)) {
                                activity.PushBack(spendEventToJSON(coin.out.scriptPubKey, coin.out.nValue, tx, j, tx.vin[j], block_index));
                            }
                        }
                    }
                    AppendReceives(tx, block_index, watched, activity);
                }
            }

            if (request.params[2].IsNull() || request.params[2].GetBool()) {
                const CTxMemPool& mempool{EnsureNodeMempool(node)};
                std::lock_guard lock{cs_main};
                std::lock_guard pool_lock{mempool.m_pool_mutex};
                CCoinsViewCache& coins_tip{chainman.ActiveChainstate().CoinsTip()};
                CCoinsViewCache view{&coins_tip};
                for (const CTxMemPoolEntry* entry : mempool.AllEntries()) {
                    const CTransactionRef tx{entry->GetSharedTx()};
                    for (uint32_t j = 0; j < tx->vin.size(); ++j) {
                        const CTxIn& txin{tx->vin[j]};
                        const std::optional<Coin> coin{view.GetCoin(txin.prevout)};
                        CTxOut spent;
                        if (coin && !coin->IsSpent()) {
                            spent = coin->out;
                        } else {
                            // Not in the chain's coins: an output of another pool transaction.
                            const CTransactionRef parent{CHECK_NONFATAL(mempool.get(txin.prevout.hash))};
                            if (txin.prevout.n >= parent->vout.size()) throw std::runtime_error{"Invalid output index"};
                            spent = parent->vout[txin.prevout.n];
                        }
                        if (watched.contains(spent.scriptPubKey)) {
                            activity.PushBack(spendEventToJSON(spent.scriptPubKey, spent.nValue, *tx, j, txin, nullptr));
                        }
                    }
                    AppendReceives(*tx, nullptr, watched, activity);
                }
            }

            UniValue ret{UniValue::VOBJ};
            ret.AppendKeyValue("activity", std::move(activity));
            return ret;
        },
    };
}
