#include <wallet/walletdb.h>

#include <hash.h>
#include <key.h>
#include <key_io.h>
#include <script/descriptor.h>
#include <script/descriptor_checksum.h>
#include <streams.h>
#include <test/script/signing_test_util.h>
#include <test/util/log_capture.h>
#include <test/util/sqlite_access.h>
#include <test/util/wallet_fixture.h>
#include <test/util/wallet_records.h>
#include <test/wallet/wallet_tx_records.h>
#include <crypto/hex_base.h>
#include <wallet/wallet.h>
#include <wallet/walletutil.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace wallet {
namespace {

/** A stored descriptor's fields, written as they are, so broken texts can be stored too. */
struct RawDescriptor {
    std::string text;
    template <typename Stream>
    void Serialize(Stream& s) const
    {
        ::Serialize(s, text);
        ::Serialize(s, uint64_t{1700000000});
        ::Serialize(s, int32_t{0});
        ::Serialize(s, int32_t{0});
        ::Serialize(s, int32_t{0});
    }
};

/** An id no stored descriptor has. */
const uint256 FILLER_ID{std::vector<unsigned char>(32, 0xee)};

class LoadWalletRecordsTest : public ::testing::Test
{
public:
    WalletFixture fx;
    /** The wallet whose file the records go into; closed before the load. */
    std::shared_ptr<CWallet> writer{fx.MakeWallet("w")};
    std::shared_ptr<CWallet> wallet;
    LogCapture log;

    template <typename K, typename V>
    void Put(const K& key, const V& value)
    {
        ASSERT_TRUE(writer->Database().MakeBatch()->Write(key, value));
    }

    void PutFlags(uint64_t flags) { Put(DBKeys::FLAGS, flags); }

    /** A descriptor over one fixed key; its id is the one the loader computes. */
    WalletDescriptor KeyDescriptor(unsigned char fill)
    {
        FlatSigningProvider keys;
        std::string error;
        auto parsed{ParseDescriptor("wpkh(" + HexEncode(FixedKey(fill).GetPubKey()) + ")", keys, error, /*require_checksum=*/false)};
        EXPECT_EQ(parsed.size(), 1u) << error;
        return WalletDescriptor{std::shared_ptr<Descriptor>{std::move(parsed.front())}, 1700000000, 0, 0, 0};
    }

    void PutDescriptor(const WalletDescriptor& desc)
    {
        WalletBatch batch{writer->Database()};
        ASSERT_TRUE(batch.WriteDescriptorRecord(desc.id, desc));
    }

    void PutPlainKey(const uint256& desc_id, const CKey& key)
    {
        WalletBatch batch{writer->Database()};
        ASSERT_TRUE(batch.WriteDescriptorKeyRecord(desc_id, key.GetPubKey(), key.GetPrivKey()));
    }

    /** Every later write to the file also stores a marker record, so a write can be seen. */
    void MarkWrites()
    {
        ASSERT_EQ(SQLiteTestAccess::Exec(WalletFixture::Sqlite(*wallet),
                                         "CREATE TEMP TRIGGER mark AFTER INSERT ON main WHEN new.key != x'046d61726b' BEGIN INSERT OR REPLACE INTO main VALUES(x'046d61726b', x'00'); END"),
                  SQLITE_OK);
    }
    bool Written() { return KindCount(wallet->Database(), "mark") == 1; }

    /** Opens the file as a fresh wallet; with a hook, runs it on the opened wallet first. */
    DBErrors Load(const std::function<void()>& before = nullptr)
    {
        writer.reset();
        wallet = fx.MakeWallet("w");
        if (before) before();
        WalletBatch batch{wallet->Database()};
        return batch.LoadWalletRecords(wallet.get());
    }

