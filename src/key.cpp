/*
 * Turns 32-byte secrets into public keys, signatures, child keys and MuSig2 shares by calling
 * libsecp256k1, and owns the process-wide context for that work. ECC_Start must run before a key
 * signs or computes its public key, since SignContext asserts on a null pointer; parsing,
 * serialising and verifying use the library's static context instead. The ECDSA overloads meet in
 * SignDer, while CKey::SignSchnorr goes through a temporary KeyPair that holds the tweaked secret.
 * Extended keys pair a CKey with a chain code and build on CKey::Derive. An unusable secret shows
 * as empty keydata; broken preconditions mostly hit Assert.
 */
#include <key.h>

#include <crypto/common.h>
#include <crypto/hmac_sha512.h>
#include <hash.h>
#include <key_der.h>
#include <musig.h>
#include <random.h>
#include <support/cleanse.h>
#include <util/check.h>

#include <secp256k1_ellswift.h>
#include <secp256k1_extrakeys.h>
#include <secp256k1_musig.h>
#include <secp256k1_recovery.h>
#include <secp256k1_schnorrsig.h>

#include <algorithm>
#include <cstring>

// Written by ECC_Start and ECC_Stop and read through SignContext. It is a plain pointer with no
// lock, so starting and stopping must not overlap with work that uses keys.
secp256k1_context* secp256k1_context_sign = nullptr;

namespace {
const unsigned char* Secret(const std::byte* data) { return reinterpret_cast<const unsigned char*>(data); }

/** The signing context, which must exist: using a key outside ECC_Start..ECC_Stop is a programming error. */
const secp256k1_context* SignContext()
{
    const secp256k1_context* const ctx = secp256k1_context_sign;
    Assert(ctx != nullptr);
    return ctx;
}

using DerivationOutput = std::array<unsigned char, 64>;
} // namespace

bool SigHasLowR(const secp256k1_ecdsa_signature* sig)
{
    unsigned char compact[64];
    // The compact form is R then S, 32 big-endian bytes each, so byte 0 is the top byte of R: 0x7f
    // passes, while 0x80 would cost DER a 33rd byte to keep the integer positive.
    secp256k1_ecdsa_signature_serialize_compact(secp256k1_context_static, compact, sig);
    return compact[0] < 0x80;
}

CKey& CKey::operator=(const CKey& other)
{
    // Each key owns its own locked buffer, so the bytes are copied and an existing buffer is
    // reused. The flag is copied even from an empty key, which keeps the two equal under
    // operator==.
    if (this != &other) {
        if (other.keydata) {
            MakeKeyData();
            *keydata = *other.keydata;
        } else {
            ClearKeyData();
        }
        fCompressed = other.fCompressed;
    }
    return *this;
}

bool operator==(const CKey& a, const CKey& b)
{
    // Two empty keys with the same flag are equal; the size test keeps memcmp away from their null
    // data pointers.
    return a.fCompressed == b.fCompressed && a.size() == b.size() && (a.size() == 0 || std::memcmp(a.data(), b.data(), a.size()) == 0);
}

bool CKey::Check(const unsigned char* vch)
{
    // The static context is enough here, so Set can validate a secret before ECC_Start.
    return secp256k1_ec_seckey_verify(secp256k1_context_static, vch);
}

void CKey::MakeNewKey(bool compressed)
{
    MakeKeyData();
    // Draws again until the bytes are a valid secret, rather than reducing them, which keeps the
    // choice uniform. Nearly all 256-bit values are below the group order, so a second round is
    // extremely rare.
    do {
        FillStrongRandomBytes(*keydata);
    } while (!Check(keydata->data()));
    fCompressed = compressed;
}

CKey GenerateRandomKey(bool compressed)
{
    CKey key;
    key.MakeNewKey(compressed);
    return key;
}

CPrivKey CKey::GetPrivKey() const
{
    Assert(keydata);
    // The buffer starts at the larger, uncompressed length; the export reports the real length
    // through seckeylen and the vector shrinks to it.
    CPrivKey seckey(SIZE);
    size_t seckeylen = SIZE;
    const bool ret = ExportSecretKeyDer(SignContext(), seckey.data(), &seckeylen, keydata->data(), fCompressed);
    Assert(ret);
    seckey.resize(seckeylen);
    return seckey;
}

