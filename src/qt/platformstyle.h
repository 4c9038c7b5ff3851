// The look-and-feel switches of the platform the GUI is styled for, chosen once at start from
// -uiplatform. Created by the application object, which owns it; the windows read it only.
#ifndef ZELTAR_QT_PLATFORMSTYLE_H
#define ZELTAR_QT_PLATFORMSTYLE_H

#include <QIcon>
#include <QString>

class PlatformStyle
{
public:
    /** A new style for "macosx", "windows" or "other" (case-sensitive), owned by the caller; null for any other name. */
    static PlatformStyle* create(const QString& platformName);

    const QString& name() const { return m_name; }
    bool imagesOnButtons() const { return m_images_on_buttons; }
    bool colorizesIcons() const { return m_colorizes_icons; }
    bool usesExtraSpacing() const { return m_uses_extra_spacing; }
    /** The icon of the file; recolouring for the styles that colour their icons is still to come. */
    QIcon singleColorIconFromFile(const QString& filename) const;

private:
    PlatformStyle(const QString& name, bool images_on_buttons, bool colorizes_icons, bool uses_extra_spacing);

    QString m_name;
    bool m_images_on_buttons;
    bool m_colorizes_icons;
    bool m_uses_extra_spacing;
};

#endif // ZELTAR_QT_PLATFORMSTYLE_H
