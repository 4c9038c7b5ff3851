// createsiteanchortx: chooses the owner's coins itself so that input 0 is the owner's, builds and
// signs with the ordinary builder, checks the first input, then commits.
#include <wallet/rpc/siteanchor.h>

#include <addresstype.h>
#include <chainparams.h>
#include <consensus/amount.h>
#include <ipfscid.h>
#include <key_io.h>
#include <policy/feerate.h>
#include <rpc/protocol.h>
#include <rpc/request.h>
#include <rpc/util.h>
#include <support/allocators/secure.h>
#include <univalue.h>
#include <util/result.h>
#include <util/translation.h>
#include <wallet/coincontrol.h>
#include <wallet/recipient.h>
#include <wallet/rpc/util.h>
#include <wallet/spend.h>
#include <wallet/wallet.h>
#include <zltsiteidx.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace wallet {

// Called, when set, with the built transaction by reference, after the build and before the
// first-input check, so what it leaves in the reference is what gets checked and committed. It
// must not leave a null there, because the check dereferences it. It runs with cs_wallet held.
std::function<void(CTransactionRef&)> g_anchor_built_hook;

namespace {

// Counts bytes, not characters: 128 letters of two UTF-8 bytes each fill the limit, and one more
// exceeds it.
constexpr size_t MAX_DESCRIPTION_BYTES{256};
/** What the owner's coins are pre-selected to cover beyond the burn: 0.01 ZLT. */
constexpr CAmount OWNER_SELECTION_MARGIN{1000000};

const std::string CID_EXAMPLE{"\"QmYwAPJzv5CZsnA625s3Xf2nemtYgPpHdWEz79ojWnPbdG\""};

void CheckDescription(const std::string& description)
{
    if (description.size() > MAX_DESCRIPTION_BYTES) throw MakeJSONRPCErrorObject(RPC_INVALID_PARAMETER, "Description exceeds 256 bytes UTF-8 limit.");
    const bool clean{std::ranges::all_of(description, [](char c) {
        // Where char is signed, the bytes of a multi-byte UTF-8 character are negative and would
        // fail the comparison with 32; as unsigned values they are 128 or more and pass.
        const unsigned char byte{static_cast<unsigned char>(c)};
        return byte >= 32 || byte == '\t' || byte == '\n' || byte == '\r';
    })};
    if (!clean) throw MakeJSONRPCErrorObject(RPC_INVALID_PARAMETER, "Description contains control characters.");
}

/** The owner script of an explicit from_address. */
CScript OwnerScriptOf(const CWallet& wallet, const std::string& address)
{
    const CTxDestination dest{DecodeDestination(address)};
    if (!IsValidDestination(dest)) throw MakeJSONRPCErrorObject(RPC_INVALID_ADDRESS_OR_KEY, "from_address is not a valid Zeltar address.");
    const bool mine{[&] {
        std::lock_guard lock{wallet.cs_wallet};
        return wallet.IsMine(dest);
    }()};
    if (!mine) throw MakeJSONRPCErrorObject(RPC_INVALID_ADDRESS_OR_KEY, "from_address does not belong to this wallet.");
    CScript script{GetScriptForDestination(dest)};
    // Tested after ownership, so a taproot or script address of this wallet gets the message about
    // address kinds and not the one about ownership. Past this test the handler can take the key
    // hash of the script without asking again.
    if (!SingleKeyHashOfScript(script)) {
        throw MakeJSONRPCErrorObject(RPC_INVALID_ADDRESS_OR_KEY,
                                     "from_address must be a single-key address (legacy or bech32 P2WPKH). Taproot and script addresses cannot own a site.");
    }
    return script;
}

/** The single-key script with the largest total; on equal totals the first in script order. */
CScript ChooseOwnerScript(const std::vector<COutput>& coins)
{
    // Keyed by script and not by key hash, so the legacy and the P2WPKH coins of one key form two
    // separate totals. The map's ordering is what makes the choice repeatable when totals are
    // equal.
    std::map<CScript, CAmount> totals;
    for (const COutput& coin : coins) {
        if (SingleKeyHashOfScript(coin.txout.scriptPubKey)) totals[coin.txout.scriptPubKey] += coin.txout.nValue;
    }
    const CScript* best{nullptr};
    CAmount best_total{0};
    for (const auto& [script, total] : totals) {
        // With totals of 5, 7 and 7 the second script wins: 7 beats 5, and the third is not
        // greater than 7. The null test lets the first script in whatever its total. The pointer
        // stays valid because the map no longer changes, and the return copies the script out.
        if (!best || total > best_total) {
            best = &script;
            best_total = total;
        }
    }
    if (!best) {
        throw MakeJSONRPCErrorObject(RPC_WALLET_INSUFFICIENT_FUNDS,
                                     "The wallet holds no coins on a single-key address (legacy or bech32 P2WPKH). A site needs such an address as owner: "
                                     "send coins to one (getnewaddress \"\" bech32) and pass it as from_address.");
    }
    return *best;
}

/** Pre-selects the owner's coins, largest first, until they cover the target. */
void PreselectOwnerCoins(const std::vector<COutput>& coins, const CScript& owner_script, CAmount target, CCoinControl& coin_control)
{
    std::vector<COutput> owned;
    std::ranges::copy_if(coins, std::back_inserter(owned), [&](const COutput& coin) { return coin.txout.scriptPubKey == owner_script; });
    if (owned.empty()) {
        throw MakeJSONRPCErrorObject(RPC_WALLET_INSUFFICIENT_FUNDS,
                                     "from_address holds no spendable coins. The site owner is the first-input address, so from_address itself must fund the anchor.");
    }
    std::ranges::sort(owned, std::ranges::greater{}, [](const COutput& coin) { return coin.txout.nValue; });
    CAmount sum{0};
    // With coins of 5, 3 and 1 and a target of 6, this selects 5 and 3 and stops at 8. When the
    // coins together fall short of the target, they are all selected and nothing is thrown here;
    // whether they are enough is left to CreateTransaction.
    for (const COutput& coin : owned) {
        coin_control.SelectInput(coin.outpoint);
        sum += coin.txout.nValue;
        if (sum >= target) break;
    }
}

/** Locks the wallet again on every exit once this call unlocked it. */
class RelockOnExit
{
public:
    explicit RelockOnExit(CWallet& wallet) : m_wallet{wallet} {}
    ~RelockOnExit() { LockNow(); }
    // A copy would carry the armed flag with it and lock the wallet a second time when destroyed.
    RelockOnExit(const RelockOnExit&) = delete;
    RelockOnExit& operator=(const RelockOnExit&) = delete;
    void Arm() { m_armed = true; }
    void LockNow()
    {
        if (m_armed) m_wallet.LockWallet();
        // Disarming turns the destructor's later call into a no-op. Otherwise a wallet that
        // another call unlocked after the explicit LockNow() would be locked under that call.
        m_armed = false;
    }

private:
    CWallet& m_wallet;
    bool m_armed{false};
};

} // namespace

