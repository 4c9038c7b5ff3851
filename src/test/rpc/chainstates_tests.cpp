/*
 * Checks what the chain-state and deployment RPC handlers answer over two kinds of test chain.
 * DeploymentInfo puts 300 made-up entries above genesis and asks getdeploymentinfo about chosen
 * heights, so its tests turn on the 144-block periods and on which block an answer speaks of.
 * SnapshotChainstates writes a snapshot file, loads it and then feeds in blocks 1 to 50, which
 * leaves two chain states side by side. Both fixtures lend their chain manager to a node context,
 * and the handlers run on that context through CallRPC. Tests that clear a chain's tip put it back
 * before they end.
 */
#include <rpc/chainstates.h>

#include <chain.h>
#include <interfaces/chain.h>
#include <kernel/chainparams.h>
#include <kernel/mempool_options.h>
#include <node/utxo_snapshot.h>
#include <node/warnings.h>
#include <rpc/chaininfo.h>
#include <streams.h>
#include <test/util/block_index_builder.h>
#include <test/util/file_helpers.h>
#include <test/util/lent_node_context.h>
#include <test/util/rpc_call.h>
#include <test/util/rpc_doc_check.h>
#include <test/util/rpc_error.h>
#include <test/util/snapshot_chain.h>
#include <test/util/test_chain.h>
#include <txmempool.h>
#include <util/check.h>
#include <validation.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

std::vector<std::string> ResultKeys(const std::vector<RPCResult>& results)
{
    std::vector<std::string> keys;
    for (const RPCResult& result : results) keys.push_back(result.m_key);
    return keys;
}

// The lists are checked twice: for their own order, and for being what the two methods' help shows
// at the expected depth. A member added to a shared list has to be added here too.
TEST(SharedResultDescriptions, HoldTheMembersInOrderAndServeTheHelp)
{
    EXPECT_EQ(ResultKeys(CHAINSTATE_INFO_RESULTS),
              (std::vector<std::string>{"blocks", "bestblockhash", "bits", "target", "difficulty", "verificationprogress", "snapshot_blockhash",
                                        "coins_db_cache_bytes", "coins_tip_cache_bytes", "validated", "waiting_for_miner_registry"}));
    // An ASSERT, since the next statement indexes element 3 of this list.
    ASSERT_EQ(ResultKeys(DEPLOYMENT_INFO_RESULTS), (std::vector<std::string>{"type", "height", "active", "kep9"}));
    const RPCResult& kep9{DEPLOYMENT_INFO_RESULTS[3]};
    EXPECT_EQ(ResultKeys(kep9.m_inner), (std::vector<std::string>{"bit", "start_time", "timeout", "min_activation_height", "status", "since",
                                                                  "status_next", "statistics", "signalling"}));
    // Index 7 is "statistics", counting from "bit" at 0 in the list just compared.
    EXPECT_EQ(ResultKeys(kep9.m_inner[7].m_inner), (std::vector<std::string>{"period", "threshold", "elapsed", "count", "possible"}));

    const RPCMethod chainstates_method{getchainstates()};
    // Steps through the documented result: the first result object, its second member (the array
    // of chain states), then the array's element description.
    const RPCResult& chainstate{chainstates_method.m_results.m_results[0].m_inner[1].m_inner[0]};
    EXPECT_EQ(ResultKeys(chainstate.m_inner), ResultKeys(CHAINSTATE_INFO_RESULTS));
    const RPCMethod deployment_method{getdeploymentinfo()};
    // Member 3 follows hash, height and script_flags. Its single inner entry stands for every
    // deployment, which is why its key is a placeholder and not a deployment's name.
    const RPCResult& deployment{deployment_method.m_results.m_results[0].m_inner[3].m_inner[0]};
    EXPECT_EQ(deployment.m_key, "xxxx");
    EXPECT_EQ(ResultKeys(deployment.m_inner), ResultKeys(DEPLOYMENT_INFO_RESULTS));
}

