/*
 * Turns untrusted key and signature bytes into curve points and back, leaving the arithmetic to
 * libsecp256k1. CPubKey and XOnlyPubKey hold bytes only, so an operation that needs the point
 * parses it afresh and reports a failed parse through its return value. ECDSA checks first pass
 * through one tolerant DER parser, while child derivation and taproot tweaking share a single
 * routine that adds a multiple of the generator. The extended-key code wraps this with a fixed
 * byte layout and parent bookkeeping. The shared state is a primed tag hasher and one context,
 * both set up once and then only read.
 */
#include <pubkey.h>

#include <crypto/common.h>
#include <util/check.h>

#include <secp256k1_ellswift.h>
#include <secp256k1_extrakeys.h>
#include <secp256k1_recovery.h>
#include <secp256k1_schnorrsig.h>

#include <cstring>

namespace {
/** The curve library checks itself before anything here uses it; a failure aborts inside the library. */
HashWriter SelfTestThenPrimeTapTweak()
{
    secp256k1_selftest();
    return MakeTaggedHasher("TapTweak");
}
} // namespace

// Built during static initialisation, so the self-test runs then too. Initialisers of
// namespace-scope objects in other translation units must not use it, as their order relative to
// this one is unspecified.
const HashWriter TAPTWEAK_HASHER{SelfTestThenPrimeTapTweak()};

namespace {
/**
 * A context for multiplying the generator by public scalars: the fixed-base multiplication it
 * allows is faster than the general one that adding a tweak otherwise takes. No secret passes
 * through it, so it needs no randomisation.
 */
const secp256k1_context* GeneratorContext()
{
    // Creating a public key needs a built context; the library's static one cannot multiply the
    // generator. The function-local static is created on first use, with thread-safe
    // initialisation, and kept until the process ends.
    static const secp256k1_context* const ctx{secp256k1_context_create(SECP256K1_CONTEXT_NONE)};
    return ctx;
}

/** point + tweak * G, with the outcomes of secp256k1_ec_pubkey_tweak_add: false for a tweak at or
 *  above the group order or a sum at infinity. */
bool AddTweakTimesGenerator(secp256k1_pubkey& point, const unsigned char* tweak)
{
    secp256k1_pubkey tweak_point;
    if (!secp256k1_ec_pubkey_create(GeneratorContext(), &tweak_point, tweak)) {
        // Zero leaves the point as it is; the general addition tells that from an out-of-range tweak.
        return secp256k1_ec_pubkey_tweak_add(secp256k1_context_static, &point, tweak);
    }
    // The sum goes into a separate variable, so a sum at infinity returns false with the caller's
    // point unchanged.
    const secp256k1_pubkey* const parts[2]{&point, &tweak_point};
    secp256k1_pubkey sum;
    if (!secp256k1_ec_pubkey_combine(secp256k1_context_static, &sum, parts, 2)) return false;
    point = sum;
    return true;
}
} // namespace

namespace {
/**
 * Reads an integer's tag and length at *pos, leaving *pos at its first content byte. Every bound is
 * written as "count > bytes remaining", so no sum can wrap past the end of the input.
 */
bool ReadIntegerHeader(const unsigned char* input, size_t inputlen, size_t* pos, size_t* length)
{
    // The end test comes first, so an exhausted input is never read.
    if (*pos == inputlen || input[*pos] != 0x02) return false;
    (*pos)++;
    if (*pos == inputlen) return false;
    size_t lenbyte = input[(*pos)++];
    if (!(lenbyte & 0x80)) {
        *length = lenbyte;
    } else {
        // Long form: the low seven bits count the length bytes that follow. For 82 00 21 the count
        // is 2, the loop skips the 00, and the one byte left gives length 0x21 = 33. A lone 80
        // gives length 0.
        lenbyte -= 0x80;
        if (lenbyte > inputlen - *pos) return false;
        while (lenbyte > 0 && input[*pos] == 0) {
            (*pos)++;
            lenbyte--;
        }
        // Four length bytes could claim 4 GB; nothing that long can follow.
        if (lenbyte >= 4) return false;
        *length = 0;
        while (lenbyte > 0) {
            *length = (*length << 8) + input[(*pos)++];
            lenbyte--;
        }
    }
    // Callers rely on this bound: they add the length to the position and read the content without
    // checking again.
    return *length <= inputlen - *pos;
}

/** Drops leading zeros and right-aligns the value in out[0..32); false when it needs more than 32 bytes. */
bool PlaceInteger(const unsigned char* value, size_t length, unsigned char* out)
{
    // A positive integer whose top bit is set carries a 00 in front, so a 33-byte r is normal and
    // shrinks to 32 here. An empty integer counts as zero.
    while (length > 0 && value[0] == 0) {
        value++;
        length--;
    }
    if (length > 32) return false;
    // Only the low bytes are written, so out must already be zero: the one-byte value 05 lands in
    // out[31] and the other 31 bytes stay as they were.
    std::memcpy(out + 32 - length, value, length);
    return true;
}
} // namespace

