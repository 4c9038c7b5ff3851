// abandontransaction, which gives up a stuck wallet transaction, and rescanblockchain and
// abortrescan, which run and stop a scan of the active chain for wallet transactions; the wallet's
// transaction JSON and the listings built on it (gettransaction, listtransactions, listsinceblock);
// and the received listings by address and by label.
#include <wallet/rpc/transactions.h>

#include <addresstype.h>
#include <consensus/amount.h>
#include <core_io.h>
#include <interfaces/chain.h>
#include <key_io.h>
#include <policy/rbf.h>
#include <primitives/block.h>
#include <primitives/transaction.h>
#include <rpc/protocol.h>
#include <rpc/rawtransaction_util.h>
#include <rpc/request.h>
#include <rpc/util.h>
#include <uint256.h>
#include <univalue.h>
#include <util/check.h>
#include <wallet/receive.h>
#include <wallet/rpc/coins.h>
#include <wallet/rpc/listing_texts.h>
#include <wallet/rpc/util.h>
#include <wallet/transaction.h>
#include <wallet/wallet.h>
#include <wallet/walletutil.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace wallet {

using interfaces::FoundBlock;

// Gives up one wallet transaction by its id. The handler checks only that the wallet holds the id;
// whether the transaction may be abandoned is decided by AbandonTransaction, whose refusal becomes
// the second error. Both errors carry the same code and differ in their text, and success returns
// null.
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
            // The wait comes before the lock is taken, so the lock is not held while waiting and
            // the checks below see the wallet after it has caught up.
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

// The handler reserves the wallet's scan, checks and resolves the range under the wallet lock,
// releases that lock and only then scans. A completed scan gives a result; a failed or aborted one
// ends in an error.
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

            // The reservation belongs to this object, which lives until the handler returns and is
            // passed to the scan below. It is taken before the arguments are looked at, so a
            // second rescan is turned away at once, whatever range it asks for.
            WalletRescanReserver reserver{*pwallet};
            if (!reserver.TryReserve(/*with_passphrase=*/true)) {
                throw MakeJSONRPCErrorObject(RPC_WALLET_ERROR, "Wallet is currently rescanning. Abort existing rescan or wait.");
            }

            // Held through the scan, so the wallet cannot be locked before it ends; walletpassphrase
            // does not take it, so an unlock meanwhile goes ahead.
            std::lock_guard key_lock{pwallet->m_key_material_mutex};
            // Both heights are optional. The start falls back to 0, the genesis block, while an
            // absent stop stays empty and is handed to the scan like that, which means no upper
            // limit short of the tip.
            int start_height{0};
            std::optional<int> stop_height;
            uint256 start_block;
            {
                // This lock covers the checks only and is released at the end of the block, since
                // a long scan under it would hold up other wallet calls. It is taken after the key
                // mutex; code that needs both has to keep that order, or two threads could wait
                // for each other.
                std::unique_lock wallet_lock{pwallet->cs_wallet};
                EnsureWalletIsUnlockedForRPC(*pwallet);
                // The tip is the last block the wallet itself has processed. Height and hash are
                // read under one lock, so the range check, the availability test and the start
                // block all refer to the same chain.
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
                    // A stop equal to the start is accepted and covers a single block, since the
                    // stop height is the last block to be scanned.
                    if (*stop_height < start_height) {
                        throw MakeJSONRPCErrorObject(RPC_INVALID_PARAMETER, "stop_height must be greater than start_height");
                    }
                }
                interfaces::Chain& chain{pwallet->chain()};
                // Missing blocks are found here, before the scan starts. The possible causes are
                // then tried from the specific to the general: pruning, a background sync still in
                // progress, and at last damaged data.
                if (!chain.blocksAvailable(pwallet->GetLastBlockHash(), start_height, stop_height)) {
                    // Pruning is named only when it reaches the start of the range. With a prune
                    // height of 1000, a start of 800 or 1000 gives this error, while 1001 goes on
                    // to the other causes. The optional height is tested before it is read.
                    if (chain.anyBlocksPruned() && chain.pruneHeight() && *chain.pruneHeight() >= start_height) {
                        throw MakeJSONRPCErrorObject(RPC_MISC_ERROR, "Can't rescan beyond pruned data. Use RPC call getblockchaininfo to determine your pruned height.");
                    }
                    if (chain.firstUsableChainstateFlag()) {
                        throw MakeJSONRPCErrorObject(RPC_MISC_ERROR, "Failed to rescan unavailable blocks likely due to an in-progress assumeutxo background sync. Check logs or getchainstates RPC for assumeutxo background sync progress and try again later.");
                    }
                    throw MakeJSONRPCErrorObject(RPC_MISC_ERROR, "Failed to rescan unavailable blocks, potentially caused by data corruption. If the issue persists you may want to reindex (see -reindex option).");
                }
                // The height is turned into a hash by walking back from the wallet's last block,
                // so the scan starts on the chain the wallet knows even if the node's tip has
                // moved on. A height that cannot be resolved throws, so the scan does not begin
                // from an unfilled hash.
                CHECK_NONFATAL(pwallet->chain().findAncestorByHeight(pwallet->GetLastBlockHash(), start_height, FoundBlock().hash(start_block)));
            }

            const CWallet::ScanResult result{
                pwallet->ScanForWalletTransactions(start_block, start_height, stop_height, reserver, /*update=*/true, /*save_progress=*/false)};
            // The two bad outcomes throw, so the response below is built for a completed scan. The
            // cases after the first need no break for the same reason.
            switch (result.outcome) {
            case CWallet::ScanResult::COMPLETE: break;
            case CWallet::ScanResult::FAILED:
                throw MakeJSONRPCErrorObject(RPC_MISC_ERROR, "Rescan failed. Potentially corrupted data files.");
            case CWallet::ScanResult::ABORTED:
                throw MakeJSONRPCErrorObject(RPC_MISC_ERROR, "Rescan aborted.");
            }
            UniValue response{UniValue::VOBJ};
            response.AppendKeyValue("start_height", start_height);
            // The start is the requested height, but the stop comes from the scan itself. When no
            // block was scanned it is null, so a caller must not expect a number here.
            response.AppendKeyValue("stop_height", result.scanned_height ? UniValue{*result.scanned_height} : UniValue{UniValue::VNULL});
            return response;
        },
    };
}

