// The wallet methods that hand out addresses and keep their labels: getnewaddress,
// getrawchangeaddress, setlabel, getaddressesbylabel, listlabels and keypoolrefill; and the two that
// show addresses from outside the address book, listaddressgroupings and walletdisplayaddress. Each
// holds the chosen wallet's cs_wallet from its first check to its result.
#include <wallet/rpc/addresses.h>

#include <addresstype.h>
#include <consensus/amount.h>
#include <core_io.h>
#include <crypto/hex_base.h>
#include <crypto/ripemd160.h>
#include <key_io.h>
#include <outputtype.h>
#include <pubkey.h>
#include <rpc/protocol.h>
#include <rpc/request.h>
#include <rpc/util.h>
#include <script/descriptor.h>
#include <script/descriptor_inference.h>
#include <script/script.h>
#include <script/signingprovider.h>
#include <script/solver.h>
#include <univalue.h>
#include <util/check.h>
#include <util/keypath.h>
#include <util/result.h>
#include <wallet/receive.h>
#include <wallet/rpc/util.h>
#include <wallet/scriptpubkeyman.h>
#include <wallet/wallet.h>
#include <wallet/walletdb.h>
#include <wallet/walletutil.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace wallet {
namespace {

/** What -keypool defaults to; the help states it. */
constexpr unsigned int DEFAULT_KEYPOOL_SIZE{1000};

// Raised before the type argument is looked at, when the wallet cannot hand out addresses on the
// requested side. A derivation that fails later is reported as RPC_WALLET_KEYPOOL_RAN_OUT, so a
// caller can tell the two cases apart by code.
const std::string NO_AVAILABLE_KEYS{"Error: This wallet has no available keys"};

std::string AddressTypeHelp()
{
    return "The address type to use. Options are " + FormatAllOutputTypes() + ".";
}

/** The argument's type, or the fallback when it is null; -5 for a text that names no type. */
OutputType OutputTypeArg(const UniValue& value, OutputType fallback)
{
    // An argument left out and an explicit JSON null both take the fallback. An empty string is
    // not null and goes to the parser like other text.
    if (value.IsNull()) return fallback;
    const std::optional<OutputType> parsed{ParseOutputType(value.GetStr())};
    if (!parsed) throw MakeJSONRPCErrorObject(RPC_INVALID_ADDRESS_OR_KEY, "Unknown address type '" + value.GetStr() + "'");
    return *parsed;
}

std::string ScriptHex(const CScript& script)
{
    return HexEncode(std::span<const uint8_t>{script.data(), script.size()});
}

std::string PubKeyHex(const CPubKey& pubkey)
{
    return HexEncode(std::span<const uint8_t>{pubkey.data(), pubkey.size()});
}

} // namespace

// Looks up the key or script behind a hash and returns the fields that the provider can add.
// Destination kinds without a branch here, and hashes the provider does not know, give an empty
// object and no error. It and RedeemScriptDetails call each other: for a P2SH address whose script
// is a P2WSH program over a multisig, the first lookup finds the program, the second finds the
// multisig, and the recursion stops there because a multisig script has no address of its own.
UniValue WalletDestinationDetails(const SigningProvider* provider, const CTxDestination& dest)
{
    UniValue details{UniValue::VOBJ};
    // Callers pass on what SolvingDataForScript gave them, which is null when the wallet cannot
    // help with the script.
    if (!provider) return details;
    CPubKey pubkey;
    CScript script;
    if (const auto* key_hash{std::get_if<PKHash>(&dest)}) {
        if (provider->GetPubKey(ToKeyID(*key_hash), pubkey)) {
            details.AppendKeyValue("pubkey", PubKeyHex(pubkey));
            // Compression is reported in this branch only. The witness key branch below gives the
            // key alone.
            details.AppendKeyValue("iscompressed", pubkey.IsCompressed());
        }
    } else if (const auto* script_hash{std::get_if<ScriptHash>(&dest)}) {
        if (provider->GetCScript(CScriptID{*script_hash}, script)) RedeemScriptDetails(provider, script, details);
    } else if (const auto* witness_script{std::get_if<WitnessV0ScriptHash>(&dest)}) {
        uint160 id;
        // Scripts are looked up by CScriptID, which is RIPEMD160 over the SHA256 of the script.
        // The 32-byte witness program already is that SHA256, so one RIPEMD160 over it gives the
        // id. Hashing it with SHA256 again would look up an id that belongs to no such script.
        CRIPEMD160().Write(witness_script->data(), 32).Finalize(id.data());
        if (provider->GetCScript(CScriptID{id}, script)) RedeemScriptDetails(provider, script, details);
    } else if (const auto* witness_key{std::get_if<WitnessV0KeyHash>(&dest)}) {
        if (provider->GetPubKey(ToKeyID(*witness_key), pubkey)) details.AppendKeyValue("pubkey", PubKeyHex(pubkey));
    }
    return details;
}

