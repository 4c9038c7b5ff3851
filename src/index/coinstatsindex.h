// The coin statistics index: for every block it has processed, the statistics of the unspent-output
// set after that block (MuHash set hash, counts, amounts, what left the set for good), so
// gettxoutsetinfo answers for any block without walking the coins database. The hooks run on one
// thread at a time (the framework's); FindStats reads only the database and is safe from any thread.
// A block's set-hash products may be split over workers of the index's own, which only the hooks use.
#ifndef ZELTAR_INDEX_COINSTATSINDEX_H
#define ZELTAR_INDEX_COINSTATSINDEX_H

#include <arith_uint256.h>
#include <consensus/amount.h>
#include <crypto/muhash.h>
#include <index/base.h>
#include <kernel/coinstats.h>
#include <serialize.h>
#include <uint256.h>
#include <util/threadpool.h>

#include <cstdint>
#include <memory>
#include <optional>

class CBlock;
class CBlockIndex;
class CBlockUndo;

/** The statistics of one block; every total is cumulative from genesis up to and including it. */
struct DBVal {
    uint256 muhash;
    uint64_t output_count{0};
    uint64_t bogo_size{0};
    CAmount total_amount{0};
    CAmount total_subsidy{0};
    arith_uint256 prevout_spent_total{0};
    arith_uint256 new_outputs_ex_coinbase_total{0};
    arith_uint256 coinbase_total{0};
    CAmount unspendable_genesis{0};
    CAmount unspendable_duplicate_coinbase{0};
    CAmount unspendable_scripts{0};
    CAmount unspendable_unclaimed_rewards{0};

    template <typename Stream>
    void Serialize(Stream& s) const
    {
        s << muhash << output_count << bogo_size << total_amount << total_subsidy << ArithToUint256(prevout_spent_total)
          << ArithToUint256(new_outputs_ex_coinbase_total) << ArithToUint256(coinbase_total) << unspendable_genesis
          << unspendable_duplicate_coinbase << unspendable_scripts << unspendable_unclaimed_rewards;
    }
    template <typename Stream>
    void Unserialize(Stream& s)
    {
        uint256 prevout_spent, new_outputs, coinbase;
        s >> muhash >> output_count >> bogo_size >> total_amount >> total_subsidy >> prevout_spent >> new_outputs >> coinbase >>
            unspendable_genesis >> unspendable_duplicate_coinbase >> unspendable_scripts >> unspendable_unclaimed_rewards;
        prevout_spent_total = UintToArith256(prevout_spent);
        new_outputs_ex_coinbase_total = UintToArith256(new_outputs);
        coinbase_total = UintToArith256(coinbase);
    }

    friend bool operator==(const DBVal&, const DBVal&) = default;
};

/** The single record of the set hash's state, written only with the framework's commits. */
inline constexpr uint8_t DB_MUHASH_STATE{'M'};

/** The entry of one block: its height record when it names that block, else its hash record. */
bool ReadStatsEntry(const BaseIndex::IndexDB& db, const interfaces::BlockRef& block, DBVal& out);

class CoinStatsIndex final : public BaseIndex
{
public:
    /**
     * Opens "indexes/coinstatsindex/db" under the node's network data directory (from the chain's
     * node context, which also gives the database options). Throws the file-system errors.
     * With product_workers above 0, that many threads share each large block's set-hash products
     * with the hook's thread; the records are the same either way.
     */
    CoinStatsIndex(std::unique_ptr<interfaces::Chain> chain, size_t n_cache_size, bool f_memory = false, bool f_wipe = false,
                   int product_workers = 0);
    ~CoinStatsIndex() override;

    bool AllowPrune() const override { return true; }
    bool CustomInit(const std::optional<interfaces::BlockRef>& block) override;
    bool CustomAppend(const interfaces::BlockInfo& block) override;
    bool CustomCommit(CDBBatch& batch) override;
    bool CustomRemove(const interfaces::BlockInfo& block) override;
    IndexDB& GetDB() const override { return *m_db; }
    BlockDataOptions CustomOptions() override { return {.undo_on_append = true, .block_on_remove = true, .undo_on_remove = true}; }

    /** The statistics after the block; none for a block the index never processed. */
    std::optional<kernel::CCoinsStats> FindStats(const CBlockIndex& block_index) const;

private:
    bool RevertBlock(const interfaces::BlockInfo& block);
    DBVal RunningValues() const;
    void SetRunningValues(const DBVal& value);
    /** The block's additions and removals folded into one set hash, split over the workers when it is large. */
    MuHash3072 BlockProducts(const CBlock& block, const CBlockUndo* undo, int height, const uint256& hash);

    std::unique_ptr<IndexDB> m_db;
    // Started only with workers; stopped before the database goes.
    ThreadPool m_product_pool{"coinstats"};
    int m_product_workers{0};

    MuHash3072 m_set_hash;
    uint64_t m_output_count{0};
    uint64_t m_bogo_size{0};
    CAmount m_total_amount{0};
    CAmount m_total_subsidy{0};
    arith_uint256 m_prevout_spent_total{0};
    arith_uint256 m_new_outputs_ex_coinbase_total{0};
    arith_uint256 m_coinbase_total{0};
    CAmount m_unspendable_genesis{0};
    CAmount m_unspendable_duplicate_coinbase{0};
    CAmount m_unspendable_scripts{0};
    CAmount m_unspendable_unclaimed_rewards{0};
    /** The block the running values describe. */
    uint256 m_last_block_hash;
};

/** Set at start-up with -coinstatsindex, cleared at shutdown. */
extern std::unique_ptr<CoinStatsIndex> g_stats_index;

#endif // ZELTAR_INDEX_COINSTATSINDEX_H