// Asks a running scan to stop by setting a flag and does not wait for the scan to end. True means
// that this call placed the request; the interrupted rescanblockchain call reports the abort as
// its own error.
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
            // False when no scan is running or when an earlier call has already asked for the
            // stop. The flags are atomics read without the wallet lock, so the request does not
            // queue behind a call that holds it.
            if (!wallet->m_scanning.load() || wallet->m_abort_rescan.load()) return false;
            wallet->m_abort_rescan.store(true);
            return true;
        },
    };
}

// The shared transaction JSON and the transaction listings: gettransaction, listtransactions and
// listsinceblock.

const std::string TX_CATEGORY_HELP{
    "The transaction category.\n"
    "\"send\"                  Transactions sent.\n"
    "\"receive\"               Non-coinbase transactions received.\n"
    "\"generate\"              Coinbase transactions received with more than 100 confirmations.\n"
    "\"immature\"              Coinbase transactions received with 100 or fewer confirmations.\n"
    "\"orphan\"                Orphaned coinbase transactions received."};

// Writes the members that describe the whole transaction, not one output, into an entry the caller
// has begun. gettransaction adds them at the top level, and ListTxEntries copies them into each
// entry of the long form. The callers hold cs_wallet.
void WalletTxToJSON(const CWallet& wallet, const CWalletTx& wtx, UniValue& entry)
{
    interfaces::Chain& chain{wallet.chain()};
    const int confirms{wallet.TxConfirmationDepth(wtx)};
    entry.SetKeyValue("confirmations", confirms);
    if (wtx.IsCoinBase()) entry.SetKeyValue("generated", true);
    // The pointer is null unless the transaction is confirmed. An entry therefore has either the
    // block members or the trusted member, not both, and the documentation marks all of them
    // optional.
    if (const TxStateConfirmed* conf{wtx.state<TxStateConfirmed>()}) {
        entry.SetKeyValue("blockhash", conf->confirmed_block_hash.ToString());
        entry.SetKeyValue("blockheight", conf->confirmed_block_height);
        entry.SetKeyValue("blockindex", conf->position_in_block);
        // Filled in by findBlock through the reference. The check has to come before the value is
        // used: if the block is not found, the call ends in an internal error and no unset time is
        // written.
        int64_t block_time;
        CHECK_NONFATAL(chain.findBlock(conf->confirmed_block_hash, FoundBlock().time(block_time)));
        entry.SetKeyValue("blocktime", block_time);
    } else {
        entry.SetKeyValue("trusted", IsTxTrusted(wallet, wtx));
    }
    entry.SetKeyValue("txid", wtx.GetHash().ToString());
    entry.SetKeyValue("wtxid", wtx.tx->GetWitnessHash().ToString());
    // This list is worked out by the wallet for the call, while the mempool conflicts below are
    // kept with the transaction itself. Both members are written even when their lists are empty.
    UniValue conflicts{UniValue::VARR};
    for (const Txid& conflict : wallet.TxConflicts(wtx)) conflicts.PushBack(conflict.ToString());
    entry.SetKeyValue("walletconflicts", std::move(conflicts));
    UniValue mempool_conflicts{UniValue::VARR};
    for (const Txid& conflict : wtx.mempool_conflicts) mempool_conflicts.PushBack(conflict.ToString());
    entry.SetKeyValue("mempoolconflicts", std::move(mempool_conflicts));
    entry.SetKeyValue("time", wtx.TxTime());
    entry.SetKeyValue("timereceived", uint64_t{wtx.nTimeReceived});

    // A confirmed transaction can no longer be replaced; the chain is not asked.
    std::string replaceable{"no"};
    // Zero and negative depths both ask the chain, so a transaction conflicted by a block is
    // covered too. A state other than the two tested leaves "no" in place.
    if (confirms <= 0) {
        const RBFTransactionState state{chain.replaceabilitySignal(*wtx.tx)};
        if (state == RBFTransactionState::UNKNOWN) {
            replaceable = "unknown";
        } else if (state == RBFTransactionState::REPLACEABLE) {
            replaceable = "yes";
        }
    }
    entry.SetKeyValue("kep125-replaceable", replaceable);
    // These are named texts stored with the transaction, such as comment and to. They are copied
    // under their own names, so only the ones that were stored appear.
    for (const auto& [key, value] : wtx.mapValue) entry.SetKeyValue(key, value);
}

