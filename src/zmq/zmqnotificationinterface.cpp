/*
 * Turns the -zmqpub options into running notifiers and forwards validation events to them. Create
 * builds and configures the list, and CreateWithNotifiers opens the libzmq context and starts each
 * notifier in it. From then on every event handler wraps a notifier hook in a lambda and passes it
 * to NotifyAllRemovingFailed, which walks the list and unlinks those that answer false. Destroying
 * the interface, also after a failed start, goes through Shutdown, where the sockets have to be
 * closed before the context ends.
 */
#include <zmq/zmqnotificationinterface.h>

#include <common/args.h>
#include <logging.h>
#include <primitives/block.h>
#include <util/check.h>
#include <zmq/zmqpublishnotifier.h>
#include <zmq/zmqutil.h>

#include <zmq.h>

#include <cstdint>
#include <map>
#include <utility>

std::unique_ptr<CZMQNotificationInterface> g_zmq_interface;

std::unique_ptr<CZMQNotificationInterface> CZMQNotificationInterface::Create(BlockReader read_block)
{
    using NotifierFactory = std::function<std::unique_ptr<CZMQAbstractNotifier>()>;
    // Ordered by the type text, which fixes the order notifiers are made, listed and notified in.
    const std::map<std::string, NotifierFactory> factories{
        {"pubhashblock", CZMQAbstractNotifier::Create<CZMQPublishHashBlockNotifier>},
        {"pubhashtx", CZMQAbstractNotifier::Create<CZMQPublishHashTransactionNotifier>},
        {"pubrawblock", [&read_block]() -> std::unique_ptr<CZMQAbstractNotifier> {
             // Passed on without a move because this factory runs once for each -zmqpubrawblock
             // value, and the next notifier needs the reader too.
             return std::make_unique<CZMQPublishRawBlockNotifier>(read_block);
         }},
        {"pubrawtx", CZMQAbstractNotifier::Create<CZMQPublishRawTransactionNotifier>},
        {"pubsequence", CZMQAbstractNotifier::Create<CZMQPublishSequenceNotifier>},
    };

    std::list<std::unique_ptr<CZMQAbstractNotifier>> notifiers;
    for (const auto& [type, factory] : factories) {
        // For type "pubhashtx" the addresses come from "-zmqpubhashtx" and the mark from
        // "-zmqpubhashtxhwm", so all notifiers of one type get the same mark.
        const std::string option{"-zmq" + type};
        for (std::string address : globalArgs.GetOptionList(option)) {
            if (address.starts_with(ADDRESS_PREFIX_UNIX)) {
                // libzmq reaches Unix domain sockets through its ipc transport, so the prefix is
                // swapped and the path after it stays. ListNotifiers later reports this rewritten
                // text, not what the option said.
                address.replace(0, ADDRESS_PREFIX_UNIX.size(), ADDRESS_PREFIX_IPC);
            }
            std::unique_ptr<CZMQAbstractNotifier> notifier{factory()};
            notifier->SetType(type);
            notifier->SetAddress(address);
            // Saturating: a value beyond int's range means "as many as possible", never a wrapped one.
            notifier->SetOutboundMessageHighWaterMark(globalArgs.GetOptionIntOr<int32_t>(option + "hwm", DEFAULT_PUBLISH_HWM));
            notifiers.push_back(std::move(notifier));
        }
    }
    return CreateWithNotifiers(std::move(notifiers));
}

std::unique_ptr<CZMQNotificationInterface> CZMQNotificationInterface::CreateWithNotifiers(std::list<std::unique_ptr<CZMQAbstractNotifier>> notifiers)
{
    if (notifiers.empty()) return nullptr;
    // The constructor is private, which rules out std::make_unique here.
    std::unique_ptr<CZMQNotificationInterface> interface{new CZMQNotificationInterface()};
    interface->m_notifiers = std::move(notifiers);
    // Returning null destroys the interface, and its destructor runs Shutdown. That call also
    // reaches the notifier that failed and those never started, so an implementation's Shutdown
    // has to accept being called without a socket.
    if (!interface->Initialize()) return nullptr;
    return interface;
}

