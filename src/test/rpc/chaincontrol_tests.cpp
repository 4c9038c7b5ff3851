/*
 * Exercises the RPC commands that steer, fetch, prune, verify and wait on the chain, comparing
 * exact answers and error strings with the state left behind. The chain tests share a fixture with
 * a real regtest chain and a rival branch; a full disk, a moved block file or a refusing peer
 * manager sends a command down one failure path. A callback runner and a scripted mining interface
 * note whether cs_main is held at the moment a command waits. The waiting commands need no chain,
 * only a list of wake-ups to replay. The last test runs a scheduler thread, because it checks
 * ordering between threads.
 */
#include <rpc/chaincontrol.h>

#include <chain.h>
#include <chainparams.h>
#include <interfaces/chain.h>
#include <interfaces/mining.h>
#include <interfaces/types.h>
#include <logging.h>
#include <node/blockmanager_args.h>
#include <node/blockstorage.h>
#include <node/context.h>
#include <scheduler.h>
#include <util/task_runner.h>
#include <test/util/block_index_builder.h>
#include <test/util/blockchain_rpc_call.h>
#include <test/util/lent_node_context.h>
#include <test/util/log_capture.h>
#include <test/util/rpc_call.h>
#include <test/util/rpc_doc_check.h>
#include <test/util/rpc_error.h>
#include <test/util/test_chain.h>
#include <util/check.h>
#include <validation.h>
#include <validationinterface.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <filesystem>
#include <future>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

// These chain parameters go to both fixtures. The block manager has a separate fast_prune option,
// which the fixture constructor sets only when it is asked for a pruning node.
CChainParams::RegTestOptions FastPrune()
{
    CChainParams::RegTestOptions options;
    options.fastprune = true;
    return options;
}

/**
 * Holds validation callbacks on the calling thread. Primed with as many as make validation wait for
 * the queue, the next look at its length (that wait) first notes whether cs_main is held, then all
 * of them run.
 */
class LockProbingRunner : public util::TaskRunnerInterface
{
public:
    void insert(std::function<void()> func) override { m_queue.push_back(std::move(func)); }
    void flush() override
    {
        // Taking the callback off the queue before running it lets a callback insert another one:
        // the new entry goes to the back and is run by this same loop.
        while (!m_queue.empty()) {
            std::function<void()> func{std::move(m_queue.front())};
            m_queue.pop_front();
            func();
        }
    }
    size_t size() override
    {
        // Prime() leaves MAX_PENDING_CALLBACKS + 1 entries, just over this limit, so the next call
        // records one probe, drains the queue and returns 0, which ends the caller's wait. Later
        // calls find a short queue and record nothing, which is why one Prime() yields one probe.
        if (m_queue.size() > MAX_PENDING_CALLBACKS) {
            probes.push_back(CsMainHeldByAnyThread());
            flush();
        }
        return m_queue.size();
    }
    void Prime()
    {
        while (m_queue.size() < MAX_PENDING_CALLBACKS + 1) m_queue.emplace_back([] {});
    }

    // One entry for each look at an overfull queue, oldest first; true means some thread held
    // cs_main at that moment.
    std::vector<bool> probes;

private:
    std::deque<std::function<void()>> m_queue;
};

/**
 * A regtest chain of 10 connected blocks and a stored 2-block branch from block 8 (equal work), whose
 * free-space checks fail while `disk_full` is set; optionally a pruning node. The group's commands
 * are called as the server dispatches them, with a recording peer manager.
 */
