// gettxspendingprevout: its argument checks in their order, then the mempool pass and the spender
// index pass on a regtest chain with real block files, a real pool and a real index database.
#include <rpc/mempool_spending.h>

#include <core_io.h>
#include <index/txospenderindex.h>
#include <interfaces/chain.h>
#include <streams.h>
#include <test/rpc/mempool_rpc_call.h>
#include <test/util/index_chain_fixture.h>
#include <test/util/lent_node_context.h>
#include <univalue.h>
#include <validation_mempool_accept.h>

#include <gtest/gtest.h>

#include <cctype>
#include <memory>
#include <string>
#include <vector>

namespace {

// The same answer is expected with no index installed and with one that has not finished its first
// sync.
constexpr const char* NO_INDEX{"-1: Mempool lacks a relevant spend, and txospenderindex is unavailable."};

// The vout is pasted in as raw JSON, so tests can pass malformed values such as "\"0\"", "-1" or
// "1.5". There are no spaces and txid comes first, so the text also equals what Write() gives for
// an untouched entry.
std::string Output(const std::string& txid, const std::string& vout) { return R"({"txid":")" + txid + R"(","vout":)" + vout + "}"; }
std::string Output(const COutPoint& prevout) { return Output(prevout.hash.ToString(), std::to_string(prevout.n)); }
// Also raises the letters a to f in a txid, giving a different spelling of the same id.
std::string Upper(std::string text)
{
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

TEST(TxSpendingPrevoutArguments, CheckedInOrderBeforeThePool)
{
    // With no pool lent, a call whose arguments all pass ends in -33. Any other error in the table
    // therefore comes from a check made before the pool is looked up.
    LentNodeContext no_pool;
    const std::string txid(64, '1');
    const std::string good{Output(txid, "0")};
    const std::string not_hex(64, 'z');
    // Each row expects the first error of its call, so rows with two faults fix the order of the
    // checks. 4294967295 is 2^32 - 1, a valid 32-bit unsigned value, but it is refused as out of
    // range because vout is read as a signed int, while -1 parses and gets its own message.
    const struct {
        std::string params;
        std::string expected;
    } cases[]{
        // The outputs are judged before the options.
        {"[[]]", "-8: Invalid parameter, outputs are missing"},
        {R"([[], {"foo": 1}])", "-8: Invalid parameter, outputs are missing"},
        {"[[" + good + R"(], {"foo": 1}])", "-3: Unexpected key foo"},
        {"[[" + good + R"(], {"mempool_only": null}])", "-3: JSON value of type null is not of expected type bool"},
        {"[[" + good + R"(], {"return_spending_tx": null}])", "-3: JSON value of type null is not of expected type bool"},
        {"[[" + good + R"(], {"mempool_only": 1}])", "-3: JSON value of type number for field mempool_only is not of expected type bool"},
        {R"([[{"txid": ")" + txid + R"("}]])", "-3: Missing vout"},
        {R"([[{"vout": 0}]])", "-3: Missing txid"},
        {R"([[{"txid": ")" + txid + R"(", "vout": 0, "x": 1}]])", "-3: Unexpected key x"},
        {"[[" + Output(txid, "\"0\"") + "]]", "-3: JSON value of type string for field vout is not of expected type number"},
        {"[[" + Output(txid, "-1") + "]]", "-8: Invalid parameter, vout cannot be negative"},
        {"[[" + Output(txid, "4294967295") + "]]", "-1: JSON integer out of range"},
        {"[[" + Output(txid, "1.5") + "]]", "-1: JSON integer out of range"},
        {"[[" + Output("abc", "0") + "]]", "-8: txid must be of length 64 (not 3, for 'abc')"},
        {"[[" + Output(not_hex, "0") + "]]", "-8: txid must be hexadecimal string (not '" + not_hex + "')"},
        {"[[1]]", "-3: JSON value of type number is not of expected type object"},
        // A later bad output fails the call although an earlier one was fine.
        {"[[" + good + "," + Output(txid, "-1") + "]]", "-8: Invalid parameter, vout cannot be negative"},
        {"[[" + good + "]]", "-33: Mempool disabled or instance not found"},
        {R"({"outputs": [)" + good + R"(], "mempool_only": true})", "-33: Mempool disabled or instance not found"},
        {R"({"outputs": [)" + good + R"(], "bar": true})", "-8: Unknown named parameter bar"},
    };
    for (const auto& c : cases) EXPECT_EQ(MempoolMethodFailure("gettxspendingprevout", c.params, &no_pool.node), c.expected) << c.params;
}

/** A chain whose coinbases 1 to 3 are mature, a pool, and the spender index only when a test makes one. */
class TxSpendingPrevoutTest : public IndexChainTest
{
protected:
    TxSpendingPrevoutTest()
    {
        lent.Mempool(*pool);
        MineMatureCoinbases(4);
    }
    // Runs before the base class takes the chain down, so the index goes while the chain it reads
    // still exists. Both are globals and would otherwise carry over into later tests. The hash
    // hook is cleared after the index that may use it.
    ~TxSpendingPrevoutTest() override
    {
        g_spender_index.reset();
        TxoSpenderIndex::g_outpoint_hash_for_test = nullptr;
    }

    // Needs a coin worth more than 49 COIN, as the rest is the fee. The witness holds only the
    // script and no signature, so the same coin gives the same transaction each time.
    static CMutableTransaction SpendOf(const COutPoint& coin)
    {
        CMutableTransaction tx;
        tx.vin.emplace_back(coin);
        tx.vin.back().scriptWitness.stack = {{OP_TRUE}};
        tx.vout.emplace_back(49 * COIN, TestChain::AnyoneCanSpendScript());
        return tx;
    }
    void Pool(const CMutableTransaction& tx)
    {
        // AcceptToMemoryPool must be called with cs_main held.
        std::lock_guard lock{cs_main};
        // A failed assertion here returns from this helper but does not stop the test that called
        // it.
        ASSERT_EQ(AcceptToMemoryPool(chain.chainstate(), MakeTransactionRef(tx), GetTimeSeconds(), false, false).m_result_type,
                  MempoolAcceptResult::ResultType::ACCEPTED);
    }
    /** The index, installed as the node's; started and caught up unless `start` is false. */
    void InstallIndex(bool start = true)
    {
        // The RPC finds the index through this global. Tests that want a confirmed spend found
        // mine it before calling this, and the initial sync then picks it up.
        g_spender_index = std::make_unique<TxoSpenderIndex>(interfaces::MakeChain(lent.node), size_t{1} << 20);
        if (start) StartIndex(*g_spender_index);
    }
    UniValue Run(const std::string& params) { return CallMempoolMethod("gettxspendingprevout", params, &lent.node); }
    std::string Fails(const std::string& params) { return MempoolMethodFailure("gettxspendingprevout", params, &lent.node); }
};

TEST_F(TxSpendingPrevoutTest, MempoolPassCopiesTheCallersObjectsInInputOrder)
{
    const COutPoint spent{CoinbaseOutput(1)}, unspent{CoinbaseOutput(2)};
    const CMutableTransaction spender{SpendOf(spent)};
    Pool(spender);
    const std::string spender_txid{spender.GetHash().ToString()};
    const std::string spender_hex{EncodeHexTransaction(CTransaction{spender})};

    // Cutting the last character drops the closing brace, so the new member can be added to the
    // caller's own object. The unspent output comes back unchanged and without an error, because
    // with no index the pool alone is asked by default.
    EXPECT_EQ(Run("[[" + Output(spent) + "," + Output(unspent) + "]]").Write(),
              "[" + Output(spent).substr(0, Output(spent).size() - 1) + R"(,"spendingtxid":")" + spender_txid + R"("},)" + Output(unspent) + "]");
    // The outputs are swapped against the previous call, so the result shows that input order
    // decides and that spent entries are not moved to the front.
    EXPECT_EQ(Run("[[" + Output(unspent) + "," + Output(spent) + R"(], {"return_spending_tx": true}])").Write(),
              "[" + Output(unspent) + "," + Output(spent).substr(0, Output(spent).size() - 1) + R"(,"spendingtxid":")" + spender_txid +
                  R"(","spendingtx":")" + spender_hex + R"("}])");
    // The caller's own text and member order come back; the same output twice gives two entries.
    const std::string shouted{R"({"vout":0,"txid":")" + Upper(spent.hash.ToString()) + R"("})"};
    // The vout comes first and the txid is in capitals, so an entry rebuilt from the parsed
    // outpoint would not match this text.
    const UniValue twice{Run("[[" + shouted + "," + shouted + "]]")};
    ASSERT_EQ(twice.Size(), 2u);
    for (const UniValue& entry : twice.GetValues()) {
        EXPECT_EQ(entry.Write(), R"({"vout":0,"txid":")" + Upper(spent.hash.ToString()) + R"(","spendingtxid":")" + spender_txid + R"("})");
    }
}