// Writes what is known of a script found behind a hash into target, which already belongs to the
// outer address. Type and hex are written in each case; after that the script is either an address
// itself, described under "embedded", or a multisig, described by its threshold and keys. A script
// that is neither keeps just the first two fields.
void RedeemScriptDetails(const SigningProvider* provider, const CScript& script, UniValue& target)
{
    std::vector<std::vector<unsigned char>> pushes;
    const OutputScriptKind kind{ClassifyOutputScript(script, pushes)};
    target.SetKeyValue("script", OutputScriptKindName(kind));
    target.SetKeyValue("hex", ScriptHex(script));
    CTxDestination embedded;
    if (ExtractDestination(script, embedded)) {
        // The nested object is put together from the generic and the provider's fields, without
        // asking the wallet, so it says nothing about ownership, labels or key metadata.
        UniValue inner{DescribeDestination(embedded)};
        inner.AppendKeyValues(WalletDestinationDetails(provider, embedded));
        inner.SetKeyValue("address", EncodeDestination(embedded));
        inner.SetKeyValue("scriptPubKey", ScriptHex(script));
        // Lifts the key of the nested address up to this level. Since a deeper call has already
        // done the same for its own level, a key hash script inside P2WSH inside P2SH shows its
        // key on all three levels. The reference points into inner, so this has to come before
        // inner is moved from.
        if (const UniValue& pubkey{inner.FindValue("pubkey")}; !pubkey.IsNull()) target.SetKeyValue("pubkey", pubkey);
        target.SetKeyValue("embedded", std::move(inner));
    } else if (kind == OutputScriptKind::MULTISIG) {
        // The pushes of a multisig script are the threshold, the keys and the key count, in that
        // order. A 2-of-3 script has five of them: the first byte of the first push is 2, and the
        // loop below takes indexes 1 to 3 and leaves out the count at index 4.
        target.SetKeyValue("sigsrequired", pushes.front()[0]);
        UniValue pubkeys{UniValue::VARR};
        for (size_t i{1}; i + 1 < pushes.size(); ++i) pubkeys.PushBack(PubKeyHex(CPubKey{pushes[i]}));
        target.SetKeyValue("pubkeys", std::move(pubkeys));
    }
}

// Joins what the address says by itself with what the wallet can solve for it. The provider is
// owned here and lent as a raw pointer, so it must live until the nested descriptions are
// finished; a null one leaves the generic fields alone.
UniValue WalletAddressDetails(const CWallet& wallet, const CTxDestination& dest)
{
    UniValue details{DescribeDestination(dest)};
    const std::unique_ptr<SigningProvider> provider{wallet.SolvingDataForScript(GetScriptForDestination(dest))};
    details.AppendKeyValues(WalletDestinationDetails(provider.get(), dest));
    return details;
}

