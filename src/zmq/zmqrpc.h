// The getzmqnotifications method's answer: one object per running ZMQ notifier. Called on an RPC
// worker thread; reads the interface only through ListNotifiers, which copies under its mutex.
#ifndef ZELTAR_ZMQ_ZMQRPC_H
#define ZELTAR_ZMQ_ZMQRPC_H

#include <univalue.h>

class CZMQNotificationInterface;

/**
 * An array of {"type", "address", "hwm"} objects in the interface's list order; empty when there
 * is no interface (pass g_zmq_interface.get()).
 */
UniValue ZMQNotificationsToUniValue(const CZMQNotificationInterface* zmq_interface);

#endif // ZELTAR_ZMQ_ZMQRPC_H
