/*
 * Checks how site anchors found in blocks end up as one stored record per owner. The lower tests
 * fix the byte layout, ordering and replacement rule of the LevelDB store, and the middle ones
 * cover the two questions asked of a transaction: who owns it and whether it carries an anchor.
 * The last tests run whole blocks through UpdateZltSiteIndexForBlock, which joins these pieces: it
 * finds the owner through the coin view and writes a record that has to win against the stored
 * one. Coins must therefore be added to the view, and anchor transactions finished, before the
 * block that refers to them is built.
 */
#include <zltsiteidx.h>

#include <addresstype.h>
#include <coins.h>
#include <ipfscommit.h>
#include <primitives/block.h>
#include <primitives/transaction.h>
#include <script/script.h>
#include <sitemetrics.h>
#include <test/util/commitment_payloads.h>
#include <test/util/disk_store.h>
#include <test/util/file_helpers.h>
#include <test/util/hexbytes.h>
#include <test/util/log_capture.h>
#include <test/util/raw_leveldb.h>

#include <gtest/gtest.h>

#include <leveldb/write_batch.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace commitment_test;

// With all 20 bytes equal, owners sort by their fill value whichever end a comparison starts from.
uint160 Owner(unsigned char fill)
{
    uint160 owner;
    std::fill(owner.begin(), owner.end(), fill);
    return owner;
}

/** Stored bytes first, first + 1, ..., last: the hex text shows them reversed. */
uint256 MadeUpHash(unsigned char first, unsigned char last = 0)
{
    uint256 hash;
    // The cast wraps past 0xff: for first = 0xf0, byte 15 is 0xff, byte 16 is 0x00 and byte 30 is
    // 0x0e. Byte 31 stays out of the run so that a test can choose both ends of the hash
    // independently.
    for (size_t i = 0; i < 31; ++i) hash.begin()[i] = static_cast<unsigned char>(first + i);
    hash.begin()[31] = last;
    return hash;
}

// The timestamp, CID and zero pad id are the same in each record, so records built here differ
// just in what a test passes in. A table may pass an empty owner and fill it in later.
CZltSiteRecord Record(const uint160& owner, const uint256& txid, int32_t height, uint8_t variant = ZLT_SITE_PUBLIC)
{
    return {.owner = owner, .txid = txid, .height = height, .timestamp = 1700000000, .cid = Cid34(), .variant = variant, .pad_id = {}};
}

// Builds the 21-byte key, the letter S and the 20 raw owner bytes. The iterator pair keeps zero
// bytes, at which a conversion from a C string would stop.
std::string KeyOf(const uint160& owner) { return "S" + std::string(owner.begin(), owner.end()); }

// Opens the directory as plain LevelDB, whose lock admits one holder at a time, so the caller has
// to close the store first. The handle is released on return, which lets the store be opened
// again.
void PutRaw(const fs::path& path, const std::string& key, const std::string& value)
{
    const auto db{OpenRaw(path)};
    ASSERT_TRUE(db->Put(leveldb::WriteOptions{}, key, value).ok());
}

// A site index that a test can also damage or extend from outside. Raw closes and reopens the
// database, so call db() again afterwards instead of keeping an earlier reference.
struct SiteStore {
    DiskStore<CZltSiteDB> store{"zltsiteidx"};
    CZltSiteDB& db() { return store.db(); }
    /** Writes raw bytes behind the store's back. */
    void Raw(const std::string& key, const std::string& value)
    {
        // Closing has to come first because the raw write needs the LevelDB lock; reopening
        // afterwards also makes the next read come from disk.
        store.Close();
        PutRaw(store.path(), key, value);
        store.Reopen();
    }
};

/** Coins of made-up transactions in a view with nothing behind it. */
struct CoinsFixture {
    // The empty view behind the cache means that a lookup of an outpoint not added here finds
    // nothing.
    CCoinsViewCache view{&CoinsViewEmpty::Get()};
    // The output index of the next coin. All coins share one made-up txid, so this number alone
    // keeps their outpoints apart.
    uint32_t next{0};

    COutPoint AddCoin(const CScript& script)
    {
        const COutPoint outpoint{Txid::FromUint256(MadeUpHash(0xe0)), next++};
        view.InsertCoin(outpoint, Coin{CTxOut{1000, script}, 1, false}, false);
        return outpoint;
    }
};

