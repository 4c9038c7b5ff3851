// The descriptor key manager's signing side over a real SQLite wallet: its providers, transaction
// and message signing, key metadata and PSBT filling, checked with the script interpreter and the
// message verifier.
#include <wallet/scriptpubkeyman.h>

#include <chainparams.h>
#include <coins.h>
#include <common/signmessage.h>
#include <key_io.h>
#include <psbt.h>
#include <psbt_signing.h>
#include <script/descriptor.h>
#include <script/interpreter.h>
#include <script/sighash.h>
#include <script/transaction_checker.h>
#include <script/verify_flags.h>
#include <test/util/test_wallet_storage.h>

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace wallet {
namespace {

constexpr int64_t CREATION_TIME{1700000000};

// Members are built in declaration order, so the chain is chosen before the storage and the master
// key exist. Each test gets its own fixture. The managers from Manager() are built on m_storage,
// so locking or encrypting the storage affects the managers a test has made from it.
class DescriptorSigningTest : public ::testing::Test
{
protected:
    // The comma expression runs SelectChainParams for its effect and stores true. A member
    // initialiser is used because a constructor body would run only after m_storage and m_master
    // were built. The encoding of extended keys and addresses below depends on the selected chain.
    const bool m_chain_selected{(SelectChainParams(ChainType::REGTEST), true)};
    TestWalletStorage m_storage{"w", WALLET_FLAG_DESCRIPTORS};
    // The seed is the 32 bytes 0x40 to 0x5f, so the derived keys are the same on every run and
    // ChildKey can recompute what a manager should serve.
    const CExtKey m_master{[] {
        std::vector<std::byte> seed(32);
        for (size_t i = 0; i < seed.size(); ++i) seed[i] = std::byte(0x40 + i);
        CExtKey key;
        key.SetSeed(seed);
        return key;
    }()};

    /** A manager of the descriptor text ("X" stands for the master key), topped up to three indexes. */
    std::unique_ptr<DescriptorScriptPubKeyMan> Manager(std::string text, bool with_private_keys = true)
    {
        // The watch-only form puts the extended public key into the text. Parsing then yields no
        // private keys, and the loop below adds none. The text must contain an 'X', as replace
        // throws when find returns npos, and only the first one is replaced.
        const std::string key{with_private_keys ? EncodeExtKey(m_master) : EncodeExtPubKey(m_master.Neuter())};
        text.replace(text.find('X'), 1, key);
        FlatSigningProvider keys;
        std::string error;
        auto parsed{ParseDescriptor(text, keys, error, /*require_checksum=*/false)};
        EXPECT_EQ(parsed.size(), 1u) << error;
        // Range start, range end and next index are all 0, so no index is covered until TopUp
        // runs. With a keypool size of 3 it then covers indexes 0, 1 and 2, which makes
        // ChildKey(3) the first key outside the window.
        const WalletDescriptor descriptor{std::shared_ptr<Descriptor>{std::move(parsed.front())}, CREATION_TIME, 0, 0, 0};
        auto manager{std::make_unique<DescriptorScriptPubKeyMan>(m_storage, descriptor, 3)};
        for (const auto& [id, private_key] : keys.keys) manager->AddDescriptorKey(private_key, private_key.GetPubKey());
        EXPECT_TRUE(manager->TopUp());
        return manager;
    }

    /** The key of m/branch/i. */
    CKey ChildKey(uint32_t i, uint32_t branch_index = 0) const
    {
        CExtKey branch, child;
        // Both steps are unhardened, since the indexes used are small. That lets a watch-only
        // manager reach the same child keys from the extended public key alone. For example,
        // ChildKey(1) is m/0/1 and ChildKey(0, 1) is m/1/0.
        EXPECT_TRUE(m_master.Derive(branch, branch_index));
        EXPECT_TRUE(branch.Derive(child, i));
        return child.key;
    }

    // Expected origin for ChildKey with the same arguments: the fingerprint is the first four
    // bytes of the master key's ID, and the path lists the branch before the index. ChildOrigin(0,
    // 1) therefore has the path {1, 0}.
    KeyOrigin ChildOrigin(uint32_t i, uint32_t branch_index = 0) const
    {
        KeyOrigin origin;
        const CKeyID master_id{m_master.key.GetPubKey().GetID()};
        std::copy_n(master_id.begin(), 4, origin.fingerprint.begin());
        origin.path = {branch_index, i};
        return origin;
    }

    // The storage and EncryptAllKeys must get the same 32-byte key, as the manager later decrypts
    // with the one the storage holds. The storage stays unlocked until the test calls Lock().
    // ASSERT_TRUE returns from this helper alone, so a failure here does not by itself end the
    // calling test.
    void EncryptAndKeepUnlocked(DescriptorScriptPubKeyMan& manager)
    {
        const CKeyingMaterial master_key(32, 0x5a);
        m_storage.SetMasterKeys({{1, CMasterKey{}}});
        m_storage.SetEncryptionKey(master_key);
        WalletBatch batch{m_storage.Database()};
        ASSERT_TRUE(manager.EncryptAllKeys(master_key, batch));
    }
};

CScript P2wpkh(const CKey& key) { return GetScriptForDestination(WitnessV0KeyHash{key.GetPubKey()}); }

// The txid is the byte n repeated 32 times, so different values of n give different outpoints.
// Callers pass i + 1, which keeps the txid from being zero.
COutPoint Outpoint(unsigned char n) { return COutPoint{Txid::FromUint256(uint256{std::vector<unsigned char>(32, n)}), 0}; }

// The list of spent outputs must run parallel to tx.vin and be complete, even though one input is
// checked: a Taproot signature commits to the amounts and scripts of all inputs under sighash ALL.
// A failure is also reported here, with the input number and the script error.
bool Verifies(const CMutableTransaction& tx, unsigned int index, const std::vector<CTxOut>& spent)
{
    PrecomputedTransactionData txdata;
    txdata.Init(tx, std::vector<CTxOut>{spent}, /*force=*/true);
    // FAIL_CHECK turns missing precomputed data into a failed signature check instead of an
    // assertion that would abort the test program.
    const MutableTransactionSignatureChecker checker{&tx, index, spent[index].nValue, txdata, MissingDataBehavior::FAIL_CHECK};
    ScriptError_t error;
    const bool ok{VerifyScript(tx.vin[index].scriptSig, spent[index].scriptPubKey, &tx.vin[index].scriptWitness, StandardScriptVerifyFlags, checker, &error)};
    EXPECT_TRUE(ok) << "input " << index << ": " << ScriptErrorString(error);
    return ok;
}

TEST_F(DescriptorSigningTest, ProvidersGivePrivateKeysOnlyWhenAskedAndAvailable)
{
    auto manager{Manager("wpkh(X/0/*)")};
    const CKey key{ChildKey(1)};
    const CKeyID id{key.GetPubKey().GetID()};
    const CScript script{P2wpkh(key)};

    // The manager holds the private key for this script, yet the solving provider gives out just
    // the public key and its origin. Both HaveKey and GetKey must refuse.
    const std::unique_ptr<SigningProvider> solving{manager->SolvingProviderFor(script)};
    ASSERT_TRUE(solving);
    CPubKey pubkey;
    KeyOrigin origin;
    CKey found;
    EXPECT_TRUE(solving->GetPubKey(id, pubkey));
    EXPECT_EQ(pubkey, key.GetPubKey());
    EXPECT_TRUE(solving->GetKeyOrigin(id, origin));
    EXPECT_EQ(origin, ChildOrigin(1));
    EXPECT_FALSE(solving->HaveKey(id));
    EXPECT_FALSE(solving->GetKey(id, found));

    const std::unique_ptr<FlatSigningProvider> signing{manager->SigningProviderForScript(script, true)};
    ASSERT_TRUE(signing);
    ASSERT_TRUE(signing->keys.contains(id));
    EXPECT_EQ(signing->keys.at(id), key);
    EXPECT_NE(signing->musig2_nonces, nullptr);
    // The second request comes from the cache, which must not have kept what the first added.
    const std::unique_ptr<FlatSigningProvider> after{manager->SigningProviderForScript(script, false)};
    ASSERT_TRUE(after);
    EXPECT_TRUE(after->keys.empty());
    EXPECT_EQ(after->musig2_nonces, nullptr);
    // Public keys are the same in both answers, so the flag changes the private additions and not
    // what is known about the script.
    EXPECT_EQ(after->pubkeys, signing->pubkeys);

    const std::unique_ptr<FlatSigningProvider> by_key{manager->SigningProviderForKey(key.GetPubKey())};
    ASSERT_TRUE(by_key);
    EXPECT_TRUE(by_key->HaveKey(id));

    // Not served: the script of an index beyond the window, the P2PKH form of a served key, a key it never derived.
    EXPECT_EQ(manager->SolvingProviderFor(P2wpkh(ChildKey(3))), nullptr);
    EXPECT_EQ(manager->SolvingProviderFor(GetScriptForDestination(PKHash{key.GetPubKey()})), nullptr);
    EXPECT_EQ(manager->SigningProviderForKey(ChildKey(3).GetPubKey()), nullptr);
}

TEST_F(DescriptorSigningTest, WatchOnlyAndLockedManagersYieldNoPrivateKeys)
{
    const CKey key{ChildKey(0)};
    const CScript script{P2wpkh(key)};
    auto watch_only{Manager("wpkh(X/0/*)", /*with_private_keys=*/false)};
    ASSERT_TRUE(watch_only->IsMine(script));
    // Without a private key the two lookups answer differently: by public key the result is null,
    // by script it is a provider whose keys map is empty. A caller of the script lookup must
    // therefore look at keys, not just at the pointer.
    EXPECT_EQ(watch_only->SigningProviderForKey(key.GetPubKey()), nullptr);
    const auto watched{watch_only->SigningProviderForScript(script, true)};
    ASSERT_TRUE(watched);
    EXPECT_TRUE(watched->keys.empty());

    auto manager{Manager("wpkh(X/0/*)")};
    EncryptAndKeepUnlocked(*manager);
    // Encrypted but unlocked, the manager still hands out the key. This makes the empty result
    // after Lock() an effect of the lock and not of the encryption.
    ASSERT_TRUE(manager->SigningProviderForScript(script, true)->keys.contains(key.GetPubKey().GetID()));
    m_storage.Lock();
    const auto locked{manager->SigningProviderForScript(script, true)};
    ASSERT_TRUE(locked);
    EXPECT_TRUE(locked->keys.empty());
    EXPECT_FALSE(locked->pubkeys.empty());
    EXPECT_EQ(manager->SigningProviderForKey(key.GetPubKey()), nullptr);
    m_storage.Unlock();
    EXPECT_TRUE(manager->SigningProviderForKey(key.GetPubKey()));
}

TEST_F(DescriptorSigningTest, SignTxSignsOnlyTheManagersInputs)
{
    auto segwit{Manager("wpkh(X/0/*)")};
    auto taproot{Manager("tr(X/0/*)")};
    // Any of the three scripts will do, as the test needs just one that the Taproot manager
    // serves.
    const CScript taproot_script{*taproot->ScriptPubKeys().begin()};
    CKey foreign;
    foreign.MakeNewKey(true);

    const std::vector<CTxOut> spent{{10'000, P2wpkh(ChildKey(2))}, {20'000, taproot_script}, {30'000, P2wpkh(foreign)}};
    CMutableTransaction tx;
    std::map<COutPoint, Coin> coins;
    for (unsigned char i = 0; i < spent.size(); ++i) {
        tx.vin.emplace_back(Outpoint(i + 1));
        coins.emplace(tx.vin.back().prevout, Coin{spent[i], 1, false});
    }
    // Outputs must be in place before signing, because sighash ALL commits to them. The inputs
    // total 60'000, which leaves a fee of 5'000.
    tx.vout.emplace_back(55'000, CScript{} << OP_TRUE);

    std::map<int, bilingual_str> input_errors;
    // Neither call can complete the transaction, so both return false while still adding their own
    // signatures. The segwit manager signs input 0. The Taproot manager then signs input 1 and
    // must leave input 0 intact. Both share one error map, which must end with just the foreign
    // input 2, with nothing left over for input 1.
    EXPECT_FALSE(segwit->SignTx(tx, coins, /*sighash=ALL*/ 1, input_errors));
    EXPECT_FALSE(taproot->SignTx(tx, coins, /*sighash=ALL*/ 1, input_errors));
    EXPECT_TRUE(Verifies(tx, 0, spent));
    EXPECT_TRUE(Verifies(tx, 1, spent));
    EXPECT_TRUE(tx.vin[2].scriptWitness.IsNull());
    ASSERT_EQ(input_errors.size(), 1u);
    EXPECT_TRUE(input_errors.contains(2));
}

TEST_F(DescriptorSigningTest, MessagesAreSignedForTheKeyHashOfAServedSegwitAddress)
{
    auto manager{Manager("wpkh(X/0/*)")};
    const CKey key{ChildKey(1)};
    const PKHash key_hash{key.GetPubKey()};
    // The P2PKH script of this key is not the manager's own. Signing still works because P2PKH and
    // P2WPKH use the same hash of the public key, so the manager can get from the key hash to the
    // segwit script it serves.
    ASSERT_FALSE(manager->IsMine(GetScriptForDestination(key_hash)));

    std::string signature;
    ASSERT_EQ(manager->SignMessageWithKey("a message", key_hash, signature), MessageSigningResult::Ok);
    EXPECT_EQ(VerifySignedMessage(EncodeDestination(key_hash), signature, "a message"), SignedMessageCheck::Ok);

    // One string goes through both failing calls, for an unknown key and for a served key under
    // lock. Its value at the end shows that a failure does not write to the output argument.
    std::string untouched{"before"};
    CKey foreign;
    foreign.MakeNewKey(true);
    EXPECT_EQ(manager->SignMessageWithKey("a message", PKHash{foreign.GetPubKey()}, untouched), MessageSigningResult::PrivateKeyUnavailable);
    EncryptAndKeepUnlocked(*manager);
    m_storage.Lock();
    EXPECT_EQ(manager->SignMessageWithKey("a message", key_hash, untouched), MessageSigningResult::PrivateKeyUnavailable);
    EXPECT_EQ(SigningResultText(MessageSigningResult::PrivateKeyUnavailable), "Private key not available");
    EXPECT_EQ(untouched, "before");
}

TEST_F(DescriptorSigningTest, KeyMetadataComesFromTheDescriptor)
{
    auto manager{Manager("wpkh(X/0/*)")};
    const std::unique_ptr<KeyMetadata> meta{manager->KeyMetadataFor(WitnessV0KeyHash{ChildKey(2).GetPubKey()})};
    ASSERT_TRUE(meta);
    EXPECT_EQ(meta->nVersion, 12);
    EXPECT_EQ(meta->nCreateTime, CREATION_TIME);
    EXPECT_EQ(meta->key_origin, ChildOrigin(2));
    EXPECT_TRUE(meta->has_key_origin);
    // The path m/0/2 is reported through key_origin alone; the separate keypath string and the
    // seed ID stay empty.
    EXPECT_TRUE(meta->hdKeypath.empty());
    EXPECT_TRUE(meta->hd_seed_id.IsNull());

    // Metadata needs a destination whose script is served, so the bare key hash gives null here,
    // although SignMessageWithKey accepts one. Index 3 gives null because it lies beyond the
    // window.
    EXPECT_EQ(manager->KeyMetadataFor(PKHash{ChildKey(2).GetPubKey()}), nullptr);
    EXPECT_EQ(manager->KeyMetadataFor(WitnessV0KeyHash{ChildKey(3).GetPubKey()}), nullptr);
}

/** A PSBT spending the given outputs, each as a witness UTXO, to the given scripts. */
PartiallySignedTransaction Psbt(const std::vector<CTxOut>& spent, const std::vector<CScript>& outputs)
{
    CMutableTransaction tx;
    for (unsigned char i = 0; i < spent.size(); ++i) tx.vin.emplace_back(Outpoint(i + 1));
    for (const CScript& script : outputs) tx.vout.emplace_back(1'000, script);
    // The PSBT's input and output lists are sized from the transaction, so it has to be complete
    // before this line.
    PartiallySignedTransaction psbt{tx};
    for (size_t i = 0; i < spent.size(); ++i) psbt.inputs[i].witness_utxo = spent[i];
    return psbt;
}

TEST_F(DescriptorSigningTest, FillingWithoutSigningAddsKeyPathsAndCountsEveryInput)
{
    auto manager{Manager("wpkh(X/0/*)")};
    auto nested{Manager("sh(wpkh(X/1/*))")};
    const CScript nested_script{GetScriptForDestination(ScriptHash{P2wpkh(ChildKey(0, 1))})};
    ASSERT_TRUE(nested->IsMine(nested_script));
    PartiallySignedTransaction psbt{Psbt({{10'000, P2wpkh(ChildKey(0))}, {20'000, P2wpkh(ChildKey(1))}},
                                         {nested_script, CScript{} << OP_TRUE})};
    const PrecomputedTransactionData txdata{PrepareSigHashDataForPSBT(psbt)};

    int n_signed{-1};
    EXPECT_EQ(manager->FillPSBT(psbt, txdata, std::nullopt, /*sign=*/false, /*kep32derivs=*/true, &n_signed, /*finalize=*/true), std::nullopt);
    // With sign set to false the count is not a number of signatures: both inputs are counted
    // though neither gets one.
    EXPECT_EQ(n_signed, 2);
    for (uint32_t i = 0; i < 2; ++i) {
        EXPECT_TRUE(psbt.inputs[i].partial_sigs.empty());
        EXPECT_FALSE(psbt.inputs[i].IsSigned());
        const std::map<CPubKey, KeyOrigin> expected{{ChildKey(i).GetPubKey(), ChildOrigin(i)}};
        EXPECT_EQ(psbt.inputs[i].hd_keypaths, expected);
    }
    // The outputs belong to the other manager.
    EXPECT_TRUE(psbt.outputs[0].hd_keypaths.empty());

    // Inputs of another manager are passed over without an error. Without key paths requested, the
    // output gains its redeem script and nothing else; the second fill of the same PSBT then adds
    // m/1/0.
    EXPECT_EQ(nested->FillPSBT(psbt, txdata, std::nullopt, false, /*kep32derivs=*/false, nullptr, true), std::nullopt);
    EXPECT_FALSE(psbt.outputs[0].redeem_script.empty());
    EXPECT_TRUE(psbt.outputs[0].hd_keypaths.empty());
    EXPECT_EQ(nested->FillPSBT(psbt, txdata, std::nullopt, false, /*kep32derivs=*/true, nullptr, true), std::nullopt);
    const std::map<CPubKey, KeyOrigin> expected{{ChildKey(0, 1).GetPubKey(), ChildOrigin(0, 1)}};
    EXPECT_EQ(psbt.outputs[0].hd_keypaths, expected);
    EXPECT_TRUE(psbt.outputs[1].redeem_script.empty());
    EXPECT_TRUE(psbt.outputs[1].hd_keypaths.empty());
}

TEST_F(DescriptorSigningTest, SigningSkipsFinalInputsAndFinalises)
{
    auto manager{Manager("wpkh(X/0/*)")};
    const std::vector<CTxOut> spent{{10'000, P2wpkh(ChildKey(0))}, {20'000, P2wpkh(ChildKey(1))}};
    PartiallySignedTransaction psbt{Psbt(spent, {CScript{} << OP_TRUE})};
    // A non-empty final witness marks input 0 as finished. Its content could not pass
    // verification, so it would be noticeable if the fill replaced it. The fill must leave it as
    // it is, add no key paths and not count it, which gives 1 and not 2.
    psbt.inputs[0].final_script_witness.stack = {{0x01}};
    const PSBTInput final_before{psbt.inputs[0]};
    const PrecomputedTransactionData txdata{PrepareSigHashDataForPSBT(psbt)};

    int n_signed{-1};
    EXPECT_EQ(manager->FillPSBT(psbt, txdata, std::nullopt, /*sign=*/true, false, &n_signed, /*finalize=*/true), std::nullopt);
    EXPECT_EQ(n_signed, 1);
    EXPECT_EQ(psbt.inputs[0].final_script_witness.stack, final_before.final_script_witness.stack);
    EXPECT_TRUE(psbt.inputs[0].hd_keypaths.empty());
    ASSERT_TRUE(psbt.inputs[1].IsSigned());

    CMutableTransaction tx{*psbt.tx};
    // Input 0 can go without its witness here, since the signature of input 1 does not commit to
    // the witnesses of other inputs.
    tx.vin[1].scriptWitness = psbt.inputs[1].final_script_witness;
    EXPECT_TRUE(Verifies(tx, 1, spent));
}

TEST_F(DescriptorSigningTest, ABrokenPreviousTransactionStopsTheFill)
{
    auto manager{Manager("wpkh(X/0/*)")};
    PartiallySignedTransaction psbt{Psbt({{10'000, P2wpkh(ChildKey(0))}, {}, {30'000, P2wpkh(ChildKey(2))}}, {P2wpkh(ChildKey(1))})};
    CMutableTransaction previous;
    previous.vout.emplace_back(20'000, P2wpkh(ChildKey(1)));
    psbt.inputs[1].witness_utxo = CTxOut{};
    psbt.inputs[1].non_witness_utxo = MakeTransactionRef(std::move(previous));
    // The hash matches the attached transaction, but that has a single output, at index 0, so
    // index 1 points past its end.
    psbt.tx->vin[1].prevout = COutPoint{psbt.inputs[1].non_witness_utxo->GetHash(), 1};
    const PrecomputedTransactionData txdata{PrepareSigHashDataForPSBT(psbt)};

    int n_signed{-1};
    EXPECT_EQ(manager->FillPSBT(psbt, txdata, std::nullopt, false, /*kep32derivs=*/true, &n_signed, true), common::PSBTError::MISSING_INPUTS);
    // Inputs are handled in order and the work done before the error remains: input 0 is counted
    // and has its key path. Input 2 and the output belong to the manager too, but are not reached.
    // A caller that gets an error may thus hold a partly filled PSBT.
    EXPECT_EQ(n_signed, 1);
    EXPECT_FALSE(psbt.inputs[0].hd_keypaths.empty());
    EXPECT_TRUE(psbt.inputs[2].hd_keypaths.empty());
    EXPECT_TRUE(psbt.outputs[0].hd_keypaths.empty());
}

TEST_F(DescriptorSigningTest, AnUnservedScriptIsSignedThroughTheKeysItsInputNames)
{
    auto manager{Manager("wpkh(X/0/*)")};
    const CKey key{ChildKey(1)};
    // The legacy form of a served key: not one of the manager's scripts.
    const std::vector<CTxOut> spent{{10'000, GetScriptForDestination(PKHash{key.GetPubKey()})}};
    for (const bool names_the_key : {false, true}) {
        PartiallySignedTransaction psbt{Psbt(spent, {CScript{} << OP_TRUE})};
        CMutableTransaction previous;
        previous.vout.push_back(spent[0]);
        psbt.inputs[0].witness_utxo = CTxOut{};
        // A legacy input is signed against its full previous transaction, as a legacy signature
        // does not commit to the amount. The prevout is then set to that transaction's hash, which
        // must match.
        psbt.inputs[0].non_witness_utxo = MakeTransactionRef(std::move(previous));
        psbt.tx->vin[0].prevout = COutPoint{psbt.inputs[0].non_witness_utxo->GetHash(), 0};
        // The public key in hd_keypaths is what leads the manager to its private key, as the
        // script lookup finds nothing. Without it the fill still reports no error, but the input
        // stays unsigned and the count is 0.
        if (names_the_key) psbt.inputs[0].hd_keypaths.emplace(key.GetPubKey(), ChildOrigin(1));
        const PrecomputedTransactionData txdata{PrepareSigHashDataForPSBT(psbt)};

        int n_signed{-1};
        EXPECT_EQ(manager->FillPSBT(psbt, txdata, std::nullopt, true, false, &n_signed, /*finalize=*/true), std::nullopt);
        EXPECT_EQ(psbt.inputs[0].IsSigned(), names_the_key);
        EXPECT_EQ(n_signed, names_the_key ? 1 : 0);
        if (!names_the_key) continue;
        CMutableTransaction tx{*psbt.tx};
        // A legacy spend carries its signature and public key in scriptSig, so that field is
        // copied and not the witness.
        tx.vin[0].scriptSig = psbt.inputs[0].final_script_sig;
        EXPECT_TRUE(Verifies(tx, 0, spent));
    }
}

} // namespace
} // namespace wallet