int ParseLaxDerSignature(secp256k1_ecdsa_signature* sig, const unsigned char* input, size_t inputlen)
{
    // Zeroed for two uses: it gives the defined starting signature, and it supplies the padding
    // PlaceInteger leaves unwritten.
    unsigned char compact[64] = {};
    // Defined output on every path, including the structural failures.
    secp256k1_ecdsa_signature_parse_compact(secp256k1_context_static, sig, compact);

    size_t pos = 0;
    if (pos == inputlen || input[pos] != 0x30) return 0;
    pos++;
    if (pos == inputlen) return 0;
    size_t lenbyte = input[pos++];
    if (lenbyte & 0x80) {
        // The sequence length's value is never used, only skipped.
        lenbyte -= 0x80;
        if (lenbyte > inputlen - pos) return 0;
        // For 30 81 46 the count is 1, so the 46 is stepped over and parsing resumes at the tag of
        // r.
        pos += lenbyte;
    }

    size_t rlen = 0;
    if (!ReadIntegerHeader(input, inputlen, &pos, &rlen)) return 0;
    const size_t rpos = pos;
    pos += rlen;

    size_t slen = 0;
    if (!ReadIntegerHeader(input, inputlen, &pos, &slen)) return 0;
    const size_t spos = pos;
    // Bytes after s are ignored.

    bool overflow = !PlaceInteger(input + rpos, rlen, compact) || !PlaceInteger(input + spos, slen, compact + 32);
    if (!overflow) {
        // The library refuses values not below the group order.
        overflow = !secp256k1_ecdsa_signature_parse_compact(secp256k1_context_static, sig, compact);
    }
    // r may already be in place when s turns out too large, so the whole buffer is cleared before
    // it is parsed again. The result is still 1: the structure was readable, only the values were
    // not usable.
    if (overflow) {
        std::memset(compact, 0, sizeof(compact));
        secp256k1_ecdsa_signature_parse_compact(secp256k1_context_static, sig, compact);
    }
    return 1;
}

// Stricter than IsValid, which looks at the header alone. For the hybrid headers 06 and 07 the
// library also requires the header to match the parity of y.
bool CPubKey::IsFullyValid() const
{
    if (!IsValid()) return false;
    secp256k1_pubkey pubkey;
    return secp256k1_ec_pubkey_parse(secp256k1_context_static, &pubkey, vch, size());
}

// An uncompressed key comes out the same and a hybrid one gets header 04. GetID hashes the bytes
// in use, so the key's id changes whenever its encoding does.
bool CPubKey::Decompress()
{
    if (!IsValid()) return false;
    secp256k1_pubkey pubkey;
    if (!secp256k1_ec_pubkey_parse(secp256k1_context_static, &pubkey, vch, size())) return false;
    unsigned char out[SIZE];
    size_t len = SIZE;
    secp256k1_ec_pubkey_serialize(secp256k1_context_static, out, &len, &pubkey, SECP256K1_EC_UNCOMPRESSED);
    Set(out, out + len);
    return true;
}

bool CPubKey::Verify(const uint256& hash, std::span<const unsigned char> sig) const
{
    if (!IsValid()) return false;
    secp256k1_pubkey pubkey;
    secp256k1_ecdsa_signature parsed;
    if (!secp256k1_ec_pubkey_parse(secp256k1_context_static, &pubkey, vch, size())) return false;
    if (!ParseLaxDerSignature(&parsed, sig.data(), sig.size())) return false;
    // The library's verification accepts only low S, so without this step a valid high-S signature
    // would fail.
    secp256k1_ecdsa_signature_normalize(secp256k1_context_static, &parsed, &parsed);
    return secp256k1_ecdsa_verify(secp256k1_context_static, &parsed, hash.begin(), &pubkey);
}

