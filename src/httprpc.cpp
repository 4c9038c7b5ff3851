/*
 * Turns HTTP requests into JSON-RPC calls and their results into HTTP answers. At start-up the
 * options become salted password hashes and method whitelists, and then one handler is registered
 * for two paths together with a head check. The head check decodes the Basic credentials and
 * hashes the password against the credential entries; the handler reuses that verdict when it can,
 * parses the body and runs the call or batch under the user's whitelist. Errors thrown on the way
 * become JSON error objects with a matching HTTP status. The reply is cut into text pieces whose
 * storage is shared with the server until it is sent.
 */
#include <httprpc.h>

#include <httpserver_head.h>

#include <common/args.h>
#include <crypto/hex_base.h>
#include <crypto/hmac_sha256.h>
#include <logging.h>
#include <random.h>
#include <netaddress.h>
#include <node/context.h>
#include <rpc/protocol.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <support/cleanse.h>
#include <util/fs_helpers.h>
#include <util/strencodings.h>
#include <util/string.h>

#include <exception>
#include <optional>
#include <utility>

std::vector<std::array<std::string, 3>> g_rpc_credentials;
std::map<std::string, std::set<std::string>> g_rpc_method_whitelists;
bool g_rpc_deny_unlisted_users{false};
std::atomic<uint64_t> g_rpc_auth_hmac_count{0};

namespace {

// Overwrites before clearing, because clear() only resets the length and leaves the characters in
// the buffer. Only size() bytes are covered, so call it before the string is shortened.
void Wipe(std::string& text)
{
    WipeMemory(text.data(), text.size());
    text.clear();
}

// The key is the salt's text as it stands, not the bytes its hex digits encode: a 16-byte salt is
// used as 32 characters. The raw hash is wiped from the stack once its hex form exists.
std::string HexHmacSha256(std::string_view key, std::string_view message)
{
    unsigned char hash[HmacSha256::OUTPUT_SIZE];
    HmacSha256{reinterpret_cast<const unsigned char*>(key.data()), key.size()}
        .Write(reinterpret_cast<const unsigned char*>(message.data()), message.size())
        .Finalize(hash);
    std::string hex{HexEncode(hash)};
    WipeMemory(hash, sizeof(hash));
    return hex;
}

} // namespace

bool ConstantTimeEqual(std::string_view a, std::string_view b)
{
    // An empty b is settled here because the loop takes an index modulo b.size().
    if (b.empty()) return a.empty();
    // A length mismatch alone makes the result false: for "abc" and "ab" this starts at 3 ^ 2 = 1,
    // and OR can never clear that bit. The loop still visits all three bytes of a, reading b[0]
    // again at index 2.
    size_t difference{a.size() ^ b.size()};
    for (size_t i{0}; i < a.size(); ++i) {
        difference |= static_cast<size_t>(static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i % b.size()]));
    }
    return difference == 0;
}

