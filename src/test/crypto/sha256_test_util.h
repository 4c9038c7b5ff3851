// Test helpers for the SHA-256 routines and their selection: a guard that puts the installed
// routines back, and the processor's feature bits read here independently of the code under test.
// Tests that switch selections run on the test's own thread only.
#ifndef ZELTAR_TEST_CRYPTO_SHA256_TEST_UTIL_H
#define ZELTAR_TEST_CRYPTO_SHA256_TEST_UTIL_H

#include <crypto/sha256_routines.h>

#include <cstdint>

#if defined(__x86_64__)
#include <cpuid.h>
#endif

/** Puts back whatever routines were installed before the test. */
class Sha256SlotGuard
{
public:
    ~Sha256SlotGuard()
    {
        Sha256Transform = m_transform;
        Sha256DoubleHash64 = m_double_hash;
        Sha256DoubleHash64x2 = m_x2;
        Sha256DoubleHash64x4 = m_x4;
        Sha256DoubleHash64x8 = m_x8;
    }

private:
    Sha256TransformFn m_transform{Sha256Transform};
    Sha256DoubleHash64Fn m_double_hash{Sha256DoubleHash64};
    Sha256DoubleHash64Fn m_x2{Sha256DoubleHash64x2};
    Sha256DoubleHash64Fn m_x4{Sha256DoubleHash64x4};
    Sha256DoubleHash64Fn m_x8{Sha256DoubleHash64x8};
};

/** The bits the selection depends on, read straight from this processor. */
struct MachineSha256Bits {
    bool sse41{false}, osxsave{false}, avx{false}, os_avx_state{false}, avx2{false}, sha{false};

    bool CanRunAvx2() const { return osxsave && avx && os_avx_state && avx2; }
    bool CanRunShaNi() const { return sse41 && sha; }

    static MachineSha256Bits Read()
    {
        MachineSha256Bits bits;
#if defined(__x86_64__)
        unsigned eax, ebx, ecx, edx;
        // __get_cpuid_count refuses leaves above the processor's highest.
        if (__get_cpuid_count(1, 0, &eax, &ebx, &ecx, &edx)) {
            bits.sse41 = ecx & (1u << 19);
            bits.osxsave = ecx & (1u << 27);
            bits.avx = ecx & (1u << 28);
        }
        if (bits.osxsave && bits.avx) {
            uint32_t low, high;
            __asm__ volatile("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
            bits.os_avx_state = (low & 6) == 6;
        }
        if (__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx)) {
            bits.avx2 = ebx & (1u << 5);
            bits.sha = ebx & (1u << 29);
        }
#endif
        return bits;
    }
};

#endif // ZELTAR_TEST_CRYPTO_SHA256_TEST_UTIL_H
