// Transaction records: how a wallet transaction breaks into rows, the status states and sort
// keys, and staleness.
#include <qt/test/guitest.h>

#include <chainparams.h>
#include <key_io.h>
#include <qt/test/transactionfixture.h>
#include <qt/transactionrecord.h>

#include <QTest>

#include <string>
#include <vector>

namespace {

// Checks how fromWalletTx breaks a wallet transaction into records and how a record's status
// follows the wallet's. The first test reduces each record to one of these rows and compares whole
// lists, so the number and order of records count as well as their values. The other two copy
// single records, feed them handmade statuses together with a tip hash, and read the state, the
// sort key and the staleness that result. The summaries and statuses come from the fixture's
// builders, and no table or wallet model is involved.
struct Row {
    int type;
    std::string address;
    CAmount debit;
    CAmount credit;
    int output;
};

// Keeps the records in the order fromWalletTx returns them; the expected lists below depend on it.
std::vector<Row> Rows(const interfaces::WalletTxSummary& wtx)
{
    std::vector<Row> rows;
    for (const TransactionRecord& rec : TransactionRecord::fromWalletTx(wtx)) {
        rows.push_back({rec.type, rec.address, rec.debit, rec.credit, rec.outputIndex()});
    }
    return rows;
}

// Lives in the same namespace as Row, so that the comparison of two vectors finds it by
// argument-dependent lookup.
bool operator==(const Row& a, const Row& b)
{
    return a.type == b.type && a.address == b.address && a.debit == b.debit && a.credit == b.credit && a.output == b.output;
}

} // namespace

