/*
 * Runs the gettxout and gettxoutsetinfo handlers, and the hash type parser and statistics function
 * they build on, against real chain, pool and index objects. One fixture has a short chain with a
 * pool, another a longer chain without one, and a third adds a coin statistics index on disk to
 * the longer chain. Each lends its objects to a node context, and what that context holds decides
 * how a call is answered. Requests are given as JSON text, and errors are compared as "code:
 * message", which also shows which check comes first. The index sits in the global g_stats_index,
 * so its fixture must clear it before its data directory goes away.
 */
#include <rpc/utxoset.h>

#include <chain.h>
#include <chainparams.h>
#include <consensus/amount.h>
#include <core_io.h>
#include <index/coinstatsindex.h>
#include <kernel/chain.h>
#include <kernel/coinstats.h>
#include <node/context.h>
#include <primitives/transaction.h>
#include <rpc/protocol.h>
#include <rpc/request.h>
#include <test/util/block_rpc_chain.h>
#include <test/util/blockchain_rpc_call.h>
#include <test/util/lent_node_context.h>
#include <test/util/file_helpers.h>
#include <test/util/mempool_accept.h>
#include <test/util/node_args.h>
#include <test/util/rpc_doc_check.h>
#include <test/util/rpc_error.h>
#include <txmempool.h>
#include <undo.h>
#include <validation.h>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

// The extra text is placed before the closing bracket as it is, so it must bring its own comma:
// ",false" gives a third parameter, and an empty string leaves two.
std::string OutpointParams(const Txid& txid, uint32_t n, const std::string& more = "")
{
    return "[\"" + txid.ToString() + "\"," + std::to_string(n) + more + "]";
}

TEST(ParseStatsHashType, AcceptsOnlyTheExactNames)
{
    EXPECT_EQ(ParseStatsHashType("hash_serialized_3"), kernel::CoinStatsHashType::HASH_SERIALIZED);
    EXPECT_EQ(ParseStatsHashType("muhash"), kernel::CoinStatsHashType::MUHASH);
    EXPECT_EQ(ParseStatsHashType("none"), kernel::CoinStatsHashType::NONE);
    // Matching is exact: case counts, trailing spaces are not trimmed, and an empty name is not
    // taken as the default. The error repeats the text as it was given.
    for (const std::string bad : {"HASH_SERIALIZED_3", "MuHash", "None", "", "none ", "hash_serialized_2"}) {
        EXPECT_EQ(RPCErrorText([&] { ParseStatsHashType(bad); }), "-8: '" + bad + "' is not a valid hash_type");
    }
}

/** A pool over a three-block chain: a confirmed coin, a pool transaction spending it into two outputs, a child spending the first. */
class GetTxOutThroughPool : public ::testing::Test
{
protected:
    // Declared ahead of ctx so that the context, which borrows the chain and pool from here, is
    // destroyed first.
    mempool_test::AcceptChain accept;
    LentNodeContext ctx;
    // While this object lives, each answer is also checked against the method's documented result,
    // so an undocumented key fails the call.
    DocCheckOn doc_check;
    COutPoint confirmed;
    CMutableTransaction parent;
    CMutableTransaction child;