CZMQNotificationInterface::~CZMQNotificationInterface()
{
    // Has to come before the list is emptied, because a notifier destroyed while it holds a socket
    // stops the program.
    Shutdown();
    // Front to back, as they were made; each socket is already closed.
    const std::lock_guard lock{m_notifiers_mutex};
    while (!m_notifiers.empty()) m_notifiers.pop_front();
}

std::vector<NotifierInfo> CZMQNotificationInterface::ListNotifiers() const
{
    const std::lock_guard lock{m_notifiers_mutex};
    std::vector<NotifierInfo> result;
    result.reserve(m_notifiers.size());
    for (const auto& notifier : m_notifiers) {
        result.push_back({notifier->GetType(), notifier->GetAddress(), notifier->GetOutboundMessageHighWaterMark()});
    }
    return result;
}

bool CZMQNotificationInterface::Initialize()
{
    int major{0}, minor{0}, patch{0};
    zmq_version(&major, &minor, &patch);
    LogDebug(KXLog::ZMQ, "version %d.%d.%d\n", major, minor, patch);
    LogDebug(KXLog::ZMQ, "Initialize notification interface\n");

    // A second run would overwrite the pointer and leave the first context without an owner.
    Assert(!pcontext);
    pcontext = zmq_ctx_new();
    if (!pcontext) {
        zmqError("Unable to initialize context");
        return false;
    }

    // List order decides which notifier of a shared endpoint opens the socket, and so whose mark
    // applies: with pubhashblock at 500 and pubrawtx at 2000 on one address, the socket keeps 500.
    for (const auto& notifier : m_notifiers) {
        if (!notifier->Initialize(pcontext)) {
            LogDebug(KXLog::ZMQ, "Notifier %s failed (address = %s)\n", notifier->GetType(), notifier->GetAddress());
            // Without -debug=zmq the line above is not written: the operator must still learn that
            // the notifications they configured are not running.
            LogWarning("Unable to start ZMQ notifications: notifier %s failed (address = %s)\n", notifier->GetType(), notifier->GetAddress());
            // The context and the notifiers started so far stay open here; cleaning up is left to
            // the destructor.
            return false;
        }
        LogDebug(KXLog::ZMQ, "Notifier %s ready (address = %s)\n", notifier->GetType(), notifier->GetAddress());
    }
    return true;
}

void CZMQNotificationInterface::Shutdown()
{
    LogDebug(KXLog::ZMQ, "Shutdown notification interface\n");
    // Null when the context could not be created or has already been ended, so a repeated call
    // does nothing.
    if (!pcontext) return;
    for (const auto& notifier : m_notifiers) {
        LogDebug(KXLog::ZMQ, "Shutdown notifier %s at %s\n", notifier->GetType(), notifier->GetAddress());
        notifier->Shutdown();
    }
    // zmq_ctx_term blocks until every socket of the context is closed, so running it before the
    // loop above would hang the shutdown.
    zmq_ctx_term(pcontext);
    pcontext = nullptr;
}

// Calls func synchronously, which is why the event handlers can pass lambdas that capture their
// arguments by reference.
void CZMQNotificationInterface::NotifyAllRemovingFailed(const std::function<bool(CZMQAbstractNotifier&)>& func)
{
    for (auto it{m_notifiers.begin()}; it != m_notifiers.end();) {
        CZMQAbstractNotifier& notifier{**it};
        if (func(notifier)) {
            ++it;
            continue;
        }
        LogWarning("ZMQ notifier %s (address = %s) stopped after a failed publication\n", notifier.GetType(), notifier.GetAddress());
        // The socket has to be released before erase destroys the notifier. This runs before the
        // mutex is taken, so a concurrent ListNotifiers waits just for the unlinking and may still
        // list this notifier until then.
        notifier.Shutdown();
        const std::lock_guard lock{m_notifiers_mutex};
        // erase returns the element after the removed one, so the walk goes on without skipping a
        // notifier or using a dead iterator.
        it = m_notifiers.erase(it);
    }
}

