// The wallet's start-up hook: its option table, its option interaction and the construction of the
// wallet loader. It uses nothing of the wallet library itself (the loader comes from the program's
// Init object), so it is built with the node's start-up, which calls it.
#include <walletinitinterface.h>

#include <common/args.h>
#include <consensus/amount.h>
#include <interfaces/chain.h>
#include <interfaces/init.h>
#include <interfaces/wallet.h>
#include <logging.h>
#include <node/context.h>
#include <node/interface_ui.h>
#include <outputtype.h>
#include <tinyformat.h>
#include <util/check.h>
#include <util/moneystr.h>
#include <util/translation.h>
#include <wallet/walletutil.h>

#include <array>
#include <memory>
#include <string>

namespace wallet {
namespace {

// Holds no data: the methods work on globalArgs or on what they are handed. The options have to be
// added before the arguments are parsed, and ParameterInteraction has to run before wallets load,
// since it can change -walletbroadcast.
class WalletInit : public WalletInitInterface
{
public:
    bool HasWalletSupport() const override { return true; }
    void AddWalletOptions(ArgsManager& argsman) const override;
    bool ParameterInteraction() const override;
    void Construct(node::NodeContext& node) const override;
};

// The defaults printed here are help text and set nothing. An option's reader supplies the default
// that counts, as ParameterInteraction does for -keypool, so a changed default has to be changed
// in both places or the help will mislead.
void WalletInit::AddWalletOptions(ArgsManager& argsman) const
{
    using tinyformat::FormatToString;
    // The list of types comes from FormatAllOutputTypes and the default from OutputType::BECH32,
    // so a new type shows up here and under -changetype without editing the text.
    argsman.AddArg("-addresstype", FormatToString("What type of addresses to use (%s, default: \"%s\")", FormatAllOutputTypes(), FormatOutputType(OutputType::BECH32)),
                   ANY_VALUE, CAT_WALLET);
    argsman.AddArg("-avoidpartialspends",
                   FormatToString("Group outputs by address, selecting many (possibly all) or none, instead of selecting on a per-output basis. Privacy is improved as "
                                  "addresses are mostly swept with fewer transactions and outputs are aggregated in clean change addresses. It may result in higher "
                                  "fees due to less optimal coin selection caused by this added limitation and possibly a larger-than-necessary number of inputs "
                                  "being used. Always enabled for wallets with \"avoid_reuse\" enabled, otherwise default: %u.",
                                  false),
                   ANY_VALUE, CAT_WALLET);
    argsman.AddArg("-changetype",
                   FormatToString("What type of change to use (%s). Default is \"legacy\" when -addresstype=legacy, else it is an implementation detail.",
                                  FormatAllOutputTypes()),
                   ANY_VALUE, CAT_WALLET);
    argsman.AddArg("-consolidatefeerate=<amt>",
                   FormatToString("The maximum feerate (in %s/kvB) at which transaction building may use more inputs than strictly necessary so that the wallet's "
                                  "UTXO pool can be reduced (default: %s).",
                                  CURRENCY_UNIT, FormatAmount(10'000)),
                   ANY_VALUE, CAT_WALLET);
    argsman.AddArg("-disablewallet", "Do not load the wallet and disable wallet RPC calls", ANY_VALUE, CAT_WALLET);
    // The help states the rule of DiscardRate: the dust relay rate is the floor, and the estimate
    // for the longest target limits a higher setting. A change to that function needs this text
    // changed too.
    argsman.AddArg("-discardfee=<amt>",
                   FormatToString("The fee rate (in %s/kvB) that indicates your tolerance for discarding change by adding it to the fee (default: %s). Note: An "
                                  "output is discarded if it is dust at this rate, but we will always discard up to the dust relay fee and a discard fee above "
                                  "that is limited by the fee estimate for the longest target",
                                  CURRENCY_UNIT, FormatAmount(10'000)),
                   ANY_VALUE, CAT_WALLET);
    // Zero has a meaning of its own: without an estimate, MinimumFeeRate then returns the zero
    // rate, which tells its caller that no fee could be determined.
    argsman.AddArg("-fallbackfee=<amt>",
                   FormatToString("A fee rate (in %s/kvB) that will be used when fee estimation has insufficient data. 0 to entirely disable the fallbackfee "
                                  "feature. (default: %s)",
                                  CURRENCY_UNIT, FormatAmount(0)),
                   ANY_VALUE, CAT_WALLET);
    // The default of 1000 appears again in ParameterInteraction, which checks the option against
    // the same MAX_KEYPOOL_SIZE that is printed here.
    argsman.AddArg("-keypool=<n>",
                   FormatToString("Set key pool size to <n> (default: %u, at most %u). Warning: Smaller sizes may increase the risk of losing funds when restoring "
                                  "from an old backup, if none of the addresses in the original keypool have been used.",
                                  1000, MAX_KEYPOOL_SIZE),
                   ANY_VALUE, CAT_WALLET);
    argsman.AddArg("-maxapsfee=<n>",
                   FormatToString("Spend up to this amount in additional (absolute) fees (in %s) if it allows the use of partial spend avoidance (default: %s)",
                                  CURRENCY_UNIT, FormatAmount(0)),
                   ANY_VALUE, CAT_WALLET);
    argsman.AddArg("-maxtxfee=<amt>",
                   FormatToString("Maximum total fees (in %s) to use in a single wallet transaction; setting this too low may abort large transactions (default: %s)",
                                  CURRENCY_UNIT, FormatAmount(10'000'000)),
                   ANY_VALUE, CAT_DEBUG_TEST);
    argsman.AddArg("-mintxfee=<amt>",
                   FormatToString("Fee rates (in %s/kvB) smaller than this are considered zero fee for transaction creation (default: %s)", CURRENCY_UNIT,
                                  FormatAmount(1'000)),
                   ANY_VALUE, CAT_WALLET);
    argsman.AddArg("-signer=<cmd>", "External signing tool, see doc/external-signer.md", ANY_VALUE, CAT_WALLET);
    argsman.AddArg("-spendzeroconfchange", FormatToString("Spend unconfirmed change when sending transactions (default: %u)", true), ANY_VALUE, CAT_WALLET);
    argsman.AddArg("-txconfirmtarget=<n>", FormatToString("Include enough fee so transactions begin confirmation on average within n blocks (default: %u)", 6),
                   ANY_VALUE, CAT_WALLET);
    // The option may be given several times, which is why ParameterInteraction goes through its
    // values as a list rather than reading one.
    argsman.AddArg("-wallet=<path>",
                   "Specify wallet path to load at startup. Can be used multiple times to load multiple wallets. Path is to a directory containing wallet "
                   "data and log files. If the path is not absolute, it is interpreted relative to <walletdir>. This only loads existing wallets and does "
                   "not create new ones. For backwards compatibility this also accepts names of existing top-level data files in <walletdir>.",
                   ANY_VALUE | PER_NETWORK, CAT_WALLET);
    argsman.AddArg("-walletbroadcast", FormatToString("Make the wallet broadcast transactions (default: %u)", true), ANY_VALUE, CAT_WALLET);
    argsman.AddArg("-walletdir=<dir>", "Specify directory to hold wallets (default: <datadir>/wallets if it exists, otherwise <datadir>)",
                   ANY_VALUE | PER_NETWORK, CAT_WALLET);
    // The % sequences belong to the command, not to the help.
    argsman.AddArg("-walletnotify=<cmd>",
                   "Execute command when a wallet transaction changes. %s in cmd is replaced by TxID, %w is replaced by wallet name, %b is replaced by the "
                   "hash of the block including the transaction (set to 'unconfirmed' if the transaction is not included) and %h is replaced by the block "
                   "height (-1 if not included). %w is not currently implemented on windows. On systems where %w is supported, it should NOT be quoted "
                   "because this would break shell escaping used to invoke the command.",
                   ANY_VALUE, CAT_WALLET);
    argsman.AddArg("-walletrbf", FormatToString("Send transactions with full-RBF opt-in enabled (RPC only, default: %u)", true), ANY_VALUE, CAT_WALLET);

    // This option and the two after it are marked for the debug help. They are still read like the
    // ordinary ones and have their entries in WALLET_OPTIONS_READ_LATER.
    argsman.AddArg("-unsafesqlitesync",
                   "Set SQLite synchronous=OFF to disable waiting for the database to sync to disk. This is unsafe and can cause data loss and corruption. "
                   "This option is only used by tests to improve their performance (default: false)",
                   ANY_VALUE | HELP_DEBUG_ONLY, CAT_WALLET_DEBUG);
    argsman.AddArg("-walletrejectlongchains", FormatToString("Wallet will not create transactions that violate mempool chain limits (default: %u)", true),
                   ANY_VALUE | HELP_DEBUG_ONLY, CAT_WALLET_DEBUG);
    argsman.AddArg("-walletcrosschain", FormatToString("Allow reusing wallet files across chains (default: %u)", false), ANY_VALUE | HELP_DEBUG_ONLY,
                   CAT_WALLET_DEBUG);
}

/**
 * The wallet's options, read after start-up at each wallet load and by the wallet's calls, with the
 * reader each uses; start-up reads them once so that a settings value of the wrong kind ends the start.
 */
constexpr std::array<LaterOptionRead, 20> WALLET_OPTIONS_READ_LATER{{
    {"-addresstype", OptionReader::TEXT},
    {"-avoidpartialspends", OptionReader::FLAG},
    {"-changetype", OptionReader::TEXT},
    {"-consolidatefeerate", OptionReader::TEXT},
    {"-discardfee", OptionReader::TEXT},
    {"-fallbackfee", OptionReader::TEXT},
    {"-keypool", OptionReader::INT64},
    {"-maxapsfee", OptionReader::TEXT},
    {"-maxtxfee", OptionReader::TEXT},
    {"-minerauthoritypqkeyfile", OptionReader::TEXT},
    {"-mintxfee", OptionReader::TEXT},
    {"-spendzeroconfchange", OptionReader::FLAG},
    {"-txconfirmtarget", OptionReader::INT64},
    {"-unsafesqlitesync", OptionReader::FLAG},
    {"-walletbroadcast", OptionReader::FLAG},
    {"-walletcrosschain", OptionReader::FLAG},
    {"-walletdir", OptionReader::TEXT},
    {"-walletnotify", OptionReader::TEXT},
    {"-walletrbf", OptionReader::FLAG},
    {"-walletrejectlongchains", OptionReader::FLAG},
}};

// Settles what some options imply for others and checks the rest before a wallet loads. The order
// matters: the disabled case leaves first, so the wallet options are neither changed nor checked
// when no wallet will run.
bool WalletInit::ParameterInteraction() const
{
    if (globalArgs.GetOptionBoolOr("-disablewallet", false)) {
        // Each ignored value gets its own log line, so two -wallet values give two lines. They are
        // no error, and start-up goes on.
        for (const std::string& wallet : globalArgs.GetOptionList("-wallet")) {
            LogInfo("Parameter interaction: -disablewallet -> ignoring -wallet=%s", wallet);
        }
        return true;
    }
    // The soft set is tried only with -blocksonly on, and it reports whether it took effect. A
    // -walletbroadcast the user gave therefore stands, and the message is logged only for a real
    // change.
    if (globalArgs.GetOptionBoolOr("-blocksonly", false) && globalArgs.SoftSetBoolOption("-walletbroadcast", false)) {
        LogInfo("Parameter interaction: -blocksonly=1 -> setting -walletbroadcast=0");
    }
    // Comes after the soft set, so a -walletbroadcast value set above is among those read here.
    CheckLaterOptionReads(globalArgs, WALLET_OPTIONS_READ_LATER);
    // Read again at every wallet load, where a pool too big to fill would refuse every wallet.
    if (globalArgs.GetOptionIntOr<int64_t>("-keypool", 1000) > MAX_KEYPOOL_SIZE) {
        // Only a value above the maximum gets here; a pool of exactly MAX_KEYPOOL_SIZE passes. The
        // result of the error report becomes the result of this function.
        return ReportInitError(UntranslatedText(tinyformat::FormatToString("-keypool must be at most %d", MAX_KEYPOOL_SIZE)));
    }
    return true;
}

// Hands the node a loader or leaves it without one. When wallets are disabled or the program
// offers no loader, node.wallet_loader is not touched, so code using it must not count on its
// being set.
void WalletInit::Construct(node::NodeContext& node) const
{
    // The node's own arguments are read here, not globalArgs. Assert ends the program on a null
    // pointer, so args must be in the context before this call; init_interface and chain_interface
    // are needed only once wallets are known to be enabled.
    const ArgsManager& args{*Assert(node.args)};
    if (args.GetOptionBoolOr("-disablewallet", false)) {
        LogInfo("Wallet disabled!");
        return;
    }
    std::unique_ptr<interfaces::WalletLoader> loader{Assert(node.init_interface)->makeWalletLoader(*Assert(node.chain_interface))};
    // A program that offers no loader gets an empty pointer: it runs without wallets.
    if (!loader) return;
    // Taken before the move below, which leaves loader empty. This pointer does not own anything:
    // the entry in chain_clients does, so removing that entry leaves node.wallet_loader dangling.
    node.wallet_loader = loader.get();
    node.chain_clients.emplace_back(std::move(loader));
}

// Const and without data, so one instance can serve every caller.
const WalletInit g_wallet_init;

} // namespace
} // namespace wallet

// A reference at namespace scope has external linkage, unlike a const object, so code elsewhere
// reaches the wallet hook by this name while g_wallet_init stays private.
const WalletInitInterface& g_wallet_init_interface{wallet::g_wallet_init};