    int32_t StoredVersion()
    {
        int32_t version{0};
        EXPECT_TRUE(wallet->Database().MakeBatch()->Read(DBKeys::VERSION, version));
        return version;
    }
};

TEST_F(LoadWalletRecordsTest, AnEmptyDatabaseLoadsAndGetsTheVersionRecord)
{
    EXPECT_EQ(Load(), DBErrors::OK);
    EXPECT_EQ(log.Count("Last client version"), 0u);
    EXPECT_EQ(log.Count("[w] Legacy Wallet Keys: 0 plaintext, 0 encrypted, 0 w/ metadata, 0 total."), 1u);
    EXPECT_EQ(log.Count("[w] Descriptors: 0, Descriptor Keys: 0 plaintext, 0 encrypted, 0 total."), 1u);
    EXPECT_EQ(StoredVersion(), 302);
}

TEST_F(LoadWalletRecordsTest, TheVersionRecordIsRewrittenOnlyWhenItDiffers)
{
    for (const int32_t stored : {302, 310000}) {
        SCOPED_TRACE(stored);
        writer = fx.MakeWallet("v" + std::to_string(stored));
        Put(DBKeys::VERSION, stored);
        writer.reset();
        wallet = fx.MakeWallet("v" + std::to_string(stored));
        MarkWrites();
        WalletBatch batch{wallet->Database()};
        EXPECT_EQ(batch.LoadWalletRecords(wallet.get()), DBErrors::OK);
        EXPECT_EQ(log.Count(tinyformat::FormatToString("Last client version = %d", stored)), 1u);
        EXPECT_EQ(StoredVersion(), 302);
        EXPECT_EQ(Written(), stored != 302);
    }
}

TEST_F(LoadWalletRecordsTest, TheFlagsRecordGatesTheLoad)
{
    struct Case {
        uint64_t flags;
        DBErrors code;
    };
    const std::vector<Case> cases{
        {WALLET_FLAG_DESCRIPTORS | (uint64_t{1} << 36), DBErrors::REQUIRES_NEWER_VERSION},
        {WALLET_FLAG_DESCRIPTORS | (uint64_t{1} << 31), DBErrors::OK},
        // A SQLite file that is not a descriptor wallet needs migrating; the broken descriptor
        // shows no key record is read first.
        {0, DBErrors::MIGRATION_REQUIRED},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        const std::string name{"f" + std::to_string(i)};
        writer = fx.MakeWallet(name);
        PutFlags(cases[i].flags);
        Put(std::make_pair(DBKeys::WALLETDESCRIPTOR, FILLER_ID), RawDescriptor{"wpkh(nonsense)"});
        Put(std::make_pair(DBKeys::NAME, std::string{"x"}), std::string{"label"});
        writer.reset();
        wallet = fx.MakeWallet(name);
        WalletBatch batch{wallet->Database()};
        const DBErrors code{batch.LoadWalletRecords(wallet.get())};
        if (cases[i].code == DBErrors::OK) {
            // The broken descriptor is then read and refused; the word itself was accepted.
            EXPECT_EQ(code, DBErrors::UNRECOGNIZED_DESCRIPTOR);
            EXPECT_EQ(wallet->WalletFlags(), cases[i].flags);
        } else {
            EXPECT_EQ(code, cases[i].code);
            EXPECT_TRUE(wallet->m_spk_managers.empty());
        }
        EXPECT_EQ(log.Count("[" + name + "] Error reading wallet database: Unknown non-tolerable wallet flags found"),
                  cases[i].code == DBErrors::REQUIRES_NEWER_VERSION ? 1u : 0u);
        EXPECT_TRUE(wallet->m_address_book.empty());
    }
}

TEST_F(LoadWalletRecordsTest, ASetUpDescriptorWalletComesBackWhole)
{
    writer->InitWalletFlags(WALLET_FLAG_DESCRIPTORS);
    writer->m_address_pool_size = 3;
    std::map<uint256, std::set<CScript>> scripts;
    const auto sorted{[](const ScriptPubKeyMan& spk_man) {
        const auto all{spk_man.ScriptPubKeys()};
        return std::set<CScript>{all.begin(), all.end()};
    }};
    std::map<std::pair<OutputType, bool>, uint256> active;
    {
        std::lock_guard lock{writer->cs_wallet};
        writer->SetupDescriptorScriptPubKeyMans();
        for (const auto& [id, spk_man] : writer->m_spk_managers) scripts[id] = sorted(*spk_man);
        for (const auto& [type, spk_man] : writer->m_external_spk_managers) active[{type, false}] = spk_man->Id();
        for (const auto& [type, spk_man] : writer->m_internal_spk_managers) active[{type, true}] = spk_man->Id();
    }
    const size_t keys{KindCount(writer->Database(), DBKeys::WALLETDESCRIPTORKEY)};
    EXPECT_EQ(Load(), DBErrors::OK);
    EXPECT_EQ(log.Count(tinyformat::FormatToString("[w] Descriptors: %u, Descriptor Keys: %u plaintext, 0 encrypted, %u total.", scripts.size(), keys, keys)), 1u);
    std::lock_guard lock{wallet->cs_wallet};
    ASSERT_EQ(wallet->m_spk_managers.size(), scripts.size());
    for (const auto& [id, expected] : scripts) {
        ScriptPubKeyMan* spk_man{wallet->FindScriptPubKeyManById(id)};
        ASSERT_NE(spk_man, nullptr);
        // The scripts come from the cache alone: the loader derives nothing.
        EXPECT_EQ(sorted(*spk_man), expected);
        EXPECT_FALSE(expected.empty());
    }
    for (const auto& [side, id] : active) {
        const auto& managers{side.second ? wallet->m_internal_spk_managers : wallet->m_external_spk_managers};
        EXPECT_EQ(managers.at(side.first)->Id(), id);
    }
}

TEST_F(LoadWalletRecordsTest, ALegacyRecordInADescriptorWalletFailsAfterAllGroupsLoaded)
{
    PutFlags(WALLET_FLAG_DESCRIPTORS);
    Put(std::make_pair(DBKeys::POOL, int64_t{1}), std::string{"anything"});
    const WalletDescriptor desc{KeyDescriptor(1)};
    PutDescriptor(desc);
    Put(std::make_pair(DBKeys::NAME, std::string{"x"}), std::string{"label"});
    EXPECT_EQ(Load([this] { MarkWrites(); }), DBErrors::LEGACY_ENTRY_IN_DESCRIPTOR_WALLET);
    EXPECT_EQ(log.Count("[w] Error: Unexpected legacy entry found in descriptor wallet w. The wallet might have been tampered with or created with malicious intent."), 1u);
    EXPECT_EQ(wallet->m_spk_managers.size(), 1u);
    EXPECT_EQ(wallet->m_address_book.size(), 1u);
    EXPECT_FALSE(Written());
}

TEST_F(LoadWalletRecordsTest, AnUnreadableDescriptorStopsTheLoadAtOnce)
{
    const WalletDescriptor good{KeyDescriptor(1)};
    const std::string text{good.descriptor->ToString()};
    const std::string without_checksum{text.substr(0, text.find('#'))};
    const std::string multipath{AppendDescriptorChecksum("wpkh(" + EncodeExtPubKey([] {
                                                              CExtKey key;
                                                              std::vector<std::byte> seed(32, std::byte{7});
                                                              key.SetSeed(seed);
                                                              return key.Neuter();
                                                          }()) +
                                                          "/<0;1>/*)")};
    const std::string corrupt{"The database might be corrupted or the software version is not compatible with one of your wallet descriptors. "};
    const std::string newer{"The wallet might have been created on a newer version. "};
    struct Case {
        std::string text;
        int32_t version;
        std::string sentence;
        std::string details;
    };
    const std::vector<Case> cases{
        {without_checksum + "#aaaaaaaa", 302, corrupt, "Invalid descriptor: "},
        {without_checksum + "#aaaaaaaa", 303, newer, "Invalid descriptor: "},
        {multipath, 302, corrupt, "Can't load a multipath descriptor from databases"},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        const std::string name{"d" + std::to_string(i)};
        writer = fx.MakeWallet(name);
        PutFlags(WALLET_FLAG_DESCRIPTORS);
        Put(DBKeys::VERSION, cases[i].version);
        Put(std::make_pair(DBKeys::WALLETDESCRIPTOR, FILLER_ID), RawDescriptor{cases[i].text});
        Put(std::make_pair(DBKeys::NAME, std::string{"x"}), std::string{"label"});
        writer.reset();
        wallet = fx.MakeWallet(name);
        WalletBatch batch{wallet->Database()};
        EXPECT_EQ(batch.LoadWalletRecords(wallet.get()), DBErrors::UNRECOGNIZED_DESCRIPTOR);
        const std::string message{"[" + name + "] Error: Unrecognized descriptor found in wallet " + name + ". " + cases[i].sentence +
                                  "Please try running the latest software version\nDetails: " + cases[i].details};
        EXPECT_EQ(log.Count(message), 1u) << message;
        EXPECT_TRUE(wallet->m_address_book.empty());
        EXPECT_EQ(log.Count("[" + name + "] Descriptors:"), 0u);
    }
}

TEST_F(LoadWalletRecordsTest, ADescriptorUnderAnotherIdIsCorruptAndTheNextStillLoads)
{
    PutFlags(WALLET_FLAG_DESCRIPTORS);
    const WalletDescriptor misfiled{KeyDescriptor(1)}, good{KeyDescriptor(2)};
    {
        WalletBatch batch{writer->Database()};
        ASSERT_TRUE(batch.WriteDescriptorRecord(FILLER_ID, misfiled));
    }
    PutDescriptor(good);
    EXPECT_EQ(Load(), DBErrors::WALLET_CORRUPTED);
    EXPECT_EQ(log.Count("[w] The descriptor ID calculated by the wallet differs from the one in DB"), 1u);
    std::lock_guard lock{wallet->cs_wallet};
    EXPECT_NE(wallet->FindScriptPubKeyManById(good.id), nullptr);
}

TEST_F(LoadWalletRecordsTest, DescriptorKeysAreCountedAndHeld)
{
    PutFlags(WALLET_FLAG_DESCRIPTORS);
    const WalletDescriptor first{KeyDescriptor(1)}, second{KeyDescriptor(2)};
    PutDescriptor(first);
    PutDescriptor(second);
    for (unsigned char i = 0; i < 3; ++i) PutPlainKey(first.id, FixedKey(10 + i));
    for (unsigned char i = 0; i < 5; ++i) PutPlainKey(second.id, FixedKey(20 + i));
    // An encrypted key beside plain ones is counted but not held.
    Put(std::make_pair(DBKeys::WALLETDESCRIPTORCKEY, std::make_pair(first.id, FixedKey(30).GetPubKey())), std::vector<unsigned char>(48, 1));
    EXPECT_EQ(Load(), DBErrors::OK);
    EXPECT_EQ(log.Count("[w] Descriptors: 2, Descriptor Keys: 8 plaintext, 1 encrypted, 9 total."), 1u);
    std::lock_guard lock{wallet->cs_wallet};
    auto* manager{dynamic_cast<DescriptorScriptPubKeyMan*>(wallet->FindScriptPubKeyManById(first.id))};
    ASSERT_NE(manager, nullptr);
    EXPECT_FALSE(manager->HasEncryptedKeys());
    const std::optional<CKey> key{wallet->GetKey(FixedKey(11).GetPubKey().GetID())};
    ASSERT_TRUE(key.has_value());
    EXPECT_EQ(key->GetPubKey(), FixedKey(11).GetPubKey());
}

TEST_F(LoadWalletRecordsTest, BrokenDescriptorKeyRecords)
{
    const CKey key{FixedKey(10)};
    const CPrivKey privkey{key.GetPrivKey()};
    struct Case {
        std::string what;
        std::function<void(LoadWalletRecordsTest&, const uint256&)> put;
        DBErrors code;
        std::string line;
    };
    const std::vector<Case> cases{
        {"wrong checksum", [&](LoadWalletRecordsTest& t, const uint256& id) {
             t.Put(std::make_pair(DBKeys::WALLETDESCRIPTORKEY, std::make_pair(id, key.GetPubKey())), std::make_pair(privkey, FILLER_ID));
         },
         DBErrors::WALLET_CORRUPTED, "Error reading wallet database: descriptor unencrypted key CPubKey/CPrivKey corrupt"},
        // A value that ends early escapes its loader and ends the whole load.
        {"no checksum", [&](LoadWalletRecordsTest& t, const uint256& id) {
             t.Put(std::make_pair(DBKeys::WALLETDESCRIPTORKEY, std::make_pair(id, key.GetPubKey())), privkey);
         },
         DBErrors::WALLET_CORRUPTED, ""},
        {"73-byte cache value", [&](LoadWalletRecordsTest& t, const uint256& id) {
             t.Put(std::make_pair(DBKeys::WALLETDESCRIPTORCACHE, std::make_pair(id, uint32_t{0})), std::vector<unsigned char>(73, 2));
         },
         DBErrors::WALLET_CORRUPTED, ""},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].what);
        const std::string name{"k" + std::to_string(i)};
        writer = fx.MakeWallet(name);
        PutFlags(WALLET_FLAG_DESCRIPTORS);
        const WalletDescriptor desc{KeyDescriptor(1)};
        PutDescriptor(desc);
        cases[i].put(*this, desc.id);
        Put(std::make_pair(DBKeys::NAME, std::string{"x"}), std::string{"label"});
        writer.reset();
        wallet = fx.MakeWallet(name);
        WalletBatch batch{wallet->Database()};
        EXPECT_EQ(batch.LoadWalletRecords(wallet.get()), cases[i].code);
        if (!cases[i].line.empty()) {
            EXPECT_EQ(log.Count("[" + name + "] " + cases[i].line), 1u);
            // A failing record does not stop the load.
            EXPECT_EQ(wallet->m_address_book.size(), 1u);
        } else {
            EXPECT_TRUE(wallet->m_address_book.empty());
            EXPECT_EQ(log.Count("[" + name + "] Descriptors:"), 0u);
        }
    }
}