// Checks that the receiving side can give addresses, then reads the label and the type, and lets
// the wallet derive the destination and store the label in one call. A wallet without keys
// therefore answers with that error even when the type argument is wrong as well.
RPCMethod getnewaddress()
{
    return RPCMethod{
        "getnewaddress",
        "Returns a new Zeltar address for receiving payments.\n"
        "If 'label' is specified, it is added to the address book \n"
        "so payments received with the address will be associated with 'label'.\n",
        {
            {"label", RPCArg::Type::STR, RPCArg::Default{""}, "The label name for the address to be linked to. It can also be set to the empty string \"\" to represent the default label. The label does not need to exist, it will be created if there is no label by the given name."},
            {"address_type", RPCArg::Type::STR, RPCArg::DefaultText{"set by -addresstype"}, AddressTypeHelp()},
        },
        RPCResult{RPCResult::Type::STR, "address", "The new zeltar address"},
        RPCExamples{
            HelpCliCommand("getnewaddress", "") +
            HelpCurlCommand("getnewaddress", "")},
        [](const RPCMethod&, const JSONRPCRequest& request) -> UniValue {
            // The shared pointer is declared before the lock, here and in the other methods, so it
            // is destroyed after it. In the other order the mutex could be unlocked after the
            // wallet that holds it is gone.
            const std::shared_ptr<CWallet> wallet{GetWalletForJSONRPCRequest(request)};
            std::lock_guard lock{wallet->cs_wallet};
            if (!wallet->CanHandOutAddresses(/*internal=*/false)) throw MakeJSONRPCErrorObject(RPC_WALLET_ERROR, NO_AVAILABLE_KEYS);
            const std::string label{ParseLabelArg(request.params[0])};
            const OutputType type{OutputTypeArg(request.params[1], wallet->m_address_type)};
            const util::Result<CTxDestination> dest{wallet->GetNewDestination(type, label)};
            // The wallet explains the failure itself, and its untranslated text is passed on,
            // since RPC errors are read by programs as well as people.
            if (!dest) throw MakeJSONRPCErrorObject(RPC_WALLET_KEYPOOL_RAN_OUT, util::ErrorString(dest).original);
            return EncodeDestination(*dest);
        },
    };
}

// Works as getnewaddress does but on the internal side. No label is asked for or passed on.
RPCMethod getrawchangeaddress()
{
    return RPCMethod{
        "getrawchangeaddress",
        "Returns a new Zeltar address, for receiving change.\n"
        "This is for use with raw transactions, NOT normal use.\n",
        {
            {"address_type", RPCArg::Type::STR, RPCArg::DefaultText{"set by -changetype"}, AddressTypeHelp()},
        },
        RPCResult{RPCResult::Type::STR, "address", "The address"},
        RPCExamples{
            HelpCliCommand("getrawchangeaddress", "") +
            HelpCurlCommand("getrawchangeaddress", "")},
        [](const RPCMethod&, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> wallet{GetWalletForJSONRPCRequest(request)};
            std::lock_guard lock{wallet->cs_wallet};
            if (!wallet->CanHandOutAddresses(/*internal=*/true)) throw MakeJSONRPCErrorObject(RPC_WALLET_ERROR, NO_AVAILABLE_KEYS);
            // The type comes from the argument if given, else from the configured change type,
            // else from the general address type. With no argument and no change type set, change
            // addresses therefore have the same type as receiving ones.
            const OutputType type{OutputTypeArg(request.params[0], wallet->m_change_type.value_or(wallet->m_address_type))};
            const util::Result<CTxDestination> dest{wallet->NewChangeDestination(type)};
            if (!dest) throw MakeJSONRPCErrorObject(RPC_WALLET_KEYPOOL_RAN_OUT, util::ErrorString(dest).original);
            return EncodeDestination(*dest);
        },
    };
}

