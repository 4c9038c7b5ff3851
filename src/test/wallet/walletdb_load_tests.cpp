/*
 * Writes wallet records by hand, loads them into a newly opened wallet and checks the returned
 * code, the log lines and what the wallet then holds. In the SQLite fixtures a writer wallet takes
 * the records and is closed before its file is opened again for the load; the legacy fixture
 * collects records in a file object and opens that. Some damage is noted while the remaining
 * records still load, other damage ends the load on the spot, and the tests tell the two apart by
 * records placed to be read later, often an address label. The log capture spans a whole test, so
 * loops give each case its own wallet name and search for lines by that name.
 */
#include <wallet/walletdb.h>

#include <hash.h>
#include <key.h>
#include <key_io.h>
#include <script/descriptor.h>
#include <script/descriptor_checksum.h>
#include <streams.h>
#include <test/script/signing_test_util.h>
#include <test/util/legacy_data.h>
#include <test/util/log_capture.h>
#include <test/util/sqlite_access.h>
#include <test/util/wallet_fixture.h>
#include <txmempool.h>
#include <test/util/wallet_records.h>
#include <test/wallet/legacy_wallet_file.h>
#include <test/wallet/wallet_tx_records.h>
#include <crypto/hex_base.h>
#include <wallet/receive.h>
#include <wallet/wallet.h>
#include <util/keypath.h>
#include <wallet/walletutil.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <limits>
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
    // Held as plain text so that nothing parses it before the loader does.
    std::string text;
    // Writes the text, then a 64-bit time and three 32-bit zeros, which take the place of the
    // creation time, range and next index of a real descriptor record. With these in order, a
    // refusal comes from the text alone.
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

// Members are built in the order declared and destroyed in reverse, so the pool exists before the
// fixture borrows it and outlives both wallets. The helpers are public because the case tables of
// BrokenDescriptorKeyRecords call Put through a reference to this base class, which protected
// access would not allow from a derived test.
class LoadWalletRecordsTest : public ::testing::Test
{
public:
    // The loader looks coinbases up in the chain's coin set, which the node reads through its pool.
    kernel::MemPoolOptions pool_options;
    // Taken by the pool's constructor for its message, so it has to be declared before the pool.
    bilingual_str pool_error;
    CTxMemPool pool{pool_options, pool_error};
    WalletFixture fx;
    // A member only for its side effect: the comma expression lends the pool to the node context
    // and yields true. Its place after the fixture and before the writer means the pool is lent
    // before the first wallet is made.
    const bool pool_lent{(fx.context.Mempool(pool), true)};
    /** The wallet whose file the records go into; closed before the load. */
    std::shared_ptr<CWallet> writer{fx.MakeWallet("w")};
    // Null until Load() or the test opens a file. Helpers such as MarkWrites, Written and
    // StoredVersion work on this wallet, not on the writer.
    std::shared_ptr<CWallet> wallet;
    // Counts from Count() add up over all loads of a test, which is why repeated loads need
    // distinct names or distinct text to be told apart.
    LogCapture log;

    // Writes straight to the writer's database without going through the wallet, so records the
    // wallet itself would not produce can be stored. A failed assertion here leaves this helper
    // and marks the test failed, but the calling test runs on.
    template <typename K, typename V>
    void Put(const K& key, const V& value)
    {
        ASSERT_TRUE(writer->Database().MakeBatch()->Write(key, value));
    }

    // Stores the record only; the flag word the writer holds in memory is left alone.
    void PutFlags(uint64_t flags) { Put(DBKeys::FLAGS, flags); }

    /** A descriptor over one fixed key; its id is the one the loader computes. */
    WalletDescriptor KeyDescriptor(unsigned char fill)
    {
        // Filled by the parser as a by-product and not used further: the descriptor carries the
        // public key in its text.
        FlatSigningProvider keys;
        std::string error;
        // The text is put together here without a checksum, so the parser is told not to ask for
        // one. The descriptor has no wildcard, and the range it is given below, 0 to 0, is empty.
        auto parsed{ParseDescriptor("wpkh(" + HexEncode(FixedKey(fill).GetPubKey()) + ")", keys, error, /*require_checksum=*/false)};
        EXPECT_EQ(parsed.size(), 1u) << error;
        return WalletDescriptor{std::shared_ptr<Descriptor>{std::move(parsed.front())}, 1700000000, 0, 0, 0};
    }

    // Files the descriptor under its own id. A test that needs a wrong id has to call
    // WriteDescriptorRecord itself.
    void PutDescriptor(const WalletDescriptor& desc)
    {
        WalletBatch batch{writer->Database()};
        ASSERT_TRUE(batch.WriteDescriptorRecord(desc.id, desc));
    }

    // Goes through the batch's own writer for key records, which gives a well-formed value. The
    // broken variants are built with Put instead.
    void PutPlainKey(const uint256& desc_id, const CKey& key)
    {
        WalletBatch batch{writer->Database()};
        ASSERT_TRUE(batch.WriteDescriptorKeyRecord(desc_id, key.GetPubKey(), key.GetPrivKey()));
    }

    /** Every later write to the file also stores a marker record, so a write can be seen. */
    void MarkWrites()
    {
        // A temporary trigger belongs to the open connection, not to the file, so this has to run
        // on the wallet that will do the load, after it is opened. The condition leaves out the
        // marker's own key, and replacing on insert keeps a single marker however many writes
        // follow. Deletions do not fire it.
        ASSERT_EQ(SQLiteTestAccess::Exec(WalletFixture::Sqlite(*wallet),
                                         "CREATE TEMP TRIGGER mark AFTER INSERT ON main WHEN new.key != x'046d61726b' BEGIN INSERT OR REPLACE INTO main VALUES(x'046d61726b', x'00'); END"),
                  SQLITE_OK);
    }
    // True once an insert has happened since MarkWrites; without that call it stays false whatever
    // is written.
    bool Written() { return KindCount(wallet->Database(), "mark") == 1; }

    /** Opens the file as a fresh wallet; with a hook, runs it on the opened wallet first. */
    DBErrors Load(const std::function<void()>& before = nullptr)
    {
        // The writer lets go of the file before it is opened again under the same name. The hook
        // then gets its turn between opening and loading, the one moment when temporary triggers
        // can be set up on the right connection. It works on the file "w" only; tests with other
        // names open theirs themselves.
        writer.reset();
        wallet = fx.MakeWallet("w");
        if (before) before();
        WalletBatch batch{wallet->Database()};
        return batch.LoadWalletRecords(wallet.get());
    }

    // Reads the record from the database after a load. If the read fails, the expectation reports
    // it and 0 is returned.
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
    // With no version record there is no earlier version to report, yet the load leaves the
    // current one, 302, behind.
    EXPECT_EQ(log.Count("Last client version"), 0u);
    EXPECT_EQ(log.Count("[w] Legacy Wallet Keys: 0 plaintext, 0 encrypted, 0 w/ metadata, 0 total."), 1u);
    EXPECT_EQ(log.Count("[w] Descriptors: 0, Descriptor Keys: 0 plaintext, 0 encrypted, 0 total."), 1u);
    EXPECT_EQ(StoredVersion(), 302);
}

