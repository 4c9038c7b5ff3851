// The transaction index over a regtest chain with real block files and a real LevelDB: the records
// it writes, FindTx's answers and failures, and what a reorganisation leaves behind.
#include <index/txindex.h>

#include <interfaces/chain.h>
#include <node/blockstorage.h>
#include <node/transaction.h>
#include <primitives/block.h>
#include <streams.h>
#include <test/util/index_chain_fixture.h>
#include <test/util/log_capture.h>
#include <test/util/raw_leveldb.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

class TxIndexTest : public IndexChainTest
{
protected:
    // Runs before the base fixture is torn down, and also after a failed ASSERT has left the test
    // early, so the global index never outlives the chain it was built on or leaks into the next
    // test.
    ~TxIndexTest() override { g_transaction_index.reset(); }
    // The database is kept on disk, not in memory, so that a test can read its raw entries from
    // DbDir() once the index is closed.
    std::unique_ptr<TxIndex> MakeIndex(bool wipe = false)
    {
        return std::make_unique<TxIndex>(interfaces::MakeChain(lent.node), size_t{1} << 20, /*f_memory=*/false, wipe);
    }
    fs::path DbDir() const { return IndexesDir() / "txindex"; }
};

/** A block of `count` distinct transactions (the first a coinbase), every third with witness data; never valid, never stored. */
CBlock MadeUpBlock(size_t count)
{
    CBlock block;
    CMutableTransaction coinbase;
    // The null outpoint is what makes this transaction a coinbase.
    coinbase.vin.emplace_back(COutPoint{}, CScript() << 1 << 2);
    coinbase.vout.emplace_back(50, CScript() << OP_TRUE);
    block.vtx.push_back(MakeTransactionRef(coinbase));
    for (uint32_t i{1}; i < count; ++i) {
        CMutableTransaction tx;
        // The output index i differs for each input, which keeps the txids distinct; equal txids
        // would share one record.
        tx.vin.emplace_back(COutPoint{Txid::FromUint256(TaggedHash(7)), i});
        // Witness sizes vary with i, for example 4 bytes in the first item at i = 3. Offsets
        // counted without witness data would be wrong from transaction 4 on.
        if (i % 3 == 0) tx.vin[0].scriptWitness.stack = {std::vector<unsigned char>(i % 50 + 1, 0xab), {0x01}};
        tx.vout.emplace_back(i, CScript() << OP_TRUE);
        block.vtx.push_back(MakeTransactionRef(tx));
    }
    return block;
}

std::string Bytes(std::initializer_list<uint8_t> bytes) { return std::string(bytes.begin(), bytes.end()); }

// The raw database key: the prefix byte, then the txid's 32 bytes in stored order, not in the
// reversed order used for display.
std::string TxKey(const Txid& txid) { return "t" + std::string(reinterpret_cast<const char*>(txid.data()), 32); }

} // namespace

TEST_F(TxIndexTest, RecordsPointAtEachTransactionAfterTheCountsCompactSize)
{
    struct Case {
        size_t tx_count;
        // The transaction count before the first transaction takes one byte up to 252 and three
        // from 253 (0xfd and two bytes), so the two cases sit on either side of that step.
        uint32_t first_offset;
        // In the position's VarInt, 1234 & 127 is 0x52, the last byte; 1234 >> 7 is 9, less one is
        // 8, and the continuation bit makes it 0x88.
        std::string first_value;
    };
    // nFile 3, nPos 1234 (VarInt 88 52), then the first offset.
    for (const Case& c : {Case{252, 1, Bytes({0x03, 0x88, 0x52, 0x01})}, Case{253, 3, Bytes({0x03, 0x88, 0x52, 0x03})}}) {
        const CBlock block{MadeUpBlock(c.tx_count)};
        const uint256 hash{block.GetHash()};
        interfaces::BlockInfo info{hash};
        info.height = 1;
        info.file_number = 3;
        info.data_pos = 1234;
        info.data = &block;
        {
            // The inner scope closes the index before RawEntries opens the same directory, because
            // LevelDB locks a database to one opener.
            const std::unique_ptr<TxIndex> index{MakeIndex(/*wipe=*/true)};
            ASSERT_TRUE(index->CustomAppend(info));
        }

        // Each record's offset, counted from the end of the header, must land on its transaction in
        // the block as serialized with witness data.
        DataStream serialized;
        serialized << TX_SER_WITH_WITNESS(block);
        const std::map<std::string, std::string> entries{RawEntries(DbDir())};
        for (size_t i{0}; i < block.vtx.size(); ++i) {
            const auto found{entries.find(TxKey(block.vtx[i]->GetHash()))};
            ASSERT_NE(found, entries.end()) << c.tx_count << " tx " << i;
            if (i == 0) {
                EXPECT_EQ(found->second, c.first_value) << c.tx_count;
            }
            SpanReader value{MakeByteSpan(found->second)};
            TxDiskPos pos;
            value >> pos;
            EXPECT_EQ(pos.nFile, 3);
            EXPECT_EQ(pos.nPos, 1234u);
            if (i == 0) {
                EXPECT_EQ(pos.tx_offset, c.first_offset);
            }
            // Skips the 80-byte header, then the stored offset: the first transaction starts at
            // byte 81 in the 252 case and at byte 83 in the 253 case.
            SpanReader at{std::span{serialized}.subspan(80 + pos.tx_offset)};
            CTransactionRef read;
            at >> TX_SER_WITH_WITNESS(read);
            // The witness hash also covers the witness data, so a transaction read back without it
            // would fail here although its txid matched.
            EXPECT_EQ(read->GetWitnessHash(), block.vtx[i]->GetWitnessHash()) << c.tx_count << " tx " << i;
        }
    }
}

