// Bloom filters, the fee filter and block-filter requests of a peer.
#include <net_processing_impl.h>

void PeerManagerImpl::HandleFilterLoad(CNode& node, Peer&, const ReceivedMessage& msg) { LogUnknownMessage(node, msg.m_type); }
void PeerManagerImpl::HandleFilterAdd(CNode& node, Peer&, const ReceivedMessage& msg) { LogUnknownMessage(node, msg.m_type); }
void PeerManagerImpl::HandleFilterClear(CNode& node, Peer&, const ReceivedMessage& msg) { LogUnknownMessage(node, msg.m_type); }
void PeerManagerImpl::HandleFeeFilter(CNode& node, Peer&, const ReceivedMessage& msg) { LogUnknownMessage(node, msg.m_type); }
void PeerManagerImpl::HandleGetCFilters(CNode& node, Peer&, const ReceivedMessage& msg) { LogUnknownMessage(node, msg.m_type); }
void PeerManagerImpl::HandleGetCFHeaders(CNode& node, Peer&, const ReceivedMessage& msg) { LogUnknownMessage(node, msg.m_type); }
void PeerManagerImpl::HandleGetCFCheckPt(CNode& node, Peer&, const ReceivedMessage& msg) { LogUnknownMessage(node, msg.m_type); }
