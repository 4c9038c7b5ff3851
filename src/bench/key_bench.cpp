// Key operations beside the raw libsecp256k1 calls that do the same work on the same inputs, so the
// cost of the wrappers (checks, locked memory, copies) shows as the difference; and derivation rates.
#include <bench/signing_context.h>
#include <crypto/sha256.h>
#include <hash.h>
#include <key.h>
#include <pubkey.h>

#include <secp256k1.h>
#include <secp256k1_extrakeys.h>
#include <secp256k1_recovery.h>
#include <secp256k1_schnorrsig.h>

#include <benchmark/benchmark.h>

#include <array>
#include <cstring>
#include <vector>

namespace {

/** Keeps a library result alive, so the raw side pays for what it computes like the wrapped side. */
void Use(int result) { benchmark::DoNotOptimize(result); }

// One set of inputs shared by the wrapped and the raw benchmarks, so that a pair differs in the
// calls it makes and not in its data. The members are filled in order of dependence: the key from
// the secret, the public keys from the key, then the signatures and the tweaked key.
struct Fixture {
    CKey key;
    unsigned char secret[32];
    uint256 hash;
    uint256 aux;
    uint256 root;
    CPubKey pubkey;
    XOnlyPubKey xonly;
    std::vector<unsigned char> der_sig;
    std::array<unsigned char, 64> schnorr_sig;
    std::pair<XOnlyPubKey, bool> tweaked;

