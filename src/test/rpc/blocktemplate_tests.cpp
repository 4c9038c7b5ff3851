// getblocktemplate over a regtest mining node and a steered mining interface: the template cache
// (mock time, a counting builder), the transaction entries of a pool with dependencies, the limits
// before segregated witness, the long-poll waits with waits that return at once, the main-network
// preconditions and the proposal check's distance from the cache.
#include <rpc/blocktemplate.h>

#include <chain.h>
#include <chainparams.h>
#include <consensus/amount.h>
#include <core_io.h>
#include <crypto/hex_base.h>
#include <interfaces/mining.h>
#include <rpc/mining.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <rpc/util.h>
#include <script/script.h>
#include <serialize.h>
#include <streams.h>
#include <test/util/mining_node.h>
#include <test/util/mock_time.h>
#include <test/util/rpc_error.h>
#include <test/util/txmempool.h>
#include <tx_ser_params.h>
#include <txmempool.h>
#include <util/check.h>
#include <validation.h>

#include <univalue.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <any>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace {

constexpr std::chrono::seconds NOW{1'800'000'000};
const char* const SEGWIT_MESSAGE{"-8: getblocktemplate must be called with the segwit rule set (call with {\"rules\": [\"segwit\"]})"};

/** A template whose signature-operation list is replaced. */
class SigOpsTemplate : public interfaces::BlockTemplate
{
public:
    SigOpsTemplate(std::unique_ptr<interfaces::BlockTemplate> inner, std::vector<int64_t> sigops) : m_inner{std::move(inner)}, m_sigops{std::move(sigops)} {}
    CBlockHeader blockHeader() override { return m_inner->blockHeader(); }
    CBlock templateBlock() override { return m_inner->templateBlock(); }
    std::vector<CAmount> txFees() override { return m_inner->txFees(); }
    std::vector<int64_t> txSigOps() override { return m_sigops; }
    node::CoinbaseTemplate coinbaseTemplate() override { return m_inner->coinbaseTemplate(); }
    std::vector<uint256> coinbaseMerklePath() override { return m_inner->coinbaseMerklePath(); }
    bool submitSolution(uint32_t version, uint32_t timestamp, uint32_t nonce, CTransactionRef coinbase) override
    {
        return m_inner->submitSolution(version, timestamp, nonce, std::move(coinbase));
    }
    std::unique_ptr<interfaces::BlockTemplate> waitNext(node::TemplateWaitOptions options) override { return m_inner->waitNext(options); }
    void interruptWait() override { m_inner->interruptWait(); }

private:
    std::unique_ptr<interfaces::BlockTemplate> m_inner;
    std::vector<int64_t> m_sigops;
};

/** The node's own mining interface with counted builds, an optional failing build and scripted waits. */
class SteeredMining : public interfaces::Mining
{
public:
    explicit SteeredMining(node::NodeContext& node) : real{interfaces::MakeMining(node, /*wait_loaded=*/false)} {}

    std::unique_ptr<interfaces::Mining> real;
    std::optional<bool> test_chain;
    int builds{0};
    std::vector<node::BlockCreateOptions> build_options;
    bool throw_next_build{false};
    /** Runs inside each build, before the real builder. */
    std::function<void()> during_build;
    std::optional<std::vector<int64_t>> sigops;
    struct Wait {
        uint256 watched;
        double timeout_ms;
    };
    std::vector<Wait> waits;
    /** Given the number of the wait from 0; unset: the real wait. */
    std::function<std::optional<interfaces::BlockRef>(size_t)> wait_answer;

    bool isTestChain() override { return test_chain.value_or(real->isTestChain()); }
    bool isInitialBlockDownload() override { return real->isInitialBlockDownload(); }
    std::optional<interfaces::BlockRef> getTip() override { return real->getTip(); }
    std::optional<interfaces::BlockRef> waitTipChanged(uint256 current_tip, node::MillisecondsDouble timeout) override
    {
        waits.push_back({current_tip, timeout.count()});
        if (wait_answer) return wait_answer(waits.size() - 1);
        return real->waitTipChanged(current_tip, timeout);
    }
    std::unique_ptr<interfaces::BlockTemplate> createNewBlock(const node::BlockCreateOptions& options, bool cooldown) override
    {
        ++builds;
        build_options.push_back(options);
        EXPECT_FALSE(cooldown);
        if (during_build) during_build();
        if (std::exchange(throw_next_build, false)) throw std::runtime_error{"builder failed"};
        std::unique_ptr<interfaces::BlockTemplate> made{real->createNewBlock(options, cooldown)};
        if (sigops) return std::make_unique<SigOpsTemplate>(std::move(made), *sigops);
        return made;
    }
    void interruptWaits() override { real->interruptWaits(); }
    bool checkBlock(const CBlock& block, const node::BlockCheckOptions& options, std::string& reason, std::string& debug) override
    {
        return real->checkBlock(block, options, reason, debug);
    }
};

/** A regtest node whose context serves the steered interface, and a template cache of the test's own. */
struct TemplateNode : MiningNode {
    explicit TemplateNode(std::unique_ptr<const CChainParams> params = CChainParams::RegTest({})) : MiningNode{std::move(params)}
    {
        auto steered{std::make_unique<SteeredMining>(node)};
        mining = steered.get();
        node.mining_interface = std::move(steered);
    }

    UniValue Call(const std::string& request_json) { return Call(request_json, cache); }
    UniValue Call(const std::string& request_json, BlockTemplateCache& with)
    {
        JSONRPCRequest request;
        request.context = &node;
        UniValue request_object;
        if (!request_object.Read(request_json)) throw std::invalid_argument{request_json};
        request.params.SetArray();
        request.params.PushBack(request_object);
        return BlockTemplateMethod(with).HandleRequest(request);
    }
    UniValue Template() { return Call(R"({"rules": ["segwit"]})"); }
    /** The compact text of an answer built from nothing, on a cache of its own. */
    std::string FreshTemplateText()
    {
        BlockTemplateCache fresh;
        return Call(R"({"rules": ["segwit"]})", fresh).Write();
    }
    std::string Error(const std::string& request_json) { return RPCErrorText([&] { Call(request_json); }); }

    /** Mines one block without pool transactions on the tip, through the real interface. */
    void MineBlock()
    {
        const std::unique_ptr<interfaces::BlockTemplate> made{mining->real->createNewBlock({.use_mempool = false, .pad_coinbase_script = true}, /*cooldown=*/false)};
        uint64_t tries{DEFAULT_MAX_TRIES};
        std::shared_ptr<const CBlock> solved;
        CHECK_NONFATAL(SearchBlockNonce(chainman(), CHECK_NONFATAL(made)->templateBlock(), tries, solved, /*process_new_block=*/true) && solved);
    }
    CTxMemPool& pool() { return *node.mempool; }

    SteeredMining* mining;
    BlockTemplateCache cache;
};

std::string Hex(const uint256& hash) { return hash.ToHex(); }

} // namespace

