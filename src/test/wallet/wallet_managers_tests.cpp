/*
 * Exercises the part of a wallet that registers script managers, finds those behind a script,
 * makes them active per address type and side, and draws addresses from them. Tests add managers
 * built from descriptors over one master key; their top-ups report scripts to the wallet, whose
 * lookups answer from those reports. ReceiveScript() derives the same scripts by plain key steps,
 * so the expected answers have a second source. Small manager subclasses count calls or give fixed
 * answers, switched-on database failures reach the error paths, and captured logs and signal
 * counters show the side effects. Code that reads or sets the wallet's maps directly holds its
 * lock.
 */
#include <wallet/wallet.h>

#include <key_io.h>
#include <script/descriptor.h>
#include <script/signature_data.h>
#include <test/util/descriptor_wallet_test.h>
#include <test/util/file_helpers.h>
#include <test/util/log_capture.h>
#include <test/util/wallet_fixture.h>
#include <wallet/external_signer_scriptpubkeyman.h>
#include <wallet/walletdb.h>
#include <wallet/walletutil.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace wallet {
namespace {

// No descriptor used here has this id, so a lookup by it misses unless a test registers a manager
// under it. It also stands in as the hash of an unknown transaction.
const uint256 UNKNOWN_ID{*uint256::FromHex("00000000000000000000000000000000000000000000000000000000000000a1")};
const uint160 SOME_HASH160{std::vector<unsigned char>(20, 0xa1)};

/** Counts the top-ups it is asked for; the top-up itself is the real one. */
class CountingManager : public DescriptorScriptPubKeyMan
{
public:
    using DescriptorScriptPubKeyMan::DescriptorScriptPubKeyMan;
    bool TopUp(unsigned int size = 0) override
    {
        // Counted before the real call, so a top-up that fails is counted as well. The test with
        // failing managers relies on this.
        ++top_ups;
        return DescriptorScriptPubKeyMan::TopUp(size);
    }
    // Tests set this back to 0 after their setup, so that only the measured call shows.
    int top_ups{0};
};

/** Records what the wallet asks it about a script; ownership is the real answer. */
class RecordingManager : public DescriptorScriptPubKeyMan
{
public:
    using DescriptorScriptPubKeyMan::DescriptorScriptPubKeyMan;
    bool IsMine(const CScript& script) const override
    {
        ++ownership_asked;
        return DescriptorScriptPubKeyMan::IsMine(script);
    }
    // Claims any script it is asked about. Setting the witness flag leaves a mark by which the
    // test sees that the caller's own signature data got here.
    bool CanProvideScript(const CScript&, SignatureData& sigdata) const override
    {
        ++provide_asked;
        sigdata.witness = true;
        return true;
    }
    std::unique_ptr<SigningProvider> SolvingProviderFor(const CScript&) const override
    {
        // The provider carries one blank entry whatever the script is, so the answer does not
        // depend on keys the manager holds.
        auto provider{std::make_unique<FlatSigningProvider>()};
        provider->pubkeys.emplace(CKeyID{}, CPubKey{});
        return provider;
    }
    // Mutable because the overridden methods that count are const.
    mutable int ownership_asked{0};
    mutable int provide_asked{0};
};

/** A manager of no descriptor kind, for the paths that refuse one. */
class PlainManager : public ScriptPubKeyMan
{
public:
    using ScriptPubKeyMan::ScriptPubKeyMan;
};

// Turns an exception into its text for comparison. Only types derived from std::exception are
// caught; anything else passes through to the test.
std::string ThrownMessage(const std::function<void()>& fn)
{
    try {
        fn();
    } catch (const std::exception& e) {
        return e.what();
    }
    // A call that does not throw gives this text, which then shows up in the failed comparison.
    return "(no exception)";
}

std::optional<uint256> StoredActiveId(CWallet& wallet, OutputType type, bool internal)
{
    uint256 id;
    // Each side has its own record name and the type is stored as one byte, so every pair of side
    // and type has a separate record.
    const auto key{std::make_pair(internal ? DBKeys::ACTIVEINTERNALSPK : DBKeys::ACTIVEEXTERNALSPK, static_cast<uint8_t>(type))};
    // A missing record becomes nullopt, which keeps it apart from a stored id of any value.
    if (!wallet.Database().MakeBatch()->Read(key, id)) return std::nullopt;
    return id;
}

class WalletManagersTest : public DescriptorWalletTest
{
protected:
    /** Hardened steps need the private key, which the manager is then not given. */
    std::string Keyless() const { return "wpkh(" + EncodeExtKey(m_master) + "/84h/1h/1h/0/*h)"; }

    /** The scripts of Receive() from the account's public key: derivable without any private key. */
    std::string WatchedReceive() const
    {
        CExtKey account{m_master};
        for (const uint32_t step : {0x80000000u | 84, 0x80000000u | 1, 0x80000000u}) {
            CExtKey child;
            EXPECT_TRUE(account.Derive(child, step));
            account = child;
        }
        return "wpkh(" + EncodeExtPubKey(account.Neuter()) + "/0/*)";
    }

