// Helpers shared by the cipher tests: byte spans over the hex fixtures, the death-test pattern of
// an always-on assertion raised in a given source file, and the fixture that runs a test on each
// ChaCha20 block routine.
#ifndef ZELTAR_TEST_CRYPTO_CIPHER_TEST_UTIL_H
#define ZELTAR_TEST_CRYPTO_CIPHER_TEST_UTIL_H

#include <crypto/chacha20.h>
#include <crypto/poly1305.h>
#include <test/crypto/hash_test_util.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

/**
 * Runs a test once per ChaCha20 block routine, each selected explicitly: one block at a time, four
 * in 128-bit vectors, eight in AVX2 vectors (skipped where the processor lacks AVX2). Poly1305 runs
 * scalar with the first two and in AVX2 lanes with the last. Afterwards the start-up choice is
 * made again.
 */
class EachChaCha20Implementation : public ::testing::TestWithParam<unsigned>
{
protected:
    void SetUp() override
    {
        const std::string text{ChaCha20SelectImplementation(GetParam())};
        Poly1305SelectImplementation((GetParam() & 2) != 0);
        if ((GetParam() & 2) && text.find("avx2") == std::string::npos) GTEST_SKIP() << "no AVX2 on this processor";
    }
    void TearDown() override
    {
        ChaCha20SelectImplementation(3);
        Poly1305SelectImplementation(true);
    }
};

inline std::string ChaCha20ImplementationName(const ::testing::TestParamInfo<unsigned>& info)
{
    switch (info.param) {
    case 0: return "OneBlock";
    case 1: return "FourLanes";
    default: return "EightLanesAvx2";
    }
}

/** Instantiates a suite of TEST_P on every ChaCha20 block routine. */
#define CHACHA20_ON_EACH_IMPLEMENTATION(suite) \
    INSTANTIATE_TEST_SUITE_P(Each, suite, ::testing::Values(0u, 1u, 3u), ChaCha20ImplementationName)

inline std::span<const std::byte> B(const Bytes& bytes) { return std::as_bytes(std::span{bytes}); }
inline std::span<std::byte> W(Bytes& bytes) { return std::as_writable_bytes(std::span{bytes}); }

/** Regex for the failure line of Assert(text) in a source file given as a regex (e.g. "crypto/aes\\.cpp"). */
inline std::string AssertionFailure(std::string_view file_pattern, std::string_view text)
{
    std::string pattern{file_pattern};
    const auto append_escaped = [&](std::string_view s) {
        for (char c : s) {
            if (std::string_view{"\\^$.|?*+()[]{}"}.find(c) != std::string_view::npos) pattern.push_back('\\');
            pattern.push_back(c);
        }
    };
    pattern += ":[0-9]+ .*: Assertion `";
    append_escaped(text);
    pattern += "' failed";
    return pattern;
}

#endif // ZELTAR_TEST_CRYPTO_CIPHER_TEST_UTIL_H