TEST(BlockTemplateRequest, NullArgumentIsAnEmptyRequestAndOptionsAreFixed)
{
    TemplateNode node;
    const RPCMethod method{BlockTemplateMethod(node.cache)};
    JSONRPCRequest request;
    request.context = &node.node;
    request.params.SetArray();
    request.params.PushBack(UniValue{});
    EXPECT_EQ(RPCErrorText([&] { method.m_handler(method, request); }), SEGWIT_MESSAGE);
    EXPECT_EQ(node.mining->builds, 0);

    node.Template();
    ASSERT_EQ(node.mining->build_options.size(), 1U);
    const node::BlockCreateOptions& options{node.mining->build_options[0]};
    EXPECT_TRUE(options.use_mempool);
    EXPECT_FALSE(options.block_reserved_weight.has_value());
    EXPECT_EQ(options.coinbase_output_max_additional_sigops, 400U);
    EXPECT_EQ(options.coinbase_output_script, CScript() << OP_TRUE);
    EXPECT_TRUE(options.pad_coinbase_script);
    EXPECT_FALSE(options.test_block_validity);
}

TEST(BlockTemplateCache, ReuseWithinFiveSecondsRebuildAfterAndOnEveryNewTip)
{
    MockTimeScope clock{NOW};
    TemplateNode node;
    const UniValue first{node.Template()};
    EXPECT_EQ(node.mining->builds, 1);
    const uint32_t built_counter{node.pool().TransactionsUpdatedCount()};
    EXPECT_EQ(first["longpollid"].GetStr(), Hex(node.Tip().hash) + std::to_string(built_counter));
    EXPECT_EQ(first["curtime"].GetInt<int64_t>(), NOW.count());
    const CBlock cached{node.cache.block_template->templateBlock()};

    // The pool changed, but the template is 5 seconds old: the cached transactions, a later time.
    node.AddToPool(5000);
    clock.Set(NOW + std::chrono::seconds{5});
    const UniValue reused{node.Template()};
    EXPECT_EQ(node.mining->builds, 1);
    EXPECT_TRUE(reused["transactions"].Empty());
    EXPECT_EQ(reused["curtime"].GetInt<int64_t>(), NOW.count() + 5);
    EXPECT_EQ(reused["longpollid"].GetStr(), first["longpollid"].GetStr()) << "the counter stored at the build";
    const CBlock after{node.cache.block_template->templateBlock()};
    EXPECT_EQ(after.nTime, cached.nTime) << "a request changes its copy only";
    EXPECT_EQ(after.GetHash(), cached.GetHash());

    clock.Set(NOW + std::chrono::seconds{6});
    const UniValue rebuilt{node.Template()};
    EXPECT_EQ(node.mining->builds, 2);
    EXPECT_EQ(rebuilt["transactions"].Size(), 1U);
    EXPECT_EQ(node.cache.template_tx_updates, node.pool().TransactionsUpdatedCount());
    EXPECT_EQ(node.cache.template_time, NOW.count() + 6);

    // An unchanged counter keeps the template however old it is: the clock is not consulted.
    clock.Set(NOW + std::chrono::seconds{1000});
    node.Template();
    EXPECT_EQ(node.mining->builds, 2);

    // A new tip rebuilds at once, even with the counter as stored.
    node.MineBlock();
    node.cache.template_tx_updates = node.pool().TransactionsUpdatedCount();
    const UniValue on_new_tip{node.Template()};
    EXPECT_EQ(node.mining->builds, 3);
    EXPECT_EQ(on_new_tip["previousblockhash"].GetStr(), Hex(node.Tip().hash));
    EXPECT_EQ(on_new_tip["height"].GetInt<int>(), 2);
}

