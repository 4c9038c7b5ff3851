#include <cli/rpc_call.h>

#include <chainparamsbase.h>
#include <cli/request_handler.h>
#include <cli/startup.h>
#include <common/args.h>
#include <rpc/protocol.h>
#include <rpc/request.h>
#include <tinyformat.h>
#include <util/check.h>
#include <util/fs.h>
#include <util/sleep.h>
#include <util/strencodings.h>

#include <event2/buffer.h>
#include <event2/event.h>
#include <event2/http.h>
#include <event2/keyvalq_struct.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <span>

namespace {

// The HTTP client cannot wait without a limit; about five years stands in for "never".
constexpr int LONGEST_HTTP_TIMEOUT{157784760};

/** Throws what libevent logged as an error during the call just made. */
void ThrowOnLibeventError()
{
    if (std::optional<std::string> error{TakeLibeventError()}) {
        throw std::runtime_error(tinyformat::FormatToString("libevent error: %s", *error));
    }
}

void OnHttpReply(evhttp_request* request, void* context)
{
    HttpReplyRecord& record{*static_cast<HttpReplyRecord*>(context)};
    if (request == nullptr) {
        record.status = 0;
        return;
    }
    record.status = evhttp_request_get_response_code(request);
    if (evbuffer* input{evhttp_request_get_input_buffer(request)}) {
        const size_t size{evbuffer_get_length(input)};
        const auto* data{reinterpret_cast<const char*>(evbuffer_pullup(input, size))};
        if (data != nullptr) record.body.assign(data, size);
        evbuffer_drain(input, size);
    }
}

void OnHttpError(evhttp_request_error error, void* context)
{
    static_cast<HttpReplyRecord*>(context)->error = error;
}

struct EventBaseDeleter {
    void operator()(event_base* base) const { event_base_free(base); }
};
struct ConnectionDeleter {
    void operator()(evhttp_connection* connection) const { evhttp_connection_free(connection); }
};
struct RequestDeleter {
    void operator()(evhttp_request* request) const { evhttp_request_free(request); }
};

std::string AuthorizationFailureText(std::optional<AuthCookieResult> cookie)
{
    std::string text{"Authorization failed: "};
    if (!cookie) {
        text += "Incorrect rpcuser or rpcpassword were specified.";
    } else if (*cookie == AuthCookieResult::Disabled) {
        text += "Cookie file was disabled via -norpccookiefile and no rpcpassword was specified.";
    } else if (*cookie == AuthCookieResult::Error) {
        text += "Failed to read cookie file and no rpcpassword was specified.";
    } else {
        text += "Cookie file credentials were invalid and no rpcpassword was specified.";
    }
    text += tinyformat::FormatToString(" Configuration file: (%s)", fs::PathToUtf8String(globalArgs.GetConfigFilePath()));
    return text;
}

UniValue CallOnce(BaseRequestHandler& handler, const std::string& method, const std::vector<std::string>& args, const std::string& path,
                  const std::string& user)
{
    const RpcEndpoint endpoint{ResolveRpcEndpoint(globalArgs)};
    if (endpoint.port_warning) std::fputs(endpoint.port_warning->c_str(), stderr);

    std::unique_ptr<event_base, EventBaseDeleter> base{event_base_new()};
    ThrowOnLibeventError();
    if (!base) throw std::runtime_error("cannot create event_base");
    // No DNS base: the name is resolved synchronously.
    std::unique_ptr<evhttp_connection, ConnectionDeleter> connection{
        evhttp_connection_base_new(base.get(), nullptr, endpoint.host.c_str(), endpoint.port)};
    ThrowOnLibeventError();
    if (!connection) throw std::runtime_error("create connection failed");
    const int timeout{globalArgs.GetOptionIntOr<int>("-rpcclienttimeout", DEFAULT_HTTP_CLIENT_TIMEOUT)};
    evhttp_connection_set_timeout(connection.get(), timeout > 0 ? timeout : LONGEST_HTTP_TIMEOUT);

    HttpReplyRecord record;
    // Freed here until the connection takes it over.
    std::unique_ptr<evhttp_request, RequestDeleter> request{evhttp_request_new(OnHttpReply, &record)};
    ThrowOnLibeventError();
    if (!request) throw std::runtime_error("create http request failed");
    evhttp_request_set_error_cb(request.get(), OnHttpError);

    std::string credentials;
    std::optional<AuthCookieResult> cookie_result;
    const std::string password{globalArgs.GetOptionStringOr("-rpcpassword", "")};
    if (password.empty()) {
        cookie_result = ReadAuthCookie(credentials);
        if (*cookie_result != AuthCookieResult::Ok) credentials.clear();
    } else {
        credentials = user + ":" + password;
    }

    // A new request always has both.
    evkeyvalq* headers{Assert(evhttp_request_get_output_headers(request.get()))};
    evbuffer* output{Assert(evhttp_request_get_output_buffer(request.get()))};
    evhttp_add_header(headers, "Host", endpoint.host.c_str());
    evhttp_add_header(headers, "Connection", "close");
    evhttp_add_header(headers, "Content-Type", "application/json");
    const std::string authorization{"Basic " + Base64Encode(std::span{reinterpret_cast<const unsigned char*>(credentials.data()), credentials.size()})};
    evhttp_add_header(headers, "Authorization", authorization.c_str());
    const std::string body{handler.BuildRequest(method, args).Write() + "\n"};
    evbuffer_add(output, body.data(), body.size());
    ThrowOnLibeventError();

    const int sent{evhttp_make_request(connection.get(), request.release(), EVHTTP_REQ_POST, path.c_str())};
    ThrowOnLibeventError();
    if (sent != 0) throw CConnectionFailed("send http request failed");
    event_base_dispatch(base.get());
    ThrowOnLibeventError();

    if (record.status == 0) {
        // Only a failed connect leaves the error unset: once connected the request went out, and a
        // waiting caller must not send again what the node may have run (a payment, a new wallet).
        if (record.error != -1 && globalArgs.GetOptionBoolOr("-rpcwait", false)) {
            throw std::runtime_error(record.error == EVREQ_HTTP_TIMEOUT
                                         ? "no answer from the node within -rpcclienttimeout after the call was sent; it may have run"
                                         : "the connection to the node broke after the call was sent; it may have run");
        }
        const std::string suffix{record.error == -1 ? std::string{}
                                                    : tinyformat::FormatToString(" (error code %d - \"%s\")", record.error, HttpErrorText(record.error))};
        throw CConnectionFailed(tinyformat::FormatToString(
            "Could not connect to the server %s:%d%s\n\nMake sure the zeltard server is running and that you are connecting to the correct RPC port.\n"
            "Use \"zeltar-cli -help\" for more info.",
            endpoint.host, endpoint.port, suffix));
    }
    if (record.status == 401) {
        // A starting node listens a moment before it writes its cookie: a caller that waits for the
        // server waits for the cookie too, rather than fail on the gap.
        if (cookie_result == AuthCookieResult::Error && globalArgs.GetOptionBoolOr("-rpcwait", false)) {
            throw CConnectionFailed(AuthorizationFailureText(cookie_result));
        }
        throw std::runtime_error(AuthorizationFailureText(cookie_result));
    }
    if (record.status == 503) throw std::runtime_error(tinyformat::FormatToString("Server response: %s", record.body));
    // 404 and 500 carry JSON-RPC errors.
    if (record.status > 400 && record.status != 404 && record.status != 500) {
        throw std::runtime_error(tinyformat::FormatToString("server returned HTTP error %d", record.status));
    }
    if (record.body.empty()) throw std::runtime_error("no response from server");
    UniValue reply;
    if (!reply.Read(record.body)) throw std::runtime_error("couldn't parse reply from server");
    UniValue result{handler.HandleReply(reply)};
    if (result.Empty()) throw std::runtime_error("expected reply to have result, error and id properties");
    return result;
}

} // namespace