    /** The receiving script of an index, by plain key derivation. */
    CScript ReceiveScript(uint32_t index) const
    {
        CExtKey key{m_master};
        // The path is 84h/1h/0h/0/index: three hardened steps, then the receiving branch, then the
        // index itself.
        for (const uint32_t step : {0x80000000u | 84, 0x80000000u | 1, 0x80000000u, 0u, index}) {
            CExtKey child;
            EXPECT_TRUE(key.Derive(child, step));
            key = child;
        }
        return GetScriptForDestination(WitnessV0KeyHash{key.key.GetPubKey()});
    }
};

TEST_F(WalletManagersTest, CacheAnswersOwnershipOfScriptsOutputsDestinationsAndTransactions)
{
    auto& receive{Add(Receive())};
    auto& taproot{Add(Taproot())};
    std::lock_guard lock{wallet->cs_wallet};

    // The default pool of Add() covers indexes 0 to 4, which is why index 4 is owned and index 5
    // is not further down.
    EXPECT_EQ(receive.ScriptPubKeys().size(), 5u);
    for (auto* spk_man : {static_cast<DescriptorScriptPubKeyMan*>(&receive), static_cast<DescriptorScriptPubKeyMan*>(&taproot)}) {
        for (const CScript& script : spk_man->ScriptPubKeys()) {
            // Exactly one manager per script: the two descriptors produce no script in common, and
            // neither may be listed for the other's.
            EXPECT_EQ(wallet->ScriptPubKeyMansForScript(script), std::set<ScriptPubKeyMan*>{spk_man});
            EXPECT_TRUE(wallet->IsMine(script));
            EXPECT_NE(wallet->SolvingDataForScript(script), nullptr);
        }
    }
    const CScript owned{ReceiveScript(4)};
    CTxDestination owned_dest;
    ASSERT_TRUE(ExtractDestination(owned, owned_dest));
    EXPECT_TRUE(wallet->IsMine(owned_dest));
    EXPECT_TRUE(wallet->IsMine(CTxOut{1000, owned}));
    SignatureData sigdata;
    // This overload also fills signature data. The provider must be able to solve the script, so
    // it is asked for the public key behind the hash in the address.
    const auto provider{wallet->SolvingDataForScript(owned, sigdata)};
    ASSERT_NE(provider, nullptr);
    CPubKey pubkey;
    EXPECT_TRUE(provider->GetPubKey(ToKeyID(std::get<WitnessV0KeyHash>(owned_dest)), pubkey));

    // Index 5 lies past the pool: the manager can derive it but has not reported it yet.
    const CScript later{ReceiveScript(5)};
    EXPECT_TRUE(wallet->ScriptPubKeyMansForScript(later).empty());
    EXPECT_FALSE(wallet->IsMine(later));
    EXPECT_EQ(wallet->SolvingDataForScript(later), nullptr);
    // A pool of 6 adds index 5. The manager reports it during the top-up, and the same question
    // now gets the opposite answer.
    ASSERT_TRUE(receive.TopUp(6));
    EXPECT_TRUE(wallet->IsMine(later));

    const CScript foreign{CScript{} << OP_TRUE};
    CMutableTransaction mtx;
    mtx.vout = {CTxOut{1, foreign}, CTxOut{2, foreign}};
    EXPECT_FALSE(wallet->IsMine(CTransaction{mtx}));
    // One owned output is enough to make the whole transaction the wallet's; the two foreign ones
    // before it gave false.
    mtx.vout.emplace_back(3, owned);
    const CTransactionRef tx{MakeTransactionRef(mtx)};
    EXPECT_TRUE(wallet->IsMine(*tx));

    // Put straight into the map, because the ownership of an outpoint is answered from the
    // transactions the wallet holds.
    wallet->mapWallet.emplace(std::piecewise_construct, std::forward_as_tuple(tx->GetHash()), std::forward_as_tuple(tx, TxStateInactive{}));
    // In turn: the owned third output, a foreign one, an index just past the three outputs, and a
    // transaction the wallet does not have. The last two must give false instead of reading out of
    // range or throwing.
    for (const auto& [outpoint, mine] : std::vector<std::pair<COutPoint, bool>>{
             {COutPoint{tx->GetHash(), 2}, true},
             {COutPoint{tx->GetHash(), 0}, false},
             {COutPoint{tx->GetHash(), 3}, false},
             {COutPoint{Txid::FromUint256(UNKNOWN_ID), 2}, false},
         }) {
        EXPECT_EQ(wallet->IsMine(outpoint), mine) << outpoint.n;
    }
}

TEST_F(WalletManagersTest, OnlyTheReportingManagersAreAskedInReportOrder)
{
    auto& first{Add<RecordingManager>(Receive())};
    // Yields the same scripts as the first manager but is written with the account's public key.
    // The descriptor text differs and so does the id, which lets both be registered at once.
    auto& second{Add<RecordingManager>(WatchedReceive())};
    auto& unreported{Add<RecordingManager>(Change())};
    ASSERT_NE(first.Id(), second.Id());
    const CScript script{ReceiveScript(3)};
    std::lock_guard lock{wallet->cs_wallet};
    // The map keeps managers in the order they reported, and that order decides who is asked
    // first. The set returned below is sorted by pointer and says nothing about it.
    ASSERT_EQ(wallet->m_managers_by_script.at(script), (CWallet::ScriptManagers{&first, &second}));
    EXPECT_EQ(wallet->ScriptPubKeyMansForScript(script), (std::set<ScriptPubKeyMan*>{&first, &second}));

    EXPECT_TRUE(wallet->IsMine(script));
    // The first manager said yes, so the second is not asked. The third reported other scripts and
    // is never a candidate.
    EXPECT_EQ(first.ownership_asked, 1);
    EXPECT_EQ(second.ownership_asked, 0);
    EXPECT_EQ(unreported.ownership_asked, 0);

    SignatureData sigdata;
    EXPECT_NE(wallet->SolvingDataForScript(script, sigdata), nullptr);
    EXPECT_TRUE(sigdata.witness);
    EXPECT_NE(wallet->SolvingDataForScript(script), nullptr);
    // Both overloads ask CanProvideScript() once, with or without signature data from the caller,
    // and stop at the first manager that agrees.
    EXPECT_EQ(first.provide_asked, 2);
    EXPECT_EQ(second.provide_asked, 0);
    // These managers would claim any script, yet index 5 was never reported, so none is asked and
    // the total stays at 2.
    EXPECT_EQ(wallet->SolvingDataForScript(ReceiveScript(5)), nullptr);
    EXPECT_EQ(first.provide_asked + second.provide_asked + unreported.provide_asked, 2);
}

TEST_F(WalletManagersTest, ScriptFilterKeepsEveryReportedScriptAcrossItsGrowth)
{
    auto& receive{Add(Receive())};
    // Witness programs, legacy hashes and short odd scripts, each told apart by its counter.
    const auto script_of{[](uint32_t i, unsigned char salt) {
        std::vector<unsigned char> program(32, salt);
        // The counter goes into the first four bytes, lowest byte first: 258 gives 2, 1, 0, 0. The
        // shape that keeps only 20 bytes therefore still has a distinct script for each counter.
        for (int byte = 0; byte < 4; ++byte) program[byte] = static_cast<unsigned char>(i >> (8 * byte));
        // The salt is part of all three shapes, so scripts made with different salts never
        // coincide, even for the same counter.
        switch (i % 3) {
        case 0: return CScript{} << OP_0 << std::vector<unsigned char>(program.begin(), program.begin() + 20);
        case 1: return CScript{} << OP_1 << program;
        default: return CScript{} << static_cast<int64_t>(i) << std::vector<unsigned char>{salt};
        }
    }};
    std::vector<CScript> reported;
    // Single top-ups up past the first rebuild, then one load-sized batch past the next.
    for (uint32_t i = 0; i < 5000; ++i) {
        reported.push_back(script_of(i, 0x5a));
        // The report is made by hand, without any derivation. The manager serves only as the one
        // to be listed for the script.
        wallet->OnScriptsToppedUp(std::span{&reported.back(), 1}, &receive);
    }
    std::vector<CScript> batch;
    // These 35000 scripts arrive in one call, so the filter must grow for a whole batch as well as
    // for single additions.
    for (uint32_t i = 5000; i < 40000; ++i) batch.push_back(script_of(i, 0x5a));
    wallet->OnScriptsToppedUp(batch, &receive);
    reported.insert(reported.end(), batch.begin(), batch.end());

    std::lock_guard lock{wallet->cs_wallet};
    size_t missing{0};
    // A filter may let a foreign script through but must not reject a reported one: a script lost
    // in a rebuild would make the wallet blind to its own coins. Each empty answer adds one.
    for (const CScript& script : reported) missing += wallet->ScriptPubKeyMansForScript(script).empty();
    EXPECT_EQ(missing, 0u);
    size_t passed{0};
    constexpr uint32_t FOREIGN{30000};
    for (uint32_t i = 0; i < FOREIGN; ++i) {
        // The other salt makes every one of these differ from all reported scripts.
        const CScript foreign{script_of(i, 0xc3)};
        // Passing the filter means only that the script may be owned, so IsMine() has to say no
        // either way. One in sixteen of 30000 is 1875, and the limit below is twice that, 3750.
        passed += wallet->MaybeOwnScript(foreign);
        EXPECT_FALSE(wallet->IsMine(foreign)) << i;
    }
    // At 16 bits a script or more, about one in sixteen foreign scripts gets to the table.
    EXPECT_LT(passed, FOREIGN / 8);
}

TEST_F(WalletManagersTest, CacheListsAManagerAgainWhenItReportsAgain)
{
    auto& receive{Add(Receive())};
    const CScript script{ReceiveScript(0)};
    WalletDescriptor updated{receive.GetWalletDescriptor()};
    // The descriptor is unchanged, but after the update the next top-up reports the scripts a
    // second time.
    ASSERT_TRUE(receive.UpdateDescriptor(updated));
    ASSERT_TRUE(receive.TopUp());
    std::lock_guard lock{wallet->cs_wallet};
    // Reports are appended without a search for duplicates, so the manager appears twice. Lookups
    // return a set and are not affected.
    EXPECT_EQ(wallet->m_managers_by_script.at(script), (CWallet::ScriptManagers{&receive, &receive}));
    EXPECT_EQ(wallet->ScriptPubKeyMansForScript(script).size(), 1u);
    EXPECT_TRUE(wallet->IsMine(script));
}

TEST_F(WalletManagersTest, RegistrationLowersTheBirthTimeAndRefusesATakenId)
{
    // The arguments after the descriptor are the pool size, whether the manager gets the keys, and
    // the creation time. The wallet's birth time may only go down: 100 later changes nothing, 100
    // earlier lowers it.
    Add(Receive(), 1, true, CREATION_TIME);
    EXPECT_EQ(wallet->m_birth_time.load(), CREATION_TIME);
    Add(Change(), 1, true, CREATION_TIME + 100);
    EXPECT_EQ(wallet->m_birth_time.load(), CREATION_TIME);
    Add(Taproot(), 1, true, CREATION_TIME - 100);
    EXPECT_EQ(wallet->m_birth_time.load(), CREATION_TIME - 100);

    std::lock_guard lock{wallet->cs_wallet};
    FlatSigningProvider keys;
    // The same descriptor gives the same id again, which is already taken by the first Add().
    const WalletDescriptor again{Parse(Receive(), keys)};
    ScriptPubKeyMan* registered{wallet->FindScriptPubKeyManById(again.id)};
    ASSERT_NE(registered, nullptr);
    EXPECT_THROW(wallet->RegisterScriptPubKeyMan(again.id, std::make_unique<DescriptorScriptPubKeyMan>(*wallet, again, 1)), NonFatalCheckError);
    // The first manager stays, so the cache entries naming it stay valid.
    EXPECT_EQ(wallet->FindScriptPubKeyManById(again.id), registered);
    EXPECT_EQ(wallet->AllScriptPubKeyMans().size(), 3u);
    EXPECT_EQ(wallet->FindScriptPubKeyManById(UNKNOWN_ID), nullptr);
}

TEST_F(WalletManagersTest, ActivationLogsMovesBetweenSidesAndRefusesUnknownIds)
{
    auto& receive{Add(Receive())};
    TempDir dir;
    LogCapture capture{dir.path() / "debug.log"};
    ASSERT_TRUE(capture.started());
    int emitted{0};
    // Disconnects when it leaves scope. It is declared after the counter and so is destroyed
    // before it, which keeps the captured reference valid.
    const kyxsignals::scoped_connection counting{wallet->NotifyCanGetAddressesChanged.connect([&] { ++emitted; })};
    std::lock_guard lock{wallet->cs_wallet};

    const std::string hex{receive.Id().ToString()};
    ASSERT_EQ(hex.size(), 64u);
    wallet->LoadActiveScriptPubKeyMan(receive.Id(), OutputType::BECH32, false);
    ASSERT_FALSE(capture.lines().empty());
    EXPECT_EQ(capture.lines().back(), "[w] Setting spkMan to active: id = " + hex + ", type = bech32, internal = false\n");
    EXPECT_EQ(wallet->m_external_spk_managers, (std::map<OutputType, ScriptPubKeyMan*>{{OutputType::BECH32, &receive}}));
    EXPECT_EQ(emitted, 1);

    // One manager cannot serve both sides of the same type: setting it as internal takes it out of
    // the external slot.
    wallet->LoadActiveScriptPubKeyMan(receive.Id(), OutputType::BECH32, true);
    EXPECT_EQ(capture.lines().back(), "[w] Setting spkMan to active: id = " + hex + ", type = bech32, internal = true\n");
    EXPECT_TRUE(wallet->m_external_spk_managers.empty());
    EXPECT_EQ(wallet->m_internal_spk_managers, (std::map<OutputType, ScriptPubKeyMan*>{{OutputType::BECH32, &receive}}));
    // The same manager for another type on the other side is another slot: both stay.
    wallet->LoadActiveScriptPubKeyMan(receive.Id(), OutputType::LEGACY, false);
    EXPECT_EQ(wallet->m_external_spk_managers.size(), 1u);
    EXPECT_EQ(wallet->m_internal_spk_managers.size(), 1u);
    // Three activations, three signals; the move between sides counts once, not as a removal and
    // an addition.
    EXPECT_EQ(emitted, 3);

    const auto external_before{wallet->m_external_spk_managers};
    const auto internal_before{wallet->m_internal_spk_managers};
    // The id is looked up with at(), and "map::at" is the text that libstdc++ gives the exception.
    EXPECT_EQ(ThrownMessage([&] { wallet->LoadActiveScriptPubKeyMan(UNKNOWN_ID, OutputType::BECH32M, false); }), "map::at");
    EXPECT_THROW(wallet->LoadActiveScriptPubKeyMan(UNKNOWN_ID, OutputType::BECH32M, false), std::out_of_range);
    // The line is logged before the lookup, so it appears even for an id that is then refused.
    EXPECT_EQ(capture.lines().back(), "[w] Setting spkMan to active: id = " + UNKNOWN_ID.ToString() + ", type = bech32m, internal = false\n");
    // The throw comes before either map is touched and before the signal, so a refused activation
    // leaves no trace but the log line.
    EXPECT_EQ(wallet->m_external_spk_managers, external_before);
    EXPECT_EQ(wallet->m_internal_spk_managers, internal_before);
    EXPECT_EQ(emitted, 3);
}

TEST_F(WalletManagersTest, ActivationRecordsSurviveReopeningAndAFailedWriteChangesNothing)
{
    auto& receive{Add(Receive())};
    auto& change{Add(Change())};
    // Copied because the managers belong to the wallet: once it is reset below, both references
    // dangle.
    const uint256 receive_id{receive.Id()}, change_id{change.Id()};
    {
        std::lock_guard lock{wallet->cs_wallet};
        WalletBatch batch{wallet->Database()};
        // One activation goes through the caller's batch and the other opens its own; both records
        // must be there after reopening.
        wallet->AddActiveScriptPubKeyManWithDb(batch, receive_id, OutputType::BECH32, false);
        wallet->ActivateScriptPubKeyMan(change_id, OutputType::BECH32, true);
    }
    // The old object goes first, so what is read next comes from the database and not from memory.
    wallet.reset();
    wallet = fx.MakeWallet("w");
    EXPECT_EQ(StoredActiveId(*wallet, OutputType::BECH32, false), receive_id);
    EXPECT_EQ(StoredActiveId(*wallet, OutputType::BECH32, true), change_id);
    // No bech32m manager was made active, so there is no record, which is different from a record
    // with an empty id.
    EXPECT_EQ(StoredActiveId(*wallet, OutputType::BECH32M, false), std::nullopt);

    // The flag is set on the new object before managers are added; activation asserts that the
    // wallet has it, as the death test shows.
    wallet->InitWalletFlags(WALLET_FLAG_DESCRIPTORS);
    auto& taproot{Add(Taproot())};
    WalletFixture::SetWritesFail(*wallet, true);
    std::lock_guard lock{wallet->cs_wallet};
    // Both ways in are tried and must fail with the same text, since one ends up in the other.
    for (const bool own_batch : {false, true}) {
        EXPECT_EQ(ThrownMessage([&] {
                      if (own_batch) return wallet->ActivateScriptPubKeyMan(taproot.Id(), OutputType::BECH32M, false);
                      WalletBatch batch{wallet->Database()};
                      wallet->AddActiveScriptPubKeyManWithDb(batch, taproot.Id(), OutputType::BECH32M, false);
                  }),
                  "AddActiveScriptPubKeyManWithDb: writing active ScriptPubKeyMan id failed");
        // The record is written before the map changes. In the other order a failed write would
        // leave a manager active that is no longer so after a restart.
        EXPECT_TRUE(wallet->m_external_spk_managers.empty());
    }
    WalletFixture::SetWritesFail(*wallet, false);
    EXPECT_EQ(StoredActiveId(*wallet, OutputType::BECH32M, false), std::nullopt);
}

TEST_F(WalletManagersTest, DeactivationOnlyOfTheActiveId)
{
    auto& receive{Add(Receive())};
    auto& taproot{Add(Taproot())};
    std::lock_guard lock{wallet->cs_wallet};
    wallet->ActivateScriptPubKeyMan(receive.Id(), OutputType::BECH32, false);
    TempDir dir;
    LogCapture capture{dir.path() / "debug.log"};
    ASSERT_TRUE(capture.started());
    int emitted{0};
    const kyxsignals::scoped_connection counting{wallet->NotifyCanGetAddressesChanged.connect([&] { ++emitted; })};

    // Another id, or the right id on the other side: nothing logged, written or erased.
    wallet->DeactivateScriptPubKeyMan(taproot.Id(), OutputType::BECH32, false);
    wallet->DeactivateScriptPubKeyMan(receive.Id(), OutputType::BECH32, true);
    EXPECT_EQ(capture.Count("Deactivate spkMan"), 0u);
    // The signal is sent for each call that returns normally, even when the id did not match and
    // nothing changed.
    EXPECT_EQ(emitted, 2);
    EXPECT_EQ(StoredActiveId(*wallet, OutputType::BECH32, false), receive.Id());
    EXPECT_EQ(wallet->m_external_spk_managers.size(), 1u);

    WalletFixture::SetWritesFail(*wallet, true);
    EXPECT_EQ(ThrownMessage([&] { wallet->DeactivateScriptPubKeyMan(receive.Id(), OutputType::BECH32, false); }),
              "DeactivateScriptPubKeyMan: erasing active ScriptPubKeyMan id failed");
    // Erasing the record comes before clearing the slot, so after a failure memory and database
    // still agree that the manager is active.
    EXPECT_EQ(wallet->m_external_spk_managers.at(OutputType::BECH32), &receive);
    WalletFixture::SetWritesFail(*wallet, false);
    EXPECT_EQ(StoredActiveId(*wallet, OutputType::BECH32, false), receive.Id());

    wallet->DeactivateScriptPubKeyMan(receive.Id(), OutputType::BECH32, false);
    EXPECT_EQ(capture.lines().back(), "[w] Deactivate spkMan: id = " + receive.Id().ToString() + ", type = bech32, internal = false\n");
    EXPECT_EQ(StoredActiveId(*wallet, OutputType::BECH32, false), std::nullopt);
    EXPECT_TRUE(wallet->m_external_spk_managers.empty());
    // Deactivation empties the slot only. The manager stays registered and its scripts still
    // belong to the wallet.
    EXPECT_EQ(wallet->FindScriptPubKeyManById(receive.Id()), &receive);
    EXPECT_TRUE(wallet->IsMine(ReceiveScript(0)));
    // The failed erase threw before the signal.
    EXPECT_EQ(emitted, 3);
}

TEST_F(WalletManagersTest, KindsKeysAndExtendedKeys)
{
    auto& receive{Add(Receive())};
    auto& change{Add(Change())};
    auto& taproot{Add(Taproot())};
    Activate(receive, OutputType::BECH32, false);
    Activate(change, OutputType::BECH32, true);
    std::lock_guard lock{wallet->cs_wallet};

    // Registered but in no slot, so it has no side: the answer is nullopt, not false.
    EXPECT_EQ(wallet->IsInternalScriptPubKeyMan(&taproot), std::nullopt);
    EXPECT_EQ(wallet->IsInternalScriptPubKeyMan(&change), true);
    EXPECT_EQ(wallet->IsInternalScriptPubKeyMan(&receive), false);
    EXPECT_TRUE(wallet->IsActiveManager(change));
    EXPECT_FALSE(wallet->IsActiveManager(taproot));

    // The reference is taken before the pointer moves into the wallet, which owns the manager from
    // then on.
    auto plain_owned{std::make_unique<PlainManager>(*wallet)};
    PlainManager& plain{*plain_owned};
    wallet->RegisterScriptPubKeyMan(UNKNOWN_ID, std::move(plain_owned));
    // Being active is checked before the kind of manager. The same manager gives nullopt here and
    // throws only once it has a slot.
    EXPECT_EQ(wallet->IsInternalScriptPubKeyMan(&plain), std::nullopt);
    wallet->LoadActiveScriptPubKeyMan(UNKNOWN_ID, OutputType::LEGACY, false);
    EXPECT_EQ(ThrownMessage([&] { wallet->IsInternalScriptPubKeyMan(&plain); }), "IsInternalScriptPubKeyMan: unexpected ScriptPubKeyMan type.");
    // The manager was registered under UNKNOWN_ID but is matched here by a default id, so
    // deactivation goes by the id the manager itself reports. The slot must be empty before the
    // erase below destroys the manager, or it would hold a dangling pointer.
    wallet->DeactivateScriptPubKeyMan(uint256{}, OutputType::LEGACY, false);
    EXPECT_FALSE(wallet->m_external_spk_managers.contains(OutputType::LEGACY));

    // Key lookups need every registered manager to be a descriptor manager.
    wallet->m_spk_managers.erase(UNKNOWN_ID);
    const std::optional<CKey> key{wallet->GetKey(m_master.key.GetPubKey().GetID())};
    ASSERT_TRUE(key);
    EXPECT_EQ(key->GetPubKey(), m_master.key.GetPubKey());
    // An id that no manager has a key for gives nullopt and does not throw.
    EXPECT_EQ(wallet->GetKey(CKeyID{SOME_HASH160}), std::nullopt);

    // Both active managers start from the same extended key: one entry.
    const std::set<CExtPubKey> xpubs{wallet->GetActiveHDPubKeys()};
    ASSERT_EQ(xpubs.size(), 1u);
    EXPECT_EQ(xpubs.begin()->pubkey, m_master.key.GetPubKey());
    Activate(taproot, OutputType::BECH32M, false);
    // The taproot descriptor is written with the same extended key, so a third active manager adds
    // no entry to the set.
    EXPECT_EQ(wallet->GetActiveHDPubKeys().size(), 1u);
}

TEST_F(WalletManagersTest, AttachedDescriptorsAreExternalSignerManagersExactlyInSignerWallets)
{
    for (const bool signer : {false, true}) {
        auto attaching{fx.MakeWallet(signer ? "signer" : "plain")};
        attaching->InitWalletFlags(WALLET_FLAG_DESCRIPTORS | (signer ? WALLET_FLAG_EXTERNAL_SIGNER : 0));
        // Set before the attachment, so that a top-up without a size makes 4 scripts and index 3
        // is the last one owned.
        attaching->m_address_pool_size = 4;
        std::lock_guard lock{attaching->cs_wallet};
        FlatSigningProvider keys;
        // The creation time lies 7 below the usual one, so the birth time checked below can only
        // come from this descriptor.
        const WalletDescriptor desc{Parse(WatchedReceive(), keys, CREATION_TIME - 7)};
        DescriptorScriptPubKeyMan& attached{attaching->AttachStoredDescriptor(desc.id, desc)};
        // Compared for equality, so it fails both when a signer wallet gets an ordinary manager
        // and when a plain wallet gets a signer one.
        EXPECT_EQ(dynamic_cast<ExternalSignerScriptPubKeyMan*>(&attached) != nullptr, signer);
        EXPECT_EQ(attaching->FindScriptPubKeyManById(desc.id), &attached);
        EXPECT_EQ(attaching->m_birth_time.load(), CREATION_TIME - 7);
        // Attaching registers the manager but puts it in no slot; activation is a separate step.
        EXPECT_TRUE(attaching->m_external_spk_managers.empty());
        // The wallet's pool size goes to the manager.
        ASSERT_TRUE(attached.TopUp());
        EXPECT_EQ(attached.UnusedPoolSize(), 4u);
        EXPECT_TRUE(attaching->IsMine(ReceiveScript(3)));
    }
}

TEST_F(WalletManagersTest, ActiveSetCoversBothSidesAndCountsAManagerOnce)
{
    // The three pool sizes differ, so a manager that is counted twice or left out changes the sum.
    auto& receive{Add<CountingManager>(Receive(), 10)};
    auto& change{Add<CountingManager>(Change(), 4)};
    auto& taproot{Add<CountingManager>(Taproot(), 3)};
    std::lock_guard lock{wallet->cs_wallet};
    EXPECT_TRUE(wallet->ActiveScriptPubKeyMans().empty());
    // One manager in every slot but two; activation would move it, so the maps are set directly.
    for (const OutputType type : OUTPUT_TYPES) {
        wallet->m_external_spk_managers[type] = &receive;
        wallet->m_internal_spk_managers[type] = &receive;
    }
    wallet->m_internal_spk_managers[OutputType::BECH32] = &change;
    wallet->m_external_spk_managers[OutputType::BECH32M] = &taproot;
    EXPECT_EQ(wallet->ActiveScriptPubKeyMans(), (std::set<ScriptPubKeyMan*>{&receive, &change, &taproot}));
    // The first manager fills many slots but counts once: 10 + 4 + 3 = 17.
    EXPECT_EQ(wallet->TotalKeyPoolSize(), 10u + 4u + 3u);

    for (auto* spk_man : {&receive, &change, &taproot}) spk_man->top_ups = 0;
    // Works on the set of distinct managers, so each gets one top-up however many slots it holds.
    EXPECT_TRUE(wallet->TopUpActiveKeyPools(12));
    for (auto* spk_man : {&receive, &change, &taproot}) EXPECT_EQ(spk_man->top_ups, 1);
    // All three pools are raised to 12, whatever size they started from, giving 36. Index 11 is
    // then the last receiving script.
    EXPECT_EQ(wallet->TotalKeyPoolSize(), 3u * 12u);
    EXPECT_TRUE(wallet->IsMine(ReceiveScript(11)));
}

TEST_F(WalletManagersTest, AFailingTopUpDoesNotStopTheOthers)
{
    // Two failing managers: whichever comes first in pointer order, another follows it.
    auto& keyless{Add<CountingManager>(Keyless(), 3, /*with_keys=*/false)};
    // The last step of the path is hardened, so no script can be derived without the private key,
    // which is withheld. It takes another slot than the first one, so both stay active.
    auto& keyless_too{Add<CountingManager>("tr(" + EncodeExtKey(m_master) + "/86h/1h/1h/0/*h)", 3, /*with_keys=*/false)};
    auto& receive{Add<CountingManager>(Receive(), 3)};
    // Without the key the pool is empty from the start; the failure is already there before the
    // measured top-up.
    EXPECT_EQ(keyless.UnusedPoolSize(), 0u);
    Activate(keyless, OutputType::BECH32, false);
    Activate(keyless_too, OutputType::BECH32M, false);
    Activate(receive, OutputType::BECH32, true);
    for (auto* spk_man : {&keyless, &keyless_too, &receive}) spk_man->top_ups = 0;

    // One failure makes the whole result false, though the third manager succeeds. The counters
    // below prove that nobody was skipped after a failure.
    EXPECT_FALSE(wallet->TopUpActiveKeyPools(8));
    for (auto* spk_man : {&keyless, &keyless_too, &receive}) EXPECT_EQ(spk_man->top_ups, 1);
    std::lock_guard lock{wallet->cs_wallet};
    EXPECT_EQ(receive.UnusedPoolSize(), 8u);
    // The manager that worked can be used at once: the address it hands out is already known to
    // the wallet.
    EXPECT_TRUE(wallet->IsMine(GetScriptForDestination(*receive.GetNewDestination(OutputType::BECH32))));
}

TEST_F(WalletManagersTest, AWalletWithoutManagers)
{
    int emitted{0};
    const kyxsignals::scoped_connection counting{wallet->NotifyCanGetAddressesChanged.connect([&] { ++emitted; })};
    wallet->ConnectScriptPubKeyManNotifiers();
    // With nobody to ask nothing can fail, so the result is true and no signal is sent.
    EXPECT_TRUE(wallet->TopUpActiveKeyPools());
    std::lock_guard lock{wallet->cs_wallet};
    EXPECT_EQ(wallet->TotalKeyPoolSize(), 0u);
    EXPECT_EQ(wallet->ReceiveKeyPoolSize(), 0u);
    EXPECT_TRUE(wallet->AllScriptPubKeyMans().empty());
    EXPECT_EQ(emitted, 0);
}

TEST_F(WalletManagersTest, NotifiersReachTheWallet)
{
    auto& receive{Add(Receive())};
    auto& inactive{Add(Taproot())};
    Activate(receive, OutputType::BECH32, false);
    int emitted{0};
    // Connected after the activation, whose own signal is therefore not counted.
    const kyxsignals::scoped_connection counting{wallet->NotifyCanGetAddressesChanged.connect([&] { ++emitted; })};

    // Before the connection a top-up reaches nobody.
    ASSERT_TRUE(receive.TopUp(6));
    EXPECT_EQ(emitted, 0);
    wallet->ConnectScriptPubKeyManNotifiers();
    ASSERT_TRUE(receive.TopUp(7));
    EXPECT_EQ(emitted, 1);
    // The manager is topped up but holds no slot, so the connection made above does not pass its
    // signal on.
    ASSERT_TRUE(inactive.TopUp(7));
    EXPECT_EQ(emitted, 1);

    ASSERT_EQ(wallet->m_birth_time.load(), CREATION_TIME);
    // The rows build on each other: 50 later changes nothing, 50 earlier lowers the birth time,
    // and going back to the first value does not raise it again.
    for (const auto& [reported, birth] : std::vector<std::pair<int64_t, int64_t>>{
             {CREATION_TIME + 50, CREATION_TIME},
             {CREATION_TIME - 50, CREATION_TIME - 50},
             {CREATION_TIME, CREATION_TIME - 50},
         }) {
        WalletDescriptor updated{receive.GetWalletDescriptor()};
        updated.creation_time = reported;
        ASSERT_TRUE(receive.UpdateDescriptor(updated));
        EXPECT_EQ(wallet->m_birth_time.load(), birth) << reported;
    }
    WalletDescriptor earlier{inactive.GetWalletDescriptor()};
    // Far earlier than any time above, yet the birth time stays, because reports of an inactive
    // manager do not reach the wallet.
    earlier.creation_time = 1;
    ASSERT_TRUE(inactive.UpdateDescriptor(earlier));
    EXPECT_EQ(wallet->m_birth_time.load(), CREATION_TIME - 50);
}

TEST_F(WalletManagersTest, ReservationsHoldOneIndexUntilKeptOrReleased)
{
    auto& change{Add(Change())};
    Activate(change, OutputType::BECH32, true);
    std::lock_guard lock{wallet->cs_wallet};

    {
        DestinationReservation reservation{wallet.get(), OutputType::BECH32M};
        // Only the change side of bech32 has a manager. Another type, or the other side of the
        // same type, gives an error that names the type.
        const auto none{reservation.Reserve(true)};
        ASSERT_FALSE(none);
        EXPECT_EQ(none.error().original, "Error: No bech32m addresses available.");
        // The receiving side of bech32 has no manager either.
        DestinationReservation receiving{wallet.get(), OutputType::BECH32};
        EXPECT_EQ(receiving.Reserve(false).error().original, "Error: No bech32 addresses available.");
    }
    // Neither failed reservation used up an index of the manager that does exist.
    EXPECT_EQ(NextIndex(change), 0);

    CTxDestination first;
    {
        DestinationReservation reservation{wallet.get(), OutputType::BECH32};
        const auto reserved{reservation.Reserve(true)};
        ASSERT_TRUE(reserved);
        first = *reserved;
        // Asking the same object again returns the address it already holds and takes no second
        // index.
        EXPECT_EQ(*reservation.Reserve(true), first);
        EXPECT_EQ(NextIndex(change), 1);
        EXPECT_TRUE(wallet->IsMine(first));
    }
    // The reservation was not kept, so its destructor gave the index back: 1 becomes 0 again.
    EXPECT_EQ(NextIndex(change), 0);
    {
        DestinationReservation reservation{wallet.get(), OutputType::BECH32};
        // The returned index is handed out anew, which yields the same address as before.
        EXPECT_EQ(*reservation.Reserve(true), first);
        reservation.Keep();
        // After Keep nothing is held, so neither a release nor the destructor gives anything back.
        reservation.Release();
    }
    EXPECT_EQ(NextIndex(change), 1);
    // Index 0 is kept by now, so a fresh reservation gets index 1 and with it another address.
    DestinationReservation next{wallet.get(), OutputType::BECH32};
    const auto second{next.Reserve(true)};
    ASSERT_TRUE(second);
    EXPECT_NE(*second, first);
}

TEST_F(WalletManagersTest, AHeldReservationStaysWithItsManager)
{
    auto& change{Add(Change())};
    Activate(change, OutputType::BECH32, true);
    std::lock_guard lock{wallet->cs_wallet};
    {
        DestinationReservation reservation{wallet.get(), OutputType::BECH32};
        const auto reserved{reservation.Reserve(true)};
        ASSERT_TRUE(reserved);
        wallet->DeactivateScriptPubKeyMan(change.Id(), OutputType::BECH32, true);
        // Each call looks up the active manager first. There is none any more, so the call fails
        // even though an address is held, and the held index stays taken.
        EXPECT_FALSE(reservation.Reserve(true));
        EXPECT_EQ(NextIndex(change), 1);
    }
    // The index went back to the manager that handed it out.
    EXPECT_EQ(NextIndex(change), 0);
}

TEST_F(WalletManagersTest, NewChangeDestinationKeepsAndPassesErrorsThrough)
{
    auto& change{Add(Change(), 3)};
    Activate(change, OutputType::BECH32, true);
    // The address is kept before the call returns, so the second call moves on to the next index.
    // Without that both would give the same address.
    const auto first{wallet->NewChangeDestination(OutputType::BECH32)};
    const auto second{wallet->NewChangeDestination(OutputType::BECH32)};
    ASSERT_TRUE(first && second);
    EXPECT_NE(*first, *second);
    EXPECT_EQ(NextIndex(change), 2);

    const auto none{wallet->NewChangeDestination(OutputType::LEGACY)};
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().original, "Error: No legacy addresses available.");