// Gives one input per coin, in order, and one zero-value output per script. Both lists may be
// empty, which yields transactions without inputs or outputs; the parsers under test have to cope
// with those.
CMutableTransaction Spending(const std::vector<COutPoint>& coins, const std::vector<CScript>& outputs)
{
    CMutableTransaction tx;
    for (const COutPoint& coin : coins) tx.vin.emplace_back(coin);
    for (const CScript& script : outputs) tx.vout.emplace_back(0, script);
    return tx;
}

CScript P2pkh(const uint160& owner) { return GetScriptForDestination(PKHash{owner}); }
CScript P2wpkh(const uint160& owner) { return GetScriptForDestination(WitnessV0KeyHash{owner}); }

// Puts a coinbase first and the given transactions after it in their order. The commitment scripts
// follow the 50-unit output, so the first of them is output 1 of the coinbase.
CBlock BlockOf(const std::vector<CScript>& coinbase_outputs, const std::vector<CMutableTransaction>& txs)
{
    CMutableTransaction coinbase;
    // A single input with the null outpoint is what marks a transaction as a coinbase.
    coinbase.vin.emplace_back(COutPoint{}, CScript() << OP_0);
    coinbase.vout.emplace_back(50, CScript() << OP_TRUE);
    for (const CScript& script : coinbase_outputs) coinbase.vout.emplace_back(0, script);
    CBlock block;
    block.vtx.push_back(MakeTransactionRef(std::move(coinbase)));
    for (const CMutableTransaction& tx : txs) block.vtx.push_back(MakeTransactionRef(tx));
    return block;
}

// The txid covers the inputs and outputs, so take it after the transaction is complete; a
// commitment made from an earlier txid would name a transaction that is not in the block.
uint256 TxidOf(const CMutableTransaction& tx) { return tx.GetHash().ToUint256(); }

} // namespace

TEST(ZltSiteDB, RecordAndHeightBytesOnDisk)
{
    SiteStore s;
    // The bytes inside each number differ, so a swapped byte order shows up: height 0x01020304 has
    // to be stored as 04 03 02 01.
    const CZltSiteRecord record{.owner = Owner(0x11), .txid = MadeUpHash(0x20, 0x3f), .height = 0x01020304, .timestamp = 0x05060708090a0b0c,
                                .cid = Cid34(), .variant = ZLT_SITE_PRIVATE, .pad_id = {1, 2, 3, 4, 5, 6, 7, 8}};
    ASSERT_TRUE(s.db().PutIfNewer(record.owner, record));
    s.db().SetBuiltThrough(0x0a0b0c0d);

    // The value in order: owner 20, txid 32, height 4, timestamp 8, CID length 1 (0x22 = 34), CID
    // 34, variant 1 and pad id 8, which adds up to 108 bytes. Changing this layout makes databases
    // already on disk unreadable.
    const std::vector<unsigned char> expected{HexBytes(std::string(40, '1') + ToHexText(record.txid) + "04030201" + "0c0b0a0908070605" + "22" +
                                                       ToHexText(Cid34()) + "04" + "0102030405060708")};
    ASSERT_EQ(expected.size(), 108U);
    // Reading the raw entries also shows how the height key is formed: its first byte, 0x12, is
    // the length 18 of the text META:built_through. The height itself is four bytes, lowest first.
    const std::map<std::string, std::string> raw{s.store.Raw()};
    // Two entries: no obfuscation key record either.
    EXPECT_EQ(raw, (std::map<std::string, std::string>{
                       {KeyOf(Owner(0x11)), std::string(expected.begin(), expected.end())},
                       {"\x12META:built_through", std::string{"\x0d\x0c\x0b\x0a", 4}},
                   }));
    EXPECT_EQ(KeyOf(Owner(0x11)).size(), 21U);
    EXPECT_EQ(s.db().Get(Owner(0x11)), record);
    EXPECT_EQ(s.db().GetBuiltThrough(), 0x0a0b0c0d);

    // A value cut before the pad id reads as absent; bytes after it are ignored.
    const std::string stored{expected.begin(), expected.end()};
    s.Raw(KeyOf(Owner(0x11)), stored.substr(0, stored.size() - 1));
    EXPECT_EQ(s.db().Get(Owner(0x11)), std::nullopt);
    s.Raw(KeyOf(Owner(0x11)), stored + "trailing");
    EXPECT_EQ(s.db().Get(Owner(0x11)), record);
    // One byte is too short for the four-byte height. It reads as 0, the value a new store reports
    // as well.
    s.Raw("\x12META:built_through", "\x01");
    EXPECT_EQ(s.db().GetBuiltThrough(), 0);
}