RpcEndpoint ResolveRpcEndpoint(const ArgsManager& args)
{
    RpcEndpoint endpoint;
    endpoint.port = GetBaseChainParams().rpcPort;
    const std::string connect{args.GetOptionStringOr("-rpcconnect", DEFAULT_RPCCONNECT)};
    uint16_t connect_port{0};
    if (!SplitHostAndPort(connect, connect_port, endpoint.host)) {
        throw std::runtime_error(tinyformat::FormatToString("Invalid port provided in -rpcconnect: %s", connect));
    }
    if (connect_port != 0) endpoint.port = connect_port;
    if (const std::optional<std::string> port_text{args.GetOptionString("-rpcport")}) {
        const std::optional<uint16_t> port{ParseIntegral<uint16_t>(*port_text)};
        if (!port || *port == 0) throw std::runtime_error(tinyformat::FormatToString("Invalid port provided in -rpcport: %s", *port_text));
        endpoint.port = *port;
        if (connect_port != 0) {
            endpoint.port_warning = tinyformat::FormatToString("Warning: Port specified in both -rpcconnect and -rpcport. Using -rpcport %u\n", endpoint.port);
        }
    }
    return endpoint;
}

std::string RpcRequestPath(const std::optional<std::string>& wallet)
{
    if (!wallet) return "/";
    char* encoded{evhttp_uriencode(wallet->data(), wallet->size(), false)};
    if (encoded == nullptr) throw CConnectionFailed("uri-encode failed");
    std::string path{"/wallet/" + std::string{encoded}};
    std::free(encoded);
    return path;
}