    // The manager fails to store its next index and reports the index before it with the error;
    // a reservation that held it would hand the kept second address back to the pool.
    WalletFixture::FailStatements(*wallet, {"BEGIN TRANSACTION"});
    // The refused transaction fails the refill of the pool and the refused write fails the storing
    // of the index. Both have to be lifted before the third request.
    WalletFixture::SetWritesFail(*wallet, true);
    const auto failed{wallet->NewChangeDestination(OutputType::BECH32)};
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().original, "Error: Unable to write the next address index to the wallet database");
    EXPECT_EQ(failed.error().translated, failed.error().original);
    WalletFixture::SetWritesFail(*wallet, false);
    WalletFixture::FailStatements(*wallet, {});
    // Still 2: the failed call neither used up an index nor gave back one that was already kept.
    EXPECT_EQ(NextIndex(change), 2);
    const auto third{wallet->NewChangeDestination(OutputType::BECH32)};
    ASSERT_TRUE(third);
    EXPECT_NE(*third, *second);

    // A descriptor without a range hands out nothing: the manager's own error comes back.
    auto& single{Add("wpkh(" + EncodeSecret(m_master.key) + ")")};
    // The legacy slot was empty in the earlier request and now has a manager, so the error text
    // changes from the wallet's to the manager's.
    Activate(single, OutputType::LEGACY, true);
    const auto refused{wallet->NewChangeDestination(OutputType::LEGACY)};
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().original, "No addresses available");
}

