// The mining command group: its table, the generation engine and the commands that mine blocks
// on demand (to an address, a descriptor, or the registry authority while the chain is below the
// registry height). Handlers run on RPC worker threads and take cs_main only for a height read.
#include <rpc/mining.h>

#include <addresstype.h>
#include <chain.h>
#include <consensus/merkle.h>
#include <interfaces/mining.h>
#include <key_io.h>
#include <node/context.h>
#include <node/types.h>
#include <pow.h>
#include <primitives/block.h>
#include <rpc/protocol.h>
#include <rpc/register.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <rpc/server_util.h>
#include <rpc/util.h>
#include <script/descriptor.h>
#include <script/script.h>
#include <script/signingprovider.h>
#include <tinyformat.h>
#include <util/check.h>
#include <validation.h>

#include <univalue.h>

#include <limits>
#include <memory>
#include <mutex>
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

} // namespace

std::span<const CRPCCommand> MiningRPCCommands()
{
    // Rows in this order: getnetworkhashps, getmininginfo, prioritisetransaction,
    // getprioritisedtransactions, getblocktemplate, submitblock, submitheader (all "mining") come
    // before the generation commands, and generateblock ("hidden") between generatetodescriptor and generate.
    static const CRPCCommand commands[]{
        {"hidden", &generatetoaddress},
        {"hidden", &generatetodescriptor},
        {"hidden", &generate},
        {"mining", &generatetoauthority},
    };
    return commands;
}

void RegisterMiningCommands(CRPCTable& table)
{
    for (const CRPCCommand& command : MiningRPCCommands()) table.appendCommand(command.name, &command);
}