class ChainControlTest : public ::testing::Test
{
protected:
    explicit ChainControlTest(bool prune = false)
        : chain{FastPrune(),
                [this](ChainstateManager::Options& options) {
                    // Both lambdas reach fixture members through `this` while `chain` is being
                    // built, so `signals` and `disk_full` have to be declared before `chain`.
                    options.signals = &signals;
                    // The flag is read at the time of each check, not copied, so a test can build
                    // its chain with space available and run out of it later.
                    options.disk_space_check = [this](const fs::path&, uint64_t) { return !disk_full; };
                },
                [prune](node::BlockManager::Options& options) {
                    if (!prune) return;
                    options.prune_target_bytes = node::MIN_DISK_SPACE_FOR_BLOCK_FILES;
                    options.fast_prune = true;
                }}
    {
        SelectChainParams(ChainType::REGTEST);
        EXPECT_TRUE(chain.ConnectGenesisToTip());
        main.push_back(chain.Genesis());
        for (int height = 1; height <= 10; ++height) {
            const CBlock block{chain.MakeBlock(main.back())};
            EXPECT_TRUE(chain.ConnectToTip(block).IsValid());
            main.push_back(chain.Lookup(block.GetHash()));
        }
        // The branch forks at height 8, so its blocks have heights 9 and 10 and end level with
        // main[10]. They are received but not connected, which leaves main[10] as the tip until a
        // test moves it.
        branch.push_back(chain.Receive(chain.MakeBlock(main[8])));
        branch.push_back(chain.Receive(chain.MakeBlock(branch[0])));
        ctx.Chainman(chain.chainman());
        ctx.Peerman(&peerman);
    }
    ~ChainControlTest() override
    {
        // The destructor body runs before the members are destroyed, so the block files are back
        // under their own names by the time `chain` is torn down.
        for (const auto& [file, aside] : m_aside) std::filesystem::rename(aside, file);
    }

    UniValue Call(const std::string& method, const std::string& params) { return CallBlockchainMethod(method, params, &ctx.node); }
    std::string ErrorOf(const std::string& method, const std::string& params)
    {
        return RPCErrorText([&] { Call(method, params); });
    }
    // `more` is pasted in after the quoted hash and must bring its own comma: ", 7" gives
    // ["<hash>", 7].
    static std::string Hash(const CBlockIndex* entry, const std::string& more = "")
    {
        return "[\"" + entry->GetBlockHash().ToHex() + "\"" + more + "]";
    }
    const CBlockIndex* Tip()
    {
        std::lock_guard lock{cs_main};
        return chain.chainman().ActiveTip();
    }
    bool Failed(const CBlockIndex* entry)
    {
        std::lock_guard lock{cs_main};
        return entry->nStatus & BLOCK_FAILED_VALID;
    }
    // Renames a block file so that reads from it fail. The pair is recorded only after the rename
    // has succeeded, so the destructor does not try to restore a file that was never moved.
    void PutAside(const fs::path& file)
    {
        const fs::path aside{fs::PathFromUtf8String(fs::PathToUtf8String(file) + ".aside")};
        std::filesystem::rename(file, aside);
        m_aside.emplace_back(file, aside);
    }

    DocCheckOn doc_check;
    // Owned by `signals`, which wraps it in a unique_ptr on the next line; this raw pointer only
    // gives the tests access. It must stay declared before `signals`, whose initialiser reads it.
    LockProbingRunner* runner{new LockProbingRunner};
    ValidationSignals signals{std::unique_ptr<util::TaskRunnerInterface>{runner}};
    bool disk_full{false};
    TestChain chain;
    BlockIndexBuilder builder{chain};
    std::vector<CBlockIndex*> main;
    std::vector<CBlockIndex*> branch;
    RecordingPeerManager peerman;
    LentNodeContext ctx;

private:
    std::vector<std::pair<fs::path, fs::path>> m_aside;
};

TEST_F(ChainControlTest, SteeringCallsMoveTheTipWithoutHoldingCsMain)
{
    // Each call reaches validation's wait for the queue, where cs_main must be free.
    const auto steer{[&](const std::string& method, const CBlockIndex* entry) {
        // Primed anew for every call, since the previous probe emptied the queue and an unprimed
        // queue would not be probed.
        runner->Prime();
        const size_t probes_before{runner->probes.size()};
        EXPECT_TRUE(Call(method, Hash(entry)).IsNull()) << method;
        // Exactly one more probe proves that the command did reach the wait; without this check
        // the next line could be reading the result of an earlier call.
        ASSERT_EQ(runner->probes.size(), probes_before + 1) << method;
        EXPECT_FALSE(runner->probes.back()) << method << " held cs_main";
    }};
    EXPECT_EQ(Tip(), main[10]);
    steer("invalidateblock", main[9]);
    // With main[9] and its child marked failed, the main chain is usable only up to height 8, so
    // the stored branch ending at height 10 has the most work.
    EXPECT_EQ(Tip(), branch[1]);
    EXPECT_TRUE(Failed(main[9]) && Failed(main[10]));

    steer("reconsiderblock", main[9]);
    EXPECT_FALSE(Failed(main[9]) || Failed(main[10]));
    // Both tips have equal work again, and main[10] was received before branch[1].
    EXPECT_EQ(Tip(), main[10]);

    // Work alone cannot justify a move between two equal tips, so a changed tip here is the effect
    // of preciousblock. The second call shows that the preference can be turned back.
    steer("preciousblock", branch[1]);
    EXPECT_EQ(Tip(), branch[1]);
    steer("preciousblock", main[10]);
    EXPECT_EQ(Tip(), main[10]);

    // The probe sees a lock held around the worker.
    runner->Prime();
    {
        // This is the counter-check for the probes above: if the runner could not notice a held
        // lock, all the EXPECT_FALSE results would mean nothing.
        std::lock_guard lock{cs_main};
        ReconsiderBlockByHash(chain.chainman(), main[4]->GetBlockHash());
    }
    EXPECT_TRUE(runner->probes.back());
}