CPubKey CKey::GetPubKey() const
{
    Assert(keydata);
    secp256k1_pubkey pubkey;
    const bool ret = secp256k1_ec_pubkey_create(SignContext(), &pubkey, keydata->data());
    Assert(ret);
    unsigned char bytes[CPubKey::SIZE];
    // clen goes in as the room available and comes back as the bytes written, 33 or 65. The assert
    // ties it to the form chosen by fCompressed.
    size_t clen = fCompressed ? CPubKey::COMPRESSED_SIZE : CPubKey::SIZE;
    const size_t expected = clen;
    secp256k1_ec_pubkey_serialize(secp256k1_context_static, bytes, &clen, &pubkey, fCompressed ? SECP256K1_EC_COMPRESSED : SECP256K1_EC_UNCOMPRESSED);
    Assert(clen == expected);
    CPubKey result{std::span<const unsigned char>{bytes, clen}};
    Assert(result.IsValid());
    return result;
}

bool CKey::Sign(const uint256& hash, std::vector<unsigned char>& sig, bool grind, uint32_t test_case) const
{
    // The empty key is passed on by address, not as null, so SignDer still verifies the signature;
    // with no usable key given, it does so against the computed one.
    return Sign(hash, sig, grind, test_case, CPubKey{});
}

bool CKey::SignVerifiedByCaller(const uint256& hash, std::vector<unsigned char>& sig, bool grind) const
{
    return SignDer(hash, sig, grind, 0, nullptr);
}

bool CKey::Sign(const uint256& hash, std::vector<unsigned char>& sig, bool grind, uint32_t test_case, const CPubKey& known_pubkey) const
{
    return SignDer(hash, sig, grind, test_case, &known_pubkey);
}

bool CKey::SignDer(const uint256& hash, std::vector<unsigned char>& sig, bool grind, uint32_t test_case, const CPubKey* known_pubkey) const
{
    if (!keydata) return false;
    const secp256k1_context* const ctx = SignContext();
    sig.resize(CPubKey::SIGNATURE_SIZE);
    unsigned char extra_entropy[32] = {};
    // Little-endian into the first four bytes: a test_case of 258 gives 02 01 00 00 and then 28
    // zeros.
    WriteLE32(extra_entropy, test_case);
    secp256k1_ecdsa_signature parsed;
    uint32_t counter = 0;
    // With a null last argument the RFC 6979 nonce depends on the key and hash alone, so signing
    // the same hash again gives the same signature. When grinding, the first attempt is this plain
    // one and test_case has no effect.
    int ret = secp256k1_ecdsa_sign(ctx, &parsed, hash.begin(), keydata->data(), secp256k1_nonce_function_rfc6979,
                                   (!grind && test_case) ? extra_entropy : nullptr);
    // No bound: each attempt has about even odds of a low R.
    while (ret && grind && !SigHasLowR(&parsed)) {
        // The counter replaces whatever test_case left there and starts at 1, so the first retry
        // uses 01 00 00 00. Retries follow a fixed sequence, which keeps ground signatures
        // repeatable too.
        WriteLE32(extra_entropy, ++counter);
        ret = secp256k1_ecdsa_sign(ctx, &parsed, hash.begin(), keydata->data(), secp256k1_nonce_function_rfc6979, extra_entropy);
    }
    Assert(ret);
    // sig was sized for the longest DER signature; sig_len carries that room in and the true
    // length out.
    size_t sig_len = sig.size();
    secp256k1_ecdsa_signature_serialize_der(secp256k1_context_static, sig.data(), &sig_len, &parsed);
    sig.resize(sig_len);
    // A fault in the signer must never leave with a signature that does not verify; a caller that
    // checks every signature itself makes that check.
    if (!known_pubkey) return true;
    secp256k1_pubkey pubkey;
    // The form and validity tests come first, before the costly parse and verification. A key that
    // fails here does not fail the call: control falls through to the computed public key, which
    // decides.
    if (known_pubkey->IsCompressed() == fCompressed && known_pubkey->IsValid() &&
        secp256k1_ec_pubkey_parse(secp256k1_context_static, &pubkey, known_pubkey->data(), known_pubkey->size()) &&
        secp256k1_ecdsa_verify(secp256k1_context_static, &parsed, hash.begin(), &pubkey)) {
        return true;
    }
    ret = secp256k1_ec_pubkey_create(ctx, &pubkey, keydata->data());
    Assert(ret);
    // The public key now comes from the secret itself, so a mismatch can only mean a faulty
    // computation, and the program stops instead of returning false.
    ret = secp256k1_ecdsa_verify(secp256k1_context_static, &parsed, hash.begin(), &pubkey);
    Assert(ret);
    return true;
}

