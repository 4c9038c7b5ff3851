/*
 * Answers read-only HTTP queries about blocks, transactions, coins, filters and the mempool as
 * binary, hex or JSON. StartREST binds each row of the route table to its handler, and StopREST
 * unbinds the same rows. A handler typically passes the warm-up gate, splits the path into
 * parameter and format, fetches the node objects, copies what it needs under cs_main or the pool's
 * lock, and then replies. Handlers with large answers reserve room for them first. A helper that
 * returns null, nullopt or false on failure has already sent the error reply, so its caller just
 * returns false.
 */
#include <rest.h>
#include <rest_estimate.h>

#include <blockfilter.h>
#include <chain.h>
#include <coins.h>
#include <core_io.h>
#include <crypto/hex_base.h>
#include <flatfile.h>
#include <index/blockfilterindex.h>
#include <index/txindex.h>
#include <node/blockstorage.h>
#include <node/context.h>
#include <node/transaction.h>
#include <primitives/block.h>
#include <primitives/transaction.h>
#include <rpc/blockchain.h>
#include <rpc/blockjson.h>
#include <rpc/chaininfo.h>
#include <rpc/chainstates.h>
#include <rpc/mempool.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <rpc/util.h>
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
#include <memory>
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

// The order of the rows is also the order in which RestFormatList names the formats to clients:
// .bin, .hex, .json. Rows without a name are left out there.
constexpr std::array<FormatName, 4> kFormatNames{{
    {RestFormat::Undefined, ""},
    {RestFormat::Binary, "bin"},
    {RestFormat::Hex, "hex"},
    {RestFormat::Json, "json"},
}};

// Registration order decides between overlapping prefixes: "/rest/block/notxdetails/" before
// "/rest/block/", "/rest/deploymentinfo/" before "/rest/deploymentinfo".
constexpr std::array<RestRoute, 14> kRoutes{{
    {"/rest/tx/", RestTx},
    {"/rest/block/notxdetails/", RestBlockNoTxDetails},
    {"/rest/block/", RestBlock},
    {"/rest/blockpart/", RestBlockPart},
    {"/rest/blockfilter/", RestBlockFilter},
    {"/rest/blockfilterheaders/", RestFilterHeaders},
    {"/rest/chaininfo", RestChainInfo},
    {"/rest/mempool/", RestMempool},
    {"/rest/headers/", RestHeaders},
    {"/rest/getutxos", RestGetUtxos},
    {"/rest/deploymentinfo/", RestDeploymentInfo},
    {"/rest/deploymentinfo", RestDeploymentInfo},
    {"/rest/blockhashbyheight/", RestBlockHashByHeight},
    {"/rest/spenttxouts/", RestSpentTxOuts},
}};

// The binary and hex form of one found coin: four zero bytes, then the height, then the output.
// Clients read by position, so the unused word must stay in front. It is a local because obj has
// no such member.
struct RestCoin {
    uint32_t height{0};
    CTxOut out;

    SERIALIZE_METHODS(RestCoin, obj)
    {
        uint32_t unused{0};
        READWRITE(unused, obj.height, obj.out);
    }
};

/**
 * What a block's answer takes per stored byte while it is weighed: the block decoded, before the
 * bound of its JSON (rest_estimate.h) is known; its undo record is weighed by its own stored size.
 * The server counts the answer by its real size once made. The other kinds' JSON per item, at the
 * item's longest.
 */
constexpr size_t BLOCK_WEIGHING_PER_STORED_BYTE{16};
// A block's transaction ids: its bytes held while their JSON, at most two bytes per stored byte
// (an id per transaction of at least 60 bytes, the coinbase's script as hex), is made.
constexpr size_t BLOCK_IDS_PER_STORED_BYTE{3};
constexpr size_t HEADER_SIZE{80};
constexpr size_t JSON_PER_HEADER{1024};
constexpr size_t JSON_PER_MEMPOOL_ENTRY{2048};
// A quoted txid of 64 digits with its comma takes 67 bytes, which fits in this.
constexpr size_t JSON_PER_MEMPOOL_ID{80};
// A 32-byte filter header is given 96 bytes of JSON, enough for its 64 hex digits, two quotes and
// a comma.
constexpr size_t JSON_PER_FILTER_HEADER_BYTE{3};
// A quoted txid and its comma, as the pool's contents list parents and children.
constexpr size_t JSON_PER_LISTED_ID{67};

/** The size of the answer made in format from stored bytes, JSON taking json_per_byte per byte. */
size_t EstimatedAnswer(RestFormat format, size_t stored, size_t json_per_byte)
{
    // For 100 stored bytes the variable part is 100 in binary, 200 in hex and, at 16 per byte,
    // 1600 in JSON; ANSWER_OVERHEAD comes on top of each.
    switch (format) {
    case RestFormat::Binary: return stored + ANSWER_OVERHEAD;
    case RestFormat::Hex: return stored * 2 + ANSWER_OVERHEAD;
    case RestFormat::Json: return stored * json_per_byte + ANSWER_OVERHEAD;
    case RestFormat::Undefined: break;
    }
    // An undefined format ends in a short error text, so no stored bytes are counted for it.
    return ANSWER_OVERHEAD;
}

/** The answer in format of at most `serialized` bytes, or of a JSON text of at most `json`. */
size_t BoundedAnswer(RestFormat format, size_t serialized, size_t json)
{
    // The 0 is never used as a factor: JSON has been handled before EstimatedAnswer is called.
    return format == RestFormat::Json ? json + ANSWER_OVERHEAD : EstimatedAnswer(format, serialized, 0);
}

/**
 * At least the verbose contents' JSON: each entry's fixed members and a txid for each of its
 * parents and children, of which there is at most one per input of the pool's transactions.
 * With the pool's lock held.
 */
