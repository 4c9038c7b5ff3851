/*
 * Implements ML-KEM (FIPS 203) key generation, encapsulation and decapsulation on top of a
 * public-key encryption layer that works on vectors of polynomials. Key generation and
 * encapsulation take their randomness as arguments, so equal inputs give equal outputs.
 * Decapsulation decrypts, encrypts the result again and compares, which works only because
 * encryption is deterministic. The operations assert their sizes, so input from outside has to
 * pass CheckEncapsKey or CheckDecapsInput first. Working values that depend on secrets are wiped
 * before returning.
 */
#include <crypto/mlkem.h>

#include <crypto/mlkem_poly.h>
#include <crypto/mlkem_sponge.h>
#include <support/cleanse.h>
#include <util/check.h>

#include <algorithm>
#include <cstring>

// After the name come k, eta1, eta2, du and dv. They fix the sizes: ML-KEM-768 has a ciphertext of
// 32 * (10 * 3 + 4) = 1088 bytes.
const MlKemParams ML_KEM_512{"ML-KEM-512", 2, 3, 2, 10, 4};
const MlKemParams ML_KEM_768{"ML-KEM-768", 3, 2, 2, 10, 4};
const MlKemParams ML_KEM_1024{"ML-KEM-1024", 4, 2, 2, 11, 5};

