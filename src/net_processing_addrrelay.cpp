// Addresses learnt from peers: rate limiting, storage, forwarding and the queue each peer is sent.

#include <net_processing_impl.h>

void PeerManagerImpl::SendQueuedAddresses(CNode&, Peer&, std::chrono::microseconds) {}