TEST(BlockTemplateCache, CachedAnswerIsTheTextOfAFreshBuildBeforeAndAfterPoolAndTipChanges)
{
    MockTimeScope clock{NOW};
    TemplateNode node;
    mempool_test::TxMaker& maker{node.maker};
    const CTransactionRef parent{maker.Root(/*outputs=*/2)};
    mempool_test::Add(node.pool(), parent, {.fee = 4000, .sigops = 4});
    mempool_test::Add(node.pool(), maker.Spend({COutPoint{parent->GetHash(), 1}}, 1, /*witness=*/true), {.fee = 6000});
    node.AddToPool(2500);

    const auto expect_fresh{[&](const UniValue& answer, size_t transactions, int builds) {
        EXPECT_EQ(node.mining->builds, builds);
        EXPECT_EQ(answer["transactions"].Size(), transactions);
        const std::string text{answer.Write()};
        EXPECT_EQ(text, node.FreshTemplateText());
        // The tree the answer shows writes the same text, compact or indented.
        UniValue parsed;
        ASSERT_TRUE(parsed.Read(text));
        EXPECT_EQ(parsed.Write(), text);
        EXPECT_EQ(answer.Write(2), parsed.Write(2));
    }};
    const UniValue first{node.Template()};
    expect_fresh(first, 3, 1);
    clock.Set(NOW + std::chrono::seconds{3});
    const UniValue cached{node.Template()};
    expect_fresh(cached, 3, 2); // each fresh answer adds a build of its own
    EXPECT_NE(cached["curtime"].GetInt<int64_t>(), first["curtime"].GetInt<int64_t>());

    // A pool change seen after the reuse window, then a new tip (its block leaves the pool as it is).
    node.AddToPool(9000);
    clock.Set(NOW + std::chrono::seconds{10});
    expect_fresh(node.Template(), 4, 4);
    expect_fresh(node.Template(), 4, 5);
    node.MineBlock();
    expect_fresh(node.Template(), 4, 7);
    EXPECT_EQ(node.Template()["height"].GetInt<int>(), 2);
}

