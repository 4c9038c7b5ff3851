// The wallet's face towards the node and the GUI: the handle on one loaded wallet, which forwards
// to the wallet core or copies its state into plain records, and the loader that owns the wallet
// context, wraps and registers the wallet RPC methods, and creates, loads, restores and lists wallets.
#include <interfaces/wallet.h>

#include <common/args.h>
#include <interfaces/chain.h>
#include <interfaces/handler.h>
#include <policy/fees/block_policy_estimator.h>
#include <psbt.h>
#include <random.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <scheduler.h>
#include <util/check.h>
#include <util/time.h>
#include <util/translation.h>
#include <wallet/coincontrol.h>
#include <wallet/coinselection.h>
#include <wallet/context.h>
#include <wallet/db.h>
#include <wallet/feebumper.h>
#include <wallet/fees.h>
#include <wallet/receive.h>
#include <wallet/rpc/wallet.h>
#include <wallet/spend.h>
#include <wallet/wallet.h>
#include <wallet/walletdb.h>
#include <wallet/walletutil.h>

#include <exception>
#include <limits>
#include <list>
#include <mutex>

namespace wallet {

namespace {

// A coinbase has exactly one input, and that input spends no earlier output. Both record builders
// below use this test, so they agree on is_coinbase.
bool IsCoinbaseShape(const CTransaction& tx) { return tx.vin.size() == 1 && tx.vin[0].prevout.IsNull(); }

} // namespace

// Takes cs_wallet itself although getWalletTx, getWalletTxs and getWalletTxWithStatus already hold
// it, so the mutex has to stay recursive. The caller must also keep wtx alive, since it is a
// reference into the wallet's own map in those calls.
interfaces::WalletTxSummary MakeWalletTxSummary(const CWallet& wallet, const CWalletTx& wtx)
{
    std::lock_guard lock{wallet.cs_wallet};
    interfaces::WalletTxSummary result;
    result.tx = wtx.tx;
    result.input_is_mine.reserve(wtx.tx->vin.size());
    for (const CTxIn& txin : wtx.tx->vin) result.input_is_mine.push_back(IsInputMine(wallet, txin));
    result.output_is_mine.reserve(wtx.tx->vout.size());
    result.output_destination.reserve(wtx.tx->vout.size());
    result.output_destination_is_mine.reserve(wtx.tx->vout.size());
    // The output vectors run in parallel: entry i of each describes vout[i]. Every pass must
    // therefore add exactly one entry to each of them, also for a script without an address.
    for (const CTxOut& txout : wtx.tx->vout) {
        result.output_is_mine.push_back(wallet.IsMine(txout));
        result.output_is_change.push_back(wallet.OutputIsChange(txout));
        // Kept also when extraction fails: the GUI shows what the failure left.
        CTxDestination& dest{result.output_destination.emplace_back(CNoDestination{})};
        // Extraction writes dest in place and has to come first, because the ownership test reads
        // it. An output can be the wallet's by its script and still get false here when no address
        // can be extracted from it.
        result.output_destination_is_mine.push_back(ExtractDestination(txout.scriptPubKey, dest) && wallet.IsMine(dest));
    }
    // Credit and debit are computed with avoid_reuse on, the same choice BalancesOf makes, so the
    // amounts of a transaction and the balances follow one rule.
    result.credit = TxCachedCredit(wallet, wtx, /*avoid_reuse=*/true);
    result.debit = TxCachedDebit(wallet, wtx, /*avoid_reuse=*/true);
    result.change = TxCachedChange(wallet, wtx);
    result.time = wtx.TxTime();
    result.values = wtx.mapValue;
    result.is_coinbase = IsCoinbaseShape(*wtx.tx);
    return result;
}

// Unlike MakeWalletTxSummary, this only asserts that the caller holds cs_wallet. The state, depth
// and trust are read by separate calls and would not have to agree if the wallet could change
// between them.
interfaces::WalletTxStatus MakeWalletTxStatus(const CWallet& wallet, const CWalletTx& wtx)
{
    AssertLockHeld(wallet.cs_wallet);
    interfaces::WalletTxStatus result;
    // The height is that of the confirming block or of the block that conflicts with the
    // transaction. Every other state gets the largest int32_t, 2,147,483,647, so an unconfirmed
    // transaction sorts after one in block 800.
    if (const auto* confirmed{wtx.state<TxStateConfirmed>()}) {
        result.block_height = confirmed->confirmed_block_height;
    } else if (const auto* conflicted{wtx.state<TxStateBlockConflicted>()}) {
        result.block_height = conflicted->conflicting_block_height;
    } else {
        result.block_height = std::numeric_limits<int32_t>::max();
    }
    result.blocks_to_maturity = wallet.BlocksToMaturity(wtx);
    result.depth = wallet.TxConfirmationDepth(wtx);
    result.time_received = wtx.nTimeReceived;
    result.lock_time = wtx.tx->nLockTime;
    result.is_trusted = IsTxTrusted(wallet, wtx);
    result.is_abandoned = wtx.isAbandoned();
    result.is_coinbase = IsCoinbaseShape(*wtx.tx);
    result.is_confirmed = wtx.isConfirmed();
    return result;
}

namespace {

using interfaces::FoundBlock;
using interfaces::WalletAddressEntry;
using interfaces::WalletBalances;
using interfaces::WalletOrderForm;
using interfaces::WalletTxOutput;
using interfaces::WalletTxStatus;
using interfaces::WalletTxSummary;

// Maps the wallet's totals to the record of the interface. A min_depth of zero asks for no
// confirmations, and unconfirmed amounts that are not trusted are reported apart from the balance.
// No lock is taken here, so a caller that needs the totals to match other values must hold
// cs_wallet itself, as tryGetBalances does.
WalletBalances BalancesOf(const CWallet& wallet)
{
    const BalanceTotals totals{ComputeBalance(wallet, /*min_depth=*/0, /*avoid_reuse=*/true)};
    WalletBalances result;
    result.balance = totals.trusted;
    result.unconfirmed_balance = totals.untrusted_pending;
    result.immature_balance = totals.immature;
    return result;
}

// The index is used without a check, so the caller must know that outpoint.n is within the outputs
// of wtx and that wtx is the transaction the outpoint names. getOutputs tests this before calling.
WalletTxOutput OutputRecord(const CWallet& wallet, const CWalletTx& wtx, const COutPoint& outpoint)
{
    WalletTxOutput result;
    result.txout = wtx.tx->vout[outpoint.n];
    result.time = wtx.TxTime();
    result.depth = wallet.TxConfirmationDepth(wtx);
    result.is_spent = wallet.IsOutpointSpent(outpoint);
    return result;
}

// A stored purpose wins over ownership. An entry without one counts as Receive when the address is
// the wallet's and as Send when it is not.
AddressPurpose PurposeOrOwnership(const CWallet& wallet, const CTxDestination& dest, const std::optional<AddressPurpose>& purpose)
{
    if (purpose) return *purpose;
    return wallet.IsMine(dest) ? AddressPurpose::Receive : AddressPurpose::Send;
}

// Shares ownership of one wallet, so the wallet object lives at least as long as the handle, even
// after it is unloaded. Calls that read several things take cs_wallet for their whole length and
// return copies, so their results stay usable after the lock is gone. The tryGet calls give up at
// once when another thread has the lock, which suits callers that must not block.
class WalletImpl : public interfaces::Wallet
{
public:
    WalletImpl(WalletContext& context, const std::shared_ptr<CWallet>& wallet) : m_context{context}, m_wallet{wallet} {}

