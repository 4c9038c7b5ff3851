/*
 * Checks the secret-nonce holder, key aggregation, the nonce key, the combination of partial
 * signatures and the aggregate's extended key. The signing fixture builds honest sessions with
 * direct library calls, so that the functions under test are measured against something they did
 * not produce. Tests then combine such a session as it is, or copy it and spoil one part, and
 * expect either a signature or nullopt. A signature counts as good when it verifies under an
 * output key that TweakedOutputKey derives without the MuSig2 cache. The holder tests read the
 * statistics of the process-wide locked pool, so they compare against a count taken at their own
 * start.
 */
#include <musig.h>

#include <support/lockedpool.h>
#include <test/util/hexbytes.h>

#include <secp256k1.h>
#include <secp256k1_extrakeys.h>
#include <secp256k1_musig.h>
#include <secp256k1_schnorrsig.h>

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <functional>
#include <random>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

// A secret nonce that signs two different challenges reveals the secret key. Without copies there
// is one owner per block, and wiping that owner leaves no second usable record.
static_assert(!std::is_copy_constructible_v<MuSig2SecNonce>);
static_assert(!std::is_copy_assignable_v<MuSig2SecNonce>);
// Moves that cannot throw let a container or an assignment hand the block over without stopping
// halfway.
static_assert(std::is_nothrow_move_constructible_v<MuSig2SecNonce>);
static_assert(std::is_nothrow_move_assignable_v<MuSig2SecNonce>);

namespace {

using Tweaks = std::vector<std::pair<uint256, bool>>;

// Library calls return 1 on success. The helpers return values, where gtest's fatal macros do not
// compile, so a refused setup step throws and ends the test under the name of that step.
void Require(int ok, const char* step)
{
    if (ok != 1) throw std::runtime_error{std::string{"library refused "} + step};
}

// A length of zero gives true. Taking a void pointer lets it look at the library's opaque records
// as raw bytes.
bool AllBytesAre(const void* p, size_t len, unsigned char value)
{
    const auto* bytes = static_cast<const unsigned char*>(p);
    for (size_t i = 0; i < len; ++i) {
        if (bytes[i] != value) return false;
    }
    return true;
}

// All 32 bytes are equal, so the value reads the same in either byte order. Filled(0xff) lies
// above the group order, which makes it an out-of-range tweak or partial signature.
uint256 Filled(unsigned char value)
{
    uint256 out;
    std::memset(out.data(), value, out.size());
    return out;
}

CPubKey KeyFromHex(const std::string& hex) { return CPubKey{HexBytes(hex)}; }

CPubKey Serialize(const secp256k1_pubkey& point, unsigned int flags = SECP256K1_EC_COMPRESSED)
{
    unsigned char bytes[CPubKey::SIZE];
    // In and out: the library reads the buffer's capacity here and writes back the length used, 33
    // for the compressed form and 65 for the uncompressed one.
    size_t len{sizeof(bytes)};
    secp256k1_ec_pubkey_serialize(secp256k1_context_static, bytes, &len, &point, flags);
    return CPubKey{std::span<const unsigned char>{bytes, len}};
}

// Works on its own copy, since Decompress changes the key in place. The result is the same point
// in 65 bytes, which some tests use as a key that is equal in meaning but not in bytes.
CPubKey Uncompressed(CPubKey key)
{
    if (!key.Decompress()) throw std::runtime_error{"key does not decompress"};
    return key;
}

/** The x-only key a signature must verify under: the aggregate tweaked by the plain library calls. */
std::optional<secp256k1_xonly_pubkey> TweakedOutputKey(const CPubKey& aggregate, const Tweaks& tweaks)
{
    secp256k1_pubkey point;
    // An aggregate that does not parse has no output key, and neither has one with a refused
    // tweak; VerifiesUnder turns both into false.
    if (!secp256k1_ec_pubkey_parse(secp256k1_context_static, &point, aggregate.data(), aggregate.size())) return std::nullopt;
    secp256k1_xonly_pubkey xonly;
    for (const auto& [tweak, is_xonly] : tweaks) {
        if (is_xonly) {
            // An x-only tweak drops the sign of Y first: a point P with odd Y becomes -P, and the
            // result is -P + tG. The sum goes back into point with its own parity, so a plain
            // tweak that follows adds to the full point.
            Require(secp256k1_xonly_pubkey_from_pubkey(secp256k1_context_static, &xonly, nullptr, &point), "xonly_pubkey_from_pubkey");
            if (!secp256k1_xonly_pubkey_tweak_add(secp256k1_context_static, &point, &xonly, tweak.data())) return std::nullopt;
        } else if (!secp256k1_ec_pubkey_tweak_add(secp256k1_context_static, &point, tweak.data())) {
            return std::nullopt;
        }
    }
    // Schnorr verification takes only the X coordinate, so the parity left by the last step is
    // dropped. With no tweaks this is simply the aggregate's own X.
    Require(secp256k1_xonly_pubkey_from_pubkey(secp256k1_context_static, &xonly, nullptr, &point), "xonly_pubkey_from_pubkey");
    return xonly;
}

bool VerifiesUnder(const std::vector<uint8_t>& signature, const uint256& sighash, const CPubKey& aggregate, const Tweaks& tweaks)
{
    const auto output_key{TweakedOutputKey(aggregate, tweaks)};
    // The order of these tests matters: the library reads 64 bytes whatever the vector holds, and
    // the key may be dereferenced only once it is known to exist.
    return signature.size() == 64 && output_key &&
           secp256k1_schnorrsig_verify(secp256k1_context_static, signature.data(), sighash.data(), 32, &*output_key) == 1;
}

/** Everything CombineMuSig2PartialSigs takes, for one honest signing session. */
struct Session {
    // Public fields and value semantics let a test copy an honest session and change one field.
    // Nonces and signatures are stored by key, not by position, so a change to participants leaves
    // the maps as they were. The aggregate is the key before tweaks.
    std::vector<CPubKey> participants;
    CPubKey aggregate;
    Tweaks tweaks;
    uint256 sighash;
    std::map<CPubKey, std::vector<uint8_t>> pubnonces;
    std::map<CPubKey, uint256> partial_sigs;