// Adds to the global lists without clearing them: a second call would keep the earlier credentials
// and intersect new whitelists with the earlier ones.
bool InitRPCAuthentication()
{
    std::string user, password;
    // The password alone decides the mode: with -rpcuser set but no password, the cookie branch
    // runs.
    std::string configured_password{globalArgs.GetOptionStringOr("-rpcpassword", "")};
    if (!configured_password.empty()) {
        LogInfo("Using rpcuser/rpcpassword authentication.");
        LogWarning("The use of rpcuser/rpcpassword is less secure, because credentials are configured in plain text. It is "
                   "recommended that locally-run instances switch to cookie-based auth, or otherwise to use hashed rpcauth "
                   "credentials. See share/rpcauth in the source directory for more information.");
        user = globalArgs.GetOptionStringOr("-rpcuser", "");
        password = std::move(configured_password);
    } else {
        std::optional<fs::perms> cookie_perms;
        if (const std::optional<std::string> word{globalArgs.GetOptionString("-rpccookieperms")}) {
            cookie_perms = ParsePermissionKeyword(*word);
            if (!cookie_perms) {
                LogError("Invalid -rpccookieperms=%s; must be one of 'owner', 'group', or 'all'.", *word);
                return false;
            }
        }
        switch (GenerateAuthCookie(cookie_perms, user, password)) {
        case AuthCookieResult::Error:
            return false;
        case AuthCookieResult::Disabled:
            LogInfo("RPC authentication cookie file generation is disabled.");
            break;
        case AuthCookieResult::Ok:
            LogInfo("Using random cookie authentication.");
            break;
        }
    }
    // An entry made of two empty strings would let in a caller who sends just ":", so none is
    // added when both are empty.
    if (!user.empty() || !password.empty()) {
        std::array<unsigned char, 16> salt_bytes;
        FillStrongRandomBytes(salt_bytes);
        std::string salt{HexEncode(salt_bytes)};
        std::string hash{HexHmacSha256(salt, password)};
        g_rpc_credentials.push_back({user, std::move(salt), std::move(hash)});
    }
    // From here on the salted hash is enough to check a caller.
    Wipe(password);

    const std::vector<std::string> rpcauth{globalArgs.GetOptionList("-rpcauth")};
    if (!rpcauth.empty()) LogInfo("Using rpcauth authentication.");
    for (const std::string& value : rpcauth) {
        // "alice:ab12$9f" splits into "alice" and "ab12$9f", then into salt "ab12" and hash "9f".
        // A further colon or dollar sign fails start-up. The hash is later compared as text with
        // lower-case hex, so one written in upper case would not match.
        const std::vector<std::string> pieces{util::SplitString(value, ":")};
        const std::vector<std::string> salt_and_hash{util::SplitString(pieces.back(), "$")};
        if (pieces.size() != 2 || salt_and_hash.size() != 2) {
            LogWarning("Invalid -rpcauth argument.");
            return false;
        }
        g_rpc_credentials.push_back({pieces[0], salt_and_hash[0], salt_and_hash[1]});
    }

    const std::vector<std::string> whitelists{globalArgs.GetOptionList("-rpcwhitelist")};
    // Giving any -rpcwhitelist shuts out the users it does not list, unless -rpcwhitelistdefault
    // says otherwise. With that option on and no whitelist at all, nobody may call anything.
    g_rpc_deny_unlisted_users = globalArgs.GetOptionBoolOr("-rpcwhitelistdefault", !whitelists.empty());
    for (const std::string& value : whitelists) {
        const size_t colon{value.find(':')};
        const std::string whitelist_user{value.substr(0, colon)};
        // The entry exists even when no colon follows the name, so a bare "alice" is a listed user
        // with an empty set. If alice was listed before, a bare repeat changes nothing.
        const auto [entry, is_new]{g_rpc_method_whitelists.try_emplace(whitelist_user)};
        if (colon == std::string::npos) continue;
        const std::vector<std::string> names{util::SplitString(std::string_view{value}.substr(colon + 1), ", ")};
        std::set<std::string> methods{names.begin(), names.end()};
        // Repeated entries for one user narrow the set: "alice:a,b" followed by "alice:b,c" leaves
        // only b. After a bare "alice", any later list leaves it empty.
        if (!is_new) {
            std::set<std::string> both;
            for (const std::string& method : methods) {
                if (entry->second.contains(method)) both.insert(method);
            }
            methods = std::move(both);
        }
        entry->second = std::move(methods);
    }
    return true;
}