    bool encryptWallet(const SecureString& passphrase) override { return m_wallet->EncryptWallet(passphrase); }
    bool isEncrypted() override { return m_wallet->HasMasterKeys(); }
    bool lock() override { return m_wallet->LockWallet(); }
    bool unlock(const SecureString& passphrase) override { return m_wallet->UnlockWithPassphrase(passphrase); }
    bool isLocked() override { return m_wallet->IsEncryptedAndLocked(); }
    bool changePassphrase(const SecureString& old_passphrase, const SecureString& new_passphrase) override
    {
        return m_wallet->ChangePassphrase(old_passphrase, new_passphrase);
    }
    util::Result<void> scanBlocksPassedWhileLocked() override
    {
        return m_wallet->ScanBlocksPassedWhileLocked();
    }
    // Sets an atomic flag without taking cs_wallet, so the request gets through even while another
    // thread holds the lock. The previous value is of no interest.
    void requestRescanAbort() override { m_wallet->m_abort_rescan.exchange(true); }
    util::Result<void> backupWallet(const std::string& filename) override
    {
        std::string reason;
        // An existing file of that name is replaced. The reason is used only on failure and is
        // passed on untranslated.
        if (m_wallet->BackupWallet(filename, IfExists::Replace, &reason)) return {};
        return util::Error{UntranslatedText(reason)};
    }
    std::string getWalletName() override { return m_wallet->m_name; }
    util::Result<CTxDestination> getNewDestination(OutputType type, const std::string& label) override
    {
        std::lock_guard lock{m_wallet->cs_wallet};
        return m_wallet->GetNewDestination(type, label);
    }
    bool getPubKey(const CScript& script, const CKeyID& key_id, CPubKey& pub_key) override
    {
        const std::unique_ptr<SigningProvider> provider{m_wallet->SolvingDataForScript(script)};
        // The provider is null when the wallet has nothing to solve the script with. The test
        // comes first, so the call is skipped and pub_key keeps its old value.
        return provider && provider->GetPubKey(key_id, pub_key);
    }
    MessageSigningResult signMessage(const std::string& message, const PKHash& key_hash, std::string& signature) override
    {
        return m_wallet->SignMessageByKeyHash(message, key_hash, signature);
    }
    bool isMineDestination(const CTxDestination& dest) override
    {
        std::lock_guard lock{m_wallet->cs_wallet};
        return m_wallet->IsMine(dest);
    }
    bool setAddressBookEntry(const CTxDestination& dest, const std::string& label, const std::optional<AddressPurpose>& purpose) override
    {
        return m_wallet->StoreAddressBookEntry(dest, label, purpose);
    }
    bool deleteAddressBookEntry(const CTxDestination& dest) override { return m_wallet->DelAddressBook(dest); }
    // Change addresses count as not found. Both pointers may be null when the caller wants only
    // one value or just the answer, and neither target is written when the result is false.
    bool getAddressEntry(const CTxDestination& dest, std::string* name, AddressPurpose* purpose) override
    {
        std::lock_guard lock{m_wallet->cs_wallet};
        const AddressBookEntry* entry{m_wallet->LookupAddressBookEntry(dest, /*allow_change=*/false)};
        if (!entry) return false;
        // An entry can exist without a label; the caller then sees an empty string and cannot tell
        // it from a label stored as empty.
        if (name) *name = entry->m_label.value_or("");
        if (purpose) *purpose = PurposeOrOwnership(*m_wallet, dest, entry->m_purpose);
        return true;
    }
    std::vector<WalletAddressEntry> getAddresses() override
    {
        std::lock_guard lock{m_wallet->cs_wallet};
        std::vector<WalletAddressEntry> result;
        m_wallet->VisitAddressBook([&](const CTxDestination& dest, const std::string& label, bool is_change, const std::optional<AddressPurpose>& purpose) {
            // Change is left out here as it is in getAddressEntry. The purpose below follows the
            // rule of PurposeOrOwnership but reuses is_mine, so ownership is worked out once per
            // address.
            if (is_change) return;
            const bool is_mine{m_wallet->IsMine(dest)};
            result.emplace_back(WalletAddressEntry{dest, is_mine, purpose ? *purpose : (is_mine ? AddressPurpose::Receive : AddressPurpose::Send), label});
        });
        return result;
    }
    std::vector<std::string> listReceiveRequests() override
    {
        std::lock_guard lock{m_wallet->cs_wallet};
        return m_wallet->AllReceiveRequests();
    }
    bool storeReceiveRequest(const CTxDestination& dest, const std::string& id, const std::string& value) override
    {
        std::lock_guard lock{m_wallet->cs_wallet};
        WalletBatch batch{m_wallet->Database()};
        // An empty value means deletion: storing an empty text under id 7 drops that request
        // instead of keeping an empty one. Both ways write through the same batch.
        return value.empty() ? m_wallet->DropReceiveRequest(batch, dest, id) : m_wallet->StoreReceiveRequest(batch, dest, id, value);
    }
    util::Result<void> displayAddress(const CTxDestination& dest) override
    {
        std::lock_guard lock{m_wallet->cs_wallet};
        return m_wallet->DisplayAddressOnSigner(dest);
    }
    bool lockOutput(const COutPoint& outpoint, bool persist) override
    {
        std::lock_guard lock{m_wallet->cs_wallet};
        return m_wallet->LockOutpoint(outpoint, persist);
    }
    bool unlockOutput(const COutPoint& outpoint) override
    {
        std::lock_guard lock{m_wallet->cs_wallet};
        return m_wallet->UnlockOutpoint(outpoint);
    }
    bool isOutputLocked(const COutPoint& outpoint) override
    {
        std::lock_guard lock{m_wallet->cs_wallet};
        return m_wallet->IsOutpointLocked(outpoint);
    }
    void listLockedOutputs(std::vector<COutPoint>& outpoints) override
    {
        std::lock_guard lock{m_wallet->cs_wallet};
        m_wallet->ListLockedOutpoints(outpoints);
    }
    // The lock covers the creation only. commitTransaction takes it anew, so other calls can
    // change the wallet between the two. The change position and the coin control trade places in
    // the inner call.
    util::Result<CreatedTransactionResult> createTransaction(const std::vector<CRecipient>& recipients, const CCoinControl& coin_control, bool sign,
                                                             std::optional<unsigned int> change_position) override
    {
        std::lock_guard lock{m_wallet->cs_wallet};
        return CreateTransaction(*m_wallet, recipients, change_position, coin_control, sign);
    }
    util::Result<void> commitTransaction(CTransactionRef tx, mapValue_t values, WalletOrderForm order_form) override
    {
        std::lock_guard lock{m_wallet->cs_wallet};
        // Taken before the move below, after which tx is empty and its hash could no longer be
        // asked for when the commit fails.
        const Txid txid{tx->GetHash()};
        util::Result<void> committed{m_wallet->CommitTransaction(std::move(tx), std::move(values), std::move(order_form))};
        // Never made: its inputs count again for the next try.
        if (!committed) (void)m_wallet->AbandonTransaction(txid, AbandonCause::REFUSED_AT_COMMIT);
        // The caller gets the commit's own error; whether the abandoning worked is not reported.
        // The lock is held across both steps, so no other thread holding it sees the transaction
        // between the failure and the clean-up.
        return committed;
    }
    bool canAbandonTransaction(const Txid& txid) override { return m_wallet->CanAbandonTransaction(txid); }
    bool abandonTransaction(const Txid& txid) override
    {
        std::lock_guard lock{m_wallet->cs_wallet};
        return m_wallet->AbandonTransaction(txid);
    }
    bool canBumpTransaction(const Txid& txid) override { return feebumper::CanBump(*m_wallet, txid); }
    // Raises only the fee: no new outputs and no change index are given, and all inputs must be
    // the wallet's own. The result code shrinks to true or false, with the explanation in errors.
    // On false, old_fee may already be written, while new_fee and mtx are not.
    bool createFeeBump(const Txid& txid, const CCoinControl& coin_control, std::vector<bilingual_str>& errors, CAmount& old_fee, CAmount& new_fee,
                       CMutableTransaction& mtx) override
    {
        return feebumper::CreateRateBump(*m_wallet, txid, coin_control, errors, old_fee, new_fee, mtx, /*require_mine=*/true, /*new_outputs=*/{},
                                         /*original_change_index=*/std::nullopt) == feebumper::BumpResult::OK;
    }
    // Comes between createFeeBump and commitFeeBump. Each of the three locks the wallet for
    // itself, so its state may change from one to the next.
    bool signFeeBump(CMutableTransaction& mtx) override { return feebumper::SignBumpTransaction(*m_wallet, mtx); }
    bool commitFeeBump(const Txid& txid, CMutableTransaction&& mtx, std::vector<bilingual_str>& errors, Txid& bumped_txid) override
    {
        // True does not mean that errors is empty: a replacement that was committed while marking
        // the old transaction failed counts as OK and leaves a message. A refusal by the pool
        // gives false.
        return feebumper::CommitBump(*m_wallet, txid, std::move(mtx), errors, bumped_txid) == feebumper::BumpResult::OK;
    }
    CTransactionRef getTx(const Txid& txid) override
    {
        std::lock_guard lock{m_wallet->cs_wallet};
        const CWalletTx* wtx{m_wallet->GetWalletTx(txid)};
        // The transaction is shared, not copied, and stays valid for the caller after the wallet
        // drops its entry. An unknown id gives null.
        return wtx ? wtx->tx : nullptr;
    }
    WalletTxSummary getWalletTx(const Txid& txid) override
    {
        std::lock_guard lock{m_wallet->cs_wallet};
        const CWalletTx* wtx{m_wallet->GetWalletTx(txid)};
        // An unknown id gives a default record, so the caller has to look at its tx before using
        // the rest.
        return wtx ? MakeWalletTxSummary(*m_wallet, *wtx) : WalletTxSummary{};
    }
    std::set<WalletTxSummary, interfaces::WalletTxSummaryByTxid> getWalletTxs() override
    {
        std::lock_guard lock{m_wallet->cs_wallet};
        std::set<WalletTxSummary, interfaces::WalletTxSummaryByTxid> result;
        // Summarises the whole wallet under one hold of the lock, so the set shows a single
        // moment; a large wallet keeps other threads waiting for as long. The set is ordered by
        // the comparator on the txid.
        for (const auto& [txid, wtx] : m_wallet->mapWallet) result.emplace(MakeWalletTxSummary(*m_wallet, wtx));
        return result;
    }
    // False means either that the lock was busy or that the transaction is unknown, and the caller
    // cannot tell which. In both cases the outputs keep their old values, so an earlier status can
    // go on being shown.
    bool tryGetTxStatus(const Txid& txid, WalletTxStatus& status, int& num_blocks, int64_t& block_time) override
    {
        std::unique_lock lock{m_wallet->cs_wallet, std::try_to_lock};
        if (!lock.owns_lock()) return false;
        const CWalletTx* wtx{m_wallet->GetWalletTx(txid)};
        if (!wtx) return false;
        num_blocks = m_wallet->LastBlockHeight();
        // Set before the lookup writes the real time. If the node does not know the wallet's last
        // processed block, CHECK_NONFATAL throws; num_blocks and block_time are then already
        // changed, but status is not.
        block_time = -1;
        CHECK_NONFATAL(m_wallet->chain().findBlock(m_wallet->GetLastBlockHash(), FoundBlock().time(block_time)));
        status = MakeWalletTxStatus(*m_wallet, *wtx);
        return true;
    }
    // Summary, status, order form and pool membership are read under one lock and so describe the
    // same moment. For an unknown id the result is a default record and the reference parameters
    // are left unwritten.
    WalletTxSummary getWalletTxWithStatus(const Txid& txid, WalletTxStatus& status, WalletOrderForm& order_form, bool& in_mempool,
                                          int& num_blocks) override
    {
        std::lock_guard lock{m_wallet->cs_wallet};
        const CWalletTx* wtx{m_wallet->GetWalletTx(txid)};
        if (!wtx) return {};
        num_blocks = m_wallet->LastBlockHeight();
        in_mempool = wtx->InMempool();
        order_form = wtx->vOrderForm;
        status = MakeWalletTxStatus(*m_wallet, *wtx);
        return MakeWalletTxSummary(*m_wallet, *wtx);
    }
    std::optional<common::PSBTError> fillPsbt(std::optional<int> sighash_type, bool sign, bool kep32_derivations, size_t* n_signed,
                                              PartiallySignedTransaction& psbt, bool& complete) override
    {
        // The arguments go to the core in another order than they arrive, which needs care when
        // either list changes. Finalizing is always on here, so inputs with enough signatures are
        // completed within psbt itself.
        return m_wallet->FillPSBT(psbt, complete, sighash_type, sign, kep32_derivations, n_signed, /*finalize=*/true);
    }
    WalletBalances getBalances() override { return BalancesOf(*m_wallet); }
    bool tryGetBalances(WalletBalances& balances, uint256& block_hash) override
    {
        std::unique_lock lock{m_wallet->cs_wallet, std::try_to_lock};
        if (!lock.owns_lock()) return false;
        // Read under the same lock as the balances, so the hash names the block they belong to. A
        // caller can compare it with an earlier hash to tell whether the wallet has moved on. When
        // the lock is busy neither value is written.
        block_hash = m_wallet->GetLastBlockHash();
        balances = BalancesOf(*m_wallet);
        return true;
    }
    CAmount getBalance() override { return BalancesOf(*m_wallet).balance; }
    // Adds up two sources: the coins selected by hand and, if m_add_inputs is set, those the
    // wallet can add. With 30,000 selected and 50,000 collected the result is 80,000, or 30,000
    // when adding inputs is off.
    CAmount getAvailableBalance(const CCoinControl& coin_control) override
    {
        std::lock_guard lock{m_wallet->cs_wallet};
        CAmount total{0};
        if (coin_control.HasSelectedInputs()) {
            FastRandomContext rng{};
            const SelectionParams params{rng};
            // A selected input the wallet cannot fetch just adds nothing.
            if (const util::Result<CoinsByType> preselected{FetchPreselectedCoins(*m_wallet, coin_control, params)}) total += preselected->total_value;
        }
        if (coin_control.m_add_inputs) {
            // Asks for everything that could be spent: the lower limit of 1 drops outputs worth
            // nothing, and the high min_total with no cap on the number keeps the search from
            // ending early. Immature coinbases and locked coins stay out, as they cannot be used
            // now.
            AvailableCoinsFilter filter;
            filter.min_value = 1;
            filter.max_value = MAX_MONEY;
            filter.min_total = MAX_MONEY;
            filter.max_outputs = 0;
            filter.allow_immature_coinbase = false;
            filter.exclude_locked = true;
            filter.match_tx_version_rules = true;
            // Without a fee rate the coins count at face value; the cost of spending them is not
            // taken off.
            total += CollectAvailableCoins(*m_wallet, &coin_control, /*feerate=*/std::nullopt, filter).total_value;
        }
        return total;
    }
    bool inputIsMine(const CTxIn& txin) override
    {
        std::lock_guard lock{m_wallet->cs_wallet};
        return IsInputMine(*m_wallet, txin);
    }
    bool outputIsMine(const CTxOut& txout) override
    {
        std::lock_guard lock{m_wallet->cs_wallet};
        return m_wallet->IsMine(txout);
    }
    CAmount getDebit(const CTxIn& txin) override
    {
        std::lock_guard lock{m_wallet->cs_wallet};
        return m_wallet->GetDebit(txin);
    }
    CAmount getCredit(const CTxOut& txout) override
    {
        std::lock_guard lock{m_wallet->cs_wallet};
        return OutputGetCredit(*m_wallet, txout);
    }
    std::map<CTxDestination, std::vector<std::pair<COutPoint, WalletTxOutput>>> listCoinsByAddress() override
    {
        std::lock_guard lock{m_wallet->cs_wallet};
        std::map<CTxDestination, std::vector<std::pair<COutPoint, WalletTxOutput>>> result;
        for (const auto& [dest, coins] : ListCoinsByDestination(*m_wallet)) {
            auto& group{result[dest]};
            for (const COutput& coin : coins) {
                // Copies each coin into a plain record, so the result holds no references into the
                // wallet. Whether a coin is spent is asked per outpoint, under the lock that also
                // covered the listing.
                group.emplace_back(coin.outpoint, WalletTxOutput{coin.txout, coin.time, coin.depth, m_wallet->IsOutpointSpent(coin.outpoint)});
            }
        }
        return result;
    }
    std::vector<WalletTxOutput> getOutputs(const std::vector<COutPoint>& outpoints) override
    {
        std::lock_guard lock{m_wallet->cs_wallet};
        std::vector<WalletTxOutput> result;
        result.reserve(outpoints.size());
        for (const COutPoint& outpoint : outpoints) {
            // The default record is added before the checks, so entry i of the result belongs to
            // outpoint i. Three outpoints with an unknown second one still give three records, the
            // second left at its defaults. The reference stays valid because the vector does not
            // grow again within the pass.
            WalletTxOutput& record{result.emplace_back()};
            const CWalletTx* wtx{m_wallet->GetWalletTx(outpoint.hash)};
            // An index past the outputs is shown as unknown rather than read out of range.
            if (!wtx || m_wallet->TxConfirmationDepth(*wtx) < 0 || outpoint.n >= wtx->tx->vout.size()) continue;
            record = OutputRecord(*m_wallet, *wtx, outpoint);
        }
        return result;
    }
    CAmount getRequiredFee(unsigned int tx_bytes) override { return RequiredFee(*m_wallet, tx_bytes); }
    CAmount getMinimumFee(unsigned int tx_bytes, const CCoinControl& coin_control, int* returned_target, FeeReason* reason) override
    {
        FeeCalculation fee_calc;
        // The fee and its explanation come from one calculation. When coin control sets a rate
        // that no floor raises, nothing is written to fee_calc, and the caller gets the target and
        // reason it starts with.
        const CAmount fee{MinimumFee(*m_wallet, tx_bytes, coin_control, &fee_calc)};
        if (returned_target) *returned_target = fee_calc.returnedTarget;
        if (reason) *reason = fee_calc.reason;
        return fee;
    }
    unsigned int getConfirmationTarget() override { return m_wallet->m_tx_confirm_target; }
    bool hasHdKeys() override { return m_wallet->HasHdKeys(); }
    // Asks about receiving addresses only; internal, the change side, is off. The Taproot question
    // below is put for the same side.
    bool canGetAddresses() override { return m_wallet->CanHandOutAddresses(/*internal=*/false); }
    bool privateKeysDisabled() override { return m_wallet->IsWalletFlagSet(WALLET_FLAG_DISABLE_PRIVATE_KEYS); }
    bool canMakeTaprootAddresses() override { return m_wallet->ActiveScriptPubKeyManFor(OutputType::BECH32M, /*internal=*/false) != nullptr; }
    bool hasExternalSigner() override { return m_wallet->IsWalletFlagSet(WALLET_FLAG_EXTERNAL_SIGNER); }
    OutputType getDefaultAddressType() override { return m_wallet->m_address_type; }
    CAmount getMaxTxFeeSetting() override { return m_wallet->m_default_max_tx_fee; }
    void removeWallet() override
    {
        // This handle holds the wallet, so it never waits for the claim: a holder may be waiting
        // for this very reference (an unload or a migration's roll-back), and it removes the wallet itself.
        const std::unique_ptr<WalletClaim> claim{WalletClaim::TryTake(WalletLocation(m_wallet->m_name))};
        // Another holder of the claim makes this call return with the wallet as it is. The call
        // reports nothing to its caller, so the log line is the only sign.
        if (!claim) {
            m_wallet->WalletLogPrintf("Not closing the wallet: another call is loading or unloading it\n");
            return;
        }
        // The claim lives to the end of the function and so covers the whole removal. This handle
        // still owns its share afterwards: the wallet object is freed only once the last handle or
        // other owner lets go.
        UnregisterWallet(m_context, m_wallet, /*load_on_start=*/false);
    }
    // The connection goes back to the caller as a handler and is not kept here, as in the handle
    // functions below. Its lifetime is therefore the caller's business and not tied to this
    // object.
    std::unique_ptr<interfaces::Handler> handleUnload(std::function<void()> fn) override
    {
        return interfaces::MakeConnectionHandler(m_wallet->NotifyUnload.connect(fn));
    }
    std::unique_ptr<interfaces::Handler> handleShowProgress(std::function<void(const std::string& title, int progress)> fn) override
    {
        return interfaces::MakeConnectionHandler(m_wallet->NotifyProgress.connect(fn));
    }
    std::unique_ptr<interfaces::Handler> handleStatusChanged(std::function<void()> fn) override
    {
        // The signal passes a wallet pointer that the callback has no parameter for, so a lambda
        // drops it. fn is captured by copy because the connection outlives this call.
        return interfaces::MakeConnectionHandler(m_wallet->NotifyStatusChanged.connect([fn](CWallet*) { fn(); }));
    }
    std::unique_ptr<interfaces::Handler> handleAddressBookChanged(
        std::function<void(const CTxDestination& dest, const std::string& label, bool is_mine, AddressPurpose purpose, ChangeType status)> fn) override
    {
        return interfaces::MakeConnectionHandler(m_wallet->AddressBookChanged.connect(
            [fn](const CTxDestination& dest, const std::string& label, bool is_mine, AddressPurpose purpose, ChangeType status) {
                fn(dest, label, is_mine, purpose, status);
            }));
    }
    std::unique_ptr<interfaces::Handler> handleTransactionChanged(std::function<void(const Txid& txid, ChangeType status)> fn) override
    {
        return interfaces::MakeConnectionHandler(
            m_wallet->NotifyTransactionChanged.connect([fn](const Txid& txid, ChangeType status) { fn(txid, status); }));
    }
    std::unique_ptr<interfaces::Handler> handleCanGetAddressesChanged(std::function<void()> fn) override
    {
        return interfaces::MakeConnectionHandler(m_wallet->NotifyCanGetAddressesChanged.connect(fn));
    }
    // A bare pointer without a share in ownership: it is good only while this handle or another
    // owner keeps the wallet.
    CWallet* wallet() override { return m_wallet.get(); }

private:
    // Not owned. The loader holds the context as a member, so handles made by it must not use the
    // context once the loader is destroyed; removeWallet is the method that does.
    WalletContext& m_context;
    const std::shared_ptr<CWallet> m_wallet;
};

} // namespace

std::unique_ptr<interfaces::Wallet> MakeWalletInterface(WalletContext& context, const std::shared_ptr<CWallet>& wallet)
{
    // The methods of WalletImpl use the pointer without testing it, so a null wallet must never
    // get inside. It gives a null handle instead.
    if (!wallet) return nullptr;
    return std::make_unique<WalletImpl>(context, wallet);
}

namespace {

using interfaces::WalletMigrationOutcome;
using WalletHandle = std::unique_ptr<interfaces::Wallet>;

/** The wallet operation's message when it made no wallet, else a handle for it. */
util::Result<WalletHandle> HandleOrError(WalletContext& context, const std::shared_ptr<CWallet>& wallet, const bilingual_str& error)
{
    // The wallet pointer alone decides. Text left in error beside a wallet is ignored here, unlike
    // in restoreWallet, where the error comes first.
    if (!wallet) return util::Error{error};
    return MakeWalletInterface(context, wallet);
}

/** Whether the database holds a master key; false for whatever cannot be opened. */
bool DatabaseHasMasterKey(const std::string& wallet_name)
{
    try {
        // The node's options are not applied: this only looks and writes nothing.
        DatabaseOptions options;
        // Keeps the question from creating a database: a name without one fails to open, and the
        // answer is false.
        options.require_existing = true;
        DatabaseStatus status;
        bilingual_str error;
        std::unique_ptr<WalletDatabase> database{OpenWalletDatabase(wallet_name, options, status, error)};
        // Only a legacy database gets a second try, with the read-only Berkeley format. Any other
        // failure, such as a missing file, would fail again and goes straight to false.
        if (!database && status == DatabaseStatus::FAILED_LEGACY_DISABLED) {
            options.require_format = DatabaseFormat::BERKELEY_RO;
            database = OpenWalletDatabase(wallet_name, options, status, error);
        }
        if (!database) return false;
        return WalletBatch{*database}.HasMasterKeyRecords();
    } catch (const std::exception&) {
        return false;
    }
}

// Owns the context that all wallet handles and wrapped RPC methods share. The scheduler is missing
// from it until start is called, while the chain and the arguments are there from the constructor
// on. Destruction unloads the wallets before any member goes.
class WalletLoaderImpl : public interfaces::WalletLoader
{
public:
    // The chain, the arguments and the command table are kept by pointer or span, not copied, so
    // all of them must outlive the loader. Nothing is registered or loaded yet.
    WalletLoaderImpl(interfaces::Chain& chain, ArgsManager& args, std::span<const CRPCCommand> rpc_commands) : m_rpc_commands{rpc_commands}
    {
        m_context.chain = &chain;
        m_context.args = &args;
    }
    ~WalletLoaderImpl() override
    {
        // Also covers a loader that was never stopped. It needs the context and the chain, so it
        // runs while both are intact.
        UnloadWallets(m_context);
        // The registrations refer to the wrapped commands: they go first.
        m_rpc_registrations.clear();
    }
    // Copying would leave the wrappers pointing at the first loader, since they capture this, and
    // the wallet handles at the first context.
    WalletLoaderImpl(const WalletLoaderImpl&) = delete;
    WalletLoaderImpl& operator=(const WalletLoaderImpl&) = delete;

