// Statistics of a whole unspent-output set: counts, sizes, the total amount and a set hash, either
// the serialized hash that assumeutxo records fix or the MuHash3072 the coin-statistics index keeps.
// ComputeUTXOStats streams one coins-database cursor and takes cs_main only to create it; the
// helpers are stateless.
#ifndef ZELTAR_KERNEL_COINSTATS_H
#define ZELTAR_KERNEL_COINSTATS_H

#include <arith_uint256.h>
#include <coins.h>
#include <consensus/amount.h>
#include <primitives/transaction.h>
#include <script/script.h>
#include <serialize.h>
#include <uint256.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>

class CBlockIndex;
class MuHash3072;
namespace node {
class BlockManager;
}

namespace kernel {

enum class CoinStatsHashType {
    HASH_SERIALIZED = 0,
    MUHASH = 1,
    NONE = 2,
};

struct CCoinsStats {
    int height{0};
    uint256 hashBlock;
    uint64_t transactions{0};
    uint64_t transaction_outputs{0};
    uint64_t bogo_size{0};
    uint256 hash_serialized;
    uint64_t disk_size{0};
    /** Empty once the sum left the signed 64-bit range. */
    std::optional<CAmount> total_amount{0};
    uint64_t coins_count{0};

    // Filled only by the coin-statistics index.
    bool index_used{false};
    CAmount total_subsidy{0};
    CAmount unspendable_genesis_block{0};
    CAmount unspendable_duplicate_coinbase{0};
    CAmount unspendable_scripts{0};
    CAmount unspendable_unclaimed_rewards{0};
    arith_uint256 prevout_spent_amount{0};
    arith_uint256 new_outputs_ex_coinbase_amount{0};
    arith_uint256 coinbase_amount{0};

    CCoinsStats(int block_height, const uint256& block_hash);
};

/** Thrown by an interruption point to stop the statistics walk. */
class StopHashingException : public std::exception
{
public:
    const char* what() const noexcept override { return "ComputeUTXOStats interrupted."; }
};

/** The output record both set hashes consume: txid, index, height x 2 + coinbase, amount, script. */
template <typename Stream>
void SerializeCoinForHash(Stream& s, const COutPoint& outpoint, const Coin& coin)
{
    s << outpoint.hash << outpoint.n << static_cast<uint32_t>(coin.nHeight * uint32_t{2} + coin.fCoinBase) << coin.out;
}

/** 50 + the script's length: a rough per-output size that does not depend on the storage format. */
uint64_t GetBogoSize(const CScript& script_pub_key);

void AddCoinToMuHash(MuHash3072& muhash, const COutPoint& outpoint, const Coin& coin);
void RemoveCoinFromMuHash(MuHash3072& muhash, const COutPoint& outpoint, const Coin& coin);

/** Whether the block's coinbase repeats an earlier one; this network has no such block. */
bool IsDuplicateCoinbaseUnspendable(const CBlockIndex& block_index);
/** Whether the block's coinbase outputs were overwritten by such a repeat; never on this network. */
bool IsDuplicateCoinbaseOverwritten(const uint256& block_hash, int height);

/**
 * Walks view's cursor once. Empty when an entry cannot be read. Exceptions of the interruption
 * point (called before every entry) and of the view pass through.
 */
std::optional<CCoinsStats> ComputeUTXOStats(CoinStatsHashType hash_type, CCoinsView* view, node::BlockManager& blockman,
                                            const std::function<void()>& interruption_point = {});

/**
 * Walks an already open cursor of view, whose state is that of block_index; takes no lock, so a
 * caller may open the cursor under cs_main and walk it after releasing the lock.
 */
std::optional<CCoinsStats> ComputeUTXOStats(CoinStatsHashType hash_type, CCoinsViewCursor& cursor, const CBlockIndex& block_index,
                                            const CCoinsView& view, const std::function<void()>& interruption_point = {});

} // namespace kernel

#endif // ZELTAR_KERNEL_COINSTATS_H
