/*
 * Checks the statistics computed over a set of unspent outputs: counts, total amount and set hash.
 * Most tests pass hand-made coins through ListedCoinsView, whose cursor replays them in list
 * order, and the fixture's Compute runs the calculation on that view with the genesis block as its
 * best block. Expected hashes come from records spelled out byte by byte in HandRecord, so they
 * don't depend on the serialization being tested.
 */
#include <kernel/coinstats.h>

#include <crypto/muhash.h>
#include <hash.h>
#include <test/util/hexbytes.h>
#include <test/util/log_capture.h>
#include <test/util/test_chain.h>
#include <txdb.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

using kernel::CoinStatsHashType;
using kernel::ComputeUTXOStats;

namespace {

struct Entry {
    COutPoint outpoint;
    Coin coin;
    /** The cursor cannot decode this entry's value. */
    bool unreadable{false};
};

/** A view whose cursor returns the entries in the given order, for orders a database never gives. */
class ListedCoinsView : public CoinsViewEmpty
{
public:
    ListedCoinsView(std::vector<Entry> entries, const uint256& best_block) : m_entries{std::move(entries)}, m_best_block{best_block} {}

    std::unique_ptr<CCoinsViewCursor> NewCursor() const override { return std::make_unique<Cursor>(m_entries, m_best_block); }
    // An arbitrary figure that must come back unchanged as disk_size.
    size_t EstimateDiskSize() const override { return 4321; }

private:
    class Cursor : public CCoinsViewCursor
    {
    public:
        Cursor(const std::vector<Entry>& entries, const uint256& best_block) : CCoinsViewCursor{best_block}, m_entries{entries} {}
        bool GetKey(COutPoint& key) const override
        {
            key = m_entries[m_pos].outpoint;
            return true;
        }
        // The coin is filled in even for an unreadable entry, so only the return value tells the
        // caller that decoding failed.
        bool GetValue(Coin& coin) const override
        {
            coin = m_entries[m_pos].coin;
            return !m_entries[m_pos].unreadable;
        }
        bool Valid() const override { return m_pos < m_entries.size(); }
        void Next() override { ++m_pos; }

    private:
        // Borrowed from the view, so a cursor must not outlive the view that made it.
        const std::vector<Entry>& m_entries;
        size_t m_pos{0};
    };
    std::vector<Entry> m_entries;
    uint256 m_best_block;
};

/** The output record written by hand: txid, index, code, amount, then the script with its length prefix. */
std::vector<unsigned char> HandRecord(const Txid& txid, std::string_view index_hex, std::string_view code_hex, std::string_view amount_hex,
                                      std::string_view length_hex, const CScript& script)
{
    std::vector<unsigned char> record(txid.begin(), txid.end());
    for (std::string_view hex : {index_hex, code_hex, amount_hex, length_hex}) {
        const auto bytes{HexBytes(hex)};
        record.insert(record.end(), bytes.begin(), bytes.end());
    }
    record.insert(record.end(), script.begin(), script.end());
    return record;
}

// Records are joined with no count or separator between them, so an empty list gives the hash of
// empty input.
uint256 DoubleSha(const std::vector<std::vector<unsigned char>>& records)
{
    HashWriter writer;
    for (const auto& record : records) writer.write(std::as_bytes(std::span{record}));
    return writer.GetHash();
}

Txid TaggedTxid(unsigned char tag) { return Txid::FromUint256(TaggedHash(tag)); }

class UtxoStats : public ::testing::Test
{
protected:
    TestChain m_chain;
    // Declared after m_chain because its initializer reads the chain's parameters, and members are
    // initialized in declaration order.
    const uint256 m_genesis{m_chain.params().genesis.GetHash()};

