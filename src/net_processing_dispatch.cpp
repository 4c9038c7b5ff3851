// The entry of every received message: the handshake stage decides what may be handled, then the
// type picks the handler. Wrong-stage and unknown messages are only logged: a peer of another
// version or a newer protocol is not at fault for them.
#include <net_processing_impl.h>

#include <logging.h>
#include <util/strencodings.h>

#include <array>
#include <string_view>

namespace {
using Handler = void (PeerManagerImpl::*)(CNode&, Peer&, const PeerManagerImpl::ReceivedMessage&);
struct HandlerRow {
    std::string_view m_type;
    Handler m_handler;
};

// Handled once the peer's "version" is in, before the handshake is complete.
constexpr std::array HANDSHAKE_HANDLERS{
    HandlerRow{"verack", &PeerManagerImpl::HandleVerack},
    HandlerRow{"sendheaders", &PeerManagerImpl::HandleSendHeaders},
    HandlerRow{"sendcmpct", &PeerManagerImpl::HandleSendCmpct},
    HandlerRow{"wtxidrelay", &PeerManagerImpl::HandleWtxidRelay},
    HandlerRow{"sendaddrv2", &PeerManagerImpl::HandleSendAddrV2},
    HandlerRow{"sendtxrcncl", &PeerManagerImpl::HandleSendTxRcncl},
};

// Handled only after the handshake.
constexpr std::array CONNECTED_HANDLERS{
    HandlerRow{"addr", &PeerManagerImpl::HandleAddr},
    HandlerRow{"addrv2", &PeerManagerImpl::HandleAddr},
    HandlerRow{"inv", &PeerManagerImpl::HandleInv},
    HandlerRow{"getdata", &PeerManagerImpl::HandleGetData},
    HandlerRow{"getblocks", &PeerManagerImpl::HandleGetBlocks},
    HandlerRow{"getblocktxn", &PeerManagerImpl::HandleGetBlockTxn},
    HandlerRow{"getheaders", &PeerManagerImpl::HandleGetHeaders},
    HandlerRow{"tx", &PeerManagerImpl::HandleTx},
    HandlerRow{"cmpctblock", &PeerManagerImpl::HandleCmpctBlock},
    HandlerRow{"blocktxn", &PeerManagerImpl::HandleBlockTxn},
    HandlerRow{"headers", &PeerManagerImpl::HandleHeaders},
    HandlerRow{"block", &PeerManagerImpl::HandleBlock},
    HandlerRow{"getaddr", &PeerManagerImpl::HandleGetAddr},
    HandlerRow{"mempool", &PeerManagerImpl::HandleMempool},
    HandlerRow{"ping", &PeerManagerImpl::HandlePing},
    HandlerRow{"pong", &PeerManagerImpl::HandlePong},
    HandlerRow{"filterload", &PeerManagerImpl::HandleFilterLoad},
    HandlerRow{"filteradd", &PeerManagerImpl::HandleFilterAdd},
    HandlerRow{"filterclear", &PeerManagerImpl::HandleFilterClear},
    HandlerRow{"feefilter", &PeerManagerImpl::HandleFeeFilter},
    HandlerRow{"getcfilters", &PeerManagerImpl::HandleGetCFilters},
    HandlerRow{"getcfheaders", &PeerManagerImpl::HandleGetCFHeaders},
    HandlerRow{"getcfcheckpt", &PeerManagerImpl::HandleGetCFCheckPt},
    HandlerRow{"notfound", &PeerManagerImpl::HandleNotFound},
};

template <size_t N>
Handler FindHandler(const std::array<HandlerRow, N>& rows, std::string_view msg_type)
{
    for (const HandlerRow& row : rows) {
        if (row.m_type == msg_type) return row.m_handler;
    }
    return nullptr;
}
} // namespace

void PeerManagerImpl::LogUnknownMessage(const CNode& node, const std::string& msg_type) const
{
    LogDebug(KXLog::NET, "Unknown message type \"%s\" from peer=%d", FilterToSafeChars(msg_type), node.GetId());
}

void PeerManagerImpl::ProcessMessage(Peer& peer, CNode& node, const std::string& msg_type, DataStream& payload,
                                     std::chrono::microseconds time_received, const std::atomic<bool>& interrupt)
{
    LogDebug(KXLog::NET, "received: %s (%u bytes) peer=%d\n", FilterToSafeChars(msg_type), payload.size(), node.GetId());
    const ReceivedMessage msg{msg_type, payload, time_received, interrupt};
    if (msg_type == "version") return HandleVersion(node, peer, msg);
    if (node.m_version == 0) {
        LogDebug(KXLog::NET, "non-version message before version handshake. Message \"%s\" from peer=%d\n",
                 FilterToSafeChars(msg_type), node.GetId());
        return;
    }
    if (const Handler handler{FindHandler(HANDSHAKE_HANDLERS, msg_type)}) return (this->*handler)(node, peer, msg);
    if (!node.m_handshake_done) {
        LogDebug(KXLog::NET, "Unsupported message \"%s\" prior to verack from peer=%d\n", FilterToSafeChars(msg_type), node.GetId());
        return;
    }
    if (node.m_conn_type == ConnectionType::PRIVATE_BROADCAST && msg_type != "pong" && msg_type != "getdata") {
        LogDebug(KXLog::PRIVATEBROADCAST, "Ignoring incoming message '%s', %s", msg_type, node.LogPeer());
        return;
    }
    if (const Handler handler{FindHandler(CONNECTED_HANDLERS, msg_type)}) return (this->*handler)(node, peer, msg);
    LogUnknownMessage(node, msg_type);
}