TEST(BlockTemplateCache, CounterAndClockAreReadBeforeTheBuildAndAFailedBuildLeavesItEmpty)
{
    MockTimeScope clock{NOW};
    TemplateNode node;
    const uint32_t before{node.pool().TransactionsUpdatedCount()};
    node.mining->during_build = [&] {
        node.pool().AddTransactionsUpdated(1);
        clock.Set(NOW + std::chrono::seconds{3});
    };
    const UniValue first{node.Template()};
    node.mining->during_build = nullptr;
    EXPECT_EQ(first["longpollid"].GetStr(), Hex(node.Tip().hash) + std::to_string(before));
    EXPECT_EQ(node.cache.template_time, NOW.count());
    // The counter moved during the build; 6 seconds after the time taken before it, it rebuilds.
    clock.Set(NOW + std::chrono::seconds{6});
    node.Template();
    EXPECT_EQ(node.mining->builds, 2);

    node.MineBlock();
    node.mining->throw_next_build = true;
    EXPECT_THROW(node.Template(), std::runtime_error);
    EXPECT_EQ(node.cache.pindexPrev, nullptr);
    const UniValue next{node.Template()};
    EXPECT_EQ(node.mining->builds, 4);
    EXPECT_EQ(next["previousblockhash"].GetStr(), Hex(node.Tip().hash));
    EXPECT_NE(node.cache.pindexPrev, nullptr);
}

TEST(BlockTemplateTransactions, DependsFeesSigOpsWeightsAndCoinbaseValue)
{
    TemplateNode node;
    mempool_test::TxMaker& maker{node.maker};
    const CTransactionRef a{maker.Root(/*outputs=*/3)};
    const CTransactionRef b{maker.Spend({COutPoint{a->GetHash(), 0}}, 1, /*witness=*/true)};
    const CTransactionRef c{maker.Spend({COutPoint{a->GetHash(), 1}, COutPoint{a->GetHash(), 2}, maker.FreshOutpoint()}, 1)};
    const std::map<Txid, std::pair<CAmount, int64_t>> added{{a->GetHash(), {3000, 4}}, {b->GetHash(), {5000, 8}}, {c->GetHash(), {7000, 12}}};
    for (const CTransactionRef& tx : {a, b, c}) {
        const auto& [fee, sigops]{added.at(tx->GetHash())};
        mempool_test::Add(node.pool(), tx, {.fee = fee, .sigops = sigops});
    }

    const UniValue answer{node.Template()};
    const std::vector<UniValue>& entries{answer["transactions"].GetValues()};
    ASSERT_EQ(entries.size(), 3U);
    const CBlock block{node.cache.block_template->templateBlock()};
    const std::vector<CAmount> fees{node.cache.block_template->txFees()};
    const std::vector<int64_t> sigops{node.cache.block_template->txSigOps()};
    EXPECT_EQ(entries[0]["txid"].GetStr(), a->GetHash().ToUint256().ToHex()) << "a parent comes first";
    CAmount fee_sum{0};
    for (size_t i{0}; i < entries.size(); ++i) {
        const CTransaction& tx{*block.vtx[i + 1]};
        const UniValue& entry{entries[i]};
        SCOPED_TRACE(i);
        EXPECT_EQ(entry.GetKeys(), (std::vector<std::string>{"data", "txid", "hash", "depends", "fee", "sigops", "weight"}));
        EXPECT_EQ(entry["data"].GetStr(), EncodeHexTransaction(tx));
        EXPECT_EQ(entry["txid"].GetStr(), tx.GetHash().ToUint256().ToHex());
        EXPECT_EQ(entry["hash"].GetStr(), tx.GetWitnessHash().ToUint256().ToHex());
        EXPECT_EQ(entry["fee"].GetInt<CAmount>(), fees[i]);
        EXPECT_EQ(entry["fee"].GetInt<CAmount>(), added.at(tx.GetHash()).first);
        EXPECT_EQ(entry["sigops"].GetInt<int64_t>(), sigops[i]);
        EXPECT_EQ(entry["sigops"].GetInt<int64_t>(), added.at(tx.GetHash()).second);
        const int64_t weight{static_cast<int64_t>(3 * GetSerializeSize(TX_SER_NO_WITNESS(tx)) + GetSerializeSize(TX_SER_WITH_WITNESS(tx)))};
        EXPECT_EQ(entry["weight"].GetInt<int64_t>(), weight);
        std::vector<int> depends;
        for (const UniValue& position : entry["depends"].GetValues()) depends.push_back(position.GetInt<int>());
        const std::vector<int> expected{tx.GetHash() == a->GetHash()   ? std::vector<int>{}
                                        : tx.GetHash() == b->GetHash() ? std::vector<int>{1}
                                                                       : std::vector<int>{1, 1}};
        EXPECT_EQ(depends, expected) << "outside inputs add nothing, two outputs of one parent add it twice";
        fee_sum += fees[i];
    }
    EXPECT_NE(entries[1]["hash"].GetStr(), entries[1]["txid"].GetStr()) << (entries[1]["txid"].GetStr() == b->GetHash().ToUint256().ToHex() ? "b" : "c");
    EXPECT_EQ(answer["coinbasevalue"].GetInt<CAmount>(), 50 * COIN + fee_sum);
}

