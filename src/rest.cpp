#include <rest.h>

#include <coins.h>
#include <core_io.h>
#include <crypto/hex_base.h>
#include <node/context.h>
#include <primitives/transaction.h>
#include <rpc/mempool.h>
#include <rpc/server.h>
#include <serialize.h>
#include <streams.h>
#include <tinyformat.h>
#include <txmempool.h>
#include <uint256.h>
#include <undo.h>
#include <univalue.h>
#include <util/check.h>
#include <util/strencodings.h>
#include <util/string.h>
#include <validation.h>

#include <array>
#include <mutex>
#include <optional>
#include <source_location>
#include <span>
#include <stdexcept>
#include <string_view>
#include <vector>

namespace {

struct FormatName {
    RestFormat format;
    std::string_view name;
};

constexpr std::array<FormatName, 4> kFormatNames{{
    {RestFormat::Undefined, ""},
    {RestFormat::Binary, "bin"},
    {RestFormat::Hex, "hex"},
    {RestFormat::Json, "json"},
}};

// Registration order decides between overlapping prefixes; the other endpoints keep their places
// around these two rows.
constexpr std::array<RestRoute, 3> kRoutes{{
    {"/rest/mempool/", RestMempool},
    {"/rest/getutxos", RestGetUtxos},
    {"/rest/spenttxouts/", RestSpentTxOuts},
}};

/** A height no block reaches: marks coins created by pool transactions. */
constexpr uint32_t kMempoolHeight{0x7FFFFFFF};

struct RestCoin {
    uint32_t height{0};
    CTxOut out;

    SERIALIZE_METHODS(RestCoin, obj)
    {
        uint32_t unused{0};
        READWRITE(unused, obj.height, obj.out);
    }
};

bool FormatNotFound(HTTPRequest* req)
{
    return RestError(req, HTTP_NOT_FOUND, "output format not found (available: " + RestFormatList() + ")");
}

bool ReplyBytes(HTTPRequest* req, RestFormat format, const DataStream& data)
{
    const auto bytes{std::as_bytes(std::span{data})};
    if (format == RestFormat::Binary) {
        req->WriteHeader("Content-Type", "application/octet-stream");
        req->WriteReply(HTTP_OK, bytes);
    } else {
        req->WriteHeader("Content-Type", "text/plain");
        req->WriteReply(HTTP_OK, HexEncode(std::span{reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()}) + "\n");
    }
    return true;
}

bool ReplyJson(HTTPRequest* req, const UniValue& value)
{
    req->WriteHeader("Content-Type", "application/json");
    req->WriteReply(HTTP_OK, value.Write() + "\n");
    return true;
}

/** Appends "value" and "scriptPubKey" to entry. */
void AppendOutputJson(const CTxOut& out, UniValue& entry)
{
    entry.AppendKeyValue("value", AmountToUniValue(out.nValue));
    UniValue script{UniValue::VOBJ};
    ScriptPubKeyToUniValue(out.scriptPubKey, script, /*include_hex=*/true, /*include_address=*/true);
    entry.AppendKeyValue("scriptPubKey", std::move(script));
}

UniValue OutputToJson(const CTxOut& out)
{
    UniValue entry{UniValue::VOBJ};
    AppendOutputJson(out, entry);
    return entry;
}

std::optional<COutPoint> ParseOutpointPiece(const std::string& piece)
{
    const std::vector<std::string> parts{util::SplitString(piece, "-")};
    if (parts.size() != 2) return std::nullopt;
    const auto txid{uint256::FromHex(parts[0])};
    const auto index{ParseIntegral<uint32_t>(parts[1])};
    if (!txid || !index) return std::nullopt;
    return COutPoint{Txid::FromUint256(*txid), *index};
}

/** Mempool flag, CompactSize count and outpoints; trailing bytes are ignored. Throws on short or bad data. */
void ReadOutpointBody(std::span<const unsigned char> body, bool& check_mempool, std::vector<COutPoint>& outpoints)
{
    SpanReader reader{body};
    uint8_t flag{0};
    reader >> flag >> outpoints;
    check_mempool = flag != 0;
}

struct UtxoAnswer {
    int32_t chain_height{0};
    uint256 tip_hash;
    std::vector<bool> hits;
    std::vector<RestCoin> coins;
};

void LookupUtxos(const CCoinsView& view, const CTxMemPool* pool, const std::vector<COutPoint>& outpoints, UtxoAnswer& answer)
{
    for (const COutPoint& outpoint : outpoints) {
        std::optional<Coin> coin;
        if (pool == nullptr || !pool->IsSpent(outpoint)) coin = view.GetCoin(outpoint);
        answer.hits.push_back(coin.has_value());
        if (coin) answer.coins.push_back({coin->nHeight, std::move(coin->out)});
    }
}

} // namespace

