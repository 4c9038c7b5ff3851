// The mining interface over a real regtest chain-state manager in a temporary directory: its
// factory and the start-up wiring, the tip and its waits, template creation with its options and
// cool-down, the template accessors, solution submission, the wait for a better template, block
// checks, and callers on several threads sharing one template.
#include <interfaces/mining.h>

#include <arith_uint256.h>
#include <chain.h>
#include <common/args.h>
#include <consensus/merkle.h>
#include <consensus/validation.h>
#include <hash.h>
#include <init.h>
#include <interfaces/init.h>
#include <kernel/caches.h>
#include <kernel/chainparams.h>
#include <kernel/mempool_options.h>
#include <node/chainstate.h>
#include <node/context.h>
#include <node/kernel_notifications.h>
#include <node/miner.h>
#include <node/types.h>
#include <node/warnings.h>
#include <pow.h>
#include <test/util/file_helpers.h>
#include <test/util/mining_node.h>
#include <test/util/node_args.h>
#include <test/util/test_chain.h>
#include <test/util/txmempool.h>
#include <txmempool.h>
#include <util/chaintype.h>
#include <util/signalinterrupt.h>
#include <validation.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using interfaces::BlockRef;
using node::MillisecondsDouble;

namespace {

/** Long enough for a started thread to reach its wait on a loaded machine. */
constexpr auto SETTLE{200ms};
/** Bounds a wait that must end, so a fault fails the test instead of hanging it. */
constexpr auto WITHIN{20s};

// Asks a future whether its result is there, without taking it, so the caller can still call get()
// once. A true answer comes as soon as the result arrives, while a false one costs the whole of
// `within`; negative checks therefore use short spans such as SETTLE and positive ones the
// generous WITHIN. The futures here come from std::launch::async, so they are not deferred.
template <typename T>
bool Ready(const std::future<T>& future, std::chrono::milliseconds within = 50ms)
{
    return future.wait_for(within) == std::future_status::ready;
}

/** Default options, with the zero byte that lets a coinbase at heights 1 to 16 reach the minimum script length. */
node::BlockCreateOptions Padded()
{
    node::BlockCreateOptions options;
    // At height 1 the height push in the coinbase script is the single byte OP_1, while consensus
    // asks for a script of at least two bytes. The chains here start at genesis, so their first
    // blocks need the extra byte.
    options.pad_coinbase_script = true;
    return options;
}

/** The template's block with the given coinbase and header fields in place. */
CBlock Solved(interfaces::BlockTemplate& block_template, const CTransactionRef& coinbase, uint32_t version, uint32_t time, uint32_t nonce)
{
    // The changes go into a copy, so trying a nonce leaves the template as it was. The header hash
    // covers the coinbase through the merkle root, so a nonce found for this block holds only if
    // submitSolution() is later given the same coinbase, version and time.
    CBlock block{block_template.templateBlock()};
    node::SetCoinbaseAndHeader(block, coinbase, version, time, nonce);
    return block;
}

/** The first nonce from `start` under which the template, with its own coinbase, meets its target. */
uint32_t GrindNonce(interfaces::BlockTemplate& block_template, const Consensus::Params& consensus, uint32_t start = 0)
{
    const CBlock base{block_template.templateBlock()};
    // The search has no upper bound. It relies on regtest's very easy target, which about every
    // second hash meets, so it ends after a few tries; each try copies the whole block through
    // Solved(), which would be far too slow against a real target.
    uint32_t nonce{start};
    while (!CheckProofOfWork(Solved(block_template, base.vtx[0], static_cast<uint32_t>(base.nVersion), base.nTime, nonce).GetHash(), base.nBits, consensus)) ++nonce;
    return nonce;
}

/** Submits the template with its own coinbase and a ground nonce; the block's hash. */
uint256 SubmitGround(interfaces::BlockTemplate& block_template, const Consensus::Params& consensus)
{
    // The block is read before the submission, because submitSolution() rewrites the template.
    // Both the submission and the returned hash are worked out from this one copy, so they
    // describe the same block.
    const CBlock base{block_template.templateBlock()};
    const uint32_t nonce{GrindNonce(block_template, consensus)};
    // A refused block is recorded as a test failure but does not stop the function: the hash still
    // comes back, so a later comparison with the tip fails as well.
    EXPECT_TRUE(block_template.submitSolution(static_cast<uint32_t>(base.nVersion), base.nTime, nonce, base.vtx[0]));
    return Solved(block_template, base.vtx[0], static_cast<uint32_t>(base.nVersion), base.nTime, nonce).GetHash();
}

/** A mining object over a loaded regtest node that has left initial download. */
struct MinedNode : MiningNode {
    // Built after the MiningNode base, whose node context it works on, and before the constructor
    // body, where MineOne() needs it. Members are destroyed before the base, so the mining object
    // is gone before the node it refers to.
    std::unique_ptr<interfaces::Mining> mining{interfaces::MakeMining(node, /*wait_loaded=*/false)};
    const Consensus::Params& consensus{chainman().GetConsensus()};

    // Mining block 1 also replaces genesis, whose time is years old, with a tip of the current
    // time. Regtest allows minimum-difficulty blocks, so on the genesis tip waitNext() would
    // return a fresh template because of the tip's age, and the tests that expect it to keep
    // waiting would fail.
    MinedNode(std::unique_ptr<const CChainParams> params = CChainParams::RegTest({})) : MiningNode{std::move(params)} { MineOne(); }

