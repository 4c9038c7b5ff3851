/*
 * Runs dumptxoutset and loadtxoutset against regtest chains and checks the snapshot bytes, the
 * refusals, and the state that is left behind after success, failure or an interruption. A dump of
 * an older height writes a marker file, invalidates the block above the target, takes its cursors,
 * writes the snapshot and then reconsiders the block; the tests break in through the hooks of
 * GetSnapshotTestHooks, which are global and so must be cleared after use. One kind of node has
 * its blocks connected and produces snapshots, another knows only headers beyond genesis and loads
 * them. The block list starts at height 1, so the block of height h is blocks[h - 1].
 */
#include <rpc/txoutset.h>

#include <addrman.h>
#include <chain.h>
#include <chainparams.h>
#include <coins.h>
#include <common/args.h>
#include <interfaces/chain.h>
#include <kernel/chainparams.h>
#include <kernel/coinstats.h>
#include <kernel/mempool_options.h>
#include <net_node.h>
#include <netgroup.h>
#include <node/interface_ui.h>
#include <node/utxo_snapshot.h>
#include <protocol.h>
#include <rpc/chainstates.h>
#include <streams.h>
#include <test/util/lend_member.h>
#include <test/util/file_helpers.h>
#include <test/util/hexbytes.h>
#include <test/util/lent_node_context.h>
#include <test/util/log_capture.h>
#include <test/util/node_args.h>
#include <test/util/rpc_call.h>
#include <test/util/rpc_error.h>
#include <test/util/snapshot_chain.h>
#include <test/util/store_file_faults.h>
#include <test/util/test_chain.h>
#include <txdb.h>
#include <txmempool.h>
#include <crypto/common.h>
#include <node/warnings.h>
#include <rpc/chaincontrol.h>
#include <rpc/protocol.h>
#include <util/check.h>
#include <util/fs.h>
#include <util/strencodings.h>
#include <util/threadinterrupt.h>
#include <validation.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <type_traits>
#include <unistd.h>
#include <vector>

namespace {

const std::string HASH_299{"6c25c2e6a52fbce1a35d63af448be2ce9ff2270d641721d433d0933efc0abed6"};
const std::string HASH_110{"3b6b286f675e7e9626a40c70bb0b5cc3d99e631085010b35d95b7951f95f09ac"};
// The number one, so its first stored byte is 1 and the rest are 0. It serves as a block hash no
// record has, and in the large set as the id of an existing made-up transaction.
const uint256 ONE_HASH{*uint256::FromHex(std::string(63, '0') + "1")};


/** A node that serves full blocks, with the user interface given. */
CConnman::Options FullBlockServiceOptions(CNodeUIInterface* ui = nullptr)
{
    CConnman::Options options;
    options.m_local_services = ServiceFlags(NODE_NETWORK | NODE_WITNESS);
    options.m_ui = ui;
    return options;
}

// Returns an empty string when the file cannot be opened, so a missing file shows up as a failed
// comparison. On a FIFO it blocks until a writer opens the other end and reads until that end is
// closed.
std::string FileBytes(const fs::path& path)
{
    std::ifstream in{path, std::ios::binary};
    return {std::istreambuf_iterator<char>{in}, {}};
}

// Returns a reference into `params`, which must outlive it. A height without a record throws, so a
// mistyped height ends the test and is never compared with something else.
const AssumeutxoData& Record(const CChainParams& params, int height)
{
    for (const AssumeutxoData& data : params.assumeutxoData) {
        if (data.height == height) return data;
    }
    throw std::runtime_error{"no record"};
}

/** Passes changes of the local services through and records them in order. */
class ServiceRecordingConnman : public CConnman
{
public:
    using CConnman::CConnman;
    // The call is noted first and then carried out, so GetLocalServices still reports real values
    // while `calls` shows the order in which they were reached.
    void AddLocalServices(ServiceFlags services) override
    {
        calls.emplace_back("add", services);
        CConnman::AddLocalServices(services);
    }
    void RemoveLocalServices(ServiceFlags services) override
    {
        calls.emplace_back("remove", services);
        CConnman::RemoveLocalServices(services);
    }

    std::vector<std::pair<std::string, ServiceFlags>> calls;
};

/** Clears every test seam when the test ends, also after a failed assertion. */
struct HooksReset {
    // The hooks often capture locals of a test by reference, so they must not survive into the
    // next one.
    ~HooksReset() { GetSnapshotTestHooks() = {}; }
};

/**
 * The deterministic regtest chain (blocks 1..299 behind the assumeutxo records) connected, then
 * coinbase-only blocks up to `top`, in a node context with arguments over the chain's data
 * directory and a connection manager that is not started.
 */
struct DumpNode {
    /** With flush_at, the coins database is on disk and last written at that height. */
    explicit DumpNode(int top = 320, const TestChain::AdjustBlockManagerOptions& adjust_blockman = {}, std::optional<int> flush_at = {})
        : chain{CChainParams::RegTest({}), {}, adjust_blockman}
    {
        // The arguments name the network data directory through the selected network.
        SelectChainParams(ChainType::REGTEST);
        // The pool is made before the chainstate that is given a pointer to it.
        pool = std::make_unique<CTxMemPool>(pool_options, pool_error);
        ChainstateManager& chainman{chain.chainman()};
        // With a pool, as the loader wants one.
        ResetToGenesisChainstate(chainman, pool.get(), chain.Genesis(), /*coins_in_memory=*/!flush_at);
        chain.PrepareActivation();
        // Builds the blocks without connecting them; the loop below does that up to `top`. The
        // list has 299 blocks even when `top` is lower.
        blocks = MakeAssumeutxoChain(chainman, 299);
        for (int height = 1; height <= std::min(top, 299); ++height) {
            Process(blocks[height - 1]);
            // An empty optional equals no height, so nothing is flushed by default. With 100, the
            // database stays at block 100 while the later blocks change only the cache, until
            // something else flushes.
            if (flush_at == height) {
                std::lock_guard lock{cs_main};
                chainman.ActiveChainstate().ForceFlushStateToDisk(/*wipe_cache=*/false);
            }
        }
        while (Tip()->nHeight < top) {
            const CBlockIndex* parent{Tip()};
            CBlock block{chain.MakeBlock(parent)};
            // The test miner pays a fixed 50 coins; past the first halving that is too much.
            CMutableTransaction coinbase{*block.vtx[0]};
            // The next block's height is one above the parent's, and the subsidy is looked up for
            // that height.
            coinbase.vout[0].nValue = GetBlockSubsidy(parent->nHeight + 1, chain.consensus());
            block.vtx[0] = MakeTransactionRef(std::move(coinbase));
            // Must come after the coinbase is changed: its new txid gives another merkle root, so
            // proof of work found for the old header no longer applies.
            chain.Grind(block);
            Process(block);
            // Accepting a block does not mean that it became the tip. Without this check the loop
            // would go on for ever at the same height.
            if (Tip() == parent) throw std::runtime_error{"block not connected"};
        }
        // Relative file names in the tests resolve to this directory, and the marker and temporary
        // files are looked for here too.
        fs::create_directories(NetDir());
        FillNodeArgs(args, {"-regtest", "-datadir=" + fs::PathToUtf8String(chain.datadir())});
        connman = std::make_unique<CConnman>(1, 2, addrman, netgroup, chain.params(), /*network_active=*/true, std::make_shared<CThreadInterrupt>());
        connman->ApplyOptions(FullBlockServiceOptions());
        ctx.Chainman(chainman);
        // The context gets these objects on loan; they stay members of this object, and the
        // destructor ends the loan.
        LendTo(ctx.node.args, args);
        LendTo(ctx.node.connman, *connman);
    }
    // Takes the loans back before the members are destroyed, so the context does not keep or free
    // objects that belong to this node.
    ~DumpNode()
    {
        TakeBack(ctx.node.connman);
        TakeBack(ctx.node.args);
    }