namespace {

using mlkem::Poly;

constexpr size_t MAX_K{4};
// The ML-KEM-1024 size, 32 * 49 = 1568 bytes, which is the largest of the three sets; Decaps sizes
// its stack buffer by it.
constexpr size_t MAX_CIPHERTEXT_SIZE{32 * (11 * MAX_K + 5)};
// 256 coefficients of 12 bits each.
constexpr size_t POLY_BYTES{384};

using PolyVec = std::array<Poly, MAX_K>;
//! Entry (i, j) at MAX_K·i + j, sized for the largest k so no call touches the heap.
using Matrix = std::array<Poly, MAX_K * MAX_K>;

template <typename T>
void Wipe(T& object)
{
    WipeMemory(&object, sizeof(object));
}

/** Keeps the compiler from seeing that v is 0 or all ones and turning the select into a branch. */
inline uint8_t ValueBarrier(uint8_t v)
{
    // The empty assembly claims to read and change v, so the optimiser can assume nothing about
    // its value afterwards.
    __asm__("" : "+r"(v));
    return v;
}

void GenerateMatrix(unsigned k, std::span<const unsigned char, 32> rho, Matrix& a)
{
    for (unsigned i = 0; i < k; ++i) {
        for (unsigned j = 0; j < k; ++j) {
            // The column index goes in before the row index, as the standard orders the hash
            // input. Exchanging them would yield the transposed matrix and break interoperability.
            mlkem::SampleNTT(rho, static_cast<uint8_t>(j), static_cast<uint8_t>(i), a[MAX_K * i + j]);
        }
    }
}

/** Samples a noise polynomial from PRF_eta(seed, counter) through the caller's buffer. */
void SampleNoise(unsigned eta, std::span<const unsigned char, 32> seed, uint8_t counter,
                 std::span<unsigned char, 192> buffer, Poly& f)
{
    // eta 3 fills all 192 bytes of the buffer, eta 2 only the first 128.
    const auto bytes{std::span{buffer}.first(64 * eta)};
    mlkem::PRF(eta, seed, counter, bytes);
    mlkem::SamplePolyCBD(eta, bytes, f);
}

/** K-PKE.Encrypt into c (exactly the ciphertext size). */
void EncryptPke(const MlKemParams& p, std::span<const unsigned char> ek, std::span<const unsigned char, 32> m,
                std::span<const unsigned char, 32> r, std::span<unsigned char> c)
{
    const unsigned k{p.k};
    PolyVec t_hat;
    for (unsigned i = 0; i < k; ++i) mlkem::ByteDecode(12, ek.subspan(POLY_BYTES * i, POLY_BYTES), t_hat[i]);
    const std::span<const unsigned char, 32> rho{ek.subspan(POLY_BYTES * k).first<32>()};
    Matrix a;
    GenerateMatrix(k, rho, a);

    unsigned char prf_output[192];
    PolyVec y, e1;
    Poly e2, message;
    // The counter runs on through y, e1 and e2, so no two polynomials share a PRF input. With k =
    // 3, y takes 0 to 2, e1 takes 3 to 5 and e2 takes 6.
    uint8_t counter{0};
    for (unsigned i = 0; i < k; ++i) {
        SampleNoise(p.eta1, r, counter++, prf_output, y[i]);
        mlkem::NTT(y[i]);
    }
    for (unsigned i = 0; i < k; ++i) SampleNoise(p.eta2, r, counter++, prf_output, e1[i]);
    SampleNoise(p.eta2, r, counter, prf_output, e2);

    const size_t c1_poly_bytes{32 * size_t{p.du}};
    Poly u;
    for (unsigned i = 0; i < k; ++i) {
        u.fill(0);
        // Indexing by j * MAX_K + i walks a column, so this multiplies by the transpose of the
        // matrix KeyGen used. Decryption relies on that for the large terms to cancel.
        for (unsigned j = 0; j < k; ++j) mlkem::MultiplyNTTsAdd(u, a[MAX_K * j + i], y[j]);
        mlkem::InverseNTT(u);
        mlkem::AddTo(u, e1[i]);
        mlkem::CompressPoly(p.du, u);
        mlkem::ByteEncode(p.du, u, c.subspan(c1_poly_bytes * i, c1_poly_bytes));
    }

    // Must start at zero, because the products below are added to it.
    Poly v{};
    for (unsigned j = 0; j < k; ++j) mlkem::MultiplyNTTsAdd(v, t_hat[j], y[j]);
    mlkem::InverseNTT(v);
    mlkem::AddTo(v, e2);
    mlkem::DecodeMessage(m, message);
    mlkem::AddTo(v, message);
    mlkem::CompressPoly(p.dv, v);
    mlkem::ByteEncode(p.dv, v, c.subspan(c1_poly_bytes * k, 32 * size_t{p.dv}));

    // The noise and message would reveal the shared secret. The matrix and t_hat come from the
    // public key and are left alone.
    Wipe(prf_output);
    Wipe(y);
    Wipe(e1);
    Wipe(e2);
    Wipe(message);
    Wipe(u);
    Wipe(v);
}

/** K-PKE.Decrypt of c with dk_PKE into the 32-byte message. */
void DecryptPke(const MlKemParams& p, std::span<const unsigned char> dk_pke, std::span<const unsigned char> c,
                std::span<unsigned char, 32> m)
{
    const unsigned k{p.k};
    const size_t c1_poly_bytes{32 * size_t{p.du}};
    Poly s_times_u{}, u, s_hat, w;
    for (unsigned i = 0; i < k; ++i) {
        mlkem::ByteDecode(p.du, c.subspan(c1_poly_bytes * i, c1_poly_bytes), u);
        mlkem::DecompressPoly(p.du, u);
        mlkem::NTT(u);
        mlkem::ByteDecode(12, dk_pke.subspan(POLY_BYTES * i, POLY_BYTES), s_hat);
        mlkem::MultiplyNTTsAdd(s_times_u, s_hat, u);
    }
    mlkem::InverseNTT(s_times_u);
    mlkem::ByteDecode(p.dv, c.subspan(c1_poly_bytes * k, 32 * size_t{p.dv}), w);
    mlkem::DecompressPoly(p.dv, w);
    // Leaves the encoded message plus small noise, which EncodeMessage rounds away to recover each
    // bit.
    mlkem::SubtractFrom(w, s_times_u);
    mlkem::EncodeMessage(w, m);

    Wipe(s_hat);
    Wipe(s_times_u);
    Wipe(w);
}

} // namespace