TEST_F(TxIndexTest, FindTxGivesEveryMinedTransactionButGenesisWithItsBlock)
{
    MineMatureCoinbases(3);
    const CMutableTransaction first{TestChain::SpendAnyoneCanSpend(CoinbaseOutput(1), 49 * COIN)};
    // Spends an output created in the same block, so it has to come after `first` in the list
    // given to MineWith.
    const CMutableTransaction chained{TestChain::SpendAnyoneCanSpend(COutPoint{first.GetHash(), 0}, 48 * COIN)};
    MineWith({first, chained, TestChain::SpendAnyoneCanSpend(CoinbaseOutput(2), 49 * COIN)});
    MineWith({TestChain::SpendAnyoneCanSpend(CoinbaseOutput(3), 49 * COIN, CScript() << OP_TRUE)});
    const std::unique_ptr<TxIndex> index{MakeIndex()};
    StartIndex(*index);
    // Blocks connected after the sync come through the events.
    MineWith({TestChain::SpendAnyoneCanSpend(COutPoint{chained.GetHash(), 0}, 47 * COIN)});
    // Waits until the index has handled the block events still queued; without it the last block's
    // lookups could run too early.
    ASSERT_TRUE(index->BlockUntilSyncedToCurrentChain());

    size_t found{0};
    for (int height{1}; height <= TipHeight(); ++height) {
        const CBlock block{ReadBlockAt(*At(height))};
        for (const CTransactionRef& tx : block.vtx) {
            uint256 block_hash;
            CTransactionRef read;
            ASSERT_TRUE(index->FindTx(tx->GetHash(), block_hash, read)) << "height " << height;
            EXPECT_EQ(read->GetWitnessHash(), tx->GetWitnessHash());
            EXPECT_EQ(block_hash, block.GetHash());
            ++found;
        }
    }
    // One coinbase for each height from 1 to the tip, plus the five spends mined above: three, one
    // and one.
    EXPECT_EQ(found, size_t(TipHeight()) + 5);

    // Captures only the two misses below: a txid without a record is an ordinary negative answer
    // and logs nothing.
    LogCapture capture;
    uint256 block_hash;
    CTransactionRef read;
    EXPECT_FALSE(index->FindTx(chain.params().genesis.vtx[0]->GetHash(), block_hash, read));
    EXPECT_FALSE(index->FindTx(Txid::FromUint256(TaggedHash(0x42)), block_hash, read));
    EXPECT_TRUE(capture.lines().empty());
}

