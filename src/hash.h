// Byte-range forms of the double hashes under ids and checksums: Hash (SHA-256 of SHA-256)
// and Hash160 (RIPEMD-160 of SHA-256), their blob forms, and the hashing streams of the
// serialization framework. Functions are pure; a hashing stream belongs to one thread at a time.
#ifndef ZELTAR_HASH_H
#define ZELTAR_HASH_H

#include <crypto/ripemd160.h>
#include <crypto/sha256.h>
#include <crypto/siphash.h>
#include <serialize.h>
#include <span.h>
#include <uint256.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <tuple>
#include <type_traits>

/** SHA-256 of the SHA-256 of the concatenation of the ranges (none: the empty message). */
template <typename... Ranges>
void Hash(std::span<unsigned char, CSHA256::OUTPUT_SIZE> out, const Ranges&... ranges)
{
    CSHA256 hasher;
    (hasher.Write(std::span<const unsigned char>{ranges}.data(), std::span<const unsigned char>{ranges}.size()), ...);
    unsigned char first[CSHA256::OUTPUT_SIZE];
    hasher.Finalize(first);
    hasher.Reset().Write(first, sizeof(first)).Finalize(out.data());
}

/** RIPEMD-160 of the SHA-256 of the range. */
inline void Hash160(std::span<unsigned char, CRIPEMD160::OUTPUT_SIZE> out, std::span<const unsigned char> range)
{
    unsigned char first[CSHA256::OUTPUT_SIZE];
    CSHA256().Write(range.data(), range.size()).Finalize(first);
    CRIPEMD160().Write(first, sizeof(first)).Finalize(out.data());
}

//
// uint256 and uint160 forms, and the hashing streams of the serialization framework.
//

namespace hash_detail {
/** True when the first argument (as passed) is a writable 32-byte buffer, which selects the output form above. */
template <typename... Args>
constexpr bool FirstIsDigestBuffer()
{
    if constexpr (sizeof...(Args) == 0) {
        return false;
    } else {
        return std::is_convertible_v<std::tuple_element_t<0, std::tuple<Args...>>, std::span<unsigned char, CSHA256::OUTPUT_SIZE>>;
    }
}
} // namespace hash_detail

/** The double SHA-256 of the concatenation of the ranges, as a uint256. */
template <typename... Ranges>
    requires(!hash_detail::FirstIsDigestBuffer<Ranges...>())
uint256 Hash(Ranges&&... ranges)
{
    uint256 result;
    Hash(std::span<unsigned char, CSHA256::OUTPUT_SIZE>{result.begin(), CSHA256::OUTPUT_SIZE}, ranges...);
    return result;
}

/** RIPEMD-160 of the SHA-256 of the range, as a uint160. */
inline uint160 Hash160(std::span<const unsigned char> range)
{
    uint160 result;
    Hash160(std::span<unsigned char, CRIPEMD160::OUTPUT_SIZE>{result.begin(), CRIPEMD160::OUTPUT_SIZE}, range);
    return result;
}

inline uint64_t SipHashUint256Salted(const uint64_t state[4], const uint256& val)
{
    return SipHashUint256Salted(state, std::span<const unsigned char, 32>{val.begin(), 32});
}

inline uint64_t SipHashUint256ExtraSalted(const uint64_t state[4], const uint256& val, uint32_t extra)
{
    return SipHashUint256ExtraSalted(state, std::span<const unsigned char, 32>{val.begin(), 32}, extra);
}

/** A write-only stream that hashes every byte written: double SHA-256, or on request the single one. */
class HashWriter
{
    CSHA256 m_ctx;

public:
    void write(std::span<const std::byte> src) { m_ctx.Write(UCharCast(src.data()), src.size()); }

    /** The double SHA-256 of everything written so far; writing may continue afterwards. */
    uint256 GetHash() const
    {
        uint256 result;
        CSHA256 ctx{m_ctx};
        ctx.Finalize(result.begin());
        ctx.Reset().Write(result.begin(), CSHA256::OUTPUT_SIZE).Finalize(result.begin());
        return result;
    }

