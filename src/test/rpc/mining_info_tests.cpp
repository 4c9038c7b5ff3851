// The mining-information commands where a crafted state shows the fault: hash-rate windows over
// made-up block times, getmininginfo's checks of the node context, and prioritisation of
// transactions in the pool (modified fee, mining order, the dust refusal, the log line).
#include <rpc/mining.h>

#include <chain.h>
#include <chainparams.h>
#include <kernel/mempool_options.h>
#include <node/context.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <test/util/log_capture.h>
#include <test/util/mining_node.h>
#include <test/util/rpc_doc_check.h>
#include <test/util/rpc_error.h>
#include <test/util/txmempool.h>
#include <txmempool.h>
#include <util/chaintype.h>
#include <util/check.h>
#include <validation.h>

#include <univalue.h>

#include <gtest/gtest.h>

#include <any>
#include <chrono>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

/** Runs the mining group's entry for `method` on positional `params`, as dispatch does. */
UniValue CallMining(const std::string& method, const std::string& params, const std::any& context)
{
    // The handler is called straight from the table row, so no named-argument step happens here
    // and `params` has to be a JSON array. A name that matches no row falls out of the loop and
    // throws.
    for (const CRPCCommand& command : MiningRPCCommands()) {
        if (command.name != method) continue;
        JSONRPCRequest request;
        request.method = method;
        request.context = context;
        // Text that does not parse is a mistake in the test itself. The exception type differs
        // from NonFatalCheckError, so Outcome's own catch does not turn it into an expected
        // answer.
        if (!request.params.Read(params)) throw std::invalid_argument{"bad params " + params};
        UniValue result;
        command.handler(request, result, /*last_handler=*/true);
        return result;
    }
    throw std::invalid_argument{"no command " + method};
}

/** "code: message" of a JSON-RPC error, "check: text" of a failed internal check, else "ok". */
std::string Outcome(const std::function<void()>& call)
{
    try {
        // RPCErrorText runs the call and turns a thrown RPC error into text. A failed internal
        // check leaves it as an exception, which is why that case needs the catch below.
        const std::string error{RPCErrorText(call)};
        return error == "no error" ? "ok" : error;
    } catch (const NonFatalCheckError& e) {
        return std::string{"check: "} + e.what();
    }
}

/** An active chain of made-up entries with the given times, each adding regtest's work of 2. */
struct TimedChain {
    // A deque keeps references to its elements valid while emplace_back adds more. The pprev links
    // and the chain point into it, so a container that moves its elements would leave them
    // dangling.
    std::deque<CBlockIndex> entries;
    CChain chain;

    // `times` must hold at least one value, because the last entry becomes the tip. The index in
    // the vector is the block's height.
    explicit TimedChain(const std::vector<uint32_t>& times)
    {
        for (size_t height = 0; height < times.size(); ++height) {
            CBlockIndex& entry{entries.emplace_back()};
            entry.nHeight = static_cast<int>(height);
            entry.pprev = height > 0 ? &entries[height - 1] : nullptr;
            entry.nTime = times[height];
            entry.nBits = 0x207fffff;
            // Work is cumulative: height 0 has 2 and height 5 has 12, so a window of five steps
            // ending at height 5 holds 12 - 2 = 10.
            entry.nChainWork = arith_uint256{2 * (height + 1)};
            // Comes after nHeight and pprev are set, since the skip pointer is found by walking
            // back from the parent.
            entry.BuildSkip();
        }
        chain.SetTipIndex(&entries.back());
    }
};

// OneSecondApart(3) gives 1000000, 1000001 and 1000002, so with work of 2 a block an untouched
// series yields 2 hashes per second.
std::vector<uint32_t> OneSecondApart(size_t count, uint32_t start = 1'000'000)
{
    std::vector<uint32_t> times;
    for (size_t i = 0; i < count; ++i) times.push_back(start + static_cast<uint32_t>(i));
    return times;
}

// The selected chain is process-wide state. TearDown puts the main network back even when a test
// body fails, so the choice does not leak into later tests.
class RegtestParams : public ::testing::Test
{
protected:
    void SetUp() override { SelectChainParams(ChainType::REGTEST); }
    void TearDown() override { SelectChainParams(ChainType::MAIN); }
};