    /** Options without the validity test: the pool's transactions spend made-up coins. */
    static node::BlockCreateOptions Unchecked()
    {
        node::BlockCreateOptions options{Padded()};
        options.test_block_validity = false;
        return options;
    }
    std::unique_ptr<interfaces::BlockTemplate> Template(const node::BlockCreateOptions& options = Padded())
    {
        std::unique_ptr<interfaces::BlockTemplate> block_template{mining->createNewBlock(options, /*cooldown=*/false)};
        // Throws instead of using an ASSERT macro, since those return without a value and cannot
        // be used in a function that returns one. Callers can therefore dereference the result
        // without a check. With cooldown off, the call above does not wait for headers or initial
        // download.
        if (!block_template) throw std::runtime_error{"no template"};
        return block_template;
    }
    /** A block on the tip through a template without pool transactions; the new tip. */
    BlockRef MineOne()
    {
        node::BlockCreateOptions options{Padded()};
        // The validity test stays on here, and AddToPool() spends coins that do not exist, so a
        // pool transaction in the block would make template creation throw. Leaving the pool out
        // lets a test mine at any time, whatever it has staged.
        options.use_mempool = false;
        // The temporary template lives until the end of this statement, which covers the whole
        // submission. The tip is read afterwards, so the return value is what the node accepted
        // and not what was meant to be mined.
        SubmitGround(*Template(options), consensus);
        return Tip();
    }
};

/** Regtest whose minimum chain work genesis falls short of: the node stays in initial download until block 1. */
std::unique_ptr<const CChainParams> RegTestBelowMinimumWork()
{
    return ChangedRegTest([](CChainParams& p) {
        arith_uint256 target;
        target.SetFromCompact(p.genesis.nBits);
        // ~target / (target + 1) + 1 is the work of one block, written so that 2^256 need not fit
        // in 256 bits; adding 2 instead of 1 asks for one unit more. For regtest the quotient is
        // 1: genesis has work 2, the minimum becomes 3, and block 1 brings the total to 4.
        p.consensus.nMinimumChainWork = ArithToUint256((~target / (target + 1)) + 2);
    });
}

// Factory and start-up wiring.

TEST(MakeMining, WithoutWaitingReturnsAtOnce)
{
    node::NodeContext bare;
    // Nothing in the context is filled in, so this passes only if the factory without waiting does
    // no more than keep the pointer.
    const std::unique_ptr<interfaces::Mining> mining{interfaces::MakeMining(bare, /*wait_loaded=*/false)};
    ASSERT_NE(mining, nullptr);
    EXPECT_EQ(mining->context(), &bare);
}

TEST(MakeMining, WaitsForTheLoadedChainStateOrShutdown)
{
    // Both ways out of the factory's wait are tried: the chain state becoming ready, which gives
    // an object, and a shutdown before that, which gives null.
    for (const bool shutdown_first : {false, true}) {
        SCOPED_TRACE(shutdown_first);
        MiningNode node{CChainParams::RegTest({}), /*load=*/false};
        auto made{std::async(std::launch::async, [&] { return interfaces::MakeMining(node.node, /*wait_loaded=*/true); })};
        // A tip alone is not enough: the chain state must be loaded.
        ChangeAndWake(node.notifications, [&] { node.notifications.m_last_tip = node.node.chainman->GetParams().genesis.GetHash(); });
        // The wake-up above made the factory look at its condition again with a tip set but
        // m_chainstate_ready still false, so still waiting here shows that the flag is what
        // counts.
        EXPECT_FALSE(Ready(made, SETTLE));
        if (shutdown_first) {
            node.Shutdown();
        } else {
            ChangeAndWake(node.notifications, [&] { node.notifications.m_chainstate_ready = true; });
        }
        ASSERT_TRUE(Ready(made, WITHIN));
        const std::unique_ptr<interfaces::Mining> mining{made.get()};
        EXPECT_EQ(mining == nullptr, shutdown_first);
    }
}

TEST(MakeMiningDeathTest, WaitingNeedsNotificationsAndShutdownSignal)
{
    // EXPECT_DEATH runs the block in a child process and looks for the text in its error output,
    // so the abort does not end the test program.
    EXPECT_DEATH(
        {
            node::NodeContext bare;
            interfaces::MakeMining(bare, /*wait_loaded=*/true);
        },
        "context.notifications");
    // Notifications are added this time so that the first requirement is met and the check reaches
    // the missing shutdown signal.
    EXPECT_DEATH(
        {
            node::NodeContext bare;
            AddNotifications(bare);
            interfaces::MakeMining(bare, /*wait_loaded=*/true);
        },
        "context.shutdown_signal");
}

TEST(MakeMining, StartUpKeepsOneThatNeverWaits)
{
    MiningNode node{CChainParams::RegTest({}), /*load=*/false};
    // The chain state is not loaded and nobody in this test will mark it ready, so a start-up that
    // waited for it would not finish. Running it on another thread turns that into a failed check
    // after WITHIN.
    auto started{std::async(std::launch::async, [&] { return AppInitNodeInterfaces(node.node); })};
    ASSERT_TRUE(Ready(started, WITHIN));
    EXPECT_TRUE(started.get());
    ASSERT_NE(node.node.mining_interface, nullptr);
    EXPECT_EQ(node.node.mining_interface->context(), &node.node);
}

/** The daemon's makeMining waits for the loaded chain state; run in a child (the init object wires the process). */
[[noreturn]] void DaemonMakeMiningWaitsForTheLoadedChainState()
{
    node::NodeContext node;
    const std::unique_ptr<interfaces::Init> init{interfaces::MakeDaemonInit(node)};
    node::KernelNotifications& notifications{AddNotifications(node)};
    auto made{std::async(std::launch::async, [&] { return init->makeMining(); })};
    const bool waited{!Ready(made, SETTLE)};
    ChangeAndWake(notifications, [&] { notifications.m_chainstate_ready = true; });
    // get() is reached only when the result is there, so a factory that does not come back gives
    // false instead of blocking the child.
    const bool made_one{Ready(made, WITHIN) && made.get() != nullptr};
    // The exit code carries the result to the parent, which does not see checks that fail in the
    // child. _Exit() skips destructors and exit handlers, so neither the process-wide set-up nor a
    // thread still waiting in `made` can hold up the end.
    std::_Exit(waited && made_one ? 0 : 1);
}

TEST(MakeMining, DaemonInitObjectWaitsForTheLoadedChainState)
{
    EXPECT_EXIT(DaemonMakeMiningWaitsForTheLoadedChainState(), ::testing::ExitedWithCode(0), "");
}

// The tip.

TEST(MiningInterface, TestChainFollowsTheChainType)
{
    struct Case {
        std::unique_ptr<const CChainParams> params;
        bool test_chain;
    };
    // Case holds a unique_ptr and cannot be copied, which rules out filling the vector from an
    // initializer list. For the same reason the loop takes each case by non-const reference and
    // moves the parameters out.
    std::vector<Case> cases;
    cases.push_back({CChainParams::Main(), false});
    cases.push_back({CChainParams::TestNet4(), true});
    cases.push_back({CChainParams::RegTest({}), true});
    for (Case& c : cases) {
        // Read before the next line moves the parameters away; afterwards c.params is null.
        const std::string name{ChainTypeName(c.params->chainType)};
        MiningNode node{std::move(c.params), /*load=*/false};
        EXPECT_EQ(interfaces::MakeMining(node.node, false)->isTestChain(), c.test_chain) << name;
    }
}

TEST(MiningInterface, TipAndInitialDownload)
{
    {
        MiningNode empty{CChainParams::RegTest({}), /*load=*/false};
        EXPECT_EQ(interfaces::MakeMining(empty.node, false)->getTip(), std::nullopt);
    }
    // A plain MiningNode, because MinedNode mines block 1 in its constructor and that would
    // already end the initial download this test wants to see.
    MiningNode node{RegTestBelowMinimumWork()};
    const std::unique_ptr<interfaces::Mining> mining{interfaces::MakeMining(node.node, false)};
    EXPECT_EQ(mining->getTip(), (BlockRef{node.node.chainman->GetParams().genesis.GetHash(), 0}));
    // Genesis has too little work: the node is still catching up until block 1 arrives.
    EXPECT_TRUE(mining->isInitialBlockDownload());
    node::BlockCreateOptions options{Padded()};
    options.use_mempool = false;
    // With cooldown off a template is given even during initial download, which is how block 1
    // gets mined. Its work lifts the chain over the minimum, so both the tip and the download
    // state change with this one submission.
    const uint256 mined{SubmitGround(*mining->createNewBlock(options, /*cooldown=*/false), node.chainman().GetConsensus())};
    EXPECT_EQ(mining->getTip(), (BlockRef{mined, 1}));
    EXPECT_FALSE(mining->isInitialBlockDownload());
}

TEST(MiningInterface, WaitTipChangedReturnsTheTipOnTimeoutChangeOrNothingOnInterrupt)
{
    MinedNode node;
    const BlockRef tip{node.Tip()};
    // A tip is already known, so a negative timeout does not wait at all. Running out of time
    // gives the unchanged tip; an empty result is kept for interrupts and shutdown, and callers
    // must compare hashes to learn whether the tip moved.
    EXPECT_EQ(node.mining->waitTipChanged(tip.hash, MillisecondsDouble{-1}), tip);

    const auto start{std::chrono::steady_clock::now()};
    EXPECT_EQ(node.mining->waitTipChanged(tip.hash, MillisecondsDouble{50}), tip);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);