    GetTxOutThroughPool()
    {
        // Script objects name addresses in the selected network's form.
        SelectChainParams(ChainType::REGTEST);
        ctx.Chainman(accept.chain.chainman()).Mempool(*accept.pool);
        // The coin is worth 100,000. The parent pays out 40,000 and 59,000, and the child turns
        // the 40,000 into 39,000, so each leaves a fee of 1,000. Output 1 of the parent stays
        // unspent.
        confirmed = accept.AddCoin(100'000);
        parent = mempool_test::SpendAnyone({confirmed}, {40'000, 59'000});
        child = mempool_test::SpendAnyone({COutPoint{parent.GetHash(), 0}}, {39'000});
        // The parent has to enter the pool first, because the child spends one of its outputs.
        // Plain expectations are used since fatal ones cannot be used in a constructor.
        EXPECT_EQ(accept.Accept(MakeTransactionRef(parent)).m_result_type, MempoolAcceptResult::ResultType::ACCEPTED);
        EXPECT_EQ(accept.Accept(MakeTransactionRef(child)).m_result_type, MempoolAcceptResult::ResultType::ACCEPTED);
    }
    UniValue Run(const std::string& params) { return CallBlockchainMethod("gettxout", params, &ctx.node); }
};

TEST_F(GetTxOutThroughPool, SeesPoolOutputsAndHidesPoolSpends)
{
    const std::string tip{accept.Tip()->GetBlockHash().ToHex()};
    // This output exists in the pool alone, so it has 0 confirmations, while bestblock still names
    // the chain's tip.
    const UniValue pooled{Run(OutpointParams(parent.GetHash(), 1))};
    ASSERT_TRUE(pooled.IsObject());
    EXPECT_EQ(pooled["bestblock"].GetStr(), tip);
    EXPECT_EQ(pooled["confirmations"].GetInt<int64_t>(), 0);
    EXPECT_FALSE(pooled["coinbase"].GetBool());
    // Amounts are written in whole coins with eight decimals: 59,000 / 100,000,000 is 0.00059000.
    EXPECT_EQ(pooled["value"].Write(), "0.00059000");
    EXPECT_EQ(Run(OutpointParams(parent.GetHash(), 1, ",null")).Write(), pooled.Write()) << "null means true";

    struct Row {
        COutPoint outpoint;
        std::string third;
        bool found;
    };
    // The third parameter decides whether the pool is consulted. By default a coin spent in the
    // pool is hidden and a pool output is visible, while false shows the chain alone, where the
    // confirmed coin is still unspent. Output 0 of the parent is missing either way: the child
    // spends it in the pool, and the chain does not know it. Index 2 does not exist, as the parent
    // has two outputs.
    const std::vector<Row> rows{
        {COutPoint{parent.GetHash(), 1}, ",false", false},
        {confirmed, "", false},
        {confirmed, ",true", false},
        {confirmed, ",false", true},
        {COutPoint{parent.GetHash(), 0}, "", false},
        {COutPoint{parent.GetHash(), 0}, ",false", false},
        {COutPoint{parent.GetHash(), 2}, "", false},
        {COutPoint{child.GetHash(), 0}, "", true},
    };
    for (const Row& row : rows) {
        const UniValue result{Run(OutpointParams(row.outpoint.hash, row.outpoint.n, row.third))};
        EXPECT_EQ(result.IsObject(), row.found) << row.outpoint.ToString() << row.third << " " << result.Write();
    }
    // The confirmed coin is of height 1 under a tip of height 3.
    EXPECT_EQ(Run(OutpointParams(confirmed.hash, confirmed.n, ",false"))["confirmations"].GetInt<int64_t>(), 3);
}

TEST_F(GetTxOutThroughPool, WithoutAPoolOnlyTheChainViewAnswers)
{
    (void)ctx.node.mempool.release();
    // The pointer was released and not reset, because the pool belongs to the fixture's accept
    // member. The default asks for the pool and therefore fails, whereas false never needs it.
    EXPECT_EQ(RPCErrorText([&] { Run(OutpointParams(confirmed.hash, confirmed.n)); }), "-33: Mempool disabled or instance not found");
    EXPECT_TRUE(Run(OutpointParams(confirmed.hash, confirmed.n, ",false")).IsObject());
}

TEST_F(GetTxOutThroughPool, TakesTheMainLockBeforeThePoolLock)
{
    // Another thread holding the pool lock while it waits for cs_main would deadlock a handler
    // taking them the other way round; a handler that holds cs_main for the whole call cannot
    // even start while this thread holds it.
    std::unique_lock main_lock{cs_main};
    // Both flags are shared between the two threads, so they are atomic.
    std::atomic<bool> started{false};
    std::atomic<bool> done{false};
    std::thread caller{[&] {
        // Set just before the call, so the waiting thread knows that the caller is running, not
        // how far the handler has got. A slow caller leaves done false and cannot make the check
        // below fail.
        started = true;
        Run(OutpointParams(parent.GetHash(), 1));
        done = true;
    }};
    while (!started) std::this_thread::yield();
    {
        // Taken while cs_main is held, which is the order under test. If the handler held the pool
        // lock and waited for cs_main, this line would never return.
        std::lock_guard pool_lock{accept.pool->m_pool_mutex};
        EXPECT_FALSE(done) << "the handler ran without cs_main";
    }
    // Has to come before the join: the handler needs cs_main to finish, and joining while still
    // holding it would wait forever.
    main_lock.unlock();
    caller.join();
    EXPECT_TRUE(done);
}

using UtxoSetChain = BlockRPCChain;

// The fixture's context has no pool: every call here asks for the chain view alone.
TEST_F(UtxoSetChain, GetTxOutReportsConfirmedOutputs)
{
    const std::any context{&ctx.node};
    const CBlock& tip_block{spend_block};
    const UniValue coinbase{CallBlockchainMethod("gettxout", OutpointParams(tip_block.vtx[0]->GetHash(), 0, ",false"), context)};
    ASSERT_TRUE(coinbase.IsObject());
    // Comparing the key list pins the order of the fields as well as their presence.
    EXPECT_EQ(coinbase.GetKeys(), (std::vector<std::string>{"bestblock", "confirmations", "value", "scriptPubKey", "coinbase"}));
    EXPECT_EQ(coinbase["bestblock"].GetStr(), tip()->GetBlockHash().ToHex());
    EXPECT_EQ(coinbase["confirmations"].GetInt<int64_t>(), 1);
    EXPECT_EQ(coinbase["value"].Write(), "50.00000000");
    EXPECT_TRUE(coinbase["coinbase"].GetBool());

    // The tip's spends took block 1's coinbase output; block 3's is still there.
    CBlock third;
    ASSERT_TRUE(blockman().ReadBlock(third, *main[3]));
    // A block at height 3 has nHeight - 3 + 1 confirmations, which is nHeight - 2.
    EXPECT_EQ(CallBlockchainMethod("gettxout", OutpointParams(third.vtx[0]->GetHash(), 0, ",false"), context)["confirmations"].GetInt<int64_t>(),
              tip()->nHeight - 2);
    CBlock first;
    ASSERT_TRUE(blockman().ReadBlock(first, *main[1]));
    // A spent output gives null and not an error, the same answer as for an output that never
    // existed.
    EXPECT_TRUE(CallBlockchainMethod("gettxout", OutpointParams(first.vtx[0]->GetHash(), 0, ",false"), context).IsNull());

    // The txid's length is judged before its characters. The output index must be an unsigned
    // 32-bit integer, so -1, 1.5 and 4294967296, which is 2^32, share one error.
    const std::vector<std::pair<std::string, std::string>> failures{
        {"[\"abc\",0,false]", "-8: txid must be of length 64 (not 3, for 'abc')"},
        {"[\"" + std::string(64, 'g') + "\",0,false]", "-8: txid must be hexadecimal string (not '" + std::string(64, 'g') + "')"},
        {"[\"" + std::string(64, '0') + "\",-1,false]", "-1: JSON integer out of range"},
        {"[\"" + std::string(64, '0') + "\",1.5,false]", "-1: JSON integer out of range"},
        {"[\"" + std::string(64, '0') + "\",4294967296,false]", "-1: JSON integer out of range"},
    };
    for (const auto& [params, error] : failures) {
        EXPECT_EQ(RPCErrorText([&] { CallBlockchainMethod("gettxout", params, context); }), error) << params;
    }
    // 4294967295 is the largest index that fits. It is accepted and simply finds nothing.
    EXPECT_TRUE(CallBlockchainMethod("gettxout", "[\"" + std::string(64, '0') + "\",4294967295,false]", context).IsNull());
}

TEST_F(UtxoSetChain, GetTxOutSetInfoWalksTheDatabaseAtTheTip)
{
    const std::any context{&ctx.node};
    // Without parameters the serialized hash is computed by a walk. The transactions and disk_size
    // fields belong to that path and are absent from answers given by the index.
    const UniValue walked{CallBlockchainMethod("gettxoutsetinfo", "[]", context)};
    EXPECT_EQ(walked.GetKeys(), (std::vector<std::string>{"height", "bestblock", "txouts", "bogosize", "hash_serialized_3", "transactions",
                                                          "disk_size", "total_amount"}));
    EXPECT_EQ(walked["height"].GetInt<int>(), tip()->nHeight);
    EXPECT_EQ(walked["bestblock"].GetStr(), tip()->GetBlockHash().ToHex());
    // 111 coinbase outputs and the tip's two spends, less the two outputs they took.
    EXPECT_EQ(walked["txouts"].GetInt<int64_t>(), 111);
    // Counts transactions that still have an unspent output: 109 coinbases, after two of the 111
    // were spent, plus the two spends.
    EXPECT_EQ(walked["transactions"].GetInt<int64_t>(), 111);
    // Both fees are deducted because no coinbase claimed them, so the coins they came from are
    // gone from the set.
    EXPECT_EQ(walked["total_amount"].Write(), AmountToUniValue(111 * 50 * COIN - FIRST_FEE - SECOND_FEE).Write());

    const UniValue muhash{CallBlockchainMethod("gettxoutsetinfo", "[\"muhash\"]", context)};
    EXPECT_TRUE(muhash.FindValue("hash_serialized_3").IsNull());
    EXPECT_EQ(muhash["muhash"].GetStr().size(), 64U);
    EXPECT_NE(muhash["muhash"].GetStr(), walked["hash_serialized_3"].GetStr());
    // "none" drops the hash fields but leaves the counts as they were. Null in the second place
    // means no particular block.
    const UniValue none{CallBlockchainMethod("gettxoutsetinfo", "[\"none\",null,false]", context)};
    EXPECT_TRUE(none.FindValue("muhash").IsNull());
    EXPECT_TRUE(none.FindValue("hash_serialized_3").IsNull());
    EXPECT_EQ(none["txouts"].Write(), walked["txouts"].Write());
}

TEST_F(UtxoSetChain, GetTxOutSetInfoErrorsComeInOrder)
{
    const std::any context{&ctx.node};
    // The hash type is judged before the node is even looked for.
    EXPECT_EQ(RPCErrorText([&] { CallBlockchainMethod("gettxoutsetinfo", "[\"HASH_SERIALIZED_3\",5]", std::any{}); }),
              "-8: 'HASH_SERIALIZED_3' is not a valid hash_type");
    // Without an index any request for a block, by height or by hash, gets this one answer,
    // whatever the hash type or the third parameter. With an index present, some of these
    // combinations have messages of their own.
    for (const std::string& params : std::vector<std::string>{"[\"none\",5]", "[\"muhash\",\"" + tip()->GetBlockHash().ToHex() + "\"]", "[null,5]", "[\"none\",5,false]"}) {
        EXPECT_EQ(RPCErrorText([&] { CallBlockchainMethod("gettxoutsetinfo", params, context); }),
                  "-8: Querying specific block heights requires coinstatsindex")
            << params;
    }
    // The hook throws a finished error object, and it reaches the caller with its code and message
    // unchanged. It is set last because it stays in the context for later calls.
    ctx.node.rpc_interruption_point = [] { throw MakeJSONRPCErrorObject(RPC_CLIENT_NOT_CONNECTED, "Shutting down"); };
    EXPECT_EQ(RPCErrorText([&] { CallBlockchainMethod("gettxoutsetinfo", "[\"none\"]", context); }), "-9: Shutting down");
}

TEST_F(UtxoSetChain, GetUTXOStatsWalksOnlyAtTheViewsBestBlock)
{
    // This is the database view beneath the in-memory cache, so it knows nothing of blocks that
    // have not been flushed.
    CCoinsView* view{&chain.chainstate().CoinsDB()};
    {
        // The flush brings the database's best block up to the tip, which the walk below requires.
        // The lock covers the flush and is released before the walk.
        std::lock_guard lock{cs_main};
        chain.chainstate().ForceFlushStateToDisk(/*wipe_cache=*/false);
    }
    const auto at_tip{GetUTXOStats(view, blockman(), kernel::CoinStatsHashType::NONE, {}, tip())};
    ASSERT_TRUE(at_tip.has_value());
    EXPECT_EQ(at_tip->hashBlock, tip()->GetBlockHash());
    EXPECT_FALSE(at_tip->index_used);
    // The view holds the coins as of its best block, so it cannot answer for block 5. Asking is
    // refused instead of returning the tip's figures under another block.
    EXPECT_THROW(GetUTXOStats(view, blockman(), kernel::CoinStatsHashType::NONE, {}, main[5]), NonFatalCheckError);
}

/** The same chain with a coin statistics index in the node's data directory, cleared at the end. */
class UtxoSetIndexChain : public BlockRPCChain
{
protected:
    UtxoSetIndexChain()
    {
        // Points the data directory at a temporary one, so the index files stay with this fixture.
        // The context keeps a pointer to args, which must therefore live as long as the context is
        // used.
        FillNodeArgs(args, {"-regtest", "-datadir=" + fs::PathToUtf8String(datadir.path())});
        ctx.node.args = &args;
    }
    // A destructor's body runs before the members and the base are destroyed, so the index is gone
    // while its directory, arguments and chain still exist.
    ~UtxoSetIndexChain() override { g_stats_index.reset(); }

    // Each call opens the same data directory, so a later index object finds what an earlier one
    // committed.
    std::unique_ptr<CoinStatsIndex> NewIndex() { return std::make_unique<CoinStatsIndex>(interfaces::MakeChain(ctx.node), size_t{1} << 20); }
    /** An index synced to the tip. */
    void StartIndex()
    {
        g_stats_index = NewIndex();
        ASSERT_TRUE(g_stats_index->Init());
        ASSERT_TRUE(g_stats_index->StartBackgroundSync());
        // The summary is read after Stop, so the check does not race with the background sync.
        g_stats_index->Stop();
        ASSERT_TRUE(g_stats_index->GetSummary().synced);
    }
    /** An index that committed block `height` and is not syncing: it stays behind the tip. */
    void StartIndexBehind(int height)
    {
        {
            // Limited to this block so that the first object is destroyed, and its database
            // closed, before a second one opens the same files.
            const std::unique_ptr<CoinStatsIndex> building{NewIndex()};
            ASSERT_TRUE(building->Init());
            // Blocks are added in order from genesis, since the statistics are cumulative. The
            // bound is inclusive: a height of 50 appends 51 blocks.
            for (int h = 0; h <= height; ++h) {
                CBlock block;
                CBlockUndo undo;
                ASSERT_TRUE(blockman().ReadBlock(block, *main[h]));
                // Genesis spends nothing and has no undo data to read, so it is appended with an
                // empty record.
                if (h > 0) {
                    ASSERT_TRUE(blockman().ReadBlockUndo(undo, *main[h]));
                }
                interfaces::BlockInfo info{kernel::MakeBlockInfo(main[h], &block)};
                // The block info refers to the block and undo objects by pointer. Both are locals
                // of this iteration and outlive the append.
                info.undo_data = &undo;
                ASSERT_TRUE(building->CustomAppend(info));
            }
            CDBBatch batch{building->GetDB()};
            ASSERT_TRUE(building->CustomCommit(batch));
            // The locator goes into the same batch as the committed state, so the two reach the
            // database together and agree on the block where the index stands.
            building->GetDB().WriteLocator(batch, BuildLocator(main[height]));
            building->GetDB().WriteBatch(batch);
        }
        g_stats_index = NewIndex();
        ASSERT_TRUE(g_stats_index->Init());
        // No background sync was started, so the index loads its stored position and remains
        // there.
        ASSERT_FALSE(g_stats_index->GetSummary().synced);
    }

    TempDir datadir;
    ArgsManager args;
};

TEST_F(UtxoSetIndexChain, GetTxOutSetInfoAnswersFromTheIndexForAnyBlock)
{
    StartIndex();
    const UniValue by_index{Call("gettxoutsetinfo", "[\"muhash\"]")};
    // Passing false as the third parameter forces a walk even though the index could answer.
    const UniValue walked{Call("gettxoutsetinfo", "[\"muhash\",null,false]")};
    EXPECT_EQ(by_index.GetKeys(), (std::vector<std::string>{"height", "bestblock", "txouts", "bogosize", "muhash", "total_amount",
                                                            "total_unspendable_amount", "block_info"}));
    // The same block is described by two independent paths, so the fields they share must agree to
    // the letter, including the muhash.
    for (const char* key : {"height", "bestblock", "txouts", "bogosize", "muhash", "total_amount"}) {
        EXPECT_EQ(by_index[key].Write(), walked[key].Write()) << key;
    }
    EXPECT_TRUE(walked.FindValue("block_info").IsNull());

    // The tip's two spends leave their fees unclaimed: the coinbase pays the subsidy alone.
    const UniValue tip_info{Call("gettxoutsetinfo", "[\"none\"]")};
    EXPECT_TRUE(tip_info.FindValue("transactions").IsNull());
    EXPECT_TRUE(tip_info.FindValue("disk_size").IsNull());
    // The genesis subsidy of 50 can never be spent, and the tip leaves 0.000035 in fees unclaimed.
    // Together that is 50.00003500.
    EXPECT_EQ(tip_info["total_unspendable_amount"].Write(), "50.00003500");
    // The figures balance: 100 spent plus a subsidy of 50 equals 50 to the coinbase, 99.999965 in
    // other new outputs and 0.000035 unspendable.
    EXPECT_EQ(tip_info["block_info"].Write(),
              R"({"prevout_spent":100.00000000,"coinbase":50.00000000,"new_outputs_ex_coinbase":99.99996500,"unspendable":0.00003500,)"
              R"("unspendables":{"genesis_block":0.00000000,"kep30":0.00000000,"scripts":0.00000000,"unclaimed_rewards":0.00003500}})");
    // At genesis the block's figures are the cumulative ones.
    EXPECT_EQ(Call("gettxoutsetinfo", "[\"none\",0]")["block_info"].Write(),
              R"({"prevout_spent":0.00000000,"coinbase":0.00000000,"new_outputs_ex_coinbase":0.00000000,"unspendable":50.00000000,)"
              R"("unspendables":{"genesis_block":50.00000000,"kep30":0.00000000,"scripts":0.00000000,"unclaimed_rewards":0.00000000}})");

    // Genesis adds no spendable output, so height 5 has the five coinbases of blocks 1 to 5.
    const UniValue by_height{Call("gettxoutsetinfo", "[\"none\",5]")};
    EXPECT_EQ(by_height["height"].GetInt<int>(), 5);
    EXPECT_EQ(by_height["txouts"].GetInt<int>(), 5);
    EXPECT_EQ(by_height["bestblock"].GetStr(), main[5]->GetBlockHash().ToHex());
    // Naming the block by hash or by height has to give the same answer, field for field.
    EXPECT_EQ(Call("gettxoutsetinfo", "[\"none\",\"" + main[5]->GetBlockHash().ToHex() + "\"]").Write(), by_height.Write());

    // The serialized hash only comes from a walk.
    const UniValue serialized{Call("gettxoutsetinfo", "[]")};
    // The presence of transactions and disk_size and the lack of block_info show which path
    // answered, although the index was available.
    EXPECT_FALSE(serialized.FindValue("transactions").IsNull());
    EXPECT_FALSE(serialized.FindValue("disk_size").IsNull());
    EXPECT_TRUE(serialized.FindValue("block_info").IsNull());
    // A stored block that was never connected has no entry.
    EXPECT_EQ(ErrorOf("gettxoutsetinfo", "[\"none\",\"" + side->GetBlockHash().ToHex() + "\"]"), "-32603: Unable to read UTXO set");
}

TEST_F(UtxoSetIndexChain, GetTxOutSetInfoErrorsWithTheIndexComeInOrder)
{
    // The index knows blocks 0 to 50 while the chain goes on further, so heights on both sides of
    // its position can be queried.
    StartIndexBehind(50);
    // Null selects the default hash type, which the index does not hold, so it cannot be combined
    // with a block.
    EXPECT_EQ(ErrorOf("gettxoutsetinfo", "[null,5]"), "-8: hash_serialized_3 hash type cannot be queried for a specific block");
    // Height 60 is also beyond the index, yet the conflicting third parameter is reported first.
    EXPECT_EQ(ErrorOf("gettxoutsetinfo", "[\"none\",60,false]"), "-8: Cannot set use_index to false when querying for a specific block");
    EXPECT_EQ(ErrorOf("gettxoutsetinfo", "[\"none\",60]"), "-32603: Unable to get data because coinstatsindex is still syncing. Current height: 50");
    // An index that is behind still answers for blocks it has already passed: 40 is below its
    // position of 50.
    EXPECT_EQ(Call("gettxoutsetinfo", "[\"none\",40]")["height"].GetInt<int>(), 40);
    // Without a block the tip decides, and the index has no entry for it yet.
    EXPECT_EQ(ErrorOf("gettxoutsetinfo", "[\"muhash\"]"), "-32603: Unable to read UTXO set");
    // A walk at the tip does not consult the index, so it works however far the index has got.
    EXPECT_FALSE(Call("gettxoutsetinfo", "[\"muhash\",null,false]")["muhash"].IsNull());
}

} // namespace