using NetworkHashPS = RegtestParams;

TEST_F(NetworkHashPS, WindowsOverMadeUpBlockTimes)
{
    std::vector<uint32_t> out_of_order{OneSecondApart(6)};
    // The times become +0, +1, +2, -10, +4, +5. Over all six the span is 5 - (-10) = 15 for work
    // 10, while the window over heights 0 to 2 stops before the early block and gives 4 / 2 = 2.
    out_of_order[3] = 1'000'000 - 10; // earlier than genesis; the window's ends are 5 seconds apart
    const struct {
        const char* name;
        std::vector<uint32_t> times;
        // -1 means height % 144 + 1 steps. At 144 that is one step, work 2 over 7 seconds. At 145
        // it is two steps, back to block 143, whose time is +242 against +144 and +145, so work 4
        // is divided by 98.
        int nblocks;
        // -1 takes the tip as the end block. A window longer than the end height is cut: 1000
        // blocks at height 10 become 10, with work 20 over 10 seconds.
        int height;
        double expected;
    } rows[]{
        {"equal times give 0, not a division by zero", std::vector<uint32_t>(6, 1'000'000), 5, -1, 0.0},
        {"span from the earliest to the latest time", out_of_order, 5, -1, 10.0 / 15.0},
        {"the same window ending before the early block", out_of_order, 2, 2, 2.0},
        {"window cut to the end block's height", OneSecondApart(11, 1'000'000), 1000, 10, 2.0},
        // 144 blocks a period on regtest: -1 at a period's first block counts one step.
        {"-1 at a retarget height is one step", [] { auto t{OneSecondApart(146)}; t[144] = t[143] + 7; return t; }(), -1, 144, 2.0 / 7.0},
        {"-1 within a period counts back to its start", [] { auto t{OneSecondApart(146)}; t[143] = t[142] + 100; return t; }(), -1, 145, 4.0 / 98.0},
        {"end block at height 0", OneSecondApart(3), 5, 0, 0.0},
    };
    for (const auto& row : rows) {
        const TimedChain timed{row.times};
        std::lock_guard lock{cs_main};
        EXPECT_DOUBLE_EQ(GetNetworkHashPS(row.nblocks, row.height, timed.chain), row.expected) << row.name;
    }
}

TEST_F(NetworkHashPS, WindowCheckedBeforeHeightAndEmptyChainGivesZero)
{
    // Heights 0 to 3 exist, so 4 is the first one past the tip. The row {0, 4} is wrong in both
    // arguments and must report nblocks, which fixes the order of the two checks.
    const TimedChain timed{OneSecondApart(4)};
    const struct {
        int nblocks;
        int height;
        std::string expected;
    } rows[]{
        {0, -1, "-8: Invalid nblocks. Must be a positive number or -1."},
        {-2, 3, "-8: Invalid nblocks. Must be a positive number or -1."},
        {0, 4, "-8: Invalid nblocks. Must be a positive number or -1."},
        {1, 4, "-8: Block does not exist at specified height"},
        {1, -2, "-8: Block does not exist at specified height"},
        {-1, 3, "ok"},
    };
    std::lock_guard lock{cs_main};
    for (const auto& row : rows) {
        EXPECT_EQ(Outcome([&] { GetNetworkHashPS(row.nblocks, row.height, timed.chain); }), row.expected) << row.nblocks << " " << row.height;
    }
    // A chain without a tip has no block to end the window at; the answer is 0 and not an error.
    const CChain empty;
    EXPECT_EQ(GetNetworkHashPS(120, -1, empty), 0.0);
}

