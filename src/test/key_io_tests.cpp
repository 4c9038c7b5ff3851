/*
 * Tests the text forms of addresses, secret keys and extended keys. Most tests encode a value,
 * decode the text and compare, then feed in texts that are damaged in one chosen respect and
 * expect a refusal. The encoders and decoders called without chain parameters depend on the
 * globally selected chain, so tests using them call SelectChainParams first; the error text test
 * passes its parameters explicitly instead. Damaged texts usually get a fresh checksum, so that
 * the intended defect and not the checksum causes the refusal.
 */
#include <key_io.h>

#include <base58.h>
#include <bech32.h>
#include <chainparams.h>
#include <crypto/hex_base.h>
#include <random.h>
#include <test/data/kep32_texts.h>
#include <test/util/witness_text.h>
#include <util/strencodings.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

constexpr ChainType ADDRESS_CHAINS[] = {ChainType::MAIN, ChainType::TESTNET4, ChainType::REGTEST};

// Parentheses matter: braces would ask for a list of two bytes, not n copies of one.
Bytes Fill(size_t n, unsigned char value) { return Bytes(n, value); }

// Takes the first part by value and appends to that copy, so the caller's prefix can be reused.
Bytes Concat(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Builds 629 destinations: six of the named kinds, then 16 versions times 39 program lengths, less
// the one skipped below.
std::vector<CTxDestination> AddressDestinations()
{
    std::vector<CTxDestination> dests{PKHash{uint160{Fill(20, 1)}}, ScriptHash{uint160{Fill(20, 2)}},
                                      WitnessV0KeyHash{uint160{Fill(20, 3)}}, WitnessV0ScriptHash{uint256{Fill(32, 4)}},
                                      WitnessV1Taproot{XOnlyPubKey{Fill(32, 5)}}, PayToAnchor{}};
    for (unsigned int version = 1; version <= 16; ++version) {
        for (size_t length = 2; length <= 40; ++length) {
            // This program decodes as WitnessV1Taproot, so a WitnessUnknown would not compare
            // equal after the round trip.
            if (version == 1 && length == 32) continue;
            // The fill byte runs from 1 * 3 + 2 = 5 to 16 * 3 + 40 = 88 and so fits a byte. Since
            // both bytes of a two-byte program are equal, version 1 never produces the anchor
            // program 4e 73 here.
            dests.emplace_back(WitnessUnknown{version, Fill(length, static_cast<unsigned char>(version * 3 + length))});
        }
    }
    return dests;
}

} // namespace

TEST(KeyIo, EveryAddressDestinationRoundTripsOnEachNetwork)
{
    for (const ChainType chain : ADDRESS_CHAINS) {
        SelectChainParams(chain);
        for (const CTxDestination& dest : AddressDestinations()) {
            const std::string text = EncodeDestination(dest);
            ASSERT_FALSE(text.empty());
            std::string error;
            EXPECT_EQ(DecodeDestination(text, error), dest) << text;
            EXPECT_EQ(error, "") << text;
            EXPECT_TRUE(IsValidDestinationString(text));
            std::string upper = text;
            // The cast to unsigned char comes first because toupper is undefined for negative
            // values other than EOF.
            for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            // Bech32 allows a text entirely in upper case, whereas Base58 distinguishes case. The
            // test relies on the order of alternatives in CTxDestination: the Base58 kinds have to
            // stay below index 4.
            if (dest.index() >= 4) {
                EXPECT_EQ(DecodeDestination(upper), dest) << upper;
            }
        }
        // Version 1 with 32 bytes is taproot, with the anchor program the anchor.
        EXPECT_EQ(DecodeDestination(EncodeDestination(WitnessUnknown{1, Fill(32, 7)})), CTxDestination{WitnessV1Taproot{XOnlyPubKey{Fill(32, 7)}}});
        EXPECT_EQ(DecodeDestination(EncodeDestination(WitnessUnknown{1, {0x4e, 0x73}})), CTxDestination{PayToAnchor{}});
        // No text form.
        EXPECT_EQ(EncodeDestination(PubKeyDestination{CPubKey{Concat({0x02}, Fill(32, 1))}}), "");
        EXPECT_EQ(EncodeDestination(CNoDestination{}), "");
        // Witness versions end at 16 and programs hold 2 to 40 bytes; these three cases each lie
        // one step outside.
        EXPECT_EQ(EncodeDestination(WitnessUnknown{17, Fill(10, 1)}), "");
        EXPECT_EQ(EncodeDestination(WitnessUnknown{2, Fill(41, 1)}), "");
        EXPECT_EQ(EncodeDestination(WitnessUnknown{2, Fill(1, 1)}), "");
    }
}

