// The wallet command table and the lifecycle methods: createwallet, loadwallet, unloadwallet,
// listwallets, listwalletdir (none of them reads the "/wallet/" endpoint except unloadwallet); the
// HD-key methods gethdkeys and createwalletdescriptor, which read and add descriptors under cs_wallet;
// and simulaterawtransaction, which reads the wallet and the node's coins and writes nothing.
#include <wallet/rpc/wallet.h>

#include <wallet/rpc/addresses.h>
#include <wallet/rpc/backup.h>
#include <wallet/rpc/coins.h>
#include <wallet/rpc/transactions.h>
#include <wallet/rpc/encrypt.h>
#include <wallet/rpc/signmessage.h>
#include <wallet/rpc/siteanchor.h>
#include <wallet/rpc/spend.h>
#include <wallet/rpc/walletinfo.h>

#include <coins.h>
#include <consensus/amount.h>
#include <core_io.h>
#include <interfaces/chain.h>
#include <key.h>
#include <key_io.h>
#include <outputtype.h>
#include <primitives/transaction.h>
#include <pubkey.h>
#include <rpc/protocol.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <rpc/util.h>
#include <script/descriptor.h>
#include <support/allocators/secure.h>
#include <tinyformat.h>
#include <univalue.h>
#include <util/check.h>
#include <util/fs.h>
#include <util/translation.h>
#include <wallet/context.h>
#include <wallet/db.h>
#include <wallet/rpc/util.h>
#include <wallet/scriptpubkeyman.h>
#include <wallet/wallet.h>
#include <wallet/walletdb.h>
#include <wallet/walletutil.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

namespace wallet {
namespace {

// Marked optional, so a result without the field still fits its help. listwalletdir sets the array
// on each entry; the other methods leave the field to AppendWarningsField.
RPCResult WarningsResult(const std::string& description)
{
    return {RPCResult::Type::ARR, "warnings", /*optional=*/true, description, {{RPCResult::Type::STR, "", ""}}};
}

// Built afresh for each call from the node's arguments, so require_create or a passphrase set by
// one request does not reach the next.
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
    // Throws when wallet is null, which is what allows the dereference below. Warnings gathered
    // before a failure are not part of the error.
    ReportWalletLoadError(wallet, status, error);
    UniValue result{UniValue::VOBJ};
    result.AppendKeyValue("name", wallet->m_name);
    AppendWarningsField(warnings, result);
    return result;
}

/** The extended private key with the public one's place in the tree and its private key. */
CExtKey PrivateExtKey(const CExtPubKey& xpub, const CKey& key)
{
    // Everything but the key itself is copied from xpub, so the result encodes the same place in
    // the tree. The caller must pass the private key of xpub.pubkey; both callers get it by
    // looking up that public key's ID.
    CExtKey xprv;
    xprv.nDepth = xpub.nDepth;
    std::copy(std::begin(xpub.vchFingerprint), std::end(xpub.vchFingerprint), xprv.vchFingerprint);
    xprv.nChild = xpub.nChild;
    xprv.chaincode = xpub.chaincode;
    xprv.key = key;
    return xprv;
}

} // namespace

