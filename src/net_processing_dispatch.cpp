// The entry of every received message: the handshake stage decides what may be handled, then the
// type picks the handler. Wrong-stage and unknown messages are only logged: a peer of another
// version or a newer protocol is not at fault for them.
#include <net_processing_impl.h>

#include <logging.h>
#include <net_capture.h>
#include <util/strencodings.h>
#include <validation.h>
#include <validation_mempool_accept.h>

#include <array>
#include <exception>
#include <mutex>
#include <string_view>
#include <typeinfo>

namespace {
using Handler = void (PeerManagerImpl::*)(CNode&, Peer&, const PeerManagerImpl::ReceivedMessage&);
// Rows hold string literals, so the view stays valid for the whole run; a row built from a
// temporary string would be left pointing at freed memory.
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

// Scans in table order, so the first of two equal types would win. Null means only that the type
// is not in this table, and ProcessMessage then goes on to its next test. N is deduced because the
// two tables differ in length.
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

// The order of the tests carries the rules. A "ping" sent first is dropped because m_version is 0;
// sent after "version" it matches no handshake row and is stopped by m_handshake_done; sent after
// the handshake it reaches HandlePing.
void PeerManagerImpl::ProcessMessage(Peer& peer, CNode& node, const std::string& msg_type, DataStream& payload,
                                     std::chrono::microseconds time_received, const std::atomic<bool>& interrupt)
{
    LogDebug(KXLog::NET, "received: %s (%u bytes) peer=%d\n", FilterToSafeChars(msg_type), payload.size(), node.GetId());
    const ReceivedMessage msg{msg_type, payload, time_received, interrupt};
    // The one type let through while m_version is 0. A repeated "version" gets to HandleVersion as
    // well, whatever the stage.
    if (msg_type == "version") return HandleVersion(node, peer, msg);
    if (node.m_version == 0) {
        LogDebug(KXLog::NET, "non-version message before version handshake. Message \"%s\" from peer=%d\n",
                 FilterToSafeChars(msg_type), node.GetId());
        return;
    }
    // Looked up before m_handshake_done is tested, so these types still reach their handlers once
    // the handshake is over; a late one is for the handler to judge.
    if (const Handler handler{FindHandler(HANDSHAKE_HANDLERS, msg_type)}) return (this->*handler)(node, peer, msg);
    if (!node.m_handshake_done) {
        LogDebug(KXLog::NET, "Unsupported message \"%s\" prior to verack from peer=%d\n", FilterToSafeChars(msg_type), node.GetId());
        return;
    }
    // On a private broadcast connection everything but these two types ends here, unknown types
    // included, so they do not get as far as LogUnknownMessage.
    if (node.m_conn_type == ConnectionType::PRIVATE_BROADCAST && msg_type != "pong" && msg_type != "getdata") {
        LogDebug(KXLog::PRIVATEBROADCAST, "Ignoring incoming message '%s', %s", msg_type, node.LogPeer());
        return;
    }
    if (const Handler handler{FindHandler(CONNECTED_HANDLERS, msg_type)}) return (this->*handler)(node, peer, msg);
    LogUnknownMessage(node, msg_type);
}

// One turn for one peer: leftover "getdata" items, then orphans, then at most one new message.
// True means work is left and another turn is due; false means there is nothing more to do now, or
// that the peer has to wait.
bool PeerManagerImpl::ProcessMessages(CNode* pnode, std::atomic<bool>& interrupt)
{
    CNode& node{*pnode};
    const PeerRef peer{GetPeerRef(node.GetId())};
    if (!peer) return false;
    // Our "version" opens an outbound connection; nothing the peer said may be answered before it.
    if (!node.IsInboundConn() && !peer->m_version_sent) return false;
    {
        const std::lock_guard lock{peer->m_getdata_mutex};
        if (!peer->m_pending_getdata.empty()) ServeGetData(node, *peer, interrupt);
    }
    const bool orphan_decided{ProcessOrphanTx(*peer)};
    // Tested ahead of the orphan result, so a peer about to be disconnected does not ask for
    // another turn.
    if (node.m_disconnect_requested) return false;
    if (orphan_decided) return true;
    {
        // Unserved requests first: this bounds the queue by what one message can add.
        const std::lock_guard lock{peer->m_getdata_mutex};
        if (!peer->m_pending_getdata.empty()) return true;
    }
    // Answers to a new message would add to sending that is already held up, so the message stays
    // queued.
    if (node.m_pause_send) return false;

    std::optional<std::pair<CNetMessage, bool>> polled{node.PollMessage()};
    if (!polled) return false;
    CNetMessage& msg{polled->first};
    // Starts from the flag PollMessage returned and can only be raised below, so a message that
    // throws does not hide the ones queued behind it.
    bool more{polled->second};
    // Captured before handling, because handlers read from m_recv and use it up.
    if (m_opts.capture_messages) {
        g_capture_message(node.m_addr, msg.m_type, std::span{reinterpret_cast<const unsigned char*>(msg.m_recv.data()), msg.m_recv.size()},
                          /*is_incoming=*/true);
    }
    try {
        ProcessMessage(*peer, node, msg.m_type, msg.m_recv, msg.m_time, interrupt);
        if (interrupt) return false;
        {
            // A "getdata" just handled may have left items for ServeGetData, which runs at the
            // start of the next turn.
            const std::lock_guard lock{peer->m_getdata_mutex};
            if (!peer->m_pending_getdata.empty()) more = true;
        }
        const std::lock_guard lock{m_tx_download_mutex};
        if (m_txdownload.HaveMoreWork(node.GetId())) more = true;
    } catch (const std::exception& e) {
        const char* type_name{typeid(e).name()};
        if (*type_name == '*') ++type_name;
        // Logs m_message_size because m_recv may be partly read by the time a handler throws.
        LogDebug(KXLog::NET, "%s(%s, %u bytes): Exception '%s' (%s) caught\n", __func__, FilterToSafeChars(msg.m_type), msg.m_message_size,
                 e.what(), type_name);
    } catch (...) {
        LogDebug(KXLog::NET, "%s(%s, %u bytes): Unknown exception caught\n", __func__, FilterToSafeChars(msg.m_type), msg.m_message_size);
    }
    return more;
}

// Stops at the first orphan that gets a verdict and returns true, so one peer's orphans cannot
// fill a whole turn with validation. False means no orphan was ready, or those that were still
// lack inputs.
bool PeerManagerImpl::ProcessOrphanTx(Peer& peer)
{
    // cs_main is taken before m_tx_download_mutex; taking them the other way round elsewhere could
    // deadlock.
    const std::lock_guard main_lock{cs_main};
    const std::lock_guard lock{m_tx_download_mutex};
    while (const CTransactionRef orphan{m_txdownload.GetTxToReconsider(peer.m_id)}) {
        const MempoolAcceptResult result{m_chainman.ProcessTransaction(orphan)};
        const TxValidationState& state{result.m_validation_state};
        if (result.m_result_type == MempoolAcceptResult::ResultType::ACCEPTED) {
            LogDebug(KXLog::TXPACKAGES, "   accepted orphan tx %s (wtxid=%s)\n", orphan->GetHash().ToString(), orphan->GetWitnessHash().ToString());
            ProcessValidTx(peer.m_id, orphan, result.m_replaced_txs);
            return true;
        }
        // Still waiting for a parent: it stays an orphan and costs this peer no turn.
        if (state.GetResult() == TxValidationResult::TX_INPUTS_MISSING) continue;
        LogDebug(KXLog::TXPACKAGES, "   invalid orphan tx %s (wtxid=%s) from peer=%d. %s\n", orphan->GetHash().ToString(),
                 orphan->GetWitnessHash().ToString(), peer.m_id, state.ToString());
        // TX_UNSET and TX_NO_MEMPOOL say nothing about the transaction itself, so it is not
        // recorded as invalid, though the turn still counts as used. first_time_failure is false
        // because the transaction already failed once, for missing inputs, before it became an
        // orphan.
        if (state.IsInvalid() && state.GetResult() != TxValidationResult::TX_UNSET && state.GetResult() != TxValidationResult::TX_NO_MEMPOOL) {
            ProcessInvalidTx(peer.m_id, orphan, state, /*first_time_failure=*/false);
        }
        return true;
    }
    return false;
}