    Fixture()
    {
        // Comes first because the signing and key creation below need the signing context.
        EnsureSigningContext();
        for (int i = 0; i < 32; ++i) {
            // The bytes run from 0x11 to 0xEA (0x11 + 7 * 31 = 234) without wrapping. The leading
            // 0x11 keeps the number non-zero and below the curve order, so it is a valid secret
            // key.
            secret[i] = static_cast<unsigned char>(0x11 + 7 * i);
            hash.begin()[i] = static_cast<unsigned char>(0xA0 ^ i);
            aux.begin()[i] = static_cast<unsigned char>(i);
            root.begin()[i] = static_cast<unsigned char>(0x5A + i);
        }
        // The last argument marks the public key as compressed, which RawSignCompact mirrors in
        // its header byte.
        key.Set(secret, secret + 32, true);
        pubkey = key.GetPubKey();
        xonly = XOnlyPubKey{pubkey};
        key.Sign(hash, der_sig);
        key.SignSchnorr(hash, schnorr_sig, nullptr, aux);
        // Holds the tweaked output key and its parity, the pair that both tap tweak checks take as
        // input.
        tweaked = *xonly.CreateTapTweak(&root);
    }
};

// The fixture is built on the first call and shared afterwards. The benchmarks call this before
// their loop, so building it is not part of a timing.
const Fixture& F()
{
    static const Fixture fixture;
    return fixture;
}

// ECDSA with grinding, DER out, and the check after signing.
void KeySignGrind(benchmark::State& state)
{
    const Fixture& f = F();
    std::vector<unsigned char> sig;
    for (auto _ : state) {
        f.key.Sign(f.hash, sig);
        benchmark::DoNotOptimize(sig.data());
    }
}

// Signs until R is low, then serializes, derives the public key and verifies, to match the steps
// of CKey::Sign. Key and hash are fixed and RFC 6979 nonces are deterministic, so each round takes
// the same number of attempts.
void RawSignGrind(benchmark::State& state)
{
    const Fixture& f = F();
    // 72 bytes are enough for a DER signature with a low S, which is what the library produces.
    std::vector<unsigned char> sig(72);
    for (auto _ : state) {
        unsigned char extra[32] = {};
        secp256k1_ecdsa_signature s;
        Use(secp256k1_ecdsa_sign(secp256k1_context_sign, &s, f.hash.begin(), f.secret, secp256k1_nonce_function_rfc6979, nullptr));
        uint32_t counter = 0;
        while (!SigHasLowR(&s)) {
            ++counter;
            // The counter goes into the first four bytes of the extra entropy and the rest stays
            // zero. Each value leads to another nonce and so another R; signing again with the
            // same extra data would return the same signature and the loop would not end.
            std::memcpy(extra, &counter, 4);
            Use(secp256k1_ecdsa_sign(secp256k1_context_sign, &s, f.hash.begin(), f.secret, secp256k1_nonce_function_rfc6979, extra));
        }
        // The length is passed as the capacity and comes back as the bytes written, so it is set
        // anew in each round.
        size_t len = sig.size();
        Use(secp256k1_ecdsa_signature_serialize_der(secp256k1_context_static, sig.data(), &len, &s));
        secp256k1_pubkey pk;
        Use(secp256k1_ec_pubkey_create(secp256k1_context_sign, &pk, f.secret));
        benchmark::DoNotOptimize(secp256k1_ecdsa_verify(secp256k1_context_static, &s, f.hash.begin(), &pk));
    }
}

void KeySignCompact(benchmark::State& state)
{
    const Fixture& f = F();
    std::vector<unsigned char> sig;
    for (auto _ : state) {
        f.key.SignCompact(f.hash, sig);
        benchmark::DoNotOptimize(sig.data());
    }
}

// The 65 bytes are one header byte followed by the 64 bytes of R and S. The check after signing
// recovers the public key from the signature and compares it with the one derived from the secret.
void RawSignCompact(benchmark::State& state)
{
    const Fixture& f = F();
    unsigned char sig[65];
    for (auto _ : state) {
        secp256k1_ecdsa_recoverable_signature s;
        int rec = -1;
        Use(secp256k1_ecdsa_sign_recoverable(secp256k1_context_sign, &s, f.hash.begin(), f.secret, secp256k1_nonce_function_rfc6979, nullptr));
        Use(secp256k1_ecdsa_recoverable_signature_serialize_compact(secp256k1_context_static, sig + 1, &rec, &s));
        // The header is 27 plus the recovery id, plus 4 for a compressed key, so ids 0 to 3 give
        // 31 to 34. It can be written only after the serialize call has set rec.
        sig[0] = static_cast<unsigned char>(31 + rec);
        secp256k1_pubkey pk, recovered;
        Use(secp256k1_ec_pubkey_create(secp256k1_context_sign, &pk, f.secret));
        Use(secp256k1_ecdsa_recover(secp256k1_context_static, &recovered, &s, f.hash.begin()));
        benchmark::DoNotOptimize(secp256k1_ec_pubkey_cmp(secp256k1_context_static, &pk, &recovered));
    }
}

// Schnorr signing with a prepared keypair, including the check after signing.
void KeyPairSignSchnorr(benchmark::State& state, bool with_root)
{
    const Fixture& f = F();
    // The keypair, with its optional tweak, is prepared outside the loop, so the timing covers
    // signing alone.
    const KeyPair keypair = f.key.ComputeKeyPair(with_root ? &f.root : nullptr);
    std::array<unsigned char, 64> sig;
    for (auto _ : state) {
        keypair.SignSchnorr(f.hash, sig, f.aux);
        benchmark::DoNotOptimize(sig.data());
    }
}

// The raw counterpart of KeyPairSignSchnorr, with the same preparation before the loop.
void RawSignSchnorr(benchmark::State& state, bool with_root)
{
    const Fixture& f = F();
    secp256k1_keypair keypair;
    Use(secp256k1_keypair_create(secp256k1_context_sign, &keypair, f.secret));
    if (with_root) {
        const uint256 tweak = f.xonly.ComputeTapTweakHash(&f.root);
        // The tweak changes the keypair in place, so the loop signs with the tweaked secret.
        Use(secp256k1_keypair_xonly_tweak_add(secp256k1_context_static, &keypair, tweak.begin()));
    }
    unsigned char sig[64];
    for (auto _ : state) {
        Use(secp256k1_schnorrsig_sign32(secp256k1_context_sign, sig, f.hash.begin(), &keypair, f.aux.begin()));
        secp256k1_xonly_pubkey pk;
        // The public key is read back from the keypair, so with a root the signature is verified
        // against the tweaked key and not against f.xonly.
        Use(secp256k1_keypair_xonly_pub(secp256k1_context_static, &pk, nullptr, &keypair));
        benchmark::DoNotOptimize(secp256k1_schnorrsig_verify(secp256k1_context_static, sig, f.hash.begin(), 32, &pk));
    }
}

// CKey::SignSchnorr builds its keypair on every call.
void KeySignSchnorr(benchmark::State& state)
{
    const Fixture& f = F();
    std::array<unsigned char, 64> sig;
    for (auto _ : state) {
        f.key.SignSchnorr(f.hash, sig, nullptr, f.aux);
        benchmark::DoNotOptimize(sig.data());
    }
}

// Unlike RawSignSchnorr, creates the keypair inside the loop, and applies no tweak, matching the
// null root that KeySignSchnorr passes.
void RawKeypairAndSignSchnorr(benchmark::State& state)
{
    const Fixture& f = F();
    unsigned char sig[64];
    for (auto _ : state) {
        secp256k1_keypair keypair;
        Use(secp256k1_keypair_create(secp256k1_context_sign, &keypair, f.secret));
        Use(secp256k1_schnorrsig_sign32(secp256k1_context_sign, sig, f.hash.begin(), &keypair, f.aux.begin()));
        secp256k1_xonly_pubkey pk;
        Use(secp256k1_keypair_xonly_pub(secp256k1_context_static, &pk, nullptr, &keypair));
        benchmark::DoNotOptimize(secp256k1_schnorrsig_verify(secp256k1_context_static, sig, f.hash.begin(), 32, &pk));
    }
}

void PubKeyVerify(benchmark::State& state)
{
    const Fixture& f = F();
    for (auto _ : state) benchmark::DoNotOptimize(f.pubkey.Verify(f.hash, f.der_sig));
}

// Parses the key and the DER signature in each round, because the wrapped side also starts from
// serialized bytes.
void RawVerify(benchmark::State& state)
{
    const Fixture& f = F();
    for (auto _ : state) {
        secp256k1_pubkey pk;
        secp256k1_ecdsa_signature s;
        Use(secp256k1_ec_pubkey_parse(secp256k1_context_static, &pk, f.pubkey.data(), f.pubkey.size()));
        Use(secp256k1_ecdsa_signature_parse_der(secp256k1_context_static, &s, f.der_sig.data(), f.der_sig.size()));
        // The library's verify accepts only signatures with a low S. Normalizing replaces a high S
        // with its equivalent low one, and input and output may be the same object.
        Use(secp256k1_ecdsa_signature_normalize(secp256k1_context_static, &s, &s));
        benchmark::DoNotOptimize(secp256k1_ecdsa_verify(secp256k1_context_static, &s, f.hash.begin(), &pk));
    }
}

void XOnlyVerifySchnorr(benchmark::State& state)
{
    const Fixture& f = F();
    for (auto _ : state) benchmark::DoNotOptimize(f.xonly.VerifySchnorr(f.hash, f.schnorr_sig));
}

// Parsing is inside the loop because an x-only key stores just the x coordinate, and the point has
// to be worked out from it.
void RawVerifySchnorr(benchmark::State& state)
{
    const Fixture& f = F();
    for (auto _ : state) {
        secp256k1_xonly_pubkey pk;
        Use(secp256k1_xonly_pubkey_parse(secp256k1_context_static, &pk, f.xonly.data()));
        benchmark::DoNotOptimize(secp256k1_schnorrsig_verify(secp256k1_context_static, f.schnorr_sig.data(), f.hash.begin(), 32, &pk));
    }
}

void XOnlyCheckTapTweak(benchmark::State& state)
{
    const Fixture& f = F();
    for (auto _ : state) benchmark::DoNotOptimize(f.tweaked.first.CheckTapTweak(f.xonly, f.root, f.tweaked.second));
}

/** A SHA-256 state primed with the tag hash twice, as the raw side's copy-and-hash baseline. */
CSHA256 PrimedTapTweak()
{
    // The tag hash written twice is 64 bytes, exactly one SHA-256 block, so the state returned has
    // that block already processed.
    unsigned char tag[32];
    CSHA256().Write(reinterpret_cast<const unsigned char*>("TapTweak"), 8).Finalize(tag);
    CSHA256 primed;
    primed.Write(tag, 32).Write(tag, 32);
    return primed;
}

void RawCheckTapTweak(benchmark::State& state)
{
    const Fixture& f = F();
    const CSHA256 primed = PrimedTapTweak();
    for (auto _ : state) {
        secp256k1_xonly_pubkey internal;
        Use(secp256k1_xonly_pubkey_parse(secp256k1_context_static, &internal, f.xonly.data()));
        unsigned char tweak[32];
        // Finalize alters the state it is called on, so each round hashes on a copy and primed
        // stays usable. The message is the internal key followed by the root; swapping them would
        // give another tweak and the check would fail.
        CSHA256{primed}.Write(f.xonly.data(), 32).Write(f.root.begin(), 32).Finalize(tweak);
        // Adds the tweak to the internal key and compares the result with the expected x
        // coordinate and parity.
        benchmark::DoNotOptimize(secp256k1_xonly_pubkey_tweak_add_check(secp256k1_context_static, f.tweaked.first.data(), f.tweaked.second, &internal, tweak));
    }
}

void XOnlyComputeTapTweakHash(benchmark::State& state)
{
    const Fixture& f = F();
    for (auto _ : state) benchmark::DoNotOptimize(f.xonly.ComputeTapTweakHash(&f.root));
}

// Isolates the hashing step of RawCheckTapTweak, as the baseline for XOnlyComputeTapTweakHash.
void RawTapTweakHashFromPrimedCopy(benchmark::State& state)
{
    const Fixture& f = F();
    const CSHA256 primed = PrimedTapTweak();
    for (auto _ : state) {
        uint256 tweak;
        CSHA256{primed}.Write(f.xonly.data(), 32).Write(f.root.begin(), 32).Finalize(tweak.begin());
        benchmark::DoNotOptimize(tweak);
    }
}

// Hashes the same tag and 64 message bytes as the primed version, but the library call starts from
// the tag text and so hashes the tag again in each round.
void RawTaggedSha256(benchmark::State& state)
{
    const Fixture& f = F();
    unsigned char msg[64];
    std::memcpy(msg, f.xonly.data(), 32);
    std::memcpy(msg + 32, f.root.begin(), 32);
    for (auto _ : state) {
        unsigned char tweak[32];
        Use(secp256k1_tagged_sha256(secp256k1_context_static, tweak, reinterpret_cast<const unsigned char*>("TapTweak"), 8, msg, sizeof(msg)));
        benchmark::DoNotOptimize(tweak);
    }
}

// An index with the top bit set is a hardened child, derived from the private key; a lower one is
// derived from the public key, which first has to be computed from the secret. The result goes to
// a separate object, so each round derives the same child of master.
void ExtKeyDerive(benchmark::State& state, unsigned int child)
{
    EnsureSigningContext();
    CExtKey master;
    const std::array<std::byte, 32> seed{};
    master.SetSeed(seed);
    CExtKey out;
    for (auto _ : state) benchmark::DoNotOptimize(master.Derive(out, child));
    state.SetItemsProcessed(state.iterations());
}

void ExtPubKeyDerive(benchmark::State& state)
{
    EnsureSigningContext();
    CExtKey master;
    const std::array<std::byte, 32> seed{};
    master.SetSeed(seed);
    // Public derivation exists only for indexes below 0x80000000, hence the child index 1 in the
    // loop.
    const CExtPubKey xpub = master.Neuter();
    CExtPubKey out;
    for (auto _ : state) benchmark::DoNotOptimize(xpub.Derive(out, 1));
    state.SetItemsProcessed(state.iterations());
}

} // namespace