    // Throws when the block is refused, so a broken chain stops the setup. It does not check that
    // the block became the tip; the callers that need that look at Tip.
    void Process(const CBlock& block)
    {
        bool new_block{false};
        if (!chain.chainman().ProcessNewBlock(std::make_shared<const CBlock>(block), /*force_processing=*/true, /*min_pow_checked=*/true, &new_block)) {
            throw std::runtime_error{"block refused"};
        }
    }
    const CBlockIndex* Tip()
    {
        std::lock_guard lock{cs_main};
        return chain.chainman().ActiveChain().Tip();
    }
    CBlockIndex* Entry(int height)
    {
        std::lock_guard lock{cs_main};
        return chain.chainman().ActiveChain()[height];
    }
    fs::path NetDir() const { return chain.datadir() / "regtest"; }
    UniValue Dump(const std::string& params) { return CallRPC(&dumptxoutset, params, &ctx.node); }
    // Gives "code: message" for an RPC error and "no error" when the dump succeeds.
    std::string DumpError(const std::string& params) { return RPCErrorText([&] { Dump(params); }); }
    /** Checks the chain and network came back as they were. */
    void ExpectRestored(bool network_active = true)
    {
        EXPECT_EQ(Tip()->nHeight, 320);
        EXPECT_EQ(connman->GetNetworkActive(), network_active);
        EXPECT_FALSE(fs::exists(NetDir() / SNAPSHOT_ROLLBACK_MARKER));
    }

