/*
 * Checks the exact bytes that WalletBatch stores in a real SQLite database, and what it reads,
 * refuses, erases or rolls back. The fixture's raw helpers go past the typed methods, so expected
 * keys and values are built by hand from length-prefixed pieces and compared with what is stored.
 * Failures are forced in two ways: temporary SQL triggers refuse row changes, and a replaced exec
 * handler refuses chosen statements such as COMMIT. The last two tests work as a pair: a child
 * process is killed inside an open transaction, and the parent then reopens the same database.
 */
#include <wallet/walletdb.h>

#include <chain.h>
#include <chainparams.h>
#include <hash.h>
#include <key_io.h>
#include <logging.h>
#include <script/descriptor.h>
#include <script/signingprovider.h>
#include <test/util/file_helpers.h>
#include <test/util/hexbytes.h>
#include <test/util/kill_child.h>
#include <test/util/log_capture.h>
#include <test/util/sqlite_access.h>
#include <wallet/sqlite.h>

#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace wallet {
namespace {

using Bytes = std::vector<unsigned char>;

// Joins the parts with no separator or length between them, so a caller that needs a length prefix
// must add it through Str, the CPubKey form of Raw, or a literal byte.
Bytes Concat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

/** A text as records store it: its length byte, then its bytes. */
Bytes Str(const std::string& text)
{
    // One byte is the whole length prefix, which matches the serialized form for texts shorter
    // than 253 bytes. "abc" becomes 03 61 62 63.
    Bytes out{static_cast<unsigned char>(text.size())};
    out.insert(out.end(), text.begin(), text.end());
    return out;
}

// A hash has a fixed width, so it is stored without a length prefix, in the order its bytes have
// in memory.
Bytes Raw(const uint256& hash) { return Bytes(hash.begin(), hash.end()); }

// Unlike a hash, a public key can have more than one size and so carries its length. The
// compressed keys used here take 33 bytes, which makes the prefix 0x21.
Bytes Raw(const CPubKey& pubkey) { return Concat({{static_cast<unsigned char>(pubkey.size())}, Bytes(pubkey.begin(), pubkey.end())}); }

DataStream Stream(const Bytes& b) { return DataStream{std::span<const uint8_t>{b}}; }

// With 32 equal bytes the hash looks the same in either byte order, so expected records need no
// thought about reversal.
uint256 Hash256Of(unsigned char fill)
{
    uint256 h;
    std::fill(h.begin(), h.end(), fill);
    return h;
}

/** A valid key with the secret 0...0i; distinct for distinct i. */
CKey KeyNumber(unsigned char i)
{
    std::array<unsigned char, 32> secret{};
    // The secret is a big-endian number, so setting the last byte gives the value i. Zero is not a
    // valid secp256k1 secret, which is why callers count from 1.
    secret[31] = i;
    CKey key;
    // The last argument asks for a compressed public key, on which the 33-byte length in the
    // expected records depends.
    key.Set(secret.begin(), secret.end(), true);
    return key;
}

// Gives each test a new, empty database in a temporary directory of its own, so record counts and
// whole-database comparisons need not allow for leftovers from other tests.
class WalletBatchTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The text of addresses depends on the selected chain, so the chain is chosen before a
        // test encodes one.
        SelectChainParams(ChainType::REGTEST);
        DatabaseStatus status;
        bilingual_str error;
        m_db = MakeSQLiteDatabase(m_dir.path() / "w", DatabaseOptions{}, status, error);
        // A fatal failure in SetUp makes GoogleTest skip the test body, so the tests can use m_db
        // without checking it.
        ASSERT_NE(m_db, nullptr) << error.original;
    }

    // Turns a failed read into nullopt, which keeps a missing record distinct from one whose value
    // is empty.
    std::optional<Bytes> ReadRaw(const Bytes& key)
    {
        DataStream value;
        if (!m_db->MakeBatch()->ReadKey(Stream(key), value)) return std::nullopt;
        return Bytes(reinterpret_cast<const unsigned char*>(value.data()), reinterpret_cast<const unsigned char*>(value.data()) + value.size());
    }
    // Stores the bytes exactly as given, which lets a test create older layouts, made-up kinds and
    // opaque keys that the typed writers would not produce.
    bool WriteRaw(const Bytes& key, const Bytes& value) { return m_db->MakeBatch()->WriteKey(Stream(key), Stream(value)); }

    /** Every record, by key. */
    std::map<Bytes, Bytes> AllRecords()
    {
        // A sorted map makes two snapshots comparable with one equality check, whatever order the
        // cursor returns the records in.
        std::map<Bytes, Bytes> out;
        auto batch{m_db->MakeBatch()};
        auto cursor{batch->GetNewCursor()};
        DataStream key, value;
        while (cursor->Next(key, value) == DatabaseCursor::Status::MORE) {
            out.emplace(Bytes(reinterpret_cast<const unsigned char*>(key.data()), reinterpret_cast<const unsigned char*>(key.data()) + key.size()),
                        Bytes(reinterpret_cast<const unsigned char*>(value.data()), reinterpret_cast<const unsigned char*>(value.data()) + value.size()));
            // Emptying both streams keeps one record's bytes from running into those of the next.
            key.clear();
            value.clear();
        }
        return out;
    }

    /** Makes every DELETE on the records table fail from now on. */
    void FailEveryDelete()
    {
        // A TEMP trigger belongs to this connection and is not saved in the wallet file. It fires
        // per row, so a DELETE that matches no row still succeeds. ABORT undoes the refused
        // statement but leaves an open transaction, and its earlier changes, in place.
        ASSERT_EQ(SQLiteTestAccess::Exec(*m_db, "CREATE TEMP TRIGGER no_delete BEFORE DELETE ON main.main BEGIN SELECT RAISE(ABORT, 'refused'); END"), SQLITE_OK);
    }

    // The set is captured by value, so the factory can go on making handlers after this call
    // returns. Tests call this before creating the batch that should fail, and pass an empty set
    // to go back to normal execution.
    void FailStatements(std::set<std::string> statements)
    {
        SQLiteTestAccess::SetExecHandlerFactory(*m_db, [statements] { return std::make_unique<FailingExecHandler>(statements); });
    }

    // Declared before m_db, so it is destroyed after it: the database closes before its directory
    // is removed.
    TempDir m_dir;
    std::unique_ptr<SQLiteDatabase> m_db;
};

