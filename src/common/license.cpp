#include <common/license.h>

#include <clientversion.h>
#include <tinyformat.h>
#include <util/translation.h>
#include <zeltar-build-config.h>

namespace {

constexpr const char* LICENSE_FILE_NAME{"COPYING"};
constexpr const char* LICENSE_URL{"https://opensource.org/license/mit"};

std::string Translate(const char* text)
{
    return util::TranslatableLiteral{text, &g_translation_hook}.Translate();
}

std::string InAngleBrackets(const std::string& address)
{
    return "<" + address + ">";
}

} // namespace

std::string BuildHolderLines(const std::string& prefix)
{
    const std::string holder{tinyformat::FormatToString(Translate("The %s developers").c_str(), PACKAGE_FULL_NAME)};
    std::string lines{prefix + holder};
    // A translation that loses the name must not lose the credit.
    if (holder.find(PACKAGE_FULL_NAME) == std::string::npos) {
        lines += "\n" + prefix + "The " + std::string{PACKAGE_FULL_NAME} + " developers";
    }
    return lines;
}

std::string BuildLicenseInfo()
{
    const std::string copyright{tinyformat::FormatToString(Translate("Copyright (C) %i-%i").c_str(), COPYRIGHT_YEAR_FIRST, COPYRIGHT_YEAR_LAST)};
    return BuildHolderLines(copyright + " ") +
           "\n\n" +
           tinyformat::FormatToString(Translate("Please contribute if you find %s useful. Visit %s for further information about the software.").c_str(),
                                      PACKAGE_FULL_NAME, InAngleBrackets(PACKAGE_URL)) +
           "\n" +
           tinyformat::FormatToString(Translate("The source code is available from %s.").c_str(), InAngleBrackets(PACKAGE_SOURCE_URL)) +
           "\n\n" +
           Translate("This software comes without any warranty; use it at your own risk.") +
           "\n" +
           tinyformat::FormatToString(Translate("Released under the MIT licence: see the file %s or %s.").c_str(), LICENSE_FILE_NAME, InAngleBrackets(LICENSE_URL)) +
           "\n";
}
