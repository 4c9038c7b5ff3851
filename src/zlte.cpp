/*
 * Seals one plaintext for up to 255 recipients and opens it again with the key of one of them. A
 * random content key encrypts the plaintext once and is then wrapped for each recipient under a
 * key derived from ECDH with one ephemeral key; version 2 mixes in an ML-KEM-768 shared secret. An
 * envelope runs: header, recipient entries, ephemeral public key, content nonce, ciphertext with
 * tag. Opening finds the reader's entry by key hash, repeats the derivation, unwraps the content
 * key and decrypts. Both directions use the same derivation functions, so changing those affects
 * envelopes already written.
 */
#include <zlte.h>

#include <crypto/chacha20poly1305.h>
#include <crypto/common.h>
#include <crypto/hkdf_sha256_32.h>
#include <crypto/mlkem.h>
#include <crypto/sha256.h>
#include <random.h>
#include <support/allocators/secure.h>
#include <support/cleanse.h>
#include <util/check.h>

#include <secp256k1.h>
#include <secp256k1_ecdh.h>

#include <algorithm>
#include <array>
#include <cstring>

namespace zlte {
namespace {

// Fills bytes 0 to 3 of an envelope; the version follows at 4 and the recipient count at 5.
constexpr unsigned char MAGIC[4]{'Z', 'L', 'T', 'E'};
constexpr size_t KEY_SIZE{32};
// The 32 key bytes plus the 16-byte Poly1305 tag, 48 in all.
constexpr size_t WRAPPED_KEY_SIZE{KEY_SIZE + AEADChaCha20Poly1305::EXPANSION};

/** Every secret one call handles, in one block of locked memory that is wiped when released,
 *  so each return path leaves nothing behind. */
struct CallSecrets {
    std::array<unsigned char, KEY_SIZE> content_key;
    std::array<unsigned char, 32> ecdh_secret;
    std::array<unsigned char, 32> kem_secret;
    std::array<unsigned char, 32> kem_random;
    std::array<unsigned char, KEY_SIZE> wrap_key;
    // Encryption stores the derived nonce in the entry. Decryption replaces the derived one with
    // the stored one before it unwraps.
    std::array<unsigned char, NONCE_SIZE> wrap_nonce;
};

EnvelopeResult Fail(const char* text) { return util::Error{UntranslatedText(text)}; }

ChaCha20Nonce ToNonce(std::span<const unsigned char> bytes)
{
    // Reads 12 bytes, the first 4 and the next 8, each little-endian: 01 00 00 00 02 00 00 00 00
    // 00 00 00 gives the pair 1 and 2. The span must hold that many.
    return {ReadLE32(bytes.data()), ReadLE64(bytes.data() + 4)};
}

std::span<const std::byte> Bytes(std::span<const unsigned char> s) { return std::as_bytes(s); }
std::span<std::byte> WritableBytes(std::span<unsigned char> s) { return std::as_writable_bytes(s); }

// The output must have room for the plaintext and the 16-byte tag, so a 32-byte content key fills
// 48 bytes. The empty second argument of Encrypt is an unused further piece of plaintext.
void Seal(std::span<const unsigned char> key, std::span<const unsigned char> nonce,
          std::span<const unsigned char> plain, std::span<const unsigned char> aad, std::span<unsigned char> out)
{
    AEADChaCha20Poly1305 aead{Bytes(key)};
    aead.Encrypt(Bytes(plain), {}, Bytes(aad), ToNonce(nonce), WritableBytes(out));
}

// False when the tag does not match, be it for a wrong key, nonce or aad or for altered bytes. The
// output is 16 bytes shorter than the input and must not be used after a failure.
bool Open(std::span<const unsigned char> key, std::span<const unsigned char> nonce,
          std::span<const unsigned char> cipher, std::span<const unsigned char> aad, std::span<unsigned char> out)
{
    AEADChaCha20Poly1305 aead{Bytes(key)};
    return aead.Decrypt(Bytes(cipher), Bytes(aad), ToNonce(nonce), WritableBytes(out), {});
}

// Hashes a followed by b as one message, so a key held in two pieces gets the same id as its
// serialized form.
uint256 Sha256(std::span<const unsigned char> a, std::span<const unsigned char> b = {})
{
    uint256 out;
    CSHA256().Write(a.data(), a.size()).Write(b.data(), b.size()).Finalize(out.data());
    return out;
}

// Taken over the serialized bytes, so the compressed and uncompressed forms of one key have
// different ids.
uint256 PubKeyId(const CPubKey& key) { return Sha256({key.data(), key.size()}); }

// Rules out the uncompressed prefix 0x04, whose keys are 65 bytes long and would not fit the
// 33-byte field.
bool IsCompressedPrefix(unsigned char b) { return b == 0x02 || b == 0x03; }

/** The ephemeral key stored at offset, or nothing when it is not a valid compressed key. */
std::optional<CPubKey> ReadEphemeral(std::span<const unsigned char> envelope, size_t offset)
{
    // Callers check the envelope's length against its recipient count first, so this range lies
    // inside it.
    const auto bytes{envelope.subspan(offset, CPubKey::COMPRESSED_SIZE)};
    if (!IsCompressedPrefix(bytes[0])) return std::nullopt;
    CPubKey key{bytes};
    if (!key.IsFullyValid()) return std::nullopt;
    return key;
}

/** The offset of the first entry whose id is id, or nothing. */
std::optional<size_t> FindEntry(std::span<const unsigned char> envelope, size_t n, size_t entry_size, const uint256& id)
{
    for (size_t i = 0; i < n; ++i) {
        // Entries are equally long and start with their 32-byte id, so entry 2 begins at
        // HEADER_SIZE + 2 * entry_size. If a recipient was listed twice, the first entry is used.
        const size_t offset{HEADER_SIZE + i * entry_size};
        if (std::memcmp(envelope.data() + offset, id.data(), id.size()) == 0) return offset;
    }
    return std::nullopt;
}

/** The error text for a recipient list, checked before anything is drawn. */
template <typename Recipient, typename IsValid>
std::optional<const char*> CheckRecipients(const std::vector<Recipient>& recipients, IsValid is_valid, const char* invalid_text)
{
    if (recipients.empty()) return "no recipients specified";
    // The count is stored in a single byte, where 256 would turn into 0.
    if (recipients.size() > MAX_RECIPIENTS) return "too many recipients (max 255)";
    for (const auto& r : recipients) {
        if (!is_valid(r)) return invalid_text;
    }
    return std::nullopt;
}

/** The zero-filled envelope with its header, ephemeral key and content nonce, and the content key. */
struct EnvelopeDraft {
    // One ephemeral key serves the whole envelope. The wrap keys still differ between recipients,
    // because the shared secret and the id in the derivation do.
    CKey ephemeral;
    CPubKey ephemeral_pub;
    secure_unique_ptr<CallSecrets> secrets{make_secure_unique<CallSecrets>()};
    std::vector<unsigned char> out;
    size_t tail; // offset of the ephemeral key