TEST_F(WalletManagersTest, ReceiveKeyPoolSizeCountsReceivingManagersOnly)
{
    auto& receive{Add(Receive(), 1000)};
    auto& taproot{Add(Taproot(), 1000)};
    auto& change{Add(Change(), 7)};
    Activate(receive, OutputType::BECH32, false);
    Activate(taproot, OutputType::BECH32M, false);
    Activate(change, OutputType::BECH32, true);
    std::lock_guard lock{wallet->cs_wallet};
    // Handing out tops the pool up again, so the range is fixed first and the top-up refused.
    WalletFixture::FailStatements(*wallet, {"BEGIN TRANSACTION"});
    // Two addresses leave 1000 - 2 = 998 unused. With refills allowed the pool would be back at
    // its full size and the count would show nothing.
    ASSERT_TRUE(taproot.GetNewDestination(OutputType::BECH32M));
    ASSERT_TRUE(taproot.GetNewDestination(OutputType::BECH32M));
    WalletFixture::FailStatements(*wallet, {});
    EXPECT_EQ(receive.UnusedPoolSize(), 1000u);
    EXPECT_EQ(taproot.UnusedPoolSize(), 998u);
    // 1000 + 998 over both receiving types. The 7 of the change manager appear only in the total,
    // 2005.
    EXPECT_EQ(wallet->ReceiveKeyPoolSize(), 1998u);
    EXPECT_EQ(wallet->TotalKeyPoolSize(), 1998u + 7u);
}

