/*
 * Computes weight from field lengths, raises it to the signature operation charge if that is
 * larger, and divides by 4 rounding up. The charge rate is a parameter throughout; no function
 * here reads the global.
 */
#include <policy/virtual_size.h>

#include <consensus/consensus.h>
#include <primitives/transaction.h>
#include <serialize.h>

#include <algorithm>

uint32_t g_bytes_per_sigop{DEFAULT_BYTES_PER_SIGOP};

int32_t TransactionWeight(const CTransaction& tx)
{
    // Summed from the field lengths in one pass, never written out: bytes of the form without
    // witness data weigh 4 (3 + once more in the full form), marker, flag and witness bytes weigh 1.
    const bool with_witness{tx.HasWitness()};
    // The two fixed fours are version and lock time.
    uint64_t stripped{4 + GetCompactSizeLength(tx.vin.size()) + GetCompactSizeLength(tx.vout.size()) + 4};
    uint64_t witness{with_witness ? 2u : 0u};
    for (const CTxIn& in : tx.vin) {
        stripped += 32 + 4 + GetCompactSizeLength(in.scriptSig.size()) + in.scriptSig.size() + 4;
        if (!with_witness) continue;
        const auto& stack{in.scriptWitness.stack};
        // Once one input has a witness, each input writes a stack count, so an empty stack still
        // adds 1.
        witness += GetCompactSizeLength(stack.size());
        for (const auto& item : stack) witness += GetCompactSizeLength(item.size()) + item.size();
    }
    for (const CTxOut& out : tx.vout) stripped += 8 + GetCompactSizeLength(out.scriptPubKey.size()) + out.scriptPubKey.size();
    return static_cast<int32_t>(stripped * WITNESS_SCALE_FACTOR + witness);
}

int64_t SigopAdjustedWeight(int64_t weight, int64_t sigop_cost, uint32_t bytes_per_sigop)
{
    // The larger value wins, they are not added: weight 438 with cost 30 at 20 gives 600, hence
    // virtual size 150, while cost 0 gives 441 / 4 = 110.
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
    // Serializing an input leaves out its witness, so the stack is added separately at weight 1
    // per byte.
    const auto weight{GetSerializeSize(txin) * WITNESS_SCALE_FACTOR + GetSerializeSize(txin.scriptWitness.stack)};
    return VirtualSizeFromWeight(static_cast<int64_t>(weight), sigop_cost, bytes_per_sigop);
}
