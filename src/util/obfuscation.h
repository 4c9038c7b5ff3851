// The 8-byte XOR key that masks stored files and database values: the byte at offset p of a
// masked stream is XORed with key byte (p mod 8). Used by AutoFile and the stores that keep a key.
// Stored as a byte vector of exactly 8. A plain value, copied freely; const methods may run on many
// threads at once.
#ifndef ZELTAR_UTIL_OBFUSCATION_H
#define ZELTAR_UTIL_OBFUSCATION_H

#include <crypto/hex_base.h>
#include <serialize.h>
#include <tinyformat.h>

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <vector>

class Obfuscation
{
public:
    using KeyType = uint64_t;
    static constexpr size_t KEY_SIZE{sizeof(KeyType)};

    /** The all-zero key: no obfuscation. */
    Obfuscation() { SetRotations(0); }
    explicit Obfuscation(std::span<const std::byte, KEY_SIZE> key_bytes)
    {
        KeyType key;
        std::memcpy(&key, key_bytes.data(), KEY_SIZE);
        SetRotations(ToLittleEndian(key));
    }

    /** True unless the key is all zero. */
    explicit operator bool() const { return m_rotations[0] != 0; }

    /** XORs target[i] with key byte ((key_offset + i) mod 8), in place; any length and alignment. */
    void Apply(std::span<std::byte> target, size_t key_offset = 0) const
    {
        if (!*this) return;
        // Every whole word of the span starts at the same key byte, so one rotation serves them all.
        const KeyType rotated_key{ToLittleEndian(m_rotations[key_offset % KEY_SIZE])};
        std::byte* data{target.data()};
        size_t remaining{target.size()};
#if defined(__GNUC__)
        // Whole vector registers: the loop then runs at memory speed, as block files need.
        using Block = KeyType __attribute__((vector_size(4 * KEY_SIZE)));
        const Block block_key{rotated_key, rotated_key, rotated_key, rotated_key};
        for (; remaining >= sizeof(Block); remaining -= sizeof(Block), data += sizeof(Block)) {
            Block block;
            std::memcpy(&block, data, sizeof(Block));
            block ^= block_key;
            std::memcpy(data, &block, sizeof(Block));
        }
#endif
        for (; remaining >= KEY_SIZE; remaining -= KEY_SIZE, data += KEY_SIZE) {
            KeyType word;
            std::memcpy(&word, data, KEY_SIZE);
            word ^= rotated_key;
            std::memcpy(data, &word, KEY_SIZE);
        }
        const KeyType tail_key{ToLittleEndian(rotated_key)};
        for (size_t i{0}; i < remaining; ++i) {
            data[i] ^= static_cast<std::byte>(tail_key >> (8 * i));
        }
    }

    /** The 16 lower-case hex digits of the key bytes, k0 first. */
    std::string HexKey() const
    {
        const KeyType key{ToLittleEndian(m_rotations[0])};
        std::array<uint8_t, KEY_SIZE> bytes;
        std::memcpy(bytes.data(), &key, KEY_SIZE);
        return HexEncode(bytes);
    }

    template <typename Stream>
    void Serialize(Stream& s) const
    {
        const KeyType key{ToLittleEndian(m_rotations[0])};
        std::array<std::byte, KEY_SIZE> bytes;
        std::memcpy(bytes.data(), &key, KEY_SIZE);
        WriteCompactSize(s, KEY_SIZE);
        s.write(bytes);
    }

    /** Any length but 8 fails and keeps the current key; the buffer grows stepwise, so a forged length costs no memory. */
    template <typename Stream>
    void Unserialize(Stream& s)
    {
        std::vector<std::byte> bytes;
        ser_detail::ReadBytesStepwise(s, bytes, ReadCompactSize(s));
        if (bytes.size() != KEY_SIZE) {
            throw StreamError(tinyformat::FormatToString("Obfuscation key size should be exactly %s bytes long", KEY_SIZE));
        }
        *this = Obfuscation{std::span<const std::byte, KEY_SIZE>{bytes.data(), KEY_SIZE}};
    }

private:
    /** Word k, stored little-endian, begins with key byte k and continues cyclically. */
    std::array<KeyType, KEY_SIZE> m_rotations;

    void SetRotations(KeyType key)
    {
        for (size_t i{0}; i < KEY_SIZE; ++i) {
            m_rotations[i] = std::rotr(key, static_cast<int>(8 * i));
        }
    }

    /** Swaps on big-endian hosts only; its own inverse. */
    static KeyType ToLittleEndian(KeyType value)
    {
        if constexpr (std::endian::native == std::endian::big) return __builtin_bswap64(value);
        return value;
    }
};

#endif // ZELTAR_UTIL_OBFUSCATION_H
