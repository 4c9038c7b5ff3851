/*
 * Generates the ChaCha20 keystream and XORs it with data, as whole blocks in the core class, as
 * any byte count in the buffered class, and with periodic key replacement in the last one. All
 * block work ends in RunBlocks, which uses eight-block, four-block and single-block code in turn;
 * these must produce identical bytes. The position lives in the core's input words and moves
 * forward with each call, so successive calls continue one stream. The buffered class keeps the
 * unused tail of its last block and spends it before asking the core for more. The choice of block
 * code is shared by the whole process.
 */
#include <crypto/chacha20.h>

#include <crypto/common.h>
#include <crypto/sha256_routines.h>
#include <support/cleanse.h>
#include <util/check.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <string>

#if defined(__x86_64__) && defined(ENABLE_CHACHA20_AVX2)
// In chacha20_x86_lanes8.cpp, built with AVX2 enabled.
void ChaCha20EightBlocksAvx2(const uint32_t* input, uint32_t counter, uint32_t n0, const unsigned char* in, unsigned char* out);
#endif

namespace {

/** Eight blocks at once (null: not installed); see ChaCha20EightBlocksAvx2. */
using EightBlocksFn = void (*)(const uint32_t* input, uint32_t counter, uint32_t n0, const unsigned char* in, unsigned char* out);
// Written only by ChaCha20SelectImplementation, before other threads run.
EightBlocksFn g_eight_blocks{nullptr};
// Starts enabled, so the four-block path works before ChaCha20SelectImplementation is called.
// RunBlocks ignores it on big-endian machines, where that branch is not compiled in.
bool g_four_lanes{true};

// Words 0 to 3 of every block's starting state. They are used twice: as input to the rounds and
// again in the final addition.
constexpr uint32_t SIGMA0{0x61707865};
constexpr uint32_t SIGMA1{0x3320646e};
constexpr uint32_t SIGMA2{0x79622d32};
constexpr uint32_t SIGMA3{0x6b206574};

// Updates four state words in place with additions, XORs and rotations only, so its timing does
// not depend on the key. Each step uses the result of the one before, so the order is fixed.
inline void QuarterRound(uint32_t& a, uint32_t& b, uint32_t& c, uint32_t& d)
{
    a += b;
    d = std::rotl(d ^ a, 16);
    c += d;
    b = std::rotl(b ^ c, 12);
    a += b;
    d = std::rotl(d ^ a, 8);
    c += d;
    b = std::rotl(b ^ c, 7);
}

// Four blocks side by side, one per lane: plain SSE2 on x86-64, no run-time dispatch needed.
using Lanes = uint32_t __attribute__((vector_size(16)));

// Rotates each lane by itself. n must be from 1 to 31, since a shift by 0 would turn the other
// shift into one by the full 32 bits.
inline Lanes RotateLanes(Lanes x, int n) { return (x << n) | (x >> (32 - n)); }

inline void QuarterRound(Lanes& a, Lanes& b, Lanes& c, Lanes& d)
{
    a += b;
    d = RotateLanes(d ^ a, 16);
    c += d;
    b = RotateLanes(b ^ c, 12);
    a += b;
    d = RotateLanes(d ^ a, 8);
    c += d;
    b = RotateLanes(b ^ c, 7);
}

/** The results of the first-round quarter-rounds of columns 2 and 3, which see neither the block
 *  counter nor word 9 and so are the same for every block of a call. */
struct FixedColumns {
    uint32_t c2[4];
    uint32_t c3[4];
};

// Column 2 is state words 2, 6, 10 and 14, which are SIGMA2, input[2], input[6] and input[10];
// column 3 is the same one place along. The results must be recomputed whenever the key or the
// last two nonce words change, which is why RunBlocks does it on each call.
FixedColumns FirstRoundFixedColumns(const uint32_t (&input)[12])
{
    FixedColumns fixed{{SIGMA2, input[2], input[6], input[10]}, {SIGMA3, input[3], input[7], input[11]}};
    QuarterRound(fixed.c2[0], fixed.c2[1], fixed.c2[2], fixed.c2[3]);
    QuarterRound(fixed.c3[0], fixed.c3[1], fixed.c3[2], fixed.c3[3]);
    return fixed;
}

/** Four consecutive blocks starting at counter (carrying into n0 per block); advances both. */
template <bool XOR>
void RunFourBlocks(const uint32_t (&input)[12], const FixedColumns& fixed, uint32_t& counter, uint32_t& n0,
                   const unsigned char* in, unsigned char* out)
{
    // Each lane gets its own counter and carry. With counter 0xfffffffe the lanes hold 0xfffffffe,
    // 0xffffffff, 0 and 1; the last two are below counter, so they use n0 + 1.
    Lanes counters, first_words;
    for (int lane = 0; lane < 4; ++lane) {
        const uint32_t c{counter + static_cast<uint32_t>(lane)};
        counters[lane] = c;
        first_words[lane] = n0 + (c < counter);
    }
    const auto splat = [](uint32_t v) { return Lanes{v, v, v, v}; };
    const Lanes start[16]{splat(SIGMA0), splat(SIGMA1), splat(SIGMA2), splat(SIGMA3),
                          splat(input[0]), splat(input[1]), splat(input[2]), splat(input[3]),
                          splat(input[4]), splat(input[5]), splat(input[6]), splat(input[7]),
                          counters, first_words, splat(input[10]), splat(input[11])};
    // The rounds begin with columns 2 and 3 already processed, while start keeps the untouched
    // words for the final addition.
    Lanes x[16]{start[0], start[1], splat(fixed.c2[0]), splat(fixed.c3[0]),
                start[4], start[5], splat(fixed.c2[1]), splat(fixed.c3[1]),
                start[8], start[9], splat(fixed.c2[2]), splat(fixed.c3[2]),
                start[12], start[13], splat(fixed.c2[3]), splat(fixed.c3[3])};
    QuarterRound(x[0], x[4], x[8], x[12]);
    QuarterRound(x[1], x[5], x[9], x[13]);
    // Ten double rounds, columns then diagonals. The first pass skips the columns, because the two
    // calls above and the fixed values already cover them.
    for (int i = 0; i < 10; ++i) {
        if (i > 0) {
            QuarterRound(x[0], x[4], x[8], x[12]);
            QuarterRound(x[1], x[5], x[9], x[13]);
            QuarterRound(x[2], x[6], x[10], x[14]);
            QuarterRound(x[3], x[7], x[11], x[15]);
        }
        QuarterRound(x[0], x[5], x[10], x[15]);
        QuarterRound(x[1], x[6], x[11], x[12]);
        QuarterRound(x[2], x[7], x[8], x[13]);
        QuarterRound(x[3], x[4], x[9], x[14]);
    }
    // Adds the original state, not the preloaded x. Without this addition the rounds could be run
    // backwards from the output to the key.
    for (int i = 0; i < 16; ++i) x[i] += start[i];
    // Transpose each group of four words so that every lane's words land in its own block.
    for (int j = 0; j < 16; j += 4) {
        const Lanes t0 = __builtin_shufflevector(x[j], x[j + 1], 0, 4, 1, 5);
        const Lanes t1 = __builtin_shufflevector(x[j], x[j + 1], 2, 6, 3, 7);
        const Lanes t2 = __builtin_shufflevector(x[j + 2], x[j + 3], 0, 4, 1, 5);
        const Lanes t3 = __builtin_shufflevector(x[j + 2], x[j + 3], 2, 6, 3, 7);
        const Lanes rows[4]{__builtin_shufflevector(t0, t2, 0, 1, 4, 5), __builtin_shufflevector(t0, t2, 2, 3, 6, 7),
                            __builtin_shufflevector(t1, t3, 0, 1, 4, 5), __builtin_shufflevector(t1, t3, 2, 3, 6, 7)};
        for (int block = 0; block < 4; ++block) {
            Lanes words{rows[block]};
            // Row block holds words j to j + 3 of that block: for block 2 and j = 4 the offset is
            // 128 + 16 = 144. The 16 input bytes are loaded before the same 16 are stored, so in
            // may equal out.
            const size_t offset{64 * static_cast<size_t>(block) + 4 * static_cast<size_t>(j)};
            if constexpr (XOR) {
                Lanes data;
                std::memcpy(&data, in + offset, 16);
                words ^= data;
            }
            std::memcpy(out + offset, &words, 16);
        }
    }
    const uint32_t old_counter{counter};
    counter += 4;
    if (counter < old_counter) ++n0;
}

unsigned char* AsUChar(std::byte* p) { return reinterpret_cast<unsigned char*>(p); }
const unsigned char* AsUChar(const std::byte* p) { return reinterpret_cast<const unsigned char*>(p); }

/** Emits blocks of keystream into out, XORed with in when XOR is set; in may equal out. */
template <bool XOR>
void RunBlocks(uint32_t (&input)[12], const unsigned char* in, unsigned char* out, size_t blocks) noexcept
{
    // The single-block loop tests its count only after a block, so a zero count must not reach it.
    if (blocks == 0) return;
    const FixedColumns fixed{FirstRoundFixedColumns(input)};
    uint32_t counter = input[8];
    uint32_t n0 = input[9];
    if constexpr (std::endian::native == std::endian::little) {
        if (g_eight_blocks) {
            for (; blocks >= 8; blocks -= 8) {
                // input[8] and input[9] stay at their old values until the end of the call, so the
                // current position is passed separately.
                g_eight_blocks(input, counter, n0, XOR ? in : nullptr, out);
                const uint32_t old_counter{counter};
                counter += 8;
                // An unsigned sum smaller than before means the counter wrapped, so later blocks
                // need the next first nonce word.
                if (counter < old_counter) ++n0;
                out += 512;
                if constexpr (XOR) in += 512;
            }
        }
        // Takes what the wider path left over. With both enabled, 15 blocks are split into 8, then
        // 4, then 3 single ones.
        while (g_four_lanes && blocks >= 4) {
            RunFourBlocks<XOR>(input, fixed, counter, n0, in, out);
            blocks -= 4;
            out += 256;
            if constexpr (XOR) in += 256;
        }
        if (blocks == 0) {
            input[8] = counter;
            input[9] = n0;
            return;
        }
    }
    const uint32_t k0 = input[0], k1 = input[1], k2 = input[2], k3 = input[3];
    const uint32_t k4 = input[4], k5 = input[5], k6 = input[6], k7 = input[7];
    const uint32_t n1 = input[10], n2 = input[11];
    const uint32_t c2a = fixed.c2[0], c2b = fixed.c2[1], c2c = fixed.c2[2], c2d = fixed.c2[3];
    const uint32_t c3a = fixed.c3[0], c3b = fixed.c3[1], c3c = fixed.c3[2], c3d = fixed.c3[3];

    while (true) {
        uint32_t x0 = SIGMA0, x1 = SIGMA1, x2 = c2a, x3 = c3a;
        uint32_t x4 = k0, x5 = k1, x6 = c2b, x7 = c3b;
        uint32_t x8 = k4, x9 = k5, x10 = c2c, x11 = c3c;
        uint32_t x12 = counter, x13 = n0, x14 = c2d, x15 = c3d;

        // Round 1 columns 0 and 1 (2 and 3 are done above), then its diagonals.
        QuarterRound(x0, x4, x8, x12);
        QuarterRound(x1, x5, x9, x13);
        QuarterRound(x0, x5, x10, x15);
        QuarterRound(x1, x6, x11, x12);
        QuarterRound(x2, x7, x8, x13);
        QuarterRound(x3, x4, x9, x14);
        for (int i = 1; i < 10; ++i) {
            QuarterRound(x0, x4, x8, x12);
            QuarterRound(x1, x5, x9, x13);
            QuarterRound(x2, x6, x10, x14);
            QuarterRound(x3, x7, x11, x15);
            QuarterRound(x0, x5, x10, x15);
            QuarterRound(x1, x6, x11, x12);
            QuarterRound(x2, x7, x8, x13);
            QuarterRound(x3, x4, x9, x14);
        }

        const uint32_t words[16]{
            x0 + SIGMA0, x1 + SIGMA1, x2 + SIGMA2, x3 + SIGMA3,
            x4 + k0, x5 + k1, x6 + k2, x7 + k3,
            x8 + k4, x9 + k5, x10 + k6, x11 + k7,
            x12 + counter, x13 + n0, x14 + n1, x15 + n2};
        for (int i = 0; i < 16; ++i) {
            // Each word of input is read before the same word of output is written: in place is safe.
            if constexpr (XOR) {
                WriteLE32(out + 4 * i, words[i] ^ ReadLE32(in + 4 * i));
            } else {
                WriteLE32(out + 4 * i, words[i]);
            }
        }

        ++counter;
        if (counter == 0) ++n0; // the counter carries into the first nonce word
        if (--blocks == 0) break;
        out += 64;
        if constexpr (XOR) in += 64;
    }
    // Saves the position so that the next call continues with the following block instead of
    // repeating keystream.
    input[8] = counter;
    input[9] = n0;
}

} // namespace