size_t VerboseMempoolBound(const CTxMemPool& pool)
{
    // Entries and their inputs are counted from one listing, so both numbers describe the same
    // pool as long as the caller keeps the lock.
    const CTxMemPool::Entries entries{pool.AllEntries()};
    size_t inputs{0};
    for (const CTxMemPoolEntry* entry : entries) inputs += entry->GetTx().vin.size();
    // One input links at most one parent to one child, and that link is listed twice, once at each
    // end. Three entries with four inputs in total give 3 * 2048 + 2 * 4 * 67 = 6680 bytes.
    return entries.size() * JSON_PER_MEMPOOL_ENTRY + 2 * inputs * JSON_PER_LISTED_ID;
}

// Most handlers come here after they have checked the parameter and looked up the data, so a bad
// hash or an unknown block is reported before a bad format.
bool FormatNotFound(HTTPRequest* req)
{
    return RestError(req, HTTP_NOT_FOUND, "output format not found (available: " + RestFormatList() + ")");
}

/** Binary as it is, Hex as lower-case text and "\n". */
bool ReplyBytes(HTTPRequest* req, RestFormat format, std::span<const std::byte> bytes)
{
    // Whatever is not Binary is sent as hex, so callers must turn Json and Undefined away before
    // they call this.
    if (format == RestFormat::Binary) {
        req->WriteHeader("Content-Type", "application/octet-stream");
        req->WriteReply(HTTP_OK, bytes);
    } else {
        req->WriteHeader("Content-Type", "text/plain");
        // The pieces are views into this string. Shared ownership goes to the request with them,
        // so the text can outlive this function while it is being sent; moving the pointer does
        // not move the characters.
        auto hex{std::make_shared<const std::string>(HexEncode(std::span{reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()}))};
        const std::string_view pieces[]{*hex, "\n"};
        req->WriteReplyPieces(HTTP_OK, std::move(hex), pieces);
    }
    return true;
}

bool ReplyJson(HTTPRequest* req, const UniValue& value)
{
    req->WriteHeader("Content-Type", "application/json");
    auto text{std::make_shared<const std::string>(value.Write())};
    // Sent from the text itself: a client that reads slowly makes the node hold it once.
    const std::string_view pieces[]{*text, "\n"};
    req->WriteReplyPieces(HTTP_OK, std::move(text), pieces);
    return true;
}

/** Appends "value" and "scriptPubKey" to entry. */
void AppendOutputJson(const CTxOut& out, UniValue& entry)
{
    // Adds to an existing object instead of making one, so that RestGetUtxos can put "height" in
    // front of these two keys while OutputToJson uses them alone.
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

// Accepts exactly "<txid>-<index>". A second dash gives three parts and is refused, as is a txid
// that is not a full hash or an index that does not parse as 32 bits.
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
    // A body of 01, 01, a 32-byte txid and a 4-byte index (38 bytes) sets the mempool flag and
    // gives one outpoint. The flag is handed to the caller after both reads succeed, so a throw
    // leaves it as it was.
    reader >> flag >> outpoints;
    check_mempool = flag != 0;
}

// hits has one entry per requested outpoint, in request order, while coins holds just the found
// ones in that same order. A client pairs them by counting: the n-th set hit belongs to the n-th
// coin.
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
        // With a pool, an outpoint that a pool transaction spends is a miss even though the chain
        // still holds the coin. A null pool skips that check and answers from the chain alone.
        if (pool == nullptr || !pool->IsSpent(outpoint)) coin = view.GetCoin(outpoint);
        answer.hits.push_back(coin.has_value());
        // The output is moved out of the coin, which is a local copy discarded at the end of the
        // iteration. The hit is recorded before this line, so it does not depend on the moved-from
        // object.
        if (coin) answer.coins.push_back({coin->nHeight, std::move(coin->out)});
    }
}

} // namespace

void StartREST(const std::any& context)
{
    for (const RestRoute& route : kRoutes) {
        // The lambda copies the context and the route, so it stays usable after this loop and the
        // caller's context are gone. The handler's return value is dropped: by then the reply,
        // good or bad, has been written to the request.
        RegisterHTTPHandler(route.prefix, false, [context, route](HTTPRequest* req, const std::string& path) { route.handler(context, req, path); });
    }
}

// Empty because the handlers start no threads and keep no waits of their own that would have to be
// woken.
void InterruptREST() {}

void StopREST()
{
    // The prefix and the flag must match those given at registration, so both loops run over the
    // same table.
    for (const RestRoute& route : kRoutes) UnregisterHTTPHandler(route.prefix, false);
}