    std::optional<kernel::CCoinsStats> Compute(const std::vector<Entry>& entries, CoinStatsHashType type, const std::function<void()>& interrupt = {})
    {
        ListedCoinsView view{entries, m_genesis};
        return ComputeUTXOStats(type, &view, m_chain.chainman().m_blockman, interrupt);
    }
};

TEST_F(UtxoStats, EmptyDatabaseHashesNothing)
{
    CCoinsViewDB db{DBParams{.path = "coins", .cache_size = 1 << 20, .in_memory = true}, {}};
    CCoinsViewCache cache{&db};
    // Even without coins the database needs a best block, as the height and block hash in the
    // result are looked up from it. The flush carries it from the cache down to the database.
    cache.SetBestBlockHash(m_genesis);
    cache.FlushToBase();
    const auto stats{ComputeUTXOStats(CoinStatsHashType::HASH_SERIALIZED, &db, m_chain.chainman().m_blockman)};
    ASSERT_TRUE(stats);
    EXPECT_EQ(stats->height, 0);
    EXPECT_EQ(stats->hashBlock, m_genesis);
    EXPECT_EQ(stats->transactions + stats->transaction_outputs + stats->coins_count + stats->bogo_size, 0u);
    EXPECT_EQ(stats->total_amount, CAmount{0});
    EXPECT_EQ(stats->hash_serialized, DoubleSha({}));
    EXPECT_FALSE(stats->index_used);
}

TEST_F(UtxoStats, RecordsFollowTheOutputFormatInIndexOrder)
{
    const Txid a{TaggedTxid(1)};
    const Txid b{TaggedTxid(2)};
    // The two lengths straddle the step in the length prefix: 252 still fits in the single byte
    // fc, while 253 needs the marker fd followed by two little-endian bytes, fd00.
    CScript script_252, script_253;
    script_252.assign(size_t{252}, static_cast<unsigned char>(0xab));
    script_253.assign(size_t{253}, static_cast<unsigned char>(0xcd));
    // Out of index order for `a`, as no database would give them.
    const std::vector<Entry> entries{
        {COutPoint{a, 2}, Coin{CTxOut{7, script_253}, 5, false}},
        {COutPoint{a, 0}, Coin{CTxOut{5, script_252}, 100, true}},
        {COutPoint{b, 1}, Coin{CTxOut{9, CScript() << OP_TRUE}, 3, false}},
    };
    // The code field is twice the height plus one for a coinbase, little-endian: height 100
    // coinbase gives 201 = c9, height 5 gives 10 = 0a, height 3 gives 6. Index 0 of `a` comes
    // before index 2 although the cursor returns them the other way round.
    const std::vector<std::vector<unsigned char>> records{
        HandRecord(a, "00000000", "c9000000", "0500000000000000", "fc", script_252),
        HandRecord(a, "02000000", "0a000000", "0700000000000000", "fdfd00", script_253),
        HandRecord(b, "01000000", "06000000", "0900000000000000", "01", CScript() << OP_TRUE),
    };

    const auto serialized{Compute(entries, CoinStatsHashType::HASH_SERIALIZED)};
    ASSERT_TRUE(serialized);
    EXPECT_EQ(serialized->hash_serialized, DoubleSha(records));
    EXPECT_EQ(serialized->transactions, 2u);
    EXPECT_EQ(serialized->transaction_outputs, 3u);
    EXPECT_EQ(serialized->coins_count, 3u);
    // Each output counts 50 plus its script length: 150 + 252 + 253 + 1 = 656.
    EXPECT_EQ(serialized->bogo_size, 3 * 50 + 252 + 253 + 1u);
    EXPECT_EQ(serialized->total_amount, CAmount{21});
    EXPECT_EQ(serialized->disk_size, 4321u);

    const auto muhash{Compute(entries, CoinStatsHashType::MUHASH)};
    ASSERT_TRUE(muhash);
    MuHash3072 expected;
    // Inserted in reverse on purpose: this hash depends on the set of records and not on their
    // order.
    for (auto it = records.rbegin(); it != records.rend(); ++it) expected.Insert(*it);
    uint256 expected_hash;
    expected.Finalize(expected_hash);
    EXPECT_EQ(muhash->hash_serialized, expected_hash);

    // Without a hash type the hash stays zero, but the outputs are still counted.
    const auto none{Compute(entries, CoinStatsHashType::NONE)};
    ASSERT_TRUE(none);
    EXPECT_EQ(none->hash_serialized, uint256{});
    EXPECT_EQ(none->transaction_outputs, 3u);
}

TEST_F(UtxoStats, MuHashHelpersAddAndRemoveTheSameRecord)
{
    const COutPoint outpoint{TaggedTxid(3), 4};
    const Coin coin{CTxOut{11, CScript() << OP_TRUE}, 8, true};
    MuHash3072 muhash;
    kernel::AddCoinToMuHash(muhash, outpoint, coin);
    uint256 one;
    muhash.Finalize(one);
    uint256 expected;
    // Height 8 as a coinbase gives the code 2 * 8 + 1 = 17 = 11 in hex, and the amount 11 is 0b.
    MuHash3072{HandRecord(outpoint.hash, "04000000", "11000000", "0b00000000000000", "01", CScript() << OP_TRUE)}.Finalize(expected);
    EXPECT_EQ(one, expected);
    // Finalizing leaves the set usable, and removing the same coin cancels its insertion, which
    // brings back the hash of an empty set.
    kernel::RemoveCoinFromMuHash(muhash, outpoint, coin);
    uint256 empty;
    muhash.Finalize(empty);
    uint256 empty_set;
    MuHash3072{}.Finalize(empty_set);
    EXPECT_EQ(empty, empty_set);
}

TEST_F(UtxoStats, AmountOverflowEmptiesOnlyTheTotal)
{
    const CAmount max{std::numeric_limits<CAmount>::max()};
    // The second coin takes the sum past the maximum. The third would bring the true sum back into
    // range (max + 1 - 5), yet the total must stay empty once it has overflowed, while the counts
    // and the hash carry on.
    const std::vector<Entry> entries{
        {COutPoint{TaggedTxid(1), 0}, Coin{CTxOut{max, CScript()}, 1, false}},
        {COutPoint{TaggedTxid(2), 0}, Coin{CTxOut{1, CScript()}, 1, false}},
        {COutPoint{TaggedTxid(3), 0}, Coin{CTxOut{-5, CScript()}, 1, false}},
    };
    const auto stats{Compute(entries, CoinStatsHashType::HASH_SERIALIZED)};
    ASSERT_TRUE(stats);
    EXPECT_FALSE(stats->total_amount);
    EXPECT_EQ(stats->transaction_outputs, 3u);
    EXPECT_EQ(stats->bogo_size, 150u);
    EXPECT_NE(stats->hash_serialized, uint256{});
}

TEST_F(UtxoStats, InterruptionPassesThroughAndUnreadableValuesGiveNothing)
{
    // The readable entry comes first, so the failure strikes after part of the set has been
    // processed and must still discard the whole result.
    const std::vector<Entry> entries{
        {COutPoint{TaggedTxid(1), 0}, Coin{CTxOut{1, CScript()}, 1, false}},
        {COutPoint{TaggedTxid(2), 0}, Coin{CTxOut{1, CScript()}, 1, false}, /*unreadable=*/true},
    };
    try {
        // The exception has to arrive before the unreadable second entry ends the run with an
        // empty result.
        Compute(entries, CoinStatsHashType::MUHASH, [] { throw kernel::StopHashingException{}; });
        ADD_FAILURE() << "no exception";
    } catch (const kernel::StopHashingException& e) {
        EXPECT_STREQ(e.what(), "ComputeUTXOStats interrupted.");
    }
    // Starts capturing before the call, so that the message logged on failure is counted.
    LogCapture log;
    EXPECT_FALSE(Compute(entries, CoinStatsHashType::HASH_SERIALIZED));
    EXPECT_EQ(log.Count("ComputeUTXOStats: unable to read value"), 1u);
}

TEST_F(UtxoStats, NoBlockHasADuplicateCoinbase)
{
    CBlockIndex* genesis{m_chain.Genesis()};
    EXPECT_FALSE(kernel::IsDuplicateCoinbaseUnspendable(*genesis));
    EXPECT_FALSE(kernel::IsDuplicateCoinbaseOverwritten(m_genesis, 0));
    // The made-up hash keeps the answer false at this height too.
    EXPECT_FALSE(kernel::IsDuplicateCoinbaseOverwritten(TaggedHash(1), 91'842));
}

} // namespace