/** A chain of made-up received headers (version 4, so none signals) made the active chain, in a node context. */
class DeploymentInfo : public ::testing::Test
{
protected:
    // Heights run from 0 (genesis) to 300, the entry that AddReceived returns and that becomes the
    // tip. Derived fixtures pass changed parameters, which must be settled here because the chain
    // is built from them before any test body runs.
    explicit DeploymentInfo(std::unique_ptr<const CChainParams> params = CChainParams::RegTest({})) : chain{std::move(params)}
    {
        tip = builder.AddReceived(chain.Genesis(), 300);
        builder.Connect(*tip);
        ctx.Chainman(chain.chainman());
    }
    // Takes cs_main itself. The signalling test calls it with the lock already held, so this
    // relies on cs_main being recursive. It looks in the active chain, so entries on side branches
    // can't be reached through it.
    CBlockIndex* Entry(int height)
    {
        std::lock_guard lock{cs_main};
        return chain.chainstate().m_chain[height];
    }
    // `params` is the JSON text of the whole argument array; the default sends no argument at all.
    UniValue Info(const std::string& params = "[]") { return CallRPC(&getdeploymentinfo, params, &ctx.node); }
    UniValue InfoAt(const CBlockIndex* entry) { return Info("[\"" + entry->GetBlockHash().ToHex() + "\"]"); }

    TestChain chain;
    // Declared after `chain`, which its initializer uses.
    BlockIndexBuilder builder{chain};
    CBlockIndex* tip{nullptr};
    LentNodeContext ctx;
    DocCheckOn doc_check;
};

TEST_F(DeploymentInfo, StartedPeriodWithoutSignals)
{
    // Height 200 lies in the second period, 144 to 287, so 200 - 144 + 1 = 57 blocks have elapsed.
    // None signals and 144 - 57 = 87 remain, fewer than the 108 needed, hence "possible" is false.
    const UniValue info{InfoAt(Entry(200))};
    EXPECT_EQ(info.GetKeys(), (std::vector<std::string>{"hash", "height", "script_flags", "deployments"}));
    EXPECT_EQ(info["height"].GetInt<int>(), 200);
    EXPECT_EQ(info["script_flags"].Write(),
              R"(["CHECKLOCKTIMEVERIFY","CHECKSEQUENCEVERIFY","DERSIG","NULLDUMMY","P2SH","TAPROOT","WITNESS"])");
    const UniValue& deployments{info["deployments"]};
    EXPECT_EQ(deployments.GetKeys(), (std::vector<std::string>{"kep34", "kep66", "kep65", "csv", "segwit", "taproot", "testdummy"}));
    // A buried deployment is described by its height alone and has no "kep9" object.
    for (const std::string name : {"kep34", "kep66", "kep65", "csv", "segwit", "taproot"}) {
        EXPECT_EQ(deployments[name].Write(), R"({"type":"buried","active":true,"height":1})") << name;
    }
    EXPECT_EQ(deployments["testdummy"].Write(),
              R"({"type":"kep9","active":false,"kep9":{"bit":28,"start_time":0,"timeout":9223372036854775807,"min_activation_height":0,)"
              R"("status":"started","since":144,"status_next":"started","statistics":{"period":144,"elapsed":57,"count":0,"threshold":108,)"
              R"("possible":false},"signalling":")" +
                  std::string(57, '-') + R"("}})");
    // Height 299 is in the period that starts at 288: 12 blocks have elapsed and 132 remain, so
    // 108 signals could still be reached.
    const UniValue later{InfoAt(Entry(299))["deployments"]["testdummy"]["kep9"]["statistics"]};
    EXPECT_EQ(later.Write(), R"({"period":144,"elapsed":12,"count":0,"threshold":108,"possible":true})");
}