    std::optional<std::vector<uint8_t>> Combine() const
    {
        return CombineMuSig2PartialSigs(participants, aggregate, tweaks, sighash, pubnonces, partial_sigs);
    }
};

/** Makes keys, nonces and partial signatures with the library alone, on a signing context of the test's own. */
class MuSig2Signing : public ::testing::Test
{
protected:
    // The library's static context cannot do the generator multiplications that key creation,
    // nonce generation and signing need, so each test gets a full one. Parsing and verifying work
    // with either.
    void SetUp() override { m_ctx = secp256k1_context_create(SECP256K1_CONTEXT_NONE); }
    void TearDown() override { secp256k1_context_destroy(m_ctx); }

    static std::array<unsigned char, 32> SecretKey(int signer)
    {
        std::array<unsigned char, 32> key;
        // Signer 0 gets 32 bytes of 0x11, signer 7 gets 0x18. Fixed, distinct, non-zero and below
        // the group order, so keys repeat from run to run and keypair_create accepts them.
        key.fill(static_cast<unsigned char>(0x11 + signer));
        return key;
    }

    secp256k1_keypair KeyPair(int signer) const
    {
        secp256k1_keypair keypair;
        Require(secp256k1_keypair_create(m_ctx, &keypair, SecretKey(signer).data()), "keypair_create");
        return keypair;
    }

    CPubKey PublicKey(int signer) const
    {
        const secp256k1_keypair keypair{KeyPair(signer)};
        secp256k1_pubkey point;
        Require(secp256k1_keypair_pub(m_ctx, &point, &keypair), "keypair_pub");
        return Serialize(point);
    }

    /** One secret nonce per signer from fixed session randomness; round varies it between sessions. */
    secp256k1_musig_pubnonce MakeNonce(MuSig2SecNonce& holder, int signer, unsigned char round, const uint256& sighash,
                                       const secp256k1_musig_keyagg_cache& cache) const
    {
        // The library refuses all-zero randomness. For signer 0 in round 0 the first two bytes are
        // zero, and only the last one keeps the array non-zero. Two sessions of the same signer
        // should differ in round, or their nonces are told apart by the other inputs alone.
        std::array<unsigned char, 32> secrand{};
        secrand[0] = static_cast<unsigned char>(signer);
        secrand[1] = round;
        secrand[31] = 0x5a;
        const auto secret{SecretKey(signer)};
        secp256k1_pubkey point;
        Require(secp256k1_ec_pubkey_create(m_ctx, &point, secret.data()), "ec_pubkey_create");
        secp256k1_musig_pubnonce pubnonce;
        // The secret half is written straight into the holder's locked block; only the public half
        // is returned. The cache has to be tweaked already, because the key it holds is mixed into
        // the nonce.
        Require(secp256k1_musig_nonce_gen(m_ctx, holder.NoncePtr(), &pubnonce, secrand.data(), secret.data(), &point, sighash.data(), &cache, nullptr),
                "nonce_gen");
        return pubnonce;
    }