bool CKey::SignCompact(const uint256& hash, std::vector<unsigned char>& sig) const
{
    if (!keydata) return false;
    const secp256k1_context* const ctx = SignContext();
    sig.resize(CPubKey::COMPACT_SIGNATURE_SIZE);
    int rec = -1;
    secp256k1_ecdsa_recoverable_signature rsig;
    // No grinding here: R and S are stored at fixed width, so a low R would save nothing.
    int ret = secp256k1_ecdsa_sign_recoverable(ctx, &rsig, hash.begin(), keydata->data(), secp256k1_nonce_function_rfc6979, nullptr);
    Assert(ret);
    ret = secp256k1_ecdsa_recoverable_signature_serialize_compact(secp256k1_context_static, &sig[1], &rec, &rsig);
    Assert(ret);
    Assert(rec != -1);
    // The header carries both the recovery id (0 to 3) and the key form: id 1 gives 27 + 1 + 4 =
    // 32 for a compressed key and 28 for an uncompressed one.
    sig[0] = static_cast<unsigned char>(27 + rec + (fCompressed ? 4 : 0));
    secp256k1_pubkey pubkey;
    secp256k1_pubkey recovered;
    ret = secp256k1_ec_pubkey_create(ctx, &pubkey, keydata->data());
    Assert(ret);
    // Recovering the key from the signature tests the recovery id along with R and S, since a
    // wrong id would yield a different point. The comparison returns 0 for equal keys.
    ret = secp256k1_ecdsa_recover(secp256k1_context_static, &recovered, &rsig, hash.begin());
    Assert(ret);
    ret = secp256k1_ec_pubkey_cmp(secp256k1_context_static, &pubkey, &recovered);
    Assert(ret == 0);
    return true;
}

bool CKey::VerifyPubKey(const CPubKey& pubkey) const
{
    if (pubkey.IsCompressed() != fCompressed) return false;
    static constexpr char PREFIX[] = "Zeltar key verification\n";
    unsigned char message[32];
    static_assert(sizeof(PREFIX) - 1 == 24);
    std::memcpy(message, PREFIX, 24);
    // The fixed 24-byte prefix plus 8 random bytes fill the 32-byte message, so every check signs
    // a fresh hash.
    FillRandomBytes(std::span{message + 24, 8});
    const uint256 hash = Hash(std::span<const unsigned char>{message, sizeof(message)});
    std::vector<unsigned char> sig;
    Sign(hash, sig);
    return pubkey.Verify(hash, sig);
}

bool CKey::Load(const CPrivKey& privkey, const CPubKey& pubkey, bool skip_check)
{
    MakeKeyData();
    // The parser writes straight into keydata, so a failed parse must clear it; otherwise the key
    // would count as valid while holding bytes that were never accepted.
    if (!ParsePrivateKeyDer(secp256k1_context_static, keydata->data(), privkey.data(), privkey.size())) {
        ClearKeyData();
        return false;
    }
    fCompressed = pubkey.IsCompressed();
    if (skip_check) return true;
    return VerifyPubKey(pubkey);
}

bool CKey::SignSchnorr(const uint256& hash, std::span<unsigned char> sig, const uint256* merkle_root, const uint256& aux) const
{
    return ComputeKeyPair(merkle_root).SignSchnorr(hash, sig, aux);
}