TEST_F(DeploymentInfo, GenesisAndPeriodBoundaries)
{
    // The script flags are those of the block itself, while "active" is about the block after it.
    // At genesis the deployments of height 1 therefore already read as active, although
    // CHECKSEQUENCEVERIFY, for one, is not yet among the flags.
    const UniValue genesis{InfoAt(chain.Genesis())};
    EXPECT_EQ(genesis["script_flags"].Write(), R"(["P2SH","TAPROOT","WITNESS"])");
    EXPECT_TRUE(genesis["deployments"]["segwit"]["active"].GetBool()) << "0 + 1 >= 1";
    // In the "defined" state there is nothing to count, so "bit", "statistics" and "signalling"
    // are left out.
    EXPECT_EQ(genesis["deployments"]["testdummy"].Write(),
              R"({"type":"kep9","active":false,"kep9":{"start_time":0,"timeout":9223372036854775807,"min_activation_height":0,)"
              R"("status":"defined","since":0,"status_next":"defined"}})");
    // 143 is the last block of the first period. Its own state is still "defined", but the next
    // block, 144, opens a new period, and only there can the state change.
    const UniValue before_start{InfoAt(Entry(143))["deployments"]["testdummy"]["kep9"]};
    EXPECT_EQ(before_start["status"].GetStr(), "defined");
    EXPECT_EQ(before_start["status_next"].GetStr(), "started");
}

TEST_F(DeploymentInfo, ArgumentsNameTheBlock)
{
    // Both entries branch off the active chain, at heights 121 and 151, so the handler has to find
    // them by hash and follow their own ancestors.
    CBlockIndex* header{builder.AddHeader(Entry(120))};
    CBlockIndex* side{builder.AddReceived(Entry(150), 1)};
    EXPECT_EQ(Info()["hash"].GetStr(), tip->GetBlockHash().ToHex());
    // An explicit null counts as an omitted argument: both mean the tip.
    EXPECT_EQ(Info("[null]")["hash"].GetStr(), tip->GetBlockHash().ToHex());
    EXPECT_EQ(InfoAt(header)["height"].GetInt<int>(), 121);
    // The side entry has height 151, and 151 - 144 + 1 = 8.
    EXPECT_EQ(InfoAt(side)["deployments"]["testdummy"]["kep9"]["statistics"]["elapsed"].GetInt<int>(), 8);

    // A well-formed hash that names no block is a lookup error, -5. Text that can't be a hash is a
    // parameter error, -8, with the length judged before the digits are, and a number in place of
    // a string is a type error, -3.
    EXPECT_EQ(RPCErrorText([&] { Info("[\"" + TaggedHash(5).ToHex() + "\"]"); }), "-5: Block not found");
    EXPECT_EQ(RPCErrorText([&] { Info(R"(["abc"])"); }), "-8: blockhash must be of length 64 (not 3, for 'abc')");
    const std::string non_hex(64, 'g');
    EXPECT_EQ(RPCErrorText([&] { Info("[\"" + non_hex + "\"]"); }), "-8: blockhash must be hexadecimal string (not '" + non_hex + "')");
    // The first 21 characters are the code and the fixed start of the message; what follows is not
    // compared.
    EXPECT_EQ(RPCErrorText([&] { Info("[5]"); }).substr(0, 21), "-3: Wrong type passed");
    EXPECT_NE(getdeploymentinfo().ToString().find("default=\"hash of current chain tip\""), std::string::npos);

    {
        std::lock_guard lock{cs_main};
        // Without a tip the default block doesn't exist. The handler's internal check then throws,
        // and CallRPC lets the exception through as it is.
        chain.chainstate().m_chain.SetTipIndex(nullptr);
    }
    EXPECT_THROW(Info(), NonFatalCheckError);
    EXPECT_EQ(InfoAt(header)["height"].GetInt<int>(), 121) << "a named block needs no tip";
    // Connects the old tip again, so the chain isn't left empty when the fixture is torn down.
    builder.Connect(*tip);
}

