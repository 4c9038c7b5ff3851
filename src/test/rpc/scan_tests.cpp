/*
 * Checks the scan of unspent outputs from its inner walk up to the whole scantxoutset call. The
 * walk runs first over an in-memory cursor whose hook lets a test read progress or raise the abort
 * flag at an exact entry. The reservation and the script budget are then tested on their own.
 * Fixture tests send JSON parameters to the method on a test chain with its tip at height 111.
 * There the call flushes the coins cache and scans the database, so what it reports is the
 * database's block. The reservation and progress are globals shared by these tests, so they are
 * checked to be clear again after success, failure, abort and interruption.
 */
#include <rpc/scan.h>

#include <chain.h>
#include <coins.h>
#include <consensus/amount.h>
#include <core_io.h>
#include <crypto/hex_base.h>
#include <key.h>
#include <key_io.h>
#include <chainparams.h>
#include <script/signingprovider.h>
#include <primitives/transaction.h>
#include <rpc/protocol.h>
#include <rpc/request.h>
#include <test/util/block_rpc_chain.h>
#include <test/util/blockchain_rpc_call.h>
#include <test/util/rpc_error.h>
#include <test/util/scan_objects.h>
#include <txdb.h>
#include <util/check.h>
#include <validation.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <functional>
#include <mutex>
#include <numeric>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

/** A coins cursor over a vector; `on_step(i)` runs before entry i is read, `unreadable` fails that entry's value. */
class VectorCursor : public CCoinsViewCursor
{
public:
    // Must be filled before the walk. GetKey and GetValue index it without a bounds check, so they
    // may be called only while Valid() holds.
    std::vector<std::pair<COutPoint, Coin>> entries;
    std::optional<size_t> unreadable;
    std::function<void(size_t)> on_step;

    VectorCursor() : CCoinsViewCursor{uint256{}} {}
    // The hook runs before the key is copied, so at on_step(i) the walk has finished with entries
    // 0 to i-1 and not yet counted entry i. The tests depend on this to see the progress left by
    // the previous entry.
    bool GetKey(COutPoint& key) const override
    {
        if (on_step) on_step(m_pos);
        key = entries[m_pos].first;
        return true;
    }
    bool GetValue(Coin& coin) const override
    {
        // An empty optional compares unequal to every position, so without a set value no entry
        // fails.
        if (unreadable == m_pos) return false;
        coin = entries[m_pos].second;
        return true;
    }
    bool Valid() const override { return m_pos < entries.size(); }
    // Nothing moves the position back, so a cursor serves one walk and the tests build a new one
    // for the next.
    void Next() override { ++m_pos; }

private:
    size_t m_pos{0};
};

// OP_TRUE is the byte 0x51 and OP_2 is 0x52, the scripts that raw(51) and raw(52) describe in the
// tests further down.
const CScript WANTED{CScript() << OP_TRUE};
const CScript OTHER{CScript() << OP_2};

/** `count` coins in key order spread over the key space; every tenth pays WANTED. */
VectorCursor SpreadCoins(size_t count)
{
    VectorCursor cursor;
    for (size_t i = 0; i < count; ++i) {
        uint256 txid;
        // Scales the index to 16 bits: entry 25,000 of 50,000 gets 25,000 * 65,536 / 50,000 =
        // 32,768, stored as 0x80 0x00. The high byte goes first, so byte order follows index
        // order.
        const uint32_t position{static_cast<uint32_t>(i * 65536 / count)};
        txid.data()[0] = static_cast<uint8_t>(position >> 8);
        txid.data()[1] = static_cast<uint8_t>(position);
        // Neighbours can share a position when count is large, so the index itself breaks the tie.
        // Keys stay distinct and ascending up to 65,536 coins.
        txid.data()[2] = static_cast<uint8_t>(i >> 8);
        txid.data()[3] = static_cast<uint8_t>(i);
        cursor.entries.emplace_back(COutPoint{Txid::FromUint256(txid), 0}, Coin{CTxOut{COIN, i % 10 == 0 ? WANTED : OTHER}, 7, false});
    }
    return cursor;
}

// Holds what one walk reads and writes, so that a test can watch or change it from the cursor's
// hook while the walk runs.
struct Walk {
    std::atomic<int> progress{0};
    std::atomic<bool> abort{false};
    // No walk can count to -1, so a count that was never written fails the comparisons.
    int64_t count{-1};
    std::map<COutPoint, Coin> found;
    std::function<void()> interruption;

