// Test helpers for byte fixtures written as spaced hex ("fd fd 00") and for checking the exact
// failure of a stream. Test-only.
#ifndef ZELTAR_TEST_UTIL_HEXBYTES_H
#define ZELTAR_TEST_UTIL_HEXBYTES_H

#include <gtest/gtest.h>

#include <ios>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

/** Bytes from hex digit pairs; spaces are ignored. Malformed fixtures fail the test. */
inline std::vector<unsigned char> HexBytes(std::string_view hex)
{
    std::vector<unsigned char> out;
    auto value = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        throw std::invalid_argument("bad hex fixture");
    };
    for (size_t i = 0; i < hex.size();) {
        if (hex[i] == ' ') {
            i++;
            continue;
        }
        if (i + 1 >= hex.size()) throw std::invalid_argument("odd hex fixture");
        out.push_back(static_cast<unsigned char>(value(hex[i]) * 16 + value(hex[i + 1])));
        i += 2;
    }
    return out;
}

/** Lower-case hex without spaces. */
template <typename Bytes>
std::string ToHexText(const Bytes& bytes)
{
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (auto b : bytes) {
        const auto v = static_cast<unsigned char>(b);
        out += digits[v >> 4];
        out += digits[v & 15];
    }
    return out;
}

/** The text of the stream failure fn throws, or "(no failure)". */
inline std::string ThrownText(auto&& fn)
{
    try {
        fn();
    } catch (const std::ios_base::failure& e) {
        return e.what();
    }
    return "(no failure)";
}

/** Runs fn and checks that it throws a std::ios_base::failure with the stream error code and exactly this text. */
template <typename Fn>
::testing::AssertionResult FailsWithStreamError(Fn&& fn, std::string_view text)
{
    try {
        fn();
    } catch (const std::ios_base::failure& e) {
        if (e.code() != std::io_errc::stream) return ::testing::AssertionFailure() << "error code " << e.code().message();
        if (e.what() != text) return ::testing::AssertionFailure() << "text \"" << e.what() << "\"";
        return ::testing::AssertionSuccess();
    } catch (const std::exception& e) {
        return ::testing::AssertionFailure() << "other exception: " << e.what();
    }
    return ::testing::AssertionFailure() << "no exception";
}

#endif // ZELTAR_TEST_UTIL_HEXBYTES_H
