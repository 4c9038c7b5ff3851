/*
 * Tests ChaCha20-Poly1305 encryption with its 16-byte tag, and the packet cipher built on it that
 * counts its own nonces and changes its key. Fixed vectors come first, then round trips, tampering
 * and the link between keystream and ciphertext. Once the one-message cipher is pinned, it
 * supplies the expected packets for the forward-secure one, with each new key derived by hand from
 * the old key's keystream. The tests run on each ChaCha20 implementation, apart from the size
 * checks that end the process.
 */
#include <crypto/chacha20poly1305.h>

#include <test/crypto/cipher_test_util.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

class AEADChaCha20Poly1305Test : public EachChaCha20Implementation {};
class ForwardSecureChaCha20Poly1305Test : public EachChaCha20Implementation {};

const Bytes kSunscreen{AsBytes("Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the "
                               "future, sunscreen would be it.")};

// Passes the plaintext as two pieces cut at split, which must not exceed its size. The tag follows
// the encrypted bytes, so the result is EXPANSION bytes longer than the input.
Bytes Encrypt(AEADChaCha20Poly1305& aead, const Bytes& plain, size_t split, const Bytes& aad, ChaCha20Nonce nonce)
{
    Bytes cipher(plain.size() + AEADChaCha20Poly1305::EXPANSION);
    aead.Encrypt(B(plain).first(split), B(plain).subspan(split), B(aad), nonce, W(cipher));
    return cipher;
}

TEST_P(AEADChaCha20Poly1305Test, ReproducesRfc8439WithPlaintextSplitAnywhere)
{
    // RFC 8439 section 2.8.2; nonce bytes 07 00 00 00 | 40 41 42 43 44 45 46 47.
    const Bytes key{FromHex("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f")};
    const Bytes aad{FromHex("50515253c0c1c2c3c4c5c6c7")};
    // The last eight nonce bytes, 40 to 47, are read as a little-endian number, which puts 47 at
    // the top.
    const ChaCha20Nonce nonce{7, 0x4746454443424140};
    const std::string expected{
        "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69da92728b"
        "1a71de0a9e060b2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc"
        "3ff4def08e4b7a9de576d26586cec64b6116"
        "1ae10b594f09e26a7e902ecbd0600691"};
    AEADChaCha20Poly1305 aead{B(key)};
    // Runs up to and including the full size, so the first piece is empty at one end and the
    // second at the other. The ciphertext must not depend on the cut.
    for (size_t split = 0; split <= kSunscreen.size(); ++split) {
        const Bytes cipher{Encrypt(aead, kSunscreen, split, aad, nonce)};
        ASSERT_EQ(ToHex(cipher), expected) << "split " << split;
        Bytes plain(kSunscreen.size());
        ASSERT_TRUE(aead.Decrypt(B(cipher), B(aad), nonce, W(plain).first(split), W(plain).subspan(split)));
        ASSERT_EQ(plain, kSunscreen) << "split " << split;
    }
}

TEST_P(AEADChaCha20Poly1305Test, PadsAadAndCiphertextToWholeBlocks)
{
    // Fixtures from an independent RFC 8439 implementation; lengths 1 and 17 need 15 zero bytes of
    // fill, 16 none, and empty input gives the bare tag.
    struct Case {
        size_t aad_size;
        size_t plain_size;
        const char* cipher;
    };
    // The rows pair a short length with a long one both ways round, so a fault in padding the
    // additional data can be told from one in padding the ciphertext.
    const Case cases[]{
        {0, 0, "a6b64fa2dee31378bacd42e3a2b3e37f"},
        {1, 17, "4f52cd0ee4e5f1d79f78f2604216df54353ce95751533b0e7d57fcbbef925f9887"},
        {17, 1, "4f159332163608bbe86801cf9b22edf54b"},
        {16, 16, "4f52cd0ee4e5f1d79f78f2604216df54b2ed665005c2588dc4acc3c95ddd8296"},
    };
    const Bytes key{Pattern(32)};
    AEADChaCha20Poly1305 aead{B(key)};
    for (const Case& c : cases) {
        const Bytes aad(c.aad_size, 0x61);
        EXPECT_EQ(ToHex(Encrypt(aead, Pattern(c.plain_size), 0, aad, {0x01020304, 0x05060708090a0b0c})), c.cipher)
            << c.aad_size << " " << c.plain_size;
    }
}

