// The mining command group: its table, the generation engine, the commands that mine blocks on
// demand (to an address, a descriptor, the registry authority while the chain is below the registry
// height, or one block of chosen transactions) and the submission of blocks and headers found
// outside the node. Handlers run on RPC worker threads; cs_main is never held while mining.
#include <rpc/mining.h>

#include <addresstype.h>
#include <arith_uint256.h>
#include <chain.h>
#include <chainparams.h>
#include <consensus/amount.h>
#include <consensus/merkle.h>
#include <consensus/validation.h>
#include <core_io.h>
#include <crypto/hex_base.h>
#include <interfaces/mining.h>
#include <key_io.h>
#include <node/context.h>
#include <node/miner.h>
#include <node/types.h>
#include <node/warnings.h>
#include <policy/policy.h>
#include <pow.h>
#include <primitives/block.h>
#include <primitives/transaction.h>
#include <rpc/blockchain.h>
#include <rpc/blocktemplate.h>
#include <rpc/protocol.h>
#include <rpc/register.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <rpc/server_util.h>
#include <rpc/submitblock_state_catcher.h>
#include <rpc/util.h>
#include <script/descriptor.h>
#include <script/script.h>
#include <script/signingprovider.h>
#include <serialize.h>
#include <streams.h>
#include <tinyformat.h>
#include <txmempool.h>
#include <util/check.h>
#include <util/chaintype.h>
#include <util/strencodings.h>
#include <validation.h>
#include <zltmtx.h>
#include <validationinterface.h>

#include <univalue.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

UniValue generateBlocks(ChainstateManager& chainman, interfaces::Mining& miner, const CScript& coinbase_output_script, int nGenerate,
                        uint64_t nMaxTries)
{
    UniValue block_hashes{UniValue::VARR};
    while (nGenerate > 0 && !chainman.m_interrupt) {
        const std::unique_ptr<interfaces::BlockTemplate> block_template{miner.createNewBlock(
            {
                .use_mempool = true,
                .coinbase_output_max_additional_sigops = 400,
                .coinbase_output_script = coinbase_output_script,
                .pad_coinbase_script = true,
                .test_block_validity = true,
            },
            /*cooldown=*/false)};
        // The interface answers no template once shutdown began; that ends the call like the check above.
        if (!block_template && chainman.m_interrupt) break;
        CHECK_NONFATAL(block_template);

        std::shared_ptr<const CBlock> block_out;
        if (!SearchBlockNonce(chainman, block_template->templateBlock(), nMaxTries, block_out, /*process_new_block=*/true)) break;
        if (block_out) {
            --nGenerate;
            block_hashes.PushBack(block_out->GetHash().ToHex());
        }
    }
    return block_hashes;
}

bool SearchBlockNonce(ChainstateManager& chainman, CBlock&& block, uint64_t& max_tries, std::shared_ptr<const CBlock>& block_out,
                      bool process_new_block)
{
    block_out.reset();
    block.hashMerkleRoot = ComputeBlockMerkleRoot(block);
    if (max_tries == 0) return false;

    constexpr uint32_t last_nonce{std::numeric_limits<uint32_t>::max()};
    while (block.nNonce != last_nonce) {
        if (CheckProofOfWork(block.GetHash(), block.nBits, chainman.GetConsensus())) break;
        if (chainman.m_interrupt) break;
        ++block.nNonce;
        // A solving attempt is free: only a failed one is counted.
        if (--max_tries == 0) return false;
    }
    if (max_tries == 0 || chainman.m_interrupt) return false;
    // Without an extra nonce the block cannot change further; the caller starts from a new template.
    if (block.nNonce == last_nonce) return true;

    block_out = std::make_shared<const CBlock>(std::move(block));
    if (!process_new_block) return true;
    if (!chainman.ProcessNewBlock(block_out, /*force_processing=*/true, /*min_pow_checked=*/true, /*new_block=*/nullptr)) {
        throw MakeJSONRPCErrorObject(RPC_INTERNAL_ERROR, "ProcessNewBlock, block not accepted");
    }
    return true;
}