const MlKemParams* MlKemParams::Find(std::string_view name)
{
    // Names must match exactly, case included; an unknown one yields null.
    static constexpr const MlKemParams* ALL_SETS[]{&ML_KEM_512, &ML_KEM_768, &ML_KEM_1024};
    for (const MlKemParams* set : ALL_SETS) {
        if (name == set->name) return set;
    }
    return nullptr;
}

void MlKemParams::KeyGen(std::span<const unsigned char, 32> d, std::span<const unsigned char, 32> z,
                         std::vector<unsigned char>& ek, MlKemSecretBytes& dk) const
{
    Assert(k >= 1 && k <= MAX_K);
    ek.assign(EncapsKeySize(), 0);
    dk.assign(DecapsKeySize(), 0);

    // (ρ, σ) = G(d ‖ k): the domain-separated form of the final standard.
    unsigned char g_input[33];
    std::copy(d.begin(), d.end(), g_input);
    // Hashing k in makes the same seed d give unrelated keys under different parameter sets.
    g_input[32] = static_cast<unsigned char>(k);
    unsigned char g_output[64];
    mlkem::G(g_input, {}, g_output);
    const std::span<const unsigned char, 32> rho{g_output, 32};
    const std::span<const unsigned char, 32> sigma{g_output + 32, 32};

    Matrix a;
    GenerateMatrix(k, rho, a);
    unsigned char prf_output[192];
    PolyVec s, e;
    uint8_t counter{0};
    for (unsigned i = 0; i < k; ++i) {
        SampleNoise(eta1, sigma, counter++, prf_output, s[i]);
        mlkem::NTT(s[i]);
    }
    for (unsigned i = 0; i < k; ++i) {
        SampleNoise(eta1, sigma, counter++, prf_output, e[i]);
        mlkem::NTT(e[i]);
    }

    const std::span<unsigned char> ek_out{ek};
    for (unsigned i = 0; i < k; ++i) {
        // Accumulates the matrix product on top of the noise already in e[i], so t = A * s + e
        // needs no extra polynomial, and e no longer holds the noise afterwards.
        Poly& t_hat{e[i]};
        for (unsigned j = 0; j < k; ++j) mlkem::MultiplyNTTsAdd(t_hat, a[MAX_K * i + j], s[j]);
        mlkem::ByteEncode(12, t_hat, ek_out.subspan(POLY_BYTES * i, POLY_BYTES));
    }
    std::copy(rho.begin(), rho.end(), ek_out.begin() + POLY_BYTES * k);

    // dk = dk_PKE ‖ ek ‖ H(ek) ‖ z
    const std::span<unsigned char> dk_out{dk};
    for (unsigned i = 0; i < k; ++i) mlkem::ByteEncode(12, s[i], dk_out.subspan(POLY_BYTES * i, POLY_BYTES));
    std::copy(ek.begin(), ek.end(), dk_out.begin() + POLY_BYTES * k);
    // For k = 3, dk_PKE takes bytes 0 to 1151, ek runs to 2335, this hash starts at 2336 and z at
    // 2368, for 2400 in total. Decaps and CheckDecapsInput slice by the same offsets.
    mlkem::H(ek, dk_out.subspan(2 * POLY_BYTES * k + 32).first<32>());
    std::copy(z.begin(), z.end(), dk_out.begin() + 2 * POLY_BYTES * k + 64);

    Wipe(g_input);
    Wipe(g_output);
    Wipe(prf_output);
    Wipe(s);
    Wipe(e);
}

bool MlKemParams::CheckEncapsKey(std::span<const unsigned char> ek) const
{
    if (ek.size() != EncapsKeySize()) return false;
    for (unsigned i = 0; i < k; ++i) {
        // Rejects a key whose 12-bit values are not all reduced below the modulus 3329.
        if (!mlkem::IsCanonicalEncoding12(ek.subspan(POLY_BYTES * i, POLY_BYTES))) return false;
    }
    return true;
}

