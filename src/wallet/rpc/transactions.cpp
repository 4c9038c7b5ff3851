// abandontransaction, which gives up a stuck wallet transaction, rescanblockchain and abortrescan,
// which run and stop a scan of the active chain for wallet transactions, and the received
// listings by address and by label.
#include <wallet/rpc/transactions.h>

#include <addresstype.h>
#include <consensus/amount.h>
#include <core_io.h>
#include <interfaces/chain.h>
#include <key_io.h>
#include <primitives/transaction.h>
#include <rpc/protocol.h>
#include <rpc/request.h>
#include <rpc/util.h>
#include <uint256.h>
#include <univalue.h>
#include <util/check.h>
#include <wallet/rpc/coins.h>
#include <wallet/rpc/util.h>
#include <wallet/wallet.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace wallet {

using interfaces::FoundBlock;

RPCMethod abandontransaction()
{
    return RPCMethod{
        "abandontransaction",
        "Mark in-wallet transaction <txid> as abandoned\n"
        "This will mark this transaction and all its in-wallet descendants as abandoned which will allow\n"
        "for their inputs to be respent.  It can be used to replace \"stuck\" or evicted transactions.\n"
        "It only works on transactions which are not included in a block and are not currently in the mempool.\n"
        "It has no effect on transactions which are already abandoned.\n",
        {
            {"txid", RPCArg::Type::STR_HEX, RPCArg::Presence::REQUIRED, "The transaction id"},
        },
        RPCResult{RPCResult::Type::NULL_VALUE, "", ""},
        RPCExamples{
            HelpCliCommand("abandontransaction", "\"1075db55d416d3ca199f55b6084e2115b9345e16c5cf302fc80e9d5fbf5d48d\"") +
            HelpCurlCommand("abandontransaction", "\"1075db55d416d3ca199f55b6084e2115b9345e16c5cf302fc80e9d5fbf5d48d\"")},
        [](const RPCMethod&, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> wallet{GetWalletForJSONRPCRequest(request)};
            if (!wallet) return UniValue::VNULL;
            wallet->WaitForChainSync();
            std::lock_guard lock{wallet->cs_wallet};
            const Txid txid{Txid::FromUint256(ParseHashParam(request.params[0], "txid"))};
            if (!wallet->mapWallet.contains(txid)) {
                throw MakeJSONRPCErrorObject(RPC_INVALID_ADDRESS_OR_KEY, "Invalid or non-wallet transaction id");
            }
            if (!wallet->AbandonTransaction(txid)) {
                throw MakeJSONRPCErrorObject(RPC_INVALID_ADDRESS_OR_KEY, "Transaction not eligible for abandonment");
            }
            return UniValue::VNULL;
        },
    };
}