TEST_F(ChainControlTest, LookupAndHashErrors)
{
    // 64 hex digits form a well-formed hash, so the call gets past parsing and fails in the block
    // lookup.
    const std::string unknown{"[\"" + std::string(64, 'a') + "\"]"};
    for (const char* method : {"invalidateblock", "reconsiderblock", "preciousblock"}) {
        EXPECT_EQ(ErrorOf(method, unknown), "-5: Block not found") << method;
    }
    // preciousblock reads its hash before it asks for the node.
    LentNodeContext empty;
    EXPECT_EQ(RPCErrorText([&] { CallBlockchainMethod("preciousblock", "[\"abc\"]", &empty.node); }),
              "-8: blockhash must be of length 64 (not 3, for 'abc')");
    // The same malformed hash gives a different error here: invalidateblock asks for the chain
    // manager first and never gets to the hash.
    EXPECT_EQ(RPCErrorText([&] { CallBlockchainMethod("invalidateblock", "[\"abc\"]", &empty.node); }),
              "-32603: Node chainman not found");
    // A block that was never invalid is reconsidered without complaint.
    EXPECT_TRUE(Call("reconsiderblock", Hash(main[4])).IsNull());
    EXPECT_EQ(Tip(), main[10]);
}

TEST_F(ChainControlTest, GenesisCannotBeInvalidated)
{
    EXPECT_EQ(ErrorOf("invalidateblock", Hash(main[0])), "-8: Cannot invalidate the genesis block");
    EXPECT_EQ(Tip(), main[10]);
    // The refusal comes before any state is changed, so genesis carries no failure mark and the
    // tip stays where it was.
    EXPECT_FALSE(Failed(main[0]));
}

TEST_F(ChainControlTest, AFailedDisconnectionFailsTheCall)
{
    // The flush inside the disconnection fails and says why.
    chain.chainstate().m_coinstip_cache_bytes = 1;
    // The one-byte cache limit set above makes the coins cache count as too large, so
    // disconnecting a block has to flush, and the flush then finds no disk space. Both settings
    // are needed to reach this error.
    disk_full = true;
    EXPECT_EQ(ErrorOf("invalidateblock", Hash(main[9])), "-20: Disk space is too low!");
    EXPECT_EQ(Tip(), main[10]);
    // The disconnection failed before a block was marked, so the failed call leaves the chain as
    // it found it.
    EXPECT_FALSE(Failed(main[9]));
}

TEST_F(ChainControlTest, NothingInvalidatedIsNoSuccess)
{
    // The tip's block cannot be read back, so it is never disconnected; the state stays valid.
    PutAside(chain.chainman().m_blockman.BlocksDir() / "blk00000.dat");
    // Validation reports no error of its own in this case, so the command has to notice that the
    // block is still unmarked and supply this general message.
    EXPECT_EQ(ErrorOf("invalidateblock", Hash(main[9])), "-20: Block could not be invalidated");
    EXPECT_EQ(Tip(), main[10]);
}

TEST_F(ChainControlTest, AnInterruptedInvalidationAnswersNull)
{
    // Triggered before the call, so the invalidation stops before it disconnects anything. A null
    // answer therefore does not by itself prove that the tip has moved.
    chain.interrupt().Trigger();
    EXPECT_TRUE(Call("invalidateblock", Hash(main[9])).IsNull());
    EXPECT_EQ(Tip(), main[10]);
}

