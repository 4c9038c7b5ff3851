/*
 * Measures what a pool entry costs in memory, size and fee. Weight and memory usage are computed
 * once at construction and then fixed, while the sizes that include signature operations are
 * derived again on each call.
 */
#include <kernel/mempool_entry.h>

#include <coins.h>
#include <memusage.h>
#include <policy/virtual_size.h>

#include <algorithm>

size_t RecursiveDynamicUsage(const CTransaction& tx)
{
    // Capacity, not size, is counted, because reserved but unused elements occupy heap too.
    size_t usage{HeapAllocationUsage(tx.vin.capacity() * sizeof(CTxIn))};
    usage += HeapAllocationUsage(tx.vout.capacity() * sizeof(CTxOut));
    for (const CTxIn& in : tx.vin) {
        usage += HeapAllocationUsage(in.scriptSig.allocated_memory());
        const auto& stack{in.scriptWitness.stack};
        usage += HeapAllocationUsage(stack.capacity() * sizeof(stack.front()));
        for (const auto& item : stack) usage += HeapAllocationUsage(item.capacity());
    }
    for (const CTxOut& out : tx.vout) usage += HeapAllocationUsage(out.scriptPubKey.allocated_memory());
    return usage;
}

size_t TransactionMemoryUsage(const CTransaction& tx)
{
    // The transaction object and its shared-ownership block.
    return 192 + RecursiveDynamicUsage(tx);
}

CAmount FeeWithDelta(CAmount fee, CAmount delta)
{
    // The 128-bit sum cannot overflow before it is clamped. A fee of 100 with a delta of -300
    // gives -200, so a modified fee may be negative.
    const __int128 sum{__int128{fee} + delta};
    return static_cast<CAmount>(std::clamp<__int128>(sum, -MAX_MONEY, MAX_MONEY));
}

// The weight and memory usage read m_tx, not the moved-from parameter, so m_tx must stay declared
// before them in the class.
CTxMemPoolEntry::CTxMemPoolEntry(CTransactionRef tx, CAmount fee, int64_t entry_time, uint64_t entry_sequence,
                                 uint32_t entry_height, bool spends_coinbase, int64_t sigop_cost, LockPoints lock_points)
    : m_tx{std::move(tx)}, m_fee{fee}, m_weight{TransactionWeight(*m_tx)}, m_memory_usage{TransactionMemoryUsage(*m_tx)},
      m_entry_time{entry_time}, m_entry_sequence{entry_sequence}, m_entry_height{entry_height},
      m_spends_coinbase{spends_coinbase}, m_sigop_cost{sigop_cost}, m_fee_with_delta{fee}, m_lock_points{lock_points}
{
}

int64_t CTxMemPoolEntry::GetTxSize() const
{
    return VirtualSizeFromWeight(m_weight, m_sigop_cost, g_bytes_per_sigop);
}

int64_t CTxMemPoolEntry::GetAdjustedWeight() const
{
    return SigopAdjustedWeight(m_weight, m_sigop_cost, g_bytes_per_sigop);
}