// Undecodable input is rejected before any HMAC is computed. user_out can be set although the
// result is false, so callers must go by the return value.
bool CheckRPCAuthorization(std::string_view header, std::string& user_out)
{
    const std::optional<std::string_view> credentials{AuthorizationCredentials(header, "Basic")};
    if (!credentials) return false;
    header = *credentials;
    constexpr std::string_view trimmed{"\t\n\v\f\r "};
    const size_t first{header.find_first_not_of(trimmed)};
    // Must precede the substr, whose arithmetic needs a real position. For two spaces, "QQ==" and
    // one space, first is 2 and the last match 5, giving a length of 4.
    if (first == std::string_view::npos) return false;
    header = header.substr(first, header.find_last_not_of(trimmed) - first + 1);
    std::optional<std::vector<unsigned char>> decoded{Base64Decode(header)};
    if (!decoded) return false;
    std::string user_pass{decoded->begin(), decoded->end()};
    WipeMemory(decoded->data(), decoded->size());
    // The first colon separates, so a password may contain colons and a user name may not:
    // "alice:a:b" is user "alice" with password "a:b".
    const size_t colon{user_pass.find(':')};
    if (user_pass.empty() || colon == std::string::npos) {
        Wipe(user_pass);
        return false;
    }
    user_out = user_pass.substr(0, colon);
    // A view into user_pass, which is why that string is wiped only after the loop.
    const std::string_view password{std::string_view{user_pass}.substr(colon + 1)};
    // Every entry costs one HMAC and both comparisons, so the time tells nothing about which
    // user names exist.
    bool accepted{false};
    // A rejected attempt goes through the whole list, while a match ends it: with three entries
    // and a match on the second, the counter rises by two.
    for (const auto& [user, salt, hash] : g_rpc_credentials) {
        std::string computed{HexHmacSha256(salt, password)};
        g_rpc_auth_hmac_count.fetch_add(1, std::memory_order_relaxed);
        const bool user_equal{ConstantTimeEqual(user, user_out)};
        const bool hash_equal{ConstantTimeEqual(computed, hash)};
        Wipe(computed);
        // Both results are computed beforehand and joined with & rather than &&, so no branch
        // depends on the user name alone.
        if (user_equal & hash_equal) {
            accepted = true;
            break;
        }
    }
    Wipe(user_pass);
    return accepted;
}

namespace {

constexpr const char* WWW_AUTH_HEADER_DATA{"Basic realm=\"jsonrpc\""};

// Used when no credentials were sent at all; that is no password guess, so the answer is not
// delayed.
void WriteUnauthorized(HTTPRequest* req)
{
    req->WriteHeader("WWW-Authenticate", WWW_AUTH_HEADER_DATA);
    req->WriteReply(HTTP_UNAUTHORIZED);
}

/** A refusal with the status; 401 carries the challenge header. */
HTTPHeadVerdict Refuse(HTTPStatusCode status, std::string body = "", std::chrono::milliseconds delay = std::chrono::milliseconds{0})
{
    HTTPHeadVerdict verdict;
    // The presence of this optional is what marks the verdict as a refusal; the user and
    // credential fields are left untouched.
    HTTPRefusal& refusal{verdict.refusal.emplace()};
    refusal.status = status;
    if (status == HTTP_UNAUTHORIZED) refusal.headers.emplace_back("WWW-Authenticate", WWW_AUTH_HEADER_DATA);
    refusal.body = std::move(body);
    refusal.delay = delay;
    return verdict;
}

bool MethodAllowed(const std::set<std::string>& allowed, const std::string& method)
{
    return allowed.contains(method);
}

/** The node's interruption point (CheckRPCStillRunning in a running node); nothing without a node context. */
void CheckStillRunning(const std::any& context)
{
    if (node::NodeContext* const* node{std::any_cast<node::NodeContext*>(&context)}; node != nullptr && *node != nullptr) {
        (*node)->rpc_interruption_point();
    }
}

} // namespace

// The error must carry an integer "code", read here before the object is moved into the reply.
UniValue MakeHTTPErrorReply(UniValue error, const JSONRPCRequest& jreq, HTTPStatusCode& status)
{
    status = HTTP_INTERNAL_SERVER_ERROR;
    const int32_t code{error["code"].GetInt<int32_t>()};
    if (code == RPC_INVALID_REQUEST) {
        status = HTTP_BAD_REQUEST;
    } else if (code == RPC_METHOD_NOT_FOUND) {
        status = HTTP_NOT_FOUND;
    }
    return MakeJSONRPCReply(UniValue{}, std::move(error), jreq.id, jreq.dialect);
}