TEST_F(ChainControlTest, GetBlockFromPeerChecksInOrder)
{
    // A header without block data at height 11, so it is known to the node but not yet stored: the
    // one case in which a fetch makes sense.
    CBlockIndex* const header{builder.AddHeader(main[10])};
    // The peer manager comes before the hash.
    {
        LentNodeContext no_peers;
        no_peers.Chainman(chain.chainman());
        // "zz" is no valid hash, so a command that parsed it first would answer with a hash error
        // instead of -31.
        EXPECT_EQ(RPCErrorText([&] { CallBlockchainMethod("getblockfrompeer", "[\"zz\", 0]", &no_peers.node); }),
                  "-31: Error: Peer-to-peer functionality missing or disabled");
    }
    EXPECT_EQ(ErrorOf("getblockfrompeer", "[\"" + std::string(64, 'a') + "\", 12345]"), "-1: Block header missing");
    // The refusal is armed before asking for a stored block. If the command consulted the peer
    // manager first, the answer would be this text and not "Block already downloaded".
    peerman.RefuseFetches("Peer does not exist");
    EXPECT_EQ(ErrorOf("getblockfrompeer", Hash(main[5], ", 0")), "-1: Block already downloaded");
    EXPECT_TRUE(peerman.Fetched().empty()) << "the peer manager is not asked for a stored block";

    for (const char* refusal : {"Loading blocks ...", "Peer does not exist", "Pre-SegWit peer", "Peer not fully connected"}) {
        peerman.RefuseFetches(refusal);
        EXPECT_EQ(ErrorOf("getblockfrompeer", Hash(header, ", 3")), std::string{"-1: "} + refusal);
    }
    peerman.RefuseFetches("");
    // The count is taken just before the accepted call, so the comparison below does not depend on
    // what the refused calls left in the record.
    const auto before{peerman.Fetched().size()};
    EXPECT_EQ(Call("getblockfrompeer", Hash(header, ", 7")).Write(), "{}");
    const auto fetched{peerman.Fetched()};
    ASSERT_EQ(fetched.size(), before + 1);
    // The peer id from the parameters and the very index entry of the header must reach the peer
    // manager.
    EXPECT_EQ(fetched.back(), (std::pair<NodeId, const CBlockIndex*>{7, header}));
}

class PrunedChainControlTest : public ChainControlTest
{
protected:
    PrunedChainControlTest() : ChainControlTest{/*prune=*/true} {}
};

TEST_F(PrunedChainControlTest, GetBlockFromPeerFetchesOnlyUpToTheTipHeight)
{
    // The tip is at height 10. A rival header on main[9] also has height 10 and may be fetched;
    // one on main[10] has height 11 and is refused, because a pruning node fetches only up to its
    // tip's height.
    CBlockIndex* const at_tip_height{builder.AddHeader(main[9])};
    CBlockIndex* const above{builder.AddHeader(main[10])};
    EXPECT_EQ(ErrorOf("getblockfrompeer", Hash(above, ", 0")),
              "-1: In prune mode, only blocks that the node has already synced previously can be fetched from a peer");
    EXPECT_TRUE(peerman.Fetched().empty());
    EXPECT_EQ(Call("getblockfrompeer", Hash(at_tip_height, ", 0")).Write(), "{}");
    EXPECT_EQ(peerman.Fetched().size(), 1u);
}

TEST_F(PrunedChainControlTest, AFailedPruneFlushFailsTheCall)
{
    // A chain tall enough to prune (headers only) and a full first block file below the target.
    {
        std::lock_guard lock{cs_main};
        // 390 headers on top of main[10] put the tip at height 400. The chain pointer is set
        // directly, with no blocks connected, since pruning here looks only at heights and files.
        chain.chainstate().m_chain.SetTipIndex(builder.AddHeaders(main[10], 390));
    }
    node::BlockManager& blockman{chain.chainman().m_blockman};
    // Writes the same block again and again until the cursor moves on to file 1, which leaves
    // blk00000.dat full and no longer the file being written. The assertion inside also ends the
    // loop if a write fails.
    while (blockman.BlockfileCursorForTesting(node::BlockfileType::NORMAL)->file_num == 0) {
        ASSERT_FALSE(blockman.WriteBlock(chain.params().genesis, 1).IsNull());
    }
    // Set only now, so that the writes above still saw free space and the flush during pruning is
    // what fails.
    disk_full = true;
    LogCapture log;
    EXPECT_EQ(ErrorOf("pruneblockchain", "[10]"), "-20: Disk space is too low!");
    EXPECT_EQ(log.Count("Failed to flush state after manual prune (Disk space is too low!)"), 1u);
    // Block files may be deleted only after the state that no longer refers to them is on disk.
    // The flush failed, so the file has to survive.
    EXPECT_TRUE(std::filesystem::exists(blockman.BlocksDir() / "blk00000.dat"));
}

