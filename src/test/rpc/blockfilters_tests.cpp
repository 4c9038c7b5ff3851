/*
 * Tests the RPC calls that look up and scan block filters, and the mempool side of
 * getdescriptoractivity. Filter requests go in as JSON text and pass through RunRPCCommand, while
 * the index behind them is a fake answering from a FakeIndexState that the test holds. Range
 * lookups are recorded there and call back into the test, so a status, an abort or a
 * reorganisation can land at a known point of a running scan. The reservation flag and progress
 * figures are globals that outlive a scan, so tests check them after failures too. The last
 * fixture needs no index: it puts transactions into a pool and reads back the reported events.
 */
#include <rpc/blockfilters.h>

#include <blockfilter.h>
#include <chain.h>
#include <chainparams.h>
#include <crypto/hex_base.h>
#include <rpc/protocol.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <script/script.h>
#include <test/util/block_index_builder.h>
#include <test/util/block_rpc_chain.h>
#include <test/util/blockchain_rpc_call.h>
#include <test/util/lent_node_context.h>
#include <test/util/mempool_accept.h>
#include <test/util/rpc_doc_check.h>
#include <test/util/rpc_error.h>
#include <test/util/scan_objects.h>
#include <test/util/test_chain.h>
#include <validation.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

/** What a fake index answers; the test changes it between and during calls. */
struct FakeIndexState {
    // Picks the error that a failed lookup turns into: false means still being indexed, true means
    // index corruption. It does not make a lookup fail by itself.
    bool synced{true};
    bool has_filter{true};
    bool has_header{true};
    /** The range lookup of this number (from 0) fails. */
    std::optional<size_t> failing_range;
    /** Runs at the start of range lookup n, on the scanning thread. */
    std::function<void(size_t)> on_range;
    /** Every filter claims these elements. */
    GCSFilter::ElementSet claimed;
    /** (first height, stop entry) of every range lookup. */
    std::vector<std::pair<int, const CBlockIndex*>> ranges;
};

// The encoding is keyed by the block hash, so the same elements have to be encoded again for each
// block.
BlockFilter FilterClaiming(const uint256& block_hash, const GCSFilter::ElementSet& elements)
{
    // One zero byte encodes a filter with zero elements, which matches no script.
    if (elements.empty()) return BlockFilter{BlockFilterType::BASIC, block_hash, {0x00}, false};
    GCSFilter::Params params;
    // The parameters are taken from a throwaway empty filter for the same hash. A set built with
    // other parameters would not match when the block's filter is queried.
    EXPECT_TRUE(BlockFilter(BlockFilterType::BASIC, block_hash, {0x00}, false).ParamsForType(params));
    return BlockFilter{BlockFilterType::BASIC, block_hash, GCSFilter{params, elements}.GetEncoded(), false};
}

class FakeIndex final : public BlockFilterSource
{
public:
    explicit FakeIndex(FakeIndexState& state) : m_state{state} {}
    bool BlockUntilSyncedToCurrentChain() const override { return m_state.synced; }
    bool LookupFilter(const CBlockIndex* block_index, BlockFilter& filter_out) const override
    {
        if (!m_state.has_filter) return false;
        filter_out = FilterClaiming(block_index->GetBlockHash(), m_state.claimed);
        return true;
    }
    bool LookupFilterHeader(const CBlockIndex* block_index, uint256& header_out) const override
    {
        if (!m_state.has_header) return false;
        // The block hash serves as the header, so a test can tell which block was asked for.
        header_out = block_index->GetBlockHash();
        return true;
    }
    bool LookupFilterRange(int start_height, const CBlockIndex* stop_index, std::vector<BlockFilter>& filters_out) const override
    {
        // The number of lookups recorded so far is this lookup's number, so clearing ranges starts
        // the count at 0 again.
        const size_t call{m_state.ranges.size()};
        m_state.ranges.emplace_back(start_height, stop_index);
        if (m_state.on_range) m_state.on_range(call);
        // An unset optional equals no number, so no lookup fails here while failing_range is
        // empty.
        if (m_state.failing_range == call) return false;
        filters_out.clear();
        // Both ends are included: a start of 20,002 with the stop at 25,000 yields 4,999 filters.
        // Blocks are found as ancestors of the stop entry, not through the active chain, so a
        // reorganisation does not mix branches.
        for (int height = start_height; height <= stop_index->nHeight; ++height) {
            filters_out.push_back(FilterClaiming(stop_index->GetAncestor(height)->GetBlockHash(), m_state.claimed));
        }
        return true;
    }

private:
    // Must outlive this object. Objects made for separate requests share it, so the numbering of
    // range lookups carries on from one request to the next.
    FakeIndexState& m_state;
};