    void registerRpcs() override
    {
        for (const CRPCCommand& command : m_rpc_commands) {
            // A list: the node's table keeps a reference to each wrapper while it is registered.
            const CRPCCommand& wrapper{m_rpc_wrappers.emplace_back(
                command.category, command.name,
                [this, &command](const JSONRPCRequest& request, UniValue& result, bool last_handler) {
                    // The request is const and its context is the server's, so a copy carries the
                    // wallet context to the handler. The lambda captures command by reference,
                    // which means the element of the span and not a loop copy.
                    JSONRPCRequest wallet_request{request};
                    wallet_request.context = &m_context;
                    return command.handler(wallet_request, result, last_handler);
                },
                command.arg_names, command.identity)};
            // Keeping the returned handler keeps the method registered. The identity given to the
            // wrapper is that of the original command.
            m_rpc_registrations.emplace_back(m_context.chain->registerRpc(wrapper));
        }
    }
    bool verify() override { return VerifyWallets(m_context); }
    bool load() override { return LoadWallets(m_context); }
    void start(CScheduler& scheduler) override
    {
        m_context.scheduler = &scheduler;
        StartWallets(m_context);
    }
    // The destructor unloads again, so a program may destroy the loader with or without calling
    // this first.
    void stop() override { UnloadWallets(m_context); }
    void setMockTime(int64_t time) override { SetMockTime(std::chrono::seconds{time}); }
    // Works only after start has set the scheduler; before that Assert ends the program.
    void schedulerMockForward(std::chrono::seconds delta_seconds) override { Assert(m_context.scheduler)->AdvanceTime(delta_seconds); }