void StartREST(const std::any& context)
{
    for (const RestRoute& route : kRoutes) {
        RegisterHTTPHandler(route.prefix, false, [context, route](HTTPRequest* req, const std::string& path) { route.handler(context, req, path); });
    }
}

void InterruptREST() {}

void StopREST()
{
    for (const RestRoute& route : kRoutes) UnregisterHTTPHandler(route.prefix, false);
}

RestFormat ParseRestFormat(std::string& param, const std::string& path)
{
    param = path.substr(0, path.rfind('?'));
    const size_t dot{param.rfind('.')};
    if (dot == std::string::npos) return RestFormat::Undefined;
    const std::string_view suffix{std::string_view{param}.substr(dot + 1)};
    for (const FormatName& row : kFormatNames) {
        if (suffix == row.name) {
            param.erase(dot);
            return row.format;
        }
    }
    return RestFormat::Undefined;
}

std::string RestFormatList()
{
    std::string list;
    for (const FormatName& row : kFormatNames) {
        if (!row.name.empty()) list += "." + std::string{row.name} + ", ";
    }
    return list.substr(0, list.size() - 2);
}

bool RestError(HTTPRequest* req, HTTPStatusCode status, const std::string& message)
{
    req->WriteHeader("Content-Type", "text/plain");
    req->WriteReply(status, message + "\r\n");
    return false;
}

bool RestWarmupDone(HTTPRequest* req)
{
    std::string text;
    if (RPCWarmupActive(&text)) return RestError(req, HTTP_SERVICE_UNAVAILABLE, "Service temporarily unavailable: " + text);
    return true;
}

namespace {
node::NodeContext* ContextPointer(const std::any& context)
{
    node::NodeContext* const* node{std::any_cast<node::NodeContext*>(&context)};
    return node ? *node : nullptr;
}
} // namespace

node::NodeContext* GetNodeContext(const std::any& context, HTTPRequest* req)
{
    node::NodeContext* node{ContextPointer(context)};
    if (node == nullptr) {
        RestError(req, HTTP_INTERNAL_SERVER_ERROR, FormatInternalBugMessage("Node context not found!", std::source_location::current()));
    }
    return node;
}

ChainstateManager* GetChainman(const std::any& context, HTTPRequest* req)
{
    node::NodeContext* node{ContextPointer(context)};
    if (node == nullptr || !node->chainman) {
        RestError(req, HTTP_INTERNAL_SERVER_ERROR,
                  FormatInternalBugMessage("Chainman disabled or instance not found!", std::source_location::current()));
        return nullptr;
    }
    return node->chainman.get();
}

CTxMemPool* GetTxMemPool(const std::any& context, HTTPRequest* req)
{
    node::NodeContext* node{ContextPointer(context)};
    if (node == nullptr || !node->mempool) {
        RestError(req, HTTP_NOT_FOUND, "Mempool disabled or instance not found");
        return nullptr;
    }
    return node->mempool.get();
}

