// The mining command group: its table, the nonce search, the generation loop over a real regtest
// node (and a recording mining interface around it), the generation commands' arguments and
// errors as a request reaches them through the group's entries, the KEP 22 answer, and what
// block submission and generateblock do with the node's pool, signals and stored blocks.
#include <rpc/mining.h>

#include <addresstype.h>
#include <chainparams.h>
#include <consensus/merkle.h>
#include <consensus/validation.h>
#include <core_io.h>
#include <crypto/hex_base.h>
#include <interfaces/mining.h>
#include <key_io.h>
#include <pow.h>
#include <rpc/register.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <scheduler.h>
#include <script/descriptor.h>
#include <script/signingprovider.h>
#include <streams.h>
#include <test/data/kep32_texts.h>
#include <test/script/signing_test_util.h>
#include <test/util/mempool_accept.h>
#include <test/util/mining_node.h>
#include <test/util/rpc_error.h>
#include <test/util/test_chain.h>
#include <util/check.h>
#include <util/time.h>
#include <validation.h>
#include <validation_mempool_accept.h>
#include <validationinterface.h>

#include <univalue.h>

#include <gtest/gtest.h>

#include <any>
#include <cstdlib>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

constexpr const char* OP_TRUE_ADDRESS{"ztrt1qft5p2uhsdcdc3l2ua4ap5qqfg4pjaqlp250x7us7a8qqhrxrxfsqtm7n3t"};
// Encodes for the main network and must be refused while regtest is selected; the address cases
// rely on that.
constexpr const char* OP_TRUE_MAIN_ADDRESS{"zt1qft5p2uhsdcdc3l2ua4ap5qqfg4pjaqlp250x7us7a8qqhrxrxfsq95enzr"};
// The first GenerateBlocks test checks this hex against the script built from OP_TRUE, which ties
// the constant to real code before other tests compare coinbase outputs with it.
constexpr const char* OP_TRUE_P2WSH{"00204ae81572f06e1b88fd5ced7a1a000945432e83e1551e6f721ee9c00b8cc33260"};
// A valid destination on regtest. The tests compare its script with a version 0 witness program of
// 20 bytes, written out in hex.
constexpr const char* AUTHORITY{"ztrt1qqqqsyqcyq5rqwzqfpg9scrgwpugpzysnh95pef"};

std::string ScriptHex(const CScript& script) { return HexEncode(std::span<const uint8_t>{script.data(), script.size()}); }

// Returns a reference into the group's table. That is valid after the function returns because the
// table is one array that later calls hand out again, which the table test checks.
const CRPCCommand& Command(const std::string& name)
{
    for (const CRPCCommand& command : MiningRPCCommands()) {
        if (command.name == name) return command;
    }
    throw std::runtime_error{"no command " + name};
}

/** Runs the group's entry as dispatch does (named parameters placed first); "code: message" of a failure. */
UniValue Call(const std::string& method, const std::string& params, const std::any& context)
{
    const CRPCCommand& command{Command(method)};
    JSONRPCRequest request;
    request.method = method;
    request.context = context;
    UniValue given;
    if (!given.Read(params)) throw std::runtime_error{"bad params " + params};
    request.params = given;
    // An object such as {"nblocks": 1, "address": "x"} becomes [1, "x"] by the order of the row's
    // argument names. An array is passed on as it was read.
    if (given.IsObject()) request.params = NamedArgsToPositional(request, command.arg_names);
    UniValue result;
    command.handler(request, result, /*last_handler=*/true);
    return result;
}

/** The JSON-RPC error as "code: message", a standard exception as "exception: text", else "ok". */
std::string Failure(const std::function<void()>& call)
{
    // Catches any standard exception, failed internal checks included, so one table can mix RPC
    // errors and conversion errors. A mistake in the test's own parameters shows up as unexpected
    // text too.
    try {
        const std::string error{RPCErrorText(call)};
        return error == "no error" ? "ok" : error;
    } catch (const std::exception& e) {
        return std::string{"exception: "} + e.what();
    }
}

/** Regtest selected for the address and key texts; the main network again afterwards. */
class RegtestSelected : public ::testing::Test
{
protected:
    void SetUp() override { SelectChainParams(ChainType::REGTEST); }
    void TearDown() override { SelectChainParams(ChainType::MAIN); }
};

// The block is taken by value, so trying a nonce leaves the caller's block alone. The hash covers
// the merkle root as it stands, so the root must be set before nonces are tried.
bool Solves(CBlock block, uint32_t nonce, const Consensus::Params& consensus)
{
    block.nNonce = nonce;
    return CheckProofOfWork(block.GetHash(), block.nBits, consensus);
}

/** A regtest mining node with its real mining interface, chain parameters as given. */
struct GenerationNode : MiningNode {
    // Without `signals` the chain manager has none. That is enough for generating blocks, while
    // submitblock needs them, as the last test shows.
    explicit GenerationNode(std::unique_ptr<const CChainParams> params = CChainParams::RegTest({}), ValidationSignals* signals = nullptr)
        : MiningNode{std::move(params), /*load=*/true, signals}
    {
        // Built in the constructor body, when the base class has already loaded the node the
        // interface works on.
        node.mining_interface = interfaces::MakeMining(node, /*wait_loaded=*/false);
    }
    // Holds a pointer and not a copy. A test can therefore take a member out of the node and the
    // next command sees it missing, and the node must outlive the context.
    std::any Context() { return &node; }
    CBlock TipBlock()
    {
        // The main lock covers both finding the tip and reading its block, so the tip cannot
        // change in between. The block comes from storage, which shows what was really kept.
        std::lock_guard lock{cs_main};
        CBlock block;
        if (!chainman().m_blockman.ReadBlock(block, *chainman().ActiveTip())) throw std::runtime_error{"tip not read"};
        return block;
    }
    int Height() { return Tip().height; }
};