TEST(ZltSiteDB, PutIfNewerKeepsTheNewestAnchor)
{
    SiteStore s;
    // Stored txid: first stored byte 0x50, last 0xff. memcmp decides on the first stored byte, the
    // hex text (reversed) on the last, so the two orders disagree for the candidates below.
    const uint256 stored_txid{MadeUpHash(0x50, 0xff)};
    // The candidate's owner stays empty in the table, since each case gets its own owner in the
    // loop.
    struct Case {
        const char* name;
        CZltSiteRecord candidate;
        bool written;
    };
    // The greater height wins. At equal height the txid with the greater stored bytes wins, so
    // 0x51 at the front beats 0x50 even though its last byte is 0x00 against 0xff. An equal txid
    // does not replace the record, even when the variant differs.
    const std::vector<Case> cases{
        {"higher height, other variant", Record({}, MadeUpHash(0x01, 0xff), 11, ZLT_SITE_TX_ENCRYPTED), true},
        {"lower height, greater txid", Record({}, MadeUpHash(0xf0, 0xff), 9), false},
        {"same height, greater stored bytes", Record({}, MadeUpHash(0x51, 0x00), 10), true},
        {"same height, same txid", Record({}, stored_txid, 10, ZLT_SITE_PRIVATE), false},
        {"same height, smaller stored bytes", Record({}, MadeUpHash(0x4f, 0xff), 10), false},
    };
    // A new owner per case keeps the record left by one case from deciding the next.
    unsigned char owner_fill{1};
    // Taken by value because the owner is filled in below and the table is const.
    for (Case c : cases) {
        const uint160 owner{Owner(owner_fill++)};
        const CZltSiteRecord stored{Record(owner, stored_txid, 10)};
        ASSERT_TRUE(s.db().PutIfNewer(owner, stored));
        c.candidate.owner = owner;
        EXPECT_EQ(s.db().PutIfNewer(owner, c.candidate), c.written) << c.name;
        EXPECT_EQ(s.db().Get(owner), c.written ? c.candidate : stored) << c.name;
    }

    // An unreadable stored value is overwritten even by the lowest height.
    s.Raw(KeyOf(Owner(0x77)), "garbage");
    EXPECT_TRUE(s.db().PutIfNewer(Owner(0x77), Record(Owner(0x77), MadeUpHash(0x01), 0)));
    EXPECT_EQ(s.db().Get(Owner(0x77)), Record(Owner(0x77), MadeUpHash(0x01), 0));
}

TEST(ZltSiteDB, ForEachWalksRecordsInOwnerOrderAndEraseRemovesOne)
{
    SiteStore s;
    // Inserted out of order on purpose: LevelDB sorts keys by their bytes, so the walk has to
    // return them ascending. The height key starts with 0x12, sorts before every S key and must
    // not reach the callback.
    for (unsigned char fill : {0x33, 0x11, 0x22, 0x60}) ASSERT_TRUE(s.db().PutIfNewer(Owner(fill), Record(Owner(fill), MadeUpHash(fill), 1)));
    s.db().SetBuiltThrough(5);
    // The unreadable value sits between 0x11 and 0x22. The walk has to step over it and still
    // deliver 0x22.
    s.Raw(KeyOf(Owner(0x15)), "cut");
    // A key that does not read as an owner ends the walk before 0x60.
    s.Raw("S\x50", "");

    std::vector<uint160> seen;
    // The result tells whether the callback let the walk run on, not whether every key was
    // readable: it is true here although the malformed key cut the walk short.
    EXPECT_TRUE(s.db().ForEach([&](const uint160& owner, const CZltSiteRecord& record) {
        EXPECT_EQ(record.owner, owner);
        seen.push_back(owner);
        return true;
    }));
    EXPECT_EQ(seen, (std::vector<uint160>{Owner(0x11), Owner(0x22), Owner(0x33)}));

    seen.clear();
    // Returning false at the second record stops the walk there, and ForEach passes that on as its
    // own false.
    EXPECT_FALSE(s.db().ForEach([&](const uint160& owner, const CZltSiteRecord&) {
        seen.push_back(owner);
        return seen.size() < 2;
    }));
    EXPECT_EQ(seen.size(), 2U);

    // Erase reports whether an entry existed, so repeating it for the same owner gives false.
    EXPECT_TRUE(s.db().Erase(Owner(0x11)));
    EXPECT_FALSE(s.db().Erase(Owner(0x11)));
    EXPECT_EQ(s.db().Get(Owner(0x11)), std::nullopt);
    // Also removes an unreadable record.
    EXPECT_TRUE(s.db().Erase(Owner(0x15)));

    // Nothing but records and the height: an empty walk on a new store.
    SiteStore empty;
    EXPECT_TRUE(empty.db().ForEach([](const uint160&, const CZltSiteRecord&) {
        ADD_FAILURE();
        return true;
    }));
}

