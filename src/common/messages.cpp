#include <common/messages.h>

#include <tinyformat.h>
#include <util/check.h>
#include <util/strencodings.h>

#include <map>

namespace common {
namespace {

const std::map<FeeReason, std::string>& FeeReasonNames()
{
    static const std::map<FeeReason, std::string> names{
        {FeeReason::NONE, "None"},
        {FeeReason::HALF_ESTIMATE, "Half Target 60% Threshold"},
        {FeeReason::FULL_ESTIMATE, "Target 85% Threshold"},
        {FeeReason::DOUBLE_ESTIMATE, "Double Target 95% Threshold"},
        {FeeReason::CONSERVATIVE, "Conservative Double Target longer horizon"},
        {FeeReason::MEMPOOL_MIN, "Mempool Min Fee"},
        {FeeReason::FALLBACK, "Fallback fee"},
        {FeeReason::REQUIRED, "Minimum Required Fee"},
    };
    return names;
}

} // namespace

const std::vector<std::pair<std::string, FeeEstimateMode>>& FeeModeTable()
{
    static const std::vector<std::pair<std::string, FeeEstimateMode>> table{
        {"unset", FeeEstimateMode::UNSET},
        {"economical", FeeEstimateMode::ECONOMICAL},
        {"conservative", FeeEstimateMode::CONSERVATIVE},
    };
    return table;
}

std::string FeeReasonText(FeeReason reason)
{
    const auto& names{FeeReasonNames()};
    const auto it{names.find(reason)};
    return it == names.end() ? std::string{"Unknown"} : it->second;
}

bool ParseFeeEstimateMode(const std::string& mode_text, FeeEstimateMode& out)
{
    const std::string wanted{AsciiToUpper(mode_text)};
    for (const auto& [name, mode] : FeeModeTable()) {
        if (AsciiToUpper(name) == wanted) {
            out = mode;
            return true;
        }
    }
    return false;
}

std::string FeeModeExplanation(const std::pair<std::string, FeeEstimateMode>& mode, const std::string& default_mode_text)
{
    switch (mode.second) {
    case FeeEstimateMode::UNSET:
        return tinyformat::FormatToString("%s means no mode set (%s). \n", mode.first, default_mode_text);
    case FeeEstimateMode::ECONOMICAL:
        return tinyformat::FormatToString("%s estimates use a shorter time horizon, making them more\nresponsive to short-term drops in the prevailing fee market. This mode\npotentially returns a lower fee rate estimate.\n", mode.first);
    case FeeEstimateMode::CONSERVATIVE:
        return tinyformat::FormatToString("%s estimates use a longer time horizon, making them\nless responsive to short-term drops in the prevailing fee market. This mode\npotentially returns a higher fee rate estimate.\n", mode.first);
    }
    FailAssertion(std::source_location::current(), "false");
}

std::string FeeModesHelpText(const std::string& default_mode_text)
{
    std::string explanations;
    for (const auto& mode : FeeModeTable()) explanations += FeeModeExplanation(mode, default_mode_text);
    return tinyformat::FormatToString("%s \n%s", JoinFeeModeNames(", "), explanations);
}

std::string JoinFeeModeNames(const std::string& separator)
{
    std::string joined;
    for (const auto& [name, mode] : FeeModeTable()) {
        if (!joined.empty()) joined += separator;
        joined += name;
    }
    return joined;
}

std::string InvalidEstimateModeMessage()
{
    return "Invalid estimate_mode parameter, must be one of: \"" + JoinFeeModeNames("\", \"") + "\"";
}

bilingual_str PSBTErrorText(PSBTError error)
{
    switch (error) {
    case PSBTError::MISSING_INPUTS: return UntranslatedText("Inputs missing or spent");
    case PSBTError::SIGHASH_MISMATCH: return UntranslatedText("Specified sighash value does not match value stored in PSBT");
    case PSBTError::EXTERNAL_SIGNER_NOT_FOUND: return UntranslatedText("External signer not found");
    case PSBTError::EXTERNAL_SIGNER_FAILED: return UntranslatedText("External signer failed to sign");
    case PSBTError::UNSUPPORTED: return UntranslatedText("Signer does not support PSBT");
    case PSBTError::INCOMPLETE: return UntranslatedText("Input needs additional signatures or other data");
    case PSBTError::OK: return UntranslatedText("No errors");
    }
    FailAssertion(std::source_location::current(), "false");
}

bilingual_str TransactionErrorText(TransactionError error)
{
    switch (error) {
    case TransactionError::OK: return UntranslatedText("No error");
    case TransactionError::MISSING_INPUTS: return UntranslatedText("Inputs missing or spent");
    case TransactionError::ALREADY_IN_UTXO_SET: return UntranslatedText("Transaction outputs already in utxo set");
    case TransactionError::MEMPOOL_REJECTED: return UntranslatedText("Transaction rejected by mempool");
    case TransactionError::MEMPOOL_ERROR: return UntranslatedText("Mempool internal error");
    case TransactionError::MAX_FEE_EXCEEDED: return UntranslatedText("Fee exceeds maximum configured by user (e.g. -maxtxfee, maxfeerate)");
    case TransactionError::MAX_BURN_EXCEEDED: return UntranslatedText("Unspendable output exceeds maximum configured by user (maxburnamount)");
    case TransactionError::INVALID_PACKAGE: return UntranslatedText("Transaction rejected due to invalid package");
    case TransactionError::PARENT_IN_MEMPOOL: return UntranslatedText("A transaction the inputs depend on is in the mempool, unpaid for");
    }
    FailAssertion(std::source_location::current(), "false");
}

bilingual_str CannotResolveAddressMessage(const std::string& option_name, const std::string& address)
{
    return tinyformat::FormatBilingual("Cannot resolve -%s address: '%s'", option_name, address);
}

bilingual_str InvalidPortMessage(const std::string& option_name, const std::string& value)
{
    return tinyformat::FormatBilingual("Invalid port specified in %s: '%s'", option_name, value);
}

bilingual_str InvalidAmountMessage(const std::string& option_name, const std::string& value)
{
    return tinyformat::FormatBilingual("Invalid amount for -%s=<amount>: '%s'", option_name, value);
}

bilingual_str VeryHighOptionMessage(const std::string& option_name)
{
    return tinyformat::FormatBilingual("%s is set very high!", option_name);
}

} // namespace common
