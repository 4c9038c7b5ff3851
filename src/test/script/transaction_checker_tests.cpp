/*
 * Signs small transactions with a raw signer and checks what the transaction signature checker
 * accepts for ECDSA, Schnorr, lock time and sequence. The signature tests first compute the same
 * hash the checker should compute, so a refusal can be traced to the one input that was changed.
 * The lock tests need no signature and vary the transaction's own fields against the number a
 * script would ask for.
 */
#include <script/transaction_checker.h>
#include <test/script/fake_checker.h>
#include <test/script/raw_signer.h>

#include <gtest/gtest.h>

#include <vector>

namespace {

// One input and one output. The default sequence of 0 is not final, so lock time applies unless a
// test passes 0xffffffff.
CMutableTransaction SpendingTx(uint32_t version = 2, uint32_t lock_time = 0, uint32_t sequence = 0)
{
    CMutableTransaction tx;
    tx.version = version;
    tx.nLockTime = lock_time;
    tx.vin.emplace_back(COutPoint{Txid::FromUint256(uint256{}), 0}, CScript{}, sequence);
    tx.vout.emplace_back(900, HexScript("51"));
    return tx;
}

/** Records the length of every signature handed to the raw verifier. */
class RecordingChecker : public MutableTransactionSignatureChecker
{
public:
    using MutableTransactionSignatureChecker::MutableTransactionSignatureChecker;
    // Mutable because the verifier it is filled from is const.
    mutable std::vector<size_t> seen_sizes;

protected:
    bool VerifyECDSASignature(std::span<const unsigned char> sig, const CPubKey& pubkey, const uint256& sighash) const override
    {
        seen_sizes.push_back(sig.size());
        // Passes the call on to the real verifier, so recording does not change the outcome.
        return MutableTransactionSignatureChecker::VerifyECDSASignature(sig, pubkey, sighash);
    }
};

} // namespace

TEST(TransactionChecker, ECDSARejectsBadKeysAndEmptySignatures)
{
    const RawSigner signer;
    const CMutableTransaction tx = SpendingTx();
    const CScript code = HexScript("51");
    const MutableTransactionSignatureChecker checker(&tx, 0, 1000, MissingDataBehavior::FAIL_CHECK);
    // The hash covers the same script, amount and hash type (1, all) that the checker uses. The
    // check after it proves the signature good, so the refusals below are due to the key or to the
    // missing signature.
    const Bytes sig = signer.SignECDSA(SignatureHash(code, tx, 0, 1, 1000, SigVersion::BASE), 1);
    EXPECT_TRUE(checker.CheckECDSASignature(sig, signer.PubKey(), code, SigVersion::BASE));

    // The prefix fixes the length: 0x04 calls for 65 bytes but this key has 33, and the next one
    // pairs 0x02, which calls for 33, with 65 bytes.
    Bytes key_04 = signer.PubKey();
    key_04[0] = 0x04;
    Bytes key_65_02(65, 0x01);
    key_65_02[0] = 0x02;
    Bytes key_34 = signer.PubKey();
    key_34.push_back(0);
    for (const Bytes& key : {Bytes{}, key_34, key_04, key_65_02}) {
        EXPECT_FALSE(checker.CheckECDSASignature(sig, key, code, SigVersion::BASE)) << key.size();
    }
    // An empty signature has no last byte from which a hash type could be taken.
    EXPECT_FALSE(checker.CheckECDSASignature({}, signer.PubKey(), code, SigVersion::BASE));
}

TEST(TransactionChecker, HighSTwinVerifiesAndHashTypeIsStripped)
{
    const RawSigner signer;
    const CMutableTransaction tx = SpendingTx();
    const CScript code = HexScript("51");
    const uint256 hash = SignatureHash(code, tx, 0, 1, 1000, SigVersion::WITNESS_V0);
    const RecordingChecker checker(&tx, 0, 1000, MissingDataBehavior::FAIL_CHECK);
    const Bytes low = signer.SignECDSA(hash, 1);
    // If (r, s) is valid, so is (r, -s) modulo the group order. The checker must accept both;
    // refusing high s values is the job of a separate script flag.
    const Bytes high = signer.SignECDSA(hash, 1, /*high_s=*/true);
    EXPECT_NE(low, high);
    EXPECT_TRUE(checker.CheckECDSASignature(low, signer.PubKey(), code, SigVersion::WITNESS_V0));
    EXPECT_TRUE(checker.CheckECDSASignature(high, signer.PubKey(), code, SigVersion::WITNESS_V0));
    ASSERT_EQ(checker.seen_sizes.size(), 2U);
    // The hash type byte at the end must be gone before the raw verifier sees the signature, hence
    // one byte less.
    EXPECT_EQ(checker.seen_sizes[0], low.size() - 1);
    EXPECT_EQ(checker.seen_sizes[1], high.size() - 1);
}

TEST(TransactionCheckerDeathTest, NegativeAmountInVersionZeroIsMissingData)
{
    const RawSigner signer;
    const CMutableTransaction tx = SpendingTx();
    const CScript code = HexScript("51");
    // The signature is made for the same amount of -1, so it is not a differing hash that causes
    // the refusal. Version 0 hashes commit to the amount, and a negative one is handled as
    // missing.
    const Bytes sig = signer.SignECDSA(SignatureHash(code, tx, 0, 1, -1, SigVersion::WITNESS_V0), 1);
    const MutableTransactionSignatureChecker fail(&tx, 0, -1, MissingDataBehavior::FAIL_CHECK);
    EXPECT_FALSE(fail.CheckECDSASignature(sig, signer.PubKey(), code, SigVersion::WITNESS_V0));
    // Same input, but this behaviour ends the program instead of returning false.
    const MutableTransactionSignatureChecker abort(&tx, 0, -1, MissingDataBehavior::ABORT);
    EXPECT_DEATH(abort.CheckECDSASignature(sig, signer.PubKey(), code, SigVersion::WITNESS_V0), "Missing data");
}

