// The five ZMQ publishers and the socket handling they share. Each publication is one three-frame
// message: topic, body, and the notifier's own message counter (4 bytes little-endian). Notifiers
// with equal endpoint texts share one PUB socket through a process-wide registry. Initialize,
// the Notify operations and Shutdown must not overlap: the interface runs them one at a time.
#ifndef ZELTAR_ZMQ_ZMQPUBLISHNOTIFIER_H
#define ZELTAR_ZMQ_ZMQPUBLISHNOTIFIER_H

#include <zmq/zmqabstractnotifier.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <span>
#include <vector>

class CBlockIndex;
class CTransaction;
class uint256;

/**
 * Sends the frames in order as one multi-part message; 0 on success, -1 when a frame could not be
 * made or sent (the rest of the message is then not sent).
 */
int SendMultipart(void* sock, std::initializer_list<std::span<const std::byte>> frames);

class CZMQAbstractPublishNotifier : public CZMQAbstractNotifier
{
public:
    /** Opens and binds the endpoint's socket, or joins the one already open for the same text. */
    bool Initialize(void* pcontext) override;
    /** Leaves the endpoint; the last notifier on it closes the socket (linger 0). */
    void Shutdown() override;

    /** One message: topic, body and the counter; the counter advances only when it was sent. */
    bool PublishMessage(const char* command, const void* data, size_t size);

protected:
    /** Messages sent successfully, modulo 2^32; carried in frame 3 of the next message. */
    uint32_t m_sequence{0};
};

class CZMQPublishHashBlockNotifier : public CZMQAbstractPublishNotifier
{
public:
    bool NotifyBlock(const CBlockIndex* pindex) override;
};

class CZMQPublishHashTransactionNotifier : public CZMQAbstractPublishNotifier
{
public:
    bool NotifyTransaction(const CTransaction& transaction) override;
};

class CZMQPublishRawBlockNotifier : public CZMQAbstractPublishNotifier
{
public:
    /** Fills the vector with the block's stored bytes; false when the block cannot be read. */
    using BlockReader = std::function<bool(std::vector<std::byte>&, const CBlockIndex&)>;

    explicit CZMQPublishRawBlockNotifier(BlockReader read_block) : m_read_block{std::move(read_block)} {}
    bool NotifyBlock(const CBlockIndex* pindex) override;

private:
    const BlockReader m_read_block;
};

class CZMQPublishRawTransactionNotifier : public CZMQAbstractPublishNotifier
{
public:
    bool NotifyTransaction(const CTransaction& transaction) override;
};

class CZMQPublishSequenceNotifier : public CZMQAbstractPublishNotifier
{
public:
    bool NotifyBlockConnect(const CBlockIndex* pindex) override;
    bool NotifyBlockDisconnect(const CBlockIndex* pindex) override;
    bool NotifyTransactionAcceptance(const CTransaction& transaction, uint64_t mempool_sequence) override;
    bool NotifyTransactionRemoval(const CTransaction& transaction, uint64_t mempool_sequence) override;
};

/**
 * A "sequence" body: the hash reversed, the label byte, and for transaction labels the mempool
 * sequence little-endian (33 or 41 bytes).
 */
bool PublishSequenceEvent(CZMQAbstractPublishNotifier& notifier, const uint256& hash, char label,
                          std::optional<uint64_t> mempool_sequence = std::nullopt);

#endif // ZELTAR_ZMQ_ZMQPUBLISHNOTIFIER_H