TEST_F(TxIndexTest, FindTxFailuresAreFalseWithOneErrorLine)
{
    MineMatureCoinbases(1);
    const CMutableTransaction spend{TestChain::SpendAnyoneCanSpend(CoinbaseOutput(1), 49 * COIN)};
    const CBlockIndex* last{MineWith({spend})};
    const std::unique_ptr<TxIndex> index{MakeIndex()};
    StartIndex(*index);

    const Txid coinbase{ReadBlockAt(*At(1)).vtx[0]->GetHash()};
    TxDiskPos spend_pos;
    // Serialized, this pair is the prefix byte followed by the txid, the same key that TxKey
    // builds by hand.
    ASSERT_TRUE(index->GetDB().Read(std::make_pair(uint8_t{'t'}, spend.GetHash()), spend_pos));
    // The coinbase's record made to point at the spend: that position no longer holds it.
    index->GetDB().Write(std::make_pair(uint8_t{'t'}, coinbase), spend_pos);
    const Txid missing_file{Txid::FromUint256(TaggedHash(1))};
    index->GetDB().Write(std::make_pair(uint8_t{'t'}, missing_file), TxDiskPos{.nFile = 99, .nPos = 8, .tx_offset = 1});

    // Each call has its own capture, so the returned lines belong to that one lookup.
    const auto lookup{[&](const Txid& txid) {
        LogCapture capture;
        uint256 block_hash;
        CTransactionRef read;
        EXPECT_FALSE(index->FindTx(txid, block_hash, read));
        return capture.lines();
    }};
    // The read itself succeeds, since the spend is intact at that position; the failure comes from
    // comparing its txid with the requested one.
    EXPECT_EQ(lookup(coinbase), std::vector<std::string>{"[error] txid mismatch\n"});
    // The file layer names the file on a line of its own first.
    const std::vector<std::string> open_lines{lookup(missing_file)};
    ASSERT_FALSE(open_lines.empty());
    EXPECT_EQ(open_lines.back(), "[error] OpenBlockFile failed\n");

    // The file cut five bytes into the last block's spend.
    const fs::path file{chain.chainman().m_blockman.BlockFilePath(FlatFilePos{last->nFile, 0})};
    // This has to be the last step, because the coinbase lookup above reads the same spend. Five
    // bytes hold the four-byte version and one byte more, so the header can still be read but the
    // transaction runs out of data.
    std::filesystem::resize_file(file, last->nDataPos + 80 + spend_pos.tx_offset + 5);
    const std::vector<std::string> lines{lookup(spend.GetHash())};
    ASSERT_EQ(lines.size(), 1u);
    // Only the start is compared, as the rest is the exception's own text.
    EXPECT_TRUE(lines[0].starts_with("[error] Deserialize or I/O error - ")) << lines[0];
}

TEST_F(TxIndexTest, ReorganisationKeepsRecordsAndMovesReconfirmedTransactions)
{
    MineMatureCoinbases(2);
    const CMutableTransaction only_abandoned{TestChain::SpendAnyoneCanSpend(CoinbaseOutput(1), 49 * COIN)};
    const CMutableTransaction reconfirmed{TestChain::SpendAnyoneCanSpend(CoinbaseOutput(2), 49 * COIN)};
    // Taken before the next block is mined, so that both branches grow from the same parent.
    const CBlockIndex* fork{Tip()};
    const CBlockIndex* abandoned{MineWith({only_abandoned, reconfirmed})};
    // Stored in the global because node::LookupTransaction, used further down, consults that and
    // takes no index argument.
    g_transaction_index = MakeIndex();
    StartIndex(*g_transaction_index);

    CBlockIndex* replacement{chain.Receive(chain.MakeBlock(fork, {reconfirmed}))};
    // The replacement is at the abandoned block's height, so a second block is needed to give the
    // new branch more work. With the fork at height h, the abandoned tip is h + 1 and the new one
    // h + 2.
    chain.Receive(chain.MakeBlock(replacement));
    Activate();
    // Validation events reach the index through a queue, which must be drained before its best
    // height and records can be checked.
    signals.SyncWithValidationInterfaceQueue();
    ASSERT_EQ(TipHeight(), abandoned->nHeight + 1);
    ASSERT_EQ(g_transaction_index->GetSummary().best_block_height, TipHeight());

    uint256 block_hash;
    CTransactionRef read;
    // Disconnecting a block removes no records, and the abandoned block is still in its file, so
    // the old position stays readable.
    ASSERT_TRUE(g_transaction_index->FindTx(only_abandoned.GetHash(), block_hash, read));
    EXPECT_EQ(block_hash, abandoned->GetBlockHash());
    // Records are keyed by txid alone, so the replacement block's write took the place of the
    // abandoned block's position.
    ASSERT_TRUE(g_transaction_index->FindTx(reconfirmed.GetHash(), block_hash, read));
    EXPECT_EQ(block_hash, replacement->GetBlockHash());

    // The node's lookup: the index without a block; with a block the index's answer only for that
    // block, else that block's own transactions.
    const node::BlockManager& blockman{chain.chainman().m_blockman};
    EXPECT_NE(node::LookupTransaction(nullptr, nullptr, only_abandoned.GetHash(), blockman, block_hash), nullptr);
    EXPECT_EQ(block_hash, abandoned->GetBlockHash());
    // The variable already holds the abandoned block's hash, so without clearing it the next
    // comparison could pass on the old value.
    block_hash.SetNull();
    // The index now places this transaction in the replacement block, so the answer has to come
    // from the abandoned block's own transactions.
    EXPECT_NE(node::LookupTransaction(abandoned, nullptr, reconfirmed.GetHash(), blockman, block_hash), nullptr);
    EXPECT_EQ(block_hash, abandoned->GetBlockHash());
    g_transaction_index.reset();
    // With no index, block or mempool given, there is nowhere left to search.
    EXPECT_EQ(node::LookupTransaction(nullptr, nullptr, only_abandoned.GetHash(), blockman, block_hash), nullptr);
}