    /** An honest session of the distinct signers 0..count-1. */
    Session MakeSession(int count, const Tweaks& tweaks, const uint256& sighash, unsigned char round = 0) const
    {
        // The steps follow the protocol: aggregate the keys, tweak the cache, make and aggregate
        // the nonces, then sign. count has to be at least 1, since the library treats an empty key
        // list as an illegal argument.
        Session session;
        session.tweaks = tweaks;
        session.sighash = sighash;
        // Sized up front, so the addresses collected in point_ptrs stay valid through the loop.
        std::vector<secp256k1_pubkey> points(count);
        std::vector<const secp256k1_pubkey*> point_ptrs;
        for (int i = 0; i < count; ++i) {
            session.participants.push_back(PublicKey(i));
            Require(secp256k1_ec_pubkey_parse(secp256k1_context_static, &points[i], session.participants[i].data(), 33), "ec_pubkey_parse");
            point_ptrs.push_back(&points[i]);
        }
        secp256k1_musig_keyagg_cache cache;
        Require(secp256k1_musig_pubkey_agg(m_ctx, nullptr, &cache, point_ptrs.data(), count), "pubkey_agg");
        secp256k1_pubkey aggregate;
        Require(secp256k1_musig_pubkey_get(m_ctx, &aggregate, &cache), "pubkey_get");
        // Stored before the tweaks go in: CombineMuSig2PartialSigs takes the untweaked aggregate
        // and the tweak list separately.
        session.aggregate = Serialize(aggregate);
        for (const auto& [tweak, is_xonly] : tweaks) {
            Require(is_xonly ? secp256k1_musig_pubkey_xonly_tweak_add(m_ctx, nullptr, &cache, tweak.data())
                             : secp256k1_musig_pubkey_ec_tweak_add(m_ctx, nullptr, &cache, tweak.data()),
                    "tweak");
        }

        std::vector<MuSig2SecNonce> holders(count);
        std::vector<secp256k1_musig_pubnonce> pubnonces;
        std::vector<const secp256k1_musig_pubnonce*> pubnonce_ptrs;
        // pubnonce_ptrs points into this vector while it is still growing. Without the reserve, a
        // reallocation would leave the earlier pointers dangling.
        pubnonces.reserve(count);
        for (int i = 0; i < count; ++i) {
            pubnonces.push_back(MakeNonce(holders[i], i, round, sighash, cache));
            pubnonce_ptrs.push_back(&pubnonces.back());
            // A public nonce is two compressed points, 2 x 33 = 66 bytes.
            std::vector<uint8_t> bytes(66);
            Require(secp256k1_musig_pubnonce_serialize(m_ctx, bytes.data(), &pubnonces.back()), "pubnonce_serialize");
            session.pubnonces[session.participants[i]] = bytes;
        }
        secp256k1_musig_aggnonce aggnonce;
        Require(secp256k1_musig_nonce_agg(m_ctx, &aggnonce, pubnonce_ptrs.data(), count), "nonce_agg");
        secp256k1_musig_session state;
        Require(secp256k1_musig_nonce_process(m_ctx, &state, &aggnonce, sighash.data(), &cache), "nonce_process");
        for (int i = 0; i < count; ++i) {
            const secp256k1_keypair keypair{KeyPair(i)};
            secp256k1_musig_partial_sig sig;
            const int signed_ok{secp256k1_musig_partial_sign(m_ctx, &sig, holders[i].NoncePtr(), &keypair, &cache, &state)};
            // Wiped before the result is looked at, so that the nonce is gone even when Require
            // throws.
            holders[i].Wipe();
            Require(signed_ok, "partial_sign");
            uint256 bytes;
            Require(secp256k1_musig_partial_sig_serialize(m_ctx, bytes.data(), &sig), "partial_sig_serialize");
            session.partial_sigs[session.participants[i]] = bytes;
        }
        return session;
    }