TEST(GetMiningInfo, PoolAndManagerFetchedBeforeTheMainLock)
{
    // The context has neither a pool nor a chain manager, so the error that comes back shows which
    // of the two is looked up first.
    node::NodeContext bare;
    std::promise<std::string> done;
    std::future<std::string> outcome{done.get_future()};
    {
        // A handler that took cs_main before failing would wait here until the lock is released.
        std::unique_lock lock{cs_main};
        // The call needs a thread of its own, because the question is whether it can finish while
        // this thread holds the mutex. The promise carries its text back.
        std::thread caller{[&] { done.set_value(Outcome([&] { CallMining("getmininginfo", "[]", &bare); })); }};
        // The wait is bounded and its status is kept until later. Asserting here could leave the
        // scope with the thread still joinable, which ends the process.
        const std::future_status status{outcome.wait_for(std::chrono::seconds{30})};
        // Must come before join: a caller blocked on cs_main could not finish while the lock is
        // held, and the test would hang instead of failing.
        lock.unlock();
        caller.join();
        EXPECT_EQ(status, std::future_status::ready);
    }
    EXPECT_EQ(outcome.get(), "-33: Mempool disabled or instance not found");

    bilingual_str error;
    kernel::MemPoolOptions options;
    // With the pool in place the lookup gets one step further and stops at the missing chain
    // manager, with a different code.
    bare.mempool = std::make_unique<CTxMemPool>(options, error);
    EXPECT_EQ(Outcome([&] { CallMining("getmininginfo", "[]", &bare); }), "-32603: Node chainman not found");
}

TEST(GetMiningInfo, MissingTipOrWarningsFailTheirChecks)
{
    MiningNode unloaded{CChainParams::RegTest({}), /*load=*/false};
    const std::string tip_failure{Outcome([&] { CallMining("getmininginfo", "[]", &unloaded.node); })};
    // Matching fragments leaves the rest of the message free to change; the second fragment names
    // the condition that failed.
    EXPECT_NE(tip_failure.find("check: Internal bug detected"), std::string::npos) << tip_failure;
    EXPECT_NE(tip_failure.find("active_chain.Tip()"), std::string::npos) << tip_failure;

    MiningNode loaded;
    const DocCheckOn doc_check;
    // A successful call first shows that the node is complete, so the failure below can be put
    // down to the missing warnings object alone.
    EXPECT_EQ(CallMining("getmininginfo", "[]", &loaded.node)["blocks"].GetInt<int>(), 0);
    // The notifications keep a reference to the object: it is put back before they could use it.
    std::unique_ptr<node::Warnings> warnings{std::move(loaded.node.warnings)};
    const std::string warnings_failure{Outcome([&] { CallMining("getmininginfo", "[]", &loaded.node); })};
    loaded.node.warnings = std::move(warnings);
    EXPECT_NE(warnings_failure.find("check: Internal bug detected"), std::string::npos) << warnings_failure;
    EXPECT_NE(warnings_failure.find("node.warnings"), std::string::npos) << warnings_failure;
}

std::string Prioritise(const CTransactionRef& tx, CAmount delta, const std::any& context)
{
    // A delta of 500 gives ["<txid>", 0, 500]; the middle value is the dummy argument, which has
    // to be 0.
    const std::string params{"[\"" + tx->GetHash().ToString() + "\", 0, " + std::to_string(delta) + "]"};
    return Outcome([&] { EXPECT_TRUE(CallMining("prioritisetransaction", params, context).GetBool()); });
}