    auto waiting{std::async(std::launch::async, [&] { return node.mining->waitTipChanged(tip.hash); })};
    EXPECT_FALSE(Ready(waiting, SETTLE));
    const BlockRef next{node.MineOne()};
    ASSERT_TRUE(Ready(waiting, WITHIN));
    EXPECT_EQ(waiting.get(), next);

    // An interrupt given before the wait ends exactly that wait.
    node.mining->interruptWaits();
    EXPECT_EQ(node.mining->waitTipChanged(next.hash), std::nullopt);
    // Had the interrupt not been used up by the wait above, this call would give nothing instead
    // of the tip.
    EXPECT_EQ(node.mining->waitTipChanged(next.hash, MillisecondsDouble{0}), next);

    // And one given from another thread during the wait.
    waiting = std::async(std::launch::async, [&] { return node.mining->waitTipChanged(next.hash); });
    EXPECT_FALSE(Ready(waiting, SETTLE));
    node.mining->interruptWaits();
    ASSERT_TRUE(Ready(waiting, WITHIN));
    EXPECT_EQ(waiting.get(), std::nullopt);

    waiting = std::async(std::launch::async, [&] { return node.mining->waitTipChanged(next.hash); });
    EXPECT_FALSE(Ready(waiting, SETTLE));
    // Shutdown comes last because, unlike an interrupt, it is not used up: the waits after it
    // would end at once too.
    node.Shutdown();
    ASSERT_TRUE(Ready(waiting, WITHIN));
    EXPECT_EQ(waiting.get(), std::nullopt);
}