    /** The single SHA-256 of everything written so far. */
    uint256 GetSHA256() const
    {
        uint256 result;
        CSHA256{m_ctx}.Finalize(result.begin());
        return result;
    }

    template <typename T>
    HashWriter& operator<<(const T& obj)
    {
        Serialize(*this, obj);
        return *this;
    }
};

/** Reads from a source stream and hashes exactly the bytes read, so a record can be checked against its stored checksum. */
template <typename Source>
class HashVerifier
{
    Source& m_source;
    HashWriter m_hasher;
    // Bytes read but not hashed yet: deserializers read field by field, often a byte at a time, and
    // one hash write per field would cost more than the hashing itself.
    std::array<std::byte, 256> m_pending;
    size_t m_pending_size{0};

    void HashPending()
    {
        m_hasher.write(std::span{m_pending}.first(m_pending_size));
        m_pending_size = 0;
    }

public:
    explicit HashVerifier(Source& source) : m_source{source} {}

    /** Feeds the hash bytes that are not read from the source (a record's context, say). */
    template <typename T>
    HashVerifier& operator<<(const T& obj)
    {
        HashPending();
        ::Serialize(m_hasher, obj);
        return *this;
    }

    void read(std::span<std::byte> dst)
    {
        // Taken before the read: the compiler cannot tell that dst never overlaps this object.
        const size_t used{m_pending_size};
        m_source.read(dst);
        if (used <= m_pending.size() && dst.size() <= m_pending.size() - used) {
            std::copy_n(dst.data(), dst.size(), m_pending.data() + used);
            m_pending_size = used + dst.size();
            return;
        }
        HashPending();
        if (dst.size() <= m_pending.size()) {
            std::copy_n(dst.data(), dst.size(), m_pending.data());
            m_pending_size = dst.size();
            return;
        }
        m_hasher.write(dst);
    }

    /** Skips n bytes, still hashing them; reads through a small stack buffer. */
    void ignore(size_t num_bytes)
    {
        std::byte data[1024];
        while (num_bytes > 0) {
            const size_t now{std::min<size_t>(num_bytes, sizeof(data))};
            read({data, now});
            num_bytes -= now;
        }
    }

    template <typename T>
    HashVerifier& operator>>(T&& obj)
    {
        Unserialize(*this, obj);
        return *this;
    }

    uint256 GetHash() const
    {
        HashWriter all{m_hasher};
        all.write(std::span{m_pending}.first(m_pending_size));
        return all.GetHash();
    }
};

/** Writes to a target stream and hashes the same bytes, for files with a trailing checksum. */
template <typename Target>
class HashingWriter
{
    Target& m_target;
    HashWriter m_hasher;

public:
    explicit HashingWriter(Target& target) : m_target{target} {}

    void write(std::span<const std::byte> src)
    {
        m_target.write(src);
        m_hasher.write(src);
    }

    template <typename T>
    HashingWriter& operator<<(const T& obj)
    {
        Serialize(*this, obj);
        return *this;
    }

    uint256 GetHash() const { return m_hasher.GetHash(); }
};

//
// Small hashing routines between the primitives and their users.
//

/** The 32-byte chain code of hierarchical key derivation. */
using ChainCode = uint256;

/** MurmurHash3, x86 32-bit form, seeded; the bit positions of relay bloom filters derive from it. */
uint32_t MurmurHash3(uint32_t seed, std::span<const unsigned char> data);

/**
 * The hash step of child key derivation: HMAC-SHA512 keyed with the chain code over header, the 32
 * data bytes and the child index big-endian (37 bytes), written to output.
 */
void ChildDerivationHash(const ChainCode& chain_code, uint32_t child, uint8_t header, const unsigned char data[32], unsigned char output[64]);

/** One SHA-256 over the 32 stored bytes, in digest byte order. */
uint256 Sha256Of32Bytes(const uint256& input);

/**
 * A writer primed for the tagged hash of tag: SHA-256(tag) written twice. Write the message and take
 * GetSHA256(). Keep one primed writer per tag and hash from copies of it.
 */
HashWriter MakeTaggedHasher(const std::string& tag);

#endif // ZELTAR_HASH_H
