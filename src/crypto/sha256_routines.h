// The process-wide SHA-256 routine slots, the routines that can fill them, and the pieces of
// the start-up selection (processor probe and choice). For the SHA-256 code and its tests;
// other code hashes through CSHA256 and DoubleSha256Blocks64. The slots are plain variables:
// written only by Sha256SelectImplementation, before other threads run.
#ifndef ZELTAR_CRYPTO_SHA256_ROUTINES_H
#define ZELTAR_CRYPTO_SHA256_ROUTINES_H

#include <zeltar-build-config.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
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

// Each of the following exists only where the compiler could build its file (see the
// configure-time probes); the selection refers to them only through Sha256BuiltRoutines.
#if defined(ENABLE_SHA256_SHANI)
/** Need the SHA extensions and SSE4.1. */
void Sha256TransformShaNi(uint32_t* state, const unsigned char* data, size_t blocks);
void Sha256DoubleHash64ShaNi(unsigned char* out, const unsigned char* in);
void Sha256DoubleHash64x2ShaNi(unsigned char* out, const unsigned char* in);
#endif
#if defined(ENABLE_SHA256_SSE41)
/** Needs SSE4.1. */
void Sha256DoubleHash64x4Sse41(unsigned char* out, const unsigned char* in);
#endif
#if defined(ENABLE_SHA256_AVX2)
/** Needs AVX2 and the operating system's saving of the 256-bit registers. */
void Sha256DoubleHash64x8Avx2(unsigned char* out, const unsigned char* in);
#endif

/** What the selection knows about the processor. */
struct Sha256CpuFeatures {
    bool sse41{false};
    bool osxsave{false};
    bool avx{false};
    /** XGETBV says the operating system saves the SSE and AVX register state. */
    bool os_avx_state{false};
    bool avx2{false};
    bool sha{false};
};

/** CPUID of (leaf, sub-leaf) as EAX, EBX, ECX, EDX; executed for any leaf it is asked for. */
using CpuidReader = std::function<std::array<uint32_t, 4>(uint32_t leaf, uint32_t subleaf)>;
/** XGETBV of extended control register 0; faults unless OSXSAVE is set. */
using XgetbvReader = std::function<uint64_t()>;

/**
 * Reads the feature bits through the given readers, asking only what the processor can answer:
 * no leaf above the highest basic leaf that leaf 0 reports, and XGETBV only when OSXSAVE and
 * AVX are both set. Features it cannot read count as absent.
 */
Sha256CpuFeatures ProbeSha256CpuFeatures(const CpuidReader& cpuid, const XgetbvReader& xgetbv);
/** The same on this processor; all false where there is no CPUID. */
Sha256CpuFeatures ProbeSha256CpuFeatures();

/** The processor-specific routines this build holds; nullptr for those it could not compile. */
struct Sha256BuiltRoutines {
    Sha256TransformFn transform_sha_ni{nullptr};
    Sha256DoubleHash64Fn double_hash64_sha_ni{nullptr};
    Sha256DoubleHash64Fn double_hash64_x2_sha_ni{nullptr};
    Sha256DoubleHash64Fn double_hash64_x4_sse41{nullptr};
    Sha256DoubleHash64Fn double_hash64_x8_avx2{nullptr};
};

/** Everything compiled into this program. */
Sha256BuiltRoutines BuiltSha256Routines();

/** A complete filling of the slots and the text that names it. */
struct Sha256Routines {
    Sha256TransformFn transform{Sha256TransformGeneric};
    Sha256DoubleHash64Fn double_hash64{Sha256DoubleHash64Generic};
    Sha256DoubleHash64Fn double_hash64_x2{nullptr};
    Sha256DoubleHash64Fn double_hash64_x4{nullptr};
    Sha256DoubleHash64Fn double_hash64_x8{nullptr};
    std::string text{"standard"};
};

/** The routines that the selection installs for these features and permission bits, using
 *  only the routines in built. */
Sha256Routines ChooseSha256Routines(const Sha256CpuFeatures& cpu, unsigned allow,
                                    const Sha256BuiltRoutines& built = BuiltSha256Routines());

#endif // ZELTAR_CRYPTO_SHA256_ROUTINES_H