// Template creation.

TEST(MiningInterface, ReservedWeightHasAFloor)
{
    MinedNode node;
    node::BlockCreateOptions options{Padded()};
    options.block_reserved_weight = 1999;
    try {
        node.mining->createNewBlock(options, /*cooldown=*/false);
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "block_reserved_weight (1999) must be at least 2000 weight units");
    }
    // 2000 is the lowest value taken and 1999 the highest refused, so the two calls pin the limit
    // from both sides.
    options.block_reserved_weight = 2000;
    EXPECT_NE(node.mining->createNewBlock(options, /*cooldown=*/false), nullptr);
}

TEST(MiningInterface, AssemblerOptionsTakeTheCallersFieldsThenTheCommandLine)
{
    node::BlockCreateOptions create;
    create.use_mempool = false;
    create.coinbase_output_max_additional_sigops = 123;
    create.coinbase_output_script = CScript() << OP_2;
    create.pad_coinbase_script = true;
    create.test_block_validity = false;
    const std::vector<std::string> all_options{"-blockmaxweight=3000000", "-blockmintxfee=0.00002", "-printpriority", "-blockreservedweight=5000"};
    struct Case {
        std::vector<std::string> command_line;
        std::optional<size_t> reserved_given;
        size_t max_weight;
        CAmount fee_per_kvb;
        bool print;
        std::optional<size_t> reserved;
    };
    // The first row shows the defaults, the second the command line, the third a caller's value
    // winning over it: 3000 given by the caller beats -blockreservedweight=5000. The fee option is
    // in coins per 1,000 vB, so 0.00002 becomes 2000 base units.
    for (const Case& c : std::vector<Case>{
             {{}, std::nullopt, 4'000'000, 1, false, std::nullopt},
             {all_options, std::nullopt, 3'000'000, 2000, true, 5000},
             {all_options, 3000, 3'000'000, 2000, true, 3000},
         }) {
        SCOPED_TRACE(c.command_line.size());
        // Each case gets its own ArgsManager, so that options set for one row cannot carry over
        // into the next.
        ArgsManager args;
        FillNodeArgs(args, c.command_line);
        create.block_reserved_weight = c.reserved_given;
        const node::BlockAssembler::Options options{node::AssemblerOptions(create, args)};
        EXPECT_FALSE(options.use_mempool);
        EXPECT_EQ(options.coinbase_max_additional_sigops, 123u);
        EXPECT_EQ(options.coinbase_output_script, CScript() << OP_2);
        EXPECT_TRUE(options.dummy_extranonce);
        EXPECT_FALSE(options.check_block_validity);
        EXPECT_EQ(options.max_block_weight, c.max_weight);
        EXPECT_EQ(options.min_block_feerate.Fee(), c.fee_per_kvb);
        EXPECT_EQ(options.min_block_feerate.Size(), 1000);
        EXPECT_EQ(options.print_modified_fee, c.print);
        // With neither source giving a reserved weight the field stays empty; this step puts no
        // default in its place.
        EXPECT_EQ(options.block_reserved_weight, c.reserved);
    }
}

