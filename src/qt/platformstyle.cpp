// The platform table behind -uiplatform, and the icon flattening its helpers use.
#include <qt/platformstyle.h>

#include <QApplication>
#include <QPalette>
#include <QPixmap>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>

namespace {

struct PlatformRow {
    const char* name;
    bool images_on_buttons;
    bool colorizes_icons;
    bool uses_extra_spacing;
};

constexpr std::array<PlatformRow, 3> PLATFORM_STYLES{{
    {"macosx", false, true, true},
    {"windows", true, false, false},
    {"other", true, true, false},
}};

/** What line art needs against its background to be made out (WCAG's rule for graphics). */
constexpr double MINIMUM_ICON_CONTRAST{3.0};

/** WCAG relative luminance of an sRGB colour. */
double RelativeLuminance(const QColor& colour)
{
    const auto linear{[](double channel) { return channel <= 0.04045 ? channel / 12.92 : std::pow((channel + 0.055) / 1.055, 2.4); }};
    return 0.2126 * linear(colour.redF()) + 0.7152 * linear(colour.greenF()) + 0.0722 * linear(colour.blueF());
}

double ContrastRatio(const QColor& a, const QColor& b)
{
    const double la{RelativeLuminance(a)};
    const double lb{RelativeLuminance(b)};
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

} // namespace

PlatformStyle::PlatformStyle(const QString& name, bool images_on_buttons, bool colorizes_icons, bool uses_extra_spacing)
    : m_name{name}, m_images_on_buttons{images_on_buttons}, m_colorizes_icons{colorizes_icons}, m_uses_extra_spacing{uses_extra_spacing}
{
}

PlatformStyle* PlatformStyle::create(const QString& platformName)
{
    for (const PlatformRow& row : PLATFORM_STYLES) {
        if (platformName == QLatin1String{row.name}) {
            return new PlatformStyle(QString::fromLatin1(row.name), row.images_on_buttons, row.colorizes_icons, row.uses_extra_spacing);
        }
    }
    return nullptr;
}

void FlattenImageToColor(QImage& image, const QColor& colour)
{
    image = image.convertToFormat(QImage::Format_ARGB32);
    for (int x{image.width() - 1}; x >= 0; --x) {
        for (int y{image.height() - 1}; y >= 0; --y) {
            const QRgb pixel{image.pixel(x, y)};
            image.setPixel(x, y, qRgba(colour.red(), colour.green(), colour.blue(), qAlpha(pixel)));
        }
    }
}

QIcon FlattenIconToColor(const QIcon& icon, const QColor& colour)
{
    QIcon flattened;
    for (const QSize& size : icon.availableSizes(QIcon::Normal, QIcon::Off)) {
        QImage image{icon.pixmap(size, QIcon::Normal, QIcon::Off).toImage()};
        FlattenImageToColor(image, colour);
        flattened.addPixmap(QPixmap::fromImage(image), QIcon::Normal, QIcon::Off);
    }
    return flattened;
}

QColor PlatformStyle::singleColor() const
{
    if (!m_colorizes_icons) return QColor{0, 0, 0};
    const QPalette palette{QApplication::palette()};
    const int text_lightness{palette.color(QPalette::WindowText).lightness()};
    const QColor highlight{palette.color(QPalette::Highlight)};
    const QColor highlighted_text{palette.color(QPalette::HighlightedText)};
    // The one nearer the text in lightness is the one readable on the window, as the text is.
    const QColor chosen{std::abs(highlight.lightness() - text_lightness) < std::abs(highlighted_text.lightness() - text_lightness) ? highlight : highlighted_text};
    // A light highlight on a light window (as some desktops pair them) would hide the icons; the
    // text colour is made to be read there.
    if (ContrastRatio(chosen, palette.color(QPalette::Window)) < MINIMUM_ICON_CONTRAST) return palette.color(QPalette::WindowText);
    return chosen;
}

QColor PlatformStyle::textColor() const
{
    return QApplication::palette().color(QPalette::WindowText);
}

QImage PlatformStyle::singleColorImage(const QString& filename) const
{
    QImage image{filename};
    if (m_colorizes_icons) FlattenImageToColor(image, singleColor());
    return image;
}

QIcon PlatformStyle::singleColorIcon(const QIcon& icon) const
{
    if (!m_colorizes_icons) return icon;
    return FlattenIconToColor(icon, singleColor());
}

QIcon PlatformStyle::singleColorIconFromFile(const QString& filename) const
{
    if (!m_colorizes_icons) return QIcon(filename);
    return QIcon(QPixmap::fromImage(singleColorImage(filename)));
}

QIcon PlatformStyle::textColorIcon(const QIcon& icon) const
{
    return FlattenIconToColor(icon, textColor());
}

QIcon PlatformStyle::textColoredIcon(const QIcon& icon) const
{
    if (!m_colorizes_icons) return icon;
    return FlattenIconToColor(icon, textColor());
}