class TransactionRecordTests : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase() { SelectChainParams(ChainType::REGTEST); }

    void decomposition()
    {
        const CTxDestination mine_a{DestinationOf(1)};
        const CTxDestination mine_b{DestinationOf(2)};
        const CTxDestination foreign{DestinationOf(3)};
        const std::string a{EncodeDestination(mine_a)};
        const std::string b{EncodeDestination(mine_b)};
        const std::string f{EncodeDestination(foreign)};
        // A bare key has no address form, so the case that uses it expects a send with an empty
        // address.
        const CTxDestination bare_key{PubKeyDestination{CPubKey{}}};

        struct Case {
            const char* name;
            interfaces::WalletTxSummary wtx;
            std::vector<Row> rows;
        };
        // Debit and credit are the row's signed parts. The fee is the debit less the outputs: 7
        // ZLT + 10'000 less 5 + 2 ZLT leaves 10'000, which joins the first send row, while the
        // change output gets no row. A payment to an own address gives two rows for the same
        // output, one sent and one received. With mixed inputs the single row carries the net
        // amount, 2 ZLT credit less 3 ZLT debit. A receipt lists just the wallet's own output but
        // keeps its index in the transaction.
        std::vector<Case> cases{
            {"coinbase paying two wallet outputs",
             MakeSummary(1, {}, {{50 * ZLT, mine_a, true, false, true}, {25 * ZLT, mine_b, true, false, true}}, 0, true),
             {{TransactionRecord::Mined, a, 0, 50 * ZLT, 0}, {TransactionRecord::Mined, b, 0, 25 * ZLT, 1}}},
            {"payment with fee and change",
             MakeSummary(2, {true, true}, {{5 * ZLT, foreign}, {2 * ZLT, mine_a, true, true, true}}, 7 * ZLT + 10'000),
             {{TransactionRecord::SentToAddress, f, -(5 * ZLT + 10'000), 0, 0}}},
            {"fee in the first send row only",
             MakeSummary(3, {true}, {{1 * ZLT, foreign}, {2 * ZLT, foreign}}, 3 * ZLT + 500),
             {{TransactionRecord::SentToAddress, f, -(1 * ZLT + 500), 0, 0}, {TransactionRecord::SentToAddress, f, -2 * ZLT, 0, 1}}},
            {"payment to an own address",
             MakeSummary(4, {true}, {{3 * ZLT, mine_a, true, false, true}}, 3 * ZLT + 1000),
             {{TransactionRecord::SentToAddress, a, -(3 * ZLT + 1000), 0, 0}, {TransactionRecord::ReceivedWithAddress, a, 0, 3 * ZLT, 0}}},
            {"every output change", MakeSummary(5, {true}, {{4 * ZLT, mine_a, true, true, true}}, 4 * ZLT + 1000), {}},
            {"bare-key output", MakeSummary(6, {true}, {{1 * ZLT, bare_key}}, 1 * ZLT), {{TransactionRecord::SentToAddress, "", -1 * ZLT, 0, 0}}},
            {"mixed inputs",
             MakeSummary(7, {true, false}, {{1 * ZLT, foreign}, {2 * ZLT, mine_a, true, false, true}}, 3 * ZLT),
             {{TransactionRecord::Other, "", -1 * ZLT, 0, 0}}},
            {"receipt at output 1 of 3",
             MakeSummary(8, {false}, {{1 * ZLT, foreign}, {2 * ZLT, mine_a, true, false, true}, {3 * ZLT, foreign}}, 0),
             {{TransactionRecord::ReceivedWithAddress, a, 0, 2 * ZLT, 1}}},
        };
        // Without a destination: the notes of the wallet stand in for the address.
        Case to_note{"send without a destination", MakeSummary(9, {true}, {{1 * ZLT}}, 1 * ZLT), {{TransactionRecord::SentToOther, "shop", -1 * ZLT, 0, 0}}};
        // The note must be in the summary before the case is copied into the list, since Rows()
        // reads that copy.
        to_note.wtx.values["to"] = "shop";
        cases.push_back(to_note);
        Case from_note{"receipt to a foreign destination",
                       MakeSummary(10, {false}, {{1 * ZLT, foreign, true, false, false}}, 0),
                       {{TransactionRecord::ReceivedFromOther, "miner", 0, 1 * ZLT, 0}}};
        // The output belongs to the wallet but its destination does not, so the row falls back
        // from the address to the "from" note.
        from_note.wtx.values["from"] = "miner";
        cases.push_back(from_note);

        for (const Case& c : cases) {
            QVERIFY2(Rows(c.wtx) == c.rows, c.name);
        }
        QVERIFY(TransactionRecord::showTransaction());
    }

    void statusStatesAndSortKeys()
    {
        const CTxDestination mine{DestinationOf(1)};
        // Three payments with no fee left over: 1 ZLT + 1 + 1 equals the debit. The two tiny ones
        // are there to give a third record, whose position shows up in the sort key below.
        const auto sent{TransactionRecord::fromWalletTx(MakeSummary(1, {true}, {{1 * ZLT, DestinationOf(3)}, {1, DestinationOf(3)}, {1, DestinationOf(3)}}, 1 * ZLT + 2))};
        const auto mined{TransactionRecord::fromWalletTx(MakeSummary(2, {}, {{50 * ZLT, mine, true, false, true}}, 0, true))};
        QCOMPARE(sent.size(), 3);
        QCOMPARE(mined.size(), 1);

        struct Case {
            const char* name;
            TransactionRecord rec;
            int depth;
            int blocks_to_maturity;
            bool in_main_chain;
            bool abandoned;
            int state;
            int matures_in;
        };
        // Five and six confirmations sit on both sides of the Confirmed limit. For mined records
        // maturity decides: with 20 blocks left the state is Immature in the main chain and
        // NotAccepted outside it, where maturesIn stays 0. With none left, a depth of 2 is already
        // Confirmed, although a send at 5 is still Confirming.
        const std::vector<Case> cases{
            {"depth 5", sent[0], 5, 0, true, false, TransactionStatus::Confirming, 0},
            {"depth 6", sent[0], 6, 0, true, false, TransactionStatus::Confirmed, 0},
            {"depth -1", sent[0], -1, 0, false, false, TransactionStatus::Conflicted, 0},
            {"depth 0", sent[0], 0, 0, false, false, TransactionStatus::Unconfirmed, 0},
            {"depth 0 abandoned", sent[0], 0, 0, false, true, TransactionStatus::Abandoned, 0},
            {"mined, 20 left, main chain", mined[0], 81, 20, true, false, TransactionStatus::Immature, 20},
            {"mined, 20 left, outside", mined[0], 0, 20, false, false, TransactionStatus::NotAccepted, 0},
            {"mined, none left", mined[0], 2, 0, true, false, TransactionStatus::Confirmed, 0},
        };
        const uint256 tip{HashOf(9)};
        for (const Case& c : cases) {
            TransactionRecord rec{c.rec};
            // MakeStatus leaves the status trusted, which is why the balance check below can
            // depend on blocks_to_maturity alone, even for the conflicted and abandoned cases.
            interfaces::WalletTxStatus status{MakeStatus(c.depth)};
            status.blocks_to_maturity = c.blocks_to_maturity;
            status.is_confirmed = c.in_main_chain;
            status.is_abandoned = c.abandoned;
            rec.recomputeStatus(status, tip);
            QVERIFY2(rec.status.state == c.state, c.name);
            QVERIFY2(rec.status.maturesIn == c.matures_in, c.name);
            QVERIFY2(rec.status.depth == c.depth, c.name);
            QVERIFY2(rec.status.countsTowardBalance == (c.blocks_to_maturity == 0), c.name);
        }

        TransactionRecord confirmed{sent[2]};
        confirmed.recomputeStatus(MakeStatus(3, 5), tip);
        // The parts are the block height 5 and the received time 900, each padded to ten digits
        // around the coinbase flag, then the position 2 of the third record. The padding makes a
        // comparison of texts order the numbers correctly.
        QCOMPARE(confirmed.status.sortKey, std::string{"0000000005-0-0000000900-002-2"});
        const auto receipt{TransactionRecord::fromWalletTx(MakeSummary(3, {false}, {{1 * ZLT, mine, true, false, true}}, 0))};
        TransactionRecord unconfirmed{receipt[0]};
        unconfirmed.recomputeStatus(MakeStatus(0), tip);
        // Without a block the builder's default height, the largest 32-bit int, fills the first
        // part, so unconfirmed records sort after those in blocks.
        QCOMPARE(unconfirmed.status.sortKey, std::string{"2147483647-0-0000000900-000-3"});
        TransactionRecord coinbase{mined[0]};
        interfaces::WalletTxStatus coinbase_status{MakeStatus(1, 7)};
        // MakeStatus does not set this flag, and the second part of the key is taken from the
        // status, not from the mined record's type.
        coinbase_status.is_coinbase = true;
        coinbase.recomputeStatus(coinbase_status, tip);
        QCOMPARE(coinbase.status.sortKey, std::string{"0000000007-1-0000000900-000-9"});
    }

    void staleUntilRecomputedAtTheTip()
    {
        const auto records{TransactionRecord::fromWalletTx(MakeSummary(1, {false}, {{1 * ZLT, DestinationOf(1), true, false, true}}, 0))};
        TransactionRecord rec{records[0]};
        const uint256 tip{HashOf(9)};
        // A new record is stale before its first recomputation, whatever the tip.
        QVERIFY(rec.isStatusStale(tip));
        rec.recomputeStatus(MakeStatus(1), tip);
        QVERIFY(!rec.isStatusStale(tip));
        QVERIFY(rec.isStatusStale(HashOf(10)));
        // The flag makes the record stale even though the tip is unchanged. Recomputing at that
        // same tip has to clear it, or the record would ask for its status without end.
        rec.status.needsRefresh = true;
        QVERIFY(rec.isStatusStale(tip));
        rec.recomputeStatus(MakeStatus(1), tip);
        QVERIFY(!rec.status.needsRefresh);
        QCOMPARE(rec.txidString(), QString::fromStdString(records[0].txid.ToString()));
        QCOMPARE(rec.txidString().size(), 64);
    }
};

ZELTAR_GUI_TEST(TransactionRecordTests)

#include "transactionrecord_tests.moc"
