/*
 * Tests the stream-style hashers and the overloads of Hash(), Hash160() and the SipHash functions.
 * Expected digests come from CSHA256 used directly, or from Hash() over the same bytes laid out in
 * a DataStream or vector. HashWriter only hashes, HashVerifier hashes what it reads from a source,
 * and HashingWriter hashes what it passes on to a target, so the reader and writer tests compare
 * the stream's contents as well as the digest.
 */
#include <hash.h>

#include <crypto/ripemd160.h>
#include <crypto/sha256.h>
#include <crypto/siphash.h>
#include <streams.h>
#include <test/util/hexbytes.h>
#include <uint256.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace {

std::vector<unsigned char> Sample(size_t n)
{
    std::vector<unsigned char> bytes(n);
    // The factor 31 is odd, so the byte values repeat only after 256 positions, and a shifted or
    // dropped chunk shows up in the digest.
    for (size_t i = 0; i < n; i++) bytes[i] = static_cast<unsigned char>(i * 31 + 7);
    return bytes;
}

uint256 SingleSha256(std::span<const unsigned char> bytes)
{
    uint256 result;
    CSHA256().Write(bytes.data(), bytes.size()).Finalize(result.begin());
    return result;
}

uint256 DoubleSha256(std::span<const unsigned char> bytes)
{
    const uint256 first{SingleSha256(bytes)};
    return SingleSha256(first);
}