TEST_F(LoadWalletRecordsTest, CacheKeysWithOneTwoOrThreeIndexesFillParentAndDerivedEntries)
{
    PutFlags(WALLET_FLAG_DESCRIPTORS);
    CExtKey master;
    std::vector<std::byte> seed(32, std::byte{9});
    master.SetSeed(seed);
    FlatSigningProvider keys;
    std::string error;
    auto parsed{ParseDescriptor("wpkh(" + EncodeExtPubKey(master.Neuter()) + "/0/*)", keys, error, /*require_checksum=*/false)};
    ASSERT_EQ(parsed.size(), 1u) << error;
    const WalletDescriptor desc{std::shared_ptr<Descriptor>{std::move(parsed.front())}, 1700000000, 0, 0, 0};
    PutDescriptor(desc);
    const CExtPubKey xpub{master.Neuter()};
    std::vector<unsigned char> value(EXTKEY_SIZE);
    xpub.Encode(value.data());
    Put(std::make_pair(DBKeys::WALLETDESCRIPTORCACHE, std::make_pair(desc.id, uint32_t{0})), value);
    Put(std::make_pair(DBKeys::WALLETDESCRIPTORCACHE, std::make_pair(std::make_pair(desc.id, uint32_t{1}), uint32_t{4})), value);
    Put(std::make_pair(DBKeys::WALLETDESCRIPTORCACHE, std::make_pair(std::make_pair(desc.id, uint32_t{2}), std::make_pair(uint32_t{5}, uint32_t{6}))), value);
    // Bytes after the encoding are ignored.
    std::vector<unsigned char> longer{value};
    longer.push_back(0xff);
    Put(std::make_pair(DBKeys::WALLETDESCRIPTORLHCACHE, std::make_pair(desc.id, uint32_t{3})), longer);
    EXPECT_EQ(Load(), DBErrors::OK);
    std::lock_guard lock{wallet->cs_wallet};
    auto* manager{dynamic_cast<DescriptorScriptPubKeyMan*>(wallet->FindScriptPubKeyManById(desc.id))};
    ASSERT_NE(manager, nullptr);
    const DescriptorCache cache{manager->GetWalletDescriptor().cache};
    CExtPubKey got;
    EXPECT_TRUE(cache.GetCachedParentExtPubKey(0, got));
    EXPECT_EQ(got, xpub);
    EXPECT_TRUE(cache.GetCachedDerivedExtPubKey(1, 4, got));
    EXPECT_TRUE(cache.GetCachedDerivedExtPubKey(2, 5, got));
    EXPECT_FALSE(cache.GetCachedParentExtPubKey(1, got));
    EXPECT_TRUE(cache.GetCachedLastHardenedExtPubKey(3, got));
    EXPECT_EQ(got, xpub);
}