BENCHMARK(KeySignGrind);
BENCHMARK(RawSignGrind);
BENCHMARK(KeySignCompact);
BENCHMARK(RawSignCompact);
// The captured name becomes part of the reported name, as in KeyPairSignSchnorr/no_root. Each
// wrapped benchmark is registered next to its raw counterpart, so the pairs appear together in the
// output.
BENCHMARK_CAPTURE(KeyPairSignSchnorr, no_root, false);
BENCHMARK_CAPTURE(RawSignSchnorr, no_root, false);
BENCHMARK_CAPTURE(KeyPairSignSchnorr, root, true);
BENCHMARK_CAPTURE(RawSignSchnorr, root, true);
BENCHMARK(KeySignSchnorr);
BENCHMARK(RawKeypairAndSignSchnorr);
BENCHMARK(PubKeyVerify);
BENCHMARK(RawVerify);
BENCHMARK(XOnlyVerifySchnorr);
BENCHMARK(RawVerifySchnorr);
BENCHMARK(XOnlyCheckTapTweak);
BENCHMARK(RawCheckTapTweak);
BENCHMARK(XOnlyComputeTapTweakHash);
BENCHMARK(RawTapTweakHashFromPrimedCopy);
BENCHMARK(RawTaggedSha256);
BENCHMARK_CAPTURE(ExtKeyDerive, normal, 1u);
BENCHMARK_CAPTURE(ExtKeyDerive, hardened, 0x80000001u);
BENCHMARK(ExtPubKeyDerive);