TEST(KeyIo, AuthorityAddressBelongsToTheMainNetwork)
{
    const std::string authority = "zt1quxxyaylnh05uxxdr5f205n2xuqfu4uw2zjyd3l";
    SelectChainParams(ChainType::MAIN);
    std::string error;
    // Version 0 with a 20-byte program decodes to a key hash.
    EXPECT_EQ(DecodeDestination(authority, error), CTxDestination{WitnessV0KeyHash{uint160{ParseHex("e18c4e93f3bbe9c319a3a254fa4d46e013caf1ca")}}});
    EXPECT_EQ(error, "");
    for (const ChainType chain : {ChainType::TESTNET4, ChainType::REGTEST}) {
        SelectChainParams(chain);
        EXPECT_EQ(DecodeDestination(authority, error), CTxDestination{CNoDestination{}});
        // The general message is expected here, while a ztrt text on the main network gets one
        // that names both prefixes, as the table in the next test shows.
        EXPECT_EQ(error, "Invalid or unsupported Segwit (Bech32) or Base58 encoding.");
    }
}

TEST(KeyIo, DecodeErrorsCarryTheExactTexts)
{
    const auto main = CChainParams::Main();
    const auto regtest = CChainParams::RegTest({});
    using bech32::Encoding;
    const Bytes key_prefix = main->base58Prefixes[CChainParams::PUBKEY_ADDRESS];
    std::string changed = EncodeBase58Check(Concat(key_prefix, Fill(20, 9)));
    // Picks a replacement that differs from the present character. Both candidates belong to the
    // Base58 alphabet, so the text still decodes and fails on its checksum.
    changed[10] = changed[10] == 'z' ? 'y' : 'z';
    // In the two padding cases the first value is the version and the second supplies only five
    // bits, too few for a byte. Leftover bits must be zero and at most four, so 31 fails on both
    // counts and 0 on the number of bits.
    const struct {
        std::string text;
        std::string error;
    } cases[] = {
        {WitnessText("ztrt", Encoding::BECH32, 0, Fill(20, 1)), "Invalid or unsupported prefix for Segwit (Bech32) address (expected zt, got ztrt)."},
        {WitnessText("zt", Encoding::BECH32M, 0, Fill(20, 1)), "Version 0 witness address must use Bech32 checksum"},
        {WitnessText("zt", Encoding::BECH32, 1, Fill(32, 1)), "Version 1+ witness address must use Bech32m checksum"},
        {WitnessText("zt", Encoding::BECH32, 0, Fill(21, 1)), "Invalid Bech32 v0 address program size (21 bytes), per KEP141"},
        {WitnessText("zt", Encoding::BECH32, 0, Fill(1, 1)), "Invalid Bech32 v0 address program size (1 byte), per KEP141"},
        {WitnessText("zt", Encoding::BECH32, 0, {}), "Invalid Bech32 v0 address program size (0 bytes), per KEP141"},
        {WitnessText("zt", Encoding::BECH32M, 17, Fill(20, 1)), "Invalid Bech32 address witness version"},
        {WitnessText("zt", Encoding::BECH32M, 2, Fill(1, 1)), "Invalid Bech32 address program size (1 byte)"},
        {WitnessText("zt", Encoding::BECH32M, 2, Fill(41, 1)), "Invalid Bech32 address program size (41 bytes)"},
        {bech32::Encode(Encoding::BECH32, "zt", {}), "Empty Bech32 data section"},
        {bech32::Encode(Encoding::BECH32, "zt", {0, 31}), "Invalid padding in Bech32 data section"},
        {bech32::Encode(Encoding::BECH32, "zt", {0, 0}), "Invalid padding in Bech32 data section"},
        {EncodeBase58Check(Concat(key_prefix, Fill(19, 9))), "Invalid length for Base58 address (P2PKH or P2SH)"},
        {EncodeBase58Check(Concat({0x42}, Fill(20, 9))), "Invalid or unsupported Base58-encoded address."},
        {changed, "Invalid checksum or length of Base58 address (P2PKH or P2SH)"},
        {"1BvBMSEYstWetqTFn5Au4m4GFg7xJaN0Ga", "Invalid or unsupported Segwit (Bech32) or Base58 encoding."},
    };
    for (const auto& c : cases) {
        std::string error;
        // A marker value: these errors are not located mistakes, so the list has to come back
        // unchanged.
        std::vector<int> positions{99};
        EXPECT_EQ(DecodeDestination(c.text, *main, error, &positions), CTxDestination{CNoDestination{}}) << c.text;
        EXPECT_EQ(error, c.error) << c.text;
        EXPECT_EQ(positions, std::vector<int>{99}) << c.text;
    }

    // A mistyped bech32 text: the locator's message and positions; with a null list only the message.
    std::string valid = WitnessText("zt", Encoding::BECH32, 0, Fill(20, 1));
    std::string error;
    // Proves the text good before one character is altered, so the failure below can only come
    // from that change.
    ASSERT_TRUE(IsValidDestination(DecodeDestination(valid, *main, error, nullptr)));
    // Both q and p are bech32 characters, so the checksum is what fails. Position 12 counts from
    // the start of the whole text, including the prefix and separator.
    valid[12] = valid[12] == 'q' ? 'p' : 'q';
    std::vector<int> positions;
    EXPECT_EQ(DecodeDestination(valid, *main, error, &positions), CTxDestination{CNoDestination{}});
    EXPECT_EQ(error, "Invalid Bech32 checksum");
    EXPECT_EQ(positions, std::vector<int>{12});
    // Cleared so that the second call has to write the message itself.
    error.clear();
    EXPECT_EQ(DecodeDestination(valid, *main, error, nullptr), CTxDestination{CNoDestination{}});
    EXPECT_EQ(error, "Invalid Bech32 checksum");
    // The regtest text is an address on regtest.
    EXPECT_TRUE(IsValidDestinationString(WitnessText("ztrt", Encoding::BECH32, 0, Fill(20, 1)), *regtest));
}