TEST_F(LoadWalletRecordsTest, AddressBookRecordsFillTheBook)
{
    PutFlags(WALLET_FLAG_DESCRIPTORS);
    const CTxDestination dest{WitnessV0KeyHash{FixedKey(1).GetPubKey()}};
    const std::string address{EncodeDestination(dest)};
    const CTxDestination other{PKHash{FixedKey(2).GetPubKey()}};
    Put(std::make_pair(DBKeys::NAME, address), std::string{"label"});
    Put(std::make_pair(DBKeys::PURPOSE, address), std::string{"send"});
    Put(std::make_pair(DBKeys::PURPOSE, EncodeDestination(other)), std::string{"Receive"});
    Put(std::make_pair(DBKeys::NAME, std::string{"not an address"}), std::string{"lost"});
    Put(std::make_pair(DBKeys::DESTDATA, std::make_pair(address, std::string{"used"})), std::string{"1"});
    Put(std::make_pair(DBKeys::DESTDATA, std::make_pair(address, std::string{"rr7"})), std::string{"request"});
    Put(std::make_pair(DBKeys::DESTDATA, std::make_pair(address, std::string{"other"})), std::string{"ignored"});
    EXPECT_EQ(Load(), DBErrors::OK);
    EXPECT_EQ(log.Count("[w] Warning: nonstandard purpose string 'Receive' for address '" + EncodeDestination(other) + "'"), 1u);
    std::lock_guard lock{wallet->cs_wallet};
    const AddressBookEntry& entry{wallet->m_address_book.at(dest)};
    EXPECT_EQ(entry.m_label, "label");
    EXPECT_EQ(entry.m_purpose, AddressPurpose::Send);
    EXPECT_TRUE(entry.m_used);
    EXPECT_EQ(entry.m_receive_requests, (std::map<std::string, std::string>{{"7", "request"}}));
    EXPECT_FALSE(wallet->m_address_book.at(other).m_purpose.has_value());
    EXPECT_EQ(wallet->m_address_book.at(CNoDestination{}).m_label, "lost");
}

