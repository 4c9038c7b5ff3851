/*
 * Spends seven kinds of output in one transaction and runs each input through VerifyScript with a
 * caching signature checker. SignedSpends builds and signs everything in its constructor, using
 * RawSigner for the signatures, and Tampered gives a copy with one input spoiled. DataFor and
 * RunCheck turn such a transaction into result strings, which the first test compares with fixed
 * text and the second compares between one thread and eight that share a cache. Kind serves as the
 * input index, so vin, spent and the enum must keep the same order.
 */
#include <hash.h>
#include <script/interpreter.h>
#include <script/sigcache.h>
#include <script/sighash.h>
#include <test/script/fake_checker.h>
#include <test/script/raw_signer.h>
#include <test/script/script_test_util.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

// Every defined flag except SIGPUSHONLY: what block and pool checks use at most.
constexpr script_verify_flags ALL_FLAGS = 0x1FFFDF;

CScript KeyHashScript(const Bytes& pubkey)
{
    const uint160 hash = Hash160(pubkey);
    CScript script;
    script << OP_DUP << OP_HASH160 << std::span<const unsigned char>{hash.begin(), 20} << OP_EQUALVERIFY << OP_CHECKSIG;
    return script;
}

/** Flips a bit in the last byte of a DER signature's R value: the encoding stays valid. */
void FlipEcdsaBit(Bytes& sig) { sig[3 + sig[3]] ^= 0x01; }

/** Seven inputs of one transaction, one per output kind, signed here with the curve library. */
struct SignedSpends {
    // Values are input positions. The legacy kinds have to stay ahead of P2WPKH, since the
    // constructor treats that value and those after it as witness inputs.
    enum Kind { P2PKH, P2SH_MULTISIG, P2WPKH, P2SH_P2WPKH, P2WSH_MULTISIG, TAPROOT_KEY, TAPROOT_CHECKSIGADD, COUNT };

    RawSigner k1{0x41};
    RawSigner k2{0x42};
    RawSigner k3{0x43};
    CScript multisig;
    CScript checksigadd_leaf;
    Bytes control;
    std::vector<CTxOut> spent;
    CMutableTransaction tx;