// Parses without requiring a checksum and insists on exactly one result. A parse error yields none
// and a multipath text yields several, and both end in an exception that fails the calling test.
std::shared_ptr<Descriptor> ParseOne(const std::string& text)
{
    FlatSigningProvider keys;
    std::string error;
    auto parsed{ParseDescriptor(text, keys, error)};
    if (parsed.size() != 1) throw std::runtime_error{"fixture descriptor: " + error};
    return std::shared_ptr<Descriptor>{std::move(parsed.front())};
}

// Supplies one extended key for the cache tests. They can reuse it for several entries because
// cache records are told apart by their database key, not by the xpub in their value.
CExtPubKey SomeXpub()
{
    CExtPubKey xpub;
    xpub.nDepth = 1;
    xpub.vchFingerprint[0] = 0xaa;
    xpub.nChild = 5;
    xpub.chaincode = Hash256Of(0x33);
    xpub.pubkey = KeyNumber(9).GetPubKey();
    return xpub;
}

// Each row calls one writer and then looks up a hand-built key. A wrong key shows up as a missing
// record and a wrong layout as different bytes, so a change that would make existing wallets
// unreadable fails here.
TEST_F(WalletBatchTest, RecordsHaveTheirExactBytes)
{
    const CPubKey pubkey{KeyNumber(1).GetPubKey()};
    const CPrivKey privkey{KeyNumber(1).GetPrivKey()};
    const uint256 id{Hash256Of(0x11)};
    const CTxDestination dest{PKHash{pubkey}};
    const std::string address{EncodeDestination(dest)};
    const CExtPubKey xpub{SomeXpub()};
    // The encoded form is 74 bytes long, hence the 0x4a length byte in front of xpub_code in the
    // three cache rows.
    Bytes xpub_code(EXTKEY_SIZE);
    xpub.Encode(xpub_code.data());

    CMasterKey master_key;
    master_key.vchCryptedKey = {0xc1, 0xc2};
    master_key.vchSalt = {1, 2, 3, 4, 5, 6, 7, 8};
    // Four different bytes make the byte order visible: 0x01020304 is stored as 04030201. The
    // derivation method is left at its default and appears as the 00000000 before it.
    master_key.nDeriveIterations = 0x01020304;
    master_key.vchOtherDerivationParameters = {0xee};

    // The arguments are creation time, range start 1, range end 9 and next index 7, but the stored
    // order differs: after the eight-byte time come 07, 01 and 09. Four distinct values make a
    // swap of fields show.
    const WalletDescriptor descriptor{ParseOne("wpkh(" + ToHexText(Bytes(pubkey.begin(), pubkey.end())) + ")"), 0x0102030405LL, 1, 9, 7};
    const std::string descriptor_text{descriptor.descriptor->ToString()};

    const std::vector<uint256> hashes{Hash256Of(1), Hash256Of(2), Hash256Of(3)};

    // The key and value are complete records, length prefixes included, so nothing is parsed
    // before the comparison.
    struct Case {
        const char* name;
        std::function<bool(WalletBatch&)> write;
        Bytes key;
        Bytes value;
    };
    // Numbers are little-endian at their full width: flags 0x400000004 become 04000000 04000000,
    // and position -2 becomes fe followed by seven ff bytes. A derived cache key is the parent
    // cache key plus four more bytes, so index 0x100 adds 00010000. The best block writer has two
    // rows because one call writes two records, an empty list under "bestblock" and the hashes
    // under "bestblock_nomerkle".
    const Case cases[]{
        {"name", [](WalletBatch& b) { return b.WriteNameRecord("abc", "x"); }, HexBytes("04 6e616d65 03 616263"), HexBytes("01 78")},
        {"purpose", [](WalletBatch& b) { return b.WritePurposeRecord("abc", "send"); }, Concat({Str("purpose"), Str("abc")}), Str("send")},
        {"active external bech32", [&](WalletBatch& b) { return b.WriteActiveSpkmRecord(2, id, false); }, Concat({Str("activeexternalspk"), {0x02}}), Raw(id)},
        {"active internal bech32", [&](WalletBatch& b) { return b.WriteActiveSpkmRecord(2, id, true); }, Concat({Str("activeinternalspk"), {0x02}}), Raw(id)},
        {"locked coin", [&](WalletBatch& b) { return b.WriteLockedCoinRecord(COutPoint{Txid::FromUint256(id), 0x01020304}); },
         Concat({Str("lockedutxo"), Raw(id), HexBytes("04030201")}), HexBytes("31")},
        {"address used", [&](WalletBatch& b) { return b.WriteAddressUsedRecord(dest, true); }, Concat({Str("destdata"), Str(address), Str("used")}), HexBytes("01 31")},
        {"receive request", [&](WalletBatch& b) { return b.WriteReceiveRequestRecord(dest, "7", "req"); },
         Concat({Str("destdata"), Str(address), Str("rr7")}), Str("req")},
        {"master key", [&](WalletBatch& b) { return b.WriteMasterKeyRecord(5, master_key); }, Concat({Str("mkey"), HexBytes("05000000")}),
         HexBytes("02 c1c2  08 0102030405060708  00000000  04030201  01 ee")},
        {"descriptor", [&](WalletBatch& b) { return b.WriteDescriptorRecord(id, descriptor); }, Concat({Str("walletdescriptor"), Raw(id)}),
         Concat({Str(descriptor_text), HexBytes("0504030201000000 07000000 01000000 09000000")})},
        {"descriptor key", [&](WalletBatch& b) { return b.WriteDescriptorKeyRecord(id, pubkey, privkey); }, Concat({Str("walletdescriptorkey"), Raw(id), Raw(pubkey)}),
         Concat({{static_cast<unsigned char>(privkey.size())}, Bytes(privkey.begin(), privkey.end()),
                 Raw(Hash(Concat({Bytes(pubkey.begin(), pubkey.end()), Bytes(privkey.begin(), privkey.end())})))})},
        {"encrypted descriptor key", [&](WalletBatch& b) { return b.WriteCryptedDescriptorKeyRecord(id, pubkey, {0xab, 0xcd}); },
         Concat({Str("walletdescriptorckey"), Raw(id), Raw(pubkey)}), HexBytes("02 abcd")},
        {"parent cache", [&](WalletBatch& b) { return b.WriteDescriptorParentCacheRecord(xpub, id, 3); },
         Concat({Str("walletdescriptorcache"), Raw(id), HexBytes("03000000")}), Concat({{0x4a}, xpub_code})},
        {"derived cache", [&](WalletBatch& b) { return b.WriteDescriptorDerivedCacheRecord(xpub, id, 3, 0x100); },
         Concat({Str("walletdescriptorcache"), Raw(id), HexBytes("03000000 00010000")}), Concat({{0x4a}, xpub_code})},
        {"last hardened cache", [&](WalletBatch& b) { return b.WriteDescriptorLastHardenedCacheRecord(xpub, id, 3); },
         Concat({Str("walletdescriptorlhcache"), Raw(id), HexBytes("03000000")}), Concat({{0x4a}, xpub_code})},
        {"best block, always empty", [&](WalletBatch& b) { return b.WriteBestBlockRecords(CBlockLocator{std::vector<uint256>{hashes}}); },
         Str("bestblock"), HexBytes("80110100 00")},
        {"best block without merkle", [&](WalletBatch& b) { return b.WriteBestBlockRecords(CBlockLocator{std::vector<uint256>{hashes}}); },
         Str("bestblock_nomerkle"), Concat({HexBytes("80110100 03"), Raw(hashes[0]), Raw(hashes[1]), Raw(hashes[2])})},
        {"order position", [](WalletBatch& b) { return b.WriteOrderPosNextRecord(-2); }, Str("orderposnext"), HexBytes("feffffffffffffff")},
        {"flags", [](WalletBatch& b) { return b.WriteWalletFlagsRecord(0x400000004ULL); }, Str("flags"), HexBytes("0400000004000000")},
    };
    // From 253 upwards the serialized length takes more than one byte, and the single cast byte in
    // the descriptor key row would no longer match.
    ASSERT_LT(privkey.size(), 253u) << "the fixture's length prefix assumes one byte";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The batch that writes is not the one ReadRaw uses, so the comparison sees what reached
        // the database.
        WalletBatch batch{*m_db};
        ASSERT_TRUE(c.write(batch));
        EXPECT_EQ(ReadRaw(c.key), c.value);
    }
    // A checksum is '#' and eight characters, so the mark is ninth from the end. This proves that
    // the stored text includes the checksum: here the descriptor body has 72 characters and the
    // whole text 81.
    EXPECT_EQ(descriptor_text.substr(descriptor_text.size() - 9, 1), "#");
}