TEST_F(LoadWalletRecordsTest, TheVersionRecordIsRewrittenOnlyWhenItDiffers)
{
    // 302 is the version the load writes itself, so nothing needs storing; 310000 differs and is
    // replaced, although it is the higher number.
    for (const int32_t stored : {302, 310000}) {
        SCOPED_TRACE(stored);
        writer = fx.MakeWallet("v" + std::to_string(stored));
        Put(DBKeys::VERSION, stored);
        writer.reset();
        wallet = fx.MakeWallet("v" + std::to_string(stored));
        // Set after opening and before the load, so that the one write to be seen is the load's
        // own. For a stored 302 no marker may appear.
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
    // Bit 36 lies in the upper half of the word, where an unknown flag stops the load; bit 31 lies
    // in the lower half and is let through.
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
        // A probe for how far the load gets: if the flags are accepted, this text is read next and
        // gives its own error code. The label after it is not reached in any of the three cases,
        // so the address book stays empty throughout.
        Put(std::make_pair(DBKeys::WALLETDESCRIPTOR, FILLER_ID), RawDescriptor{"wpkh(nonsense)"});
        Put(std::make_pair(DBKeys::NAME, std::string{"x"}), std::string{"label"});
        writer.reset();
        wallet = fx.MakeWallet(name);
        WalletBatch batch{wallet->Database()};
        const DBErrors code{batch.LoadWalletRecords(wallet.get())};
        if (cases[i].code == DBErrors::OK) {
            // The broken descriptor is then read and refused; the word itself was accepted.
            EXPECT_EQ(code, DBErrors::UNRECOGNIZED_DESCRIPTOR);
            // The word was taken over before the descriptor failed, with the extra bit 31 still in
            // it.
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
    // Set before the descriptors are made, so that each manager derives just a few scripts.
    writer->m_address_pool_size = 3;
    std::map<uint256, std::set<CScript>> scripts;
    // Turned into a set because the comparison is about which scripts exist, not the order a
    // manager lists them in.
    const auto sorted{[](const ScriptPubKeyMan& spk_man) {
        const auto all{spk_man.ScriptPubKeys()};
        return std::set<CScript>{all.begin(), all.end()};
    }};
    // Keyed by output type and side, true for internal. Ids are kept instead of manager pointers,
    // because the managers of the writer are gone after the load.
    std::map<std::pair<OutputType, bool>, uint256> active;
    {
        // The lock ends with this block. Load() destroys the writer, and its mutex must not be
        // held at that point.
        std::lock_guard lock{writer->cs_wallet};
        writer->SetupDescriptorScriptPubKeyMans();
        for (const auto& [id, spk_man] : writer->m_spk_managers) scripts[id] = sorted(*spk_man);
        for (const auto& [type, spk_man] : writer->m_external_spk_managers) active[{type, false}] = spk_man->Id();
        for (const auto& [type, spk_man] : writer->m_internal_spk_managers) active[{type, true}] = spk_man->Id();
    }
    // Counted now, while the writer still has the file open; the summary line of the load has to
    // report the same number.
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
    // Each active slot must point at the manager with the id it had before, so a swap between the
    // external and internal side would show.
    for (const auto& [side, id] : active) {
        const auto& managers{side.second ? wallet->m_internal_spk_managers : wallet->m_external_spk_managers};
        EXPECT_EQ(managers.at(side.first)->Id(), id);
    }
}

TEST_F(LoadWalletRecordsTest, ALegacyRecordInADescriptorWalletFailsAfterAllGroupsLoaded)
{
    PutFlags(WALLET_FLAG_DESCRIPTORS);
    // The value is no real pool entry: the kind of the record is enough for it to count as a
    // legacy one.
    Put(std::make_pair(DBKeys::POOL, int64_t{1}), std::string{"anything"});
    const WalletDescriptor desc{KeyDescriptor(1)};
    PutDescriptor(desc);
    Put(std::make_pair(DBKeys::NAME, std::string{"x"}), std::string{"label"});
    // The marker trigger is set through the hook, since it needs the connection that loads.
    EXPECT_EQ(Load([this] { MarkWrites(); }), DBErrors::LEGACY_ENTRY_IN_DESCRIPTOR_WALLET);
    EXPECT_EQ(log.Count("[w] Error: Unexpected legacy entry found in descriptor wallet w. The wallet might have been tampered with or created with malicious intent."), 1u);
    // The descriptor and the label were loaded although the legacy record had already settled the
    // outcome. The load then ends without writing, not even the version record.
    EXPECT_EQ(wallet->m_spk_managers.size(), 1u);
    EXPECT_EQ(wallet->m_address_book.size(), 1u);
    EXPECT_FALSE(Written());
}

TEST_F(LoadWalletRecordsTest, AnUnreadableDescriptorStopsTheLoadAtOnce)
{
    const WalletDescriptor good{KeyDescriptor(1)};
    // The printed form carries its checksum after a '#'. Cutting there gives a text to which a
    // wrong checksum can be attached below.
    const std::string text{good.descriptor->ToString()};
    const std::string without_checksum{text.substr(0, text.find('#'))};
    // The element <0;1> stands for two paths, so this text parses into two descriptors. It is
    // given a correct checksum, so that the number of descriptors and not the checksum is the
    // reason for the refusal.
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
    // The first two cases store the same text under versions 302 and 303. The current version is
    // 302, so the stored 303 counts as newer and changes the advice in the message, while the code
    // stays the same.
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
        // Ends where the parser's own explanation would start: Count looks for lines containing
        // the text, so for a bad checksum the details after the prefix are left open.
        const std::string message{"[" + name + "] Error: Unrecognized descriptor found in wallet " + name + ". " + cases[i].sentence +
                                  "Please try running the latest software version\nDetails: " + cases[i].details};
        // Its line feed is escaped in the log (one call, one line).
        EXPECT_EQ(log.Count(EscapeLogText(message)), 1u) << message;
        EXPECT_TRUE(wallet->m_address_book.empty());
        // The summary of descriptors is not logged either, so the load ended inside the descriptor
        // records.
        EXPECT_EQ(log.Count("[" + name + "] Descriptors:"), 0u);
    }
}

TEST_F(LoadWalletRecordsTest, ADescriptorUnderAnotherIdIsCorruptAndTheNextStillLoads)
{
    PutFlags(WALLET_FLAG_DESCRIPTORS);
    const WalletDescriptor misfiled{KeyDescriptor(1)}, good{KeyDescriptor(2)};
    {
        // Written directly because PutDescriptor would use the descriptor's own id and there would
        // be no mismatch.
        WalletBatch batch{writer->Database()};
        ASSERT_TRUE(batch.WriteDescriptorRecord(FILLER_ID, misfiled));
    }
    PutDescriptor(good);
    // The bad record decides the returned code, but the descriptor stored beside it is still read
    // and gets its manager.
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
    // Keys 10 to 12 go to the first descriptor and 20 to 24 to the second, 3 + 5 = 8 in all. None
    // of them is the key in its descriptor's text; they are counted and held as stored.
    for (unsigned char i = 0; i < 3; ++i) PutPlainKey(first.id, FixedKey(10 + i));
    for (unsigned char i = 0; i < 5; ++i) PutPlainKey(second.id, FixedKey(20 + i));
    // An encrypted key beside plain ones is counted but not held.
    Put(std::make_pair(DBKeys::WALLETDESCRIPTORCKEY, std::make_pair(first.id, FixedKey(30).GetPubKey())), std::vector<unsigned char>(48, 1));
    EXPECT_EQ(Load(), DBErrors::OK);
    EXPECT_EQ(log.Count("[w] Descriptors: 2, Descriptor Keys: 8 plaintext, 1 encrypted, 9 total."), 1u);
    std::lock_guard lock{wallet->cs_wallet};
    auto* manager{dynamic_cast<DescriptorScriptPubKeyMan*>(wallet->FindScriptPubKeyManById(first.id))};
    ASSERT_NE(manager, nullptr);
    // The encrypted record appears in the count of the summary line, but the manager that already
    // has plain keys does not take it in.
    EXPECT_FALSE(manager->HasEncryptedKeys());
    // Key 11 is the middle one of the first descriptor's three, found here through the wallet by
    // key id.
    const std::optional<CKey> key{wallet->GetKey(FixedKey(11).GetPubKey().GetID())};
    ASSERT_TRUE(key.has_value());
    EXPECT_EQ(key->GetPubKey(), FixedKey(11).GetPubKey());
}

TEST_F(LoadWalletRecordsTest, BrokenDescriptorKeyRecords)
{
    const CKey key{FixedKey(10)};
    const CPrivKey privkey{key.GetPrivKey()};
    // The put function receives the fixture and the descriptor id when the case runs, because the
    // id is not known until the descriptor is made inside the loop.
    struct Case {
        std::string what;
        std::function<void(LoadWalletRecordsTest&, const uint256&)> put;
        DBErrors code;
        std::string line;
    };
    const std::vector<Case> cases{
        {"wrong checksum", [&](LoadWalletRecordsTest& t, const uint256& id) {
             // A good private key beside a checksum that cannot match, so the value reads to its
             // end and fails on the comparison.
             t.Put(std::make_pair(DBKeys::WALLETDESCRIPTORKEY, std::make_pair(id, key.GetPubKey())), std::make_pair(privkey, FILLER_ID));
         },
         DBErrors::WALLET_CORRUPTED, "Error reading wallet database: descriptor unencrypted key CPubKey/CPrivKey corrupt"},
        // A value that ends early escapes its loader and ends the whole load.
        {"no checksum", [&](LoadWalletRecordsTest& t, const uint256& id) {
             // The private key is stored alone, so the value ends exactly where the checksum would
             // be read.
             t.Put(std::make_pair(DBKeys::WALLETDESCRIPTORKEY, std::make_pair(id, key.GetPubKey())), privkey);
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
        // An empty line marks the case in which the load breaks off: no label and no summary. With
        // a line given, the failure is kept to the one record and the label after it loads.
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
    // The range holds the positions whose keys are stored: a key outside it is dropped at load.
    const WalletDescriptor desc{std::shared_ptr<Descriptor>{std::move(parsed.front())}, 1700000000, 0, 7, 0};
    PutDescriptor(desc);
    const CExtPubKey xpub{master.Neuter()};
    // The master's own public key serves as the value of the derived and last-hardened entries. It
    // is a well-formed key that is not the true one for those places, and the load takes it.
    std::vector<unsigned char> value(EXTKEY_SIZE);
    xpub.Encode(value.data());
    // The parent is checked against the descriptor's own key: it is the true one.
    CExtKey child;
    // Child 0 is a normal, not a hardened step, matching the /0 in the descriptor text.
    ASSERT_TRUE(master.Derive(child, 0));
    const CExtPubKey parent{child.Neuter()};
    std::vector<unsigned char> parent_value(EXTKEY_SIZE);
    parent.Encode(parent_value.data());
    Put(std::make_pair(DBKeys::WALLETDESCRIPTORCACHE, std::make_pair(desc.id, uint32_t{0})), parent_value);
    // The number of indexes after the id tells the entries apart: one makes a parent entry, as
    // above, and two a derived entry, here key 1 at position 4. Positions 4 and 5 both lie below
    // the range end of 7.
    Put(std::make_pair(DBKeys::WALLETDESCRIPTORCACHE, std::make_pair(std::make_pair(desc.id, uint32_t{1}), uint32_t{4})), value);
    // The third index, 6, is left over. The entry is still read as key 2 at position 5, which the
    // lookup below confirms.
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
    EXPECT_EQ(got, parent);
    EXPECT_TRUE(cache.GetCachedDerivedExtPubKey(1, 4, got));
    EXPECT_TRUE(cache.GetCachedDerivedExtPubKey(2, 5, got));
    // The derived entry for key 1 did not also fill a parent entry for key 1.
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
    // The capital letter makes this an unknown purpose. It is logged and the purpose stays unset,
    // but the address still gets an entry in the book.
    Put(std::make_pair(DBKeys::PURPOSE, EncodeDestination(other)), std::string{"Receive"});
    // Text that is no address ends up under the empty destination instead of being dropped.
    Put(std::make_pair(DBKeys::NAME, std::string{"not an address"}), std::string{"lost"});
    // The second part of the key says what the data is: "used" sets the flag, "rr" followed by an
    // id stores a receive request under that id, here "7", and another name leaves no trace in the
    // entry.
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

TEST_F(LoadWalletRecordsTest, EveryPurposeReachesItsAddressWhateverTheNamesAround)
{
    // Addresses of three lengths, named or not, with a purpose or not, and two that are no address.
    PutFlags(WALLET_FLAG_DESCRIPTORS);
    std::vector<CTxDestination> dests;
    // 60 is the least common multiple of 3, 4 and 5, so each combination of address kind, name
    // remainder and purpose remainder comes up exactly once.
    for (unsigned char i = 0; i < 60; ++i) {
        const CPubKey key{FixedKey(i + 1).GetPubKey()};
        // Cycles through a public key hash, a witness key hash and a script hash that wraps a
        // public key hash script, which gives the different address lengths and so mixes the order
        // of the records.
        dests.push_back(i % 3 == 0 ? CTxDestination{PKHash{key}} : i % 3 == 1 ? CTxDestination{WitnessV0KeyHash{key}} : CTxDestination{ScriptHash{GetScriptForDestination(PKHash{key})}});
        const std::string address{EncodeDestination(dests.back())};
        // An address is left without either record when i % 4 is 0 and i % 5 is 1, which holds for
        // 16, 36 and 56. These three must not appear in the book.
        if (i % 4 != 0) Put(std::make_pair(DBKeys::NAME, address), "label " + std::to_string(i));
        if (i % 5 != 1) Put(std::make_pair(DBKeys::PURPOSE, address), std::string{i % 2 ? "send" : "receive"});
    }
    Put(std::make_pair(DBKeys::NAME, std::string{"no address"}), std::string{"lost"});
    Put(std::make_pair(DBKeys::PURPOSE, std::string{"not one either"}), std::string{"send"});
    EXPECT_EQ(Load(), DBErrors::OK);
    std::lock_guard lock{wallet->cs_wallet};
    // Starts at 1 for the entry under the empty destination. With the 57 addresses that have a
    // name, a purpose or both, the book must hold 58.
    size_t listed{1};
    for (size_t i = 0; i < dests.size(); ++i) {
        const bool named{i % 4 != 0}, purposed{i % 5 != 1};
        ASSERT_EQ(wallet->m_address_book.contains(dests[i]), named || purposed) << i;
        if (!named && !purposed) continue;
        ++listed;
        const AddressBookEntry& entry{wallet->m_address_book.at(dests[i])};
        EXPECT_EQ(entry.m_label, i % 4 != 0 ? std::optional<std::string>{"label " + std::to_string(i)} : std::nullopt) << i;
        EXPECT_EQ(entry.m_purpose, i % 5 != 1 ? std::optional{i % 2 ? AddressPurpose::Send : AddressPurpose::Receive} : std::nullopt) << i;
    }
    EXPECT_EQ(wallet->m_address_book.size(), listed);
    // The two texts that are no address differ, yet both map to the empty destination, so one
    // entry carries the label of the first and the purpose of the second.
    const AddressBookEntry& lost{wallet->m_address_book.at(CNoDestination{})};
    EXPECT_EQ(lost.m_label, "lost");
    EXPECT_EQ(lost.m_purpose, AddressPurpose::Send);
}

TEST_F(LoadWalletRecordsTest, ActiveManagerRecords)
{
    PutFlags(WALLET_FLAG_DESCRIPTORS);
    const WalletDescriptor first{KeyDescriptor(1)}, second{KeyDescriptor(2)};
    PutDescriptor(first);
    PutDescriptor(second);
    {
        WalletBatch batch{writer->Database()};
        // Both records use the same output type, so mixing up the two sides would put the wrong
        // descriptor in one of the maps.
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
        // Also read by the test itself: the name "duplicate" selects which expectation applies
        // after the load.
        std::string what;
        uint64_t flags;
        // Two external records of one type cannot be stored under one key; the loader still meets
        // them when a file holds a second key that reads as the same type.
        std::vector<std::pair<std::vector<unsigned char>, uint256>> records;
        std::string line;
    };
    // Builds the raw key: the kind, the type byte and, if asked, one more zero byte. The longer
    // key is a separate record for the database, but a reader that stops after the type byte sees
    // the same type twice.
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
            // Written as raw bytes, since the key may carry the extra byte that the regular writer
            // of such records does not add.
            ASSERT_TRUE(writer->Database().MakeBatch()->WriteKey(DataStream{raw_key}, std::move(value)));
        }
        writer.reset();
        wallet = fx.MakeWallet(name);
        WalletBatch batch{wallet->Database()};
        EXPECT_EQ(batch.LoadWalletRecords(wallet.get()), DBErrors::WALLET_CORRUPTED);
        if (!cases[i].line.empty()) {
            EXPECT_EQ(log.Count("[" + name + "] " + cases[i].line), 1u);
        }
        std::lock_guard lock{wallet->cs_wallet};
        // The shorter key sorts first, so the first descriptor becomes active and the second
        // record is the one refused, without displacing it. In the other cases no manager becomes
        // active.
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
    // Id 5 leaves a gap after 1, so the highest id and the number of keys differ: after the load
    // there are two keys and the highest id is 5.
    Put(std::make_pair(DBKeys::MASTER_KEY, uint32_t{5}), CMasterKey{});
    // A second key that reads as id 1.
    Put(std::make_pair(DBKeys::MASTER_KEY, std::make_pair(uint32_t{1}, uint8_t{0})), CMasterKey{});
    EXPECT_EQ(Load(), DBErrors::WALLET_CORRUPTED);
    EXPECT_EQ(log.Count("[w] Error reading wallet database: duplicate CMasterKey id 1"), 1u);
    std::lock_guard lock{wallet->cs_wallet};
    // The repeated id was refused without stopping the load, and it added no third entry.
    EXPECT_EQ(wallet->m_master_keys.size(), 2u);
    EXPECT_EQ(wallet->m_max_master_key_id, 5u);
}

TEST_F(LoadWalletRecordsTest, AWatchOnlyWalletLosesItsExtraneousMasterKeys)
{
    // The same wallet twice: once the surplus keys can be deleted, once the database refuses
    // deletion.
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
            // The trigger aborts a delete on this connection. It is temporary, so it is set after
            // opening, and it leaves reading and inserting as they are.
            ASSERT_EQ(SQLiteTestAccess::Exec(WalletFixture::Sqlite(*wallet), "CREATE TEMP TRIGGER no_delete BEFORE DELETE ON main BEGIN SELECT RAISE(ABORT, 'no'); END"), SQLITE_OK);
        }
        WalletBatch batch{wallet->Database()};
        EXPECT_EQ(batch.LoadWalletRecords(wallet.get()), erase_fails ? DBErrors::WALLET_CORRUPTED : DBErrors::OK);
        EXPECT_EQ(log.Count("[" + name + "] Detected extraneous encryption keys in this wallet without private keys. Removing extraneous encryption keys."), 1u);
        // The message names the first key. As its removal failed, both keys remain in the file and
        // in memory.
        EXPECT_EQ(log.Count("[" + name + "] Error: Unable to remove extraneous encryption key '1'. Wallet corrupt."), erase_fails ? 1u : 0u);
        EXPECT_EQ(KindCount(wallet->Database(), DBKeys::MASTER_KEY), erase_fails ? 2u : 0u);
        std::lock_guard lock{wallet->cs_wallet};
        EXPECT_EQ(wallet->m_master_keys.size(), erase_fails ? 2u : 0u);
        // The highest id stays at 2 even when both keys have been removed.
        EXPECT_EQ(wallet->m_max_master_key_id, 2u);
    }
}

class LoadTxRecordsTest : public LoadWalletRecordsTest
{
protected:
    // Runs after the fixture has made its first writer, so the tests below start with the flags
    // record already in the file "w".
    void SetUp() override { PutFlags(WALLET_FLAG_DESCRIPTORS); }

    // The key is passed apart from the transaction, so a record can be filed under a txid that is
    // not its own. An order position of -1 stands for a record that was never given one.
    void PutTx(const uint256& key, const CTransactionRef& tx, const TxState& state, int64_t order_pos)
    {
        CWalletTx wtx{tx, state};
        wtx.nOrderPos = order_pos;
        Put(std::make_pair(DBKeys::TX, key), wtx);
    }
};

TEST_F(LoadTxRecordsTest, ATxidThatDiffersFromTheKeyAsksForARescan)
{
    // The transaction reads without trouble; the key it was stored under is the one thing that
    // does not fit.
    PutTx(FILLER_ID, Pay({Foreign(1)}, {CScript{} << OP_TRUE}), TxStateInactive{}, 0);
    EXPECT_EQ(Load(), DBErrors::RESCAN_REQUIRED);
}

TEST_F(LoadTxRecordsTest, ASecondRecordOfALoadedTransactionIsCorrupt)
{
    const CTransactionRef tx{Pay({Foreign(1)}, {CScript{} << OP_TRUE})};
    PutTx(tx->GetHash().ToUint256(), tx, TxStateInactive{}, 0);
    // The same transaction is stored again under its txid plus one extra byte: a different key to
    // the database, the same txid to the loader. The result is one entry in the wallet and a
    // failed load.
    CWalletTx wtx{tx, TxStateInactive{}};
    Put(std::make_pair(DBKeys::TX, std::make_pair(tx->GetHash().ToUint256(), uint8_t{0})), wtx);
    EXPECT_EQ(Load(), DBErrors::WALLET_CORRUPTED);
    EXPECT_EQ(log.Count("[w] Error: Corrupt transaction found. This can be fixed by removing transactions from wallet and rescanning."), 1u);
    EXPECT_EQ(wallet->mapWallet.size(), 1u);
}

TEST_F(LoadTxRecordsTest, UnorderedTransactionsAreNumberedAndInactiveCoinbasesLeftToTheChain)
{
    const CTransactionRef unordered{Pay({Foreign(1)}, {CScript{} << OP_TRUE})};
    const CTransactionRef coinbase{Coinbase(CScript{} << OP_TRUE)};
    // Stored with -1, so the loader has to assign a position; the coinbase below already has 3.
    PutTx(unordered->GetHash().ToUint256(), unordered, TxStateInactive{}, -1);
    PutTx(coinbase->GetHash().ToUint256(), coinbase, TxStateInactive{}, 3);
    {
        WalletBatch batch{writer->Database()};
        ASSERT_TRUE(batch.WriteLockedCoinRecord(Foreign(9, 2)));
    }
    EXPECT_EQ(Load(), DBErrors::OK);
    std::lock_guard lock{wallet->cs_wallet};
    EXPECT_NE(wallet->mapWallet.at(unordered->GetHash()).nOrderPos, -1);
    // The chain may still be rebuilding or downloading its block: the wallet decides later.
    EXPECT_FALSE(wallet->mapWallet.at(coinbase->GetHash()).isAbandoned());
    // An empty record for reading the coinbase back from the file, so that the stored state is
    // checked as well as the one in memory.
    CWalletTx stored{nullptr, TxStateInactive{}};
    ASSERT_TRUE(wallet->Database().MakeBatch()->Read(std::make_pair(DBKeys::TX, coinbase->GetHash().ToUint256()), stored));
    EXPECT_FALSE(stored.isAbandoned());
    EXPECT_TRUE(wallet->IsOutpointLocked(Foreign(9, 2)));
    EXPECT_TRUE(wallet->m_locked_outpoints.at(Foreign(9, 2)));
}

TEST_F(LoadTxRecordsTest, AnEarlierFileKeepsOnlyTheLatestOfASendersReplacements)
{
    // An earlier build kept every replacement: 40 of one payment, one of them confirmed and an old
    // one whose output a later record spends; another coin's 10 spenders are all kept.
    std::vector<CTransactionRef> replacements;
    // The number pushed and dropped again changes the output script, so the 40 transactions have
    // different txids while spending the same coin.
    for (int i = 0; i < 40; ++i) replacements.push_back(Pay({Foreign(1)}, {CScript{} << i << OP_DROP << OP_TRUE}));
    // Second and third oldest, so by age alone both would be removed. The confirmed block keeps
    // one, the spending child the other, and the one older than both goes.
    const CTransactionRef& confirmed{replacements[1]};
    const CTransactionRef& parent{replacements[2]};
    const CTransactionRef child{Pay({COutPoint{parent->GetHash(), 0}}, {CScript{} << OP_TRUE})};
    std::vector<CTransactionRef> few;
    for (int i = 0; i < 10; ++i) few.push_back(Pay({Foreign(2)}, {CScript{} << i << OP_DROP << OP_TRUE}));
    for (size_t i = 0; i < replacements.size(); ++i) {
        // The genesis block is in the test chain, so the confirmed state still refers to a block
        // the chain knows when the file is loaded.
        const TxState state{replacements[i] == confirmed ? TxState{TxStateConfirmed{fx.test_chain.Genesis()->GetBlockHash(), 0, 1}} : TxState{TxStateInactive{}}};
        PutTx(replacements[i]->GetHash().ToUint256(), replacements[i], state, static_cast<int64_t>(i));
    }
    PutTx(child->GetHash().ToUint256(), child, TxStateInactive{}, 40);
    // Positions 41 to 50 carry on after the child's 40, so no two records share a place.
    for (size_t i = 0; i < few.size(); ++i) PutTx(few[i]->GetHash().ToUint256(), few[i], TxStateInactive{}, static_cast<int64_t>(41 + i));

    // The second pass loads the file the first one trimmed, and the same numbers must come out:
    // nothing more is removed and nothing comes back.
    for (int load = 0; load < 2; ++load) {
        writer.reset();
        wallet.reset();
        wallet = fx.MakeWallet("w");
        bilingual_str error;
        std::vector<bilingual_str> warnings;
        // Uses the wallet's own entry point for loading instead of the fixture's Load(); its
        // message is shown if the load fails.
        ASSERT_EQ(wallet->PopulateWalletFromDB(error, warnings), DBErrors::OK) << error.original;
        // Held to the end of the pass, so it is released before the next pass destroys the wallet.
        std::lock_guard lock{wallet->cs_wallet};
        EXPECT_EQ(wallet->mapTxSpends.count(Foreign(1)), CWallet::MAX_SENDER_REPLACEMENTS_KEPT) << "load " << load;
        EXPECT_EQ(wallet->mapTxSpends.count(Foreign(2)), 10u);
        for (const CTransactionRef& kept : {confirmed, parent, child, replacements.back(), few.front()}) {
            EXPECT_TRUE(wallet->mapWallet.contains(kept->GetHash())) << "load " << load;
        }
        EXPECT_FALSE(wallet->mapWallet.contains(replacements[0]->GetHash()));
        // The oldest that nothing holds went, from the file as from memory.
        EXPECT_EQ(KindCount(wallet->Database(), DBKeys::TX), wallet->mapWallet.size());
        // 10 of the 40 replacements, the child, and the 10 spenders of the other coin: 21 records
        // of the 51 stored.
        EXPECT_EQ(wallet->mapWallet.size(), 10u + 1u + 10u);
        EXPECT_EQ(wallet->wtxOrdered.size(), wallet->mapWallet.size());
        // The newest replacement conflicts with the other nine still kept for its coin.
        EXPECT_EQ(wallet->TxConflicts(wallet->mapWallet.at(replacements.back()->GetHash())).size(), 9u);
    }
}

TEST_F(LoadTxRecordsTest, ReplacementsAreKeptWhileARecordsBlockIsMissingFromTheChain)
{
    // As during a reindex: the oldest replacement was mined in a block the chain does not hold yet.
    const uint256 missing_block{std::vector<unsigned char>(32, 0xab)};
    for (int i = 0; i < 12; ++i) {
        const CTransactionRef tx{Pay({Foreign(1)}, {CScript{} << i << OP_DROP << OP_TRUE})};
        // The oldest record claims a block the test chain does not have. The other eleven are
        // plain inactive records like those trimmed in the test before.
        const TxState state{i == 0 ? TxState{TxStateConfirmed{missing_block, 7, 1}} : TxState{TxStateInactive{}}};
        PutTx(tx->GetHash().ToUint256(), tx, state, i);
    }
    writer.reset();
    wallet = fx.MakeWallet("w");
    bilingual_str error;
    std::vector<bilingual_str> warnings;
    ASSERT_EQ(wallet->PopulateWalletFromDB(error, warnings), DBErrors::OK) << error.original;
    std::lock_guard lock{wallet->cs_wallet};
    // Twelve are more than the ten that a load leaves when the chain knows the blocks, so an
    // unchanged count shows that trimming was put off, in memory and in the file.
    EXPECT_EQ(wallet->mapTxSpends.count(Foreign(1)), 12u);
    EXPECT_EQ(KindCount(wallet->Database(), DBKeys::TX), 12u);
}

TEST_F(LoadTxRecordsTest, AnInactiveCoinbaseWithAConfirmedSpendIsDamagedNotAbandoned)
{
    const CTransactionRef coinbase{Coinbase(CScript{} << OP_TRUE)};
    const CTransactionRef spend{Pay({COutPoint{coinbase->GetHash(), 0}}, {CScript{} << OP_TRUE})};
    PutTx(coinbase->GetHash().ToUint256(), coinbase, TxStateInactive{}, 0);
    // The spend is confirmed in a block of the chain, which cannot be unless the coinbase it
    // spends is in the chain too. The inactive state of the coinbase must therefore be out of
    // date.
    PutTx(spend->GetHash().ToUint256(), spend, TxStateConfirmed{fx.test_chain.Genesis()->GetBlockHash(), 0, 1}, 1);
    EXPECT_EQ(Load(), DBErrors::RESCAN_REQUIRED);
    EXPECT_EQ(log.Count("stored as inactive is in the chain; the wallet is rescanned"), 1u);
    std::lock_guard lock{wallet->cs_wallet};
    EXPECT_FALSE(wallet->mapWallet.at(coinbase->GetHash()).isAbandoned());
    // The file is read as well: the state must not have been changed to abandoned there either.
    CWalletTx stored{nullptr, TxStateInactive{}};
    ASSERT_TRUE(wallet->Database().MakeBatch()->Read(std::make_pair(DBKeys::TX, coinbase->GetHash().ToUint256()), stored));
    EXPECT_FALSE(stored.isAbandoned());
}

TEST_F(LoadTxRecordsTest, AConfirmedCoinbaseIsNotAbandoned)
{
    // In the active chain, so it stays confirmed; a wallet that has seen no block cannot even
    // tell its depth, so the loader must not try to abandon it at all.
    const CTransactionRef coinbase{Coinbase(CScript{} << OP_TRUE)};
    PutTx(coinbase->GetHash().ToUint256(), coinbase, TxStateConfirmed{fx.test_chain.Genesis()->GetBlockHash(), 0, 0}, 0);
    EXPECT_EQ(Load(), DBErrors::OK);
    std::lock_guard lock{wallet->cs_wallet};
    const CWalletTx& wtx{wallet->mapWallet.at(coinbase->GetHash())};
    EXPECT_TRUE(wtx.isConfirmed());
    EXPECT_FALSE(wtx.isAbandoned());
}

TEST_F(LoadTxRecordsTest, RecordsUnderAnotherKeyLeaveNoEntryBehind)
{
    // As a damaged file holds them: a stale coinbase moved to another key, and a payment stored
    // twice, the second time under another key.
    const CTransactionRef coinbase{Coinbase(CScript{} << OP_TRUE)};
    const CTransactionRef payment{Pay({Foreign(1)}, {CScript{} << OP_TRUE})};
    // Three records, of which one is filed under the right txid. The other two must leave no entry
    // under the wrong key and none in the ordered index.
    PutTx(FILLER_ID, coinbase, TxStateInactive{}, 0);
    PutTx(payment->GetHash().ToUint256(), payment, TxStateInactive{}, 1);
    PutTx(uint256{std::vector<unsigned char>(32, 0x11)}, payment, TxStateInactive{}, 1);
    EXPECT_EQ(Load(), DBErrors::RESCAN_REQUIRED);
    std::lock_guard lock{wallet->cs_wallet};
    ASSERT_EQ(wallet->mapWallet.size(), 1u);
    for (const auto& [txid, wtx] : wallet->mapWallet) EXPECT_EQ(txid, wtx.GetHash());
    EXPECT_TRUE(wallet->mapWallet.contains(payment->GetHash()));
    EXPECT_EQ(wallet->wtxOrdered.size(), 1u);
}

TEST_F(LoadTxRecordsTest, ABlockConflictedCoinbaseLoadsAsInactive)
{
    // Owned, so the balance would count it.
    const CKey key{FixedKey(1)};
    // KeyDescriptor gives an empty range. Ending it at 1 takes in position 0, which makes the
    // script of the coinbase one of the wallet's own.
    const WalletDescriptor desc{[&] {
        WalletDescriptor d{KeyDescriptor(1)};
        d.range_end = 1;
        return d;
    }()};
    PutDescriptor(desc);
    const CTransactionRef coinbase{Coinbase(GetScriptForDestination(WitnessV0KeyHash{key.GetPubKey()}))};
    // A block of the active chain, so the stored state survives the chain check.
    const CBlockIndex* genesis{fx.test_chain.Genesis()};
    PutTx(coinbase->GetHash().ToUint256(), coinbase, TxStateBlockConflicted{genesis->GetBlockHash(), 0}, 0);
    EXPECT_EQ(Load(), DBErrors::OK);
    EXPECT_EQ(log.Count("[w] Warning: coinbase transaction " + coinbase->GetHash().ToString() + " stored as conflicted by a block, loaded as inactive"), 1u);
    std::lock_guard lock{wallet->cs_wallet};
    // Depth is counted from the last processed block, so the wallet is given height 0 before depth
    // and balance are asked for.
    wallet->SetLastProcessedBlock(0, genesis->GetBlockHash());
    const CWalletTx& wtx{wallet->mapWallet.at(coinbase->GetHash())};
    EXPECT_TRUE(wtx.isInactive());
    // Rules out the trivial reason for the zeros that follow: the output does belong to the
    // wallet, and it is the inactive state that keeps it out of the balance.
    EXPECT_TRUE(wallet->IsMine(coinbase->vout[0].scriptPubKey));
    EXPECT_EQ(TxCachedCredit(*wallet, wtx, /*avoid_reuse=*/false), 0);
    const BalanceTotals totals{ComputeBalance(*wallet, 0, /*avoid_reuse=*/false)};
    EXPECT_EQ(totals.trusted, 0);
    EXPECT_EQ(totals.untrusted_pending, 0);
    EXPECT_EQ(totals.immature, 0);
    EXPECT_TRUE(BalancesByAddress(*wallet).empty());
}

TEST_F(LoadTxRecordsTest, AShortNextOrderPositionIsNoncritical)
{
    // Stored with four bytes where a longer number is read, so the read runs past the end. Losing
    // this value does not make the wallet unusable, hence the milder code.
    Put(DBKeys::ORDERPOSNEXT, int32_t{7});
    EXPECT_EQ(Load(), DBErrors::NONCRITICAL);
    EXPECT_EQ(log.Count("[w] DataStream::read(): end of data"), 1u);
}

TEST_F(LoadTxRecordsTest, ManyRecordsLoadAsStoredInRecordOrder)
{
    // Enough records that the loader meets ones it reads itself and ones read beside it; a chain
    // of spends, so each record's parents and children are found as in record order.
    const CBlockIndex* genesis{fx.test_chain.Genesis()};
    std::vector<CTransactionRef> txs;
    COutPoint from{Foreign(1)};
    for (int i = 0; i < 1500; ++i) {
        // The first output is spent by the next record in the chain, the second by none, so each
        // transaction has one output to test each way.
        txs.push_back(Pay({from}, {CScript{} << OP_TRUE, CScript{} << OP_2}));
        from = COutPoint{txs.back()->GetHash(), 0};
        // 7919 shares no factor with 1500, so the positions are the numbers 0 to 1499 in a
        // scattered order, each used once: 0, 419, 838 and so on. Record order and wallet order
        // therefore differ.
        const int64_t order_pos{(i * 7919) % 1500};
        // By remainder of i over 3: 0 is confirmed, 1 is abandoned, 2 is inactive but not
        // abandoned.
        CWalletTx wtx{txs.back(), i % 3 == 0 ? TxState{TxStateConfirmed{genesis->GetBlockHash(), 0, i}} : TxState{TxStateInactive{i % 3 == 1}}};
        wtx.nOrderPos = order_pos;
        wtx.nTimeReceived = 1700000000 + i;
        if (i % 5 == 0) wtx.mapValue["comment"] = "payment " + std::to_string(i);
        Put(std::make_pair(DBKeys::TX, txs.back()->GetHash().ToUint256()), wtx);
    }
    EXPECT_EQ(Load(), DBErrors::OK);
    std::lock_guard lock{wallet->cs_wallet};
    ASSERT_EQ(wallet->mapWallet.size(), txs.size());
    ASSERT_EQ(wallet->wtxOrdered.size(), txs.size());
    for (size_t i = 0; i < txs.size(); ++i) {
        const CWalletTx& wtx{wallet->mapWallet.at(txs[i]->GetHash())};
        EXPECT_EQ(wtx.tx->GetWitnessHash(), txs[i]->GetWitnessHash());
        EXPECT_EQ(wtx.nOrderPos, static_cast<int64_t>((i * 7919) % 1500));
        EXPECT_EQ(wtx.nTimeReceived, 1700000000u + i);
        EXPECT_EQ(wtx.isConfirmed(), i % 3 == 0);
        EXPECT_EQ(wtx.isAbandoned(), i % 3 == 1);
        EXPECT_EQ(wtx.mapValue.contains("comment"), i % 5 == 0);
        if (i % 5 == 0) {
            EXPECT_EQ(wtx.mapValue.at("comment"), "payment " + std::to_string(i));
        }
        // Each first output is spent by the next record (an abandoned spend does not count),
        // and the marks agree with the spends wherever either record came in the key order.
        EXPECT_EQ(wallet->mapTxSpends.count(COutPoint{txs[i]->GetHash(), 0}), i + 1 < txs.size() ? 1u : 0u);
        // The spender of record i is record i + 1. For i = 0 it is abandoned: the spend is listed,
        // but the output is not spent. For i = 1 the spender is merely inactive and the output
        // counts as spent. The last record has no spender.
        EXPECT_EQ(wallet->IsOutpointSpent(COutPoint{txs[i]->GetHash(), 0}), i + 1 < txs.size() && (i + 1) % 3 != 1);
        EXPECT_FALSE(wallet->IsOutpointSpent(COutPoint{txs[i]->GetHash(), 1}));
        // One mark for each of the two outputs; the mark must agree with the answer worked out
        // from the spends.
        ASSERT_EQ(wtx.m_spent_marks.size(), 2u);
        EXPECT_EQ(wtx.m_spent_marks[0], wallet->IsOutpointSpent(COutPoint{txs[i]->GetHash(), 0}));
    }
    // Starts below the lowest position. As no position repeats, each has to be strictly greater
    // than the one before.
    int64_t last{-1};
    for (const auto& [pos, wtx] : wallet->wtxOrdered) {
        EXPECT_GT(pos, last);
        EXPECT_EQ(wtx->nOrderPos, pos);
        last = pos;
    }
}

TEST_F(LoadTxRecordsTest, RecordsSharingAnOrderPositionAreOrderedAsRead)
{
    // Positions shared by many records, as files of older builds hold: among equals the index keeps
    // the order the records are read in (key order), and each record knows its own entry.
    std::vector<std::pair<int64_t, uint256>> expected;
    for (int i = 0; i < 1200; ++i) {
        const CTransactionRef tx{Pay({Foreign(2, i)}, {CScript{} << OP_TRUE})};
        // Seven positions for 1200 records, so about 171 records share each one.
        const int64_t order_pos{(i * 5) % 7};
        PutTx(tx->GetHash().ToUint256(), tx, TxStateInactive{}, order_pos);
        expected.emplace_back(order_pos, tx->GetHash().ToUint256());
    }
    // Pairs sort by position first and then by txid, and within a position txid order is the key
    // order in which the records are read.
    std::ranges::sort(expected);
    EXPECT_EQ(Load(), DBErrors::OK);
    std::lock_guard lock{wallet->cs_wallet};
    std::vector<std::pair<int64_t, uint256>> indexed;
    for (auto entry{wallet->wtxOrdered.begin()}; entry != wallet->wtxOrdered.end(); ++entry) {
        indexed.emplace_back(entry->first, entry->second->GetHash().ToUint256());
        // The record's stored iterator must point at its own place in the index, not just at an
        // entry with the same position.
        EXPECT_EQ(entry->second->m_order_entry, entry);
    }
    EXPECT_EQ(indexed, expected);
}

TEST_F(LoadTxRecordsTest, OwnedOutputsOfManyRecordsAreTheWalletsScripts)
{
    // A range the load derives while the records are read beside it, so the loader meets records
    // whose owned outputs were told apart beside it (some of more than a word of outputs) as well
    // as ones it tells apart itself.
    CExtKey master;
    master.SetSeed(std::vector<std::byte>(32, std::byte{9}));
    CExtKey parent;
    ASSERT_TRUE(master.Derive(parent, 0));
    FlatSigningProvider keys;
    std::string error;
    auto parsed{ParseDescriptor("wpkh(" + EncodeExtPubKey(master.Neuter()) + "/0/*)", keys, error, /*require_checksum=*/false)};
    ASSERT_EQ(parsed.size(), 1u) << error;
    // The range covers positions 0 to 2999, with nothing cached but the parent key written below,
    // so the scripts have to be derived during the load.
    const WalletDescriptor desc{std::shared_ptr<Descriptor>{std::move(parsed.front())}, 1700000000, 0, 3000, 0};
    PutDescriptor(desc);
    std::vector<unsigned char> parent_value(EXTKEY_SIZE);
    parent.Neuter().Encode(parent_value.data());
    Put(std::make_pair(DBKeys::WALLETDESCRIPTORCACHE, std::make_pair(desc.id, uint32_t{0})), parent_value);
    // Works the script out from the private parent key, apart from the descriptor code, so that
    // the expected scripts do not depend on what is being tested.
    const auto position_script{[&](uint32_t pos) {
        CExtKey child;
        EXPECT_TRUE(parent.Derive(child, pos));
        return GetScriptForDestination(WitnessV0KeyHash{child.key.GetPubKey()});
    }};
    // The two ends of the range are owned. Position 3000, the first one past the end, comes from
    // the same parent key and must still count as foreign.
    const std::array<CScript, 2> owned{position_script(0), position_script(2999)};
    const std::array<CScript, 2> foreign{position_script(3000), CScript{} << OP_TRUE};
    std::set<COutPoint> expected;
    size_t outputs{0};
    for (int i = 0; i < 1500; ++i) {
        // Mostly 1 to 5 outputs, but 130 for i = 7, 257, 507, 757, 1007 and 1257, so that long
        // transactions are mixed in.
        const size_t count{i % 250 == 7 ? 130u : 1u + i % 5};
        std::vector<CScript> to;
        // An output is owned when i + n is divisible by 3. For i = 2 there are three outputs with
        // sums 2, 3 and 4, so only the one at n = 1 is owned. Parity then picks which of the two
        // scripts is used.
        for (size_t n = 0; n < count; ++n) to.push_back((i + n) % 3 == 0 ? owned[(i + n) % 2] : foreign[(i + n) % 2]);
        const CTransactionRef tx{Pay({Foreign(3, i)}, to)};
        PutTx(tx->GetHash().ToUint256(), tx, TxStateInactive{}, i);
        for (uint32_t n = 0; n < count; ++n) {
            if ((i + n) % 3 == 0) expected.emplace(tx->GetHash(), n);
        }
        outputs += count;
    }
    EXPECT_EQ(Load(), DBErrors::OK);
    std::lock_guard lock{wallet->cs_wallet};
    ASSERT_EQ(wallet->mapWallet.size(), 1500u);
    std::set<COutPoint> recorded;
    size_t checked{0};
    for (const auto& [txid, wtx] : wallet->mapWallet) {
        for (uint32_t n = 0; n < wtx.tx->vout.size(); ++n) {
            const COutPoint outpoint{txid, n};
            const auto entry{wallet->m_owned_outputs.find(outpoint)};
            EXPECT_EQ(entry != wallet->m_owned_outputs.end(), wallet->IsMine(wtx.tx->vout[n].scriptPubKey)) << txid.ToString() << ":" << n;
            if (entry != wallet->m_owned_outputs.end()) {
                // Compares addresses, not contents: the entry has to refer to the wallet's own
                // record and output, not to a copy.
                EXPECT_EQ(&entry->second.wtx, &wtx);
                EXPECT_EQ(&entry->second.txout, &wtx.tx->vout[n]);
                recorded.insert(outpoint);
            }
            ++checked;
        }
    }
    // Shows that the loop above saw as many outputs as were written, so no record came back
    // shortened.
    EXPECT_EQ(checked, outputs);
    EXPECT_EQ(recorded, expected);
}

TEST_F(LoadTxRecordsTest, AnUnreadableRecordAmongManyEndsTheLoadThere)
{
    std::vector<uint256> txids;
    for (int i = 0; i < 1000; ++i) {
        const CTransactionRef tx{Pay({Foreign(1, i)}, {CScript{} << OP_TRUE})};
        PutTx(tx->GetHash().ToUint256(), tx, TxStateInactive{}, i);
        txids.push_back(tx->GetHash().ToUint256());
    }
    // Brings the txids into key order, the order in which the load meets the records.
    std::sort(txids.begin(), txids.end());
    // The 701st record in key order holds half a transaction.
    DataStream key, value;
    // The key already exists, so the good record of this transaction is replaced and the number of
    // records stays at 1000.
    key << DBKeys::TX << txids[700];
    {
        DataStream whole;
        whole << CWalletTx{Pay({Foreign(2)}, {CScript{} << OP_TRUE}), TxStateInactive{}};
        // The first half of a valid record, so reading starts normally and runs out of data on the
        // way.
        value.write(std::span{whole}.first(whole.size() / 2));
    }
    ASSERT_TRUE(writer->Database().MakeBatch()->WriteKey(std::move(key), std::move(value)));
    EXPECT_EQ(Load(), DBErrors::WALLET_CORRUPTED);
    EXPECT_EQ(log.Count("end of data"), 1u);
    std::lock_guard lock{wallet->cs_wallet};
    // The records before it were loaded and its own entry made; none after it.
    EXPECT_EQ(wallet->mapWallet.size(), 701u);
    EXPECT_TRUE(wallet->mapWallet.contains(Txid::FromUint256(txids[699])));
    EXPECT_FALSE(wallet->mapWallet.contains(Txid::FromUint256(txids[701])));
}

TEST_F(LoadWalletRecordsTest, AnEscapedReadFailureEndsTheLoad)
{
    PutFlags(WALLET_FLAG_DESCRIPTORS);
    // A label that claims five bytes and holds two.
    DataStream key, value;
    key << DBKeys::NAME << std::string{"x"};
    // The first byte is the length of the string, 5, but two characters follow.
    value << uint8_t{5} << uint8_t{'a'} << uint8_t{'b'};
    ASSERT_TRUE(writer->Database().MakeBatch()->WriteKey(std::move(key), std::move(value)));
    // Read after the address book, so its absence from the wallet shows that the load stopped at
    // the label.
    Put(std::make_pair(DBKeys::MASTER_KEY, uint32_t{1}), CMasterKey{});
    EXPECT_EQ(Load(), DBErrors::WALLET_CORRUPTED);
    EXPECT_EQ(log.Count("[w] DataStream::read(): end of data"), 1u);
    EXPECT_TRUE(wallet->m_master_keys.empty());
    int32_t version;
    // The version record is not written either: the load broke off before that step.
    EXPECT_FALSE(wallet->Database().MakeBatch()->Read(DBKeys::VERSION, version));
}

TEST_F(LoadWalletRecordsTest, AFailingCacheUpgradeIsCorruptAndTheMasterKeyCleanUpStillRuns)
{
    // Without the cached-xpub flag the upgrade runs and ends by storing the flag word.
    PutFlags(WALLET_FLAG_DESCRIPTORS | WALLET_FLAG_DISABLE_PRIVATE_KEYS);
    // A wallet without private keys has no use for a master key, so this record is what the
    // clean-up has to remove.
    Put(std::make_pair(DBKeys::MASTER_KEY, uint32_t{1}), CMasterKey{});
    // The hook runs before the load and does two things: it gives the wallet key material, so that
    // it counts as unlocked, and makes the database refuse to insert the flags record, so that the
    // upgrade fails at its last step.
    EXPECT_EQ(Load([this] {
                  // Unlocked, or the upgrade would not run.
                  wallet->m_master_key_material = CKeyingMaterial(32, 1);
                  ASSERT_EQ(SQLiteTestAccess::Exec(WalletFixture::Sqlite(*wallet),
                                                   "CREATE TEMP TRIGGER no_flags BEFORE INSERT ON main WHEN new.key = x'05666c616773' BEGIN SELECT RAISE(ABORT, 'no'); END"),
                            SQLITE_OK);
              }),
              DBErrors::WALLET_CORRUPTED);
    // Unlike a read failure that ends the load, the failed upgrade only decides the code: the
    // version record is still written and the surplus key is still removed from file and memory.
    EXPECT_EQ(StoredVersion(), 302);
    EXPECT_EQ(log.Count("[w] Detected extraneous encryption keys in this wallet without private keys. Removing extraneous encryption keys."), 1u);
    EXPECT_EQ(KindCount(wallet->Database(), DBKeys::MASTER_KEY), 0u);
    std::lock_guard lock{wallet->cs_wallet};
    EXPECT_TRUE(wallet->m_master_keys.empty());
}

TEST_F(LoadWalletRecordsTest, AnyRecordOfALegacyKindIsFound)
{
    Put(std::make_pair(DBKeys::NAME, std::string{"x"}), std::string{"label"});
    // Works on the open writer without a load. The label is a record of a kind that descriptor
    // wallets use too, so it does not count.
    EXPECT_FALSE(HasLegacyKindRecords(*writer));
    Put(std::make_pair(DBKeys::POOL, int64_t{1}), std::string{"anything"});
    EXPECT_TRUE(HasLegacyKindRecords(*writer));
}

TEST_F(LoadWalletRecordsTest, LegacyRecordsInAFileThatIsNotALegacyWalletAreRefused)
{
    // No flags record is stored, because a flags word without the descriptor bit would end the
    // load earlier with a request to migrate.
    Put(std::make_pair(DBKeys::KEY, FixedKey(1).GetPubKey()), std::string{"x"});
    EXPECT_EQ(Load(), DBErrors::WALLET_CORRUPTED);
    EXPECT_EQ(log.Count("[w] Error reading wallet database: legacy record in a database that is not a legacy wallet file"), 1u);
}

/** A ranged descriptor over a fixed extended key, with its parent key cached as a top-up leaves it. */
class DamagedDescriptorRecordsTest : public LoadWalletRecordsTest
{
protected:
    // Built once from a fixed seed, so the descriptor text and the parent key are the same in each
    // case.
    CExtKey m_master{[] {
        CExtKey key;
        std::vector<std::byte> seed(32, std::byte{9});
        key.SetSeed(seed);
        return key;
    }()};

    // The range and next index are passed on unchecked, so impossible ones can be put in a record.
    WalletDescriptor Ranged(int32_t range_start, int32_t range_end, int32_t next_index)
    {
        FlatSigningProvider keys;
        std::string error;
        auto parsed{ParseDescriptor("wpkh(" + EncodeExtPubKey(m_master.Neuter()) + "/0/*)", keys, error, /*require_checksum=*/false)};
        EXPECT_EQ(parsed.size(), 1u) << error;
        return WalletDescriptor{std::shared_ptr<Descriptor>{std::move(parsed.front())}, 1700000000, range_start, range_end, next_index};
    }

    /** The key the wildcard derives from, as a top-up caches it. */
    std::vector<unsigned char> CacheValue() const
    {
        // Derived from the public half of the master key. That works because step 0 is not
        // hardened, and it is the reason the wallet can work the parent out again without a
        // private key.
        CExtPubKey parent;
        EXPECT_TRUE(m_master.Neuter().Derive(parent, 0));
        std::vector<unsigned char> value(EXTKEY_SIZE);
        parent.Encode(value.data());
        return value;
    }

    // Starts a new writer, so each case has a file of its own. The parent value is a parameter, so
    // that a damaged one can take its place, and the label serves to show whether the load went
    // on.
    void PutSetUp(const std::string& name, const WalletDescriptor& desc, const std::vector<unsigned char>& parent)
    {
        writer = fx.MakeWallet(name);
        PutFlags(WALLET_FLAG_DESCRIPTORS);
        PutDescriptor(desc);
        Put(std::make_pair(DBKeys::WALLETDESCRIPTORCACHE, std::make_pair(desc.id, uint32_t{0})), parent);
        Put(std::make_pair(DBKeys::NAME, std::string{"x"}), std::string{"label"});
    }

    /** Every record of the wallet's file, key bytes to value bytes. */
    static std::map<std::vector<std::byte>, std::vector<std::byte>> Records(CWallet& w)
    {
        std::map<std::vector<std::byte>, std::vector<std::byte>> records;
        const auto batch{w.Database().MakeBatch()};
        const auto cursor{batch->GetNewCursor()};
        while (true) {
            DataStream key, value;
            const DatabaseCursor::Status status{cursor->Next(key, value)};
            EXPECT_NE(status, DatabaseCursor::Status::FAIL);
            // Ends the loop both when the records are used up and when reading fails; a failure
            // has been reported just above.
            if (status != DatabaseCursor::Status::MORE) break;
            records.emplace(std::vector<std::byte>{key.begin(), key.end()}, std::vector<std::byte>{value.begin(), value.end()});
        }
        return records;
    }

    // Does the same as Load() for a file with another name, without the hook.
    DBErrors LoadNamed(const std::string& name)
    {
        writer.reset();
        wallet = fx.MakeWallet(name);
        WalletBatch batch{wallet->Database()};
        return batch.LoadWalletRecords(wallet.get());
    }
};

TEST_F(DamagedDescriptorRecordsTest, ADamagedCacheKeyIsDerivedAgainNotBelieved)
{
    // The key's first byte is byte 41 of the encoding (byte 42 of the stored value, after its length).
    const auto damaged{[this](bool zero_header) {
        // Starts from the sound value, so that only the key part is damaged and the bytes before
        // it stay valid.
        std::vector<unsigned char> value{CacheValue()};
        if (zero_header) {
            value[41] = 0x00;
        } else {
            // 0x02 is a valid first byte for a compressed key, but an x coordinate of 32 bytes of
            // 0xff is larger than the field of the curve allows. The damage cannot be seen from
            // the header alone.
            value[41] = 0x02;
            std::fill(value.begin() + 42, value.end(), 0xff);
        }
        return value;
    }};
    // One byte shorter than an encoded extended key.
    const std::vector<unsigned char> cut(EXTKEY_SIZE - 1, 2);
    struct Case {
        std::string what;
        std::string kind;
        bool derived;
        std::vector<unsigned char> value;
    };
    const std::vector<Case> cases{
        {"parent, no key", DBKeys::WALLETDESCRIPTORCACHE, false, damaged(true)},
        {"parent, x beyond the field", DBKeys::WALLETDESCRIPTORCACHE, false, damaged(false)},
        {"parent, cut", DBKeys::WALLETDESCRIPTORCACHE, false, cut},
        {"derived, no key", DBKeys::WALLETDESCRIPTORCACHE, true, damaged(true)},
        {"derived, x beyond the field", DBKeys::WALLETDESCRIPTORCACHE, true, damaged(false)},
        {"last hardened, no key", DBKeys::WALLETDESCRIPTORLHCACHE, false, damaged(true)},
        {"last hardened, x beyond the field", DBKeys::WALLETDESCRIPTORLHCACHE, false, damaged(false)},
        {"last hardened, cut", DBKeys::WALLETDESCRIPTORLHCACHE, false, cut},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].what);
        const std::string name{"c" + std::to_string(i)};
        const WalletDescriptor desc{Ranged(0, 3, 0)};
        // A damaged parent replaces the sound one; the other entries come beside it.
        const bool parent{cases[i].kind == DBKeys::WALLETDESCRIPTORCACHE && !cases[i].derived};
        // For a parent case the damaged value is the only parent entry in the file; otherwise the
        // file has the sound parent and the damaged entry is added below.
        PutSetUp(name, desc, parent ? cases[i].value : CacheValue());
        if (cases[i].derived) {
            // Key 0 at position 1, inside the range of 0 to 3, so the entry is not dropped for its
            // position.
            Put(std::make_pair(DBKeys::WALLETDESCRIPTORCACHE, std::make_pair(std::make_pair(desc.id, uint32_t{0}), uint32_t{1})), cases[i].value);
        } else if (!parent) {
            Put(std::make_pair(cases[i].kind, std::make_pair(desc.id, uint32_t{0})), cases[i].value);
        }
        // The descriptor's own public key gives the range again: nothing comes from the damaged key.
        EXPECT_EQ(LoadNamed(name), DBErrors::OK);
        EXPECT_EQ(log.Count("[" + name + "] Warning: The stored parent key 0 of descriptor"), parent ? 1u : 0u);
        std::lock_guard lock{wallet->cs_wallet};
        auto* manager{wallet->FindScriptPubKeyManById(desc.id)};
        ASSERT_NE(manager, nullptr);
        // Expanded from the descriptor without any cache, so the expected scripts do not rest on
        // what the file held.
        const WalletDescriptor sound{Ranged(0, 3, 0)};
        for (int32_t pos = 0; pos < 3; ++pos) {
            std::vector<CScript> scripts;
            FlatSigningProvider out;
            ASSERT_TRUE(sound.descriptor->Expand(pos, FlatSigningProvider{}, scripts, out));
            EXPECT_TRUE(manager->ScriptPubKeys().contains(scripts.front())) << pos;
        }
        // Exactly three scripts, so the damaged key has not added one of its own either.
        EXPECT_EQ(manager->ScriptPubKeys().size(), 3u);
        EXPECT_EQ(wallet->m_address_book.size(), 1u);
    }
}

