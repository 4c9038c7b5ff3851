// Message texts and small tables that several subsystems share, so one condition is worded
// the same way everywhere: fee-estimate reasons and modes, PSBT and transaction errors, and bad
// option values. Read-only after first use; any thread may call them.
#ifndef ZELTAR_COMMON_MESSAGES_H
#define ZELTAR_COMMON_MESSAGES_H

#include <common/types.h>
#include <util/fees.h>
#include <util/translation.h>

#include <string>
#include <utility>
#include <vector>

namespace common {

/** The mode names in the order of every list and help text. */
const std::vector<std::pair<std::string, FeeEstimateMode>>& FeeModeTable();

/** "Unknown" for a value the table lacks. */
std::string FeeReasonText(FeeReason reason);
/** Matches a mode name ignoring ASCII letter case; out is left alone when nothing matches. */
bool ParseFeeEstimateMode(const std::string& mode_text, FeeEstimateMode& out);
/** The mode's help text; default_mode_text fills the "unset" entry. */
std::string FeeModeExplanation(const std::pair<std::string, FeeEstimateMode>& mode, const std::string& default_mode_text);
/** The names joined by ", ", then every mode's help text. */
std::string FeeModesHelpText(const std::string& default_mode_text);
std::string JoinFeeModeNames(const std::string& separator);
std::string InvalidEstimateModeMessage();

bilingual_str PSBTErrorText(PSBTError error);
bilingual_str TransactionErrorText(TransactionError error);

bilingual_str CannotResolveAddressMessage(const std::string& option_name, const std::string& address);
bilingual_str InvalidPortMessage(const std::string& option_name, const std::string& value);
bilingual_str InvalidAmountMessage(const std::string& option_name, const std::string& value);
bilingual_str VeryHighOptionMessage(const std::string& option_name);

} // namespace common

#endif // ZELTAR_COMMON_MESSAGES_H
