// Mempool acceptance of one transaction: the result every entry point answers with, the entry
// points themselves and the pool upkeep that follows an addition. Callers (relay, the raw-transaction
// RPCs, the wallet's broadcast, pool loading, reorganisation) hold cs_main for the whole call; the
// acceptance takes the pool lock itself.
#ifndef ZELTAR_VALIDATION_MEMPOOL_ACCEPT_H
#define ZELTAR_VALIDATION_MEMPOOL_ACCEPT_H

#include <consensus/amount.h>
#include <consensus/validation.h>
#include <policy/feerate.h>
#include <primitives/transaction.h>
#include <primitives/transaction_identifier.h>

#include <cstdint>
#include <list>
#include <optional>
#include <vector>

class CCoinsViewCache;
class CTxMemPool;
class Chainstate;

/** Smallest serialized size of a transaction without its witness that the pool takes. */
inline constexpr unsigned int MIN_STANDARD_TX_NONWITNESS_SIZE{65};
/** Largest signature-operation cost of one pool transaction, inclusive. */
inline constexpr int64_t MAX_STANDARD_TX_SIGOPS_COST{16'000};
/** A tip older than this is not current enough to feed fee estimation. */
inline constexpr int64_t MAX_FEE_ESTIMATION_TIP_AGE{3 * 60 * 60};

/**
 * The outcome of one acceptance. Built only through the named factories, so that each kind carries
 * exactly its own fields; the others stay absent (not zero).
 */
struct MempoolAcceptResult {
    enum class ResultType {
        ACCEPTED = 0,
        REJECTED = 1,
        /** Already in the pool with the same witness (package acceptance). */
        MEMPOOL_ENTRY = 2,
        /** The pool holds the same transaction with another witness (package acceptance). */
        OTHER_WITNESS = 3,
    };

    ResultType m_result_type;
    TxValidationState m_validation_state;
    /** Empty in test mode. */
    std::list<CTransactionRef> m_replaced_txs;
    std::optional<int64_t> m_virtual_size;
    /** The fee paid, without prioritisation. */
    std::optional<CAmount> m_base_fee;
    /** The rate the fee decision rested on. */
    std::optional<CFeeRate> m_effective_rate;
    /** The transactions whose fees and sizes make up m_effective_rate. */
    std::optional<std::vector<Wtxid>> m_fee_calc_wtxids;
    std::optional<Wtxid> m_pool_wtxid;

    static MempoolAcceptResult Rejected(const TxValidationState& state) { return MempoolAcceptResult{state}; }
    static MempoolAcceptResult FeeRejected(const TxValidationState& state, CFeeRate effective_rate, const std::vector<Wtxid>& wtxids)
    {
        return MempoolAcceptResult{state, effective_rate, wtxids};
    }
    /** Moves replaced_txs in: the caller's list is empty afterwards. */
    static MempoolAcceptResult Accepted(std::list<CTransactionRef>&& replaced_txs, int64_t vsize, CAmount fees, CFeeRate effective_rate,
                                        const std::vector<Wtxid>& wtxids)
    {
        return MempoolAcceptResult{std::move(replaced_txs), vsize, fees, effective_rate, wtxids};
    }
    static MempoolAcceptResult AlreadyInMempool(int64_t vsize, CAmount fees) { return MempoolAcceptResult{vsize, fees}; }
    static MempoolAcceptResult OtherWitnessInMempool(const Wtxid& other_wtxid) { return MempoolAcceptResult{other_wtxid}; }

private:
    explicit MempoolAcceptResult(const TxValidationState& state) : m_result_type{ResultType::REJECTED}, m_validation_state{state} {}
    MempoolAcceptResult(const TxValidationState& state, CFeeRate effective_rate, const std::vector<Wtxid>& wtxids)
        : m_result_type{ResultType::REJECTED}, m_validation_state{state}, m_effective_rate{effective_rate}, m_fee_calc_wtxids{wtxids}
    {
    }
    MempoolAcceptResult(std::list<CTransactionRef>&& replaced_txs, int64_t vsize, CAmount fees, CFeeRate effective_rate,
                        const std::vector<Wtxid>& wtxids)
        : m_result_type{ResultType::ACCEPTED}, m_replaced_txs{std::move(replaced_txs)}, m_virtual_size{vsize}, m_base_fee{fees},
          m_effective_rate{effective_rate}, m_fee_calc_wtxids{wtxids}
    {
    }
    MempoolAcceptResult(int64_t vsize, CAmount fees) : m_result_type{ResultType::MEMPOOL_ENTRY}, m_virtual_size{vsize}, m_base_fee{fees} {}
    explicit MempoolAcceptResult(const Wtxid& other_wtxid) : m_result_type{ResultType::OTHER_WITNESS}, m_pool_wtxid{other_wtxid} {}
};

/**
 * Evaluates the transaction for the chain state's pool (which must exist) and adds it unless
 * test_accept. bypass_limits skips the fee floor, TRUC and ephemeral-dust rules, sequence numbering
 * and trimming (re-added transactions of a reorganisation). After a rejection the coins the lookup
 * pulled into the coins tip are dropped again; every call ends with a periodic flush. The caller
 * holds cs_main.
 */
MempoolAcceptResult AcceptToMemoryPool(Chainstate& active_chainstate, const CTransactionRef& tx, int64_t accept_time, bool bypass_limits,
                                       bool test_accept);

/**
 * Expires entries older than the pool's expiry, trims the pool to its size limit and drops the
 * coins the evicted transactions pulled into coins_tip. The caller holds cs_main and the pool lock.
 */
void LimitMempoolSize(CTxMemPool& pool, CCoinsViewCache& coins_tip);

/** Whether the chain state is current enough for pool arrivals to feed fee estimation. The caller holds cs_main. */
bool IsTipCurrentForFeeEstimates(Chainstate& active_chainstate);

#endif // ZELTAR_VALIDATION_MEMPOOL_ACCEPT_H
