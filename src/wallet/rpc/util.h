// The steps every wallet RPC method begins with: which wallet a request addresses, the wallet
// context, a label or avoid-reuse argument, the unlock check, the code of a failed load, and the
// small result fragments the methods share. Failures are thrown as JSON-RPC error objects. No state
// of its own; safe on any RPC worker thread, locks as each function says.
#ifndef ZELTAR_WALLET_RPC_UTIL_H
#define ZELTAR_WALLET_RPC_UTIL_H

#include <primitives/transaction.h>
#include <script/script.h>
#include <univalue.h>
#include <util/result.h>
#include <util/translation.h>
#include <wallet/db.h>
#include <wallet/transaction.h>

#include <any>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

class JSONRPCRequest;

namespace wallet {

class CWallet;
class WalletDescriptor;
struct WalletContext;

/** The request URI that addresses one wallet: this prefix, then the percent-encoded name. */
inline constexpr std::string_view WALLET_URI_PREFIX{"/wallet/"};

/** The help of every method's "load_on_startup" argument. */
inline const std::string LOAD_ON_STARTUP_HELP{
    "Save wallet name to persistent settings and load on startup. True to add wallet to startup list, false to remove, null to leave unchanged."};

/** Appended to the summaries of the methods that need an unlocked wallet. */
inline const std::string PassphraseRequiredHelpNote{"\nRequires wallet passphrase to be set with walletpassphrase call if wallet is encrypted.\n"};

/**
 * The wallet the request addresses, never null: the loaded wallet named by the endpoint (exact
 * bytes, no fallback), else the only loaded wallet. Errors -18 and -19; -32603 without a context.
 * Takes the context's wallet-list lock briefly; the caller must not hold a wallet's lock.
 */
std::shared_ptr<CWallet> GetWalletForJSONRPCRequest(const JSONRPCRequest& request);

/** The decoded name after exactly WALLET_URI_PREFIX (possibly empty); nothing for any other URI. */
std::optional<std::string> WalletNameFromRequestURI(const JSONRPCRequest& request);

/** The endpoint's name and the argument must agree where both are given; one of them must be. Errors -8. */
std::string ResolveWalletNameArg(const JSONRPCRequest& request, std::optional<std::string_view> wallet_name);

/** The wallet context the request carries; -32603 "Wallet context not found" without one. */
WalletContext& RequireWalletContext(const std::any& context);

/** Nothing when a wallet came back; otherwise the error's untranslated text under the status's code. */
void ReportWalletLoadError(const std::shared_ptr<CWallet>& wallet, DatabaseStatus status, const bilingual_str& error);

/** Null gives the empty label; "*" is reserved (-11). */
std::string ParseLabelArg(const UniValue& value);

/** Null follows the wallet's avoid-reuse flag; true without the flag is -4. */
bool ReadAvoidReuseParam(const CWallet& wallet, const UniValue& param);

/** -13 while the wallet is encrypted and locked. Takes cs_wallet briefly. */
void EnsureWalletIsUnlockedForRPC(const CWallet& wallet);

/** Sets "lastprocessedblock" {"hash", "height"} in entry. The caller holds the wallet's cs_wallet. */
void AddLastProcessedBlock(UniValue& entry, const CWallet& wallet);

/** Sets "parent_descs": the normalised descriptors that know the script, [] when none does. */
void PushParentDescriptors(const CWallet& wallet, const CScript& script_pubkey, UniValue& entry);

/**
 * The normalised text of desc as the listings name a script's parent, or nothing while the wallet
 * is locked and cannot stand behind it: a stored last hardened key contradicts its parent, or the
 * load set one aside as unreadable. Such a descriptor is named again once the unlock checked it.
 */
std::optional<std::string> ParentDescriptorText(const CWallet& wallet, const WalletDescriptor& desc);

/** Whether a locked wallet withholds desc from exports: a stored last hardened key contradicts its parent. */
bool WithheldWhileLocked(const CWallet& wallet, const WalletDescriptor& desc);

/**
 * Stores and broadcasts a transaction the wallet just funded. -4 when a live wallet transaction
 * already spends one of its inputs other than the named ones (a caller naming an input may replace
 * on purpose): a payment acknowledged then would never be made. Passes on the commit's answer to a
 * pool conflict, and its call to build again (CWallet::CommitTransaction). The caller holds
 * cs_wallet from the funding through this call.
 */
util::Result<void> CommitSpendingTransaction(CWallet& wallet, const CTransactionRef& tx, mapValue_t map_value,
                                             const std::set<COutPoint>& named_inputs = {}, const std::set<Txid>& parents_outside_pool = {},
                                             bool* build_again = nullptr);

/**
 * CommitSpendingTransaction for a call that answers its caller: a transaction the pool refuses for
 * a conflict is never made, so its record is abandoned (its inputs count again) and the call ends
 * -26 with the pool's reason. Every other outcome of the commit passes as it is. With build_again,
 * *build_again tells whether the commit withdrew tx to be built again instead, and withdrawn_why
 * (if given) why. The caller holds cs_wallet from the funding through this call.
 */
void CommitOrRefuse(CWallet& wallet, const CTransactionRef& tx, mapValue_t map_value, const std::set<COutPoint>& named_inputs = {},
                    const std::set<Txid>& parents_outside_pool = {}, bool* build_again = nullptr, std::string* withdrawn_why = nullptr);

} // namespace wallet

#endif // ZELTAR_WALLET_RPC_UTIL_H