// The tag and the CID go into one push, tag first: a 34-byte CID makes a 38-byte payload. The four
// tag bytes are the one difference between a private and a public anchor of the same CID.
CScript SiteAnchorScript(std::span<const unsigned char> cid, bool is_private)
{
    const std::string_view tag{is_private ? "zltP" : "zltS"};
    std::vector<unsigned char> payload(tag.begin(), tag.end());
    payload.insert(payload.end(), cid.begin(), cid.end());
    CScript script;
    script << OP_RETURN << std::span<const unsigned char>{payload};
    return script;
}

// Yields nothing for a script from which no destination can be extracted, nor for a destination
// that SingleKeyHash turns down. Callers use it both as a yes-or-no test and to get the hash.
std::optional<uint160> SingleKeyHashOfScript(const CScript& script)
{
    CTxDestination dest;
    if (!ExtractDestination(script, dest)) return std::nullopt;
    return SingleKeyHash(dest);
}

// Looks up the output that input 0 spends in the wallet's own transaction records and compares key
// hashes, not scripts. The handler already holds cs_wallet when it calls this, and it is locked
// again here, so that mutex has to be recursive.
void EnsureFirstInputOwnedBy(const CWallet& wallet, const CTransaction& tx, const uint160& owner)
{
    std::optional<uint160> spent_owner;
    {
        std::lock_guard lock{wallet.cs_wallet};
        if (!tx.vin.empty()) {
            const COutPoint& prevout{tx.vin[0].prevout};
            const CWalletTx* const wtx{wallet.GetWalletTx(prevout.hash)};
            if (wtx && prevout.n < wtx->tx->vout.size()) spent_owner = SingleKeyHashOfScript(wtx->tx->vout[prevout.n].scriptPubKey);
        }
    }
    // An empty optional differs from any hash. A transaction without inputs, one whose previous
    // transaction the wallet has no record of, and an output index out of range are therefore
    // refused just like a foreign owner.
    if (spent_owner != owner) {
        throw MakeJSONRPCErrorObject(RPC_WALLET_ERROR, "The first input of the anchor transaction does not belong to the owner address; nothing was broadcast.");
    }
}

