// Migrating the legacy key data to descriptor managers over a real SQLite wallet: the managers and
// texts for single keys, HD chains, imports and solvable scripts, the raw() fallback, the empty
// results with what they leave in the database, encrypted keys, and a kill in the middle.
#include <wallet/scriptpubkeyman.h>

#include <chainparams.h>
#include <crypto/hex_base.h>
#include <key_io.h>
#include <logging.h>
#include <script/descriptor.h>
#include <script/signature_data.h>
#include <test/util/kill_child.h>
#include <test/util/legacy_data.h>
#include <test/util/log_capture.h>
#include <test/util/sqlite_access.h>
#include <test/util/test_wallet_storage.h>
#include <test/util/wallet_fixture.h>
#include <test/util/wallet_records.h>
#include <test/wallet/legacy_wallet_file.h>
#include <util/keypath.h>
#include <wallet/crypter.h>
#include <wallet/wallet.h>
#include <wallet/walletdb.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace wallet {
namespace {

std::string Hex(const CPubKey& pubkey) { return HexEncode(std::span<const uint8_t>{pubkey.begin(), pubkey.size()}); }
std::string Hex(const CScript& script) { return HexEncode(std::span<const uint8_t>{script.data(), script.size()}); }

/** The text with its checksum, as the migration reports it. */
std::string WithChecksum(const std::string& text)
{
    // ParseDescriptor takes the text without a checksum and ToString adds it, so expected values
    // go through the same formatting as the migrated ones. A text that fails to parse records a
    // failure here and yields an empty string, so the caller's comparison fails too instead of
    // reading a missing element.
    FlatSigningProvider keys;
    std::string error;
    const auto descs{ParseDescriptor(text, keys, error)};
    EXPECT_EQ(descs.size(), 1u) << text << ": " << error;
    return descs.empty() ? std::string{} : descs.front()->ToString();
}

WalletDescriptor Described(const DescriptorScriptPubKeyMan& manager) { return manager.GetWalletDescriptor(); }

// Keeps the order of the managers, which the tests rely on when they index the result: single keys
// come first, HD halves or imported scripts after them.
std::vector<std::string> Texts(const MigrationData& data)
{
    std::vector<std::string> texts;
    for (const auto& manager : data.managers) texts.push_back(Described(*manager).descriptor->ToString());
    return texts;
}

/** Records the transaction statements that batches run. */
class RecordingExecHandler : public SQliteExecHandler
{
public:
    explicit RecordingExecHandler(std::vector<std::string>& statements) : m_statements{statements} {}
    int Exec(SQLiteDatabase& database, const std::string& statement) override
    {
        // Recorded before it runs, so a statement that then fails is still in the list.
        m_statements.push_back(statement);
        return SQliteExecHandler::Exec(database, statement);
    }

private:
    // A reference, so that handlers made by the same factory append to the one list the test reads
    // afterwards.
    std::vector<std::string>& m_statements;
};

/** The key at m/0'/half'/index' of the seed, with the metadata a legacy HD wallet gave it. */
struct DerivedKey {
    CKey key;
    KeyMetadata meta;
};

// Walks three hardened steps down from the seed. Derive(seed, 1, 0), for example, gives the key at
// m/0'/1'/0' with creation time 1000 and the text path "m/0'/1'/0'". The EXPECTs record a failed
// step without stopping, as the function has to return a value.
DerivedKey Derive(const CKey& seed, uint32_t half, uint32_t index)
{
    CExtKey master, account, chain, child;
    master.SetSeed(std::as_bytes(std::span{seed.begin(), seed.size()}));
    EXPECT_TRUE(master.Derive(account, 0 | HARDENED_KEY_BIT));
    EXPECT_TRUE(account.Derive(chain, half | HARDENED_KEY_BIT));
    EXPECT_TRUE(chain.Derive(child, index | HARDENED_KEY_BIT));
    KeyMetadata meta{1000 + index};
    meta.hdKeypath = "m/0'/" + std::to_string(half) + "'/" + std::to_string(index) + "'";
    // The seed id is the hash of the seed's public key, the same value AddChain stores in
    // HdChain::seed_id. It is the link between a key and its chain. The key_origin fields stay
    // unset, which matters for keys that migrate on their own.
    meta.hd_seed_id = seed.GetPubKey().GetID();
    return {child.key, meta};
}

// Base fixture: a regtest setup, an empty wallet storage and a legacy store over it, filled by the
// helpers below. Members are built in declaration order and destroyed in reverse, so their order
// here must be kept.
class MigrationTest : public ::testing::Test
{
protected:
    // The comma expression runs SelectChainParams as a side effect of initializing the member, so
    // the network is chosen before the storage and the legacy store are constructed.
    const bool m_chain_selected{(SelectChainParams(ChainType::REGTEST), true)};
    TestWalletStorage m_storage{"w", 0};
    // Works on m_storage, so it has to be declared after it and is destroyed before it.
    LegacyDataSPKM m_legacy{m_storage};
    // Used both to encrypt the keys loaded by the tests and as the storage's encryption key. The
    // two must match for the migration to decrypt anything.
    const CKeyingMaterial m_master_key{CKeyingMaterial(32, 0x5a)};
    TempDir m_log_dir;
    // Writes inside m_log_dir, so it is declared after the directory and closed before the
    // directory goes.
    LogCapture m_log{m_log_dir.path() / "debug.log"};