TEST_F(ChainControlTest, VerifyChainHoldsCsMainThroughout)
{
    EXPECT_TRUE(Call("verifychain", "[]").GetBool());
    const std::vector<bool> locks{chain.notifications().ProgressLocks()};
    // An empty list would pass the comparison below without showing anything, so the number of
    // progress reports is checked first.
    ASSERT_GE(locks.size(), 2u) << "progress at the start and at the end";
    EXPECT_EQ(locks, std::vector<bool>(locks.size(), true));
}

/** A mining interface whose tip moves only as scripted: each wait takes the next wake-up, or times out. */
class ScriptedMining : public interfaces::Mining
{
public:
    // What one waitTipChanged call was given: the hash it waits to see replaced, its limit, and
    // whether cs_main was held on entry.
    struct Wait {
        uint256 hash;
        double milliseconds;
        bool cs_main_held;
    };
    // Empty stands for a node that has no tip yet.
    std::optional<interfaces::BlockRef> tip;
    /** An empty entry is a shutdown; with none left a wait sleeps out its limit and answers the tip. */
    std::deque<std::optional<interfaces::BlockRef>> wakes;
    std::vector<Wait> waits;
    int tip_reads{0};

    bool isTestChain() override { return true; }
    bool isInitialBlockDownload() override { return false; }
    std::optional<interfaces::BlockRef> getTip() override
    {
        ++tip_reads;
        return tip;
    }
    std::optional<interfaces::BlockRef> waitTipChanged(uint256 current_tip, node::MillisecondsDouble timeout) override
    {
        waits.push_back({current_tip, timeout.count(), CsMainHeldByAnyThread()});
        if (wakes.empty()) {
            // A wait without limit must have been scripted: end it as a shutdown would.
            if (timeout.count() > 10'000) return std::nullopt;
            std::this_thread::sleep_for(timeout);
            return tip;
        }
        const std::optional<interfaces::BlockRef> wake{wakes.front()};
        wakes.pop_front();
        // A shutdown entry returns nothing but leaves `tip` at its last value, so the caller has
        // to remember the last tip it was told about.
        if (wake) tip = wake;
        return wake;
    }
    std::unique_ptr<interfaces::BlockTemplate> createNewBlock(const node::BlockCreateOptions&, bool) override { return nullptr; }
    void interruptWaits() override {}
    bool checkBlock(const CBlock&, const node::BlockCheckOptions&, std::string&, std::string&) override { return false; }
};

// Tag and height are independent, so a test can script a different block at a lower height, such
// as Ref(8, 3) after Ref(7, 7).
interfaces::BlockRef Ref(unsigned char tag, int height) { return {TaggedHash(tag), height}; }

std::string TipJSON(const interfaces::BlockRef& ref)
{
    return "{\"hash\":\"" + ref.hash.ToHex() + "\",\"height\":" + std::to_string(ref.height) + "}";
}

constexpr double NO_LIMIT{std::numeric_limits<double>::max()};

class WaitTest : public ::testing::Test
{
protected:
    WaitTest()
    {
        auto owned{std::make_unique<ScriptedMining>()};
        // The raw pointer is taken before ownership moves into `node`; it stays valid as long as
        // node.mining_interface is not replaced.
        miner = owned.get();
        node.mining_interface = std::move(owned);
        miner->tip = Ref(5, 5);
    }
    UniValue Call(const std::string& method, const std::string& params) { return CallBlockchainMethod(method, params, &node); }
    std::string ErrorOf(const std::string& method, const std::string& params)
    {
        return RPCErrorText([&] { Call(method, params); });
    }
    static std::string Quoted(const interfaces::BlockRef& ref) { return "\"" + ref.hash.ToHex() + "\""; }