bool RestGetUtxos(const std::any& context, HTTPRequest* req, const std::string& path)
{
    if (!RestWarmupDone(req)) return false;
    std::string param;
    const RestFormat format{ParseRestFormat(param, path)};

    std::vector<std::string> pieces;
    if (param.size() > 1) pieces = util::SplitString(std::string_view{param}.substr(1), "/");

    const std::string body{req->ReadBody()};
    bool check_mempool{false};
    std::vector<COutPoint> outpoints;
    std::vector<unsigned char> raw;

    if (pieces.empty()) {
        if (body.empty()) return RestError(req, HTTP_BAD_REQUEST, "Error: empty request");
        switch (format) {
        case RestFormat::Binary:
            raw.assign(body.begin(), body.end());
            break;
        case RestFormat::Hex:
            raw = TryParseHex<unsigned char>(body).value_or(std::vector<unsigned char>{});
            break;
        case RestFormat::Json:
            return RestError(req, HTTP_BAD_REQUEST, "Error: empty request");
        case RestFormat::Undefined:
            return FormatNotFound(req);
        }
        if (!raw.empty()) {
            try {
                ReadOutpointBody(raw, check_mempool, outpoints);
            } catch (const std::exception&) {
                return RestError(req, HTTP_BAD_REQUEST, "Parse error");
            }
        }
    } else {
        check_mempool = pieces[0] == "checkmempool";
        for (size_t i = check_mempool ? 1 : 0; i < pieces.size(); ++i) {
            const std::optional<COutPoint> outpoint{ParseOutpointPiece(pieces[i])};
            if (!outpoint) return RestError(req, HTTP_BAD_REQUEST, "Parse error");
            outpoints.push_back(*outpoint);
        }
        if (outpoints.empty()) return RestError(req, HTTP_BAD_REQUEST, "Error: empty request");
        const bool body_given{format == RestFormat::Binary ? !body.empty()
                                                           : format == RestFormat::Hex && !TryParseHex<unsigned char>(body).value_or(std::vector<unsigned char>{}).empty()};
        if (format == RestFormat::Undefined) return FormatNotFound(req);
        if (body_given) return RestError(req, HTTP_BAD_REQUEST, "Combination of URI scheme inputs and raw post data is not allowed");
    }

    if (outpoints.size() > kRestMaxOutpoints) {
        return RestError(req, HTTP_BAD_REQUEST, tinyformat::FormatToString("Error: max outpoints exceeded (max: %d, tried: %d)", kRestMaxOutpoints, outpoints.size()));
    }

    ChainstateManager* chainman{GetChainman(context, req)};
    if (chainman == nullptr) return false;
    UtxoAnswer answer;
    if (check_mempool) {
        CTxMemPool* pool{GetTxMemPool(context, req)};
        if (pool == nullptr) return false;
        // One snapshot: the chain lock first, then the pool's, both over the whole loop and the tip read.
        std::lock_guard chain_lock{cs_main};
        std::lock_guard pool_lock{pool->m_pool_mutex};
        const CCoinsViewMemPool view{&chainman->ActiveChainstate().CoinsTip(), *pool};
        LookupUtxos(view, pool, outpoints, answer);
        answer.chain_height = chainman->ActiveChain().TipHeight();
        answer.tip_hash = chainman->ActiveChain().Tip()->GetBlockHash();
    } else {
        std::lock_guard chain_lock{cs_main};
        LookupUtxos(chainman->ActiveChainstate().CoinsTip(), nullptr, outpoints, answer);
        answer.chain_height = chainman->ActiveChain().TipHeight();
        answer.tip_hash = chainman->ActiveChain().Tip()->GetBlockHash();
    }

    std::string bitmap_text;
    std::vector<unsigned char> bitmap((answer.hits.size() + 7) / 8);
    for (size_t i = 0; i < answer.hits.size(); ++i) {
        bitmap_text += answer.hits[i] ? '1' : '0';
        bitmap[i / 8] |= static_cast<unsigned char>(answer.hits[i]) << (i % 8);
    }

    if (format == RestFormat::Json) {
        UniValue result{UniValue::VOBJ};
        result.AppendKeyValue("chainHeight", answer.chain_height);
        result.AppendKeyValue("chaintipHash", answer.tip_hash.ToHex());
        result.AppendKeyValue("bitmap", bitmap_text);
        UniValue utxos{UniValue::VARR};
        for (const RestCoin& coin : answer.coins) {
            UniValue entry{UniValue::VOBJ};
            entry.AppendKeyValue("height", static_cast<uint64_t>(coin.height));
            AppendOutputJson(coin.out, entry);
            utxos.PushBack(std::move(entry));
        }
        result.AppendKeyValue("utxos", std::move(utxos));
        return ReplyJson(req, result);
    }
    DataStream data;
    data << answer.chain_height << answer.tip_hash << bitmap << answer.coins;
    return ReplyBytes(req, format, data);
}

