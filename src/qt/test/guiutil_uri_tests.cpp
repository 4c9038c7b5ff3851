// Reading and writing "zeltar:" payment URIs: the reader's rules, what a refusal leaves behind,
// the writer's text and what reads back from it.
#include <qt/test/guitest.h>

#include <addresstype.h>
#include <chainparams.h>
#include <common/args.h>
#include <key_io.h>
#include <qt/guiutil.h>
#include <qt/sendcoinsrecipient.h>
#include <uint256.h>

#include <QTest>
#include <QUrl>

#include <array>

namespace {

// All 20 bytes take the fill value, so equal fills give equal hashes. The writing table relies on
// this: someHash(1) is encoded for two networks, and only the network differs between those two
// addresses.
uint160 someHash(unsigned char fill)
{
    std::array<unsigned char, 20> bytes;
    bytes.fill(fill);
    return uint160{bytes};
}

/** A record no parse would produce, so any change to it shows. */
SendCoinsRecipient filledRecord()
{
    SendCoinsRecipient record;
    record.address = "old address";
    record.label = "old label";
    record.amount = 42;
    record.message = "old message";
    record.paymentRequest = "request bytes";
    record.merchant = "merchant";
    record.subtractFeeFromAmount = true;
    record.version = 7;
    return record;
}

// QCOMPARE returns from the function it stands in, so a mismatch ends this helper and marks the
// test as failed, but the calling test runs on. The fields are listed by hand: one added to
// SendCoinsRecipient goes unchecked until it is compared here too.
void compareRecords(const SendCoinsRecipient& actual, const SendCoinsRecipient& expected)
{
    QCOMPARE(actual.address, expected.address);
    QCOMPARE(actual.label, expected.label);
    QCOMPARE(actual.amount, expected.amount);
    QCOMPARE(actual.message, expected.message);
    QCOMPARE(actual.paymentRequest, expected.paymentRequest);
    QCOMPARE(actual.merchant, expected.merchant);
    QCOMPARE(actual.subtractFeeFromAmount, expected.subtractFeeFromAmount);
    QCOMPARE(actual.version, expected.version);
}

// Sets the four fields a URI can carry and leaves the others at the defaults of
// SendCoinsRecipient. That makes the result usable both as input for the writer and as the full
// expected record for the reader.
SendCoinsRecipient record(const QString& address, CAmount amount, const QString& label, const QString& message)
{
    SendCoinsRecipient r;
    r.address = address;
    r.amount = amount;
    r.label = label;
    r.message = message;
    return r;
}

} // namespace