TEST(HashWriter, GivesDoubleAndSingleSha256OfTheBytesWritten)
{
    const HashWriter empty;
    // Digest bytes in output order; the text form reverses them.
    EXPECT_EQ(ToHexText(empty.GetHash()), "5df6e0e2761359d30a8275058e299fcc0381534545f55cf43e41983f5d4c9456");
    HashWriter abc;
    abc << std::span{reinterpret_cast<const unsigned char*>("abc"), 3};
    EXPECT_EQ(ToHexText(abc.GetSHA256()), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

    const auto bytes{Sample(1000)};
    HashWriter writer;
    writer << uint32_t{0x01020304} << bytes;
    DataStream same;
    same << uint32_t{0x01020304} << bytes;
    // The expected bytes are the serialized form, not the bare sample, because << on the writer
    // serializes its arguments exactly as the DataStream does.
    const std::vector<unsigned char> serialized(UCharCast(same.data()), UCharCast(same.data()) + same.size());
    EXPECT_EQ(writer.GetHash(), DoubleSha256(serialized));
    EXPECT_EQ(writer.GetHash(), Hash(serialized));
    EXPECT_EQ(writer.GetSHA256(), SingleSha256(serialized));
    EXPECT_EQ(writer.GetHash(), writer.GetHash()) << "taking the hash does not spend the writer";
}

TEST(HashWriter, CopyContinuesIndependently)
{
    const auto bytes{Sample(100)};
    HashWriter original;
    original << std::span{bytes}.first(40);
    // Forty bytes do not fill a 64-byte SHA-256 block, so the copy has to carry over the partly
    // filled block as well as the hash state.
    HashWriter copy{original};
    copy << std::span{bytes}.subspan(40);
    original << uint8_t{0};
    EXPECT_EQ(copy.GetHash(), Hash(bytes));
    std::vector<unsigned char> with_zero(bytes.begin(), bytes.begin() + 40);
    with_zero.push_back(0);
    EXPECT_EQ(original.GetHash(), Hash(with_zero));
}

/** A source that records the size of every read it serves. */
struct RecordingReader {
    SpanReader inner;
    std::vector<size_t> reads;
    void read(std::span<std::byte> dst)
    {
        // The size is noted before the read, so a read that throws is recorded too.
        reads.push_back(dst.size());
        inner.read(dst);
    }
};

TEST(HashVerifier, HashesExactlyTheBytesRead)
{
    const auto bytes{Sample(3010)};
    DataStream ds{bytes};
    HashVerifier verifier{ds};
    uint16_t first;
    verifier >> first;
    std::vector<std::byte> rest(3000);
    verifier.read(rest);
    // Two bytes for the integer and 3000 for the span leave 3010 - 3002 = 8 unread, and those
    // eight must not be in the hash.
    EXPECT_EQ(ds.size(), 8u);
    EXPECT_EQ(verifier.GetHash(), Hash(std::span{bytes}.first(3002)));

    RecordingReader source{SpanReader{bytes}, {}};
    HashVerifier skipping{source};
    skipping.ignore(3000);
    // Skipped bytes still have to be hashed, so ignore() reads them in pieces of at most 1024:
    // 1024 + 1024 + 952 = 3000.
    EXPECT_EQ(source.reads, (std::vector<size_t>{1024, 1024, 952}));
    EXPECT_EQ(skipping.GetHash(), Hash(std::span{bytes}.first(3000)));

    const auto short_bytes{Sample(10)};
    SpanReader short_source{short_bytes};
    HashVerifier short_verifier{short_source};
    // Eleven bytes are asked of a source that holds ten. They fit in one piece, so the read fails
    // before anything reaches the hash.
    EXPECT_TRUE(FailsWithStreamError([&] { short_verifier.ignore(11); }, "SpanReader::read(): end of data"));
    EXPECT_EQ(short_verifier.GetHash(), Hash(std::span<const unsigned char>{})) << "a failed read hashes nothing";
}

TEST(HashingWriter, PassesEveryByteOnAndHashesIt)
{
    DataStream target;
    HashingWriter writer{target};
    const auto bytes{Sample(500)};
    writer << bytes << uint64_t{7};
    DataStream expected;
    expected << bytes << uint64_t{7};
    EXPECT_EQ(ToHexText(target), ToHexText(expected));
    const std::vector<unsigned char> written(UCharCast(target.data()), UCharCast(target.data()) + target.size());
    EXPECT_EQ(writer.GetHash(), Hash(written));
}

TEST(HashOverloads, MatchTheByteSpanForms)
{
    const auto bytes{Sample(33)};
    unsigned char out32[32];
    Hash(std::span<unsigned char, 32>{out32}, bytes, Sample(5));
    const uint256 two_ranges{Hash(bytes, Sample(5))};
    EXPECT_TRUE(std::equal(two_ranges.begin(), two_ranges.end(), out32));

    // A 32-byte array is an input here when it is const, and the output buffer when it is not.
    const std::array<unsigned char, 32> const_input{1, 2, 3};
    std::array<unsigned char, 32> writable{1, 2, 3};
    const uint256 of_const{Hash(const_input)};
    // The array starts with the same bytes as the input. Were it taken as a further input, it
    // would keep them and differ from the digest.
    Hash(writable, const_input);
    EXPECT_TRUE(std::equal(of_const.begin(), of_const.end(), writable.begin()));
    EXPECT_EQ(Hash(std::array<unsigned char, 32>{1, 2, 3}), of_const);

    unsigned char out20[20];
    Hash160(std::span<unsigned char, 20>{out20}, bytes);
    const uint160 h160{Hash160(bytes)};
    EXPECT_TRUE(std::equal(h160.begin(), h160.end(), out20));

    const uint256 value{Hash(bytes)};
    const uint64_t state[4]{0x736f6d6570736575ULL ^ 1, 0x646f72616e646f6dULL ^ 2, 0x6c7967656e657261ULL ^ 1, 0x7465646279746573ULL ^ 2};
    EXPECT_EQ(SipHashUint256Salted(state, value), SipHashUint256Salted(state, std::span<const unsigned char, 32>{value.begin(), 32}));
    EXPECT_EQ(SipHashUint256ExtraSalted(state, value, 77), SipHashUint256ExtraSalted(state, std::span<const unsigned char, 32>{value.begin(), 32}, 77));
    // The extra value has to enter the hash; without this line an overload that ignored it would
    // still pass the two comparisons above.
    EXPECT_NE(SipHashUint256ExtraSalted(state, value, 77), SipHashUint256ExtraSalted(state, value, 78));
}

} // namespace
