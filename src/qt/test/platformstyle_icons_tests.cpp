// Flattening images and icons to one colour, and the platform style's icon helpers built on it,
// under palettes the tests choose.
#include <qt/test/guitest.h>

#include <common/args.h>
#include <qt/platformstyle.h>
#include <qt/zeltarapplication.h>

#include <QApplication>
#include <QColor>
#include <QIcon>
#include <QImage>
#include <QPalette>
#include <QPixmap>
#include <QTest>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <vector>

namespace {

// Takes the first size the icon offers, so no scaling alters the pixels. An icon without sizes,
// such as one whose file is missing, gives a null image that callers can detect.
QImage ImageOf(const QIcon& icon, QImage::Format format = QImage::Format_ARGB32)
{
    const QList<QSize> sizes{icon.availableSizes()};
    if (sizes.isEmpty()) return {};
    return icon.pixmap(sizes.front()).toImage().convertToFormat(format);
}

// Reads the resource directly, without the style or a pixmap, as the reference for what the style
// returns.
QImage WarningImage(QImage::Format format = QImage::Format_ARGB32)
{
    return QImage{QStringLiteral(":/icons/warning")}.convertToFormat(format);
}

/** Pixmaps hold premultiplied pixels: an unchanged icon is compared in that form. */
constexpr QImage::Format AS_STORED{QImage::Format_ARGB32_Premultiplied};

/** True when every pixel has the colour's RGB and the alpha of the same pixel in the original. */
bool IsFlattened(const QImage& image, const QImage& original, const QColor& colour)
{
    // Checked first, since the loop reads the same coordinates from both images.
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

// Starts from the application's current palette and replaces three roles in all colour groups. The
// Window role is left alone, so tests that depend on the background set it on the result.
QPalette PaletteOf(const QColor& window_text, const QColor& highlight, const QColor& highlighted_text)
{
    QPalette palette{QApplication::palette()};
    palette.setColor(QPalette::WindowText, window_text);
    palette.setColor(QPalette::Highlight, highlight);
    palette.setColor(QPalette::HighlightedText, highlighted_text);
    return palette;
}

/** The alpha of each pixel of the icon tinted by the style's text colour, as the history shows it. */
QImage TintedAlpha(const QIcon& tinted)
{
    // Tinting leaves one colour, so the alpha channel is all that can still tell two icons apart.
    // Callers read it back with qAlpha().
    return ImageOf(tinted).convertToFormat(QImage::Format_Alpha8);
}

/** Share of pixels whose alpha differs clearly between the two images. */
double ShareApart(const QImage& a, const QImage& b)
{
    // Images that cannot be compared count as not differing, so ExpectApart() fails on them
    // instead of passing.
    if (a.size() != b.size() || a.isNull()) return 0;
    int apart{0};
    for (int y{0}; y < a.height(); ++y) {
        for (int x{0}; x < a.width(); ++x) {
            // A difference of up to 64 of 255 is ignored, so slightly different smoothing of edges
            // does not make two icons count as distinct.
            if (std::abs(qAlpha(a.pixel(x, y)) - qAlpha(b.pixel(x, y))) > 64) ++apart;
        }
    }
    // In a 16 by 16 icon, 3 of 256 pixels give about 0.012 and meet the 1 % limit of
    // ExpectApart(); 2 pixels give about 0.008 and do not.
    return double(apart) / double(a.width() * a.height());
}

/** A transparent pixel within the inner part of the icon: its glyph or gap survives tinting. */
bool HasTransparentGlyph(const QImage& alpha)
{
    // Limits the search to a circle around the centre, 9.6 pixels in radius for an icon 32 wide.
    // Transparent corners outside it say nothing about a glyph.
    const double r{0.30 * alpha.width()};
    for (int y{0}; y < alpha.height(); ++y) {
        for (int x{0}; x < alpha.width(); ++x) {
            // Adding one half measures from the pixel's centre: at width 32, columns 15 and 16 lie
            // at -0.5 and +0.5, so the circle is symmetric.
            const double dx{x + 0.5 - alpha.width() / 2.0};
            const double dy{y + 0.5 - alpha.height() / 2.0};
            // Compares squared distances, which needs no root. Alpha below 32 counts as
            // transparent, so a faint smoothing remnant does not hide a gap.
            if (dx * dx + dy * dy <= r * r && qAlpha(alpha.pixel(x, y)) < 32) return true;
        }
    }
    return false;
}

/** Every pair of the named icons, tinted by the function, differs in at least 1 % of the pixels. */
void ExpectApart(const QStringList& names, const std::function<QIcon(const QIcon&)>& tint)
{
    std::vector<QImage> images;
    // The spinner frames live under another resource prefix than the rest, so the name decides
    // where to load from.
    for (const QString& name : names) images.push_back(TintedAlpha(tint(QIcon((name.startsWith("spinner") ? ":/animation/" : ":/icons/") + name))));
    for (size_t i{0}; i < images.size(); ++i) {
        // A failed check returns from this helper only. The failure is recorded, but the calling
        // test goes on with its next statement.
        QVERIFY2(!images[i].isNull(), qPrintable(names[int(i)]));
        // Starting after i takes each pair once and never an icon against itself; nine names make
        // 36 comparisons.
        for (size_t j{i + 1}; j < images.size(); ++j) {
            QVERIFY2(ShareApart(images[i], images[j]) >= 0.01, qPrintable(names[int(i)] + " and " + names[int(j)]));
        }
    }
}

/** WCAG contrast of two colours by their relative luminance, from 1 to 21. */
double ContrastRatio(const QColor& a, const QColor& b)
{
    const auto luminance{[](const QColor& c) {
        // Undoes the sRGB transfer curve, because luminance is a weighted sum of linear light and
        // not of the stored values.
        const auto linear{[](double v) { return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); }};
        return 0.2126 * linear(c.redF()) + 0.7152 * linear(c.greenF()) + 0.0722 * linear(c.blueF());
    }};
    const double la{luminance(a)};
    const double lb{luminance(b)};
    // The lighter colour goes on top, so the order of the arguments does not matter. Black and
    // white give 1.05 / 0.05 = 21, equal colours give 1.
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

/** The commonest colour among the fully opaque pixels; invalid when there is none. */
QColor DominantOpaqueColour(const QImage& image)
{
    std::map<QRgb, int> counts;
    for (int y{0}; y < image.height(); ++y) {
        for (int x{0}; x < image.width(); ++x) {
            const QRgb pixel{image.pixel(x, y)};
            // Translucent edge pixels are left out, as premultiplied storage rounds their colour
            // and would scatter the counts.
            if (qAlpha(pixel) == 255) ++counts[pixel];
        }
    }
    // On an empty map the search below would return end(), which must not be dereferenced. Callers
    // test the returned colour with isValid().
    if (counts.empty()) return {};
    // On a tie the first entry wins, which in this map is the smallest pixel value, so the result
    // does not vary between runs.
    const auto most{std::max_element(counts.begin(), counts.end(), [](const auto& a, const auto& b) { return a.second < b.second; })};
    return QColor::fromRgb(most->first);
}

} // namespace

// The palette belongs to the whole application, so every change a test makes would leak into the
// next one. It is saved once before the first test and put back after each.
class PlatformStyleIconTests : public QObject
{
    Q_OBJECT
    QPalette m_original_palette;

private Q_SLOTS:
    void initTestCase() { m_original_palette = QApplication::palette(); }
    // Qt Test runs this after every test function and data row, including those that a failed
    // check left early.
    void cleanup() { QApplication::setPalette(m_original_palette); }

