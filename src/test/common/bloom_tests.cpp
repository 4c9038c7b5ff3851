/*
 * Checks two probabilistic sets: PeerBloomFilter, which matches transactions and can add outputs
 * to itself while matching, and RollingBloomFilter, which remembers recent keys and forgets old
 * ones. Helpers build distinct keys, scripts and small transactions, and the cases insert some of
 * them and query both inserted and absent ones. Inserted keys must be found without exception,
 * while absent keys are checked against very low false-positive rates or a small allowance of
 * hits. Sizes, hash counts and wire bytes are compared with fixed numbers, so a change to the
 * hashing or sizing formulas shows up here.
 */
#include <common/bloom.h>

#include <kernel/chainparams.h>
#include <merkleblock.h>
#include <primitives/transaction.h>
#include <script/script.h>
#include <streams.h>
#include <uint256.h>

#include <test/util/hexbytes.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

static_assert(TransactionFilter<PeerBloomFilter>, "filtered blocks are built with the peer's filter");

namespace {

std::vector<unsigned char> Bytes(const std::string& text) { return {text.begin(), text.end()}; }

/** Distinct 32-byte keys: the counter in the first eight bytes, `tag` separating key families. */
uint256 Key(uint64_t counter, uint8_t tag)
{
    uint256 key;
    // Writes the counter with its lowest byte first: 258 gives the bytes 02 01 00 and so on. The
    // tag sits in byte 31, outside these eight, so keys with different tags cannot be equal.
    for (int i = 0; i < 8; i++) key.begin()[i] = static_cast<unsigned char>(counter >> (8 * i));
    key.begin()[31] = tag;
    return key;
}

// Has the length and prefix of a compressed public key, which is what script matching looks at.
// The bytes need not be a point on the curve.
std::vector<unsigned char> CompressedKey(unsigned char fill)
{
    std::vector<unsigned char> key(33, fill);
    key[0] = 0x02;
    return key;
}

// Takes the bytes as the script itself. Streaming them with << would put a push opcode in front
// and turn a malformed script into well-formed data.
CScript ScriptOf(const std::vector<unsigned char>& bytes) { return CScript(bytes.data(), bytes.data() + bytes.size()); }

CScript PayToKey(const std::vector<unsigned char>& key) { return CScript{} << key << OP_CHECKSIG; }

CScript PayToKeyHash(const std::vector<unsigned char>& hash)
{
    return CScript{} << OP_DUP << OP_HASH160 << hash << OP_EQUALVERIFY << OP_CHECKSIG;
}

// A 1-of-1 multisig output: one required signature, one key.
CScript BareMultisig(const std::vector<unsigned char>& key)
{
    return CScript{} << OP_1 << key << OP_1 << OP_CHECKMULTISIG;
}

/** A transaction with the given output scripts, spending `spent` with `script_sig`. */
CTransaction Tx(std::vector<CScript> outputs, COutPoint spent = {Txid::FromUint256(Key(7, 0xee)), 3}, CScript script_sig = {})
{
    // The default outpoint uses tag 0xee, which no filter here has inserted, so with the defaults
    // a match has to come from the outputs.
    CMutableTransaction mtx;
    mtx.vin.emplace_back(spent, script_sig);
    for (CScript& script : outputs) mtx.vout.emplace_back(1000, std::move(script));
    return CTransaction{mtx};
}

} // namespace