KeyPair CKey::ComputeKeyPair(const uint256* merkle_root) const
{
    return KeyPair(*this, merkle_root);
}

bool CKey::Derive(CKey& child, ChainCode& child_chain, unsigned int child_number, const ChainCode& chain) const
{
    Assert(IsValid());
    // A hardened step hashes the secret itself.
    return Derive(child, child_chain, child_number, chain, (child_number >> 31) == 0 ? GetPubKey() : CPubKey{});
}

bool CKey::Derive(CKey& child, ChainCode& child_chain, unsigned int child_number, const ChainCode& chain, const CPubKey& pubkey) const
{
    Assert(IsValid());
    Assert(IsCompressed());
    // The 64 bytes split into the tweak for the secret (first half) and the child's chain code
    // (second half). With the parent secret the tweak gives the child secret, hence locked memory.
    const secure_unique_ptr<DerivationOutput> out = make_secure_unique<DerivationOutput>();
    // The top bit of the number marks a hardened step: 5 takes the first branch, 0x80000005 the
    // second. Only the first can be repeated from the public key alone.
    if ((child_number >> 31) == 0) {
        Assert(pubkey.size() == CPubKey::COMPRESSED_SIZE);
        ChildDerivationHash(chain, child_number, pubkey[0], pubkey.begin() + 1, out->data());
    } else {
        Assert(size() == 32);
        // The 0 stands where a public key has its prefix byte, so both kinds of step hash 33 bytes
        // of key data.
        ChildDerivationHash(chain, child_number, 0, keydata->data(), out->data());
    }
    // Written after the hash is finished, so child_chain may be the same object as chain. It is
    // overwritten even if the tweak below fails.
    std::memcpy(child_chain.begin(), out->data() + 32, 32);
    // Deriving in place keeps the parent's secret as the base of the tweak.
    if (&child != this) child.Set(begin(), end(), true);
    // The child secret is parent plus tweak modulo the group order. This fails if the tweak is not
    // below the order or the sum is zero, and the child is then left empty.
    if (!secp256k1_ec_seckey_tweak_add(secp256k1_context_static, child.keydata->data(), out->data())) {
        child.ClearKeyData();
        return false;
    }
    return true;
}

EllSwiftPubKey CKey::EllSwiftCreate(std::span<const std::byte> entropy) const
{
    Assert(keydata);
    Assert(entropy.size() == 32);
    std::array<std::byte, EllSwiftPubKey::SIZE> encoding;
    const int success = secp256k1_ellswift_create(SignContext(), reinterpret_cast<unsigned char*>(encoding.data()), keydata->data(),
                                                  reinterpret_cast<const unsigned char*>(entropy.data()));
    Assert(success);
    return EllSwiftPubKey{encoding};
}

ECDHSecret CKey::ComputeEllSwiftECDHSecret(const EllSwiftPubKey& their_ellswift, const EllSwiftPubKey& our_ellswift, bool initiating) const
{
    Assert(keydata);
    ECDHSecret output;
    const auto* const ours = reinterpret_cast<const unsigned char*>(our_ellswift.data());
    const auto* const theirs = reinterpret_cast<const unsigned char*>(their_ellswift.data());
    // The initiator's encoding goes first on both sides, because the hash covers the encodings in
    // order. The party number, 0 or 1, tells the library which of the two belongs to our secret.
    const int success = secp256k1_ellswift_xdh(secp256k1_context_static, reinterpret_cast<unsigned char*>(output.data()),
                                               initiating ? ours : theirs, initiating ? theirs : ours, keydata->data(),
                                               initiating ? 0 : 1, secp256k1_ellswift_xdh_hash_function_bip324, nullptr);
    Assert(success);
    return output;
}