    // The ASSERT only leaves this helper. A failed load marks the test as failed, but the caller
    // carries on.
    void AddKey(const CKey& key) { ASSERT_TRUE(m_legacy.LoadKey(key, key.GetPubKey())); }
    // Fills the legacy store the way an HD wallet would have left it: the seed as a key of its
    // own, the derived keys of both halves, and the chain record with its counters. AddChain(seed,
    // 1000, 20, ...) loads 1021 keys.
    void AddChain(const CKey& seed, uint32_t external, uint32_t internal, int32_t version, bool active)
    {
        AddKey(seed);
        KeyMetadata seed_meta{7};
        // The seed's metadata carries the path "s" and names the seed itself as its HD seed. It is
        // not at a chain position, so the tests expect it back as a single key besides the chain's
        // descriptors.
        seed_meta.hdKeypath = "s";
        seed_meta.hd_seed_id = seed.GetPubKey().GetID();
        m_legacy.LoadKeyMeta(seed.GetPubKey().GetID(), seed_meta);
        // Half 0 is external and half 1 internal. Indexes run from 0 to the counter minus one, so
        // the counters set below equal the number of keys loaded and later show up as the range
        // ends.
        for (uint32_t half : {0u, 1u}) {
            for (uint32_t i = 0; i < (half == 0 ? external : internal); ++i) {
                const DerivedKey derived{Derive(seed, half, i)};
                AddKey(derived.key);
                m_legacy.LoadKeyMeta(derived.key.GetPubKey().GetID(), derived.meta);
            }
        }
        HdChain chain;
        chain.nExternalChainCounter = external;
        chain.nInternalChainCounter = internal;
        chain.seed_id = seed.GetPubKey().GetID();
        chain.nVersion = version;
        if (active) {
            m_legacy.LoadActiveChain(chain);
        } else {
            m_legacy.AddInactiveChain(chain);
        }
    }
    bool Logged(const std::string& text) const
    {
        return std::any_of(m_log.lines().begin(), m_log.lines().end(), [&](const std::string& line) { return line.find(text) != std::string::npos; });
    }
    // A count rather than a yes or no, for tests that provoke the same message more than once in
    // one log.
    size_t Loggings(const std::string& text) const
    {
        return std::count_if(m_log.lines().begin(), m_log.lines().end(), [&](const std::string& line) { return line.find(text) != std::string::npos; });
    }
};

TEST_F(MigrationTest, SingleKeysBecomeComboDescriptorsInKeyIdOrder)
{
    ASSERT_TRUE(m_log.started());
    CKey first{FixedKey(0x11)}, second{FixedKey(0x22)};
    // After the swap, first has the smaller key id. Loading second before first then shows that
    // the managers' order comes from the ids and not from the order of loading.
    if (second.GetPubKey().GetID() < first.GetPubKey().GetID()) std::swap(first, second);
    AddKey(second);
    AddKey(first);
    // Taken before the migration, to be compared with the store's scripts afterwards.
    const auto spks_before{Ordered(m_legacy.ScriptPubKeys())};

    const std::optional<MigrationData> data{m_legacy.MigrateToDescriptor()};
    ASSERT_TRUE(data);
    // No metadata was loaded for either key, so the texts have no origin in brackets and the
    // creation times below are 0.
    EXPECT_EQ(Texts(*data), (std::vector<std::string>{WithChecksum("combo(" + Hex(first.GetPubKey()) + ")"),
                                                      WithChecksum("combo(" + Hex(second.GetPubKey()) + ")")}));
    EXPECT_TRUE(data->watched_descriptors.empty());
    EXPECT_TRUE(data->solvable_descriptors.empty());
    // There is no HD chain here, so no master key is reported.
    EXPECT_FALSE(data->master_xkey.key.IsValid());
    EXPECT_FALSE(data->watch_wallet);
    EXPECT_FALSE(data->solvables_wallet);
    for (const auto& manager : data->managers) {
        const WalletDescriptor wd{Described(*manager)};
        EXPECT_EQ(wd.creation_time, 0);
        EXPECT_EQ(wd.range_start, 0);
        EXPECT_TRUE(StoredDescriptor(m_storage.Database(), wd.id));
    }
    // Two keys give two descriptor records and two plain key records. The encrypted kind stays at
    // zero because this storage has no master key.
    EXPECT_EQ(KindCount(m_storage.Database(), DBKeys::WALLETDESCRIPTOR), 2u);
    EXPECT_EQ(KindCount(m_storage.Database(), DBKeys::WALLETDESCRIPTORKEY), 2u);
    EXPECT_EQ(KindCount(m_storage.Database(), DBKeys::WALLETDESCRIPTORCKEY), 0u);
    // The legacy store is left as it was.
    EXPECT_EQ(Ordered(m_legacy.ScriptPubKeys()), spks_before);
    for (const CKey& key : {first, second}) {
        CKey held;
        EXPECT_TRUE(m_legacy.GetKey(key.GetPubKey().GetID(), held));
    }
}

TEST_F(MigrationTest, OriginsAndCreationTimesComeFromTheMetadata)
{
    // Three cases: metadata with a full origin, metadata with only a time, and no metadata. The
    // last key is also uncompressed, so its text has to carry the longer public key.
    const CKey with_origin{FixedKey(0x11)}, without_origin{FixedKey(0x22)}, without_meta{FixedKey(0x33, /*compressed=*/false)};
    for (const CKey& key : {with_origin, without_origin, without_meta}) AddKey(key);
    KeyMetadata origin_meta{1111};
    origin_meta.key_origin.fingerprint = {0xd3, 0x4d, 0xb3, 0x3f};
    // The hardened bit appears as "h" in the descriptor text, so this path is expected as 0h/1h/5h
    // after the fingerprint d34db33f.
    origin_meta.key_origin.path = {0 | HARDENED_KEY_BIT, 1 | HARDENED_KEY_BIT, 5 | HARDENED_KEY_BIT};
    origin_meta.has_key_origin = true;
    m_legacy.LoadKeyMeta(with_origin.GetPubKey().GetID(), origin_meta);
    m_legacy.LoadKeyMeta(without_origin.GetPubKey().GetID(), KeyMetadata{2222});
    // With metadata but no recorded origin, the expected origin is the first four bytes of the
    // key's own id with an empty path.
    const CKeyID id{without_origin.GetPubKey().GetID()};

    const std::optional<MigrationData> data{m_legacy.MigrateToDescriptor()};
    ASSERT_TRUE(data);
    struct Expected {
        std::string text;
        int64_t creation_time;
    };
    // The map sorts by key id, which is also the order of the managers, so the loop below can walk
    // both side by side. The size check before it keeps the iterator from running past the end.
    std::map<CKeyID, Expected> expected{
        {with_origin.GetPubKey().GetID(), {WithChecksum("combo([d34db33f/0h/1h/5h]" + Hex(with_origin.GetPubKey()) + ")"), 1111}},
        {id, {WithChecksum("combo([" + HexEncode(std::span<const uint8_t>{id.begin(), 4}) + "]" + Hex(without_origin.GetPubKey()) + ")"), 2222}},
        {without_meta.GetPubKey().GetID(), {WithChecksum("combo(" + Hex(without_meta.GetPubKey()) + ")"), 0}},
    };
    ASSERT_EQ(data->managers.size(), 3u);
    auto it{expected.begin()};
    for (const auto& manager : data->managers) {
        const WalletDescriptor wd{Described(*manager)};
        EXPECT_EQ(wd.descriptor->ToString(), it->second.text);
        EXPECT_EQ(wd.creation_time, it->second.creation_time) << it->second.text;
        ++it;
    }
}

TEST_F(MigrationTest, HdChainsBecomeRangedDescriptors)
{
    const CKey seed{FixedKey(0x41)};
    AddChain(seed, 1000, 20, HdChain::VERSION_HD_CHAIN_SPLIT, /*active=*/true);
    // Derived from a seed the wallet knows no chain of: kept as a key of its own.
    const CKey stray_seed{FixedKey(0x42)};
    // Its metadata names a seed that no loaded chain has, and stray_seed itself is never added.
    // The key must not get lost with the chain keys, nor be counted as one of them.
    const DerivedKey stray{Derive(stray_seed, 0, 3)};
    AddKey(stray.key);
    m_legacy.LoadKeyMeta(stray.key.GetPubKey().GetID(), stray.meta);

    const std::optional<MigrationData> data{m_legacy.MigrateToDescriptor()};
    ASSERT_TRUE(data);
    CExtKey master;
    master.SetSeed(std::as_bytes(std::span{seed.begin(), seed.size()}));
    // The reported master key is the one derived from the active chain's seed. The ranged
    // descriptors below show its public form.
    EXPECT_EQ(data->master_xkey, master);
    const std::string xpub{EncodeExtPubKey(master.Neuter())};
    // Neither key has a key_origin set, so each is expected with its own id prefix as fingerprint.
    // The stray key's hdKeypath does not appear in the text.
    std::set<std::string> singles{WithChecksum("combo([" + HexEncode(std::span<const uint8_t>{seed.GetPubKey().GetID().begin(), 4}) + "]" + Hex(seed.GetPubKey()) + ")"),
                                  WithChecksum("combo([" + HexEncode(std::span<const uint8_t>{stray.key.GetPubKey().GetID().begin(), 4}) + "]" + Hex(stray.key.GetPubKey()) + ")")};
    // The two single keys first (in id order), then the chain's halves.
    ASSERT_EQ(data->managers.size(), 4u);
    const std::vector<std::string> texts{Texts(*data)};
    // Compared as a set because the test does not work out which of the two ids is smaller.
    EXPECT_EQ((std::set<std::string>{texts[0], texts[1]}), singles);
    EXPECT_EQ(texts[2], WithChecksum("combo(" + xpub + "/0h/0h/*h)"));
    EXPECT_EQ(texts[3], WithChecksum("combo(" + xpub + "/0h/1h/*h)"));
    // The range ends are the chain counters: 1000 external keys give the range 0 to 1000, with the
    // end excluded.
    EXPECT_EQ(Described(*data->managers[2]).range_end, 1000);
    EXPECT_EQ(Described(*data->managers[3]).range_end, 20);
    // The ranged descriptor does not take over the times of its keys, which start at 1000. It is
    // expected with 0.
    EXPECT_EQ(Described(*data->managers[2]).creation_time, 0);
    // 1022 loaded keys end up in four descriptor records: two single keys and the two halves.
    EXPECT_EQ(KindCount(m_storage.Database(), DBKeys::WALLETDESCRIPTOR), 4u);
}

TEST_F(MigrationTest, WithoutSplitSupportOnlyExternalHalvesMigrate)
{
    const CKey active_seed{FixedKey(0x51)}, old_seed{FixedKey(0x52)};
    // The inactive chain has the split version while the active one has only the base version, and
    // still no internal half is expected for either. It is also loaded first, yet its descriptor
    // comes after the active chain's.
    AddChain(old_seed, 3, 0, HdChain::VERSION_HD_CHAIN_SPLIT, /*active=*/false);
    AddChain(active_seed, 2, 0, HdChain::VERSION_HD_BASE, /*active=*/true);

    const std::optional<MigrationData> data{m_legacy.MigrateToDescriptor()};
    ASSERT_TRUE(data);
    const auto xpub{[](const CKey& seed) {
        CExtKey master;
        master.SetSeed(std::as_bytes(std::span{seed.begin(), seed.size()}));
        return EncodeExtPubKey(master.Neuter());
    }};
    // Two seeds as single keys, then the active chain's external half, then the inactive one's.
    const std::vector<std::string> texts{Texts(*data)};
    ASSERT_EQ(texts.size(), 4u);
    EXPECT_EQ(texts[2], WithChecksum("combo(" + xpub(active_seed) + "/0h/0h/*h)"));
    EXPECT_EQ(texts[3], WithChecksum("combo(" + xpub(old_seed) + "/0h/0h/*h)"));
    // The inactive chain's range end is its own counter, 3, and not the active chain's 2.
    EXPECT_EQ(Described(*data->managers[3]).range_end, 3);
}

// Adds a 2-of-2 multisig behind P2SH. The tests vary which keys are held and whether private keys
// are disabled, and look at where the script ends up.
class ImportTest : public MigrationTest
{
protected:
    const CKey m_a{FixedKey(0x61)}, m_b{FixedKey(0x62)};
    const CScript m_multisig{Multisig({m_a, m_b}, 2)};

