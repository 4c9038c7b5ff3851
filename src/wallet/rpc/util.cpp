/*
 * Turns what a wallet request carries into what the methods work with, and turns failures into
 * JSON-RPC error objects. The wallet lookup and the name-argument check both rest on
 * WalletNameFromRequestURI, so an endpoint means the same wallet to either. Descriptor text for
 * listings goes through ParentDescriptorText, which asks WithheldWhileLocked before naming a
 * parent of a locked wallet. Spending runs from CommitOrRefuse into CommitSpendingTransaction, and
 * both need cs_wallet held since the funding, or the input check would judge a wallet that has
 * moved on.
 */
#include <wallet/rpc/util.h>

#include <common/system.h>
#include <rpc/protocol.h>
#include <rpc/request.h>
#include <script/descriptor.h>
#include <script/signingprovider.h>
#include <sync.h>
#include <util/check.h>
#include <wallet/context.h>
#include <wallet/stored_keys.h>
#include <wallet/wallet.h>
#include <wallet/walletutil.h>

#include <vector>

namespace wallet {

std::shared_ptr<CWallet> GetWalletForJSONRPCRequest(const JSONRPCRequest& request)
{
    CHECK_NONFATAL(request.mode == JSONRPCRequest::EXECUTE);
    WalletContext& context{RequireWalletContext(request.context)};

    // An endpoint decides alone. "/wallet/" with nothing after it still gives a name, the empty
    // one, so the lookup is for the wallet called "" and never drops to the default below.
    if (const std::optional<std::string> name{WalletNameFromRequestURI(request)}) {
        std::shared_ptr<CWallet> wallet{FindLoadedWallet(context, *name)};
        if (!wallet) throw MakeJSONRPCErrorObject(RPC_WALLET_NOT_FOUND, "Requested wallet does not exist or is not loaded");
        return wallet;
    }

    // count matters only when no wallet comes back: zero means nothing is loaded, any other number
    // that the choice is ambiguous.
    size_t count{0};
    std::shared_ptr<CWallet> wallet{DefaultWallet(context, count)};
    if (wallet) return wallet;
    if (count == 0) {
        throw MakeJSONRPCErrorObject(RPC_WALLET_NOT_FOUND, "No wallet is loaded. Load a wallet using loadwallet or create a new one with createwallet. "
                                                           "(Note: A default wallet is no longer automatically created)");
    }
    throw MakeJSONRPCErrorObject(RPC_WALLET_NOT_SPECIFIED, "Multiple wallets are loaded. Please select which wallet to use by requesting the RPC "
                                                           "through the /wallet/<walletname> URI path.");
}

std::optional<std::string> WalletNameFromRequestURI(const JSONRPCRequest& request)
{
    if (!std::string_view{request.uri}.starts_with(WALLET_URI_PREFIX)) return std::nullopt;
    // The prefix is cut before decoding, and the rest is taken whole: "/wallet/a%2Fb" names "a/b",
    // and "/wallet/a/" names "a/" with its slash.
    return PercentDecode(std::string_view{request.uri}.substr(WALLET_URI_PREFIX.size()));
}

std::string ResolveWalletNameArg(const JSONRPCRequest& request, std::optional<std::string_view> wallet_name)
{
    if (const std::optional<std::string> endpoint_name{WalletNameFromRequestURI(request)}) {
        // Compared after decoding, so the argument "a b" agrees with the endpoint "/wallet/a%20b".
        if (wallet_name && *wallet_name != *endpoint_name) {
            throw MakeJSONRPCErrorObject(RPC_INVALID_PARAMETER, "The RPC endpoint wallet and the wallet name parameter specify different wallets");
        }
        return *endpoint_name;
    }
    if (!wallet_name) throw MakeJSONRPCErrorObject(RPC_INVALID_PARAMETER, "Either the RPC endpoint wallet or the wallet name parameter must be provided");
    return std::string{*wallet_name};
}

WalletContext& RequireWalletContext(const std::any& context)
{
    // The pointer form of any_cast gives null instead of throwing when the request carries another
    // type or nothing; the second test catches a stored null pointer.
    WalletContext* const* held{std::any_cast<WalletContext*>(&context)};
    if (!held || !*held) throw MakeJSONRPCErrorObject(RPC_INTERNAL_ERROR, "Wallet context not found");
    return **held;
}

void ReportWalletLoadError(const std::shared_ptr<CWallet>& wallet, DatabaseStatus status, const bilingual_str& error)
{
    if (wallet) return;
    int code{RPC_WALLET_ERROR};
    switch (status) {
    case DatabaseStatus::FAILED_BAD_FORMAT:
    case DatabaseStatus::FAILED_LEGACY_DISABLED:
    case DatabaseStatus::FAILED_NOT_FOUND:
        code = RPC_WALLET_NOT_FOUND;
        break;
    case DatabaseStatus::FAILED_ALREADY_LOADED:
        code = RPC_WALLET_ALREADY_LOADED;
        break;
    case DatabaseStatus::FAILED_ALREADY_EXISTS:
        code = RPC_WALLET_ALREADY_EXISTS;
        break;
    case DatabaseStatus::FAILED_ENCRYPT:
        code = RPC_WALLET_ENCRYPTION_FAILED;
        break;
    case DatabaseStatus::FAILED_INVALID_BACKUP_FILE:
    case DatabaseStatus::FAILED_EMPTY_NAME:
        code = RPC_INVALID_PARAMETER;
        break;
    // A status without a case of its own keeps the general RPC_WALLET_ERROR.
    default:
        break;
    }
    throw MakeJSONRPCErrorObject(code, error.original);
}

std::string ParseLabelArg(const UniValue& value)
{
    if (value.IsNull()) return {};
    const std::string& label{value.GetStr()};
    if (label == "*") throw MakeJSONRPCErrorObject(RPC_WALLET_INVALID_LABEL_NAME, "Invalid label name");
    return label;
}

bool ReadAvoidReuseParam(const CWallet& wallet, const UniValue& param)
{
    const bool flag{wallet.IsWalletFlagSet(WALLET_FLAG_AVOID_REUSE)};
    // Only a true result needs the flag: an explicit false passes on every wallet, and null on a
    // wallet without the flag gives false, not an error.
    const bool avoid_reuse{param.IsNull() ? flag : param.GetBool()};
    if (avoid_reuse && !flag) throw MakeJSONRPCErrorObject(RPC_WALLET_ERROR, "wallet does not have the \"avoid reuse\" feature enabled");
    return avoid_reuse;
}

void EnsureWalletIsUnlockedForRPC(const CWallet& wallet)
{
    if (wallet.IsEncryptedAndLocked()) {
        throw MakeJSONRPCErrorObject(RPC_WALLET_UNLOCK_NEEDED, "Error: Please enter the wallet passphrase with walletpassphrase first.");
    }
}

void AddLastProcessedBlock(UniValue& entry, const CWallet& wallet)
{
    // One hold of the lock covers both reads below, so hash and height describe the same block.
    AssertLockHeld(wallet.cs_wallet);
    // The accessors stop the program on a negative height; here it is a broken invariant to report.
    CHECK_NONFATAL(wallet.m_last_block_processed_height >= 0);
    UniValue block{UniValue::VOBJ};
    block.AppendKeyValue("hash", wallet.GetLastBlockHash().ToHex());
    block.AppendKeyValue("height", wallet.LastBlockHeight());
    entry.SetKeyValue("lastprocessedblock", std::move(block));
}

void PushParentDescriptors(const CWallet& wallet, const CScript& script_pubkey, UniValue& entry)
{
    UniValue parent_descs{UniValue::VARR};
    // A descriptor whose text is withheld is left out silently, so an empty array can also mean
    // that the wallet is locked.
    for (const WalletDescriptor& desc : wallet.DescriptorsForScript(script_pubkey)) {
        if (std::optional<std::string> text{ParentDescriptorText(wallet, desc)}) parent_descs.PushBack(std::move(*text));
    }
    entry.SetKeyValue("parent_descs", std::move(parent_descs));
}

bool WithheldWhileLocked(const CWallet& wallet, const WalletDescriptor& desc)
{
    return wallet.IsEncryptedAndLocked() && !LastHardenedNotGivingParents(*desc.descriptor, desc.cache, desc.range_start).empty();
}

std::optional<std::string> ParentDescriptorText(const CWallet& wallet, const WalletDescriptor& desc)
{
    // The provider holds no keys: what the normalised form cannot take from the descriptor itself
    // must come from its cache.
    const FlatSigningProvider dummy_provider;
    std::string text;
    const bool made{desc.descriptor->ToNormalizedString(dummy_provider, text, &desc.cache)};
    // While locked, a failed rendering is an expected outcome and gives nothing. Past this line it
    // is a broken invariant, hence the check below.
    if (wallet.IsEncryptedAndLocked() && (!made || WithheldWhileLocked(wallet, desc))) return std::nullopt;
    CHECK_NONFATAL(made);
    return text;
}

util::Result<void> CommitSpendingTransaction(CWallet& wallet, const CTransactionRef& tx, mapValue_t map_value, const std::set<COutPoint>& named_inputs,
                                             const std::set<Txid>& parents_outside_pool, bool* build_again)
{
    AssertLockHeld(wallet.cs_wallet);
    // The same transaction again is no double spend of itself.
    if (!wallet.GetWalletTx(tx->GetHash())) {
        for (const CTxIn& txin : tx->vin) {
            if (named_inputs.contains(txin.prevout) || !wallet.IsOutpointSpent(txin.prevout)) continue;
            throw MakeJSONRPCErrorObject(RPC_WALLET_ERROR, "Error: The transaction's inputs were spent by another wallet transaction; nothing was sent");
        }
    }
    return wallet.CommitTransaction(tx, std::move(map_value), /*order_form=*/{}, parents_outside_pool, build_again);
}

void CommitOrRefuse(CWallet& wallet, const CTransactionRef& tx, mapValue_t map_value, const std::set<COutPoint>& named_inputs,
                    const std::set<Txid>& parents_outside_pool, bool* build_again, std::string* withdrawn_why)
{
    bool withdrawn{false};
    // Without build_again the commit gets no place to announce a withdrawal, so withdrawn stays
    // false and a failure ends in the abandon and throw below.
    const util::Result<void> committed{
        CommitSpendingTransaction(wallet, tx, std::move(map_value), named_inputs, parents_outside_pool, build_again ? &withdrawn : nullptr)};
    // Written on success and refusal too, so a caller that retries in a loop does not read the
    // answer of an earlier round.
    if (build_again) *build_again = withdrawn;
    if (withdrawn && withdrawn_why) *withdrawn_why = util::ErrorString(committed).original;
    // A withdrawal returns normally, just like a success; a caller that passed build_again must
    // read it before reporting a payment.
    if (committed || withdrawn) return;
    (void)wallet.AbandonTransaction(tx->GetHash(), AbandonCause::REFUSED_AT_COMMIT);
    throw MakeJSONRPCErrorObject(RPC_VERIFY_REJECTED, util::ErrorString(committed).original);
}

} // namespace wallet