GCSFilter::Element ElementOf(const CScript& script) { return {script.begin(), script.end()}; }

/** Dispatches a method built over `find` the way the server does; a failure throws its error object. */
UniValue CallWith(RPCMethod (*make)(FindBlockFilterSource), const FindBlockFilterSource& find, const std::string& params,
                  node::NodeContext& node)
{
    // Built here for its name and argument names; the command's callback builds the method anew
    // when the request is handled.
    const RPCMethod definition{make(find)};
    const CRPCCommand command{"blockchain",
                              definition.m_name,
                              [make, find](const JSONRPCRequest& request, UniValue& result, bool) {
                                  result = make(find).HandleRequest(request);
                                  return true;
                              },
                              definition.ListArgNames(),
                              0};
    JSONRPCRequest request;
    request.context = &node;
    request.method = definition.m_name;
    EXPECT_TRUE(request.params.Read(params)) << params;
    UniValue result;
    RunRPCCommand(command, request, result, /*last_handler=*/true);
    return result;
}

/** A fake index, or none, behind the two filter methods. */
class FakeIndexCalls
{
public:
    FakeIndexState state;
    bool index_running{true};

    UniValue Scan(const std::string& params, node::NodeContext& node) { return CallWith(&ScanBlocksMethod, Finder(), params, node); }
    UniValue Filter(const std::string& params, node::NodeContext& node) { return CallWith(&GetBlockFilterMethod, Finder(), params, node); }

private:
    FindBlockFilterSource Finder()
    {
        // The requested type is ignored, so the refusal of an unknown filtertype has to come from
        // the method itself. The lambda keeps a pointer to this object, which must outlive the
        // call.
        return [this](BlockFilterType) -> std::unique_ptr<const BlockFilterSource> {
            if (!index_running) return nullptr;
            return std::make_unique<FakeIndex>(state);
        };
    }
};