// Creates or relabels an address book entry for an address that need not belong to the wallet. The
// purpose is not an argument: it is worked out anew from ownership on each call.
RPCMethod setlabel()
{
    const std::string args{"\"" + std::string{RPC_EXAMPLE_ADDRESSES[0]} + "\" \"tabby\""};
    // The command line form separates the arguments with a space and the JSON form with a comma,
    // so the examples need two strings.
    const std::string json_args{"\"" + std::string{RPC_EXAMPLE_ADDRESSES[0]} + "\", \"tabby\""};
    return RPCMethod{
        "setlabel",
        "Sets the label associated with the given address.\n",
        {
            {"address", RPCArg::Type::STR, RPCArg::Presence::REQUIRED, "The zeltar address to be associated with a label."},
            {"label", RPCArg::Type::STR, RPCArg::Presence::REQUIRED, "The label to assign to the address."},
        },
        RPCResult{RPCResult::Type::NULL_VALUE, "", ""},
        RPCExamples{
            HelpCliCommand("setlabel", args) +
            HelpCurlCommand("setlabel", json_args)},
        [](const RPCMethod&, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> wallet{GetWalletForJSONRPCRequest(request)};
            std::lock_guard lock{wallet->cs_wallet};
            const CTxDestination dest{DecodeDestination(request.params[0].GetStr())};
            // Text that does not parse comes back as a destination that is not valid, so this test
            // has to come before the ownership check and the write.
            if (!IsValidDestination(dest)) throw MakeJSONRPCErrorObject(RPC_INVALID_ADDRESS_OR_KEY, "Invalid Zeltar address");
            const std::string label{ParseLabelArg(request.params[1])};
            // An address of the wallet is one to receive on and any other is one to send to. This
            // is the purpose that listlabels later filters by.
            const AddressPurpose purpose{wallet->IsMine(dest) ? AddressPurpose::Receive : AddressPurpose::Send};
            // The entry stays in memory after a failed write, but would be gone at the next load.
            if (!wallet->StoreAddressBookEntry(dest, label, purpose)) {
                throw MakeJSONRPCErrorObject(RPC_WALLET_ERROR, "Error: Unable to write the label to the wallet database");
            }
            return UniValue{};
        },
    };
}

// Walks the whole address book and keeps the entries whose label equals the argument exactly. The
// work grows with the size of the book and not with the number of matches.
RPCMethod getaddressesbylabel()
{
    return RPCMethod{
        "getaddressesbylabel",
        "Returns the list of addresses assigned the specified label.\n",
        {
            {"label", RPCArg::Type::STR, RPCArg::Presence::REQUIRED, "The label."},
        },
        RPCResult{RPCResult::Type::OBJ_ANY_KEYS, "", "json object with addresses as keys",
                  {
                      {RPCResult::Type::OBJ, "address", "json object with information about address",
                       {
                           {RPCResult::Type::STR, "purpose", "Purpose of address (\"send\" for sending address, \"receive\" for receiving address)"},
                       }},
                  }},
        RPCExamples{
            HelpCliCommand("getaddressesbylabel", "\"tabby\"") +
            HelpCurlCommand("getaddressesbylabel", "\"tabby\"")},
        [](const RPCMethod&, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> wallet{GetWalletForJSONRPCRequest(request)};
            std::lock_guard lock{wallet->cs_wallet};
            const std::string label{ParseLabelArg(request.params[0])};
            UniValue result{UniValue::VOBJ};
            // The set keeps the appends unique without the object's linear key search.
            std::set<std::string> addresses;
            wallet->VisitAddressBook([&](const CTxDestination& dest, const std::string& entry_label, bool is_change, const std::optional<AddressPurpose>& purpose) {
                // Change entries are dropped before the labels are compared, so asking for the
                // empty label does not bring them in.
                if (is_change || entry_label != label) return;
                const std::string address{EncodeDestination(dest)};
                const bool unique{addresses.insert(address).second};
                // Two destinations with the same text would put one key twice into the JSON
                // object. The check turns that into an error for this call and leaves the node
                // running.
                CHECK_NONFATAL(unique);
                UniValue value{UniValue::VOBJ};
                // An entry may have no recorded purpose. It is still listed, with a text that is
                // neither "send" nor "receive".
                value.AppendKeyValue("purpose", purpose ? PurposeText(*purpose) : "unknown");
                result.AppendKeyValue(address, std::move(value));
            });
            // No match is an error and not an empty object, so a caller must be ready for this
            // code when a label has not been used yet.
            if (result.Size() == 0) throw MakeJSONRPCErrorObject(RPC_WALLET_INVALID_LABEL_NAME, "No addresses with label " + label);
            return result;
        },
    };
}