TEST_F(DeploymentInfo, SignalledPeriodLocksInThenActivates)
{
    // Extends the chain from 300 to 440, far enough to cover the locked-in period, 288 to 431, and
    // the start of the active one at 432.
    builder.Connect(*builder.AddReceived(tip, 140));
    {
        // 108 of the 144 blocks of the second period signal bit 28.
        std::lock_guard lock{cs_main};
        // 0x30000000 is 0x20000000 plus 0x10000000, and the latter is bit 28; version 4 has
        // neither. Heights 160 to 267 are 108 blocks, exactly the threshold. The versions are
        // changed before the first query, so the states asked for below are worked out from the
        // signalling entries.
        for (int height = 160; height < 268; ++height) Entry(height)->nVersion = 0x30000000;
    }
    // 287 closes the second period: the block itself is still in "started", while the next one is
    // already locked in.
    const UniValue last_started{InfoAt(Entry(287))["deployments"]["testdummy"]};
    EXPECT_EQ(last_started["kep9"]["status"].GetStr(), "started");
    EXPECT_EQ(last_started["kep9"]["status_next"].GetStr(), "locked_in");
    EXPECT_EQ(last_started["kep9"]["statistics"]["count"].GetInt<int>(), 108);
    const std::string signalling{last_started["kep9"]["signalling"].GetStr()};
    // One character per block, oldest first: 144 to 159 are 16 without the signal, 160 to 267 are
    // the 108 with it, and 268 to 287 are the last 20.
    EXPECT_EQ(signalling, std::string(16, '-') + std::string(108, '#') + std::string(20, '-'));

    // "height" is absent here because the block after 300 is still only locked in, so no
    // activation height is reported.
    const UniValue locked{InfoAt(Entry(300))["deployments"]["testdummy"]};
    EXPECT_EQ(locked.GetKeys(), (std::vector<std::string>{"type", "active", "kep9"}));
    EXPECT_EQ(locked["kep9"]["status"].GetStr(), "locked_in");
    EXPECT_EQ(locked["kep9"]["since"].GetInt<int>(), 288);
    EXPECT_EQ(locked["kep9"]["bit"].GetInt<int>(), 28);
    // Once locked in, signals no longer decide anything, so "threshold" and "possible" are gone
    // while the counting goes on: 300 - 288 + 1 = 13 blocks.
    EXPECT_EQ(locked["kep9"]["statistics"].Write(), R"({"period":144,"elapsed":13,"count":0})");
    EXPECT_EQ(locked["kep9"]["signalling"].GetStr(), std::string(13, '-'));

    // At 431 the next block is the first active one. The outer object already says active with
    // height 432, although the inner "status" is still "locked_in".
    const UniValue last_locked{InfoAt(Entry(431))["deployments"]["testdummy"]};
    EXPECT_EQ(last_locked.GetKeys(), (std::vector<std::string>{"type", "height", "active", "kep9"}));
    EXPECT_EQ(last_locked["height"].GetInt<int>(), 432);
    EXPECT_TRUE(last_locked["active"].GetBool());
    EXPECT_EQ(last_locked["kep9"]["status_next"].GetStr(), "active");

    const UniValue active{InfoAt(Entry(440))["deployments"]["testdummy"]};
    EXPECT_EQ(active["height"].GetInt<int>(), 432);
    EXPECT_TRUE(active["active"].GetBool());
    // When active, the object shrinks again: "bit", "statistics" and "signalling" are absent, as
    // in the "defined" state.
    EXPECT_EQ(active["kep9"].Write(), R"({"start_time":0,"timeout":9223372036854775807,"min_activation_height":0,"status":"active",)"
                                      R"("since":432,"status_next":"active"})");
}

