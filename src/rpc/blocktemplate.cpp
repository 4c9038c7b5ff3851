// The handler of getblocktemplate in the order a request meets it: the request object, the proposal
// branch, the main-network preconditions, the long-poll wait (the only step without cs_main), the
// client's rules, the shared template cache and the rendering of a per-request copy of its block.
#include <rpc/blocktemplate.h>

#include <arith_uint256.h>
#include <chain.h>
#include <chainparams.h>
#include <consensus/consensus.h>
#include <consensus/params.h>
#include <consensus/validation.h>
#include <core_io.h>
#include <crypto/hex_base.h>
#include <interfaces/mining.h>
#include <interfaces/types.h>
#include <net_node.h>
#include <node/context.h>
#include <node/miner.h>
#include <node/types.h>
#include <policy/virtual_size.h>
#include <primitives/block.h>
#include <primitives/transaction.h>
#include <rpc/mining.h>
#include <rpc/protocol.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <rpc/server_util.h>
#include <rpc/util.h>
#include <script/script.h>
#include <tinyformat.h>
#include <txmempool.h>
#include <uint256.h>
#include <util/check.h>
#include <util/strencodings.h>
#include <util/time.h>
#include <validation.h>
#include <versionbits.h>

#include <univalue.h>

#include <initializer_list>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

BlockTemplateCache::BlockTemplateCache() = default;
BlockTemplateCache::~BlockTemplateCache() = default;

