#include <cli/request_handler.h>

#include <common/args.h>
#include <rpc/client.h>
#include <rpc/request.h>

#include <cstdint>
#include <optional>
#include <stdexcept>

namespace {

constexpr int REQUEST_ID{1};
// Code of "no wallet named while several are loaded".
constexpr int64_t RPC_WALLET_NOT_SPECIFIED_CODE{-19};

UniValue MakeRequest(const std::string& method, const UniValue& params)
{
    return MakeJSONRPCRequestObject(method, params, UniValue{REQUEST_ID});
}

} // namespace

UniValue DefaultRequestHandler::BuildRequest(const std::string& method, const std::vector<std::string>& args)
{
    const bool named{globalArgs.GetOptionBoolOr("-named", false)};
    return MakeRequest(method, named ? ConvertNamedArgs(method, args) : ConvertPositionalArgs(method, args));
}

UniValue DefaultRequestHandler::HandleReply(const UniValue& reply)
{
    return reply.GetObj();
}

UniValue GenerateToAddressRequestHandler::BuildRequest(const std::string&, const std::vector<std::string>& args)
{
    m_address = args.at(1);
    return MakeRequest("generatetoaddress", ConvertPositionalArgs("generatetoaddress", args));
}

UniValue GenerateToAddressRequestHandler::HandleReply(const UniValue& reply)
{
    const UniValue& object{reply.GetObj()};
    const UniValue& error{object.FindValue("error")};
    // A failed generation is the server's error, printed with its code; never an empty success.
    if (!error.IsNull()) return MakeJSONRPCReply(UniValue{}, error, UniValue{REQUEST_ID}, JSONRPCDialect::V2);
    UniValue result{UniValue::VOBJ};
    result.AppendKeyValue("address", m_address);
    result.AppendKeyValue("blocks", object.FindValue("result"));
    return MakeJSONRPCReply(std::move(result), UniValue{}, UniValue{REQUEST_ID}, JSONRPCDialect::V2);
}

void FormatRpcError(const UniValue& error, std::string& output, int& exit_code)
{
    exit_code = 1;
    if (!error.IsObject()) {
        output = "error: " + error.Write();
        return;
    }
    const UniValue& code{error.FindValue("code")};
    if (!code.IsNull()) output = "error code: " + code.GetValStr() + "\n";
    const UniValue& message{error.FindValue("message")};
    std::optional<int64_t> code_value;
    if (code.IsNum()) {
        try {
            code_value = code.GetInt<int64_t>();
        } catch (const std::runtime_error&) {
        }
    }
    if (message.IsStr()) {
        output += "error message:\n" + message.GetStr();
        if (code_value == RPC_WALLET_NOT_SPECIFIED_CODE) {
            output += " Or for the CLI, specify the \"-rpcwallet=<walletname>\" option before the command";
            output += " (run \"zeltar-cli -h\" for help or \"zeltar-cli listwallets\" to see which wallets are currently loaded).";
        }
    }
    if (!code_value) return;
    // In 64 bits, so the most negative 32-bit code has an absolute value.
    const int64_t magnitude{*code_value < 0 ? -*code_value : *code_value};
    if (magnitude % 256 == 0 || magnitude > INT32_MAX) return;
    exit_code = static_cast<int>(magnitude);
}
