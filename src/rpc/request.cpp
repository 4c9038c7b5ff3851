#include <rpc/request.h>

#include <logging.h>
#include <rpc/protocol.h>
#include <util/strencodings.h>

#include <limits>
#include <stdexcept>
#include <utility>

UniValue MakeJSONRPCErrorObject(int32_t code, const std::string& message)
{
    UniValue error{UniValue::VOBJ};
    error.SetKeyValue("code", code);
    error.SetKeyValue("message", message);
    return error;
}

UniValue MakeJSONRPCReply(UniValue result, UniValue error, std::optional<UniValue> id, JSONRPCDialect dialect)
{
    UniValue reply{UniValue::VOBJ};
    const bool legacy{dialect == JSONRPCDialect::Legacy};
    if (!legacy) reply.SetKeyValue("jsonrpc", "2.0");
    if (error.IsNull()) {
        reply.SetKeyValue("result", std::move(result));
        if (legacy) reply.SetKeyValue("error", UniValue{});
    } else {
        if (legacy) reply.SetKeyValue("result", UniValue{});
        reply.SetKeyValue("error", std::move(error));
    }
    if (id) reply.SetKeyValue("id", std::move(*id));
    return reply;
}

UniValue MakeJSONRPCRequestObject(const std::string& method, const UniValue& params, const UniValue& id)
{
    UniValue request{UniValue::VOBJ};
    request.SetKeyValue("method", method);
    request.SetKeyValue("params", params);
    request.SetKeyValue("id", id);
    request.SetKeyValue("jsonrpc", "2.0");
    return request;
}

std::vector<UniValue> OrderBatchReplies(const UniValue& replies)
{
    if (!replies.IsArray()) throw std::runtime_error{"Batch must be an array"};
    const size_t count{replies.Size()};
    std::vector<UniValue> ordered(count);
    for (const UniValue& reply : replies.GetValues()) {
        if (!reply.IsObject()) throw std::runtime_error{"Batch member must be an object"};
        // Sign-extended then compared unsigned, so a negative id counts as too large.
        const auto position{static_cast<size_t>(static_cast<int64_t>(reply["id"].GetInt<int32_t>()))};
        if (position >= count) throw std::runtime_error{"Batch member id is larger than batch size"};
        ordered[position] = reply;
    }
    return ordered;
}

void JSONRPCRequest::parse(const UniValue& request)
{
    if (!request.IsObject()) throw MakeJSONRPCErrorObject(RPC_INVALID_REQUEST, "Invalid Request object");

    // Read first, so every later error is answered with the caller's own id.
    size_t position{0};
    if (request.FindKey("id", position)) {
        id = request[position];
    } else {
        id.reset();
    }

    dialect = JSONRPCDialect::Legacy;
    const UniValue& version{request.FindValue("jsonrpc")};
    if (!version.IsNull()) {
        if (!version.IsStr()) throw MakeJSONRPCErrorObject(RPC_INVALID_REQUEST, "jsonrpc field must be a string");
        if (version.GetStr() == "2.0") {
            dialect = JSONRPCDialect::V2;
        } else if (version.GetStr() != "1.0") {
            throw MakeJSONRPCErrorObject(RPC_INVALID_REQUEST, "JSON-RPC version not supported");
        }
    }

    const UniValue& method_value{request.FindValue("method")};
    if (method_value.IsNull()) throw MakeJSONRPCErrorObject(RPC_INVALID_REQUEST, "Missing method");
    if (!method_value.IsStr()) throw MakeJSONRPCErrorObject(RPC_INVALID_REQUEST, "Method must be a string");
    method = method_value.GetStr();

    if (g_log_ip_addresses) {
        LogDebug(KXLog::RPC, "ThreadRPCServer method=%s user=%s peeraddr=%s\n", FilterToSafeChars(method), auth_user, peer_address);
    } else {
        LogDebug(KXLog::RPC, "ThreadRPCServer method=%s user=%s\n", FilterToSafeChars(method), auth_user);
    }

    const UniValue& params_value{request.FindValue("params")};
    if (params_value.IsArray() || params_value.IsObject()) {
        params = params_value;
    } else if (params_value.IsNull()) {
        params = UniValue{UniValue::VARR};
    } else {
        throw MakeJSONRPCErrorObject(RPC_INVALID_REQUEST, "Params must be an array or object");
    }
}
