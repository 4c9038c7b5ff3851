// The per-chain style table, the recoloured program icon, and the per-chain application name
// that GuiMain sets (and the GUI settings store that follows it).
#include <qt/test/guitest.h>

#include <qt/networkstyle.h>

#include <QColor>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QTemporaryDir>
#include <QTest>
#include <QTranslator>

#include <cstdlib>
#include <memory>

namespace {

// Builds each chain's style with NetworkStyle::forChain and checks its name, its title suffix and
// its icons. A slot ending in _data fills the table from which the slot of the same name runs once
// per row. The helpers here bring the style's icon and the program's own image to one pixel
// format, so that the two can be compared whole for the main chain and pixel by pixel for the
// recoloured ones. The last slot starts a child process instead and judges it by its exit code and
// the settings files it leaves in a temporary home.
QImage IconImage(const QIcon& icon, int size, QImage::Format format = QImage::Format_ARGB32)
{
    return icon.pixmap(size, size).toImage().convertToFormat(format);
}

QImage ProgramIcon(QImage::Format format = QImage::Format_ARGB32)
{
    return QImage{QStringLiteral(":/icons/zeltar")}.convertToFormat(format);
}

// Hue is a circle of 360 degrees, so the shorter way round counts: 350 and 10 are 340 apart one
// way, and min(340, 20) gives 20. Qt reports hue -1 for a grey, which means nothing here, so
// callers must leave out colours without saturation.
int HueDistance(int a, int b)
{
    const int d{std::abs(a - b) % 360};
    return std::min(d, 360 - d);
}

/** Translates only the regtest suffix, in the splash screen's context. */
class SuffixTranslator : public QTranslator
{
public:
    // A null string makes Qt go on to the next translator and in the end to the source text, so
    // other strings stay as they are.
    QString translate(const char* context, const char* source, const char* /*disambiguation*/, int /*n*/) const override
    {
        if (QLatin1String{context} == QLatin1String{"SplashScreen"} && QLatin1String{source} == QLatin1String{"[regtest]"}) return QStringLiteral("[Regressionstest]");
        return {};
    }
    bool isEmpty() const override { return false; }
};

} // namespace

