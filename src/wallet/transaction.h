// The wallet's record of one transaction (CWalletTx), the five states it can stand in relative to
// the chain, the (block hash, index) pair a state is stored as, and confirmation depth and coinbase
// maturity. Records are guarded by the owning wallet's lock; nothing here locks.
#ifndef ZELTAR_WALLET_TRANSACTION_H
#define ZELTAR_WALLET_TRANSACTION_H

#include <consensus/amount.h>
#include <primitives/transaction.h>
#include <primitives/transaction_identifier.h>
#include <serialize.h>
#include <tx_ser_params.h>
#include <uint256.h>

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace interfaces {
class Chain;
} // namespace interfaces

namespace wallet {

struct TxStateConfirmed {
    uint256 confirmed_block_hash;
    int confirmed_block_height;
    int position_in_block;

    TxStateConfirmed(const uint256& block_hash, int height, int index)
        : confirmed_block_hash{block_hash}, confirmed_block_height{height}, position_in_block{index} {}
};

struct TxStateInMempool {
};

struct TxStateBlockConflicted {
    uint256 conflicting_block_hash;
    int conflicting_block_height;

    TxStateBlockConflicted(const uint256& block_hash, int height)
        : conflicting_block_hash{block_hash}, conflicting_block_height{height} {}
};

/** Why an abandoned record is abandoned; stored with it, so that a later event knows what it may undo. */
enum class AbandonCause : uint8_t {
    /** The user's choice, and every abandonment a file kept no reason for. */
    USER,
    /** The node refused it when it was made: it was never offered to anyone, whatever blocks come. */
    REFUSED_AT_COMMIT,
    /** It spends, itself or through its parents, a coinbase whose block is not in the active chain. */
    STALE_COINBASE,
};

struct TxStateInactive {
    bool abandoned;
    /** Meaningful only while abandoned. */
    AbandonCause cause;

    explicit TxStateInactive(bool abandoned_in = false, AbandonCause cause_in = AbandonCause::USER)
        : abandoned{abandoned_in}, cause{cause_in} {}
};

/** A stored pair no other state maps to; kept so that it is written back exactly as read. */
struct TxStateUnrecognized {
    uint256 block_hash;
    int index;

    TxStateUnrecognized(const uint256& block_hash_in, int index_in) : block_hash{block_hash_in}, index{index_in} {}
};

using TxState = std::variant<TxStateConfirmed, TxStateInMempool, TxStateBlockConflicted, TxStateInactive, TxStateUnrecognized>;

/** What chain events hand over. */
using SyncTxState = std::variant<TxStateConfirmed, TxStateInMempool, TxStateInactive>;

TxState ToTxState(const SyncTxState& state);

enum class TxUpdate {
    UNCHANGED = 0,
    CHANGED = 1,
    NOTIFY_CHANGED = 2,
};

uint256 TxStateSerializedBlockHash(const TxState& state);
int TxStateSerializedIndex(const TxState& state);
TxState TxStateInterpretSerialized(const TxStateUnrecognized& data);

/** The state's log text, e.g. "Confirmed (block=<hash>, height=5, index=2)". */
std::string TxStateString(const TxState& state);

using mapValue_t = std::map<std::string, std::string>;

/** A cached amount of a record, one slot per setting of the avoid-reuse switch; empty until filled. */
struct CachableAmount {
    std::optional<CAmount> m_avoid_reuse_value;
    std::optional<CAmount> m_all_value;

    void Reset()
    {
        m_avoid_reuse_value.reset();
        m_all_value.reset();
    }
};

class CWalletTx;
/** The wallet's order index: order position to record. */
using TxItems = std::multimap<int64_t, CWalletTx*>;

class CWalletTx
{
public:
    mapValue_t mapValue;
    std::vector<std::pair<std::string, std::string>> vOrderForm;
    unsigned int nTimeReceived{0};
    /** 0 = not set. */
    unsigned int nTimeSmart{0};
    mutable std::optional<bool> m_from_me_cache;
    /** -1 = none. */
    int64_t nOrderPos{-1};
    TxItems::iterator m_order_entry;
    /** Index 0 the debit, 1 the credit. */
    mutable CachableAmount m_cached_amounts[2];
    mutable bool m_cache_empty{true};
    mutable bool m_change_cached{false};
    mutable CAmount m_cached_change{0};

    CTransactionRef tx;
    TxState m_state;
    /** Memory-pool transactions that conflict with this one or with one of its in-wallet ancestors. */
    std::set<Txid> mempool_conflicts;
    /** A version-3 transaction's one child in the memory pool. */
    std::optional<Txid> truc_child_in_mempool;
    /** Per output, whether an active record spends it: the spends index's answer, kept by the
     *  wallet wherever spends or their records' states change, so balances need no lookup. */
    std::vector<bool> m_spent_marks;

    bool IsOutputSpentMark(uint32_t n) const { return n < m_spent_marks.size() && m_spent_marks[n]; }

    CWalletTx(CTransactionRef tx_in, const TxState& state) : tx{std::move(tx_in)}, m_state{state} {}

    /** Empties every cached amount and the from-me answer; they are recomputed on next use. */
    void InvalidateCaches() const
    {
        for (CachableAmount& amount : m_cached_amounts) amount.Reset();
        m_from_me_cache.reset();
        m_change_cached = false;
        m_cache_empty = true;
    }

