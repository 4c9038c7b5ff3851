// Signing with the wallet over a real SQLite descriptor wallet: transactions from the wallet's own
// records, PSBTs, messages by key hash, and showing an address on the test signer program.
#include <wallet/wallet.h>

#include <coins.h>
#include <common/args.h>
#include <common/signmessage.h>
#include <key_io.h>
#include <psbt.h>
#include <test/util/descriptor_wallet_test.h>
#include <test/util/error_text.h>
#include <wallet/external_signer_scriptpubkeyman.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace wallet {
namespace {

/** Signs nothing; writes down the coins it was given. */
class CoinRecordingManager : public ScriptPubKeyMan
{
public:
    using ScriptPubKeyMan::ScriptPubKeyMan;
    // Called by the wallet with the coins it looked up for the inputs. Returning false lets
    // CWallet::SignTx end as unsigned after asking this manager.
    bool SignTx(CMutableTransaction&, const std::map<COutPoint, Coin>& coins, int, std::map<int, bilingual_str>&) const override
    {
        seen = coins;
        return false;
    }
    // Mutable because SignTx is const and because the test clears it through a const reference.
    // Empty after a clear means the manager was not called or was given no coins.
    mutable std::map<COutPoint, Coin> seen;
};

/** Fills nothing; answers with its count, or its error, and counts the calls. */
class ScriptedPsbtManager : public ScriptPubKeyMan
{
public:
    // The id byte is repeated to fill 32 bytes, so id 1 gives the same uint256 the test registers
    // the manager under.
    ScriptedPsbtManager(WalletStorage& storage, unsigned char id, int count, std::optional<common::PSBTError> error)
        : ScriptPubKeyMan{storage}, m_id{std::vector<unsigned char>(32, id)}, m_count{count}, m_error{error} {}
    uint256 Id() const override { return m_id; }
    std::optional<common::PSBTError> FillPSBT(PartiallySignedTransaction&, const PrecomputedTransactionData&, std::optional<int>, bool, bool,
                                              int* n_signed, bool) const override
    {
        ++calls;
        // The count is written even when an error is returned, which lets a test see whether the
        // wallet adds up counts from a failed call.
        if (n_signed) *n_signed = m_count;
        return m_error;
    }
    mutable int calls{0};

private:
    const uint256 m_id;
    const int m_count;
    const std::optional<common::PSBTError> m_error;
};

const uint256 SOME_BLOCK{std::vector<unsigned char>(32, 0xb1)};

COutPoint Foreign(unsigned char n) { return COutPoint{Txid::FromUint256(uint256{std::vector<unsigned char>(32, n)}), 0}; }

// Builds the records and spending transactions the tests share. Record puts the payment at output
// 0 and a filler at output 1, NewScript supplies the script of a newly handed out address, and
// Spending makes the unsigned transaction that refers to the records.
class WalletSigningTest : public DescriptorWalletTest
{
protected:
    /** A record paying amount to script, in the given state; coinbase makes it one. */
    const CWalletTx& Record(const CScript& script, const TxState& state, bool coinbase = false, CAmount amount = 50'000)
    {
        CMutableTransaction tx;
        tx.vin.resize(1);
        // A default prevout is null, and a single null input is what makes a transaction a
        // coinbase; other records need a non-null one. The counter moves twice per ordinary
        // record: the first spends Foreign(1) and has filler value 1, the second spends Foreign(3)
        // with filler value 3.
        if (!coinbase) tx.vin[0].prevout = Foreign(static_cast<unsigned char>(++m_records));
        tx.vout.emplace_back(amount, script);
        // Distinct coinbases need distinct bytes.
        tx.vout.emplace_back(m_records++, CScript{} << OP_RETURN);
        CWalletTx* wtx{wallet->AddToWallet(MakeTransactionRef(tx), state)};
        EXPECT_NE(wtx, nullptr);
        return *wtx;
    }

    CScript NewScript(DescriptorScriptPubKeyMan& spk_man, OutputType type)
    {
        std::lock_guard lock{wallet->cs_wallet};
        const auto dest{spk_man.GetNewDestination(type)};
        EXPECT_TRUE(dest);
        return GetScriptForDestination(*dest);
    }

    // Inputs keep the order of outpoints, and equal arguments give an equal result, so a test can
    // build a second copy to compare against.
    static CMutableTransaction Spending(const std::vector<COutPoint>& outpoints)
    {
        CMutableTransaction tx;
        for (const COutPoint& outpoint : outpoints) tx.vin.emplace_back(outpoint);
        tx.vout.emplace_back(10'000, CScript{} << OP_TRUE);
        return tx;
    }

    int m_records{0};
};

TEST_F(WalletSigningTest, SignTxTakesItsCoinsFromTheRecords)
{
    auto recorder{std::make_unique<CoinRecordingManager>(*wallet)};
    const CoinRecordingManager& recording{*recorder};
    const CScript script{CScript{} << OP_TRUE};
    std::lock_guard lock{wallet->cs_wallet};
    wallet->RegisterScriptPubKeyMan(SOME_BLOCK, std::move(recorder));
    const CWalletTx& confirmed{Record(script, TxStateConfirmed{SOME_BLOCK, 7, 0})};
    const CWalletTx& in_mempool{Record(script, TxStateInMempool{})};
    const CWalletTx& coinbase{Record(script, TxStateConfirmed{SOME_BLOCK, 9, 0}, /*coinbase=*/true)};

    CMutableTransaction tx{Spending({{confirmed.GetHash(), 0}, {in_mempool.GetHash(), 0}, {coinbase.GetHash(), 0}})};
    EXPECT_FALSE(wallet->SignTx(tx));
    ASSERT_EQ(recording.seen.size(), 3u);
    struct Expected {
        const CWalletTx& wtx;
        // Confirmed records give their block height, 7 and 9; the one in the mempool has no block
        // and gives 0.
        uint32_t height;
        bool coinbase;
    };
    for (const Expected& e : {Expected{confirmed, 7, false}, Expected{in_mempool, 0, false}, Expected{coinbase, 9, true}}) {
        const Coin& coin{recording.seen.at(COutPoint{e.wtx.GetHash(), 0})};
        EXPECT_EQ(coin.nHeight, e.height);
        EXPECT_EQ(coin.fCoinBase, e.coinbase);
        EXPECT_EQ(coin.out, e.wtx.tx->vout[0]);
    }

    // An input the records do not know, or past a record's outputs, signs nothing at all.
    recording.seen.clear();
    // The two cases fail for different reasons: no record with that txid, and a known record whose
    // outputs are just 0 and 1. The recorder stays empty, so the wallet gives up before it asks a
    // manager.
    for (const COutPoint& unknown : {Foreign(0xee), COutPoint{confirmed.GetHash(), 2}}) {
        CMutableTransaction untouched{Spending({{confirmed.GetHash(), 0}, unknown})};
        EXPECT_FALSE(wallet->SignTx(untouched));
        EXPECT_TRUE(recording.seen.empty());
        // The witness hash covers the witnesses, which a txid leaves out, so equality shows that
        // no signature data was added.
        EXPECT_EQ(CTransaction{untouched}.GetWitnessHash(), CTransaction{Spending({{confirmed.GetHash(), 0}, unknown})}.GetWitnessHash());
    }
}

TEST_F(WalletSigningTest, AForeignInputLeavesTheTransactionIncompleteWithTheWalletsSignature)
{
    auto& receive{Add(Receive())};
    const CWalletTx& owned{Record(NewScript(receive, OutputType::BECH32), TxStateInMempool{})};
    std::lock_guard lock{wallet->cs_wallet};

    CMutableTransaction alone{Spending({{owned.GetHash(), 0}})};
    EXPECT_TRUE(wallet->SignTx(alone));

    // The wallet has this record and so knows the coin, but the random key is not in it. That
    // differs from an unknown outpoint, for which nothing at all would be signed.
    const CWalletTx& foreign_record{Record(GetScriptForDestination(WitnessV0KeyHash{GenerateRandomKey().GetPubKey()}), TxStateInMempool{})};
    CMutableTransaction mixed{Spending({{owned.GetHash(), 0}, {foreign_record.GetHash(), 0}})};
    EXPECT_FALSE(wallet->SignTx(mixed));
    EXPECT_FALSE(mixed.vin[0].scriptWitness.IsNull());
    EXPECT_TRUE(mixed.vin[1].scriptWitness.IsNull());
}

TEST_F(WalletSigningTest, FillPsbtAddsRecordsOnlyWhereNeededAndSignsToCompletion)
{
    auto& receive{Add(Receive())};
    const CWalletTx& first{Record(NewScript(receive, OutputType::BECH32), TxStateInMempool{})};
    const CWalletTx& second{Record(NewScript(receive, OutputType::BECH32), TxStateInMempool{})};
    const CWalletTx& third{Record(NewScript(receive, OutputType::BECH32), TxStateInMempool{})};

    PartiallySignedTransaction psbt{Spending({{first.GetHash(), 0}, {second.GetHash(), 0}, {third.GetHash(), 0}, Foreign(0xf0)})};
    // A final witness marks the input as signed, and a signed input must not be given a previous
    // transaction.
    psbt.inputs[1].final_script_witness.stack = {{0x01}};
    // Equal content in a separate object. CTransactionRef compares by pointer, so the later check
    // can tell the existing copy from the record's own.
    const CTransactionRef own_copy{MakeTransactionRef(CMutableTransaction{*third.tx})};
    psbt.inputs[2].non_witness_utxo = own_copy;

    bool complete{true};
    size_t n_signed{99};
    EXPECT_EQ(wallet->FillPSBT(psbt, complete, std::nullopt, /*sign=*/false, false, &n_signed, /*finalize=*/false), std::nullopt);
    EXPECT_FALSE(complete);
    EXPECT_EQ(psbt.inputs[0].non_witness_utxo, first.tx);
    EXPECT_EQ(psbt.inputs[1].non_witness_utxo, nullptr);
    EXPECT_EQ(psbt.inputs[2].non_witness_utxo, own_copy);
    EXPECT_EQ(psbt.inputs[3].non_witness_utxo, nullptr);

    // Every input the wallet can sign is signed, yet the foreign one keeps it incomplete.
    PartiallySignedTransaction signable{Spending({{first.GetHash(), 0}, {second.GetHash(), 0}, Foreign(0xf0)})};
    EXPECT_EQ(wallet->FillPSBT(signable, complete, std::nullopt, /*sign=*/true, false, &n_signed, /*finalize=*/true), std::nullopt);
    EXPECT_FALSE(complete);
    EXPECT_TRUE(signable.inputs[0].IsSigned());
    EXPECT_TRUE(signable.inputs[1].IsSigned());

    PartiallySignedTransaction own_only{Spending({{first.GetHash(), 0}, {second.GetHash(), 0}})};
    complete = false;
    EXPECT_EQ(wallet->FillPSBT(own_only, complete, std::nullopt, true, false, nullptr, true), std::nullopt);
    EXPECT_TRUE(complete);
}

TEST_F(WalletSigningTest, FillPsbtDropsPreviousTransactionsOnlyForWitnessV1Spends)
{
    auto& receive{Add(Receive())};
    auto& taproot{Add(Taproot())};
    for (const bool v1 : {false, true}) {
        SCOPED_TRACE(v1);
        const CWalletTx& record{v1 ? Record(NewScript(taproot, OutputType::BECH32M), TxStateInMempool{})
                                   : Record(NewScript(receive, OutputType::BECH32), TxStateInMempool{})};
        PartiallySignedTransaction psbt{Spending({{record.GetHash(), 0}})};
        psbt.inputs[0].witness_utxo = record.tx->vout[0];
        bool complete{false};
        EXPECT_EQ(wallet->FillPSBT(psbt, complete, std::nullopt, /*sign=*/true, false, nullptr, true), std::nullopt);
        EXPECT_TRUE(complete);
        // Holds in both passes only if the transaction is dropped for taproot and kept for version
        // 0. Taproot signatures commit to the amounts of all spent outputs, so the signer does not
        // need the full previous transaction.
        EXPECT_EQ(psbt.inputs[0].non_witness_utxo == nullptr, v1);
    }
}

TEST_F(WalletSigningTest, FillPsbtSumsTheManagersCountsAndStopsAtTheFirstError)
{
    PartiallySignedTransaction psbt{Spending({Foreign(1)})};
    bool complete{false};
    size_t n_signed{0};
    {
        std::lock_guard lock{wallet->cs_wallet};
        // The counts are 2 and 3 without an error, so the total written to n_signed must be 5.
        wallet->RegisterScriptPubKeyMan(uint256{std::vector<unsigned char>(32, 1)}, std::make_unique<ScriptedPsbtManager>(*wallet, 1, 2, std::nullopt));
        wallet->RegisterScriptPubKeyMan(uint256{std::vector<unsigned char>(32, 2)}, std::make_unique<ScriptedPsbtManager>(*wallet, 2, 3, std::nullopt));
    }
    EXPECT_EQ(wallet->FillPSBT(psbt, complete, std::nullopt, true, false, &n_signed, true), std::nullopt);
    EXPECT_EQ(n_signed, 5u);
    EXPECT_EQ(wallet->FillPSBT(psbt, complete, std::nullopt, true, false, nullptr, true), std::nullopt);

    // Two refusing managers: the one first in the set's order answers, the other is never asked.
    auto fresh{fx.MakeWallet("errors")};
    fresh->InitWalletFlags(WALLET_FLAG_DESCRIPTORS);
    std::vector<const ScriptedPsbtManager*> managers;
    {
        std::lock_guard lock{fresh->cs_wallet};
        for (const auto& [id, error] : {std::pair{1, common::PSBTError::SIGHASH_MISMATCH}, std::pair{2, common::PSBTError::MISSING_INPUTS}}) {
            auto spk_man{std::make_unique<ScriptedPsbtManager>(*fresh, id, 1, error)};
            managers.push_back(spk_man.get());
            // Read before the move, because within one call the argument that moves spk_man could
            // be evaluated before Id().
            const uint256 spk_id{spk_man->Id()};
            fresh->RegisterScriptPubKeyMan(spk_id, std::move(spk_man));
        }
    }
    // The set orders managers by address, which can change from run to run, so the test works out
    // who comes first instead of relying on registration order.
    const ScriptedPsbtManager* asked_first{std::min(managers[0], managers[1])};
    const ScriptedPsbtManager* asked_second{std::max(managers[0], managers[1])};
    // An error must leave complete as it was; starting from true makes a stray write of false
    // visible.
    complete = true;
    const auto error{fresh->FillPSBT(psbt, complete, std::nullopt, true, false, &n_signed, true)};
    EXPECT_EQ(error, asked_first == managers[0] ? common::PSBTError::SIGHASH_MISMATCH : common::PSBTError::MISSING_INPUTS);
    EXPECT_EQ(asked_first->calls, 1);
    EXPECT_EQ(asked_second->calls, 0);
    EXPECT_TRUE(complete);
    // n_signed still held 5 from the first call above, and the manager asked reported 1 along with
    // its error. Zero shows that the old total is discarded and the failed call's count is not
    // added.
    EXPECT_EQ(n_signed, 0u);
}

TEST_F(WalletSigningTest, MessagesAreSignedForAKeyHashHeldOnlyAsAWitnessKeyHash)
{
    auto& receive{Add(Receive())};
    const CScript script{NewScript(receive, OutputType::BECH32)};
    CTxDestination dest;
    ASSERT_TRUE(ExtractDestination(script, dest));
    // Both types wrap the same 20-byte hash of the public key, so a signature requested for a
    // PKHash can be found through a witness script.
    const PKHash key_hash{uint160{std::get<WitnessV0KeyHash>(dest)}};
    std::optional<CKey> key;
    {
        std::lock_guard lock{wallet->cs_wallet};
        const std::unique_ptr<FlatSigningProvider> provider{receive.SigningProviderForScript(script, /*include_private=*/true)};
        ASSERT_TRUE(provider);
        CKey found;
        if (provider->GetKey(ToKeyID(key_hash), found)) key = found;
    }
    ASSERT_TRUE(key);
    std::string expected;
    // Built directly from the key as the reference. Comparing strings works because signing is
    // deterministic for the same key and message.
    ASSERT_TRUE(SignMessageWithKey(*key, "a message", expected));

    std::string signature;
    EXPECT_EQ(wallet->SignMessageByKeyHash("a message", key_hash, signature), MessageSigningResult::Ok);
    EXPECT_EQ(signature, expected);
    EXPECT_EQ(wallet->SignMessageByKeyHash("a message", PKHash{uint160{std::vector<unsigned char>(20, 0x77)}}, signature),
              MessageSigningResult::PrivateKeyUnavailable);
}

class WalletDisplayAddressTest : public WalletSigningTest
{
protected:
    void SetUp() override
    {
        globalArgs.ForceSetOption("-signer", "/usr/bin/python3 " + std::string{ZELTAR_TEST_DATA_DIR} + "/test_signer.py");
    }
    // The environment variable and the forced setting belong to the process, not to the fixture,
    // and would reach later tests. Erasing an already erased setting does nothing, so the test may
    // remove it itself.
    void TearDown() override
    {
        unsetenv("ZELTAR_TEST_SIGNER_ADDRESS");
        globalArgs.WithSettingsStore([](common::SettingsStore& store) { store.forced_values.erase("signer"); });
    }
};

TEST_F(WalletDisplayAddressTest, OnlyAnExternalSignerManagerShowsTheAddress)
{
    auto& receive{Add(Receive())};
    CTxDestination plain;
    ASSERT_TRUE(ExtractDestination(NewScript(receive, OutputType::BECH32), plain));
    // A device's descriptor: public keys only.
    auto& signer{Add<ExternalSignerScriptPubKeyMan>("tr(" + EncodeExtPubKey(m_master.Neuter()) + "/0/*)", 5, /*with_keys=*/false)};
    // Beside the wallet's private keys the device's range holds none and hands out no address: any
    // of its scripts serves.
    const auto signer_scripts{signer.ScriptPubKeys()};
    ASSERT_FALSE(signer_scripts.empty());
    CTxDestination shown;
    ASSERT_TRUE(ExtractDestination(*signer_scripts.begin(), shown));

    std::lock_guard lock{wallet->cs_wallet};
    // This address does belong to the wallet, but to an ordinary descriptor manager, which is
    // passed over; the error is the general one about a missing manager.
    const auto none{wallet->DisplayAddressOnSigner(plain)};
    ASSERT_FALSE(none);
    EXPECT_EQ(util::ErrorString(none).original, "There is no ScriptPubKeyManager for this address");

    setenv("ZELTAR_TEST_SIGNER_ADDRESS", EncodeDestination(shown).c_str(), 1);
    EXPECT_TRUE(wallet->DisplayAddressOnSigner(shown));
    // The signer program now answers with another address than the one requested, and the message
    // names the one echoed.
    setenv("ZELTAR_TEST_SIGNER_ADDRESS", EncodeDestination(plain).c_str(), 1);
    const auto other{wallet->DisplayAddressOnSigner(shown)};
    ASSERT_FALSE(other);
    EXPECT_EQ(util::ErrorString(other).original, "Signer echoed unexpected address " + EncodeDestination(plain));

    globalArgs.WithSettingsStore([](common::SettingsStore& store) { store.forced_values.erase("signer"); });
    // The expected text is taken from GetExternalSigner itself, so rewording that message does not
    // break the test.
    EXPECT_EQ(ErrorText([&] { (void)wallet->DisplayAddressOnSigner(shown); }), util::ErrorString(ExternalSignerScriptPubKeyMan::GetExternalSigner()).original);
}

} // namespace
} // namespace wallet
