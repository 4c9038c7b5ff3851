/*
 * Publishes block and transaction events as ZMQ messages of three frames: topic, body and a 4-byte
 * counter. Initialize binds a PUB socket, or borrows the one that another notifier registered for
 * the same endpoint in g_publishers_by_address; Shutdown closes it when its last user leaves. In
 * between, each Notify hook builds its body and gives it to PublishMessage, which sends through
 * SendMultipart and advances the notifier's counter on success. A failure travels back as false,
 * upon which the interface shuts the notifier down and drops it.
 */
#include <zmq/zmqpublishnotifier.h>

#include <chain.h>
#include <crypto/common.h>
#include <logging.h>
#include <primitives/transaction.h>
#include <streams.h>
#include <tx_ser_params.h>
#include <uint256.h>
#include <util/check.h>
#include <zmq/zmqutil.h>

#include <zmq.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <string>

namespace {

// Topics form the first frame, which ZMQ subscribers match by prefix: a subscription to "hash"
// receives both hashblock and hashtx. Changing a text silently cuts off its existing subscribers.
constexpr const char* MSG_HASHBLOCK{"hashblock"};
constexpr const char* MSG_HASHTX{"hashtx"};
constexpr const char* MSG_RAWBLOCK{"rawblock"};
constexpr const char* MSG_RAWTX{"rawtx"};
constexpr const char* MSG_SEQUENCE{"sequence"};

// Every notifier that initialised and has not shut down, by exact endpoint text: all entries of one
// key share one socket. No lock: the interface never lets start-up, delivery and shutdown overlap.
std::multimap<std::string, CZMQAbstractPublishNotifier*> g_publishers_by_address;

/** The hash in the order of its hex text (first byte most significant). */
std::array<unsigned char, 32> ReversedHash(const uint256& hash)
{
    std::array<unsigned char, 32> reversed;
    std::reverse_copy(hash.begin(), hash.end(), reversed.begin());
    return reversed;
}

} // namespace

// Sends the frames as one message and returns 0, or -1 as soon as one frame cannot be allocated or
// sent.
int SendMultipart(void* sock, std::initializer_list<std::span<const std::byte>> frames)
{
    size_t remaining{frames.size()};
    for (const std::span<const std::byte> frame : frames) {
        --remaining;
        zmq_msg_t msg;
        if (zmq_msg_init_size(&msg, frame.size()) != 0) {
            zmqError("Unable to initialize ZMQ msg");
            return -1;
        }
        // An empty span may carry a null pointer, which memcpy must not be given even for zero
        // bytes.
        if (!frame.empty()) std::memcpy(zmq_msg_data(&msg), frame.data(), frame.size());
        // ZMQ_SNDMORE ties a frame to the next one. With three frames, remaining is 2, 1 and 0
        // here, so the first two carry the flag and the last ends the message.
        if (zmq_msg_send(&msg, sock, remaining > 0 ? ZMQ_SNDMORE : 0) == -1) {
            zmqError("Unable to send ZMQ msg");
            // After a failed send the message still belongs to the caller and has to be released
            // here. After a successful one libzmq has taken the content, and the close below acts
            // on an empty message.
            zmq_msg_close(&msg);
            return -1;
        }
        zmq_msg_close(&msg);
    }
    return 0;
}

