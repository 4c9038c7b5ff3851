// Who may call the JSON-RPC interface: the credential list (cookie, -rpcuser/-rpcpassword and
// -rpcauth, each kept only as a salted HMAC-SHA-256), the Basic header check and the per-user
// method whitelists. The state is written once during start-up, before the handlers are
// registered, and only read afterwards by the HTTP worker threads, without a lock.
#ifndef ZELTAR_HTTPRPC_H
#define ZELTAR_HTTPRPC_H

#include <httpserver.h>
#include <rpc/request.h>
#include <univalue.h>

#include <any>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

/** Entries of user name, salt text and lower-case hex HMAC-SHA-256 (keyed with the salt text) of the password. */
extern std::vector<std::array<std::string, 3>> g_rpc_credentials;
/** The methods each listed user may call; an empty set allows none. */
extern std::map<std::string, std::set<std::string>> g_rpc_method_whitelists;
/** A user without a whitelist entry may call nothing. */
extern bool g_rpc_deny_unlisted_users;
/** HMACs computed by CheckRPCAuthorization, for tests of its timing behaviour. */
extern std::atomic<uint64_t> g_rpc_auth_hmac_count;

/** Builds the credential list and whitelists from the options; false when start-up is to fail. */
bool InitRPCAuthentication();
/** Whether the "authorization" header value names an accepted credential; user_out gets the user name once decoded. */
bool CheckRPCAuthorization(std::string_view header, std::string& user_out);
/** Equality whose running time depends only on the length of a. */
bool ConstantTimeEqual(std::string_view a, std::string_view b);

/** How long a caller with rejected credentials waits for its 401. */
inline constexpr std::chrono::milliseconds RPC_AUTH_FAILURE_DELAY{250};

/** Sets up authentication and registers "/" (exact) and "/wallet/" (prefix); false when authentication set-up failed. */
bool StartHTTPRPC(const std::any& context);
void InterruptHTTPRPC();
/** Removes both handlers. */
void StopHTTPRPC();
/**
 * Judges a request by its head before its body is read: POST only, with credentials that
 * CheckRPCAuthorization accepts; a refused one is answered as HTTPReq_JSONRPC would answer it.
 */
HTTPHeadVerdict CheckJSONRPCRequestHead(const HTTPRequestHead& head);
/** Serves one HTTP request completely; always answers it. */
void HTTPReq_JSONRPC(const std::any& context, HTTPRequest* req);
/**
 * Runs one call or a batch and sets status; null means an answer without body. Never throws. A
 * batch stops early once client_gone (when given) says nobody is left to read the reply.
 */
UniValue ExecuteHTTPRPC(const UniValue& value, JSONRPCRequest& jreq, HTTPStatusCode& status, const std::function<bool()>& client_gone = {});
/** The reply for an error object, with 400 for -32600, 404 for -32601 and 500 otherwise. */
UniValue MakeHTTPErrorReply(UniValue error, const JSONRPCRequest& jreq, HTTPStatusCode& status);

/**
 * A reply's body: its compact JSON text and a line feed, as pieces in order. Entries a listing
 * kept as text are named where they lie rather than copied, so the values stay with the body
 * until it is sent; the rest is written once into own.
 */
struct JSONReplyBody {
    UniValue values;
    std::string own;
    std::vector<std::string_view> pieces;
    size_t size{0};
};
std::shared_ptr<const JSONReplyBody> MakeJSONReplyBody(UniValue reply);

#endif // ZELTAR_HTTPRPC_H