TEST(BlockTemplateTransactions, BeforeSegwitSigOpsAndLimitsAreQuartered)
{
    CChainParams::RegTestOptions options;
    options.activationHeights[Consensus::DEPLOYMENT_SEGWIT] = 10;
    TemplateNode node{CChainParams::RegTest(options)};
    node.AddToPool(2000);
    mempool_test::Add(node.pool(), node.maker.Root(), {.fee = 3000, .sigops = 8});
    const UniValue answer{node.Template()};
    ASSERT_EQ(answer["transactions"].Size(), 2U);
    std::vector<int64_t> shown;
    for (const UniValue& entry : answer["transactions"].GetValues()) shown.push_back(entry["sigops"].GetInt<int64_t>());
    std::vector<int64_t> expected{node.cache.block_template->txSigOps()};
    for (int64_t& cost : expected) cost /= 4;
    EXPECT_EQ(shown, expected);
    EXPECT_NE(std::find(shown.begin(), shown.end(), 2), shown.end()) << "a cost of 8 is shown as 2";
    EXPECT_EQ(answer["sigoplimit"].GetInt<int>(), 20000);
    EXPECT_EQ(answer["sizelimit"].GetInt<int>(), 1000000);
    size_t position;
    EXPECT_FALSE(answer.FindKey("weightlimit", position));

    // A cost that is no multiple of 4 cannot be shown in legacy units.
    node.mining->sigops = std::vector<int64_t>{9, 4};
    node.MineBlock();
    try {
        node.Template();
        ADD_FAILURE() << "no error";
    } catch (const NonFatalCheckError& e) {
        EXPECT_NE(std::string{e.what()}.find("nTxSigOps % WITNESS_SCALE_FACTOR == 0"), std::string::npos) << e.what();
    }
}

TEST(BlockTemplateNetwork, MainNetworkWithoutConnectionManagerAnswersMinus31AndProposalsStillWork)
{
    TemplateNode node{CChainParams::Main()};
    EXPECT_FALSE(node.mining->isTestChain());
    EXPECT_EQ(node.Error(R"({"rules": ["segwit"]})"), "-31: Error: Peer-to-peer functionality missing or disabled");
    EXPECT_EQ(node.Error(R"({})"), "-31: Error: Peer-to-peer functionality missing or disabled") << "before the rule checks";
    EXPECT_EQ(node.mining->builds, 0);

    // The proposal branch comes before the main-network checks.
    EXPECT_EQ(node.Error(R"({"mode": "proposal", "data": "zz"})"), "-22: Block decode failed");

    // Test networks ask for no connection manager at all.
    node.mining->test_chain = true;
    EXPECT_EQ(node.Template()["height"].GetInt<int>(), 1);
}

TEST(BlockTemplateProposal, NeverTouchesTheCache)
{
    MockTimeScope clock{NOW};
    TemplateNode node;
    node.MineBlock();
    const CBlock tip_block{[&] {
        CBlock block;
        std::lock_guard lock{cs_main};
        CHECK_NONFATAL(node.chainman().m_blockman.ReadBlock(block, *node.chainman().ActiveTip()));
        return block;
    }()};
    DataStream stream;
    stream << TX_SER_WITH_WITNESS(tip_block);
    const std::string proposal{R"({"mode": "proposal", "data": ")" + HexEncode(std::span{reinterpret_cast<const uint8_t*>(stream.data()), stream.size()}) + R"("})"};

    EXPECT_EQ(node.Call(proposal).GetStr(), "duplicate");
    EXPECT_EQ(node.cache.pindexPrev, nullptr) << "an empty cache stays empty";
    EXPECT_EQ(node.cache.block_template, nullptr);

    node.Template();
    const BlockTemplateCache& cache{node.cache};
    const auto* held{cache.block_template.get()};
    const auto* prev{cache.pindexPrev};
    const uint32_t counter{cache.template_tx_updates};
    clock.Set(NOW + std::chrono::seconds{60});
    node.AddToPool(1000);
    EXPECT_EQ(node.Call(proposal).GetStr(), "duplicate");
    EXPECT_EQ(node.mining->builds, 1);
    EXPECT_EQ(cache.block_template.get(), held);
    EXPECT_EQ(cache.pindexPrev, prev);
    EXPECT_EQ(cache.template_tx_updates, counter);
    EXPECT_EQ(cache.template_time, NOW.count());
}

