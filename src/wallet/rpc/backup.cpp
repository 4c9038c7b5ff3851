// importdescriptors, which stores descriptors one request at a time under cs_wallet and then
// rescans from the earliest of their times, and listdescriptors, the stored descriptors with their
// ranges and roles (a request's own failure goes into its result; the others go on); the copy of a
// wallet to a file and back, pruned-funds import and removal, and the migration of legacy wallets.
#include <wallet/rpc/backup.h>

#include <core_io.h>
#include <interfaces/chain.h>
#include <key.h>
#include <merkleblock.h>
#include <primitives/transaction.h>
#include <node/transaction.h>
#include <rpc/protocol.h>
#include <rpc/request.h>
#include <rpc/secret_arguments.h>
#include <rpc/util.h>
#include <script/descriptor.h>
#include <script/signingprovider.h>
#include <streams.h>
#include <support/allocators/secure.h>
#include <sync.h>
#include <tinyformat.h>
#include <univalue.h>
#include <util/check.h>
#include <util/fs.h>
#include <util/fs_helpers.h>
#include <util/result.h>
#include <util/translation.h>
#include <wallet/context.h>
#include <wallet/db.h>
#include <wallet/rpc/util.h>
#include <wallet/scriptpubkeyman.h>
#include <wallet/transaction.h>
#include <wallet/wallet.h>
#include <wallet/walletdb.h>
#include <wallet/walletutil.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

using interfaces::FoundBlock;
using tinyformat::FormatToString;