bool CZMQAbstractPublishNotifier::Initialize(void* pcontext)
{
    // Starting twice would lose the held socket and register this notifier a second time, which
    // would upset the user count in Shutdown.
    Assert(!psocket);

    // The text is compared as it stands: two spellings of one endpoint are two keys, and the
    // second notifier then tries a bind of its own.
    const auto found{g_publishers_by_address.find(m_address)};
    if (found != g_publishers_by_address.end()) {
        // The shared socket keeps the options its first notifier set: this one's mark is only logged.
        LogDebug(KXLog::ZMQ, "Reusing socket for address %s\n", m_address);
        LogDebug(KXLog::ZMQ, "Outbound message high water mark for %s at %s is %d\n", m_type, m_address, m_outbound_hwm);
        // Any entry of the key will do, as they all hold the same socket. Registering below keeps
        // that socket open until this notifier leaves too.
        psocket = found->second->psocket;
        g_publishers_by_address.emplace(m_address, this);
        return true;
    }

    void* sock{zmq_socket(pcontext, ZMQ_PUB)};
    if (!sock) {
        zmqError("Failed to create socket");
        return false;
    }
    LogDebug(KXLog::ZMQ, "Outbound message high water mark for %s at %s is %d\n", m_type, m_address, m_outbound_hwm);

    const char* failure{nullptr};
    // zmq_setsockopt reads these options through a pointer to int, so the values need variables of
    // exactly that type.
    const int keep_alive{1};
    const int ipv6{IsIPv6TcpAddress(m_address) ? 1 : 0};
    // The options come before zmq_bind because libzmq applies them to later binds, not to existing
    // ones. The first failing step ends the chain, and its text is what gets logged. A mark of 0
    // means no limit to libzmq.
    if (zmq_setsockopt(sock, ZMQ_SNDHWM, &m_outbound_hwm, sizeof(m_outbound_hwm)) != 0) {
        failure = "Failed to set outbound message high water mark";
    } else if (zmq_setsockopt(sock, ZMQ_TCP_KEEPALIVE, &keep_alive, sizeof(keep_alive)) != 0) {
        failure = "Failed to set SO_KEEPALIVE";
    } else if (zmq_setsockopt(sock, ZMQ_IPV6, &ipv6, sizeof(ipv6)) != 0) {
        failure = "Failed to set ZMQ_IPV6";
    } else if (zmq_bind(sock, m_address.c_str()) != 0) {
        failure = "Failed to bind address";
    }
    if (failure) {
        zmqError(failure);
        // psocket was never set, so a later Shutdown does nothing and the destructor's check
        // holds.
        zmq_close(sock);
        return false;
    }
    psocket = sock;
    g_publishers_by_address.emplace(m_address, this);
    return true;
}

void CZMQAbstractPublishNotifier::Shutdown()
{
    // Covers a notifier that failed to start, was never started or has already been shut down.
    if (!psocket) return;

    const auto [first, last]{g_publishers_by_address.equal_range(m_address)};
    // Counted before this notifier's entry is erased, so 1 means it is the last user. Of two
    // notifiers on one endpoint, the first to leave sees 2 and keeps the socket open, and the
    // second sees 1 and closes it.
    const auto users{std::distance(first, last)};
    // Looks for this notifier's own entry, since erasing by address would also unregister the
    // others that still use the socket.
    const auto mine{std::find_if(first, last, [this](const auto& entry) { return entry.second == this; })};
    if (mine != last) g_publishers_by_address.erase(mine);

    if (users == 1) {
        LogDebug(KXLog::ZMQ, "Close socket at address %s\n", m_address);
        // Unsent messages are dropped at once instead of holding up the context's end.
        const int linger{0};
        zmq_setsockopt(psocket, ZMQ_LINGER, &linger, sizeof(linger));
        zmq_close(psocket);
    }
    // Cleared even when others keep the socket open, because the base destructor accepts only a
    // null pointer.
    psocket = nullptr;
}

bool CZMQAbstractPublishNotifier::PublishMessage(const char* command, const void* data, size_t size)
{
    Assert(psocket);

    std::array<unsigned char, 4> counter;
    // Little-endian: a counter of 258 is sent as the bytes 02 01 00 00. It belongs to the
    // notifier, not the socket, so topics that share an endpoint count separately.
    WriteLE32(counter.data(), m_sequence);
    // strlen leaves out the terminating zero, so the topic frame is the bare text.
    const int rc{SendMultipart(psocket, {std::as_bytes(std::span{command, std::strlen(command)}),
                                         std::span{static_cast<const std::byte*>(data), size},
                                         std::as_bytes(std::span{counter})})};
    // A failed send does not use up a number. A PUB socket drops messages for a subscriber at its
    // high-water mark without reporting an error, so the counter still advances then and the
    // subscriber can notice the gap.
    if (rc == -1) return false;
    ++m_sequence; // wraps from 4294967295 to 0
    return true;
}

bool CZMQPublishHashBlockNotifier::NotifyBlock(const CBlockIndex* pindex)
{
    const uint256 hash{pindex->GetBlockHash()};
    LogDebug(KXLog::ZMQ, "Publish hashblock %s to %s\n", hash.ToHex(), m_address);
    const auto body{ReversedHash(hash)};
    return PublishMessage(MSG_HASHBLOCK, body.data(), body.size());
}

