// The legacy key data over a real SQLite wallet: the ownership rules, the loader's operations,
// the master-key check with its record rewrite, the script sets and the erasure of legacy records.
#include <wallet/scriptpubkeyman.h>

#include <chainparams.h>
#include <hash.h>
#include <key_io.h>
#include <logging.h>
#include <script/signature_data.h>
#include <script/solver.h>
#include <test/util/error_text.h>
#include <test/util/legacy_data.h>
#include <test/util/log_capture.h>
#include <test/util/test_wallet_storage.h>
#include <test/util/wallet_records.h>
#include <wallet/crypter.h>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace wallet {
namespace {

class LegacyDataTest : public ::testing::Test
{
protected:
    // Declared first because members are initialised in order: the chain is selected before the
    // storage and the keys are made. The comma expression makes the call and yields true.
    const bool m_chain_selected{(SelectChainParams(ChainType::REGTEST), true)};
    TestWalletStorage m_storage{"w", 0};
    const CKey m_key{FixedKey(0x11)};
    const CKey m_other_key{FixedKey(0x22)};
    const CKey m_uncompressed{FixedKey(0x33, /*compressed=*/false)};
    // The inner parentheses make 32 bytes of one value; braces there would make a list of two.
    const CKeyingMaterial m_master_key{CKeyingMaterial(32, 0x5a)};

