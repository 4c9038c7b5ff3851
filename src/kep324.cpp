#include <kep324.h>

#include <chainparams.h>
#include <crypto/hkdf_sha256_32.h>
#include <support/cleanse.h>
#include <util/check.h>

#include <string>

V2PacketCipher::V2PacketCipher(const CKey& key, std::span<const std::byte> ent32) noexcept
    : m_key{key}, m_message_start{GetChainParams().messageStart}
{
    m_our_pubkey = m_key.EllSwiftCreate(ent32);
}

void V2PacketCipher::DeriveKeys(const EllSwiftPubKey& their_pubkey, bool initiator) noexcept
{
    // The message start in the salt keeps nodes of different networks from completing a handshake.
    std::string salt{V2_SALT_TEXT};
    salt.append(reinterpret_cast<const char*>(m_message_start.data()), m_message_start.size());

    ECDHSecret ecdh_secret{m_key.ComputeEllSwiftECDHSecret(their_pubkey, m_our_pubkey, initiator)};
    HkdfSha256L32 hkdf(reinterpret_cast<const unsigned char*>(ecdh_secret.data()), ecdh_secret.size(), salt);
    std::array<std::byte, 32> hkdf_32_okm;
    const auto expand = [&](const char* label) {
        hkdf.Expand32(label, reinterpret_cast<unsigned char*>(hkdf_32_okm.data()));
    };

    // The labels and their order are part of the protocol; the initiator's keys come first.
    expand("initiator_L");
    (initiator ? m_send_l_cipher : m_recv_l_cipher).emplace(hkdf_32_okm, REKEY_INTERVAL);
    expand("initiator_P");
    (initiator ? m_send_p_cipher : m_recv_p_cipher).emplace(hkdf_32_okm, REKEY_INTERVAL);
    expand("responder_L");
    (initiator ? m_recv_l_cipher : m_send_l_cipher).emplace(hkdf_32_okm, REKEY_INTERVAL);
    expand("responder_P");
    (initiator ? m_recv_p_cipher : m_send_p_cipher).emplace(hkdf_32_okm, REKEY_INTERVAL);
    expand("garbage_terminators");
    const std::span<const std::byte> terminators{hkdf_32_okm};
    auto& initiator_terminator{initiator ? m_send_garbage_terminator : m_recv_garbage_terminator};
    auto& responder_terminator{initiator ? m_recv_garbage_terminator : m_send_garbage_terminator};
    std::copy_n(terminators.begin(), GARBAGE_TERMINATOR_LEN, initiator_terminator.begin());
    std::copy_n(terminators.begin() + GARBAGE_TERMINATOR_LEN, GARBAGE_TERMINATOR_LEN, responder_terminator.begin());
    expand("session_id");
    std::copy(hkdf_32_okm.begin(), hkdf_32_okm.end(), m_session_id.begin());

    WipeMemory(ecdh_secret.data(), ecdh_secret.size());
    WipeMemory(hkdf_32_okm.data(), hkdf_32_okm.size());
    m_key = CKey();
}

void V2PacketCipher::SealPacket(std::span<const std::byte> contents, std::span<const std::byte> aad, bool ignore,
                                std::span<std::byte> output) noexcept
{
    Assert(output.size() == contents.size() + EXPANSION);
    const uint32_t len{static_cast<uint32_t>(contents.size())};
    const std::array<std::byte, LENGTH_LEN> len_bytes{std::byte(len & 0xff), std::byte((len >> 8) & 0xff), std::byte((len >> 16) & 0xff)};
    Assert(m_send_l_cipher)->Crypt(len_bytes, output.first(LENGTH_LEN));
    const std::array<std::byte, HEADER_LEN> header{ignore ? IGNORE_BIT : std::byte{0}};
    Assert(m_send_p_cipher)->Encrypt(header, contents, aad, output.subspan(LENGTH_LEN));
}

uint32_t V2PacketCipher::OpenLength(std::span<const std::byte> input) noexcept
{
    Assert(input.size() == LENGTH_LEN);
    std::array<std::byte, LENGTH_LEN> buf;
    Assert(m_recv_l_cipher)->Crypt(input, buf);
    return uint32_t(buf[0]) + (uint32_t(buf[1]) << 8) + (uint32_t(buf[2]) << 16);
}

bool V2PacketCipher::OpenPacket(std::span<const std::byte> input, std::span<const std::byte> aad, bool& ignore,
                                std::span<std::byte> contents) noexcept
{
    Assert(input.size() + LENGTH_LEN == contents.size() + EXPANSION);
    std::array<std::byte, HEADER_LEN> header;
    if (!Assert(m_recv_p_cipher)->Decrypt(input, aad, header, contents)) return false;
    // Only the decoy bit has a meaning; the other header bits are left for later use.
    ignore = (header[0] & IGNORE_BIT) == IGNORE_BIT;
    return true;
}