// Both sizes are rounded down. For 3 elements at 0.01 the ideal is about 28.8 bits, which gives 3
// whole bytes; 24 bits over 3 elements times ln 2 is about 5.5, which gives 5 hash functions.
TEST(PeerBloomFilter, SizeFollowsElementsAndRateWithinLimits)
{
    struct Case {
        unsigned int elements;
        double rate;
        size_t bytes;
        uint32_t hash_funcs;
    };
    // With the cap of 36,000 bytes there are 288,000 bits. For 50,000 elements that leaves 3 hash
    // functions in place of the roughly 20 the rate would call for, and for 100,000,000 elements
    // it leaves 0.
    const Case cases[]{
        {3, 0.01, 3, 5},
        {1'000, 0.0001, 2'396, 13},
        {50'000, 0.000001, 36'000, 3}, // capped bytes
        {10, 0.000001, 35, 19},
        {100'000'000, 0.001, 36'000, 0}, // fewer than one bit per element
    };
    for (const Case& c : cases) {
        const PeerBloomFilter filter{c.elements, c.rate, 0, PeerBloomFilter::UPDATE_NONE};
        EXPECT_EQ(filter.vData.size(), c.bytes) << c.elements << " " << c.rate;
        EXPECT_EQ(filter.nHashFuncs, c.hash_funcs) << c.elements << " " << c.rate;
        EXPECT_TRUE(filter.IsWithinSizeConstraints());
    }
}

// The constructor has to abort with the failed condition in its output, since sizing divides by
// the number of elements.
TEST(PeerBloomFilter, ZeroElementsIsAProgrammingError)
{
    EXPECT_DEATH(PeerBloomFilter(0, 0.01, 0, 0), "elements > 0");
}

// Pins the exact bits set by three keys of different kinds: text, 32 counting bytes and an
// outpoint. Peers must compute the same bits, so this result may not change.
TEST(PeerBloomFilter, InsertedKeysSetKnownBitsAndWireForm)
{
    PeerBloomFilter filter{3, 0.01, 5, PeerBloomFilter::UPDATE_ALL};
    std::vector<unsigned char> counting(32);
    for (int i = 0; i < 32; i++) counting[i] = static_cast<unsigned char>(i);
    const COutPoint genesis_coinbase{CChainParams::RegTest({})->genesis.vtx[0]->GetHash(), 0};

    EXPECT_FALSE(filter.contains(Bytes("zeltar")));
    filter.insert(Bytes("zeltar"));
    filter.insert(counting);
    filter.insert(genesis_coinbase);

    EXPECT_EQ(filter.vData, HexBytes("44 5c 9b"));
    DataStream wire;
    wire << filter;
    // Compared before the stream is read back, because reading consumes it. The bytes are the
    // array length and array, the hash count 5, the tweak 5, both as four bytes with the lowest
    // first, and the one-byte flags.
    EXPECT_EQ(std::vector<unsigned char>(UCharCast(wire.data()), UCharCast(wire.data()) + wire.size()),
              HexBytes("03 445c9b 05000000 05000000 01"));
    EXPECT_TRUE(filter.contains(Bytes("zeltar")));
    EXPECT_TRUE(filter.contains(counting));
    EXPECT_TRUE(filter.contains(genesis_coinbase));

    PeerBloomFilter back;
    wire >> back;
    EXPECT_EQ(back, filter);
}

// The two key families differ only in their tag. Inserted keys must all be found, while the absent
// ones are judged by their number of hits. The fixed tweak keeps the outcome the same from run to
// run.
TEST(PeerBloomFilter, AbsentKeysAreRejectedAtTheExpectedRate)
{
    PeerBloomFilter filter{1'000, 0.0001, 0x1234, PeerBloomFilter::UPDATE_NONE};
    for (uint64_t i = 0; i < 1'000; i++) filter.insert(Key(i, 1));
    int hits{0};
    for (uint64_t i = 0; i < 1'000; i++) {
        EXPECT_TRUE(filter.contains(Key(i, 1)));
        hits += filter.contains(Key(i, 2));
    }
    // Expected about 0.1 hits at this rate; one would already be unusual.
    EXPECT_LE(hits, 1);
}

// With no bits to rule a key out, the filter matches everything, even a transaction without
// outputs. An insert must leave the array empty and not index into it.
TEST(PeerBloomFilter, EmptyBitArrayContainsEverythingAndIgnoresInserts)
{
    PeerBloomFilter filter;
    filter.nHashFuncs = 10;
    filter.insert(Bytes("zeltar"));
    EXPECT_TRUE(filter.vData.empty());
    EXPECT_TRUE(filter.contains(Bytes("anything")));
    EXPECT_TRUE(filter.contains(COutPoint{}));
    EXPECT_TRUE(filter.MatchAndUpdate(Tx({})));

    // A filter too large for any bits is empty too.
    PeerBloomFilter huge{100'000'000, 0.5, 0, PeerBloomFilter::UPDATE_ALL};
    // 288,000 bits for 100,000,000 elements round down to 0 hash functions, so there is no bit
    // position at which a key could be refused.
    ASSERT_EQ(huge.nHashFuncs, 0u);
    EXPECT_TRUE(huge.contains(Bytes("anything")));
}

// The fields are set by hand because the constructor caps its own sizes. A filter read from a
// stream gets its fields from the data, so the limits need a check of their own: 36,000 bytes and
// 50 functions still pass, one more of either does not.
TEST(PeerBloomFilter, SizeConstraintsAreInclusiveLimits)
{
    struct Case {
        size_t bytes;
        uint32_t hash_funcs;
        bool within;
    };
    const Case cases[]{
        {36'000, 50, true},
        {36'001, 50, false},
        {36'000, 51, false},
        {0, 0, true},
    };
    for (const Case& c : cases) {
        PeerBloomFilter filter;
        filter.vData.assign(c.bytes, 0);
        filter.nHashFuncs = c.hash_funcs;
        EXPECT_EQ(filter.IsWithinSizeConstraints(), c.within) << c.bytes << " " << c.hash_funcs;
    }
}

// In UPDATE_ALL mode, matching a transaction adds the outpoints of its matching outputs, so a
// later spend is found without the key appearing again. The funding transaction therefore has to
// be matched before the spends.
TEST(PeerBloomFilterMatch, UpdateAllAddsEveryMatchedOutputAndItsSpendsMatch)
{
    PeerBloomFilter filter{100, 0.000001, 0, PeerBloomFilter::UPDATE_ALL};
    const auto key_a{CompressedKey(0xa1)};
    const auto key_b{CompressedKey(0xb2)};
    filter.insert(key_a);
    filter.insert(key_b);

    // Outputs 0 and 3 push an inserted key, output 1 pushes nothing, and output 2 pushes a hash
    // that was not inserted. Output 3 needs no standard form here, since this mode looks only at
    // the pushes.
    const CTransaction funding{Tx({PayToKey(key_a), CScript{} << OP_RETURN, PayToKeyHash(std::vector<unsigned char>(20, 0x33)),
                                  CScript{} << OP_2 << key_b})};
    EXPECT_TRUE(filter.MatchAndUpdate(funding));
    EXPECT_TRUE(filter.contains(COutPoint{funding.GetHash(), 0}));
    EXPECT_FALSE(filter.contains(COutPoint{funding.GetHash(), 1}));
    EXPECT_FALSE(filter.contains(COutPoint{funding.GetHash(), 2}));
    // The second match in the same transaction is added too.
    EXPECT_TRUE(filter.contains(COutPoint{funding.GetHash(), 3}));

    EXPECT_TRUE(filter.MatchAndUpdate(Tx({CScript{} << OP_TRUE}, COutPoint{funding.GetHash(), 0})));
    EXPECT_TRUE(filter.MatchAndUpdate(Tx({CScript{} << OP_TRUE}, COutPoint{funding.GetHash(), 3})));
    EXPECT_FALSE(filter.MatchAndUpdate(Tx({CScript{} << OP_TRUE}, COutPoint{funding.GetHash(), 1})));
}

// In each row the transaction matches; the mode decides only whether the matched outpoint is
// remembered. Mode 2 adds pay-to-pubkey and bare multisig outputs but not key hashes, mode 1 adds
// them all, and mode 0 adds none.
TEST(PeerBloomFilterMatch, UpdateModeDecidesWhichMatchedOutputsAreAdded)
{
    const auto key{CompressedKey(0x5c)};
    const std::vector<unsigned char> key_hash(20, 0x44);
    struct Case {
        const char* name;
        uint8_t flags;
        CScript script;
        bool added;
    };
    // In the last row the flags are 0xfc | 2 = 0xfe, and the low two bits still give mode 2.
    const Case cases[]{
        {"key hash, mode 2", PeerBloomFilter::UPDATE_P2PUBKEY_ONLY, PayToKeyHash(key_hash), false},
        {"pubkey, mode 2", PeerBloomFilter::UPDATE_P2PUBKEY_ONLY, PayToKey(key), true},
        {"bare multisig, mode 2", PeerBloomFilter::UPDATE_P2PUBKEY_ONLY, BareMultisig(key), true},
        {"key hash, mode 1", PeerBloomFilter::UPDATE_ALL, PayToKeyHash(key_hash), true},
        {"pubkey, mode 0", PeerBloomFilter::UPDATE_NONE, PayToKey(key), false},
        // Only the low two bits are the mode.
        {"pubkey, mode 2 with high bits", static_cast<uint8_t>(0xfc | PeerBloomFilter::UPDATE_P2PUBKEY_ONLY), PayToKey(key), true},
    };
    for (const Case& c : cases) {
        PeerBloomFilter filter{100, 0.000001, 0, c.flags};
        // Both the key and the hash go in, so whichever one a row's script pushes is found and the
        // rows differ only in what is added.
        filter.insert(key);
        filter.insert(key_hash);
        const CTransaction tx{Tx({c.script})};
        EXPECT_TRUE(filter.MatchAndUpdate(tx)) << c.name;
        EXPECT_EQ(filter.contains(COutPoint{tx.GetHash(), 0}), c.added) << c.name;
    }
}

// Walks through the ways a transaction can match: its own id, a push in an output, an outpoint it
// spends, and a push in a signature script. The watched items stay the same for each row, while
// the transactions use different spent outpoints.
TEST(PeerBloomFilterMatch, FindsTxidOutputPushesSpentOutpointsAndInputPushes)
{
    const auto key{CompressedKey(0x77)};
    const COutPoint watched{Txid::FromUint256(Key(1, 0xaa)), 1};
    const CTransaction by_txid{Tx({CScript{} << OP_TRUE}, {Txid::FromUint256(Key(2, 0xaa)), 0})};
    std::vector<unsigned char> truncated_push{0x4d, 0xff, 0xff}; // PUSHDATA2 of 65,535 bytes, then far too few
    // 0x21 is a push of 33 bytes, followed by the inserted key. A walk that skipped the bad
    // operation and carried on would find the key, so these rows show that it stops.
    truncated_push.push_back(0x21);
    truncated_push.insert(truncated_push.end(), key.begin(), key.end());
    const CScript malformed{ScriptOf(truncated_push)};

    struct Case {
        const char* name;
        CTransaction tx;
        bool matches;
    };
    const Case cases[]{
        {"txid", by_txid, true},
        {"spent outpoint", Tx({CScript{} << OP_TRUE}, watched), true},
        {"push in a signature script", Tx({CScript{} << OP_TRUE}, {Txid::FromUint256(Key(3, 0xaa)), 0}, CScript{} << Bytes("sig") << key), true},
        {"push after a malformed operation", Tx({malformed}), false},
        {"push in a signature script after a malformed operation",
         Tx({CScript{} << OP_TRUE}, {Txid::FromUint256(Key(4, 0xaa)), 0}, malformed), false},
        {"nothing", Tx({PayToKey(CompressedKey(0x78))}, {Txid::FromUint256(Key(5, 0xaa)), 0}, CScript{} << Bytes("other")), false},
    };
    for (const Case& c : cases) {
        // A new filter for each row, because UPDATE_ALL can add outpoints while matching and would
        // affect the rows after it.
        PeerBloomFilter filter{100, 0.000001, 9, PeerBloomFilter::UPDATE_ALL};
        filter.insert(key);
        filter.insert(watched);
        filter.insert(by_txid.GetHash().ToUint256());
        EXPECT_EQ(filter.MatchAndUpdate(c.tx), c.matches) << c.name;
    }
}

TEST(PeerBloomFilterMatch, MalformedOutputStopsOnlyItsOwnWalk)
{
    const auto key_a{CompressedKey(0x61)};
    const auto key_b{CompressedKey(0x62)};
    PeerBloomFilter filter{100, 0.000001, 0, PeerBloomFilter::UPDATE_ALL};
    filter.insert(key_a);
    filter.insert(key_b);

    // A matching push, then a truncated PUSHDATA1: the match before the bad operation counts.
    CScript match_then_bad{PayToKey(key_a)};
    // OP_PUSHDATA1 has to be followed by a length byte. The script ends here, so the walk fails
    // only after the key push has been seen.
    match_then_bad.push_back(OP_PUSHDATA1);
    // A bad operation first: the key bytes after it are never read as a push.
    std::vector<unsigned char> bad_then_key{0x4c, 0x40, 0x21};
    bad_then_key.insert(bad_then_key.end(), key_b.begin(), key_b.end());
    // The broken script comes first, so the matches in outputs 1 and 2 show that one unreadable
    // output does not end the search through the others.
    const CTransaction tx{Tx({ScriptOf(bad_then_key), match_then_bad, PayToKey(key_b)})};

    EXPECT_TRUE(filter.MatchAndUpdate(tx));
    EXPECT_FALSE(filter.contains(COutPoint{tx.GetHash(), 0}));
    EXPECT_TRUE(filter.contains(COutPoint{tx.GetHash(), 1}));
    EXPECT_TRUE(filter.contains(COutPoint{tx.GetHash(), 2}));
}

// The rate alone sets the hash count: 0.001 is about one in 2^10 and gives 10 functions, and
// 0.000001 is about one in 2^20 and gives 20. A generation holds half the elements, rounded up, so
// 5,000 gives 2,500 and 1 gives 1.
TEST(RollingBloomFilter, SizeFollowsElementsAndRate)
{
    struct Case {
        unsigned int elements;
        double rate;
        int hash_funcs;
        int per_generation;
        size_t words;
    };
    const Case cases[]{
        {5'000, 0.001, 10, 2'500, 3'370},
        {50'000, 0.000001, 20, 25'000, 67'396},
        {120'000, 0.000001, 20, 60'000, 161'750},
        {48'000, 0.000001, 20, 24'000, 64'700},
        {1, 0.000001, 20, 1, 4},
    };
    for (const Case& c : cases) {
        const RollingBloomFilter filter{c.elements, c.rate};
        EXPECT_EQ(filter.HashFuncCount(), c.hash_funcs) << c.elements << " " << c.rate;
        EXPECT_EQ(filter.EntriesPerGeneration(), c.per_generation) << c.elements << " " << c.rate;
        EXPECT_EQ(filter.WordCount(), c.words) << c.elements << " " << c.rate;
    }
}

// Each insert fills a generation of its own, so three keys are held at once and the fourth insert
// replaces the oldest. Key 0 is not checked after that, since a wiped key may still answer as a
// false positive.
TEST(RollingBloomFilter, OneElementFilterKeepsThreeGenerations)
{
    RollingBloomFilter filter{1, 0.000001};
    const uint256 keys[]{Key(0, 3), Key(1, 3), Key(2, 3), Key(3, 3)};
    for (int i = 0; i < 3; i++) filter.Insert(keys[i]);
    for (int i = 0; i < 3; i++) EXPECT_TRUE(filter.Contains(keys[i])) << i;
    filter.Insert(keys[3]);
    for (int i = 1; i < 4; i++) EXPECT_TRUE(filter.Contains(keys[i])) << i;
}

TEST(RollingBloomFilter, AlwaysHoldsTheLastTwoGenerationsAndDropsTheOldest)
{
    for (const unsigned int elements : {2u, 99u, 100u}) {
        RollingBloomFilter filter{elements, 0.000001};
        // Two full generations, with the half rounded up: 2 elements keep 2 keys, while 99 and 100
        // both keep 100.
        const int kept{2 * static_cast<int>((elements + 1) / 2)};
        for (int i = 0; i < 1'000; i++) {
            filter.Insert(Key(i, 4));
            // After each insert, checks the last `kept` keys, or all of them while fewer have been
            // inserted. This also covers the moments when an old generation is being wiped.
            for (int j = std::max(0, i + 1 - kept); j <= i; j++) {
                ASSERT_TRUE(filter.Contains(Key(j, 4))) << elements << ": " << j << " after " << i;
            }
        }
    }

    // 150 inserts fill three generations of 50; the next one wipes the first.
    RollingBloomFilter filter{100, 0.000001};
    for (int i = 0; i < 151; i++) filter.Insert(Key(i, 5));
    int survivors{0};
    for (int i = 0; i < 50; i++) survivors += filter.Contains(Key(i, 5));
    // One hit is allowed because a wiped key can still be a false positive of the 101 keys that
    // remain.
    EXPECT_LE(survivors, 1);
    for (int i = 50; i < 151; i++) EXPECT_TRUE(filter.Contains(Key(i, 5))) << i;
}

// Right after the reset not even a false positive is allowed, because a filter without entries has
// nothing to match. Once it is filled with another key family, one chance hit is tolerated.
TEST(RollingBloomFilter, ResetForgetsEverything)
{
    RollingBloomFilter filter{1'000, 0.000001};
    for (int i = 0; i < 1'000; i++) filter.Insert(Key(i, 6));
    filter.Reset();
    for (int i = 0; i < 1'000; i++) ASSERT_FALSE(filter.Contains(Key(i, 6))) << i;

    // Filled again, the old keys come back only as false positives.
    for (int i = 0; i < 1'000; i++) filter.Insert(Key(i, 7));
    int old_hits{0};
    for (int i = 0; i < 1'000; i++) {
        EXPECT_TRUE(filter.Contains(Key(i, 7)));
        old_hits += filter.Contains(Key(i, 6));
    }
    EXPECT_LE(old_hits, 1);
}

TEST(RollingBloomFilter, FalsePositivesStayNearTheRate)
{
    // Filled to exactly its stated capacity, the load for which the rate is promised. A million
    // absent keys at one in a million give about 1 expected hit, so the limit of 10 leaves room
    // for chance.
    RollingBloomFilter filter{120'000, 0.000001};
    for (int i = 0; i < 120'000; i++) filter.Insert(Key(i, 8));
    int hits{0};
    for (int i = 0; i < 1'000'000; i++) hits += filter.Contains(Key(i, 9));
    EXPECT_LE(hits, 10);
}

// With no words allocated, an insert must be ignored and a lookup must answer no. This is the
// opposite of the empty PeerBloomFilter above, which contains everything.
TEST(RollingBloomFilter, ZeroElementFilterHoldsNothing)
{
    RollingBloomFilter filter{0, 0.01};
    EXPECT_EQ(filter.WordCount(), 0u);
    filter.Insert(Key(1, 10));
    EXPECT_FALSE(filter.Contains(Key(1, 10)));
}