    void Encrypt()
    {
        // The entry makes the storage count as encrypted, and its record can stay blank because
        // the next call hands over the key directly instead of deriving it from a passphrase. The
        // storage is then unlocked until Lock is called.
        m_storage.SetMasterKeys({{1, CMasterKey{}}});
        m_storage.SetEncryptionKey(m_master_key);
    }
};

TEST_F(LegacyDataTest, OwnershipFollowsTheLegacyRules)
{
    struct Case {
        std::string name;
        std::function<void(LegacyDataSPKM&)> load;
        CScript script;
        OwnershipLevel level;
    };
    const CScript uncompressed_wpkh{P2wpkh(m_uncompressed)};
    const CScript nested_p2sh{P2sh(P2pkh(m_key))};
    const CScript bare_multisig{Multisig({m_key, m_other_key})};
    const CScript witness_multisig_long_key{Multisig({m_key, m_uncompressed})};
    const CScript taproot{GetScriptForDestination(WitnessV1Taproot{XOnlyPubKey{m_key.GetPubKey()}})};
    // A failed ASSERT here leaves only the lambda, not the test, so the case would go on with
    // fewer keys and most likely fail on its level.
    const auto keys{[&](LegacyDataSPKM& m) {
        ASSERT_TRUE(m.LoadKey(m_key, m_key.GetPubKey()));
        ASSERT_TRUE(m.LoadKey(m_other_key, m_other_key.GetPubKey()));
        ASSERT_TRUE(m.LoadKey(m_uncompressed, m_uncompressed.GetPubKey()));
    }};
    // A version 0 witness script counts only once it is stored as a redeem script. Loading a
    // compressed key does that for its P2WPKH, so the first case needs nothing more. An
    // uncompressed key's P2WPKH is NONE until it is stored and INVALID afterwards, since witness
    // scripts need compressed keys. Watching turns NONE into WATCHED but does not lift INVALID.
    const std::vector<Case> cases{
        {"P2WPKH of a held compressed key", keys, P2wpkh(m_key), OwnershipLevel::SPENDABLE},
        {"P2PKH of a held uncompressed key", keys, P2pkh(m_uncompressed), OwnershipLevel::SPENDABLE},
        {"P2WPKH of a held uncompressed key", keys, uncompressed_wpkh, OwnershipLevel::NONE},
        {"the same, watched", [&](LegacyDataSPKM& m) { keys(m); m.LoadWatchScript(uncompressed_wpkh); }, uncompressed_wpkh, OwnershipLevel::WATCHED},
        {"the same, stored as a redeem script", [&](LegacyDataSPKM& m) { keys(m); m.LoadCScript(uncompressed_wpkh); }, uncompressed_wpkh, OwnershipLevel::INVALID},
        {"P2SH of a P2SH, watched", [&](LegacyDataSPKM& m) {
             // Each script on the path is known to the manager, so the nesting alone decides: a
             // P2SH inside a P2SH is INVALID, even when watched.
             keys(m);
             m.LoadCScript(P2pkh(m_key));
             m.LoadCScript(nested_p2sh);
             m.LoadWatchScript(P2sh(nested_p2sh));
         }, P2sh(nested_p2sh), OwnershipLevel::INVALID},
        {"bare multisig of held keys", keys, bare_multisig, OwnershipLevel::NONE},
        {"bare multisig of held keys, watched", [&](LegacyDataSPKM& m) { keys(m); m.LoadWatchScript(bare_multisig); }, bare_multisig, OwnershipLevel::WATCHED},
        {"P2SH multisig of held keys", [&](LegacyDataSPKM& m) { keys(m); m.LoadCScript(bare_multisig); }, P2sh(bare_multisig), OwnershipLevel::SPENDABLE},
        {"P2SH-P2WSH multisig of compressed keys", [&](LegacyDataSPKM& m) {
             // Each wrapper is resolved by looking up the script inside it, so both the multisig
             // and its P2WSH script must be stored.
             keys(m);
             m.LoadCScript(bare_multisig);
             m.LoadCScript(P2wsh(bare_multisig));
         }, P2sh(P2wsh(bare_multisig)), OwnershipLevel::SPENDABLE},
        {"P2SH-P2WSH multisig with a 65-byte key", [&](LegacyDataSPKM& m) {
             // The same chain of lookups succeeds here, but it ends in a witness script with an
             // uncompressed key.
             keys(m);
             m.LoadCScript(witness_multisig_long_key);
             m.LoadCScript(P2wsh(witness_multisig_long_key));
         }, P2sh(P2wsh(witness_multisig_long_key)), OwnershipLevel::INVALID},
        {"P2WSH not stored as a redeem script", [&](LegacyDataSPKM& m) { keys(m); m.LoadCScript(bare_multisig); }, P2wsh(bare_multisig), OwnershipLevel::NONE},
        {"taproot of a held key", keys, taproot, OwnershipLevel::NONE},
        {"taproot of a held key, watched", [&](LegacyDataSPKM& m) { keys(m); m.LoadWatchScript(taproot); }, taproot, OwnershipLevel::WATCHED},
        {"P2WPKH of a held encrypted key", [&](LegacyDataSPKM& m) {
             // Ownership needs only the public key, so an encrypted key counts as SPENDABLE
             // without being decrypted.
             Encrypt();
             ASSERT_TRUE(m.LoadCryptedKey(m_key.GetPubKey(), Encrypted(m_master_key, m_key), true));
         }, P2wpkh(m_key), OwnershipLevel::SPENDABLE},
    };
    for (const Case& c : cases) {
        // The manager is new for each case but the storage is shared, and the encrypted case
        // changes it. Clearing the master keys keeps the cases independent of their order.
        m_storage.SetMasterKeys({});
        LegacyDataSPKM manager{m_storage};
        c.load(manager);
        EXPECT_EQ(LegacyOwnership(manager, c.script, ScriptContext::TOP_LEVEL, true), c.level) << c.name;
        // INVALID counts as not mine, just as NONE does.
        const bool mine{c.level == OwnershipLevel::WATCHED || c.level == OwnershipLevel::SPENDABLE};
        EXPECT_EQ(manager.IsMine(c.script), mine) << c.name;
    }
}

TEST_F(LegacyDataTest, SolvingDataWithoutOwnership)
{
    LegacyDataSPKM manager{m_storage};
    ASSERT_TRUE(manager.LoadKey(m_key, m_key.GetPubKey()));
    const CScript bare_multisig{Multisig({m_key, m_other_key})};
    // Without recursion a stored redeem script is enough; with it, the nested script decides.
    ASSERT_TRUE(manager.LoadCScript(P2pk(m_other_key)));
    EXPECT_EQ(LegacyOwnership(manager, P2sh(P2pk(m_other_key)), ScriptContext::TOP_LEVEL, false), OwnershipLevel::SPENDABLE);
    EXPECT_EQ(LegacyOwnership(manager, P2sh(P2pk(m_other_key)), ScriptContext::TOP_LEVEL, true), OwnershipLevel::NONE);

    SignatureData sigdata;
    // Agrees with the check without recursion: the stored redeem script is enough, although its
    // key is not held.
    EXPECT_TRUE(manager.CanProvideScript(P2sh(P2pk(m_other_key)), sigdata));
    // Not owned, but a dummy signature can be made with one of its keys.
    SignatureData multisig_data;
    EXPECT_FALSE(manager.IsMine(bare_multisig));
    EXPECT_TRUE(manager.CanProvideScript(bare_multisig, multisig_data));
    SignatureData foreign_data;
    // Neither the script nor its only key is held, so there is nothing to sign or solve with.
    EXPECT_FALSE(manager.CanProvideScript(Multisig({m_other_key}), foreign_data));
}

TEST_F(LegacyDataTest, RedeemScriptsOverTheElementLimitAreDroppedWithAWarning)
{
    TempDir dir;
    // Started before the manager loads anything, and declared after the directory so that it
    // closes before the directory goes.
    LogCapture capture{dir.path() / "debug.log"};
    ASSERT_TRUE(capture.started());
    LegacyDataSPKM manager{m_storage};
    CScript largest;
    // Each OP_TRUE is one byte, so this script is exactly 520 bytes, the most a single stack
    // element may hold, and one more makes 521.
    for (int i = 0; i < 520; ++i) largest << OP_TRUE;
    CScript too_large{largest};
    too_large << OP_TRUE;

    EXPECT_TRUE(manager.LoadCScript(largest));
    EXPECT_TRUE(manager.HaveCScript(CScriptID{largest}));
    // Still reports success, so one unusable script does not make loading fail; that it was
    // dropped shows only in the lookup and the log.
    EXPECT_TRUE(manager.LoadCScript(too_large));
    EXPECT_FALSE(manager.HaveCScript(CScriptID{too_large}));
    // Stops the test here if nothing was logged, since back() on an empty list is undefined.
    ASSERT_FALSE(capture.lines().empty());
    EXPECT_EQ(capture.lines().back(), "[w] LoadCScript: Warning: This wallet contains a redeemScript of size 521 which exceeds maximum size 520 "
                                      "thus can never be redeemed. Do not use address " + EncodeDestination(ScriptHash{too_large}) + ".\n");
}

TEST_F(LegacyDataTest, LoadingKeysAndWatchedScripts)
{
    LegacyDataSPKM manager{m_storage};
    ASSERT_TRUE(manager.LoadKey(m_key, m_key.GetPubKey()));
    // A manager that holds a plain key refuses encrypted ones by either route, so the two kinds
    // are not mixed, and the refused key leaves no trace.
    EXPECT_FALSE(manager.AddEncryptedKey(m_other_key.GetPubKey(), Encrypted(m_master_key, m_other_key)));
    EXPECT_FALSE(manager.LoadCryptedKey(m_other_key.GetPubKey(), Encrypted(m_master_key, m_other_key), true));
    EXPECT_FALSE(manager.HaveKey(m_other_key.GetPubKey().GetID()));

    // The length and the 0x02 prefix are those of a compressed key, but an x coordinate of all one
    // bits exceeds the field prime, so no point on the curve matches it.
    std::vector<unsigned char> off_curve(33, 0xff);
    off_curve[0] = 0x02;
    const CScript off_curve_script{CScript{} << off_curve << OP_CHECKSIG};
    for (const CScript& script : {P2pk(m_other_key), off_curve_script}) EXPECT_TRUE(manager.LoadWatchScript(script));
    CPubKey watched;
    EXPECT_TRUE(manager.WatchedPubKey(m_other_key.GetPubKey().GetID(), watched));
    EXPECT_EQ(watched, m_other_key.GetPubKey());
    // The script is watched all the same, but its key is not recorded, because it is not a valid
    // public key.
    EXPECT_FALSE(manager.WatchedPubKey(CPubKey{off_curve}.GetID(), watched));
    EXPECT_TRUE(manager.IsWatchedScript(off_curve_script));
    // A watched key serves public-key lookups and learns its P2WPKH script, without becoming spendable.
    CPubKey found;
    EXPECT_TRUE(manager.GetPubKey(m_other_key.GetPubKey().GetID(), found));
    EXPECT_TRUE(manager.HaveCScript(CScriptID{P2wpkh(m_other_key)}));
    EXPECT_FALSE(manager.HaveKey(m_other_key.GetPubKey().GetID()));
}

TEST_F(LegacyDataTest, KeyOriginsComeFromTheMetadata)
{
    LegacyDataSPKM manager{m_storage};
    const CKeyID plain_id{m_key.GetPubKey().GetID()};
    const CKeyID with_origin_id{m_other_key.GetPubKey().GetID()};
    manager.LoadKeyMeta(plain_id, KeyMetadata{1234});
    KeyMetadata with_origin{5678};
    with_origin.key_origin.fingerprint = {0xde, 0xad, 0xbe, 0xef};
    with_origin.key_origin.path = {0x8000002c, 1};
    with_origin.has_key_origin = true;
    manager.LoadKeyMeta(with_origin_id, with_origin);

    KeyOrigin origin;
    // Seeded to show what the call leaves alone. Without a stored origin, the fingerprint is taken
    // from the first four bytes of the key id and this path stays; with one, the whole origin is
    // replaced.
    origin.path = {7};
    ASSERT_TRUE(manager.GetKeyOrigin(plain_id, origin));
    EXPECT_TRUE(std::equal(origin.fingerprint.begin(), origin.fingerprint.end(), plain_id.begin()));
    EXPECT_EQ(origin.path, std::vector<uint32_t>{7});
    ASSERT_TRUE(manager.GetKeyOrigin(with_origin_id, origin));
    EXPECT_EQ(origin, with_origin.key_origin);
    // No metadata was loaded for this key, so there is no origin to give.
    EXPECT_FALSE(manager.GetKeyOrigin(m_uncompressed.GetPubKey().GetID(), origin));
}

TEST_F(LegacyDataTest, TheSolvingProviderNeverGivesPrivateKeys)
{
    Encrypt();
    LegacyDataSPKM manager{m_storage};
    ASSERT_TRUE(manager.LoadCryptedKey(m_key.GetPubKey(), Encrypted(m_master_key, m_key), true));
    ASSERT_TRUE(manager.LoadCScript(P2pkh(m_key)));
    manager.LoadKeyMeta(m_key.GetPubKey().GetID(), KeyMetadata{1});
    const CKeyID id{m_key.GetPubKey().GetID()};
    CKey key;
    // The manager itself does give the private key while the storage is unlocked, so the refusals
    // below come from the provider.
    ASSERT_TRUE(manager.GetKey(id, key));
    EXPECT_EQ(key, m_key);

    // The script has nothing to do with the held key, yet a provider comes back and answers for
    // the manager's key and redeem script.
    const std::unique_ptr<SigningProvider> provider{manager.SolvingProviderFor(CScript{} << OP_TRUE)};
    ASSERT_TRUE(provider);
    CKey none;
    EXPECT_FALSE(provider->GetKey(id, none));
    EXPECT_FALSE(provider->HaveKey(id));
    CPubKey pubkey;
    EXPECT_TRUE(provider->GetPubKey(id, pubkey));
    CScript script;
    EXPECT_TRUE(provider->GetCScript(CScriptID{P2pkh(m_key)}, script));
    KeyOrigin origin;
    EXPECT_TRUE(provider->GetKeyOrigin(id, origin));

    m_storage.Lock();
    // Giving the key needs the master key to decrypt it, while HaveKey only asks whether it is
    // stored, so locking affects the first and not the second.
    EXPECT_FALSE(manager.GetKey(id, key));
    EXPECT_TRUE(manager.HaveKey(id));

    const uint256 id_one{manager.Id()};
    // The id is the fixed value one: its first byte in memory is 1 and the rest are zero.
    EXPECT_EQ(id_one.begin()[0], 1);
    EXPECT_TRUE(std::all_of(id_one.begin() + 1, id_one.end(), [](unsigned char b) { return b == 0; }));
}

TEST_F(LegacyDataTest, CheckingAMasterKey)
{
    const CKeyingMaterial wrong_key(32, 0x77);
    {
        LegacyDataSPKM empty{m_storage};
        // With no keys at all, any master key passes, because there is nothing it could fail to
        // decrypt.
        EXPECT_TRUE(empty.CheckDecryptionKey(wrong_key));
        LegacyDataSPKM plain{m_storage};
        ASSERT_TRUE(plain.LoadKey(m_key, m_key.GetPubKey()));
        // Unencrypted keys cannot confirm a master key, so even the right one is refused.
        EXPECT_FALSE(plain.CheckDecryptionKey(m_master_key));
    }

    // The keys in id order: a good one first, then one made under another master key.
    CKey first{m_key}, second{m_other_key};
    // Keys are tried in id order. Without this swap the bad key could come first, and the shortcut
    // for verified keys would then report a plain failure.
    if (second.GetPubKey().GetID() < first.GetPubKey().GetID()) std::swap(first, second);
    const auto load{[&](LegacyDataSPKM& manager, bool first_checksum_valid) {
        ASSERT_TRUE(manager.LoadCryptedKey(first.GetPubKey(), Encrypted(m_master_key, first), first_checksum_valid));
        ASSERT_TRUE(manager.LoadCryptedKey(second.GetPubKey(), Encrypted(wrong_key, second), true));
    }};
    {
        // Verified keys: only the first is tried.
        LegacyDataSPKM manager{m_storage};
        load(manager, true);
        // Passes although the second key would not decrypt, as the check stops at the first.
        EXPECT_TRUE(manager.CheckDecryptionKey(m_master_key));
        EXPECT_FALSE(manager.CheckDecryptionKey(wrong_key));
    }
    TempDir dir;
    LogCapture capture{dir.path() / "debug.log"};
    ASSERT_TRUE(capture.started());
    LegacyDataSPKM manager{m_storage};
    // One key without a valid checksum makes the check try them all. The first decrypts and the
    // second does not, and that mix raises an error instead of returning false.
    load(manager, false);
    EXPECT_EQ(ErrorText([&] { manager.CheckDecryptionKey(m_master_key); }),
              "Error unlocking wallet: some keys decrypt but not all. Your wallet file may be corrupt.");
    ASSERT_FALSE(capture.lines().empty());
    EXPECT_NE(capture.lines().back().find("The wallet is probably corrupted: Some keys decrypt but not all."), std::string::npos);
}

TEST_F(LegacyDataTest, AThoroughCheckRewritesEveryKeyWithItsChecksum)
{
    Encrypt();
    const std::vector<CKey> keys{m_key, m_other_key};
    {
        // One record as an old wallet left it: the secret alone, no checksum.
        std::unique_ptr<DatabaseBatch> batch{m_storage.Database().MakeBatch()};
        ASSERT_TRUE(batch->Write(std::make_pair(DBKeys::CRYPTED_KEY, m_key.GetPubKey()), Encrypted(m_master_key, m_key)));
    }
    LegacyDataSPKM manager{m_storage};
    ASSERT_TRUE(manager.LoadCryptedKey(m_key.GetPubKey(), Encrypted(m_master_key, m_key), /*checksum_valid=*/false));
    // Loaded into memory only, with no record in the database, so the record read for it below
    // must come from the check.
    ASSERT_TRUE(manager.LoadCryptedKey(m_other_key.GetPubKey(), Encrypted(m_master_key, m_other_key), true));
    manager.LoadKeyMeta(m_other_key.GetPubKey().GetID(), KeyMetadata{4321});

    // The unverified first key makes this check thorough, and because every key decrypts, all of
    // them are written again, including the one already verified.
    ASSERT_TRUE(manager.CheckDecryptionKey(m_master_key));
    std::unique_ptr<DatabaseBatch> batch{m_storage.Database().MakeBatch()};
    for (const CKey& key : keys) {
        std::pair<std::vector<unsigned char>, uint256> record;
        ASSERT_TRUE(batch->Read(std::make_pair(DBKeys::CRYPTED_KEY, key.GetPubKey()), record));
        EXPECT_EQ(record.first, Encrypted(m_master_key, key));
        // The checksum is the hash of the encrypted secret, so it can be verified without the
        // master key.
        EXPECT_EQ(record.second, Hash(record.first));
        KeyMetadata meta;
        ASSERT_TRUE(batch->Read(std::make_pair(DBKeys::KEYMETA, key.GetPubKey()), meta));
        // Metadata is written along with each key; where none was loaded, the creation time is 0.
        EXPECT_EQ(meta.nCreateTime, key == m_other_key ? 4321 : 0);
    }
    batch.reset();

    // Verified now: a later check rewrites nothing.
    ASSERT_TRUE(m_storage.Database().MakeBatch()->Erase(std::make_pair(DBKeys::CRYPTED_KEY, m_key.GetPubKey())));
    ASSERT_TRUE(manager.CheckDecryptionKey(m_master_key));
    // The count is 1 because the erased record did not come back; a second rewrite would have made
    // it 2.
    EXPECT_EQ(KindCount(m_storage.Database(), DBKeys::CRYPTED_KEY), 1u);
}

TEST_F(LegacyDataTest, ScriptSetsAndErasure)
{
    LegacyDataSPKM manager{m_storage};
    ASSERT_TRUE(manager.LoadKey(m_key, m_key.GetPubKey()));
    const CScript multisig{Multisig({m_key})};
    ASSERT_TRUE(manager.LoadCScript(multisig));
    const CScript foreign{P2pkh(m_other_key)};
    // A P2SH inside a P2SH. Its inner script is stored below, so it is recognised and found
    // INVALID.
    const CScript invalid_nesting{P2sh(P2sh(P2pkh(m_key)))};
    ASSERT_TRUE(manager.LoadCScript(P2sh(P2pkh(m_key))));
    for (const CScript& script : {foreign, P2wpkh(m_key), invalid_nesting}) ASSERT_TRUE(manager.LoadWatchScript(script));

    // The held compressed key accounts for four scripts: P2PK, P2PKH, P2WPKH and P2WPKH inside
    // P2SH. The stored multisig adds its P2SH form, and the foreign script is there because it is
    // watched.
    const std::set<CScript> expected_owned{P2pk(m_key), P2pkh(m_key), P2wpkh(m_key), P2sh(P2wpkh(m_key)), P2sh(multisig), foreign};
    EXPECT_EQ(Ordered(manager.ScriptPubKeys()), expected_owned);
    // Candidates can include scripts that are not owned: none of these four is in expected_owned.
    // The two P2WSH forms are missing there because the P2WSH script was not stored as a redeem
    // script.
    for (const CScript& script : {P2wsh(multisig), P2sh(P2wsh(multisig)), multisig, invalid_nesting}) {
        EXPECT_TRUE(manager.CandidateScripts().contains(script));
    }
    // The other two watched scripts are owned; this one is INVALID, which watching does not
    // change.
    EXPECT_EQ(Ordered(manager.UnownedWatchScripts()), std::set<CScript>{invalid_nesting});

    {
        std::unique_ptr<DatabaseBatch> batch{m_storage.Database().MakeBatch()};
        // The values are arbitrary, since erasure goes by the kind that starts each record's key.
        for (const std::string& kind : LegacyRecordKinds) ASSERT_TRUE(batch->Write(std::make_pair(kind, 1), 2));
        for (const std::string& kind : {DBKeys::NAME, DBKeys::WALLETDESCRIPTOR, DBKeys::WALLETDESCRIPTORKEY, DBKeys::MASTER_KEY}) {
            ASSERT_TRUE(batch->Write(std::make_pair(kind, 1), 2));
        }
        ASSERT_TRUE(batch->Write(DBKeys::VERSION, 3));
    }
    // Pins the size of the list, so that a change to the set of legacy kinds has to be made here
    // as well.
    ASSERT_EQ(LegacyRecordKinds.size(), 10u);
    WalletBatch batch{m_storage.Database()};
    ASSERT_TRUE(manager.EraseLegacyRecords(batch));
    for (const std::string& kind : LegacyRecordKinds) EXPECT_EQ(KindCount(m_storage.Database(), kind), 0u) << kind;
    // What remains is one record for each of the four other kinds, plus the version record.
    EXPECT_EQ(RecordCount(m_storage.Database()), 5u);
}

} // namespace
} // namespace wallet