// Bit 0 of allow permits the four-block code and bit 1 the AVX2 code, independently. The returned
// text names what was chosen: allow = 0 gives "1way", and allow = 3 on a little-endian machine
// with usable AVX2 gives "4way;avx2(8way)".
std::string ChaCha20SelectImplementation(unsigned allow)
{
    g_eight_blocks = nullptr;
    g_four_lanes = std::endian::native == std::endian::little && (allow & 1);
    std::string text{g_four_lanes ? "4way" : "1way"};
#if defined(__x86_64__) && defined(ENABLE_CHACHA20_AVX2)
    const Sha256CpuFeatures cpu{ProbeSha256CpuFeatures()};
    // AVX2 support in the processor is not enough: the operating system must also save the wider
    // registers, or their contents could be lost on a task switch.
    if ((allow & 2) && cpu.osxsave && cpu.avx && cpu.os_avx_state && cpu.avx2) {
        g_eight_blocks = ChaCha20EightBlocksAvx2;
        text += ";avx2(8way)";
    }
#endif
    return text;
}

ChaCha20Core::ChaCha20Core(std::span<const std::byte> key) noexcept
{
    SetKey(key);
}

ChaCha20Core::~ChaCha20Core()
{
    WipeMemory(m_input, sizeof(m_input));
}

