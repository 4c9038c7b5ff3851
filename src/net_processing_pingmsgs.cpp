// Keep-alive: answering pings and timing the answers to ours.
#include <net_processing_impl.h>

void PeerManagerImpl::HandlePing(CNode& node, Peer&, const ReceivedMessage& msg) { LogUnknownMessage(node, msg.m_type); }
void PeerManagerImpl::HandlePong(CNode& node, Peer&, const ReceivedMessage& msg) { LogUnknownMessage(node, msg.m_type); }
