/*
 * Checks sizes, encodes messages and lays out key bytes around the slhdsa internal functions,
 * which compute the root, the signature and the verdict. Sign and Verify build their input with
 * the same EncodeMessage, so both sides hash the context along with the message. No state is kept
 * between calls.
 */
#include <crypto/slhdsa.h>

#include <crypto/slhdsa_internal.h>

#include <array>
#include <cstring>

namespace {

constexpr std::array<const SlhDsaParams*, 6> ALL_PARAMS{
    &SLH_DSA_SHA2_128s, &SLH_DSA_SHA2_128f, &SLH_DSA_SHA2_192s,
    &SLH_DSA_SHA2_192f, &SLH_DSA_SHA2_256s, &SLH_DSA_SHA2_256f,
};

constexpr size_t MAX_CONTEXT_SIZE = 255;

/** M′ of pure signing: 0x00, the context length, the context, the message. */
std::vector<unsigned char> EncodeMessage(std::span<const unsigned char> context, std::span<const unsigned char> message)
{
    std::vector<unsigned char> m_prime;
    m_prime.reserve(2 + context.size() + message.size());
    m_prime.push_back(0);
    // The length byte keeps the split between context and message unambiguous: "a" with "bc" gives
    // 00 01 61 62 63, while "ab" with "c" gives 00 02 61 62 63.
    m_prime.push_back(static_cast<unsigned char>(context.size()));
    m_prime.insert(m_prime.end(), context.begin(), context.end());
    m_prime.insert(m_prime.end(), message.begin(), message.end());
    return m_prime;
}

} // namespace

const SlhDsaParams* SlhDsaParams::Find(std::string_view name)
{
    for (const SlhDsaParams* params : ALL_PARAMS) {
        if (name == params->name) return params;
    }
    return nullptr;
}

bool SlhDsaParams::KeyGen(std::span<const unsigned char> sk_seed, std::span<const unsigned char> sk_prf,
                          std::span<const unsigned char> pk_seed, SlhDsaSecretKey& secret_key,
                          std::vector<unsigned char>& public_key) const
{
    if (sk_seed.size() != n || sk_prf.size() != n || pk_seed.size() != n) return false;
    // Sized for the largest n, 32; smaller sets use the first n bytes.
    unsigned char pk_root[32];
    slhdsa::KeyGenInternal(*this, sk_seed, pk_seed, pk_root);

    // The four parts land at offsets 0, n, 2n and 3n, so 0, 32, 64 and 96 for n = 32. The seeds
    // must not view secret_key's own storage, which is overwritten before they are copied.
    secret_key.assign(SecretKeySize(), 0);
    std::memcpy(secret_key.data(), sk_seed.data(), n);
    std::memcpy(secret_key.data() + n, sk_prf.data(), n);
    std::memcpy(secret_key.data() + 2 * n, pk_seed.data(), n);
    std::memcpy(secret_key.data() + 3 * n, pk_root, n);
    public_key.assign(pk_seed.begin(), pk_seed.end());
    // The public key thus equals the last 2 * n bytes of the secret key.
    public_key.insert(public_key.end(), pk_root, pk_root + n);
    return true;
}

std::optional<std::vector<unsigned char>> SlhDsaParams::Sign(std::span<const unsigned char> message,
                                                             std::span<const unsigned char> context,
                                                             std::span<const unsigned char> secret_key,
                                                             std::span<const unsigned char> addrnd) const
{
    // The length must fit one byte: a 256-byte context would be encoded with length 0.
    if (context.size() > MAX_CONTEXT_SIZE) return std::nullopt;
    return slhdsa::SignInternal(*this, EncodeMessage(context, message), secret_key, addrnd);
}

bool SlhDsaParams::Verify(std::span<const unsigned char> message, std::span<const unsigned char> signature,
                          std::span<const unsigned char> context, std::span<const unsigned char> public_key) const
{
    // Has to stay the same limit as in Sign, since both feed the same encoding.
    if (context.size() > MAX_CONTEXT_SIZE) return false;
    return slhdsa::VerifyInternal(*this, EncodeMessage(context, message), signature, public_key);
}
