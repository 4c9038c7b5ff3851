// The look-and-feel switches of the platform the GUI is styled for, chosen once at start from
// -uiplatform, and the icon helpers that recolour line-art icons for the current palette.
// Created by the application object, which owns it; the windows read it only, on the GUI thread
// (the colours come from the application palette at each call).
#ifndef ZELTAR_QT_PLATFORMSTYLE_H
#define ZELTAR_QT_PLATFORMSTYLE_H

#include <QColor>
#include <QIcon>
#include <QImage>
#include <QString>

/**
 * The style of -uiplatform's default: "other" tints the icons to the desktop's palette, which on
 * this build's desktops may be dark; "windows" keeps them black.
 */
inline constexpr const char* DEFAULT_UI_PLATFORM{"other"};

/** Converts the image to 32-bit ARGB; every pixel keeps its alpha and takes the colour's RGB (never its alpha). */
void FlattenImageToColor(QImage& image, const QColor& colour);
/** One flattened pixmap per size the icon offers in the normal mode and off state. */
QIcon FlattenIconToColor(const QIcon& icon, const QColor& colour);

class PlatformStyle
{
public:
    /** A new style for "macosx", "windows" or "other" (case-sensitive), owned by the caller; null for any other name. */
    static PlatformStyle* create(const QString& platformName);

    const QString& name() const { return m_name; }
    bool imagesOnButtons() const { return m_images_on_buttons; }
    bool colorizesIcons() const { return m_colorizes_icons; }
    bool usesExtraSpacing() const { return m_uses_extra_spacing; }
    /**
     * The icon colour: with colorizesIcons, the palette's highlight or highlighted-text colour,
     * whichever is nearer the window text in lightness (highlighted text on a tie), or the window
     * text itself when that choice has less than 3:1 contrast with the window; else black.
     */
    QColor singleColor() const;
    /** The palette's window-text colour. */
    QColor textColor() const;
    /** The image of the file, in the single colour with colorizesIcons. */
    QImage singleColorImage(const QString& filename) const;
    /** The icon in the single colour with colorizesIcons, else a copy. */
    QIcon singleColorIcon(const QIcon& icon) const;
    /** The icon of the file, in the single colour with colorizesIcons. */
    QIcon singleColorIconFromFile(const QString& filename) const;
    /** The icon in the text colour, whatever the style. */
    QIcon textColorIcon(const QIcon& icon) const;
    /** The icon in the text colour with colorizesIcons, else unchanged. */
    QIcon textColoredIcon(const QIcon& icon) const;

private:
    PlatformStyle(const QString& name, bool images_on_buttons, bool colorizes_icons, bool uses_extra_spacing);

    QString m_name;
    bool m_images_on_buttons;
    bool m_colorizes_icons;
    bool m_uses_extra_spacing;
};

#endif // ZELTAR_QT_PLATFORMSTYLE_H
