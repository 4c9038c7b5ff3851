/*
 * Wraps the libsecp256k1 MuSig2 calls and owns the memory of secret nonces. Participant keys are
 * parsed and aggregated into a cache, tweaks then change that cache in place, and a session is
 * opened from it and the combined public nonces. CombineMuSig2PartialSigs runs this whole path,
 * then checks the partial signatures against the session before adding them up. The order is
 * binding, because each stage reads what the one before left in the cache or session.
 */
#include <musig.h>

#include <crypto/sha256.h>
#include <support/cleanse.h>
#include <support/lockedpool.h>

#include <secp256k1.h>
#include <secp256k1_extrakeys.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <new>

// Every call below works on public data with the static context. That context answers an illegal
// argument by printing and aborting, so each call is made only after its function has checked what
// the library would refuse: counts above zero, exact lengths, keys and records that parsed, and a
// cache or session filled by a successful call earlier in the same function.

static_assert(MuSig2SecNonce::SIZE == 132);

MuSig2SecNonce::MuSig2SecNonce()
{
    void* block{GlobalLockedPool().Alloc(SIZE)};
    if (block == nullptr) throw std::bad_alloc();
    // Value-initialised: the whole record starts as zeros.
    m_nonce = new (block) secp256k1_musig_secnonce{};
}

// Emptying the source leaves one owner; otherwise both destructors would free the same block.
MuSig2SecNonce::MuSig2SecNonce(MuSig2SecNonce&& other) noexcept : m_nonce{std::exchange(other.m_nonce, nullptr)} {}

MuSig2SecNonce& MuSig2SecNonce::operator=(MuSig2SecNonce&& other) noexcept
{
    // Without this test a self-move would wipe the live nonce and then take back a null pointer.
    if (this != &other) {
        // The old block has to go first, as overwriting the pointer would lose it unwiped and
        // never returned to the pool.
        Wipe();
        m_nonce = std::exchange(other.m_nonce, nullptr);
    }
    return *this;
}

MuSig2SecNonce::~MuSig2SecNonce() { Wipe(); }

void MuSig2SecNonce::Wipe() noexcept
{
    // Makes repeated calls harmless: the destructor runs this again after an explicit wipe or a
    // move.
    if (m_nonce == nullptr) return;
    // Wiping must come before Free, since the pool may hand the block out again once it is
    // returned.
    WipeMemory(m_nonce, SIZE);
    GlobalLockedPool().Free(m_nonce);
    m_nonce = nullptr;
}

namespace {

/** The library's point for a key, parsed with the length its first byte implies. */
bool ParseKey(const CPubKey& key, secp256k1_pubkey& out)
{
    // IsValid only rules out a key of length zero; the library's parse then decides whether the
    // bytes encode a point on the curve.
    return key.IsValid() && secp256k1_ec_pubkey_parse(secp256k1_context_static, &out, key.data(), key.size()) == 1;
}

/** Only for a cache that a successful aggregation filled earlier in the calling function. */
std::optional<CPubKey> AggregateKeyFromCache(const secp256k1_musig_keyagg_cache& keyagg_cache, const std::optional<CPubKey>& expected_aggregate)
{
    secp256k1_pubkey point;
    if (!secp256k1_musig_pubkey_get(secp256k1_context_static, &point, &keyagg_cache)) return std::nullopt;
    unsigned char bytes[CPubKey::COMPRESSED_SIZE];
    size_t len{sizeof(bytes)};
    secp256k1_ec_pubkey_serialize(secp256k1_context_static, bytes, &len, &point, SECP256K1_EC_COMPRESSED);
    const CPubKey aggregate{std::span<const unsigned char>{bytes, len}};
    if (expected_aggregate && !(*expected_aggregate == aggregate)) return std::nullopt;
    return aggregate;
}

/** A listed key twice would let one signer's nonce and partial signature count for two. */
bool AllDistinct(std::vector<CPubKey> keys)
{
    // Works on a copy taken by value, so sorting leaves the caller's list order, on which the
    // aggregate key depends, untouched.
    std::sort(keys.begin(), keys.end());
    return std::adjacent_find(keys.begin(), keys.end()) == keys.end();
}

template <typename Record>
std::vector<const Record*> PointersTo(const std::vector<Record>& records)
{
    // The pointers refer into the caller's vector, which must outlive them and not be resized
    // while they are used.
    std::vector<const Record*> out;
    out.reserve(records.size());
    for (const Record& record : records) out.push_back(&record);
    return out;
}

} // namespace