std::vector<uint8_t> CKey::CreateMuSig2Nonce(MuSig2SecNonce& secnonce, const uint256& sighash, const CPubKey& aggregate_pubkey,
                                             const std::vector<CPubKey>& pubkeys) const
{
    Assert(keydata);
    secp256k1_musig_keyagg_cache keyagg_cache;
    // Fills keyagg_cache, which nonce generation below takes as an input, and stops if the
    // participants do not yield the expected aggregate.
    if (!AggregateMuSig2Keys(pubkeys, keyagg_cache, aggregate_pubkey)) return {};
    const CPubKey own{GetPubKey()};
    secp256k1_pubkey own_point;
    if (!secp256k1_ec_pubkey_parse(secp256k1_context_static, &own_point, own.data(), own.size())) return {};
    // A holder already wiped has no record for the library to fill.
    if (!secnonce.IsValid()) return {};

    const auto session_randomness{make_secure_unique<std::array<unsigned char, 32>>()};
    FillStrongRandomBytes(*session_randomness);
    secp256k1_musig_pubnonce pubnonce;
    // Secret, public key, hash and aggregate are mixed in with the fresh randomness, which must
    // still never repeat: two different signatures made with one nonce reveal the secret.
    if (!secp256k1_musig_nonce_gen(SignContext(), secnonce.NoncePtr(), &pubnonce, session_randomness->data(), keydata->data(), &own_point,
                                   sighash.data(), &keyagg_cache, nullptr)) {
        return {};
    }
    // A public nonce is two compressed points of 33 bytes each.
    std::vector<uint8_t> out(66);
    if (!secp256k1_musig_pubnonce_serialize(secp256k1_context_static, out.data(), &pubnonce)) return {};
    return out;
}

std::optional<uint256> CKey::CreateMuSig2PartialSig(const uint256& sighash, const CPubKey& aggregate_pubkey, const std::vector<CPubKey>& pubkeys,
                                                    const std::map<CPubKey, std::vector<uint8_t>>& pubnonces, MuSig2SecNonce& secnonce,
                                                    const std::vector<std::pair<uint256, bool>>& tweaks) const
{
    Assert(keydata);
    using KeyPairBytes = std::array<unsigned char, sizeof(secp256k1_keypair)>;
    // The library's keypair contains the secret, so it is built in locked memory instead of on the
    // stack.
    const auto keypair_bytes{make_secure_unique<KeyPairBytes>()};
    auto* const keypair{reinterpret_cast<secp256k1_keypair*>(keypair_bytes->data())};
    if (!secp256k1_keypair_create(SignContext(), keypair, keydata->data())) return std::nullopt;

    secp256k1_musig_keyagg_cache keyagg_cache;
    if (!AggregateMuSig2Keys(pubkeys, keyagg_cache, aggregate_pubkey)) return std::nullopt;
    // The counts must match, and the loop below then also demands a nonce under each listed key.
    if (pubnonces.size() != pubkeys.size()) return std::nullopt;

    const CPubKey own{GetPubKey()};
    std::optional<size_t> own_index;
    std::vector<secp256k1_pubkey> points(pubkeys.size());
    std::vector<secp256k1_musig_pubnonce> nonces(pubkeys.size());
    for (size_t i = 0; i < pubkeys.size(); ++i) {
        const auto nonce{pubnonces.find(pubkeys[i])};
        // The parser reads 66 bytes whatever the buffer holds.
        if (nonce == pubnonces.end() || nonce->second.size() != 66) return std::nullopt;
        // points and nonces keep the order of pubkeys, so this one index later selects both our
        // point and our nonce.
        if (pubkeys[i] == own) own_index = i;
        if (!secp256k1_ec_pubkey_parse(secp256k1_context_static, &points[i], pubkeys[i].data(), pubkeys[i].size()) ||
            !secp256k1_musig_pubnonce_parse(secp256k1_context_static, &nonces[i], nonce->second.data())) {
            return std::nullopt;
        }
    }
    if (!own_index) return std::nullopt;

    secp256k1_musig_session session;
    // Combines the nonces, the tweaks and the hash. Failures up to here leave secnonce untouched,
    // so the caller can still use it once the inputs are right.
    if (!StartMuSig2Session(keyagg_cache, nonces, tweaks, sighash, session)) return std::nullopt;

    // The library zeroes the record on every path and aborts on a zeroed one, so the holder is
    // emptied at once whatever the answer: a nonce can never be offered twice.
    // An all-zero record (a holder never filled) would make the library abort as well.
    if (!secnonce.IsValid()) return std::nullopt;
    const auto* const record{reinterpret_cast<const unsigned char*>(secnonce.NoncePtr())};
    if (std::all_of(record, record + MuSig2SecNonce::SIZE, [](unsigned char b) { return b == 0; })) {
        secnonce.Wipe();
        return std::nullopt;
    }
    secp256k1_musig_partial_sig partial_sig;
    const int signed_ok{secp256k1_musig_partial_sign(secp256k1_context_static, &partial_sig, secnonce.NoncePtr(), keypair, &keyagg_cache, &session)};
    secnonce.Wipe();
    if (!signed_ok) return std::nullopt;

    // Checks the share against our own public nonce and key, so a secnonce that does not belong to
    // the published nonce is caught here and not when the shares are combined.
    if (!secp256k1_musig_partial_sig_verify(secp256k1_context_static, &partial_sig, &nonces[*own_index], &points[*own_index], &keyagg_cache, &session)) {
        return std::nullopt;
    }
    uint256 out;
    if (!secp256k1_musig_partial_sig_serialize(secp256k1_context_static, out.data(), &partial_sig)) return std::nullopt;
    return out;
}