namespace {

/** The serialised-size limit of a block once segregated witness is active. */
constexpr int64_t MAX_BLOCK_SERIALIZED_SIZE{4'000'000};

/** A cached template is reused while the pool changes for at most this many seconds. */
constexpr int64_t TEMPLATE_REUSE_SECONDS{5};

constexpr double FIRST_LONG_POLL_WAIT_MS{60000};
constexpr double NEXT_LONG_POLL_WAIT_MS{10000};

/** Template options of every build: a placeholder coinbase, since the miner builds its own. */
node::BlockCreateOptions TemplateOptions()
{
    return {
        .use_mempool = true,
        .block_reserved_weight = std::nullopt,
        .coinbase_output_max_additional_sigops = 400,
        .coinbase_output_script = CScript() << OP_TRUE,
        .pad_coinbase_script = true,
        .test_block_validity = false,
    };
}

/** A deployment's name as clients see it: a rule the client must understand carries a leading "!". */
std::string TemplateRuleName(const std::string& name, const TemplateRuleInfo& info)
{
    return info.optional_rule ? name : "!" + name;
}

std::string BlockStatusAnswer(const CBlockIndex& index)
{
    if (index.nStatus & BLOCK_FAILED_VALID) return "duplicate-invalid";
    if ((index.nStatus & BLOCK_VALID_MASK) >= BLOCK_VALID_SCRIPTS) return "duplicate";
    return "duplicate-inconclusive";
}

/** The proposal branch: whether the caller's block would connect on the tip, proof of work aside. */
UniValue CheckBlockProposal(const UniValue& request_object, ChainstateManager& chainman)
{
    const UniValue& data{request_object.FindValue("data")};
    if (!data.IsStr()) throw MakeJSONRPCErrorObject(RPC_TYPE_ERROR, "Missing data String key for proposal");
    CBlock block;
    if (!DecodeHexBlock(block, data.GetStr())) throw MakeJSONRPCErrorObject(RPC_DESERIALIZATION_ERROR, "Block decode failed");
    const uint256 hash{block.GetHash()};

    // One tip from the duplicate test to the end of the validity test, which relies on the lock.
    std::lock_guard lock{cs_main};
    if (const CBlockIndex* known{chainman.m_blockman.LookupBlockIndex(hash)}) return BlockStatusAnswer(*known);
    return ValidationResultToUniValue(TestBlockValidity(chainman.ActiveChainstate(), block, /*check_pow=*/false, /*check_merkle_root=*/true));
}

/** What a template-mode request asks for, read from its only argument. */
struct TemplateRequest {
    std::string mode{"template"};
    UniValue longpollid;
    std::set<std::string> client_rules;
};

/** The watched block and counter of a long poll. */
struct LongPollTarget {
    uint256 block;
    uint32_t tx_updates;
};

LongPollTarget ParseLongPollId(const UniValue& longpollid, const uint256& tip, const BlockTemplateCache& cache)
{
    if (!longpollid.IsStr()) return {tip, cache.template_tx_updates};
    const std::string& text{longpollid.GetStr()};
    const uint256 block{ParseHashParam(UniValue{text.substr(0, 64)}, "longpollid")};
    // The hash is 64 characters long once parsed, so the rest starts at 64.
    const int64_t counter{ParseIntSaturating<int64_t>(std::string_view{text}.substr(64))};
    return {block, static_cast<uint32_t>(counter)};
}

/**
 * Waits without cs_main until the tip moves away from the watched block, the pool's counter moves
 * away from the watched one or the node stops; no overall limit. The counter is compared only
 * after a wait has returned.
 */
void WaitForLongPoll(std::unique_lock<RecursiveMutex>& lock, interfaces::Mining& miner, const CTxMemPool& mempool, const LongPollTarget& target)
{
    lock.unlock();
    node::MillisecondsDouble timeout{FIRST_LONG_POLL_WAIT_MS};
    while (IsRPCRunning()) {
        const std::optional<interfaces::BlockRef> tip{miner.waitTipChanged(target.block, timeout)};
        if (!tip || tip->hash != target.block) break;
        if (mempool.TransactionsUpdatedCount() != target.tx_updates) break;
        timeout = node::MillisecondsDouble{NEXT_LONG_POLL_WAIT_MS};
    }
    lock.lock();
}

UniValue TransactionEntries(const CBlock& block, interfaces::BlockTemplate& block_template, bool pre_segwit)
{
    const std::vector<CAmount> fees{block_template.txFees()};
    const std::vector<int64_t> sigops{block_template.txSigOps()};
    UniValue transactions{UniValue::VARR};
    transactions.Reserve(block.vtx.size());
    std::map<Txid, size_t> positions;
    for (size_t i{0}; i < block.vtx.size(); ++i) {
        const CTransaction& tx{*block.vtx[i]};
        positions.try_emplace(tx.GetHash(), i);
        if (tx.IsCoinBase()) continue;

        UniValue entry{UniValue::VOBJ};
        entry.AppendKeyValue("data", EncodeHexTransaction(tx));
        entry.AppendKeyValue("txid", tx.GetHash().ToUint256().ToHex());
        entry.AppendKeyValue("hash", tx.GetWitnessHash().ToUint256().ToHex());
        UniValue depends{UniValue::VARR};
        for (const CTxIn& in : tx.vin) {
            // Block position equals the 1-based place in "transactions": the coinbase holds 0.
            if (const auto found{positions.find(in.prevout.hash)}; found != positions.end()) depends.PushBack(static_cast<uint64_t>(found->second));
        }
        entry.AppendKeyValue("depends", std::move(depends));
        entry.AppendKeyValue("fee", fees.at(i - 1));
        int64_t nTxSigOps{sigops.at(i - 1)};
        if (pre_segwit) {
            CHECK_NONFATAL(nTxSigOps % WITNESS_SCALE_FACTOR == 0);
            nTxSigOps /= WITNESS_SCALE_FACTOR;
        }
        entry.AppendKeyValue("sigops", nTxSigOps);
        entry.AppendKeyValue("weight", int64_t{TransactionWeight(tx)});
        transactions.PushBack(std::move(entry));
    }
    return transactions;
}

/** Reuses the cached template or rebuilds it; the block it builds on. The caller holds cs_main. */
const CBlockIndex& RefreshTemplate(BlockTemplateCache& cache, interfaces::Mining& miner, ChainstateManager& chainman, const CTxMemPool& mempool,
                                   const uint256& tip)
{
    // The counter first: the clock is read only when the pool changed.
    const bool reusable{cache.pindexPrev && cache.pindexPrev->GetBlockHash() == tip &&
                        (mempool.TransactionsUpdatedCount() == cache.template_tx_updates ||
                         GetTimeSeconds() - cache.template_time <= TEMPLATE_REUSE_SECONDS)};
    if (!reusable) {
        // Cleared first, so that a builder that throws leaves nothing usable behind.
        cache.pindexPrev = nullptr;
        cache.template_tx_updates = mempool.TransactionsUpdatedCount();
        const CBlockIndex* pindexPrevNew{chainman.m_blockman.LookupBlockIndex(tip)};
        cache.template_time = GetTimeSeconds();
        std::unique_ptr<interfaces::BlockTemplate>& block_template{cache.block_template};
        block_template = miner.createNewBlock(TemplateOptions(), /*cooldown=*/false);
        CHECK_NONFATAL(block_template);
        // The entries depend on the template and its height only, so every answer until the next
        // rebuild shares one rendering of them.
        const bool pre_segwit{CHECK_NONFATAL(pindexPrevNew)->nHeight + 1 < chainman.GetConsensus().segwitHeight};
        cache.transactions = UniValue::Frozen(TransactionEntries(block_template->templateBlock(), *block_template, pre_segwit));
        cache.pindexPrev = pindexPrevNew;
    }
    const CBlockIndex* pindexPrev{cache.pindexPrev};
    return *CHECK_NONFATAL(pindexPrev);
}

void ClearVersionBits(CBlock& block, uint32_t mask) { block.nVersion = static_cast<int32_t>(static_cast<uint32_t>(block.nVersion) & ~mask); }
void SetVersionBits(CBlock& block, uint32_t mask) { block.nVersion = static_cast<int32_t>(static_cast<uint32_t>(block.nVersion) | mask); }

UniValue StringArray(std::initializer_list<const char*> texts)
{
    UniValue array{UniValue::VARR};
    for (const char* text : texts) array.PushBack(std::string{text});
    return array;
}

/** The template object of a copy of the cached block, adjusted for this request. Under cs_main. */
UniValue RenderTemplate(const BlockTemplateCache& cache, ChainstateManager& chainman, const CBlockIndex& pindexPrev, const uint256& tip,
                        const std::set<std::string>& client_rules)
{
    interfaces::BlockTemplate& block_template{*cache.block_template};
    const Consensus::Params& consensus{chainman.GetConsensus()};
    CBlock block{block_template.templateBlock()};
    node::UpdateTime(block, consensus, &pindexPrev);
    block.nNonce = 0;
    const int height{pindexPrev.nHeight + 1};
    const bool pre_segwit{height < consensus.segwitHeight};

    UniValue rules{StringArray({"csv"})};
    if (!pre_segwit) {
        rules.PushBack("!segwit");
        rules.PushBack("taproot");
    }
    if (consensus.signetBlocks) rules.PushBack("!signet");

    UniValue vbavailable{UniValue::VOBJ};
    const auto client_knows{[&](const std::string& name, const TemplateRuleInfo& info) { return info.optional_rule || client_rules.contains(name); }};
    const TemplateDeploymentStatus status{chainman.m_versionbitscache.TemplateStatusFor(pindexPrev, chainman.GetParams())};
    for (const auto& [name, info] : status.signalling) {
        vbavailable.AppendKeyValue(TemplateRuleName(name, info), info.bit);
        if (!client_knows(name, info)) ClearVersionBits(block, info.mask);
    }
    for (const auto& [name, info] : status.locked_in) {
        SetVersionBits(block, info.mask);
        vbavailable.AppendKeyValue(TemplateRuleName(name, info), info.bit);
        if (!client_knows(name, info)) ClearVersionBits(block, info.mask);
    }
    for (const auto& [name, info] : status.active) {
        rules.PushBack(TemplateRuleName(name, info));
        if (!client_knows(name, info)) {
            throw MakeJSONRPCErrorObject(RPC_INVALID_PARAMETER, tinyformat::FormatToString("Support for '%s' rule requires explicit client support", name));
        }
    }

    int64_t nSigOpLimit{MAX_BLOCK_SIGOPS_COST};
    int64_t nSizeLimit{MAX_BLOCK_SERIALIZED_SIZE};
    if (pre_segwit) {
        CHECK_NONFATAL(nSigOpLimit % WITNESS_SCALE_FACTOR == 0);
        nSigOpLimit /= WITNESS_SCALE_FACTOR;
        CHECK_NONFATAL(nSizeLimit % WITNESS_SCALE_FACTOR == 0);
        nSizeLimit /= WITNESS_SCALE_FACTOR;
    }

    UniValue result{UniValue::VOBJ};
    result.AppendKeyValue("capabilities", StringArray({"proposal"}));
    result.AppendKeyValue("version", int64_t{block.nVersion});
    result.AppendKeyValue("rules", std::move(rules));
    result.AppendKeyValue("vbavailable", std::move(vbavailable));
    result.AppendKeyValue("vbrequired", 0);
    result.AppendKeyValue("previousblockhash", block.hashPrevBlock.ToHex());
    result.AppendKeyValue("transactions", cache.transactions);
    result.AppendKeyValue("coinbaseaux", UniValue{UniValue::VOBJ});
    result.AppendKeyValue("coinbasevalue", block.vtx.at(0)->vout.at(0).nValue);
    result.AppendKeyValue("longpollid", tip.ToHex() + tinyformat::FormatToString("%u", cache.template_tx_updates));
    result.AppendKeyValue("target", arith_uint256{}.SetFromCompact(block.nBits).ToHex());
    result.AppendKeyValue("mintime", node::MinimumTemplateTime(&pindexPrev, consensus.powTargetTimespan / consensus.powTargetSpacing));
    result.AppendKeyValue("mutable", StringArray({"time", "transactions", "prevblock"}));
    result.AppendKeyValue("noncerange", "00000000ffffffff");
    result.AppendKeyValue("sigoplimit", nSigOpLimit);
    result.AppendKeyValue("sizelimit", nSizeLimit);
    if (!pre_segwit) result.AppendKeyValue("weightlimit", int64_t{MAX_BLOCK_WEIGHT});
    result.AppendKeyValue("curtime", int64_t{block.nTime});
    result.AppendKeyValue("bits", tinyformat::FormatToString("%08x", block.nBits));
    result.AppendKeyValue("height", height);
    if (consensus.signetBlocks) result.AppendKeyValue("signet_challenge", HexEncode(consensus.signetChallenge));
    const node::CoinbaseTemplate coinbase{block_template.coinbaseTemplate()};
    if (!coinbase.required_outputs.empty()) {
        CHECK_NONFATAL(coinbase.required_outputs.size() == 1);
        const CScript& script{coinbase.required_outputs[0].scriptPubKey};
        result.AppendKeyValue("default_witness_commitment", HexEncode(std::span<const uint8_t>{script.data(), script.size()}));
    }
    return result;
}

TemplateRequest ReadTemplateRequest(const UniValue& request_object)
{
    TemplateRequest request;
    const UniValue& mode{request_object.FindValue("mode")};
    if (mode.IsStr()) {
        request.mode = mode.GetStr();
    } else if (!mode.IsNull()) {
        throw MakeJSONRPCErrorObject(RPC_INVALID_PARAMETER, "Invalid mode");
    }
    request.longpollid = request_object.FindValue("longpollid");
    return request;
}

void ReadClientRules(const UniValue& request_object, TemplateRequest& request)
{
    const UniValue& rules{request_object.FindValue("rules")};
    if (!rules.IsArray()) return;
    for (const UniValue& rule : rules.GetValues()) request.client_rules.insert(rule.GetStr());
}

UniValue AnswerRequest(const JSONRPCRequest& json_request, BlockTemplateCache& cache)
{
    node::NodeContext& node{EnsureAnyNodeContext(json_request.context)};
    ChainstateManager& chainman{EnsureNodeChainman(node)};
    interfaces::Mining& miner{EnsureNodeMining(node)};

    TemplateRequest request;
    const UniValue& argument{json_request.params[0]};
    if (!argument.IsNull()) {
        const UniValue& request_object{argument.GetObj()};
        request = ReadTemplateRequest(request_object);
        if (request.mode == "proposal") return CheckBlockProposal(request_object, chainman);
        ReadClientRules(request_object, request);
    }
    if (request.mode != "template") throw MakeJSONRPCErrorObject(RPC_INVALID_PARAMETER, "Invalid mode");

    if (!miner.isTestChain()) {
        const CConnman& connman{EnsureNodeConnman(node)};
        if (connman.GetNodeCount(ConnectionDirection::Both) == 0) {
            throw MakeJSONRPCErrorObject(RPC_CLIENT_NOT_CONNECTED, "Zeltar Core is not connected!");
        }
        if (miner.isInitialBlockDownload()) {
            throw MakeJSONRPCErrorObject(RPC_CLIENT_IN_INITIAL_DOWNLOAD, "Zeltar Core is in initial sync and waiting for blocks...");
        }
    }
    const CTxMemPool& mempool{EnsureNodeMempool(node)};

    std::unique_lock lock{cs_main};
    uint256 tip{CHECK_NONFATAL(miner.getTip())->hash};
    if (!request.longpollid.IsNull()) {
        const LongPollTarget target{ParseLongPollId(request.longpollid, tip, cache)};
        WaitForLongPoll(lock, miner, mempool, target);
        // Other requests may have moved the tip or rebuilt the cache meanwhile.
        tip = CHECK_NONFATAL(miner.getTip())->hash;
        // A stop request wakes the wait before the server is marked stopped: either ends the poll.
        if (!IsRPCRunning() || chainman.m_interrupt) throw MakeJSONRPCErrorObject(RPC_CLIENT_NOT_CONNECTED, "Shutting down");
    }

    const Consensus::Params& consensus{chainman.GetConsensus()};
    if (consensus.signetBlocks && !request.client_rules.contains("signet")) {
        throw MakeJSONRPCErrorObject(RPC_INVALID_PARAMETER,
                                     "getblocktemplate must be called with the signet rule set (call with {\"rules\": [\"segwit\", \"signet\"]})");
    }
    if (!request.client_rules.contains("segwit")) {
        throw MakeJSONRPCErrorObject(RPC_INVALID_PARAMETER, "getblocktemplate must be called with the segwit rule set (call with {\"rules\": [\"segwit\"]})");
    }

    const CBlockIndex& pindexPrev{RefreshTemplate(cache, miner, chainman, mempool, tip)};
    return RenderTemplate(cache, chainman, pindexPrev, tip, request.client_rules);
}

RPCResult TemplateResult()
{
    using Type = RPCResult::Type;
    return RPCResult{
        "Otherwise",
        Type::OBJ,
        "",
        "",
        {
            {Type::NUM, "version", "The block version to mine, with the version bits this client should set"},
            {Type::ARR, "rules", "The rules in force for the next block; a leading '!' marks one the client must understand", {{Type::STR, "", "A rule name (KEP 9)"}}},
            {Type::OBJ_ANY_KEYS, "vbavailable", "The deployments signalling or locked in (KEP 9), by rule name", {{Type::NUM, "rulename", "The deployment's version bit"}}},
            {Type::ARR, "capabilities", "The server's features", {{Type::STR, "value", "A feature, here 'proposal'"}}},
            {Type::NUM, "vbrequired", "Version bits the server requires in submitted blocks (always 0)"},
            {Type::STR, "previousblockhash", "The hash of the current tip, the block to build on"},
            {Type::ARR,
             "transactions",
             "The transactions after the coinbase, in block order",
             {{Type::OBJ,
               "",
               "",
               {
                   {Type::STR_HEX, "data", "The transaction with its witness data, hex-encoded"},
                   {Type::STR_HEX, "txid", "The transaction id (hash without witness data)"},
                   {Type::STR_HEX, "hash", "The witness hash"},
                   {Type::ARR, "depends", "The earlier transactions of this list that this one spends from", {{Type::NUM, "", "A 1-based position in 'transactions', once per input spending from it"}}},
                   {Type::NUM, "fee", "The transaction's fee in zlettins"},
                   {Type::NUM, "sigops", "The transaction's signature-operation cost as the block limit counts it"},
                   {Type::NUM, "weight", "The transaction's weight as the block limit counts it"},
               }}}},
            {Type::OBJ_ANY_KEYS, "coinbaseaux", "Data for the coinbase's input script (none)", {{Type::STR_HEX, "key", "The data"}}},
            {Type::NUM, "coinbasevalue", "The most the coinbase may claim: the block subsidy plus the transactions' fees, in zlettins"},
            {Type::STR, "longpollid", "Pass it back as \"longpollid\" to wait for the next change of this template"},
            {Type::STR, "target", "The hash target the block must meet"},
            {Type::TIMESTAMP, "mintime", "The earliest time the next block may carry, expressed in " + UNIX_EPOCH_TIME + ". Adjusted for the proposed KEP94 timewarp rule."},
            {Type::ARR, "mutable", "What the client may change in the template", {{Type::STR, "value", "'time', 'transactions' or 'prevblock'"}}},
            {Type::STR_HEX, "noncerange", "The range of valid nonces"},
            {Type::NUM, "sigoplimit", "The signature-operation limit of a block"},
            {Type::NUM, "sizelimit", "The size limit of a block"},
            {Type::NUM, "weightlimit", /*optional=*/true, "The weight limit of a block, with segregated witness active"},
            {Type::TIMESTAMP, "curtime", "The time for the block now, expressed in " + UNIX_EPOCH_TIME + ". Adjusted for the proposed KEP94 timewarp rule."},
            {Type::STR, "bits", "The compact target of the next block"},
            {Type::NUM, "height", "The height of the next block"},
            {Type::STR_HEX, "signet_challenge", /*optional=*/true, "The signet's challenge script, on a signet only"},
            {Type::STR_HEX, "default_witness_commitment", /*optional=*/true, "The witness commitment output script of the unchanged template"},
        }};
}

} // namespace