// The caller fills in the user, context and peer; jreq is then reused for each batch member, with
// parse() setting the per-call fields. Errors of a single call outside version 2 reach the outer
// catch and change the HTTP status, whereas errors of version 2 calls and of batch members that
// run go into the reply with status 200.
UniValue ExecuteHTTPRPC(const UniValue& value, JSONRPCRequest& jreq, HTTPStatusCode& status, const std::function<bool()>& client_gone)
{
    status = HTTP_OK;
    const auto listed{g_rpc_method_whitelists.find(jreq.auth_user)};
    const bool user_listed{listed != g_rpc_method_whitelists.end()};
    try {
        if (!user_listed && g_rpc_deny_unlisted_users) {
            LogWarning("RPC User %s not allowed to call any methods", jreq.auth_user);
            status = HTTP_FORBIDDEN;
            return UniValue{};
        }
        if (value.IsObject()) {
            // Parsed before the whitelist check, which needs the method name.
            jreq.parse(value);
            if (user_listed && !MethodAllowed(listed->second, jreq.method)) {
                LogWarning("RPC User %s not allowed to call method %s", jreq.auth_user, jreq.method);
                status = HTTP_FORBIDDEN;
                return UniValue{};
            }
            UniValue reply{RunJSONRPCCall(jreq, /*catch_errors=*/jreq.dialect == JSONRPCDialect::V2)};
            // A notification has run by now; only its reply is dropped.
            if (jreq.IsNotification()) {
                status = HTTP_NO_CONTENT;
                return UniValue{};
            }
            return reply;
        }
        if (value.IsArray()) {
            // A listed user's batch is checked whole before any member runs.
            if (user_listed) {
                // One forbidden method in third place thus keeps the first two members from
                // running. A member without a string "method" makes GetStr throw, and the outer
                // catch then answers the whole batch with a parse error and status 500.
                for (const UniValue& member : value.GetValues()) {
                    if (!member.IsObject()) throw MakeJSONRPCErrorObject(RPC_INVALID_REQUEST, "Invalid Request object");
                    const std::string& method{member["method"].GetStr()};
                    if (!MethodAllowed(listed->second, method)) {
                        LogWarning("RPC User %s not allowed to call method %s", jreq.auth_user, method);
                        status = HTTP_FORBIDDEN;
                        return UniValue{};
                    }
                }
            }
            UniValue replies{UniValue::VARR};
            size_t members_run{0};
            // Once a stop is seen, the members left share its answer: throwing it for each of
            // them would keep a long batch, and so the stop, busy for seconds.
            std::optional<UniValue> stop_error;
            for (const UniValue& member : value.GetValues()) {
                // Calling an empty std::function would throw, hence the first test. The question
                // is asked between members, so a call already running is not cut short.
                if (client_gone && client_gone()) {
                    LogDebug(KXLog::RPC, "Batch from %s ended after %u of %u members: the client has gone\n", jreq.peer_address, members_run, value.Size());
                    break;
                }
                ++members_run;
                UniValue reply;
                try {
                    // Comes before the stop check so that even a shutdown answer carries this
                    // member's own id and dialect.
                    jreq.parse(member);
                    if (stop_error) {
                        reply = MakeJSONRPCReply(UniValue{}, *stop_error, jreq.id, jreq.dialect);
                    } else {
                        // A long batch must not hold off a stop: the members left get the answer
                        // a call gets once the server is shutting down.
                        try {
                            CheckStillRunning(jreq.context);
                        } catch (const UniValue& error) {
                            // Kept for the later members, then rethrown so the catch below answers
                            // this one. If the stop shows at member 3 of 1000, members 4 to 1000
                            // reuse the error without asking again.
                            stop_error = error;
                            throw;
                        }
                        reply = RunJSONRPCCall(jreq, /*catch_errors=*/true);
                    }
                } catch (const UniValue& error) {
                    reply = MakeJSONRPCReply(UniValue{}, error, jreq.id, jreq.dialect);
                } catch (const std::exception& e) {
                    reply = MakeJSONRPCReply(UniValue{}, MakeJSONRPCErrorObject(RPC_PARSE_ERROR, e.what()), jreq.id, jreq.dialect);
                }
                if (!jreq.IsNotification()) replies.PushBack(std::move(reply));
            }
            // Tells a batch of notifications, answered 204, from an empty array, answered with
            // "[]" and 200. A batch abandoned before its first reply also ends here.
            if (replies.Empty() && !value.Empty()) {
                status = HTTP_NO_CONTENT;
                return UniValue{};
            }
            return replies;
        }
        throw MakeJSONRPCErrorObject(RPC_PARSE_ERROR, "Top-level object parse error");
    } catch (const UniValue& error) {
        return MakeHTTPErrorReply(error, jreq, status);
    } catch (const std::exception& e) {
        return MakeHTTPErrorReply(MakeJSONRPCErrorObject(RPC_PARSE_ERROR, e.what()), jreq, status);
    }
}

