// The miniscript key contexts of descriptors: key text by text kind.
#include <script/descriptor_key_contexts.h>
#include <script/descriptor_key_parser.h>

#include <chainparams.h>
#include <crypto/hex_base.h>
#include <key_io.h>
#include <test/data/kep32_texts.h>
#include <test/script/signing_test_util.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using TextKind = DescriptorImpl::TextKind;

/** The key expressions of the texts, indexed in order; private keys enter out. */
std::vector<std::unique_ptr<PubkeyProvider>> ParseKeys(const std::vector<std::string>& texts, FlatSigningProvider& out)
{
    std::vector<std::unique_ptr<PubkeyProvider>> keys;
    uint32_t index{0};
    for (const std::string& text : texts) {
        std::string error;
        auto parsed{ParseKeyExpression(index, text, ParseScriptContext::P2WSH, out, error)};
        EXPECT_EQ(parsed.size(), 1U) << text << ": " << error;
        if (!parsed.empty()) keys.push_back(std::move(parsed.front()));
    }
    return keys;
}

TEST(StringMakerText, EachKindWritesItsKeyText)
{
    SelectChainParams(ChainType::MAIN);
    const CKey secret{FixedKey(4)};
    const std::string pub_hex{HexEncode(secret.GetPubKey())};
    const std::string other_hex{HexEncode(FixedKey(5).GetPubKey())};
    const std::string hardened_prv{std::string{KEP32_TEXTS[0].ext_prv} + "/0h/*"};
    FlatSigningProvider text_keys;
    const auto keys{ParseKeys({"[d34db33f/44h]" + other_hex, EncodeSecret(secret), hardened_prv}, text_keys)};
    ASSERT_EQ(keys.size(), 3U);
    const FlatSigningProvider empty;

    bool has_priv{false};
    const StringMaker public_only{&empty, keys, TextKind::PRIVATE, nullptr};
    EXPECT_EQ(public_only.KeyToText(1, has_priv), pub_hex);
    EXPECT_FALSE(has_priv);
    const StringMaker with_keys{&text_keys, keys, TextKind::PRIVATE, nullptr};
    EXPECT_EQ(with_keys.KeyToText(0, has_priv), "[d34db33f/44h]" + other_hex);
    EXPECT_FALSE(has_priv);
    EXPECT_EQ(with_keys.KeyToText(1, has_priv), EncodeSecret(secret));
    EXPECT_TRUE(has_priv);
    // Only ever set: a later key without a private key leaves it set.
    EXPECT_EQ(with_keys.KeyToText(0, has_priv), "[d34db33f/44h]" + other_hex);
    EXPECT_TRUE(has_priv);

    EXPECT_EQ(StringMaker(&empty, keys, TextKind::NORMALIZED, nullptr).KeyToText(2, has_priv), std::nullopt);
    EXPECT_TRUE(StringMaker(&text_keys, keys, TextKind::NORMALIZED, nullptr).KeyToText(2, has_priv).has_value());
    EXPECT_EQ(StringMaker(nullptr, keys, TextKind::COMPAT, nullptr).KeyToText(0, has_priv), "[d34db33f/44']" + other_hex);
    EXPECT_EQ(StringMaker(nullptr, keys, TextKind::PUBLIC, nullptr).KeyToText(0, has_priv), "[d34db33f/44h]" + other_hex);
    EXPECT_THROW(StringMaker(nullptr, keys, TextKind::PUBLIC, nullptr).KeyToText(3, has_priv), std::out_of_range);
}

} // namespace