TEST(PrioritiseTransaction, PoolEntryGetsTheDeltaInItsFeeAndMiningOrder)
{
    MiningNode pool_node;
    const CTransactionRef first{pool_node.AddToPool(1000)};
    const CTransactionRef second{pool_node.AddToPool(1200)};
    // The lambda takes the pool's mutex for one reading and releases it on return, so the commands
    // run between readings without this thread holding it.
    const auto mining_order{[&] {
        std::lock_guard lock{pool_node.node.mempool->m_pool_mutex};
        std::vector<Txid> order;
        for (const auto& it : pool_node.node.mempool->GetSortedIterators()) order.push_back(it->GetTx().GetHash());
        return order;
    }};
    // Fees are 1000 and 1200, so `second` leads. The delta of 500 lifts `first` to 1500, and the
    // same reading at the end must come out reversed.
    ASSERT_EQ(mining_order(), (std::vector<Txid>{second->GetHash(), first->GetHash()}));

    // Every answer below must also fit its documented result.
    const DocCheckOn doc_check;
    LogCapture log;
    ASSERT_TRUE(log.started());
    EXPECT_EQ(Prioritise(first, 500, &pool_node.node), "ok");
    // The log shows amounts in coins: 500 / 100000000 = 0.000005. Fee change and new total are
    // equal because this is the first delta for the transaction.
    EXPECT_EQ(log.Count("PrioritiseTransaction: " + first->GetHash().ToString() + " (in mempool) fee += 0.000005, new delta=0.000005"), 1u)
        << (log.lines().empty() ? "" : log.lines().back());

    const UniValue listed{CallMining("getprioritisedtransactions", "[]", &pool_node.node)};
    // `second` has no delta and so must not be listed, although it is in the pool.
    ASSERT_EQ(listed.GetKeys(), (std::vector<std::string>{first->GetHash().ToString()}));
    const UniValue& entry{listed[first->GetHash().ToString()]};
    EXPECT_EQ(entry.GetKeys(), (std::vector<std::string>{"fee_delta", "in_mempool", "modified_fee"}));
    EXPECT_EQ(entry["fee_delta"].GetInt<int64_t>(), 500);
    EXPECT_TRUE(entry["in_mempool"].GetBool());
    EXPECT_EQ(entry["modified_fee"].GetInt<int64_t>(), 1500);
    EXPECT_EQ(mining_order(), (std::vector<Txid>{first->GetHash(), second->GetHash()}));
}

TEST(PrioritiseTransaction, DustOutputRefusedOnlyWhileThePoolRequiresStandard)
{
    mempool_test::TxMaker maker;
    const CTransactionRef dusty{maker.Spend({maker.FreshOutpoint()}, /*outputs=*/1, /*witness=*/false, /*value=*/0)};
    const CTransactionRef clean{maker.Spend({maker.FreshOutpoint()}, /*outputs=*/1, /*witness=*/false, /*value=*/100'000)};
    for (const bool require_standard : {true, false}) {
        // A fresh pool for both settings, so deltas from the first pass cannot affect the count in
        // the second. The two transactions are shared between the passes.
        kernel::MemPoolOptions options;
        options.require_standard = require_standard;
        bilingual_str error;
        node::NodeContext node;
        node.mempool = std::make_unique<CTxMemPool>(options, error);
        mempool_test::AddAll(*node.mempool, {dusty, clean});

        EXPECT_EQ(Prioritise(dusty, 100, &node), require_standard ? "-8: Priority is not supported for transactions with dust outputs." : "ok");
        EXPECT_EQ(Prioritise(clean, 100, &node), "ok");
        // Only what the pool holds is judged: the same dust outside it takes a delta.
        const CTransactionRef absent{maker.Spend({maker.FreshOutpoint()}, 1, false, 0)};
        EXPECT_EQ(Prioritise(absent, 100, &node), "ok");
        // With the standard rule on, the deltas are those of `clean` and `absent`, 2 in total;
        // with it off `dusty` adds a third.
        EXPECT_EQ(CallMining("getprioritisedtransactions", "[]", &node).Size(), require_standard ? 2u : 3u) << "a refusal sets no delta";
    }
}

TEST(PrioritiseTransaction, NoPoolFailsBothCommandsAfterTheArgumentChecks)
{
    node::NodeContext bare;
    // Parentheses matter here: they ask for 64 copies of 'a', a well-formed id, while braces would
    // build a string from a list of characters.
    const std::string txid(64, 'a');
    EXPECT_EQ(Outcome([&] { CallMining("prioritisetransaction", "[\"" + txid + "\", 0, 1]", &bare); }), "-33: Mempool disabled or instance not found");
    // The pool is missing here too, yet the dummy value is what gets reported, so the argument
    // check runs first.
    EXPECT_EQ(Outcome([&] { CallMining("prioritisetransaction", "[\"" + txid + "\", 0.1, 1]", &bare); }),
              "-8: Priority is no longer supported, dummy argument to prioritisetransaction must be 0.");
    EXPECT_EQ(Outcome([&] { CallMining("getprioritisedtransactions", "[]", &bare); }), "-33: Mempool disabled or instance not found");
}

} // namespace