// The arguments become one word of flags and a set of database options; CreateWallet does the work
// and LoadedWalletResult turns its outcome into the answer or the error. The argument checks made
// here come before CreateWallet is called, so a refusal by them creates nothing.
RPCMethod createwallet()
{
    return RPCMethod{
        "createwallet",
        "Creates and loads a new wallet.\n",
        {
            {"wallet_name", RPCArg::Type::STR, RPCArg::Presence::REQUIRED, "The name for the new wallet. If this is a path, the wallet will be created at the path location."},
            {"disable_private_keys", RPCArg::Type::BOOL, RPCArg::Default{false}, "Disable the possibility of private keys (only watchonlys are possible in this mode)."},
            {"blank", RPCArg::Type::BOOL, RPCArg::Default{false}, "Create a blank wallet. A blank wallet has no keys."},
            {"passphrase", RPCArg::Type::STR, RPCArg::Presence::MAY_OMIT, "Encrypt the wallet with this passphrase.", RPCArgOptions{.secret = true}},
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
            // Each true argument sets one bit. With avoid_reuse alone the word ends as
            // WALLET_FLAG_AVOID_REUSE | WALLET_FLAG_DESCRIPTORS. Which bits may go together is not
            // decided here; the word goes to CreateWallet as it stands.
            uint64_t flags{0};
            if (self.ArgValue<bool>(self.GetParamIndex("disable_private_keys"))) flags |= WALLET_FLAG_DISABLE_PRIVATE_KEYS;
            if (self.ArgValue<bool>(self.GetParamIndex("blank"))) flags |= WALLET_FLAG_BLANK;

            // Locked memory from the start: the room is reserved before the text is copied in.
            SecureString passphrase;
            passphrase.reserve(100);
            std::vector<bilingual_str> warnings;
            if (const UniValue& given{request.params[self.GetParamIndex("passphrase")]}; !given.IsNull()) {
                // Assigned by pointer and length, so a NUL byte inside the text stays part of the
                // passphrase instead of ending it.
                passphrase.assign(given.GetStr().data(), given.GetStr().size());
                // An empty string is not the same as an omitted argument: both leave the wallet
                // unencrypted, but only the empty string earns a warning. It is queued here and
                // returned only if the creation succeeds.
                if (passphrase.empty()) warnings.push_back(UntranslatedText("Empty string given as passphrase, wallet will not be encrypted."));
            }
            if (self.ArgValue<bool>(self.GetParamIndex("avoid_reuse"))) flags |= WALLET_FLAG_AVOID_REUSE;
            // The default is true, so only a caller who passes false explicitly ends here; past
            // this point the descriptor flag is set unconditionally.
            if (!self.ArgValue<bool>(self.GetParamIndex("descriptors"))) {
                throw MakeJSONRPCErrorObject(RPC_WALLET_ERROR, "descriptors argument must be set to \"true\"; it is no longer possible to create a legacy wallet.");
            }
            flags |= WALLET_FLAG_DESCRIPTORS;
            if (self.ArgValue<bool>(self.GetParamIndex("external_signer"))) flags |= WALLET_FLAG_EXTERNAL_SIGNER;

            DatabaseOptions options{OptionsFromContext(context)};
            // Asks for a new database. loadwallet sets the opposite, require_existing, on the same
            // kind of options.
            options.require_create = true;
            options.create_flags = flags;
            options.create_passphrase = passphrase;
            // Kept as an optional because a missing argument is a third answer: true adds the
            // wallet to the startup list, false removes it, and nothing leaves the list unchanged.
            const std::optional<bool> load_on_start{self.OptionalArgValue<bool>(self.GetParamIndex("load_on_startup"))};

            DatabaseStatus status;
            bilingual_str error;
            const std::string name{self.ArgValue<std::string_view>(self.GetParamIndex("wallet_name"))};
            // The warnings vector may already hold the empty-passphrase text; handing the same
            // vector on puts it in one list with whatever the creation adds.
            const std::shared_ptr<CWallet> wallet{CreateWallet(context, name, load_on_start, options, status, error, warnings)};
            return LoadedWalletResult(wallet, status, error, warnings);
        },
    };
}

// Follows the same path as createwallet, with an existing database required and no flags or
// passphrase. A wallet that is already loaded is answered in two places: by the lookup before the
// load, and by the FAILED_ALREADY_LOADED status of the load itself, which ReportWalletLoadError
// gives the same code.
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

            // An early answer with the wallet's name in its text. It holds nothing afterwards, so
            // another thread may still load the wallet before the call below; that case is left to
            // the status.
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