// Pairs each writer with its eraser and compares the entire database afterwards, so an eraser that
// removes too little or too much fails. The "address used" flag has no separate eraser: writing
// false removes the record.
TEST_F(WalletBatchTest, ErasersRemoveTheRecordTheirWriterMade)
{
    const uint256 id{Hash256Of(0x11)};
    const CTxDestination dest{PKHash{KeyNumber(1).GetPubKey()}};
    const COutPoint coin{Txid::FromUint256(id), 7};
    struct Case {
        const char* name;
        std::function<bool(WalletBatch&)> write;
        std::function<bool(WalletBatch&)> erase;
    };
    const Case cases[]{
        {"name", [](WalletBatch& b) { return b.WriteNameRecord("abc", "x"); }, [](WalletBatch& b) { return b.EraseNameRecord("abc"); }},
        {"purpose", [](WalletBatch& b) { return b.WritePurposeRecord("abc", "send"); }, [](WalletBatch& b) { return b.ErasePurposeRecord("abc"); }},
        {"receive request", [&](WalletBatch& b) { return b.WriteReceiveRequestRecord(dest, "7", "r"); }, [&](WalletBatch& b) { return b.EraseReceiveRequestRecord(dest, "7"); }},
        {"address used", [&](WalletBatch& b) { return b.WriteAddressUsedRecord(dest, true); }, [&](WalletBatch& b) { return b.WriteAddressUsedRecord(dest, false); }},
        {"locked coin", [&](WalletBatch& b) { return b.WriteLockedCoinRecord(coin); }, [&](WalletBatch& b) { return b.EraseLockedCoinRecord(coin); }},
        {"master key", [](WalletBatch& b) { return b.WriteMasterKeyRecord(3, CMasterKey{}); }, [](WalletBatch& b) { return b.EraseMasterKeyRecord(3); }},
        {"active spk", [&](WalletBatch& b) { return b.WriteActiveSpkmRecord(3, id, true); }, [](WalletBatch& b) { return b.EraseActiveSpkmRecord(3, true); }},
        {"tx", [&](WalletBatch&) { return WriteRaw(Concat({Str("tx"), Raw(id)}), {0x00}); }, [&](WalletBatch& b) { return b.EraseTxRecord(id); }},
    };
    WalletBatch batch{*m_db};
    // These two records are near neighbours of erased ones: "abcd" begins with "abc", and the
    // external script record has the same type number as the internal one. Matching by bare prefix
    // or ignoring the side would remove them.
    ASSERT_TRUE(batch.WriteNameRecord("abcd", "kept"));
    ASSERT_TRUE(batch.WriteActiveSpkmRecord(3, id, false));
    const std::map<Bytes, Bytes> kept{AllRecords()};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(c.write(batch));
        // One more record than before proves that the write took effect; otherwise the erase check
        // below could pass on a record that was not there.
        ASSERT_EQ(AllRecords().size(), kept.size() + 1);
        EXPECT_TRUE(c.erase(batch));
        EXPECT_EQ(AllRecords(), kept);
    }
}