TEST(ZltSiteDB, OpenReplacesTheIndexInTheHolder)
{
    LogCapture log;
    // The holder is global to the process and could still have an index from an earlier test.
    CloseZltSiteIndexForTesting();
    EXPECT_EQ(GetZltSiteDB(), nullptr);
    TempDir first;
    TempDir second;
    OpenZltSiteIndex(first.path());
    ASSERT_NE(GetZltSiteDB(), nullptr);
    EXPECT_EQ(GetZltSiteDB()->GetBuiltThrough(), 0);
    GetZltSiteDB()->SetBuiltThrough(3);
    EXPECT_EQ(log.Count("[ZltSiteIdx] database opened at " + fs::PathToUtf8String(first.path() / "zltsiteidx")), 1U);

    // Opened without closing the first index, since the replacement itself has to release the old
    // database.
    OpenZltSiteIndex(second.path());
    EXPECT_EQ(GetZltSiteDB()->GetBuiltThrough(), 0);
    // The first index is closed: plain LevelDB can take its lock and sees its height.
    EXPECT_EQ(RawEntries(first.path() / "zltsiteidx").size(), 1U);
    // Empties the global holder again, so it does not keep a database in this test's directories.
    CloseZltSiteIndexForTesting();
    EXPECT_EQ(GetZltSiteDB(), nullptr);
}

TEST(GetSiteOwner, OnlyAKeyHashCoinSpentByInputZero)
{
    CoinsFixture c;
    const uint160 owner{Owner(0xaa)};
    // Has the length of a compressed key. The bare-key case shows that a script holding the key
    // itself yields no owner, although a hash could be computed from it.
    const std::vector<unsigned char> pubkey(33, 0x02);
    CScript taproot{CScript() << OP_1 << std::vector<unsigned char>(32, 0x55)};
    const COutPoint p2pkh{c.AddCoin(P2pkh(owner))};
    const COutPoint p2wpkh{c.AddCoin(P2wpkh(owner))};
    // Uses the same 20 bytes as the accepted coins, so the refusal can only come from the script
    // type.
    const COutPoint p2sh{c.AddCoin(GetScriptForDestination(ScriptHash{owner}))};
    const COutPoint spent{c.AddCoin(P2pkh(owner))};
    // The coin was in the view and is now gone; an owner can be read only while the coin is
    // unspent.
    c.view.SpendOutput(spent);
    struct Case {
        const char* name;
        CMutableTransaction tx;
        std::optional<uint160> owner;
    };
    // Input 0 alone decides. A key-hash coin at input 1 does not help when input 0 is P2SH, and a
    // P2SH coin at input 1 does no harm when input 0 is P2WPKH. A transaction without inputs has
    // to be caught before its first input is looked at.
    const std::vector<Case> cases{
        {"P2PKH", Spending({p2pkh}, {}), owner},
        {"P2WPKH", Spending({p2wpkh}, {}), owner},
        {"P2SH", Spending({p2sh}, {}), std::nullopt},
        {"P2WSH", Spending({c.AddCoin(GetScriptForDestination(WitnessV0ScriptHash{MadeUpHash(1)}))}, {}), std::nullopt},
        {"P2TR", Spending({c.AddCoin(taproot)}, {}), std::nullopt},
        {"bare key", Spending({c.AddCoin(CScript() << pubkey << OP_CHECKSIG)}, {}), std::nullopt},
        {"anchor", Spending({c.AddCoin(CScript() << OP_1 << std::vector<unsigned char>{0x4e, 0x73})}, {}), std::nullopt},
        {"spent coin", Spending({spent}, {}), std::nullopt},
        {"absent coin", Spending({COutPoint{Txid::FromUint256(MadeUpHash(9)), 0}}, {}), std::nullopt},
        {"no inputs", Spending({}, {}), std::nullopt},
        {"coinbase", Spending({COutPoint{}}, {}), std::nullopt},
        {"key hash behind input 1 only", Spending({p2sh, p2pkh}, {}), std::nullopt},
        {"key hash at input 0, other inputs ignored", Spending({p2wpkh, p2sh}, {}), owner},
    };
    for (const Case& t : cases) EXPECT_EQ(GetSiteOwner(CTransaction{t.tx}, c.view), t.owner) << t.name;
}

