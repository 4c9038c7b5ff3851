/*
 * Checks the hash of a signed message against fixed digests, then signs with fixed keys and
 * verifies the result against addresses of those keys. The fixture selects the regtest chain
 * before each test, because address text depends on the selected chain. Its helpers turn keys into
 * addresses and replace the first byte of a signature. The failure tests vary the address,
 * signature or message of an otherwise valid triple and look at which SignedMessageCheck comes
 * back.
 */
#include <common/signmessage.h>

#include <addresstype.h>
#include <chainparams.h>
#include <key.h>
#include <key_io.h>
#include <pubkey.h>
#include <test/util/hexbytes.h>
#include <util/strencodings.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

// The first argument is taken by value and extended, so the caller's bytes stay as they were.
Bytes Concat(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(SignedMessageHash, FramesPrefixAndMessageWithTheirLengths)
{
    // Storage order; made with Python's hashlib (contrib/testgen/signed_message_hashes.py).
    const struct {
        // The lengths 253 and 65'536 are the first at which a CompactSize length prefix grows, to
        // three and to five bytes; the two short messages need one byte.
        std::string message;
        const char* hash;
    } cases[] = {
        {"", "41489c32bd1fccab89bc9129b5407ee22e775631657d1f919dcb2cfe8ad4f3a7"},
        {"hello", "16ac865a80eed5ae3220e46b15a1f1ac707401c5e8b3f76ab73007dce6bc422b"},
        {std::string(253, 'a'), "25dd5a5a845f2af0c5273d70552a09aa96d49e447b135a93c67a35325d63a291"},
        {std::string(65'536, 'a'), "fe31fa307318188b7df94c1f04461e8cd3e1037de3708cb7bb34bff6bb0cc3ad"},
    };
    EXPECT_EQ(SIGNED_MESSAGE_PREFIX.size(), 23u);
    for (const auto& c : cases) {
        // The bytes are printed from begin() to end(), since the hex text of a uint256
        // conventionally runs in reverse.
        const uint256 hash = SignedMessageHash(c.message);
        EXPECT_EQ(ToHexText(Bytes(hash.begin(), hash.end())), c.hash) << c.message.size();
    }
}

// Repeating one byte 32 times gives a reproducible secret. It must stay below the order of the
// secp256k1 group, so a fill of 0xff would not make a valid key. The flag selects the public key's
// serialized form, and with it the key's hash and address.
CKey KeyOf(unsigned char fill, bool compressed)
{
    const Bytes secret(32, fill);
    CKey key;
    key.Set(secret.begin(), secret.end(), compressed);
    return key;
}

// googletest builds a new fixture for each test, so a test gets its own keys. Members are
// initialized before SetUp() runs, so only values that do not depend on the selected chain may be
// members; addresses are made inside the tests.
class SignMessageTest : public ::testing::Test
{
protected:
    void SetUp() override { SelectChainParams(ChainType::REGTEST); }

    const CKey compressed = KeyOf(0x11, true);
    const CKey uncompressed = KeyOf(0x22, false);
    const std::string message = "pay 1 coin\n";

    // A failed signing is recorded as a test failure but does not end the test; the caller then
    // goes on with whatever the string holds.
    std::string Sign(const CKey& key, const std::string& text)
    {
        std::string signature;
        EXPECT_TRUE(SignMessageWithKey(key, text, signature));
        return signature;
    }
    static std::string KeyHashAddress(const CKey& key) { return EncodeDestination(PKHash{key.GetPubKey()}); }
    static std::string WitnessKeyHashAddress(const CKey& key) { return EncodeDestination(WitnessV0KeyHash{key.GetPubKey()}); }
    // The decoded optional is dereferenced unchecked, so the text passed in has to be valid
    // Base64, as Sign produces.
    static Bytes Decoded(const std::string& signature) { return *Base64Decode(signature); }
    // Only byte 0, which carries the recovery number and the compression flag, is replaced; the 64
    // bytes of the signature proper stay the same.
    static std::string WithHeader(const std::string& signature, unsigned char header)
    {
        Bytes bytes = Decoded(signature);
        bytes[0] = header;
        return Base64Encode(bytes);
    }
};

TEST_F(SignMessageTest, SignaturesVerifyAgainstTheKeysAddresses)
{
    const std::string signature = Sign(compressed, message);
    // 65 bytes are 21 groups of three plus two bytes, so Base64 needs 22 groups of four
    // characters, 88 in all, the last of them padding.
    EXPECT_EQ(signature.size(), 88u);
    EXPECT_EQ(signature.back(), '=');
    EXPECT_NE(signature[signature.size() - 2], '=') << "65 bytes leave one padding character";
    const unsigned char header = Decoded(signature)[0];
    // The header is 27 plus a recovery number from 0 to 3, plus 4 for a compressed key: 31 to 34
    // here, 27 to 30 for the uncompressed key below.
    EXPECT_GE(header, 31);
    EXPECT_LE(header, 34);
    EXPECT_EQ(VerifySignedMessage(KeyHashAddress(compressed), signature, message), SignedMessageCheck::Ok);
    // Both address kinds carry the same hash of the compressed key, so one signature serves for
    // either.
    EXPECT_EQ(VerifySignedMessage(WitnessKeyHashAddress(compressed), signature, message), SignedMessageCheck::Ok);

    const std::string full_key_signature = Sign(uncompressed, message);
    const unsigned char full_header = Decoded(full_key_signature)[0];
    EXPECT_GE(full_header, 27);
    EXPECT_LE(full_header, 30);
    EXPECT_EQ(VerifySignedMessage(KeyHashAddress(uncompressed), full_key_signature, message), SignedMessageCheck::Ok);
}

TEST_F(SignMessageTest, AnInvalidKeyLeavesTheSignatureString)
{
    // A recognizable old value shows that the output string is not touched when signing fails.
    std::string signature = "kept";
    EXPECT_FALSE(SignMessageWithKey(CKey{}, message, signature));
    EXPECT_EQ(signature, "kept");
}

TEST_F(SignMessageTest, AnyChangeToTheMessageFailsVerification)
{
    const std::string signature = Sign(compressed, "line\n");
    const std::string address = KeyHashAddress(compressed);
    // The explicit length 6 keeps the trailing NUL; built from a plain literal the string would
    // end before it and equal the signed text. A changed message has another hash, from which a
    // different key is recovered, so the result is NotSigned.
    for (const std::string& changed : {std::string{"line\r\n"}, std::string{"Line\n"}, std::string{"line"}, std::string{"line\n "}, std::string("line\n\0", 6)}) {
        EXPECT_EQ(VerifySignedMessage(address, signature, changed), SignedMessageCheck::NotSigned) << changed;
    }
}

TEST_F(SignMessageTest, ReportsTheFirstFailingStep)
{
    const std::string signature = Sign(compressed, message);
    const std::string address = KeyHashAddress(compressed);
    // The chain selection is global. It is switched just long enough to encode the same key for
    // the main network, and must be back on regtest before the other addresses are encoded and
    // checked.
    SelectChainParams(ChainType::MAIN);
    const std::string main_address = KeyHashAddress(compressed);
    SelectChainParams(ChainType::REGTEST);
    const CPubKey pubkey = compressed.GetPubKey();
    const unsigned char header = Decoded(signature)[0];

    // The rows follow the order of the steps: parse the address, require a key hash, decode
    // Base64, recover a key, compare its hash. Script, taproot and unknown witness rows pair the
    // address with an undecodable "!!!" to show that the address kind is judged first. "!!!!" has
    // a valid length, so its characters are what fails. An empty signature decodes to zero bytes
    // and therefore fails only at recovery.
    const struct {
        const char* name;
        std::string address;
        std::string signature;
        SignedMessageCheck check;
    } cases[] = {
        {"main-network address", main_address, signature, SignedMessageCheck::InvalidAddress},
        {"empty address", "", signature, SignedMessageCheck::InvalidAddress},
        {"arbitrary text", "xyz", signature, SignedMessageCheck::InvalidAddress},
        {"script hash", EncodeDestination(ScriptHash{CScript{} << OP_TRUE}), "!!!", SignedMessageCheck::AddressHasNoKey},
        {"witness script hash", EncodeDestination(WitnessV0ScriptHash{CScript{} << OP_TRUE}), "!!!", SignedMessageCheck::AddressHasNoKey},
        {"taproot", EncodeDestination(WitnessV1Taproot{XOnlyPubKey{pubkey}}), "!!!", SignedMessageCheck::AddressHasNoKey},
        {"anchor", EncodeDestination(PayToAnchor{}), "!!!", SignedMessageCheck::AddressHasNoKey},
        {"version 2 witness", EncodeDestination(WitnessUnknown{2, Bytes(32, 7)}), "!!!", SignedMessageCheck::AddressHasNoKey},
        {"not base64", address, "!!!!", SignedMessageCheck::MalformedSignature},
        {"length not a multiple of 4", address, signature.substr(0, 87), SignedMessageCheck::MalformedSignature},
        {"64 bytes", address, Base64Encode(Bytes(64, 1)), SignedMessageCheck::PubKeyNotRecoverable},
        {"66 bytes", address, Base64Encode(Concat(Decoded(signature), {0})), SignedMessageCheck::PubKeyNotRecoverable},
        {"empty signature", address, "", SignedMessageCheck::PubKeyNotRecoverable},
        {"65 zero bytes", address, Base64Encode(Bytes(65, 0)), SignedMessageCheck::PubKeyNotRecoverable},
        {"another key", address, Sign(KeyOf(0x33, true), message), SignedMessageCheck::NotSigned},
        {"compressed flag cleared", address, WithHeader(signature, header - 4), SignedMessageCheck::NotSigned},
        {"header moved up by 4", address, WithHeader(signature, header + 4), SignedMessageCheck::NotSigned},
    };
    // The two header rows end alike. From a header of 31, minus 4 gives 27 and plus 4 gives 35,
    // which reads as 27 again because only the distance from 27 modulo 8 counts. Both recover the
    // right key but hash its uncompressed form, which does not match the address.
    for (const auto& c : cases) {
        EXPECT_EQ(VerifySignedMessage(c.address, c.signature, message), c.check) << c.name;
    }
}

TEST_F(SignMessageTest, EveryHeaderByteReadsModuloEightWithoutStoppingTheProcess)
{
    const std::string signature = Sign(compressed, message);
    const std::string address = KeyHashAddress(compressed);
    const unsigned char header = Decoded(signature)[0];
    // The counter is an int because an unsigned char would wrap from 255 to 0 and never end the
    // loop.
    for (int h = 0; h < 256; ++h) {
        const unsigned char byte = static_cast<unsigned char>(h);
        // The subtraction is done in int and may go negative: byte 0 gives -27, whose low three
        // bits are 5, so it reads as 32. The results cover 27 to 34.
        const unsigned char equivalent = static_cast<unsigned char>(27 + ((byte - 27) & 7));
        const SignedMessageCheck check = VerifySignedMessage(address, WithHeader(signature, byte), message);
        EXPECT_EQ(check, VerifySignedMessage(address, WithHeader(signature, equivalent), message)) << h;
        // With a header of 31, bytes such as 7, 23 and 39 verify as well, and bytes that reduce to
        // another value must not.
        EXPECT_EQ(check == SignedMessageCheck::Ok, equivalent == header) << h;
    }
    EXPECT_EQ(VerifySignedMessage(address, WithHeader(signature, 0), message),
              VerifySignedMessage(address, WithHeader(signature, 32), message));
}

TEST(SigningResultText, NamesEachOutcome)
{
    EXPECT_EQ(SigningResultText(MessageSigningResult::Ok), "No error");
    EXPECT_EQ(SigningResultText(MessageSigningResult::PrivateKeyUnavailable), "Private key not available");
    EXPECT_EQ(SigningResultText(MessageSigningResult::SigningFailed), "Sign failed");
}

TEST(SigningResultTextDeathTest, AnyOtherValueStopsTheProcess)
{
    // The call runs in a child process, so stopping it leaves the test program running.
    EXPECT_DEATH(SigningResultText(static_cast<MessageSigningResult>(3)), "");
}

} // namespace