bool CZMQPublishHashTransactionNotifier::NotifyTransaction(const CTransaction& transaction)
{
    const uint256& hash{transaction.GetHash().ToUint256()};
    LogDebug(KXLog::ZMQ, "Publish hashtx %s to %s\n", hash.ToHex(), m_address);
    const auto body{ReversedHash(hash)};
    return PublishMessage(MSG_HASHTX, body.data(), body.size());
}

bool CZMQPublishRawBlockNotifier::NotifyBlock(const CBlockIndex* pindex)
{
    LogDebug(KXLog::ZMQ, "Publish rawblock %s to %s\n", pindex->GetBlockHash().ToHex(), m_address);
    std::vector<std::byte> block;
    // A failed read counts like a failed send: false makes the interface drop this notifier, so a
    // single unreadable block ends its publications until the interface is created again.
    if (!m_read_block(block, *pindex)) {
        zmqError("Can't read block from disk");
        return false;
    }
    return PublishMessage(MSG_RAWBLOCK, block.data(), block.size());
}

bool CZMQPublishRawTransactionNotifier::NotifyTransaction(const CTransaction& transaction)
{
    LogDebug(KXLog::ZMQ, "Publish rawtx %s to %s\n", transaction.GetHash().ToUint256().ToHex(), m_address);
    DataStream ss;
    // Includes witness data, so hashing the body of a transaction that has a witness does not give
    // its txid.
    ss << TX_SER_WITH_WITNESS(transaction);
    return PublishMessage(MSG_RAWTX, ss.data(), ss.size());
}

// Builds the body of a "sequence" message: the reversed hash, one label byte and, for mempool
// events, an 8-byte number. The label tells a subscriber which length to expect.
bool PublishSequenceEvent(CZMQAbstractPublishNotifier& notifier, const uint256& hash, char label,
                          std::optional<uint64_t> mempool_sequence)
{
    std::array<unsigned char, 32 + 1 + 8> body;
    std::reverse_copy(hash.begin(), hash.end(), body.begin());
    body[32] = static_cast<unsigned char>(label);
    // Without a number the body ends after the label, at 33 bytes; with one it is 32 + 1 + 8 = 41.
    // A number of 5 is stored as 05 followed by seven zero bytes.
    size_t size{33};
    if (mempool_sequence) {
        WriteLE64(body.data() + 33, *mempool_sequence);
        size = body.size();
    }
    return notifier.PublishMessage(MSG_SEQUENCE, body.data(), size);
}

bool CZMQPublishSequenceNotifier::NotifyBlockConnect(const CBlockIndex* pindex)
{
    const uint256 hash{pindex->GetBlockHash()};
    LogDebug(KXLog::ZMQ, "Publish sequence block connect %s to %s\n", hash.ToHex(), m_address);
    // Block events pass no mempool number, so their body is the short form.
    return PublishSequenceEvent(*this, hash, 'C');
}

bool CZMQPublishSequenceNotifier::NotifyBlockDisconnect(const CBlockIndex* pindex)
{
    const uint256 hash{pindex->GetBlockHash()};
    LogDebug(KXLog::ZMQ, "Publish sequence block disconnect %s to %s\n", hash.ToHex(), m_address);
    return PublishSequenceEvent(*this, hash, 'D');
}

bool CZMQPublishSequenceNotifier::NotifyTransactionAcceptance(const CTransaction& transaction, uint64_t mempool_sequence)
{
    const uint256& hash{transaction.GetHash().ToUint256()};
    LogDebug(KXLog::ZMQ, "Publish hashtx mempool acceptance %s to %s\n", hash.ToHex(), m_address);
    // This number is the one handed in with the mempool event, separate from the 4-byte message
    // counter that PublishMessage puts in the last frame.
    return PublishSequenceEvent(*this, hash, 'A', mempool_sequence);
}

bool CZMQPublishSequenceNotifier::NotifyTransactionRemoval(const CTransaction& transaction, uint64_t mempool_sequence)
{
    const uint256& hash{transaction.GetHash().ToUint256()};
    LogDebug(KXLog::ZMQ, "Publish hashtx mempool removal %s to %s\n", hash.ToHex(), m_address);
    // Confirmed transactions bring no 'R', so a subscriber that mirrors the pool also has to take
    // out the transactions of each block announced with 'C'.
    return PublishSequenceEvent(*this, hash, 'R', mempool_sequence);
}
