// Transactions a peer sends us.
#include <net_processing_impl.h>

void PeerManagerImpl::HandleTx(CNode& node, Peer&, const ReceivedMessage& msg) { LogUnknownMessage(node, msg.m_type); }
