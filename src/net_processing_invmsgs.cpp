// Announcements, data requests and what a peer says it cannot deliver.
#include <net_processing_impl.h>

void PeerManagerImpl::HandleInv(CNode& node, Peer&, const ReceivedMessage& msg) { LogUnknownMessage(node, msg.m_type); }
void PeerManagerImpl::HandleGetData(CNode& node, Peer&, const ReceivedMessage& msg) { LogUnknownMessage(node, msg.m_type); }
void PeerManagerImpl::HandleGetBlocks(CNode& node, Peer&, const ReceivedMessage& msg) { LogUnknownMessage(node, msg.m_type); }
void PeerManagerImpl::HandleGetHeaders(CNode& node, Peer&, const ReceivedMessage& msg) { LogUnknownMessage(node, msg.m_type); }
void PeerManagerImpl::HandleMempool(CNode& node, Peer&, const ReceivedMessage& msg) { LogUnknownMessage(node, msg.m_type); }
void PeerManagerImpl::HandleNotFound(CNode& node, Peer&, const ReceivedMessage& msg) { LogUnknownMessage(node, msg.m_type); }
