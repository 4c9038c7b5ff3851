// Addresses peers give us and ask us for.
#include <net_processing_impl.h>

void PeerManagerImpl::HandleAddr(CNode& node, Peer&, const ReceivedMessage& msg) { LogUnknownMessage(node, msg.m_type); }
void PeerManagerImpl::HandleGetAddr(CNode& node, Peer&, const ReceivedMessage& msg) { LogUnknownMessage(node, msg.m_type); }