    // Expects a recipient list that has passed CheckRecipients, since n is narrowed to one byte.
    // Entries are left zero for the caller to fill, and the content part for Finish.
    EnvelopeDraft(unsigned char version, size_t n, size_t entry_size, size_t plain_size)
    {
        ephemeral.MakeNewKey(/*compressed=*/true);
        ephemeral_pub = ephemeral.GetPubKey();
        FillStrongRandomBytes(std::span{secrets->content_key});
        tail = HEADER_SIZE + n * entry_size;
        // Sized once for the finished envelope, so later steps write in place at fixed offsets and
        // nothing is reallocated under their spans.
        out.assign(FIXED_OVERHEAD + n * entry_size + plain_size, 0);
        std::copy(std::begin(MAGIC), std::end(MAGIC), out.begin());
        out[4] = version;
        out[5] = static_cast<unsigned char>(n);
        std::copy(ephemeral_pub.begin(), ephemeral_pub.end(), out.begin() + tail);
        // The nonce is stored in the clear right after the ephemeral key, where Finish and
        // OpenContent read it.
        FillRandomBytes(std::span{out}.subspan(tail + CPubKey::COMPRESSED_SIZE, NONCE_SIZE));
    }

    /** Writes the wrapped content key and its nonce at offset from the derived wrap key. */
    void WrapContentKey(size_t offset)
    {
        // The nonce goes in front of the wrapped key: NONCE_SIZE bytes, then 48. The caller must
        // have derived the wrap key and nonce for this very recipient.
        std::copy(secrets->wrap_nonce.begin(), secrets->wrap_nonce.end(), out.begin() + offset);
        Seal(secrets->wrap_key, secrets->wrap_nonce, secrets->content_key, {},
             std::span{out}.subspan(offset + NONCE_SIZE, WRAPPED_KEY_SIZE));
    }

