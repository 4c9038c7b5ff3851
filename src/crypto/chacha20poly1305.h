// ChaCha20-Poly1305 authenticated encryption (RFC 8439) with the plaintext given in one or two
// parts, and a forward-secure form that uses a packet counter as nonce and rekeys from its own
// keystream. Used by the content-encryption envelope and the encrypted peer transport.
// Plain values owned by one user at a time; destroying one wipes its key material.
#ifndef ZELTAR_CRYPTO_CHACHA20POLY1305_H
#define ZELTAR_CRYPTO_CHACHA20POLY1305_H

#include <crypto/chacha20.h>

#include <cstddef>
#include <cstdint>
#include <span>

class AEADChaCha20Poly1305
{
    ChaCha20 m_chacha20;

    /** The Poly1305 tag over aad and cipher under the one-time key from block 0 of nonce. */
    void ComputeTag(std::span<const std::byte> aad, std::span<const std::byte> cipher, ChaCha20Nonce nonce,
                    std::span<std::byte, 16> tag) noexcept;

public:
    static constexpr unsigned KEYLEN{32};
    static constexpr unsigned EXPANSION{16};

    explicit AEADChaCha20Poly1305(std::span<const std::byte> key) noexcept;
    void SetKey(std::span<const std::byte> key) noexcept;

    /** cipher = encryption of plain1 followed by plain2, then the tag; its size must match exactly. */
    void Encrypt(std::span<const std::byte> plain1, std::span<const std::byte> plain2, std::span<const std::byte> aad,
                 ChaCha20Nonce nonce, std::span<std::byte> cipher) noexcept;
    /** True and the plaintext split over plain1 and plain2 when the tag is valid; otherwise false
     *  and neither plaintext buffer is written. */
    bool Decrypt(std::span<const std::byte> cipher, std::span<const std::byte> aad, ChaCha20Nonce nonce,
                 std::span<std::byte> plain1, std::span<std::byte> plain2) noexcept;
    /** The keystream Encrypt would XOR onto a plaintext under nonce; no authentication. */
    void Keystream(ChaCha20Nonce nonce, std::span<std::byte> out) noexcept;
};

class ForwardSecureChaCha20Poly1305
{
    AEADChaCha20Poly1305 m_aead;
    const uint32_t m_rekey_interval;
    uint32_t m_packet_counter{0};
    uint64_t m_rekey_counter{0};

public:
    static constexpr unsigned KEYLEN{AEADChaCha20Poly1305::KEYLEN};
    static constexpr unsigned EXPANSION{AEADChaCha20Poly1305::EXPANSION};

    /** rekey_interval must be positive, so no packet reaches the nonce reserved for rekeying. */
    ForwardSecureChaCha20Poly1305(std::span<const std::byte> key, uint32_t rekey_interval) noexcept;

    ForwardSecureChaCha20Poly1305(const ForwardSecureChaCha20Poly1305&) = delete;
    ForwardSecureChaCha20Poly1305& operator=(const ForwardSecureChaCha20Poly1305&) = delete;

    void Encrypt(std::span<const std::byte> plain1, std::span<const std::byte> plain2, std::span<const std::byte> aad,
                 std::span<std::byte> cipher) noexcept;
    /** Counts the packet whether or not its tag is valid, so both ends stay in step. */
    bool Decrypt(std::span<const std::byte> cipher, std::span<const std::byte> aad, std::span<std::byte> plain1,
                 std::span<std::byte> plain2) noexcept;
    /** Advances one packet, rekeying when the interval is reached. */
    void NextPacket() noexcept;
};

#endif // ZELTAR_CRYPTO_CHACHA20POLY1305_H