TEST_F(LoadWalletRecordsTest, ActiveManagerRecords)
{
    PutFlags(WALLET_FLAG_DESCRIPTORS);
    const WalletDescriptor first{KeyDescriptor(1)}, second{KeyDescriptor(2)};
    PutDescriptor(first);
    PutDescriptor(second);
    {
        WalletBatch batch{writer->Database()};
        ASSERT_TRUE(batch.WriteActiveSpkmRecord(static_cast<uint8_t>(OutputType::BECH32), first.id, /*internal=*/false));
        ASSERT_TRUE(batch.WriteActiveSpkmRecord(static_cast<uint8_t>(OutputType::BECH32), second.id, /*internal=*/true));
    }
    EXPECT_EQ(Load(), DBErrors::OK);
    std::lock_guard lock{wallet->cs_wallet};
    EXPECT_EQ(wallet->m_external_spk_managers.at(OutputType::BECH32), wallet->FindScriptPubKeyManById(first.id));
    EXPECT_EQ(wallet->m_internal_spk_managers.at(OutputType::BECH32), wallet->FindScriptPubKeyManById(second.id));
}

TEST_F(LoadWalletRecordsTest, BrokenActiveManagerRecordsAreCorrupt)
{
    const WalletDescriptor first{KeyDescriptor(1)}, second{KeyDescriptor(2)};
    struct Case {
        std::string what;
        uint64_t flags;
        // Two external records of one type cannot be stored under one key; the loader still meets
        // them when a file holds a second key that reads as the same type.
        std::vector<std::pair<std::vector<unsigned char>, uint256>> records;
        std::string line;
    };
    const auto key{[](uint8_t type, bool extra) {
        DataStream s;
        s << DBKeys::ACTIVEEXTERNALSPK << type;
        if (extra) s << uint8_t{0};
        return std::vector<unsigned char>{UCharCast(s.data()), UCharCast(s.data()) + s.size()};
    }};
    const uint8_t bech32{static_cast<uint8_t>(OutputType::BECH32)};
    const std::vector<Case> cases{
        {"duplicate", WALLET_FLAG_DESCRIPTORS, {{key(bech32, false), first.id}, {key(bech32, true), second.id}}, "Multiple ScriptpubKeyMans specified for a single type"},
        {"unknown id", WALLET_FLAG_DESCRIPTORS, {{key(bech32, false), FILLER_ID}}, ""},
        {"not a descriptor wallet", 0, {{key(bech32, false), first.id}}, "Error reading wallet database: active ScriptPubKeyMan record in a non-descriptor wallet"},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].what);
        const std::string name{"a" + std::to_string(i)};
        writer = fx.MakeWallet(name);
        // Without a flags record a SQLite file is not refused for migration.
        if (cases[i].flags) PutFlags(cases[i].flags);
        PutDescriptor(first);
        PutDescriptor(second);
        for (const auto& [raw_key, id] : cases[i].records) {
            DataStream value;
            value << id;
            ASSERT_TRUE(writer->Database().MakeBatch()->WriteKey(DataStream{raw_key}, std::move(value)));
        }
        writer.reset();
        wallet = fx.MakeWallet(name);
        WalletBatch batch{wallet->Database()};
        EXPECT_EQ(batch.LoadWalletRecords(wallet.get()), DBErrors::WALLET_CORRUPTED);
        if (!cases[i].line.empty()) EXPECT_EQ(log.Count("[" + name + "] " + cases[i].line), 1u);
        std::lock_guard lock{wallet->cs_wallet};
        if (cases[i].what == "duplicate") {
            EXPECT_EQ(wallet->m_external_spk_managers.at(OutputType::BECH32), wallet->FindScriptPubKeyManById(first.id));
        } else {
            EXPECT_TRUE(wallet->m_external_spk_managers.empty());
        }
    }
}