RPCMethod BlockTemplateMethod(BlockTemplateCache& cache)
{
    return RPCMethod{
        "getblocktemplate",
        "Returns what mining software needs to build the next block on the current tip.\n"
        "A 'mode' key in the request selects the default 'template' request or a 'proposal', the check of a block the caller built.\n"
        "The KEP 22, 23, 9 and 145 documents describe the protocol.",
        {
            {"template_request",
             RPCArg::Type::OBJ,
             RPCArg::Presence::REQUIRED,
             "Format of the template",
             {
                 {"mode", RPCArg::Type::STR, RPCArg::Presence::MAY_OMIT, "\"template\" or \"proposal\" (see KEP 23), or omitted"},
                 {"capabilities",
                  RPCArg::Type::ARR,
                  RPCArg::Presence::MAY_OMIT,
                  "The features the client supports",
                  {
                      {"str", RPCArg::Type::STR, RPCArg::Presence::MAY_OMIT, "A feature, e.g. 'longpoll', 'coinbasevalue', 'proposal', 'serverlist', 'workid'"},
                  }},
                 {"rules",
                  RPCArg::Type::ARR,
                  RPCArg::Presence::REQUIRED,
                  "The rules the client supports",
                  {
                      {"segwit", RPCArg::Type::STR, RPCArg::Presence::REQUIRED, "(literal) declares segregated-witness support"},
                      {"str", RPCArg::Type::STR, RPCArg::Presence::MAY_OMIT, "Another soft-fork deployment the client supports"},
                  }},
                 {"longpollid", RPCArg::Type::STR, RPCArg::Presence::MAY_OMIT, "Wait to answer until the template would differ from the one that carried this id"},
                 {"data", RPCArg::Type::STR_HEX, RPCArg::Presence::MAY_OMIT, "The proposed block, hex-encoded; only for mode \"proposal\""},
             }},
        },
        {
            RPCResult{"If the proposal was accepted with mode=='proposal'", RPCResult::Type::NULL_VALUE, "", ""},
            RPCResult{"If the proposal was not accepted with mode=='proposal'", RPCResult::Type::STR, "", "According to KEP22"},
            TemplateResult(),
        },
        RPCExamples{HelpCliCommand("getblocktemplate", "'{\"rules\": [\"segwit\"]}'") +
                    HelpCurlCommand("getblocktemplate", "{\"rules\": [\"segwit\"]}")},
        [&cache](const RPCMethod&, const JSONRPCRequest& request) -> UniValue { return AnswerRequest(request, cache); },
    };
}

RPCMethod getblocktemplate()
{
    // Destroyed at exit with the template it holds; guarded by cs_main.
    static BlockTemplateCache cache;
    return BlockTemplateMethod(cache);
}