    SignedSpends()
    {
        multisig << OP_2 << std::span<const unsigned char>{k1.PubKey()} << std::span<const unsigned char>{k2.PubKey()}
                 << std::span<const unsigned char>{k3.PubKey()} << OP_3 << OP_CHECKMULTISIG;
        // Keeps a running count: OP_CHECKSIG leaves 1 or 0, each OP_CHECKSIGADD adds its own
        // result, and the sum must equal 2.
        checksigadd_leaf << std::span<const unsigned char>{k1.XOnly()} << OP_CHECKSIG << std::span<const unsigned char>{k2.XOnly()}
                         << OP_CHECKSIGADD << std::span<const unsigned char>{k3.XOnly()} << OP_CHECKSIGADD << OP_2 << OP_NUMEQUAL;
        // One byte is enough for the script's compact size as long as it is below 253; here it is
        // 3 * 33 bytes of key pushes plus 5 opcodes, 104 bytes.
        Bytes leaf_data{TAPROOT_LEAF_TAPSCRIPT, static_cast<unsigned char>(checksigadd_leaf.size())};
        leaf_data.insert(leaf_data.end(), checksigadd_leaf.begin(), checksigadd_leaf.end());
        const uint256 leaf_hash = RawTaggedHash("TapLeaf", leaf_data);
        // With a single leaf its hash is the root of the tree, and k3 is the internal key that
        // gets tweaked with it.
        const auto [tree_key, tree_parity] = k3.OutputKey(leaf_hash);
        // The control byte joins the leaf version and the parity of the output key; the internal
        // key follows. A one-leaf tree needs no path, so the block ends after 33 bytes.
        control = {static_cast<unsigned char>(TAPROOT_LEAF_TAPSCRIPT | (tree_parity ? 1 : 0))};
        control.insert(control.end(), k3.XOnly().begin(), k3.XOnly().end());
        CScript tree_output;
        tree_output << OP_1 << std::span<const unsigned char>{tree_key};
        CScript key_output;
        key_output << OP_1 << std::span<const unsigned char>{k1.OutputKey(std::nullopt).first};

        spent = {CTxOut{10'000, KeyHashScript(k1.PubKey())},  CTxOut{20'000, PayToScriptHash(multisig)},
                 CTxOut{30'000, PayToWitnessKeyHash(k2.PubKey())}, CTxOut{40'000, PayToScriptHash(PayToWitnessKeyHash(k3.PubKey()))},
                 CTxOut{50'000, PayToWitnessScriptHash(multisig)}, CTxOut{60'000, key_output},
                 CTxOut{70'000, tree_output}};
        tx.version = 2;
        tx.nLockTime = 1234;
        for (uint32_t i = 0; i < COUNT; ++i) {
            uint256 prev;
            prev.begin()[0] = static_cast<unsigned char>(0xa0 + i);
            tx.vin.emplace_back(COutPoint{Txid::FromUint256(prev), i}, CScript{}, 0xfffffffe);
            if (i >= P2WPKH) tx.vin.back().scriptWitness.stack = {{0x00}}; // marks the witness inputs for Init
        }
        tx.vout.emplace_back(200'000, KeyHashScript(k2.PubKey()));
        tx.vout.emplace_back(50, HexScript("6a"));

        PrecomputedTransactionData data;
        // Inputs, sequences and outputs must be final by now, because the hashes prepared here
        // cover them. Filling scriptSig and witness afterwards does not disturb them: their
        // contents are not part of what is signed.
        data.Init(tx, std::vector<CTxOut>{spent});
        // code is the script the signature commits to, which varies with the kind of output. Hash
        // type 1 goes to the hash and to the signer, and the two must agree.
        auto legacy = [&](uint32_t in, const CScript& code, SigVersion version, const RawSigner& signer) {
            return signer.SignECDSA(SignatureHash(code, tx, in, 1, spent[in].nValue, version, &data), 1);
        };
        tx.vin[P2PKH].scriptSig = CScript() << std::span<const unsigned char>{legacy(P2PKH, spent[P2PKH].scriptPubKey, SigVersion::BASE, k1)}
                                            << std::span<const unsigned char>{k1.PubKey()};
        // k1 and k3 sign and k2 is passed over; the signatures must follow the order of the keys.
        // The leading OP_0 is the extra element OP_CHECKMULTISIG pops.
        tx.vin[P2SH_MULTISIG].scriptSig = CScript() << OP_0 << std::span<const unsigned char>{legacy(P2SH_MULTISIG, multisig, SigVersion::BASE, k1)}
                                                    << std::span<const unsigned char>{legacy(P2SH_MULTISIG, multisig, SigVersion::BASE, k3)}
                                                    << std::span<const unsigned char>{ScriptBytes(multisig)};
        tx.vin[P2WPKH].scriptWitness.stack = {legacy(P2WPKH, KeyHashScript(k2.PubKey()), SigVersion::WITNESS_V0, k2), k2.PubKey()};
        tx.vin[P2SH_P2WPKH].scriptSig = PushScript(ScriptBytes(PayToWitnessKeyHash(k3.PubKey())));
        tx.vin[P2SH_P2WPKH].scriptWitness.stack = {legacy(P2SH_P2WPKH, KeyHashScript(k3.PubKey()), SigVersion::WITNESS_V0, k3), k3.PubKey()};
        tx.vin[P2WSH_MULTISIG].scriptWitness.stack = {{},
                                                      legacy(P2WSH_MULTISIG, multisig, SigVersion::WITNESS_V0, k2),
                                                      legacy(P2WSH_MULTISIG, multisig, SigVersion::WITNESS_V0, k3),
                                                      ScriptBytes(multisig)};

        ScriptExecutionData key_path;
        key_path.m_annex_init = true;
        uint256 hash;
        EXPECT_TRUE(SignatureHashSchnorr(hash, key_path, tx, TAPROOT_KEY, 0, SigVersion::TAPROOT, data, MissingDataBehavior::ABORT));
        // Hash type 0 is expressed by a bare 64-byte signature with no type byte appended.
        tx.vin[TAPROOT_KEY].scriptWitness.stack = {k1.SignSchnorrTweaked(hash, std::nullopt)};

        ScriptExecutionData leaf = key_path;
        leaf.m_tapleaf_hash_init = true;
        leaf.m_tapleaf_hash = leaf_hash;
        leaf.m_codeseparator_pos_init = true;
        leaf.m_codeseparator_pos = 0xffffffff;
        EXPECT_TRUE(SignatureHashSchnorr(hash, leaf, tx, TAPROOT_CHECKSIGADD, 0x01, SigVersion::TAPSCRIPT, data, MissingDataBehavior::ABORT));
        // Bottom to top: k3's (none), k2's, k1's signature; k1's check runs first.
        Bytes sig2 = k2.SignSchnorr(hash);
        Bytes sig1 = k1.SignSchnorr(hash);
        sig2.push_back(0x01);
        sig1.push_back(0x01);
        // k1's check gives 1, k2's makes it 2, and k3's empty signature adds 0, so the count meets
        // OP_2. An unused key needs the empty element: a non-empty invalid signature would fail
        // the script at once.
        tx.vin[TAPROOT_CHECKSIGADD].scriptWitness.stack = {{}, sig2, sig1, ScriptBytes(checksigadd_leaf), control};
    }

    /** A copy with one signature bit of the input flipped. */
    CMutableTransaction Tampered(uint32_t in) const
    {
        CMutableTransaction copy = tx;
        switch (in) {
        case P2PKH:
        case P2SH_MULTISIG: {
            // Rebuild the scriptSig with the first signature changed.
            CScript::const_iterator pc = copy.vin[in].scriptSig.begin();
            std::vector<Bytes> pushes;
            opcodetype opcode;
            Bytes data;
            while (copy.vin[in].scriptSig.GetOp(pc, opcode, data)) pushes.push_back(data);
            // The multisig pushes are the dummy, two signatures and the script, so its first
            // signature is at index 1; for P2PKH it is at index 0.
            Bytes& sig = pushes[in == P2PKH ? 0 : 1];
            FlipEcdsaBit(sig);
            CScript rebuilt;
            if (in == P2SH_MULTISIG) rebuilt << OP_0;
            for (size_t i = in == P2PKH ? 0 : 1; i < pushes.size(); ++i) rebuilt << std::span<const unsigned char>{pushes[i]};
            copy.vin[in].scriptSig = rebuilt;
            break;
        }
        case P2WPKH:
        case P2SH_P2WPKH:
            FlipEcdsaBit(copy.vin[in].scriptWitness.stack[0]);
            break;
        case P2WSH_MULTISIG:
            FlipEcdsaBit(copy.vin[in].scriptWitness.stack[2]);
            break;
        case TAPROOT_KEY:
            copy.vin[in].scriptWitness.stack[0][63] ^= 0x01;
            break;
        case TAPROOT_CHECKSIGADD:
            // Element 1 is k2's signature. It has 65 bytes, so index 63 changes the signature and
            // not its hash type.
            copy.vin[in].scriptWitness.stack[1][63] ^= 0x01;
            break;
        }
        return copy;
    }
};

/** One input check: the transaction (shared), its precomputed data, the input and what it spends. */
struct InputCheck {
    // The checker receives a bare pointer to this, so the check has to keep the transaction alive.
    std::shared_ptr<const CTransaction> tx;
    std::shared_ptr<const PrecomputedTransactionData> data;
    uint32_t in;
    CTxOut spent;
};

std::shared_ptr<const PrecomputedTransactionData> DataFor(const CTransaction& tx, const std::vector<CTxOut>& spent)
{
    auto data = std::make_shared<PrecomputedTransactionData>();
    data->Init(tx, std::vector<CTxOut>{spent});
    return data;
}

std::string RunCheck(const InputCheck& check, SignatureCache& cache, bool store)
{
    const CachingTransactionSignatureChecker checker(check.tx.get(), check.in, check.spent.nValue, store, cache, *check.data);
    const CTxIn& txin = check.tx->vin[check.in];
    // Starts as an error, so that "ok: No error" appears only if VerifyScript sets the value
    // itself.
    ScriptError_t error{SCRIPT_ERR_UNKNOWN_ERROR};
    const bool ok = VerifyScript(txin.scriptSig, check.spent.scriptPubKey, &txin.scriptWitness, ALL_FLAGS, checker, &error);
    return (ok ? "ok: " : "fail: ") + ScriptErrorString(error);
}

} // namespace

// Good inputs are cached before their tampered versions run, so a cache entry must not answer for
// a signature that differs by one bit.
TEST(SignedSpends, EveryOutputKindVerifiesAndOneFlippedBitFails)
{
    const SignedSpends spends;
    const auto tx = std::make_shared<const CTransaction>(spends.tx);
    const auto data = DataFor(*tx, spends.spent);
    SignatureCache cache{1 << 20};
    for (uint32_t in = 0; in < SignedSpends::COUNT; ++in) {
        const InputCheck good{tx, data, in, spends.spent[in]};
        EXPECT_EQ(RunCheck(good, cache, true), "ok: No error") << in;
        EXPECT_EQ(RunCheck(good, cache, false), "ok: No error") << in; // now from the cache

        const auto tampered = std::make_shared<const CTransaction>(spends.Tampered(in));
        const InputCheck bad{tampered, DataFor(*tampered, spends.spent), in, spends.spent[in]};
        // A failed non-empty Schnorr signature ends the script with its own error. A failed ECDSA
        // check merely yields false, and the null-fail rule then objects that the signature was
        // not empty.
        const bool schnorr = in == SignedSpends::TAPROOT_KEY || in == SignedSpends::TAPROOT_CHECKSIGADD;
        EXPECT_EQ(RunCheck(bad, cache, true), schnorr ? "fail: Invalid Schnorr signature"
                                                 : "fail: Signature must be zero for failed CHECK(MULTI)SIG operation")
            << in;
    }
}

TEST(SignedSpends, EightThreadsSharingOneCacheAgreeWithOne)
{
    const SignedSpends spends;
    const auto tx = std::make_shared<const CTransaction>(spends.tx);
    const auto data = DataFor(*tx, spends.spent);
    std::vector<InputCheck> checks;
    for (uint32_t in = 0; in < SignedSpends::COUNT; ++in) {
        checks.push_back({tx, data, in, spends.spent[in]});
        const auto tampered = std::make_shared<const CTransaction>(spends.Tampered(in));
        checks.push_back({tampered, DataFor(*tampered, spends.spent), in, spends.spent[in]});
    }

    std::vector<std::string> expected;
    {
        SignatureCache own{1 << 20};
        for (const InputCheck& check : checks) expected.push_back(RunCheck(check, own, false));
    }

    // Small enough that the threads' additions displace each other's entries.
    SignatureCache shared{64 * 32};
    constexpr int THREADS = 8;
    constexpr int ROUNDS = 20;
    // Sized up front: each thread appends to its own inner vector, so the outer one never moves
    // and no lock is needed.
    std::vector<std::vector<std::string>> results(THREADS);
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < ROUNDS; ++round) {
                for (size_t i = 0; i < checks.size(); ++i) {
                    // For a given thread and check the flag flips from one round to the next.
                    const bool store = (t + round + i) % 2 == 0;
                    results[t].push_back(RunCheck(checks[(i + t) % checks.size()], shared, store));
                }
            }
        });
    }
    for (std::thread& thread : threads) thread.join();

    for (int t = 0; t < THREADS; ++t) {
        ASSERT_EQ(results[t].size(), ROUNDS * checks.size());
        for (size_t k = 0; k < results[t].size(); ++k) {
            // Undoes the offset each thread starts with. There are 14 checks, so for thread 3,
            // result 20 gives 20 % 14 = 6, plus 3, which is check 9.
            EXPECT_EQ(results[t][k], expected[(k % checks.size() + t) % checks.size()]) << "thread " << t << " check " << k;
        }
    }
}