TEST(ParseSiteAnchor, OneOpReturnPushOf38To48Bytes)
{
    // Assembled by hand because CScript's << would choose the one-byte length form for 38 bytes.
    // Both encodings of the push have to be accepted.
    std::vector<unsigned char> pushdata1{OP_RETURN, OP_PUSHDATA1, 38};
    const Bytes tagged{Tagged("zltS", 38)};
    pushdata1.insert(pushdata1.end(), tagged.begin(), tagged.end());
    struct Case {
        const char* name;
        std::vector<CScript> outputs;
        // Empty when no anchor is expected; otherwise the push size less the four tag bytes.
        std::optional<size_t> cid_size;
        bool is_private{false};
    };
    // The sizes 37 and 49 lie just outside the accepted range, while 38 and 48 are its ends and
    // give CIDs of 34 and 44 bytes. An output that does not fit is passed over rather than ending
    // the search, so the zltP output behind the 49-byte push is found.
    const std::vector<Case> cases{
        {"zltS, 34-byte CID", {OpReturn(Tagged("zltS", 38))}, 34},
        {"zltP", {OpReturn(Tagged("zltP", 38))}, 34, true},
        {"48-byte push", {OpReturn(Tagged("zltS", 48))}, 44},
        {"longer push form", {ToScript(pushdata1)}, 34},
        {"37-byte push", {OpReturn(Tagged("zltS", 37))}, std::nullopt},
        {"49-byte push skipped, later output used", {OpReturn(Tagged("zltS", 49)), CScript() << OP_TRUE, OpReturn(Tagged("zltP", 40))}, 36, true},
        {"two pushes", {CScript() << OP_RETURN << Tagged("zltS", 38) << Tagged("zltS", 38)}, std::nullopt},
        {"other tag", {OpReturn(Tagged("zltX", 38))}, std::nullopt},
        {"no OP_RETURN", {CScript() << Tagged("zltS", 38)}, std::nullopt},
        {"empty script", {CScript{}}, std::nullopt},
        {"truncated push", {ToScript(Bytes{OP_RETURN, 38, 'z', 'l', 't', 'S'})}, std::nullopt},
        {"OP_RETURN and a non-push", {CScript() << OP_RETURN << OP_1}, std::nullopt},
    };
    for (const Case& t : cases) {
        const auto anchor{ParseSiteAnchor(CTransaction{Spending({}, t.outputs)})};
        // Has to stop the test on a mismatch, because the lines below dereference both optionals.
        ASSERT_EQ(anchor.has_value(), t.cid_size.has_value()) << t.name;
        if (!anchor) continue;
        EXPECT_EQ(anchor->cid.size(), *t.cid_size) << t.name;
        EXPECT_EQ(anchor->is_private, t.is_private) << t.name;
    }
    // The CID is taken as it stands, not checked to be one.
    EXPECT_EQ(ParseSiteAnchor(CTransaction{Spending({}, {OpReturn(Tagged("zltS", 38))})})->cid, Bytes(34, 0xab));
}