bool CPubKey::CheckLowS(std::span<const unsigned char> sig)
{
    secp256k1_ecdsa_signature parsed;
    if (!ParseLaxDerSignature(&parsed, sig.data(), sig.size())) return false;
    // Normalising returns 1 when S was high, hence the negation; the null output asks for the test
    // alone. An out-of-range signature was replaced by zeros and so counts as low here, though
    // Verify rejects it.
    return !secp256k1_ecdsa_signature_normalize(secp256k1_context_static, nullptr, &parsed);
}

bool CPubKey::RecoverCompact(const uint256& hash, std::span<const unsigned char> sig)
{
    if (sig.size() != COMPACT_SIGNATURE_SIZE) return false;
    // Header 32 gives 5: recovery id 1, compressed. Header 27 gives 0: recovery id 0,
    // uncompressed. The masks keep the id within 0..3, the range the library requires.
    const unsigned char header = static_cast<unsigned char>(sig[0] - 27);
    const int recid = header & 3;
    const bool compressed = (header & 4) != 0;
    secp256k1_ecdsa_recoverable_signature parsed;
    secp256k1_pubkey pubkey;
    if (!secp256k1_ecdsa_recoverable_signature_parse_compact(secp256k1_context_static, &parsed, &sig[1], recid)) return false;
    if (!secp256k1_ecdsa_recover(secp256k1_context_static, &pubkey, &parsed, hash.begin())) return false;
    unsigned char out[SIZE];
    size_t len = SIZE;
    secp256k1_ec_pubkey_serialize(secp256k1_context_static, out, &len, &pubkey, compressed ? SECP256K1_EC_COMPRESSED : SECP256K1_EC_UNCOMPRESSED);
    // The key is written last, so every false return leaves it as it was.
    Set(out, out + len);
    return true;
}

bool CPubKey::Derive(CPubKey& child, ChainCode& child_chain, unsigned int child_number, const ChainCode& chain, uint256* tweak) const
{
    Assert(IsValid());
    // 0x7FFFFFFF is the largest number that passes. From 0x80000000 on, derivation is hardened and
    // hashes the private key, which is not available here.
    Assert((child_number >> 31) == 0);
    Assert(size() == COMPRESSED_SIZE);
    unsigned char out[64];
    // The 64-byte result splits in two: bytes 0..31 are the tweak added to the key, bytes 32..63
    // the child's chain code. The parent chain code is read before child_chain is written, so both
    // may be the same object.
    ChildDerivationHash(chain, child_number, vch[0], vch + 1, out);
    // Chain code and tweak are written before the curve steps that can fail. After a false return
    // they may hold new values while child is unchanged, so callers must discard them.
    std::memcpy(child_chain.begin(), out + 32, 32);
    if (tweak) std::memcpy(tweak->begin(), out, 32);
    secp256k1_pubkey pubkey;
    if (!secp256k1_ec_pubkey_parse(secp256k1_context_static, &pubkey, vch, size())) return false;
    if (!AddTweakTimesGenerator(pubkey, out)) return false;
    unsigned char pub[COMPRESSED_SIZE];
    size_t len = sizeof(pub);
    secp256k1_ec_pubkey_serialize(secp256k1_context_static, pub, &len, &pubkey, SECP256K1_EC_COMPRESSED);
    child.Set(pub, pub + len);
    return true;
}

XOnlyPubKey::XOnlyPubKey(std::span<const unsigned char> bytes) : m_keydata{bytes} {}

bool XOnlyPubKey::IsFullyValid() const
{
    secp256k1_xonly_pubkey pubkey;
    return secp256k1_xonly_pubkey_parse(secp256k1_context_static, &pubkey, m_keydata.begin());
}

bool XOnlyPubKey::VerifySchnorr(const uint256& msg, std::span<const unsigned char> sig) const
{
    Assert(sig.size() == 64);
    secp256k1_xonly_pubkey pubkey;
    if (!secp256k1_xonly_pubkey_parse(secp256k1_context_static, &pubkey, m_keydata.begin())) return false;
    return secp256k1_schnorrsig_verify(secp256k1_context_static, sig.data(), msg.begin(), 32, &pubkey);
}

