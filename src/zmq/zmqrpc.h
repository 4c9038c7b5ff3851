// The getzmqnotifications method: lists the running ZMQ notifiers. Called on an RPC worker thread;
// reads the interface only through ListNotifiers, which copies under its mutex.
#ifndef ZELTAR_ZMQ_ZMQRPC_H
#define ZELTAR_ZMQ_ZMQRPC_H

#include <univalue.h>

class CRPCTable;
class CZMQNotificationInterface;
class RPCMethod;

/**
 * An array of {"type", "address", "hwm"} objects in the interface's list order; empty when there
 * is no interface (pass g_zmq_interface.get()).
 */
UniValue ZMQNotificationsToUniValue(const CZMQNotificationInterface* zmq_interface);

/** The method's definition; its handler answers for g_zmq_interface. */
RPCMethod getzmqnotifications();

/** Puts getzmqnotifications into the table, whether or not a ZMQ interface exists. */
void RegisterZMQRPCs(CRPCTable& table);

#endif // ZELTAR_ZMQ_ZMQRPC_H