TEST_F(DamagedDescriptorRecordsTest, ANegativeOrReversedRangeIsCorrupt)
{
    struct Case {
        std::string what;
        int32_t range_start, range_end, next_index;
        DBErrors code;
    };
    // The last two cases mark the limits of what is accepted: a next index inside the range, and
    // an empty range whose start, end and next index are equal.
    const std::vector<Case> cases{
        {"negative start", -1, 3, 0, DBErrors::WALLET_CORRUPTED},
        {"negative next index", 0, 3, -1, DBErrors::WALLET_CORRUPTED},
        {"end below start", 3, 2, 3, DBErrors::WALLET_CORRUPTED},
        // No import and no top-up covers more than the range limit plus the largest key pool.
        {"wider than any import or top-up", 0, 2'000'000, 0, DBErrors::WALLET_CORRUPTED},
        {"widest end", 1, std::numeric_limits<int32_t>::max(), 1, DBErrors::WALLET_CORRUPTED},
        {"sound", 0, 3, 1, DBErrors::OK},
        {"sound, empty", 2, 2, 2, DBErrors::OK},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].what);
        const std::string name{"r" + std::to_string(i)};
        const WalletDescriptor desc{Ranged(cases[i].range_start, cases[i].range_end, cases[i].next_index)};
        PutSetUp(name, desc, CacheValue());
        {
            // Makes the descriptor active as well, so the test can see that a refused descriptor
            // does not end up in the map of active managers.
            WalletBatch batch{writer->Database()};
            ASSERT_TRUE(batch.WriteActiveSpkmRecord(static_cast<uint8_t>(OutputType::BECH32), desc.id, /*internal=*/false));
        }
        // Taken while the writer still has the file open; LoadNamed closes it. The comparison
        // covers keys and values, so even a version record added by the load would be noticed.
        const auto stored{Records(*writer)};
        EXPECT_EQ(LoadNamed(name), cases[i].code);
        const bool refused{cases[i].code != DBErrors::OK};
        // A refused file is left as it was.
        if (refused) {
            EXPECT_EQ(Records(*wallet), stored);
        }
        EXPECT_EQ(log.Count("[" + name + "] Error reading wallet database: descriptor range corrupt"), refused ? 1u : 0u);
        std::lock_guard lock{wallet->cs_wallet};
        EXPECT_EQ(wallet->FindScriptPubKeyManById(desc.id) == nullptr, refused);
        EXPECT_EQ(wallet->m_external_spk_managers.empty(), refused);
        // The label is loaded in each case: a bad range loses the descriptor, not the rest of the
        // wallet.
        EXPECT_EQ(wallet->m_address_book.size(), 1u);
    }
}

