/*
 * Checks the text form of a chainstate role: an unvalidated one reads "assumedvalid" whatever its
 * historical flag, and only for a validated one does that flag choose between "background" and
 * "normal".
 */
#include <kernel/chainstate_role.h>

#include <tinyformat.h>

#include <gtest/gtest.h>

namespace {

TEST(ChainstateRole, TextDependsOnValidatedFirst)
{
    struct Case {
        bool validated;
        bool historical;
        const char* text;
    };
    const Case cases[] = {
        {false, false, "assumedvalid"},
        {false, true, "assumedvalid"},
        {true, true, "background"},
        {true, false, "normal"},
    };
    for (const Case& c : cases) {
        const kernel::ChainstateRole role{c.validated, c.historical};
        EXPECT_EQ(kernel::ChainstateRoleText(role), c.text);
        EXPECT_EQ(tinyformat::FormatToString("%s", role), c.text); // the stream form log lines use
    }
}

} // namespace