    secp256k1_context* m_ctx{nullptr};
};

// Repeated-byte values. Both tweaks are below the group order, so an honest session can use them;
// they differ from each other and from the sighash, so a mix-up would show.
const uint256 SIGHASH{Filled(0x42)};
const uint256 PLAIN_TWEAK{Filled(0x07)};
const uint256 XONLY_TWEAK{Filled(0x2b)};

// --- The secret-nonce holder ---

TEST(MuSig2SecNonce, TakesAZeroedLockedBlockAndWipesItOnRelease)
{
    // Other users of the pool may hold chunks already, so the checks below look at differences
    // from this point, not at absolute numbers.
    const LockedPool::Statistics before{GlobalLockedPool().Stats()};
    MuSig2SecNonce nonce;
    const LockedPool::Statistics taken{GlobalLockedPool().Stats()};
    EXPECT_EQ(taken.chunks_used, before.chunks_used + 1);
    // At least SIZE rather than exactly SIZE, because the pool may round an allocation up.
    EXPECT_GE(taken.used, before.used + MuSig2SecNonce::SIZE);
    ASSERT_TRUE(nonce.IsValid());
    auto* block = nonce.NoncePtr();
    ASSERT_NE(block, nullptr);
    EXPECT_TRUE(AllBytesAre(block, MuSig2SecNonce::SIZE, 0));

    // Non-zero bytes go in first; otherwise the zeros found after Wipe would prove nothing.
    std::memset(block, 0xa5, MuSig2SecNonce::SIZE);
    nonce.Wipe();
    EXPECT_FALSE(nonce.IsValid());
    EXPECT_EQ(nonce.NoncePtr(), nullptr);
    EXPECT_EQ(GlobalLockedPool().Stats().chunks_used, before.chunks_used);
    EXPECT_EQ(GlobalLockedPool().Stats().used, before.used);
    // Pool arenas stay mapped, so the old block can still be read.
    EXPECT_TRUE(AllBytesAre(block, MuSig2SecNonce::SIZE, 0));

    // A second Wipe has to be harmless: the block already went back to the pool, and releasing it
    // again would disturb the pool's accounting.
    nonce.Wipe();
    EXPECT_FALSE(nonce.IsValid());
    EXPECT_EQ(GlobalLockedPool().Stats().used, before.used);
}

TEST(MuSig2SecNonce, MovesTheBlockAndReleasesWhatItOwned)
{
    const size_t chunks_before{GlobalLockedPool().Stats().chunks_used};
    // The addresses outlive the inner scope, so the blocks can be looked at after their holders
    // are gone.
    secp256k1_musig_secnonce* first_block{nullptr};
    secp256k1_musig_secnonce* second_block{nullptr};
    {
        MuSig2SecNonce first;
        first_block = first.NoncePtr();
        std::memset(first_block, 0x11, MuSig2SecNonce::SIZE);

        MuSig2SecNonce moved{std::move(first)};
        EXPECT_EQ(moved.NoncePtr(), first_block);
        EXPECT_TRUE(AllBytesAre(first_block, MuSig2SecNonce::SIZE, 0x11));
        // Still one chunk: the move hands over the block itself, with its bytes, instead of
        // allocating a new one and copying.
        EXPECT_EQ(GlobalLockedPool().Stats().chunks_used, chunks_before + 1);

        MuSig2SecNonce second;
        second_block = second.NoncePtr();
        std::memset(second_block, 0x22, MuSig2SecNonce::SIZE);
        EXPECT_EQ(GlobalLockedPool().Stats().chunks_used, chunks_before + 2);
        // The target owned a block of its own. It has to be zeroed and released before the new one
        // is taken over, which brings the count from two back to one.
        second = std::move(moved);
        EXPECT_EQ(second.NoncePtr(), first_block);
        EXPECT_TRUE(AllBytesAre(second_block, MuSig2SecNonce::SIZE, 0));
        EXPECT_EQ(GlobalLockedPool().Stats().chunks_used, chunks_before + 1);

        // Going through a reference makes this a self-move. An assignment that released its target
        // first would destroy the very nonce it is about to take, so block, contents and validity
        // are all checked afterwards.
        MuSig2SecNonce& alias{second};
        second = std::move(alias);
        EXPECT_TRUE(second.IsValid());
        EXPECT_EQ(second.NoncePtr(), first_block);
        EXPECT_TRUE(AllBytesAre(first_block, MuSig2SecNonce::SIZE, 0x11));

        // A moved-from holder takes a new block by assignment.
        first = MuSig2SecNonce{};
        EXPECT_TRUE(first.IsValid());
        // Two chunks again: the one that second kept and the new one in first. The holder named
        // moved has none.
        EXPECT_EQ(GlobalLockedPool().Stats().chunks_used, chunks_before + 2);
    }
    // Leaving the scope runs the destructors without any Wipe call, and both chunks have to be
    // back. The block that held 0x11 is then zero, so destruction wipes as well as releases.
    EXPECT_EQ(GlobalLockedPool().Stats().chunks_used, chunks_before);
    EXPECT_TRUE(AllBytesAre(first_block, MuSig2SecNonce::SIZE, 0));
}

TEST_F(MuSig2Signing, WipedNonceNeverSignsAgain)
{
    const std::vector<CPubKey> participants{PublicKey(0)};
    secp256k1_musig_keyagg_cache cache;
    const auto aggregate{AggregateMuSig2Keys(participants, cache, std::nullopt)};
    ASSERT_TRUE(aggregate);

    MuSig2SecNonce holder;
    const secp256k1_musig_pubnonce pubnonce{MakeNonce(holder, 0, 0, SIGHASH, cache)};
    // Shows that nonce generation really wrote to the block, so the zeros seen after signing mean
    // something.
    EXPECT_FALSE(AllBytesAre(holder.NoncePtr(), MuSig2SecNonce::SIZE, 0));
    const secp256k1_musig_pubnonce* pubnonce_ptr{&pubnonce};
    secp256k1_musig_aggnonce aggnonce;
    ASSERT_EQ(secp256k1_musig_nonce_agg(m_ctx, &aggnonce, &pubnonce_ptr, 1), 1);
    secp256k1_musig_session session;
    ASSERT_EQ(secp256k1_musig_nonce_process(m_ctx, &session, &aggnonce, SIGHASH.data(), &cache), 1);
    const secp256k1_keypair keypair{KeyPair(0)};

    // The callers' rule: sign only from a valid holder, and wipe it right after, whatever happened.
    secp256k1_musig_partial_sig sig;
    const auto sign_once = [&]() {
        // After Wipe, NoncePtr() is null, and the library answers a null nonce with its
        // illegal-argument handler, which aborts by default. The validity check therefore has to
        // come before the call.
        if (!holder.IsValid()) return false;
        const int ok{secp256k1_musig_partial_sign(m_ctx, &sig, holder.NoncePtr(), &keypair, &cache, &session)};
        EXPECT_TRUE(AllBytesAre(holder.NoncePtr(), MuSig2SecNonce::SIZE, 0)) << "the library zeroes the record it used";
        holder.Wipe();
        return ok == 1;
    };
    ASSERT_TRUE(sign_once());
    EXPECT_FALSE(holder.IsValid());
    EXPECT_EQ(holder.NoncePtr(), nullptr);
    // Returns at the validity check, so sig still holds the signature from the first call, and
    // that one is serialized below.
    EXPECT_FALSE(sign_once());

    uint256 sig_bytes;
    ASSERT_EQ(secp256k1_musig_partial_sig_serialize(m_ctx, sig_bytes.data(), &sig), 1);
    std::vector<uint8_t> nonce_bytes(66);
    ASSERT_EQ(secp256k1_musig_pubnonce_serialize(m_ctx, nonce_bytes.data(), &pubnonce), 1);
    // With one participant, the one partial signature is enough for a full signature. Its
    // verification shows that wiping the holder took nothing away from the result.
    const auto signature{CombineMuSig2PartialSigs(participants, *aggregate, {}, SIGHASH, {{participants[0], nonce_bytes}}, {{participants[0], sig_bytes}})};
    ASSERT_TRUE(signature);
    EXPECT_TRUE(VerifiesUnder(*signature, SIGHASH, *aggregate, {}));
}

// --- Key aggregation ---

TEST_F(MuSig2Signing, AggregatesKeysInListOrderIntoACompressedKey)
{
    const CPubKey a{PublicKey(0)}, b{PublicKey(1)}, c{PublicKey(2)};
    secp256k1_musig_keyagg_cache cache;
    const auto aggregate{AggregateMuSig2Keys({a, b, c}, cache, std::nullopt)};
    ASSERT_TRUE(aggregate);
    EXPECT_EQ(aggregate->size(), 33u);
    EXPECT_TRUE((*aggregate)[0] == 0x02 || (*aggregate)[0] == 0x03);
    // The overload without a cache has to give the same key as the one with it.
    EXPECT_EQ(AggregateMuSig2Keys({a, b, c}), aggregate);
    EXPECT_NE(AggregateMuSig2Keys({b, a, c}), aggregate);
    // One participant is enough.
    const auto single{AggregateMuSig2Keys({a})};
    ASSERT_TRUE(single);
    EXPECT_EQ(single->size(), 33u);
    // Participants given in 65-byte form aggregate to the same point.
    EXPECT_EQ(AggregateMuSig2Keys({Uncompressed(a), b, c}), aggregate);

    // The third argument is the key the caller expects, and nullopt skips that check. The
    // comparison is on the serialized key: the same point in 65-byte form is refused just like a
    // different or an empty key.
    EXPECT_EQ(AggregateMuSig2Keys({a, b, c}, cache, *aggregate), aggregate);
    EXPECT_EQ(AggregateMuSig2Keys({a, b, c}, cache, Uncompressed(*aggregate)), std::nullopt);
    EXPECT_EQ(AggregateMuSig2Keys({a, b, c}, cache, *single), std::nullopt);
    EXPECT_EQ(AggregateMuSig2Keys({a, b, c}, cache, CPubKey{}), std::nullopt);
}

TEST_F(MuSig2Signing, KeyAggregationFailsAtAKeyThatDoesNotParse)
{
    secp256k1_musig_keyagg_cache cache;
    // Never handed to the library: it would stop the process on an empty list.
    EXPECT_FALSE(BuildKeyAggregation({}, cache));
    EXPECT_EQ(AggregateMuSig2Keys({}), std::nullopt);
    EXPECT_EQ(AggregateMuSig2Keys({}, cache, PublicKey(0)), std::nullopt);

    // Each entry fails for a reason of its own, from the prefix byte to the curve equation. The x
    // above the field size is one more than the prime, which ends in FC2F; a parser that reduced
    // it would quietly read x = 1.
    const std::pair<const char*, CPubKey> bad_keys[] = {
        {"first byte 05", KeyFromHex("05" + std::string(64, '1'))},
        {"empty", CPubKey{}},
        {"x not on the curve", KeyFromHex("02" + std::string(62, '0') + "05")},
        {"x above the field size", KeyFromHex("02FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEFFFFFC30")},
        {"65 bytes off the curve", KeyFromHex("04" + std::string(128, '1'))},
    };
    const CPubKey good0{PublicKey(0)}, good1{PublicKey(1)};
    for (const auto& [name, bad] : bad_keys) {
        // Alone, first, in the middle and last: one bad key has to stop the aggregation wherever
        // it stands, even after good keys were already parsed.
        for (const std::vector<CPubKey>& list : {std::vector{bad}, std::vector{bad, good0}, std::vector{good0, bad, good1}, std::vector{good0, good1, bad}}) {
            EXPECT_FALSE(BuildKeyAggregation(list, cache)) << name;
            EXPECT_EQ(AggregateMuSig2Keys(list), std::nullopt) << name;
        }
    }
}

// --- Nonce key ---

TEST(MuSig2NonceKey, HashesLengthPrefixedKeysAndTheSighash)
{
    // Fixtures from contrib/testgen/musig_nonce_key.py.
    const CPubKey aggregate{KeyFromHex("02F9308A019258C31049344F85F89D5229B531C845836F99B08601F113BCE036F9")};
    const CPubKey participant{KeyFromHex("03DFF1D77F2A671C5F36183726DB2341BE58FEAE1DA2DECED843240F7B502BA659")};
    const CPubKey generator_65{KeyFromHex("0479BE667EF9DCBBAC55A06295CE870B07029BFCDB2DCE28D959F2815B16F81798"
                                          "483ADA7726A3C4655DA4FBFC0E1108A8FD17B448A68554199C47D08FFB10D4B8")};
    uint256 sighash;
    // Bytes 00 to 1f in ascending order, so reading the sighash backwards would change the hashes
    // below.
    for (size_t i = 0; i < 32; ++i) sighash.data()[i] = static_cast<unsigned char>(i);

    EXPECT_EQ(ToHexText(MuSig2NonceKey(aggregate, participant, sighash)), "fb10d41db26d7b981b2c1b4682167b028e0ad6e3ce0305af7509c686dc1cc2c8");
    EXPECT_EQ(ToHexText(MuSig2NonceKey(aggregate, generator_65, sighash)), "14962098598e9c2338143a2effaaeca4697df3d4adb6e2fba3fb194d9baa77e0");
    EXPECT_EQ(ToHexText(MuSig2NonceKey(aggregate, CPubKey{}, sighash)), "f185198fc143b2830f3c21cc52a667f15395186e8b0520bfe677a647e9549ef3");
    // A first byte of 05 defines no key length, so this key counts as empty, and the hash equals
    // that of CPubKey{}. Such a key still gets a nonce key and no error.
    EXPECT_EQ(ToHexText(MuSig2NonceKey(aggregate, KeyFromHex("05" + std::string(64, '1')), sighash)),
              "f185198fc143b2830f3c21cc52a667f15395186e8b0520bfe677a647e9549ef3");

    EXPECT_EQ(MuSig2NonceKey(aggregate, participant, sighash), MuSig2NonceKey(aggregate, participant, sighash));
    // Aggregate and participant are both serialized keys, so swapping them is an easy mistake for
    // a caller; the result must not be the same.
    EXPECT_NE(MuSig2NonceKey(participant, aggregate, sighash), MuSig2NonceKey(aggregate, participant, sighash));
    EXPECT_NE(MuSig2NonceKey(aggregate, participant, uint256{}), MuSig2NonceKey(aggregate, participant, sighash));
}

// --- Combining partial signatures ---

TEST_F(MuSig2Signing, CombinesIntoASignatureUnderTheTweakedAggregate)
{
    const std::pair<const char*, Tweaks> tweak_lists[] = {
        {"no tweak", {}},
        {"plain", {{PLAIN_TWEAK, false}}},
        {"x-only", {{XONLY_TWEAK, true}}},
        {"plain then x-only", {{PLAIN_TWEAK, false}, {XONLY_TWEAK, true}}},
    };
    // Three group sizes with four tweak lists give twelve sessions. A single signer is included
    // because there the aggregate nonce and the sum of signatures have only one term.
    for (int count = 1; count <= 3; ++count) {
        for (const auto& [name, tweaks] : tweak_lists) {
            const Session session{MakeSession(count, tweaks, SIGHASH)};
            const auto signature{session.Combine()};
            ASSERT_TRUE(signature) << count << " signers, " << name;
            EXPECT_EQ(signature->size(), 64u);
            EXPECT_TRUE(VerifiesUnder(*signature, SIGHASH, session.aggregate, tweaks)) << count << " signers, " << name;
            // The tweaks change the key signed for.
            if (!tweaks.empty()) {
                // Without this check, a combination that ignored the tweaks on both sides could go
                // unnoticed.
                EXPECT_FALSE(VerifiesUnder(*signature, SIGHASH, session.aggregate, {})) << name;
            }
        }
    }
}

TEST_F(MuSig2Signing, CombiningRefusesEveryFaultyInput)
{
    // The base session carries a tweak, so that the faults can also remove or change one.
    const Session valid{MakeSession(2, {{XONLY_TWEAK, true}}, SIGHASH)};
    ASSERT_TRUE(valid.Combine());
    // Same signers and same tweak, but another sighash and another nonce round. Its nonces and
    // signatures are well formed and fail only because they belong to a different session.
    const Session other_session{MakeSession(2, {{XONLY_TWEAK, true}}, Filled(0x43), 1)};
    const CPubKey first{valid.participants[0]}, second{valid.participants[1]};
    const CPubKey outsider{PublicKey(7)};
    const std::vector<uint8_t> spare_nonce{other_session.pubnonces.at(first)};

    // Each fault changes one thing in its own copy of the valid session. Some break the form, such
    // as a 65-byte nonce, and others leave every value parseable, such as swapped signatures, so
    // that both the early checks and the signature checks are reached.
    const std::pair<const char*, std::function<void(Session&)>> faults[] = {
        {"empty participant list", [](Session& s) { s.participants.clear(); }},
        {"wrong aggregate key", [&](Session& s) { s.aggregate = outsider; }},
        {"aggregate key in 65-byte form", [](Session& s) { s.aggregate = Uncompressed(s.aggregate); }},
        {"invalid aggregate key", [](Session& s) { s.aggregate = CPubKey{}; }},
        {"participant missing from the nonces", [&](Session& s) { s.pubnonces.erase(first); }},
        {"participant missing from the signatures", [&](Session& s) { s.partial_sigs.erase(second); }},
        {"extra nonce entry", [&](Session& s) { s.pubnonces[outsider] = spare_nonce; }},
        {"extra signature entry", [&](Session& s) { s.partial_sigs[outsider] = Filled(1); }},
        {"nonce entry of another key instead", [&](Session& s) {
             // One entry leaves and one comes in, so the map still has two entries for two
             // participants. Comparing sizes alone would not notice it; each participant has to be
             // looked up.
             s.pubnonces.erase(first);
             s.pubnonces[outsider] = spare_nonce;
         }},
        {"participant listed twice", [&](Session& s) { s.participants.push_back(first); }},
        {"participant listed twice, maps filled up", [&](Session& s) {
             // The aggregate is computed again for the doubled list, so it matches, and both maps
             // still have two entries for two list places. Neither the key check nor the counts
             // give the duplicate away.
             s.participants = {first, first};
             s.aggregate = *AggregateMuSig2Keys(s.participants);
         }},
        {"nonce of 65 bytes", [&](Session& s) { s.pubnonces[first].pop_back(); }},
        {"nonce of 67 bytes", [&](Session& s) { s.pubnonces[first].push_back(0); }},
        {"empty nonce", [&](Session& s) { s.pubnonces[first].clear(); }},
        {"66 zero bytes as nonce", [&](Session& s) { s.pubnonces[second].assign(66, 0); }},
        {"nonce from another session", [&](Session& s) { s.pubnonces[second] = other_session.pubnonces.at(second); }},
        {"partial signature of 32 x ff", [&](Session& s) { s.partial_sigs[first] = Filled(0xff); }},
        {"partial signature from another session", [&](Session& s) { s.partial_sigs[second] = other_session.partial_sigs.at(second); }},
        {"partial signature with one bit changed", [&](Session& s) { s.partial_sigs[first].data()[31] ^= 1; }},
        {"partial signatures swapped", [&](Session& s) { std::swap(s.partial_sigs[first], s.partial_sigs[second]); }},
        {"participants in the other order", [&](Session& s) { std::swap(s.participants[0], s.participants[1]); }},
        {"tweak of 32 x ff", [](Session& s) { s.tweaks.emplace_back(Filled(0xff), false); }},
        {"x-only tweak of 32 x ff", [](Session& s) { s.tweaks.emplace(s.tweaks.begin(), Filled(0xff), true); }},
        {"tweak missing", [](Session& s) { s.tweaks.clear(); }},
        {"tweak with one bit changed", [](Session& s) { s.tweaks[0].first.data()[0] ^= 1; }},
        {"another sighash", [](Session& s) { s.sighash = Filled(0x43); }},
    };
    for (const auto& [name, spoil] : faults) {
        // A fresh copy for each fault; otherwise later cases would fail because of earlier damage.
        Session session{valid};
        spoil(session);
        EXPECT_EQ(session.Combine(), std::nullopt) << name;
    }
}

TEST_F(MuSig2Signing, CombiningRefusesADuplicateParticipantEvenWhenEverySignatureChecks)
{
    // Signer 0 listed twice, signing once; an outsider's entries make the counts match. Every
    // library step would accept this, and the result would even verify: the duplicate alone refuses it.
    const CPubKey signer{PublicKey(0)};
    const std::vector<CPubKey> participants{signer, signer};
    secp256k1_musig_keyagg_cache cache;
    const auto aggregate{AggregateMuSig2Keys(participants, cache, std::nullopt)};
    ASSERT_TRUE(aggregate);
    MuSig2SecNonce holder;
    const secp256k1_musig_pubnonce pubnonce{MakeNonce(holder, 0, 0, SIGHASH, cache)};
    // The signer fills both places in the key list, so its nonce enters the sum twice as well.
    const secp256k1_musig_pubnonce* pubnonce_ptrs[] = {&pubnonce, &pubnonce};
    secp256k1_musig_aggnonce aggnonce;
    ASSERT_EQ(secp256k1_musig_nonce_agg(m_ctx, &aggnonce, pubnonce_ptrs, 2), 1);
    secp256k1_musig_session state;
    ASSERT_EQ(secp256k1_musig_nonce_process(m_ctx, &state, &aggnonce, SIGHASH.data(), &cache), 1);
    const secp256k1_keypair keypair{KeyPair(0)};
    secp256k1_musig_partial_sig sig;
    // Signs once. Both places have the same key, nonce and coefficient, so this one partial
    // signature is the right contribution for each of them.
    ASSERT_EQ(secp256k1_musig_partial_sign(m_ctx, &sig, holder.NoncePtr(), &keypair, &cache, &state), 1);
    holder.Wipe();
    secp256k1_pubkey point;
    ASSERT_EQ(secp256k1_keypair_pub(m_ctx, &point, &keypair), 1);
    ASSERT_EQ(secp256k1_musig_partial_sig_verify(m_ctx, &sig, &pubnonce, &point, &cache, &state), 1);

    const secp256k1_musig_partial_sig* sig_ptrs[] = {&sig, &sig};
    std::vector<uint8_t> library_signature(64);
    // Adds the same partial signature twice. That it verifies below shows that a library check of
    // the final signature cannot replace the check for duplicates.
    ASSERT_EQ(secp256k1_musig_partial_sig_agg(m_ctx, library_signature.data(), &state, sig_ptrs, 2), 1);
    ASSERT_TRUE(VerifiesUnder(library_signature, SIGHASH, *aggregate, {}));

    std::vector<uint8_t> nonce_bytes(66);
    ASSERT_EQ(secp256k1_musig_pubnonce_serialize(m_ctx, nonce_bytes.data(), &pubnonce), 1);
    uint256 sig_bytes;
    ASSERT_EQ(secp256k1_musig_partial_sig_serialize(m_ctx, sig_bytes.data(), &sig), 1);
    const CPubKey outsider{PublicKey(5)};
    // Two list places, two nonce entries, two signature entries. The outsider's entries are copies
    // of the signer's, present only to make the counts agree.
    EXPECT_EQ(CombineMuSig2PartialSigs(participants, *aggregate, {}, SIGHASH, {{signer, nonce_bytes}, {outsider, nonce_bytes}},
                                       {{signer, sig_bytes}, {outsider, sig_bytes}}),
              std::nullopt);
}

TEST_F(MuSig2Signing, NoInputStopsTheProcess)
{
    // A fixed seed lets a failing round be repeated with the same build.
    std::mt19937_64 rng{20261217};
    // True for about that share of calls: chance(80) holds when the remainder is 0 to 79.
    const auto chance = [&](unsigned percent) { return rng() % 100 < percent; };
    const auto random_bytes = [&](size_t len) {
        std::vector<uint8_t> out(len);
        for (auto& b : out) b = static_cast<uint8_t>(rng());
        return out;
    };
    const auto random_uint256 = [&]() {
        const std::vector<uint8_t> bytes{random_bytes(32)};
        return uint256{bytes};
    };

    // Honest sessions to start from, so that rounds also reach the late library steps.
    std::vector<Session> honest;
    const Tweaks tweak_choices[] = {{}, {{PLAIN_TWEAK, false}}, {{XONLY_TWEAK, true}}, {{PLAIN_TWEAK, false}, {XONLY_TWEAK, true}}};
    // Session count takes tweak list count - 1, so the four sizes cover no tweak, plain, x-only
    // and both. Passing count as the round gives each session its own nonces.
    for (int count = 1; count <= 4; ++count) {
        honest.push_back(MakeSession(count, tweak_choices[count - 1], SIGHASH, static_cast<unsigned char>(count)));
    }
    // Mixes the honest signers' keys, an outsider, the 65-byte form of a signer's key and keys
    // that do not parse, so that random rounds meet both matching and broken ones.
    std::vector<CPubKey> key_pool{PublicKey(0), PublicKey(1), PublicKey(2), PublicKey(3), PublicKey(8), Uncompressed(PublicKey(1)),
                                  KeyFromHex("05" + std::string(64, '1')), CPubKey{}, KeyFromHex("02" + std::string(62, '0') + "05"),
                                  KeyFromHex("03FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEFFFFFC30")};
    std::vector<std::vector<uint8_t>> nonce_pool;
    std::vector<uint256> sig_pool;
    // Sessions of one to four signers give 1 + 2 + 3 + 4 = 10 nonces and 10 signatures. Drawn from
    // here, an entry parses and gets further than random bytes would.
    for (const Session& s : honest) {
        for (const auto& [key, nonce] : s.pubnonces) nonce_pool.push_back(nonce);
        for (const auto& [key, sig] : s.partial_sigs) sig_pool.push_back(sig);
    }
    const auto random_key = [&]() {
        if (chance(80)) return key_pool[rng() % key_pool.size()];
        const size_t len{chance(50) ? 33u : 65u};
        std::vector<uint8_t> bytes{random_bytes(len)};
        // The first byte falls between 0 and 7, so known prefixes such as 02, 03 and 04 come up
        // often, at times with the wrong length for them.
        bytes[0] = static_cast<uint8_t>(rng() % 8);
        return CPubKey{bytes};
    };

    int combined{0};
    for (int round = 0; round < 2000; ++round) {
        Session s;
        if (chance(50)) {
            s = honest[rng() % honest.size()];
            // The other 30 percent of this half stay untouched: about 0.5 x 0.3 x 2000 = 300
            // rounds that have to combine.
            if (chance(70)) {
                // Spoil one thing at random; the rest stays honest.
                switch (rng() % 7) {
                case 0: s.participants[rng() % s.participants.size()] = random_key(); break;
                // A random key may overwrite an honest entry or add an extra one. Random lengths
                // run from 0 to 70, so they fall on both sides of the expected 66.
                case 1: s.pubnonces[random_key()] = chance(50) ? nonce_pool[rng() % nonce_pool.size()] : random_bytes(rng() % 71); break;
                case 2: s.partial_sigs[random_key()] = chance(50) ? sig_pool[rng() % sig_pool.size()] : random_uint256(); break;
                case 3: s.tweaks.emplace_back(chance(50) ? Filled(0xff) : random_uint256(), chance(50)); break;
                case 4: s.aggregate = random_key(); break;
                case 5: s.participants.push_back(s.participants[rng() % s.participants.size()]); break;
                default: s.sighash = random_uint256(); break;
                }
            }
        } else {
            const size_t count{static_cast<size_t>(rng() % 5)};
            for (size_t i = 0; i < count; ++i) s.participants.push_back(random_key());
            // Half of the time the aggregate fits the list, so that a round is not stopped at the
            // key check each time. A list that does not aggregate, such as an empty one, gets an
            // empty key.
            s.aggregate = chance(50) ? AggregateMuSig2Keys(s.participants).value_or(CPubKey{}) : random_key();
            const size_t tweak_count{static_cast<size_t>(rng() % 3)};
            for (size_t i = 0; i < tweak_count; ++i) s.tweaks.emplace_back(chance(10) ? Filled(0xff) : random_uint256(), chance(50));
            s.sighash = random_uint256();
            const size_t entries{static_cast<size_t>(rng() % 5)};
            for (size_t i = 0; i < entries; ++i) {
                // The test for an empty list also guards the modulo, which would divide by zero
                // without participants.
                const CPubKey owner{chance(70) && !s.participants.empty() ? s.participants[rng() % s.participants.size()] : random_key()};
                s.pubnonces[owner] = chance(40) ? nonce_pool[rng() % nonce_pool.size()] : random_bytes(rng() % 71);
                s.partial_sigs[chance(70) ? owner : random_key()] = chance(40) ? sig_pool[rng() % sig_pool.size()] : random_uint256();
            }
        }
        // Reaching the next line is already part of the test: an illegal argument passed on to the
        // library would abort the process by default. A nullopt is acceptable in any round.
        const auto signature{s.Combine()};
        if (signature) {
            ++combined;
            // Whatever the round did to its inputs, a signature that is returned has to verify for
            // exactly those inputs.
            EXPECT_TRUE(VerifiesUnder(*signature, s.sighash, s.aggregate, s.tweaks)) << "round " << round;
        }
    }
    // Untouched honest sessions combine, so the late steps were reached.
    EXPECT_GT(combined, 0);
}

} // namespace

TEST(MuSig2AggregateXpub, FixedChainCodeAtTheTop)
{
    const CPubKey aggregate{*AggregateMuSig2Keys({KeyFromHex("02" + std::string(64, '7')), KeyFromHex("03" + std::string(63, '8') + "1")})};
    const CExtPubKey extpub{MuSig2AggregateXpub(aggregate)};
    EXPECT_EQ(extpub.chaincode, uint256{HexBytes("868087ca02a6f974c4598924c36b57762d32cb45717167e300622c7167e38965")});
    // Depth 0, a zero fingerprint and child number 0 are what an extended key carries when it has
    // no parent, so derivation from the aggregate starts at the top.
    EXPECT_EQ(extpub.nDepth, 0);
    EXPECT_TRUE(AllBytesAre(extpub.vchFingerprint, 4, 0));
    EXPECT_EQ(extpub.nChild, 0U);
    EXPECT_EQ(extpub.pubkey, aggregate);
}