TEST_F(LoadWalletRecordsTest, MasterKeyRecords)
{
    PutFlags(WALLET_FLAG_DESCRIPTORS);
    Put(std::make_pair(DBKeys::MASTER_KEY, uint32_t{1}), CMasterKey{});
    Put(std::make_pair(DBKeys::MASTER_KEY, uint32_t{5}), CMasterKey{});
    // A second key that reads as id 1.
    Put(std::make_pair(DBKeys::MASTER_KEY, std::make_pair(uint32_t{1}, uint8_t{0})), CMasterKey{});
    EXPECT_EQ(Load(), DBErrors::WALLET_CORRUPTED);
    EXPECT_EQ(log.Count("[w] Error reading wallet database: duplicate CMasterKey id 1"), 1u);
    std::lock_guard lock{wallet->cs_wallet};
    EXPECT_EQ(wallet->m_master_keys.size(), 2u);
    EXPECT_EQ(wallet->m_max_master_key_id, 5u);
}

TEST_F(LoadWalletRecordsTest, AWatchOnlyWalletLosesItsExtraneousMasterKeys)
{
    for (const bool erase_fails : {false, true}) {
        SCOPED_TRACE(erase_fails);
        const std::string name{erase_fails ? "m1" : "m0"};
        writer = fx.MakeWallet(name);
        PutFlags(WALLET_FLAG_DESCRIPTORS | WALLET_FLAG_DISABLE_PRIVATE_KEYS);
        Put(std::make_pair(DBKeys::MASTER_KEY, uint32_t{1}), CMasterKey{});
        Put(std::make_pair(DBKeys::MASTER_KEY, uint32_t{2}), CMasterKey{});
        writer.reset();
        wallet = fx.MakeWallet(name);
        if (erase_fails) {
            ASSERT_EQ(SQLiteTestAccess::Exec(WalletFixture::Sqlite(*wallet), "CREATE TEMP TRIGGER no_delete BEFORE DELETE ON main BEGIN SELECT RAISE(ABORT, 'no'); END"), SQLITE_OK);
        }
        WalletBatch batch{wallet->Database()};
        EXPECT_EQ(batch.LoadWalletRecords(wallet.get()), erase_fails ? DBErrors::WALLET_CORRUPTED : DBErrors::OK);
        EXPECT_EQ(log.Count("[" + name + "] Detected extraneous encryption keys in this wallet without private keys. Removing extraneous encryption keys."), 1u);
        EXPECT_EQ(log.Count("[" + name + "] Error: Unable to remove extraneous encryption key '1'. Wallet corrupt."), erase_fails ? 1u : 0u);
        EXPECT_EQ(KindCount(wallet->Database(), DBKeys::MASTER_KEY), erase_fails ? 2u : 0u);
        std::lock_guard lock{wallet->cs_wallet};
        EXPECT_EQ(wallet->m_master_keys.size(), erase_fails ? 2u : 0u);
        EXPECT_EQ(wallet->m_max_master_key_id, 2u);
    }
}

