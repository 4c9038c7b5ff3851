// The HTML description of a transaction: status words, origin and destination lines, amounts
// for each kind of transaction, the maturity note, the debug section, the merchant of a stored
// payment request, and a transaction the wallet no longer holds.
#include <qt/test/guitest.h>

#include <chainparams.h>
#include <key_io.h>
#include <qt/test/transactionfixture.h>
#include <qt/transactiondesc.h>
#include <qt/transactionrecord.h>
#include <qt/zeltarunits.h>

#include <QTest>

#include <string>
#include <vector>

namespace {

// Builds wallet transactions in fakes and compares the HTML that TransactionDesc::describeHtml
// makes of them with literal fragments. A test fills a Describer's wallet, and where needed its
// node, address book or debits, then passes the id returned by add to describe, which runs the
// production path from wallet transaction to record to HTML. Expected amounts go through the same
// formatter as the page, so the tests pin sign, order and placement, not number formatting.
// Request supplies raw payment request bytes for the merchant lookup, which is tested both
// directly and through the page.
QString Amount(CAmount amount, bool plus = false)
{
    return ZeltarUnits::formatAmountHtml(ZeltarUnit::ZLT, amount, plus, ZeltarUnits::DigitGrouping::Standard);
}

// Holds the fakes of one test. They are read anew on each describe call, so a test may change the
// address book, the debits or the node between two calls for the same id and see the effect.
struct Describer {
    TxFakeNode node;
    TxFakeWallet wallet;

    QString describe(const Txid& txid)
    {
        const auto records{TransactionRecord::fromWalletTx(wallet.getWalletTx(txid))};
        // Only the first record is described, even if the transaction yields several. That is
        // enough here, since the expected HTML covers all outputs of the transaction. When there
        // are no records, a bare one with the id and index 0 stands in, which is how a transaction
        // the wallet doesn't hold still reaches describeHtml.
        const TransactionRecord rec{records.isEmpty() ? TransactionRecord{txid, 0} : records.front()};
        return TransactionDesc::describeHtml(node, wallet, rec, ZeltarUnit::ZLT);
    }
};

// Builds a request as a fixed start, the pki type and then a number of name entries, each made of
// identifier, tag byte, length byte and text. Only the last entry carries the caller's tag and
// name; those before it are issuer entries. A length of 0 or more replaces the length byte
// otherwise taken from name, so a test can announce more bytes than follow: "Shop" with length 10
// has only 4 left.
std::string Request(std::string_view pki_type, int names, char tag, const std::string& name, int length = -1)
{
    const std::string common_name{"\x06\x03\x55\x04\x03", 5};
    std::string bytes{"\x08\x01"};
    bytes += pki_type;
    bytes += "\x1a\x40";
    for (int i{0}; i < names; ++i) {
        bytes += common_name;
        bytes += (i + 1 == names) ? tag : '\x13';
        bytes += static_cast<char>(length >= 0 ? length : static_cast<int>(name.size()));
        bytes += (i + 1 == names) ? name : std::string{"Issuing CA"};
    }
    return bytes;
}

} // namespace