TEST(TransactionChecker, SchnorrErrors)
{
    const RawSigner signer;
    CMutableTransaction tx = SpendingTx();
    // The witness item and the spent output, 51 20 followed by 32 bytes, give input 0 the form of
    // a taproot spend for the precomputed data.
    tx.vin[0].scriptWitness.stack = {{0x01}};
    PrecomputedTransactionData data;
    data.Init(tx, {CTxOut{1000, HexScript("5120" + std::string(64, 'b'))}});
    const MutableTransactionSignatureChecker checker(&tx, 0, 1000, data, MissingDataBehavior::FAIL_CHECK);
    ScriptExecutionData execdata;
    // Set before hashing because the taproot message also covers whether an annex is present.
    execdata.m_annex_init = true;
    uint256 hash;
    ASSERT_TRUE(SignatureHashSchnorr(hash, execdata, tx, 0, 0, SigVersion::TAPROOT, data, MissingDataBehavior::FAIL_CHECK));
    const Bytes good = signer.SignSchnorr(hash);

    // Each call gets its own copy of the execution data and a fresh error, so no case can
    // influence the next.
    const auto check = [&](const Bytes& sig) {
        ScriptError_t err = SCRIPT_ERR_OK;
        ScriptExecutionData local = execdata;
        const bool ok = checker.CheckSchnorrSignature(sig, signer.XOnly(), SigVersion::TAPROOT, local, &err);
        return ok ? std::string{"ok"} : ScriptErrorString(err);
    };
    EXPECT_EQ(check(good), "ok");
    EXPECT_EQ(check(Bytes(63, 1)), "Invalid Schnorr signature size");
    EXPECT_EQ(check(Bytes(66, 1)), "Invalid Schnorr signature size");
    // Hash type 0 is implied by a 64-byte signature, so writing it out as a 65th byte is an error.
    // 0x04 is not a defined type.
    Bytes ending_00 = good;
    ending_00.push_back(0x00);
    Bytes ending_04 = good;
    ending_04.push_back(0x04);
    EXPECT_EQ(check(ending_00), "Invalid Schnorr signature hash type");
    EXPECT_EQ(check(ending_04), "Invalid Schnorr signature hash type");
    Bytes flipped = good;
    // One changed bit keeps the length valid, so this case gets as far as the actual verification.
    flipped[5] ^= 1;
    EXPECT_EQ(check(flipped), "Invalid Schnorr signature");

    // Built without precomputed data, so the taproot hash cannot be made. The check fails but
    // leaves the error untouched, which means callers must look at the return value and not only
    // at the error.
    const MutableTransactionSignatureChecker no_data(&tx, 0, 1000, MissingDataBehavior::FAIL_CHECK);
    ScriptError_t err = SCRIPT_ERR_OK;
    EXPECT_FALSE(no_data.CheckSchnorrSignature(good, signer.XOnly(), SigVersion::TAPROOT, execdata, &err));
    EXPECT_EQ(err, SCRIPT_ERR_OK);
}

TEST(TransactionChecker, LockTime)
{
    struct Case {
        uint32_t tx_lock;
        int64_t wanted;
        uint32_t sequence;
        bool ok;
    };
    // Values below 500,000,000 are block heights and the rest are times, and the two kinds never
    // compare. The first row therefore fails although its lock is the larger number. Equal values
    // pass, and the last row fails because a final sequence switches lock time off.
    for (const Case& c : std::vector<Case>{
             {500'000'000, 499'999'999, 0, false},
             {499'999'999, 500'000'000, 0, false},
             {500'000'000, 500'000'000, 0, true},
             {100, 100, 0, true},
             {100, 101, 0, false},
             {100, 50, 0xffffffff, false},
         }) {
        const CMutableTransaction tx = SpendingTx(2, c.tx_lock, c.sequence);
        const MutableTransactionSignatureChecker checker(&tx, 0, 0, MissingDataBehavior::FAIL_CHECK);
        EXPECT_EQ(checker.CheckLockTime(CScriptNum{c.wanted}), c.ok) << c.tx_lock << " " << c.wanted;
    }
}

TEST(TransactionChecker, Sequence)
{
    struct Case {
        uint32_t version;
        uint32_t sequence;
        int64_t wanted;
        bool ok;
    };
    // Relative locks need version 2 or more, compared as unsigned: 0xffffffff passes, though it
    // would be -1 if signed. Bit 31 of the input's sequence disables the lock, and bit 22
    // (0x00400000) selects time instead of blocks and must be the same on both sides. In the
    // masked row both numbers reduce to 0x10, so they are equal and pass.
    for (const Case& c : std::vector<Case>{
             {1, 10, 5, false},
             {0xffffffff, 10, 5, true},
             {2, 0x80000000 | 10, 5, false},
             {2, 0x00000001, 0x00400001, false},
             {2, 0x00400001, 0x00000001, false},
             {2, 0x00400005, 0x00400003, true},
             {2, 0x3f000010, 0x00010010, true}, // bits outside 0x0040FFFF ignored
             {2, 10, 11, false},
         }) {
        const CMutableTransaction tx = SpendingTx(c.version, 0, c.sequence);
        const MutableTransactionSignatureChecker checker(&tx, 0, 0, MissingDataBehavior::FAIL_CHECK);
        EXPECT_EQ(checker.CheckSequence(CScriptNum{c.wanted}), c.ok) << c.version << " " << c.sequence << " " << c.wanted;
    }
}