bool getScriptFromDescriptor(std::string_view descriptor, CScript& script, std::string& error)
{
    FlatSigningProvider key_provider;
    const std::vector<std::unique_ptr<Descriptor>> descs{ParseRPCDescriptor(descriptor, key_provider, error, /*require_checksum=*/false)};
    if (descs.empty()) return false;
    if (descs.size() > 1) throw MakeJSONRPCErrorObject(RPC_INVALID_PARAMETER, "Multipath descriptor not accepted");
    const Descriptor& desc{*descs.front()};
    if (desc.IsRange()) throw MakeJSONRPCErrorObject(RPC_INVALID_PARAMETER, "Ranged descriptor not accepted. Maybe pass through deriveaddresses first?");

    FlatSigningProvider provider;
    std::vector<CScript> scripts;
    if (!desc.Expand(0, key_provider, scripts, provider)) {
        throw MakeJSONRPCErrorObject(RPC_INVALID_ADDRESS_OR_KEY, "Cannot derive script without private keys");
    }
    CHECK_NONFATAL(scripts.size() > 0 && scripts.size() <= 4);
    // combo() gives P2PK, P2PKH, P2WPKH, P2SH-P2WPKH for a compressed key and P2PK, P2PKH otherwise.
    if (scripts.size() == 1) {
        script = scripts[0];
    } else if (scripts.size() == 4) {
        script = scripts[2];
    } else {
        script = scripts[1];
    }
    return true;
}

UniValue ValidationResultToUniValue(const BlockValidationState& state)
{
    if (state.IsValid()) return UniValue{};
    if (state.IsError()) throw MakeJSONRPCErrorObject(RPC_VERIFY_ERROR, state.ToString());
    const std::string& reason{state.GetRejectReason()};
    return reason.empty() ? UniValue{"rejected"} : UniValue{reason};
}

double GetNetworkHashPS(int lookup, int height, const CChain& active_chain)
{
    // Both are read before either is checked, and the window size is checked first.
    if (lookup < -1 || lookup == 0) throw MakeJSONRPCErrorObject(RPC_INVALID_PARAMETER, "Invalid nblocks. Must be a positive number or -1.");
    if (height < -1 || height > active_chain.TipHeight()) {
        throw MakeJSONRPCErrorObject(RPC_INVALID_PARAMETER, "Block does not exist at specified height");
    }
    const CBlockIndex* const end{height == -1 ? active_chain.Tip() : active_chain[height]};
    if (end == nullptr || end->nHeight == 0) return 0;

    if (lookup == -1) {
        const Consensus::Params& consensus{GetChainParams().consensus};
        const int64_t interval{consensus.powTargetTimespan / consensus.powTargetSpacing};
        // The blocks of the end block's difficulty period, timed from the last block of the period before.
        lookup = static_cast<int>(end->nHeight % interval) + 1;
    }
    lookup = std::min(lookup, end->nHeight);

    // Block times need not increase along the chain: the span runs from the earliest to the latest.
    const CBlockIndex* start{end};
    int64_t min_time{start->nTime};
    int64_t max_time{min_time};
    for (int i{0}; i < lookup; ++i) {
        start = start->pprev;
        const int64_t time{start->nTime};
        min_time = std::min(min_time, time);
        max_time = std::max(max_time, time);
    }
    if (min_time == max_time) return 0;

    const arith_uint256 work{end->nChainWork - start->nChainWork};
    return work.GetDouble() / static_cast<double>(max_time - min_time);
}

