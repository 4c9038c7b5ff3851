#include <cli/addrinfo.h>

#include <rpc/protocol.h>
#include <rpc/request.h>

#include <stdexcept>
#include <utility>

namespace {

constexpr int REQUEST_ID{1};

} // namespace

UniValue AddrinfoRequestHandler::BuildRequest(const std::string&, const std::vector<std::string>& args)
{
    if (!args.empty()) throw std::runtime_error("-addrinfo takes no arguments");
    return MakeJSONRPCRequestObject("getaddrmaninfo", UniValue{}, UniValue{REQUEST_ID});
}

UniValue AddrinfoRequestHandler::HandleReply(const UniValue& reply)
{
    const UniValue& error{reply["error"]};
    if (!error.IsNull()) {
        if (error["code"].GetInt<int>() == RPC_METHOD_NOT_FOUND) {
            throw std::runtime_error("-addrinfo requires zeltard which supports getaddrmaninfo RPC. Please upgrade your node or use "
                                     "zeltar-cli from the same version.");
        }
        return reply;
    }
    const UniValue& networks{reply["result"]};
    const std::vector<std::string>& names{networks.GetKeys()};
    const std::vector<UniValue>& counts{networks.GetValues()};
    UniValue addresses{UniValue::VOBJ};
    for (size_t i{0}; i < names.size(); ++i) {
        // The server's order, with "total" where "all_networks" stood.
        addresses.SetKeyValue(names[i] == "all_networks" ? "total" : names[i], counts[i]["total"].GetInt<int>());
    }
    UniValue result{UniValue::VOBJ};
    result.AppendKeyValue("addresses_known", std::move(addresses));
    return MakeJSONRPCReply(std::move(result), UniValue{}, UniValue{REQUEST_ID}, JSONRPCDialect::V2);
}
