#include <zmq/zmqrpc.h>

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