RPCMethod rescanblockchain()
{
    return RPCMethod{
        "rescanblockchain",
        "Rescan the local blockchain for wallet related transactions.\n"
        "Note: Use \"getwalletinfo\" to query the scanning progress.\n"
        "The rescan is significantly faster if block filters are available\n"
        "(using startup option \"-blockfilterindex=1\").\n",
        {
            {"start_height", RPCArg::Type::NUM, RPCArg::Default{0}, "block height where the rescan should start"},
            {"stop_height", RPCArg::Type::NUM, RPCArg::Presence::MAY_OMIT, "the last block height that should be scanned. If none is provided it will rescan up to the tip at return time of this call."},
        },
        RPCResult{RPCResult::Type::OBJ, "", "",
                  {
                      {RPCResult::Type::NUM, "start_height", "The block height where the rescan started (the requested height or 0)"},
                      {RPCResult::Type::NUM, "stop_height", "The height of the last rescanned block. May be null in rare cases if there was a reorg and the call didn't scan any blocks because they were already scanned in the background."},
                  }},
        RPCExamples{HelpCliCommand("rescanblockchain", "100000 120000") + HelpCurlCommand("rescanblockchain", "100000, 120000")},
        [](const RPCMethod&, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> pwallet{GetWalletForJSONRPCRequest(request)};
            if (!pwallet) return UniValue::VNULL;
            pwallet->WaitForChainSync();

            WalletRescanReserver reserver{*pwallet};
            if (!reserver.TryReserve(/*with_passphrase=*/true)) {
                throw MakeJSONRPCErrorObject(RPC_WALLET_ERROR, "Wallet is currently rescanning. Abort existing rescan or wait.");
            }

            // Held through the scan, so the wallet cannot be locked before it ends.
            std::lock_guard passphrase_lock{pwallet->m_passphrase_mutex};
            int start_height{0};
            std::optional<int> stop_height;
            uint256 start_block;
            {
                std::unique_lock wallet_lock{pwallet->cs_wallet};
                EnsureWalletIsUnlockedForRPC(*pwallet);
                const int tip_height{pwallet->LastBlockHeight()};
                if (!request.params[0].IsNull()) {
                    start_height = request.params[0].GetInt<int>();
                    if (start_height < 0 || start_height > tip_height) {
                        throw MakeJSONRPCErrorObject(RPC_INVALID_PARAMETER, "Invalid start_height");
                    }
                }
                if (!request.params[1].IsNull()) {
                    stop_height = request.params[1].GetInt<int>();
                    if (*stop_height < 0 || *stop_height > tip_height) {
                        throw MakeJSONRPCErrorObject(RPC_INVALID_PARAMETER, "Invalid stop_height");
                    }
                    if (*stop_height < start_height) {
                        throw MakeJSONRPCErrorObject(RPC_INVALID_PARAMETER, "stop_height must be greater than start_height");
                    }
                }
                interfaces::Chain& chain{pwallet->chain()};
                if (!chain.blocksAvailable(pwallet->GetLastBlockHash(), start_height, stop_height)) {
                    if (chain.anyBlocksPruned() && chain.pruneHeight() && *chain.pruneHeight() >= start_height) {
                        throw MakeJSONRPCErrorObject(RPC_MISC_ERROR, "Can't rescan beyond pruned data. Use RPC call getblockchaininfo to determine your pruned height.");
                    }
                    if (chain.firstUsableChainstateFlag()) {
                        throw MakeJSONRPCErrorObject(RPC_MISC_ERROR, "Failed to rescan unavailable blocks likely due to an in-progress assumeutxo background sync. Check logs or getchainstates RPC for assumeutxo background sync progress and try again later.");
                    }
                    throw MakeJSONRPCErrorObject(RPC_MISC_ERROR, "Failed to rescan unavailable blocks, potentially caused by data corruption. If the issue persists you may want to reindex (see -reindex option).");
                }
                CHECK_NONFATAL(pwallet->chain().findAncestorByHeight(pwallet->GetLastBlockHash(), start_height, FoundBlock().hash(start_block)));
            }

            const CWallet::ScanResult result{
                pwallet->ScanForWalletTransactions(start_block, start_height, stop_height, reserver, /*update=*/true, /*save_progress=*/false)};
            switch (result.outcome) {
            case CWallet::ScanResult::COMPLETE: break;
            case CWallet::ScanResult::FAILED:
                throw MakeJSONRPCErrorObject(RPC_MISC_ERROR, "Rescan failed. Potentially corrupted data files.");
            case CWallet::ScanResult::ABORTED:
                throw MakeJSONRPCErrorObject(RPC_MISC_ERROR, "Rescan aborted.");
            }
            UniValue response{UniValue::VOBJ};
            response.AppendKeyValue("start_height", start_height);
            response.AppendKeyValue("stop_height", result.scanned_height ? UniValue{*result.scanned_height} : UniValue{UniValue::VNULL});
            return response;
        },
    };
}

RPCMethod abortrescan()
{
    return RPCMethod{
        "abortrescan",
        "Stops current wallet rescan triggered by an RPC call, e.g. by a rescanblockchain call.\n"
        "Note: Use \"getwalletinfo\" to query the scanning progress.\n",
        {},
        RPCResult{RPCResult::Type::BOOL, "", "Whether the abort was successful"},
        RPCExamples{
            HelpCliCommand("rescanblockchain", "") + HelpCliCommand("abortrescan", "") +
            "\nAs a JSON-RPC call\n" + HelpCurlCommand("abortrescan", "")},
        [](const RPCMethod&, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> wallet{GetWalletForJSONRPCRequest(request)};
            if (!wallet) return UniValue::VNULL;
            if (!wallet->m_scanning.load() || wallet->m_abort_rescan.load()) return false;
            wallet->m_abort_rescan.store(true);
            return true;
        },
    };
}

