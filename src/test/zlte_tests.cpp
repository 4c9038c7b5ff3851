/*
 * Checks the ZLTE envelope, in which content is encrypted once under a content key and that key is
 * wrapped separately for each recipient, through an elliptic-curve secret in version 1 and through
 * that plus an ML-KEM-768 secret in version 2. Fixed recipients, built once and shared by the
 * tests, seal and open envelopes; other tests damage single bytes at computed offsets and expect a
 * specific error text. An envelope is a 6-byte header, one entry per recipient (92 or 1180 bytes),
 * a 33-byte ephemeral key, a 12-byte nonce and the content with its 16-byte tag. The format is
 * also checked from outside, by assembling version 2 by hand and by comparing with a Python
 * script.
 */
#include <zlte.h>

#include <crypto/chacha20poly1305.h>
#include <crypto/common.h>
#include <crypto/hex_base.h>
#include <crypto/mlkem.h>
#include <crypto/sha256.h>
#include <key.h>
#include <pubkey.h>
#include <util/strencodings.h>
#include <util/subprocess.h>

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

/** One node's envelope keys, made from a seed byte so every run uses the same keys. */
struct Recipient {
    CKey key;
    Bytes ek;
    // A full key is 2400 bytes; the decrypt cases below try 2399 and 2401.
    MlKemSecretBytes dk;
    zlte::HybridPubKey hybrid;

    // The private key is the seed byte repeated 32 times. Tests that call the script rebuild it
    // with fill(1) or fill(2), so a change here must be made there too.
    explicit Recipient(unsigned char seed)
    {
        std::array<unsigned char, 32> secret;
        secret.fill(seed);
        key.Set(secret.begin(), secret.end(), /*compressed=*/true);
        std::array<unsigned char, 32> d, z;
        d.fill(seed);
        // Key generation takes two 32-byte inputs. The XOR keeps them different, so a swap of the
        // two would change the key: for seed 1, d is filled with 0x01 and z with 0x5b.
        z.fill(static_cast<unsigned char>(seed ^ 0x5a));
        ML_KEM_768.KeyGen(d, z, ek, dk);
        hybrid = zlte::HybridPubKey{key.GetPubKey(), ek};
    }
    CPubKey Pub() const { return key.GetPubKey(); }
    zlte::EnvelopeResult Open(std::span<const unsigned char> env) const { return zlte::Decrypt(env, key, dk); }
};

// Built on first use and kept, so the references that tests hold stay valid. Index i has seed i +
// 1, four in all. Seeds start at 1 because an all-zero private key is not valid on the curve.
const std::vector<Recipient>& Recipients()
{
    static const std::vector<Recipient> recipients{[] {
        std::vector<Recipient> r;
        for (unsigned char seed = 1; seed <= 4; ++seed) r.emplace_back(seed);
        return r;
    }()};
    return recipients;
}

// Keys come in index order, so entry i of an envelope belongs to Recipients()[i]. There are four
// recipients and no bounds check, so n must not exceed 4.
std::vector<CPubKey> V1Keys(size_t n)
{
    std::vector<CPubKey> keys;
    for (size_t i = 0; i < n; ++i) keys.push_back(Recipients()[i].Pub());
    return keys;
}

std::vector<zlte::HybridPubKey> V2Keys(size_t n)
{
    std::vector<zlte::HybridPubKey> keys;
    for (size_t i = 0; i < n; ++i) keys.push_back(Recipients()[i].hybrid);
    return keys;
}

// The bytes run 1, 8, 15 and so on modulo 256. As 7 is odd, a value comes back only after 256
// bytes, so a shifted or swapped byte shows up in a comparison.
Bytes Plaintext(size_t size)
{
    Bytes out(size);
    for (size_t i = 0; i < size; ++i) out[i] = static_cast<unsigned char>(i * 7 + 1);
    return out;
}

// A success turns into a text that no expected error equals, so a comparison fails with a readable
// message instead of reading an error that is not there.
std::string ErrorOf(const zlte::EnvelopeResult& result)
{
    return result ? std::string{"(success)"} : result.error().original;
}

