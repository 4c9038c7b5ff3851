#include <crypto/poly1305.h>

#include <test/crypto/cipher_test_util.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <new>

namespace {

Bytes Tag(const Bytes& key, const Bytes& message, size_t split)
{
    Poly1305 poly1305{B(key)};
    poly1305.Update(B(message).first(split)).Update(B(message).subspan(split));
    Bytes tag(Poly1305::TAGLEN);
    poly1305.Finalize(W(tag));
    return tag;
}

TEST(Poly1305, ReproducesRfc8439TagWithMessageSplitAnywhere)
{
    // RFC 8439 section 2.5.2.
    const Bytes key{FromHex("85d6be7857556d337f4452fe42d506a80103808afb0db2fd4abff6af4149f51b")};
    const Bytes message{AsBytes("Cryptographic Forum Research Group")};
    for (size_t split = 0; split <= message.size(); ++split) {
        EXPECT_EQ(ToHex(Tag(key, message, split)), "a8061dc1305136c6c22b8baf0c0127a9") << "split " << split;
    }
}

TEST(Poly1305, ReducesAccumulatorNearTheModulus)
{
    // Accumulators at or just past 2^130 - 5, where the carries and the final conditional
    // subtraction decide the tag (the first three from RFC 8439 appendix A.3).
    struct Case {
        const char* key;
        const char* message;
        const char* tag;
    };
    const Case cases[]{
        {"0200000000000000000000000000000000000000000000000000000000000000",
         "ffffffffffffffffffffffffffffffff", "03000000000000000000000000000000"},
        {"02000000000000000000000000000000ffffffffffffffffffffffffffffffff",
         "02000000000000000000000000000000", "03000000000000000000000000000000"},
        {"0100000000000000000000000000000000000000000000000000000000000000",
         "fffffffffffffffffffffffffffffffff0ffffffffffffffffffffffffffffff11000000000000000000000000000000",
         "05000000000000000000000000000000"},
        // r = 1: h = (2^128 + 2^128 - 1) + (2^128 + 2^128 - 2) = 2^130 - 3, reduced to 2.
        {"0100000000000000000000000000000000000000000000000000000000000000",
         "fffffffffffffffffffffffffffffffffeffffffffffffffffffffffffffffff", "02000000000000000000000000000000"},
    };
    for (const Case& c : cases) {
        const Bytes message{FromHex(c.message)};
        EXPECT_EQ(ToHex(Tag(FromHex(c.key), message, message.size() / 2)), c.tag) << c.message;
    }
}

TEST(Poly1305, LeavesNoKeyMaterialBehind)
{
    // The object lives in a buffer of its own so what it leaves there can be inspected.
    const Bytes key{Pattern(32)};
    const Bytes message{Pattern(21)}; // leaves bytes waiting in the buffer
    alignas(Poly1305) unsigned char storage[sizeof(Poly1305)];
    const auto all_zero = [&] { return std::all_of(std::begin(storage), std::end(storage), [](unsigned char b) { return b == 0; }); };

    Poly1305* finalized{new (storage) Poly1305{B(key)}};
    finalized->Update(B(message));
    Bytes tag(16);
    finalized->Finalize(W(tag));
    EXPECT_TRUE(all_zero());
    finalized->~Poly1305();

    Poly1305* abandoned{new (storage) Poly1305{B(key)}};
    abandoned->Update(B(message));
    abandoned->~Poly1305();
    EXPECT_TRUE(all_zero());
}

} // namespace