RestFormat ParseRestFormat(std::string& param, const std::string& path)
{
    // Without a '?' rfind gives npos and the whole path is kept. "abcd.json?count=3" becomes
    // "abcd.json"; the query itself is read through the request, not from here.
    param = path.substr(0, path.rfind('?'));
    const size_t dot{param.rfind('.')};
    // A parameter without a dot is kept whole, so a valid hash with no extension gets as far as
    // the "output format not found" reply.
    if (dot == std::string::npos) return RestFormat::Undefined;
    const std::string_view suffix{std::string_view{param}.substr(dot + 1)};
    for (const FormatName& row : kFormatNames) {
        if (suffix == row.name) {
            // The suffix is cut just when it is known: "abcd.json" leaves "abcd". An unknown one
            // stays, so "abcd.xml" goes on as the whole parameter and usually fails as a hash,
            // with 400, before the format is looked at.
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
    // Cuts the ", " that the last row added; with the table above the text is ".bin, .hex, .json".
    return list.substr(0, list.size() - 2);
}

// Returns false in every case, so a handler can send the error and leave in one statement. Nothing
// may be written to the request after it.
bool RestError(HTTPRequest* req, HTTPStatusCode status, const std::string& message)
{
    req->WriteHeader("Content-Type", "text/plain");
    req->WriteReply(status, message + "\r\n");
    return false;
}

// First step of nearly every handler. While the node is still loading, the request gets 503 with
// the current start-up status, and the chain state is not touched.
bool RestWarmupDone(HTTPRequest* req)
{
    std::string text;
    if (RPCWarmupActive(&text)) return RestError(req, HTTP_SERVICE_UNAVAILABLE, "Service temporarily unavailable: " + text);
    return true;
}

namespace {
node::NodeContext* ContextPointer(const std::any& context)
{
    // The pointer form of any_cast gives null for a context of another type instead of throwing. A
    // wrong type and a stored null pointer thus look the same to the three getters below.
    node::NodeContext* const* node{std::any_cast<node::NodeContext*>(&context)};
    return node ? *node : nullptr;
}
} // namespace

// A null return means that the 500 reply is already sent. The location in its text is the line of
// this helper, not that of the calling handler.
node::NodeContext* GetNodeContext(const std::any& context, HTTPRequest* req)
{
    node::NodeContext* node{ContextPointer(context)};
    if (node == nullptr) {
        RestError(req, HTTP_INTERNAL_SERVER_ERROR, FormatInternalBugMessage("Node context not found!", std::source_location::current()));
    }
    return node;
}

// Also treats a node whose chain manager has not been created as an error. The pointer stays owned
// by the node context, so callers must not keep it beyond the request.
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

// Answers 404 where GetChainman answers 500: a node without a pool lacks the resource, which is
// not reported as an internal bug.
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
    // The route has no trailing slash, so "/rest/getutxos/checkmempool/<txid>-0.bin" arrives with
    // a leading slash that is dropped here. For "/rest/getutxos.bin" the parameter is empty, no
    // pieces result, and the outpoints must come from the body.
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
        // JSON has no body form for outpoints: a JSON request must name them in the path, even
        // when a body came along.
        case RestFormat::Json:
            return RestError(req, HTTP_BAD_REQUEST, "Error: empty request");
        case RestFormat::Undefined:
            return FormatNotFound(req);
        }
        if (!raw.empty()) {
            try {
                ReadOutpointBody(raw, check_mempool, outpoints);
            } catch (const std::exception&) {
                // The reader throws on data that ends early or a count it cannot accept; the
                // client gets 400 instead of a server error.
                return RestError(req, HTTP_BAD_REQUEST, "Parse error");
            }
        }
    } else {
        check_mempool = pieces[0] == "checkmempool";
        // Starts behind the "checkmempool" word when it is there. That word alone leaves no
        // outpoints and is refused below as an empty request.
        for (size_t i = check_mempool ? 1 : 0; i < pieces.size(); ++i) {
            const std::optional<COutPoint> outpoint{ParseOutpointPiece(pieces[i])};
            if (!outpoint) return RestError(req, HTTP_BAD_REQUEST, "Parse error");
            outpoints.push_back(*outpoint);
        }
        if (outpoints.empty()) return RestError(req, HTTP_BAD_REQUEST, "Error: empty request");
        // A hex body counts when it decodes to at least one byte. A body sent with a JSON request
        // is ignored, and an undefined format is reported before the mix of path and body.
        const bool body_given{format == RestFormat::Binary ? !body.empty()
                                                           : format == RestFormat::Hex && !TryParseHex<unsigned char>(body).value_or(std::vector<unsigned char>{}).empty()};
        if (format == RestFormat::Undefined) return FormatNotFound(req);
        if (body_given) return RestError(req, HTTP_BAD_REQUEST, "Combination of URI scheme inputs and raw post data is not allowed");
    }

    // Both input forms meet here, so one check bounds the lookups done under the locks below.
    if (outpoints.size() > kRestMaxOutpoints) {
        return RestError(req, HTTP_BAD_REQUEST, tinyformat::FormatToString("Error: max outpoints exceeded (max: %d, tried: %d)", kRestMaxOutpoints, outpoints.size()));
    }

    ChainstateManager* chainman{GetChainman(context, req)};
    if (chainman == nullptr) return false;
    UtxoAnswer answer;
    if (check_mempool) {
        // Fetched before the locks are taken, so the 404 for a missing pool is sent without
        // holding cs_main.
        CTxMemPool* pool{GetTxMemPool(context, req)};
        if (pool == nullptr) return false;
        // One snapshot: the chain lock first, then the pool's, both over the whole loop and the tip read.
        std::lock_guard chain_lock{cs_main};
        std::lock_guard pool_lock{pool->m_pool_mutex};
        // Lays the pool's transactions over the chain's coins, so an output created by an
        // unconfirmed transaction is found too.
        const CCoinsViewMemPool view{&chainman->ActiveChainstate().CoinsTip(), *pool};
        LookupUtxos(view, pool, outpoints, answer);
        answer.chain_height = chainman->ActiveChain().TipHeight();
        answer.tip_hash = chainman->ActiveChain().Tip()->GetBlockHash();
    } else {
        // Without the mempool flag the pool is not consulted and its lock not taken. The tip is
        // read under the same lock as the coins, so height and hash name the very state the coins
        // came from.
        std::lock_guard chain_lock{cs_main};
        LookupUtxos(chainman->ActiveChainstate().CoinsTip(), nullptr, outpoints, answer);
        answer.chain_height = chainman->ActiveChain().TipHeight();
        answer.tip_hash = chainman->ActiveChain().Tip()->GetBlockHash();
    }

    // Coins of large scripts answer far beyond a small answer's room: bounded by their scripts.
    size_t serialized{UtxoAnswerBytesFixed(outpoints.size())};
    size_t json{UtxoAnswerJsonFixed(outpoints.size())};
    for (const RestCoin& coin : answer.coins) {
        serialized += UtxoCoinBytesBound(coin.out);
        json += OutputJsonBound(coin.out);
    }
    req->ReserveAnswer(BoundedAnswer(format, serialized, json));

    std::string bitmap_text;
    // One bit per outpoint, rounded up to whole bytes: 8 outpoints take 1 byte and 9 take 2.
    std::vector<unsigned char> bitmap((answer.hits.size() + 7) / 8);
    for (size_t i = 0; i < answer.hits.size(); ++i) {
        bitmap_text += answer.hits[i] ? '1' : '0';
        // Lowest bit first: hits of found, missing, found give the byte 5 here and the text "101"
        // for JSON. Outpoint 9, counted from 0, lands in byte 1 as bit 1.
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
    // Just Binary and Hex get here, since both input branches above turned an undefined format
    // away. The order of these four fields is the wire format; bitmap and coins are written with
    // their lengths in front.
    data << answer.chain_height << answer.tip_hash << bitmap << answer.coins;
    return ReplyBytes(req, format, data);
}