uint256 XOnlyPubKey::ComputeTapTweakHash(const uint256* merkle_root) const
{
    // Copying the primed state saves hashing the tag prefix again and leaves the shared hasher
    // untouched.
    HashWriter hasher{TAPTWEAK_HASHER};
    hasher << m_keydata;
    if (merkle_root) hasher << *merkle_root;
    return hasher.GetSHA256();
}

bool XOnlyPubKey::CheckTapTweak(const XOnlyPubKey& internal, const uint256& merkle_root, bool parity) const
{
    secp256k1_xonly_pubkey internal_key;
    if (!secp256k1_xonly_pubkey_parse(secp256k1_context_static, &internal_key, internal.data())) return false;
    // The tweak commits to the internal key, not to this one. The library then compares the
    // tweaked point with this key's x and the given parity, so this key needs no parse of its own.
    const uint256 tweak = internal.ComputeTapTweakHash(&merkle_root);
    return secp256k1_xonly_pubkey_tweak_add_check(secp256k1_context_static, m_keydata.begin(), parity, &internal_key, tweak.begin());
}

std::optional<std::pair<XOnlyPubKey, bool>> XOnlyPubKey::CreateTapTweak(const uint256* merkle_root) const
{
    // The x-only key stands for its point with even y: parsed so, it takes the faster tweak above.
    unsigned char even[CPubKey::COMPRESSED_SIZE];
    // The 02 header selects even y. An x that is on no point fails the parse below and yields
    // nullopt.
    even[0] = 0x02;
    std::memcpy(even + 1, m_keydata.begin(), SIZE);
    secp256k1_pubkey tweaked;
    if (!secp256k1_ec_pubkey_parse(secp256k1_context_static, &tweaked, even, sizeof(even))) return std::nullopt;
    const uint256 tweak = ComputeTapTweakHash(merkle_root);
    if (!AddTweakTimesGenerator(tweaked, tweak.begin())) return std::nullopt;
    int parity = -1;
    secp256k1_xonly_pubkey tweaked_xonly;
    // Conversion to x-only drops the sign of y, so the parity is captured here; CheckTapTweak
    // needs it later to confirm the same output key.
    if (!secp256k1_xonly_pubkey_from_pubkey(secp256k1_context_static, &tweaked_xonly, &parity, &tweaked)) return std::nullopt;
    Assert(parity == 0 || parity == 1);
    unsigned char out[SIZE];
    if (!secp256k1_xonly_pubkey_serialize(secp256k1_context_static, out, &tweaked_xonly)) return std::nullopt;
    return std::make_pair(XOnlyPubKey{out}, parity == 1);
}

// No curve check is made: the result passes IsValid whatever the 32 bytes are, but IsFullyValid
// only if they are the x of a point.
CPubKey XOnlyPubKey::ToEvenCPubKey() const
{
    unsigned char bytes[CPubKey::COMPRESSED_SIZE] = {0x02};
    std::memcpy(bytes + 1, m_keydata.begin(), SIZE);
    return CPubKey{bytes};
}

std::vector<CPubKey> XOnlyPubKey::CandidatePubKeys() const
{
    unsigned char bytes[CPubKey::COMPRESSED_SIZE] = {0x02};
    std::memcpy(bytes + 1, m_keydata.begin(), SIZE);
    std::vector<CPubKey> keys{CPubKey{bytes}};
    // The first key already holds its own copy of the bytes, so the buffer can be reused with the
    // other header.
    bytes[0] = 0x03;
    keys.emplace_back(bytes);
    return keys;
}

// An x-only key does not tell which full key was hashed into an id, so a lookup by id has to try
// both.
std::vector<CKeyID> XOnlyPubKey::CandidateKeyIDs() const
{
    std::vector<CKeyID> ids;
    for (const CPubKey& key : CandidatePubKeys()) ids.push_back(key.GetID());
    return ids;
}

