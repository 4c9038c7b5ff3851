// The wallet command table and the lifecycle methods: createwallet, loadwallet, unloadwallet,
// listwallets, listwalletdir. None of them reads the "/wallet/" endpoint except unloadwallet.
#include <wallet/rpc/wallet.h>

#include <wallet/rpc/addresses.h>
#include <wallet/rpc/walletinfo.h>

#include <rpc/protocol.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <rpc/util.h>
#include <support/allocators/secure.h>
#include <univalue.h>
#include <util/check.h>
#include <util/fs.h>
#include <util/translation.h>
#include <wallet/context.h>
#include <wallet/db.h>
#include <wallet/rpc/util.h>
#include <wallet/wallet.h>
#include <wallet/walletutil.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace wallet {
namespace {

const std::string LOAD_ON_STARTUP_HELP{
    "Save wallet name to persistent settings and load on startup. True to add wallet to startup list, false to remove, null to leave unchanged."};

RPCResult WarningsResult(const std::string& description)
{
    return {RPCResult::Type::ARR, "warnings", /*optional=*/true, description, {{RPCResult::Type::STR, "", ""}}};
}

DatabaseOptions OptionsFromContext(const WalletContext& context)
{
    DatabaseOptions options;
    ApplyDatabaseArgs(*CHECK_NONFATAL(context.args), options);
    return options;
}

/** The answer of a create or load: the wallet's own name and the warnings, or the mapped error. */
UniValue LoadedWalletResult(const std::shared_ptr<CWallet>& wallet, DatabaseStatus status, const bilingual_str& error,
                            const std::vector<bilingual_str>& warnings)
{
    ReportWalletLoadError(wallet, status, error);
    UniValue result{UniValue::VOBJ};
    result.AppendKeyValue("name", wallet->m_name);
    AppendWarningsField(warnings, result);
    return result;
}

} // namespace

RPCMethod createwallet()
{
    return RPCMethod{
        "createwallet",
        "Creates and loads a new wallet.\n",
        {
            {"wallet_name", RPCArg::Type::STR, RPCArg::Presence::REQUIRED, "The name for the new wallet. If this is a path, the wallet will be created at the path location."},
            {"disable_private_keys", RPCArg::Type::BOOL, RPCArg::Default{false}, "Disable the possibility of private keys (only watchonlys are possible in this mode)."},
            {"blank", RPCArg::Type::BOOL, RPCArg::Default{false}, "Create a blank wallet. A blank wallet has no keys."},
            {"passphrase", RPCArg::Type::STR, RPCArg::Presence::MAY_OMIT, "Encrypt the wallet with this passphrase."},
            {"avoid_reuse", RPCArg::Type::BOOL, RPCArg::Default{false}, "Keep track of coin reuse, and treat dirty and clean coins differently with privacy considerations in mind."},
            {"descriptors", RPCArg::Type::BOOL, RPCArg::Default{true}, "If set, must be \"true\""},
            {"load_on_startup", RPCArg::Type::BOOL, RPCArg::Presence::MAY_OMIT, LOAD_ON_STARTUP_HELP},
            {"external_signer", RPCArg::Type::BOOL, RPCArg::Default{false}, "Use an external signer such as a hardware wallet. Requires -signer to be configured. Wallet creation will fail if keys cannot be fetched. Requires disable_private_keys and descriptors set to true."},
        },
        RPCResult{RPCResult::Type::OBJ, "", "",
                  {
                      {RPCResult::Type::STR, "name", "The wallet name if created successfully. If the wallet was created using a full path, the wallet_name will be the full path."},
                      WarningsResult("Warning messages, if any, related to creating and loading the wallet."),
                  }},
        RPCExamples{
            HelpCliCommand("createwallet", "\"testwallet\"") +
            HelpCurlCommand("createwallet", "\"testwallet\"") +
            HelpNamedCliCommand("createwallet", {{"wallet_name", "descriptors"}, {"avoid_reuse", true}, {"load_on_startup", true}}) +
            HelpNamedCurlCommand("createwallet", {{"wallet_name", "descriptors"}, {"avoid_reuse", true}, {"load_on_startup", true}})},
        [](const RPCMethod& self, const JSONRPCRequest& request) -> UniValue {
            WalletContext& context{RequireWalletContext(request.context)};
            uint64_t flags{0};
            if (self.ArgValue<bool>(self.GetParamIndex("disable_private_keys"))) flags |= WALLET_FLAG_DISABLE_PRIVATE_KEYS;
            if (self.ArgValue<bool>(self.GetParamIndex("blank"))) flags |= WALLET_FLAG_BLANK;

            // Locked memory from the start: the room is reserved before the text is copied in.
            SecureString passphrase;
            passphrase.reserve(100);
            std::vector<bilingual_str> warnings;
            if (const UniValue& given{request.params[self.GetParamIndex("passphrase")]}; !given.IsNull()) {
                passphrase.assign(given.GetStr().data(), given.GetStr().size());
                if (passphrase.empty()) warnings.push_back(UntranslatedText("Empty string given as passphrase, wallet will not be encrypted."));
            }
            if (self.ArgValue<bool>(self.GetParamIndex("avoid_reuse"))) flags |= WALLET_FLAG_AVOID_REUSE;
            if (!self.ArgValue<bool>(self.GetParamIndex("descriptors"))) {
                throw MakeJSONRPCErrorObject(RPC_WALLET_ERROR, "descriptors argument must be set to \"true\"; it is no longer possible to create a legacy wallet.");
            }
            flags |= WALLET_FLAG_DESCRIPTORS;
            if (self.ArgValue<bool>(self.GetParamIndex("external_signer"))) flags |= WALLET_FLAG_EXTERNAL_SIGNER;

            DatabaseOptions options{OptionsFromContext(context)};
            options.require_create = true;
            options.create_flags = flags;
            options.create_passphrase = passphrase;
            const std::optional<bool> load_on_start{self.OptionalArgValue<bool>(self.GetParamIndex("load_on_startup"))};

            DatabaseStatus status;
            bilingual_str error;
            const std::string name{self.ArgValue<std::string_view>(self.GetParamIndex("wallet_name"))};
            const std::shared_ptr<CWallet> wallet{CreateWallet(context, name, load_on_start, options, status, error, warnings)};
            return LoadedWalletResult(wallet, status, error, warnings);
        },
    };
}