TEST_F(WalletBatchTest, CacheRecordsAreWrittenPerEntryUntilAWriteFails)
{
    const uint256 id{Hash256Of(0x11)};
    const CExtPubKey xpub{SomeXpub()};
    DescriptorCache cache;
    // One parent entry, two derived entries and one last hardened entry make four records in
    // total.
    cache.CacheParentExtPubKey(0, xpub);
    cache.CacheDerivedExtPubKey(0, 1, xpub);
    cache.CacheDerivedExtPubKey(0, 2, xpub);
    cache.CacheLastHardenedExtPubKey(1, xpub);
    WalletBatch batch{*m_db};
    ASSERT_TRUE(batch.WriteDescriptorCacheRecords(id, cache));
    std::set<Bytes> keys;
    for (const auto& [key, value] : AllRecords()) keys.insert(key);
    // Parent and derived entries share this kind and id. Four bytes after it name the key
    // expression, and a derived entry adds four for the index, so expression 0 with index 2 ends
    // in 00000000 02000000.
    const Bytes cache_kind{Concat({Str("walletdescriptorcache"), Raw(id)})};
    EXPECT_EQ(keys, (std::set<Bytes>{Concat({cache_kind, HexBytes("00000000")}), Concat({cache_kind, HexBytes("00000000 01000000")}),
                                     Concat({cache_kind, HexBytes("00000000 02000000")}),
                                     Concat({Str("walletdescriptorlhcache"), Raw(id), HexBytes("01000000")})}));

    // From here on a new row cannot be inserted, so the writer has to pass on the failure of its
    // first record.
    ASSERT_EQ(SQLiteTestAccess::Exec(*m_db, "CREATE TEMP TRIGGER no_insert BEFORE INSERT ON main.main BEGIN SELECT RAISE(ABORT, 'refused'); END"), SQLITE_OK);
    // The different id makes these new records. The count staying at four shows that none of them
    // was stored.
    EXPECT_FALSE(batch.WriteDescriptorCacheRecords(Hash256Of(0x22), cache));
    EXPECT_EQ(AllRecords().size(), 4u);
}

TEST_F(WalletBatchTest, DescriptorValueReadsBackWithItsId)
{
    const CPubKey pubkey{KeyNumber(1).GetPubKey()};
    const WalletDescriptor stored{ParseOne("wpkh(" + ToHexText(Bytes(pubkey.begin(), pubkey.end())) + ")"), 1700000000, 0, 1, 1};
    DataStream s;
    s << stored;
    // The serialized value holds no id, so equal ids mean that reading works the id out again from
    // the descriptor.
    WalletDescriptor read;
    s >> read;
    EXPECT_EQ(read.id, stored.id);
    EXPECT_EQ(read.descriptor->ToString(), stored.descriptor->ToString());
    EXPECT_EQ(std::tie(read.creation_time, read.range_start, read.range_end, read.next_index), std::tie(stored.creation_time, stored.range_start, stored.range_end, stored.next_index));

    // A damaged checksum is a stream failure with the parser's reason.
    std::string text{stored.descriptor->ToString()};
    // Swaps the last checksum character for a different one, whichever it was. Both 'q' and 'p'
    // belong to the checksum alphabet, so the text is well formed and fails on the checksum
    // itself.
    text.back() = text.back() == 'q' ? 'p' : 'q';
    DataStream bad;
    // The numbers follow in stored order, so the stream is complete and the failure can come only
    // from the text.
    bad << text << uint64_t{0} << int32_t{0} << int32_t{0} << int32_t{1};
    const std::string failure{ThrownText([&] { WalletDescriptor d; bad >> d; })};
    // rfind with position 0 is a starts-with test. The parser's own reason follows the prefix and
    // is not pinned.
    EXPECT_EQ(failure.rfind("Invalid descriptor: ", 0), 0u) << failure;
}