// Documents what WalletTxToJSON writes, for the help of the three calls that show it. A member
// added or made conditional there has to change here as well. The exception is parent_descs, which
// ListTxEntries writes for received outputs.
std::vector<RPCResult> WalletTxResultDoc()
{
    return {
        {RPCResult::Type::NUM, "confirmations", "The number of confirmations for the transaction. Negative confirmations means the\n"
                                                "transaction conflicted that many blocks ago."},
        {RPCResult::Type::BOOL, "generated", /*optional=*/true, "Only present if the transaction's only input is a coinbase one."},
        {RPCResult::Type::BOOL, "trusted", /*optional=*/true, "Whether we consider the transaction to be trusted and safe to spend from.\n"
                                                             "Only present when the transaction has 0 confirmations (or negative confirmations, if conflicted)."},
        {RPCResult::Type::STR_HEX, "blockhash", /*optional=*/true, "The block hash containing the transaction."},
        {RPCResult::Type::NUM, "blockheight", /*optional=*/true, "The block height containing the transaction."},
        {RPCResult::Type::NUM, "blockindex", /*optional=*/true, "The index of the transaction in the block that includes it."},
        {RPCResult::Type::TIMESTAMP, "blocktime", /*optional=*/true, "The block time expressed in " + UNIX_EPOCH_TIME + "."},
        {RPCResult::Type::STR_HEX, "txid", "The transaction id."},
        {RPCResult::Type::STR_HEX, "wtxid", "The hash of serialized transaction, including witness data."},
        {RPCResult::Type::ARR, "walletconflicts", "Confirmed transactions that have been detected by the wallet to conflict with this transaction.",
         {{RPCResult::Type::STR_HEX, "txid", "The transaction id."}}},
        {RPCResult::Type::STR_HEX, "replaced_by_txid", /*optional=*/true, "Only if 'category' is 'send'. The txid if this tx was replaced."},
        {RPCResult::Type::STR_HEX, "replaces_txid", /*optional=*/true, "Only if 'category' is 'send'. The txid if this tx replaces another."},
        {RPCResult::Type::ARR, "mempoolconflicts", "Transactions in the mempool that directly conflict with either this transaction or an ancestor transaction",
         {{RPCResult::Type::STR_HEX, "txid", "The transaction id."}}},
        {RPCResult::Type::STR, "to", /*optional=*/true, "If a comment to is associated with the transaction."},
        {RPCResult::Type::TIMESTAMP, "time", "The transaction time expressed in " + UNIX_EPOCH_TIME + "."},
        {RPCResult::Type::TIMESTAMP, "timereceived", "The time received expressed in " + UNIX_EPOCH_TIME + "."},
        {RPCResult::Type::STR, "comment", /*optional=*/true, "If a comment is associated with the transaction, only present if not empty."},
        {RPCResult::Type::STR, "kep125-replaceable", "(\"yes|no|unknown\") Whether this transaction signals KEP125 replaceability or has an unconfirmed ancestor signaling KEP125 replaceability.\n"
                                                     "May be unknown for unconfirmed transactions not in the mempool because their unconfirmed ancestors are unknown."},
        {RPCResult::Type::ARR, "parent_descs", /*optional=*/true, "Only if 'category' is 'received'. List of parent descriptors for the output script of this coin.",
         {{RPCResult::Type::STR, "desc", "The descriptor string."}}},
    };
}

// Turns one transaction into entries, one per output, first the sent and then the received ones.
// An output the wallet paid to itself can appear in both groups, once negative and once positive.
// Entries are appended to target, which may already hold those of other transactions, and
// min_depth limits the received ones only.
void ListTxEntries(const CWallet& wallet, const CWalletTx& wtx, int min_depth, bool long_form, std::vector<UniValue>& target,
                   const std::optional<std::string>& label_filter, bool include_change, ListingTexts* texts, size_t max_entries)
{
    // The cap counts everything in target, including entries from earlier calls. Returning here
    // saves splitting a transaction whose entries would not be kept.
    if (target.size() >= max_entries) return;
    std::vector<AmountEntry> received;
    std::vector<AmountEntry> sent;
    CAmount fee;
    TxSentAndReceived(wallet, wtx, received, sent, fee, include_change);

    // Every entry of the transaction carries the same members: a payout to many of the wallet's
    // addresses would work them out again for each.
    std::optional<UniValue> tx_members;
    // The members are worked out for the first entry that needs them, so the short form and a
    // transaction with no matching output do not pay for them. Later entries copy the stored
    // result.
    const auto push_tx_members{[&](UniValue& entry) {
        if (!tx_members) {
            tx_members.emplace(UniValue::VOBJ);
            WalletTxToJSON(wallet, wtx, *tx_members);
        }
        const std::vector<std::string>& keys{tx_members->GetKeys()};
        const std::vector<UniValue>& values{tx_members->GetValues()};
        for (size_t i = 0; i < keys.size(); ++i) entry.SetKeyValue(keys[i], values[i]);
    }};

    // A label filter asks for incoming payments, so with one set the sent outputs are skipped
    // altogether, even if their address carries that label.
    if (!label_filter) {
        for (const AmountEntry& output : sent) {
            UniValue entry{UniValue::VOBJ};
            if (IsValidDestination(output.destination)) entry.SetKeyValue("address", EncodeDestination(output.destination));
            entry.SetKeyValue("category", "send");
            entry.SetKeyValue("amount", AmountToUniValue(-output.amount));
            if (const AddressBookEntry* book{wallet.LookupAddressBookEntry(output.destination)}) entry.SetKeyValue("label", *book->m_label);
            entry.SetKeyValue("vout", output.vout);
            // The fee is one figure for the whole transaction, but each sent entry repeats it.
            // Three sent outputs with a fee of 500 show -500 three times although 500 was paid
            // once, so a reader must not add the fees up over entries.
            entry.SetKeyValue("fee", AmountToUniValue(-fee));
            if (long_form) push_tx_members(entry);
            entry.SetKeyValue("abandoned", wtx.isAbandoned());
            target.push_back(std::move(entry));
            if (target.size() >= max_entries) return;
        }
    }

    // The depth test applies to the received outputs alone; the sent ones above have been listed
    // at whatever depth they are.
    if (received.empty() || wallet.TxConfirmationDepth(wtx) < min_depth) return;
    for (const AmountEntry& output : received) {
        // A missing address book entry gives an empty label, so a filter of "" matches outputs
        // labelled "" and outputs with no entry alike. The label member further down is written
        // only when there is an entry, which keeps the two cases apart in the result.
        const AddressBookEntry* book{wallet.LookupAddressBookEntry(output.destination)};
        const std::string label{book ? *book->m_label : std::string{}};
        if (label_filter && label != *label_filter) continue;
        UniValue entry{UniValue::VOBJ};
        if (IsValidDestination(output.destination)) entry.SetKeyValue("address", EncodeDestination(output.destination));
        const CScript& script{wtx.tx->vout.at(output.vout).scriptPubKey};
        if (texts) {
            texts->PushParentDescriptors(script, entry);
        } else {
            PushParentDescriptors(wallet, script, entry);
        }
        // The order of the tests matters. Below depth 1 the coinbase is not in the active chain,
        // so it is an orphan whatever its maturity. From depth 1 on, maturity separates the other
        // two: by the category help, 100 confirmations are still immature and 101 count as
        // generate.
        if (wtx.IsCoinBase()) {
            if (wallet.TxConfirmationDepth(wtx) < 1) {
                entry.SetKeyValue("category", "orphan");
            } else if (wallet.IsImmatureCoinbaseTx(wtx)) {
                entry.SetKeyValue("category", "immature");
            } else {
                entry.SetKeyValue("category", "generate");
            }
        } else {
            entry.SetKeyValue("category", "receive");
        }
        entry.SetKeyValue("amount", AmountToUniValue(output.amount));
        if (book) entry.SetKeyValue("label", label);
        entry.SetKeyValue("vout", output.vout);
        entry.SetKeyValue("abandoned", wtx.isAbandoned());
        if (long_form) push_tx_members(entry);
        target.push_back(std::move(entry));
        if (target.size() >= max_entries) return;
    }
}