bool BuildKeyAggregation(const std::vector<CPubKey>& participants, secp256k1_musig_keyagg_cache& keyagg_cache)
{
    if (participants.empty()) return false;
    // Sized once up front, so the addresses collected below stay valid through the aggregation
    // call.
    std::vector<secp256k1_pubkey> points(participants.size());
    for (size_t i = 0; i < participants.size(); ++i) {
        if (!ParseKey(participants[i], points[i])) return false;
    }
    const std::vector<const secp256k1_pubkey*> pointers{PointersTo(points)};
    return secp256k1_musig_pubkey_agg(secp256k1_context_static, nullptr, &keyagg_cache, pointers.data(), pointers.size()) == 1;
}

std::optional<CPubKey> AggregateMuSig2Keys(const std::vector<CPubKey>& participants, secp256k1_musig_keyagg_cache& keyagg_cache,
                                           const std::optional<CPubKey>& expected_aggregate)
{
    if (!BuildKeyAggregation(participants, keyagg_cache)) return std::nullopt;
    return AggregateKeyFromCache(keyagg_cache, expected_aggregate);
}

std::optional<CPubKey> AggregateMuSig2Keys(const std::vector<CPubKey>& participants)
{
    secp256k1_musig_keyagg_cache keyagg_cache;
    return AggregateMuSig2Keys(participants, keyagg_cache, std::nullopt);
}

uint256 MuSig2NonceKey(const CPubKey& aggregate, const CPubKey& participant, const uint256& sighash)
{
    CSHA256 hasher;
    for (const CPubKey* key : {&aggregate, &participant}) {
        // The length prefix marks where each key ends. Two compressed keys give 1 + 33 + 1 + 33
        // bytes, and the 32-byte sighash brings the hashed input to 100. Swapping aggregate and
        // participant gives a different result.
        const unsigned char len = static_cast<unsigned char>(key->size());
        hasher.Write(&len, 1).Write(key->data(), len);
    }
    hasher.Write(sighash.data(), sighash.size());
    uint256 out;
    hasher.Finalize(out.data());
    return out;
}

// Needs at least one nonce and a cache filled by a successful aggregation. The cache stays tweaked
// afterwards, and partial signatures must be verified with it in that state; after a refused tweak
// it may hold the earlier ones, so it should be dropped.
bool StartMuSig2Session(secp256k1_musig_keyagg_cache& keyagg_cache, const std::vector<secp256k1_musig_pubnonce>& nonces,
                        const std::vector<std::pair<uint256, bool>>& tweaks, const uint256& sighash, secp256k1_musig_session& session)
{
    const std::vector<const secp256k1_musig_pubnonce*> nonce_pointers{PointersTo(nonces)};
    secp256k1_musig_aggnonce aggnonce;
    if (!secp256k1_musig_nonce_agg(secp256k1_context_static, &aggnonce, nonce_pointers.data(), nonce_pointers.size())) return false;
    for (const auto& [tweak, xonly] : tweaks) {
        const int tweaked{xonly ? secp256k1_musig_pubkey_xonly_tweak_add(secp256k1_context_static, nullptr, &keyagg_cache, tweak.data())
                                : secp256k1_musig_pubkey_ec_tweak_add(secp256k1_context_static, nullptr, &keyagg_cache, tweak.data())};
        if (!tweaked) return false;
    }
    // Comes after the tweaks because the signature challenge commits to the tweaked key; a session
    // opened earlier would belong to the untweaked one.
    return secp256k1_musig_nonce_process(secp256k1_context_static, &session, &aggnonce, sighash.data(), &keyagg_cache);
}