TEST_F(WalletManagersTest, DescriptorsForAScriptAndManagersForADescriptor)
{
    auto& receive{Add(Receive())};
    auto& taproot{Add(Taproot())};
    const CScript script{ReceiveScript(2)};

    const std::vector<WalletDescriptor> descs{wallet->DescriptorsForScript(script)};
    ASSERT_EQ(descs.size(), 1u);
    EXPECT_EQ(descs[0].id, receive.Id());
    EXPECT_EQ(descs[0].descriptor->ToString(), receive.GetWalletDescriptor().descriptor->ToString());
    // The end of the range is exclusive: a pool of 5 covers indexes 0 to 4.
    EXPECT_EQ(descs[0].range_end, 5);
    EXPECT_TRUE(wallet->DescriptorsForScript(CScript{} << OP_TRUE).empty());

    std::lock_guard lock{wallet->cs_wallet};
    EXPECT_EQ(wallet->DescriptorManagerFor(receive.GetWalletDescriptor()), &receive);
    FlatSigningProvider keys;
    // Parsed but never registered, so its id is not found.
    const WalletDescriptor unregistered{Parse(Change(), keys)};
    EXPECT_EQ(wallet->DescriptorManagerFor(unregistered), nullptr);
    // Registered under the change descriptor's id but holding another descriptor.
    const WalletDescriptor other{Parse("wpkh(" + EncodeExtKey(m_master) + "/84h/1h/0h/2/*)", keys)};
    wallet->RegisterScriptPubKeyMan(unregistered.id, std::make_unique<DescriptorScriptPubKeyMan>(*wallet, other, 1));
    EXPECT_NE(wallet->FindScriptPubKeyManById(unregistered.id), nullptr);
    // Finding the id is not enough. The manager must hold the descriptor asked for, or the caller
    // would work on another one.
    EXPECT_EQ(wallet->DescriptorManagerFor(unregistered), nullptr);
    // A default object has no descriptor inside and must simply find no manager.
    EXPECT_EQ(wallet->DescriptorManagerFor(WalletDescriptor{}), nullptr);
    EXPECT_EQ(wallet->DescriptorManagerFor(taproot.GetWalletDescriptor()), &taproot);
}