void MlKemParams::Encaps(std::span<const unsigned char> ek, std::span<const unsigned char, 32> m,
                         std::span<unsigned char, 32> K, std::vector<unsigned char>& c) const
{
    Assert(k >= 1 && k <= MAX_K);
    Assert(ek.size() == EncapsKeySize());
    c.assign(CiphertextSize(), 0);

    // (K, r) = G(m ‖ H(ek))
    unsigned char g_input[64];
    std::copy(m.begin(), m.end(), g_input);
    // Mixing in the key's hash ties the shared secret to this recipient key as well as to m.
    mlkem::H(ek, std::span{g_input}.last<32>());
    unsigned char g_output[64];
    mlkem::G(g_input, {}, g_output);
    std::copy(g_output, g_output + 32, K.begin());
    EncryptPke(*this, ek, m, std::span{g_output}.last<32>(), c);

    Wipe(g_input);
    Wipe(g_output);
}

bool MlKemParams::CheckDecapsInput(std::span<const unsigned char> dk, std::span<const unsigned char> c) const
{
    if (c.size() != CiphertextSize() || dk.size() != DecapsKeySize()) return false;
    unsigned char hash[32];
    mlkem::H(dk.subspan(POLY_BYTES * k, EncapsKeySize()), hash);
    // Catches a decapsulation key whose embedded public key and stored hash disagree, for example
    // after corruption.
    return std::ranges::equal(hash, dk.subspan(2 * POLY_BYTES * k + 32, 32));
}

std::array<unsigned char, 32> MlKemParams::Decaps(std::span<const unsigned char> dk,
                                                  std::span<const unsigned char> c) const
{
    Assert(k >= 1 && k <= MAX_K);
    Assert(dk.size() == DecapsKeySize());
    Assert(c.size() == CiphertextSize());
    const auto dk_pke{dk.first(POLY_BYTES * k)};
    const auto ek_pke{dk.subspan(POLY_BYTES * k, EncapsKeySize())};
    const auto h{dk.subspan(2 * POLY_BYTES * k + 32, 32)};
    const auto z{dk.subspan(2 * POLY_BYTES * k + 64, 32)};

    // m′ ‖ h, then (K′, r′) = G(m′ ‖ h)
    unsigned char g_input[64];
    DecryptPke(*this, dk_pke, c, std::span{g_input}.first<32>());
    std::copy(h.begin(), h.end(), g_input + 32);
    unsigned char g_output[64];
    mlkem::G(g_input, {}, g_output);
    unsigned char k_bar[32];
    // The substitute secret is computed even when the ciphertext turns out valid, so the work done
    // does not reveal the outcome.
    mlkem::J(z, c, k_bar);

    std::array<unsigned char, MAX_CIPHERTEXT_SIZE> c_prime;
    const auto reencrypted{std::span{c_prime}.first(c.size())};
    EncryptPke(*this, ek_pke, std::span{g_input}.first<32>(), std::span{g_output}.last<32>(), reencrypted);

    // Compare every byte with no early exit, then select by mask.
    unsigned char difference{0};
    for (size_t i = 0; i < c.size(); ++i) difference |= reencrypted[i] ^ c[i];
    // A difference of 0 gives 0xFF >> 8 = 0, so keep becomes 0xFF and selects the real key. A
    // difference from 1 to 255 gives 1, so keep becomes 0 and selects k_bar.
    const uint8_t mismatch{static_cast<uint8_t>((uint32_t{difference} + 0xFF) >> 8)};
    const uint8_t keep{ValueBarrier(static_cast<uint8_t>(mismatch - 1))};
    std::array<unsigned char, 32> result;
    for (size_t i = 0; i < result.size(); ++i) {
        result[i] = static_cast<unsigned char>((g_output[i] & keep) | (k_bar[i] & static_cast<uint8_t>(~keep)));
    }

    Wipe(g_input);
    Wipe(g_output);
    Wipe(k_bar);
    Wipe(difference);
    Wipe(c_prime);
    // A mismatch is not reported: the caller gets a key derived from z and c, which simply won't
    // agree with the sender's.
    return result;
}
