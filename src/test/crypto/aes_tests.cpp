/*
 * Tests AES at three levels: whole-block runs for the three key sizes, the packing of 16 bytes
 * into eight bit planes, and AES-256 in CBC mode with and without padding. Expected ciphertexts
 * are fixed strings or digests, so encryption and decryption are held to outside values and not
 * just to each other. The CBC tests share one key, IV and plaintext through two helpers, which
 * turn the returned length into a vector or hand back the raw buffer. A last test measures how
 * much locked memory the cipher objects take and give back.
 */
#include <crypto/aes.h>

#include <crypto/sha256.h>
#include <support/lockedpool.h>
#include <test/crypto/cipher_test_util.h>

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace {

// key_size is in bytes. The strings are hex, two digits a byte: 32 digits for one block, 96 for
// three.
struct KnownAnswer {
    size_t key_size;
    const char* one_block;   // FIPS 197 appendix C: plaintext 00112233..ff, key 00 01 02 ..
    const char* three_block; // the same key over bytes 0..47, from an independent implementation
};

const KnownAnswer kKnownAnswers[]{
    {16, "69c4e0d86a7b0430d8cdb78070b4c55a",
     "0a940bb5416ef045f1c39458c653ea5a07feef74e1d5036e900eee118e9492935be87e2e5b447c944b21c9af7756c0d8"},
    {24, "dda97ca4864cdfe06eaf70a0ec0d7191",
     "0060bffe46834bb8da5cf9a61ff220ae93ae3b7f9fc2e8159d05a6a9f5e24f2d779fe44f29fffa2c25d3464fc3db3c49"},
    {32, "8ea2b7ca516745bfeafc49904b496089",
     "5a6e045708fb7196f02e553d02c3a692e9c3ef8ab23453e6f0749cd636e7a88e61a6936e4e8f101c1cc1f993b542a0d4"},
};

/** Runs the variant for key.size() over in, encrypting or decrypting. */
Bytes RunVariant(const Bytes& key, const Bytes& in, bool encrypt)
{
    Bytes out(in.size());
    // Rounds down, so a trailing part block would be left as zeros in the result. Callers pass
    // multiples of 16, for example 4096 bytes for 256 blocks.
    const size_t blocks{in.size() / 16};
    // Lengths other than 16 and 24 fall through to the 256-bit branch, which needs 32 key bytes.
    // Nothing here rejects a shorter key.
    if (key.size() == 16) {
        Aes128Schedule schedule;
        Aes128KeySetup(schedule, key.data());
        (encrypt ? Aes128EncryptBlocks : Aes128DecryptBlocks)(schedule, blocks, out.data(), in.data());
    } else if (key.size() == 24) {
        Aes192Schedule schedule;
        Aes192KeySetup(schedule, key.data());
        (encrypt ? Aes192EncryptBlocks : Aes192DecryptBlocks)(schedule, blocks, out.data(), in.data());
    } else {
        Aes256Schedule schedule;
        Aes256KeySetup(schedule, key.data());
        (encrypt ? Aes256EncryptBlocks : Aes256DecryptBlocks)(schedule, blocks, out.data(), in.data());
    }
    return out;
}

TEST(Aes, ReproducesFips197ForEveryKeySizeOneBlockAndSeveral)
{
    for (const KnownAnswer& known : kKnownAnswers) {
        Bytes key(known.key_size);
        for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<unsigned char>(i);
        const Bytes plain{FromHex("00112233445566778899aabbccddeeff")};
        // Each direction is compared with the fixed answer by itself. A round trip alone would
        // also pass if both directions shared the same mistake.
        EXPECT_EQ(ToHex(RunVariant(key, plain, true)), known.one_block) << known.key_size;
        EXPECT_EQ(RunVariant(key, FromHex(known.one_block), false), plain) << known.key_size;
        // Three different blocks in one call show that input and output both move on by 16 bytes
        // per block, which a single block can't reveal.
        EXPECT_EQ(ToHex(RunVariant(key, Pattern(48), true)), known.three_block) << known.key_size;
        EXPECT_EQ(RunVariant(key, FromHex(known.three_block), false), Pattern(48)) << known.key_size;
    }
}

TEST(Aes, LongEcbRunMatchesIndependentImplementation)
{
    // 256 blocks put a wide spread of byte values through both S-box directions.
    const Bytes plain{Pattern(4096)};
    const Bytes cipher{RunVariant(Pattern(32), plain, true)};
    unsigned char digest[CSHA256::OUTPUT_SIZE];
    // A digest stands in for a 4096-byte fixture. It pins the encryption, so the decryption below
    // starts from a ciphertext already known to match.
    CSHA256().Write(cipher.data(), cipher.size()).Finalize(digest);
    EXPECT_EQ(ToHex(digest), "7388c1d700499b23fe246edd9d6fd7ff22b6cbbf65cca3b57be114705ab3d6cd");
    EXPECT_EQ(RunVariant(Pattern(32), cipher, false), plain);
}

// Argument k is plane k, holding bit k of all sixteen block bytes.
AesBitslicedState State(uint16_t w0, uint16_t w1, uint16_t w2, uint16_t w3, uint16_t w4, uint16_t w5, uint16_t w6,
                        uint16_t w7)
{
    return AesBitslicedState{{w0, w1, w2, w3, w4, w5, w6, w7}};
}

/** 16 bytes, zero but for the given (index, value) pairs. */
Bytes Block(std::initializer_list<std::pair<int, unsigned char>> set)
{
    Bytes out(16, 0);
    for (const auto& [index, value] : set) out[index] = value;
    return out;
}

// Bit 4 * row + column of a plane belongs to block byte 4 * column + row. Plane bit 6 is row 1,
// column 2, hence byte 9; plane bit 9 is row 2, column 1, hence byte 6. Each case is checked in
// both directions.
TEST(AesStateToBytes, PlacesPlaneBitsAtTheirBlockBytes)
{
    struct Case {
        AesBitslicedState state;
        Bytes bytes;
    };
    // In the Pattern(16) row, byte n has the value n. Bit 0 is set in odd rows, giving 0xf0f0 for
    // plane 0, and bit 2 is set in odd columns, giving 0xaaaa for plane 2.
    const Case cases[]{
        {State(0, 0, 0, 0, 0, 0, 0, 0), Bytes(16, 0x00)},
        {State(0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff), Bytes(16, 0xff)},
        {State(0xf0f0, 0xff00, 0xaaaa, 0xcccc, 0, 0, 0, 0), Pattern(16)},
        {State(1 << 1, 0, 0, 0, 0, 0, 0, 0), Block({{4, 0x01}})},
        {State(0, 0, 0, 0, 0, 0, 0, 1 << 4), Block({{1, 0x80}})},
        {State(0, 0, 0, 1 << 15, 0, 0, 0, 0), Block({{15, 0x08}})},
        {State(0, 0, 1 << 6, 0, 0, 0, 0, 0), Block({{9, 0x04}})},
        {State(0, 0, 0, 0, 0, 1 << 9, 0, 0), Block({{6, 0x20}})},
        {State(0, 0, 0xffff, 0, 0, 0, 0, 0), Bytes(16, 0x04)},
        {State(0x000f, 0, 0, 0, 0, 0, 0, 0), Block({{0, 1}, {4, 1}, {8, 1}, {12, 1}})},
        {State(0x1111, 0, 0, 0, 0, 0, 0, 0), Block({{0, 1}, {1, 1}, {2, 1}, {3, 1}})},
        {State(1, 1, 1, 1, 1, 1, 1, 1), Block({{0, 0xff}})},
    };
    for (const Case& c : cases) {
        Bytes out(16, 0x5a); // former contents must not show through
        AesStateToBytes(out.data(), c.state);
        EXPECT_EQ(out, c.bytes) << ToHex(c.bytes);

        AesBitslicedState loaded{};
        AesStateFromBytes(loaded, c.bytes.data());
        // Compares raw memory, so padding inside the state type would be compared too.
        EXPECT_EQ(std::memcmp(&loaded, &c.state, sizeof(loaded)), 0) << ToHex(c.bytes);
    }
}

// NIST SP 800-38A F.2.5 / F.2.6.
const Bytes kCbcKey{FromHex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4")};
const Bytes kCbcIv{FromHex("000102030405060708090a0b0c0d0e0f")};
// Four blocks, 64 bytes; some tests below use only a prefix.
const Bytes kCbcPlain{FromHex("6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
                              "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710")};
const std::string kCbcCipher{"f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d"
                             "39f23369a9d9bacfa530e26304231461b2eb05e2c39be9fcda6c19078c6a9d1b"};

Bytes CbcEncrypt(const Bytes& plain, bool pad)
{
    const Aes256CbcEncryptor encryptor{kCbcKey.data(), kCbcIv.data(), pad};
    // Padding adds between 1 and 16 bytes, so one spare block is enough: 16 bytes in give 32 out.
    Bytes out(plain.size() + AES_BLOCKSIZE, 0xee);
    const int written{encryptor.Encrypt(plain.data(), static_cast<int>(plain.size()), out.data())};
    // Cuts the buffer to the reported length, so a refused input, reported as 0, comes back as an
    // empty vector.
    out.resize(static_cast<size_t>(written));
    return out;
}

/** Decrypts with padding into a buffer of sentinel bytes; the result and the whole buffer. */
std::pair<int, Bytes> CbcDecryptPadded(const Bytes& cipher)
{
    const Aes256CbcDecryptor decryptor{kCbcKey.data(), kCbcIv.data(), true};
    // The filler 0xee differs from zero, which lets a caller tell a wiped buffer from an untouched
    // one. For that reason the buffer is returned uncut.
    Bytes out(cipher.size(), 0xee);
    const int written{decryptor.Decrypt(cipher.data(), static_cast<int>(cipher.size()), out.data())};
    return {written, out};
}

TEST(Aes256Cbc, ReproducesSp80038aWithoutPadding)
{
    EXPECT_EQ(ToHex(CbcEncrypt(kCbcPlain, false)), kCbcCipher);
    const Aes256CbcDecryptor decryptor{kCbcKey.data(), kCbcIv.data(), false};
    Bytes plain(kCbcPlain.size());
    // The temporary vector lives until the end of the full expression, so its data pointer stays
    // valid during the call.
    EXPECT_EQ(decryptor.Decrypt(FromHex(kCbcCipher).data(), 64, plain.data()), 64);
    EXPECT_EQ(plain, kCbcPlain);
    // Decrypting in place chains from the ciphertext, not from what was just written.
    Bytes buffer{FromHex(kCbcCipher)};
    EXPECT_EQ(decryptor.Decrypt(buffer.data(), 64, buffer.data()), 64);
    EXPECT_EQ(buffer, kCbcPlain);
}

TEST(Aes256Cbc, PaddingAddsUpToAWholeBlock)
{
    // Fixtures from an independent implementation with PKCS#7 padding.
    EXPECT_EQ(ToHex(CbcEncrypt(Bytes(kCbcPlain.begin(), kCbcPlain.begin() + 16), true)),
              "f58c4c04d6e5f1ba779eabfb5f7bfbd6485a5c81519cf378fa36d42b8547edc0");
    // Fifteen bytes leave room for a single padding byte, 0x01, so the output is one block. The
    // sixteen bytes above need a whole extra block.
    EXPECT_EQ(ToHex(CbcEncrypt(Bytes(kCbcPlain.begin(), kCbcPlain.begin() + 15), true)), "295902e15559d591ffbeea4c84059280");
    // Empty input gives no output even with padding on, not a block of sixteen 0x10 bytes.
    EXPECT_TRUE(CbcEncrypt({}, true).empty());
    EXPECT_TRUE(CbcEncrypt(Bytes(15, 1), false).empty());

    for (size_t size = 1; size <= 48; ++size) {
        const Bytes plain{Pattern(size)};
        const Bytes cipher{CbcEncrypt(plain, true)};
        // Size 15 gives 16, size 16 gives 32 and size 48 gives 64.
        ASSERT_EQ(cipher.size(), 16 * (size / 16 + 1));
        const auto [written, out] = CbcDecryptPadded(cipher);
        // Must stop the test on a mismatch, because the next line uses written as an iterator
        // offset into out.
        ASSERT_EQ(written, static_cast<int>(size));
        EXPECT_EQ(Bytes(out.begin(), out.begin() + written), plain);
    }
}

TEST(Aes256Cbc, EveryCallStartsFromTheStoredIv)
{
    const Aes256CbcEncryptor encryptor{kCbcKey.data(), kCbcIv.data(), true};
    Bytes first(48), second(48);
    // 40 bytes take 8 of padding to reach 48. If the object carried its chaining value over, the
    // second call would start from the last ciphertext block and differ.
    EXPECT_EQ(encryptor.Encrypt(kCbcPlain.data(), 40, first.data()), 48);
    EXPECT_EQ(encryptor.Encrypt(kCbcPlain.data(), 40, second.data()), 48);
    EXPECT_EQ(first, second);
}

TEST(Aes256Cbc, BadPaddingIsRefusedAndLeavesNoPlaintext)
{
    // Two plaintext blocks whose last block ends as given, encrypted without padding, then
    // decrypted with padding on.
    const auto with_tail = [](std::initializer_list<unsigned char> tail) {
        Bytes plain{Pattern(32)};
        // Overwrites the end of the last block. A tail may be at most 32 bytes long.
        std::copy(tail.begin(), tail.end(), plain.end() - static_cast<ptrdiff_t>(tail.size()));
        return CbcEncrypt(plain, false);
    };
    struct Case {
        Bytes cipher;
        int expected;
    };
    // The last byte is the claimed padding length, valid from 1 to 16, and expected is 32 minus
    // it: 0x01 leaves 31, five fives leave 27. The final row claims 16 but has a 9 in the byte
    // furthest from the end, so the check must reach back over the full length.
    std::vector<Case> cases{
        {with_tail({0x00}), 0},
        {with_tail({0x11}), 0},
        {with_tail({0xff}), 0},
        {with_tail({0x01}), 31},
        {with_tail({5, 5, 5, 5, 5}), 27},
        {with_tail({16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16}), 16},
        {with_tail({9, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16}), 0},
    };
    // Spoils one of the four bytes before the length byte, which stays 5. With wrong at 2 the tail
    // is 5 5 4 5 5.
    for (int wrong = 0; wrong < 4; ++wrong) {
        Bytes tail{5, 5, 5, 5, 5};
        tail[static_cast<size_t>(wrong)] = 4;
        Bytes plain{Pattern(32)};
        std::copy(tail.begin(), tail.end(), plain.end() - 5);
        cases.push_back({CbcEncrypt(plain, false), 0});
    }
    for (const Case& c : cases) {
        const auto [written, out] = CbcDecryptPadded(c.cipher);
        EXPECT_EQ(written, c.expected) << ToHex(c.cipher);
        if (c.expected == 0) {
            // The whole buffer must be zero: neither decrypted bytes nor the 0xee filler may
            // remain.
            EXPECT_EQ(out, Bytes(32, 0)) << ToHex(c.cipher);
        }
    }
    EXPECT_EQ(CbcDecryptPadded(Bytes(17, 1)).first, 0);
    EXPECT_EQ(CbcDecryptPadded({}).first, 0);
}

TEST(Aes256Cbc, RefusesNegativeAndUnpaddableSizes)
{
    unsigned char data[32]{}, out[48]{};
    for (const bool pad : {false, true}) {
        const Aes256CbcEncryptor encryptor{kCbcKey.data(), kCbcIv.data(), pad};
        const Aes256CbcDecryptor decryptor{kCbcKey.data(), kCbcIv.data(), pad};
        // -16 is a multiple of the block size, so a remainder test alone would let it through.
        // INT_MIN has no positive counterpart in int.
        for (const int size : {-1, -16, INT_MIN}) {
            EXPECT_EQ(encryptor.Encrypt(data, size, out), 0);
            EXPECT_EQ(decryptor.Decrypt(data, size, out), 0);
        }
        EXPECT_EQ(encryptor.Encrypt(nullptr, 16, out), 0);
        EXPECT_EQ(decryptor.Decrypt(data, 16, nullptr), 0);
    }
    // Never read: the sizes are refused before any data is touched.
    const Aes256CbcEncryptor padded{kCbcKey.data(), kCbcIv.data(), true};
    // With a 32-bit int, 2147483647 and 2147483632 both pad to 2147483648, one more than the int
    // result can hold.
    EXPECT_EQ(padded.Encrypt(data, INT_MAX, out), 0);
    EXPECT_EQ(padded.Encrypt(data, INT_MAX - 15, out), 0);
}

TEST(Aes256Cbc, KeysAndIvsLiveInLockedMemory)
{
    // A baseline is taken because other objects may already hold pool memory; only differences are
    // checked.
    const size_t before{GlobalLockedPool().Stats().used};
    {
        const Aes256CbcEncryptor cbc{kCbcKey.data(), kCbcIv.data(), true};
        // 240 bytes of round keys, as measured for the single-block class below, plus 16 for the
        // IV.
        EXPECT_EQ(GlobalLockedPool().Stats().used, before + 256);
        const Aes256CbcDecryptor cbc_decryptor{kCbcKey.data(), kCbcIv.data(), true};
        EXPECT_EQ(GlobalLockedPool().Stats().used, before + 512);
    }
    EXPECT_EQ(GlobalLockedPool().Stats().used, before);
    {
        const Aes256Encryptor single{kCbcKey.data()};
        EXPECT_EQ(GlobalLockedPool().Stats().used, before + 240);
        unsigned char block[16];
        // The single-block calls take the destination first, unlike the CBC calls, which take the
        // source first.
        single.Encrypt(block, kCbcIv.data());
        const Aes256Decryptor inverse{kCbcKey.data()};
        unsigned char back[16];
        inverse.Decrypt(back, block);
        EXPECT_EQ(Bytes(back, back + 16), kCbcIv);
    }
    EXPECT_EQ(GlobalLockedPool().Stats().used, before);
}

} // namespace
