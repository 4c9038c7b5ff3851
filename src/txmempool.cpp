#include <txmempool.h>

#include <chain.h>
#include <random.h>
#include <util/time.h>

#include <algorithm>

namespace {

CTxMemPool::Options& ClampCheckRatio(CTxMemPool::Options& opts)
{
    opts.check_ratio = std::clamp<int32_t>(opts.check_ratio, 0, 1'000'000);
    return opts;
}

} // namespace

std::strong_ordering CompareEntriesByTxid(const TxGraph::Ref& a, const TxGraph::Ref& b)
{
    const auto& entry_a{static_cast<const CTxMemPoolEntry&>(a)};
    const auto& entry_b{static_cast<const CTxMemPoolEntry&>(b)};
    return entry_a.GetTx().GetHash() <=> entry_b.GetTx().GetHash();
}

bool TestLockPointValidity(const CChain& active_chain, const LockPoints& lp)
{
    return lp.maxInputBlock == nullptr || active_chain.Includes(lp.maxInputBlock);
}

CTxMemPool::CTxMemPool(Options& opts, bilingual_str& error)
    : m_rolling_fee_time{GetTimeSeconds()},
      m_txgraph{MakeTxGraph(opts.limits.cluster_count, 4 * static_cast<uint64_t>(opts.limits.cluster_size_vbytes),
                            ACCEPTABLE_CLUSTER_COST, CompareEntriesByTxid)},
      m_opts{ClampCheckRatio(opts)}
{
    const int64_t minimum{opts.limits.cluster_size_vbytes * 40};
    if (opts.max_size_bytes < 0 || (opts.max_size_bytes > 0 && opts.max_size_bytes < minimum)) {
        error = tinyformat::FormatBilingual("-maxmempool must be at least %d MB", (minimum + 999'999) / 1'000'000);
    }
}