class NetworkStyleTests : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void styleTable_data()
    {
        QTest::addColumn<ChainType>("chain");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("suffix");
        QTest::newRow("main") << ChainType::MAIN << "Zeltar-Qt" << "";
        QTest::newRow("testnet3") << ChainType::TESTNET << "Zeltar-Qt-testnet" << "[test]";
        QTest::newRow("testnet4") << ChainType::TESTNET4 << "Zeltar-Qt-testnet4" << "[testnet4]";
        QTest::newRow("signet") << ChainType::SIGNET << "Zeltar-Qt-signet" << "[signet]";
        QTest::newRow("regtest") << ChainType::REGTEST << "Zeltar-Qt-regtest" << "[regtest]";
    }
    void styleTable()
    {
        QFETCH(ChainType, chain);
        const std::unique_ptr<const NetworkStyle> style{NetworkStyle::forChain(chain)};
        QVERIFY(style);
        QTEST(style->applicationName(), "name");
        QTEST(style->titleSuffix(), "suffix");
        QVERIFY(style->trayAndWindowIcon().availableSizes().contains(QSize(256, 256)));
        QCOMPARE(style->trayAndWindowIcon().pixmap(256, 256).size(), QSize(256, 256));
        // The single size of 128 matters to the pixel tests below: they ask for exactly that size,
        // so they get the pixels unscaled.
        QCOMPARE(style->applicationIcon().availableSizes(), QList<QSize>{QSize(128, 128)});
    }

    void suffixIsTranslatedInTheSplashScreenContext()
    {
        SuffixTranslator translator;
        QCoreApplication::installTranslator(&translator);
        const std::unique_ptr<const NetworkStyle> style{NetworkStyle::forChain(ChainType::REGTEST)};
        // Taken out before the check, so the suffix must have been translated while the style was
        // built; one looked up on each call would read [regtest] here.
        QCoreApplication::removeTranslator(&translator);
        QCOMPARE(style->titleSuffix(), QStringLiteral("[Regressionstest]"));
    }

    void mainIconIsUnchanged()
    {
        const std::unique_ptr<const NetworkStyle> style{NetworkStyle::forChain(ChainType::MAIN)};
        // Pixmaps hold premultiplied pixels: compare in that form.
        QCOMPARE(IconImage(style->applicationIcon(), 128, QImage::Format_ARGB32_Premultiplied), ProgramIcon(QImage::Format_ARGB32_Premultiplied));
    }

    void iconIsRecoloured_data()
    {
        QTest::addColumn<ChainType>("chain");
        QTest::addColumn<int>("hue_shift");
        QTest::addColumn<int>("saturation_reduction");
        QTest::newRow("testnet3") << ChainType::TESTNET << 70 << 30;
        // For example, hue 340 with saturation 200 must become hue (340 + 35) % 360 = 15 with
        // saturation 200 - 15 = 185, each within 3.
        QTest::newRow("signet") << ChainType::SIGNET << 35 << 15;
        QTest::newRow("regtest") << ChainType::REGTEST << 160 << 30;
    }
    void iconIsRecoloured()
    {
        QFETCH(ChainType, chain);
        QFETCH(int, hue_shift);
        QFETCH(int, saturation_reduction);
        const std::unique_ptr<const NetworkStyle> style{NetworkStyle::forChain(chain)};
        const QImage before{ProgramIcon()};
        const QImage after{IconImage(style->applicationIcon(), 128)};
        QCOMPARE(after.size(), before.size());
        int saturated{0};
        int transparent{0};
        int translucent{0};
        for (int y{0}; y < before.height(); ++y) {
            for (int x{0}; x < before.width(); ++x) {
                const QRgb old_pixel{before.pixel(x, y)};
                const QRgb new_pixel{after.pixel(x, y)};
                QCOMPARE(qAlpha(new_pixel), qAlpha(old_pixel));
                if (qAlpha(old_pixel) == 0) ++transparent;
                if (qAlpha(old_pixel) != 0 && qAlpha(old_pixel) != 255) ++translucent;
                // Colour is exact only where the pixel is opaque.
                if (qAlpha(old_pixel) != 255) continue;
                const QColor old_colour{QColor::fromRgb(old_pixel)};
                const QColor new_colour{QColor::fromRgb(new_pixel)};
                QVERIFY2(std::abs(new_colour.lightness() - old_colour.lightness()) <= 1, qPrintable(QStringLiteral("at %1,%2").arg(x).arg(y)));
                // Near black and white 8-bit channels leave hue and saturation too coarse to compare.
                if (old_colour.lightness() < 64 || old_colour.lightness() > 192) continue;
                // For testnet3 the limit is 30 + 30 = 60, so at least 31 is left after the
                // reduction, enough for a hue that can still be measured in 8-bit channels.
                if (old_colour.hslSaturation() > saturation_reduction + 30) {
                    ++saturated;
                    QVERIFY2(HueDistance(new_colour.hslHue(), (old_colour.hslHue() + hue_shift) % 360) <= 3, qPrintable(QStringLiteral("at %1,%2").arg(x).arg(y)));
                    QVERIFY(std::abs(new_colour.hslSaturation() - (old_colour.hslSaturation() - saturation_reduction)) <= 3);
                } else if (old_colour.hslSaturation() <= saturation_reduction) {
                    // A colour with no more saturation than the reduction keeps what it has: for
                    // testnet3 a saturation of 20 stays 20. Between the two limits, 31 to 60
                    // there, only lightness and alpha are checked.
                    QVERIFY(std::abs(new_colour.hslSaturation() - old_colour.hslSaturation()) <= 3);
                }
            }
        }
        // The icon has all three kinds of pixel, so none of the checks is vacuous.
        QVERIFY(saturated > 0);
        QVERIFY(transparent > 0);
        QVERIFY(translucent > 0);
    }

    void regtestStartUsesItsOwnSettingsStore()
    {
        // The main initialisation refuses the port after the options model has written its store.
        QTemporaryDir home;
        QVERIFY(QDir{}.mkpath(home.path() + "/data"));
        const ChildResult result{RunSelf({"--guimain", "-regtest", "-datadir=" + home.path() + "/data", "-port=abc"}, home.path())};
        QVERIFY(result.finished);
        QCOMPARE(result.exit_code, 1);
        QVERIFY2(QFile::exists(home.path() + "/.config/Zeltar/Zeltar-Qt-regtest.conf"), qPrintable(result.standard_error));
        // QSettings takes the application name at the moment it is constructed, so a store opened
        // before the regtest name was set would have left the main chain's file here.
        QVERIFY(!QFile::exists(home.path() + "/.config/Zeltar/Zeltar-Qt.conf"));
    }
};

ZELTAR_GUI_TEST(NetworkStyleTests)

#include "networkstyle_tests.moc"