// Serves for sealed envelopes and for opened plaintexts. It uses EXPECT because ASSERT cannot be
// used in a function that returns a value. A failure is recorded and yields an empty vector, so
// callers that index into the result check its size first.
Bytes Envelope(const zlte::EnvelopeResult& result)
{
    EXPECT_TRUE(result) << ErrorOf(result);
    return result ? *result : Bytes{};
}

uint256 Sha256Of(std::span<const unsigned char> bytes)
{
    uint256 out;
    CSHA256().Write(bytes.data(), bytes.size()).Finalize(out.data());
    return out;
}

// The caller must make sure that 32 bytes follow the offset; nothing is checked here.
Bytes IdAt(const Bytes& env, size_t offset) { return Bytes(env.begin() + offset, env.begin() + offset + 32); }
Bytes ToBytes(const uint256& id) { return Bytes(id.begin(), id.end()); }

/** The script that implements the format again with python3-cryptography; its one line of output. */
std::string RunCrosscheck(const std::vector<std::string>& args)
{
    std::vector<std::string> words{"/usr/bin/python3", std::string{ZELTAR_TEST_DATA_DIR} + "/zlte_crosscheck.py"};
    words.insert(words.end(), args.begin(), args.end());
    subprocess::Popen child{words};
    auto [out, err] = child.communicate();
    // A non-zero exit fails the test with the script's error output as the message. The function
    // still returns what was printed, so the caller's own comparison will usually fail as well.
    EXPECT_EQ(child.wait_for_exit(), 0) << std::string(err.buf.begin(), err.buf.end());
    std::string text(out.buf.begin(), out.buf.end());
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

std::string Hex(std::span<const unsigned char> bytes) { return HexEncode(bytes); }

} // namespace

TEST(ZlteEnvelope, SizesFollowRecipientsAndLength)
{
    const auto& r0{Recipients()[0]};
    const Bytes v1{Envelope(zlte::EncryptV1({}, V1Keys(1)))};
    const Bytes v2{Envelope(zlte::EncryptV2({}, V2Keys(1)))};
    // The smallest version-1 envelope: 6 header + 92 entry + 33 ephemeral key + 12 nonce + 16 tag
    // = 159. Version 2 differs only in its entry: 67 + 1180 = 1247.
    EXPECT_EQ(v1.size(), 159u);
    EXPECT_EQ(v2.size(), 1247u);
    EXPECT_EQ(Envelope(r0.Open(v1)), Bytes{});
    EXPECT_EQ(Envelope(r0.Open(v2)), Bytes{});

    const Bytes plain{Plaintext(100)};
    const Bytes e1{Envelope(zlte::EncryptV1(plain, V1Keys(3)))};
    const Bytes e2{Envelope(zlte::EncryptV2(plain, V2Keys(3)))};
    // Three recipients and 100 bytes give 67 + 276 + 100 = 443 here and 67 + 3540 + 100 = 3707 for
    // version 2. ASSERT stops the test before the offsets below could read past a shorter
    // envelope.
    ASSERT_EQ(e1.size(), 67u + 92 * 3 + 100);
    ASSERT_EQ(e2.size(), 67u + 1180 * 3 + 100);
    for (size_t i = 0; i < 3; ++i) {
        const auto& r{Recipients()[i]};
        EXPECT_EQ(Envelope(r.Open(e1)), plain) << i;
        EXPECT_EQ(Envelope(r.Open(e2)), plain) << i;
        const CPubKey pub{r.Pub()};
        // Each entry starts with the id its recipient searches for. In version 1 it is the SHA-256
        // of the 33-byte public key; in version 2 it covers the whole hybrid key.
        EXPECT_EQ(IdAt(e1, 6 + 92 * i), ToBytes(Sha256Of({pub.data(), pub.size()}))) << i;
        EXPECT_EQ(IdAt(e2, 6 + 1180 * i), ToBytes(zlte::HybridKeyId(r.hybrid))) << i;
    }
    // Header: magic, version, count.
    EXPECT_EQ(Bytes(e1.begin(), e1.begin() + 6), (Bytes{'Z', 'L', 'T', 'E', 1, 3}));
    EXPECT_EQ(Bytes(e2.begin(), e2.begin() + 6), (Bytes{'Z', 'L', 'T', 'E', 2, 3}));
}