TEST_F(LoadWalletRecordsTest, AnActiveManagerRecordOfAnUnknownOutputTypeIsCorrupt)
{
    const WalletDescriptor desc{KeyDescriptor(1)};
    for (const bool internal : {false, true}) {
        // 255 is the largest value the type byte can hold; 4 is a small number that is refused in
        // the same way.
        for (const uint8_t type : {uint8_t{4}, uint8_t{255}}) {
            SCOPED_TRACE(std::to_string(type) + (internal ? " internal" : " external"));
            const std::string name{"t" + std::to_string(type) + (internal ? "i" : "e")};
            writer = fx.MakeWallet(name);
            PutFlags(WALLET_FLAG_DESCRIPTORS);
            PutDescriptor(desc);
            Put(std::make_pair(internal ? DBKeys::ACTIVEINTERNALSPK : DBKeys::ACTIVEEXTERNALSPK, type), desc.id);
            writer.reset();
            wallet = fx.MakeWallet(name);
            WalletBatch batch{wallet->Database()};
            EXPECT_EQ(batch.LoadWalletRecords(wallet.get()), DBErrors::WALLET_CORRUPTED);
            EXPECT_EQ(log.Count("[" + name + "] Error reading wallet database: active ScriptPubKeyMan record with an unknown output type " + std::to_string(type)), 1u);
            // The type is checked before an attempt to activate the manager, so the line about
            // that step must not appear.
            EXPECT_EQ(log.Count("[" + name + "] Setting spkMan to active"), 0u);
            std::lock_guard lock{wallet->cs_wallet};
            EXPECT_TRUE(wallet->m_external_spk_managers.empty());
            EXPECT_TRUE(wallet->m_internal_spk_managers.empty());
        }
    }
}

