/*
 * Compares the licence text with exact strings, first untranslated and then with translations
 * installed through the global hook. The expected text is put together from build constants, so a
 * new year or address needs no change here.
 */
#include <common/license.h>

#include <util/translation.h>
#include <zeltar-build-config.h>

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace {

const std::string YEARS{std::to_string(COPYRIGHT_YEAR_FIRST) + "-" + std::to_string(COPYRIGHT_YEAR_LAST)};
const std::string BODY{
    "Please contribute if you find Zeltar Core useful. Visit <" PACKAGE_URL "> for further information about the software.\n"
    "The source code is available from <" PACKAGE_SOURCE_URL ">.\n"
    "\n"
    "This software comes without any warranty; use it at your own risk.\n"
    "Released under the MIT licence: see the file COPYING or <https://opensource.org/license/mit>.\n"};

/** Installs a translation table for one scope. */
class TranslationScope
{
public:
    explicit TranslationScope(std::map<std::string, std::string> table) : m_table{std::move(table)}
    {
        // The hook captures this, so the object must stay where it is while installed. Texts
        // missing from the table come back unchanged.
        g_translation_hook = [this](const char* text) {
            const auto it{m_table.find(text)};
            return it == m_table.end() ? std::string{text} : it->second;
        };
    }
    // Clears the hook instead of restoring an earlier one, so scopes must not be nested.
    ~TranslationScope() { g_translation_hook = nullptr; }

private:
    std::map<std::string, std::string> m_table;
};

TEST(LicenseInfo, UntranslatedTextHasOneHolderLine)
{
    EXPECT_EQ(BuildLicenseInfo(), "Copyright (C) " + YEARS + " The Zeltar Core developers\n\n" + BODY);
    EXPECT_EQ(BuildHolderLines("> "), "> The Zeltar Core developers");
}

TEST(LicenseInfo, TranslationThatLosesTheNameAddsTheFixedHolderLine)
{
    // The precision in %.6s cuts "Zeltar Core" to "Zeltar". The full name is then missing, and a
    // second, fixed holder line is expected.
    TranslationScope scope{{
        {"Copyright (C) %i-%i", "Urheberrecht (C) %i-%i"},
        {"The %s developers", "Die Entwickler von %.6s"},
    }};
    EXPECT_EQ(BuildLicenseInfo(), "Urheberrecht (C) " + YEARS + " Die Entwickler von Zeltar\nUrheberrecht (C) " + YEARS + " The Zeltar Core developers\n\n" + BODY);
}

TEST(LicenseInfo, TranslationThatDoesNotFitItsArgumentsFallsBackToTheOriginal)
{
    // One translation has two placeholders for a single argument, the other has none; both must
    // give way to the original.
    TranslationScope scope{{
        {"The source code is available from %s.", "Quelltext: %s und %s."},
        {"The %s developers", "Die Entwickler"},
    }};
    EXPECT_EQ(BuildLicenseInfo(), "Copyright (C) " + YEARS + " The Zeltar Core developers\n\n" + BODY);
}

} // namespace