// The order of steps carries this method: claim the location, look the wallet up, reserve the
// scan, take the wallet off the list, give up the reservation, then wait for the other holders.
// The claim outlives all of them.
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
            // The name may come from the endpoint, the argument or both; "/wallet/a" together with
            // the argument "b" is refused before any wallet is looked up.
            const std::string name{ResolveWalletNameArg(request, self.OptionalArgValue<std::string_view>(self.GetParamIndex("wallet_name")))};
            WalletContext& context{RequireWalletContext(request.context)};
            // Answers an unknown name before its location is claimed. The shared_ptr found here is
            // a temporary that ends with this statement; kept in a variable, it would make this
            // call a holder of the wallet while it waits for the claim.
            if (!FindLoadedWallet(context, name)) throw MakeJSONRPCErrorObject(RPC_WALLET_NOT_FOUND, "Requested wallet does not exist or is not loaded");

            std::vector<bilingual_str> warnings;
            // Through the release: no other call loads, makes or removes this wallet while its file
            // is still open. Taken before this call holds the wallet: a holder of the claim may be
            // waiting for the wallet's last reference to go.
            const WalletClaim claim{WalletLocation(name)};
            // Looked up again because another unload may have finished between the first lookup
            // and the claim. This result is the one the rest of the method uses.
            std::shared_ptr<CWallet> wallet{FindLoadedWallet(context, name)};
            if (!wallet) throw MakeJSONRPCErrorObject(RPC_WALLET_NOT_FOUND, "Requested wallet does not exist or is not loaded");
            {
                // Held across the detach, so no rescan starts on a wallet on its way out.
                WalletRescanReserver reserver{*wallet};
                // Does not wait for a running scan: the caller is told to abort it or try later,
                // and the wallet stays loaded.
                if (!reserver.TryReserve()) {
                    throw MakeJSONRPCErrorObject(RPC_WALLET_ERROR, "Wallet is currently rescanning. Abort existing rescan or wait.");
                }
                const std::optional<bool> load_on_start{self.OptionalArgValue<bool>(self.GetParamIndex("load_on_startup"))};
                // False means the wallet was no longer on the list, which gets an error of its
                // own. The throw gives up both the reservation and the claim on its way out.
                if (!UnregisterWallet(context, wallet, load_on_start, warnings)) {
                    throw MakeJSONRPCErrorObject(RPC_MISC_ERROR, "Requested wallet already unloaded");
                }
            }
            // Stands after the inner block because the reservation was made on *wallet and must be
            // gone before the wallet can be. The move hands over this call's own reference; a copy
            // left here would keep the wallet alive during the wait for its release.
            WaitForWalletRelease(std::move(wallet));

            UniValue result{UniValue::VOBJ};
            AppendWarningsField(warnings, result);
            return result;
        },
    };
}

// With no wallet loaded the answer is an empty array. The copied pointers keep each wallet alive
// through the loop, so one that is unloaded meanwhile may still be named, and its unload waits
// until the copy is gone.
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

// Reports what ListDatabases finds in the wallet directory and does not consult the wallet
// context, so an entry does not tell whether the wallet is loaded.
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
                // Only this format gets a warning. A "bdb" entry carries the migration text, and
                // an entry of any other format an empty array.
                if (format == "bdb") {
                    warnings.PushBack("This wallet is a legacy wallet and will need to be migrated with migratewallet before it can be loaded");
                }
                // Set on each entry, empty or not, so a client can read the array without testing
                // for it.
                entry.AppendKeyValue("warnings", std::move(warnings));
                wallets.PushBack(std::move(entry));
            }
            UniValue result{UniValue::VOBJ};
            result.AppendKeyValue("wallets", std::move(wallets));
            return result;
        },
    };
}

