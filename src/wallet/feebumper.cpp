// Fee bumping of unconfirmed wallet transactions: preconditions, fee-rate rules, the replacement,
// signing and committing.
#include <wallet/feebumper.h>

#include <addresstype.h>
#include <coins.h>
#include <consensus/consensus.h>
#include <interfaces/chain.h>
#include <policy/virtual_size.h>
#include <psbt.h>
#include <psbt_finalize.h>
#include <script/transaction_checker.h>
#include <script/verify_flags.h>
#include <serialize.h>
#include <tinyformat.h>
#include <util/check.h>
#include <util/moneystr.h>
#include <wallet/coincontrol.h>
#include <wallet/fees.h>
#include <wallet/receive.h>
#include <wallet/recipient.h>
#include <wallet/spend.h>
#include <wallet/wallet.h>
#include <wallet/walletutil.h>

#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <variant>

namespace wallet::feebumper {
namespace {

/** Each counted signature is taken at the largest DER size, hash type included. */
constexpr int64_t MAX_ECDSA_SIGNATURE_BYTES{72};

// Appends the message and hands the result back, so that a caller can record and return in one
// statement.
BumpResult Fail(std::vector<bilingual_str>& errors, BumpResult result, std::string text)
{
    errors.push_back(UntranslatedText(std::move(text)));
    return result;
}

const char* const MINED_OR_CONFLICTED{"Transaction has been mined, or is conflicted with a mined transaction"};

} // namespace

// Stops at the first condition that fails, so it adds at most one message. It runs when a bump is
// created and again when it is committed, because the wallet and the mempool can change in
// between. The caller holds cs_wallet.
BumpResult CheckBumpPreconditions(const CWallet& wallet, const CWalletTx& wtx, bool require_mine, std::vector<bilingual_str>& errors)
{
    AssertLockHeld(wallet.cs_wallet);
    if (wallet.AnyOutputSpent(*wtx.tx)) return Fail(errors, BumpResult::BAD_PARAMETER, "Transaction has descendants in the wallet");
    if (wallet.chain().hasMempoolDescendants(wtx.GetHash())) {
        return Fail(errors, BumpResult::BAD_PARAMETER, "Transaction has descendants in the mempool");
    }
    // Only depth 0 passes: a mined transaction and a conflicted one both have a depth other than
    // zero.
    if (wallet.TxConfirmationDepth(wtx) != 0) return Fail(errors, BumpResult::WALLET_FAILURE, MINED_OR_CONFLICTED);
    if (const auto replaced{wtx.mapValue.find("replaced_by_txid")}; replaced != wtx.mapValue.end()) {
        return Fail(errors, BumpResult::WALLET_FAILURE,
                    tinyformat::FormatToString("Cannot bump transaction %s which was already bumped by transaction %s", wtx.GetHash().ToString(), replaced->second));
    }
    // CommitBump passes false here, since it is not told whether the bump was created with foreign
    // inputs allowed.
    if (require_mine && !AreAllInputsMine(wallet, *wtx.tx)) {
        return Fail(errors, BumpResult::WALLET_FAILURE, "Transaction contains inputs that don't belong to this wallet");
    }
    return BumpResult::OK;
}

// Takes cs_wallet itself and drops the message. It asks for require_mine, so it answers false for
// a transaction with foreign inputs even though CreateRateBump can be told to accept one.
bool CanBump(const CWallet& wallet, const Txid& txid)
{
    std::lock_guard lock{wallet.cs_wallet};
    const CWalletTx* wtx{wallet.GetWalletTx(txid)};
    if (!wtx) return false;
    std::vector<bilingual_str> scratch;
    return CheckBumpPreconditions(wallet, *wtx, /*require_mine=*/true, scratch) == BumpResult::OK;
}

// Tests an explicitly chosen rate against the mempool minimum, the replaced fee, the wallet's
// required fee and the fee cap, in that order, and reports the first that fails. max_tx_size is
// the virtual size with all signatures in place, and old_fee is what the replaced transaction
// pays. A total exactly at one of these limits passes.
BumpResult CheckReplacementFeeRate(const CWallet& wallet, const CMutableTransaction& tx, const CFeeRate& new_feerate, int32_t max_tx_size,
                                   CAmount old_fee, std::vector<bilingual_str>& errors)
{
    AssertLockHeld(wallet.cs_wallet);
    const CFeeRate min_mempool_feerate{wallet.chain().mempoolMinimumFee()};
    if (new_feerate.GetFeePerK() < min_mempool_feerate.GetFeePerK()) {
        return Fail(errors, BumpResult::WALLET_FAILURE,
                    tinyformat::FormatToString("New fee rate (%s) is lower than the minimum fee rate (%s) to get into the mempool -- ",
                              FormatAmount(new_feerate.GetFeePerK()), FormatAmount(min_mempool_feerate.GetFeePerK())));
    }

    std::vector<COutPoint> reused_inputs;
    reused_inputs.reserve(tx.vin.size());
    for (const CTxIn& txin : tx.vin) reused_inputs.push_back(txin.prevout);
    // On top of its own size, the replacement pays what the unconfirmed transactions behind its
    // inputs lack to reach the new rate. No value means this could not be computed, which ends the
    // check.
    const std::optional<CAmount> combined_bump_fee{wallet.chain().combinedBumpFee(reused_inputs, new_feerate)};
    if (!combined_bump_fee) {
        return Fail(errors, BumpResult::WALLET_FAILURE,
                    "Failed to calculate bump fees, because unconfirmed UTXOs depend on an enormous cluster of unconfirmed transactions.");
    }
    const CAmount new_total_fee{new_feerate.GetFee(max_tx_size) + *combined_bump_fee};

    const CAmount incremental_fee{wallet.chain().incrementalRelayFeeRate().GetFee(max_tx_size)};
    // A replacement has to pay the old fee plus the relay of its own size at the incremental rate.
    // With an old fee of 1000, 200 vbytes and an incremental rate of 1000 per 1000 vbytes, that is
    // 1000 + 200 = 1200; without bump fees, a new rate of 5000 gives 1000 and is refused, while
    // 6000 gives 1200 and passes.
    const CAmount min_total_fee{old_fee + incremental_fee};
    if (new_total_fee < min_total_fee) {
        return Fail(errors, BumpResult::BAD_PARAMETER,
                    tinyformat::FormatToString("Insufficient total fee %s, must be at least %s (oldFee %s + incrementalFee %s)", FormatAmount(new_total_fee),
                              FormatAmount(min_total_fee), FormatAmount(old_fee), FormatAmount(incremental_fee)));
    }

    const CAmount required_fee{RequiredFee(wallet, static_cast<unsigned int>(max_tx_size))};
    if (new_total_fee < required_fee) {
        return Fail(errors, BumpResult::BAD_PARAMETER,
                    tinyformat::FormatToString("Insufficient total fee (cannot be less than required fee %s)", FormatAmount(required_fee)));
    }

    const CAmount max_tx_fee{wallet.m_default_max_tx_fee};
    // The cap applies to the total including the bump fee for unconfirmed parents, so a modest
    // rate can still exceed it.
    if (new_total_fee > max_tx_fee) {
        return Fail(errors, BumpResult::WALLET_FAILURE,
                    tinyformat::FormatToString("Specified or calculated fee %s is too high (cannot be higher than -maxtxfee %s)", FormatAmount(new_total_fee),
                              FormatAmount(max_tx_fee)));
    }
    return BumpResult::OK;
}

// Picks the rate when the user named none: just above the old rate by the larger of the node's and
// the wallet's increment, but not below what MinimumFeeRate asks for. The caller holds cs_wallet.
CFeeRate DefaultBumpFeeRate(const CWallet& wallet, const CWalletTx& wtx, CAmount old_fee, const CCoinControl& coin_control)
{
    AssertLockHeld(wallet.cs_wallet);
    const int64_t tx_size{TransactionVirtualSize(*wtx.tx, /*sigop_cost=*/0, /*bytes_per_sigop=*/0)};
    const CFeeRate old_feerate{old_fee, static_cast<int32_t>(tx_size)};
    const CFeeRate node_incremental{wallet.chain().incrementalRelayFeeRate()};
    const CFeeRate increment{node_incremental < WALLET_BUMP_INCREMENTAL_FEE ? WALLET_BUMP_INCREMENTAL_FEE : node_incremental};
    // The extra 1 makes up for the old rate being rounded down. A fee of 1000 over 300 vbytes is
    // 3333.33 per 1000 and reads as 3333; with an increment of 1000 the result is 3333 + 1 + 1000
    // = 4334.
    const CFeeRate feerate{old_feerate.GetFeePerK() + 1 + increment.GetFeePerK()};
    const CFeeRate minimum{MinimumFeeRate(wallet, coin_control, /*fee_calc=*/nullptr)};
    return feerate < minimum ? minimum : feerate;
}

// Passes each check on to the wrapped checker and tallies only signatures that verify, in weight
// units. A 71-byte signature in a legacy script adds 4 to the count and 284 to the weight, since
// each of its bytes weighs four; in a version 0 witness it adds 1 and 71.
bool SignatureWeightChecker::CheckECDSASignature(const std::vector<unsigned char>& sig, const std::vector<unsigned char>& pubkey,
                                                 const CScript& script_code, SigVersion sigversion) const
{
    if (!m_checker.CheckECDSASignature(sig, pubkey, script_code, sigversion)) return false;
    switch (sigversion) {
    case SigVersion::BASE:
        m_tally.count += WITNESS_SCALE_FACTOR;
        m_tally.weight += int64_t{WITNESS_SCALE_FACTOR} * static_cast<int64_t>(sig.size());
        return true;
    case SigVersion::WITNESS_V0:
        m_tally.count += 1;
        m_tally.weight += static_cast<int64_t>(sig.size());
        return true;
    // Taproot spends use Schnorr signatures, which do not come through the ECDSA check, so
    // reaching the assertion means a broken caller.
    case SigVersion::TAPROOT:
    case SigVersion::TAPSCRIPT:
        break;
    }
    Assert(false);
    return false;
}

// Weighs a signed input the wallet cannot size itself, as if each of its ECDSA signatures had the
// largest length, because the other party's new signature may be longer than the old one. n must
// be a valid input index, spent the output that input spends, and txdata initialised for tx.
int64_t ForeignInputWeight(const CTransaction& tx, unsigned int n, const CTxOut& spent, const PrecomputedTransactionData& txdata)
{
    const CTxIn& txin{tx.vin.at(n)};
    // An input serializes the same with and without witness; its witness stack is counted apart.
    const int64_t input_bytes{static_cast<int64_t>(GetSerializeSize(txin))};
    // Input bytes count four times and witness bytes once. A key-hash witness input has 41 input
    // bytes and, with a 71-byte signature and a 33-byte key, 107 witness bytes: 4 * 41 + 107 =
    // 271.
    const int64_t base{(WITNESS_SCALE_FACTOR - 1) * input_bytes + input_bytes + static_cast<int64_t>(GetSerializeSize(txin.scriptWitness.stack))};
    SignatureWeightTally tally;
    const GenericTransactionSignatureChecker<CTransaction> tx_checker{&tx, n, spent.nValue, txdata, MissingDataBehavior::FAIL_CHECK};
    const SignatureWeightChecker checker{tally, tx_checker};
    // Only the tally counts: a script that fails still had its signatures counted.
    (void)VerifyScript(txin.scriptSig, spent.scriptPubKey, &txin.scriptWitness, StandardScriptVerifyFlags, checker);
    // Swaps the actual signature weight for the maximum. In the example above the tally is count 1
    // and weight 71, so the result is 271 + 72 - 71 = 272. The count already carries the factor of
    // four for legacy signatures, so no further scaling is needed.
    return base + MAX_ECDSA_SIGNATURE_BYTES * int64_t{tally.count} - tally.weight;
}

// Builds the unsigned replacement: it reselects the old inputs, splits the outputs into recipients
// and change, settles the fee rate and leaves the rest to CreateTransaction. The caller's
// coin_control is left alone because the work happens on a copy. old_fee is set once the
// preconditions hold, while new_fee and mtx are written only on success. Signing and committing
// follow through SignBumpTransaction and CommitBump.
BumpResult CreateRateBump(CWallet& wallet, const Txid& txid, const CCoinControl& coin_control, std::vector<bilingual_str>& errors,
                          CAmount& old_fee, CAmount& new_fee, CMutableTransaction& mtx, bool require_mine,
                          const std::vector<CTxOut>& outputs, std::optional<uint32_t> original_change_index)
{
    if (!outputs.empty() && original_change_index.has_value()) {
        return Fail(errors, BumpResult::BAD_PARAMETER,
                    "The options 'outputs' and 'original_change_index' are incompatible. You can only either specify a new set of outputs, or "
                    "designate a change output to be recycled.");
    }

    CCoinControl new_coin_control{coin_control};
    // Held to the end, so that the wallet records behind wtx and old_tx stay put while the
    // references are in use.
    std::lock_guard lock{wallet.cs_wallet};
    errors.clear();

    const CWalletTx* found{wallet.GetWalletTx(txid)};
    if (!found) return Fail(errors, BumpResult::TX_NOT_FOUND, "Invalid or non-wallet transaction id");
    const CWalletTx& wtx{*found};
    const CTransaction& old_tx{*wtx.tx};

    if (original_change_index.has_value()) {
        if (*original_change_index >= old_tx.vout.size()) return Fail(errors, BumpResult::BAD_PARAMETER, "Change position is out of range");
        // The surplus goes to the change destination, so it must be the wallet's own.
        if (!wallet.IsMine(old_tx.vout[*original_change_index])) {
            return Fail(errors, BumpResult::BAD_PARAMETER, tinyformat::FormatToString("Change position %u is not an output of this wallet", *original_change_index));
        }
    }

    std::map<COutPoint, Coin> coins;
    // Indexing creates an empty coin for each outpoint, and these keys are the query that
    // lookupCoins fills in. An entry that still reads as spent afterwards was not found unspent.
    for (const CTxIn& txin : old_tx.vin) coins[txin.prevout];
    wallet.chain().lookupCoins(coins);
    CAmount input_total{0};
    std::vector<CTxOut> spent_outputs;
    spent_outputs.reserve(old_tx.vin.size());
    for (const CTxIn& txin : old_tx.vin) {
        const Coin& coin{coins.at(txin.prevout)};
        if (coin.IsSpent()) {
            // Mined, or a rival was, in a block the wallet has yet to hear of.
            if (wallet.SpendsCoinSpentInChain(old_tx)) return Fail(errors, BumpResult::WALLET_FAILURE, MINED_OR_CONFLICTED);
            return Fail(errors, BumpResult::OTHER_FAILURE,
                        tinyformat::FormatToString("%s:%u is already spent", txin.prevout.hash.ToUint256().ToHex(), txin.prevout.n));
        }
        PreselectedInput& preselected{new_coin_control.SelectInput(txin.prevout)};
        // A coin that is not the wallet's brings its output along, as the wallet has no record to
        // read it from; the weight loop below finds such inputs through IsExternalInput.
        if (!wallet.IsMine(txin.prevout)) preselected.SetPrevOutput(coin.out);
        input_total += coin.out.nValue;
        // Kept in input order, because the signature data and the weight loop match
        // spent_outputs[i] with vin[i].
        spent_outputs.push_back(coin.out);
    }

    PrecomputedTransactionData txdata;
    // Init is given its own copy because the loop below still reads spent_outputs.
    txdata.Init(old_tx, std::vector<CTxOut>{spent_outputs}, /*force=*/true);
    for (unsigned int i = 0; i < old_tx.vin.size(); ++i) {
        const COutPoint& prevout{old_tx.vin[i].prevout};
        if (!new_coin_control.IsExternalInput(prevout)) continue;
        new_coin_control.SetInputWeight(prevout, ForeignInputWeight(old_tx, i, spent_outputs[i], txdata));
    }

    if (const BumpResult result{CheckBumpPreconditions(wallet, wtx, require_mine, errors)}; result != BumpResult::OK) return result;

    CAmount old_output_total{0};
    for (const CTxOut& txout : old_tx.vout) old_output_total += txout.nValue;
    // With inputs of 100000 and outputs of 60000 and 39000, the old fee is 1000. The input values
    // come from the looked-up coins, so the sum also holds for foreign inputs.
    old_fee = input_total - old_output_total;

    const std::vector<CTxOut>& new_outputs{outputs.empty() ? old_tx.vout : outputs};
    std::vector<CRecipient> recipients;
    CAmount output_total{0};
    for (size_t i = 0; i < new_outputs.size(); ++i) {
        const CTxOut& txout{new_outputs[i]};
        CTxDestination dest;
        if (!ExtractDestination(txout.scriptPubKey, dest)) {
            // Keep the script itself when it has no address form.
            if (!std::holds_alternative<CNoDestination>(dest)) dest = CNoDestination{txout.scriptPubKey};
        }
        // A given index makes that output alone the change; otherwise the wallet judges each
        // output. Change values are left out of the recipients, so they return as surplus to the
        // change destination. If several outputs are change, the last one's destination stands.
        const bool is_change{original_change_index.has_value() ? *original_change_index == i : wallet.OutputIsChange(txout)};
        if (is_change) {
            new_coin_control.m_change_dest = dest;
        } else {
            recipients.push_back(CRecipient{dest, txout.nValue, /*subtract_fee=*/false});
        }
        output_total += txout.nValue;
    }

    // No recipients means that every output was change. The change destination then becomes the
    // single recipient of the whole amount, with the fee taken out of it: change outputs of 30000
    // and 20000 turn into one recipient of 50000 before the fee. The change destination is reset
    // so that it is not used twice.
    if (recipients.empty()) {
        if (std::holds_alternative<CNoDestination>(new_coin_control.m_change_dest)) {
            return Fail(errors, BumpResult::BAD_PARAMETER, "Unable to create transaction. Transaction must have at least one recipient");
        }
        recipients.push_back(CRecipient{new_coin_control.m_change_dest, output_total, /*subtract_fee=*/true});
        new_coin_control.m_change_dest = CNoDestination{};
    }

    if (coin_control.m_fee_rate) {
        // The old signatures are stripped so that the size is estimated for fresh ones, with the
        // weights set above for foreign inputs. Inputs that CreateTransaction may add later are
        // not part of this size.
        CMutableTransaction sizing_tx{old_tx};
        for (CTxIn& txin : sizing_tx.vin) {
            txin.scriptSig.clear();
            txin.scriptWitness.SetNull();
        }
        sizing_tx.vout = new_outputs;
        const int64_t max_tx_size{EstimateSignedTxSize(CTransaction{sizing_tx}, wallet, &new_coin_control).vsize};
        if (const BumpResult result{CheckReplacementFeeRate(wallet, sizing_tx, *coin_control.m_fee_rate, static_cast<int32_t>(max_tx_size),
                                                            old_fee, errors)};
            result != BumpResult::OK) {
            return result;
        }
    } else {
        new_coin_control.m_fee_rate = DefaultBumpFeeRate(wallet, wtx, old_fee, new_coin_control);
    }

    // Every old input again, in the old order; anything added to pay the fee must be confirmed.
    for (const CTxIn& txin : old_tx.vin) new_coin_control.SelectInput(txin.prevout);
    // The higher fee is paid from the change first in the usual case; further coins are needed
    // when that surplus is too small.
    new_coin_control.m_add_inputs = true;
    new_coin_control.m_min_conf = 1;

    // The change position is left open, so change may land at another index than in the old
    // transaction.
    auto created{CreateTransaction(wallet, recipients, /*change_position=*/std::nullopt, new_coin_control, /*sign=*/false)};
    if (!created) {
        const bilingual_str& error{util::ErrorString(created)};
        errors.push_back(bilingual_str{"Unable to create transaction. " + error.original, "Unable to create transaction. " + error.translated});
        return BumpResult::WALLET_FAILURE;
    }
    new_fee = created->fee_paid;
    mtx = CMutableTransaction{*created->transaction};
    return BumpResult::OK;
}

// For an external signer the transaction goes through a PSBT in two passes: the first adds scripts
// and key derivations without signing, and the second sends it to the device, whose manager does
// no filling of its own. Other wallets sign mtx in place.
bool SignBumpTransaction(CWallet& wallet, CMutableTransaction& mtx)
{
    std::lock_guard lock{wallet.cs_wallet};
    if (wallet.IsWalletFlagSet(WALLET_FLAG_EXTERNAL_SIGNER)) {
        PartiallySignedTransaction psbtx{mtx};
        bool complete{false};
        (void)wallet.FillPSBT(psbtx, complete, /*sighash_type=*/std::nullopt, /*sign=*/false, /*kep32derivs=*/true, /*n_signed=*/nullptr,
                              /*finalize=*/true);
        // A value returned here is an error, so the condition being true means that signing
        // failed.
        if (wallet.FillPSBT(psbtx, complete, /*sighash_type=*/std::nullopt, /*sign=*/true, /*kep32derivs=*/false, /*n_signed=*/nullptr,
                            /*finalize=*/true)) {
            return false;
        }
        // Whether all signatures are there is decided here: an incomplete PSBT cannot be extracted
        // and gives false.
        return FinalizeAndExtractPSBT(psbtx, mtx);
    }
    return wallet.SignTx(mtx);
}

// Records and submits the signed replacement, consuming mtx, and then links the original to it.
// errors must come in empty, so messages left over from CreateRateBump block the commit.
// bumped_txid is written only after the commit succeeded.
BumpResult CommitBump(CWallet& wallet, const Txid& txid, CMutableTransaction&& mtx, std::vector<bilingual_str>& errors, Txid& bumped_txid)
{
    std::lock_guard lock{wallet.cs_wallet};
    if (!errors.empty()) return BumpResult::OTHER_FAILURE;
    const CWalletTx* old_wtx{txid.IsNull() ? nullptr : wallet.GetWalletTx(txid)};
    if (!old_wtx) return Fail(errors, BumpResult::OTHER_FAILURE, "Invalid or non-wallet transaction id");

    // The lock was free since the replacement was created, so the original may have been mined,
    // spent from or bumped meanwhile.
    if (const BumpResult result{CheckBumpPreconditions(wallet, *old_wtx, /*require_mine=*/false, errors)}; result != BumpResult::OK) return result;

    const CTransactionRef tx{MakeTransactionRef(std::move(mtx))};
    mapValue_t map_value{old_wtx->mapValue};
    // The notes are copied from the original, so an older link has to be overwritten. If B
    // replaced A and C now replaces B, the copy still names A until this line sets B. A copied
    // replaced_by_txid cannot occur, since the preconditions refuse an original that has one.
    map_value["replaces_txid"] = txid.ToString();
    std::vector<std::pair<std::string, std::string>> order_form{old_wtx->vOrderForm};
    // A bump asked again may be the very transaction refused before, kept given up: made afresh, so
    // it is offered with this bump's notes rather than meeting the old record's.
    if (const CWalletTx* made_before{wallet.GetWalletTx(tx->GetHash())}; made_before && made_before->isAbandoned() && !wallet.AnyOutputSpent(*tx)) {
        std::vector<Txid> record{tx->GetHash()};
        // If the old record cannot be removed, the bump ends before anything is submitted and the
        // original is not marked.
        if (const util::Result<void> removed{wallet.RemoveTxs(record)}; !removed) {
            return Fail(errors, BumpResult::WALLET_FAILURE, util::ErrorString(removed).original);
        }
    }
    const util::Result<void> committed{wallet.CommitTransaction(tx, std::move(map_value), std::move(order_form))};
    if (!committed) {
        // Never made: its inputs count again, and the original keeps the link it has, if any.
        (void)wallet.AbandonTransaction(tx->GetHash(), AbandonCause::REFUSED_AT_COMMIT);
        // The original itself went into a block (or a rival of it did) since it was checked above.
        if (wallet.SpendsCoinSpentInChain(*old_wtx->tx)) return Fail(errors, BumpResult::WALLET_FAILURE, MINED_OR_CONFLICTED);
        return Fail(errors, BumpResult::POOL_CONFLICT, util::ErrorString(committed).original);
    }

    bumped_txid = tx->GetHash();
    // The replacement is already committed at this point, so a failed mark adds a message but the
    // result stays OK. Callers should therefore read errors on success too.
    if (!wallet.MarkReplaced(txid, bumped_txid)) {
        errors.push_back(UntranslatedText("Created new bumpfee transaction but could not mark the original transaction as replaced"));
    }
    return BumpResult::OK;
}

} // namespace wallet::feebumper