namespace {

RPCMethod getnetworkhashps()
{
    return RPCMethod{
        "getnetworkhashps",
        "Returns the estimated network hashes per second based on the last n blocks.\n"
        "Pass in [nblocks] to override # of blocks, -1 specifies since last difficulty change.\n"
        "Pass in [height] to estimate the network speed at the time when a certain block was found.\n",
        {
            {"nblocks", RPCArg::Type::NUM, RPCArg::Default{120}, "The number of previous blocks to calculate estimate from, or -1 for blocks since last difficulty change."},
            {"height", RPCArg::Type::NUM, RPCArg::Default{-1}, "To estimate at the time of the given height."},
        },
        RPCResult{RPCResult::Type::NUM, "", "Hashes per second estimated"},
        RPCExamples{HelpCliCommand("getnetworkhashps", "") + HelpCurlCommand("getnetworkhashps", "")},
        [](const RPCMethod& self, const JSONRPCRequest& request) -> UniValue {
            ChainstateManager& chainman{EnsureAnyNodeChainman(request.context)};
            std::lock_guard lock{cs_main};
            const int height{self.ArgValue<int>(1)};
            const int nblocks{self.ArgValue<int>(0)};
            return GetNetworkHashPS(nblocks, height, chainman.ActiveChain());
        },
    };
}

RPCMethod getmininginfo()
{
    using RType = RPCResult::Type;
    return RPCMethod{
        "getmininginfo",
        "Returns a json object containing mining-related information.",
        {},
        RPCResult{
            RType::OBJ,
            "",
            "",
            {
                {RType::NUM, "blocks", "The height of the active chain"},
                {RType::NUM, "currentblockweight", /*optional=*/true, "The weight of the last assembled block, including the weight reserved for the header, the transaction count and the coinbase (only present if a block was ever assembled)"},
                {RType::NUM, "currentblocktx", /*optional=*/true, "The transactions of the last assembled block, the coinbase not counted (only present if a block was ever assembled)"},
                {RType::STR_HEX, "bits", "The tip's nBits, the compact form of its target"},
                {RType::NUM, "difficulty", "The tip's difficulty"},
                {RType::STR_HEX, "target", "The tip's target"},
                {RType::NUM, "networkhashps", "The estimated network hashes per second over the last 120 blocks"},
                {RType::NUM, "pooledtx", "The number of transactions in the mempool"},
                {RType::AMOUNT, "blockmintxfee", "Minimum feerate of packages selected for block inclusion in " + std::string{CURRENCY_UNIT} + "/kvB"},
                {RType::STR, "chain", "The network name (main, test, testnet4, signet, regtest)"},
                {RType::OBJ,
                 "next",
                 "The block that would follow the tip now",
                 {
                     {RType::NUM, "height", "Its height"},
                     {RType::STR_HEX, "bits", "Its nBits"},
                     {RType::NUM, "difficulty", "Its difficulty"},
                     {RType::STR_HEX, "target", "Its target"},
                 }},
                {RType::STR_HEX, "signet_challenge", /*optional=*/true, "The signet challenge script, hex-encoded (only present if the current network is a signet)"},
                NodeWarningsResult(),
            }},
        RPCExamples{HelpCliCommand("getmininginfo", "") + HelpCurlCommand("getmininginfo", "")},
        [](const RPCMethod&, const JSONRPCRequest& request) -> UniValue {
            node::NodeContext& node{EnsureAnyNodeContext(request.context)};
            const CTxMemPool& mempool{EnsureNodeMempool(node)};
            ChainstateManager& chainman{EnsureNodeChainman(node)};
            std::lock_guard lock{cs_main};
            const CChain& active_chain{chainman.ActiveChain()};
            const CBlockIndex& tip{*CHECK_NONFATAL(active_chain.Tip())};
            const uint256& pow_limit{chainman.GetConsensus().powLimit};

            UniValue result{UniValue::VOBJ};
            result.AppendKeyValue("blocks", active_chain.TipHeight());
            if (const std::optional<uint64_t> weight{node::BlockAssembler::last_block_weight.Get()}) result.AppendKeyValue("currentblockweight", *weight);
            if (const std::optional<uint64_t> count{node::BlockAssembler::last_block_tx_count.Get()}) result.AppendKeyValue("currentblocktx", *count);
            result.AppendKeyValue("bits", tinyformat::FormatToString("%08x", tip.nBits));
            result.AppendKeyValue("difficulty", GetBlockDifficulty(tip));
            result.AppendKeyValue("target", GetTarget(tip, pow_limit).ToHex());
            // The command itself with its defaults, so both always agree; cs_main is taken again inside.
            result.AppendKeyValue("networkhashps", getnetworkhashps().HandleRequest(request));
            result.AppendKeyValue("pooledtx", uint64_t{mempool.size()});

            node::BlockAssembler::Options assembler_options;
            node::ApplyArgsManOptions(EnsureNodeArgs(node), assembler_options);
            result.AppendKeyValue("blockmintxfee", AmountToUniValue(assembler_options.min_block_feerate.GetFeePerK()));
            result.AppendKeyValue("chain", ChainTypeName(chainman.GetParams().chainType));

            CBlockIndex next;
            PrepareNextBlockIndex(tip, chainman.GetConsensus(), next);
            UniValue next_block{UniValue::VOBJ};
            next_block.AppendKeyValue("height", next.nHeight);
            next_block.AppendKeyValue("bits", tinyformat::FormatToString("%08x", next.nBits));
            next_block.AppendKeyValue("difficulty", GetBlockDifficulty(next));
            next_block.AppendKeyValue("target", GetTarget(next, pow_limit).ToHex());
            result.AppendKeyValue("next", std::move(next_block));

            if (chainman.GetParams().chainType == ChainType::SIGNET) {
                result.AppendKeyValue("signet_challenge", HexEncode(chainman.GetConsensus().signetChallenge));
            }
            result.AppendKeyValue("warnings", node::FormatWarningsForRPC(*CHECK_NONFATAL(node.warnings), DeprecatedRPCEnabled("warnings")));
            return result;
        },
    };
}

RPCMethod prioritisetransaction()
{
    return RPCMethod{
        "prioritisetransaction",
        "Accepts the transaction into mined blocks at a higher (or lower) priority",
        {
            {"txid", RPCArg::Type::STR_HEX, RPCArg::Presence::REQUIRED, "The transaction id."},
            {"dummy", RPCArg::Type::NUM, RPCArg::Presence::MAY_OMIT,
             "API-Compatibility for previous API. Must be zero or null.\n"
             "                  DEPRECATED. For forward compatibility use named arguments and omit this parameter."},
            {"fee_delta", RPCArg::Type::NUM, RPCArg::Presence::REQUIRED,
             "The fee value (in zlettins) to add (or subtract, if negative).\n"
             "                  Note, that this value is not a fee rate. It is a value to modify absolute fee of the TX.\n"
             "                  The fee is not actually paid, only the algorithm for selecting transactions into a block\n"
             "                  considers the transaction as it would have paid a higher (or lower) fee."},
        },
        RPCResult{RPCResult::Type::BOOL, "", "Returns true"},
        RPCExamples{HelpCliCommand("prioritisetransaction", "\"txid\" 0.0 10000") + HelpCurlCommand("prioritisetransaction", "\"txid\", 0.0, 10000")},
        [](const RPCMethod& self, const JSONRPCRequest& request) -> UniValue {
            std::lock_guard lock{cs_main};
            const Txid txid{Txid::FromUint256(ParseHashParam(request.params[0], "txid"))};
            const std::optional<double> dummy{self.OptionalArgValue<double>(1)};
            const CAmount delta{request.params[2].GetInt<int64_t>()};
            if (dummy && *dummy != 0) {
                throw MakeJSONRPCErrorObject(RPC_INVALID_PARAMETER, "Priority is no longer supported, dummy argument to prioritisetransaction must be 0.");
            }

            CTxMemPool& mempool{EnsureAnyNodeMempool(request.context)};
            // A transaction not yet in the pool is never refused: its dust is judged when it arrives.
            const CTransactionRef tx{mempool.get(txid)};
            if (mempool.m_opts.require_standard && tx && !DustOutputIndexes(*tx, mempool.m_opts.dust_relay_feerate).empty()) {
                throw MakeJSONRPCErrorObject(RPC_INVALID_PARAMETER, "Priority is not supported for transactions with dust outputs.");
            }
            mempool.PrioritiseTransaction(txid, delta);
            return true;
        },
    };
}

RPCMethod getprioritisedtransactions()
{
    using RType = RPCResult::Type;
    return RPCMethod{
        "getprioritisedtransactions",
        "Returns a map of all user-created (see prioritisetransaction) fee deltas by txid, and whether the tx is present in mempool.",
        {},
        RPCResult{RType::OBJ_ANY_KEYS,
                  "",
                  "prioritisation keyed by txid",
                  {
                      {RType::OBJ,
                       "<transactionid>",
                       "",
                       {
                           {RType::NUM, "fee_delta", "transaction fee delta in zlettins"},
                           {RType::BOOL, "in_mempool", "whether this transaction is currently in mempool"},
                           {RType::NUM, "modified_fee", /*optional=*/true, "modified fee in zlettins. Only returned if in_mempool=true"},
                       }},
                  }},
        RPCExamples{HelpCliCommand("getprioritisedtransactions", "") + HelpCurlCommand("getprioritisedtransactions", "")},
        [](const RPCMethod&, const JSONRPCRequest& request) -> UniValue {
            node::NodeContext& node{EnsureAnyNodeContext(request.context)};
            const CTxMemPool& mempool{EnsureNodeMempool(node)};
            UniValue result{UniValue::VOBJ};
            for (const PriorityDeltaInfo& info : mempool.ListPriorityDeltas()) {
                UniValue entry{UniValue::VOBJ};
                entry.AppendKeyValue("fee_delta", info.delta);
                entry.AppendKeyValue("in_mempool", info.in_pool);
                if (info.in_pool) entry.AppendKeyValue("modified_fee", *CHECK_NONFATAL(info.fee_with_delta));
                result.AppendKeyValue(info.txid.ToUint256().ToHex(), std::move(entry));
            }
            return result;
        },
    };
}

} // namespace