void WriteExtKeyHead(unsigned char code[41], unsigned char depth, const unsigned char fingerprint[4], unsigned int child, const ChainCode& chaincode)
{
    code[0] = depth;
    std::memcpy(code + 1, fingerprint, 4);
    // Depth takes byte 0, the fingerprint 1..4, the child number 5..8 and the chain code 9..40.
    // Child number 1 is stored as 00 00 00 01.
    WriteBE32(code + 5, child);
    std::memcpy(code + 9, chaincode.begin(), 32);
}

bool ReadExtKeyHead(const unsigned char code[41], unsigned char& depth, unsigned char fingerprint[4], unsigned int& child, ChainCode& chaincode)
{
    depth = code[0];
    std::memcpy(fingerprint, code + 1, 4);
    child = ReadBE32(code + 5);
    std::memcpy(chaincode.begin(), code + 9, 32);
    // The fingerprint is only compared with zero, so the byte order of this read does not matter.
    // The outputs are filled in whichever result is returned.
    return depth == 0 && (child != 0 || ReadLE32(fingerprint) != 0);
}

void CExtPubKey::Encode(unsigned char code[EXTKEY_SIZE]) const
{
    WriteExtKeyHead(code, nDepth, vchFingerprint, nChild, chaincode);
    Assert(pubkey.size() == CPubKey::COMPRESSED_SIZE);
    std::memcpy(code + 41, pubkey.begin(), CPubKey::COMPRESSED_SIZE);
}

void CExtPubKey::Decode(const unsigned char code[EXTKEY_SIZE])
{
    DecodeUnchecked(code);
    // Must follow the unchecked decode, which sets the key. Only the key is invalidated; depth,
    // child number and chain code keep the decoded values.
    if (!pubkey.IsFullyValid()) pubkey.Invalidate();
}

void CExtPubKey::DecodeUnchecked(const unsigned char code[EXTKEY_SIZE])
{
    const bool master_with_parent = ReadExtKeyHead(code, nDepth, vchFingerprint, nChild, chaincode);
    // Byte 41 is the key's header. Requiring 02 or 03 matches the 33 bytes left in the encoding,
    // from 41 to 73.
    if (!master_with_parent && (code[41] == 0x02 || code[41] == 0x03)) {
        pubkey.Set(code + 41, code + EXTKEY_SIZE);
    } else {
        pubkey.Invalidate();
    }
}

void CExtPubKey::EncodeWithVersion(unsigned char code[EXTKEY_WITH_VERSION_SIZE]) const
{
    // The version bytes are carried along without being interpreted, and equality ignores them.
    std::memcpy(code, version, 4);
    Encode(code + 4);
}

void CExtPubKey::DecodeWithVersion(const unsigned char code[EXTKEY_WITH_VERSION_SIZE])
{
    std::memcpy(version, code, 4);
    Decode(code + 4);
}

bool CExtPubKey::Derive(CExtPubKey& out, unsigned int child_number, uint256* tweak) const
{
    // Depth is stored in one byte, so 255 + 1 would wrap to 0 and make the child look like a
    // master key.
    if (nDepth == 255) return false;
    out.nDepth = nDepth + 1;
    // The child's fingerprint is the first four bytes of the parent key's id. It is taken before
    // out.pubkey is overwritten, which lets out be this same object. The version of out is not set
    // here.
    const CKeyID id = pubkey.GetID();
    std::memcpy(out.vchFingerprint, id.begin(), 4);
    out.nChild = child_number;
    return pubkey.Derive(out.pubkey, out.chaincode, child_number, chaincode, tweak);
}

EllSwiftPubKey::EllSwiftPubKey(std::span<const std::byte> ellswift)
{
    Assert(ellswift.size() == SIZE);
    std::copy(ellswift.begin(), ellswift.end(), m_pubkey.begin());
}

CPubKey EllSwiftPubKey::Decode() const
{
    secp256k1_pubkey pubkey;
    // The result is not tested because decoding has no failing input.
    secp256k1_ellswift_decode(secp256k1_context_static, &pubkey, reinterpret_cast<const unsigned char*>(m_pubkey.data()));
    unsigned char vch_bytes[CPubKey::COMPRESSED_SIZE];
    size_t sz = sizeof(vch_bytes);
    secp256k1_ec_pubkey_serialize(secp256k1_context_static, vch_bytes, &sz, &pubkey, SECP256K1_EC_COMPRESSED);
    Assert(sz == sizeof(vch_bytes));
    return CPubKey{vch_bytes};
}