bool RestSpentTxOuts(const std::any& context, HTTPRequest* req, const std::string& path)
{
    if (!RestWarmupDone(req)) return false;
    std::string param;
    const RestFormat format{ParseRestFormat(param, path)};
    const std::vector<std::string> pieces{util::SplitString(param, "/")};
    // A slash inside the parameter makes more than one piece, which is reported as a wrong URI
    // rather than as a bad hash.
    if (pieces.size() != 1) return RestError(req, HTTP_BAD_REQUEST, "Invalid URI format. Expected /rest/spenttxouts/<hash>.<ext>");
    const auto hash{uint256::FromHex(pieces[0])};
    if (!hash) return RestError(req, HTTP_BAD_REQUEST, "Invalid hash: " + pieces[0]);

    ChainstateManager* chainman{GetChainman(context, req)};
    if (chainman == nullptr) return false;
    const CBlockIndex* index{nullptr};
    {
        std::lock_guard lock{cs_main};
        // The lock covers the lookup alone. The pointer is used after its release, so this relies
        // on index entries staying in place while the node runs.
        index = chainman->m_blockman.LookupBlockIndex(*hash);
    }
    if (index == nullptr) return RestError(req, HTTP_NOT_FOUND, pieces[0] + " not found");

    CBlockUndo undo;
    // The genesis block has no undo record. It keeps the empty undo and is answered with the
    // single empty list of its coinbase instead of a 404.
    if (index->nHeight > 0) {
        // A record of coins of large scripts is far beyond a small answer's room: weighed before it is read.
        if (const std::optional<uint32_t> stored{chainman->m_blockman.ReadBlockUndoSize(*index)}) {
            req->ReserveAnswer(UndoReadBound(*stored));
        }
        if (!chainman->m_blockman.ReadBlockUndo(undo, *index)) return RestError(req, HTTP_NOT_FOUND, pieces[0] + " undo not available");
    }
    // A block spending many coins answers megabytes: bounded by the coins' scripts.
    req->ReserveAnswer(BoundedAnswer(format, SpentOutputsBytesBound(undo), SpentOutputsJsonBound(undo)));

    switch (format) {
    case RestFormat::Binary:
    case RestFormat::Hex: {
        DataStream data;
        // Undo data has no entry for the coinbase, so one is added to the count and an empty list
        // is written first. A block of three transactions has two undo entries and is sent as
        // three lists, which keeps list n lined up with transaction n.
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
        // The empty list of the coinbase, as in the binary form.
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
    // Checked before the format, so "info.xml", whose unknown suffix stays in the parameter, gets
    // 400, while "info" without a suffix gets as far as the 404 for the format.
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
        // Both parameters are compared as text, so "1" or "TRUE" is refused below. Reading a
        // malformed query throws, which becomes a 400.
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
    // Since verbose defaults to "true", a request with just mempool_sequence=true ends here; it
    // has to say verbose=false as well.
    if (sequence == "true" && verbose == "true") {
        return RestError(req, HTTP_BAD_REQUEST, "Verbose results cannot contain mempool sequence values. (hint: set \"verbose=false\")");
    }
    UniValue contents;
    {
        // The pool weighed is the pool shown: the lock is held from the bound to the JSON. Reserving
        // waits for nothing that waits for this lock: it takes the budget's own lock for a moment,
        // or ends this handler to make the answer again later.
        std::lock_guard lock{pool->m_pool_mutex};
        req->ReserveAnswer((verbose == "true" ? VerboseMempoolBound(*pool) : pool->size() * JSON_PER_MEMPOOL_ID) + ANSWER_OVERHEAD);
        contents = MempoolToUniValue(*pool, verbose == "true", sequence == "true");
    }
    // The contents are a finished value by now, so turning them into text and sending them does
    // not hold up the pool.
    return ReplyJson(req, contents);
}

namespace {

bool JsonOnlyFormatNotFound(HTTPRequest* req)
{
    // Names json alone, unlike FormatNotFound, which would list formats that these routes do not
    // offer.
    return RestError(req, HTTP_NOT_FOUND, "output format not found (available: json)");
}

/** The RPC's result for a request carrying the REST context, as JSON-RPC clients see it. */
UniValue RunRpcMethod(const RPCMethod& method, const std::any& context, UniValue params)
{
    // Exceptions from the method are not caught here or in the two handlers that use it; they
    // leave the handler.
    JSONRPCRequest request;
    request.context = context;
    request.params = std::move(params);
    return method.HandleRequest(request);
}

/** Validity reached the script checks and nothing failed: only then can the filter index hold the block. */
bool IsConnected(const CBlockIndex& index)
{
    // The mask takes the validity level out of the status bits, and levels are ordered, so >=
    // accepts the script level and above. The status can change while blocks are validated: call
    // this with cs_main held.
    return (index.nStatus & BLOCK_FAILED_VALID) == 0 && (index.nStatus & BLOCK_VALID_MASK) >= BLOCK_VALID_SCRIPTS;
}

/** 1 to kRestMaxHeaders, digits only; otherwise the 400 reply has been sent. */
std::optional<size_t> ParseHeaderCount(HTTPRequest* req, const std::string& text)
{
    const std::optional<uint64_t> count{ParseIntegral<uint64_t>(text)};
    // The upper bound also limits what WalkActiveChain reserves and how long it holds cs_main.
    // "0", an empty text and a negative number are all refused.
    if (!count || *count < 1 || *count > kRestMaxHeaders) {
        RestError(req, HTTP_BAD_REQUEST, tinyformat::FormatToString("Header count is invalid or out of acceptable range (1-%u): %s", kRestMaxHeaders, text));
        return std::nullopt;
    }
    return static_cast<size_t>(*count);
}

/** The "count" parameter, "5" when absent; nullopt after the 400 reply of an unparsable query. */
std::optional<std::string> QueryHeaderCount(HTTPRequest* req)
{
    try {
        // The default is text like a given value, so both pass through the same check in
        // ParseHeaderCount.
        return req->GetQueryParameter("count").value_or(kRestDefaultHeaderCount);
    } catch (const std::runtime_error& e) {
        RestError(req, HTTP_BAD_REQUEST, e.what());
        return std::nullopt;
    }
}

struct RunRequest {
    size_t count;
    uint256 hash;
};

/**
 * The count and start hash of a run of headers: pieces are "<hash>" (count from the query) or the
 * older "<count>/<hash>". Otherwise nullopt after the 400 reply (usage names the expected form).
 */
std::optional<RunRequest> ParseRunRequest(HTTPRequest* req, std::span<const std::string> pieces, const std::string& usage)
{
    std::optional<std::string> count_text;
    std::string hash_text;
    if (pieces.size() == 1) {
        // The query is read for the one-piece form alone; in "<count>/<hash>" a count parameter in
        // the query has no effect.
        count_text = QueryHeaderCount(req);
        if (!count_text) return std::nullopt;
        hash_text = pieces[0];
    } else if (pieces.size() == 2) {
        count_text = pieces[0];
        hash_text = pieces[1];
    } else {
        RestError(req, HTTP_BAD_REQUEST, usage);
        return std::nullopt;
    }
    // The count is checked before the hash, so a request with both wrong is told about the count.
    const std::optional<size_t> count{ParseHeaderCount(req, *count_text)};
    if (!count) return std::nullopt;
    const auto hash{uint256::FromHex(hash_text)};
    if (!hash) {
        RestError(req, HTTP_BAD_REQUEST, "Invalid hash: " + hash_text);
        return std::nullopt;
    }
    return RunRequest{*count, *hash};
}

// The tip is read under the same lock as the entries, so values that depend on an entry's distance
// from the tip, such as confirmations, fit the run even if the chain grows before the JSON is
// made.
struct ChainRun {
    const CBlockIndex* tip{nullptr};
    std::vector<const CBlockIndex*> entries;
};

/** Up to count entries of the active chain from hash on; empty when hash is unknown or off the chain. */
ChainRun WalkActiveChain(const ChainstateManager& chainman, const uint256& hash, size_t count)
{
    ChainRun run;
    // Allocates before the lock is taken. It takes count at face value, so callers pass one that
    // ParseHeaderCount has accepted.
    run.entries.reserve(count);
    std::lock_guard lock{cs_main};
    const CChain& chain{chainman.ActiveChain()};
    run.tip = chain.Tip();
    const CBlockIndex* index{chainman.m_blockman.LookupBlockIndex(hash)};
    // Stops at the tip or at count, whichever comes first: from height 8 with the tip at 10 and a
    // count of 5, the run is 8, 9, 10. An unknown hash gives a null index, and the loop relies on
    // Includes answering false for it.
    while (chain.Includes(index) && run.entries.size() < count) {
        run.entries.push_back(index);
        index = chain.Next(index);
    }
    return run;
}

std::string FilterNotFoundText(bool index_ready)
{
    // If the index had caught up with the chain, a missing entry cannot be explained by lag;
    // otherwise the client is told that indexing is still under way.
    return index_ready ? "Filter not found. This error is unexpected and indicates index corruption."
                       : "Filter not found. Block filters are still in the process of being indexed.";
}

using BlockPart = std::pair<uint64_t, uint64_t>;

// Shared path of the three block routes. A missing verbosity means that the route has no JSON
// form, and a missing part means the whole block. The block's location is taken under cs_main and
// the file is read without it, so a slow disk does not hold up validation.
bool RestBlockCommon(const std::any& context, HTTPRequest* req, const std::string& path, std::optional<TxVerbosity> verbosity,
                     std::optional<BlockPart> part)
{
    if (!RestWarmupDone(req)) return false;
    std::string hash_text;
    const RestFormat format{ParseRestFormat(hash_text, path)};
    const auto hash{uint256::FromHex(hash_text)};
    if (!hash) return RestError(req, HTTP_BAD_REQUEST, "Invalid hash: " + hash_text);
    ChainstateManager* chainman{GetChainman(context, req)};
    if (chainman == nullptr) return false;

    const CBlockIndex* tip{nullptr};
    const CBlockIndex* index{nullptr};
    FlatFilePos pos;
    {
        std::lock_guard lock{cs_main};
        tip = chainman->ActiveChain().Tip();
        index = chainman->m_blockman.LookupBlockIndex(*hash);
        if (index == nullptr) return RestError(req, HTTP_NOT_FOUND, hash_text + " not found");
        // A known header does not mean that the block is stored. The two messages tell a block
        // that was deleted by pruning from one that has not arrived.
        if ((index->nStatus & BLOCK_HAVE_DATA) == 0) {
            if (chainman->m_blockman.IsBlockDataPruned(*index)) return RestError(req, HTTP_NOT_FOUND, hash_text + " not available (pruned data)");
            return RestError(req, HTTP_NOT_FOUND, hash_text + " not available (not fully downloaded)");
        }
        // Copied while the lock is held, because pruning can change where, or whether, an index
        // entry points to data.
        pos = FlatFilePos{index->nFile, index->nDataPos};
    }

    const node::BlockManager::ReadRawBlockResult bytes{chainman->m_blockman.ReadRawBlock(pos, part)};
    if (!bytes) {
        // Dereferences part, which relies on this error coming from requests that name a part. It
        // is the client's mistake and gets 400, while other read failures are the node's and get
        // 500.
        if (bytes.error() == node::ReadRawError::PartOutOfRange) {
            return RestError(req, HTTP_BAD_REQUEST, tinyformat::FormatToString("Bad block part offset/size %d/%d for %s", part->first, part->second, hash_text));
        }
        return RestError(req, HTTP_INTERNAL_SERVER_ERROR, "I/O error reading " + hash_text);
    }

    // The bytes and hex are what is stored; the JSON is weighed by the block and its spent coins
    // once they are read: the room reserved first covers the block decoded, or only its ids, and
    // the undo record is weighed by its stored size before it is read.
    const bool ids_only{verbosity == TxVerbosity::SHOW_IDS};
    // For a stored block of 1,000,000 bytes this reserves 2,000,000 in hex, 3,000,000 for JSON
    // with ids and 16,000,000 for full JSON, plus the overhead. A route without verbosity compares
    // unequal to SHOW_IDS and takes the larger JSON factor.
    const size_t block_room{EstimatedAnswer(format, bytes->size(), ids_only ? BLOCK_IDS_PER_STORED_BYTE : BLOCK_WEIGHING_PER_STORED_BYTE)};
    req->ReserveAnswer(block_room);
    switch (format) {
    case RestFormat::Binary:
    case RestFormat::Hex:
        // The stored bytes go out as they are, without decoding the block, so a part that is no
        // complete block can be sent too.
        return ReplyBytes(req, format, *bytes);
    case RestFormat::Json: {
        // The block part route ends here for JSON: a slice of a block's bytes has no JSON form.
        if (!verbosity) return RestError(req, HTTP_BAD_REQUEST, "JSON output is not supported for this request type");
        // A stored block that does not decode, or unreadable undo data, leaves as an exception: the
        // server answers it with 500.
        CBlock block;
        SpanReader{*bytes} >> TX_SER_WITH_WITNESS(block);
        std::optional<CBlockUndo> undo;
        // A list of ids shows nothing about spent coins, so the undo record is not read for it.
        if (!ids_only && !block.vtx.empty()) {
            // Asks for the sum, not just the undo's share, because the block and its bytes are
            // still held while the undo record is read.
            undo = ReadStoredBlockUndo(chainman->m_blockman, *index, [&](uint32_t stored) { req->ReserveAnswer(block_room + UndoReadBound(stored)); });
        }
        // Null tells the bound and the JSON alike that no spent coins are at hand. Both must get
        // the same pointer and verbosity, or the reserved room would not describe the text being
        // made.
        const CBlockUndo* spent{undo ? &*undo : nullptr};
        req->ReserveAnswer(BlockJsonBound(block, spent, *verbosity) + ANSWER_OVERHEAD);
        return ReplyJson(req, blockToJSON(block, *tip, *index, *verbosity, chainman->GetConsensus().powLimit, spent));
    }
    case RestFormat::Undefined:
        break;
    }
    return FormatNotFound(req);
}

} // namespace

bool RestTx(const std::any& context, HTTPRequest* req, const std::string& path)
{
    if (!RestWarmupDone(req)) return false;
    std::string id_text;
    const RestFormat format{ParseRestFormat(id_text, path)};
    const auto id{uint256::FromHex(id_text)};
    if (!id) return RestError(req, HTTP_BAD_REQUEST, "Invalid hash: " + id_text);
    // Waits for the index to catch up, so a transaction of a block connected just before the
    // request can be found. The pointer is null when the index is not enabled, and no lock is held
    // during the wait.
    if (g_transaction_index) g_transaction_index->BlockUntilSyncedToCurrentChain();
    node::NodeContext* node{GetNodeContext(context, req)};
    if (node == nullptr) return false;
    // The lookup needs the block manager: a node without one answers like the block routes.
    ChainstateManager* chainman{GetChainman(context, req)};
    if (chainman == nullptr) return false;

    uint256 block_hash;
    // The pool pointer may be null here, as this handler does not require a pool. block_hash is an
    // output of the lookup and is passed on to the JSON below.
    const CTransactionRef tx{node::LookupTransaction(nullptr, node->mempool.get(), Txid::FromUint256(*id), chainman->m_blockman, block_hash)};
    if (!tx) return RestError(req, HTTP_NOT_FOUND, id_text + " not found");

    // The null undo and the verbosity are the same as in the TxToUniv call below; a change to one
    // has to be made in the other for the bound to hold.
    req->ReserveAnswer(BoundedAnswer(format, tx->ComputeSerializedSize(), TransactionJsonBound(*tx, nullptr, TxVerbosity::SHOW_DETAILS)));
    switch (format) {
    case RestFormat::Binary:
    case RestFormat::Hex: {
        DataStream data;
        data << TX_SER_WITH_WITNESS(*tx);
        return ReplyBytes(req, format, data);
    }
    case RestFormat::Json: {
        UniValue entry{UniValue::VOBJ};
        TxToUniv(*tx, block_hash, entry, /*include_hex=*/true, /*txundo=*/nullptr, TxVerbosity::SHOW_DETAILS);
        return ReplyJson(req, entry);
    }
    case RestFormat::Undefined:
        break;
    }
    return FormatNotFound(req);
}

bool RestBlockNoTxDetails(const std::any& context, HTTPRequest* req, const std::string& path)
{
    // Lists transactions by id, which takes the smaller reservation and leaves the undo record
    // unread.
    return RestBlockCommon(context, req, path, TxVerbosity::SHOW_IDS, std::nullopt);
}

bool RestBlock(const std::any& context, HTTPRequest* req, const std::string& path)
{
    // Full transactions with the outputs they spend, which is why this route reads the undo record
    // for JSON.
    return RestBlockCommon(context, req, path, TxVerbosity::SHOW_DETAILS_WITH_PREVOUT, std::nullopt);
}

bool RestBlockPart(const std::any& context, HTTPRequest* req, const std::string& path)
{
    // The query comes before the warm-up gate and the hash; any runtime error on the way is a 400.
    try {
        // An absent parameter becomes an empty text, which does not parse, so missing and
        // malformed values share one reply.
        const std::optional<uint64_t> offset{ParseIntegral<uint64_t>(req->GetQueryParameter("offset").value_or(""))};
        if (!offset) return RestError(req, HTTP_BAD_REQUEST, "Block part offset missing or invalid");
        const std::optional<uint64_t> size{ParseIntegral<uint64_t>(req->GetQueryParameter("size").value_or(""))};
        if (!size) return RestError(req, HTTP_BAD_REQUEST, "Block part size missing or invalid");
        // offset=80&size=100 asks for 100 bytes starting at byte 80 of the block. Whether that
        // range lies inside the block is decided when the block is read.
        return RestBlockCommon(context, req, path, std::nullopt, BlockPart{*offset, *size});
    } catch (const std::runtime_error& e) {
        return RestError(req, HTTP_BAD_REQUEST, e.what());
    }
}

bool RestBlockFilter(const std::any& context, HTTPRequest* req, const std::string& path)
{
    if (!RestWarmupDone(req)) return false;
    std::string param;
    const RestFormat format{ParseRestFormat(param, path)};
    const std::vector<std::string> pieces{util::SplitString(param, "/")};
    if (pieces.size() != 2) return RestError(req, HTTP_BAD_REQUEST, "Invalid URI format. Expected /rest/blockfilter/<filtertype>/<blockhash>");
    const std::string& type_name{pieces[0]};
    const std::string& hash_text{pieces[1]};
    const auto hash{uint256::FromHex(hash_text)};
    if (!hash) return RestError(req, HTTP_BAD_REQUEST, "Invalid hash: " + hash_text);
    BlockFilterType type;
    // type has no value until this call succeeds, so it must stay ahead of the index lookup.
    if (!BlockFilterTypeByName(type_name, type)) return RestError(req, HTTP_BAD_REQUEST, "Unknown filtertype " + type_name);
    const BlockFilterIndex* index{GetBlockFilterIndex(type)};
    if (index == nullptr) return RestError(req, HTTP_BAD_REQUEST, "Index is not enabled for filtertype " + type_name);
    ChainstateManager* chainman{GetChainman(context, req)};
    if (chainman == nullptr) return false;

    const CBlockIndex* block{nullptr};
    bool connected{false};
    {
        std::lock_guard lock{cs_main};
        block = chainman->m_blockman.LookupBlockIndex(*hash);
        if (block == nullptr) return RestError(req, HTTP_NOT_FOUND, hash_text + " not found");
        // The status is read now because the lock is held; the result matters later, if the filter
        // turns out to be missing.
        connected = IsConnected(*block);
    }
    // Called after cs_main is released: waiting with it held could block the very work that lets
    // the index catch up.
    const bool index_ready{index->BlockUntilSyncedToCurrentChain()};
    BlockFilter filter;
    if (!index->LookupFilter(block, filter)) {
        // Tested before the state of the index: a block that was never connected has no filter to
        // wait for, so neither of the other two texts would fit.
        if (!connected) return RestError(req, HTTP_NOT_FOUND, "Filter not found. Block was not connected to active chain.");
        return RestError(req, HTTP_NOT_FOUND, FilterNotFoundText(index_ready));
    }
    // A block of many distinct scripts has a filter beyond a small answer's room.
    const size_t filter_size{filter.GetEncodedFilter().size()};
    // The JSON around the hex digits, {"filter":""} and the newline, takes 14 bytes, so 16 is
    // enough.
    req->ReserveAnswer(BoundedAnswer(format, filter_size + 48, 2 * filter_size + 16));

    switch (format) {
    case RestFormat::Binary:
    case RestFormat::Hex: {
        DataStream data;
        data << filter;
        return ReplyBytes(req, format, data);
    }
    case RestFormat::Json: {
        UniValue result{UniValue::VOBJ};
        result.AppendKeyValue("filter", HexEncode(filter.GetEncodedFilter()));
        return ReplyJson(req, result);
    }
    case RestFormat::Undefined:
        break;
    }
    return FormatNotFound(req);
}

bool RestFilterHeaders(const std::any& context, HTTPRequest* req, const std::string& path)
{
    if (!RestWarmupDone(req)) return false;
    std::string param;
    const RestFormat format{ParseRestFormat(param, path)};
    const std::vector<std::string> pieces{util::SplitString(param, "/")};
    // Drops the filter type and leaves "<hash>" or "<count>/<hash>" to the shared parser.
    // subspan(1) and pieces[0] below rely on the split giving at least one piece.
    const std::optional<RunRequest> run_request{ParseRunRequest(req, std::span{pieces}.subspan(1),
                                                                "Invalid URI format. Expected /rest/blockfilterheaders/<filtertype>/<blockhash>.<ext>?count=<count>")};
    if (!run_request) return false;
    const std::string& type_name{pieces[0]};
    BlockFilterType type;
    if (!BlockFilterTypeByName(type_name, type)) return RestError(req, HTTP_BAD_REQUEST, "Unknown filtertype " + type_name);
    const BlockFilterIndex* index{GetBlockFilterIndex(type)};
    if (index == nullptr) return RestError(req, HTTP_BAD_REQUEST, "Index is not enabled for filtertype " + type_name);
    ChainstateManager* chainman{GetChainman(context, req)};
    if (chainman == nullptr) return false;

    // An unknown hash, or a block off the active chain, gives an empty run, and the request
    // succeeds with an empty list.
    const ChainRun run{WalkActiveChain(*chainman, run_request->hash, run_request->count)};
    // Each header's 32 bytes, in JSON its 64 hex digits quoted.
    req->ReserveAnswer(EstimatedAnswer(format, run.entries.size() * uint256::size(), JSON_PER_FILTER_HEADER_BYTE));
    // Comes after the walk, so the index is waited for when the run's blocks are already on the
    // chain.
    const bool index_ready{index->BlockUntilSyncedToCurrentChain()};
    std::vector<uint256> headers;
    headers.reserve(run.entries.size());
    for (const CBlockIndex* entry : run.entries) {
        uint256 header;
        // One missing header fails the whole request. No reply has been started yet, so a client
        // never gets a list with a gap.
        if (!index->LookupFilterHeader(entry, header)) return RestError(req, HTTP_NOT_FOUND, FilterNotFoundText(index_ready));
        headers.push_back(header);
    }

    switch (format) {
    case RestFormat::Binary:
    case RestFormat::Hex: {
        DataStream data;
        for (const uint256& header : headers) data << header;
        return ReplyBytes(req, format, data);
    }
    case RestFormat::Json: {
        UniValue result{UniValue::VARR};
        for (const uint256& header : headers) result.PushBack(header.ToHex());
        return ReplyJson(req, result);
    }
    case RestFormat::Undefined:
        break;
    }
    return FormatNotFound(req);
}

bool RestChainInfo(const std::any& context, HTTPRequest* req, const std::string& path)
{
    if (!RestWarmupDone(req)) return false;
    std::string param;
    // The parameter is parsed for its format and otherwise ignored, as this route takes none.
    if (ParseRestFormat(param, path) != RestFormat::Json) return JsonOnlyFormatNotFound(req);
    // The answer comes from the RPC method itself, so both interfaces report the same members
    // without a second implementation.
    return ReplyJson(req, RunRpcMethod(getblockchaininfo(), context, UniValue{UniValue::VARR}));
}

bool RestHeaders(const std::any& context, HTTPRequest* req, const std::string& path)
{
    if (!RestWarmupDone(req)) return false;
    std::string param;
    const RestFormat format{ParseRestFormat(param, path)};
    const std::vector<std::string> pieces{util::SplitString(param, "/")};
    const std::optional<RunRequest> run_request{ParseRunRequest(req, pieces, "Invalid URI format. Expected /rest/headers/<hash>.<ext>?count=<count>")};
    if (!run_request) return false;
    ChainstateManager* chainman{GetChainman(context, req)};
    if (chainman == nullptr) return false;

    // May hold fewer entries than asked for, or none. The reservation below uses the number found,
    // not the number requested.
    const ChainRun run{WalkActiveChain(*chainman, run_request->hash, run_request->count)};
    req->ReserveAnswer(EstimatedAnswer(format, run.entries.size() * HEADER_SIZE, JSON_PER_HEADER / HEADER_SIZE));
    switch (format) {
    case RestFormat::Binary:
    case RestFormat::Hex: {
        DataStream data;
        // The headers are rebuilt from the block index, so no block file is read for them.
        for (const CBlockIndex* entry : run.entries) data << entry->GetBlockHeader();
        return ReplyBytes(req, format, data);
    }
    case RestFormat::Json: {
        UniValue result{UniValue::VARR};
        // The tip is dereferenced inside the loop alone: a run with an entry was taken from a
        // chain that has a tip.
        for (const CBlockIndex* entry : run.entries) result.PushBack(headerToJSON(*run.tip, *entry, chainman->GetConsensus().powLimit));
        return ReplyJson(req, result);
    }
    case RestFormat::Undefined:
        break;
    }
    return FormatNotFound(req);
}

bool RestDeploymentInfo(const std::any& context, HTTPRequest* req, const std::string& path)
{
    if (!RestWarmupDone(req)) return false;
    std::string hash_text;
    if (ParseRestFormat(hash_text, path) != RestFormat::Json) return JsonOnlyFormatNotFound(req);
    UniValue params{UniValue::VARR};
    // "/rest/deploymentinfo.json" arrives with an empty parameter and calls the RPC without
    // arguments; "/rest/deploymentinfo/<hash>.json" comes through the longer route and passes the
    // hash.
    if (!hash_text.empty()) {
        const auto hash{uint256::FromHex(hash_text)};
        if (!hash) return RestError(req, HTTP_BAD_REQUEST, "Invalid hash: " + hash_text);
        ChainstateManager* chainman{GetChainman(context, req)};
        if (chainman == nullptr) return false;
        {
            std::lock_guard lock{cs_main};
            // Looked up here first, so an unknown block is answered with a plain 400 instead of an
            // exception from the RPC. It is 400 where the other block routes send 404.
            if (chainman->m_blockman.LookupBlockIndex(*hash) == nullptr) return RestError(req, HTTP_BAD_REQUEST, "Block not found");
        }
        params.PushBack(hash_text);
    }
    req->WriteHeader("Content-Type", "application/json");
    const UniValue result{RunRpcMethod(getdeploymentinfo(), context, std::move(params))};
    req->WriteReply(HTTP_OK, result.Write() + "\n");
    return true;
}

bool RestBlockHashByHeight(const std::any& context, HTTPRequest* req, const std::string& path)
{
    if (!RestWarmupDone(req)) return false;
    std::string height_text;
    const RestFormat format{ParseRestFormat(height_text, path)};
    const std::optional<int32_t> height{ParseIntegral<int32_t>(height_text)};
    // The type is signed, so "-1" parses and needs its own test. The text goes through the URI
    // character filter before it is echoed to the client.
    if (!height || *height < 0) return RestError(req, HTTP_BAD_REQUEST, "Invalid height: " + FilterToSafeChars(height_text, SafeCharSet::Uri));
    ChainstateManager* chainman{GetChainman(context, req)};
    if (chainman == nullptr) return false;
    uint256 hash;
    {
        std::lock_guard lock{cs_main};
        const CChain& chain{chainman->ActiveChain()};
        // With the tip at 100, height 100 is answered and 101 gets 404. Together with the test for
        // negative numbers this keeps the chain access below within range, and the lock keeps the
        // tip from moving in between.
        if (*height > chain.TipHeight()) return RestError(req, HTTP_NOT_FOUND, "Block height out of range");
        hash = chain[*height]->GetBlockHash();
    }

    switch (format) {
    case RestFormat::Binary: {
        DataStream data;
        data << hash;
        return ReplyBytes(req, format, data);
    }
    case RestFormat::Hex:
        req->WriteHeader("Content-Type", "text/plain");
        // Does not go through ReplyBytes: ToHex writes a hash in its usual display order, the
        // reverse of the stored bytes that the binary form sends.
        req->WriteReply(HTTP_OK, hash.ToHex() + "\n");
        return true;
    case RestFormat::Json: {
        UniValue result{UniValue::VOBJ};
        result.AppendKeyValue("blockhash", hash.ToHex());
        return ReplyJson(req, result);
    }
    case RestFormat::Undefined:
        break;
    }
    return FormatNotFound(req);
}