TEST_F(WalletManagersTest, StorageAnswersNotEncryptedAndReadsTheSpentMark)
{
    std::vector<size_t> key_sizes;
    // The wallet is not encrypted, yet the callback still runs, with an empty key. Callers can
    // thus use one path for both kinds of wallet.
    EXPECT_TRUE(wallet->RunWithEncryptionKey([&](const CKeyingMaterial& key) {
        key_sizes.push_back(key.size());
        return true;
    }));
    // The result of the callback is passed through, so false here means that the callback refused.
    EXPECT_FALSE(wallet->RunWithEncryptionKey([](const CKeyingMaterial&) { return false; }));
    // One entry of size 0: the callback ran exactly once.
    EXPECT_EQ(key_sizes, std::vector<size_t>{0});
    EXPECT_FALSE(wallet->HasMasterKeys());
    EXPECT_FALSE(wallet->IsEncryptedAndLocked());

    const CTxDestination used{PKHash{SOME_HASH160}}, labelled{PKHash{uint160{}}};
    {
        std::lock_guard lock{wallet->cs_wallet};
        wallet->m_address_book[used].m_used = true;
        wallet->m_address_book[labelled].m_label = "x";
    }
    EXPECT_TRUE(wallet->IsPreviouslySpentDestination(used));
    // An entry in the address book is not enough; only the spent mark counts.
    EXPECT_FALSE(wallet->IsPreviouslySpentDestination(labelled));
    // The same hash under another address type is a different destination and has no entry.
    EXPECT_FALSE(wallet->IsPreviouslySpentDestination(WitnessV0KeyHash{SOME_HASH160}));
}

