/*
 * Checks how a literal is joined to a bilingual string on either side: the original half takes the
 * literal unchanged, the translated half takes what the literal's hook returns. Upper case stands
 * in for a translation, which makes the two halves easy to tell apart.
 */
#include <util/translation.h>

#include <gtest/gtest.h>

#include <cctype>
#include <string>

namespace {

using util::ConcatTranslated;
using util::TranslatableLiteral;

std::string UpperCase(const char* text)
{
    std::string upper{text};
    // std::toupper is undefined for negative values other than EOF, hence the cast to unsigned
    // char.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return upper;
}

TEST(ConcatTranslated, WithoutAHookBothHalvesGetTheLiteralAsItIs)
{
    // Fatal, because the expectations below hold only while the global hook is unset.
    ASSERT_FALSE(g_translation_hook);
    const bilingual_str error{"Error", "Error"};
    EXPECT_EQ(ConcatTranslated(error, TranslatableLiteral{": x", &g_translation_hook}), (bilingual_str{"Error: x", "Error: x"}));
    EXPECT_EQ(ConcatTranslated(TranslatableLiteral{"x: ", &g_translation_hook}, error), (bilingual_str{"x: Error", "x: Error"}));
}

TEST(ConcatTranslated, OnlyTheTranslatedHalfGoesThroughTheHook)
{
    const TranslateFn upper{UpperCase};
    const bilingual_str message{"a", "A"};
    EXPECT_EQ(ConcatTranslated(message, TranslatableLiteral{": b", &upper}), (bilingual_str{"a: b", "A: B"}));
    EXPECT_EQ(ConcatTranslated(TranslatableLiteral{": b", &upper}, message), (bilingual_str{": ba", ": BA"}));
}

TEST(ConcatTranslated, ALiteralWithoutAUsableHookIsItsOwnTranslation)
{
    const TranslateFn empty{};
    const bilingual_str message{"a", "A"};
    // A null pointer and a pointer to an empty hook must behave alike.
    for (const TranslateFn* hook : {static_cast<const TranslateFn*>(nullptr), &empty}) {
        EXPECT_EQ(ConcatTranslated(message, TranslatableLiteral{": b", hook}), (bilingual_str{"a: b", "A: b"}));
        EXPECT_EQ(ConcatTranslated(TranslatableLiteral{": b", hook}, message), (bilingual_str{": ba", ": bA"}));
    }
}

} // namespace