TEST_F(TxSpendingPrevoutTest, WithoutTheIndexOnlyThePoolCanAnswer)
{
    const COutPoint spent{CoinbaseOutput(1)}, unspent{CoinbaseOutput(2)};
    Pool(SpendOf(spent));
    // One output that the pool cannot answer fails the whole call, and the answer already found
    // for the other is not returned.
    EXPECT_EQ(Fails("[[" + Output(spent) + "," + Output(unspent) + R"(], {"mempool_only": false}])"), NO_INDEX);
    // The pool settles the one output asked for, so the missing index does not matter even though
    // mempool_only is false.
    EXPECT_EQ(Run("[[" + Output(spent) + R"(], {"mempool_only": false}])").Size(), 1u);
    EXPECT_EQ(Run("[[" + Output(unspent) + R"(], {"mempool_only": true}])").Write(), "[" + Output(unspent) + "]");

    // An index still in its first sync is no index; it makes false the default.
    InstallIndex(/*start=*/false);
    // Without an index, asking for an unspent output with no options succeeds. An installed index
    // turns the default to false, so the same request now needs the index and fails until it has
    // synced.
    EXPECT_EQ(Fails("[[" + Output(unspent) + "]]"), NO_INDEX);
    EXPECT_EQ(Fails("[[" + Output(spent) + "," + Output(unspent) + R"(], {"mempool_only": false}])"), NO_INDEX);
    EXPECT_EQ(Run("[[" + Output(unspent) + R"(], {"mempool_only": true}])").Write(), "[" + Output(unspent) + "]");
}