// Works in two passes: the first files each descriptor under every extended key it uses, the
// second prints one object per key. A descriptor with two extended keys therefore appears twice,
// under each of them, and one without any does not appear at all.
RPCMethod gethdkeys()
{
    return RPCMethod{
        "gethdkeys",
        "List all KEP 32 HD keys in the wallet and which descriptors use them.\n",
        {
            {"options", RPCArg::Type::OBJ_NAMED_PARAMS, RPCArg::Presence::MAY_OMIT, "",
             {
                 {"active_only", RPCArg::Type::BOOL, RPCArg::Default{false}, "Show the keys for only active descriptors"},
                 {"private", RPCArg::Type::BOOL, RPCArg::Default{false}, "Show private keys"},
             }},
        },
        RPCResult{RPCResult::Type::ARR, "", "",
                  {
                      {RPCResult::Type::OBJ, "", "",
                       {
                           {RPCResult::Type::STR, "xpub", "The extended public key"},
                           {RPCResult::Type::BOOL, "has_private", "Whether the wallet has the private key for this xpub"},
                           {RPCResult::Type::STR, "xprv", /*optional=*/true, "The extended private key if \"private\" is true"},
                           {RPCResult::Type::ARR, "descriptors", "Array of descriptor objects that use this HD key",
                            {
                                {RPCResult::Type::OBJ, "", "",
                                 {
                                     {RPCResult::Type::STR, "desc", "Descriptor string public representation"},
                                     {RPCResult::Type::BOOL, "active", "Whether this descriptor is currently used to generate new addresses"},
                                 }},
                            }},
                       }},
                  }},
        RPCExamples{
            HelpCliCommand("gethdkeys", "") + HelpCurlCommand("gethdkeys", "") +
            HelpNamedCliCommand("gethdkeys", {{"active_only", true}, {"private", true}}) +
            HelpNamedCurlCommand("gethdkeys", {{"active_only", true}, {"private", true}})},
        [](const RPCMethod&, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> wallet{GetWalletForJSONRPCRequest(request)};
            // Held to the end, so the unlock check, the active flags and the keys are read from
            // one state of the wallet.
            std::lock_guard lock{wallet->cs_wallet};

            const UniValue& options{request.params[0]};
            const auto option = [&options](std::string_view key) {
                // Left unset when the key is missing. The order of the && terms keeps it from
                // being read then, and makes a missing options object or key count as false.
                size_t position;
                return options.IsObject() && options.FindKey(key, position) && options.GetValues()[position].GetBool();
            };
            const bool active_only{option("active_only")};
            const bool priv{option("private")};
            // Only private output demands an unlocked wallet. The public listing also works on a
            // locked one, as long as none of its descriptors has to be withheld.
            if (priv) EnsureWalletIsUnlockedForRPC(*wallet);

            // Keys by public key and chain code; each key's descriptors by text, active flag, private flag.
            std::map<CExtPubKey, std::set<std::tuple<std::string, bool, bool>>> wallet_xpubs;
            // Filled only when private keys are asked for; otherwise it stays empty and is not
            // read.
            std::map<CExtPubKey, CExtKey> wallet_xprvs;
            for (ScriptPubKeyMan* spkm : active_only ? wallet->ActiveScriptPubKeyMans() : wallet->AllScriptPubKeyMans()) {
                // The listing needs the descriptor interface, so a manager of another kind is
                // reported as a broken invariant instead of being skipped.
                auto* desc_spkm{dynamic_cast<DescriptorScriptPubKeyMan*>(spkm)};
                CHECK_NONFATAL(desc_spkm);
                // Taken inside cs_wallet and for one manager at a time. Code that needs both locks
                // must take them in this order, or two threads can block each other.
                std::lock_guard desc_lock{desc_spkm->m_desc_mutex};
                const WalletDescriptor w_desc{desc_spkm->GetWalletDescriptor()};
                // GetPubKeys fills two sets. The plain public keys collected here are not used
                // further: without a chain code they are not HD keys.
                std::set<CPubKey> desc_pubkeys;
                std::set<CExtPubKey> desc_xpubs;
                w_desc.descriptor->GetPubKeys(desc_pubkeys, desc_xpubs);
                for (const CExtPubKey& xpub : desc_xpubs) {
                    std::string desc_str;
                    // Rendered again for each extended key, because the text is moved into that
                    // key's set below.
                    const bool ok{desc_spkm->GetDescriptorString(desc_str, false)};
                    // As listdescriptors: what a locked wallet cannot check is shown once it is unlocked.
                    if (wallet->IsEncryptedAndLocked() && (!ok || WithheldWhileLocked(*wallet, w_desc))) {
                        // One withheld descriptor ends the whole call, unlike
                        // PushParentDescriptors, which leaves such a descriptor out. A partial
                        // listing would look like a complete one.
                        throw MakeJSONRPCErrorObject(RPC_WALLET_UNLOCK_NEEDED, "Error: Please enter the wallet passphrase with walletpassphrase first.");
                    }
                    CHECK_NONFATAL(ok);
                    const CKeyID key_id{xpub.pubkey.GetID()};
                    // The set drops equal triples and orders the rest by text. A descriptor that
                    // is active and has its key is stored as (text, true, true); the second and
                    // third members are what the output pass reads as active and private.
                    wallet_xpubs[xpub].emplace(std::move(desc_str), wallet->IsActiveManager(*spkm), desc_spkm->HasPrivateKeyFor(key_id));
                    if (!priv) continue;
                    // Several managers can lead to the same extended key. Each one that holds the
                    // private key writes the same value, so the order of the managers does not
                    // matter.
                    if (const std::optional<CKey> key{desc_spkm->GetKey(key_id)}) wallet_xprvs[xpub] = PrivateExtKey(xpub, *key);
                }
            }

            UniValue response{UniValue::VARR};
            for (const auto& [xpub, descs] : wallet_xpubs) {
                // One descriptor with the private key is enough: if one entry for this key has the
                // flag false and another true, the key is listed with has_private true.
                const bool has_xprv{std::ranges::any_of(descs, [](const auto& desc) { return std::get<2>(desc); })};
                UniValue entry{UniValue::VOBJ};
                entry.AppendKeyValue("xpub", EncodeExtPubKey(xpub));
                entry.AppendKeyValue("has_private", has_xprv);
                // at() relies on the first pass: the wallet is unlocked when priv is set, so a
                // manager that reported the private key is expected to have handed it out as well.
                // has_xprv keeps keys without one away from this lookup.
                if (priv && has_xprv) entry.AppendKeyValue("xprv", EncodeExtKey(wallet_xprvs.at(xpub)));
                UniValue descriptors{UniValue::VARR};
                // The private flag is not repeated per descriptor; it has already been folded into
                // the key's has_private.
                for (const auto& [desc, active, has_priv] : descs) {
                    UniValue desc_entry{UniValue::VOBJ};
                    desc_entry.AppendKeyValue("desc", desc);
                    desc_entry.AppendKeyValue("active", active);
                    descriptors.PushBack(std::move(desc_entry));
                }
                entry.AppendKeyValue("descriptors", std::move(descriptors));
                response.PushBack(std::move(entry));
            }
            return response;
        },
    };
}

