// The packet cipher of the encrypted transport: the ElligatorSwift key exchange, the HKDF key
// schedule, and sealing and opening of packets (an encrypted 3-byte length, then a header byte and
// the contents under a forward-secure AEAD). Owned by one transport; no locking of its own: its
// owner keys it under both of its mutexes, then uses the sending half only under its send mutex
// and the receiving half only under its receive mutex.
#ifndef ZELTAR_KEP324_H
#define ZELTAR_KEP324_H

#include <crypto/chacha20.h>
#include <crypto/chacha20poly1305.h>
#include <key.h>
#include <protocol.h>
#include <pubkey.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

/** The fixed text before the network's message start in the key-derivation salt. */
inline constexpr std::string_view V2_SALT_TEXT{"zeltar_v2_shared_secret"};

class V2PacketCipher
{
public:
    static constexpr unsigned GARBAGE_TERMINATOR_LEN{16};
    static constexpr unsigned REKEY_INTERVAL{224};
    static constexpr unsigned LENGTH_LEN{3};
    static constexpr unsigned HEADER_LEN{1};
    static constexpr unsigned EXPANSION{LENGTH_LEN + HEADER_LEN + ForwardSecureChaCha20Poly1305::EXPANSION};
    /** Header bit of a decoy packet, which the receiver drops. */
    static constexpr std::byte IGNORE_BIT{0x80};

    /** ent32 must be 32 bytes; the message start of the selected network goes into the salt. */
    V2PacketCipher(const CKey& key, std::span<const std::byte> ent32) noexcept;

    /** Keys the four ciphers from the peer's encoding, once; the private key is emptied. */
    void DeriveKeys(const EllSwiftPubKey& their_pubkey, bool initiator) noexcept;

    /** output must be exactly contents.size() + EXPANSION bytes. */
    void SealPacket(std::span<const std::byte> contents, std::span<const std::byte> aad, bool ignore,
                    std::span<std::byte> output) noexcept;
    /** The contents length of the next incoming packet from its LENGTH_LEN bytes. */
    uint32_t OpenLength(std::span<const std::byte> input) noexcept;
    /** input is the packet after its length bytes (contents.size() + EXPANSION - LENGTH_LEN bytes);
     *  false when it does not authenticate. */
    bool OpenPacket(std::span<const std::byte> input, std::span<const std::byte> aad, bool& ignore,
                    std::span<std::byte> contents) noexcept;

    const EllSwiftPubKey& GetOurPubKey() const noexcept { return m_our_pubkey; }
    std::span<const std::byte> GetSessionID() const noexcept { return m_session_id; }
    std::span<const std::byte> GetSendGarbageTerminator() const noexcept { return m_send_garbage_terminator; }
    std::span<const std::byte> GetReceiveGarbageTerminator() const noexcept { return m_recv_garbage_terminator; }
    /** Whether the private key is still held (until DeriveKeys). */
    bool HoldsPrivateKey() const noexcept { return m_key.IsValid(); }

private:
    std::optional<ForwardSecureChaCha20> m_send_l_cipher;
    std::optional<ForwardSecureChaCha20> m_recv_l_cipher;
    std::optional<ForwardSecureChaCha20Poly1305> m_send_p_cipher;
    std::optional<ForwardSecureChaCha20Poly1305> m_recv_p_cipher;

    CKey m_key;
    EllSwiftPubKey m_our_pubkey;
    const MessageStartChars m_message_start;

    std::array<std::byte, 32> m_session_id{};
    std::array<std::byte, GARBAGE_TERMINATOR_LEN> m_send_garbage_terminator{};
    std::array<std::byte, GARBAGE_TERMINATOR_LEN> m_recv_garbage_terminator{};
};

#endif // ZELTAR_KEP324_H