TEST_F(TxSpendingPrevoutTest, SyncedIndexAnswersWhatThePoolLeaves)
{
    const COutPoint confirmed{CoinbaseOutput(1)}, pooled{CoinbaseOutput(2)}, unspent{CoinbaseOutput(3)};
    const CMutableTransaction confirmed_spender{SpendOf(confirmed)};
    // The spend is mined before the index starts, so the index has to find it while catching up.
    // The block is kept for the expected "blockhash".
    const CBlockIndex* block{MineWith({confirmed_spender})};
    const CMutableTransaction pool_spender{SpendOf(pooled)};
    Pool(pool_spender);
    InstallIndex();

    const std::string outputs{"[" + Output(confirmed) + "," + Output(pooled) + "," + Output(unspent) + "]"};
    // Opens the object before its closing brace and puts the extra members in, the way the RPC
    // extends the caller's entry.
    const auto with = [](const COutPoint& prevout, const std::string& members) {
        const std::string object{Output(prevout)};
        return object.substr(0, object.size() - 1) + members + "}";
    };
    const std::string pooled_entry{with(pooled, R"(,"spendingtxid":")" + pool_spender.GetHash().ToString() + "\"")};
    // Pool answers first, then the index's, each in input order.
    EXPECT_EQ(Run("[" + outputs + "]").Write(),
              "[" + pooled_entry + "," +
                  with(confirmed, R"(,"spendingtxid":")" + confirmed_spender.GetHash().ToString() + R"(","blockhash":")" + block->GetBlockHash().ToString() + "\"") +
                  "," + Output(unspent) + "]");
    // Input positions 0, 1 and 2 come back as 1, 0 and 2, because the pooled output is answered
    // first. Index 1 is therefore the confirmed spend, with its transaction placed between the
    // txid and the block hash.
    const UniValue full{Run("[" + outputs + R"(, {"return_spending_tx": true}])")};
    EXPECT_EQ(full[1].GetKeys(), (std::vector<std::string>{"txid", "vout", "spendingtxid", "spendingtx", "blockhash"}));
    EXPECT_EQ(full[1]["spendingtx"].GetStr(), EncodeHexTransaction(CTransaction{confirmed_spender}));
    // A synced index that finds no spender leaves the entry as it was given, where an unsynced one
    // makes the call fail.
    EXPECT_EQ(full[2].Write(), Output(unspent));
    // Pool only: the index is not asked, so the confirmed spend is not seen.
    EXPECT_EQ(Run("[" + outputs + R"(, {"mempool_only": true}])").Write(), "[" + Output(confirmed) + "," + pooled_entry + "," + Output(unspent) + "]");
}

TEST_F(TxSpendingPrevoutTest, IndexReadFailureGivesOnlyTheError)
{
    // Every outpoint hashes alike, so a lookup of any outpoint reads every record.
    TxoSpenderIndex::g_outpoint_hash_for_test = [](const COutPoint&) { return std::optional<uint64_t>{0x5555}; };
    const COutPoint confirmed{CoinbaseOutput(1)}, pooled{CoinbaseOutput(2)}, unspent{CoinbaseOutput(3)};
    // The hash hook is already set at this point and must be, since the index stores its records
    // under the hook's value during the sync that follows.
    MineWith({SpendOf(confirmed)});
    Pool(SpendOf(pooled));
    InstallIndex();
    // The lookup reads the record of the confirmed spend, which shares the hash, and must see that
    // it spends another outpoint. This good answer also shows that the later failure comes from
    // the added record.
    ASSERT_EQ(Run("[[" + Output(unspent) + "]]").Write(), "[" + Output(unspent) + "]");

    // A record pointing into a block file that does not exist.
    g_spender_index->GetDB().Write(std::make_pair(std::make_pair(uint8_t{'s'}, uint64_t{0x5555}), TxDiskPos{.nFile = 99, .nPos = 8, .tx_offset = 1}),
                                   uint8_t{0});
    // The pool has an answer for the first output, but the read error on the second replaces the
    // whole result. The message names the outpoint being looked up, not the block file that could
    // not be read.
    EXPECT_EQ(Fails("[[" + Output(pooled) + "," + Output(unspent) + "]]"),
              "-1: IO error finding spending tx for outpoint " + unspent.hash.ToString() + ":0.");
}

} // namespace