KeyPair::KeyPair(const CKey& key, const uint256* merkle_root)
{
    // The header declares the buffer as a plain byte array; this keeps its size equal to the
    // library's type, which the casts depend on.
    static_assert(std::tuple_size<KeyType>() == sizeof(secp256k1_keypair));
    Assert(key.IsValid());
    m_keypair = make_secure_unique<KeyType>();
    auto* const keypair = reinterpret_cast<secp256k1_keypair*>(m_keypair->data());
    bool success = secp256k1_keypair_create(SignContext(), keypair, Secret(key.data()));
    if (success && merkle_root) {
        secp256k1_xonly_pubkey pubkey;
        unsigned char pubkey_bytes[32];
        bool ok = secp256k1_keypair_xonly_pub(secp256k1_context_static, &pubkey, nullptr, keypair);
        Assert(ok);
        ok = secp256k1_xonly_pubkey_serialize(secp256k1_context_static, pubkey_bytes, &pubkey);
        Assert(ok);
        // Null and zero roots differ: a null pointer skipped this block, while a root of zeros
        // still tweaks, with a hash over the x-only key alone.
        const uint256 tweak = XOnlyPubKey(pubkey_bytes).ComputeTapTweakHash(merkle_root->IsNull() ? nullptr : merkle_root);
        success = secp256k1_keypair_xonly_tweak_add(secp256k1_context_static, keypair, tweak.data());
    }
    // A failed tweak must not leave the untweaked keypair behind, as it would sign for a different
    // public key. Empty makes IsValid false.
    if (!success) m_keypair.reset();
}

bool KeyPair::SignSchnorr(const uint256& hash, std::span<unsigned char> sig, const uint256& aux) const
{
    Assert(sig.size() == 64);
    if (!m_keypair) return false;
    const auto* const keypair = reinterpret_cast<const secp256k1_keypair*>(m_keypair->data());
    bool ret = secp256k1_schnorrsig_sign32(SignContext(), sig.data(), hash.data(), keypair, aux.data());
    if (ret) {
        // Checked here so that a faulty signer never hands out a signature that does not verify.
        secp256k1_xonly_pubkey pubkey;
        // The public key is read back from the keypair, so a tweaked keypair is checked against
        // its tweaked key.
        ret = secp256k1_keypair_xonly_pub(secp256k1_context_static, &pubkey, nullptr, keypair) &&
              secp256k1_schnorrsig_verify(secp256k1_context_static, sig.data(), hash.begin(), 32, &pubkey);
    }
    if (!ret) WipeMemory(sig.data(), sig.size());
    return ret;
}

void CExtKey::Encode(unsigned char code[EXTKEY_SIZE]) const
{
    WriteExtKeyHead(code, nDepth, vchFingerprint, nChild, chaincode);
    // This zero pads the 32-byte secret to the 33 bytes a compressed public key takes. The head
    // fills the bytes before it and the secret starts at 42.
    code[41] = 0;
    Assert(key.size() == 32);
    std::memcpy(code + 42, key.data(), 32);
}