namespace {

/** What the counted outputs of one destination or one label add up to. */
struct ReceivedTally {
    CAmount amount{0};
    /** The largest int stands for nothing counted. */
    int min_depth{std::numeric_limits<int>::max()};
    std::vector<Txid> txids;
};

int64_t Confirmations(const ReceivedTally& tally)
{
    return tally.min_depth == std::numeric_limits<int>::max() ? 0 : tally.min_depth;
}

const std::string LABEL_RESULT_HELP{"The label of the receiving address. The default label is \"\""};
const std::string CONFIRMATIONS_RESULT_HELP{"The number of confirmations of the most recent transaction included"};
const std::string RECEIVED_MINCONF_HELP{"The minimum number of confirmations before payments are included."};
const std::string RECEIVED_WATCHONLY_HELP{"(DEPRECATED) No longer used"};
const std::string RECEIVED_IMMATURE_HELP{"Include immature coinbase transactions."};

} // namespace

/**
 * Tallies the wallet's transaction outputs by owned destination, then reports through the address
 * book, so only labelled entries appear. params: minconf, include_empty, include_watchonly (unread)
 * and, per address only, address_filter. The caller holds cs_wallet.
 */
static UniValue ListReceived(const CWallet& wallet, const UniValue& params, bool by_label, bool include_immature_coinbase)
{
    AssertLockHeld(wallet.cs_wallet);
    const int min_depth{params[0].IsNull() ? 1 : params[0].GetInt<int>()};
    const bool include_empty{params[1].IsNull() ? false : params[1].GetBool()};
    std::optional<CTxDestination> filter;
    if (!by_label && !params[3].IsNull() && !params[3].GetStr().empty()) {
        const std::string& text{params[3].GetStr()};
        if (!IsValidDestinationString(text)) throw MakeJSONRPCErrorObject(RPC_WALLET_ERROR, "address_filter parameter was invalid");
        filter = DecodeDestination(text);
    }

    std::map<CTxDestination, ReceivedTally> by_destination;
    for (const auto& [txid, wtx] : wallet.mapWallet) {
        const std::optional<int> depth{ReceivedDepth(wallet, wtx, min_depth, include_immature_coinbase)};
        if (!depth) continue;
        for (const CTxOut& txout : wtx.tx->vout) {
            CTxDestination dest;
            if (!ExtractDestination(txout.scriptPubKey, dest)) continue;
            if (filter && dest != *filter) continue;
            if (!wallet.IsMine(dest)) continue;
            ReceivedTally& tally{by_destination[dest]};
            tally.amount += txout.nValue;
            tally.min_depth = std::min(tally.min_depth, *depth);
            tally.txids.push_back(txid);
        }
    }

    UniValue result{UniValue::VARR};
    // std::string orders by unsigned bytes: "" first, then "B" before "a".
    std::map<std::string, ReceivedTally> by_label_text;
    const ReceivedTally nothing;
    const auto report{[&](const CTxDestination& dest, const std::string& label, bool is_change, const std::optional<AddressPurpose>&) {
        if (is_change) return;
        const auto found{by_destination.find(dest)};
        if (found == by_destination.end() && !include_empty) return;
        const ReceivedTally& tally{found == by_destination.end() ? nothing : found->second};
        if (by_label) {
            ReceivedTally& label_tally{by_label_text[label]};
            label_tally.amount += tally.amount;
            label_tally.min_depth = std::min(label_tally.min_depth, tally.min_depth);
            return;
        }
        UniValue entry{UniValue::VOBJ};
        entry.AppendKeyValue("address", EncodeDestination(dest));
        entry.AppendKeyValue("amount", AmountToUniValue(tally.amount));
        entry.AppendKeyValue("confirmations", Confirmations(tally));
        entry.AppendKeyValue("label", label);
        UniValue txids{UniValue::VARR};
        for (const Txid& txid : tally.txids) txids.PushBack(txid.ToUint256().ToHex());
        entry.AppendKeyValue("txids", std::move(txids));
        result.PushBack(std::move(entry));
    }};
    if (filter) {
        if (const AddressBookEntry* entry{wallet.LookupAddressBookEntry(*filter, /*allow_change=*/false)}) {
            report(*filter, *entry->m_label, /*is_change=*/false, entry->m_purpose);
        }
    } else {
        wallet.VisitAddressBook(report);
    }

    for (const auto& [label, tally] : by_label_text) {
        UniValue entry{UniValue::VOBJ};
        entry.AppendKeyValue("amount", AmountToUniValue(tally.amount));
        entry.AppendKeyValue("confirmations", Confirmations(tally));
        entry.AppendKeyValue("label", label);
        result.PushBack(std::move(entry));
    }
    return result;
}