TEST_F(WalletBatchTest, KeyRecordsAreNeverReplacedAndPlainKeysGoWhenEncrypted)
{
    const uint256 id{Hash256Of(0x11)};
    const CKey key{KeyNumber(1)};
    const CPubKey pubkey{key.GetPubKey()};
    const Bytes plain_key{Concat({Str("walletdescriptorkey"), Raw(id), Raw(pubkey)})};
    const Bytes crypted_key{Concat({Str("walletdescriptorckey"), Raw(id), Raw(pubkey)})};
    WalletBatch batch{*m_db};

    ASSERT_TRUE(batch.WriteDescriptorKeyRecord(id, pubkey, key.GetPrivKey()));
    // The same id and public key give the same database key, so this would replace a stored secret
    // with another one. The writer has to refuse, because the first secret could not be recovered.
    EXPECT_FALSE(batch.WriteDescriptorKeyRecord(id, pubkey, KeyNumber(2).GetPrivKey()));

    EXPECT_TRUE(batch.WriteCryptedDescriptorKeyRecord(id, pubkey, {1, 2, 3}));
    // Storing the encrypted form also removes the plain record; leaving it would keep the secret
    // readable in an encrypted wallet.
    EXPECT_FALSE(ReadRaw(plain_key));
    EXPECT_EQ(ReadRaw(crypted_key), HexBytes("03 010203"));
    EXPECT_FALSE(batch.WriteCryptedDescriptorKeyRecord(id, pubkey, {4, 5, 6}));
    // The refused second write has left the first ciphertext as it was.
    EXPECT_EQ(ReadRaw(crypted_key), HexBytes("03 010203"));

    // When the plain key cannot be removed, the writer must not report the key as encrypted.
    const CKey key2{KeyNumber(2)};
    const CPubKey pubkey2{key2.GetPubKey()};
    // A second key is needed because the plain record of the first is already gone, and the delete
    // trigger fires only when there is a row to delete.
    ASSERT_TRUE(batch.WriteDescriptorKeyRecord(id, pubkey2, key2.GetPrivKey()));
    FailEveryDelete();
    EXPECT_FALSE(batch.WriteCryptedDescriptorKeyRecord(id, pubkey2, {7, 8}));
    EXPECT_TRUE(ReadRaw(Concat({Str("walletdescriptorkey"), Raw(id), Raw(pubkey2)})));
}

TEST_F(WalletBatchTest, CryptedLegacyKeyGainsAChecksumAndLosesItsPlainRecord)
{
    const CPubKey pubkey{KeyNumber(3).GetPubKey()};
    const Bytes ckey{Concat({Str("ckey"), Raw(pubkey)})};
    const Bytes plain{Concat({Str("key"), Raw(pubkey)})};
    const Bytes keymeta{Concat({Str("keymeta"), Raw(pubkey)})};
    // An older "ckey" without checksum, and a plain record of the same key.
    ASSERT_TRUE(WriteRaw(ckey, HexBytes("02 aabb")));
    ASSERT_TRUE(WriteRaw(plain, HexBytes("01 00")));

    KeyMetadata meta{1234};
    meta.nVersion = KeyMetadata::VERSION_BASIC;
    const std::vector<unsigned char> secret{0x01, 0x02, 0x03};
    WalletBatch batch{*m_db};
    // The record already exists, so its ciphertext aabb stays and a checksum is added behind it.
    // The checksum is the hash of the secret passed in. That secret differs from the stored bytes,
    // so the expected value shows where each part comes from.
    ASSERT_TRUE(batch.WriteCryptedKeyRecord(pubkey, secret, meta));
    EXPECT_EQ(ReadRaw(ckey), Concat({HexBytes("02 aabb"), Raw(Hash(secret))}));
    // Basic metadata is just the version and the creation time: 1234 is 0x04d2, stored in eight
    // bytes as d2 04 and six zeros.
    EXPECT_EQ(ReadRaw(keymeta), HexBytes("01000000 d204000000000000"));
    EXPECT_FALSE(ReadRaw(plain));

    // A fresh key is written whole.
    const CPubKey other{KeyNumber(4).GetPubKey()};
    ASSERT_TRUE(batch.WriteCryptedKeyRecord(other, secret, meta));
    EXPECT_EQ(ReadRaw(Concat({Str("ckey"), Raw(other)})), Concat({HexBytes("03 010203"), Raw(Hash(secret))}));
}