// Qt Test runs initTestCase() first, then calls each "_data" slot to fill a table and runs the
// slot of the same name once per row. Reading and writing are checked apart against fixed text,
// and the last test sends records through both.
class PaymentUriTests : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase()
    {
        // Address encoding depends on the selected chain, so this has to come before the tables
        // that call EncodeDestination() are built.
        SelectChainParams(ChainType::MAIN);
    }

    void reading_data()
    {
        QTest::addColumn<QString>("uri");
        QTest::addColumn<bool>("accepted");
        QTest::addColumn<QString>("address");
        QTest::addColumn<qint64>("amount");
        QTest::addColumn<QString>("label");
        QTest::addColumn<QString>("message");
        // The typed parameters turn literals into the exact column types. A bare 0 streamed into
        // the qint64 column would be an int, which Qt Test rejects at run time.
        const auto accept{[](const char* name, const QString& uri, const QString& address, qint64 amount, const QString& label, const QString& message) {
            QTest::newRow(name) << uri << true << address << amount << label << message;
        }};
        // The last four values only fill up the row; reading() returns before it fetches them when
        // a URI is refused.
        const auto refuse{[](const char* name, const QString& uri) { QTest::newRow(name) << uri << false << QString{} << qint64{0} << QString{} << QString{}; }};

        accept("address only", "zeltar:A", "A", 0, "", "");
        accept("one trailing slash", "zeltar:A/", "A", 0, "", "");
        accept("only one slash removed", "zeltar:A//", "A/", 0, "", "");
        // The escapes decode to "A/" and the single trailing slash is then dropped, which leaves
        // "A". An encoded slash therefore counts like a plain one.
        accept("address fully decoded", "zeltar:%41%2F", "A", 0, "", "");
        accept("scheme in capitals", "ZELTAR:A", "A", 0, "", "");
        refuse("longer scheme", "zeltarx:A");
        refuse("other scheme", "http:A");
        // The text after the colon is taken as a port, and "port" is not a number, so QUrl itself
        // holds the URL to be invalid.
        refuse("invalid url", "zeltar://A:port");
        // Amounts are written in coins and stored in the smallest unit: 1.5 times 100'000'000 is
        // 150'000'000.
        accept("amount", "zeltar:A?amount=1.5", "A", 150'000'000, "", "");
        accept("empty amount", "zeltar:A?amount=", "A", 0, "", "");
        // An empty value is skipped, not read as zero, so the 2 coins from the first item stand.
        accept("empty amount keeps the earlier one", "zeltar:A?amount=2&amount=", "A", 200'000'000, "", "");
        accept("last amount wins", "zeltar:A?amount=2&amount=3", "A", 300'000'000, "", "");
        // Eight decimals is the finest step an amount can hold. A ninth digit refuses the URI; it
        // is not rounded away.
        refuse("nine decimals", "zeltar:A?amount=1.123456789");
        refuse("two points", "zeltar:A?amount=1.2.3");
        refuse("amount not a number", "zeltar:A?amount=one");
        refuse("negative amount", "zeltar:A?amount=-1");
        // One coin above the limit is refused, while the next row accepts exactly 21000000, so the
        // limit itself is a legal amount.
        refuse("more than can exist", "zeltar:A?amount=21000001");
        accept("every coin that can exist", "zeltar:A?amount=21000000", "A", 21'000'000 * COIN, "", "");
        // A "req-" prefix on a key the reader knows gives the same result as the plain key. On an
        // unknown key it refuses the whole URI, whereas an unknown key without the prefix is
        // ignored.
        accept("required message", "zeltar:A?req-message=hi", "A", 0, "", "hi");
        accept("required amount", "zeltar:A?req-amount=1", "A", 100'000'000, "", "");
        accept("label never required", "zeltar:A?req-label=x", "A", 0, "x", "");
        refuse("required unknown", "zeltar:A?req-other=x");
        // The label and amount are valid and come before the item that fails. The unchanged-record
        // check in reading() shows that neither has reached the caller.
        refuse("required unknown after good items", "zeltar:A?label=l&amount=1&req-other=x");
        accept("unknown ignored", "zeltar:A?other=x", "A", 0, "", "");
        accept("keys are case-sensitive", "zeltar:A?Label=x", "A", 0, "", "");
        accept("last label wins", "zeltar:A?label=a&label=b", "A", 0, "b", "");
        // The items are split before their values are decoded, so the "%26" becomes an ampersand
        // inside the message and does not start a new item. The amount is the smallest one
        // possible, a single unit.
        accept("all three", "zeltar:A?amount=0.00000001&label=a%20b&message=x%26y", "A", 1, "a b", "x&y");
        accept("empty address", "zeltar:", "", 0, "", "");
        accept("empty address with amount", "zeltar:?amount=1", "", 100'000'000, "", "");
        // Acceptance says nothing about the address: the reader passes on any text, even an empty
        // one.
        accept("unchecked address", "zeltar:not an address", "not an address", 0, "", "");
    }

    void reading()
    {
        QFETCH(QString, uri);
        QFETCH(bool, accepted);
        // Starting from a filled record makes both outcomes visible: after a refusal every old
        // value must still be there, and after a success none may be left.
        SendCoinsRecipient parsed{filledRecord()};
        QCOMPARE(GUIUtil::parseUri(uri, &parsed), accepted);
        SendCoinsRecipient from_url{filledRecord()};
        QCOMPARE(GUIUtil::parseUri(QUrl{uri, QUrl::TolerantMode}, &from_url), accepted);
        // A null record is allowed and asks for the verdict alone, which must match the one given
        // when there is a record to fill.
        QCOMPARE(GUIUtil::parseUri(uri, nullptr), accepted);

        if (!accepted) {
            // A refusal leaves the caller's record exactly as it was.
            compareRecords(parsed, filledRecord());
            compareRecords(from_url, filledRecord());
            return;
        }
        QFETCH(QString, address);
        QFETCH(qint64, amount);
        QFETCH(QString, label);
        QFETCH(QString, message);
        // The record is replaced as a whole: the fields a URI cannot carry are back at their defaults.
        const SendCoinsRecipient expected{record(address, amount, label, message)};
        compareRecords(parsed, expected);
        compareRecords(from_url, expected);
    }

    void writing_data()
    {
        QTest::addColumn<QString>("address");
        QTest::addColumn<qint64>("amount");
        QTest::addColumn<QString>("label");
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("uri");

        const QString bech32{QString::fromStdString(EncodeDestination(WitnessV0KeyHash{someHash(1)}))};
        QVERIFY(bech32.startsWith("zt1"));
        // Bech32 reads the same in either case, so the writer may put it in capitals. Base58 gives
        // upper and lower case different meanings and must be left as it is.
        const QString upper{bech32.toUpper()};
        const QString base58{QString::fromStdString(EncodeDestination(PKHash{someHash(2)}))};
        // Without a lower-case letter in this address, the row on keeping its case would pass even
        // if the writer changed it.
        QVERIFY(base58 != base58.toUpper());
        // Another network's bech32 address is not this network's.
        const QString regtest{QString::fromStdString(EncodeDestination(WitnessV0KeyHash{someHash(1)}, *BuildChainParams(globalArgs, ChainType::REGTEST)))};

        // The order is fixed as amount, label, message. The first item present gets "?" and later
        // ones "&", and the amount always shows eight decimals.
        QTest::newRow("all three") << bech32 << qint64{100'000'000} << "a b" << "x&y" << "zeltar:" + upper + "?amount=1.00000000&label=a%20b&message=x%26y";
        QTest::newRow("address only") << bech32 << qint64{0} << "" << "" << "zeltar:" + upper;
        QTest::newRow("label first without amount") << bech32 << qint64{0} << "lab" << "" << "zeltar:" + upper + "?label=lab";
        QTest::newRow("message first") << bech32 << qint64{0} << "" << "m" << "zeltar:" + upper + "?message=m";
        // The writer does not check the range. The reader refuses negative amounts, so this text
        // would not read back.
        QTest::newRow("negative amount") << bech32 << qint64{-150'000'000} << "" << "" << "zeltar:" + upper + "?amount=-1.50000000";
        // 123'456'750'000'000 units are 1'234'567.5 coins, written without separators between the
        // thousands.
        QTest::newRow("no digit grouping") << bech32 << qint64{123'456'750'000'000} << "" << "" << "zeltar:" + upper + "?amount=1234567.50000000";
        QTest::newRow("base58 keeps its case") << base58 << qint64{1} << "" << "" << "zeltar:" + base58 + "?amount=0.00000001";
        QTest::newRow("other network keeps its case") << regtest << qint64{0} << "" << "" << "zeltar:" + regtest;
        // Letters, digits and "-._~" stay as they are. Everything else is escaped byte by byte in
        // UTF-8, so the one character in the message becomes two escapes, "%C3%BC".
        QTest::newRow("unreserved kept, rest encoded") << bech32 << qint64{0} << "aZ9-._~ %+/" << QString::fromUtf8("\u00fc")
                                                       << "zeltar:" + upper + "?label=aZ9-._~%20%25%2B%2F&message=%C3%BC";
    }

    void writing()
    {
        QFETCH(QString, address);
        QFETCH(qint64, amount);
        QFETCH(QString, label);
        QFETCH(QString, message);
        QFETCH(QString, uri);
        SendCoinsRecipient r{record(address, amount, label, message)};
        // Fields a URI does not carry are not written.
        r.paymentRequest = "bytes";
        r.merchant = "merchant";
        r.subtractFeeFromAmount = true;
        // The whole text is compared, so the order of items, the number of decimals and the
        // capitals in escapes are all fixed by this test.
        QCOMPARE(GUIUtil::formatUri(r), uri);
    }

    void writtenUriReadsBack()
    {
        const QString bech32{QString::fromStdString(EncodeDestination(WitnessV0KeyHash{someHash(3)}))};
        // Unescaped, the "&", "=" and "#" in this label would end the value, look like a separator
        // or start a fragment. Getting the label back whole shows that the writer escaped them.
        const SendCoinsRecipient written{record(bech32, 123'456'789, QString::fromUtf8("Caf\u00e9 & co = x#y"), "plain text")};
        SendCoinsRecipient read;
        QVERIFY(GUIUtil::parseUri(GUIUtil::formatUri(written), &read));
        // The address returns in capitals because the writer changed its case and the reader keeps
        // what it finds.
        compareRecords(read, record(bech32.toUpper(), 123'456'789, written.label, written.message));

        // The reader decodes no further than the toolkit's default, so these stay encoded.
        const SendCoinsRecipient reserved{record(bech32, 0, "100% sure", "1+1")};
        // The label is written as "100%25%20sure". Reading turns "%20" into a space but leaves
        // "%25" alone, so a label holding a percent sign does not survive the round trip
        // unchanged.
        QVERIFY(GUIUtil::parseUri(GUIUtil::formatUri(reserved), &read));
        QCOMPARE(read.label, QStringLiteral("100%25 sure"));
        QCOMPARE(read.message, QStringLiteral("1%2B1"));
        // The same record was filled with 123'456'789 above. A zero amount is not written, so
        // reading 0 here shows that the earlier value was replaced.
        QCOMPARE(read.amount, CAmount{0});
        // So do the other reserved characters but "#", "&" and "=".
        QVERIFY(GUIUtil::parseUri(GUIUtil::formatUri(record(bech32, 0, "(a)/b?", "")), &read));
        QCOMPARE(read.label, QStringLiteral("%28a%29%2Fb%3F"));
    }
};

ZELTAR_GUI_TEST(PaymentUriTests)

#include "guiutil_uri_tests.moc"