TEST(UpdateZltSiteIndexForBlock, EachStepWritesItsVariant)
{
    // The metrics outlive a single test; without the reset the last indexed height could come from
    // an earlier one.
    metrics::ResetAll();
    // Starts before the store is opened, so that the open line is part of the count at the end.
    LogCapture log;
    SiteStore s;
    CoinsFixture c;
    EXPECT_EQ(s.db().GetBuiltThrough(), 0);
    const uint160 a{Owner(0xa1)}, b{Owner(0xb2)}, d{Owner(0xd4)}, e{Owner(0xe5)};
    const CMutableTransaction zlt1_anchor{Spending({c.AddCoin(P2pkh(a))}, {})};
    const CMutableTransaction zlt2_anchor{Spending({c.AddCoin(P2wpkh(b))}, {})};
    // A zlt3 commitment sits in the transaction it applies to, whereas zlt1 and zlt2 sit in the
    // coinbase and name their anchor by txid.
    const CMutableTransaction zlt3_carrier{Spending({c.AddCoin(P2wpkh(Owner(0xc3)))}, {Zlt3()})};
    const CMutableTransaction public_site{Spending({c.AddCoin(P2pkh(d))}, {OpReturn(Tagged("zltS", 38))})};
    const CMutableTransaction private_site{Spending({c.AddCoin(P2pkh(e))}, {OpReturn(Tagged("zltP", 40))})};
    const CBlock block{BlockOf({Zlt1(TxidOf(zlt1_anchor)), Zlt2(TxidOf(zlt2_anchor))}, {zlt1_anchor, zlt2_anchor, zlt3_carrier, public_site, private_site})};
    // The view must still hold the coins this block spends, because each owner is read from the
    // coin at input 0. Running this after those coins were spent would find no owners.
    UpdateZltSiteIndexForBlock(block, 7, 1234, c.view, s.db());

    const auto make{[](const uint160& owner, const uint256& txid, const Bytes& cid, uint8_t variant, const otp::PadID& pad) {
        return CZltSiteRecord{.owner = owner, .txid = txid, .height = 7, .timestamp = 1234, .cid = cid, .variant = variant, .pad_id = pad};
    }};
    EXPECT_EQ(s.db().Get(a), make(a, TxidOf(zlt1_anchor), Cid34(), ZLT_SITE_PUBLIC, {}));
    EXPECT_EQ(s.db().Get(b), make(b, TxidOf(zlt2_anchor), Encrypted36(), ZLT_SITE_COINBASE_ENCRYPTED, PAD_ID));
    EXPECT_EQ(s.db().Get(Owner(0xc3)), make(Owner(0xc3), TxidOf(zlt3_carrier), Encrypted36(), ZLT_SITE_TX_ENCRYPTED, PAD_ID));
    EXPECT_EQ(s.db().Get(d), make(d, TxidOf(public_site), Bytes(34, 0xab), ZLT_SITE_PUBLIC, {}));
    EXPECT_EQ(s.db().Get(e), make(e, TxidOf(private_site), Bytes(36, 0xab), ZLT_SITE_PRIVATE, {}));
    EXPECT_EQ(s.db().GetBuiltThrough(), 7);
    EXPECT_EQ(metrics::GetLastBlockIndexed(), 7);
    EXPECT_EQ(log.Count("[ZltSiteIdx]"), 1U) << "only the open line";

    // An empty block changes nothing, not even the height.
    UpdateZltSiteIndexForBlock(CBlock{}, 9, 0, c.view, s.db());
    EXPECT_EQ(s.db().GetBuiltThrough(), 7);
}

