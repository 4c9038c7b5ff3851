// Test helpers shared by the hash tests: hex fixtures to bytes, and a check that a hasher gives
// the expected digest whatever way the message is split over writes.
#ifndef ZELTAR_TEST_CRYPTO_HASH_TEST_UTIL_H
#define ZELTAR_TEST_CRYPTO_HASH_TEST_UTIL_H

#include <crypto/hex_base.h>
#include <test/util/hexbytes.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <span>
#include <string>
#include <string_view>
#include <vector>

using Bytes = std::vector<unsigned char>;

inline Bytes FromHex(std::string_view hex) { return HexBytes(hex); }

inline std::string ToHex(std::span<const unsigned char> bytes) { return HexEncode(bytes); }

inline Bytes AsBytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

/** n bytes of a fixed non-repeating-per-block pattern, the same as the fixture tool used. */
inline Bytes Pattern(size_t n)
{
    Bytes out(n);
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<unsigned char>(i % 251);
    return out;
}

inline const std::string kTwoBlock448{"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"};
inline const std::string kTwoBlock896{
    "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu"};
inline const std::string kMillionA(1000000, 'a');

struct KnownDigest {
    Bytes message;
    std::string digest_hex;
    KnownDigest(std::string_view text, std::string hex) : message{AsBytes(text)}, digest_hex{std::move(hex)} {}
    KnownDigest(Bytes bytes, std::string hex) : message{std::move(bytes)}, digest_hex{std::move(hex)} {}
};

/** Piece sizes, repeated until the message is used up; 0 is an empty write. */
inline std::vector<std::vector<size_t>> WriteSplits(size_t block)
{
    return {
        {SIZE_MAX},              // one write
        {1},                     // byte by byte
        {block - 1, 1},          // one short of a block, then the byte that completes it
        {block, block},          // whole blocks
        {3, block - 3},          // pieces that end on block boundaries after the first
        {0, 5, 0, 0, block + 2}, // empty pieces between unaligned ones
    };
}

/** Writes message in pieces of the given sizes through write(span). */
template <typename WriteFn>
void WriteInPieces(std::span<const unsigned char> message, const std::vector<size_t>& sizes, WriteFn write)
{
    size_t pos{0};
    for (size_t i = 0; pos < message.size(); ++i) {
        const size_t n{std::min(sizes[i % sizes.size()], message.size() - pos)};
        write(message.subspan(pos, n));
        pos += n;
    }
}

/**
 * Hasher adapter H: H::Hasher, H::BLOCK, H::Write(hasher&, span), H::Finalize(hasher&) -> Bytes.
 * Checks every digest under every split, and that Reset after Finalize serves a second message.
 */
template <typename H>
void ExpectDigestsUnderEverySplit(const std::vector<KnownDigest>& cases)
{
    for (const auto& split : WriteSplits(H::BLOCK)) {
        for (const auto& c : cases) {
            typename H::Hasher hasher;
            WriteInPieces(c.message, split, [&](std::span<const unsigned char> piece) { H::Write(hasher, piece); });
            EXPECT_EQ(ToHex(H::Finalize(hasher)), c.digest_hex)
                << "length " << c.message.size() << ", first piece " << split[0];
        }
    }
    typename H::Hasher hasher;
    H::Write(hasher, cases[3].message);
    H::Finalize(hasher);
    hasher.Reset();
    H::Write(hasher, cases[1].message);
    EXPECT_EQ(ToHex(H::Finalize(hasher)), cases[1].digest_hex) << "after Reset";
}

/** Builds a T in a byte buffer full of 0xa5 (use returns it), destroys it, and checks that
 *  every byte of the buffer is zero afterwards. */
template <typename T, typename Use>
bool StorageIsZeroAfterDestruction(Use use)
{
    alignas(T) unsigned char storage[sizeof(T)];
    std::fill(std::begin(storage), std::end(storage), 0xa5);
    T* object{use(storage)};
    object->~T();
    return std::all_of(std::begin(storage), std::end(storage), [](unsigned char b) { return b == 0; });
}

#endif // ZELTAR_TEST_CRYPTO_HASH_TEST_UTIL_H
