/*
 * Computes a seeded 32-bit hash, an HMAC-SHA512 step, a plain SHA-256 and a writer preloaded with
 * a tag. The functions share no state, and each result depends on the arguments alone.
 */
#include <hash.h>

#include <crypto/common.h>
#include <crypto/hmac_sha512.h>

#include <bit>

uint32_t MurmurHash3(uint32_t seed, std::span<const unsigned char> data)
{
    uint32_t h1 = seed;
    constexpr uint32_t c1 = 0xcc9e2d51;
    constexpr uint32_t c2 = 0x1b873593;

    const size_t blocks = data.size() / 4;
    for (size_t i = 0; i < blocks; i++) {
        // Little-endian on every host, so filters match between peers.
        uint32_t k1 = ReadLE32(data.data() + 4 * i);
        k1 *= c1;
        k1 = std::rotl(k1, 15);
        k1 *= c2;
        h1 ^= k1;
        h1 = std::rotl(h1, 13);
        h1 = h1 * 5 + 0xe6546b64;
    }

    const unsigned char* tail = data.data() + 4 * blocks;
    uint32_t k1 = 0;
    // The last one to three bytes gather little-endian through the fallthrough: 7 bytes are one
    // block and a tail of 3, so data[6] lands in bits 16 to 23 and data[4] in the lowest eight. A
    // length divisible by four matches no case and adds no tail.
    switch (data.size() & 3) {
    case 3: k1 ^= uint32_t{tail[2]} << 16; [[fallthrough]];
    case 2: k1 ^= uint32_t{tail[1]} << 8; [[fallthrough]];
    case 1:
        k1 ^= tail[0];
        k1 *= c1;
        k1 = std::rotl(k1, 15);
        k1 *= c2;
        h1 ^= k1;
    }

    // The published form takes the length modulo 2^32.
    h1 ^= static_cast<uint32_t>(data.size());
    h1 ^= h1 >> 16;
    h1 *= 0x85ebca6b;
    h1 ^= h1 >> 13;
    h1 *= 0xc2b2ae35;
    h1 ^= h1 >> 16;
    return h1;
}

void ChildDerivationHash(const ChainCode& chain_code, uint32_t child, uint8_t header, const unsigned char data[32], unsigned char output[64])
{
    unsigned char index[4];
    WriteBE32(index, child);
    HmacSha512(chain_code.begin(), chain_code.size()).Write(&header, 1).Write(data, 32).Write(index, sizeof(index)).Finalize(output);
}

uint256 Sha256Of32Bytes(const uint256& input)
{
    uint256 result;
    CSHA256().Write(input.begin(), input.size()).Finalize(result.begin());
    return result;
}

HashWriter MakeTaggedHasher(const std::string& tag)
{
    uint256 tag_hash;
    CSHA256().Write(UCharCast(tag.data()), tag.size()).Finalize(tag_hash.begin());
    HashWriter writer;
    // Two 32-byte digests fill exactly one 64-byte SHA-256 block, so copies of the writer need not
    // process the tag again.
    writer << tag_hash << tag_hash;
    return writer;
}
