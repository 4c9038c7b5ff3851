// Eight consecutive ChaCha20 blocks at once, one block per 32-bit lane of 256-bit AVX2 vectors; for
// the long streams of the AEADs and the encrypted transport through ChaCha20Core. Built with -mavx
// -mavx2 and installed by ChaCha20SelectImplementation only where the processor has AVX2 and the
// operating system saves the 256-bit registers. Everything here is file-local or a compiler
// builtin, so no inline function of a shared header is compiled with these flags.
#include <zeltar-build-config.h>

#if defined(__x86_64__) && defined(ENABLE_CHACHA20_AVX2)

#include <cstddef>
#include <cstdint>

namespace {

using Lanes = uint32_t __attribute__((vector_size(32)));
using Bytes = uint8_t __attribute__((vector_size(32)));
using Half = uint32_t __attribute__((vector_size(16)));

inline Lanes Rotate12(Lanes x) { return (x << 12) | (x >> 20); }
inline Lanes Rotate7(Lanes x) { return (x << 7) | (x >> 25); }
// Rotations by whole bytes are one byte shuffle within each lane.
inline Lanes Rotate16(Lanes x)
{
    const Bytes bytes{reinterpret_cast<Bytes>(x)};
    return reinterpret_cast<Lanes>(__builtin_shufflevector(bytes, bytes, 2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13, 18, 19, 16, 17, 22, 23, 20, 21, 26, 27, 24, 25, 30, 31, 28, 29));
}
inline Lanes Rotate8(Lanes x)
{
    const Bytes bytes{reinterpret_cast<Bytes>(x)};
    return reinterpret_cast<Lanes>(__builtin_shufflevector(bytes, bytes, 3, 0, 1, 2, 7, 4, 5, 6, 11, 8, 9, 10, 15, 12, 13, 14, 19, 16, 17, 18, 23, 20, 21, 22, 27, 24, 25, 26, 31, 28, 29, 30));
}

inline void QuarterRound(Lanes& a, Lanes& b, Lanes& c, Lanes& d)
{
    a += b;
    d = Rotate16(d ^ a);
    c += d;
    b = Rotate12(b ^ c);
    a += b;
    d = Rotate8(d ^ a);
    c += d;
    b = Rotate7(b ^ c);
}

inline Lanes Splat(uint32_t v) { return Lanes{v, v, v, v, v, v, v, v}; }

} // namespace

/** input: key words 0..7, then nonce words 10 and 11 at 10..11; blocks counter .. counter + 7, each
 *  carrying into n0 on wrap. XORs in onto the keystream unless in is null; in may equal out. */
void ChaCha20EightBlocksAvx2(const uint32_t* input, uint32_t counter, uint32_t n0, const unsigned char* in, unsigned char* out)
{
    Lanes counters, first_words;
    for (int lane = 0; lane < 8; ++lane) {
        const uint32_t c{counter + static_cast<uint32_t>(lane)};
        counters[lane] = c;
        first_words[lane] = n0 + (c < counter);
    }
    const Lanes start[16]{Splat(0x61707865), Splat(0x3320646e), Splat(0x79622d32), Splat(0x6b206574),
                          Splat(input[0]), Splat(input[1]), Splat(input[2]), Splat(input[3]),
                          Splat(input[4]), Splat(input[5]), Splat(input[6]), Splat(input[7]),
                          counters, first_words, Splat(input[10]), Splat(input[11])};
    Lanes x[16];
    for (int i = 0; i < 16; ++i) x[i] = start[i];
    for (int i = 0; i < 10; ++i) {
        QuarterRound(x[0], x[4], x[8], x[12]);
        QuarterRound(x[1], x[5], x[9], x[13]);
        QuarterRound(x[2], x[6], x[10], x[14]);
        QuarterRound(x[3], x[7], x[11], x[15]);
        QuarterRound(x[0], x[5], x[10], x[15]);
        QuarterRound(x[1], x[6], x[11], x[12]);
        QuarterRound(x[2], x[7], x[8], x[13]);
        QuarterRound(x[3], x[4], x[9], x[14]);
    }
    for (int i = 0; i < 16; ++i) x[i] += start[i];
    // Transpose each group of four words within each 128-bit half: the low half then holds a
    // word group of blocks 0..3, the high half the same group of blocks 4..7.
    for (int j = 0; j < 16; j += 4) {
        const Lanes t0 = __builtin_shufflevector(x[j], x[j + 1], 0, 8, 1, 9, 4, 12, 5, 13);
        const Lanes t1 = __builtin_shufflevector(x[j], x[j + 1], 2, 10, 3, 11, 6, 14, 7, 15);
        const Lanes t2 = __builtin_shufflevector(x[j + 2], x[j + 3], 0, 8, 1, 9, 4, 12, 5, 13);
        const Lanes t3 = __builtin_shufflevector(x[j + 2], x[j + 3], 2, 10, 3, 11, 6, 14, 7, 15);
        const Lanes rows[4]{__builtin_shufflevector(t0, t2, 0, 1, 8, 9, 4, 5, 12, 13), __builtin_shufflevector(t0, t2, 2, 3, 10, 11, 6, 7, 14, 15),
                            __builtin_shufflevector(t1, t3, 0, 1, 8, 9, 4, 5, 12, 13), __builtin_shufflevector(t1, t3, 2, 3, 10, 11, 6, 7, 14, 15)};
        for (int block = 0; block < 4; ++block) {
            const Half halves[2]{__builtin_shufflevector(rows[block], rows[block], 0, 1, 2, 3),
                                 __builtin_shufflevector(rows[block], rows[block], 4, 5, 6, 7)};
            for (int half = 0; half < 2; ++half) {
                const size_t offset{64 * static_cast<size_t>(block + 4 * half) + 4 * static_cast<size_t>(j)};
                Half words{halves[half]};
                if (in != nullptr) {
                    Half data;
                    __builtin_memcpy(&data, in + offset, 16);
                    words ^= data;
                }
                __builtin_memcpy(out + offset, &words, 16);
            }
        }
    }
}

#endif