// When blocks were only disconnected, the new tip is the fork point itself and the two pointers
// are equal. A reorganisation from height 100 to 103 that forked at 98 gives one call per
// notifier, for 103.
void CZMQNotificationInterface::UpdatedBlockTip(const CBlockIndex* pindexNew, const CBlockIndex* pindexFork, bool fInitialDownload)
{
    // Only the new tip is announced, and only outside initial download and when a block was connected.
    if (fInitialDownload || pindexNew == pindexFork) return;
    NotifyAllRemovingFailed([pindexNew](CZMQAbstractNotifier& notifier) { return notifier.NotifyBlock(pindexNew); });
}

void CZMQNotificationInterface::TransactionAddedToMempool(const NewMempoolTransactionInfo& ptx, uint64_t mempool_sequence)
{
    const CTransaction& tx{*ptx.m_tx};
    NotifyAllRemovingFailed([&tx, mempool_sequence](CZMQAbstractNotifier& notifier) {
        // Both hooks run for one notifier before the next one is visited. If the first answers
        // false, the second is skipped and the notifier is dropped.
        return notifier.NotifyTransaction(tx) && notifier.NotifyTransactionAcceptance(tx, mempool_sequence);
    });
}

void CZMQNotificationInterface::TransactionRemovedFromMempool(const CTransactionRef& ptx, MemPoolRemovalReason /*reason*/, uint64_t mempool_sequence)
{
    // Every reason counts: the pool sends no such event for a transaction a block confirmed.
    const CTransaction& tx{*ptx};
    NotifyAllRemovingFailed([&tx, mempool_sequence](CZMQAbstractNotifier& notifier) {
        // NotifyTransaction is not called here, so the hashtx and rawtx topics stay silent when a
        // transaction leaves the pool.
        return notifier.NotifyTransactionRemoval(tx, mempool_sequence);
    });
}

void CZMQNotificationInterface::BlockConnected(const kernel::ChainstateRole& role, const std::shared_ptr<const CBlock>& pblock, const CBlockIndex* pindexConnected)
{
    // The background chain state only re-validates old blocks: nothing new to announce.
    if (role.historical) return;
    // Includes the coinbase and transactions already announced when they entered the mempool, so a
    // hashtx or rawtx subscriber can see the same transaction twice.
    for (const CTransactionRef& ptx : pblock->vtx) {
        const CTransaction& tx{*ptx};
        NotifyAllRemovingFailed([&tx](CZMQAbstractNotifier& notifier) { return notifier.NotifyTransaction(tx); });
    }
    // Comes after the block's transactions. A notifier that failed on one of them is already off
    // the list and misses this call.
    NotifyAllRemovingFailed([pindexConnected](CZMQAbstractNotifier& notifier) { return notifier.NotifyBlockConnect(pindexConnected); });
}

void CZMQNotificationInterface::BlockDisconnected(const std::shared_ptr<const CBlock>& pblock, const CBlockIndex* pindexDisconnected)
{
    // Uses the same hook as connection, in the block's own order and not reversed, so a hashtx
    // message alone does not tell whether its transaction was connected or disconnected.
    for (const CTransactionRef& ptx : pblock->vtx) {
        const CTransaction& tx{*ptx};
        NotifyAllRemovingFailed([&tx](CZMQAbstractNotifier& notifier) { return notifier.NotifyTransaction(tx); });
    }
    NotifyAllRemovingFailed([pindexDisconnected](CZMQAbstractNotifier& notifier) { return notifier.NotifyBlockDisconnect(pindexDisconnected); });
}
