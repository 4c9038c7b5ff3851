// Transaction weight and the virtual size that fees are charged on, with the charge for signature
// operations. Used by the pool, acceptance, block assembly, the wallet and RPC. Pure functions;
// g_bytes_per_sigop is set once at start-up before any transaction is handled, then only read.
#ifndef ZELTAR_POLICY_VIRTUAL_SIZE_H
#define ZELTAR_POLICY_VIRTUAL_SIZE_H

#include <cstdint>

class CTransaction;
class CTxIn;

inline constexpr uint32_t DEFAULT_BYTES_PER_SIGOP{20};
extern uint32_t g_bytes_per_sigop;

/** Serialized size without witness × 3 plus the size with witness. */
int32_t TransactionWeight(const CTransaction& tx);
int64_t SigopAdjustedWeight(int64_t weight, int64_t sigop_cost, uint32_t bytes_per_sigop);
/** SigopAdjustedWeight / 4, rounded up. */
int64_t VirtualSizeFromWeight(int64_t weight, int64_t sigop_cost, uint32_t bytes_per_sigop);
int64_t TransactionVirtualSize(const CTransaction& tx, int64_t sigop_cost, uint32_t bytes_per_sigop);
/** One input: its serialized size × 4 plus its witness stack (an empty stack counts 1). */
int64_t InputVirtualSize(const CTxIn& txin, int64_t sigop_cost, uint32_t bytes_per_sigop);

#endif // ZELTAR_POLICY_VIRTUAL_SIZE_H