TEST_P(AEADChaCha20Poly1305Test, RoundTripsSmallAndBlockSizedInputs)
{
    const Bytes key{Pattern(32)};
    AEADChaCha20Poly1305 aead{B(key)};
    for (size_t aad_size : {0, 1, 16, 17}) {
        for (size_t plain_size : {0, 1, 16, 17}) {
            const Bytes aad(aad_size, 0x33);
            const Bytes plain{Pattern(plain_size)};
            const Bytes cipher{Encrypt(aead, plain, plain_size / 2, aad, {9, 9})};
            Bytes out(plain_size, 0xee);
            // Decryption cuts at a different place from encryption: for 17 bytes, 5 here against 8
            // above. The cut is a matter of buffers and not part of the message.
            const size_t split{plain_size / 3};
            EXPECT_TRUE(aead.Decrypt(B(cipher), B(aad), {9, 9}, W(out).first(split), W(out).subspan(split)));
            EXPECT_EQ(out, plain) << aad_size << " " << plain_size;
        }
    }
}

TEST_P(AEADChaCha20Poly1305Test, AnyFlippedBitFailsAndWritesNoPlaintext)
{
    const Bytes key{Pattern(32)};
    AEADChaCha20Poly1305 aead{B(key)};
    const Bytes plain{Pattern(21)};
    const Bytes aad{AsBytes("header")};
    const ChaCha20Nonce nonce{1, 2};
    const Bytes cipher{Encrypt(aead, plain, 8, aad, nonce)};

    // True only if decryption fails and both output pieces, 8 and 13 bytes for the 21 of
    // plaintext, still hold their 0xee filler. The tag therefore has to be checked before
    // plaintext is written.
    const auto fails_untouched = [&](const Bytes& c, const Bytes& a) {
        Bytes out1(8, 0xee), out2(13, 0xee);
        const bool ok{aead.Decrypt(B(c), B(a), nonce, W(out1), W(out2))};
        return !ok && out1 == Bytes(8, 0xee) && out2 == Bytes(13, 0xee);
    };
    // Shows that the helper can return false; otherwise the loops below would pass even if
    // decryption refused everything.
    ASSERT_FALSE(fails_untouched(cipher, aad)); // the intact message decrypts
    // Covers the 21 encrypted bytes and the 16 tag bytes, 296 bits in all.
    for (size_t bit = 0; bit < cipher.size() * 8; ++bit) {
        Bytes bad{cipher};
        bad[bit / 8] ^= static_cast<unsigned char>(1 << (bit % 8));
        EXPECT_TRUE(fails_untouched(bad, aad)) << "ciphertext bit " << bit;
    }
    for (size_t bit = 0; bit < aad.size() * 8; ++bit) {
        Bytes bad{aad};
        bad[bit / 8] ^= static_cast<unsigned char>(1 << (bit % 8));
        EXPECT_TRUE(fails_untouched(cipher, bad)) << "aad bit " << bit;
    }
}

TEST_P(AEADChaCha20Poly1305Test, KeystreamIsWhatEncryptionAdds)
{
    const Bytes key{Pattern(32)};
    AEADChaCha20Poly1305 aead{B(key)};
    const Bytes plain{Pattern(100)};
    const Bytes cipher{Encrypt(aead, plain, 30, AsBytes("aad"), {4, 5})};
    Bytes keystream(plain.size());
    // Uses the object that has just encrypted. Passing the nonce again must bring back the same
    // keystream from its first message byte, whatever ran before.
    aead.Keystream({4, 5}, W(keystream));
    // Stops at the 100 plaintext bytes, as the tag behind them is not an XOR with keystream.
    for (size_t i = 0; i < plain.size(); ++i) EXPECT_EQ(plain[i] ^ keystream[i], cipher[i]) << i;
}

/** The key after a rekey: the start of the old key's keystream at the nonce reserved for rekeying. */
Bytes RekeyedKey(const Bytes& key, uint64_t rekeys)
{
    AEADChaCha20Poly1305 aead{B(key)};
    Bytes block(64);
    aead.Keystream({0xFFFFFFFF, rekeys}, W(block));
    return Bytes(block.begin(), block.begin() + 32);
}

