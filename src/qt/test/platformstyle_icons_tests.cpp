// Flattening images and icons to one colour, and the platform style's icon helpers built on it,
// under palettes the tests choose.
#include <qt/test/guitest.h>

#include <qt/platformstyle.h>

#include <QApplication>
#include <QColor>
#include <QIcon>
#include <QImage>
#include <QPalette>
#include <QPixmap>
#include <QTest>

#include <memory>

namespace {

QImage ImageOf(const QIcon& icon, QImage::Format format = QImage::Format_ARGB32)
{
    const QList<QSize> sizes{icon.availableSizes()};
    if (sizes.isEmpty()) return {};
    return icon.pixmap(sizes.front()).toImage().convertToFormat(format);
}

QImage WarningImage(QImage::Format format = QImage::Format_ARGB32)
{
    return QImage{QStringLiteral(":/icons/warning")}.convertToFormat(format);
}

/** Pixmaps hold premultiplied pixels: an unchanged icon is compared in that form. */
constexpr QImage::Format AS_STORED{QImage::Format_ARGB32_Premultiplied};

/** True when every pixel has the colour's RGB and the alpha of the same pixel in the original. */
bool IsFlattened(const QImage& image, const QImage& original, const QColor& colour)
{
    if (image.size() != original.size()) return false;
    for (int y{0}; y < image.height(); ++y) {
        for (int x{0}; x < image.width(); ++x) {
            const QRgb pixel{image.pixel(x, y)};
            const int alpha{qAlpha(original.pixel(x, y))};
            if (qAlpha(pixel) != alpha) return false;
            // Premultiplied pixmaps cannot keep the colour of a (nearly) transparent pixel.
            if (alpha == 255 && (qRed(pixel) != colour.red() || qGreen(pixel) != colour.green() || qBlue(pixel) != colour.blue())) return false;
        }
    }
    return true;
}

QPalette PaletteOf(const QColor& window_text, const QColor& highlight, const QColor& highlighted_text)
{
    QPalette palette{QApplication::palette()};
    palette.setColor(QPalette::WindowText, window_text);
    palette.setColor(QPalette::Highlight, highlight);
    palette.setColor(QPalette::HighlightedText, highlighted_text);
    return palette;
}

} // namespace

class PlatformStyleIconTests : public QObject
{
    Q_OBJECT
    QPalette m_original_palette;

private Q_SLOTS:
    void initTestCase() { m_original_palette = QApplication::palette(); }
    void cleanup() { QApplication::setPalette(m_original_palette); }

    void flatteningKeepsEveryAlpha()
    {
        QImage image{3, 1, QImage::Format_ARGB32};
        image.setPixel(0, 0, qRgba(10, 20, 30, 0));
        image.setPixel(1, 0, qRgba(200, 100, 50, 128));
        image.setPixel(2, 0, qRgba(0, 0, 0, 255));
        FlattenImageToColor(image, QColor(1, 2, 3, 77));
        QCOMPARE(image.format(), QImage::Format_ARGB32);
        QCOMPARE(image.pixel(0, 0), qRgba(1, 2, 3, 0));
        QCOMPARE(image.pixel(1, 0), qRgba(1, 2, 3, 128));
        QCOMPARE(image.pixel(2, 0), qRgba(1, 2, 3, 255));
    }

    void flatteningConvertsToStraightArgb_data()
    {
        QTest::addColumn<int>("format");
        QTest::newRow("indexed") << int(QImage::Format_Indexed8);
        QTest::newRow("24-bit") << int(QImage::Format_RGB888);
        QTest::newRow("premultiplied") << int(QImage::Format_ARGB32_Premultiplied);
    }
    void flatteningConvertsToStraightArgb()
    {
        QFETCH(int, format);
        QImage image{4, 4, QImage::Format_ARGB32};
        image.fill(qRgb(90, 90, 90));
        image = image.convertToFormat(QImage::Format(format));
        QCOMPARE(int(image.format()), format);
        FlattenImageToColor(image, QColor(255, 0, 0));
        QCOMPARE(image.format(), QImage::Format_ARGB32);
        QCOMPARE(image.pixel(3, 3), qRgba(255, 0, 0, 255));
    }

    void flatteningAnIconKeepsItsSizes()
    {
        QVERIFY(FlattenIconToColor(QIcon(), Qt::red).availableSizes().isEmpty());

        QIcon icon;
        for (const int side : {16, 32}) {
            QImage image{side, side, QImage::Format_ARGB32};
            image.fill(qRgba(0, 0, 255, 100));
            icon.addPixmap(QPixmap::fromImage(image));
        }
        const QIcon flattened{FlattenIconToColor(icon, QColor(0, 255, 0))};
        QCOMPARE(flattened.availableSizes(QIcon::Normal, QIcon::Off), (QList<QSize>{QSize(16, 16), QSize(32, 32)}));
        for (const int side : {16, 32}) {
            const QImage image{flattened.pixmap(side, side).toImage().convertToFormat(QImage::Format_ARGB32)};
            QCOMPARE(qAlpha(image.pixel(0, 0)), 100);
            QCOMPARE(qGreen(image.pixel(side - 1, side - 1)) > 200, true);
            QCOMPARE(qBlue(image.pixel(side - 1, side - 1)), 0);
        }
    }

