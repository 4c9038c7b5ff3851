// The version handshake and the feature messages a peer may send before it completes. The version
// handler decides whether we keep the peer and answers it; the feature messages only set what
// later handlers read. Every refusal here disconnects without a misbehaviour mark: a peer of
// another kind or age is not at fault for what it is.
#include <net_processing_impl.h>

#include <addrman.h>
#include <logging.h>
#include <net_local.h>
#include <serialize.h>
#include <tinyformat.h>
#include <util/strencodings.h>
#include <util/time.h>
#include <validation.h>

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <string>

namespace {
/** Peers below this version speak a protocol we no longer understand. */
constexpr int MIN_PEER_PROTO_VERSION{31'800};
/** From this common version on, peers understand "sendcmpct". */
constexpr int SHORT_IDS_BLOCKS_VERSION{70'014};
/** From this common version on, "wtxidrelay" and "sendaddrv2" are negotiated. */
constexpr int WTXID_RELAY_VERSION{70'016};
// In bytes as sent, tested before any filtering of the text.
constexpr size_t MAX_SUBVERSION_LENGTH{256};

/** Connections we opened for what the peer serves; the others keep whatever the peer offers. */
bool ExpectServicesFromConn(const CNode& node)
{
    switch (node.m_conn_type) {
    case ConnectionType::OUTBOUND_FULL_RELAY:
    case ConnectionType::BLOCK_RELAY:
    case ConnectionType::ADDR_FETCH:
    case ConnectionType::PRIVATE_BROADCAST:
        // HandleVersion disconnects a peer of these kinds when it lacks a desirable service flag.
        return true;
    case ConnectionType::INBOUND:
    case ConnectionType::MANUAL:
    case ConnectionType::FEELER:
        // For a feeler the offered services cannot matter: HandleVersion ends that connection as
        // soon as the handshake has been processed.
        return false;
    }
    return false;
}

// Reads a compact-size length, then that many raw bytes. A StreamError leaves through
// HandleVersion before it records a version, so m_version is still 0 afterwards.
std::string ReadUserAgent(DataStream& payload)
{
    const uint64_t size{ReadCompactSize(payload)};
    // The claimed length comes from the peer, so it is tested before it sizes an allocation: 256
    // is accepted, 257 throws with no string made.
    if (size > MAX_SUBVERSION_LENGTH) throw StreamError("String length limit exceeded");
    std::string user_agent(size, '\0');
    payload.read(std::as_writable_bytes(std::span{user_agent}));
    return user_agent;
}

// The separator is part of the result, so the log format can append it directly: 7 gives ",
// mapped_as=7", while 0, meaning no mapping, adds nothing.
std::string MappedAsSuffix(uint32_t mapped_as)
{
    return mapped_as != 0 ? tinyformat::FormatToString(", mapped_as=%d", mapped_as) : std::string{};
}
} // namespace

// Works in a fixed order: parse, refuse, answer an inbound peer, record what was agreed, send the
// feature messages, then "verack". A refusal returns before the node or peer record is filled.
// Private-broadcast connections leave halfway, with no download, address or clock state set up,
// while a feeler runs to the end and is dropped there.
void PeerManagerImpl::HandleVersion(CNode& node, Peer& peer, const ReceivedMessage& msg)
{
    // An accepted version is at least 31'800, so a nonzero m_version means this handler has
    // already got past its refusals. Running it twice would count a preferred peer twice in
    // m_num_preferred_download_peers and replace the TxRelay record other code may be using.
    if (node.m_version != 0) {
        LogDebug(KXLog::NET, "redundant version message from peer=%d\n", node.GetId());
        return;
    }
    static constexpr CNetAddr::SerParams V1_ADDRESS{CNetAddr::Encoding::V1};
    DataStream& payload{msg.m_payload};
    int32_t version;
    uint64_t services_bits;
    int64_t announced_time;
    CService addr_me;
    // These fields and the address after them are mandatory: a payload that ends too early makes
    // the stream throw.
    payload >> version >> services_bits >> announced_time;
    // Skips the service bits in front of our address as the peer sees it. A V1 address read as a
    // CService is only the 16 address bytes and 2 port bytes.
    payload.ignore(8);
    payload >> V1_ADDRESS(addr_me);
    const auto services{static_cast<ServiceFlags>(services_bits)};

    // Done before the refusals below, so the address book learns the offered services even of a
    // peer we are about to drop.
    if (!node.IsInboundConn() && node.m_conn_type != ConnectionType::PRIVATE_BROADCAST) m_addrman.UpdateServices(node.m_addr, services);
    if (ExpectServicesFromConn(node) && !HasAllDesirableServiceFlags(services)) {
        LogDebug(KXLog::NET, "peer does not offer the expected services (%08x offered, %08x expected), %s", services_bits,
                 uint64_t{GetDesirableServiceFlags(services)}, node.DisconnectMsg());
        node.m_disconnect_requested = true;
        return;
    }
    // The type is signed, so negative versions are refused here too.
    if (version < MIN_PEER_PROTO_VERSION) {
        LogDebug(KXLog::NET, "peer using obsolete version %i, %s", version, node.DisconnectMsg());
        node.m_disconnect_requested = true;
        return;
    }

    // Defaults for a message that stops early, since the fields from here on are optional. One
    // that ends after the nonce leaves an empty user agent, height -1 and relay true: a peer that
    // says nothing about relay gets transactions.
    uint64_t nonce{1};
    std::string user_agent;
    int32_t start_height{-1};
    bool relay{true};
    if (!payload.empty()) {
        // The sender's own address, unused: 8 bytes of services, 16 of address and 2 of port.
        payload.ignore(26);
        payload >> nonce;
    }
    // Filtered here once, because the text goes to the log and into the node record below.
    if (!payload.empty()) user_agent = FilterToSafeChars(ReadUserAgent(payload));
    if (!payload.empty()) payload >> start_height;
    if (!payload.empty()) payload >> relay;

    if (node.IsInboundConn()) {
        // The test precedes our answer, so a connection to ourselves ends without a "version"
        // going back. A message without a nonce is tested with the default 1.
        if (!m_connman.CheckIncomingNonce(nonce)) {
            LogInfo("connected to self at %s, disconnecting\n", node.m_addr.ToStringAddrPort());
            node.m_disconnect_requested = true;
            return;
        }
        if (addr_me.IsRoutable()) VoteForLocal(addr_me);
        PushNodeVersion(node, peer);
        peer.m_version_sent = true;
    }

    // Features are chosen by the lower of both versions: a peer at 70'015 gives at most 70'015,
    // below WTXID_RELAY_VERSION, and so is sent neither "wtxidrelay" nor "sendaddrv2".
    const int common_version{std::min<int>(version, PROTOCOL_VERSION)};
    node.m_common_version = common_version;
    node.m_version = version;
    node.m_has_wanted_services = HasAllDesirableServiceFlags(services);
    peer.m_remote_services = services;
    node.SetAddrLocal(addr_me);
    {
        const std::lock_guard lock{node.m_user_agent_mutex};
        node.m_clean_user_agent = user_agent;
    }

    if (node.m_conn_type != ConnectionType::BLOCK_RELAY && node.m_conn_type != ConnectionType::FEELER &&
        (relay || (peer.m_local_services & NODE_BLOOM))) {
        // With relay off the record is still made if we offer bloom filters, since such a peer may
        // turn relay on later by loading a filter. Without a record GetTxRelay returns null, which
        // the handlers here read as no relay.
        TxRelay* tx_relay{peer.SetTxRelay()};
        const std::lock_guard lock{tx_relay->m_filter_mutex};
        tx_relay->m_wants_tx_relay = relay;
        if (relay) node.m_relays_txs = true;
    }

    LogDebug(KXLog::NET, "receive version message: %s: version %d, blocks=%d, us=%s, txrelay=%d, %s%s",
             user_agent.empty() ? std::string{"<no user agent>"} : user_agent, version, start_height, addr_me.ToStringAddrPort(), int{relay},
             node.LogPeer(), MappedAsSuffix(m_connman.GetMappedAS(node.m_addr)));

    if (node.m_conn_type == ConnectionType::PRIVATE_BROADCAST) {
        if (relay) {
            // The only reply on this connection; the transaction is picked when the peer's own
            // "verack" arrives.
            MakeAndPushMessage(node, "verack");
        } else {
            LogDebug(KXLog::PRIVATEBROADCAST, "Disconnecting: does not support transaction relay (connected in vain), %s", node.LogPeer());
            node.m_disconnect_requested = true;
        }
        return;
    }

    if (common_version >= WTXID_RELAY_VERSION) {
        // These must precede our "verack": a peer with rules like ours disconnects on "wtxidrelay"
        // or "sendtxrcncl" after it.
        MakeAndPushMessage(node, "wtxidrelay");
        MakeAndPushMessage(node, "sendaddrv2");
        // Reconciliation exchanges wtxids, so it is offered only with witness-id relay.
        if (m_txreconciliation && node.m_conn_type != ConnectionType::ADDR_FETCH && !m_opts.ignore_incoming_txs) {
            bool peer_relays{false};
            if (TxRelay* tx_relay{peer.GetTxRelay()}) {
                const std::lock_guard lock{tx_relay->m_filter_mutex};
                peer_relays = tx_relay->m_wants_tx_relay;
            }
            if (peer_relays) {
                // First half of the registration. The peer's "sendtxrcncl" completes it in
                // HandleSendTxRcncl; if none has come by "verack", HandleVerack drops it.
                const uint64_t salt{m_txreconciliation->PreRegisterPeer(node.GetId())};
                MakeAndPushMessage(node, "sendtxrcncl", TXRECONCILIATION_VERSION, salt);
            }
        }
    }
    MakeAndPushMessage(node, "verack");

    {
        const std::lock_guard lock{cs_main};
        CNodeState* state{State(node.GetId())};
        // An outbound peer offering just NODE_NETWORK_LIMITED qualifies; an inbound one with the
        // same services needs the NoBan permission as well.
        state->m_preferred_download = (!node.IsInboundConn() || node.HasPermission(NetPermissionFlags::NoBan)) &&
                                      node.m_conn_type != ConnectionType::ADDR_FETCH && (services & (NODE_NETWORK | NODE_NETWORK_LIMITED)) != 0;
        // Adds 0 or 1. The flag stays in the peer's state, so the total can be matched to the
        // peers that were counted.
        m_num_preferred_download_peers += state->m_preferred_download;
    }

    // Block-relay-only connections stay invisible to address gossip in both directions.
    if (!node.IsInboundConn() && node.m_conn_type != ConnectionType::BLOCK_RELAY) {
        SetupAddressRelay(peer);
        MakeAndPushMessage(node, "getaddr");
        // The answer may carry a full message of addresses beyond the usual rate.
        peer.m_addr_tokens += 1000.0;
        // Marks the coming addresses as an answer we asked for.
        peer.m_getaddr_outstanding = true;
    }
    // Reached only after the refusals, so an address is marked good once its peer has proved
    // acceptable.
    if (!node.IsInboundConn()) m_addrman.Good(node.m_addr, GetTimeSeconds());

    // A time before the epoch counts as the epoch; INT64_MAX minus a positive now cannot overflow.
    const std::chrono::seconds offset{std::max<int64_t>(announced_time, 0) - GetTimeSeconds()};
    // Positive when the peer's clock is ahead. At our time 1'000 an announced -5 counts as 0 and
    // gives -1'000 seconds.
    peer.m_clock_offset = offset;
    if (!node.IsInboundConn()) {
        // Only peers we chose may sway our view of the clock; inbound ones could be many and lying.
        m_outbound_time_offsets.Add(offset);
        m_outbound_time_offsets.WarnIfOutOfSync();
    }

    // Tested last, so that the address book has already marked the address good, which is what the
    // connection was opened to find out.
    if (node.m_conn_type == ConnectionType::FEELER) {
        LogDebug(KXLog::NET, "feeler connection completed, %s", node.DisconnectMsg());
        node.m_disconnect_requested = true;
    }
}

// Completes the handshake: it settles the features negotiated since "version", registers the peer
// for transaction download, and then sets m_handshake_done, which makes later feature messages too
// late.
void PeerManagerImpl::HandleVerack(CNode& node, Peer& peer, const ReceivedMessage&)
{
    if (node.m_handshake_done) {
        LogDebug(KXLog::NET, "ignoring redundant verack message from peer=%d\n", node.GetId());
        return;
    }
    if (node.IsInboundConn()) {
        LogDebug(KXLog::NET, "%s", FormatNewPeerLog(node));
    } else {
        LogInfo("%s", FormatNewPeerLog(node));
    }
    if (node.m_conn_type == ConnectionType::PRIVATE_BROADCAST) {
        // Set before the transaction is announced; the download and compact-block setup below is
        // skipped, as this connection only delivers one transaction.
        node.m_handshake_done = true;
        PushPrivateBroadcastTx(node);
        return;
    }
    if (node.m_common_version >= SHORT_IDS_BLOCKS_VERSION) {
        // Says which compact-block version we speak, and asks for no unsolicited blocks yet.
        MakeAndPushMessage(node, "sendcmpct", /*high_bandwidth=*/false, CMPCTBLOCKS_VERSION);
    }
    // "wtxidrelay" and "sendtxrcncl" can no longer come: a half-made registration is dropped.
    if (m_txreconciliation && (!peer.m_uses_wtxid || !m_txreconciliation->PeerIsRegistered(node.GetId()))) {
        m_txreconciliation->ForgetPeer(node.GetId());
    }
    {
        const std::lock_guard lock{cs_main};
        const CNodeState* state{State(node.GetId())};
        // Taken inside cs_main, the order used throughout; the reverse could deadlock.
        const std::lock_guard download_lock{m_tx_download_mutex};
        // Receives the wtxid choice by value, which is sound because HandleWtxidRelay accepts no
        // change after the handshake.
        m_txdownload.ConnectedPeer(node.GetId(), node::TxDownloadConnectionInfo{.m_preferred = state->m_preferred_download,
                                                                                .m_relay_permissions = node.HasPermission(NetPermissionFlags::Relay),
                                                                                .m_wtxid_relay = peer.m_uses_wtxid});
    }
    // Last: other threads take a done handshake to mean every record above is in place.
    node.m_handshake_done = true;
}

// Accepted at any stage, and a repeat changes nothing; no message handled here turns it off again.
void PeerManagerImpl::HandleSendHeaders(CNode&, Peer& peer, const ReceivedMessage&) { peer.m_wants_headers = true; }

// May come repeatedly: the latest message decides the bandwidth mode, while m_provides_cmpct, once
// set, stays set.
void PeerManagerImpl::HandleSendCmpct(CNode& node, Peer&, const ReceivedMessage& msg)
{
    bool high_bandwidth;
    uint64_t cmpct_version;
    msg.m_payload >> high_bandwidth >> cmpct_version;
    // Another version is no offence; it leaves an earlier valid choice untouched.
    if (cmpct_version != CMPCTBLOCKS_VERSION) return;
    {
        const std::lock_guard lock{cs_main};
        CNodeState* state{State(node.GetId())};
        state->m_provides_cmpct = true;
        state->m_wants_hb_compact_blocks = high_bandwidth;
    }
    node.m_compact_hb_from = high_bandwidth;
}

void PeerManagerImpl::HandleWtxidRelay(CNode& node, Peer& peer, const ReceivedMessage&)
{
    if (node.m_handshake_done) {
        LogDebug(KXLog::NET, "wtxidrelay received after verack, %s", node.DisconnectMsg());
        node.m_disconnect_requested = true;
        return;
    }
    if (node.m_common_version < WTXID_RELAY_VERSION) {
        LogDebug(KXLog::NET, "ignoring wtxidrelay due to old common version=%d from peer=%d\n", node.m_common_version.load(), node.GetId());
        return;
    }
    // The exchange returns the old value, so one peer adds at most one to m_wtxid_relay_peers
    // however often it sends this.
    if (!peer.m_uses_wtxid.exchange(true)) {
        ++m_wtxid_relay_peers;
    } else {
        LogDebug(KXLog::NET, "ignoring duplicate wtxidrelay from peer=%d\n", node.GetId());
    }
}

// Unlike HandleWtxidRelay it does not look at the common version, so an older peer that asks for
// the newer address format gets it.
void PeerManagerImpl::HandleSendAddrV2(CNode& node, Peer& peer, const ReceivedMessage&)
{
    if (node.m_handshake_done) {
        LogDebug(KXLog::NET, "sendaddrv2 received after verack, %s", node.DisconnectMsg());
        node.m_disconnect_requested = true;
        return;
    }
    peer.m_prefers_addrv2 = true;
}

// Second half of the registration begun in HandleVersion. The checks run from our own setting to
// the peer's, and the payload is read only once they pass.
void PeerManagerImpl::HandleSendTxRcncl(CNode& node, Peer& peer, const ReceivedMessage& msg)
{
    if (!m_txreconciliation) {
        LogDebug(KXLog::NET, "sendtxrcncl from peer=%d ignored, as our node does not have txreconciliation enabled\n", node.GetId());
        return;
    }
    if (node.m_handshake_done) {
        LogDebug(KXLog::NET, "sendtxrcncl received after verack, %s", node.DisconnectMsg());
        node.m_disconnect_requested = true;
        return;
    }
    // We made no offer to such a peer, so a request to reconcile contradicts what we told it.
    if (RejectIncomingTxs(node)) {
        LogDebug(KXLog::NET, "sendtxrcncl received to which we indicated no tx relay, %s", node.DisconnectMsg());
        node.m_disconnect_requested = true;
        return;
    }
    // Stays false for a missing record as well, so a null TxRelay and a declined relay end alike.
    bool peer_relays{false};
    if (TxRelay* tx_relay{peer.GetTxRelay()}) {
        const std::lock_guard lock{tx_relay->m_filter_mutex};
        peer_relays = tx_relay->m_wants_tx_relay;
    }
    if (!peer_relays) {
        LogDebug(KXLog::NET, "sendtxrcncl received which indicated no tx relay to us, %s", node.DisconnectMsg());
        node.m_disconnect_requested = true;
        return;
    }
    uint32_t peer_recon_version;
    uint64_t remote_salt;
    msg.m_payload >> peer_recon_version >> remote_salt;
    switch (m_txreconciliation->RegisterPeer(node.GetId(), node.IsInboundConn(), peer_recon_version, remote_salt)) {
    // We made no offer, for instance because the common version is below 70'016; the peer may
    // stay.
    case ReconciliationRegisterResult::NO_PREREGISTRATION:
        LogDebug(KXLog::NET, "Ignore unexpected txreconciliation signal from peer=%d\n", node.GetId());
        break;
    case ReconciliationRegisterResult::REGISTERED:
        break;
    case ReconciliationRegisterResult::DUPLICATE_REGISTRATION:
        LogDebug(KXLog::NET, "txreconciliation protocol violation (sendtxrcncl received from already registered peer), %s", node.DisconnectMsg());
        node.m_disconnect_requested = true;
        break;
    case ReconciliationRegisterResult::VERSION_REJECTED:
        LogDebug(KXLog::NET, "txreconciliation protocol violation, %s", node.DisconnectMsg());
        node.m_disconnect_requested = true;
        break;
    }
}
