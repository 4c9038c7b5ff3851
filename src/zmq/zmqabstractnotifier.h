// The root of the ZMQ notifiers: one (type, endpoint) pair made from one -zmqpub option value, with
// its high-water mark, and one hook per validation event the interface forwards. Owned by
// CZMQNotificationInterface; initialised, notified and shut down on one thread at a time.
#ifndef ZELTAR_ZMQ_ZMQABSTRACTNOTIFIER_H
#define ZELTAR_ZMQ_ZMQABSTRACTNOTIFIER_H

#include <cstdint>
#include <memory>
#include <string>

class CBlockIndex;
class CTransaction;

/** Outbound message high-water mark of a notifier when its option is not given. */
inline constexpr int DEFAULT_PUBLISH_HWM{1000};

class CZMQAbstractNotifier
{
public:
    CZMQAbstractNotifier() = default;
    CZMQAbstractNotifier(const CZMQAbstractNotifier&) = delete;
    CZMQAbstractNotifier& operator=(const CZMQAbstractNotifier&) = delete;
    /** Stops the program while the notifier still holds a socket: Shutdown comes first. */
    virtual ~CZMQAbstractNotifier();

    /** A new notifier of class T with the initial settings; its owner then sets them from options. */
    template <typename T>
    static std::unique_ptr<CZMQAbstractNotifier> Create()
    {
        return std::make_unique<T>();
    }

    const std::string& GetType() const { return m_type; }
    void SetType(const std::string& type) { m_type = type; }
    const std::string& GetAddress() const { return m_address; }
    void SetAddress(const std::string& address) { m_address = address; }
    int GetOutboundMessageHighWaterMark() const { return m_outbound_hwm; }
    /** A negative value is ignored: the previous one stays. */
    void SetOutboundMessageHighWaterMark(int hwm)
    {
        if (hwm >= 0) m_outbound_hwm = hwm;
    }

    virtual bool Initialize(void* pcontext) = 0;
    virtual void Shutdown() = 0;

    // A false result declares the notifier failed; the interface then shuts it down and drops it.
    virtual bool NotifyBlock(const CBlockIndex* pindex);
    virtual bool NotifyBlockConnect(const CBlockIndex* pindex);
    virtual bool NotifyBlockDisconnect(const CBlockIndex* pindex);
    virtual bool NotifyTransactionAcceptance(const CTransaction& transaction, uint64_t mempool_sequence);
    virtual bool NotifyTransactionRemoval(const CTransaction& transaction, uint64_t mempool_sequence);
    virtual bool NotifyTransaction(const CTransaction& transaction);

protected:
    /** libzmq socket, possibly shared with other notifiers of the same endpoint; null when none is held. */
    void* psocket{nullptr};
    std::string m_type;
    std::string m_address;
    int m_outbound_hwm{DEFAULT_PUBLISH_HWM};
};

#endif // ZELTAR_ZMQ_ZMQABSTRACTNOTIFIER_H