TEST(KeyIo, SecretKeyTextMarksCompression)
{
    SelectChainParams(ChainType::MAIN);
    // The payload is this prefix and 32 secret bytes; one further byte 01 marks a key with a
    // compressed public key.
    const Bytes prefix = GetChainParams().base58Prefixes[CChainParams::SECRET_KEY];
    const Bytes secret = Fill(32, 0x42);
    const CKey plain = DecodeSecret(EncodeBase58Check(Concat(prefix, secret)));
    ASSERT_TRUE(plain.IsValid());
    EXPECT_FALSE(plain.IsCompressed());
    const CKey compressed = DecodeSecret(EncodeBase58Check(Concat(Concat(prefix, secret), {0x01})));
    ASSERT_TRUE(compressed.IsValid());
    EXPECT_TRUE(compressed.IsCompressed());
    EXPECT_EQ(Bytes(reinterpret_cast<const unsigned char*>(compressed.begin()), reinterpret_cast<const unsigned char*>(compressed.end())), secret);
    // Each of the following payloads carries a correct checksum and breaks one rule: an unknown
    // marker, a zero secret, a foreign prefix, a secret one byte short.
    EXPECT_FALSE(DecodeSecret(EncodeBase58Check(Concat(Concat(prefix, secret), {0x02}))).IsValid());
    EXPECT_FALSE(DecodeSecret(EncodeBase58Check(Concat(prefix, Fill(32, 0)))).IsValid());
    EXPECT_FALSE(DecodeSecret(EncodeBase58Check(Concat({0xef}, secret))).IsValid());
    EXPECT_FALSE(DecodeSecret(EncodeBase58Check(Concat(prefix, Fill(31, 0x42)))).IsValid());
    EXPECT_FALSE(DecodeSecret("not a key").IsValid());

    for (const bool compress : {false, true}) {
        const CKey key = GenerateRandomKey(compress);
        const CKey back = DecodeSecret(EncodeSecret(key));
        EXPECT_EQ(back, key);
        EXPECT_EQ(back.IsCompressed(), compress);
    }
}