class TransactionDescTests : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // QTest runs this before the test functions. The chain must be selected first because
    // EncodeDestination depends on its parameters.
    void initTestCase() { SelectChainParams(ChainType::REGTEST); }

    void statusWords()
    {
        struct Case {
            int depth;
            bool in_mempool;
            bool abandoned;
            QString words;
        };
        // The rows sit on the edges of the wording: a negative depth counts the confirmations of
        // the conflicting transaction, so -2 reads as 2; depth 0 adds the memory pool state and,
        // if set, the abandoned mark; 5 is still unconfirmed and 6 is the first depth that reads
        // as confirmed.
        const std::vector<Case> cases{
            {-2, false, false, "conflicted with a transaction with 2 confirmations"},
            {0, false, true, "0/unconfirmed, not in memory pool, abandoned"},
            {0, true, false, "0/unconfirmed, in memory pool"},
            {5, false, false, "5/unconfirmed"},
            {6, false, false, "6 confirmations"},
        };
        for (const Case& c : cases) {
            Describer d;
            TxFakeWallet::Entry entry{MakeSummary(1, {false}, {{1 * ZLT, DestinationOf(1), true, false, true}}, 0), MakeStatus(c.depth)};
            entry.status.is_abandoned = c.abandoned;
            entry.in_mempool = c.in_mempool;
            const QString html{d.describe(d.wallet.add(entry))};
            // Matching from the start of the page also pins the status as the first line, with the
            // date directly after it.
            QVERIFY2(html.startsWith("<html><font face='verdana, arial, helvetica, sans-serif'><b>Status:</b> " + c.words + "<br><b>Date:</b> "),
                     qPrintable(html));
        }
    }

    void receiptAndOrigin()
    {
        Describer d;
        TxFakeWallet::Entry entry{MakeSummary(1, {false}, {{2 * ZLT, DestinationOf(1), true, false, true}}, 0, false, 0), MakeStatus(6)};
        entry.summary.values["message"] = "thanks\nfor lunch";
        entry.order_form.emplace_back("Message", "thanks\nfor lunch");
        const Txid txid{d.wallet.add(entry)};
        const QString address{QString::fromStdString(EncodeDestination(DestinationOf(1)))};

        // Not in the address book: no origin at all.
        QString html{d.describe(txid)};
        QVERIFY(!html.contains("<b>From:</b>"));
        // The date line is written even when there is no date to show.
        QVERIFY(html.contains("<b>Date:</b> <br>"));
        QVERIFY(html.contains("<b>Credit:</b> " + Amount(2 * ZLT) + "<br><b>Net amount:</b> " + Amount(2 * ZLT, true) + "<br>"));
        // The same text is stored both as the "message" value and in the order form, and each
        // source prints its own block, hence two. The newline is kept and gets a <br> before it.
        QCOMPARE(html.count("<br><b>Message:</b><br>thanks<br>\nfor lunch<br>"), 2);
        QVERIFY(html.contains("<b>Transaction ID:</b> " + QString::fromStdString(txid.ToString()) + "<br>"));
        QVERIFY(html.contains("<b>Output index:</b> 0<br>"));
        QVERIFY(html.endsWith("</font></html>"));
        QVERIFY(!html.contains("<hr>"));

        // A labelled entry for the receiving address is what brings in the From and To lines. With
        // an empty label, below, the address is still shown as own but the label part is dropped.
        d.wallet.address_book[DestinationOf(1)] = {"Salary", wallet::AddressPurpose::Receive};
        html = d.describe(txid);
        QVERIFY(html.contains("<b>From:</b> unknown<br><b>To:</b> " + address + " (own address, label: Salary)<br>"));
        d.wallet.address_book[DestinationOf(1)] = {"", wallet::AddressPurpose::Receive};
        QVERIFY(d.describe(txid).contains("<b>To:</b> " + address + " (own address)<br>"));
    }

    void sendsAndSelfPayments()
    {
        Describer d;
        const QString foreign{QString::fromStdString(EncodeDestination(DestinationOf(9)))};
        d.wallet.address_book[DestinationOf(9)] = {"Rent", wallet::AddressPurpose::Send};
        // 5 ZLT out, 2 ZLT change, 0.0001 fee.
        const Txid sent{d.wallet.add({MakeSummary(1, {true}, {{5 * ZLT, DestinationOf(9)}, {2 * ZLT, DestinationOf(1), true, true, true}}, 7 * ZLT + 10'000),
                                       MakeStatus(1)})};
        // The inputs are worth 7 ZLT + 10'000 and the outputs 7 ZLT, which leaves a fee of 10'000.
        // The change gets no line of its own, so the debit is 5 ZLT, and the net amount is 2 ZLT
        // back minus the inputs: -(5 ZLT + 10'000).
        QString html{d.describe(sent)};
        QVERIFY(html.contains("<b>To:</b> Rent " + foreign + "<br><b>Debit:</b> " + Amount(-5 * ZLT) + "<br><b>Transaction fee:</b> " + Amount(-10'000) +
                              "<br><b>Net amount:</b> " + Amount(-(5 * ZLT + 10'000)) + "<br>"));
        QVERIFY(!html.contains("Total debit"));

        // An online destination: one "To" line, and still a debit line per foreign output.
        TxFakeWallet::Entry online{MakeSummary(2, {true}, {{1 * ZLT, DestinationOf(9)}, {1 * ZLT, DestinationOf(8)}}, 2 * ZLT), MakeStatus(1)};
        // The stored "to" value takes the place of the address lines, so the label "Rent" of the
        // first output is not shown either.
        online.summary.values["to"] = "shop@example";
        html = d.describe(d.wallet.add(online));
        QCOMPARE(html.count("<b>To:</b> "), 1);
        QVERIFY(html.contains("<b>To:</b> shop@example<br>"));
        QCOMPARE(html.count("<b>Debit:</b> "), 2);

        // To itself: totals instead of destinations.
        TxFakeWallet::Entry self{MakeSummary(3, {true}, {{3 * ZLT, DestinationOf(1), true, false, true}, {1 * ZLT, DestinationOf(2), true, true, true}},
                                             4 * ZLT + 500),
                                 MakeStatus(1)};
        html = d.describe(d.wallet.add(self));
        QVERIFY(!html.contains("<b>To:</b>"));
        QVERIFY(!html.contains("<b>Debit:</b>"));
        // The 1 ZLT of change is left out of both totals: 4 ZLT + 500 spent, less 500 fee and 1
        // ZLT change, is a debit of 3 ZLT against a credit of 3 ZLT.
        QVERIFY(html.contains("<b>Total debit:</b> " + Amount(-3 * ZLT) + "<br><b>Total credit:</b> " + Amount(3 * ZLT) +
                              "<br><b>Transaction fee:</b> " + Amount(-500) + "<br>"));

        // Mixed inputs: one debit per own input, one credit per own output.
        TxFakeWallet::Entry mixed{MakeSummary(4, {true, false}, {{1 * ZLT, DestinationOf(9)}, {2 * ZLT, DestinationOf(1), true, false, true}}, 3 * ZLT),
                                  MakeStatus(1)};
        const Txid mixed_id{d.wallet.add(mixed)};
        // With mixed inputs the debit lines come from the value of each single input, so the fake
        // needs it keyed by the spent outpoint. Here 3 ZLT in and 2 ZLT back give a net of -1 ZLT,
        // and no fee line stands between credit and net amount.
        d.wallet.debits[mixed.summary.tx->vin[0].prevout] = 3 * ZLT;
        html = d.describe(mixed_id);
        QVERIFY(html.contains("<b>Debit:</b> " + Amount(-3 * ZLT) + "<br><b>Credit:</b> " + Amount(2 * ZLT) + "<br><b>Net amount:</b> " + Amount(-1 * ZLT)));
    }

    void immatureCoinbase()
    {
        for (const bool in_main_chain : {true, false}) {
            Describer d;
            TxFakeWallet::Entry mined{MakeSummary(1, {}, {{50 * ZLT, DestinationOf(1), true, false, true}}, 0, true), MakeStatus(80)};
            // An immature coinbase has no credit in the summary, so the 50 ZLT expected below
            // can't come from there and must be worked out from the output.
            mined.summary.credit = 0;
            mined.status.blocks_to_maturity = 20;
            mined.status.is_confirmed = in_main_chain;
            mined.order_form.emplace_back("Message", "hello");
            const QString html{d.describe(d.wallet.add(mined))};
            QVERIFY(html.contains("<b>Source:</b> Generated<br>"));
            const QString credit{in_main_chain ? Amount(50 * ZLT) + " (matures in 20 more blocks)" : QString("(not accepted)")};
            QVERIFY2(html.contains("<b>Credit:</b> " + credit + "<br>"), qPrintable(html));
            const int note{static_cast<int>(html.indexOf("<br>Generated coins must mature 101 blocks before they can be spent."))};
            // The maturity note has to follow the message. If the note is missing, indexOf gives
            // -1 and the comparison fails as well.
            QVERIFY(note > html.indexOf("<br><b>Message:</b><br>hello<br>"));
            QVERIFY(html.contains("change to \"not accepted\" and it won't be spendable."));
        }
    }

    void debugSectionOnlyWithACategory()
    {
        Describer d;
        TxFakeWallet::Entry entry{MakeSummary(1, {true}, {{1 * ZLT, DestinationOf(9)}}, 1 * ZLT + 100), MakeStatus(1)};
        const Txid txid{d.wallet.add(entry)};
        const COutPoint spent{entry.summary.tx->vin[0].prevout};
        d.wallet.debits[spent] = 1 * ZLT + 100;
        QVERIFY(!d.describe(txid).contains("<hr>"));

        // A non-zero log mask is what turns the debug section on; the same transaction was
        // described without it just above.
        d.node.log_mask = 1;
        // The input line needs the spent output, which is looked up among the node's coins. Its
        // address is labelled in the address book, yet the line says IsMine=false: a label alone
        // does not make an output the wallet's own.
        d.node.coins[spent] = Coin{CTxOut{1 * ZLT + 100, GetScriptForDestination(DestinationOf(7))}, 5, false};
        d.wallet.address_book[DestinationOf(7)] = {"Old", wallet::AddressPurpose::Receive};
        const QString html{d.describe(txid)};
        QVERIFY(html.contains("<hr><br>Debug information<br><br><b>Debit:</b> " + Amount(-(1 * ZLT + 100)) + "<br><br><b>Transaction:</b><br>"));
        QVERIFY(html.contains("<br><b>Inputs:</b><ul><li>Old " + QString::fromStdString(EncodeDestination(DestinationOf(7))) + " Amount=" +
                              Amount(1 * ZLT + 100) + " IsMine=false</li></ul></font></html>"));
    }

    void aTransactionNoLongerInTheWallet()
    {
        Describer d;
        // This id is never added to the wallet, so describe takes its fallback record. The whole
        // page is compared, which shows that no status, date or amount is printed.
        const Txid gone{Txid::FromUint256(HashOf(0x42))};
        QCOMPARE(d.describe(gone), "<html><font face='verdana, arial, helvetica, sans-serif'><b>Transaction ID:</b> " + QString::fromStdString(gone.ToString()) +
                                       "<br>The transaction is no longer in the wallet.</font></html>");
    }

    void merchantOfAPaymentRequest()
    {
        // The second byte is the length of the text after it, 11 here and 9 for sha1. The x that
        // follows is no hex digit, so it ends the escape.
        const std::string sha256{"\x12\x0bx509+sha256"};
        const std::string sha1{"\x12\x09x509+sha1"};
        struct Case {
            const char* name;
            std::string request;
            bool found;
            QString merchant;
        };
        // A merchant is found only with a known pki type, a second identifier, an accepted string
        // tag and a short length. An empty name still counts as found, and a length past the end
        // yields the bytes that are left. "Café" has a length byte of 5, as é takes two bytes in
        // UTF-8.
        const std::vector<Case> cases{
            {"sha256, PrintableString", Request(sha256, 2, '\x13', "Shop Ltd"), true, "Shop Ltd"},
            {"sha1, UTF8String", Request(sha1, 2, '\x0c', "Café"), true, "Café"},
            {"empty name", Request(sha256, 2, '\x13', ""), true, ""},
            {"name cut by the end", Request(sha256, 2, '\x13', "Shop", 10), true, "Shop"},
            {"no pki type", Request("\x12\x04none", 2, '\x13', "Shop"), false, ""},
            {"one identifier", Request(sha256, 1, '\x13', "Shop"), false, ""},
            {"another tag", Request(sha256, 2, '\x16', "Shop"), false, ""},
            {"long-form length", Request(sha256, 2, '\x13', "Shop", 0x81), false, ""},
        };
        for (const Case& c : cases) {
            QString merchant{"unset"};
            QVERIFY2(paymentRequestMerchant(c.request, merchant) == c.found, c.name);
            // The merchant text is checked only on success; what a failed lookup leaves in it is
            // not laid down.
            if (c.found) QVERIFY2(merchant == c.merchant, c.name);
        }

        Describer d;
        TxFakeWallet::Entry entry{MakeSummary(1, {false}, {{1 * ZLT, DestinationOf(1), true, false, true}}, 0), MakeStatus(6)};
        entry.order_form.emplace_back("PaymentRequest", Request(sha256, 2, '\x13', ""));
        entry.order_form.emplace_back("PaymentRequest", Request(sha256, 1, '\x13', "Nobody"));
        const QString html{d.describe(d.wallet.add(entry))};
        // Of the two stored requests only the first has a merchant. Its name is empty and still
        // gets a line, hence the two spaces, while the request with one identifier adds none.
        QCOMPARE(html.count("<b>Merchant:</b>"), 1);
        QVERIFY(html.contains("<b>Merchant:</b>  (Certificate was not verified)<br>"));
    }
};

ZELTAR_GUI_TEST(TransactionDescTests)

#include "transactiondesc_tests.moc"
