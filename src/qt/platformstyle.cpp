// The platform table behind -uiplatform.
#include <qt/platformstyle.h>

#include <array>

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

QIcon PlatformStyle::singleColorIconFromFile(const QString& filename) const
{
    return QIcon(filename);
}