// The largest int as a height marks a buried deployment as never enabled, which is different from
// one that is merely not active yet. Segwit gets an ordinary height, 12, to show that second case
// beside the first.
class NeverEnabledDeployments : public DeploymentInfo
{
protected:
    NeverEnabledDeployments()
        : DeploymentInfo{ChangedRegTest([](CChainParams& params) {
              Consensus::Params& consensus{params.consensus};
              consensus.kep34Height = consensus.kep65Height = consensus.kep66Height = consensus.csvHeight = consensus.taprootHeight =
                  std::numeric_limits<int>::max();
              consensus.segwitHeight = 12;
          })}
    {
    }
};

TEST_F(NeverEnabledDeployments, AreLeftOutAndTheNextBlockDecides)
{
    // Seen from block 10 the next block is 11, below 12, so segwit is listed but inactive. From
    // block 11 the next one is 12, and it turns active.
    const UniValue deployments{InfoAt(Entry(10))["deployments"]};
    EXPECT_EQ(deployments.GetKeys(), (std::vector<std::string>{"segwit", "testdummy"}));
    EXPECT_FALSE(deployments["segwit"]["active"].GetBool()) << "height 12 is two blocks on";
    EXPECT_TRUE(InfoAt(Entry(11))["deployments"]["segwit"]["active"].GetBool());

    // Calls the helper directly to show that the omission happens there: for a deployment that is
    // not enabled it leaves the object it was given untouched.
    UniValue pushed{UniValue::VOBJ};
    PushBuriedDeployment(*Entry(11), pushed, chain.chainman(), Consensus::DEPLOYMENT_TAPROOT);
    EXPECT_TRUE(pushed.Empty());
}

class NeverStartingDeployment : public DeploymentInfo
{
protected:
    NeverStartingDeployment()
        : DeploymentInfo{ChangedRegTest([](CChainParams& params) {
              // NEVER_ACTIVE as the start time takes the signalled deployment out of the answer
              // altogether, so it isn't shown as "defined" or "failed".
              params.consensus.deployments[Consensus::DEPLOYMENT_TESTDUMMY].startTime = Consensus::VersionBitsDeployment::NEVER_ACTIVE;
          })}
    {
    }
};

TEST_F(NeverStartingDeployment, IsLeftOut)
{
    // Indexing a UniValue object with a key it lacks gives a null value, so IsNull() holds when
    // the entry is absent.
    EXPECT_TRUE(Info()["deployments"]["testdummy"].IsNull());
    UniValue pushed{UniValue::VOBJ};
    PushSignalledDeployment(*tip, pushed, chain.chainman(), Consensus::DEPLOYMENT_TESTDUMMY);
    EXPECT_TRUE(pushed.Empty());
}

/**
 * V10's deterministic chain with a snapshot at 110 loaded in memory and the background chain state
 * at 50: two chain states, the historical one first.
 */