namespace {

/** Receive entries of a transaction a block conflicted stay listed, with their negative depth. */
constexpr int LIST_ANY_DEPTH{-100000000};

/** ListTxEntries for a listing, which is written once: as text an entry holds about its JSON size, not several times it. */
void ListKeptTxEntries(const CWallet& wallet, const CWalletTx& wtx, bool long_form, std::vector<UniValue>& target,
                       const std::optional<std::string>& label_filter, bool include_change, ListingTexts& texts,
                       size_t max_entries = std::numeric_limits<size_t>::max())
{
    // Marks where this transaction's entries begin. Those before it were turned into text by
    // earlier calls and must not be converted a second time.
    const size_t listed{target.size()};
    ListTxEntries(wallet, wtx, LIST_ANY_DEPTH, long_form, target, label_filter, include_change, &texts, max_entries);
    // Each entry is moved out, rendered and put back into its own slot, so the order is unchanged
    // and only one transaction's entries exist in full form at a time.
    for (size_t i = listed; i < target.size(); ++i) target[i] = UniValue::KeptAsText(std::move(target[i]));
}

/** The listing entry members before the shared ones, in the order the listings document them. */
std::vector<RPCResult> ListingEntryDoc(bool with_label_first)
{
    // The two listings document the same members and differ only in the place of label:
    // listtransactions has it right after amount, listsinceblock at the very end.
    std::vector<RPCResult> doc{
        {RPCResult::Type::STR, "address", /*optional=*/true, "The zeltar address of the transaction (not returned if the output does not have an address, e.g. OP_RETURN null data)."},
        {RPCResult::Type::STR, "category", TX_CATEGORY_HELP},
        {RPCResult::Type::AMOUNT, "amount", std::string{"The amount in "} + CURRENCY_UNIT + ". This is negative for the 'send' category, and is positive\n"
                                                                                     "for all other categories"},
    };
    const RPCResult label{RPCResult::Type::STR, "label", /*optional=*/true, "A comment for the address/transaction, if any"};
    if (with_label_first) doc.push_back(label);
    doc.push_back({RPCResult::Type::NUM, "vout", "the vout value"});
    doc.push_back({RPCResult::Type::AMOUNT, "fee", /*optional=*/true, std::string{"The amount of the fee in "} + CURRENCY_UNIT + ". This is negative and only available for the\n"
                                                                                                                           "'send' category of transactions."});
    for (RPCResult& member : WalletTxResultDoc()) doc.push_back(std::move(member));
    doc.push_back({RPCResult::Type::BOOL, "abandoned", "'true' if the transaction has been abandoned (inputs are respendable)."});
    if (!with_label_first) doc.push_back(label);
    return doc;
}


} // namespace