    void flatteningKeepsEveryAlpha()
    {
        QImage image{3, 1, QImage::Format_ARGB32};
        image.setPixel(0, 0, qRgba(10, 20, 30, 0));
        image.setPixel(1, 0, qRgba(200, 100, 50, 128));
        image.setPixel(2, 0, qRgba(0, 0, 0, 255));
        // The colour's own alpha of 77 must have no effect: the pixels keep 0, 128 and 255.
        FlattenImageToColor(image, QColor(1, 2, 3, 77));
        QCOMPARE(image.format(), QImage::Format_ARGB32);
        // Even a fully transparent pixel takes the new RGB, which straight ARGB can hold and
        // premultiplied ARGB could not.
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
        // Opaque grey, because the 24-bit format has no alpha; this way all three formats must end
        // in the same opaque red.
        image.fill(qRgb(90, 90, 90));
        image = image.convertToFormat(QImage::Format(format));
        // Makes sure the flattening below really starts from the format under test.
        QCOMPARE(int(image.format()), format);
        FlattenImageToColor(image, QColor(255, 0, 0));
        // The image is changed in place, its format included, so a caller cannot count on keeping
        // the format it passed in.
        QCOMPARE(image.format(), QImage::Format_ARGB32);
        QCOMPARE(image.pixel(3, 3), qRgba(255, 0, 0, 255));
    }