/** A template whose block passes through `change` before the caller sees it. */
class ChangedTemplate : public interfaces::BlockTemplate
{
public:
    // The template and the change are both owned here, so this object can outlive the request that
    // made it, provided whatever `change` captured by reference still exists.
    ChangedTemplate(std::unique_ptr<interfaces::BlockTemplate> inner, std::function<void(CBlock&)> change)
        : m_inner{std::move(inner)}, m_change{std::move(change)} {}
    CBlockHeader blockHeader() override { return m_inner->blockHeader(); }
    CBlock templateBlock() override
    {
        // The change works on a fresh copy each time the block is asked for. The inner template
        // stays as it was, so blockHeader() and the other forwarded calls still describe the
        // unchanged block.
        CBlock block{m_inner->templateBlock()};
        m_change(block);
        return block;
    }
    std::vector<CAmount> txFees() override { return m_inner->txFees(); }
    std::vector<int64_t> txSigOps() override { return m_inner->txSigOps(); }
    node::CoinbaseTemplate coinbaseTemplate() override { return m_inner->coinbaseTemplate(); }
    std::vector<uint256> coinbaseMerklePath() override { return m_inner->coinbaseMerklePath(); }
    bool submitSolution(uint32_t version, uint32_t timestamp, uint32_t nonce, CTransactionRef coinbase) override
    {
        // The solution goes to the inner template, so a block submitted this way would not carry
        // the change.
        return m_inner->submitSolution(version, timestamp, nonce, std::move(coinbase));
    }
    // A template returned from the wait is the inner one's successor and is handed on without the
    // change applied.
    std::unique_ptr<interfaces::BlockTemplate> waitNext(node::TemplateWaitOptions options) override { return m_inner->waitNext(options); }
    void interruptWait() override { m_inner->interruptWait(); }

private:
    std::unique_ptr<interfaces::BlockTemplate> m_inner;
    std::function<void(CBlock&)> m_change;
};

/** Records every template request and serves it from the real interface, changed or withheld per request. */
class RecordingMining : public interfaces::Mining
{
public:
    // The real interface is borrowed, not owned, and must outlive this object.
    explicit RecordingMining(interfaces::Mining& real) : m_real{real} {}

    struct Request {
        // Kept by value, so the options can still be inspected after the call that passed them has
        // returned.
        node::BlockCreateOptions options;
        bool cooldown;
    };
    std::vector<Request> requests;
    /** By request number from 0: null withholds the template, an empty function serves it unchanged. */
    std::function<std::optional<std::function<void(CBlock&)>>(size_t)> serve{[](size_t) { return std::function<void(CBlock&)>{}; }};

    bool isTestChain() override { return m_real.isTestChain(); }
    bool isInitialBlockDownload() override { return m_real.isInitialBlockDownload(); }
    std::optional<interfaces::BlockRef> getTip() override { return m_real.getTip(); }
    std::optional<interfaces::BlockRef> waitTipChanged(uint256 current_tip, node::MillisecondsDouble timeout) override
    {
        return m_real.waitTipChanged(current_tip, timeout);
    }
    std::unique_ptr<interfaces::BlockTemplate> createNewBlock(const node::BlockCreateOptions& options, bool cooldown) override
    {
        // Recorded before `serve` is asked, so a withheld request is counted as well. The first
        // request has number 0, and clearing the list starts the numbering again.
        requests.push_back({options, cooldown});
        const std::optional<std::function<void(CBlock&)>> change{serve(requests.size() - 1)};
        // An empty optional stands for an interface that has no template to give, and the caller
        // sees a null pointer.
        if (!change) return nullptr;
        std::unique_ptr<interfaces::BlockTemplate> real{m_real.createNewBlock(options, cooldown)};
        // An empty function is a value of its own: the template goes out unwrapped. Wrapping it
        // would make templateBlock() call an empty function, which throws.
        if (!*change) return real;
        return std::make_unique<ChangedTemplate>(std::move(real), *change);
    }
    void interruptWaits() override { m_real.interruptWaits(); }
    bool checkBlock(const CBlock& block, const node::BlockCheckOptions& options, std::string& reason, std::string& debug) override
    {
        return m_real.checkBlock(block, options, reason, debug);
    }

private:
    interfaces::Mining& m_real;
};

/** Starts the block one nonce before a solving nonce, so that mining it costs exactly one failed attempt. */
std::function<void(CBlock&)> CostingOneAttempt(const Consensus::Params& consensus)
{
    // `consensus` is captured by reference, so the parameters must live as long as the returned
    // function.
    return [&consensus](CBlock& block) {
        // The nonces are tried on the header, and the search sets the merkle root from the
        // transactions. Without the same root here, the nonce found would not fit the hashes the
        // search computes.
        block.hashMerkleRoot = ComputeBlockMerkleRoot(block);
        // Starts at 1 so that nonce - 1 cannot wrap. If 0 and 1 solve, 2 fails and 3 solves, the
        // loop stops at 3 and the block starts at 2: one failure, then the solution.
        uint32_t nonce{1};
        while (!Solves(block, nonce, consensus) || Solves(block, nonce - 1, consensus)) ++nonce;
        block.nNonce = nonce - 1;
    };
}

} // namespace

// Tables.

TEST(MiningCommandTable, RowsInOrderWithCategoriesAndArgumentNames)
{
    using Names = std::vector<std::pair<std::string, bool>>;
    const struct {
        const char* name;
        const char* category;
        Names args;
    } expected[]{
        {"getnetworkhashps", "mining", {{"nblocks", false}, {"height", false}}},
        {"getmininginfo", "mining", {}},
        {"prioritisetransaction", "mining", {{"txid", false}, {"dummy", false}, {"fee_delta", false}}},
        {"getprioritisedtransactions", "mining", {}},
        {"getblocktemplate", "mining", {{"template_request", false}}},
        {"submitblock", "mining", {{"hexdata", false}, {"dummy", false}}},
        {"submitheader", "mining", {{"hexdata", false}}},
        {"generatetoaddress", "hidden", {{"nblocks", false}, {"address", false}, {"maxtries", false}}},
        {"generatetodescriptor", "hidden", {{"num_blocks", false}, {"descriptor", false}, {"maxtries", false}}},
        {"generateblock", "hidden", {{"output", false}, {"transactions", false}, {"submit", false}}},
        {"generate", "hidden", {}},
        {"generatetoauthority", "mining", {{"nblocks", false}, {"maxtries", false}}},
    };
    const std::span<const CRPCCommand> rows{MiningRPCCommands()};
    // The size must match before the loop uses one index for both arrays.
    ASSERT_EQ(rows.size(), std::size(expected));
    for (size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(rows[i].name, expected[i].name);
        EXPECT_EQ(rows[i].category, expected[i].category) << rows[i].name;
        EXPECT_EQ(rows[i].arg_names, expected[i].args) << rows[i].name;
    }
    // Command() above returns references into this array, so a table rebuilt on each call would
    // leave them dangling.
    EXPECT_EQ(MiningRPCCommands().data(), rows.data()) << "one array, built once";

    CRPCTable fees;
    RegisterFeeEstimationCommands(fees);
    // Two names come from the fee commands. The other four, getrpcinfo, help, stop and uptime, are
    // in the table from the start.
    EXPECT_EQ(fees.commandNames(), (std::vector<std::string>{"estimaterawfee", "estimatesmartfee", "getrpcinfo", "help", "stop", "uptime"}));

    CRPCTable table;
    RegisterMiningCommands(table);
    // The group's 12 rows and the 4 built-in names make 16, listed in alphabetical order and not
    // in the order of the rows.
    EXPECT_EQ(table.commandNames(),
              (std::vector<std::string>{"generate", "generateblock", "generatetoaddress", "generatetoauthority", "generatetodescriptor",
                                        "getblocktemplate", "getmininginfo", "getnetworkhashps", "getprioritisedtransactions", "getrpcinfo",
                                        "help", "prioritisetransaction", "stop", "submitblock", "submitheader", "uptime"}));
}

