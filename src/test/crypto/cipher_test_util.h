// Helpers shared by the cipher tests: byte spans over the hex fixtures, and the death-test
// pattern of an always-on assertion raised in a given source file.
#ifndef ZELTAR_TEST_CRYPTO_CIPHER_TEST_UTIL_H
#define ZELTAR_TEST_CRYPTO_CIPHER_TEST_UTIL_H

#include <test/crypto/hash_test_util.h>

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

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