// Loads the key as little-endian words and resets counter and nonce to zero, so a caller that
// wants another position must call Seek afterwards.
void ChaCha20Core::SetKey(std::span<const std::byte> key) noexcept
{
    Assert(key.size() == KEYLEN);
    for (int i = 0; i < 8; ++i) m_input[i] = ReadLE32(AsUChar(key.data()) + 4 * i);
    m_input[8] = 0;
    m_input[9] = 0;
    m_input[10] = 0;
    m_input[11] = 0;
}

// Sets the position without touching the key. The 64-bit second part of the nonce is stored low
// half first.
void ChaCha20Core::Seek(ChaCha20Nonce nonce, uint32_t block_counter) noexcept
{
    m_input[8] = block_counter;
    m_input[9] = nonce.first;
    m_input[10] = static_cast<uint32_t>(nonce.second);
    m_input[11] = static_cast<uint32_t>(nonce.second >> 32);
}

void ChaCha20Core::Keystream(std::span<std::byte> output) noexcept
{
    const size_t blocks{output.size() / BLOCKLEN};
    Assert(blocks * BLOCKLEN == output.size());
    RunBlocks<false>(m_input, nullptr, AsUChar(output.data()), blocks);
}

// The length must be a whole number of blocks, because the core has nowhere to keep a partial one.
void ChaCha20Core::Crypt(std::span<const std::byte> in_bytes, std::span<std::byte> out_bytes) noexcept
{
    Assert(in_bytes.size() == out_bytes.size());
    const size_t blocks{out_bytes.size() / BLOCKLEN};
    Assert(blocks * BLOCKLEN == out_bytes.size());
    RunBlocks<true>(m_input, AsUChar(in_bytes.data()), AsUChar(out_bytes.data()), blocks);
}