namespace {

/**
 * The long-poll cases with waits that answer at once. They need a running RPC server, which a
 * process cannot switch off again, so they run in a child process of their own.
 */
void RunLongPollCases()
{
    StartRPC();
    TemplateNode node;
    node.pool().AddTransactionsUpdated(1);
    const uint256 tip{node.Tip().hash};
    const uint256 elsewhere{uint256::FromHex(std::string(64, 'a')).value()};
    // The first answer keeps the watched tip; the second reports another tip, which ends the poll.
    node.mining->wait_answer = [&](size_t i) -> std::optional<interfaces::BlockRef> {
        if (i == 0) return interfaces::BlockRef{tip, 0};
        return interfaces::BlockRef{elsewhere, 0};
    };
    const auto waits_for{[&](const std::string& request) {
        node.mining->waits.clear();
        const std::string error{node.Error(request)};
        EXPECT_EQ(error, "no error") << request;
        std::vector<double> timeouts;
        for (const SteeredMining::Wait& wait : node.mining->waits) {
            EXPECT_EQ(wait.watched, tip) << request;
            timeouts.push_back(wait.timeout_ms);
        }
        return timeouts;
    }};
    const std::string counter{std::to_string(node.pool().TransactionsUpdatedCount())};
    const std::string tip_hex{Hex(tip)};
    const auto request{[](const std::string& longpollid) { return R"({"rules": ["segwit"], "longpollid": )" + longpollid + "}"; }};

    // The current id: both waits, the second with 10 seconds.
    EXPECT_EQ(waits_for(request('"' + tip_hex + counter + '"')), (std::vector<double>{60000, 10000}));
    // Another counter ends the poll after the first wait has returned, not before it.
    EXPECT_EQ(waits_for(request('"' + tip_hex + "999" + '"')), std::vector<double>{60000});
    // The counter text: trimmed, saturated at the 64-bit limit and cut to its low 32 bits.
    const uint64_t wrapped{(uint64_t{1} << 32) + std::stoull(counter)};
    EXPECT_EQ(waits_for(request('"' + tip_hex + " " + std::to_string(wrapped) + "x\"")), (std::vector<double>{60000, 10000}));
    EXPECT_EQ(waits_for(request('"' + tip_hex + '"')), std::vector<double>{60000}) << "64 characters watch counter 0";
    // A number watches the tip and the cached counter: 0 before the first build, the stored one after it.
    node.cache.template_tx_updates = 0;
    node.cache.pindexPrev = nullptr;
    EXPECT_EQ(waits_for(request("7")), std::vector<double>{60000});
    EXPECT_EQ(waits_for(request(R"({"any": 1})")), (std::vector<double>{60000, 10000})) << "the build of the last call stored the counter";
    // The counter saturates at 2^63 - 1, whose low 32 bits are all ones.
    node.pool().AddTransactionsUpdated(static_cast<uint32_t>(0xFFFFFFFF - node.pool().TransactionsUpdatedCount()));
    EXPECT_EQ(waits_for(request('"' + tip_hex + "99999999999999999999999\"")), (std::vector<double>{60000, 10000}));

    // A missing segwit rule is reported after the wait.
    node.mining->waits.clear();
    EXPECT_EQ(node.Error(R"({"longpollid": 1})"), SEGWIT_MESSAGE);
    EXPECT_EQ(node.mining->waits.size(), 1U);

    // A wait that returns nothing stops the poll; the answer is a template while the server runs.
    node.mining->wait_answer = [](size_t) { return std::nullopt; };
    EXPECT_EQ(waits_for(request('"' + tip_hex + counter + '"')), std::vector<double>{60000});

    // Once the server is stopped no wait starts and the poll fails.
    InterruptRPC();
    node.mining->waits.clear();
    EXPECT_EQ(node.Error(request('"' + tip_hex + '"')), "-9: Shutting down");
    EXPECT_TRUE(node.mining->waits.empty());
    EXPECT_EQ(node.Error(R"({"rules": ["segwit"]})"), "no error") << "no long poll, no server check";
    std::exit(::testing::Test::HasFailure() ? 1 : 0);
}

} // namespace

TEST(BlockTemplateLongPollDeathTest, WaitsCountersAndShutdown)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(RunLongPollCases(), ::testing::ExitedWithCode(0), "");
}
