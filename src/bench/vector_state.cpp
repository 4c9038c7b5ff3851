#include <bench/vector_state.h>

#include <immintrin.h>

namespace {

// Compiled for AVX alone, and reached only when the processor has it.
__attribute__((target("avx"))) void ZeroUpper() { _mm256_zeroupper(); }

} // namespace

void ClearUpperVectorState()
{
    // The compiler's runtime reads CPUID within the highest leaf and requires the OS to save the AVX state.
    static const bool has_avx{__builtin_cpu_supports("avx") != 0};
    if (has_avx) ZeroUpper();
}
