// ML-KEM key encapsulation (FIPS 203) for "ML-KEM-512", "ML-KEM-768" and "ML-KEM-1024"; the hybrid
// encryption envelope uses ML_KEM_768. The records are constants and every operation is a pure
// function of its arguments, so any number of threads may call them at once. Callers supply all
// randomness (d, z, m) and wipe it; the decapsulation key lives in wiped memory.
#ifndef ZELTAR_CRYPTO_MLKEM_H
#define ZELTAR_CRYPTO_MLKEM_H

#include <support/allocators/secure.h>
#include <support/cleanse.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

/** Container of decapsulation keys: locked memory, wiped when freed. */
using MlKemSecretBytes = std::vector<unsigned char, secure_allocator<unsigned char>>;

/** One parameter set of FIPS 203 Table 2; the operations are its members. */
struct MlKemParams {
    const char* name;
    uint32_t k;
    uint32_t eta1;
    uint32_t eta2;
    uint32_t du;
    uint32_t dv;

    static constexpr size_t SHARED_SECRET_SIZE{32};

    size_t EncapsKeySize() const { return 384 * k + 32; }
    size_t DecapsKeySize() const { return 768 * k + 96; }
    size_t CiphertextSize() const { return 32 * (du * k + dv); }

    /** The set whose name equals name exactly (case-sensitive), or null. */
    static const MlKemParams* Find(std::string_view name);

    /** ML-KEM.KeyGen_internal: ek and dk are replaced by keys derived from d and z alone. */
    void KeyGen(std::span<const unsigned char, 32> d, std::span<const unsigned char, 32> z,
                std::vector<unsigned char>& ek, MlKemSecretBytes& dk) const;

    /** Encapsulation key check of FIPS 203 section 7.2: the length and every 12-bit value below q. */
    bool CheckEncapsKey(std::span<const unsigned char> ek) const;

    /**
     * ML-KEM.Encaps_internal with the caller's 32 random bytes m. ek must have passed
     * CheckEncapsKey; a wrong size stops the process.
     */
    void Encaps(std::span<const unsigned char> ek, std::span<const unsigned char, 32> m,
                std::span<unsigned char, 32> K, std::vector<unsigned char>& c) const;

    /** Decapsulation input check of FIPS 203 section 7.3: both lengths and the stored H(ek). */
    bool CheckDecapsInput(std::span<const unsigned char> dk, std::span<const unsigned char> c) const;

    /**
     * ML-KEM.Decaps_internal in constant time. A ciphertext that does not re-encrypt to itself
     * yields J(z ‖ c) instead of an error. A wrong size of dk or c stops the process.
     */
    std::array<unsigned char, 32> Decaps(std::span<const unsigned char> dk, std::span<const unsigned char> c) const;
};

extern const MlKemParams ML_KEM_512;
extern const MlKemParams ML_KEM_768;
extern const MlKemParams ML_KEM_1024;

#endif // ZELTAR_CRYPTO_MLKEM_H