    void flatteningAnIconKeepsItsSizes()
    {
        // An empty icon passes through as an empty icon.
        QVERIFY(FlattenIconToColor(QIcon(), Qt::red).availableSizes().isEmpty());

        QIcon icon;
        // Two sizes, to show that each stored pixmap is flattened and not just one of them.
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
            // A pixmap may store the colour premultiplied, and at alpha 100 that loses precision,
            // so green is only required to be high. Blue must be exactly 0, since any rest would
            // come from the original.
            QCOMPARE(qGreen(image.pixel(side - 1, side - 1)) > 200, true);
            QCOMPARE(qBlue(image.pixel(side - 1, side - 1)), 0);
        }
    }

    void windowsStyleLeavesIconsAsStored()
    {
        const std::unique_ptr<PlatformStyle> style{PlatformStyle::create("windows")};
        // The red highlight makes a wrong choice visible: this style must answer black and not
        // take the highlight.
        QApplication::setPalette(PaletteOf(Qt::black, QColor(200, 30, 30), Qt::white));
        QCOMPARE(style->singleColor(), QColor(Qt::black));
        // Both sides are brought to the premultiplied form, because the icon went through a
        // pixmap. The image two lines down did not, and is compared as straight ARGB.
        QCOMPARE(ImageOf(style->singleColorIconFromFile(":/icons/warning"), AS_STORED), WarningImage(AS_STORED));
        QCOMPARE(style->singleColorImage(":/icons/warning").convertToFormat(QImage::Format_ARGB32), WarningImage());
        const QIcon warning{":/icons/warning"};
        QCOMPARE(ImageOf(style->singleColorIcon(warning), AS_STORED), WarningImage(AS_STORED));
        // textColoredIcon() follows the style and leaves the icon alone here, unlike the similarly
        // named textColorIcon().
        QCOMPARE(ImageOf(style->textColoredIcon(warning), AS_STORED), WarningImage(AS_STORED));
        // Always recoloured, whatever the style.
        QVERIFY(IsFlattened(ImageOf(style->textColorIcon(warning)), WarningImage(), Qt::black));
    }