TEST_P(ForwardSecureChaCha20Poly1305Test, PacketCounterIsNonceAndRekeysAfterInterval)
{
    const Bytes key{Pattern(32)};
    const Bytes aad{AsBytes("len")};
    const Bytes plain{Pattern(40)};
    AEADChaCha20Poly1305 first_key{B(key)};
    const Bytes second_key_bytes{RekeyedKey(key, 0)};
    AEADChaCha20Poly1305 second_key{B(second_key_bytes)};
    // Derived from the second key, not the first, so the keys form a chain, and with a count of 1
    // because one change has already happened.
    const Bytes third_key_bytes{RekeyedKey(second_key_bytes, 1)};
    AEADChaCha20Poly1305 third_key{B(third_key_bytes)};
    // The first nonce part is the packet's place under the current key, the second the number of
    // key changes. With an interval of 2, packets 0 to 4 get {0, 0}, {1, 0}, {0, 1}, {1, 1} and
    // {0, 2}.
    const std::vector<Bytes> expected{
        Encrypt(first_key, plain, 0, aad, {0, 0}),
        Encrypt(first_key, plain, 0, aad, {1, 0}),
        Encrypt(second_key, plain, 0, aad, {0, 1}),
        Encrypt(second_key, plain, 0, aad, {1, 1}),
        Encrypt(third_key, plain, 0, aad, {0, 2}),
    };

    ForwardSecureChaCha20Poly1305 sender{B(key), 2}, receiver{B(key), 2};
    for (size_t packet = 0; packet < expected.size(); ++packet) {
        Bytes cipher(plain.size() + 16);
        // The sender cuts the plaintext after 10 bytes while the receiver takes it in one piece
        // with an empty second span, and both must still agree.
        sender.Encrypt(B(plain).first(10), B(plain).subspan(10), B(aad), W(cipher));
        EXPECT_EQ(cipher, expected[packet]) << "packet " << packet;
        Bytes out(plain.size());
        EXPECT_TRUE(receiver.Decrypt(B(cipher), B(aad), W(out), {}));
        EXPECT_EQ(out, plain);
    }
}

TEST_P(ForwardSecureChaCha20Poly1305Test, FailedDecryptionAndNextPacketStillAdvance)
{
    const Bytes key{Pattern(32)};
    const Bytes plain{Pattern(5)};
    // All three start from the same key and interval, so they stay in step only if each moves on
    // once per packet, whether it is sent, received, damaged or skipped.
    ForwardSecureChaCha20Poly1305 sender{B(key), 2}, receiver{B(key), 2}, skipper{B(key), 2};
    std::vector<Bytes> packets;
    for (int i = 0; i < 3; ++i) {
        packets.emplace_back(plain.size() + 16);
        sender.Encrypt(B(plain), {}, {}, W(packets.back()));
    }
    Bytes out(plain.size());
    EXPECT_TRUE(receiver.Decrypt(B(packets[0]), {}, W(out), {}));
    packets[1][0] ^= 1;
    // The damaged packet is the second and last under the first key. Its failure must still count,
    // or the key change would be missed and the next packet would not decrypt.
    EXPECT_FALSE(receiver.Decrypt(B(packets[1]), {}, W(out), {}));
    EXPECT_TRUE(receiver.Decrypt(B(packets[2]), {}, W(out), {}));
    EXPECT_EQ(out, plain);

    // Two skips cover the whole first interval, so the key change has to happen without a packet
    // having been processed.
    skipper.NextPacket();
    skipper.NextPacket();
    EXPECT_TRUE(skipper.Decrypt(B(packets[2]), {}, W(out), {}));
}

TEST(ChaCha20Poly1305DeathTest, WrongSizesStopTheProcess)
{
    for (size_t size : {31, 33}) {
        const Bytes key(size, 1);
        // The optional group in the pattern accepts the abort from either source file, as the key
        // length may be checked in the underlying ChaCha20 code or in this cipher.
        EXPECT_DEATH(AEADChaCha20Poly1305{B(key)}, AssertionFailure("crypto/chacha20(poly1305)?\\.cpp", "key.size() == KEYLEN"));
        EXPECT_DEATH((ForwardSecureChaCha20Poly1305{B(key), 1}),
                     AssertionFailure("crypto/chacha20(poly1305)?\\.cpp", "key.size() == KEYLEN"));
    }
    const Bytes key(32, 1);
    AEADChaCha20Poly1305 aead{B(key)};
    const std::string file{"crypto/chacha20poly1305\\.cpp"};
    const std::string size_rule{"cipher.size() == plain1.size() + plain2.size() + EXPANSION"};
    Bytes plain1(3), plain2(4);
    // The right size is 3 + 4 + 16 = 23, so these are one too few and one too many. The rule is
    // the same for both directions.
    for (size_t size : {22, 24}) {
        Bytes cipher(size);
        EXPECT_DEATH(aead.Encrypt(B(plain1), B(plain2), {}, {0, 0}, W(cipher)), AssertionFailure(file, size_rule));
        EXPECT_DEATH(aead.Decrypt(B(cipher), {}, {0, 0}, W(plain1), W(plain2)), AssertionFailure(file, size_rule));
    }
    EXPECT_DEATH((ForwardSecureChaCha20Poly1305{B(key), 0}), AssertionFailure(file, "rekey_interval > 0"));
}

// The death test above is a plain TEST and so needs no instantiation.
CHACHA20_ON_EACH_IMPLEMENTATION(AEADChaCha20Poly1305Test);
CHACHA20_ON_EACH_IMPLEMENTATION(ForwardSecureChaCha20Poly1305Test);

} // namespace