class SnapshotChainstates : public ::testing::Test
{
protected:
    // The order matters. The headers are indexed before the snapshot is activated, because its
    // base block has to be known by then. Blocks 1 to 50 are processed after activation, so they
    // advance the historical chain state while the current one stays at 110.
    SnapshotChainstates()
    {
        pool = std::make_unique<CTxMemPool>(pool_options, pool_error);
        ChainstateManager& chainman{chain.chainman()};
        ResetToGenesisChainstate(chainman, pool.get(), chain.Genesis());
        chain.PrepareActivation();
        // blocks[i] has height i + 1, since genesis is not in the list. The rest of the fixture
        // counts on this: height 110 is blocks[109].
        blocks = MakeAssumeutxoChain(chainman, 299);
        for (const CBlock& block : blocks) chain.IndexHeader(block);

        const fs::path path{files.path() / "utxo.dat"};
        {
            // This scope closes the file, and so flushes it, before it is opened again for
            // reading.
            AutoFile file{fsbridge::fopen(path, "wb")};
            const SnapshotCoins coins{UtxoSetAt(blocks, 110)};
            // The metadata names the base block and the number of coins, so the coin count must
            // match the set written right after it.
            file << node::SnapshotMetadata{chain.params().messageStart, chain.params().chainType, blocks[109].GetHash(), coins.size()};
            WriteSnapshotBody(file, coins);
        }
        AutoFile file{fsbridge::fopen(path, "rb")};
        node::SnapshotMetadata metadata{chain.params().messageStart, chain.params().chainType};
        // Reading the metadata leaves the file at the first coin, which is where ActivateSnapshot
        // goes on from.
        metadata.Unserialize(file);
        const auto activated{chainman.ActivateSnapshot(file, metadata, /*in_memory=*/true)};
        // ADD_FAILURE because gtest's ASSERT_ macros return from the function they are used in,
        // which a constructor can't do.
        if (!activated) ADD_FAILURE() << activated.error().original;
        for (int height = 1; height <= 50; ++height) {
            bool new_block{false};
            EXPECT_TRUE(chainman.ProcessNewBlock(std::make_shared<const CBlock>(blocks[height - 1]), /*force_processing=*/true,
                                                 /*min_pow_checked=*/true, &new_block));
        }
        ctx.Chainman(chainman);
        ctx.node.warnings = std::make_unique<node::Warnings>();
    }
    // Finds the entry by hash, not through a chain, so it also works for heights above either tip
    // and while a tip is cleared. Genesis can't be asked for: height 0 would index before the
    // first block.
    CBlockIndex* Entry(int height) { return chain.Lookup(blocks[height - 1].GetHash()); }
    UniValue Call(RPCMethod (*definition)(), const std::string& params = "[]") { return CallRPC(definition, params, &ctx.node); }
    // Assert stops the program if there is no historical chain state, so a failed snapshot load
    // shows up here at the latest.
    Chainstate& Historical()
    {
        std::lock_guard lock{cs_main};
        return *Assert(chain.chainman().HistoricalChainstate());
    }

    TestChain chain;
    kernel::MemPoolOptions pool_options;
    bilingual_str pool_error;
    std::unique_ptr<CTxMemPool> pool;
    std::vector<CBlock> blocks;
    TempDir files;
    LentNodeContext ctx;
};

TEST_F(SnapshotChainstates, BackgroundValidationInTheHandlersOrder)
{
    // Declared test by test in this fixture, because the test with an empty historical chain makes
    // its calls without it.
    DocCheckOn doc_check;
    ASSERT_EQ(Historical().m_chain.TipHeight(), 50);
    const UniValue info{Call(&getblockchaininfo)};
    EXPECT_EQ(info["blocks"].GetInt<int>(), 110);
    const UniValue& background{info["backgroundvalidation"]};
    EXPECT_EQ(background.GetKeys(),
              (std::vector<std::string>{"snapshotheight", "blocks", "bestblockhash", "mediantime", "chainwork", "verificationprogress"}));
    EXPECT_EQ(background["snapshotheight"].GetInt<int>(), 110);
    EXPECT_EQ(background["blocks"].GetInt<int>(), 50);
    EXPECT_EQ(background["bestblockhash"].GetStr(), blocks[49].GetHash().ToHex());
    EXPECT_EQ(background["mediantime"].GetInt<int64_t>(), Entry(50)->GetMedianTimePast());
    EXPECT_EQ(background["chainwork"].GetStr(), Entry(50)->nChainWork.ToHex());
    // The chain counts one transaction per block, genesis included: 51 up to height 50, out of 111
    // up to the snapshot's base at 110. The progress is measured against the snapshot, not against
    // the 299 known headers.
    EXPECT_DOUBLE_EQ(background["verificationprogress"].GetReal(), 51.0 / 111.0);
    const std::vector<std::string> keys{info.GetKeys()};
    // Looking a member up by key says nothing about its place, so the position is checked
    // separately: twelfth, counted from 0.
    EXPECT_EQ(keys[11], "backgroundvalidation");
}

