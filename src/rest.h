// The read-only REST interface on the HTTP server: routes under "/rest/", the format suffix, the
// plain-text error reply, the warm-up gate and the node-component lookups every endpoint shares.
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

/** /rest/mempool/info.json and /rest/mempool/contents.json?verbose=..&mempool_sequence=.. */
bool RestMempool(const std::any& context, HTTPRequest* req, const std::string& path);
bool RestGetUtxos(const std::any& context, HTTPRequest* req, const std::string& path);
bool RestSpentTxOuts(const std::any& context, HTTPRequest* req, const std::string& path);

#endif // ZELTAR_REST_H