TEST(WalletManagersDeathTest, KeyLookupsAndActivationNeedADescriptorWallet)
{
    // In this style the child process runs the test binary afresh, which does not depend on the
    // state of threads in the parent.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The fixture is built inside the call, so each wallet is made in the process that is expected
    // to die.
    const auto in_wallet{[](uint64_t flags, const std::function<void(CWallet&)>& use) {
        WalletFixture fx;
        auto wallet{fx.MakeWallet("w")};
        wallet->InitWalletFlags(flags);
        std::lock_guard lock{wallet->cs_wallet};
        use(*wallet);
    }};
    // No flags are set, and the pattern matches the name of the flag in the assertion text. So a
    // crash for another reason does not pass.
    EXPECT_DEATH(in_wallet(0, [](CWallet& w) { w.GetKey(CKeyID{}); }), "WALLET_FLAG_DESCRIPTORS");
    EXPECT_DEATH(in_wallet(0, [](CWallet& w) { w.GetActiveHDPubKeys(); }), "WALLET_FLAG_DESCRIPTORS");
    EXPECT_DEATH(in_wallet(0, [](CWallet& w) { w.LoadActiveScriptPubKeyMan(uint256{}, OutputType::BECH32, false); }), "WALLET_FLAG_DESCRIPTORS");
    // A manager of another kind cannot answer for descriptor keys.
    EXPECT_DEATH(in_wallet(WALLET_FLAG_DESCRIPTORS, [](CWallet& w) {
                     // The flag is set this time, so the first assertion holds and the lookup goes
                     // on to the plain manager, where the check of its kind ends the process.
                     w.RegisterScriptPubKeyMan(UNKNOWN_ID, std::make_unique<PlainManager>(w));
                     w.GetKey(CKeyID{});
                 }),
                 "desc_spkm");
}

} // namespace
} // namespace wallet