void CheckIpcConnect(const ArgsManager& args)
{
    const std::string ipc{args.GetOptionStringOr("-ipcconnect", "auto")};
    if (ipc == "0") return;
    if (args.IsOptionSet("-rpcconnect") && !args.IsOptionNegated("-rpcconnect")) {
        if (ipc == "auto") return;
        throw std::runtime_error("-rpcconnect and -ipcconnect options cannot both be enabled");
    }
    const std::unique_ptr<ZeltarBasicInit> init{CreateClientInit("zeltar-cli", "")};
    if (init->ipcHandle() == nullptr && ipc != "auto") throw std::runtime_error("zeltar-cli was not built with IPC support");
}

std::string HttpErrorText(int code)
{
    switch (code) {
    case 0: return "timeout reached";
    case 1: return "EOF reached";
    case 2: return "error while reading header, or invalid header";
    case 3: return "error encountered while reading or writing";
    case 4: return "request was canceled";
    case 5: return "response body is larger than allowed";
    default: return "unknown";
    }
}

UniValue ExecuteRpcCall(BaseRequestHandler& handler, const std::string& method, const std::vector<std::string>& args,
                        const std::optional<std::string>& wallet)
{
    const bool wait{globalArgs.GetOptionBoolOr("-rpcwait", false)};
    const int wait_timeout{globalArgs.GetOptionIntOr<int>("-rpcwaittimeout", DEFAULT_WAIT_CLIENT_TIMEOUT)};
    // Fixed once, so retries never extend the wait.
    const auto deadline{std::chrono::steady_clock::now() + std::chrono::seconds{wait_timeout}};
    const std::string path{RpcRequestPath(wallet)};
    const std::string user{globalArgs.GetOptionStringOr("-rpcuser", "")};
    while (true) {
        try {
            CheckIpcConnect(globalArgs);
            UniValue reply{CallOnce(handler, method, args, path, user)};
            if (wait) {
                const UniValue& error{reply.FindValue("error")};
                if (!error.IsNull() && error.FindValue("code").GetInt<int>() == RPC_IN_WARMUP) throw CConnectionFailed("server in warmup");
            }
            return reply;
        } catch (const CConnectionFailed& e) {
            if (wait && (wait_timeout <= 0 || std::chrono::steady_clock::now() < deadline)) {
                SleepUninterruptible(1000000);
                continue;
            }
            throw CConnectionFailed(tinyformat::FormatToString("timeout on transient error: %s", e.what()));
        }
    }
}