TEST(KeyIoDeathTest, EncodeSecretStopsOnAnInvalidKey)
{
    // The expected message is a regular expression, hence the escaped parentheses.
    EXPECT_DEATH(EncodeSecret(CKey{}), "key.IsValid\\(\\)");
}

TEST(KeyIo, ExtendedKeyTextsRoundTripOnMainOnly)
{
    SelectChainParams(ChainType::MAIN);
    for (const auto& v : KEP32_TEXTS) {
        const CExtPubKey pub = DecodeExtPubKey(v.ext_pub);
        // Checked before encoding, so a text that fails to decode ends the test with its path.
        ASSERT_TRUE(pub.pubkey.IsValid()) << v.path;
        EXPECT_EQ(EncodeExtPubKey(pub), v.ext_pub) << v.path;
        const CExtKey prv = DecodeExtKey(v.ext_prv);
        ASSERT_TRUE(prv.key.IsValid()) << v.path;
        EXPECT_EQ(EncodeExtKey(prv), v.ext_prv) << v.path;
        // The public half derived from the private key must give the same text as the public
        // vector.
        EXPECT_EQ(EncodeExtPubKey(prv.Neuter()), v.ext_pub) << v.path;
        // A public text is no private key and the other way round.
        EXPECT_FALSE(DecodeExtKey(v.ext_pub).key.IsValid());
        EXPECT_FALSE(DecodeExtPubKey(v.ext_prv).pubkey.IsValid());
    }
    for (const auto& v : KEP32_INVALID_TEXTS) {
        EXPECT_FALSE(DecodeExtPubKey(v.text).pubkey.IsValid()) << v.reason;
        EXPECT_FALSE(DecodeExtKey(v.text).key.IsValid()) << v.reason;
    }
    // 77 and 79 payload bytes behind the right prefix.
    Bytes payload;
    ASSERT_TRUE(DecodeBase58Check(KEP32_TEXTS[0].ext_pub, payload, 78));
    // Encoding again computes a matching checksum, so only the length, one below or above 78, can
    // cause the refusal.
    Bytes short_payload(payload.begin(), payload.end() - 1), long_payload = Concat(payload, {0x00});
    EXPECT_FALSE(DecodeExtPubKey(EncodeBase58Check(short_payload)).pubkey.IsValid());
    EXPECT_FALSE(DecodeExtPubKey(EncodeBase58Check(long_payload)).pubkey.IsValid());
    ASSERT_TRUE(DecodeBase58Check(KEP32_TEXTS[0].ext_prv, payload, 78));
    EXPECT_FALSE(DecodeExtKey(EncodeBase58Check(Bytes(payload.begin(), payload.end() - 1))).key.IsValid());
    EXPECT_FALSE(DecodeExtKey(EncodeBase58Check(Concat(payload, {0x00}))).key.IsValid());

    // Another network's prefix.
    SelectChainParams(ChainType::TESTNET4);
    // The same texts decoded on the main network above; only the selected chain has changed.
    EXPECT_FALSE(DecodeExtPubKey(KEP32_TEXTS[0].ext_pub).pubkey.IsValid());
    EXPECT_FALSE(DecodeExtKey(KEP32_TEXTS[0].ext_prv).key.IsValid());
}
