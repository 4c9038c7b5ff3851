/*
 * Checks how a wallet transaction record is stored, read back and judged against the chain. Small
 * builders make two fixed transactions and wrap them in a CWalletTx with a chosen state. The
 * storage tests write such a record to a DataStream or an SQLite file and read it into a second
 * record that starts with other contents, so a field the reader leaves alone shows up. A state is
 * stored as a block hash and an index, without its height, so a confirmed or conflicted record
 * just read has height -1. RevalidateBlockState has to look the block up before the depth
 * functions can use it.
 */
#include <wallet/transaction.h>

#include <chainparams.h>
#include <interfaces/chain.h>
#include <streams.h>
#include <test/util/connect_fixture.h>
#include <test/util/file_helpers.h>
#include <test/util/hexbytes.h>
#include <test/util/lent_node_context.h>
#include <wallet/sqlite.h>
#include <wallet/walletdb.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace wallet {
namespace {

// All 32 bytes are equal, so the value reads the same in either byte order: Filled(0x22) is 64
// times the digit 2 both in ToString() and in the serialized bytes.
uint256 Filled(unsigned char fill)
{
    uint256 h;
    std::fill(h.begin(), h.end(), fill);
    return h;
}

/** The number 1 as stored: first byte 0x01, the other 31 bytes 0x00. */
uint256 One() { return uint256{HexBytes("01" + std::string(62, '0'))}; }

// The golden bytes below spell out these exact values, so a change to the version, outpoint,
// amount or script here must be carried over to GoldenBytes.
CMutableTransaction OneInOneOut()
{
    CMutableTransaction mtx;
    mtx.version = 2;
    mtx.vin.emplace_back(COutPoint{Txid::FromUint256(Filled(0x11)), 0});
    mtx.vout.emplace_back(1000, CScript{});
    return mtx;
}

// A default COutPoint is the null outpoint, and a single input with a null outpoint is what makes
// a transaction a coinbase.
CMutableTransaction Coinbase()
{
    CMutableTransaction mtx;
    mtx.vin.emplace_back(COutPoint{});
    mtx.vin[0].scriptSig = CScript() << 1 << 2;
    mtx.vout.emplace_back(5000, CScript{});
    return mtx;
}

// MakeTransactionRef builds an immutable transaction from mtx, so later edits to mtx do not reach
// the record. Without a state the record is inactive and not abandoned.
CWalletTx Record(const CMutableTransaction& mtx, const TxState& state = TxStateInactive{})
{
    return CWalletTx{MakeTransactionRef(mtx), state};
}

// Copies the contents without reading from the stream, so the stream can still be deserialized
// afterwards.
std::vector<unsigned char> Bytes(const DataStream& s)
{
    return {reinterpret_cast<const unsigned char*>(s.data()), reinterpret_cast<const unsigned char*>(s.data()) + s.size()};
}

// Takes each state through its stored pair and back. The pair has no room for a height, so
// confirmed and conflicted states come back with -1. A mempool state is stored like a plain
// inactive one and comes back as that. An index of -1 means abandoned with the hash One() and a
// block conflict with h, while One() with index 0 fits neither form and stays unrecognized.
TEST(TxStatePairs, WriteAndInterpret)
{
    const uint256 h{Filled(0xab)};
    // state, stored pair, state read back (as its log text)
    struct Case {
        TxState state;
        uint256 hash;
        int index;
        std::string read_back;
    };
    // ToString() is computed once because the expected texts below repeat it.
    const std::string hx{h.ToString()};
    const std::vector<Case> cases{
        {TxStateConfirmed{h, 5, 2}, h, 2, "Confirmed (block=" + hx + ", height=-1, index=2)"},
        {TxStateInMempool{}, uint256{}, 0, "Inactive (abandoned=0)"},
        {TxStateBlockConflicted{h, 7}, h, -1, "BlockConflicted (block=" + hx + ", height=-1)"},
        {TxStateInactive{false}, uint256{}, 0, "Inactive (abandoned=0)"},
        {TxStateInactive{true}, One(), -1, "Inactive (abandoned=1)"},
        {TxStateUnrecognized{uint256{}, 3}, uint256{}, 3, "Unrecognized (block=" + uint256{}.ToString() + ", index=3)"},
        {TxStateUnrecognized{One(), 0}, One(), 0, "Unrecognized (block=" + One().ToString() + ", index=0)"},
        {TxStateUnrecognized{h, -2}, h, -2, "Unrecognized (block=" + hx + ", index=-2)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(TxStateString(c.state));
        EXPECT_EQ(TxStateSerializedBlockHash(c.state), c.hash);
        EXPECT_EQ(TxStateSerializedIndex(c.state), c.index);
        // The pair comes from the table and not from the two functions, so a wrong writer cannot
        // hide a wrong reader.
        const TxState back{TxStateInterpretSerialized({c.hash, c.index})};
        EXPECT_EQ(TxStateString(back), c.read_back);
        // A pair read back is written again as it was.
        EXPECT_EQ(TxStateSerializedBlockHash(back), c.hash);
        // This is why unrecognized pairs are kept as they are: h with index -2 has no meaning
        // here, yet rewriting the record must not lose it.
        EXPECT_EQ(TxStateSerializedIndex(back), c.index);
    }
}

// Here the states are built directly, so their real heights 5 and 7 appear in the text, where a
// state read from disk would show -1.
TEST(TxStatePairs, LogTexts)
{
    const uint256 h{Filled(0x5c)};
    EXPECT_EQ(TxStateString(TxStateConfirmed{h, 5, 2}), "Confirmed (block=" + h.ToString() + ", height=5, index=2)");
    EXPECT_EQ(TxStateString(TxStateInMempool{}), "InMempool");
    EXPECT_EQ(TxStateString(TxStateBlockConflicted{h, 7}), "BlockConflicted (block=" + h.ToString() + ", height=7)");
    EXPECT_EQ(TxStateString(TxStateInactive{true}), "Inactive (abandoned=1)");
    EXPECT_EQ(TxStateString(TxStateUnrecognized{h, -2}), "Unrecognized (block=" + h.ToString() + ", index=-2)");
    EXPECT_EQ(h.ToString().size(), 64U);
    // Widening the narrower SyncTxState variant has to keep the value inside it, here the
    // abandoned flag.
    EXPECT_EQ(TxStateString(ToTxState(SyncTxState{TxStateInactive{true}})), "Inactive (abandoned=1)");
}

// Pins the stored form byte by byte. A round trip alone would still pass if the writer and the
// reader changed together, but existing wallet files would then no longer read correctly.
TEST(WalletTxRecord, GoldenBytes)
{
    // The height 9 occurs nowhere in the expected bytes; only the hash and the position 2 are
    // stored.
    CWalletTx wtx{Record(OneInOneOut(), TxStateConfirmed{Filled(0x22), 9, 2})};
    wtx.nOrderPos = 7;
    wtx.nTimeReceived = 1700000100;
    DataStream s;
    s << wtx;
    // In order: version 2, one input with its 32-byte hash, output index 0, an empty script and
    // the final sequence, then one output of 1000 (0x03e8, stored as e803 and six zero bytes) with
    // an empty script, then lock time 0. The transaction has no witness, so no marker or flag
    // bytes follow the version.
    const std::string tx_hex{"02000000" "01" + std::string(64, '1') + "00000000" "00" "ffffffff" "01" "e803000000000000" "00" "00000000"};
    // The map in field 6 has two entries. "fromaccount" is 0b (11) characters long and has an
    // empty value, and "n" (6e) holds nOrderPos as the text "7" (37). nTimeSmart is zero and adds
    // no entry. In field 9, 1700000100 is 0x6553f164, stored low byte first as 64f15365.
    const std::string expected{tx_hex +
                               std::string(64, '2') + // field 2: the block hash
                               "00" +                 // field 3: count 0
                               "02000000" +           // field 4: the position
                               "00" +                 // field 5: count 0
                               "02" "0b" + ToHexText(std::string_view{"fromaccount"}) + "00" "01" "6e" "01" "37" + // field 6
                               "00" +                 // field 7
                               "00000000" +           // field 8
                               "64f15365" +           // field 9: nTimeReceived
                               "00" "00"};            // fields 10 and 11
    EXPECT_EQ(ToHexText(Bytes(s)), expected);
}

// A record without an order position or smart time writes no key for them, and the reader must
// then reset those fields instead of keeping what the target held.
TEST(WalletTxRecord, MissingKeysAndShortValue)
{
    CWalletTx wtx{Record(OneInOneOut(), TxStateInMempool{})};
    // "spent" is one of the keys that do not survive a round trip, which the empty map below
    // shows.
    wtx.mapValue["spent"] = "x";
    DataStream s;
    s << wtx;
    // Neither "n" nor "timesmart" was written.
    CWalletTx back{Record(Coinbase())};
    // Values other than the defaults, so that -1 and 0 after the read can only have come from the
    // reader.
    back.nOrderPos = 3;
    back.nTimeSmart = 9;
    // Reading consumes a stream, so a copy is read and s stays whole for the truncated case below.
    DataStream copy{s};
    copy >> back;
    EXPECT_EQ(back.nOrderPos, -1);
    EXPECT_EQ(back.nTimeSmart, 0U);
    EXPECT_TRUE(back.mapValue.empty());
    EXPECT_TRUE(back.isInactive());
    EXPECT_FALSE(back.isAbandoned());
    EXPECT_EQ(back.GetHash(), wtx.GetHash());

    std::vector<unsigned char> cut{Bytes(s)};
    // The missing byte is the whole of the last field. The fields before it still parse, so the
    // failure must come from the final read.
    cut.pop_back();
    DataStream short_value{std::span<const unsigned char>{cut}};
    CWalletTx target{Record(Coinbase())};
    try {
        short_value >> target;
        ADD_FAILURE() << "no failure";
    } catch (const std::ios_base::failure& e) {
        EXPECT_STREQ(e.what(), "DataStream::read(): end of data");
    }
}

// The cause has no field of its own and is stored as a text under "abandon_cause". A user's
// abandonment writes no key, so a missing key on an abandoned record reads back as USER.
TEST(WalletTxRecord, AbandonmentCauseTravelsInTheMapOfValues)
{
    // Older builds keep an unknown key as it is, so the record reads back unchanged with them too.
    struct Row {
        const char* name;
        TxState state;
        const char* stored_text;
    };
    for (const Row& row : std::vector<Row>{
             {"the user's", TxStateInactive{/*abandoned=*/true}, nullptr},
             {"refused at the commit", TxStateInactive{/*abandoned=*/true, AbandonCause::REFUSED_AT_COMMIT}, "refused"},
             {"for a stale coinbase", TxStateInactive{/*abandoned=*/true, AbandonCause::STALE_COINBASE}, "stale_coinbase"},
             {"not abandoned", TxStateInactive{/*abandoned=*/false, AbandonCause::STALE_COINBASE}, nullptr},
         }) {
        CWalletTx wtx{Record(OneInOneOut(), row.state)};
        wtx.mapValue["comment"] = "rent";
        DataStream s;
        s << wtx;
        // Taken before s is consumed; the second half of the loop parses these same bytes by hand.
        DataStream raw{s};
        CWalletTx back{Record(Coinbase())};
        s >> back;
        // The reader takes "abandon_cause" out of the map again, so only the entry set by hand
        // remains.
        EXPECT_EQ(back.mapValue, (mapValue_t{{"comment", "rent"}})) << row.name;
        const auto* inactive{back.state<TxStateInactive>()};
        ASSERT_NE(inactive, nullptr) << row.name;
        const auto* expected{std::get_if<TxStateInactive>(&row.state)};
        EXPECT_EQ(inactive->abandoned, expected->abandoned) << row.name;
        // The cause counts only for an abandoned record. The last row sets STALE_COINBASE without
        // abandonment, which is not stored and so cannot come back.
        if (expected->abandoned) {
            EXPECT_EQ(inactive->cause, expected->cause) << row.name;
        }

        // What a reader that does not know the key sees.
        CTransactionRef tx;
        uint256 hash;
        std::vector<uint256> branch;
        int32_t index;
        std::vector<unsigned char> no_entries;
        mapValue_t values;
        // Follows the field order pinned in GoldenBytes and stops after the map. The list before
        // the map is empty, a single zero count byte, so its element type does not matter for this
        // read.
        raw >> TX_SER_WITH_WITNESS(tx) >> hash >> branch >> index >> no_entries >> values;
        EXPECT_EQ(values.contains("abandon_cause"), row.stored_text != nullptr) << row.name;
        if (row.stored_text) {
            EXPECT_EQ(values.at("abandon_cause"), row.stored_text) << row.name;
        }
    }

    // A text this build does not know, or the key on a record that is not abandoned, is dropped.
    for (const TxState& state : {TxState{TxStateInactive{/*abandoned=*/true}}, TxState{TxStateInMempool{}}}) {
        CWalletTx wtx{Record(OneInOneOut(), state)};
        wtx.mapValue["abandon_cause"] = "later_reason";
        DataStream s;
        s << wtx;
        CWalletTx back{Record(Coinbase())};
        s >> back;
        EXPECT_TRUE(back.mapValue.empty());
        if (back.isAbandoned()) {
            EXPECT_EQ(back.state<TxStateInactive>()->cause, AbandonCause::USER);
        }
    }
}

// Repeats the round trip through a real database file, looking first at the raw map on disk and
// then at the record the reader builds from it.
TEST(WalletTxRecord, StoredThroughSQLite)
{
    SelectChainParams(ChainType::REGTEST);
    TempDir dir;
    CMutableTransaction mtx{OneInOneOut()};
    // A witness makes GetWitnessHash() differ from the txid, so the comparison at the end fails if
    // the witness is lost in storage.
    mtx.vin[0].scriptWitness.stack.push_back({0x01, 0x02});
    CWalletTx wtx{Record(mtx, TxStateConfirmed{Filled(0x33), 4, 1})};
    wtx.mapValue["comment"] = "x";
    wtx.nOrderPos = 7;
    wtx.nTimeSmart = 1700000000;
    wtx.vOrderForm = {{"Message", "hi"}};
    wtx.nTimeReceived = 1700000100;
    // The record key is the type followed by the txid. Both the raw read and the typed read below
    // look it up with this pair.
    const auto key{std::make_pair(DBKeys::TX, wtx.GetHash().ToUint256())};
    {
        // The scope closes and destroys the first database, so what is read afterwards comes from
        // the file and not from an open handle.
        DatabaseStatus status;
        bilingual_str error;
        auto db{MakeSQLiteDatabase(dir.path() / "w", DatabaseOptions{}, status, error)};
        ASSERT_NE(db, nullptr) << error.original;
        ASSERT_TRUE(WalletBatch{*db}.WriteTxRecord(wtx));
        db->Close();
    }
    DatabaseStatus status;
    bilingual_str error;
    auto db{MakeSQLiteDatabase(dir.path() / "w", DatabaseOptions{}, status, error)};
    ASSERT_NE(db, nullptr) << error.original;
    auto batch{db->MakeBatch()};
    mapValue_t written;
    {
        DataStream key_stream;
        key_stream << key;
        DataStream value;
        ASSERT_TRUE(batch->ReadKey(std::move(key_stream), value));
        // Past the transaction and fields 2 to 5, the map as written.
        CMutableTransaction skipped_tx;
        uint256 hash;
        std::vector<uint256> branch;
        int32_t index;
        std::vector<uint256> old_entries;
        value >> TX_SER_WITH_WITNESS(skipped_tx) >> hash >> branch >> index >> old_entries >> written;
    }
    // On disk the order position and the smart time are decimal texts next to the user's own
    // "comment". The typed read below moves them into nOrderPos and nTimeSmart and leaves only the
    // comment.
    EXPECT_EQ(written, (mapValue_t{{"comment", "x"}, {"fromaccount", ""}, {"n", "7"}, {"timesmart", "1700000000"}}));

    CWalletTx back{Record(Coinbase())};
    ASSERT_TRUE(batch->Read(key, back));
    EXPECT_EQ(back.mapValue, (mapValue_t{{"comment", "x"}}));
    EXPECT_EQ(back.nOrderPos, 7);
    EXPECT_EQ(back.nTimeSmart, 1700000000U);
    EXPECT_EQ(back.vOrderForm, wtx.vOrderForm);
    EXPECT_EQ(back.nTimeReceived, 1700000100U);
    EXPECT_EQ(back.tx->GetWitnessHash(), wtx.tx->GetWitnessHash());
    // The height 4 was not stored, so the state compares equal only to one with height -1.
    EXPECT_EQ(TxStateString(back.m_state), TxStateString(TxStateConfirmed{Filled(0x33), -1, 1}));
}

TEST(WalletTxRecord, Predicates)
{
    EXPECT_TRUE(Record(Coinbase()).IsCoinBase());
    CMutableTransaction two_in{Coinbase()};
    // Both inputs have a null outpoint, yet a coinbase must have exactly one input.
    two_in.vin.emplace_back(COutPoint{});
    EXPECT_FALSE(Record(two_in).IsCoinBase());
    EXPECT_FALSE(Record(OneInOneOut()).IsCoinBase());

    CWalletTx mempool_conflicted{Record(OneInOneOut(), TxStateInMempool{})};
    // A known conflict in the mempool is enough to take a transaction out of the unconfirmed ones,
    // even while its own state is still InMempool.
    mempool_conflicted.mempool_conflicts.insert(Txid::FromUint256(Filled(0x44)));
    EXPECT_FALSE(Record(OneInOneOut(), TxStateInactive{true}).isUnconfirmed());
    EXPECT_FALSE(Record(OneInOneOut(), TxStateBlockConflicted{Filled(1), 3}).isUnconfirmed());
    EXPECT_FALSE(mempool_conflicted.isUnconfirmed());
    EXPECT_FALSE(Record(OneInOneOut(), TxStateConfirmed{Filled(1), 3, 0}).isUnconfirmed());
    EXPECT_TRUE(Record(OneInOneOut(), TxStateInMempool{}).isUnconfirmed());
    EXPECT_TRUE(Record(OneInOneOut(), TxStateInactive{false}).isUnconfirmed());

    CWalletTx timed{Record(OneInOneOut())};
    // 4000000000 is above 2147483647, the largest signed 32-bit value, so TxTime() must widen the
    // unsigned field without passing through int.
    timed.nTimeReceived = 4000000000U;
    EXPECT_EQ(timed.TxTime(), 4000000000LL);
    // A nonzero smart time takes precedence over the time of receipt, even when it is much
    // smaller.
    timed.nTimeSmart = 12;
    EXPECT_EQ(timed.TxTime(), 12);
}

// Two records match when they differ only in scriptSig and witness. Changing one other part of the
// transaction must break the match.
TEST(WalletTxRecord, SameTxIgnoringSignatures)
{
    const CMutableTransaction base{OneInOneOut()};
    CMutableTransaction signed_tx{base};
    signed_tx.vin[0].scriptSig = CScript() << 7;
    signed_tx.vin[0].scriptWitness.stack.push_back({0xaa});
    EXPECT_TRUE(Record(base).IsSameTxIgnoringSignatures(Record(signed_tx)));

    const std::vector<std::pair<std::string, std::function<void(CMutableTransaction&)>>> changes{
        {"output", [](CMutableTransaction& m) { m.vout[0].nValue += 1; }},
        {"outpoint", [](CMutableTransaction& m) { m.vin[0].prevout.n = 1; }},
        {"sequence", [](CMutableTransaction& m) { m.vin[0].nSequence = 0; }},
        {"version", [](CMutableTransaction& m) { m.version = 3; }},
        {"lock time", [](CMutableTransaction& m) { m.nLockTime = 1; }},
    };
    for (const auto& [name, change] : changes) {
        // Starts from the signed version, so a signature difference is present as well and must
        // not hide the change under test.
        CMutableTransaction other{signed_tx};
        change(other);
        EXPECT_FALSE(Record(base).IsSameTxIgnoringSignatures(Record(other))) << name;
    }
}

// With the last block at 200, a block at height x gives depth 200 - x + 1: height 200 gives 1 and
// height 101 gives 100. A conflict gives the same count negated, so 198 gives -3. A coinbase needs
// depth 101, so depth 100 leaves 1 block and depth 0 leaves 101. Other transactions have nothing
// to wait for.
TEST(WalletTxDepth, DepthAndMaturity)
{
    constexpr int last{200};
    const uint256 h{Filled(0x01)};
    struct Case {
        CMutableTransaction mtx;
        TxState state;
        int depth;
        int to_maturity;
    };
    const std::vector<Case> cases{
        {OneInOneOut(), TxStateConfirmed{h, 200, 0}, 1, 0},
        {OneInOneOut(), TxStateBlockConflicted{h, 200}, -1, 0},
        {OneInOneOut(), TxStateBlockConflicted{h, 198}, -3, 0},
        {OneInOneOut(), TxStateInactive{}, 0, 0},
        {OneInOneOut(), TxStateInMempool{}, 0, 0},
        {Coinbase(), TxStateConfirmed{h, 101, 0}, 100, 1},
        {Coinbase(), TxStateConfirmed{h, 100, 0}, 101, 0},
        {Coinbase(), TxStateInactive{}, 0, 101},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(TxStateString(c.state));
        const CWalletTx wtx{Record(c.mtx, c.state)};
        const int depth{TxConfirmationDepth(wtx, last)};
        EXPECT_EQ(depth, c.depth);
        // BlocksToMaturity asserts that a coinbase has no negative depth; the death test below
        // covers that combination.
        if (depth >= 0 || !wtx.IsCoinBase()) {
            EXPECT_EQ(BlocksToMaturity(wtx, depth), c.to_maturity);
        }
    }
}

// Height -1 is what a stored state has after reading. Asking for its depth before revalidation
// must abort rather than return a wrong number.
TEST(WalletTxDepthDeathTest, UnsetHeightsAndConflictedCoinbase)
{
    // In this style gtest starts the test program afresh for the dying statement instead of
    // continuing in a forked copy, which matters once other threads exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const uint256 h{Filled(0x01)};
    EXPECT_DEATH(TxConfirmationDepth(Record(OneInOneOut(), TxStateConfirmed{h, -1, 2}), 200), "conf->confirmed_block_height >= 0");
    EXPECT_DEATH(TxConfirmationDepth(Record(OneInOneOut(), TxStateBlockConflicted{h, -1}), 200), "conf->conflicting_block_height >= 0");
    // The conflict at 199 gives depth -(200 - 199 + 1) = -2, which BlocksToMaturity must refuse
    // for a coinbase.
    const CWalletTx conflicted_coinbase{Record(Coinbase(), TxStateBlockConflicted{h, 199})};
    EXPECT_DEATH(BlocksToMaturity(conflicted_coinbase, TxConfirmationDepth(conflicted_coinbase, 200)), "chain_depth >= 0");
}

// Looks the stored block hash up in a real chain. A block on the active chain supplies the missing
// height, and one that is off it or unknown turns the state into plain inactive. States without a
// block stay as they were.
TEST(WalletTxRevalidate, AgainstActiveChainAndSideBranch)
{
    ConnectFixture fx;
    // main[i] is the block at height i, since the list starts with the fixture's first tip and
    // grows by one connected block per round.
    std::vector<CBlockIndex*> main{fx.tip};
    for (int i = 0; i < 4; ++i) {
        const BlockValidationState state{fx.Connect(fx.chain.MakeBlock(fx.tip))};
        ASSERT_TRUE(state.IsValid()) << state.ToString();
        main.push_back(fx.tip);
    }
    // Its parent is main[1], so it sits at height 2 beside an active chain of height 4. It is
    // known to the node but not active.
    const CBlockIndex* side{fx.chain.Receive(fx.chain.MakeBlock(main[1]))};
    LentNodeContext ctx;
    // MakeChain answers from the node context, so the chainstate manager must be lent to it before
    // the interface is used.
    ctx.Chainman(fx.chain.chainman());
    const std::unique_ptr<interfaces::Chain> chain{interfaces::MakeChain(ctx.node)};

    const uint256 on_main{main[3]->GetBlockHash()};
    const uint256 on_side{side->GetBlockHash()};
    const uint256 unknown{Filled(0x77)};
    struct Case {
        TxState loaded;
        std::string after;
    };
    // The loaded states carry -1 as after a read from disk. main[3] has height 3, and that number
    // must appear afterwards. The index 1 of the confirmed state must survive.
    const std::vector<Case> cases{
        {TxStateConfirmed{on_main, -1, 1}, TxStateString(TxStateConfirmed{on_main, 3, 1})},
        {TxStateBlockConflicted{on_main, -1}, TxStateString(TxStateBlockConflicted{on_main, 3})},
        {TxStateConfirmed{on_side, -1, 1}, "Inactive (abandoned=0)"},
        {TxStateBlockConflicted{on_side, -1}, "Inactive (abandoned=0)"},
        {TxStateConfirmed{unknown, -1, 1}, "Inactive (abandoned=0)"},
        {TxStateInMempool{}, "InMempool"},
        {TxStateInactive{true}, "Inactive (abandoned=1)"},
        {TxStateUnrecognized{unknown, -5}, TxStateString(TxStateUnrecognized{unknown, -5})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(TxStateString(c.loaded));
        CWalletTx wtx{Record(OneInOneOut(), c.loaded)};
        wtx.RevalidateBlockState(*chain);
        EXPECT_EQ(TxStateString(wtx.m_state), c.after);
    }
}

TEST(WalletTxRecord, CachesStartEmptyAndInvalidatingEmptiesEveryOne)
{
    const CWalletTx wtx{Record(OneInOneOut(), TxStateInMempool{})};
    // Runs anew at each call on the captured record. A cached change amount counts as present only
    // through m_change_cached, so the number in m_cached_change is not looked at.
    const auto all_empty = [&] {
        for (const CachableAmount& amount : wtx.m_cached_amounts) {
            if (amount.m_avoid_reuse_value || amount.m_all_value) return false;
        }
        return wtx.m_cache_empty && !wtx.m_change_cached && !wtx.m_from_me_cache;
    };
    EXPECT_TRUE(all_empty());

    // The caches can be written through a const record because they are mutable. Entries of both
    // amount slots are filled, so an invalidation that clears only the first would be noticed.
    wtx.m_cached_amounts[0].m_all_value = 5;
    wtx.m_cached_amounts[1].m_avoid_reuse_value = 7;
    wtx.m_cached_amounts[1].m_all_value = 8;
    wtx.m_from_me_cache = true;
    wtx.m_cached_change = 3;
    wtx.m_change_cached = true;
    wtx.m_cache_empty = false;
    wtx.InvalidateCaches();
    EXPECT_TRUE(all_empty());
}

} // namespace
} // namespace wallet