class LoadTxRecordsTest : public LoadWalletRecordsTest
{
protected:
    void SetUp() override { PutFlags(WALLET_FLAG_DESCRIPTORS); }

    void PutTx(const uint256& key, const CTransactionRef& tx, const TxState& state, int64_t order_pos)
    {
        CWalletTx wtx{tx, state};
        wtx.nOrderPos = order_pos;
        Put(std::make_pair(DBKeys::TX, key), wtx);
    }
};

TEST_F(LoadTxRecordsTest, ATxidThatDiffersFromTheKeyAsksForARescan)
{
    PutTx(FILLER_ID, Pay({Foreign(1)}, {CScript{} << OP_TRUE}), TxStateInactive{}, 0);
    EXPECT_EQ(Load(), DBErrors::RESCAN_REQUIRED);
}

TEST_F(LoadTxRecordsTest, ASecondRecordOfALoadedTransactionIsCorrupt)
{
    const CTransactionRef tx{Pay({Foreign(1)}, {CScript{} << OP_TRUE})};
    PutTx(tx->GetHash().ToUint256(), tx, TxStateInactive{}, 0);
    CWalletTx wtx{tx, TxStateInactive{}};
    Put(std::make_pair(DBKeys::TX, std::make_pair(tx->GetHash().ToUint256(), uint8_t{0})), wtx);
    EXPECT_EQ(Load(), DBErrors::WALLET_CORRUPTED);
    EXPECT_EQ(log.Count("[w] Error: Corrupt transaction found. This can be fixed by removing transactions from wallet and rescanning."), 1u);
    EXPECT_EQ(wallet->mapWallet.size(), 1u);
}

