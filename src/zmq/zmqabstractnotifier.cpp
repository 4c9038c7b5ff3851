/*
 * Default hooks of the notifier base: each ignores its event and answers true, since false would
 * get the notifier dropped, so a subclass overrides just the events it publishes.
 */
#include <zmq/zmqabstractnotifier.h>

#include <util/check.h>

CZMQAbstractNotifier::~CZMQAbstractNotifier()
{
    // The derived part is already destroyed here, so this destructor cannot call the subclass's
    // Shutdown itself.
    Assert(!psocket);
}

bool CZMQAbstractNotifier::NotifyBlock(const CBlockIndex* /*pindex*/)
{
    return true;
}

bool CZMQAbstractNotifier::NotifyBlockConnect(const CBlockIndex* /*pindex*/)
{
    return true;
}

bool CZMQAbstractNotifier::NotifyBlockDisconnect(const CBlockIndex* /*pindex*/)
{
    return true;
}

bool CZMQAbstractNotifier::NotifyTransactionAcceptance(const CTransaction& /*transaction*/, uint64_t /*mempool_sequence*/)
{
    return true;
}

bool CZMQAbstractNotifier::NotifyTransactionRemoval(const CTransaction& /*transaction*/, uint64_t /*mempool_sequence*/)
{
    return true;
}

bool CZMQAbstractNotifier::NotifyTransaction(const CTransaction& /*transaction*/)
{
    return true;
}