ChaCha20::ChaCha20(std::span<const std::byte> key) noexcept : m_core{key}
{
}

ChaCha20::~ChaCha20()
{
    WipeMemory(m_buffer.data(), m_buffer.size());
}

// Dropping the leftover bytes matters as much as replacing the key: otherwise the next output
// would begin with keystream of the old key.
void ChaCha20::SetKey(std::span<const std::byte> key) noexcept
{
    m_core.SetKey(key);
    m_remaining = 0;
    WipeMemory(m_buffer.data(), m_buffer.size());
}

// Bytes still in m_buffer belong to the old position; a zero m_remaining keeps them from being
// used.
void ChaCha20::Seek(ChaCha20Nonce nonce, uint32_t block_counter) noexcept
{
    m_core.Seek(nonce, block_counter);
    m_remaining = 0;
}

// Serves the request in three steps. With 10 bytes left over and 150 requested, 10 come from the
// buffer, 128 are generated straight into out, and 12 come from a fresh block, leaving 52.
void ChaCha20::Keystream(std::span<std::byte> out) noexcept
{
    if (out.empty()) return;
    if (m_remaining > 0) {
        const size_t n{std::min<size_t>(out.size(), m_remaining)};
        // Unused bytes sit at the end of the buffer, since it is consumed from the front.
        std::copy_n(m_buffer.end() - m_remaining, n, out.begin());
        m_remaining -= n;
        out = out.subspan(n);
    }
    if (out.size() >= ChaCha20Core::BLOCKLEN) {
        const size_t whole{out.size() - out.size() % ChaCha20Core::BLOCKLEN};
        m_core.Keystream(out.first(whole));
        out = out.subspan(whole);
    }
    if (!out.empty()) {
        m_core.Keystream(m_buffer);
        std::copy_n(m_buffer.begin(), out.size(), out.begin());
        m_remaining = ChaCha20Core::BLOCKLEN - out.size();
    }
}