TEST(UpdateZltSiteIndexForBlock, FaultsAreLoggedAndTheStepGoesOn)
{
    LogCapture log;
    SiteStore s;
    CoinsFixture c;
    // Named by a commitment in each of the two blocks below but included in neither, which
    // produces the "not found" lines.
    const CMutableTransaction absent{Spending({c.AddCoin(P2pkh(Owner(1)))}, {})};
    const CMutableTransaction bad_zlt3{Spending({c.AddCoin(P2pkh(Owner(2)))}, {Zlt3(IPFS_FLAG_ENCRYPTED | 0x10)})};
    const CMutableTransaction site{Spending({c.AddCoin(P2pkh(Owner(3)))}, {OpReturn(Tagged("zltS", 38))})};
    // A zlt1 anchor without an owner (P2SH coin) is silent.
    const CMutableTransaction ownerless{Spending({c.AddCoin(GetScriptForDestination(ScriptHash{Owner(4)}))}, {})};
    const CScript bad_zlt1{OpReturn(Tagged("zlt1", 69, 0x00))};
    const CBlock block{BlockOf({bad_zlt1, Zlt2(TxidOf(absent))}, {bad_zlt3, site})};
    UpdateZltSiteIndexForBlock(block, 12, 0, c.view, s.db());

    std::string zlt1_reason, zlt3_reason;
    // The parsers are run again to obtain their reason texts, so the log checks follow the wording
    // of the parsers. Demanding non-empty reasons keeps those checks from matching a line without
    // one.
    ASSERT_FALSE(ParseZlt1Commitment(*block.vtx[0], zlt1_reason));
    ASSERT_FALSE(ParseZlt3Commitment(CTransaction{bad_zlt3}, zlt3_reason));
    ASSERT_FALSE(zlt1_reason.empty() || zlt3_reason.empty());
    EXPECT_EQ(log.Count("[ZltSiteIdx] zlt1 parse error at height 12: " + zlt1_reason), 1U);
    EXPECT_EQ(log.Count("[ZltSiteIdx] zlt2 anchor " + TxidOf(absent).ToString() + " not found in block at height 12"), 1U);
    EXPECT_EQ(log.Count("[ZltSiteIdx] zlt3 parse error at height 12 tx " + TxidOf(bad_zlt3).ToString() + ": " + zlt3_reason), 1U);
    EXPECT_EQ(s.db().Get(Owner(3))->height, 12) << "the site anchor after the faults";
    EXPECT_FALSE(s.db().Get(Owner(1)) || s.db().Get(Owner(2)));

    // Here the zlt2 commitment names a transaction that is in the block but spends a P2SH coin, so
    // the step passes over it without a log line.
    const CBlock more{BlockOf({Zlt1(TxidOf(absent)), Zlt2(TxidOf(ownerless))}, {ownerless})};
    UpdateZltSiteIndexForBlock(more, 13, 0, c.view, s.db());
    EXPECT_EQ(log.Count("[ZltSiteIdx] zlt1 anchor " + TxidOf(absent).ToString() + " not found in block at height 13"), 1U);
    // One open line, three faults from height 12 and one from height 13 make five; a line for the
    // ownerless anchor would make six.
    EXPECT_EQ(log.Count("[ZltSiteIdx]"), 5U);
    // Faults do not hold the height back: the block counts as indexed.
    EXPECT_EQ(s.db().GetBuiltThrough(), 13);
}

TEST(UpdateZltSiteIndexForBlock, OneOwnerInOneBlockKeepsTheGreatestTxid)
{
    SiteStore s;
    CoinsFixture c;
    const uint160 owner{Owner(0x42)};
    // One transaction as zlt1 anchor and zlt3 carrier: the zlt1 record, written first, stays.
    const CMutableTransaction both{Spending({c.AddCoin(P2pkh(owner))}, {Zlt3()})};
    // Both steps offer a record with the same height and txid, and PutIfNewer refuses an equal
    // txid. The order of the steps therefore decides which variant is kept.
    UpdateZltSiteIndexForBlock(BlockOf({Zlt1(TxidOf(both))}, {both}), 20, 0, c.view, s.db());
    EXPECT_EQ(s.db().Get(owner)->variant, ZLT_SITE_PUBLIC);

    // Two anchors of one owner in one block: the greater stored txid wins, whatever the order and kind.
    const CMutableTransaction zlt3{Spending({c.AddCoin(P2wpkh(owner))}, {Zlt3()})};
    const CMutableTransaction site_s{Spending({c.AddCoin(P2pkh(owner))}, {OpReturn(Tagged("zltS", 38))})};
    const CMutableTransaction site_p{Spending({c.AddCoin(P2pkh(owner))}, {OpReturn(Tagged("zltP", 38))})};
    // Compare works on the stored bytes, as the store does. Comparing the hex texts could name the
    // other transaction, because they start from the last byte.
    const auto greater{[](const CMutableTransaction& x, const CMutableTransaction& y) { return TxidOf(x).Compare(TxidOf(y)) > 0 ? TxidOf(x) : TxidOf(y); }};
    struct Case {
        const char* name;
        std::vector<CMutableTransaction> txs;
        uint256 winner;
    };
    for (const Case& t : std::vector<Case>{
             {"zltS then zltP", {site_s, site_p}, greater(site_s, site_p)},
             {"zltP then zltS", {site_p, site_s}, greater(site_s, site_p)},
             {"zlt3 and zltS", {site_s, zlt3}, greater(site_s, zlt3)},
         }) {
        // A new store per case, since a winner left at height 21 by an earlier case would compete
        // with this one.
        SiteStore fresh;
        UpdateZltSiteIndexForBlock(BlockOf({}, t.txs), 21, 0, c.view, fresh.db());
        EXPECT_EQ(fresh.db().Get(owner)->txid, t.winner) << t.name;
    }
}
