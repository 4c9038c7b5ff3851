/*
 * Exercises compact blocks from their byte layout to the rebuilding of a full block. The
 * serialization tests compare exact bytes, sizes and error texts at the limits of each field, and
 * the short id tests tie an id to the block header and nonce that key it. The rebuild tests take a
 * block from RebuildFixture, pass its compact form to InitData, which fills slots from the pool
 * and from extra transactions, and then give FillBlock the transactions still absent. That order
 * is required, and one PartiallyDownloadedBlock serves a single rebuild.
 */
#include <blockencodings.h>
#include <chainparams.h>
#include <common/bloom.h>
#include <consensus/merkle.h>
#include <crypto/common.h>
#include <crypto/siphash.h>
#include <hash.h>
#include <logging.h>
#include <primitives/transaction.h>
#include <serialize.h>
#include <streams.h>
#include <tx_ser_params.h>
#include <util/strencodings.h>

#include <test/util/hexbytes.h>
#include <test/util/log_capture.h>
#include <test/util/txmempool.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>

namespace {

// The one input carries a single two-byte witness item, so losing the witness on the way through a
// stream changes the witness hash and HasWitness.
CTransactionRef WitnessTransaction()
{
    CMutableTransaction mtx;
    mtx.vin.resize(1);
    mtx.vin[0].scriptWitness.stack.push_back({0xAB, 0xCD});
    mtx.vout.resize(1);
    return MakeTransactionRef(std::move(mtx));
}

} // namespace

TEST(CompactBlockSerialize, EmptyRecordIsNinetyBytesAndRoundTrips)
{
    CBlockHeaderAndShortTxIDs block;
    block.nonce = 0x0102030405060708;
    DataStream s;
    s << block;
    // 80 bytes of header, 8 of nonce and one zero count each for the short ids and the prefilled
    // transactions make 90.
    EXPECT_EQ(s.size(), 90u);

    // The two ids are the smallest and the largest that fit in six bytes. Index 7 lies beyond the
    // three entries of this record, yet it survives the round trip: reading does not compare it
    // with the entry count, which is left to InitData.
    block.short_ids = {0, 0xFFFFFFFFFFFF};
    block.prefilled.push_back(PrefilledTx{7, WitnessTransaction()});
    // The stream still holds the first record, which would otherwise be read back in place of the
    // second.
    s.clear();
    s << block;
    CBlockHeaderAndShortTxIDs back;
    s >> back;
    EXPECT_TRUE(s.empty());
    EXPECT_EQ(back.nonce, block.nonce);
    EXPECT_EQ(back.short_ids, block.short_ids);
    ASSERT_EQ(back.prefilled.size(), 1u);
    EXPECT_EQ(back.prefilled[0].index, 7);
    EXPECT_EQ(back.prefilled[0].tx->GetWitnessHash(), block.prefilled[0].tx->GetWitnessHash());
    EXPECT_TRUE(back.prefilled[0].tx->HasWitness()) << "prefilled transactions keep their witnesses";
    EXPECT_EQ(back.TxCount(), 3u);
}

TEST(CompactBlockSerialize, ShortIdAndPrefilledIndexLimits)
{
    CBlockHeaderAndShortTxIDs block;
    // 2^48 is one more than six bytes can hold, so writing must throw and not drop the top bit.
    block.short_ids = {uint64_t{1} << 48};
    DataStream s;
    EXPECT_EQ(ThrownText([&] { s << block; }), "CustomUintFormatter value out of range");

    // 88 zero bytes in hex, two digits each, stand for the 80-byte header and the 8-byte nonce.
    const std::string prefix(2 * 88, '0');
    const std::string tx{[] {
        DataStream t;
        t << TX_SER_WITH_WITNESS(WitnessTransaction());
        std::string hex;
        // Each byte adds two digits, high half first; the comma operator keeps both additions in
        // the loop's single statement.
        for (std::byte b : t) hex += "0123456789abcdef"[std::to_integer<int>(b) >> 4], hex += "0123456789abcdef"[std::to_integer<int>(b) & 0xF];
        return hex;
    }()};
    // After the prefix come no short ids, one prefilled transaction and its index: fd ff ff is the
    // CompactSize form of 65535, the largest index a 16-bit field holds.
    DataStream max_index{ParseHexBytes(prefix + "00" "01" "fdffff" + tx)};
    CBlockHeaderAndShortTxIDs back;
    max_index >> back;
    ASSERT_EQ(back.prefilled.size(), 1u);
    EXPECT_EQ(back.prefilled[0].index, 65535);

    // fe 00 00 01 00 is 65536 in little-endian order, a valid CompactSize but one above the index
    // type.
    DataStream too_big{ParseHexBytes(prefix + "00" "01" "fe00000100" + tx)};
    EXPECT_EQ(ThrownText([&] { too_big >> back; }), "CompactSize exceeds limit of type");
}