    // Declared first and so destroyed last: the hooks are cleared after the other members are
    // gone, also when an assertion leaves a test early.
    HooksReset hooks_reset;
    TestChain chain;
    kernel::MemPoolOptions pool_options;
    bilingual_str pool_error;
    std::unique_ptr<CTxMemPool> pool;
    std::vector<CBlock> blocks;
    ArgsManager args;
    // The order of these members counts: the address manager refers to the net groups, and the
    // connection manager refers to both, so it is declared after them and destroyed before them.
    NetGroupManager netgroup{{}, {}};
    AddrMan addrman{netgroup, true, 0};
    std::unique_ptr<CConnman> connman;
    LentNodeContext ctx;
};

// The node is a base of its own so that a test can also create a second one as a plain local
// object, as the loading test does.
class DumpChain : public ::testing::Test, public DumpNode
{
protected:
    explicit DumpChain(int top = 320, const TestChain::AdjustBlockManagerOptions& adjust_blockman = {}, std::optional<int> flush_at = {})
        : DumpNode{top, adjust_blockman, flush_at}
    {
    }
};

/** The coins database on disk, last written at block 100. */
class DiskDumpChain : public DumpChain
{
protected:
    // The other fixtures keep the coins database in memory, where failing file writes would not
    // reach it.
    DiskDumpChain() : DumpChain{320, {}, 100} {}
};

// If the flush after the rollback fails, the database still holds block 100 while the chain stands
// at 110. A snapshot taken from it would describe the wrong height, so the dump has to compare the
// two and refuse.
TEST_F(DiskDumpChain, FlushFailureLeavingTheDatabaseBelowTheTargetIsRefused)
{
    {
        std::lock_guard lock{cs_main};
        // Checks the starting point: blocks[99] is the block of height 100, ten below the target.
        ASSERT_EQ(chain.chainstate().CoinsDB().GetBestBlock(), blocks[99].GetHash());
    }
    // File writes fail from the invalidation to the snapshot's cursors: the flush before them among them.
    std::optional<FileWritesFail> faults;
    // The marker is written before this hook runs, so the faults cannot hit it. The second hook
    // ends them before the chain has to be restored.
    GetSnapshotTestHooks().after_marker = [&] { faults.emplace(); };
    GetSnapshotTestHooks().after_cursors = [&] { faults.reset(); };
    EXPECT_EQ(DumpError(R"(["b.dat", "", {"rollback": 110}])"), "-1: Could not roll back to requested height.");
    // Clears the faults even if the dump was refused before its cursors hook ran.
    faults.reset();
    // Without this check the refusal could come from another cause and the test would still pass.
    EXPECT_FALSE(chain.notifications().FatalErrors().empty()) << "the flush did fail";
    EXPECT_TRUE(TemporariesIn(NetDir()).empty());
    EXPECT_FALSE(fs::exists(NetDir() / "b.dat"));
    ExpectRestored();
}

// Here the tip itself is a recorded height, so a plain "latest" dump can be compared with the
// record.
class DumpAt299 : public DumpChain
{
protected:
    DumpAt299() : DumpChain{299} {}
};

TEST_F(DumpAt299, LatestWritesTheTipSetAndLogsItsTimer)
{
    LogCapture log;
    const fs::path path{NetDir() / "latest.dat"};
    const UniValue result{Dump("[\"" + fs::PathToUtf8String(path) + "\", \"latest\"]")};
    EXPECT_EQ(result.GetKeys(), (std::vector<std::string>{"coins_written", "base_hash", "base_height", "path", "txoutset_hash", "nchaintx"}));
    EXPECT_EQ(result["coins_written"].GetInt<int>(), 333);
    EXPECT_EQ(result["base_hash"].GetStr(), HASH_299);
    EXPECT_EQ(result["base_height"].GetInt<int>(), 299);
    EXPECT_EQ(result["path"].GetStr(), fs::PathToUtf8String(path));
    EXPECT_EQ(result["txoutset_hash"].GetStr(), Record(chain.params(), 299).hashSerialized.ToHex());
    // The count includes the genesis transaction: 1 + 299 coinbases makes 300, so 34 other
    // transactions are in the chain.
    EXPECT_EQ(result["nchaintx"].GetInt<int>(), 334);
    EXPECT_TRUE(connman->GetNetworkActive());

    // Written through a fresh temporary beside the file.
    const std::string title{"writing UTXO snapshot at height 299 (" + HASH_299 + ") to file " + fs::PathToUtf8String(path) + " (via " +
                            fs::PathToUtf8String(NetDir()) + "/.zeltar-tmp-"};
    bool started{false};
    bool completed{false};
    // Only the start and the end of each line are compared, as the elapsed time in between cannot
    // be predicted. Both lines must name the same height, hash and file.
    for (const std::string& line : log.lines()) {
        if (line.starts_with("WriteUTXOSnapshot: " + title) && line.ends_with(") started\n")) started = true;
        if (line.starts_with("WriteUTXOSnapshot: " + title) && line.find(") completed (") != std::string::npos && line.ends_with("s)\n")) completed = true;
    }
    EXPECT_TRUE(started);
    EXPECT_TRUE(completed);

    // The metadata, byte for byte.
    const std::string bytes{FileBytes(path)};
    // 51 bytes are 5 of magic, 2 of version, 4 of network bytes, 32 of block hash and 8 of coin
    // count.
    ASSERT_GE(bytes.size(), 51u);
    // The explicit length is needed because the text ends in a zero byte, where the constructor
    // would otherwise stop.
    std::string expected_head{"\x75\x74\x78\x6f\xff\x02\x00", 7};
    expected_head.append(reinterpret_cast<const char*>(chain.params().messageStart.data()), 4);
    const uint256 base{*uint256::FromHex(HASH_299)};
    expected_head.append(reinterpret_cast<const char*>(base.data()), 32);
    // The count is little-endian: 0x014d is 333, the number of coins in the result.
    expected_head.append("\x4d\x01\x00\x00\x00\x00\x00\x00", 8);
    EXPECT_EQ(ToHexText(bytes.substr(0, 51)), ToHexText(expected_head));
    // Compares the network bytes with a literal as well, since the check above takes them from the
    // same parameters the writer uses and would follow a change there.
    EXPECT_EQ(ToHexText(bytes.substr(7, 4)), "5a4c5254");
}

// A group is the txid, the number of its outputs, and then for each output its index and the coin.
// For the coinbase of block 110 the coin starts with 110 * 2 + 1 = 221, stored as 80 5d; 50 coins
// compress to 50, or 32 in hex; the one-byte script has size code 1 + 6 = 7, followed by the
// script 51.
TEST_F(DumpChain, CoinGroupsAreEncodedPerTransaction)
{
    const fs::path path{NetDir() / "groups.dat"};
    AutoFile file{fsbridge::fopen(path, "wb")};
    uint64_t written{0};
    const CTransaction& coinbase_110{*blocks[109].vtx[0]};
    WriteSnapshotCoinGroup(file, coinbase_110.GetHash(), {{0, Coin{coinbase_110.vout[0], 110, true}}}, written);
    const CTransaction& spend{*blocks[200].vtx[1]};
    WriteSnapshotCoinGroup(file, spend.GetHash(), {{0, Coin{spend.vout[0], 201, false}}, {1, Coin{spend.vout[1], 201, false}}}, written);
    // Closing pushes buffered bytes to the file, so it must come before the file is read back.
    ASSERT_EQ(file.Close(), 0);
    // The counter grows by coins, not by groups: one for the coinbase and two for the spend.
    EXPECT_EQ(written, 3u);
    const std::string bytes{FileBytes(path)};
    const std::string txid{reinterpret_cast<const char*>(coinbase_110.GetHash().data()), 32};
    EXPECT_EQ(ToHexText(bytes.substr(0, 39)), ToHexText(txid) + "0100805d320751");
    // The first group takes 32 + 7 = 39 bytes and the second starts with its own txid, so the
    // output count stands at 39 + 32.
    EXPECT_EQ(ToHexText(bytes.substr(39 + 32, 1)), "02") << "one group for both outputs";
}

TEST(DumpEmptySet, WritesOnlyTheMetadata)
{
    HooksReset hooks_reset;
    TestChain chain;
    {
        std::lock_guard lock{cs_main};
        // The snapshot's base block is looked up through the set's best block, so even an empty
        // set needs one. The genesis output never enters the set, which is why it has no coins
        // here.
        chain.chainstate().CoinsTip().SetBestBlockHash(chain.Genesis()->GetBlockHash());
    }
    const fs::path path{chain.datadir() / "empty.dat"};
    const UTXOSnapshotSource source{PrepareUTXOSnapshot(chain.chainstate(), [] {})};
    AutoFile file{fsbridge::fopen(path, "wb")};
    // The same path is given for the final and for the temporary file, since this call does not go
    // through the rename of the full command.
    const UniValue result{WriteUTXOSnapshot(chain.chainstate(), *source.cursor, source.stats, *source.base, file, path, path, [] {})};
    EXPECT_EQ(result["coins_written"].GetInt<int>(), 0);
    const std::string bytes{FileBytes(path)};
    ASSERT_EQ(bytes.size(), 51u);
    // The last 8 of the 51 bytes are the coin count, so they start at 43.
    EXPECT_EQ(ToHexText(bytes.substr(43)), "0000000000000000");
}

TEST_F(DumpChain, RollbackTargetsAndRestoresTheChain)
{
    const CChainParams& params{chain.params()};
    struct Case {
        std::string params;
        int height;
        uint64_t coins;
        uint64_t nchaintx;
    };
    // With no height given, "rollback" goes to 299, the highest record below the tip of 320. At
    // 110 the chain has 111 transactions but 110 coins, as the genesis output is not spendable.
    // The third case names block 200 by hash, and its zeros mean that the counts are not compared.
    const std::vector<Case> cases{
        {R"(["a.dat", "rollback"])", 299, 333, 334},
        {R"(["b.dat", "", {"rollback": 110}])", 110, 110, 111},
        {R"(["c.dat", "rollback", {"rollback": ")" + blocks[199].GetHash().ToHex() + R"("}])", 200, 0, 0},
    };
    for (const Case& c : cases) {
        // Both start with the value that fails the checks below, so a hook that never runs is
        // noticed.
        bool network_during{true};
        bool marker_during{false};
        GetSnapshotTestHooks().after_cursors = [&] {
            network_during = connman->GetNetworkActive();
            marker_during = fs::exists(NetDir() / SNAPSHOT_ROLLBACK_MARKER);
        };
        const UniValue result{Dump(c.params)};
        EXPECT_EQ(result["base_height"].GetInt<int>(), c.height) << c.params;
        EXPECT_EQ(result["base_hash"].GetStr(), blocks[c.height - 1].GetHash().ToHex()) << c.params;
        // Ties the blocks built by the helper to the records, so a mismatch in the hash further
        // down points at the coins and not at the chain.
        EXPECT_EQ(Record(params, c.height).blockHash, blocks[c.height - 1].GetHash()) << "the records' chain";
        EXPECT_EQ(result["txoutset_hash"].GetStr(), Record(params, c.height).hashSerialized.ToHex()) << c.params;
        if (c.coins != 0) {
            EXPECT_EQ(result["coins_written"].GetInt<uint64_t>(), c.coins) << c.params;
        }
        if (c.nchaintx != 0) {
            EXPECT_EQ(result["nchaintx"].GetInt<uint64_t>(), c.nchaintx) << c.params;
        }
        EXPECT_FALSE(network_during) << c.params;
        EXPECT_TRUE(marker_during) << c.params;
        // The next case depends on this: it starts from the same chain and expects to switch the
        // network off and on again.
        ExpectRestored();
    }
}

// Two things could go wrong with the network: switching it off when nothing is rolled back, and
// switching it on afterwards although the user had it off.
TEST_F(DumpChain, RollbackToTheTipIsLatestAndKeepsANetworkThatWasOff)
{
    bool network_during{true};
    GetSnapshotTestHooks().after_cursors = [&] { network_during = connman->GetNetworkActive(); };
    EXPECT_EQ(Dump(R"(["tip.dat", "", {"rollback": 320}])")["base_height"].GetInt<int>(), 320);
    EXPECT_TRUE(network_during) << "no rollback, network untouched";

    // The earlier hook is still set, but its value is not looked at again; what counts here is the
    // state after the dump.
    connman->SetNetworkActive(false);
    EXPECT_EQ(Dump(R"(["off.dat", "rollback"])")["base_height"].GetInt<int>(), 299);
    ExpectRestored(/*network_active=*/false);
}

TEST_F(DumpChain, RefusalsComeBeforeAnySideEffect)
{
    // The side block has its data and sits at height 201 next to the main chain; the other is a
    // bare header at height 321. Both are known to the node, so the answer is "not in main chain"
    // and not "not found".
    CBlockIndex* side{chain.Receive(chain.MakeBlock(Entry(200)))};
    CBlockIndex* header_only{chain.IndexHeader(chain.MakeBlock(Tip()))};
    const std::string unknown(64, '1');
    const std::vector<std::pair<std::string, std::string>> cases{
        {R"(["x.dat"])", R"(-8: Invalid snapshot type "" specified. Please specify "rollback" or "latest")"},
        {R"(["x.dat", "latest", {"rollback": 5}])", R"(-8: Invalid snapshot type "latest" specified with rollback option)"},
        {R"(["x.dat", "", {"rollback": 1000}])", "-8: Target block height 1000 after current tip 320"},
        {R"(["x.dat", "", {"rollback": ")" + unknown + R"("}])", "-5: Block not found"},
        {R"(["x.dat", "", {"rollback": ")" + side->GetBlockHash().ToHex() + R"("}])", "-8: Block is not in main chain"},
        {R"(["x.dat", "", {"rollback": ")" + header_only->GetBlockHash().ToHex() + R"("}])", "-8: Block is not in main chain"},
    };
    // Runs only once a rollback has begun, so it turns a refusal that came too late into a
    // failure.
    GetSnapshotTestHooks().after_marker = [] { ADD_FAILURE() << "rolled back"; };
    for (const auto& [params, error] : cases) {
        EXPECT_EQ(DumpError(params), error) << params;
        EXPECT_TRUE(TemporariesIn(NetDir()).empty()) << params;
        ExpectRestored();
    }

    // Even a dump of the tip needs the connection manager in the context, though it leaves the
    // network alone.
    TakeBack(ctx.node.connman);
    EXPECT_EQ(DumpError(R"(["x.dat", "latest"])"), "-31: Error: Peer-to-peer functionality missing or disabled");
    EXPECT_TRUE(TemporariesIn(NetDir()).empty()) << "the temporary file is removed";
    // The loan is renewed so that the destructor finds the context as it left it.
    LendTo(ctx.node.connman, *connman);
}

// A rollback with the network running could bring in blocks while the chain is held back. The dump
// therefore checks that switching off had an effect before it touches the chain.
TEST_F(DumpChain, NetworkThatStaysOnIsRefusedBeforeTheRollback)
{
    // A user interface that switches the network straight back on, as a click at the wrong moment would.
    CNodeUIInterface ui;
    // The handler answers the change to inactive by switching on again. The notification this
    // causes carries true and is ignored, so there is no endless loop. The connection ends with
    // the scope, before `ui` does.
    const kyxsignals::scoped_connection switch_back{ui.ConnectNotifyNetworkActiveChanged([&](bool active) {
        if (!active) connman->SetNetworkActive(true);
    })};
    connman->ApplyOptions(FullBlockServiceOptions(&ui));
    GetSnapshotTestHooks().after_marker = [] { ADD_FAILURE() << "rolled back"; };
    EXPECT_EQ(DumpError(R"(["n.dat", "", {"rollback": 110}])"), "-1: Network activity could not be suspended.");
    // The connection manager outlives the local `ui`, so the pointer to it must be replaced before
    // the test ends.
    connman->ApplyOptions(FullBlockServiceOptions());
    EXPECT_TRUE(TemporariesIn(NetDir()).empty());
    EXPECT_FALSE(fs::exists(NetDir() / "n.dat"));
    ExpectRestored();
}

// "rollback" without a height takes the highest record, and this chain has none to offer. That
// counts as a fault of the program and not of the request, so the exception is a check failure and
// not an RPC error.
TEST(DumpOnMain, RollbackWithoutRecordsIsAnInternalFault)
{
    TestChain chain{CChainParams::Main()};
    LentNodeContext ctx;
    ctx.Chainman(chain.chainman());
    EXPECT_THROW(CallRPC(&dumptxoutset, R"(["x.dat", "rollback"])", &ctx.node), NonFatalCheckError);
}

class PrunedDumpChain : public DumpChain
{
protected:
    // 550 << 20 is 550 MiB, which switches pruning on. The test chain is far below that size, so
    // no file is removed and the tests mark missing data themselves.
    PrunedDumpChain() : DumpChain{320, [](node::BlockManager::Options& options) { options.prune_target_bytes = uint64_t{550} << 20; }} {}
};

// Going back to 110 means disconnecting blocks 320 down to 111, which needs the undo data of 150.
// Going back to 200 stops at 201 and never needs it.
TEST_F(PrunedDumpChain, MissingBlockDataAboveTheTargetRefusesBeforeTheNetwork)
{
    CBlockIndex* pruned{Entry(150)};
    {
        std::lock_guard lock{cs_main};
        pruned->nStatus &= ~BLOCK_HAVE_UNDO;
    }
    EXPECT_EQ(DumpError(R"(["x.dat", "", {"rollback": 110}])"),
              "-1: Could not roll back to requested height since necessary block data is already pruned.");
    EXPECT_TRUE(connman->GetNetworkActive());
    EXPECT_TRUE(TemporariesIn(NetDir()).empty());
    EXPECT_EQ(Dump(R"(["y.dat", "", {"rollback": 200}])")["base_height"].GetInt<int>(), 200) << "above the gap";
    std::lock_guard lock{cs_main};
    // The undo data is still on disk, so the flag is put back to match it.
    pruned->nStatus |= BLOCK_HAVE_UNDO;
}

TEST_F(DumpChain, PathsRefuseWhatExistsAndRenameTheTemporaryFile)
{
    fs::create_directories(NetDir() / "dir");
    // The stream is a temporary, so the file is written and closed at the end of the statement.
    std::ofstream{NetDir() / "file"} << "keep";
    for (const std::string name : {"file", "dir"}) {
        EXPECT_EQ(DumpError("[\"" + name + "\", \"latest\"]"),
                  "-8: " + fs::PathToUtf8String(NetDir() / name) + " already exists. If you are sure this is what you want, move it out of the way first");
    }
    EXPECT_EQ(FileBytes(NetDir() / "file"), "keep");
    EXPECT_TRUE(TemporariesIn(NetDir()).empty());

    std::vector<std::string> steps;
    bool temp_before_rename{false};
    // Both hooks see the same dump: one collects the names of the steps, the other looks at the
    // directory just before the rename, when the data must be in the temporary file and the final
    // name still free.
    GetSnapshotTestHooks().on_step = [&](std::string_view step) { steps.emplace_back(step); };
    GetSnapshotTestHooks().before_rename = [&] {
        temp_before_rename = TemporariesIn(NetDir()).size() == 1 && !fs::exists(NetDir() / "utxo.dat");
    };
    const UniValue result{Dump(R"(["utxo.dat", "latest"])")};
    EXPECT_EQ(result["path"].GetStr(), fs::PathToUtf8String(NetDir() / "utxo.dat"));
    EXPECT_TRUE(temp_before_rename);
    // The order keeps a half-written file from appearing under the final name: the data is
    // committed and closed before the rename, and the directory is committed after it so that the
    // new name lasts too.
    EXPECT_EQ(steps, (std::vector<std::string>{"write", "commit", "close", "rename", "commit_directory"}));
    EXPECT_TRUE(TemporariesIn(NetDir()).empty());
    struct stat st;
    ASSERT_EQ(::stat((NetDir() / "utxo.dat").c_str(), &st), 0);
    // Readable and writable by the owner alone, whatever the umask of the process allows beyond
    // that.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(DumpChain, ALinkAtThePathIsRefusedAndAKilledDumpsLeftoverGoes)
{
    const fs::path victim{NetDir() / "victim"};
    std::ofstream{victim} << "precious";
    // The second link points to nothing. A check that follows links would report that the path is
    // free and the dump would write through the link, so the link itself has to be looked at.
    for (const fs::path& target : {victim, NetDir() / "nowhere"}) {
        fs::create_symlink(target, NetDir() / "link.dat");
        EXPECT_EQ(DumpError(R"(["link.dat", "latest"])"),
                  "-8: " + fs::PathToUtf8String(NetDir() / "link.dat") + " already exists. If you are sure this is what you want, move it out of the way first");
        EXPECT_TRUE(fs::is_symlink(NetDir() / "link.dat"));
        fs::remove(NetDir() / "link.dat");
    }
    EXPECT_EQ(FileBytes(victim), "precious");
    // Nothing was created at the target through the dangling link.
    EXPECT_FALSE(fs::exists(NetDir() / "nowhere"));
    EXPECT_TRUE(TemporariesIn(NetDir()).empty());

    // What a killed dump of stale.dat left is removed by the next one; another name's is kept.
    const auto leftover_for{[](const fs::path& final_path) {
        auto temp{CreateTemporaryFile(final_path)};
        return temp ? temp->Path() : fs::path{};
    }};
    // The names come from the same function the dump uses, so they carry whatever ties a temporary
    // file to its destination. Writing to them below puts a file there in either case.
    const fs::path stale{leftover_for(NetDir() / "stale.dat")};
    const fs::path other{leftover_for(NetDir() / "other.dat")};
    std::ofstream{stale} << "stale";
    std::ofstream{other} << "other";
    Dump(R"(["stale.dat", "latest"])");
    // The file starts with the snapshot magic, so the stale text was not taken over.
    EXPECT_EQ(FileBytes(NetDir() / "stale.dat").substr(0, 5), "utxo\xff");
    EXPECT_FALSE(fs::exists(stale));
    EXPECT_EQ(FileBytes(other), "other");
}

// The path is checked at the start, but a dump takes time and the file may appear meanwhile. The
// rename must therefore refuse to replace it, and the refusal reads the same as the early one.
TEST_F(DumpChain, DestinationCreatedBeforeTheRenameIsKept)
{
    GetSnapshotTestHooks().before_rename = [&] { std::ofstream{NetDir() / "late.dat"} << "theirs"; };
    EXPECT_EQ(DumpError(R"(["late.dat", "", {"rollback": 110}])"),
              "-8: " + fs::PathToUtf8String(NetDir() / "late.dat") + " already exists. If you are sure this is what you want, move it out of the way first");
    EXPECT_EQ(FileBytes(NetDir() / "late.dat"), "theirs");
    EXPECT_TRUE(TemporariesIn(NetDir()).empty());
    ExpectRestored();
}

TEST_F(DumpChain, FaultsAnywhereRestoreTheChainAndRemoveTheFile)
{
    int calls{0};
    int fail_at{0};
    // The count rises with every call of the interruption point, and the exception is thrown at
    // exactly one of them.
    ctx.node.rpc_interruption_point = [&] {
        if (++calls == fail_at) throw MakeJSONRPCErrorObject(RPC_CLIENT_NOT_CONNECTED, "Shutting down");
    };
    // The statistics walk consults the interruption point per coin, the write at its start.
    for (const int at : {50, 111}) {
        calls = 0;
        fail_at = at;
        EXPECT_EQ(DumpError(R"(["f.dat", "", {"rollback": 110}])"), "-9: Shutting down") << at;
        EXPECT_TRUE(TemporariesIn(NetDir()).empty()) << at;
        EXPECT_FALSE(fs::exists(NetDir() / "f.dat")) << at;
        ExpectRestored();
    }
    // The counter is already past zero, so no later call can match and the interruption is off.
    fail_at = 0;
    // An exception that is no RPC error has to pass through the same restoring code.
    GetSnapshotTestHooks().before_rename = [] { throw std::runtime_error{"rename fault"}; };
    EXPECT_THROW(Dump(R"(["f.dat", "", {"rollback": 110}])"), std::runtime_error);
    EXPECT_TRUE(TemporariesIn(NetDir()).empty());
    ExpectRestored();
}

TEST_F(DumpChain, FailedReconsiderationIsReportedOrWarnedAndKeepsTheMarker)
{
    // Without its block file the chain cannot be reconnected after the snapshot was taken.
    const fs::path blocks_file{chain.datadir() / "blocks" / "blk00000.dat"};
    const fs::path aside{chain.datadir() / "blk00000.aside"};
    // By this point the rollback has disconnected its blocks, so the missing file hurts only the
    // way back.
    GetSnapshotTestHooks().after_cursors = [&] { fs::rename(blocks_file, aside); };
    const std::string error{DumpError(R"(["r.dat", "", {"rollback": 110}])")};
    EXPECT_TRUE(error.starts_with("-20: ")) << error;
    EXPECT_TRUE(fs::exists(NetDir() / "r.dat")) << "the snapshot itself was written";
    EXPECT_TRUE(fs::exists(NetDir() / SNAPSHOT_ROLLBACK_MARKER)) << "start-up tries again";
    // The network comes back even though the chain could not, so a failed step does not hold up
    // the rest of the restoring.
    EXPECT_TRUE(connman->GetNetworkActive());

    fs::rename(aside, blocks_file);
    // Does what start-up does with the marker: it lifts the invalid mark. Connecting the blocks
    // again is a separate step, made by ActivateBestChain below.
    ReconsiderInterruptedSnapshotRollback(chain.chainman(), NetDir());
    BlockValidationState state;
    chain.chainstate().ActivateBestChain(state);
    ASSERT_EQ(Tip()->nHeight, 320);

    LogCapture log;
    // The cursors hook is still set and moves the block file away again, so this dump fails twice.
    // The first error is the one reported, and the failed reconsideration goes to the log.
    GetSnapshotTestHooks().before_rename = [] { throw MakeJSONRPCErrorObject(RPC_MISC_ERROR, "first failure"); };
    EXPECT_EQ(DumpError(R"(["w.dat", "", {"rollback": 110}])"), "-1: first failure");
    // blocks[110] is the block of height 111, the lowest one above the target and so the one that
    // was invalidated.
    const std::string warning{"dumptxoutset: could not reconsider block " + blocks[110].GetHash().ToHex() + ": "};
    EXPECT_TRUE(std::ranges::any_of(log.lines(), [&](const std::string& line) { return line.find(warning) != std::string::npos; }));
    EXPECT_TRUE(TemporariesIn(NetDir()).empty());
    // The second dump left the block file aside as well, so it is moved back to its place.
    fs::rename(aside, blocks_file);
}

TEST_F(DiskDumpChain, LiftedMarkThatCannotBeWrittenKeepsTheMarker)
{
    // The dump itself succeeds; writes fail from then on, the block index's among them.
    std::optional<FileWritesFail> faults;
    // This is the last step of the file work, so the snapshot is finished and the faults hit only
    // the reconsideration that follows.
    GetSnapshotTestHooks().on_step = [&](std::string_view step) {
        if (step == "commit_directory") faults.emplace();
    };
    const std::string error{DumpError(R"(["c.dat", "", {"rollback": 110}])")};
    // Writes must work again before the second attempt below, which has to store the lifted mark
    // and remove the marker.
    faults.reset();
    EXPECT_TRUE(error.starts_with("-20: ")) << error;
    EXPECT_TRUE(fs::exists(NetDir() / "c.dat"));
    EXPECT_TRUE(fs::exists(NetDir() / SNAPSHOT_ROLLBACK_MARKER)) << "the mark on disk is still set: start-up must lift it";
    ReconsiderInterruptedSnapshotRollback(chain.chainman(), NetDir());
    // Includes the check that the marker is gone, which shows that the second attempt was carried
    // through.
    ExpectRestored();
}

// A pipe cannot be renamed into place or committed to disk, so the dump writes straight to it. The
// same rollback into a regular file gives the bytes to compare with.
TEST_F(DumpChain, PipeReceivesTheDumpDirectly)
{
    const UniValue regular{Dump(R"(["regular.dat", "", {"rollback": 110}])")};
    const std::string expected{FileBytes(NetDir() / "regular.dat")};
    const fs::path fifo{NetDir() / "pipe"};
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::vector<std::string> steps;
    GetSnapshotTestHooks().on_step = [&](std::string_view step) { steps.emplace_back(step); };
    // Opening a FIFO waits for the other end, so the reader needs its own thread and has to be
    // started before the dump.
    std::future<std::string> reader{std::async(std::launch::async, [&] { return FileBytes(fifo); })};
    const UniValue piped{Dump("[\"pipe\", \"\", {\"rollback\": 110}]")};
    EXPECT_EQ(reader.get(), expected);
    EXPECT_EQ(piped["txoutset_hash"].GetStr(), regular["txoutset_hash"].GetStr());
    EXPECT_EQ(steps, (std::vector<std::string>{"write", "close"})) << "no commit, no rename";
    EXPECT_TRUE(TemporariesIn(NetDir()).empty());
    ExpectRestored();
}

// The dump must not block for good in opening the pipe: while it waits for a reader it has to keep
// asking the interruption point. The flag is atomic because the test sets it while the dump's
// thread reads it.
TEST_F(DumpChain, PipeWithoutReaderEndsAtShutdown)
{
    const fs::path fifo{NetDir() / "pipe"};
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::atomic<bool> stopping{false};
    ctx.node.rpc_interruption_point = [&] {
        if (stopping) throw MakeJSONRPCErrorObject(RPC_CLIENT_NOT_CONNECTED, "Shutting down");
    };
    std::future<std::string> call{std::async(std::launch::async, [&] { return DumpError(R"(["pipe", "latest"])"); })};
    // A timeout is the wanted result here: the call has neither failed nor finished without a
    // reader.
    EXPECT_EQ(call.wait_for(std::chrono::milliseconds{300}), std::future_status::timeout) << "waits for a reader";
    // Taken before the flag is set, so the measured time covers the whole reaction.
    const auto stop{std::chrono::steady_clock::now()};
    stopping = true;
    ASSERT_EQ(call.wait_for(std::chrono::seconds{1}), std::future_status::ready);
    EXPECT_LT(std::chrono::steady_clock::now() - stop, std::chrono::seconds{1});
    EXPECT_EQ(call.get(), "-9: Shutting down");
}

// Two rollbacks at once would disturb each other, as the first to finish would reconnect blocks
// while the second still needs them gone. Matching the record of its own height shows that each
// dump saw its own chain.
TEST_F(DumpChain, ConcurrentDumpsRunOneAfterTheOther)
{
    std::future<UniValue> first{std::async(std::launch::async, [&] { return Dump(R"(["one.dat", "", {"rollback": 110}])"); })};
    std::future<UniValue> second{std::async(std::launch::async, [&] { return Dump(R"(["two.dat", "", {"rollback": 200}])"); })};
    EXPECT_EQ(first.get()["txoutset_hash"].GetStr(), Record(chain.params(), 110).hashSerialized.ToHex());
    EXPECT_EQ(second.get()["txoutset_hash"].GetStr(), Record(chain.params(), 200).hashSerialized.ToHex());
    ExpectRestored();
}

TEST_F(DumpChain, StartUpReconsidersTheBlockOfAnInterruptedRollback)
{
    // As a process killed during a rollback to 110 leaves it: the mark set, the marker written.
    InvalidateBlockByHash(chain.chainman(), Entry(111)->GetBlockHash());
    // The same block as Entry(111) above, taken from the list because the active chain now ends at
    // 110.
    const uint256 invalidated{blocks[110].GetHash()};
    // The marker holds the hash as hex text and a newline.
    std::ofstream{NetDir() / SNAPSHOT_ROLLBACK_MARKER} << invalidated.ToHex() << "\n";
    ASSERT_EQ(Tip()->nHeight, 110);

    LogCapture log;
    ReconsiderInterruptedSnapshotRollback(chain.chainman(), NetDir());
    EXPECT_FALSE(fs::exists(NetDir() / SNAPSHOT_ROLLBACK_MARKER));
    BlockValidationState state;
    // Reconsidering lifts the mark but the blocks still have to be connected, which start-up does
    // through this call.
    chain.chainstate().ActivateBestChain(state);
    EXPECT_EQ(Tip()->nHeight, 320);

    // The first text cannot be parsed, and the second is a well-formed hash of a block the node
    // does not know. In both cases the marker is removed with a warning, so it does not come up
    // again at the next start.
    for (const std::string& text : {std::string{"not a hash"}, std::string(64, '2')}) {
        std::ofstream{NetDir() / SNAPSHOT_ROLLBACK_MARKER} << text << "\n";
        ReconsiderInterruptedSnapshotRollback(chain.chainman(), NetDir());
        EXPECT_FALSE(fs::exists(NetDir() / SNAPSHOT_ROLLBACK_MARKER)) << text;
    }
    std::vector<std::string> wanted{"Reconsidering block " + invalidated.ToHex() + " left invalid by an interrupted dumptxoutset\n"};
    size_t warnings{0};
    for (const std::string& line : log.lines()) {
        if (line.find("Ignoring dumptxoutset rollback marker: ") != std::string::npos) ++warnings;
    }
    EXPECT_NE(std::find(log.lines().begin(), log.lines().end(), wanted[0]), log.lines().end());
    // One for each of the two unusable markers; the valid one before them gave none.
    EXPECT_EQ(warnings, 2u);
}

TEST_F(DumpChain, HeldDumpWaitsWithItsRollbackOnDiskUntilReleasedOrStopped)
{
    std::atomic<bool> stopping{false};
    ctx.node.rpc_interruption_point = [&] {
        if (stopping) throw MakeJSONRPCErrorObject(RPC_CLIENT_NOT_CONNECTED, "Shutting down");
    };
    const fs::path release{NetDir() / "release"};
    // Installs the hold for the dumps that follow. It is given the interruption point too, so a
    // held dump can end without the release file.
    HoldSnapshotDumpsUntil(release, ctx.node.rpc_interruption_point);
    // The order of the rounds is fixed: `stopping` is not set back to false, so the round that
    // stops must be the last.
    for (const bool stop : {false, true}) {
        // A new capture per round, so the count of one below refers to this round's message.
        LogCapture log;
        const std::string name{stop ? "stopped.dat" : "released.dat"};
        std::future<std::string> call{std::async(std::launch::async, [&] { return DumpError("[\"" + name + "\", \"\", {\"rollback\": 110}]"); })};
        const auto held = [&] { return log.Count("dumptxoutset: paused until " + fs::PathToUtf8String(release) + " exists") == 1; };
        const auto deadline{std::chrono::steady_clock::now() + std::chrono::seconds{30}};
        // Ends when the dump is held, when it returns too early, or after 30 seconds. Waiting on
        // the future for 10 ms at a time also serves as the pause between looks at the log.
        while (!held() && call.wait_for(std::chrono::milliseconds{10}) == std::future_status::timeout && std::chrono::steady_clock::now() < deadline) {
        }
        if (!held()) {
            // Lets a dump that is still waiting come to its end, since get() in the message below
            // would otherwise block.
            stopping = true;
            FAIL() << "the dump was not held: " << call.get();
        }
        {
            // The scope ends the lock before the dump is let go, as the dump needs it to restore
            // the chain.
            std::lock_guard lock{cs_main};
            EXPECT_EQ(chain.chainstate().CoinsDB().GetBestBlock(), blocks[109].GetHash()) << "the rolled-back set is on disk";
        }
        EXPECT_TRUE(fs::exists(NetDir() / SNAPSHOT_ROLLBACK_MARKER));
        if (stop) {
            stopping = true;
        } else {
            std::ofstream{release} << "";
        }
        // "no error" is the text for a call that threw nothing, so one comparison serves both
        // rounds.
        EXPECT_EQ(call.get(), stop ? "-9: Shutting down" : "no error");
        EXPECT_EQ(fs::exists(NetDir() / name), !stop);
        ExpectRestored();
        // A release file left in place would let the next round through at once. In the round that
        // stops there is none, and removing it does nothing.
        fs::remove(release);
    }
}

/** A coins database of a million made-up coins at the genesis block, for the lock and consistency checks. */
TEST(DumpLargeSet, StatisticsWalkLeavesTheLockFreeAndIgnoresLaterFlushes)
{
    // This test has no fixture to clear the hooks, so it brings its own guard.
    HooksReset hooks_reset;
    TestChain chain;
    constexpr uint32_t COINS{1'000'000};
    {
        std::lock_guard lock{cs_main};
        CCoinsViewCache& tip{chain.chainstate().CoinsTip()};
        // Two outputs share one made-up txid: i = 0 and 1 give id 0 with outputs 0 and 1, i = 2
        // and 3 give id 1, and so on up to 500,000 ids. The amounts 1000 + i all differ, so a
        // mixed-up coin changes the hash.
        for (uint32_t i{0}; i < COINS; ++i) {
            uint256 id;
            WriteLE32(id.data(), i / 2);
            tip.InsertCoin(COutPoint{Txid::FromUint256(id), i % 2}, Coin{CTxOut{1000 + i, OpTrueScript()}, 1, false}, false);
        }
        tip.SetBestBlockHash(chain.Genesis()->GetBlockHash());
        // The statistics are computed from the database, so the coins have to leave the cache
        // first.
        chain.chainstate().ForceFlushStateToDisk(/*wipe_cache=*/false);
    }
    const std::optional<kernel::CCoinsStats> before{
        kernel::ComputeUTXOStats(kernel::CoinStatsHashType::HASH_SERIALIZED, &chain.chainstate().CoinsDB(), chain.chainman().m_blockman)};
    ASSERT_TRUE(before);

    // Changes the database after the cursors are taken. The new coin has output 7 of the id the
    // coins i = 2 and 3 use, so it sorts among the old ones near the start, and a walk that saw
    // later writes would meet it.
    GetSnapshotTestHooks().after_cursors = [&] {
        CCoinsViewCache& tip{chain.chainstate().CoinsTip()};
        tip.InsertCoin(COutPoint{Txid::FromUint256(ONE_HASH), 7}, Coin{CTxOut{5, OpTrueScript()}, 1, false}, false);
        chain.chainstate().ForceFlushStateToDisk(/*wipe_cache=*/false);
    };
    uint64_t calls{0};
    std::optional<bool> held_during_walk;
    const auto walk = [&] {
        // Looks once, at call 500,000 in the middle of the walk. Should the walk make fewer calls,
        // the optional stays empty and the assertion below fails.
        if (++calls == COINS / 2) held_during_walk = CsMainHeldByAnyThread();
    };
    const UTXOSnapshotSource source{PrepareUTXOSnapshot(chain.chainstate(), walk)};
    ASSERT_TRUE(held_during_walk);
    EXPECT_FALSE(*held_during_walk);
    // One million and not one million and one: the coin flushed by the hook is left out.
    EXPECT_EQ(source.stats.coins_count, COINS);
    EXPECT_EQ(source.stats.hash_serialized, before->hash_serialized);

    TempDir dir;
    const fs::path path{dir.path() / "big.dat"};
    AutoFile file{fsbridge::fopen(path, "wb")};
    const UniValue result{WriteUTXOSnapshot(chain.chainstate(), *source.cursor, source.stats, *source.base, file, path, path, [] {})};
    EXPECT_EQ(result["coins_written"].GetInt<uint64_t>(), COINS);
    // Writing goes through a cursor of its own after the flush, so its result is compared with the
    // hash from before as well.
    EXPECT_EQ(result["txoutset_hash"].GetStr(), before->hash_serialized.ToHex());
}

/**
 * V10's headers to 299 and only the genesis block connected, with a pool and a connection manager:
 * what a new node loading a snapshot has.
 */
class LoadChain : public ::testing::Test
{
protected:
    // Only headers are indexed, which is enough for the node to know the snapshot's base block
    // while its active chain stays at genesis. The loader can then see that the snapshot has more
    // work.
    LoadChain()
    {
        SelectChainParams(ChainType::REGTEST);
        pool = std::make_unique<CTxMemPool>(pool_options, pool_error);
        ChainstateManager& chainman{chain.chainman()};
        ResetToGenesisChainstate(chainman, pool.get(), chain.Genesis());
        chain.PrepareActivation();
        blocks = MakeAssumeutxoChain(chainman, 299);
        for (const CBlock& block : blocks) chain.IndexHeader(block);
        fs::create_directories(NetDir());
        FillNodeArgs(args, {"-regtest", "-datadir=" + fs::PathToUtf8String(chain.datadir())});
        // The recording version stands in for the plain one, so a test can see the order of
        // service changes and not just their outcome.
        connman = std::make_unique<ServiceRecordingConnman>(1, 2, addrman, netgroup, chain.params(), /*network_active=*/true, std::make_shared<CThreadInterrupt>());
        connman->ApplyOptions(FullBlockServiceOptions());
        ctx.Chainman(chainman);
        LendTo(ctx.node.args, args);
        LendTo(ctx.node.connman, *connman);
    }
    ~LoadChain() override
    {
        TakeBack(ctx.node.connman);
        TakeBack(ctx.node.args);
    }
    fs::path NetDir() const { return chain.datadir() / "regtest"; }
    UniValue Load(const std::string& name) { return CallRPC(&loadtxoutset, "[\"" + name + "\"]", &ctx.node); }
    std::string LoadError(const std::string& name) { return RPCErrorText([&] { Load(name); }); }
    /** A snapshot of the chain at `height` in the network data directory, written by the set builder. */
    void WriteSnapshot(const std::string& name, int height)
    {
        // The number of coins stands in the metadata before the coins themselves, so the set is
        // built in full first. The file is closed when the function returns, and a test can then
        // read it.
        AutoFile file{fsbridge::fopen(NetDir() / name, "wb")};
        const SnapshotCoins coins{UtxoSetAt(blocks, height)};
        file << node::SnapshotMetadata{chain.params().messageStart, chain.params().chainType, blocks[height - 1].GetHash(), coins.size()};
        WriteSnapshotBody(file, coins);
    }
    // Comparing the flags alone would miss a service that was removed and added back, so the list
    // of calls must be empty too.
    void ExpectServicesUnchanged()
    {
        EXPECT_EQ(connman->GetLocalServices(), ServiceFlags(NODE_NETWORK | NODE_WITNESS));
        EXPECT_TRUE(connman->calls.empty());
    }

    TestChain chain;
    kernel::MemPoolOptions pool_options;
    bilingual_str pool_error;
    std::unique_ptr<CTxMemPool> pool;
    std::vector<CBlock> blocks;
    ArgsManager args;
    NetGroupManager netgroup{{}, {}};
    AddrMan addrman{netgroup, true, 0};
    std::unique_ptr<ServiceRecordingConnman> connman;
    LentNodeContext ctx;
};

// The refusals follow the order in which a load proceeds: opening the file, reading the metadata,
// finding the base block. None may change the services or activate a chainstate.
TEST_F(LoadChain, RefusesWhatIsNoUsableSnapshot)
{
    const std::string missing{fs::PathToUtf8String(NetDir() / "missing.dat")};
    EXPECT_EQ(LoadError("missing.dat"), "-8: Couldn't open file " + missing + " for reading.");
    ExpectServicesUnchanged();
    // A FIFO without a writer is refused at once, never waited on; each refusal says why.
    ASSERT_EQ(::mkfifo((NetDir() / "load.fifo").c_str(), 0600), 0);
    fs::create_directory(NetDir() / "load.dir");
    for (const auto& [name, reason] : {std::pair{"load.fifo", "It is not a regular file."}, std::pair{"load.dir", "It is a directory."},
                                       std::pair{"/dev/null", "It is not a regular file."}}) {
        // Resolves the name as the command does, so relative names fall in the network directory
        // and the absolute one stays as it is.
        const fs::path path{MakeConfigPathAbsolute(args, fs::PathFromUtf8String(name), /*net_specific=*/true)};
        EXPECT_EQ(LoadError(name), "-8: Couldn't open file " + fs::PathToUtf8String(path) + " for reading. " + reason) << name;
    }

    // The text has 73 characters, more than the 51 of the metadata, so it fails on the magic bytes
    // and not on the end of the file.
    std::ofstream{NetDir() / "text.dat"} << "this is a text file, long enough to hold a whole snapshot metadata record";
    EXPECT_EQ(LoadError("text.dat"), "-22: Unable to parse metadata: Invalid UTXO set snapshot magic bytes. Please check if this is indeed a "
                                     "snapshot file or if you are using an outdated snapshot format.: iostream error");

    WriteSnapshot("good.dat", 110);
    std::string bytes{FileBytes(NetDir() / "good.dat")};
    std::string main_bytes{bytes};
    const MessageStartChars main_magic{CChainParams::Main()->messageStart};
    // The network bytes follow 5 bytes of magic and 2 of version, so they start at 7. The rest of
    // the file stays a valid regtest snapshot.
    main_bytes.replace(7, 4, reinterpret_cast<const char*>(main_magic.data()), 4);
    std::ofstream{NetDir() / "main.dat", std::ios::binary} << main_bytes;
    EXPECT_EQ(LoadError("main.dat"), "-22: Unable to parse metadata: The network of the snapshot (main) does not match the network of this node "
                                     "(regtest).: iostream error");
    // 50 bytes are one short of the metadata, so the last field, the coin count, cannot be read in
    // full.
    std::ofstream{NetDir() / "short.dat", std::ios::binary} << bytes.substr(0, 50);
    EXPECT_EQ(LoadError("short.dat"), "-22: Unable to parse metadata: AutoFile::read: end of file: iostream error");

    {
        AutoFile file{fsbridge::fopen(NetDir() / "unknown.dat", "wb")};
        // A count of zero and no coins are enough, as an unknown base block is refused before
        // coins are read.
        file << node::SnapshotMetadata{chain.params().messageStart, chain.params().chainType, ONE_HASH, 0};
    }
    const std::string unknown_path{fs::PathToUtf8String(NetDir() / "unknown.dat")};
    EXPECT_EQ(LoadError("unknown.dat"), "-32603: Unable to load UTXO snapshot: assumeutxo block hash in snapshot metadata not recognized (hash: " +
                                            ONE_HASH.ToHex() + "). The following snapshot heights are available: 110, 200, 299. (" +
                                            unknown_path + ")");
    ExpectServicesUnchanged();

    TakeBack(ctx.node.connman);
    // The file is a valid snapshot, so this error comes from the missing connection manager alone.
    EXPECT_EQ(LoadError("good.dat"), "-31: Error: Peer-to-peer functionality missing or disabled");
    LendTo(ctx.node.connman, *connman);
    std::lock_guard lock{cs_main};
    EXPECT_EQ(chain.chainman().HistoricalChainstate(), nullptr) << "nothing activated";
}

TEST_F(LoadChain, LoadsTheDumpOfAnotherNodeOnce)
{
    // Written by another node's dumptxoutset: the loader reads what the writer wrote.
    {
        // Lives only in this block, with its own chain and directory, so the file is copied out
        // before it ends.
        DumpNode other{110};
        other.Dump(R"(["utxo.dat", "latest"])");
        fs::copy_file(other.NetDir() / "utxo.dat", NetDir() / "utxo.dat");
        // The other node already stands at height 110, so the snapshot offers no more work than it
        // has. Its services must stay as they were.
        EXPECT_EQ(RPCErrorText([&] { CallRPC(&loadtxoutset, R"(["utxo.dat"])", &other.ctx.node); }),
                  "-32603: Unable to load UTXO snapshot: Population failed: Work does not exceed active chainstate. (" +
                      fs::PathToUtf8String(other.NetDir() / "utxo.dat") + ")")
            << "a node's own dump";
        EXPECT_EQ(other.connman->GetLocalServices(), ServiceFlags(NODE_NETWORK | NODE_WITNESS));
    }
    const UniValue result{Load("utxo.dat")};
    EXPECT_EQ(result.GetKeys(), (std::vector<std::string>{"coins_loaded", "tip_hash", "base_height", "path"}));
    // The same 110 coins a dump at this height reports.
    EXPECT_EQ(result["coins_loaded"].GetInt<int>(), 110);
    EXPECT_EQ(result["tip_hash"].GetStr(), HASH_110);
    EXPECT_EQ(result["base_height"].GetInt<int>(), 110);
    EXPECT_EQ(result["path"].GetStr(), fs::PathToUtf8String(NetDir() / "utxo.dat"));
    EXPECT_EQ(connman->GetLocalServices(), ServiceFlags(NODE_NETWORK_LIMITED | NODE_WITNESS));
    // The full-history service is withdrawn before the limited one is announced, so the node at no
    // time claims both.
    const std::vector<std::pair<std::string, ServiceFlags>> changes{{"remove", NODE_NETWORK}, {"add", NODE_NETWORK_LIMITED}};
    EXPECT_EQ(connman->calls, changes);

    ctx.node.warnings = std::make_unique<node::Warnings>();
    const UniValue states{CallRPC(&getchainstates, "[]", &ctx.node)};
    // The chainstate that started from genesis remains next to the one built from the snapshot.
    EXPECT_EQ(states["chainstates"].Size(), 2u);

    EXPECT_EQ(LoadError("utxo.dat"), "-32603: Unable to load UTXO snapshot: Can't activate a snapshot-based chainstate more than once. (" +
                                         fs::PathToUtf8String(NetDir() / "utxo.dat") + ")");
    EXPECT_EQ(connman->calls, changes) << "services change only on success";
}

// A missing file gives an empty string, which then differs from the help text and fails the test.
std::string ReadDataFile(const std::string& name)
{
    std::ifstream file{std::string{ZELTAR_TEST_DATA_DIR} + "/" + name, std::ios::binary};
    return {std::istreambuf_iterator<char>{file}, {}};
}

// The checked-in texts were reviewed against the methods' descriptions, arguments and examples.
TEST(TxoutsetHelp, MatchesCheckedInTexts)
{
    const std::string dump{dumptxoutset().ToString()};
    const std::string load{loadtxoutset().ToString()};
    // With the variable set to a directory, the current texts are written there and can be
    // compared or checked in. The comparisons below still run.
    if (const char* out{std::getenv("ZELTAR_WRITE_HELP_TEXTS")}) {
        std::ofstream{std::string{out} + "/dumptxoutset_help.txt", std::ios::binary} << dump;
        std::ofstream{std::string{out} + "/loadtxoutset_help.txt", std::ios::binary} << load;
    }
    EXPECT_EQ(dump, ReadDataFile("dumptxoutset_help.txt"));
    EXPECT_EQ(load, ReadDataFile("loadtxoutset_help.txt"));
    // Looked for apart from the file comparison, so the examples cannot drop out unnoticed when
    // the checked-in texts are replaced by new output.
    for (const std::string example : {"> zeltar-cli -rpcclienttimeout=0 dumptxoutset utxo.dat latest\n",
                                      "> zeltar-cli -rpcclienttimeout=0 dumptxoutset utxo.dat rollback\n",
                                      "> zeltar-cli -rpcclienttimeout=0 -named dumptxoutset utxo.dat rollback=853456\n"}) {
        EXPECT_NE(dump.find(example), std::string::npos) << example;
    }
    EXPECT_NE(load.find("> zeltar-cli -rpcclienttimeout=0 loadtxoutset utxo.dat\n"), std::string::npos);
}

} // namespace
