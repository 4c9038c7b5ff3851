// The version handshake and the feature messages a peer may send before it completes.
#include <net_processing_impl.h>

void PeerManagerImpl::HandleVersion(CNode& node, Peer&, const ReceivedMessage& msg) { LogUnknownMessage(node, msg.m_type); }
void PeerManagerImpl::HandleVerack(CNode& node, Peer&, const ReceivedMessage& msg) { LogUnknownMessage(node, msg.m_type); }
void PeerManagerImpl::HandleSendHeaders(CNode& node, Peer&, const ReceivedMessage& msg) { LogUnknownMessage(node, msg.m_type); }
void PeerManagerImpl::HandleSendCmpct(CNode& node, Peer&, const ReceivedMessage& msg) { LogUnknownMessage(node, msg.m_type); }
void PeerManagerImpl::HandleWtxidRelay(CNode& node, Peer&, const ReceivedMessage& msg) { LogUnknownMessage(node, msg.m_type); }
void PeerManagerImpl::HandleSendAddrV2(CNode& node, Peer&, const ReceivedMessage& msg) { LogUnknownMessage(node, msg.m_type); }
void PeerManagerImpl::HandleSendTxRcncl(CNode& node, Peer&, const ReceivedMessage& msg) { LogUnknownMessage(node, msg.m_type); }