RPCMethod loadwallet()
{
    return RPCMethod{
        "loadwallet",
        "Loads a wallet from a wallet file or directory.\n"
        "Note that all wallet command-line options used when starting zeltard will be\n"
        "applied to the new wallet.\n",
        {
            {"filename", RPCArg::Type::STR, RPCArg::Presence::REQUIRED, "The path to the directory of the wallet to be loaded, either absolute or relative to the \"wallets\" directory. The \"wallets\" directory is set by the -walletdir option and defaults to the \"wallets\" folder within the data directory."},
            {"load_on_startup", RPCArg::Type::BOOL, RPCArg::Presence::MAY_OMIT, LOAD_ON_STARTUP_HELP},
        },
        RPCResult{RPCResult::Type::OBJ, "", "",
                  {
                      {RPCResult::Type::STR, "name", "The wallet name if loaded successfully."},
                      WarningsResult("Warning messages, if any, related to loading the wallet."),
                  }},
        RPCExamples{
            "\nLoad wallet from the wallet dir:\n" +
            HelpCliCommand("loadwallet", "\"walletname\"") +
            HelpCurlCommand("loadwallet", "\"walletname\"") +
            "\nLoad wallet using absolute path (Unix):\n" +
            HelpCliCommand("loadwallet", "\"/path/to/walletname/\"") +
            HelpCurlCommand("loadwallet", "\"/path/to/walletname/\"") +
            "\nLoad wallet using absolute path (Windows):\n" +
            HelpCliCommand("loadwallet", R"("DriveLetter:\path\to\walletname\")") +
            HelpCurlCommand("loadwallet", R"("DriveLetter:\path\to\walletname\")")},
        [](const RPCMethod& self, const JSONRPCRequest& request) -> UniValue {
            WalletContext& context{RequireWalletContext(request.context)};
            const std::string name{self.ArgValue<std::string_view>(self.GetParamIndex("filename"))};
            DatabaseOptions options{OptionsFromContext(context)};
            options.require_existing = true;
            const std::optional<bool> load_on_start{self.OptionalArgValue<bool>(self.GetParamIndex("load_on_startup"))};

            if (FindLoadedWallet(context, name)) {
                throw MakeJSONRPCErrorObject(RPC_WALLET_ALREADY_LOADED, "Wallet \"" + name + "\" is already loaded.");
            }
            DatabaseStatus status;
            bilingual_str error;
            std::vector<bilingual_str> warnings;
            const std::shared_ptr<CWallet> wallet{LoadExistingWallet(context, name, load_on_start, options, status, error, warnings)};
            return LoadedWalletResult(wallet, status, error, warnings);
        },
    };
}