// Picks one HD key, finds its private key in the wallet, and sets up a descriptor of the asked
// type for each wanted branch that the wallet lacks. Argument and key errors are thrown before the
// first descriptor is set up.
RPCMethod createwalletdescriptor()
{
    return RPCMethod{
        "createwalletdescriptor",
        "Creates the wallet's descriptor for the given address type. The address type must be one that the wallet does not already have a "
        "descriptor for." + PassphraseRequiredHelpNote,
        {
            {"type", RPCArg::Type::STR, RPCArg::Presence::REQUIRED, "The address type the descriptor will produce. Options are " + FormatAllOutputTypes() + "."},
            {"options", RPCArg::Type::OBJ_NAMED_PARAMS, RPCArg::Presence::MAY_OMIT, "",
             {
                 {"internal", RPCArg::Type::BOOL, RPCArg::DefaultText{"Both external and internal will be generated unless this parameter is specified"},
                  "Whether to only make one descriptor that is internal (if parameter is true) or external (if parameter is false)"},
                 {"hdkey", RPCArg::Type::STR, RPCArg::DefaultText{"The HD key used by all other active descriptors"},
                  "The HD key that the wallet knows the private key of, listed using 'gethdkeys', to use for this descriptor's key", RPCArgOptions{.secret = true}},
             }},
        },
        RPCResult{RPCResult::Type::OBJ, "", "",
                  {
                      {RPCResult::Type::ARR, "descs", "The public descriptors that were added to the wallet", {{RPCResult::Type::STR, "", ""}}},
                  }},
        RPCExamples{
            HelpCliCommand("createwalletdescriptor", "bech32m") + HelpCurlCommand("createwalletdescriptor", "bech32m")},
        [](const RPCMethod& self, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> wallet{GetWalletForJSONRPCRequest(request)};
            const std::string type_text{self.ArgValue<std::string_view>(0)};
            const std::optional<OutputType> output_type{ParseOutputType(type_text)};
            if (!output_type) throw MakeJSONRPCErrorObject(RPC_INVALID_ADDRESS_OR_KEY, tinyformat::FormatToString("Unknown address type '%s'", type_text));

            const UniValue& options{request.params[1]};
            // Without an options object both references bind to options itself, which is null when
            // omitted, so the IsNull tests below read "not given" in either case.
            const UniValue& internal{options.IsObject() ? options.FindValue("internal") : options};
            const UniValue& hdkey{options.IsObject() ? options.FindValue("hdkey") : options};
            // False stands for the external branch and true for the internal one. Without the
            // option both are made, external first; "internal": true leaves only {true}, and
            // "internal": false only {false}.
            std::vector<bool> branches{false, true};
            if (!internal.IsNull()) branches = {internal.GetBool()};

            std::lock_guard lock{wallet->cs_wallet};
            // Checked under the lock that is then kept to the end, so the key lookup and the setup
            // below work on the wallet that passed the check.
            EnsureWalletIsUnlockedForRPC(*wallet);

            CExtPubKey xpub;
            if (!hdkey.IsNull()) {
                // Only the public form is accepted. Text that does not decode shows as an invalid
                // public key, which the next line turns into an error.
                xpub = DecodeExtPubKey(hdkey.GetStr());
                if (!xpub.pubkey.IsValid()) throw MakeJSONRPCErrorObject(RPC_INVALID_ADDRESS_OR_KEY, "Unable to parse HD key. Please provide a valid xpub");
            } else {
                // The default works only when the active descriptors agree on one key. None, as in
                // a blank wallet, and two or more, as after adding active descriptors of another
                // seed, are both refused rather than guessed at.
                const std::set<CExtPubKey> active_xpubs{wallet->GetActiveHDPubKeys()};
                if (active_xpubs.size() != 1) {
                    throw MakeJSONRPCErrorObject(RPC_INVALID_ADDRESS_OR_KEY, "Unable to determine which HD key to use from active descriptors. Please specify with 'hdkey'");
                }
                xpub = *active_xpubs.begin();
            }
            // This also covers a key given through hdkey: it may be any valid extended key, but
            // the wallet must hold its private half.
            const std::optional<CKey> key{wallet->GetKey(xpub.pubkey.GetID())};
            if (!key) {
                throw MakeJSONRPCErrorObject(RPC_INVALID_ADDRESS_OR_KEY, tinyformat::FormatToString("Private key for %s is not known", EncodeExtPubKey(xpub)));
            }
            // Deriving child keys takes the chain code as well as the private key. The wallet
            // lookup gives only the key, so the chain code and the position come from xpub.
            const CExtKey master{PrivateExtKey(xpub, *key)};

            // One batch and no transaction: a first branch made stays when the second fails.
            WalletBatch batch{wallet->Database()};
            // The managers belong to the wallet; these are only references to them, used before
            // cs_wallet is released.
            std::vector<std::reference_wrapper<DescriptorScriptPubKeyMan>> created;
            for (const bool branch : branches) {
                // Built from the public key only to learn the ID. It uses the same key, type and
                // branch as the setup below, so a descriptor made by an earlier call is
                // recognised.
                const WalletDescriptor w_desc{GenerateWalletDescriptor(xpub, *output_type, branch)};
                // An existing branch is skipped, not refused. If the external descriptor is there
                // and the internal one is not, a call for both makes the internal one and
                // succeeds.
                if (wallet->FindScriptPubKeyManById(DescriptorID(*w_desc.descriptor))) continue;
                created.emplace_back(wallet->SetupDescriptorScriptPubKeyMan(batch, master, *output_type, branch));
            }
            // Reached with an empty list only when every wanted branch was already there, which
            // makes repeating a successful call an error.
            if (created.empty()) throw MakeJSONRPCErrorObject(RPC_WALLET_ERROR, "Descriptor already exists");

            UniValue descs{UniValue::VARR};
            for (const DescriptorScriptPubKeyMan& spkm : created) {
                std::string desc_str;
                // The wallet is unlocked here and the descriptor was just made, so there is no
                // withheld case as in gethdkeys: a failed rendering is a broken invariant.
                const bool ok{spkm.GetDescriptorString(desc_str, false)};
                CHECK_NONFATAL(ok);
                descs.PushBack(std::move(desc_str));
            }
            UniValue result{UniValue::VOBJ};
            result.AppendKeyValue("descs", std::move(descs));
            return result;
        },
    };
}

