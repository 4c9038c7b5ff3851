#include <zmq/zmqrpc.h>

#include <rpc/server.h>
#include <rpc/util.h>
#include <zmq/zmqnotificationinterface.h>

UniValue ZMQNotificationsToUniValue(const CZMQNotificationInterface* zmq_interface)
{
    UniValue result{UniValue::VARR};
    if (!zmq_interface) return result;
    for (const NotifierInfo& row : zmq_interface->ListNotifiers()) {
        UniValue obj{UniValue::VOBJ};
        obj.AppendKeyValue("type", row.type);
        obj.AppendKeyValue("address", row.address);
        obj.AppendKeyValue("hwm", row.hwm);
        result.PushBack(std::move(obj));
    }
    return result;
}

RPCMethod getzmqnotifications()
{
    return RPCMethod{
        "getzmqnotifications",
        "Returns information about the active ZeroMQ notifications.\n",
        {},
        RPCResult{RPCResult::Type::ARR, "", "",
                  {
                      {RPCResult::Type::OBJ, "", "",
                       {
                           {RPCResult::Type::STR, "type", "Type of notification"},
                           {RPCResult::Type::STR, "address", "Address of the publisher"},
                           {RPCResult::Type::NUM, "hwm", "Outbound message high water mark"},
                       }},
                  }},
        RPCExamples{HelpCliCommand("getzmqnotifications", "") + HelpCurlCommand("getzmqnotifications", "")},
        [](const RPCMethod&, const JSONRPCRequest&) -> UniValue { return ZMQNotificationsToUniValue(g_zmq_interface.get()); },
    };
}

namespace {
const CRPCCommand ZMQ_RPC_COMMANDS[]{
    {"zmq", &getzmqnotifications},
};
} // namespace

void RegisterZMQRPCs(CRPCTable& table)
{
    for (const CRPCCommand& command : ZMQ_RPC_COMMANDS) table.appendCommand(command.name, &command);
}