TEST(ZlteEnvelope, RecipientListIsCheckedFirst)
{
    EXPECT_EQ(ErrorOf(zlte::EncryptV1({}, {})), "no recipients specified");
    EXPECT_EQ(ErrorOf(zlte::EncryptV2({}, {})), "no recipients specified");

    // The header holds the count in one byte, so 255 is the largest list. The same key is
    // repeated, which also shows that duplicates are accepted and get an entry each.
    std::vector<CPubKey> v1(255, Recipients()[0].Pub());
    std::vector<zlte::HybridPubKey> v2(255, Recipients()[0].hybrid);
    const Bytes plain{Plaintext(5)};
    const Bytes e1{Envelope(zlte::EncryptV1(plain, v1))};
    const Bytes e2{Envelope(zlte::EncryptV2(plain, v2))};
    EXPECT_EQ(e1.size(), 67u + 92 * 255 + 5);
    EXPECT_EQ(e2.size(), 67u + 1180 * 255 + 5);
    EXPECT_EQ(Envelope(Recipients()[0].Open(e2)), plain);
    // The count is checked before the keys: the 256th key is invalid, yet the count is reported.
    v1.emplace_back();
    v2.push_back(zlte::HybridPubKey{});
    EXPECT_EQ(ErrorOf(zlte::EncryptV1(plain, v1)), "too many recipients (max 255)");
    EXPECT_EQ(ErrorOf(zlte::EncryptV2(plain, v2)), "too many recipients (max 255)");

    std::array<unsigned char, 33> off_curve{};
    off_curve[0] = 0x02; // x = 0 is not on the curve
    // The sound key comes first, so one bad key anywhere in the list has to reject the whole call.
    const std::vector<CPubKey> bad_v1{Recipients()[0].Pub(), CPubKey{off_curve}};
    EXPECT_EQ(ErrorOf(zlte::EncryptV1(plain, bad_v1)), "invalid recipient pubkey");
    EXPECT_EQ(ErrorOf(zlte::EncryptV1(plain, {CPubKey{}})), "invalid recipient pubkey");

    // The first 12-bit value of the encapsulation key set to q = 3329 (0xD01).
    zlte::HybridPubKey bad_ek{Recipients()[1].hybrid};
    // Two 12-bit values share three bytes. The first takes all of byte 0 (0x01) and the low half
    // of byte 1 (0xD); the high half of byte 1 belongs to the second value and is kept. Values
    // must stay below 3329, so this is the smallest one refused.
    bad_ek.encaps_key[0] = 0x01;
    bad_ek.encaps_key[1] = static_cast<unsigned char>((bad_ek.encaps_key[1] & 0xF0) | 0x0D);
    EXPECT_EQ(ErrorOf(zlte::EncryptV2(plain, {Recipients()[0].hybrid, bad_ek})), "invalid recipient hybrid pubkey");
    zlte::HybridPubKey bad_pub{Recipients()[1].hybrid};
    bad_pub.pubkey = CPubKey{off_curve};
    // A bad curve key and a bad encapsulation key give the same text, so the caller cannot tell
    // from it which half was wrong.
    EXPECT_EQ(ErrorOf(zlte::EncryptV2(plain, {bad_pub})), "invalid recipient hybrid pubkey");
}