void CExtKey::Decode(const unsigned char code[EXTKEY_SIZE])
{
    const bool master_with_parent = ReadExtKeyHead(code, nDepth, vchFingerprint, nChild, chaincode);
    // Set leaves the key empty if the secret is out of range. The other fields keep what was read
    // even when the key is rejected, so callers must test key.IsValid().
    key.Set(code + 42, code + EXTKEY_SIZE, true);
    if (code[41] != 0 || master_with_parent) key = CKey();
}

bool CExtKey::Derive(CExtKey& out, unsigned int child_number) const
{
    // The depth is a single byte: 255 + 1 would wrap to 0 and make the child look like a master
    // key.
    if (nDepth == 255) return false;
    out.nDepth = nDepth + 1;
    const CKeyID id = key.GetPubKey().GetID();
    // The first four bytes of the parent's key id let a child be matched to its parent; they are a
    // hint, not a unique name.
    std::memcpy(out.vchFingerprint, id.begin(), 4);
    out.nChild = child_number;
    // If this step fails, out already has its new depth, fingerprint and number but an empty key,
    // so it must not be used.
    return key.Derive(out.key, out.chaincode, child_number, chaincode);
}

CExtPubKey CExtKey::Neuter() const
{
    CExtPubKey ret;
    ret.nDepth = nDepth;
    std::memcpy(ret.vchFingerprint, vchFingerprint, 4);
    ret.nChild = nChild;
    ret.chaincode = chaincode;
    // Non-hardened children can be derived from this public key and the chain code without the
    // secret.
    ret.pubkey = key.GetPubKey();
    return ret;
}

void CExtKey::SetSeed(std::span<const std::byte> seed)
{
    static constexpr unsigned char HASH_KEY[] = {'K', 'y', 'x', 'a', ' ', 's', 'e', 'e', 'd'};
    const secure_unique_ptr<DerivationOutput> out = make_secure_unique<DerivationOutput>();
    HmacSha512{HASH_KEY, sizeof(HASH_KEY)}.Write(reinterpret_cast<const unsigned char*>(seed.data()), seed.size()).Finalize(out->data());
    // The first 32 bytes become the secret and the last 32 the chain code. Should the first half
    // not be a valid secret, the key ends up empty while the other fields are still set.
    key.Set(out->data(), out->data() + 32, true);
    std::memcpy(chaincode.begin(), out->data() + 32, 32);
    // Depth, number and fingerprint of zero mark a master key, the only combination Decode accepts
    // at depth 0.
    nDepth = 0;
    nChild = 0;
    std::memset(vchFingerprint, 0, sizeof(vchFingerprint));
}

void ECC_Start()
{
    // A second start would overwrite the pointer and leak the first context.
    Assert(secp256k1_context_sign == nullptr);
    secp256k1_context* const ctx = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
    Assert(ctx != nullptr);
    {
        // Randomising the context blinds its precomputed tables against side channels.
        const secure_unique_ptr<std::array<unsigned char, 32>> seed = make_secure_unique<std::array<unsigned char, 32>>();
        FillRandomBytes(*seed);
        const bool ret = secp256k1_context_randomize(ctx, seed->data());
        Assert(ret);
    }
    // Published last, once randomising has succeeded, so SignContext cannot hand out a context
    // that is not blinded yet.
    secp256k1_context_sign = ctx;
}

void ECC_Stop()
{
    secp256k1_context* const ctx = secp256k1_context_sign;
    // Cleared before the context is destroyed, so later key use hits the assert in SignContext
    // instead of freed memory. With no context this does nothing, so a repeated stop is harmless.
    secp256k1_context_sign = nullptr;
    if (ctx) secp256k1_context_destroy(ctx);
}

bool ECC_InitSanityCheck()
{
    // Needs ECC_Start first, because GetPubKey and signing both go through SignContext.
    const CKey key = GenerateRandomKey();
    const CPubKey pubkey = key.GetPubKey();
    return key.VerifyPubKey(pubkey);
}
