// The network style table and the per-chain recolouring of the program icon.
#include <qt/networkstyle.h>

#include <tinyformat.h>

#include <QColor>
#include <QCoreApplication>
#include <QImage>
#include <QPixmap>

#include <array>

namespace {

// One row per chain. The shift is in degrees of hue, and the reduction is on QColor's saturation
// scale of 0 to 255.
struct NetworkStyleRow {
    ChainType chain;
    const char* application_name;
    int hue_shift;
    int saturation_reduction;
};

constexpr std::array<NetworkStyleRow, 5> NETWORK_STYLES{{
    {ChainType::MAIN, "Zeltar-Qt", 0, 0},
    {ChainType::TESTNET, "Zeltar-Qt-testnet", 70, 30},
    {ChainType::TESTNET4, "Zeltar-Qt-testnet4", 70, 30},
    {ChainType::SIGNET, "Zeltar-Qt-signet", 35, 15},
    {ChainType::REGTEST, "Zeltar-Qt-regtest", 160, 30},
}};

constexpr int TRAY_AND_WINDOW_ICON_SIZE{256};

} // namespace

NetworkStyle::NetworkStyle(const QString& application_name, int hue_shift, int saturation_reduction, const std::string& title_text)
    : m_application_name{application_name},
      m_title_suffix{title_text.empty() ? QString{} : QCoreApplication::translate("SplashScreen", title_text.c_str())}
{
    QPixmap pixmap{QStringLiteral(":/icons/zeltar")};
    if (hue_shift != 0 && saturation_reduction != 0) {
        // Straight (not premultiplied) ARGB, so that each pixel reads as its colour and alpha.
        QImage image{pixmap.toImage().convertToFormat(QImage::Format_ARGB32)};
        for (int y{0}; y < image.height(); ++y) {
            // ARGB32 stores each pixel as one QRgb, so the line can be read and overwritten in
            // place through this pointer.
            auto* line{reinterpret_cast<QRgb*>(image.scanLine(y))};
            for (int x{0}; x < image.width(); ++x) {
                // Kept separately because QColor::fromRgb ignores the alpha and yields an opaque
                // colour; without it the icon's transparent parts would turn solid.
                const int alpha{qAlpha(line[x])};
                QColor colour{QColor::fromRgb(line[x])};
                int hue{0};
                int saturation{0};
                int lightness{0};
                colour.getHsl(&hue, &saturation, &lightness);
                hue += hue_shift;
                // With a reduction of 30, a saturation of 100 becomes 70, while 30 or less stays
                // as it is, so the value never drops below zero.
                if (saturation > saturation_reduction) saturation -= saturation_reduction;
                // The remainder wraps the hue round the colour circle: 330 shifted by 70 is 400,
                // which becomes 40.
                colour.setHsl(hue % 360, saturation, lightness, alpha);
                line[x] = colour.rgba();
            }
        }
        pixmap.convertFromImage(image);
    }
    m_application_icon = QIcon(pixmap);
    m_tray_and_window_icon = QIcon(pixmap.scaled(TRAY_AND_WINDOW_ICON_SIZE, TRAY_AND_WINDOW_ICON_SIZE, Qt::IgnoreAspectRatio, Qt::FastTransformation));
}

const NetworkStyle* NetworkStyle::forChain(ChainType chain)
{
    // The main chain gets an empty title, which the constructor turns into an empty suffix without
    // looking up a translation.
    const std::string title_text{chain == ChainType::MAIN ? std::string{} : tinyformat::FormatToString("[%s]", ChainTypeName(chain))};
    for (const NetworkStyleRow& row : NETWORK_STYLES) {
        if (row.chain == chain) {
            return new NetworkStyle(QString::fromLatin1(row.application_name), row.hue_shift, row.saturation_reduction, title_text);
        }
    }
    return nullptr;
}