// Lists label names, optionally for one purpose. Unlike getaddressesbylabel it answers with an
// empty array when nothing matches.
RPCMethod listlabels()
{
    return RPCMethod{
        "listlabels",
        "Returns the list of all labels, or labels that are assigned to addresses with a specific purpose.\n",
        {
            {"purpose", RPCArg::Type::STR, RPCArg::Presence::MAY_OMIT, "Address purpose to list labels for ('send','receive'). An empty string is the same as not providing this argument."},
        },
        RPCResult{RPCResult::Type::ARR, "", "", {{RPCResult::Type::STR, "label", "Label name"}}},
        RPCExamples{
            "\nList all labels\n" +
            HelpCliCommand("listlabels", "") +
            "\nList labels that have receiving addresses\n" +
            HelpCliCommand("listlabels", "receive") +
            "\nList labels that have sending addresses\n" +
            HelpCliCommand("listlabels", "send") +
            "\nAs a JSON-RPC call\n" +
            HelpCurlCommand("listlabels", "receive")},
        [](const RPCMethod&, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> wallet{GetWalletForJSONRPCRequest(request)};
            std::lock_guard lock{wallet->cs_wallet};
            std::optional<AddressPurpose> purpose;
            // Null is tested first because GetStr is meant for a string. Null and the empty string
            // both leave purpose unset, which asks the wallet for labels without a filter.
            if (!request.params[0].IsNull() && !request.params[0].GetStr().empty()) {
                purpose = PurposeFromText(request.params[0].GetStr());
                // A misspelt purpose has to fail here: passed on unset, it would look like a
                // request for the labels of both purposes.
                if (!purpose) {
                    throw MakeJSONRPCErrorObject(RPC_INVALID_PARAMETER, "Invalid 'purpose' argument, must be a known purpose string, typically 'send', or 'receive'.");
                }
            }
            UniValue labels{UniValue::VARR};
            for (const std::string& label : wallet->ListAddrBookLabels(purpose)) labels.PushBack(label);
            return labels;
        },
    };
}

// Validates the size, requires an unlocked wallet, tops up the pools and then checks the outcome.
// The order matters to callers: a bad size is reported even while the wallet is locked, and
// nothing is derived until both checks have passed.
RPCMethod keypoolrefill()
{
    return RPCMethod{
        "keypoolrefill",
        "Refills each descriptor keypool in the wallet up to the specified number of new keys.\n"
        "By default, descriptor wallets have 4 active ranged descriptors (" + FormatAllOutputTypes() + "), each with " +
            std::to_string(DEFAULT_KEYPOOL_SIZE) + " entries.\n" + PassphraseRequiredHelpNote,
        {
            {"newsize", RPCArg::Type::NUM, RPCArg::DefaultText{std::to_string(DEFAULT_KEYPOOL_SIZE) + ", or as set by -keypool"}, "The new keypool size"},
        },
        RPCResult{RPCResult::Type::NULL_VALUE, "", ""},
        RPCExamples{
            HelpCliCommand("keypoolrefill", "") +
            HelpCurlCommand("keypoolrefill", "")},
        [](const RPCMethod&, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> wallet{GetWalletForJSONRPCRequest(request)};
            std::lock_guard lock{wallet->cs_wallet};
            // Zero stands for "not given", so an explicit 0 behaves like no argument. The check
            // after the top-up cannot fail then, as no unsigned size is below 0.
            unsigned int size{0};
            if (!request.params[0].IsNull()) {
                // Read as a signed number so that a negative size can be recognised. Converted to
                // unsigned first, -1 would turn into the largest value the type holds.
                const int given{request.params[0].GetInt<int>()};
                if (given < 0 || given > MAX_KEYPOOL_SIZE) {
                    throw MakeJSONRPCErrorObject(RPC_INVALID_PARAMETER, "Invalid parameter, expected valid size.");
                }
                size = static_cast<unsigned int>(given);
            }
            // Throws if the wallet is locked, before the pools are touched.
            EnsureWalletIsUnlockedForRPC(*wallet);
            wallet->TopUpActiveKeyPools(size);
            if (wallet->TotalKeyPoolSize() < size) throw MakeJSONRPCErrorObject(RPC_WALLET_ERROR, "Error refreshing keypool.");
            // Newly derived addresses may make outputs of records already held the wallet's.
            wallet->RecordAllOwnedOutputs();
            return UniValue{};
        },
    };
}

