#include <policy/virtual_size.h>

#include <consensus/consensus.h>
#include <primitives/transaction.h>
#include <serialize.h>

#include <algorithm>

uint32_t g_bytes_per_sigop{DEFAULT_BYTES_PER_SIGOP};

int32_t TransactionWeight(const CTransaction& tx)
{
    const size_t stripped{GetSerializeSize(TX_SER_NO_WITNESS(tx))};
    const size_t full{GetSerializeSize(TX_SER_WITH_WITNESS(tx))};
    return static_cast<int32_t>(stripped * (WITNESS_SCALE_FACTOR - 1) + full);
}

int64_t SigopAdjustedWeight(int64_t weight, int64_t sigop_cost, uint32_t bytes_per_sigop)
{
    return std::max(weight, sigop_cost * int64_t{bytes_per_sigop});
}

int64_t VirtualSizeFromWeight(int64_t weight, int64_t sigop_cost, uint32_t bytes_per_sigop)
{
    return (SigopAdjustedWeight(weight, sigop_cost, bytes_per_sigop) + WITNESS_SCALE_FACTOR - 1) / WITNESS_SCALE_FACTOR;
}

int64_t TransactionVirtualSize(const CTransaction& tx, int64_t sigop_cost, uint32_t bytes_per_sigop)
{
    return VirtualSizeFromWeight(TransactionWeight(tx), sigop_cost, bytes_per_sigop);
}

int64_t InputVirtualSize(const CTxIn& txin, int64_t sigop_cost, uint32_t bytes_per_sigop)
{
    const auto weight{GetSerializeSize(txin) * WITNESS_SCALE_FACTOR + GetSerializeSize(txin.scriptWitness.stack)};
    return VirtualSizeFromWeight(static_cast<int64_t>(weight), sigop_cost, bytes_per_sigop);
}
