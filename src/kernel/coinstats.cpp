/*
 * Walks a coins cursor once, collects neighbouring entries of one txid into a group, and passes
 * each finished group first to the counters and then to the chosen hash. Grouping relies on the
 * cursor yielding a transaction's outputs next to each other; a txid that came back later would
 * count as another transaction. The serialized hash depends on the order of the outputs, while
 * MuHash does not, so single coins can also be added to or removed from a MuHash outside the walk.
 */
#include <kernel/coinstats.h>

#include <crypto/muhash.h>
#include <hash.h>
#include <logging.h>
#include <node/blockstorage.h>
#include <streams.h>
#include <support/cleanse.h>
#include <util/check.h>
#include <validation.h>

#include <map>
#include <memory>
#include <mutex>
#include <source_location>
#include <variant>

namespace kernel {

CCoinsStats::CCoinsStats(int block_height, const uint256& block_hash) : height{block_height}, hashBlock{block_hash} {}

uint64_t GetBogoSize(const CScript& script_pub_key)
{
    // A 25-byte script, for example, counts as 75.
    return 50 + script_pub_key.size();
}

namespace {
/** The record in a buffer that is wiped before it is freed. */
template <typename Apply>
void WithCoinRecord(const COutPoint& outpoint, const Coin& coin, Apply apply)
{
    DataStream record;
    SerializeCoinForHash(record, outpoint, coin);
    apply(std::span{UCharCast(record.data()), record.size()});
    WipeMemory(record.data(), record.size());
}

using Outputs = std::map<uint32_t, Coin>;

/** The serialized set hash, fed in chunks: one SHA-256 write per few kilobytes, not per field. */
class SerializedSetHasher
{
    static constexpr size_t CHUNK_BYTES{4096};
    HashWriter m_writer;
    DataStream m_pending;

public:
    void Add(const COutPoint& outpoint, const Coin& coin)
    {
        SerializeCoinForHash(m_pending, outpoint, coin);
        // The test follows the append, so a record is never split and the buffer may pass 4096
        // bytes by part of one record. Where the chunks end does not change the digest, which
        // depends only on the byte sequence.
        if (m_pending.size() >= CHUNK_BYTES) WritePending();
    }
    uint256 Finish()
    {
        // The last records usually fill less than a chunk and are still pending; without this
        // write they would be missing from the hash.
        WritePending();
        return m_writer.GetHash();
    }

private:
    void WritePending()
    {
        m_writer.write(std::span{m_pending.data(), m_pending.size()});
        m_pending.clear();
    }
};

using HashObject = std::variant<std::monostate, SerializedSetHasher, MuHash3072>;

void AddOutputsToStats(CCoinsStats& stats, const Outputs& outputs)
{
    // Each call counts one transaction, so an empty group would raise the count for a transaction
    // with no unspent output.
    if (outputs.empty()) FailAssertion(std::source_location::current(), "!outputs.empty()");
    ++stats.transactions;
    for (const auto& [index, coin] : outputs) {
        ++stats.transaction_outputs;
        CAmount sum;
        // Once the total is empty the first test fails for every later output, so an overflowed
        // sum cannot return as a plausible number.
        if (stats.total_amount && !__builtin_add_overflow(*stats.total_amount, coin.out.nValue, &sum)) {
            stats.total_amount = sum;
        } else {
            stats.total_amount.reset();
        }
        stats.bogo_size += GetBogoSize(coin.out.scriptPubKey);
    }
}

void HashOutputs(HashObject& hash_object, const Txid& txid, const Outputs& outputs)
{
    // The map iterates by ascending index, so outputs 0, 1 and 2 are hashed in that order even if
    // the cursor gave them differently. With no hash chosen, the loop changes nothing.
    for (const auto& [index, coin] : outputs) {
        const COutPoint outpoint{txid, index};
        if (auto* hasher = std::get_if<SerializedSetHasher>(&hash_object)) {
            hasher->Add(outpoint, coin);
        } else if (auto* muhash = std::get_if<MuHash3072>(&hash_object)) {
            AddCoinToMuHash(*muhash, outpoint, coin);
        }
    }
}
} // namespace

void AddCoinToMuHash(MuHash3072& muhash, const COutPoint& outpoint, const Coin& coin)
{
    WithCoinRecord(outpoint, coin, [&](std::span<const unsigned char> record) { muhash.Insert(record); });
}

void RemoveCoinFromMuHash(MuHash3072& muhash, const COutPoint& outpoint, const Coin& coin)
{
    WithCoinRecord(outpoint, coin, [&](std::span<const unsigned char> record) { muhash.Remove(record); });
}

bool IsDuplicateCoinbaseUnspendable(const CBlockIndex&)
{
    return false;
}

bool IsDuplicateCoinbaseOverwritten(const uint256&, int)
{
    return false;
}

std::optional<CCoinsStats> ComputeUTXOStats(CoinStatsHashType hash_type, CCoinsView* view, node::BlockManager& blockman,
                                            const std::function<void()>& interruption_point)
{
    std::unique_ptr<CCoinsViewCursor> cursor;
    const CBlockIndex* pindex{nullptr};
    {
        std::lock_guard lock{cs_main};
        cursor = view->NewCursor();
        // The block comes from the cursor itself, so the reported height and hash belong to the
        // state being walked, even if the tip moves once the lock is released.
        pindex = blockman.LookupBlockIndex(cursor->GetBestBlock());
        if (!pindex) FailAssertion(std::source_location::current(), "pindex");
    }
    return ComputeUTXOStats(hash_type, *cursor, *pindex, *view, interruption_point);
}

std::optional<CCoinsStats> ComputeUTXOStats(CoinStatsHashType hash_type, CCoinsViewCursor& cursor, const CBlockIndex& block_index,
                                            const CCoinsView& view, const std::function<void()>& interruption_point)
{
    const CBlockIndex* const pindex{&block_index};
    CCoinsStats stats{pindex->nHeight, pindex->GetBlockHash()};

    HashObject hash_object;
    switch (hash_type) {
    case CoinStatsHashType::HASH_SERIALIZED: hash_object.emplace<SerializedSetHasher>(); break;
    case CoinStatsHashType::MUHASH: hash_object.emplace<MuHash3072>(); break;
    case CoinStatsHashType::NONE: break;
    default: FailAssertion(std::source_location::current(), "false");
    }

    Txid prev_txid;
    Outputs outputs;
    while (cursor.Valid()) {
        if (interruption_point) interruption_point();
        COutPoint key;
        Coin coin;
        if (!cursor.GetKey(key) || !cursor.GetValue(coin)) {
            LogError("%s: unable to read value\n", "ComputeUTXOStats");
            return std::nullopt;
        }
        // A new txid closes the previous group. With keys (A,0), (A,1), (B,0), the third key
        // flushes A's two outputs; the empty test keeps the first key from flushing under the
        // still unset prev_txid.
        if (!outputs.empty() && key.hash != prev_txid) {
            AddOutputsToStats(stats, outputs);
            HashOutputs(hash_object, prev_txid, outputs);
            outputs.clear();
        }
        prev_txid = key.hash;
        outputs.emplace(key.n, std::move(coin));
        // Counts entries read, whereas transaction_outputs counts the entries of each group when
        // it is flushed.
        ++stats.coins_count;
        cursor.Next();
    }
    // No later key closes the last group, so it is flushed here; an empty set skips this and keeps
    // its counts at zero.
    if (!outputs.empty()) {
        AddOutputsToStats(stats, outputs);
        HashOutputs(hash_object, prev_txid, outputs);
    }

    // Both hash kinds end up in hash_serialized, despite its name; with NONE it keeps its initial
    // value.
    if (auto* hasher = std::get_if<SerializedSetHasher>(&hash_object)) {
        stats.hash_serialized = hasher->Finish();
    } else if (auto* muhash = std::get_if<MuHash3072>(&hash_object)) {
        muhash->Finalize(stats.hash_serialized);
    }
    stats.disk_size = view.EstimateDiskSize();
    return stats;
}

} // namespace kernel