// The server calls this on its event loop, and may judge the same head twice when it peeks at a
// newcomer at the connection cap. One request can therefore raise the HMAC counter more than once.
HTTPHeadVerdict CheckJSONRPCRequestHead(const HTTPRequestHead& head)
{
    // Checked before the credentials, so a wrong method costs no HMAC.
    if (head.method != HTTPRequest::POST) return Refuse(HTTP_BAD_METHOD, "JSONRPC server handles only POST requests");
    const std::optional<std::string_view> header{head.GetHeader("authorization")};
    if (!header) return Refuse(HTTP_UNAUTHORIZED);
    HTTPHeadVerdict verdict;
    if (!CheckRPCAuthorization(*header, verdict.user)) {
        LogWarning("ThreadRPCServer incorrect password attempt from %s", head.peer.ToStringAddrPort());
        // The loop sends the 401 later, so a stream of bad guesses holds no thread.
        return Refuse(HTTP_UNAUTHORIZED, "", RPC_AUTH_FAILURE_DELAY);
    }
    // Kept with the verdict so that the handler can match the header it sees against the one
    // accepted here.
    verdict.credential = *header;
    verdict.authenticated = true;
    // True for any user whose methods are restricted, including one who may call none; the server
    // then limits the share of connections such a user's credentials can vouch for.
    verdict.limited = g_rpc_deny_unlisted_users || g_rpc_method_whitelists.contains(verdict.user);
    return verdict;
}