TEST_F(LoadWalletRecordsTest, EncryptedKeysWithoutAMasterKeyAreCorrupt)
{
    const WalletDescriptor desc{KeyDescriptor(1)};
    struct Case {
        std::string what;
        uint64_t flags;
        bool encrypted_key, master_key;
        DBErrors code;
    };
    const std::vector<Case> cases{
        {"master key gone", WALLET_FLAG_DESCRIPTORS, true, false, DBErrors::WALLET_CORRUPTED},
        {"encrypted", WALLET_FLAG_DESCRIPTORS, true, true, DBErrors::OK},
        {"watch-only", WALLET_FLAG_DESCRIPTORS | WALLET_FLAG_DISABLE_PRIVATE_KEYS, false, false, DBErrors::OK},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].what);
        const std::string name{"e" + std::to_string(i)};
        writer = fx.MakeWallet(name);
        PutFlags(cases[i].flags);
        PutDescriptor(desc);
        if (cases[i].encrypted_key) {
            // The 48 bytes are filler, not a real encrypted key. The case with a master key still
            // loads, so the load does not try to decrypt.
            Put(std::make_pair(DBKeys::WALLETDESCRIPTORCKEY, std::make_pair(desc.id, FixedKey(1).GetPubKey())), std::vector<unsigned char>(48, 1));
        }
        // A master key with its default contents will do: what matters for the load is that one
        // exists.
        if (cases[i].master_key) Put(std::make_pair(DBKeys::MASTER_KEY, uint32_t{1}), CMasterKey{});
        writer.reset();
        wallet = fx.MakeWallet(name);
        WalletBatch batch{wallet->Database()};
        EXPECT_EQ(batch.LoadWalletRecords(wallet.get()), cases[i].code);
        EXPECT_EQ(log.Count("[" + name + "] Error reading wallet database: encrypted keys found but no master key"), cases[i].code == DBErrors::OK ? 0u : 1u);
    }
}