    void windowsStyleLeavesIconsAsStored()
    {
        const std::unique_ptr<PlatformStyle> style{PlatformStyle::create("windows")};
        QApplication::setPalette(PaletteOf(Qt::black, QColor(200, 30, 30), Qt::white));
        QCOMPARE(style->singleColor(), QColor(Qt::black));
        QCOMPARE(ImageOf(style->singleColorIconFromFile(":/icons/warning"), AS_STORED), WarningImage(AS_STORED));
        QCOMPARE(style->singleColorImage(":/icons/warning").convertToFormat(QImage::Format_ARGB32), WarningImage());
        const QIcon warning{":/icons/warning"};
        QCOMPARE(ImageOf(style->singleColorIcon(warning), AS_STORED), WarningImage(AS_STORED));
        QCOMPARE(ImageOf(style->textColoredIcon(warning), AS_STORED), WarningImage(AS_STORED));
        // Always recoloured, whatever the style.
        QVERIFY(IsFlattened(ImageOf(style->textColorIcon(warning)), WarningImage(), Qt::black));
    }

    void otherStyleRecoloursToItsSingleColour()
    {
        const std::unique_ptr<PlatformStyle> style{PlatformStyle::create("other")};
        const QColor highlight{QColor::fromHsl(0, 200, 40)};
        QApplication::setPalette(PaletteOf(QColor::fromHsl(0, 0, 20), highlight, QColor::fromHsl(0, 0, 230)));
        QCOMPARE(style->singleColor(), QColor::fromHsl(0, 0, 230));
        const QColor colour{style->singleColor()};
        QVERIFY(IsFlattened(ImageOf(style->singleColorIconFromFile(":/icons/warning")), WarningImage(), colour));
        QVERIFY(IsFlattened(style->singleColorImage(":/icons/warning"), WarningImage(), colour));
        const QIcon warning{":/icons/warning"};
        QVERIFY(IsFlattened(ImageOf(style->singleColorIcon(warning)), WarningImage(), colour));
        QVERIFY(IsFlattened(ImageOf(style->textColoredIcon(warning)), WarningImage(), QColor::fromHsl(0, 0, 20)));
        QVERIFY(IsFlattened(ImageOf(style->textColorIcon(warning)), WarningImage(), QColor::fromHsl(0, 0, 20)));
    }

    void singleColorDiffersMostFromTheText_data()
    {
        QTest::addColumn<int>("text");
        QTest::addColumn<int>("highlight");
        QTest::addColumn<int>("highlighted_text");
        QTest::addColumn<bool>("highlight_chosen");
        QTest::newRow("highlight further") << 20 << 220 << 120 << true;
        QTest::newRow("highlighted text further") << 20 << 120 << 220 << false;
        QTest::newRow("below the text") << 200 << 10 << 150 << true;
        QTest::newRow("tie") << 100 << 40 << 160 << false;
    }
    void singleColorDiffersMostFromTheText()
    {
        QFETCH(int, text);
        QFETCH(int, highlight);
        QFETCH(int, highlighted_text);
        QFETCH(bool, highlight_chosen);
        const std::unique_ptr<PlatformStyle> style{PlatformStyle::create("other")};
        // Different hues, so the two candidates never compare equal.
        QApplication::setPalette(PaletteOf(QColor::fromHsl(0, 0, text), QColor::fromHsl(120, 100, highlight), QColor::fromHsl(240, 100, highlighted_text)));
        QCOMPARE(style->singleColor(), highlight_chosen ? QColor::fromHsl(120, 100, highlight) : QColor::fromHsl(240, 100, highlighted_text));
    }

    void textColorFollowsThePalette()
    {
        const std::unique_ptr<PlatformStyle> style{PlatformStyle::create("other")};
        QApplication::setPalette(PaletteOf(QColor(10, 20, 30), Qt::blue, Qt::white));
        QCOMPARE(style->textColor(), QColor(10, 20, 30));
        QApplication::setPalette(PaletteOf(QColor(200, 210, 220), Qt::blue, Qt::white));
        QCOMPARE(style->textColor(), QColor(200, 210, 220));
    }
};

ZELTAR_GUI_TEST(PlatformStyleIconTests)

#include "platformstyle_icons_tests.moc"