std::optional<std::vector<uint8_t>> CombineMuSig2PartialSigs(const std::vector<CPubKey>& participants, const CPubKey& aggregate,
                                                             const std::vector<std::pair<uint256, bool>>& tweaks, const uint256& sighash,
                                                             const std::map<CPubKey, std::vector<uint8_t>>& pubnonces,
                                                             const std::map<CPubKey, uint256>& partial_sigs)
{
    if (participants.empty()) return std::nullopt;
    secp256k1_musig_keyagg_cache keyagg_cache;
    // The comparison is made before any tweak, so the expected aggregate is the plain one, not the
    // tweaked key the final signature is valid for.
    if (!AggregateMuSig2Keys(participants, keyagg_cache, aggregate)) return std::nullopt;
    // Equal counts of distinct participants, each found in both maps: one entry per participant.
    const size_t count{participants.size()};
    // Distinctness matters beside the counts: a list of A, A with map entries for A and B has
    // matching counts and finds A twice, leaving B's entry unnoticed.
    if (pubnonces.size() != count || partial_sigs.size() != count || !AllDistinct(participants)) return std::nullopt;

    // The three vectors share the participant's index, so each signature is later checked against
    // its own signer's nonce and key.
    std::vector<secp256k1_pubkey> keys(count);
    std::vector<secp256k1_musig_pubnonce> nonces(count);
    std::vector<secp256k1_musig_partial_sig> sigs(count);
    for (size_t i = 0; i < count; ++i) {
        const auto nonce{pubnonces.find(participants[i])};
        const auto sig{partial_sigs.find(participants[i])};
        // The nonce parser reads 66 bytes whatever the buffer holds.
        if (nonce == pubnonces.end() || nonce->second.size() != 66 || sig == partial_sigs.end()) return std::nullopt;
        if (!ParseKey(participants[i], keys[i]) ||
            !secp256k1_musig_pubnonce_parse(secp256k1_context_static, &nonces[i], nonce->second.data()) ||
            !secp256k1_musig_partial_sig_parse(secp256k1_context_static, &sigs[i], sig->second.data())) {
            return std::nullopt;
        }
    }

    secp256k1_musig_session session;
    if (!StartMuSig2Session(keyagg_cache, nonces, tweaks, sighash, session)) return std::nullopt;
    for (size_t i = 0; i < count; ++i) {
        // The aggregation below only adds the partial signatures and would accept a wrong one,
        // giving a signature that fails to verify. Checking each here turns that into an empty
        // result.
        if (!secp256k1_musig_partial_sig_verify(secp256k1_context_static, &sigs[i], &nonces[i], &keys[i], &keyagg_cache, &session)) {
            return std::nullopt;
        }
    }

    const std::vector<const secp256k1_musig_partial_sig*> sig_pointers{PointersTo(sigs)};
    // Holds the 32-byte x coordinate of the final nonce followed by the 32-byte sum.
    std::vector<uint8_t> signature(64);
    if (!secp256k1_musig_partial_sig_agg(secp256k1_context_static, signature.data(), &session, sig_pointers.data(), count)) return std::nullopt;
    return signature;
}

CExtPubKey MuSig2AggregateXpub(const CPubKey& aggregate)
{
    // The chain code every aggregate extended key shares: SHA-256 of "MuSig2MuSig2MuSig2".
    static constexpr std::array<unsigned char, 32> CHAIN_CODE{0x86, 0x80, 0x87, 0xca, 0x02, 0xa6, 0xf9, 0x74, 0xc4, 0x59, 0x89,
                                                              0x24, 0xc3, 0x6b, 0x57, 0x76, 0x2d, 0x32, 0xcb, 0x45, 0x71, 0x71,
                                                              0x67, 0xe3, 0x00, 0x62, 0x2c, 0x71, 0x67, 0xe3, 0x89, 0x65};
    CExtPubKey extpub;
    // Depth, fingerprint and child number are all zero because the aggregate is the root of its
    // own derivation and has no parent key.
    extpub.nDepth = 0;
    std::memset(extpub.vchFingerprint, 0, sizeof(extpub.vchFingerprint));
    extpub.nChild = 0;
    std::copy(CHAIN_CODE.begin(), CHAIN_CODE.end(), extpub.chaincode.begin());
    extpub.pubkey = aggregate;
    return extpub;
}