// Collects entries from the newest transaction backwards until skip plus count are reached, then
// cuts out the window and turns it round. Both arguments number entries, not transactions, so a
// window can begin or end inside a transaction.
RPCMethod listtransactions()
{
    return RPCMethod{
        "listtransactions",
        "If a label name is provided, this will return only incoming transactions paying to addresses with the specified label.\n"
        "\nReturns up to 'count' most recent transactions skipping the first 'from' transactions.\n"
        "Transactions are ordered from oldest to newest. One transaction can give several entries: a payment to\n"
        "one wallet-owned and two outside addresses gives one 'receive' entry and three 'send' entries.\n",
        {
            {"label", RPCArg::Type::STR, RPCArg::Presence::MAY_OMIT, "If set, should be a valid label name to return only incoming transactions\n"
                                                                     "with the specified label, or \"*\" to disable filtering and return all transactions."},
            {"count", RPCArg::Type::NUM, RPCArg::Default{10}, "The number of transactions to return"},
            {"skip", RPCArg::Type::NUM, RPCArg::Default{0}, "The number of transactions to skip"},
            {"include_watchonly", RPCArg::Type::BOOL, RPCArg::Default{false}, "(DEPRECATED) No longer used"},
        },
        RPCResult{RPCResult::Type::ARR, "", "", {{RPCResult::Type::OBJ, "", "", ListingEntryDoc(/*with_label_first=*/true)}}},
        RPCExamples{
            "\nList the most recent 10 transactions in the systems\n" + HelpCliCommand("listtransactions", "") +
            "\nList transactions 100 to 120\n" + HelpCliCommand("listtransactions", "\"*\" 20 100") +
            "\nAs a JSON-RPC call\n" + HelpCurlCommand("listtransactions", "\"*\", 20, 100")},
        [](const RPCMethod&, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> wallet{GetWalletForJSONRPCRequest(request)};
            if (!wallet) return UniValue::VNULL;
            wallet->WaitForChainSync();

            // An unset filter and an empty one are different things. A missing argument or "*"
            // leaves it unset, which lists sent entries too, while an empty label is refused.
            std::optional<std::string> filter_label;
            if (!request.params[0].IsNull() && request.params[0].GetStr() != "*") {
                filter_label = ParseLabelArg(request.params[0]);
                if (filter_label->empty()) {
                    throw MakeJSONRPCErrorObject(RPC_INVALID_PARAMETER, "Label argument must be a valid label name or \"*\".");
                }
            }
            const int count{request.params[1].IsNull() ? 10 : request.params[1].GetInt<int>()};
            const int skip{request.params[2].IsNull() ? 0 : request.params[2].GetInt<int>()};
            // Both must be refused before the conversion to size_t below, where -1 would turn into
            // a huge number.
            if (count < 0) throw MakeJSONRPCErrorObject(RPC_INVALID_PARAMETER, "Negative count");
            if (skip < 0) throw MakeJSONRPCErrorObject(RPC_INVALID_PARAMETER, "Negative from");

            std::vector<UniValue> entries;
            {
                std::lock_guard lock{wallet->cs_wallet};
                ListingTexts texts{*wallet};
                // Each number is widened before the addition, because 2147483647 plus 1 would
                // overflow an int. With both at 0 nothing is wanted: the first round adds no entry
                // and the loop ends.
                const size_t wanted{size_t(count) + size_t(skip)};
                for (auto it = wallet->wtxOrdered.rbegin(); it != wallet->wtxOrdered.rend(); ++it) {
                    // Entries past the window would be dropped below.
                    ListKeptTxEntries(*wallet, *it->second, /*long_form=*/true, entries, filter_label, /*include_change=*/false, texts, wanted);
                    if (entries.size() >= wanted) break;
                }
            }
            // The newest entries come first in the list; the window is returned oldest first.
            const size_t from{std::min(size_t(skip), entries.size())};
            // With 25 entries, a skip of 20 and a count of 10, the window starts at 20 and holds 5
            // entries. A skip past the end gives an empty window: from is capped at the size, so
            // this subtraction cannot wrap around.
            const size_t n{std::min(size_t(count), entries.size() - from)};
            entries.resize(from + n);
            entries.erase(entries.begin(), entries.begin() + from);
            // This also turns round the entries within one transaction: written as sent and then
            // received, they come out with the received ones first.
            std::reverse(entries.begin(), entries.end());
            return UniValue::KeptAsTextArray(std::move(entries));
        },
    };
}