    // The last step, to be called once: it moves the buffer out and leaves the draft without one.
    // The flag must equal the one OpenContent is given for the same version, or the content tag
    // will not match.
    std::vector<unsigned char> Finish(std::span<const unsigned char> plaintext, bool header_as_aad)
    {
        const std::span<const unsigned char> env{out};
        const auto nonce{env.subspan(tail + CPubKey::COMPRESSED_SIZE, NONCE_SIZE)};
        const auto aad{header_as_aad ? env.first(HEADER_SIZE) : std::span<const unsigned char>{}};
        // The sealed part starts behind the nonce, so the nonce and header being read are not
        // overwritten. It must be exactly as long as the plaintext plus tag.
        Seal(secrets->content_key, nonce, plaintext, aad, std::span{out}.subspan(tail + CPubKey::COMPRESSED_SIZE + NONCE_SIZE));
        return std::move(out);
    }
};

/** The content key from the entry's wrapped key, then the plaintext from the content part. */
EnvelopeResult OpenContent(std::span<const unsigned char> envelope, size_t wrapped_offset, size_t tail,
                           CallSecrets& secrets, bool header_as_aad)
{
    const auto wrapped{envelope.subspan(wrapped_offset, WRAPPED_KEY_SIZE)};
    // The content key is written only into the locked block. A failure here means that the derived
    // wrap key or the entry's bytes do not fit, and the content is not tried.
    if (!Open(secrets.wrap_key, secrets.wrap_nonce, wrapped, {}, secrets.content_key)) {
        return Fail("DEK authentication failed");
    }
    const auto nonce{envelope.subspan(tail + CPubKey::COMPRESSED_SIZE, NONCE_SIZE)};
    const auto cipher{envelope.subspan(tail + CPubKey::COMPRESSED_SIZE + NONCE_SIZE)};
    const auto aad{header_as_aad ? envelope.first(HEADER_SIZE) : std::span<const unsigned char>{}};
    // Without the tag: 116 bytes of ciphertext give 100 of plaintext. The callers' length checks
    // keep the subtraction from wrapping below zero.
    std::vector<unsigned char> plain(cipher.size() - AEADChaCha20Poly1305::EXPANSION);
    if (!Open(secrets.content_key, nonce, cipher, aad, plain)) return Fail("content authentication failed");
    return plain;
}

bool HasMagic(std::span<const unsigned char> bytes)
{
    // The size test comes first, because std::equal would read four bytes whatever the span's
    // length.
    return bytes.size() >= sizeof(MAGIC) && std::equal(std::begin(MAGIC), std::end(MAGIC), bytes.begin());
}

} // namespace

// Replaces the default hash of secp256k1_ecdh, so the shared secret is the raw X coordinate and
// the hashing is left to HKDF. Returning 1 reports success to the library.
int EcdhCopyX(unsigned char* output, const unsigned char* x32, const unsigned char* /*y32*/, void* /*data*/)
{
    std::memcpy(output, x32, 32);
    return 1;
}

// The signing context must exist before the first call, or the assertion stops the process. False
// means an invalid key on either side or a failed multiplication, and the output must then not be
// used.
bool Ecdh(const CKey& key, const CPubKey& pubkey, std::span<unsigned char, 32> out)
{
    Assert(secp256k1_context_sign != nullptr);
    if (!key.IsValid() || !pubkey.IsValid()) return false;
    secp256k1_pubkey parsed;
    if (!secp256k1_ec_pubkey_parse(secp256k1_context_sign, &parsed, pubkey.data(), pubkey.size())) return false;
    return secp256k1_ecdh(secp256k1_context_sign, out.data(), &parsed,
                          reinterpret_cast<const unsigned char*>(key.data()), EcdhCopyX, nullptr) == 1;
}

// Raw bytes, not text: 33 of the ephemeral key and 32 of the id make 65. Built from ranges, the
// string keeps zero bytes, so its length must come from size().
std::string WrapInfoV1(const CPubKey& ephemeral, const uint256& id)
{
    std::string info(ephemeral.begin(), ephemeral.end());
    info.append(id.begin(), id.end());
    return info;
}

namespace {
// Runs HKDF twice over the same input and info. Only the salts differ, which is what makes the key
// and the nonce independent of each other.
void DeriveWrap(std::span<const unsigned char> ikm, const std::string& info, const char* key_salt, const char* nonce_salt,
                std::span<unsigned char, 32> wrap_key, std::span<unsigned char, NONCE_SIZE> wrap_nonce)
{
    HkdfSha256L32{ikm.data(), ikm.size(), key_salt}.Expand32(info, wrap_key.data());
    std::array<unsigned char, 32> nonce_out;
    HkdfSha256L32{ikm.data(), ikm.size(), nonce_salt}.Expand32(info, nonce_out.data());
    std::copy_n(nonce_out.begin(), NONCE_SIZE, wrap_nonce.begin());
    // HKDF yields 32 bytes and the nonce takes the first NONCE_SIZE. This buffer lies on the
    // stack, outside the locked block, so it is wiped by hand.
    WipeMemory(nonce_out.data(), nonce_out.size());
}
} // namespace

void DeriveWrapV1(std::span<const unsigned char, 32> secret, const std::string& info,
                  std::span<unsigned char, 32> wrap_key, std::span<unsigned char, NONCE_SIZE> wrap_nonce)
{
    // The salts are part of the format. With another key salt existing entries no longer unwrap;
    // the nonce salt matters only when sealing, as opening takes the nonce from the entry.
    DeriveWrap(secret, info, "zeltar-ipfs-wrap-v1", "zeltar-ipfs-nonce-v1", wrap_key, wrap_nonce);
}

void DeriveWrapV2(std::span<const unsigned char, 32> ecdh_secret, std::span<const unsigned char, 32> kem_secret,
                  const CPubKey& ephemeral, const uint256& id, std::span<const unsigned char> kem_ciphertext,
                  std::span<unsigned char, 32> wrap_key, std::span<unsigned char, NONCE_SIZE> wrap_nonce)
{
    std::array<unsigned char, 64> ikm;
    // The order is fixed: ECDH secret in bytes 0 to 31, ML-KEM secret in 32 to 63. Swapping them
    // gives a different wrap key.
    std::copy(ecdh_secret.begin(), ecdh_secret.end(), ikm.begin());
    std::copy(kem_secret.begin(), kem_secret.end(), ikm.begin() + 32);
    std::string info{WrapInfoV1(ephemeral, id)};
    const uint256 ct_hash{Sha256(kem_ciphertext)};
    // Ties the wrap key to this exact ciphertext and lengthens the info from 65 to 97 bytes.
    info.append(ct_hash.begin(), ct_hash.end());
    DeriveWrap(ikm, info, "zeltar-zlte-v2-wrap", "zeltar-zlte-v2-nonce", wrap_key, wrap_nonce);
    WipeMemory(ikm.data(), ikm.size());
}

// A quick look at the first five bytes. True does not promise that the envelope is complete or can
// be opened.
bool IsEnvelope(std::span<const unsigned char> bytes)
{
    return bytes.size() > 4 && HasMagic(bytes) && (bytes[4] == 1 || bytes[4] == 2);
}

std::optional<HybridPubKey> ParseHybridPubKey(std::span<const unsigned char> bytes)
{
    // The exact size is tested first, so the prefix byte exists and the two parts below split
    // without remainder.
    if (bytes.size() != HYBRID_PUBKEY_SIZE || !IsCompressedPrefix(bytes[0])) return std::nullopt;
    CPubKey pubkey{bytes.first(CPubKey::COMPRESSED_SIZE)};
    if (!pubkey.IsFullyValid()) return std::nullopt;
    const auto ek{bytes.subspan(CPubKey::COMPRESSED_SIZE)};
    // Refusing a malformed encapsulation key here lets callers treat a parsed key as usable for
    // encryption.
    if (!ML_KEM_768.CheckEncapsKey(ek)) return std::nullopt;
    return HybridPubKey{pubkey, {ek.begin(), ek.end()}};
}

std::vector<unsigned char> SerializeHybridPubKey(const HybridPubKey& key)
{
    std::vector<unsigned char> out(key.pubkey.begin(), key.pubkey.end());
    out.insert(out.end(), key.encaps_key.begin(), key.encaps_key.end());
    return out;
}

// Must match the id that Decrypt computes from the private side, where the encapsulation key is
// taken out of the decapsulation key.
uint256 HybridKeyId(const HybridPubKey& key)
{
    return Sha256({key.pubkey.data(), key.pubkey.size()}, key.encaps_key);
}

EnvelopeResult EncryptV1(std::span<const unsigned char> plaintext, const std::vector<CPubKey>& recipients)
{
    // Runs before the draft exists, so a bad list costs no randomness, and one invalid key refuses
    // the whole envelope.
    if (auto error{CheckRecipients(recipients, [](const CPubKey& k) { return k.IsFullyValid(); }, "invalid recipient pubkey")}) {
        return Fail(*error);
    }
    EnvelopeDraft draft{1, recipients.size(), ENTRY_SIZE_V1, plaintext.size()};
    CallSecrets& s{*draft.secrets};
    for (size_t i = 0; i < recipients.size(); ++i) {
        const size_t offset{HEADER_SIZE + i * ENTRY_SIZE_V1};
        const uint256 id{PubKeyId(recipients[i])};
        if (!Ecdh(draft.ephemeral, recipients[i], s.ecdh_secret)) return Fail("ECDH failed for recipient");
        DeriveWrapV1(s.ecdh_secret, WrapInfoV1(draft.ephemeral_pub, id), s.wrap_key, s.wrap_nonce);
        // Wiped as soon as the wrap key is derived, so the secret does not linger while the other
        // recipients are handled.
        WipeMemory(s.ecdh_secret.data(), s.ecdh_secret.size());
        std::copy(id.begin(), id.end(), draft.out.begin() + offset);
        // The entry is the 32-byte id, then nonce and wrapped key: 32 + 12 + 48 = 92 bytes. A
        // recipient listed twice gets two identical entries.
        draft.WrapContentKey(offset + 32);
        WipeMemory(s.wrap_key.data(), s.wrap_key.size());
    }
    return draft.Finish(plaintext, /*header_as_aad=*/false);
}

EnvelopeResult EncryptV2(std::span<const unsigned char> plaintext, const std::vector<HybridPubKey>& recipients)
{
    const auto valid{[](const HybridPubKey& k) { return k.pubkey.IsFullyValid() && ML_KEM_768.CheckEncapsKey(k.encaps_key); }};
    if (auto error{CheckRecipients(recipients, valid, "invalid recipient hybrid pubkey")}) return Fail(*error);
    EnvelopeDraft draft{2, recipients.size(), ENTRY_SIZE_V2, plaintext.size()};
    CallSecrets& s{*draft.secrets};
    std::vector<unsigned char> kem_ct;
    kem_ct.reserve(KEM_CIPHERTEXT_SIZE);
    for (size_t i = 0; i < recipients.size(); ++i) {
        const size_t offset{HEADER_SIZE + i * ENTRY_SIZE_V2};
        const uint256 id{HybridKeyId(recipients[i])};
        if (!Ecdh(draft.ephemeral, recipients[i].pubkey, s.ecdh_secret)) return Fail("ECDH failed for recipient");
        // Fresh randomness for each recipient, so even a key listed twice gets different
        // ciphertexts and wrap keys.
        FillStrongRandomBytes(std::span{s.kem_random});
        ML_KEM_768.Encaps(recipients[i].encaps_key, s.kem_random, s.kem_secret, kem_ct);
        WipeMemory(s.kem_random.data(), s.kem_random.size());
        // Has to follow both Ecdh and Encaps, since it takes both secrets and the new ciphertext.
        DeriveWrapV2(s.ecdh_secret, s.kem_secret, draft.ephemeral_pub, id, kem_ct, s.wrap_key, s.wrap_nonce);
        WipeMemory(s.ecdh_secret.data(), s.ecdh_secret.size());
        WipeMemory(s.kem_secret.data(), s.kem_secret.size());
        std::copy(id.begin(), id.end(), draft.out.begin() + offset);
        std::copy(kem_ct.begin(), kem_ct.end(), draft.out.begin() + offset + 32);
        // The ML-KEM ciphertext sits between the id and the nonce, so the nonce starts 32 +
        // KEM_CIPHERTEXT_SIZE into the entry.
        draft.WrapContentKey(offset + 32 + KEM_CIPHERTEXT_SIZE);
        WipeMemory(s.wrap_key.data(), s.wrap_key.size());
    }
    return draft.Finish(plaintext, /*header_as_aad=*/true);
}

// Can be called directly as well as through Decrypt, so it repeats the key, magic and version
// checks.
EnvelopeResult DecryptV1(std::span<const unsigned char> envelope, const CKey& key)
{
    if (!key.IsValid()) return Fail("invalid private key");
    // Room for one entry is required before anything is indexed, which covers the version and
    // count bytes read below.
    if (envelope.size() < FIXED_OVERHEAD + ENTRY_SIZE_V1) return Fail("blob too short");
    if (!HasMagic(envelope)) return Fail("not a ZLTE blob");
    if (envelope[4] != 1) return Fail("unsupported ZLTE version");
    const size_t n{envelope[5]};
    // The count comes from the envelope itself. Once this holds, the entries and the parts behind
    // them lie within the bytes given. A count of 0 passes and ends as "not a recipient".
    if (envelope.size() < FIXED_OVERHEAD + ENTRY_SIZE_V1 * n) return Fail("blob truncated");
    const uint256 own_id{PubKeyId(key.GetPubKey())};
    const size_t tail{HEADER_SIZE + ENTRY_SIZE_V1 * n};
    const auto ephemeral{ReadEphemeral(envelope, tail)};
    if (!ephemeral) return Fail("invalid pubE");
    const auto entry{FindEntry(envelope, n, ENTRY_SIZE_V1, own_id)};
    if (!entry) return Fail("not a recipient of this blob");
    const auto secrets{make_secure_unique<CallSecrets>()};
    CallSecrets& s{*secrets};
    if (!Ecdh(key, *ephemeral, s.ecdh_secret)) return Fail("ECDH failed");
    DeriveWrapV1(s.ecdh_secret, WrapInfoV1(*ephemeral, own_id), s.wrap_key, s.wrap_nonce);
    WipeMemory(s.ecdh_secret.data(), s.ecdh_secret.size());
    // Must come after DeriveWrapV1, which writes the same field; in the reverse order the stored
    // nonce would be lost.
    std::copy_n(envelope.begin() + *entry + 32, NONCE_SIZE, s.wrap_nonce.begin());
    return OpenContent(envelope, *entry + 32 + NONCE_SIZE, tail, s, /*header_as_aad=*/false);
}

EnvelopeResult Decrypt(std::span<const unsigned char> envelope, const CKey& key, std::span<const unsigned char> decaps_key)
{
    if (!key.IsValid()) return Fail("invalid private key");
    if (envelope.size() <= 4 || !HasMagic(envelope)) return Fail("not a ZLTE blob");
    if (envelope[4] == 1) return DecryptV1(envelope, key);
    if (envelope[4] != 2) return Fail("unsupported ZLTE version");
    // Tested before the remaining length checks, so a reader without this key gets this answer
    // even for a cut-off version 2 envelope.
    if (decaps_key.size() != DECAPS_KEY_SIZE) return Fail("ZLTE v2 needs the ML-KEM-768 decapsulation key");
    // Five bytes hold a version but no count, so byte 5 must not be read yet.
    if (envelope.size() == 5) return Fail("blob too short");
    const size_t n{envelope[5]};
    if (n == 0 || envelope.size() < FIXED_OVERHEAD + ENTRY_SIZE_V2 * n) return Fail("blob truncated");
    // An ML-KEM decapsulation key contains its encapsulation key, so the reader's id needs no
    // separate public key.
    const auto ek{decaps_key.subspan(DECAPS_EK_OFFSET, ENCAPS_KEY_SIZE)};
    const CPubKey own_pub{key.GetPubKey()};
    const uint256 own_id{Sha256({own_pub.data(), own_pub.size()}, ek)};
    const size_t tail{HEADER_SIZE + ENTRY_SIZE_V2 * n};
    const auto ephemeral{ReadEphemeral(envelope, tail)};
    if (!ephemeral) return Fail("invalid pubE");
    const auto entry{FindEntry(envelope, n, ENTRY_SIZE_V2, own_id)};
    if (!entry) return Fail("not a recipient of this blob");
    const auto kem_ct{envelope.subspan(*entry + 32, KEM_CIPHERTEXT_SIZE)};
    // Decaps stops the process on malformed input, so this check must come first.
    if (!ML_KEM_768.CheckDecapsInput(decaps_key, kem_ct)) return Fail("invalid ML-KEM input");
    const auto secrets{make_secure_unique<CallSecrets>()};
    CallSecrets& s{*secrets};
    if (!Ecdh(key, *ephemeral, s.ecdh_secret)) return Fail("ECDH failed");
    {
        auto kem_secret{ML_KEM_768.Decaps(decaps_key, kem_ct)};
        // Decaps returns its secret by value, so it is copied into the locked block and the
        // temporary wiped at once.
        s.kem_secret = kem_secret;
        WipeMemory(kem_secret.data(), kem_secret.size());
    }
    DeriveWrapV2(s.ecdh_secret, s.kem_secret, *ephemeral, own_id, kem_ct, s.wrap_key, s.wrap_nonce);
    WipeMemory(s.ecdh_secret.data(), s.ecdh_secret.size());
    WipeMemory(s.kem_secret.data(), s.kem_secret.size());
    const size_t wrap_offset{*entry + 32 + KEM_CIPHERTEXT_SIZE};
    // As in version 1, the stored nonce replaces the derived one and so has to be copied after the
    // derivation.
    std::copy_n(envelope.begin() + wrap_offset, NONCE_SIZE, s.wrap_nonce.begin());
    return OpenContent(envelope, wrap_offset + NONCE_SIZE, tail, s, /*header_as_aad=*/true);
}

} // namespace zlte