    void otherStyleRecoloursToItsSingleColour()
    {
        const std::unique_ptr<PlatformStyle> style{PlatformStyle::create("other")};
        // Lightness 40 is 20 away from the text's 20, while the highlighted text at 230 is 210
        // away, so the highlight is the expected single colour.
        const QColor highlight{QColor::fromHsl(0, 200, 40)};
        QApplication::setPalette(PaletteOf(QColor::fromHsl(0, 0, 20), highlight, QColor::fromHsl(0, 0, 230)));
        QCOMPARE(style->singleColor(), highlight);
        const QColor colour{style->singleColor()};
        QVERIFY(IsFlattened(ImageOf(style->singleColorIconFromFile(":/icons/warning")), WarningImage(), colour));
        QVERIFY(IsFlattened(style->singleColorImage(":/icons/warning"), WarningImage(), colour));
        const QIcon warning{":/icons/warning"};
        QVERIFY(IsFlattened(ImageOf(style->singleColorIcon(warning)), WarningImage(), colour));
        // Both text helpers use the window text colour, not the single colour checked above.
        QVERIFY(IsFlattened(ImageOf(style->textColoredIcon(warning)), WarningImage(), QColor::fromHsl(0, 0, 20)));
        QVERIFY(IsFlattened(ImageOf(style->textColorIcon(warning)), WarningImage(), QColor::fromHsl(0, 0, 20)));
    }

    void singleColorDiffersLeastFromTheText_data()
    {
        QTest::addColumn<int>("text");
        QTest::addColumn<int>("highlight");
        QTest::addColumn<int>("highlighted_text");
        QTest::addColumn<bool>("highlight_chosen");
        // The highlight lies 200 from the text in lightness and the highlighted text 100, so the
        // latter is chosen.
        QTest::newRow("highlight further") << 20 << 220 << 120 << false;
        QTest::newRow("highlighted text further") << 20 << 120 << 220 << true;
        // Both candidates are darker than the text, 190 and 50 away: the distance counts without
        // its sign.
        QTest::newRow("below the text") << 200 << 10 << 150 << false;
        // Both are 60 away; on equal distance the highlighted text wins.
        QTest::newRow("tie") << 100 << 40 << 160 << false;
    }
    void singleColorDiffersLeastFromTheText()
    {
        QFETCH(int, text);
        QFETCH(int, highlight);
        QFETCH(int, highlighted_text);
        QFETCH(bool, highlight_chosen);
        const std::unique_ptr<PlatformStyle> style{PlatformStyle::create("other")};
        // Different hues, so the two candidates never compare equal.
        QPalette palette{PaletteOf(QColor::fromHsl(0, 0, text), QColor::fromHsl(120, 100, highlight), QColor::fromHsl(240, 100, highlighted_text))};
        const QColor expected{highlight_chosen ? QColor::fromHsl(120, 100, highlight) : QColor::fromHsl(240, 100, highlighted_text)};
        // A window the expected colour stands out from, so that only the lightness rule decides.
        palette.setColor(QPalette::Window, ContrastRatio(expected, Qt::black) > ContrastRatio(expected, Qt::white) ? Qt::black : Qt::white);
        QApplication::setPalette(palette);
        QCOMPARE(style->singleColor(), expected);
    }

    void singleColorContrastsWithTheWindow_data()
    {
        QTest::addColumn<QString>("platform");
        QTest::addColumn<QColor>("window");
        QTest::addColumn<QColor>("text");
        QTest::addColumn<QColor>("highlight");
        QTest::addColumn<QColor>("highlighted_text");
        // Runs the same four palettes for both platforms, with the platform in the row name to
        // keep the names distinct.
        for (const QString& platform : {QStringLiteral("other"), QStringLiteral("macosx")}) {
            const QByteArray p{platform.toLatin1()};
            QTest::newRow((p + " light").constData()) << platform << QColor("#efefef") << QColor(Qt::black) << QColor("#308cc6") << QColor(Qt::white);
            QTest::newRow((p + " light, blue").constData()) << platform << QColor("#f0f0f0") << QColor(Qt::black) << QColor("#0078d7") << QColor(Qt::white);
            QTest::newRow((p + " dark").constData()) << platform << QColor("#353535") << QColor(Qt::white) << QColor("#2a82da") << QColor(Qt::black);
            // The text has lightness 220. The highlight, at 79, is 141 away and white only 35, so
            // the lightness rule already favours white.
            QTest::newRow((p + " dark, grey text").constData()) << platform << QColor("#1e1e1e") << QColor("#dcdcdc") << QColor("#264f78") << QColor(Qt::white);
        }
    }
    void singleColorContrastsWithTheWindow()
    {
        QFETCH(QString, platform);
        QFETCH(QColor, window);
        QFETCH(QColor, text);
        QFETCH(QColor, highlight);
        QFETCH(QColor, highlighted_text);
        const std::unique_ptr<PlatformStyle> style{PlatformStyle::create(platform)};
        QPalette palette{PaletteOf(text, highlight, highlighted_text)};
        // Set after PaletteOf(), which leaves the window colour of the running desktop in place.
        palette.setColor(QPalette::Window, window);
        QApplication::setPalette(palette);
        const double ratio{ContrastRatio(style->singleColor(), window)};
        // WCAG asks for at least 3:1 for icons and other graphics. The message gives both colours
        // and the ratio reached.
        QVERIFY2(ratio >= 3.0, qPrintable(QStringLiteral("%1 on %2: %3").arg(style->singleColor().name(), window.name()).arg(ratio)));
    }