// The handler finds where the given block's branch meets the wallet's chain, lists the wallet's
// transactions above that point, then those in blocks of the branch that was left, and finally
// names the block to pass in next time.
RPCMethod listsinceblock()
{
    return RPCMethod{
        "listsinceblock",
        "Get all transactions in blocks since block [blockhash], or all transactions if omitted.\n"
        "If \"blockhash\" is no longer a part of the main chain, transactions from the fork point onward are included.\n"
        "Additionally, if include_removed is set, transactions affecting the wallet which were removed are returned in the \"removed\" array.\n",
        {
            {"blockhash", RPCArg::Type::STR, RPCArg::Presence::MAY_OMIT, "If set, the block hash to list transactions since, otherwise list all transactions."},
            {"target_confirmations", RPCArg::Type::NUM, RPCArg::Default{1}, "Return the nth block hash from the main chain. e.g. 1 would mean the best block hash. Note: this is not used as a filter, but only affects [lastblock] in the return value"},
            {"include_watchonly", RPCArg::Type::BOOL, RPCArg::Default{false}, "(DEPRECATED) No longer used"},
            {"include_removed", RPCArg::Type::BOOL, RPCArg::Default{true}, "Show transactions that were removed due to a reorg in the \"removed\" array\n"
                                                                           "(not guaranteed to work on pruned nodes)"},
            {"include_change", RPCArg::Type::BOOL, RPCArg::Default{false}, "Also add entries for change outputs."},
            {"label", RPCArg::Type::STR, RPCArg::Presence::MAY_OMIT, "Return only incoming transactions paying to addresses with the specified label."},
        },
        RPCResult{RPCResult::Type::OBJ, "", "",
                  {
                      {RPCResult::Type::ARR, "transactions", "", {{RPCResult::Type::OBJ, "", "", ListingEntryDoc(/*with_label_first=*/false)}}},
                      {RPCResult::Type::ARR, "removed", /*optional=*/true, "<structure is the same as \"transactions\" above, only present if include_removed=true>\n"
                                                                           "Note: transactions that were re-added in the active chain will appear as-is in this array, and may thus have a positive confirmation count.",
                       {{RPCResult::Type::ELISION, "", ""}}},
                      {RPCResult::Type::STR_HEX, "lastblock", "The hash of the block (target_confirmations-1) from the best block on the main chain, or the genesis hash if the referenced block does not exist yet. This is typically used to feed back into listsinceblock the next time you call it. So you would generally use a target_confirmations of say 6, so you will be continually re-notified of transactions until they've reached 6 confirmations plus any new ones"},
                  }},
        RPCExamples{
            HelpCliCommand("listsinceblock", "") +
            HelpCliCommand("listsinceblock", "\"000000000000000bacf66f7497b7dc45ef753ee9a7d38571037cdb1a57f663ad\" 6") +
            HelpCurlCommand("listsinceblock", "\"000000000000000bacf66f7497b7dc45ef753ee9a7d38571037cdb1a57f663ad\", 6")},
        [](const RPCMethod&, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> pwallet{GetWalletForJSONRPCRequest(request)};
            if (!pwallet) return UniValue::VNULL;
            pwallet->WaitForChainSync();
            const CWallet& wallet{*pwallet};
            // One lock covers the rest of the handler, so the tip height, the depths compared with
            // it and the returned lastblock all belong to the same state of the wallet.
            std::lock_guard lock{wallet.cs_wallet};

            // Both stay empty without a blockhash. height is that of the fork point and altheight
            // that of the given block. For block 100 on the main chain both are 100; for block 105
            // on a branch that left the chain at 102 they are 102 and 105.
            std::optional<int> height;
            std::optional<int> altheight;
            uint256 blockid;
            if (!request.params[0].IsNull() && !request.params[0].GetStr().empty()) {
                blockid = ParseHashParam(request.params[0], "blockhash");
                int ancestor_height;
                int block_height;
                if (!wallet.chain().commonAncestor(blockid, wallet.GetLastBlockHash(), FoundBlock().height(ancestor_height), FoundBlock().height(block_height))) {
                    throw MakeJSONRPCErrorObject(RPC_INVALID_ADDRESS_OR_KEY, "Block not found");
                }
                height = ancestor_height;
                altheight = block_height;
            }
            int target_confirms{1};
            if (!request.params[1].IsNull()) {
                target_confirms = request.params[1].GetInt<int>();
                // With 0, the block looked up at the end would lie one above the tip, so the
                // smallest target is 1, the tip itself.
                if (target_confirms < 1) throw MakeJSONRPCErrorObject(RPC_INVALID_PARAMETER, "Invalid parameter");
            }
            const bool include_removed{request.params[3].IsNull() || request.params[3].GetBool()};
            const bool include_change{!request.params[4].IsNull() && request.params[4].GetBool()};
            std::optional<std::string> filter_label;
            if (!request.params[5].IsNull()) filter_label = ParseLabelArg(request.params[5]);

            // This is the depth of the fork block itself. With a tip of 110 and a fork at 100 it
            // is 11: block 101 has depth 10 and is listed, block 100 has 11 and is not. A fork
            // block gives at least 1, so -1 is free to mean no limit.
            const int depth{height ? wallet.LastBlockHeight() + 1 - *height : -1};
            ListingTexts texts{wallet};
            std::vector<UniValue> transactions;
            for (const auto& [txid, wtx] : wallet.mapWallet) {
                // The absolute value takes in conflicted transactions as well: with a limit of 11,
                // a depth of -4 is listed. Unconfirmed ones have depth 0 and are listed under any
                // limit, since it is at least 1.
                if (depth == -1 || std::abs(wallet.TxConfirmationDepth(wtx)) < depth) {
                    ListKeptTxEntries(wallet, wtx, /*long_form=*/true, transactions, filter_label, include_change, texts);
                }
            }

            std::vector<UniValue> removed;
            // Walks the branch from the given block down to the fork point, which is not included:
            // from 105 with a fork at 102 it reads 105, 104 and 103. On the main chain the two
            // heights are equal and nothing is read. The heights are set together, so testing
            // altheight covers both.
            while (include_removed && altheight && *altheight > *height) {
                CBlock block;
                // A failed read leaves the block null.
                if (!wallet.chain().findBlock(blockid, FoundBlock().data(block)) || block.nBits == 0) {
                    // One unreadable block ends the whole call, because a removed list with a gap
                    // in it would look complete to the caller.
                    throw MakeJSONRPCErrorObject(RPC_INTERNAL_ERROR, "Can't read block from disk");
                }
                for (const CTransactionRef& tx : block.vtx) {
                    const auto it{wallet.mapWallet.find(tx->GetHash())};
                    if (it != wallet.mapWallet.end()) {
                        ListKeptTxEntries(wallet, it->second, /*long_form=*/true, removed, filter_label, include_change, texts);
                    }
                }
                // Hash and height have to step down together; otherwise the loop would stop before
                // or after the fork point.
                blockid = block.hashPrevBlock;
                --*altheight;
            }

            uint256 lastblock;
            // Capped so that the height below cannot become negative. With a tip at 9 there are 10
            // blocks, so a target of 50 becomes 10 and gives height 0, the genesis block. With a
            // tip at 100, a target of 6 gives height 95.
            target_confirms = std::min(target_confirms, wallet.LastBlockHeight() + 1);
            CHECK_NONFATAL(wallet.chain().findAncestorByHeight(wallet.GetLastBlockHash(), wallet.LastBlockHeight() + 1 - target_confirms, FoundBlock().hash(lastblock)));

            UniValue result{UniValue::VOBJ};
            result.AppendKeyValue("transactions", UniValue::KeptAsTextArray(std::move(transactions)));
            if (include_removed) result.AppendKeyValue("removed", UniValue::KeptAsTextArray(std::move(removed)));
            result.AppendKeyValue("lastblock", lastblock.ToString());
            return result;
        },
    };
}

