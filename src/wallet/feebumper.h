// Replacing an unconfirmed wallet transaction by one paying a higher fee: whether it may be
// replaced, the checks on a chosen fee rate and the default bump rate, building the unsigned
// replacement, signing it and committing it. Used by the fee-bump RPCs and the wallet interface,
// in the order can-bump, create, sign, commit. Each step takes or needs cs_wallet as noted; the
// wallet must have a chain interface. Messages are appended to the caller's list.
#ifndef ZELTAR_WALLET_FEEBUMPER_H
#define ZELTAR_WALLET_FEEBUMPER_H

#include <consensus/amount.h>
#include <policy/feerate.h>
#include <primitives/transaction.h>
#include <primitives/transaction_identifier.h>
#include <script/deferring_checker.h>
#include <script/interpreter.h>
#include <script/sighash.h>
#include <util/translation.h>

#include <cstdint>
#include <optional>
#include <vector>

namespace wallet {

class CCoinControl;
class CWallet;
class CWalletTx;

namespace feebumper {

/** The wallet's own incremental rate for bumps, per 1000 virtual bytes. */
inline constexpr CFeeRate WALLET_BUMP_INCREMENTAL_FEE{5000};

enum class BumpResult {
    OK = 0,
    TX_NOT_FOUND = 1,
    BAD_REQUEST = 2,
    BAD_PARAMETER = 3,
    WALLET_FAILURE = 4,
    OTHER_FAILURE = 5,
    /** The pool holds a rival of the replacement that it will not give up (see CommitBump). */
    POOL_CONFLICT = 6,
};

/** The caller holds cs_wallet. Sequence numbers are not examined. */
BumpResult CheckBumpPreconditions(const CWallet& wallet, const CWalletTx& wtx, bool require_mine, std::vector<bilingual_str>& errors);

/** Takes cs_wallet; the preconditions with owned inputs required. */
bool CanBump(const CWallet& wallet, const Txid& txid);

/** The caller holds cs_wallet. tx is the replacement in its sizing shape; max_tx_size its signed virtual size. */
BumpResult CheckReplacementFeeRate(const CWallet& wallet, const CMutableTransaction& tx, const CFeeRate& new_feerate, int32_t max_tx_size,
                                   CAmount old_fee, std::vector<bilingual_str>& errors);

/** One zlettin per kvB above the old rate plus the larger incremental rate, at least the wallet minimum. The caller holds cs_wallet. */
CFeeRate DefaultBumpFeeRate(const CWallet& wallet, const CWalletTx& wtx, CAmount old_fee, const CCoinControl& coin_control);

/** The verified ECDSA signatures of one input: a count in weight units per byte and their weight. */
struct SignatureWeightTally {
    uint32_t count{0};
    int64_t weight{0};
};

/** Tallies each ECDSA signature the wrapped checker accepts; Schnorr signatures go uncounted. */
class SignatureWeightChecker : public DeferringSignatureChecker
{
public:
    SignatureWeightChecker(SignatureWeightTally& tally, const BaseSignatureChecker& checker) : DeferringSignatureChecker{checker}, m_tally{tally} {}

    bool CheckECDSASignature(const std::vector<unsigned char>& sig, const std::vector<unsigned char>& pubkey, const CScript& script_code,
                             SigVersion sigversion) const override;

private:
    SignatureWeightTally& m_tally;
};

/**
 * The weight of input n of tx, signed by others, as if each of its verified ECDSA signatures were
 * 72 bytes long; whether the whole script verifies does not matter. txdata holds tx's spent outputs.
 */
int64_t ForeignInputWeight(const CTransaction& tx, unsigned int n, const CTxOut& spent, const PrecomputedTransactionData& txdata);

/**
 * Builds the unsigned replacement of txid. Takes cs_wallet (after refusing outputs together with a
 * change index). old_fee is written once the preconditions pass; new_fee and mtx only on OK. The
 * caller's coin control is left as it was. An input the chain holds spent in a block the wallet has
 * not processed yet is the mined-or-conflicted refusal, as one it has processed.
 */
BumpResult CreateRateBump(CWallet& wallet, const Txid& txid, const CCoinControl& coin_control, std::vector<bilingual_str>& errors,
                          CAmount& old_fee, CAmount& new_fee, CMutableTransaction& mtx, bool require_mine,
                          const std::vector<CTxOut>& outputs, std::optional<uint32_t> original_change_index);

/** Takes cs_wallet. True when the replacement is completely signed. */
bool SignBumpTransaction(CWallet& wallet, CMutableTransaction& mtx);

/**
 * Takes cs_wallet. Stores and submits the replacement and marks txid replaced; a failed mark is a
 * message beside OK. A storage error of the commit passes through before bumped_txid is written.
 * A replacement the pool refused for a rival it holds (another replacement of txid, sent from
 * elsewhere) is abandoned and txid is left unmarked: POOL_CONFLICT with the pool's reason, or
 * the mined-or-conflicted WALLET_FAILURE when the chain now holds an input of txid spent.
 */
BumpResult CommitBump(CWallet& wallet, const Txid& txid, CMutableTransaction&& mtx, std::vector<bilingual_str>& errors, Txid& bumped_txid);

} // namespace feebumper
} // namespace wallet

#endif // ZELTAR_WALLET_FEEBUMPER_H