    CWalletTx(const CWalletTx&) = delete;
    CWalletTx& operator=(const CWalletTx&) = default;

    const Txid& GetHash() const { return tx->GetHash(); }

    int64_t TxTime() const;
    bool IsCoinBase() const { return tx->IsCoinBase(); }

    template <typename T>
    const T* state() const { return std::get_if<T>(&m_state); }
    template <typename T>
    T* state() { return std::get_if<T>(&m_state); }

    bool isConfirmed() const { return state<TxStateConfirmed>() != nullptr; }
    bool InMempool() const { return state<TxStateInMempool>() != nullptr; }
    bool isBlockConflicted() const { return state<TxStateBlockConflicted>() != nullptr; }
    bool isInactive() const { return state<TxStateInactive>() != nullptr; }
    bool isAbandoned() const { return isInactive() && state<TxStateInactive>()->abandoned; }
    bool IsAbandonedFor(AbandonCause cause) const { return isAbandoned() && state<TxStateInactive>()->cause == cause; }
    bool isMempoolConflicted() const { return !mempool_conflicts.empty(); }
    bool isUnconfirmed() const { return !isAbandoned() && !isBlockConflicted() && !isMempoolConflicted() && !isConfirmed(); }

    /** At load: a confirmed or block-conflicted state learns its block's height, or becomes inactive when
     *  that block is unknown or off the active chain. */
    void RevalidateBlockState(interfaces::Chain& chain);

    bool IsSameTxIgnoringSignatures(const CWalletTx& other) const;

    template <typename Stream>
    void Serialize(Stream& s) const
    {
        mapValue_t map_value_copy{mapValue};
        map_value_copy["fromaccount"] = "";
        if (nOrderPos != -1) map_value_copy["n"] = std::to_string(nOrderPos);
        if (nTimeSmart != 0) map_value_copy["timesmart"] = std::to_string(nTimeSmart);
        // In the map of values, which every build reads and keeps as it is.
        if (const char* cause{AbandonCauseText(m_state)}) map_value_copy[ABANDON_CAUSE_KEY] = cause;
        const std::vector<uint256> no_merkle_branch;
        const std::vector<char> no_old_entries;
        const uint32_t unused_time{0};
        const uint8_t unused_flag{0};
        ::Serialize(s, TX_SER_WITH_WITNESS(tx));
        ::Serialize(s, TxStateSerializedBlockHash(m_state));
        ::Serialize(s, no_merkle_branch);
        ::Serialize(s, int32_t{TxStateSerializedIndex(m_state)});
        ::Serialize(s, no_old_entries);
        ::Serialize(s, map_value_copy);
        ::Serialize(s, vOrderForm);
        ::Serialize(s, unused_time);
        ::Serialize(s, uint32_t{nTimeReceived});
        ::Serialize(s, unused_flag);
        ::Serialize(s, unused_flag);
    }

    template <typename Stream>
    void Unserialize(Stream& s)
    {
        *this = CWalletTx{nullptr, TxStateInactive{}};
        uint256 block_hash;
        std::vector<uint256> merkle_branch;
        int32_t index;
        std::vector<OldEntry> old_entries;
        uint32_t unused_time;
        uint32_t time_received;
        uint8_t unused_flag;
        ::Unserialize(s, TX_SER_WITH_WITNESS(tx));
        ::Unserialize(s, block_hash);
        ::Unserialize(s, merkle_branch);
        ::Unserialize(s, index);
        ::Unserialize(s, old_entries);
        ::Unserialize(s, mapValue);
        ::Unserialize(s, vOrderForm);
        ::Unserialize(s, unused_time);
        ::Unserialize(s, time_received);
        ::Unserialize(s, unused_flag);
        ::Unserialize(s, unused_flag);
        nTimeReceived = time_received;
        m_state = TxStateInterpretSerialized({block_hash, index});
        TakeStoredMapValues();
    }

private:
    /** An entry of the discarded fifth field; only read, to get past it. */
    struct OldEntry {
        CTransactionRef tx;
        uint256 block_hash;
        std::vector<uint256> merkle_branch;
        int32_t index;

        template <typename Stream>
        void Unserialize(Stream& s)
        {
            ::Unserialize(s, TX_SER_WITH_WITNESS(tx));
            ::Unserialize(s, block_hash);
            ::Unserialize(s, merkle_branch);
            ::Unserialize(s, index);
        }
    };

    static constexpr const char* ABANDON_CAUSE_KEY{"abandon_cause"};
    /** The stored text of an abandoned state's cause; null when there is none to store. */
    static const char* AbandonCauseText(const TxState& state);

    /** Moves "n", "timesmart" and the abandonment's cause into their fields (the state is read
     *  first) and drops the keys that never stay in memory. */
    void TakeStoredMapValues();
};

/**
 * Blocks on top of the record's block, counting that block: negative for a block-conflicted
 * record, 0 for any other state. last_block_height is the wallet's last processed height.
 */
int TxConfirmationDepth(const CWalletTx& wtx, int last_block_height);

/** Blocks a coinbase record still needs before it can be spent; 0 for any other record. */
int BlocksToMaturity(const CWalletTx& wtx, int depth);

} // namespace wallet

#endif // ZELTAR_WALLET_TRANSACTION_H