namespace {

RPCResult GeneratedHashesResult()
{
    return RPCResult{RPCResult::Type::ARR, "", "hashes of blocks generated", {{RPCResult::Type::STR_HEX, "", "blockhash"}}};
}

RPCArg MaxTriesArg()
{
    return {"maxtries", RPCArg::Type::NUM, RPCArg::Default{DEFAULT_MAX_TRIES}, "How many nonce attempts the whole call may spend."};
}

/** The manager after the node context and the mining interface, each failing with its own error. */
struct GenerationObjects {
    interfaces::Mining& miner;
    ChainstateManager& chainman;
};

GenerationObjects EnsureGenerationObjects(const JSONRPCRequest& request)
{
    node::NodeContext& node{EnsureAnyNodeContext(request.context)};
    interfaces::Mining& miner{EnsureNodeMining(node)};
    return {miner, EnsureNodeChainman(node)};
}

RPCMethod generatetoaddress()
{
    return RPCMethod{
        "generatetoaddress",
        "Mine blocks at once, on the calling thread, paying their coinbase to an address; the answer comes once they are made.",
        {
            {"nblocks", RPCArg::Type::NUM, RPCArg::Presence::REQUIRED, "How many blocks to mine."},
            {"address", RPCArg::Type::STR, RPCArg::Presence::REQUIRED, "The address the coinbase of every block pays."},
            MaxTriesArg(),
        },
        GeneratedHashesResult(),
        RPCExamples{"\nGenerate 11 blocks to myaddress\n" + HelpCliCommand("generatetoaddress", "11 \"myaddress\"") +
                    "If a wallet is loaded, a fresh address for the mined coins comes from\n" + HelpCliCommand("getnewaddress", "")},
        [](const RPCMethod&, const JSONRPCRequest& request) -> UniValue {
            const int num_blocks{request.params[0].GetInt<int>()};
            // Read signed and widened: -1 leaves the budget practically unlimited.
            const uint64_t max_tries{request.params[2].IsNull() ? DEFAULT_MAX_TRIES
                                                                : static_cast<uint64_t>(int64_t{request.params[2].GetInt<int>()})};
            const CTxDestination destination{DecodeDestination(request.params[1].GetStr())};
            if (!IsValidDestination(destination)) throw MakeJSONRPCErrorObject(RPC_INVALID_ADDRESS_OR_KEY, "Error: Invalid address");

            const GenerationObjects objects{EnsureGenerationObjects(request)};
            return generateBlocks(objects.chainman, objects.miner, GetScriptForDestination(destination), num_blocks, max_tries);
        },
    };
}

RPCMethod generatetodescriptor()
{
    return RPCMethod{
        "generatetodescriptor",
        "Mine blocks at once, on the calling thread, paying their coinbase to the output a descriptor names.",
        {
            {"num_blocks", RPCArg::Type::NUM, RPCArg::Presence::REQUIRED, "How many blocks to mine."},
            {"descriptor", RPCArg::Type::STR, RPCArg::Presence::REQUIRED, "The descriptor of the output the coinbase of every block pays.", RPCArgOptions{.secret = true}},
            MaxTriesArg(),
        },
        GeneratedHashesResult(),
        RPCExamples{"\nGenerate 11 blocks to mydesc\n" + HelpCliCommand("generatetodescriptor", "11 \"mydesc\"")},
        [](const RPCMethod& self, const JSONRPCRequest& request) -> UniValue {
            const int num_blocks{self.ArgValue<int>(self.GetParamIndex("num_blocks"))};
            const uint64_t max_tries{self.ArgValue<uint64_t>(self.GetParamIndex("maxtries"))};
            CScript coinbase_output_script;
            std::string error;
            if (!getScriptFromDescriptor(self.ArgValue<std::string_view>(self.GetParamIndex("descriptor")), coinbase_output_script, error)) {
                throw MakeJSONRPCErrorObject(RPC_INVALID_ADDRESS_OR_KEY, error);
            }
            const GenerationObjects objects{EnsureGenerationObjects(request)};
            return generateBlocks(objects.chainman, objects.miner, coinbase_output_script, num_blocks, max_tries);
        },
    };
}

RPCMethod generate()
{
    return RPCMethod{
        "generate",
        "has been replaced by the -generate cli option. Refer to -help for more information.",
        {},
        {},
        RPCExamples{""},
        [](const RPCMethod& self, const JSONRPCRequest&) -> UniValue { throw MakeJSONRPCErrorObject(RPC_METHOD_NOT_FOUND, self.ToString()); },
    };
}

RPCMethod generatetoauthority()
{
    return RPCMethod{
        "generatetoauthority",
        "Mine blocks at once whose coinbase pays the miner-registry authority of this network, funding its approvals.\n"
        "Only available while the chain is below MinerRegistryHeight (the KYC enforcement block).\n"
        "After MinerRegistryHeight is reached this command is permanently disabled.",
        {
            {"nblocks", RPCArg::Type::NUM, RPCArg::Presence::REQUIRED, "How many blocks to mine."},
            MaxTriesArg(),
        },
        GeneratedHashesResult(),
        RPCExamples{"\nFund the authority address with 11 bootstrap blocks\n" + HelpCliCommand("generatetoauthority", "11")},
        [](const RPCMethod&, const JSONRPCRequest& request) -> UniValue {
            const int num_blocks{request.params[0].GetInt<int>()};
            const uint64_t max_tries{request.params[1].IsNull() ? DEFAULT_MAX_TRIES : request.params[1].GetInt<uint64_t>()};
            const GenerationObjects objects{EnsureGenerationObjects(request)};
            const Consensus::Params& consensus{objects.chainman.GetConsensus()};
            if (consensus.minerAuthorityAddress.empty()) {
                throw MakeJSONRPCErrorObject(RPC_INVALID_REQUEST, "No authority address configured for this network");
            }
            {
                std::lock_guard lock{cs_main};
                const int height{objects.chainman.ActiveChain().TipHeight()};
                if (height >= consensus.MinerRegistryHeight) {
                    throw MakeJSONRPCErrorObject(RPC_INVALID_REQUEST,
                                                 tinyformat::FormatToString("Bootstrap window closed: height %d >= MinerRegistryHeight %d. Use "
                                                                            "zeltar-authority.sh to approve miners normally.",
                                                                            height, consensus.MinerRegistryHeight));
                }
            }
            // Only the start of the call is judged: blocks past the window meet the registry rule in validation.
            const CTxDestination destination{DecodeAuthorityDestination(consensus.minerAuthorityAddress)};
            if (!IsValidDestination(destination)) {
                throw MakeJSONRPCErrorObject(RPC_INVALID_ADDRESS_OR_KEY, "Invalid authority address in chainparams: " + consensus.minerAuthorityAddress);
            }
            return generateBlocks(objects.chainman, objects.miner, GetScriptForDestination(destination), num_blocks, max_tries);
        },
    };
}


/** Keeps a listener registered for the life of the object, however the scope is left. */
class ScopedListener
{
public:
    ScopedListener(ValidationSignals& signals, std::shared_ptr<CValidationInterface> listener) : m_signals{signals}, m_listener{std::move(listener)}
    {
        m_signals.RegisterSharedValidationInterface(m_listener);
    }
    ~ScopedListener() { m_signals.UnregisterSharedValidationInterface(m_listener); }
    ScopedListener(const ScopedListener&) = delete;
    ScopedListener& operator=(const ScopedListener&) = delete;

private:
    ValidationSignals& m_signals;
    const std::shared_ptr<CValidationInterface> m_listener;
};

std::string BlockHex(const CBlock& block)
{
    DataStream stream;
    stream << TX_SER_WITH_WITNESS(block);
    return HexEncode(std::span{reinterpret_cast<const uint8_t*>(stream.data()), stream.size()});
}

/** An element of generateblock's list: a pool transaction by id (64 hex digits), else a raw transaction. */
CTransactionRef ChosenTransaction(const CTxMemPool& mempool, const std::string& text)
{
    if (text.size() == 64 && IsHexString(text)) {
        const std::optional<uint256> id{uint256::FromHex(text)};
        CTransactionRef tx{id ? mempool.get(Txid::FromUint256(*id)) : nullptr};
        if (!tx) throw MakeJSONRPCErrorObject(RPC_INVALID_ADDRESS_OR_KEY, tinyformat::FormatToString("Transaction %s not in mempool.", text));
        return tx;
    }
    CMutableTransaction decoded;
    if (!DecodeHexTransaction(decoded, text, /*try_no_witness=*/false, /*try_witness=*/true)) {
        throw MakeJSONRPCErrorObject(RPC_DESERIALIZATION_ERROR,
                                     tinyformat::FormatToString("Transaction decode failed for %s. Make sure the tx has at least one input.", text));
    }
    return MakeTransactionRef(std::move(decoded));
}

RPCMethod generateblock()
{
    return RPCMethod{
        "generateblock",
        "Mine a set of ordered transactions to a specified address or descriptor and return the block hash.\n"
        "Transaction fees are not collected in the block reward.",
        {
            {"output", RPCArg::Type::STR, RPCArg::Presence::REQUIRED, "The address or descriptor to send the newly generated coins to.", RPCArgOptions{.secret = true}},
            {"transactions",
             RPCArg::Type::ARR,
             RPCArg::Presence::REQUIRED,
             "An array of hex strings which are either txids or raw transactions.\n"
             "Txids must reference transactions currently in the mempool.\n"
             "All transactions must be valid and in valid order, otherwise the block will be rejected.",
             {
                 {"rawtx/txid", RPCArg::Type::STR_HEX, RPCArg::Presence::MAY_OMIT, ""},
             }},
            {"submit", RPCArg::Type::BOOL, RPCArg::Default{true}, "Whether to submit the block before the RPC call returns or to return it as hex."},
        },
        RPCResult{RPCResult::Type::OBJ, "", "",
                  {
                      {RPCResult::Type::STR_HEX, "hash", "hash of generated block"},
                      {RPCResult::Type::STR_HEX, "hex", /*optional=*/true, "hex of generated block, only present when submit=false"},
                  }},
        RPCExamples{"\nGenerate a block to myaddress, with txs rawtx and mempool_txid\n" +
                    HelpCliCommand("generateblock", R"("myaddress" '["rawtx", "mempool_txid"]')")},
        [](const RPCMethod& self, const JSONRPCRequest& request) -> UniValue {
            const std::string& output{request.params[0].GetStr()};
            CScript coinbase_output_script;
            std::string error;
            if (!getScriptFromDescriptor(output, coinbase_output_script, error)) {
                const CTxDestination destination{DecodeDestination(output)};
                if (!IsValidDestination(destination)) throw MakeJSONRPCErrorObject(RPC_INVALID_ADDRESS_OR_KEY, "Error: Invalid address or descriptor");
                coinbase_output_script = GetScriptForDestination(destination);
            }

            node::NodeContext& node{EnsureAnyNodeContext(request.context)};
            interfaces::Mining& miner{EnsureNodeMining(node)};
            const CTxMemPool& mempool{EnsureNodeMempool(node)};
            std::vector<CTransactionRef> transactions;
            for (const UniValue& element : request.params[1].GetValues()) transactions.push_back(ChosenTransaction(mempool, element.GetStr()));
            const bool submit{self.ArgValue<bool>(self.GetParamIndex("submit"))};
            ChainstateManager& chainman{EnsureNodeChainman(node)};

            CBlock block;
            {
                // One tip from the template to the end of the validity test.
                std::lock_guard lock{cs_main};
                std::unique_ptr<interfaces::BlockTemplate> block_template{miner.createNewBlock(
                    {
                        .use_mempool = false,
                        .coinbase_output_max_additional_sigops = 400,
                        .coinbase_output_script = coinbase_output_script,
                        .pad_coinbase_script = true,
                        .test_block_validity = true,
                    },
                    /*cooldown=*/false)};
                CHECK_NONFATAL(block_template);
                block = block_template->templateBlock();
                block_template.reset();
                CHECK_NONFATAL(block.vtx.size() == 1);

                // The coinbase stays as built for an empty block: it claims none of these fees.
                block.vtx.insert(block.vtx.end(), transactions.begin(), transactions.end());
                node::RebuildWitnessCommitment(block, chainman);
                const BlockValidationState state{TestBlockValidity(chainman.ActiveChainstate(), block, /*check_pow=*/false, /*check_merkle_root=*/false)};
                if (!state.IsValid()) throw MakeJSONRPCErrorObject(RPC_VERIFY_ERROR, "TestBlockValidity failed: " + state.ToString());
            }

            uint64_t max_tries{DEFAULT_MAX_TRIES};
            std::shared_ptr<const CBlock> block_out;
            if (!SearchBlockNonce(chainman, std::move(block), max_tries, block_out, submit) || !block_out) {
                throw MakeJSONRPCErrorObject(RPC_MISC_ERROR, "Failed to make block.");
            }
            UniValue answer{UniValue::VOBJ};
            answer.AppendKeyValue("hash", block_out->GetHash().ToHex());
            if (!submit) answer.AppendKeyValue("hex", BlockHex(*block_out));
            return answer;
        },
    };
}

RPCMethod submitblock()
{
    return RPCMethod{
        "submitblock",
        "Attempts to submit new block to network.\n"
        "See the KEP 22 document for the full specification.",
        {
            {"hexdata", RPCArg::Type::STR_HEX, RPCArg::Presence::REQUIRED, "the hex-encoded block data to submit"},
            {"dummy", RPCArg::Type::STR, RPCArg::DefaultText{"ignored"}, "dummy value, for compatibility with KEP22. This value is ignored."},
        },
        {
            RPCResult{"If the block was accepted", RPCResult::Type::NULL_VALUE, "", ""},
            RPCResult{"Otherwise", RPCResult::Type::STR, "", "According to KEP22"},
        },
        RPCExamples{HelpCliCommand("submitblock", "\"mydata\"") + HelpCurlCommand("submitblock", "\"mydata\"")},
        [](const RPCMethod&, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CBlock> block{std::make_shared<CBlock>()};
            // No shape check: a block without a coinbase meets validation's own reject reason.
            if (!DecodeHexBlock(*block, request.params[0].GetStr())) throw MakeJSONRPCErrorObject(RPC_DESERIALIZATION_ERROR, "Block decode failed");
            ChainstateManager& chainman{EnsureAnyNodeChainman(request.context)};
            {
                std::lock_guard lock{cs_main};
                if (const CBlockIndex* previous{chainman.m_blockman.LookupBlockIndex(block->hashPrevBlock)}) {
                    chainman.FillCoinbaseWitnessNonce(*block, previous);
                }
            }

            const auto catcher{std::make_shared<submitblock_StateCatcher>(block->GetHash())};
            bool new_block{false};
            bool accepted;
            {
                // The manager's options are fixed at construction, so one check covers the unregistration too.
                const ScopedListener registration{*CHECK_NONFATAL(chainman.m_options.signals), catcher};
                accepted = chainman.ProcessNewBlock(block, /*force_processing=*/true, /*min_pow_checked=*/true, &new_block);
            }
            if (accepted && !new_block) return "duplicate";
            const submitblock_StateCatcher::CheckedOutcome outcome{catcher->Outcome()};
            if (!outcome.found) return "inconclusive";
            return ValidationResultToUniValue(outcome.state);
        },
    };
}

RPCMethod submitheader()
{
    return RPCMethod{
        "submitheader",
        "Decode the given hexdata as a header and submit it as a candidate chain tip if valid.\n"
        "Throws when the header is invalid.",
        {
            {"hexdata", RPCArg::Type::STR_HEX, RPCArg::Presence::REQUIRED, "the hex-encoded block header data"},
        },
        RPCResult{RPCResult::Type::NULL_VALUE, "", "None"},
        RPCExamples{HelpCliCommand("submitheader", "\"aabbcc\"") + HelpCurlCommand("submitheader", "\"aabbcc\"")},
        [](const RPCMethod&, const JSONRPCRequest& request) -> UniValue {
            CBlockHeader header;
            if (!DecodeHexBlockHeader(header, request.params[0].GetStr())) {
                throw MakeJSONRPCErrorObject(RPC_DESERIALIZATION_ERROR, "Block header decode failed");
            }
            ChainstateManager& chainman{EnsureAnyNodeChainman(request.context)};
            {
                std::lock_guard lock{cs_main};
                if (!chainman.m_blockman.LookupBlockIndex(header.hashPrevBlock)) {
                    throw MakeJSONRPCErrorObject(RPC_VERIFY_ERROR, "Must submit previous header (" + header.hashPrevBlock.ToHex() + ") first");
                }
            }
            BlockValidationState state;
            // The state decides; the returned flag says the same.
            chainman.ProcessNewBlockHeaders({&header, 1}, /*min_pow_checked=*/true, state);
            if (state.IsValid()) return UniValue{};
            if (state.IsError()) throw MakeJSONRPCErrorObject(RPC_VERIFY_ERROR, state.ToString());
            throw MakeJSONRPCErrorObject(RPC_VERIFY_ERROR, state.GetRejectReason());
        },
    };
}

} // namespace

std::span<const CRPCCommand> MiningRPCCommands()
{
    // Rows in this order: getnetworkhashps, getmininginfo, prioritisetransaction,
    // getprioritisedtransactions and getblocktemplate (all "mining") come before submitblock.
    static const CRPCCommand commands[]{
        {"mining", &getnetworkhashps},
        {"mining", &getmininginfo},
        {"mining", &prioritisetransaction},
        {"mining", &getprioritisedtransactions},
        {"mining", &getblocktemplate},
        {"mining", &submitblock},
        {"mining", &submitheader},
        {"hidden", &generatetoaddress},
        {"hidden", &generatetodescriptor},
        {"hidden", &generateblock},
        {"hidden", &generate},
        {"mining", &generatetoauthority},
    };
    return commands;
}

void RegisterMiningCommands(CRPCTable& table)
{
    for (const CRPCCommand& command : MiningRPCCommands()) table.appendCommand(command.name, &command);
}