    // Both loads are needed: the watch entry names only the P2SH output, and the redeem script is
    // what lets the migration write it out as sh(multi(...)). The metadata is filed under the id
    // of the watched output script, not of the redeem script.
    void WatchMultisig()
    {
        ASSERT_TRUE(m_legacy.LoadCScript(m_multisig));
        ASSERT_TRUE(m_legacy.LoadWatchScript(P2sh(m_multisig)));
        m_legacy.LoadScriptMeta(CScriptID{P2sh(m_multisig)}, KeyMetadata{4444});
    }
    std::string MultisigText() const { return WithChecksum("sh(multi(2," + Hex(m_a.GetPubKey()) + "," + Hex(m_b.GetPubKey()) + "))"); }
};

TEST_F(ImportTest, AWatchedMultisigWithoutKeysIsWatchOnly)
{
    WatchMultisig();
    const std::optional<MigrationData> data{m_legacy.MigrateToDescriptor()};
    ASSERT_TRUE(data);
    // The wallet can hold private keys but has none for this script, so it gets no manager here.
    // It is returned as text with its creation time, and nothing is written to the database.
    EXPECT_TRUE(data->managers.empty());
    EXPECT_EQ(data->watched_descriptors, (std::vector<std::pair<std::string, int64_t>>{{MultisigText(), 4444}}));
    EXPECT_EQ(KindCount(m_storage.Database(), DBKeys::WALLETDESCRIPTOR), 0u);
}

TEST_F(ImportTest, WithPrivateKeysDisabledAWatchedMultisigBecomesAManagerWithoutKeys)
{
    // Must be set before migrating: this flag alone turns the result from a returned text into a
    // manager in this wallet.
    m_storage.SetFlags(WALLET_FLAG_DISABLE_PRIVATE_KEYS);
    WatchMultisig();
    const std::optional<MigrationData> data{m_legacy.MigrateToDescriptor()};
    ASSERT_TRUE(data);
    EXPECT_TRUE(data->watched_descriptors.empty());
    ASSERT_EQ(data->managers.size(), 1u);
    EXPECT_EQ(Described(*data->managers[0]).descriptor->ToString(), MultisigText());
    EXPECT_EQ(Described(*data->managers[0]).creation_time, 4444);
    EXPECT_FALSE(data->managers[0]->HasPrivateKeys());
    EXPECT_EQ(Ordered(data->managers[0]->ScriptPubKeys()), std::set<CScript>{P2sh(m_multisig)});
    EXPECT_EQ(KindCount(m_storage.Database(), DBKeys::WALLETDESCRIPTORKEY), 0u);
}

TEST_F(ImportTest, AnOwnedMultisigBecomesAManagerWithBothKeys)
{
    AddKey(m_a);
    AddKey(m_b);
    // Holding both keys and the redeem script makes the P2SH output the wallet's own, so no watch
    // entry is loaded.
    ASSERT_TRUE(m_legacy.LoadCScript(m_multisig));
    const std::optional<MigrationData> data{m_legacy.MigrateToDescriptor()};
    ASSERT_TRUE(data);
    ASSERT_EQ(data->managers.size(), 3u);
    // Indexes 0 and 1 are the combo descriptors of the two keys, and the imported script follows
    // them.
    const DescriptorScriptPubKeyMan& imported{*data->managers[2]};
    EXPECT_EQ(Described(imported).descriptor->ToString(), MultisigText());
    {
        // GetKeys needs m_desc_mutex held, so the lock covers just this call.
        std::lock_guard lock{imported.m_desc_mutex};
        EXPECT_EQ(imported.GetKeys().size(), 2u);
    }
    EXPECT_EQ(Ordered(imported.ScriptPubKeys()), std::set<CScript>{P2sh(m_multisig)});
    EXPECT_TRUE(data->watched_descriptors.empty());
    // Two single keys and the multisig's two.
    EXPECT_EQ(KindCount(m_storage.Database(), DBKeys::WALLETDESCRIPTORKEY), 4u);
}

TEST_F(ImportTest, SolvableScriptsThatAreNotOwnedBecomeTexts)
{
    AddKey(m_a);
    const CScript witness_script{P2pk(m_a)};
    ASSERT_TRUE(m_legacy.LoadCScript(witness_script));
    // The key and the witness script are there, so the P2WSH output can be solved, but the legacy
    // store does not count it as its own. That gap is the case under test.
    ASSERT_FALSE(m_legacy.IsMine(P2wsh(witness_script)));
    m_legacy.LoadScriptMeta(CScriptID{P2wsh(witness_script)}, KeyMetadata{5555});
    // Its P2SH wrapping cannot be solved: the P2WSH script was never stored.
    SignatureData sigdata;
    // Checked up front because a solvable wrapping would add a second text, while the expected
    // list below has exactly one.
    ASSERT_FALSE(m_legacy.CanProvideScript(P2sh(P2wsh(witness_script)), sigdata));

    const std::optional<MigrationData> data{m_legacy.MigrateToDescriptor()};
    ASSERT_TRUE(data);
    EXPECT_EQ(data->solvable_descriptors, (std::vector<std::pair<std::string, int64_t>>{{WithChecksum("wsh(pk(" + Hex(m_a.GetPubKey()) + "))"), 5555}}));
    EXPECT_TRUE(data->watched_descriptors.empty());
}

TEST_F(MigrationTest, AnImportWhoseDescriptorDoesNotParseMigratesAsRaw)
{
    ASSERT_TRUE(m_log.started());
    // A bare multisig descriptor may have at most three keys, so the text inferred for this script
    // of four is refused and raw() with the script's hex takes its place.
    const CScript four_keys{Multisig({FixedKey(0x71), FixedKey(0x72), FixedKey(0x73), FixedKey(0x74)})};
    const std::string raw{WithChecksum("raw(" + Hex(four_keys) + ")")};
    for (const bool keys_disabled : {false, true}) {
        SCOPED_TRACE(keys_disabled ? "private keys disabled" : "private keys enabled");
        m_storage.SetFlags(keys_disabled ? WALLET_FLAG_DISABLE_PRIVATE_KEYS : 0);
        // A fresh store for each round, since the script may be loaded only under the flags just
        // set. The storage is shared, and the first round returns only a text.
        LegacyDataSPKM legacy{m_storage};
        ASSERT_TRUE(legacy.LoadWatchScript(four_keys));
        legacy.LoadScriptMeta(CScriptID{four_keys}, KeyMetadata{6666});
        // The log runs through both rounds, so the test compares counts: exactly one more line
        // after each migration. The text stops at the opening parenthesis, which leaves the
        // parser's reason unchecked.
        const size_t warnings_before{Loggings("Migrating script " + Hex(four_keys) + " as raw(): its inferred descriptor does not parse (")};
        const std::optional<MigrationData> data{legacy.MigrateToDescriptor()};
        ASSERT_TRUE(data);
        EXPECT_EQ(Loggings("Migrating script " + Hex(four_keys) + " as raw(): its inferred descriptor does not parse ("), warnings_before + 1);
        if (!keys_disabled) {
            EXPECT_TRUE(data->managers.empty());
            EXPECT_EQ(data->watched_descriptors, (std::vector<std::pair<std::string, int64_t>>{{raw, 6666}}));
        } else {
            EXPECT_TRUE(data->watched_descriptors.empty());
            ASSERT_EQ(data->managers.size(), 1u);
            EXPECT_EQ(Described(*data->managers[0]).descriptor->ToString(), raw);
            EXPECT_FALSE(data->managers[0]->HasPrivateKeys());
            EXPECT_EQ(Ordered(data->managers[0]->ScriptPubKeys()), std::set<CScript>{four_keys});
        }
    }
}

TEST_F(MigrationTest, FailuresGiveNothingAndLeaveNoRecord)
{
    ASSERT_TRUE(m_log.started());
    const CKey key{FixedKey(0x11)};
    // A master key entry marks the wallet as encrypted. Its contents stay at their defaults, as
    // the key that decrypts is handed over separately in the next line.
    m_storage.SetMasterKeys({{1, CMasterKey{}}});
    m_storage.SetEncryptionKey(m_master_key);
    ASSERT_TRUE(m_legacy.LoadCryptedKey(key.GetPubKey(), Encrypted(m_master_key, key), true));

    {
        std::vector<std::string> statements;
        SQLiteTestAccess::SetExecHandlerFactory(m_storage.SQLite(), [&] { return std::make_unique<RecordingExecHandler>(statements); });
        // A locked wallet has to be refused before the database is touched: not only are there no
        // records, the recorded statements contain no BEGIN at all.
        m_storage.Lock();
        EXPECT_FALSE(m_legacy.MigrateToDescriptor());
        EXPECT_TRUE(std::find(statements.begin(), statements.end(), "BEGIN TRANSACTION") == statements.end());
        m_storage.Unlock();
    }
    EXPECT_EQ(RecordCount(m_storage.Database()), 0u);

    struct Case {
        std::string failing;
        std::string warning;
    };
    // Each case lets one statement fail. With BEGIN nothing has been written yet. With COMMIT the
    // descriptors were already written inside the transaction, so the zero count shows that they
    // were rolled back.
    for (const Case& c : {Case{"BEGIN TRANSACTION", "Error generating descriptors for migration, cannot initialize db transaction"},
                          Case{"COMMIT TRANSACTION", "Error generating descriptors for migration, cannot commit db transaction"}}) {
        SQLiteTestAccess::SetExecHandlerFactory(m_storage.SQLite(), [&] { return std::make_unique<FailingExecHandler>(std::set<std::string>{c.failing}); });
        EXPECT_FALSE(m_legacy.MigrateToDescriptor()) << c.failing;
        EXPECT_TRUE(Logged(c.warning)) << c.failing;
        // Puts the normal handler back, so the injected failure does not reach the count or the
        // next migration.
        SQLiteTestAccess::SetExecHandlerFactory(m_storage.SQLite(), [] { return std::make_unique<SQliteExecHandler>(); });
        EXPECT_EQ(RecordCount(m_storage.Database()), 0u) << c.failing;
    }

    // A key stored under another master key does not decrypt.
    const CKey other{FixedKey(0x22)};
    // The first key still decrypts, so only this one makes the migration fail. Whichever of the
    // two is handled first, no record may remain.
    ASSERT_TRUE(m_legacy.LoadCryptedKey(other.GetPubKey(), Encrypted(CKeyingMaterial(32, 0x77), other), true));
    EXPECT_FALSE(m_legacy.MigrateToDescriptor());
    const CKeyID other_id{other.GetPubKey().GetID()};
    EXPECT_TRUE(Logged("Error generating descriptors for migration, cannot get the private key " + HexEncode(std::span<const uint8_t>{other_id.begin(), other_id.size()})));
    EXPECT_EQ(RecordCount(m_storage.Database()), 0u);
}

TEST_F(MigrationTest, AnEncryptedWalletsNewKeysAreStoredEncrypted)
{
    const CKey key{FixedKey(0x11)};
    m_storage.SetMasterKeys({{1, CMasterKey{}}});
    m_storage.SetEncryptionKey(m_master_key);
    ASSERT_TRUE(m_legacy.LoadCryptedKey(key.GetPubKey(), Encrypted(m_master_key, key), true));

    const std::optional<MigrationData> data{m_legacy.MigrateToDescriptor()};
    ASSERT_TRUE(data);
    ASSERT_EQ(data->managers.size(), 1u);
    // The plain kind must be empty: a single record there would put an unencrypted private key
    // into an encrypted wallet's file.
    EXPECT_EQ(KindCount(m_storage.Database(), DBKeys::WALLETDESCRIPTORKEY), 0u);
    ASSERT_EQ(KindCount(m_storage.Database(), DBKeys::WALLETDESCRIPTORCKEY), 1u);
    std::unique_ptr<DatabaseBatch> batch{m_storage.Database().MakeBatch()};
    std::vector<unsigned char> secret;
    // The record is looked up by descriptor id and public key together, then decrypted with the
    // wallet's master key to show that the stored secret is the original one.
    ASSERT_TRUE(batch->Read(std::make_pair(DBKeys::WALLETDESCRIPTORCKEY, std::make_pair(Described(*data->managers[0]).id, key.GetPubKey())), secret));
    CKey decrypted;
    ASSERT_TRUE(DecryptKey(m_master_key, secret, key.GetPubKey(), decrypted));
    EXPECT_EQ(decrypted, key);
}

// Shared by both sides: the child loads this many keys, and the parent accepts this many
// descriptors or none.
constexpr int KILLED_MIGRATION_KEYS{2000};

// Run only as a child: loads the keys, tells the parent where the wallet is, and migrates until killed.
TEST_F(MigrationTest, ChildMigratesUntilKilled)
{
    // In an ordinary run there is no child directory and the test skips. Otherwise it would wait
    // in the loop at its end forever.
    if (!ChildDirectory()) GTEST_SKIP() << "child-only test";
    for (int i = 0; i < KILLED_MIGRATION_KEYS; ++i) {
        // The index fills the first two bytes, so the keys are distinct: i = 1999 starts with 0x07
        // 0xcf. The fixed bytes after them keep the secret non-zero even for i = 0.
        const std::array<unsigned char, 4> bytes{static_cast<unsigned char>(i >> 8), static_cast<unsigned char>(i), 0x5a, 0xa5};
        CKey key;
        std::array<unsigned char, 32> secret;
        secret.fill(0x01);
        std::copy(bytes.begin(), bytes.end(), secret.begin());
        key.Set(secret.begin(), secret.end(), true);
        if (!m_legacy.LoadKey(key, key.GetPubKey())) return ReportToParent("load failed");
    }
    // A killed child removes nothing: the parent clears both directories.
    ReportToParent("log " + m_log_dir.path().native());
    // Sent before the migration starts, as the child can be killed at any moment after that. The
    // parent reads the log line and then this one, so the order is part of their protocol.
    ReportToParent("dir " + m_storage.Directory().native());
    if (!m_legacy.MigrateToDescriptor()) return ReportToParent("migration failed");
    // Reached only after the migration has returned its result, so the parent may take this line
    // as proof of the commit. The endless pause then keeps the process alive, so that it ends by
    // the parent's signal.
    ReportToParent("migrated");
    while (true) ::pause();
}

TEST(MigrationKillTest, AKilledMigrationLeavesAllOrNothing)
{
    SelectChainParams(ChainType::REGTEST);
    // Seeded differently on each run. The assertions hold for any kill moment, so the test does
    // not depend on which one is drawn.
    std::mt19937 rng{std::random_device{}()};
    // Three kills at random moments, then one after the commit, which must leave everything.
    for (int round = 0; round < 4; ++round) {
        const bool after_commit{round == 3};
        SCOPED_TRACE("round " + std::to_string(round));
        TempDir child_dir;
        fs::path wallet_dir, log_dir;
        {
            // The inner scope ends the child's part, including the wait for its exit, before the
            // parent opens the same database.
            ChildProcess child{"MigrationTest.ChildMigratesUntilKilled", child_dir.path()};
            const std::optional<std::string> log_line{child.ReadLine()};
            ASSERT_TRUE(log_line && log_line->starts_with("log ")) << log_line.value_or("(no line)");
            // Drops the four characters of the "log " prefix. The "dir " prefix below has the same
            // length.
            log_dir = fs::path{std::filesystem::path{log_line->substr(4)}};
            const std::optional<std::string> dir_line{child.ReadLine()};
            ASSERT_TRUE(dir_line && dir_line->starts_with("dir ")) << dir_line.value_or("(no line)");
            wallet_dir = fs::path{std::filesystem::path{dir_line->substr(4)}};
            if (after_commit) {
                ASSERT_EQ(child.ReadLine(), "migrated");
            } else {
                // The kill moment is what is under test, not something to wait for.
                std::this_thread::sleep_for(std::chrono::milliseconds{std::uniform_int_distribution<int>{0, 2000}(rng)});
            }
            child.Kill();
            const int status{child.Wait()};
            // Confirms that the signal ended the child. An exit on its own would mean that the
            // round tested nothing.
            ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
        }
        {
            DatabaseOptions options;
            // Without this, a wrong path could yield a newly created empty database, which would
            // pass as a migration that left nothing.
            options.require_existing = true;
            DatabaseStatus status;
            bilingual_str error;
            std::unique_ptr<WalletDatabase> database{MakeDatabase(wallet_dir / "wallet", options, status, error)};
            ASSERT_TRUE(database) << error.original;
            const size_t descriptors{KindCount(*database, DBKeys::WALLETDESCRIPTOR)};
            const size_t keys{KindCount(*database, DBKeys::WALLETDESCRIPTORKEY)};
            // No number in between is allowed. SQLite undoes an unfinished transaction when the
            // file is next used, so a partial count would mean that the descriptors were not
            // written in one transaction.
            EXPECT_TRUE(descriptors == 0 || descriptors == KILLED_MIGRATION_KEYS) << descriptors;
            if (after_commit) {
                EXPECT_EQ(descriptors, KILLED_MIGRATION_KEYS);
            }
            // Each combo descriptor here has exactly one private key, so the two counts have to
            // agree.
            EXPECT_EQ(keys, descriptors);
            // Catches leftovers of other kinds: with no descriptors, the database must have no
            // records at all.
            EXPECT_EQ(RecordCount(*database) == 0, descriptors == 0);
        }
        fs::remove_all(wallet_dir);
        fs::remove_all(log_dir);
    }
}

TEST(LegacyFileMigrationTest, ALegacyWalletFileLoadsAndMigrates)
{
    WalletFixture fx;
    const CKey seed{FixedKey(0x71)}, first{FixedKey(0x72)}, second{FixedKey(0x73)}, a{FixedKey(0x74)}, b{FixedKey(0x75)};
    LegacyWalletFile file;
    // Writes the key and its metadata as two records, the metadata under the public key.
    const auto put_key{[&](const CKey& key, const KeyMetadata& meta) {
        file.AddKey(key);
        file.Add(std::make_pair(DBKeys::KEYMETA, key.GetPubKey()), meta);
    }};
    file.Add(DBKeys::FLAGS, uint64_t{0});
    HdChain chain;
    chain.seed_id = seed.GetPubKey().GetID();
    // The counters must match the derived keys added below: indexes 0 and 1 of the external half
    // and index 0 of the internal one.
    chain.nExternalChainCounter = 2;
    chain.nInternalChainCounter = 1;
    file.Add(DBKeys::HDCHAIN, chain);
    KeyMetadata seed_meta{500};
    seed_meta.hdKeypath = "s";
    seed_meta.hd_seed_id = chain.seed_id;
    put_key(seed, seed_meta);
    for (const auto& [half, index] : std::vector<std::pair<uint32_t, uint32_t>>{{0, 0}, {0, 1}, {1, 0}}) {
        const DerivedKey derived{Derive(seed, half, index)};
        put_key(derived.key, derived.meta);
    }
    put_key(first, KeyMetadata{1111});
    put_key(second, KeyMetadata{2222});
    // The keys a and b are never added to the file, so the multisig is watched but not owned. Its
    // three records are the redeem script, the watched output and that output's metadata.
    const CScript multisig{Multisig({a, b}, 2)};
    file.Add(std::make_pair(DBKeys::CSCRIPT, ScriptHash{multisig}), multisig);
    file.Add(std::make_pair(DBKeys::WATCHS, P2sh(multisig)), uint8_t{'1'});
    file.Add(std::make_pair(DBKeys::WATCHMETA, P2sh(multisig)), KeyMetadata{4444});

    auto wallet{std::make_shared<CWallet>(fx.chain.get(), "legacy", file.Open(fx.wallet_dir.path(), "legacy"))};
    {
        WalletBatch batch{wallet->Database()};
        // The records have to be loaded first, as the legacy manager fetched below is filled from
        // them.
        ASSERT_EQ(batch.LoadWalletRecords(wallet.get()), DBErrors::OK);
    }
    LegacyDataSPKM* legacy{wallet->LegacyDataManager()};
    ASSERT_NE(legacy, nullptr);
    // The legacy file is read-only; the migration moves the wallet to a SQLite file before it writes.
    wallet->m_database = fx.MakeWalletDatabase("migrated");
    const std::optional<MigrationData> data{legacy->MigrateToDescriptor()};
    ASSERT_TRUE(data);

    CExtKey master;
    master.SetSeed(std::as_bytes(std::span{seed.begin(), seed.size()}));
    EXPECT_EQ(data->master_xkey, master);
    // These keys have metadata but no recorded origin, so the expected origin is the first four
    // bytes of the key's id.
    const auto single{[](const CKey& key) {
        const CKeyID id{key.GetPubKey().GetID()};
        return WithChecksum("combo([" + HexEncode(std::span<const uint8_t>{id.begin(), 4}) + "]" + Hex(key.GetPubKey()) + ")");
    }};
    std::vector<CKey> singles{seed, first, second};
    // Same order as the migration's single keys, so the expected list can be compared element by
    // element.
    std::sort(singles.begin(), singles.end(), [](const CKey& x, const CKey& y) { return x.GetPubKey().GetID() < y.GetPubKey().GetID(); });
    const std::string xpub{EncodeExtPubKey(master.Neuter())};
    const std::vector<std::string> expected{single(singles[0]), single(singles[1]), single(singles[2]),
                                            WithChecksum("combo(" + xpub + "/0h/0h/*h)"), WithChecksum("combo(" + xpub + "/0h/1h/*h)")};
    EXPECT_EQ(Texts(*data), expected);
    ASSERT_EQ(data->managers.size(), 5u);
    EXPECT_EQ(Described(*data->managers[3]).range_end, 2);
    EXPECT_EQ(Described(*data->managers[4]).range_end, 1);
    for (size_t i = 0; i < 3; ++i) {
        // The times follow the keys through the sorting: 500 for the seed, 1111 for first and 2222
        // for second.
        EXPECT_EQ(Described(*data->managers[i]).creation_time, singles[i] == seed ? 500 : singles[i] == first ? 1111 : 2222);
    }
    EXPECT_EQ(data->watched_descriptors,
              (std::vector<std::pair<std::string, int64_t>>{{WithChecksum("sh(multi(2," + Hex(a.GetPubKey()) + "," + Hex(b.GetPubKey()) + "))"), 4444}}));
    EXPECT_TRUE(data->solvable_descriptors.empty());
    // Three single keys and two halves. The watched multisig is returned only as text and adds no
    // record.
    EXPECT_EQ(KindCount(wallet->Database(), DBKeys::WALLETDESCRIPTOR), 5u);
    // The three single keys, and the master key once under each half.
    EXPECT_EQ(KindCount(wallet->Database(), DBKeys::WALLETDESCRIPTORKEY), 5u);
}

} // namespace
} // namespace wallet