/** A legacy wallet file made for the test, opened read-only as for migration, loaded as a fresh wallet. */
class LoadLegacyRecordsTest : public ::testing::Test
{
public:
    WalletFixture fx;
    // Collects the records until Load() opens it. Loops assign a new object for each case, so that
    // no record carries over.
    LegacyWalletFile file;
    std::shared_ptr<CWallet> wallet;
    LogCapture log;
    // Numbers the loads, giving the wallets the names l0, l1 and so on. Each load thus has its own
    // file and its own prefix in the log.
    int m_files{0};

    // Builds the wallet directly on the database the file object opens, as the fixture's
    // MakeWallet makes its own database.
    DBErrors Load()
    {
        const std::string name{"l" + std::to_string(m_files++)};
        wallet = std::make_shared<CWallet>(fx.chain.get(), name, file.Open(fx.wallet_dir.path(), name));
        WalletBatch batch{wallet->Database()};
        return batch.LoadWalletRecords(wallet.get());
    }
    // Takes the name from the current wallet, so it is valid only after a load and then refers to
    // the latest one.
    std::string Prefix() const { return "[" + wallet->m_name + "] "; }

    // Throws when there is no manager, so a test fails with a message instead of following a null
    // pointer.
    LegacyDataSPKM& Manager()
    {
        LegacyDataSPKM* spk_man{wallet->LegacyDataManager()};
        if (!spk_man) throw std::runtime_error{"no legacy data manager"};
        return *spk_man;
    }

    // Sets the path text and the seed but no key origin, so the loader has to work from the text.
    void PutKeyMeta(const CPubKey& pubkey, const std::string& path, const CKeyID& seed)
    {
        KeyMetadata meta{1600000000};
        meta.hdKeypath = path;
        meta.hd_seed_id = seed;
        file.Add(std::make_pair(DBKeys::KEYMETA, pubkey), meta);
    }
};