TEST(MiningInterface, TemplatesTakeTheNodesCommandLine)
{
    MinedNode node;
    const CTransactionRef tx{node.AddToPool(5000)};
    EXPECT_EQ(node.Template(MinedNode::Unchecked())->templateBlock().vtx.size(), 2u);
    // A minimum fee rate of one coin per 1,000 vB: the pool transaction pays far too little.
    FillNodeArgs(node.args, {"-blockmintxfee=1"});
    // The mining object was made before the option was set, so this shows that the command line is
    // read when a template is created and not once in the factory.
    const std::unique_ptr<interfaces::BlockTemplate> current{node.Template(MinedNode::Unchecked())};
    EXPECT_EQ(current->templateBlock().vtx.size(), 1u);
    // The template on the next tip is built with the same options.
    const BlockRef tip{node.MineOne()};
    // MAX_MONEY as the threshold switches off the fee comparison, so the template returned here is
    // due to the block just mined.
    const std::unique_ptr<interfaces::BlockTemplate> next{current->waitNext({.timeout = MillisecondsDouble{20'000}, .fee_threshold = MAX_MONEY})};
    ASSERT_NE(next, nullptr);
    const CBlock block{next->templateBlock()};
    EXPECT_EQ(block.hashPrevBlock, tip.hash);
    EXPECT_EQ(block.vtx.size(), 1u);
    // The transaction is still in the pool, so the fee rate kept it out of the template, not its
    // removal from the pool.
    EXPECT_EQ(node.node.mempool->size(), 1u);
}

TEST(MiningInterface, AssemblerErrorsComeOutAsExceptions)
{
    MinedNode node;
    // Made while the pool is still empty, since its own validity test must pass. It keeps that
    // test switched on, and waitNext() below builds its new template with the same options.
    const std::unique_ptr<interfaces::BlockTemplate> current{node.Template()};
    // Its inputs are made up: a block holding it fails the validity test.
    node.AddToPool(5000);
    const auto expect_validity_error{[](auto make) {
        try {
            const std::unique_ptr<interfaces::BlockTemplate> made{make()};
            ADD_FAILURE() << "no error, template " << (made ? "made" : "null");
        } catch (const std::runtime_error& e) {
            // rfind() from position 0 compares the beginning of the text only, so whatever the
            // validity state adds after the reason does not matter.
            EXPECT_EQ(std::string{e.what()}.rfind("TestBlockValidity failed: bad-txns-inputs-missingorspent", 0), 0u) << e.what();
        }
    }};
    expect_validity_error([&] { return node.mining->createNewBlock(Padded(), /*cooldown=*/false); });
    // Any fee rise counts, so the first round builds a template.
    expect_validity_error([&] { return current->waitNext({.timeout = MillisecondsDouble{5000}, .fee_threshold = 1}); });
}

TEST(MiningInterface, TemplateTakesThePoolOnlyWhenAsked)
{
    MinedNode node;
    const CTransactionRef tx{node.AddToPool(5000)};
    node::BlockCreateOptions options{MinedNode::Unchecked()};
    const CBlock with_pool{node.Template(options)->templateBlock()};
    ASSERT_EQ(with_pool.vtx.size(), 2u);
    EXPECT_EQ(with_pool.vtx[1]->GetHash(), tx->GetHash());
    options.use_mempool = false;
    EXPECT_EQ(node.Template(options)->templateBlock().vtx.size(), 1u);
}

TEST(MiningInterface, CooldownWaitsOutInitialDownloadUntilInterrupted)
{
    MiningNode node{RegTestBelowMinimumWork()};
    const std::unique_ptr<interfaces::Mining> mining{interfaces::MakeMining(node.node, false)};
    ASSERT_TRUE(mining->isInitialBlockDownload());
    EXPECT_NE(mining->createNewBlock(Padded(), /*cooldown=*/false), nullptr);
    auto cooling{std::async(std::launch::async, [&] { return mining->createNewBlock(Padded(), /*cooldown=*/true); })};
    // Several one-second rounds go by without a template.
    EXPECT_FALSE(Ready(cooling, 2500ms));
    mining->interruptWaits();
    ASSERT_TRUE(Ready(cooling, WITHIN));
    // An interrupted cooldown gives null and not an exception, so callers of createNewBlock() with
    // cooldown on have to check the pointer.
    EXPECT_EQ(cooling.get(), nullptr);
    // The interrupt was consumed: a later wait runs to its timeout.
    EXPECT_EQ(mining->waitTipChanged(node.Tip().hash, MillisecondsDouble{0}), node.Tip());
}

TEST(MiningInterface, CooldownWaitsWhileHeadersAreAhead)
{
    MinedNode node;
    // The next block's header is known before its body: the node is behind its best header.
    const std::unique_ptr<interfaces::BlockTemplate> next{node.Template()};
    const CBlock base{next->templateBlock()};
    const CBlock block{Solved(*next, base.vtx[0], static_cast<uint32_t>(base.nVersion), base.nTime, GrindNonce(*next, node.consensus))};
    BlockValidationState state;
    // Only the header part is handed over, so the best header moves to height 2 while the active
    // tip stays at height 1.
    ASSERT_TRUE(node.chainman().ProcessNewBlockHeaders(std::vector<CBlockHeader>{static_cast<const CBlockHeader&>(block)}, /*min_pow_checked=*/true, state));
    ASSERT_EQ(node.chainman().BlocksAheadOfTip(), 1);

    auto cooling{std::async(std::launch::async, [&] { return node.mining->createNewBlock(Padded(), /*cooldown=*/true); })};
    // One block behind means a cooldown of three seconds, so SETTLE falls well inside it.
    EXPECT_FALSE(Ready(cooling, SETTLE));
    ASSERT_TRUE(node.chainman().ProcessNewBlock(std::make_shared<const CBlock>(block), true, true, nullptr));
    ASSERT_TRUE(Ready(cooling, WITHIN));
    const std::unique_ptr<interfaces::BlockTemplate> made{cooling.get()};
    ASSERT_NE(made, nullptr);
    // The template builds on the block that arrived during the cooldown, so the tip was read after
    // the wait; a template made before it would still point to the old tip.
    EXPECT_EQ(made->templateBlock().hashPrevBlock, block.GetHash());
}

// Template accessors and submission.

TEST(BlockTemplate, AccessorsReturnCopies)
{
    MinedNode node;
    node.AddToPool(4000);
    node.AddToPool(3000);
    const std::unique_ptr<interfaces::BlockTemplate> block_template{node.Template(MinedNode::Unchecked())};
    const CBlock before{block_template->templateBlock()};
    ASSERT_EQ(before.vtx.size(), 3u);

    CBlock block{block_template->templateBlock()};
    block.vtx.clear();
    block.nNonce = 77;
    CBlockHeader header{block_template->blockHeader()};
    header.nTime += 1;
    std::vector<CAmount> fees{block_template->txFees()};
    fees.clear();
    std::vector<int64_t> sigops{block_template->txSigOps()};
    sigops.push_back(1);
    node::CoinbaseTemplate coinbase{block_template->coinbaseTemplate()};
    coinbase.required_outputs.clear();

    const CBlock after{block_template->templateBlock()};
    // The hash covers the header alone and would not notice that the transaction list had been
    // emptied, so the number of transactions is checked separately.
    EXPECT_EQ(after.GetHash(), before.GetHash());
    EXPECT_EQ(after.vtx.size(), 3u);
    EXPECT_EQ(block_template->blockHeader().GetHash(), before.GetHash());
    // The coinbase has no entry, so three transactions give two fees. A fee at index i belongs to
    // the block's transaction i + 1.
    EXPECT_EQ(block_template->txFees(), (std::vector<CAmount>{4000, 3000}));
    EXPECT_EQ(block_template->txSigOps().size(), 2u);
    EXPECT_EQ(block_template->coinbaseTemplate().required_outputs.size(), 1u);
}

TEST(BlockTemplate, CoinbaseTemplateAndMerklePath)
{
    MinedNode node;
    for (CAmount fee : {4000, 3000, 2000}) node.AddToPool(fee);
    const std::unique_ptr<interfaces::BlockTemplate> block_template{node.Template(MinedNode::Unchecked())};
    const CBlock block{block_template->templateBlock()};
    const int height{node.Tip().height + 1};

    const node::CoinbaseTemplate coinbase{block_template->coinbaseTemplate()};
    EXPECT_EQ(coinbase.sequence, 0xfffffffeu);
    // A lock time of height - 1 is the highest that is still final in a block at this height. With
    // the tip at 1 the template is for height 2 and the lock time is 1. The sequence checked above
    // is below the maximum, without which the lock time would be ignored.
    EXPECT_EQ(coinbase.lock_time, static_cast<uint32_t>(height - 1));
    ASSERT_EQ(coinbase.required_outputs.size(), 1u);
    const CScript& commitment{coinbase.required_outputs[0].scriptPubKey};
    ASSERT_GE(commitment.size(), 38u);
    EXPECT_EQ(std::vector<unsigned char>(commitment.begin(), commitment.begin() + 6), (std::vector<unsigned char>{0x6a, 0x24, 0xaa, 0x21, 0xa9, 0xed}));
    EXPECT_EQ(block.vtx[0]->vout.back(), coinbase.required_outputs[0]);

    // The coinbase is always the left node: fold its txid up the path.
    const std::vector<uint256> path{block_template->coinbaseMerklePath()};
    // Four transactions, the coinbase and three from the pool, make a tree of two levels, hence
    // one sibling for each level.
    EXPECT_EQ(path.size(), 2u);
    uint256 root{block.vtx[0]->GetHash().ToUint256()};
    for (const uint256& sibling : path) {
        const uint256 left{root};
        root = Hash(left, sibling);
    }
    EXPECT_EQ(root, ComputeBlockMerkleRoot(block));
}

TEST(BlockTemplate, SubmitSolutionPutsItInTheBlockAndAdvancesTheTip)
{
    MinedNode node;
    const BlockRef tip{node.Tip()};
    const std::unique_ptr<interfaces::BlockTemplate> block_template{node.Template()};
    const CBlock base{block_template->templateBlock()};
    // The miner's own coinbase: the template's with another input script.
    CMutableTransaction own{*base.vtx[0]};
    // The extra opcode changes the coinbase's txid and with it the merkle root, so the nonce has
    // to be searched for with this coinbase and not with the template's own.
    own.vin[0].scriptSig << OP_1;
    const CTransactionRef coinbase{MakeTransactionRef(own)};
    const uint32_t version{0x20000004}, time{base.nTime + 1};
    uint32_t nonce{0};
    while (!CheckProofOfWork(Solved(*block_template, coinbase, version, time, nonce).GetHash(), base.nBits, node.consensus)) ++nonce;

    EXPECT_TRUE(block_template->submitSolution(version, time, nonce, coinbase));
    const CBlock submitted{block_template->templateBlock()};
    // This compares pointers: the block holds the very transaction object that was submitted. That
    // is why `other` below is a new object although its content equals the template's coinbase.
    EXPECT_EQ(submitted.vtx[0], coinbase);
    EXPECT_EQ(submitted.nVersion, static_cast<int32_t>(version));
    EXPECT_EQ(submitted.nTime, time);
    EXPECT_EQ(submitted.nNonce, nonce);
    EXPECT_EQ(submitted.hashMerkleRoot, ComputeBlockMerkleRoot(submitted));
    EXPECT_EQ(node.Tip(), (BlockRef{submitted.GetHash(), tip.height + 1}));

    // A second call replaces what the first put in; a block on a stale parent is not taken as the tip.
    const CTransactionRef other{MakeTransactionRef(CMutableTransaction{*base.vtx[0]})};
    // The result is not checked, because nonce + 1 may or may not meet the target. What counts is
    // that the template is rewritten whether or not the block is accepted.
    block_template->submitSolution(version, time + 1, nonce + 1, other);
    const CBlock replaced{block_template->templateBlock()};
    EXPECT_EQ(replaced.vtx[0], other);
    EXPECT_EQ(replaced.nTime, time + 1);
    EXPECT_EQ(replaced.nNonce, nonce + 1);
    EXPECT_EQ(replaced.hashMerkleRoot, ComputeBlockMerkleRoot(replaced));
    // Even with enough proof of work, the second block would have the same height and work as the
    // first, and the chain stays with the one it saw first.
    EXPECT_EQ(node.Tip().hash, submitted.GetHash());
}

// Waiting for a better template.

TEST(BlockTemplate, WaitNextWithoutFeeRefreshWaitsForANewTip)
{
    MinedNode node;
    const std::unique_ptr<interfaces::BlockTemplate> current{node.Template(MinedNode::Unchecked())};
    const uint256 current_hash{current->templateBlock().GetHash()};
    node.AddToPool(1'000'000);
    // Fees alone never count: the deadline passes without a template.
    EXPECT_EQ(current->waitNext({.timeout = MillisecondsDouble{1500}, .fee_threshold = MAX_MONEY}), nullptr);

    auto waiting{std::async(std::launch::async, [&] { return current->waitNext({.fee_threshold = MAX_MONEY}); })};
    EXPECT_FALSE(Ready(waiting, SETTLE));
    const BlockRef tip{node.MineOne()};
    ASSERT_TRUE(Ready(waiting, WITHIN));
    const std::unique_ptr<interfaces::BlockTemplate> next{waiting.get()};
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(next->templateBlock().hashPrevBlock, tip.hash);
    // waitNext() hands out a new template and leaves the one it was called on unchanged, so others
    // can go on using it.
    EXPECT_EQ(current->templateBlock().GetHash(), current_hash);
}

TEST(BlockTemplate, WaitNextReturnsOnceTheFeesRiseByTheThreshold)
{
    MinedNode node;
    node.AddToPool(1000);
    const std::unique_ptr<interfaces::BlockTemplate> current{node.Template(MinedNode::Unchecked())};
    auto waiting{std::async(std::launch::async, [&] { return current->waitNext({.timeout = MillisecondsDouble{60'000}, .fee_threshold = 5000}); })};
    // Fees that fall short of the threshold do not count.
    node.AddToPool(4000);
    // The template has 1000 in fees and the pool now 5000: a rise of 4000 against a threshold of
    // 5000. The next transaction makes it 6000, a rise of exactly 5000, which is enough.
    EXPECT_FALSE(Ready(waiting, 2500ms));
    node.AddToPool(1000);
    ASSERT_TRUE(Ready(waiting, WITHIN));
    const std::unique_ptr<interfaces::BlockTemplate> next{waiting.get()};
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(next->txFees().size(), 3u);
    EXPECT_EQ(current->txFees(), (std::vector<CAmount>{1000}));
}

TEST(BlockTemplate, WaitNextRefreshesAnOldTipOnlyOnAMinimumDifficultyChain)
{
    for (const bool min_difficulty : {true, false}) {
        SCOPED_TRACE(min_difficulty);
        // Genesis is the tip: far more than 1,200 s old.
        MiningNode node{ChangedRegTest([&](CChainParams& p) { p.consensus.allowMinDifficultyBlocks = min_difficulty; })};
        const std::unique_ptr<interfaces::Mining> mining{interfaces::MakeMining(node.node, false)};
        const std::unique_ptr<interfaces::BlockTemplate> current{mining->createNewBlock(Padded(), /*cooldown=*/false)};
        const CBlock before{current->templateBlock()};
        // The timeout of ten minutes lies far beyond WITHIN, so a result in time comes from the
        // tip's age and not from the deadline.
        auto waiting{std::async(std::launch::async, [&] { return current->waitNext({.timeout = MillisecondsDouble{600'000}, .fee_threshold = MAX_MONEY}); })};
        if (min_difficulty) {
            ASSERT_TRUE(Ready(waiting, WITHIN));
            const std::unique_ptr<interfaces::BlockTemplate> next{waiting.get()};
            ASSERT_NE(next, nullptr);
            EXPECT_EQ(next->templateBlock().hashPrevBlock, before.hashPrevBlock);
        } else {
            EXPECT_FALSE(Ready(waiting, 2500ms));
            // Besides checking the interrupt, this frees the thread: the destructor of a future
            // from std::async waits for its task, which would otherwise run to the ten-minute
            // deadline.
            current->interruptWait();
            ASSERT_TRUE(Ready(waiting, WITHIN));
            EXPECT_EQ(waiting.get(), nullptr);
        }
        EXPECT_EQ(current->templateBlock().GetHash(), before.GetHash());
    }
}

TEST(BlockTemplate, InterruptWaitEndsOneWaitNext)
{
    MinedNode node;
    const std::unique_ptr<interfaces::BlockTemplate> current{node.Template()};
    // Given before the wait: that wait returns at once, and the flag is spent, so the next one waits.
    current->interruptWait();
    EXPECT_EQ(current->waitNext(), nullptr);

    auto waiting{std::async(std::launch::async, [&] { return current->waitNext(); })};
    EXPECT_FALSE(Ready(waiting, SETTLE));
    current->interruptWait();
    ASSERT_TRUE(Ready(waiting, WITHIN));
    EXPECT_EQ(waiting.get(), nullptr);

    waiting = std::async(std::launch::async, [&] { return current->waitNext(); });
    EXPECT_FALSE(Ready(waiting, SETTLE));
    node.Shutdown();
    ASSERT_TRUE(Ready(waiting, WITHIN));
    EXPECT_EQ(waiting.get(), nullptr);
}

// Block checks.

TEST(MiningInterface, CheckBlockReportsWithoutThrowing)
{
    MinedNode node;
    CBlock block{node.Template()->templateBlock()};
    // The stored root is what check_merkle_root compares with the transactions, so it is brought
    // up to date before the variants are copied. Each variant below then differs from this block
    // in one respect.
    block.hashMerkleRoot = ComputeBlockMerkleRoot(block);
    struct Case {
        std::string name;
        CBlock block;
        node::BlockCheckOptions options;
        bool valid;
        std::string reason;
    };
    CBlock stale_parent{block};
    stale_parent.hashPrevBlock = node.node.chainman->GetParams().genesis.GetHash();
    CBlock bad_root{block};
    bad_root.hashMerkleRoot = TaggedHash(1);
    CBlock empty{block};
    empty.vtx.clear();
    for (const Case& c : std::vector<Case>{
             {"template", block, {.check_merkle_root = true, .check_pow = false}, true, ""},
             {"stale parent", stale_parent, {.check_merkle_root = true, .check_pow = false}, false, "inconclusive-not-best-prevblk"},
             {"bad root", bad_root, {.check_merkle_root = true, .check_pow = false}, false, "bad-txnmrklroot"},
             {"bad root unchecked", bad_root, {.check_merkle_root = false, .check_pow = false}, true, ""},
             {"no transactions", empty, {.check_merkle_root = false, .check_pow = false}, false, "bad-blk-length"},
         }) {
        std::string reason{"unset"}, debug;
        // Both outputs start with values that no case expects, so a call that throws or leaves
        // them unset fails the comparisons instead of passing by chance. Proof of work stays
        // unchecked in the table because no nonce was searched for.
        bool valid{!c.valid};
        EXPECT_NO_THROW(valid = node.mining->checkBlock(c.block, c.options, reason, debug)) << c.name;
        EXPECT_EQ(valid, c.valid) << c.name;
        EXPECT_EQ(reason, c.reason) << c.name << " " << debug;
    }
}

// Several callers.

TEST(BlockTemplate, SharedTemplateUnderConcurrentCallers)
{
    MinedNode node;
    node.AddToPool(2000);
    const std::shared_ptr<interfaces::BlockTemplate> shared{node.Template(MinedNode::Unchecked())};
    const CBlock base{shared->templateBlock()};
    // Readers check whole submissions, so the first is in place before they start.
    shared->submitSolution(static_cast<uint32_t>(base.nVersion), base.nTime, 0, base.vtx[0]);
    std::atomic<bool> stop{false};
    std::vector<std::thread> readers;
    std::atomic<int> templates{0};
    for (int i = 0; i < 8; ++i) {
        readers.emplace_back([&] {
            while (!stop) {
                if (node.mining->createNewBlock(MinedNode::Unchecked(), /*cooldown=*/false)) ++templates;
                // Reads far outnumber writes, so a read lands inside a submission's rewrite.
                for (int read = 0; read < 200 && !stop; ++read) {
                    // Root and transactions have to come from one call: with two calls, a
                    // submission in between could pair an old root with new transactions.
                    const CBlock copy{shared->templateBlock()};
                    // Each copy is one whole submission: its root matches its own transactions.
                    EXPECT_EQ(copy.hashMerkleRoot, ComputeBlockMerkleRoot(copy));
                    (void)shared->blockHeader();
                    (void)shared->coinbaseMerklePath();
                }
            }
        });
    }
    for (uint32_t nonce = 0; nonce < 200; ++nonce) {
        // Starts from the first coinbase each time, so the scripts do not pile up over 200 rounds.
        // A different nonce in the script gives each submission its own merkle root, which makes a
        // mix of two submissions visible to the readers.
        CMutableTransaction coinbase{*base.vtx[0]};
        coinbase.vin[0].scriptSig << static_cast<int64_t>(nonce);
        // The pool transaction spends made-up coins: the blocks are refused, the template still rewritten.
        shared->submitSolution(static_cast<uint32_t>(base.nVersion), base.nTime, nonce, MakeTransactionRef(coinbase));
    }
    stop = true;
    // The threads use the node, the template and the counters by reference, so they must have
    // ended before the test reads the results and leaves its scope.
    for (std::thread& reader : readers) reader.join();
    EXPECT_GT(templates.load(), 0);
    EXPECT_EQ(shared->templateBlock().nNonce, 199u);
}

TEST(MiningInterface, TwentyTemplatesInARowGrowTheChain)
{
    MinedNode node;
    const int start{node.Tip().height};
    for (int i = 1; i <= 20; ++i) {
        const BlockRef tip{node.Tip()};
        // The old tip's hash is fixed before mining, so the result is right even if this thread
        // starts late: a wait that begins after the tip has moved returns the new one at once.
        auto watching{std::async(std::launch::async, [&] { return node.mining->waitTipChanged(tip.hash); })};
        // Cooldown is on but does not delay anything: the node has left initial download and has
        // no headers ahead of its tip.
        const std::unique_ptr<interfaces::BlockTemplate> block_template{node.mining->createNewBlock(Padded(), /*cooldown=*/true)};
        ASSERT_NE(block_template, nullptr);
        EXPECT_FALSE(Ready(watching, 10ms));
        const uint256 mined{SubmitGround(*block_template, node.consensus)};
        ASSERT_TRUE(Ready(watching, WITHIN));
        // MinedNode leaves the chain at height 1, so the first round gives height 2 and the
        // twentieth height 21. Taking the result here also ends the task before `tip`, which it
        // holds by reference, goes out of scope.
        EXPECT_EQ(watching.get(), (BlockRef{mined, start + i}));
    }
    EXPECT_EQ(node.Tip().height, start + 20);
}

} // namespace