// Follows the same three steps as Keystream and consumes the same amount of stream, so calls to
// the two can be mixed. Running it again from the same position restores the input.
void ChaCha20::Crypt(std::span<const std::byte> input, std::span<std::byte> output) noexcept
{
    Assert(input.size() == output.size());
    if (input.empty()) return;
    if (m_remaining > 0) {
        const size_t n{std::min<size_t>(input.size(), m_remaining)};
        const std::byte* keystream{m_buffer.data() + ChaCha20Core::BLOCKLEN - m_remaining};
        for (size_t i = 0; i < n; ++i) output[i] = input[i] ^ keystream[i];
        m_remaining -= n;
        input = input.subspan(n);
        output = output.subspan(n);
    }
    if (input.size() >= ChaCha20Core::BLOCKLEN) {
        const size_t whole{input.size() - input.size() % ChaCha20Core::BLOCKLEN};
        m_core.Crypt(input.first(whole), output.first(whole));
        input = input.subspan(whole);
        output = output.subspan(whole);
    }
    if (!input.empty()) {
        m_core.Keystream(m_buffer);
        for (size_t i = 0; i < input.size(); ++i) output[i] = input[i] ^ m_buffer[i];
        m_remaining = ChaCha20Core::BLOCKLEN - input.size();
    }
}

ForwardSecureChaCha20::ForwardSecureChaCha20(std::span<const std::byte> key, uint32_t rekey_interval) noexcept
    : m_chacha20{key}, m_rekey_interval{rekey_interval}
{
    Assert(rekey_interval > 0);
}

// Each call counts as one chunk, even an empty one, so both sides must split the data into the
// same calls to change keys together.
void ForwardSecureChaCha20::Crypt(std::span<const std::byte> input, std::span<std::byte> output) noexcept
{
    m_chacha20.Crypt(input, output);
    if (++m_chunk_counter == m_rekey_interval) {
        std::byte new_key[KEYLEN];
        // The new key is the next keystream after the last chunk, so it must be drawn before
        // SetKey. Once the old key is overwritten, the new one does not reveal it or earlier
        // chunks.
        m_chacha20.Keystream(new_key);
        m_chacha20.SetKey(new_key);
        WipeMemory(new_key, sizeof(new_key));
        ++m_rekey_counter;
        m_chunk_counter = 0;
        // Must follow SetKey, which zeroes the nonce. The key change count becomes the nonce, and
        // the block counter restarts at 0.
        m_chacha20.Seek({0, m_rekey_counter}, 0);
    }
}