// The handler checks the CID and the description, unlocks and scans if a passphrase came along,
// settles the owner, pre-selects coins, and then builds, checks and commits under one hold of
// cs_wallet. A throw before the commit leaves nothing sent, and the relock guard acts on that path
// too.
RPCMethod createsiteanchortx()
{
    return RPCMethod{
        "createsiteanchortx",
        "Build, sign, and broadcast a zltS-anchor transaction that registers\n"
        "an IPFS site owned by the first-input address. The OP_RETURN carries\n"
        "the CID bytes prefixed with the zltS site-registration tag.\n"
        "With private=true the tag is zltP instead: a private anchor. It takes\n"
        "the place of the owner's current site in the site index, and nodes do\n"
        "not fetch or pin its content, gateways do not list or serve it.\n"
        "Private does NOT mean hidden: the anchor is an ordinary transaction\n"
        "output, so the CID, the owner address and the time are readable by\n"
        "everyone in the chain, for good. Whoever can reach the content by other\n"
        "means can fetch it with that CID. Only the nodes' own handling changes.\n"
        "Burn amount per consensus/ipfscommit is auto-computed.\n"
        "The wallet must be unlocked (use walletpassphrase first) or pass\n"
        "a passphrase via the walletpassphrase parameter.\n",
        {
            {"cid", RPCArg::Type::STR, RPCArg::Presence::REQUIRED, "The IPFS CID to anchor (CIDv0 or CIDv1 multibase string)."},
            {"description", RPCArg::Type::STR, RPCArg::Presence::MAY_OMIT, "Human-readable description (max 256 bytes UTF-8). Only checked: it is not stored, neither on-chain nor in the wallet."},
            {"from_address", RPCArg::Type::STR, RPCArg::Presence::MAY_OMIT,
             "Owner address for the site: a single-key address of this wallet (legacy or bech32 P2WPKH; not taproot) that holds spendable coins. "
             "The anchor spends coins of this address only (as many as needed, largest first); the change returns to it. If omitted, the wallet "
             "uses its single-key address with the most coins."},
            {"fee_rate", RPCArg::Type::AMOUNT, RPCArg::Presence::MAY_OMIT, "Explicit fee rate in ZLT/kvB. If omitted, wallet estimates."},
            {"passphrase", RPCArg::Type::STR, RPCArg::Presence::MAY_OMIT, "Wallet passphrase (unlocks for 30s). Omit if already unlocked.", RPCArgOptions{.secret = true}},
            {"private", RPCArg::Type::BOOL, RPCArg::Default{false},
             "Write a private anchor (zltP) instead of a public site anchor (zltS). The CID stays publicly readable in the chain; see above."},
        },
        RPCResult{RPCResult::Type::OBJ, "", "",
                  {
                      {RPCResult::Type::STR_HEX, "txid", "The transaction ID of the anchor tx."},
                      {RPCResult::Type::STR, "owner_address",
                       "Owner of the site in the form listzltsites and resolvezltsite use: the bech32 P2WPKH address of the key hash of the first input."},
                      {RPCResult::Type::STR, "cid", "The anchored IPFS CID."},
                      {RPCResult::Type::BOOL, "private", "True if a private anchor (zltP) was written, false for a public site anchor (zltS)."},
                      {RPCResult::Type::NUM, "cid_bytes", "CID payload size in bytes."},
                      {RPCResult::Type::NUM, "burn_mkns", "Burnt amount in zlettins (value of the OP_RETURN output), as an integer."},
                      {RPCResult::Type::NUM, "fee_mkns", "Transaction fee in zlettins, as an integer."},
                      {RPCResult::Type::BOOL, "broadcast_status", "Whether the tx was successfully broadcast."},
                  }},
        RPCExamples{
            HelpCliCommand("createsiteanchortx", CID_EXAMPLE) +
            HelpCliCommand("createsiteanchortx", CID_EXAMPLE + " \"My Blog\" \"zlt1q...\"") +
            HelpCliCommand("-named createsiteanchortx", "cid=" + CID_EXAMPLE + " from_address=\"zlt1q...\" private=true") +
            HelpCurlCommand("createsiteanchortx", CID_EXAMPLE + ", \"My Blog\", \"zlt1q...\"")},
        [](const RPCMethod& self, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> wallet{GetWalletForJSONRPCRequest(request)};

            const std::string cid_text{self.ArgValue<std::string_view>(0)};
            // Parsed before the passphrase is touched, so a bad CID never opens the wallet.
            const std::optional<ParsedCid> cid{ParseCidText(cid_text)};
            if (!cid) throw MakeJSONRPCErrorObject(RPC_INVALID_PARAMETER, "Invalid IPFS CID. Must be a CIDv0 or CIDv1 multibase string.");
            // Checked only: the description is carried nowhere.
            if (const UniValue& description{request.params[1]}; !description.IsNull()) CheckDescription(description.GetStr());

            // Unlocked first: the scan of an unlock finds coins of positions a locked wallet left out,
            // and the owner and its coins are judged after it.
            RelockOnExit relock{*wallet};
            if (const UniValue& given{request.params[4]}; !given.IsNull()) {
                SecureString passphrase;
                passphrase.reserve(100);
                passphrase.assign(given.GetStr().data(), given.GetStr().size());
                // For an unencrypted wallet a given passphrase is ignored: nothing is unlocked,
                // scanned or locked again.
                if (wallet->HasMasterKeys()) {
                    if (!wallet->UnlockWithPassphrase(passphrase)) {
                        throw MakeJSONRPCErrorObject(RPC_WALLET_PASSPHRASE_INCORRECT, "Error: The wallet passphrase entered was incorrect.");
                    }
                    // Armed after the unlock has succeeded, so a wrong passphrase does not make
                    // the guard lock a wallet that walletpassphrase had opened, and ahead of the
                    // scan, so that a failed scan still locks it again.
                    relock.Arm();
                    if (const util::Result<void> scanned{wallet->ScanBlocksPassedWhileLocked()}; !scanned) {
                        throw MakeJSONRPCErrorObject(RPC_WALLET_ERROR, "Error: coins may be missing from the wallet; nothing was broadcast. " +
                                                                           util::ErrorString(scanned).original);
                    }
                }
            }

            // Empty means still to be chosen. OwnerScriptOf cannot return an empty script, since
            // it refuses one without a key hash.
            CScript owner_script;
            if (const UniValue& from{request.params[2]}; !from.IsNull()) owner_script = OwnerScriptOf(*wallet, from.GetStr());

            // The charge is for the CID's bytes and leaves out the four tag bytes: a 34-byte CID
            // burns 34 times IPFSCommitBurnPerByte.
            const CAmount burn{static_cast<CAmount>(cid->bytes.size()) * GetChainParams().consensus.IPFSCommitBurnPerByte};
            CCoinControl coin_control;
            // The coins of a block the node just connected count only once the wallet has seen it.
            wallet->WaitForChainSync();
            {
                std::lock_guard lock{wallet->cs_wallet};
                const std::vector<COutput> coins{CollectAvailableCoins(*wallet).AllOutputs()};
                if (owner_script.empty()) owner_script = ChooseOwnerScript(coins);
                // The target exceeds the burn so that the selected coins can also pay a fee: a
                // burn of 3400000 gives a target of 4400000.
                PreselectOwnerCoins(coins, owner_script, burn + OWNER_SELECTION_MARGIN, coin_control);
            }
            // Dereferenced without a test because both sources of owner_script accept a script
            // only when this same function yields a hash for it.
            const uint160 owner{*SingleKeyHashOfScript(owner_script)};
            const std::string owner_address{EncodeDestination(WitnessV0KeyHash{owner})};
            // Change goes back to the owner's own kind of address, so a legacy owner gets legacy
            // change although owner_address shows the P2WPKH form. The return value can be
            // dropped: SingleKeyHashOfScript has already extracted a destination from this script.
            ExtractDestination(owner_script, coin_control.m_change_dest);

            const bool is_private{!request.params[5].IsNull() && request.params[5].GetBool()};
            const std::vector<CRecipient> recipients{{CNoDestination{SiteAnchorScript(cid->bytes, is_private)}, burn, false}};

            if (const UniValue& rate{request.params[3]}; !rate.IsNull()) {
                // Read with eight decimals: 0.00001 becomes 1000 zlettins per 1000 vbytes, or 1
                // per vbyte. A rate of 0 is refused by the next line.
                const CAmount fee_per_k{ParseAmountParam(rate, 8)};
                if (fee_per_k < 1) throw MakeJSONRPCErrorObject(RPC_INVALID_PARAMETER, "fee_rate must be positive.");
                coin_control.m_fee_rate = CFeeRate{fee_per_k, 1000};
            }

            CTransactionRef tx;
            CAmount fee_paid{0};
            bool broadcast{false};
            {
                // Held from building through the commit: a concurrent payment must not take the same coins.
                std::lock_guard lock{wallet->cs_wallet};
                util::Result<CreatedTransactionResult> built{CreateTransaction(*wallet, recipients, std::nullopt, coin_control, /*sign=*/true)};
                if (!built) throw MakeJSONRPCErrorObject(RPC_WALLET_ERROR, "CreateTransaction failed: " + util::ErrorString(built).original);
                tx = built->transaction;
                // Taken from the builder's result before the hook runs, so the hook has no effect
                // on the fee reported.
                fee_paid = built->fee_paid;
                if (g_anchor_built_hook) g_anchor_built_hook(tx);
                EnsureFirstInputOwnedBy(*wallet, *tx, owner);
                // A refusal that later blocks may lift keeps the record, to be offered again.
                CommitOrRefuse(*wallet, tx, /*map_value=*/{});
                // Looked up again because a commit that does not throw may still leave the
                // transaction outside the mempool. The reply then carries the txid together with a
                // broadcast_status of false.
                const CWalletTx* committed{wallet->GetWalletTx(tx->GetHash())};
                broadcast = committed && committed->InMempool();
            }
            // Signing is over, so the wallet need not stay open while the reply is put together.
            relock.LockNow();
            UniValue result{UniValue::VOBJ};
            result.AppendKeyValue("txid", tx->GetHash().ToString());
            result.AppendKeyValue("owner_address", owner_address);
            // The text as the caller gave it, not encoded anew from the parsed bytes.
            result.AppendKeyValue("cid", cid_text);
            result.AppendKeyValue("private", is_private);
            result.AppendKeyValue("cid_bytes", static_cast<int64_t>(cid->bytes.size()));
            result.AppendKeyValue("burn_mkns", burn);
            result.AppendKeyValue("fee_mkns", fee_paid);
            result.AppendKeyValue("broadcast_status", broadcast);
            return result;
        },
    };
}

} // namespace wallet
