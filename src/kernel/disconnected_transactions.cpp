#include <kernel/disconnected_transactions.h>

#include <coins.h>
#include <kernel/mempool_entry.h>
#include <memusage.h>
#include <util/check.h>

DisconnectedBlockTransactions::~DisconnectedBlockTransactions()
{
    Assert(queuedTx.empty());
    Assert(iters_by_txid.empty());
    Assert(cachedInnerUsage == 0);
}

size_t DisconnectedBlockTransactions::MemoryUsage() const
{
    // A list node holds two links and the shared pointer; a map node its links, key, iterator and hash.
    // A map with one bucket keeps it inside the map object: no allocation to count.
    const size_t buckets{iters_by_txid.bucket_count() > 1 ? iters_by_txid.bucket_count() : 0};
    return cachedInnerUsage + 48 * queuedTx.size() + 64 * iters_by_txid.size() + HeapAllocationUsage(8 * buckets);
}

std::vector<CTransactionRef> DisconnectedBlockTransactions::EvictOverLimit()
{
    std::vector<CTransactionRef> evicted;
    while (!queuedTx.empty() && MemoryUsage() > m_max_usage) {
        evicted.push_back(queuedTx.front());
        cachedInnerUsage -= TransactionMemoryUsage(*queuedTx.front());
        iters_by_txid.erase(queuedTx.front()->GetHash());
        queuedTx.pop_front();
    }
    return evicted;
}

std::vector<CTransactionRef> DisconnectedBlockTransactions::AddFromBlock(const std::vector<CTransactionRef>& vtx)
{
    iters_by_txid.reserve(iters_by_txid.size() + vtx.size());
    for (auto it{vtx.rbegin()}; it != vtx.rend(); ++it) {
        const auto pos{queuedTx.insert(queuedTx.end(), *it)};
        const auto [_, inserted]{iters_by_txid.emplace((*it)->GetHash(), pos)};
        Assert(inserted);
        cachedInnerUsage += TransactionMemoryUsage(**it);
    }
    return EvictOverLimit();
}

void DisconnectedBlockTransactions::DropBlockTransactions(const std::vector<CTransactionRef>& vtx)
{
    if (queuedTx.empty()) return;
    for (const CTransactionRef& tx : vtx) {
        const auto it{iters_by_txid.find(tx->GetHash())};
        if (it == iters_by_txid.end()) continue;
        const auto pos{it->second};
        iters_by_txid.erase(it);
        cachedInnerUsage -= TransactionMemoryUsage(**pos);
        queuedTx.erase(pos);
    }
}

std::list<CTransactionRef> DisconnectedBlockTransactions::TakeAll()
{
    std::list<CTransactionRef> all{std::move(queuedTx)};
    Clear();
    return all;
}

void DisconnectedBlockTransactions::Clear()
{
    cachedInnerUsage = 0;
    // A fresh map: clearing would keep the bucket array and its usage.
    iters_by_txid = decltype(iters_by_txid){};
    queuedTx.clear();
}