// Walks the transactions in list order, subtracting the wallet's inputs and adding its outputs. If
// the first spends a wallet coin of 50 and returns 19 as change, the sum is -50 + 19 = -31; if the
// second spends that change to someone else, it falls by 19 to -50.
RPCMethod simulaterawtransaction()
{
    return RPCMethod{
        "simulaterawtransaction",
        "Calculate the balance change resulting in the signing and broadcasting of the given transaction(s).\n",
        {
            {"rawtxs", RPCArg::Type::ARR, RPCArg::Presence::MAY_OMIT, "An array of hex strings of raw transactions.\n",
             {
                 {"rawtx", RPCArg::Type::STR_HEX, RPCArg::Presence::MAY_OMIT, ""},
             }},
            {"options", RPCArg::Type::OBJ_NAMED_PARAMS, RPCArg::Presence::MAY_OMIT, "",
             {
                 {"include_watchonly", RPCArg::Type::BOOL, RPCArg::Default{false}, "(DEPRECATED) No longer used"},
             }},
        },
        RPCResult{RPCResult::Type::OBJ, "", "",
                  {
                      {RPCResult::Type::AMOUNT, "balance_change", "The wallet balance change (negative means decrease)."},
                  }},
        RPCExamples{
            HelpCliCommand("simulaterawtransaction", "[\"myhex\"]") +
            HelpCurlCommand("simulaterawtransaction", "[\"myhex\"]")},
        [](const RPCMethod&, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> wallet{GetWalletForJSONRPCRequest(request)};
            std::lock_guard lock{wallet->cs_wallet};
            const std::vector<UniValue>& rawtxs{request.params[0].GetArray().GetValues()};

            // Signed and running: it may go below zero in the middle of the list and rise again
            // later.
            CAmount change{0};
            // Outputs of the list's earlier transactions, at the value the wallet would own of each.
            std::map<COutPoint, CAmount> new_outputs;
            // Shared by the whole list, so it catches a second spend within one transaction as
            // well as one across two of them.
            std::set<COutPoint> spent;
            // Raw transactions may carry any output values: a sum that cannot be held is refused, not wrapped.
            const auto add{[&change](CAmount amount, bool subtract) {
                // The builtins store the wrapped result and return true when the exact one does
                // not fit. The throw then ends the call, so a wrapped sum is never reported.
                if (subtract ? __builtin_sub_overflow(change, amount, &change) : __builtin_add_overflow(change, amount, &change)) {
                    throw MakeJSONRPCErrorObject(RPC_INVALID_PARAMETER, "Amount out of range");
                }
            }};
            for (const UniValue& rawtx : rawtxs) {
                CMutableTransaction mtx;
                // Both encodings are tried, so transactions with and without witness data are
                // accepted. An undecodable entry ends the call, even if earlier ones were already
                // counted.
                if (!DecodeHexTransaction(mtx, rawtx.GetStr(), /*try_no_witness=*/true, /*try_witness=*/true)) {
                    throw MakeJSONRPCErrorObject(RPC_DESERIALIZATION_ERROR, "Transaction hex string decoding failure.");
                }
                std::map<COutPoint, Coin> coins;
                // Seeds the map with a default coin for each input, and the lookup fills in those
                // the node knows. An input it does not know keeps the default, which counts as
                // spent below.
                for (const CTxIn& txin : mtx.vin) coins.try_emplace(txin.prevout);
                wallet->chain().lookupCoins(coins);

                for (const CTxIn& txin : mtx.vin) {
                    const COutPoint& outpoint{txin.prevout};
                    if (spent.contains(outpoint)) throw MakeJSONRPCErrorObject(RPC_INVALID_PARAMETER, "Transaction(s) are spending the same output more than once");
                    // Outputs of the list come before the node's coins, since the node need not
                    // know them. The order of the list matters for that reason: a child placed
                    // before a parent the node does not know fails as a missing input.
                    if (const auto created{new_outputs.find(outpoint)}; created != new_outputs.end()) {
                        // Takes back exactly what was added when the output was created, so a
                        // wallet output made and spent within the list cancels out.
                        add(created->second, /*subtract=*/true);
                        // The entry is no longer needed, because spent remembers the outpoint and
                        // refuses a second use before this map is asked again.
                        new_outputs.erase(created);
                    } else {
                        // at() always finds the outpoint, as each input of this transaction was
                        // seeded above. The test applies to every input not created by the list,
                        // whether or not it is the wallet's.
                        if (coins.at(outpoint).IsSpent()) {
                            throw MakeJSONRPCErrorObject(RPC_INVALID_PARAMETER, "One or more transaction inputs are missing or have been spent already");
                        }
                        add(wallet->GetDebit(txin), /*subtract=*/true);
                    }
                    spent.insert(outpoint);
                }

                // Later transactions must name this txid to spend these outputs. Adding witness
                // data does not change it, but filling in a scriptSig does, so a parent that is
                // signed that way has to be given in its final form.
                const Txid txid{mtx.GetHash()};
                for (uint32_t i{0}; i < mtx.vout.size(); ++i) {
                    const CTxOut& txout{mtx.vout[i]};
                    // An output that is not the wallet's is still recorded, at 0. Without the
                    // entry a later transaction spending it would fail as having a missing input;
                    // with it, the spend subtracts nothing.
                    const CAmount value{wallet->IsMine(txout) ? txout.nValue : 0};
                    new_outputs[COutPoint{txid, i}] = value;
                    add(value, /*subtract=*/false);
                }
            }

            UniValue result{UniValue::VOBJ};
            // Positive when the wallet gains. An empty list gives 0.
            result.AppendKeyValue("balance_change", AmountToUniValue(change));
            return result;
        },
    };
}

