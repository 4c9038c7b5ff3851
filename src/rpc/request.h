// One JSON-RPC call in memory and the JSON objects on the wire: request parsing in both dialects,
// reply, error and request objects, and the ordering of batch replies for the client.
// A JSONRPCRequest belongs to the thread serving its call; the free functions keep no state.
#ifndef ZELTAR_RPC_REQUEST_H
#define ZELTAR_RPC_REQUEST_H

#include <util/fs.h>
#include <univalue.h>

#include <any>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

enum class JSONRPCDialect { Legacy = 0, V2 = 1 };

/** Builds {"code", "message"}; failing code throws this object itself. */
UniValue MakeJSONRPCErrorObject(int32_t code, const std::string& message);
/** The reply in the call's dialect; "id" comes last and only when present. */
UniValue MakeJSONRPCReply(UniValue result, UniValue error, std::optional<UniValue> id, JSONRPCDialect dialect);
UniValue MakeJSONRPCRequestObject(const std::string& method, const UniValue& params, const UniValue& id);
/** The replies of a batch placed at their ids; throws std::runtime_error (or the JSON type error) on malformed input. */
std::vector<UniValue> OrderBatchReplies(const UniValue& replies);

class JSONRPCRequest
{
public:
    enum Mode { EXECUTE = 0, HELP = 1, LIST_ARGS = 2 };

    std::optional<UniValue> id{UniValue{}};
    std::string method;
    UniValue params;
    Mode mode{EXECUTE};
    std::string uri;
    std::string auth_user;
    std::string peer_address;
    std::any context;
    JSONRPCDialect dialect{JSONRPCDialect::Legacy};

    /** Fills id, dialect, method and params from a request object; throws a -32600 error object. */
    void parse(const UniValue& request);
    bool IsNotification() const { return !id && dialect == JSONRPCDialect::V2; }
};

// The cookie file: "__cookie__:" and a fresh random password, written at every start so that a
// local client (zeltar-cli) can authenticate without configured credentials.
inline constexpr const char* kAuthCookieUser{"__cookie__"};
inline constexpr const char* kAuthCookieFileName{".cookie"};

enum class AuthCookieResult { Disabled = 0, Error = 1, Ok = 2 };

/** Set once this process has written the cookie file; only then does DeleteAuthCookie remove it. */
extern bool g_auth_cookie_written;

/** The cookie file's absolute path; empty with -norpccookiefile. */
fs::path AuthCookieFilePath();
/**
 * Writes a new cookie file, made under a temporary name and moved into place (a link, FIFO or
 * directory at the name is refused and left alone); user and password are filled only on Ok. A file
 * an init script prepared in a folder the node may not write is written in place, unless its mode
 * let others read it (they may hold it open). Error: AuthCookieWriteFailure says why.
 */
AuthCookieResult GenerateAuthCookie(const std::optional<fs::perms>& cookie_perms, std::string& user, std::string& password);
/**
 * Why the last GenerateAuthCookie that failed wrote no cookie ("Unable to open cookie authentication
 * file <path> for writing: <reason>"), for the start's error; empty when none failed.
 */
std::string AuthCookieWriteFailure();
/** The cookie file's first line, when it is a regular file; cookie_out is filled only on Ok. */
AuthCookieResult ReadAuthCookie(std::string& cookie_out);
/** Removes the cookie file when it is still the one this process wrote; errors are only logged. */
void DeleteAuthCookie();

#endif // ZELTAR_RPC_REQUEST_H