/** An active chain of 25,000 entries above genesis (nominal block data, none in the files), served by a fake index. */
class LongFilterChain : public ::testing::Test
{
protected:
    // Long enough for three chunks: a scan from genesis reads 10,001, 10,001 and 4,999 blocks.
    static constexpr int TIP_HEIGHT{25'000};

    LongFilterChain()
    {
        SelectChainParams(ChainType::REGTEST);
        tip = builder.AddReceived(chain.Genesis(), TIP_HEIGHT);
        builder.Connect(*tip);
        ctx.Chainman(chain.chainman());
    }

    UniValue Scan(const std::string& params) { return fake.Scan(params, ctx.node); }
    // Gives the error as code and message, or "no error" when the scan returns a result. An
    // aborted scan returns a result too.
    std::string ScanFails(const std::string& params)
    {
        return RPCErrorText([&] { Scan(params); });
    }
    std::vector<std::pair<int, int>> RangeHeights() const
    {
        std::vector<std::pair<int, int>> heights;
        for (const auto& [first, stop] : fake.state.ranges) heights.emplace_back(first, stop->nHeight);
        return heights;
    }

    TestChain chain;
    // Declared after chain because it is built from it, and members are initialised in declaration
    // order.
    BlockIndexBuilder builder{chain};
    // Stays on the entry at height 25,000 of the first branch, even after a test connects another
    // one.
    CBlockIndex* tip;
    LentNodeContext ctx;
    DocCheckOn doc_check;
    FakeIndexCalls fake;
};

TEST(BlockFiltersScanReserver, OneHolderAtATimeReleasedOnEveryWayOut)
{
    {
        BlockFiltersScanReserver first;
        ASSERT_TRUE(first.reserve());
        BlockFiltersScanReserver second;
        EXPECT_FALSE(second.reserve());
    }
    EXPECT_FALSE(g_filter_scan_in_progress);
    BlockFiltersScanReserver again;
    EXPECT_TRUE(again.reserve());
    // Reserving twice through one object is a programming error, unlike losing to another holder,
    // so it throws instead of returning false.
    EXPECT_THROW(again.reserve(), NonFatalCheckError);
}

TEST_F(LongFilterChain, GetBlockFilterTellsTheCausesOfAMissingFilterApart)
{
    const std::string connected{"[\"" + (*chain.chainstate().m_chain[100]).GetBlockHash().ToHex() + "\"]"};
    // An entry on top of the tip that is not connected, so the block is known but not in the
    // active chain.
    const std::string header_only{"[\"" + builder.AddHeader(tip)->GetBlockHash().ToHex() + "\"]"};

    const UniValue found{fake.Filter(connected, ctx.node)};
    EXPECT_EQ(found["filter"].GetStr(), "00");
    EXPECT_EQ(found["header"].GetStr(), chain.chainstate().m_chain[100]->GetBlockHash().ToHex());

    struct Case {
        bool synced, has_filter, has_header;
        std::string params;
        std::string error;
    };
    // A block off the active chain is named as the cause first, whether or not the index is
    // synced; next comes an index still syncing, and last corruption. A missing header leads to
    // the same errors as a missing filter, as the fourth and sixth rows show.
    const std::vector<Case> cases{
        {true, false, true, header_only, "-5: Filter not found. Block was not connected to active chain."},
        {false, false, true, header_only, "-5: Filter not found. Block was not connected to active chain."},
        {false, false, true, connected, "-1: Filter not found. Block filters are still in the process of being indexed."},
        {false, true, false, connected, "-1: Filter not found. Block filters are still in the process of being indexed."},
        {true, false, true, connected, "-32603: Filter not found. This error is unexpected and indicates index corruption."},
        {true, true, false, connected, "-32603: Filter not found. This error is unexpected and indicates index corruption."},
    };
    for (const Case& c : cases) {
        fake.state.synced = c.synced;
        fake.state.has_filter = c.has_filter;
        fake.state.has_header = c.has_header;
        EXPECT_EQ(RPCErrorText([&] { fake.Filter(c.params, ctx.node); }), c.error)
            << c.params << " synced " << c.synced << " filter " << c.has_filter << " header " << c.has_header;
    }

    // The type and the index are judged before the block is looked up.
    fake.index_running = false;
    // The array is left open so that a call can either close it or add a filter type first.
    const std::string unknown{"[\"" + std::string(64, '0') + "\""};
    EXPECT_EQ(RPCErrorText([&] { fake.Filter(unknown + "]", ctx.node); }), "-1: Index is not enabled for filtertype basic");
    // The index is still switched off here, so getting the type error shows that the type is
    // judged before the index. The capital letter is enough to make the type unknown.
    EXPECT_EQ(RPCErrorText([&] { fake.Filter(unknown + ",\"Basic\"]", ctx.node); }), "-5: Unknown filtertype");
}

TEST_F(LongFilterChain, ScansInChunksOfTenThousandAndOneReportingProgress)
{
    std::vector<std::pair<int, int>> progress_seen;
    UniValue status_during;
    fake.state.on_range = [&](size_t call) {
        // Runs before the chunk is read, so these are the figures left by the chunk before it.
        progress_seen.emplace_back(g_filter_scan_progress.load(), g_filter_scan_height.load());
        // Issued from inside the running start, on the same thread, so a status that waited for
        // the scan to end would hang here.
        if (call == 1) status_during = Scan("[\"status\"]");
    };
    const UniValue result{Scan("[\"start\",[\"raw(52)\"]]")};
    // A chunk ends 10,000 above its first height, and the next one begins a block higher.
    EXPECT_EQ(RangeHeights(), (std::vector<std::pair<int, int>>{{0, 10'000}, {10'001, 20'001}, {20'002, TIP_HEIGHT}}));
    // Progress is a whole percentage of the span: 10,000 of 25,000 gives 40, and 20,001 of 25,000
    // gives 80.004, cut to 80.
    EXPECT_EQ(progress_seen, (std::vector<std::pair<int, int>>{{0, 0}, {40, 10'000}, {80, 20'001}}));
    EXPECT_EQ(g_filter_scan_progress, 100);
    EXPECT_EQ(status_during.Write(), "{\"progress\":40,\"current_height\":10000}");
    EXPECT_EQ(result.Write(), "{\"from_height\":0,\"to_height\":25000,\"relevant_blocks\":[],\"completed\":true}");
    EXPECT_TRUE(Scan("[\"status\"]").IsNull()) << "no figures once the scan is over";

    fake.state.ranges.clear();
    fake.state.on_range = {};
    // Start and stop are equal, so the span is 0 and offers nothing to divide by for a percentage.
    EXPECT_EQ(Scan("[\"start\",[],24000,24000]").Write(),
              "{\"from_height\":24000,\"to_height\":24000,\"relevant_blocks\":[],\"completed\":true}");
    EXPECT_EQ(RangeHeights(), (std::vector<std::pair<int, int>>{{24'000, 24'000}}));
    EXPECT_EQ(g_filter_scan_progress, 100) << "an empty height span counts as done";
}

TEST_F(LongFilterChain, AnAbortEndsTheScanAfterTheRunningChunk)
{
    fake.state.on_range = [&](size_t call) {
        if (call == 1) {
            EXPECT_EQ(Scan("[\"abort\"]").Write(), "true");
        }
    };
    const UniValue result{Scan("[\"start\",[],5]")};
    // The abort arrives while 10,006 to 20,006 is being read. That chunk is finished and to_height
    // reports its end; 20,007 and up stay unread.
    EXPECT_EQ(RangeHeights(), (std::vector<std::pair<int, int>>{{5, 10'005}, {10'006, 20'006}}));
    EXPECT_EQ(result.Write(), "{\"from_height\":5,\"to_height\":20006,\"relevant_blocks\":[],\"completed\":false}");
    EXPECT_FALSE(g_filter_scan_in_progress);
    // The earlier ranges are kept, so this lookup has number 2 and the callback does not abort it.
    EXPECT_EQ(Scan("[\"start\",[],24990]")["completed"].Write(), "true") << "the next scan starts unaborted";
}

TEST_F(LongFilterChain, AChunkThatCannotBeReadFailsTheScan)
{
    // Lookup 0 succeeds and lookup 1 fails, so the error arises in the middle of a scan, with the
    // reservation held.
    fake.state.failing_range = 1;
    EXPECT_EQ(ScanFails("[\"start\",[]]"), "-32603: Filter not found. This error is unexpected and indicates index corruption.");
    EXPECT_FALSE(g_filter_scan_in_progress);
    fake.state.synced = false;
    // Restarts the numbering; otherwise the next scan would begin at lookup 2 and failing_range
    // would not be met.
    fake.state.ranges.clear();
    EXPECT_EQ(ScanFails("[\"start\",[]]"), "-1: Filter not found. Block filters are still in the process of being indexed.");
    EXPECT_FALSE(g_filter_scan_in_progress);
    fake.state.failing_range.reset();
    // synced is still false, yet the scan completes: the sync state matters once a lookup has
    // failed, not before.
    EXPECT_EQ(Scan("[\"start\",[]]")["completed"].Write(), "true");
}

TEST_F(LongFilterChain, ChunkEndsStayOnTheStopBlocksBranch)
{
    std::vector<const CBlockIndex*> stops;
    fake.state.on_range = [&](size_t call) {
        if (call != 0) return;
        // Replaces the blocks from 15,000 up with a longer branch while the first chunk is read.
        CBlockIndex* fork_tip{builder.AddReceived(chain.chainstate().m_chain[14'999], 10'010)};
        // The new tip is at 14,999 + 10,010 = 25,009, above the old one at 25,000. The first chunk
        // ends at 10,000, below the fork, so the later chunks are the ones that could pick up the
        // wrong branch.
        builder.Connect(*fork_tip);
    };
    const UniValue result{Scan("[\"start\",[]]")};
    // The stop block is settled when the scan starts, so the end stays at 25,000 and does not
    // become 25,009.
    EXPECT_EQ(result["to_height"].GetInt<int>(), TIP_HEIGHT);
    EXPECT_TRUE(result["completed"].GetBool());
    ASSERT_EQ(fake.state.ranges.size(), 3U);
    for (const auto& [first, stop] : fake.state.ranges) {
        EXPECT_EQ(tip->GetAncestor(stop->nHeight), stop) << "chunk from " << first;
    }
    // Height 20,001 lies above the fork. Without a real switch of branches the loop above would
    // prove nothing.
    EXPECT_NE(chain.chainstate().m_chain[20'001], fake.state.ranges[1].second) << "the active chain moved away";
}

TEST_F(LongFilterChain, RefusalsFreeTheReservationAndLeaveNoFlagsBehind)
{
    EXPECT_TRUE(Scan("[\"status\"]").IsNull());
    EXPECT_EQ(Scan("[\"abort\"]").Write(), "false");
    // Several values sit one step outside the valid range: 25,001 is one above the tip, 9 one
    // below the start of 10, and 2,147,483,648 one above the largest 32-bit int.
    const std::vector<std::pair<std::string, std::string>> refusals{
        {"[\"Start\",[]]", "-8: Invalid action 'Start'"},
        {"[\"start\",[],0,null,\"Basic\"]", "-5: Unknown filtertype"},
        {"[\"start\",[],-1]", "-1: Invalid start_height"},
        {"[\"start\",[],25001]", "-1: Invalid start_height"},
        {"[\"start\",[],10,9]", "-1: Invalid stop_height"},
        {"[\"start\",[],0,-1]", "-1: Invalid stop_height"},
        {"[\"start\",[],0,25001]", "-1: Invalid stop_height"},
        {"[\"start\",[],0,2147483648]", "-1: JSON integer out of range"},
        {"[\"start\"]", "-3: JSON value of type null is not of expected type array"},
    };
    for (const auto& [params, error] : refusals) {
        EXPECT_EQ(ScanFails(params), error) << params;
        EXPECT_FALSE(g_filter_scan_in_progress) << params;
        // A start that succeeds right away shows that the refusal gave the reservation back.
        // Beginning at the tip keeps it to one block.
        EXPECT_EQ(ScanFails("[\"start\",[],25000]"), "no error") << "a start after " << params;
    }
    EXPECT_EQ(ScanFails("[\"start\",[\"raw(zz)\"]]").substr(0, 4), "-5: ") << "a scan object that cannot be expanded";
    EXPECT_FALSE(g_filter_scan_in_progress);
    fake.index_running = false;
    EXPECT_EQ(ScanFails("[\"start\",[]]"), "-1: Index is not enabled for filtertype basic");
    EXPECT_FALSE(g_filter_scan_in_progress);
}

TEST_F(LongFilterChain, AnAbortOrStatusDuringTheExpansionSeesTheNewScan)
{
    // A finished scan leaves its figures behind.
    ASSERT_EQ(ScanFails("[\"start\",[]]"), "no error");
    // If the next scan reset its figures after the expansion instead of before it, the status
    // below would still report this 100.
    ASSERT_EQ(g_filter_scan_progress, 100);
    UniValue status_during;
    UniValue abort_during;
    int calls{0};
    // The first call comes from the expansion, after its first thousand positions.
    ctx.node.rpc_interruption_point = [&] {
        if (++calls != 1) return;
        status_during = Scan("[\"status\"]");
        abort_during = Scan("[\"abort\"]");
    };
    fake.state.ranges.clear();
    // The object covers more than a thousand positions, so the hook runs while the expansion is
    // still going on.
    const UniValue result{Scan("[\"start\",[" + RangedObject(0, 1500).Write() + "],7]")};
    EXPECT_EQ(status_during.Write(), "{\"progress\":0,\"current_height\":7}");
    EXPECT_EQ(abort_during.Write(), "true");
    // to_height falls back to the start height 7 although no block was read, so completed has to
    // be consulted as well.
    EXPECT_EQ(result.Write(), "{\"from_height\":7,\"to_height\":7,\"relevant_blocks\":[],\"completed\":false}");
    EXPECT_TRUE(fake.state.ranges.empty()) << "no chunk was read";
}

TEST_F(LongFilterChain, StatusAndAbortOnOtherThreadsNeverMakeAStartFail)
{
    std::atomic<bool> stop{false};
    std::thread poller{[&] {
        // Even turns ask for the status, odd turns abort. If either held the reservation even
        // briefly, a start on the main thread could be refused.
        for (int i = 0; i < 5'000; ++i) Scan(i % 2 == 0 ? "[\"status\"]" : "[\"abort\"]");
        stop = true;
    }};
    int starts{0};
    while (!stop) {
        // An abort may cut this scan short. That is not an error, so completion is not checked.
        EXPECT_EQ(ScanFails("[\"start\",[],24990]"), "no error");
        ++starts;
    }
    poller.join();
    EXPECT_GT(starts, 0);
}

TEST_F(LongFilterChain, TheScanBudgetLimitsTheScripts)
{
    // Plain descriptors keep the test quick: 1,000,000 of them are allowed, one more is not.
    std::string objects;
    // The same script is repeated, so the limit has to count every expanded script and not just
    // distinct ones.
    for (size_t i = 0; i < MAX_SCAN_SCRIPTS; ++i) objects += "\"raw(51)\",";
    EXPECT_EQ(ScanFails("[\"start\",[" + objects + "\"raw(51)\"],25000]"), "-8: Scan objects expand to more than 1000000 scripts");
    // Drops the trailing comma, which JSON does not allow, and leaves exactly 1,000,000 entries.
    objects.pop_back();
    EXPECT_EQ(ScanFails("[\"start\",[" + objects + "],25000]"), "no error");
    EXPECT_FALSE(g_filter_scan_in_progress);
}

/** The fixture's stored blocks behind a fake index whose every filter claims chosen scripts. */
class FilterHitsChain : public BlockRPCChain
{
protected:
    UniValue Scan(const std::string& params) { return fake.Scan(params, ctx.node); }
    std::vector<std::string> HashesOf(int first, int last)
    {
        std::vector<std::string> hashes;
        for (int height = first; height <= last; ++height) hashes.push_back(main[height]->GetBlockHash().ToHex());
        return hashes;
    }
    static std::vector<std::string> Relevant(const UniValue& result)
    {
        std::vector<std::string> hashes;
        for (const UniValue& hash : result["relevant_blocks"].GetValues()) hashes.push_back(hash.GetStr());
        return hashes;
    }

    FakeIndexCalls fake;
};

TEST_F(FilterHitsChain, FalsePositivesAreDroppedOnlyWhenAsked)
{
    const CScript absent{CScript() << OP_2};
    // Every filter claims a script that no block contains, which stages a false positive, next to
    // one that blocks really pay.
    fake.state.claimed = {ElementOf(absent), ElementOf(TestChain::AnyoneCanSpendScript())};
    const std::string raw_absent{"\"raw(" + HexEncode(absent) + ")\""};
    const std::string raw_paid{"\"raw(" + HexEncode(TestChain::AnyoneCanSpendScript()) + ")\""};

    // Without the check a filter match is enough, so all 112 blocks are reported.
    EXPECT_EQ(Relevant(Scan("[\"start\",[" + raw_absent + "]]")), HashesOf(0, 111));
    EXPECT_EQ(Relevant(Scan("[\"start\",[" + raw_absent + "],0,null,\"basic\",{\"filter_false_positives\":false}]")), HashesOf(0, 111));
    EXPECT_TRUE(Relevant(Scan("[\"start\",[" + raw_absent + "],0,null,\"basic\",{\"filter_false_positives\":true}]")).empty());
    // Every block above genesis pays the script in its coinbase; genesis pays another.
    EXPECT_EQ(Relevant(Scan("[\"start\",[" + raw_paid + "],0,null,\"basic\",{\"filter_false_positives\":true}]")), HashesOf(1, 111));

    Change(*main[50], [](CBlockIndex& entry) { entry.nStatus &= ~static_cast<uint32_t>(BLOCK_HAVE_DATA); });
    blockman().m_have_pruned = true;
    // The check has to read each matching block, so the missing data at height 50 fails the whole
    // scan instead of silently dropping that block.
    EXPECT_EQ(RPCErrorText([&] { Scan("[\"start\",[" + raw_absent + "],0,null,\"basic\",{\"filter_false_positives\":true}]"); }),
              "-1: Block not available (pruned data)");
    EXPECT_FALSE(g_filter_scan_in_progress);
    EXPECT_EQ(Relevant(Scan("[\"start\",[" + raw_absent + "]]")).size(), 112U) << "without the check the blocks are not read";
}

TEST_F(FilterHitsChain, BlockMatchesScriptsLooksAtOutputsAndSpentCoins)
{
    // The tip's two spends pay the anyone-can-spend script and spend coins of it; the other scripts appear nowhere.
    const GCSFilter::ElementSet paid{ElementOf(TestChain::AnyoneCanSpendScript())};
    const GCSFilter::ElementSet absent{ElementOf(CScript() << OP_2), ElementOf(CScript() << OP_3)};
    EXPECT_TRUE(BlockMatchesScripts(blockman(), *tip(), paid));
    EXPECT_FALSE(BlockMatchesScripts(blockman(), *tip(), absent));
    // An empty set matches nothing, even in a block that has outputs and spent coins.
    EXPECT_FALSE(BlockMatchesScripts(blockman(), *tip(), {}));
    // Genesis has no undo data: only its outputs count.
    EXPECT_FALSE(BlockMatchesScripts(blockman(), *main[0], paid));
}

} // namespace

namespace {

/** A pool over a three-block chain: a confirmed coin, a transaction spending it into two outputs, a child spending the first. */
class DescriptorActivityInPool : public ::testing::Test
{
protected:
    mempool_test::AcceptChain accept;
    LentNodeContext ctx;
    DocCheckOn doc_check;
    COutPoint confirmed;
    CMutableTransaction parent;
    CMutableTransaction child;
    // Both transactions spend from and pay to this script, so each of their inputs and outputs
    // yields an event.
    const std::string watched{"[\"raw(" + HexEncode(TestChain::AnyoneCanSpendScript()) + ")\"]"};

    DescriptorActivityInPool()
    {
        SelectChainParams(ChainType::REGTEST);
        ctx.Chainman(accept.chain.chainman()).Mempool(*accept.pool);
        confirmed = accept.AddCoin(100'000);
        // Amounts are in satoshis: 100,000 in and 99,000 out leaves a fee of 1,000. The child
        // leaves the same fee, from 40,000 to 39,000.
        parent = mempool_test::SpendAnyone({confirmed}, {40'000, 59'000});
        child = mempool_test::SpendAnyone({COutPoint{parent.GetHash(), 0}}, {39'000});
        // The parent has to go in first, since the child's input exists nowhere but in the pool.
        EXPECT_EQ(accept.Accept(MakeTransactionRef(parent)).m_result_type, MempoolAcceptResult::ResultType::ACCEPTED);
        EXPECT_EQ(accept.Accept(MakeTransactionRef(child)).m_result_type, MempoolAcceptResult::ResultType::ACCEPTED);
    }
    UniValue Run(const std::string& params, node::NodeContext& node) { return CallBlockchainMethod("getdescriptoractivity", params, &node); }
    /** "type txid index amount" of each event of a transaction, in the order given. */
    static std::vector<std::string> EventsOf(const UniValue& result, const Txid& txid)
    {
        std::vector<std::string> events;
        for (const UniValue& event : result["activity"].GetValues()) {
            const bool spend{event["type"].GetStr() == "spend"};
            // A spend belongs to the transaction that spends, named by spend_txid; a receive is
            // named by txid.
            if (event[spend ? "spend_txid" : "txid"].GetStr() != txid.ToString()) continue;
            // Looking up a missing key gives a null value, so this holds for pool events, which
            // leave both keys out.
            EXPECT_TRUE(event["blockhash"].IsNull() && event["height"].IsNull()) << event.Write();
            events.push_back(event["type"].GetStr() + " " +
                             (spend ? event["prevout_txid"].GetStr() + ":" + event["prevout_vout"].Write() : event["vout"].Write()) + " " +
                             event["amount"].Write());
        }
        return events;
    }
};

TEST_F(DescriptorActivityInPool, PoolSpendsTakeTheCoinOrThePoolParentsOutput)
{
    // Leaving the third argument out or passing null has the same effect as true.
    for (const std::string& params : {"[[]," + watched + "]", "[[]," + watched + ",true]", "[[]," + watched + ",null]"}) {
        const UniValue result{Run(params, ctx.node)};
        // The parent gives one spend and two receives, the child one spend and one receive.
        ASSERT_EQ(result["activity"].GetValues().size(), 5U) << params;
        EXPECT_EQ(EventsOf(result, parent.GetHash()),
                  (std::vector<std::string>{"spend " + confirmed.hash.ToString() + ":0 0.00100000", "receive 0 0.00040000",
                                            "receive 1 0.00059000"}));
        EXPECT_EQ(EventsOf(result, child.GetHash()),
                  (std::vector<std::string>{"spend " + parent.GetHash().ToString() + ":0 0.00040000", "receive 0 0.00039000"}));
        for (const UniValue& event : result["activity"].GetValues()) {
            const bool spend{event["type"].GetStr() == "spend"};
            const std::vector<std::string> keys{spend ? std::vector<std::string>{"type", "amount", "spend_txid", "spend_vin", "prevout_txid",
                                                                                  "prevout_vout", "prevout_spk"}
                                                      : std::vector<std::string>{"type", "amount", "txid", "vout", "output_spk"}};
            // Keys come back in insertion order, so this fixes the order of the fields as well as
            // their names.
            EXPECT_EQ(event.GetKeys(), keys);
        }
    }
    // The list of blocks is empty, so with the pool left out there is nothing to search.
    EXPECT_EQ(Run("[[]," + watched + ",false]", ctx.node).Write(), "{\"activity\":[]}");
    EXPECT_EQ(Run("[[],[\"raw(52)\"]]", ctx.node).Write(), "{\"activity\":[]}");
}

TEST_F(DescriptorActivityInPool, APoolInputOfNoKnownOutputFailsTheCall)
{
    // Staged without acceptance, as no checked path lets such inputs into the pool.
    mempool_test::Add(*accept.pool, MakeTransactionRef(mempool_test::SpendAnyone({COutPoint{parent.GetHash(), 2}}, {1'000})));
    // The parent is in the pool with outputs 0 and 1, so the transaction is found but index 2 is
    // past its end.
    EXPECT_EQ(RPCErrorText([&] { Run("[[]," + watched + "]", ctx.node); }), "-1: Invalid output index");
    EXPECT_EQ(Run("[[]," + watched + ",false]", ctx.node).Write(), "{\"activity\":[]}") << "the pool pass alone meets it";
}

TEST_F(DescriptorActivityInPool, APoolInputOfAnUnknownTransactionIsAnInternalError)
{
    uint256 unknown;
    unknown.data()[0] = 0x5a;
    mempool_test::Add(*accept.pool, MakeTransactionRef(mempool_test::SpendAnyone({COutPoint{Txid::FromUint256(unknown), 0}}, {1'000})));
    const std::string error{RPCErrorText([&] { Run("[[]," + watched + "]", ctx.node); })};
    // The message of a failed internal check quotes the checked expression. Searching for that
    // part leaves the text around it free to change.
    EXPECT_NE(error.find("mempool.get(txin.prevout.hash)"), std::string::npos) << error;
}

TEST_F(DescriptorActivityInPool, WithoutAPoolOnlyTheBlocksCanBeAskedFor)
{
    LentNodeContext no_pool;
    no_pool.Chainman(accept.chain.chainman());
    // The pool is included by default, so a node without one refuses the short form; passing false
    // is what makes the call work.
    EXPECT_EQ(RPCErrorText([&] { Run("[[]," + watched + "]", no_pool.node); }), "-33: Mempool disabled or instance not found");
    EXPECT_EQ(Run("[[]," + watched + ",false]", no_pool.node).Write(), "{\"activity\":[]}");
}

} // namespace
