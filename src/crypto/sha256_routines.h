// The process-wide SHA-256 routine slots, the routines that can fill them, and the pieces of
// the start-up selection (processor probe and choice). For the SHA-256 code and its tests;
// other code hashes through CSHA256 and DoubleSha256Blocks64. The slots are plain variables:
// written only by Sha256SelectImplementation, before other threads run.
#ifndef ZELTAR_CRYPTO_SHA256_ROUTINES_H
#define ZELTAR_CRYPTO_SHA256_ROUTINES_H

#include <cstddef>
#include <cstdint>
#include <string>

/** Compresses `blocks` consecutive 64-byte blocks into the eight native state words. */
using Sha256TransformFn = void (*)(uint32_t* state, const unsigned char* data, size_t blocks);
/** Double SHA-256 of L consecutive 64-byte inputs into L consecutive 32-byte outputs.
 *  Reads all input before writing, so out may equal in. */
using Sha256DoubleHash64Fn = void (*)(unsigned char* out, const unsigned char* in);

extern Sha256TransformFn Sha256Transform;
extern Sha256DoubleHash64Fn Sha256DoubleHash64;
/** Empty (nullptr) unless a multi-lane routine is installed. */
extern Sha256DoubleHash64Fn Sha256DoubleHash64x2;
extern Sha256DoubleHash64Fn Sha256DoubleHash64x4;
extern Sha256DoubleHash64Fn Sha256DoubleHash64x8;

void Sha256TransformGeneric(uint32_t* state, const unsigned char* data, size_t blocks);
void Sha256DoubleHash64Generic(unsigned char* out, const unsigned char* in);

#if defined(__x86_64__)
/** Need SSSE3; installed only where the processor has SSE4.1. */
void Sha256TransformSse4(uint32_t* state, const unsigned char* data, size_t blocks);
void Sha256DoubleHash64Sse4(unsigned char* out, const unsigned char* in);
#endif

/** What the selection knows about the processor. */
struct Sha256CpuFeatures {
    bool sse41{false};
    bool osxsave{false};
    bool avx{false};
};

/** Reads the processor's feature bits; all false where they cannot be read. */
Sha256CpuFeatures ProbeSha256CpuFeatures();

/** A complete filling of the slots and the text that names it. */
struct Sha256Routines {
    Sha256TransformFn transform{Sha256TransformGeneric};
    Sha256DoubleHash64Fn double_hash64{Sha256DoubleHash64Generic};
    Sha256DoubleHash64Fn double_hash64_x2{nullptr};
    Sha256DoubleHash64Fn double_hash64_x4{nullptr};
    Sha256DoubleHash64Fn double_hash64_x8{nullptr};
    std::string text{"standard"};
};

/** The routines that the selection installs for these features and permission bits. */
Sha256Routines ChooseSha256Routines(const Sha256CpuFeatures& cpu, unsigned allow);

#endif // ZELTAR_CRYPTO_SHA256_ROUTINES_H