    DocCheckOn doc_check;
    node::NodeContext node;
    ScriptedMining* miner{nullptr};
};

TEST_F(WaitTest, HeightWaitKeepsOneDeadlineAcrossWakeUps)
{
    // Trace: waits on block 5, wakes at 6, wakes at 7, then sleeps out the rest. Height 20 is
    // never reached, so the answer is the tip at the deadline, block 7.
    miner->wakes = {Ref(6, 6), Ref(7, 7)};
    const auto start{std::chrono::steady_clock::now()};
    EXPECT_EQ(Call("waitforblockheight", "[20, 100]").Write(), TipJSON(Ref(7, 7)));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds{100});
    // The last wait sleeps out what is left; rounding may leave a sliver for one more.
    ASSERT_GE(miner->waits.size(), 3u);
    EXPECT_EQ(miner->waits[0].hash, TaggedHash(5));
    EXPECT_EQ(miner->waits[1].hash, TaggedHash(6));
    for (size_t i = 2; i < miner->waits.size(); ++i) EXPECT_EQ(miner->waits[i].hash, TaggedHash(7));
    for (size_t i = 0; i < miner->waits.size(); ++i) {
        EXPECT_LE(miner->waits[i].milliseconds, 100.0);
        if (i > 0) {
            // The limits may only shrink, since each wait gets what is left of the 100 ms. Handing
            // over the full timeout again after a wake-up would let a busy chain postpone the
            // deadline.
            EXPECT_LE(miner->waits[i].milliseconds, miner->waits[i - 1].milliseconds);
        }
        EXPECT_FALSE(miner->waits[i].cs_main_held);
    }
}

TEST_F(WaitTest, WaitsWithoutLimitHandOverTheLargestDouble)
{
    miner->wakes = {Ref(6, 6), Ref(7, 7)};
    EXPECT_EQ(Call("waitforblockheight", "[7]").Write(), TipJSON(Ref(7, 7)));
    miner->wakes = {Ref(8, 3), Ref(9, 8)};
    EXPECT_EQ(Call("waitforblock", "[" + Quoted(Ref(9, 8)) + ", 0]").Write(), TipJSON(Ref(9, 8)));
    miner->wakes = {Ref(10, 9)};
    EXPECT_EQ(Call("waitfornewblock", "[]").Write(), TipJSON(Ref(10, 9)));
    // Two waits for the height, two for the block and one for the new block. A missing timeout and
    // a timeout of 0 both have to come out as no limit.
    ASSERT_EQ(miner->waits.size(), 5u);
    for (const ScriptedMining::Wait& wait : miner->waits) EXPECT_EQ(wait.milliseconds, NO_LIMIT);
    // A reorganisation to a lower tip kept the block wait going.
    EXPECT_EQ(miner->waits[3].hash, TaggedHash(8));
}

TEST_F(WaitTest, MetConditionsAnswerAtOnce)
{
    EXPECT_EQ(Call("waitforblockheight", "[5]").Write(), TipJSON(Ref(5, 5)));
    // A tip above the requested height also satisfies the wait, and the answer is the tip at
    // height 5, not the block at height 2.
    EXPECT_EQ(Call("waitforblockheight", "[2, 100]").Write(), TipJSON(Ref(5, 5)));
    EXPECT_EQ(Call("waitforblock", "[" + Quoted(Ref(5, 5)) + "]").Write(), TipJSON(Ref(5, 5)));
    EXPECT_TRUE(miner->waits.empty());
}

TEST_F(WaitTest, NewBlockWaitsOnceOnItsReference)
{
    EXPECT_EQ(Call("waitfornewblock", "[30]").Write(), TipJSON(Ref(5, 5)));
    // The given reference replaces the current tip as the hash to wait on. The scripted wait
    // simply times out, and the tip is the answer even though no block arrived.
    EXPECT_EQ(Call("waitfornewblock", "[30, " + Quoted(Ref(4, 4)) + "]").Write(), TipJSON(Ref(5, 5)));
    ASSERT_EQ(miner->waits.size(), 2u);
    EXPECT_EQ(miner->waits[0].hash, TaggedHash(5));
    EXPECT_EQ(miner->waits[0].milliseconds, 30.0);
    EXPECT_EQ(miner->waits[1].hash, TaggedHash(4));
}

