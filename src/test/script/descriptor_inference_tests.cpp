// Key expressions inferred from script key bytes: which keys each context takes, and origins.
#include <script/descriptor_inference.h>

#include <crypto/hex_base.h>
#include <test/script/signing_test_util.h>

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

namespace {

constexpr std::array CONTEXTS{ParseScriptContext::TOP, ParseScriptContext::P2SH, ParseScriptContext::P2WPKH,
                              ParseScriptContext::P2WSH, ParseScriptContext::P2TR};

/** The key bytes with the header byte replaced. */
CPubKey WithHeader(const CPubKey& key, unsigned char header)
{
    std::vector<unsigned char> bytes(key.begin(), key.end());
    bytes[0] = header;
    return CPubKey{bytes};
}

std::string Hex(const CPubKey& key) { return HexEncode(std::span<const unsigned char>{key.begin(), key.size()}); }

TEST(KeyInference, ContextsTakeCompressedEverywhereAndUncompressedAtTopAndP2SH)
{
    const CPubKey compressed{FixedKey(1).GetPubKey()};
    const CPubKey uncompressed{FixedKey(1, /*compressed=*/false).GetPubKey()};
    const FlatSigningProvider none;
    for (const ParseScriptContext ctx : CONTEXTS) {
        const bool outer{ctx == ParseScriptContext::TOP || ctx == ParseScriptContext::P2SH};
        for (const unsigned char header : {0x02, 0x03}) {
            const auto key{InferKeyExpression(WithHeader(compressed, header), ctx, none)};
            ASSERT_TRUE(key);
            EXPECT_EQ(key->ToString(), Hex(WithHeader(compressed, header)));
            EXPECT_EQ(key->m_expr_index, 0U);
        }
        EXPECT_EQ(InferKeyExpression(uncompressed, ctx, none) != nullptr, outer) << static_cast<int>(ctx);
        for (const unsigned char hybrid : {0x06, 0x07}) EXPECT_FALSE(InferKeyExpression(WithHeader(uncompressed, hybrid), ctx, none));
        // Lengths their header does not announce.
        EXPECT_FALSE(InferKeyExpression(WithHeader(uncompressed, 0x02), ctx, none));
        EXPECT_FALSE(InferKeyExpression(WithHeader(compressed, 0x04), ctx, none));
        EXPECT_FALSE(InferKeyExpression(CPubKey{}, ctx, none));
    }
}

TEST(KeyInference, KnownOriginsWrapTheKeyWithHardenedMarkersH)
{
    const CPubKey key{FixedKey(2).GetPubKey()};
    const KeyOrigin origin{{0xd3, 0x4d, 0xb3, 0x3f}, {0x8000002c, 1}};
    FlatSigningProvider provider;
    provider.origins[key.GetID()] = {key, origin};
    const auto inferred{InferKeyExpression(key, ParseScriptContext::P2WSH, provider)};
    ASSERT_TRUE(inferred);
    EXPECT_EQ(inferred->ToString(), "[d34db33f/44h/1]" + Hex(key));
    EXPECT_EQ(inferred->m_expr_index, 0U);
}

TEST(KeyInference, XOnlyKeysNeverFailAndTakeTheEvenThenTheOddOrigin)
{
    const CPubKey even{WithHeader(FixedKey(3).GetPubKey(), 0x02)};
    const CPubKey odd{WithHeader(even, 0x03)};
    const XOnlyPubKey x{even};
    const std::string x_hex{Hex(even).substr(2)};
    const KeyOrigin even_origin{{1, 2, 3, 4}, {0x80000000}};
    const KeyOrigin odd_origin{{5, 6, 7, 8}, {7}};

    FlatSigningProvider provider;
    EXPECT_EQ(InferXOnlyKeyExpression(x, provider)->ToString(), x_hex);
    provider.origins[odd.GetID()] = {odd, odd_origin};
    EXPECT_EQ(InferXOnlyKeyExpression(x, provider)->ToString(), "[05060708/7]" + x_hex);
    provider.origins[even.GetID()] = {even, even_origin};
    EXPECT_EQ(InferXOnlyKeyExpression(x, provider)->ToString(), "[01020304/0h]" + x_hex);

    // x is taken as it is, even when no point has it.
    const XOnlyPubKey off_curve{std::vector<unsigned char>(32, 0xff)};
    EXPECT_EQ(InferXOnlyKeyExpression(off_curve, FlatSigningProvider{})->ToString(), std::string(64, 'f'));
}

} // namespace