// Gathers what several sources know of one address: the address itself, the solving data, the
// script's manager, its key metadata and the address book. Each source may have nothing to say,
// and its optional fields are then left out, so the call also works for an address foreign to the
// wallet.
RPCMethod getaddressinfo()
{
    using Type = RPCResult::Type;
    return RPCMethod{
        "getaddressinfo",
        "Return information about the given zeltar address.\n"
        "Some of the information will only be present if the address is in the active wallet.\n",
        {
            {"address", RPCArg::Type::STR, RPCArg::Presence::REQUIRED, "The zeltar address for which to get information."},
        },
        RPCResult{Type::OBJ, "", "",
                  {
                      {Type::STR, "address", "The zeltar address validated."},
                      {Type::STR_HEX, "scriptPubKey", "The hex-encoded output script generated by the address."},
                      {Type::BOOL, "ismine", "If the address is yours."},
                      {Type::BOOL, "iswatchonly", "(DEPRECATED) Always false."},
                      {Type::BOOL, "solvable", "If we know how to spend coins sent to this address, ignoring the possible lack of private keys."},
                      {Type::STR, "desc", /*optional=*/true, "A descriptor for spending coins sent to this address (only when solvable)."},
                      {Type::STR, "parent_desc", /*optional=*/true, "The descriptor used to derive this address if this is a descriptor wallet"},
                      {Type::BOOL, "isscript", /*optional=*/true, "If the key is a script."},
                      {Type::BOOL, "ischange", "If the address was used for change output."},
                      {Type::BOOL, "iswitness", "If the address is a witness address."},
                      {Type::NUM, "witness_version", /*optional=*/true, "The version number of the witness program."},
                      {Type::STR_HEX, "witness_program", /*optional=*/true, "The hex value of the witness program."},
                      {Type::STR, "script", /*optional=*/true, "The output script type. Only if isscript is true and the redeemscript is known. Possible\n"
                                                               "types: nonstandard, pubkey, pubkeyhash, scripthash, multisig, nulldata, witness_v0_keyhash,\n"
                                                               "witness_v0_scripthash, witness_unknown."},
                      {Type::STR_HEX, "hex", /*optional=*/true, "The redeemscript for the p2sh address."},
                      {Type::ARR, "pubkeys", /*optional=*/true, "Array of pubkeys associated with the known redeemscript (only if script is multisig).",
                       {{Type::STR, "pubkey", ""}}},
                      {Type::NUM, "sigsrequired", /*optional=*/true, "The number of signatures required to spend multisig output (only if script is multisig)."},
                      {Type::STR_HEX, "pubkey", /*optional=*/true, "The hex value of the raw public key for single-key addresses (possibly embedded in P2SH or P2WSH)."},
                      {Type::OBJ, "embedded", /*optional=*/true, "Information about the address embedded in P2SH or P2WSH, if relevant and known.",
                       {{Type::ELISION, "", "Includes all getaddressinfo output fields for the embedded address, excluding metadata (timestamp, hdkeypath, hdseedid)\n"
                                            "and relation to the wallet (ismine)."}}},
                      {Type::BOOL, "iscompressed", /*optional=*/true, "If the pubkey is compressed."},
                      {Type::TIMESTAMP, "timestamp", /*optional=*/true, "The creation time of the key, if available, expressed in " + UNIX_EPOCH_TIME + "."},
                      {Type::STR, "hdkeypath", /*optional=*/true, "The HD keypath, if the key is HD and available."},
                      {Type::STR_HEX, "hdseedid", /*optional=*/true, "The Hash160 of the HD seed."},
                      {Type::STR_HEX, "hdmasterfingerprint", /*optional=*/true, "The fingerprint of the master key."},
                      {Type::ARR, "labels", "Array of labels associated with the address. Currently limited to one label but returned\n"
                                            "as an array to keep the API stable if multiple labels are enabled in the future.",
                       {{Type::STR, "label name", "Label name (defaults to \"\")."}}},
                  }},
        RPCExamples{
            HelpCliCommand("getaddressinfo", "\"" + std::string{RPC_EXAMPLE_ADDRESSES[0]} + "\"") +
            HelpCurlCommand("getaddressinfo", "\"" + std::string{RPC_EXAMPLE_ADDRESSES[0]} + "\"")},
        [](const RPCMethod&, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> wallet{GetWalletForJSONRPCRequest(request)};
            std::lock_guard lock{wallet->cs_wallet};
            std::string error;
            const CTxDestination dest{DecodeDestination(request.params[0].GetStr(), error)};
            // The decoder's own explanation is preferred, and the general text is used when it
            // gave none.
            if (!IsValidDestination(dest)) throw MakeJSONRPCErrorObject(RPC_INVALID_ADDRESS_OR_KEY, error.empty() ? "Invalid address" : error);

            UniValue info{UniValue::VOBJ};
            // Encoded again from the decoded destination and not copied from the argument, so the
            // answer shows the form the encoder writes.
            info.AppendKeyValue("address", EncodeDestination(dest));
            const CScript script{GetScriptForDestination(dest)};
            info.AppendKeyValue("scriptPubKey", ScriptHex(script));
            // Solving data and ownership are separate questions. Having a provider does not make
            // the address the wallet's own, so "ismine" is asked for on its own.
            const std::unique_ptr<SigningProvider> provider{wallet->SolvingDataForScript(script)};
            info.AppendKeyValue("ismine", wallet->IsMine(dest));
            if (provider) {
                // Inference needs a provider to dereference, which is why it sits inside the null
                // check. Even with one the result may be unsolvable, and "desc" is then left out.
                const std::unique_ptr<Descriptor> inferred{InferDescriptor(script, *provider)};
                const bool solvable{inferred->IsSolvable()};
                info.AppendKeyValue("solvable", solvable);
                if (solvable) info.AppendKeyValue("desc", inferred->ToString());
            } else {
                info.AppendKeyValue("solvable", false);
            }
            const std::set<ScriptPubKeyMan*> managers{wallet->ScriptPubKeyMansForScript(script)};
            // The set is ordered by pointer value, so if several managers know the script, which
            // one comes first has no meaning. With none, manager is null, the cast below gives
            // null too, and both the parent descriptor and the metadata are skipped.
            ScriptPubKeyMan* const manager{managers.empty() ? nullptr : *managers.begin()};
            const auto* const descriptor_manager{dynamic_cast<const DescriptorScriptPubKeyMan*>(manager)};
            // The conditions run from left to right: the manager must be a descriptor one before
            // its descriptor is looked at, and a descriptor withheld while the wallet is locked is
            // never turned into text. The string is asked for without private keys.
            if (std::string parent; descriptor_manager && !WithheldWhileLocked(*wallet, descriptor_manager->GetWalletDescriptor()) &&
                                    descriptor_manager->GetDescriptorString(parent, /*priv=*/false)) {
                info.AppendKeyValue("parent_desc", parent);
            }
            info.AppendKeyValue("iswatchonly", false);
            info.AppendKeyValues(WalletAddressDetails(*wallet, dest));
            info.AppendKeyValue("ischange", wallet->OutputIsChangeScript(script));

            if (const std::unique_ptr<KeyMetadata> meta{manager ? manager->KeyMetadataFor(dest) : nullptr}) {
                // The creation time is given for any metadata found. The path, seed id and
                // fingerprint follow only when the key's origin is recorded.
                info.AppendKeyValue("timestamp", meta->nCreateTime);
                if (meta->has_key_origin) {
                    // Hardened steps are marked with an apostrophe for keys of other managers and
                    // with the other marker for descriptor keys, so both notations can turn up in
                    // this field.
                    info.AppendKeyValue("hdkeypath", FormatFullKeyPath(meta->key_origin.path, /*apostrophe=*/descriptor_manager == nullptr));
                    info.AppendKeyValue("hdseedid", meta->hd_seed_id.ToHex());
                    info.AppendKeyValue("hdmasterfingerprint", HexEncode(meta->key_origin.fingerprint));
                }
            }
            UniValue labels{UniValue::VARR};
            // The array tells two cases apart: it is empty when there is no entry or the entry has
            // no label, and holds one empty string when the label was set to the default one.
            if (const AddressBookEntry* entry{wallet->LookupAddressBookEntry(dest)}; entry && entry->m_label) labels.PushBack(*entry->m_label);
            info.AppendKeyValue("labels", std::move(labels));
            return info;
        },
    };
}

