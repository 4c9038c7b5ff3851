// importdescriptors, which stores descriptors one request at a time under cs_wallet and then
// rescans from the earliest of their times, and listdescriptors, the stored descriptors with their
// ranges and roles. A request's own failure goes into its result; the others go on.
#include <wallet/rpc/backup.h>

#include <interfaces/chain.h>
#include <key.h>
#include <node/transaction.h>
#include <rpc/protocol.h>
#include <rpc/request.h>
#include <rpc/util.h>
#include <script/descriptor.h>
#include <script/signingprovider.h>
#include <sync.h>
#include <tinyformat.h>
#include <univalue.h>
#include <util/check.h>
#include <util/result.h>
#include <wallet/rpc/util.h>
#include <wallet/scriptpubkeyman.h>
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
#include <utility>
#include <vector>

using interfaces::FoundBlock;
using tinyformat::FormatToString;

namespace wallet {

std::function<void(CWallet&)> g_private_listing_checked_hook;

namespace {

/** A creation time of 0 or below is stored as this. */
constexpr int64_t MINIMUM_TIMESTAMP{1};
/** How far before a key's creation the rescan looks; the wallet core scans with the same window. */
constexpr int64_t TIMESTAMP_WINDOW{7200};

bool HasKey(const UniValue& data, std::string_view key)
{
    size_t position;
    return data.FindKey(key, position);
}

std::string RescanFailureText(const CWallet& wallet, int64_t timestamp, int64_t scanned_time)
{
    std::string text{FormatToString(
        "Rescan failed for descriptor with timestamp %d. There was an error reading a block from time %d, which is after or within %d seconds "
        "of key creation, and could contain transactions pertaining to the desc. As a result, transactions and coins using this desc may not "
        "appear in the wallet.",
        timestamp, scanned_time - TIMESTAMP_WINDOW - 1, TIMESTAMP_WINDOW)};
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

int64_t ParseImportTimestamp(const UniValue& data, int64_t now)
{
    if (!HasKey(data, "timestamp")) throw MakeJSONRPCErrorObject(RPC_TYPE_ERROR, "Missing required timestamp field for key");
    const UniValue& timestamp{data["timestamp"]};
    if (timestamp.IsNum()) return timestamp.GetInt<int64_t>();
    if (timestamp.IsStr() && timestamp.GetStr() == "now") return now;
    throw MakeJSONRPCErrorObject(RPC_TYPE_ERROR, FormatToString("Expected number or \"now\" timestamp value for key. got type %s",
                                                                UniValueTypeName(timestamp.GetType())));
}

UniValue ProcessDescriptorImport(CWallet& wallet, const UniValue& data, int64_t timestamp)
{
    AssertLockHeld(wallet.cs_wallet);
    UniValue warnings{UniValue::VARR};
    UniValue result{UniValue::VOBJ};
    try {
        if (!HasKey(data, "desc")) throw MakeJSONRPCErrorObject(RPC_INVALID_PARAMETER, "Descriptor not found.");
        const std::string& descriptor{data["desc"].GetStr()};
        const bool active{HasKey(data, "active") && data["active"].GetBool()};
        const std::string label{ParseLabelArg(data.FindValue("label"))};

        FlatSigningProvider keys;
        std::string error;
        std::vector<std::unique_ptr<Descriptor>> parsed_descs{ParseRPCDescriptor(descriptor, keys, error, /*require_checksum=*/true)};
        if (parsed_descs.empty()) throw MakeJSONRPCErrorObject(RPC_INVALID_ADDRESS_OR_KEY, error);

        std::optional<bool> internal;
        if (HasKey(data, "internal")) {
            if (parsed_descs.size() > 1) {
                throw MakeJSONRPCErrorObject(RPC_INVALID_ADDRESS_OR_KEY, "Cannot have multipath descriptor while also specifying 'internal'");
            }
            internal = data["internal"].GetBool();
        }

        // The first descriptor stands for all of a multipath one: they differ only in the path step.
        const bool ranged{parsed_descs.at(0)->IsRange()};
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
                range_end = end + 1;
            } else {
                warnings.PushBack("Range not given, using default keypool range");
                range_start = 0;
                range_end = wallet.m_address_pool_size;
            }
            next_index = range_start;
            if (HasKey(data, "next_index")) {
                next_index = data["next_index"].GetInt<int64_t>();
                if (next_index < range_start || next_index >= range_end) {
                    throw MakeJSONRPCErrorObject(RPC_INVALID_PARAMETER, "next_index is out of range");
                }
            }
        }

        if (active && !ranged) throw MakeJSONRPCErrorObject(RPC_INVALID_PARAMETER, "Active descriptors must be ranged");
        if (parsed_descs.size() > 1 && HasKey(data, "label")) {
            throw MakeJSONRPCErrorObject(RPC_INVALID_PARAMETER, "Multipath descriptors should not have a label");
        }
        if (ranged && HasKey(data, "label")) throw MakeJSONRPCErrorObject(RPC_INVALID_PARAMETER, "Ranged descriptors should not have a label");
        bool desc_internal{internal.value_or(false)};
        if (desc_internal && HasKey(data, "label")) throw MakeJSONRPCErrorObject(RPC_INVALID_PARAMETER, "Internal addresses should not have a label");
        if (active && !parsed_descs.at(0)->IsSingleType()) throw MakeJSONRPCErrorObject(RPC_WALLET_ERROR, "Combo descriptors cannot be set to active");

        const bool keys_disabled{wallet.IsWalletFlagSet(WALLET_FLAG_DISABLE_PRIVATE_KEYS)};
        if (keys_disabled && !keys.keys.empty()) {
            throw MakeJSONRPCErrorObject(RPC_WALLET_ERROR, "Cannot import private keys to a wallet with private keys disabled");
        }

        for (size_t j{0}; j < parsed_descs.size(); ++j) {
            std::unique_ptr<Descriptor> parsed_desc{std::move(parsed_descs[j])};
            if (parsed_descs.size() == 2) {
                desc_internal = j == 1;
            } else if (parsed_descs.size() > 2) {
                CHECK_NONFATAL(!desc_internal);
            }

            std::vector<CScript> scripts;
            FlatSigningProvider expand_keys;
            if (!parsed_desc->Expand(0, keys, scripts, expand_keys)) {
                throw MakeJSONRPCErrorObject(RPC_WALLET_ERROR, "Cannot expand descriptor. Probably because of hardened derivations without private keys provided");
            }
            parsed_desc->ExpandPrivate(0, keys, expand_keys);
            for (const std::string& warning : parsed_desc->Warnings()) warnings.PushBack(warning);

            bool have_all_privkeys{!expand_keys.keys.empty()};
            for (const auto& [key_id, origin] : expand_keys.origins) {
                CKey key;
                if (!expand_keys.GetKey(key_id, key)) {
                    have_all_privkeys = false;
                    break;
                }
            }
            if (!keys_disabled) {
                if (keys.keys.empty()) {
                    throw MakeJSONRPCErrorObject(RPC_WALLET_ERROR, "Cannot import descriptor without private keys to a wallet with private keys enabled");
                }
                if (!have_all_privkeys) warnings.PushBack("Not all private keys provided. Some wallet functionality may return unexpected errors");
            }

            WalletDescriptor w_desc(std::move(parsed_desc), timestamp, static_cast<int32_t>(range_start), static_cast<int32_t>(range_end),
                                    static_cast<int32_t>(next_index));
            const auto added{wallet.AddWalletDescriptor(w_desc, keys, label, desc_internal)};
            if (!added) {
                throw MakeJSONRPCErrorObject(RPC_WALLET_ERROR, FormatToString("Could not add descriptor '%s': %s", descriptor, util::ErrorString(added).original));
            }
            const uint256 id{added->get().Id()};
            const std::optional<OutputType> type{w_desc.descriptor->GetOutputType()};
            if (active) {
                if (!type) {
                    warnings.PushBack("Unknown output type, cannot set descriptor to active.");
                } else {
                    wallet.ActivateScriptPubKeyMan(id, *type, desc_internal);
                }
            } else if (type) {
                wallet.DeactivateScriptPubKeyMan(id, *type, desc_internal);
            }
        }
        result.AppendKeyValue("success", true);
    } catch (const UniValue& e) {
        result.AppendKeyValue("success", false);
        result.AppendKeyValue("error", e);
    }
    AppendWarningsField(warnings, result);
    return result;
}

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
                      {"desc", RPCArg::Type::STR, RPCArg::Presence::REQUIRED, "Descriptor to import."},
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
        [](const RPCMethod&, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> pwallet{GetWalletForJSONRPCRequest(request)};
            pwallet->WaitForChainSync();
            WalletRescanReserver reserver{*pwallet};
            if (!reserver.TryReserve(/*with_passphrase=*/true)) {
                throw MakeJSONRPCErrorObject(RPC_WALLET_ERROR, "Wallet is currently rescanning. Abort existing rescan or wait.");
            }
            // Held to the end: the wallet cannot be locked between the imports and the rescan.
            std::lock_guard relock{pwallet->m_key_material_mutex};

            const UniValue& requests{request.params[0].GetArray()};
            UniValue response{UniValue::VARR};
            int64_t lowest_timestamp{0};
            int64_t now{0};
            bool rescan{false};
            {
                std::lock_guard lock{pwallet->cs_wallet};
                EnsureWalletIsUnlockedForRPC(*pwallet);
                CHECK_NONFATAL(pwallet->chain().findBlock(pwallet->GetLastBlockHash(), FoundBlock().time(lowest_timestamp).mtpTime(now)));
                for (const UniValue& data : requests.GetValues()) {
                    const int64_t timestamp{std::max(ParseImportTimestamp(data, now), MINIMUM_TIMESTAMP)};
                    const UniValue result{ProcessDescriptorImport(*pwallet, data, timestamp)};
                    response.PushBack(result);
                    lowest_timestamp = std::min(lowest_timestamp, timestamp);
                    if (!rescan) rescan = result["success"].GetBool();
                }
                pwallet->ConnectScriptPubKeyManNotifiers();
                pwallet->RecordAllOwnedOutputs();
            }
            if (!rescan) return response;

            const int64_t scanned_time{pwallet->RescanFromTime(lowest_timestamp, reserver, /*update=*/true)};
            pwallet->ResubmitWalletTransactions(node::TxBroadcast::MEMPOOL_ONLY, /*force=*/true);
            if (pwallet->m_abort_rescan) throw MakeJSONRPCErrorObject(RPC_MISC_ERROR, "Rescan aborted by user.");
            if (scanned_time <= lowest_timestamp) return response;

            // A block at or after a request's own time could not be read: that import may miss coins.
            const std::vector<UniValue> results{response.GetValues()};
            response.SetArray();
            for (size_t i{0}; i < requests.Size(); ++i) {
                const int64_t timestamp{ParseImportTimestamp(requests[i], now)};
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
                if (wallet->IsWalletFlagSet(WALLET_FLAG_DISABLE_PRIVATE_KEYS)) {
                    throw MakeJSONRPCErrorObject(RPC_WALLET_ERROR, "Can't get private descriptor string for watch-only wallets");
                }
                EnsureWalletIsUnlockedForRPC(*wallet);
                if (g_private_listing_checked_hook) g_private_listing_checked_hook(*wallet);
            }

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
                std::lock_guard desc_lock{desc_spk_man->m_desc_mutex};
                const WalletDescriptor wallet_descriptor{desc_spk_man->GetWalletDescriptor()};
                std::string descriptor;
                CHECK_NONFATAL(desc_spk_man->GetDescriptorString(descriptor, priv));
                std::optional<std::pair<int64_t, int64_t>> range;
                if (wallet_descriptor.descriptor->IsRange()) range.emplace(wallet_descriptor.range_start, wallet_descriptor.range_end);
                entries.push_back({std::move(descriptor), wallet_descriptor.creation_time, active_spk_mans.contains(spk_man),
                                   wallet->IsInternalScriptPubKeyMan(spk_man), range, wallet_descriptor.next_index});
            }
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

} // namespace wallet