    util::Result<WalletHandle> createWallet(const std::string& name, const SecureString& passphrase, uint64_t wallet_creation_flags,
                                            std::vector<bilingual_str>& warnings) override
    {
        // The options from the node come first and the fields of this call after them, so a
        // setting can never undo require_create, the flags or the passphrase.
        DatabaseOptions options{OptionsFromArgs()};
        options.require_create = true;
        options.create_flags = wallet_creation_flags;
        options.create_passphrase = passphrase;
        DatabaseStatus status;
        bilingual_str error;
        const std::shared_ptr<CWallet> wallet{CreateWallet(m_context, name, /*load_on_start=*/true, options, status, error, warnings)};
        return HandleOrError(m_context, wallet, error);
    }
    util::Result<WalletHandle> loadWallet(const std::string& name, std::vector<bilingual_str>& warnings) override
    {
        DatabaseOptions options{OptionsFromArgs()};
        // Without this a mistyped name could create a new wallet instead of failing.
        options.require_existing = true;
        DatabaseStatus status;
        bilingual_str error;
        const std::shared_ptr<CWallet> wallet{LoadExistingWallet(m_context, name, /*load_on_start=*/true, options, status, error, warnings)};
        return HandleOrError(m_context, wallet, error);
    }
    std::string getWalletDirectory() override { return fs::PathToUtf8String(WalletDirPath()); }
    util::Result<WalletHandle> restoreWallet(const fs::path& backup_file, const std::string& wallet_name, std::vector<bilingual_str>& warnings,
                                             bool load_after_restore) override
    {
        DatabaseStatus status;
        bilingual_str error;
        const std::shared_ptr<CWallet> wallet{RestoreWalletFromBackup(m_context, backup_file, wallet_name, /*load_on_start=*/true, status, error, warnings,
                                                                      load_after_restore, /*allow_unnamed=*/false)};
        // A wallet made despite an error is left as the restore left it; the caller gets the error.
        if (!error.original.empty()) return util::Error{error};
        // No error and no wallet is a success with an empty handle, as when the caller asked for
        // the wallet not to be loaded. Callers must test the handle as well as the result.
        if (!wallet) return WalletHandle{};
        return MakeWalletInterface(m_context, wallet);
    }
    util::Result<WalletMigrationOutcome> migrateWallet(const std::string& name, const SecureString& passphrase) override
    {
        util::Result<MigrationResult> result{MigrateLegacyToDescriptor(name, passphrase, m_context)};
        if (!result) return util::Error{util::ErrorString(result)};
        WalletMigrationOutcome outcome;
        // A successful migration may still leave no loaded main wallet, and then the handle is
        // null. The two side wallets are reported by name only, and a name stays unset when no
        // such wallet was made.
        outcome.wallet = result->wallet ? MakeWalletInterface(m_context, result->wallet) : nullptr;
        if (result->watchonly_wallet) outcome.watchonly_wallet_name = result->watchonly_wallet->m_name;
        if (result->solvables_wallet) outcome.solvables_wallet_name = result->solvables_wallet->m_name;
        outcome.backup_path = result->backup_path;
        outcome.warnings = std::move(result->warnings);
        return outcome;
    }
    bool isWalletEncrypted(const std::string& wallet_name) override
    {
        // A loaded wallet answers from memory, which avoids opening a database that is already in
        // use. Only a wallet that is not loaded has its file looked at.
        if (const std::shared_ptr<CWallet> loaded{FindLoadedWallet(m_context, wallet_name)}) return loaded->HasMasterKeys();
        return DatabaseHasMasterKey(wallet_name);
    }
    std::vector<std::pair<std::string, std::string>> listWalletDirectory() override
    {
        std::vector<std::pair<std::string, std::string>> paths;
        for (const auto& [path, format] : ListDatabases(WalletDirPath())) paths.emplace_back(fs::PathToUtf8String(path), format);
        return paths;
    }
    std::vector<WalletHandle> listWallets() override
    {
        std::vector<WalletHandle> wallets;
        // Each handle holds its wallet, so a caller that keeps the list also keeps unloaded
        // wallets from being freed.
        for (const std::shared_ptr<CWallet>& wallet : LoadedWallets(m_context)) wallets.emplace_back(MakeWalletInterface(m_context, wallet));
        return wallets;
    }
    std::unique_ptr<interfaces::Handler> handleLoadWallet(std::function<void(WalletHandle wallet)> fn) override
    {
        return HandleLoadWallet(m_context, std::move(fn));
    }
    WalletContext* context() override { return &m_context; }

private:
    /** Defaults, then the node's options; each operation then sets its own fields. */
    DatabaseOptions OptionsFromArgs() const
    {
        DatabaseOptions options;
        ApplyDatabaseArgs(*m_context.args, options);
        return options;
    }

    // Declared first and so destroyed last, after the members that can still refer to it.
    WalletContext m_context;
    std::vector<std::unique_ptr<interfaces::Handler>> m_rpc_registrations;
    // Declared after the registrations and so destroyed before them, which is why the destructor
    // clears the registrations by hand.
    std::list<CRPCCommand> m_rpc_wrappers;
    const std::span<const CRPCCommand> m_rpc_commands;
};

} // namespace

std::unique_ptr<interfaces::WalletLoader> MakeWalletLoaderImpl(interfaces::Chain& chain, ArgsManager& args)
{
    // Uses the wallet's own command table. The overload below takes any table, provided that it
    // outlives the loader.
    return MakeWalletLoaderImpl(chain, args, GetWalletRPCCommands());
}

std::unique_ptr<interfaces::WalletLoader> MakeWalletLoaderImpl(interfaces::Chain& chain, ArgsManager& args, std::span<const CRPCCommand> rpc_commands)
{
    return std::make_unique<WalletLoaderImpl>(chain, args, rpc_commands);
}

} // namespace wallet