// Shows one transaction three ways: as a net amount for the wallet, through the members shared
// with the listings, and as short entries per output under details. The raw transaction follows as
// hex and, on request, decoded.
RPCMethod gettransaction()
{
    std::vector<RPCResult> members{
        {RPCResult::Type::AMOUNT, "amount", std::string{"The amount in "} + CURRENCY_UNIT},
        {RPCResult::Type::AMOUNT, "fee", /*optional=*/true, std::string{"The amount of the fee in "} + CURRENCY_UNIT + ". This is negative and only available for the\n"
                                                                                                                  "'send' category of transactions."},
    };
    for (RPCResult& member : WalletTxResultDoc()) members.push_back(std::move(member));
    members.push_back({RPCResult::Type::ARR, "details", "",
                       {
                           {RPCResult::Type::OBJ, "", "",
                            {
                                {RPCResult::Type::STR, "address", /*optional=*/true, "The zeltar address involved in the transaction."},
                                {RPCResult::Type::STR, "category", TX_CATEGORY_HELP},
                                {RPCResult::Type::AMOUNT, "amount", std::string{"The amount in "} + CURRENCY_UNIT},
                                {RPCResult::Type::STR, "label", /*optional=*/true, "A comment for the address/transaction, if any"},
                                {RPCResult::Type::NUM, "vout", "the vout value"},
                                {RPCResult::Type::AMOUNT, "fee", /*optional=*/true, std::string{"The amount of the fee in "} + CURRENCY_UNIT + ". This is negative and only available for the \n"
                                                                                                                                          "'send' category of transactions."},
                                {RPCResult::Type::BOOL, "abandoned", "'true' if the transaction has been abandoned (inputs are respendable)."},
                                {RPCResult::Type::ARR, "parent_descs", /*optional=*/true, "Only if 'category' is 'received'. List of parent descriptors for the output script of this coin.",
                                 {{RPCResult::Type::STR, "desc", "The descriptor string."}}},
                            }},
                       }});
    members.push_back({RPCResult::Type::STR_HEX, "hex", "Raw data for transaction"});
    members.push_back({RPCResult::Type::OBJ, "decoded", /*optional=*/true, "The decoded transaction (only present when `verbose` is passed)",
                       TransactionResultDoc({.txid_description = "The transaction id", .with_change_flag = true})});
    members.push_back(LAST_PROCESSED_BLOCK_RESULT);
    return RPCMethod{
        "gettransaction",
        "Get detailed information about in-wallet transaction <txid>\n",
        {
            {"txid", RPCArg::Type::STR, RPCArg::Presence::REQUIRED, "The transaction id"},
            {"include_watchonly", RPCArg::Type::BOOL, RPCArg::Default{false}, "(DEPRECATED) No longer used"},
            {"verbose", RPCArg::Type::BOOL, RPCArg::Default{false}, "Whether to include a `decoded` field containing the decoded transaction (equivalent to RPC decoderawtransaction)"},
        },
        RPCResult{RPCResult::Type::OBJ, "", "", std::move(members)},
        RPCExamples{
            HelpCliCommand("gettransaction", "\"1075db55d416d3ca199f55b6084e2115b9345e16c5cf302fc80e9d5fbf5d48d\"") +
            HelpCliCommand("gettransaction", "\"1075db55d416d3ca199f55b6084e2115b9345e16c5cf302fc80e9d5fbf5d48d\" true") +
            HelpCliCommand("gettransaction", "\"1075db55d416d3ca199f55b6084e2115b9345e16c5cf302fc80e9d5fbf5d48d\" false true") +
            HelpCurlCommand("gettransaction", "\"1075db55d416d3ca199f55b6084e2115b9345e16c5cf302fc80e9d5fbf5d48d\"")},
        [](const RPCMethod&, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> pwallet{GetWalletForJSONRPCRequest(request)};
            if (!pwallet) return UniValue::VNULL;
            pwallet->WaitForChainSync();
            const CWallet& wallet{*pwallet};
            std::lock_guard lock{wallet.cs_wallet};

            const Txid hash{Txid::FromUint256(ParseHashParam(request.params[0], "txid"))};
            const bool verbose{!request.params[2].IsNull() && request.params[2].GetBool()};
            UniValue entry{UniValue::VOBJ};
            const auto it{wallet.mapWallet.find(hash)};
            if (it == wallet.mapWallet.end()) {
                throw MakeJSONRPCErrorObject(RPC_INVALID_ADDRESS_OR_KEY, "Invalid or non-wallet transaction id");
            }
            const CWalletTx& wtx{it->second};

            const CAmount credit{TxCachedCredit(wallet, wtx, /*avoid_reuse=*/false)};
            const CAmount debit{TxCachedDebit(wallet, wtx, /*avoid_reuse=*/false)};
            const bool from_me{wallet.CachedIsFromMe(wtx)};
            // When the wallet paid, the fee is kept out of amount. Say inputs of 100 pay 60 to
            // someone and 39 back as change: credit is 39, debit 100 and value_out 99, so amount
            // is 39 - 99 = -60 and fee is 99 - 100 = -1. An incoming payment of 30 gives 30 - 0 =
            // 30 and no fee member.
            const CAmount value_out{from_me ? wtx.tx->GetValueOut() : 0};
            entry.AppendKeyValue("amount", AmountToUniValue(from_me ? credit - value_out : credit - debit));
            if (from_me) entry.AppendKeyValue("fee", AmountToUniValue(value_out - debit));

            WalletTxToJSON(wallet, wtx, entry);
            std::vector<UniValue> entries;
            // The short form leaves out the shared members, which the line above has already put
            // at the top level. No depth and no label restrict the entries, but change outputs are
            // not listed.
            ListTxEntries(wallet, wtx, LIST_ANY_DEPTH, /*long_form=*/false, entries, /*label_filter=*/std::nullopt, /*include_change=*/false);
            UniValue details{UniValue::VARR};
            details.Reserve(entries.size());
            for (UniValue& detail : entries) details.PushBack(std::move(detail));
            entry.SetKeyValue("details", std::move(details));
            entry.SetKeyValue("hex", EncodeHexTransaction(*wtx.tx));
            if (verbose) {
                // The hex is left out of the decoded form because the entry has it already. The
                // callback lets the decoder ask the wallet which outputs are change, something the
                // transaction does not show by itself.
                UniValue decoded{UniValue::VOBJ};
                TxToUniv(*wtx.tx, uint256{}, decoded, /*include_hex=*/false, /*txundo=*/nullptr, TxVerbosity::SHOW_DETAILS,
                         [&wallet](const CTxOut& txout) { return wallet.OutputIsChange(txout); });
                entry.SetKeyValue("decoded", std::move(decoded));
            }
            // Added while the lock is still held, so the block named here is the one the
            // confirmations above were counted from.
            AddLastProcessedBlock(entry, wallet);
            return entry;
        },
    };
}