namespace {
// Runs in the child process of a death test, because StartRPC changes process-wide state that
// other tests must not see. The exit code is the only result that reaches the parent.
void ExitIfRegistrationWhileRunningAddsNothing()
{
    CRPCTable table;
    StartRPC();
    bool refused{false};
    try {
        RegisterMiningCommands(table);
    } catch (const NonFatalCheckError& e) {
        // Checks the text of the failed condition, so a different internal check that happens to
        // fail does not count as the refusal.
        refused = std::string{e.what()}.find("!IsRPCRunning()") != std::string::npos;
    }
    // Success takes both parts: the refusal, and a table that still holds its 4 built-in commands.
    // A registration that failed halfway would leave more.
    std::exit(refused && table.commandNames().size() == 4 ? 0 : 1);
}
} // namespace

TEST(MiningCommandTableDeathTest, RegistrationWhileTheServerRunsFailsAndAddsNothing)
{
    // In this style the child runs the test program afresh instead of continuing from a fork,
    // which matters when other threads may be running.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(ExitIfRegistrationWhileRunningAddsNothing(), ::testing::ExitedWithCode(0), "");
}

// The nonce search.

TEST(SearchBlockNonce, BudgetNoncesAndInterruptTable)
{
    TestChain chain;
    const Consensus::Params& consensus{chain.consensus()};
    const CBlockIndex* genesis{chain.Genesis()};
    CBlock base{chain.MakeBlock(genesis)};
    // Set once here, since the picked blocks differ only in time and nonce and their transactions
    // stay the same. The choice would not hold for the search if the root differed.
    base.hashMerkleRoot = ComputeBlockMerkleRoot(base);
    // Blocks that differ only in time, each picked for how its nonces fall.
    const auto pick{[&](const std::function<bool(const CBlock&)>& wanted) {
        CBlock block{base};
        while (!wanted(block)) ++block.nTime;
        return block;
    }};
    const CBlock zero_solves{pick([&](const CBlock& b) { return Solves(b, 0, consensus); })};
    const CBlock one_solves{pick([&](const CBlock& b) { return !Solves(b, 0, consensus) && Solves(b, 1, consensus); })};
    const uint32_t last{std::numeric_limits<uint32_t>::max()};
    // 4294967294 fails and 4294967295 would solve. The search must stop at the latter without
    // testing it, so this block tells a skipped test from a failed one.
    const CBlock last_solves{pick([&](const CBlock& b) { return !Solves(b, last - 1, consensus) && Solves(b, last, consensus); })};
    CBlock hard{base};
    // A target strict enough that the 1000 attempts made in the last case find nothing.
    hard.nBits = 0x1b0404cb;

    const struct {
        const char* name;
        const CBlock& block;
        uint32_t start;
        uint64_t budget;
        bool interrupt;
        // True with no solved block means that the nonces ran out while budget remained, so the
        // caller can go on with a new template. False means that the whole run should stop.
        bool result;
        std::optional<uint32_t> solved_nonce;
        // Counts failures only. From nonce 0 with budget 2, the failure at 0 leaves 1 and the hit
        // at 1 costs nothing, so 1 is left. Starting at 4294967294 with 5, the single failure
        // leaves 4.
        uint64_t budget_left;
    } cases[]{
        {"budget 0 tests not even a solving start", zero_solves, 0, 0, false, false, std::nullopt, 0},
        {"a solving attempt costs nothing", zero_solves, 0, 1, false, true, 0, 1},
        {"budget ends on a failure before the solving nonce", one_solves, 0, 1, false, false, std::nullopt, 0},
        {"one failure, then the solution", one_solves, 0, 2, false, true, 1, 1},
        {"nonce space used up; 0xFFFFFFFF never hashed", last_solves, last - 1, 5, false, true, std::nullopt, 4},
        {"interrupt stops a failing search before it is counted", hard, 0, 100, true, false, std::nullopt, 100},
        {"a block solved during an interrupt is dropped", zero_solves, 0, 1, true, false, std::nullopt, 1},
        {"a hard target spends the whole budget", hard, 0, 1000, false, false, std::nullopt, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CBlock block{c.block};
        block.nNonce = c.start;
        block.hashMerkleRoot = TaggedHash(0xab); // the search sets it from the transactions
        uint64_t budget{c.budget};
        // Filled with a block beforehand, so finding it null afterwards proves that the search
        // reset it and did not just leave it alone.
        std::shared_ptr<const CBlock> solved{std::make_shared<const CBlock>(base)};
        // Raised before the call, so the search meets it on its first look. It is cleared after
        // every case because all cases share one chain.
        if (c.interrupt) chain.interrupt().Trigger();
        const bool result{SearchBlockNonce(chain.chainman(), std::move(block), budget, solved, /*process_new_block=*/false)};
        chain.interrupt().Clear();
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(budget, c.budget_left);
        // Must stop the test on a mismatch, since the checks below read the optional's value.
        ASSERT_EQ(solved != nullptr, c.solved_nonce.has_value());
        if (solved) {
            EXPECT_EQ(solved->nNonce, *c.solved_nonce);
            // The root was overwritten with a made-up value before the search, so a match shows
            // that it was computed again from the transactions.
            EXPECT_EQ(solved->hashMerkleRoot, ComputeBlockMerkleRoot(*solved));
            EXPECT_TRUE(CheckProofOfWork(solved->GetHash(), solved->nBits, consensus));
        }
    }
    std::lock_guard lock{cs_main};
    // With process_new_block false a solved block is only handed back, and the tip is still the
    // genesis block.
    EXPECT_EQ(chain.chainman().ActiveTip(), genesis) << "nothing submitted";
}

// The generation loop.

TEST(GenerateBlocks, CountsBudgetsAndTheTemplateOptions)
{
    GenerationNode node;
    RecordingMining mining{*node.node.mining_interface};
    const CScript payout{GetScriptForDestination(WitnessV0ScriptHash{CScript() << OP_TRUE})};
    ASSERT_EQ(ScriptHex(payout), OP_TRUE_P2WSH);

    for (const int count : {0, -5}) EXPECT_EQ(generateBlocks(node.chainman(), mining, payout, count, 1000).Size(), 0U);
    EXPECT_TRUE(mining.requests.empty()) << "no template for nothing to do";
    // A budget of 0 is noticed in the nonce search and not before it, so one template is requested
    // and then no block comes of it.
    EXPECT_EQ(generateBlocks(node.chainman(), mining, payout, 3, 0).Size(), 0U);
    EXPECT_EQ(mining.requests.size(), 1U);

    const UniValue made{generateBlocks(node.chainman(), mining, payout, 2, DEFAULT_MAX_TRIES)};
    ASSERT_EQ(made.Size(), 2U);
    // The hashes are in the order of the blocks, so the last one is the tip.
    EXPECT_EQ(made[1].GetStr(), node.Tip().hash.ToHex());
    EXPECT_EQ(node.Height(), 2);
    EXPECT_EQ(ScriptHex(node.TipBlock().vtx[0]->vout[0].scriptPubKey), OP_TRUE_P2WSH);
    // Covers the request of the zero-budget call as well as those that led to blocks.
    for (const RecordingMining::Request& request : mining.requests) {
        EXPECT_TRUE(request.options.use_mempool);
        EXPECT_FALSE(request.options.block_reserved_weight.has_value());
        EXPECT_EQ(request.options.coinbase_output_max_additional_sigops, 400U);
        EXPECT_EQ(request.options.coinbase_output_script, payout);
        EXPECT_TRUE(request.options.pad_coinbase_script);
        EXPECT_TRUE(request.options.test_block_validity);
        EXPECT_FALSE(request.cooldown);
    }

    // Every block costs one failed attempt: the budget is the call's, not each block's, and the
    // attempt that empties it ends the call without an error.
    mining.serve = [&](size_t) { return CostingOneAttempt(node.chainman().GetConsensus()); };
    // With 3 tries, two blocks cost one each and the third's failed attempt uses the last, so 2
    // blocks are made. With 4, one try is left for the third block's solving nonce. With 1, the
    // first failure ends the call.
    for (const auto& [budget, blocks] : std::vector<std::pair<uint64_t, size_t>>{{1, 0}, {3, 2}, {4, 3}}) {
        SCOPED_TRACE(budget);
        // The node is shared by the rows and its chain keeps growing, so growth is measured from
        // the height before each call.
        const int before{node.Height()};
        EXPECT_EQ(generateBlocks(node.chainman(), mining, payout, 3, budget).Size(), blocks);
        EXPECT_EQ(node.Height(), before + static_cast<int>(blocks));
    }
}

TEST(GenerateBlocks, WithheldTemplatesRefusedBlocksAndShutdown)
{
    GenerationNode node;
    RecordingMining mining{*node.node.mining_interface};
    const CScript payout{CScript() << OP_TRUE};

    mining.serve = [](size_t) { return std::optional<std::function<void(CBlock&)>>{}; };
    // The node is not shutting down, so a missing template counts as an internal error and not as
    // a reason to stop.
    EXPECT_THROW(generateBlocks(node.chainman(), mining, payout, 1, 1000), NonFatalCheckError);
    try {
        // A second call, because EXPECT_THROW does not hand over the exception whose text is
        // checked here.
        generateBlocks(node.chainman(), mining, payout, 1, 1000);
    } catch (const NonFatalCheckError& e) {
        EXPECT_NE(std::string{e.what()}.find("block_template"), std::string::npos);
    }

    // The third block is older than its parents allow: the manager refuses it, the first two stay.
    mining.requests.clear();
    mining.serve = [](size_t i) -> std::optional<std::function<void(CBlock&)>> {
        if (i < 2) return std::function<void(CBlock&)>{};
        return [](CBlock& block) { block.nTime = 1; };
    };
    // The call throws, so the hashes of the two accepted blocks are not returned, although both
    // blocks stay in the chain.
    EXPECT_EQ(Failure([&] { generateBlocks(node.chainman(), mining, payout, 5, DEFAULT_MAX_TRIES); }), "-32603: ProcessNewBlock, block not accepted");
    EXPECT_EQ(node.Height(), 2);

    // Shutdown: before a pass, and while the interface withholds templates because of it.
    node.shutdown.Trigger();
    mining.requests.clear();
    mining.serve = [](size_t) { return std::optional<std::function<void(CBlock&)>>{}; };
    EXPECT_EQ(generateBlocks(node.chainman(), mining, payout, 5, DEFAULT_MAX_TRIES).Size(), 0U);
    // An empty list shows that shutdown is looked at before a template is requested; otherwise the
    // withheld template would have been recorded.
    EXPECT_TRUE(mining.requests.empty());
    // The real interface is used directly here. Its answer during shutdown must also end the call
    // with an empty result and no exception.
    EXPECT_EQ(generateBlocks(node.chainman(), *node.node.mining_interface, payout, 5, DEFAULT_MAX_TRIES).Size(), 0U);
    node.shutdown.Clear();
}

// The commands.

using GenerateCommands = RegtestSelected;

TEST_F(GenerateCommands, ToAddressEndToEndAndItsArguments)
{
    GenerationNode node;
    const UniValue hashes{Call("generatetoaddress", std::string{"[10, \""} + OP_TRUE_ADDRESS + "\"]", node.Context())};
    ASSERT_EQ(hashes.Size(), 10U);
    EXPECT_EQ(node.Height(), 10);
    EXPECT_EQ(hashes[9].GetStr(), node.Tip().hash.ToHex());
    EXPECT_EQ(ScriptHex(node.TipBlock().vtx[0]->vout[0].scriptPubKey), OP_TRUE_P2WSH);
    // The same command with named parameters; it adds block 11.
    EXPECT_EQ(Call("generatetoaddress", std::string{R"({"nblocks": 1, "address": ")"} + OP_TRUE_ADDRESS + "\"}", node.Context()).Size(), 1U);
    EXPECT_EQ(node.Height(), 11);

    // Has no mining interface, so a command that gets past its argument checks fails at that
    // lookup.
    node::NodeContext without_miner;
    const std::string address{OP_TRUE_ADDRESS};
    // The main-network address fails the same way with an empty context, so the address is checked
    // before the node. Replacing the last character with "u" breaks the checksum. 2147483648 is
    // one more than the largest int.
    const struct {
        std::string params;
        std::any context;
        std::string outcome;
    } cases[]{
        {"[1, \"" + std::string{OP_TRUE_MAIN_ADDRESS} + "\"]", node.Context(), "-5: Error: Invalid address"},
        {"[1, \"" + std::string{OP_TRUE_MAIN_ADDRESS} + "\"]", std::any{}, "-5: Error: Invalid address"},
        {"[1, \"" + address.substr(0, address.size() - 1) + "u\"]", node.Context(), "-5: Error: Invalid address"},
        {"[1, \"" + address + "\"]", &without_miner, "-32603: Node miner not found"},
        {"[2147483648, \"" + address + "\"]", node.Context(), "exception: JSON integer out of range"},
        {"[1, \"" + address + "\", 4294967296]", node.Context(), "exception: JSON integer out of range"},
    };
    for (const auto& c : cases) EXPECT_EQ(Failure([&] { Call("generatetoaddress", c.params, c.context); }), c.outcome) << c.params;

    EXPECT_EQ(Call("generatetoaddress", "[0, \"" + address + "\"]", node.Context()).Size(), 0U);
    EXPECT_EQ(Call("generatetoaddress", "[1, \"" + address + "\", 0]", node.Context()).Size(), 0U);
    // A maxtries of -1 is accepted here and mines all three blocks, while generatetodescriptor and
    // generatetoauthority report it as out of range. The height is then 10 + 1 + 3 = 14.
    EXPECT_EQ(Call("generatetoaddress", "[3, \"" + address + "\", -1]", node.Context()).Size(), 3U);
    EXPECT_EQ(node.Height(), 14);

    // The harness's two addresses decode; the main-network form and a changed checksum do not.
    EXPECT_TRUE(IsValidDestination(DecodeDestination(OP_TRUE_ADDRESS)));
    EXPECT_TRUE(IsValidDestination(DecodeDestination(AUTHORITY)));
    EXPECT_EQ(ScriptHex(GetScriptForDestination(DecodeDestination(AUTHORITY))), "0014000102030405060708090a0b0c0d0e0f10111213");
}

TEST_F(GenerateCommands, DescriptorScriptsTable)
{
    // The extended key text is in main-network form, so it is decoded while that network is
    // selected. The decoded key is not tied to a network and is encoded again for regtest below.
    SelectChainParams(ChainType::MAIN);
    const CExtPubKey xpub{DecodeExtPubKey(KEP32_TEXTS[0].ext_pub)};
    SelectChainParams(ChainType::REGTEST);
    CExtPubKey first_child;
    // Child 0 is not hardened and so can be derived from the public key alone. It gives the
    // expected script for the "/0" descriptor, computed without the descriptor parser.
    ASSERT_TRUE(xpub.Derive(first_child, 0));
    const std::string tpub{EncodeExtPubKey(xpub)};
    const CPubKey compressed{FixedKey(1).GetPubKey()};
    // The same key in its long form. combo() gives several scripts, and the expected one depends
    // on the form: a witness key hash for the compressed key, a plain key hash for this one.
    const CPubKey uncompressed{FixedKey(1, /*compressed=*/false).GetPubKey()};
    const std::string key{HexEncode(std::span<const uint8_t>{compressed.data(), compressed.size()})};
    const std::string long_key{HexEncode(std::span<const uint8_t>{uncompressed.data(), uncompressed.size()})};
    const std::string address_descriptor{"addr(" + std::string{OP_TRUE_ADDRESS} + ")"};
    // Writing a parsed descriptor out appends its checksum. The text has to parse, because the
    // first result is used without a check.
    const auto with_checksum{[](const std::string& text) {
        FlatSigningProvider keys;
        std::string error;
        const auto parsed{ParseDescriptor(text, keys, error)};
        return parsed.front()->ToString();
    }};
    const std::string checked{with_checksum("raw(51)")};
    std::string broken{checked};
    // Swaps the last checksum character for a different one from the same alphabet, so the text is
    // still well formed and fails on the checksum alone.
    broken.back() = broken.back() == 'q' ? 'p' : 'q';

    // The refusals differ by cause: a range and a multipath are refused as parameters with -8,
    // while the hardened step "/0h" cannot be derived from a public key and gives -5.
    const struct {
        std::string descriptor;
        std::string outcome;
    } cases[]{
        {"raw(51)", "51"},
        {checked, "51"},
        {address_descriptor, OP_TRUE_P2WSH},
        {with_checksum(address_descriptor), OP_TRUE_P2WSH},
        {"combo(" + key + ")", ScriptHex(GetScriptForDestination(WitnessV0KeyHash{compressed}))},
        {"combo(" + long_key + ")", ScriptHex(GetScriptForDestination(PKHash{uncompressed}))},
        {"pkh(" + tpub + "/0/*)", "-8: Ranged descriptor not accepted. Maybe pass through deriveaddresses first?"},
        {"pkh(" + tpub + "/<0;1>)", "-8: Multipath descriptor not accepted"},
        {"pkh(" + tpub + "/0h)", "-5: Cannot derive script without private keys"},
        {"pkh(" + tpub + "/0)", ScriptHex(GetScriptForDestination(PKHash{first_child.pubkey}))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.descriptor);
        std::string outcome;
        CScript script;
        std::string error;
        // Three endings share one text: the script's hex on success, "false: " with the parser's
        // message when the function reports failure, and the thrown error otherwise.
        const std::string failure{Failure([&] { outcome = getScriptFromDescriptor(c.descriptor, script, error) ? ScriptHex(script) : "false: " + error; })};
        EXPECT_EQ(failure == "ok" ? outcome : failure, c.outcome);
    }
    CScript script;
    std::string error;
    // A text that does not parse gives false and a message instead of an exception. The command
    // below must turn that same message into its -5 error.
    EXPECT_FALSE(getScriptFromDescriptor(broken, script, error));
    EXPECT_FALSE(error.empty());

    // The command: the parser's text as -5, checks before any node object, named like positional.
    GenerationNode node;
    // The context is empty, so getting the parser's error shows that the descriptor is read before
    // the node is looked up.
    EXPECT_EQ(Failure([&] { Call("generatetodescriptor", "[1, \"" + broken + "\"]", std::any{}); }), "-5: " + error);
    EXPECT_EQ(Failure([&] { Call("generatetodescriptor", "[1, \"raw(51)\", -1]", node.Context()); }), "exception: JSON integer out of range");
    EXPECT_EQ(Call("generatetodescriptor", "[1, \"raw(51)\"]", node.Context()).Size(), 1U);
    EXPECT_EQ(ScriptHex(node.TipBlock().vtx[0]->vout[0].scriptPubKey), "51");
    // The names are given in the opposite order to the row's, so the result depends on placing
    // them by name.
    const UniValue named{Call("generatetodescriptor", R"({"descriptor": ")" + address_descriptor + R"(", "num_blocks": 2})", node.Context())};
    ASSERT_EQ(named.Size(), 2U);
    EXPECT_EQ(named[1].GetStr(), node.Tip().hash.ToHex());
    EXPECT_EQ(ScriptHex(node.TipBlock().vtx[0]->vout[0].scriptPubKey), OP_TRUE_P2WSH);
}

TEST_F(GenerateCommands, GenerateOnlyPointsToTheClientOption)
{
    std::string help;
    // One context is empty and the other holds a null pointer. The same error for both shows that
    // the command does not depend on a node.
    for (const std::any& context : {std::any{}, std::any{static_cast<node::NodeContext*>(nullptr)}}) {
        const UniValue error{RPCErrorOf([&] { Call("generate", "[]", context); })};
        EXPECT_EQ(error["code"].GetInt<int>(), -32601);
        help = error["message"].GetStr();
    }
    EXPECT_NE(help.find("has been replaced by the -generate cli option. Refer to -help for more information."), std::string::npos);
    JSONRPCRequest request;
    request.method = "help";
    request.params = UniValue{UniValue::VARR};
    request.params.PushBack("generate");
    CRPCTable table;
    RegisterMiningCommands(table);
    // The error message and the help text must be the same string, so the advice cannot differ
    // between calling the command and asking for help about it.
    EXPECT_EQ(table.helpText("generate", request), help);
}

TEST_F(GenerateCommands, ToAuthorityPaysTheConfiguredAuthority)
{
    CChainParams::RegTestOptions options;
    // The authority is part of the chain parameters, so the command takes no address argument and
    // the node has to be built with the option set.
    options.minerAuthority = AUTHORITY;
    GenerationNode node{CChainParams::RegTest(options)};
    const UniValue hashes{Call("generatetoauthority", "[4]", node.Context())};
    ASSERT_EQ(hashes.Size(), 4U);
    EXPECT_EQ(hashes[3].GetStr(), node.Tip().hash.ToHex());
    EXPECT_EQ(ScriptHex(node.TipBlock().vtx[0]->vout[0].scriptPubKey), "0014000102030405060708090a0b0c0d0e0f10111213");
    // A count of zero or below is no error and gives an empty list, as in the generation loop.
    EXPECT_EQ(Call("generatetoauthority", "[0]", node.Context()).Size(), 0U);
    EXPECT_EQ(Call("generatetoauthority", "[-1]", node.Context()).Size(), 0U);
    EXPECT_EQ(Failure([&] { Call("generatetoauthority", "[1, -1]", node.Context()); }), "exception: JSON integer out of range");
    node::NodeContext without_miner;
    EXPECT_EQ(Failure([&] { Call("generatetoauthority", "[1]", &without_miner); }), "-32603: Node miner not found");

    // Regtest parameters with just the authority address cleared; the command then refuses before
    // it mines.
    GenerationNode unconfigured{ChangedRegTest([](CChainParams& p) { p.consensus.minerAuthorityAddress.clear(); })};
    EXPECT_EQ(Failure([&] { Call("generatetoauthority", "[1]", unconfigured.Context()); }), "-32600: No authority address configured for this network");

    // The authority is still set from above, so the height is the sole reason for the refusal. The
    // window is open while the height is below the limit, and at height 0 with limit 0 it is
    // already closed.
    options.minerRegistryHeight = 0;
    GenerationNode closed{CChainParams::RegTest(options)};
    EXPECT_EQ(Failure([&] { Call("generatetoauthority", "[1]", closed.Context()); }),
              "-32600: Bootstrap window closed: height 0 >= MinerRegistryHeight 0. Use zeltar-authority.sh to approve miners normally.");
}

// The KEP 22 answer.

TEST(ValidationResultToUniValue, ValidInvalidAndErrorStates)
{
    BlockValidationState merkle;
    merkle.Invalid(BlockValidationResult::BLOCK_MUTATED, "bad-txnmrklroot", "hashMerkleRoot mismatch");
    BlockValidationState unnamed;
    unnamed.Invalid(BlockValidationResult::BLOCK_CONSENSUS, "");
    BlockValidationState error;
    // The first call sets reason and debug text; the later Error call changes the state to an
    // error but keeps them. The answer is thus the exception "-25: x, y" and not the plain reason
    // "x".
    error.Invalid(BlockValidationResult::BLOCK_CONSENSUS, "x", "y");
    error.Error("not kept: the first reason stays");
    const struct {
        const char* name;
        BlockValidationState state;
        std::string outcome;
    } cases[]{
        {"valid", BlockValidationState{}, "null"},
        {"invalid: the reason alone", merkle, R"("bad-txnmrklroot")"},
        {"invalid without a reason", unnamed, R"("rejected")"},
        {"error: the full text", error, "-25: x, y"},
    };
    for (const auto& c : cases) {
        std::string outcome;
        // Written as JSON, a string keeps its quotes and a null becomes the bare word null, so the
        // two cannot be mistaken for each other.
        const std::string failure{Failure([&] { outcome = ValidationResultToUniValue(c.state).Write(); })};
        EXPECT_EQ(failure == "ok" ? outcome : failure, c.outcome) << c.name;
    }
}

// generateblock and block submission over a node.

namespace {

// Serializes with witness data, so a coinbase witness, or the lack of one, survives the trip
// through submitblock.
std::string BlockHex(const CBlock& block)
{
    DataStream stream;
    stream << TX_SER_WITH_WITNESS(block);
    return HexEncode(std::span{reinterpret_cast<const uint8_t*>(stream.data()), stream.size()});
}

CBlock BlockFromHex(const std::string& hex)
{
    CBlock block;
    if (!DecodeHexBlock(block, hex)) throw std::runtime_error{"block not decoded"};
    return block;
}

/** Signals on a serviced queue: block connection waits for the queue once it holds too many events. */
struct Signals {
    // Declared before the signals, whose task runner refers to it, so it is built first and
    // destroyed last.
    CScheduler scheduler;
    ValidationSignals signals{std::make_unique<SerialTaskRunner>(scheduler)};
    Signals() { scheduler.serviceThread = std::thread{[this] { scheduler.runTasks(); }}; }
    ~Signals()
    {
        // The queue must be drained while the service thread still runs. With the thread stopped
        // first, nothing would be left to finish the wait.
        signals.SyncWithValidationInterfaceQueue();
        scheduler.stopAndJoin();
    }
};

/** The blocks the node reports as checked, in order. */
class CheckedBlocks : public CValidationInterface
{
public:
    // Shared pointers keep the reported blocks alive after the command that submitted them has
    // returned.
    std::vector<std::shared_ptr<const CBlock>> blocks;

protected:
    void BlockChecked(const std::shared_ptr<const CBlock>& block, const BlockValidationState&) override { blocks.push_back(block); }
};

/** A node with a chain of 101 blocks paying the pay-to-witness-script form of 51, so block 1's coinbase is mature. */
struct MaturedNode {
    // Declared before the node, which holds a pointer to these signals, so they still exist while
    // the node is being destroyed.
    Signals s;
    GenerationNode node{CChainParams::RegTest({}), &s.signals};
    MaturedNode()
    {
        // Decoding the address in the next call depends on the selected chain, so regtest must be
        // chosen first.
        SelectChainParams(ChainType::REGTEST);
        // The next block has height 102, so the coinbase of block 2 is 100 blocks deep there; a
        // test below spends both block 1's and block 2's.
        Call("generatetoaddress", std::string{"[101, \""} + OP_TRUE_ADDRESS + "\"]", node.Context());
    }
    ~MaturedNode()
    {
        // Runs before the members are destroyed, so no listener is called while the node is torn
        // down.
        s.signals.UnregisterAllListeners();
        SelectChainParams(ChainType::MAIN);
    }
    COutPoint Coinbase(int height)
    {
        std::lock_guard lock{cs_main};
        CBlock block;
        // `height` must lie within the active chain, because the entry found there is dereferenced
        // without a check.
        if (!node.chainman().m_blockman.ReadBlock(block, *node.chainman().ActiveChain()[height])) throw std::runtime_error{"block not read"};
        return {block.vtx[0]->GetHash(), 0};
    }
    /** Spends the coinbase at `height` to one output, leaving `fee`. */
    CTransactionRef Spend(int height, CAmount fee)
    {
        // The coinbases spent here hold the subsidy of 50 coins. A fee of 20000 leaves an output
        // of 4999980000.
        return MakeTransactionRef(mempool_test::SpendAnyone({Coinbase(height)}, {50 * COIN - fee}));
    }
};

std::string Quoted(const std::string& text) { return "\"" + text + "\""; }

} // namespace

TEST(GenerateBlockCommand, PoolTransactionsByIdInEitherCaseAfterTheCoinbaseThatClaimsNoFee)
{
    MaturedNode m;
    // A fee of 10 coins against 20000 units puts `first` well ahead in the pool, so a block that
    // followed the pool's order would be easy to tell from one that follows the caller's.
    const CTransactionRef first{m.Spend(1, 10 * COIN)};
    const CTransactionRef second{m.Spend(2, 20000)};
    for (const CTransactionRef& tx : {first, second}) {
        // Acceptance reads and changes chain state, so the main lock is held for it. It is
        // released before the command below runs.
        std::lock_guard lock{cs_main};
        const MempoolAcceptResult result{AcceptToMemoryPool(m.node.chainman().ActiveChainstate(), tx, GetTimeSeconds(), false, false)};
        ASSERT_EQ(result.m_result_type, MempoolAcceptResult::ResultType::ACCEPTED) << result.m_validation_state.ToString();
    }
    std::string upper{first->GetHash().ToString()};
    // The cast keeps toupper's argument in its valid range. Digits are unchanged and a to f become
    // A to F, so this is the same id in the other case.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

    // The pool's own order is by fee; the block keeps the caller's.
    const UniValue made{Call("generateblock", "[\"raw(51)\", [" + Quoted(second->GetHash().ToString()) + ", " + Quoted(upper) + "]]", m.node.Context())};
    EXPECT_EQ(made.Write(), R"({"hash":")" + m.node.Tip().hash.ToHex() + R"("})");
    const CBlock tip{m.node.TipBlock()};
    ASSERT_EQ(tip.vtx.size(), 3U);
    // Compared by witness hash, so the transactions must match with their signature data and not
    // just by id.
    EXPECT_EQ(tip.vtx[1]->GetWitnessHash(), second->GetWitnessHash());
    EXPECT_EQ(tip.vtx[2]->GetWitnessHash(), first->GetWitnessHash());
    // The two fees come to 10.0002 coins, yet the coinbase pays exactly 50, because its template
    // is made without the pool's transactions.
    EXPECT_EQ(tip.vtx[0]->vout[0].nValue, 50 * COIN) << "the subsidy alone, whatever the fees";
    EXPECT_EQ(ScriptHex(tip.vtx[0]->vout[0].scriptPubKey), "51");
}

TEST(GenerateBlockCommand, TemplateOptionsAndAnInterruptedSearch)
{
    MaturedNode m;
    // Kept in a local variable, because the recorder only refers to it and has to find it alive
    // for the whole command.
    std::unique_ptr<interfaces::Mining> real{std::move(m.node.node.mining_interface)};
    auto recording{std::make_unique<RecordingMining>(*real)};
    // Taken before the pointer is moved into the node. Moving the owner does not move the object,
    // so the reference still works afterwards.
    RecordingMining& mining{*recording};
    m.node.node.mining_interface = std::move(recording);
    // Shutdown begins once the template is made: the block is valid, but the search gives up.
    mining.serve = [&](size_t) { return std::function<void(CBlock&)>{[&](CBlock&) { m.node.shutdown.Trigger(); }}; };
    const interfaces::BlockRef tip{m.node.Tip()};
    // The search returns without a solved block, and the command reports that as an error of its
    // own. The tip check below shows that nothing was connected.
    EXPECT_EQ(Failure([&] { Call("generateblock", "[\"raw(51)\", []]", m.node.Context()); }), "-1: Failed to make block.");
    m.node.shutdown.Clear();
    EXPECT_EQ(m.node.Tip().hash, tip.hash);

    ASSERT_EQ(mining.requests.size(), 1U);
    const RecordingMining::Request& request{mining.requests[0]};
    EXPECT_FALSE(request.options.use_mempool) << "the coinbase is built for an empty block";
    EXPECT_FALSE(request.options.block_reserved_weight.has_value());
    EXPECT_EQ(request.options.coinbase_output_max_additional_sigops, 400U);
    EXPECT_EQ(ScriptHex(request.options.coinbase_output_script), "51");
    EXPECT_TRUE(request.options.pad_coinbase_script);
    EXPECT_TRUE(request.options.test_block_validity);
    EXPECT_FALSE(request.cooldown);
    // Replaces the recorder with the interface it refers to. Otherwise the local would be
    // destroyed before the node, leaving the recorder with a dead reference.
    m.node.node.mining_interface = std::move(real);
}

TEST(GenerateBlockCommand, RefusalsTable)
{
    MaturedNode m;
    SelectChainParams(ChainType::MAIN);
    const std::string tpub_main{KEP32_TEXTS[0].ext_pub};
    const CExtPubKey xpub{DecodeExtPubKey(tpub_main)};
    SelectChainParams(ChainType::REGTEST);
    // The same key in regtest form, since the descriptor parser reads it under the selected
    // network.
    const std::string tpub{EncodeExtPubKey(xpub)};
    const std::string raw{EncodeHexTransaction(*m.Spend(1, 20000))};
    // Has the shape of a transaction id, so it is looked up in the pool, and the error names the
    // pool.
    const std::string missing(64, 'a');
    // As long as an id but not hex, so it is treated as a raw transaction and fails to decode.
    const std::string not_hex(64, 'z');
    // Two hex digits are one byte, so this is a valid transaction with its last byte cut off. It
    // follows a good one in the list to show that later elements are checked too.
    const std::string truncated{raw.substr(0, raw.size() - 2)};
    const interfaces::BlockRef tip{m.node.Tip()};

    const struct {
        std::string params;
        std::string outcome;
    } cases[]{
        {R"(["not an address", []])", "-5: Error: Invalid address or descriptor"},
        {"[\"pkh(" + tpub + "/0/*)\", []]", "-8: Ranged descriptor not accepted. Maybe pass through deriveaddresses first?"},
        {"[\"raw(51)\", [" + Quoted(missing) + "]]", "-5: Transaction " + missing + " not in mempool."},
        {"[\"raw(51)\", [" + Quoted(not_hex) + "]]", "-22: Transaction decode failed for " + not_hex + ". Make sure the tx has at least one input."},
        {"[\"raw(51)\", [" + Quoted(raw) + ", " + Quoted(truncated) + "]]",
         "-22: Transaction decode failed for " + truncated + ". Make sure the tx has at least one input."},
        {"[\"raw(51)\", [" + Quoted(raw) + ", 1]]", "exception: JSON value of type number is not of expected type string"},
    };
    for (const auto& c : cases) EXPECT_EQ(Failure([&] { Call("generateblock", c.params, m.node.Context()); }), c.outcome) << c.params;

    // The pool is required even when every element is a raw transaction.
    std::unique_ptr<CTxMemPool> pool{std::move(m.node.node.mempool)};
    EXPECT_EQ(Failure([&] { Call("generateblock", "[\"raw(51)\", [" + Quoted(raw) + "]]", m.node.Context()); }),
              "-33: Mempool disabled or instance not found");
    m.node.node.mempool = std::move(pool);
    EXPECT_EQ(m.node.Tip().hash, tip.hash) << "nothing submitted";
}

TEST(SubmitBlockCommand, CoinbaseWitnessFilledOnlyOnAKnownParent)
{
    MaturedNode m;
    // Destroyed before the node, so it must be unregistered at the end of the test.
    CheckedBlocks checked;
    m.s.signals.RegisterValidationInterface(&checked);
    // Returns an unsubmitted block on the current tip with its coinbase witness removed. The
    // witness is not part of the transaction id, so merkle root and block hash stay the same and
    // the solved nonce still counts.
    const auto stripped{[&](const std::function<void(CBlock&)>& change) {
        CBlock block{BlockFromHex(Call("generateblock", std::string{"[\""} + OP_TRUE_ADDRESS + "\", [], false]", m.node.Context())["hex"].GetStr())};
        EXPECT_NE(FindWitnessCommitmentOutput(block), -1);
        EXPECT_EQ(block.vtx[0]->vin[0].scriptWitness.stack.size(), 1U);
        // A finished transaction cannot be edited, so the witness is removed on a mutable copy,
        // which then replaces it.
        CMutableTransaction coinbase{*block.vtx[0]};
        coinbase.vin[0].scriptWitness.SetNull();
        block.vtx[0] = MakeTransactionRef(std::move(coinbase));
        change(block);
        return block;
    }};

    const CBlock on_tip{stripped([](CBlock&) {})};
    // A null answer means that the block was accepted. The tip must then have the hash of the
    // stripped block, so filling in the witness did not change it.
    EXPECT_TRUE(Call("submitblock", "[" + Quoted(BlockHex(on_tip)) + "]", m.node.Context()).IsNull());
    ASSERT_EQ(m.node.Tip().hash, on_tip.GetHash());
    // Read back from storage: the stack that was removed has returned as a single item of 32 zero
    // bytes.
    EXPECT_EQ(m.node.TipBlock().vtx[0]->vin[0].scriptWitness.stack, std::vector<std::vector<unsigned char>>{std::vector<unsigned char>(32, 0)});

    // Naming a parent the node does not have changes the header, so the old nonce no longer counts
    // and a new one is searched for below.
    CBlock orphan{stripped([](CBlock& block) { block.hashPrevBlock = TaggedHash(0x5a); })};
    uint64_t tries{DEFAULT_MAX_TRIES};
    std::shared_ptr<const CBlock> solved;
    // Both parts are needed, since the search can also return true without a block when the nonces
    // run out.
    ASSERT_TRUE(SearchBlockNonce(m.node.chainman(), std::move(orphan), tries, solved, /*process_new_block=*/false) && solved);
    // Drops what was reported for the earlier block, so the count of 1 below belongs to the orphan
    // alone.
    checked.blocks.clear();
    EXPECT_EQ(Call("submitblock", "[" + Quoted(BlockHex(*solved)) + "]", m.node.Context()).Write(), R"("prev-blk-not-found")");
    ASSERT_EQ(checked.blocks.size(), 1U);
    EXPECT_TRUE(checked.blocks[0]->vtx[0]->vin[0].scriptWitness.IsNull()) << "passed on unchanged";
    m.s.signals.UnregisterValidationInterface(&checked);
}

TEST(SubmitBlockCommand, ManagerWithoutSignalsIsAnInternalBug)
{
    SelectChainParams(ChainType::REGTEST);
    // Built without signals. generateblock still works because it is told not to submit, so it can
    // supply a valid block for the failing command.
    GenerationNode node;
    const std::string hex{Call("generateblock", "[\"raw(51)\", [], false]", node.Context())["hex"].GetStr()};
    const std::string failure{Failure([&] { Call("submitblock", "[" + Quoted(hex) + "]", node.Context()); })};
    // rfind with position 0 tests whether the text starts with the phrase; what follows it may
    // vary.
    EXPECT_EQ(failure.rfind("exception: Internal bug detected: chainman.m_options.signals", 0), 0U) << failure;
    EXPECT_EQ(node.Height(), 0);
    // This test has no fixture to do it, so the main network is selected again by hand.
    SelectChainParams(ChainType::MAIN);
}