RPCMethod listreceivedbyaddress()
{
    const std::string address{"\"" + std::string{RPC_EXAMPLE_ADDRESSES[0]} + "\""};
    return RPCMethod{
        "listreceivedbyaddress",
        "List balances by receiving address.\n",
        {
            {"minconf", RPCArg::Type::NUM, RPCArg::Default{1}, RECEIVED_MINCONF_HELP},
            {"include_empty", RPCArg::Type::BOOL, RPCArg::Default{false}, "Whether to include addresses that haven't received any payments."},
            {"include_watchonly", RPCArg::Type::BOOL, RPCArg::Default{false}, RECEIVED_WATCHONLY_HELP},
            {"address_filter", RPCArg::Type::STR, RPCArg::Presence::MAY_OMIT, "If present and non-empty, only return information on this address."},
            {"include_immature_coinbase", RPCArg::Type::BOOL, RPCArg::Default{false}, RECEIVED_IMMATURE_HELP},
        },
        RPCResult{RPCResult::Type::ARR, "", "",
                  {
                      {RPCResult::Type::OBJ, "", "",
                       {
                           {RPCResult::Type::STR, "address", "The receiving address"},
                           {RPCResult::Type::AMOUNT, "amount", std::string{"The total amount in "} + CURRENCY_UNIT + " received by the address"},
                           {RPCResult::Type::NUM, "confirmations", CONFIRMATIONS_RESULT_HELP},
                           {RPCResult::Type::STR, "label", LABEL_RESULT_HELP},
                           {RPCResult::Type::ARR, "txids", "",
                            {
                                {RPCResult::Type::STR_HEX, "txid", "The ids of transactions received with the address"},
                            }},
                       }},
                  }},
        RPCExamples{
            HelpCliCommand("listreceivedbyaddress", "") +
            HelpCliCommand("listreceivedbyaddress", "6 true") +
            HelpCliCommand("listreceivedbyaddress", "6 true true \"\" true") +
            HelpCurlCommand("listreceivedbyaddress", "6, true, true") +
            HelpCurlCommand("listreceivedbyaddress", "6, true, true, " + address + ", true")},
        [](const RPCMethod&, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> wallet{GetWalletForJSONRPCRequest(request)};
            if (!wallet) return UniValue::VNULL;
            wallet->WaitForChainSync();
            const bool include_immature_coinbase{request.params[4].IsNull() ? false : request.params[4].GetBool()};
            std::lock_guard lock{wallet->cs_wallet};
            return ListReceived(*wallet, request.params, /*by_label=*/false, include_immature_coinbase);
        },
    };
}

RPCMethod listreceivedbylabel()
{
    return RPCMethod{
        "listreceivedbylabel",
        "List received transactions by label.\n",
        {
            {"minconf", RPCArg::Type::NUM, RPCArg::Default{1}, RECEIVED_MINCONF_HELP},
            {"include_empty", RPCArg::Type::BOOL, RPCArg::Default{false}, "Whether to include labels that haven't received any payments."},
            {"include_watchonly", RPCArg::Type::BOOL, RPCArg::Default{false}, RECEIVED_WATCHONLY_HELP},
            {"include_immature_coinbase", RPCArg::Type::BOOL, RPCArg::Default{false}, RECEIVED_IMMATURE_HELP},
        },
        RPCResult{RPCResult::Type::ARR, "", "",
                  {
                      {RPCResult::Type::OBJ, "", "",
                       {
                           {RPCResult::Type::AMOUNT, "amount", "The total amount received by addresses with this label"},
                           {RPCResult::Type::NUM, "confirmations", CONFIRMATIONS_RESULT_HELP},
                           {RPCResult::Type::STR, "label", LABEL_RESULT_HELP},
                       }},
                  }},
        RPCExamples{
            HelpCliCommand("listreceivedbylabel", "") +
            HelpCliCommand("listreceivedbylabel", "6 true") +
            HelpCurlCommand("listreceivedbylabel", "6, true, true, true")},
        [](const RPCMethod&, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> wallet{GetWalletForJSONRPCRequest(request)};
            if (!wallet) return UniValue::VNULL;
            wallet->WaitForChainSync();
            const bool include_immature_coinbase{request.params[3].IsNull() ? false : request.params[3].GetBool()};
            std::lock_guard lock{wallet->cs_wallet};
            return ListReceived(*wallet, request.params, /*by_label=*/true, include_immature_coinbase);
        },
    };
}

} // namespace wallet