namespace wallet {

// Moves descriptors, wallet files and single transactions into and out of wallets for RPC callers,
// turning arguments into wallet calls and wallet failures into JSON-RPC errors. The long path is
// importdescriptors: it reads the times, passes the requests to ProcessDescriptorImport under
// cs_wallet, lets that lock go, scans the chain, and then rewrites the successes the scan could
// not cover. listdescriptors reads the stored descriptors back and turns their exclusive range
// ends into inclusive ones again. Restore and migration work from the wallet context and a name
// instead of the request's wallet.
std::function<void(CWallet&)> g_private_listing_checked_hook;

namespace {

/** A creation time of 0 or below is stored as this. */
constexpr int64_t MINIMUM_TIMESTAMP{1};
/** How far before a key's creation the rescan looks; the wallet core scans with the same window. */
constexpr int64_t TIMESTAMP_WINDOW{7200};

// Tests whether the key was given at all, whatever its value. The import checks rely on this
// difference: an explicit "label": "" or "internal": false counts as given and is refused where
// the field is not allowed, though its value equals the default.
bool HasKey(const UniValue& data, std::string_view key)
{
    size_t position;
    return data.FindKey(key, position);
}

std::string RescanFailureText(const CWallet& wallet, int64_t timestamp, int64_t scanned_time)
{
    // The time reported is the scan's result less the window and one second. With scanned_time
    // 1650007201 the text names a block from time 1650000000. The result passed in must therefore
    // be the raw value that RescanFromTime returned.
    std::string text{FormatToString(
        "Rescan failed for descriptor with timestamp %d. There was an error reading a block from time %d, which is after or within %d seconds "
        "of key creation, and could contain transactions pertaining to the desc. As a result, transactions and coins using this desc may not "
        "appear in the wallet.",
        timestamp, scanned_time - TIMESTAMP_WINDOW - 1, TIMESTAMP_WINDOW)};
    // One of three explanations is appended, and the order decides which. A chain with pruned
    // blocks gets the pruning text even when the chainstate test below would hold as well.
    if (wallet.chain().anyBlocksPruned()) {
        text += " This error could be caused by pruning or data corruption (see zeltard log for details) and could be dealt with by "
                "downloading and rescanning the relevant blocks (see -reindex option and rescanblockchain RPC).";
    } else if (wallet.chain().firstUsableChainstateFlag()) {
        text += " This error is likely caused by an in-progress assumeutxo background sync. Check logs or getchainstates RPC for assumeutxo "
                "background sync progress and try again later.";
    } else {
        text += " This error could potentially caused by data corruption. If the issue persists you may want to reindex (see -reindex option).";
    }
    return text;
}

} // namespace

/** Runs its function when it goes out of scope, however the scope is left. */
template <typename F>
class OnExit
{
public:
    // Takes the function by value and moves it in, so the guard owns it. What a lambda captured by
    // reference must outlive the guard, which means declaring those variables before it.
    explicit OnExit(F f) : m_f{std::move(f)} {}
    // Destructors are noexcept by default, so an exception leaving the function here would end the
    // process. The function given must not let one out.
    ~OnExit() { m_f(); }
    // With copying deleted and no move declared, a guard can be neither copied nor moved. Its
    // function therefore runs once per guard, not once for each copy.
    OnExit(const OnExit&) = delete;
    OnExit& operator=(const OnExit&) = delete;

private:
    F m_f;
};

// Returns a number just as it was given, zero and negative values included; the import handler
// raises those to MINIMUM_TIMESTAMP itself. The handler parses the same field up to three times
// with the same now, so the result must depend on nothing but these two arguments.
int64_t ParseImportTimestamp(const UniValue& data, int64_t now)
{
    if (!HasKey(data, "timestamp")) throw MakeJSONRPCErrorObject(RPC_TYPE_ERROR, "Missing required timestamp field for key");
    const UniValue& timestamp{data["timestamp"]};
    if (timestamp.IsNum()) return timestamp.GetInt<int64_t>();
    // The string stands for the caller's now, which the import handler fills with the median time
    // of the wallet's last block and not with the system clock. Other strings, such as "100", fall
    // through to the type error below.
    if (timestamp.IsStr() && timestamp.GetStr() == "now") return now;
    throw MakeJSONRPCErrorObject(RPC_TYPE_ERROR, FormatToString("Expected number or \"now\" timestamp value for key. got type %s",
                                                                UniValueTypeName(timestamp.GetType())));
}

// Checks one request completely before its first change to the wallet, then adds the descriptor,
// or every element of a multipath one, and sets or clears its active role. The outcome is returned
// as an object with "success" and, on refusal, "error". That holds for errors thrown as JSON-RPC
// objects; an exception of another type passes through to the caller. The timestamp must already
// be raised to the minimum.
UniValue ProcessDescriptorImport(CWallet& wallet, const UniValue& data, int64_t timestamp)
{
    AssertLockHeld(wallet.cs_wallet);
    // Both stand outside the try, so warnings collected before a refusal still reach the answer
    // beside the error.
    UniValue warnings{UniValue::VARR};
    UniValue result{UniValue::VOBJ};
    try {
        if (!HasKey(data, "desc")) throw MakeJSONRPCErrorObject(RPC_INVALID_PARAMETER, "Descriptor not found.");
        const std::string& descriptor{data["desc"].GetStr()};
        const bool active{HasKey(data, "active") && data["active"].GetBool()};
        const std::string label{ParseLabelArg(data.FindValue("label"))};

        FlatSigningProvider keys;
        std::string error;
        // One text can give several descriptors: a multipath expression yields one per element, a
        // plain descriptor yields one. Private keys written in the text are collected in keys,
        // which the key checks below and the import itself rely on. A text without its checksum is
        // refused.
        std::vector<std::unique_ptr<Descriptor>> parsed_descs{ParseRPCDescriptor(descriptor, keys, error, /*require_checksum=*/true)};
        if (parsed_descs.empty()) throw MakeJSONRPCErrorObject(RPC_INVALID_ADDRESS_OR_KEY, error);

        std::optional<bool> internal;
        if (HasKey(data, "internal")) {
            // The position in a two-element multipath decides which side is internal, so an
            // explicit flag could contradict it. The key's presence is refused, even with the
            // value false.
            if (parsed_descs.size() > 1) {
                throw MakeJSONRPCErrorObject(RPC_INVALID_ADDRESS_OR_KEY, "Cannot have multipath descriptor while also specifying 'internal'");
            }
            internal = data["internal"].GetBool();
        }

        // The first descriptor stands for all of a multipath one: they differ only in the path step.
        const bool ranged{parsed_descs.at(0)->IsRange()};
        // These values are what an un-ranged descriptor is stored with: the half-open range from 0
        // to 1, holding the single index 0, with 0 as the next index.
        int64_t range_start{0};
        int64_t range_end{1};
        int64_t next_index{0};
        if (!ranged && HasKey(data, "range")) {
            throw MakeJSONRPCErrorObject(RPC_INVALID_PARAMETER, "Range should not be specified for an un-ranged descriptor");
        } else if (ranged) {
            if (HasKey(data, "range")) {
                const auto [begin, end]{ParseRangeParam(data["range"])};
                // The stored end is one past the last index, in 32 bits: the last index 2^31 - 1 leaves it no room.
                if (end >= std::numeric_limits<int32_t>::max()) throw MakeJSONRPCErrorObject(RPC_INVALID_PARAMETER, "End of range is too high");
                range_start = begin;
                // The range is given inclusively and stored half-open. A range of [0,100] becomes
                // start 0 and end 101, which listdescriptors shows as [0,100] again. The highest
                // end accepted is 2147483646, stored as 2147483647, the largest value of a 32-bit
                // signed integer.
                range_end = end + 1;
            } else {
                warnings.PushBack("Range not given, using default keypool range");
                range_start = 0;
                // The pool size is used as the exclusive end, so a size of 1000 covers the indexes
                // 0 to 999.
                range_end = wallet.m_address_pool_size;
            }
            // Without an explicit value, addresses start at the beginning of the range and not at
            // 0: a range of [10,20] gives 10.
            next_index = range_start;
            if (HasKey(data, "next_index")) {
                next_index = data["next_index"].GetInt<int64_t>();
                // The bounds are half-open like the stored range. For a range of [10,20], stored
                // as 10 and 21, the values 10 to 20 pass, while 9 and 21 are refused.
                if (next_index < range_start || next_index >= range_end) {
                    throw MakeJSONRPCErrorObject(RPC_INVALID_PARAMETER, "next_index is out of range");
                }
            }
        }

        // The un-ranged descriptor holds one index, so it cannot supply a series of new addresses.
        // This test and the ones up to the loop come before the first change, so a refusal here
        // leaves the wallet as it was.
        if (active && !ranged) throw MakeJSONRPCErrorObject(RPC_INVALID_PARAMETER, "Active descriptors must be ranged");
        if (parsed_descs.size() > 1 && HasKey(data, "label")) {
            throw MakeJSONRPCErrorObject(RPC_INVALID_PARAMETER, "Multipath descriptors should not have a label");
        }
        if (ranged && HasKey(data, "label")) throw MakeJSONRPCErrorObject(RPC_INVALID_PARAMETER, "Ranged descriptors should not have a label");
        // Not const, because the loop below sets it anew for each element of a two-element
        // multipath. In the other cases the value found here stays in force for the whole request.
        bool desc_internal{internal.value_or(false)};
        if (desc_internal && HasKey(data, "label")) throw MakeJSONRPCErrorObject(RPC_INVALID_PARAMETER, "Internal addresses should not have a label");
        // A combo descriptor describes several script types at once, while the active role is held
        // per output type. The first descriptor is still present here; the loop below moves it out
        // of the vector.
        if (active && !parsed_descs.at(0)->IsSingleType()) throw MakeJSONRPCErrorObject(RPC_WALLET_ERROR, "Combo descriptors cannot be set to active");

        const bool keys_disabled{wallet.IsWalletFlagSet(WALLET_FLAG_DISABLE_PRIVATE_KEYS)};
        // One half of a pair: a wallet without private keys takes no descriptor that contains one,
        // and the loop below refuses a descriptor with no private key at all in a wallet that has
        // them enabled. A wallet thus does not mix the two kinds through this path.
        if (keys_disabled && !keys.keys.empty()) {
            throw MakeJSONRPCErrorObject(RPC_WALLET_ERROR, "Cannot import private keys to a wallet with private keys disabled");
        }

        for (size_t j{0}; j < parsed_descs.size(); ++j) {
            // The element is moved out, which leaves a null pointer in the vector but does not
            // change its size. The size tests in this loop stay valid, but parsed_descs must not
            // be dereferenced for an element already handled.
            std::unique_ptr<Descriptor> parsed_desc{std::move(parsed_descs[j])};
            if (parsed_descs.size() == 2) {
                // For a path step such as <0;1> the descriptor from 0 is the receiving side and
                // the one from 1 the change side. The flag is set on both passes, so the second
                // does not inherit the value of the first.
                desc_internal = j == 1;
            } else if (parsed_descs.size() > 2) {
                // With three or more elements, all are imported as external. The flag must be
                // false here, since an explicit "internal" was refused above for more than one
                // descriptor; the check keeps the two places in agreement.
                CHECK_NONFATAL(!desc_internal);
            }

            std::vector<CScript> scripts;
            FlatSigningProvider expand_keys;
            // Index 0 serves as a trial. A hardened step needs the parent private key, so a
            // descriptor with such a step and no usable key fails here, before it is stored. The
            // trial also fills expand_keys with the public keys and origins that the count of
            // private keys needs.
            if (!parsed_desc->Expand(0, keys, scripts, expand_keys)) {
                throw MakeJSONRPCErrorObject(RPC_WALLET_ERROR, "Cannot expand descriptor. Probably because of hardened derivations without private keys provided");
            }
            // Adds the private keys for the same index 0 to expand_keys. It must run after Expand
            // and before the completeness test, which compares the origins found there with the
            // private keys found here.
            parsed_desc->ExpandPrivate(0, keys, expand_keys);
            for (const std::string& warning : parsed_desc->Warnings()) warnings.PushBack(warning);

            // True only if there is at least one private key and each origin has its own. Take a
            // 2-of-3 multisig with one private key in the text: the flag starts true, then the
            // first origin without a key clears it, and the import goes on with a warning. The
            // first part of the test matters when there are no origins at all.
            bool have_all_privkeys{!expand_keys.keys.empty()};
            for (const auto& [key_id, origin] : expand_keys.origins) {
                CKey key;
                if (!expand_keys.GetKey(key_id, key)) {
                    have_all_privkeys = false;
                    break;
                }
            }
            if (!keys_disabled) {
                // No private key at all is an error, while some missing keys give just a warning.
                // The error looks at the keys taken from the text, the warning at those derived
                // for index 0.
                if (keys.keys.empty()) {
                    throw MakeJSONRPCErrorObject(RPC_WALLET_ERROR, "Cannot import descriptor without private keys to a wallet with private keys enabled");
                }
                if (!have_all_privkeys) warnings.PushBack("Not all private keys provided. Some wallet functionality may return unexpected errors");
            }

            // Takes over the parsed descriptor, so parsed_desc is null from here on and later code
            // reads w_desc.descriptor. The narrowing of a given range's end loses nothing, because
            // of the limit checked where the range was read.
            WalletDescriptor w_desc(std::move(parsed_desc), timestamp, static_cast<int32_t>(range_start), static_cast<int32_t>(range_end),
                                    static_cast<int32_t>(next_index));
            // Imported again without a next index: the addresses already handed out are never handed out again.
            if (ranged && !HasKey(data, "next_index")) {
                if (const DescriptorScriptPubKeyMan* existing{wallet.DescriptorManagerFor(w_desc)}) {
                    // If the stored descriptor stands at next index 57 and the new request implies
                    // 0, the import goes on with 57. An explicit "next_index" of 5 skips this step
                    // and is stored as 5, even though it lies lower.
                    w_desc.next_index = std::max(w_desc.next_index, existing->GetWalletDescriptor().next_index);
                }
            }
            const auto added{wallet.AddWalletDescriptor(w_desc, keys, label, desc_internal)};
            if (!added) {
                // Quotes the descriptor as it was given, private keys included. The text must
                // therefore not leave by another way than the handler below, which hides the
                // secret arguments in each refusal before it is added to the response.
                throw MakeJSONRPCErrorObject(RPC_WALLET_ERROR, FormatToString("Could not add descriptor '%s': %s", descriptor, util::ErrorString(added).original));
            }
            const uint256 id{added->get().Id()};
            const std::optional<OutputType> type{w_desc.descriptor->GetOutputType()};
            if (active) {
                // A descriptor whose output type cannot be told is still imported, because the
                // active role is filed by type and there is no type to file it under. The request
                // succeeds and carries the warning.
                if (!type) {
                    warnings.PushBack("Unknown output type, cannot set descriptor to active.");
                } else {
                    wallet.ActivateScriptPubKeyMan(id, *type, desc_internal);
                }
            } else if (type) {
                // Leaving "active" out is not neutral: the wallet is asked to take this descriptor
                // out of the role for its type and side. Importing an active descriptor again
                // without the flag thus also asks for it to stop serving new addresses.
                wallet.DeactivateScriptPubKeyMan(id, *type, desc_internal);
            }
        }
        // Reached after the last element was added. If the second element of a multipath
        // descriptor is refused, the answer for the whole request is a failure.
        result.AppendKeyValue("success", true);
    } catch (const UniValue& e) {
        result.AppendKeyValue("success", false);
        result.AppendKeyValue("error", e);
    }
    AppendWarningsField(warnings, result);
    return result;
}

// Works in two stages. The first holds cs_wallet, settles the range to be scanned and imports the
// requests, giving one result per request in the same order. The second runs without cs_wallet,
// scans once for the whole batch from the lowest time, and turns a success into a failure where
// the scan fell short. If no request succeeded, the second stage is skipped.
RPCMethod importdescriptors()
{
    return RPCMethod{
        "importdescriptors",
        "Import descriptors. This will trigger a rescan of the blockchain based on the earliest timestamp of all descriptors being imported. "
        "Requires a new wallet backup.\n"
        "When importing descriptors with multipath key expressions, if the multipath specifier contains exactly two elements, the descriptor "
        "produced from the second element will be imported as an internal descriptor.\n"
        "\n"
        "Note: This call can take over an hour to complete if using an early timestamp; during that time, other rpc calls\n"
        "may report that the imported keys, addresses or scripts exist but related transactions are still missing.\n"
        "The rescan is significantly faster if block filters are available (using startup option \"-blockfilterindex=1\").\n",
        {
            {"requests", RPCArg::Type::ARR, RPCArg::Presence::REQUIRED, "Data to be imported",
             {
                 {"", RPCArg::Type::OBJ, RPCArg::Presence::MAY_OMIT, "",
                  {
                      {"desc", RPCArg::Type::STR, RPCArg::Presence::REQUIRED, "Descriptor to import.", RPCArgOptions{.secret = true}},
                      {"active", RPCArg::Type::BOOL, RPCArg::Default{false}, "Set this descriptor to be the active descriptor for the corresponding output type/externality"},
                      {"range", RPCArg::Type::RANGE, RPCArg::Presence::MAY_OMIT, "If a ranged descriptor is used, this specifies the end or the range (in the form [begin,end]) to import"},
                      {"next_index", RPCArg::Type::NUM, RPCArg::Presence::MAY_OMIT, "If a ranged descriptor is set to active, this specifies the next index to generate addresses from"},
                      {"timestamp", RPCArg::Type::NUM, RPCArg::Presence::REQUIRED,
                       "Time from which to start rescanning the blockchain for this descriptor, in " + UNIX_EPOCH_TIME +
                           "\n"
                           "Use the string \"now\" to substitute the current synced blockchain time.\n"
                           "\"now\" can be specified to bypass scanning, for outputs which are known to never have been used, and\n"
                           "0 can be specified to scan the entire blockchain. Blocks up to 2 hours before the earliest timestamp\n"
                           "of all descriptors being imported will be scanned as well as the mempool.",
                       RPCArgOptions{.type_text = {"timestamp | \"now\"", "integer / string"}}},
                      {"internal", RPCArg::Type::BOOL, RPCArg::Default{false}, "Whether matching outputs should be treated as not incoming payments (e.g. change)"},
                      {"label", RPCArg::Type::STR, RPCArg::Default{""}, "Label to assign to the address, only allowed with internal=false. Disabled for ranged descriptors"},
                  }},
             },
             RPCArgOptions{.oneline_description = "requests"}},
        },
        RPCResult{RPCResult::Type::ARR, "", "Response is an array with the same size as the input that has the execution result",
                  {
                      {RPCResult::Type::OBJ, "", "",
                       {
                           {RPCResult::Type::BOOL, "success", ""},
                           {RPCResult::Type::ARR, "warnings", /*optional=*/true, "", {{RPCResult::Type::STR, "", ""}}},
                           {RPCResult::Type::OBJ, "error", /*optional=*/true, "",
                            {
                                {RPCResult::Type::NUM, "code", "JSONRPC error code"},
                                {RPCResult::Type::STR, "message", "JSONRPC error message"},
                            }},
                       }},
                  }},
        RPCExamples{
            HelpCliCommand("importdescriptors", "'[{ \"desc\": \"<my descriptor>\", \"timestamp\":1455191478, \"active\": true, "
                                                "\"range\": [0,100], \"label\": \"<my bech32 wallet>\" }]'") +
            HelpCliCommand("importdescriptors", "'[{ \"desc\": \"<my descriptor 1>\", \"timestamp\":1455191478, \"internal\": true }, "
                                                "{ \"desc\": \"<my descriptor 2>\", \"label\": \"example 2\", \"timestamp\": 1455191480 }]'")},
        [](const RPCMethod& self, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> pwallet{GetWalletForJSONRPCRequest(request)};
            // Must come before cs_wallet is taken, since the notifications awaited need that lock.
            // Afterwards the wallet's last block, from which both "now" and the starting value of
            // lowest_timestamp are read, has caught up with the chain.
            pwallet->WaitForChainSync();
            WalletRescanReserver reserver{*pwallet};
            // Reserved before the first import, so a call that could not scan is refused with
            // nothing changed. The reservation lasts until the handler returns and covers the time
            // between the imports and the scan.
            if (!reserver.TryReserve(/*with_passphrase=*/true)) {
                throw MakeJSONRPCErrorObject(RPC_WALLET_ERROR, "Wallet is currently rescanning. Abort existing rescan or wait.");
            }
            // Held to the end: the wallet cannot be locked between the imports and the rescan.
            std::lock_guard relock{pwallet->m_key_material_mutex};

            const UniValue& requests{request.params[0].GetArray()};
            // Released on every way out but a scan cut short by shutdown, whose range stays pending.
            bool held{false};
            std::optional<int> shutdown_height;
            // Declared after the variables it refers to and after the reserver and the key mutex,
            // so it is destroyed before them: the hold ends while the rescan is still reserved.
            // The block with cs_wallet has been left by then, also when an exception leaves from
            // inside it.
            const OnExit release{[&] {
                if (held && !shutdown_height) pwallet->ReleaseBestBlock();
            }};
            UniValue response{UniValue::VARR};
            int64_t lowest_timestamp{0};
            int64_t now{0};
            bool rescan{false};
            {
                std::lock_guard lock{pwallet->cs_wallet};
                EnsureWalletIsUnlockedForRPC(*pwallet);
                // Sets lowest_timestamp to the time of the wallet's last block and now to its
                // median time. The block time is thus an upper limit for the scan's start: with a
                // last block at 1700000000, a request for 1800000000 still scans from 1700000000,
                // and one for 1650000000 lowers the start to that.
                CHECK_NONFATAL(pwallet->chain().findBlock(pwallet->GetLastBlockHash(), FoundBlock().time(lowest_timestamp).mtpTime(now)));
                // Held before anything is imported: a crash between the imports and the end of their
                // scan leaves the range to the next start's catch-up.
                std::optional<int64_t> earliest;
                for (const UniValue& data : requests.GetValues()) {
                    // A timestamp that cannot be read is passed over at this point, because the
                    // import loop below parses it again and raises the error there. Both kinds of
                    // exception occur: the JSON-RPC object for a missing or mistyped field, and a
                    // standard exception for a number that is no integer.
                    try {
                        const int64_t timestamp{std::max(ParseImportTimestamp(data, now), MINIMUM_TIMESTAMP)};
                        earliest = std::min(earliest.value_or(timestamp), timestamp);
                    } catch (const UniValue&) {
                    } catch (const std::exception&) {
                    }
                }
                // Empty when there are no requests or none has a readable time. Nothing is held
                // then, and the guard above has nothing to release.
                if (earliest) {
                    // Takes the minimum with the last block's time because the scan does the same.
                    // If every time can be read, the hold starts exactly where lowest_timestamp
                    // ends up after the import loop.
                    pwallet->HoldBestBlockBefore(std::min(*earliest, lowest_timestamp));
                    held = true;
                }
                // Found once for all the refusals: once per refusal would cost the square of the requests.
                std::optional<std::vector<SecretArgumentText>> secrets;
                for (const UniValue& data : requests.GetValues()) {
                    // Outside a try, unlike the refusals inside ProcessDescriptorImport: an
                    // unreadable time ends the whole call with an error instead of filling this
                    // request's result.
                    const int64_t timestamp{std::max(ParseImportTimestamp(data, now), MINIMUM_TIMESTAMP)};
                    UniValue result{ProcessDescriptorImport(*pwallet, data, timestamp)};
                    // A refusal inside the answer is an error message like any other: it must not echo a descriptor.
                    if (!result["success"].GetBool()) {
                        if (!secrets) secrets = FindSecretArgumentTexts(self.m_args, request.params);
                        result.SetKeyValue("error", HideSecretArgumentTextsInError(result["error"], *secrets));
                    }
                    response.PushBack(result);
                    // Also lowered by a request that failed, so the scan may start earlier than
                    // the successful ones need. This keeps it equal to the start of the hold taken
                    // above.
                    lowest_timestamp = std::min(lowest_timestamp, timestamp);
                    if (!rescan) rescan = result["success"].GetBool();
                }
                // Runs once after the whole batch and still under cs_wallet, so the managers added
                // by the loop are connected before another thread can take that lock.
                pwallet->ConnectScriptPubKeyManNotifiers();
                pwallet->RecordAllOwnedOutputs();
            }
            // With no success there is nothing new to look for. The guard still releases the hold
            // on this way out.
            if (!rescan) return response;

            // Called without cs_wallet, so other calls can use the wallet during a long scan. The
            // result is compared with the times asked for: a value at or below lowest_timestamp
            // means the range was covered, a higher one that part of it could not be read.
            const int64_t scanned_time{pwallet->RescanFromTime(lowest_timestamp, reserver, /*update=*/true, &shutdown_height)};
            pwallet->ResubmitWalletTransactions(node::TxBroadcast::MEMPOOL_ONLY, /*force=*/true);
            // Comes after the resubmission, which therefore also runs for an aborted scan. The
            // error replaces the list of results, but the descriptors stay imported. The hold is
            // released, as shutdown_height is not set in this case.
            if (pwallet->m_abort_rescan) throw MakeJSONRPCErrorObject(RPC_MISC_ERROR, "Rescan aborted by user.");
            if (shutdown_height) {
                // A copy is needed: SetArray empties the response, and the results are then put
                // back one by one, changed or unchanged.
                const std::vector<UniValue> results{response.GetValues()};
                response.SetArray();
                for (const UniValue& result : results) {
                    // Requests already refused keep their own error. The others were imported but
                    // not fully scanned, so their success is replaced by a failure naming the
                    // height to continue from. The guard leaves the hold in place here.
                    if (HasKey(result, "error")) {
                        response.PushBack(result);
                        continue;
                    }
                    UniValue failed{UniValue::VOBJ};
                    failed.AppendKeyValue("success", false);
                    failed.AppendKeyValue("error", MakeJSONRPCErrorObject(RPC_MISC_ERROR, FormatToString("Rescan interrupted by shutdown at block %d; run rescanblockchain %d to complete it",
                                                                                                         *shutdown_height, *shutdown_height)));
                    response.PushBack(std::move(failed));
                }
                return response;
            }
            if (scanned_time <= lowest_timestamp) return response;

            // A block at or after a request's own time could not be read: that import may miss coins.
            const std::vector<UniValue> results{response.GetValues()};
            response.SetArray();
            for (size_t i{0}; i < requests.Size(); ++i) {
                // Cannot fail at this point, since the import loop parsed the same field with the
                // same now. Index i fits both lists because the loop added one result for each
                // request.
                const int64_t timestamp{ParseImportTimestamp(requests[i], now)};
                // Judged per request: with times 1600000000 and 1700000000 and a scan result of
                // 1650007201, the first is turned into a failure and the second keeps its success,
                // as the unreadable block lies before its own time.
                if (scanned_time <= timestamp || HasKey(results.at(i), "error")) {
                    response.PushBack(results.at(i));
                    continue;
                }
                UniValue failed{UniValue::VOBJ};
                failed.AppendKeyValue("success", false);
                failed.AppendKeyValue("error", MakeJSONRPCErrorObject(RPC_MISC_ERROR, RescanFailureText(*pwallet, timestamp, scanned_time)));
                response.PushBack(std::move(failed));
            }
            return response;
        },
    };
}

// Collects all entries first, then sorts them and builds the answer. An error for one descriptor
// ends the call, so a caller gets the full list or none of it and cannot take a partial export for
// a complete one.
RPCMethod listdescriptors()
{
    return RPCMethod{
        "listdescriptors",
        "List all descriptors present in a wallet.\n",
        {
            {"private", RPCArg::Type::BOOL, RPCArg::Default{false}, "Show private descriptors."},
        },
        RPCResult{RPCResult::Type::OBJ, "", "",
                  {
                      {RPCResult::Type::STR, "wallet_name", "Name of wallet this operation was performed on"},
                      {RPCResult::Type::ARR, "descriptors", "Array of descriptor objects (sorted by descriptor string representation)",
                       {
                           {RPCResult::Type::OBJ, "", "",
                            {
                                {RPCResult::Type::STR, "desc", "Descriptor string representation"},
                                {RPCResult::Type::NUM, "timestamp", "The creation time of the descriptor"},
                                {RPCResult::Type::BOOL, "active", "Whether this descriptor is currently used to generate new addresses"},
                                {RPCResult::Type::BOOL, "internal", /*optional=*/true,
                                 "True if this descriptor is used to generate change addresses. False if this descriptor is used to generate "
                                 "receiving addresses; defined only for active descriptors"},
                                {RPCResult::Type::ARR_TUPLE, "range", /*optional=*/true, "Defined only for ranged descriptors",
                                 {
                                     {RPCResult::Type::NUM, "", "Range start inclusive"},
                                     {RPCResult::Type::NUM, "", "Range end inclusive"},
                                 }},
                                {RPCResult::Type::NUM, "next", /*optional=*/true, "Same as next_index field. Kept for compatibility reason."},
                                {RPCResult::Type::NUM, "next_index", /*optional=*/true, "The next index to generate addresses from; defined only for ranged descriptors"},
                            }},
                       }},
                  }},
        RPCExamples{
            HelpCliCommand("listdescriptors", "") + HelpCurlCommand("listdescriptors", "") +
            HelpCliCommand("listdescriptors", "true") + HelpCurlCommand("listdescriptors", "true")},
        [](const RPCMethod&, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> wallet{GetWalletForJSONRPCRequest(request)};
            const bool priv{!request.params[0].IsNull() && request.params[0].GetBool()};

            // One hold from the unlocked test to the last read: locking the wallet needs cs_wallet,
            // so the keys cannot go away between the test and the private texts.
            std::lock_guard lock{wallet->cs_wallet};
            if (priv) {
                // Checked before the unlock test, so a wallet without private keys gives this
                // reason whatever its lock state.
                if (wallet->IsWalletFlagSet(WALLET_FLAG_DISABLE_PRIVATE_KEYS)) {
                    throw MakeJSONRPCErrorObject(RPC_WALLET_ERROR, "Can't get private descriptor string for watch-only wallets");
                }
                EnsureWalletIsUnlockedForRPC(*wallet);
                // Runs if set, with cs_wallet held, after the unlocked test has passed and before
                // the first private text is read.
                if (g_private_listing_checked_hook) g_private_listing_checked_hook(*wallet);
            }

            // Holds plain copies, so sorting and building the answer need no manager or its mutex.
            // The range is kept as stored, with an exclusive end, and internal is empty where the
            // wallet gives no side for the manager.
            struct Entry {
                std::string descriptor;
                int64_t creation_time;
                bool active;
                std::optional<bool> internal;
                std::optional<std::pair<int64_t, int64_t>> range;
                int64_t next_index;
            };
            std::vector<Entry> entries;
            const std::set<ScriptPubKeyMan*> active_spk_mans{wallet->ActiveScriptPubKeyMans()};
            for (ScriptPubKeyMan* spk_man : wallet->AllScriptPubKeyMans()) {
                const auto* desc_spk_man{dynamic_cast<const DescriptorScriptPubKeyMan*>(spk_man)};
                if (!desc_spk_man) throw MakeJSONRPCErrorObject(RPC_WALLET_ERROR, "Unexpected ScriptPubKey manager type.");
                // Taken after cs_wallet and held for one manager at a time. The copy of the
                // descriptor data and the text then belong to the same state, as both are read
                // under this one hold.
                std::lock_guard desc_lock{desc_spk_man->m_desc_mutex};
                const WalletDescriptor wallet_descriptor{desc_spk_man->GetWalletDescriptor()};
                std::string descriptor;
                const bool shown{desc_spk_man->GetDescriptorString(descriptor, priv)};
                // A locked wallet cannot check a last hardened key that contradicts its parent, nor derive
                // one the load set aside as unreadable: such a descriptor is exported once it is unlocked.
                if (wallet->IsEncryptedAndLocked() && (!shown || WithheldWhileLocked(*wallet, wallet_descriptor))) {
                    throw MakeJSONRPCErrorObject(RPC_WALLET_UNLOCK_NEEDED, "Error: Please enter the wallet passphrase with walletpassphrase first.");
                }
                if (!shown) {
                    // The manager's own account of what is missing is preferred. The general text
                    // is the fallback and quotes the public form of the descriptor, so no private
                    // key gets into the error.
                    const std::optional<std::string> missing{desc_spk_man->MissingPrivateKeyText()};
                    throw MakeJSONRPCErrorObject(RPC_WALLET_ERROR, missing ? *missing : tinyformat::FormatToString(
                        "The private keys of descriptor %s are not all held: its private form cannot be exported", wallet_descriptor.descriptor->ToString()));
                }
                std::optional<std::pair<int64_t, int64_t>> range;
                if (wallet_descriptor.descriptor->IsRange()) range.emplace(wallet_descriptor.range_start, wallet_descriptor.range_end);
                entries.push_back({std::move(descriptor), wallet_descriptor.creation_time, active_spk_mans.contains(spk_man),
                                   wallet->IsInternalScriptPubKeyMan(spk_man), range, wallet_descriptor.next_index});
            }
            // Makes the order independent of how the wallet keeps its managers. The key is the
            // text shown, so the private and the public listing of one wallet can come in
            // different orders.
            std::ranges::sort(entries, {}, &Entry::descriptor);

            UniValue descriptors{UniValue::VARR};
            for (const Entry& entry : entries) {
                UniValue spk{UniValue::VOBJ};
                spk.AppendKeyValue("desc", entry.descriptor);
                spk.AppendKeyValue("timestamp", entry.creation_time);
                spk.AppendKeyValue("active", entry.active);
                if (entry.internal) spk.AppendKeyValue("internal", *entry.internal);
                if (entry.range) {
                    UniValue range{UniValue::VARR};
                    range.PushBack(entry.range->first);
                    // Turns the exclusive end back into the last index: a stored end of 101 is
                    // shown as 100. The pair can then be given to importdescriptors as it is.
                    range.PushBack(entry.range->second - 1);
                    spk.AppendKeyValue("range", std::move(range));
                    spk.AppendKeyValue("next", entry.next_index);
                    spk.AppendKeyValue("next_index", entry.next_index);
                }
                descriptors.PushBack(std::move(spk));
            }
            UniValue response{UniValue::VOBJ};
            response.AppendKeyValue("wallet_name", wallet->m_name);
            response.AppendKeyValue("descriptors", std::move(descriptors));
            return response;
        },
    };
}


namespace {

/** Where a backup goes, and whether it may replace what is there. */
struct BackupTarget {
    std::string path;
    // Replace for a destination used as given, Fail for a file name chosen inside a directory.
    IfExists if_exists;
};

/** The one answer to a backup into a directory that already holds the file, however late it was seen. */
util::Error TakenTargetRefusal(CWallet& wallet, const std::string& target)
{
    wallet.WalletLogPrintf("backupwallet: %s already exists\n", target);
    return util::Error{UntranslatedText(tinyformat::FormatToString("%s already exists", target))};
}

/**
 * An existing directory receives the backup under the database file's own name, never over a
 * file there, so a second backup (also one made at the same moment by another wallet) never
 * replaces the first; any other destination is passed on as given. An error when the directory
 * already holds that file.
 */
util::Result<BackupTarget> BackupDestination(CWallet& wallet, const std::string& destination)
{
    const fs::path dest_path{fs::PathFromUtf8String(destination)};
    // With the error code overloads a path that cannot be examined gives false instead of an
    // exception. Such a path counts as no directory and goes on to the copy as given, where a
    // failure is reported.
    std::error_code code;
    if (!fs::is_directory(dest_path, code)) return BackupTarget{destination, IfExists::Replace};
    // Just the last component of the database path is used. A database at /wallets/a/wallet.dat
    // and the destination /backup give /backup/wallet.dat.
    const fs::path target{dest_path / fs::PathFromUtf8String(wallet.Database().Filename()).filename()};
    // The second test is needed for a link whose target does not exist: exists follows the link
    // and answers false, while the name in the directory is taken all the same.
    if (fs::exists(target, code) || fs::is_symlink(target, code)) return TakenTargetRefusal(wallet, fs::PathToUtf8String(target));
    // The look above cannot rule out a file that appears before the copy is placed, so the copy
    // itself is told to fail in that case too.
    return BackupTarget{fs::PathToUtf8String(target), IfExists::Fail};
}

} // namespace

// Settles the destination first and then has the wallet write the copy, both under one hold of
// cs_wallet. A refused destination and a failed copy meet in the same reason text and leave
// through one error.
RPCMethod backupwallet()
{
    return RPCMethod{
        "backupwallet",
        "Safely copies the current wallet file to the specified destination, which can either be a directory or a path with a filename.\n",
        {
            {"destination", RPCArg::Type::STR, RPCArg::Presence::REQUIRED, "The destination directory or file"},
        },
        RPCResult{RPCResult::Type::NULL_VALUE, "", ""},
        RPCExamples{HelpCliCommand("backupwallet", "\"backup.dat\"") + HelpCurlCommand("backupwallet", "\"backup.dat\"")},
        [](const RPCMethod&, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> wallet{GetWalletForJSONRPCRequest(request)};
            // The notifications it waits for take cs_wallet themselves.
            wallet->WaitForChainSync();
            std::lock_guard lock{wallet->cs_wallet};
            const util::Result<BackupTarget> destination{BackupDestination(*wallet, request.params[0].GetStr())};
            std::string reason;
            // Stays false if the destination was refused. Otherwise the assignment inside the
            // condition below sets it, and the rest of that condition is evaluated only after a
            // failed copy, to tell a file that is already there from other causes.
            bool backed_up{false};
            if (!destination) {
                reason = util::ErrorString(destination).original;
            } else if (!(backed_up = wallet->BackupWallet(destination->path, destination->if_exists, &reason)) &&
                       destination->if_exists == IfExists::Fail && reason == ALREADY_EXISTS_REASON) {
                // Another backup placed its file between the look above and this one's placing.
                reason = TakenTargetRefusal(*wallet, destination->path).message.original;
            }
            if (!backed_up) {
                throw MakeJSONRPCErrorObject(RPC_WALLET_ERROR, reason.empty() ? std::string{"Error: Wallet backup failed!"} : "Error: Wallet backup failed: " + reason);
            }
            return UniValue::VNULL;
        },
    };
}

// Accepts the transaction after a chain of checks: the proof must hash to the root in its header,
// the header's block must lie in the wallet's chain, the transaction must be among the proven
// ones, and it must concern the wallet. The wallet is changed in the last step alone, so a refusal
// leaves it as it was.
RPCMethod importprunedfunds()
{
    return RPCMethod{
        "importprunedfunds",
        "Imports funds without rescan. Corresponding address or script must previously be included in wallet. Aimed towards pruned wallets. "
        "The end-user is responsible to import additional transactions that subsequently spend the imported outputs or rescan after the point "
        "in the blockchain the transaction is included.\n",
        {
            {"rawtransaction", RPCArg::Type::STR_HEX, RPCArg::Presence::REQUIRED, "A raw transaction in hex funding an already-existing address in wallet"},
            {"txoutproof", RPCArg::Type::STR_HEX, RPCArg::Presence::REQUIRED, "The hex output from gettxoutproof that contains the transaction"},
        },
        RPCResult{RPCResult::Type::NULL_VALUE, "", ""},
        RPCExamples{""},
        [](const RPCMethod&, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> wallet{GetWalletForJSONRPCRequest(request)};
            CMutableTransaction tx;
            if (!DecodeHexTransaction(tx, request.params[0].GetStr(), /*try_no_witness=*/false, /*try_witness=*/true)) {
                throw MakeJSONRPCErrorObject(RPC_DESERIALIZATION_ERROR, "TX decode failed. Make sure the tx has at least one input.");
            }
            const std::vector<unsigned char> proof_bytes{ParseHexParam(request.params[1], "proof")};
            SpanReader reader{proof_bytes};
            MerkleProofBlock merkle_block;
            reader >> merkle_block;

            std::vector<uint256> matches;
            std::vector<uint32_t> positions;
            // Computes the root from the partial tree and fills two parallel lists, the proven ids
            // and their positions in the block. Neither list means anything until the root equals
            // the one in the header.
            if (merkle_block.m_tree.ExtractMatches(matches, positions) != merkle_block.m_header.hashMerkleRoot) {
                throw MakeJSONRPCErrorObject(RPC_INVALID_ADDRESS_OR_KEY, "Something wrong with merkleblock");
            }

            // Parsing needs no lock. From here on it is held to the end, so the wallet's last
            // block cannot change between the chain test and the storing of the height.
            std::lock_guard lock{wallet->cs_wallet};
            const uint256 block_hash{merkle_block.m_header.GetHash()};
            int height;
            // A correct proof shows just that the header commits to the transaction. This test
            // ties the header to the chain: the block must be an ancestor of the wallet's last
            // block, so one from an abandoned branch is refused. It also supplies the height for
            // the confirmed state.
            if (!wallet->chain().ancestorByHash(wallet->GetLastBlockHash(), block_hash, FoundBlock().height(height))) {
                throw MakeJSONRPCErrorObject(RPC_INVALID_ADDRESS_OR_KEY, "Block not found in chain");
            }
            const CTransactionRef tx_ref{MakeTransactionRef(std::move(tx))};
            const auto match{std::ranges::find(matches, tx_ref->GetHash().ToUint256())};
            if (match == matches.end()) throw MakeJSONRPCErrorObject(RPC_INVALID_ADDRESS_OR_KEY, "Transaction given doesn't exist in proof");
            // The proof may cover several transactions, and the lists share their indexes. If the
            // proven ones stand at positions 3 and 7 of the block and this is the second, the
            // index is 1 and the position stored is 7.
            const int position{static_cast<int>(positions[match - matches.begin()])};

            // Without this test the wallet would record transactions that have nothing to do with
            // it. The address or script has to be imported beforehand, because it is not added
            // here.
            if (!wallet->IsMine(*tx_ref)) {
                throw MakeJSONRPCErrorObject(RPC_INVALID_ADDRESS_OR_KEY, "No addresses in wallet correspond to included transaction");
            }
            // A record that was not written would be gone at the next load: the import did not happen.
            if (!wallet->AddToWallet(tx_ref, TxStateConfirmed{block_hash, height, position})) {
                throw MakeJSONRPCErrorObject(RPC_WALLET_ERROR, "Error: Unable to write the transaction to the wallet database");
            }
            return UniValue::VNULL;
        },
    };
}

// Hands a list with the single id to RemoveTxs under cs_wallet and passes on its error text. No
// chain data is consulted, so whether the transaction is confirmed makes no difference to this
// handler.
RPCMethod removeprunedfunds()
{
    return RPCMethod{
        "removeprunedfunds",
        "Deletes the specified transaction from the wallet. Meant for use with pruned wallets and as a companion to importprunedfunds. "
        "This will affect wallet balances.\n",
        {
            {"txid", RPCArg::Type::STR_HEX, RPCArg::Presence::REQUIRED, "The hex-encoded id of the transaction you are deleting"},
        },
        RPCResult{RPCResult::Type::NULL_VALUE, "", ""},
        RPCExamples{
            HelpCliCommand("removeprunedfunds", "\"a8d0c0184dde994a09ec054286f1ce581bebf46446a512166eae7628734ea0a5\"") +
            "\nAs a JSON-RPC call\n" +
            HelpCurlCommand("removeprunedfunds", "\"a8d0c0184dde994a09ec054286f1ce581bebf46446a512166eae7628734ea0a5\"")},
        [](const RPCMethod&, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> wallet{GetWalletForJSONRPCRequest(request)};
            std::lock_guard lock{wallet->cs_wallet};
            std::vector<Txid> ids{Txid::FromUint256(ParseHashParam(request.params[0], "txid"))};
            if (const util::Result<void> removed{wallet->RemoveTxs(ids)}; !removed) {
                throw MakeJSONRPCErrorObject(RPC_WALLET_ERROR, util::ErrorString(removed).original);
            }
            return UniValue::VNULL;
        },
    };
}

// Needs no loaded wallet, so it takes the context from the request and leaves copying and loading
// to RestoreWalletFromBackup. That call reports through status, error and warnings, which must
// exist before it runs.
RPCMethod restorewallet()
{
    return RPCMethod{
        "restorewallet",
        "Restores and loads a wallet from backup.\n"
        "\n"
        "The rescan is significantly faster if block filters are available\n"
        "(using startup option \"-blockfilterindex=1\").\n",
        {
            {"wallet_name", RPCArg::Type::STR, RPCArg::Presence::REQUIRED, "The name that will be applied to the restored wallet"},
            {"backup_file", RPCArg::Type::STR, RPCArg::Presence::REQUIRED, "The backup file that will be used to restore the wallet."},
            {"load_on_startup", RPCArg::Type::BOOL, RPCArg::Presence::MAY_OMIT, LOAD_ON_STARTUP_HELP},
        },
        RPCResult{RPCResult::Type::OBJ, "", "",
                  {
                      {RPCResult::Type::STR, "name", "The wallet name if restored successfully."},
                      {RPCResult::Type::ARR, "warnings", /*optional=*/true, "Warning messages, if any, related to restoring and loading the wallet.",
                       {{RPCResult::Type::STR, "", ""}}},
                  }},
        RPCExamples{
            HelpCliCommand("restorewallet", "\"testwallet\" \"home\\backups\\backup-file.bak\"") +
            HelpCurlCommand("restorewallet", "\"testwallet\" \"home\\backups\\backup-file.bak\"") +
            HelpNamedCliCommand("restorewallet", {{"wallet_name", "testwallet"}, {"backup_file", "home\\backups\\backup-file.bak"}, {"load_on_startup", true}}) +
            HelpNamedCurlCommand("restorewallet", {{"wallet_name", "testwallet"}, {"backup_file", "home\\backups\\backup-file.bak"}, {"load_on_startup", true}})},
        [](const RPCMethod& self, const JSONRPCRequest& request) -> UniValue {
            WalletContext& context{RequireWalletContext(request.context)};
            const fs::path backup_file{fs::PathFromUtf8String(request.params[1].GetStr())};
            const std::string wallet_name{request.params[0].GetStr()};
            // Kept optional so that an argument left out stays distinct from an explicit false.
            const std::optional<bool> load_on_start{self.OptionalArgValue<bool>(2)};

            // An exception path on which the restore sets no status of its own answers -4.
            DatabaseStatus status{DatabaseStatus::FAILED_LOAD};
            bilingual_str error;
            std::vector<bilingual_str> warnings;
            const std::shared_ptr<CWallet> wallet{RestoreWalletFromBackup(context, backup_file, wallet_name, load_on_start, status, error, warnings)};
            // Must come before the name is read below: the pointer is dereferenced there without a
            // further test, so a failed restore has to end here.
            ReportWalletLoadError(wallet, status, error);
            UniValue result{UniValue::VOBJ};
            result.AppendKeyValue("name", wallet->m_name);
            AppendWarningsField(warnings, result);
            return result;
        },
    };
}

// Resolves the name, copies the passphrase and leaves the work to MigrateLegacyToDescriptor, whose
// failure becomes a single wallet error. The extra wallet names are reported just where the
// migration produced such a wallet.
RPCMethod migratewallet()
{
    return RPCMethod{
        "migratewallet",
        "Migrate the wallet to a descriptor wallet.\n"
        "A new wallet backup will need to be made.\n"
        "\n"
        "The migration process will create a backup of the wallet before migrating. This backup\n"
        "file will be named <wallet name>-<timestamp>.legacy.bak and can be found in the directory\n"
        "for this wallet. In the event of an incorrect migration, the backup can be restored using restorewallet.\n"
        "Encrypted wallets must have the passphrase provided as an argument to this call.\n"
        "\n"
        "This RPC may take a long time to complete. Increasing the RPC client timeout is recommended.",
        {
            {"wallet_name", RPCArg::Type::STR, RPCArg::DefaultText{"the wallet name from the RPC endpoint"},
             "The name of the wallet to migrate. If provided both here and in the RPC endpoint, the two must be identical."},
            {"passphrase", RPCArg::Type::STR, RPCArg::Presence::MAY_OMIT, "The wallet passphrase", RPCArgOptions{.secret = true}},
        },
        RPCResult{RPCResult::Type::OBJ, "", "",
                  {
                      {RPCResult::Type::STR, "wallet_name", "The name of the primary migrated wallet"},
                      {RPCResult::Type::STR, "watchonly_name", /*optional=*/true, "The name of the migrated wallet containing the watchonly scripts"},
                      {RPCResult::Type::STR, "solvables_name", /*optional=*/true, "The name of the migrated wallet containing solvable but not watched scripts"},
                      {RPCResult::Type::STR, "backup_path", "The location of the backup of the original wallet"},
                      {RPCResult::Type::ARR, "warnings", /*optional=*/true, "Warning messages, if any, related to loading the migrated wallets on startup.",
                       {{RPCResult::Type::STR, "", ""}}},
                  }},
        RPCExamples{HelpCliCommand("migratewallet", "") + HelpCurlCommand("migratewallet", "")},
        [](const RPCMethod& self, const JSONRPCRequest& request) -> UniValue {
            const std::string name{ResolveWalletNameArg(request, self.OptionalArgValue<std::string_view>(0))};
            // Locked memory from the start: the room is reserved before the text is copied in.
            SecureString passphrase;
            passphrase.reserve(100);
            // An argument left out gives an empty passphrase, which is passed on like any other.
            // Copying by pointer and length keeps a zero byte inside the text, where a plain C
            // string would end.
            if (const UniValue& given{request.params[1]}; !given.IsNull()) passphrase.assign(given.GetStr().data(), given.GetStr().size());
            WalletContext& context{RequireWalletContext(request.context)};

            const util::Result<MigrationResult> migrated{MigrateLegacyToDescriptor(name, passphrase, context)};
            if (!migrated) throw MakeJSONRPCErrorObject(RPC_WALLET_ERROR, util::ErrorString(migrated).original);
            UniValue result{UniValue::VOBJ};
            result.AppendKeyValue("wallet_name", migrated->wallet_name);
            if (migrated->watchonly_wallet) result.AppendKeyValue("watchonly_name", migrated->watchonly_wallet->m_name);
            if (migrated->solvables_wallet) result.AppendKeyValue("solvables_name", migrated->solvables_wallet->m_name);
            // The path is given in every successful answer, since it is what restorewallet needs
            // to bring the old wallet back.
            result.AppendKeyValue("backup_path", fs::PathToUtf8String(migrated->backup_path));
            AppendWarningsField(migrated->warnings, result);
            return result;
        },
    };
}

} // namespace wallet