namespace {

/** What the counted outputs of one destination or one label add up to. */
struct ReceivedTally {
    CAmount amount{0};
    /** The largest int stands for nothing counted. */
    int min_depth{std::numeric_limits<int>::max()};
    // One id per counted output, so a transaction that pays the same address twice appears twice.
    // Label tallies leave the list empty, because that listing reports no ids.
    std::vector<Txid> txids;
};

// Turns the largest int, the mark of a tally with nothing counted, into 0. Without this an address
// shown through include_empty would report about two billion confirmations.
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
    // by_label is tested first because position 3 has another meaning there: listreceivedbylabel
    // takes include_immature_coinbase in it, a bool that must not be read as text. An empty filter
    // counts as none.
    if (!by_label && !params[3].IsNull() && !params[3].GetStr().empty()) {
        const std::string& text{params[3].GetStr()};
        if (!IsValidDestinationString(text)) throw MakeJSONRPCErrorObject(RPC_WALLET_ERROR, "address_filter parameter was invalid");
        filter = DecodeDestination(text);
    }

    std::map<CTxDestination, ReceivedTally> by_destination;
    for (const auto& [txid, wtx] : wallet.mapWallet) {
        // An empty answer means the transaction is not to be counted. The minimum depth and the
        // coinbase choice are both handed over here, so they are applied once per transaction and
        // not again for its outputs.
        const std::optional<int> depth{ReceivedDepth(wallet, wtx, min_depth, include_immature_coinbase)};
        if (!depth) continue;
        for (const CTxOut& txout : wtx.tx->vout) {
            CTxDestination dest;
            if (!ExtractDestination(txout.scriptPubKey, dest)) continue;
            // The plain comparison comes before the ownership question, so with a filter the
            // wallet is asked only about outputs that pay the wanted address.
            if (filter && dest != *filter) continue;
            if (!wallet.IsMine(dest)) continue;
            // The index creates the tally on the first output, with min_depth at the largest int,
            // so the first depth replaces it. An address with outputs at 12 and 3 confirmations
            // ends at 3, that of the most recent one.
            ReceivedTally& tally{by_destination[dest]};
            tally.amount += txout.nValue;
            tally.min_depth = std::min(tally.min_depth, *depth);
            tally.txids.push_back(txid);
        }
    }

    // Written once: as text each entry holds about its JSON size.
    std::vector<UniValue> result;
    // std::string orders by unsigned bytes: "" first, then "B" before "a".
    std::map<std::string, ReceivedTally> by_label_text;
    // An empty tally that report can refer to for an address with no receipts, without adding one
    // to the map.
    const ReceivedTally nothing;
    // Handles one address book entry. By address it writes a result at once; by label it only adds
    // to the label's sum, and the results are written after all entries have been visited.
    const auto report{[&](const CTxDestination& dest, const std::string& label, bool is_change, const std::optional<AddressPurpose>&) {
        if (is_change) return;
        const auto found{by_destination.find(dest)};
        if (found == by_destination.end() && !include_empty) return;
        const ReceivedTally& tally{found == by_destination.end() ? nothing : found->second};
        if (by_label) {
            // Two addresses under one label, with 5 at depth 10 and 7 at depth 2, become 12 at
            // depth 2. An address with nothing counted adds 0 and the largest int, so it makes the
            // label appear without disturbing its depth.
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
        result.push_back(UniValue::KeptAsText(std::move(entry)));
    }};
    // With a filter one entry is looked up and the rest of the book is not visited. The lookup is
    // told not to allow change, so false can be passed on as is_change. An address without an
    // entry gives an empty array, not an error.
    if (filter) {
        if (const AddressBookEntry* entry{wallet.LookupAddressBookEntry(*filter, /*allow_change=*/false)}) {
            report(*filter, *entry->m_label, /*is_change=*/false, entry->m_purpose);
        }
    } else {
        wallet.VisitAddressBook(report);
    }

    // This map is empty in the listing by address, so the loop adds nothing there. By label,
    // result is still empty at this point, and the order of the map becomes the order of the
    // output.
    for (const auto& [label, tally] : by_label_text) {
        UniValue entry{UniValue::VOBJ};
        entry.AppendKeyValue("amount", AmountToUniValue(tally.amount));
        entry.AppendKeyValue("confirmations", Confirmations(tally));
        entry.AppendKeyValue("label", label);
        result.push_back(std::move(entry));
    }
    return UniValue::KeptAsTextArray(std::move(result));
}

// The handler leaves the first four arguments to ListReceived, which reads them by position.
// Reordering the arguments above therefore means changing that function too.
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
            // Read here and passed on as a parameter because its position differs between the two
            // calls: 4 here and 3 in listreceivedbylabel.
            const bool include_immature_coinbase{request.params[4].IsNull() ? false : request.params[4].GetBool()};
            std::lock_guard lock{wallet->cs_wallet};
            return ListReceived(*wallet, request.params, /*by_label=*/false, include_immature_coinbase);
        },
    };
}

// Counts outputs in the same way as the listing by address, but adds the addresses of a label
// together. It takes no address filter and reports no transaction ids, since a result may cover
// many addresses.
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