TEST_F(SnapshotChainstates, TwoChainstatesHistoricalFirst)
{
    DocCheckOn doc_check;
    const UniValue states{Call(&getchainstates)};
    EXPECT_EQ(states["headers"].GetInt<int>(), 299);
    const UniValue& list{states["chainstates"]};
    ASSERT_EQ(list.Size(), 2u);
    // The historical chain state has no "snapshot_blockhash", because it was built from blocks and
    // not from a snapshot.
    EXPECT_EQ(list[0].GetKeys(), (std::vector<std::string>{"blocks", "bestblockhash", "bits", "target", "difficulty", "verificationprogress",
                                                          "coins_db_cache_bytes", "coins_tip_cache_bytes", "validated"}));
    EXPECT_EQ(list[0]["blocks"].GetInt<int>(), 50);
    EXPECT_TRUE(list[0]["validated"].GetBool());
    EXPECT_EQ(list[1].GetKeys(), (std::vector<std::string>{"blocks", "bestblockhash", "bits", "target", "difficulty", "verificationprogress",
                                                          "coins_db_cache_bytes", "coins_tip_cache_bytes", "snapshot_blockhash", "validated"}));
    EXPECT_EQ(list[1]["blocks"].GetInt<int>(), 110);
    EXPECT_EQ(list[1]["snapshot_blockhash"].GetStr(), blocks[109].GetHash().ToHex());
    // The snapshot's chain state counts as unvalidated while the historical one hasn't reached its
    // base block.
    EXPECT_FALSE(list[1]["validated"].GetBool());
    // Held for reading the cache sizes. Historical() takes the same lock again inside this scope.
    std::lock_guard lock{cs_main};
    EXPECT_EQ(list[0]["coins_tip_cache_bytes"].GetInt<uint64_t>(), Historical().m_coinstip_cache_bytes);
    EXPECT_EQ(list[1]["coins_db_cache_bytes"].GetInt<uint64_t>(), chain.chainman().CurrentChainstate().m_coinsdb_cache_bytes);
}

TEST_F(SnapshotChainstates, EmptyHistoricalChainIsAnEmptyObjectAndFailsThePairCheck)
{
    Chainstate& historical{Historical()};
    {
        std::lock_guard lock{cs_main};
        // A chain state without a tip has no block to describe, so its JSON is an empty object.
        // getchainstates passes that on, while getblockchaininfo needs both tips and throws.
        historical.m_chain.SetTipIndex(nullptr);
        EXPECT_EQ(ChainstateToJSON(chain.chainman(), historical).Write(), "{}");
    }
    EXPECT_EQ(Call(&getchainstates)["chainstates"][0].Write(), "{}");
    EXPECT_THROW(Call(&getblockchaininfo), NonFatalCheckError);
    std::lock_guard lock{cs_main};
    historical.m_chain.SetTipIndex(Entry(50));
}

TEST_F(SnapshotChainstates, TxStatsWithoutChainCounts)
{
    DocCheckOn doc_check;
    // The window runs from height 60 to 110. The count at 110 is known, 111, but block 60 was
    // never processed and has none, so the members that need the difference are missing.
    const UniValue window{Call(&getchaintxstats, "[50, \"" + blocks[109].GetHash().ToHex() + "\"]")};
    EXPECT_EQ(window.GetKeys(), (std::vector<std::string>{"time", "txcount", "window_final_block_hash", "window_final_block_height",
                                                         "window_block_count", "window_interval"}));
    EXPECT_EQ(window["txcount"].GetInt<int>(), 111);
    // Height 100 lies between the 50 processed blocks and the snapshot's base, so even the
    // window's last block has no count and "txcount" goes as well.
    const UniValue below{Call(&getchaintxstats, "[10, \"" + blocks[99].GetHash().ToHex() + "\"]")};
    EXPECT_EQ(below.GetKeys(), (std::vector<std::string>{"time", "window_final_block_hash", "window_final_block_height", "window_block_count",
                                                        "window_interval"}));
}

} // namespace