/** A legacy file's records, and the load's code and its one line when it fails. */
struct LegacyCase {
    // KeyRecords also reads the name: one that starts with "encrypted" gets a master key and a
    // different expected count.
    std::string what;
    std::function<void(LegacyWalletFile&)> put;
    DBErrors code;
    // KeyRecords takes an empty line to mean that the load succeeds.
    std::string line;
};

// A seed is known by the id of its public key, so a fixed key stands in for it.
CKeyID Seed(unsigned char fill) { return FixedKey(fill).GetPubKey().GetID(); }

TEST_F(LoadLegacyRecordsTest, KeyMetadataRebuildsTheInactiveChains)
{
    const CKeyID active{Seed(90)}, s{Seed(91)}, t{Seed(92)}, u{Seed(93)}, v{Seed(94)}, w{Seed(95)};
    // The chain the file's own record names as active. Key metadata for other seeds has to be
    // turned into inactive chains.
    HdChain active_chain;
    active_chain.seed_id = active;
    active_chain.nExternalChainCounter = 3;
    active_chain.nInternalChainCounter = 2;
    file.Add(DBKeys::HDCHAIN, active_chain);
    // Key number, path and seed. In the path the second step picks the external (0') or internal
    // (1') side and the third is the key's index.
    const std::vector<std::tuple<unsigned char, std::string, CKeyID>> metas{
        {1, "m/0'/1'/5'", s},
        {2, "m/0'/1'/3'", s},
        {3, "m/0'/0'/7'", t},
        {4, "m", u},
        {5, "m/0'/2'/1'", v},
        {6, "m/0'/0'/5", v},
        // The active chain's own keys leave it as its record says.
        {7, "m/0'/0'/40'", active},
        // No seed: no chain and no message.
        {8, "m/0'/0'/1'", CKeyID{}},
    };
    for (const auto& [fill, path, seed] : metas) PutKeyMeta(FixedKey(fill).GetPubKey(), path, seed);
    // A stored origin wins over the path text, which need not even parse then.
    KeyMetadata with_origin{1600000000};
    with_origin.hdKeypath = "not a path";
    with_origin.hd_seed_id = w;
    with_origin.has_key_origin = true;
    // The hardened steps 0, 1 and 2: internal side, index 2.
    with_origin.key_origin.path = {HARDENED_KEY_BIT, HARDENED_KEY_BIT | 1, HARDENED_KEY_BIT | 2};
    file.Add(std::make_pair(DBKeys::KEYMETA, FixedKey(9).GetPubKey()), with_origin);

    // The two bad paths of seed v lower the result to this code, and each leaves its own line
    // below. The count of 9 with metadata takes in these two and the key with a stored origin.
    EXPECT_EQ(Load(), DBErrors::NONCRITICAL);
    EXPECT_EQ(log.Count(Prefix() + "Unexpected path index of 0x80000002 (expected 0x80000000 or 0x80000001) for the element at index 1"), 1u);
    EXPECT_EQ(log.Count(Prefix() + "Unexpected path index of 0x00000005 (expected to be greater than or equal to 0x80000000)"), 1u);
    EXPECT_EQ(log.Count(Prefix() + "Legacy Wallet Keys: 0 plaintext, 0 encrypted, 9 w/ metadata, 0 total."), 1u);

    LegacyDataSPKM& spk_man{Manager()};
    // The key at index 40 would push the external counter to 41 if it were counted; the record's 3
    // and 2 stand.
    EXPECT_EQ(spk_man.ActiveChain(), active_chain);
    EXPECT_FALSE(spk_man.InactiveChain(active).has_value());
    EXPECT_FALSE(spk_man.InactiveChain(v).has_value());
    EXPECT_FALSE(spk_man.InactiveChain(CKeyID{}).has_value());
    const auto chain{[](int32_t version, uint32_t external, uint32_t internal, const CKeyID& seed) {
        HdChain c;
        c.nVersion = version;
        c.nExternalChainCounter = external;
        c.nInternalChainCounter = internal;
        c.seed_id = seed;
        return c;
    }};
    // A counter is the highest index plus one. Seed s has internal indexes 5 and 3, which gives 6
    // whatever order they are read in, and an internal key makes the chain version 2. Seed t has
    // external index 7, which gives 8, and stays at version 1.
    EXPECT_EQ(spk_man.InactiveChain(s), chain(2, 0, 6, s));
    EXPECT_EQ(spk_man.InactiveChain(t), chain(1, 8, 0, t));
    // The path "m" is the seed itself and counts as external index 0, so the counter is 1.
    EXPECT_EQ(spk_man.InactiveChain(u), chain(1, 1, 0, u));
    // From the stored origin: internal index 2 gives 3. Had the text been used, it would have
    // failed to parse.
    EXPECT_EQ(spk_man.InactiveChain(w), chain(2, 0, 3, w));
    // A bad path still leaves its metadata stored.
    KeyOrigin origin;
    EXPECT_TRUE(spk_man.GetKeyOrigin(FixedKey(5).GetPubKey().GetID(), origin));
}

