// The mining command group: its table, the generation engine, the commands that mine blocks on
// demand (to an address, a descriptor, the registry authority while the chain is below the registry
// height, or one block of chosen transactions) and the submission of blocks and headers found
// outside the node. Handlers run on RPC worker threads; cs_main is never held while mining.
#include <rpc/mining.h>

#include <addresstype.h>
#include <chain.h>
#include <consensus/merkle.h>
#include <consensus/validation.h>
#include <core_io.h>
#include <crypto/hex_base.h>
#include <interfaces/mining.h>
#include <key_io.h>
#include <node/context.h>
#include <node/miner.h>
#include <node/types.h>
#include <pow.h>
#include <primitives/block.h>
#include <primitives/transaction.h>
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
#include <util/strencodings.h>
#include <validation.h>
#include <validationinterface.h>

#include <univalue.h>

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
    const std::vector<std::unique_ptr<Descriptor>> descs{ParseDescriptor(descriptor, key_provider, error, /*require_checksum=*/false)};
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
            {"descriptor", RPCArg::Type::STR, RPCArg::Presence::REQUIRED, "The descriptor of the output the coinbase of every block pays."},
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
            const CTxDestination destination{DecodeDestination(consensus.minerAuthorityAddress)};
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
            {"output", RPCArg::Type::STR, RPCArg::Presence::REQUIRED, "The address or descriptor to send the newly generated coins to."},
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