    bool Run(VectorCursor& cursor) { return ScanCoinsForScripts(progress, abort, count, cursor, {WANTED}, found, interruption); }
};

TEST(ScanCoinsForScripts, WalksEveryEntryReportingProgressAndMatches)
{
    VectorCursor cursor{SpreadCoins(50'000)};
    Walk walk;
    std::vector<int> seen;
    // Samples the progress before each entry. The keys ascend, so the samples must never fall.
    cursor.on_step = [&](size_t) { seen.push_back(walk.progress.load()); };
    int interruptions{0};
    walk.interruption = [&] { ++interruptions; };
    EXPECT_TRUE(walk.Run(cursor));
    EXPECT_EQ(walk.count, 50'000);
    EXPECT_EQ(walk.found.size(), 5'000U);
    EXPECT_EQ(walk.progress, 100);
    // One call per 8,192 entries and none for the remainder: 50,000 / 8,192 gives 6, the last at
    // entry 49,152.
    EXPECT_EQ(interruptions, 50'000 / 8192);
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
    EXPECT_GE(seen.front(), 0);
    EXPECT_LE(seen.back(), 100);
}

TEST(ScanCoinsForScripts, ProgressComesFromTheFirstTwoTxidBytes)
{
    // The two bytes, high byte first, are a fraction of 65,536 rounded to the nearest percent.
    // 0xFFFF is 99.998 and gives 100; 0x0148 is 328, or 0.5005 percent, the smallest value that
    // rounds up to 1.
    const std::vector<std::pair<std::array<uint8_t, 2>, int>> rows{{{0x00, 0x00}, 0}, {{0x80, 0x00}, 50}, {{0x40, 0x00}, 25}, {{0xFF, 0xFF}, 100}, {{0x01, 0x48}, 1}};
    for (const auto& [bytes, percent] : rows) {
        // Progress is updated at the 256th entry. The 257th is there so that the hook runs once
        // more before the finished walk sets progress to 100.
        VectorCursor cursor{SpreadCoins(257)};
        uint256 txid;
        txid.data()[0] = bytes[0];
        txid.data()[1] = bytes[1];
        // Index 255 is the 256th entry. The new key may break the ascending order, which the
        // vector cursor does not mind.
        cursor.entries[255].first = COutPoint{Txid::FromUint256(txid), 0};
        Walk walk;
        std::optional<int> after_256th;
        cursor.on_step = [&](size_t i) {
            if (i == 256) after_256th = walk.progress.load();
        };
        EXPECT_TRUE(walk.Run(cursor));
        EXPECT_EQ(after_256th, percent) << int{bytes[0]} << "," << int{bytes[1]};
    }
}

TEST(ScanCoinsForScripts, StopsAtTheNextCheckOrAtAnUnreadableEntry)
{
    {
        VectorCursor cursor{SpreadCoins(50'000)};
        Walk walk;
        cursor.on_step = [&](size_t i) {
            // The flag is raised at index 10,000 but looked at only every 8,192 entries, so the
            // walk goes on to the 16,384th.
            if (i == 10'000) walk.abort = true;
        };
        EXPECT_FALSE(walk.Run(cursor)) << "abort";
        EXPECT_EQ(walk.count, 16'384);
        // Matches among the entries before the one where the check fired.
        EXPECT_EQ(walk.found.size(), 1'639U);
    }
    {
        VectorCursor cursor{SpreadCoins(50'000)};
        Walk walk;
        walk.interruption = [] { throw MakeJSONRPCErrorObject(RPC_CLIENT_NOT_CONNECTED, "Shutting down"); };
        EXPECT_EQ(RPCErrorText([&] { walk.Run(cursor); }), "-9: Shutting down");
        // The exception leaves the walk at the first check, with the count already written.
        EXPECT_EQ(walk.count, 8'192);
    }
    {
        VectorCursor cursor{SpreadCoins(1'000)};
        cursor.unreadable = 500;
        Walk walk;
        EXPECT_FALSE(walk.Run(cursor)) << "unreadable";
        // The entry at index 500 fails before it is counted. It would also have been a match, so
        // the 50 matches found are those at indexes 0, 10 and so on to 490.
        EXPECT_EQ(walk.count, 500);
        EXPECT_EQ(walk.found.size(), 50U);
    }
}

TEST(CoinsViewScanReserver, OneHolderAtATimeAndTheProgressIsResetOnRelease)
{
    {
        CoinsViewScanReserver first;
        ASSERT_TRUE(first.reserve());
        CoinsViewScanReserver second;
        // A refused reservation is reported by the return value. Only a second reserve() on the
        // object that already holds it throws, as the end of the test shows.
        EXPECT_FALSE(second.reserve());
        g_scan_progress = 42;
    }
    // Both objects are gone here. The second, which held nothing, was destroyed before the first.
    EXPECT_FALSE(g_scan_reserved);
    EXPECT_EQ(g_scan_progress, 0);
    CoinsViewScanReserver again;
    EXPECT_TRUE(again.reserve());
    EXPECT_THROW(again.reserve(), NonFatalCheckError);
}

TEST(ExpandScanDescriptor, TheBudgetIsSharedAcrossObjectsAndExactlyReachable)
{
    FlatSigningProvider provider;
    ScanExpansionBudget budget{4, {}};
    // Both ends of the range count: positions 0, 1 and 2 take three of the four scripts and leave
    // one for the next object.
    EXPECT_EQ(ExpandScanDescriptor(RangedObject(0, 2), provider, false, &budget).size(), 3U);
    EXPECT_EQ(budget.remaining_scripts, 1U);
    EXPECT_EQ(ExpandScanDescriptor(UniValue{"raw(51)"}, provider, false, &budget).size(), 1U) << "the last allowed script";
    // The budget is now 0. The message names the fixed limit of 1,000,000 even though this budget
    // started at 4.
    EXPECT_EQ(RPCErrorText([&] { ExpandScanDescriptor(UniValue{"raw(52)"}, provider, false, &budget); }),
              "-8: Scan objects expand to more than 1000000 scripts");
    ScanExpansionBudget small{3, {}};
    EXPECT_EQ(RPCErrorText([&] { ExpandScanDescriptor(RangedObject(0, 3), provider, false, &small); }),
              "-8: Scan objects expand to more than 1000000 scripts");
    EXPECT_EQ(MAX_SCAN_SCRIPTS, 1'000'000U);
    // Without a budget the other callers see no limit.
    EXPECT_EQ(ExpandScanDescriptor(RangedObject(0, 9), provider, false).size(), 10U);
}

TEST(ExpandScanDescriptor, CallsTheInterruptionPointEveryThousandPositions)
{
    FlatSigningProvider provider;
    int calls{0};
    ScanExpansionBudget budget{MAX_SCAN_SCRIPTS, [&] { ++calls; }};
    EXPECT_EQ(ExpandScanDescriptor(RangedObject(0, 2500), provider, false, &budget).size(), 2501U);
    // Positions 0 to 2500 make 2,501 steps, so the calls come after the first and second thousand.
    // A call at position 0 would make it three.
    EXPECT_EQ(calls, 2);
    ScanExpansionBudget stopping{MAX_SCAN_SCRIPTS, [] { throw MakeJSONRPCErrorObject(RPC_CLIENT_NOT_CONNECTED, "Shutting down"); }};
    EXPECT_EQ(RPCErrorText([&] { ExpandScanDescriptor(RangedObject(0, 2500), provider, false, &stopping); }), "-9: Shutting down");
}

/** Stands between a chain state's coins cache and its database and fails every write, as a failing database does. */
class FailingCoinsWrites : public CCoinsViewBacked
{
public:
    // Reads still reach the database through the base class; only writes are refused. The chain
    // state must outlive this object, because the destructor uses it again.
    explicit FailingCoinsWrites(Chainstate& chainstate) : CCoinsViewBacked(&chainstate.CoinsDB()), m_chainstate{chainstate}
    {
        m_chainstate.CoinsErrorCatcher().SetBackend(*this);
    }
    // Puts the database back as the backend, otherwise the chain state would go on using a
    // destroyed view.
    ~FailingCoinsWrites() override { m_chainstate.CoinsErrorCatcher().SetBackend(m_chainstate.CoinsDB()); }
    // A copy's destructor would also reset the backend, ending the failure while the first object
    // is still alive.
    FailingCoinsWrites(const FailingCoinsWrites&) = delete;
    FailingCoinsWrites& operator=(const FailingCoinsWrites&) = delete;

    void BatchWrite(CoinsViewCacheCursor&, const uint256&) override { throw std::runtime_error{"write refused"}; }

private:
    Chainstate& m_chainstate;
};

class ScanTxOutSet : public BlockRPCChain
{
protected:
    UniValue Run(const std::string& params) { return CallBlockchainMethod("scantxoutset", params, &ctx.node); }
    // Gives the error as "code: message", or "no error" when the call succeeds.
    std::string Fails(const std::string& params)
    {
        return RPCErrorText([&] { Run(params); });
    }
    static std::string Raw(const CScript& script) { return "raw(" + HexEncode(script) + ")"; }
    static std::string Tpub() { return TestTpub(); }
    /** Adds `count` coins of height 1 paying OP_2 straight to the database. */
    void AddCoins(int count)
    {
        std::lock_guard lock{cs_main};
        for (int i = 0; i < count; ++i) {
            uint256 txid;
            txid.data()[0] = static_cast<uint8_t>(i >> 8);
            txid.data()[1] = static_cast<uint8_t>(i);
            // The index fills only the first two bytes, so this one keeps coin 0 from having an
            // all-zero txid.
            txid.data()[31] = 0xEE;
            // The coin is put in the CoinsTip view, so a scan of the database meets it once that
            // view has been flushed.
            chain.chainstate().CoinsTip().InsertCoin(COutPoint{Txid::FromUint256(txid), 0}, Coin{CTxOut{COIN, CScript() << OP_2}, 1, false}, false);
        }
    }
};

TEST_F(ScanTxOutSet, ControlActionsAndArguments)
{
    EXPECT_TRUE(Run("[\"status\"]").IsNull());
    EXPECT_EQ(Run("[\"abort\"]").Write(), "false");
    EXPECT_FALSE(g_scan_reserved);
    // The action is matched by case, and an absent scanobjects gets a different error from a null
    // one. Ranges are checked even for raw(51), which has no position to fill in: [0,1000000] is
    // 1,000,001 positions and refused, while [0,999999] is accepted below.
    const std::vector<std::pair<std::string, std::string>> failures{
        {"[\"Start\",[]]", "-8: Invalid action 'Start'"},
        {"[\"STATUS\"]", "-8: Invalid action 'STATUS'"},
        {"[\"start\"]", "-1: scanobjects argument is required for the start action"},
        {"[\"start\",null]", "-3: JSON value of type null is not of expected type array"},
        {"[\"start\",[{\"desc\":\"raw(51)\",\"range\":[0,1000000]}]]", "-8: Range is too large"},
        {"[\"start\",[{\"desc\":\"raw(51)\",\"range\":[5,2]}]]", "-8: Range specified as [begin,end] must not have begin after end"},
        {"[\"start\",[{\"desc\":\"raw(51)\",\"range\":-1}]]", "-8: End of range is too high"},
        {"[\"start\",[{\"desc\":\"raw(51)\",\"range\":\"x\"}]]", "-8: Range must be specified as end or as [begin,end]"},
        {"[\"start\",[{}]]", "-8: Descriptor needs to be provided in scan object"},
        {"[\"start\",[42]]", "-8: Scan object needs to be either a string or an object"},
    };
    for (const auto& [params, error] : failures) {
        EXPECT_EQ(Fails(params), error) << params;
        EXPECT_FALSE(g_scan_reserved) << params;
        EXPECT_EQ(g_scan_progress, 0) << params;
    }
    // Only the code is compared, so the wording of the parser's message may change.
    EXPECT_EQ(Fails("[\"start\",[\"raw(zz)\"]]").substr(0, 4), "-5: ");

    const UniValue empty{Run("[\"start\",[{\"desc\":\"raw(51)\",\"range\":[0,999999]}]]")};
    EXPECT_EQ(empty.GetKeys(), (std::vector<std::string>{"success", "txouts", "height", "bestblock", "unspents", "total_amount"}));
    EXPECT_TRUE(empty["success"].GetBool());
    EXPECT_EQ(empty["txouts"].GetInt<int64_t>(), 111);
    EXPECT_EQ(empty["height"].GetInt<int>(), tip()->nHeight);
    EXPECT_EQ(empty["bestblock"].GetStr(), tip()->GetBlockHash().ToHex());
    EXPECT_TRUE(empty["unspents"].GetArray().Empty());
    EXPECT_EQ(empty["total_amount"].Write(), "0.00000000");
}

TEST_F(ScanTxOutSet, FindsEveryOutputOfTheScriptsInOutpointOrder)
{
    const std::string raw{Raw(TestChain::AnyoneCanSpendScript())};
    // The same script is asked for twice, as a text and as an object, and must still give one
    // entry per output.
    const UniValue result{Run("[\"start\",[\"" + raw + "\",{\"desc\":\"" + raw + "\"}]]")};
    ASSERT_TRUE(result["success"].GetBool());
    const std::vector<UniValue>& unspents{result["unspents"].GetValues()};
    // 111 coinbase outputs and the tip's two spends, less the two outputs they took; one entry each.
    ASSERT_EQ(unspents.size(), 111U);
    // The fees are missing from the sum because the tip's coinbase does not collect them: 109
    // coinbases of 50 coins, plus two spends worth 50 less a fee each.
    EXPECT_EQ(result["total_amount"].Write(), AmountToUniValue(111 * 50 * COIN - FIRST_FEE - SECOND_FEE).Write());
    std::vector<COutPoint> order;
    int coinbases{0};
    for (const UniValue& unspent : unspents) {
        order.emplace_back(Txid::FromUint256(*uint256::FromHex(unspent["txid"].GetStr())), unspent["vout"].GetInt<uint32_t>());
        const int height{unspent["height"].GetInt<int>()};
        EXPECT_EQ(unspent["confirmations"].GetInt<int>(), tip()->nHeight - height + 1);
        EXPECT_EQ(unspent["blockhash"].GetStr(), main[height]->GetBlockHash().ToHex());
        EXPECT_EQ(unspent["scriptPubKey"].GetStr(), HexEncode(TestChain::AnyoneCanSpendScript()));
        EXPECT_EQ(unspent["desc"].GetStr(), unspents.front()["desc"].GetStr()) << "one text per script";
        coinbases += unspent["coinbase"].GetBool();
    }
    EXPECT_EQ(coinbases, 109) << "the tip's two spends are not coinbases";
    EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
    // Equal neighbours reveal every duplicate only because the list was just found to be sorted.
    EXPECT_EQ(std::adjacent_find(order.begin(), order.end()), order.end());
}

TEST_F(ScanTxOutSet, AnAbortDuringTheExpansionStopsTheWalkAtItsFirstCheck)
{
    // With the chain's own 111 outputs this makes 9,111, enough for the walk to reach its check at
    // 8,192.
    AddCoins(9'000);
    std::thread aborter{[&] {
        while (!g_scan_reserved) std::this_thread::yield();
        while (Run("[\"abort\"]").Write() != "true") std::this_thread::yield();
    }};
    // A ranged descriptor over many positions keeps the call expanding for a while.
    const UniValue result{Run("[\"start\",[{\"desc\":\"pkh(" + Tpub() + "/0/*)\",\"range\":[0,20000]}]]")};
    aborter.join();
    EXPECT_FALSE(result["success"].GetBool());
    // The abort arrives before the walk begins, so it must not be cleared when the walk starts.
    // The count is that of the first check.
    EXPECT_EQ(result["txouts"].GetInt<int64_t>(), 8192);
    EXPECT_FALSE(g_scan_reserved);
}

TEST_F(ScanTxOutSet, StatusAndAbortOnOtherThreadsNeverMakeAStartFail)
{
    std::atomic<bool> stop{false};
    std::thread poller{[&] {
        for (int i = 0; i < 10'000; ++i) {
            Run(i % 2 == 0 ? "[\"status\"]" : "[\"abort\"]");
        }
        stop = true;
    }};
    int starts{0};
    while (!stop) {
        // A status or abort call that took the reservation even for a moment could make a start at
        // that moment fail.
        EXPECT_EQ(Fails("[\"start\",[\"raw(51)\"]]"), "no error");
        ++starts;
    }
    poller.join();
    EXPECT_GT(starts, 0);
}

TEST_F(ScanTxOutSet, TheInterruptionPointEndsTheWalkAndFreesTheReservation)
{
    AddCoins(9'000);
    ctx.node.rpc_interruption_point = [] { throw MakeJSONRPCErrorObject(RPC_CLIENT_NOT_CONNECTED, "Shutting down"); };
    // One script is too few for the expansion to reach its interruption point, so the error comes
    // from the walk at the 8,192nd coin.
    EXPECT_EQ(Fails("[\"start\",[\"raw(51)\"]]"), "-9: Shutting down");
    EXPECT_FALSE(g_scan_reserved);
    EXPECT_EQ(g_scan_progress, 0);
    // A long expansion meets it too, before any flush or walk.
    EXPECT_EQ(Fails("[\"start\",[" + RangedObject(0, 1500).Write() + "]]"), "-9: Shutting down");
    EXPECT_FALSE(g_scan_reserved);
}

TEST_F(ScanTxOutSet, AFailedFlushLabelsTheAnswerWithTheDatabasesBlock)
{
    // The database holds block 110; the tip's spends live only in the coins cache.
    const CBlockIndex* behind{main[110]};
    {
        std::lock_guard lock{cs_main};
        Chainstate& chainstate{chain.chainstate()};
        // Steps the coins cache back to block 110, flushes that state, then applies the block
        // again in the cache alone. The active tip does not move, so the database is one block
        // behind it.
        ASSERT_EQ(chainstate.DisconnectBlock(spend_block, tip(), chainstate.CoinsTip()), DisconnectResult::DISCONNECT_OK);
        chainstate.ForceFlushStateToDisk(/*wipe_cache=*/false);
        ASSERT_EQ(chainstate.CoinsDB().GetBestBlock(), behind->GetBlockHash());
        BlockValidationState state;
        ASSERT_TRUE(chainstate.ConnectBlock(spend_block, state, tip(), chainstate.CoinsTip())) << state.ToString();
    }

    const std::string params{"[\"start\",[\"" + Raw(TestChain::AnyoneCanSpendScript()) + "\"]]"};
    UniValue stale;
    {
        // The inner scope restores the real backend before the second scan, which needs a working
        // flush.
        FailingCoinsWrites failing{chain.chainstate()};
        stale = Run(params);
    }
    ASSERT_EQ(chain.chainstate().CoinsDB().GetBestBlock(), behind->GetBlockHash()) << "the flush must have failed";
    EXPECT_TRUE(stale["success"].GetBool());
    EXPECT_EQ(stale["txouts"].GetInt<int64_t>(), 110);
    EXPECT_EQ(stale["height"].GetInt<int>(), 110);
    EXPECT_EQ(stale["bestblock"].GetStr(), behind->GetBlockHash().ToHex());
    // As block 110 left it: the coinbases of blocks 1 and 2 unspent, nothing of the tip block.
    std::vector<int> heights;
    for (const UniValue& unspent : stale["unspents"].GetValues()) {
        const int height{unspent["height"].GetInt<int>()};
        heights.push_back(height);
        EXPECT_EQ(unspent["blockhash"].GetStr(), main[height]->GetBlockHash().ToHex()) << height;
        // Counted from the database's block, not the tip: 110 - height + 1, so the coinbase of
        // block 110 has one confirmation.
        EXPECT_EQ(unspent["confirmations"].GetInt<int>(), 111 - height) << height;
    }
    // The entries come in outpoint order, so the heights need sorting before they are compared
    // with 1 to 110.
    std::sort(heights.begin(), heights.end());
    std::vector<int> expected(110);
    std::iota(expected.begin(), expected.end(), 1);
    EXPECT_EQ(heights, expected);
    EXPECT_EQ(stale["total_amount"].Write(), "5500.00000000");

    // Once the flush works the database reaches the tip and the answer is the tip's.
    const UniValue fresh{Run(params)};
    EXPECT_EQ(chain.chainstate().CoinsDB().GetBestBlock(), tip()->GetBlockHash());
    EXPECT_EQ(fresh["txouts"].GetInt<int64_t>(), 111);
    EXPECT_EQ(fresh["height"].GetInt<int>(), tip()->nHeight);
    EXPECT_EQ(fresh["bestblock"].GetStr(), tip()->GetBlockHash().ToHex());
    EXPECT_EQ(fresh["unspents"].GetArray().Size(), 111U);
    for (const UniValue& unspent : fresh["unspents"].GetValues()) {
        const int height{unspent["height"].GetInt<int>()};
        EXPECT_GT(height, 2) << "spent in the tip block";
        EXPECT_EQ(unspent["confirmations"].GetInt<int>(), tip()->nHeight - height + 1);
    }
    EXPECT_EQ(fresh["total_amount"].Write(), AmountToUniValue(111 * 50 * COIN - FIRST_FEE - SECOND_FEE).Write());
}

} // namespace