bool RestSpentTxOuts(const std::any& context, HTTPRequest* req, const std::string& path)
{
    if (!RestWarmupDone(req)) return false;
    std::string param;
    const RestFormat format{ParseRestFormat(param, path)};
    const std::vector<std::string> pieces{util::SplitString(param, "/")};
    if (pieces.size() != 1) return RestError(req, HTTP_BAD_REQUEST, "Invalid URI format. Expected /rest/spenttxouts/<hash>.<ext>");
    const auto hash{uint256::FromHex(pieces[0])};
    if (!hash) return RestError(req, HTTP_BAD_REQUEST, "Invalid hash: " + pieces[0]);

    ChainstateManager* chainman{GetChainman(context, req)};
    if (chainman == nullptr) return false;
    const CBlockIndex* index{nullptr};
    {
        std::lock_guard lock{cs_main};
        index = chainman->m_blockman.LookupBlockIndex(*hash);
    }
    if (index == nullptr) return RestError(req, HTTP_NOT_FOUND, pieces[0] + " not found");

    CBlockUndo undo;
    if (index->nHeight > 0 && !chainman->m_blockman.ReadBlockUndo(undo, *index)) {
        return RestError(req, HTTP_NOT_FOUND, pieces[0] + " undo not available");
    }

    switch (format) {
    case RestFormat::Binary:
    case RestFormat::Hex: {
        DataStream data;
        WriteCompactSize(data, undo.vtxundo.size() + 1);
        WriteCompactSize(data, 0);
        for (const CTxUndo& txundo : undo.vtxundo) {
            WriteCompactSize(data, txundo.vprevout.size());
            for (const Coin& coin : txundo.vprevout) data << coin.out;
        }
        return ReplyBytes(req, format, data);
    }
    case RestFormat::Json: {
        UniValue result{UniValue::VARR};
        result.PushBack(UniValue{UniValue::VARR});
        for (const CTxUndo& txundo : undo.vtxundo) {
            UniValue spent{UniValue::VARR};
            for (const Coin& coin : txundo.vprevout) spent.PushBack(OutputToJson(coin.out));
            result.PushBack(std::move(spent));
        }
        return ReplyJson(req, result);
    }
    case RestFormat::Undefined:
        break;
    }
    return FormatNotFound(req);
}

bool RestMempool(const std::any& context, HTTPRequest* req, const std::string& path)
{
    if (!RestWarmupDone(req)) return false;
    std::string param;
    const RestFormat format{ParseRestFormat(param, path)};
    if (param != "contents" && param != "info") {
        return RestError(req, HTTP_BAD_REQUEST, "Invalid URI format. Expected /rest/mempool/<info|contents>.json");
    }
    const CTxMemPool* pool{GetTxMemPool(context, req)};
    if (pool == nullptr) return false;
    if (format != RestFormat::Json) return RestError(req, HTTP_NOT_FOUND, "output format not found (available: json)");

    if (param == "info") return ReplyJson(req, MempoolInfoToUniValue(*pool));

    std::string verbose;
    std::string sequence;
    try {
        verbose = req->GetQueryParameter("verbose").value_or("true");
        sequence = req->GetQueryParameter("mempool_sequence").value_or("false");
    } catch (const std::runtime_error& e) {
        return RestError(req, HTTP_BAD_REQUEST, e.what());
    }
    if (verbose != "true" && verbose != "false") {
        return RestError(req, HTTP_BAD_REQUEST, "The \"verbose\" query parameter must be either \"true\" or \"false\".");
    }
    if (sequence != "true" && sequence != "false") {
        return RestError(req, HTTP_BAD_REQUEST, "The \"mempool_sequence\" query parameter must be either \"true\" or \"false\".");
    }
    if (sequence == "true" && verbose == "true") {
        return RestError(req, HTTP_BAD_REQUEST, "Verbose results cannot contain mempool sequence values. (hint: set \"verbose=false\")");
    }
    return ReplyJson(req, MempoolToUniValue(*pool, verbose == "true", sequence == "true"));
}