TEST(ZlteEnvelope, DecryptErrorsInCheckOrder)
{
    const auto& me{Recipients()[0]};
    const Bytes plain{Plaintext(40)};
    const Bytes v1{Envelope(zlte::EncryptV1(plain, V1Keys(3)))};
    const Bytes v2{Envelope(zlte::EncryptV2(plain, V2Keys(3)))};
    const Bytes v2_others{Envelope(zlte::EncryptV2(plain, {Recipients()[1].hybrid, Recipients()[2].hybrid}))};
    const Bytes v1_others{Envelope(zlte::EncryptV1(plain, {Recipients()[1].Pub()}))};

    // The envelope is taken by value, here and in flip, so each case damages its own copy and v1
    // and v2 stay intact for the next one.
    const auto with = [](Bytes env, size_t offset, unsigned char value) {
        env[offset] = value;
        return env;
    };
    const auto flip = [](Bytes env, size_t offset) {
        env[offset] ^= 0x01;
        return env;
    };
    Bytes bad_dk_hash(me.dk.begin(), me.dk.end());
    // In the standard layout the secret vector (1152 bytes) and the encapsulation key (1184) come
    // first, which puts the hash at 2336. The length stays 2400, so the key passes the size check
    // and fails later.
    bad_dk_hash[2336] ^= 0x01; // the stored hash of the encapsulation key

    const Bytes dk(me.dk.begin(), me.dk.end());
    // 67 + 3540 - 1 = 3606 bytes, one less than three entries with empty content need. The count
    // byte still says three.
    const Bytes v2_short(v2.begin(), v2.begin() + 67 + 1180 * 3 - 1);
    Bytes v2_n0{'Z', 'L', 'T', 'E', 2, 0};
    // Long enough to get past the minimum size of 1247, so the zero count is what gets it refused.
    v2_n0.resize(2000);
    Bytes v1_short{'Z', 'L', 'T', 'E', 1};
    // One byte below the smallest version-1 envelope of 159.
    v1_short.resize(158);
    const Bytes v1_truncated(v1.begin(), v1.begin() + 67 + 92 * 3 - 1);
    // Where the ephemeral key starts, after the header and three entries: 282 in version 1 and
    // 3546 in version 2. The nonce follows 33 bytes on and the content 45 bytes on.
    const size_t tail1{6 + 92 * 3}, tail2{6 + 1180 * 3};

    struct Case {
        const char* name;
        Bytes env;
        Bytes dk;
        const char* error;
    };
    // The offsets pick the part to damage. In a version-2 entry the nonce starts at 1120 and the
    // wrapped key at 1132, after the 32-byte id and the 1088-byte ciphertext; in version 1 the
    // wrapped key starts at 44. A flip in either part of the first entry stops the content key
    // from unwrapping, while tail2 + 45 + 3 is the fourth content byte and is noticed only after
    // the unwrapping has worked.
    const std::vector<Case> cases{
        {"4 bytes", {'Z', 'L', 'T', 'E'}, dk, "not a ZLTE blob"},
        {"wrong magic", with(v2, 0, 'X'), dk, "not a ZLTE blob"},
        {"version 0", with(v2, 4, 0), dk, "unsupported ZLTE version"},
        {"version 3", with(v2, 4, 3), dk, "unsupported ZLTE version"},
        {"no decapsulation key", v2, {}, "ZLTE v2 needs the ML-KEM-768 decapsulation key"},
        {"short decapsulation key", v2, Bytes(2399), "ZLTE v2 needs the ML-KEM-768 decapsulation key"},
        {"long decapsulation key", v2, Bytes(2401), "ZLTE v2 needs the ML-KEM-768 decapsulation key"},
        {"header only", {'Z', 'L', 'T', 'E', 2}, dk, "blob too short"},
        {"v2 no entries", v2_n0, dk, "blob truncated"},
        {"v2 one byte short", v2_short, dk, "blob truncated"},
        {"v2 ephemeral prefix 04", with(v2, tail2, 0x04), dk, "invalid pubE"},
        {"v2 ephemeral off curve", [&] { Bytes e{v2}; std::fill(e.begin() + tail2 + 1, e.begin() + tail2 + 33, 0); e[tail2] = 2; return e; }(), dk, "invalid pubE"},
        {"v2 not a recipient", v2_others, dk, "not a recipient of this blob"},
        {"altered stored hash", v2, bad_dk_hash, "invalid ML-KEM input"},
        {"v2 wrapped key flipped", flip(v2, 6 + 1132 + 5), dk, "DEK authentication failed"},
        {"v2 wrap nonce flipped", flip(v2, 6 + 1120), dk, "DEK authentication failed"},
        {"v2 content flipped", flip(v2, tail2 + 45 + 3), dk, "content authentication failed"},
        {"v1 158 bytes", v1_short, dk, "blob too short"},
        {"v1 one byte short", v1_truncated, dk, "blob truncated"},
        {"v1 ephemeral prefix 04", with(v1, tail1, 0x04), dk, "invalid pubE"},
        {"v1 not a recipient", v1_others, dk, "not a recipient of this blob"},
        {"v1 wrapped key flipped", flip(v1, 6 + 44), dk, "DEK authentication failed"},
        {"v1 content flipped", flip(v1, v1.size() - 1), dk, "content authentication failed"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ErrorOf(zlte::Decrypt(c.env, me.key, c.dk)), c.error) << c.name;
    }
    EXPECT_EQ(ErrorOf(zlte::Decrypt(v1, CKey{}, dk)), "invalid private key");
    // The private key is checked before the blob: even an empty blob reports the key.
    EXPECT_EQ(ErrorOf(zlte::Decrypt({}, CKey{}, {})), "invalid private key");
    EXPECT_EQ(ErrorOf(zlte::DecryptV1(v1, CKey{})), "invalid private key");
    // Version 2 is known to Decrypt but not to this function, which takes version 1 alone.
    EXPECT_EQ(ErrorOf(zlte::DecryptV1(with(v1, 4, 2), me.key)), "unsupported ZLTE version");
    EXPECT_EQ(ErrorOf(zlte::DecryptV1(with(v1, 0, 'X'), me.key)), "not a ZLTE blob");

    // A damaged entry fails only its own recipient.
    for (const bool v2_env : {false, true}) {
        // Hits the wrapped key in the second entry, at 6 + 1180 + 1132 = 2318 or 6 + 92 + 44 =
        // 142. The others can still open the envelope because each entry carries its own wrapped
        // copy of the content key, and the content's tag does not cover the entries.
        const Bytes damaged{v2_env ? flip(v2, 6 + 1180 + 1132) : flip(v1, 6 + 92 + 44)};
        EXPECT_EQ(Envelope(Recipients()[0].Open(damaged)), plain);
        EXPECT_EQ(ErrorOf(Recipients()[1].Open(damaged)), "DEK authentication failed");
        EXPECT_EQ(Envelope(Recipients()[2].Open(damaged)), plain);
    }
}

