// The read-only REST interface on the HTTP server: routes under "/rest/", the format suffix, the
// plain-text error reply, the warm-up gate and the node-component lookups every endpoint shares, and
// the endpoints. Handlers run on the HTTP workers, several at once; each holds cs_main only for its
// lookups and builds its reply without it.
#ifndef ZELTAR_REST_H
#define ZELTAR_REST_H

#include <httpserver.h>

#include <any>
#include <cstdint>
#include <string>

class ChainstateManager;
class CTxMemPool;
namespace node {
struct NodeContext;
} // namespace node

enum class RestFormat {
    Undefined = 0,
    Binary = 1,
    Hex = 2,
    Json = 3,
};

using RestHandler = bool (*)(const std::any& context, HTTPRequest* req, const std::string& path);

struct RestRoute {
    const char* prefix;
    RestHandler handler;
};

inline constexpr uint32_t kRestMaxHeaders{2000};
inline constexpr const char* kRestDefaultHeaderCount{"5"};
inline constexpr size_t kRestMaxOutpoints{15};

/** Registers every route as a prefix match, each holding its own copy of the context. */
void StartREST(const std::any& context);
void InterruptREST();
/** Removes the routes; harmless when they were never registered. */
void StopREST();

/** Splits the suffix off the path (up to the last '?'): `param` gets the rest. */
RestFormat ParseRestFormat(std::string& param, const std::string& path);
/** ".bin, .hex, .json" */
std::string RestFormatList();

/** Answers status with message + "\r\n" as text/plain; false. */
bool RestError(HTTPRequest* req, HTTPStatusCode status, const std::string& message);
/** False after a 503 reply while the RPC server warms up. */
bool RestWarmupDone(HTTPRequest* req);

node::NodeContext* GetNodeContext(const std::any& context, HTTPRequest* req);
ChainstateManager* GetChainman(const std::any& context, HTTPRequest* req);
CTxMemPool* GetTxMemPool(const std::any& context, HTTPRequest* req);

/** /rest/tx/<txid>.<ext>: from the pool, else through the transaction index. */
bool RestTx(const std::any& context, HTTPRequest* req, const std::string& path);
/** /rest/block/notxdetails/<hash>.<ext>: the JSON form lists the txids only. */
bool RestBlockNoTxDetails(const std::any& context, HTTPRequest* req, const std::string& path);
/** /rest/block/<hash>.<ext>: the JSON form has full transactions with their spent outputs. */
bool RestBlock(const std::any& context, HTTPRequest* req, const std::string& path);
/** /rest/blockpart/<hash>.<bin|hex>?offset=<n>&size=<n>: a byte range of the stored block. */
bool RestBlockPart(const std::any& context, HTTPRequest* req, const std::string& path);
/** /rest/blockfilter/<filtertype>/<hash>.<ext> */
bool RestBlockFilter(const std::any& context, HTTPRequest* req, const std::string& path);
/** /rest/blockfilterheaders/<filtertype>/<hash>.<ext>?count=<n>, or .../<filtertype>/<n>/<hash>.<ext> */
bool RestFilterHeaders(const std::any& context, HTTPRequest* req, const std::string& path);
/** /rest/chaininfo.json: getblockchaininfo's result. */
bool RestChainInfo(const std::any& context, HTTPRequest* req, const std::string& path);
/** /rest/headers/<hash>.<ext>?count=<n>, or /rest/headers/<n>/<hash>.<ext>: a run of the active chain. */
bool RestHeaders(const std::any& context, HTTPRequest* req, const std::string& path);
/** /rest/deploymentinfo.json and /rest/deploymentinfo/<hash>.json: getdeploymentinfo's result. */
bool RestDeploymentInfo(const std::any& context, HTTPRequest* req, const std::string& path);
/** /rest/blockhashbyheight/<height>.<ext> */
bool RestBlockHashByHeight(const std::any& context, HTTPRequest* req, const std::string& path);

/** /rest/mempool/info.json and /rest/mempool/contents.json?verbose=..&mempool_sequence=.. */
bool RestMempool(const std::any& context, HTTPRequest* req, const std::string& path);
bool RestGetUtxos(const std::any& context, HTTPRequest* req, const std::string& path);
bool RestSpentTxOuts(const std::any& context, HTTPRequest* req, const std::string& path);

#endif // ZELTAR_REST_H