// Combines the groups of linked destinations with their balances and labels. The balances are
// computed once into a map before the loop, so that each address costs one lookup and not another
// pass over the records.
RPCMethod listaddressgroupings()
{
    using Type = RPCResult::Type;
    return RPCMethod{
        "listaddressgroupings",
        "Lists groups of addresses which have had their common ownership\n"
        "made public by common use as inputs or as the resulting change\n"
        "in past transactions\n",
        {},
        RPCResult{Type::ARR, "", "",
                  {
                      {Type::ARR, "", "",
                       {
                           {Type::ARR_TUPLE, "", "",
                            {
                                {Type::STR, "address", "The zeltar address"},
                                {Type::AMOUNT, "amount", std::string{"The amount in "} + CURRENCY_UNIT},
                                {Type::STR, "label", /*optional=*/true, "The label"},
                            }},
                       }},
                  }},
        RPCExamples{
            HelpCliCommand("listaddressgroupings", "") +
            HelpCurlCommand("listaddressgroupings", "")},
        [](const RPCMethod&, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> wallet{GetWalletForJSONRPCRequest(request)};
            // Before the lock: the notifications waited for need it.
            wallet->WaitForChainSync();
            std::lock_guard lock{wallet->cs_wallet};
            // BalancesByAddress locks cs_wallet itself although it is held here, so the mutex has
            // to be recursive. Keeping it held across this call and GroupAddresses makes the
            // balances and the groups describe the same state of the wallet.
            const std::map<CTxDestination, CAmount> balances{BalancesByAddress(*wallet)};
            UniValue groups{UniValue::VARR};
            for (const std::set<CTxDestination>& grouping : GroupAddresses(*wallet)) {
                UniValue group{UniValue::VARR};
                for (const CTxDestination& dest : grouping) {
                    UniValue entry{UniValue::VARR};
                    entry.PushBack(EncodeDestination(dest));
                    const auto balance{balances.find(dest)};
                    // Grouping can yield a destination that has no entry in the balances, and such
                    // an address is listed with 0.
                    entry.PushBack(AmountToUniValue(balance == balances.end() ? 0 : balance->second));
                    // The label is a third element only where one is set, even if it is empty.
                    // Readers must therefore expect tuples of two or three elements.
                    if (const AddressBookEntry* book{wallet->LookupAddressBookEntry(dest)}; book && book->m_label) entry.PushBack(*book->m_label);
                    group.PushBack(std::move(entry));
                }
                groups.PushBack(std::move(group));
            }
            return groups;
        },
    };
}