// The table is a local static, so it is built at the first call and not during static
// initialisation, when strings of other source files that the definitions use, such as
// TX_CATEGORY_HELP, might not exist yet.
std::span<const CRPCCommand> GetWalletRPCCommands()
{
    // Every wallet method, at its place in this order; a concurrent first call waits for this one build.
    static const CRPCCommand commands[]{
        {"rawtransactions", &fundrawtransaction},
        {"wallet", &abandontransaction},
        {"wallet", &abortrescan},
        {"wallet", &backupwallet},
        {"wallet", &bumpfee},
        {"wallet", &psbtbumpfee},
        {"wallet", &createwallet},
        {"wallet", &createwalletdescriptor},
        {"wallet", &createsiteanchortx},
        {"wallet", &restorewallet},
        {"wallet", &encryptwallet},
        {"wallet", &getaddressesbylabel},
        {"wallet", &getaddressinfo},
        {"wallet", &getbalance},
        {"wallet", &gethdkeys},
        {"wallet", &getnewaddress},
        {"wallet", &getrawchangeaddress},
        {"wallet", &getreceivedbyaddress},
        {"wallet", &getreceivedbylabel},
        {"wallet", &gettransaction},
        {"wallet", &getbalances},
        {"wallet", &getwalletinfo},
        {"wallet", &importdescriptors},
        {"wallet", &importprunedfunds},
        {"wallet", &keypoolrefill},
        {"wallet", &listaddressgroupings},
        {"wallet", &listdescriptors},
        {"wallet", &listlabels},
        {"wallet", &listlockunspent},
        {"wallet", &listreceivedbyaddress},
        {"wallet", &listreceivedbylabel},
        {"wallet", &listsinceblock},
        {"wallet", &listtransactions},
        {"wallet", &listunspent},
        {"wallet", &listwalletdir},
        {"wallet", &listwallets},
        {"wallet", &loadwallet},
        {"wallet", &lockunspent},
        {"wallet", &migratewallet},
        {"wallet", &removeprunedfunds},
        {"wallet", &rescanblockchain},
        {"wallet", &send},
        {"wallet", &sendmany},
        {"wallet", &sendtoaddress},
        {"wallet", &setlabel},
        {"wallet", &setwalletflag},
        {"wallet", &signmessage},
        {"wallet", &signrawtransactionwithwallet},
        {"wallet", &simulaterawtransaction},
        {"wallet", &sendall},
        {"wallet", &unloadwallet},
        {"wallet", &walletcreatefundedpsbt},
        {"wallet", &walletdisplayaddress},
        {"wallet", &walletlock},
        {"wallet", &walletpassphrase},
        {"wallet", &walletpassphrasechange},
        {"wallet", &walletprocesspsbt},
    };
    // The span only points into the array, which stays valid because static storage lasts to the
    // end of the program.
    return commands;
}

} // namespace wallet