TEST_F(LoadLegacyRecordsTest, BrokenKeyMetadataPaths)
{
    struct Case {
        std::string path;
        bool with_origin;
        std::string line;
    };
    // In order: a step that is no number, two steps where three are needed, a stored origin
    // without steps that overrides a good text, and a first step other than 0'.
    const std::vector<Case> cases{
        {"m/0'/x", false, "Error reading wallet database: keymeta with invalid HD keypath"},
        {"m/0'/0'", false, "Error reading wallet database: keymeta found with unexpected path"},
        {"m/0'/0'/1'", true, "Error reading wallet database: keymeta found with unexpected path"},
        {"m/1'/0'/1'", false, "Unexpected path index of 0x80000001 (expected 0x80000000) for the element at index 0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        file = LegacyWalletFile{};
        KeyMetadata meta{1600000000};
        meta.hdKeypath = c.path;
        meta.hd_seed_id = Seed(91);
        // An origin with no steps is used as it is.
        meta.has_key_origin = c.with_origin;
        file.Add(std::make_pair(DBKeys::KEYMETA, FixedKey(1).GetPubKey()), meta);
        EXPECT_EQ(Load(), DBErrors::NONCRITICAL);
        EXPECT_EQ(log.Count(Prefix() + c.line), 1u);
        // A bad path costs the wallet the chain of that seed, not the load.
        EXPECT_FALSE(Manager().InactiveChain(Seed(91)).has_value());
    }
}

TEST_F(LoadLegacyRecordsTest, KeyRecords)
{
    const CKey key{FixedKey(1)}, other{FixedKey(2)};
    const CPubKey pubkey{key.GetPubKey()};
    // The checksum covers the public key followed by the private key, so it ties the two together
    // as stored, whether or not they belong to each other.
    const auto checksum{[&](const CPrivKey& privkey) {
        CKeyingMaterial input(pubkey.begin(), pubkey.end());
        input.insert(input.end(), privkey.begin(), privkey.end());
        return Hash(input);
    }};
    const std::vector<unsigned char> secret(48, 7);
    std::vector<unsigned char> bad_pubkey(pubkey.begin(), pubkey.end());
    // The first byte 0x04 announces an uncompressed key of 65 bytes, so these 33 bytes no longer
    // form a valid public key.
    bad_pubkey[0] = 0x04;
    const std::vector<LegacyCase> cases{
        {"checksum", [&](LegacyWalletFile& f) { f.Add(std::make_pair(DBKeys::KEY, pubkey), std::make_pair(key.GetPrivKey(), checksum(key.GetPrivKey()))); }, DBErrors::OK, ""},
        {"no checksum", [&](LegacyWalletFile& f) { f.Add(std::make_pair(DBKeys::KEY, pubkey), key.GetPrivKey()); }, DBErrors::OK, ""},
        {"zero checksum", [&](LegacyWalletFile& f) { f.Add(std::make_pair(DBKeys::KEY, pubkey), std::make_pair(key.GetPrivKey(), uint256{})); }, DBErrors::OK, ""},
        // The signing test runs without a checksum and catches the wrong private key...
        {"wrong key, no checksum", [&](LegacyWalletFile& f) { f.Add(std::make_pair(DBKeys::KEY, pubkey), other.GetPrivKey()); },
         DBErrors::WALLET_CORRUPTED, "Error reading wallet database: CPrivKey corrupt"},
        {"wrong key, zero checksum", [&](LegacyWalletFile& f) { f.Add(std::make_pair(DBKeys::KEY, pubkey), std::make_pair(other.GetPrivKey(), uint256{})); },
         DBErrors::WALLET_CORRUPTED, "Error reading wallet database: CPrivKey corrupt"},
        // ...which a matching checksum skips.
        {"wrong key, its checksum", [&](LegacyWalletFile& f) { f.Add(std::make_pair(DBKeys::KEY, pubkey), std::make_pair(other.GetPrivKey(), checksum(other.GetPrivKey()))); }, DBErrors::OK, ""},
        {"wrong checksum", [&](LegacyWalletFile& f) { f.Add(std::make_pair(DBKeys::KEY, pubkey), std::make_pair(key.GetPrivKey(), FILLER_ID)); },
         DBErrors::WALLET_CORRUPTED, "Error reading wallet database: CPubKey/CPrivKey corrupt"},
        {"invalid public key", [&](LegacyWalletFile& f) { f.Add(std::make_pair(DBKeys::KEY, bad_pubkey), key.GetPrivKey()); },
         DBErrors::WALLET_CORRUPTED, "Error reading wallet database: CPubKey corrupt"},
        {"encrypted, no checksum", [&](LegacyWalletFile& f) { f.Add(std::make_pair(DBKeys::CRYPTED_KEY, pubkey), secret); }, DBErrors::OK, ""},
        {"encrypted, checksum", [&](LegacyWalletFile& f) { f.Add(std::make_pair(DBKeys::CRYPTED_KEY, pubkey), std::make_pair(secret, Hash(secret))); }, DBErrors::OK, ""},
        {"encrypted, wrong checksum", [&](LegacyWalletFile& f) { f.Add(std::make_pair(DBKeys::CRYPTED_KEY, pubkey), std::make_pair(secret, FILLER_ID)); },
         DBErrors::WALLET_CORRUPTED, "Error reading wallet database: Encrypted key corrupt"},
        {"encrypted, short checksum", [&](LegacyWalletFile& f) { f.Add(std::make_pair(DBKeys::CRYPTED_KEY, pubkey), std::make_pair(secret, uint32_t{1})); },
         DBErrors::WALLET_CORRUPTED, "DataStream::read(): end of data"},
        {"encrypted, invalid public key", [&](LegacyWalletFile& f) { f.Add(std::make_pair(DBKeys::CRYPTED_KEY, bad_pubkey), secret); },
         DBErrors::WALLET_CORRUPTED, "Error reading wallet database: CPubKey corrupt"},
    };
    for (const LegacyCase& c : cases) {
        SCOPED_TRACE(c.what);
        file = LegacyWalletFile{};
        // Taken from the name of the case, which therefore has to start with that word for
        // encrypted records.
        const bool encrypted{c.what.starts_with("encrypted")};
        // Encrypted keys count only in a wallet with a master key.
        if (encrypted) file.Add(std::make_pair(DBKeys::MASTER_KEY, uint32_t{1}), CMasterKey{});
        c.put(file);
        // The group goes on after a failing record.
        file.Add(std::make_pair(DBKeys::KEYMETA, FixedKey(3).GetPubKey()), KeyMetadata{1600000000});
        EXPECT_EQ(Load(), c.code);
        if (c.line.empty()) {
            // One key in total for each good case, plain or encrypted, plus the metadata record
            // added above.
            EXPECT_EQ(log.Count(Prefix() + "Legacy Wallet Keys: " + (encrypted ? "0 plaintext, 1 encrypted" : "1 plaintext, 0 encrypted") + ", 1 w/ metadata, 1 total."), 1u);
            EXPECT_TRUE(Manager().HaveKey(pubkey.GetID()));
        } else {
            EXPECT_EQ(log.Count(Prefix() + c.line), 1u);
            // A failed load leaves out the summary, but the metadata stored after the bad key is
            // there.
            EXPECT_EQ(log.Count(Prefix() + "Legacy Wallet Keys:"), 0u);
            KeyOrigin origin;
            EXPECT_TRUE(Manager().GetKeyOrigin(FixedKey(3).GetPubKey().GetID(), origin));
        }
    }
}

TEST_F(LoadLegacyRecordsTest, AnEncryptedKeyWithoutChecksumAsksForTheThoroughCheck)
{
    CKeyingMaterial master_key(32, 0x5a), other_master(32, 0xa5);
    CKey good{FixedKey(1)}, bad{FixedKey(2)};
    // The quick check stops after the first key in id order that decrypts.
    if (bad.GetPubKey().GetID() < good.GetPubKey().GetID()) std::swap(good, bad);
    // The second key is encrypted under another master key, so the right one cannot decrypt it.
    // Its checksum covers the encrypted bytes and still matches: the damage is visible only to a
    // check that decrypts this key.
    const std::vector<unsigned char> good_secret{Encrypted(master_key, good)}, bad_secret{Encrypted(other_master, bad)};
    for (const bool bad_has_checksum : {true, false}) {
        SCOPED_TRACE(bad_has_checksum);
        file = LegacyWalletFile{};
        file.Add(std::make_pair(DBKeys::MASTER_KEY, uint32_t{1}), CMasterKey{});
        file.Add(std::make_pair(DBKeys::CRYPTED_KEY, good.GetPubKey()), std::make_pair(good_secret, Hash(good_secret)));
        if (bad_has_checksum) {
            file.Add(std::make_pair(DBKeys::CRYPTED_KEY, bad.GetPubKey()), std::make_pair(bad_secret, Hash(bad_secret)));
        } else {
            file.Add(std::make_pair(DBKeys::CRYPTED_KEY, bad.GetPubKey()), bad_secret);
        }
        // Both files load: the load does not decrypt, and the difference appears only when a
        // master key is tried.
        ASSERT_EQ(Load(), DBErrors::OK);
        if (bad_has_checksum) {
            // With a checksum on both records the quick check is enough: the good key comes first
            // and decrypts, and the bad one is not looked at.
            EXPECT_TRUE(Manager().CheckDecryptionKey(master_key));
        } else {
            // One record without a checksum makes the check go through all keys. One decrypts and
            // one does not, which is reported by throwing instead of by returning false.
            EXPECT_THROW(Manager().CheckDecryptionKey(master_key), std::runtime_error);
        }
    }
}

TEST_F(LoadLegacyRecordsTest, ScriptsWatchesAndOldKinds)
{
    const CScript redeem{Multisig({FixedKey(1), FixedKey(2)})};
    const CScript watched{P2pkh(FixedKey(3))}, ignored{P2pkh(FixedKey(4))};
    // The two bad default keys fail differently. 33 zero bytes are read in full but are no public
    // key; the lone byte 33 is a length with nothing after it, so reading runs out of data.
    const std::vector<LegacyCase> cases{
        {"scripts", [&](LegacyWalletFile& f) {
             f.Add(std::make_pair(DBKeys::CSCRIPT, ScriptHash{redeem}), redeem);
             // The value decides: the character '1' means watched, while '0' leaves the script
             // unwatched although a record for it exists.
             f.Add(std::make_pair(DBKeys::WATCHS, watched), uint8_t{'1'});
             f.Add(std::make_pair(DBKeys::WATCHS, ignored), uint8_t{'0'});
             // Does not show up in the summary, whose "0 w/ metadata" counts metadata of keys.
             f.Add(std::make_pair(DBKeys::WATCHMETA, watched), KeyMetadata{1600000000});
             f.Add(DBKeys::DEFAULTKEY, FixedKey(5).GetPubKey());
             // No loader reads it.
             f.Add(std::make_pair(DBKeys::POOL, int64_t{1}), std::string{"anything"});
         },
         DBErrors::OK, "Legacy Wallet Keys: 0 plaintext, 0 encrypted, 0 w/ metadata, 0 total."},
        {"wkey", [&](LegacyWalletFile& f) { f.Add(std::make_pair(DBKeys::OLD_KEY, FixedKey(1).GetPubKey()), std::string{"x"}); },
         DBErrors::LOAD_REFUSED, "Found unsupported 'wkey' record, try loading with version 0.18"},
        {"invalid default key", [&](LegacyWalletFile& f) { f.Add(DBKeys::DEFAULTKEY, std::vector<unsigned char>(33, 0)); },
         DBErrors::WALLET_CORRUPTED, "Error reading wallet database: Default Key corrupt"},
        {"short default key", [&](LegacyWalletFile& f) { f.Add(DBKeys::DEFAULTKEY, uint8_t{33}); },
         DBErrors::WALLET_CORRUPTED, "DataStream::read(): end of data"},
    };
    for (const LegacyCase& c : cases) {
        SCOPED_TRACE(c.what);
        file = LegacyWalletFile{};
        c.put(file);
        EXPECT_EQ(Load(), c.code);
        EXPECT_EQ(log.Count(Prefix() + c.line), 1u);
        // The summary line appears for the one case that loads and is left out for the others.
        EXPECT_EQ(log.Count(Prefix() + "Legacy Wallet Keys:"), c.code == DBErrors::OK ? 1u : 0u);
        if (c.code != DBErrors::OK) continue;
        LegacyDataSPKM& spk_man{Manager()};
        CScript held;
        EXPECT_TRUE(spk_man.GetCScript(CScriptID{redeem}, held));
        EXPECT_TRUE(spk_man.IsWatchedScript(watched));
        EXPECT_FALSE(spk_man.IsWatchedScript(ignored));
    }
}

TEST_F(LoadLegacyRecordsTest, ARecordThatEndsEarlyEndsTheLoad)
{
    for (const std::string& kind : {DBKeys::KEYMETA, DBKeys::CSCRIPT, DBKeys::WATCHMETA, DBKeys::HDCHAIN}) {
        SCOPED_TRACE(kind);
        file = LegacyWalletFile{};
        DataStream key, value;
        key << kind;
        if (kind == DBKeys::HDCHAIN) {
            // A version and one counter, after which the record breaks off before the rest of the
            // chain's fields.
            value << int32_t{2} << uint32_t{1};
        } else {
            key << FixedKey(1).GetPubKey();
            // As a script this claims five bytes and has one; as metadata two bytes do not fill
            // even the first number.
            value << uint8_t{5} << uint8_t{1};
        }
        file.AddRaw(key, value);
        file.Add(std::make_pair(DBKeys::MASTER_KEY, uint32_t{1}), CMasterKey{});
        EXPECT_EQ(Load(), DBErrors::WALLET_CORRUPTED);
        EXPECT_EQ(log.Count(Prefix() + "DataStream::read(): end of data"), 1u);
        // Only the chain record catches its own failure; the others end the load before the master keys.
        std::lock_guard lock{wallet->cs_wallet};
        EXPECT_EQ(wallet->m_master_keys.size(), kind == DBKeys::HDCHAIN ? 1u : 0u);
    }
}

TEST_F(LoadLegacyRecordsTest, ALegacyWalletWithFlagsLoadsItsKeysIntoOneManager)
{
    file.Add(DBKeys::FLAGS, uint64_t{WALLET_FLAG_KEY_ORIGIN_METADATA});
    for (unsigned char i = 1; i <= 10; ++i) {
        file.AddKey(FixedKey(i));
        // The index in the path equals the key number, so the ten keys of this seed have indexes 1
        // to 10.
        PutKeyMeta(FixedKey(i).GetPubKey(), "m/0'/0'/" + std::to_string(i) + "'", Seed(90));
    }
    EXPECT_EQ(Load(), DBErrors::OK);
    EXPECT_EQ(log.Count(Prefix() + "Legacy Wallet Keys: 10 plaintext, 0 encrypted, 10 w/ metadata, 10 total."), 1u);
    EXPECT_EQ(log.Count(Prefix() + "Descriptors: 0, Descriptor Keys: 0 plaintext, 0 encrypted, 0 total."), 1u);
    std::lock_guard lock{wallet->cs_wallet};
    LegacyDataSPKM& spk_man{Manager()};
    ASSERT_EQ(wallet->m_spk_managers.size(), 1u);
    EXPECT_EQ(wallet->m_spk_managers.begin()->first, spk_man.Id());
    // One manager serves both sides and each legacy output type, so the maps hold several pointers
    // to the same object.
    for (const auto* managers : {&wallet->m_external_spk_managers, &wallet->m_internal_spk_managers}) {
        ASSERT_EQ(managers->size(), LEGACY_SPKM_OUTPUT_TYPES.size());
        for (const OutputType type : LEGACY_SPKM_OUTPUT_TYPES) EXPECT_EQ(managers->at(type), &spk_man);
    }
    // No chain record: the manager's own starting chain, and the seed's chain is inactive.
    EXPECT_EQ(spk_man.ActiveChain(), HdChain{});
    // The highest index, 10, plus one.
    EXPECT_EQ(spk_man.InactiveChain(Seed(90))->nExternalChainCounter, 11u);
    EXPECT_TRUE(spk_man.IsMine(P2pkh(FixedKey(7))));
    CKey key;
    EXPECT_TRUE(spk_man.GetKey(FixedKey(7).GetPubKey().GetID(), key));
    EXPECT_EQ(key.GetPubKey(), FixedKey(7).GetPubKey());
}

TEST_F(LoadLegacyRecordsTest, ALegacyFileWithoutKeyDataGetsNoManager)
{
    file.Add(DBKeys::FLAGS, uint64_t{0});
    // A watch record with '0' watches nothing, so it does not count as key data and no manager is
    // made for it.
    file.Add(std::make_pair(DBKeys::WATCHS, P2pkh(FixedKey(1))), uint8_t{'0'});
    EXPECT_EQ(Load(), DBErrors::OK);
    EXPECT_EQ(wallet->LegacyDataManager(), nullptr);
    std::lock_guard lock{wallet->cs_wallet};
    EXPECT_TRUE(wallet->m_spk_managers.empty());
}

TEST_F(LoadLegacyRecordsTest, AnActiveManagerRecordInALegacyFileIsCorrupt)
{
    file.AddKey(FixedKey(1));
    file.Add(std::make_pair(DBKeys::ACTIVEEXTERNALSPK, static_cast<uint8_t>(OutputType::LEGACY)), FILLER_ID);
    EXPECT_EQ(Load(), DBErrors::WALLET_CORRUPTED);
    EXPECT_EQ(log.Count(Prefix() + "Error reading wallet database: active ScriptPubKeyMan record in a non-descriptor wallet"), 1u);
    // The key was loaded into its manager all the same; the stray record only decides the code.
    EXPECT_NE(wallet->LegacyDataManager(), nullptr);
}

TEST_F(LoadLegacyRecordsTest, TheLegacyManagerIsOnlyMadeForALegacyWalletFile)
{
    // A SQLite wallet never gets one, whatever its flags.
    std::shared_ptr<CWallet> sqlite_wallet{fx.MakeWallet("s")};
    // Asking outright for the legacy manager on a SQLite file throws, while
    // EnsureLegacyDataManager below answers with null and adds no manager.
    EXPECT_THROW(sqlite_wallet->SetupLegacyScriptPubKeyMan(), NonFatalCheckError);
    sqlite_wallet->InitWalletFlags(WALLET_FLAG_DESCRIPTORS);
    EXPECT_EQ(sqlite_wallet->EnsureLegacyDataManager(), nullptr);
    EXPECT_TRUE(sqlite_wallet->m_spk_managers.empty());

    // No records were added, so this is an empty legacy file: it loads without a manager, and
    // EnsureLegacyDataManager makes one when asked. Asking again returns the same one.
    ASSERT_EQ(Load(), DBErrors::OK);
    EXPECT_EQ(wallet->LegacyDataManager(), nullptr);
    LegacyDataSPKM* made{wallet->EnsureLegacyDataManager()};
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(wallet->EnsureLegacyDataManager(), made);
    EXPECT_EQ(wallet->LegacyDataManager(), made);
    EXPECT_EQ(made->ActiveChain(), HdChain{});
    // Once the wallet is a descriptor wallet, its legacy data is no longer offered.
    wallet->m_wallet_flags |= WALLET_FLAG_DESCRIPTORS;
    // The manager made above is not offered any more: the flag is looked at on each call.
    EXPECT_EQ(wallet->LegacyDataManager(), nullptr);
}

} // namespace
} // namespace wallet