namespace {

/** A version-2 envelope built from the public pieces, as another implementation would. Each entry
 *  names one recipient; the content carries the header as associated data when header_aad is set. */
Bytes AssembleV2(const std::vector<const Recipient*>& recipients, const Bytes& plain, bool header_aad)
{
    // One ephemeral key serves every entry and is stored once, after them.
    CKey ephemeral;
    ephemeral.MakeNewKey(true);
    const CPubKey eph_pub{ephemeral.GetPubKey()};
    std::array<unsigned char, 32> dek;
    // The content key, the same for each recipient. It can be fixed because these envelopes only
    // have to be openable, not secret.
    dek.fill(0x42);
    Bytes env{'Z', 'L', 'T', 'E', 2, static_cast<unsigned char>(recipients.size())};
    for (const Recipient* r : recipients) {
        const uint256 id{zlte::HybridKeyId(r->hybrid)};
        std::array<unsigned char, 32> ecdh, kem, m;
        // The random input of the encapsulation, fixed so that the ciphertext depends on the
        // recipient's key alone. The call fills kem with the shared secret and ct with its
        // 1088-byte ciphertext.
        m.fill(0x33);
        EXPECT_TRUE(zlte::Ecdh(ephemeral, r->Pub(), ecdh));
        Bytes ct;
        ML_KEM_768.Encaps(r->ek, m, kem, ct);
        std::array<unsigned char, 32> wrap_key;
        std::array<unsigned char, 12> wrap_nonce;
        // Mixes both shared secrets with the ephemeral key, the id and the ciphertext, so an
        // entry's wrapping key is tied to that entry and cannot open another.
        zlte::DeriveWrapV2(ecdh, kem, eph_pub, id, ct, wrap_key, wrap_nonce);
        Bytes wrapped(48);
        // The cipher takes its 12-byte nonce as a 32-bit and a 64-bit number. Reading both as
        // little-endian keeps the bytes in the order in which they are stored in the envelope. The
        // output is 32 key bytes plus a 16-byte tag, hence the 48 above.
        AEADChaCha20Poly1305{std::as_bytes(std::span{wrap_key})}.Encrypt(
            std::as_bytes(std::span{dek}), {}, {}, {ReadLE32(wrap_nonce.data()), ReadLE64(wrap_nonce.data() + 4)},
            std::as_writable_bytes(std::span{wrapped}));
        env.insert(env.end(), id.begin(), id.end());
        env.insert(env.end(), ct.begin(), ct.end());
        // The nonce is stored although the recipient could derive it again. It has to match: the
        // flipped-nonce case above fails to unwrap.
        env.insert(env.end(), wrap_nonce.begin(), wrap_nonce.end());
        env.insert(env.end(), wrapped.begin(), wrapped.end());
    }
    // Magic, version and count are the associated data of the content. They are copied out because
    // the inserts below may move the vector's storage.
    const Bytes header(env.begin(), env.begin() + 6);
    env.insert(env.end(), eph_pub.begin(), eph_pub.end());
    const std::array<unsigned char, 12> nonce{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    env.insert(env.end(), nonce.begin(), nonce.end());
    Bytes content(plain.size() + 16);
    AEADChaCha20Poly1305{std::as_bytes(std::span{dek})}.Encrypt(
        std::as_bytes(std::span{plain}), {}, header_aad ? std::as_bytes(std::span{header}) : std::span<const std::byte>{},
        {ReadLE32(nonce.data()), ReadLE64(nonce.data() + 4)}, std::as_writable_bytes(std::span{content}));
    env.insert(env.end(), content.begin(), content.end());
    return env;
}

} // namespace

TEST(ZlteEnvelope, OpensAnEnvelopeAssembledFromThePieces)
{
    const auto& me{Recipients()[0]};
    const Bytes plain{Plaintext(33)};
    // The opener is second in the list, so the search by id has to pass over a foreign entry.
    EXPECT_EQ(Envelope(me.Open(AssembleV2({&Recipients()[1], &me}, plain, true))), plain);
    // The content key unwraps as usual here; only the missing associated data makes the content's
    // tag fail. This shows that the header is authenticated and that its count or version cannot
    // be changed unnoticed.
    EXPECT_EQ(ErrorOf(me.Open(AssembleV2({&me}, plain, false))), "content authentication failed");

    // Named twice, the first entry corrupted: the second, sound entry is never tried.
    Bytes twice{AssembleV2({&me, &me}, plain, true)};
    EXPECT_EQ(Envelope(me.Open(twice)), plain);
    twice[6 + 1132] ^= 0x80;
    EXPECT_EQ(ErrorOf(me.Open(twice)), "DEK authentication failed");
}

// IsEnvelope looks at the first five bytes: the magic and a version of 1 or 2. It says nothing
// about whether the rest can be opened, as the accepted blob with a zero count shows.
TEST(ZlteEnvelope, IsEnvelopeAndHybridKeyForms)
{
    const auto is = [](Bytes b) { return zlte::IsEnvelope(b); };
    EXPECT_FALSE(is({}));
    EXPECT_FALSE(is({'Z', 'L', 'T', 'E'}));
    EXPECT_FALSE(is({'Z', 'L', 'T', 'E', 0}));
    EXPECT_FALSE(is({'Z', 'L', 'T', 'E', 3, 1}));
    EXPECT_FALSE(is({'Z', 'L', 'T', 'X', 1}));
    EXPECT_TRUE(is({'Z', 'L', 'T', 'E', 1}));
    EXPECT_TRUE(is({'Z', 'L', 'T', 'E', 2}));
    EXPECT_TRUE(is({'Z', 'L', 'T', 'E', 2, 0, 9, 9}));

    const auto& r{Recipients()[2]};
    const Bytes serialised{zlte::SerializeHybridPubKey(r.hybrid)};
    // 33 bytes of compressed curve key, then 1184 bytes of encapsulation key.
    ASSERT_EQ(serialised.size(), 1217u);
    const auto parsed{zlte::ParseHybridPubKey(serialised)};
    ASSERT_TRUE(parsed);
    EXPECT_EQ(zlte::SerializeHybridPubKey(*parsed), serialised);
    EXPECT_EQ(zlte::HybridKeyId(*parsed), Sha256Of(serialised));

    Bytes long_key{serialised};
    long_key.push_back(0);
    Bytes prefix04{serialised};
    prefix04[0] = 0x04;
    Bytes off_curve{serialised};
    std::fill(off_curve.begin() + 1, off_curve.begin() + 33, 0);
    Bytes big_value{serialised}; // the last 12-bit value of the key's vector set to 0xFFF
    // The vector is 768 values of 12 bits, 1152 bytes, and starts after the 33-byte curve key. Its
    // last value fills the final byte and the high half of the byte before. Together with q_value
    // this shows that the range check covers both ends of the vector.
    big_value[33 + 1151] = 0xFF;
    big_value[33 + 1150] |= 0xF0;
    Bytes q_value{serialised}; // the first 12-bit value set to q = 3329
    q_value[33] = 0x01;
    q_value[34] = static_cast<unsigned char>((q_value[34] & 0xF0) | 0x0D);
    // The first two fail by length (1216 and 1218 bytes). The other four have the right length, so
    // only a look at their contents can refuse them.
    for (const Bytes& bad : {Bytes(serialised.begin(), serialised.end() - 1), long_key, prefix04, off_curve, big_value, q_value}) {
        EXPECT_FALSE(zlte::ParseHybridPubKey(bad)) << bad.size();
    }
}

TEST(ZlteEnvelope, EcdhAndWrapInfo)
{
    const auto& a{Recipients()[0]};
    const auto& b{Recipients()[1]};
    std::array<unsigned char, 32> ab, ba;
    ASSERT_TRUE(zlte::Ecdh(a.key, b.Pub(), ab));
    ASSERT_TRUE(zlte::Ecdh(b.key, a.Pub(), ba));
    EXPECT_EQ(ab, ba);
    std::array<unsigned char, 32> secret_a;
    // Rebuilds the private key of Recipients()[0], whose seed is 1, as the script needs the raw
    // bytes.
    secret_a.fill(1);
    EXPECT_EQ(RunCrosscheck({"ecdh", Hex(secret_a), Hex({b.Pub().data(), b.Pub().size()})}), Hex(ab));

    std::array<unsigned char, 33> off_curve{};
    off_curve[0] = 0x03;
    std::array<unsigned char, 32> out;
    // Bad peer keys are reported through the return value, so callers must check it before they
    // use the output.
    EXPECT_FALSE(zlte::Ecdh(a.key, CPubKey{off_curve}, out));
    EXPECT_FALSE(zlte::Ecdh(a.key, CPubKey{}, out));

    const uint256 id{Sha256Of(std::array<unsigned char, 1>{7})};
    const CPubKey pub{b.Pub()};
    const std::string info{zlte::WrapInfoV1(pub, id)};
    // 33 key bytes followed by 32 id bytes, with no separator or length. The string holds raw
    // bytes and may contain zeros, so it must be handled by size and not as C text.
    ASSERT_EQ(info.size(), 65u);
    EXPECT_EQ(info, std::string(pub.begin(), pub.end()) + std::string(id.begin(), id.end()));
}

// Sealing is random, so two envelopes cannot be compared byte for byte. Instead each side opens
// what the other sealed, and only the version-2 derivation, which has no randomness, is compared
// directly.
TEST(ZlteEnvelope, AgreesWithAnIndependentImplementation)
{
    const auto& r{Recipients()[1]};
    std::array<unsigned char, 32> secret;
    // Matches seed 2, the private key of Recipients()[1]. That recipient has the second of the
    // three entries below, so the script has to search for it.
    secret.fill(2);
    const Bytes plain{Plaintext(77)};

    // Ours to theirs.
    const Bytes ours{Envelope(zlte::EncryptV1(plain, V1Keys(3)))};
    EXPECT_EQ(RunCrosscheck({"open-v1", Hex(secret), Hex(ours)}), Hex(plain));

    // Theirs to ours.
    const CPubKey pub{r.Pub()};
    const Bytes theirs{ParseHex(RunCrosscheck({"seal-v1", Hex({pub.data(), pub.size()}), Hex(plain)}))};
    ASSERT_EQ(theirs.size(), 67u + 92 + plain.size());
    EXPECT_EQ(Envelope(r.Open(theirs)), plain);

    // The version-2 derivation on fixed inputs.
    std::array<unsigned char, 32> ecdh, kem;
    ecdh.fill(0x11);
    kem.fill(0x22);
    const uint256 id{zlte::HybridKeyId(r.hybrid)};
    // Not a real ciphertext, just 1088 bytes counting up modulo 256; the derivation only needs its
    // bytes. The recipient's own public key likewise fills the place of the ephemeral key.
    Bytes ct(1088);
    for (size_t i = 0; i < ct.size(); ++i) ct[i] = static_cast<unsigned char>(i);
    std::array<unsigned char, 32> key;
    std::array<unsigned char, 12> nonce;
    zlte::DeriveWrapV2(ecdh, kem, pub, id, ct, key, nonce);
    EXPECT_EQ(RunCrosscheck({"wrap-v2", Hex(ecdh), Hex(kem), Hex({pub.data(), pub.size()}), Hex(id), Hex(ct)}),
              Hex(key) + " " + Hex(nonce));
}

// Sealing the same plaintext twice for the same keys must not repeat the ephemeral key, the nonce
// or the ciphertext. A repeated content key and nonce would let two contents be compared or
// combined.
TEST(ZlteEnvelope, EachEnvelopeDrawsFreshSecrets)
{
    const Bytes plain{Plaintext(64)};
    for (const bool v2 : {false, true}) {
        const Bytes a{Envelope(v2 ? zlte::EncryptV2(plain, V2Keys(2)) : zlte::EncryptV1(plain, V1Keys(2)))};
        const Bytes b{Envelope(v2 ? zlte::EncryptV2(plain, V2Keys(2)) : zlte::EncryptV1(plain, V1Keys(2)))};
        ASSERT_EQ(a.size(), b.size());
        // Past the header and two entries: 6 + 2360 = 2366 in version 2 and 6 + 184 = 190 in
        // version 1. The content then starts 45 bytes on and is 64 + 16 = 80 bytes long.
        const size_t tail{6 + (v2 ? 1180u : 92u) * 2};
        const auto part = [](const Bytes& e, size_t from, size_t len) { return Bytes(e.begin() + from, e.begin() + from + len); };
        EXPECT_NE(part(a, tail, 33), part(b, tail, 33)) << "ephemeral key";
        EXPECT_NE(part(a, tail + 33, 12), part(b, tail + 33, 12)) << "nonce";
        EXPECT_NE(part(a, tail + 45, plain.size() + 16), part(b, tail + 45, plain.size() + 16)) << "ciphertext";
        // The same id leads each entry in both.
        EXPECT_EQ(part(a, 6, 32), part(b, 6, 32));
    }
}
