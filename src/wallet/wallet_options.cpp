// How a wallet takes its spending and notification settings from the node's options (read once,
// right after the object is built), and the rule that picks the output type of change.
#include <wallet/wallet.h>

#include <common/args.h>
#include <common/messages.h>
#include <util/check.h>
#include <util/moneystr.h>
#include <util/translation.h>
#include <wallet/walletutil.h>

#include <algorithm>
#include <optional>
#include <string>
#include <variant>

namespace wallet {

namespace {

// Amounts above these warn; exactly the limit does not.
constexpr CAmount HIGH_FEE_PER_K{1'000'000};
// Compared with the whole -maxapsfee amount, which is stored as a plain sum and not turned into a
// rate as the per-K limit's options are.
constexpr CAmount HIGH_APS_FEE{10'000};
constexpr CAmount HIGH_MAX_TX_FEE{100'000'000};

/** "<name> is set very high!", an untranslated space, then the explanation. */
bilingual_str HighValueWarning(const std::string& dashed_name, const util::TranslatableLiteral& explanation)
{
    const bilingual_str head{common::VeryHighOptionMessage(dashed_name)};
    return util::ConcatTranslated(bilingual_str{head.original + " ", head.translated + " "}, explanation);
}

util::TranslatableLiteral Translatable(const char* text) { return {text, &g_translation_hook}; }

/** Empty means the option was not given or named no type; set means the text was unknown. */
std::optional<std::string> ReadOutputType(const ArgsManager& args, std::string_view name, std::optional<OutputType>& out)
{
    // An option that is absent and one given with an empty value both arrive here as empty text,
    // so neither is an error.
    const std::string text{args.GetOptionStringOr(name, "")};
    if (text.empty()) return std::nullopt;
    const std::optional<OutputType> parsed{ParseOutputType(text)};
    // The raw text goes back to the caller, which puts it in its error message; out keeps the
    // value it had.
    if (!parsed) return text;
    out = parsed;
    return std::nullopt;
}

} // namespace

// Stops at the first option it refuses: error is set and false returned, while settings taken from
// earlier options are already in the wallet. Warnings are only appended and do not stop the load.
// An option that is not given mostly leaves the member's present value; the block of plain flags
// and numbers near the end writes its own defaults instead.
bool CWallet::LoadWalletArgs(const std::shared_ptr<CWallet>& wallet, const WalletContext& context, bilingual_str& error, std::vector<bilingual_str>& warnings)
{
    // The options must be there, while context.chain may be null: the two relay fee checks below
    // are skipped then.
    const ArgsManager& args{*Assert(context.args)};
    CWallet& w{*wallet};

    std::optional<OutputType> address_type;
    if (const auto unknown{ReadOutputType(args, "-addresstype", address_type)}) {
        error = tinyformat::FormatBilingual("Unknown address type '%s'", *unknown);
        return false;
    }
    if (address_type) w.m_address_type = *address_type;

    // Parsed straight into the member, because an empty change type is a valid state:
    // ChooseChangeType takes it as leave to decide from the recipients.
    if (const auto unknown{ReadOutputType(args, "-changetype", w.m_change_type)}) {
        error = tinyformat::FormatBilingual("Unknown change type '%s'", *unknown);
        return false;
    }

    if (const auto text{args.GetOptionString("-mintxfee")}) {
        const std::optional<CAmount> amount{ParseAmount(*text)};
        if (!amount) {
            error = common::InvalidAmountMessage("mintxfee", *text);
            return false;
        }
        // A high amount only warns; it is still stored below.
        if (*amount > HIGH_FEE_PER_K) {
            warnings.push_back(HighValueWarning("-mintxfee", Translatable("This is the minimum transaction fee you pay on every transaction.")));
        }
        w.m_min_tx_feerate = CFeeRate{*amount};
    }

    if (const auto text{args.GetOptionString("-maxapsfee")}) {
        // Matched as exact text before any parsing, so -1 is stored as a marker and passes neither
        // the amount parser nor the high-value check.
        if (*text == "-1") {
            w.m_max_partial_spend_avoidance_fee = -1;
        } else {
            const std::optional<CAmount> amount{ParseAmount(*text)};
            if (!amount) {
                error = common::InvalidAmountMessage("maxapsfee", *text);
                return false;
            }
            if (*amount > HIGH_APS_FEE) {
                warnings.push_back(HighValueWarning("-maxapsfee", Translatable("This is the maximum transaction fee you pay (in addition to the normal fee) to prioritize partial spend avoidance over regular coin selection.")));
            }
            w.m_max_partial_spend_avoidance_fee = *amount;
        }
    }

    if (const auto text{args.GetOptionString("-fallbackfee")}) {
        const std::optional<CAmount> amount{ParseAmount(*text)};
        if (!amount) {
            error = tinyformat::FormatBilingual("Invalid amount for %s=<amount>: '%s'", "-fallbackfee", *text);
            return false;
        }
        if (*amount > HIGH_FEE_PER_K) {
            warnings.push_back(HighValueWarning("-fallbackfee", Translatable("This is the transaction fee you may pay when fee estimates are not available.")));
        }
        // With -fallbackfee=0 the rate stored here is zero, which makes the flag set after this
        // block false.
        w.m_fallback_feerate = CFeeRate{*amount};
    }
    // Also without the option: the fallback is off exactly when its rate is zero.
    w.m_fallback_fee_allowed = w.m_fallback_feerate.GetFeePerK() != 0;

    if (const auto text{args.GetOptionString("-discardfee")}) {
        const std::optional<CAmount> amount{ParseAmount(*text)};
        if (!amount) {
            error = tinyformat::FormatBilingual("Invalid amount for %s=<amount>: '%s'", "-discardfee", *text);
            return false;
        }
        if (*amount > HIGH_FEE_PER_K) {
            warnings.push_back(HighValueWarning("-discardfee", Translatable("This is the transaction fee you may discard if change is smaller than dust at this level")));
        }
        w.m_discard_feerate = CFeeRate{*amount};
    }

    if (const auto text{args.GetOptionString("-maxtxfee")}) {
        const std::optional<CAmount> amount{ParseAmount(*text)};
        if (!amount) {
            error = common::InvalidAmountMessage("maxtxfee", *text);
            return false;
        }
        if (*amount > HIGH_MAX_TX_FEE) {
            warnings.push_back(tinyformat::FormatBilingual("%s is set very high! Fees this large could be paid on a single transaction.", "-maxtxfee"));
        }
        // A cap below the relay floor would leave every transaction stuck in the wallet.
        if (context.chain) {
            const CFeeRate relay{context.chain->minRelayFeeRate()};
            // The cap is a total for one transaction, but it is compared here as if it were a
            // rate, that is, as the fee of a transaction of 1000 virtual bytes. With a relay rate
            // of 1000 per kvB, a cap of 999 is refused and 1000 is accepted.
            if (CFeeRate{*amount} < relay) {
                error = tinyformat::FormatBilingual("Invalid amount for %s=<amount>: '%s' (must be at least the minrelay fee of %s to prevent stuck transactions)",
                                                    "-maxtxfee", *text, relay.ToString(FeeRateFormat::ZLT_KVB));
                return false;
            }
        }
        w.m_default_max_tx_fee = *amount;
    }

    if (const auto text{args.GetOptionString("-consolidatefeerate")}) {
        const std::optional<CAmount> amount{ParseAmount(*text)};
        if (!amount) {
            error = common::InvalidAmountMessage("consolidatefeerate", *text);
            return false;
        }
        w.m_consolidation_feerate = CFeeRate{*amount};
    }

    // This value comes from the node and not from a wallet option, so it is only reported: no
    // wallet setting changes and the load goes on.
    if (context.chain && context.chain->minRelayFeeRate().GetFeePerK() > HIGH_FEE_PER_K) {
        warnings.push_back(HighValueWarning("-minrelaytxfee", Translatable("The wallet will avoid paying less than the minimum relay fee.")));
    }

    w.m_tx_confirm_target = static_cast<unsigned int>(args.GetOptionIntOr<int64_t>("-txconfirmtarget", 6));
    w.m_spend_unconfirmed_change = args.GetOptionBoolOr("-spendzeroconfchange", true);
    w.m_signal_replaceable = args.GetOptionBoolOr("-walletrbf", true);
    const int64_t pool_size{args.GetOptionIntOr<int64_t>("-keypool", 1000)};
    // The two ends are treated differently: a size above the maximum fails the load, while one
    // below 1 is raised to 1 further down, so -keypool=0 and -keypool=-5 both give a pool of 1.
    if (pool_size > MAX_KEYPOOL_SIZE) {
        error = UntranslatedText("Invalid parameter, expected valid size.");
        return false;
    }
    w.m_address_pool_size = std::max<int64_t>(pool_size, 1);
    w.m_notify_tx_changed_script = args.GetOptionStringOr("-walletnotify", "");
    w.fBroadcastTransactions = args.GetOptionBoolOr("-walletbroadcast", true);
    return true;
}

// An explicit type wins, then a legacy wallet stays legacy, then change follows a recipient's type
// so that it stands out less among the outputs. Example: with BECH32M and BECH32 managers, paying
// one PKHash and one WitnessV0KeyHash gives BECH32; paying the PKHash alone matches no manager and
// falls through to BECH32M.
OutputType CWallet::ChooseChangeType(const std::optional<OutputType>& change_type, const std::vector<CRecipient>& recipients) const
{
    if (change_type) return *change_type;
    if (m_address_type == OutputType::LEGACY) return OutputType::LEGACY;

    // One recipient of a kind is enough to set its flag. A destination of another kind sets none,
    // and an empty list leaves the choice to the fallbacks at the end.
    bool any_taproot{false};
    bool any_witness_key_hash{false};
    bool any_script_hash{false};
    bool any_key_hash{false};
    for (const CRecipient& recipient : recipients) {
        any_taproot |= std::holds_alternative<WitnessV1Taproot>(recipient.destination);
        any_witness_key_hash |= std::holds_alternative<WitnessV0KeyHash>(recipient.destination);
        // A script hash does not show what it wraps; it is matched with P2SH_SEGWIT change because
        // both look alike as outputs.
        any_script_hash |= std::holds_alternative<ScriptHash>(recipient.destination);
        any_key_hash |= std::holds_alternative<PKHash>(recipient.destination);
    }

    std::lock_guard lock{cs_wallet};
    // A type counts only if the wallet has an internal manager for it, as change needs an address
    // from there.
    const auto has_change_manager{[this](OutputType type) { return m_internal_spk_managers.contains(type); }};
    // The order of these four tests is the precedence for mixed recipients: a single taproot
    // recipient outweighs any number of the others, provided the wallet has a BECH32M manager.
    if (has_change_manager(OutputType::BECH32M) && any_taproot) return OutputType::BECH32M;
    if (has_change_manager(OutputType::BECH32) && any_witness_key_hash) return OutputType::BECH32;
    if (has_change_manager(OutputType::P2SH_SEGWIT) && any_script_hash) return OutputType::P2SH_SEGWIT;
    if (has_change_manager(OutputType::LEGACY) && any_key_hash) return OutputType::LEGACY;
    // No recipient type could be matched, so the recipients no longer matter. Only the two bech32
    // types are tried here.
    if (has_change_manager(OutputType::BECH32M)) return OutputType::BECH32M;
    if (has_change_manager(OutputType::BECH32)) return OutputType::BECH32;
    // Reached without a manager for either bech32 type. This type is not checked against the
    // internal managers, so the result alone does not prove that one exists.
    return m_address_type;
}

} // namespace wallet