TEST_F(WalletBatchTest, KeyMetadataAndHdChainLayoutsFollowTheirVersion)
{
    // Each optional field is filled in once and kept for all versions, so the version number alone
    // decides which of them are written.
    KeyMetadata meta{0x10};
    meta.hdKeypath = "m/0'";
    meta.hd_seed_id = CKeyID{uint160{Bytes(20, 0x5a)}};
    meta.key_origin.fingerprint = {1, 2, 3, 4};
    meta.key_origin.path = {0x80000000};
    meta.has_key_origin = true;
    const Bytes common{HexBytes("1000000000000000")};
    const Bytes hd{Concat({Str("m/0'"), Bytes(20, 0x5a)})};
    // The origin is the fingerprint, a path count of 1, the hardened index 0x80000000 in
    // little-endian order, and the flag that an origin is present.
    const Bytes origin{HexBytes("01020304 01 00000080 01")};
    for (const auto& [version, expected] : {std::pair{1, Concat({HexBytes("01000000"), common})},
                                            {10, Concat({HexBytes("0a000000"), common, hd})},
                                            {12, Concat({HexBytes("0c000000"), common, hd, origin})}}) {
        SCOPED_TRACE(version);
        meta.nVersion = version;
        DataStream s;
        s << meta;
        EXPECT_EQ(ToHexText(s), ToHexText(expected));
        KeyMetadata read;
        s >> read;
        EXPECT_EQ(read.nVersion, version);
        // The metadata written had an origin in all three rounds. Below version 12 it is not
        // stored, so the object read back keeps its default of false.
        EXPECT_EQ(read.has_key_origin, version >= 12);
    }

    // Version 1 chains have no internal counter; a value that ends early fails.
    DataStream v1{std::span<const uint8_t>{Concat({HexBytes("01000000 05000000"), Bytes(20, 0x5a)})}};
    HdChain chain;
    v1 >> chain;
    EXPECT_EQ(chain.nVersion, 1);
    EXPECT_EQ(chain.nExternalChainCounter, 5u);
    // The version 1 bytes end after the 20-byte seed id, so this counter keeps its initial zero.
    EXPECT_EQ(chain.nInternalChainCounter, 0u);
    // Version 2 adds a four-byte internal counter, and the two bytes left here are too few for it.
    DataStream short_v2{std::span<const uint8_t>{Concat({HexBytes("02000000 05000000"), Bytes(20, 0x5a), HexBytes("0100")})}};
    EXPECT_NE(ThrownText([&] { HdChain c; short_v2 >> c; }), "(no failure)");
}

TEST_F(WalletBatchTest, PrefixErasureSelectsExactlyTheKindOrAddress)
{
    const CTxDestination dest{PKHash{KeyNumber(1).GetPubKey()}};
    const std::string address{EncodeDestination(dest)};
    WalletBatch batch{*m_db};
    // The longer text stands for an address whose text begins with this one's.
    const Bytes longer_used{Concat({Str("destdata"), Str(address + "d"), Str("used")})};
    ASSERT_TRUE(WriteRaw(longer_used, Str("1")));
    ASSERT_TRUE(batch.WriteAddressUsedRecord(dest, true));
    ASSERT_TRUE(batch.WriteReceiveRequestRecord(dest, "1", "a"));
    // One call has to remove both kinds of data for this address, the "used" flag and the receive
    // request.
    ASSERT_TRUE(batch.EraseAddressDataRecords(dest));
    EXPECT_FALSE(ReadRaw(Concat({Str("destdata"), Str(address), Str("used")})));
    EXPECT_FALSE(ReadRaw(Concat({Str("destdata"), Str(address), Str("rr1")})));
    EXPECT_TRUE(ReadRaw(longer_used));

    EXPECT_TRUE(batch.WriteAddressUsedRecord(dest, false)) << "erasing a missing record is accepted";

    // One record of every legacy kind and of a few others, opaque keys after the kind.
    for (const std::string& kind : LegacyRecordKinds) ASSERT_TRUE(WriteRaw(Concat({Str(kind), {0x01}}), {0x01}));
    // "keymetax" is a close miss: it starts with the texts "key" and "keymeta" but has length byte
    // 08 instead of 03 or 07, so erasing those kinds must leave it.
    for (const std::string kind : {"name", "keymetax", "walletdescriptorkey", "mkey"}) ASSERT_TRUE(WriteRaw(Concat({Str(kind), {0x01}}), {0x01}));
    const std::map<Bytes, Bytes> before{AllRecords()};

    // An empty set selects no kinds and still counts as success; it must not be taken as a request
    // to erase everything.
    EXPECT_TRUE(batch.EraseRecordsOfKinds({}));
    EXPECT_EQ(AllRecords(), before);

    EXPECT_TRUE(batch.EraseRecordsOfKinds({"key"}));
    std::map<Bytes, Bytes> expected{before};
    expected.erase(Concat({Str("key"), {0x01}}));
    EXPECT_EQ(AllRecords(), expected);

    EXPECT_TRUE(batch.EraseRecordsOfKinds(LegacyRecordKinds));
    // Erasing a missing entry from a map does nothing, so "key", already removed above, needs no
    // special case.
    for (const std::string& kind : LegacyRecordKinds) expected.erase(Concat({Str(kind), {0x01}}));
    EXPECT_EQ(AllRecords(), expected);
    // The five survivors are the longer address's record and the four other kinds written above.
    EXPECT_EQ(expected.size(), 5u);
}

