// CZMQNotificationInterface: the validation listener that owns the libzmq context and every ZMQ
// notifier made from the -zmqpub options, and hands each chain and mempool event to them in a fixed
// order. Events arrive one at a time on the validation queue; ListNotifiers may be called from any
// thread. A notifier that fails is shut down and dropped; the others go on.
#ifndef ZELTAR_ZMQ_ZMQNOTIFICATIONINTERFACE_H
#define ZELTAR_ZMQ_ZMQNOTIFICATIONINTERFACE_H

#include <primitives/transaction.h>
#include <validationinterface.h>
#include <zmq/zmqabstractnotifier.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class CBlock;
class CBlockIndex;

/** One row of ListNotifiers: what getzmqnotifications reports of a running notifier. */
struct NotifierInfo {
    std::string type;
    std::string address;
    int hwm;
};

class CZMQNotificationInterface final : public CValidationInterface
{
public:
    using BlockReader = std::function<bool(std::vector<std::byte>&, const CBlockIndex&)>;

    /**
     * An interface with one notifier per value of each -zmqpub option of the global arguments,
     * initialised; null when no such option is given or any notifier fails to start (then every
     * socket and the context are closed again, and a warning says which notifier failed).
     * read_block is what each raw block notifier reads blocks with.
     */
    static std::unique_ptr<CZMQNotificationInterface> Create(BlockReader read_block);
    /**
     * The second half of Create, for notifiers already made and configured (type, address,
     * high-water mark): null for an empty list or when one fails to start.
     */
    static std::unique_ptr<CZMQNotificationInterface> CreateWithNotifiers(std::list<std::unique_ptr<CZMQAbstractNotifier>> notifiers);

    /** Shuts every notifier down in list order, ends the context, then destroys the notifiers. */
    ~CZMQNotificationInterface() override;

    /** The running notifiers in list order, copied under the list's mutex. */
    std::vector<NotifierInfo> ListNotifiers() const;

protected:
    void UpdatedBlockTip(const CBlockIndex* pindexNew, const CBlockIndex* pindexFork, bool fInitialDownload) override;
    void TransactionAddedToMempool(const NewMempoolTransactionInfo& tx, uint64_t mempool_sequence) override;
    void TransactionRemovedFromMempool(const CTransactionRef& tx, MemPoolRemovalReason reason, uint64_t mempool_sequence) override;
    void BlockConnected(const kernel::ChainstateRole& role, const std::shared_ptr<const CBlock>& block, const CBlockIndex* pindexConnected) override;
    void BlockDisconnected(const std::shared_ptr<const CBlock>& block, const CBlockIndex* pindexDisconnected) override;

private:
    CZMQNotificationInterface() = default;

    bool Initialize();
    void Shutdown();
    /** Runs func on every notifier; one that answers false is shut down, unlinked and destroyed. */
    void NotifyAllRemovingFailed(const std::function<bool(CZMQAbstractNotifier&)>& func);

    void* pcontext{nullptr};
    std::list<std::unique_ptr<CZMQAbstractNotifier>> m_notifiers;
    // Taken where a failed notifier is unlinked and destroyed and where ListNotifiers copies: the
    // list changes only on the event thread, which therefore walks it without the mutex.
    mutable std::mutex m_notifiers_mutex;
};

/** The node's interface, set by start-up; null when it runs without ZMQ notifications. */
extern std::unique_ptr<CZMQNotificationInterface> g_zmq_interface;

#endif // ZELTAR_ZMQ_ZMQNOTIFICATIONINTERFACE_H