    // Black line art on a dark desktop's window was the fault of the old default.
    void defaultStyleIconsStandOutFromTheWindow_data()
    {
        QTest::addColumn<QColor>("window");
        QTest::addColumn<QColor>("text");
        QTest::addColumn<QColor>("highlight");
        QTest::addColumn<QColor>("highlighted_text");
        QTest::newRow("light") << QColor("#efefef") << QColor(Qt::black) << QColor("#308cc6") << QColor(Qt::white);
        // Neither palette candidate would do here: against this window the highlight reaches about
        // 2.2 and white about 1.1, so the icons have to show some other colour.
        QTest::newRow("light, pale highlight") << QColor("#eff0f1") << QColor("#232629") << QColor("#3daee9") << QColor(Qt::white);
        QTest::newRow("dark grey") << QColor("#353535") << QColor(Qt::white) << QColor("#2a82da") << QColor(Qt::white);
        QTest::newRow("dark, pale text") << QColor("#31363b") << QColor("#eff0f1") << QColor("#3daee9") << QColor("#fcfcfc");
    }
    void defaultStyleIconsStandOutFromTheWindow()
    {
        QFETCH(QColor, window);
        QFETCH(QColor, text);
        QFETCH(QColor, highlight);
        QFETCH(QColor, highlighted_text);
        // Drops arguments left by earlier tests, so that the style selected below is the default
        // one.
        globalArgs.ResetAll();
        // The cast is not checked at run time; it relies on the test program running a
        // ZeltarApplication.
        auto* app{static_cast<ZeltarApplication*>(QCoreApplication::instance())};
        // Has to come before getPlatformStyle(), whose result is dereferenced at once.
        app->selectPlatformStyle();
        const PlatformStyle& style{*app->getPlatformStyle()};
        QPalette palette{PaletteOf(text, highlight, highlighted_text)};
        palette.setColor(QPalette::Window, window);
        // Applied after the style is selected, so the icons must follow the palette in force when
        // they are made.
        QApplication::setPalette(palette);
        // Tool bar, status bar and push buttons, by the two helpers they are made with.
        for (const char* name : {"overview", "send", "receiving_addresses", "history", "connect_4", "network_disabled", "lock_closed", "hd_enabled",
                                    "proxy", "synced", "add", "remove", "editcopy", "export"}) {
            const QString file{QStringLiteral(":/icons/") + name};
            // One helper takes a path and the other a finished icon; both must give a visible
            // result for the same file.
            for (const QImage& image : {ImageOf(style.singleColorIconFromFile(file)), ImageOf(style.singleColorIcon(QIcon(file)))}) {
                const QColor colour{DominantOpaqueColour(image)};
                // Also catches an icon that failed to load, as its image has no opaque pixel.
                QVERIFY2(colour.isValid(), name);
                const double ratio{ContrastRatio(colour, window)};
                QVERIFY2(ratio >= 3.0, qPrintable(QStringLiteral("%1: %2 on %3, %4:1").arg(QLatin1String{name}, colour.name(), window.name()).arg(ratio)));
            }
        }
    }