TEST_F(WalletBatchTest, WholeDatabaseQuestions)
{
    WalletBatch batch{*m_db};
    EXPECT_FALSE(batch.HasMasterKeyRecords());
    EXPECT_FALSE(HasLegacyKindRecords(*m_db->MakeBatch()));
    ASSERT_TRUE(batch.WriteNameRecord("abc", "x"));
    // The kind's length byte is 05 rather than the 04 of "mkey", so the search for master keys has
    // to skip this record.
    ASSERT_TRUE(WriteRaw(Concat({Str("mkeyx"), {0x01}}), {0x01})) << "a longer kind that starts with mkey";
    EXPECT_FALSE(batch.HasMasterKeyRecords());
    EXPECT_FALSE(HasLegacyKindRecords(*m_db->MakeBatch()));

    ASSERT_TRUE(batch.WriteMasterKeyRecord(1, CMasterKey{}));
    EXPECT_TRUE(batch.HasMasterKeyRecords());
    ASSERT_TRUE(WriteRaw(Concat({Str("pool"), HexBytes("deadbeef")}), HexBytes("00")));
    EXPECT_TRUE(HasLegacyKindRecords(*m_db->MakeBatch()));

    // Best block: "bestblock" answers only when it holds a hash.
    CBlockLocator locator;
    EXPECT_FALSE(batch.ReadBestBlockRecord(locator));
    ASSERT_TRUE(batch.WriteBestBlockRecords(CBlockLocator{std::vector<uint256>{Hash256Of(1), Hash256Of(2)}}));
    // After the write, "bestblock" exists but lists no hashes, so the answer has to come from
    // "bestblock_nomerkle".
    ASSERT_TRUE(batch.ReadBestBlockRecord(locator));
    EXPECT_EQ(locator.vHave, (std::vector<uint256>{Hash256Of(1), Hash256Of(2)}));
    // Replaces the empty list with one hash. Both records now hold hashes, and "bestblock" is the
    // one that must answer.
    ASSERT_TRUE(WriteRaw(Str("bestblock"), Concat({HexBytes("80110100 01"), Raw(Hash256Of(9))})));
    // A new locator makes sure that the result does not come from the earlier read.
    CBlockLocator from_merkle;
    ASSERT_TRUE(batch.ReadBestBlockRecord(from_merkle));
    EXPECT_EQ(from_merkle.vHave, std::vector<uint256>{Hash256Of(9)});
}

TEST_F(WalletBatchTest, ListenersRunOnceInOrderOnlyWhenTheTransactionEnds)
{
    std::vector<std::string> calls;
    auto listener = [&](const std::string& name) {
        // The name is copied into both callbacks because the parameter refers to a temporary
        // string that is gone by the time the transaction ends.
        return TxnListener{[&calls, name] { calls.push_back(name + " commit"); }, [&calls, name] { calls.push_back(name + " abort"); }};
    };
    {
        WalletBatch batch{*m_db};
        ASSERT_TRUE(batch.TxnBegin());
        batch.AddTxnListener(listener("a"));
        batch.AddTxnListener(listener("b"));
        ASSERT_TRUE(batch.TxnCommit());
        EXPECT_EQ(calls, (std::vector<std::string>{"a commit", "b commit"}));
        // This transaction registers no listeners, so a longer list of calls would mean that those
        // of the first one had run again.
        ASSERT_TRUE(batch.TxnBegin());
        ASSERT_TRUE(batch.TxnCommit());
        EXPECT_EQ(calls.size(), 2u) << "the list is dropped after it ran";
    }

    calls.clear();
    FailStatements({"COMMIT TRANSACTION"});
    {
        WalletBatch batch{*m_db};
        ASSERT_TRUE(batch.TxnBegin());
        batch.AddTxnListener(listener("a"));
        batch.AddTxnListener(listener("b"));
        // A failed commit leaves the transaction open and tells the listeners nothing, since the
        // outcome is not settled yet. The abort that follows settles it and runs their abort side.
        EXPECT_FALSE(batch.TxnCommit());
        EXPECT_TRUE(calls.empty());
        ASSERT_TRUE(batch.TxnAbort());
        EXPECT_EQ(calls, (std::vector<std::string>{"a abort", "b abort"}));
    }
    FailStatements({});

    WalletBatch unset{*m_db};
    ASSERT_TRUE(unset.TxnBegin());
    // The commit callback is an empty std::function. It is called like any other, not skipped, so
    // both callbacks must be set.
    unset.AddTxnListener(TxnListener{{}, [] {}});
    EXPECT_THROW(unset.TxnCommit(), std::bad_function_call);
}

TEST_F(WalletBatchTest, ListenerNeedsAnOpenTransaction)
{
    // In this style the death test starts the test program anew for the child instead of
    // continuing in a bare fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    WalletBatch batch{*m_db};
    EXPECT_DEATH(batch.AddTxnListener(TxnListener{[] {}, [] {}}), "m_batch->HasActiveTxn\\(\\)");
}

