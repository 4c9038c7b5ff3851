/*
 * Tests three layers of ChaCha20 on each available implementation: a core that works in whole
 * 64-byte blocks, a stream that accepts requests of any length, and a forward-secure cipher that
 * replaces its key after a set number of chunks. The core is first pinned to an RFC 8439 vector.
 * After that, blocks made one at a time by a fresh core serve as the yardstick for long runs,
 * seeks and counter carries. The plain stream in turn is used to model the forward-secure cipher.
 * Wrong sizes are checked separately, as they end the process.
 */
#include <crypto/chacha20.h>

#include <test/crypto/cipher_test_util.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <numeric>
#include <vector>

namespace {

// The empty subclasses give each layer its own suite name, and each suite has to be instantiated
// at the end for its TEST_P cases to run.
class ChaCha20CoreTest : public EachChaCha20Implementation {};
class ChaCha20Test : public EachChaCha20Implementation {};
class ForwardSecureChaCha20Test : public EachChaCha20Implementation {};

// RFC 8439 sections 2.3.2 and 2.4.2: key 00 01 .. 1f.
const Bytes kRfcKey{FromHex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f")};

// Builds a new core on each call, so the result depends only on the arguments and not on an
// earlier position.
Bytes CoreBlocks(const Bytes& key, ChaCha20Nonce nonce, uint32_t counter, size_t blocks)
{
    ChaCha20Core core{B(key)};
    core.Seek(nonce, counter);
    Bytes out(blocks * 64);
    core.Keystream(W(out));
    return out;
}

// Advances the caller's stream by n bytes. Some tests call it just for that and drop the result.
Bytes StreamBytes(ChaCha20& stream, size_t n)
{
    Bytes out(n);
    stream.Keystream(W(out));
    return out;
}

Bytes Concat(const Bytes& a, const Bytes& b)
{
    Bytes out{a};
    out.insert(out.end(), b.begin(), b.end());
    return out;
}

// Read as little-endian, 00 00 00 09 is 0x09000000 and the following eight bytes are 0x4a000000 as
// a 64-bit number.
TEST_P(ChaCha20CoreTest, ReproducesRfc8439BlockWithNonceReadLittleEndian)
{
    // Nonce bytes 00 00 00 09 | 00 00 00 4a 00 00 00 00.
    EXPECT_EQ(ToHex(CoreBlocks(kRfcKey, {0x09000000, 0x4a000000}, 1, 1)),
              "10f1e7e4d13b5915500fdd1fa32071c4c7d1f4c733c068030422aa9ac3d46c4e"
              "d2826446079faa0914c2d705d98b02a2b5129cd1de164eb9cbd083e8a2503c4e");
}

TEST_P(ChaCha20Test, ReproducesRfc8439Encryption)
{
    const Bytes plain{AsBytes("Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the "
                              "future, sunscreen would be it.")};
    ChaCha20 stream{B(kRfcKey)};
    // This example starts at block 1, not 0. Its 114 bytes fill one block and 50 bytes of the
    // next, so the partial-block path is covered as well.
    stream.Seek({0, 0x4a000000}, 1);
    Bytes cipher(plain.size());
    stream.Crypt(B(plain), W(cipher));
    EXPECT_EQ(ToHex(cipher),
              "6e2e359a2568f98041ba0728dd0d6981e97e7aec1d4360c20a27afccfd9fae0bf91b65c5524733ab8f593dabcd62b357"
              "1639d624e65152ab8f530c359f0861d807ca0dbf500d6a6156a38e088a22b65e52bc514d16ccf806818ce91ab7793736"
              "5af90bbf74a35be6b40b8eedf2785e42874d");
}

TEST_P(ChaCha20Test, RequestsInAnySplitContinueOneKeystream)
{
    // Must start in ascending order: next_permutation stops after the last ordering, so only a
    // sorted start visits all 720. The lengths add up to 393 bytes and sit around the 64-byte
    // block edge.
    std::array<size_t, 6> lengths{0, 1, 63, 64, 65, 200};
    const size_t total{std::accumulate(lengths.begin(), lengths.end(), size_t{0})};
    const Bytes key{Pattern(32)};
    const ChaCha20Nonce nonce{5, 0x0102030405060708};
    ChaCha20 whole{B(key)};
    whole.Seek(nonce, 9);
    const Bytes expected{StreamBytes(whole, total)};
    const Bytes message{Pattern(total)};

    do {
        // Both start afresh for each ordering. One produces bare keystream and the other encrypts,
        // so the two entry points are checked for the same handling of leftover bytes.
        ChaCha20 keystream{B(key)}, crypt{B(key)};
        keystream.Seek(nonce, 9);
        crypt.Seek(nonce, 9);
        Bytes got, encrypted;
        size_t offset{0};
        for (size_t len : lengths) {
            got = Concat(got, StreamBytes(keystream, len));
            Bytes chunk(len);
            crypt.Crypt(B(message).subspan(offset, len), W(chunk));
            encrypted = Concat(encrypted, chunk);
            offset += len;
        }
        ASSERT_EQ(got, expected);
        for (size_t i = 0; i < total; ++i) ASSERT_EQ(encrypted[i], message[i] ^ expected[i]);
    } while (std::next_permutation(lengths.begin(), lengths.end()));
}

TEST_P(ChaCha20CoreTest, CryptInPlaceEqualsSeparateBufferAndTwiceRestoresInput)
{
    const Bytes key{Pattern(32)};
    const Bytes message{Pattern(448)}; // seven blocks: a run of four and three single ones
    ChaCha20Core separate{B(key)}, in_place{B(key)};
    Bytes out(message.size());
    separate.Crypt(B(message), W(out));
    Bytes buffer{message};
    in_place.Crypt(B(buffer), W(buffer));
    EXPECT_EQ(buffer, out);
    // Without this, a Crypt that merely copied its input would pass the other checks.
    EXPECT_NE(buffer, message);

    // A newly keyed core starts at nonce zero, block zero. Going back there repeats the keystream,
    // and XOR with the same bytes twice restores the message.
    in_place.Seek({0, 0}, 0);
    in_place.Crypt(B(buffer), W(buffer));
    EXPECT_EQ(buffer, message);
}

TEST_P(ChaCha20CoreTest, EmptyKeystreamLeavesPositionUnchanged)
{
    const Bytes key{Pattern(32)};
    ChaCha20Core core{B(key)};
    core.Seek({3, 4}, 7);
    core.Keystream({});
    Bytes block(64);
    core.Keystream(W(block));
    EXPECT_EQ(block, CoreBlocks(key, {3, 4}, 7, 1));
}

TEST_P(ChaCha20Test, SeekAfterPartialBlockDropsBufferedBytes)
{
    const Bytes key{Pattern(32)};
    ChaCha20 stream{B(key)};
    // Leaves 54 unused bytes of a block in the stream. If Seek kept them, they would come out
    // ahead of the block asked for below.
    StreamBytes(stream, 10);
    stream.Seek({1, 2}, 3);
    EXPECT_EQ(StreamBytes(stream, 64), CoreBlocks(key, {1, 2}, 3, 1));
}

TEST_P(ChaCha20Test, SetKeyRestartsAtBlockZeroOfNonceZero)
{
    const Bytes key{Pattern(32)};
    Bytes other_key(32, 0x42);
    ChaCha20 stream{B(key)};
    // Moves the nonce, the counter and the position inside a block away from their starting
    // values, so that SetKey has all three to reset.
    stream.Seek({1, 2}, 3);
    StreamBytes(stream, 10);
    stream.SetKey(B(other_key));
    EXPECT_EQ(StreamBytes(stream, 128), CoreBlocks(other_key, {0, 0}, 0, 2));
}

TEST_P(ChaCha20CoreTest, BlockCounterCarriesIntoFirstNonceWord)
{
    const Bytes key{Pattern(32)};
    // The two cases carry 7 to 8 and 0xFFFFFFFF to 0. In the second the overflow is dropped: the
    // 64-bit nonce part stays the same.
    for (const uint32_t first_word : {uint32_t{7}, uint32_t{0xFFFFFFFF}}) {
        const uint32_t next_word{first_word + 1}; // wraps to 0 for the last case
        ChaCha20Core core{B(key)};
        core.Seek({first_word, 0x1122334455667788}, 0xFFFFFFFF);
        Bytes two(128);
        core.Keystream(W(two));
        EXPECT_EQ(Bytes(two.begin(), two.begin() + 64), CoreBlocks(key, {first_word, 0x1122334455667788}, 0xFFFFFFFF, 1));
        EXPECT_EQ(Bytes(two.begin() + 64, two.end()), CoreBlocks(key, {next_word, 0x1122334455667788}, 0, 1));
        Bytes third(64);
        // A separate request after the carry shows that the raised nonce word is kept in the state
        // and not just applied within one call.
        core.Keystream(W(third));
        EXPECT_EQ(third, CoreBlocks(key, {next_word, 0x1122334455667788}, 1, 1));

        // The same carry inside a long request, which runs several blocks at a time.
        const Bytes run{CoreBlocks(key, {first_word, 0x1122334455667788}, 0xFFFFFFFD, 9)};
        // Blocks 0 to 2 have counters 0xFFFFFFFD to 0xFFFFFFFF. Block 3 wraps to counter 0 and
        // takes the next nonce word, hence the test for i < 3.
        for (uint32_t i = 0; i < 9; ++i) {
            const uint32_t counter{0xFFFFFFFD + i};
            const ChaCha20Nonce nonce{i < 3 ? first_word : next_word, 0x1122334455667788};
            EXPECT_EQ(Bytes(run.begin() + 64 * i, run.begin() + 64 * (i + 1)), CoreBlocks(key, nonce, counter, 1)) << i;
        }
    }
}

TEST_P(ChaCha20CoreTest, LongRunsEqualOneBlockAtATime)
{
    // Long enough for every routine and its tail, with the counter carrying inside a group.
    const Bytes key{Pattern(32)};
    const uint64_t rest{0x1122334455667788};
    for (const size_t blocks : {8, 12, 16, 17, 31}) {
        // From 0xFFFFFFFA, blocks 0 to 5 use up the counter and block 6 is the first with counter
        // 0, so the carry falls within even the shortest run.
        for (const uint32_t start : {uint32_t{0}, uint32_t{0xFFFFFFFA}}) {
            const Bytes run{CoreBlocks(key, {3, rest}, start, blocks)};
            for (uint32_t i = 0; i < blocks; ++i) {
                const uint32_t counter{start + i};
                // A counter below its start has wrapped. This holds because a run has at most 31
                // blocks and so can wrap only once.
                const ChaCha20Nonce nonce{counter < start ? 4 : 3, rest};
                ASSERT_EQ(Bytes(run.begin() + 64 * i, run.begin() + 64 * (i + 1)), CoreBlocks(key, nonce, counter, 1)) << blocks << " " << i;
            }
            const Bytes message{Pattern(run.size())};
            ChaCha20Core core{B(key)};
            // Encrypts the same range in place, since Crypt has to agree with Keystream across the
            // carry too.
            core.Seek({3, rest}, start);
            Bytes sealed{message};
            core.Crypt(B(sealed), W(sealed));
            for (size_t i = 0; i < message.size(); ++i) ASSERT_EQ(sealed[i], message[i] ^ run[i]) << blocks << " " << i;
        }
    }
}

/** What chunk k + 1 of a forward-secure stream must be, from the plain stream cipher. */
std::vector<Bytes> ForwardSecureModel(const Bytes& key, uint32_t interval, const std::vector<Bytes>& chunks)
{
    std::vector<Bytes> out;
    ChaCha20 stream{B(key)};
    uint64_t rekeys{0};
    uint32_t in_key{0};
    for (const Bytes& chunk : chunks) {
        Bytes cipher(chunk.size());
        stream.Crypt(B(chunk), W(cipher));
        out.push_back(cipher);
        // Counts chunks, not bytes, so an empty chunk also uses up a place in the interval.
        if (++in_key == interval) {
            // The new key is the 32 keystream bytes right after the last chunk, with no rounding
            // to a block. With interval 3 and chunks of 1, 70 and 0 bytes, the data uses bytes 0
            // to 70 and the key bytes 71 to 102.
            const Bytes next_key{StreamBytes(stream, 32)};
            stream.SetKey(B(next_key));
            // Has to follow SetKey, which goes back to nonce zero. The count is raised first, so
            // the first replacement key runs under nonce {0, 1}.
            stream.Seek({0, ++rekeys}, 0);
            in_key = 0;
        }
    }
    return out;
}

TEST_P(ForwardSecureChaCha20Test, RekeysFromKeystreamAfterEachIntervalAndStaysInStep)
{
    const Bytes key{Pattern(32)};
    for (const uint32_t interval : {1U, 3U}) {
        std::vector<Bytes> chunks;
        // Seven chunks make interval 3 rekey twice, after the third and the sixth; the third is
        // empty.
        for (size_t len : {1, 70, 0, 5, 64, 3, 200}) chunks.push_back(Pattern(len));
        const std::vector<Bytes> expected{ForwardSecureModel(key, interval, chunks)};

        ForwardSecureChaCha20 encryptor{B(key), interval}, decryptor{B(key), interval};
        for (size_t i = 0; i < chunks.size(); ++i) {
            Bytes cipher(chunks[i].size()), plain(chunks[i].size());
            encryptor.Crypt(B(chunks[i]), W(cipher));
            EXPECT_EQ(cipher, expected[i]) << "interval " << interval << " chunk " << i;
            decryptor.Crypt(B(cipher), W(plain));
            EXPECT_EQ(plain, chunks[i]) << "interval " << interval << " chunk " << i;
        }
    }
}

TEST_P(ForwardSecureChaCha20Test, ChunksAfterRekeyDifferFromTheUnbrokenStream)
{
    // Guards the model above against agreeing with an implementation that never rekeys.
    const Bytes key{Pattern(32)};
    ForwardSecureChaCha20 fs{B(key), 1};
    ChaCha20 plain_stream{B(key)};
    const Bytes zeros(64, 0);
    Bytes first(64), second(64);
    fs.Crypt(B(zeros), W(first));
    fs.Crypt(B(zeros), W(second));
    // Encrypting zeros yields the keystream itself. Before the first rekey it equals the plain
    // stream, and the next call reads bytes 64 to 127 of that stream.
    EXPECT_EQ(first, StreamBytes(plain_stream, 64));
    EXPECT_NE(second, StreamBytes(plain_stream, 64));
}

// EXPECT_DEATH runs its statement in a child process, so core and stream remain usable here after
// each expected abort.
TEST(ChaCha20DeathTest, WrongSizesStopTheProcess)
{
    const std::string file{"crypto/chacha20\\.cpp"};
    for (size_t size : {31, 33}) {
        const Bytes key(size, 1);
        EXPECT_DEATH(ChaCha20Core{B(key)}, AssertionFailure(file, "key.size() == KEYLEN"));
        EXPECT_DEATH(ChaCha20{B(key)}, AssertionFailure(file, "key.size() == KEYLEN"));
        // The extra parentheses keep the preprocessor from splitting the braced arguments at their
        // comma.
        EXPECT_DEATH((ForwardSecureChaCha20{B(key), 1}), AssertionFailure(file, "key.size() == KEYLEN"));
    }
    const Bytes key(32, 1);
    ChaCha20Core core{B(key)};
    for (size_t size : {63, 65}) {
        Bytes out(size);
        EXPECT_DEATH(core.Keystream(W(out)), AssertionFailure(file, "blocks * BLOCKLEN == output.size()"));
    }
    // The pairs separate the two rules: 64 against 128 are whole blocks of unequal size, while 65
    // against 65 are equal but not whole blocks.
    Bytes in64(64), out128(128), in65(65), out65(65);
    EXPECT_DEATH(core.Crypt(B(in64), W(out128)), AssertionFailure(file, "in_bytes.size() == out_bytes.size()"));
    EXPECT_DEATH(core.Crypt(B(in65), W(out65)), AssertionFailure(file, "blocks * BLOCKLEN == out_bytes.size()"));
    ChaCha20 stream{B(key)};
    Bytes in5(5), out6(6);
    EXPECT_DEATH(stream.Crypt(B(in5), W(out6)), AssertionFailure(file, "input.size() == output.size()"));
    EXPECT_DEATH((ForwardSecureChaCha20{B(key), 0}), AssertionFailure(file, "rekey_interval > 0"));
}

CHACHA20_ON_EACH_IMPLEMENTATION(ChaCha20CoreTest);
CHACHA20_ON_EACH_IMPLEMENTATION(ChaCha20Test);
CHACHA20_ON_EACH_IMPLEMENTATION(ForwardSecureChaCha20Test);

} // namespace