TEST_F(WaitTest, ShutdownAnswersTheLastTip)
{
    const std::pair<const char*, std::string> calls[]{
        {"waitforblockheight", "[100]"},
        {"waitforblock", "[" + Quoted(Ref(9, 9)) + ", 100000]"},
        {"waitfornewblock", "[]"},
    };
    for (const auto& [method, params] : calls) {
        miner->tip = Ref(5, 5);
        // None of the targets is met by block 6, so the first two commands wait again and receive
        // the shutdown; they must answer block 6, the last tip seen. The list is replaced on each
        // pass, so an entry left unused does not carry over.
        miner->wakes = {Ref(6, 6), std::nullopt};
        // waitfornewblock waits once: the first wake-up ends it.
        EXPECT_EQ(Call(method, params).Write(), TipJSON(Ref(6, 6))) << method;
    }
}

TEST_F(WaitTest, ArgumentErrorsComeInTheirOrder)
{
    EXPECT_EQ(ErrorOf("waitforblockheight", "[10, -1]"), "-1: Negative timeout");
    EXPECT_EQ(ErrorOf("waitfornewblock", "[-1]"), "-1: Negative timeout");
    EXPECT_EQ(ErrorOf("waitforblock", "[\"abc\", -1]"), "-8: blockhash must be of length 64 (not 3, for 'abc')");
    EXPECT_EQ(ErrorOf("waitforblock", "[" + Quoted(Ref(9, 9)) + ", -1]"), "-1: Negative timeout");
    // All the errors above are raised from the arguments alone, before the node is asked for its
    // tip.
    EXPECT_EQ(miner->tip_reads, 0);
    // The reference tip is parsed only after the tip was read.
    EXPECT_EQ(ErrorOf("waitfornewblock", "[0, \"abc\"]"), "-8: current_tip must be of length 64 (not 3, for 'abc')");
    EXPECT_EQ(miner->tip_reads, 1);
    EXPECT_TRUE(miner->waits.empty());

    miner->tip.reset();
    // A missing tip at the start is treated as an internal error, not as something to wait for.
    EXPECT_THROW(CallRPC(&waitforblockheight, "[1]", &node), NonFatalCheckError);

    node::NodeContext no_miner;
    EXPECT_EQ(RPCErrorText([&] { CallBlockchainMethod("waitforblockheight", "[1]", &no_miner); }), "-32603: Node miner not found");
}

TEST(SyncWithValidationInterfaceQueue, ReturnsOnlyAfterEarlierEventsRan)
{
    CScheduler scheduler;
    // The queue is served by this second thread, so the command has to block until that thread has
    // caught up.
    scheduler.serviceThread = std::thread{[&] { scheduler.runTasks(); }};
    ValidationSignals signals{std::make_unique<SerialTaskRunner>(scheduler)};
    LentNodeContext ctx;
    ctx.Signals(signals);
    // Atomic because it is written on the scheduler's thread and read on this one.
    std::atomic<bool> ran{false};
    signals.CallFunctionInValidationInterfaceQueue([&] {
        // The delay makes a missing wait visible: a command that returned at once would find `ran`
        // still false.
        std::this_thread::sleep_for(std::chrono::milliseconds{200});
        ran = true;
    });
    EXPECT_TRUE(CallBlockchainMethod("syncwithvalidationinterfacequeue", "[]", &ctx.node).IsNull());
    EXPECT_TRUE(ran);
    // The thread must be joined before the locals it uses go out of scope, and destroying a
    // joinable std::thread would end the program.
    scheduler.stopAndJoin();

    node::NodeContext no_signals;
    try {
        CallRPC(&syncwithvalidationinterfacequeue, "[]", &no_signals);
        // Reached only if the call returns normally. The try block is written out because the text
        // of the error is checked as well as its type.
        ADD_FAILURE() << "no check failed";
    } catch (const NonFatalCheckError& e) {
        EXPECT_NE(std::string{e.what()}.find("node.validation_signals"), std::string::npos) << e.what();
    }
}

} // namespace