TEST_F(LoadTxRecordsTest, UnorderedTransactionsAreNumberedAndStaleCoinbasesAbandoned)
{
    const CTransactionRef unordered{Pay({Foreign(1)}, {CScript{} << OP_TRUE})};
    const CTransactionRef coinbase{Coinbase(CScript{} << OP_TRUE)};
    PutTx(unordered->GetHash().ToUint256(), unordered, TxStateInactive{}, -1);
    PutTx(coinbase->GetHash().ToUint256(), coinbase, TxStateInactive{}, 3);
    {
        WalletBatch batch{writer->Database()};
        ASSERT_TRUE(batch.WriteLockedCoinRecord(Foreign(9, 2)));
    }
    EXPECT_EQ(Load(), DBErrors::OK);
    std::lock_guard lock{wallet->cs_wallet};
    EXPECT_NE(wallet->mapWallet.at(unordered->GetHash()).nOrderPos, -1);
    EXPECT_TRUE(wallet->mapWallet.at(coinbase->GetHash()).isAbandoned());
    CWalletTx stored{nullptr, TxStateInactive{}};
    ASSERT_TRUE(wallet->Database().MakeBatch()->Read(std::make_pair(DBKeys::TX, coinbase->GetHash().ToUint256()), stored));
    EXPECT_TRUE(stored.isAbandoned());
    EXPECT_TRUE(wallet->IsOutpointLocked(Foreign(9, 2)));
    EXPECT_TRUE(wallet->m_locked_outpoints.at(Foreign(9, 2)));
}

TEST_F(LoadTxRecordsTest, AShortNextOrderPositionIsNoncritical)
{
    Put(DBKeys::ORDERPOSNEXT, int32_t{7});
    EXPECT_EQ(Load(), DBErrors::NONCRITICAL);
    EXPECT_EQ(log.Count("[w] DataStream::read(): end of data"), 1u);
}

TEST_F(LoadWalletRecordsTest, AnEscapedReadFailureEndsTheLoad)
{
    PutFlags(WALLET_FLAG_DESCRIPTORS);
    // A label that claims five bytes and holds two.
    DataStream key, value;
    key << DBKeys::NAME << std::string{"x"};
    value << uint8_t{5} << uint8_t{'a'} << uint8_t{'b'};
    ASSERT_TRUE(writer->Database().MakeBatch()->WriteKey(std::move(key), std::move(value)));
    Put(std::make_pair(DBKeys::MASTER_KEY, uint32_t{1}), CMasterKey{});
    EXPECT_EQ(Load(), DBErrors::WALLET_CORRUPTED);
    EXPECT_EQ(log.Count("[w] DataStream::read(): end of data"), 1u);
    EXPECT_TRUE(wallet->m_master_keys.empty());
    int32_t version;
    EXPECT_FALSE(wallet->Database().MakeBatch()->Read(DBKeys::VERSION, version));
}

TEST_F(LoadWalletRecordsTest, LegacyRecordsInAFileThatIsNotALegacyWalletAreRefused)
{
    Put(std::make_pair(DBKeys::KEY, FixedKey(1).GetPubKey()), std::string{"x"});
    EXPECT_EQ(Load(), DBErrors::WALLET_CORRUPTED);
    EXPECT_EQ(log.Count("[w] Error reading wallet database: legacy record in a database that is not a legacy wallet file"), 1u);
}

} // namespace
} // namespace wallet