RPCMethod unloadwallet()
{
    return RPCMethod{
        "unloadwallet",
        "Unloads the wallet referenced by the request endpoint or the wallet_name argument.\n"
        "If both are specified, they must be identical.",
        {
            {"wallet_name", RPCArg::Type::STR, RPCArg::DefaultText{"the wallet name from the RPC endpoint"}, "The name of the wallet to unload. If provided both here and in the RPC endpoint, the two must be identical."},
            {"load_on_startup", RPCArg::Type::BOOL, RPCArg::Presence::MAY_OMIT, LOAD_ON_STARTUP_HELP},
        },
        RPCResult{RPCResult::Type::OBJ, "", "", {WarningsResult("Warning messages, if any, related to unloading the wallet.")}},
        RPCExamples{
            HelpCliCommand("unloadwallet", "wallet_name") +
            HelpCurlCommand("unloadwallet", "wallet_name")},
        [](const RPCMethod& self, const JSONRPCRequest& request) -> UniValue {
            const std::string name{ResolveWalletNameArg(request, self.OptionalArgValue<std::string_view>(self.GetParamIndex("wallet_name")))};
            WalletContext& context{RequireWalletContext(request.context)};
            std::shared_ptr<CWallet> wallet{FindLoadedWallet(context, name)};
            if (!wallet) throw MakeJSONRPCErrorObject(RPC_WALLET_NOT_FOUND, "Requested wallet does not exist or is not loaded");

            std::vector<bilingual_str> warnings;
            {
                // Held across the detach, so no rescan starts on a wallet on its way out.
                WalletRescanReserver reserver{*wallet};
                if (!reserver.TryReserve()) {
                    throw MakeJSONRPCErrorObject(RPC_WALLET_ERROR, "Wallet is currently rescanning. Abort existing rescan or wait.");
                }
                const std::optional<bool> load_on_start{self.OptionalArgValue<bool>(self.GetParamIndex("load_on_startup"))};
                if (!UnregisterWallet(context, wallet, load_on_start, warnings)) {
                    throw MakeJSONRPCErrorObject(RPC_MISC_ERROR, "Requested wallet already unloaded");
                }
            }
            WaitForWalletRelease(std::move(wallet));

            UniValue result{UniValue::VOBJ};
            AppendWarningsField(warnings, result);
            return result;
        },
    };
}

RPCMethod listwallets()
{
    return RPCMethod{
        "listwallets",
        "Returns a list of currently loaded wallets.\n"
        "For full information on the wallet, use \"getwalletinfo\"\n",
        {},
        RPCResult{RPCResult::Type::ARR, "", "", {{RPCResult::Type::STR, "walletname", "the wallet name"}}},
        RPCExamples{
            HelpCliCommand("listwallets", "") +
            HelpCurlCommand("listwallets", "")},
        [](const RPCMethod&, const JSONRPCRequest& request) -> UniValue {
            WalletContext& context{RequireWalletContext(request.context)};
            UniValue names{UniValue::VARR};
            // The copy is taken under the list's lock, each name under its wallet's: never both at once.
            for (const std::shared_ptr<CWallet>& wallet : LoadedWallets(context)) {
                std::lock_guard lock{wallet->cs_wallet};
                names.PushBack(wallet->m_name);
            }
            return names;
        },
    };
}

RPCMethod listwalletdir()
{
    return RPCMethod{
        "listwalletdir",
        "Returns a list of wallets in the wallet directory.\n",
        {},
        RPCResult{RPCResult::Type::OBJ, "", "",
                  {
                      {RPCResult::Type::ARR, "wallets", "",
                       {
                           {RPCResult::Type::OBJ, "", "",
                            {
                                {RPCResult::Type::STR, "name", "The wallet name"},
                                WarningsResult("Warning messages, if any, related to loading the wallet."),
                            }},
                       }},
                  }},
        RPCExamples{
            HelpCliCommand("listwalletdir", "") +
            HelpCurlCommand("listwalletdir", "")},
        [](const RPCMethod&, const JSONRPCRequest&) -> UniValue {
            UniValue wallets{UniValue::VARR};
            for (const auto& [path, format] : ListDatabases(WalletDirPath())) {
                UniValue entry{UniValue::VOBJ};
                entry.AppendKeyValue("name", fs::PathToUtf8String(path));
                UniValue warnings{UniValue::VARR};
                if (format == "bdb") {
                    warnings.PushBack("This wallet is a legacy wallet and will need to be migrated with migratewallet before it can be loaded");
                }
                entry.AppendKeyValue("warnings", std::move(warnings));
                wallets.PushBack(std::move(entry));
            }
            UniValue result{UniValue::VOBJ};
            result.AppendKeyValue("wallets", std::move(wallets));
            return result;
        },
    };
}

std::span<const CRPCCommand> GetWalletRPCCommands()
{
    // Every wallet method, at its place in this order; a concurrent first call waits for this one build.
    static const CRPCCommand commands[]{
        {"wallet", &createwallet},
        {"wallet", &getaddressesbylabel},
        {"wallet", &getaddressinfo},
        {"wallet", &getnewaddress},
        {"wallet", &getrawchangeaddress},
        {"wallet", &getwalletinfo},
        {"wallet", &keypoolrefill},
        {"wallet", &listlabels},
        {"wallet", &listwalletdir},
        {"wallet", &listwallets},
        {"wallet", &loadwallet},
        {"wallet", &setlabel},
        {"wallet", &setwalletflag},
        {"wallet", &unloadwallet},
    };
    return commands;
}

} // namespace wallet