TEST_F(WalletBatchTest, RunWithinTxnCommitsOrLeavesNothing)
{
    LogCapture log;
    ASSERT_TRUE(log.started());
    LogCategoryOn walletdb{KXLog::WALLETDB};
    const Bytes name_key{Concat({Str("name"), Str("abc")})};
    bool aborted{false};
    bool lock_free_when_told{false};
    // Builds the callback for RunWithinTxn, with the given answer as its verdict. The answer is
    // copied because the parameter ends when the callback is returned, while the flags are
    // captured by reference and belong to the test.
    auto work = [&](bool answer) {
        return [&, answer](WalletBatch& batch) {
            batch.AddTxnListener(TxnListener{[] {}, [&] {
                                                 aborted = true;
                                                 // Taking the semaphore without waiting succeeds only
                                                 // if the transaction has already given it up. It is
                                                 // released at once so that later writes can take it.
                                                 lock_free_when_told = m_db->m_write_semaphore.try_acquire();
                                                 if (lock_free_when_told) m_db->m_write_semaphore.release();
                                             }});
            // The write comes first, so even with a false answer there is a pending record for the
            // rollback to remove.
            return batch.WriteNameRecord("abc", "x") && answer;
        };
    };

    FailStatements({"BEGIN TRANSACTION"});
    EXPECT_FALSE(RunWithinTxn(*m_db, "setup descriptors", work(true)));
    EXPECT_EQ(log.Count("Error: cannot create db txn for setup descriptors\n"), 1u);

    FailStatements({});
    // The callback reports failure after writing, so the transaction must be aborted, the record
    // must be gone and the listener told.
    EXPECT_FALSE(RunWithinTxn(*m_db, "setup descriptors", work(false)));
    EXPECT_EQ(log.Count("Error: setup descriptors failed\n"), 1u);
    EXPECT_FALSE(ReadRaw(name_key));
    EXPECT_TRUE(aborted);

    // A failed commit is rolled back at once: its listeners hear of it and the write lock is free.
    aborted = false;
    FailStatements({"COMMIT TRANSACTION"});
    EXPECT_FALSE(RunWithinTxn(*m_db, "setup descriptors", work(true)));
    EXPECT_EQ(log.Count("Error: cannot commit db txn for setup descriptors\n"), 1u);
    EXPECT_TRUE(aborted);
    EXPECT_TRUE(lock_free_when_told);
    FailStatements({});
    EXPECT_FALSE(ReadRaw(name_key));
    // A plain write succeeds afterwards, so the failed commit has left no transaction in the way.
    EXPECT_TRUE(WalletBatch{*m_db}.WriteNameRecord("other", "y"));

    EXPECT_TRUE(RunWithinTxn(*m_db, "setup descriptors", [](WalletBatch& batch) {
        return batch.WriteNameRecord("abc", "x") && batch.WritePurposeRecord("abc", "receive") && batch.WriteWalletFlagsRecord(1);
    }));
    EXPECT_EQ(ReadRaw(name_key), Str("x"));
    EXPECT_EQ(ReadRaw(Concat({Str("purpose"), Str("abc")})), Str("receive"));
    EXPECT_EQ(ReadRaw(Str("flags")), HexBytes("0100000000000000"));
}

/** Writes 20 descriptor keys per transaction; the second transaction never ends. */
bool WriteTwentyKeys(WalletBatch& batch, unsigned char first)
{
    // The counter is one byte but first + 20 is an int, so first must be at most 235 for the loop
    // to end. The callers pass 1 and 21.
    for (unsigned char i = first; i < first + 20; ++i) {
        const CKey key{KeyNumber(i)};
        if (!batch.WriteDescriptorKeyRecord(uint256{}, key.GetPubKey(), key.GetPrivKey())) return false;
    }
    return true;
}

// Acts as the child of the test below and is skipped in an ordinary run, when no child directory
// is given. It commits keys 1 to 20, writes keys 21 to 40 in a second transaction and then waits
// there to be killed. Its lines to the parent mark how far it has come.
TEST(WalletBatchChild, DiesInsideRunWithinTxn)
{
    const std::optional<fs::path> dir{ChildDirectory()};
    if (!dir) GTEST_SKIP() << "child-only test";
    SelectChainParams(ChainType::REGTEST);
    DatabaseStatus status;
    bilingual_str error;
    auto db{MakeSQLiteDatabase(*dir / "w", DatabaseOptions{}, status, error)};
    if (!db) return ReportToParent("open failed " + error.original);
    if (!RunWithinTxn(*db, "first keys", [](WalletBatch& batch) { return WriteTwentyKeys(batch, 1); })) return ReportToParent("first failed");
    ReportToParent("committed");
    RunWithinTxn(*db, "second keys", [](WalletBatch& batch) {
        if (!WriteTwentyKeys(batch, 21)) ReportToParent("second failed");
        // Sent after the writes and before the callback returns, so a parent that has read it
        // knows the second transaction is full but not committed.
        ReportToParent("pending");
        while (true) ::pause();
        // Not reached; it gives the lambda the bool result that RunWithinTxn expects.
        return true;
    });
}

TEST_F(WalletBatchTest, KilledInsideATransactionKeepsOnlyCommittedRecords)
{
    // The parent closes its own connection so that the child has the database to itself.
    m_db.reset();
    {
        ChildProcess child{"WalletBatchChild.DiesInsideRunWithinTxn", m_dir.path()};
        // The lines must be read in this order: the first confirms the commit, the second that the
        // next transaction is open with its writes made.
        ASSERT_EQ(child.ReadLine(), "committed");
        ASSERT_EQ(child.ReadLine(), "pending");
        child.Kill();
        const int status{child.Wait()};
        // Death by SIGKILL shows that the child had no chance to roll back or close the database
        // in an orderly way.
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    }
    DatabaseStatus status;
    bilingual_str error;
    // Opening the file again leaves recovery to SQLite, which drops the changes of the transaction
    // that was not committed.
    m_db = MakeSQLiteDatabase(m_dir.path() / "w", DatabaseOptions{}, status, error);
    ASSERT_NE(m_db, nullptr) << error.original;
    std::set<Bytes> keys;
    for (const auto& [key, value] : AllRecords()) keys.insert(key);
    std::set<Bytes> expected;
    // Rebuilds the database keys of secrets 1 to 20 under the zero id the child used. A key from
    // 21 to 40, or one missing from the first group, makes the sets differ.
    for (unsigned char i = 1; i <= 20; ++i) expected.insert(Concat({Str("walletdescriptorkey"), Raw(uint256{}), Raw(KeyNumber(i).GetPubKey())}));
    EXPECT_EQ(keys, expected);
}

} // namespace
} // namespace wallet