// Has an external signer show an address so that the user can compare it there. The address is
// decoded first, so text that is no address never reaches the device.
RPCMethod walletdisplayaddress()
{
    return RPCMethod{
        "walletdisplayaddress",
        "Display address on an external signer for verification.",
        {
            {"address", RPCArg::Type::STR, RPCArg::Presence::REQUIRED, "zeltar address to display"},
        },
        RPCResult{RPCResult::Type::OBJ, "", "",
                  {
                      {RPCResult::Type::STR, "address", "The address as confirmed by the signer"},
                  }},
        RPCExamples{""},
        [](const RPCMethod&, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> wallet{GetWalletForJSONRPCRequest(request)};
            // Held while the device answers: other calls on this wallet wait for the signer program.
            std::lock_guard lock{wallet->cs_wallet};
            const std::string& address{request.params[0].GetStr()};
            const CTxDestination dest{DecodeDestination(address)};
            if (!IsValidDestination(dest)) throw MakeJSONRPCErrorObject(RPC_INVALID_ADDRESS_OR_KEY, "Invalid address");
            const util::Result<void> shown{wallet->DisplayAddressOnSigner(dest)};
            // Failures of the signer call arrive as a result and not as an exception, and are
            // passed on with their own message.
            if (!shown) throw MakeJSONRPCErrorObject(RPC_MISC_ERROR, util::ErrorString(shown).original);
            UniValue result{UniValue::VOBJ};
            // The signer call returns success or an error and no text, so this is the argument as
            // the caller wrote it. getaddressinfo, in contrast, encodes the address again.
            result.AppendKeyValue("address", address);
            return result;
        },
    };
}

} // namespace wallet