    void tintedTransactionStatusesStayApart()
    {
        const std::unique_ptr<PlatformStyle> style{PlatformStyle::create("other")};
        // Fixed colours keep the result independent of the desktop the tests run on.
        QApplication::setPalette(PaletteOf(QColor(0x20, 0x20, 0x20), QColor("#308cc6"), Qt::white));
        const QStringList names{"transaction_0", "transaction_1", "transaction_2", "transaction_3", "transaction_4",
                                "transaction_5", "transaction_confirmed", "transaction_conflicted", "transaction_abandoned"};
        for (const QString& name : names) {
            // Without a gap in the middle, a tinted icon would be a plain filled shape and its
            // symbol would be lost.
            QVERIFY2(HasTransparentGlyph(TintedAlpha(style->textColorIcon(QIcon(":/icons/" + name)))), qPrintable(name));
        }
        // Having a gap is not enough: the statuses must also differ from one another in alpha,
        // since their colours are gone.
        ExpectApart(names, [&](const QIcon& icon) { return style->textColorIcon(icon); });
    }

    void tintedStatusBarIconsStayApart()
    {
        const std::unique_ptr<PlatformStyle> style{PlatformStyle::create("other")};
        QApplication::setPalette(PaletteOf(QColor(0x20, 0x20, 0x20), QColor("#308cc6"), Qt::white));
        const auto tint{[&](const QIcon& icon) { return style->singleColorIcon(icon); }};
        // Only icons named in the same call are compared, so the connection icons are not measured
        // against the wallet or spinner ones.
        ExpectApart({"connect_0", "connect_1", "connect_2", "connect_3", "connect_4", "network_disabled"}, tint);
        ExpectApart({"hd_enabled", "hd_disabled"}, tint);
        ExpectApart({"spinner-000", "spinner-009", "spinner-018"}, tint);
        for (const QString& name : {QStringLiteral("synced"), QStringLiteral("warning")}) {
            QVERIFY2(HasTransparentGlyph(TintedAlpha(tint(QIcon(":/icons/" + name)))), qPrintable(name));
        }
        // The bars that are off still show, fainter than the ones that are on.
        const QImage none{TintedAlpha(tint(QIcon(":/icons/connect_0")))};
        const QImage all{TintedAlpha(tint(QIcon(":/icons/connect_4")))};
        // Given as fractions so that the point stays on the same spot at any size: in a 64 by 64
        // image it is (11, 53).
        const QPoint first_bar{int(0.18 * none.width()), int(0.84 * none.height())};
        QVERIFY(qAlpha(none.pixel(first_bar)) > 32);
        // Together with the check before, the lit bar needs an alpha of at least 98: the unlit one
        // is at least 33 and must lie more than 64 below it.
        QVERIFY(qAlpha(none.pixel(first_bar)) < qAlpha(all.pixel(first_bar)) - 64);
    }

    void textColorFollowsThePalette()
    {
        // One style object is asked under two palettes in turn, so a colour remembered from the
        // first call would fail the second comparison.
        const std::unique_ptr<PlatformStyle> style{PlatformStyle::create("other")};
        QApplication::setPalette(PaletteOf(QColor(10, 20, 30), Qt::blue, Qt::white));
        QCOMPARE(style->textColor(), QColor(10, 20, 30));
        QApplication::setPalette(PaletteOf(QColor(200, 210, 220), Qt::blue, Qt::white));
        QCOMPARE(style->textColor(), QColor(200, 210, 220));
    }
};

ZELTAR_GUI_TEST(PlatformStyleIconTests)

#include "platformstyle_icons_tests.moc"