void HTTPReq_JSONRPC(const std::any& context, HTTPRequest* req)
{
    if (req->GetRequestMethod() != HTTPRequest::POST) {
        req->WriteReply(HTTP_BAD_METHOD, "JSONRPC server handles only POST requests");
        return;
    }
    auto [has_auth, auth_header]{req->GetHeader("authorization")};
    if (!has_auth) {
        WriteUnauthorized(req);
        return;
    }

    JSONRPCRequest jreq;
    jreq.context = context;
    jreq.peer_address = req->GetPeer().ToStringAddrPort();
    jreq.uri = req->GetURI();

    // The head check has judged these very credentials already, before the body was read.
    std::optional<std::string> checked_user{req->AuthenticatedUser(auth_header)};
    // The comma expression moves the known name into jreq and yields true; without a known name
    // the full check runs and fills auth_user itself.
    const bool authorized{checked_user ? (jreq.auth_user = std::move(*checked_user), true) : CheckRPCAuthorization(auth_header, jreq.auth_user)};
    // Placed before the branch so that the accepted and the rejected path both wipe the header.
    Wipe(auth_header);
    if (!authorized) {
        LogWarning("ThreadRPCServer incorrect password attempt from %s", jreq.peer_address);
        // The loop sends the 401 later, so a stream of bad guesses does not hold the workers.
        req->WriteHeader("WWW-Authenticate", WWW_AUTH_HEADER_DATA);
        req->WriteDelayedReply(HTTP_UNAUTHORIZED, RPC_AUTH_FAILURE_DELAY);
        return;
    }

    HTTPStatusCode status{HTTP_OK};
    UniValue reply;
    if (UniValue value; value.Read(req->ReadBody())) {
        // The lambda holds the bare request pointer, which is fine because it is used only during
        // this call.
        reply = ExecuteHTTPRPC(value, jreq, status, [req] { return req->ClientDisconnected(); });
    } else {
        // Nothing was parsed into jreq here, so the reply carries its initial id and dialect.
        reply = MakeHTTPErrorReply(MakeJSONRPCErrorObject(RPC_PARSE_ERROR, "Parse error"), jreq, status);
    }
    // A large call's parameters would otherwise live on through the send as well.
    jreq.params = UniValue{};
    if (reply.IsNull()) {
        req->WriteReply(status);
        return;
    }
    // What is not sent from the values themselves is written once; one answer's peak is its values.
    std::shared_ptr<const JSONReplyBody> body{MakeJSONReplyBody(std::move(reply))};
    req->WriteHeader("Content-Type", "application/json");
    // Bound before body is moved in the next call, where the order of evaluating arguments is not
    // fixed. The reference names the heap object, not the pointer, so it outlives the move.
    const std::vector<std::string_view>& pieces{body->pieces};
    req->WriteReplyPieces(status, std::move(body), pieces);
}

std::shared_ptr<const JSONReplyBody> MakeJSONReplyBody(UniValue reply)
{
    auto body{std::make_shared<JSONReplyBody>()};
    // The values must be in their final place before the pieces are made, since the views below
    // point into them.
    body->values = std::move(reply);
    std::vector<UniValue::TextPiece> pieces;
    body->values.WritePieces(body->own, pieces);
    body->pieces.reserve(pieces.size() + 1);
    // Views are taken only after WritePieces has finished, because own may reallocate while it
    // grows; until then its pieces are known by offset. If own is "[,]" and the kept texts are
    // "12" and "345", the pieces are "[", "12", ",", "345" and "]". With the line feed, size
    // becomes 9.
    for (const UniValue::TextPiece& piece : pieces) {
        const std::string_view text{piece.text ? *piece.text : body->own};
        body->pieces.push_back(text.substr(piece.offset, piece.size));
        body->size += piece.size;
    }
    // A string literal lives as long as the program, so this view needs no storage in the body.
    body->pieces.push_back("\n");
    ++body->size;
    return body;
}

bool StartHTTPRPC(const std::any& context)
{
    LogDebug(KXLog::RPC, "Starting HTTP RPC server\n");
    // On failure no handler has been registered yet, so there is nothing to undo.
    if (!InitRPCAuthentication()) return false;
    const HTTPRequestHandler handler{[context](HTTPRequest* req, const std::string&) { HTTPReq_JSONRPC(context, req); }};
    // Exact, because the server takes the first handler that matches and "/" as a prefix would
    // swallow every path, "/wallet/" included.
    RegisterHTTPHandler("/", true, handler, CheckJSONRPCRequestHead);
    // The wallet is chosen from the URI by the wallet code.
    RegisterHTTPHandler("/wallet/", false, handler, CheckJSONRPCRequestHead);
    // The HTTP server must have been initialised before this function is called.
    Assert(GetHTTPEventBase());
    return true;
}

// Only logs; turning requests away during a stop is done by InterruptHTTPServer.
void InterruptHTTPRPC()
{
    LogDebug(KXLog::RPC, "Interrupting HTTP RPC server\n");
}

// Prefix and exact flag must both equal those used at registration, or the handler stays. A
// request already judged holds its own copy of the handler and can still run afterwards.
void StopHTTPRPC()
{
    LogDebug(KXLog::RPC, "Stopping HTTP RPC server\n");
    UnregisterHTTPHandler("/", true);
    UnregisterHTTPHandler("/wallet/", false);
}
