// The unit table and list model, amount formatting and parsing, and the one-byte stream form.
#include <qt/test/guitest.h>

#include <qt/zeltarunits.h>

#include <QByteArray>
#include <QDataStream>
#include <QMetaType>
#include <QTest>

#include <limits>

namespace {

using Unit = ZeltarUnits::Unit;
using Grouping = ZeltarUnits::DigitGrouping;

constexpr QChar THIN{0x2009};

/** The expected texts are written with blanks where the thin spaces go. */
QString thin(QString text)
{
    return text.replace(QLatin1Char(' '), THIN);
}

/** Reaches rows the public index() refuses. */
class UnitsProbe : public ZeltarUnits
{
public:
    using ZeltarUnits::ZeltarUnits;
    QModelIndex rawIndex(int row) const { return createIndex(row, 0); }
};

} // namespace

class ZeltarUnitsTests : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void unitTable()
    {
        QCOMPARE(ZeltarUnits::availableUnitList(), (QList<Unit>{Unit::ZLT, Unit::mZLT, Unit::uZLT, Unit::ZLET}));
        struct Row {
            Unit unit;
            QString short_name, long_name, description;
            int decimals;
            qint64 factor;
        };
        const Row rows[]{
            {Unit::ZLT, "ZLT", "ZLT", "Zeltars", 8, 100'000'000},
            {Unit::mZLT, "mZLT", "mZLT", QStringLiteral(u"Milli-Zeltars (1 / 1\u2009000)"), 5, 100'000},
            {Unit::uZLT, "bits", QStringLiteral(u"\u00B5ZLT (bits)"), QStringLiteral(u"Micro-Zeltars (bits) (1 / 1\u2009000\u2009000)"), 2, 100},
            {Unit::ZLET, "zlet", "Zlettor (zlet)", QStringLiteral(u"Zlettor (zlet) (1 / 100\u2009000\u2009000)"), 0, 1},
        };
        for (const Row& row : rows) {
            QCOMPARE(ZeltarUnits::unitShortName(row.unit), row.short_name);
            QCOMPARE(ZeltarUnits::unitLongName(row.unit), row.long_name);
            QCOMPARE(ZeltarUnits::unitDescription(row.unit), row.description);
            QCOMPARE(ZeltarUnits::unitDecimals(row.unit), row.decimals);
            QCOMPARE(ZeltarUnits::unitFactor(row.unit), row.factor);
        }
        QCOMPARE(ZeltarUnits::unitLongName(Unit::uZLT).at(0), QChar{0x00B5});
        QCOMPARE(ZeltarUnits::maximumAmount(), CAmount{2'100'000'000'000'000});
        QCOMPARE(ZeltarUnits::amountColumnTitle(Unit::ZLT), QStringLiteral("Amount (ZLT)"));
        QCOMPARE(ZeltarUnits::amountColumnTitle(Unit::ZLET), QStringLiteral("Amount (zlet)"));
    }

    void listModel()
    {
        UnitsProbe model{nullptr};
        QCOMPARE(model.rowCount(QModelIndex{}), 4);
        QCOMPARE(model.rowCount(model.index(1)), 4);
        QCOMPARE(model.data(model.index(2), Qt::DisplayRole).toString(), ZeltarUnits::unitLongName(Unit::uZLT));
        QCOMPARE(model.data(model.index(3), Qt::EditRole).toString(), QStringLiteral("Zlettor (zlet)"));
        QCOMPARE(model.data(model.index(1), Qt::ToolTipRole).toString(), ZeltarUnits::unitDescription(Unit::mZLT));
        QVERIFY(!model.data(model.index(0), Qt::DecorationRole).isValid());
        QVERIFY(!model.data(model.rawIndex(4), Qt::DisplayRole).isValid());
        QVERIFY(!model.data(model.rawIndex(-1), Qt::DisplayRole).isValid());

        QCOMPARE(int(ZeltarUnits::UnitValueRole), 256);
        const QVariant value{model.data(model.index(2), ZeltarUnits::UnitValueRole)};
        QCOMPARE(value.metaType(), QMetaType::fromType<ZeltarUnit>());
        QCOMPARE(QByteArray{value.metaType().name()}, QByteArray{"ZeltarUnits::Unit"});
        QCOMPARE(value.value<ZeltarUnit>(), Unit::uZLT);
        // The application registers the alias that signal signatures use.
        QCOMPARE(QMetaType::fromName("ZeltarUnit"), QMetaType::fromType<ZeltarUnit>());
    }

    void formatting_data()
    {
        QTest::addColumn<int>("unit");
        QTest::addColumn<qint64>("amount");
        QTest::addColumn<bool>("plus");
        QTest::addColumn<int>("grouping");
        QTest::addColumn<bool>("justify");
        QTest::addColumn<QString>("text");
        const auto row{[](const char* name, Unit unit, qint64 amount, bool plus, Grouping grouping, bool justify, const QString& text) {
            QTest::newRow(name) << int(unit) << amount << plus << int(grouping) << justify << text;
        }};
        row("maximum, always", Unit::ZLT, 2'100'000'000'000'000, false, Grouping::Always, false, thin("21 000 000.00000000"));
        row("four digits, standard", Unit::ZLT, 123'456'789'012, false, Grouping::Standard, false, "1234.56789012");
        row("four digits, always", Unit::ZLT, 123'456'789'012, false, Grouping::Always, false, thin("1 234.56789012"));
        row("five digits, standard", Unit::ZLT, 1'234'567'890'123, false, Grouping::Standard, false, thin("12 345.67890123"));
        row("never", Unit::ZLT, 2'100'000'000'000'000, false, Grouping::Never, false, "21000000.00000000");
        row("zlet, standard", Unit::ZLET, 150'000'000, false, Grouping::Standard, false, thin("150 000 000"));
        row("zlet four digits, standard", Unit::ZLET, 1'234, false, Grouping::Standard, false, "1234");
        row("zlet four digits, always", Unit::ZLET, 1'234, false, Grouping::Always, false, thin("1 234"));
        row("negative mZLT", Unit::mZLT, -150'000'000, false, Grouping::Standard, false, "-1500.00000");
        row("bits", Unit::uZLT, 12'345, false, Grouping::Standard, false, "123.45");
        row("plus", Unit::ZLET, 5, true, Grouping::Standard, false, "+5");
        row("zero with plus", Unit::ZLT, 0, true, Grouping::Standard, false, "0.00000000");
        row("zero zlet", Unit::ZLET, 0, true, Grouping::Always, false, "0");
        row("negative keeps its sign with plus", Unit::ZLT, -1, true, Grouping::Standard, false, "-0.00000001");
        // Seven fill blanks and "0", grouped among the blanks at indexes 5 and 2.
        row("justified zero, always", Unit::ZLT, 0, false, Grouping::Always, true, QStringLiteral(u"  \u2009   \u2009  0.00000000"));
        row("justified zlet", Unit::ZLET, 7, false, Grouping::Never, true, QString(15, QLatin1Char(' ')) + "7");
        row("most negative", Unit::ZLET, std::numeric_limits<qint64>::min(), false, Grouping::Never, false, "-9223372036854775808");
    }
    void formatting()
    {
        QFETCH(int, unit);
        QFETCH(qint64, amount);
        QFETCH(bool, plus);
        QFETCH(int, grouping);
        QFETCH(bool, justify);
        QFETCH(QString, text);
        QCOMPARE(ZeltarUnits::formatAmount(Unit(unit), amount, plus, Grouping(grouping), justify), text);
    }

    void withUnitHtmlAndMasked()
    {
        QCOMPARE(ZeltarUnits::formatAmountWithUnit(Unit::mZLT, 150'000'000, true), "+1500.00000 mZLT");
        QCOMPARE(ZeltarUnits::formatAmountHtml(Unit::ZLT, 123'456'789'012, false, Grouping::Always),
                 QStringLiteral("<span style='white-space: nowrap;'>1<span style='white-space: nowrap; font-size: 6pt'> </span>234.56789012 ZLT</span>"));
        QCOMPARE(ZeltarUnits::formatAmountHtml(Unit::ZLET, 5), QStringLiteral("<span style='white-space: nowrap;'>5 zlet</span>"));

        const QString justified_zero{QStringLiteral(u"  \u2009   \u2009  0.00000000")};
        QCOMPARE(ZeltarUnits::formatAmountMasked(Unit::ZLT, 0, Grouping::Always, false), justified_zero + " ZLT");
        QCOMPARE(ZeltarUnits::formatAmountMasked(Unit::ZLT, 0, Grouping::Always, true), QStringLiteral(u"  \u2009   \u2009  #.######## ZLT"));
        // The mask has the shape of a zero whatever the amount.
        QCOMPARE(ZeltarUnits::formatAmountMasked(Unit::ZLT, 2'100'000'000'000'000, Grouping::Always, true),
                 ZeltarUnits::formatAmountMasked(Unit::ZLT, 1, Grouping::Always, true));
        QCOMPARE(ZeltarUnits::formatAmountMasked(Unit::ZLT, 2'100'000'000'000'000, Grouping::Always, false), thin("21 000 000.00000000") + " ZLT");
        QCOMPARE(ZeltarUnits::formatAmountMasked(Unit::ZLET, 12, Grouping::Never, true), QString(15, QLatin1Char(' ')) + "# zlet");
    }

    void parsing_data()
    {
        QTest::addColumn<int>("unit");
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<qint64>("amount");
        const auto row{[](const char* name, Unit unit, const QString& text, bool ok, qint64 amount) {
            QTest::newRow(name) << int(unit) << text << ok << amount;
        }};
        row("1.5", Unit::ZLT, "1.5", true, 150'000'000);
        row("1.", Unit::ZLT, "1.", true, 100'000'000);
        row(".5", Unit::ZLT, ".5", true, 50'000'000);
        row("lone point", Unit::ZLT, ".", true, 0);
        row("negative", Unit::ZLT, "-1", true, -100'000'000);
        row("formatted maximum", Unit::ZLT, thin("21 000 000.00000000"), true, 2'100'000'000'000'000);
        row("ordinary blanks", Unit::ZLT, "1 000.5", true, 100'050'000'000);
        row("zlet with point", Unit::ZLET, "5.", true, 5);
        row("ten whole digits", Unit::ZLT, "1234567890", true, 123'456'789'000'000'000);
        row("two points", Unit::ZLT, "1.2.3", false, 0);
        row("nine decimals", Unit::ZLT, "0.123456789", false, 0);
        row("eleven whole digits", Unit::ZLT, "12345678901", false, 0);
        row("zlet decimal", Unit::ZLET, "5.0", false, 0);
        row("comma", Unit::ZLT, "1,5", false, 0);
        row("letters", Unit::mZLT, "abc", false, 0);
    }
    void parsing()
    {
        QFETCH(int, unit);
        QFETCH(QString, text);
        QFETCH(bool, ok);
        QFETCH(qint64, amount);
        CAmount out{-7};
        QCOMPARE(ZeltarUnits::parseAmount(Unit(unit), text, &out), ok);
        if (ok) QCOMPARE(out, amount);
        QCOMPARE(ZeltarUnits::parseAmount(Unit(unit), text, nullptr), ok);
    }

    void emptyTextLeavesTheAmountAlone()
    {
        CAmount out{-7};
        QVERIFY(!ZeltarUnits::parseAmount(Unit::ZLT, QString{}, &out));
        QCOMPARE(out, CAmount{-7});
    }

    void formattedTextsReadBack()
    {
        for (const Unit unit : ZeltarUnits::availableUnitList()) {
            for (const CAmount amount : {CAmount{0}, CAmount{1}, CAmount{123'456'789}, ZeltarUnits::maximumAmount()}) {
                for (const Grouping grouping : {Grouping::Never, Grouping::Standard, Grouping::Always}) {
                    CAmount out{-1};
                    QVERIFY(ZeltarUnits::parseAmount(unit, ZeltarUnits::formatAmount(unit, amount, false, grouping, true), &out));
                    QCOMPARE(out, amount);
                }
            }
        }
    }

    void streamForm()
    {
        for (const Unit unit : ZeltarUnits::availableUnitList()) {
            QByteArray bytes;
            {
                QDataStream out{&bytes, QIODevice::WriteOnly};
                out << unit;
            }
            QCOMPARE(bytes, QByteArray(1, char(int(unit))));
            QDataStream in{bytes};
            Unit read{Unit::ZLET == unit ? Unit::ZLT : Unit::ZLET};
            in >> read;
            QCOMPARE(in.status(), QDataStream::Ok);
            QCOMPARE(read, unit);
        }

        // Through a QVariant, as the settings store keeps it.
        QByteArray bytes;
        {
            QDataStream out{&bytes, QIODevice::WriteOnly};
            out << QVariant::fromValue(Unit::mZLT);
        }
        QVERIFY(bytes.endsWith(QByteArray(1, char(1))));
        QDataStream in{bytes};
        QVariant read;
        in >> read;
        QCOMPARE(in.status(), QDataStream::Ok);
        QCOMPARE(read.value<ZeltarUnit>(), Unit::mZLT);
    }

    void storedByteOutsideTheUnitsIsCorrupt()
    {
        for (const char byte : {char(4), char(-1)}) {
            const QByteArray bytes(1, byte);
            QDataStream in{bytes};
            Unit read{Unit::mZLT};
            in >> read;
            QCOMPARE(in.status(), QDataStream::ReadCorruptData);
            QCOMPARE(read, Unit::mZLT);
        }
        QDataStream empty{QByteArray{}};
        Unit read{Unit::uZLT};
        empty >> read;
        QCOMPARE(empty.status(), QDataStream::ReadPastEnd);
        QCOMPARE(read, Unit::uZLT);
    }
};

ZELTAR_GUI_TEST(ZeltarUnitsTests)

#include "zeltarunits_tests.moc"
