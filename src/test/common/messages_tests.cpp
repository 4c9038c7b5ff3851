/*
 * Pins the user-visible texts for fee reasons, transaction errors, fee estimate modes and bad
 * option values. Enum values are made from plain integers, which ties each text to its number and
 * lets out-of-range values be tried. The last test installs the global translation hook, builds
 * its messages while it is active and removes it before comparing them.
 */
#include <common/messages.h>

#include <util/translation.h>

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace {

using common::PSBTError;

TEST(CommonMessages, FeeReasonNames)
{
    // The last named reason is 7, so 8 and -1 probe just past either end and must give "Unknown"
    // instead of failing.
    const std::vector<std::pair<int, std::string>> cases{
        {0, "None"},
        {1, "Half Target 60% Threshold"},
        {2, "Target 85% Threshold"},
        {3, "Double Target 95% Threshold"},
        {4, "Conservative Double Target longer horizon"},
        {5, "Mempool Min Fee"},
        {6, "Fallback fee"},
        {7, "Minimum Required Fee"},
        {8, "Unknown"},
        {-1, "Unknown"},
    };
    for (const auto& [value, text] : cases) {
        EXPECT_EQ(common::FeeReasonText(static_cast<FeeReason>(value)), text) << value;
    }
}

TEST(CommonMessages, ErrorTextsAreUntranslatedAndDistinguishTheSuccesses)
{
    // The position in the list is the enum value, so the order matters: index 6 is the PSBT
    // success, "No errors". A new error needs its text at the matching position.
    const std::vector<std::string> psbt{
        "Inputs missing or spent",
        "Specified sighash value does not match value stored in PSBT",
        "External signer not found",
        "External signer failed to sign",
        "Signer does not support PSBT",
        "Input needs additional signatures or other data",
        "No errors",
    };
    for (size_t i{0}; i < psbt.size(); ++i) {
        EXPECT_EQ(common::PSBTErrorText(static_cast<PSBTError>(i)), UntranslatedText(psbt[i])) << i;
    }
    // Here success comes first, at index 0, and reads "No error" in the singular, which keeps it
    // apart from the PSBT text.
    const std::vector<std::string> transaction{
        "No error",
        "Inputs missing or spent",
        "Transaction outputs already in utxo set",
        "Transaction rejected by mempool",
        "Mempool internal error",
        "Fee exceeds maximum configured by user (e.g. -maxtxfee, maxfeerate)",
        "Unspendable output exceeds maximum configured by user (maxburnamount)",
        "Transaction rejected due to invalid package",
        "A transaction the inputs depend on is in the mempool, unpaid for",
    };
    for (size_t i{0}; i < transaction.size(); ++i) {
        EXPECT_EQ(common::TransactionErrorText(static_cast<TransactionError>(i)), UntranslatedText(transaction[i])) << i;
    }
    // The value 7 is one past the last PSBT error. Unlike an unknown fee reason it stops the
    // program, so the call runs in a death test's child process.
    EXPECT_DEATH(common::PSBTErrorText(static_cast<PSBTError>(7)), "Assertion `false' failed");
}

TEST(CommonMessages, FeeEstimateModes)
{
    const std::vector<std::pair<std::string, FeeEstimateMode>> accepted{
        {"unset", FeeEstimateMode::UNSET},
        {"ECONOMICAL", FeeEstimateMode::ECONOMICAL},
        {"Conservative", FeeEstimateMode::CONSERVATIVE},
        {"eCoNoMiCaL", FeeEstimateMode::ECONOMICAL},
    };
    for (const auto& [text, mode] : accepted) {
        FeeEstimateMode out{FeeEstimateMode::UNSET};
        // The output starts at a value other than the expected one, so a parser that succeeds
        // without assigning is caught. For "unset" it starts as CONSERVATIVE, for the others as
        // UNSET.
        if (mode == FeeEstimateMode::UNSET) out = FeeEstimateMode::CONSERVATIVE;
        EXPECT_TRUE(common::ParseFeeEstimateMode(text, out)) << text;
        EXPECT_EQ(out, mode) << text;
    }
    // Names match in any letter case but must match as a whole: spaces, a line feed, a shortened
    // name and an empty text are all refused. The output must keep the value it had before the
    // call.
    for (const std::string text : {" economical", "economical ", "econ", "", "unset\n"}) {
        FeeEstimateMode out{FeeEstimateMode::CONSERVATIVE};
        EXPECT_FALSE(common::ParseFeeEstimateMode(text, out)) << text;
        EXPECT_EQ(out, FeeEstimateMode::CONSERVATIVE) << text;
    }

    EXPECT_EQ(common::InvalidEstimateModeMessage(), "Invalid estimate_mode parameter, must be one of: \"unset\", \"economical\", \"conservative\"");
    EXPECT_EQ(common::JoinFeeModeNames("|"), "unset|economical|conservative");
    // The argument appears in parentheses after "no mode set", so callers can state their own
    // default.
    EXPECT_EQ(common::FeeModesHelpText("economical for RPCs"),
              "unset, economical, conservative \n"
              "unset means no mode set (economical for RPCs). \n"
              "economical estimates use a shorter time horizon, making them more\nresponsive to short-term drops in the prevailing fee market. This mode\npotentially returns a lower fee rate estimate.\n"
              "conservative estimates use a longer time horizon, making them\nless responsive to short-term drops in the prevailing fee market. This mode\npotentially returns a higher fee rate estimate.\n");
}

TEST(CommonMessages, OptionValueMessagesTranslateThroughTheHook)
{
    // The dash depends on the message: the address and amount texts add it themselves and take
    // "proxy" or "maxtxfee", while the port and very high texts take the name with its dash.
    EXPECT_EQ(common::CannotResolveAddressMessage("proxy", "a:b"), UntranslatedText("Cannot resolve -proxy address: 'a:b'"));
    EXPECT_EQ(common::InvalidPortMessage("-port", "x"), UntranslatedText("Invalid port specified in -port: 'x'"));
    EXPECT_EQ(common::InvalidAmountMessage("maxtxfee", "y"), UntranslatedText("Invalid amount for -maxtxfee=<amount>: 'y'"));
    EXPECT_EQ(common::VeryHighOptionMessage("-maxtxfee"), UntranslatedText("-maxtxfee is set very high!"));

    const std::map<std::string, std::string> translations{
        {"Cannot resolve -%s address: '%s'", "Adresse von -%s nicht auflösbar: '%s'"},
        {"Invalid port specified in %s: '%s'", "Ungültiger Port in %s: '%s'"},
        {"Invalid amount for -%s=<amount>: '%s'", "Ungültiger Betrag für -%s=<amount>: '%s'"},
        {"%s is set very high!", "%s ist sehr hoch!"},
    };
    // The lookup uses the format string before its arguments are filled in, so the table keys must
    // equal those formats exactly. The table is captured by reference and has to outlive the hook.
    g_translation_hook = [&](const char* text) {
        const auto it{translations.find(text)};
        return it == translations.end() ? std::string{text} : it->second;
    };
    const bilingual_str resolve{common::CannotResolveAddressMessage("proxy", "a:b")};
    const bilingual_str port{common::InvalidPortMessage("-port", "x")};
    const bilingual_str amount{common::InvalidAmountMessage("maxtxfee", "y")};
    const bilingual_str high{common::VeryHighOptionMessage("-maxtxfee")};
    // Removed before the comparisons, so the hook cannot outlast the local table it refers to.
    g_translation_hook = nullptr;

    // The first half stays in English with the hook active; the second holds the translation with
    // the same arguments filled in.
    EXPECT_EQ(resolve, (bilingual_str{"Cannot resolve -proxy address: 'a:b'", "Adresse von -proxy nicht auflösbar: 'a:b'"}));
    EXPECT_EQ(port, (bilingual_str{"Invalid port specified in -port: 'x'", "Ungültiger Port in -port: 'x'"}));
    EXPECT_EQ(amount, (bilingual_str{"Invalid amount for -maxtxfee=<amount>: 'y'", "Ungültiger Betrag für -maxtxfee=<amount>: 'y'"}));
    EXPECT_EQ(high, (bilingual_str{"-maxtxfee is set very high!", "-maxtxfee ist sehr hoch!"}));
}

} // namespace
