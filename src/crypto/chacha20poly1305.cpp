#include <crypto/chacha20poly1305.h>

#include <crypto/common.h>
#include <crypto/poly1305.h>
#include <support/cleanse.h>
#include <util/check.h>

#include <array>

namespace {

constexpr std::array<std::byte, 16> ZEROES{};

/** Feeds the zero bytes that bring a field of size bytes to a multiple of 16. */
void PadToBlock(Poly1305& poly1305, size_t size)
{
    const size_t fill{(16 - size % 16) % 16};
    poly1305.Update(std::span{ZEROES}.first(fill));
}

} // namespace

AEADChaCha20Poly1305::AEADChaCha20Poly1305(std::span<const std::byte> key) noexcept : m_chacha20{key}
{
    Assert(key.size() == KEYLEN);
}

void AEADChaCha20Poly1305::SetKey(std::span<const std::byte> key) noexcept
{
    Assert(key.size() == KEYLEN);
    m_chacha20.SetKey(key);
}

void AEADChaCha20Poly1305::ComputeTag(std::span<const std::byte> aad, std::span<const std::byte> cipher,
                                      ChaCha20Nonce nonce, std::span<std::byte, 16> tag) noexcept
{
    m_chacha20.Seek(nonce, 0);
    // A whole block, so the stream is left at block 1 with nothing buffered; only the first
    // half is the one-time key.
    std::byte first_block[64];
    m_chacha20.Keystream(first_block);
    Poly1305 poly1305{std::span{first_block}.first(Poly1305::KEYLEN)};
    WipeMemory(first_block, sizeof(first_block));

    poly1305.Update(aad);
    PadToBlock(poly1305, aad.size());
    poly1305.Update(cipher);
    PadToBlock(poly1305, cipher.size());
    unsigned char lengths[16];
    WriteLE64(lengths, aad.size());
    WriteLE64(lengths + 8, cipher.size());
    poly1305.Update(std::as_bytes(std::span{lengths}));
    poly1305.Finalize(tag);
}

void AEADChaCha20Poly1305::Encrypt(std::span<const std::byte> plain1, std::span<const std::byte> plain2,
                                   std::span<const std::byte> aad, ChaCha20Nonce nonce, std::span<std::byte> cipher) noexcept
{
    Assert(cipher.size() == plain1.size() + plain2.size() + EXPANSION);
    // One keystream runs on from plain1 into plain2, as if they were one message.
    m_chacha20.Seek(nonce, 1);
    m_chacha20.Crypt(plain1, cipher.first(plain1.size()));
    m_chacha20.Crypt(plain2, cipher.subspan(plain1.size(), plain2.size()));
    const size_t n{plain1.size() + plain2.size()};
    ComputeTag(aad, cipher.first(n), nonce, cipher.subspan(n).first<EXPANSION>());
}

bool AEADChaCha20Poly1305::Decrypt(std::span<const std::byte> cipher, std::span<const std::byte> aad, ChaCha20Nonce nonce,
                                   std::span<std::byte> plain1, std::span<std::byte> plain2) noexcept
{
    Assert(cipher.size() == plain1.size() + plain2.size() + EXPANSION);
    const size_t n{plain1.size() + plain2.size()};
    std::byte expected[EXPANSION];
    ComputeTag(aad, cipher.first(n), nonce, expected);
    // XOR then OR with one test at the end: the time does not depend on where the tags differ.
    std::byte difference{0};
    for (unsigned i = 0; i < EXPANSION; ++i) difference |= expected[i] ^ cipher[n + i];
    if (difference != std::byte{0}) return false;
    // The tag computation left the stream at block 1, where the ciphertext starts.
    m_chacha20.Crypt(cipher.first(plain1.size()), plain1);
    m_chacha20.Crypt(cipher.subspan(plain1.size(), plain2.size()), plain2);
    return true;
}

void AEADChaCha20Poly1305::Keystream(ChaCha20Nonce nonce, std::span<std::byte> out) noexcept
{
    m_chacha20.Seek(nonce, 1);
    m_chacha20.Keystream(out);
}

ForwardSecureChaCha20Poly1305::ForwardSecureChaCha20Poly1305(std::span<const std::byte> key, uint32_t rekey_interval) noexcept
    : m_aead{key}, m_rekey_interval{rekey_interval}
{
    Assert(rekey_interval > 0);
}

void ForwardSecureChaCha20Poly1305::NextPacket() noexcept
{
    if (++m_packet_counter == m_rekey_interval) {
        // Packet number 0xFFFFFFFF is never used for data, so its keystream is free for the next key.
        std::byte block[64];
        m_aead.Keystream({0xFFFFFFFF, m_rekey_counter}, block);
        m_aead.SetKey(std::span{block}.first(KEYLEN));
        WipeMemory(block, sizeof(block));
        ++m_rekey_counter;
        m_packet_counter = 0;
    }
}

void ForwardSecureChaCha20Poly1305::Encrypt(std::span<const std::byte> plain1, std::span<const std::byte> plain2,
                                            std::span<const std::byte> aad, std::span<std::byte> cipher) noexcept
{
    m_aead.Encrypt(plain1, plain2, aad, {m_packet_counter, m_rekey_counter}, cipher);
    NextPacket();
}

bool ForwardSecureChaCha20Poly1305::Decrypt(std::span<const std::byte> cipher, std::span<const std::byte> aad,
                                            std::span<std::byte> plain1, std::span<std::byte> plain2) noexcept
{
    const bool ok{m_aead.Decrypt(cipher, aad, {m_packet_counter, m_rekey_counter}, plain1, plain2)};
    NextPacket();
    return ok;
}
