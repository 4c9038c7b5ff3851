/*
 * Checks HMAC over SHA-256 and SHA-512 against the RFC 4231 vectors and against fixed tags for
 * keys around the block size. The known-answer tests go through the Tag templates, which key an
 * object, feed it the data in chosen pieces and return the full tag, so one body serves both hash
 * functions. The last test builds its objects in a raw buffer instead, to inspect the storage
 * after destruction.
 */
#include <crypto/hmac_sha256.h>
#include <crypto/hmac_sha512.h>
#include <crypto/sha256.h>
#include <crypto/sha512.h>

#include <test/crypto/hash_test_util.h>

#include <gtest/gtest.h>

#include <new>

namespace {

struct Rfc4231Case {
    Bytes key;
    Bytes data;
    std::string sha256_hex; // case 5 keeps only the first 16 bytes
    std::string sha512_hex;
};

// The table is built on the first call and lives until the program ends, so references to its
// entries stay valid.
const std::vector<Rfc4231Case>& Rfc4231Cases()
{
    static const std::vector<Rfc4231Case> cases{
        {Bytes(20, 0x0b), AsBytes("Hi There"), "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7",
         "87aa7cdea5ef619d4ff0b4241a1d6cb02379f4e2ce4ec2787ad0b30545e17cdedaa833b7d6b8a702038b274eaea3f4e4be9d914eeb61f1702e696c203a126854"},
        {AsBytes("Jefe"), AsBytes("what do ya want for nothing?"), "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843",
         "164b7a7bfcf819e2e395fbe73b56e0a387bd64222e831fd610270cd7ea2505549758bf75c05a994a6d034f65f8f0e6fdcaeab1a34d4a6b4b636e070a38bce737"},
        {Bytes(20, 0xaa), Bytes(50, 0xdd), "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe",
         "fa73b0089d56a284efb0f0756c890be9b1b5dbdd8ee81a3655f83e33b2279d39bf3e848279a722c806b485a47e67c807b946a337bee8942674278859e13292fb"},
        {FromHex("0102030405060708090a0b0c0d0e0f10111213141516171819"), Bytes(50, 0xcd),
         "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b",
         "b0ba465637458c6990e5a8c5f61d4af7e576d97ff94b872de76f8050361ee3dba91ca5c11aa25eb4d679275cc5788063a5f19741120c4f2de2adebeb10a298dd"},
        {Bytes(20, 0x0c), AsBytes("Test With Truncation"), "a3b6167473100ee06e0c796c2955552b", "415fad6271580a531d4179bc891d87a6"},
        {Bytes(131, 0xaa), AsBytes("Test Using Larger Than Block-Size Key - Hash Key First"),
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54",
         "80b24263c7c1a3ebb71493c1dd7be8b49b46d1f41b4aeec1121b013783f8f3526b56d037e05f2598bd0fd2215d6a1e5295e64f73f63f0aec8b915a985d786598"},
        {Bytes(131, 0xaa),
         AsBytes("This is a test using a larger than block-size key and a larger than block-size data. The key needs "
                 "to be hashed before being used by the HMAC algorithm."),
         "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2",
         "e37b6a775dc87dbaa4dfa9f96e5e3ffddebd71f8867289865df5a32d20cdc944b6022cac3c4982b10d5eeb55c3e4de15134676fb6de0446065c97440fa8c6a58"},
    };
    return cases;
}

// Empty data leads to no Write call at all, because WriteInPieces loops only while bytes remain;
// Finalize then follows the constructor directly.
template <typename Hmac>
Bytes Tag(std::span<const unsigned char> key, std::span<const unsigned char> data, const std::vector<size_t>& split)
{
    Hmac hmac{key.data(), key.size()};
    WriteInPieces(data, split, [&](std::span<const unsigned char> piece) { hmac.Write(piece.data(), piece.size()); });
    Bytes out(Hmac::OUTPUT_SIZE);
    hmac.Finalize(out.data());
    return out;
}

template <typename Hmac>
Bytes Tag(std::span<const unsigned char> key, std::span<const unsigned char> data)
{
    // WriteInPieces caps each piece at the bytes left, so SIZE_MAX means the whole message in one
    // write.
    return Tag<Hmac>(key, data, {SIZE_MAX});
}

// The expected string sets how much is compared: 32 hex digits for case 5, hence 16 bytes of the
// tag, and the full tag elsewhere.
std::string Truncated(const Bytes& tag, const std::string& expected) { return ToHex(tag).substr(0, expected.size()); }

TEST(Hmac, Rfc4231CasesInOneWriteAndInPieces)
{
    // Sizes repeat until the data is used up, so each list needs at least one non-zero entry or
    // the loop would not end. The 8 bytes of "Hi There" are written as 0, 1, 0, 7 under the second
    // list and as 3, 0, 3, 0, 2 under the third.
    const std::vector<size_t> splits[]{{SIZE_MAX}, {0, 1, 0, 7}, {3, 0}};
    for (size_t i = 0; i < Rfc4231Cases().size(); ++i) {
        const Rfc4231Case& c{Rfc4231Cases()[i]};
        for (const auto& split : splits) {
            EXPECT_EQ(Truncated(Tag<HmacSha256>(c.key, c.data, split), c.sha256_hex), c.sha256_hex) << "case " << i + 1;
            EXPECT_EQ(Truncated(Tag<HmacSha512>(c.key, c.data, split), c.sha512_hex), c.sha512_hex) << "case " << i + 1;
        }
    }
}

TEST(Hmac, KeyIsHashedOnlyWhenLongerThanTheBlock)
{
    const Bytes message{AsBytes("message")};
    // A key of exactly one block is used as it is; one byte more and its digest is the key.
    EXPECT_EQ(ToHex(Tag<HmacSha256>(Pattern(64), message)), "eb97f15211c02e38e3213edb045e8301601867c1cd49df01c687eb04f8909e98");
    EXPECT_EQ(ToHex(Tag<HmacSha256>(Pattern(65), message)), "2d55f05a56fff8d5ba47a50eb1c006240377002f70e09d8862f8a5cb1c880e4a");
    EXPECT_EQ(ToHex(Tag<HmacSha512>(Pattern(128), message)),
              "09e8b25a533757b91bf999fcbeac8508f1c072880ef4249615cb761e9e70010cd6ba08c16d6e2b02f6cd49aec8f7e08f621177eb36fb0146e235ed8594a143ae");
    EXPECT_EQ(ToHex(Tag<HmacSha512>(Pattern(129), message)),
              "3ac604d90d84b2c5d5b85427169299bfb258d1f00803e40723f8fa85b3a13e0267a0d3689fdc97826679015fca6baff752bacc5184845d939ba34a57de1263c7");

    Bytes digest256(32), digest512(64);
    const Bytes key65{Pattern(65)}, key129{Pattern(129)};
    CSHA256().Write(key65.data(), key65.size()).Finalize(digest256.data());
    CSHA512().Write(key129.data(), key129.size()).Finalize(digest512.data());
    // Ties the two key paths together without a fixture: a 65-byte key and its own 32-byte SHA-256
    // digest must give the same tag, and likewise 129 bytes and 64 for SHA-512.
    EXPECT_EQ(Tag<HmacSha256>(key65, message), Tag<HmacSha256>(digest256, message));
    EXPECT_EQ(Tag<HmacSha512>(key129, message), Tag<HmacSha512>(digest512, message));
}

TEST(Hmac, EmptyAndAllZeroKeysActAsAZeroBlock)
{
    const Bytes message{AsBytes("message")};
    // Short keys are padded with zeros to the block size, so zero keys of 0 to 64 bytes all become
    // the same block. 64 is the last length for which this holds, since 65 zero bytes would be
    // hashed first; for SHA-512 the limit is 128.
    for (size_t len : {0u, 1u, 31u, 64u}) {
        EXPECT_EQ(ToHex(Tag<HmacSha256>(Bytes(len, 0), message)),
                  "eb08c1f56d5ddee07f7bdf80468083da06b64cf4fac64fe3a90883df5feacae4")
            << len;
    }
    for (size_t len : {0u, 1u, 64u, 128u}) {
        EXPECT_EQ(ToHex(Tag<HmacSha512>(Bytes(len, 0), message)),
                  "08fce52f6395d59c2a3fb8abb281d74ad6f112b9a9c787bcea290d94dadbc82b2ca3e5e12bf2277c7fedbb0154d5493e41bb7459f63c8e39554ea3651b812492")
            << len;
    }
}

TEST(Hmac, DestructionWipesTheKeyedState)
{
    const Bytes key{Pattern(200)}; // longer than either block: the hashed-key path too
    // 20 bytes take the padded path and 200 the hashed one, for both block sizes.
    for (size_t keylen : {size_t{20}, key.size()}) {
        // This object is destroyed right after keying, without a Finalize, while the SHA-512 one
        // below has written and finalized. The wipe therefore has to come from destruction and not
        // depend on a finished computation.
        EXPECT_TRUE(StorageIsZeroAfterDestruction<HmacSha256>([&](void* at) {
            return new (at) HmacSha256(key.data(), keylen);
        }));
        EXPECT_TRUE(StorageIsZeroAfterDestruction<HmacSha512>([&](void* at) {
            auto* hmac{new (at) HmacSha512(key.data(), keylen)};
            unsigned char out[HmacSha512::OUTPUT_SIZE];
            hmac->Write(key.data(), 5).Finalize(out);
            return hmac;
        }));
    }
}

} // namespace
