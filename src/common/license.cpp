#include <common/license.h>

#include <clientversion.h>
#include <tinyformat.h>
#include <util/translation.h>
#include <zeltar-build-config.h>

namespace {

constexpr const char* LICENSE_FILE_NAME{"COPYING"};
constexpr const char* LICENSE_URL{"https://opensource.org/license/mit"};

/**
 * The translated template formatted with the arguments. A translation whose placeholders do not
 * fit the arguments must not stop the program: the untranslated template is used instead.
 */
template <typename... Args>
std::string FormatTranslated(util::ConstevalFormatString<sizeof...(Args)> text, const Args&... args)
{
    const std::string translated{util::TranslatableLiteral{text.fmt, &g_translation_hook}.Translate()};
    try {
        return tinyformat::FormatToString(translated.c_str(), args...);
    } catch (const tinyformat::format_error&) {
        return tinyformat::FormatToString(text, args...);
    }
}

std::string InAngleBrackets(const std::string& address)
{
    return "<" + address + ">";
}

} // namespace

std::string BuildHolderLines(const std::string& prefix)
{
    const std::string holder{FormatTranslated("The %s developers", PACKAGE_FULL_NAME)};
    std::string lines{prefix + holder};
    // A translation that loses the name must not lose the credit.
    if (holder.find(PACKAGE_FULL_NAME) == std::string::npos) {
        lines += "\n" + prefix + "The " + std::string{PACKAGE_FULL_NAME} + " developers";
    }
    return lines;
}

std::string BuildLicenseInfo()
{
    const std::string copyright{FormatTranslated("Copyright (C) %i-%i", COPYRIGHT_YEAR_FIRST, COPYRIGHT_YEAR_LAST)};
    return BuildHolderLines(copyright + " ") +
           "\n\n" +
           FormatTranslated("Please contribute if you find %s useful. Visit %s for further information about the software.", PACKAGE_FULL_NAME,
                            InAngleBrackets(PACKAGE_URL)) +
           "\n" +
           FormatTranslated("The source code is available from %s.", InAngleBrackets(PACKAGE_SOURCE_URL)) +
           "\n\n" +
           FormatTranslated("This software comes without any warranty; use it at your own risk.") +
           "\n" +
           FormatTranslated("Released under the MIT licence: see the file %s or %s.", LICENSE_FILE_NAME, InAngleBrackets(LICENSE_URL)) +
           "\n";
}