TEST(PeerBloomFilterSerialize, DataThenCountsAndFlags)
{
    PeerBloomFilter filter;
    filter.vData = {0xAA, 0xBB, 0xCC};
    filter.nHashFuncs = 11;
    filter.nTweak = 0x01020304;
    filter.nFlags = 1;
    DataStream s;
    s << filter;
    EXPECT_EQ(s.size(), 1u + 3 + 4 + 4 + 1);
    // The first four bytes, a length of 3 and the data, are skipped. The explicit length 9 is
    // needed because the literal contains zero bytes, at which a plain C string would end.
    EXPECT_EQ(s.str().substr(4), std::string("\x0b\0\0\0\x04\x03\x02\x01\x01", 9));
    PeerBloomFilter back;
    s >> back;
    EXPECT_EQ(back, filter);
}

namespace {

// The static object keeps the parameters alive for the rest of the program, so the returned
// reference stays valid for its callers.
const CBlock& RegtestGenesis()
{
    static const auto params{CChainParams::RegTest({})};
    return params->genesis;
}

TEST(CompactBlockShortIds, KnownKeyIdsAndBytesOfTheGenesisBlock)
{
    const CBlock& genesis{RegtestGenesis()};
    const CBlockHeaderAndShortTxIDs cmpct{genesis, 0x0123456789abcdefULL};

    // The key is derived again by hand: one SHA256 over the header followed by the nonce, whose
    // first two little-endian 64-bit words are the two SipHash keys.
    HashWriter key_bytes;
    key_bytes << CBlockHeader{genesis} << uint64_t{0x0123456789abcdefULL};
    const uint256 digest{key_bytes.GetSHA256()};
    EXPECT_EQ(ReadLE64(digest.begin()), 0x6d302955d27b3302ULL);
    EXPECT_EQ(ReadLE64(digest.begin() + 8), 0x3b47def4f114ec76ULL);

    const Wtxid coinbase{genesis.vtx[0]->GetWitnessHash()};
    EXPECT_EQ(cmpct.GetShortID(coinbase), 0x7d47ea44a1a9ULL);
    // A short id is the low 48 bits of the SipHash of the witness hash, hence the mask of twelve f
    // digits.
    EXPECT_EQ(SipHasher(0x6d302955d27b3302ULL, 0x3b47def4f114ec76ULL).Write(coinbase).Finalize() & 0xffffffffffffULL, 0x7d47ea44a1a9ULL);
    CBlockHeaderAndShortTxIDs one_id{genesis, 0x0123456789abcdefULL};
    one_id.short_ids = {cmpct.GetShortID(coinbase)};
    DataStream id_bytes;
    id_bytes << one_id;
    // The ids start after 80 + 8 + 1 = 89 bytes, the last being their count. Six bytes are twelve
    // hex digits, and 0x7d47ea44a1a9 is stored lowest byte first.
    EXPECT_EQ(ToHexText(id_bytes).substr(2 * 89, 12), "a9a144ea477d") << "low 32 bits, then high 16";

    // The constructor sends the coinbase in full and gives ids to the other transactions; the
    // genesis block has none.
    EXPECT_TRUE(cmpct.short_ids.empty());
    ASSERT_EQ(cmpct.prefilled.size(), 1u);
    EXPECT_EQ(cmpct.prefilled[0].index, 0);
    DataStream s;
    s << cmpct;
    // 80 header, 8 nonce, 1 for the id count, 1 for the prefilled count, 1 for the index and 136
    // for the coinbase add up to 227.
    ASSERT_EQ(s.size(), 227u);
    DataStream header_bytes;
    header_bytes << CBlockHeader{genesis};
    DataStream coinbase_bytes;
    coinbase_bytes << TX_SER_WITH_WITNESS(*genesis.vtx[0]);
    ASSERT_EQ(coinbase_bytes.size(), 136u);
    // After the nonce in little-endian order, "00" says there are no short ids and "0100" says
    // there is one prefilled transaction, at index 0.
    EXPECT_EQ(ToHexText(s), ToHexText(header_bytes) + "efcdab8967452301" "00" "0100" + ToHexText(coinbase_bytes));
    EXPECT_EQ(GetSerializeSize(cmpct), 227u);

    // Read back, the key is derived at once.
    CBlockHeaderAndShortTxIDs back;
    s >> back;
    EXPECT_EQ(back.GetShortID(coinbase), 0x7d47ea44a1a9ULL);
}

TEST(CompactBlockShortIdsDeathTest, ShortIdBeforeTheKeyFailsItsCheck)
{
    const CBlockHeaderAndShortTxIDs unkeyed;
    // A default-constructed record has no key yet, so the call must end the process with a message
    // that names the hasher.
    EXPECT_DEATH(unkeyed.GetShortID(Wtxid{}), "m_hasher");
}

TEST(CompactBlockSerialize, MoreThanSixteenBitsOfPositionsIsRefused)
{
    DataStream tx;
    tx << TX_SER_WITH_WITNESS(WitnessTransaction());
    // With the one prefilled transaction, 65,534 ids make 65,535 entries, which pass, and 65,535
    // ids make 65,536, which do not.
    const struct {
        uint32_t short_ids;
        std::string error;
    } cases[]{{65'534, "(no failure)"}, {65'535, "indexes overflowed 16 bits"}};
    for (const auto& c : cases) {
        DataStream s;
        const std::vector<unsigned char> header_and_nonce(88, 0);
        s.write(std::as_bytes(std::span{header_and_nonce}));
        WriteCompactSize(s, c.short_ids);
        // The ids are all zero and thus equal. Reading does not object to that; duplicates only
        // matter in InitData.
        const std::vector<unsigned char> ids(6 * size_t{c.short_ids}, 0);
        s.write(std::as_bytes(std::span{ids}));
        // One prefilled transaction at index 0 follows, then its bytes, so the record is complete
        // and the entry count alone decides the outcome.
        WriteCompactSize(s, 1);
        WriteCompactSize(s, 0);
        s.write(std::as_bytes(std::span{tx}));
        CBlockHeaderAndShortTxIDs back;
        EXPECT_EQ(ThrownText([&] { s >> back; }), c.error) << c.short_ids;
    }
}

TEST(BlockTransactionsRequestSerialize, PositionsAreDifferential)
{
    BlockTransactionsRequest req;
    req.block_hash = RegtestGenesis().GetHash();
    req.indexes = {0, 1, 5, 6, 65535};
    DataStream s;
    s << req;
    // Past the 32-byte hash comes the count 5, then each position minus the one before it minus
    // one: 0, 0, 3, 0 and 65535 - 6 - 1 = 65528, written fd f8 ff.
    EXPECT_EQ(ToHexText(s).substr(64), "0500000300fdf8ff");
    BlockTransactionsRequest back;
    s >> back;
    EXPECT_EQ(back.block_hash, req.block_hash);
    EXPECT_EQ(back.indexes, req.indexes);

    const std::string hash(64, '0');
    // Reading adds the differences up again. In the third row 65535 is followed by a difference of
    // 0, which means 65536. In the fourth, 1 + 1 + (2^64 - 1) wraps round to 1 in 64 bits, so the
    // check has to notice the wrap and not just look at the sum. The last row writes 1 in a longer
    // form than it needs.
    const struct {
        std::string hex;
        std::string error;
    } reads[]{
        {"01 fdffff", "(no failure)"},
        {"01 fe00000100", "differential value overflow"},
        {"02 fdffff 00", "differential value overflow"},
        {"02 01 ffffffffffffffffff", "differential value overflow"},
        {"01 fd0100", "non-canonical ReadCompactSize()"},
    };
    for (const auto& c : reads) {
        DataStream r{HexBytes(hash + " " + c.hex)};
        BlockTransactionsRequest got;
        EXPECT_EQ(ThrownText([&] { r >> got; }), c.error) << c.hex;
    }

    // Positions must strictly increase: 5 after 5 would need a difference of -1, and 3 after 5 one
    // of -3.
    for (const std::vector<uint16_t>& indexes : {std::vector<uint16_t>{5, 5}, std::vector<uint16_t>{5, 3}}) {
        BlockTransactionsRequest bad;
        bad.indexes = indexes;
        DataStream w;
        EXPECT_EQ(ThrownText([&] { w << bad; }), "differential value overflow");
    }

    // A forged count reserves one bounded step, not the count.
    DataStream huge{HexBytes(hash + " fe00000001 00")};
    // The count claims 16,777,216 positions, but only one byte follows it.
    BlockTransactionsRequest got;
    EXPECT_EQ(ThrownText([&] { huge >> got; }), "DataStream::read(): end of data");
    // 2,500,000 two-byte positions are 5,000,000 bytes, the most that may be reserved before data
    // arrives to back the count.
    EXPECT_LE(got.indexes.capacity(), 2'500'000u);
    EXPECT_EQ(got.indexes.size(), 2u) << "the value read and the one that failed";
}

TEST(BlockTransactionsSerialize, ShortPayloads)
{
    DataStream short_hash{std::vector<unsigned char>(31, 0x11)};
    BlockTransactions txn;
    EXPECT_EQ(ThrownText([&] { short_hash >> txn; }), "DataStream::read(): end of data");
    // The failing read must leave the stream as it was, not take the 31 bytes that are there.
    EXPECT_EQ(short_hash.size(), 31u) << "nothing was read";

    DataStream hash_only{std::vector<unsigned char>(32, 0x11)};
    EXPECT_EQ(ThrownText([&] { hash_only >> txn; }), "DataStream::read(): end of data");
    // The hash is read before the count, so it is already stored when the count fails. Equal bytes
    // make the text independent of the order in which a hash is printed.
    EXPECT_EQ(txn.block_hash.ToString(), std::string(64, '1')) << "the hash was taken";

    DataStream none{HexBytes(std::string(64, '2') + "00")};
    none >> txn;
    EXPECT_TRUE(txn.transactions.empty());
    EXPECT_TRUE(none.empty());

    DataStream huge{HexBytes(std::string(64, '2') + "fe00000001")};
    EXPECT_EQ(ThrownText([&] { huge >> txn; }), "DataStream::read(): end of data");
    // The same 5,000,000-byte step as for positions, here with 16 bytes for each transaction
    // reference.
    EXPECT_LE(txn.transactions.capacity(), 312'500u);

    BlockTransactions two;
    two.block_hash = RegtestGenesis().GetHash();
    two.transactions = {WitnessTransaction(), WitnessTransaction()};
    DataStream s;
    s << two;
    BlockTransactions back;
    s >> back;
    ASSERT_EQ(back.transactions.size(), 2u);
    // The witness hash covers the witness, so equality shows that the transactions travel with it.
    EXPECT_EQ(back.transactions[1]->GetWitnessHash(), two.transactions[1]->GetWitnessHash());
}

/** A block of a coinbase and n plain transactions, with its merkle root, and a pool to rebuild it from. */
struct RebuildFixture {
    // The holder must be declared before the reference below, because members are initialised in
    // declaration order and the reference points into the holder.
    mempool_test::PoolWithSignals pool_holder{{}, /*with_signals=*/false};
    CTxMemPool& pool{*pool_holder.pool};
    mempool_test::TxMaker maker;
    CBlock block;

    explicit RebuildFixture(size_t n)
    {
        // The single input keeps its default null outpoint, which marks the transaction as a
        // coinbase.
        CMutableTransaction coinbase;
        coinbase.vin.resize(1);
        coinbase.vin[0].scriptSig = CScript{} << 1 << 2;
        coinbase.vout.emplace_back(50, CScript{} << OP_TRUE);
        block.vtx.push_back(MakeTransactionRef(coinbase));
        for (size_t i = 0; i < n; ++i) block.vtx.push_back(maker.Root(1));
        // A zero nBits would make the header null, and InitData refuses a null header.
        block.nBits = 0x207fffff;
        block.nTime = 1'700'000'000;
        // This must come after the last change to vtx, because FillBlock checks the rebuilt
        // transactions against the root.
        block.hashMerkleRoot = ComputeBlockMerkleRoot(block);
    }

    // The fixed nonce gives the same key on each call, so records made from one block carry the
    // same short ids.
    CBlockHeaderAndShortTxIDs Compact() const { return CBlockHeaderAndShortTxIDs{block, 42}; }
    // Positions are indexes into the block: 0 is the coinbase, 1 to n are the plain transactions.
    void ToPool(const std::vector<size_t>& positions)
    {
        std::vector<CTransactionRef> txs;
        for (size_t p : positions) txs.push_back(block.vtx[p]);
        mempool_test::AddAll(pool, txs);
    }
};

// Count is the number of transactions in the block, coinbase included; the result is in ascending
// order, as FillBlock expects the absent transactions.
std::vector<size_t> Missing(const PartiallyDownloadedBlock& partial, size_t count)
{
    std::vector<size_t> out;
    for (size_t i = 0; i < count; ++i) {
        if (!partial.HasTx(i)) out.push_back(i);
    }
    return out;
}

TEST(PartiallyDownloadedBlock, InitDataRefusals)
{
    // Three ids and the prefilled coinbase give four slots, 0 to 3. The limits in the table below
    // are counted from there.
    RebuildFixture f{3};
    const CBlockHeaderAndShortTxIDs good{f.Compact()};
    const CTransactionRef empty_tx{MakeTransactionRef(CMutableTransaction{})};
    // A prefilled index counts from the slot after the previous prefilled one. With a second entry
    // there are five slots, so index 3 means 0 + 3 + 1 = 4, the last one, and index 4 is outside.
    // Likewise 65,535 becomes 65,536, refused although the record has 70,002 slots. The 100,001
    // entries contain equal ids too, yet give INVALID, so size is judged before duplicates.
    // INVALID stands for a malformed record, FAILED for ids that cannot be told apart.
    const struct {
        const char* name;
        std::function<void(CBlockHeaderAndShortTxIDs&)> change;
        ReadStatus status;
    } cases[]{
        {"as built", [](auto&) {}, ReadStatus::OK},
        {"null header", [](auto& c) { c.header.nBits = 0; }, ReadStatus::INVALID},
        {"nothing in it", [](auto& c) { c.short_ids.clear(), c.prefilled.clear(); }, ReadStatus::INVALID},
        {"100,001 entries", [](auto& c) { c.short_ids.resize(100'000, 7); }, ReadStatus::INVALID},
        {"100,000 distinct entries", [](auto& c) { c.short_ids.resize(99'999); for (size_t i = 0; i < c.short_ids.size(); ++i) c.short_ids[i] = i * 7919 + 1; }, ReadStatus::OK},
        {"prefilled without inputs and outputs", [&](auto& c) { c.prefilled[0].tx = empty_tx; }, ReadStatus::INVALID},
        {"prefilled at the last slot", [](auto& c) { c.prefilled[0].index = 3; }, ReadStatus::OK},
        {"prefilled beyond the short ids", [](auto& c) { c.prefilled[0].index = 4; }, ReadStatus::INVALID},
        {"second prefilled at the last slot", [](auto& c) { c.prefilled.push_back({3, c.prefilled[0].tx}); }, ReadStatus::OK},
        {"second prefilled beyond", [](auto& c) { c.prefilled.push_back({4, c.prefilled[0].tx}); }, ReadStatus::INVALID},
        {"position above 65535", [](auto& c) { c.short_ids.resize(70'000); for (size_t i = 0; i < c.short_ids.size(); ++i) c.short_ids[i] = i + 1; c.prefilled.push_back({65'535, c.prefilled[0].tx}); }, ReadStatus::INVALID},
        {"equal short ids", [](auto& c) { c.short_ids[1] = c.short_ids[0]; }, ReadStatus::FAILED},
    };
    for (const auto& c : cases) {
        CBlockHeaderAndShortTxIDs cmpct{good};
        c.change(cmpct);
        // Each case needs a new object, since InitData works only once on each.
        PartiallyDownloadedBlock partial{&f.pool};
        EXPECT_EQ(partial.InitData(cmpct, {}), c.status) << c.name;
    }

    PartiallyDownloadedBlock twice{&f.pool};
    ASSERT_EQ(twice.InitData(good, {}), ReadStatus::OK);
    EXPECT_EQ(twice.InitData(good, {}), ReadStatus::INVALID) << "already initialised";
}

// The table buckets an id by its value modulo the bucket count: 12 ids in one bucket pass, 13 fail.
TEST(PartiallyDownloadedBlock, CrowdedBucketFails)
{
    // The block holds only its coinbase, so the record starts without ids and the loop below
    // supplies all of them.
    RebuildFixture f{0};
    for (const size_t n : {size_t{12}, size_t{13}}) {
        CBlockHeaderAndShortTxIDs cmpct{f.Compact()};
        // A map built for n entries tells how many buckets the library picks. With 13 buckets, for
        // example, the ids would be 18, 31, 44 and so on, all leaving 5 modulo 13.
        const size_t buckets{std::unordered_map<uint64_t, uint16_t>(n).bucket_count()};
        for (size_t i = 1; i <= n; ++i) cmpct.short_ids.push_back(i * buckets + 5);
        PartiallyDownloadedBlock partial{&f.pool};
        EXPECT_EQ(partial.InitData(cmpct, {}), n == 12 ? ReadStatus::OK : ReadStatus::FAILED) << n;
    }
}

TEST(PartiallyDownloadedBlock, CoinbaseOnlyRebuildsAtOnce)
{
    RebuildFixture f{0};
    PartiallyDownloadedBlock partial{&f.pool};
    ASSERT_EQ(partial.InitData(f.Compact(), {}), ReadStatus::OK);
    EXPECT_TRUE(partial.HasTx(0));
    CBlock rebuilt;
    ASSERT_EQ(partial.FillBlock(rebuilt, {}, false), ReadStatus::OK);
    EXPECT_EQ(rebuilt.GetHash(), f.block.GetHash());
    ASSERT_EQ(rebuilt.vtx.size(), 1u);
    // Comparing references compares pointers, so the rebuilt block shares the prefilled object and
    // does not hold a copy.
    EXPECT_EQ(rebuilt.vtx[0], f.block.vtx[0]);
}

TEST(PartiallyDownloadedBlock, MatchesFromPoolAndExtraTransactions)
{
    RebuildFixture f{4};
    // Slots 1 and 2 can come from the pool; 3 and 4 need an extra transaction. The outsider is in
    // the pool but not in the block, so the walk also meets a transaction that matches no id.
    f.ToPool({1, 2});
    const CTransactionRef outsider{f.maker.Root()};
    mempool_test::AddAll(f.pool, {outsider});
    const CBlockHeaderAndShortTxIDs cmpct{f.Compact()};
    const auto wtxid = [&](size_t p) { return f.block.vtx[p]->GetWitnessHash(); };

    {
        // Position 2 in both the pool and the extra pool: one fill, no conflict; 3 only in the extra pool.
        PartiallyDownloadedBlock partial{&f.pool};
        // Slot 4 is in neither source, so it alone stays open.
        ASSERT_EQ(partial.InitData(cmpct, {{wtxid(2), f.block.vtx[2]}, {wtxid(3), f.block.vtx[3]}}), ReadStatus::OK);
        EXPECT_EQ(Missing(partial, 5), std::vector<size_t>{4});
    }
    {
        // An extra transaction under another transaction's wtxid takes that id's slot away.
        PartiallyDownloadedBlock partial{&f.pool};
        ASSERT_EQ(partial.InitData(cmpct, {{wtxid(2), outsider}}), ReadStatus::OK);
        // The pool had filled slot 2, and the conflict empties it again. Slots 3 and 4 had no
        // source to begin with.
        EXPECT_EQ(Missing(partial, 5), (std::vector<size_t>{2, 3, 4}));
    }
    {
        // A slot filled from the extra pool is cleared the same way, and stays cleared.
        PartiallyDownloadedBlock partial{&f.pool};
        ASSERT_EQ(partial.InitData(cmpct, {{wtxid(3), f.block.vtx[3]}, {wtxid(3), outsider}, {wtxid(3), f.block.vtx[3]}}), ReadStatus::OK);
        // The third entry is the right transaction again, but a slot once found ambiguous is not
        // filled a second time.
        EXPECT_EQ(Missing(partial, 5), (std::vector<size_t>{3, 4}));
    }
    {
        // Once every id is matched the walk stops: a later conflicting extra entry is never looked at.
        PartiallyDownloadedBlock partial{&f.pool};
        ASSERT_EQ(partial.InitData(cmpct, {{wtxid(3), f.block.vtx[3]}, {wtxid(4), f.block.vtx[4]}, {wtxid(1), outsider}}), ReadStatus::OK);
        // The pool matches ids 1 and 2 and the first two extra entries match 3 and 4. Had the
        // third entry been looked at, it would have emptied slot 1, so the order of the extra
        // entries matters here.
        EXPECT_TRUE(Missing(partial, 5).empty());
        CBlock rebuilt;
        EXPECT_EQ(partial.FillBlock(rebuilt, {}, false), ReadStatus::OK);
        EXPECT_EQ(rebuilt.GetHash(), f.block.GetHash());
    }
}

/**
 * Two transactions whose short ids collide under the key of the regtest genesis header with nonce
 * 0x0123456789abcdef (found by a search over lock times): version 2, one input spending output 0
 * of a made-up txid, one 1000-unit OP_TRUE output.
 */
CTransactionRef CollidingTransaction(uint32_t lock_time)
{
    // The witness hash depends on each field set below, so changing one of them, or the nonce used
    // by the test, ends the collision.
    CMutableTransaction mtx;
    mtx.version = 2;
    uint256 prev;
    prev.begin()[0] = 0xee;
    mtx.vin.emplace_back(COutPoint{Txid::FromUint256(prev), 0});
    mtx.vout.emplace_back(1000, CScript{} << OP_TRUE);
    mtx.nLockTime = lock_time;
    return MakeTransactionRef(mtx);
}

TEST(PartiallyDownloadedBlock, PoolTransactionsSharingAShortIdLeaveTheSlotEmpty)
{
    const CTransactionRef a{CollidingTransaction(32'611'494)}, b{CollidingTransaction(35'205'956)};
    CBlockHeaderAndShortTxIDs cmpct{RegtestGenesis(), 0x0123456789abcdefULL};
    // The record must use the regtest genesis header and this nonce, since together they form the
    // key for which the lock times were found.
    const uint64_t shared{cmpct.GetShortID(a->GetWitnessHash())};
    ASSERT_EQ(shared, cmpct.GetShortID(b->GetWitnessHash()));
    ASSERT_EQ(shared, 0xdc9ccaae14cfULL);
    ASSERT_NE(a->GetWitnessHash(), b->GetWitnessHash());

    mempool_test::PoolWithSignals holder{{}, /*with_signals=*/false};
    mempool_test::AddAll(*holder.pool, {a, b});
    {
        // The mutex is held while the pool's entries are read. Their order matters: the last part
        // of the test relies on a being met before b.
        std::lock_guard lock{holder.pool->m_pool_mutex};
        ASSERT_EQ(holder.pool->WtxidEntries().size(), 2u);
        ASSERT_EQ(holder.pool->WtxidEntries()[0].first, a->GetWitnessHash()) << "stored in the order added";
    }

    // With a second id still unmatched the walk goes on to b, and the shared slot is emptied.
    cmpct.short_ids = {shared, 0x123456};
    PartiallyDownloadedBlock partial{holder.pool.get()};
    // The ambiguity is not an error. InitData still succeeds and leaves the slot open, so the
    // transaction can be requested like one that was never found.
    ASSERT_EQ(partial.InitData(cmpct, {}), ReadStatus::OK);
    EXPECT_FALSE(partial.HasTx(1));
    EXPECT_FALSE(partial.HasTx(2));
    // Neither does the extra pool fill a slot the pool found ambiguous.
    PartiallyDownloadedBlock with_extra{holder.pool.get()};
    ASSERT_EQ(with_extra.InitData(cmpct, {{a->GetWitnessHash(), a}}), ReadStatus::OK);
    EXPECT_FALSE(with_extra.HasTx(1));

    // With every id matched by a the walk stops there: b is never looked at.
    cmpct.short_ids = {shared};
    PartiallyDownloadedBlock stops{holder.pool.get()};
    ASSERT_EQ(stops.InitData(cmpct, {}), ReadStatus::OK);
    ASSERT_TRUE(stops.HasTx(1));
    // The pointer comparison shows that the slot holds a itself, not the other transaction with
    // the same short id.
    EXPECT_EQ(stops.txn_available[1], a);
}

TEST(PartiallyDownloadedBlock, FillBlockCounts)
{
    RebuildFixture f{3};
    f.ToPool({1});
    const CBlockHeaderAndShortTxIDs cmpct{f.Compact()};
    const CTransactionRef tx2{f.block.vtx[2]}, tx3{f.block.vtx[3]}, other{f.maker.Root()};
    // Only slots 2 and 3 are open. A wrong number of transactions gives INVALID; the right number
    // with the wrong content or order only shows in the merkle root and gives FAILED.
    const struct {
        const char* name;
        std::vector<CTransactionRef> missing;
        ReadStatus status;
    } cases[]{
        {"exactly the missing", {tx2, tx3}, ReadStatus::OK},
        {"one too few", {tx2}, ReadStatus::INVALID},
        {"none", {}, ReadStatus::INVALID},
        {"one too many", {tx2, tx3, other}, ReadStatus::INVALID},
        {"wrong order", {tx3, tx2}, ReadStatus::FAILED},
        {"a stranger", {tx2, other}, ReadStatus::FAILED},
    };
    for (const auto& c : cases) {
        PartiallyDownloadedBlock partial{&f.pool};
        ASSERT_EQ(partial.InitData(cmpct, {}), ReadStatus::OK);
        EXPECT_EQ(Missing(partial, 4), (std::vector<size_t>{2, 3}));
        CBlock rebuilt;
        EXPECT_EQ(partial.FillBlock(rebuilt, c.missing, false), c.status) << c.name;
        // Too few transactions stop the filling midway, so nothing is asserted about the block
        // then. One too many is noticed after all slots are filled, which is why INVALID with
        // three transactions still enters here.
        if (c.status != ReadStatus::INVALID || c.missing.size() > 2) {
            // Assembled before the verdict: the header, and every slot in block order.
            EXPECT_EQ(rebuilt.GetHash(), f.block.GetHash()) << c.name;
            ASSERT_EQ(rebuilt.vtx.size(), 4u) << c.name;
            // Slot 1 came from the pool and is right in each of these cases; slots 2 and 3 may
            // hold the wrong transactions when the verdict is FAILED.
            EXPECT_EQ(rebuilt.vtx[1], f.block.vtx[1]) << c.name;
        }
        if (c.status == ReadStatus::OK) {
            EXPECT_EQ(rebuilt.vtx, f.block.vtx);
        }
        // Spent whatever the outcome: a second answer cannot fill it again.
        EXPECT_FALSE(partial.HasTx(0)) << c.name;
        // Even the correct transactions are refused now, because the first call used up the header
        // and the slots.
        EXPECT_EQ(partial.FillBlock(rebuilt, c.missing, false), ReadStatus::INVALID) << c.name;
    }
}

TEST(PartiallyDownloadedBlock, LogsOnlyWithTheCategory)
{
    RebuildFixture few{3};
    RebuildFixture many{6};
    // The pools stay empty and only transaction 1 is offered as an extra, so the rest must be
    // supplied: two for the block of three, five for the block of six. An ASSERT in here leaves
    // only the lambda, not the test.
    const auto rebuild = [](RebuildFixture& f) {
        PartiallyDownloadedBlock partial{&f.pool};
        ASSERT_EQ(partial.InitData(f.Compact(), {{f.block.vtx[1]->GetWitnessHash(), f.block.vtx[1]}}), ReadStatus::OK);
        std::vector<CTransactionRef> missing(f.block.vtx.begin() + 2, f.block.vtx.end());
        CBlock rebuilt;
        ASSERT_EQ(partial.FillBlock(rebuilt, missing, false), ReadStatus::OK);
    };
    {
        // The inner scope ends this capture before the second one starts, so the counts below
        // cover only the rebuilds made with the category on.
        LogCapture capture;
        ASSERT_TRUE(capture.started());
        rebuild(few);
        EXPECT_EQ(capture.Count("PartiallyDownloadedBlock"), 0u);
        EXPECT_EQ(capture.Count("reconstructed"), 0u);
    }
    LogCapture capture;
    ASSERT_TRUE(capture.started());
    const LogCategoryOn on{KXLog::CMPCTBLOCK};
    rebuild(few);
    rebuild(many);
    const std::string hash{few.block.GetHash().ToString()};
    const size_t size{GetSerializeSize(few.Compact())};
    // The reported byte count includes witnesses, so both absent transactions are measured in that
    // form.
    const size_t missing_bytes{GetSerializeSize(TX_SER_WITH_WITNESS(*few.block.vtx[2])) + GetSerializeSize(TX_SER_WITH_WITNESS(*few.block.vtx[3]))};
    EXPECT_EQ(capture.Count("Initializing PartiallyDownloadedBlock for block " + hash + " using a cmpctblock of " + std::to_string(size) + " bytes"), 1u);
    EXPECT_EQ(capture.Count("Initialized PartiallyDownloadedBlock for block " + hash + " using a cmpctblock of " + std::to_string(size) + " bytes"), 1u);
    // The pool is empty here: a slot filled from the extra transactions also counts under "from
    // mempool".
    EXPECT_EQ(capture.Count("Successfully reconstructed block " + hash + " with 1 txn prefilled, 1 txn from mempool (incl at least 1 from extra pool) and 2 txn (" + std::to_string(missing_bytes) + " bytes) requested"), 1u);
    EXPECT_EQ(capture.Count("Reconstructed block " + hash + " required tx " + few.block.vtx[2]->GetHash().ToString()), 1u);
    // The text stops before the txid, so it matches the line of each listed transaction: those at
    // positions 2 and 3.
    EXPECT_EQ(capture.Count("Reconstructed block " + hash + " required tx "), 2u);
    EXPECT_EQ(capture.Count("Reconstructed block " + many.block.GetHash().ToString() + " required tx "), 0u) << "five missing: no list";
    EXPECT_EQ(capture.Count("Successfully reconstructed block " + many.block.GetHash().ToString()), 1u);
}

} // namespace
